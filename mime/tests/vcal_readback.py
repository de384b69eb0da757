#!/usr/bin/python3
"""What python3-icalendar reads from a VCALENDAR file that the calendar writer wrote: of its first
VEVENT the summary (hex), start and end in UTC, the recurrence rule, the exception dates in UTC and
the UID, one "key<TAB>value" line each ("-" when absent)."""
import datetime
import sys

import icalendar

UTC = datetime.timezone.utc
cal = icalendar.Calendar.from_ical(open(sys.argv[1], "rb").read())
ev = [c for c in cal.walk() if c.name == "VEVENT"][0]


def utc(v):
    return v.astimezone(UTC).strftime("%Y%m%dT%H%M%SZ")


print("summary\t%s" % str(ev.get("summary", "")).encode().hex())
print("start\t%s" % utc(ev.decoded("dtstart")))
print("end\t%s" % (utc(ev.decoded("dtend")) if "DTEND" in ev else "-"))
r = ev.get("rrule")
print("rule\t%s" % (r.to_ical().decode() if r else "-"))
dates = []
exd = ev.get("exdate")
for x in (exd if isinstance(exd, list) else [exd] if exd else []):
    dates += [utc(d.dt) for d in x.dts]
print("exdate\t%s" % (",".join(dates) or "-"))
print("uid\t%s" % ev.get("uid", "-"))
