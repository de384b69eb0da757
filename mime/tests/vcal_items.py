#!/usr/bin/python3
"""Writes calendars with python3-icalendar (invitations, replies, cancellations and published
events, single and recurring, recurring ones with exception dates and moved or cancelled
occurrences) and what Python reads from each.

    vcal_items.py DIR SERVER_ZONE

DIR receives NNN.ics files and expect.txt: per file a line "file NNN.ics METHOD", then per VEVENT
in the order of the text:

    event
    summary <hex>
    start YYYYMMDDTHHMMSS       in the server zone, as zoneinfo converts it
    startutc YYYYMMDDTHHMMSSZ
    end YYYYMMDDTHHMMSS
    endutc YYYYMMDDTHHMMSSZ
    organizer <hex of '"CN" <address>'>
    rule <FREQ=...> or -
    exdate YYYYMMDDTHHMMSS      one per exception date, in the server zone
    recurid YYYYMMDDTHHMMSS     the RECURRENCE-ID in the server zone, or -
    attendee <hex of the address text> <ROLE> <PARTSTAT>
    resource <hex of the address text>

The address text is '"CN" <address>' with a common name, else the address.
"""
import datetime
import os
import sys
import zoneinfo

import icalendar

FMT = "%Y%m%dT%H%M%S"
UTC = datetime.timezone.utc
ZONES = ["Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Sydney", "UTC"]
RULES = [None, "FREQ=DAILY;COUNT=10", "FREQ=WEEKLY;INTERVAL=2;COUNT=5", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=12",
         "FREQ=MONTHLY;COUNT=4", "FREQ=YEARLY;COUNT=3", "FREQ=DAILY;INTERVAL=3;COUNT=7"]
PEOPLE = [
    ("ann@example.org", "Ann Lee", "REQ-PARTICIPANT", "ACCEPTED", None),
    ("bo@example.org", None, "OPT-PARTICIPANT", "DECLINED", None),
    ("cy@example.org", "Cy", "CHAIR", "TENTATIVE", "INDIVIDUAL"),
    ("dee@example.org", "Dee", "NON-PARTICIPANT", "NEEDS-ACTION", None),
    ("room4@example.org", "Room 4", "REQ-PARTICIPANT", "ACCEPTED", "ROOM"),
]
METHODS = ["REQUEST", "REPLY", "CANCEL", "PUBLISH"]


def put_time(ev, name, when, zone_name):
    if zone_name == "UTC":
        ev.add(name, when.replace(tzinfo=UTC))
    else:
        ev.add(name, when, parameters={"TZID": zone_name})


def make_event(n, zone_name, start, minutes, rule=None, recurid=None, exdates=()):
    ev = icalendar.Event()
    ev.add("summary", "Meeting %d, zone %s; \u00e9t\u00e9" % (n, zone_name))
    ev.add("uid", "item-%d@example.org" % n)
    ev.add("dtstamp", datetime.datetime(2024, 1, 1, 8, 0, tzinfo=UTC))
    ev.add("sequence", 1)
    put_time(ev, "dtstart", start, zone_name)
    put_time(ev, "dtend", start + datetime.timedelta(minutes=minutes), zone_name)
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
    for d in exdates:
        put_time(ev, "exdate", d, zone_name)
    if recurid is not None:
        put_time(ev, "recurrence-id", recurid, zone_name)
    return ev


def placed(value, zone):
    """A datetime icalendar read, as an aware time of the zone it was written in."""
    if isinstance(value, list):  # EXDATE lists
        return [placed(v, zone) for v in value]
    if hasattr(value, "dts"):
        return [placed(v.dt, zone) for v in value.dts]
    if hasattr(value, "dt"):
        value = value.dt
    if value.tzinfo is None or zone is not UTC:
        value = value.replace(tzinfo=None).replace(tzinfo=zone)
    return value


