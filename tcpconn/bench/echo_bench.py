#!/usr/bin/env python3
"""Compares the dispatcher's echo service (tcpconn_echo) with a plain epoll echo server
(bench_tcpconn_epoll_echo) on loopback: accepts per second (connect, read the greeting, close)
and echoed lines per second (clients sending batches of lines), and counts the listener task's
wake-ups over 10 idle seconds.

  python3 tcpconn/bench/echo_bench.py BUILD_DIR [--clients N] [--seconds S]
"""
import argparse
import multiprocessing as mp
import os
import re
import signal
import socket
import subprocess
import time


def start(cmd):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    m = re.match(r"PORTS (\d+) (\d+)", p.stdout.readline())
    return p, int(m.group(1))


def read_line(s, buf):
    while b"\r\n" not in buf[0]:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf[0] += chunk
    line, _, buf[0] = buf[0].partition(b"\r\n")
    return line


def accept_worker(port, seconds, q):
    n = refused = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s = socket.create_connection(("127.0.0.1", port))
        buf = [b""]
        try:
            read_line(s, buf)
            n += 1
        except (ConnectionError, OSError):
            refused += 1  # every handler busy: closed at once
        s.close()
    q.put((n, refused))


def echo_worker(port, seconds, q):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = [b""]
    read_line(s, buf)
    batch = b"".join(b"line number %d of the batch\r\n" % i for i in range(100))
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(batch)
        for _ in range(100):
            read_line(s, buf)
        n += 100
    s.close()
    q.put((n, 0))


def measure(port, worker, clients, seconds):
    q = mp.Queue()
    procs = [mp.Process(target=worker, args=(port, seconds, q)) for _ in range(clients)]
    for p in procs:
        p.start()
    got = [q.get() for _ in procs]
    for p in procs:
        p.join()
    return sum(g[0] for g in got) / seconds, sum(g[1] for g in got)


def listener_wakeups(port, seconds):
    def passes():
        s = socket.create_connection(("127.0.0.1", port))
        buf = [b""]
        read_line(s, buf)
        s.sendall(b"STATS\r\n")
        line = read_line(s, buf).decode()
        s.close()
        return int(re.search(r"passes=(\d+)", line).group(1))
    before = passes()
    time.sleep(seconds)
    return passes() - before


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=5)
    a = ap.parse_args()
    ours = [os.path.join(a.build, "tcpconn", "tcpconn_echo"), "--handlers", "64"]
    plain = [os.path.join(a.build, "tcpconn", "bench_tcpconn_epoll_echo")]
    results = {}
    for name, cmd in (("dispatcher", ours), ("1 ms sleeps", ours + ["--sleep-wait", "1"]), ("plain epoll", plain)):
        p, port = start(cmd)
        try:
            acc = measure(port, accept_worker, a.clients, a.seconds)
            lines = measure(port, echo_worker, a.clients, a.seconds)
            wake = listener_wakeups(port, 10) if name == "dispatcher" else None
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
        results[name] = (acc, lines, wake)
    # "dispatcher": idle sessions wait for their socket; "1 ms sleeps": they poll every millisecond.
    print("%-12s %14s %9s %18s" % ("server", "accepts/s", "refused", "echoed lines/s"))
    for name, (acc, lines, _) in results.items():
        print("%-12s %14.0f %9d %18.0f" % (name, acc[0], acc[1], lines[0]))
    print("listener task passes over 10 idle seconds: %d" % results["dispatcher"][2])


if __name__ == "__main__":
    main()
