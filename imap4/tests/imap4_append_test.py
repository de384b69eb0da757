#!/usr/bin/env python3
"""APPEND end to end: messages made with Python's email package are appended through imaplib and
read back with FETCH BODY[]; their headers, texts and attachment bytes must come back. Also
APPENDUID, EXISTS for the selected mailbox, TRYCREATE, refused literals and odd messages.

Usage: imap4_append_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email
import email.header
import email.policy
import email.utils
import imaplib
import os
import random
import re
import socket
import sqlite3
import sys
import tempfile
import time
import unittest
from email.message import EmailMessage

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

SUBJECTS = ["Plain note", "Café au lait ☕", "Grüße aus Köln", "Résumé – draft", "日本語の件名", "Budget Q3",
            "A longer subject line that goes on about nothing much"]


def make_message(i, rng):
    """Message i: plain, HTML, alternative, or mixed with attachments, in turn."""
    m = EmailMessage()
    m["Subject"] = SUBJECTS[i % len(SUBJECTS)] + " #%d" % i
    m["From"] = email.utils.formataddr(("Zoë Sender" if i % 2 else "Bob", "sender%d@example.org" % i))
    m["To"] = "demo@demo.example"
    m["Date"] = email.utils.format_datetime(email.utils.localtime().replace(microsecond=0))
    m["Message-ID"] = "<append-%d-%d@test.example>" % (i, rng.randrange(1 << 30))
    text = "Line one of message %d.\nUmlauts: äöü, and a euro: €.\n" % i
    html = "<html><body><p>Message <b>%d</b> in HTML: äöü</p></body></html>\n" % i
    kind = i % 4
    if kind == 0:
        m.set_content(text)
    elif kind == 1:
        m.set_content(html, subtype="html")
    elif kind == 2:
        m.set_content(text)
        m.add_alternative(html, subtype="html")
    else:
        m.set_content(text)
        for k in range(1 + i % 3):
            size = rng.choice([1, 100, 1023, 1024, 1025, 5000, 70000])
            data = bytes(rng.randrange(256) for _ in range(size))
            m.add_attachment(data, maintype="application", subtype="octet-stream", filename="file%d-%d.bin" % (i, k))
    return m


def texts(msg):
    """(plain text, HTML text, [(file name, bytes)]) of a parsed message."""
    plain = html = None
    files = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        name = part.get_filename()
        ctype = part.get_content_type()
        if name or part.get_content_disposition() == "attachment":
            files.append((name, part.get_payload(decode=True)))
        elif ctype == "text/plain" and plain is None:
            plain = part.get_content()
        elif ctype == "text/html" and html is None:
            html = part.get_content()
    norm = lambda t: None if t is None else t.replace("\r\n", "\n").rstrip("\n")  # noqa: E731
    return norm(plain), norm(html), files


def nstring(raw, at):
    """(value or None, position after it) of the IMAP nstring at raw[at:] (blanks before it skipped)."""
    while raw[at:at + 1] == b" ":
        at += 1
    if raw.startswith(b"NIL", at):
        return None, at + 3
    if raw[at:at + 1] == b'"':
        out = bytearray()
        at += 1
        while raw[at:at + 1] != b'"':
            if raw[at:at + 1] == b"\\":
                at += 1
            out += raw[at:at + 1]
            at += 1
        return bytes(out), at + 1
    g = re.match(rb"\{(\d+)\}\r\n", raw[at:])
    if not g:
        raise ValueError("no string at %r" % raw[at:at + 40])
    start = at + g.end()
    return raw[start:start + int(g.group(1))], start + int(g.group(1))


def stored_date(folder, uid):
    """The date field (1004) of a message in the core server's store, or None."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, "core-data", "coresrv.db"), uri=True)
    try:
        row = db.execute("SELECT kind, value FROM fields WHERE object=? AND field=1004 AND idx=-1", (uid,)).fetchone()
    finally:
        db.close()
    if row is None:
        return None
    assert row[0] == 14 and len(bytes(row[1])) == 4, row
    return int.from_bytes(bytes(row[1]), "big")


