#!/usr/bin/env python3
"""Build (or dump) the client's language file orvane_lang.BIN from UTF-8 text tables.

A table has one entry a line: the entry number (0 to the table's size less one), a tab, the text. Lines starting with '#'
and blank lines are skipped; in texts, \\n, \\t and \\\\ stand for line feed, tab and backslash.
Entries left out are written with length 0, so loading that set keeps the text shown before.

A manifest names the sets: one line per language code, "code codepage table" (table relative to
the manifest), e.g. "5 cp950 zh_TW.txt".

  mklang.py --manifest data/lang/languages.txt -o data/orvane_lang.BIN
  mklang.py --set 0:cp1252:en.txt --set 6:cp932:ja.txt -o out.BIN
  mklang.py --dump data/orvane_lang.BIN --code 5

The table's size and the entries of the fixed blocks come from the client's
client/shell/lang/language_table.h (kEntryCount, kFixedEntryCount), which also describes the
layout: entries past the fixed blocks, and texts that do not fit their set's 4000 bytes, go to
the extension after the last text block.
"""
import argparse
import os
import re
import sys

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client", "shell", "lang",
                      "language_table.h")


def header_constant(name, path=HEADER):
    with open(path, encoding="utf-8") as f:
        m = re.search(r"\b%s\s*=\s*(\d+)\s*;" % name, f.read())
    if not m:
        raise SystemExit(f"mklang: {path} has no {name}")
    return int(m.group(1))


ENTRIES = header_constant("kEntryCount")
FIXED_ENTRIES = header_constant("kFixedEntryCount")
FIELDS = FIXED_ENTRIES + 1
FIELD_WIDTH = 6
MAX_FIELD = 999999
EXTENSION_AT = 48000
EXTENSION_TAG = b"ORVLANGX"
EXTENSION_FIELDS_AT = EXTENSION_AT + len(EXTENSION_TAG) + 2 * FIELD_WIDTH
MAX_TEXT = 199
TEXT_ROOM = 4000
INDEX_ROOM = 2400
# code: (index block, text block)
BLOCKS = {0: (0, 20000), 1: (7200, 32000), 2: (4800, 28000), 3: (2400, 24000),
          4: (9600, 36000), 5: (12000, 40000), 6: (14400, 44000)}
DEFAULT_CODEPAGE = {0: "cp1252", 1: "cp1252", 2: "cp1252", 3: "cp1252",
                    4: "cp936", 5: "cp950", 6: "cp932"}


class TableError(Exception):
    pass


def unescape(text, where):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt not in "nt\\":
                raise TableError(f"{where}: unknown escape \\{nxt}")
            out.append({"n": "\n", "t": "\t", "\\": "\\"}[nxt])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_table(path):
    texts = {}
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n").rstrip("\r")
            if not line.strip() or line.startswith("#"):
                continue
            where = f"{path}:{lineno}"
            num, sep, text = line.partition("\t")
            if not sep or not num.strip().isdigit():
                raise TableError(f"{where}: expected 'number<TAB>text'")
            k = int(num)
            if not 0 <= k < ENTRIES:
                raise TableError(f"{where}: entry {k} outside 0-{ENTRIES - 1}")
            if k in texts:
                raise TableError(f"{where}: entry {k} given twice")
            texts[k] = unescape(text, where)
    if 140 in texts and 260 in texts and texts[140] != texts[260]:
        raise TableError(f"{path}: entries 140 and 260 are one text but differ")
    return texts


def field(n):
    if not 0 <= n <= MAX_FIELD:
        raise TableError(f"offset {n} does not fit a field of {FIELD_WIDTH} digits")
    return b"%*d" % (FIELD_WIDTH, n)


def encode_texts(codepage, texts, name):
    """{entry: code-page bytes} of one set."""
    out = {}
    for k, text in texts.items():
        try:
            b = text.encode(codepage)
        except UnicodeEncodeError as e:
            raise TableError(f"{name}: entry {k} cannot be written in {codepage}: {e}")
        if len(b) > MAX_TEXT:
            raise TableError(f"{name}: entry {k} is {len(b)} bytes, more than {MAX_TEXT}")
        out[k] = b
    return out


def fixed_block(encoded):
    """Index and text block of one set's fixed entries; the entries that do not fit the text
    block's room are left out (length 0) and returned to go to the extension."""
    blob = bytearray()
    offsets = []
    spilled = []
    for k in range(FIXED_ENTRIES):
        offsets.append(len(blob))
        b = encoded.get(k)
        if b is None:
            continue
        if len(blob) + len(b) > TEXT_ROOM:
            spilled.append(k)
            continue
        blob += b
    offsets.append(len(blob))
    index = b"".join(field(o) for o in offsets)
    assert len(index) == FIELDS * FIELD_WIDTH <= INDEX_ROOM
    return index, bytes(blob), spilled


