#!/usr/bin/env python3
"""One message on every protocol, and the mail clients people use against the POP3 service: the
gateway on the core-server stand-in (loopback, free ports). fetchmail (its default settings plus
the demo certificate authority) collects the demo mailbox over STLS; the greeting after login
counts the octets STAT counts; a message appended over IMAP4 reads the same through FETCH BODY[]
and POP3 RETR (its own Message-ID, the same parts); a plain or signed message appended comes
back with its own parts and the same bytes in its body, dated as the APPEND said. Sizes: in a
user's first session STAT, LIST and LIST n give the octets RETR then sends (poplib's count) for
seeded messages and for messages of odd shapes delivered over SMTP or appended over IMAP4, and
fetchmail with a size limit fetches just the messages within it, in its first session too.

Usage: pop3_clients_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import email
import email.policy
import email.utils
import hashlib
import imaplib
import os
import poplib
import random
import re
import shutil
import smtplib
import ssl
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

def parts(raw):
    """Each part of a message in walk order: its content type and, for leaves, the sha256 of its
    decoded bytes with the file name when it has one; plus the parser's defects."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = []
    for p in msg.walk():
        if p.is_multipart():
            out.append((p.get_content_type(),))
        else:
            out.append((p.get_content_type(), p.get_filename(),
                        hashlib.sha256(p.get_payload(decode=True) or b"").hexdigest()))
    return out, list(msg.defects) + [d for p in msg.walk() for d in p.defects]


def split(raw):
    """(header block, body) of a message's text."""
    at = raw.find(b"\r\n\r\n")
    return raw[:at + 2], raw[at + 4:]


def header_lines(block):
    """The header block's fields, continuation lines joined to theirs."""
    fields = []
    for line in block.split(b"\r\n"):
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1] += b"\r\n" + line
        elif line:
            fields.append(line)
    return fields


# Messages a user appends: (name, text). The plain ones carry no styled body and must come back
# with their own parts and body bytes; the others are rebuilt from the store's body and files.
PLAIN = [
    ("us-ascii 7bit", b"From: Alice <alice@demo.example>\r\nTo: demo@demo.example\r\nSubject: Plain ascii\r\n"
     b"Date: Tue, 03 Mar 2026 10:11:12 +0100\r\nMessage-ID: <plain-ascii.1@client.example>\r\n"
     b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n"
     b"\r\nHello Demo,\r\n\r\nthree lines, one blank between.\r\n.a line that starts with a dot\r\n"),
    ("latin-1 quoted-printable", b"From: bob@demo.example\r\nTo: demo@demo.example\r\nSubject: =?iso-8859-1?q?Gr=FC=DFe?=\r\n"
     b"Date: Wed, 04 Mar 2026 08:00:00 +0000\r\nMessage-ID: <qp.2@client.example>\r\nMIME-Version: 1.0\r\n"
     b"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
     b"Gr=FC=DFe aus K=F6ln, eine sehr lange Zeile die weich umbrochen wird und dann noch weiter geht =\r\n"
     b"bis hier.\r\n"),
    ("format=flowed without MIME header", b"From: carol@demo.example\r\nTo: demo@demo.example\r\nSubject: No MIME\r\n"
     b"Date: Thu, 05 Mar 2026 12:00:00 -0500\r\nMessage-ID: <nomime.3@client.example>\r\n\r\n"
     b"No MIME header at all, trailing blanks kept:   \r\nlast line\r\n"),
    ("pgp signed", b"From: dave@demo.example\r\nTo: demo@demo.example\r\nSubject: Signed note\r\n"
     b"Date: Fri, 06 Mar 2026 09:30:00 +0000\r\nMessage-ID: <signed.4@client.example>\r\nMIME-Version: 1.0\r\n"
     b"Content-Type: multipart/signed; micalg=pgp-sha256;\r\n protocol=\"application/pgp-signature\";"
     b" boundary=\"sig-b\"\r\n\r\n"
     b"This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\r\n--sig-b\r\n"
     b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
     b"Signed text =E2=9C=93\r\n\r\n--sig-b\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
     b"Content-Description: OpenPGP digital signature\r\nContent-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n"
     b"-----BEGIN PGP SIGNATURE-----\r\n\r\niHUEARYIAB0WIQQ=\r\n=abcd\r\n-----END PGP SIGNATURE-----\r\n\r\n--sig-b--\r\n"),
]
REBUILT = [
    ("html alternative", b"From: alice@demo.example\r\nTo: demo@demo.example\r\nSubject: Styled\r\n"
     b"Date: Sat, 07 Mar 2026 09:00:00 +0000\r\nMessage-ID: <html.5@client.example>\r\nMIME-Version: 1.0\r\n"
     b"Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
     b"Bold words.\r\n--alt\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n"
     b"<html><body><p><b>Bold</b> words.</p></body></html>\r\n--alt--\r\n"),
    ("file attached", b"From: bob@demo.example\r\nTo: demo@demo.example\r\nSubject: With a file\r\n"
     b"Date: Sun, 08 Mar 2026 09:00:00 +0000\r\nMessage-ID: <file.6@client.example>\r\nMIME-Version: 1.0\r\n"
     b"Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
     b"See the file.\r\n--mix\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
     b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n"
     b"AAECAwQFBgcICQoLDA0ODxAREhM=\r\n--mix--\r\n"),
]



