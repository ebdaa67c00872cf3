#!/usr/bin/env python3
"""Process-level tests of the Linux service host: command line, configuration
failures, the systemd notify protocol, the stop signal, and /install and
/uninstall against a fake unit folder and a fake systemctl.

usage: service_posix_test.py VESKANVAV [VREADER_MODULE] [unittest arguments]
"""
import errno
import grp
import pwd
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

EXE = None
VREADER = None
# The build's version, given by the build (VAV_VERSION).
VERSION = os.environ.get("VAV_VERSION", "")

FAKE_SYSTEMCTL = r"""#!/bin/sh
# Logs its arguments; "is-active" answers "active" while the counter in
# $FAKE_STATE/active is above zero; the command named in $FAKE_FAIL fails.
echo "$*" >> "$FAKE_STATE/log"
if [ "$1" = "is-active" ]; then
    n=$(cat "$FAKE_STATE/active" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then
        echo $((n - 1)) > "$FAKE_STATE/active"
        exit 0
    fi
    exit 3
fi
if [ "$1" = "$FAKE_FAIL" ]; then
    exit 4
fi
exit 0
"""


def event_ids(stderr):
    """The event identifiers in the order the reports were written."""
    ids = []
    for line in stderr.splitlines():
        for word in line.replace(":", " ").split():
            word = word.upper()
            if word.startswith("0X"):
                word = word[2:]
            if len(word) == 8 and all(c in "0123456789ABCDEF" for c in word) and word[0] in "48C":
                ids.append(word)
                break
    return ids


