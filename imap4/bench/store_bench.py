#!/usr/bin/env python3
"""STORE of \\Flagged on 1,000 messages: the gateway (on the core-server stand-in, seeded with the
demo fixture plus a folder "StoreBench" of 1,000 messages) against Dovecot started here as a peer
with the same 1,000 messages put there through IMAP APPEND, in the same run. Each round sets the
flag on all messages ("STORE 1:* +FLAGS.SILENT (\\Flagged)") and clears it again; prints the
seconds per STORE of each, and the ratio.

Usage: store_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [rounds] [messages]
"""
import imaplib
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import login_bench as lb  # noqa: E402  (its gateway and Dovecot set-up; it reads the same arguments)

ROUNDS = int(sys.argv[5]) if len(sys.argv) > 5 else 3
MESSAGES = int(sys.argv[6]) if len(sys.argv) > 6 else 1000
DEMO_DESKTOP = 300
FOLDER = "StoreBench"


def seeded_fixture(folder):
    """The demo fixture with "StoreBench" and its 1,000 messages on the demo user's desktop."""
    path = os.path.join(folder, "bench-fixture.txt")
    with open(lb.FIXTURE) as f:
        text = f.read()
    lines = ["object 95000 %d FOLDER %s" % (DEMO_DESKTOP, FOLDER)]
    for i in range(MESSAGES):
        n = 95001 + i
        lines += ["object %d 95000 MESSAGE Note %04d" % (n, i), "field %d 1001 -1 text Note %04d" % (n, i),
                  "field %d 1002 -1 text alice" % n, "data %d 6 text Body of note %d.\\n" % (n, i)]
    with open(path, "w") as f:
        f.write(text + "\n" + "\n".join(lines) + "\n")
    return path


def time_store(port):
    m = imaplib.IMAP4("127.0.0.1", port, timeout=600)
    m.login("demo", "demo-pass")
    typ, data = m.select(FOLDER)
    if typ != "OK" or int(data[0]) != MESSAGES:
        raise SystemExit("SELECT %s: %r %r" % (FOLDER, typ, data))
    times = []
    for _ in range(ROUNDS):
        for item in ("+FLAGS.SILENT", "-FLAGS.SILENT"):
            start = time.monotonic()
            typ, data = m.store("1:*", item, "(\\Flagged)")
            times.append(time.monotonic() - start)
            if typ != "OK":
                raise SystemExit("STORE failed: %r" % data)
    # The flags really changed: set once more and count them.
    m.store("1:*", "+FLAGS.SILENT", "(\\Flagged)")
    flagged = sum(1 for d in m.fetch("1:*", "(FLAGS)")[1] if d and b"\\Flagged" in d)
    m.store("1:*", "-FLAGS.SILENT", "(\\Flagged)")
    m.logout()
    return sum(times) / len(times), min(times), flagged


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-store-bench") as folder:
        lb.FIXTURE = seeded_fixture(folder)
        gw_stack, gw_port = lb.start_gateway(folder)
        dv_procs, dv_port = lb.start_dovecot(folder)
        try:
            if dv_port:
                m = imaplib.IMAP4("127.0.0.1", dv_port, timeout=60)
                m.login("demo", "demo-pass")
                m.create(FOLDER)
                for i in range(MESSAGES):
                    msg = ("From: alice@example.org\r\nSubject: Note %04d\r\n\r\nBody of note %d.\r\n" % (i, i)).encode()
                    typ, why = m.append(FOLDER, None, None, msg)
                    if typ != "OK":
                        raise SystemExit("dovecot APPEND failed: %r" % why)
                m.logout()
            g_mean, g_best, g_flagged = time_store(gw_port)
            print("STORE 1:* +/-FLAGS.SILENT (\\Flagged) over %d messages, %d rounds of both" % (MESSAGES, ROUNDS))
            print("%-8s %12s %12s %8s %14s" % ("server", "mean s", "best s", "flagged", "us/message"))
            print("%-8s %12.4f %12.4f %8d %14.1f" % ("gateway", g_mean, g_best, g_flagged, g_mean * 1e6 / MESSAGES))
            if dv_port:
                d_mean, d_best, d_flagged = time_store(dv_port)
                print("%-8s %12.4f %12.4f %8d %14.1f" % ("dovecot", d_mean, d_best, d_flagged, d_mean * 1e6 / MESSAGES))
                print("ratio gateway/dovecot (mean): %.2f" % (g_mean / d_mean if d_mean else 0))
            else:
                print("dovecot: not started")
        finally:
            lb.stop(dv_procs)
            gw_stack.stop(20)


if __name__ == "__main__":
    main()
