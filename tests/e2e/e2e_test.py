#!/usr/bin/env python3
"""End-to-end tests: the real veskanvav executable, run as a service, with the
virtual card reader as its card library and the test server as its server.

    e2e_test.py --platform linux --exe veskanvav --vreader libvreader.so [unittest args]
    e2e_test.py --platform windows --exe veskanvav.exe --vreader vreader.dll [unittest args]

Linux: service mode (no option), configuration through VESKANVAV_CONFIG, events
read from standard error, stopped with SIGTERM. Windows: under Wine, configured
with `wine reg add`, installed with /install, stopped with `wine sc stop`; its
events come from the ReportEventW lines that Wine's stub event log writes.

Each test gets a fresh copy of the executable with a "ca" folder of its own, a
fresh card reader root and a clean test server. Cards are made here with the
openssl command (keys cached in --work). Exit status 77 when the Windows lane
cannot run Wine.
"""
import argparse
import base64
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "testserver"))
from testserver_client import EXCHANGE, TOKEN_INFO, TestServer  # noqa: E402

ARGS = None
SERVER = None
KEYS = None
SLOW = 1.0  # time-outs are multiplied by this; Wine starts processes slowly

CONFIG_KEY = r"HKLM\Software\Halvirn Veskan VAV Revivirozuvu"
CARD = "42"  # the card number of label "VAV-pas 00042"
PIN = "1234"


def b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(data).decode()


def wait_for(what, predicate, timeout=15.0, step=0.05):
    """Polls predicate until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout * SLOW
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


# ---------------------------------------------------------------- cards

class CardKeys:
    """RSA-2048 keys and self-signed authentication certificates (keyUsage
    digitalSignature, critical), made once with openssl and kept in a folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def openssl(self, *args, data=None):
        return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True,
                              cwd=self.folder).stdout

    def credential(self, index):
        """(certificate DER, private key DER) of test key number index."""
        cert = os.path.join(self.folder, "card-%d-cert.der" % index)
        key = os.path.join(self.folder, "card-%d-key.der" % index)
        # Parallel test processes share the folder: one makes the pair.
        with open(os.path.join(self.folder, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.make(index, cert, key)
        with open(cert, "rb") as c, open(key, "rb") as k:
            return c.read(), k.read()

    def make(self, index, cert, key):
        if not os.path.exists(cert):
            pem = "card-%d-key.pem" % index
            cnf = os.path.join(self.folder, "card-%d.cnf" % index)
            with open(cnf, "w") as f:
                f.write("[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n"
                        "[dn]\nCN=VAV-pas test card %d\nO=Veskan test\n"
                        "[ext]\nkeyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE\n"
                        % index)
            tmp = "%d-%d" % (index, os.getpid())
            self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                         "-out", pem + tmp)
            self.openssl("pkey", "-in", pem + tmp, "-outform", "DER", "-out", key + tmp)
            self.openssl("req", "-x509", "-new", "-key", pem + tmp, "-config", cnf, "-days",
                         "3650", "-outform", "DER", "-out", cert + tmp)
            # The certificate last: its presence marks a complete pair.
            os.replace(os.path.join(self.folder, pem + tmp), os.path.join(self.folder, pem))
            os.replace(key + tmp, key)
            os.replace(cert + tmp, cert)

    def subject(self, cert_der):
        return self.openssl("x509", "-inform", "DER", "-noout", "-subject",
                            data=cert_der).decode().strip()

    def verify(self, cert_der, data, signature):
        """True when signature is a PKCS#1 v1.5 type 1 signature of the raw data
        (no DigestInfo) by the certificate's key."""
        tag = "%d-%d" % (os.getpid(), time.monotonic_ns())
        cert = os.path.join(self.folder, "verify-%s.der" % tag)
        sig = os.path.join(self.folder, "verify-%s.sig" % tag)
        with open(cert, "wb") as f:
            f.write(cert_der)
        with open(sig, "wb") as f:
            f.write(signature)
        try:
            pem = self.openssl("x509", "-inform", "DER", "-in", cert)
            with open(cert + ".pem", "wb") as f:
                f.write(pem)
            result = subprocess.run(
                ["openssl", "pkeyutl", "-verifyrecover", "-certin", "-inkey", cert + ".pem",
                 "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", sig], capture_output=True)
            return result.returncode == 0 and result.stdout == data
        finally:
            for path in (cert, cert + ".pem", sig):
                if os.path.exists(path):
                    os.unlink(path)


class Readers:
    """A virtual card reader root: ROOT/readerN/card, renamed in and out whole."""

    def __init__(self, root, readers=2):
        self.root = root
        os.makedirs(root)
        with open(os.path.join(root, "readers"), "w") as f:
            f.write("%d\n" % readers)
        for i in range(readers):
            os.makedirs(os.path.join(root, "reader%d" % i))
        self.certs = {}

    def insert(self, reader, label="VAV-pas 00042", pin=PIN, key=0):
        cert, key_der = KEYS.credential(key)
        staging = os.path.join(self.root, ".staging-%d" % reader)
        os.makedirs(staging)
        with open(os.path.join(staging, "pin"), "w") as f:
            f.write(pin)
        with open(os.path.join(staging, "cert-01.der"), "wb") as f:
            f.write(cert)
        with open(os.path.join(staging, "key-01.der"), "wb") as f:
            f.write(key_der)
        with open(os.path.join(staging, "card.conf"), "w") as f:
            f.write("instance=%s\nlabel=%s\nserial=%s\nmodel=VAV test\nmanufacturer=Veskan test\n"
                    % (uuid.uuid4().hex, label, label.split()[-1]))
        self.remove(reader)
        os.rename(staging, os.path.join(self.root, "reader%d" % reader, "card"))
        self.certs[reader] = cert
        return cert

    def remove(self, reader):
        card = os.path.join(self.root, "reader%d" % reader, "card")
        if os.path.exists(card):
            gone = os.path.join(self.root, ".removed-%s" % uuid.uuid4().hex)
            os.rename(card, gone)
            shutil.rmtree(gone)

    def pin(self, reader):
        with open(os.path.join(self.root, "reader%d" % reader, "card", "pin")) as f:
            return f.read()

    def card_service(self, up):
        """The card service (pcscd, the Smart Card service) down or up: the
        module's C_Initialize, C_GetSlotList and C_WaitForSlotEvent fail while
        it is down."""
        path = os.path.join(self.root, "fail")
        if up:
            if os.path.exists(path):
                os.unlink(path)
            return
        with open(path + ".tmp", "w") as f:
            f.write("card_service_down=1\n")
        os.replace(path + ".tmp", path)

    def trace_calls(self):
        """From now on the module traces each call ("call C_Name")."""
        open(os.path.join(self.root, "trace"), "a").close()
        open(os.path.join(self.root, "trace_calls"), "a").close()

    def calls(self, name):
        """Times (s) of the traced calls of that function."""
        with open(os.path.join(self.root, "trace")) as f:
            return [int(line.split()[0]) / 1e6 for line in f
                    if line.split()[1:3] == ["call", name]]

    def slot_events(self):
        path = os.path.join(self.root, "trace")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split(None, 1)[1].strip() for line in f if " slot_event " in line]


