#!/usr/bin/env python3
"""Test server that plays the vendor's server for VeskanVAV (tests and demo).

Python 3 standard library only. Start it with:

    python3 tools/testserver/testserver.py --ca-dir DIR [--state-dir DIR]
        [--port 0] [--control-port 0] [--proxy-port 0] [--ready-file FILE]
        [--watch-pid PID] [--hold 25]

It makes (once, in --state-dir, default DIR/../testserver-state) a test CA, a
server certificate for "localhost" signed by it and, for the wrong-CA fault, a
second CA with a server certificate of its own. The good CA goes into --ca-dir,
hashed with `openssl rehash`, ready to be the service's "ca" directory.

When it listens it prints one JSON line to stdout (and writes it to
--ready-file): {"https_port", "control_port", "proxy_port", "base_url",
"control_url", "proxy", "ca_dir", "pid"}. With --watch-pid it exits as soon as
that process is gone; with --lifetime after that many seconds. --detach runs it
in the background and returns once it listens (needs --ready-file);
`testserver.py --stop READY_FILE` stops such a server.

Served on https://localhost:PORT (POST only):
  /vav/v1/token_info  records the token information document; answers 200.
  /vav/v1/exchange    records the request (body, X-SSP-ID, X-SECURITY, X-UUID and
                      the other fixed header lines), then takes the next queued
                      item, waiting up to --hold seconds (long poll). A command is
                      answered 200 with the command as body and fresh
                      "X-SSP-ID: ssp-N" and "X-SECURITY: <hex>" lines; with no
                      command in time the answer is 200, empty, with fresh lines.
  any other path      404 (recorded all the same).

Control API, plain HTTP on http://127.0.0.1:CONTROL_PORT, JSON in and out:
  POST /queue    {"body": "L...,..."} a command ("body_hex": the same in hex, for a
                 test that must not hold the text itself); optional "security": false (omit
                 X-SECURITY), "ssp_id": false (omit X-SSP-ID), "headers": [raw
                 header lines to add], or "fault": {...} (below) instead of a body.
  POST /fault    {"kind": ..., "count": N (default: every request),
                 "path": "/vav/v1/..." (default: both)} sets the standing fault;
                 kinds: "none"; "status" with "status" (e.g. 500, 204) and an
                 optional "body"; "redirect" (302 with a Location); "drop" (close
                 the connection without an answer); "slow" with "delay" seconds
                 before a 200; "no_security" (200 without X-SECURITY);
                 "big_body" with "size" (200 with a body of that many bytes);
                 "wrong_ca" (TLS with the certificate of the other CA; no
                 request ever reaches the handlers); "wrong_host" (TLS with a
                 certificate of the good CA for the host "other.example" only;
                 for both, the connections waiting for a request are closed
                 when the fault is set, and every answer closes its connection
                 while the fault stands, so that the client meets the
                 certificate on a new one);
                 "old_tls" (a server that offers TLS 1.0 and 1.1 only, with the good
                 certificate; no request reaches the handlers);
                 "proxy_lines" with "lines": [raw header lines] that the proxy
                 adds to every CONNECT answer until /reset (a proxy that plants lines);
                 "ntlm" with "user" and "password": until /reset the proxy
                 answers CONNECT with 407 (Proxy-Authenticate: NTLM) until the
                 client proves that password in an NTLMv2 login;
                 "inspect": until /reset the proxy inspects TLS as the hospitals'
                 proxies do: it answers the tunnelled handshake itself with a
                 certificate for the host signed by a third CA ("VeskanVAV test
                 CA proxy"), and relays to the server over a TLS connection of its own.
                 "slow" answers nothing (status 0) when the client has left.
  POST /down     {"seconds": N} closes the HTTPS port and every connection on it
                 (held polls included: a server that went away); after N seconds,
                 or at POST /up without them, it listens again on the same port.
  POST /up       listens again now.
  POST /tls      {"resumption": false} refuses TLS session resumption from the
                 next connection on (a fresh context each time, no tickets);
                 true (the start value) resumes with one context for the server's
                 life (TLS 1.3 tickets, TLS 1.2 session ids and tickets).
  GET  /tls      {"full", "resumed", "failed": handshakes counted since the start
                 or the last reset; "requests": connections handled after a
                 handshake; "cpu_seconds": the handling threads' CPU time of those
                 (handshake, request and answer); "cpu_per_request"; "resumption"}
  POST /config   {"hold": seconds} long-poll limit; {"idle_lines": false} ends a
                 held poll that got no command with 200, empty and without
                 X-SSP-ID or X-SECURITY (true, the start value: fresh lines;
                 /reset sets it back); {"connection": "keep"} (the
                 start value: connections stay open between requests, HTTP/1.1's
                 default), "close" (each answer says "Connection: close" and the
                 connection ends), "close_silently" (the connection ends after
                 each answer without a word: the TLS close alert, then up to
                 0.5 s for the client's before the TCP connection ends, as a
                 two-way TLS shutdown does) or "close_silently_at_once" (the
                 same, but the TCP connection ends right behind the alert).
  GET  /connections {"accepted": connections accepted on the HTTPS port since the
                 start or the last reset, "open": connections open now}
  POST /close_idle closes every connection that waits for its next request (as a
                 server's idle time-out does); {"closed": how many}.
  POST /reset    clears records, queue, faults, the TLS and connection counters,
                 and sets the connection mode back to "keep" (the resumption
                 mode stays).
  GET  /requests?path=P            {"requests": [record, ...]}; P "*": all paths
  GET  /wait_request?path=P&index=I&timeout=T
                 the record number I (from 0) of that path, waiting up to T
                 seconds; 408 {"timeout": true} when it does not come.
  GET  /fault    {"fault": the standing fault with the count it has left, or null}
  GET  /connects {"connects": ["localhost:PORT", ...]} CONNECTs seen by the proxy.
  GET  /proxy_logins {"logins": [{"user", "domain", "ok"}, ...]} NTLM answers
                 that the proxy checked (fault "ntlm").
  GET  /proxy.pac[?answer=A]  a proxy script (PAC) whose FindProxyForURL
                 returns A, by default "PROXY 127.0.0.1:PROXY_PORT".
  GET  /info     the ready line.
  POST /shutdown stops the server.

A record is a flat JSON object of strings and numbers: "path", "body", "ssp_id"
and "security" (the echoed lines, whole, or ""), "uuid", "content_type",
"user_agent", "expect" (header value or null), "issued_ssp_id" and
"issued_security" (the lines this request's answer carried, or ""), "answer"
(the body answered), "status" (the status answered; 0 when none was sent),
"resumed" (1 when the connection's TLS session was resumed, else 0), and the
server's monotonic clock in seconds (time.monotonic) at four moments:
"handshake_start" and "handshake_end" of the connection's TLS handshake,
"received_at" when the request was complete and "answered_at" when the answer
was handed to the kernel (stamped just before, so that a client holding the
answer finds it; 0 when none was sent).

The proxy on 127.0.0.1:PROXY_PORT accepts only CONNECT and tunnels it.

testserver_client.py beside this file wraps the control API for scripts.
"""

