#!/usr/bin/env python3
"""Directory searches and the starts of WebDAV methods: wrk sends, over kept-alive connections,
a logged-in directory search, the anonymous PROPFIND of "/" (Depth 0, an allprop body) and a
logged-in PROPFIND of a folder (Depth 1: its start opens the folder) to the gateway (on the
core-server stand-in with the demo seed; the logged-in cases over TLS, where the seed's site takes
logins, the handshakes kept alive), and OPTIONS and HEAD to the gateway and,
in the same run, to nginx started here as the peer (its own prefix and configuration in a temporary
folder, a loopback port, stopped by its PID) answering OPTIONS and HEAD on a static folder. Five
rounds (--rounds) of every case in turn; prints the median requests per second and 99th percentile
of each case, and the ratios to the peer.

The servers get the same cores (--cores, taken from the end of the cores this process may use):
the gateway with coresrv, and nginx with as many workers, are pinned to them; wrk runs on the other
cores. The status of each case's first answer is printed before the timing: a case the gateway
does not answer with 2xx is timed as it answers and marked, so that the figures are never taken
for what they are not. The logged-in PROPFIND's start (login, path, the folder opened) is its
work while the method's handler is not built: its 501 after the open counts as answered.

HEAD is sent by ab (-k -i, as many connections, one thread), for both servers: wrk does not end
a HEAD answer. ab's percentiles are whole milliseconds.

Usage: dav_directory_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
           [--seconds S] [--connections N] [--rounds R] [--cores N]
           [--directory PATH] [--user NAME:PASSWORD]
"""
import argparse
import base64
import http.client
import os
import re
import ssl
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
p.add_argument("zaruvevu")
p.add_argument("write_mg")
p.add_argument("coresrv")
p.add_argument("fixture")
p.add_argument("--seconds", type=int, default=5, help="seconds of each timed run")
p.add_argument("--connections", type=int, default=16)
p.add_argument("--threads", type=int, default=2, help="wrk's threads")
p.add_argument("--rounds", type=int, default=5)
p.add_argument("--cores", type=int, default=2, help="cores of each server (the gateway with coresrv, nginx)")
p.add_argument("--directory", default="/Login/__Directory?Srch=bob", help="path and query of the directory search")
p.add_argument("--user", default="bob:Builder42", help="the logged-in cases' Basic credentials")
ARGS = p.parse_args()

_CPUS = sorted(os.sched_getaffinity(0))
if ARGS.cores < 1 or ARGS.cores >= len(_CPUS):
    raise SystemExit("dav_directory_bench: --cores must leave wrk at least one of %d cores" % len(_CPUS))
SERVER_CPUS = _CPUS[-ARGS.cores:]
CLIENT_CPUS = _CPUS[:-ARGS.cores]

PROPFIND_BODY = ('<?xml version="1.0" encoding="utf-8"?>\n'
                 '<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>\n')
AUTH = "Basic " + base64.b64encode(ARGS.user.encode()).decode()


class Case:
    """One kind of request: its method, path, headers and body, the server it goes to."""

    def __init__(self, name, server, method, path, headers=None, body=None, secure=False, expect=range(200, 300)):
        self.name, self.server, self.method, self.path = name, server, method, path
        self.secure, self.expect = secure, expect
        self.headers, self.body = dict(headers or {}), body
        self.rates, self.p99s, self.non2xx = [], [], 0
        self.status = None

    def script(self, folder):
        """A wrk Lua file sending this request."""
        def lua(text):
            return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
        lines = ["wrk.method = %s" % lua(self.method)]
        for k, v in self.headers.items():
            lines.append("wrk.headers[%s] = %s" % (lua(k), lua(v)))
        if self.body is not None:
            lines.append("wrk.body = %s" % lua(self.body))
        path = os.path.join(folder, re.sub(r"\W", "_", self.server + "_" + self.name) + ".lua")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def first_status(self, port):
        """The status of one request of the case (and the Allow or DAV header when there is one)."""
        if self.secure:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=ctx)
        else:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            c.putrequest(self.method, self.path, skip_accept_encoding=True)
            body = self.body.encode() if self.body is not None else None
            for k, v in self.headers.items():
                c.putheader(k, v)
            if body is not None:
                c.putheader("Content-Length", str(len(body)))
            c.endheaders(body)
            r = c.getresponse()
            r.read()
            return r.status
        finally:
            c.close()


def ab_head(port, case):
    """HEAD through ab (wrk waits for a body after a HEAD answer and never counts one): requests/s,
    the 99th percentile in ms and the count of answers that were not 2xx."""
    args = ["ab", "-q", "-k", "-i", "-c", str(ARGS.connections), "-t", str(ARGS.seconds), "-n", "100000000",
            "http://127.0.0.1:%d%s" % (port, case.path)]
    out = subprocess.run(args, capture_output=True, text=True, check=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, CLIENT_CPUS)).stdout
    rate = float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s*99%\s+(\d+)", out, re.M)
    bad = re.search(r"Non-2xx responses:\s+(\d+)", out)
    return rate, float(m.group(1)) if m else 0.0, int(bad.group(1)) if bad else 0


def wrk(port, case, folder):
    """Requests/s, the 99th percentile in ms and the count of answers that were not 2xx or 3xx."""
    if case.method == "HEAD":
        return ab_head(port, case)
    target = "%s://127.0.0.1:%d%s" % ("https" if case.secure else "http", port, case.path)
    args = ["wrk", "-t%d" % ARGS.threads, "-c%d" % ARGS.connections, "-d%ds" % ARGS.seconds, "--latency",
            "-s", case.script(folder), target]
    out = subprocess.run(args, capture_output=True, text=True, check=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, CLIENT_CPUS)).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if "Socket errors" in out:
        sys.stderr.write(out)
    return rate, p99, int(bad.group(1)) if bad else 0


