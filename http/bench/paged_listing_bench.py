#!/usr/bin/env python3
"""Paged folder listings: curl times a page of 50 rows of the project's list templates from the
1,000 messages of the seed's "Bench" folder and from the 10,000 files of its "Many" folder (over
the core-server stand-in, logged in with Basic over TLS), the first page and a page from the
middle, and prints the median of the runs (first byte and last byte).

Usage: paged_listing_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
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
RUNS = 9
FOLDERS = [("Bench", "/Login/Web/Bench/", 1000), ("Many", "/Login/DAV/Many/", 10000)]


def curl(url, *args):
    return subprocess.run(["curl", "-sS", "-k", "-H", "Host: " + HOST, "-H", "Authorization: " + AUTH, *args, url],
                          capture_output=True, check=True)


def rows(page):
    return len(re.findall(rb'<td class="name">', page))


def timed(url):
    first, last = [], []
    curl(url, "-o", "/dev/null")
    for _ in range(RUNS):
        out = curl(url, "-o", "/dev/null", "-w", "%{time_starttransfer} %{time_total}").stdout
        t1, t2 = out.decode().split()
        first.append(float(t1) * 1000)
        last.append(float(t2) * 1000)
    return statistics.median(first), statistics.median(last)


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-paging-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        try:
            _, tls_port = stack.start_web(tls=True)
            base = "https://127.0.0.1:%d" % tls_port
            for name, path, size in FOLDERS:
                middle = size // 2 + 1
                for label, query, want in (("first page", "", 50),
                                           ("middle page", "?Lower=%d-%d" % (middle, middle + 49), 50)):
                    url = base + path + query
                    page = curl(url).stdout
                    # The parent entry ".." is a row of its own.
                    assert rows(page) - 1 == want, (url, rows(page))
                    t1, t2 = timed(url)
                    print("%s (%d rows), %s of 50 rows, median of %d: first byte %.1f ms, last byte %.1f ms" %
                          (name, size, label, RUNS, t1, t2))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