import argparse
import base64
import json
import os
import secrets
import select
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import ntlm_login

PATHS = ("/vav/v1/token_info", "/vav/v1/exchange")


class State:
    def __init__(self, hold):
        self.lock = threading.Condition()
        self.hold = hold
        self.idle_lines = True
        self.records = {p: [] for p in PATHS + ("*",)}
        self.queue = []
        self.fault = None  # {"kind": ..., "count": n or None, "path": p or None}
        self.connects = []
        self.proxy_lines = []  # extra lines of the proxy's CONNECT answer
        self.proxy_inspects = False  # the proxy re-signs tunnelled TLS
        self.proxy_login = None  # (user, password): the proxy demands an NTLM login
        self.proxy_logins = []  # {"user", "domain", "ok"} per NTLM answer checked
        self.serial = 0
        self.tls = TlsCounters()
        self.connection_mode = "keep"
        self.accepted = 0
        # Raised when the port goes down: held polls then give up their wait,
        # so that no command is taken into a connection that is gone.
        self.down_generation = 0

    def reset(self):
        with self.lock:
            self.records = {p: [] for p in PATHS + ("*",)}
            self.queue = []
            self.fault = None
            self.connects = []
            self.tls = TlsCounters(self.tls.resumption)
            self.proxy_lines = []
            self.idle_lines = True
            self.connection_mode = "keep"
            self.accepted = 0
            self.proxy_inspects = False
            self.proxy_login = None
            self.proxy_logins = []
            self.lock.notify_all()

    def take_fault(self, path):
        """The standing fault for this request, consumed once if counted."""
        with self.lock:
            f = self.fault
            if f is None or f["kind"] == "none":
                return None
            if f.get("path") and f["path"] != path:
                return None
            if f.get("count") is not None:
                f["count"] -= 1
                if f["count"] <= 0:
                    self.fault = None
            return f

    def fresh_lines(self):
        with self.lock:
            self.serial += 1
            n = self.serial
        return "ssp-%d" % n, secrets.token_hex(16)


