#!/usr/bin/env python3
"""Writes data/tests/fixtures/recur_rrule.txt: calendar series of every repeat kind, in three zones,
with the occurrences python3-dateutil's rrule gives for the same rule over a window (wall-clock
times of the zone; their UTC moments from the standard zoneinfo module, which knows the zones'
rules past 2037).

One block per case:
  case <zone> <type> <interval> <option> <start> <duration> <repeatEnd> <w0> <w1> <u0> <u1>
  occ <wall> <utc|->            (one line per occurrence reaching into the window)
  end
Times are seconds since 1904-01-01: <start>, <repeatEnd>, <w0>, <w1> and <wall> local wall-clock
time of the zone, <u0>, <u1> and <utc> UTC. "-" marks a wall time that the zone skips or repeats.
<repeatEnd> 0 means none. Run with a fixed seed, so the file only changes when this script does.
"""
import datetime as dt
import random
import sys

from zoneinfo import ZoneInfo

from dateutil import rrule

EPOCH = dt.datetime(1904, 1, 1)
ZONES = ["Europe/Berlin", "America/New_York", "Australia/Sydney"]
WD = [rrule.SU, rrule.MO, rrule.TU, rrule.WE, rrule.TH, rrule.FR, rrule.SA]  # 1 = Sunday ... 7


def secs(d):
    return int((d - EPOCH).total_seconds())


def weekday1(d):  # 1 = Sunday ... 7 = Saturday
    return (d.isoweekday() % 7) + 1


def days_in_month(y, m):
    return ((dt.date(y + (m == 12), m % 12 + 1, 1)) - dt.date(y, m, 1)).days


def week_of_month(d):
    if d.day > days_in_month(d.year, d.month) - 7:
        return -1
    return (d.day - 1) // 7 + 1


def monthly(start, months):
    # A day of month the month lacks falls on its last day: the latest of the days 28..day.
    if start.day > 28:
        return dict(freq=rrule.MONTHLY, interval=months, bymonthday=list(range(28, start.day + 1)), bysetpos=-1)
    return dict(freq=rrule.MONTHLY, interval=months)


def yearly(start, years):
    if start.month == 2 and start.day == 29:
        return dict(freq=rrule.YEARLY, interval=years, bymonth=2, bymonthday=[28, 29], bysetpos=-1)
    return dict(freq=rrule.YEARLY, interval=years)


def nth(start, months):
    w = WD[weekday1(start) - 1]
    return dict(freq=rrule.MONTHLY, interval=months, byweekday=w(week_of_month(start)))


WEEKDAYS = dict(freq=rrule.DAILY, byweekday=(rrule.MO, rrule.TU, rrule.WE, rrule.TH, rrule.FR))
WEEKENDS = dict(freq=rrule.DAILY, byweekday=(rrule.SA, rrule.SU))


def rule_for(kind, n, o, start):
    if kind == 1: return dict(freq=rrule.DAILY)
    if kind == 2: return dict(freq=rrule.WEEKLY)
    if kind == 3: return monthly(start, 1)
    if kind == 4: return yearly(start, 1)
    if kind == 5: return WEEKDAYS
    if kind == 6: return WEEKENDS
    if kind == 7: return dict(freq=rrule.WEEKLY, interval=2)
    if kind == 8: return monthly(start, 2)
    if kind == 9: return monthly(start, 3)
    if kind == 10: return nth(start, 1)
    if kind == 11:
        return [dict(freq=rrule.DAILY, interval=n), WEEKDAYS, WEEKENDS][o]
    if kind == 12:
        if o == 0: return dict(freq=rrule.WEEKLY, interval=n)
        days = [WD[i] for i in range(7) if o >> i & 1]
        return dict(freq=rrule.WEEKLY, interval=n, byweekday=days, wkst=rrule.SU)
    if kind == 13: return nth(start, n) if o == 1 else monthly(start, n)
    if kind == 14: return nth(start, 12 * n) if o == 1 else yearly(start, n)
    if kind == 15: return dict(freq=rrule.MINUTELY, interval=n)
    if kind == 16: return dict(freq=rrule.HOURLY, interval=n)
    raise ValueError(kind)


