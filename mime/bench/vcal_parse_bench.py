#!/usr/bin/python3
"""The calendar of 500 events of mime_vcal_parse_bench.cpp, read with python3-icalendar: the text
parsed, and of every event the start and end (as zoneinfo datetimes), the summary, the rule, the
alarm trigger and the attendees with their parameters taken out.

Prints the milliseconds per calendar and the events per second (best of five runs)."""
import time
import zoneinfo

import icalendar

ZONE = zoneinfo.ZoneInfo('Europe/Berlin')


def calendar():
    t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nMETHOD:REQUEST\r\n"
    for i in range(500):
        t += "BEGIN:VEVENT\r\n"
        t += "UID:event-%d@example.com\r\nSUMMARY:Meeting %d about planning\\; budget\\, review\r\n" % (i, i)
        day, hour, minute, length = 1 + i % 28, 8 + i % 10, (i % 4) * 15, 30 * (1 + i % 4)
        t += "DTSTART;TZID=Europe/Berlin:202703%02dT%02d%02d00\r\nDTEND;TZID=Europe/Berlin:202703%02dT%02d%02d00\r\n" % (
            day, hour, minute, day, hour + (minute + length) // 60, (minute + length) % 60)
        t += "DTSTAMP:20270301T110000Z\r\nORGANIZER;CN=Org:mailto:org@example.com\r\n"
        for a in range(3):
            t += "ATTENDEE;CN=Person %d;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:p%d-%d@example.com\r\n" % (a, i, a)
        if i % 5 == 0:
            t += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=10\r\n"
        if i % 2 == 0:
            t += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
        t += "END:VEVENT\r\n"
    return t + "END:VCALENDAR\r\n"


def read(text):
    cal = icalendar.Calendar.from_ical(text)
    out = []
    for ev in cal.walk('VEVENT'):
        start = ev.decoded('dtstart').replace(tzinfo=ZONE)
        end = ev.decoded('dtend').replace(tzinfo=ZONE)
        people = [(str(a), dict(a.params)) for a in ev.get('attendee', [])]
        rule = ev.get('rrule')
        alarms = [a.decoded('trigger') for a in ev.walk('VALARM')]
        out.append((str(ev['summary']), start, end, rule, alarms, people))
    return out


text = calendar()
assert len(read(text)) == 500
best = None
for _ in range(5):
    t0 = time.perf_counter()
    read(text)
    dt = time.perf_counter() - t0
    best = dt if best is None else min(best, dt)
print('python3-icalendar: %.1f ms per calendar of 500 events, %.0f events/s, %d bytes' % (best * 1000, 500 / best, len(text)))
