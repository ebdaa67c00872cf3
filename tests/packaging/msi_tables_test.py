#!/usr/bin/env python3
"""The permissions the MSI sets, read from the built package's tables with
msiinfo (msitools). Wine keeps no ACLs, so what Windows Installer makes of
these rows cannot be tested here; this checks that the package asks for the
right DACL on the right objects.

usage: msi_tables_test.py --package MSI [unittest arguments]
"""
import argparse
import re
import shutil
import subprocess
import sys
import unittest

CONFIG_KEY = r"Software\Halvirn Veskan VAV Revivirozuvu"
HKLM = "2"
ARGS = None

# Access masks of the SDDL right codes used here.
RIGHTS = {"FA": 0x1F01FF, "FR": 0x120089, "FW": 0x120116, "FX": 0x1200A0,
          "KA": 0xF003F, "KR": 0x20019, "KW": 0x20006, "KX": 0x20019,
          "GA": 0x10000000, "GX": 0x20000000, "GW": 0x40000000, "GR": 0x80000000}
FULL_FILE, READ_EXECUTE, FULL_KEY = "0x1F01FF", "0x1200A9", "0xF003F"


def table(name):
    """The rows of a table as dicts; [] when the package has no such table."""
    listed = subprocess.run(["msiinfo", "tables", ARGS.package], capture_output=True,
                            text=True, check=True).stdout.split()
    if name not in listed:
        return []
    text = subprocess.run(["msiinfo", "export", ARGS.package, name], capture_output=True,
                          text=True, check=True).stdout
    lines = text.replace("\r\n", "\n").rstrip("\n").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def dacl(sddl):
    """(protected, {SID: (ACE type, inheritance flags, access mask in hex)}) of a DACL
    alone; a SID with two ACEs, an owner or a SACL fails the test."""
    match = re.fullmatch(r"D:([A-Z]*)((?:\([^()]*\))+)", sddl)
    assert match, "not a DACL alone: %r" % sddl
    aces = {}
    for ace in re.findall(r"\(([^()]*)\)", match.group(2)):
        kind, flags, rights, _, _, sid = ace.split(";")
        if rights.startswith("0x"):
            mask = int(rights, 16)
        else:
            codes = re.findall(r"..", rights)
            assert "".join(codes) == rights and all(c in RIGHTS for c in codes), rights
            mask = 0
            for code in codes:
                mask |= RIGHTS[code]
        assert sid not in aces, "%s twice in %r" % (sid, sddl)
        aces[sid] = (kind, "".join(sorted(re.findall(r"..", flags))), "0x%X" % mask)
    return "P" in match.group(1), aces


class LockPermissions(unittest.TestCase):
    def test_folders_and_configuration_key_get_their_own_protected_dacl(self):
        """The install folder and its ca folder (by Directory key, so a moved
        INSTALLFOLDER is covered): SYSTEM and Administrators full control, Users
        read and execute, inherited by files and folders. The configuration key
        (every row that writes to it): SYSTEM and Administrators only. Each
        DACL protected: a folder moved to C:\\ would otherwise inherit the
        right of every signed-in user to change files there."""
        # Windows Installer refuses a package with both tables.
        self.assertEqual(table("LockPermissions"), [])
        locks = table("MsiLockPermissionsEx")
        objects = {(row["Table"], row["LockObject"]): row for row in locks}
        self.assertEqual(len(objects), len(locks), "an object locked twice")
        key_rows = {row["Registry"] for row in table("Registry")
                    if row["Root"] == HKLM and row["Key"] == CONFIG_KEY}
        self.assertIn("ConfigKey", key_rows)
        folders = {"INSTALLFOLDER", "CAFOLDER"}
        self.assertEqual(set(objects),
                         {("CreateFolder", d) for d in folders} |
                         {("Registry", r) for r in key_rows})
        created = {row["Directory_"] for row in table("CreateFolder")}
        self.assertLessEqual(folders, created, "a lock on a folder no CreateFolder row makes")
        cases = [("CreateFolder", folders,
                  {"SY": ("A", "CIOI", FULL_FILE), "BA": ("A", "CIOI", FULL_FILE),
                   "BU": ("A", "CIOI", READ_EXECUTE)}),
                 ("Registry", key_rows,
                  {"SY": ("A", "CI", FULL_KEY), "BA": ("A", "CI", FULL_KEY)})]
        for kind, names, want in cases:
            for name in sorted(names):
                with self.subTest(object=name):
                    row = objects[(kind, name)]
                    self.assertEqual(row.get("Condition", ""), "")
                    protected, aces = dacl(row["SDDL"])
                    self.assertTrue(protected, row["SDDL"])
                    self.assertEqual(aces, want, row["SDDL"])
        # MsiLockPermissionsEx needs Windows Installer 5.0.
        summary = subprocess.run(["msiinfo", "suminfo", ARGS.package], capture_output=True,
                                 text=True, check=True).stdout
        version = re.search(r"^Version: (\d+)", summary, re.M)
        self.assertTrue(version and int(version.group(1)) >= 500, summary)

    def test_configuration_key_is_made_on_every_install_and_never_removed(self):
        """Its lock must not depend on which values an install gives (an
        upgrade that keeps BaseURL writes none), and the key outlives the
        product as its values do."""
        row = next((r for r in table("Registry") if r["Registry"] == "ConfigKey"), None)
        self.assertIsNotNone(row)
        self.assertEqual((row["Root"], row["Key"], row["Name"], row["Value"]),
                         (HKLM, CONFIG_KEY, "+", ""))
        component = next(c for c in table("Component") if c["Component"] == row["Component_"])
        # No GUID: Windows Installer never removes it; no condition: always installed.
        self.assertEqual((component["ComponentId"], component["Condition"]), ("", ""))
        self.assertIn(row["Component_"], {r["Component_"] for r in table("FeatureComponents")})


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    ARGS, rest = parser.parse_known_args()
    if shutil.which("msiinfo") is None:
        print("msiinfo (msitools) is not installed")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