def build(sets):
    """sets: {code: (codepage, {entry: text}, name)} -> file bytes."""
    out = bytearray()

    def put(at, data):
        if len(out) < at + len(data):
            out.extend(b"\0" * (at + len(data) - len(out)))
        out[at:at + len(data)] = data

    empty_index = b"".join(field(0) for _ in range(FIELDS))
    for code in sorted(BLOCKS):
        put(BLOCKS[code][0], empty_index)
    later = {}  # code: {entry: bytes} for the extension
    for code, (codepage, texts, name) in sorted(sets.items()):
        encoded = encode_texts(codepage, texts, name)
        index, blob, spilled = fixed_block(encoded)
        put(BLOCKS[code][0], index)
        put(BLOCKS[code][1], blob)
        later[code] = {k: b for k, b in encoded.items() if k >= FIXED_ENTRIES or k in spilled}
    # The extension: from the first entry any set puts there (at most the first later entry).
    first = min([FIXED_ENTRIES] + [k for texts in later.values() for k in texts])
    count = ENTRIES - first
    if count <= 0:
        return bytes(out)
    area = bytearray()
    fields = bytearray()
    for code in sorted(BLOCKS):
        texts = later.get(code, {})
        for k in range(first, ENTRIES):
            fields += field(len(area))
            area += texts.get(k, b"")
        fields += field(len(area))
    put(EXTENSION_AT, EXTENSION_TAG + field(first) + field(count) + bytes(fields) + bytes(area))
    return bytes(out)


def read_manifest(path):
    sets = {}
    base = os.path.dirname(path)
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if len(words) != 3 or not words[0].isdigit() or int(words[0]) not in BLOCKS:
                raise TableError(f"{path}:{lineno}: expected 'code codepage table' with code 0-6")
            code = int(words[0])
            if code in sets:
                raise TableError(f"{path}:{lineno}: code {code} given twice")
            table = os.path.join(base, words[2])
            sets[code] = (words[1], read_table(table), table)
    return sets


def parse_field(b):
    s = b.decode("latin-1").lstrip(" \t\r\n\v\f")
    sign, digits = 1, ""
    if s[:1] in "+-" and s:
        sign = -1 if s[0] == "-" else 1
        s = s[1:]
    for c in s:
        if not c.isdigit():
            break
        digits += c
    return sign * int(digits) if digits else 0


def read_fields(data, at, n):
    return [parse_field(data[at + FIELD_WIDTH * k: at + FIELD_WIDTH * (k + 1)]) for k in range(n)]


def dump(data, code, codepage):
    idx, txt = BLOCKS[code]
    texts = {}

    def take(base, start, end, k):
        n = end - start
        if n > 0 and start >= 0:
            raw = data[base + start: base + start + min(n, MAX_TEXT)]
            if raw:
                texts[k] = raw.decode(codepage, errors="replace")

    fields = read_fields(data, idx, FIELDS)
    for k in range(FIXED_ENTRIES):
        take(txt, fields[k], fields[k + 1], k)
    head = data[EXTENSION_AT: EXTENSION_FIELDS_AT]
    if head[:len(EXTENSION_TAG)] == EXTENSION_TAG and len(head) == EXTENSION_FIELDS_AT - EXTENSION_AT:
        first, count = read_fields(data, EXTENSION_AT + len(EXTENSION_TAG), 2)
        if first >= 0 and count > 0:
            area = EXTENSION_FIELDS_AT + len(BLOCKS) * (count + 1) * FIELD_WIDTH
            fields = read_fields(data, EXTENSION_FIELDS_AT + code * (count + 1) * FIELD_WIDTH, count + 1)
            for i in range(count):
                if first + i < ENTRIES:
                    take(area, fields[i], fields[i + 1], first + i)
    lines = [f"{k}\t" + t.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
             for k, t in sorted(texts.items())]
    return "\n".join(lines) + ("\n" if lines else "")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--manifest", help="manifest of sets")
    ap.add_argument("--set", action="append", default=[], metavar="CODE:CODEPAGE:TABLE")
    ap.add_argument("-o", "--output")
    ap.add_argument("--dump", metavar="FILE", help="print one set of a language file as a table")
    ap.add_argument("--code", type=int, default=0)
    a = ap.parse_args(argv)
    try:
        if a.dump:
            if a.code not in BLOCKS:
                raise TableError("code must be 0-6")
            with open(a.dump, "rb") as f:
                sys.stdout.write(dump(f.read(), a.code, DEFAULT_CODEPAGE[a.code]))
            return 0
        sets = read_manifest(a.manifest) if a.manifest else {}
        for spec in a.set:
            parts = spec.split(":", 2)
            if len(parts) != 3 or not parts[0].isdigit() or int(parts[0]) not in BLOCKS:
                raise TableError(f"--set {spec}: expected CODE:CODEPAGE:TABLE with code 0-6")
            sets[int(parts[0])] = (parts[1], read_table(parts[2]), parts[2])
        if not a.output or not sets:
            raise TableError("give -o and at least one set (--manifest or --set)")
        data = build(sets)
        tmp = a.output + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, a.output)
        return 0
    except (TableError, OSError, LookupError) as e:
        print(f"mklang: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