def odd_messages(to, tag):
    """Messages of odd shapes as a client may send them over SMTP: (name, bytes)."""
    rng = random.Random(tag)
    head = ("From: Odd Sender <odd@example.org>\r\nTo: %s\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\n" % to).encode()

    def mid(name):
        return ("Message-ID: <%s.%s@client.example>\r\n" % (name.replace(" ", "-"), tag)).encode()

    blob = base64.encodebytes(rng.randbytes(5000)).replace(b"\n", b"\r\n")
    big = base64.encodebytes(rng.randbytes(3200000)).replace(b"\n", b"\r\n")
    return [
        ("bare LF lines", (head + mid("bare LF lines") + b"Subject: Bare LF lines\r\n\r\n").replace(b"\r\n", b"\n")
         + b"line one\nline two\n.\n..two dots\n.x\nend\n"),
        ("8-bit text", head + mid("8-bit text") + b"Subject: Eight bit\r\nMIME-Version: 1.0\r\n"
         b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
         b"Gr\xc3\xbc\xc3\x9fe aus K\xc3\xb6ln \xe2\x9c\x93, \xc3\xa9t\xc3\xa9 \xe2\x82\xac 100\r\n"),
        ("dot lines", head + mid("dot lines") + b"Subject: Dot lines\r\n\r\n.\r\n..\r\n.leading\r\ntrailing.\r\n"
         b" .\r\n.\r\n"),
        ("a lone CR and no last line end", head + mid("lone CR") + b"Subject: Lone CR\r\n\r\nbefore\rafter\r\nno end"),
        ("long line", head + mid("long line") + b"Subject: Long line\r\n\r\n" + b"x" * 2500 + b"\r\n"),
        ("file attached", head + mid("file attached") + b"Subject: File attached\r\nMIME-Version: 1.0\r\n"
         b"Content-Type: multipart/mixed; boundary=\"odd\"\r\n\r\n--odd\r\nContent-Type: text/plain\r\n\r\n"
         b"A file.\r\n--odd\r\nContent-Type: application/octet-stream; name=\"blob.bin\"\r\n"
         b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"blob.bin\"\r\n\r\n"
         + blob + b"--odd--\r\n"),
        ("four megabytes", head + mid("four megabytes") + b"Subject: Four megabytes\r\nMIME-Version: 1.0\r\n"
         b"Content-Type: multipart/mixed; boundary=\"big\"\r\n\r\n--big\r\nContent-Type: text/plain\r\n\r\n"
         b"A large file.\r\n--big\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
         b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n\r\n"
         + big + b"--big--\r\n"),
    ]


