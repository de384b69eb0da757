#!/usr/bin/python3
"""Resolver latency against dig, both asking one dnsmasq on loopback.

Usage: dns_bench.py PATH/TO/tcpconn_dns_bench [COUNT]

Starts dnsmasq on 127.53.0.2 (port 53 as root, else 15353) with one mail domain whose MX answer
carries its exchanger's addresses, then prints p50 and p99 in microseconds of: the resolver on a
cache miss and on a hit, dig's own reported query time, and dig's whole run (process included).
"""
import os
import statistics
import subprocess
import sys
import time

prog = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 500
addr = "127.53.0.2"
port = "53" if os.geteuid() == 0 else "15353"
args = ["dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
        "--port=" + port, "--listen-address=" + addr, "--bind-interfaces", "--local=/test/",
        "--local-ttl=600", "--mx-host=bench.test,mx.bench.test,10",
        "--host-record=mx.bench.test,192.0.2.25"]
if os.geteuid() == 0:
    args.append("--user=root")
server = subprocess.Popen(args, stderr=subprocess.DEVNULL)
try:
    for _ in range(50):
        r = subprocess.run(["dig", "+short", "+tries=1", "+time=1", "@" + addr, "-p", port, "bench.test", "MX"],
                           capture_output=True, text=True)
        if r.stdout.strip():
            break
    out = subprocess.run([prog, addr, port, "bench.test", str(count)], capture_output=True, text=True, check=True)
    print(out.stdout, end="")
    reported, wall = [], []
    for _ in range(min(count, 300)):
        t0 = time.perf_counter()
        r = subprocess.run(["dig", "+tries=1", "+time=1", "@" + addr, "-p", port, "bench.test", "MX"],
                           capture_output=True, text=True)
        wall.append((time.perf_counter() - t0) * 1e6)
        for line in r.stdout.splitlines():
            if line.startswith(";; Query time:"):
                reported.append(float(line.split()[3]) * 1000)

    def pct(v, p):
        v = sorted(v)
        return int(v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))])

    print("dig-query %d %d" % (pct(reported, 0.5), pct(reported, 0.99)))
    print("dig-process %d %d" % (pct(wall, 0.5), pct(wall, 0.99)))
finally:
    server.terminate()
    server.wait()
