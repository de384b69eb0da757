#!/usr/bin/env python3
"""Logged-in request rate: one Basic login to the gateway (on the core-server stand-in) gives the
"mgisac" cookie; wrk then sends GETs below the login prefix with that cookie over kept-alive TLS
connections, each request finding its login again by the key and running on the pooled core-server
login. In the same run nginx (started here as the peer, its own prefix in a temporary folder, a
self-signed certificate, stopped by its PID) answers the same path over TLS behind auth_basic, with
the same Basic credentials on every request, from a static file of the gateway's page. Prints
requests per second, the 99th percentile of the latency and the ratio for both.

Usage: http_login_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import base64
import os
import re
import ssl
import subprocess
import sys
import tempfile
import urllib.request

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = int(sys.argv[5]) if len(sys.argv) > 5 else 10
CONNECTIONS = int(sys.argv[6]) if len(sys.argv) > 6 else 16
THREADS = 2
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
from http_bench import compare, start_nginx, stop  # noqa: E402

USER, PASSWORD = "demo", "demo-pass"
PATH = "/Login/bench.html"
NO_CHECK = ssl.create_default_context()
NO_CHECK.check_hostname = False
NO_CHECK.verify_mode = ssl.CERT_NONE


def wrk(url, headers):
    args = ["wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out) or "Socket errors" in out:
        sys.stderr.write(out)
        raise SystemExit("wrk saw failed requests on %s" % url)
    return rate, p99


def get(url, headers):
    req = urllib.request.Request(url, headers=headers)
    with urllib.request.urlopen(req, context=NO_CHECK) as r:
        return r.read(), r.headers


def main():
    basic = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    with tempfile.TemporaryDirectory(prefix="zaruvevu-login-bench") as tmp:
        stack = harness.Stack(tmp, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
        nginx = None
        try:
            port, tls = stack.start_web(tls=True)
            url = "https://127.0.0.1:%d%s" % (tls, PATH)
            page, headers = get(url, {"Host": "demo.example", "Authorization": basic, "Cookie": "mgislang=en"})
            m = re.match(r"mgisac=([0-9A-F]{16});", headers.get("Set-Cookie", ""))
            if not m:
                raise SystemExit("no session cookie from the login: %r" % headers.get("Set-Cookie"))
            cookie = "Cookie: mgisac=" + m.group(1)
            again, _ = get(url, {"Host": "demo.example", "Cookie": "mgisac=" + m.group(1)})
            assert again == page, "the cookie's request is not answered as the login's"
            # nginx: the same bytes behind auth_basic, over TLS with a certificate of its own.
            key, crt = os.path.join(tmp, "n.key"), os.path.join(tmp, "n.crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
            hashed = subprocess.run(["openssl", "passwd", "-apr1", PASSWORD], check=True, capture_output=True,
                                    text=True).stdout.strip()
            htpasswd = os.path.join(tmp, "htpasswd")
            with open(htpasswd, "w") as f:
                f.write("%s:%s\n" % (USER, hashed))
            for p in (key, crt, htpasswd):
                os.chmod(p, 0o644)
            sport = free_port((port, tls))
            nginx, nport = start_nginx(tmp, {PATH: page}, (port, tls, sport), stack,
                                       "server { listen 127.0.0.1:%d ssl; ssl_certificate %s; ssl_certificate_key %s; "
                                       "root %s/nginx/html; default_type text/html; auth_basic \"bench\"; "
                                       "auth_basic_user_file %s; }" % (sport, crt, key, tmp, htpasswd))
            stack.wait_listening(sport, "nginx's TLS server")
            nurl = "https://127.0.0.1:%d%s" % (sport, PATH)
            body, _ = get(nurl, {"Authorization": basic})
            assert body == page
            g_headers = ["Host: demo.example", cookie]
            n_headers = ["Authorization: " + basic]
            compare("logged-in GET of %s (%d bytes) over kept-alive TLS, wrk %d threads, %d connections, %d s each" %
                    (PATH, len(page), THREADS, CONNECTIONS, SECONDS), lambda: wrk(url, g_headers),
                    lambda: wrk(nurl, n_headers), ("gateway (cookie)", "nginx (auth_basic)"))
        finally:
            stop(nginx, stack)


if __name__ == "__main__":
    main()
