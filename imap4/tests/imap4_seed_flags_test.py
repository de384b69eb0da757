#!/usr/bin/env python3
"""The running gateway on the demo seed as a new user finds it, with the clients that found each
fault: every seeded user reads INBOX over IMAP4 (imaplib) and POP3 (poplib) and has the Sent,
Drafts and Trash folders clients keep their copies in (neomutt's copy of a sent message, its Fcc,
lands in Sent); flags and dates stay as the clients set them whatever other sessions do (no
\\Answered for messages that answer nothing, INTERNALDATE fixed by the APPEND), SEARCH's sent-date
keys find a draft by its Date header, ENVELOPE tells an empty group with its end marker, SELECT
without a mailbox is a syntax error, and a refusal tells its reason in words beside the number.
coresrv and the gateway run on free loopback ports in a temporary folder.

Usage: imap4_seed_flags_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email.utils
import imaplib
import os
import poplib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

# The seed's users and passwords, as the README lists them.
USERS = {"demo": "demo-pass", "alice": "Wonder1and", "bob": "Builder42", "carol": "Secret-7",
         "dave": "Dave-Pass-9"}
COPY_FOLDERS = ("Sent", "Drafts", "Trash")


def message(subject, date="Tue, 05 Jan 2027 09:03:07 +0100", to="someone@example.org", extra=""):
    return ("From: Demo <demo@demo.example>\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\n%s"
            "Message-ID: <%s@demo.example>\r\n\r\nBody of %s.\r\n"
            % (to, subject, date, extra, re.sub(r"\W", "", subject), subject)).encode()


def fetch_items(data, item):
    """imaplib FETCH data as {sequence number: the item's value text}."""
    out = {}
    for d in data:
        line = d[0] if isinstance(d, tuple) else d
        if not line:
            continue
        m = re.match(rb"(\d+) \(", line)
        if not m:
            continue
        v = re.search(item.encode() + rb' (\((?:[^()]|\([^()]*\))*\)|"[^"]*"|\S+)', line)
        if v:
            out[int(m.group(1))] = v.group(1).decode()
    return out


class SeedAndFlags(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-seed-flags")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.pop3_port = harness.free_port()
        others = tuple(p for p in harness.Stack.IMAP4_OTHER_PORTS if p != "POP3")
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\n",
                                         extra=("listener POP3.plain_port %d" % cls.pop3_port,),
                                         other_ports=others)
        cls.stack.wait_listening(cls.pop3_port, "the POP3 listener")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def login(self, user="demo"):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=60 * SCALE)
        self.assertEqual(m.login(user, USERS[user])[0], "OK")
        self.addCleanup(self.logout, m)
        return m

    @staticmethod
    def logout(m):
        try:
            m.logout()
        except (imaplib.IMAP4.abort, OSError):
            pass

    def tagged(self, m, *args):
        """One command through imaplib: (status, last line); a BAD comes back as ("BAD", text)."""
        try:
            typ, data = m._simple_command(*args)
        except imaplib.IMAP4.error as e:
            return "BAD", str(e)
        return typ, (data[-1] or b"").decode() if data else ""

    def fresh_folder(self, m, name):
        """A folder of this test's own, made empty."""
        m.delete(name)
        typ, data = m.create(name)
        self.assertEqual(typ, "OK", data)
        self.addCleanup(lambda: self.login().delete(name))
        return name

    def append(self, m, folder, flags, text, when=None):
        typ, data = m.append(folder, flags, imaplib.Time2Internaldate(when) if when is not None else None, text)
        self.assertEqual(typ, "OK", data)
        return int(re.search(rb"APPENDUID \d+ (\d+)", data[-1]).group(1))

    def flags_of(self, m, folder):
        """{UID: set of flags} of the folder, read by a SELECT of its own."""
        typ, _ = m.select(folder)
        self.assertEqual(typ, "OK")
        typ, data = m.uid("FETCH", "1:*", "(UID FLAGS)")
        self.assertEqual(typ, "OK")
        out = {}
        for d in data:
            if d:
                uid = int(re.search(rb"UID (\d+)", d).group(1))
                out[uid] = set(re.search(rb"FLAGS \(([^)]*)\)", d).group(1).decode().split())
        return out

    # ---- the seed's users ---------------------------------------------------------------------------

    def test_every_seeded_user_reads_inbox_over_imap4_and_pop3(self):
        for user, password in USERS.items():
            with self.subTest(user=user):
                m = self.login(user)
                typ, data = m.select("INBOX")
                self.assertEqual(typ, "OK", (user, data))
                typ, data = m.list()
                self.assertEqual(typ, "OK")
                names = {re.search(rb'"([^"]*)"$|(\S+)$', d).group(0).strip(b'"').decode() for d in data if d}
                for folder in COPY_FOLDERS:
                    self.assertIn(folder, names, (user, names))
                    typ, data = m.select(folder)
                    self.assertEqual(typ, "OK", (user, folder, data))
                self.logout(m)
                p = poplib.POP3("127.0.0.1", self.pop3_port, timeout=60 * SCALE)
                try:
                    p.user(user)
                    p.pass_(password)
                    count, size = p.stat()
                    self.assertGreaterEqual(count, 0)
                    self.assertEqual(len(p.list()[1]), count)
                finally:
                    p.quit()

    def test_neomutts_copy_of_a_sent_message_lands_in_sent(self):
        """neomutt in tmux, as a user sends with "record" on Sent: the copy it APPENDs (Fcc)."""
        if not shutil.which("neomutt") or not shutil.which("tmux"):
            self.skipTest("neomutt or tmux is not installed")
        m = self.login("carol")
        before = set(self.flags_of(m, "Sent"))
        home = tempfile.mkdtemp(prefix="mutt", dir=self.tmp.name)
        rc = os.path.join(home, "neomuttrc")
        with open(rc, "w") as f:
            # Delivery goes nowhere (the SMTP road is not this test's) and the body stays empty:
            # only the copy is looked at.
            f.write('set folder = "imap://carol@127.0.0.1:%d/"\nset imap_pass = "%s"\nset spoolfile = "+INBOX"\n'
                    'set record = "+Sent"\nset sendmail = "/bin/true"\nset from = "carol@demo.example"\n'
                    'set editor = "/bin/true"\nset abort_unmodified = no\nset ssl_starttls = no\n'
                    'set ssl_force_tls = no\nset header_cache = ""\nset message_cachedir = ""\n'
                    % (self.port, USERS["carol"]))
        sock = os.path.join(home, "tmux.sock")

        def tmux(*args):
            return subprocess.run(["tmux", "-S", sock] + list(args), capture_output=True, timeout=30,
                                  env=dict(os.environ, HOME=home, TERM="xterm")).stdout.decode("utf-8", "replace")

        def screen():
            return tmux("capture-pane", "-p", "-t", "mutt")

        tmux("new-session", "-d", "-s", "mutt", "-x", "160", "-y", "40", "neomutt -n -F %s" % rc)
        self.addCleanup(tmux, "kill-server")
        self.stack.wait_for(lambda: "Msgs:" in screen(), 60, "neomutt's index of INBOX")
        tmux("send-keys", "-t", "mutt", "m")
        self.stack.wait_for(lambda: "To:" in screen(), 30, "neomutt's To prompt")
        tmux("send-keys", "-t", "mutt", "someone@example.org", "Enter")
        self.stack.wait_for(lambda: "Subject:" in screen(), 30, "neomutt's Subject prompt")
        tmux("send-keys", "-t", "mutt", "Copy kept", "Enter")
        self.stack.wait_for(lambda: "Fcc: +Sent" in screen(), 30, "neomutt's compose screen")
        tmux("send-keys", "-t", "mutt", "y")
        self.stack.wait_for(lambda: "Mail sent" in screen(), 60, "neomutt's sending and its copy")
        tmux("send-keys", "-t", "mutt", "q")
        after = self.flags_of(m, "Sent")
        new = set(after) - before
        self.assertEqual(len(new), 1, after)
        uid = new.pop()
        self.assertEqual(after[uid], {"\\Seen"})
        typ, data = m.uid("FETCH", str(uid), "(BODY.PEEK[HEADER.FIELDS (SUBJECT TO)])")
        self.assertIn(b"Subject: Copy kept", data[0][1])
        self.assertIn(b"someone@example.org", data[0][1])

    # ---- flags and dates ---------------------------------------------------------------------------------

    def test_appended_messages_answer_nothing(self):
        """Messages appended one after another, with and without flags, and a reply to one of them
        as neomutt files it: none shows \\Answered, in this session nor in a new one."""
        m = self.login("bob")
        folder = self.fresh_folder(m, "Answers")
        cases = [
            ("no flags", "", message("First")),
            ("seen", "(\\Seen)", message("Second")),
            ("reply", "(\\Seen)", message("Re: First", extra="In-Reply-To: <First@demo.example>\r\n")),
            ("flagged", "(\\Flagged)", message("Third")),
        ]
        uids = {}
        for name, flags, text in cases:
            uids[name] = self.append(m, folder, flags, text)
            for session in (m, self.login("bob")):
                shown = self.flags_of(session, folder)
                for other, uid in uids.items():
                    self.assertNotIn("\\Answered", shown[uid], (name, other, shown))
        shown = self.flags_of(m, folder)
        self.assertEqual(shown[uids["no flags"]], set())
        self.assertEqual(shown[uids["seen"]], {"\\Seen"})
        self.assertEqual(shown[uids["flagged"]], {"\\Flagged"})
        typ, data = m.search(None, "ANSWERED")
        self.assertEqual((typ, data[0]), ("OK", b""))
        # What the client stores is what it reads back.
        typ, _ = m.uid("STORE", str(uids["no flags"]), "+FLAGS", "(\\Answered)")
        self.assertEqual(typ, "OK")
        shown = self.flags_of(self.login("bob"), folder)
        self.assertIn("\\Answered", shown[uids["no flags"]])
        self.assertNotIn("\\Answered", shown[uids["seen"]])

    def test_internaldate_stays_whatever_other_sessions_store(self):
        m = self.login("alice")
        folder = self.fresh_folder(m, "Dates")
        when = time.mktime((2026, 3, 4, 5, 6, 7, 0, 0, -1))
        uid = self.append(m, folder, "", message("Dated"), when)
        later = self.append(m, folder, "(\\Seen)", message("Undated"))
        typ, _ = m.select(folder)
        self.assertEqual(typ, "OK")

        def dates(session):
            session.select(folder)
            typ, data = session.uid("FETCH", "1:*", "(UID INTERNALDATE)")
            self.assertEqual(typ, "OK")
            return {int(re.search(rb"UID (\d+)", d).group(1)): re.search(rb'INTERNALDATE "([^"]+)"', d).group(1)
                    for d in data if d}

        first = dates(m)
        self.assertEqual(imaplib.Internaldate2tuple(b'INTERNALDATE "' + first[uid] + b'"')[:6],
                         time.localtime(when)[:6])
        stores = [("+FLAGS", "(\\Seen)"), ("+FLAGS", "(\\Flagged)"), ("+FLAGS", "(\\Answered)"),
                  ("+FLAGS", "($Forwarded)"), ("-FLAGS", "(\\Seen \\Flagged)"), ("+FLAGS", "(\\Draft)"),
                  ("FLAGS", "()")]
        for op, flags in stores:
            with self.subTest(store=op + " " + flags):
                other = self.login("alice")
                other.select(folder)
                typ, data = other.uid("STORE", "%d,%d" % (uid, later), op, flags)
                self.assertEqual(typ, "OK", data)
                self.logout(other)
                self.assertEqual(dates(m), first)
                self.assertEqual(dates(self.login("alice")), first)

    def test_internaldate_survives_a_core_server_restart(self):
        """The store keeps its messages' dates: after coresrv is killed and started again the
        seeded messages and a new one show the dates they showed before."""
        m = self.login("demo")
        folder = self.fresh_folder(m, "KeptDates")
        self.append(m, folder, "", message("Before the restart"))

        def dates(user_folder):
            try:
                session = imaplib.IMAP4("127.0.0.1", self.port, timeout=60 * SCALE)
                try:
                    session.login("demo", USERS["demo"])
                    out = {}
                    for name in user_folder:
                        typ, _ = session.select(name)
                        if typ != "OK":
                            return None
                        typ, data = session.uid("FETCH", "1:*", "(UID INTERNALDATE)")
                        if typ != "OK":
                            return None
                        out[name] = sorted(re.search(rb"UID (\d+)", d).group(1) + b" " +
                                           re.search(rb'INTERNALDATE "([^"]+)"', d).group(1) for d in data if d)
                    return out
                finally:
                    session.logout()
            except (imaplib.IMAP4.error, imaplib.IMAP4.abort, OSError):
                return None

        before = dates(("INBOX", folder))
        self.assertTrue(before and before["INBOX"] and before[folder], before)
        self.logout(m)
        self.stack.kill_core()
        self.stack.start_core(port=self.stack.core_port)
        after = self.stack.wait_for(lambda: dates(("INBOX", folder)), 120, "IMAP4 again after the restart")
        self.assertEqual(after, before)

    def test_sent_date_keys_find_a_draft_by_its_date_header(self):
        m = self.login("dave")
        folder = self.fresh_folder(m, "Draftbox")
        # Written just after midnight at +0100: the 8th as its header says, the 7th in UTC.
        draft = self.append(m, folder, "(\\Draft)", message("Unsent", date="Fri, 08 Jan 2027 00:30:00 +0100"))
        sent = self.append(m, folder, "(\\Seen)", message("Older", date="Fri, 01 Jan 2027 08:00:00 +0000"))
        # A draft without a Date field: it is dated by its arrival (the SENT keys find it there),
        # and comes back as it was appended, without a Date field made for it.
        undated = self.append(m, folder, "(\\Draft \\Seen)",
                              b"From: dave@demo.example\r\nSubject: No date yet\r\n\r\nNot finished.\r\n",
                              '"05-Mar-2026 12:00:00 +0000"')
        m.select(folder)
        typ, data = m.uid("FETCH", "%d,%d" % (draft, undated), "(UID FLAGS BODY.PEEK[HEADER.FIELDS (DATE)])")
        self.assertEqual(typ, "OK")
        shown = {int(re.search(rb"UID (\d+)", d[0]).group(1)): d for d in data if isinstance(d, tuple)}
        self.assertIn(b"\\Draft", shown[draft][0])
        self.assertIn(b"\\Draft", shown[undated][0])
        self.assertNotIn(b"Date:", shown[undated][1])
        cases = [
            ("SENTON 8-Jan-2027", {draft}),
            ("SENTON 7-Jan-2027", set()),
            ("SENTSINCE 8-Jan-2027", {draft}),
            ("SENTSINCE 2-Jan-2027", {draft}),
            ("SENTSINCE 9-Jan-2027", set()),
            ("SENTBEFORE 8-Jan-2027", {sent, undated}),
            ("SENTON 1-Jan-2027", {sent}),
            ("SENTON 5-Mar-2026", {undated}),
            ("DRAFT", {draft, undated}),
            ("DRAFT SENTSINCE 1-Jan-2027", {draft}),
            ("NOT SENTON 8-Jan-2027", {sent, undated}),
        ]
        for key, want in cases:
            with self.subTest(key=key):
                typ, data = m.uid("SEARCH", *key.split())
                self.assertEqual(typ, "OK", data)
                self.assertEqual({int(x) for x in data[0].split()}, want)

    def test_envelope_of_groups(self):
        m = self.login("demo")
        folder = self.fresh_folder(m, "Groups")
        cases = [
            ("undisclosed-recipients:;", '((NIL NIL "undisclosed-recipients" NIL)(NIL NIL NIL NIL))'),
            ("Team: a@x.org, b@y.org;", '((NIL NIL "Team" NIL)(NIL NIL "a" "x.org")(NIL NIL "b" "y.org")'
                                         '(NIL NIL NIL NIL))'),
            ("c@z.org", '((NIL NIL "c" "z.org"))'),
        ]
        uids = [self.append(m, folder, "(\\Draft)", message("Group %d" % i, to=to)) for i, (to, _) in enumerate(cases)]
        m.select(folder)
        typ, data = m.uid("FETCH", "1:*", "(UID ENVELOPE)")
        self.assertEqual(typ, "OK")
        envelopes = {}
        for d in data:
            line = d[0] + d[1] + d[2] if isinstance(d, tuple) else d
            envelopes[int(re.search(rb"UID (\d+)", line).group(1))] = line.decode()
        for uid, (to, want) in zip(uids, cases):
            with self.subTest(to=to):
                # The envelope's To field follows From, Sender and Reply-To (all the author).
                author = '(("Demo" NIL "demo" "demo.example"))'
                self.assertIn(" ".join([author] * 3) + " " + want + " NIL NIL", envelopes[uid])

    def test_syntax_errors_and_refusals(self):
        r = harness.LineClient(self.port, timeout=60 * SCALE)
        self.addCleanup(r.close)
        r.line()
        self.assertTrue(r.command("l", "LOGIN demo demo-pass")[-1].startswith(b"l OK"))
        self.assertTrue(r.command("s", "SELECT INBOX")[-1].startswith(b"s OK"))
        cases = [
            ("SELECT", rb"^m BAD \[CLIENTBUG\] SELECT bad/missing parameter$"),
            ("EXAMINE", rb"^m BAD \[CLIENTBUG\] EXAMINE bad/missing parameter$"),
            ('SELECT "No/Such"', rb"^m NO SELECT could not open 'No/Such', reason \d+ \([a-z ]+\)$"),
        ]
        for command, want in cases:
            with self.subTest(command=command):
                lines = r.command("m", command)
                self.assertRegex(lines[-1], want)
                if b" BAD " in lines[-1]:
                    # A syntax error changes nothing: the selection stays.
                    self.assertTrue(r.command("f", "FETCH 1 (UID)")[-1].startswith(b"f OK"))


if __name__ == "__main__":
    unittest.main()
