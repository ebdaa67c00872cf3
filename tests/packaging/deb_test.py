#!/usr/bin/env python3
"""The Debian package, for real: built with packaging/linux/make-deb.sh from
this build's executable and the test server's CA, checked with lintian and
systemd-analyze, installed with dpkg in this machine, its executable run as the
service's user against the test server and the virtual card reader, upgraded,
removed and purged.

    deb_test.py --exe veskanvav --unit veskanvav.service --vreader libvreader.so
                --card-tool vreader-card --version X.Y.Z --work DIR [unittest args]

Needs root (dpkg); exit status 77 without it, or when a package "veskanvav" is
installed already (the test would replace someone's installation).
"""
import argparse
import grp
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "testserver"))
from testserver_client import TOKEN_INFO, TestServer  # noqa: E402

MAKE_DEB = os.path.join(REPO, "packaging", "linux", "make-deb.sh")
ARGS = None
USER = "veskanvav"
EXE = "/usr/lib/veskanvav/veskanvav"
UNIT = "/lib/systemd/system/veskanvav.service"
CONF = "/etc/veskanvav/veskanvav.conf"
CA = "/etc/veskanvav/ca"
LABEL = "VAV-pas 00042"


def run(*args, check=True, **options):
    result = subprocess.run(list(args), capture_output=True, text=True, **options)
    if check and result.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (" ".join(args), result.returncode,
                                                          result.stdout, result.stderr))
    return result


def dpkg(*args):
    """dpkg, waiting while another package tool holds its lock."""
    for _ in range(120):
        result = run("dpkg", *args, check=False)
        if "lock" not in result.stderr or result.returncode == 0:
            return result
        time.sleep(1)
    return result


def read(path):
    with open(path) as f:
        return f.read()


