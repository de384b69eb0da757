#!/usr/bin/env python3
"""Many users with large mailboxes at once. SESSIONS sessions, POP3 (USER, PASS, STAT) and IMAP4
(LOGIN, EXAMINE INBOX) in turn, are held open on mailboxes of MESSAGES messages each:
- the gateway's peak resident memory stays under a gigabyte for a thousand sessions, each
  session's share of it for fewer (not asserted under AddressSanitizer, whose own heap stands in
  for the program's);
- an honest user logs in and reads a message again and again all along, and is always served;
- a session that runs out of memory (the RETR of the user the gateway's test hook
  "ZR_TEST_POP3_OUT_OF_MEMORY_USER" names) ends alone: its client is told, the log has a line, and
  every session held open is still served after it, as are new logins.

The users share a few mailboxes, so that coresrv's seed holds a few times MESSAGES messages and
not SESSIONS times: what each session costs the gateway is the same. The figures (seed time,
memory before, held and peak, per session, first login and EXAMINE) are printed on stderr.

Usage: large_mailboxes_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
ZR_LARGE_MAILBOX_SESSIONS and ZR_LARGE_MAILBOX_MESSAGES change the case (1000 and 13000; the
test suite runs it with fewer sessions, see app/CMakeLists.txt).
"""
import imaplib
import os
import poplib
import re
import resource
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

SESSIONS = int(os.environ.get("ZR_LARGE_MAILBOX_SESSIONS", "1000"))
MESSAGES = int(os.environ.get("ZR_LARGE_MAILBOX_MESSAGES", "13000"))
MAILBOXES = 2            # shared by the users in turn
MEMORY_BOUND_KB = 1 << 20
CLIENT_THREADS = 16
FIRST_ID = 100000
OOM_USER = "bulk-oom"
OOM_PASSWORD = "Bulk-Oom-Pass"
OUT_OF_MEMORY_ANSWER = b"-ERR [SYS/TEMP] Out of memory, the session ends"
OUT_OF_MEMORY_LOG = "Out of memory in a session of service 'POP3' from 127.0.0.1: the session ends"


def user_name(i):
    return "bulk%04d" % i


def password(i):
    return "Bulk-Pass-%d" % i


def write_fixture(path):
    """The demo seed; MAILBOXES mailboxes of MESSAGES messages (a subject, a sender, a date and a
    short body each) on a desktop of their own; the users, each a desktop whose mailbox folder is
    one of them, and the user whose session runs out of memory."""
    with open(FIXTURE) as f:
        demo = f.read()
    oid = FIRST_ID
    boxes = []
    with open(path, "w") as out:
        out.write(demo + "\n")
        holder = oid
        oid += 1
        out.write("object %d 0 DESKTOP Mail store\n" % holder)
        for b in range(MAILBOXES):
            box = oid
            oid += 1
            boxes.append(box)
            out.write("object %d %d MAILBOX Mailbox %d\n" % (box, holder, b))
            lines = []
            for k in range(MESSAGES):
                m = oid
                oid += 1
                lines.append("object %d %d MESSAGE Message %d\nfield %d 1001 -1 text Message %d of box %d\n"
                             "field %d 1002 -1 text alice\nfield %d 1004 -1 long %d\n"
                             "data %d 6 text Body of message %d of box %d.\\n\n" %
                             (m, box, k, m, k, b, m, m, 1767225600 + 60 * k, m, k, b))
            out.write("".join(lines))
        users = [(user_name(i), password(i)) for i in range(SESSIONS)] + [(OOM_USER, OOM_PASSWORD)]
        for i, (name, secret) in enumerate(users):
            desk = oid
            oid += 1
            out.write("user %s %s %d\nobject %d 0 DESKTOP %s's desktop\nlink %d folder:1 %d\n" %
                      (name, secret, desk, desk, name, desk, boxes[i % MAILBOXES]))


def proc_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


# A login the gateway refuses for now (the core server cannot be reached, RFC 3206's SYS/TEMP and
# RFC 5530's UNAVAILABLE) is tried again, as mail clients do, a few times after a pause: on a
# machine loaded far past its cores one of the sessions was refused so. How often it came is
# printed with the figures; a refusal of any other kind, or one that stays, fails the test.
TEMPORARY_REFUSALS = ("[SYS/TEMP]", "[UNAVAILABLE]")
LOGIN_TRIES = 4
retried = []


def temporary_refusal(e):
    text = e.args[0] if e.args else ""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    return any(code in str(text) for code in TEMPORARY_REFUSALS)


