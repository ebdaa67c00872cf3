#!/usr/bin/env python3
"""Turns the message catalog (events/messages.mc, message compiler format) into
the C++ table that the Linux build compiles in (see events/catalog_lookup.cpp)
and into events/message_ids.h, the identifiers' constants: each SymbolicName
with its value, in the catalog's order under the catalog's section comments,
and MESSAGE_IDS(X), which names every one of them once.

usage: mc_table.py MESSAGES_MC OUTPUT_INC OUTPUT_H

A text is stored as windmc -n stores it (its lines joined by a line feed, no
line feed after the last line) and then read as FormatMessage reads it: "%0"
ends the text, "%%", "%." and "%!" stand for the bare character, and %1 to %3
stay in place for the insertion strings. Anything the event lines on Linux
could not show as one line (a line break, "%n", "%r", "%t", "%b") or an
insertion beyond %3 fails the build, as does a symbolic name that is no C
identifier or that two entries share.
"""
import re
import sys

LANGUAGES = ("English", "Dutch")


class CatalogError(Exception):
    pass


def parse_list(value, where):
    """Parses "(Name=0x1 Name2=0x2:File ...)" into {name: int}."""
    if not (value.startswith("(") and value.endswith(")")):
        raise CatalogError(f"{where}: expected a parenthesised list")
    result = {}
    for item in value[1:-1].split():
        name, sep, rest = item.partition("=")
        if not sep:
            raise CatalogError(f"{where}: bad list item {item!r}")
        result[name] = int(rest.split(":")[0], 0)
    return result


def parse_mc(text):
    """Returns ({message_id: (symbolic_name, {language: raw_text})}, language names,
    [(symbolic_name, message_id, comment lines above its MessageId)] in the
    catalog's order). The comments before the first keyword are the file's own
    and belong to no entry."""
    lines = text.splitlines()
    severities = {"Success": 0, "Informational": 1, "Warning": 2, "Error": 3}
    facilities = {"System": 0x0FF, "Application": 0xFFF}
    languages = {}
    messages = {}
    severity = facility = 0
    message_id = None
    code = -1
    symbol = None
    order = []
    comments = []
    seen_keyword = False
    i = 0
    while i < len(lines):
        where = f"messages.mc:{i + 1}"
        line = lines[i].strip()
        i += 1
        if not line:
            continue
        if line.startswith(";"):
            if seen_keyword:
                comments.append(line[1:].strip())
            continue
        seen_keyword = True
        key, sep, value = line.partition("=")
        if not sep:
            raise CatalogError(f"{where}: expected a keyword, found {line!r}")
        key, value = key.strip(), value.strip()
        if value.startswith("(") and not value.endswith(")"):
            # A list may span several lines.
            while i < len(lines) and not value.endswith(")"):
                value += " " + lines[i].strip()
                i += 1
        if key == "MessageIdTypedef":
            continue
        if key == "SeverityNames":
            severities = parse_list(value, where)
        elif key == "FacilityNames":
            facilities.update(parse_list(value, where))
        elif key == "LanguageNames":
            languages = parse_list(value, where)
        elif key == "MessageId":
            code = code + 1 if value == "" else int(value, 0)
            message_id = None
            symbol = None
            entry_comments, comments = comments, []
        elif key == "Severity":
            if value not in severities:
                raise CatalogError(f"{where}: unknown severity {value!r}")
            severity = severities[value]
        elif key == "Facility":
            if value not in facilities:
                raise CatalogError(f"{where}: unknown facility {value!r}")
            facility = facilities[value]
        elif key == "SymbolicName":
            if not re.fullmatch(r"[A-Za-z_]\w*", value):
                raise CatalogError(f"{where}: {value!r} is not a C identifier")
            if any(value == named for named, _, _ in order):
                raise CatalogError(f"{where}: {value} names two entries")
            symbol = value
        elif key == "Language":
            if value not in languages:
                raise CatalogError(f"{where}: unknown language {value!r}")
            if code < 0 or symbol is None:
                raise CatalogError(f"{where}: text before MessageId and SymbolicName")
            message_id = (severity << 30) | (facility << 16) | code
            body = []
            while True:
                if i >= len(lines):
                    raise CatalogError(f"{where}: text not ended by a line with '.'")
                if lines[i] == ".":
                    i += 1
                    break
                body.append(lines[i])
                i += 1
            if message_id not in messages:
                order.append((symbol, message_id, entry_comments))
                entry_comments = []
            entry = messages.setdefault(message_id, (symbol, {}))
            if entry[0] != symbol:
                raise CatalogError(f"{where}: 0x{message_id:08X} defined twice")
            if value in entry[1]:
                raise CatalogError(f"{where}: 0x{message_id:08X} has two {value} texts")
            entry[1][value] = "\n".join(body)
        else:
            raise CatalogError(f"{where}: unsupported keyword {key!r}")
    return messages, languages, order


