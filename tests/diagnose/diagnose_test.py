#!/usr/bin/env python3
"""/diagnose on the real executable: a healthy set-up (virtual reader with a
card, the test server) and each failure an administrator meets, in the lines
and in /json. Linux runs the executable directly, with a fake systemctl;
Windows runs it under Wine, with the configuration in Wine's registry.

usage: diagnose_test.py --platform linux|windows --exe EXE --vreader MODULE
                        --work DIR [unittest arguments]
"""
import argparse
import errno
import json
import os
import signal
import socket
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import elf_stack  # noqa: E402
TESTSERVER = os.path.join(HERE, "..", "..", "tools", "testserver", "testserver.py")
CONFIG_KEY = r"HKLM\Software\Halvirn Veskan VAV Revivirozuvu"
STATUS_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\VeskanVAV\Status"
EVENT_SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Halvirn Veskan VAV"
ARGS = None

FAKE_SYSTEMCTL = """#!/bin/sh
# Answers from files: $FAKE_STATE/enabled and $FAKE_STATE/active.
case "$1" in
show) cat "$FAKE_STATE/environment" 2>/dev/null; exit 0 ;;
is-enabled) cat "$FAKE_STATE/enabled" 2>/dev/null || echo not-found; exit 0 ;;
is-active) cat "$FAKE_STATE/active" 2>/dev/null || echo inactive; exit 3 ;;
esac
exit 1
"""

CA_CONFIG = """[ca]
default_ca=d
[d]
database=index.txt
new_certs_dir=.
serial=serial
default_md=sha256
policy=p
copy_extensions=copy
unique_subject=no
[p]
commonName=supplied
[req]
distinguished_name=dn
prompt=no
[dn]
CN=x
[card]
keyUsage=critical,digitalSignature
basicConstraints=CA:FALSE
[authority]
keyUsage=critical,keyCertSign,cRLSign
basicConstraints=critical,CA:TRUE
"""


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)


