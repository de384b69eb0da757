"""Reads a vCard with python3-vobject and prints what it holds, one "key<TAB>hex value" line each:
the name parts, the work and home addresses, title, note, organisation, birthday (seconds since
1904 at midnight), the numbers (sorted, "|" between them) and the picture's bytes.

usage: vcard_readback.py CARD"""
import datetime
import sys

import vobject


def hx(v):
    if isinstance(v, str):
        v = v.encode("utf-8")
    return v.hex() or "-"


card = vobject.readOne(open(sys.argv[1], encoding="utf-8").read())
out = {}
n = card.n.value
out.update(family=n.family, given=n.given, additional=n.additional, prefix=n.prefix)
for adr in card.contents.get("adr", []):
    kind = "home" if "HOME" in [t.upper() for t in adr.params.get("TYPE", [])] else "work"
    a = adr.value
    for k in ("street", "city", "region", "code", "country"):
        out["%s.%s" % (kind, k)] = getattr(a, k)
for k in ("title", "note"):
    if k in card.contents:
        out[k] = card.contents[k][0].value
if "org" in card.contents:
    org = card.org.value
    out["org"] = org[0]
    out["unit"] = org[1] if len(org) > 1 else ""
if "bday" in card.contents:
    b = card.bday.value
    day = datetime.date.fromisoformat(b[:10]) if "-" in b else datetime.datetime.strptime(b[:8], "%Y%m%d").date()
    out["bday"] = str((day - datetime.date(1904, 1, 1)).days * 86400)
out["tels"] = "|".join(sorted(t.value for t in card.contents.get("tel", [])))
if "photo" in card.contents:
    out["photo"] = card.photo.value
for k, v in sorted(out.items()):
    print("%s\t%s" % (k, hx(v)))