def installed_version():
    result = run("dpkg-query", "-W", "-f=${Status} ${Version}", "veskanvav", check=False)
    words = result.stdout.split()
    return words[-1] if result.returncode == 0 and "installed" in words[:3] else None


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.work, exist_ok=True)
        cls.folder = tempfile.mkdtemp(prefix="vav-deb-", dir=ARGS.work)
        os.chmod(cls.folder, 0o755)
        cls.server = TestServer.start(os.path.join(cls.folder, "ca"), hold=300,
                                      state_dir=os.path.join(ARGS.work, "testserver-state"))
        major, minor, build = ARGS.version.split(".")
        cls.versions = [ARGS.version, "%s.%s.%d" % (major, minor, int(build) + 1)]
        cls.debs = [cls.make_deb(version) for version in cls.versions]

    @classmethod
    def tearDownClass(cls):
        if installed_version() is not None:
            dpkg("--purge", "veskanvav")
        cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def make_deb(cls, version):
        out = os.path.join(cls.folder, "veskanvav_%s_amd64.deb" % version)
        run("bash", MAKE_DEB, "--exe", ARGS.exe, "--unit", ARGS.unit, "--version", version,
            "--ca-dir", cls.server.info["ca_dir"], "--work", os.path.join(cls.folder, "work"),
            "--out", out)
        return out

    def tearDown(self):
        if installed_version() is not None:
            dpkg("--purge", "veskanvav")

    def install(self, index):
        result = dpkg("-i", self.debs[index])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(installed_version(), self.versions[index])

    def test_an_empty_ca_folder_is_refused_unless_for_tests(self):
        work = os.path.join(self.folder, "empty-ca")
        os.makedirs(work)
        common = ["bash", MAKE_DEB, "--exe", ARGS.exe, "--unit", ARGS.unit, "--version",
                  ARGS.version, "--work", os.path.join(work, "work")]
        for ca_dir in ("", work):
            with self.subTest(ca_dir=ca_dir):
                out = os.path.join(work, "refused.deb")
                result = run(*common, "--ca-dir", ca_dir, "--out", out, check=False)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertFalse(os.path.exists(out))
        self.assertIn("--test-build", run(*common, "--ca-dir", "", "--out", out,
                                          check=False).stderr)
        out = os.path.join(work, "test.deb")
        run(*common, "--ca-dir", "", "--out", out, "--test-build")
        self.assertTrue(os.path.exists(out))

    def test_lintian_reports_no_error(self):
        result = run("lintian", "--tag-display-limit", "0", "-I", self.debs[0], check=False)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIP]: ", line)]
        sys.stderr.write("\nlintian:\n  %s\n" % ("\n  ".join(tags) or "(nothing)"))
        self.assertEqual([t for t in tags if t.startswith("E: ")], [], result.stdout)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_install_places_files_user_and_conffile(self):
        self.install(0)
        self.assertTrue(os.access(EXE, os.X_OK))
        # On root's PATH, as the administrator types it.
        on_path = run("veskanvav", "/version", env=dict(os.environ, PATH="/usr/sbin:/usr/bin"))
        self.assertEqual(on_path.stdout, "veskanvav %s\n" % ARGS.version)
        # "ca" beside the executable is the CA folder in /etc, with its hash links.
        self.assertEqual(os.readlink(os.path.join(os.path.dirname(EXE), "ca")), CA)
        served = sorted(f for f in os.listdir(self.server.info["ca_dir"])
                        if not os.path.islink(os.path.join(self.server.info["ca_dir"], f)))
        self.assertEqual(sorted(f for f in os.listdir(CA) if not os.path.islink(
            os.path.join(CA, f))), served)
        self.assertTrue(any(re.match(r"^[0-9a-f]{8}\.0$", f) for f in os.listdir(CA)))

        user = pwd.getpwnam(USER)
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, USER)
        info = os.stat(CONF)
        self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)),
                         (0, user.pw_gid, 0o640))
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "veskanvav").stdout
        self.assertIn(CONF, conffiles)
        self.assertIn("BaseURL=https://vav.veskan.example", read(CONF).splitlines())
        # Enabled by deb-systemd-helper, also where systemd does not run.
        self.assertEqual(os.readlink("/etc/systemd/system/multi-user.target.wants/"
                                     "veskanvav.service"), UNIT)
        for path in ("/usr/lib/sysusers.d/veskanvav.conf",
                     "/usr/share/veskanvav/card-middleware.conf"):
            self.assertTrue(os.path.isfile(path), path)
        # The drop-in is there to be copied; the unit stays strict.
        self.assertFalse(os.path.exists("/etc/systemd/system/veskanvav.service.d"))

    def test_unit_verifies_and_its_sandbox_rates_ok(self):
        self.install(0)
        result = run("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        result = run("systemd-analyze", "security", "--offline=true", "--no-pager", UNIT)
        match = re.search(r"Overall exposure level for veskanvav\.service: ([0-9.]+) (\w+)",
                          result.stdout)
        self.assertIsNotNone(match, result.stdout)
        sys.stderr.write("\nsystemd-analyze security: exposure %s %s\n"
                         % (match.group(1), match.group(2)))
        self.assertLessEqual(float(match.group(1)), 2.0, result.stdout)

    def test_installed_executable_as_the_service_user_posts_the_card(self):
        self.install(0)
        # What the service's user can reach: a folder of the test's own.
        work = os.path.join(self.folder, "run")
        os.makedirs(work, mode=0o755)
        vreader = os.path.join(work, "libvreader.so")
        shutil.copy2(ARGS.vreader, vreader)
        root = os.path.join(work, "readers")
        run(ARGS.card_tool, "init", root, "1")
        run(ARGS.card_tool, "insert", root, "0", "--label", LABEL)
        config = os.path.join(work, "veskanvav.conf")
        with open(config, "w") as f:
            f.write("BaseURL=%s\nProxyURL=-\nCryptokiLibrary=%s\n"
                    % (self.server.info["base_url"], vreader))
        run("chmod", "-R", "a+rX", work)
        # What systemd's RuntimeDirectory would give it: a folder it owns.
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime)
        shutil.chown(runtime, USER, USER)
        log = open(os.path.join(work, "stderr.txt"), "w+")
        self.server.reset()
        process = subprocess.Popen(
            ["runuser", "-u", USER, "--", "env", "-i", "VESKANVAV_CONFIG=" + config,
             "VREADER_ROOT=" + root, "RUNTIME_DIRECTORY=" + runtime, "LANG=C",
             "PATH=/usr/bin:/bin", EXE],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        try:
            record = self.server.wait_request(0, path=TOKEN_INFO, timeout=30)
            self.assertIsNotNone(record, "no document posted")
            self.assertEqual(record["status"], 200)
            document = json.loads(record["body"])
            self.assertEqual([d["token"]["label"] for d in document], [LABEL])
            # The stop goes to the service itself: runuser would end with the
            # signal rather than pass on the service's exit code.
            service = int(read("/proc/%d/task/%d/children" % (process.pid, process.pid)).split()[0])
            os.kill(service, signal.SIGTERM)
            self.assertEqual(process.wait(timeout=30), 0)
            final = self.server.requests(TOKEN_INFO)[-1]
            self.assertEqual(final["body"], "[]")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            log.seek(0)
            output = log.read()
            log.close()
        self.assertNotIn("ERROR", output)

    def test_upgrade_keeps_the_conffile_remove_keeps_it_purge_removes_all(self):
        self.install(0)
        with open(CONF, "a") as f:
            f.write("ProxyURL=-\n")
        edited = read(CONF)
        self.install(1)
        self.assertEqual(read(CONF), edited)
        self.assertEqual(stat.S_IMODE(os.stat(CONF).st_mode), 0o640)

        result = dpkg("-r", "veskanvav")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(os.path.exists(EXE))
        self.assertFalse(os.path.exists(UNIT))
        self.assertEqual(read(CONF), edited)

        result = dpkg("-P", "veskanvav")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(os.path.exists("/etc/veskanvav"))
        self.assertFalse(os.path.lexists("/etc/systemd/system/multi-user.target.wants/"
                                         "veskanvav.service"))
        self.assertNotIn(CONF, run("dpkg-statoverride", "--list").stdout)
        # Nothing left that belongs to the user (which stays, as Debian's do).
        user = pwd.getpwnam(USER)
        left = run("find", "/etc", "/usr", "/lib", "/var", "-xdev", "(", "-uid",
                   str(user.pw_uid), "-o", "-gid", str(user.pw_gid), ")", "-print",
                   check=False).stdout
        self.assertEqual(left, "")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("exe", "unit", "vreader", "card-tool", "version", "work"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("SKIPPED: the package tests install with dpkg and need root")
        sys.exit(77)
    if installed_version() is not None:
        print("SKIPPED: a package veskanvav is installed on this machine; the test would "
              "replace it")
        sys.exit(77)
    for tool in ("dpkg-deb", "lintian", "systemd-analyze", "runuser"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is not installed (tools/install-deps.sh)" % tool)
            sys.exit(77)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
