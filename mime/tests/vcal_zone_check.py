#!/usr/bin/env python3
"""Prints local times of several zones as Python's zoneinfo converts them into a server zone.

    vcal_zone_check.py SERVER_ZONE

One line per case: "TZID YYYYMMDDTHHMMSS YYYYMMDDTHHMMSS" (the time in TZID, the same moment in the
server zone), then the same for UTC instants with the TZID "Z". Local times that a change of
offsets makes ambiguous or skips are left out: readers differ there by design.
"""
import datetime
import sys
import zoneinfo

ZONES = ["America/New_York", "Europe/Berlin", "Australia/Sydney", "Asia/Kolkata", "America/St_Johns",
         "Pacific/Auckland", "Asia/Tehran", "America/Sao_Paulo", "Europe/London", "Asia/Tokyo"]
FMT = "%Y%m%dT%H%M%S"


def plain(t):
    return t.replace(tzinfo=None).strftime(FMT)


def main():
    server = zoneinfo.ZoneInfo(sys.argv[1])
    start = datetime.datetime(2018, 1, 1)
    for name in ZONES:
        zone = zoneinfo.ZoneInfo(name)
        for day in range(0, 10 * 366, 3):
            for hour, minute in ((2, 30), (9, 15), (23, 45)):
                local = (start + datetime.timedelta(days=day)).replace(hour=hour, minute=minute)
                a = local.replace(tzinfo=zone, fold=0)
                b = local.replace(tzinfo=zone, fold=1)
                if a.utcoffset() != b.utcoffset():
                    continue
                # A skipped time does not survive the round trip through UTC.
                if a.astimezone(datetime.timezone.utc).astimezone(zone).replace(tzinfo=None) != local:
                    continue
                print(name, local.strftime(FMT), plain(a.astimezone(server)))
    for hours in range(0, 10 * 366 * 24, 7):
        utc = datetime.datetime(2018, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(hours=hours, minutes=30)
        print("Z", plain(utc), plain(utc.astimezone(server)))


main()
