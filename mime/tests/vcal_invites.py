#!/usr/bin/python3
"""Writes invitations, replies, cancellations and published events with python3-icalendar, and
what Python reads from each.

    vcal_invites.py DIR SERVER_ZONE

DIR receives NNN.ics files and expect.txt, one block per file:

    file NNN.ics
    method REQUEST
    summary <hex of the summary>
    start YYYYMMDDTHHMMSS      the start in the server zone, as zoneinfo converts it
    end YYYYMMDDTHHMMSS        the end in the server zone ("-" without one)
    rule RRULE                 the rule as generated, "-" none
    last YYYYMMDD              the day of the last occurrence (dateutil) in the server zone, "-" none
    until YYYYMMDDTHHMMSS      UNTIL in the server zone, "-" none
    attendee <hex of the address text> <role> <partstat>   one per person, in order
    resource <hex of the address text>
    end-of-file

The address text of a person is '"CN" <address>' with a common name, else the address.
"""
import datetime
import os
import sys
import zoneinfo

import icalendar
from dateutil import rrule

FMT = "%Y%m%dT%H%M%S"

ZONES = ["Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Sydney", "UTC"]
# (rule, the weekday the start must fall on (0 Monday) or None, whether the start is the n-th
# weekday of its month)
RULES = [
    (None, None),
    ("FREQ=DAILY;COUNT=10", None),
    ("FREQ=DAILY;INTERVAL=3;COUNT=7", None),
    ("FREQ=WEEKLY;COUNT=6", None),
    ("FREQ=WEEKLY;INTERVAL=2;COUNT=5", None),
    ("FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=8", 0),
    ("FREQ=WEEKLY;BYDAY=TU,TH;COUNT=9", 1),
    ("FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=12", 2),
    ("FREQ=WEEKLY;BYDAY=SA,SU;COUNT=5", 5),
    ("FREQ=MONTHLY;COUNT=4", None),
    ("FREQ=MONTHLY;INTERVAL=2;COUNT=4", None),
    ("FREQ=MONTHLY;BYDAY=2TU;COUNT=5", "2TU"),
    ("FREQ=YEARLY;COUNT=3", None),
    ("FREQ=DAILY;UNTIL=20250315T120000Z", None),
]
PEOPLE = [
    ("ann@example.org", "Ann Lee", "REQ-PARTICIPANT", "ACCEPTED", None),
    ("bo@example.org", None, "OPT-PARTICIPANT", "DECLINED", None),
    ("cy@example.org", "Cy", "CHAIR", "TENTATIVE", "INDIVIDUAL"),
    ("dee@example.org", "Dee", "NON-PARTICIPANT", "NEEDS-ACTION", None),
    ("room4@example.org", "Room 4", "REQ-PARTICIPANT", "ACCEPTED", "ROOM"),
]
METHODS = ["REQUEST", "REPLY", "CANCEL", "PUBLISH"]


def fit_start(day, want):
    """The first day on or after day that the rule's start needs."""
    if want is None:
        return day
    if want == "2TU":
        first = day.replace(day=1)
        while first.weekday() != 1:
            first += datetime.timedelta(days=1)
        second = first + datetime.timedelta(days=7)
        if second < day:
            return fit_start((day.replace(day=28) + datetime.timedelta(days=7)).replace(day=1), want)
        return second
    while day.weekday() != want:
        day += datetime.timedelta(days=1)
    return day


