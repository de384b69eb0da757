#!/usr/bin/env python3
"""The SMTP server end to end: the gateway on the core-server stand-in, on loopback and free ports,
driven by Python's smtplib, plain sockets and openssl s_client on the relay, submission and
implicit-TLS ports: greetings, EHLO and HELO with their extension lines, STARTTLS, the simple
commands, the invalid-command budget, the session limits and hostile input; mail transactions
whose messages are read back over POP3 and compared with what was sent, relay copies in the
gateway's own mailbox.

Usage: smtp_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import email
import email.policy
import os
import poplib
import signal
import sqlite3
import time
import zlib
import re
import smtplib
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
import icap_peer  # noqa: E402

HOST = "mail.demo.example"
# The session limits of the local settings: three relay and submission sessions at once, two from
# one address.
MAX_SESSIONS = 3
PER_ADDRESS = 2
# A Filters document of our own: a host name listed as spam. The seed's mail rules, and two of
# ours: a subject that costs the client a strike, and one that blacklists it for a minute.
EXTRA_FIXTURE = """
object 61010 125 DOCUMENT Filters.smtp
data 61010 6 text *.spammer.example\n
data 180 6 text # Mail rules.\\nSubject: "*[bulk]*" REDIRECT bulk@demo.example\\n""" \
    """X-Spam-Flag: "YES" SPAM; LOG spam flagged by the sender's filter\\n""" \
    """Subject: "*strike-me*" STRIKE\\nSubject: "*blacklist-me*" BLACKLIST 60\\n
"""


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


class Raw(harness.LineClient):
    """A plain client socket reading the server's lines as text."""

    def __init__(self, port, source=None, timeout=20):
        super().__init__(port, timeout=timeout * SCALE, source=source)

    def line(self):
        return super().line().decode("latin-1")

    def reply(self):
        """The lines of one (multi-line) reply."""
        lines = [self.line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line())
        return lines

    def ask(self, text):
        self.send(text)
        return self.reply()

    def send_bytes(self, data):
        self.sock.sendall(data)


class SMTPGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-smtp")
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(FIXTURE) as f, open(fixture, "w") as out:
            out.write(f.read() + EXTRA_FIXTURE)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port()
        cls.sub_port = free_port((cls.port,))
        cls.sec_port = free_port((cls.port, cls.sub_port))
        cls.pop_port = free_port((cls.port, cls.sub_port, cls.sec_port))
        cls.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP",
                             "LDAP/tls", "FTP"), taken=(cls.pop_port,))
        cls.stack.set("listener POP3.plain_port %d" % cls.pop_port)
        for line in ("listener SMTP.plain_port %d" % cls.port,
                     "listener SMTP Submission.plain_port %d" % cls.sub_port,
                     "listener SMTP Secure.plain_port %d" % cls.sec_port,
                     # STARTTLS offered on the relay port.
                     "field 111 1524 -1 short 2",
                     "field 111 1525 -1 text server",
                     "field 110 1020 -1 text " + HOST):
            cls.stack.set(line)
        # Strikes and blocks count against loopback addresses here (spared unless asked for).
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nSET_MaxSMTPin = %d\nSET_SMTPPerIPLimit = %d\n"
                                "SET_BlockLoopback = 1\n[Debug]\nDBG_SMTPCon = 3\n" % (MAX_SESSIONS, PER_ADDRESS))
        for port, what in ((cls.port, "SMTP"), (cls.sub_port, "submission"), (cls.sec_port, "SMTPS"),
                           (cls.pop_port, "POP3")):
            cls.stack.wait_listening(port, "the %s listener" % what)
        cls.ca = cls.stack.ca_file

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def connect(self, port=None, source=None):
        """A plain client that has read its 220 greeting (waiting while sessions of earlier cases
        still end and count against the limits)."""
        port = port or self.port

        def greeted():
            c = Raw(port, source=source)
            g = c.line()
            if g.startswith("220 "):
                return (c, g)
            c.close()
            return None
        c, g = wait_for(greeted, 20, "a greeting")
        self.addCleanup(c.close)
        return c, g

    def verifying(self):
        return ssl.create_default_context(cafile=self.ca)

    def tls_greeting(self, source=None):
        """The first reply on the implicit-TLS port, over a certificate that verifies."""
        with socket.create_connection(("127.0.0.1", self.sec_port), timeout=20 * SCALE,
                                      source_address=(source, 0) if source else None) as s:
            with self.verifying().wrap_socket(s, server_hostname="localhost") as t:
                data = b""
                while b"\r\n" not in data:
                    chunk = t.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                return data.decode()

    # ---- greetings and EHLO ----

    def test_greetings_name_the_kind_of_server(self):
        _, g = self.connect()
        self.assertEqual(g, "220 %s Rivorovovu ESMTP Mail Server v16.2 ready" % HOST)
        _, g = self.connect(self.sub_port, source="127.0.0.2")
        self.assertEqual(g, "220 %s Rivorovovu SMTP Submission Server v16.2 ready" % HOST)
        # Implicit TLS: the handshake first, then the same greeting as the relay port's.
        self.assertEqual(self.tls_greeting(source="127.0.0.3"),
                         "220 %s Rivorovovu ESMTP Mail Server v16.2 ready\r\n" % HOST)

    def test_ehlo_lists_the_extensions_in_order(self):
        c, _ = self.connect()
        self.assertEqual(c.ask("EHLO client.example"), [
            "250-%s Hello client.example (127.0.0.1), pleased to meet you" % HOST,
            "250-PIPELINING",
            "250-AUTH=CRAM-MD5",
            "250-AUTH CRAM-MD5",
            "250-STARTTLS",
            "250-ENHANCEDSTATUSCODES",
            "250 8BITMIME",
        ])
        # A second EHLO starts again and is answered like the first; a lower-case one too.
        self.assertEqual(c.ask("ehlo other.example")[0],
                         "250-%s Hello other.example (127.0.0.1), pleased to meet you" % HOST)
        # HELO after a greeting uses the budget and names the command word.
        self.assertEqual(c.ask("helo again.example"), ["503 5.5.1 Already said HELO"])

    def test_helo_answers_in_one_line_and_without_a_name_shows_the_address(self):
        c, _ = self.connect()
        self.assertEqual(c.ask("HELO"), ["250 %s Hello [127.0.0.1], pleased to meet you" % HOST])
        c, _ = self.connect()
        self.assertEqual(c.ask("HELO  client.example  extra"),
                         ["250 %s Hello client.example (127.0.0.1), pleased to meet you" % HOST])

    def test_starttls_then_greet_again_with_login_mechanisms(self):
        # Sessions of earlier cases may still be ending and fill the limit for a moment.
        s = wait_for(lambda: self.smtp_client("127.0.0.1"), 20, "an SMTP greeting")
        self.addCleanup(s.close)
        code, _ = s.ehlo()
        self.assertEqual(code, 250)
        self.assertTrue(s.has_extn("starttls"))
        code, text = s.starttls(context=self.verifying())
        self.assertEqual((code, text), (220, b"2.7.0 Ready to start TLS"))
        code, text = s.ehlo()
        self.assertEqual(code, 250)
        # Under TLS: LOGIN and PLAIN join CRAM-MD5, STARTTLS is no longer offered.
        lines = s.ehlo_resp.split(b"\n")
        self.assertIn(b"AUTH=CRAM-MD5 LOGIN PLAIN", lines)
        self.assertIn(b"AUTH CRAM-MD5 LOGIN PLAIN", lines)
        self.assertFalse(s.has_extn("starttls"))
        self.assertEqual(s.noop(), (250, b"2.5.0 NOOP complete"))
        self.assertEqual(s.docmd("STARTTLS"), (500, b"5.5.2 Command not recognized: STARTTLS"))
        self.assertEqual(s.quit()[0], 221)

    def test_text_sent_behind_starttls_is_never_read_as_a_command(self):
        c, _ = self.connect()
        c.ask("EHLO client.example")
        # The NOOP rides in the same packet as STARTTLS: it must not be answered inside TLS.
        c.send_bytes(b"STARTTLS\r\nNOOP\r\n")
        self.assertEqual(c.line(), "220 2.7.0 Ready to start TLS")
        t = self.verifying().wrap_socket(c.sock, server_hostname="localhost")
        t.sendall(b"EHLO client.example\r\n")
        data = b""
        while not data.endswith(b"250 8BITMIME\r\n"):
            chunk = t.recv(4096)
            if not chunk:
                break
            data += chunk
        first = data.split(b"\r\n")[0].decode()
        self.assertEqual(first, "250-%s Hello client.example (127.0.0.1), pleased to meet you" % HOST)
        self.assertNotIn(b"NOOP complete", data)
        t.close()

    def test_failed_tls_handshake_goes_back_to_plain_text(self):
        c, _ = self.connect(source="127.0.0.60")
        c.ask("EHLO client.example")
        c.send("STARTTLS")
        self.assertEqual(c.line(), "220 2.7.0 Ready to start TLS")
        # No handshake follows: the client speaks on in clear. What it sent is no command, the
        # session stays plain and says so with 454 (after the TLS alert, if one was sent).
        c.send("VRFY postmaster")
        line = c.line()
        self.assertTrue(line.endswith("454 5.5.0 TLS not available due to temporary reason"), repr(line))
        prefix = line[:-len("454 5.5.0 TLS not available due to temporary reason")]
        self.assertTrue(prefix == "" or prefix.startswith("\x15\x03"), repr(prefix))
        self.assertEqual(c.ask("NOOP"), ["250 2.5.0 NOOP complete"])
        ehlo = c.ask("EHLO client.example")
        self.assertEqual(ehlo[0], "250-%s Hello client.example (127.0.0.60), pleased to meet you" % HOST)
        self.assertIn("250-STARTTLS", ehlo)
        # A second STARTTLS with a real handshake works on the same connection.
        c.send("STARTTLS")
        self.assertEqual(c.line(), "220 2.7.0 Ready to start TLS")
        self.assertEqual(c.buf, b"")
        t = self.verifying().wrap_socket(c.sock, server_hostname="localhost")
        t.sendall(b"NOOP\r\n")
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = t.recv(4096)
            if not chunk:
                break
            data += chunk
        self.assertEqual(data, b"250 2.5.0 NOOP complete\r\n")
        t.close()

    def test_starttls_refusals(self):
        c, _ = self.connect()
        self.assertEqual(c.ask("STARTTLS now"), ["501 5.5.4 Syntax error (no parameters allowed)"])
        # Submission in the seed has TLS mode 1 (required): VRFY asks for STARTTLS first.
        c, _ = self.connect(self.sub_port)
        self.assertEqual(c.ask("VRFY postmaster"), ["523 5.7.10 Must issue a STARTTLS command first"])

    def test_openssl_starttls(self):
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, "-starttls", "smtp",
                            "-CAfile", self.ca, "-verify_return_error", "-verify_hostname", "localhost", "-quiet"],
                           input=b"EHLO client.example\r\nQUIT\r\n", capture_output=True, timeout=30 * SCALE)
        out = r.stdout.decode("latin-1")
        self.assertIn("250-AUTH CRAM-MD5 LOGIN PLAIN", out)
        self.assertIn("221 2.0.0 %s closing connection" % HOST, out)

    # ---- simple commands ----

    def test_simple_commands(self):
        c, _ = self.connect()
        cases = [
            ("NOOP", "250 2.5.0 NOOP complete"),
            ("noop with words", "250 2.5.0 NOOP complete"),
            ("RSET", "250 2.5.0 Reset state"),
            ("VRFY  Postmaster", "250 2.1.5 Postmaster <postmaster@%s>" % HOST),
            ("VRFY bob", "252 2.5.0 Cannot VRFY user, but will accept message and attempt delivery"),
            ("VRFY", "500 5.5.2 Command not recognized: VRFY"),
            ("EXPN staff@demo.example", "502 5.5.1 I don't do EXPN"),
            ("TURN", "502 5.5.1 I don't do TURN"),
            ("HELP", "500 5.5.1 HELP command not supported"),
            ("mgp", "500 5.5.2 Command not recognized: mgp"),
        ]
        for command, reply in cases:
            self.assertEqual(c.ask(command), [reply], command)
        self.assertEqual(c.ask("QUIT"), ["221 2.0.0 %s closing connection" % HOST])
        self.assertTrue(c.closed())

    def test_budget_of_ten_invalid_commands(self):
        c, _ = self.connect()
        # Nine refusals are answered (HELP and a second HELO count like unknown words) ...
        c.ask("HELO client.example")
        for i in range(7):
            self.assertEqual(c.ask("BOGUS %d" % i), ["500 5.5.2 Command not recognized: BOGUS %d" % i])
        self.assertEqual(c.ask("HELP"), ["500 5.5.1 HELP command not supported"])
        self.assertEqual(c.ask("HELO again"), ["503 5.5.1 Already said HELO"])
        # ... replies that do not count leave the budget alone ...
        self.assertEqual(c.ask("EXPN x"), ["502 5.5.1 I don't do EXPN"])
        self.assertEqual(c.ask("NOOP"), ["250 2.5.0 NOOP complete"])
        # ... and the tenth closes the connection without a reply.
        c.send("BOGUS last")
        self.assertTrue(c.closed())
        self.assertEqual(c.buf, b"")

    def test_pipelined_batch_is_answered_in_order(self):
        c, _ = self.connect()
        c.ask("EHLO client.example")
        c.send_bytes(b"".join(b"NOOP %d\r\n" % i for i in range(500)) + b"RSET\r\n")
        for i in range(500):
            self.assertEqual(c.line(), "250 2.5.0 NOOP complete", i)
        self.assertEqual(c.line(), "250 2.5.0 Reset state")

    def test_long_lines_and_nuls_are_refused_whole(self):
        c, _ = self.connect()
        # 100,000 bytes ending in a command word: one refusal, no piece of it taken for NOOP.
        c.send_bytes(b"X" * 99996 + b"NOOP\r\nNOOP\r\n")
        refusal = c.line()
        self.assertTrue(refusal.startswith("500 5.5.2 Command not recognized: XXXX"), refusal[:80])
        self.assertEqual(c.line(), "250 2.5.0 NOOP complete")
        # Command lines end at CR, LF or NUL alike: a NUL between two commands separates them.
        c.send_bytes(b"NOOP\x00RSET\r\n")
        self.assertEqual(c.line(), "250 2.5.0 NOOP complete")
        self.assertEqual(c.line(), "250 2.5.0 Reset state")
        self.assertEqual(c.ask("NOOP"), ["250 2.5.0 NOOP complete"])

    def test_empty_line_that_spends_the_budget_closes_at_once(self):
        # An empty line (CR LF, or a NUL) is an unknown command like any other: as the tenth it
        # closes the connection without a reply, at once and not after the command timeout (the
        # client's read timeout is far below it), and the next client is served.
        for last in (b"\r\n", b"\x00", b"\x00\x00\x00\n"):
            c, _ = self.connect()
            c.send_bytes(b"".join(b"BOGUS %d\r\n" % i for i in range(8)) + b"\r\n")
            for i in range(8):
                self.assertEqual(c.line(), "500 5.5.2 Command not recognized: BOGUS %d" % i, last)
            self.assertEqual(c.line(), "500 5.5.2 Command not recognized: ", last)
            c.send_bytes(last)
            self.assertTrue(c.closed(), last)
            self.assertEqual(c.buf, b"", last)
            c.close()
        c, _ = self.connect()
        self.assertEqual(c.ask("NOOP"), ["250 2.5.0 NOOP complete"])

    def test_ylmf_pc_is_blocked_for_a_day(self):
        c, _ = self.connect(source="127.0.0.9")
        self.assertEqual(c.ask("EHLO ylmf-pc"), ["550 5.7.1 Sorry, your site is blocked from connecting to us"])
        self.assertTrue(c.closed())
        # The address is on the temporary block list now: the listener refuses it.
        self.assert_refused_by_listener("127.0.0.9")

    def assert_refused_by_listener(self, source):
        """A connection from source is closed without a greeting."""
        data = b""
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=20 * SCALE,
                                         source_address=(source, 0))
            self.addCleanup(s.close)
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass
        self.assertNotIn(b"220 ", data)

    def test_helo_name_in_the_spam_list_is_refused_at_once(self):
        c, _ = self.connect(source="127.0.0.11")
        self.assertEqual(c.ask("EHLO mx.spammer.example"),
                         ["550 5.7.1 Sorry, your site is blocked from connecting to us"])
        self.assertTrue(c.closed())
        c, _ = self.connect(source="127.0.0.12")
        self.assertEqual(c.ask("HELO mx.friendly.example")[0],
                         "250 %s Hello mx.friendly.example (127.0.0.12), pleased to meet you" % HOST)

    # ---- event records ----

    def events(self):
        """The event records the core server got from the gateway so far, each as its fields
        (HELO name, address, mail address, kind, detail)."""
        answer = self.stack.set("monitor-log 1000")
        out = []
        for entry in answer.split("\t")[1:]:
            text = entry.split(": ", 1)[1]
            if text.startswith("event "):
                fields = text[len("event "):].split("\\x09")
                out.append(tuple(fields + [""] * (5 - len(fields))))
        return out

    def test_refusals_reach_the_core_server_as_event_records(self):
        c, _ = self.connect(source="127.0.0.61")
        self.assertEqual(c.ask("EHLO ylmf-pc"), ["550 5.7.1 Sorry, your site is blocked from connecting to us"])
        c, _ = self.connect(source="127.0.0.62")
        c.ask("EHLO mx.spammer.example")
        c, _ = self.connect(source="127.0.0.63")
        c.ask("EHLO relay.client.example")
        c.ask("MAIL FROM:<someone@client.example>")
        self.assertEqual(c.ask("RCPT TO:<far@remote.example>"),
                         ["530 5.1.2 Relayed mail to far@remote.example not allowed"])
        # Wrong passwords (each another: one password tried again counts once) until the address
        # is struck out: the last one is answered with 421 and the close.
        s = self.tls_client("127.0.0.64")
        replies = []
        try:
            for i in range(5):
                bad = base64.b64encode(b"\0demo\0wrong-pass-%d" % i).decode()
                replies.append(s.docmd("AUTH PLAIN " + bad))
        except (smtplib.SMTPServerDisconnected, ConnectionError):
            pass
        self.assertGreater(len(replies), 1)
        self.assertLess(len(replies), 5)
        self.assertTrue(all(r == (535, b"5.7.8 Authentication failed") for r in replies[:-1]), replies)
        self.assertEqual(replies[-1][0], 421, replies)
        want = [
            ("ylmf-pc", "127.0.0.61", "", "Host", ""),
            ("mx.spammer.example", "127.0.0.62", "", "Host", ""),
            ("relay.client.example", "127.0.0.63", "someone@client.example", "RelayReject", "far@remote.example"),
            ("client.example", "127.0.0.64", "", "StrikeOut", ""),
        ]
        got = wait_for(lambda: (lambda e: e if all(w in e for w in want) else None)(self.events()), 20,
                       "the event records")
        for w in want:
            self.assertEqual(got.count(w), 1, w)

    def test_mail_rule_strikes_and_blacklisting_raise_events(self):
        def subjects():
            return [email.message_from_bytes(raw, policy=email.policy.default)["subject"]
                    for raw in self.pop_messages()]

        def send(source, word):
            s = wait_for(lambda: self.smtp_client(source), 20, "an SMTP greeting")
            try:
                s.ehlo()
                data, _, subject = self.message(word)
                code, text = self.send_with(s, data)
                return code, text, subject
            finally:
                s.close()
        # A strike per message: each is taken while the address has chances left; the one that
        # uses up the last is refused, and only that one raises the event.
        replies = []
        for _ in range(10):
            code, text, subject = send("127.0.0.71", "strike-me")
            replies.append((code, text, subject))
            if code != 250:
                break
        self.assertGreater(len(replies), 1, replies)
        self.assertEqual(replies[-1][:2], (550, b"5.7.1 Strikeout: sorry!"))
        self.assertTrue(all(r[0] == 250 for r in replies[:-1]), replies)
        # Blacklisted by a rule: refused at the end of the data, then turned away at connect.
        code, text, blacklisted = send("127.0.0.72", "blacklist-me")
        self.assertEqual((code, text), (550, b"5.7.1 You're blacklisted, sorry"))
        self.assert_refused_by_listener("127.0.0.72")
        want = [
            ("client.example", "127.0.0.71", "sender@client.example", "MailRule", "Struck out, blacklisted"),
            ("client.example", "127.0.0.72", "sender@client.example", "MailRule", "BlackListed"),
        ]
        got = wait_for(lambda: (lambda e: e if all(w in e for w in want) else None)(self.events()), 20,
                       "the mail-rule events")
        for w in want:
            self.assertEqual(got.count(w), 1, w)
        # What was taken is filed; the refused messages are not.
        filed = subjects()
        for _, _, subject in replies[:-1]:
            self.assertIn(subject, filed)
        self.assertNotIn(replies[-1][2], filed)
        self.assertNotIn(blacklisted, filed)

    # ---- AUTH ----

    def smtp_client(self, source, port=None):
        """smtplib connected from source, None while the session limit turns it away."""
        try:
            return smtplib.SMTP("127.0.0.1", port or self.port, local_hostname="client.example", timeout=30 * SCALE,
                                source_address=(source, 0))
        except smtplib.SMTPConnectError:
            return None

    def tls_client(self, source=None):
        """smtplib after STARTTLS and a second EHLO; from an address of its own unless given one
        (the per-address limit counts the sessions a case keeps open). The client it gave before
        is closed: the session limit allows three at once."""
        if getattr(self, "last_tls_client", None) is not None:
            self.last_tls_client.close()
        if source is None:
            SMTPGateway.next_source = getattr(SMTPGateway, "next_source", 0) + 1
            source = "127.0.1.%d" % SMTPGateway.next_source
        s = wait_for(lambda: self.smtp_client(source), 20, "an SMTP greeting")
        self.addCleanup(s.close)
        s.ehlo()
        s.starttls(context=self.verifying())
        s.ehlo()
        self.last_tls_client = s
        return s

    def test_auth_plain_login_and_cram_md5_log_in_as_the_user(self):
        plain = base64.b64encode(b"\0demo\0demo-pass").decode()
        # PLAIN with the initial response; an authorisation identity before the user name.
        s = self.tls_client()
        self.assertEqual(s.docmd("AUTH PLAIN " + plain), (235, b"2.7.0 Authentication successful"))
        self.assertEqual(s.docmd("AUTH PLAIN " + plain), (503, b"5.5.1 Command not allowed at this time"))
        s = self.tls_client()
        with_authz = base64.b64encode(b"admin\0demo\0demo-pass").decode()
        self.assertEqual(s.docmd("AUTH PLAIN " + with_authz)[0], 235)
        # PLAIN without it: "334 " and the response on the next line.
        s = self.tls_client()
        self.assertEqual(s.docmd("AUTH PLAIN"), (334, b""))
        self.assertEqual(s.docmd(plain)[0], 235)
        # LOGIN, in two steps and with the user name on the command line.
        s = self.tls_client()
        self.assertEqual(s.docmd("AUTH LOGIN"), (334, b"VXNlcm5hbWU6"))
        self.assertEqual(s.docmd(base64.b64encode(b"demo").decode()), (334, b"UGFzc3dvcmQ6"))
        self.assertEqual(s.docmd(base64.b64encode(b"demo-pass").decode())[0], 235)
        s = self.tls_client()
        self.assertEqual(s.docmd("AUTH LOGIN " + base64.b64encode(b"demo").decode()), (334, b"UGFzc3dvcmQ6"))
        self.assertEqual(s.docmd(base64.b64encode(b"demo-pass").decode())[0], 235)
        # smtplib's own login picks CRAM-MD5, which the core server checks from the digest alone.
        s = self.tls_client()
        self.assertEqual(s.login("demo", "demo-pass"), (235, b"2.7.0 Authentication successful"))

    def test_mgp_only_for_authenticated_clients_and_frames_not_the_products_are_refused(self):
        # A client that is neither trusted nor logged in: the command is unknown.
        c, _ = self.connect()
        c.ask("EHLO client.example")
        self.assertEqual(c.ask("MAIL FROM:<x@client.example>")[0][:3], "250")
        self.assertEqual(c.ask("RCPT TO:<demo@demo.example>")[0][:3], "250")
        self.assertEqual(c.ask("MGP"), ["500 5.5.2 Command not recognized: MGP"])
        self.assertEqual(c.ask("RSET"), ["250 2.5.0 Reset state"])

        # A logged-in client gets "354 BEGIN"; a frame head that is not the product's ends the
        # transfer and the session before any of its payload is read.
        def head(length, check, cls=8):
            return struct.pack(">HHH", length, check, cls)
        cases = [
            ("wrong check word", [head(10, 10 ^ 0x5A3C ^ 1) + b"x" * 10]),
            ("the head in two reads", [head(10, 10 ^ 0x5A3C ^ 0x200)[:3], head(10, 10 ^ 0x5A3C ^ 0x200)[3:]]),
            ("65,535 bytes", [head(0xFFFF, 0xFFFF ^ 0x5A3C)]),
            ("negative as a signed length", [head(0x8000, 0x8000 ^ 0x5A3C)]),
            ("one byte over a codec message", [head(1057, 1057 ^ 0x5A3C) + b"y" * 1057]),
        ]
        for what, pieces in cases:
            with self.subTest(what):
                s = self.tls_client()
                self.assertEqual(s.login("demo", "demo-pass")[0], 235)
                self.assertEqual(s.mail("demo@demo.example")[0], 250)
                self.assertEqual(s.rcpt("alice@demo.example")[0], 250)
                self.assertEqual(s.docmd("MGP"), (354, b"BEGIN"))
                for piece in pieces:
                    s.sock.sendall(piece)
                self.assertEqual(s.getreply(), (550, b"5.5.0 Nice try, Bucko."))
                # The session ends: the server closes its end.
                try:
                    rest = s.sock.recv(100)
                except (ssl.SSLError, ConnectionResetError):
                    rest = b""
                self.assertEqual(rest, b"")

    def test_cram_md5_challenges_are_never_repeated(self):
        seen = set()
        for _ in range(3):
            s = self.tls_client()
            code, text = s.docmd("AUTH CRAM-MD5")
            self.assertEqual(code, 334)
            challenge = base64.b64decode(text).decode()
            # The one form of every service's challenge: time stamp, 64 random bits, host.
            self.assertRegex(challenge, r"^<\d{14}\.[0-9a-f]{16}@%s>$" % re.escape(HOST))
            seen.add(challenge)
            self.assertEqual(s.docmd("*"), (501, b"5.5.2 Syntax error"))
        self.assertEqual(len(seen), 3)

    def test_auth_refusals(self):
        source = "127.0.0.50"
        s = self.tls_client(source)
        bad = base64.b64encode(b"\0demo\0wrong-pass").decode()
        self.assertEqual(s.docmd("AUTH PLAIN " + bad), (535, b"5.7.8 Authentication failed"))
        # A cancelled exchange, an empty user name and a text too long for its buffer are
        # malformed: 501, with the unknown-error form for PLAIN's initial response.
        self.assertEqual(s.docmd("AUTH PLAIN *"), (501, b"5.7.0 Unknown error"))
        self.assertEqual(s.docmd("AUTH PLAIN " + base64.b64encode(b"\0\0demo-pass").decode()),
                         (501, b"5.7.0 Unknown error"))
        huge = base64.b64encode(b"\0demo\0" + b"p" * 300).decode()
        self.assertEqual(s.docmd("AUTH PLAIN " + huge), (501, b"5.7.0 Unknown error"))
        self.assertEqual(s.docmd("AUTH LOGIN"), (334, b"VXNlcm5hbWU6"))
        self.assertEqual(s.docmd("*"), (501, b"5.5.2 Syntax error"))
        self.assertEqual(s.docmd("AUTH FOO"), (504, b"5.5.4 Unrecognized authentication type"))
        # A mechanism is known by its whole name: one that only begins like PLAIN is none (on a
        # session of its own, whose budget of refused commands is whole).
        fresh = self.tls_client()
        plainx = base64.b64encode(b"\0demo\0demo-pass").decode()
        self.assertEqual(fresh.docmd("AUTH PLAINX " + plainx), (504, b"5.5.4 Unrecognized authentication type"))
        self.assertEqual(fresh.docmd("AUTH CRAM-MD5X"), (504, b"5.5.4 Unrecognized authentication type"))
        self.assertEqual(fresh.docmd("AUTH PLAIN " + plainx), (235, b"2.7.0 Authentication successful"))
        # On a plain connection the default mask allows CRAM-MD5 only.
        c, _ = self.connect(source="127.0.0.51")
        c.ask("EHLO client.example")
        self.assertEqual(c.ask("AUTH LOGIN"), ["504 5.5.4 Unrecognized authentication type"])
        self.assertEqual(c.ask("AUTH PLAIN " + base64.b64encode(b"\0demo\0demo-pass").decode()),
                         ["504 5.5.4 Unrecognized authentication type"])

    # ---- what the session refuses, and its bounds ----

    def test_what_is_offered_is_taken(self):
        """Each EHLO offers the AUTH mechanisms that AUTH then takes: none on submission before
        STARTTLS (where AUTH asks for STARTTLS first), CRAM-MD5 on the relay port in clear."""
        c, _ = self.connect(self.sub_port, source="127.0.4.1")
        ehlo = c.ask("EHLO client.example")
        self.assertIn("250-STARTTLS", ehlo)
        self.assertEqual([l for l in ehlo if "AUTH" in l], [])
        self.assertEqual(c.ask("AUTH CRAM-MD5"), ["523 5.7.10 Must issue a STARTTLS command first"])
        s = wait_for(lambda: self.smtp_client("127.0.4.2", self.sub_port), 20, "a submission greeting")
        self.addCleanup(s.close)
        s.ehlo()
        s.starttls(context=self.verifying())
        s.ehlo()
        self.assertEqual(set(s.esmtp_features.get("auth", "").split()), {"CRAM-MD5", "LOGIN", "PLAIN"})
        self.assertEqual(s.login("demo", "demo-pass")[0], 235)
        c, _ = self.connect(source="127.0.4.3")
        self.assertIn("250-AUTH CRAM-MD5", c.ask("EHLO client.example"))
        self.assertEqual(c.ask("AUTH CRAM-MD5")[0][:4], "334 ")

    def test_session_bounds(self):
        """Input the session refuses, row by row: what the client is told and whether the
        connection stays."""
        def unterminated_paths(c):
            c.ask("EHLO client.example")
            for line in ("MAIL FROM:<unterminated", "MAIL FROM:unterminated>", "MAIL FROM:<",
                         "MAIL FROM:<a@client.example BODY=8BITMIME"):
                self.assertEqual(c.ask(line), ["501 5.1.7 Invalid sender address"], line)
            # The refusals cost nothing of the budget and leave the state: a good path is taken.
            self.assertEqual(c.ask("MAIL FROM:<a@client.example>"), ["250 2.1.0 a@client.example... Sender ok"])

        def recipients_past_the_cap(c):
            c.ask("EHLO client.example")
            c.ask("MAIL FROM:<sender@client.example>")
            c.send_bytes(b"".join(b"RCPT TO:<demo@demo.example>\r\n" for _ in range(1002)))
            for i in range(1000):
                self.assertEqual(c.line(), "250 2.1.5 demo@demo.example... Recipient ok", i)
            # Temporary: the client sends the rest in another transaction.
            self.assertEqual(c.line(), "452 4.5.3 Too many recipients")
            self.assertEqual(c.line(), "452 4.5.3 Too many recipients")
            self.assertEqual(c.ask("RSET"), ["250 2.5.0 Reset state"])
            # A new transaction counts from nothing.
            c.ask("MAIL FROM:<sender@client.example>")
            self.assertEqual(c.ask("RCPT TO:<demo@demo.example>"), ["250 2.1.5 demo@demo.example... Recipient ok"])

        def unknown_recipients_spend_the_budget(c):
            c.ask("EHLO client.example")
            c.ask("MAIL FROM:<sender@client.example>")
            for i in range(9):
                reply = c.ask("RCPT TO:<nobody%d@demo.example>" % i)
                self.assertEqual(reply[0][:10], "550 5.1.1 ", reply)
            # The tenth probe ends the connection without a reply.
            c.send("RCPT TO:<nobody9@demo.example>")
            self.assertTrue(c.closed())
            self.assertEqual(c.buf, b"")

        def huge_header_line(c):
            c.ask("EHLO client.example")
            c.ask("MAIL FROM:<sender@client.example>")
            c.ask("RCPT TO:<demo@demo.example>")
            self.assertEqual(c.ask("DATA")[0][:4], "354 ")
            c.send_bytes(b"Subject: big header\r\nX-Big: " + b"h" * (1 << 20) + b"\r\n\r\nbody\r\n.\r\n")
            # The message is at fault: a permanent refusal, never "try again".
            self.assertEqual(c.reply(), ["552 5.3.4 Message header too long"])
            self.assertEqual(c.ask("NOOP"), ["250 2.5.0 NOOP complete"])

        def handshake_that_fails(payload, wait, told):
            def row(c):
                # Submission requires TLS: once the handshake has failed, or has not ended within
                # the handshake limit (30 s), nothing can follow in clear and the session ends. A
                # client that spoke on in clear is told why; one that began a TLS handshake reads
                # no clear text after it.
                c.ask("EHLO client.example")
                self.assertEqual(c.ask("STARTTLS"), ["220 2.7.0 Ready to start TLS"])
                c.sock.settimeout(wait * SCALE)
                started = time.monotonic()
                c.send_bytes(payload)
                self.assertTrue(c.closed())
                self.assertLess(time.monotonic() - started, wait * SCALE)
                refusal = b"454 5.5.0 TLS not available due to temporary reason\r\n"
                if told:
                    self.assertTrue(c.buf.endswith(refusal), c.buf)
                else:
                    self.assertNotIn(b"454", c.buf)
            return row

        rows = [
            ("bytes that are not TLS after STARTTLS", self.sub_port,
             handshake_that_fails(b"EHLO again\r\n", 20, True)),
            ("a handshake that stalls after STARTTLS", self.sub_port,
             handshake_that_fails(b"\x16\x03\x01\x02\x00\x01", 50, False)),
            ("a sender path never closed", None, unterminated_paths),
            ("recipients past the cap", None, recipients_past_the_cap),
            ("unknown recipients spend the invalid-command budget", None, unknown_recipients_spend_the_budget),
            ("a header line of 1 MB", None, huge_header_line),
        ]
        for n, (what, port, row) in enumerate(rows):
            with self.subTest(what):
                c, _ = self.connect(port, source="127.0.4.%d" % (10 + n))
                row(c)
                c.close()

    # ---- limits before the greeting ----

    def test_per_address_limit(self):
        held = [self.connect(source="127.0.0.20")[0] for _ in range(PER_ADDRESS)]

        def refusal():
            # Sessions of earlier cases may still be ending and fill the overall limit for a moment.
            c = Raw(self.port, source="127.0.0.20")
            try:
                return c.line()
            finally:
                c.close()
        self.assertEqual(wait_for(lambda: (lambda r: r if "1018" not in r else None)(refusal()), 20, "a refusal"),
                         "421 %s Service temporarily unavailable (reason: 1100); try back later" % HOST)
        # Another address is not affected.
        self.connect(source="127.0.0.21")[0].close()
        for h in held:
            h.close()

    def test_session_limit_counts_relay_and_submission_only(self):
        held = [self.connect(source="127.0.0.3%d" % i)[0] for i in range(MAX_SESSIONS - 1)]
        held.append(self.connect(self.sub_port, source="127.0.0.39")[0])
        c = Raw(self.port, source="127.0.0.40")
        self.addCleanup(c.close)
        self.assertEqual(c.line(), "421 %s Service temporarily unavailable (reason: 1018); try back later" % HOST)
        self.assertTrue(c.closed())
        c.close()
        # The implicit-TLS port is not counted: once the refused session has ended, a session
        # there is greeted although the relay and submission sessions fill the limit.
        wait_for(lambda: self.tls_greeting(source="127.0.0.41").startswith("220 "), 20, "an SMTPS greeting")
        c = Raw(self.port, source="127.0.0.42")
        self.addCleanup(c.close)
        self.assertTrue(c.line().startswith("421 "))
        for h in held:
            h.close()


    # ---- mail transactions ----

    MESSAGE_NUMBER = 0

    def message(self, subject_word, body=None, extra=""):
        """A message with a Message-ID of its own, a dot-stuffable line, 8-bit text and a unique
        subject; its text with CR LF line ends and its Message-ID."""
        SMTPGateway.MESSAGE_NUMBER += 1
        mid = "<%s.%d.%d@client.example>" % (subject_word, os.getpid(), SMTPGateway.MESSAGE_NUMBER)
        subject = "%s %d-%d" % (subject_word, os.getpid(), SMTPGateway.MESSAGE_NUMBER)
        if body is None:
            body = "Hello demo,\r\n.a line that begins with a dot\r\n..and one with two\r\n" \
                   "Gr\u00fc\u00dfe aus K\u00f6ln\r\n"
        text = ("From: Sender <sender@client.example>\r\nTo: Demo <demo@demo.example>\r\n"
                "Subject: %s\r\nMessage-ID: %s\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n%s\r\n%s"
                % (subject, mid, extra, body))
        return text.encode("utf-8"), mid, subject

    def accepted_reply(self, mid):
        crc = zlib.crc32(mid.strip("<>").encode()) & 0xFFFFFFFF
        return re.compile(r"^2\.6\.0 %08X Message accepted, transient identifier was \d+$" % crc)

    def send_with(self, s, data, sender="sender@client.example", rcpts=("demo@demo.example",)):
        """MAIL, RCPT and DATA with smtplib's own commands: the final reply."""
        code, text = s.mail(sender, ["BODY=8BITMIME"] if s.has_extn("8bitmime") else [])
        self.assertEqual(code, 250, text)
        for r in rcpts:
            code, text = s.rcpt(r)
            self.assertEqual(code, 250, text)
        return s.data(data)

    def pop_messages(self):
        """Every message in demo's mailbox as POP3 gives it."""
        p = poplib.POP3("127.0.0.1", self.pop_port, timeout=30 * SCALE)
        try:
            p.user("demo")
            p.pass_("demo-pass")
            count = len(p.list()[1])
            out = []
            for i in range(1, count + 1):
                out.append(b"\r\n".join(p.retr(i)[1]))
            return out
        finally:
            p.quit()

    def filed(self, subject):
        """The message with this subject in demo's mailbox, parsed by Python's email package."""
        def find():
            for raw in self.pop_messages():
                m = email.message_from_bytes(raw, policy=email.policy.default)
                if m["subject"] == subject:
                    return m
            return None
        return wait_for(find, 30, "the message %r in demo's mailbox" % subject)

    @staticmethod
    def text_of(m):
        """The plain-text body (the gateway adds an HTML alternative to what it serves)."""
        return m.get_body(preferencelist=("plain",)).get_content()

    def assert_same_message(self, filed, sent, helo, flags):
        want = email.message_from_bytes(sent, policy=email.policy.default)
        for h in ("subject", "message-id"):
            self.assertEqual(str(filed[h]), str(want[h]), h)
        self.assertEqual(filed["from"].addresses[0].addr_spec, "sender@client.example")
        self.assertEqual(filed["to"].addresses[0].addr_spec, "demo@demo.example")
        self.assertEqual(self.text_of(filed).replace("\r\n", "\n").rstrip("\n"),
                         want.get_content().replace("\r\n", "\n").rstrip("\n"))
        received = " ".join(str(v) for v in filed.get_all("received") or [])
        self.assertIn("from %s" % helo, received)
        self.assertIn("by %s (Rivorovovu Mail Server v16.2 build 16.210) with %s" % (HOST, flags), received)

    def test_mail_to_a_seeded_user_on_the_three_ports(self):
        plain = base64.b64encode(b"\0demo\0demo-pass").decode()
        cases = []
        # Relay port, no authentication, PIPELINING (smtplib sends MAIL, RCPT and DATA in turn;
        # the raw case below pipelines them).
        s = wait_for(lambda: self.smtp_client("127.0.2.1"), 20, "an SMTP greeting")
        self.addCleanup(s.close)
        s.ehlo()
        data, mid, subject = self.message("plainport")
        code, text = self.send_with(s, data)
        self.assertEqual(code, 250)
        self.assertRegex(text.decode(), self.accepted_reply(mid))
        cases.append((data, subject, "client.example (127.0.2.1)", "ESMTP"))
        # A second message on the same connection: the HELO name is forgotten after a message.
        data2, mid2, subject2 = self.message("second")
        code, text = self.send_with(s, data2)
        self.assertRegex(text.decode(), self.accepted_reply(mid2))
        cases.append((data2, subject2, "[127.0.2.1]", "ESMTP"))
        s.quit()
        # STARTTLS and AUTH PLAIN without an initial response on the relay port.
        s = self.tls_client("127.0.2.2")
        self.assertEqual(s.docmd("AUTH PLAIN"), (334, b""))
        self.assertEqual(s.docmd(plain)[0], 235)
        data, mid, subject = self.message("starttls")
        code, text = self.send_with(s, data)
        self.assertRegex(text.decode(), self.accepted_reply(mid))
        cases.append((data, subject, "client.example (127.0.2.2)", "ESMTPSA"))
        s.close()
        # Submission: STARTTLS is required, then AUTH LOGIN.
        s = wait_for(lambda: self.smtp_client("127.0.2.3", self.sub_port), 20, "a submission greeting")
        self.addCleanup(s.close)
        s.ehlo()
        s.starttls(context=self.verifying())
        s.ehlo()
        self.assertEqual(s.docmd("AUTH LOGIN " + base64.b64encode(b"demo").decode()), (334, b"UGFzc3dvcmQ6"))
        self.assertEqual(s.docmd(base64.b64encode(b"demo-pass").decode())[0], 235)
        data, mid, subject = self.message("submission")
        code, text = self.send_with(s, data)
        self.assertRegex(text.decode(), self.accepted_reply(mid))
        cases.append((data, subject, "client.example (127.0.2.3)", "ESMTPSA"))
        s.close()
        # Implicit TLS with CRAM-MD5 (smtplib's choice) and PLAIN with an initial response.
        for login in ("cram", "plain"):
            s = smtplib.SMTP_SSL("127.0.0.1", self.sec_port, local_hostname="client.example", timeout=30 * SCALE,
                                 context=self.verifying(), source_address=("127.0.2.4", 0))
            self.addCleanup(s.close)
            s.ehlo()
            if login == "cram":
                self.assertEqual(s.login("demo", "demo-pass")[0], 235)
            else:
                self.assertEqual(s.docmd("AUTH PLAIN " + plain)[0], 235)
            data, mid, subject = self.message("implicit" + login)
            code, text = self.send_with(s, data)
            self.assertRegex(text.decode(), self.accepted_reply(mid))
            cases.append((data, subject, "client.example (127.0.2.4)", "ESMTPSA"))
            s.close()
        for data, subject, helo, flags in cases:
            self.assert_same_message(self.filed(subject), data, helo, flags)

    def test_swaks_and_msmtp_on_the_three_ports(self):
        """Two packaged clients, each with only the options any user of it gives: server, port,
        TLS kind, mechanism and credentials (and the authority to trust)."""
        if subprocess.run(["sh", "-c", "command -v swaks && command -v msmtp"], capture_output=True).returncode:
            self.skipTest("swaks or msmtp missing")
        common = ["--server", "127.0.0.1", "--from", "sender@client.example", "--to", "demo@demo.example",
                  "--helo", "client.example", "--timeout", str(int(30 * SCALE)), "--pipeline",
                  "--tls-verify", "--tls-ca-path", self.ca]
        auth = ["--auth-user", "demo", "--auth-password", "demo-pass"]
        swaks = [
            ("swaksplain", "127.0.3.1", ["--port", str(self.port)], "ESMTP"),
            ("swaksstarttls", "127.0.3.2", ["--port", str(self.port), "--tls", "--auth", "PLAIN"] + auth, "ESMTPSA"),
            # As another server delivers: STARTTLS on the plain port, no login.
            ("swaksserver", "127.0.3.7", ["--port", str(self.port), "--tls"], "ESMTPS"),
            ("swakssubmission", "127.0.3.3", ["--port", str(self.sub_port), "--tls", "--auth", "LOGIN"] + auth,
             "ESMTPSA"),
            ("swaksimplicit", "127.0.3.4", ["--port", str(self.sec_port), "--tls-on-connect", "--auth", "CRAM-MD5"]
             + auth, "ESMTPSA"),
        ]
        cases = []
        for word, source, options, flags in swaks:
            data, mid, subject = self.message(word)
            path = os.path.join(self.tmp.name, word + ".eml")
            with open(path, "wb") as f:
                f.write(data)
            r = wait_for(lambda: (lambda r: r if "421 " not in r.stdout else None)(subprocess.run(
                ["swaks"] + common + ["--local-interface", source, "--data", "@" + path] + options,
                capture_output=True, text=True, errors="replace", timeout=60 * SCALE)), 30, "a session for swaks")
            self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
            self.assertRegex(r.stdout, r"<[-~] +250 " + self.accepted_reply(mid).pattern[1:-1])
            if word == "swaksplain":
                self.assertIn("250-PIPELINING", r.stdout)
            cases.append((data, subject, "client.example (%s)" % source, flags))
        # msmtp: STARTTLS with PLAIN on the relay port, implicit TLS with LOGIN.
        msmtp = [
            ("msmtpstarttls", "127.0.3.5", [str(self.port), "--tls-starttls=on", "--auth=plain"]),
            ("msmtpimplicit", "127.0.3.6", [str(self.sec_port), "--tls-starttls=off", "--auth=login"]),
        ]
        for word, source, (port, starttls, mech) in msmtp:
            data, mid, subject = self.message(word)
            r = subprocess.run(["msmtp", "--host=127.0.0.1", "--port=" + port, "--tls=on", starttls,
                                "--tls-trust-file=" + self.ca, mech, "--user=demo",
                                "--passwordeval=echo demo-pass", "--from=sender@client.example",
                                "--domain=client.example", "--source-ip=" + source, "--timeout=%d" % int(30 * SCALE),
                                "demo@demo.example"], input=data, capture_output=True, timeout=60 * SCALE)
            self.assertEqual(r.returncode, 0, r.stderr.decode("latin-1")[-2000:])
            cases.append((data, subject, "client.example (%s)" % source, "ESMTPSA"))
        for data, subject, helo, flags in cases:
            self.assert_same_message(self.filed(subject), data, helo, flags)

    def test_pipelined_transaction_and_the_orders_of_commands(self):
        c, _ = self.connect(source="127.0.2.5")
        c.ask("EHLO client.example")
        self.assertEqual(c.ask("RCPT TO:<demo@demo.example>"), ["503 5.5.1 Must send MAIL FROM before RCPT TO"])
        self.assertEqual(c.ask("DATA"), ["503 5.5.1 Must send MAIL FROM before DATA"])
        self.assertEqual(c.ask("MAIL TO:<x@y>"), ["500 5.5.2 Syntax error"])
        self.assertEqual(c.ask("MAIL FROM: <user@client.example> SIZE=100"),
                         ["250 2.1.0 user@client.example... Sender ok"])
        self.assertEqual(c.ask("MAIL FROM:<x@y>"), ["503 5.5.1 Already sent MAIL FROM"])
        self.assertEqual(c.ask("RSET"), ["250 2.5.0 Reset state"])
        self.assertEqual(c.ask("MAIL FROM:<>"), ["250 2.1.0 Mailer-Daemon... Sender ok"])
        self.assertEqual(c.ask("DATA"), ["503 5.5.1 Must send at least one RCPT TO"])
        self.assertEqual(c.ask("RSET"), ["250 2.5.0 Reset state"])
        self.assertEqual(c.ask("MAIL FROM:<bad\x01addr@x>"), ["501 5.1.7 Invalid sender address"])
        # A whole transaction in one write, with QUIT behind the data.
        data, mid, subject = self.message("pipelined")
        c.send_bytes(b"MAIL FROM:<sender@client.example> BODY=8BITMIME\r\n"
                     b"RCPT TO:<mailto:demo@demo.example>\r\nRCPT TO:<nobody@demo.example>\r\n"
                     b"RCPT TO:<@relay.example,@other.example:demo@demo.example>\r\n"
                     b"RCPT TO:<someone@far.away.example>\r\nDATA\r\n")
        self.assertEqual(c.line(), "250 2.1.0 sender@client.example... Sender ok")
        self.assertEqual(c.line(), "250 2.1.5 demo@demo.example... Recipient ok")
        self.assertEqual(c.line(), "550 5.1.1 Invalid recipient address (no such address at this site)")
        route = c.line()
        self.assertTrue(route.startswith("250 2.1.5 ") or route.startswith("5"), route)
        self.assertEqual(c.line(), "530 5.1.2 Relayed mail to someone@far.away.example not allowed")
        self.assertEqual(c.line(), "354 Send your message, end with <CRLF>.<CRLF>")
        c.send_bytes(data + b".\r\nQUIT\r\n")
        self.assertRegex(c.line(), "^250 " + self.accepted_reply(mid).pattern[1:])
        self.assertEqual(c.line(), "221 2.0.0 %s closing connection" % HOST)
        self.filed(subject)

    def test_data_end_needs_crlf_dot_crlf_and_long_lines_arrive_whole(self):
        # A "." line ended by a bare LF or CR, or following a bare LF, ends nothing: what comes
        # after it stays message text and is never read as commands.
        smuggled = ("\n.\nMAIL FROM:<evil@x>\r\n"
                    "\r\n.\rRCPT TO:<carol@demo.example>\r\n"
                    "\n.\r\nDATA\r\n")
        long_line = "L" * 20000
        body = "first\r\n" + smuggled + long_line + "\r\nlast\r\n"
        data, mid, subject = self.message("smuggling", body=body)
        c, _ = self.connect(source="127.0.2.6")
        c.ask("EHLO client.example")
        c.ask("MAIL FROM:<sender@client.example>")
        c.ask("RCPT TO:<demo@demo.example>")
        self.assertEqual(c.ask("DATA"), ["354 Send your message, end with <CRLF>.<CRLF>"])
        c.send_bytes(data + b".\r\n")
        self.assertRegex(c.line(), "^250 " + self.accepted_reply(mid).pattern[1:])
        self.assertEqual(c.ask("NOOP"), ["250 2.5.0 NOOP complete"])
        m = self.filed(subject)
        content = self.text_of(m)
        self.assertIn("MAIL FROM:<evil@x>", content)
        self.assertIn("RCPT TO:<carol@demo.example>", content)
        self.assertIn(long_line, content.replace("\r", "").replace("\n", ""))
        self.assertTrue(content.rstrip().endswith("last"), content[-80:])

    def test_client_that_vanishes_in_data_leaves_nothing(self):
        data, mid, subject = self.message("vanished")
        c, _ = self.connect(source="127.0.2.7")
        c.ask("EHLO client.example")
        c.ask("MAIL FROM:<sender@client.example>")
        c.ask("RCPT TO:<demo@demo.example>")
        c.ask("DATA")
        c.send_bytes(data[:len(data) // 2])
        c.close()
        # A later message on another connection arrives; the half one never does.
        data2, mid2, subject2 = self.message("after-vanished")
        c, _ = self.connect(source="127.0.2.7")
        c.ask("EHLO client.example")
        c.ask("MAIL FROM:<sender@client.example>")
        c.ask("RCPT TO:<demo@demo.example>")
        c.ask("DATA")
        c.send_bytes(data2 + b".\r\n")
        self.assertRegex(c.line(), "^250 ")
        self.filed(subject2)
        subjects = [email.message_from_bytes(r, policy=email.policy.default)["subject"] for r in self.pop_messages()]
        self.assertNotIn(subject, subjects)

    def test_unconfirmed_message_is_refused(self):
        self.stack.set("unconfirmed on")
        self.addCleanup(self.stack.set, "unconfirmed off")
        data, mid, subject = self.message("unconfirmed")
        c, _ = self.connect(source="127.0.2.8")
        c.ask("EHLO client.example")
        c.ask("MAIL FROM:<sender@client.example>")
        c.ask("RCPT TO:<demo@demo.example>")
        c.ask("DATA")
        c.send_bytes(data + b".\r\n")
        self.assertEqual(c.line(), "552 5.2.0 Delivery failed.")
        self.assertEqual(c.ask("NOOP"), ["250 2.5.0 NOOP complete"])

    def test_thousand_recipients_and_submission_needs_authentication(self):
        c, _ = self.connect(source="127.0.2.9")
        c.ask("EHLO client.example")
        c.ask("MAIL FROM:<sender@client.example>")
        c.send_bytes(b"".join(b"RCPT TO:<demo@demo.example>\r\n" for _ in range(1000)))
        for i in range(1000):
            self.assertEqual(c.line(), "250 2.1.5 demo@demo.example... Recipient ok", i)
        self.assertEqual(c.ask("RSET"), ["250 2.5.0 Reset state"])
        s = wait_for(lambda: self.smtp_client("127.0.2.10", self.sub_port), 20, "a submission greeting")
        self.addCleanup(s.close)
        s.ehlo()
        s.starttls(context=self.verifying())
        s.ehlo()
        self.assertEqual(s.docmd("MAIL FROM:<sender@client.example>"), (530, b"5.7.0 Must authenticate first"))

    def test_authenticated_relaying_leaves_a_relay_copy(self):
        s = self.tls_client("127.0.2.11")
        # Without a login nothing is relayed.
        s.mail("sender@client.example")
        self.assertEqual(s.rcpt("far@remote.example"),
                         (530, b"5.1.2 Relayed mail to far@remote.example not allowed"))
        s.rset()
        self.assertEqual(s.login("demo", "demo-pass")[0], 235)
        # A line longer than a piece of the copy's attachment (1046 bytes) straddles pieces whole.
        long_line = "R" * 3000
        data, mid, subject = self.message("relayed", body="Hello far,\r\n" + long_line + "\r\n"
                                          ".a line that begins with a dot\r\n..and one with two\r\n")
        code, text = self.send_with(s, data, rcpts=("far@remote.example", "other@remote.example"))
        self.assertEqual(code, 250, text)
        self.assertRegex(text.decode(), self.accepted_reply(mid))
        s.close()
        # The copy stands in the gateway's mailbox: its attachment holds the received lines, each
        # followed by a NUL, the trace lines first (the RSET above cleared the HELO name).
        def copy():
            db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.stack.folder, "core-data", "coresrv.db"),
                                 uri=True, timeout=10)
            try:
                for (blob,) in db.execute("SELECT bytes FROM data"):
                    b = bytes(blob)
                    if subject.encode() in b and b"\0" in b and b.startswith(b"Received: "):
                        return b
            finally:
                db.close()
            return None
        text = wait_for(copy, 30, "the relay copy")
        lines = text.split(b"\0")
        self.assertEqual(lines[0], b"Received: from [127.0.2.11]")
        self.assertTrue(lines[1].startswith(b"\tby %s (Rivorovovu Mail Server v16.2 build 16.210) with ESMTPSA"
                                            % HOST.encode()), lines[1])
        self.assertIn(b"Subject: " + subject.encode(), lines)
        # The text is kept as it came, transparency dots and all: it goes out over SMTP again.
        self.assertIn(b"...and one with two", lines)
        self.assertIn(b"..a line that begins with a dot", lines)
        self.assertIn(long_line.encode(), lines)
        self.assertEqual(lines[-1], b"")  # every line, the last one too, ends with its NUL


