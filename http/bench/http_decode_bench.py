#!/usr/bin/env python3
"""Request decoding: wrk sends a rotation of the seed's requests (the two sites by Host in varied
letter case, trailing dots and ports, languages, cookies, a range, a long user agent, query
arguments, a path in the site's public space) over kept-alive connections to the gateway on the
core-server stand-in, and in the same run the same requests to nginx started here as the peer
(http_bench.start_nginx), which answers each URL with the bytes the gateway answered, stored as a
file. Every request is decoded whole by the gateway (site, language, cookies, range, type, URL
space) before its built-in page is sent. Prints requests per second, the 99th percentile of the
latency and the ratio for both.

Usage: http_decode_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import http.client
import os
import sys
import tempfile

import http_bench
from http_bench import compare, harness, start_nginx, stop, wrk

AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"

# (path, extra headers): what a browser sends to the seed's sites.
REQUESTS = [
    ("/docs/guide.txt", {"Host": "demo.example", "User-Agent": AGENT, "Accept-Language": "fr, en;q=0.5"}),
    ("/a/b/page.html?x=1&y=two", {"Host": "Demo.Example.", "Cookie": "mgislang=fr; other=1; mgchallenge=00000000"}),
    ("/files/list.html", {"Host": "files.demo.example", "Range": "bytes=0-99", "User-Agent": "x" * 1000}),
    ("/c/d/e/f/g.html", {"Host": "DEMO.example:%(port)d", "Accept": "text/html,application/xhtml+xml;q=0.9",
                         "Cookie": "; ".join("c%d=%d" % (i, i) for i in range(40))}),
]


def lua(requests, port):
    lines = ["local reqs = {}"]
    for i, (path, headers) in enumerate(requests, 1):
        fields = ", ".join('["%s"] = "%s"' % (k, (v % {"port": port}).replace('"', '\\"')) for k, v in headers.items())
        lines.append('reqs[%d] = wrk.format("GET", "%s", {%s})' % (i, path, fields))
    lines += ["local i = 0", "request = function()", "  i = i %% %d + 1" % len(requests), "  return reqs[i]", "end"]
    return "\n".join(lines) + "\n"


def fetch(port, path, headers, gateway_port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path, headers={k: v % {"port": gateway_port} for k, v in headers.items()})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-decode-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        nginx = None
        try:
            port, _ = stack.start_web()
            # nginx answers each path with what the gateway answered to it.
            files = {}
            for path, headers in REQUESTS:
                status, body = fetch(port, path, headers, port)
                if status != 200:
                    raise SystemExit("the gateway answered %d to %s" % (status, path))
                files[path.split("?")[0]] = body
            # The gateway sends its built-in pages whole whatever range is asked for: so does nginx.
            nginx, nport = start_nginx(tmp, files, (port,), stack, "max_ranges 0;")
            for path, headers in REQUESTS:
                status, body = fetch(nport, path, headers, port)
                if status != 200 or body != files[path.split("?")[0]]:
                    raise SystemExit("nginx answered %d to %s" % (status, path))
            script = os.path.join(tmp, "requests.lua")
            with open(script, "w") as f:
                f.write(lua(REQUESTS, port))
            url = "http://127.0.0.1:%d/" % port
            nurl = "http://127.0.0.1:%d/" % nport
            compare("keep-alive GETs of %d kinds of the seed's requests, wrk %d threads, %d connections, %d s each" %
                    (len(REQUESTS), http_bench.THREADS, http_bench.CONNECTIONS, http_bench.SECONDS),
                    lambda: wrk(url, script), lambda: wrk(nurl, script))
        finally:
            stop(nginx, stack)


if __name__ == "__main__":
    main()
