#!/usr/bin/env python3
"""Benchmarks of the real service: per-command cost, card event to posted
document, and the idle footprint. tools/bench.sh builds and runs this; over a
finished optimised build:

    python3 tools/bench/bench.py --build build/linux-release [--commands 200]
        [--events 40] [--idle-seconds 60] [--resumption-commands 1000]
        [--wan-commands 100] [--only transport,commands,events,idle,resumption,wan]

The server here is a small HTTPS stand-in of its own (the test server's
certificates) that stamps each connection when it is accepted, when its TLS
handshake is done, when the request is complete and when the answer has been
handed to the kernel. The virtual reader's trace file gives the card's own
C_Sign time and the moment its slot event wait saw a card change. Figures are
medians (with the 90th percentile) over the runs stated; nothing here is a test.
"""
import argparse
import base64
import collections
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "testserver"))
import testserver  # noqa: E402  (its certificate making and TLS context)
from testserver_client import TestServer  # noqa: E402
from delay_relay import DelayRelay  # noqa: E402

PIN = "1234"
CARD = "42"
SYSCALLS = {0: "read", 7: "poll", 23: "select", 35: "nanosleep", 128: "rt_sigtimedwait",
            202: "futex", 230: "clock_nanosleep", 232: "epoll_wait", 271: "ppoll",
            281: "epoll_pwait", 61: "wait4"}


def b64(data):
    return base64.b64encode(data.encode() if isinstance(data, str) else data).decode()


