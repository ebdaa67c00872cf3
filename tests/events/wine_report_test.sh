#!/usr/bin/env bash
# Runs report_probe.exe under Wine and checks what reached the event log and
# user32: Wine's event log is a stub, but its debug channels print every
# ReportEventW call (handle, type, category, identifier, string count) and the
# insertion strings, and the relay channel prints every MessageBoxW call.
#
# Usage: wine_report_test.sh report_probe.exe messages.dll
# Uses the caller's Wine when WINEPREFIX is set (as under tools/test.sh);
# otherwise starts one through tools/wine-env.sh with a prefix beside the probe.
set -euo pipefail

probe=$(realpath "$1")
dll=$(realpath "$2")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wine_report_test.XXXXXX")

own_server=0
relay_key='HKCU\Software\Wine\Debug'
cleanup()
{
    WINEDEBUG=-all wine reg delete "$relay_key" /v RelayInclude /f > "$work/reg-delete.log" 2>&1 || true
    if [ "$own_server" = 1 ]; then
        wine_stop
    fi
    rm -rf "$work"
}

# Nothing may reach a display: a message box there would wait for a click.
unset DISPLAY WAYLAND_DISPLAY
if [ -z "${WINEPREFIX:-}" ]; then
    # Run alone: a prefix and server of our own beside the probe.
    export VAV_WINEPREFIX=${VAV_WINEPREFIX:-$(dirname "$probe")/wineprefix}
    # shellcheck source=tools/wine-env.sh
    source "$root/tools/wine-env.sh"
    wine_start
    own_server=1
fi
trap cleanup EXIT

# Only the message box calls go to the relay channel.
WINEDEBUG=-all wine reg add "$relay_key" /v RelayInclude /t REG_SZ /d user32.MessageBoxW /f \
    > "$work/reg-add.log" 2>&1

mkdir "$work/with-dll" "$work/without-dll"
cp "$probe" "$work/with-dll/report_probe.exe"
cp "$dll" "$work/with-dll/messages.dll"
cp "$probe" "$work/without-dll/report_probe.exe"

# run NAME DIR LANG SCENARIO: output in NAME.out / NAME.err, exit code in NAME.rc.
run()
{
    local name=$1 dir=$2 lang=$3 scenario=$4 rc=0
    (cd "$work/$dir" && env -u LC_ALL LANG="$lang" LC_MESSAGES="$lang" \
        WINEDEBUG=-all,+eventlog,fixme+advapi,+relay \
        wine report_probe.exe "$scenario" > "$work/$name.out" 2> "$work/$name.err") || rc=$?
    echo "$rc" > "$work/$name.rc"
}

run events with-dll en_US.UTF-8 events
run console with-dll en_US.UTF-8 console
run service-console with-dll en_US.UTF-8 service-console
run exit with-dll en_US.UTF-8 exit
run fatal with-dll en_US.UTF-8 fatal
run fatal-unknown with-dll en_US.UTF-8 fatal-unknown
run load-en with-dll en_US.UTF-8 load
run load-nl with-dll nl_NL.UTF-8 load
run load-missing without-dll en_US.UTF-8 load

python3 - "$work" << 'EOF'
import pathlib, re, sys

work = pathlib.Path(sys.argv[1])
failures = []

def read(name, kind):
    return (work / f"{name}.{kind}").read_text(encoding="utf-8", errors="replace").replace("\r", "")

def rc(name):
    return int(read(name, "rc"))

# Every line Wine writes starts with the thread id; relay lines carry no
# class:channel: of their own.
WINE = re.compile(r"^[0-9a-f]{4}:")
DEBUG = re.compile(r"^[0-9a-f]{4}:(\w+):(\w+):(.*)$")
REPORT = re.compile(r"ReportEventW \(([0-9A-F]+),0x([0-9a-f]{4}),0x([0-9a-f]{4}),0x([0-9a-f]{8}),"
                    r"[0-9A-F]+,0x([0-9a-f]{4}),")
STRING = re.compile(r'ReportEventW L"(.*)"$')
BOX = re.compile(r'Call user32\.MessageBoxW\([0-9a-f]+,[0-9a-f]+ L"(.*)",[0-9a-f]+ L"(.*)",([0-9a-f]+)\)')

def parse(name):
    """Events as (handle, type, category, id, [strings]), message boxes as
    (text, caption, flags), and the program's own stderr lines."""
    events, boxes, lines = [], [], []
    for line in read(name, "err").splitlines():
        if not WINE.match(line):
            lines.append(line)
            continue
        if b := BOX.search(line):
            boxes.append((b.group(1), b.group(2), int(b.group(3), 16)))
            continue
        m = DEBUG.match(line)
        if not m:
            continue
        level, channel, rest = m.groups()
        if channel == "advapi" and (r := REPORT.match(rest)):
            handle, etype, category, ident, count = r.groups()
            events.append([handle.lstrip("0"), int(etype, 16), int(category, 16), int(ident, 16),
                           int(count, 16), []])
        elif channel == "eventlog" and (s := STRING.match(rest)) and events:
            events[-1][5].append(s.group(1))
    for e in events:
        if e[4] != len(e[5]):
            failures.append(f"{name}: event {e[3]:08X} announces {e[4]} strings, has {e[5]}")
    return [(e[0], e[1], e[2], e[3], e[5]) for e in events], boxes, lines

def check(name, what, actual, expected):
    if actual != expected:
        failures.append(f"{name}: {what}\n  expected {expected!r}\n  actual   {actual!r}")

def check_block(name, lines, block):
    """The program's lines hold block as consecutive lines (Wine may add its own)."""
    for i in range(len(lines) - len(block) + 1):
        if lines[i:i + len(block)] == block:
            return
    failures.append(f"{name}: stderr lacks\n  {block!r}\n  in {lines!r}")

