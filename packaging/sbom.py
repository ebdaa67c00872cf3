#!/usr/bin/env python3
"""The software bill of materials of a VeskanVAV package (CycloneDX 1.5 JSON),
derived from what the link really used, never from a list kept by hand.

    sbom.py generate --exe FILE --map FILE --link-dir DIR --build-dir DIR --name NAME --version X.Y.Z
                     [--deps-manifest FILE] [--deb-control FILE] --out FILE
    sbom.py check --sbom FILE --exe FILE [--depends "libc6 (>= 2.34), libcurl4 ..."]

generate: the static parts are the archives the linker took members from and
the start files it loaded (its map, -Wl,-Map); the shared ones (ELF) are the
executable's DT_NEEDED entries. Each is traced to where it came from: an
archive of the cross-built dependency prefix to the source package its
manifest names (tools/build-windows-deps.sh writes it), anything else to the
installed Debian package that holds the file (dpkg-query). Files of the build
tree are the product's own. A linked file of no known origin is an error: the
SBOM would be incomplete. One component per package, with its exact version
and the Debian source package and version it was built from. With a .deb's
control file, the packages its Depends field names outright (not through
${shlibs:Depends}, which the shared libraries stand for) are added as runtime
components, at the version installed here.

check: fails when the SBOM was made from another executable (it is stale), or,
with --depends (a .deb's Depends field), when a package it names is missing.

SOURCE_DATE_EPOCH, when set, is the SBOM's time; the serial number is derived
from the content, so that the same build gives the same file.
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid
from datetime import datetime, timezone

PROP = "veskanvav:"
LINKED_HASH = PROP + "linked-executable-sha256"


class Error(Exception):
    pass


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def inside(path, folder):
    return os.path.commonpath([path, folder]) == folder


def read_map(map_path, link_dir):
    """The files of a GNU ld map that went into the output: archives a member
    was taken from, and loaded object files (start files). Absolute, normalised
    paths; a relative one is the linker's, from link_dir, the folder it ran in."""
    archives, objects = set(), set()
    member = re.compile(r"^(\S[^(]*\.a)\([^)]*\)")
    with open(map_path, errors="replace") as f:
        lines = f.read().splitlines()
    in_members = False
    for line in lines:
        if line.startswith("Archive member included"):
            in_members = True
            continue
        if in_members:
            match = member.match(line)
            if match:
                archives.add(match.group(1))
            elif line and not line[0].isspace() and not line.startswith("Archive member"):
                in_members = False
        if line.startswith("LOAD ") and line.endswith(".o"):
            objects.add(line[5:])
    # The build names files inside the build tree relatively to the folder the
    # linker runs in: the product's own libraries, and a dependency prefix kept
    # in the build tree (the default), whose archives the manifest claims.
    return sorted({os.path.normpath(os.path.join(link_dir, path))
                   for path in archives | objects})


def needed_libraries(exe):
    """The DT_NEEDED entries of an ELF executable, each as the path the dynamic
    loader resolves (ldconfig's cache); none for other formats."""
    with open(exe, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return []
    dynamic = subprocess.run(["readelf", "-d", exe], capture_output=True, text=True, check=True)
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic.stdout)
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    resolved = {}
    for line in cache.splitlines():
        match = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if match and "x86-64" in match.group(2):
            resolved.setdefault(match.group(1), match.group(3))
    missing = [n for n in names if n not in resolved]
    if missing:
        raise Error("shared libraries not found by ldconfig: " + ", ".join(missing))
    return [resolved[n] for n in names]


def debian_owners(paths):
    """{path: binary package} for each path, trying the merged /usr forms and
    the resolved link, as dpkg records whichever form the package shipped."""
    candidates = {}
    for path in paths:
        forms = [path, os.path.realpath(path)]
        for form in list(forms):
            if form.startswith("/usr/"):
                forms.append(form[4:])
            else:
                forms.append("/usr" + form)
        candidates[path] = forms
    every = sorted({form for forms in candidates.values() for form in forms})
    owners = {}
    if every:
        result = subprocess.run(["dpkg-query", "-S"] + every, capture_output=True, text=True)
        for line in result.stdout.splitlines():
            packages, _, path = line.partition(": ")
            if "," not in packages:  # a diversion or shared folder names several
                owners[path] = packages.split(":")[0]
    found = {}
    for path, forms in candidates.items():
        for form in forms:
            if form in owners:
                found[path] = owners[form]
                break
    return found


