#!/usr/bin/env python3
"""Message and file operations posted from the browser over the core-server stand-in (logged in
with Basic over TLS, one kept-alive connection): ms per reply (a reply to a message of the seed's
1,000-message Bench folder, quoted and sent to alice), and ms per file operation over all 1,000
messages of that folder (marked unread by a filter that picks every one; moved into the Archive by
that filter and back by a filter of the Archive), medians of the runs.

Usage: form_ops_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import base64
import os
import re
import statistics
import sys
import tempfile
import time
import urllib.parse

import requests
import urllib3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench  # noqa: E402
from http_bench import harness  # noqa: E402

urllib3.disable_warnings()
HOST = "demo.example"
AUTH = ("demo", "demo-pass")
REPLIES = 25
FILEOPS = 5
ALL = "7_[Bench message]"  # every message of the Bench folder


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-formops-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        try:
            _, tls_port = stack.start_web(tls=True)
            base = "https://127.0.0.1:%d/Login/" % tls_port
            web = requests.Session()
            web.auth = AUTH
            web.verify = False
            web.headers["Host"] = HOST

            def post(path, fields):
                started = time.perf_counter()
                r = web.post(base + path, data=fields, allow_redirects=False, timeout=300, verify=False)
                took = (time.perf_counter() - started) * 1000
                if r.status_code != 202:
                    raise SystemExit("%s answered %d: %s" % (path, r.status_code, r.text[:300]))
                return took

            def entries(path):
                m = re.search(r'data-entries="(\d+)"', web.get(base + path, verify=False).text)
                return int(m.group(1)) if m else -1

            print("entries before: Bench %d, Archive %d" % (entries("Web/Bench/"), entries("Archive/")))
            page = web.get(base + "Web/Bench/", verify=False).text
            links = [h for h, t in re.findall(r'<a href="([^"?]+)">([^<]*)</a>', page) if t.startswith("Bench message")]
            if not links:
                raise SystemExit("no message in the Bench listing")
            message = urllib.parse.urljoin(base + "Web/Bench/", links[0]).split(base, 1)[1].rstrip("/")
            post(message + "/__Reply?Quote=1", {"To": "alice", "Body": "warm up"})
            replies = [post(message + "/__Reply?Quote=1", {"To": "alice", "Body": "reply %d" % i}) for i in range(REPLIES)]
            print("reply to a message of the 1,000-message folder, quoted and sent: median %.1f ms (min %.1f, "
                  "max %.1f, %d replies)" % (statistics.median(replies), min(replies), max(replies), REPLIES))
            unread = [post("Web/Bench/__FileOp", {"1001_LONG": "167", "1002_LONG": "1", "1005_STRING": ALL})
                      for _ in range(FILEOPS)]
            print("file operation over the 1,000 messages (mark unread, by a filter): median %.1f ms, %.3f ms an "
                  "item (%d runs)" % (statistics.median(unread), statistics.median(unread) / 1000, FILEOPS))
            moves = [post("Web/Bench/__FileOp", {"1001_LONG": "274", "1002_STRING": "/Archive", "1005_STRING": ALL})]
            print("after one move: Bench %d, Archive %d" % (entries("Web/Bench/"), entries("Archive/")))
            moves.append(post("Archive/__FileOp", {"1001_LONG": "274", "1002_STRING": "/Web/Bench", "1005_STRING": ALL}))
            for _ in range(FILEOPS - 1):
                moves.append(post("Web/Bench/__FileOp", {"1001_LONG": "274", "1002_STRING": "/Archive",
                                                         "1005_STRING": ALL}))
                moves.append(post("Archive/__FileOp", {"1001_LONG": "274", "1002_STRING": "/Web/Bench",
                                                       "1005_STRING": ALL}))
            print("file operation over the 1,000 messages (move by a filter, into the Archive or back): median "
                  "%.1f ms, %.3f ms an item (%d moves)" % (statistics.median(moves), statistics.median(moves) / 1000,
                                                          len(moves)))
            print("entries afterwards: Bench %d, Archive %d" % (entries("Web/Bench/"), entries("Archive/")))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
