#!/usr/bin/env python3
"""A month view of 1,000 entries and a search page: the seed's demo calendar gets 1,000 entries in
January 2027 (through coresrv's control commands), and curl times, over TLS with Basic, the month
view of that calendar (the calendar fill and the month template, entries counted in the page) and a
search of demo's mailbox posted from its search page (the hit list and the hit templates). In the
same run nginx, started here as the peer, serves the very bytes of each page as a static file over
TLS. Prints the medians of the time to the last byte for both and their ratio.

Usage: calendar_search_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [runs]
"""
import base64
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench  # noqa: E402
from http_bench import harness  # noqa: E402

HOST = "demo.example"
AUTH = "Basic " + base64.b64encode(b"demo:demo-pass").decode()
RUNS = int(sys.argv[5]) if len(sys.argv) > 5 else 20
CALENDAR = 330  # the demo calendar (/Login/Calendar/)
ENTRIES = 1000
MONTH = "/Login/Calendar/?View=month&Date=20270115"
SEARCH = "/Login/Mailbox/__Search"
EPOCH = datetime.datetime(1904, 1, 1)


def curl(url, *args):
    return subprocess.run(["curl", "-sS", "-k", "-H", "Host: " + HOST, "-H", "Authorization: " + AUTH, *args, url],
                          capture_output=True, check=True)


def timed(url, *args):
    """The time to the last byte in ms and the page."""
    out = curl(url, "-w", "\n%{time_total}", *args).stdout
    page, _, total = out.rpartition(b"\n")
    return float(total) * 1000, page


def median(url, check, *args):
    times, page = [], b""
    for _ in range(RUNS):
        t, page = timed(url, *args)
        check(page)
        times.append(t)
    return statistics.median(times), page


def month_entries(page):
    return sum(int(n) for n in re.findall(rb'data-count="(\d+)"', page))


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-cal-search-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        nginx = None
        try:
            _, tls_port = stack.start_web(tls=True)
            base = "https://127.0.0.1:%d" % tls_port
            seeded = month_entries(timed(base + MONTH)[1])
            for i in range(ENTRIES):
                start = datetime.datetime(2027, 1, 1 + i % 31, 8 + i % 10, (i * 7) % 60)
                made = stack.set("message %d Bench entry %04d" % (CALENDAR, i))
                entry = int(made.split()[1])
                stack.set("field %d 8121 -1 short 161" % entry)
                stack.set("field %d 1001 -1 long %d" % (entry, int((start - EPOCH).total_seconds())))
                stack.set("field %d 1002 -1 long 1800" % entry)

            def month_ok(page):
                assert month_entries(page) == seeded + ENTRIES, (month_entries(page), seeded)

            def search_ok(page):
                assert b">Quarterly figures</a>" in page, page[:300]

            stack.wait_for(lambda: month_entries(timed(base + MONTH)[1]) == seeded + ENTRIES, 60,
                           "the month to show the new entries")
            month_ms, month_page = median(base + MONTH, month_ok)
            search_args = ("--data", "srch=Quarterly")
            search_ms, search_page = median(base + SEARCH, search_ok, *search_args)
            # nginx over TLS with a certificate of its own, as the gateway's answers come.
            key, crt = os.path.join(tmp, "n.key"), os.path.join(tmp, "n.crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
            for f in (key, crt):
                os.chmod(f, 0o644)
            nginx, _ = http_bench.start_nginx(tmp, {"/month.html": month_page, "/search.html": search_page},
                                              (tls_port,), stack, tls=(crt, key))
            peer = "https://127.0.0.1:%d" % nginx.tls_port
            peer_month, _ = median(peer + "/month.html", lambda p: None)
            peer_search, _ = median(peer + "/search.html", lambda p: None)
            print("month view of %d entries (%d bytes), median of %d: gateway %.1f ms, nginx (the same bytes) "
                  "%.1f ms, ratio %.1f" % (seeded + ENTRIES, len(month_page), RUNS, month_ms, peer_month,
                                           month_ms / peer_month))
            print("search page (hits of \"Quarterly\", %d bytes), median of %d: gateway %.1f ms, nginx %.1f ms, "
                  "ratio %.1f" % (len(search_page), RUNS, search_ms, peer_search, search_ms / peer_search))
        finally:
            if nginx:
                nginx.terminate()
                nginx.wait(30)
            stack.stop()


if __name__ == "__main__":
    main()
