#!/usr/bin/env python3
"""The live demo: one VAV card in a virtual reader, the test server as the
vendor's server, and the real service in between. tools/demo.sh builds and then
runs this; it can also be run on its own over a finished build:

    python3 tools/demo/demo.py --build build/linux-release

It narrates what happens and shows the service's own event lines (prefixed
"service |"). It ends by itself and leaves nothing running.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "testserver"))
from testserver_client import EXCHANGE, TOKEN_INFO, TestServer  # noqa: E402

LABEL = "VAV-pas 00042"
PIN = "1234"

colour = sys.stdout.isatty() and os.environ.get("TERM", "") != "dumb" and \
    "NO_COLOR" not in os.environ
print_lock = threading.Lock()


def paint(code, text):
    return "\033[%sm%s\033[0m" % (code, text) if colour else text


def say(text, code="1"):
    with print_lock:
        print(paint(code, text), flush=True)


def detail(text):
    with print_lock:
        print("    " + text, flush=True)


PACE = 0.6  # seconds before each step, so that a person can follow


def step(title):
    time.sleep(PACE)
    say("\n== " + title, "1;36")


def good(text):
    detail(paint("32", "OK ") + text)


def bad(text):
    detail(paint("31", "FAILED ") + text)


def b64(data):
    return base64.b64encode(data.encode() if isinstance(data, str) else data).decode()


def card_number(label):
    """The card number the service derives from a label: from the first digit,
    leading zeros skipped, trailing blanks dropped."""
    digits = next((i for i, c in enumerate(label) if c.isdigit()), None)
    if digits is None:
        return ""
    return label[digits:].lstrip("0").rstrip(" ")


class Demo:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.exe_source = os.path.join(self.build, "service", "veskanvav")
        self.vreader = os.path.join(self.build, "tools", "vreader", "libvreader.so")
        self.card_tool = os.path.join(self.build, "tools", "vreader", "vreader-card")
        for path in (self.exe_source, self.vreader, self.card_tool):
            if not os.path.exists(path):
                sys.exit("demo: %s is missing; build the preset linux-release first" % path)
        self.folder = tempfile.mkdtemp(prefix="veskanvav-demo-")
        self.root = os.path.join(self.folder, "readers")
        self.server = None
        self.service = None
        self.printer = None
        self.failures = 0

    # ------------------------------------------------ set-up and clean-up

    def card_tool_run(self, *args):
        subprocess.run([self.card_tool, *args], check=True, stdout=subprocess.DEVNULL)

    def start(self):
        step("Setting up")
        bin_dir = os.path.join(self.folder, "bin")
        os.makedirs(bin_dir)
        self.exe = os.path.join(bin_dir, "veskanvav")
        shutil.copy2(self.exe_source, self.exe)
        # The server's CA goes into "ca" beside the executable, where the service
        # looks for the certificates it trusts.
        self.server = TestServer.start(os.path.join(bin_dir, "ca"), hold=30,
                                       state_dir=os.path.join(self.build, "demo-server-state"))
        detail("test server (the vendor's server) at " + self.server.info["base_url"])
        self.card_tool_run("init", self.root, "1")
        detail("virtual card reader with one empty reader: " + self.root)
        config = os.path.join(self.folder, "veskanvav.conf")
        with open(config, "w") as f:
            f.write("BaseURL=%s\nProxyURL=-\nCryptokiLibrary=%s\n"
                    % (self.server.info["base_url"], self.vreader))
        detail("configuration (VESKANVAV_CONFIG): " + config)
        env = dict(os.environ, VESKANVAV_CONFIG=config, VREADER_ROOT=self.root, LANG="C",
                   RUNTIME_DIRECTORY=os.path.join(self.folder, "run"))
        for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM"):
            env.pop(name, None)
        step("Starting the service (service mode, in the foreground)")
        self.service = subprocess.Popen([self.exe], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.printer = threading.Thread(target=self.show_events, daemon=True)
        self.printer.start()
        detail("pid %d" % self.service.pid)

    def show_events(self):
        for raw in self.service.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with print_lock:
                print(paint("2", "    service | " + line), flush=True)

    def cleanup(self):
        if self.service is not None and self.service.poll() is None:
            self.service.kill()
            self.service.wait()
        if self.printer is not None:
            self.printer.join(timeout=2)
        if self.server is not None:
            self.server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    # ------------------------------------------------ waiting on the server

    def wait_document(self, index, timeout=15):
        record = self.server.wait_request(index, path=TOKEN_INFO, timeout=timeout)
        if record is None:
            raise RuntimeError("no token information document arrived")
        return record

    def command(self, body, what):
        """Sends one command through the exchange; returns the reply text."""
        deadline = time.monotonic() + 15
        while True:
            records = self.server.requests(EXCHANGE)
            if records and records[-1]["status"] == 0:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the service is not polling")
            time.sleep(0.02)
        held = len(records) - 1
        say("server asks %s:" % what, "1;33")
        detail(paint("33", "-> " + (body if len(body) < 90 else body[:87] + "...")))
        self.server.queue(body)
        reply = self.server.wait_request(held + 1, timeout=20)
        if reply is None:
            raise RuntimeError("no reply arrived")
        text = reply["body"]
        detail(paint("33", "<- " + (text if len(text) < 90 else text[:87] + "...")))
        return text

    def verify(self, cert_der, data, signature):
        with tempfile.TemporaryDirectory(dir=self.folder) as tmp:
            cert = os.path.join(tmp, "cert.pem")
            sig = os.path.join(tmp, "sig")
            pem = subprocess.run(["openssl", "x509", "-inform", "DER"], input=cert_der,
                                 capture_output=True, check=True).stdout
            with open(cert, "wb") as f:
                f.write(pem)
            with open(sig, "wb") as f:
                f.write(signature)
            result = subprocess.run(["openssl", "pkeyutl", "-verifyrecover", "-certin", "-inkey",
                                     cert, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", sig],
                                    capture_output=True)
            return result.returncode == 0 and result.stdout == data

    def check(self, ok, text):
        if ok:
            good(text)
        else:
            bad(text)
            self.failures += 1

    # ------------------------------------------------ the story

    def run(self):
        self.start()
        first = self.wait_document(0)
        say("no card yet: the service posts the token information %s" % first["body"])
        detail("client identity of this run: X-UUID " + first["uuid"])

        step("Inserting a VAV card into reader 0")
        self.card_tool_run("insert", self.root, "0", "--label", LABEL, "--pin", PIN)
        detail('label "%s", PIN %s' % (LABEL, PIN))
        record = self.wait_document(1)
        document = json.loads(record["body"])
        card = document[0]
        cert = base64.b64decode(card["public_key"])
        subject = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"],
                                 input=cert, capture_output=True).stdout.decode().strip()
        number = card_number(card["token"]["label"])
        say("the service posts the token information (%d bytes):" % len(record["body"]))
        detail("slot %d, %s, token \"%s\", serial %s" % (
            card["slot_id"], card["slot"]["slotDescription"] or "reader",
            card["token"]["label"], card["token"]["serial"]))
        detail("card number %s; authentication certificate %s" % (number, subject))

        step("The server sends commands over the long poll")
        card_field = b64(number)
        info = self.command("I" + card_field, "for the card's slot and token (I)")
        self.check(info.startswith("I{") and json.loads(info[1:])["token"]["label"] == LABEL,
                   "I: the slot and token as JSON")
        self.check(self.command("L" + b64(PIN) + "," + card_field, "to verify the PIN (L)")
                   == "LOK", "L: PIN verified")
        self.check(self.command("L" + b64("0000") + "," + card_field,
                                "to verify a wrong PIN (L)") == "ECKR_PIN_INCORRECT",
                   "L: the wrong PIN is refused")
        items = [b"Prescription 2026-12-12 #1138", b"Referral letter, digest 4f2a"]
        reply = self.command("S" + b64(PIN) + "," + card_field + "," +
                             ",".join(b64(i) for i in items), "to sign two items (S)")
        signatures = [base64.b64decode(s) for s in reply[1:].split(",")] \
            if reply.startswith("S") else []
        self.check(len(signatures) == len(items), "S: %d signatures" % len(signatures))
        for item, signature in zip(items, signatures):
            self.check(self.verify(cert, item, signature),
                       "signature of %r verified with OpenSSL against the card's certificate"
                       % item.decode())

        step("Removing the card")
        self.card_tool_run("remove", self.root, "0")
        record = self.wait_document(2)
        say("the service posts the token information %s" % record["body"])

        step("Stopping the service (SIGTERM)")
        self.service.send_signal(signal.SIGTERM)
        code = self.service.wait(timeout=15)
        final = self.server.requests(TOKEN_INFO)[-1]
        self.check(code == 0, "the service ended with exit code %d" % code)
        self.check(len(self.server.requests(TOKEN_INFO)) == 4 and final["body"] == "[]",
                   "its last request told the server: no cards (%s)" % final["body"])
        self.printer.join(timeout=2)
        say("\nDemo %s." % ("finished" if self.failures == 0 else
                            "finished with %d failed checks" % self.failures),
            "1;32" if self.failures == 0 else "1;31")
        return 0 if self.failures == 0 else 1


def main():
    global PACE
    parser = argparse.ArgumentParser(description="VeskanVAV live demo")
    parser.add_argument("--build", default=os.path.join(REPO, "build", "linux-release"))
    parser.add_argument("--pace", type=float, default=PACE, help="pause before each step")
    args = parser.parse_args()
    PACE = args.pace
    demo = Demo(args.build)

    def interrupted(number, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    try:
        code = demo.run()
    except (RuntimeError, subprocess.CalledProcessError) as error:
        say("demo: %s" % error, "1;31")
        code = 1
    except KeyboardInterrupt:
        code = 130
    finally:
        demo.cleanup()
    sys.exit(code)


if __name__ == "__main__":
    main()
