#!/usr/bin/env python3
"""PROPFIND at Depth 1 over a folder of 10,000 files: the gateway (on the core-server stand-in
with the demo seed: demo's "DAV/Many" folder, over TLS where the seed's site takes logins) beside
Apache's mod_dav_fs as the peer (started here in its own prefix and configuration in a temporary
folder, on a loopback port, with TLS on a certificate made here, over a folder of 10,000 empty
files, stopped by its PID). Each round sends one allprop PROPFIND to each server on a fresh
connection and reads the whole answer; prints, per server, the median time to the first byte of
the body, the median time of the whole answer, the members per second, and the ratios to the peer.

Both servers get the same cores (--cores, taken from the end of the cores this process may use);
the client runs on the others. Every answer is checked before it counts: status 207, a
multistatus with 10,001 responses (the folder and its members), so that a broken or cut answer is
never timed as a fast one.

Usage: dav_propfind_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
           [--rounds R] [--cores N] [--files N]
"""
import base64
import os
import re
import signal
import socket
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


def _extra(p):
    p.add_argument("--files", type=int, default=10000, help="files of the peer's folder (the seed's has 10,000)")
    p.add_argument("--path", default="/Login/DAV/Many/", help="the gateway's folder")
    p.add_argument("--user", default="demo:demo-pass", help="the gateway's Basic credentials")
    p.add_argument("--apache-port", type=int, default=0, help="the peer's port (0: a free one)")


ARGS, SERVER_CPUS, CLIENT_CPUS = dav_bench_peer.arguments(__doc__, 7, _extra)
BODY = b'<?xml version="1.0" encoding="utf-8"?>\n<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>\n'


def on_server_cores(start):
    """Runs start() pinned to the servers' cores, so that what it starts stays there."""
    return dav_bench_peer.on_cores(SERVER_CPUS, start)


def dechunk(data):
    out, at = bytearray(), 0
    while at < len(data):
        eol = data.index(b"\r\n", at)
        n = int(data[at:eol].split(b";")[0], 16)
        if n == 0:
            break
        out += data[eol + 2:eol + 2 + n]
        at = eol + 2 + n + 2
    return bytes(out)


def propfind(port, path, host, auth=None):
    """One PROPFIND on its own TLS connection: seconds to the first body byte, seconds to the end,
    the status and the body."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=120)
    s = ctx.wrap_socket(raw, server_hostname=host)
    head = ("PROPFIND %s HTTP/1.1\r\nHost: %s\r\nDepth: 1\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
            "Connection: close\r\n" % (path, host, len(BODY)))
    if auth:
        head += "Authorization: Basic %s\r\n" % base64.b64encode(auth.encode()).decode()
    start = time.perf_counter()
    s.sendall(head.encode() + b"\r\n" + BODY)
    data, first = bytearray(), None
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
        if first is None:
            end = data.find(b"\r\n\r\n")
            if end >= 0 and len(data) > end + 4:
                first = time.perf_counter() - start
    data = bytes(data)
    total = time.perf_counter() - start
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    if re.search(rb"^transfer-encoding:\s*chunked", head, re.I | re.M):
        body = dechunk(body)
    return first or total, total, status, body


def checked(name, port, path, host, auth):
    first, total, status, body = propfind(port, path, host, auth)
    responses = len(re.findall(rb"<(?:\w+:)?response[ >]", body))
    if status != 207 or responses != ARGS.files + 1 or not body.rstrip().endswith(b"multistatus>"):
        raise SystemExit("dav_propfind_bench: %s answered %d with %d responses (%d bytes): %r"
                         % (name, status, responses, len(body), body[-200:]))
    return first, total


def main():
    os.sched_setaffinity(0, CLIENT_CPUS)
    with tempfile.TemporaryDirectory(prefix="dav-propfind-bench") as tmp:
        stack = harness.Stack(tmp, ARGS.zaruvevu, ARGS.write_mg, ARGS.coresrv, ARGS.fixture, error=SystemExit)
        apache_pid = None
        try:
            port, tls_port = on_server_cores(lambda: stack.start_web(tls=True))
            apache_port, apache_pid, _ = on_server_cores(
                lambda: dav_bench_peer.start_apache(tmp, ARGS.files, ARGS.cores, ARGS.apache_port))
            servers = (("gateway", tls_port, ARGS.path, "demo.example", ARGS.user),
                       ("apache mod_dav_fs", apache_port, "/many/", "localhost", None))
            # One answer each before the timing (the gateway's first listing loads the folder).
            for name, p_, path, host, auth in servers:
                checked(name, p_, path, host, auth)
            times = {name: ([], []) for name, *_ in servers}
            for _ in range(ARGS.rounds):
                for name, p_, path, host, auth in servers:
                    first, total = checked(name, p_, path, host, auth)
                    times[name][0].append(first)
                    times[name][1].append(total)
            print("PROPFIND Depth 1, allprop, %d members, %d rounds, %d server cores" % (ARGS.files, ARGS.rounds, ARGS.cores))
            medians = {}
            for name, (firsts, totals) in times.items():
                f, t = statistics.median(firsts), statistics.median(totals)
                medians[name] = (f, t)
                print("  %-18s first byte %8.1f ms   whole %8.1f ms   %9.0f members/s" % (name, f * 1000, t * 1000,
                                                                                       (ARGS.files + 1) / t))
            g, a = medians["gateway"], medians["apache mod_dav_fs"]
            print("  gateway / apache: first byte x%.2f, members/s x%.2f" % (g[0] / a[0], a[1] / g[1]))
        finally:
            if apache_pid:
                os.kill(apache_pid, signal.SIGTERM)
            stack.stop()


if __name__ == "__main__":
    main()