def header_date(m, uid):
    """The Date header of a message of the selected mailbox, as a Unix time, and its text."""
    typ, data = m.uid("FETCH", str(uid), "(BODY.PEEK[HEADER.FIELDS (DATE)])")
    literal = [d[1] for d in data if isinstance(d, tuple)]
    assert typ == "OK" and len(literal) == 1, data
    text = email.message_from_bytes(literal[0], policy=email.policy.default)["Date"]
    assert text is not None, literal
    return int(email.utils.parsedate_to_datetime(str(text)).timestamp()), str(text)


class IMAP4Append(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-append")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n[Debug]\nDBG_ICIMAP4 = 5\n")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def imap(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=60 * SCALE)
        m.login("demo", "demo-pass")
        self.addCleanup(m.logout)
        return m

    def folder(self, m, name):
        typ, data = m.create(name)
        self.assertEqual(typ, "OK", data)
        return name

    def append(self, m, box, raw, flags=None):
        typ, data = m.append(box, flags, None, raw)
        self.assertEqual(typ, "OK", data)
        g = re.search(rb"\[APPENDUID 1 (\d+)\]", data[-1])
        self.assertIsNotNone(g, data)
        return int(g.group(1))

    def body(self, m, uid):
        typ, data = m.uid("FETCH", str(uid), "(BODY.PEEK[])")
        self.assertEqual(typ, "OK", data)
        literal = [d[1] for d in data if isinstance(d, tuple)]
        self.assertEqual(len(literal), 1, data)
        return literal[0]

    def test_python_made_messages_come_back(self):
        m = self.imap()
        box = self.folder(m, "Appended")
        rng = random.Random(42)
        made = {}
        for i in range(50):
            msg = make_message(i, rng)
            uid = self.append(m, box, msg.as_bytes(policy=email.policy.SMTP))
            self.assertNotIn(uid, made)
            made[uid] = msg
        typ, data = m.select(box, readonly=True)
        self.assertEqual((typ, data[0]), ("OK", b"50"))
        for uid, sent in made.items():
            with self.subTest(uid=uid, subject=sent["Subject"]):
                back = email.message_from_bytes(self.body(m, uid), policy=email.policy.default)
                for h in ("Subject", "From", "To", "Date", "Message-ID"):
                    self.assertEqual(str(back[h]), str(sent[h]), h)
                    self.assertEqual(len(back.get_all(h)), 1, h)
                # The message's date as the core server keeps it (seconds since 1970, big-endian).
                self.assertEqual(self.stored_date(uid), int(email.utils.parsedate_to_datetime(sent["Date"]).timestamp()))
                want_plain, want_html, want_files = texts(sent)
                got_plain, got_html, got_files = texts(back)
                if want_plain is not None:
                    self.assertEqual(got_plain, want_plain)
                # An HTML body comes back as the HTML alternative, its markup whole.
                if want_html is not None:
                    self.assertIsNotNone(got_html)
                    inner = re.search(r"<body>(.*)</body>", want_html, re.S).group(1).strip()
                    self.assertIn(inner, got_html)
                self.assertEqual(got_files, want_files)
                # The HTML body and the attachments as the core server keeps them: the alternate
                # body (data 70) and one FILE entry per attachment with its data fork (12).
                html, files = self.stored(uid)
                self.assertEqual(None if html is None else html.decode().replace("\r\n", "\n").rstrip("\n"),
                                 want_html)
                self.assertEqual(files, want_files)

    def test_appended_messages_come_back_octet_for_octet(self):
        """BODY[] and RFC822.SIZE of an appended message are the octets appended (RFC 9051
        6.3.12): no line of the gateway's own (X-Mailer, X-MG-SERVER-TZ) beside them, whether
        plain, HTML, with attachments or without a Date or Message-ID of their own."""
        m = self.imap()
        box = self.folder(m, "AsSent")
        rng = random.Random(7)
        made = {}
        for i in range(20):
            raw = make_message(i, rng).as_bytes(policy=email.policy.SMTP)
            made[self.append(m, box, raw)] = raw
        bare = (b"From: someone@example.org\r\nTo: demo@demo.example\r\nSubject: Bare\r\n\r\n"
                b"No date, no Message-ID.\r\n")
        made[self.append(m, box, bare)] = bare
        self.assertEqual(m.select(box, readonly=True)[0], "OK")
        for uid, raw in made.items():
            with self.subTest(uid=uid):
                typ, data = m.uid("FETCH", str(uid), "(RFC822.SIZE)")
                self.assertEqual(typ, "OK", data)
                self.assertEqual(int(re.search(rb"RFC822\.SIZE (\d+)", data[0]).group(1)), len(raw))
                self.assertEqual(self.body(m, uid), raw)

    def stored_date(self, uid):
        return stored_date(self.tmp.name, uid)

    def stored(self, uid):
        """(alternate body, [(file name, data fork)]) of a message in the core server's store."""
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.tmp.name, "core-data", "coresrv.db"), uri=True)
        try:
            alt = db.execute("SELECT bytes FROM data WHERE object=? AND kind=70", (uid,)).fetchone()
            files = []
            for oid, name in db.execute("SELECT id, name FROM objects WHERE parent=? AND type=6 ORDER BY pos, id",
                                        (uid,)).fetchall():
                data = db.execute("SELECT bytes FROM data WHERE object=? AND kind=12", (oid,)).fetchone()
                files.append((name, bytes(data[0]) if data else b""))
            return (bytes(alt[0]) if alt else None), files
        finally:
            db.close()

    def test_appenduid_exists_and_the_message_id_search(self):
        m = self.imap()
        typ, data = m.select("INBOX")
        count = int(data[0])
        msg = make_message(0, random.Random(7))
        m.untagged_responses.pop("EXISTS", None)
        typ, data = m.append("INBOX", None, None, msg.as_bytes(policy=email.policy.SMTP))
        self.assertEqual(typ, "OK")
        uid = int(re.search(rb"\[APPENDUID 1 (\d+)\]", data[-1]).group(1))
        self.assertEqual(m.untagged_responses.get("EXISTS"), [b"%d" % (count + 1)])
        typ, data = m.uid("SEARCH", "HEADER Message-ID %s" % msg["Message-ID"])
        self.assertEqual((typ, data), ("OK", [b"%d" % uid]))
        typ, data = m.uid("SEARCH", "ALL")
        self.assertEqual(int(data[0].split()[-1]), uid)
        typ, data = m.fetch("%d" % (count + 1), "(UID)")
        self.assertIn(b"UID %d" % uid, data[0])

    def test_flags_given_with_the_message(self):
        m = self.imap()
        box = self.folder(m, "Flagged")
        raw = make_message(0, random.Random(1)).as_bytes(policy=email.policy.SMTP)
        flagged = self.append(m, box, raw, "(\\Flagged \\Seen)")
        plain = self.append(m, box, raw, "(\\Seen)")
        m.select(box, readonly=True)
        typ, data = m.uid("FETCH", "%d,%d" % (flagged, plain), "(FLAGS)")
        flags = {int(re.search(rb"UID (\d+)", d).group(1)): d for d in data}
        self.assertIn(b"\\Flagged", flags[flagged])
        self.assertNotIn(b"\\Flagged", flags[plain])

    def test_unread_unless_appended_seen(self):
        m = self.imap()
        box = self.folder(m, "Unread")
        raw = make_message(1, random.Random(3)).as_bytes(policy=email.policy.SMTP)
        cases = [(None, False, False), ("(\\Seen)", True, False), ("(\\Flagged)", False, True),
                 ("(\\Flagged \\Seen)", True, True), ("(\\seen)", True, False)]
        made = [(self.append(m, box, raw, flags), flags, seen, flagged) for flags, seen, flagged in cases]
        # What the core server keeps, seen from a connection of its own.
        other = self.imap()
        typ, data = other.status(box, "(MESSAGES UNSEEN)")
        self.assertEqual(typ, "OK", data)
        self.assertIn(b"MESSAGES %d UNSEEN %d" % (len(cases), sum(not c[1] for c in cases)), data[0])
        other.select(box, readonly=True)
        for uid, flags, seen, flagged in made:
            with self.subTest(flags=flags):
                typ, data = other.uid("FETCH", str(uid), "(FLAGS)")
                got = imaplib.ParseFlags(data[0])
                self.assertEqual(b"\\Seen" in got, seen, data)
                self.assertEqual(b"\\Flagged" in got, flagged, data)
        # UNSEEN finds exactly the messages appended without \Seen.
        typ, data = other.uid("SEARCH", "UNSEEN")
        self.assertEqual(sorted(int(x) for x in data[0].split()), sorted(u for u, _, seen, _ in made if not seen))

    def test_a_hundred_flags_in_the_list(self):
        """A flag list of 100 flags: \\Seen and \\Flagged among them count, the others do not stop it."""
        m = self.imap()
        box = self.folder(m, "ManyFlags")
        raw = make_message(2, random.Random(5)).as_bytes(policy=email.policy.SMTP)
        words = ["kw%d" % i for i in range(98)]
        cases = [("(%s)" % " ".join(words[:49] + ["\\Seen"] + words[49:] + ["\\Flagged"]), True, True),
                 ("(%s)" % " ".join(words + ["$Junk", "$NotJunk"]), False, False)]
        for flags, _, _ in cases:
            self.assertEqual(len(flags[1:-1].split()), 100)
        made = [(self.append(m, box, raw, flags), seen, flagged) for flags, seen, flagged in cases]
        m.select(box, readonly=True)
        for uid, seen, flagged in made:
            typ, data = m.uid("FETCH", str(uid), "(FLAGS)")
            got = imaplib.ParseFlags(data[0])
            self.assertEqual((b"\\Seen" in got, b"\\Flagged" in got), (seen, flagged), data)

    def test_recipients_are_entries_of_the_message(self):
        m = self.imap()
        box = self.folder(m, "Addressed")
        msg = EmailMessage()
        msg["Subject"] = "Addressed"
        msg["From"] = "sender@example.org"
        msg["To"] = "Alice Example <alice.r@example.org>, bob.r@example.net"
        msg["Cc"] = "\"Carol, C.\" <carol.r@example.com>"
        msg["Bcc"] = "hidden.r@example.com"
        msg.set_content("addressed\n")
        uid = self.append(m, box, msg.as_bytes(policy=email.policy.SMTP))
        plain = self.append(m, box, b"Subject: nobody\r\n\r\nno recipients\r\n")
        m.select(box, readonly=True)
        # The core server searches recipients by kind, not the header text.
        cases = [("TO", "alice.r@example.org", [uid]), ("TO", "bob.r@example.net", [uid]),
                 ("CC", "carol.r@example.com", [uid]), ("BCC", "hidden.r@example.com", [uid]),
                 ("TO", "carol.r@example.com", []), ("CC", "alice.r@example.org", []),
                 ("NOT TO", "alice.r@example.org", [plain])]
        for key, address, want in cases:
            with self.subTest(key=key, address=address):
                typ, data = m.uid("SEARCH", key, address)
                self.assertEqual(typ, "OK", data)
                self.assertEqual(sorted(int(x) for x in data[0].split()), want)
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.tmp.name, "core-data", "coresrv.db"), uri=True)
        try:
            rows = db.execute("SELECT kind, address FROM recipients WHERE object=? ORDER BY pos", (uid,)).fetchall()
            none = db.execute("SELECT COUNT(*) FROM recipients WHERE object=?", (plain,)).fetchone()[0]
        finally:
            db.close()
        self.assertEqual(rows, [(4, "alice.r@example.org"), (4, "bob.r@example.net"), (5, "carol.r@example.com"),
                                (14, "hidden.r@example.com")])
        self.assertEqual(none, 0)

    def test_long_subjects_come_back_whole(self):
        words = ["Grüße", "aus", "Köln", "und", "ein", "Café", "au", "lait", "für", "das", "Résumé", "naïve",
                 "Zoë", "Ärger", "über", "Öl", "quarterly", "figures"]
        mixed = " ".join(words * 4)[:200].rstrip()
        mixed = (mixed + " tail words here")[:200]
        cases = ["S" * 64, "Subject of sixty-four characters, exactly, as counted: 1234567890"[:64],
                 mixed, ("Отчёт о работе за квартал " * 4).rstrip(), ("Plain ASCII words " * 11).rstrip()]
        m = self.imap()
        box = self.folder(m, "Subjects")
        made = []
        for subject in cases:
            msg = EmailMessage()
            msg["Subject"] = subject
            msg["From"] = "sender@example.org"
            msg.set_content("subject test\n")
            raw = msg.as_bytes(policy=email.policy.SMTP)
            # What Python's email package reads from the bytes sent is what must come back.
            sent = email.message_from_bytes(raw, policy=email.policy.default)
            made.append((self.append(m, box, raw), str(sent["Subject"])))
        self.assertEqual(len(mixed), 200)
        self.assertGreater(len(mixed.encode()), 200)
        m.select(box, readonly=True)
        for uid, subject in made:
            with self.subTest(subject=subject):
                typ, data = m.uid("FETCH", str(uid), "(BODY.PEEK[HEADER.FIELDS (SUBJECT)] ENVELOPE)")
                self.assertEqual(typ, "OK", data)
                header = [d[1] for d in data if isinstance(d, tuple)][0]
                back = email.message_from_bytes(header, policy=email.policy.default)
                self.assertEqual(str(back["Subject"]), subject)
                # ENVELOPE's subject: the second string of the list, possibly a literal.
                raw = b"".join(d if isinstance(d, bytes) else d[0] + b"\r\n" + d[1] for d in data)
                at = raw.index(b"ENVELOPE (") + len(b"ENVELOPE (")
                _, at = nstring(raw, at)
                value, _ = nstring(raw, at)
                self.assertIsNotNone(value)
                decoded = str(email.header.make_header(email.header.decode_header(value.decode())))
                # (ENVELOPE may fold the encoded words otherwise: blanks compared as one.)
                self.assertEqual(" ".join(decoded.split()), " ".join(subject.split()))

    def test_subjects_come_back_as_sent(self):
        """Raw Subject lines (not Python's refolding): ENVELOPE gives what Python's email package
        reads from the appended text, blanks and length included."""
        def enc(text):
            return email.header.Header(text, "utf-8", maxlinelen=76).encode()
        cases = [
            ("trailing blank", b"Trailing blank "),
            ("trailing blanks", b"Two trailing blanks  "),
            ("63 bytes", b"S" * 63),
            ("64 bytes", b"S" * 64),
            ("65 bytes", b"Sixty-five " + b"x" * 54),
            ("1000 bytes", b" ".join(b"word%03d" % i for i in range(126))[:999] + b"Z"),
            ("encoded words", enc("Grüße aus Köln, ein Café für das Résumé").encode()),
            ("encoded, 1000 bytes", enc(("Öl und Ärger über Zoë " * 60)[:1000]).encode()),
            ("encoded trailing blank", b"=?utf-8?q?Gr=C3=BC=C3=9Fe_?="),
            ("2000 bytes", b"x" * 1000 + b" " + b"y" * 998 + b"Z"),
            ("blanks only", b"   "),
        ]
        m = self.imap()
        box = self.folder(m, "ExactSubjects")
        made = []
        for what, line in cases:
            raw = b"Subject: " + line + b"\r\nFrom: sender@example.org\r\n\r\nsubject test\r\n"
            sent = email.message_from_bytes(raw, policy=email.policy.default)
            made.append((what, self.append(m, box, raw), str(sent["Subject"])))
        self.assertEqual(len(made[5][2]), 1000)
        m.select(box, readonly=True)
        for what, uid, subject in made:
            with self.subTest(what):
                typ, data = m.uid("FETCH", str(uid), "(ENVELOPE)")
                self.assertEqual(typ, "OK", data)
                raw = b"".join(d if isinstance(d, bytes) else d[0] + b"\r\n" + d[1] for d in data)
                at = raw.index(b"ENVELOPE (") + len(b"ENVELOPE (")
                _, at = nstring(raw, at)
                value, _ = nstring(raw, at)
                if not subject:
                    # Nothing but blanks: an empty subject, as the empty string or NIL.
                    self.assertIn(value, (b"", None))
                    continue
                self.assertIsNotNone(value)
                self.assertEqual(str(email.header.make_header(email.header.decode_header(value.decode()))), subject)

    def test_missing_mailbox_asks_for_trycreate(self):
        m = self.imap()
        typ, data = m.append("Missing/Folder", None, None, b"Subject: x\r\n\r\nbody\r\n")
        self.assertEqual(typ, "NO")
        self.assertIn(b"[TRYCREATE]", data[0])

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20 * SCALE)
        self.addCleanup(s.close)
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"a LOGIN demo demo-pass\r\n")
        self.assertEqual(f.readline(), b"a OK LOGIN completed\r\n")
        return s, f

    def test_refused_literals_get_no_continuation(self):
        s, f = self.raw()
        for tag, text in ((b"b1", b"APPEND INBOX {0}"), (b"b2", b"APPEND INBOX {-5}"), (b"b3", b"APPEND INBOX"),
                          (b"b4", b"APPEND INBOX {99999999999}"), (b"b5", b"APPEND"),
                          (b"b6", b"APPEND INBOX (\\Seen {5}")):
            s.sendall(tag + b" " + text + b"\r\n")
            self.assertEqual(f.readline(), tag + b" BAD APPEND bad/missing parameters\r\n", text)

    def children(self, folder_name):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.tmp.name, "core-data", "coresrv.db"), uri=True)
        try:
            row = db.execute("SELECT id FROM objects WHERE name=? AND parent=300", (folder_name,)).fetchone()
            return [r[0] for r in db.execute("SELECT id FROM objects WHERE parent=?", (row[0],))]
        finally:
            db.close()

    def test_an_interrupted_append_leaves_nothing(self):
        m = self.imap()
        self.folder(m, "Cut")
        s, f = self.raw()
        s.sendall(b"b APPEND Cut {100}\r\n")
        self.assertEqual(f.readline(), b"+ Ready for argument\r\n")
        # The message is made before the client is asked for it...
        self.assertEqual(len(self.children("Cut")), 1)
        s.sendall(b"Subject: half\r\n")
        f.close()
        s.close()
        # ...and removed again when the literal never comes whole.
        harness.wait_for(lambda: not self.children("Cut"), 20 * SCALE, "the unfinished message to go", SCALE)

    def test_odd_messages_are_stored_whole(self):
        m = self.imap()
        box = self.folder(m, "Odd")
        long_line = b"x" * (5 << 20)
        cases = [
            b"no header here, just text\r\nand a second line\r\n",
            b"Subject: caf\xe9 in Latin-1\r\nX-Raw: \xff\xfe\r\n\r\nbody after 8-bit headers\r\n",
            b"Subject: long line\r\n\r\n" + long_line + b"\r\nend\r\n",
        ]
        uids = [self.append(m, box, raw) for raw in cases]
        typ, data = m.select(box, readonly=True)
        self.assertEqual(int(data[0]), len(cases))
        first = self.body(m, uids[0])
        self.assertIn(b"no header here, just text", first)
        self.assertIn(b"body after 8-bit headers", self.body(m, uids[1]))
        third = self.body(m, uids[2])
        # The 5 MB line comes back whole in the text part (FETCH may fold it into lines of its own).
        plain = email.message_from_bytes(third, policy=email.policy.default).get_body(("plain",))
        self.assertIsNotNone(plain)
        text = plain.get_payload(decode=True).replace(b"\r\n", b"").replace(b"\n", b"")
        self.assertTrue(text.startswith(long_line + b"end"), text[-100:])