class POP3Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-pop3-clients")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.pop3_port = harness.free_port()
        cls.pop3_tls_port = harness.free_port((cls.pop3_port,))
        cls.smtp_port = harness.free_port((cls.pop3_port, cls.pop3_tls_port))
        others = tuple(p for p in harness.Stack.IMAP4_OTHER_PORTS if p not in ("POP3", "POP3/tls", "SMTP"))
        cls.port = cls.stack.start_imap4(
            "[Config]\nSET_NumWorkerThreads = 8\n",
            extra=("listener POP3.plain_port %d" % cls.pop3_port, "listener POP3.secure_port %d" % cls.pop3_tls_port,
                   "listener POP3.mode 2", "listener POP3.certificate server",
                   cls.stack.port_line("SMTP", cls.smtp_port)),
            other_ports=others)
        cls.stack.wait_listening(cls.pop3_port, "the POP3 listener")
        cls.stack.wait_listening(cls.smtp_port, "the SMTP listener")
        cls.ca = cls.stack.write_ca(os.path.join(cls.tmp.name, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def imap(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=60 * SCALE)
        m.login("demo", "demo-pass")
        typ, data = m.select("INBOX")
        self.assertEqual(typ, "OK", data)
        return m

    def pop3(self):
        p = poplib.POP3("127.0.0.1", self.pop3_port, timeout=60 * SCALE)
        p.user("demo")
        return p, p.pass_("demo-pass").decode()

    def append(self, m, raw, when=None):
        typ, data = m.append("INBOX", None, imaplib.Time2Internaldate(when) if when else None, raw)
        self.assertEqual(typ, "OK", data)
        uid = re.search(rb"APPENDUID \d+ (\d+)", data[0])
        self.assertIsNotNone(uid, data)
        return int(uid.group(1))

    def fetch(self, m, uid, item="BODY.PEEK[]"):
        typ, data = m.uid("FETCH", str(uid), "(%s)" % item)
        self.assertEqual(typ, "OK", data)
        return data[0][1] if isinstance(data[0], tuple) else data[0]

    def retr_by_message_id(self, message_id):
        """The POP3 text of the message with that Message-ID (looked up with TOP n 0)."""
        p, _ = self.pop3()
        try:
            count = p.stat()[0]
            for n in range(1, count + 1):
                head = b"\r\n".join(p.top(n, 0)[1])
                if re.search(rb"(?im)^Message-ID:\s*" + re.escape(message_id.encode()) + rb"\s*$", head):
                    return b"\r\n".join(p.retr(n)[1]) + b"\r\n"
        finally:
            p.quit()
        self.fail("no POP3 message has the Message-ID %s" % message_id)

    def deliver(self, to, messages):
        with smtplib.SMTP("127.0.0.1", self.smtp_port, local_hostname="client.example", timeout=120 * SCALE) as s:
            for name, raw in messages:
                self.assertEqual(s.sendmail("odd@example.org", [to], raw), {}, name)

    def wait_for_messages(self, user, password, count):
        """Waits until user's INBOX holds count messages, asking IMAP4 (which notes no POP3 size):
        the user's first POP3 session is still to come."""
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=60 * SCALE)
        m.login(user, password)

        def arrived():
            typ, data = m.select("INBOX", readonly=True)
            return typ == "OK" and int(data[0]) >= count

        try:
            self.stack.wait_for(arrived, 120, "%d messages for %s" % (count, user))
        finally:
            m.logout()

    def sizes_session(self, user, password):
        """One POP3 session that checks what a client compares: LIST, LIST n and the octets RETR
        announces and sends (poplib's count: CRLF line ends, without the dot-stuffing), STAT their
        sum before and after; TOP n 2 the same text's header and first two body lines. Returns
        the greeting's octets, STAT and the LIST and UIDL rows."""
        p = poplib.POP3("127.0.0.1", self.pop3_port, timeout=120 * SCALE)
        try:
            p.user(user)
            greeted = int(re.search(r"\((\d+) octets\)$", p.pass_(password).decode()).group(1))
            count, total = p.stat()
            listed = {int(a): int(b) for a, b in (r.split() for r in p.list()[1])}
            self.assertEqual(len(listed), count)
            uids = p.uidl()[1]
            for n, size in listed.items():
                self.assertEqual(p.list(n), b"+OK %d %d" % (n, size))
            for n, size in listed.items():
                resp, lines, octets = p.retr(n)
                self.assertEqual(resp, b"+OK %d octets" % octets, (user, n))
                self.assertEqual(size, octets, (user, n, lines[:12]))
                blank = lines.index(b"")
                self.assertEqual(p.top(n, 2)[1], lines[:blank + 3], (user, n))
            self.assertEqual(sum(listed.values()), total)
            self.assertEqual(p.stat(), (count, total))
            self.assertEqual(p.uidl()[1], uids)
        finally:
            p.quit()
        return greeted, (count, total), listed, uids

    def test_first_session_sizes_are_the_octets_retr_sends(self):
        """bob's seeded messages (listed as 0 before) and dave's messages of odd shapes: bare LF
        lines, 8-bit text, dot lines, a lone CR, a long line, files up to four megabytes,
        delivered over SMTP, and two appended over IMAP4. The first session's sizes are the
        octets; the second one lists the same, and its greeting counts them."""
        self.deliver("dave@demo.example", odd_messages("dave@demo.example", "dave"))
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=60 * SCALE)
        m.login("dave", "Dave-Pass-9")
        try:
            for name, raw in PLAIN[:1] + REBUILT[1:]:
                typ, data = m.append("INBOX", None, None, raw)
                self.assertEqual(typ, "OK", (name, data))
        finally:
            m.logout()
        self.wait_for_messages("dave", "Dave-Pass-9", len(odd_messages("", "")) + 2)
        for user, password in (("bob", "Builder42"), ("dave", "Dave-Pass-9")):
            with self.subTest(user=user):
                first = self.sizes_session(user, password)
                self.assertGreater(first[1][0], 0)
                self.assertTrue(all(size > 0 for size in first[2].values()), first[2])
                second = self.sizes_session(user, password)
                self.assertEqual(second[1:], first[1:])
                self.assertEqual(second[0], first[1][1])
        # The large one is listed at its octets, not at a rounded size.
        self.assertGreater(max(first[2].values()), 4000000)

    def test_fetchmail_with_a_size_limit_in_its_first_session(self):
        """fetchmail's --limit judges by LIST: in carol's first session, the messages within
        the limit are fetched and the larger ones left, each announced with the octets a later
        RETR sends."""
        fetchmail = shutil.which("fetchmail")
        if not fetchmail:
            self.fail("fetchmail is not installed (scripts/setup.sh installs it)")
        bodies = (300, 1200, 6000, 12000)
        self.deliver("carol@demo.example", [
            ("%d bytes" % n, ("From: odd@example.org\r\nTo: carol@demo.example\r\nSubject: Body of %d\r\n"
                              "Message-ID: <limit.%d@client.example>\r\n\r\n" % (n, n)).encode()
             + (b"%s\r\n" % (b"y" * 58)) * (n // 60)) for n in bodies])
        self.wait_for_messages("carol", "Secret-7", len(bodies))
        limit = 20000
        log, out = self.run_fetchmail(fetchmail, 'poll localhost service %d protocol pop3 user "carol" password'
                                      ' "Secret-7" keep sslcertfile "%s" limit %d\n' % (self.pop3_port, self.ca, limit))
        self.assertNotRegex(log, r"(?i)octets but|incorrect|unexpected|mismatch")
        read = {int(n): int(o) for n, o in re.findall(r"reading message carol@[^:]+:(\d+) of \d+ \((\d+) octets\)", log)}
        skipped = {int(n): int(o) for n, o in re.findall(r"skipping message carol@[^:]+:(\d+) \((\d+) octets\)", log)}
        _, (count, total), listed, _ = self.sizes_session("carol", "Secret-7")
        self.assertEqual(count, len(bodies))
        self.assertEqual({**read, **skipped}, listed, log[-4000:])
        self.assertEqual(sorted(read), sorted(n for n, size in listed.items() if size <= limit), log[-4000:])
        self.assertEqual(len(read), 2, log[-4000:])
        self.assertIn("%d messages for carol" % count, log)
        with open(out, "rb") as f:
            batch = f.read()
        self.assertEqual(batch.count(b"\r\nMAIL FROM:") + batch.startswith(b"MAIL FROM:"), len(read))

    def run_fetchmail(self, fetchmail, poll):
        """One fetchmail run of the poll line, in a home of its own, its mail written as BSMTP: its
        log (it must end well) and the BSMTP file."""
        home = tempfile.mkdtemp(dir=self.tmp.name)
        rc = os.path.join(home, "fetchmailrc")
        out = os.path.join(home, "mail.bsmtp")
        with open(rc, "w") as f:
            f.write(poll)
        os.chmod(rc, 0o600)
        env = dict(os.environ, HOME=home, FETCHMAILHOME=home, LC_ALL="C")
        run = subprocess.run([fetchmail, "-f", rc, "-v", "--nosyslog", "--bsmtp", out, "--idfile",
                              os.path.join(home, "ids"), "--pidfile", os.path.join(home, "fetchmail.pid")],
                             env=env, capture_output=True, timeout=180 * SCALE)
        log = (run.stdout + run.stderr).decode("latin-1")
        self.assertEqual(run.returncode, 0, log[-4000:])
        return log, out

    def test_greeting_counts_the_octets_stat_counts(self):
        # Exact sizes are listed once the messages were written: a first session RETRs them all.
        p, _ = self.pop3()
        try:
            for n in range(1, p.stat()[0] + 1):
                p.retr(n)
        finally:
            p.quit()
        p, greeting = self.pop3()
        try:
            count, octets = p.stat()
            self.assertEqual(greeting, "+OK demo's mailbox has %d messages (%d octets)" % (count, octets))
            self.assertGreater(octets, 0)
            # And the octets the listing and RETR give.
            listed = sum(int(l.split()[1]) for l in p.list()[1])
            self.assertEqual(listed, octets)
            self.assertEqual(sum(len(b"\r\n".join(p.retr(n)[1])) + 2 for n in range(1, count + 1)), octets)
            p.rset()
        finally:
            p.quit()

    def test_fetchmail_collects_over_stls_with_the_ca(self):
        fetchmail = shutil.which("fetchmail")
        if not fetchmail:
            self.fail("fetchmail is not installed (scripts/setup.sh installs it)")
        # The messages written once, so that the sizes compared below are the exact ones before
        # fetchmail's session as after it.
        p, _ = self.pop3()
        count = p.stat()[0]
        for n in range(1, count + 1):
            p.retr(n)
        p.quit()
        p, _ = self.pop3()
        count, octets = p.stat()
        p.quit()
        log, out = self.run_fetchmail(fetchmail, 'poll localhost service %d protocol pop3 user "demo" password'
                                      ' "demo-pass" keep sslcertfile "%s"\n' % (self.pop3_port, self.ca))
        # It secured the session with STLS and trusted the certificate through the CA alone.
        self.assertRegex(log, r"fetchmail: POP3> STLS")
        self.assertNotRegex(log, r"(?i)verification|mismatch|error|octets but|incorrect|unexpected")
        self.assertIn("%d messages for demo" % count, log)
        with open(out, "rb") as f:
            batch = f.read()
        self.assertEqual(batch.count(b"\r\nMAIL FROM:") + batch.startswith(b"MAIL FROM:"), count)
        # keep: the mailbox is as it was.
        p, _ = self.pop3()
        self.assertEqual(p.stat(), (count, octets))
        p.quit()

    def test_one_message_on_both_protocols(self):
        m = self.imap()
        try:
            for name, raw in PLAIN + REBUILT:
                with self.subTest(message=name):
                    sent = email.message_from_bytes(raw, policy=email.policy.default)
                    uid = self.append(m, raw)
                    over_imap = self.fetch(m, uid)
                    over_pop3 = self.retr_by_message_id(sent["Message-ID"])
                    for text in (over_imap, over_pop3):
                        got = email.message_from_bytes(text, policy=email.policy.default)
                        self.assertEqual(got.get_all("Message-ID"), [sent["Message-ID"]])
                    imap_parts, imap_defects = parts(over_imap)
                    pop3_parts, pop3_defects = parts(over_pop3)
                    self.assertEqual(imap_defects, [])
                    self.assertEqual(pop3_defects, [])
                    self.assertEqual(imap_parts, pop3_parts)
        finally:
            m.logout()

    def test_plain_messages_come_back_as_they_came(self):
        m = self.imap()
        try:
            for i, (name, raw) in enumerate(PLAIN):
                with self.subTest(message=name):
                    when = time.mktime((2025, 11, 20 + i, 7, 8, 9, 0, 0, -1))
                    uid = self.append(m, raw, when)
                    sent_head, sent_body = split(raw)
                    for text in (self.fetch(m, uid), self.retr_by_message_id(
                            email.message_from_bytes(raw)["Message-ID"])):
                        head, body = split(text)
                        # The same body bytes, and every field of the header as it came.
                        self.assertEqual(body, sent_body)
                        for field in header_lines(sent_head):
                            self.assertIn(field, header_lines(head))
                        self.assertEqual(parts(text), parts(raw))
                    self.assertEqual(self.fetch(m, uid, "BODY.PEEK[TEXT]"), sent_body)
                    # The date given with APPEND is the message's internal date.
                    got = imaplib.Internaldate2tuple(self.fetch(m, uid, "INTERNALDATE"))
                    self.assertIsNotNone(got)
                    self.assertEqual(int(time.mktime(got)), int(when))
        finally:
            m.logout()


if __name__ == "__main__":
    unittest.main()
