#!/usr/bin/env python3
"""LIST "" "*" over 1,000 folders: the gateway (on the core-server stand-in, seeded with the demo
fixture plus a folder "Bench" of 1,000 sub-folders) against Dovecot started here as a peer with
the same 1,000 folders made through IMAP CREATE, in the same run. Prints the seconds per LIST of
each, the lines each answered and the ratio.

Usage: list_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [rounds]
"""
import imaplib
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import login_bench as lb  # noqa: E402  (its gateway and Dovecot set-up; it reads the same arguments)

ROUNDS = int(sys.argv[5]) if len(sys.argv) > 5 else 5
FOLDERS = 1000
DEMO_DESKTOP = 300


def seeded_fixture(folder):
    """The demo fixture with "Bench" and its 1,000 folders on the demo user's desktop."""
    path = os.path.join(folder, "bench-fixture.txt")
    with open(lb.FIXTURE) as f:
        text = f.read()
    lines = ["object 90000 %d FOLDER Bench" % DEMO_DESKTOP]
    lines += ["object %d 90000 FOLDER f%04d" % (90001 + i, i) for i in range(FOLDERS)]
    with open(path, "w") as f:
        f.write(text + "\n" + "\n".join(lines) + "\n")
    return path


def time_list(port):
    m = imaplib.IMAP4("127.0.0.1", port, timeout=300)
    m.login("demo", "demo-pass")
    best, lines = None, 0
    total = 0.0
    for _ in range(ROUNDS):
        start = time.monotonic()
        typ, data = m.list('""', "*")
        took = time.monotonic() - start
        if typ != "OK":
            raise SystemExit("LIST failed: %r" % data)
        lines = len(data)
        total += took
        best = took if best is None else min(best, took)
    m.logout()
    return total / ROUNDS, best, lines


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-list-bench") as folder:
        lb.FIXTURE = seeded_fixture(folder)
        gw_stack, gw_port = lb.start_gateway(folder)
        dv_procs, dv_port = lb.start_dovecot(folder)
        try:
            if dv_port:
                m = imaplib.IMAP4("127.0.0.1", dv_port, timeout=60)
                m.login("demo", "demo-pass")
                # Dovecot's hierarchy delimiter with this configuration (Maildir++ gives ".").
                _, data = m.list('""', '""')
                sep = data[0].split(b'"')[1].decode() if data and data[0] and b'"' in data[0] else "/"
                m.create("Bench")
                for i in range(FOLDERS):
                    typ, why = m.create("Bench%sf%04d" % (sep, i))
                    if typ != "OK":
                        raise SystemExit("dovecot CREATE failed: %r" % why)
                m.logout()
            g_mean, g_best, g_lines = time_list(gw_port)
            print("LIST \"\" \"*\" over %d folders, %d rounds" % (FOLDERS, ROUNDS))
            print("%-8s %12s %12s %8s" % ("server", "mean s", "best s", "lines"))
            print("%-8s %12.4f %12.4f %8d" % ("gateway", g_mean, g_best, g_lines))
            if dv_port:
                d_mean, d_best, d_lines = time_list(dv_port)
                print("%-8s %12.4f %12.4f %8d" % ("dovecot", d_mean, d_best, d_lines))
                print("ratio gateway/dovecot (mean): %.2f" % (g_mean / d_mean if d_mean else 0))
            else:
                print("dovecot: not started")
        finally:
            lb.stop(dv_procs)
            gw_stack.stop(20)


if __name__ == "__main__":
    main()