class CopiedDates(unittest.TestCase):
    """Messages keep their dates when copied, and across a new start of the core server (whose
    own change stamps do not survive it)."""
    CF = "[Config]\nSET_NumWorkerThreads = 4\nConsole = 1\nLogging = 1\n"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-dates")
        self.starts = 0
        self.stack = None
        self.addCleanup(self.finish)
        self.start()

    def finish(self):
        if self.stack is not None:
            self.stack.finish(self.tmp)
        else:
            self.tmp.cleanup()

    def start(self):
        # The same store each time; the old gateway home and port file are put aside.
        if self.stack is not None:
            self.stack.stop()
            os.remove(os.path.join(self.tmp.name, "core.port"))
            os.rename(self.stack.home, "%s-%d" % (self.stack.home, self.starts))
        self.starts += 1
        self.stack = harness.Stack(self.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        self.stack.start_core()
        self.port = self.stack.start_imap4(self.CF)

    def imap(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=60 * SCALE)
        m.login("demo", "demo-pass")
        return m

    def test_copies_keep_their_dates_across_a_restart(self):
        m = self.imap()
        for box in ("Dated", "Copies"):
            self.assertEqual(m.create(box)[0], "OK")
        # An appended message dated by its header, and a seeded one dated only by its date field.
        sent = "Mon, 05 Jan 2026 10:11:12 +0100"
        raw = ("Subject: dated\r\nFrom: Bob <bob@example.org>\r\nTo: demo@demo.example\r\n"
               "Date: %s\r\nMessage-ID: <dated-1@test.example>\r\n\r\nbody\r\n" % sent).encode()
        typ, data = m.append("Dated", None, None, raw)
        self.assertEqual(typ, "OK", data)
        appended = int(re.search(rb"\[APPENDUID 1 (\d+)\]", data[-1]).group(1))
        m.select("INBOX")
        typ, data = m.uid("SEARCH", "SUBJECT", '"Plain text"')
        self.assertEqual(typ, "OK", data)
        seeded = int(data[0].split()[0])
        seeded_date = stored_date(self.tmp.name, seeded)
        self.assertIsNotNone(seeded_date)
        want = {"appended": int(email.utils.parsedate_to_datetime(sent).timestamp()), "seeded": seeded_date}
        # Both far from now, so that a date taken from the moment of the copy or the fetch shows.
        for name, when in want.items():
            self.assertLess(when, time.time() - 86400, name)
        typ, data = m.uid("COPY", str(seeded), "Copies")
        self.assertEqual(typ, "OK", data)
        m.select("Dated")
        typ, data = m.uid("COPY", str(appended), "Copies")
        self.assertEqual(typ, "OK", data)
        m.select("Copies", readonly=True)
        typ, data = m.uid("SEARCH", "ALL")
        copies = [int(x) for x in data[0].split()]
        self.assertEqual(len(copies), 2, data)
        subjects = {}
        for uid in copies:
            typ, data = m.uid("FETCH", str(uid), "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            subjects[uid] = "seeded" if b"Plain text" in data[0][1] else "appended"
        self.assertEqual(sorted(subjects.values()), ["appended", "seeded"])
        before = {subjects[uid]: header_date(m, uid) for uid in copies}
        self.assertEqual({k: v[0] for k, v in before.items()}, want)
        self.assertEqual(before["appended"][1], sent)
        m.logout()

        self.start()
        m = self.imap()
        try:
            m.select("Copies", readonly=True)
            after = {subjects[uid]: header_date(m, uid) for uid in copies}
            self.assertEqual(after, before)
            m.select("Dated", readonly=True)
            self.assertEqual(header_date(m, appended)[1], sent)
            m.select("INBOX", readonly=True)
            self.assertEqual(header_date(m, seeded)[0], seeded_date)
        finally:
            m.logout()


if __name__ == "__main__":
    unittest.main()
