#!/usr/bin/env python3
"""Many users with large mailboxes at once: coresrv seeded with --users users of --messages
messages each (beside the demo seed), the gateway's handler count raised for them, then one
session per user held open at the same time, POP3 (USER, PASS, STAT, LIST) and IMAP4 (LOGIN,
SELECT INBOX) in turn. Meanwhile the demo user logs in and reads a message again and again: an
honest login must be served throughout.

Shows the gateway's resident size before, at the peak with every session open and after they have
ended, the growth per session, the time of the first POP3 login to one large mailbox (nothing of
it is kept yet) and of the first SELECT of one, and the demo logins served and refused. The servers
run on the last --cores cores, the clients on the others.

The full case (1,000 users of 13,000 messages) takes coresrv minutes to seed and several GB of
disk and memory; it is run by hand. The defaults are a tenth of it. With --mailboxes K the users
share K mailboxes in turn: the seed holds K times --messages messages, and each session costs the
gateway what a mailbox of its own would.

Usage: many_sessions_bench.py [--build DIR] [--users N] [--messages M] [--mailboxes K] [--cores N]
                              [--clients N]
"""
import argparse
import imaplib
import os
import poplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--build", default=os.path.join(SOURCE, "build"))
p.add_argument("--users", type=int, default=100)
p.add_argument("--messages", type=int, default=1300)
p.add_argument("--mailboxes", type=int, default=0, help="mailboxes the users share (0: one each)")
p.add_argument("--cores", type=int, default=2)
p.add_argument("--clients", type=int, default=16, help="client threads opening the sessions")
ARGS = p.parse_args()
BUILD = os.path.abspath(ARGS.build)
_CPUS = sorted(os.sched_getaffinity(0))
if ARGS.cores < 1 or ARGS.cores >= len(_CPUS):
    raise SystemExit("many_sessions_bench: --cores must leave the clients at least one core")
SERVER_CPUS, CLIENT_CPUS = _CPUS[-ARGS.cores:], _CPUS[:-ARGS.cores]
FIRST_ID = 100000


def user_name(i):
    return "bulk%04d" % i


def password(i):
    return "Bulk-Pass-%d" % i


def write_fixture(path):
    """The demo seed and the bulk users, each a desktop, a mailbox linked as its folder and the
    messages (a subject, a sender, a date and a short body)."""
    with open(os.path.join(SOURCE, "coresrv", "fixtures", "demo.txt")) as f:
        demo = f.read()
    oid = FIRST_ID
    with open(path, "w") as out:
        out.write(demo + "\n")
        if ARGS.mailboxes > 0:
            write_shared(out, oid)
            return
        for i in range(ARGS.users):
            desk, box = oid, oid + 1
            oid += 2
            out.write("user %s %s %d\nobject %d 0 DESKTOP %s's desktop\nobject %d %d MAILBOX Mailbox\n"
                      "link %d folder:1 %d\n" % (user_name(i), password(i), desk, desk, user_name(i), box, desk,
                                                  desk, box))
            lines = []
            for k in range(ARGS.messages):
                m = oid
                oid += 1
                lines.append("object %d %d MESSAGE Message %d\nfield %d 1001 -1 text Message %d\n"
                             "field %d 1002 -1 text alice\nfield %d 1004 -1 long %d\n"
                             "data %d 6 text Body of message %d of %s.\\n\nrecipient %d 4 %s\n" %
                             (m, box, k, m, k, m, m, 1767225600 + 60 * k, m, k, user_name(i), m, user_name(i)))
            out.write("".join(lines))


def messages_of(box, first, owner):
    lines = []
    for k in range(ARGS.messages):
        m = first + k
        lines.append("object %d %d MESSAGE Message %d\nfield %d 1001 -1 text Message %d\n"
                     "field %d 1002 -1 text alice\nfield %d 1004 -1 long %d\n"
                     "data %d 6 text Body of message %d of %s.\\n\n" %
                     (m, box, k, m, k, m, m, 1767225600 + 60 * k, m, k, owner))
    return "".join(lines)


def write_shared(out, oid):
    """--mailboxes mailboxes on a desktop of their own; each user's mailbox folder is one of them."""
    holder, oid = oid, oid + 1
    out.write("object %d 0 DESKTOP Mail store\n" % holder)
    boxes = []
    for b in range(ARGS.mailboxes):
        box, oid = oid, oid + 1
        boxes.append(box)
        out.write("object %d %d MAILBOX Mailbox %d\n" % (box, holder, b))
        out.write(messages_of(box, oid, "box %d" % b))
        oid += ARGS.messages
    for i in range(ARGS.users):
        desk, oid = oid, oid + 1
        out.write("user %s %s %d\nobject %d 0 DESKTOP %s's desktop\nlink %d folder:1 %d\n" %
                  (user_name(i), password(i), desk, desk, user_name(i), desk, boxes[i % ARGS.mailboxes]))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pop3_open(port, i):
    c = poplib.POP3("127.0.0.1", port, timeout=600)
    c.user(user_name(i))
    c.pass_(password(i))
    count, _ = c.stat()
    c.list()
    if count != ARGS.messages:
        raise RuntimeError("%s: STAT says %d messages" % (user_name(i), count))
    return c


