#!/usr/bin/env python3
"""Writes the single-byte code-page tables of the character-set layer as resource sources.

    python3 charset/res/gen_tables.py            # rewrites charset/res/chuc_sbcs.zrs, chst.zrs

chuc_sbcs.zrs: one 'CHUC' translator per direction for every single-byte page the program names.
  To Unicode: kind 0 (bytes 0x00-0x7F are ASCII; 128 values for 0x80-0xFF) or kind 2 (256 values).
  From Unicode: kind 0x8000 / 0x8002, records of (key, 16 byte values) covering code key*16..+15.
  The mappings come from glibc iconv (through libc's iconv(3)), or from Python's codecs for the
  pages glibc lacks. The from-Unicode side is whatever the source's encoder accepts for each code
  point of the Basic Multilingual Plane, so one-way mappings of the source are kept.
chst.zrs: the 'CHST' byte tables between pages. Tables 134 and 135 (ASCII look-alikes) are fixed
  data; the others map each byte to the same character of the target page, else to a near
  character (the letter without its accent, or an ASCII look-alike), else to '?'.

Resource ids: the page at position i of PAGES has its to-Unicode table at 128 + 2i and its
from-Unicode table at 129 + 2i; the ids of pages not generated here stay free for their tables.
"""

import codecs
import ctypes
import ctypes.util
import os
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))

# Every page with translators, in id order. None: no single-byte table from this script.
# (page, glibc iconv name, Python codec name)
PAGES = [
    (437, "IBM437", "cp437"), (737, "CP737", "cp737"), (775, "CP775", "cp775"), (850, "IBM850", "cp850"),
    (852, "IBM852", "cp852"), (855, "IBM855", "cp855"), (856, "IBM856", "cp856"), (857, "IBM857", "cp857"),
    (860, "IBM860", "cp860"), (861, "IBM861", "cp861"), (862, "IBM862", "cp862"), (863, "IBM863", "cp863"),
    (865, "IBM865", "cp865"), (866, "IBM866", "cp866"), (869, "IBM869", "cp869"), (874, "CP874", "cp874"),
    (878, "KOI8-R", "koi8_r"), (1006, None, "cp1006"),
    (1250, "CP1250", "cp1250"), (1251, "CP1251", "cp1251"), (1252, "CP1252", "cp1252"),
    (1253, "CP1253", "cp1253"), (1254, "CP1254", "cp1254"), (1255, "CP1255", "cp1255"),
    (1256, "CP1256", "cp1256"), (1257, "CP1257", "cp1257"), (1258, "CP1258", "cp1258"),
    (10000, "MACINTOSH", "mac_roman"), (10004, None, "mac_arabic"), (10005, None, None),
    (10006, None, "mac_greek"), (10007, "MAC-CYRILLIC", "mac_cyrillic"), (10021, None, None),
    (10029, "MAC-CENTRALEUROPE", "mac_latin2"), (10079, None, "mac_iceland"), (10081, None, "mac_turkish"),
    (28592, "ISO-8859-2", "iso8859_2"), (28593, "ISO-8859-3", "iso8859_3"), (28594, "ISO-8859-4", "iso8859_4"),
    (28595, "ISO-8859-5", "iso8859_5"), (28596, "ISO-8859-6", "iso8859_6"), (28597, "ISO-8859-7", "iso8859_7"),
    (28598, "ISO-8859-8", "iso8859_8"), (28599, "ISO-8859-9", "iso8859_9"), (28600, "ISO-8859-10", "iso8859_10"),
    (28601, "ISO-8859-11", "iso8859_11"),
    (28603, "ISO-8859-13", "iso8859_13"), (28604, "ISO-8859-14", "iso8859_14"),
    (28605, "ISO-8859-15", "iso8859_15"), (28606, "ISO-8859-16", "iso8859_16"),
    (37, "IBM037", "cp037"), (424, "IBM424", "cp424"), (500, "IBM500", "cp500"), (864, "IBM864", "cp864"),
    (875, "IBM875", "cp875"),
    # Double-byte pages: their tables come from another script.
    (936, None, None), (949, None, None), (950, None, None), (20002, None, None), (932, None, None),
    (10001, None, None),
]

# The pages whose tables have the ASCII-based form (bytes below 0x80 are ASCII in both directions).
ASCII_BASED = {437, 737, 775, 850, 852, 855, 856, 857, 860, 861, 862, 863, 865, 866, 869, 874, 878, 1006,
               1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 10000, 10004, 10005, 10006, 10007, 10021,
               10029, 10079, 10081, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28600, 28601,
               28603, 28604, 28605, 28606}

# ---- glibc iconv through ctypes ----
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                       ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]
ICONV_ERR = ctypes.c_size_t(-1).value


