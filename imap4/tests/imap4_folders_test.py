#!/usr/bin/env python3
"""The IMAP4 folder commands end to end: the gateway on the core-server stand-in, on loopback and
free ports, driven by Python's imaplib (and curl for the listing): LIST and LSUB, CREATE, DELETE,
RENAME, SUBSCRIBE, UNSUBSCRIBE, STATUS and the access-control list commands. Every change is also
read back from the stand-in's store (its SQLite file), not only from the replies.

Usage: imap4_folders_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import imaplib
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

# imaplib knows the other access-list commands already.
imaplib.Commands.setdefault("LISTRIGHTS", ("AUTH", "SELECTED"))

# Dave's desktop and mailbox in the demo seed; his mailbox's access list is seeded as
# dave 0xFFFF, "All Users" 0x1220 and bob 0x0008.
DAVE_DESKTOP = 400
DAVE_MAILBOX = 401
LIST_LINE = re.compile(rb'^\((?P<attrs>[^)]*)\) "(?P<delim>.)" (?P<name>"(?:[^"\\]|\\.)*"|\S+)$')


def parse_list(data):
    """imaplib's LIST/LSUB data as (attributes, name) pairs, names unquoted."""
    out = []
    for d in data:
        if d is None:
            continue
        m = LIST_LINE.match(d)
        assert m, d
        name = m.group("name")
        if name.startswith(b'"'):
            name = re.sub(rb'\\(.)', rb'\1', name[1:-1])
        out.append((m.group("attrs").decode().split(), name.decode()))
    return out


