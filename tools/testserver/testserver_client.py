"""Client of the test server's control API, for test and demo scripts.

    from testserver_client import TestServer
    server = TestServer.start(ca_dir="build/demo/ca")   # starts testserver.py
    # or TestServer("http://127.0.0.1:PORT") for one already running
    server.info["base_url"]          # the BaseURL to configure
    server.queue("L" + b64(pin) + "," + b64(card))
    reply = server.wait_request(index=1)["body"]
    server.fault("status", status=500, count=1)
    server.down(seconds=8)           # refuses connections, then listens again
    server.tls()                     # handshakes (full, resumed) and CPU time
    server.stop()

Every method returns the decoded JSON answer; wait_request returns None when
the record does not come in time. See testserver.py for the records' fields.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
EXCHANGE = "/vav/v1/exchange"
TOKEN_INFO = "/vav/v1/token_info"


class TestServer:
    def __init__(self, control_url, process=None):
        self.control_url = control_url.rstrip("/")
        self.process = process
        self.info = self._call("GET", "/info")

    @classmethod
    def start(cls, ca_dir, hold=25.0, state_dir=None, timeout=30.0, log=None):
        """Starts testserver.py and waits until it listens; with log, its
        standard output and error go to that file."""
        ready = tempfile.NamedTemporaryFile(prefix="testserver-", suffix=".json", delete=False)
        ready.close()
        os.unlink(ready.name)
        args = [sys.executable, os.path.join(HERE, "testserver.py"), "--ca-dir", ca_dir,
                "--hold", str(hold), "--ready-file", ready.name, "--watch-pid", str(os.getpid())]
        if state_dir:
            args += ["--state-dir", state_dir]
        if log:
            with open(log, "ab") as out:
                process = subprocess.Popen(args, stdout=out, stderr=out)
        else:
            process = subprocess.Popen(args, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while not os.path.exists(ready.name):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the test server did not start")
            time.sleep(0.05)
        with open(ready.name) as f:
            info = json.loads(f.read())
        os.unlink(ready.name)
        return cls(info["control_url"], process)

    def _call(self, method, path, body=None, timeout=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.control_url + path, data=data, method=method)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as error:
            if error.code == 408:
                return None
            raise

    def queue(self, body=None, **options):
        """Queues a command (body) or, with fault={...}, a fault for one poll."""
        item = dict(options)
        if body is not None:
            item["body"] = body
        return self._call("POST", "/queue", item)

    def fault(self, kind, **options):
        return self._call("POST", "/fault", dict(options, kind=kind))

    def standing_fault(self):
        """The fault still in force (with the count it has left), or None."""
        return self._call("GET", "/fault")["fault"]

    def hold(self, seconds):
        return self._call("POST", "/config", {"hold": seconds})

    def idle_lines(self, sent):
        """False: a held poll without a command ends empty and without lines."""
        return self._call("POST", "/config", {"idle_lines": sent})
    def connection_mode(self, mode):
        """"keep", "close" (with "Connection: close"), "close_silently" or
        "close_silently_at_once"."""
        return self._call("POST", "/config", {"connection": mode})

    def connections(self):
        """{"accepted": connections accepted since the start or reset, "open": now}."""
        return self._call("GET", "/connections")

    def close_idle(self):
        """Closes the connections that wait for their next request."""
        return self._call("POST", "/close_idle", {})

    def reset(self):
        return self._call("POST", "/reset", {})

    def requests(self, path=EXCHANGE):
        return self._call("GET", "/requests?path=" + path)["requests"]

    def wait_request(self, index, path=EXCHANGE, timeout=10.0):
        return self._call("GET", "/wait_request?path=%s&index=%d&timeout=%s"
                          % (path, index, timeout), timeout=timeout + 5)

    def down(self, seconds=None):
        """Closes the HTTPS port (and its connections); back after seconds, or at up()."""
        return self._call("POST", "/down", {} if seconds is None else {"seconds": seconds})

    def up(self):
        return self._call("POST", "/up", {})

    def tls(self):
        """Handshake counters and CPU time since the start or the last reset."""
        return self._call("GET", "/tls")

    def resumption(self, allowed):
        return self._call("POST", "/tls", {"resumption": allowed})

    def connects(self):
        return self._call("GET", "/connects")["connects"]

    def stop(self):
        try:
            self._call("POST", "/shutdown", {})
        except OSError:
            pass
        if self.process is not None:
            self.process.wait(timeout=10)
