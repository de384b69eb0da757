#!/usr/bin/python3
"""Every event of the test calendars that python3-icalendar installs, as python3-icalendar reads
them.

    vcal_installed_items.py SERVER_ZONE

Per calendar that icalendar reads and whose events all have a start: "file PATH METHOD COUNT",
then one line per VEVENT in the order of the text: "event HEX(SUMMARY or '') START" with START the
start in the server zone (YYYYMMDDTHHMMSS; a floating time or a date as written), "-" when it names
a zone Python does not know.
"""
import datetime
import glob
import os
import sys
import zoneinfo

import icalendar

server = zoneinfo.ZoneInfo(sys.argv[1])
here = os.path.dirname(icalendar.__file__)
for path in sorted(glob.glob(os.path.join(here, "tests", "**", "*.ics"), recursive=True)):
    try:
        cal = icalendar.Calendar.from_ical(open(path, "rb").read())
        events = [c for c in cal.walk() if c.name == "VEVENT"]
        if not events or any("DTSTART" not in e for e in events):
            continue
        lines = []
        for ev in events:
            start = ev.decoded("dtstart")
            tzid = ev["DTSTART"].params.get("TZID")
            if isinstance(start, datetime.datetime):
                if start.tzinfo is None:
                    text = "-" if tzid else start.strftime("%Y%m%dT%H%M%S")
                else:
                    try:
                        if tzid:
                            zoneinfo.ZoneInfo(tzid)
                        text = start.astimezone(server).strftime("%Y%m%dT%H%M%S")
                    except Exception:  # noqa: BLE001 - a zone of the calendar's own
                        text = "-"
            else:
                text = start.strftime("%Y%m%dT000000")
            lines.append("event %s %s" % (str(ev.get("summary", "")).encode().hex() or "-", text))
    except Exception:  # noqa: BLE001 - a calendar Python cannot read is no reference
        continue
    print("file", path, str(cal.get("method", "PUBLISH")), len(lines))
    print("\n".join(lines))