class Sandbox(unittest.TestCase):
    """A temporary folder with a configuration file, a unit folder and a fake
    systemctl, and an environment pointing at them."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="vav-service-")
        self.root = self.dir.name
        self.config = os.path.join(self.root, "etc", "veskanvav.conf")
        self.units = os.path.join(self.root, "units")
        os.makedirs(self.units)
        self.state = os.path.join(self.root, "state")
        os.makedirs(self.state)
        self.systemctl = os.path.join(self.root, "systemctl")
        with open(self.systemctl, "w") as f:
            f.write(FAKE_SYSTEMCTL)
        os.chmod(self.systemctl, 0o755)
        self.env = dict(os.environ)
        self.env.pop("NOTIFY_SOCKET", None)
        self.env.update({
            "VESKANVAV_CONFIG": self.config,
            "VESKANVAV_UNIT_DIR": self.units,
            "VESKANVAV_SYSTEMCTL": self.systemctl,
            "FAKE_STATE": self.state,
            "RUNTIME_DIRECTORY": os.path.join(self.root, "run"),
            "LANG": "C",
        })

    def tearDown(self):
        self.dir.cleanup()

    def write_config(self, text):
        os.makedirs(os.path.dirname(self.config), exist_ok=True)
        with open(self.config, "w") as f:
            f.write(text)

    def run_exe(self, *args, timeout=60):
        return subprocess.run([EXE, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def systemctl_log(self):
        path = os.path.join(self.state, "log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()


class CommandLine(Sandbox):
    OPTIONS = ["/install", "/uninstall", "/debug", "/diagnose [/json]", "/configure", "/version",
               "/help, /?, -h, --help"]

    def assert_options_text(self, text):
        lines = [line.split("  ")[1] for line in text.splitlines() if line.startswith("  /")]
        self.assertEqual(lines, self.OPTIONS, text)

    def assert_nothing_started(self):
        self.assertEqual(self.systemctl_log(), [])
        self.assertEqual(os.listdir(self.units), [])
        self.assertFalse(os.path.exists(self.config))

    def test_no_argument_runs_the_service(self):
        # No configuration file: the service run fails in the Coordinator at
        # once, which shows that the service body ran rather than an option.
        result = self.run_exe()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(event_ids(result.stderr), ["4F000109", "CF00012F", "CF00010D"])
        self.assertEqual(result.stdout, "")

    def test_help_prints_the_options(self):
        for option in ["/help", "/?", "-h", "--help"]:
            with self.subTest(option=option):
                result = self.run_exe(option)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assert_options_text(result.stdout)
                self.assert_nothing_started()

    def test_version_is_the_builds(self):
        for option in ["/version", "--version"]:
            with self.subTest(option=option):
                result = self.run_exe(option)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "veskanvav %s\n" % VERSION)

    def test_anything_else_prints_the_options_and_starts_nothing(self):
        for args in [("/Install",), ("/INSTALL",), ("/install", "now"), ("--bogus",),
                     ("/uninstall", "/install"), ("install",), ("/debug", "x"), ("",),
                     ("/diagnose", "/JSON"), ("/diagnose", "/json", "x"), ("/json",)]:
            with self.subTest(args=args):
                result = self.run_exe(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(event_ids(result.stderr), [])
                self.assert_options_text(result.stderr)
                self.assert_nothing_started()

    def test_the_product_reads_no_test_hook(self):
        # The product executable, pointed at a fake systemctl that would leave
        # a mark: it never runs it.
        product = os.environ.get("VAV_PRODUCT_EXE")
        if not product:
            self.skipTest("no product executable named")
        mark = os.path.join(self.root, "hook-ran")
        hook = os.path.join(self.root, "hook")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\nexit 0\n" % mark)
        os.chmod(hook, 0o755)
        env = dict(self.env, VESKANVAV_SYSTEMCTL=hook, VESKANVAV_SYSUSERS=hook)
        result = subprocess.run([product, "/diagnose"], env=env, capture_output=True,
                                timeout=120)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        self.assertFalse(os.path.exists(mark))
        with open(product, "rb") as f:
            self.assertNotIn(b"VESKANVAV_SYSTEMCTL", f.read())

    def test_the_running_service_is_not_dumpable(self):
        # A non-dumpable process's /proc files belong to root, whoever runs it:
        # run it as nobody and look.
        if os.geteuid() != 0:
            self.skipTest("needs root to run the service as another user")
        if not VREADER:
            self.skipTest("no virtual reader module built")
        nobody = pwd.getpwnam("nobody")
        readers = os.path.join(self.root, "readers")
        os.makedirs(readers)
        self.write_config("BaseURL=https://127.0.0.1:9\nProxyURL=-\n"
                          "CryptokiLibrary=%s\n" % VREADER)
        for folder, _, files in os.walk(self.root):
            os.chmod(folder, 0o755)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o755)
        env = dict(self.env, VREADER_ROOT=readers)
        process = subprocess.Popen([EXE, "/debug"], env=env, user=nobody.pw_uid,
                                   group=nobody.pw_gid, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 20
            status = ""
            while time.time() < deadline and process.poll() is None:
                with open("/proc/%d/status" % process.pid) as f:
                    status = f.read()
                if "Uid:\t%d" % nobody.pw_uid in status:
                    break
                time.sleep(0.1)
            time.sleep(0.5)
            self.assertIsNone(process.poll(), "the service ended early")
            self.assertIn("Uid:\t%d" % nobody.pw_uid, status)
            self.assertEqual(os.stat("/proc/%d/environ" % process.pid).st_uid, 0)
        finally:
            process.kill()
            process.wait()

    def test_debug_runs_in_the_foreground_and_a_failed_run_exits_with_one(self):
        result = self.run_exe("/debug")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(event_ids(result.stderr), ["4F000109", "CF00012F", "CF00010D"])


class Configuration(Sandbox):
    def test_set_up_failures_end_the_run(self):
        # A plain HTTP server on loopback, named by BaseURL: nothing reaches it.
        plain = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        plain.bind(("127.0.0.1", 0))
        plain.listen(4)
        plain.settimeout(0.5)
        self.addCleanup(plain.close)
        plain_url = "http://127.0.0.1:%d" % plain.getsockname()[1]
        cases = [
            # (file text, events of the Coordinator between started and failed,
            #  part of the event's text)
            ("ProxyURL=-\n", ["CF00013F"], ""),
            ("BaseURL=https://" + "x" * 1016 + "\n", ["CF00013F"], ""),
            ("BaseURL=https://" + "x" * 998 + "\n", ["CF00013F"], "longer than 1005 bytes"),
            ("BaseURL=%s\n" % plain_url, ["CF00013F"], "not an https URL"),
        ]
        for text, events, cause in cases:
            with self.subTest(text=text[:40]):
                self.write_config(text)
                result = self.run_exe()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(event_ids(result.stderr), ["4F000109", *events, "CF00010D"])
                self.assertIn(cause, result.stderr)
        with self.assertRaises(socket.timeout):
            plain.accept()

    def test_base_url_of_1005_bytes_is_accepted(self):
        # Gets past the base URL; the missing card library ends the run later.
        # 1005 bytes leave room for the longest request path within 1023.
        self.write_config("BaseURL=https://" + "x" * 997 + "/\n"
                          "CryptokiLibrary=" + os.path.join(self.root, "none.so") + "\n")
        result = self.run_exe()
        self.assertEqual(result.returncode, 1, result.stderr)
        ids = event_ids(result.stderr)
        self.assertNotIn("CF00013F", ids)
        self.assertEqual(ids[0], "4F000109")
        self.assertEqual(ids[-1], "CF00010D")


class NotifySocket(Sandbox):
    def receive_all(self, sock, until, timeout=20):
        messages = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            sock.settimeout(max(0.1, deadline - time.time()))
            try:
                messages.append(sock.recv(4096).decode())
            except socket.timeout:
                break
            if until(messages):
                break
        return messages

    def test_failed_run_reports_start_ready_and_failure(self):
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                if abstract:
                    name = "@vav-notify-%d" % os.getpid()
                    sock.bind("\0" + name[1:])
                else:
                    name = os.path.join(self.root, "notify-%d" % abstract)
                    sock.bind(name)
                self.env["NOTIFY_SOCKET"] = name
                try:
                    result = self.run_exe()
                    messages = self.receive_all(sock, lambda m: False, timeout=1)
                finally:
                    sock.close()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(messages), 3, messages)
                self.assertEqual(messages[0], "STATUS=Starting")
                self.assertIn("READY=1", messages[1].split("\n"))
                self.assertTrue(messages[2].startswith("STATUS=Stopped after a failure"),
                                messages[2])

    def run_and_stop(self, close_socket=False):
        """Runs the service into its main wait and stops it with SIGTERM; with
        close_socket the notify socket is gone before the stop. Returns the
        exit code, standard error and the notify messages."""
        if not VREADER:
            self.skipTest("no virtual reader module built")
        readers = os.path.join(self.root, "readers")
        os.makedirs(readers)
        self.env["VREADER_ROOT"] = readers
        # A closed port: every request fails at once, the final one too.
        self.write_config("BaseURL=https://127.0.0.1:9\nProxyURL=-\n"
                          "CryptokiLibrary=%s\n" % VREADER)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        name = os.path.join(self.root, "notify")
        sock.bind(name)
        self.env["NOTIFY_SOCKET"] = name
        process = subprocess.Popen([EXE], env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            messages = self.receive_all(sock, lambda m: any("READY=1" in x for x in m))
            self.assertTrue(any("READY=1" in m for m in messages), messages)
            if close_socket:
                sock.close()
                os.remove(name)
            # The Coordinator consumes a stop that came during its set-up at
            # its first wait, so the moment after READY does not matter.
            time.sleep(1)
            process.send_signal(signal.SIGTERM)
            # A second signal while stopping is ignored.
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=30)
            if not close_socket:
                messages += self.receive_all(sock, lambda m: "STATUS=Stopped" in m, timeout=2)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
            sock.close()
        return process.returncode, stderr, messages

    def test_a_report_that_fails_after_the_event_source_is_closed_opens_no_box(self):
        # The stopped report fails after the event source is closed: a service
        # tells it in console lines, never through the message box fall-back
        # (whose Linux form is the "Error: " line).
        code, stderr, _ = self.run_and_stop(close_socket=True)
        self.assertEqual(code, 0, stderr)
        self.assertIn("8F000100", event_ids(stderr))
        self.assertTrue(stderr.endswith("Message 8F000105\nParam: 00000002\nParam: %s\n"
                                        % os.strerror(2)), stderr)
        self.assertNotIn("Error: ", stderr)

    def test_sigterm_in_the_main_wait_stops_cleanly(self):
        code, stderr, messages = self.run_and_stop()
        self.assertEqual(code, 0, stderr)
        ids = event_ids(stderr)
        self.assertEqual(ids[0], "4F000109", stderr)
        self.assertEqual(ids[-1], "4F00010E", stderr)
        self.assertNotIn("CF00010D", ids)
        self.assertEqual([m for m in messages if "STOPPING=1" in m], ["STOPPING=1\nSTATUS=Stopping"])
        self.assertEqual(messages[-1], "STATUS=Stopped")


class SecondCopy(Sandbox):
    """A service that runs holds the lock in its runtime folder; any further
    copy stops at once with its own event, and the console operations that
    only look or install are not held up."""
    receive_all = NotifySocket.receive_all

    def start_first(self):
        if not VREADER:
            self.skipTest("no virtual reader module built")
        readers = os.path.join(self.root, "readers")
        os.makedirs(readers, exist_ok=True)
        self.env["VREADER_ROOT"] = readers
        self.write_config("BaseURL=https://127.0.0.1:9\nProxyURL=-\n"
                          "CryptokiLibrary=%s\n" % VREADER)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        name = os.path.join(self.root, "notify-%s" % time.monotonic_ns())
        sock.bind(name)
        env = dict(self.env, NOTIFY_SOCKET=name)
        process = subprocess.Popen([EXE], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.communicate()))
        messages = self.receive_all(sock, lambda m: any("READY=1" in x for x in m))
        sock.close()
        self.assertTrue(any("READY=1" in m for m in messages), messages)
        return process

    def test_a_second_copy_stops_with_its_event_and_the_first_runs_on(self):
        # A lock file left read-only by an earlier run of another user (root's
        # console run before the service's) still serves.
        run = os.path.join(self.root, "run")
        os.makedirs(run)
        with open(os.path.join(run, "veskanvav.lock"), "w"):
            pass
        os.chmod(os.path.join(run, "veskanvav.lock"), 0o444)
        first = self.start_first()
        for args in [(), ("/debug",)]:
            with self.subTest(args=args):
                result = self.run_exe(*args, timeout=30)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(event_ids(result.stderr), ["CF000160"])
        # Looking and installing need no lock.
        result = self.run_exe("/diagnose")
        self.assertIn(result.returncode, (0, 1), result.stderr)
        self.assertTrue(result.stdout.startswith("Veskan VAV diagnostics"), result.stdout)
        self.assertEqual(self.run_exe("/install").returncode, 0)
        self.assertIsNone(first.poll())
        first.send_signal(signal.SIGTERM)
        _, stderr = first.communicate(timeout=30)
        self.assertEqual(first.returncode, 0, stderr)
        self.assertNotIn("CF000160", event_ids(stderr))
        # The lock went with the process: the next copy starts.
        self.start_first().send_signal(signal.SIGTERM)

    def test_a_lock_that_cannot_be_taken_is_told_and_the_service_runs(self):
        # The runtime folder cannot be made (its parent is a file).
        blocker = os.path.join(self.root, "file")
        open(blocker, "w").close()
        self.env["RUNTIME_DIRECTORY"] = os.path.join(blocker, "run")
        result = self.run_exe("/debug")
        ids = event_ids(result.stderr)
        self.assertEqual(ids[:2], ["8F000161", "4F000109"], result.stderr)
        self.assertIn(os.path.join(blocker, "run", "veskanvav.lock"), result.stderr)


class ExecutablePath(Sandbox):
    """A copy of the executable below a folder path longer than the system's
    path limit, started by a relative name: the look-up of its own path fails."""
    DEPTH = 22
    NAME = "d" * 200

    def setUp(self):
        super().setUp()
        old = os.getcwd()
        os.chdir(self.root)
        try:
            for _ in range(self.DEPTH):
                os.mkdir(self.NAME)
                os.chdir(self.NAME)
            shutil.copy2(EXE, "veskanvav")
        finally:
            os.chdir(old)

    def run_deep(self, *args):
        def enter():
            # One step at a time: a path this long cannot be named at once.
            for _ in range(self.DEPTH):
                os.chdir(self.NAME)
        return subprocess.run(["./veskanvav", *args], cwd=self.root, preexec_fn=enter,
                              env=self.env, capture_output=True, text=True, timeout=60)

    def test_the_service_reports_it_and_fails(self):
        # The "ca" folder would otherwise be looked for in the working directory.
        self.write_config("BaseURL=https://127.0.0.1:9\nProxyURL=-\n")
        result = self.run_deep()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(event_ids(result.stderr), ["4F000109", "C0FF0143", "CF00010D"])

    def test_diagnose_fails_the_ca_folder_with_the_reason(self):
        # Not a report on "ca" in the working directory, which the service never uses.
        self.write_config("BaseURL=https://127.0.0.1:9\nProxyURL=-\n")
        result = self.run_deep("/diagnose")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = [line for line in result.stdout.splitlines() if "CA folder:" in line]
        self.assertEqual(len(lines), 1, result.stdout)
        self.assertTrue(lines[0].startswith("FAIL  CA folder: the executable's own path cannot "
                                            "be found"), lines[0])
        self.assertIn(os.strerror(errno.ENAMETOOLONG), lines[0])

    def test_install_fails_with_the_error_and_creates_no_unit(self):
        result = self.run_deep("/install")
        self.assertEqual(result.returncode, errno.ENAMETOOLONG, result.stderr)
        self.assertNotIn("successfully", result.stderr)
        self.assertEqual(os.listdir(self.units), [])
        self.assertNotIn("enable --now veskanvav.service", self.systemctl_log())


class InstallAndRemoval(Sandbox):
    """/install makes the service's system user where it is missing (with the
    real systemd-sysusers) and gives the configuration file to its group: root
    only, as an installation is."""
    UNIT = "veskanvav.service"

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("/install needs root")
        super().setUp()

    def unit_path(self):
        return os.path.join(self.units, self.UNIT)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_install_writes_the_unit_and_the_default_base_url(self):
        result = self.run_exe("/install")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "Service installed successfully!\n")
        self.assertEqual(result.stdout, "")
        lines = self.read(self.unit_path()).splitlines()
        for expected in ["Type=notify", 'ExecStart="%s"' % os.path.realpath(EXE),
                         "After=pcscd.service network-online.target",
                         "Wants=network-online.target", "Restart=on-failure",
                         "WantedBy=multi-user.target"]:
            self.assertIn(expected, lines)
        # The stop may take the final request's 5 s on top of the one under way.
        timeouts = [l for l in lines if l.startswith("TimeoutStopSec=")]
        self.assertEqual(timeouts, ["TimeoutStopSec=30"])
        descriptions = [l for l in lines if l.startswith("Description=")]
        self.assertEqual(len(descriptions), 1)
        self.assertGreater(len(descriptions[0]), len("Description="))
        # The package's unit, line for line, but for its own executable.
        package = self.read(os.environ["VAV_PACKAGE_UNIT"]).splitlines()
        self.assertIn("ExecStart=/usr/lib/veskanvav/veskanvav", package)
        self.assertEqual([l for l in lines if not l.startswith("ExecStart=")],
                         [l for l in package if not l.startswith("ExecStart=")])
        for expected in ["TimeoutStopSec=30", "User=veskanvav", "ProtectSystem=strict",
                         "CapabilityBoundingSet="]:
            self.assertIn(expected, lines)
        self.assertEqual(self.read(self.config), "BaseURL=https://vav.veskan.example\n")
        # As the package makes it: it may hold a proxy's password.
        info = os.stat(self.config)
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
        self.assertEqual((info.st_uid, info.st_gid), (0, grp.getgrnam("veskanvav").gr_gid))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.config)).st_mode), 0o755)
        self.assertEqual(self.systemctl_log(),
                         ["daemon-reload", "enable --now veskanvav.service"])

    def test_an_executable_path_with_blanks_and_percent_signs_stays_one_word(self):
        folder = os.path.join(self.state, 'Veskan VAV 100% "x"')
        os.makedirs(folder)
        exe = os.path.join(folder, "veskanvav")
        shutil.copy2(EXE, exe)
        result = subprocess.run([exe, "/install"], env=self.env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        quoted = os.path.realpath(exe).replace("%", "%%").replace('"', '\\"')
        self.assertIn('ExecStart="%s"' % quoted, self.read(self.unit_path()).splitlines())

    def test_reinstall_removes_first_and_keeps_the_base_url(self):
        self.write_config("BaseURL=https://own.example\nCryptokiLibrary=x.so\n")
        with open(self.unit_path(), "w") as f:
            f.write("[Unit]\nDescription=old\n")
        # Still stopping after 10 s (40 polls): the old service goes in the end,
        # and the new one is installed.
        with open(os.path.join(self.state, "active"), "w") as f:
            f.write("40")
        result = self.run_exe("/install")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr,
                         "Service signalled for removal, waiting for it to stop"
                         + "." * 40 + "... done!\nService installed successfully!\n")
        self.assertEqual(self.read(self.config),
                         "BaseURL=https://own.example\nCryptokiLibrary=x.so\n")
        self.assertIn("Type=notify", self.read(self.unit_path()))
        self.assertEqual(self.systemctl_log(), [
            "disable --now veskanvav.service", "daemon-reload",
            *["is-active --quiet veskanvav.service"] * 41,
            "daemon-reload", "enable --now veskanvav.service"])

    def test_uninstall(self):
        cases = [
            # (unit present, polls still active, exit code, standard error)
            (False, 0, 0, ""),
            (True, 0, 0, "Service signalled for removal, waiting for it to stop... done!\n"),
            # A stop that takes more than 30 s (120 polls of 250 ms).
            (True, 1000, 1, "Service signalled for removal, waiting for it to stop"
             + "." * 120 + "error!\nThe service has not stopped yet...\n"),
        ]
        for present, active, code, stderr in cases:
            with self.subTest(present=present, active=active):
                for name in ("log", "active"):
                    if os.path.exists(os.path.join(self.state, name)):
                        os.remove(os.path.join(self.state, name))
                if present:
                    with open(self.unit_path(), "w") as f:
                        f.write("[Unit]\n")
                with open(os.path.join(self.state, "active"), "w") as f:
                    f.write(str(active))
                self.write_config("BaseURL=https://own.example\n")
                result = self.run_exe("/uninstall")
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(result.stderr, stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(self.unit_path()))
                # The configuration stays.
                self.assertEqual(self.read(self.config), "BaseURL=https://own.example\n")
                if not present:
                    self.assertEqual(self.systemctl_log(), [])

    def test_failures_name_the_step_and_give_its_code(self):
        cases = [
            # (environment change, expected line start, exit code)
            ({"FAKE_FAIL": "enable"}, "ERROR: systemctl enable: ", 4),
            ({"FAKE_FAIL": "daemon-reload"}, "ERROR: systemctl daemon-reload: ", 4),
            ({"VESKANVAV_SYSTEMCTL": os.path.join("/nonexistent", "systemctl")},
             "ERROR: systemctl daemon-reload: ", 2),
            ({"VESKANVAV_UNIT_DIR": "/nonexistent/units"}, "ERROR: open: ", 2),
        ]
        for change, line, code in cases:
            with self.subTest(change=change):
                env = dict(self.env)
                self.env.update(change)
                try:
                    result = self.run_exe("/install")
                finally:
                    self.env = env
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertTrue(result.stderr.startswith(line), result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertNotIn("successfully", result.stderr)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv[1])
    rest = sys.argv[2:]
    if rest and not rest[0].startswith("-"):
        VREADER = rest[0] if rest[0] != "none" else None
        rest = rest[1:]
    unittest.main(argv=[sys.argv[0], *rest])