class TlsCounters:
    """Handshakes and the handling threads' CPU time, for the resumption figures."""

    def __init__(self, resumption=True):
        self.resumption = resumption
        self.full = 0
        self.resumed = 0
        self.failed = 0
        self.requests = 0
        self.cpu_seconds = 0.0

    def as_json(self):
        return {"full": self.full, "resumed": self.resumed, "failed": self.failed,
                "requests": self.requests, "cpu_seconds": self.cpu_seconds,
                "cpu_per_request": self.cpu_seconds / self.requests if self.requests else 0.0,
                "resumption": self.resumption}


def short_ecdsa_signature(pem_path):
    """Whether a certificate's ECDSA signature has an r or s shorter than the
    P-256 size (32 bytes), as about one signature in 128 has. Wine's crypt32
    joins r and s at their own lengths and then finds such a signature invalid
    (CERT_TRUST_IS_NOT_SIGNATURE_VALID), where Windows does not."""
    with open(pem_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())

    def item(at):
        """(tag, start of content, end) of the DER item at offset at."""
        tag, length, at = der[at], der[at + 1], at + 2
        if length & 0x80:
            count = length & 0x7F
            length, at = int.from_bytes(der[at:at + count], "big"), at + count
        return tag, at, at + length

    _, at, _ = item(0)              # Certificate
    _, _, at = item(at)             # tbsCertificate
    _, _, at = item(at)             # signatureAlgorithm
    tag, start, end = item(at)      # signatureValue
    if tag != 0x03 or der[start + 1] != 0x30:
        return False                # not an ECDSA signature
    _, at, end = item(start + 1)    # SEQUENCE { r, s }
    while at < end:
        _, value, at = item(at)
        number = der[value:at].lstrip(b"\0")
        if len(number) < 32:
            return True
    return False


