#!/usr/bin/env python3
"""Fault matrix: the real veskanvav executable (Linux), the virtual card reader
and the test server, with one server fault and one card fault meeting in each
cell.

    fault_matrix.py --exe veskanvav --vreader libvreader.so [--short] [--jobs 3]
        [--work DIR] [--cells SERVER/CARD,...]

Server faults (rows): none, 500, 500 carrying a command, 302, a dropped
connection, a slow answer past the document's 15-s time-out, a slow answer past
the exchange's 305-s time-out (long form only), a wrong CA, a certificate for
another host name, the port down for a few seconds, the port down for longer
than a document's five attempts. Card faults (columns): none, the card removed
during a signature, a locked PIN, a device error in the signature, a library
whose card service is down at the start (C_Initialize fails until it comes
back), more cards than the slot list's first room and a slot list that grows
between the C_GetSlotList calls of one enumeration.

Every cell checks the invariants: the server ends with the true card state; no
reply is sent twice; no document is given up before its five attempts are
spent; the PIN is in no output (service standard error, test server output,
anything the service sent); the service is still running and stops with exit
code 0 (when the card service is down at the start: "[]" is posted, the outage
is reported once, and its end once when the card service is back). Each cell also
checks the replies that the card fault calls for, where a reply got through.
A failed cell keeps its folder in --work (service log, test server output)
until the next run; -v also prints its service log.

The matrix is printed with a verdict per cell: PASS, FAIL, "-" (the combination
cannot meet: see EXCLUDED), or, for the cells in PENDING, XFAIL / XPASS. Exit
status 1 when a cell that is not pending fails.
"""
import argparse
import collections
import concurrent.futures
import ctypes
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_test as e2e  # noqa: E402
from e2e_test import EXCHANGE, TOKEN_INFO, TestServer, b64  # noqa: E402

# Distinctive, so that a find in any output is the PIN and nothing else.
PIN = "73940261"
NEW_PIN = "51862937"
SECRETS = (PIN, b64(PIN), NEW_PIN, b64(NEW_PIN))
CARD_A = ("VAV-pas 00042", "42", 0)  # label, card number, key
CARD_B = ("VAV-pas 00077", "77", 1)
CARD_C = ("VAV-pas 00031", "31", 2)

SERVER_FAULTS = ["none", "500", "500+command", "302", "drop", "slow", "slow-poll", "wrong-ca",
                 "wrong-host", "down-up", "down-long"]
CARD_FAULTS = ["none", "removed-in-sign", "pin-locked", "device-error", "init-fails",
               "slot-list-grows"]

# The combinations that cannot meet, and why.
EXCLUDED = {}
for _row in SERVER_FAULTS[1:]:
    EXCLUDED[(_row, "init-fails")] = ("the card service is back within seconds: the "
                                      "server's faults are met in the other columns")
for _column in CARD_FAULTS[1:]:
    EXCLUDED[("slow-poll", _column)] = ("a poll past 305 s lasts five minutes; it is shown "
                                        "once, with a card and no card fault")

# Cells that fail today only because a fix is being built elsewhere; the
# integrator removes a row here once that fix has landed.
PENDING_ROWS = {
}

SHORT = [
    ("none", "none"), ("500", "removed-in-sign"), ("302", "pin-locked"),
    ("drop", "device-error"), ("slow", "none"), ("wrong-ca", "none"),
    ("wrong-host", "removed-in-sign"), ("down-up", "none"), ("none", "init-fails"),
    ("drop", "slot-list-grows"), ("500+command", "none"), ("down-long", "none"),
]

# Time a cell may take at most, whatever the service does: every wait is cut
# to it, so that the whole form ends.
BUDGET = {"down-long": 200, "slow-poll": 420}
DEFAULT_BUDGET = 150

ARGS = None


def pending(cell):
    return PENDING_ROWS.get(cell[0])


class CellFailure(AssertionError):
    pass


