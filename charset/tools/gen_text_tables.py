#!/usr/bin/env python3
"""Writes charset/src/utf16_tables.inc: the case pairs and word-break ranges of the UTF-16 text
routines, from ICU's character database (libicuuc, simple case mappings and the word-break
property).

    python3 charset/tools/gen_text_tables.py

Case pairs: the simple case pairs whose lower-case character lies in the blocks below, without
the characters the program leaves alone (EXCLUDED) and without title-case forms. UpperCasePairs is sorted by the lower unit,
LowerCasePairs (the same pairs with U+03A3 pairing only with U+03C3, plus EXTRA_LOWER) by the
upper unit.
Word breaks: fixed rows for every class but the letters; the letters are the ALetter (and
Hebrew_Letter) ranges of the word-break property, cut where the earlier fixed rows already lie.
"""

import ctypes
import os

HERE = os.path.dirname(os.path.abspath(__file__))
icu = ctypes.CDLL("libicuuc.so.72")
VER = "_72"
u_toupper = getattr(icu, "u_toupper" + VER)
u_toupper.restype = ctypes.c_int32
u_toupper.argtypes = [ctypes.c_int32]
u_getIntPropertyValue = getattr(icu, "u_getIntPropertyValue" + VER)
u_getIntPropertyValue.restype = ctypes.c_int32
u_getIntPropertyValue.argtypes = [ctypes.c_int32, ctypes.c_int32]
u_charType = getattr(icu, "u_charType" + VER)
u_charType.restype = ctypes.c_int8
u_charType.argtypes = [ctypes.c_int32]
U_TITLECASE_LETTER = 3
UCHAR_WORD_BREAK = 0x1014
U_WB_ALETTER, U_WB_HEBREW_LETTER = 1, 14

BLOCKS = [(0x0100, 0x017F), (0x0180, 0x024F), (0x0250, 0x02AF), (0x0370, 0x03FF), (0x0400, 0x04FF),
          (0x0530, 0x058F), (0x1E00, 0x1EFF), (0x1F00, 0x1FFF), (0x2150, 0x218F), (0x2460, 0x24FF),
          (0xFF00, 0xFFEF)]

EXCLUDED = {0x0131, 0x017F, 0x0180, 0x019A, 0x019B, 0x019E, 0x01C5, 0x01C8, 0x01CB, 0x01F2, 0x023C, 0x023F,
            0x0240, 0x0242, 0x0247, 0x0249, 0x024B, 0x024D, 0x024F, 0x0250, 0x0251, 0x0252, 0x025C, 0x0261,
            0x0264, 0x0265, 0x0266, 0x026A, 0x026B, 0x026C, 0x0271, 0x027D, 0x0282, 0x0287, 0x0289, 0x028C,
            0x029D, 0x029E, 0x0371, 0x0373, 0x0377, 0x037B, 0x037C, 0x037D, 0x03D0, 0x03D1, 0x03D5, 0x03D6,
            0x03D7, 0x03D9, 0x03F0, 0x03F1, 0x03F2, 0x03F3, 0x03F5, 0x03F8, 0x03FB, 0x048B, 0x04C6, 0x04CA,
            0x04CE, 0x04CF, 0x04F7, 0x04FB, 0x04FD, 0x04FF, 0x1E9B, 0x1EFB, 0x1EFD, 0x1EFF, 0x1FBE, 0x2184}

EXTRA_LOWER = [(0x0069, 0x0130), (0x006B, 0x212A), (0x00E5, 0x212B), (0x00FF, 0x0178), (0x01C6, 0x01C5),
               (0x01C9, 0x01C8), (0x01CC, 0x01CB), (0x01F3, 0x01F2), (0x03C9, 0x2126)]

