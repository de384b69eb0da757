#!/usr/bin/env python3
"""Pipelined IMAP4 commands end to end: a client may send several commands in one write without
waiting for the answers between them (RFC 9051 5.5), as neomutt's sync does with its UID STORE
commands. Every command that arrived whole is run and answered without more input from the
client, whatever command it follows. A raw socket on loopback sends pairs and triples of
commands in one write (after STORE, COPY, EXPUNGE and APPEND with its literal) and awaits each
tagged answer with a deadline of its own; no command is sent after the ones under test, so an
answer held back until the next command never comes. Free ports, a temp folder.

Usage: imap4_pipeline_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import socket
import ssl
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

MAILBOX = 301  # demo's mailbox in the fixture
# How long one answer may take on a loaded machine.
ANSWER_SECONDS = 10


class Client(harness.LineClient):
    """A raw IMAP4 connection whose reads give up after a deadline per answer; over TLS from the
    first byte when given a context."""

    def __init__(self, port, timeout, context=None):
        super().__init__(port, timeout=timeout)
        if context:
            self.sock = context.wrap_socket(self.sock, server_hostname="localhost")

    def answer(self, tag, seconds=ANSWER_SECONDS):
        """The lines up to the tagged answer of tag, which must come within seconds."""
        self.sock.settimeout(seconds * SCALE)
        lines = []
        try:
            while True:
                lines.append(self.line())
                if lines[-1].startswith(tag.encode() + b" "):
                    return lines
        except socket.timeout:
            raise AssertionError("no answer to %s within %d s; lines so far: %r" % (tag, seconds, lines))


def message_text(n):
    return ("From: Pipe <pipe@example.org>\r\nTo: demo@demo.example\r\nSubject: Pipeline %d\r\n\r\n"
            "Body %d.\r\n" % (n, n))


class IMAP4Pipeline(unittest.TestCase):
    """On the plain port."""
    TLS = False

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-pipeline")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        tls_port = harness.free_port()
        others = tuple(p for p in cls.stack.IMAP4_OTHER_PORTS if p != "IMAP4/tls")
        plain = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\n",
                                      extra=(cls.stack.port_line("IMAP4/tls", tls_port),), other_ports=others)
        cls.context = None
        cls.port = plain
        if cls.TLS:
            cls.stack.wait_listening(tls_port, "the IMAP4 TLS listener")
            cls.context = ssl.create_default_context(cafile=cls.stack.ca_file)
            cls.port = tls_port
        cls.serial = 0

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def setUp(self):
        # Messages of this test's own in a mailbox of its own, and a mailbox to copy to.
        type(self).serial += 1
        self.box = "Pipe%d" % self.serial
        self.target = "PipeTo%d" % self.serial
        self.c = Client(self.port, 20 * SCALE, self.context)
        self.addCleanup(self.c.close)
        self.assertTrue(self.c.line().startswith(b"* OK"))
        self.ok(self.c.command("l", "LOGIN demo demo-pass"))
        for name in (self.box, self.target):
            self.ok(self.c.command("c", "CREATE %s" % name))
            self.addCleanup(self.drop, name)
        self.ok(self.c.command("s", "SELECT %s" % self.box))
        self.fresh()

    def fresh(self):
        """Three new messages at the end of the selected mailbox: self.uids."""
        for n in range(1, 4):
            self.append(self.box, message_text(n))
        lines = self.ok(self.c.command("n", "UID SEARCH ALL"))
        found = [int(w) for l in lines if l.startswith(b"* SEARCH") for w in l.split()[2:]]
        self.assertGreaterEqual(len(found), 3, lines)
        self.uids = sorted(found)[-3:]

    def drop(self, name):
        # A connection of its own: the test's connection may be gone with its failure.
        c = Client(self.port, 20 * SCALE, self.context)
        try:
            c.line()
            c.command("l", "LOGIN demo demo-pass")
            c.command("d", "DELETE %s" % name)
            c.command("o", "LOGOUT")
        finally:
            c.close()

    def ok(self, lines):
        self.assertTrue(lines and re.match(rb"\S+ OK", lines[-1]), lines)
        return lines

    def append(self, box, text):
        data = text.encode()
        self.c.send("a APPEND %s {%d}" % (box, len(data)))
        self.assertTrue(self.c.line().startswith(b"+"))
        self.c.sock.sendall(data + b"\r\n")
        self.ok(self.c.answer("a"))

    def pipelined(self, commands, prefix=b""):
        """Sends the commands (tag, text) in one write, after prefix; each tagged answer within
        its deadline. [(tag, lines)] in order."""
        self.c.sock.sendall(prefix + b"".join(("%s %s\r\n" % (tag, text)).encode() for tag, text in commands))
        return [(tag, self.c.answer(tag)) for tag, _ in commands]

    def flags_of(self, uid):
        for line in self.ok(self.c.command("f", "UID FETCH %d (FLAGS)" % uid)):
            m = re.match(rb"\* \d+ FETCH \(.*FLAGS \(([^)]*)\)", line)
            if m:
                return set(m.group(1).decode().split())
        self.fail("no FLAGS for UID %d" % uid)

    # ---- the commands that follow ---------------------------------------------------------------

    def followers(self):
        """Commands that may follow the first one, each with a check of its answer lines."""
        u1, u2, u3 = self.uids

        def tagged_ok(lines):
            self.ok(lines)

        def fetched(lines):
            self.ok(lines)
            self.assertTrue(any(re.match(rb"\* \d+ FETCH \(", l) for l in lines), lines)

        def searched(lines):
            self.ok(lines)
            self.assertTrue(any(l.startswith(b"* SEARCH") for l in lines), lines)

        return [
            ("NOOP", tagged_ok),
            ("UID FETCH %d (FLAGS)" % u2, fetched),
            ("UID STORE %d +FLAGS.SILENT (\\Seen)" % u3, tagged_ok),
            ("UID STORE %d +FLAGS (\\Flagged)" % u2, fetched),
            ("UID STORE %d -FLAGS.SILENT (\\Seen)" % u1, tagged_ok),
            ("UID COPY %d %s" % (u1, self.target), tagged_ok),
            ("UID SEARCH ALL", searched),
            ("EXPUNGE", tagged_ok),
            ("STATUS %s (MESSAGES)" % self.target, tagged_ok),
        ]

    def firsts(self):
        u1, u2, _ = self.uids
        return [
            "UID STORE %d +FLAGS.SILENT (\\Deleted)" % u1,
            "UID STORE %d +FLAGS (\\Seen)" % u2,
            "UID STORE %d -FLAGS (\\Seen)" % u2,
            "UID COPY %d %s" % (u2, self.target),
            "EXPUNGE",
        ]

    def test_pairs(self):
        """Every first command with every follower, sent in one write: both answered."""
        for i in range(len(self.firsts())):
            for k in range(len(self.followers())):
                self.fresh()
                first, (text, check) = self.firsts()[i], self.followers()[k]
                with self.subTest(first=first, then=text):
                    (_, a), (_, b) = self.pipelined([("p1", first), ("p2", text)])
                    self.ok(a)
                    check(b)

    def test_triples(self):
        """Three commands in one write, the last of each kind: all three answered."""
        for i in range(len(self.firsts())):
            for k in range(len(self.followers())):
                self.fresh()
                first, (text, check) = self.firsts()[i], self.followers()[k]
                with self.subTest(first=first, then=text):
                    answers = self.pipelined([("t1", first), ("t2", text), ("t3", "NOOP")])
                    self.ok(answers[0][1])
                    check(answers[1][1])
                    self.ok(answers[2][1])

    def test_neomutt_sync(self):
        """neomutt's sync: three UID STORE +FLAGS.SILENT in one write, all answered, all stored."""
        u1, u2, u3 = self.uids
        answers = self.pipelined([("a1", "UID STORE %d +FLAGS.SILENT (\\Deleted)" % u1),
                                  ("a2", "UID STORE %d +FLAGS.SILENT (\\Seen)" % u2),
                                  ("a3", "UID STORE %d +FLAGS.SILENT (\\Answered)" % u3)])
        for _, lines in answers:
            self.ok(lines)
            # Silent: no FETCH of the flags stored.
            self.assertFalse(any(b"FETCH" in l for l in lines[:-1]), lines)
        self.assertIn("\\Deleted", self.flags_of(u1))
        self.assertIn("\\Seen", self.flags_of(u2))
        self.assertIn("\\Answered", self.flags_of(u3))

    def test_append_literal_then_commands(self):
        """APPEND's literal, and the commands after it in the same write: all answered."""
        data = message_text(9).encode()
        for then in (["NOOP"], ["NOOP", "UID SEARCH ALL"], ["UID STORE %d +FLAGS.SILENT (\\Seen)" % self.uids[0],
                                                           "UID STORE %d +FLAGS.SILENT (\\Flagged)" % self.uids[1]]):
            with self.subTest(then=then):
                self.c.send("b1 APPEND %s {%d}" % (self.box, len(data)))
                self.assertTrue(self.c.answer("+", 10)[-1].startswith(b"+"))
                answers = self.pipelined([("b%d" % (i + 2), t) for i, t in enumerate(then)], prefix=data + b"\r\n")
                self.ok(self.c_answer_before(answers))
                for _, lines in answers:
                    self.ok(lines)

    def c_answer_before(self, answers):
        """The APPEND's own answer, read with the first answer after it."""
        lines = answers[0][1]
        for i, l in enumerate(lines):
            if l.startswith(b"b1 "):
                return lines[:i + 1]
        self.fail("no APPEND answer before %r" % lines)

    def test_append_literals_pipelined(self):
        """Two APPENDs, the second announced in the same write as the first's literal."""
        one, two = message_text(11).encode(), message_text(12).encode()
        self.c.send("d1 APPEND %s {%d}" % (self.box, len(one)))
        self.assertTrue(self.c.answer("+", 10)[-1].startswith(b"+"))
        self.c.sock.sendall(one + b"\r\n" + ("d2 APPEND %s {%d}\r\n" % (self.box, len(two))).encode())
        lines = self.c.answer("d1")
        self.ok(lines)
        self.assertTrue(self.c.answer("+", 10)[-1].startswith(b"+"))
        self.c.sock.sendall(two + b"\r\nd3 NOOP\r\n")
        self.ok(self.c.answer("d2"))
        self.ok(self.c.answer("d3"))
        lines = self.ok(self.c.command("x", "STATUS %s (MESSAGES)" % self.box))
        self.assertTrue(any(b"MESSAGES 5" in l for l in lines), lines)


class IMAP4PipelineTLS(IMAP4Pipeline):
    """The same over TLS, where what the client sent may wait in the TLS layer, not the socket."""
    TLS = True


if __name__ == "__main__":
    unittest.main()