class Iconv:
    def __init__(self, to, frm):
        self.cd = libc.iconv_open(to.encode(), frm.encode())
        if self.cd in (None, ctypes.c_void_p(-1).value, 2**64 - 1):
            raise LookupError(frm + " -> " + to)

    def convert(self, data):
        """The converted bytes of data, flushed; None when iconv rejects it."""
        libc.iconv(self.cd, None, None, None, None)  # initial state
        inbuf = ctypes.create_string_buffer(data, len(data))
        out = ctypes.create_string_buffer(64)
        inp = ctypes.c_char_p(ctypes.addressof(inbuf))
        inleft = ctypes.c_size_t(len(data))
        outp = ctypes.c_char_p(ctypes.addressof(out))
        outleft = ctypes.c_size_t(64)
        r = libc.iconv(self.cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp), ctypes.byref(outleft))
        if r == ICONV_ERR or inleft.value:
            return None
        r = libc.iconv(self.cd, None, None, ctypes.byref(outp), ctypes.byref(outleft))
        if r == ICONV_ERR:
            return None
        return out.raw[:64 - outleft.value]


def decode_table(page, glibc, pyname):
    """256 code points (0 = no mapping) and the source's name."""
    table = [0] * 256
    if glibc:
        conv = Iconv("UTF-32BE", glibc)
        for b in range(256):
            out = conv.convert(bytes([b]))
            if out and len(out) == 4:
                table[b] = int.from_bytes(out, "big")
        return table, "glibc iconv " + glibc
    codec = codecs.lookup(pyname)
    for b in range(256):
        try:
            s = codec.decode(bytes([b]))[0]
        except UnicodeDecodeError:
            continue
        if len(s) == 1:
            table[b] = ord(s)
    return table, "Python codec " + pyname


