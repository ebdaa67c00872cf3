#!/usr/bin/env python3
"""A throwaway RFC 3161 time-stamp authority on 127.0.0.1: `openssl ts -reply`
behind a small HTTP server, with a root and a time-stamping certificate made
on start in a folder of the caller's.

    with LoopbackTsa(folder) as tsa:
        tsa.url        http://127.0.0.1:PORT/
        tsa.root       the root certificate that verifies its time stamps
        tsa.requests   how many time stamps it has given

Also a script: `loopback_tsa.py FOLDER` serves until interrupted and prints its URL.
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading

CONFIG = """\
[tsa]
default_tsa = loopback
[loopback]
dir = {folder}
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/root.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def openssl(*args, **options):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, **options)


def make_certificates(folder):
    """A root, and a time-stamping certificate it issued (the extended key
    usage must be timeStamping alone, and critical)."""
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=VeskanVAV test time-stamp root", "-keyout", path("root.key"),
            "-out", path("root.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=VeskanVAV test time-stamp authority",
            "-keyout", path("tsa.key"), "-out", path("tsa.csr"))
    with open(path("tsa.ext"), "w") as f:
        f.write("extendedKeyUsage=critical,timeStamping\nkeyUsage=critical,digitalSignature\n"
                "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", path("tsa.csr"), "-CA", path("root.pem"), "-CAkey",
            path("root.key"), "-set_serial", "2", "-days", "2", "-extfile", path("tsa.ext"),
            "-out", path("tsa.pem"))
    with open(path("serial"), "w") as f:
        f.write("01\n")
    with open(path("tsa.cnf"), "w") as f:
        f.write(CONFIG.format(folder=folder))


class LoopbackTsa:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        make_certificates(self.folder)
        self.root = os.path.join(self.folder, "root.pem")
        self.requests = 0
        self.lock = threading.Lock()
        tsa = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reply = tsa.reply(query)
                if reply is None:
                    self.send_error(400, "not a time-stamp request")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def reply(self, query):
        with self.lock, tempfile.TemporaryDirectory(dir=self.folder) as work:
            request = os.path.join(work, "request.tsq")
            response = os.path.join(work, "reply.tsr")
            with open(request, "wb") as f:
                f.write(query)
            result = subprocess.run(
                ["openssl", "ts", "-reply", "-config", os.path.join(self.folder, "tsa.cnf"),
                 "-queryfile", request, "-out", response], capture_output=True)
            if result.returncode != 0 or not os.path.exists(response):
                return None
            self.requests += 1
            with open(response, "rb") as f:
                return f.read()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    with LoopbackTsa(sys.argv[1]) as tsa:
        print(tsa.url, flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
