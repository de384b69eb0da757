#!/usr/bin/env python3
"""LAYOUT and SCHEMA tags per second on the listing page of the demo user's "Columns" folder (a
folder with a stored schema and a stored upper-pane layout), end to end: clients (threads with
their own kept-alive TLS connection and the demo user's credentials) fetch /Login/Web/Columns/ over
and over. The number of LAYOUT and SCHEMA tags each page runs is taken from the page itself: the
head runs LAYOUT for the pane's font, font size (and its size once more when it has one), colour
switch (and the colour when it is on), grid and column titles, SCHEMA once for the column count and
twice for each column (its field and its title); every row (the entries and "..") runs SCHEMA once
for the count and once for each column. Only pages that came back whole (200, every row with a
cell for every column) count. For comparison the same clients fetch "Bench" (1,000 entries, no
stored pane: the same head, and the row's tags a thousand times, with the schema's own columns).
Prints pages, LAYOUT tags and SCHEMA tags per second for both.

Usage: layout_schema_page_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [clients]
"""
import os
import re
import sys
import tempfile
import threading
import time

import requests
import urllib3

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 10
CLIENTS = int(sys.argv[6]) if len(sys.argv) > 6 else 4
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

urllib3.disable_warnings()
HOST = "demo.example"
AUTH = ("demo", "demo-pass")
HEAD_COLUMN = re.compile(rb'<th class="col" data-field="-?\d+">')
ROW = re.compile(rb"<tr><td class=\"icon\">(.*?)</tr>", re.S)
CELL = re.compile(rb'<td class="col" data-field="-?\d+">')
PANE_STYLE = re.compile(rb'<style id="pane">(.*?)</style>', re.S)


def tags_of(body):
    """(LAYOUT tags, SCHEMA tags) that the page ran, or None when the page is not whole."""
    columns = len(HEAD_COLUMN.findall(body))
    rows = ROW.findall(body)
    style = PANE_STYLE.search(body)
    if not rows or not style or any(len(CELL.findall(r)) != columns for r in rows):
        return None
    layout = 5 + (b"font-size:" in style.group(1)) + (b"color:" in style.group(1))
    schema = 1 + 2 * columns + len(rows) * (1 + columns)
    return layout, schema


def rate(base, path):
    counts = [[0, 0, 0, 0] for _ in range(CLIENTS)]  # pages, LAYOUT, SCHEMA, refused
    deadline = time.monotonic() + SECONDS

    def client(i):
        with requests.Session() as s:
            s.auth = AUTH
            while time.monotonic() < deadline:
                r = s.get(base + path, headers={"Host": HOST}, verify=False, timeout=120)
                tags = tags_of(r.content) if r.status_code == 200 else None
                if tags is None:
                    counts[i][3] += 1
                    continue
                counts[i][0] += 1
                counts[i][1] += tags[0]
                counts[i][2] += tags[1]

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    total = [sum(c[k] for c in counts) for k in range(4)]
    return elapsed, total


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-layout-bench") as tmp:
        stack = harness.Stack(tmp, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
        try:
            _, tls = stack.start_web(tls=True)
            base = "https://127.0.0.1:%d" % tls
            first = requests.get(base + "/Login/Web/Columns/", auth=AUTH, headers={"Host": HOST}, verify=False,
                                 timeout=120)
            per_page = tags_of(first.content) if first.status_code == 200 else None
            if per_page is None:
                raise SystemExit("the Columns listing did not come back whole: %d %r" %
                                 (first.status_code, first.content[:300]))
            print("Columns page: %d LAYOUT and %d SCHEMA tags" % per_page)
            for name, path in (("Columns", "/Login/Web/Columns/"), ("Bench", "/Login/Web/Bench/")):
                elapsed, (pages, layout, schema, refused) = rate(base, path)
                print("%s, %d clients, %.0f s: %.1f pages/s, %.0f LAYOUT tags/s, %.0f SCHEMA tags/s "
                      "(%d pages, %d not whole)" % (name, CLIENTS, elapsed, pages / elapsed, layout / elapsed,
                                                    schema / elapsed, pages, refused))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
