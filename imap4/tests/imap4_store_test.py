#!/usr/bin/env python3
"""The IMAP4 message commands end to end: STORE, COPY and EXPUNGE with their UID forms and DELETE of
the selected mailbox, on the core-server stand-in seeded with the demo fixture plus a user of this
test, driven by Python's imaplib, mbsync (isync) and curl on loopback, free ports and temp folders.
Every change is also read back from the stand-in's store (its SQLite file), not only from the
replies.

Usage: imap4_store_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import imaplib
import os
import re
import shutil
import socket
import sqlite3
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

USER, PASSWORD = "flo", "Flo-Pass-3"
DESKTOP, MAILBOX = 600, 601
UNREAD, FLAGGED, DELETED_ON_SERVER = 0x80, 0x40, 0x10
# Flo's INBOX as seeded: (subject, status word). Message i has store number 601 + i.
SEED = [("M1", UNREAD), ("M2", 0), ("M3", FLAGGED), ("M4", UNREAD | FLAGGED), ("M5", 0), ("M6", UNREAD)]
# "Big": 2,000 messages (store numbers BIG + 1 ...), every seventh deleted on the server (a row the
# client never sees), behind three sub-folders, so listing rows and sequence numbers drift apart.
BIG, BIG_COUNT, BIG_HIDDEN_EVERY = 700000, 2000, 7
# "Huge": a folder of this many plain messages (store numbers HUGE + 1 ...), seeded only for the
# test that copies it whole.
HUGE, HUGE_COUNT = 800000, 10000


def fixture_with_user(folder, huge=False):
    """The demo fixture plus flo, whose mailbox holds the SEED messages (and "Huge" when asked)."""
    lines = ["user %s %s %d" % (USER, PASSWORD, DESKTOP),
             "object %d 0 DESKTOP Flo's desktop" % DESKTOP,
             "object %d %d MAILBOX Mailbox" % (MAILBOX, DESKTOP),
             "link %d folder:1 %d" % (DESKTOP, MAILBOX),
             "profile %s 7006 -1 long 1006" % USER]
    for i, (subject, status) in enumerate(SEED, 1):
        n = MAILBOX + i
        lines += ["object %d %d MESSAGE %s" % (n, MAILBOX, subject),
                  "field %d 1001 -1 text %s" % (n, subject),
                  "field %d 1002 -1 text alice" % n,
                  "field %d 1004 -1 long %d" % (n, 1767225600 + 3600 * i),
                  "data %d 6 text Body of %s.\\n" % (n, subject),
                  "field %d 38 -1 hex %016x" % (n, 0x7000 + n),
                  "recipient %d 4 %s" % (n, USER),
                  "status %d 0x%x" % (n, status)]
    lines.append("object %d %d FOLDER Big" % (BIG, DESKTOP))
    for k in range(3):
        lines.append("object %d %d FOLDER Sub%d" % (BIG + BIG_COUNT + 1 + k, BIG, k))
    for i in range(1, BIG_COUNT + 1):
        n = BIG + i
        lines += ["object %d %d MESSAGE Big %d" % (n, BIG, i), "field %d 1002 -1 text alice" % n]
        if i % BIG_HIDDEN_EVERY == 0:
            lines.append("status %d 0x10" % n)
    if huge:
        lines.append("object %d %d FOLDER Huge" % (HUGE, DESKTOP))
        lines += ["object %d %d MESSAGE Huge %d" % (HUGE + i, HUGE, i) for i in range(1, HUGE_COUNT + 1)]
    path = os.path.join(folder, "store-fixture.txt")
    with open(FIXTURE) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text + "\n" + "\n".join(lines) + "\n")
    return path


def flag_words(fetch_data):
    """imaplib's FETCH data as {number: (set of flags, uid or None)}."""
    out = {}
    for d in fetch_data:
        if not d:
            continue
        m = re.match(rb"(\d+) \((.*)\)$", d)
        assert m, d
        flags = re.search(rb"FLAGS \(([^)]*)\)", m.group(2))
        uid = re.search(rb"UID (\d+)", m.group(2))
        out[int(m.group(1))] = (set(flags.group(1).decode().split()) if flags else None,
                                int(uid.group(1)) if uid else None)
    return out