def make_pki(state_dir, ca_dir):
    """Makes the two CAs and server certificates once; installs the good CA."""
    os.makedirs(state_dir, exist_ok=True)
    os.makedirs(ca_dir, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=state_dir,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    for name in ("good", "rogue", "proxy"):
        if os.path.exists(os.path.join(state_dir, name + "-server.pem")):
            continue
        ext = os.path.join(state_dir, name + "-ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n")
        # ECDSA signatures are random: sign again until Wine can check them.
        for _ in range(50):
            run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-days", "3650", "-subj", "/CN=VeskanVAV test CA " + name,
                "-keyout", name + "-ca.key", "-out", name + "-ca.pem")
            if not short_ecdsa_signature(os.path.join(state_dir, name + "-ca.pem")):
                break
        # VAV_TESTSERVER_KEY=rsa gives the server an RSA-2048 key, the common kind
        # on public servers, whose signature makes a full handshake dear.
        if os.environ.get("VAV_TESTSERVER_KEY") == "rsa":
            key = ["-newkey", "rsa:2048"]
        else:
            key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
        run("req", *key, "-nodes",
            "-subj", "/CN=localhost", "-keyout", name + "-server.key",
            "-out", name + "-server.csr")
        for _ in range(50):
            run("x509", "-req", "-in", name + "-server.csr", "-CA", name + "-ca.pem",
                "-CAkey", name + "-ca.key", "-CAcreateserial", "-days", "3650",
                "-extfile", ext, "-out", name + "-server.tmp")
            if not short_ecdsa_signature(os.path.join(state_dir, name + "-server.tmp")):
                break
        os.replace(os.path.join(state_dir, name + "-server.tmp"),
                   os.path.join(state_dir, name + "-server.pem"))
    with open(os.path.join(state_dir, "good-ca.pem"), "rb") as src:
        pem = src.read()
    target = os.path.join(ca_dir, "veskanvav-test-ca.pem")
    with open(target + ".tmp", "wb") as dst:
        dst.write(pem)
    os.replace(target + ".tmp", target)
    subprocess.run(["openssl", "rehash", ca_dir], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_other_host_cert(state_dir):
    """A server certificate of the good CA for "other.example" only (made once),
    for the client's host name check."""
    if os.path.exists(os.path.join(state_dir, "otherhost-server.pem")):
        return

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=state_dir,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    with open(os.path.join(state_dir, "otherhost-ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=other.example", "-keyout", "otherhost-server.key",
        "-out", "otherhost-server.csr")
    for _ in range(50):
        run("x509", "-req", "-in", "otherhost-server.csr", "-CA", "good-ca.pem",
            "-CAkey", "good-ca.key", "-CAcreateserial", "-days", "3650",
            "-extfile", "otherhost-ext.cnf", "-out", "otherhost-server.tmp")
        if not short_ecdsa_signature(os.path.join(state_dir, "otherhost-server.tmp")):
            break
    os.replace(os.path.join(state_dir, "otherhost-server.tmp"),
               os.path.join(state_dir, "otherhost-server.pem"))


def tls_context(state_dir, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(state_dir, name + "-server.pem"),
                        os.path.join(state_dir, name + "-server.key"))
    return ctx


def refusing_context(state_dir):
    """A context that issues no ticket; made for one connection, its session
    cache dies with it, so no session id of an earlier connection resumes."""
    ctx = tls_context(state_dir, "good")
    ctx.options |= ssl.OP_NO_TICKET
    ctx.num_tickets = 0
    return ctx


def old_tls_context(state_dir):
    """The good certificate, TLS 1.0 and 1.1 only: OpenSSL 3 offers them only at
    security level 0."""
    ctx = tls_context(state_dir, "good")
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.minimum_version = ssl.TLSVersion.TLSv1
    ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    return ctx


# Faults that answer the handshake with another certificate or context.
CERTIFICATE_FAULTS = {"wrong_ca": "rogue", "wrong_host": "otherhost", "old_tls": "old"}


class HttpsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state, contexts, state_dir):
        super().__init__(address, VendorHandler)
        self.state = state
        self.contexts = contexts
        self.state_dir = state_dir
        self.open_connections = set()
        self.idle_connections = set()  # answered, waiting for their next request
        self.closing_at_once = set()  # their TCP connection ends right behind the alert
        self.open_lock = threading.Lock()

    def get_request(self):
        sock, addr = self.socket.accept()
        f = self.state.fault
        name = CERTIFICATE_FAULTS.get(f["kind"], "good") if f else "good"
        if name != "good":
            self.state.take_fault(None)
        if name == "good" and not self.state.tls.resumption:
            ctx = refusing_context(self.state_dir)
        else:
            ctx = self.contexts[name]
        # The handshake runs on the handler's thread, not the accepting one.
        wrapped = ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        with self.open_lock:
            self.open_connections.add(wrapped)
        with self.state.lock:
            self.state.accepted += 1
        return wrapped, addr

    def shutdown_request(self, request):
        with self.open_lock:
            self.open_connections.discard(request)
            self.idle_connections.discard(request)
            at_once = request in self.closing_at_once
            self.closing_at_once.discard(request)
        self.close_tls(request, 0.0 if at_once else 0.5)
        super().shutdown_request(request)

    @staticmethod
    def close_tls(request, wait):
        """Sends the TLS close alert: OpenSSL drops a session from its cache when
        the connection ends without one, and session ids could never resume.
        Then waits up to wait seconds for the client's alert."""
        try:
            request.settimeout(wait)
            request.unwrap()
        except (OSError, ValueError):
            pass  # the client left first, or the handshake never finished

    def drop_all(self):
        """Cuts every open connection, as a server that goes away does."""
        with self.open_lock:
            connections = list(self.open_connections)
        for sock in connections:
            try:
                # The plain socket's shutdown: the handler's thread still owns the TLS state.
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass

    def close_idle(self):
        """Cuts the connections that wait for their next request."""
        with self.open_lock:
            connections = list(self.idle_connections)
            self.idle_connections.clear()
        for sock in connections:
            try:
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass
        return len(connections)

    def open_count(self):
        with self.open_lock:
            return len(self.open_connections)

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped clients are part of the tests


class VendorHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        self.cpu_start = time.thread_time()
        self.resumed = 0
        self.handshake_done = False
        tls = self.server.state.tls
        # An answer goes out in several small writes (head, body, close alert):
        # without this, Nagle's algorithm holds each behind the client's
        # delayed acknowledgement, some 40 ms per request.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.handshake_start = time.monotonic()
        try:
            self.request.do_handshake()
        except (OSError, ValueError):
            with self.server.state.lock:
                tls.failed += 1
            raise
        self.handshake_done = True
        self.handshake_end = time.monotonic()
        self.resumed = 1 if self.request.session_reused else 0
        with self.server.state.lock:
            if self.resumed:
                tls.resumed += 1
            else:
                tls.full += 1
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.count_cpu()

    def count_cpu(self):
        """Adds this connection's CPU time (handshake, request, answer) to the
        counters that were current when it began."""
        if not self.handshake_done:
            return
        spent = time.thread_time() - self.cpu_start
        state = self.server.state
        with state.lock:
            state.tls.requests += 1
            state.tls.cpu_seconds += spent

    def answer(self, status, body=b"", lines=()):
        self.send_response(status)
        for line in lines:
            # Raw, so that tests can send lines exactly as they want them.
            self._headers_buffer.append(line.encode("latin-1") + b"\r\n")
        self.send_header("Content-Length", str(len(body)))
        with self.server.state.lock:
            mode = self.server.state.connection_mode
            f = self.server.state.fault
            # Another certificate reaches only new connections: while one is
            # to be shown, no connection is kept.
            if f and f["kind"] in CERTIFICATE_FAULTS:
                mode = "close"
        if mode == "close":
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = mode != "keep"
        if mode == "close_silently_at_once":
            with self.server.open_lock:
                self.server.closing_at_once.add(self.request)

    def do_POST(self):
        with self.server.open_lock:
            self.server.idle_connections.discard(self.request)
        try:
            self.serve_post()
        finally:
            if not self.close_connection:
                with self.server.open_lock:
                    if self.request in self.server.open_connections:
                        self.server.idle_connections.add(self.request)

    def serve_post(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        # As sent: the handler would fold a leading "//" into one "/".
        path = self.requestline.split(" ")[1] if " " in self.requestline else self.path
        record = {
            "path": path,
            "body": body.decode("latin-1"),
            "ssp_id": self.raw_line("X-SSP-ID"),
            "security": self.raw_line("X-SECURITY"),
            "uuid": self.headers.get("X-UUID") or "",
            "content_type": self.headers.get("Content-type") or "",
            "user_agent": self.headers.get("User-agent") or "",
            "expect": self.headers.get("Expect"),
            "issued_ssp_id": "",
            "issued_security": "",
            "answer": "",
            "status": 0,
            "resumed": self.resumed,
            "handshake_start": getattr(self, "handshake_start", 0.0),
            "handshake_end": getattr(self, "handshake_end", 0.0),
            "received_at": time.monotonic(),
            "answered_at": 0.0,
        }
        self.store(state, record)
        if path not in PATHS:
            self.finish_answer(state, record, 404, b"no such path", [])
            return
        fault = state.take_fault(path)
        item = None
        if fault is None and path == "/vav/v1/exchange":
            generation = state.down_generation
            item = self.next_item(state)
            if state.down_generation != generation:
                return  # the port went down under the held poll: nothing is answered
            if item is not None and "fault" in item:
                fault, item = item["fault"], None
        if fault is not None and self.perform_fault(fault, record):
            return
        if path == "/vav/v1/token_info":
            self.finish_answer(state, record, 200, b"", [])
            return
        if item is None and fault is None and not state.idle_lines:
            item = {"ssp_id": False, "security": False}
        item = item or {}
        if "body_hex" in item:
            item["body"] = bytes.fromhex(item["body_hex"]).decode("latin-1")
        ssp, security = state.fresh_lines()
        lines = []
        if item.get("ssp_id", True) is not False:
            lines.append("X-SSP-ID: " + (item.get("ssp_id") or ssp))
        no_security = fault is not None and fault["kind"] == "no_security"
        if item.get("security", True) is not False and not no_security:
            lines.append("X-SECURITY: " + (item.get("security") or security))
        lines.extend(item.get("headers", []))
        self.finish_answer(state, record, 200, item.get("body", "").encode("latin-1"), lines)

    def client_gone(self):
        """True when the client has closed its end (given up waiting): the
        request is complete, so anything readable now is its close."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(readable)

    def raw_line(self, name):
        """The header line as received, name included, or ""."""
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return key + ": " + value
        return ""

    def next_item(self, state):
        deadline = time.monotonic() + state.hold
        with state.lock:
            generation = state.down_generation
            while not state.queue:
                left = deadline - time.monotonic()
                if left <= 0 or state.down_generation != generation:
                    return None
                state.lock.wait(left)
            if state.down_generation != generation:
                return None
            return state.queue.pop(0)

    def store(self, state, record):
        with state.lock:
            state.records.setdefault(record["path"], []).append(record)
            state.records["*"].append(record)
            state.lock.notify_all()

    def finish_answer(self, state, record, status, body, lines):
        with state.lock:
            record["status"] = status
            record["answer"] = body.decode("latin-1")
            for line in lines:
                if line.lower().startswith("x-ssp-id:"):
                    record["issued_ssp_id"] = line
                elif line.lower().startswith("x-security:"):
                    record["issued_security"] = line
        # Stamped before the write: a client that has the answer must find the
        # stamp when it asks for the record right away.
        record["answered_at"] = time.monotonic()
        try:
            self.answer(status, body, lines)
        except OSError:
            record["answered_at"] = 0.0

    def perform_fault(self, fault, record):
        kind = fault["kind"]
        if kind == "status":
            body = fault.get("body", "").encode("latin-1")
            self.finish_answer(self.server.state, record, int(fault["status"]), body, [])
            return True
        if kind == "redirect":
            lines = ["Location: " + fault.get("location", "https://localhost/elsewhere")]
            self.finish_answer(self.server.state, record, 302, b"", lines)
            return True
        if kind == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if kind == "big_body":
            return self.send_big_body(fault, record)
        if kind == "slow":
            time.sleep(float(fault.get("delay", 10)))
            if not self.client_gone():
                self.finish_answer(self.server.state, record, 200, b"", [])
            return True
        return False  # no_security: answered normally without the line

    def send_big_body(self, fault, record):
        """200 with a body of "size" bytes (a command letter, then "A"s), sent
        in pieces so that the server never holds a second copy."""
        size = int(fault.get("size", 0))
        with self.server.state.lock:
            record["status"] = 200
            record["answer"] = "<%d bytes>" % size
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Connection", "close")
            self.end_headers()
            piece = b"A" * 65536
            left = size
            if left > 0:
                self.wfile.write(b"I")
                left -= 1
            while left > 0:
                self.wfile.write(piece[:left])
                left -= min(left, len(piece))
        except OSError:
            pass
        self.close_connection = True
        return True


class HttpsListener:
    """The HTTPS port, which can go down (refusing connections) and come back
    up on the same port number."""

    def __init__(self, state, contexts, state_dir, port):
        self.state = state
        self.contexts = contexts
        self.state_dir = state_dir
        self.lock = threading.Lock()
        self.server = None
        self.timer = None
        self.start(port)
        self.port = self.server.server_address[1]

    def start(self, port):
        self.server = HttpsServer(("127.0.0.1", port), self.state, self.contexts, self.state_dir)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def go_down(self, seconds=None):
        with self.lock:
            if self.timer is not None:
                self.timer.cancel()
                self.timer = None
            if self.server is not None:
                server, self.server = self.server, None
                server.shutdown()
                server.server_close()
                with self.state.lock:
                    self.state.down_generation += 1
                    self.state.lock.notify_all()
                server.drop_all()
            if seconds is not None:
                self.timer = threading.Timer(float(seconds), self.come_up)
                self.timer.daemon = True
                self.timer.start()

    def come_up(self):
        with self.lock:
            if self.timer is not None:
                self.timer.cancel()
                self.timer = None
            if self.server is None:
                self.start(self.port)


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, state, info, listener):
        super().__init__(address, ControlHandler)
        self.state = state
        self.info = info
        self.listener = listener


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_script(self, answer):
        data = ("function FindProxyForURL(url, host) { return %s; }\n"
                % json.dumps(answer)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        url = urllib.parse.urlparse(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        path = query.get("path", "/vav/v1/exchange")
        if url.path == "/requests":
            with state.lock:
                self.reply(200, {"requests": list(state.records.get(path, []))})
        elif url.path == "/wait_request":
            index = int(query.get("index", 0))
            deadline = time.monotonic() + float(query.get("timeout", 10))
            with state.lock:
                while True:
                    records = state.records.get(path, [])
                    if len(records) > index:
                        self.reply(200, records[index])
                        return
                    left = deadline - time.monotonic()
                    if left <= 0:
                        self.reply(408, {"timeout": True})
                        return
                    state.lock.wait(min(left, 0.05))
        elif url.path == "/connects":
            with state.lock:
                self.reply(200, {"connects": list(state.connects)})
        elif url.path == "/proxy_logins":
            with state.lock:
                self.reply(200, {"logins": list(state.proxy_logins)})
        elif url.path == "/info":
            self.reply(200, self.server.info)
        elif url.path == "/proxy.pac":
            self.send_script(query.get("answer", "PROXY %s" % self.server.info["proxy"]))
        elif url.path == "/fault":
            with state.lock:
                self.reply(200, {"fault": dict(state.fault) if state.fault else None})
        elif url.path == "/tls":
            with state.lock:
                self.reply(200, state.tls.as_json())
        elif url.path == "/connections":
            listener = self.server.listener
            server = listener.server
            with state.lock:
                accepted = state.accepted
            self.reply(200, {"accepted": accepted,
                             "open": server.open_count() if server is not None else 0})
        else:
            self.reply(404, {"error": "no such path"})

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        data = json.loads(self.rfile.read(length) or b"{}")
        if self.path == "/queue":
            with state.lock:
                state.queue.append(data)
                state.lock.notify_all()
        elif self.path == "/fault":
            if not set_proxy_fault(state, data):
                with state.lock:
                    state.fault = dict(data) if data.get("kind", "none") != "none" else None
                server = self.server.listener.server
                if data.get("kind") in CERTIFICATE_FAULTS and server is not None:
                    server.close_idle()
        elif self.path == "/config":
            with state.lock:
                state.hold = float(data.get("hold", state.hold))
                state.idle_lines = bool(data.get("idle_lines", state.idle_lines))
                state.connection_mode = data.get("connection", state.connection_mode)
        elif self.path == "/close_idle":
            server = self.server.listener.server
            self.reply(200, {"closed": server.close_idle() if server is not None else 0})
            return
        elif self.path == "/reset":
            state.reset()
        elif self.path == "/down":
            self.server.listener.go_down(data.get("seconds"))
        elif self.path == "/up":
            self.server.listener.come_up()
        elif self.path == "/tls":
            with state.lock:
                state.tls.resumption = bool(data.get("resumption", True))
        elif self.path == "/shutdown":
            self.reply(200, {"ok": True})
            threading.Thread(target=os._exit, args=(0,), daemon=True).start()
            return
        else:
            self.reply(404, {"error": "no such path"})
            return
        self.reply(200, {"ok": True})


def set_proxy_fault(state, data):
    """The proxy's own faults, which last until /reset: "proxy_lines" with
    "lines" (raw header lines that every later CONNECT answer carries),
    "inspect", and "ntlm" with "user" and "password" (the proxy answers 407
    until a client proves them with NTLM). False for other kinds."""
    if data.get("kind") == "ntlm":
        with state.lock:
            state.proxy_login = (data["user"], data["password"])
        return True
    if data.get("kind") == "inspect":
        with state.lock:
            state.proxy_inspects = True
        return True
    if data.get("kind") != "proxy_lines":
        return False
    with state.lock:
        state.proxy_lines = list(data.get("lines", []))
    return True


def relay_inspected(client, upstream, proxy_context):
    """Ends the client's TLS here with the proxy CA's certificate and carries
    the plaintext over a TLS connection of the proxy's own to the server."""
    inner = proxy_context.wrap_socket(client, server_side=True)
    outward = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    outward.check_hostname = False
    outward.verify_mode = ssl.CERT_NONE
    outer = outward.wrap_socket(upstream)

    def pump(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, target):
                try:
                    s.close()
                except OSError:
                    pass

    threading.Thread(target=pump, args=(outer, inner), daemon=True).start()
    pump(inner, outer)


def connect_answer(state):
    with state.lock:
        lines = list(state.proxy_lines)
    head = "HTTP/1.1 200 Connection established\r\n"
    return (head + "".join(line + "\r\n" for line in lines) + "\r\n").encode("latin-1")


def run_proxy(sock, state, proxy_context):
    """A CONNECT-only proxy: one thread per client, bytes piped both ways."""

    def read_request(client, pending):
        while b"\r\n\r\n" not in pending:
            chunk = client.recv(4096)
            if not chunk:
                return None, b""
            pending += chunk
        head, _, rest = pending.partition(b"\r\n\r\n")
        return head.decode("latin-1"), rest

    def logged_in(client, head, login, session):
        """Takes one step of an NTLM login on this connection; True once the
        client has proved the password, else the 407 has been sent."""
        answer = None
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "proxy-authorization":
                answer = ntlm_login.header_token(value.strip())
        kind = ntlm_login.message_type(answer) if answer else 0
        offer = "NTLM"
        if kind == 1:
            message, session["challenge"] = ntlm_login.challenge(answer)
            offer = "NTLM " + base64.b64encode(message).decode()
        elif kind == 3 and "challenge" in session:
            user, domain, ok = ntlm_login.check(answer, session.pop("challenge"), *login)
            with state.lock:
                state.proxy_logins.append({"user": user, "domain": domain, "ok": ok})
            if ok:
                return True
        client.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\n"
                        "Proxy-Authenticate: %s\r\nContent-Length: 0\r\n\r\n"
                        % offer).encode())
        return False

    def serve(client):
        try:
            pending = b""
            session = {}
            while True:
                head, pending = read_request(client, pending)
                if head is None:
                    return
                first = head.split("\r\n", 1)[0].split()
                if len(first) < 2 or first[0] != "CONNECT":
                    client.sendall(
                        b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    return
                with state.lock:
                    login = state.proxy_login
                if login is None or logged_in(client, head, login, session):
                    break
            with state.lock:
                state.connects.append(first[1])
                state.lock.notify_all()
            host, _, port = first[1].rpartition(":")
            upstream = socket.create_connection((host, int(port)))
            client.sendall(connect_answer(state))
            if pending:
                upstream.sendall(pending)
            with state.lock:
                inspects = state.proxy_inspects
            if inspects:
                relay_inspected(client, upstream, proxy_context)
                return
            pair = {client: upstream, upstream: client}
            while True:
                ready, _, _ = select.select(list(pair), [], [], 60)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    pair[s].sendall(data)
        except OSError:
            pass
        finally:
            client.close()

    while True:
        client, _ = sock.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


def detach(ready_file):
    """Forks; the parent returns to its caller's shell once the child listens."""
    if not ready_file:
        sys.exit("--detach needs --ready-file")
    if os.path.exists(ready_file):
        os.unlink(ready_file)
    if os.fork() > 0:
        deadline = time.monotonic() + 60
        while not os.path.exists(ready_file):
            if time.monotonic() > deadline:
                sys.exit("the test server did not start")
            time.sleep(0.05)
        os._exit(0)
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)