# Wine's system texts; the trailing line break of FormatMessage must be gone.
ACCESS_DENIED = "Access denied."
FILE_NOT_FOUND = "File not found."
MODULE_NOT_FOUND = "Module not found."
OPEN = "CAFE4242"            # Wine's event source handle
NOT_OPENED = "F" * 16        # the invalid-handle value before registration
ERROR, WARNING, INFORMATION = 1, 2, 4

events, boxes, lines = parse("events")
check("events", "exit code", rc("events"), 0)
check("events", "results", read("events", "out").split("\n")[:2], ["win32 5", "curl 2"])
check("events", "events", events, [
    (OPEN, INFORMATION, 2, 0x4F000109, []),
    (OPEN, ERROR, 2, 0xCF00012F, ["00000005", ACCESS_DENIED]),
    (OPEN, ERROR, 2, 0xCF000108, ["00000002", "Failed initialization", "-"]),
    (OPEN, ERROR, 3, 0xCF01012A,
     ["0000002B", "A libcurl function was given a bad argument", "CURLOPT_URL caf\\00e9"]),
    (OPEN, ERROR, 3, 0xCF01012D, ["bad request"]),
    (OPEN, WARNING, 4, 0x8F020125, ["C_GetTokenInfo()", "CKR_DEVICE_ERROR"]),
    (OPEN, WARNING, 3, 0x8F010136, []),
    (OPEN, ERROR, 1, 0xCF030137, []),
    (OPEN, ERROR, 1, 0xCF03013B, []),
    (OPEN, ERROR, 4, 0xCF020119, []),
    (OPEN, ERROR, 3, 0xCF010118, []),
    (OPEN, ERROR, 1, 0xC0FF0112, []),
    (OPEN, WARNING, 2, 0x8F000105, ["2000BEEF", "Unknown error code 2000BEEF"]),
])
check("events", "message boxes", boxes, [])
check_block("events", lines, ["FormatMessage failed with error code 0000013D",
                              "Original error code was 2000BEEF for message 8F000105"])

events, boxes, lines = parse("console")
check("console", "exit code", rc("console"), 0)
check("console", "events", events, [])
check_block("console", lines, ["Message CF01012D: body text", "Message CF02010F",
                               "Param: C_Login()", "Param: CKR_PIN_INCORRECT",
                               "Message 4F00010E"])
check("console", "message boxes", boxes, [
    (ACCESS_DENIED, "Error", 0x1030),
    ("Failed initialization", "Error", 0x1030),
    ("Timeout was reached", "Error", 0x1030),
    ("after 305 s", "Extra error information", 0x1030),
])

# A service has no desktop: the same reports, and not one box.
events, boxes, lines = parse("service-console")
check("service-console", "exit code", rc("service-console"), 0)
check("service-console", "events", events, [])
check("service-console", "message boxes", boxes, [])
check_block("service-console", lines, [
    "Message CF01012D: body text", "Message CF02010F", "Param: C_Login()",
    "Param: CKR_PIN_INCORRECT", "Message 4F00010E",
    "Message 8F000105", "Param: 00000005", f"Param: {ACCESS_DENIED}",
    "Message CF000108", "Param: 00000002", "Param: Failed initialization", "Param: -",
    "Message CF01012B", "Param: 0000001C", "Param: Timeout was reached", "Param: after 305 s"])

events, boxes, lines = parse("exit")
check("exit", "exit code", rc("exit"), 5)
check("exit", "events", events, [(OPEN, ERROR, 2, 0xCF000102, ["00000005", ACCESS_DENIED])])

events, boxes, lines = parse("fatal")
check("fatal", "exit code", rc("fatal"), 2)
check("fatal", "events", events, [])
check_block("fatal", lines, [f"ERROR: RegOpenKeyExW: {FILE_NOT_FOUND}"])

events, boxes, lines = parse("fatal-unknown")
check("fatal-unknown", "exit code", rc("fatal-unknown"), 0x2000BEEF & 0xFF)
check_block("fatal-unknown", lines, ["FormatMessage failed with error code 0000013D",
                                     "Original error code was 2000BEEF",
                                     "ERROR: UuidCreateSequential: Unknown error code 2000BEEF"])

check("load-en", "exit code", rc("load-en"), 0)
check("load-en", "texts", read("load-en", "out").splitlines(), [
    "Halvirn/Veskan VAV communicator",
    "(v1.4.0) Makes the VAV card readers that are connected to this workstation available for "
    "use by healthcare professionals who use Halvirn/Veskan. Without this service, it is not "
    "possible to make use of the RUZ functionality that is part of Halvirn/Veskan."])
check("load-nl", "exit code", rc("load-nl"), 0)
check("load-nl", "texts", read("load-nl", "out").splitlines(), [
    "Halvirn/Veskan VAV communicatiesoftware",
    "(v1.4.0) Maakt de VAV paslezers die gekoppeld zijn aan dit werkstation beschikbaar voor "
    "gebruik door zorgprofessionals die Halvirn/Veskan gebruiken. Zonder deze service is het "
    "niet mogelijk om gebruik te maken van de RUZ functionaliteit van Halvirn/Veskan."])

# No messages.dll beside the executable, as in "/install" before the event
# source exists: the report goes to the not-yet-opened handle and the process
# ends with the loader's error.
events, boxes, lines = parse("load-missing")
check("load-missing", "exit code", rc("load-missing"), 126)
check("load-missing", "events",
      events, [(NOT_OPENED, ERROR, 1, 0xC0FF010B, ["0000007E", MODULE_NOT_FOUND])])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("wine report test: all checks passed")
EOF