def self_signed(folder, name, subject, start, end, extensions, form="DER"):
    """A self-signed certificate valid from start to end (YYYYMMDDhhmmssZ);
    returns its bytes in the given form."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG)
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write(uuid.uuid4().hex[:16] + "\n")
    openssl(folder, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", name + ".key", "-subj", subject, "-out", name + ".csr")
    openssl(folder, "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", name + ".key",
            "-in", name + ".csr", "-startdate", start, "-enddate", end, "-extensions",
            extensions, "-notext", "-out", name + ".pem")
    if form == "PEM":
        with open(os.path.join(folder, name + ".pem"), "rb") as f:
            return f.read()
    openssl(folder, "x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der")
    with open(os.path.join(folder, name + ".der"), "rb") as f:
        return f.read()


def parse_lines(stdout):
    """(status, what, value) of every check line."""
    checks = []
    for line in stdout.splitlines():
        word = line.split(" ", 1)[0]
        if word in ("OK", "WARN", "FAIL"):
            what, _, value = line[len(word):].strip().partition(": ")
            checks.append((word, what, value))
    return checks


class Platform:
    """How the executable runs and reads its configuration."""

    def __init__(self, root):
        self.root = root
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, os.path.basename(ARGS.exe))
        shutil.copy(ARGS.exe, self.exe)
        for extra in ("messages.dll",):
            source = os.path.join(os.path.dirname(ARGS.exe), extra)
            if os.path.exists(source):
                shutil.copy(source, self.bin)
        self.ca = os.path.join(self.bin, "ca")
        self.env = dict(os.environ)
        self.env.update({"LANG": "C", "LC_ALL": "", "LC_MESSAGES": ""})
        for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                     "NO_PROXY"):
            self.env.pop(name, None)


class LinuxPlatform(Platform):
    def __init__(self, root):
        super().__init__(root)
        self.config = os.path.join(root, "veskanvav.conf")
        self.units = os.path.join(root, "units")
        self.state = os.path.join(root, "state")
        os.makedirs(self.units)
        os.makedirs(self.state)
        systemctl = os.path.join(root, "systemctl")
        with open(systemctl, "w") as f:
            f.write(FAKE_SYSTEMCTL)
        os.chmod(systemctl, 0o755)
        self.env.update({"VESKANVAV_CONFIG": self.config, "VESKANVAV_UNIT_DIR": self.units,
                         "RUNTIME_DIRECTORY": os.path.join(root, "run"),
                         "VESKANVAV_SYSTEMCTL": systemctl, "FAKE_STATE": self.state})

    def library_path(self):
        return ARGS.vreader

    def configure(self, values):
        with open(self.config, "w") as f:
            for name, value in values.items():
                f.write("%s=%s\n" % (name, value))

    def remove_configuration(self):
        os.unlink(self.config)

    def install_service(self):
        with open(os.path.join(self.units, "veskanvav.service"), "w") as f:
            f.write("[Service]\n")
        for name, value in (("enabled", "enabled"), ("active", "active")):
            with open(os.path.join(self.state, name), "w") as f:
                f.write(value + "\n")

    def remove_service(self):
        os.unlink(os.path.join(self.units, "veskanvav.service"))
        for name in ("enabled", "active"):
            os.unlink(os.path.join(self.state, name))

    def no_service_manager(self):
        self.env["VESKANVAV_SYSTEMCTL"] = os.path.join(self.root, "no-systemctl")

    def run(self, *args, env=None):
        return subprocess.run([self.exe, *args], env=env or self.env, capture_output=True,
                              text=True, timeout=120)

    def start_service(self, readers, notify_socket=None):
        """The service itself, in the foreground as systemd runs it."""
        env = dict(self.env)
        if notify_socket:
            env["NOTIFY_SOCKET"] = notify_socket
        self.process = subprocess.Popen([self.exe], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)

    def stop_service(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.communicate(timeout=30)[1]

    def status_record(self):
        try:
            with open(os.path.join(self.root, "run", "status")) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return dict(line.split("=", 1) for line in text.splitlines())

    def close(self):
        process = getattr(self, "process", None)
        if process and process.poll() is None:
            process.kill()
            process.communicate()


class WinePlatform(Platform):
    """The executable under Wine; the test's own prefix, the registry as the
    configuration, Wine's service manager as the service manager."""

    def __init__(self, root):
        super().__init__(root)
        self.env.update({"WINEPREFIX": os.path.join(ARGS.work, "wineprefix"),
                         "WINEARCH": "win64", "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml="})
        self.env.pop("DISPLAY", None)
        self.library = os.path.join(self.bin, "vreader.dll")
        shutil.copy(ARGS.vreader, self.library)
        self.installed = False

    @staticmethod
    def windows_path(path):
        return "Z:" + path.replace("/", "\\")

    def library_path(self):
        return self.windows_path(self.library)

    def wine(self, *args):
        log = os.path.join(self.root, "wine-%s.log" % uuid.uuid4().hex[:8])
        with open(log, "w") as out:
            code = subprocess.run(["wine", *args], env=self.env, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=300).returncode
        with open(log) as f:
            return code, f.read()

    def configure(self, values):
        self.remove_configuration()
        for name, value in values.items():
            # Wine's reg.exe has been seen to end non-zero without a word on a
            # loaded machine; a second try then writes the value.
            for _ in range(3):
                code, text = self.wine("reg", "add", CONFIG_KEY, "/v", name, "/t", "REG_SZ",
                                       "/d", value, "/f")
                if code == 0 or text.strip():
                    break
            assert code == 0, "reg add %s: exit code %d: %s" % (name, code, text)

    def remove_configuration(self):
        self.wine("reg", "delete", CONFIG_KEY, "/f")

    def install_service(self):
        # The event source as a deployment tool registers it.
        self.wine("reg", "add", EVENT_SOURCE_KEY, "/v", "EventMessageFile", "/t", "REG_SZ",
                  "/d", self.windows_path(os.path.join(self.bin, "messages.dll")), "/f")
        code, text = self.wine(self.exe, "/install")
        assert code == 0, text
        self.installed = True

    def remove_service(self):
        self.wine(self.exe, "/uninstall")
        self.wine("reg", "delete", EVENT_SOURCE_KEY, "/f")
        self.installed = False

    def no_service_manager(self):
        raise unittest.SkipTest("Windows always has its service manager")

    def start_service(self, readers, notify_socket=None):
        # Wine's service manager passes no environment: the virtual reader
        # finds its readers through the file beside it.
        with open(os.path.join(self.bin, "vreader.conf"), "w") as f:
            f.write("root=%s\n" % self.windows_path(readers))
        self.install_service()

    def stop_service(self):
        self.remove_service()
        return ""

    def status_record(self):
        code, text = self.wine("reg", "query", STATUS_KEY, "/v", "Record")
        if code != 0:
            return None
        for line in text.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[0] == "Record" and parts[1] == "REG_MULTI_SZ":
                return dict(item.split("=", 1) for item in parts[2].split("\\0") if "=" in item)
        return None

    def run(self, *args, env=None):
        # Output through a file: a pipe on a cold Wine server can hang.
        out = os.path.join(self.root, "out-%s.txt" % uuid.uuid4().hex[:8])
        err = out + ".err"
        with open(out, "wb") as o, open(err, "wb") as e:
            code = subprocess.run(["wine", self.exe, *args], env=env or self.env, stdout=o,
                                  stderr=e, timeout=300).returncode
        with open(out, "rb") as o, open(err, "rb") as e:
            stdout = o.read().decode("utf-8").replace("\r\n", "\n")
            stderr = e.read().decode("utf-8", "replace")
        return subprocess.CompletedProcess([self.exe, *args], code, stdout, stderr)

    def close(self):
        if self.installed:
            self.remove_service()
        self.remove_configuration()


