#!/usr/bin/python3
"""The first event of each test calendar that python3-icalendar installs, as python3-icalendar
reads it.

    vcal_installed.py SERVER_ZONE

One line per calendar that icalendar reads and whose first VEVENT has a start Python can place:
"PATH HEX(SUMMARY or '') START" with START the start in the server zone (YYYYMMDDTHHMMSS; a
floating time or a date as written). Calendars whose start names a zone that Python does not know
are left out.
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
        if not events or "DTSTART" not in events[0]:
            continue
        ev = events[0]
        start = ev.decoded("dtstart")
        tzid = ev["DTSTART"].params.get("TZID")
    except Exception:  # noqa: BLE001 - a calendar Python cannot read is no reference
        continue
    if isinstance(start, datetime.datetime):
        if start.tzinfo is None:
            if tzid:
                continue
            text = start.strftime("%Y%m%dT%H%M%S")
        else:
            if tzid:
                try:
                    zoneinfo.ZoneInfo(tzid)
                except Exception:  # noqa: BLE001 - a zone of the calendar's own
                    continue
            text = start.astimezone(server).strftime("%Y%m%dT%H%M%S")
    else:
        text = start.strftime("%Y%m%dT000000")
    print(path, str(ev.get("summary", "")).encode().hex() or "-", text)
