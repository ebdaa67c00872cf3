#!/usr/bin/env python3
"""The test server's own modes that other tests build on: TLS handshake
counting with and without resumption (seen through the curl command, so with
libcurl and OpenSSL as the service uses them), the certificate for another host
name, a port that goes down and comes back without swallowing a command, and
the connection modes with the count of accepted connections.

    testserver_test.py --work DIR [unittest args]
"""
import argparse
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "testserver"))
from testserver_client import EXCHANGE, TOKEN_INFO, TestServer  # noqa: E402

WORK = None


class TestServerModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = os.path.join(WORK, "ca")
        cls.server = TestServer.start(cls.ca, hold=30,
                                      state_dir=os.path.join(WORK, "testserver-state"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.reset()
        self.server.resumption(True)
        # A connection per request, unless a test says otherwise.
        self.server.connection_mode("close")

    def curl(self, count=1, path=TOKEN_INFO, timeout=20, options=()):
        """count POSTs in one curl process, one connection each (the server
        closes every connection); returns curl's exit code."""
        url = self.server.info["base_url"] + path
        args = ["curl", "-s", "-o", "/dev/null", "--capath", self.ca, "--max-time", str(timeout),
                *options]
        for _ in range(count):
            args += ["-X", "POST", "-d", "[]", url]
        return subprocess.run(args, stdin=subprocess.DEVNULL, timeout=timeout + 10).returncode

    def test_handshakes_are_counted_full_or_resumed(self):
        cases = [
            # (curl options, resumption allowed, full, resumed)
            ((), True, 1, 3),  # TLS 1.3 tickets
            (("--tls-max", "1.2"), True, 1, 3),
            ((), False, 4, 0),
            (("--tls-max", "1.2"), False, 4, 0),
        ]
        for options, allowed, full, resumed in cases:
            with self.subTest(options=options, resumption=allowed):
                self.server.reset()
                self.server.connection_mode("close")
                self.server.resumption(allowed)
                self.assertEqual(self.curl(4, options=options), 0)
                tls = self.server.tls()
                self.assertEqual((tls["full"], tls["resumed"], tls["failed"]), (full, resumed, 0))
                self.assertEqual(tls["requests"], 4)
                self.assertGreater(tls["cpu_seconds"], 0.0)
                self.assertAlmostEqual(tls["cpu_per_request"], tls["cpu_seconds"] / 4)
                flags = [r["resumed"] for r in self.server.requests(TOKEN_INFO)]
                self.assertEqual(flags, [0] + [1 if allowed else 0] * 3)

    def test_connection_modes_are_counted(self):
        # (mode, connections that three POSTs in one curl process need)
        for mode, accepted in (("keep", 1), ("close", 3), ("close_silently", 3),
                               ("close_silently_at_once", 3)):
            with self.subTest(mode=mode):
                self.server.reset()
                self.server.connection_mode(mode)
                self.assertEqual(self.curl(3), 0)
                self.assertEqual(len(self.server.requests(TOKEN_INFO)), 3)
                self.assertEqual(self.server.connections()["accepted"], accepted)

    def test_close_idle_ends_only_connections_between_requests(self):
        self.server.connection_mode("keep")
        ctx = ssl.create_default_context(cafile=os.path.join(self.ca, "veskanvav-test-ca.pem"))
        raw = socket.create_connection(("127.0.0.1", self.server.info["https_port"]))
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"POST /vav/v1/token_info HTTP/1.1\r\nHost: localhost\r\n"
                        b"Content-Length: 2\r\n\r\n[]")
            answer = b""
            while not answer.endswith(b"\r\n\r\n"):
                answer += tls.recv(1)
            self.assertNotIn(b"Connection: close", answer)
            self.assertEqual(self.server.connections(), {"accepted": 1, "open": 1})
            # The connection counts as idle once its handler is back waiting,
            # which may be a moment after the answer reached us.
            deadline = time.monotonic() + 10
            closed = self.server.close_idle()
            while closed == {"closed": 0} and time.monotonic() < deadline:
                time.sleep(0.02)
                closed = self.server.close_idle()
            self.assertEqual(closed, {"closed": 1})
            tls.settimeout(10)
            try:
                self.assertEqual(tls.recv(1), b"")
            except (ssl.SSLError, ConnectionError):
                pass  # a cut without the TLS close alert
        deadline = time.monotonic() + 10
        while self.server.connections()["open"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.server.connections()["open"], 0)

    def test_tls12_session_ids_resume_without_tickets(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.ca, "veskanvav-test-ca.pem"))
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.options |= ssl.OP_NO_TICKET
        session = None
        reused = []
        for _ in range(3):
            raw = socket.create_connection(("127.0.0.1", self.server.info["https_port"]))
            with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
                tls.sendall(b"POST /vav/v1/token_info HTTP/1.1\r\nHost: localhost\r\n"
                            b"Content-Length: 2\r\n\r\n[]")
                while tls.recv(4096):
                    pass
                session = tls.session
                reused.append(tls.session_reused)
                self.assertFalse(session.has_ticket)
        self.assertEqual(reused, [False, True, True])
        tls = self.server.tls()
        self.assertEqual((tls["full"], tls["resumed"]), (1, 2))

    def test_certificate_for_another_host_fails_the_handshake_once(self):
        self.server.fault("wrong_host", count=1)
        self.assertEqual(self.curl(), 60)  # CURLE_PEER_FAILED_VERIFICATION
        self.assertEqual(self.server.requests("*"), [])
        self.assertIsNone(self.server.standing_fault())
        self.assertEqual(self.curl(), 0)
        # libcurl checks the name after the handshake: the server may see it complete.
        tls = self.server.tls()
        self.assertEqual(tls["full"] + tls["failed"], 2)
        self.assertEqual(len(self.server.requests("*")), 1)

    def test_down_cuts_a_held_poll_refuses_and_comes_back_without_losing_a_command(self):
        results = {}
        poll = threading.Thread(target=lambda: results.setdefault(
            "held", self.curl(path=EXCHANGE)))
        poll.start()
        self.assertIsNotNone(self.server.wait_request(0, timeout=10))
        self.server.down()
        poll.join(timeout=15)
        self.assertFalse(poll.is_alive())
        self.assertNotEqual(results["held"], 0)  # cut, not answered
        self.server.queue("I" + "NDI=")
        self.assertEqual(self.curl(path=EXCHANGE), 7)  # CURLE_COULDNT_CONNECT
        self.assertEqual(self.server.requests(EXCHANGE)[0]["status"], 0)
        self.server.down(seconds=1)  # already down: back after a second
        time.sleep(1.5)
        self.assertEqual(self.curl(path=EXCHANGE), 0)
        records = self.server.requests(EXCHANGE)
        self.assertEqual([(r["status"], r["answer"]) for r in records],
                         [(0, ""), (200, "INDI=")])


def main():
    global WORK
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    args, rest = parser.parse_known_args()
    WORK = os.path.abspath(args.work)
    os.makedirs(WORK, exist_ok=True)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
