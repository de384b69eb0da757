#!/usr/bin/env python3
"""Prints, one a line, a character reference and what Python's html.unescape makes of it, in hex:
in UTF-8, in Windows-1252 and in ISO 8859-2 ("-" for nothing, "?" where the page has no such
character), tab-separated: every HTML 4.01 name (and apos), then numeric references in decimal and
hexadecimal around every edge that matters (controls, the Windows-1252 block, surrogates,
non-characters, the end of Unicode and beyond)."""
import html
import html.entities

refs = ["&%s;" % n for n in sorted(html.entities.name2codepoint)] + ["&apos;"]
codes = set(range(0, 0x300))
for lo, hi in ((0xD7F0, 0xE010), (0xFDC0, 0xFE00), (0xFFF0, 0x10010), (0x1FFF0, 0x20010),
               (0x10FFF0, 0x110010)):
    codes.update(range(lo, hi))
codes.update((0x7FFFFFFF, 0xFFFFFFFF, 0x100000000))
for c in sorted(codes):
    refs.append("&#%d;" % c)
    refs.append("&#x%X;" % c)
refs.append("&#123456789012345678901234567890;")


def in_page(text, page):
    try:
        return text.encode(page).hex() or "-"
    except UnicodeEncodeError:
        return "?"


for r in refs:
    text = html.unescape(r)
    print("\t".join((r, text.encode("utf-8", "surrogatepass").hex() or "-", in_page(text, "cp1252"),
                     in_page(text, "iso8859_2"))))
