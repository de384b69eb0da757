#!/usr/bin/env python3
"""A cached 1 KB file over kept-alive connections: wrk fetches it from the gateway (on the
core-server stand-in; after the first request it comes from the object cache) and, in the same run,
from nginx serving the very same bytes (see http/bench/http_bench.py for nginx's set-up). Prints
requests/s and the 99th percentile of each and their ratio.

Usage: cache_road_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
(64 connections unless given)
"""
import os
import sys
import tempfile
import urllib.request

if len(sys.argv) < 7:
    sys.argv[5:] = (sys.argv[5:] + ["10"])[:1] + ["64"]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import http_bench  # noqa: E402
from http_bench import harness, start_nginx, stop, wrk  # noqa: E402

PATH = "/docs/guide.txt"  # the seed's store number 20706, given 1 KB here
BODY = bytes(0x41 + i % 26 for i in range(1024))


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-cache-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        nginx = None
        try:
            port, _ = stack.start_web()
            stack.set("data 20706 12 " + BODY.decode())
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, PATH)) as r:
                assert r.read() == BODY, "the gateway's file"
            nginx, nport = start_nginx(tmp, {PATH: BODY}, (port,), stack)
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (nport, PATH)) as r:
                assert r.read() == BODY, "nginx's file"
            print("keep-alive GET of a cached 1 KB file, wrk %d threads, %d connections, %d s each" %
                  (http_bench.THREADS, http_bench.CONNECTIONS, http_bench.SECONDS))
            g = lambda: wrk("http://127.0.0.1:%d%s" % (port, PATH))  # noqa: E731
            n = lambda: wrk("http://127.0.0.1:%d%s" % (nport, PATH))  # noqa: E731
            g()
            n()
            (g_rate, g_p99), (n_rate, n_p99) = g(), n()
            print("%-10s %12s %10s" % ("", "requests/s", "p99 ms"))
            print("%-10s %12.0f %10.2f" % ("gateway", g_rate, g_p99))
            print("%-10s %12.0f %10.2f" % ("nginx", n_rate, n_p99))
            print("ratio      %12.2f" % (g_rate / n_rate))
        finally:
            stop(nginx, stack)


if __name__ == "__main__":
    main()