class MatrixService(e2e.LinuxService):
    """The e2e runner's service, which also dies with the thread that started
    it: a matrix killed from outside leaves no service behind."""

    def start(self):
        self.stderr_file = open(self.stderr_path, "ab")
        self.process = e2e.subprocess.Popen(
            [self.exe], env=self.env, stdin=e2e.subprocess.DEVNULL,
            stdout=e2e.subprocess.DEVNULL, stderr=self.stderr_file, preexec_fn=die_with_parent)


def die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Cell:
    """One server fault meeting one card fault, with servers of its own."""

    def __init__(self, row, column, folder):
        self.row = row
        self.column = column
        self.folder = folder
        self.notes = []
        self.failures = []
        self.lost_replies = []  # the X-SECURITY lines of replies that a fault took
        self.server = None
        self.service = None
        self.server_log = os.path.join(folder, "testserver.log")
        self.deadline = time.monotonic() + BUDGET.get(row, DEFAULT_BUDGET)

    # ------------------------------------------------ checks and helpers

    def check(self, condition, text):
        if not condition:
            self.failures.append(text)
        return condition

    def wait_for(self, what, predicate, timeout, step=0.1):
        deadline = min(time.monotonic() + timeout, self.deadline)
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                if deadline == self.deadline:
                    raise CellFailure("over the cell's time budget waiting for " + what)
                self.failures.append("timed out waiting for " + what)
                return None
            if self.service is not None and self.service.process.poll() is not None:
                raise CellFailure("the service ended (exit code %s) while waiting for %s"
                                  % (self.service.process.returncode, what))
            time.sleep(step)

    def held_poll(self):
        records = self.server.requests(EXCHANGE)
        return bool(records) and records[-1]["status"] == 0

    def command_timeout(self):
        """Long enough for a command to wait out the row's fault."""
        return {"down-long": 120, "slow-poll": 330}.get(self.row, 45)

    def command(self, body, during=None):
        """Queues a command and returns the reply that carried its answer, or
        None when that reply did not get through (a fault took it: the service
        then reports 0x8F010136 and polls afresh). during() runs once the
        command has been taken."""
        timeout = self.command_timeout()
        self.server.queue(body)
        taken = self.wait_for("the command %r to be taken" % body[:12], lambda: [
            r for r in self.server.requests(EXCHANGE)
            if r["answer"] == body and r["issued_security"]], timeout)
        if not taken:
            return None
        events_at_take = len(self.service.events())
        if during is not None:
            during()
        security = taken[0]["issued_security"]

        def outcome():
            for r in self.server.requests(EXCHANGE):
                if r["security"] == security:
                    return [r["body"]]
            return "8F010136" in self.service.events()[events_at_take:] and [None]
        got = self.wait_for("the reply to %r" % body[:12], outcome, timeout)
        if got and got[0] is None:
            self.lost_replies.append(security)
        return got[0] if got else None

    def expect_reply(self, body, wanted, during=None):
        """Checks a reply where it got through; wanted is a text or a prefix tuple."""
        reply = self.command(body, during)
        if reply is None:
            self.notes.append("%s: reply lost to the fault" % body[:1])
            return None
        ok = reply.startswith(wanted) if isinstance(wanted, tuple) else reply == wanted
        self.check(ok, "%s: reply %r, wanted %r" % (body[:1], reply[:60], wanted))
        return reply

    # ------------------------------------------------ faults

    def apply_server_fault(self):
        s = self.server
        row = self.row
        if row == "500":
            s.fault("status", status=500, body="internal error", count=2)
        elif row == "500+command":
            s.fault("status", status=500, count=2, path=EXCHANGE,
                    body="L" + b64(PIN) + "," + b64(CARD_A[1]))
        elif row == "302":
            s.fault("redirect", count=2)
        elif row == "drop":
            s.fault("drop", count=2)
        elif row == "slow":
            # Past the document's 15-s limit, once.
            s.fault("slow", delay=17, count=1, path=TOKEN_INFO)
        elif row == "slow-poll":
            s.fault("slow", delay=310, count=1, path=EXCHANGE)
        elif row == "wrong-ca":
            s.fault("wrong_ca", count=2)
        elif row == "wrong-host":
            s.fault("wrong_host", count=2)
        elif row == "down-up":
            s.down(seconds=8)
        elif row == "down-long":
            # Longer than the five attempts of a document (5+10+15+20 s of pauses).
            s.down(seconds=70)

    def fault_over(self):
        """Waits until the server fault has been used up."""
        if self.row in ("down-up", "down-long"):
            seconds = 8 if self.row == "down-up" else 70
            self.wait_for("the end of the outage", lambda: time.monotonic() >
                          self.fault_started + seconds + 1, seconds + 5)
            return
        limit = 330 if self.row == "slow-poll" else 60
        if not self.wait_for("the server fault to be used up",
                             lambda: self.server.standing_fault() is None, limit, step=0.25):
            self.server.fault("none")

    def fault_at_start(self):
        return self.column in ("none", "slot-list-grows")

    # ------------------------------------------------ the run

    def present(self):
        """The true card state: (slot, label) of every VAV card in a reader."""
        state = set()
        root = self.readers.root
        for name in sorted(os.listdir(root)):
            conf = os.path.join(root, name, "card", "card.conf")
            if name.startswith("reader") and os.path.exists(conf):
                with open(conf) as f:
                    label = dict(line.split("=", 1) for line in f.read().splitlines())["label"]
                if label.startswith("VAV-pas"):  # the others are never listed
                    state.add((int(name[len("reader"):]), label))
        return state

    @staticmethod
    def document_state(body):
        return {(d["slot_id"], d["token"]["label"]) for d in json.loads(body)}

    def delivered_documents(self):
        return [r for r in self.server.requests(TOKEN_INFO) if r["status"] == 200]

    def setup_cards(self):
        self.readers = e2e.Readers(os.path.join(self.folder, "readers"))
        root = self.readers.root
        label, _, key = CARD_A
        if self.column == "removed-in-sign":
            with open(os.path.join(root, "reader0", "fail"), "w") as f:
                f.write("slow_sign_ms=3000\n")
        elif self.column == "device-error":
            with open(os.path.join(root, "reader0", "fail"), "w") as f:
                f.write("C_Sign=CKR_DEVICE_ERROR\n")
        elif self.column == "init-fails":
            with open(os.path.join(root, "fail"), "w") as f:
                f.write("card_service_down=1\n")
        elif self.column == "slot-list-grows":
            # Ten readers are announced, with more cards than the slot list's
            # first room of eight; each of the first two C_GetSlotList calls
            # sees one reader more, so the third finds reader11 with a card in it.
            with open(os.path.join(root, "fail"), "w") as f:
                f.write("grow_slot_list=2\n")
            with open(os.path.join(root, "readers"), "w") as f:
                f.write("10\n")
            for n in range(2, 12):
                os.makedirs(os.path.join(root, "reader%d" % n))
            for n in range(2, 10):
                self.readers.insert(n, label="OTHER %d" % n, pin=PIN, key=key)
        self.readers.insert(0, label=label, pin=PIN, key=key)
        if self.column == "pin-locked":
            with open(os.path.join(root, "reader0", "card", "pin_tries"), "w") as f:
                f.write("0\n")
        if self.column == "slot-list-grows":
            self.readers.insert(11, label=CARD_C[0], pin=PIN, key=CARD_C[2])

    def run(self):
        os.makedirs(self.folder)
        self.setup_cards()
        self.server = TestServer.start(os.path.join(self.folder, "ca"), hold=300,
                                       state_dir=os.path.join(ARGS.work, "testserver-state"),
                                       log=self.server_log)
        self.service = MatrixService(os.path.join(self.folder, "service"), self.readers.root)
        shutil.copytree(os.path.join(self.folder, "ca"), self.service.ca_dir(), symlinks=True)
        self.service.configure(self.server.info["base_url"])

        if self.column == "init-fails":
            return self.run_init_fails()

        if self.fault_at_start():
            self.fault_started = time.monotonic()
            self.apply_server_fault()
        self.service.start()
        if not self.fault_at_start():
            self.wait_for("the first document", self.delivered_documents, 20)
            self.wait_for("a held poll", self.held_poll, 20)
            self.fault_started = time.monotonic()
            self.apply_server_fault()
        self.card_scenario()
        if self.row != "down-long":
            # A card event while the fault may still stand. Not after a long
            # outage: there the document of the start must reach the server
            # without a new card event.
            label, _, key = CARD_B
            self.readers.insert(1, label=label, pin=PIN, key=key)
        self.fault_over()
        truth = self.present()
        # A document given up after its five attempts may wait for a slow retry.
        self.wait_for("the server to hold the true card state", lambda: (
            (lambda d: d and self.document_state(d[-1]["body"]) == truth)(
                self.delivered_documents())), 65 if self.row == "down-long" else 40)
        # The exchange has come back and reaches the newest card.
        if truth:
            number = {0: CARD_A, 1: CARD_B, 11: CARD_C}[max(truth)[0]][1]
            self.expect_reply("I" + b64(number), ("I{",))
        self.check(self.service.process.poll() is None, "the service is not running")
        if self.row != "none":
            events = self.service.events()
            self.check("CF01012B" in events or "CF01012D" in events,
                       "the server fault never met the service")
        self.stop_and_check()

    def card_scenario(self):
        number = b64(CARD_A[1])
        if self.column == "none":
            self.expect_reply("L" + b64(PIN) + "," + number, "LOK")
        elif self.column == "removed-in-sign":
            def remove_card():
                time.sleep(1.0)  # inside the 3-s signature
                self.readers.remove(0)
            reply = self.expect_reply("S" + b64(PIN) + "," + number + "," + b64("to be signed"),
                                      ("ECKR_",), during=remove_card)
            if reply:
                self.notes.append("S: " + reply[:40])
        elif self.column == "pin-locked":
            self.expect_reply("L" + b64(PIN) + "," + number, "ECKR_PIN_LOCKED")
            self.expect_reply("S" + b64(PIN) + "," + number + "," + b64("x"), "ECKR_PIN_LOCKED")
        elif self.column == "device-error":
            self.expect_reply("S" + b64(PIN) + "," + number + "," + b64("x"),
                              "ECKR_DEVICE_ERROR")
            self.expect_reply("C" + b64(PIN) + "," + b64(NEW_PIN) + "," + number, "COK")
        elif self.column == "slot-list-grows":
            self.expect_reply("L" + b64(PIN) + "," + b64(CARD_C[1]), "LOK")

    def run_init_fails(self):
        self.service.start()
        # The card service is away: the service says so once, posts "[]" and
        # keeps trying to start the card library.
        first = self.wait_for("the first document", self.delivered_documents, 20)
        if first:
            self.check(first[0]["body"] == "[]", "first document %r" % first[0]["body"][:40])
        self.wait_for("the outage event", lambda: "8F020154" in self.service.events(), 20)
        time.sleep(2.0)
        os.unlink(os.path.join(self.readers.root, "fail"))
        self.wait_for("the card's document", lambda: (
            (lambda d: len(d) >= 2 and self.document_state(d[-1]["body"]) == self.present())(
                self.delivered_documents())), 40)
        self.expect_reply("L" + b64(PIN) + "," + b64(CARD_A[1]), "LOK")
        events = self.service.events()
        self.check(events.count("8F020154") == 1 and events.count("4F020155") == 1,
                   "events %s: not one outage and one end" % events)
        self.check("CF020111" not in events and "CF00010D" not in events,
                   "events %s: the service gave up" % events)
        self.stop_and_check()

    def stop_and_check(self):
        self.server.fault("none")
        code = self.service.stop()
        self.check(code == 0, "exit code %s after SIGTERM" % code)
        last = self.server.requests(TOKEN_INFO)
        self.check(bool(last) and last[-1]["body"] == "[]" and last[-1]["status"] == 200,
                   "the stop's empty list did not arrive last")
        self.check_replies_once()
        self.check_documents()
        self.check_secrets()

    def check_replies_once(self):
        echoed = collections.Counter(r["security"] for r in self.server.requests(EXCHANGE)
                                     if r["security"])
        twice = [s for s, n in echoed.items() if n > 1]
        self.check(not twice, "%d replies sent more than once" % len(twice))
        # A reply that a fault took is dropped, never sent again later.
        again = [s for s in self.lost_replies if echoed[s]]
        self.check(not again, "%d lost replies sent again" % len(again))

    def check_documents(self):
        """A document whose attempt failed is tried again until one gets through
        or five have failed: the next document may only follow then."""
        runs = []
        for r in self.server.requests(TOKEN_INFO):
            if runs and runs[-1][0] == r["body"]:
                runs[-1][1].append(r["status"])
            else:
                runs.append((r["body"], [r["status"]]))
        gave_up = self.service.events().count("CF010129")
        for body, statuses in runs[:-1]:
            if statuses[-1] != 200 and len(statuses) < 5:
                if gave_up:
                    gave_up -= 1  # attempts the server never saw (no connection, TLS)
                else:
                    self.failures.append("a document was dropped after %d attempts (%s)"
                                         % (len(statuses), statuses))
        if self.row == "down-long":
            # One failure reported in full, not one line every three seconds.
            fetches = self.service.events().count("8F010136")
            self.check(fetches <= 3, "%d events 0x8F010136 in a 70-s outage" % fetches)

    def check_secrets(self):
        outputs = {"service stderr": self.service.log()}
        if os.path.exists(self.server_log):
            with open(self.server_log, encoding="latin-1") as f:
                outputs["test server output"] = f.read()
        # What the service sent: bodies and echoed lines (the commands that
        # carried the PIN are the server's own and are not looked at).
        outputs["requests"] = json.dumps([
            {k: r[k] for k in ("body", "ssp_id", "security", "uuid", "path")}
            for r in self.server.requests("*")])
        for where, text in outputs.items():
            for secret in SECRETS:
                self.check(secret not in text, "a PIN in the %s" % where)

    def close(self):
        if self.service is not None and self.service.process is not None:
            self.service.kill()
        if self.server is not None:
            self.server.stop()


