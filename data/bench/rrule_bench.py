#!/usr/bin/env python3
"""python3-dateutil expanding the rules of calendar_recur_bench.cpp: occurrences per second over
1995-2038 for the same series kinds, and the 1,000 rules of the month view (between() over the 42
days from Monday 30 November 2026). Prints one line per measurement."""
import datetime as dt
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from gen_recur_fixture import rule_for, weekday1  # noqa: E402

from dateutil import rrule  # noqa: E402


def timed(fn, repeat=3):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        n = fn()
        d = time.perf_counter() - t
        best = d if best is None or d < best else best
    return n, best


def walk(kind, option=0):
    start = dt.datetime(1995, 1, 2, 9)
    r = rrule.rrule(dtstart=start, until=dt.datetime(2038, 12, 31, 23, 59, 59), cache=False,
                    **rule_for(kind, 1, option, start))
    return sum(1 for _ in r)


def entry(i):
    kind = 1 + i % 16
    start = dt.datetime(2025, 1, 1) + dt.timedelta(days=i * 7919 % 700, seconds=(i * 37 % 96) * 900)
    n = 90 + i % 60 if kind == 15 else 2 + i % 3 if kind == 16 else 1 + i % 3
    o = 0
    if kind == 11: o = i % 3
    if kind == 12: o = (i * 13 % 127 + 1) | (1 << (weekday1(start) - 1))
    if kind in (13, 14): o = i % 2
    wd = weekday1(start)
    if (kind == 5 or (kind == 11 and o == 1)) and wd in (1, 7): start += dt.timedelta(days=1 if wd == 1 else 2)
    if (kind == 6 or (kind == 11 and o == 2)) and wd not in (1, 7): start += dt.timedelta(days=7 - wd)
    return rrule.rrule(dtstart=start, cache=False, **rule_for(kind, n, o, start))


def month_view():
    lo, hi = dt.datetime(2026, 11, 30), dt.datetime(2027, 1, 11)
    rules = [entry(i) for i in range(1000)]
    occ = []
    for i, r in enumerate(rules):
        occ.extend((x, i) for x in r.between(lo - dt.timedelta(hours=1), hi, inc=False))
    occ.sort()
    return len(occ)


def main():
    for kind, option, name in [(1, 0, "daily"), (2, 0, "weekly"), (3, 0, "monthly"), (5, 0, "weekdays"),
                               (10, 0, "same weekday"), (12, 0x2A, "custom weekly Mon/Wed/Fri"),
                               (16, 0, "hourly")]:
        n, t = timed(lambda: walk(kind, option), 1 if kind == 16 else 3)
        print("rrule walk 1995-2038 %-26s %8d occurrences %9.3f ms %12.0f occurrences/s" % (name, n, t * 1e3, n / t))
    n, t = timed(month_view)
    print("rrule month view of 1000 repeating rules: %d occurrences, %.1f ms" % (n, t * 1e3))


if __name__ == "__main__":
    main()