def main():
    out, server_name = sys.argv[1], sys.argv[2]
    server = zoneinfo.ZoneInfo(server_name)
    expect = open(os.path.join(out, "expect.txt"), "w")
    n = 0
    base = datetime.datetime(2024, 1, 8, 9, 30)
    for i, (rule, want) in enumerate(RULES):
        for j, zone_name in enumerate(ZONES):
            method = METHODS[(i + j) % len(METHODS)]
            zone = zoneinfo.ZoneInfo(zone_name)
            day = base + datetime.timedelta(days=37 * i + 11 * j, hours=j)
            start = fit_start(day, want)
            end = start + datetime.timedelta(minutes=45 + 15 * j)
            cal = icalendar.Calendar()
            cal.add("prodid", "-//Test//Invites//EN")
            cal.add("version", "2.0")
            cal.add("method", method)
            ev = icalendar.Event()
            summary = "Meeting %d, zone %s; \u00e9t\u00e9" % (n, zone_name)
            ev.add("summary", summary)
            ev.add("uid", "inv-%d@example.org" % n)
            ev.add("dtstamp", datetime.datetime(2024, 1, 1, 8, 0, tzinfo=datetime.timezone.utc))
            if zone_name == "UTC":
                ev.add("dtstart", start.replace(tzinfo=datetime.timezone.utc))
                ev.add("dtend", end.replace(tzinfo=datetime.timezone.utc))
            else:
                ev.add("dtstart", start, parameters={"TZID": zone_name})
                ev.add("dtend", end, parameters={"TZID": zone_name})
            organizer = icalendar.vCalAddress("mailto:org@example.org")
            organizer.params["cn"] = icalendar.vText("Org")
            ev.add("organizer", organizer)
            for addr, cn, role, partstat, cutype in PEOPLE:
                a = icalendar.vCalAddress("mailto:" + addr)
                if cn:
                    a.params["cn"] = icalendar.vText(cn)
                a.params["role"] = icalendar.vText(role)
                a.params["partstat"] = icalendar.vText(partstat)
                if cutype:
                    a.params["cutype"] = icalendar.vText(cutype)
                ev.add("attendee", a)
            if rule:
                ev.add("rrule", icalendar.vRecur.from_ical(rule))
            cal.add_component(ev)
            name = "%03d.ics" % n
            data = cal.to_ical()
            open(os.path.join(out, name), "wb").write(data)

            # What Python reads back from the text.
            back = icalendar.Calendar.from_ical(data)
            bev = [c for c in back.walk() if c.name == "VEVENT"][0]
            read_summary = str(bev["summary"])
            read_start = bev.decoded("dtstart")
            read_end = bev.decoded("dtend")
            if read_start.tzinfo is None or zone_name != "UTC":
                # icalendar 4 reads TZIDs through pytz when it can; the wall time and zone are those written
                read_start = read_start.replace(tzinfo=None).replace(tzinfo=zone)
                read_end = read_end.replace(tzinfo=None).replace(tzinfo=zone)
            print("file", name, file=expect)
            print("method", str(back["method"]), file=expect)
            print("summary", read_summary.encode().hex(), file=expect)
            print("start", read_start.astimezone(server).strftime(FMT), file=expect)
            print("end", read_end.astimezone(server).strftime(FMT), file=expect)
            last, until = "-", "-"
            if rule:
                r = rrule.rrulestr(rule.replace("Z", "") if "UNTIL" in rule else rule, dtstart=start)
                if "UNTIL" in rule:
                    u = datetime.datetime.strptime(rule.split("UNTIL=")[1], "%Y%m%dT%H%M%SZ")
                    until = u.replace(tzinfo=datetime.timezone.utc).astimezone(server).strftime(FMT)
                else:
                    occ = list(r)
                    last = occ[-1].replace(tzinfo=zone).astimezone(server).strftime("%Y%m%d")
            print("rule", rule or "-", file=expect)
            print("last", last, file=expect)
            print("until", until, file=expect)
            for a in bev.get("attendee", []):
                params = a.params
                cn = params.get("CN")
                addr = str(a)[len("mailto:"):]
                text = '"%s" <%s>' % (cn, addr) if cn else addr
                if params.get("CUTYPE") == "ROOM":
                    print("resource", text.encode().hex(), file=expect)
                else:
                    print("attendee", text.encode().hex(), params.get("ROLE"), params.get("PARTSTAT"), file=expect)
            print("end-of-file", file=expect)
            n += 1
    expect.close()


main()
