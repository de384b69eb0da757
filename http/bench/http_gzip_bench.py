#!/usr/bin/env python3
"""gzip of a 1 MB HTML page: the session's body writer (head, the page in 8 KB writes, the end,
deflate on the worker pool, into memory), nginx with "gzip on; gzip_comp_level 6" serving the same
file over a kept-alive loopback connection, and "gzip -6" on the file, all in the same run.

For each: MB/s of uncompressed page per second of wall time, CPU milliseconds per MB of page
(the bench program's process CPU; nginx's worker CPU from /proc; gzip's child CPU), and the
compressed size as a share of the page. The gateway's body includes its chunk framing and the
gzip header and trailer, nginx's body its gzip member as sent (chunk framing removed by the
client).

Usage: http_gzip_bench.py <bench_http_gzip_response_bench> [seconds per case]
"""
import http.client
import json
import os
import random
import resource
import socket
import subprocess
import sys
import tempfile
import time

BENCH = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
MB = 1 << 20


def make_page():
    """A mail listing of about 1 MB: rows of senders, subjects and dates, as the web pages show."""
    rnd = random.Random(76)
    words = ("meeting report budget draft invoice travel notes minutes release plan review schedule agenda "
             "contract update question answer photo team lunch project status weekly monthly").split()
    names = ("alice bob carol dave erin frank grace heidi ivan judy mallory oscar peggy trent victor walter").split()
    rows = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Inbox</title></head><body><table>"]
    i = 0
    while sum(len(r) for r in rows) < MB - 200:
        i += 1
        rows.append("<tr class=\"%s\"><td><input type=\"checkbox\" name=\"m%d\"></td><td>%s@demo.example</td>"
                    "<td><a href=\"/Inbox/%d\">%s</a></td><td>%02d.%02d.2026 %02d:%02d</td><td>%d KB</td></tr>\n"
                    % ("odd" if i % 2 else "even", i, rnd.choice(names), rnd.randrange(1 << 30),
                       " ".join(rnd.choice(words) for _ in range(rnd.randrange(2, 7))).capitalize(),
                       rnd.randrange(1, 29), rnd.randrange(1, 13), rnd.randrange(24), rnd.randrange(60),
                       rnd.randrange(1, 900)))
    page = "".join(rows) + "</table></body></html>\n"
    return (page + " " * (MB - len(page)))[:MB].encode()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def gateway(page_path):
    env = dict(os.environ, ZR_GZIP_BENCH_FILE=page_path)
    r = subprocess.run([BENCH, "--benchmark_format=json", "--benchmark_filter=BM_GzipResponse/8192",
                        "--benchmark_min_time=%g" % SECONDS], capture_output=True, text=True, env=env, check=True)
    b = json.loads(r.stdout)["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    wall, cpu = b["real_time"] * scale, b["cpu_time"] * scale
    return MB / wall / 1e6, cpu * 1000, b["out_bytes"] / MB


def nginx(tmp, page):
    prefix = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(prefix, "logs"))
    os.makedirs(os.path.join(prefix, "html"))
    os.chmod(tmp, 0o755)
    os.chmod(prefix, 0o755)
    with open(os.path.join(prefix, "html", "page.html"), "wb") as f:
        f.write(page)
    os.chmod(os.path.join(prefix, "html"), 0o755)
    os.chmod(os.path.join(prefix, "html", "page.html"), 0o644)
    port = free_port()
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid; error_log %(p)s/logs/error.log;
events { worker_connections 64; }
http { access_log off; keepalive_requests 1000000; keepalive_timeout 5s; server_tokens off;
  types { text/html html; }
  gzip on; gzip_comp_level 6; gzip_min_length 65; gzip_types text/html;
  server { listen 127.0.0.1:%(port)d; root %(p)s/html; } }
""" % {"p": prefix, "port": port})
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "logs", "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    raise SystemExit("nginx did not start")
                time.sleep(0.05)
        workers = children_of(proc.pid)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

        def one():
            conn.request("GET", "/page.html", headers={"Accept-Encoding": "gzip"})
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200 or resp.getheader("Content-Encoding") != "gzip":
                raise SystemExit("nginx did not compress: %d %s" % (resp.status, resp.getheaders()))
            return len(body)
        out = one()
        cpu0 = sum(cpu_of(w) for w in workers)
        count = 0
        start = time.perf_counter()
        while time.perf_counter() - start < SECONDS:
            out = one()
            count += 1
        wall = time.perf_counter() - start
        cpu = sum(cpu_of(w) for w in workers) - cpu0
        conn.close()
        return count * MB / wall / 1e6, cpu * 1000 / count, out / MB
    finally:
        proc.terminate()
        proc.wait()


def gzip6(page_path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    count = 0
    start = time.perf_counter()
    out = 0
    while time.perf_counter() - start < SECONDS:
        out = len(subprocess.run(["gzip", "-6", "-c", page_path], capture_output=True, check=True).stdout)
        count += 1
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return count * MB / wall / 1e6, cpu * 1000 / count, out / MB


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-gzip-bench") as tmp:
        page = make_page()
        path = os.path.join(tmp, "page.html")
        with open(path, "wb") as f:
            f.write(page)
        rows = [("gateway", gateway(path)), ("nginx gzip 6", nginx(tmp, page)), ("gzip -6", gzip6(path))]
        print("gzip of a 1 MB HTML page, %.0f s per case" % SECONDS)
        print("%-14s %10s %14s %10s" % ("", "MB/s", "CPU ms per MB", "size %"))
        for name, (rate, cpu, ratio) in rows:
            print("%-14s %10.1f %14.2f %10.2f" % (name, rate, cpu, 100 * ratio))
        g = rows[0][1]
        for name, (rate, cpu, ratio) in rows[1:]:
            print("gateway / %-12s MB/s %.2f, CPU per MB %.2f, size %.3f" % (name, g[0] / rate, g[1] / cpu, g[2] / ratio))


if __name__ == "__main__":
    main()