def cook(raw, where):
    """The text as FormatMessage shows it, insertions still as %1 to %9."""
    out = []
    i = 0
    while i < len(raw):
        c = raw[i]
        if c in "\r\n":
            raise CatalogError(f"{where}: a text must be a single line")
        if c != "%":
            out.append(c)
            i += 1
            continue
        nxt = raw[i + 1 : i + 2]
        if nxt == "0":
            if i + 2 != len(raw):
                raise CatalogError(f"{where}: %0 must end the text")
            break
        if nxt in ("%", ".", "!"):
            out.append(nxt)
            i += 2
            continue
        if nxt in "123456789" and nxt != "" and not raw[i + 2 : i + 3].isdigit():
            if raw[i + 2 : i + 3] == "!":
                raise CatalogError(f"{where}: insertion formats are not supported")
            out.append(raw[i : i + 2])
            i += 2
            continue
        raise CatalogError(f"{where}: unsupported escape {raw[i:i + 3]!r}")
    else:
        raise CatalogError(f"{where}: a text must end in %0")
    return "".join(out)


def c_literal(text):
    out = ['"']
    for b in text.encode("utf-8"):
        if b in (0x22, 0x5C):
            out.append("\\" + chr(b))
        elif 0x20 <= b < 0x7F and b != 0x3F:  # '?' could start a trigraph
            out.append(chr(b))
        else:
            out.append(f"\\{b:03o}")
    out.append('"')
    return "".join(out)


def build(mc_text):
    """Returns (the table for catalog_lookup.cpp, message_ids.h)."""
    messages, languages, order = parse_mc(mc_text)
    for lang in LANGUAGES:
        if lang not in languages:
            raise CatalogError(f"LanguageNames lacks {lang}")
    rows = []
    for mid in sorted(messages):
        symbol, texts = messages[mid]
        cooked = []
        for lang in LANGUAGES:
            if lang not in texts:
                raise CatalogError(f"{symbol} has no {lang} text")
            cooked.append(cook(texts[lang], f"{symbol} ({lang})"))
        if sorted(re.findall(r"%[1-9]", cooked[0])) != sorted(re.findall(r"%[1-9]", cooked[1])):
            raise CatalogError(f"{symbol}: the languages use different insertions")
        rows.append((mid, cooked))
    table = ["// Generated by tools/mc_table.py from events/messages.mc. Do not edit.\n"]
    for mid, (english, dutch) in rows:
        table.append(f"    {{0x{mid:08X}u, {c_literal(english)},\n     {c_literal(dutch)}}},\n")

    header = [
        "// Event identifiers of the message catalog, generated by tools/mc_table.py\n",
        "// from events/messages.mc: add an event there, not here.\n",
        "// Bits 31-30 severity, 27-16 facility, 15-0 a running code.\n",
        "#pragma once\n",
        "#include <cstdint>\n",
    ]
    for symbol, mid, comments in order:
        if comments:
            header.append("\n")
            header.extend(f"// {line}\n".replace("// \n", "//\n") for line in comments)
        header.append(f"constexpr uint32_t {symbol} = 0x{mid:08X};\n")
    header.append("\n// Every identifier once, in the catalog's order: X(name).\n")
    header.append("#define MESSAGE_IDS(X)")
    header.extend(f" \\\n    X({symbol})" for symbol, _, _ in order)
    header.append("\n")
    return "".join(table), "".join(header)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            mc_text = f.read()
        table, header = build(mc_text)
    except (CatalogError, ValueError) as e:
        sys.stderr.write(f"mc_table.py: {e}\n")
        return 1
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(table)
    # The header keeps its time stamp while its constants stay the same, so
    # that a changed text recompiles the table's one user, not every layer.
    try:
        with open(argv[3], encoding="utf-8") as f:
            unchanged = f.read() == header
    except OSError:
        unchanged = False
    if not unchanged:
        with open(argv[3], "w", encoding="utf-8") as f:
            f.write(header)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
