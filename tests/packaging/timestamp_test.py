#!/usr/bin/env python3
"""Time-stamped signatures of make-msi.sh, against a loopback time-stamp
authority (openssl ts on 127.0.0.1, loopback_tsa.py): veskanvav.exe,
messages.dll and the MSI carry a time stamp that osslsigncode verifies, and
their signatures still verify after the signing certificate has expired (the
point of the time stamp); without a time stamp they do not. A time-stamp
server that is down or refuses makes the package build fail, with no MSI.

    timestamp_test.py --bin-dir DIR --work DIR [unittest args]
    (DIR: veskanvav.exe and messages.dll)

Exit status 77 without osslsigncode, msitools or openssl.
"""
import argparse
import http.server
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MAKE_MSI = os.path.join(REPO, "packaging", "windows", "make-msi.sh")
sys.path.insert(0, HERE)
from loopback_tsa import LoopbackTsa, openssl  # noqa: E402

ARGS = None
INSIDE = "Veskan VAV"
# After the signing certificate (2 days) has expired.
LATER = str(int(time.time()) + 4 * 86400)


def make_msi(work, name, timestamp_url=None):
    out = os.path.join(work, name + ".msi")
    command = ["bash", MAKE_MSI, "--bin-dir", ARGS.bin_dir, "--version", "1.4.0", "--ca-dir", "",
               "--test-build",
               "--display-name", "Halvirn/Veskan VAV communicator", "--description", "test",
               "--work", os.path.join(work, name), "--out", out,
               "--sign-cert", os.path.join(work, "signer.pem"),
               "--sign-key", os.path.join(work, "signer.key")]
    if timestamp_url:
        command += ["--timestamp-url", timestamp_url]
    result = subprocess.run(command, capture_output=True, text=True)
    return result, out


def signed_files(work, msi):
    """The MSI and the two signed files inside it."""
    folder = msi + ".extracted"
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    subprocess.run(["msiextract", msi], cwd=folder, check=True, capture_output=True)
    return {"MSI": msi,
            "veskanvav.exe": os.path.join(folder, INSIDE, "veskanvav.exe"),
            "messages.dll": os.path.join(folder, INSIDE, "messages.dll")}


def verify(work, path, tsa_root=None, at=None):
    command = ["osslsigncode", "verify", "-CAfile", os.path.join(work, "signer.pem")]
    if tsa_root:
        command += ["-TSA-CAfile", tsa_root]
    if at:
        command += ["-time", at]
    return subprocess.run(command + ["-in", path], capture_output=True, text=True)


class RefusingTsa:
    """An HTTP server on 127.0.0.1 that answers every request with 503."""

    def __enter__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.send_error(503)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return "http://127.0.0.1:%d/" % self.server.server_address[1]

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/" % s.getsockname()[1]


class TimeStampedSignatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(ARGS.work, ignore_errors=True)
        os.makedirs(ARGS.work)
        cls.work = ARGS.work
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=VeskanVAV test signer", "-addext", "extendedKeyUsage=codeSigning",
                "-addext", "keyUsage=digitalSignature",
                "-keyout", os.path.join(cls.work, "signer.key"),
                "-out", os.path.join(cls.work, "signer.pem"))
        cls.tsa = LoopbackTsa(os.path.join(cls.work, "tsa")).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.tsa.__exit__(None, None, None)

    def test_every_signature_is_time_stamped_and_outlives_the_certificate(self):
        before = self.tsa.requests
        result, msi = make_msi(self.work, "stamped", self.tsa.url)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.tsa.requests - before, 3, "one time stamp per signed file")
        for name, path in signed_files(self.work, msi).items():
            with self.subTest(file=name):
                now = verify(self.work, path, self.tsa.root)
                self.assertEqual(now.returncode, 0, now.stdout + now.stderr)
                self.assertIn("Timestamp time:", now.stdout)
                self.assertIn("Timestamp Server Signature verification: ok", now.stdout)
                self.assertIn("Issuer: /CN=VeskanVAV test time-stamp root", now.stdout)
                later = verify(self.work, path, self.tsa.root, LATER)
                self.assertEqual(later.returncode, 0,
                                 "expired certificate, time-stamped signature:\n" + later.stdout
                                 + later.stderr)

    def test_without_a_time_stamp_the_signature_dies_with_the_certificate(self):
        result, msi = make_msi(self.work, "unstamped")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for name, path in signed_files(self.work, msi).items():
            with self.subTest(file=name):
                now = verify(self.work, path)
                self.assertEqual(now.returncode, 0, now.stdout + now.stderr)
                self.assertNotIn("Timestamp time:", now.stdout)
                self.assertNotEqual(verify(self.work, path, at=LATER).returncode, 0)

    def test_a_time_stamp_server_that_fails_fails_the_build(self):
        with RefusingTsa() as refusing:
            for case, url in (("down", closed_port_url()), ("refusing", refusing)):
                with self.subTest(server=case):
                    result, msi = make_msi(self.work, "failed-" + case, url)
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn("time stamp from " + url, result.stderr)
                    self.assertFalse(os.path.exists(msi))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    for tool in ("osslsigncode", "msiextract", "wixl", "msibuild", "openssl"):
        if not shutil.which(tool):
            print("SKIPPED: %s is not installed" % tool)
            return 77
    ARGS.bin_dir = os.path.abspath(ARGS.bin_dir)
    ARGS.work = os.path.abspath(ARGS.work)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
