#!/usr/bin/env python3
"""The POP3 service end to end: the gateway on the core-server stand-in, on loopback and free
ports, driven by Python's poplib, plain sockets, openssl s_client, curl and mpop: CAPA, USER
and PASS, APOP, STAT, LIST, UIDL, RETR, TOP, DELE, RSET and QUIT, STLS and the implicit-TLS port,
the login deadline, the bad-command limit, strikes and hostile input.

Usage: pop3_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email
import email.policy
import email.utils
import hashlib
import os
import poplib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
import line_clients  # noqa: E402
from line_clients import verifying  # noqa: E402

# The demo user's mailbox as POP3 numbers it: oldest first, the draft (unsent) and the deleted
# message left out. (store id, subject, body as the client reads it; None: not compared)
DEMO = [
    (302, "Plain text", "Hello Demo,\r\nthis is a plain text message.\r\n"),
    (303, "Styled text", "Bold and italic words.\r\n"),
    (304, "Edited document", "Section one.\r\nSection two.\r\n"),
    (305, "HTML newsletter", "Newsletter in plain text: budget news.\r\n"),
    (306, "Quarterly figures", None),
    (307, "Invitation: Design review", None),
    (308, "Report with attachment", None),
    (312, "Sent note", "I sent this one.\r\n"),
    (314, "Fw: Lunch on Friday", None),
]

# Users of our own beside the demo: erin's mailbox is changed by the deletion tests, gina's holds
# a large message and lines that begin with dots.
EXTRA_FIXTURE = r"""
user erin Erin-Pass-5 700
object 700 0 DESKTOP Erin's desktop
object 701 700 MAILBOX Mailbox
link 700 folder:1 701
object 702 701 MESSAGE First note
field 702 1001 -1 text First note
field 702 1002 -1 text alice
field 702 1004 -1 long 1767225600
data 702 6 text First body.\n
recipient 702 4 erin
object 703 701 MESSAGE Second note
field 703 1001 -1 text Second note
field 703 1002 -1 text bob
field 703 1004 -1 long 1767312000
data 703 6 text Second body.\n
recipient 703 4 erin
object 704 701 MESSAGE Third note
field 704 1001 -1 text Third note
field 704 1002 -1 text carol
field 704 1004 -1 long 1767398400
data 704 6 text Third body.\n
recipient 704 4 erin
user gina Gina-Pass-6 710
object 710 0 DESKTOP Gina's desktop
object 711 710 MAILBOX Mailbox
link 710 folder:1 711
object 712 711 MESSAGE Dots
field 712 1001 -1 text Dots
field 712 1002 -1 text alice
field 712 1004 -1 long 1767225600
data 712 6 text .one dot\n..two dots\n.\nline 4\nline 5\nline 6\nline 7\n
recipient 712 4 gina
object 713 711 MESSAGE Big
field 713 1001 -1 text Big
field 713 1002 -1 text bob
field 713 1004 -1 long 1767312000
data 713 6 pattern 3000000
recipient 713 4 gina
user hank Hank-Pass-8 720
object 720 0 DESKTOP Hank's desktop
object 721 720 MAILBOX Mailbox
link 720 folder:1 721
object 722 721 MESSAGE Only note
field 722 1001 -1 text Only note
field 722 1002 -1 text alice
field 722 1004 -1 long 1767225600
data 722 6 text Only body.\n
recipient 722 4 hank
user kim Kim-Pass-9 790
object 790 0 DESKTOP Kim's desktop
object 791 790 MAILBOX Mailbox
link 790 folder:1 791
object 792 791 MESSAGE Kept one
field 792 1001 -1 text Kept one
field 792 1002 -1 text alice
field 792 1004 -1 long 1767225600
data 792 6 text The first body, kept.
recipient 792 4 kim
object 793 791 MESSAGE Kept two
field 793 1001 -1 text Kept two
field 793 1002 -1 text bob
field 793 1004 -1 long 1767312000
data 793 6 text The second body, kept.\n
recipient 793 4 kim
user lee Lee-Pass-7 795
object 795 0 DESKTOP Lee's desktop
link 795 folder:1 791
"""
# ivy's messages to address-book lists, shared with the other tests of the message text.
with open(os.path.join(os.path.dirname(os.path.abspath(FIXTURE)), "address_lists.txt")) as f:
    EXTRA_FIXTURE += "\n" + f.read()


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


FromPOP3 = line_clients.from_source(poplib.POP3, 20 * SCALE)


class Raw(line_clients.TextLines):
    """A plain client socket reading whole lines as text (timeout seconds a read, scaled)."""

    def __init__(self, port, timeout=20, source=None):
        super().__init__(port, timeout=timeout * SCALE, source=source)


def login(port, user="demo", password="demo-pass", timeout=30):
    p = poplib.POP3("127.0.0.1", port, timeout=timeout * SCALE)
    p.user(user)
    p.pass_(password)
    return p


def read_whole_mailbox(port, user="demo", password="demo-pass"):
    """One session that RETRs every message and quits; the octets of each, in order."""
    p = login(port, user, password)
    try:
        return [p.retr(n)[2] for n in range(1, p.stat()[0] + 1)]
    finally:
        p.quit()


def drop(p):
    """Ends a poplib session's connection without QUIT (its reader holds the socket too)."""
    p.sock.shutdown(socket.SHUT_RDWR)
    p.file.close()
    p.sock.close()


def parse(lines):
    return email.message_from_bytes(b"\r\n".join(lines) + b"\r\n", policy=email.policy.default)


