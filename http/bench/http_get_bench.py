#!/usr/bin/env python3
"""GET of public files: wrk fetches the seed site's 5 MB file and its small text file over kept-alive
connections from the gateway (on the core-server stand-in; after the first request both come from
the object cache) and, in the same run, from nginx serving the very same bytes (see http_bench.py
for nginx's set-up). Prints MB/s for the large file, requests/s for the small one, and the ratios.

Usage: http_get_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import os
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench  # noqa: E402
from http_bench import harness, start_nginx, stop, wrk  # noqa: E402

FILES = ("/big.bin", "/readme.txt")


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-get-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        nginx = None
        try:
            port, _ = stack.start_web()
            bodies = {}
            for path in FILES:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path)) as r:
                    bodies[path] = r.read()
            nginx, nport = start_nginx(tmp, bodies, (port,), stack)
            for path in FILES:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (nport, path)) as r:
                    assert r.read() == bodies[path], path
            print("keep-alive GET, wrk %d threads, %d connections, %d s each" %
                  (http_bench.THREADS, http_bench.CONNECTIONS, http_bench.SECONDS))
            print("%-22s %14s %14s %8s" % ("file", "gateway", "nginx", "ratio"))
            for path in FILES:
                g = lambda: wrk("http://127.0.0.1:%d%s" % (port, path))  # noqa: E731
                n = lambda: wrk("http://127.0.0.1:%d%s" % (nport, path))  # noqa: E731
                g()
                n()
                g_rate, _ = g()
                n_rate, _ = n()
                size = len(bodies[path])
                if size >= 1 << 20:
                    print("%-22s %11.1f MB/s %9.1f MB/s %8.2f" % ("%s (%d B)" % (path, size), g_rate * size / 1e6,
                                                                n_rate * size / 1e6, g_rate / n_rate))
                else:
                    print("%-22s %12.0f/s %12.0f/s %8.2f" % ("%s (%d B)" % (path, size), g_rate, n_rate, g_rate / n_rate))
        finally:
            stop(nginx, stack)


if __name__ == "__main__":
    main()