def outside_address():
    """An IPv4 address of this machine other than loopback (reverse names and block lists are
    not looked up for loopback clients), or None."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"], capture_output=True,
                             text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for line in out.splitlines():
        m = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", line)
        if m:
            return m.group(1)
    return None


def start_dns_stack(cls, dns_args, reverse_answer, fields):
    """For a test class: dnsmasq on a loopback port with dns_args (its reverse lookup of the
    class's outside address answering reverse_answer, or nothing when that is empty), and a
    gateway with reverse names required that resolves through it, its SMTP port, the POP3 port
    and the given field settings. Skips the class without an outside address or dnsmasq."""
    cls.addr = outside_address()
    if cls.addr is None or subprocess.run(["sh", "-c", "command -v dnsmasq"], capture_output=True).returncode:
        raise unittest.SkipTest("no address besides loopback, or no dnsmasq")
    cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-smtpdns")
    cls.dns_port = free_port()
    cls.dns = subprocess.Popen(
        ["dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
         "--port=%d" % cls.dns_port, "--listen-address=127.0.0.1", "--bind-interfaces"] + dns_args,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def answered():
            out = subprocess.run(["dig", "+tries=1", "+time=1", "@127.0.0.1", "-p", str(cls.dns_port), "-x",
                                  cls.addr], capture_output=True, text=True).stdout
            if reverse_answer:
                return any(l.split()[-1:] == [reverse_answer] for l in out.splitlines() if "\tPTR\t" in l)
            return "status: NXDOMAIN" in out
        wait_for(answered, 20, "dnsmasq")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port()
        cls.pop_port = free_port((cls.port,))
        cls.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP", "SMTP Submission", "SMTP Secure"), taken=(cls.port, cls.pop_port))
        for line in ["listener POP3.plain_port %d" % cls.pop_port,
                     "listener SMTP.plain_port %d" % cls.port,
                     "field 110 1020 -1 text " + HOST,
                     "field 110 1513 -1 text 127.0.0.1",
                     # Reverse names required.
                     "field 110 2406 -1 short 1"] + fields:
            cls.stack.set(line)
        os.environ["ZARUVEVU_DNS_PORT"] = str(cls.dns_port)
        try:
            cls.stack.start_gateway("[Debug]\nDBG_SMTPCon = 3\n")
        finally:
            del os.environ["ZARUVEVU_DNS_PORT"]
        for port in (cls.port, cls.pop_port):
            cls.stack.wait_listening(port, "a listener")
    except BaseException:
        cls.dns.kill()
        cls.dns.wait()
        raise


def stop_dns_stack(cls):
    cls.dns.kill()
    cls.dns.wait()
    cls.stack.finish(cls.tmp)


class SMTPNameChecks(unittest.TestCase):
    """Reverse names and a DNS block list, served by dnsmasq on a loopback port, for a client on
    an address of this machine that is not loopback: a HELO name the address's reverse name
    contradicts is replaced; a listed client is refused at MAIL FROM, or with warn-only marked by
    an X-RBL-Warning header."""
    RBL_ZONE = "rbl.test.example"
    RBL_TEXT = "Listed at rbl.test.example"
    REVERSE_NAME = "mx.client.example"

    @classmethod
    def setUpClass(cls):
        reverse = ".".join(reversed(outside_address().split("."))) if outside_address() else ""
        start_dns_stack(cls, ["--local=/example/", "--ptr-record=%s.in-addr.arpa,%s" % (reverse, cls.REVERSE_NAME),
                              "--address=/%s.%s/127.0.0.2" % (reverse, cls.RBL_ZONE)],
                        cls.REVERSE_NAME + ".",
                        # The block list on, refusing.
                        ["field 110 2408 -1 short 1",
                         "field 110 2409 -1 short 0",
                         "field 110 2410 -1 text " + cls.RBL_ZONE,
                         "field 110 2411 -1 text " + cls.RBL_TEXT])

    @classmethod
    def tearDownClass(cls):
        stop_dns_stack(cls)

    events = SMTPGateway.events
    pop_messages = SMTPGateway.pop_messages
    filed = SMTPGateway.filed

    def client(self):
        def greeted():
            c = Raw(self.port, source=self.addr)
            if c.line().startswith("220 "):
                return c
            c.close()
            return None
        c = wait_for(greeted, 20, "a greeting")
        self.addCleanup(c.close)
        return c

    def test_reverse_name_and_block_list(self):
        # The resolver is active once the gateway's outbound side has its link: until then a
        # lookup cannot be made and the session ends with reason -2.
        def ehlo():
            c = self.client()
            reply = c.ask("EHLO pretender.example")
            if reply[0] == "421 %s Service temporarily unavailable (reason: -2); try back later" % HOST:
                c.close()
                return None
            return c, reply
        c, reply = wait_for(ehlo, 30, "the resolver")
        # The address's reverse name takes the place of a name it contradicts.
        self.assertEqual(reply[0], "250-%s Hello %s (%s), pleased to meet you" % (HOST, self.REVERSE_NAME, self.addr))
        # Listed: refused at MAIL FROM with the list's text and disconnected; the core server
        # gets an "RBL" event naming the list.
        self.assertEqual(c.ask("MAIL FROM:<sender@client.example>"), ["550 5.7.1 %s" % self.RBL_TEXT])
        self.assertTrue(c.closed())
        want = (self.REVERSE_NAME, self.addr, "", "RBL", self.RBL_ZONE)
        wait_for(lambda: want in self.events(), 20, "the RBL event")
        # Warn-only: the client is served and its message carries the warning.
        self.stack.set("field 110 2409 -1 short 1")

        def served():
            c = self.client()
            c.ask("EHLO %s" % self.REVERSE_NAME)
            if c.ask("MAIL FROM:<sender@client.example>")[0].startswith("250 "):
                return c
            c.close()
            return None
        c = wait_for(served, 30, "warn-only in force")
        self.assertEqual(c.ask("RCPT TO:<demo@demo.example>"), ["250 2.1.5 demo@demo.example... Recipient ok"])
        self.assertEqual(c.ask("DATA"), ["354 Send your message, end with <CRLF>.<CRLF>"])
        subject = "rbl-warning %d" % os.getpid()
        c.send_bytes(("From: sender@client.example\r\nTo: demo@demo.example\r\nSubject: %s\r\n"
                      "Message-ID: <rbl.%d@client.example>\r\n\r\nListed, but let through.\r\n.\r\n"
                      % (subject, os.getpid())).encode())
        self.assertTrue(c.line().startswith("250 2.6.0 "))
        m = self.filed(subject)
        self.assertEqual(str(m["x-rbl-warning"]), self.RBL_TEXT)
        received = " ".join(str(v) for v in m.get_all("received") or [])
        self.assertIn("from %s (%s)" % (self.REVERSE_NAME, self.addr), received)


class SMTPReverseNameRequired(unittest.TestCase):
    """Reverse names required, for a client on an address of this machine that is not loopback
    and has no reverse name (dnsmasq on a loopback port answers every reverse lookup with no such
    name): a client that sends MAIL without greeting is refused and the core server gets a
    "ReverseDNS" event; one that greets is known by its address instead of the name it gave."""

    @classmethod
    def setUpClass(cls):
        start_dns_stack(cls, ["--local=/in-addr.arpa/"], "", [])

    @classmethod
    def tearDownClass(cls):
        stop_dns_stack(cls)

    events = SMTPGateway.events
    client = SMTPNameChecks.client

    def test_mail_without_greeting_and_without_reverse_name_is_refused(self):
        # Until the resolver is active a lookup cannot be made and the session ends with -2.
        def mail():
            c = self.client()
            reply = c.ask("MAIL FROM:<sender@client.example>")
            if reply[0] == "421 %s Service temporarily unavailable (reason: -2); try back later" % HOST:
                c.close()
                return None
            return c, reply
        c, reply = wait_for(mail, 30, "the resolver")
        self.assertEqual(reply, ["550 5.7.0 Reverse DNS lookup failed"])
        self.assertTrue(c.closed())
        # Without a reverse name the client is known by its address.
        want = (self.addr, self.addr, "", "ReverseDNS", "")
        got = wait_for(lambda: (lambda e: e if want in e else None)(self.events()), 20, "the ReverseDNS event")
        self.assertEqual(got.count(want), 1, got)
        # A client that greets first has its name replaced by its address, and may send.
        c = self.client()
        self.assertEqual(c.ask("EHLO pretender.example")[0],
                         "250-%s Hello %s (%s), pleased to meet you" % (HOST, self.addr, self.addr))
        self.assertEqual(c.ask("MAIL FROM:<sender@client.example>"), ["250 2.1.0 sender@client.example... Sender ok"])
        self.assertEqual(c.ask("QUIT"), ["221 2.0.0 %s closing connection" % HOST])


class SMTPCrashReport(unittest.TestCase):
    """A session that faults (on purpose, through the test hook "ZR_TEST_SMTP_FAULT_LINE") while a
    message comes in leaves its state in the crash report, the text received so far with client
    bytes escaped, and the message's Message-ID in "messageid.restart"; after a restart the same
    message is stored without its body being decoded, any other one as before."""
    FAULT_LINE = "fault here for the crash report"

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-smtpcrash")
        self.addCleanup(tmp.cleanup)
        self.stack = harness.Stack(tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        self.addCleanup(self.stack.stop)
        self.stack.start_core()
        self.port = free_port()
        self.pop_port = free_port((self.port,))
        self.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                              "FTP", "SMTP Submission", "SMTP Secure"), taken=(self.port, self.pop_port))
        for line in ("listener POP3.plain_port %d" % self.pop_port,
                     "listener SMTP.plain_port %d" % self.port,
                     "field 110 1020 -1 text " + HOST):
            self.stack.set(line)

    pop_messages = SMTPGateway.pop_messages
    filed = SMTPGateway.filed
    text_of = staticmethod(SMTPGateway.text_of)

    def lines(self, word):
        mid = "%s.%d@client.example" % (word, os.getpid())
        return mid, [b"From: sender@client.example", b"To: demo@demo.example",
                     ("Subject: %s %d" % (word, os.getpid())).encode(), ("Message-ID: <%s>" % mid).encode(),
                     b"MIME-Version: 1.0", b"Content-Type: text/plain; charset=us-ascii", b"",
                     b"First line of the body.", b"An escape \x1b[2J and a backslash \\ in a line.",
                     self.FAULT_LINE.encode(), b"Last line."]

    def test_fault_in_data_leaves_the_report_and_the_restart_file(self):
        os.environ["ZR_TEST_SMTP_FAULT_LINE"] = self.FAULT_LINE
        try:
            gw = self.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n")
        finally:
            del os.environ["ZR_TEST_SMTP_FAULT_LINE"]
        self.stack.wait_listening(self.port, "the SMTP listener")
        mid, lines = self.lines("crash")
        c = Raw(self.port)
        self.addCleanup(c.close)
        self.assertTrue(c.line().startswith("220 "))
        c.ask("EHLO client.example")
        self.assertEqual(c.ask("MAIL FROM:<sender@client.example>")[0][:3], "250")
        self.assertEqual(c.ask("RCPT TO:<demo@demo.example>")[0][:3], "250")
        self.assertEqual(c.ask("DATA")[0][:3], "354")
        taken = lines[:lines.index(self.FAULT_LINE.encode()) + 1]
        c.send_bytes(b"".join(l + b"\r\n" for l in taken))
        self.assertTrue(c.closed())  # the fault ends the process, and with it the connection
        rc = gw.wait(60 * SCALE)
        # The crash handler ends the process with the fault's own signal once the report is
        # written; any other end leaves no report.
        self.assertEqual(rc, -signal.SIGSEGV, self.stack.log()[-3000:])
        with open(os.path.join(self.stack.home, "zaruvevu.RPT"), "rb") as f:
            rpt = f.read()
        at = rpt.find(b"Crash diagnostics for 0x")
        self.assertGreaterEqual(at, 0, rpt[-3000:])
        # The report ends its lines with CR LF.
        diag = rpt[at:].replace(b"\r\n", b"\n")
        self.assertRegex(diag, rb"\npRFCMsg: 0x[0-9a-f]+\n")
        # Every line taken so far, each with its line end.
        m = re.search(rb"\nhMessageText: [0-9a-f]{8,} \((\d+) bytes received\)\n", diag)
        self.assertIsNotNone(m, diag[:600])
        self.assertEqual(int(m.group(1)), sum(len(l) + 1 for l in taken))
        self.assertIn(b"\nMessage-ID: " + mid.encode() + b"\n", diag)
        self.assertIn(b"\nmsg: 00000000\nend: ", diag)
        self.assertIn(b"\nSubject: crash %d\nMessage-ID: <%s>\n" % (os.getpid(), mid.encode()), diag)
        # Client bytes escaped: the control character and the backslash, neither raw.
        self.assertIn(b"An escape \\x1B[2J and a backslash \\x5C in a line.\n", diag)
        self.assertNotIn(b"\x1b", diag)
        with open(os.path.join(self.stack.home, "messageid.restart"), "rb") as f:
            self.assertEqual(f.read(), mid.encode())
        # The next start reads the restart file: the same message is kept as a text attachment,
        # undecoded; another one is decoded as ever. Nothing of the message that was cut short
        # was filed.
        self.stack.restart_gateway()
        self.stack.wait_listening(self.port, "the SMTP listener")
        _, control_lines = self.lines("control")
        for ls in (lines, control_lines):
            s = wait_for(lambda: smtplib.SMTP("127.0.0.1", self.port, local_hostname="client.example",
                                              timeout=30 * SCALE), 20, "an SMTP greeting")
            self.addCleanup(s.close)
            self.assertEqual(s.sendmail("sender@client.example", ["demo@demo.example"],
                                        b"\r\n".join(ls) + b"\r\n"), {})
            s.quit()
        crashed = self.filed("crash %d" % os.getpid())
        files = [(p.get_filename(), p.get_content()) for p in crashed.iter_attachments()]
        self.assertEqual([f[0] for f in files], ["Attachment.txt"], files)
        stored = files[0][1] if isinstance(files[0][1], str) else files[0][1].decode("latin-1")
        self.assertIn("First line of the body.", stored)
        control = self.filed("control %d" % os.getpid())
        self.assertEqual(list(control.iter_attachments()), [])
        self.assertIn("First line of the body.", self.text_of(control))
        subjects = [email.message_from_bytes(raw, policy=email.policy.default)["subject"]
                    for raw in self.pop_messages()]
        self.assertEqual(subjects.count("crash %d" % os.getpid()), 1, subjects)


EICAR = icap_peer.EICAR


class SMTPAntivirus(unittest.TestCase):
    """Incoming attachments scanned through c-icap's virus_scan service over clamd (both in the
    foreground on loopback, clamd with a signature database made here for the EICAR test file):
    mail over SMTP reaches the core server with the notice in place of the infected attachment,
    the clean one as it was, and a "Virus" event record."""

    @classmethod
    def setUpClass(cls):
        if not icap_peer.available():
            raise unittest.SkipTest("clamd or c-icap missing")
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-smtpav")
        d = cls.tmp.name
        cls.icap = icap_peer.ICAPPeer(d)
        try:
            cls.icap_port = cls.icap.start()
            cls.stack = harness.Stack(d, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
            cls.stack.start_core()
            cls.port = free_port((cls.icap_port,))
            cls.pop_port = free_port((cls.icap_port, cls.port))
            cls.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                                 "FTP", "SMTP Submission", "SMTP Secure"), taken=(cls.icap_port, cls.port, cls.pop_port))
            for line in ("listener POP3.plain_port %d" % cls.pop_port,
                         "listener SMTP.plain_port %d" % cls.port,
                         "field 110 1020 -1 text " + HOST,
                         # Incoming attachments are scanned at this server.
                         "field 111 1526 -1 short 1",
                         "field 111 1528 -1 text 127.0.0.1:%d" % cls.icap_port):
                cls.stack.set(line)
            cls.stack.start_gateway("[Debug]\nDBG_SMTPCon = 3\nDBG_InetCfg = 2\n")
            for port in (cls.port, cls.pop_port):
                cls.stack.wait_listening(port, "a listener")
        except BaseException:
            cls.stop_peers()
            raise

    @classmethod
    def stop_peers(cls):
        cls.icap.stop()

    @classmethod
    def tearDownClass(cls):
        cls.stop_peers()
        cls.stack.finish(cls.tmp)

    events = SMTPGateway.events
    pop_messages = SMTPGateway.pop_messages
    filed = SMTPGateway.filed

    def test_infected_attachment_becomes_the_notice_with_a_virus_event(self):
        subject = "eicar %d" % os.getpid()
        clean = b"harmless bytes " * 40
        text = ("From: sender@client.example\r\nTo: demo@demo.example\r\nSubject: %s\r\n"
                "Message-ID: <eicar.%d@client.example>\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                "See the attachments.\r\n--b\r\n"
                "Content-Type: application/octet-stream; name=eicar.com\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                "%s\r\n--b\r\nContent-Type: application/octet-stream; name=good.bin\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--b--\r\n"
                % (subject, os.getpid(), base64.b64encode(EICAR).decode(), base64.encodebytes(clean).decode()))
        s = wait_for(lambda: smtplib.SMTP("127.0.0.1", self.port, local_hostname="client.example",
                                          timeout=60 * SCALE), 20, "an SMTP greeting")
        self.addCleanup(s.close)
        s.ehlo()
        self.assertEqual(s.mail("sender@client.example")[0], 250)
        self.assertEqual(s.rcpt("demo@demo.example")[0], 250)
        code, reply = s.data(text.encode())
        self.assertEqual(code, 250, reply)
        s.quit()
        m = self.filed(subject)
        parts = {p.get_filename(): p.get_content() for p in m.iter_attachments()}
        self.assertNotIn("eicar.com", parts)
        self.assertEqual(parts.get("good.bin"), clean)
        notice = parts.get("BlockedAtt.txt")
        self.assertIsNotNone(notice, list(parts))
        if isinstance(notice, bytes):
            notice = notice.decode("latin-1")
        # The seed's notice: "The attachment ^1 held the virus ^2 and was removed." c-icap names no
        # file in its violation: the notice names the attachment itself.
        self.assertTrue(notice.startswith("The attachment eicar.com held the virus Eicar-Test-Signature"), notice)
        self.assertTrue(notice.rstrip().endswith(" and was removed."), notice)
        self.assertIn("Eicar-Test-Signature", str(m["x-mg-virusdetected"]))
        # The core server got the event record.
        def virus():
            for e in self.events():
                if e[3] == "Virus":
                    return e
            return None
        e = wait_for(virus, 20, "the Virus event")
        self.assertEqual(e[2], "sender@client.example")
        self.assertTrue(e[4].startswith("AntiVirus.Symantec: Attachment eicar.com infected with virus "
                                        "Eicar-Test-Signature"), e)


if __name__ == "__main__":
    unittest.main()
