#!/usr/bin/env python3
"""Login pages per second: the gateway (on the core-server stand-in) answers GET /Login with the
login page run from its compiled template, over kept-alive TLS; in the same run nginx (started
here as the peer, its own prefix in a temporary folder, a self-signed certificate, stopped when
done) serves the same bytes as a static file over TLS. wrk drives both; prints requests per
second, the 99th percentile of the latency and the ratios. Then the template compiler's own
figures from bench_http_template_compile_bench (templates and megabytes compiled per second),
when the program is given.

Usage: template_login_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds]
       [connections] [compile bench program]
"""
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
COMPILE_BENCH = sys.argv[7] if len(sys.argv) > 7 else None
THREADS = 2
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
from http_bench import compare, start_nginx, stop  # noqa: E402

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
        return r.status, r.read()


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-template-bench") as tmp:
        stack = harness.Stack(tmp, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
        nginx = None
        try:
            port, tls = stack.start_web(tls=True)
            url = "https://127.0.0.1:%d/Login" % tls
            status, page = get(url, {"Host": "demo.example"})
            if status != 200 or b'action="/Login"' not in page:
                raise SystemExit("the login URL gave no login page (%d)" % status)
            key, crt = os.path.join(tmp, "n.key"), os.path.join(tmp, "n.crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
            for p in (key, crt):
                os.chmod(p, 0o644)
            sport = free_port((port, tls))
            nginx, _ = start_nginx(tmp, {"/Login": page}, (port, tls, sport), stack,
                                   "server { listen 127.0.0.1:%d ssl; ssl_certificate %s; ssl_certificate_key %s; "
                                   "root %s/nginx/html; default_type text/html; }" % (sport, crt, key, tmp))
            stack.wait_listening(sport, "nginx's TLS server")
            nurl = "https://127.0.0.1:%d/Login" % sport
            status, body = get(nurl, {})
            assert status == 200 and body == page, "nginx does not serve the same bytes"
            compare("GET /Login, the login page (%d bytes) over kept-alive TLS, wrk %d threads, %d connections, %d s each"
                    % (len(page), THREADS, CONNECTIONS, SECONDS), lambda: wrk(url, ["Host: demo.example"]),
                    lambda: wrk(nurl, []), ("gateway (template)", "nginx (file)"))
        finally:
            stop(nginx, stack)
    if COMPILE_BENCH:
        out = subprocess.run([COMPILE_BENCH, "--benchmark_format=console"], capture_output=True, text=True,
                             check=True).stdout
        print("template compiler:")
        for line in out.splitlines():
            m = re.match(r"BM_(Compile\w+)\s.*bytes_per_second=([\d.]+)(\w)/s.*items_per_second=([\d.]+)(\w?)/s", line)
            if m:
                scale = {"k": 1e3, "M": 1e6, "G": 1e9}.get(m.group(5), 1)
                print("  %-22s %10.0f templates/s %8.1f MB/s" % (m.group(1), float(m.group(4)) * scale,
                                                                   float(m.group(2)) * {"k": 1e-3, "M": 1, "G": 1e3}[m.group(3)]))


if __name__ == "__main__":
    main()
