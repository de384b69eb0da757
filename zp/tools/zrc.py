#!/usr/bin/env python3
"""Resource compiler: turns the program's built-in resource sources (*.zrs) into one
resource-fork image and writes it as a C++ byte array.

The image is laid out exactly as CRezFmt writes a fork: 256-byte header area, the data
entries in reference-list order, then the map (types in order of first appearance,
references grouped by type, names in the order the resources were added). A fork that
CRezFmt builds by adding the same resources in the same order is byte for byte equal.

Usage:
  zrc.py --out image.cpp [--bin image.bin] [--depfile image.d] [--scan ROOT] file.zrs ...

Sources are taken in path order; within a file, in the order written. Errors are
reported as "file:line: error: ..." and make the exit status 1.
"""
import argparse
import glob
import os
import struct
import sys

HEADER_AREA = 256
MAX_DATA_OFFSET = 0xFFFFFF


class ZrsError(Exception):
    def __init__(self, path, line, msg):
        super().__init__(f"{path}:{line}: error: {msg}")


class Tok:
    __slots__ = ("kind", "value", "line", "multiline")

    def __init__(self, kind, value, line, multiline=False):
        self.kind, self.value, self.line, self.multiline = kind, value, line, multiline


def _decode_escapes(raw, path, line):
    """Decodes a string body (between the quotes) into bytes: UTF-8 text with the
    escapes \\n \\r \\t \\\\ \\" \\xHH."""
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        if i + 1 >= len(raw):
            raise ZrsError(path, line, "backslash at the end of a string")
        e = raw[i + 1]
        if e == "n":
            out.append(10)
        elif e == "r":
            out.append(13)
        elif e == "t":
            out.append(9)
        elif e == "\\":
            out.append(92)
        elif e == '"':
            out.append(34)
        elif e == "x":
            h = raw[i + 2:i + 4]
            if len(h) != 2 or any(ch not in "0123456789abcdefABCDEF" for ch in h):
                raise ZrsError(path, line, "\\x needs two hexadecimal digits")
            out.append(int(h, 16))
            i += 4
            continue
        else:
            raise ZrsError(path, line, f"unknown escape \\{e}")
        i += 2
    return bytes(out)


def tokenize(text, path):
    toks = []
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c in " \t\r\f\v":
            i += 1
        elif c == "#":
            while i < n and text[i] != "\n":
                i += 1
        elif c in "{}":
            toks.append(Tok(c, c, line))
            i += 1
        elif c == '"':
            # Strings may run over lines; only hex takes such a string (its blanks and line
            # breaks are ignored), the other directives refuse it.
            j = i + 1
            start_line = line
            multiline = False
            while True:
                if j >= n:
                    raise ZrsError(path, start_line, "string not closed")
                if text[j] == "\\":
                    j += 2
                    continue
                if text[j] == "\n":
                    multiline = True
                    line += 1
                if text[j] == '"':
                    break
                j += 1
            toks.append(Tok("str", _decode_escapes(text[i + 1:j], path, start_line), start_line, multiline))
            i = j + 1
        elif c == "'":
            j = text.find("'", i + 1)
            if j < 0 or "\n" in text[i + 1:j]:
                raise ZrsError(path, line, "type code not closed with '")
            code = text[i + 1:j].encode("utf-8")
            if len(code) != 4:
                raise ZrsError(path, line, f"type code '{text[i + 1:j]}' must be exactly 4 characters")
            toks.append(Tok("type", code, line))
            i = j + 1
        else:
            j = i
            while j < n and not text[j].isspace() and text[j] not in "{}\"'#":
                j += 1
            toks.append(Tok("word", text[i:j], line))
            i = j
    return toks


INT_RANGES = {
    "u8": (0, 0xFF, ">B"), "u16": (0, 0xFFFF, ">H"), "u32": (0, 0xFFFFFFFF, ">I"),
    "i8": (-0x80, 0x7F, ">b"), "i16": (-0x8000, 0x7FFF, ">h"), "i32": (-0x80000000, 0x7FFFFFFF, ">i"),
}


def parse_int(tok, path):
    s = tok.value
    try:
        neg = s.startswith("-")
        body = s[1:] if neg else s
        if body.lower().startswith("0x"):
            v = int(body[2:], 16)
        else:
            if not body.isdigit():
                raise ValueError
            v = int(body, 10)
        return -v if neg else v
    except ValueError:
        raise ZrsError(path, tok.line, f"'{s}' is not a number")


class Resource:
    __slots__ = ("rtype", "rid", "name", "data", "path", "line")

    def __init__(self, rtype, rid, name, data, path, line):
        self.rtype, self.rid, self.name, self.data, self.path, self.line = rtype, rid, name, data, path, line