def debian_versions(packages):
    """{package: (version, source, source version, architecture)} of installed packages."""
    if not packages:
        return {}
    result = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${Version}\t${source:Package}\t${source:Version}\t${Architecture}\n"]
        + sorted(packages), capture_output=True, text=True)
    versions = {}
    for line in result.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) == 5 and fields[1]:
            versions[fields[0]] = tuple(fields[1:])
    missing = set(packages) - set(versions)
    if missing:
        raise Error("not installed: " + ", ".join(sorted(missing)))
    return versions


def read_deps_manifest(path):
    """({archive path: (source package, version)}, {(source, version): [patch
    paths]}) from the dependency prefix's manifest (tab-separated: source,
    version, archives and, optionally, our patches applied to that source, both
    relative to the prefix)."""
    prefix = os.path.dirname(os.path.abspath(path))
    archives = {}
    patches = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = line.rstrip("\n").split("\t")
            if len(fields) not in (3, 4) or not fields[0] or not fields[1]:
                raise Error("%s:%d: not source<TAB>version<TAB>archives[<TAB>patches]" %
                            (path, number))
            for archive in fields[2].split():
                full = os.path.realpath(os.path.join(prefix, archive))
                archives[full] = (fields[0], fields[1])
            if len(fields) == 4 and fields[3].split():
                patches[(fields[0], fields[1])] = [os.path.join(prefix, p)
                                                   for p in fields[3].split()]
    return archives, patches


def pedigree(patch_paths):
    """Our own changes to a source package, each with its text: "unofficial"
    in CycloneDX's terms (not from the package's maintainers)."""
    items = []
    for path in patch_paths:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            raise Error("patch named by the dependency manifest cannot be read: %s" % e)
        items.append({"type": "unofficial",
                      "diff": {"text": {"contentType": "text/x-diff", "content": text}}})
    return {"patches": items}


def deb_depends(control):
    """The package names that a control file's binary stanza depends on by name."""
    with open(control) as f:
        text = f.read()
    match = re.search(r"^Depends:(.*(?:\n[ \t].*)*)", text, re.MULTILINE)
    if not match:
        return []
    names = []
    for clause in match.group(1).split(","):
        clause = clause.strip()
        if clause and not clause.startswith("${"):
            names.append(re.split(r"[\s(:|]", clause)[0])
    return names


