#!/usr/bin/env python3
"""Listing pages from the site's templates in the store: curl times the whole listing of the
10,000 files of the seed's "Many" folder ("Lower=1-10000", over the core-server stand-in, logged
in with Basic over TLS) rendered first after the gateway started (its templates read from the store
and compiled, after a login made by another request) and from the compiled templates in the cache,
and prints the medians: time to first byte, time to the last byte and rows per second.

Usage: template_listing_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [runs]
"""
import base64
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
RUNS = int(sys.argv[5]) if len(sys.argv) > 5 else 5
PATH = "/Login/DAV/Many/?Lower=1-10000"
ROWS = 10000


def curl(url, *args):
    return subprocess.run(["curl", "-sS", "-k", "-H", "Host: " + HOST, "-H", "Authorization: " + AUTH, *args, url],
                          capture_output=True, check=True)


def timed(url):
    """(first byte, last byte) in ms and the page."""
    out = curl(url, "-w", "\n%{time_starttransfer} %{time_total}").stdout
    page, _, times = out.rpartition(b"\n")
    t1, t2 = times.decode().split()
    return float(t1) * 1000, float(t2) * 1000, page


def rows(page):
    return len(re.findall(rb'data-template="-17"', page))


def line(label, runs):
    first = statistics.median(r[0] for r in runs)
    last = statistics.median(r[1] for r in runs)
    print("%s, median of %d: first byte %.1f ms, last byte %.1f ms, %.0f rows/s" %
          (label, len(runs), first, last, ROWS / (last / 1000)))


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-tmpl-listing-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        try:
            _, tls_port = stack.start_web(tls=True)
            base = "https://127.0.0.1:%d" % tls_port
            first = []
            for run in range(RUNS):
                if run:
                    stack.gw.terminate()
                    stack.gw.wait(60)
                    stack.restart_gateway()
                    stack.wait_listening(tls_port, "the HTTPS listener")
                # The login first (a file of the folder), so that the listing's time is its templates'.
                curl(base + "/Login/DAV/Many/file-00001.txt", "-o", "/dev/null")
                t1, t2, page = timed(base + PATH)
                assert rows(page) == ROWS, rows(page)
                first.append((t1, t2))
            line("Many (10,000 rows), first render (templates read and compiled)", first)
            cached = []
            for _ in range(RUNS):
                t1, t2, page = timed(base + PATH)
                assert rows(page) == ROWS, rows(page)
                cached.append((t1, t2))
            line("Many (10,000 rows), cached templates", cached)
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
