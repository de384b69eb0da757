#!/usr/bin/env python3
"""GETs per second of the outbound HTTP client with Digest (MD5, qop auth) on one connection
beside unauthenticated GETs on one connection, against the same apache2 on loopback (a prefix of
its own), the client on the same cores for both. With Digest every request carries a fresh
client nonce and a count, and the server's Authentication-Info is checked.

Every figure is the median of five rounds, each the client's run of N requests.
Usage: http_client_auth_bench.py <httpcln_fetch> [--requests N] [--rounds R] [--cores C]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from httpcln_testlib import start_apache  # noqa: E402


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True)
    m = re.search(r"^RUN (-?\d+) seconds=([\d.]+)$", p.stdout, re.M)
    bad = [line for line in p.stdout.splitlines() if line.startswith("REQUEST") and " result=0 status=200 " not in line]
    if not m or m.group(1) != "0" or bad or "CONNECTIONS 1" not in p.stdout:
        raise RuntimeError("run failed: %s %s" % (p.stdout[-800:], p.stderr[-800:]))
    return float(m.group(2))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fetch")
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cores", default="2,3")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="httpcln-authbench-")
    apache, plain, _ = start_apache(tmp)
    try:
        pin = ["taskset", "-c", a.cores]
        base = "http://127.0.0.1:%d" % plain
        loads = {
            "unauthenticated": pin + [a.fetch, "--repeat", str(a.requests), base + "/open/page.txt"],
            "Digest": pin + [a.fetch, "--user", "demo", "--password", "demo-pass", "--repeat", str(a.requests),
                             base + "/digest/page.txt"],
        }
        times = {k: [] for k in loads}
        for _ in range(a.rounds):
            for k, cmd in loads.items():
                times[k].append(run(cmd))
        rate = {k: a.requests / statistics.median(v) for k, v in times.items()}
        print("apache2 on loopback, client on cores %s, %d requests a run, %d rounds, medians" % (a.cores, a.requests, a.rounds))
        print("%-18s %12s" % ("GETs", "requests/s"))
        for k in loads:
            print("%-18s %12.0f" % (k, rate[k]))
        print("ratio Digest/unauthenticated: %.2f" % (rate["Digest"] / rate["unauthenticated"]))
    finally:
        apache.terminate()
        apache.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