def on_server_cores(start):
    """Runs start() with this process pinned to the servers' cores, so that what it starts (and
    their threads) stay there; this process goes back to all its cores afterwards."""
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, SERVER_CPUS)
    try:
        return start()
    finally:
        os.sched_setaffinity(0, mine)


def start_nginx(tmp, avoid, stack):
    """nginx on a loopback port of its own, ARGS.cores workers, serving a folder of small files:
    HEAD as its static module answers it, OPTIONS with 200, an Allow and a DAV header (the static
    module itself refuses OPTIONS). Returns the process and its port."""
    prefix = os.path.join(tmp, "nginx")
    html = os.path.join(prefix, "html")
    folder = os.path.join(html, "folder")
    os.makedirs(os.path.join(prefix, "logs"))
    os.makedirs(folder)
    for i in range(8):
        with open(os.path.join(folder, "file%d.txt" % i), "w") as f:
            f.write("file %d\n" % i * 20)
    # nginx's workers run as an unprivileged user when it is started as root: they must reach the
    # files.
    for root, dirs, files in os.walk(tmp):
        os.chmod(root, 0o755)
        for n in files:
            os.chmod(os.path.join(root, n), 0o644)
    port = free_port(tuple(avoid))
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes %(workers)d; pid %(p)s/nginx.pid; error_log %(p)s/logs/error.log;
events { worker_connections 1024; }
http { access_log off; keepalive_requests 100; keepalive_timeout 5s; server_tokens off;
  server { listen 127.0.0.1:%(port)d; root %(p)s/html; default_type text/html;
    location / { autoindex on;
      if ($request_method = OPTIONS) { add_header Allow "OPTIONS, GET, HEAD"; add_header DAV "1"; return 200; } } } }
""" % {"p": prefix, "port": port, "workers": ARGS.cores})
    nginx = on_server_cores(lambda: subprocess.Popen(
        ["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "logs", "error.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    stack.wait_listening(port, "nginx")
    return nginx, port


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-dav-bench") as tmp:
        stack = harness.Stack(tmp, ARGS.zaruvevu, ARGS.write_mg, ARGS.coresrv, ARGS.fixture, error=SystemExit)
        nginx = None
        try:
            port, tls_port = on_server_cores(lambda: stack.start_web(tls=True))
            nginx, nport = start_nginx(tmp, (port, tls_port), stack)
            ports = {"gateway": port, "nginx": nport}

            def port_of(c):
                return tls_port if c.secure else ports[c.server]
            cases = [
                Case("directory search", "gateway", "GET", ARGS.directory, {"Authorization": AUTH}, secure=True),
                Case("PROPFIND start, login", "gateway", "PROPFIND", "/Login/Mailbox/",
                     {"Depth": "1", "Authorization": AUTH, "Content-Type": "application/xml; charset=utf-8"},
                     PROPFIND_BODY, secure=True, expect=(207, 501)),
                Case("PROPFIND / Depth 0", "gateway", "PROPFIND", "/",
                     {"Depth": "0", "Content-Type": "application/xml; charset=utf-8"}, PROPFIND_BODY),
                Case("OPTIONS", "gateway", "OPTIONS", "/"),
                Case("HEAD", "gateway", "HEAD", "/"),
                Case("OPTIONS", "nginx", "OPTIONS", "/folder/"),
                Case("HEAD", "nginx", "HEAD", "/folder/"),
            ]
            print("wrk %d threads (ab for HEAD), %d connections, %d s a run, %d rounds; servers on cores %s, clients on %s" %
                  (ARGS.threads, ARGS.connections, ARGS.seconds, ARGS.rounds,
                   ",".join(map(str, SERVER_CPUS)), ",".join(map(str, CLIENT_CPUS))))
            for c in cases:
                c.status = c.first_status(port_of(c))
                print("  %-8s %-22s %-9s %-5s %-26s first answer %d" % (c.server, c.name, c.method,
                                                                       "https" if c.secure else "http", c.path, c.status))
            # A warm-up run of each, then the rounds, each case once a round.
            for c in cases:
                wrk(port_of(c), c, tmp)
            for _ in range(ARGS.rounds):
                for c in cases:
                    rate, p99, bad = wrk(port_of(c), c, tmp)
                    c.rates.append(rate)
                    c.p99s.append(p99)
                    c.non2xx += bad
            print()
            print("%-8s %-22s %12s %10s %10s  %s" % ("server", "case", "requests/s", "p99 ms", "not 2xx", "rounds (requests/s)"))
            for c in cases:
                mark = "" if c.status in c.expect else "  (answered %d: not the operation's work)" % c.status
                print("%-8s %-22s %12.0f %10.2f %10d  %s%s" % (
                    c.server, c.name, statistics.median(c.rates), statistics.median(c.p99s), c.non2xx,
                    " ".join("%.0f" % r for r in c.rates), mark))
            med = {(c.server, c.name): statistics.median(c.rates) for c in cases}
            print()
            for a, b in ((("gateway", "directory search"), ("nginx", "HEAD")),
                         (("gateway", "PROPFIND / Depth 0"), ("nginx", "OPTIONS")),
                         (("gateway", "PROPFIND start, login"), ("nginx", "OPTIONS")),
                         (("gateway", "OPTIONS"), ("nginx", "OPTIONS")),
                         (("gateway", "HEAD"), ("nginx", "HEAD"))):
                print("ratio %s %s / %s %s: %s" % (a[0], a[1], b[0], b[1],
                                                   "%.3f" % (med[a] / med[b]) if med[b] else "-"))
        finally:
            if nginx is not None:
                nginx.terminate()
                nginx.wait()
            stack.stop()


if __name__ == "__main__":
    main()
