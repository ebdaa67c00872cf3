#!/usr/bin/env python3
"""The MSI under Wine, for real: built with packaging/windows/make-msi.sh from
this build's veskanvav.exe and messages.dll with the test server's CA (twice,
with two build numbers), installed with msiexec in a Wine prefix of its own,
upgraded and uninstalled.

    msi_wine_test.py --bin-dir DIR --vreader vreader.dll --probe event_source_probe.exe
                     --version X.Y.Z --work DIR [unittest args]

DIR holds veskanvav.exe and messages.dll. Exit status 77 when Wine cannot run.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "testserver"))
sys.path.insert(0, os.path.join(REPO, "tools"))
import mc_table  # noqa: E402
from testserver_client import EXCHANGE, TOKEN_INFO, TestServer  # noqa: E402

MAKE_MSI = os.path.join(REPO, "packaging", "windows", "make-msi.sh")
ARGS = None
WINE = None
CONFIG_KEY = r"HKLM\Software\Halvirn Veskan VAV Revivirozuvu"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\VeskanVAV"
SOURCE = "Halvirn Veskan VAV"
SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\" + SOURCE
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
FOLDER = r"C:\Program Files\Veskan VAV"
DEFAULT_BASE_URL = "https://vav.veskan.example"


def catalog():
    """{symbol: (message id, {language: text})} from the catalog's source, read
    as the build reads it (tools/mc_table.py); texts without their "%0"."""
    with open(os.path.join(REPO, "events", "messages.mc"), encoding="utf-8") as f:
        messages, _, _ = mc_table.parse_mc(f.read())
    return {
        symbol: (f"0x{mid:08X}", {lang: text.removesuffix("%0") for lang, text in texts.items()})
        for mid, (symbol, texts) in messages.items()
    }


def process_running(fragment):
    """Whether a process whose command line holds fragment runs."""
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if fragment in f.read():
                    return True
        except OSError:
            pass
    return False


class Wine:
    """A Wine prefix of the test's own with a persistent server."""

    def __init__(self, prefix):
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": prefix, "WINEARCH": "win64", "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml=", "LANG": "en_US.UTF-8"})
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES"):
            self.env.pop(name, None)
        self.prefix = prefix
        self.daemons_log = prefix.rstrip("/") + ".daemons.log"

    def boot(self):
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            if self.run("wineboot", "-i", timeout=300).returncode != 0:
                return False
            self.run("wineserver", "-w", timeout=120)
        self.run("wineserver", "-k", timeout=60)
        self.run("wineserver", "-w", timeout=60)
        if self.run("wineserver", "-p", timeout=60).returncode != 0:
            return False
        # Wine's services start here and keep this output, and so does every
        # service started later: each event the service reports shows up in it.
        with open(self.daemons_log, "wb") as log:
            return subprocess.run(["wine", "cmd", "/c", "exit", "0"],
                                  env=dict(self.env, WINEDEBUG="-all,+eventlog,fixme+advapi"),
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                  timeout=300).returncode == 0

    def daemons_tail(self, lines=60):
        try:
            with open(self.daemons_log, encoding="utf-8", errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError as error:
            return str(error)

    def stop(self):
        self.run("wineserver", "-k", timeout=60)
        self.run("wineserver", "-w", timeout=60)

    def run(self, *args, timeout=120, **env):
        # Output through a file, never a pipe: a pipe to a cold Wine server can hang.
        with tempfile.TemporaryFile() as out:
            result = subprocess.run(list(args), env=dict(self.env, **env),
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=timeout)
            out.seek(0)
            result.stdout = out.read().decode("utf-8", "replace").replace("\r", "")
        return result

    def unix_path(self, windows_path):
        return self.run("wine", "winepath", "-u", windows_path).stdout.strip()

    def reg_values(self, key):
        """{name: (type, data)} of a key, or None when it does not exist."""
        result = self.run("wine", "reg", "query", key)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            match = re.match(r"^    (.+?)    (REG_\w+)    ?(.*)$", line)
            if match:
                values[match.group(1)] = (match.group(2), match.group(3))
        return values

    def service_state(self):
        """The state number of VeskanVAV from `sc query`, or None without it."""
        match = re.search(r"STATE\s*:\s*(\d+)", self.run("wine", "sc", "query", "VeskanVAV").stdout)
        return int(match.group(1)) if match else None


def wait_for(what, predicate, timeout=60.0, step=0.25, evidence=None):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what +
                                 ("\n" + evidence() if evidence else ""))
        time.sleep(step)


