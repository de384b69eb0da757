#!/usr/bin/env python3
"""Renumbering end to end: messages removed from or added to the selected mailbox by another
connection (a second IMAP4 session through imaplib, or the core-server stand-in's control
interface) change the first client's sequence numbers only when it is told, with "* n EXPUNGE"
and "* n EXISTS" at the end of NOOP, CHECK or EXPUNGE. Until then FETCH, STORE and SEARCH keep
the old numbers. Loopback, free ports.

Usage: imap4_renumber_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import imaplib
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


def fetched_uids(lines):
    """{sequence number: UID} of the FETCH responses among lines."""
    out = {}
    for l in lines:
        m = re.match(rb"\* (\d+) FETCH \(.*UID (\d+)", l)
        if m:
            out[int(m.group(1))] = int(m.group(2))
    return out


class IMAP4Renumber(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-renumber")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def setUp(self):
        # Messages of this test's own, so that every test finds enough whatever ran before.
        self.made = [int(self.stack.set("message %d Renumber %s %d" % (MAILBOX, self.id(), i)).split()[1])
                     for i in range(3)]

    def tearDown(self):
        for uid in self.made:
            self.stack.set("delete %d" % uid, check=False)

    def first(self):
        """The watching client: logged in, INBOX selected; its numbering as a list of UIDs."""
        r = Raw(self.port)
        self.addCleanup(r.sock.close)
        r.line()
        self.assertEqual(r.command("a", "LOGIN demo demo-pass")[-1], b"a OK LOGIN completed")
        lines = r.command("s", "SELECT INBOX")
        self.assertEqual(lines[-1], b"s OK [READ-WRITE] SELECT completed")
        count = int(re.match(rb"\* (\d+) EXISTS", lines[0]).group(1))
        uids = self.numbering(r)
        self.assertEqual(len(uids), count)
        for uid in self.made:
            self.assertIn(uid, uids)
        return r, uids

    def numbering(self, r):
        lines = r.command("u", "FETCH 1:* (UID)")
        self.assertEqual(lines[-1], b"u OK FETCH completed")
        got = fetched_uids(lines)
        self.assertEqual(sorted(got), list(range(1, len(got) + 1)))
        return [got[i] for i in sorted(got)]

    def take_in(self, r, seq):
        """A round trip to the core server for the first client, which reads the change notices
        sent before the answer: the text of message seq, which is gone, cannot be read."""
        lines = r.command("h", "FETCH %d (BODY.PEEK[HEADER])" % seq)
        self.assertRegex(lines[-1], rb"^h NO FETCH failed, message %d could not be read, reason -?\d+( \([a-z -]+\))?$" % seq)
        self.assertEqual(lines[:-1], [])

    def second_deletes(self, uid):
        """A second IMAP4 session marks the message with that UID deleted and expunges it."""
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=20 * SCALE)
        self.addCleanup(lambda: m.state == "LOGOUT" or m.shutdown())
        self.assertEqual(m.login("demo", "demo-pass")[0], "OK")
        self.assertEqual(m.select("INBOX")[0], "OK")
        self.assertEqual(m.uid("STORE", str(uid), "+FLAGS", r"(\Deleted)")[0], "OK")
        typ, data = m.expunge()
        self.assertEqual(typ, "OK")
        self.assertEqual(len([d for d in data if d]), 1)
        self.assertEqual(m.logout()[0], "BYE")

    def test_deletion_elsewhere_keeps_numbers_until_noop_tells(self):
        r, before = self.first()
        pos = before.index(self.made[1])  # 0-based; its sequence number is pos + 1
        self.second_deletes(self.made[1])
        self.take_in(r, pos + 1)
        # Before it is told, the client's numbers still mean what they meant.
        lines = r.command("f", "FETCH 1:* (UID)")
        self.assertRegex(lines[-1], rb"^f NO FETCH failed, message %d could not be read, reason -?\d+( \([a-z -]+\))?$" % (pos + 1))
        expect = {i + 1: u for i, u in enumerate(before) if i != pos}
        self.assertEqual(fetched_uids(lines), expect)
        self.assertFalse(any(b"EXPUNGE" in l or b"EXISTS" in l for l in lines))
        # NOOP tells, with the number the message had.
        self.assertEqual(r.command("n", "NOOP"), [b"* %d EXPUNGE" % (pos + 1), b"n OK NOOP completed"])
        self.assertEqual(self.numbering(r), before[:pos] + before[pos + 1:])
        # Told once only.
        self.assertEqual(r.command("n2", "NOOP"), [b"n2 OK NOOP completed"])

    def test_store_and_search_by_number_keep_the_old_meaning(self):
        r, before = self.first()
        pos = before.index(self.made[0])
        after = pos + 2  # the number of the message after the deleted one, as the client knows it
        self.stack.set("delete %d" % self.made[0])
        self.take_in(r, pos + 1)
        lines = r.command("t", r"STORE %d +FLAGS (\Flagged)" % after)
        self.assertEqual(lines[-1], b"t OK STORE completed")
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].startswith(b"* %d FETCH (" % after), lines[0])
        self.assertIn(b"\\Flagged", lines[0])
        # The flag went to the message with that number, not to the one after it.
        flagged = r.command("g", "UID FETCH %d (FLAGS)" % self.made[1])
        self.assertIn(b"\\Flagged", flagged[0])
        self.assertTrue(flagged[0].startswith(b"* %d FETCH" % after), flagged[0])
        lines = r.command("q", "SEARCH FLAGGED")
        self.assertEqual(lines[-1], b"q OK SEARCH complete")
        self.assertIn(after, [int(n) for n in lines[0].split()[2:]])
        lines = r.command("q2", "SEARCH ALL")
        self.assertEqual([int(n) for n in lines[0].split()[2:]], [i + 1 for i in range(len(before)) if i != pos])
        self.assertFalse(any(b"EXPUNGE" in l for l in lines))
        # CHECK tells as NOOP does.
        self.assertEqual(r.command("c", "CHECK"), [b"* %d EXPUNGE" % (pos + 1), b"c OK CHECK completed"])
        now = self.numbering(r)
        self.assertEqual(now, before[:pos] + before[pos + 1:])
        self.assertEqual(now.index(self.made[1]), after - 2)

    def test_removed_and_arrived_messages_are_told_in_order(self):
        r, before = self.first()
        gone = sorted((before.index(self.made[0]), before.index(self.made[2])))
        self.stack.set("delete %d" % self.made[0])
        self.stack.set("delete %d" % self.made[2])
        new_id = int(self.stack.set("message %d Arrived unseen" % MAILBOX).split()[1])
        self.made.append(new_id)
        self.take_in(r, gone[0] + 1)
        # The new message has no number yet.
        lines = r.command("f", "FETCH 1:* (UID)")
        self.assertNotIn(new_id, fetched_uids(lines).values())
        self.assertEqual(len(fetched_uids(lines)), len(before) - 2)
        # Ascending, each number counted after the ones told before it; then the new count.
        told = r.command("n", "NOOP")
        self.assertEqual(told, [b"* %d EXPUNGE" % (gone[0] + 1), b"* %d EXPUNGE" % gone[1],
                                b"* %d EXISTS" % (len(before) - 1), b"n OK NOOP completed"])
        rest = [u for u in before if u not in (self.made[0], self.made[2])]
        self.assertEqual(self.numbering(r), rest + [new_id])

    def test_own_expunge_also_tells_deletions_from_elsewhere(self):
        r, before = self.first()
        other = before.index(self.made[0])
        own = before.index(self.made[2])
        self.stack.set("delete %d" % self.made[0])
        self.take_in(r, other + 1)
        lines = r.command("d", r"STORE %d +FLAGS.SILENT (\Deleted)" % (own + 1))
        self.assertEqual(lines, [b"d OK STORE completed"])
        lines = r.command("e", "EXPUNGE")
        first, second = sorted((other, own))
        self.assertEqual(lines, [b"* %d EXPUNGE" % (first + 1), b"* %d EXPUNGE" % second, b"e OK EXPUNGE completed"])
        self.assertEqual(self.numbering(r), [u for u in before if u not in (self.made[0], self.made[2])])


if __name__ == "__main__":
    unittest.main()
