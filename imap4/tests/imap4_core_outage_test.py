#!/usr/bin/env python3
"""IMAP4 and POP3 while the core server is away: coresrv killed under logged-in clients, a command
sent then, a new login tried then, and coresrv started again on the same port and data, after
which new logins are served again. Driven by plain sockets (to see every reply line and its tag),
imaplib and poplib on loopback and free ports.

Usage: imap4_core_outage_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import imaplib
import os
import poplib
import re
import socket
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

IMAP_UNAVAILABLE = "NO [UNAVAILABLE] The core server cannot be reached"
IMAP_BYE = "* BYE [UNAVAILABLE] The core server cannot be reached"
POP3_UNAVAILABLE = "-ERR [SYS/TEMP] The core server cannot be reached"


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


class Raw:
    """A plain client socket that reads whole lines."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60 * SCALE)
        self.buf = b""

    def line(self):
        """The next line, or None at the end of the connection."""
        while b"\r\n" not in self.buf:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def until(self, tag):
        """The lines up to the one tagged tag, or to the end of the connection."""
        lines = []
        while True:
            l = self.line()
            if l is None:
                return lines
            lines.append(l)
            if l.startswith(tag + " "):
                return lines

    def rest(self):
        """Every line up to the end of the connection."""
        lines = []
        while True:
            l = self.line()
            if l is None:
                return lines
            lines.append(l)

    def close(self):
        self.sock.close()


class CoreOutage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-outage")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.core_port = cls.stack.start_core()
        cls.imap_port = free_port()
        cls.pop3_port = free_port((cls.imap_port,))
        taken = (cls.imap_port, cls.pop3_port)
        cls.stack.set_ports(("MGP Proxy", "SMTP", "POP3/tls", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP"), taken=taken)
        cls.stack.set("listener IMAP4.plain_port %d" % cls.imap_port)
        cls.stack.set("listener POP3.plain_port %d" % cls.pop3_port)
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n[Debug]\nDBG_ICIMAP4 = 5\nDBG_ICPOP3 = 5\n")
        cls.stack.wait_listening(cls.imap_port, "the IMAP4 listener")
        cls.stack.wait_listening(cls.pop3_port, "the POP3 listener")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def tearDown(self):
        # Every test leaves coresrv running, as it found it.
        if self.stack.core.poll() is not None:
            self.stack.start_core(port=self.core_port)

    def imap_login(self):
        m = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=60 * SCALE)
        m.login("demo", "demo-pass")
        return m

    def pop3_login(self):
        p = poplib.POP3("127.0.0.1", self.pop3_port, timeout=60 * SCALE)
        p.user("demo")
        p.pass_("demo-pass")
        return p

    def restart_core(self):
        self.assertEqual(self.stack.start_core(port=self.core_port), self.core_port)

    def test_imap4_replies_carry_their_own_tags_while_core_is_away(self):
        a = Raw(self.imap_port)
        self.addCleanup(a.close)
        self.assertTrue(a.line().startswith("* OK"))
        a.send("a1 LOGIN demo demo-pass")
        self.assertEqual(a.until("a1")[-1], "a1 OK LOGIN completed")
        a.send("a2 SELECT INBOX")
        self.assertTrue(a.until("a2")[-1].startswith("a2 OK"))
        before = self.imap_login()
        typ, data = before.select("INBOX", readonly=True)
        self.assertEqual(typ, "OK")
        count = int(data[0])
        before.logout()

        self.stack.kill_core()
        # The commands sent now: each answered with its own tag, served from what the session
        # holds or refused in words, or, once the session saw the loss, not at all; the session
        # then says why it ends and closes. Never an answer with the tag of the LOGIN it
        # finished long ago, and never a fall back to the not-authenticated state.
        a.send("a3 UID FETCH 1:* (BODY.PEEK[])")
        a.send("a4 NOOP")
        lines = a.rest()
        self.assertEqual(lines[-1:], [IMAP_BYE], lines)
        tagged = [l for l in lines if not l.startswith("* ")]
        self.assertEqual([l.split(" ", 1)[0] for l in tagged], ["a3", "a4"][:len(tagged)], lines)
        refused = False
        for line in tagged:
            text = line.split(" ", 1)[1]
            if text.startswith("NO"):
                self.assertEqual(text, IMAP_UNAVAILABLE, lines)
                refused = True
            else:
                # Served before the loss was seen; a later command is never served after it.
                self.assertTrue(text.startswith("OK"), lines)
                self.assertFalse(refused, lines)
        # A new login while the core server is away: refused in words, and the connection stays.
        b = Raw(self.imap_port)
        self.addCleanup(b.close)
        self.assertTrue(b.line().startswith("* OK"))
        b.send("b1 LOGIN demo demo-pass")
        self.assertEqual(b.until("b1")[-1:], ["b1 " + IMAP_UNAVAILABLE])
        b.send("b2 NOOP")
        self.assertEqual(b.until("b2")[-1], "b2 OK NOOP completed")
        # The log keeps the code behind the words.
        self.assertRegex(self.stack.log(), r"cannot be reached \(10(27|44)\)")

        # coresrv back on the same port and data: new logins are served, several at once.
        self.restart_core()

        def login_again():
            try:
                return self.imap_login()
            except (imaplib.IMAP4.error, OSError, EOFError):
                return None
        first = wait_for(login_again, 120, "an IMAP4 login after coresrv returned")
        second = self.imap_login()
        for m in (first, second):
            typ, data = m.select("INBOX", readonly=True)
            self.assertEqual(typ, "OK")
            self.assertEqual(int(data[0]), count)
            typ, data = m.fetch("1:*", "(FLAGS)")
            self.assertEqual(typ, "OK")
            self.assertEqual(len([d for d in data if d]), count)
        for m in (first, second):
            m.logout()
        # The connection that was refused while coresrv was away logs in on its own now.
        b.send("b3 LOGIN demo demo-pass")
        self.assertEqual(b.until("b3")[-1], "b3 OK LOGIN completed")
        b.send("b4 LOGOUT")
        self.assertEqual(b.until("b4")[-1], "b4 OK LOGOUT completed")

    def test_pop3_says_the_core_server_is_away(self):
        p = self.pop3_login()
        count = p.stat()[0]
        self.assertGreater(count, 0)
        self.stack.kill_core()
        # The session's next reply says why it fails (whether the command or the loss came first).
        with self.assertRaises(poplib.error_proto) as cm:
            p.retr(1)
        self.assertEqual(cm.exception.args[0].decode(), POP3_UNAVAILABLE)
        p.close()
        # A new login while the core server is away.
        q = poplib.POP3("127.0.0.1", self.pop3_port, timeout=60 * SCALE)
        q.user("demo")
        with self.assertRaises(poplib.error_proto) as cm:
            q.pass_("demo-pass")
        self.assertEqual(cm.exception.args[0].decode(), POP3_UNAVAILABLE)
        q.close()
        self.assertRegex(self.stack.log(), r"cannot be reached \(10(27|44)\)")

        self.restart_core()

        def login_again():
            try:
                return self.pop3_login()
            except (poplib.error_proto, OSError, EOFError):
                return None
        first = wait_for(login_again, 120, "a POP3 login after coresrv returned")
        second = self.pop3_login()
        for s in (first, second):
            self.assertEqual(s.stat()[0], count)
        resp, lines, octets = second.retr(1)
        self.assertTrue(resp.startswith(b"+OK"))
        self.assertGreater(len(lines), 0)
        for s in (first, second):
            s.quit()


if __name__ == "__main__":
    unittest.main()
