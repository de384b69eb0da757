#!/usr/bin/env python3
"""Logged-in request rate: one Basic login to the gateway (on the core-server stand-in) gives the
"mgisac" cookie; wrk then sends GETs below the login prefix with that cookie over kept-alive TLS
connections, each request finding its login again by the key and running on the pooled core-server
login. In the same run nginx (started here as the peer, its own prefix in a temporary folder, a
self-signed certificate, stopped by its PID) answers the same path over TLS behind auth_basic, with
the same Basic credentials on every request, from a static file of the gateway's page. Prints
requests per second, the 99th percentile of the latency and the ratio for both.

Two more comparisons with the same nginx: the gateway with "Authorization: Basic" on every request,
and with Digest: each wrk thread (one connection each) continues a Digest session of its own that
Python logged in first, sending responses made beforehand with a growing nonce count (each count
serves once), so that every request is checked on the session's digest kernel.

Usage: http_login_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import base64
import hashlib
import http.client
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


DIGEST_THREADS = 4
DIGEST_SCRIPT = """
local n = 0
function setup(thread)
  thread:set("id", n)
  n = n + 1
end
function init(args)
  headers = {}
  for line in io.lines(folder .. "/digest" .. id .. ".txt") do headers[#headers + 1] = line end
  at = 0
end
function request()
  at = at + 1
  return wrk.format("GET", path, {["Host"] = "demo.example", ["Authorization"] = headers[at]})
end
"""


def digest_sessions(tls_port, count):
    """count Digest logins of USER over TLS: for each, what a client keeps of its session."""
    sessions = []
    for _ in range(count):
        conn = http.client.HTTPSConnection("127.0.0.1", tls_port, context=NO_CHECK)
        conn.request("GET", PATH, headers={"Host": "demo.example"})
        r = conn.getresponse()
        r.read()
        ch = dict(re.findall(r'(\w+)="?([^",]*)"?', r.headers.get("WWW-authenticate", "")))
        if r.status != 401 or ch.get("algorithm") != "MD5-sess":
            raise SystemExit("no MD5-sess challenge: %d %r" % (r.status, r.headers.get_all("WWW-authenticate")))
        s = {"realm": ch["realm"], "nonce": ch["nonce"], "opaque": ch["opaque"], "cnonce": os.urandom(8).hex(), "nc": 0}
        s["ha1"] = md5(md5("%s:%s:%s" % (USER, s["realm"], PASSWORD)) + ":" + s["nonce"] + ":" + s["cnonce"])
        conn.request("GET", PATH, headers={"Host": "demo.example", "Authorization": digest_header(s)})
        r = conn.getresponse()
        r.read()
        conn.close()
        if r.status != 200:
            raise SystemExit("the Digest login was refused: %d" % r.status)
        sessions.append(s)
    return sessions


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_header(s):
    s["nc"] += 1
    nc = "%08x" % s["nc"]
    response = md5(":".join([s["ha1"], s["nonce"], nc, s["cnonce"], "auth", md5("GET:" + PATH)]))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", algorithm=MD5-sess, response="%s", qop=auth, '
            'nc=%s, cnonce="%s", opaque="%s"' % (USER, s["realm"], s["nonce"], PATH, response, nc, s["cnonce"],
                                                  s["opaque"]))


def wrk_digest(url, folder, sessions, per_thread):
    """wrk with one connection per thread, each thread sending the next counts of its own session."""
    for i, s in enumerate(sessions):
        with open(os.path.join(folder, "digest%d.txt" % i), "w") as f:
            for _ in range(per_thread):
                f.write(digest_header(s) + "\n")
    script = os.path.join(folder, "digest.lua")
    with open(script, "w") as f:
        f.write('folder = "%s"\npath = "%s"\n' % (folder, PATH) + DIGEST_SCRIPT)
    args = ["wrk", "-t%d" % len(sessions), "-c%d" % len(sessions), "-d%ds" % SECONDS, "--latency", "-s", script, url]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out) or "Socket errors" in out:
        sys.stderr.write(out)
        raise SystemExit("wrk saw failed Digest requests")
    return rate, p99


def wrk_threads(url, headers, threads):
    global THREADS, CONNECTIONS
    saved = THREADS, CONNECTIONS
    THREADS, CONNECTIONS = threads, threads
    try:
        return wrk(url, headers)
    finally:
        THREADS, CONNECTIONS = saved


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
            compare("Basic on every request, GET of %s over kept-alive TLS, wrk %d threads, %d connections, %d s each" %
                    (PATH, THREADS, CONNECTIONS, SECONDS), lambda: wrk(url, ["Host: demo.example", "Authorization: " + basic]),
                    lambda: wrk(nurl, n_headers), ("gateway (Basic)", "nginx (auth_basic)"))
            # Digest: enough counts made beforehand for the fastest rate seen, twice over.
            fastest, _ = wrk_threads(url, ["Host: demo.example", "Authorization: " + basic], DIGEST_THREADS)
            per_thread = int(fastest / DIGEST_THREADS * SECONDS * 2) + 1000
            sessions = digest_sessions(tls, DIGEST_THREADS)
            compare("Digest (MD5-sess) continued on the session, GET of %s over kept-alive TLS, wrk %d threads, "
                    "%d connections, %d s each" % (PATH, DIGEST_THREADS, DIGEST_THREADS, SECONDS),
                    lambda: wrk_digest(url, tmp, sessions, per_thread),
                    lambda: wrk_threads(nurl, n_headers, DIGEST_THREADS), ("gateway (Digest)", "nginx (auth_basic)"))
        finally:
            stop(nginx, stack)


if __name__ == "__main__":
    main()