# (first, last, class) rows other than the letters, in the program's numbering.
FIXED = [
    (0x00AD, 0x00AD, 0), (0x0600, 0x0603, 0), (0x06DD, 0x06DD, 0), (0x070F, 0x070F, 0), (0x17B4, 0x17B5, 0),
    (0x200B, 0x200B, 0), (0x200E, 0x200F, 0), (0x202A, 0x202E, 0), (0x2060, 0x2063, 0), (0x206A, 0x206F, 0),
    (0xFEFF, 0xFEFF, 0), (0xFFF9, 0xFFFB, 0), (0x1D173, 0x1D17A, 0), (0xE0001, 0xE0001, 0), (0xE0020, 0xE007F, 0),
    (0x3031, 0x3035, 1), (0x309B, 0x309C, 1), (0x30A0, 0x30A0, 1), (0x30A1, 0x30FA, 1), (0x30FC, 0x30FE, 1),
    (0x30FF, 0x30FF, 1), (0x31F0, 0x31FF, 1), (0xFF66, 0xFF6F, 1), (0xFF70, 0xFF70, 1), (0xFF71, 0xFF9D, 1),
    (0xFF9E, 0xFF9F, 1),
    (0x3040, 0x309F, 2), (0x3100, 0x312F, 2), (0x3400, 0x4DBF, 2), (0x4E00, 0x9FCF, 2), (0xF900, 0xFAFF, 2),
    (0x20000, 0x2A6DF, 2), (0x2F800, 0x2FA1F, 2),
    (0x0027, 0x0027, 4), (0x003A, 0x003A, 4), (0x00B7, 0x00B7, 4), (0x05F4, 0x05F4, 4), (0x2019, 0x2019, 4),
    (0x2027, 0x2027, 4),
    (0x002C, 0x002C, 5), (0x002E, 0x002E, 5), (0x003B, 0x003B, 5), (0x037E, 0x037E, 5), (0x0589, 0x0589, 5),
    (0x060D, 0x060D, 5), (0x07F8, 0x07F8, 5), (0x2044, 0x2044, 5), (0xFE10, 0xFE10, 5), (0xFE13, 0xFE14, 5),
    (0x0030, 0x0039, 6), (0x0660, 0x0669, 6), (0x066B, 0x066C, 6), (0x06F0, 0x06F9, 6), (0x07C0, 0x07C9, 6),
    (0x0966, 0x096F, 6), (0x09E6, 0x09EF, 6), (0x0A66, 0x0A6F, 6), (0x0AE6, 0x0AEF, 6), (0x0B66, 0x0B6F, 6),
    (0x0BE6, 0x0BEF, 6), (0x0C66, 0x0C6F, 6), (0x0CE6, 0x0CEF, 6), (0x0D66, 0x0D6F, 6), (0x0E50, 0x0E59, 6),
    (0x0ED0, 0x0ED9, 6), (0x0F20, 0x0F29, 6), (0x1040, 0x1049, 6), (0x17E0, 0x17E9, 6), (0x1810, 0x1819, 6),
    (0x1946, 0x194F, 6), (0x19D0, 0x19D9, 6), (0x1B50, 0x1B59, 6), (0x104A0, 0x104A9, 6), (0x1D7CE, 0x1D7FF, 6),
    (0x005F, 0x005F, 7), (0x203F, 0x2040, 7), (0x2054, 0x2054, 7), (0xFE33, 0xFE34, 7), (0xFE4D, 0xFE4F, 7),
    (0xFF3F, 0xFF3F, 7),
]


def case_pairs():
    pairs = []
    for lo, hi in BLOCKS:
        for c in range(lo, hi + 1):
            if c in EXCLUDED:
                continue
            u = u_toupper(c)
            # Title-case forms (the Greek letters with iota below) are no upper-case form.
            if u != c and u <= 0xFFFF and u_charType(u) != U_TITLECASE_LETTER:
                pairs.append((c, u))
    upper = sorted(pairs)
    lower = [p for p in pairs if p != (0x03C2, 0x03A3)] + EXTRA_LOWER
    lower.sort(key=lambda p: (p[1], p[0]))
    return upper, lower


def letter_rows():
    rows = []
    start = None
    for c in range(0, 0x1D800):
        wb = u_getIntPropertyValue(c, UCHAR_WORD_BREAK)
        letter = wb in (U_WB_ALETTER, U_WB_HEBREW_LETTER)
        if letter and start is None:
            start = c
        elif not letter and start is not None:
            rows.append((start, c - 1, 3))
            start = None
    return rows


def main():
    upper, lower = case_pairs()
    rows = sorted(FIXED + letter_rows(), key=lambda r: (r[0], r[2]))
    with open(os.path.join(HERE, "..", "src", "utf16_tables.inc"), "w") as f:
        f.write("// Generated by charset/tools/gen_text_tables.py from ICU's character database. Do not edit.\n")
        f.write("// %d upper-case pairs, %d lower-case pairs, %d word-break rows.\n\n" % (len(upper), len(lower), len(rows)))
        f.write("const CasePair UpperCasePairs[] = {\n")
        for i in range(0, len(upper), 6):
            f.write("    " + " ".join("{0x%04X, 0x%04X}," % p for p in upper[i:i + 6]) + "\n")
        f.write("};\n\nconst CasePair LowerCasePairs[] = {\n")
        for i in range(0, len(lower), 6):
            f.write("    " + " ".join("{0x%04X, 0x%04X}," % p for p in lower[i:i + 6]) + "\n")
        f.write("};\n\nconst WordBreakRow WordBreakRanges[] = {\n")
        for i in range(0, len(rows), 4):
            f.write("    " + " ".join("{0x%04X, 0x%04X, %d}," % r for r in rows[i:i + 4]) + "\n")
        f.write("};\n")
    print(len(upper), len(lower), len(rows))


if __name__ == "__main__":
    main()
