#!/usr/bin/env python3
"""The web road as the README runs it (bash scripts/run.sh: coresrv with the demo seed and the
gateway with its HTTP listener) against nginx: wrk fetches the seed site's small public file and its
5 MB file over kept-alive connections from the gateway and, in the same run, from nginx started
here (its own prefix and configuration in a temporary folder, not a service) serving the very same
bytes. Each case runs --rounds times (five by default), the gateway's and nginx's rounds taken in
turn so that both meet the same load of a busy machine; then the medians and the ratios
gateway/nginx.

Both servers get the same cores (--cores, taken from the end of the cores this process may use):
the gateway and coresrv together, and nginx with as many worker processes, are pinned to them with
taskset; wrk runs on the other cores. nginx writes an access-log line a request to a file, as the
gateway sends one a request to coresrv (the run command turns the gateway's access log on).

The README setup is started here through scripts/run.sh on a temporary folder and free ports
(programs of --build, built already), or, with --attach, the one already running on the README's
HTTP port (8080) is used as it is (not pinned).

Usage: web_road_bench.py [--build DIR] [--attach] [--seconds S] [--rounds N] [--cores N]
                         [--connections N] [--threads N]
"""
import argparse
import hashlib
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))

p = argparse.ArgumentParser()
p.add_argument("--build", default=os.path.join(SOURCE, "build"))
p.add_argument("--attach", action="store_true", help="use the run command already running on the README's ports")
p.add_argument("--seconds", type=int, default=5, help="seconds of each wrk run")
p.add_argument("--rounds", type=int, default=5)
p.add_argument("--cores", type=int, default=2, help="cores of each server (the gateway with coresrv, nginx)")
p.add_argument("--connections", type=int, default=16, help="wrk's kept-alive connections")
p.add_argument("--threads", type=int, default=2, help="wrk's threads")
ARGS = p.parse_args()
BUILD = os.path.abspath(ARGS.build)

_CPUS = sorted(os.sched_getaffinity(0))
if ARGS.cores < 1 or ARGS.cores >= len(_CPUS):
    raise SystemExit("web_road_bench: --cores must leave wrk at least one of %d cores" % len(_CPUS))
SERVER_CPUS = _CPUS[-ARGS.cores:]
CLIENT_CPUS = _CPUS[:-ARGS.cores]