class StoreStack:
    """A stack of this script's own (coresrv seeded with flo, the gateway's IMAP4 listener) and
    the helpers the tests share."""
    HUGE = False
    # How long a command may take to answer.
    REPLY_SECONDS = 30

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-store")
        fixture = fixture_with_user(cls.tmp.name, cls.HUGE)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        # Loading the 10,000-message seed takes the sanitized stand-in a while on a busy machine.
        cls.stack.start_core(timeout=120 if cls.HUGE else 20)
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_ICIMAP4 = 5\n")
        cls.db_path = os.path.join(cls.tmp.name, "core-data", "coresrv.db")
        cls.serial = 0

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    # ---- helpers ---------------------------------------------------------------------------------

    def login(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=self.REPLY_SECONDS * SCALE)
        self.assertEqual(m.login(USER, PASSWORD)[0], "OK")
        self.addCleanup(self.logout, m)
        return m

    @staticmethod
    def logout(m):
        try:
            m.logout()
        except (imaplib.IMAP4.abort, OSError):
            pass

    def query(self, sql, *args):
        db = sqlite3.connect("file:%s?mode=ro" % self.db_path, uri=True, timeout=10)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def write(self, sql, *args):
        """One change written into the store behind coresrv's back (a fault of the store)."""
        db = sqlite3.connect(self.db_path, timeout=10)
        try:
            db.execute(sql, args)
            db.commit()
        finally:
            db.close()

    def core_log(self):
        with open(os.path.join(self.tmp.name, "coresrv.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def folder_id(self, name):
        rows = self.query("SELECT id FROM objects WHERE parent=? AND name=?", DESKTOP, name)
        return rows[0][0] if rows else None

    def stored(self, folder):
        """The messages of a folder in the store, in listing order: [(id, subject, status word)]."""
        return self.query("SELECT o.id, o.name, COALESCE(s.word, 0) FROM objects o LEFT JOIN status s "
                          "ON s.object = o.id WHERE o.parent = ? ORDER BY o.pos, o.id", folder)

    def copyuid(self, data):
        """The COPYUID of a COPY reply as [(source UID, new UID)], in the order the sets give."""
        m = re.match(rb"\[COPYUID 1 (\S+) (\S+)\] COPY completed$", data[-1] or b"")
        self.assertTrue(m, data)
        sides = []
        for text in m.groups():
            uids = []
            for part in text.decode().split(","):
                first, _, last = part.partition(":")
                uids += range(int(first), int(last or first) + 1)
            sides.append(uids)
        self.assertEqual(len(sides[0]), len(sides[1]), data)
        return list(zip(*sides))

    def words_become(self, box, words, what):
        """Waits until the store's status words of the folder are these (flag changes travel to the
        core server without an answer), then checks them."""
        try:
            self.stack.wait_for(lambda: [w for _, _, w in self.stored(box)] == words, 10, str(what))
        except AssertionError:
            pass
        self.assertEqual([w for _, _, w in self.stored(box)], words, what)



class IMAP4Store(StoreStack, unittest.TestCase):
    def tagged(self, m, *args):
        """One command through imaplib's plumbing: (status, last data line as text); imaplib
        raises on BAD, which comes back here as ("BAD", its text)."""
        try:
            typ, data = m._simple_command(*args)
        except imaplib.IMAP4.error as e:
            return "BAD", str(e)
        return typ, (data[-1] or b"").decode() if data else ""

    def unselected(self, m, *args):
        """A command sent with nothing selected, which imaplib would refuse to send itself."""
        state, m.state = m.state, "SELECTED"
        try:
            return self.tagged(m, *args)
        finally:
            m.state = state

    def copy_of_inbox(self, m):
        """A new top-level folder holding a copy of the seeded INBOX, selected read-write; its store
        number. Each test works on a copy of its own."""
        type(self).serial += 1
        name = "Work%d" % self.serial
        self.assertEqual(m.create(name)[0], "OK")
        self.assertEqual(m.select("INBOX")[0], "OK")
        self.assertEqual(m.copy("1:*", name)[0], "OK")
        typ, data = m.select(name)
        self.assertEqual((typ, data), ("OK", [str(len(SEED)).encode()]))
        box = self.folder_id(name)
        self.assertEqual([(s, w) for _, s, w in self.stored(box)], SEED)
        return name, box

    # ---- STORE -----------------------------------------------------------------------------------

    def test_store_changes_flags_in_the_store(self):
        m = self.login()
        _, box = self.copy_of_inbox(m)
        ids = [i for i, _, _ in self.stored(box)]
        # (command, set, item, flags, expected FETCH flags per message number or None for silent,
        #  expected status word of every message afterwards)
        cases = [
            # Seen on an unread message opens it at the server.
            ("1", "+FLAGS", r"(\Seen)", {1: {r"\Seen"}}, [0, 0, FLAGGED, UNREAD | FLAGGED, 0, UNREAD]),
            # FLAGS (\Flagged) on a read, unflagged message: unread again, and flagged.
            ("2", "FLAGS", r"(\Flagged)", {2: {r"\Flagged"}}, [0, UNREAD | FLAGGED, FLAGGED, UNREAD | FLAGGED, 0, UNREAD]),
            ("3:4", "-FLAGS", r"(\Flagged)", {3: {r"\Seen"}, 4: set()}, [0, UNREAD | FLAGGED, 0, UNREAD, 0, UNREAD]),
            ("5", "+FLAGS", r"(\Seen \Flagged)", {5: {r"\Seen", r"\Flagged"}}, [0, UNREAD | FLAGGED, 0, UNREAD, FLAGGED, UNREAD]),
            # Case is not significant; a bare flag without parentheses is taken too.
            ("6", "+flags", r"\seen", {6: {r"\Seen"}}, [0, UNREAD | FLAGGED, 0, UNREAD, FLAGGED, 0]),
            ("*", "-FLAGS.SILENT", r"(\Seen)", None, [0, UNREAD | FLAGGED, 0, UNREAD, FLAGGED, UNREAD]),
            # An empty list replaces with nothing.
            ("2,5", "FLAGS", "()", {2: set(), 5: set()}, [0, UNREAD, 0, UNREAD, UNREAD, UNREAD]),
        ]
        for seq, item, flags, fetch, words in cases:
            typ, data = m.store(seq, item, flags)
            self.assertEqual(typ, "OK", (seq, item, flags, data))
            if fetch is None:
                self.assertEqual(data, [None], (seq, item))
            else:
                self.assertEqual({n: f for n, (f, _) in flag_words(data).items()}, fetch, (seq, item, flags))
            self.words_become(box, words, (seq, item, flags))
            self.assertEqual([i for i, _, _ in self.stored(box)], ids)
        # What FETCH reports afterwards agrees with the store.
        got = flag_words(m.fetch("1:*", "(FLAGS)")[1])
        for n, (_, _, w) in enumerate(self.stored(box), 1):
            self.assertEqual(r"\Seen" in got[n][0], not w & UNREAD, n)
            self.assertEqual(r"\Flagged" in got[n][0], bool(w & FLAGGED), n)
        # A message read without marking it (BODY.PEEK) is still marked read by \Seen.
        self.assertEqual(m.fetch("2", "(BODY.PEEK[])")[0], "OK")
        self.words_become(box, [0, UNREAD, 0, UNREAD, UNREAD, UNREAD], "after the peek")
        self.assertEqual(m.store("2", "+FLAGS", r"(\Seen)")[0], "OK")
        self.words_become(box, [0, 0, 0, UNREAD, UNREAD, UNREAD], "seen after the peek")

    def test_every_store_on_a_large_folder_lands_on_its_message(self):
        """Rows and sequence numbers diverge (hidden rows, sub-folders, then an EXPUNGE); every
        STORE, UID STORE and COPY of a long set changes exactly the messages it names."""
        m = self.login()
        typ, data = m.select("Big")
        visible = [BIG + i for i in range(1, BIG_COUNT + 1) if i % BIG_HIDDEN_EVERY]
        self.assertEqual((typ, data), ("OK", [str(len(visible)).encode()]))
        words = {BIG + i: (DELETED_ON_SERVER if i % BIG_HIDDEN_EVERY == 0 else 0) for i in range(1, BIG_COUNT + 1)}

        def messages_become(what):
            def now():
                return {i: w for i, _, w in self.stored(BIG) if i <= BIG + BIG_COUNT}
            try:
                self.stack.wait_for(lambda: now() == words, 20, what)
            except AssertionError:
                pass
            got = now()
            self.assertEqual(sorted(got), sorted(words), what)
            wrong = {i: (got[i], words[i]) for i in words if got[i] != words[i]}
            self.assertEqual(wrong, {}, what)

        def seq_set(numbers):
            return ",".join(str(n) for n in numbers)

        # Every third message by number, then every fifth cleared again.
        third = list(range(1, len(visible) + 1, 3))
        self.assertEqual(m.store(seq_set(third), "+FLAGS.SILENT", r"(\Flagged)")[0], "OK")
        for n in third:
            words[visible[n - 1]] |= FLAGGED
        messages_become("every third flagged")
        fifth = list(range(2, len(visible) + 1, 5))
        self.assertEqual(m.store(seq_set(fifth), "-FLAGS.SILENT", r"(\Flagged)")[0], "OK")
        for n in fifth:
            words[visible[n - 1]] &= ~FLAGGED
        messages_become("every fifth cleared")
        # Every tenth marked and expunged: the rows after each removed one move up.
        tenth = list(range(10, len(visible) + 1, 10))
        self.assertEqual(m.store(seq_set(tenth), "+FLAGS.SILENT", r"(\Deleted)")[0], "OK")
        typ, data = m.expunge()
        self.assertEqual(typ, "OK")
        self.assertEqual(len(data), len(tenth))
        for n in tenth:
            del words[visible[n - 1]]
        gone = set(visible[n - 1] for n in tenth)
        visible = [i for i in visible if i not in gone]
        messages_become("after EXPUNGE")
        # Replace the flags of every fourth message by number (without \Seen: unread again), and
        # clear \Flagged of every seventh by UID.
        fourth = list(range(1, len(visible) + 1, 4))
        self.assertEqual(m.store(seq_set(fourth), "FLAGS.SILENT", r"(\Flagged)")[0], "OK")
        for n in fourth:
            words[visible[n - 1]] = FLAGGED | UNREAD
        by_uid = visible[3::7]
        self.assertEqual(m.uid("STORE", seq_set(by_uid), "-FLAGS.SILENT", r"(\Flagged)")[0], "OK")
        for u in by_uid:
            words[u] &= ~FLAGGED
        messages_become("after the second round")
        # FETCH names the same messages by number.
        got = flag_words(m.fetch("1:*", "(UID FLAGS)")[1])
        self.assertEqual({n: u for n, (_, u) in got.items()}, {n: u for n, u in enumerate(visible, 1)})
        self.assertEqual({n for n, (f, _) in got.items() if r"\Flagged" in f},
                         {n for n, u in enumerate(visible, 1) if words[u] & FLAGGED})
        # COPY of a spread set copies exactly those messages.
        chosen = list(range(3, len(visible) + 1, 97))
        self.assertEqual(m.create("BigCopy")[0], "OK")
        self.assertEqual(m.copy(seq_set(chosen), "BigCopy")[0], "OK")
        copies = [name for _, name, _ in self.stored(self.folder_id("BigCopy"))]
        self.assertEqual(sorted(copies), sorted("Big %d" % (visible[n - 1] - BIG) for n in chosen))

    def test_deleted_is_a_mark_of_this_session_until_expunge(self):
        m = self.login()
        _, box = self.copy_of_inbox(m)
        before = self.stored(box)
        typ, data = m.store("2", "+FLAGS.SILENT", r"(\Deleted)")
        self.assertEqual((typ, data), ("OK", [None]))
        self.assertEqual(flag_words(m.fetch("2", "(FLAGS)")[1])[2][0], {r"\Seen", r"\Deleted"})
        # Nothing changes on the server until EXPUNGE; undeleting takes the mark away.
        self.assertEqual(self.stored(box), before)
        typ, data = m.store("2", "-FLAGS", r"(\Deleted)")
        self.assertEqual(flag_words(data), {2: ({r"\Seen"}, None)})
        typ, data = m.store("2", "+FLAGS", r"(\Deleted)")
        self.assertEqual(flag_words(data), {2: ({r"\Seen", r"\Deleted"}, None)})
        self.assertEqual(self.stored(box), before)
        # A new selection lifts the marks of the old one: nothing was expunged.
        name = self.query("SELECT name FROM objects WHERE id=?", box)[0][0]
        self.assertEqual(m.select(name), ("OK", [str(len(SEED)).encode()]))
        self.assertNotIn(r"\Deleted", flag_words(m.fetch("2", "(FLAGS)")[1])[2][0])
        self.assertEqual(self.stored(box), before)

    def test_uid_store_answers_number_and_uid(self):
        m = self.login()
        name, box = self.copy_of_inbox(m)
        ids = [i for i, _, _ in self.stored(box)]
        typ, data = m.uid("STORE", "%d,%d" % (ids[0], ids[3]), "+FLAGS", r"(\Flagged)")
        self.assertEqual(typ, "OK")
        self.assertEqual(flag_words(data), {1: ({r"\Flagged"}, ids[0]), 4: ({r"\Flagged"}, ids[3])})
        self.words_become(box, [UNREAD | FLAGGED, 0, FLAGGED, UNREAD | FLAGGED, 0, UNREAD], "UID STORE")
        # "*" is the highest UID; a UID that is not there changes nothing and is no error.
        typ, data = m.uid("STORE", "%d:*" % ids[5], "-FLAGS", r"(\Seen)")
        self.assertEqual(flag_words(data), {6: (set(), ids[5])})
        typ, data = m.uid("STORE", str(ids[5] + 1000), "+FLAGS", r"(\Seen)")
        self.assertEqual((typ, data), ("OK", [None]))
        # A long UID list, as synchronising clients send: beyond 255 and 973 characters.
        many = ",".join(str(ids[5] + 2000 + 2 * k) for k in range(250)) + ",%d" % ids[1]
        self.assertGreater(len(many), 973)
        typ, data = m.uid("STORE", many, "+FLAGS", r"(\Flagged)")
        self.assertEqual((typ, flag_words(data)), ("OK", {2: ({r"\Seen", r"\Flagged"}, ids[1])}))
        self.assertEqual(m.uid("COPY", many, name)[0], "OK")
        self.assertEqual([s for _, s, _ in self.stored(box)], [s for s, _ in SEED] + ["M2"])
        self.assertEqual(m.uid("EXPUNGE", many)[0], "OK")

    def test_store_refusals_change_nothing(self):
        m = self.login()
        self.assertEqual(self.unselected(m, "STORE", "1", "+FLAGS", r"(\Seen)"),
                         ("BAD", "STORE command error: BAD [b'[CLIENTBUG] STORE folder not open']"))
        name, box = self.copy_of_inbox(m)
        before = self.stored(box)
        cases = [
            (("1", "+FLAGS", r"(\Seen \Junk)"), ("BAD", "STORE command error: BAD [b'STORE invalid flag type']")),
            (("1", "XFLAGS", r"(\Seen)"), ("BAD", "STORE command error: BAD [b'STORE invalid type']")),
            (("1", "+FLAGS"), ("BAD", "STORE command error: BAD [b'[CLIENTBUG] STORE bad/missing parameters']")),
            (("1", "+FLAGS", "("), ("BAD", "STORE command error: BAD [b'[CLIENTBUG] STORE bad/missing parameters']")),
            (("1", "+FLAGS", r"(\Seen \Recent)"), ("BAD", "STORE command error: BAD [b'STORE invalid flag type']")),
            (("1", "+FLAGS", "(Bad]Word)"), ("BAD", "STORE command error: BAD [b'STORE invalid flag type']")),
            (("1:x", "+FLAGS", r"(\Seen)"), ("BAD", "STORE command error: BAD [b'[CLIENTBUG] STORE invalid sequence']")),
        ]
        for args, expected in cases:
            self.assertEqual(self.tagged(m, "STORE", *args), expected, args)
            self.assertEqual(self.stored(box), before, args)
        # An EXAMINE selection is read-only (a new session: BAD answers count against one).
        m = self.login()
        self.assertEqual(m.select(name, readonly=True)[0], "OK")
        self.assertEqual(self.tagged(m, "STORE", "1", "+FLAGS", r"(\Seen)"),
                         ("BAD", "STORE command error: BAD [b'[READ-ONLY] STORE folder is read-only']"))
        self.assertEqual(self.tagged(m, "EXPUNGE"),
                         ("BAD", "EXPUNGE command error: BAD [b'[READ-ONLY] EXPUNGE mailbox is read-only']"))
        self.assertEqual(self.stored(box), before)

    # ---- COPY ------------------------------------------------------------------------------------

    def test_copy_by_number_and_uid(self):
        m = self.login()
        name, box = self.copy_of_inbox(m)
        ids = [i for i, _, _ in self.stored(box)]
        self.assertEqual(m.create(name + "-to")[0], "OK")
        target = self.folder_id(name + "-to")
        # COPY 1 is the first message as SELECT numbered it; the copy keeps its flags.
        self.assertEqual(m.copy("1", name + "-to")[0], "OK")
        self.assertEqual([(s, w) for _, s, w in self.stored(target)], [SEED[0]])
        self.assertEqual(m.uid("COPY", "%d,%d" % (ids[2], ids[4]), name + "-to")[0], "OK")
        self.assertEqual([s for _, s, _ in self.stored(target)], ["M1", "M3", "M5"])
        # The copies are messages of their own: new store numbers, the source unchanged.
        self.assertFalse(set(i for i, _, _ in self.stored(target)) & set(ids))
        self.assertEqual(self.stored(box)[0][0], ids[0])
        # UIDs that are gone are no error and copy nothing.
        self.assertEqual(m.uid("COPY", str(ids[5] + 1000), name + "-to")[0], "OK")
        self.assertEqual(len(self.stored(target)), 3)
        # A number beyond the mailbox names no message.
        self.assertEqual(self.tagged(m, "COPY", "40", name + "-to"),
                         ("BAD", "COPY command error: BAD [b'COPY invalid sequence']"))
        # A target that is not there: TRYCREATE, and nothing made.
        typ, data = m.copy("1", name + "-missing")
        self.assertEqual(typ, "NO")
        self.assertTrue(data[0].startswith(b"[TRYCREATE]"), data)
        self.assertIsNone(self.folder_id(name + "-missing"))
        self.assertEqual(len(self.stored(target)), 3)
        # The target read through the gateway.
        self.assertEqual(m.select(name + "-to", readonly=True), ("OK", [b"3"]))
        # A copy into the selected mailbox itself leaves the selection working.
        self.assertEqual(m.select(name), ("OK", [str(len(SEED)).encode()]))
        self.assertEqual(m.copy("2", name)[0], "OK")
        self.assertEqual([s for _, s, _ in self.stored(box)], [s for s, _ in SEED] + ["M2"])
        self.assertEqual(flag_words(m.fetch("1", "(UID)")[1]), {1: (None, ids[0])})
        self.assertEqual(m.store("1", "+FLAGS", r"(\Flagged)")[0], "OK")
        self.assertEqual(m.close()[0], "OK")
        self.assertEqual(m.select(name), ("OK", [str(len(SEED) + 1).encode()]))

    def names(self, ids):
        return [self.query("SELECT name FROM objects WHERE id=?", i)[0][0] for i in ids]

    def test_copy_answers_copyuid_naming_the_copies(self):
        m = self.login()
        name, box = self.copy_of_inbox(m)
        ids = [i for i, _, _ in self.stored(box)]
        target_name = name + "-uid"
        self.assertEqual(m.create(target_name)[0], "OK")
        target = self.folder_id(target_name)
        typ, data = m.copy("2:4", target_name)
        self.assertEqual(typ, "OK", data)
        pairs = self.copyuid(data)
        self.assertEqual([s for s, _ in pairs], ids[1:4])
        # The new UIDs are the copies in the store, each a copy of its own source.
        self.assertEqual(sorted(n for _, n in pairs), sorted(i for i, _, _ in self.stored(target)))
        self.assertEqual(self.names([n for _, n in pairs]), self.names(ids[1:4]))
        # UID COPY: the set in any order, the copies made in the mailbox's order.
        # (imaplib's uid() gives the untagged FETCH data; the tagged line is the one wanted)
        typ, data = m._simple_command("UID", "COPY", "%d,%d" % (ids[5], ids[0]), target_name)
        pairs2 = self.copyuid(data)
        self.assertEqual([s for s, _ in pairs2], [ids[0], ids[5]])
        self.assertEqual(self.names([n for _, n in pairs2]), ["M1", "M6"])
        # FETCH in the target finds every UID COPYUID gave.
        new = [n for _, n in pairs + pairs2]
        self.assertEqual(m.select(target_name, readonly=True), ("OK", [b"5"]))
        got = flag_words(m.uid("FETCH", ",".join(map(str, new)), "(UID)")[1])
        self.assertEqual(sorted(u for _, u in got.values()), sorted(new))
        # A set that copies nothing has nothing to name.
        self.assertEqual(m.select(name)[0], "OK")
        self.assertEqual(m._simple_command("UID", "COPY", str(ids[5] + 100000), target_name),
                         ("OK", [b"COPY completed"]))

    def test_copy_into_the_selected_mailbox_shows_at_the_next_command(self):
        m = self.login()
        name, box = self.copy_of_inbox(m)
        typ, data = m.copy("1", name)
        [(source, made)] = self.copyuid(data)
        self.assertEqual(self.names([source, made]), ["M1", "M1"])
        # NOOP tells the new message, under the next number, and FETCH finds it there.
        m.untagged_responses.pop("EXISTS", None)
        self.assertEqual(m.noop()[0], "OK")
        self.assertEqual(m.untagged_responses.pop("EXISTS", None), [str(len(SEED) + 1).encode()])
        # (The copy shares the thread of M1, which is told as answered now: a FETCH line of its own.)
        self.assertEqual(flag_words(m.fetch(str(len(SEED) + 1), "(UID)")[1])[len(SEED) + 1], (None, made))
        # The same on a bare connection: the EXISTS comes with the NOOP, not with the COPY.
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30 * SCALE)
        self.addCleanup(sock.close)
        lines = sock.makefile("rb")

        def command(tag, text):
            sock.sendall(b"%s %s\r\n" % (tag, text))
            got = []
            while True:
                line = lines.readline()
                self.assertTrue(line, got)
                got.append(line.rstrip(b"\r\n"))
                if line.startswith(tag + b" "):
                    return got

        self.assertTrue(lines.readline().startswith(b"* OK"))
        self.assertTrue(command(b"a", b"LOGIN %s %s" % (USER.encode(), PASSWORD.encode()))[-1].startswith(b"a OK"))
        self.assertIn(b"* %d EXISTS" % (len(SEED) + 1), command(b"b", b"SELECT " + name.encode()))
        copied = command(b"c", b"UID COPY %d %s" % (source, name.encode()))
        self.assertTrue(re.match(rb"c OK \[COPYUID 1 %d (\d+)\] COPY completed$" % source, copied[-1]), copied)
        made2 = int(re.match(rb"c OK \[COPYUID 1 \d+ (\d+)\]", copied[-1]).group(1))
        self.assertNotIn(b"* %d EXISTS" % (len(SEED) + 2), copied)
        self.assertEqual(command(b"d", b"NOOP"), [b"* %d EXISTS" % (len(SEED) + 2), b"d OK NOOP completed"])
        self.assertEqual(command(b"e", b"FETCH %d (UID)" % (len(SEED) + 2)),
                         [b"* %d FETCH (UID %d)" % (len(SEED) + 2, made2), b"e OK FETCH completed"])
        command(b"f", b"LOGOUT")
        self.assertEqual([i for i, _, _ in self.stored(box)][-2:], [made, made2])

    def test_copy_of_a_large_mailbox_names_every_copy(self):
        """COPY 1:* of Big (hidden rows between the messages: the sources come in short runs)."""
        m = self.login()
        self.assertEqual(m.select("Big", readonly=True)[0], "OK")
        listed = [u for _, (_, u) in sorted(flag_words(m.fetch("1:*", "(UID)")[1]).items())]
        self.assertGreater(len(listed), 1000)
        target_name = "BigAll%d" % self.serial
        type(self).serial += 1
        self.assertEqual(m.create(target_name)[0], "OK")
        typ, data = m.copy("1:*", target_name)
        self.assertEqual(typ, "OK")
        pairs = self.copyuid(data)
        self.assertEqual([s for s, _ in pairs], listed)
        stored = self.stored(self.folder_id(target_name))
        self.assertEqual(sorted(n for _, n in pairs), sorted(i for i, _, _ in stored))
        names = dict((i, n) for i, n, _ in stored)
        self.assertEqual([names[n] for _, n in pairs], ["Big %d" % (s - BIG) for s, _ in pairs])

    def test_a_copy_that_fails_midway_leaves_the_target_as_it_was(self):
        """COPY 1:* of Big where one message cannot be copied (its data names a fork file that is
        not there, so the store refuses its copy every time): NO with a code, and none of the
        copies made before it stays in the target. Once the fault is gone the same COPY works."""
        bad = BIG + 1000
        self.write("INSERT INTO data(object, kind, bytes, file, fsize) VALUES(?, 99, x'', 'no-such-fork', 1)", bad)
        self.addCleanup(self.write, "DELETE FROM data WHERE object=? AND kind=99", bad)
        m = self.login()
        self.assertEqual(m.select("Big", readonly=True)[0], "OK")
        listed = [u for _, (_, u) in sorted(flag_words(m.fetch("1:*", "(UID)")[1]).items())]
        number = listed.index(bad) + 1
        self.assertGreater(number, 100)
        target_name = "BigBroken%d" % self.serial
        type(self).serial += 1
        self.assertEqual(m.create(target_name)[0], "OK")
        target = self.folder_id(target_name)
        typ, data = m.copy("1:*", target_name)
        text = (data[-1] or b"").decode()
        self.assertEqual(typ, "NO", text)
        self.assertRegex(text, r"^\[UNAVAILABLE\] COPY copying item %d failed, nothing copied, reason \d+( \([a-z -]+\))?$" % number)
        # The refusals were asked again for some 20 s: the client heard that the COPY was still
        # at work (RFC 9585) instead of nothing for longer than clients wait.
        _, progress = m.response("INPROGRESS")
        self.assertTrue(progress and progress[-1], "no progress line during the COPY")
        told = re.fullmatch(rb'\("([^"]+)" (\d+) (\d+)\)', progress[-1])
        self.assertIsNotNone(told, progress[-1])
        self.assertLessEqual(int(told.group(2)), number - 1)
        self.assertEqual(int(told.group(3)), len(listed))
        # The messages before it were copied, and the copies are gone again.
        made = re.findall(r"copied object (\d+) to %d$" % target, self.core_log(), re.M)
        self.assertEqual(len(made), number - 1)
        self.assertEqual(self.stored(target), [])
        # The target is empty for the client too, and takes the whole folder once the fault is gone.
        self.assertEqual(m.select(target_name, readonly=True), ("OK", [b"0"]))
        self.write("DELETE FROM data WHERE object=? AND kind=99", bad)
        self.assertEqual(m.select("Big", readonly=True)[0], "OK")
        typ, data = m.copy("1:*", target_name)
        self.assertEqual(typ, "OK", data)
        self.assertEqual([s for s, _ in self.copyuid(data)], listed)
        self.assertEqual(len(self.stored(target)), len(listed))

    def test_copy_refusals(self):
        m = self.login()
        self.assertEqual(self.unselected(m, "COPY", "1", "INBOX"), ("NO", "[CLIENTBUG] COPY no selected folder"))
        self.assertEqual(self.unselected(m, "EXPUNGE"),
                         ("BAD", "EXPUNGE command error: BAD [b'[CLIENTBUG] EXPUNGE mailbox not open']"))
        self.copy_of_inbox(m)
        self.assertEqual(self.tagged(m, "COPY", "x", "INBOX"),
                         ("BAD", "COPY command error: BAD [b'[CLIENTBUG] COPY invalid sequence']"))
        self.assertEqual(self.tagged(m, "COPY", "1"),
                         ("BAD", "COPY command error: BAD [b'[CLIENTBUG] COPY missing parameter']"))
        self.assertEqual(self.tagged(m, "COPY", "1", '"a//b"'), ("NO", "COPY bad target mailbox"))

    def test_refusals_with_a_code_say_what_failed(self):
        """A refusal that carries the core server's code says in words what could not be done,
        with the code after it (coresrv answers 1005 for a path that names nothing); a target the
        client may create says so (RFC 3501's TRYCREATE)."""
        m = self.login()
        self.assertEqual(m.select("INBOX", readonly=True)[0], "OK")
        append = (b"Subject: lost\r\n\r\nnowhere to go\r\n",)
        # (command and arguments, expected reply); SELECT last, since it ends the selection.
        cases = [
            (("COPY", "1", '"No/Such"'), ("NO", "[TRYCREATE] COPY 'No/Such' does not exist")),
            (("STATUS", '"No/Such"', "(MESSAGES)"), ("NO", "[NONEXISTENT] STATUS could not open 'No/Such', reason 1005 (no such folder or item)")),
            (("APPEND", '"No/Such"') + append, ("NO", "[TRYCREATE] APPEND could not open 'No/Such', reason 1005 (no such folder or item)")),
            (("EXAMINE", '"No/Such"'), ("NO", "EXAMINE could not open 'No/Such', reason 1005 (no such folder or item)")),
            (("SELECT", '"No/Such"'), ("NO", "SELECT could not open 'No/Such', reason 1005 (no such folder or item)")),
        ]
        for args, expected in cases:
            with self.subTest(command=args[0]):
                if args[0] == "APPEND":
                    typ, data = m.append(args[1], None, None, args[2])
                    got = typ, (data[-1] or b"").decode()
                else:
                    got = self.tagged(m, *args)
                self.assertEqual(got, expected)
        self.assertEqual(self.query("SELECT COUNT(*) FROM objects WHERE name='lost'"), [(0,)])

    # ---- EXPUNGE ---------------------------------------------------------------------------------

    def test_expunge_reports_each_removed_message(self):
        m = self.login()
        _, box = self.copy_of_inbox(m)
        ids = [i for i, _, _ in self.stored(box)]
        self.assertEqual(m.store("2,4,5", "+FLAGS.SILENT", r"(\Deleted)")[0], "OK")
        typ, data = m.expunge()
        # Each response lowers the numbers after it at once: 2, then 4 as 3, then 5 as 3.
        self.assertEqual((typ, data), ("OK", [b"2", b"3", b"3"]))
        self.assertEqual([i for i, _, _ in self.stored(box)], [ids[0], ids[2], ids[5]])
        self.assertEqual(self.query("SELECT COUNT(*) FROM objects WHERE id IN (?, ?, ?)", ids[1], ids[3], ids[4]),
                         [(0,)])
        # The numbers the client now holds name the right messages.
        got = flag_words(m.fetch("1:*", "(UID)")[1])
        self.assertEqual({n: u for n, (_, u) in got.items()}, {1: ids[0], 2: ids[2], 3: ids[5]})
        # Nothing marked: nothing removed, no response.
        self.assertEqual(m.expunge(), ("OK", [None]))
        # EXPUNGE after two marks lowers the count by two.
        m.store("1:2", "+FLAGS", r"(\Deleted)")
        self.assertEqual(m.expunge(), ("OK", [b"1", b"1"]))
        self.assertEqual(m.select(self.query("SELECT name FROM objects WHERE id=?", box)[0][0]), ("OK", [b"1"]))

    def test_uid_expunge_removes_only_its_set(self):
        m = self.login()
        _, box = self.copy_of_inbox(m)
        ids = [i for i, _, _ in self.stored(box)]
        self.assertEqual(m.store("1,3,6", "+FLAGS.SILENT", r"(\Deleted)")[0], "OK")
        # Message 2 is in the set but not marked: it stays. 3 and 6 are marked but outside.
        typ, _ = m.uid("EXPUNGE", "%d:%d" % (ids[0], ids[1]))
        self.assertEqual((typ, m.untagged_responses.pop("EXPUNGE", None)), ("OK", [b"1"]))
        self.assertEqual([i for i, _, _ in self.stored(box)], ids[1:])
        got = flag_words(m.fetch("1:*", "(UID FLAGS)")[1])
        self.assertEqual({n: u for n, (_, u) in got.items()}, dict(enumerate(ids[1:], 1)))
        deleted = [u for n, (f, u) in got.items() if r"\Deleted" in f]
        self.assertEqual(deleted, [ids[2], ids[5]])
        # They go with the next EXPUNGE.
        self.assertEqual(m.expunge(), ("OK", [b"2", b"4"]))
        self.assertEqual([i for i, _, _ in self.stored(box)], [ids[1], ids[3], ids[4]])
        self.assertEqual(self.tagged(m, "UID", "EXPUNGE"),
                         ("BAD", "UID command error: BAD [b'[CLIENTBUG] EXPUNGE bad/missing parameter']"))
        self.assertEqual(self.tagged(m, "UID", "EXPUNGE", "1:x"),
                         ("BAD", "UID command error: BAD [b'[CLIENTBUG] EXPUNGE invalid sequence']"))
        self.assertEqual([i for i, _, _ in self.stored(box)], [ids[1], ids[3], ids[4]])

    def test_close_removes_marked_messages_silently_and_unselect_keeps_them(self):
        m = self.login()
        name, box = self.copy_of_inbox(m)
        ids = [i for i, _, _ in self.stored(box)]
        m.store("1", "+FLAGS", r"(\Deleted)")
        imaplib.Commands.setdefault("UNSELECT", ("SELECTED",))
        self.assertEqual(self.tagged(m, "UNSELECT")[0], "OK")
        self.assertEqual([i for i, _, _ in self.stored(box)], ids)
        m.select(name)
        m.store("1", "+FLAGS", r"(\Deleted)")
        typ, data = m.close()
        self.assertEqual(typ, "OK")
        self.assertNotIn("EXPUNGE", m.untagged_responses)
        self.assertEqual([i for i, _, _ in self.stored(box)], ids[1:])

    # ---- DELETE of the selected mailbox ------------------------------------------------------------

    def test_delete_of_the_selected_mailbox_is_refused(self):
        m = self.login()
        name, box = self.copy_of_inbox(m)
        self.assertEqual(m.delete(name.lower()), ("NO", [("DELETE can't delete selected mailbox '%s'" % name.lower()).encode()]))
        self.assertEqual(len(self.stored(box)), len(SEED))
        self.assertEqual(m.close()[0], "OK")
        self.assertEqual(m.delete(name)[0], "OK")
        self.assertIsNone(self.folder_id(name))

    # ---- real clients ----------------------------------------------------------------------------

    def test_curl_lists_and_fetches_by_uid(self):
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        base = "imap://127.0.0.1:%d/" % self.port
        out = subprocess.run(["curl", "-sS", "--max-time", str(int(30 * SCALE)), "-u", "%s:%s" % (USER, PASSWORD), base],
                             capture_output=True, check=True).stdout
        self.assertIn(b'"/" INBOX', out)
        uid = MAILBOX + 2
        out = subprocess.run(["curl", "-sS", "--max-time", str(int(30 * SCALE)), "-u", "%s:%s" % (USER, PASSWORD),
                              base + "INBOX;UID=%d" % uid], capture_output=True, check=True).stdout
        self.assertIn(b"Subject: M2", out)
        self.assertIn(b"Body of M2.", out)
        self.assertNotIn(b"Body of M1.", out)

    def test_mbsync_syncs_flags_and_deletions_both_ways(self):
        if not shutil.which("mbsync"):
            self.skipTest("mbsync (isync) is not installed")
        m = self.login()
        name, box = self.copy_of_inbox(m)
        m.close()
        ids = [i for i, _, _ in self.stored(box)]
        home = tempfile.mkdtemp(prefix="mbsync", dir=self.tmp.name)
        local = os.path.join(home, "mail") + "/"
        os.makedirs(local)
        rc = os.path.join(home, "mbsyncrc")
        with open(rc, "w") as f:
            f.write("IMAPAccount gw\nHost 127.0.0.1\nPort %d\nUser %s\nPass %s\nCertificateFile %s\n"
                    "Timeout %d\n\n"
                    "IMAPStore gw\nAccount gw\n\n"
                    "MaildirStore local\nPath %s\nInbox %sinbox\nSubFolders Verbatim\n\n"
                    "Channel sync\nFar :gw:%s\nNear :local:%s\nCreate Near\nExpunge Both\nSync All\n"
                    "SyncState *\n" % (self.port, USER, PASSWORD, self.stack.ca_file, int(60 * SCALE), local, local,
                                        name, name))

        def run():
            p = subprocess.run(["mbsync", "-c", rc, "sync"], capture_output=True, timeout=120 * SCALE,
                               env=dict(os.environ, HOME=home))
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            return p.stdout + p.stderr

        def maildir():
            """{subject: set of maildir flag letters} of the local copy."""
            out = {}
            for sub in ("cur", "new"):
                d = os.path.join(local, name, sub)
                for fn in os.listdir(d):
                    with open(os.path.join(d, fn), "rb") as f:
                        subject = re.search(rb"^Subject: (.*?)\r?$", f.read(), re.M).group(1).decode()
                    out[subject] = set(fn.split(":2,")[1]) if ":2," in fn else set()
            return out

        def files():
            return {os.path.join(sub, fn) for sub in ("cur", "new") for fn in os.listdir(os.path.join(local, name, sub))}

        run()
        self.assertEqual(maildir(), {s: ({"S"} if not w & UNREAD else set()) | ({"F"} if w & FLAGGED else set())
                                     for s, w in SEED})
        # The first download read nothing on the server.
        self.assertEqual([w for _, _, w in self.stored(box)], [w for _, w in SEED])

        # Local changes: M1 read and flagged, M3 unflagged, M5 deleted.
        d = os.path.join(local, name)
        for sub in ("cur", "new"):
            for fn in os.listdir(os.path.join(d, sub)):
                path = os.path.join(d, sub, fn)
                with open(path, "rb") as f:
                    subject = re.search(rb"^Subject: (.*?)\r?$", f.read(), re.M).group(1).decode()
                base, _, fl = fn.partition(":2,")
                if subject == "M1":
                    os.rename(path, os.path.join(d, "cur", base + ":2," + "".join(sorted(set(fl) | {"F", "S"}))))
                elif subject == "M3":
                    os.rename(path, os.path.join(d, "cur", base + ":2," + "".join(sorted(set(fl) - {"F"}))))
                elif subject == "M5":
                    os.remove(path)
        # Gateway changes: M2 flagged, M4 read, M6 deleted and expunged.
        m = self.login()
        m.select(name)
        m.store("2", "+FLAGS", r"(\Flagged)")
        m.store("4", "+FLAGS", r"(\Seen)")
        m.store("6", "+FLAGS", r"(\Deleted)")
        self.assertEqual(m.expunge(), ("OK", [b"6"]))
        m.close()

        run()
        expected = {"M1": FLAGGED, "M2": FLAGGED, "M3": 0, "M4": FLAGGED}
        try:
            self.stack.wait_for(lambda: {s: w for _, s, w in self.stored(box)} == expected, 10, "the synced flags")
        except AssertionError:
            pass
        self.assertEqual({s: w for _, s, w in self.stored(box)}, expected)
        self.assertEqual(maildir(), {s: {"S"} | ({"F"} if w & FLAGGED else set()) for s, w in expected.items()})
        self.assertEqual([i for i, _, _ in self.stored(box)], [ids[0], ids[1], ids[2], ids[3]])

        # A second run changes nothing on either side.
        before_files, before_store = files(), self.stored(box)
        run()
        self.assertEqual(files(), before_files)
        self.assertEqual(self.stored(box), before_store)


class IMAP4LargeCopy(StoreStack, unittest.TestCase):
    """A COPY of 10,000 messages, on a stack of its own since its seed takes a while to load."""
    HUGE = True
    # Selecting, copying and fetching 10,000 messages each answer only when done: on a busy machine
    # under the sanitizers that is longer than the half minute the other commands are given.
    REPLY_SECONDS = 300

    def test_copy_of_ten_thousand_messages_names_every_copy(self):
        m = self.login()
        self.assertEqual(m.select("Huge", readonly=True), ("OK", [str(HUGE_COUNT).encode()]))
        self.assertEqual(m.create("HugeAll")[0], "OK")
        typ, data = m.copy("1:*", "HugeAll")
        self.assertEqual(typ, "OK", data)
        pairs = self.copyuid(data)
        self.assertEqual([s for s, _ in pairs], [HUGE + i for i in range(1, HUGE_COUNT + 1)])
        stored = self.stored(self.folder_id("HugeAll"))
        self.assertEqual([i for i, _, _ in stored], [n for _, n in pairs])
        self.assertEqual([name for _, name, _ in stored], ["Huge %d" % i for i in range(1, HUGE_COUNT + 1)])
        # The copies are there for the client too, numbered in order.
        self.assertEqual(m.select("HugeAll", readonly=True), ("OK", [str(HUGE_COUNT).encode()]))
        got = flag_words(m.fetch("1:*", "(UID)")[1])
        self.assertEqual([got[n][1] for n in range(1, HUGE_COUNT + 1)], [n for _, n in pairs])

    def test_copy_outlasts_a_store_locked_longer_than_it_waits(self):
        """Another program holds the store's write lock for 6.5 seconds while a COPY of 3,000
        messages runs, longer than the store waits for it (5 s): the copy refused then is asked
        for again, and the COPY completes with every message copied once, in order."""
        count = 3000
        m = self.login()
        self.assertEqual(m.select("Huge", readonly=True), ("OK", [str(HUGE_COUNT).encode()]))
        self.assertEqual(m.create("HugeLocked")[0], "OK")
        target = self.folder_id("HugeLocked")
        copies = lambda: self.query("SELECT COUNT(*) FROM objects WHERE parent=?", target)[0][0]
        result = {}

        def copy():
            try:
                result["reply"] = m.copy("1:%d" % count, "HugeLocked")
            except Exception as e:  # noqa: BLE001 - reported below
                result["error"] = repr(e)
        worker = threading.Thread(target=copy, daemon=True)
        worker.start()
        self.stack.wait_for(lambda: copies() > 0, 60, "the first copies")
        lock = sqlite3.connect(self.db_path, timeout=30, isolation_level=None)
        try:
            lock.execute("BEGIN IMMEDIATE")
            locked_at = copies()
            # Held past the store's own wait: the copy under way meets a refusal.
            time.sleep(6.5)
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        worker.join(self.REPLY_SECONDS * SCALE)
        self.assertFalse(worker.is_alive(), "no answer to the COPY")
        self.assertLess(locked_at, count, "the COPY was over before the store was locked")
        self.assertNotIn("error", result)
        typ, data = result["reply"]
        self.assertEqual(typ, "OK", data)
        # The refusal happened, and was asked for again.
        def gateway_log():
            with open(os.path.join(self.stack.home, "ZaruVevu.LOG"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        self.stack.wait_for(lambda: "refused the copy of UID" in gateway_log(), 30, "the refusal in the log")
        pairs = self.copyuid(data)
        self.assertEqual([s for s, _ in pairs], [HUGE + i for i in range(1, count + 1)])
        stored = self.stored(target)
        self.assertEqual([i for i, _, _ in stored], [n for _, n in pairs])
        self.assertEqual([name for _, name, _ in stored], ["Huge %d" % i for i in range(1, count + 1)])


if __name__ == "__main__":
    unittest.main()
