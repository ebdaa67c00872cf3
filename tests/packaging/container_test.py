#!/usr/bin/env python3
"""The Debian package under a real systemd: a Debian 12 root file system
(debootstrap, kept in the build tree and made again only when it is missing)
booted with systemd-nspawn, the .deb installed in it with dpkg, the service
started by its postinst in its sandbox against the test server and a virtual
card reader on this machine, a command answered, the stop with its final post,
the sandbox's exposure figure, and what the package's drop-in for card
middleware changes.

    container_test.py --exe veskanvav --unit veskanvav.service --vreader libvreader.so
                      --card-tool vreader-card --version X.Y.Z --cache DIR --work DIR
                      [unittest args]
    container_test.py --prefetch DIR   only downloads the packages into the cache DIR

The container shares this machine's network (the test server listens on
localhost) and sees the test's folder as /vav. Its root is mounted read-only
under a tmpfs overlay, so the cached root stays clean. Needs root and
debootstrap, systemd-nspawn and nsenter (exit status 77 without them).
"""
import argparse
import base64
import glob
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

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "testserver"))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import elf_stack  # noqa: E402
from testserver_client import EXCHANGE, TOKEN_INFO, TestServer  # noqa: E402

MAKE_DEB = os.path.join(REPO, "packaging", "linux", "make-deb.sh")
ARGS = None
CONTAINER = None
SUITE = "bookworm"
# What the root holds beside minbase: systemd as its init, and then the
# package's own dependencies, read from the .deb.
BOOT = ["systemd", "systemd-sysv", "dbus"]
NSPAWN_RUN = "/run/systemd/nspawn"
LABEL = "VAV-pas 00042"
EXPOSURE = re.compile(r"Overall exposure level for veskanvav\.service: ([0-9.]+) (\w+)")
# The strict unit's figure under Debian 12's systemd; the sandbox may only get stricter.
STRICT_EXPOSURE = 1.1


def run(args, check=True, timeout=120, **options):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **options)
    if check and result.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (" ".join(args), result.returncode,
                                                          result.stdout, result.stderr))
    return result