class BenchServer:
    """HTTPS on 127.0.0.1: token_info is answered at once; an exchange request
    takes the next queued command, or waits for one (a long poll without end)."""

    def __init__(self, state_dir, ca_dir):
        testserver.make_pki(state_dir, ca_dir)
        self.context = testserver.tls_context(state_dir, "good")
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Condition()
        self.records = []
        self.commands = collections.deque()
        self.serial = 0
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            conn, _ = self.sock.accept()
            accepted = time.time()
            # Without it Python's separate TLS writes meet delayed ACKs (40 ms).
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.serve, args=(conn, accepted), daemon=True).start()

    def serve(self, conn, accepted):
        record = {"accept": accepted}
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
            record["tls"] = time.time()
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = tls.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            while len(body) < length:
                chunk = tls.recv(65536)
                if not chunk:
                    return
                body += chunk
            record["request"] = time.time()
            record["path"] = lines[0].split()[1]
            record["body"] = body.decode("latin-1")
            with self.lock:
                self.records.append(record)
                self.lock.notify_all()
                if record["path"].endswith("/exchange"):
                    while not self.commands:
                        self.lock.wait()
                    command = self.commands.popleft()
                else:
                    command = ""
                self.serial += 1
                serial = self.serial
            record["command"] = command
            answer = command.encode("latin-1")
            tls.sendall(b"HTTP/1.1 200 OK\r\nX-SSP-ID: ssp-%d\r\nX-SECURITY: %032x\r\n"
                        b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                        % (serial, serial, len(answer), answer))
            record["sent"] = time.time()
            tls.close()
        except OSError:
            pass

    def queue(self, *commands):
        with self.lock:
            self.commands.extend(commands)
            self.lock.notify_all()

    def wait(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                value = predicate(self.records)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("timed out waiting on the server")
                self.lock.wait(left)

    def of(self, suffix):
        with self.lock:
            return [r for r in self.records if r["path"].endswith(suffix)]


class Rig:
    """A reader root with one reader, the bench server and the service."""

    def __init__(self, build, folder):
        self.build = build
        self.folder = folder
        card_tool = os.path.join(build, "tools", "vreader", "vreader-card")
        self.root = os.path.join(folder, "readers")
        subprocess.run([card_tool, "init", self.root, "1"], check=True)
        subprocess.run([card_tool, "insert", self.root, "0", "--label", "VAV-pas 00042",
                        "--pin", PIN], check=True, stdout=subprocess.DEVNULL)
        # The card is parked beside the reader and renamed in and out.
        self.card = os.path.join(self.root, "reader0", "card")
        self.parked = os.path.join(self.root, "parked-card")
        os.rename(self.card, self.parked)
        self.trace = os.path.join(self.root, "trace")
        bin_dir = os.path.join(folder, "bin")
        os.makedirs(bin_dir)
        self.exe = os.path.join(bin_dir, "veskanvav")
        shutil.copy2(os.path.join(build, "service", "veskanvav"), self.exe)
        self.server = BenchServer(os.path.join(build, "bench-server-state"),
                                  os.path.join(bin_dir, "ca"))
        self.config = os.path.join(folder, "veskanvav.conf")
        with open(self.config, "w") as f:
            f.write("BaseURL=https://localhost:%d\nProxyURL=-\nCryptokiLibrary=%s\n"
                    % (self.server.port, os.path.join(build, "tools", "vreader",
                                                      "libvreader.so")))
        self.process = None

    def insert(self):
        os.rename(self.parked, self.card)
        return time.time()

    def remove(self):
        os.rename(self.card, self.parked)
        return time.time()

    def tracing(self, on):
        if on:
            open(self.trace, "a").close()
        elif os.path.exists(self.trace):
            os.unlink(self.trace)

    def trace_lines(self):
        if not os.path.exists(self.trace):
            return []
        with open(self.trace) as f:
            return [line.split(" ", 1) for line in f.read().splitlines()]

    def start(self):
        env = dict(os.environ, VESKANVAV_CONFIG=self.config, VREADER_ROOT=self.root, LANG="C",
                   RUNTIME_DIRECTORY=os.path.join(self.root, "run"))
        for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM"):
            env.pop(name, None)
        self.log = open(os.path.join(self.folder, "service.log"), "ab")
        self.process = subprocess.Popen([self.exe], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.log)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.log.close()


def summary(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    return statistics.median(values), p90


def ms(value):
    return "%.3f" % (value * 1000.0)


def table(title, header, rows):
    print("\n" + title)
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for n, row in enumerate([header] + rows):
        print("  " + "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                               for i, (c, w) in enumerate(zip(row, widths))))
        if n == 0:
            print("  " + "  ".join("-" * w for w in widths))


def bench_commands(rig, count):
    """From a command's answer leaving the server to the reply's connection
    arriving, for commands that do no card work, little, and a signature."""
    rig.insert()
    rig.start()
    rig.server.wait(lambda rs: any(r["path"].endswith("/exchange") for r in rs))
    card = b64(CARD)
    kinds = [
        ("X (unknown command, no card call)", "X" + card, False),
        ("I (slot and token information)", "I" + card, False),
        ("L (session, login, logout)", "L" + b64(PIN) + "," + card, False),
        ("S (login and one signature)", "S" + b64(PIN) + "," + card + "," + b64(bytes(32)), True),
    ]
    rows = []
    for name, command, signs in kinds:
        rig.tracing(signs)
        before = len(rig.server.of("/exchange"))
        rig.server.queue(*([command] * (count + 1)))
        rig.server.wait(lambda rs: sum(1 for r in rs if r["path"].endswith("/exchange"))
                        >= before + count + 1, timeout=300)
        exchange = rig.server.of("/exchange")[before - 1:before + count]
        gaps, handshakes = [], []
        for answered, reply in zip(exchange, exchange[1:]):
            if answered.get("command") != command:
                continue
            gaps.append(reply["accept"] - answered["sent"])
            handshakes.append(reply["request"] - reply["accept"])
        signs_us = [int(rest.split("us=")[1]) / 1e6 for _, rest in rig.trace_lines()
                    if rest.startswith("sign ")] if signs else []
        rig.tracing(False)
        gap, gap90 = summary(gaps)
        hs, _ = summary(handshakes)
        if signs_us:
            sign, _ = summary(signs_us)
            own = [g - s for g, s in zip(gaps, signs_us)]
            own_med, own90 = summary(own)
        else:
            sign, own_med, own90 = 0.0, gap, gap90
        rows.append([name, len(gaps), ms(gap), ms(sign), ms(own_med), ms(own90), ms(hs),
                     "%.2f" % (own_med / 0.0005),
                     "%.2f" % (own_med / sign) if sign else "-"])
    rig.stop()
    table("Per command: answer sent -> next request's connection accepted (ms)",
          ["command", "runs", "gap", "C_Sign", "service", "svc p90", "TLS+send",
           "svc/0.5ms", "svc/C_Sign"], rows)
    print("  service = gap - the card's C_Sign time (vreader trace). It includes reading the\n"
          "  answer, the command, a new libcurl handle and the TCP connect to localhost; the\n"
          "  TLS handshake and request that follow are in TLS+send (both ends' cost).")


def bench_events(rig, count):
    """From a card change to the posted document, split at the reader's detection."""
    rig.tracing(True)
    rig.start()
    rig.server.wait(lambda rs: any(r["path"].endswith("/token_info") for r in rs))
    time.sleep(0.5)
    results = {"inserted": [], "removed": []}
    for i in range(count):
        for action in ("inserted", "removed"):
            before = len(rig.server.of("/token_info"))
            changed = rig.insert() if action == "inserted" else rig.remove()
            rig.server.wait(lambda rs: sum(1 for r in rs if r["path"].endswith("/token_info"))
                            > before)
            record = rig.server.of("/token_info")[before]
            detected = [float(t) / 1e6 for t, rest in rig.trace_lines()
                        if rest.startswith("slot_event") and rest.endswith(action)][-1]
            results[action].append((detected - changed, record["accept"] - detected,
                                    record["request"] - record["accept"],
                                    record["request"] - changed, len(record["body"])))
            # Let the exchange settle before the next change.
            time.sleep(0.15)
    rig.stop()
    rig.tracing(False)
    rows = []
    for action, runs in results.items():
        cols = list(zip(*runs))
        med = [summary(c) for c in cols[:4]]
        rows.append(["card " + action, len(runs), ms(med[0][0]), ms(med[1][0]), ms(med[1][1]),
                     ms(med[2][0]), ms(med[3][0]), "%.2f" % (med[1][0] / 0.005),
                     "%d" % statistics.median(cols[4])])
    table("Card event -> token information posted (ms)",
          ["event", "runs", "reader poll", "service", "svc p90", "TLS+send", "total",
           "svc/5ms", "bytes"], rows)
    print("  reader poll: the card's rename -> the virtual reader's slot event wait seeing it\n"
          "  (it polls every 20 ms). service: that moment -> the document's connection\n"
          "  accepted (enumeration, certificate, JSON, libcurl handle, TCP connect).")


def bench_transport(rig, count):
    """libcurl alone, in this process, making the service's kind of request (a new
    easy handle, CURLOPT_CAPATH, a POST) to the same server: with libcurl's default
    CA bundle left on, and switched off as the service does."""
    import ctypes
    curl = ctypes.CDLL("libcurl.so.4")
    curl.curl_easy_init.restype = ctypes.c_void_p
    curl.curl_easy_perform.argtypes = [ctypes.c_void_p]
    curl.curl_easy_cleanup.argtypes = [ctypes.c_void_p]
    curl.curl_global_init(ctypes.c_long(3))
    sink = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t,
                            ctypes.c_void_p)(lambda p, size, n, u: size * n)
    url = ("https://localhost:%d/vav/v1/token_info" % rig.server.port).encode()
    ca = os.path.join(rig.folder, "bin", "ca").encode()
    rows = []
    for name, no_bundle in (("CURLOPT_CAPATH only", False),
                            ("CAPATH, CAINFO none (as the service)", True)):
        totals, connects = [], []
        for _ in range(count):
            handle = ctypes.c_void_p(curl.curl_easy_init())
            setopt = curl.curl_easy_setopt
            setopt(handle, ctypes.c_int(10002), ctypes.c_char_p(url))          # URL
            setopt(handle, ctypes.c_int(10097), ctypes.c_char_p(ca))           # CAPATH
            if no_bundle:
                setopt(handle, ctypes.c_int(10065), ctypes.c_void_p(None))     # CAINFO
            setopt(handle, ctypes.c_int(99), ctypes.c_long(1))                 # NOSIGNAL
            setopt(handle, ctypes.c_int(10015), ctypes.c_char_p(b"[]"))        # POSTFIELDS
            setopt(handle, ctypes.c_int(20011), sink)                          # WRITEFUNCTION
            before = len(rig.server.of("/token_info"))
            started = time.time()
            code = curl.curl_easy_perform(handle)
            curl.curl_easy_cleanup(handle)
            ended = time.time()
            if code != 0:
                raise RuntimeError("libcurl failed with %d" % code)
            record = rig.server.of("/token_info")[before]
            totals.append(ended - started)
            connects.append(record["accept"] - started)
        total, total90 = summary(totals)
        rows.append([name, count, ms(summary(connects)[0]), ms(total), ms(total90)])
    table("libcurl alone, one request on a new handle to the same server (ms)",
          ["set-up", "runs", "to accept", "request", "p90"], rows)
    print("  On Debian, libcurl reads its default CA bundle (about 140 certificates) for\n"
          "  every new handle unless CURLOPT_CAINFO is cleared, as the service does: its\n"
          "  \"ca\" directory is then the whole trust.")


def read_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return int(parts[11]) + int(parts[12])  # utime + stime


def threads(pid):
    result = {}
    for tid in sorted(int(t) for t in os.listdir("/proc/%d/task" % pid)):
        try:
            status = read_status_path("/proc/%d/task/%d/status" % (pid, tid))
            with open("/proc/%d/task/%d/syscall" % (pid, tid)) as f:
                call = f.read().split()[0]
        except OSError:
            continue
        switches = int(status["voluntary_ctxt_switches"]) + \
            int(status["nonvoluntary_ctxt_switches"])
        name = SYSCALLS.get(int(call), "syscall " + call) if call.lstrip("-").isdigit() \
            else call
        result[tid] = (switches, name)
    return result


def read_status_path(path):
    fields = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def bench_idle(rig, seconds):
    """Memory, threads, CPU and wake-ups while nothing happens, without a card
    and with one card (the exchange then sits in a long poll)."""
    tick = os.sysconf("SC_CLK_TCK")
    rows, thread_rows = [], []
    for state in ("no card", "one card, long poll held"):
        if state == "no card" and os.path.exists(rig.card):
            rig.remove()
        if state != "no card" and not os.path.exists(rig.card):
            rig.insert()
        rig.start()
        pid = rig.process.pid
        if state == "no card":
            rig.server.wait(lambda rs: any(r["path"].endswith("/token_info") for r in rs))
        else:
            before = len(rig.server.of("/exchange"))
            rig.server.wait(lambda rs: sum(1 for r in rs if r["path"].endswith("/exchange"))
                            > before)
        time.sleep(1.0)
        cpu0, threads0, t0 = cpu_ticks(pid), threads(pid), time.monotonic()
        time.sleep(seconds)
        cpu1, threads1, t1 = cpu_ticks(pid), threads(pid), time.monotonic()
        status = read_status(pid)
        pss = "?"
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = " ".join(line.split()[1:])
        window = t1 - t0
        rows.append([state, "%.0f" % window, status["VmRSS"], status["RssAnon"],
                     status["RssFile"], pss, status["Threads"],
                     "%.0f" % ((cpu1 - cpu0) * 1000.0 / tick), "%.3f" % (
                         (cpu1 - cpu0) * 100.0 / tick / window)])
        # Threads in the order the service makes them (thread ids grow).
        roles = ["main (service host)", "stop signal waiter", "Coordinator",
                 "command exchange", "token monitor"]
        tids = sorted(threads1)
        for n, tid in enumerate(tids):
            if tid not in threads0:
                continue
            wakes = threads1[tid][0] - threads0[tid][0]
            role = roles[n] if len(tids) == len(roles) else "-"
            thread_rows.append([state, "%d" % tid, role, threads1[tid][1], wakes,
                                "%.1f" % (wakes / window)])
        rig.stop()
        rig.server.queue(*([""] * 4))  # releases a poll left held by the stopped run
    table("Idle footprint of the real executable (release build)",
          ["state", "window s", "VmRSS", "anonymous", "files", "PSS", "threads", "CPU ms",
           "CPU %"], rows)
    print("  anonymous: heap, stacks and data of the process; files: the mapped pages of the\n"
          "  executable and its libraries (libcurl, OpenSSL, the card module, libstdc++);\n"
          "  PSS: the resident set with shared pages divided among the processes mapping them.")
    table("Wake-ups per thread over the window (context switches)",
          ["state", "thread", "role", "waits in", "wakes", "per s"], thread_rows)
    print("  The token monitor waits inside the card module's C_WaitForSlotEvent; the virtual\n"
          "  reader polls its folders every 20 ms there. In the long poll, libcurl's\n"
          "  curl_easy_perform wakes once a second while it waits for the answer.")


def bench_resumption(rig, count):
    """The same run of commands twice against tools/testserver (closing each
    connection after its answer), once with TLS
    session resumption allowed and once refused by the server: handshakes and
    the server's CPU time as the server counts them, and per command the time
    from the command's answer leaving the server to the reply's request being
    complete there (the service's work, its connect, the TLS handshake and the
    request)."""
    rig.insert()
    for key in ("ec", "rsa"):
        resumption_run(rig, count, key)


def resumption_run(rig, count, key):
    bin_dir = os.path.dirname(rig.exe)
    shutil.rmtree(os.path.join(bin_dir, "ca"), ignore_errors=True)
    os.environ["VAV_TESTSERVER_KEY"] = key
    try:
        server = TestServer.start(ca_dir=os.path.join(bin_dir, "ca"), hold=25.0,
                                  state_dir=os.path.join(rig.folder, "testserver-" + key))
    finally:
        del os.environ["VAV_TESTSERVER_KEY"]
    try:
        with open(rig.config, "w") as f:
            f.write("BaseURL=%s\nProxyURL=-\nCryptokiLibrary=%s\n"
                    % (server.info["base_url"],
                       os.path.join(rig.build, "tools", "vreader", "libvreader.so")))
        rows = []
        for allowed in (True, False):
            server.resumption(allowed)
            rig.start()
            # The first poll: the service has its card and waits for a command.
            if server.wait_request(0, timeout=30) is None:
                sys.exit("bench: the service did not poll")
            server.reset()
            # A connection per request, so that every command costs a handshake.
            server.connection_mode("close")
            command = "I" + b64(CARD)
            for _ in range(count):
                server.queue(command)
            if server.wait_request(count - 1, timeout=30 + count) is None:
                sys.exit("bench: the service did not answer %d commands" % count)
            records = server.requests()[:count]
            tls = server.tls()
            rig.stop()
            server.reset()
            # Record 0 answered the first queued command; record i carries its reply.
            trips = []
            handshakes = []
            for before, after in zip(records, records[1:]):
                if before["answered_at"] and after["received_at"]:
                    trips.append(after["received_at"] - before["answered_at"])
                    handshakes.append(after["handshake_end"] - after["handshake_start"])
            trip_median, trip_p90 = summary(trips)
            hs_median, _ = summary(handshakes)
            requests = max(1, tls["requests"])
            rows.append(["on" if allowed else "off (server refuses)", tls["full"], tls["resumed"],
                         "%.1f" % (100.0 * tls["full"] / requests), ms(hs_median),
                         ms(tls["cpu_seconds"] / requests), ms(trip_median), ms(trip_p90)])
        table("TLS session resumption, server key %s: %d commands (I) each, counted at the server"
              % ("RSA-2048" if key == "rsa" else "EC P-256", count),
              ["Resumption", "Full", "Resumed", "Full per 100", "Handshake (ms)",
               "Server CPU/cmd (ms)", "Round trip (ms)", "p90"], rows)
        on, off = rows
        print("  server CPU per command, on / off: %.2f; round trip median, on / off: %.2f" % (
            float(on[5]) / float(off[5]), float(on[6]) / float(off[6])))
    finally:
        rig.stop()
        server.stop()


def bench_wan(rig, count):
    """X, I and L commands through a relay that delays each chunk (tools/bench/
    delay_relay.py), against tools/testserver, which keeps connections open
    between requests as HTTP/1.1 servers do. Per command: from its answer
    leaving the server to the reply's request complete there, in round trips of
    the relay (one is the least possible: the answer travels out, the reply
    back), and the connections the server accepted."""
    rig.insert()
    bin_dir = os.path.dirname(rig.exe)
    shutil.rmtree(os.path.join(bin_dir, "ca"), ignore_errors=True)
    server = TestServer.start(ca_dir=os.path.join(bin_dir, "ca"), hold=25.0,
                              state_dir=os.path.join(rig.folder, "testserver-wan"))
    kinds = [("X", "X" + b64(CARD)), ("I", "I" + b64(CARD)),
             ("L", "L" + b64(PIN) + "," + b64(CARD))]
    results = {}
    try:
        for round_trip in (0, 20, 60):
            relay = DelayRelay(server.info["https_port"], round_trip) if round_trip else None
            port = relay.port if relay else server.info["https_port"]
            with open(rig.config, "w") as f:
                f.write("BaseURL=https://localhost:%d\nProxyURL=-\nCryptokiLibrary=%s\n"
                        % (port, os.path.join(rig.build, "tools", "vreader", "libvreader.so")))
            rig.start()
            try:
                if server.wait_request(0, timeout=30) is None:
                    sys.exit("bench: the service did not poll")
                for name, command in kinds:
                    # The poll before the first command is left out: it may
                    # have opened the connection.
                    server.queue(command)
                    if server.wait_request(1, timeout=30) is None:
                        sys.exit("bench: no reply to %s" % name)
                    server.reset()
                    for _ in range(count):
                        server.queue(command)
                    if server.wait_request(count - 1, timeout=60 + count * 4) is None:
                        sys.exit("bench: the service did not answer %d commands" % count)
                    records = server.requests()[:count]
                    accepted = server.connections()["accepted"]
                    trips = [after["received_at"] - before["answered_at"]
                             for before, after in zip(records, records[1:])
                             if before["answered_at"] and after["received_at"]]
                    results[(name, round_trip)] = (statistics.median(trips), len(trips),
                                                   100.0 * accepted / len(records))
            finally:
                rig.stop()
                server.reset()
                if relay:
                    relay.close()
    finally:
        server.stop()
    rows = []
    for name, _ in kinds:
        loop = results[(name, 0)]
        row = [name, loop[1], ms(loop[0]), "%.0f" % loop[2]]
        for round_trip in (20, 60):
            median, _, connections = results[(name, round_trip)]
            row += ["%.2f" % (median * 1000.0 / round_trip), ms(median), "%.0f" % connections]
        rows.append(row)
    table("Wide area: command answer sent -> reply received, at the server (median)",
          ["cmd", "runs", "loopback ms", "new/100", "20ms: RT", "ms", "new/100",
           "60ms: RT", "ms", "new/100"], rows)
    print("  RT: round trips of the relay (the least possible is 1). new/100: connections the\n"
          "  server accepted per 100 commands. The relay adds a round trip to each new\n"
          "  connection for the TCP handshake that a loopback connect does not cost.")


def main():
    parser = argparse.ArgumentParser(description="VeskanVAV benchmarks")
    parser.add_argument("--build", default=os.path.join(REPO, "build", "linux-release"))
    parser.add_argument("--commands", type=int, default=200)
    parser.add_argument("--events", type=int, default=40)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--resumption-commands", type=int, default=1000)
    parser.add_argument("--wan-commands", type=int, default=100)
    parser.add_argument("--only", default="transport,commands,events,idle,resumption,wan")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.exists(os.path.join(build, "service", "veskanvav")):
        sys.exit("bench: no executable in %s; build the preset linux-release first" % build)
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    build_type = "?"
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build_type = line.split("=", 1)[1].strip()
    print("VeskanVAV benchmarks, %s build in %s" % (build_type, build))
    print("machine: %s, %d CPUs, %s, Python %s; load average %.2f" % (
        cpu, os.cpu_count(), platform.platform(), platform.python_version(),
        os.getloadavg()[0]))
    only = set(args.only.split(","))
    for name, function, amount in (("transport", bench_transport, 50),
                                   ("commands", bench_commands, args.commands),
                                   ("events", bench_events, args.events),
                                   ("idle", bench_idle, args.idle_seconds),
                                   ("resumption", bench_resumption,
                                    args.resumption_commands),
                                   ("wan", bench_wan, args.wan_commands)):
        if name not in only:
            continue
        folder = tempfile.mkdtemp(prefix="veskanvav-bench-")
        rig = Rig(build, folder)
        try:
            function(rig, amount)
        finally:
            rig.stop()
            shutil.rmtree(folder, ignore_errors=True)
    print("\nload average at the end: %.2f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
