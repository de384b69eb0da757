#!/usr/bin/env python3
"""Icons and a small request beside a large download. wrk fetches an icon of the program's icon set
(/Icons/1, kept in the object cache after the first request) over 64 kept-alive connections from
the gateway (on the core-server stand-in) and, in the same run, the very same PNG bytes from nginx;
prints requests per second, the 99th percentile and the ratio. Then 128 MB of the seed's site (a 64 MB
file twice) stream to one client (curl, read at 50 MB/s) while another client asks for the clear pixel
(/Icons/0) again and again: prints the median and the longest time of that small request before
and during the download, for the gateway and for nginx serving the same two files.

Usage: resource_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench  # noqa: E402
from http_bench import harness, start_nginx, stop  # noqa: E402

# The core-server stand-in keeps a file of at most 64 MB: the download is that file twice over one
# kept-alive connection, 128 MB streamed.
BIG = 64 * 1024 * 1024
ROUNDS = 2
ICON, SMALL, LARGE = "/Icons/1", "/Icons/0", "/stream.bin"


def small_request_times(url, count, pause=0.02):
    """Seconds of count sequential requests of url, each on a new connection."""
    times = []
    for _ in range(count):
        start = time.perf_counter()
        with urllib.request.urlopen(url, timeout=60) as r:
            r.read()
        times.append(time.perf_counter() - start)
        time.sleep(pause)
    return times


def during_download(base, count):
    """The small request's times while the large file streams to another client."""
    download = subprocess.Popen(["curl", "-sS", "--limit-rate", "50M", "-H", "Host: demo.example"] +
                                ["-o", "/dev/null", base + LARGE] * ROUNDS)
    try:
        time.sleep(0.5)
        times = small_request_times(base + SMALL, count)
        still = download.poll() is None
    finally:
        download.wait(timeout=600)
    if not still:
        sys.stderr.write("the download ended before the small requests did; figures are of a partial overlap\n")
    return times


def report(name, before, during):
    ms = lambda v: v * 1000  # noqa: E731
    print("%-8s %12.2f %12.2f %14.2f %14.2f" % (name, ms(statistics.median(before)), ms(max(before)),
                                              ms(statistics.median(during)), ms(max(during))))


def main():
    seconds = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    http_bench.CONNECTIONS = int(sys.argv[6]) if len(sys.argv) > 6 else 64
    http_bench.SECONDS = seconds
    with tempfile.TemporaryDirectory(prefix="zaruvevu-res-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        nginx = None
        try:
            port, _ = stack.start_web()
            # The seed's site folder (demo.example) takes the file: its bytes are their offsets
            # modulo 251.
            stack.set("file 132 stream.bin pattern %d" % BIG)
            base = "http://127.0.0.1:%d" % port
            bodies = {}
            for path in (ICON, SMALL):
                with urllib.request.urlopen(base + path) as r:
                    bodies[path] = r.read()
            bodies[LARGE] = (bytes(range(251)) * (BIG // 251 + 1))[:BIG]
            nginx, nport = start_nginx(tmp, bodies, (port,), stack)
            nbase = "http://127.0.0.1:%d" % nport
            with urllib.request.urlopen(nbase + ICON) as r:
                assert r.read() == bodies[ICON]
            http_bench.compare("cached icon %s (%d bytes), wrk %d threads, %d connections, %d s" %
                               (ICON, len(bodies[ICON]), http_bench.THREADS, http_bench.CONNECTIONS, seconds),
                               lambda: http_bench.wrk(base + ICON), lambda: http_bench.wrk(nbase + ICON))
            count = 40
            print("\nsmall request %s while %d MB stream to another client (ms)" % (SMALL, ROUNDS * BIG >> 20))
            print("%-8s %12s %12s %14s %14s" % ("server", "median", "longest", "median during", "longest during"))
            report("gateway", small_request_times(base + SMALL, count), during_download(base, count))
            report("nginx", small_request_times(nbase + SMALL, count), during_download(nbase, count))
        finally:
            stop(nginx, stack)


if __name__ == "__main__":
    main()
