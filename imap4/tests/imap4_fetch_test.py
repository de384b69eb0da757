#!/usr/bin/env python3
"""The IMAP4 selected state end to end: SELECT, EXAMINE, CLOSE, UNSELECT, FETCH and UID FETCH on
the demo user's seeded mailbox of the core-server stand-in, driven by Python's imaplib and a plain
socket on loopback and free ports. Message texts are read back with Python's email package.

Usage: imap4_fetch_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import email
import email.policy
import email.utils
import hashlib
import imaplib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
imaplib.Commands["UNSELECT"] = ("SELECTED",)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

# The demo mailbox as seeded: every message but the one deleted on the server, with a line of
# its stored body text.
# The demo user's INBOX on the core server.
INBOX = 301
SEEDED = {
    "Plain text": "this is a plain text message.",
    "Styled text": "Bold and italic words.",
    "Edited document": "Section two.",
    "HTML newsletter": "Newsletter in plain text: budget news.",
    "Quarterly figures": "The figures are attached as a table.",
    "Invitation: Design review": "Please come to the design review.",
    "Report with attachment": "The report is attached.",
    "Draft reply": "Not finished yet.",
    "Sent note": "I sent this one.",
    "Fw: Lunch on Friday": "See the message below.",
}


class Raw(harness.LineClient):
    """A plain client socket that reads whole lines and literals, and sends bytes as given."""

    def __init__(self, port):
        super().__init__(port, timeout=20 * SCALE)

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def until(self, tag):
        """Every line up to the tagged one; a literal's bytes are folded into its line."""
        lines = []
        tag = tag.encode()
        while True:
            l = self.line()
            m = re.search(rb"\{(\d+)\}$", l)
            if m:
                n = int(m.group(1))
                while len(self.buf) < n:
                    self.fill()
                l += b"\r\n" + self.buf[:n]
                self.buf = self.buf[n:]
                l += self.line()
            lines.append(l)
            if l.startswith(tag + b" "):
                return lines

    def command(self, tag, text):
        self.send("%s %s\r\n" % (tag, text))
        return self.until(tag)


def fetch_items(data):
    """imaplib's FETCH answer as {seq: {name: value}}: literals as bytes under their names, UID and
    RFC822.SIZE as numbers, FLAGS and INTERNALDATE as text, ENVELOPE and BODYSTRUCTURE as the rest
    of the response text from their names on."""
    out = {}
    item = None
    for part in data:
        head, literal = part if isinstance(part, tuple) else (part, None)
        if not head:
            continue
        m = re.match(rb"(\d+) \((.*)$", head, re.S)
        if m:
            item = out.setdefault(int(m.group(1)), {})
            text = m.group(2)
        else:
            text = head
        for k, v in re.findall(rb"(?:^| )(UID|RFC822\.SIZE) (\d+)", text):
            item[k.decode()] = int(v)
        for f in re.findall(rb"FLAGS \(([^)]*)\)", text):
            item["FLAGS"] = f.decode()
        d = re.search(rb'INTERNALDATE "([^"]*)"', text)
        if d:
            item["INTERNALDATE"] = d.group(1).decode()
        for name in (b"ENVELOPE", b"BODYSTRUCTURE"):
            i = text.find(name + b" (")
            if i >= 0:
                item[name.decode()] = text[i + len(name) + 1:]
        if literal is not None:
            n = re.search(rb'((?:BODY|RFC822)[^ ]*(?: \([^)]*\)\])?) \{\d+\}$', text)
            item[n.group(1).decode()] = literal
    return out


