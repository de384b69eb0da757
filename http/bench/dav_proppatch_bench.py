#!/usr/bin/env python3
"""PROPPATCH requests per second on a file holding 1 and 100 stored properties: the gateway on the
core-server stand-in (demo's "DAV" folder, over TLS where the seed's site takes logins) beside
Apache's mod_dav_fs as the peer (dav_bench_peer), each on the same cores. Every request sets one of
the file's properties anew (the document read, changed and stored whole), one after another on one
kept-alive connection; each answer is checked (207 with the property's 200) before it counts.
Prints, per server and count, the median rate of the rounds and the gateway's ratio to the peer.

The servers get their cores (--cores, taken from the end of the cores this process may use); the
client runs on the others.

Usage: dav_proppatch_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [--rounds R] [--seconds S]
"""
import http.client
import os
import signal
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
COUNTS = (1, 100)


def update(props):
    return ('<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:example:bench">'
            "<D:set><D:prop>%s</D:prop></D:set></D:propertyupdate>" % props).encode()


class Client:
    def __init__(self, port, host, auth):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=ctx)
        self.headers = {"Host": host}
        if auth:
            self.headers["Authorization"] = auth

    def request(self, method, path, body=None):
        h = dict(self.headers)
        if body is not None:
            h["Content-Type"] = "application/xml"
        self.conn.request(method, path, body=body, headers=h)
        r = self.conn.getresponse()
        return r.status, r.read()


def prepare(client, path, count):
    """The file with count properties stored."""
    status, body = client.request("PUT", path, b"bench\n")
    if status not in (201, 204):
        raise SystemExit("dav_proppatch_bench: PUT %s answered %d: %r" % (path, status, body[:300]))
    props = "".join("<Z:p%03d>value %d</Z:p%03d>" % (i, i, i) for i in range(count))
    status, body = client.request("PROPPATCH", path, update(props))
    if status != 207 or body.count(b"200 OK") != 1 or b" 507 " in body:
        raise SystemExit("dav_proppatch_bench: storing %d properties answered %d: %r" % (count, status, body[:400]))


def rate(client, path):
    """PROPPATCHes of one round, each setting the first property anew: per second."""
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < ARGS.seconds:
        status, body = client.request("PROPPATCH", path, update("<Z:p000>round %d</Z:p000>" % n))
        if status != 207 or b"200 OK" not in body or b"p000" not in body:
            raise SystemExit("dav_proppatch_bench: PROPPATCH %s answered %d: %r" % (path, status, body[:300]))
        n += 1
    return n / (time.perf_counter() - start)


def measure(client, base):
    results = {}
    for count in COUNTS:
        path = base + "props-%d.txt" % count
        prepare(client, path, count)
        rate(client, path)  # warm
        results[count] = [rate(client, path) for _ in range(ARGS.rounds)]
    return results


def main():
    os.sched_setaffinity(0, CLIENT_CPUS)
    with tempfile.TemporaryDirectory(prefix="dav-proppatch-bench") as tmp:
        stack = harness.Stack(tmp, ARGS.zaruvevu, ARGS.write_mg, ARGS.coresrv, ARGS.fixture, error=SystemExit)
        apache = None
        try:
            _, tls_port = dav_bench_peer.on_cores(SERVER_CPUS, lambda: stack.start_web(tls=True))
            gateway = measure(Client(tls_port, "demo.example", AUTH), "/Login/DAV/")
            port, apache, _ = dav_bench_peer.on_cores(SERVER_CPUS,
                                                      lambda: dav_bench_peer.start_apache(tmp, 0, ARGS.cores))
            peer = measure(Client(port, "localhost", None), "/")
        finally:
            stack.stop()
            if apache:
                os.kill(apache, signal.SIGTERM)
                time.sleep(0.5)
        print("PROPPATCH of one property, one kept-alive TLS connection, %d rounds of %.0f s, %d cores"
              % (ARGS.rounds, ARGS.seconds, ARGS.cores))
        for count in COUNTS:
            g, p = statistics.median(gateway[count]), statistics.median(peer[count])
            print("  %3d stored: gateway %8.1f/s  mod_dav_fs %8.1f/s  ratio %.2f  (rounds %s : %s)"
                  % (count, g, p, g / p, ", ".join("%.0f" % r for r in gateway[count]),
                     ", ".join("%.0f" % r for r in peer[count])))


if __name__ == "__main__":
    main()
