"""Writes vCards 2.1, 3.0 and 4.0 with python3-vobject and, beside them, what vobject reads back
from each card's text, as the contact fields the gateway should make of it.

usage: vcard_contacts.py OUT_DIR
Writes OUT_DIR/card-<version>.vcf and OUT_DIR/expect.tsv, whose lines are
    file <TAB> what <TAB> key <TAB> hex value
with what "field" (key: the field id; the value as the contact stores it: text, or a 32-bit
number in decimal for 1034), "email" (key: work or home), "photo" (the picture's bytes) and
"fields" (key: the number of text fields the card makes).
A 2.1 card is written as vobject writes it, then with 2.1's bare type words and "BASE64" in place
of vobject's "TYPE=" lists and "b", as 2.1 writers put them."""
import datetime
import os
import re
import sys

import vobject

PICTURE = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 3


def hx(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    return b.hex() or "-"


def make(version):
    c = vobject.vCard()
    c.add("version").value = version
    c.add("n").value = vobject.vcard.Name(family="Doe-Wilkinson-Smythe-Jones", given="Jonathan",
                                          additional="Quincy", prefix="Dr.", suffix="Jr.")
    c.add("fn").value = "Dr. Jonathan Quincy Doe-Wilkinson-Smythe-Jones Jr."
    for address, types in (("jon@work.example", ["INTERNET", "WORK"]), ("jon@home.example", ["INTERNET", "HOME"]),
                           ("second@work.example", ["INTERNET"])):
        e = c.add("email")
        e.value = address
        e.type_param = types if version != "4.0" else [t.lower() for t in types if t != "INTERNET"] or ["work"]
    for kind, street, city in (("WORK", "1 Main St", "Springfield"), ("HOME", "22 Elm Road\nFlat 3", "Shelbyville")):
        a = c.add("adr")
        a.value = vobject.vcard.Address(street=street, city=city, region="IL", code="6270" + str(len(city) % 10),
                                        country="USA", box="PO 9" if kind == "HOME" else "",
                                        extended="Suite 5" if kind == "WORK" else "")
        a.type_param = kind
    for number, types in (("+1 555 0100", ["WORK", "VOICE"]), ("+1 555 0101", ["HOME", "VOICE"]),
                          ("+1 555 0102", ["CELL"]), ("+1 555 0103", ["WORK", "FAX"])):
        t = c.add("tel")
        t.value = number
        t.type_param = types
    p = c.add("photo")
    p.value = PICTURE
    p.encoding_param = "b"
    p.type_param = "PNG"
    c.add("bday").value = "19800517" if version == "4.0" else "1980-05-17"
    c.add("title").value = "Chief, Widgets; Gadgets"
    c.add("note").value = "First line\nsecond line"
    c.add("org").value = ["Acme Corp", "Research"]
    c.add("url").value = "https://example.org/~jon"
    g = c.add("x-abrelatednames")
    g.value = "Boss Person"
    g.group = "item1"
    lab = c.add("x-ablabel")
    lab.value = "_$!<Manager>!$_"
    lab.group = "item1"
    t2 = c.add("tel")
    t2.value = "+1 555 0199"
    t2.group = "item1"
    text = c.serialize()
    if version == "2.1":
        text = text.replace("ENCODING=b", "ENCODING=BASE64")
        text = re.sub(r";TYPE=([A-Za-z,]+)", lambda m: "".join(";" + w for w in m.group(1).split(",")), text)
    return text


def types(line):
    out = set()
    for k, vs in line.params.items():
        for v in vs:
            out.update(w.upper() for w in v.split(","))
        if k.upper() != "TYPE" and not vs:
            out.add(k.upper())
    # vobject keeps 2.1's bare words as parameter names without values
    for k, vs in line.params.items():
        if not vs or vs == [""]:
            out.add(k.upper())
    out.update(w.upper() for w in getattr(line, "singletonparams", []))
    return out


def expect(name, text, rows):
    card = vobject.readOne(text)
    fields = {}

    def put(fid, value, limit=None):
        if value is None or value == "":
            return
        value = value.replace("\n", "\r")
        if limit is not None:
            value = value[:limit]
        fields[fid] = value

    n = card.n.value
    put(1014, n.family, 20)
    put(1006, n.given, 20)
    put(1008, n.additional, 3)
    put(1015, n.prefix, 20)
    for adr in card.contents.get("adr", []):
        a = adr.value
        lines = "".join(part + "\r" for part in (a.box, a.extended) if part) + a.street
        if "HOME" in types(adr):
            for fid, v in ((1045, lines), (1046, a.city), (1047, a.region), (1055, a.code), (1056, a.country)):
                put(fid, v)
        else:
            for fid, v in ((1038, a.extended), (1016, lines), (1017, a.city), (1018, a.region), (1024, a.code),
                           (1025, a.country)):
                put(fid, v)
    for tel in card.contents.get("tel", []):
        if tel.group:
            continue
        t = types(tel)
        fid = 1067 if "CELL" in t else 1051 if "FAX" in t else 1065 if "HOME" in t else 1007
        put(fid, tel.value)
    tels = {l.group: l.value for l in card.contents.get("tel", []) if l.group}
    for other in card.contents.get("x-abrelatednames", []):
        label = [l.value for l in card.contents.get("x-ablabel", []) if l.group == other.group]
        if label == ["_$!<Manager>!$_"]:
            put(1029, other.value)
            put(1030, tels.get(other.group))
    put(1005, card.note.value)
    put(1026, card.title.value)
    org = card.org.value
    put(1027, org[0])
    put(1028, org[1] if len(org) > 1 else "")
    put(1031, card.url.value)
    put(8010, " ".join(x for x in (n.given[:20], n.additional[:3], n.family[:20]) if x))
    b = card.bday.value
    day = datetime.date.fromisoformat(b) if "-" in b else datetime.datetime.strptime(b, "%Y%m%d").date()
    rows.append((name, "bday", "1034", str((day - datetime.date(1904, 1, 1)).days * 86400)))
    for fid, v in sorted(fields.items()):
        rows.append((name, "field", str(fid), hx(v)))
    rows.append((name, "fields", str(len(fields)), "-"))
    for e in card.contents.get("email", []):
        t = types(e)
        internet = "INTERNET" in t or card.version.value == "4.0"
        if internet:
            rows.append((name, "email", "home" if "HOME" in t and "WORK" not in t else "work", hx(e.value)))
    rows.append((name, "photo", "1001", hx(card.photo.value)))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rows = []
    for version in ("2.1", "3.0", "4.0"):
        name = "card-%s.vcf" % version
        text = make(version)
        with open(os.path.join(out, name), "w", newline="") as f:
            f.write(text)
        expect(name, text, rows)
    with open(os.path.join(out, "expect.tsv"), "w") as f:
        for r in rows:
            f.write("\t".join(r) + "\n")


if __name__ == "__main__":
    main()