def run_cell(cell_id):
    row, column = cell_id
    folder = tempfile.mkdtemp(prefix="cell-", dir=ARGS.work)
    os.rmdir(folder)
    cell = Cell(row, column, folder)
    started = time.monotonic()
    try:
        cell.run()
    except CellFailure as failure:
        cell.failures.append(str(failure))
    except Exception:
        cell.failures.append("error: " + traceback.format_exc(limit=3).strip().splitlines()[-1])
    finally:
        try:
            cell.close()
        except Exception:
            pass
    seconds = time.monotonic() - started
    if cell.failures and ARGS.verbose and cell.service is not None:
        sys.stderr.write("--- %s/%s service log:\n%s\n" % (row, column, cell.service.log()))
    if not cell.failures:
        shutil.rmtree(folder, ignore_errors=True)
    return cell, seconds


def verdict(cell_id, cell):
    if cell_id in EXCLUDED:
        return "-"
    failed = bool(cell.failures)
    if pending(cell_id):
        return "XFAIL" if failed else "XPASS"
    return "FAIL" if failed else "PASS"


def print_matrix(cells, results):
    rows = [r for r in SERVER_FAULTS if any(c[0] == r for c in cells)]
    columns = [c for c in CARD_FAULTS if any(x[1] == c for x in cells)]
    width = max(len(c) for c in columns) + 2
    head = max(len(r) for r in rows) + 2
    print("\nFault matrix (rows: server fault, columns: card fault)\n")
    print("".ljust(head) + "".join(c.ljust(width) for c in columns))
    for row in rows:
        line = row.ljust(head)
        for column in columns:
            cell_id = (row, column)
            if cell_id in EXCLUDED:
                line += "-".ljust(width)
            elif cell_id in results:
                line += verdict(cell_id, results[cell_id][0]).ljust(width)
            else:
                line += ".".ljust(width)
        print(line)
    print("\n(- cannot meet; . not run in this form; XFAIL/XPASS: waits for a fix, see below)")
    for cell_id, (cell, seconds) in sorted(results.items(), key=lambda x: (
            SERVER_FAULTS.index(x[0][0]), CARD_FAULTS.index(x[0][1]))):
        v = verdict(cell_id, cell)
        print("%-6s %-12s %-16s %5.1f s  %s" % (v, cell_id[0], cell_id[1], seconds,
                                                "; ".join(cell.failures + cell.notes)))
    for row, why in PENDING_ROWS.items():
        if any(c[0] == row for c in results):
            print("pending: row %s %s" % (row, why))
    excluded_rows = sorted({why for c, why in EXCLUDED.items() if c in cells})
    for why in excluded_rows:
        print("excluded: " + why)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--vreader", required=True)
    parser.add_argument("--work")
    parser.add_argument("--short", action="store_true", help="only the cells of the short form")
    parser.add_argument("--cells", help="SERVER/CARD,... instead of a whole form")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("-v", "--verbose", action="store_true")
    ARGS = parser.parse_args()
    ARGS.exe = os.path.abspath(ARGS.exe)
    ARGS.vreader = os.path.abspath(ARGS.vreader)
    ARGS.platform = "linux"
    ARGS.work = os.path.abspath(ARGS.work or os.path.join(os.path.dirname(ARGS.exe),
                                                          "fault-matrix"))
    os.makedirs(ARGS.work, exist_ok=True)
    # The folders of an earlier run's failed cells, kept for a look until now.
    for name in os.listdir(ARGS.work):
        if name.startswith("cell-"):
            shutil.rmtree(os.path.join(ARGS.work, name), ignore_errors=True)
    e2e.ARGS = ARGS
    e2e.KEYS = e2e.CardKeys(os.path.join(ARGS.work, "keys"))
    if ARGS.cells:
        cells = [tuple(c.split("/")) for c in ARGS.cells.split(",")]
    elif ARGS.short:
        cells = SHORT
    else:
        cells = [(r, c) for r in SERVER_FAULTS for c in CARD_FAULTS]
    for cell_id in cells:
        if cell_id[0] not in SERVER_FAULTS or cell_id[1] not in CARD_FAULTS:
            parser.error("no such cell: %s/%s" % cell_id)
    to_run = [c for c in cells if c not in EXCLUDED]
    # Keys first, once, so that parallel cells do not all wait on one lock.
    for key in (CARD_A[2], CARD_B[2], CARD_C[2]):
        e2e.KEYS.credential(key)
    # The longest cells first, so that they overlap the short ones.
    to_run.sort(key=lambda c: c[0] not in ("down-long", "slow-poll", "slow"))
    results = {}
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=ARGS.jobs) as pool:
        for cell, seconds in pool.map(run_cell, to_run):
            results[(cell.row, cell.column)] = (cell, seconds)
            print("%s/%s: %s (%.1f s)" % (cell.row, cell.column,
                                          verdict((cell.row, cell.column), cell), seconds),
                  flush=True)
    print_matrix(cells, results)
    bad = [c for c in results if verdict(c, results[c][0]) == "FAIL"]
    print("\n%d cells: %d passed, %d failed, %d waiting for a fix, %d excluded (%.0f s)"
          % (len(cells), sum(verdict(c, results[c][0]) in ("PASS", "XPASS") for c in results),
             len(bad), sum(verdict(c, results[c][0]) in ("XFAIL", "XPASS") for c in results),
             len([c for c in cells if c in EXCLUDED]), time.monotonic() - started))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
