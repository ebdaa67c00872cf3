#!/usr/bin/env python3
"""The SBOM of the build's package, against what the executable really holds,
and the generator on a small fixture program.

    sbom_test.py --build-dir DIR --exe FILE --sbom FILE --package FILE
                 [--deps-manifest FILE] [unittest args]

Product: the SBOM parses as CycloneDX with every field a scanner needs; it
names every library linked (Linux: each DT_NEEDED entry; Windows: each archive
of the dependency prefix whose code is in veskanvav.exe, found through the
executable's symbols) and nothing else; the package carries the same SBOM; the
package scripts refuse an SBOM made from another executable.

Fixture (Linux): a program linked against one of two archives of a dependency
prefix: the SBOM names that one only, with its source package and version; a
linked archive of no known origin fails the generation.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SBOM_PY = os.path.join(REPO, "packaging", "sbom.py")
ARGS = None
WINDOWS = False


def only_on(windows, why):
    """Skips a test (or a class's tests) on the other platform, decided when it runs."""
    def decorate(test):
        if isinstance(test, type):
            setup = test.setUpClass.__func__

            def set_up_class(cls):
                if WINDOWS != windows:
                    raise unittest.SkipTest(why)
                setup(cls)
            test.setUpClass = classmethod(set_up_class)
            return test

        def wrapper(self):
            if WINDOWS != windows:
                self.skipTest(why)
            test(self)
        wrapper.__name__ = test.__name__
        return wrapper
    return decorate


def run(*args, check=True, **options):
    result = subprocess.run(list(args), capture_output=True, text=True, **options)
    if check and result.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (" ".join(args), result.returncode,
                                                          result.stdout, result.stderr))
    return result


def properties(item):
    return {p["name"]: p["value"] for p in item.get("properties", [])}


def read_manifest(path):
    """[(source, version, [archive paths])] of a dependency prefix's manifest."""
    prefix = os.path.dirname(path)
    rows = []
    with open(path) as f:
        for line in f:
            source, version, archives = line.rstrip("\n").split("\t")[:3]
            rows.append((source, version, [os.path.join(prefix, a) for a in archives.split()]))
    return rows


def defined_symbols(nm, path):
    out = run(nm, "--defined-only", "-g", path).stdout
    return {line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3}


def check_document(test, bom, version):
    """The fields a scanner reads, and references that resolve."""
    test.assertEqual(bom["bomFormat"], "CycloneDX")
    test.assertIn(bom["specVersion"], ("1.4", "1.5"))
    test.assertRegex(bom["serialNumber"], r"^urn:uuid:[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}$")
    product = bom["metadata"]["component"]
    test.assertEqual((product["name"], product["version"]), ("veskanvav", version))
    refs = [c["bom-ref"] for c in bom["components"]]
    test.assertEqual(len(refs), len(set(refs)), "bom-refs are unique")
    for item in bom["components"]:
        props = properties(item)
        test.assertTrue(item["version"], item["name"])
        test.assertRegex(item["purl"], r"^pkg:deb/debian/%s@[^?]+\?arch=" % re.escape(item["name"]))
        test.assertTrue(props.get("veskanvav:debian-source"), item["name"])
        test.assertTrue(props.get("veskanvav:debian-source-version"), item["name"])
    known = set(refs) | {product["bom-ref"]}
    for entry in bom["dependencies"]:
        test.assertIn(entry["ref"], known)
        test.assertLessEqual(set(entry["dependsOn"]), known)