class IMAP4Folders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-folders")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_ICIMAP4 = 5\n")
        cls.db_path = os.path.join(cls.tmp.name, "core-data", "coresrv.db")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    # ---- helpers ---------------------------------------------------------------------------------

    def login(self, user="dave", password="Dave-Pass-9"):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        self.assertEqual(m.login(user, password)[0], "OK")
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

    def child(self, parent, name):
        """The store number of parent's child of that name (exact), or None."""
        rows = self.query("SELECT id FROM objects WHERE parent=? AND name=?", parent, name)
        return rows[0][0] if rows else None

    def path(self, *names, start=DAVE_DESKTOP):
        at = start
        for n in names:
            at = self.child(at, n)
            if at is None:
                return None
        return at

    def folders(self, parent):
        return sorted(r[0] for r in self.query("SELECT name FROM objects WHERE parent=? AND type=2", parent))

    def tagged(self, m, *args):
        """One command through imaplib's plumbing: (status, last data line as text); imaplib
        raises on BAD, which comes back here as ("BAD", its text)."""
        try:
            typ, data = m._simple_command(*args)
        except imaplib.IMAP4.error as e:
            return "BAD", str(e)
        return typ, (data[-1] or b"").decode() if data else ""

    def fresh(self, m, name):
        """A top-level folder made for one test (deleted again afterwards with what it holds)."""
        self.assertEqual(m.create(name)[0], "OK")
        self.addCleanup(self.remove_tree, name)
        return self.path(name)

    def remove_tree(self, name):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        m.login("dave", "Dave-Pass-9")
        _, data = m.list('""', '"%s/*"' % name)
        for _, n in sorted(parse_list(data), key=lambda x: -x[1].count("/")):
            m.delete('"%s"' % n)
        m.delete('"%s"' % name)
        m.logout()

    # ---- LIST and LSUB ---------------------------------------------------------------------------

    def test_list_without_pattern_and_of_inbox(self):
        m = self.login()
        typ, data = m.list('""', '""')
        self.assertEqual((typ, data), ("OK", [rb'(\Noselect) "/" ""']))
        # The root name opens as written.
        self.assertEqual(m.status('"~"', "(MESSAGES)")[0], "OK")
        typ, data = m.list('""', "INBOX")
        self.assertEqual((typ, data), ("OK", [b'() "/" INBOX']))
        self.assertEqual(self.tagged(m, "LIST", '"*"', "%")[0], "BAD")

    def test_list_patterns_give_names_that_match_and_open(self):
        m = self.login()
        top = self.fresh(m, "Lst")
        for name in ("Lst/A", "Lst/A/Deep", "Lst/B"):
            self.assertEqual(m.create(name)[0], "OK", name)
        self.assertEqual(self.folders(top), ["A", "B"])
        # dave's desktop holds the seed's folders for clients' copies beside this test's.
        copies = {"Sent", "Drafts", "Trash"}
        cases = [
            ('""', '"*"', {"INBOX", "Lst", "Lst/A", "Lst/A/Deep", "Lst/B"} | copies),
            ('""', '"%"', {"INBOX", "Lst"} | copies),
            ('""', '"Lst/%"', {"Lst/A", "Lst/B"}),
            ('"Lst"', '"%"', {"Lst/A", "Lst/B"}),
            ('"Lst/"', '"*"', {"Lst/A", "Lst/A/Deep", "Lst/B"}),
            # Names carry no prefix: nothing lives under a level "~".
            ('""', '"~/%"', set()),
            ('""', '"lst/a"', {"Lst/A"}),
            ('""', '"Lst/*p"', {"Lst/A/Deep"}),
        ]
        for ref, pattern, expected in cases:
            typ, data = m.list(ref, pattern)
            self.assertEqual(typ, "OK", (ref, pattern))
            got = parse_list(data)
            names = [n for _, n in got]
            self.assertEqual(len(names), len(set(names)), (pattern, names))  # none twice
            self.assertEqual(set(names) - {"IMAP Subscriptions"}, expected, (ref, pattern))
            for attrs, name in got:
                # The delimiter is never added, and each name opens as written.
                self.assertFalse(name.endswith("/"), name)
                if "\\Noselect" not in attrs:
                    self.assertEqual(self.tagged(m, "STATUS", '"%s"' % name, "(MESSAGES)")[0], "OK", (pattern, name))
        kids = {n: a for a, n in parse_list(m.list('""', "Lst*")[1])}
        self.assertIn("\\HasChildren", kids["Lst/A"])
        self.assertIn("\\HasNoChildren", kids["Lst/A/Deep"])
        self.assertIn("\\HasNoChildren", kids["Lst/B"])
        self.assertIn("\\HasChildren", kids["Lst"])

    def test_folders_below_inbox(self):
        m = self.login()
        self.assertEqual(m.create("INBOX/Below")[0], "OK")
        self.addCleanup(self.tagged, m, "DELETE", "INBOX/Below")
        mailbox = self.path("Mailbox")
        self.assertEqual(self.folders(mailbox), ["Below"])
        self.assertEqual([n for _, n in parse_list(m.list('""', "INBOX/*")[1])], ["INBOX/Below"])
        self.assertEqual([n for _, n in parse_list(m.list('""', "inbox/%")[1])], ["INBOX/Below"])
        attrs = {n: a for a, n in parse_list(m.list('""', "%")[1])}
        self.assertIn("\\HasChildren", attrs["INBOX"])
        self.assertEqual(m.status("INBOX/Below", "(MESSAGES UIDNEXT)"),
                         ("OK", [b'"INBOX/Below" (MESSAGES 0 UIDNEXT 1)']))
        self.assertEqual(m.rename("INBOX/Below", "INBOX/Moved")[0], "OK")
        self.assertEqual(self.folders(mailbox), ["Moved"])
        self.assertEqual(m.delete("INBOX/Moved")[0], "OK")
        self.assertEqual(self.folders(mailbox), [])
        self.assertIn("\\HasNoChildren", {n: a for a, n in parse_list(m.list('""', "%")[1])}["INBOX"])

    def test_list_of_many_wildcards_ends(self):
        m = self.login()
        self.fresh(m, "Wild")
        self.assertEqual(m.create("Wild/x")[0], "OK")
        typ, data = m.list('""', '"' + "*%" * 10 + '"')
        self.assertEqual(typ, "OK")
        names = [n for _, n in parse_list(data)]
        self.assertIn("INBOX", names)
        self.assertIn("Wild/x", names)
        # The same wildcards after a literal level keep to that folder.
        typ, data = m.list('""', '"Wild/' + "%*" * 10 + '"')
        self.assertEqual((typ, [n for _, n in parse_list(data)]), ("OK", ["Wild/x"]))

    def test_subscribe_lsub_unsubscribe(self):
        m = self.login()
        top = self.fresh(m, "Sub")
        for name in ("Sub/One", "Sub/Two"):
            self.assertEqual(m.create(name)[0], "OK")
        self.assertEqual(m.subscribe("Sub/One")[0], "OK")
        subs = self.path("IMAP Subscriptions")
        self.assertIsNotNone(subs)
        one = self.path("Sub", "One")
        links = self.query("SELECT o.name, f.value FROM objects o JOIN fields f ON f.object=o.id AND f.field=8200 "
                           "WHERE o.parent=?", subs)
        links = [(n, int.from_bytes(v, "big")) for n, v in links]
        self.assertIn(("One", one), links)
        self.assertNotIn(self.path("Sub", "Two"), [t for _, t in links])
        typ, text = self.tagged(m, "SUBSCRIBE", "Sub/One")
        self.assertEqual(typ, "NO")
        self.assertIn("already subscribed to 'One'", text)
        self.assertEqual(m.subscribe("INBOX")[0], "OK")
        typ, data = m.lsub('""', "*")
        self.assertEqual(typ, "OK")
        self.assertEqual([n for _, n in parse_list(data)], ["INBOX", "Sub/One"])
        # A missing folder cannot be subscribed; INBOX cannot be left.
        typ, text = self.tagged(m, "SUBSCRIBE", "Sub/None")
        self.assertEqual(typ, "NO")
        self.assertEqual(self.tagged(m, "UNSUBSCRIBE", "INBOX")[0], "NO")
        typ, text = self.tagged(m, "UNSUBSCRIBE", "Sub/Two")
        self.assertEqual(typ, "NO")
        self.assertIn("not subscribed to 'Two'", text)
        self.assertEqual(m.unsubscribe("Sub/One")[0], "OK")
        after = self.query("SELECT f.value FROM objects o JOIN fields f ON f.object=o.id AND f.field=8200 "
                           "WHERE o.parent=?", subs)
        self.assertNotIn(one, [int.from_bytes(v, "big") for (v,) in after])
        self.assertEqual(len(after), len(links) - 1)
        self.assertEqual(self.folders(top), ["One", "Two"])  # the folder itself stays
        self.assertEqual([n for _, n in parse_list(m.lsub('""', "*")[1])], ["INBOX"])

    def test_mailbox_commands_answer_names_they_cannot_take(self):
        # An empty level is a bad argument for each of the four; the namespace root alone exists
        # already for CREATE, stays for DELETE and cannot be left for UNSUBSCRIBE.
        m = self.login()
        cases = [
            ("CREATE", "Bad//x", "BAD", "[CLIENTBUG] CREATE invalid parameters"),
            ("DELETE", "Bad//x", "BAD", "[CLIENTBUG] DELETE invalid parameter"),
            ("SUBSCRIBE", "Bad//x", "BAD", "[CLIENTBUG] SUBSCRIBE bad/missing parameter"),
            ("UNSUBSCRIBE", "Bad//x", "BAD", "[CLIENTBUG] UNSUBSCRIBE bad/missing parameters"),
            ("CREATE", "~", "NO", "[ALREADYEXISTS] CREATE '"),
            ("DELETE", "~", "NO", "[CANNOT] DELETE can't delete '"),
            ("UNSUBSCRIBE", "~", "NO", "UNSUBSCRIBE can't unsubscribe this item"),
        ]
        for command, name, want, text in cases:
            typ, got = self.tagged(m, command, name)
            self.assertEqual(typ, want, (command, name, got))
            self.assertIn(text, got, (command, name))
        self.assertIsNone(self.path("Bad"))

    # ---- CREATE, DELETE, RENAME ------------------------------------------------------------------

    def test_create_leaf_lengths_reserved_names_and_doubles(self):
        m = self.login()
        top = self.fresh(m, "Len")
        ok = "x" * 63
        self.assertEqual(m.create("Len/" + ok)[0], "OK")
        self.assertIsNotNone(self.child(top, ok))
        typ, text = self.tagged(m, "CREATE", "Len/" + "y" * 64)
        self.assertEqual(typ, "NO")
        self.assertIn("[CANNOT]", text)
        self.assertIn("(63 characters)", text)
        for name in ("INBOX", "inbox", "~"):
            typ, text = self.tagged(m, "CREATE", name)
            self.assertEqual(typ, "NO", name)
            self.assertIn("[ALREADYEXISTS]", text)
        typ, text = self.tagged(m, "CREATE", "len")
        self.assertEqual(typ, "NO")
        self.assertIn("[ALREADYEXISTS]", text)
        self.assertEqual(self.tagged(m, "CREATE", "Len//z")[0], "BAD")
        # Missing parents are made first (RFC 3501 6.3.3).
        self.assertEqual(self.tagged(m, "CREATE", "NoParent/z")[0], "OK")
        self.assertEqual(self.folders(top), [ok])
        self.assertIsNotNone(self.child(self.child(DAVE_DESKTOP, "NoParent"), "z"))
        for name in ("NoParent/z", "NoParent"):
            self.assertEqual(self.tagged(m, "DELETE", name)[0], "OK", name)
        self.assertIsNone(self.child(DAVE_DESKTOP, "NoParent"))
        # A name of 973 characters is read whole (its 15 parents are made); one more is refused.
        long = "/".join(["p" * 60] * 16)[:973]
        self.assertEqual(len(long), 973)
        typ, text = self.tagged(m, "CREATE", '"%s"' % long)
        self.assertEqual(typ, "OK", text)
        levels = long.split("/")
        self.assertEqual(len(levels), 16)
        at = DAVE_DESKTOP
        for level in levels:
            at = self.child(at, level)
            self.assertIsNotNone(at, level)
        for k in range(len(levels), 0, -1):
            self.assertEqual(self.tagged(m, "DELETE", '"%s"' % "/".join(levels[:k]))[0], "OK", k)
        self.assertIsNone(self.child(DAVE_DESKTOP, levels[0]))
        self.assertEqual(self.tagged(m, "CREATE", '"%s"' % (long + "q"))[0], "BAD")
        # The name made through IMAP is in the folder list.
        self.assertIn("Len/" + ok, self.folder_list(m))

    def test_create_non_ascii_name_is_utf8_in_the_store_and_utf7_on_the_wire(self):
        m = self.login()
        self.fresh(m, "Entw&APw-rfe")
        self.assertIsNotNone(self.child(DAVE_DESKTOP, "Entwürfe"))
        names = [n for _, n in parse_list(m.list('""', "*")[1])]
        self.assertIn("Entw&APw-rfe", names)
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        p = subprocess.run(["curl", "-sS", "--max-time", str(int(30 * SCALE)),
                            "imap://127.0.0.1:%d/" % self.port, "-u", "dave:Dave-Pass-9"],
                           capture_output=True, timeout=60 * SCALE)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b'"/" "Entw&APw-rfe"', p.stdout)

    def test_delete(self):
        m = self.login()
        top = self.fresh(m, "Del")
        for name in ("Del/Leaf", "Del/Holder", "Del/Holder/Inner"):
            self.assertEqual(m.create(name)[0], "OK")
        cases = [
            ("INBOX", "NO", "[CANNOT]"),
            ("~", "NO", "[CANNOT]"),
            ("Del/Missing", "NO", "[NONEXISTENT]"),
            ("Del/Holder", "NO", "[CANNOT]"),  # it holds a folder: the core would take both
            ("Del//Leaf", "BAD", ""),
        ]
        for name, want, code in cases:
            typ, text = self.tagged(m, "DELETE", name)
            self.assertEqual(typ, want, name)
            self.assertIn(code, text, name)
        self.assertEqual(self.folders(top), ["Holder", "Leaf"])
        self.assertIsNotNone(self.path("Del", "Holder", "Inner"))
        self.assertEqual(m.delete("Del/Leaf")[0], "OK")
        self.assertEqual(m.delete("Del/Holder/Inner")[0], "OK")
        self.assertEqual(m.delete("Del/Holder")[0], "OK")
        self.assertEqual(self.folders(top), [])
        self.assertIsNotNone(self.path())  # the desktop and the mailbox stay
        self.assertIsNotNone(self.child(DAVE_DESKTOP, "Mailbox"))

    def test_rename(self):
        m = self.login()
        top = self.fresh(m, "Ren")
        for name in ("Ren/A", "Ren/A/Kid", "Ren/B", "Ren/C"):
            self.assertEqual(m.create(name)[0], "OK")
        a = self.path("Ren", "A")
        cases = [
            ("INBOX", "INBOX", "OK", "[CLIENTBUG]"),
            ("INBOX", "Ren/X", "NO", "[CANNOT]"),
            ("Ren/A", "Ren/B", "NO", "[ALREADYEXISTS]"),
            ("Ren/A", "Ren/b", "NO", "[ALREADYEXISTS]"),
            ("Ren/A", "Ren/A/Kid/Below", "NO", "[CANNOT]"),
            ("Ren/Missing", "Ren/Y", "NO", "[NONEXISTENT]"),
            ("Ren/A", "Ren/B/A", "OK", ""),  # moved into B, same leaf
            ("Ren/B/A", "ren/b/A", "OK", ""),  # only the case of the parent: nothing to do
            ("Ren/B/A", "Ren/Z", "OK", ""),  # moved back and renamed
            ("Ren/Z", "Ren/z", "OK", ""),  # only the case of the leaf
        ]
        for src, dst, want, code in cases:
            typ, text = self.tagged(m, "RENAME", '"%s"' % src, '"%s"' % dst)
            self.assertEqual(typ, want, (src, dst, text))
            self.assertIn(code, text, (src, dst))
        self.assertEqual(self.folders(top), ["B", "C", "z"])
        self.assertEqual(self.path("Ren", "z"), a)  # the same folder, with its child
        self.assertIsNotNone(self.path("Ren", "z", "Kid"))
        self.assertEqual(self.folders(self.path("Ren", "B")), [])
        names = [n for _, n in parse_list(m.list('""', "Ren/*")[1])]
        self.assertEqual(sorted(names), ["Ren/B", "Ren/C", "Ren/z", "Ren/z/Kid"])

    def folder_list(self, m):
        """The names of the "IMAP Folders" list in the store. The stand-in stores a value written
        in pieces once the connection's next request arrives: a STATUS sends one first."""
        self.assertEqual(m.status("INBOX", "(MESSAGES)")[0], "OK")
        doc = self.path("IMAP Subscriptions", "IMAP Folders")
        rows = self.query("SELECT bytes FROM data WHERE object=? AND kind=6", doc)
        return [n for n in (rows[0][0] if rows else b"").decode().split("\r") if n]

    def test_folder_list_and_subscriptions_follow_renames_and_forget_stale_names(self):
        m = self.login()
        self.fresh(m, "Fl")
        self.assertEqual(m.create("Fl/Old")[0], "OK")
        self.assertEqual(m.subscribe("Fl/Old")[0], "OK")
        self.addCleanup(self.tagged, m, "UNSUBSCRIBE", "Fl/New")
        self.assertIn("Fl/Old", self.folder_list(m))
        self.assertEqual(m.rename("Fl/Old", "Fl/New")[0], "OK")
        names = self.folder_list(m)
        self.assertIn("Fl/New", names)
        self.assertNotIn("Fl/Old", names)
        # The subscription is a link to the folder itself: it follows the new name.
        self.assertEqual([n for _, n in parse_list(m.lsub('""', "Fl/*")[1])], ["Fl/New"])
        # DELETE leaves the name; the next STATUS that finds no folder takes it out.
        self.assertEqual(m.unsubscribe("Fl/New")[0], "OK")
        self.assertEqual(m.delete("Fl/New")[0], "OK")
        self.assertIn("Fl/New", self.folder_list(m))
        self.assertEqual([n for _, n in parse_list(m.list('""', "Fl/*")[1])], [])
        typ, text = self.tagged(m, "STATUS", "Fl/New", "(MESSAGES)")
        self.assertEqual(typ, "NO")
        self.assertIn("[NONEXISTENT]", text)
        self.assertNotIn("Fl/New", self.folder_list(m))
        self.assertIn("Fl", self.folder_list(m))
        # SELECT and EXAMINE take a stale name out the same way.
        for command in ("SELECT", "EXAMINE"):
            name = "Fl/Sel" + command
            self.assertEqual(m.create(name)[0], "OK")
            self.assertEqual(m.delete(name)[0], "OK")
            self.assertIn(name, self.folder_list(m))
            self.assertEqual(self.tagged(m, command, name)[0], "NO")
            self.assertNotIn(name, self.folder_list(m))

    # ---- STATUS ----------------------------------------------------------------------------------

    def test_status(self):
        m = self.login()
        self.fresh(m, "Stat")
        typ, data = m.status("Stat", "(UIDNEXT MESSAGES UNSEEN UIDVALIDITY RECENT)")
        self.assertEqual(typ, "OK")
        self.assertEqual(data, [b'"Stat" (MESSAGES 0 RECENT 0 UNSEEN 0 UIDNEXT 1 UIDVALIDITY 1)'])
        self.assertEqual(self.tagged(m, "STATUS", "Stat", "MESSAGES")[0], "BAD")
        self.assertEqual(self.tagged(m, "STATUS", "Stat", "(BOGUS)")[0], "BAD")
        typ, text = self.tagged(m, "STATUS", "Gone", "(MESSAGES)")
        self.assertEqual(typ, "NO")
        self.assertIn("[NONEXISTENT]", text)
        # The demo mailbox holds messages: the counts agree with the store, where a message deleted
        # on the server is no longer one of the mailbox (as SELECT counts them).
        d = self.login("demo", "demo-pass")
        rows = self.query("SELECT o.id, coalesce(s.word, 0) FROM objects o LEFT JOIN status s ON s.object=o.id "
                          "WHERE o.parent=301 AND o.type=4 AND (coalesce(s.word, 0) & 16) = 0", )
        typ, data = d.select("INBOX", readonly=True)
        self.assertEqual(data, [b"%d" % len(rows)])
        typ, data = d.status("INBOX", "(MESSAGES UNSEEN UIDNEXT)")
        self.assertEqual(typ, "OK")
        want = '"INBOX" (MESSAGES %d UNSEEN %d UIDNEXT %d)' % (
            len(rows), sum(1 for _, w in rows if w & 0x80), max(i for i, _ in rows) + 1)
        self.assertEqual(data, [want.encode()])

    # ---- access-control lists --------------------------------------------------------------------

    def rights(self, user):
        rows = self.query("SELECT rights FROM acl WHERE object=? AND user=?", DAVE_MAILBOX, user)
        return rows[0][0] if rows else None

    def test_acl_words_become_letters_and_back(self):
        m = self.login()
        typ, data = m.getacl("INBOX")
        self.assertEqual(typ, "OK")
        entries = data[0].decode().split()
        self.assertEqual(entries[0], '"INBOX"')
        pairs = dict(zip(entries[1::2], entries[2::2]))
        self.assertEqual(pairs, {'"dave"': "lrswipcda", "anyone": "lrsw", '"bob"': "lic"})
        cases = [
            ("+d", 0x108),
            ("-i", 0x100),
            ("lr", 0x5600),
        ]
        for letters, word in cases:
            self.assertEqual(m.setacl("INBOX", "bob", letters)[0], "OK", letters)
            self.assertEqual(self.rights("bob"), word, letters)
        self.assertEqual(self.tagged(m, "SETACL", "INBOX", "bob", "z")[0], "BAD")
        self.assertEqual(self.rights("bob"), 0x5600)
        self.assertEqual(self.tagged(m, "SETACL", "INBOX", "nobody", "-w")[0], "OK")
        self.assertIsNone(self.rights("nobody"))
        self.assertEqual(self.tagged(m, "DELETEACL", "INBOX", "nobody")[0], "OK")
        # A user not yet in the list joins it with the rights given; a name that is nobody's is
        # refused. Nobody else's rights change either way.
        self.assertEqual(m.setacl("INBOX", "carol", "lr")[0], "OK")
        self.assertEqual(self.rights("carol"), 0x5600)
        typ, _ = self.tagged(m, "SETACL", "INBOX", "nosuchuser", "lr")
        self.assertEqual(typ, "NO")
        self.assertIsNone(self.rights("nosuchuser"))
        self.assertEqual(self.rights("All Users"), 0x1220)
        self.assertEqual(self.rights("bob"), 0x5600)
        typ, text = self.tagged(m, "LISTRIGHTS", "INBOX", "nobody")
        self.assertEqual(typ, "NO")
        self.assertIn("user nobody not in ACL", text)
        typ, data = m._simple_command("LISTRIGHTS", "INBOX", "anyone")
        self.assertEqual(typ, "OK")
        self.assertEqual(m.untagged_responses.pop("LISTRIGHTS", [None])[0], b'"INBOX" anyone lrsw')
        typ, data = m.myrights("INBOX")
        self.assertEqual(typ, "OK")
        self.assertRegex(data[0].decode(), r'^"INBOX" l')
        self.assertEqual(self.tagged(m, "GETACL", "Gone")[0], "NO")
        self.assertEqual(self.tagged(m, "MYRIGHTS", "Gone")[0], "NO")
        # DELETEACL takes bob's entry out and leaves the others.
        self.assertEqual(m.deleteacl("INBOX", "bob")[0], "OK")
        self.assertIsNone(self.rights("bob"))
        self.assertEqual(self.rights("All Users"), 0x1220)
        self.assertEqual(self.rights("dave"), 0xFFFF)
        entries = m.getacl("INBOX")[1][0].decode().split()
        self.assertEqual(dict(zip(entries[1::2], entries[2::2])),
                         {'"dave"': "lrswipcda", "anyone": "lrsw", '"carol"': "lrs"})


if __name__ == "__main__":
    unittest.main()
