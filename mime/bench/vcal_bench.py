#!/usr/bin/python3
"""The month of 500 events of mime_vcal_bench.cpp, built and serialised with python3-icalendar.

Prints the seconds per month and the events per second (best of five runs)."""
import datetime
import time
import zoneinfo

import icalendar

ZONE = zoneinfo.ZoneInfo('Europe/Berlin')


def month():
    out = []
    for i in range(500):
        cal = icalendar.Calendar()
        cal.add('version', '2.0')
        cal.add('prodid', '-//bench//EN')
        ev = icalendar.Event()
        start = datetime.datetime(2027, 3, 1 + i % 28, 8 + i % 10, (i % 4) * 15, tzinfo=ZONE)
        ev.add('dtstamp', datetime.datetime(2027, 3, 1, 11, 0, tzinfo=datetime.timezone.utc))
        ev.add('summary', 'Meeting %d about planning; budget, review' % i)
        ev.add('dtstart', start)
        ev.add('dtend', start + datetime.timedelta(seconds=1800 * (1 + i % 4)))
        if i % 5 == 0:
            ev.add('rrule', {'freq': 'weekly', 'interval': 1, 'byday': ['MO', 'WE', 'FR']})
        ev.add('uid', 'mg.%08x00000001%08x00000003.%x@example.com' % (0x1000 + i, 0x2000 + i, 0x5000 + i))
        ev.add('sequence', 0)
        cal.add_component(ev)
        out.append(cal.to_ical())
    return out


best = None
for _ in range(5):
    t0 = time.perf_counter()
    month()
    dt = time.perf_counter() - t0
    best = dt if best is None else min(best, dt)
print('python3-icalendar: %.1f ms per month of 500 events, %.0f events/s' % (best * 1000, 500 / best))