def with_retries(opener, port, name, secret):
    for attempt in range(1, LOGIN_TRIES + 1):
        try:
            return opener(port, name, secret)
        except (poplib.error_proto, imaplib.IMAP4.error) as e:
            if attempt == LOGIN_TRIES or not temporary_refusal(e):
                raise
            retried.append("%s: %r" % (name, e))
            time.sleep(1)


def pop3_login(port, name, secret):
    c = poplib.POP3("127.0.0.1", port, timeout=300 * SCALE)
    try:
        c.user(name)
        c.pass_(secret)
    except poplib.error_proto:
        c.close()
        raise
    return c


def pop3_open(port, name, secret):
    c = pop3_login(port, name, secret)
    count, _ = c.stat()
    if count != MESSAGES:
        raise AssertionError("%s: STAT says %d messages" % (name, count))
    return c


def imap_open(port, name, secret):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=300 * SCALE)
    try:
        c.login(name, secret)
    except imaplib.IMAP4.error:
        c.shutdown()
        raise
    typ, data = c.select("INBOX", readonly=True)
    if typ != "OK" or int(data[0]) != MESSAGES:
        raise AssertionError("%s: EXAMINE answered %r %r" % (name, typ, data))
    return c


def still_served(c):
    """True when a held session answers a command as it should."""
    try:
        if isinstance(c, poplib.POP3):
            return c.stat()[0] == MESSAGES and c.noop().startswith(b"+OK")
        typ, _ = c.noop()
        return typ == "OK"
    except (OSError, EOFError, poplib.error_proto, imaplib.IMAP4.error):
        return False


def gateway_log(stack):
    with open(os.path.join(stack.home, "ZaruVevu.LOG"), "rb") as f:
        return f.read().decode("latin-1")


def honest_login(port):
    """The demo user logs in by POP3 and reads a message; True when it came whole."""
    c = with_retries(pop3_login, port, "demo", "demo-pass")
    try:
        _, lines, _ = c.retr(1)
        return any(line.lower().startswith(b"subject:") for line in lines)
    finally:
        c.quit()


def open_sessions(pop3, imap):
    """Opens the sessions, an honest user logging in all along; the sessions, the failures and
    the honest user's tally."""
    stop = threading.Event()
    honest = {"served": 0, "failed": []}

    def honest_loop():
        while not stop.is_set():
            try:
                if honest_login(pop3):
                    honest["served"] += 1
                else:
                    honest["failed"].append("no subject")
            except (OSError, EOFError, poplib.error_proto) as e:
                honest["failed"].append(repr(e))
    watcher = threading.Thread(target=honest_loop)
    watcher.start()
    failures = []

    def one(i):
        try:
            return with_retries(pop3_open if i % 2 == 0 else imap_open, pop3 if i % 2 == 0 else imap, user_name(i),
                                password(i))
        except (OSError, EOFError, AssertionError, poplib.error_proto, imaplib.IMAP4.error) as e:
            failures.append("%s: %r" % (user_name(i), e))
            return None
    try:
        with ThreadPoolExecutor(CLIENT_THREADS) as pool:
            opened = [c for c in pool.map(one, range(SESSIONS)) if c is not None]
    finally:
        stop.set()
        watcher.join()
    return opened, failures, honest


