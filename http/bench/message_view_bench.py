#!/usr/bin/env python3
"""Messages opened in the browser: wrk opens the demo user's "Plain text" message page (the
standard message template over the core-server stand-in, logged in with Basic over TLS, kept-alive
connections) and prints views per second with the 99th percentile; then the same message is given
a body of 1 MB and curl times its page, first and last byte (median of the runs).

Usage: message_view_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import base64
import os
import re
import statistics
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench  # noqa: E402
from http_bench import harness  # noqa: E402

HOST = "demo.example"
AUTH = "Basic " + base64.b64encode(b"demo:demo-pass").decode()
MESSAGE = "302"  # the seed's "Plain text" in demo's Mailbox
RUNS = 9


def curl(url, *args):
    return subprocess.run(["curl", "-sS", "-k", "-H", "Host: " + HOST, "-H", "Authorization: " + AUTH, *args, url],
                          capture_output=True, check=True)


def message_url(tls_port):
    """The message's page URL from the Mailbox listing."""
    base = "https://127.0.0.1:%d/Login/Mailbox/" % tls_port
    page = curl(base).stdout.decode("utf-8", "replace")
    for href, text in re.findall(r'<a href="([^"]+)">([^<]*)</a>', page):
        if text == "Plain text":
            return urllib.parse.urljoin(base, href)
    raise SystemExit("no Plain text message in the Mailbox listing")


def wrk(url):
    out = subprocess.run(["wrk", "-t%d" % http_bench.THREADS, "-c%d" % http_bench.CONNECTIONS,
                          "-d%ds" % http_bench.SECONDS, "--latency", "-H", "Host: " + HOST, "-H",
                          "Authorization: " + AUTH, url], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out) or "Socket errors" in out:
        sys.stderr.write(out)
    return rate, p99


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-message-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        try:
            _, tls_port = stack.start_web(tls=True)
            url = message_url(tls_port)
            assert b"this is a plain text message." in curl(url).stdout
            wrk(url)
            rate, p99 = wrk(url)
            print("message page, wrk %d threads, %d connections, %d s: %.0f views/s, p99 %.1f ms" %
                  (http_bench.THREADS, http_bench.CONNECTIONS, http_bench.SECONDS, rate, p99))
            words = ("alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta")
            body, i = [], 0
            while sum(len(w) + 1 for w in body) < 1 << 20:
                body.append(words[i % len(words)] + str(i))
                i += 1
            text = " ".join(body)
            stack.set("data %s 6 %s" % (MESSAGE, text))
            first, last, sizes = [], [], set()
            for _ in range(RUNS):
                out = curl(url, "-o", "/dev/null", "-w", "%{time_starttransfer} %{time_total} %{size_download}").stdout
                t1, t2, n = out.decode().split()
                first.append(float(t1) * 1000)
                last.append(float(t2) * 1000)
                sizes.add(int(n))
            page = curl(url).stdout
            assert body[-1].encode() in page, "the page ends before the body's last word"
            print("message page with a %d-byte body (%d-%d bytes sent), median of %d: first byte %.1f ms, "
                  "last byte %.1f ms" % (len(text), min(sizes), max(sizes), RUNS, statistics.median(first),
                                         statistics.median(last)))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