def pick_start(rng, kind, o):
    """A start the rule itself produces (the series start always counts as an occurrence)."""
    while True:
        day = dt.date(1995, 1, 1) + dt.timedelta(days=rng.randrange(0, (dt.date(2036, 12, 31) - dt.date(1995, 1, 1)).days))
        if kind in (3, 8, 9, 13) and o != 1 and rng.random() < 0.4:
            day = day.replace(day=min(days_in_month(day.year, day.month), rng.choice([29, 30, 31])))
        if kind == 4 and rng.random() < 0.3:
            y = rng.choice([1996, 2000, 2004, 2012, 2016, 2020, 2024, 2028, 2032])
            day = dt.date(y, 2, 29)
        wd = weekday1(day)
        if (kind == 5 or (kind == 11 and o == 1)) and wd in (1, 7): continue
        if (kind == 6 or (kind == 11 and o == 2)) and wd not in (1, 7): continue
        if kind == 12 and o != 0 and not (o >> (wd - 1) & 1): continue
        if kind in (15, 16):
            t = dt.time(rng.randrange(0, 24), rng.randrange(0, 60))
        else:
            t = dt.time(rng.choice([6, 9, 12, 18, 22]), rng.choice([0, 15, 30, 45]))
        return dt.datetime.combine(day, t)


def utc_or_dash(local, z):
    """UTC of a wall time, or "-" when the zone skips it (spring) or shows it twice (autumn)."""
    a, b = local.replace(tzinfo=z, fold=0), local.replace(tzinfo=z, fold=1)
    if a.utcoffset() != b.utcoffset():
        return "-"
    u = a.astimezone(dt.timezone.utc)
    if u.astimezone(z).replace(tzinfo=None) != local:
        return "-"
    return str(secs(u.replace(tzinfo=None)))


def main(out):
    rng = random.Random(20261212)
    lines = []
    for zone in ZONES:
        z = ZoneInfo(zone)
        for kind in range(1, 17):
            for case in range(5):
                n, o = 1, 0
                if kind in (11, 12, 13, 14, 15, 16): n = rng.randrange(1, 5)
                if kind == 15: n = rng.choice([7, 15, 25, 45, 60, 90])
                if kind == 11: o = case % 3
                if kind == 12: o = 0 if case == 0 else rng.randrange(1, 128)
                if kind in (13, 14): o = case % 2
                start = pick_start(rng, kind, o)
                step_floor = {15: n * 60, 16: n * 3600}.get(kind, 86400)
                duration = min(rng.choice([1500, 2700, 3600, 5400, 7200]), step_floor // 2 + 1) - 1
                # Windows: the month of a daylight-saving change or a random 42-day view, from the
                # start's month onwards; minute and hour series over a few days.
                span_days = 3 if kind in (15, 16) else 42
                last_first = dt.date(2038, 11, 1) - dt.timedelta(days=span_days)
                lo = start.date()
                offset_days = rng.randrange(0, max(1, min((last_first - lo).days, 365 * 6)))
                w0d = lo + dt.timedelta(days=offset_days)
                if case % 2 == 0:
                    month = rng.choice([3, 4, 10, 11])
                    if dt.date(w0d.year, month, 1) >= lo: w0d = dt.date(w0d.year, month, 1) - dt.timedelta(days=2 if kind in (15, 16) else 10)
                    if w0d < lo: w0d = lo
                w0 = dt.datetime.combine(w0d, dt.time(0))
                w1 = w0 + dt.timedelta(days=span_days)
                end = None
                if rng.random() < 0.35:
                    e = w0 + dt.timedelta(days=rng.randrange(0, span_days), hours=rng.randrange(0, 24))
                    # A repeat end before the start leaves only the start (no rrule case): left out.
                    if e > start: end = e
                series_end = None
                if end is not None:
                    series_end = end if kind in (15, 16) else dt.datetime.combine(end.date(), dt.time(23, 59, 59))
                r = rrule.rrule(dtstart=start, until=series_end, cache=False, **rule_for(kind, n, o, start))
                lo_t = w0 - dt.timedelta(seconds=duration)
                occ = r.between(lo_t, w1, inc=True)
                u0 = w0.replace(tzinfo=z).astimezone(dt.timezone.utc).replace(tzinfo=None)
                u1 = w1.replace(tzinfo=z).astimezone(dt.timezone.utc).replace(tzinfo=None)
                lines.append("case %s %d %d %d %d %d %d %d %d %d %d" % (
                    zone, kind, n, o, secs(start), duration, secs(end) if end else 0,
                    secs(w0), secs(w1), secs(u0), secs(u1)))
                for x in occ:
                    if x >= w1: continue
                    if x < w0 and x + dt.timedelta(seconds=duration) <= w0: continue
                    utc = utc_or_dash(x, z)
                    lines.append("occ %d %s" % (secs(x), utc))
                lines.append("end")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "recur_rrule.txt")
