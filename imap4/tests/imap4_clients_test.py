#!/usr/bin/env python3
"""The IMAP4 service as the mail clients people use see it, each in a fresh configuration on
loopback: one name per folder (NAMESPACE and LIST agree), rights from the folder's access list,
flags that stick, SEARCH that agrees with FETCH, stable UIDs (also across a restart of the core
server), CREATE of missing parents and flag changes reaching an IDLE client. Driven by Python's
imaplib, mbsync (isync), offlineimap3, imapflow (nodejs) and neomutt in tmux. Every user of this
test has a mailbox of its own, so that the clients never see each other's changes.

Each client runs with its default security on the plain IMAP4 port, which is STARTTLS for all of
them (offlineimap's "ssl = no" only says that the session starts in clear; it upgrades with
STARTTLS by default), and is given the seed's certificate authority as the one to trust: mbsync's
"CertificateFile", offlineimap's "sslcacertfile", neomutt's "certificate_file" and imapflow's
"tls.ca". The certificate is checked for the host name 127.0.0.1, as each client does by default.

Usage: imap4_clients_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email
import imaplib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

UNREAD, FLAGGED = 0x80, 0x40
# Each user's mailbox as seeded: (subject, status word, body lines). "Long" is bigger than 3000
# bytes; "Re: Plan" answers "Plan" (same thread), so "Plan" shows \Answered.
SEED = [("Plan", 0, 3), ("Re: Plan", 0, 2), ("Long", UNREAD, 120), ("Note", FLAGGED, 1), ("Fresh", UNREAD, 4)]
USERS = ["prot", "mbs", "oli", "flow", "mutt", "idle"]


def user_base(k):
    return 20000 + 100 * k


def password(user):
    return user.capitalize() + "-Pass-7"


def fixture(folder):
    """The demo fixture plus the users of this test, each with a desktop and a seeded mailbox."""
    lines = []
    for k, user in enumerate(USERS):
        desktop = user_base(k)
        mailbox = desktop + 1
        lines += ["user %s %s %d" % (user, password(user), desktop),
                  "object %d 0 DESKTOP %s's desktop" % (desktop, user),
                  "object %d %d MAILBOX Mailbox" % (mailbox, desktop),
                  "link %d folder:1 %d" % (desktop, mailbox),
                  "profile %s 7006 -1 long %d" % (user, 3000 + k),
                  "acl %d %s 0xFFFF" % (mailbox, user),
                  'acl %d "All Users" 0x1220' % mailbox]
        for i, (subject, status, size) in enumerate(SEED, 1):
            n = mailbox + i
            thread = 0x7100 + k * 16 + (1 if subject.endswith("Plan") else i + 1)
            body = "\\n".join("Line %d of %s, written to give the message some size." % (j, subject)
                              for j in range(size))
            lines += ["object %d %d MESSAGE %s" % (n, mailbox, subject),
                      "field %d 1001 -1 text %s" % (n, subject),
                      "field %d 1002 -1 text alice" % n,
                      # Sent dates a day apart, long before the internal (store) dates.
                      "field %d 1004 -1 long %d" % (n, 1700000000 + 86400 * i),
                      "data %d 6 text %s\\n" % (n, body),
                      "field %d 38 -1 hex %016x" % (n, thread),
                      "recipient %d 4 %s" % (n, user),
                      "status %d 0x%x" % (n, status)]
    path = os.path.join(folder, "store-fixture.txt")
    with open(FIXTURE) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text + "\n" + "\n".join(lines) + "\n")
    return path


LIST_LINE = re.compile(rb'^\((?P<attrs>[^)]*)\) (?:"(?P<delim>.)"|NIL) (?P<name>"(?:[^"\\]|\\.)*"|\S+)$')


def parse_list(data):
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


def fetch_map(data):
    """imaplib FETCH data as {number: {item: value}} for FLAGS, UID, RFC822.SIZE, INTERNALDATE and
    one header literal (HEADER)."""
    out = {}
    for d in data:
        if d is None or d == b")":
            continue
        head, literal = (d[0], d[1]) if isinstance(d, tuple) else (d, None)
        m = re.match(rb"(\d+) \(", head)
        if not m:
            continue
        n = int(m.group(1))
        e = out.setdefault(n, {})
        f = re.search(rb"FLAGS \(([^)]*)\)", head)
        if f:
            e["flags"] = set(f.group(1).decode().split())
        for key, pat in (("uid", rb"UID (\d+)"), ("size", rb"RFC822\.SIZE (\d+)")):
            v = re.search(pat, head)
            if v:
                e[key] = int(v.group(1))
        v = re.search(rb'INTERNALDATE "([^"]+)"', head)
        if v:
            e["internal"] = v.group(1).decode()
        if literal is not None:
            e["header"] = literal
    return out


class Raw(harness.LineClient):
    def __init__(self, port):
        super().__init__(port, timeout=30 * SCALE)

    def wait_line(self, pattern, timeout):
        """The first line matching pattern within timeout seconds (a bounded wait for the event)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                line = self.line()
                if re.search(pattern, line):
                    return line
        finally:
            self.sock.settimeout(30 * SCALE)