# ---------------------------------------------------------------- service runners

EVENT_LINE = re.compile(r"^(?:<\d>)?0x([0-9A-F]{8})\b")


class LinuxService:
    """veskanvav in service mode (no option); SIGTERM stops it."""

    def __init__(self, folder, reader_root):
        self.folder = folder
        self.bin = os.path.join(folder, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "veskanvav")
        shutil.copy2(ARGS.exe, self.exe)
        self.config = os.path.join(folder, "veskanvav.conf")
        self.stderr_path = os.path.join(folder, "stderr.txt")
        self.env = dict(os.environ)
        for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM", "LC_ALL", "LC_MESSAGES"):
            self.env.pop(name, None)
        # A runtime folder of its own: the lock there keeps one copy per folder.
        self.env.update({"VESKANVAV_CONFIG": self.config, "VREADER_ROOT": reader_root,
                         "RUNTIME_DIRECTORY": os.path.join(folder, "run"), "LANG": "C"})
        self.process = None
        self.returncode = None

    def ca_dir(self):
        return os.path.join(self.bin, "ca")

    def configure(self, base_url):
        with open(self.config, "w") as f:
            f.write("BaseURL=%s\nProxyURL=-\nCryptokiLibrary=%s\n" % (base_url, ARGS.vreader))

    def set_base_url(self, base_url):
        self.configure(base_url)

    def start(self):
        self.stderr_file = open(self.stderr_path, "ab")
        self.process = subprocess.Popen([self.exe], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr_file)

    def stop(self, timeout=20):
        """Asks the service to stop; returns its exit code."""
        self.process.send_signal(signal.SIGTERM)
        self.returncode = self.process.wait(timeout=timeout)
        self.stderr_file.close()
        return self.returncode

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process is not None:
            self.stderr_file.close()

    def log(self):
        if not os.path.exists(self.stderr_path):
            return ""
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def events(self):
        """Event identifiers in the order reported, as "CF01012B"."""
        ids = []
        for line in self.log().splitlines():
            match = EVENT_LINE.match(line)
            if match:
                ids.append(match.group(1))
        return ids


