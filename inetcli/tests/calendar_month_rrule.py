#!/usr/bin/env python3
"""The pieces of a month view computed with python3-dateutil's rrule, for the calendar month-view
test: every occurrence of every entry that reaches into the view, cut at the viewer's midnights.

Input (argv[1]), times in seconds since 1904-01-01 as wall-clock time:
  view <storage zone> <display zone> <range start> <range end>     (range in the display zone)
  entry <id> <type> <interval> <option> <start> <duration> <repeat end|0> <zone|->
Entries carry their times in the storage zone; "-" means the entry has no zone of its own.
Output (argv[2]): one line per piece, "<id> <piece start> <piece length>" in the display zone.

The repeat types map onto rrule as in data/tests/gen_recur_fixture.py (rule_for), which also says
where this system's rules differ from a plain rrule (the 31st of a short month falls on its last
day). Two display rules of this system are followed as well: every occurrence is shown as long as
the series' first one (so one that spans a clock change keeps that length on the wall clock), and a
wall time is not converted within one zone (an hourly series shows its 02:15 even on the night the
clocks skip it). Cutting an occurrence at the next one is not modelled: the test's entries are all
shorter than their series' step.
"""
import datetime as dt
import os
import sys
from zoneinfo import ZoneInfo

from dateutil import rrule

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "tests"))
from gen_recur_fixture import rule_for  # noqa: E402

EPOCH = dt.datetime(1904, 1, 1)
DAY = dt.timedelta(days=1)


def wall(s):
    return EPOCH + dt.timedelta(seconds=s)


def secs(d):
    return int((d - EPOCH).total_seconds())


def moment(w, z):
    """The moment of wall time w in zone z. A wall time that a change skips or shows twice is read
    with the offset in force after the change, as the program does (fold=1 in both cases)."""
    return w.replace(tzinfo=z, fold=1).astimezone(dt.timezone.utc)


def convert(w, a, b):
    """Wall time w of zone a as wall time of zone b (unchanged within one zone, even a wall time
    that the zone skips)."""
    if a is b:
        return w
    return moment(w, a).astimezone(b).replace(tzinfo=None)


def add_real(w, z, seconds):
    """Wall time of zone z that lies the given real seconds after wall time w."""
    return (moment(w, z) + dt.timedelta(seconds=seconds)).astimezone(z).replace(tzinfo=None)


def real_diff(a, b, z):
    return int(abs((moment(b, z) - moment(a, z)).total_seconds()))


def occurrences(kind, n, o, start, until, lo, hi):
    if kind == 0:
        return [start] if lo <= start <= hi else []
    r = rrule.rrule(dtstart=start, until=until, cache=False, **rule_for(kind, max(n, 1), o, start))
    return r.between(lo, hi, inc=True)


def pieces(ident, ds, length, r0, r1):
    """The view's pieces of one occurrence: from the range start on, cut at each midnight."""
    out = []
    s, rest = ds, length
    if s < r0:
        cut = secs(r0) - secs(s)
        if cut >= rest:
            return out
        rest -= cut
        s = r0
    while True:
        to_midnight = secs(dt.datetime.combine(s.date(), dt.time(0)) + DAY) - secs(s)
        p = min(rest, to_midnight)
        out.append((ident, secs(s), p))
        rest -= p
        if rest == 0:
            return out
        s = s + dt.timedelta(seconds=p)
        if s >= r1:
            return out


def main(src, dst):
    entries = []
    with open(src) as f:
        for line in f:
            w = line.split()
            if w[0] == "view":
                storage, display = ZoneInfo(w[1]), ZoneInfo(w[2])
                r0, r1 = wall(int(w[3])), wall(int(w[4]))
            else:
                entries.append(w[1:])
    out = []
    seen = set()
    for ident, kind, n, o, start, duration, end, zone in entries:
        if ident in seen:  # a meeting listed by two calendars is one meeting
            continue
        seen.add(ident)
        kind, n, o, duration, end = int(kind), int(n), int(o), int(duration), int(end)
        z = storage if zone == "-" else ZoneInfo(zone)
        start = convert(wall(int(start)), storage, z)
        until = None
        if end:
            e = convert(wall(end), storage, z)
            # The series ends with the end's day, minute and hour series at the end itself.
            until = e if kind in (15, 16) else dt.datetime.combine(e.date(), dt.time(23, 59, 59))
            if until < start:
                until = start
        end_wall = add_real(start, z, duration)
        if duration and start.time() == dt.time(0) and end_wall.time() == dt.time(0):
            # An all-day event keeps its days in the viewer's zone.
            duration = real_diff(start, end_wall, display)
            z = display
        lo = convert(r0, display, z) - dt.timedelta(days=3, seconds=duration)
        hi = convert(r1, display, z) + dt.timedelta(days=3)
        # Every occurrence is shown as long as the first one: its end in the display zone less its
        # start there.
        length = max(0, secs(convert(add_real(start, z, duration), z, display)) - secs(convert(start, z, display)))
        for occ in occurrences(kind, n, o, start, until, lo, hi):
            ds = convert(occ, z, display)
            if ds >= r1 or secs(ds) + length <= secs(r0):
                continue
            out.extend(pieces(ident, ds, length, r0, r1))
    with open(dst, "w") as f:
        for ident, s, p in out:
            f.write("%s %d %d\n" % (ident, s, p))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
