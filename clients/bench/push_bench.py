#!/usr/bin/env python3
"""Pushes per second through one Apple push agent over one HTTP/2 connection.

push_send (one agent, N notices queued at once, each pushed as one request and its answer
awaited before the next) against:
  - the python3-h2 stand-in of Apple's service over TLS, requiring the app's client certificate;
  - nghttpd (--echo-upload, --verify-client), a C server, so that the server is not the limit.
As references on the same cores, h2load with one client and one stream at a time (-c1 -m1) sends
the same POST to each server (without their client-certificate demand: h2load has no client
certificate).

Usage: push_bench.py <push_send> [--count N] [--rounds R]
Prints one line per load: the median over the rounds of pushes (or requests) per second.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "tests", "apns_standin.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    """An authority, a server certificate for 127.0.0.1 and a client certificate of the app."""
    p = lambda n: os.path.join(folder, n)  # noqa: E731
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("ca.key"),
            "-out", p("ca.crt"), "-subj", "/CN=Push Bench CA", "-days", "2")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth"),
                      ("client", "extendedKeyUsage=clientAuth")):
        with open(p(name + ".ext"), "w") as f:
            f.write(ext + "\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p(name + ".key"),
                "-out", p(name + ".csr"), "-subj", "/CN=%s.bench" % name)
        openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
                "-out", p(name + ".crt"), "-days", "2", "-extfile", p(name + ".ext"))
        with open(p(name + ".pem"), "w") as out:
            out.write(open(p(name + ".crt")).read() + open(p(name + ".key")).read())
    return p


def wait_port(port, proc, what):
    harness.wait_started(lambda: harness.listening(port), what, proc, error=SystemExit)


def start_standin(folder, p, client_cert, tag):
    port_file = os.path.join(folder, "standin-%s.port" % tag)
    args = ["/usr/bin/python3", STANDIN, "--cert", p("server.pem"), "--port-file", port_file,
            "--record", os.path.join(folder, "record-%s.jsonl" % tag)]
    if client_cert:
        args += ["--client-cert", p("client.crt")]
    proc = subprocess.Popen(args)

    def port():
        try:
            with open(port_file) as f:
                return f.read().strip()
        except FileNotFoundError:
            return ""
    return proc, int(harness.wait_started(port, "the stand-in", proc, error=SystemExit))


def push_rate(push_send, port, p, count):
    out = subprocess.run([push_send, "--server", "127.0.0.1:%d" % port, "--cert", p("client.pem"), "--ca", p("ca.crt"),
                          "--count", str(count)], check=True, capture_output=True, text=True, timeout=900).stdout
    m = re.search(r"PUSHED sent=(\d+) dropped=(\d+) failed=(\d+) connections=(\d+) seconds=([\d.]+) per_second=(\d+)", out)
    if not m:
        raise SystemExit("push_send said: " + out)
    sent, dropped, failed = int(m.group(1)), int(m.group(2)), int(m.group(3))
    if sent != count:
        raise SystemExit("push_send pushed %d of %d (dropped %d, failed %d)" % (sent, count, dropped, failed))
    return float(m.group(6)), int(m.group(4))


def h2load_rate(port, payload, count):
    out = subprocess.run(["h2load", "-c1", "-m1", "-n", str(count), "-d", payload,
                          "https://127.0.0.1:%d/3/device/%s" % (port, "ab" * 32)],
                         check=True, capture_output=True, text=True, timeout=900).stdout
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", out)
    rate = re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out)
    if not done or not rate or int(done.group(1)) != count:
        raise SystemExit("h2load said: " + out)
    return float(rate.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("push_send")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="push-bench") as folder:
        p = make_certificates(folder)
        payload = os.path.join(folder, "payload.json")
        with open(payload, "w") as f:
            json.dump({"aps": {"alert": "Bench message 1 : Bench Sender", "badge": 1, "sound": "triangle2.aiff"}}, f,
                      separators=(",", ":"))
        procs = []
        try:
            standin, standin_port = start_standin(folder, p, True, "cert")
            open_standin, open_port = start_standin(folder, p, False, "open")
            procs = [standin, open_standin]
            nghttpd_port, nghttpd_open_port = 0, 0
            for verify in (True, False):
                port = harness.free_port()
                proc = subprocess.Popen(["nghttpd", "--echo-upload"] + (["--verify-client"] if verify else []) +
                                        ["-a", "127.0.0.1", str(port), p("server.key"), p("server.crt")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append(proc)
                wait_port(port, proc, "nghttpd")
                if verify:
                    nghttpd_port = port
                else:
                    nghttpd_open_port = port
            rows = {}
            for _ in range(args.rounds):
                rows.setdefault("agent -> stand-in (TLS, client certificate)", []).append(
                    push_rate(args.push_send, standin_port, p, args.count)[0])
                rows.setdefault("agent -> nghttpd (TLS, client certificate)", []).append(
                    push_rate(args.push_send, nghttpd_port, p, args.count)[0])
                rows.setdefault("h2load -c1 -m1 -> stand-in (TLS)", []).append(h2load_rate(open_port, payload, args.count))
                rows.setdefault("h2load -c1 -m1 -> nghttpd (TLS)", []).append(
                    h2load_rate(nghttpd_open_port, payload, args.count))
            print("%d pushes a round, %d rounds, one connection, one stream at a time" % (args.count, args.rounds))
            for name, rates in rows.items():
                print("%-48s %8.0f per second (rounds: %s)" % (name, statistics.median(rates),
                                                               ", ".join("%.0f" % r for r in rates)))
        finally:
            harness.stop_processes(procs)


if __name__ == "__main__":
    main()
