#!/usr/bin/env python3
"""IDLE end to end: messages made and removed in the demo user's mailbox by another connection
(the core-server stand-in's control interface, and a second IMAP4 session) reach an idling client
as unasked EXISTS and EXPUNGE responses. Plain sockets and imaplib on loopback and free ports.

Usage: imap4_idle_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

MAILBOX = 301


def Raw(port):
    return harness.LineClient(port, timeout=20 * SCALE)


class IMAP4Idle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-idle")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n[Debug]\nDBG_ICIMAP4 = 5\n")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def raw(self):
        r = Raw(self.port)
        self.addCleanup(r.sock.close)
        r.line()
        self.assertEqual(r.command("a", "LOGIN demo demo-pass")[-1], b"a OK LOGIN completed")
        return r

    def uids(self, r):
        lines = r.command("u", "FETCH 1:* (UID)")
        self.assertEqual(lines[-1], b"u OK FETCH completed")
        return [int(re.search(rb"UID (\d+)", l).group(1)) for l in lines[:-1]]

    def test_new_and_removed_messages_reach_the_idling_client(self):
        r = self.raw()
        lines = r.command("s", "SELECT INBOX")
        count = int(re.match(rb"\* (\d+) EXISTS", lines[0]).group(1))
        before = self.uids(r)
        self.assertEqual(len(before), count)
        r.send("t IDLE")
        self.assertEqual(r.line(), b"+ Idling")
        # A new message: one EXISTS with the new count, unasked.
        new_id = int(self.stack.set("message %d Arrived while idling" % MAILBOX).split()[1])
        self.assertEqual(r.line(), b"* %d EXISTS" % (count + 1))
        # A change to a message that stays: nothing to tell.
        self.stack.set("field %d 1001 -1 text Renamed subject" % before[0])
        # The second message removed: its number is expunged.
        self.stack.set("delete %d" % before[1])
        self.assertEqual(r.line(), b"* 2 EXPUNGE")
        r.send("DONE")
        self.assertEqual(r.line(), b"t OK IDLE terminated")
        # The client's numbering and the mailbox agree again.
        self.assertEqual(self.uids(r), [before[0]] + before[2:] + [new_id])
        self.assertEqual(r.command("n", "NOOP"), [b"n OK NOOP completed"])

    def test_any_line_ends_idle_and_is_no_command(self):
        r = self.raw()
        # Without a selected mailbox as well.
        r.send("t IDLE")
        self.assertEqual(r.line(), b"+ Idling")
        r.send("x LOGOUT")
        self.assertEqual(r.line(), b"t OK IDLE terminated")
        r.command("s", "EXAMINE INBOX")
        r.send("t2 IDLE")
        self.assertEqual(r.line(), b"+ Idling")
        r.send("")
        self.assertEqual(r.line(), b"t2 OK IDLE terminated")
        self.assertEqual(r.command("n", "NOOP"), [b"n OK NOOP completed"])

    def test_messages_elsewhere_are_not_announced(self):
        r = self.raw()
        lines = r.command("s", "EXAMINE INBOX")
        count = int(re.match(rb"\* (\d+) EXISTS", lines[0]).group(1))
        r.send("t IDLE")
        self.assertEqual(r.line(), b"+ Idling")
        # A message in another folder is not announced: the next line is the mailbox's own.
        self.stack.set("message 320 Filed elsewhere")
        hidden = int(self.stack.set("message %d Gone at once" % MAILBOX).split()[1])
        self.assertEqual(r.line(), b"* %d EXISTS" % (count + 1))
        self.stack.set("delete %d" % hidden)
        self.assertEqual(r.line(), b"* %d EXPUNGE" % (count + 1))
        r.send("DONE")
        self.assertEqual(r.line(), b"t OK IDLE terminated")
        self.assertEqual(len(self.uids(r)), count)


if __name__ == "__main__":
    unittest.main()
