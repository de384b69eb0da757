#!/usr/bin/env python3
"""Special paths and index operations in a 10,000-item folder: a logged-in user's kept-alive
requests (requests, one connection) on the gateway over the core-server stand-in, timing each
request from its send to the end of its answer. Paths: a file of the seed's 10,000-file folder by
its name ("DAV/Many/file-05000.txt"), the mailbox by its typed folder ("__OPEN-ITEM/MAILBOX/") and
by the connection's typed-folder object ("__OBJID_1_1/"), the home page's file by its typed folder;
operations: "?NewIcon=" on a file of the 10,000-item folder (a listing field written, 204) and
"?Unread=0" on a message of the mailbox. Prints the median and the 90th percentile in ms of each.

Usage: special_path_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [requests]
"""
import os
import statistics
import sys
import tempfile
import time
import warnings

import requests

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
COUNT = int(sys.argv[5]) if len(sys.argv) > 5 else 200
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

warnings.filterwarnings("ignore", message="Unverified HTTPS request")
HOST = "demo.example"


def timed(session, url, status, params=None):
    """ms of each of COUNT requests of url, each answering status."""
    out = []
    for i in range(COUNT):
        p = params(i) if callable(params) else params
        start = time.perf_counter()
        r = session.get(url, params=p, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                        allow_redirects=False, timeout=120)
        r.content
        out.append((time.perf_counter() - start) * 1000.0)
        assert r.status_code == status, (url, r.status_code, r.text[:200])
    return out


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-special-bench") as tmp:
        stack = harness.Stack(tmp, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
        try:
            _, tls_port = stack.start_web(tls=True)
            base = "https://127.0.0.1:%d/Login/" % tls_port
            s = requests.Session()
            # The first requests log in and fill the folders; they are not counted.
            for path in ("DAV/Many/", "__OPEN-ITEM/MAILBOX/"):
                s.get(base + path, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False, timeout=300)
            rows = [
                ("open DAV/Many/file-05000.txt (10,000 items)", "DAV/Many/file-05000.txt", 200, None),
                ("open __OPEN-ITEM/MAILBOX/", "__OPEN-ITEM/MAILBOX/", 200, None),
                ("open __OBJID_1_1/", "__OBJID_1_1/", 200, None),
                ("open __OPEN-ITEM/HOMEPAGE/index.html", "__OPEN-ITEM/HOMEPAGE/index.html", 200, None),
                ("?NewIcon= on DAV/Many/file-05000.txt", "DAV/Many/file-05000.txt", 204,
                 lambda i: {"NewIcon": str(1 + i % 9)}),
                ("?Unread=0 on a mailbox message", "__OPEN-ITEM/MAILBOX/Report with attachment", 204, {"Unread": "0"}),
            ]
            print("%d kept-alive requests each, one connection" % COUNT)
            print("%-48s %10s %10s" % ("request", "median ms", "p90 ms"))
            for name, path, status, params in rows:
                ms = sorted(timed(s, base + path, status, params))
                print("%-48s %10.2f %10.2f" % (name, statistics.median(ms), ms[int(len(ms) * 0.9) - 1]))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
