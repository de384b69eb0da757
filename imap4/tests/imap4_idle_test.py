#!/usr/bin/env python3
"""IDLE end to end: messages made and removed in the demo user's mailbox by another connection
(the core-server stand-in's control interface, and a second IMAP4 session) reach an idling client
as unasked EXISTS and EXPUNGE responses; the inactivity limit, set to its shortest (one minute),
cuts a silent client at that time but not an idling one, which is cut only once its IDLE has ended.
Plain sockets and imaplib on loopback and free ports.

Usage: imap4_idle_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import select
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

MAILBOX = 301
# The configured inactivity limit (minutes): the shortest there is, so that the time-out case runs
# beside the others.
IDLE_MINUTES = 1
BYE = b"* BYE autologout; exceeded maximum idle time"


def Raw(port):
    return harness.LineClient(port, timeout=20 * SCALE)


class IMAP4Idle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-idle")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n[Debug]\nDBG_ICIMAP4 = 5\n",
                                         extra=("field 111 1801 -1 short %d" % IDLE_MINUTES,))
        # The time-out case takes two minutes: it runs in the background while the others go on.
        cls.timeout_result = {}
        cls.timeout_thread = threading.Thread(target=cls.timeout_clients, daemon=True)
        cls.timeout_thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.timeout_thread.join(timeout=1)
        cls.stack.finish(cls.tmp)

    @classmethod
    def timeout_clients(cls):
        """A client idling in alice's INBOX (no other test changes it) and a silent one beside it.
        Records when each was cut, what it was sent, and whether the idling one heard anything
        in the first 80 seconds of its IDLE."""
        r = cls.timeout_result
        limit = IDLE_MINUTES * 60
        try:
            idler = harness.LineClient(cls.port, timeout=(limit * 3 + 30) * SCALE)
            idler.line()
            idler.command("a", "LOGIN alice Wonder1and")
            r["select"] = idler.command("s", "SELECT INBOX")[-1]
            idler.send("t IDLE")
            r["idling"] = idler.line()
            idle_start = time.monotonic()
            silent = harness.LineClient(cls.port, timeout=(limit * 3 + 30) * SCALE)
            silent.line()
            r["silent_login"] = silent.command("a", "LOGIN demo demo-pass")[-1]
            silent_start = time.monotonic()
            r["silent_closed"] = silent.closed()
            r["silent_after"] = time.monotonic() - silent_start
            r["silent_rest"] = silent.buf
            silent.close()
            # The idling client hears nothing, and keeps its connection, for 80 seconds: well past
            # the configured limit.
            left = idle_start + limit + 20 - time.monotonic()
            ready, _, _ = select.select([idler.sock], [], [], max(left, 0))
            r["idle_heard"] = idler.sock.recv(65536) if ready else b""
            r["idle_quiet_for"] = time.monotonic() - idle_start
            idler.send("DONE")
            r["done"] = idler.line()
            done_at = time.monotonic()
            # Once IDLE has ended the configured limit holds again.
            r["idler_closed"] = idler.closed()
            r["idler_after"] = time.monotonic() - done_at
            r["idler_rest"] = idler.buf
            idler.close()
        except Exception as e:  # reported by the test that reads the result
            r["error"] = repr(e)

    def raw(self):
        r = Raw(self.port)
        self.addCleanup(r.sock.close)
        r.line()
        self.assertEqual(r.command("a", "LOGIN demo demo-pass")[-1], b"a OK LOGIN completed")
        return r

    def test_idle_outlasts_the_inactivity_limit_that_cuts_a_silent_client(self):
        limit = IDLE_MINUTES * 60
        self.timeout_thread.join(timeout=(limit * 5 + 60) * SCALE)
        self.assertFalse(self.timeout_thread.is_alive(), "the time-out clients did not finish")
        r = self.timeout_result
        self.assertNotIn("error", r)
        self.assertEqual((r["select"][:4], r["idling"], r["silent_login"]), (b"s OK", b"+ Idling", b"a OK LOGIN completed"))
        # The silent client: cut at the configured time, with the autologout BYE.
        self.assertTrue(r["silent_closed"])
        self.assertEqual(r["silent_rest"], BYE + b"\r\n")
        self.assertGreaterEqual(r["silent_after"], limit - 2)
        self.assertLess(r["silent_after"], limit * 3 * SCALE)
        # The idling client: nothing for 80 seconds, and its IDLE ends as usual.
        self.assertEqual(r["idle_heard"], b"")
        self.assertGreaterEqual(r["idle_quiet_for"], limit + 20)
        self.assertEqual(r["done"], b"t OK IDLE terminated")
        # After IDLE, silence is cut at the configured time again.
        self.assertTrue(r["idler_closed"])
        self.assertEqual(r["idler_rest"], BYE + b"\r\n")
        self.assertGreaterEqual(r["idler_after"], limit - 2)
        self.assertLess(r["idler_after"], limit * 3 * SCALE)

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
