#!/usr/bin/env python3
"""The outbound HTTP client beside curl, in the same run on the same cores, against nginx on
loopback (a prefix of its own, one worker on a core of its own):

- small GETs per second on one connection: N requests of a 100-byte file, the client's run on a
  worker thread (as its owners run it) and on the task, and curl fetching the same N URLs in one
  process (which reuses its connection);
- MB/s of a 100 MB chunked body (nginx's SSI filter leaves the length unknown, so it chunks): the
  body taken by a callback that only counts it (as curl -o /dev/null does), and kept in the
  response's handle (as a form operation keeps it).

Every figure is the median of five rounds, each program's process timed from start to end.
Usage: http_client_bench.py <httpcln_fetch> [--requests N] [--rounds R] [--cores C]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from httpcln_testlib import wait_listening  # noqa: E402  (puts scripts/testlib on the path)
from gateway_harness import free_port  # noqa: E402


def timed(cmd, check_output=None):
    start = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if p.returncode != 0 or (check_output and check_output not in p.stdout):
        raise RuntimeError("%s failed (%d): %s %s" % (cmd[0], p.returncode, p.stdout[-500:], p.stderr[-500:]))
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fetch")
    ap.add_argument("--requests", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cores", default="2,3", help="cores of the clients (nginx takes the one before)")
    a = ap.parse_args()
    cores = a.cores
    nginx_core = str(max(0, int(cores.split(",")[0]) - 1))
    tmp = tempfile.mkdtemp(prefix="httpcln-bench-")
    try:
        html = os.path.join(tmp, "html")
        os.makedirs(html)
        os.makedirs(os.path.join(tmp, "logs"))
        with open(os.path.join(html, "small.txt"), "wb") as f:
            f.write(b"s" * 99 + b"\n")
        with open(os.path.join(html, "big.bin"), "wb") as f:
            for _ in range(100):
                f.write(os.urandom(1 << 20))
        for root, dirs, files in os.walk(tmp):
            os.chmod(root, 0o755)
            for n in files:
                os.chmod(os.path.join(root, n), 0o644)
        port = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid; error_log %(p)s/logs/error.log;
events { worker_connections 64; }
http { access_log off; keepalive_requests 1000000; keepalive_timeout 60s; server_tokens off;
  server { listen 127.0.0.1:%(port)d; root %(p)s/html;
    location /chunked/ { alias %(p)s/html/; ssi on; ssi_types *; } } }
""" % {"p": tmp, "port": port})
        nginx = subprocess.Popen(["taskset", "-c", nginx_core, "nginx", "-p", tmp, "-c", conf],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(port, "nginx")
            small = "http://127.0.0.1:%d/small.txt" % port
            big = "http://127.0.0.1:%d/chunked/big.bin" % port
            curl_list = os.path.join(tmp, "urls.txt")
            with open(curl_list, "w") as f:
                for _ in range(a.requests):
                    f.write('url = "%s"\noutput = "/dev/null"\n' % small)
            pin = ["taskset", "-c", cores]
            n = a.requests
            loads = {
                "gets: client on a worker": pin + [a.fetch, "--repeat", str(n), small],
                "gets: client on the task": pin + [a.fetch, "--inline", "--repeat", str(n), small],
                "gets: curl": pin + ["curl", "-s", "-K", curl_list],
                "chunked: client, counted": pin + [a.fetch, "--discard", big],
                "chunked: client, kept": pin + [a.fetch, "--max-bytes", str(200 << 20), big],
                "chunked: curl": pin + ["curl", "-s", "-o", "/dev/null", big],
            }
            checks = {k: ("CONNECTIONS 1" if "client" in k else None) for k in loads}
            times = {k: [] for k in loads}
            for _ in range(a.rounds):
                for k, cmd in loads.items():
                    times[k].append(timed(cmd, checks[k]))
            med = {k: statistics.median(v) for k, v in times.items()}
            print("nginx on core %s, clients on cores %s, %d rounds, medians" % (nginx_core, cores, a.rounds))
            print("%-28s %12s" % ("small GETs on one connection", "requests/s"))
            for k in ("gets: client on a worker", "gets: client on the task", "gets: curl"):
                print("%-28s %12.0f" % (k[6:], n / med[k]))
            print("%-28s %12s" % ("100 MB chunked body", "MB/s"))
            for k in ("chunked: client, counted", "chunked: client, kept", "chunked: curl"):
                print("%-28s %12.0f" % (k[9:], 100 / med[k]))
            print("ratio client/curl: GETs/s %.2f (worker) %.2f (task); MB/s %.2f (counted) %.2f (kept)" % (
                med["gets: curl"] / med["gets: client on a worker"], med["gets: curl"] / med["gets: client on the task"],
                med["chunked: curl"] / med["chunked: client, counted"], med["chunked: curl"] / med["chunked: client, kept"]))
        finally:
            nginx.terminate()
            nginx.wait()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
