#!/usr/bin/env python3
"""LOCK refreshes per second on a file 10 folders deep: the gateway on the core-server stand-in
(demo's "DAV" folder, over TLS where the seed's site takes logins), once with no other lock on the
way and once with a shared lock of depth 0 on each of the 10 folders above the file, which every
refresh reads along its path. The refreshes go one after another on one kept-alive connection; each
answer is checked (200 and a timeout of the refreshed length) before it counts. Prints the median
rate of the rounds for both.

The gateway gets its cores (--cores, taken from the end of the cores this process may use); the
client runs on the others.

Usage: dav_lock_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [--rounds R] [--seconds S]
"""
import http.client
import os
import re
import ssl
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

sys.path.insert(0, HERE)
import dav_bench_peer  # noqa: E402

ARGS, SERVER_CPUS, CLIENT_CPUS = dav_bench_peer.arguments(
    __doc__, 5, lambda p: p.add_argument("--seconds", type=float, default=3.0, help="length of one round"))
AUTH = dav_bench_peer.basic("demo:demo-pass")[len("Authorization: "):-2]
LOCKINFO = ("<?xml version='1.0'?><D:lockinfo xmlns:D='DAV:'><D:lockscope><D:%s/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype><D:owner>bench</D:owner></D:lockinfo>")


class Client:
    def __init__(self, port):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=ctx)

    def request(self, method, path, body=None, headers=None):
        h = {"Host": "demo.example", "Authorization": AUTH}
        h.update(headers or {})
        self.conn.request(method, path, body=body, headers=h)
        r = self.conn.getresponse()
        return r.status, r.getheader("Lock-Token"), r.read()


def rate(client, path, token):
    """Refreshes of the lock in one round: per second."""
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < ARGS.seconds:
        status, _, body = client.request("LOCK", path, None, {"If": "(%s)" % token, "Timeout": "Second-600"})
        if status != 200 or not re.search(rb"Second-(59\d|600)<", body):
            raise SystemExit("dav_lock_bench: refresh answered %d: %r" % (status, body[:300]))
        n += 1
    return n / (time.perf_counter() - start)


def main():
    os.sched_setaffinity(0, CLIENT_CPUS)
    with tempfile.TemporaryDirectory(prefix="dav-lock-bench") as tmp:
        stack = harness.Stack(tmp, ARGS.zaruvevu, ARGS.write_mg, ARGS.coresrv, ARGS.fixture, error=SystemExit)
        try:
            _, tls_port = dav_bench_peer.on_cores(SERVER_CPUS, lambda: stack.start_web(tls=True))
            c = Client(tls_port)
            folders = ["/Login/DAV/" + "/".join("d%d" % i for i in range(1, k + 1)) + "/" for k in range(1, 11)]
            for f in folders:
                if c.request("MKCOL", f)[0] != 201:
                    raise SystemExit("dav_lock_bench: MKCOL %s failed" % f)
            path = folders[-1] + "file.txt"
            if c.request("PUT", path, b"locked")[0] != 201:
                raise SystemExit("dav_lock_bench: PUT failed")
            status, token, body = c.request("LOCK", path, LOCKINFO % "exclusive", {"Depth": "0", "Timeout": "Second-600"})
            if status != 200:
                raise SystemExit("dav_lock_bench: LOCK answered %d: %r" % (status, body[:300]))
            results = {}
            for label in ("no other lock", "10 locks along the path"):
                if label.startswith("10"):
                    for f in folders:
                        st, _, b = c.request("LOCK", f, LOCKINFO % "shared", {"Depth": "0", "Timeout": "Second-600"})
                        if st != 200:
                            raise SystemExit("dav_lock_bench: LOCK %s answered %d: %r" % (f, st, b[:300]))
                rate(c, path, token)  # warm
                results[label] = [rate(c, path, token) for _ in range(ARGS.rounds)]
            print("LOCK refreshes on a file 10 folders deep, one kept-alive connection, %d rounds of %.0f s, %d cores"
                  % (ARGS.rounds, ARGS.seconds, ARGS.cores))
            for label, rates in results.items():
                print("  %-24s %8.1f refreshes/s (median; rounds %s)" % (label, statistics.median(rates),
                                                                      ", ".join("%.0f" % r for r in rates)))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
