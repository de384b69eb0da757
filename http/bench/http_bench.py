#!/usr/bin/env python3
"""Keep-alive request rate: wrk sends GET / over kept-alive connections to the gateway (on the
core-server stand-in, answering with its built-in page) and, in the same run, to nginx started here
as the peer (its own prefix and configuration in a temporary folder, a loopback port, stopped by
its PID) serving the very bytes of the gateway's page as a static file. Prints requests per second,
the 99th percentile of the latency and the ratio for both.

Usage: http_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import os
import re
import subprocess
import sys
import tempfile
import urllib.request

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = int(sys.argv[5]) if len(sys.argv) > 5 else 10
CONNECTIONS = int(sys.argv[6]) if len(sys.argv) > 6 else 16
THREADS = 2
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402



def wrk(url, script=None, cpus=None):
    """Requests/s and the 99th percentile in ms of wrk on url (script: a Lua file of its requests),
    wrk pinned to the cores cpus when given."""
    extra = ["-s", script] if script else []
    pin = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
    out = subprocess.run(pin + ["wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency", *extra, url],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or "Socket errors" in out:
        sys.stderr.write(out)
    return rate, p99


def start_nginx(tmp, files, avoid, stack, directives="", workers=1, cpus=None, access_log=False, tls=None):
    """nginx on a loopback port of its own, serving files ({URL path: bytes}) from a prefix in tmp,
    with further directives of its http block and the given number of worker processes, pinned to
    the cores cpus when given, writing an access log in the combined format to its prefix when
    access_log is true; the process and its port. Stop it with terminate(). With tls (certificate
    and key files) the same files are served over TLS 1.2 and 1.3 on a second port, the process's
    tls_port."""
    prefix = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(prefix, "logs"))
    # nginx's workers run as an unprivileged user when it is started as root: they must reach the
    # files.
    for d in (tmp, prefix):
        os.chmod(d, 0o755)
    for path, data in files.items():
        full = os.path.join(prefix, "html", path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, 0o644)
        d = os.path.dirname(full)
        while d.startswith(prefix) and d != prefix:
            os.chmod(d, 0o755)
            d = os.path.dirname(d)
    nport = free_port(tuple(avoid))
    tport = free_port(tuple(avoid) + (nport,)) if tls else None
    listen = "listen 127.0.0.1:%d;" % nport
    if tls:
        listen += (" listen 127.0.0.1:%d ssl; ssl_certificate %s; ssl_certificate_key %s;"
                   " ssl_protocols TLSv1.2 TLSv1.3;" % (tport, tls[0], tls[1]))
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes %(workers)d; pid %(p)s/nginx.pid; error_log %(p)s/logs/error.log;
events { worker_connections 1024; }
http { %(log)s; keepalive_requests 100; keepalive_timeout 5s; server_tokens off; %(more)s
  server { %(listen)s root %(p)s/html; default_type text/html; } }
""" % {"p": prefix, "listen": listen, "more": directives, "workers": workers,
       "log": "access_log %s/logs/access.log combined" % prefix if access_log else "access_log off"})
    pin = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
    nginx = subprocess.Popen(pin + ["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "logs", "error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stack.wait_listening(nport, "nginx")
    nginx.tls_port = tport
    return nginx, nport


def compare(title, gateway, nginx, names=("gateway", "nginx")):
    """Runs both measurements once to warm up and once for the figures (each a callable answering
    requests/s and p99 ms) and prints them with the ratios of the first to the second."""
    gateway()
    nginx()
    g_rate, g_p99 = gateway()
    n_rate, n_p99 = nginx()
    width = max(10, *(len(n) for n in names))
    print(title)
    print("%-*s %12s %10s" % (width, "server", "requests/s", "p99 ms"))
    print("%-*s %12.0f %10.2f" % (width, names[0], g_rate, g_p99))
    print("%-*s %12.0f %10.2f" % (width, names[1], n_rate, n_p99))
    print("ratio %s/%s: requests/s %.2f, p99 %.2f" % (names[0], names[1], g_rate / n_rate, g_p99 / n_p99 if n_p99 else 0))


def stop(nginx, stack):
    """Ends nginx (when it was started) and the gateway's stack."""
    if nginx is not None:
        nginx.terminate()
        nginx.wait()
    stack.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-http-bench") as tmp:
        stack = harness.Stack(tmp, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
        nginx = None
        try:
            port, _ = stack.start_web()
            url = "http://127.0.0.1:%d/" % port
            with urllib.request.urlopen(url) as r:
                page = r.read()
            nginx, nport = start_nginx(tmp, {"/index.html": page}, (port,), stack)
            nurl = "http://127.0.0.1:%d/" % nport
            with urllib.request.urlopen(nurl) as r:
                assert r.read() == page
            compare("keep-alive GET of the %d-byte built-in page, wrk %d threads, %d connections, %d s each" %
                    (len(page), THREADS, CONNECTIONS, SECONDS), lambda: wrk(url), lambda: wrk(nurl))
        finally:
            stop(nginx, stack)


if __name__ == "__main__":
    main()