def distro_codename():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("VERSION_CODENAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return ""


def purl(name, version, arch):
    quoted = version.replace("%", "%25").replace("+", "%2B").replace(":", "%3A")
    qualifiers = "arch=" + arch
    codename = distro_codename()
    if codename:
        qualifiers += "&distro=debian-" + codename
    return "pkg:deb/debian/%s@%s?%s" % (name, quoted, qualifiers)


def component(name, version, arch, source, source_version, linkage, files):
    ref = "%s@%s" % (name, version)
    return {
        "type": "library",
        "bom-ref": ref,
        "name": name,
        "version": version,
        "purl": purl(name, version, arch),
        "properties": [
            {"name": PROP + "debian-source", "value": source},
            {"name": PROP + "debian-source-version", "value": source_version},
            {"name": PROP + "linkage", "value": linkage},
            {"name": PROP + "files", "value": " ".join(sorted(files))},
        ],
    }


def generate(args):
    static_files = read_map(args.map, args.link_dir)
    build_dir = os.path.realpath(args.build_dir)
    shared_files = needed_libraries(args.exe)
    built, patched = read_deps_manifest(args.deps_manifest) if args.deps_manifest else ({}, {})

    # Grouped by origin: (kind, name) -> linkage -> files
    groups = {}
    from_system = []
    for path in static_files:
        origin = built.get(os.path.realpath(path))
        if origin:
            groups.setdefault(("built",) + origin, {}).setdefault("static", set()).add(
                os.path.basename(path))
        elif not inside(os.path.realpath(path), build_dir):
            from_system.append((path, "static"))
    from_system += [(path, "shared") for path in shared_files]
    runtime = deb_depends(args.deb_control) if args.deb_control else []

    owners = debian_owners([path for path, _ in from_system])
    unknown = [path for path, _ in from_system if path not in owners]
    if unknown:
        raise Error("linked files of no known origin (not from a Debian package nor the "
                    "dependency manifest): " + ", ".join(unknown))
    for path, linkage in from_system:
        groups.setdefault(("debian", owners[path]), {}).setdefault(linkage, set()).add(
            os.path.basename(path))
    for name in runtime:
        groups.setdefault(("debian", name), {}).setdefault("runtime", set())
    versions = debian_versions({key[1] for key in groups if key[0] == "debian"})

    components = []
    for key in sorted(groups):
        linkages = groups[key]
        files = set().union(*linkages.values())
        linkage = "+".join(sorted(linkages))
        if key[0] == "built":
            source, version = key[1], key[2]
            item = component(source, version, "source", source, version, linkage, files)
            if (source, version) in patched:
                item["pedigree"] = pedigree(patched[(source, version)])
        else:
            version, source, source_version, arch = versions[key[1]]
            item = component(key[1], version, arch, source, source_version, linkage, files)
        if "shared" in linkages or "runtime" in linkages:
            item["scope"] = "required"  # installed beside the product, not inside it
        components.append(item)

    product = {
        "type": "application",
        "bom-ref": "%s@%s" % (args.name, args.version),
        "name": args.name,
        "version": args.version,
        "properties": [{"name": LINKED_HASH, "value": sha256(args.exe)}],
    }
    metadata = {
        "tools": {"components": [{"type": "application", "name": "veskanvav-sbom"}]},
        "component": product,
    }
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        metadata["timestamp"] = datetime.fromtimestamp(int(epoch), timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%SZ")
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": metadata,
        "components": components,
        "dependencies": [
            {"ref": product["bom-ref"], "dependsOn": [c["bom-ref"] for c in components]}
        ] + [{"ref": c["bom-ref"], "dependsOn": []} for c in components],
    }
    content = json.dumps(bom, sort_keys=True).encode()
    bom["serialNumber"] = "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL,
                                                     hashlib.sha256(content).hexdigest())
    ordered = {key: bom[key] for key in ("bomFormat", "specVersion", "serialNumber", "version",
                                         "metadata", "components", "dependencies")}
    text = json.dumps(ordered, indent=2, ensure_ascii=False) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out + ".part", "w") as f:
        f.write(text)
    os.replace(args.out + ".part", args.out)


def check(args):
    with open(args.sbom) as f:
        bom = json.load(f)
    if bom.get("bomFormat") != "CycloneDX":
        raise Error("%s is not a CycloneDX document" % args.sbom)
    recorded = {p["name"]: p["value"]
                for p in bom["metadata"]["component"].get("properties", [])}.get(LINKED_HASH)
    if recorded != sha256(args.exe):
        raise Error("%s was not made from %s: rebuild it" % (args.sbom, args.exe))
    if args.depends is not None:
        names = {c["name"] for c in bom.get("components", [])}
        wanted = {re.split(r"[\s(:]", alternative.strip())[0]
                  for clause in args.depends.split(",") if clause.strip()
                  for alternative in clause.split("|")[:1]}
        missing = sorted(wanted - names)
        if missing:
            raise Error("%s lacks packages the .deb depends on: %s" % (args.sbom,
                                                                      ", ".join(missing)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    gen = commands.add_parser("generate")
    gen.add_argument("--exe", required=True)
    gen.add_argument("--map", required=True)
    gen.add_argument("--link-dir", required=True)
    gen.add_argument("--build-dir", required=True)
    gen.add_argument("--name", required=True)
    gen.add_argument("--version", required=True)
    gen.add_argument("--deps-manifest")
    gen.add_argument("--deb-control")
    gen.add_argument("--out", required=True)
    chk = commands.add_parser("check")
    chk.add_argument("--sbom", required=True)
    chk.add_argument("--exe", required=True)
    chk.add_argument("--depends")
    args = parser.parse_args()
    try:
        (generate if args.command == "generate" else check)(args)
    except (Error, OSError, KeyError, ValueError, subprocess.CalledProcessError) as error:
        print("sbom.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