sys.path.insert(0, os.path.join(SOURCE, "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

# The README's HTTP port, and its place after ZR_PORT_BASE (see scripts/run.sh).
README_HTTP_PORT = 8080
HTTP_PLACE = 11
# The seed site's small public file and its 5 MB file.
FILES = ("/readme.txt", "/big.bin")


def die(text):
    raise SystemExit("web_road_bench: " + text)


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, error=SystemExit)


class ReadmeSetup:
    """The run command on a folder of its own, pinned to the servers' cores (or, with --attach,
    the one already running)."""

    def __init__(self, folder):
        self.proc = None
        self.log = None
        if ARGS.attach:
            self.port = README_HTTP_PORT
            if not harness.listening(self.port):
                die("nothing answers on the README's HTTP port %d (start bash scripts/run.sh)" % self.port)
            return
        for prog in ("app/zaruvevu", "app/zaruvevu-mg", "coresrv/coresrv"):
            if not os.access(os.path.join(BUILD, prog), os.X_OK):
                die("%s is not built (scripts/build.sh %s)" % (prog, BUILD))
        base = harness.free_port(headroom=15)
        self.port = base + HTTP_PLACE
        env = dict(os.environ, ZR_SKIP_SETUP="1", ZR_SKIP_BUILD="1", ZR_BUILD_DIR=BUILD, ZR_RUN_DIR=folder,
                   CORESRV_PORT=str(harness.free_port()), ZR_PORT_BASE=str(base))
        env.pop("NOTIFY_SOCKET", None)
        os.makedirs(folder, exist_ok=True)
        self.log = open(os.path.join(folder, "run.log"), "wb")
        self.proc = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run.sh")], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=lambda: os.sched_setaffinity(0, SERVER_CPUS))
        wait_for(lambda: harness.listening(self.port) or self.proc.poll() is not None, 120, "the HTTP listener")
        if self.proc.poll() is not None:
            die("the run command ended; see its output in %s" % self.log.name)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(120)
        if self.log:
            self.log.close()


class NginxWait:
    """What start_nginx waits with: nginx's port taking connections."""

    @staticmethod
    def wait_listening(port, what):
        wait_for(lambda: harness.listening(port), 60, what)


def fetch(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=120) as r:
        if r.status != 200:
            die("%s answered %d on port %d" % (path, r.status, port))
        return r.read()


def wrk(url):
    """Requests/s of one wrk run on url, on the clients' cores; a run with failed requests or socket
    errors stops the bench (its figures would not be those of served files)."""
    cmd = ["taskset", "-c", ",".join(map(str, CLIENT_CPUS)), "wrk", "-t%d" % ARGS.threads,
           "-c%d" % ARGS.connections, "-d%ds" % ARGS.seconds, "--timeout", "30s", url]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    if re.search(r"Non-2xx or 3xx responses: \d+", out) or "Socket errors" in out:
        die("wrk on %s saw failures:\n%s" % (url, out))
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    if not os.path.exists("/usr/sbin/nginx") and not any(
            os.access(os.path.join(d, "nginx"), os.X_OK) for d in os.environ.get("PATH", "").split(":")):
        die("nginx is not installed (scripts/setup.sh)")
    sys.argv[1:] = [os.path.join(BUILD, "app", "zaruvevu"), os.path.join(BUILD, "app", "zaruvevu-mg"),
                    os.path.join(BUILD, "coresrv", "coresrv"), os.path.join(SOURCE, "coresrv", "fixtures", "demo.txt")]
    sys.path.insert(0, HERE)
    from http_bench import start_nginx  # noqa: E402 (reads the programs off the command line)

    with tempfile.TemporaryDirectory(prefix="zaruvevu-web-road-bench") as tmp:
        os.chmod(tmp, 0o755)
        setup = nginx = None
        try:
            setup = ReadmeSetup(os.path.join(tmp, "run"))
            bodies = {path: fetch(setup.port, path) for path in FILES}
            if len(bodies["/big.bin"]) != 5 << 20:
                die("the 5 MB file came back with %d bytes" % len(bodies["/big.bin"]))
            # nginx writes an access log as the gateway does (the run command turns its log on).
            nginx, nport = start_nginx(tmp, bodies, (setup.port,), NginxWait,
                                       workers=ARGS.cores, cpus=SERVER_CPUS, access_log=True)
            for path, body in bodies.items():
                if hashlib.sha256(fetch(nport, path)).digest() != hashlib.sha256(body).digest():
                    die("nginx does not serve the gateway's bytes of %s" % path)
            print("kept-alive GET, wrk %d threads, %d connections, %d s a round on cores %s; the gateway with "
                  "coresrv%s and nginx (%d workers) on cores %s" %
                  (ARGS.threads, ARGS.connections, ARGS.seconds, ",".join(map(str, CLIENT_CPUS)),
                   " (attached, not pinned)" if ARGS.attach else "", ARGS.cores, ",".join(map(str, SERVER_CPUS))),
                  flush=True)
            rows = []
            for path in FILES:
                size = len(bodies[path])
                urls = ("http://127.0.0.1:%d%s" % (setup.port, path), "http://127.0.0.1:%d%s" % (nport, path))
                # A warm-up run each: the gateway's object cache holds the file afterwards.
                for url in urls:
                    wrk(url)
                ours, theirs = [], []
                for _ in range(ARGS.rounds):
                    ours.append(wrk(urls[0]))
                    theirs.append(wrk(urls[1]))
                big = size >= 1 << 20
                unit = (lambda r: r * size / 1e6) if big else (lambda r: r)
                print("  %-20s gateway %s | nginx %s" % (path, " ".join("%.0f" % v for v in ours),
                                                         " ".join("%.0f" % v for v in theirs)), flush=True)
                rows.append(("%s (%d B), %s" % (path, size, "MB/s" if big else "requests/s"),
                             unit(statistics.median(ours)), unit(statistics.median(theirs))))
            print()
            print("%-36s %12s %12s %8s" % ("case (median of %d)" % ARGS.rounds, "gateway", "nginx", "ratio"))
            for case, g, n in rows:
                print("%-36s %12.1f %12.1f %8.2f" % (case, g, n, g / n))
        finally:
            if nginx is not None:
                nginx.terminate()
                nginx.wait()
            if setup is not None:
                setup.stop()


if __name__ == "__main__":
    main()
