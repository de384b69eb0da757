#!/usr/bin/env python3
"""Selecting a mailbox again: a folder whose selection ended stays open on the session's
core-server connection for a while, and a later SELECT of it reuses its rows instead of reading
the listing once more. What happened to the folder meanwhile must show all the same: messages
added, flagged and expunged by another session, messages this session appended or copied into it,
flags and deletion marks it set while it was selected, and a UIDNEXT above every UID ever given
out. Driven with imaplib on loopback, free ports.

Usage: imap4_reselect_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email.message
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


def message(subject):
    m = email.message.EmailMessage()
    m["From"] = "sender@example.org"
    m["To"] = "demo@example.org"
    m["Subject"] = subject
    m.set_content("body of %s\n" % subject)
    return m.as_bytes().replace(b"\n", b"\r\n")


def uid_of(append_answer):
    """The UID of an APPEND's [APPENDUID v uid] code."""
    typ, data = append_answer
    assert typ == "OK", append_answer
    found = re.search(rb"APPENDUID \d+ (\d+)", data[0])
    assert found, append_answer
    return int(found.group(1))


class Reselect(unittest.TestCase):
    made = 0  # folders made so far: each gets a name of its own

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-reselect")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def session(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        self.addCleanup(self.logout, m)
        self.assertEqual(m.login("demo", "demo-pass")[0], "OK")
        return m

    @staticmethod
    def logout(m):
        try:
            m.logout()
        except (imaplib.IMAP4.error, OSError):
            pass

    def folder_with(self, count):
        """A new folder of this test holding count messages: its name and their UIDs."""
        Reselect.made += 1
        name = "Reselect%d" % Reselect.made
        m = self.session()
        self.assertEqual(m.create(name)[0], "OK")
        uids = [uid_of(m.append(name, None, None, message("%s %d" % (name, i)))) for i in range(count)]
        self.addCleanup(self.delete_folder, name)
        return name, uids

    def delete_folder(self, name):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        m.login("demo", "demo-pass")
        m.delete(name)
        m.logout()

    def core_log(self):
        with open(os.path.join(self.stack.folder, "coresrv.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def state(self, m, name):
        """SELECT's EXISTS and UIDNEXT, then {UID: set of flags} of every message."""
        typ, data = m.select(name)
        self.assertEqual(typ, "OK", data)
        exists = int(data[0])
        uidnext = int(m.response("UIDNEXT")[1][0])
        flags = {}
        if exists:
            typ, data = m.fetch("1:*", "(UID FLAGS)")
            self.assertEqual(typ, "OK")
            for line in data:
                found = re.match(rb"\d+ \(UID (\d+) FLAGS \(([^)]*)\)\)", line)
                self.assertTrue(found, line)
                flags[int(found.group(1))] = set(found.group(2).decode().split())
        self.assertEqual(len(flags), exists)
        return exists, uidnext, flags

    def test_a_second_select_reads_no_listing(self):
        # The core server logs each open of a folder it answers with the folder's rows.
        name, uids = self.folder_with(3)
        m = self.session()
        first = self.state(m, name)
        opens = re.findall(r"path open of object (\d+)\n", self.core_log())
        folder = opens[-1]
        count = self.core_log().count("path open of object %s\n" % folder)
        self.assertEqual(m.select("INBOX")[0], "OK")
        self.assertEqual(self.state(m, name), first)
        self.assertEqual(self.core_log().count("path open of object %s\n" % folder), count)
        self.assertEqual(sorted(first[2]), uids)

    def opens(self, name):
        """How often the core server opened the folder with its rows so far: its store id found by
        a first SELECT's open."""
        return self.core_log().count("path open of object %s\n" % self.store_ids[name])

    def test_two_folders_are_kept_at_most(self):
        # A client walking its folders keeps the last two open, not each of them.
        names = [self.folder_with(1)[0] for _ in range(4)]
        m = self.session()
        self.store_ids = {}
        for name in names:
            self.assertEqual(m.select(name)[0], "OK")
            self.store_ids[name] = re.findall(r"path open of object (\d+)\n", self.core_log())[-1]
        before = {name: self.opens(name) for name in names}
        # The first folder was given up when the third one's selection ended: read anew.
        self.assertEqual(m.select(names[0])[0], "OK")
        self.assertEqual(self.opens(names[0]), before[names[0]] + 1)
        # The last two (the last one's selection ended just now) are kept.
        for name in names[-2:]:
            self.assertEqual(m.select(name)[0], "OK")
            self.assertEqual(self.opens(name), before[name])

    def test_changes_made_while_the_folder_was_kept(self):
        # Each change is made while the watching session has another mailbox selected; its next
        # SELECT of the folder must show it. change(other, watcher, name, uids) answers the
        # UIDs, the flags expected of some of them, and a UID that UIDNEXT must pass.
        def elsewhere_added_flagged_expunged(other, watcher, name, uids):
            other.select(name)
            new = uid_of(other.append(name, None, None, message("late arrival")))
            other.uid("STORE", str(uids[0]), "+FLAGS", "(\\Flagged)")
            other.uid("STORE", str(uids[1]), "+FLAGS", "(\\Deleted)")
            self.assertEqual(other.expunge()[0], "OK")
            return [uids[0], uids[2], new], {uids[0]: "\\Flagged"}, new

        def elsewhere_added_then_expunged(other, watcher, name, uids):
            other.select(name)
            new = uid_of(other.append(name, None, None, message("short stay")))
            other.uid("STORE", str(new), "+FLAGS", "(\\Deleted)")
            self.assertEqual(other.expunge()[0], "OK")
            return uids, {}, new

        def own_append_and_copy(other, watcher, name, uids):
            new = uid_of(watcher.append(name, None, None, message("own arrival")))
            typ, data = watcher.uid("SEARCH", "ALL")  # INBOX is selected
            first_inbox = data[0].split()[0].decode()
            typ, data = watcher.uid("COPY", first_inbox, name)
            self.assertEqual(typ, "OK", data)
            typ, data = watcher.response("COPYUID")
            self.assertTrue(data and data[0], "no COPYUID")
            copied = int(data[0].split()[-1])
            return uids + [new, copied], {}, copied

        for change in (elsewhere_added_flagged_expunged, elsewhere_added_then_expunged, own_append_and_copy):
            with self.subTest(change.__name__):
                name, uids = self.folder_with(3)
                watcher, other = self.session(), self.session()
                self.state(watcher, name)
                self.assertEqual(watcher.select("INBOX")[0], "OK")
                expected, flagged, passed = change(other, watcher, name, uids)
                exists, uidnext, flags = self.state(watcher, name)
                self.assertEqual(sorted(flags), sorted(expected))
                self.assertEqual(exists, len(expected))
                for uid, flag in flagged.items():
                    self.assertIn(flag, flags[uid])
                self.assertGreater(uidnext, passed)
                # A session that opens the folder afresh sees the same.
                self.assertEqual(self.state(self.session(), name)[2], flags)
                self.delete_folder(name)

    def test_own_flags_and_undone_deletion_marks_stay_as_they_are(self):
        name, uids = self.folder_with(3)
        m = self.session()
        self.state(m, name)
        m.uid("STORE", str(uids[0]), "+FLAGS", "(\\Seen \\Flagged)")
        m.uid("STORE", str(uids[1]), "+FLAGS", "(\\Deleted)")
        # Selecting another mailbox expunges nothing: the deletion mark goes with the selection.
        self.assertEqual(m.select("INBOX")[0], "OK")
        exists, _, flags = self.state(m, name)
        self.assertEqual(exists, 3)
        self.assertTrue({"\\Seen", "\\Flagged"} <= flags[uids[0]], flags)
        self.assertNotIn("\\Deleted", flags[uids[1]])
        # CLOSE expunges the marked message; the next SELECT must not show it.
        m.uid("STORE", str(uids[2]), "+FLAGS", "(\\Deleted)")
        self.assertEqual(m.close()[0], "OK")
        exists, _, flags = self.state(m, name)
        self.assertEqual(sorted(flags), uids[:2])


if __name__ == "__main__":
    unittest.main()
