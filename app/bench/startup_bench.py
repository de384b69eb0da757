#!/usr/bin/env python3
"""Start and stop times of the gateway beside the core-server stand-in's own start, on loopback,
free ports and temporary folders (run by hand).

For each run: coresrv from a fresh store to listening; the gateway from its start to the
"started." line, to "Primary configuration complete" and to the last listener of the seed's
services up; SIGTERM to the gateway's exit.

Usage: startup_bench.py [build folder] [runs]   (defaults: build, 5)
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
# The listener ports of the seed's services, by the names of the gateway's table of services.
SERVICES = ["MGP Proxy", "SMTP", "POP3", "IMAP4", "LDAP", "FTP", "XMPP", "XMPP/tls"]
sys.path.insert(0, os.path.join(ROOT, "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def listening():
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            next(f)
            for line in f:
                p = line.split()
                if p[3] == "0A":
                    ports.add(int(p[1].split(":")[1], 16))
    return ports


def until(pred, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return time.monotonic()
        time.sleep(0.002)
    raise SystemExit("timed out")


def control(path, line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall((line + "\n").encode())
    reply = s.recv(4096).decode()
    s.close()
    return reply


def one_run():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-bench") as tmp:
        port_file = os.path.join(tmp, "core.port")
        ctl = os.path.join(tmp, "core.ctl")
        t0 = time.monotonic()
        core = subprocess.Popen([os.path.join(BUILD, "coresrv/coresrv"), "--address", "127.0.0.1", "--port", "0",
                                 "--data", os.path.join(tmp, "data"), "--fixture",
                                 os.path.join(ROOT, "coresrv/fixtures/demo.txt"), "--port-file", port_file,
                                 "--control", ctl], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            t_core = until(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0) - t0
            core_port = int(open(port_file).read())
            ports = free_ports(len(SERVICES))
            names = harness.ServiceFields(os.path.join(BUILD, "app/zaruvevu"), os.path.join(ROOT, "coresrv/fixtures/demo.txt"))
            for name, p in zip(SERVICES, ports):
                for line in names.translate(harness.Stack.port_line(name, p)):
                    control(ctl, line)
            home = os.path.join(tmp, "gw")
            subprocess.check_call([os.path.join(BUILD, "app/zaruvevu-mg"), home, "127.0.0.1", str(core_port),
                                   "zaruvevu", "Gate-Way-1"])
            log = os.path.join(home, "ZaruVevu.LOG")

            def has(text):
                try:
                    with open(log, "rb") as f:
                        return text.encode() in f.read()
                except FileNotFoundError:
                    return False

            env = dict(os.environ, ZARUVEVU_HOME=home)
            t1 = time.monotonic()
            gw = subprocess.Popen([os.path.join(BUILD, "app/zaruvevu")], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            t_started = until(lambda: has("(Build 16.210) started.")) - t1
            t_primary = until(lambda: has("Primary configuration complete")) - t1
            t_listen = until(lambda: set(ports) <= listening()) - t1
            t2 = time.monotonic()
            gw.send_signal(signal.SIGTERM)
            status = gw.wait(150)
            t_stop = time.monotonic() - t2
            if status != 0:
                raise SystemExit("gateway exit status %d" % status)
            return t_core, t_started, t_primary, t_listen, t_stop
        finally:
            core.send_signal(signal.SIGTERM)
            core.wait(30)


def main():
    rows = [one_run() for _ in range(RUNS)]
    names = ["coresrv start to listening", "gateway start to \"started.\"", "gateway start to primary configuration",
             "gateway start to last listener up", "SIGTERM to gateway exit"]
    print("%d runs, milliseconds (min / median / max)" % RUNS)
    for i, name in enumerate(names):
        v = [r[i] * 1000 for r in rows]
        print("  %-42s %8.1f %8.1f %8.1f" % (name, min(v), statistics.median(v), max(v)))


if __name__ == "__main__":
    main()
