#!/usr/bin/python3
"""What python3-icalendar and python3-vobject read from the calendar objects and vCards that the
calendar and contact writers made of the store's items.

  calendar_cards_read.py ics FILE...   per file: the first VEVENT or VTODO as "key<TAB>value" lines
  calendar_cards_read.py vcf FILE...   per file: the vCard as "key<TAB>value" lines

Each file's block starts with "file<TAB>FILE" and its "read<TAB>ok" (or "read<TAB>bad ...": the
reason either reader gave). Absent values are left out; a list is sorted and joined by ",".
"""
import sys


def wall(v):
    """A date-time as it was written: local wall-clock time without its zone, or UTC with a Z."""
    dt = v.dt
    if getattr(dt, "tzinfo", None) is not None and dt.utcoffset() is not None and dt.utcoffset().total_seconds() == 0 \
            and str(dt.tzinfo) in ("UTC", "UTC+00:00"):
        return dt.strftime("%Y%m%dT%H%M%SZ")
    return dt.strftime("%Y%m%dT%H%M%S")


def ics(path):
    import icalendar
    import vobject
    data = open(path, "rb").read()
    cal = icalendar.Calendar.from_ical(data)
    vobject.readOne(data.decode("utf-8"))
    out = [("read", "ok"), ("prodid", str(cal.get("PRODID", "")))]
    comp = next(c for c in cal.walk() if c.name in ("VEVENT", "VTODO"))
    out.append(("comp", comp.name))
    for key in ("SUMMARY", "UID", "LOCATION", "STATUS", "SEQUENCE", "TRANSP", "URL", "DESCRIPTION"):
        if key in comp:
            out.append((key.lower(), str(comp[key])))
    if "GEO" in comp:
        out.append(("geo", "%.2f;%.2f" % (comp["GEO"].latitude, comp["GEO"].longitude)))
    for key in ("DTSTART", "DTEND", "DUE", "COMPLETED", "CREATED"):
        if key in comp:
            out.append((key.lower(), wall(comp[key])))
    if "DTSTART" in comp and "TZID" in comp["DTSTART"].params:
        out.append(("tzid", comp["DTSTART"].params["TZID"]))
    if "RRULE" in comp:
        rule = comp["RRULE"]
        out.append(("freq", ",".join(rule.get("FREQ", []))))
        until = rule.get("UNTIL", [])
        if until:
            out.append(("until", until[0].strftime("%Y-%m-%d")))
    xs = sorted("%s=%s" % (k, comp[k]) for k in comp if k.startswith("X-"))
    if xs:
        out.append(("x", ",".join(xs)))
    people = comp.get("ATTENDEE", [])
    if not isinstance(people, list):
        people = [people]
    if people:
        out.append(("attendees", ",".join(sorted(str(p) for p in people))))
    if "ORGANIZER" in comp:
        out.append(("organizer", str(comp["ORGANIZER"])))
    alarms = [c for c in comp.walk() if c.name == "VALARM"]
    if alarms:
        a = alarms[0]
        out.append(("trigger", str(int(a.decoded("TRIGGER").total_seconds()))))
        xs = sorted("%s=%s" % (k, a[k]) for k in a if k.startswith("X-"))
        if xs:
            out.append(("alarmx", ",".join(xs)))
    return out


def vcf(path):
    import vobject
    card = vobject.readOne(open(path, "rb").read().decode("utf-8"))
    out = [("read", "ok")]
    c = card.contents
    for key in ("fn", "title", "note", "bday", "kind", "uid"):
        if key in c:
            out.append((key, str(c[key][0].value)))
    if "n" in c:
        n = c["n"][0].value
        out.append(("n", "%s;%s" % (n.family, n.given)))
    if "org" in c:
        out.append(("org", ";".join(c["org"][0].value)))
    if "tel" in c:
        out.append(("tel", ",".join(sorted(t.value for t in c["tel"]))))
    if "email" in c:
        mails = []
        for e in c["email"]:
            kinds = [t.upper() for t in e.params.get("TYPE", []) if t.upper() in ("WORK", "HOME")]
            mails.append("%s:%s" % ("/".join(kinds) or "-", e.value))
        out.append(("emails", ",".join(sorted(mails))))
    if "member" in c:
        out.append(("members", ",".join(sorted(m.value for m in c["member"]))))
    if "photo" in c:
        p = c["photo"][0]
        value = p.value if isinstance(p.value, bytes) else p.value.encode("latin-1")
        out.append(("photo", "%s:%d" % (",".join(p.params.get("TYPE", [])), len(value))))
    return out


def main():
    mode, paths = sys.argv[1], sys.argv[2:]
    read = ics if mode == "ics" else vcf
    for path in paths:
        print("file\t%s" % path)
        try:
            for key, value in read(path):
                print("%s\t%s" % (key, value.replace("\t", " ").replace("\n", "\\n")))
        except Exception as e:  # noqa: BLE001 - every failure is reported to the test
            print("read\tbad %s" % repr(e).replace("\n", " "))


if __name__ == "__main__":
    main()