def parse_file(path, deps):
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ZrsError(path, raw[:e.start].count(b"\n") + 1, "source is not UTF-8")
    toks = tokenize(text, path)
    pos = 0
    res = []

    def peek():
        return toks[pos] if pos < len(toks) else None

    def take(kind=None, what=None, multiline_ok=False):
        nonlocal pos
        t = peek()
        if t is not None and t.kind == "str" and t.multiline and not multiline_ok and kind in ("str", None):
            raise ZrsError(path, t.line, "line break inside a string")
        if t is None:
            last = toks[-1].line if toks else 1
            raise ZrsError(path, last, f"unexpected end of file, expected {what or kind}")
        if kind and t.kind != kind:
            raise ZrsError(path, t.line, f"expected {what or kind}, found '{t.value if t.kind != 'str' else 'string'}'")
        pos += 1
        return t

    while peek() is not None:
        t = take("word", "'resource'")
        if t.value != "resource":
            raise ZrsError(path, t.line, f"expected 'resource', found '{t.value}'")
        rtype = take("type", "a type code such as 'STR#'").value
        idtok = take("word", "a resource id")
        rid = parse_int(idtok, path)
        if not -32768 <= rid <= 32767:
            raise ZrsError(path, idtok.line, f"resource id {rid} outside -32768..32767")
        name = None
        if peek() is not None and peek().kind == "str":
            nt = take("str")
            if len(nt.value) > 255:
                raise ZrsError(path, nt.line, "resource name longer than 255 bytes")
            name = nt.value
        take("{", "'{'")
        data = bytearray()
        while True:
            d = take(None)
            if d.kind == "}":
                break
            if d.kind != "word":
                raise ZrsError(path, d.line, "expected a data directive (strlist, pstr, file, hex, text, cstr, u8 ... i32)")
            kw = d.value
            if kw == "strlist":
                take("{", "'{' after strlist")
                items = []
                while True:
                    s = take(None)
                    if s.kind == "}":
                        break
                    if s.kind != "str":
                        raise ZrsError(path, s.line, "strlist holds only quoted strings")
                    if len(s.value) > 255:
                        raise ZrsError(path, s.line, "string of a strlist longer than 255 bytes")
                    items.append(s.value)
                if len(items) > 0x7FFF:
                    raise ZrsError(path, d.line, "strlist with more than 32767 strings")
                data += struct.pack(">H", len(items))
                for s in items:
                    data.append(len(s))
                    data += s
            elif kw == "pstr":
                s = take("str", "a quoted string after pstr")
                if len(s.value) > 255:
                    raise ZrsError(path, s.line, "pstr longer than 255 bytes")
                data.append(len(s.value))
                data += s.value
            elif kw == "text":
                data += take("str", "a quoted string after text").value
            elif kw == "cstr":
                s = take("str", "a quoted string after cstr")
                if b"\0" in s.value:
                    raise ZrsError(path, s.line, "cstr holds a NUL byte")
                data += s.value + b"\0"
            elif kw == "hex":
                s = take("str", "a quoted string after hex", multiline_ok=True)
                digits = bytes(ch for ch in s.value if ch not in b" \t\r\n")
                try:
                    if len(digits) % 2:
                        raise ValueError
                    data += bytes.fromhex(digits.decode("ascii"))
                except (ValueError, UnicodeDecodeError):
                    raise ZrsError(path, s.line, "hex needs pairs of hexadecimal digits")
            elif kw == "file":
                s = take("str", "a quoted path after file")
                rel = s.value.decode("utf-8")
                fp = os.path.normpath(os.path.join(os.path.dirname(path), rel))
                try:
                    with open(fp, "rb") as f:
                        data += f.read()
                except OSError as e:
                    raise ZrsError(path, s.line, f"cannot read file '{rel}': {e.strerror}")
                deps.append(fp)
            elif kw in INT_RANGES:
                lo, hi, fmt = INT_RANGES[kw]
                count = 0
                while peek() is not None and peek().kind == "word" and (
                        peek().value[:1].isdigit() or peek().value[:1] == "-"):
                    nt = take("word")
                    v = parse_int(nt, path)
                    if not lo <= v <= hi:
                        raise ZrsError(path, nt.line, f"{v} does not fit {kw}")
                    data += struct.pack(fmt, v)
                    count += 1
                if count == 0:
                    raise ZrsError(path, d.line, f"{kw} needs at least one number")
            else:
                raise ZrsError(path, d.line, f"unknown directive '{kw}'")
        res.append(Resource(rtype, rid, name, bytes(data), path, t.line))
    return res


