#!/usr/bin/env python3
"""Soak: the real service (optimised build) carries out a long stream of
commands of every letter while a second card comes and goes; its resident
memory, open file descriptors and threads are printed at the start, every
--every commands and at the end. A benchmark: it prints figures, nothing
passes or fails (a wrong reply is counted and shown).

    soak.py --build build/linux-release [--per-letter 10000] [--every 1000]
            [--toggle-seconds 1.5]

Card A (reader 0) stays; card B (reader 1) is inserted and removed every
--toggle-seconds. Commands, in turn: L (right PIN), S (one item), C (the PIN
changed, and back the next time), I (card A, then card B, which may be absent)
and an unknown letter. The test server and the virtual reader are the tests'
own (tools/testserver, tools/vreader); the e2e helpers make the cards and run
the service.
"""
import argparse
import collections
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import e2e_test as e2e  # noqa: E402
from e2e_test import EXCHANGE, TOKEN_INFO, TestServer, b64  # noqa: E402

PINS = ("1234", "5678")


def footprint(pid):
    """(VmRSS kB, RssAnon kB, open descriptors, threads) of the process."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return int(fields["VmRSS"]), int(fields["RssAnon"]), fds, int(fields["Threads"])


def commands(per_letter):
    """(body, check) in sending order; check(reply) is True for a right reply."""
    a, b = b64("42"), b64("77")
    pin = 0
    for i in range(per_letter):
        yield "L" + b64(PINS[pin]) + "," + a, lambda r: r == "LOK"
        yield ("S" + b64(PINS[pin]) + "," + a + "," + b64("soak %d" % i),
               lambda r: r.startswith("S") and len(r) > 300)
        yield "C" + b64(PINS[pin]) + "," + b64(PINS[1 - pin]) + "," + a, lambda r: r == "COK"
        pin = 1 - pin
        if i % 2 == 0:
            yield "I" + a, lambda r: r.startswith("I{")
        else:
            # Card B comes and goes: absent, or removed under the query.
            yield "I" + b, lambda r: r.startswith("I{") or r.startswith("E")
        yield "X" + a, lambda r: r == "EUNKNOWN_COMMAND"


class Toggler(threading.Thread):
    def __init__(self, readers, seconds):
        super().__init__(daemon=True)
        self.readers = readers
        self.seconds = seconds
        self.done = threading.Event()
        self.changes = 0

    def run(self):
        present = False
        while not self.done.wait(self.seconds):
            if present:
                self.readers.remove(1)
            else:
                self.readers.insert(1, label="VAV-pas 00077", pin=PINS[0], key=1)
            present = not present
            self.changes += 1


def row(label, done, started, pid):
    rss, anon, fds, threads = footprint(pid)
    elapsed = time.monotonic() - started
    rate = done / elapsed if elapsed > 0 and done else 0.0
    print("| %-8s | %7d | %7.1f MB | %6.2f MB | %3d | %2d | %6.0f s | %5.0f/s |"
          % (label, done, rss / 1024, anon / 1024, fds, threads, elapsed, rate), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build", "linux-release"))
    parser.add_argument("--per-letter", type=int, default=10000)
    parser.add_argument("--every", type=int, default=1000)
    parser.add_argument("--toggle-seconds", type=float, default=1.5)
    parser.add_argument("--batch", type=int, default=50)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    class Paths:
        platform = "linux"
        exe = os.path.join(build, "service", "veskanvav")
        vreader = os.path.join(build, "tools", "vreader", "libvreader.so")
    e2e.ARGS = Paths
    work = os.path.join(build, "soak-work")
    os.makedirs(work, exist_ok=True)
    e2e.KEYS = e2e.CardKeys(os.path.join(work, "keys"))
    folder = tempfile.mkdtemp(prefix="soak-", dir=work)
    server = service = toggler = None
    try:
        readers = e2e.Readers(os.path.join(folder, "readers"))
        readers.insert(0, pin=PINS[0], key=0)
        e2e.KEYS.credential(1)
        server = TestServer.start(os.path.join(folder, "ca"), hold=300,
                                  state_dir=os.path.join(work, "testserver-state"))
        service = e2e.LinuxService(os.path.join(folder, "service"), readers.root)
        shutil.copytree(os.path.join(folder, "ca"), service.ca_dir(), symlinks=True)
        service.configure(server.info["base_url"])
        service.start()
        pid = service.process.pid
        if server.wait_request(0, path=TOKEN_INFO, timeout=20) is None or \
                server.wait_request(0, timeout=20) is None:
            sys.exit("soak: the service did not start")
        time.sleep(2.0)  # settled: first document posted, poll held

        total = args.per_letter * 5
        print("Soak: %d commands (%d of each of L, S, C, I and an unknown letter), card B "
              "inserted or removed every %.1f s" % (total, args.per_letter, args.toggle_seconds))
        print("| When     | Commands | VmRSS | RssAnon | FDs | Threads | Elapsed | Rate |")
        print("|---|---|---|---|---|---|---|---|")
        started = time.monotonic()
        row("start", 0, started, pid)
        toggler = Toggler(readers, args.toggle_seconds)
        toggler.start()

        base = len(server.requests(EXCHANGE)) - 1  # the held poll takes the first command
        checks = []
        stream = commands(args.per_letter)
        sent = 0
        for body, check in stream:
            server.queue(body)
            checks.append((body[0], check))
            sent += 1
            if sent % args.batch == 0 or sent == total:
                # The request after the one that carried command n is its reply.
                if server.wait_request(base + sent, timeout=60) is None:
                    sys.exit("soak: no reply to command %d" % sent)
                if sent % args.every == 0:
                    row("%d" % sent, sent, started, pid)
        toggler.done.set()
        toggler.join()
        row("end", sent, started, pid)

        records = server.requests(EXCHANGE)
        wrong = collections.Counter()
        for n, (letter, check) in enumerate(checks):
            if not check(records[base + n + 1]["body"]):
                wrong[letter] += 1
        documents = len(server.requests(TOKEN_INFO))
        code = service.stop()
        print("\ncard changes: %d; documents posted: %d; wrong replies: %s; exit code %d"
              % (toggler.changes, documents, dict(wrong) or "none", code))
    finally:
        if toggler is not None:
            toggler.done.set()
        if service is not None:
            service.kill()
        if server is not None:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