def main():
    out, server_name = sys.argv[1], sys.argv[2]
    server = zoneinfo.ZoneInfo(server_name)
    expect = open(os.path.join(out, "expect.txt"), "w")
    n = 0
    base = datetime.datetime(2024, 3, 4, 9, 30)  # a Monday
    for i, rule in enumerate(RULES):
        for j, zone_name in enumerate(ZONES):
            method = METHODS[(i + j) % len(METHODS)]
            zone = UTC if zone_name == "UTC" else zoneinfo.ZoneInfo(zone_name)
            start = base + datetime.timedelta(days=35 * i + 7 * j)
            cal = icalendar.Calendar()
            cal.add("prodid", "-//Test//Items//EN")
            cal.add("version", "2.0")
            cal.add("method", method)
            if rule and j % 2 == 0:
                # A series with two exception dates and a moved occurrence (a cancelled one in a
                # cancellation).
                step = {"DAILY": 1, "WEEKLY": 14, "MONTHLY": 28, "YEARLY": 364}[rule.split(";")[0][5:]]
                if "INTERVAL=3" in rule:
                    step = 3
                if "BYDAY" in rule:
                    step = 1
                first, second = start + datetime.timedelta(days=step), start + datetime.timedelta(days=2 * step)
                if rule.startswith("FREQ=MONTHLY"):
                    first, second = start.replace(month=start.month + 1), start.replace(month=start.month + 2)
                if rule.startswith("FREQ=YEARLY"):
                    first, second = start.replace(year=start.year + 1), start.replace(year=start.year + 2)
                cal.add_component(make_event(n, zone_name, start, 45 + 15 * j, rule, exdates=[first, first, second]))
                if method != "CANCEL":
                    moved = second + datetime.timedelta(hours=2)
                    cal.add_component(make_event(n, zone_name, moved, 30, recurid=second))
                else:
                    cal.add_component(make_event(n, zone_name, second, 45 + 15 * j, recurid=second))
            else:
                cal.add_component(make_event(n, zone_name, start, 45 + 15 * j, rule))
            name = "%03d.ics" % n
            data = cal.to_ical()
            open(os.path.join(out, name), "wb").write(data)

            back = icalendar.Calendar.from_ical(data)
            print("file", name, str(back["method"]), file=expect)
            for ev in back.walk("VEVENT"):
                print("event", file=expect)
                print("summary", str(ev["summary"]).encode().hex(), file=expect)
                s, e = placed(ev.decoded("dtstart"), zone), placed(ev.decoded("dtend"), zone)
                print("start", s.astimezone(server).strftime(FMT), file=expect)
                print("startutc", s.astimezone(UTC).strftime(FMT) + "Z", file=expect)
                print("end", e.astimezone(server).strftime(FMT), file=expect)
                print("endutc", e.astimezone(UTC).strftime(FMT) + "Z", file=expect)
                org = ev["organizer"]
                print("organizer", ('"%s" <%s>' % (org.params["CN"], str(org)[7:])).encode().hex(), file=expect)
                r = ev.get("rrule")
                print("rule", r.to_ical().decode() if r else "-", file=expect)
                seen = []
                exd = ev.get("exdate")
                for x in (exd if isinstance(exd, list) else [exd] if exd else []):
                    for d in x.dts:
                        t = placed(d.dt, zone).astimezone(server).strftime(FMT)
                        if t not in seen:
                            seen.append(t)
                for t in seen:
                    print("exdate", t, file=expect)
                rid = ev.get("recurrence-id")
                print("recurid", placed(rid.dt, zone).astimezone(server).strftime(FMT) if rid else "-", file=expect)
                for a in ev.get("attendee", []):
                    cn = a.params.get("CN")
                    addr = str(a)[len("mailto:"):]
                    text = '"%s" <%s>' % (cn, addr) if cn else addr
                    if a.params.get("CUTYPE") == "ROOM":
                        print("resource", text.encode().hex(), file=expect)
                    else:
                        print("attendee", text.encode().hex(), a.params.get("ROLE"), a.params.get("PARTSTAT"),
                              file=expect)
            n += 1
    expect.close()


main()