def build_fork(resources):
    """Lays the resources out as CRezFmt's update writes them after adding them in order."""
    types = []          # type codes in order of first appearance
    by_type = {}
    for r in resources:
        if r.rtype not in by_type:
            by_type[r.rtype] = []
            types.append(r.rtype)
        by_type[r.rtype].append(r)
    # Names are appended to the name list in the order the resources were added.
    names = bytearray()
    name_off = {}
    for r in resources:
        if r.name is not None:
            name_off[id(r)] = len(names)
            names.append(len(r.name))
            names += r.name
    if len(names) > 0x7FFF:
        raise ValueError("name list passes 32767 bytes (16-bit signed name offsets)")
    ordered = [r for t in types for r in by_type[t]]
    data = bytearray()
    data_off = {}
    for r in ordered:
        if len(data) >= MAX_DATA_OFFSET:
            raise ValueError(f"data area passes 16 MB at {r.path}:{r.line}")
        data_off[id(r)] = len(data)
        data += struct.pack(">I", len(r.data)) + r.data
    ntypes = len(types)
    lists_size = 8 * ntypes + 12 * len(ordered)
    if 30 + lists_size > 0xFFFF:
        raise ValueError("type and reference lists pass the 16-bit map offsets")
    tl = bytearray()
    k = 0
    for t in types:
        tl += t + struct.pack(">hH", len(by_type[t]) - 1, 2 + 8 * ntypes + 12 * k)
        k += len(by_type[t])
    for r in ordered:
        attrs_off = data_off[id(r)] & 0xFFFFFF
        tl += struct.pack(">hhII", r.rid, name_off.get(id(r), -1), attrs_off, 0)
    data_len = len(data)
    map_off = HEADER_AREA + data_len
    map_len = 30 + lists_size + len(names)
    header = struct.pack(">iiii", HEADER_AREA, map_off, data_len, map_len)
    maphdr = header + bytes(8) + struct.pack(">HHh", 28, 30 + lists_size, ntypes - 1)
    return header + bytes(HEADER_AREA - 16) + bytes(data) + maphdr + bytes(tl) + bytes(names)


def write_if_changed(path, content):
    mode = "wb" if isinstance(content, bytes) else "w"
    try:
        with open(path, "rb" if mode == "wb" else "r") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, mode) as f:
        f.write(content)
    os.replace(tmp, path)


def cpp_source(image, nsources):
    lines = [
        f"// Generated by zp/tools/zrc.py from {nsources} resource source file(s). Do not edit:",
        "// change the .zrs sources instead.",
        "#include <cstddef>",
        "",
        f"alignas(16) static const unsigned char kBuiltinImage[{max(len(image), 1)}] = {{",
    ]
    for i in range(0, len(image), 24):
        lines.append(",".join(str(b) for b in image[i:i + 24]) + ",")
    lines += [
        "};",
        "",
        "// The program's built-in resources: one resource fork image.",
        "extern \"C\" const unsigned char* ZPBuiltinResourceImage(size_t* size) {",
        f"    if (size) *size = {len(image)};",
        "    return kBuiltinImage;",
        "}",
        "",
    ]
    return "\n".join(lines)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="generated C++ source")
    ap.add_argument("--bin", help="also write the raw image")
    ap.add_argument("--depfile", help="Makefile-style dependency file for the build")
    ap.add_argument("--scan", help="collect every */res/*.zrs below this folder")
    ap.add_argument("--check", action="store_true",
                    help="only check each source on its own and report every file's first error")
    ap.add_argument("files", nargs="*")
    a = ap.parse_args(argv)
    files = list(a.files)
    if a.scan:
        files += glob.glob(os.path.join(a.scan, "*", "res", "*.zrs"))
    files = sorted(set(os.path.normpath(os.path.abspath(f)) for f in files))
    deps = list(files)
    if a.check:
        bad = 0
        for f in files:
            try:
                parse_file(f, [])
            except ZrsError as e:
                print(e, file=sys.stderr)
                bad += 1
        return 1 if bad else 0
    resources = []
    seen = {}
    try:
        for f in files:
            for r in parse_file(f, deps):
                key = (r.rtype, r.rid)
                if key in seen:
                    p = seen[key]
                    raise ZrsError(r.path, r.line,
                                   f"duplicate resource '{r.rtype.decode('latin-1')}' {r.rid} "
                                   f"(first defined at {p.path}:{p.line})")
                seen[key] = r
                resources.append(r)
        image = build_fork(resources)
    except ZrsError as e:
        print(e, file=sys.stderr)
        return 1
    except ValueError as e:
        print(f"zrc: error: {e}", file=sys.stderr)
        return 1
    if a.bin:
        write_if_changed(a.bin, image)
    if a.out:
        write_if_changed(a.out, cpp_source(image, len(files)))
        if a.depfile:
            esc = lambda p: p.replace(" ", "\\ ")
            write_if_changed(a.depfile, f"{esc(a.out)}: " + " \\\n  ".join(esc(d) for d in deps) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
