#!/usr/bin/env python3
"""FETCH throughput over IMAP4, from 4 client processes at once, against the gateway (on the
core-server stand-in's demo mailbox) and, in the same run, Dovecot (started as in login_bench.py)
holding the same messages (the gateway's BODY[] texts, appended first):

- sessions: LOGIN, SELECT INBOX, FETCH 1:* (FLAGS RFC822.SIZE), one FETCH n BODY[], LOGOUT;
- fetches: one session per client looping FETCH n BODY.PEEK[] over the mailbox.

Prints sessions/s and fetches/s of both servers with their ratios, and the peak memory per session:
the growth of the serving processes' resident size (VmHWM of the gateway; the sum of the resident
sizes of Dovecot's imap processes, sampled) during the sessions case, divided by the 4 clients.

Usage: fetch_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds per case]
"""
import imaplib
import multiprocessing
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import login_bench as lb  # noqa: E402  (reads the same arguments)

SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
CLIENTS = 4


def session(port, n):
    m = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    m.login("demo", "demo-pass")
    typ, data = m.select("INBOX")
    count = int(data[0])
    typ, _ = m.fetch("1:*", "(FLAGS RFC822.SIZE)")
    if typ != "OK":
        raise RuntimeError("FETCH failed")
    typ, _ = m.fetch(str(1 + n % count), "BODY[]")
    if typ != "OK":
        raise RuntimeError("FETCH failed")
    m.logout()


def session_worker(args):
    port, seconds, k = args
    end = time.monotonic() + seconds
    n = errors = 0
    while time.monotonic() < end:
        try:
            session(port, n + k)
            n += 1
        except Exception:
            errors += 1
    return n, errors


def fetch_worker(args):
    port, seconds, k = args
    n = errors = 0
    m = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    m.login("demo", "demo-pass")
    count = int(m.select("INBOX", readonly=True)[1][0])
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        typ, _ = m.fetch(str(1 + (n + k) % count), "BODY.PEEK[]")
        if typ == "OK":
            n += 1
        else:
            errors += 1
    m.logout()
    return n, errors


def rss_kb(pid, field="VmRSS"):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def dovecot_imap_rss():
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != "imap":
                    continue
        except OSError:
            continue
        total += rss_kb(int(pid))
    return total


def measure(port, worker, sample=None):
    peak = [0]
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            peak[0] = max(peak[0], sample())
            time.sleep(0.05)
    t = threading.Thread(target=sampler) if sample else None
    if t:
        t.start()
    with multiprocessing.Pool(CLIENTS) as pool:
        start = time.monotonic()
        results = pool.map(worker, [(port, SECONDS, k) for k in range(CLIENTS)])
        took = time.monotonic() - start
    if t:
        stop.set()
        t.join()
    return sum(r[0] for r in results) / took, sum(r[1] for r in results), peak[0]


def copy_mailbox(gw_port, dv_port):
    src = imaplib.IMAP4("127.0.0.1", gw_port, timeout=30)
    src.login("demo", "demo-pass")
    src.select("INBOX", readonly=True)
    typ, data = src.fetch("1:*", "BODY.PEEK[]")
    bodies = [p[1] for p in data if isinstance(p, tuple)]
    src.logout()
    dst = imaplib.IMAP4("127.0.0.1", dv_port, timeout=30)
    dst.login("demo", "demo-pass")
    for b in bodies:
        dst.append("INBOX", None, None, b)
    dst.logout()
    return len(bodies)


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-fetch-bench") as folder:
        gw_stack, gw_port = lb.start_gateway(folder)
        dv_procs, dv_port = lb.start_dovecot(folder)
        try:
            n = copy_mailbox(gw_port, dv_port) if dv_port else 0
            print("messages: %d; %d clients, %.0f s per case" % (n, CLIENTS, SECONDS))
            gw_pid = gw_stack.gw.pid
            base = rss_kb(gw_pid)
            g_s, g_se, _ = measure(gw_port, session_worker)
            g_peak = rss_kb(gw_pid, "VmHWM")
            g_f, g_fe, _ = measure(gw_port, fetch_worker)
            row = "%-22s %12.1f %12s %8s"
            print("%-22s %12s %12s %8s" % ("case", "gateway", "dovecot", "ratio"))
            if dv_port:
                d_s, d_se, d_peak = measure(dv_port, session_worker, dovecot_imap_rss)
                d_f, d_fe, _ = measure(dv_port, fetch_worker)
                print("%-22s %12.1f %12.1f %8.2f" % ("sessions/s", g_s, d_s, g_s / d_s if d_s else 0))
                print("%-22s %12.1f %12.1f %8.2f" % ("fetches/s", g_f, d_f, g_f / d_f if d_f else 0))
                gm = max(g_peak - base, 0) / CLIENTS
                dm = d_peak / CLIENTS
                print("%-22s %12.0f %12.0f %8.2f" % ("peak KiB per session", gm, dm, gm / dm if dm else 0))
                print("errors: gateway %d/%d, dovecot %d/%d" % (g_se, g_fe, d_se, d_fe))
            else:
                print(row % ("sessions/s", g_s, "-", "-"))
                print(row % ("fetches/s", g_f, "-", "-"))
                print(row % ("peak KiB per session", max(g_peak - base, 0) / CLIENTS, "-", "-"))
                print("errors: gateway %d/%d" % (g_se, g_fe))
        finally:
            lb.stop(dv_procs)
            gw_stack.stop(20)


if __name__ == "__main__":
    main()