def wait_for(what, probe, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


def apt_mirror():
    """The Debian mirror this machine's apt uses (the only one CI reaches)."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for stanza in f.read().split("\n\n"):
                fields = dict(re.findall(r"^(\w[\w-]*):\s*(.*)$", stanza, re.M))
                if ("deb" in fields.get("Types", "").split()
                        and SUITE in fields.get("Suites", "").split()
                        and "security" not in fields.get("URIs", "")):
                    return fields["URIs"].split()[0]
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    match = re.match(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+" + SUITE + r"\s", line)
                    if match:
                        return match.group(1)
    return "http://deb.debian.org/debian"


def dependencies(deb):
    """The packages a .deb depends on (the first of each alternative)."""
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    return [re.split(r"[\s(:]", item.split("|")[0].strip())[0]
            for item in depends.split(",") if item.strip()]


def prefetch(cache):
    """Downloads what the root needs into the cache, without making it: the
    download is most of the first run's time and needs no CPU, so a caller may
    start it early, beside a build."""
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    target = tempfile.mkdtemp(prefix="prefetch-", dir=cache)
    try:
        run(["debootstrap", "--download-only", "--variant=minbase", "--include=" + ",".join(BOOT),
             "--cache-dir=" + debs, SUITE, target, apt_mirror()], timeout=1800)
    finally:
        shutil.rmtree(target, ignore_errors=True)


def root_file_system(cache, packages):
    """The cached root, made with debootstrap when it is missing or was made
    for another package list. Returns its path."""
    root = os.path.join(cache, "root")
    stamp = os.path.join(cache, "root.stamp")
    include = sorted(set(packages))
    wanted = "%s %s\n" % (SUITE, ",".join(include))
    if os.path.exists(stamp) and os.path.exists(os.path.join(root, "usr/lib/systemd/systemd")):
        with open(stamp) as f:
            if f.read() == wanted:
                return root
    started = time.monotonic()
    partial = root + ".partial"
    if os.path.exists(stamp):
        os.unlink(stamp)
    shutil.rmtree(partial, ignore_errors=True)
    shutil.rmtree(root, ignore_errors=True)
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    run(["debootstrap", "--variant=minbase", "--include=" + ",".join(include),
         "--cache-dir=" + debs, SUITE, partial, apt_mirror()], timeout=1800)
    # Name resolution of the test server's "localhost" without a resolver.
    with open(os.path.join(partial, "etc/hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost ip6-localhost\n")
    with open(os.path.join(partial, "etc/hostname"), "w") as f:
        f.write("vavtest\n")
    os.rename(partial, root)
    with open(stamp, "w") as f:
        f.write(wanted)
    sys.stderr.write("\ncontainer: root file system made in %.0f s\n"
                     % (time.monotonic() - started))
    return root


def descendants(pid):
    found = []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return found
    for child in children:
        found.append(child)
        found.extend(descendants(child))
    return found


def namespace_init(pid):
    """The process among pid's descendants that is PID 1 of its own namespace."""
    for candidate in descendants(pid):
        try:
            with open("/proc/%d/status" % candidate) as f:
                for line in f:
                    if line.startswith("NSpid:"):
                        ids = line.split()[1:]
                        if len(ids) >= 2 and ids[-1] == "1":
                            return candidate
        except OSError:
            pass
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


class Container:
    """One booted container. stop() leaves nothing behind: no process, no
    mount; a state file lets the next run clean up after a run that was killed."""

    def __init__(self, cache, root, binds):
        self.cache = cache
        self.state = os.path.join(cache, "running.json")
        self.clean_up_after_killed_run()
        self.stopped = False
        self.mounted = False
        if not os.path.ismount(NSPAWN_RUN):
            os.makedirs(NSPAWN_RUN, exist_ok=True)
            run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", NSPAWN_RUN])
            self.mounted = True
        self.log = open(os.path.join(cache, "console.log"), "w")
        self.process = subprocess.Popen(
            ["systemd-nspawn", "-b", "--register=no", "--keep-unit", "--volatile=overlay",
             "--console=read-only", "-M", "vavtest", "-D", root]
            + ["--bind=%s:%s" % (source, target) for source, target in binds],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.init = None
        self.save_state()
        try:
            self.init = wait_for("the container's init",
                                 lambda: self.process.poll() is None and
                                 namespace_init(self.process.pid) or self.exited(), 60)
            self.save_state()
            wait_for("the container's boot", self.booted, 180)
        except BaseException:
            self.stop()
            raise

    def exited(self):
        if self.process.poll() is not None:
            with open(self.log.name) as f:
                raise AssertionError("systemd-nspawn ended with %d:\n%s"
                                     % (self.process.returncode, f.read()[-3000:]))
        return None

    def booted(self):
        self.exited()
        state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
        return state in ("running", "degraded") and state

    def save_state(self):
        with open(self.state, "w") as f:
            json.dump({"nspawn": self.process.pid, "init": self.init, "mounted": self.mounted}, f)

    def clean_up_after_killed_run(self):
        if not os.path.exists(self.state):
            return
        with open(self.state) as f:
            state = json.load(f)
        for key in ("init", "nspawn"):
            pid = state.get(key)
            if pid and alive(pid):
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        command = f.read()
                except OSError:
                    continue
                if b"systemd" in command:
                    os.kill(pid, signal.SIGKILL)
        if state.get("mounted") and os.path.ismount(NSPAWN_RUN):
            run(["umount", NSPAWN_RUN], check=False)
        os.unlink(self.state)

    def run(self, *args, check=True, input=None, timeout=120):
        return run(["nsenter", "-t", str(self.init), "-a", "env", "-i",
                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "SYSTEMD_PAGER=", *args],
                   check=check, input=input, timeout=timeout)

    def stop(self):
        if self.stopped:
            return
        self.stopped = True
        if self.process.poll() is None:
            # systemd-nspawn powers a booted container off on SIGTERM.
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                if self.init is not None and alive(self.init):
                    os.kill(self.init, signal.SIGKILL)
                self.process.kill()
                self.process.wait()
        self.log.close()
        if self.mounted:
            run(["umount", NSPAWN_RUN], check=False)
        if os.path.exists(self.state):
            os.unlink(self.state)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.work, exist_ok=True)
        os.makedirs(ARGS.cache, exist_ok=True)
        # What a killed run left; the test runs alone (RUN_SERIAL).
        for old in glob.glob(os.path.join(ARGS.work, "vav-container-*")):
            shutil.rmtree(old, ignore_errors=True)
        cls.folder = tempfile.mkdtemp(prefix="vav-container-", dir=ARGS.work)
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.server = TestServer.start(os.path.join(cls.folder, "ca"), hold=300,
                                      state_dir=os.path.join(ARGS.work, "testserver-state"))
        cls.addClassCleanup(cls.server.stop)
        cls.deb = os.path.join(cls.folder, "veskanvav.deb")
        run(["bash", MAKE_DEB, "--exe", ARGS.exe, "--unit", ARGS.unit, "--version",
             ARGS.version, "--ca-dir", cls.server.info["ca_dir"], "--work",
             os.path.join(cls.folder, "work"), "--out", cls.deb])
        cls.root = root_file_system(ARGS.cache, BOOT + dependencies(cls.deb))
        # The card library and its readers, seen in the container as /vav.
        shutil.copy2(ARGS.vreader, os.path.join(cls.folder, "libvreader.so"))
        elf_stack.copy_with_executable_stack(
            ARGS.vreader, os.path.join(cls.folder, "libvreader-execstack.so"))
        with open(os.path.join(cls.folder, "vreader.conf"), "w") as f:
            f.write("root=/vav/readers\n")
        cls.readers = os.path.join(cls.folder, "readers")
        run([ARGS.card_tool, "init", cls.readers, "1"])
        run(["chmod", "-R", "a+rX", cls.folder])
        global CONTAINER
        CONTAINER = cls.container = Container(ARGS.cache, cls.root, [(cls.folder, "/vav")])
        cls.addClassCleanup(cls.container.stop)

    def configure(self, library):
        self.container.run("sh", "-c", "mkdir -p /etc/veskanvav && cat > "
                           "/etc/veskanvav/veskanvav.conf",
                           input="BaseURL=%s\nProxyURL=-\nCryptokiLibrary=/vav/%s\n"
                           % (self.server.info["base_url"], library))

    def install(self):
        """Installs the package over a configuration that is there already, as
        an administrator's tooling does; its postinst starts the service."""
        if self.container.run("dpkg-query", "-W", "veskanvav", check=False).returncode == 0:
            return
        self.configure("libvreader.so")
        self.container.run("dpkg", "--force-confold", "-i", "/vav/veskanvav.deb", timeout=300)

    def service(self, *properties):
        """The unit's properties; a property shown on several lines gives
        their values in sorted order, joined by "; "."""
        text = self.container.run("systemctl", "show", "veskanvav",
                                  *("-p" + p for p in properties)).stdout
        values = {}
        for line in text.splitlines():
            name, _, value = line.partition("=")
            values.setdefault(name, []).append(value)
        return {name: "; ".join(sorted(v)) for name, v in values.items()}

    def exposure(self):
        text = self.container.run("systemd-analyze", "security", "--no-pager", "veskanvav",
                                  check=False).stdout
        match = EXPOSURE.search(text)
        self.assertIsNotNone(match, text)
        return float(match.group(1)), text

    def wait_document(self, index):
        record = self.server.wait_request(index, path=TOKEN_INFO, timeout=30)
        self.assertIsNotNone(record, "no token information document number %d" % index)
        self.assertEqual(record["status"], 200)
        return record["body"]

    def journal(self):
        return self.container.run("journalctl", "-u", "veskanvav", "--no-pager", "-o",
                                  "cat").stdout

    def test_a_installed_service_runs_in_its_sandbox_from_start_to_stop(self):
        self.server.reset()
        self.install()
        self.assertEqual(self.container.run("systemctl", "is-enabled", "veskanvav").stdout.strip(),
                         "enabled")
        self.assertEqual(self.wait_document(0), "[]")
        self.assertEqual(self.service("ActiveState", "SubState"),
                         {"ActiveState": "active", "SubState": "running"})
        # The status line follows the record, written within a second.
        wait_for("the status line after the first post", lambda: self.service("StatusText")[
            "StatusText"].startswith("Running; 0 cards; last contact "), 10)

        run([ARGS.card_tool, "insert", self.readers, "0", "--label", LABEL])
        document = json.loads(self.wait_document(1))
        self.assertEqual([d["token"]["label"] for d in document], [LABEL])
        wait_for("the status line with the card", lambda: self.service("StatusText")[
            "StatusText"].startswith("Running; 1 card; last contact "), 10)
        # The record in the unit's runtime folder, readable by the administrator.
        self.assertEqual(self.container.run("stat", "-c", "%a", "/run/veskanvav/status")
                         .stdout.strip(), "644")
        self.assertIn("cards=1\n", self.container.run("cat", "/run/veskanvav/status").stdout)
        diagnose = self.container.run("/usr/lib/veskanvav/veskanvav", "/diagnose",
                                      check=False).stdout
        self.assertRegex(diagnose, r"\n\nOK    Status record of the running service: "
                         r"/run/veskanvav/status, written ")

        # A command over the long poll, answered with the next request.
        held = wait_for("a held poll", lambda: (lambda r: r and r[-1]["status"] == 0 and len(r))(
            self.server.requests(EXCHANGE)), 30) - 1
        command = "I" + base64.b64encode(b"42").decode()
        self.server.queue(command)
        reply = self.server.wait_request(held + 1, timeout=30)
        self.assertIsNotNone(reply, "no reply to the command")
        self.assertEqual(json.loads(reply["body"][1:])["token"]["label"], LABEL)

        strict, text = self.exposure()
        sys.stderr.write("\ncontainer: systemd-analyze security, strict unit: %.1f\n" % strict)
        self.assertLessEqual(strict, STRICT_EXPOSURE, text)

        self.container.run("systemctl", "stop", "veskanvav", timeout=60)
        self.assertEqual(self.server.requests(TOKEN_INFO)[-1]["body"], "[]")
        self.assertEqual(self.service("Result", "ExecMainCode", "ExecMainStatus"),
                         {"Result": "success", "ExecMainCode": "1", "ExecMainStatus": "0"})
        self.assertNotIn("ERROR", self.journal())

    def test_b_drop_in_lets_a_library_with_an_executable_stack_load(self):
        self.install()
        self.assertFalse(self.container.run("test", "-e", "/etc/systemd/system/"
                                            "veskanvav.service.d", check=False).returncode == 0)
        strict, _ = self.exposure()
        self.configure("libvreader-execstack.so")
        self.container.run("systemctl", "restart", "veskanvav", timeout=60)
        wait_for("the strict unit to refuse the library",
                 lambda: "cannot enable executable stack" in self.journal(), 30)

        # What /diagnose tells the administrator, then what they do about it.
        diagnose = self.container.run("/usr/lib/veskanvav/veskanvav", "/diagnose",
                                      check=False).stdout
        self.assertRegex(diagnose, r"WARN  Executable stack: /vav/libvreader-execstack\.so")
        self.assertIn("/usr/share/veskanvav/card-middleware.conf", diagnose)
        self.container.run("sh", "-c", "mkdir -p /etc/systemd/system/veskanvav.service.d && "
                           "cp /usr/share/veskanvav/card-middleware.conf "
                           "/etc/systemd/system/veskanvav.service.d/ && "
                           "systemctl daemon-reload")
        self.server.reset()
        self.container.run("systemctl", "restart", "veskanvav", timeout=60)
        document = json.loads(self.wait_document(0))
        self.assertEqual([d["token"]["label"] for d in document], [LABEL])

        # ProtectClock's read access to the clock stays beside the two.
        properties = self.service("MemoryDenyWriteExecute", "PrivateDevices", "DevicePolicy",
                                  "DeviceAllow", "ProtectSystem", "NoNewPrivileges")
        self.assertEqual(properties, {
            "MemoryDenyWriteExecute": "no", "PrivateDevices": "no", "DevicePolicy": "closed",
            "DeviceAllow": "char-hidraw rw; char-rtc r; char-usb_device rw", "ProtectSystem": "strict",
            "NoNewPrivileges": "yes"})
        relaxed, text = self.exposure()
        sys.stderr.write("container: systemd-analyze security, with the drop-in: %.1f\n" % relaxed)
        self.assertGreater(relaxed, strict, text)
        self.assertLessEqual(relaxed, 2.0, text)
        self.container.run("systemctl", "stop", "veskanvav", timeout=60)
        self.assertEqual(self.service("Result")["Result"], "success")


def main():
    global ARGS
    if sys.argv[1:2] == ["--prefetch"]:
        # container_test.py --prefetch CACHE: the download alone (tools/test.sh).
        if os.geteuid() != 0 or shutil.which("debootstrap") is None:
            sys.exit(77)
        prefetch(os.path.abspath(sys.argv[2]))
        sys.exit(0)
    parser = argparse.ArgumentParser()
    for name in ("exe", "unit", "vreader", "card-tool", "version", "cache", "work"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("exe", "unit", "vreader", "card_tool", "cache", "work"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    if os.geteuid() != 0:
        print("SKIPPED: the container needs root")
        sys.exit(77)
    for tool in ("debootstrap", "systemd-nspawn", "nsenter", "dpkg-deb"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is not installed (tools/install-deps.sh)" % tool)
            sys.exit(77)
    # A stop by ctest (SIGTERM) or by hand still powers the container off; after
    # a SIGKILL the next run does it (Container.clean_up_after_killed_run).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        unittest.main(argv=[sys.argv[0], *rest])
    finally:
        if CONTAINER is not None:
            CONTAINER.stop()


if __name__ == "__main__":
    main()