class Diagnose(unittest.TestCase):
    """A healthy set-up per test: the configuration naming the test server and
    the virtual reader, one VAV card in reader 0, and on Linux the service
    installed (a fake systemctl says enabled and active). Under Wine the
    service is real and posts to the server once it runs, so only the tests
    that need it install it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="vav-diagnose-", dir=ARGS.work)
        self.root = self.dir.name
        self.platform = (WinePlatform if ARGS.platform == "windows" else LinuxPlatform)(self.root)
        self.addCleanup(self.dir.cleanup)
        self.addCleanup(self.platform.close)
        ready = os.path.join(self.root, "server.json")
        started = subprocess.run([sys.executable, TESTSERVER, "--ca-dir", self.platform.ca,
                                  "--state-dir", os.path.join(ARGS.work, "testserver-state"),
                                  "--ready-file", ready, "--detach", "--lifetime", "900"],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
        self.addCleanup(subprocess.run, [sys.executable, TESTSERVER, "--stop", ready],
                        capture_output=True)
        with open(ready) as f:
            self.server = json.load(f)
        self.readers = os.path.join(self.root, "readers")
        os.makedirs(os.path.join(self.readers, "reader0"))
        os.makedirs(os.path.join(self.readers, "reader1"))
        with open(os.path.join(self.readers, "readers"), "w") as f:
            f.write("2\n")
        self.platform.env["VREADER_ROOT"] = self.readers
        self.values = {"BaseURL": self.server["base_url"], "ProxyURL": "-",
                       "CryptokiLibrary": self.platform.library_path()}
        self.platform.configure(self.values)
        self.insert_card(self.card_certificate("20200101000000Z", "20991231000000Z"))
        self.wine = ARGS.platform == "windows"
        if not self.wine:
            self.platform.install_service()

    def tearDown(self):
        # No diagnose run ever reached the server's handlers.
        if not getattr(self, "service_posts", False):
            self.assertEqual(self.control("GET", "/requests?path=*")["requests"], [])

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.server["control_url"] + path, data=data,
                                         method=method)
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.load(answer)

    def card_certificate(self, start, end):
        return self_signed(os.path.join(self.root, "pki-%s" % uuid.uuid4().hex[:6]), "card",
                           "/CN=VAV-pas 00042 test", start, end, "card")

    def insert_card(self, certificate, tries_left=3):
        card = os.path.join(self.readers, "reader0", "card")
        staging = card + ".new"
        os.makedirs(staging)
        files = {"pin": b"1234", "pin_tries": b"%d\n" % tries_left, "cert-01.der": certificate,
                 "card.conf": ("instance=%s\nlabel=VAV-pas 00042\nserial=00042\n"
                               % uuid.uuid4().hex).encode()}
        for name, data in files.items():
            with open(os.path.join(staging, name), "wb") as f:
                f.write(data)
        if os.path.exists(card):
            shutil.rmtree(card)
        os.rename(staging, card)

    def wait_record(self, ready, timeout=60):
        """The running service's status record, once ready(record) holds."""
        deadline = time.monotonic() + timeout
        record = None
        while time.monotonic() < deadline:
            record = self.platform.status_record()
            if record is not None and ready(record):
                return record
            time.sleep(0.2)
        self.fail("status record never ready: %r" % record)

    def pin_tries(self):
        path = os.path.join(self.readers, "reader0", "card", "pin_tries")
        with open(path) as f:
            return f.read(), os.stat(path).st_mtime_ns

    def diagnose(self, *extra, expect):
        result = self.platform.run("/diagnose", *extra)
        self.assertEqual(result.returncode, expect, result.stdout + result.stderr)
        return result

    def checks(self, expect):
        result = self.diagnose(expect=expect)
        return parse_lines(result.stdout), result.stdout

    def assert_line(self, checks, status, what, value_part, text):
        found = [c for c in checks if c[1] == what]
        self.assertTrue(found, "no line for %r in\n%s" % (what, text))
        self.assertTrue(any(c[0] == status and value_part in c[2] for c in found),
                        "want %s %s: ...%s... in\n%s" % (status, what, value_part, text))

    def test_healthy_set_up_is_all_ok_and_leaves_everything_as_it_was(self):
        # The running service posts its card list and keeps its status record;
        # the other tests show that a diagnose run sends nothing.
        self.service_posts = True
        self.platform.start_service(self.readers)
        self.wait_record(lambda r: r["cards"] == "1" and r["last_contact"] != "-")
        tries_before = self.pin_tries()
        checks, text = self.checks(expect=0)
        self.assertTrue(checks)
        # Wine's service manager keeps no recovery actions to read back
        # (ERROR_INVALID_LEVEL): the report says so, as a warning.
        allowed = [("WARN", "Recovery actions")] if self.wine else []
        self.assertEqual([c for c in checks if c[0] != "OK" and
                          not (c[:2] in allowed and "0000007C" in c[2])], [], text)
        sections = [c[1] for c in checks]
        for what in ("Status record of the running service", "Service started",
                     "Last successful request", "Cards in the last list posted",
                     "Server, card lists (token_info)", "Server, commands (exchange)",
                     "Card service", "Service installed", "Configuration read from", "BaseURL",
                     "BaseURL is a valid https URL", "CA folder", "Card library",
                     "Library information", "Slots", "Card, slot 0", "PIN, slot 0",
                     "Authentication certificate, slot 0", "Private key, slot 0", "Proxy",
                     "Name resolution", "TCP connection", "TLS handshake", "Server certificate"):
            self.assertIn(what, sections, text)
        # The order of the issue: service, configuration, CA, library, cards, server.
        order = [sections.index(w) for w in ("Status record of the running service",
                                             "Service installed", "Configuration read from",
                                             "CA folder", "Card library", "Card, slot 0",
                                             "Proxy")]
        self.assertEqual(order, sorted(order))
        self.assert_line(checks, "OK", "Card, slot 0", "VAV card, number 42", text)
        self.assert_line(checks, "OK", "Server certificate", "CN=localhost", text)
        self.assert_line(checks, "OK", "Cards in the last list posted", "1", text)
        self.assertEqual(self.pin_tries(), tries_before)
        # The test server's CA is one certificate, counted in the singular.
        self.assert_line(checks, "OK", "CA folder", ", 1 certificate", text)
        self.assertNotIn("1 certificates", text)
        self.assertTrue(text.startswith("Veskan VAV diagnostics %s, " % ARGS.version), text)

        as_json = json.loads(self.diagnose("/json", expect=0).stdout)
        self.assertEqual(as_json["version"], ARGS.version)
        # Stored values as they are, their type beside them.
        typed = {c["what"]: (c["value"], c["type"]) for c in as_json["checks"]
                 if c["section"] == "configuration" and c["type"] is not None}
        text_type = "REG_SZ" if self.wine else "text"
        self.assertEqual(typed, {name: (value, text_type) for name, value in self.values.items()})
        self.assertEqual(as_json["result"], "WARN" if self.wine else "OK")
        self.assertEqual(as_json["exit_code"], 0)
        same = [(c["status"], c["what"], c["value"]) for c in as_json["checks"]]
        # Times differ between runs; everything else is the same report.
        self.assertEqual([c[:2] for c in same], [c[:2] for c in checks])
        self.assertEqual({c["section"] for c in as_json["checks"]},
                         {"status", "service", "configuration", "ca", "library", "cards",
                          "server", "events"})
        self.assertEqual(as_json["checks"][0]["section"], "status")
        self.assertEqual(self.pin_tries(), tries_before)

    def test_status_record_follows_the_running_service(self):
        # What the service tells of itself: its first post, the card count
        # after a card comes, an outage while the server is down, and the stop.
        self.service_posts = True
        shutil.rmtree(os.path.join(self.readers, "reader0", "card"))
        notify = None
        if not self.wine:
            notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            notify.bind(os.path.join(self.root, "notify"))
            notify.settimeout(0.2)
            self.addCleanup(notify.close)
        self.platform.start_service(self.readers, notify and os.path.join(self.root, "notify"))
        record = self.wait_record(lambda r: r["last_contact"] != "-")
        self.assertEqual((record["state"], record["cards"], record["last_request"]),
                         ("running", "0", "token_info"), record)
        self.assertEqual([record[k] for k in ("outage_token_info", "outage_exchange",
                                              "outage_card_service")], ["-", "-", "-"], record)
        self.insert_card(self.card_certificate("20200101000000Z", "20991231000000Z"))
        self.wait_record(lambda r: r["cards"] == "1")

        subprocess.run([sys.executable, TESTSERVER, "--stop",
                        os.path.join(self.root, "server.json")], capture_output=True, timeout=60)
        record = self.wait_record(lambda r: r["outage_exchange"] != "-")
        self.assertEqual(record["cards"], "1", record)
        # The server is down: its own checks fail, the record tells since when.
        checks, text = self.checks(expect=1)
        self.assertEqual(checks[0][:2], ("OK", "Status record of the running service"), text)
        self.assert_line(checks, "WARN", "Server, commands (exchange)", "failing since", text)
        self.assert_line(checks, "OK", "Cards in the last list posted", "1", text)
        if self.wine:
            return
        # systemd's line says the same in short, the plural as it should be.
        lines = []
        while True:
            try:
                lines.append(notify.recv(4096).decode())
            except socket.timeout:
                break
        statuses = [m[len("STATUS="):] for m in lines if m.startswith("STATUS=Running;")]
        self.assertTrue(any(s.startswith("Running; 0 cards; last contact ") for s in statuses),
                        statuses)
        self.assertTrue(any(s.startswith("Running; 1 card; last contact ") for s in statuses),
                        statuses)
        self.assertIn("; server unreachable since ", statuses[-1])
        self.platform.stop_service()
        self.assertEqual(self.platform.status_record()["state"], "stopped")
        checks, text = self.checks(expect=1)
        self.assert_line(checks, "WARN", "Status record of the running service",
                         "the service stopped at", text)
        self.assertIn("-> The service is not running", text)

    def test_a_record_left_behind_says_the_service_is_not_running(self):
        # What a service that ended without a clean stop, or a damaged file,
        # leaves in the runtime folder (on Windows the volatile key is gone
        # with the restart that such an end usually brings).
        if self.wine:
            self.skipTest("the record's file is Linux's")
        run = os.path.join(self.root, "run")
        os.makedirs(run)
        old = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 600))
        cases = [
            ("state=running\nstarted=%s\nwritten=%s\ncards=1\n" % (old, old),
             "not written since", "ended without a clean stop"),
            ("state=running\ngarbage\n", "not a status record", "The service is not running"),
        ]
        for record, value_part, advice in cases:
            with self.subTest(value_part):
                with open(os.path.join(run, "status"), "w") as f:
                    f.write(record)
                checks, text = self.checks(expect=0)
                self.assertEqual(checks[0][:2], ("WARN", "Status record of the running service"),
                                 text)
                self.assertIn(value_part, checks[0][2], text)
                self.assertIn(advice, text.splitlines()[3], text)

    def test_a_configuration_line_without_equals_is_named_with_its_number(self):
        if self.wine:
            self.skipTest("the registry has no lines")
        with open(self.platform.config, "a") as f:
            f.write("# a comment\n\nProxyURL -\n")
        checks, text = self.checks(expect=0)
        self.assert_line(checks, "WARN", 'Line without "="', self.platform.config + ", line 6",
                         text)
        self.assertIn("write each value as Name=Value", text)

    def test_linux_ca_folder_is_shown_where_the_administrator_keeps_it(self):
        if self.wine:
            self.skipTest("the Windows CA folder is the one beside the executable")
        # As the package lays it out: "ca" beside the executable is a link.
        managed = os.path.join(self.root, "etc-veskanvav", "ca")
        os.makedirs(os.path.dirname(managed))
        shutil.move(self.platform.ca, managed)
        os.symlink(managed, self.platform.ca)
        checks, text = self.checks(expect=0)
        self.assert_line(checks, "OK", "CA folder", managed + ", 1 certificate", text)

    def test_unreadable_configuration_asks_for_the_rights_not_an_install(self):
        if self.wine:
            self.skipTest("Wine gives every user the administrator's rights")
        os.chmod(self.platform.config, 0o600)
        # Root reads any file: run as nobody then, who cannot.
        as_other = os.setuid if os.geteuid() == 0 else None
        if as_other is not None:
            os.chmod(self.root, 0o755)
            os.chown(self.platform.config, 0, 0)
        else:
            os.chmod(self.platform.config, 0)
        result = subprocess.run([self.platform.exe, "/diagnose"], env=self.platform.env,
                                capture_output=True, text=True, timeout=120,
                                preexec_fn=(lambda: os.setuid(65534)) if as_other else None)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        where = [i for i, line in enumerate(lines) if line.startswith("FAIL  Configuration")]
        self.assertTrue(where, result.stdout)
        self.assertIn(os.strerror(errno.EACCES), lines[where[0]])
        self.assertIn("as root", lines[where[0] + 1])
        self.assertNotIn("/install", lines[where[0] + 1])

    def test_dutch_locale_gives_dutch_texts(self):
        env = dict(self.platform.env)
        if ARGS.platform == "windows":
            self.skipTest("Wine's user interface language is fixed by its prefix")
        env["LANG"] = "nl_NL.UTF-8"
        result = self.platform.run("/diagnose", env=env)
        self.assertEqual(result.returncode, 0, result.stdout)
        whats = [c[1] for c in parse_lines(result.stdout)]
        self.assertIn("Configuratie gelezen uit", whats)
        self.assertIn("Kaart, slot 0", whats)
        # No service runs here: the one warning is its missing status record.
        self.assertEqual([c[:2] for c in parse_lines(result.stdout) if c[0] != "OK"],
                         [("WARN", "Statusrecord van de draaiende service")], result.stdout)
        self.assertIn("De service draait niet", result.stdout)
        self.assertIn("Resultaat: WARN", result.stdout)

    def test_each_failure_has_its_fail_line_and_exit_code_one(self):
        server = self.server
        cases = [
            # (name, change to the healthy set-up, what, value part)
            ("no configuration", lambda: self.platform.remove_configuration(),
             "Configuration read from", "cannot be read"),
            ("BaseURL not https",
             lambda: self.platform.configure(dict(self.values, BaseURL="http://localhost:%d"
                                                  % server["https_port"])),
             "BaseURL is a valid https URL", "not an https URL"),
            ("BaseURL too long for the request path",
             lambda: self.platform.configure(dict(self.values, BaseURL="https://" + "x" * 998)),
             "BaseURL is a valid https URL", "longer than 1005 bytes"),
            ("empty CA folder", lambda: self.empty_ca_folder(), "CA folder", "0 certificates"),
            ("expired CA certificate", lambda: self.add_expired_ca(),
             "CA certificate expired-ca.pem", "EXPIRED"),
            ("missing card library",
             lambda: self.platform.configure(dict(self.values, CryptokiLibrary=os.path.join(
                 self.root, "missing-module"))), "Card library", "cannot be loaded"),
            ("expired card certificate",
             lambda: self.insert_card(self.card_certificate("20200101000000Z",
                                                            "20210101000000Z")),
             "Authentication certificate, slot 0", "EXPIRED"),
            ("locked PIN", lambda: self.insert_card(
                self.card_certificate("20200101000000Z", "20991231000000Z"), tries_left=0),
             "PIN, slot 0", "LOCKED"),
            ("server certificate from another CA",
             lambda: self.control("POST", "/fault", {"kind": "wrong_ca"}),
             "TLS handshake", ""),
            # Whose certificate came instead, and what the CA folder holds.
            ("TLS-inspecting proxy", lambda: self.inspecting_proxy(), "Certificate received",
             "CN=localhost; issuer CN=VeskanVAV test CA proxy; does not chain to the CA folder"),
            ("server down",
             lambda: self.platform.configure(dict(self.values, BaseURL="https://127.0.0.1:9")),
             "TCP connection", ""),
            ("wrong proxy",
             lambda: self.platform.configure(dict(self.values, ProxyURL="http://127.0.0.1:9")),
             "Proxy", "http://127.0.0.1:9"),
        ]
        healthy = self.values
        if self.wine:
            # Each Wine run costs seconds: the lines here, /json in the
            # healthy test.
            cases = [c for c in cases if c[0] in ("no configuration", "missing card library",
                                                  "expired card certificate",
                                                  "server certificate from another CA",
                                                  "TLS-inspecting proxy",
                                                  "server down", "expired CA certificate")]
        for name, change, what, value_part in cases:
            with self.subTest(name):
                change()
                try:
                    checks, text = self.checks(expect=1)
                    self.assert_line(checks, "FAIL", what, value_part, text)
                    if self.wine:
                        continue
                    # The advice line follows the failure.
                    lines = text.splitlines()
                    index = next(i for i, line in enumerate(lines)
                                 if line.startswith("FAIL") and what in line)
                    self.assertTrue(lines[index + 1].strip().startswith("->"), text)
                    as_json = json.loads(self.diagnose("/json", expect=1).stdout)
                    failed = [c for c in as_json["checks"] if c["status"] == "FAIL"]
                    self.assertIn(what, [c["what"] for c in failed])
                    self.assertTrue(all(c["advice"] for c in failed))
                finally:
                    self.restore(healthy)

    def inspecting_proxy(self):
        self.platform.configure(dict(self.values, ProxyURL="http://" + self.server["proxy"]))
        self.control("POST", "/fault", {"kind": "inspect"})

    def empty_ca_folder(self):
        self.saved_ca = os.path.join(self.root, "ca.saved")
        shutil.move(self.platform.ca, self.saved_ca)
        os.makedirs(self.platform.ca)

    def add_expired_ca(self):
        pem = self_signed(os.path.join(self.root, "pki-old"), "old", "/CN=Old test CA",
                          "20200101000000Z", "20210101000000Z", "authority", form="PEM")
        with open(os.path.join(self.platform.ca, "expired-ca.pem"), "wb") as f:
            f.write(pem)
        subprocess.run(["openssl", "rehash", self.platform.ca], check=True, capture_output=True)

    def restore(self, values):
        self.platform.configure(values)
        self.control("POST", "/reset", {})
        saved = getattr(self, "saved_ca", None)
        if saved:
            shutil.rmtree(self.platform.ca)
            shutil.move(saved, self.platform.ca)
            self.saved_ca = None
        expired = os.path.join(self.platform.ca, "expired-ca.pem")
        if os.path.exists(expired):
            os.unlink(expired)
            subprocess.run(["openssl", "rehash", self.platform.ca], check=True,
                           capture_output=True)
        self.insert_card(self.card_certificate("20200101000000Z", "20991231000000Z"))

    def test_ip_address_in_base_url_fails_where_tls_matches_dns_names_only(self):
        """Schannel matches the server's certificate to DNS names only: on
        Windows an IP address in BaseURL gets a line of its own, with advice.
        OpenSSL matches the certificate's IP address (the test server's names
        127.0.0.1), so Linux has no such line and reaches the server."""
        port = self.server["https_port"]
        for host in ("127.0.0.1", "[::1]"):
            with self.subTest(host=host):
                self.platform.configure(dict(self.values, BaseURL="https://%s:%d" % (host, port)))
                result = self.platform.run("/diagnose")
                checks = parse_lines(result.stdout)
                if not self.wine:
                    self.assertNotIn("Server name", [c[1] for c in checks], result.stdout)
                    if host == "127.0.0.1":
                        self.assert_line(checks, "OK", "TLS handshake", "", result.stdout)
                    continue
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assert_line(checks, "FAIL", "Server name",
                                 host + ": an IP address: Windows (Schannel) matches a "
                                 "certificate to DNS names only", result.stdout)
                lines = result.stdout.splitlines()
                index = next(i for i, line in enumerate(lines)
                             if line.startswith("FAIL") and "Server name" in line)
                self.assertIn("Put the server's DNS name", lines[index + 1])

    def test_trailing_slash_is_a_note_and_the_server_is_reached_without_it(self):
        self.platform.configure(dict(self.values, BaseURL=self.server["base_url"] + "/"))
        checks, text = self.checks(expect=1 if self.wine else 0)
        self.assert_line(checks, "OK", "BaseURL is a valid https URL",
                         "used without its trailing slash", text)
        self.assert_line(checks, "OK", "TLS handshake", "", text)

    def test_hostile_texts_cannot_break_the_report(self):
        """A card label with terminal escapes and a byte that is not UTF-8, a
        card library that overstates a CKA_ID's length, a CA file whose name
        of two-byte characters is longer than its field, and a password in
        ProxyURL: the lines hold no control byte and only UTF-8, /json parses,
        and the password shows as ***."""
        if self.wine:
            self.skipTest("the report's texts are the same code on both; Linux runs it")
        label = b"VAV-pas 00042\x1b]0;pwned\x07\x1b[2J\xff"
        card = os.path.join(self.readers, "reader0", "card")
        with open(os.path.join(card, "card.conf"), "wb") as f:
            f.write(b"instance=%s\nlabel=%s\nserial=00042\n" % (uuid.uuid4().hex.encode(), label))
        # The third attribute read of a session is the certificate's CKA_ID
        # in the key search's own session (two reads in the certificate search
        # before it); the enumeration's session reads only two.
        with open(os.path.join(card, "fail"), "w") as f:
            f.write("lie_value_length=100\nlie_value_call=3\n")
        ca_name = "x" + "\u00e9" * 120 + ".pem"
        with open(os.path.join(self.platform.ca, ca_name), "w") as f:
            f.write("not a certificate\n")
        self.platform.configure(dict(self.values, ProxyURL="http://vav:s3cret@127.0.0.1:9"))

        for form in ((), ("/json",)):
            with self.subTest(form=form):
                result = subprocess.run([self.platform.exe, "/diagnose", *form],
                                        env=self.platform.env, capture_output=True, timeout=120)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                out = result.stdout
                text = out.decode("utf-8")  # strict: only valid UTF-8
                self.assertNotIn(b"s3cret", out + result.stderr)
                self.assertIn("vav:***@127.0.0.1:9", text)
                if form:
                    report = json.loads(text)
                    values = {c["what"]: c["value"] for c in report["checks"]}
                    whats = [c["what"] for c in report["checks"]]
                else:
                    self.assertEqual([b for b in out if b < 0x20 and b != 0x0A], [], out)
                    checks = parse_lines(text)
                    values = {c[1]: c[2] for c in checks}
                    whats = [c[1] for c in checks]
                card_line = values["Card, slot 0"]
                self.assertIn("\ufffd", card_line)
                self.assertIn("VAV-pas 00042", card_line)
                if form:
                    self.assertIn("\x1b]0;pwned\x07\x1b[2J", card_line)
                else:
                    self.assertIn("?]0;pwned??[2J", card_line)
                self.assertIn("not searched", values["Private key, slot 0"])
                ca_what = [w for w in whats if w.startswith("CA certificate x")]
                self.assertEqual(len(ca_what), 1, whats)
                self.assertLessEqual(len(ca_what[0].encode("utf-8")), 159)
                self.assertTrue(ca_what[0].endswith("\u00e9"), ca_what[0])

    def test_the_proxy_tunnels_the_handshake_and_no_request(self):
        self.platform.configure(dict(self.values, ProxyURL="http://" + self.server["proxy"]))
        # Under Wine the service is not installed here: that is the one failure.
        checks, text = self.checks(expect=1 if self.wine else 0)
        # No service runs here either: its status record is missing.
        self.assertEqual([c[1] for c in checks if c[0] != "OK"],
                         ["Status record of the running service"] +
                         (["Service installed", "Event source"] if self.wine else []), text)
        self.assert_line(checks, "OK", "Proxy", "from ProxyURL", text)
        self.assert_line(checks, "OK", "TLS handshake", "", text)
        self.assertEqual(self.control("GET", "/connects")["connects"],
                         ["localhost:%d" % self.server["https_port"]])

    def test_a_proxy_script_in_proxy_url(self):
        # Windows runs the script and goes through the proxy it names; Linux
        # says it runs none and goes as with an empty ProxyURL (here: directly).
        script = self.server["control_url"].replace("http://", "http://vav:s3cret@") + "/proxy.pac"
        self.platform.configure(dict(self.values, ProxyURL="pac:" + script))
        checks, text = self.checks(expect=1 if self.wine else 0)
        shown = self.server["control_url"].replace("http://", "http://vav:***@") + "/proxy.pac"
        if self.wine:
            self.assert_line(checks, "OK", "Proxy", "%s from the proxy script that ProxyURL "
                             "names: %s" % (self.server["proxy"], shown), text)
            connects = ["localhost:%d" % self.server["https_port"]]
        else:
            self.assert_line(checks, "WARN", "Proxy", "uses on Windows only", text)
            self.assert_line(checks, "WARN", "Proxy", shown, text)
            self.assert_line(checks, "OK", "Proxy", "none", text)
            connects = []
        self.assertNotIn("s3cret", text)
        self.assert_line(checks, "OK", "TLS handshake", "", text)
        self.assertEqual(self.control("GET", "/connects")["connects"], connects)

    def test_linux_proxy_is_the_units_not_the_shells(self):
        if self.wine:
            self.skipTest("the Windows service's proxy is the system's")
        # An empty ProxyURL: the proxy variables decide.
        self.platform.configure(dict(self.values, ProxyURL=""))
        proxy = "http://" + self.server["proxy"]
        cases = [
            # (the unit's Environment= answer, the proxy shown)
            ("LANG=C https_proxy=%s" % proxy, proxy),
            ("", None),
        ]
        for environment, shown in cases:
            with self.subTest(environment=environment):
                with open(os.path.join(self.platform.state, "environment"), "w") as f:
                    f.write(environment + "\n")
                # The administrator's shell has a proxy the service never sees.
                env = dict(self.platform.env, https_proxy="http://127.0.0.1:9")
                result = self.platform.run("/diagnose", env=env)
                self.assertEqual(result.returncode, 0, result.stdout)
                checks = parse_lines(result.stdout)
                if shown:
                    self.assert_line(checks, "OK", "Proxy", shown + " ", result.stdout)
                else:
                    self.assertNotIn("127.0.0.1:9", result.stdout)
                self.assert_line(checks, "OK", "TLS handshake", "", result.stdout)

    def test_service_not_installed_and_no_service_manager(self):
        if not self.wine:
            self.platform.remove_service()
        checks, text = self.checks(expect=1)
        self.assert_line(checks, "FAIL", "Service installed", "no", text)
        self.platform.no_service_manager()
        checks, text = self.checks(expect=0)
        self.assert_line(checks, "WARN", "Service manager", "not available", text)

    def test_missing_hashed_links_fail_where_the_tls_library_needs_them(self):
        if ARGS.platform == "windows":
            self.skipTest("Schannel is given every certificate file of the CA folder")
        for name in os.listdir(self.platform.ca):
            if os.path.islink(os.path.join(self.platform.ca, name)):
                os.unlink(os.path.join(self.platform.ca, name))
        checks, text = self.checks(expect=1)
        self.assert_line(checks, "FAIL", "Hashed links", "veskanvav-test-ca.pem", text)
        self.assert_line(checks, "FAIL", "TLS handshake", "", text)

    def test_a_library_that_asks_for_an_executable_stack_names_the_drop_in(self):
        if self.wine:
            result = self.platform.run("/diagnose")
            self.assertIn("Card library", result.stdout)
            self.assertNotIn("Executable stack", result.stdout)
            return
        checks, text = self.checks(expect=0)
        self.assert_line(checks, "OK", "Executable stack", "not asked for", text)
        library = os.path.join(self.root, "libvreader-execstack.so")
        elf_stack.copy_with_executable_stack(ARGS.vreader, library)
        self.platform.configure(dict(self.values, CryptokiLibrary=library))
        checks, text = self.checks(expect=0)
        self.assert_line(checks, "WARN", "Executable stack", library + ": asked for", text)
        self.assertIn("copy /usr/share/veskanvav/card-middleware.conf to "
                      "/etc/systemd/system/veskanvav.service.d/", text)
        # The library loads all the same outside the sandbox: the cards are read.
        self.assert_line(checks, "OK", "Card, slot 0", "VAV card, number 42", text)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=("linux", "windows"), required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--vreader", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--version", required=True, help="the build's version")
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    if ARGS.platform == "windows" and shutil.which("wine") is None:
        print("wine is not installed")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