class IMAP4Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-clients")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture(cls.tmp.name), scale=SCALE)
        cls.core_port = cls.stack.start_core()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_ICIMAP4 = 3\n")
        cls.db_path = os.path.join(cls.tmp.name, "core-data", "coresrv.db")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    # ---- helpers ---------------------------------------------------------------------------------

    def login(self, user):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        self.assertEqual(m.login(user, password(user))[0], "OK")
        self.addCleanup(self.logout, m)
        return m

    @staticmethod
    def logout(m):
        try:
            m.logout()
        except (imaplib.IMAP4.abort, OSError):
            pass

    def raw(self, user):
        r = Raw(self.port)
        self.addCleanup(r.close)
        r.line()
        self.assertTrue(r.command("l", "LOGIN %s %s" % (user, password(user)))[-1].startswith(b"l OK"))
        return r

    def query(self, sql, *args):
        db = sqlite3.connect("file:%s?mode=ro" % self.db_path, uri=True, timeout=10)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def inbox_rows(self, user):
        """The messages of the user's mailbox in the store: {subject: status word}."""
        box = user_base(USERS.index(user)) + 1
        return {s: w for s, w in self.query("SELECT o.name, COALESCE(s.word, 0) FROM objects o LEFT JOIN status s "
                                            "ON s.object = o.id WHERE o.parent = ?", box)}

    def flags_by_subject(self, m):
        typ, data = m.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertEqual(typ, "OK")
        out = {}
        for n, e in fetch_map(data).items():
            subject = email.message_from_bytes(e["header"])["Subject"]
            out[subject] = e["flags"]
        return out

    # ---- one name per folder ----------------------------------------------------------------------

    def test_namespace_and_list_agree(self):
        m = self.login("prot")
        self.assertEqual(m.create("Projects/2026")[0], "OK")
        typ, data = m.namespace()
        self.assertEqual((typ, data), ("OK", [b'(("" "/")) NIL NIL']))
        # The root of the names is no mailbox (RFC 3501 6.3.8).
        self.assertEqual(m.list('""', '""'), ("OK", [b'(\\Noselect) "/" ""']))
        names = [n for _, n in parse_list(m.list('""', "*")[1])]
        self.assertEqual(names.count("INBOX"), 1, names)
        self.assertEqual(len(names), len(set(names)), names)
        self.assertTrue({"INBOX", "Projects", "Projects/2026"} <= set(names), names)
        self.assertFalse([n for n in names if n.startswith("~")], names)
        # The announced prefix is "", so nothing lives under a level "~".
        self.assertEqual(m.list('""', '"~/*"'), ("OK", [None]))
        self.assertEqual(parse_list(m.list('""', "%")[1]), parse_list(m.list('""', "%")[1]))
        for name in names:
            if name != "IMAP Subscriptions":
                self.assertEqual(m.status('"%s"' % name, "(MESSAGES)")[0], "OK", name)

    def test_create_makes_missing_parents(self):
        m = self.login("prot")
        self.assertEqual(m.create("Deep/er/still")[0], "OK")
        got = {n: a for a, n in parse_list(m.list('""', "Deep*")[1])}
        self.assertEqual(set(got), {"Deep", "Deep/er", "Deep/er/still"})
        self.assertIn("\\HasChildren", got["Deep/er"])
        for name in got:
            self.assertEqual(m.select('"%s"' % name)[0], "OK", name)
        # Parents that exist are used as they are.
        self.assertEqual(m.create("Deep/er/other")[0], "OK")
        self.assertEqual(m.create("Deep/er")[0], "NO")

    # ---- rights --------------------------------------------------------------------------------------

    def test_myrights_agree_with_the_access_list(self):
        m = self.login("prot")
        self.assertEqual(m.create("Mine")[0], "OK")
        typ, data = m.getacl("INBOX")
        self.assertEqual(typ, "OK")
        words = data[0].decode().split()
        entries = dict(zip(words[1::2], words[2::2]))
        self.assertEqual(entries['"prot"'], "lrswipcda")
        typ, data = m.myrights("INBOX")
        self.assertEqual((typ, data), ("OK", [b'"INBOX" lrswipcda']))
        # A folder of one's own without entries: every right.
        self.assertEqual(m.myrights("Mine"), ("OK", [b'"Mine" lrswipcda']))
        self.assertEqual(m.myrights("Nowhere")[0], "NO")
        # The user's own entry holds, joined with anyone's (INBOX: anyone lrsw).
        self.assertEqual(m.setacl("Mine", "prot", "lr")[0], "OK")
        self.assertEqual(m.myrights("Mine"), ("OK", [b'"Mine" lrs']))
        self.assertEqual(m.setacl("INBOX", "prot", "lr")[0], "OK")
        self.addCleanup(m.setacl, "INBOX", "prot", "lrswipcda")
        self.assertEqual(m.myrights("INBOX"), ("OK", [b'"INBOX" lrsw']))

    # ---- flags ------------------------------------------------------------------------------------

    def test_flags_stick_and_permanentflags_says_which(self):
        r = self.raw("prot")
        lines = r.command("s", "SELECT INBOX")
        self.assertIn(b"* OK [PERMANENTFLAGS (\\Answered \\Seen \\Flagged \\Draft \\*)] Limited", lines)
        m = self.login("prot")
        m.select("INBOX")
        before = self.flags_by_subject(m)
        self.assertIn("\\Answered", before["Plan"])  # its reply is in the mailbox
        n = {s: i + 1 for i, (s, _, _) in enumerate(SEED)}
        cases = [
            # (message, STORE item, flags, flags the message shows afterwards)
            ("Note", "+FLAGS", r"(\Answered \Seen)", {"\\Answered", "\\Seen", "\\Flagged"}),
            ("Note", "+FLAGS", "($Forwarded Junk)", {"\\Answered", "\\Seen", "\\Flagged", "$Forwarded", "Junk"}),
            ("Note", "-FLAGS", r"(\Seen)", {"\\Answered", "\\Flagged", "$Forwarded", "Junk"}),
            ("Note", "-FLAGS", "(junk)", {"\\Answered", "\\Flagged", "$Forwarded"}),
            ("Plan", "-FLAGS", r"(\Seen)", {"\\Answered"}),
            ("Plan", "-FLAGS", r"(\Answered)", set()),
            ("Fresh", "FLAGS", r"(\Draft $Label1)", {"\\Draft", "$Label1"}),
        ]
        for subject, item, flags, want in cases:
            typ, data = m.store(str(n[subject]), item, flags)
            self.assertEqual(typ, "OK", (subject, item, flags))
            self.assertEqual(fetch_map(data)[n[subject]]["flags"], want, (subject, item, flags))
        # The keywords in the mailbox join its flags.
        flags_line = [l for l in r.command("s2", "SELECT INBOX") if l.startswith(b"* FLAGS ")]
        self.assertEqual(flags_line, [b"* FLAGS (\\Answered \\Deleted \\Seen \\Flagged \\Draft \\Recent $Forwarded $Label1)"])
        # A new session sees the same flags: they are kept, not the session's.
        m2 = self.login("prot")
        m2.select("INBOX")
        after = self.flags_by_subject(m2)
        for subject, _, _, _ in cases:
            self.assertEqual(after[subject], self.flags_by_subject(m)[subject], subject)
        self.assertEqual(after["Note"], {"\\Answered", "\\Flagged", "$Forwarded"})
        self.assertEqual(after["Plan"], set())
        self.assertEqual(after["Fresh"], {"\\Draft", "$Label1"})
        self.assertEqual(self.inbox_rows("prot")["Note"] & (UNREAD | FLAGGED), UNREAD | FLAGGED)
        # SEARCH finds what FETCH shows.
        for key, subjects in (("KEYWORD $Forwarded", {"Note"}), ("UNKEYWORD $Forwarded", set(n) - {"Note"}),
                              ("ANSWERED", {"Note", "Re: Plan"}), ("DRAFT", {"Fresh"})):
            typ, data = m2.search(None, key)
            self.assertEqual({SEED[int(i) - 1][0] for i in data[0].split()}, subjects, key)
        # \Deleted is not among PERMANENTFLAGS: it lasts for the session that set it.
        self.assertEqual(m2.store(str(n["Long"]), "+FLAGS", r"(\Deleted)")[0], "OK")
        self.logout(m2)
        m3 = self.login("prot")
        m3.select("INBOX")
        self.assertNotIn("\\Deleted", self.flags_by_subject(m3)["Long"])
        # Put back what the other tests of this user expect.
        m3.store("1:*", "-FLAGS", "($Forwarded $Label1 \\Draft)")
        m3.store(str(n["Plan"]), "+FLAGS", r"(\Answered \Seen)")

    # ---- search ------------------------------------------------------------------------------------

    def test_search_agrees_with_fetch(self):
        m = self.login("prot")
        m.select("INBOX", readonly=True)
        typ, data = m.fetch("1:*", "(UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])")
        self.assertEqual(typ, "OK")
        msgs = fetch_map(data)
        self.assertEqual(len(msgs), len(SEED))
        sizes = sorted({e["size"] for e in msgs.values()})
        self.assertGreater(max(sizes), 3000)

        def search(key):
            typ, data = m.search(None, key)
            self.assertEqual(typ, "OK", key)
            return {int(i) for i in data[0].split()}

        for s in sizes:
            self.assertEqual(search("LARGER %d" % s), {n for n, e in msgs.items() if e["size"] > s})
            self.assertEqual(search("SMALLER %d" % s), {n for n, e in msgs.items() if e["size"] < s})
            self.assertEqual(search("NOT LARGER %d" % (s - 1)), {n for n, e in msgs.items() if e["size"] < s})
        for n, e in msgs.items():
            day = e["internal"].split()[0]
            when = time.strptime(day, "%d-%b-%Y")[:3]
            on = {k for k, e2 in msgs.items() if time.strptime(e2["internal"].split()[0], "%d-%b-%Y")[:3] == when}
            self.assertEqual(search("ON %s" % day), on, day)
            self.assertEqual(search("SINCE %s" % day),
                             {k for k, e2 in msgs.items() if time.strptime(e2["internal"].split()[0], "%d-%b-%Y")[:3] >= when})
            self.assertEqual(search("BEFORE %s" % day),
                             {k for k, e2 in msgs.items() if time.strptime(e2["internal"].split()[0], "%d-%b-%Y")[:3] < when})
        # SENTSINCE and the like go by the Date: header, a day apart for each message.
        sent = {n: email.utils.parsedate_to_datetime(email.message_from_bytes(e["header"])["Date"]) for n, e in msgs.items()}
        third = sorted(sent.values())[2]
        self.assertEqual(search("SENTSINCE %s" % third.strftime("%d-%b-%Y")),
                         {n for n, d in sent.items() if d.date() >= third.date()})
        self.assertEqual(search("SENTBEFORE %s" % third.strftime("%d-%b-%Y")),
                         {n for n, d in sent.items() if d.date() < third.date()})
        # HEADER finds what the header FETCH gives holds, generated fields included.
        for field in ("X-Mailer", "Subject", "Message-ID", "From"):
            values = {n: email.message_from_bytes(e["header"])[field] for n, e in msgs.items()}
            for n, v in values.items():
                self.assertTrue(v, (field, n))
                probe = v.strip()[-6:]
                self.assertEqual(search('HEADER %s "%s"' % (field, probe)),
                                 {k for k, w in values.items() if probe.lower() in w.lower()}, (field, probe))
        self.assertEqual(search('HEADER X-No-Such-Field ""'), set())
        self.assertEqual(search('HEADER Subject ""'), set(msgs))
        self.assertEqual(search('OR HEADER Subject "Plan" LARGER %d' % (max(sizes) - 1)),
                         {n for n, e in msgs.items() if "plan" in values_subject(e) or e["size"] == max(sizes)})

    # ---- UIDs -------------------------------------------------------------------------------------

    def test_uidnext_never_decreases_also_across_a_core_restart(self):
        m = self.login("prot")
        self.assertEqual(m.create("Uids")[0], "OK")
        r = self.raw("prot")

        def uidnext_by_select():
            lines = r.command("s", 'SELECT "Uids"')
            got = [int(x.group(1)) for x in (re.match(rb"\* OK \[UIDNEXT (\d+)\]", l) for l in lines) if x]
            self.assertEqual(len(got), 1, lines)
            r.command("u", "UNSELECT")
            return got[0]

        def status():
            typ, data = m.status("Uids", "(UIDNEXT MESSAGES)")
            self.assertEqual(typ, "OK")
            return int(re.search(rb"UIDNEXT (\d+)", data[0]).group(1))

        first = uidnext_by_select()
        self.assertEqual(first, status())
        uids = []
        for i in range(3):
            msg = b"From: a@example.org\r\nSubject: uid %d\r\n\r\nbody\r\n" % i
            typ, data = m.append("Uids", None, None, msg)
            self.assertEqual(typ, "OK")
            uids.append(int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1)))
        self.assertEqual(uids, sorted(uids))
        self.assertGreaterEqual(uids[0], first)
        full = status()
        self.assertGreater(full, uids[-1])
        self.assertEqual(uidnext_by_select(), full)
        # Emptied, the mailbox keeps its UIDNEXT.
        m.select("Uids")
        m.store("1:*", "+FLAGS", r"(\Deleted)")
        m.expunge()
        m.close()
        self.assertEqual(status(), full)
        # The core server starts again on its store: still the same, and the next UID is above.
        self.stack.kill_core()
        self.stack.start_core(port=self.core_port)
        self.stack.wait_for(lambda: self.reachable(), 60, "the gateway logged in again")
        m2 = self.login("prot")
        typ, data = m2.status("Uids", "(UIDNEXT)")
        self.assertEqual(int(re.search(rb"UIDNEXT (\d+)", data[0]).group(1)), full)
        typ, data = m2.append("Uids", None, None, b"Subject: after\r\n\r\nbody\r\n")
        self.assertGreaterEqual(int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1)), full)

    def reachable(self):
        try:
            m = imaplib.IMAP4("127.0.0.1", self.port, timeout=10 * SCALE)
            try:
                m.login("prot", password("prot"))
                return m.select("INBOX")[0] == "OK"
            finally:
                self.logout(m)
        except (imaplib.IMAP4.error, OSError):
            return False

    # ---- IDLE --------------------------------------------------------------------------------------

    def test_idle_sees_another_sessions_store(self):
        r = self.raw("idle")
        r.command("s", "SELECT INBOX")
        r.send("i IDLE")
        self.assertEqual(r.line(), b"+ Idling")
        other = self.login("idle")
        other.select("INBOX")
        self.assertEqual(other.store("4", "-FLAGS", r"(\Flagged)")[0], "OK")
        line = r.wait_line(rb"^\* 4 FETCH", 30 * SCALE)
        self.assertRegex(line, rb"^\* 4 FETCH \(FLAGS \([^)]*\)\)$")
        self.assertNotIn(b"\\Flagged", line)
        self.assertEqual(other.store("2", "+FLAGS", "($Important)")[0], "OK")
        line = r.wait_line(rb"^\* 2 FETCH", 30 * SCALE)
        self.assertIn(b"$Important", line)
        r.send("DONE")
        r.wait_line(rb"^i OK IDLE terminated", 30 * SCALE)

    # ---- the log --------------------------------------------------------------------------------------

    def test_sessions_leave_no_column_warnings(self):
        m = self.login("prot")
        m.select("INBOX")
        m.fetch("1:*", "(FLAGS BODY.PEEK[])")
        m.list('""', "*")
        self.logout(m)
        self.assertNotIn("Unknown Column", self.stack.log())

    # ---- the clients ----------------------------------------------------------------------------------

    def mbsync_config(self, home, user):
        local = os.path.join(home, "mail") + "/"
        os.makedirs(local, exist_ok=True)
        rc = os.path.join(home, "mbsyncrc")
        with open(rc, "w") as f:
            # Nothing beyond what a new user writes: the account, the authority to trust, Patterns *
            # and both ways (the default SSLType is STARTTLS).
            f.write("IMAPAccount gw\nHost 127.0.0.1\nPort %d\nUser %s\nPass %s\nCertificateFile %s\n\n"
                    "IMAPStore gw\nAccount gw\n\n"
                    "MaildirStore local\nPath %s\nInbox %sINBOX\nSubFolders Verbatim\n\n"
                    "Channel sync\nFar :gw:\nNear :local:\nPatterns *\nCreate Both\nSyncState *\n"
                    % (self.port, user, password(user), self.stack.ca_file, local, local))
        return rc, local

    def test_mbsync_both_ways(self):
        if not shutil.which("mbsync"):
            self.skipTest("mbsync (isync) is not installed")
        home = tempfile.mkdtemp(prefix="mbsync", dir=self.tmp.name)
        rc, local = self.mbsync_config(home, "mbs")

        def run():
            p = subprocess.run(["mbsync", "-V", "-c", rc, "-a"], capture_output=True, timeout=180 * SCALE,
                               env=dict(os.environ, HOME=home))
            out = (p.stdout + p.stderr).decode("utf-8", "replace")
            self.assertEqual(p.returncode, 0, out)
            self.assertNotIn("ignoring INBOX", out)
            self.assertIn("Connection is now encrypted", out)
            return out

        def maildir():
            out = {}
            d = os.path.join(local, "INBOX")
            for sub in ("cur", "new"):
                for fn in os.listdir(os.path.join(d, sub)):
                    with open(os.path.join(d, sub, fn), "rb") as f:
                        subject = email.message_from_bytes(f.read())["Subject"]
                    out[subject] = (os.path.join(d, sub, fn), set(fn.split(":2,")[1]) if ":2," in fn else set())
            return out

        run()
        got = maildir()
        self.assertEqual(set(got), {s for s, _, _ in SEED})
        self.assertEqual(got["Note"][1], {"F", "S"})
        self.assertEqual(got["Plan"][1], {"R", "S"})
        self.assertEqual(got["Long"][1], set())
        # Near side: "Long" replied to and read, "Note" unflagged. Far side: "Fresh" flagged.
        for subject, flags in (("Long", {"R", "S"}), ("Note", {"S"})):
            path, _ = got[subject]
            base = os.path.basename(path).split(":2,")[0]
            os.rename(path, os.path.join(local, "INBOX", "cur", base + ":2," + "".join(sorted(flags))))
        m = self.login("mbs")
        m.select("INBOX")
        self.assertEqual(m.store("5", "+FLAGS", r"(\Flagged)")[0], "OK")
        self.logout(m)
        out = run()
        self.assertNotIn("Error", out)
        got = maildir()
        self.assertEqual(got["Long"][1], {"R", "S"})
        self.assertEqual(got["Note"][1], {"S"})
        self.assertEqual(got["Fresh"][1], {"F"})
        m = self.login("mbs")
        m.select("INBOX", readonly=True)
        server = self.flags_by_subject(m)
        self.assertEqual(server["Long"], {"\\Answered", "\\Seen"})
        self.assertEqual(server["Note"], {"\\Seen"})
        rows = self.inbox_rows("mbs")
        self.assertEqual(rows["Long"] & UNREAD, 0)
        self.assertEqual(rows["Note"] & FLAGGED, 0)
        # A second run changes nothing on either side.
        files = sorted(p for p, _ in maildir().values())
        out = run()
        self.assertEqual(sorted(p for p, _ in maildir().values()), files)
        self.assertEqual(self.flags_by_subject(m), server)

    def test_offlineimap(self):
        if not shutil.which("offlineimap"):
            self.skipTest("offlineimap3 is not installed")
        home = tempfile.mkdtemp(prefix="oli", dir=self.tmp.name)
        local = os.path.join(home, "Mail")
        rc = os.path.join(home, "offlineimaprc")
        with open(rc, "w") as f:
            f.write("[general]\naccounts = gw\nmetadata = %s\n\n"
                    "[Account gw]\nlocalrepository = local\nremoterepository = remote\n\n"
                    "[Repository local]\ntype = Maildir\nlocalfolders = %s\n\n"
                    "[Repository remote]\ntype = IMAP\nremotehost = 127.0.0.1\nremoteport = %d\n"
                    "remoteuser = oli\nremotepass = %s\nssl = no\nsslcacertfile = %s\n"
                    % (os.path.join(home, "meta"), local, self.port, password("oli"), self.stack.ca_file))

        def run():
            p = subprocess.run(["offlineimap", "-c", rc, "-o", "-u", "basic"], capture_output=True,
                               timeout=180 * SCALE, env=dict(os.environ, HOME=home))
            out = (p.stdout + p.stderr).decode("utf-8", "replace")
            self.assertEqual(p.returncode, 0, out)
            self.assertNotIn("ERROR", out)
            return out

        def maildir():
            out = {}
            d = os.path.join(local, "INBOX")
            for sub in ("cur", "new"):
                for fn in os.listdir(os.path.join(d, sub)):
                    with open(os.path.join(d, sub, fn), "rb") as f:
                        out[email.message_from_bytes(f.read())["Subject"]] = (sub, fn)
            return out

        run()
        got = maildir()
        self.assertEqual(set(got), {s for s, _, _ in SEED})
        self.assertTrue(got["Plan"][1].endswith("RS"), got["Plan"])
        # Flagged locally: the flag reaches the server; a second run changes nothing.
        sub, fn = got["Long"]
        os.rename(os.path.join(local, "INBOX", sub, fn),
                  os.path.join(local, "INBOX", "cur", fn.split(":2,")[0] + ":2,F"))
        run()
        self.assertEqual(self.inbox_rows("oli")["Long"] & FLAGGED, FLAGGED)
        before = maildir()
        run()
        self.assertEqual(maildir(), before)

    def test_imapflow(self):
        node = shutil.which("node") or shutil.which("nodejs")
        if not node:
            self.skipTest("nodejs is not installed")
        folder = os.environ.get("ZR_IMAPFLOW_DIR", os.path.join(os.path.expanduser("~"), ".cache", "zaruvevu-imapflow"))
        if not os.path.exists(os.path.join(folder, "node_modules", "imapflow", "package.json")):
            npm = shutil.which("npm")
            if not npm:
                self.skipTest("npm is not installed")
            os.makedirs(folder, exist_ok=True)
            try:
                p = subprocess.run([npm, "install", "--prefix", folder, "--no-audit", "--no-fund",
                                    "--fetch-retries=1", "--fetch-timeout=20000", "imapflow@1"],
                                   capture_output=True, timeout=90)
            except subprocess.TimeoutExpired:
                self.skipTest("the npm registry did not answer in time")
            if p.returncode != 0:
                self.skipTest("imapflow could not be installed: " + p.stderr.decode("latin-1")[-300:])
        env = dict(os.environ, NODE_PATH=os.path.join(folder, "node_modules"))
        p = subprocess.Popen([node, os.path.join(HERE, "imapflow_clients.js"), str(self.port), "flow", password("flow"),
                              self.stack.ca_file],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            # The script idles once it has listed and searched; then another session stores a flag.
            self.assertEqual(p.stdout.readline().strip(), b"idling")
            m = self.login("flow")
            m.select("INBOX")
            self.assertEqual(m.store("1", "+FLAGS", r"(\Flagged)")[0], "OK")
            out, err = p.communicate(timeout=120 * SCALE)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, err.decode("latin-1"))
        result = json.loads(out)
        self.assertEqual(result["inboxCount"], 1, result["paths"])
        self.assertEqual(len(result["paths"]), len(set(result["paths"])), result["paths"])
        for kind, found in result["searches"].items():
            self.assertEqual(sorted(found), sorted(result["expected"][kind]), kind)
        self.assertIn("\\Flagged", result["idleFlags"])
        self.assertEqual(result["idleSeq"], 1)

    def test_neomutt_in_a_terminal(self):
        if not shutil.which("neomutt") or not shutil.which("tmux"):
            self.skipTest("neomutt or tmux is not installed")
        home = tempfile.mkdtemp(prefix="mutt", dir=self.tmp.name)
        rc = os.path.join(home, "neomuttrc")
        with open(rc, "w") as f:
            f.write('set folder = "imap://mutt@127.0.0.1:%d/"\nset imap_pass = "%s"\nset spoolfile = "+INBOX"\n'
                    'set certificate_file = "%s"\nset header_cache = ""\nset message_cachedir = ""\n'
                    % (self.port, password("mutt"), self.stack.ca_file))
        sock = os.path.join(home, "tmux.sock")
        session = "mutt"

        def tmux(*args):
            return subprocess.run(["tmux", "-S", sock] + list(args), capture_output=True, timeout=30,
                                  env=dict(os.environ, HOME=home, TERM="xterm")).stdout.decode("utf-8", "replace")

        def screen():
            return tmux("capture-pane", "-p", "-t", session)

        tmux("new-session", "-d", "-s", session, "-x", "160", "-y", "40", "neomutt -n -F %s" % rc)
        self.addCleanup(tmux, "kill-server")
        self.stack.wait_for(lambda: "Long" in screen(), 60, "neomutt's index of INBOX")
        # The status line marks a read-only mailbox with "%"; INBOX is writable.
        status = [l for l in screen().splitlines() if "INBOX" in l and "Msgs:" in l]
        self.assertTrue(status, screen())
        self.assertNotRegex(status[0], r"-%-|\[%\]|read-only", status[0])
        def set_flag(number, command, flag):
            # Jump to the message, then set (w) or clear (W) one of its flags.
            tmux("send-keys", "-t", session, str(number), "Enter")
            tmux("send-keys", "-t", session, command)
            self.stack.wait_for(lambda: "flag" in screen().splitlines()[-1].lower(), 30, "neomutt's flag question")
            tmux("send-keys", "-t", session, flag)

        # Delete "Plan" and "Note", mark "Long" read, "Fresh" replied and "Re: Plan" flagged,
        # then sync the mailbox: neomutt sends its UID STOREs in one write (RFC 9051 5.5).
        tmux("send-keys", "-t", session, "1", "Enter")
        tmux("send-keys", "-t", session, "d")
        set_flag(4, "w", "D")
        set_flag(3, "W", "N")
        set_flag(5, "w", "r")
        set_flag(2, "w", "!")
        tmux("send-keys", "-t", session, "$")
        # neomutt asks before it purges (its default "delete=ask-yes").
        self.stack.wait_for(lambda: "Purge" in screen(), 30, "neomutt's purge question")
        tmux("send-keys", "-t", session, "y")
        self.stack.wait_for(lambda: not {"Plan", "Note"} & set(self.inbox_rows("mutt")), 60,
                            "the deletions on the server")
        self.assertNotIn("read-only", screen())
        self.assertEqual(set(self.inbox_rows("mutt")), {s for s, _, _ in SEED} - {"Plan", "Note"})
        # The sync ends (no "Marking ..." or "Saving ..." left on the status line) and every flag
        # reached the server.
        self.stack.wait_for(lambda: not re.search(r"Marking|Saving|Closing", screen().splitlines()[-1]), 30,
                            "the end of neomutt's sync: %r" % screen().splitlines()[-1:])
        m = self.login("mutt")
        self.assertEqual(m.select("INBOX", readonly=True)[0], "OK")
        flags = self.flags_by_subject(m)
        self.assertIn("\\Seen", flags["Long"], flags)
        self.assertIn("\\Answered", flags["Fresh"], flags)
        self.assertIn("\\Flagged", flags["Re: Plan"], flags)
        rows = self.inbox_rows("mutt")
        self.assertFalse(rows["Long"] & UNREAD, rows)
        self.assertTrue(rows["Re: Plan"] & FLAGGED, rows)
        tmux("send-keys", "-t", session, "q")


def values_subject(entry):
    return (email.message_from_bytes(entry["header"])["Subject"] or "").lower()


if __name__ == "__main__":
    unittest.main()