class ProductSbom(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.sbom) as f:
            cls.bom = json.load(f)
        cls.components = cls.bom["components"]
        cls.work = tempfile.mkdtemp(prefix="vav-sbom-", dir=ARGS.build_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def by_linkage(self, linkage):
        return [c for c in self.components
                if linkage in properties(c)["veskanvav:linkage"].split("+")]

    def test_parses_as_cyclonedx(self):
        version = re.search(r"veskanvav[-_]([0-9.]+)", os.path.basename(ARGS.sbom)).group(1)
        check_document(self, self.bom, version)

    @only_on(False, "ELF only")
    def test_names_each_shared_library_and_no_other(self):
        dynamic = run("readelf", "-d", ARGS.exe).stdout
        needed = set(re.findall(r"Shared library: \[([^\]]+)\]", dynamic))
        listed = {}
        for item in self.by_linkage("shared"):
            for name in properties(item)["veskanvav:files"].split():
                listed[name] = item["name"]
        self.assertEqual(set(listed), needed)
        # The library the product is about comes with its source and exact version.
        curl = [c for c in self.components if c["name"] == listed.get("libcurl.so.4")]
        self.assertEqual(len(curl), 1)
        props = properties(curl[0])
        installed = run("dpkg-query", "-W", "-f=${Version}", curl[0]["name"]).stdout
        self.assertEqual((props["veskanvav:debian-source"], curl[0]["version"]), ("curl", installed))

    @only_on(False, "the .deb")
    def test_names_each_package_the_deb_depends_on(self):
        control = run("dpkg-deb", "-f", ARGS.package, "Depends").stdout
        depends = {re.split(r"[\s(]", c.strip())[0] for c in control.split(",") if c.strip()}
        runtime = {c["name"] for c in self.components if c.get("scope") == "required"}
        self.assertEqual(runtime, depends)

    @only_on(True, "the Windows dependency prefix")
    def test_names_each_built_library_whose_code_is_linked_and_no_other(self):
        nm = "x86_64-w64-mingw32-nm"
        in_exe = defined_symbols(nm, ARGS.exe)
        self.assertGreater(len(in_exe), 100, "veskanvav.exe has no symbol table to check against")
        listed = {(c["name"], c["version"]) for c in self.by_linkage("static")}
        rows = read_manifest(ARGS.deps_manifest)
        self.assertTrue(rows)
        for source, version, archives in rows:
            for archive in archives:
                linked = bool(defined_symbols(nm, archive) & in_exe)
                with self.subTest(archive=os.path.basename(archive)):
                    self.assertEqual((source, version) in listed, linked,
                                     "listed in the SBOM" if not linked else "linked")
        # The C and C++ runtimes are linked statically on Windows.
        for archive in ("libstdc++.a", "libmingwex.a"):
            with self.subTest(runtime=archive):
                self.assertTrue(any(archive in properties(c)["veskanvav:files"].split()
                                    for c in self.by_linkage("static")))

    @only_on(True, "the Windows dependency prefix")
    def test_names_our_patches_to_libcurl(self):
        curl = [c for c in self.components if c["name"] == "curl"]
        self.assertEqual(len(curl), 1)
        listed = sorted(p["diff"]["text"]["content"]
                        for p in curl[0].get("pedigree", {}).get("patches", []))
        folder = os.path.join(REPO, "tools", "curl-patches")
        ours = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                ours.append(f.read())
        self.assertTrue(ours)
        self.assertEqual(listed, sorted(ours))

    def test_the_package_carries_the_same_sbom(self):
        folder = os.path.join(self.work, "package")
        os.makedirs(folder)
        if WINDOWS:
            run("msiextract", ARGS.package, cwd=folder)
            inside = os.path.join(folder, "Veskan VAV", "veskanvav.cdx.json")
        else:
            run("dpkg-deb", "-x", ARGS.package, folder)
            inside = os.path.join(folder, "usr", "share", "doc", "veskanvav", "veskanvav.cdx.json")
        with open(inside, "rb") as a, open(ARGS.sbom, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_a_package_script_refuses_an_sbom_of_another_executable(self):
        other = os.path.join(self.work, "bin")
        os.makedirs(other)
        name = os.path.basename(ARGS.exe)
        shutil.copy(ARGS.exe, os.path.join(other, name))
        with open(os.path.join(other, name), "ab") as f:
            f.write(b"\0")  # another build
        if WINDOWS:
            shutil.copy(os.path.join(os.path.dirname(ARGS.exe), "messages.dll"), other)
            command = ["bash", os.path.join(REPO, "packaging", "windows", "make-msi.sh"),
                       "--bin-dir", other, "--version", "1.4.0", "--ca-dir", "", "--test-build",
                       "--display-name", "x", "--description", "x"]
        else:
            command = ["bash", os.path.join(REPO, "packaging", "linux", "make-deb.sh"),
                       "--exe", os.path.join(other, name), "--unit",
                       os.path.join(ARGS.build_dir, "packaging", "veskanvav.service"),
                       "--version", "1.4.0", "--ca-dir", "", "--test-build"]
        out = os.path.join(self.work, "refused.pkg")
        result = run(*command, "--work", os.path.join(self.work, "pkg"), "--out", out,
                     "--sbom", ARGS.sbom, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("was not made from", result.stderr)
        self.assertFalse(os.path.exists(out))


@only_on(False, "builds a native fixture")
class Generator(unittest.TestCase):
    """A program that uses liba but not libb, both of one dependency prefix."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vav-sbom-fixture-", dir=ARGS.build_dir)
        cls.prefix = os.path.join(cls.work, "prefix")
        os.makedirs(os.path.join(cls.prefix, "lib"))
        for name in ("a", "b"):
            source = os.path.join(cls.work, name + ".c")
            with open(source, "w") as f:
                f.write("int from_%s(void) { return 1; }\n" % name)
            run("cc", "-c", source, "-o", os.path.join(cls.work, name + ".o"))
            run("ar", "rcs", os.path.join(cls.prefix, "lib", "lib%s.a" % name),
                os.path.join(cls.work, name + ".o"))
        main = os.path.join(cls.work, "main.c")
        with open(main, "w") as f:
            f.write("int from_a(void);\nint main(void) { return from_a() - 1; }\n")
        cls.exe = os.path.join(cls.work, "build", "program")
        os.makedirs(os.path.dirname(cls.exe))
        cls.map = cls.exe + ".map"
        run("cc", "-c", main, "-o", cls.exe + ".o")
        # Linked from the build folder with relative archive paths, as the
        # build names a dependency prefix that lies in its tree.
        run("cc", cls.exe + ".o", "-o", cls.exe, "-Wl,-Map=" + cls.map,
            os.path.join("..", "prefix", "lib", "liba.a"),
            os.path.join("..", "prefix", "lib", "libb.a"), cwd=os.path.dirname(cls.exe))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def generate(self, manifest_lines):
        manifest = os.path.join(self.prefix, "vav-deps.manifest")
        with open(manifest, "w") as f:
            f.write("".join(line + "\n" for line in manifest_lines))
        out = os.path.join(self.work, "program.cdx.json")
        if os.path.exists(out):
            os.remove(out)
        result = run("python3", SBOM_PY, "generate", "--exe", self.exe, "--map", self.map,
                     "--link-dir", os.path.dirname(self.exe), "--build-dir", os.path.dirname(self.exe), "--name", "veskanvav",
                     "--version", "9.9.9", "--deps-manifest", manifest, "--out", out, check=False)
        return result, out

    def test_names_the_linked_archive_and_not_the_other(self):
        result, out = self.generate(["asource\t1.0-1+deb12u2\tlib/liba.a",
                                     "bsource\t2.0-3\tlib/libb.a"])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out) as f:
            bom = json.load(f)
        check_document(self, bom, "9.9.9")
        names = {c["name"]: c for c in bom["components"]}
        self.assertIn("asource", names)
        self.assertEqual(names["asource"]["version"], "1.0-1+deb12u2")
        self.assertEqual(properties(names["asource"])["veskanvav:linkage"], "static")
        self.assertIn("%2B", names["asource"]["purl"], "the purl escapes '+'")
        self.assertNotIn("bsource", names)
        self.assertIn("libc6", names, "the C library, through DT_NEEDED")

    def test_carries_our_patches_to_a_source_as_its_pedigree(self):
        os.makedirs(os.path.join(self.prefix, "patches"), exist_ok=True)
        with open(os.path.join(self.prefix, "patches", "fix.patch"), "w") as f:
            f.write("--- a/x.c\n+++ b/x.c\n")
        result, out = self.generate(["asource\t1.0-1\tlib/liba.a\tpatches/fix.patch"])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out) as f:
            names = {c["name"]: c for c in json.load(f)["components"]}
        patches = names["asource"]["pedigree"]["patches"]
        self.assertEqual([(p["type"], p["diff"]["text"]["content"]) for p in patches],
                         [("unofficial", "--- a/x.c\n+++ b/x.c\n")])
        result, _ = self.generate(["asource\t1.0-1\tlib/liba.a\tpatches/missing.patch"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("cannot be read", result.stderr)

    def test_refuses_what_it_cannot_trace(self):
        cases = (
            ("linked archive missing from the manifest", ["bsource\t2.0-3\tlib/libb.a"],
             "no known origin"),
            ("malformed manifest line", ["asource lib/liba.a"], "not source<TAB>version"),
        )
        for case, lines, message in cases:
            with self.subTest(case=case):
                result, out = self.generate(lines)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_check_refuses_a_stale_sbom_and_a_missing_dependency(self):
        result, out = self.generate(["asource\t1.0-1\tlib/liba.a"])
        self.assertEqual(result.returncode, 0, result.stderr)
        cases = (
            ("the same executable", self.exe, "libc6 (>= 2.34)", None),
            ("another executable", self.map, None, "was not made from"),
            ("a dependency not listed", self.exe, "libc6 (>= 2.34), adduser", "adduser"),
        )
        for case, exe, depends, message in cases:
            with self.subTest(case=case):
                command = ["python3", SBOM_PY, "check", "--sbom", out, "--exe", exe]
                if depends:
                    command += ["--depends", depends]
                result = run(*command, check=False)
                self.assertEqual(result.returncode == 0, message is None, result.stderr)
                if message:
                    self.assertIn(message, result.stderr)


def main():
    global ARGS, WINDOWS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--sbom", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--deps-manifest")
    ARGS, rest = parser.parse_known_args()
    WINDOWS = ARGS.exe.endswith(".exe")
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