class Msi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.work, exist_ok=True)
        cls.folder = tempfile.mkdtemp(prefix="vav-msi-", dir=ARGS.work)
        cls.server = TestServer.start(os.path.join(cls.folder, "ca"), hold=300,
                                      state_dir=os.path.join(ARGS.work, "testserver-state"))
        major, minor, build = ARGS.version.split(".")
        cls.versions = [ARGS.version, "%s.%s.%d" % (major, minor, int(build) + 1)]
        cls.msis = [cls.make_msi(version) for version in cls.versions]
        # The card library: a virtual reader with one empty reader, found by the
        # service (which has no environment of ours) through the file beside it.
        cls.vreader = os.path.join(cls.folder, "vreader", "vreader.dll")
        os.makedirs(os.path.dirname(cls.vreader))
        shutil.copy2(ARGS.vreader, cls.vreader)
        readers = os.path.join(cls.folder, "readers")
        os.makedirs(os.path.join(readers, "reader0"))
        with open(os.path.join(readers, "readers"), "w") as f:
            f.write("1\n")
        with open(os.path.join(os.path.dirname(cls.vreader), "vreader.conf"), "w") as f:
            f.write("root=%s\n" % readers)
        cls.wine = WINE

    @classmethod
    def tearDownClass(cls):
        cls.wine.stop()
        cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def make_msi(cls, version):
        out = os.path.join(cls.folder, "veskanvav-%s-x64.msi" % version)
        result = subprocess.run(
            ["bash", MAKE_MSI, "--bin-dir", ARGS.bin_dir, "--version", version, "--ca-dir",
             cls.server.info["ca_dir"], "--display-name", "Halvirn/Veskan VAV communicator",
             "--description", "Test build " + version, "--work", os.path.join(cls.folder, "work"),
             "--out", out], capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr
        return out

    def setUp(self):
        self.server.reset()
        self.wine.run("wine", "reg", "delete", CONFIG_KEY, "/f")

    def tearDown(self):
        for msi in self.msis:
            self.wine.run("wine", "msiexec", "/x", msi, "/qn", timeout=300)

    def msiexec(self, *args, **env):
        result = self.wine.run("wine", "msiexec", *args, "/qn", timeout=300, **env)
        self.assertEqual(result.returncode, 0, result.stdout)

    def products(self):
        """DisplayVersion of each installed product of ours."""
        listing = self.wine.run("wine", "reg", "query", UNINSTALL_KEY).stdout
        versions = []
        for key in re.findall(r"^(HKEY_LOCAL_MACHINE\\.*\\Uninstall\\.+)$", listing, re.M):
            values = self.wine.reg_values(key) or {}
            if values.get("DisplayName", ("", ""))[1] == "Halvirn/Veskan VAV communicator":
                versions.append(values.get("DisplayVersion", ("", ""))[1])
        return versions

    def stop_service(self):
        """Stops the service and waits until its process has ended. Windows
        Installer does this itself before it replaces or removes the files
        (ServiceControl with Wait); Wine's msiexec sends the stop but goes on
        at once, and then finds the executable still in use."""
        self.wine.run("wine", "sc", "stop", "VeskanVAV")
        wait_for("the service to stop", lambda: self.wine.service_state() == 1)
        wait_for("its process to end", lambda: not process_running(b"Veskan VAV\\veskanvav.exe"))

    def wait_running(self):
        wait_for("the service to run", lambda: self.wine.service_state() == 4)

    def token_documents(self):
        return [r["body"] for r in self.server.requests(TOKEN_INFO) if r["status"] == 200]

    def wait_posts(self, what, at_least):
        """Waits until the server has taken at least that many card lists, all
        empty (a service may post its list again, say after a card service
        outage); when it has not, says what it got and what the service
        reported."""
        def evidence():
            requests = [(path, r["status"], r["body"][:200])
                        for path in (TOKEN_INFO, EXCHANGE) for r in self.server.requests(path)]
            return ("service state %s\nrequests: %r\nservice output (last lines):\n%s"
                    % (self.wine.service_state(), requests, self.wine.daemons_tail()))
        def posted():
            documents = self.token_documents()
            self.assertEqual(set(documents) | {"[]"}, {"[]"}, documents)
            return len(documents) >= at_least
        wait_for(what, posted, evidence=evidence)

    def test_install_upgrade_and_uninstall(self):
        vreader = "Z:" + self.vreader.replace("/", "\\")
        base_url = self.server.info["base_url"]
        self.msiexec("/i", self.msis[0], "BASEURL=" + base_url, "PROXYURL=-",
                     "CRYPTOKILIBRARY=" + vreader)
        config = {"BaseURL": ("REG_SZ", base_url), "ProxyURL": ("REG_SZ", "-"),
                  "CryptokiLibrary": ("REG_SZ", vreader)}
        self.assertEqual(self.wine.reg_values(CONFIG_KEY), config)
        folder = self.wine.unix_path(FOLDER)
        served = sorted(f for f in os.listdir(self.server.info["ca_dir"])
                        if not os.path.islink(os.path.join(self.server.info["ca_dir"], f)))
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "ca"))), served)
        self.assertEqual(sorted(os.listdir(folder)), ["ca", "messages.dll", "veskanvav.exe"])

        # The service runs and posts the empty card list, trusting the CA
        # that the package put beside it.
        self.wait_running()
        self.wait_posts("the first post", 1)
        # Set up as "/install" does: the installed executable has given it its
        # texts in the system's language and its quoted path.
        texts = catalog()
        service = self.wine.reg_values(SERVICE_KEY)
        self.assertEqual(service["DisplayName"][1], texts["MSG_DISPLAY_NAME"][1]["English"])
        self.assertEqual(service["Description"][1], texts["MSG_DESCRIPTION"][1]["English"])
        self.assertEqual(service["ImagePath"][1], '"%s\\veskanvav.exe"' % FOLDER)
        self.assertEqual(service["Start"], ("REG_DWORD", "0x2"))
        self.assertEqual(service["DependOnService"], ("REG_MULTI_SZ", r"SCardSvr\0eventlog"))
        self.assertEqual(service["ObjectName"], ("REG_SZ", "LocalSystem"))
        self.assertEqual(service["PreshutdownTimeout"], ("REG_DWORD", "0x7530"))

        # The event source names the installed message file, which renders
        # the events in the user's language.
        messages = FOLDER + "\\messages.dll"
        stopped_id, stopped = texts["MSG_SERVICE_STOPPED"]
        for lang, language in (("en_US.UTF-8", "English"), ("nl_NL.UTF-8", "Dutch")):
            probe = self.wine.run("wine", ARGS.probe,
                                  SOURCE, stopped_id, LANG=lang)
            self.assertEqual(probe.returncode, 0, probe.stdout)
            lines = dict(line.split("=", 1) for line in probe.stdout.splitlines() if "=" in line)
            self.assertEqual(lines, {"EventMessageFile": messages, "CategoryMessageFile": messages,
                                     "CategoryCount": "5", "TypesSupported": "7",
                                     "Text": stopped[language]}, language)

        # The next build number replaces the first: one product, one service,
        # running with the configuration it had.
        # Installed on a Dutch system this time.
        before = len(self.token_documents())
        self.stop_service()
        self.msiexec("/i", self.msis[1], LANG="nl_NL.UTF-8")
        self.assertEqual(self.products(), [self.versions[1]])
        self.assertEqual(self.wine.reg_values(CONFIG_KEY), config)
        self.assertEqual(self.wine.reg_values(SERVICE_KEY)["DisplayName"][1],
                         texts["MSG_DISPLAY_NAME"][1]["Dutch"])
        self.wait_running()
        # The old service's final post, then the new one's first.
        self.wait_posts("the posts around the upgrade", before + 2)

        self.stop_service()
        self.msiexec("/x", self.msis[1])
        self.assertEqual(self.products(), [])
        self.assertIsNone(self.wine.service_state())
        self.assertFalse(os.path.exists(folder), list(os.walk(folder)) if os.path.exists(folder) else None)
        self.assertIsNone(self.wine.reg_values(SOURCE_KEY))
        self.assertEqual(self.wine.reg_values(CONFIG_KEY), config)

    def test_without_properties_the_default_server_is_written_and_kept(self):
        self.msiexec("/i", self.msis[0])
        self.assertEqual(self.wine.reg_values(CONFIG_KEY),
                         {"BaseURL": ("REG_SZ", DEFAULT_BASE_URL)})
        self.msiexec("/x", self.msis[0])
        self.assertEqual(self.wine.reg_values(CONFIG_KEY),
                         {"BaseURL": ("REG_SZ", DEFAULT_BASE_URL)})


def main():
    global ARGS, WINE
    parser = argparse.ArgumentParser()
    for name in ("bin-dir", "vreader", "probe", "version", "work"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    if shutil.which("wine") is None or shutil.which("wixl") is None:
        print("SKIPPED: wine or wixl is not installed (tools/install-deps.sh)")
        sys.exit(77)
    os.makedirs(ARGS.work, exist_ok=True)
    WINE = Wine(os.path.join(ARGS.work, "wineprefix"))
    if not WINE.boot():
        print("SKIPPED: Wine does not start")
        WINE.stop()
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
