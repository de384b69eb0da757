#!/usr/bin/env python3
"""SEARCH over a mailbox of 10,000 messages and APPEND of a 1 MB message, against the gateway (on
the core-server stand-in, the messages seeded into the demo mailbox through a generated fixture)
and, in the same run, Dovecot (started as in login_bench.py) holding the same messages (appended
first). One client; each case runs for the given seconds. Prints operations per second of both
servers and their ratio.

Usage: search_append_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [messages]
"""
import imaplib
import os
import sys
import tempfile
import time

SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
COUNT = int(sys.argv[6]) if len(sys.argv) > 6 else 10000
SENDERS = ["alice", "bob", "carol", "erin@example.org"]
DAY0 = 1767225600  # 2026-01-01 UTC
QUERIES = ["SUBJECT \"message 777\"", "FROM carol", "SINCE 20-Jan-2026", "OR UNSEEN FLAGGED",
           "BODY quarterly", "UID 105000:*"]


def message_text(i):
    return ("From: %s\r\nTo: demo\r\nSubject: Generated message %d\r\nDate: %s\r\n\r\nBody of message %d%s.\r\n"
            % (SENDERS[i % 4], i, time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(DAY0 + i * 600)), i,
               " quarterly" if i % 10 == 0 else "")).encode()


def write_fixture(base, path):
    with open(base, encoding="utf-8") as f, open(path, "w", encoding="utf-8") as out:
        out.write(f.read())
        for i in range(COUNT):
            oid = 100000 + i
            out.write("object %d 301 MESSAGE Generated message %d\n" % (oid, i))
            out.write("field %d 1001 -1 text Generated message %d\n" % (oid, i))
            out.write("field %d 1002 -1 text %s\n" % (oid, SENDERS[i % 4]))
            out.write("field %d 1004 -1 long %d\n" % (oid, DAY0 + i * 600))
            out.write("data %d 6 text Body of message %d%s.\n" % (oid, i, " quarterly" if i % 10 == 0 else ""))
            out.write("recipient %d 4 demo\n" % oid)
            if i % 3 == 0:
                out.write("status %d 0x80\n" % oid)


def rate(port, op):
    m = imaplib.IMAP4("127.0.0.1", port, timeout=300)
    m.login("demo", "demo-pass")
    m.select("INBOX")
    done, errors, start = 0, 0, time.monotonic()
    while time.monotonic() - start < SECONDS:
        typ = op(m)
        done += 1
        errors += typ != "OK"
    took = time.monotonic() - start
    m.logout()
    return done / took, errors


def search_op(query):
    def op(m):
        return m.search(None, query)[0]
    return op


MEGABYTE = b"".join(b"%07d line of a large message, padded to a fixed width.........................\r\n" % k
                    for k in range((1 << 20) // 82))


def append_op(m):
    raw = b"Subject: large\r\nFrom: bench@example.org\r\n\r\n" + MEGABYTE
    return m.append("INBOX", None, None, raw)[0]


def main():
    folder = tempfile.mkdtemp(prefix="zaruvevu-imap4-search-bench")
    fixture = os.path.join(folder, "fixture.txt")
    write_fixture(sys.argv[4], fixture)
    sys.argv[4] = fixture
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import login_bench as lb  # noqa: E402  (reads the same arguments)
    gw_stack, gw_port = lb.start_gateway(folder)
    dv_procs, dv_port = lb.start_dovecot(folder)
    try:
        if dv_port:
            dst = imaplib.IMAP4("127.0.0.1", dv_port, timeout=60)
            dst.login("demo", "demo-pass")
            for i in range(COUNT):
                dst.append("INBOX", None if i % 3 == 0 else "(\\Seen)", None, message_text(i))
            dst.logout()
        m = imaplib.IMAP4("127.0.0.1", gw_port, timeout=300)
        m.login("demo", "demo-pass")
        typ, data = m.select("INBOX", readonly=True)
        print("messages: gateway %s; %.0f s per case" % (data[0].decode(), SECONDS))
        m.logout()
        print("%-28s %12s %12s %8s" % ("case (per second)", "gateway", "dovecot", "ratio"))
        cases = [("SEARCH " + q, search_op(q)) for q in QUERIES] + [("APPEND 1 MB", append_op)]
        for name, op in cases:
            g, ge = rate(gw_port, op)
            if dv_port:
                d, de = rate(dv_port, op)
                print("%-28s %12.2f %12.2f %8.2f  errors %d/%d" % (name, g, d, g / d if d else 0, ge, de))
            else:
                print("%-28s %12.2f %12s %8s  errors %d" % (name, g, "-", "-", ge))
    finally:
        lb.stop(dv_procs)
        gw_stack.stop(20)


if __name__ == "__main__":
    main()
