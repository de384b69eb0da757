#!/usr/bin/env python3
"""The POP3 collector end to end: coresrv, the gateway and Dovecot's POP3 server on loopback. The
demo user's external account is a Dovecot mailbox of 20 messages; the core server's schedule
("gateway schedule") makes the gateway collect them into demo's mailbox, where they are read back
over the gateway's own POP3 service: the bodies as they were, the trace headers added, the remote
mailbox empty afterwards. With the core server told to leave incoming mail unconfirmed, every
message stays on the POP3 server and none is filed; the next run files each one once. Scripted
servers (socketserver) send what a collector must survive: an 8 KB greeting, answers without
octet counts, lines of 100 KB, a message without its final dot, a close after the first command.

Usage: pop3_collect_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email
import email.policy
import os
import poplib
import re
import socketserver
import sys
import tempfile
import threading
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
sys.path.insert(0, HERE)
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
import collect_testlib  # noqa: E402
import dovecot_peer  # noqa: E402

REMOTE_USER, REMOTE_PASS = "demo.ext", "Ext-Pass-7"
poplib._MAXLINE = 1 << 20  # demo's collected lines of 100 KB are read back
GATEWAY_CONFIG = ("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_POP3Msg = 3\nDBG_POP3Cln = 2\n" +
                  collect_testlib.BATCH_DEBUG)


def message(tag, i):
    """Message i of a batch: a header, and a body with what a POP3 transfer must carry as it is:
    lines that begin with dots (stuffed on the wire), an empty line, a long line, tabs."""
    subject = "Collected %s%02d" % (tag, i)
    body = ("Body of message %d of %s.\r\n"
            ".a line that begins with a dot\r\n"
            "..two dots\r\n"
            ".\r\n"
            "\r\n"
            "\tindented with a tab\r\n"
            "%s\r\n"
            "last line %d\r\n") % (i, tag, ("long-%02d-" % i) * 120, i)
    head = ("From: Remote Sender <sender%d@remote.example>\r\n"
            "To: demo@ext.example\r\n"
            "Subject: %s\r\n"
            "Date: Thu, 01 Jan 2026 12:%02d:00 +0000\r\n"
            "Message-ID: <%s.%d@remote.example>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n") % (i, subject, i, tag, i)
    return subject, body.encode(), (head + "\r\n" + body).encode()


class POP3Collect(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not dovecot_peer.installed():
            raise unittest.SkipTest("dovecot-pop3d is not installed")
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-collect")
        try:
            cls.start()
        except BaseException:
            # What the gateway said, for the reader of a failed run.
            try:
                sys.stderr.write(cls.gateway_output()[-6000:])
            except (OSError, AttributeError):
                pass
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.dovecot = dovecot_peer.Dovecot(cls.tmp.name)
        cls.dovecot.start([(REMOTE_USER, REMOTE_PASS, [])])
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(fixture, "w") as out:
            out.write(collect_testlib.seed_text(FIXTURE))
            out.write("\nextmail demo 127.0.0.1:%d|%s|%s|demo@ext.example|0|0|0\n"
                      % (cls.dovecot.port, REMOTE_USER, REMOTE_PASS))
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port()
        cls.stack.set_ports(("MGP Proxy", "SMTP", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls", "FTP", "POP3/tls"))
        cls.stack.set("listener POP3.plain_port %d" % cls.port)
        cls.stack.enable("POP3 collector")
        cls.stack.start_gateway(GATEWAY_CONFIG)
        cls.stack.wait_listening(cls.port, "the POP3 listener")
        cls.stack.wait_for(lambda: "Connection to Rivorovovu established" in cls.gateway_output(), 120,
                           "the POP3 collector to see the link")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "stack", None):
            cls.stack.stop()
        if getattr(cls, "dovecot", None):
            cls.dovecot.stop()
        cls.tmp.cleanup()

    @classmethod
    def gateway_output(cls):
        """The gateway's log file (its module lines)."""
        try:
            with open(os.path.join(cls.stack.home, "ZaruVevu.LOG"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def filed_subjects(self, tag):
        """The subjects of the messages filed for demo through the link with this tag."""
        answer = self.stack.set("filed demo")
        # Each entry " <id>:<user>:<sender>:<subject>:<categories>", every text line-safe (\xNN).
        subjects = [re.sub(r"\\x([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), s)
                    for s in re.findall(r" \d+:demo:[^ :]*:([^ :]*):", answer)]
        return [s for s in subjects if s.startswith("Collected " + tag)]

    def collect(self):
        """One run of the schedule, on a quiet gateway, waited for to its end."""
        collect_testlib.collect(self.stack, self.gateway_output)

    def setUp(self):
        # A case starts once what the cases before it set off has ended, at the gateway and at
        # the POP3 server: no session of theirs sees this case's messages.
        collect_testlib.quiet(self.stack, self.gateway_output)
        self.wait_sessions_ended()
        self.log_mark = len(self.gateway_output())

    def wait_sessions_ended(self):
        self.stack.wait_for(lambda: self.dovecot.open_sessions(REMOTE_USER) == 0, 60,
                            "the end of %s's sessions in Dovecot's log" % REMOTE_USER)

    def explain(self):
        """For a failure: the POP3 server's log and the gateway's since the case began."""
        return "\n--- Dovecot's log:\n%s\n--- the gateway's log since the case began:\n%s" % (
            self.dovecot.log_text(), self.gateway_output()[self.log_mark:])

    def demo_messages(self):
        """demo's mailbox over the gateway's POP3 service: {subject: (header lines, the text of
        its text/plain part as bytes)}."""
        p = poplib.POP3("127.0.0.1", self.port, timeout=60 * SCALE)
        try:
            p.user("demo")
            p.pass_("demo-pass")
            out = {}
            for entry in p.list()[1]:
                number = int(entry.split()[0])
                lines = p.retr(number)[1]
                raw = b"".join(l + b"\r\n" for l in lines)
                head = [l.decode("latin-1") for l in lines[:lines.index(b"")]]
                m = email.message_from_bytes(raw, policy=email.policy.compat32)
                part = next((q for q in m.walk() if q.get_content_type() == "text/plain"), None)
                text = part.get_payload(decode=True) if part is not None else b""
                out[str(m["Subject"])] = (head, text)
            p.quit()
            return out
        finally:
            p.close()

    def test_schedule_collects_every_message_and_empties_the_remote_mailbox(self):
        batch = [message("A", i) for i in range(20)]
        self.dovecot.seed(REMOTE_USER, [m[2] for m in batch], first=0)
        self.assertEqual(self.dovecot.count(REMOTE_USER), 20)
        self.collect()
        self.stack.wait_for(lambda: self.dovecot.count(REMOTE_USER) == 0 and len(self.filed_subjects("A")) == 20,
                            180, "the 20 messages filed and deleted on the POP3 server")
        self.assertEqual(sorted(self.filed_subjects("A")), sorted(m[0] for m in batch), self.explain())
        got = self.demo_messages()
        for subject, body, _ in batch:
            self.assertIn(subject, got)
            head, text = got[subject]
            self.assertEqual(text, body, subject)
            trace = "\n".join(head)
            self.assertRegex(trace, r"X-MG-POP3-Received: from 127\.0\.0\.1 \[127\.0\.0\.1\]", subject)
            self.assertRegex(trace, r"by \S* \(Rivorovovu POP3 Client v[^)]+\)", subject)
            self.assertRegex(trace, r"transient id \d+; .* [+-]\d{4}", subject)
            # The account's own address in To is the owner's Internet alias now.
            to = [h for h in head if h.lower().startswith("to:")]
            self.assertEqual(len(to), 1, subject)
            self.assertNotIn("ext.example", to[0])
            self.assertRegex(to[0], r"^To: \S+@demo\.example$")

    def test_unconfirmed_messages_stay_remote_and_are_filed_once_later(self):
        batch = [message("U", i) for i in range(20)]
        logouts = len(self.dovecot.logouts(REMOTE_USER))
        self.dovecot.seed(REMOTE_USER, [m[2] for m in batch], first=100)
        self.stack.set("unconfirmed on")
        try:
            self.collect()
            # One session retrieves every message, deletes none and logs out.
            self.wait_sessions_ended()
            runs = [(retrieved, deleted) for retrieved, deleted, _ in self.dovecot.logouts(REMOTE_USER)[logouts:]]
            self.assertEqual(runs, [(20, 0)], self.explain())
            self.assertEqual(self.dovecot.count(REMOTE_USER), 20, self.explain())
            self.assertEqual(self.filed_subjects("U"), [], self.explain())
        finally:
            self.stack.set("unconfirmed off")
        self.collect()
        self.stack.wait_for(lambda: self.dovecot.count(REMOTE_USER) == 0 and len(self.filed_subjects("U")) >= 20,
                            180, "the 20 messages filed at the next run")
        filed = self.filed_subjects("U")
        self.assertEqual(sorted(filed), sorted(m[0] for m in batch), self.explain())  # each once


class ScriptedPOP3(socketserver.StreamRequestHandler):
    """A POP3 server that plays the script of the test running (server.script): it answers each
    command the collector sends and keeps the commands (server.commands); server.ended is set when
    a connection ends."""

    def handle(self):
        srv = self.server
        try:
            srv.script(self, srv)
        except (OSError, ValueError):
            pass
        finally:
            srv.ended.set()

    def send(self, text):
        self.wfile.write(text.encode("latin-1") if isinstance(text, str) else text)
        self.wfile.flush()

    def command(self):
        line = self.rfile.readline(65536)
        if not line:
            raise ValueError("closed")
        text = line.decode("latin-1").rstrip("\r\n")
        self.server.commands.append(text.split(" ")[0].upper() if text.upper().startswith("PASS") else text)
        return text


LONG_LINE = "L" * (100 * 1024)


def login(h):
    """Greeting (8 KB, without a timestamp), no CAPA, USER and PASS."""
    h.send("+OK " + "g" * 8192 + "\r\n")
    h.command()
    h.send("-ERR no capabilities\r\n")
    h.command()
    h.send("+OK\r\n")
    h.command()
    h.send("+OK\r\n")


def long_lines(h, srv):
    login(h)
    h.command()
    h.send("+OK 1\r\n")                       # STAT without octets
    h.command()
    h.send("-ERR unknown command\r\n")        # no UIDL
    h.command()
    h.send("+OK\r\n")                         # RETR without octets
    h.send("Subject: Faulty long\r\n\r\n" + LONG_LINE + "\r\n.." + LONG_LINE + "\r\n.\r\n")
    while True:
        c = h.command()
        h.send("+OK\r\n")
        if c == "QUIT":
            return


def cut_short(h, srv):
    login(h)
    h.command()
    h.send("+OK 1 40\r\n")
    h.command()
    h.send("-ERR unknown command\r\n")        # no UIDL
    h.command()
    h.send("+OK 40 octets\r\nSubject: Faulty cut\r\n\r\nhalf a body\r\n")  # no final "."


def close_each(h, srv):
    h.send("+OK\r\n")
    h.command()                                 # CAPA, then the server is gone


def offer_kept(h, srv, close_after_dot):
    """One message with its UIDL; with close_after_dot the connection ends right after the
    message's final dot, before the collector could answer it with DELE."""
    login(h)
    body = "Subject: Collected dotclose 0\r\nMessage-ID: <dot-close@ext.example>\r\n\r\nfiled once\r\n"
    while True:
        c = h.command()
        if c == "STAT":
            h.send("+OK 1 %d\r\n" % len(body))
        elif c == "UIDL":
            h.send("+OK\r\n1 uid-dot-close-1\r\n.\r\n")
        elif c == "RETR 1":
            h.send("+OK %d octets\r\n%s.\r\n" % (len(body), body))
            if close_after_dot:
                return
        elif c == "QUIT":
            h.send("+OK\r\n")
            return
        else:
            h.send("+OK\r\n")


def close_after_dot(h, srv):
    offer_kept(h, srv, True)


def offer_again(h, srv):
    offer_kept(h, srv, False)


class POP3CollectFaultyServers(unittest.TestCase):
    """Servers that send what a collector must survive: an 8 KB greeting, answers without octet
    counts, lines of 100 KB, a message without its final dot, a close after the first command."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-faulty")
        cls.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), ScriptedPOP3)
        cls.server.daemon_threads = True
        cls.server.commands, cls.server.ended, cls.server.script = [], threading.Event(), close_each
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(fixture, "w") as out:
            out.write(collect_testlib.seed_text(FIXTURE))
            out.write("\nextmail demo 127.0.0.1:%d|demo.ext|Ext-Pass-7|demo@ext.example|0|0|0\n"
                      % cls.server.server_address[1])
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        try:
            cls.stack.start_core()
            cls.port = free_port()
            cls.stack.set_ports(("MGP Proxy", "SMTP", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls", "FTP", "POP3/tls"))
            cls.stack.set("listener POP3.plain_port %d" % cls.port)
            cls.stack.enable("POP3 collector")
            cls.stack.start_gateway(GATEWAY_CONFIG)
            cls.stack.wait_listening(cls.port, "the POP3 listener")
            cls.stack.wait_for(lambda: "Connection to Rivorovovu established" in cls.gateway_output(),
                               120, "the POP3 collector to see the link")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        cls.server.shutdown()
        cls.server.server_close()
        cls.tmp.cleanup()

    filed_subjects = POP3Collect.filed_subjects
    demo_messages = POP3Collect.demo_messages
    gateway_output = classmethod(POP3Collect.gateway_output.__func__)

    def play(self, script):
        """Runs one collection against the script; the commands the collector sent."""
        collect_testlib.quiet(self.stack, self.gateway_output)
        self.server.commands, self.server.script = [], script
        self.server.ended.clear()
        collect_testlib.collect(self.stack, self.gateway_output)
        self.stack.wait_for(self.server.ended.is_set, 120, "the collector's connection to end")
        return self.server.commands

    def test_long_greeting_and_lines_without_octets(self):
        commands = self.play(long_lines)
        # UIDL is asked for though CAPA was refused.
        self.assertEqual(commands[:6], ["CAPA", "USER demo.ext", "PASS", "STAT", "UIDL", "RETR 1"])
        self.stack.wait_for(lambda: "QUIT" in self.server.commands, 60, "QUIT")
        self.assertIn("DELE 1", self.server.commands)
        got = self.demo_messages()
        self.assertIn("Faulty long", got)
        text = got["Faulty long"][1]
        # Both 100 KB lines, the second without its transparency dot only: nothing lost. (The
        # gateway's POP3 service writes them back in lines of at most 998 characters.)
        joined = text.replace(b"\r\n", b"")
        self.assertEqual(len(joined), 2 * len(LONG_LINE) + 1)
        self.assertTrue(joined == (LONG_LINE + "." + LONG_LINE).encode(), joined[:40])

    def test_message_without_final_dot_is_not_filed_nor_deleted(self):
        commands = self.play(cut_short)
        self.assertNotIn("DELE 1", commands)
        self.assertNotIn("Faulty cut", self.demo_messages())

    def test_a_message_whose_connection_ends_after_its_dot_is_filed_once(self):
        # The server goes as soon as the message is sent: the core server files it after the
        # connection has ended, and the collector keeps its UIDL; the next collection finds it
        # filed already and only deletes it.
        self.play(close_after_dot)
        self.stack.wait_for(lambda: "Collected dotclose 0" in self.filed_subjects("dotclose"), 60, "the message filed")
        commands = self.play(offer_again)
        self.stack.wait_for(lambda: "QUIT" in self.server.commands, 60, "QUIT")
        self.assertIn("DELE 1", commands)
        self.assertNotIn("RETR 1", commands)
        self.assertEqual(self.filed_subjects("dotclose"), ["Collected dotclose 0"])

    def test_server_closing_after_the_first_command(self):
        commands = self.play(close_each)
        self.assertEqual(commands, ["CAPA"])  # no login attempted on the closed connection


if __name__ == "__main__":
    unittest.main()