def encode_map(page, glibc, pyname):
    """code point -> byte for every BMP code point the source encodes to one byte."""
    result = {}
    if glibc:
        conv = Iconv(glibc, "UTF-32BE")
        for cp in range(1, 0x10000):
            if 0xD800 <= cp <= 0xDFFF:
                continue
            out = conv.convert(cp.to_bytes(4, "big"))
            if out is not None and len(out) == 1:
                result[cp] = out[0]
        return result
    codec = codecs.lookup(pyname)
    for cp in range(1, 0x10000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        try:
            out = codec.encode(chr(cp))[0]
        except UnicodeEncodeError:
            continue
        if len(out) == 1:
            result[cp] = out[0]
    return result


def hexlines(data, indent="        "):
    lines = []
    for i in range(0, len(data), 32):
        lines.append(indent + 'hex "' + data[i:i + 32].hex(" ").upper() + '"')
    return "\n".join(lines)


def chuc_resources():
    out = []
    tables = {}
    for index, (page, glibc, pyname) in enumerate(PAGES):
        if not glibc and not pyname:
            continue
        dec, source = decode_table(page, glibc, pyname)
        enc = encode_map(page, glibc, pyname)
        # The pages of the ASCII-based kinds keep bytes 0x00-0x7F as themselves, whatever the source
        # says: glibc's IBM856 moves three control codes, and Python's mac_arabic writes ASCII
        # punctuation as its right-to-left duplicates in the upper half.
        ascii_base = page in ASCII_BASED or (all(dec[b] == b for b in range(0x80))
                                             and all(enc.get(c, c) == c for c in range(1, 0x80)))
        if ascii_base:
            dec[:0x80] = range(0x80)
            kind_to, kind_from = 0, 0x8000
            values = dec[0x80:]
        else:
            kind_to, kind_from = 2, 0x8002
            values = dec
        to_data = kind_to.to_bytes(2, "big") + page.to_bytes(2, "big")
        for v in values:
            to_data += v.to_bytes(2, "big")
        # From Unicode: records for every 16-code block that holds a mapped code point.
        lo = 0x80 if ascii_base else 0x01
        blocks = {}
        for cp, b in enc.items():
            if cp < lo:
                if ascii_base:
                    continue
            blocks.setdefault(cp >> 4, [0] * 16)[cp & 15] = b
        from_data = kind_from.to_bytes(2, "big") + page.to_bytes(2, "big")
        for key in sorted(blocks):
            from_data += key.to_bytes(2, "big") + bytes(blocks[key])
        tables[page] = (dec, enc)
        out.append("# %d from %s\nresource 'CHUC' %d \"%d to Unicode\" {\n%s\n}\n"
                   % (page, source, 128 + 2 * index, page, hexlines(to_data)))
        out.append("resource 'CHUC' %d \"%d from Unicode\" {\n%s\n}\n"
                   % (129 + 2 * index, page, hexlines(from_data)))
    return out, tables


# ---- CHST tables ----
TABLE_134 = """
41 41 43 45 4E 4F 55 61 61 61 61 61 61 63 65 65
65 65 69 69 69 69 6E 6F 6F 6F 6F 6F 75 75 75 75
74 2A 63 4C 53 2A 7C 62 3F 63 3F 27 22 3D 41 30
2A 2B 3C 3E 59 75 73 45 50 70 66 61 6F 4F 61 30
3F 21 2D 2F 66 3D 2A 3C 3E 5F 3F 41 41 4F 4F 6F
2D 2D 22 22 27 27 2F 2A 79 59 2F 2A 3C 3E 69 6C
74 2A 2C 22 25 41 45 41 45 45 49 49 49 49 4F 4F
3F 4F 55 55 55 31 60 7E 5F 60 60 60 2E 22 2E 60
"""
TABLE_135 = """
3F 3F 2C 66 22 5F 74 74 27 25 53 3C 4F 3F 3F 3F
3F 27 27 22 22 2A 2D 2D 7E 3F 73 3E 6F 3F 3F 59
3F 21 63 4C 2A 59 7C 53 22 63 61 3C 2D 2D 3F 5F
2A 2B 32 33 27 75 7C 2A 2E 31 6F 3E 2F 2F 2F 3F
41 41 41 41 41 41 41 43 45 45 45 45 49 49 49 49
44 4E 4F 4F 4F 4F 4F 2A 30 55 55 55 55 59 49 62
61 61 61 61 61 61 61 63 65 65 65 65 69 69 69 69
6F 6E 6F 6F 6F 6F 6F 2F 30 75 75 75 75 79 6C 79
"""

CHST = [  # id, from, to
    (128, 10000, 1252), (129, 1252, 10000), (130, 10007, 1251), (131, 1251, 10007), (132, 10029, 1250),
    (133, 1250, 10029), (134, 10000, 20005), (135, 1252, 20005), (136, 10005, 1255), (137, 1255, 10005),
    (138, 28605, 1252), (139, 28592, 1250), (140, 28595, 1251),
]

# Look-alikes for characters that have no letter to fall back to.
LOOKALIKE = {
    0x2202: "\u00f0",  # partial differential -> eth
    0x00A6: "|", 0x2018: "'", 0x2019: "'", 0x201A: ",", 0x201C: '"', 0x201D: '"', 0x201E: '"',
    0x2013: "-", 0x2014: "-", 0x2026: ".", 0x00AB: "<", 0x00BB: ">", 0x2039: "<", 0x203A: ">",
    0x2022: "*", 0x00B7: ".", 0x02C6: "^", 0x02DC: "~", 0x00A0: " ", 0x00AD: "-", 0x00D7: "x",
    0x2122: "T", 0x00A9: "c", 0x00AE: "R", 0x00B0: "o", 0x0192: "f", 0x00DF: "s", 0x00C6: "A",
    0x00E6: "a", 0x0152: "O", 0x0153: "o", 0x00D8: "O", 0x00F8: "o", 0x0141: "L", 0x0142: "l",
    0x0110: "D", 0x0111: "d", 0x00D0: "D", 0x00F0: "d", 0x0131: "i", 0x2020: "+", 0x2030: "%",
}


def near(cp, enc):
    """A byte of the target for code point cp: itself, its base letter, a look-alike, else '?'."""
    if cp in enc:
        return enc[cp]
    if cp < 0x80:
        return cp
    if cp in LOOKALIKE:
        for ch in LOOKALIKE[cp]:
            if ord(ch) in enc:
                return enc[ord(ch)]
            if ord(ch) < 0x80:
                return ord(ch)
    base = unicodedata.normalize("NFD", chr(cp))
    if base and base[0] != chr(cp):
        c0 = ord(base[0])
        if c0 in enc:
            return enc[c0]
        if c0 < 0x80:
            return c0
    nfkd = unicodedata.normalize("NFKD", chr(cp))
    if len(nfkd) == 1 and ord(nfkd) < 0x80:
        return ord(nfkd)
    return 0x3F


def chst_resources(tables):
    out = []
    for rid, frm, to in CHST:
        if rid in (134, 135):
            hx = TABLE_134 if rid == 134 else TABLE_135
            upper = bytes(int(x, 16) for x in hx.split())
            data = bytes(range(128)) + upper
            note = "ASCII look-alikes (fixed data)"
        else:
            if frm not in tables or to not in tables:
                continue
            dec, _ = tables[frm]
            _, enc = tables[to]
            data = bytearray(range(128))
            for b in range(0x80, 0x100):
                if rid in (138, 139, 140) and b < 0xA0:
                    data.append(b)
                    continue
                cp = dec[b]
                data.append(near(cp, enc) if cp else 0x3F)
            data = bytes(data)
            note = "%d to %d, same or near character" % (frm, to)
        body = frm.to_bytes(2, "big") + to.to_bytes(2, "big") + data
        out.append("# %s\nresource 'CHST' %d {\n%s\n}\n" % (note, rid, hexlines(body, "    ")))
    return out


def main():
    chuc, tables = chuc_resources()
    head = ("# Generated by charset/res/gen_tables.py from glibc iconv (Python codecs where glibc lacks the\n"
            "# page). Do not edit: change the script and run it again.\n\n")
    with open(os.path.join(HERE, "chuc_sbcs.zrs"), "w") as f:
        f.write(head + "\n".join(chuc))
    with open(os.path.join(HERE, "chst.zrs"), "w") as f:
        f.write(head + "\n".join(chst_resources(tables)))
    missing = [p for p, g, py in PAGES[:55] if not g and not py]
    if missing:
        print("no source for pages:", missing, file=sys.stderr)


if __name__ == "__main__":
    main()
