#!/usr/bin/env python3
"""Writes the double-byte code-page tables as resource sources ('CHUC', see gen_tables.py).

    python3 charset/res/gen_dbcs_tables.py        # rewrites charset/res/chuc_dbcs.zrs

From glibc iconv:
  936 (CP936), 949 (CP949), 950 (CP950): kind 3 (128 single-byte values for 0x80-0xFF, then pages
      of 128 values for the double-byte codes lead * 256 + trail) and kind 0x8003 (records of 16
      16-bit codes).
  20002: kind 6 (pages of 32-bit values) and 0x8006, in JIS numbering from EUC-JP-MS: half-width
      katakana as 0xA1-0xDF, JIS X 0208 (with the NEC row 13) as row * 256 + cell, JIS X 0212 as
      0x10000 + row * 256 + cell. Bytes 0x00-0x7F are ASCII; U+00A5 is written as 0x5C.
  932 (CP932): kind 10 and 0x800A with fallback page 20002: the own tables hold the 256 single
      bytes and only those double-byte codes (and code points) that the JIS route through the
      20002 tables does not already give.
Ids: see PAGES in gen_tables.py (to Unicode 128 + 2i, from Unicode 129 + 2i).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_tables import PAGES, Iconv, hexlines  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def ids(page):
    for i, (p, _, _) in enumerate(PAGES):
        if p == page:
            return 128 + 2 * i, 129 + 2 * i
    raise KeyError(page)


def decode_all(name, seqs):
    conv = Iconv("UTF-32BE", name)
    out = {}
    for code, data in seqs:
        r = conv.convert(data)
        if r and len(r) == 4:
            out[code] = int.from_bytes(r, "big")
    return out


def encode_all(name):
    conv = Iconv(name, "UTF-32BE")
    out = {}
    for cp in range(0x80, 0x10000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        r = conv.convert(cp.to_bytes(4, "big"))
        if r:
            out[cp] = r
    return out


def dbcs_seqs():
    for lead in range(0x81, 0xFF):
        for trail in range(0x40, 0xFF):
            yield (lead << 8 | trail, bytes([lead, trail]))


def paged16(singles, codes, single_count):
    """Table data of kinds 3 / 4: single values then (page number, 128 values) pages."""
    data = b"".join(v.to_bytes(2, "big") for v in singles)
    pages = {}
    for code, u in codes.items():
        if code > 0xFF and u <= 0xFFFF:
            pages.setdefault(code >> 7, [0] * 128)[code & 0x7F] = u
    for num in sorted(pages):
        data += num.to_bytes(2, "big") + b"".join(v.to_bytes(2, "big") for v in pages[num])
    return data


def records(mapping, width, keywidth=2):
    """Records of (key, 16 values) for code point -> code."""
    blocks = {}
    for cp, code in mapping.items():
        blocks.setdefault(cp >> 4, [0] * 16)[cp & 15] = code
    data = b""
    for key in sorted(blocks):
        data += key.to_bytes(keywidth, "big") + b"".join(v.to_bytes(width, "big") for v in blocks[key])
    return data


def resource(rid, title, kind, page, body, source):
    head = kind.to_bytes(2, "big") + page.to_bytes(2, "big")
    return "# %s from %s\nresource 'CHUC' %d \"%s\" {\n%s\n}\n" % (title, source, rid, title, hexlines(head + body))


def table_dbcs(page, name):
    to_id, from_id = ids(page)
    singles = decode_all(name, [(b, bytes([b])) for b in range(0x80, 0x100)])
    codes = decode_all(name, dbcs_seqs())
    single_values = [singles.get(b, 0) if singles.get(b, 0) <= 0xFFFF else 0 for b in range(0x80, 0x100)]
    enc = encode_all(name)
    mapping = {}
    for cp, r in enc.items():
        if len(r) == 1:
            mapping[cp] = r[0]
        elif len(r) == 2:
            mapping[cp] = r[0] << 8 | r[1]
    return [resource(to_id, "%d to Unicode" % page, 3, page, paged16(single_values, codes, 128), "glibc iconv " + name),
            resource(from_id, "%d from Unicode" % page, 0x8003, page, records(mapping, 2), "glibc iconv " + name)]


def jis_table():
    """JIS code -> code point, and code point -> JIS code, from EUC-JP-MS."""
    name = "EUC-JP-MS"
    seqs = [(b, bytes([0x8E, b])) for b in range(0xA1, 0xE0)]
    seqs += [((l << 8 | t) - 0x8080, bytes([l, t])) for l in range(0xA1, 0xFF) for t in range(0xA1, 0xFF)]
    seqs += [(0x10000 + (l << 8 | t) - 0x8080, bytes([0x8F, l, t])) for l in range(0xA1, 0xFF) for t in range(0xA1, 0xFF)]
    dec = decode_all(name, seqs)
    enc = {}
    for cp, r in encode_all(name).items():
        if len(r) == 2 and r[0] == 0x8E:
            enc[cp] = r[1]
        elif len(r) == 2:
            enc[cp] = (r[0] << 8 | r[1]) - 0x8080
        elif len(r) == 3 and r[0] == 0x8F:
            enc[cp] = 0x10000 + (r[1] << 8 | r[2]) - 0x8080
        # Single bytes from 0x80 (C1 controls) have no place in ISO-2022-JP.
    # The yen sign is written as 0x5C, the place JIS X 0201 gives it (so do glibc and Python);
    # 0x5C itself still reads as the backslash.
    enc.setdefault(0xA5, 0x5C)
    return dec, enc


def table_20002(dec, enc):
    to_id, from_id = ids(20002)
    pages = {}
    for code, u in dec.items():
        pages.setdefault(code >> 7, [0] * 128)[code & 0x7F] = u
    body = b""
    for num in sorted(pages):
        body += num.to_bytes(4, "big") + b"".join(v.to_bytes(4, "big") for v in pages[num])
    return [resource(to_id, "20002 to Unicode", 6, 20002, body, "glibc iconv EUC-JP-MS"),
            resource(from_id, "20002 from Unicode", 0x8006, 20002, records(enc, 4, 4), "glibc iconv EUC-JP-MS")]


def sjis_to_jis(a):
    h, l = a >> 8, a & 0xFF
    row = 2 * (h - (0x70 if h < 0xA0 else 0xB0)) - (1 if l < 0x9F else 0)
    cell = l - 0x7E if l >= 0x9F else (l - 0x20 if l >= 0x80 else l - 0x1F)
    return (row << 8) + cell


def jis_to_sjis(r):
    j, k = r >> 8, r & 0xFF
    lead = ((j + 1) >> 1) + (0xB0 if j >= 0x5F else 0x70)
    trail = k + 0x7E if j % 2 == 0 else (k + 0x1F if k <= 0x5F else k + 0x20)
    return (lead << 8) + trail


def table_932(jdec, jenc):
    to_id, from_id = ids(932)
    name = "CP932"
    singles = decode_all(name, [(b, bytes([b])) for b in range(0x100)])
    codes = decode_all(name, [(c, d) for c, d in dbcs_seqs() if (0x81 <= c >> 8 <= 0x9F or 0xE0 <= c >> 8 <= 0xFC)])
    own = {}
    for code, u in codes.items():
        via = jdec.get(sjis_to_jis(code), 0) if code > 0x8000 else 0
        if via != u:
            own[code] = u
    single_values = [singles.get(b, 0) for b in range(0x100)]
    to_body = (20002).to_bytes(2, "big") + paged16(single_values, own, 256)
    mapping = {}
    for cp, r in encode_all(name).items():
        code = r[0] if len(r) == 1 else (r[0] << 8 | r[1])
        j = jenc.get(cp)
        via = None
        if j is not None:
            via = jis_to_sjis(j) if 0x2000 <= j <= 0x7FFF else (j if j <= 0xFF else None)
        if via != code:
            mapping[cp] = code
    from_body = (20002).to_bytes(2, "big") + records(mapping, 2)
    return [resource(to_id, "932 to Unicode", 10, 932, to_body, "glibc iconv CP932"),
            resource(from_id, "932 from Unicode", 0x800A, 932, from_body, "glibc iconv CP932")]


def main():
    out = []
    for page, name in ((936, "CP936"), (949, "CP949"), (950, "CP950")):
        out += table_dbcs(page, name)
    jdec, jenc = jis_table()
    out += table_20002(jdec, jenc)
    out += table_932(jdec, jenc)
    head = ("# Generated by charset/res/gen_dbcs_tables.py from glibc iconv. Do not edit: change the\n"
            "# script and run it again.\n\n")
    with open(os.path.join(HERE, "chuc_dbcs.zrs"), "w") as f:
        f.write(head + "\n".join(out))


if __name__ == "__main__":
    main()