def stop(ready_file):
    try:
        with open(ready_file) as f:
            info = json.loads(f.read())
        import urllib.request
        request = urllib.request.Request(info["control_url"] + "/shutdown", data=b"{}",
                                         method="POST")
        urllib.request.urlopen(request, timeout=10).read()
    except (OSError, ValueError):
        pass  # already gone
    if os.path.exists(ready_file):
        os.unlink(ready_file)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ca-dir")
    parser.add_argument("--stop", metavar="READY_FILE")
    parser.add_argument("--detach", action="store_true")
    parser.add_argument("--lifetime", type=float)
    parser.add_argument("--state-dir")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--proxy-port", type=int, default=0)
    parser.add_argument("--hold", type=float, default=25.0)
    parser.add_argument("--ready-file")
    parser.add_argument("--watch-pid", type=int)
    args = parser.parse_args()
    if args.stop:
        stop(args.stop)
        return
    if not args.ca_dir:
        parser.error("--ca-dir is required")
    if args.detach:
        detach(args.ready_file)

    state_dir = args.state_dir or os.path.join(os.path.dirname(os.path.abspath(args.ca_dir)),
                                               "testserver-state")
    lock_path = os.path.join(state_dir, ".lock")
    os.makedirs(state_dir, exist_ok=True)
    import fcntl  # only here: parallel test processes share one state dir
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        make_pki(state_dir, args.ca_dir)
        make_other_host_cert(state_dir)

    state = State(args.hold)
    # One context per certificate for the server's life: its session cache
    # and ticket keys are what resumption needs.
    contexts = {n: tls_context(state_dir, n) for n in ("good", "rogue", "otherhost")}
    contexts["old"] = old_tls_context(state_dir)
    https = HttpsListener(state, contexts, state_dir, args.port)
    proxy = socket.socket()
    proxy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    proxy.bind(("127.0.0.1", args.proxy_port))
    proxy.listen(16)
    info = {
        "https_port": https.port,
        "proxy_port": proxy.getsockname()[1],
        "base_url": "https://localhost:%d" % https.port,
        "proxy": "127.0.0.1:%d" % proxy.getsockname()[1],
        "ca_dir": os.path.abspath(args.ca_dir),
        "pid": os.getpid(),
    }
    control = ControlServer(("127.0.0.1", args.control_port), state, info, https)
    info["control_port"] = control.server_address[1]
    info["control_url"] = "http://127.0.0.1:%d" % control.server_address[1]

    threading.Thread(target=run_proxy,
                     args=(proxy, state, tls_context(state_dir, "proxy")), daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()

    line = json.dumps(info)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(line + "\n")
        os.replace(args.ready_file + ".tmp", args.ready_file)
    print(line, flush=True)

    started = time.monotonic()
    try:
        while args.lifetime is None or time.monotonic() - started < args.lifetime:
            time.sleep(0.5)
            if args.watch_pid:
                try:
                    os.kill(args.watch_pid, 0)
                except ProcessLookupError:
                    break
    except KeyboardInterrupt:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
