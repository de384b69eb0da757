#!/usr/bin/env python3
"""Writes tz_reference.txt, the table the time-zone tests compare the program's zone data with.

    python3 zp/tests/data/tz/gen_tz_reference.py

The reference comes from the system's compiled zone files, not from our parser: zdump lists every
change of UTC offset, Python's zoneinfo gives the offset in force at the start of each range.
Run it whenever zp/res/tz/gen_tz.py has been run, from the same tzdata.

Lines:  Z <zone> <id>                     a shipped zone (primary name) and its id
        R <first> <last> <offset>         a range of years and the UTC offset at its start (UTC)
        T <unix seconds> <before> <after> a change of UTC offset at that instant (UTC)
"""
import datetime
import os
import re
import subprocess
import zoneinfo

HERE = os.path.dirname(os.path.abspath(__file__))
ZONELIST = os.path.join(HERE, "..", "..", "..", "res", "tz", "zonelist.txt")
RANGES = [(1995, 2037), (2095, 2100), (2395, 2400)]


def main():
    text = open(ZONELIST).read()
    zones, seen = [], set()
    for entry in text.split(";"):
        entry = re.sub(r"[\x00-\x1f]", "", entry)
        if "=" not in entry:
            continue
        name, num = entry.split("=")
        num = int(num)
        if num >> 16 == 0x0ACE or num in seen:
            continue
        seen.add(num)
        zones.append((name, num))
    version = open("/usr/share/zoneinfo/tzdata.zi").readline().split()[-1]
    out = ["# Written by zp/tests/data/tz/gen_tz_reference.py (zdump, zoneinfo; tzdata %s)" % version]
    for name, num in zones:
        out.append("Z %s %d" % (name, num))
        tz = zoneinfo.ZoneInfo(name)
        for first, last in RANGES:
            start = datetime.datetime(first, 1, 1, tzinfo=datetime.timezone.utc)
            off = int(start.astimezone(tz).utcoffset().total_seconds())
            out.append("R %d %d %d" % (first, last, off))
            dump = subprocess.run(["zdump", "-v", "-c", "%d,%d" % (first, last + 1), name],
                                  capture_output=True, text=True, check=True).stdout
            prev = off
            for line in dump.splitlines():
                m = re.match(r"\S+\s+(\w+ \w+ +\d+ \d+:\d+:\d+ \d+) UT = .* gmtoff=(-?\d+)$", line)
                if not m:
                    continue
                ut = datetime.datetime.strptime(m.group(1), "%a %b %d %H:%M:%S %Y")
                ut = ut.replace(tzinfo=datetime.timezone.utc)
                g = int(m.group(2))
                if g != prev:
                    out.append("T %d %d %d" % (int(ut.timestamp()), prev, g))
                    prev = g
    with open(os.path.join(HERE, "tz_reference.txt"), "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