class WineService:
    """veskanvav.exe under Wine's service manager: /install starts it, `sc stop`
    stops it. One Wine prefix and session for the whole run."""
    session_log = None
    env = None

    @classmethod
    def boot(cls, work):
        if shutil.which("wine") is None:
            return False
        env = dict(os.environ)
        env.update({"WINEPREFIX": os.path.join(work, "wineprefix"), "WINEARCH": "win64",
                    "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEDEBUG": "-all"})
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        cls.env = env
        if not os.path.exists(os.path.join(env["WINEPREFIX"], "system.reg")):
            if cls.run(["wineboot", "-i"], timeout=300).returncode != 0:
                return False
            cls.run(["wineserver", "-w"], timeout=120)
        cls.run(["wineserver", "-k"], timeout=60)
        cls.run(["wineserver", "-w"], timeout=60)
        # A persistent server first, so that Wine's own services outlive every
        # command; started by the warm-up below, they keep its output and
        # channels. Wine's event log is a stub that prints every ReportEventW
        # call on the fixme:advapi channel, and services inherit that output.
        if cls.run(["wineserver", "-p"], timeout=60).returncode != 0:
            return False
        cls.session_log = os.path.join(work, "wine-session.log")
        boot_env = dict(env, WINEDEBUG="-all,fixme+advapi")
        with open(cls.session_log, "wb") as out:
            if subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=boot_env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                              timeout=300).returncode != 0:
                return False
        cls.run(["wine", ARGS.exe, "/uninstall"], timeout=120)
        return True

    @classmethod
    def shutdown(cls):
        if cls.env is not None:
            cls.run(["wine", ARGS.exe, "/uninstall"], timeout=120)
            cls.run(["wineserver", "-k"], timeout=60)

    @classmethod
    def run(cls, args, timeout=120):
        # Output to files, never pipes: a pipe to a cold Wine server can hang.
        with tempfile.TemporaryFile() as out:
            result = subprocess.run(args, env=cls.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=timeout)
            out.seek(0)
            result.stdout = out.read().decode("utf-8", "replace").replace("\r", "")
        return result

    def __init__(self, folder, reader_root, exe=None):
        self.folder = folder
        self.bin = os.path.join(folder, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "veskanvav.exe")
        shutil.copy2(exe or ARGS.exe, self.exe)
        messages = os.path.join(os.path.dirname(ARGS.exe), "messages.dll")
        shutil.copy2(messages, os.path.join(self.bin, "messages.dll"))
        self.vreader = os.path.join(self.bin, "vreader.dll")
        shutil.copy2(ARGS.vreader, self.vreader)
        # The service's environment is the service manager's: the module finds
        # its root through the file beside it.
        with open(os.path.join(self.bin, "vreader.conf"), "w") as f:
            f.write("root=%s\n" % reader_root)
        self.log_start = os.path.getsize(self.session_log)
        self.returncode = None
        self.started = False

    def ca_dir(self):
        return os.path.join(self.bin, "ca")

    @staticmethod
    def windows_path(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def reg_add(self, name, value):
        # Wine's reg.exe has been seen to fail without a word on a loaded
        # machine; the write is idempotent, so it gets two more tries.
        for attempt in range(3):
            result = self.run(["wine", "reg", "add", CONFIG_KEY, "/v", name, "/t", "REG_SZ",
                               "/d", value, "/f"])
            if result.returncode == 0:
                return
            print("reg add %s: exit code %d: %r" % (name, result.returncode, result.stdout),
                  file=sys.stderr)
            time.sleep(1)
        raise AssertionError("reg add %s failed three times" % name)

    def set_base_url(self, base_url):
        self.reg_add("BaseURL", base_url)

    def configure(self, base_url):
        self.reg_add("BaseURL", base_url)
        self.reg_add("ProxyURL", "-")
        self.reg_add("CryptokiLibrary", self.windows_path(self.vreader))

    def state(self):
        """(state, exit code) from `sc query`, or None when not installed."""
        text = self.run(["wine", "sc", "query", "VeskanVAV"]).stdout
        state = re.search(r"STATE\s*:\s*(\d+)", text)
        code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", text)
        if not state:
            return None
        return int(state.group(1)), int(code.group(1)) if code else None

    def start(self):
        result = self.run(["wine", self.exe, "/install"])
        assert result.returncode == 0, result.stdout
        assert "Service installed successfully!" in result.stdout, result.stdout
        self.started = True

    def stop(self, timeout=30):
        self.run(["wine", "sc", "stop", "VeskanVAV"])
        state = wait_for("the service to stop", lambda: (lambda s: s if s and s[0] == 1 else None)(
            self.state()), timeout=timeout, step=0.25)
        self.returncode = state[1]
        self.remove()
        return self.returncode

    def remove(self):
        """Uninstalls and waits until the service is gone: one still stopping
        would read the next test's BaseURL from the shared registry."""
        self.run(["wine", self.exe, "/uninstall"])
        wait_for("the service to go", lambda: self.state() is None, timeout=30, step=0.5)
        self.started = False

    def kill(self):
        if self.started:
            self.remove()

    def log(self):
        with open(self.session_log, "rb") as f:
            f.seek(self.log_start)
            return f.read().decode("utf-8", "replace")

    def events(self):
        return [m.upper() for m in re.findall(
            r"ReportEventW \([^,]*,[^,]*,[^,]*,0x([0-9a-fA-F]{8})", self.log())]


# ---------------------------------------------------------------- the tests

class E2E(unittest.TestCase):
    """A service with its own folder, reader root and a clean test server."""

    def setUp(self):
        global SERVER
        self.folder = tempfile.mkdtemp(prefix="vav-e2e-", dir=ARGS.work)
        self.readers = Readers(os.path.join(self.folder, "readers"))
        self.service = None
        # A server of the test's own: a stopped service leaves its long poll
        # held in the server, which would take the next test's first command.
        # Polls are held longer than any test lasts, so that no empty answer
        # can come between a command being queued and the poll taking it.
        SERVER = TestServer.start(os.path.join(self.folder, "ca"), hold=300,
                                  state_dir=os.path.join(ARGS.work, "testserver-state"))
        SERVER.info["ca_dir"] = os.path.join(self.folder, "ca")

    def tearDown(self):
        if self.service is not None:
            self.service.kill()
            if any(o for o in self._outcome.result.failures + self._outcome.result.errors
                   if o[0] is self or getattr(o[0], "test_case", None) is self):
                sys.stderr.write("--- service log of %s:\n%s\n" % (self.id(), self.service.log()))
        SERVER.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def make_service(self, ca_source=None, **options):
        runner = WineService if ARGS.platform == "windows" else LinuxService
        service = runner(os.path.join(self.folder, "service-%d" % time.monotonic_ns()),
                         self.readers.root, **options)
        shutil.copytree(ca_source or SERVER.info["ca_dir"], service.ca_dir(), symlinks=True)
        service.configure(SERVER.info["base_url"])
        return service

    def start_service(self, **options):
        self.service = self.make_service(**options)
        self.service.start()
        return self.service

    def stop_service(self):
        code = self.service.stop()
        self.assertEqual(code, 0, self.service.log())
        return code

    # ------------------------------------------------ server side helpers

    def documents(self, status=None):
        """Token information bodies, parsed, in arrival order."""
        return [json.loads(r["body"]) for r in SERVER.requests(TOKEN_INFO)
                if status is None or r["status"] == status]

    def wait_document(self, index, timeout=15):
        record = SERVER.wait_request(index, path=TOKEN_INFO, timeout=timeout * SLOW)
        self.assertIsNotNone(record, "no token information document number %d" % index)
        return record

    def wait_held_poll(self, since=0, timeout=15):
        """Waits until the service's latest exchange request, from number since
        on, is held open by the server (not answered yet); returns its index."""
        def held():
            records = SERVER.requests(EXCHANGE)
            return len(records) > since and records[-1]["status"] == 0 and len(records)
        return wait_for("a held exchange request", held, timeout=timeout) - 1

    def command(self, body, since=0, **options):
        """Hands body to the service as a command; returns the request that
        carries its reply. Requests before number since are not candidates
        (a dropped request also stays unanswered)."""
        held = self.wait_held_poll(since)
        SERVER.queue(body, **options)
        reply = SERVER.wait_request(held + 1, timeout=20 * SLOW)
        self.assertIsNotNone(reply, "no reply to %r" % body)
        asked = SERVER.requests(EXCHANGE)[held]
        self.assertEqual(asked["answer"], body)
        # The reply echoes the two lines that came with the command.
        self.assertEqual((reply["ssp_id"], reply["security"]),
                         (asked["issued_ssp_id"], asked["issued_security"]))
        return reply

    def wait_events(self, *ids, timeout=15):
        wait_for("events %s" % (ids,),
                 lambda: all(i in self.service.events() for i in ids), timeout=timeout)

    def card_document(self, document, reader=0, card_label="VAV-pas 00042"):
        """Checks one slot object of the token information document."""
        self.assertEqual(document["slot_id"], reader)
        self.assertIn("CKF_TOKEN_PRESENT", document["slot"]["flags"])
        self.assertEqual(document["token"]["label"], card_label)
        self.assertEqual(document["token"]["serial"], card_label.split()[-1])
        self.assertEqual(base64.b64decode(document["public_key"]), self.readers.certs[reader])


class Presence(E2E):
    def test_cards_coming_and_going_are_posted_until_the_stop(self):
        self.start_service()
        first = self.wait_document(0)
        self.assertEqual(first["body"], "[]")
        self.assertEqual(first["status"], 200)
        # No card: the exchange waits without a request.
        time.sleep(1.0)
        self.assertEqual(SERVER.requests(EXCHANGE), [])

        self.readers.insert(0)
        inserted = self.wait_document(1)
        document = json.loads(inserted["body"])
        self.assertEqual(len(document), 1)
        self.card_document(document[0])
        # A card is present: the exchange begins with an empty poll.
        poll = SERVER.wait_request(0, timeout=15 * SLOW)
        self.assertIsNotNone(poll)
        self.assertEqual((poll["body"], poll["ssp_id"], poll["security"]), ("", "", ""))

        self.readers.remove(0)
        self.assertEqual(self.wait_document(2)["body"], "[]")
        self.readers.insert(1)
        document = json.loads(self.wait_document(3)["body"])
        self.assertEqual([d["slot_id"] for d in document], [1])
        self.card_document(document[0], reader=1)

        self.stop_service()
        records = SERVER.requests(TOKEN_INFO)
        self.assertEqual(len(records), 5, [r["body"][:40] for r in records])
        self.assertEqual(records[-1]["body"], "[]")
        everything = SERVER.requests("*")
        self.assertEqual(everything[-1]["path"], TOKEN_INFO)
        for r in everything:
            self.assertEqual((r["content_type"], r["user_agent"], r["expect"]),
                             ("text/x-veskan", "Veskan-VAV/1.4.0", None))
            self.assertEqual(r["uuid"], first["uuid"])
        events = self.service.events()
        self.assertEqual((events[0], events[-1]), ("4F000109", "4F00010E"))

    def test_a_card_event_that_changes_nothing_posts_nothing(self):
        # A card of another kind comes and goes: two slot events, and the
        # document stays what the server already has.
        open(os.path.join(self.readers.root, "trace"), "w").close()
        self.readers.insert(0)
        self.start_service()
        self.assertEqual(len(json.loads(self.wait_document(0)["body"])), 1)
        self.readers.insert(1, label="OTHER 00001", key=1)
        wait_for("the other card's event",
                 lambda: "slot_event slot=1 inserted" in self.readers.slot_events())
        self.readers.remove(1)
        wait_for("its removal", lambda: "slot_event slot=1 removed" in self.readers.slot_events())
        # The next document is the removal's: nothing came between.
        self.readers.remove(0)
        self.assertEqual(self.wait_document(1)["body"], "[]")
        self.stop_service()
        self.assertEqual([r["body"][:2] for r in SERVER.requests(TOKEN_INFO)],
                         ["[{", "[]", "[]"])

    def test_each_start_has_an_identity_of_its_own(self):
        identities = []
        for _ in range(2):
            SERVER.reset()
            self.start_service()
            identities.append(self.wait_document(0)["uuid"])
            self.stop_service()
            # The stop's empty list carries the same identity.
            self.assertEqual(SERVER.requests(TOKEN_INFO)[-1]["uuid"], identities[-1])
        for identity in identities:
            self.assertRegex(identity, r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                       r"[0-9a-f]{12}$")
        self.assertNotEqual(identities[0], identities[1])


class Commands(E2E):
    def setUp(self):
        super().setUp()
        self.readers.insert(0)
        self.start_service()
        self.cert = base64.b64decode(json.loads(self.wait_document(0)["body"])[0]["public_key"])

    def test_card_operations(self):
        card = b64(CARD)
        info = self.command("I" + card)["body"]
        self.assertTrue(info.startswith("I"), info)
        # The slot object of the document, without the certificate.
        expected = json.loads(SERVER.requests(TOKEN_INFO)[0]["body"])[0]
        del expected["public_key"]
        self.assertEqual(json.loads(info[1:]), expected)

        self.assertEqual(self.command("L" + b64(PIN) + "," + card)["body"], "LOK")
        self.assertEqual(self.command("L" + b64("9999") + "," + card)["body"],
                         "ECKR_PIN_INCORRECT")

        items = [b"first item to sign", bytes(range(32))]
        reply = self.command("S" + b64(PIN) + "," + card + "," + ",".join(map(b64, items)))
        self.assertTrue(reply["body"].startswith("S"), reply["body"])
        signatures = [base64.b64decode(s) for s in reply["body"][1:].split(",")]
        self.assertEqual(len(signatures), 2)
        for item, signature in zip(items, signatures):
            self.assertEqual(len(signature), 256)
            self.assertTrue(KEYS.verify(self.cert, item, signature), item)
        self.assertFalse(KEYS.verify(self.cert, items[0], signatures[1]))

        self.assertEqual(self.command("C" + b64(PIN) + "," + b64("5678") + "," + card)["body"],
                         "COK")
        self.assertEqual(self.readers.pin(0), "5678")
        self.assertEqual(self.command("L" + b64("5678") + "," + card)["body"], "LOK")
        self.assertEqual(self.command("L" + b64(PIN) + "," + card)["body"], "ECKR_PIN_INCORRECT")

        # A card number that no reader holds.
        for body in ("I" + b64("43"), "L" + b64("5678") + "," + b64("042")):
            with self.subTest(body=body):
                self.assertEqual(self.command(body)["body"], "ECARD_NOT_PRESENT")

    def test_malformed_commands_get_their_error_codes(self):
        pin, card = b64(PIN), b64(CARD)
        cases = [
            # (command, reply, event or None)
            ("X" + card, "EUNKNOWN_COMMAND", None),
            ("l" + pin + "," + card, "EUNKNOWN_COMMAND", None),
            ("L", "EMISSING_COMMA_AFTER_PIN", "CF030138"),
            ("L" + pin, "EMISSING_COMMA_AFTER_PIN", "CF030138"),
            ("L!!!!," + card, "ECANNOT_BASE64_DECODE_PIN", "CF030137"),
            ("L" + pin + ",", "EEMPTY_CARD_NUMBER", "CF03013A"),
            ("L" + pin + "," + card + ",", "ESPURIOUS_COMMA_AFTER_CARD_NUMBER", "CF03013B"),
            ("L" + pin + "," + card + "\n", "ECANNOT_BASE64_DECODE_CARD_NUMBER", "CF030137"),
            ("C" + pin + "," + b64("5678"), "EMISSING_COMMA_AFTER_NEW_PIN", "CF030138"),
            ("C" + pin + ",*," + card, "ECANNOT_BASE64_DECODE_NEW_PIN", "CF030137"),
            ("C" + pin + "," + b64("5678") + ",", "EEMPTY_CARD_NUMBER", "CF03013A"),
            ("S" + pin + "," + card, "EMISSING_COMMA_AFTER_CARD_NUMBER", "CF030139"),
            ("S" + pin + ",,AAAA", "EEMPTY_CARD_NUMBER", "CF03013A"),
            ("S" + pin + ",N,AAAA", "ECANNOT_BASE64_DECODE_CARD_NUMBER", "CF030137"),
            ("I", "EEMPTY_CARD_NUMBER", "CF03013A"),
            ("I,", "ESPURIOUS_COMMA_AFTER_CARD_NUMBER", "CF03013B"),
        ]
        for body, reply, event in cases:
            with self.subTest(body=body):
                before = len(self.service.events())
                self.assertEqual(self.command(body)["body"], reply)
                # The event is written before the reply leaves.
                self.assertEqual(self.service.events()[before:], [event] if event else [])
        # Nothing reached the card: the right PIN still works at once.
        self.assertEqual(self.command("L" + pin + "," + card)["body"], "LOK")

    def test_card_removed_during_an_exchange(self):
        card = b64(CARD)
        self.assertEqual(self.command("L" + b64(PIN) + "," + card)["body"], "LOK")
        self.readers.remove(0)
        self.assertEqual(self.wait_document(1)["body"], "[]")
        # The exchange lasts; the card is gone from the list.
        for body in ("L" + b64(PIN) + "," + card, "I" + card):
            with self.subTest(body=body):
                self.assertEqual(self.command(body)["body"], "ECARD_NOT_PRESENT")
        # Once a request fails the service waits for a card before it polls again.
        held = self.wait_held_poll()
        SERVER.queue(fault={"kind": "status", "status": 500})
        self.wait_events("8F010136")
        time.sleep(4.0)  # longer than the pause after a failed request
        self.assertEqual(len(SERVER.requests(EXCHANGE)), held + 1)
        self.readers.insert(0)
        poll = SERVER.wait_request(held + 1, timeout=15 * SLOW)
        self.assertIsNotNone(poll, "no poll after the card came back")
        self.assertEqual((poll["body"], poll["ssp_id"], poll["security"]), ("", "", ""))
        self.assertEqual(self.command("I" + card, since=held + 1)["body"][:1], "I")


    def test_no_poll_without_a_card(self):
        # An answer without a command after the card has gone ends the
        # exchange, whether it carries the security lines or not.
        card = b64(CARD)
        for kind, options in (("with security lines", {}), ("without", {"security": False})):
            with self.subTest(kind):
                self.assertEqual(self.command("L" + b64(PIN) + "," + card)["body"], "LOK")
                documents = len(SERVER.requests(TOKEN_INFO))
                self.readers.remove(0)
                self.assertEqual(self.wait_document(documents)["body"], "[]")
                held = self.wait_held_poll()
                SERVER.queue("", **options)
                wait_for("the idle answer", lambda: SERVER.requests(EXCHANGE)[held]["status"])
                time.sleep(2.0)
                self.assertEqual(len(SERVER.requests(EXCHANGE)), held + 1,
                                 "a poll without a card")
                self.readers.insert(0)
                poll = SERVER.wait_request(held + 1, timeout=15 * SLOW)
                self.assertIsNotNone(poll, "no poll after the card came back")
                self.assertEqual((poll["body"], poll["ssp_id"], poll["security"]), ("", "", ""))


class CardService(E2E):
    """The card service (pcscd, the Smart Card service) going away and coming
    back under a running service: an outage, not the end."""

    def outage_events(self):
        events = self.service.events()
        return events.count("8F020154"), events.count("4F020155")

    def test_down_for_a_few_seconds_with_a_card(self):
        self.readers.insert(0)
        self.readers.trace_calls()
        self.start_service()
        self.assertEqual(len(json.loads(self.wait_document(0)["body"])), 1)
        self.wait_held_poll()
        down_at = time.monotonic()
        self.readers.card_service(up=False)
        self.assertEqual(self.wait_document(1)["body"], "[]")
        self.wait_events("8F020154")
        # A command meanwhile finds no card.
        self.assertEqual(self.command("I" + b64(CARD))["body"], "ECARD_NOT_PRESENT")
        time.sleep(max(0.0, down_at + 4.0 - time.monotonic()))
        up_at = time.monotonic()
        self.readers.card_service(up=True)
        back = self.wait_document(2, timeout=70)
        # Both clocks are the machine's monotonic one.
        print("\ncard service back: document posted %.2f s after the reader came back"
              % (back["received_at"] - up_at), file=sys.stderr)
        self.assertEqual(len(json.loads(back["body"])), 1)
        self.wait_events("4F020155")
        self.assertEqual(self.command("L" + b64(PIN) + "," + b64(CARD))["body"], "LOK")
        # The attempts to start the library again come at growing intervals.
        starts = self.readers.calls("C_Initialize")[1:]
        self.assertGreaterEqual(len(starts), 3, starts)
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        for shorter, longer in zip(gaps, gaps[1:]):
            self.assertGreater(longer, shorter * 1.5, gaps)
        self.stop_service()
        self.assertEqual(self.outage_events(), (1, 1), self.service.events())
        events = self.service.events()
        for gone in ("CF02011B", "CF020119", "CF00010D"):
            self.assertNotIn(gone, events)
        self.assertEqual([r["body"][:2] for r in SERVER.requests(TOKEN_INFO)],
                         ["[{", "[]", "[{", "[]"])

    def test_start_while_down(self):
        self.readers.insert(0)
        self.readers.card_service(up=False)
        self.start_service()
        self.assertEqual(self.wait_document(0)["body"], "[]")
        self.wait_events("8F020154")
        time.sleep(2.0)
        self.readers.card_service(up=True)
        self.assertEqual(len(json.loads(self.wait_document(1, timeout=70)["body"])), 1)
        self.wait_events("4F020155")
        self.assertEqual(self.command("L" + b64(PIN) + "," + b64(CARD))["body"], "LOK")
        self.stop_service()
        self.assertEqual(self.outage_events(), (1, 1), self.service.events())
        self.assertNotIn("CF020111", self.service.events())
        self.assertEqual(SERVER.requests(TOKEN_INFO)[-1]["body"], "[]")

    def test_stop_while_down(self):
        self.readers.insert(0)
        self.readers.card_service(up=False)
        self.start_service()
        self.assertEqual(self.wait_document(0)["body"], "[]")
        self.wait_events("8F020154")
        time.sleep(1.5)  # inside the pauses between attempts
        asked = time.monotonic()
        self.stop_service()
        stopped = time.monotonic() - asked
        self.assertLess(stopped, 15 * SLOW)
        self.assertEqual([r["body"] for r in SERVER.requests(TOKEN_INFO)], ["[]", "[]"])
        self.assertEqual(self.outage_events(), (1, 0))
        self.assertEqual(self.service.events()[-1], "4F00010E")


class Faults(E2E):
    def test_server_down_then_back(self):
        # Every connection is dropped unanswered while the service starts with a card.
        SERVER.fault("drop")
        self.readers.insert(0)
        self.start_service()
        wait_for("a dropped document", lambda: SERVER.requests(TOKEN_INFO), timeout=15)
        self.wait_events("CF01012B", "CF010128")
        wait_for("a dropped poll", lambda: SERVER.requests(EXCHANGE), timeout=15)
        self.wait_events("8F010136")
        # A second card while the first document waits for its retry.
        self.readers.insert(1, label="VAV-pas 00077", key=1)
        SERVER.fault("none")
        since = len(SERVER.requests(EXCHANGE))

        two = wait_for("the document of both cards",
                       lambda: [d for d in self.documents(status=200) if len(d) == 2], timeout=15)
        records = SERVER.requests(TOKEN_INFO)
        self.assertEqual([r["status"] for r in records], [0] + [200, 200],
                         "one failed attempt, its retry, then the slot event's document")
        one = json.loads(records[0]["body"])
        self.assertEqual(json.loads(records[1]["body"]), one)
        self.assertEqual(len(one), 1)
        self.card_document(one[0])
        self.card_document(two[0][0])
        self.card_document(two[0][1], reader=1, card_label="VAV-pas 00077")
        # The exchange is back, and reaches the card that came while it was down.
        self.assertEqual(self.command("L" + b64(PIN) + "," + b64("77"), since=since)["body"],
                         "LOK")
        self.assertNotIn("CF010129", self.service.events())
        self.stop_service()
        self.assertEqual(SERVER.requests(TOKEN_INFO)[-1]["body"], "[]")

    def test_stop_while_both_workers_are_inside_requests(self):
        # The exchange holds a long poll and the monitor posts a document that
        # the server answers only after 3 s, when the stop comes: the stop must
        # neither crash nor lose the final document.
        self.readers.insert(0)
        self.start_service()
        self.wait_document(0)
        self.wait_held_poll()
        SERVER.fault("slow", delay=3, path=TOKEN_INFO)
        self.readers.remove(0)
        self.assertEqual(self.wait_document(1)["body"], "[]")
        self.stop_service()
        log = self.service.log()
        self.assertNotIn("AddressSanitizer", log)
        records = SERVER.requests(TOKEN_INFO)
        self.assertEqual([r["body"] for r in records[1:]], ["[]", "[]"])
        self.assertEqual([r["status"] for r in records], [200, 200, 200])
        self.assertEqual(self.service.events()[-1], "4F00010E", log)

    def test_wrong_ca_sends_nothing(self):
        rogue = os.path.join(self.folder, "rogue-ca")
        os.makedirs(rogue)
        shutil.copy2(os.path.join(ARGS.work, "testserver-state", "rogue-ca.pem"), rogue)
        subprocess.run(["openssl", "rehash", rogue], check=True, capture_output=True)
        self.readers.insert(0)
        self.start_service(ca_source=rogue)
        # The event names the certificate that came instead.
        self.wait_events("CF01015A", "CF010128")
        self.stop_service()
        self.assertEqual(SERVER.requests("*"), [])
        self.assertEqual(self.service.events()[-1], "4F00010E")


class Exchange(E2E):
    def setUp(self):
        super().setUp()
        self.readers.insert(0)

    def polls_within(self, seconds):
        """The number of exchange requests that arrive in the next seconds."""
        before = len(SERVER.requests(EXCHANGE))
        time.sleep(seconds)
        return len(SERVER.requests(EXCHANGE)) - before

    def test_idle_polls_go_on_at_once_and_quick_empty_answers_are_slowed(self):
        # A server that holds each poll 2 s and ends it empty, without lines:
        # the normal idle case, polled again at once and never named.
        SERVER.hold(2)
        SERVER.idle_lines(False)
        self.start_service()
        wait_for("a poll", lambda: SERVER.requests(EXCHANGE), timeout=15)
        idle = self.polls_within(10)
        self.assertGreaterEqual(idle, 3, "polls in 10 s of idle answers")
        self.assertNotIn("8F010144", self.service.events())
        # A server that answers every poll at once without X-SECURITY (a wrong
        # BaseURL): at most about one poll per 3 s, named once.
        SERVER.fault("no_security")
        time.sleep(3)  # the held poll ends first
        quick = self.polls_within(12)
        self.assertGreaterEqual(quick, 1)
        self.assertLessEqual(quick, 12 // 3 + 1, "polls in 12 s of quick answers")
        self.assertEqual(self.service.events().count("8F010144"), 1, self.service.log())
        self.stop_service()

    def test_waiting_document_goes_out_while_the_exchange_goes_on(self):
        # token_info fails five times (about 50 s of retries), while the server
        # keeps the exchange going: each poll held 2 s and ended with fresh
        # lines, so no fresh poll ever comes. The document that gave up goes out
        # on its own schedule (60 s), once. About two minutes.
        SERVER.hold(2)
        SERVER.fault("status", status=500, count=5, path=TOKEN_INFO)
        self.start_service()
        gave_up = self.wait_document(4, timeout=90)
        self.assertEqual(gave_up["status"], 500)
        delivered = self.wait_document(5, timeout=100)
        self.assertEqual(delivered["status"], 200)
        self.assertEqual(delivered["body"], gave_up["body"])
        self.assertGreater(delivered["received_at"] - gave_up["received_at"], 50)
        time.sleep(3)
        self.assertEqual(len(SERVER.requests(TOKEN_INFO)), 6)
        # One exchange all along: only the first request was a poll.
        polls = [r for r in SERVER.requests(EXCHANGE) if not r["security"]]
        self.assertEqual(len(polls), 1)
        self.assertGreater(len(SERVER.requests(EXCHANGE)), 40)
        events = self.service.events()
        # Each failure of the post written once, its end once; the exchange
        # that worked all along ended nothing.
        for event in ("CF01012D", "CF010128", "CF010129", "4F010146"):
            self.assertEqual(events.count(event), 1, (event, events))
        self.assertNotIn("8F010136", events)
        self.stop_service()

    def test_changed_base_url_ends_the_exchange(self):
        other = TestServer.start(os.path.join(self.folder, "ca-other"), hold=300,
                                 state_dir=os.path.join(ARGS.work, "testserver-state"))
        try:
            self.start_service()
            card = b64(CARD)
            first = self.command("I" + card)
            self.assertEqual(first["body"][:1], "I")
            held = self.wait_held_poll(since=1)
            # BaseURL changes between two commands of one exchange.
            self.service.set_base_url(other.info["base_url"])
            time.sleep(1 * SLOW)
            SERVER.queue("I" + card)
            poll = other.wait_request(0, timeout=20 * SLOW)
            self.assertIsNotNone(poll, "no poll at the new server")
            self.assertEqual((poll["body"], poll["ssp_id"], poll["security"]), ("", "", ""))
            # The old server heard nothing after its command.
            self.assertEqual(len(SERVER.requests(EXCHANGE)), held + 1)
            self.stop_service()
        finally:
            other.stop()


class Shutdown(E2E):
    def test_preshutdown_is_a_stop_that_posts_the_final_document(self):
        if ARGS.platform != "windows":
            self.skipTest("Windows only: the Linux stop control is SIGTERM (Presence)")
        self.readers.insert(0)
        # The service built with a way to hand its control handler the
        # pre-shutdown control, which Wine's service manager never sends.
        service = self.start_service(exe=ARGS.shutdown_probe)
        self.assertEqual(len(json.loads(self.wait_document(0)["body"])), 1)
        wait_for("the service to run", lambda: service.state() == (4, 0), step=0.25)
        # What the running service announces to the service manager.
        announced = WineService.run(["wine", service.exe, "query"]).stdout
        self.assertIn("controls 0x00000101 preshutdown 30000", announced)

        result = WineService.run(["wine", service.exe, "preshutdown"])
        self.assertEqual(result.returncode, 0, result.stdout)
        state = wait_for("the service to stop", lambda: (lambda s: s if s and s[0] == 1 else None)(
            service.state()), timeout=30, step=0.25)
        self.assertEqual(state, (1, 0), service.log())
        self.assertEqual(SERVER.requests(TOKEN_INFO)[-1]["body"], "[]")
        self.assertEqual(service.events()[-1], "4F00010E")
        service.remove()


def main():
    global ARGS, KEYS, SLOW
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=("linux", "windows"), required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--vreader", required=True)
    parser.add_argument("--work", help="folder for keys, server state and the Wine prefix")
    parser.add_argument("--shutdown-probe", help="Windows: the service with a pre-shutdown hook")
    ARGS, rest = parser.parse_known_args()
    ARGS.exe = os.path.abspath(ARGS.exe)
    ARGS.vreader = os.path.abspath(ARGS.vreader)
    ARGS.work = os.path.abspath(ARGS.work or os.path.join(os.path.dirname(ARGS.exe), "e2e-work"))
    os.makedirs(ARGS.work, exist_ok=True)
    KEYS = CardKeys(os.path.join(ARGS.work, "keys"))
    if ARGS.platform == "windows":
        SLOW = 3.0
        if not WineService.boot(ARGS.work):
            print("e2e: Wine cannot run here; skipped")
            sys.exit(77)
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    finally:
        if ARGS.platform == "windows":
            WineService.shutdown()
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