class IMAP4Fetch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-fetch")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n[Debug]\nDBG_ICIMAP4 = 5\n")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def imap(self, examine=True):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        m.login("demo", "demo-pass")
        typ, data = m.select("INBOX", readonly=examine)
        self.assertEqual(typ, "OK", data)
        self.addCleanup(m.logout)
        return m

    def raw(self):
        r = Raw(self.port)
        r.line()
        self.assertEqual(r.command("a", "LOGIN demo demo-pass")[-1], b"a OK LOGIN completed")
        self.addCleanup(r.close)
        return r

    def whole(self, m):
        typ, data = m.fetch("1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])")
        self.assertEqual(typ, "OK", data)
        return fetch_items(data)

    # ---- selection ----------------------------------------------------------------------------

    def test_select_and_examine_answer_the_mailbox_state(self):
        r = self.raw()
        lines = r.command("s", "SELECT INBOX")
        self.assertEqual(lines[0], b"* %d EXISTS" % len(SEEDED))
        self.assertRegex(lines[1], rb"^\* \d+ RECENT$")
        self.assertRegex(lines[2], rb"^\* OK \[UNSEEN (\d+)\] message \1 is first unseen$")
        self.assertEqual(lines[3:6] + lines[7:], [b"* FLAGS (\\Answered \\Deleted \\Seen \\Flagged \\Draft \\Recent)",
                                                  b"* OK [PERMANENTFLAGS (\\Answered \\Seen \\Flagged \\Draft \\*)] Limited",
                                                  b"* OK [UIDVALIDITY 1] UIDs valid",
                                                  b"s OK [READ-WRITE] SELECT completed"])
        # UIDNEXT lies above every UID of the mailbox.
        uidnext = int(re.match(rb"^\* OK \[UIDNEXT (\d+)\] Predicted next UID$", lines[6]).group(1))
        uids = [int(u) for u in re.findall(rb"UID (\d+)", b" ".join(r.command("u", "FETCH 1:* UID")))]
        self.assertEqual(len(uids), len(SEEDED))
        self.assertGreater(uidnext, max(uids))
        lines = r.command("e", 'EXAMINE "INBOX"')
        self.assertIn(b"* OK [PERMANENTFLAGS ()] no permanent flags permitted", lines)
        self.assertEqual(lines[-1], b"e OK [READ-ONLY] EXAMINE completed")
        self.assertEqual(r.command("c", "CLOSE"), [b"c OK CLOSE completed"])
        self.assertEqual(r.command("f", "FETCH 1 FLAGS"), [b"f BAD [CLIENTBUG] FETCH folder not open"])
        r.command("s2", "SELECT inbox")
        self.assertEqual(r.command("u", "UNSELECT"), [b"u OK UNSELECT completed"])
        self.assertEqual(r.command("u2", "UNSELECT"), [b"u2 OK UNSELECT completed"])
        self.assertEqual(r.command("m", "SELECT"), [b"m BAD [CLIENTBUG] SELECT bad/missing parameter"])

    def test_folders_below_the_desktop(self):
        r = self.raw()
        for name, subjects in (("Archive", [b"Archive index"]), ("Archive/2025", [b"Archived note"]),
                               ('"Archive/2025"', [b"Archived note"])):
            lines = r.command("s", "EXAMINE %s" % name)
            self.assertEqual(lines[0], b"* %d EXISTS" % len(subjects), name)
            self.assertEqual(lines[-1], b"s OK [READ-ONLY] EXAMINE completed", name)
            lines = r.command("f", "FETCH 1:* BODY.PEEK[HEADER.FIELDS (SUBJECT)]")
            got = [re.search(rb"Subject: ([^\r]*)", l).group(1) for l in lines[:-1]]
            self.assertEqual(got, subjects, name)

    def test_empty_mailbox(self):
        r = self.raw()
        self.assertEqual(r.command("c", 'CREATE "Empty box"')[-1], b"c OK CREATE completed")
        try:
            lines = r.command("s", 'SELECT "Empty box"')
            self.assertEqual(lines, [b"* 0 EXISTS", b"* 0 RECENT",
                                     b"* FLAGS (\\Answered \\Deleted \\Seen \\Flagged \\Draft \\Recent)",
                                     b"* OK [PERMANENTFLAGS (\\Answered \\Seen \\Flagged \\Draft \\*)] Limited",
                                     b"* OK [UIDVALIDITY 1] UIDs valid",
                                     b"* OK [UIDNEXT 1] Predicted next UID",
                                     b"s OK [READ-WRITE] SELECT completed"])
            self.assertEqual(r.command("f", "FETCH 1:* UID"), [b"f BAD [CLIENTBUG] FETCH invalid sequence"])
            self.assertEqual(r.command("x", "CLOSE"), [b"x OK CLOSE completed"])
        finally:
            r.command("d", 'DELETE "Empty box"')

    def test_failed_select_leaves_nothing_selected(self):
        r = self.raw()
        r.command("s", "SELECT INBOX")
        lines = r.command("x", "SELECT No/Such/Folder")
        self.assertRegex(lines[-1], rb"^x NO SELECT could not open 'No/Such/Folder', reason \d+ \([a-z ]+\)$")
        self.assertEqual(r.command("f", "FETCH 1 FLAGS"), [b"f BAD [CLIENTBUG] FETCH folder not open"])

    def test_recent_counts_messages_changed_since_the_previous_login(self):
        def login_and_count(examine_status=True):
            m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
            try:
                m.login("demo", "demo-pass")
                status = None
                if examine_status:
                    typ, data = m.status("INBOX", "(RECENT MESSAGES)")
                    self.assertEqual(typ, "OK", data)
                    status = data[0]
                typ, data = m.select("INBOX")
                self.assertEqual(typ, "OK", data)
                return int(m.response("RECENT")[1][0]), status
            finally:
                m.logout()

        uid = self.uid_of("Plain text")
        # A login, then one message changes (its date field written again with the same value: the
        # text stays as it was), then the next login sees that one message as recent, and the
        # login after that sees none.
        login_and_count(False)
        self.stack.set("field %d 1004 -1 long 1767225600" % uid)
        recent, status = login_and_count()
        self.assertEqual(recent, 1)
        self.assertEqual(status, b'"INBOX" (MESSAGES %d RECENT 1)' % len(SEEDED))
        recent, status = login_and_count()
        self.assertEqual(recent, 0)
        self.assertEqual(status, b'"INBOX" (MESSAGES %d RECENT 0)' % len(SEEDED))

    def uid_of(self, subject):
        r = self.raw()
        r.command("e", "EXAMINE INBOX")
        for l in r.command("f", "FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[:-1]:
            if b"Subject: %s\r\n" % subject.encode() in l:
                return int(re.search(rb"UID (\d+)", l).group(1))
        self.fail("no message " + subject)

    # ---- whole messages -----------------------------------------------------------------------

    def test_whole_messages_read_back_and_sizes_agree(self):
        m = self.imap()
        got = self.whole(m)
        self.assertEqual(sorted(got), list(range(1, len(SEEDED) + 1)))
        subjects = {}
        for seq, item in got.items():
            body = item["BODY[]"]
            self.assertEqual(item["RFC822.SIZE"], len(body), seq)
            self.assertRegex(item["INTERNALDATE"], r"^\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
            msg = email.message_from_bytes(body, policy=email.policy.default)
            self.assertEqual(list(msg.defects), [], seq)
            subjects[str(msg["subject"])] = msg
        self.assertEqual(sorted(subjects), sorted(SEEDED))
        for subject, line in SEEDED.items():
            text = subjects[subject].get_body(("plain",)).get_content()
            self.assertIn(line, text, subject)
        # A second run gives the same bytes.
        again = self.whole(m)
        for seq in got:
            self.assertEqual(again[seq]["BODY[]"], got[seq]["BODY[]"], seq)
            self.assertEqual(again[seq]["UID"], got[seq]["UID"], seq)

    def test_sections_are_cut_from_the_whole_message(self):
        m = self.imap()
        got = self.whole(m)
        for seq, item in got.items():
            whole = item["BODY[]"]
            head, _, text = whole.partition(b"\r\n\r\n")
            typ, data = m.fetch(str(seq), "(BODY.PEEK[HEADER] BODY.PEEK[TEXT] BODY.PEEK[1] "
                                          "BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY.PEEK[2] "
                                          "BODY.PEEK[HEADER.FIELDS.NOT (SUBJECT DATE)] BODY.PEEK[1.MIME])")
            self.assertEqual(typ, "OK")
            parts = {}
            for p in data:
                if isinstance(p, tuple):
                    parts[re.search(rb"(BODY\[[^\]]*\]) \{\d+\}$", p[0]).group(1).decode()] = p[1]
            self.assertEqual(parts["BODY[HEADER]"], head + b"\r\n\r\n", seq)
            self.assertEqual(parts["BODY[TEXT]"], text, seq)
            self.assertEqual(parts["BODY[HEADER]"] + parts["BODY[TEXT]"], whole, seq)
            msg = email.message_from_bytes(whole)
            subject_lines = [l for l in head.split(b"\r\n") if l.lower().startswith(b"subject:")]
            self.assertEqual(parts['BODY[HEADER.FIELDS ("SUBJECT")]'], subject_lines[0] + b"\r\n\r\n", seq)
            others = [l for l in head.split(b"\r\n") if not l.lower().startswith((b"subject:", b"date:"))]
            self.assertEqual(parts['BODY[HEADER.FIELDS.NOT ("SUBJECT" "DATE")]'],
                             b"".join(l + b"\r\n" for l in others) + b"\r\n", seq)
            if not msg.is_multipart():
                self.assertEqual(parts["BODY[1]"], text, seq)
                # A single-part message has no part 2: the label and an empty string.
                self.assertNotIn("BODY[2]", parts)
                text = b"".join(p[0] if isinstance(p, tuple) else p for p in data)
                self.assertIn(b' BODY[2] "" ', text)
                # Nor a part header of its own.
                self.assertIn(b' BODY[1.MIME] "")', text)

    def test_partial_ranges(self):
        m = self.imap()
        whole = self.whole(m)[1]["BODY[]"]
        n = len(whole)
        for start, count in ((0, 10), (5, 7), (0, n + 100), (n - 3, 50), (n, 5), (n + 60, 10), (3, 0)):
            typ, data = m.fetch("1", "BODY.PEEK[]<%d.%d>" % (start, count))
            self.assertEqual(typ, "OK")
            want = whole[start:start + count]
            if want:
                self.assertEqual(data[0][0], b"1 (BODY[]<%d> {%d}" % (start, len(want)))
                self.assertEqual(data[0][1], want, (start, count))
            else:
                self.assertEqual(data[0], b'1 (BODY[]<%d> "")' % start, (start, count))

    def test_range_reads_encode_once_and_the_cache_lets_go(self):
        r = self.raw()
        r.command("s", "EXAMINE INBOX")
        marker = "FETCH encoded message UID"
        uid = int(re.search(rb"UID (\d+)", r.command("u", "FETCH 2 UID")[0]).group(1))
        before = self.stack.log().count("%s %d " % (marker, uid))
        whole = r.command("w", "FETCH 2 BODY.PEEK[]")[0]
        size = int(re.search(rb"\{(\d+)\}", whole).group(1))
        self.assertEqual(self.stack.log().count("%s %d " % (marker, uid)), before + 1)
        got = b""
        step = 16
        for start in range(0, size, step):
            line = r.command("p%d" % start, "FETCH 2 BODY.PEEK[]<%d.%d>" % (start, step))[0]
            got += line.split(b"}\r\n", 1)[1][:-1]
        self.assertEqual(got, whole.split(b"}\r\n", 1)[1][:-1])
        # The ranges and a range after the one that reached the end are cut from the text the
        # whole FETCH wrote: the session keeps it.
        r.command("p", "FETCH 2 BODY.PEEK[]<0.8>")
        self.assertEqual(self.stack.log().count("%s %d " % (marker, uid)), before + 1)

    # ---- flags and the seen decision ----------------------------------------------------------

    def test_peek_and_body_keep_a_message_unread_body_sections_read_it(self):
        m = self.imap(examine=False)
        typ, data = m.fetch("1:*", "FLAGS")
        flags = fetch_items(data)
        unread = [s for s, i in flags.items() if "\\Seen" not in i["FLAGS"].split()]
        self.assertTrue(unread)
        seq = str(unread[-1])
        for items in ("BODY.PEEK[]", "BODY", "(BODYSTRUCTURE ENVELOPE RFC822.SIZE)", "RFC822.PEEK", "FULL",
                      "BODY.PEEK[TEXT]"):
            self.assertEqual(m.fetch(seq, items)[0], "OK", items)
            self.assertNotIn("\\Seen", fetch_items(m.fetch(seq, "FLAGS")[1])[int(seq)]["FLAGS"], items)
        # In a read-only mailbox BODY[] reads without marking.
        m2 = self.imap(examine=True)
        self.assertEqual(m2.fetch(seq, "BODY[]")[0], "OK")
        self.assertNotIn("\\Seen", fetch_items(m.fetch(seq, "FLAGS")[1])[int(seq)]["FLAGS"])
        typ, data = m.fetch(seq, "BODY[TEXT]")
        self.assertEqual(typ, "OK")
        # The message's new flags come with the answer.
        self.assertIn(b"FLAGS (\\Seen", b"".join(p if isinstance(p, bytes) else p[0] for p in data))
        self.assertIn("\\Seen", fetch_items(m.fetch(seq, "FLAGS")[1])[int(seq)]["FLAGS"])

    def test_flag_table(self):
        m = self.imap()
        got = fetch_items(m.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1])
        by_subject = {}
        for item in got.values():
            subject = item['BODY[HEADER.FIELDS ("SUBJECT")]'].decode().split(":", 1)[1].strip()
            by_subject[subject] = item["FLAGS"].split()
        self.assertIn("\\Flagged", by_subject["Styled text"])
        self.assertIn("\\Seen", by_subject["Styled text"])
        self.assertIn("\\Draft", by_subject["Draft reply"])
        self.assertNotIn("\\Draft", by_subject["Sent note"])
        self.assertIn("\\Flagged", by_subject["HTML newsletter"])

    # ---- sets ---------------------------------------------------------------------------------

    def test_sequence_and_uid_sets(self):
        m = self.imap()
        uids = {s: i["UID"] for s, i in fetch_items(m.fetch("1:*", "UID")[1]).items()}
        last = max(uids)
        highest = max(uids.values())
        self.assertEqual(uids[last], highest)
        typ, data = m.uid("FETCH", "*", "FLAGS")
        self.assertEqual(typ, "OK")
        self.assertEqual(len([d for d in data if d]), 1)
        self.assertIn(b"UID %d)" % highest, data[0])
        self.assertTrue(data[0].startswith(b"%d (" % last))
        for text in ("%d:*" % (highest + 1000), "*:%d" % (highest + 5)):
            typ, data = m.uid("FETCH", text, "(UID)")
            self.assertEqual([d for d in data if d], [b"%d (UID %d)" % (last, highest)], text)
        typ, data = m.uid("FETCH", "1:*", "FLAGS")
        self.assertEqual(len([d for d in data if d]), len(uids))
        typ, data = m.fetch("*", "UID")
        self.assertEqual(data, [b"%d (UID %d)" % (last, highest)])
        typ, data = m.fetch("2:3,%d" % last, "UID")
        self.assertEqual(sorted(int(d.split()[0]) for d in data), [2, 3, last])

    def test_envelope_and_bodystructure(self):
        m = self.imap()
        got = fetch_items(m.fetch("1:*", "(ENVELOPE BODYSTRUCTURE BODY.PEEK[] BODY.PEEK[1])")[1])
        for seq, item in got.items():
            msg = email.message_from_bytes(item["BODY[]"])
            env = item["ENVELOPE"]
            self.assertRegex(env, rb'^\((NIL|"[^"]*") ')
            self.assertNotIn(b"((NIL))", env)
            self.assertIn(b' "%s") BODYSTRUCTURE ' % msg["Message-ID"].encode(), env)
            subject = msg["Subject"].encode()
            self.assertTrue(env.startswith(b'("%s" "%s" ' % (msg["Date"].encode(), subject)), env)
            if not msg.is_multipart():
                size = len(item["BODY[1]"])
                self.assertRegex(item["BODYSTRUCTURE"], rb'^\("text" "plain" \("CHARSET" "[^"]+"\) NIL NIL "[^"]+" %d \d+ '
                                 % size)

    def test_attachments_are_parts_equal_to_the_stored_files(self):
        m = self.imap()
        heads = fetch_items(m.fetch("1:*", "BODY.PEEK[HEADER.FIELDS (SUBJECT)]")[1])
        seq = [s for s, i in heads.items() if b"Report with attachment" in i['BODY[HEADER.FIELDS ("SUBJECT")]']]
        self.assertEqual(len(seq), 1)
        seq = seq[0]
        item = fetch_items(m.fetch(str(seq), "(BODYSTRUCTURE BODY.PEEK[])")[1])[seq]
        msg = email.message_from_bytes(item["BODY[]"], policy=email.policy.default)
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        self.assertEqual(list(msg.defects), [])
        self.assertIn("The report is attached.", msg.get_body(("plain",)).get_content())
        # The stored data forks: 3000 bytes whose value is their offset modulo 251, and a PNG
        # signature with the start of its header chunk.
        want = {"report.bin": bytes(i % 251 for i in range(3000)),
                "logo.png": bytes.fromhex("89504e470d0a1a0a0000000d49484452")}
        numbers = {}
        for n, part in enumerate(msg.iter_parts(), 1):
            if part.get_filename():
                numbers[part.get_filename()] = n
        self.assertEqual(sorted(numbers), sorted(want))
        structure = item["BODYSTRUCTURE"]
        for name, data in want.items():
            # The structure names the file, and its section is the file's encoded data.
            self.assertRegex(structure, rb'(?i)"name" "%s"' % re.escape(name.encode()))
            n = numbers[name]
            part = fetch_items(m.fetch(str(seq), "(BODY.PEEK[%d] BODY.PEEK[%d.MIME])" % (n, n))[1])[seq]
            self.assertIn(b"base64", part["BODY[%d.MIME]" % n].lower(), name)
            self.assertEqual(hashlib.sha256(base64.b64decode(part["BODY[%d]" % n])).hexdigest(),
                             hashlib.sha256(data).hexdigest(), name)

    def test_attachment_read_in_4096_byte_ranges_is_encoded_once(self):
        m = self.imap()
        heads = fetch_items(m.fetch("1:*", "BODY.PEEK[HEADER.FIELDS (SUBJECT)]")[1])
        seq = [s for s, i in heads.items() if b"Report with attachment" in i['BODY[HEADER.FIELDS ("SUBJECT")]']][0]
        msg = email.message_from_bytes(fetch_items(m.fetch(str(seq), "BODY.PEEK[]")[1])[seq]["BODY[]"],
                                       policy=email.policy.default)
        n = [k for k, part in enumerate(msg.iter_parts(), 1) if part.get_filename() == "report.bin"][0]
        r = self.raw()
        r.command("s", "EXAMINE INBOX")
        marker = "FETCH encoded message UID"
        uid = int(re.search(rb"UID (\d+)", r.command("u", "FETCH %d UID" % seq)[0]).group(1))
        before = self.stack.log().count("%s %d " % (marker, uid))
        whole = r.command("w", "FETCH %d BODY.PEEK[%d]" % (seq, n))[0]
        size = int(re.search(rb"\{(\d+)\}", whole).group(1))
        self.assertGreater(size, 4096)
        self.assertEqual(self.stack.log().count("%s %d " % (marker, uid)), before + 1)
        got = b""
        for start in range(0, size, 4096):
            line = r.command("p%d" % start, "FETCH %d BODY.PEEK[%d]<%d.4096>" % (seq, n, start))[0]
            got += line.split(b"}\r\n", 1)[1][:-1]
        self.assertEqual(got, whole.split(b"}\r\n", 1)[1][:-1])
        self.assertEqual(hashlib.sha256(base64.b64decode(got)).hexdigest(),
                         hashlib.sha256(bytes(i % 251 for i in range(3000))).hexdigest())
        # All the ranges are cut from the encoding of the part's whole FETCH.
        self.assertEqual(self.stack.log().count("%s %d " % (marker, uid)), before + 1)

    # ---- a real client -----------------------------------------------------------------------

    def test_mbsync_copies_the_mailbox(self):
        if not shutil.which("mbsync"):
            self.skipTest("mbsync (isync) is not installed")
        work = tempfile.mkdtemp(dir=self.tmp.name)
        box = os.path.join(work, "mail")
        os.makedirs(box)
        rc = os.path.join(work, "mbsyncrc")
        with open(rc, "w") as f:
            f.write("IMAPAccount demo\nHost 127.0.0.1\nPort %d\nUser demo\nPass demo-pass\nCertificateFile %s\n\n"
                    "IMAPStore remote\nAccount demo\n\n"
                    "MaildirStore local\nPath %s/\nInbox %s/INBOX\n\n"
                    "Channel inbox\nFar :remote:INBOX\nNear :local:INBOX\nSync Pull\nCreate Near\n"
                    "Expunge None\nSyncState *\n" % (self.port, self.stack.ca_file, box, box))

        def run():
            p = subprocess.run(["mbsync", "-c", rc, "-V", "inbox"], capture_output=True, timeout=120 * SCALE)
            out = (p.stdout + p.stderr).decode("latin-1")
            self.assertEqual(p.returncode, 0, out)
            return out

        run()
        files = {}
        for sub in ("new", "cur"):
            for name in os.listdir(os.path.join(box, "INBOX", sub)):
                with open(os.path.join(box, "INBOX", sub, name), "rb") as f:
                    # mbsync's own bookkeeping header is not part of the message.
                    files[name] = re.sub(rb"(?m)^X-TUID: .*\n", b"", f.read(), count=1)
        m = self.imap()
        bodies = [i["BODY[]"] for i in self.whole(m).values()]
        self.assertEqual(len(files), len(bodies))
        # mbsync stores mail with the local line ends.
        self.assertEqual(sorted(files.values()), sorted(b.replace(b"\r\n", b"\n") for b in bodies))
        before = sorted(files)
        out = run()
        after = sorted(os.listdir(os.path.join(box, "INBOX", "new")) + os.listdir(os.path.join(box, "INBOX", "cur")))
        self.assertEqual(len(after), len(before), out)

    def test_imapflow_parses_structure_and_envelope(self):
        node = shutil.which("node") or shutil.which("nodejs")
        if not node:
            self.skipTest("nodejs is not installed")
        # imapflow finds the mailbox with LIST before it selects it.
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        m.login("demo", "demo-pass")
        try:
            listed = m.list('"~/"', "INBOX")[0] == "OK"
        except imaplib.IMAP4.error:
            listed = False
        m.logout()
        if not listed:
            self.skipTest("LIST is not served by this build")
        # imapflow from the npm registry, kept in a folder of its own between runs.
        folder = os.environ.get("ZR_IMAPFLOW_DIR", os.path.join(os.path.expanduser("~"), ".cache", "zaruvevu-imapflow"))
        if not os.path.exists(os.path.join(folder, "node_modules", "imapflow", "package.json")):
            npm = shutil.which("npm")
            if not npm:
                self.skipTest("npm is not installed")
            os.makedirs(folder, exist_ok=True)
            # Without the registry the install gives up within a minute and the test skips.
            try:
                p = subprocess.run([npm, "install", "--prefix", folder, "--no-audit", "--no-fund",
                                    "--fetch-retries=1", "--fetch-timeout=20000", "imapflow@1"],
                                   capture_output=True, timeout=90)
            except subprocess.TimeoutExpired:
                self.skipTest("the npm registry did not answer in time")
            if p.returncode != 0:
                self.skipTest("imapflow could not be installed: " + p.stderr.decode("latin-1")[-300:])
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "imapflow_fetch.js")
        env = dict(os.environ, NODE_PATH=os.path.join(folder, "node_modules"))
        p = subprocess.run([node, script, str(self.port)], capture_output=True, timeout=120 * SCALE, env=env)
        self.assertEqual(p.returncode, 0, p.stderr.decode("latin-1"))
        import base64
        import json
        messages = json.loads(p.stdout)
        self.assertEqual(len(messages), len(SEEDED))
        subjects = set()
        for m in messages:
            source = base64.b64decode(m["source"])
            msg = email.message_from_bytes(source)
            env_ = m["envelope"]
            self.assertEqual(env_["subject"], msg["Subject"])
            self.assertEqual(env_["messageId"], msg["Message-ID"])
            subjects.add(env_["subject"])
            if msg["From"]:
                self.assertEqual(env_["from"][0]["address"], email.utils.parseaddr(msg["From"])[1])
            # Every part imapflow names fetches to the bytes Python's email package finds for it.
            leaves = [p_ for p_ in msg.walk() if not p_.is_multipart()]
            self.assertEqual(len(m["parts"]), len(leaves), m["bodyStructure"])
            for i, leaf in enumerate(leaves):
                part = sorted(m["parts"])[i]
                got = base64.b64decode(m["parts"][part])
                want = leaf.get_payload(decode=False).encode("utf-8", "surrogateescape")
                self.assertEqual(got.replace(b"\r\n", b"\n"), want.replace(b"\r\n", b"\n"), (m["seq"], part))
                self.assertEqual(m["bodyStructure"].get("size", len(got)), len(got), m["bodyStructure"])
        self.assertEqual(subjects, set(SEEDED))

    # ---- bad input ----------------------------------------------------------------------------

    def test_bad_input(self):
        r = self.raw()
        r.command("s", "EXAMINE INBOX")
        n = len(SEEDED)
        cases = [
            ("FETCH %d FLAGS" % (n + 1), b"BAD [CLIENTBUG] FETCH invalid sequence"),
            ("FETCH x FLAGS", b"BAD [CLIENTBUG] FETCH invalid sequence"),
            ("FETCH 1 (" + "FLAGS " * 21 + ")", b"BAD [LIMIT] FETCH too many parameters"),
            ("FETCH 1 (FLAGS", b"BAD [CLIENTBUG] FETCH bad/missing parameters"),
            ("FETCH 1 ((FLAGS)", b"BAD [CLIENTBUG] FETCH bad/missing parameters"),
            ("FETCH 1", b"BAD [CLIENTBUG] FETCH bad/missing parameters"),
            ("FETCH 1 BODY[FOO]", b"BAD FETCH BODY unknown section text specifier"),
            ("FETCH 1 NONSENSE", b"BAD FETCH parameters NONSENSE unknown"),
        ]
        for i, (command, answer) in enumerate(cases):
            lines = r.command("b%d" % i, command)
            self.assertEqual(lines, [b"b%d " % i + answer], command)
        lines = r.command("d", "FETCH 1 (BODY.PEEK[1.2.3.4.5] BODY.PEEK[9])")
        self.assertEqual(lines[0], b'* 1 FETCH (BODY[1.2.3.4.5] "" BODY[9] "")')
        # A set reaching past the end answers the messages there are.
        lines = r.command("e", "FETCH %d:%d UID" % (n - 1, n + 50))
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[-1], b"e OK FETCH completed")
        # The session goes on.
        self.assertEqual(r.command("z", "NOOP"), [b"z OK NOOP completed"])

    def test_unreadable_message_ends_fetch_with_no(self):
        r = self.raw()
        r.command("s", "EXAMINE INBOX")
        uid = int(re.search(rb"UID (\d+)", r.command("u", "FETCH 3 UID")[0]).group(1))
        # UIDs are the core server's item ids: its opens of that message now fail.
        self.stack.set("fail %d 1030" % uid)
        try:
            lines = r.command("f", "FETCH 1:5 (UID BODY.PEEK[])")
            # The other messages are still answered, under their own numbers.
            self.assertEqual([l.split(b" ")[1] for l in lines[:-1]], [b"1", b"2", b"4", b"5"])
            self.assertRegex(lines[-1], rb"^f NO FETCH failed, message 3 could not be read, reason \d+( \([a-z -]+\))?$")
            # Items of the listing need no open: the message still answers them.
            lines = r.command("g", "FETCH 3 (UID FLAGS)")
            self.assertEqual(lines[-1], b"g OK FETCH completed")
            self.assertRegex(lines[0], rb"^\* 3 FETCH \(UID %d FLAGS \(" % uid)
        finally:
            self.stack.set("fail %d 0" % uid)
        self.assertEqual(r.command("h", "FETCH 3 BODY.PEEK[HEADER]")[-1], b"h OK FETCH completed")

    def test_sizes_are_kept_across_sessions_and_follow_a_change(self):
        """RFC822.SIZE is the length of the BODY[] that FETCH sends. A later session gets the sizes
        without opening any message; after one message changed, only that one is opened (and
        written) again, and its new size is again the length of its new text."""
        def sizes_and_bodies(r, with_bodies):
            items = "(UID RFC822.SIZE BODY.PEEK[])" if with_bodies else "(UID RFC822.SIZE)"
            sizes, bodies = {}, {}
            lines = r.command("f", "FETCH 1:* " + items)
            self.assertEqual(lines[-1], b"f OK FETCH completed")
            for l in lines[:-1]:
                m = re.search(rb"UID (\d+)", l)
                size = re.search(rb"RFC822\.SIZE (\d+)", l)
                if m and size:
                    sizes[int(m.group(1))] = int(size.group(1))
                literal = re.search(rb"BODY\[\] \{(\d+)\}", l)
                if m and literal:
                    bodies[int(m.group(1))] = int(literal.group(1))
            return sizes, bodies

        uid = self.uid_of("Plain text")
        longer = "Plain text, now with a subject that is longer by some forty bytes"
        first = self.raw()
        first.command("e", "EXAMINE INBOX")
        sizes, bodies = sizes_and_bodies(first, True)
        self.assertEqual(len(sizes), len(SEEDED))
        self.assertEqual(sizes, bodies)
        try:
            later = self.raw()
            later.command("e", "EXAMINE INBOX")
            opens = int(self.stack.set("opens").split()[1])
            kept, _ = sizes_and_bodies(later, False)
            self.assertEqual(kept, sizes)
            self.assertEqual(int(self.stack.set("opens").split()[1]), opens)

            self.stack.set("field %d 1001 -1 text %s" % (uid, longer))
            changed = self.raw()
            changed.command("e", "EXAMINE INBOX")
            opens = int(self.stack.set("opens").split()[1])
            now, _ = sizes_and_bodies(changed, False)
            self.assertEqual(int(self.stack.set("opens").split()[1]), opens + 1)
            self.assertEqual({k: v for k, v in now.items() if k != uid}, {k: v for k, v in sizes.items() if k != uid})
            self.assertGreater(now[uid], sizes[uid])
            again, bodies = sizes_and_bodies(changed, True)
            self.assertEqual(again, bodies)
            self.assertEqual(again[uid], now[uid])
            self.assertEqual(self.uid_of(longer), uid)
        finally:
            self.stack.set("field %d 1001 -1 text Plain text" % uid)

    # ---- texts kept by the session ------------------------------------------------------------

    def literal(self, line):
        """The bytes of the one literal of a folded response line."""
        m = re.search(rb"\{(\d+)\}\r\n", line)
        self.assertIsNotNone(m, line)
        return line[m.end():m.end() + int(m.group(1))]

    def opens(self):
        return int(self.stack.set("opens").split()[1])

    def encodings(self, uid):
        return self.stack.log().count("FETCH encoded message UID %d " % uid)

    def made_message(self, subject, body):
        uid = int(self.stack.set("message %d %s" % (INBOX, subject)).split()[1])
        self.addCleanup(self.stack.set, "delete %d" % uid, False)
        self.stack.set("data %d 6 %s" % (uid, body))
        return uid

    def test_a_kept_text_is_served_again_until_the_message_changes(self):
        """The text FETCH wrote is kept by the session: the same message fetched again, whole, in
        ranges or by sections, is neither opened nor written again and gives the same bytes;
        another message never gets it; once the message's text is replaced on the server, the
        next FETCH writes and sends the new text."""
        uid = self.made_message("Kept text", "The first text of the kept message.")
        other = self.uid_of("Plain text")
        r = self.raw()
        r.command("e", "EXAMINE INBOX")

        def fetch(items, of=uid):
            lines = r.command("f", "UID FETCH %d %s" % (of, items))
            self.assertEqual(lines[-1], b"f OK FETCH completed", lines)
            self.assertEqual(len(lines), 2, lines)
            return lines[0]

        first = self.literal(fetch("(UID BODY.PEEK[])"))
        self.assertIn(b"The first text of the kept message.", first)
        opens, encodings = self.opens(), self.encodings(uid)
        self.assertEqual(self.literal(fetch("(UID BODY.PEEK[])")), first)
        self.assertEqual(self.literal(fetch("RFC822.PEEK")), first)
        got = b"".join(self.literal(fetch("BODY.PEEK[]<%d.100>" % at)) for at in range(0, len(first), 100))
        self.assertEqual(got, first)
        size = re.search(rb"RFC822\.SIZE (\d+)", fetch("(RFC822.SIZE BODY.PEEK[HEADER])")).group(1)
        self.assertEqual(int(size), len(first))
        self.assertEqual(self.literal(fetch("BODY.PEEK[HEADER]")) + self.literal(fetch("BODY.PEEK[TEXT]")), first)
        self.assertIn(b'"Kept text"', fetch("ENVELOPE"))
        self.assertEqual((self.opens(), self.encodings(uid)), (opens, encodings))

        # Another UID is answered with its own text.
        plain = self.literal(fetch("BODY.PEEK[]", other))
        self.assertIn(b"this is a plain text message.", plain)
        self.assertNotEqual(plain, first)
        self.assertEqual(self.opens(), opens + 1)

        # Replaced on the server: once the session has heard of it (the new date shows), the new text.
        date = re.search(rb'INTERNALDATE "([^"]+)"', fetch("INTERNALDATE")).group(1)
        self.stack.set("data %d 6 The second text, longer than the first one was." % uid)
        self.stack.wait_for(lambda: re.search(rb'INTERNALDATE "([^"]+)"', fetch("INTERNALDATE")).group(1) != date,
                            10, "the change of the kept message")
        opens = self.opens()
        second = self.literal(fetch("BODY.PEEK[]"))
        self.assertIn(b"The second text, longer than the first one was.", second)
        self.assertNotIn(b"The first text", second)
        self.assertEqual(self.opens(), opens + 1)
        self.assertEqual(self.encodings(uid), encodings + 1)
        # And that text is kept in turn.
        self.assertEqual(self.literal(fetch("BODY.PEEK[]")), second)
        self.assertEqual(self.opens(), opens + 1)

    def test_a_kept_text_does_not_keep_a_message_unread_or_outlive_its_expunge(self):
        """BODY[] of an unread message whose text the session kept from a BODY.PEEK[] still marks
        it read; a message expunged elsewhere is not answered from the kept text once the
        session has told the client."""
        uid = self.made_message("Kept unread", "A text read twice.")
        r = self.raw()
        r.command("s", "SELECT INBOX")
        peek = r.command("p", "UID FETCH %d (FLAGS BODY.PEEK[])" % uid)
        self.assertNotIn(b"\\Seen", peek[0])
        lines = r.command("b", "UID FETCH %d BODY[]" % uid)
        self.assertEqual(lines[-1], b"b OK FETCH completed")
        self.assertEqual(self.literal(lines[0]), self.literal(peek[0]))
        self.assertIn(b"FLAGS (\\Seen", lines[0])
        # Read on the server too: a new session sees it.
        other = self.raw()
        other.command("e", "EXAMINE INBOX")
        self.assertIn(b"\\Seen", other.command("f", "UID FETCH %d FLAGS" % uid)[0])

        self.stack.set("delete %d" % uid)
        self.stack.wait_for(lambda: any(b"EXPUNGE" in l for l in r.command("n", "NOOP")), 10,
                            "the expunge of the kept message")
        lines = r.command("g", "UID FETCH %d BODY.PEEK[]" % uid)
        self.assertEqual(lines, [b"g OK FETCH completed"])

    def test_listing_items_open_no_message(self):
        r = self.raw()
        r.command("s", "EXAMINE INBOX")
        opens = int(self.stack.set("opens").split()[1])
        lines = r.command("f", "FETCH 1:* (UID FLAGS INTERNALDATE)")
        self.assertEqual(len(lines), len(SEEDED) + 1)
        self.assertEqual(int(self.stack.set("opens").split()[1]), opens)
        r.command("b", "FETCH 1 BODY.PEEK[]")
        self.assertEqual(int(self.stack.set("opens").split()[1]), opens + 1)


if __name__ == "__main__":
    unittest.main()