def imap_open(port, i):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=600)
    c.login(user_name(i), password(i))
    typ, data = c.select("INBOX", readonly=True)
    if typ != "OK" or int(data[0]) != ARGS.messages:
        raise RuntimeError("%s: SELECT answered %r %r" % (user_name(i), typ, data))
    return c


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-many-sessions") as folder:
        fixture = os.path.join(folder, "fixture.txt")
        t0 = time.monotonic()
        write_fixture(fixture)
        os.sched_setaffinity(0, SERVER_CPUS)  # the servers started here inherit the servers' cores
        stack = harness.Stack(folder, os.path.join(BUILD, "app", "zaruvevu"), os.path.join(BUILD, "app", "zaruvevu-mg"),
                              os.path.join(BUILD, "coresrv", "coresrv"), fixture, error=SystemExit)
        try:
            stack.start_core(timeout=3600)
            print("coresrv seeded %d users of %d messages in %.0f s" % (ARGS.users, ARGS.messages,
                                                                       time.monotonic() - t0), flush=True)
            pop3, imap = harness.free_port(), None
            imap = harness.free_port((pop3,))
            stack.set_ports(("MGP Proxy", "SMTP", "POP3/tls", "IMAP4/tls", "LDAP", "LDAP/tls", "FTP"),
                            taken=(pop3, imap))
            stack.set("listener POP3.plain_port %d" % pop3)
            stack.set("listener IMAP4.plain_port %d" % imap)
            stack.set("field 110 1002 -1 short %d" % (ARGS.users + 50))
            stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n")
            stack.wait_listening(pop3, "the POP3 listener")
            stack.wait_listening(imap, "the IMAP4 listener")
            os.sched_setaffinity(0, CLIENT_CPUS)
            gw = stack.gw.pid
            time.sleep(2)
            base = rss_kb(gw)
            # The first login to a large mailbox, and the first SELECT of another.
            t = time.monotonic()
            pop3_open(pop3, 0).quit()
            first_pop3 = time.monotonic() - t
            t = time.monotonic()
            imap_open(imap, 1).logout()
            first_select = time.monotonic() - t
            # The demo user, all along.
            stop = threading.Event()
            demo = {"ok": 0, "failed": 0}

            def honest():
                while not stop.is_set():
                    try:
                        c = poplib.POP3("127.0.0.1", pop3, timeout=120)
                        c.user("demo")
                        c.pass_("demo-pass")
                        c.retr(1)
                        c.quit()
                        demo["ok"] += 1
                    except Exception:  # noqa: BLE001 - counted, the load goes on
                        demo["failed"] += 1
            watcher = threading.Thread(target=honest)
            watcher.start()
            peak = [base]
            sampling = threading.Event()

            def sample():
                while not sampling.is_set():
                    peak[0] = max(peak[0], rss_kb(gw))
                    time.sleep(0.1)
            sampler = threading.Thread(target=sample)
            sampler.start()
            opened, failures = [], []
            t = time.monotonic()

            def one(i):
                try:
                    return (pop3_open if i % 2 == 0 else imap_open)(pop3 if i % 2 == 0 else imap, i)
                except Exception as e:  # noqa: BLE001 - shown below
                    failures.append("%s: %r" % (user_name(i), e))
                    return None
            with ThreadPoolExecutor(ARGS.clients) as pool:
                opened = [c for c in pool.map(one, range(ARGS.users)) if c is not None]
            took = time.monotonic() - t
            held = rss_kb(gw)
            for c in opened:
                try:
                    c.quit() if isinstance(c, poplib.POP3) else c.logout()
                except Exception:  # noqa: BLE001
                    pass
            time.sleep(5)
            stop.set()
            watcher.join()
            sampling.set()
            sampler.join()
            after = rss_kb(gw)
            alive = stack.gw.poll() is None
            print("sessions open at once: %d of %d in %.0f s (%d failed%s)" %
                  (len(opened), ARGS.users, took, len(failures), (": " + failures[0]) if failures else ""))
            print("gateway resident: %.0f MB before, %.0f MB with all open, peak %.0f MB, %.0f MB after" %
                  (base / 1024, held / 1024, peak[0] / 1024, after / 1024))
            print("growth per session: %.2f MB" % ((held - base) / 1024 / max(1, len(opened))))
            print("first POP3 login (USER, PASS, STAT, LIST) to a mailbox of %d: %.2f s; first SELECT: %.2f s" %
                  (ARGS.messages, first_pop3, first_select))
            print("demo logins throughout: %d served, %d failed; gateway %s" %
                  (demo["ok"], demo["failed"], "running" if alive else "ENDED"))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