class POP3Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-pop3")
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(FIXTURE) as f, open(fixture, "w") as out:
            out.write(f.read() + EXTRA_FIXTURE)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port()
        cls.tls_port = free_port((cls.port,))
        # Every enabled service listens on a free port of its own.
        cls.stack.set_ports(("MGP Proxy", "SMTP", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP"))
        cls.stack.set("listener POP3.plain_port %d" % cls.port)
        cls.stack.set("listener POP3.secure_port %d" % cls.tls_port)
        cls.stack.set("listener POP3.mode 2")
        cls.stack.set("listener POP3.certificate server")
        # The login deadline (minutes): one, so that the deadline case runs beside the others.
        cls.stack.set("field 111 1403 -1 short 1")
        # Strikes count against loopback addresses here (spared unless asked for).
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nSET_BlockLoopback = 1\n[Debug]\nDBG_ICPOP3 = 5\n")
        cls.out_path = cls.stack.out_path
        cls.stack.wait_listening(cls.port, "the POP3 listener")
        cls.stack.wait_listening(cls.tls_port, "the POP3 TLS listener")
        # The deadline cases take a minute: they run in the background while the others go on.
        cls.deadline_result = {}
        cls.deadline_thread = threading.Thread(target=cls.deadline_clients, daemon=True)
        cls.deadline_thread.start()

    @classmethod
    def deadline_clients(cls):
        """An active client (a CAPA every 20 s) meets the login deadline; a silent one the stream's
        inactivity time-out, which closes without a reply."""
        r = cls.deadline_result
        try:
            active, silent = Raw(cls.port, timeout=150), Raw(cls.port, timeout=150)
            start = time.monotonic()
            r["greeting"] = active.line()
            silent.line()
            lines = []
            for _ in range(5):
                active.send("CAPA\r\n")
                # A CAPA that meets the deadline on its way is answered by the deadline's reply
                # (a CAPA every 20 s makes one due at about the minute the deadline falls on).
                lines.append(active.line())
                if lines[-1].startswith("-ERR"):
                    break
                lines += active.multi()
                try:
                    active.sock.settimeout(20 * SCALE)
                    lines.append(active.line())
                    break
                except socket.timeout:
                    continue
                finally:
                    active.sock.settimeout(150 * SCALE)
            r["active_last"] = lines[-1] if lines else ""
            r["active_after"] = time.monotonic() - start
            r["active_closed"] = active.closed()
            silent.sock.settimeout(150 * SCALE)
            r["silent_closed"] = silent.closed()
            r["silent_rest"] = silent.buf
            r["silent_after"] = time.monotonic() - start
            active.close()
            silent.close()
        except Exception as e:  # reported by the test that reads the result
            r["error"] = repr(e)

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        if os.environ.get("ZR_SHOW_GATEWAY_OUTPUT"):
            with open(cls.out_path, "rb") as f:
                sys.stderr.write(f.read().decode("latin-1")[-6000:])
        cls.tmp.cleanup()

    def retr_all(self, p):
        count, _ = p.stat()
        out = []
        for n in range(1, count + 1):
            resp, lines, octets = p.retr(n)
            out.append((resp, lines, octets))
        return out

    def test_capa_user_pass_and_the_whole_mailbox(self):
        read_whole_mailbox(self.port)
        p = poplib.POP3("127.0.0.1", self.port, timeout=30 * SCALE)
        self.assertRegex(p.getwelcome().decode(), r"^\+OK POP3 server at demo\.example ready <\d{14}\.\d+@demo\.example>$")
        self.assertEqual(sorted(p.capa()), ["PIPELINING", "STLS", "TOP", "UIDL", "USER"])
        self.assertEqual(p.user("demo"), b"+OK demo authenticate please")
        self.assertRegex(p.pass_("demo-pass").decode(), r"^\+OK demo's mailbox has 9 messages \(\d+ octets\)$")
        # After login STLS is not offered.
        self.assertEqual(sorted(p.capa()), ["PIPELINING", "TOP", "UIDL", "USER"])
        count, total = p.stat()
        self.assertEqual(count, len(DEMO))
        resp, rows, _ = p.list()
        self.assertEqual(resp, b"+OK %d messages (%d octets)" % (count, total))
        sizes = {int(a): int(b) for a, b in (r.split() for r in rows)}
        resp, rows, _ = p.uidl()
        uids = {int(a): b.decode() for a, b in (r.split() for r in rows)}
        self.assertEqual(uids, {n + 1: "%08x" % DEMO[n][0] for n in range(len(DEMO))})
        self.assertEqual(p.uidl(2), b"+OK 2 %08x" % DEMO[1][0])
        retrieved = self.retr_all(p)
        for n, (resp, lines, octets) in enumerate(retrieved, 1):
            store_id, subject, body = DEMO[n - 1]
            # The sizes a client compares are the octets it receives.
            self.assertEqual(resp, b"+OK %d octets" % octets)
            self.assertEqual(sizes[n], octets, subject)
            self.assertEqual(p.list(n), b"+OK %d %d" % (n, octets))
            m = parse(lines)
            self.assertEqual(m.defects, [], subject)
            self.assertEqual(str(m["subject"]), subject)
            if body is not None:
                # The stored text, nothing added: it is the plain part of the message (its
                # alternative may be HTML made from it).
                plain = next(part for part in m.walk() if part.get_content_type() == "text/plain")
                text = plain.get_payload(decode=True).decode().replace("\r\n", "\n").replace("\n", "\r\n")
                self.assertEqual(text.rstrip("\r\n"), body.rstrip("\r\n"), subject)
        self.assertEqual(sum(o for _, _, o in retrieved), total)
        self.assertEqual(p.quit(), b"+OK demo.example POP3 server closing connection")

    def test_sizes_follow_a_changed_message(self):
        """LIST and STAT give the octets RETR sends in every session, the first after a change
        included: a changed message is written again to measure it, once; the sessions after it
        list the same octets and the greeting counts them too (it writes nothing itself, so the
        first session after a change may greet with the stored size). Within a session the sizes
        stand: STAT and LIST agree before and after a RETR."""
        store_id, subject, _ = DEMO[0]
        longer = subject + " and a subject line that grew by some forty bytes"
        try:
            for title in (subject, longer, subject):
                self.stack.set("field %d 1001 -1 text %s" % (store_id, title))
                written = None
                for session in range(3):
                    p = poplib.POP3("127.0.0.1", self.port, timeout=30 * SCALE)
                    try:
                        p.user("demo")
                        greeting = p.pass_("demo-pass").decode()
                        listed = int(p.list(1).split()[2])
                        count, total = p.stat()
                        if session > 0:
                            self.assertEqual(greeting, "+OK demo's mailbox has %d messages (%d octets)" % (count, total))
                        resp, lines, octets = p.retr(1)
                        self.assertEqual(str(parse(lines)["subject"]), title, session)
                        self.assertEqual(resp, b"+OK %d octets" % octets)
                        self.assertEqual(listed, octets, (title, session))
                        if written is not None:
                            self.assertEqual(octets, written, (title, session))
                        written = octets
                        self.assertEqual(p.list(1), b"+OK 1 %d" % listed)
                        self.assertEqual(p.stat(), (count, total))
                        sizes = [int(r.split()[1]) for r in p.list()[1]]
                        self.assertEqual(sum(sizes), total, (title, session))
                    finally:
                        p.quit()
        finally:
            self.stack.set("field %d 1001 -1 text %s" % (store_id, subject))

    def gateway_log(self):
        with open(os.path.join(self.stack.home, "ZaruVevu.LOG"), "rb") as f:
            return f.read().decode("latin-1")

    def kim_texts(self):
        """The whole of kim's mailbox as RETR gives it in one session, and the lines the gateway
        logged meanwhile."""
        before = len(self.gateway_log())
        p = login(self.port, "kim", "Kim-Pass-9")
        try:
            texts = [b"\r\n".join(lines) for _, lines, _ in self.retr_all(p)]
        finally:
            p.quit()
        # The QUIT's answer came after every RETR's log lines.
        return texts, self.gateway_log()[before:]

    def test_kept_texts_equal_a_fresh_writing_and_never_go_stale(self):
        """A message's text is written once and then sent as kept, in later sessions too: the kept
        text is the one a fresh writing gives, and a message whose body or subject changed, or that
        was deleted, is never answered with its old text."""
        # A third message arriving as mail does (unread), deleted again at the end.
        answer = self.stack.set("message 791 Kept three")
        third = int(answer.split()[1])
        self.addCleanup(self.stack.set, "delete %d" % third, False)
        self.stack.set("field %d 1004 -1 long 1767398400" % third)
        first, _ = self.kim_texts()
        self.assertEqual(len(first), 3)
        # A session whose mailbox was read before: every RETR is answered from the kept text
        # (reading a message changes its change date once, so the next session may write anew).
        for attempt in range(3):
            kept, log = self.kim_texts()
            if "written" not in log:
                break
        self.assertNotIn("written", log)
        self.assertEqual(log.count("the text kept from before"), 3, log[-3000:])
        subjects = [str(parse(t.split(b"\r\n"))["subject"]) for t in kept]
        self.assertEqual(subjects, ["Kept one", "Kept two", "Kept three"])
        # The same number of bytes in another body: the text follows the change.
        self.stack.set("data 792 6 The first body, KEPT.")
        try:
            for session in range(2):
                changed, _ = self.kim_texts()
                self.assertIn(b"The first body, KEPT.", changed[0], session)
                self.assertNotIn(b"The first body, kept.", changed[0], session)
                self.assertEqual(changed[1], kept[1], session)
        finally:
            self.stack.set("data 792 6 The first body, kept.")
        # Back as it was: written afresh under its new change date, it reads as the kept text did.
        again, log = self.kim_texts()
        self.assertIn("written", log)
        self.assertEqual(again[:2], kept[:2])
        self.stack.set("field 793 1001 -1 text Kept two, renamed")
        try:
            renamed, _ = self.kim_texts()
            self.assertEqual(str(parse(renamed[1].split(b"\r\n"))["subject"]), "Kept two, renamed")
        finally:
            self.stack.set("field 793 1001 -1 text Kept two")
        self.stack.set("delete %d" % third)
        gone, _ = self.kim_texts()
        self.assertEqual(len(gone), 2)
        self.assertEqual([str(parse(t.split(b"\r\n"))["subject"]) for t in gone], ["Kept one", "Kept two"])
        p = login(self.port, "kim", "Kim-Pass-9")
        try:
            with self.assertRaises(poplib.error_proto) as e:
                p.retr(3)
            self.assertEqual(str(e.exception), "b'-ERR No such message, only 2 messages in mailbox'")
        finally:
            p.quit()

    def test_a_session_writes_only_the_messages_it_must(self):
        """Logging in and UIDL write no message, not even one never written before: a mailbox
        opens at the cost of its listing. STAT writes the one message whose octets are not known
        yet, once; its octets are then kept with it, so that the next session's STAT, LIST and
        UIDL write nothing and its greeting already counts them. RETR writes no other message
        than the one it sends."""
        answer = self.stack.set("message 791 Never written")
        fresh = int(answer.split()[1])
        self.addCleanup(self.stack.set, "delete %d" % fresh, False)
        self.stack.set("field %d 1004 -1 long 1767484800" % fresh)
        read_whole_mailbox(self.port, "kim", "Kim-Pass-9")
        # Changed after every other message was measured: only it is not known.
        self.stack.set("field %d 1001 -1 text Never written" % fresh)
        before = len(self.gateway_log())
        p = login(self.port, "kim", "Kim-Pass-9")
        try:
            self.assertEqual(len(p.uidl()[1]), 3)
            self.assertNotIn("written", self.gateway_log()[before:])
            count, total = p.stat()
            listed = [int(r.split()[1]) for r in p.list()[1]]
        finally:
            p.quit()
        log = self.gateway_log()[before:]
        self.assertEqual(log.count(" written: status 0"), 1, log[-3000:])
        self.assertIn("Message %d written: status 0" % (count - 1), log)
        self.assertEqual(sum(listed), total)
        before = len(self.gateway_log())
        p = login(self.port, "kim", "Kim-Pass-9")
        try:
            self.assertEqual(p.stat(), (count, total))
            self.assertEqual([int(r.split()[1]) for r in p.list()[1]], listed)
            self.assertEqual(len(p.uidl()[1]), count)
        finally:
            p.quit()
        log = self.gateway_log()[before:]
        self.assertIn("Snd: +OK kim's mailbox has %d messages (%d octets)" % (count, total), log)
        self.assertNotIn("written", log)
        # The newest message comes last; RETR writes it at most.
        before = len(self.gateway_log())
        p = login(self.port, "kim", "Kim-Pass-9")
        try:
            resp, lines, octets = p.retr(count)
        finally:
            p.quit()
        self.assertEqual(str(parse(lines)["subject"]), "Never written")
        self.assertEqual(octets, listed[-1])
        log = self.gateway_log()[before:]
        self.assertEqual(re.findall(r"Message (\d+) written", log), ["%d" % (count - 1)] * log.count(" written: status"))

    def test_one_note_serves_every_reader_of_a_shared_mailbox(self):
        """The octets one reader's session measured are kept with the message for every reader:
        lee, whose mailbox is kim's, lists a message kim's STAT measured at the octets kim's RETR
        got, and his STAT and LIST write nothing; the text he then gets is kim's, byte for byte."""
        answer = self.stack.set("message 791 Measured for one, read by two")
        fresh = int(answer.split()[1])
        self.addCleanup(self.stack.set, "delete %d" % fresh, False)
        self.stack.set("field %d 1004 -1 long 1767571200" % fresh)
        sessions = []
        for user, secret in (("kim", "Kim-Pass-9"), ("lee", "Lee-Pass-7")):
            before = len(self.gateway_log())
            p = login(self.port, user, secret)
            try:
                stat = p.stat()
                listed = [int(r.split()[1]) for r in p.list()[1]]
                measured = self.gateway_log()[before:].count(" written: status 0")
                texts = [p.retr(n) for n in range(1, stat[0] + 1)]
            finally:
                p.quit()
            sessions.append((stat, listed, measured, texts))
        (kim_stat, kim_listed, kim_measured, kim_texts), (lee_stat, lee_listed, lee_measured, lee_texts) = sessions
        self.assertGreaterEqual(kim_measured, 1)
        self.assertEqual(lee_measured, 0)
        self.assertEqual(lee_stat, kim_stat)
        self.assertEqual(lee_listed, kim_listed)
        self.assertEqual([octets for _, _, octets in kim_texts], kim_listed)
        self.assertEqual([lines for _, lines, _ in lee_texts], [lines for _, lines, _ in kim_texts])
        self.assertIn("Measured for one, read by two", [str(parse(lines)["subject"]) for _, lines, _ in lee_texts])

    def test_a_changed_configuration_writes_kept_texts_afresh(self):
        """Texts kept under one configuration are not sent once it has changed: the settings
        they were written under may no longer hold."""
        first, _ = self.kim_texts()
        for attempt in range(3):
            kept, log = self.kim_texts()
            if "written" not in log:
                break
        self.assertEqual(log.count("the text kept from before"), len(kept), log[-3000:])
        # A change to the main configuration form (a field nothing reads), loaded by a reload.
        self.stack.set("field 110 9990 -1 short %d" % (os.getpid() % 30000 + 1))
        self.stack.reload()
        again, log = self.kim_texts()
        for index in range(len(again)):
            self.assertIn("Message %d written" % index, log, log[-3000:])
        self.assertEqual(again, kept)

    def test_attachments_equal_the_stored_forks(self):
        p = login(self.port)
        resp, lines, octets = p.retr(7)
        p.quit()
        m = parse(lines)
        self.assertEqual(str(m["subject"]), "Report with attachment")
        self.assertEqual(m.get_content_type(), "multipart/mixed")
        self.assertEqual(list(m.defects), [])
        parts = {part.get_filename(): part.get_payload(decode=True) for part in m.walk() if part.get_filename()}
        # The stored data forks: 3000 bytes whose value is their offset modulo 251, and a PNG
        # signature with the start of its header chunk.
        self.assertEqual(sorted(parts), ["logo.png", "report.bin"])
        self.assertEqual(hashlib.sha256(parts["report.bin"]).hexdigest(),
                         hashlib.sha256(bytes(i % 251 for i in range(3000))).hexdigest())
        self.assertEqual(parts["logo.png"], bytes.fromhex("89504e470d0a1a0a0000000d49484452"))
        # The text is still there, ahead of the files.
        self.assertIn("The report is attached.", m.get_body(("plain",)).get_content())
        # TOP cuts the same text: its header and first lines are RETR's.
        p = login(self.port)
        _, top, _ = p.top(7, 3)
        p.quit()
        self.assertEqual(top, lines[:len(top)])

    def test_apop(self):
        p = poplib.POP3("127.0.0.1", self.port, timeout=30 * SCALE)
        self.assertRegex(p.apop("demo", "demo-pass").decode(), r"^\+OK demo's mailbox has 9 messages")
        self.assertEqual(p.stat()[0], len(DEMO))
        p.quit()
        # A wrong digest and a malformed one are refused and the connection closed; an argument
        # longer than 255 bytes is not an APOP command at all.
        for digest, want in ((hashlib.md5(b"<1@x>demo-pass").hexdigest(), "-ERR Invalid authentication sequence"),
                             ("z" * 32, "-ERR Invalid authentication sequence"),
                             ("0" * 300, "-ERR Command unrecognized")):
            r = Raw(self.port, source="127.0.0.5")
            r.line()
            r.send("APOP demo %s\r\n" % digest)
            self.assertEqual(r.line(), want, digest)
            if want.startswith("-ERR Invalid"):
                self.assertTrue(r.closed())
            r.close()

    def test_address_book_lists_are_expanded_in_the_recipients(self):
        """A list among a message's recipients shows as its members, under the kind it was
        addressed with; lists inside lists are followed five deep, and a sixth-level list is one
        recipient, the walk going on after it."""
        def addresses(msg, header):
            return sorted(a.lower() for _, a in email.utils.getaddresses(msg.get_all(header, [])))

        read_whole_mailbox(self.port, "ivy", "Ivy-Pass-4")
        p = login(self.port, "ivy", "Ivy-Pass-4")
        try:
            self.assertEqual(p.stat()[0], 2)
            cases = [
                # (message number, To, Cc)
                (1, ["ann@team.example", "ben@team.example", "ivy@demo.example"], ["max@boss.example"]),
                (2, ["after@demo.example", "five-after@deep.example", "five@deep.example", "four@deep.example",
                     "one@deep.example", "six@deep.example", "three@deep.example", "two@deep.example"], []),
            ]
            for n, to, cc in cases:
                reply, lines, octets = p.retr(n)
                msg = parse(lines)
                self.assertEqual(msg.defects, [], n)
                self.assertEqual(addresses(msg, "To"), to, (n, msg.get_all("To")))
                self.assertEqual(addresses(msg, "Cc"), cc, (n, msg.get_all("Cc")))
                # The list's own name and what lies below the fifth level stay out.
                for gone in (b"Team", b"Managers", b"Level", b"inner@deep.example"):
                    self.assertFalse(any(gone in l for l in lines if l[:3].lower() in (b"to:", b"cc:")), (n, gone))
                # LIST's size is still what RETR sends.
                self.assertEqual(int(p.list(n).split()[2]), octets, n)
                # The walk leaves the message current: a second RETR gives the same text.
                self.assertEqual(p.retr(n)[1], lines, n)
        finally:
            p.quit()

    def test_top(self):
        p = login(self.port)
        _, full, _ = p.retr(1)
        blank = full.index(b"")
        for n, want in ((0, full[:blank + 1]), (1, full[:blank + 2]), (5, full[:blank + 6]), (1000, full)):
            resp, lines, _ = p.top(1, n)
            self.assertTrue(resp.startswith(b"+OK"), resp)
            self.assertEqual(lines, want, n)
        with self.assertRaises(poplib.error_proto) as e:
            p.top(1, -1)
        self.assertEqual(str(e.exception), "b'-ERR Invalid arguments to command'")
        p.quit()

    def test_dots_and_a_large_message(self):
        # RETR 2 writes the 15 MB the large message becomes (its binary text twice, the HTML form
        # quoted-printable): about a second in the plain build, half a minute under the
        # sanitizers on a busy machine.
        p = login(self.port, "gina", "Gina-Pass-6", timeout=180)
        count, _ = p.stat()
        self.assertEqual(count, 2)
        resp, lines, octets = p.retr(1)
        # The plain text part: its lines start after the blank line that ends its part header.
        start = next(i for i, l in enumerate(lines) if l.lower().startswith(b"content-type: text/plain"))
        body = lines[lines.index(b"", start) + 1:]
        self.assertEqual(body[:4], [b".one dot", b"..two dots", b".", b"line 4"])
        self.assertEqual(parse(lines).get_body(("plain",)).get_content().replace("\r\n", "\n")[:22],
                         ".one dot\n..two dots\n.\n")
        resp, lines, octets2 = p.retr(2)
        self.assertGreater(octets2, 3000000)
        self.assertEqual(len(b"\r\n".join(lines)) + 2, octets2)
        p.quit()
        # The next session lists the octets those RETRs sent.
        p = login(self.port, "gina", "Gina-Pass-6", timeout=180)
        self.assertEqual(p.stat(), (2, octets + octets2))
        self.assertEqual(p.list(2), b"+OK 2 %d" % octets2)
        p.quit()

    def test_dele_rset_and_quit(self):
        p = login(self.port, "erin", "Erin-Pass-5")
        count, total = p.stat()
        self.assertEqual(count, 3)
        _, rows, _ = p.uidl()
        uids = [r.split()[1] for r in rows]
        size1 = p.list(1).split()[2]
        self.assertEqual(p.dele(1), b"+OK Messaged flagged for deletion")
        with self.assertRaises(poplib.error_proto) as e:
            p.dele(1)
        self.assertIn("Message has already been deleted", str(e.exception))
        # STAT and the listings leave the marked message out; its number stays taken.
        self.assertEqual(p.stat(), (2, total - int(size1)))
        self.assertEqual([r.split()[0] for r in p.list()[1]], [b"2", b"3"])
        self.assertEqual([r.split()[0] for r in p.uidl()[1]], [b"2", b"3"])
        for cmd in (lambda: p.list(1), lambda: p.uidl(1), lambda: p.retr(1), lambda: p.top(1, 0)):
            with self.assertRaises(poplib.error_proto) as e:
                cmd()
            self.assertIn("Message has been deleted", str(e.exception))
        self.assertEqual(p.rset(), b"+OK 1 messages restored")
        self.assertEqual(p.stat(), (3, total))
        # A dropped connection deletes nothing (message 3 is still there at the end).
        p.dele(3)
        drop(p)
        p = login(self.port, "erin", "Erin-Pass-5")
        self.assertEqual([r.split()[1] for r in p.uidl()[1]], uids)
        # QUIT deletes.
        p.dele(2)
        p.quit()
        p = login(self.port, "erin", "Erin-Pass-5")
        self.assertEqual([r.split()[1] for r in p.uidl()[1]], [uids[0], uids[2]])
        p.quit()

    def test_pipelined_commands_are_answered_in_order(self):
        r = Raw(self.port)
        r.line()
        r.send("USER demo\r\nPASS demo-pass\r\nSTAT\r\nUIDL 1\r\nLIST\r\nNOOP\r\nQUIT\r\n")
        self.assertEqual(r.line(), "+OK demo authenticate please")
        self.assertTrue(r.line().startswith("+OK demo's mailbox has 9 messages"))
        stat = r.line()
        self.assertRegex(stat, r"^\+OK 9 \d+$")
        self.assertEqual(r.line(), "+OK 1 %08x" % DEMO[0][0])
        self.assertEqual(r.line(), "+OK 9 messages (%s octets)" % stat.split()[2])
        self.assertEqual(len(r.multi()), 9)
        self.assertEqual(r.line(), "+OK")
        self.assertEqual(r.line(), "+OK demo.example POP3 server closing connection")
        self.assertTrue(r.closed())
        r.close()

    def test_bad_numbers_and_lines(self):
        r = Raw(self.port)
        r.line()
        r.send("USER demo\r\nPASS demo-pass\r\n")
        r.line()
        r.line()
        cases = [
            ("RETR 0", "-ERR Invalid or missing argument to command"),
            ("RETR -1", "-ERR Invalid or missing argument to command"),
            ("RETR", "-ERR Invalid or missing argument to command"),
            ("RETR 99999999999", "-ERR No such message, only 9 messages in mailbox"),
            ("RETR 10", "-ERR No such message, only 9 messages in mailbox"),
            ("TOP 1", "-ERR Invalid arguments to command"),
            ("TOP 0 1", "-ERR Invalid or missing argument to command"),
            ("TOP 99999999999 1", "-ERR No such message, only 9 messages in mailbox"),
            ("LIST 0", "-ERR No such message, only 9 messages in mailbox"),
            ("LIST -1", "-ERR No such message, only 9 messages in mailbox"),
            ("LIST 99999999999", "-ERR No such message, only 9 messages in mailbox"),
            ("UIDL 10", "-ERR No such message, only 9 messages in mailbox"),
            ("DELE 0", "-ERR No such message, only 9 messages in mailbox"),
            ("DELE -1", "-ERR No such message, only 9 messages in mailbox"),
            ("DELE 99999999999", "-ERR No such message, only 9 messages in mailbox"),
            ("DELE", "-ERR Invalid arguments to command"),
            ("STLS", "-ERR Command not permitted at this time"),
            ("BOGUS", "-ERR Command unrecognized"),
            ("", "-ERR Command unrecognized"),
            ("ST\0AT", "-ERR Command unrecognized"),
            ("X" * 2000, "-ERR Command line too long"),
        ]
        for line, want in cases:
            r.send(line + "\r\n")
            self.assertEqual(r.line(), want, line[:40])
        # The session goes on.
        r.send("STAT\r\n")
        self.assertRegex(r.line(), r"^\+OK 9 \d+$")
        r.send("QUIT\r\n")
        r.line()
        r.close()

    def test_the_tenth_bad_command_closes(self):
        r = Raw(self.port)
        r.line()
        # USER, CAPA and unrecognised commands count; a 2,000-byte line and NUL bytes are bad
        # commands too.
        r.send("USER demo\r\n")
        self.assertEqual(r.line(), "+OK demo authenticate please")
        r.send("CAPA\r\n")
        r.multi()
        r.send("X" * 2000 + "\r\n")
        self.assertEqual(r.line(), "-ERR Command unrecognized")
        r.send("US\0ER x\r\n")
        self.assertEqual(r.line(), "-ERR Command unrecognized")
        for i in range(5):
            r.send("BOGUS%d\r\n" % i)
            self.assertEqual(r.line(), "-ERR Command unrecognized")
        r.send("STLS\r\n")
        self.assertEqual(r.line(), "-ERR Command not permitted now")
        self.assertEqual(r.line(), "-ERR Too many bad commands")
        self.assertTrue(r.closed())
        r.close()

    def test_login_commands_out_of_turn_count_as_bad(self):
        # PASS before USER, APOP or a second USER after it are unrecognised where they stand and
        # count like any bad command; so does a command of the logged-in state.
        r = Raw(self.port)
        r.line()
        steps = [
            ("PASS secret", "-ERR Command unrecognized"),
            ("USER demo", "+OK demo authenticate please"),
            ("APOP demo 0123456789abcdef0123456789abcdef", "-ERR Command unrecognized"),
            ("USER other", "-ERR Command unrecognized"),
            ("STAT", "-ERR Command unrecognized"),
        ] + [("BOGUS%d" % i, "-ERR Command unrecognized") for i in range(5)]
        for command, answer in steps:
            r.send(command + "\r\n")
            self.assertEqual(r.line(), answer, command)
        self.assertEqual(r.line(), "-ERR Too many bad commands")
        self.assertTrue(r.closed())
        r.close()

    def test_long_passwords_are_refused_never_cut(self):
        # alice's password with more bytes behind it is another password.
        for extra in ("y" * 20, "q" * 400):
            p = FromPOP3("127.0.0.4", self.port)
            p.user("alice")
            with self.assertRaises(poplib.error_proto) as e:
                p.pass_("Wonder1and" + extra)
            self.assertIn("-ERR Invalid authentication sequence", str(e.exception))
            p.close()
        p = FromPOP3("127.0.0.4", self.port)
        p.user("alice")
        self.assertTrue(p.pass_("Wonder1and").startswith(b"+OK"))
        p.quit()

    def test_wrong_passwords_strike_the_address_out(self):
        for i in range(3):
            p = FromPOP3("127.0.0.2", self.port)
            p.user("demo")
            with self.assertRaises(poplib.error_proto) as e:
                p.pass_("wrong-%d" % i)
            self.assertIn("-ERR Invalid authentication sequence", str(e.exception))
            p.close()
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            p = FromPOP3("127.0.0.2", self.port)
            p.user("demo")
            p.pass_("demo-pass")
        # Others are served.
        login(self.port).quit()

    def test_a_closed_account_gets_1053_and_its_address_a_short_block(self):
        self.stack.set("logons closed hank")
        self.addCleanup(self.stack.set, "logons open hank")
        p = FromPOP3("127.0.0.6", self.port)
        p.user("hank")
        with self.assertRaises(poplib.error_proto) as e:
            p.pass_("Hank-Pass-8")
        self.assertEqual(str(e.exception), "b'-ERR Unknown error: 1053 (the core server accepts no logins now)'")
        p.close()
        # The refusal did not strike the address out, so it is blocked for a while: a new
        # connection from it is not served, though the account takes logins again.
        self.stack.set("logons open hank")
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            p = FromPOP3("127.0.0.6", self.port)
            p.user("hank")
            p.pass_("Hank-Pass-8")
        # Others are served, the account too from another address.
        login(self.port).quit()
        p = FromPOP3("127.0.0.7", self.port)
        p.user("hank")
        p.pass_("Hank-Pass-8")
        self.assertEqual(p.stat()[0], 1)
        p.quit()

    def test_unsolicited_events_leave_the_mailbox_open(self):
        p = login(self.port)
        before = p.stat()
        # A logoff warning and a monitor message: events no command waits for.
        self.stack.set("warn demo 5", check=False)
        self.stack.set("monitor demo 1 hello", check=False)
        self.assertEqual(p.noop(), b"+OK")
        self.assertEqual(p.stat(), before)
        self.assertEqual(len(p.retr(1)[1]) > 0, True)
        p.quit()

    def test_stalled_reader_does_not_hold_up_others(self):
        # The reader leaves its receive buffer alone: shrinking it on a connected socket clamps
        # the window for good on newer kernels, and the message then trickles in at 40 KB a
        # second. Untouched, an unread socket holds some 128 KB, the gateway's send buffer at
        # most 4 MB, so a 15 MB message leaves the gateway's write waiting on this reader.
        r = Raw(self.port, timeout=60)
        r.line()
        r.send("USER gina\r\nPASS Gina-Pass-6\r\nRETR 2\r\n")
        r.line()
        r.line()
        # While this reader takes nothing, another session is served.
        p = login(self.port)
        self.assertEqual(p.stat()[0], len(DEMO))
        p.quit()
        # The reader now takes the whole message.
        head = r.line()
        m = re.match(r"^\+OK (\d+) octets$", head)
        self.assertTrue(m, head)
        got = sum(len(l) + 2 for l in r.multi())
        self.assertEqual(got, int(m.group(1)))
        r.close()

    def test_stalled_tls_reader_does_not_hold_up_other_retrs(self):
        """A reader of the big message on the TLS port that takes nothing, with a small receive
        window (set before it connects), so that the gateway's writes of it soon wait for room:
        meanwhile other sessions, on the TLS port and in clear, retrieve whole messages, the big
        one among them, and the stalled reader still gets all of its message afterwards."""
        context = verifying(self.stack.ca_file)
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(120 * SCALE)
        raw.connect(("127.0.0.1", self.tls_port))
        stalled = context.wrap_socket(raw, server_hostname="localhost")
        self.addCleanup(stalled.close)
        reader = stalled.makefile("rb")
        self.assertTrue(reader.readline().startswith(b"+OK POP3 server"))
        stalled.sendall(b"USER gina\r\nPASS Gina-Pass-6\r\nRETR 2\r\n")
        self.assertEqual(reader.readline(), b"+OK gina authenticate please\r\n")
        self.assertTrue(reader.readline().startswith(b"+OK gina's mailbox has 2 messages"))
        # The message is on its way: from here on the reader takes nothing more.
        head = reader.readline().decode()
        m = re.match(r"^\+OK (\d+) octets\r\n$", head)
        self.assertTrue(m, head)
        octets = int(m.group(1))
        # Other sessions: every message of demo's mailbox on the TLS port, and the big message
        # twice, on the TLS port and in clear.
        read_whole_mailbox(self.port)
        tls = poplib.POP3_SSL("127.0.0.1", self.tls_port, context=context, timeout=60 * SCALE)
        tls.user("demo")
        tls.pass_("demo-pass")
        count, total = tls.stat()
        self.assertEqual(count, len(DEMO))
        self.assertEqual(sum(o for _, _, o in self.retr_all(tls)), total)
        tls.quit()
        for client in (poplib.POP3_SSL("127.0.0.1", self.tls_port, context=context, timeout=60 * SCALE),
                       poplib.POP3("127.0.0.1", self.port, timeout=60 * SCALE)):
            client.user("gina")
            client.pass_("Gina-Pass-6")
            resp, lines, got = client.retr(2)
            self.assertEqual(resp, b"+OK %d octets" % octets)
            self.assertEqual(got, octets)
            client.quit()
        # The stalled reader now takes the whole message.
        got = 0
        while True:
            line = reader.readline()
            self.assertTrue(line.endswith(b"\r\n"), "the stalled reader's message ended early")
            if line == b".\r\n":
                break
            got += len(line) - (1 if line.startswith(b"..") else 0)
        self.assertEqual(got, octets)
        stalled.sendall(b"QUIT\r\n")
        self.assertEqual(reader.readline(), b"+OK demo.example POP3 server closing connection\r\n")

    def test_stls(self):
        p = poplib.POP3("127.0.0.1", self.port, timeout=30 * SCALE)
        p.stls(context=verifying(self.stack.ca_file))
        self.assertEqual(sorted(p.capa()), ["PIPELINING", "TOP", "UIDL", "USER"])
        p.user("demo")
        p.pass_("demo-pass")
        self.assertEqual(p.stat()[0], len(DEMO))
        p.quit()

    def test_stls_discards_text_sent_before_the_handshake(self):
        r = Raw(self.port)
        r.line()
        r.send("STLS\r\nUSER demo\r\n")
        self.assertEqual(r.line(), "+OK Begin TLS negotiation")
        tls = verifying(self.stack.ca_file).wrap_socket(r.sock, server_hostname="localhost")
        # The smuggled USER was dropped: PASS has no user to go with.
        tls.sendall(b"PASS demo-pass\r\n")
        data = b""
        while b"\r\n" not in data:
            data += tls.recv(4096)
        self.assertEqual(data, b"-ERR Command unrecognized\r\n")
        tls.sendall(b"STLS\r\n")
        data = b""
        while b"\r\n" not in data:
            data += tls.recv(4096)
        self.assertEqual(data, b"-ERR Command not permitted when TLS is active\r\n")
        tls.close()

    def test_openssl_starttls(self):
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, "-starttls", "pop3",
                            "-quiet", "-ign_eof"], input=b"CAPA\r\nUSER demo\r\nPASS demo-pass\r\nSTAT\r\nQUIT\r\n",
                           capture_output=True, timeout=60 * SCALE)
        out = p.stdout.decode("latin-1")
        self.assertIn("+OK Capability list follows\r\nTOP\r\nUSER\r\nPIPELINING\r\nUIDL\r\n.\r\n", out,
                      p.stderr.decode("latin-1"))
        self.assertIn("+OK 9 ", out)
        self.assertIn("+OK demo.example POP3 server closing connection", out)

    def test_implicit_tls_port(self):
        p = poplib.POP3_SSL("127.0.0.1", self.tls_port, context=verifying(self.stack.ca_file), timeout=30 * SCALE)
        self.assertEqual(sorted(p.capa()), ["PIPELINING", "TOP", "UIDL", "USER"])
        with self.assertRaises(poplib.error_proto) as e:
            p._shortcmd("STLS")
        self.assertIn("-ERR Command not permitted when TLS is active", str(e.exception))
        p.user("demo")
        p.pass_("demo-pass")
        count, total = p.stat()
        self.assertEqual(count, len(DEMO))
        self.assertEqual(sum(o for _, _, o in self.retr_all(p)), total)
        p.quit()

    def test_curl_lists_and_retrieves(self):
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        plain = poplib.POP3("127.0.0.1", self.port, timeout=30 * SCALE)
        plain.user("demo")
        plain.pass_("demo-pass")
        listing = [r.decode() for r in plain.list()[1]]
        # A message read before: reading an unread one changes its stored change date, which dates it.
        third = plain.retr(3)[1]
        plain.quit()
        for base, extra in (("pop3://127.0.0.1:%d/" % self.port, []),
                            ("pop3://127.0.0.1:%d/" % self.port, ["--ssl-reqd", "--cacert", self.stack.ca_file]),
                            ("pop3s://127.0.0.1:%d/" % self.tls_port, ["--cacert", self.stack.ca_file])):
            args = ["curl", "-sS", "--max-time", str(int(60 * SCALE)), "-u", "demo:demo-pass"] + extra
            p = subprocess.run(args + [base], capture_output=True, timeout=90 * SCALE)
            self.assertEqual(p.returncode, 0, base + p.stderr.decode("latin-1"))
            self.assertEqual(p.stdout.decode().split("\r\n")[:-1], listing)
            p = subprocess.run(args + [base + "3"], capture_output=True, timeout=90 * SCALE)
            self.assertEqual(p.returncode, 0, base + p.stderr.decode("latin-1"))
            self.assertEqual(p.stdout, b"\r\n".join(third) + b"\r\n")

    def test_mpop_keeps_the_mailbox(self):
        mpop = shutil.which("mpop")
        if not mpop:
            self.skipTest("mpop is not installed")
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        maildir = os.path.join(folder, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        rc = os.path.join(folder, "mpoprc")
        with open(rc, "w") as f:
            # TLS as mpop's own account set-up writes it ("tls on": STLS on this port, the certificate
            # checked), trusting the seed's authority; without it mpop refuses to log in in clear.
            f.write("account default\nhost 127.0.0.1\nport %d\nuser gina\npassword Gina-Pass-6\ntls on\n"
                    "tls_trust_file %s\nkeep on\nonly_new on\nuidls_file %s\ndelivery maildir %s\n"
                    % (self.port, self.stack.ca_file, os.path.join(folder, "uidls"), maildir))
        os.chmod(rc, 0o600)
        args = [mpop, "-C", rc, "--half-quiet"]

        def delivered():
            return sorted(os.listdir(os.path.join(maildir, "new")))
        p = subprocess.run(args, capture_output=True, timeout=120 * SCALE)
        self.assertEqual(p.returncode, 0, p.stdout.decode("latin-1")[-3000:] + p.stderr.decode("latin-1")[-3000:])
        first = delivered()
        self.assertEqual(len(first), 2)
        with open(os.path.join(maildir, "new", first[0]), "rb") as f:
            self.assertIn(b"Subject: ", f.read())
        # The second run fetches nothing, and the mailbox is kept.
        p = subprocess.run(args, capture_output=True, timeout=120 * SCALE)
        self.assertEqual(p.returncode, 0, p.stderr.decode("latin-1")[-3000:])
        self.assertEqual(delivered(), first)
        g = login(self.port, "gina", "Gina-Pass-6", timeout=180)
        self.assertEqual(g.stat()[0], 2)
        g.quit()

    def test_login_deadline_and_silent_client(self):
        self.deadline_thread.join(200 * SCALE)
        r = self.deadline_result
        self.assertNotIn("error", r, r)
        self.assertTrue(r["greeting"].startswith("+OK POP3 server at"))
        self.assertEqual(r["active_last"], "-ERR Timeout waiting for login")
        self.assertGreater(r["active_after"], 55)
        self.assertTrue(r["active_closed"])
        self.assertTrue(r["silent_closed"])
        # Whichever comes first: the stream's time-out closes without a reply, the deadline with one.
        self.assertIn(r["silent_rest"], (b"", b"-ERR Timeout waiting for login\r\n"))
        self.assertGreater(r["silent_after"], 55)


class POP3DeleteOnAnyEnd(unittest.TestCase):
    """With "SET_POP3ConformDELEtoRFC" = 0 a session that ends without QUIT still deletes what DELE
    marked."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-pop3-dele")
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(FIXTURE) as f, open(fixture, "w") as out:
            out.write(f.read() + EXTRA_FIXTURE)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port()
        cls.stack.set_ports(("MGP Proxy", "SMTP", "IMAP4", "IMAP4/tls", "POP3/tls", "LDAP",
                             "LDAP/tls", "FTP"))
        cls.stack.set("listener POP3.plain_port %d" % cls.port)
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nSET_POP3ConformDELEtoRFC = 0\n")
        cls.stack.wait_listening(cls.port, "the POP3 listener")

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        cls.tmp.cleanup()

    def test_dropped_connection_deletes_the_marked_message(self):
        p = login(self.port, "erin", "Erin-Pass-5")
        uids = [r.split()[1] for r in p.uidl()[1]]
        self.assertEqual(len(uids), 3)
        p.dele(3)
        drop(p)

        def gone():
            q = login(self.port, "erin", "Erin-Pass-5")
            now = [r.split()[1] for r in q.uidl()[1]]
            q.quit()
            return now == uids[:2]
        # The clean-up runs when the server notices the closed connection.
        wait_for(gone, 20, "the marked message to be deleted")


class POP3CrashReport(unittest.TestCase):
    """A session that faults (on purpose, through the test hook "ZR_TEST_POP3_FAULT_STEP") while
    RETR writes a message leaves the session's state in the crash report, client text escaped."""

    def test_fault_in_retr_writes_the_session_state(self):
        tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-pop3-crash")
        self.addCleanup(tmp.cleanup)
        fixture = os.path.join(tmp.name, "fixture.txt")
        with open(FIXTURE) as f, open(fixture, "w") as out:
            out.write(f.read() + EXTRA_FIXTURE)
        stack = harness.Stack(tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        self.addCleanup(stack.stop)
        stack.start_core()
        port = free_port()
        stack.set_ports(("MGP Proxy", "SMTP", "IMAP4", "IMAP4/tls", "POP3/tls", "LDAP",
                         "LDAP/tls", "FTP"))
        stack.set("listener POP3.plain_port %d" % port)
        # Step 22: the message's text has been read and its files are about to be written.
        os.environ["ZR_TEST_POP3_FAULT_STEP"] = "22"
        try:
            gw = stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n")
        finally:
            del os.environ["ZR_TEST_POP3_FAULT_STEP"]
        stack.wait_listening(port, "the POP3 listener")
        c = Raw(port)
        self.assertTrue(c.line().startswith("+OK"))
        c.send("USER demo\r\n")
        c.line()
        c.send("PASS demo-pass\r\n")
        self.assertTrue(c.line().startswith("+OK"))
        # Message 2 is "Styled text": body "Bold and italic words.", 12 bytes of style data. The
        # command line carries control characters and a quote after the number.
        c.send(b"RETR 2 \x01\x1b[2J\"x\\y\r\n")
        c.closed()  # the fault ends the process, and with it the connection
        rc = gw.wait(60 * SCALE)
        c.close()
        # The crash handler ends the process with the fault's own signal once the report is
        # written; any other end (a sanitizer stopping it first, an exit) leaves no report.
        self.assertEqual(rc, -signal.SIGSEGV, stack.log()[-3000:])
        rpt_path = os.path.join(stack.home, "zaruvevu.RPT")
        self.assertTrue(os.path.exists(rpt_path), stack.log()[-3000:])
        with open(rpt_path, "rb") as f:
            rpt = f.read()
        at = rpt.find(b"Crash diagnostics for 0x")
        self.assertGreaterEqual(at, 0, rpt[-3000:])
        diag = rpt[at:]
        lines = [l.strip() for l in diag.replace(b"\r", b"").split(b"\n")]
        fields = {}
        for l in lines:
            if b": " in l:
                k, v = l.split(b": ", 1)
                fields.setdefault(k, []).append(v)
        self.assertNotIn(fields[b"pRFCMsg"][0], (b"(nil)", b"0x0", b"0"), diag[:600])
        self.assertEqual(fields[b"Op"], [b"22"])
        self.assertEqual(fields[b"User"], [b'"demo"'])
        # Control bytes, the quote and the backslash come out as escapes; none of them raw.
        self.assertEqual(fields[b"Command"], [b'"RETR 2 \\x01\\x1B[2J\\x22x\\x5Cy"'])
        self.assertNotIn(b"\x01", diag)
        self.assertNotIn(b"\x1b", diag)
        self.assertEqual(fields[b"StyleData"], [b"000100000005000c00010002"])
        self.assertEqual(b"".join(fields[b"Body"]), "Bold and italic words.".encode().hex().encode())


if __name__ == "__main__":
    unittest.main()