class LargeMailboxes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = 3 * SESSIONS + 512
        if soft < need and hard >= need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-large-mailboxes")
        cls.opened = []
        try:
            cls.start_stack()
            cls.open_all()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_stack(cls):
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        start = time.monotonic()
        write_fixture(fixture)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core(timeout=1800)
        sys.stderr.write("coresrv seeded %d mailboxes of %d messages and %d users in %.1f s\n" %
                         (MAILBOXES, MESSAGES, SESSIONS + 1, time.monotonic() - start))
        cls.pop3 = harness.free_port()
        cls.imap = harness.free_port((cls.pop3,))
        cls.stack.set_ports(("MGP Proxy", "SMTP", "POP3/tls", "IMAP4/tls", "LDAP", "LDAP/tls", "FTP"),
                            taken=(cls.pop3, cls.imap))
        cls.stack.set("listener POP3.plain_port %d" % cls.pop3)
        cls.stack.set("listener IMAP4.plain_port %d" % cls.imap)
        cls.stack.set("field 110 1002 -1 short %d" % (SESSIONS + 50))
        os.environ["ZR_TEST_POP3_OUT_OF_MEMORY_USER"] = OOM_USER
        try:
            cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n")
        finally:
            del os.environ["ZR_TEST_POP3_OUT_OF_MEMORY_USER"]
        cls.stack.wait_listening(cls.pop3, "the POP3 listener")
        cls.stack.wait_listening(cls.imap, "the IMAP4 listener")

    @classmethod
    def open_all(cls):
        gw = cls.stack.gw.pid
        cls.base = proc_kb(gw, "VmRSS")
        # The first login to a large mailbox and the first EXAMINE of one, timed for the figures.
        t = time.monotonic()
        pop3_open(cls.pop3, user_name(0), password(0)).quit()
        first_pop3 = time.monotonic() - t
        t = time.monotonic()
        imap_open(cls.imap, user_name(1), password(1)).logout()
        first_examine = time.monotonic() - t
        cls.warm = proc_kb(gw, "VmRSS")
        t = time.monotonic()
        cls.opened, cls.failures, cls.honest = open_sessions(cls.pop3, cls.imap)
        took = time.monotonic() - t
        cls.held = proc_kb(gw, "VmRSS")
        cls.peak = proc_kb(gw, "VmHWM")
        sys.stderr.write(
            "%d of %d sessions on mailboxes of %d messages opened in %.1f s; gateway resident %.1f MB before, "
            "%.1f MB after the first login and EXAMINE, %.1f MB held, peak %.1f MB; %.2f MB a session; first POP3 "
            "login (USER, PASS, STAT) %.2f s, first EXAMINE %.2f s; honest logins served %d; logins tried again "
            "after a temporary refusal %d %r\n" %
            (len(cls.opened), SESSIONS, MESSAGES, took, cls.base / 1024, cls.warm / 1024, cls.held / 1024,
             cls.peak / 1024, (cls.held - cls.warm) / 1024 / max(1, len(cls.opened)), first_pop3, first_examine,
             cls.honest["served"], len(retried), retried[:5]))

    @classmethod
    def tearDownClass(cls):
        for s in cls.opened:
            try:
                s.quit() if isinstance(s, poplib.POP3) else s.logout()
            except (OSError, EOFError, poplib.error_proto, imaplib.IMAP4.error):
                pass
        if getattr(cls, "stack", None) is None:
            cls.tmp.cleanup()
            return
        # Stopped first, so that a leak the out-of-memory session left shows in a sanitized build.
        cls.stack.stop()
        with open(cls.stack.out_path, "rb") as f:
            output = f.read().decode("utf-8", "replace")
        reports = re.findall(r"^.*(?:ERROR: \w+Sanitizer|runtime error:).*$", output, re.M)
        cls.stack.finish(cls.tmp)
        if reports:
            raise AssertionError("sanitizer reports in the gateway's output: %r" % reports[:5])

    def test_every_session_opens_and_an_honest_login_is_served_throughout(self):
        self.assertEqual(self.failures, [])
        self.assertEqual(len(self.opened), SESSIONS)
        self.assertEqual(self.honest["failed"], [])
        self.assertGreater(self.honest["served"], 0)

    def test_a_session_out_of_memory_ends_alone(self):
        c = harness.LineClient(self.pop3, timeout=300 * SCALE)
        try:
            self.assertTrue(c.line().startswith(b"+OK"))
            c.send("USER %s" % OOM_USER)
            c.line()
            c.send("PASS %s" % OOM_PASSWORD)
            self.assertTrue(c.line().startswith(b"+OK"))
            c.send("RETR 1")
            self.assertEqual(c.line(), OUT_OF_MEMORY_ANSWER)
            self.assertTrue(c.closed())
        finally:
            c.close()
        self.assertIsNone(self.stack.gw.poll())
        self.stack.wait_for(lambda: OUT_OF_MEMORY_LOG in gateway_log(self.stack), 60, "the out-of-memory log line")
        # Every session held open is still served, and so are new logins.
        self.assertEqual([i for i, s in enumerate(self.opened) if not still_served(s)], [])
        self.assertTrue(honest_login(self.pop3))

    def test_memory_stays_within_a_gigabyte_for_a_thousand_sessions(self):
        # The bound is a gigabyte for a thousand sessions: with fewer, each session's share of it.
        # Under AddressSanitizer the system allocator stands in for the program's heap, every
        # block with its red zones and every freed one held in a quarantine of 256 MB: what the
        # gateway itself costs cannot be read from its resident size there, and nothing is asserted.
        with open(ZARUVEVU, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("resident size under AddressSanitizer")
        # Counted from the gateway as it is once the first POP3 login and the first EXAMINE have
        # read the mailboxes for the first time (some 2 MB that stay whatever the number of
        # sessions, and that a run of twenty sessions would otherwise charge to those twenty).
        self.assertEqual(len(self.opened), SESSIONS)
        share = (MEMORY_BOUND_KB - self.warm) / 1000
        self.assertLess(self.peak, self.warm + share * SESSIONS)


if __name__ == "__main__":
    unittest.main()
