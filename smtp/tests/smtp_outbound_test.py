#!/usr/bin/env python3
"""Outbound mail end to end: the gateway on the core-server stand-in delivers the Internet mail
waiting in its mailbox to a relay host on loopback (a sink of this test that keeps each message
as it came over the wire): a message signed with the demo domain's DKIM key (python3-dkim
verifies it against the seed's key, and refuses it once its body is changed), files byte for byte
as Python's email package reads them, a refused recipient's failure report in the sender's INBOX
(read over POP3), and a message relayed through the gateway's SMTP server by an authenticated
client, which leaves for the relay host as the client sent it.

Usage: smtp_outbound_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import datetime
import email
import hashlib
import email.policy
import gzip
import os
import poplib
import shutil
import smtplib
import socketserver
import sqlite3
import struct
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

try:
    import dkim
except ImportError:  # the DKIM case says so and is skipped
    dkim = None

HOST = "mail.demo.example"


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


def pattern(n, mul, add):
    return bytes((i * mul + add) % 251 for i in range(n))


class SinkHandler(socketserver.StreamRequestHandler):
    """One SMTP session: EHLO with SIZE and DSN, a recipient "refused..." answered with a
    two-line 550, every message kept as (MAIL command, RCPT commands, data as on the wire)."""

    def reply(self, *lines):
        for i, line in enumerate(lines):
            sep = " " if i == len(lines) - 1 else "-"
            self.wfile.write(("%s%s%s\r\n" % (line[:3], sep, line[4:])).encode())

    def handle(self):
        self.reply("220 sink.test ESMTP")
        mail, rcpts = None, []
        while True:
            line = self.rfile.readline(100000)
            if not line:
                return
            cmd = line.rstrip(b"\r\n").decode("latin-1")
            upper = cmd.upper()
            with self.server.lock:
                self.server.commands.append(cmd)
            if upper.startswith("EHLO"):
                self.reply("250 sink.test", "250 SIZE 50000000", "250 DSN", "250 8BITMIME")
            elif upper.startswith("HELO"):
                self.reply("250 sink.test")
            elif upper.startswith("MAIL FROM:"):
                mail, rcpts = cmd, []
                self.reply("250 2.1.0 Ok")
            elif upper.startswith("RCPT TO:"):
                if "<refused" in cmd.lower():
                    self.reply("550 5.1.1 <refused@remote.example>: Recipient address rejected",
                               "550 5.1.1 User unknown in the sink's table")
                else:
                    rcpts.append(cmd)
                    self.reply("250 2.1.5 Ok")
            elif upper == "DATA":
                self.reply("354 End data with <CR><LF>.<CR><LF>")
                raw = b""
                while True:
                    piece = self.rfile.readline(1 << 22)
                    if not piece:
                        return
                    if piece == b".\r\n":
                        break
                    raw += piece
                with self.server.lock:
                    self.server.messages.append((mail, list(rcpts), raw))
                self.reply("250 2.0.0 Ok: queued")
            elif upper == "RSET":
                mail, rcpts = None, []
                self.reply("250 2.0.0 Ok")
            elif upper == "QUIT":
                self.reply("221 2.0.0 Bye")
                return
            else:
                self.reply("502 5.5.2 Error: command not recognized")


class Sink(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SinkHandler)
        self.lock = threading.Lock()
        self.messages = []
        self.commands = []
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def find(self, needle):
        """The first message whose data holds needle, or None."""
        with self.lock:
            for m in self.messages:
                if needle in m[2]:
                    return m
        return None

    def stop(self):
        self.shutdown()
        self.server_close()


def unstuffed(raw):
    """The message a receiver reads from the data as it came: one leading dot taken off each
    line that has one."""
    return b"".join(line[1:] if line.startswith(b".") else line for line in raw.splitlines(keepends=True))


class SMTPOutbound(unittest.TestCase):
    FILE_BYTES = pattern(40000, 7, 3)
    TEXT_FILE = b"First line of the notes.\r\n.a line with a dot\r\nLast line.\r\n"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-smtpout")
        cls.sink = Sink()
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port((cls.sink.port,))
        cls.pop_port = free_port((cls.sink.port, cls.port))
        cls.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP", "SMTP Submission", "SMTP Secure"), taken=(cls.port, cls.pop_port, cls.sink.port))
        for line in ("listener SMTP.plain_port %d" % cls.port,
                     "listener POP3.plain_port %d" % cls.pop_port,
                     # STARTTLS offered on the relay port, for the authenticated client.
                     "field 111 1524 -1 short 2",
                     "field 111 1525 -1 text server",
                     "field 110 1020 -1 text " + HOST,
                     # All outbound mail through the sink as relay host.
                     "field 111 1202 -1 short 1",
                     "field 111 1203 -1 text 127.0.0.1:%d" % cls.sink.port):
            cls.stack.set(line)
        # Queued before the gateway starts: a plain message (signed on its way), one with two
        # files, one to a recipient the sink refuses.
        cls.signed_id = cls.queue("signed@remote.example", "Signed outbound note")
        cls.files_id = cls.queue("files@remote.example", "Outbound files")
        cls.stack.set("attach %d notes.txt %s" % (cls.files_id, cls.TEXT_FILE.hex()))
        cls.stack.set("attach %d pattern.bin %s" % (cls.files_id, cls.FILE_BYTES.hex()))
        cls.refused_id = cls.queue("refused@remote.example", "Outbound to a refused address")
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPMsg = 2\n")
        for port, what in ((cls.port, "SMTP"), (cls.pop_port, "POP3")):
            cls.stack.wait_listening(port, "the %s listener" % what)

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)
        cls.sink.stop()

    @classmethod
    def queue(cls, address, subject):
        answer = cls.stack.set("queue demo %s %s" % (address, subject))
        return int(answer.split()[1])

    def queued(self, object_id):
        """Whether the object is still in the store (a delivered message is deleted)."""
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.stack.folder, "core-data", "coresrv.db"),
                             uri=True, timeout=10)
        try:
            return db.execute("SELECT COUNT(*) FROM objects WHERE id=?", (object_id,)).fetchone()[0] > 0
        finally:
            db.close()

    def delivered(self, subject):
        return wait_for(lambda: self.sink.find(subject.encode()), 60, "the message %r at the sink" % subject)

    def dkim_public_key(self):
        """The public half of the seed's DKIM key of demo.example, as its TXT record gives it."""
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.stack.folder, "core-data", "coresrv.db"),
                             uri=True, timeout=10)
        try:
            pem = b"".join(bytes(r[0]) for r in db.execute(
                "SELECT bytes FROM data WHERE object IN (SELECT id FROM objects WHERE name=?)",
                ("demo-demo.example.dkim",)))
        finally:
            db.close()
        der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem, capture_output=True,
                             check=True).stdout
        return base64.b64encode(der)

    def test_a_signed_message_verifies_and_a_changed_body_does_not(self):
        if dkim is None:
            self.skipTest("python3-dkim is not installed")
        mail, rcpts, raw = self.delivered("Signed outbound note")
        self.assertEqual(rcpts, ["RCPT TO:<signed@remote.example>"])
        self.assertTrue(mail.startswith("MAIL FROM:<demo@demo.example>"), mail)
        self.assertIn(" SIZE=", mail)
        text = unstuffed(raw)
        self.assertIn(b"DKIM-Signature:", text)
        key = self.dkim_public_key()
        dns = lambda name, timeout=5: (b"v=DKIM1; k=rsa; p=" + key) if name == b"demo._domainkey.demo.example." else None
        self.assertTrue(dkim.verify(text, dnsfunc=dns))
        head, sep, body = text.partition(b"\r\n\r\n")
        self.assertFalse(dkim.verify(head + sep + body.replace(b"Queued", b"Forged"), dnsfunc=dns))
        m = email.message_from_bytes(text, policy=email.policy.default)
        self.assertEqual(m["subject"], "Signed outbound note")
        # The text, then the seed's global signature after an empty line, on every message, also
        # while the mail readers' copies are encoded beside it.
        self.assertEqual(m.get_body(preferencelist=("plain",)).get_content().replace("\r\n", "\n"),
                         "Queued for signed@remote.example by demo.\n\n\n--\nDemo Organisation\n")
        wait_for(lambda: not self.queued(self.signed_id), 30, "the delivered message's removal")

    def test_files_arrive_byte_for_byte(self):
        mail, rcpts, raw = self.delivered("Outbound files")
        m = email.message_from_bytes(unstuffed(raw), policy=email.policy.default)
        files = {p.get_filename(): p.get_payload(decode=True) for p in m.iter_attachments()}
        # The message's own files, then the seed's global signature file.
        self.assertEqual(sorted(files), ["footer.txt", "notes.txt", "pattern.bin"])
        self.assertEqual(files["pattern.bin"], self.FILE_BYTES)
        self.assertEqual(files["notes.txt"].replace(b"\r\n", b"\n"), self.TEXT_FILE.replace(b"\r\n", b"\n"))
        self.assertEqual(sum(len(p.defects) for p in m.walk()), 0)
        wait_for(lambda: not self.queued(self.files_id), 30, "the delivered message's removal")

    def test_a_refused_recipient_is_reported_in_the_senders_inbox(self):
        def report():
            p = poplib.POP3("127.0.0.1", self.pop_port, timeout=30 * SCALE)
            try:
                p.user("demo")
                p.pass_("demo-pass")
                for i in range(len(p.list()[1])):
                    text = b"\r\n".join(p.retr(i + 1)[1])
                    if b"refused@remote.example" in text and b"Outbound to a refused address" in text:
                        return text
            finally:
                p.quit()
            return None
        text = wait_for(report, 90, "the failure report in demo's INBOX")
        m = email.message_from_bytes(text, policy=email.policy.default)
        body = m.get_body(preferencelist=("plain",)).get_content()
        # Both lines of the refusal are quoted.
        self.assertIn("Recipient address rejected", body)
        self.assertIn("User unknown in the sink's table", body)
        self.assertIsNone(self.sink.find(b"Outbound to a refused address"))
        wait_for(lambda: not self.queued(self.refused_id), 30, "the failed message's removal")

    def test_a_relayed_message_leaves_as_the_client_sent_it(self):
        s = smtplib.SMTP("127.0.0.1", self.port, local_hostname="client.example", timeout=30 * SCALE)
        self.addCleanup(s.close)
        s.ehlo()
        s.starttls(context=ssl.create_default_context(cafile=self.stack.ca_file))
        s.ehlo()
        self.assertEqual(s.login("demo", "demo-pass")[0], 235)
        long_line = "L" * 2500
        data = ("From: Sender <sender@client.example>\r\nTo: <far@remote.example>\r\n"
                "Subject: Relayed through the gateway\r\nMessage-ID: <relayed.%d@client.example>\r\n\r\n"
                "Hello far,\r\n.a line that begins with a dot\r\n..and one with two\r\n.\t\r\n"
                "%s\r\n\r\ntrailing blanks   \r\nlast line\r\n" % (os.getpid(), long_line)).encode()
        self.assertEqual(s.sendmail("sender@client.example", ["far@remote.example"], data), {})
        s.quit()
        mail, rcpts, raw = self.delivered("Relayed through the gateway")
        self.assertEqual(rcpts, ["RCPT TO:<far@remote.example>"])
        # On the wire the text is the client's own, transparency dots and all, after the
        # gateway's trace lines; the receiver reads the message the client meant. The one line
        # longer than RFC 5322's 998 octets leaves broken: its first 998, then a blank and the
        # rest on a line of its own (no line of the client's begins with a blank).
        wire = b"".join(b"." + line if line.startswith(b".") else line
                        for line in data.splitlines(keepends=True))
        self.assertIn(b"\r\n" + b"L" * 998 + b"\r\n " + b"L" * 997 + b"\r\n " + b"L" * 505 + b"\r\n", raw)
        self.assertLessEqual(max(len(l) for l in raw.split(b"\r\n")), 998)
        self.assertTrue(raw.replace(b"\r\n ", b"").endswith(wire), raw[-400:])
        self.assertTrue(raw.startswith(b"Received: "), raw[:200])
        self.assertTrue(unstuffed(raw.replace(b"\r\n ", b"")).endswith(data))
        self.assertNotIn(b"DKIM-Signature:", raw[:len(raw) - len(wire)])



class CalendarCancellation(unittest.TestCase):
    """An organiser sends an invitation again after removing an attendee: the message's calendar
    data (field 1160) still lists Bob, its recipients only Alice. Alice gets the invitation
    (METHOD:REQUEST); Bob then gets "Canceled: ..." with a METHOD:CANCEL calendar for the same
    event, both read with Debian's python3-icalendar."""
    SUBJECT = "Team meeting"
    CALENDAR = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Organiser//EN\r\nBEGIN:VEVENT\r\n"
                "UID:team-meeting-4711@demo.example\r\nDTSTAMP:20261201T090000Z\r\n"
                "DTSTART:20261220T100000Z\r\nDTEND:20261220T110000Z\r\nSUMMARY:Team meeting\r\n"
                "ORGANIZER;CN=demo:mailto:demo@demo.example\r\n"
                "ATTENDEE;CN=Alice;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT:mailto:alice@remote.example\r\n"
                "ATTENDEE;CN=Bob;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT:mailto:bob@remote.example\r\n"
                "END:VEVENT\r\nEND:VCALENDAR\r\n")

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-calcancel")
        cls.sink = Sink()
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP", "SMTP Submission", "SMTP Secure", "POP3", "SMTP"), taken=(cls.sink.port,))
        for line in ("field 110 1020 -1 text " + HOST,
                     "field 111 1202 -1 short 1",
                     "field 111 1203 -1 text 127.0.0.1:%d" % cls.sink.port):
            cls.stack.set(line)
        message = int(cls.stack.set("queue demo alice@remote.example %s" % cls.SUBJECT).split()[1])
        packed = gzip.compress(cls.CALENDAR.encode() + b"\0")
        cls.stack.set("field %d 8121 -1 short 161" % message)
        cls.stack.set("field %d 1160 -1 hex %s" % (message, (struct.pack(">I", len(packed)) + packed).hex()))
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPMsg = 6\n")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)
        cls.sink.stop()

    def calendar_of(self, raw):
        """(subject, METHOD, UID, attendee addresses) of a message's text/calendar part, read by
        python3-icalendar in Debian's Python."""
        script = ("import sys, email, email.policy, icalendar\n"
                  "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
                  "parts = [p for p in m.walk() if p.get_content_type() == 'text/calendar']\n"
                  "cal = icalendar.Calendar.from_ical(parts[0].get_payload(decode=True))\n"
                  "ev = [c for c in cal.walk() if c.name == 'VEVENT'][0]\n"
                  "att = ev.get('attendee', [])\n"
                  "att = att if isinstance(att, list) else [att]\n"
                  "print(m['subject'])\n"
                  "print(cal.get('method'))\n"
                  "print(ev.get('uid'))\n"
                  "print(' '.join(sorted(str(a).lower().replace('mailto:', '') for a in att)))\n")
        run = subprocess.run(["/usr/bin/python3", "-c", script], input=unstuffed(raw), capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr.decode("latin-1")[-2000:] + unstuffed(raw).decode("latin-1")[-3000:])
        return run.stdout.decode("utf-8").splitlines()

    def delivered_to(self, address):
        def find():
            with self.sink.lock:
                for mail, rcpts, raw in self.sink.messages:
                    if rcpts == ["RCPT TO:<%s>" % address]:
                        return raw
            return None
        return wait_for(find, 90, "the message to %s at the sink" % address)

    def test_the_removed_attendee_gets_a_cancel_and_the_other_the_request(self):
        subject, method, uid, attendees = self.calendar_of(self.delivered_to("alice@remote.example"))
        self.assertEqual((subject, method), (self.SUBJECT, "REQUEST"))
        self.assertIn("alice@remote.example", attendees.split())
        # The cancellation names the event of the invitation.
        subject, method, cancelled_uid, attendees = self.calendar_of(self.delivered_to("bob@remote.example"))
        self.assertEqual((subject, method, cancelled_uid), ("Canceled: " + self.SUBJECT, "CANCEL", uid))
        self.assertIn("bob@remote.example", attendees.split())
        with self.sink.lock:
            self.assertEqual(sorted(r[0] for _, r, _ in self.sink.messages if r),
                             ["RCPT TO:<alice@remote.example>", "RCPT TO:<bob@remote.example>"])


class SMTPOutboundFilesToSmtpSink(unittest.TestCase):
    """Files of 0 bytes to 20 MB leave for Postfix's smtp-sink as the relay host; munpack takes
    them out of the messages it kept, and each has the bytes of the core server's data fork
    (sha256 of both). A Macintosh file (a resource fork besides its data) goes as AppleDouble:
    munpack keeps its data part and its AppleSingle-style header part, whose resource-fork entry
    has the bytes of the core server's resource fork. A contact (a form document of the contact
    form) goes as a vCard part that python3-vobject reads with the contact's name and phone; a
    calendar event as a text/calendar file that python3-icalendar reads with its summary, start,
    length and text; a document as a file of its bytes."""
    SIZES = [0, 1, 33792, 33793, 34305, 1048577, 20 * 1024 * 1024]
    MAC_DATA = 70000
    MAC_RESOURCE = "".join(chr(33 + (i * 7) % 94) for i in range(3000))
    DOCUMENT = 123457
    START = datetime.datetime(2027, 3, 10, 14, 30)
    AGENDA = "Agenda: budget; plans, and a back\\slash"

    @classmethod
    def setUpClass(cls):
        if not shutil.which("smtp-sink") or not shutil.which("munpack"):
            raise unittest.SkipTest("smtp-sink or munpack is not installed")
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-smtpfiles")
        cls.dumps = os.path.join(cls.tmp.name, "dumps")
        os.makedirs(cls.dumps)
        # smtp-sink drops its privileges to nobody, who writes the messages.
        os.chmod(cls.tmp.name, 0o755)
        shutil.chown(cls.dumps, "nobody")
        cls.sink_port = free_port()
        cls.sink = subprocess.Popen(["smtp-sink", "-u", "nobody", "-d", cls.dumps + "/%M.", "127.0.0.1:%d" % cls.sink_port,
                                     "16"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(lambda: harness.listening(cls.sink_port), 20, "smtp-sink", SCALE)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port((cls.sink_port,))
        cls.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP", "SMTP Submission", "SMTP Secure", "POP3"), taken=(cls.port, cls.sink_port))
        for line in ("listener SMTP.plain_port %d" % cls.port,
                     "field 110 1020 -1 text " + HOST,
                     "field 111 1202 -1 short 1",
                     "field 111 1203 -1 text 127.0.0.1:%d" % cls.sink_port):
            cls.stack.set(line)
        cls.message_id = int(cls.stack.set("queue demo files@remote.example Files of every size").split()[1])
        cls.files = {}
        for i, n in enumerate(cls.SIZES):
            name = "file%d-%d.bin" % (i, n)
            cls.files[name] = int(cls.stack.set("attach %d %s pattern %d" % (cls.message_id, name, n)).split()[1])
        cls.mac_file = int(cls.stack.set("attach %d macfile.bin pattern %d" % (cls.message_id, cls.MAC_DATA)).split()[1])
        cls.stack.set("data %d 13 %s" % (cls.mac_file, cls.MAC_RESOURCE))
        # A message attached to the message, holding a file and a message of its own, which holds
        # a file too.
        cls.outer = int(cls.stack.set("attach %d Forwarded-once message" % cls.message_id).split()[1])
        cls.outer_file = int(cls.stack.set("attach %d depth1.bin pattern 40000" % cls.outer).split()[1])
        cls.inner = int(cls.stack.set("attach %d Forwarded-twice message" % cls.outer).split()[1])
        cls.inner_file = int(cls.stack.set("attach %d depth2.bin pattern 70001" % cls.inner).split()[1])
        cls.contact = int(cls.stack.set("attach %d AnnLee form" % cls.message_id).split()[1])
        for line in ("8121 -1 short 105", "1006 -1 text Ann", "1014 -1 text Lee", "1007 -1 text +1 555 0100",
                     "1026 -1 text Chief Tester"):
            cls.stack.set("field %d %s" % (cls.contact, line))
        # A document (its content a data fork) and a calendar event (a form document of the
        # event form): the event starts at START, wall clock of the server's zone, given to the
        # store as seconds since 1904.
        cls.document = int(cls.stack.set("attach %d Report document %d" % (cls.message_id, cls.DOCUMENT)).split()[1])
        cls.event = int(cls.stack.set("attach %d Planning form" % cls.message_id).split()[1])
        start = int((cls.START - datetime.datetime(1904, 1, 1)).total_seconds())
        for line in ("8121 -1 short 161", "1001 -1 long %d" % start, "1002 -1 long 5400"):
            cls.stack.set("field %d %s" % (cls.event, line))
        cls.stack.set("data %d 6 %s" % (cls.event, cls.AGENDA))
        cls.unpacked_listing = None
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPMsg = 1\n")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)
        cls.sink.terminate()
        cls.sink.wait(timeout=30)

    @staticmethod
    def fork_digest(size):
        """sha256 of the data fork the core server holds: size bytes, each its offset modulo 251."""
        block = bytes(i % 251 for i in range(251 * 4096))
        h = hashlib.sha256()
        while size > 0:
            h.update(block[:size])
            size -= len(block)
        return h.hexdigest()

    def unpacked(self):
        """munpack's listing of the message smtp-sink kept ({file name: content type}) and the
        folder it wrote the files to; the message is unpacked once."""
        out = os.path.join(self.tmp.name, "unpacked")
        if type(self).unpacked_listing is None:
            def dumped():
                names = [os.path.join(self.dumps, f) for f in os.listdir(self.dumps)]
                return names if names and not any(self.queued_files()) else None
            wait_for(dumped, 180, "the message at smtp-sink")
            dumps = os.listdir(self.dumps)
            self.assertEqual(len(dumps), 1, dumps)
            os.makedirs(out)
            run = subprocess.run(["munpack", "-q", "-C", out, os.path.join(self.dumps, dumps[0])], check=True,
                                 capture_output=True)
            listing = {}
            for line in run.stdout.decode("latin-1").splitlines():
                name, _, kind = line.rpartition(" (")
                if name and kind.endswith(")"):
                    listing[name] = kind[:-1]
            type(self).unpacked_listing = listing
        return type(self).unpacked_listing, out

    def test_a_macintosh_file_keeps_both_forks(self):
        listing, out = self.unpacked()
        data = [n for n, t in listing.items() if n.startswith("macfile.bin") and t == "application/octet-stream"]
        header = [n for n, t in listing.items() if n.startswith("macfile.bin") and t == "application/applefile"]
        self.assertEqual((len(data), len(header)), (1, 1), listing)
        with open(os.path.join(out, data[0]), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), self.fork_digest(self.MAC_DATA))
        with open(os.path.join(out, header[0]), "rb") as f:
            double = f.read()
        # AppleDouble: magic, version, 16 filler bytes, the entry count, then {id, offset, length}
        # per entry; entry 2 is the resource fork.
        magic, version = struct.unpack(">II", double[:8])
        self.assertEqual((magic, version), (0x00051607, 0x00020000))
        count = struct.unpack(">H", double[24:26])[0]
        entries = {}
        for i in range(count):
            eid, offset, length = struct.unpack(">III", double[26 + 12 * i:38 + 12 * i])
            entries[eid] = double[offset:offset + length]
        self.assertIn(2, entries)
        self.assertEqual(hashlib.sha256(entries[2]).hexdigest(),
                         hashlib.sha256(self.MAC_RESOURCE.encode()).hexdigest())

    def test_files_of_attached_messages_two_deep_come_out_whole(self):
        listing, out = self.unpacked()
        for name, size in (("depth1.bin", 40000), ("depth2.bin", 70001)):
            with self.subTest(name):
                self.assertEqual(listing.get(name), "application/octet-stream", listing)
                with open(os.path.join(out, name), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), self.fork_digest(size))
        # Each file is inside its own message: the first attached message holds depth1.bin and
        # the second attached message, which holds depth2.bin.
        dump = os.path.join(self.dumps, os.listdir(self.dumps)[0])
        with open(dump, "rb") as f:
            top = email.message_from_binary_file(f, policy=email.policy.default)

        def attached(m, subject):
            for part in m.walk():
                if part.get_content_type() == "message/rfc822":
                    inner = part.get_payload(0)
                    if inner["subject"] == subject:
                        return inner
            return None

        def files(m):
            return sorted(p.get_filename() for p in m.walk() if p.get_filename() and p.get_content_type() != "message/rfc822")
        once = attached(top, "Forwarded-once")
        self.assertIsNotNone(once)
        twice = attached(once, "Forwarded-twice")
        self.assertIsNotNone(twice)
        self.assertEqual(files(twice), ["depth2.bin"])
        self.assertEqual(files(once), ["depth1.bin", "depth2.bin"])
        self.assertIn("Text of Forwarded-twice.", twice.get_body(preferencelist=("plain",)).get_content())

    def test_a_contact_goes_as_a_vcard(self):
        listing, out = self.unpacked()
        self.assertEqual(listing.get("AnnLee.vcf"), "text/directory", listing)
        with open(os.path.join(out, "AnnLee.vcf"), "rb") as f:
            text = f.read()
        # An independent reader: Debian's python3-vobject.
        script = ("import sys, vobject\n"
                  "card = vobject.readOne(sys.stdin.read())\n"
                  "print(card.fn.value)\n"
                  "print(card.n.value.family, card.n.value.given)\n"
                  "print(card.title.value)\n"
                  "print(' '.join(t.value for t in card.contents.get('tel', [])))\n")
        run = subprocess.run(["/usr/bin/python3", "-c", script], input=text, capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr.decode("latin-1") + text.decode("latin-1"))
        self.assertEqual(run.stdout.decode("utf-8").splitlines(), ["Ann Lee", "Lee Ann", "Chief Tester", "+1 555 0100"])

    def test_a_document_goes_as_a_file_of_its_bytes(self):
        listing, out = self.unpacked()
        self.assertEqual(listing.get("Report"), "application/octet-stream", listing)
        with open(os.path.join(out, "Report"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), self.fork_digest(self.DOCUMENT))

    def test_a_calendar_item_goes_as_a_calendar_file(self):
        listing, out = self.unpacked()
        names = [n for n, t in listing.items() if t == "text/calendar"]
        self.assertEqual(names, ["Planning.ics"], listing)
        with open(os.path.join(out, names[0]), "rb") as f:
            text = f.read()
        # An independent reader: Debian's python3-icalendar.
        script = ("import sys, icalendar\n"
                  "cal = icalendar.Calendar.from_ical(sys.stdin.buffer.read())\n"
                  "for e in cal.walk('VEVENT'):\n"
                  "    s, t = e.decoded('DTSTART'), e.decoded('DTEND')\n"
                  "    print(str(e.get('SUMMARY')))\n"
                  "    print(s.strftime('%Y-%m-%d %H:%M'))\n"
                  "    print(int((t - s).total_seconds()))\n"
                  "    print(str(e.get('DESCRIPTION')))\n")
        run = subprocess.run(["/usr/bin/python3", "-c", script], input=text, capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr.decode("latin-1") + text.decode("latin-1"))
        self.assertEqual(run.stdout.decode("utf-8").splitlines(),
                         ["Planning", self.START.strftime("%Y-%m-%d %H:%M"), "5400", self.AGENDA], text.decode("latin-1"))

    def test_munpack_extracts_every_file_byte_for_byte(self):
        listing, out = self.unpacked()
        for name in sorted(self.files):
            with self.subTest(name):
                path = os.path.join(out, name)
                self.assertTrue(os.path.exists(path), sorted(os.listdir(out)))
                self.assertEqual(listing.get(name), "application/octet-stream")
                with open(path, "rb") as f:
                    got = hashlib.sha256(f.read()).hexdigest()
                self.assertEqual(got, self.fork_digest(int(name.split("-")[1].split(".")[0])))

    def queued_files(self):
        """The files still in the store (the delivered message goes with its files)."""
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.stack.folder, "core-data", "coresrv.db"),
                             uri=True, timeout=10)
        try:
            return [i for i in list(self.files.values()) + [self.mac_file, self.contact, self.outer, self.document,
                                                            self.event]
                    if db.execute("SELECT COUNT(*) FROM objects WHERE id=?", (i,)).fetchone()[0] > 0]
        finally:
            db.close()


class RelayedBySwaksToSmtpSink(unittest.TestCase):
    """swaks submits a message, authenticated after STARTTLS, to an Internet recipient; the relay
    copy leaves for Postfix's smtp-sink as the relay host. What smtp-sink kept is its own lines,
    the gateway's trace lines and then every line swaks sent (taken from swaks's own transcript),
    byte for byte, except that 50,000-byte lines among them arrive broken into lines of at most
    998 octets (RFC 5322), each break a line end and a blank."""

    @classmethod
    def setUpClass(cls):
        if not shutil.which("smtp-sink") or not shutil.which("swaks"):
            raise unittest.SkipTest("smtp-sink or swaks is not installed")
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-swaks")
        cls.dumps = os.path.join(cls.tmp.name, "dumps")
        os.makedirs(cls.dumps)
        os.chmod(cls.tmp.name, 0o755)
        shutil.chown(cls.dumps, "nobody")
        cls.sink_port = free_port()
        cls.sink = subprocess.Popen(["smtp-sink", "-u", "nobody", "-d", cls.dumps + "/%M.",
                                     "127.0.0.1:%d" % cls.sink_port, "16"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(lambda: harness.listening(cls.sink_port), 20, "smtp-sink", SCALE)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port((cls.sink_port,))
        cls.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP", "SMTP Submission", "SMTP Secure", "POP3"), taken=(cls.port, cls.sink_port))
        for line in ("listener SMTP.plain_port %d" % cls.port,
                     "field 111 1524 -1 short 2",
                     "field 111 1525 -1 text server",
                     "field 110 1020 -1 text " + HOST,
                     "field 111 1202 -1 short 1",
                     "field 111 1203 -1 text 127.0.0.1:%d" % cls.sink_port):
            cls.stack.set(line)
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPMsg = 1\n")
        cls.stack.wait_listening(cls.port, "the SMTP listener")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)
        cls.sink.terminate()
        cls.sink.wait(timeout=30)

    def swaks(self, data):
        """Submits data (CR LF lines) with swaks; the lines swaks sent after DATA, from its
        transcript, without their CR LF."""
        path = os.path.join(self.tmp.name, "data-%d.eml" % len(os.listdir(self.tmp.name)))
        with open(path, "wb") as f:
            f.write(data)
        run = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.port, "--helo", "client.example",
                              "--tls", "--tls-verify", "--tls-ca-path", self.stack.ca_file, "--auth", "PLAIN",
                              "--auth-user", "demo", "--auth-password", "demo-pass",
                              "--from", "sender@client.example", "--to", "far@remote.example",
                              "--data", "@" + path, "--timeout", str(int(120 * SCALE))],
                             capture_output=True, timeout=300 * SCALE)
        out = run.stdout
        self.assertEqual(run.returncode, 0, out[-2000:])
        self.assertIn(b"<~  250 2.6.0", out)
        sent, inside = [], False
        for line in out.split(b"\n"):
            if line.startswith(b" ~> DATA"):
                inside = True
                continue
            if inside and line.startswith(b" ~> "):
                text = line[4:].rstrip(b"\r")
                if text == b".":
                    break
                sent.append(text)
        self.assertTrue(sent, out[-2000:])
        return sent

    def dumped(self, needle, ending):
        """The dump that holds needle, once it ends with ending: smtp-sink writes its file as the
        data comes (a file read while the relay still sends is a part of the message)."""
        def find():
            for name in os.listdir(self.dumps):
                with open(os.path.join(self.dumps, name), "rb") as f:
                    text = f.read()
                if needle in text and text.endswith(ending):
                    return text
            return None
        return wait_for(find, 120, "the relayed message at smtp-sink")

    def test_the_relay_copy_is_what_swaks_sent_after_the_trace_lines(self):
        long_line = bytes(ord("a") + i % 26 for i in range(50000))
        cases = [
            ("short lines", [b"Hello far,", b".a line that begins with a dot", b"..and one with two", b".\t",
                             b"", b"trailing blanks   ", b"last line"]),
            ("50,000-byte lines", [long_line, b"." + long_line[1:], b"between", long_line.upper(), b"last line"]),
        ]
        for what, body in cases:
            with self.subTest(what):
                subject = "Relayed by swaks: %s %d" % (what, os.getpid())
                head = [b"From: Sender <sender@client.example>", b"To: <far@remote.example>",
                        b"Subject: " + subject.encode(), b"Message-ID: <%d.%d@client.example>" % (os.getpid(), len(body)),
                        b""]
                lines = head + body
                sent = self.swaks(b"".join(l + b"\r\n" for l in lines))
                # swaks sent the lines as they are, a leading dot doubled, and an empty line
                # before its end mark.
                self.assertEqual(sent, [b"." + l if l.startswith(b".") else l for l in lines] + [b""])
                # Complete: the last line, swaks's empty line before its end mark and smtp-sink's
                # own empty line at the end of its file.
                dump = self.dumped(subject.encode(), b"\n" + body[-1] + b"\n\n\n")
                # smtp-sink keeps each line with LF, the transparency dot taken off, and ends its
                # file with an empty line. No line of the client's begins with a blank: taking out
                # each break's LF and blank gives its text back.
                client = b"".join((l[1:] if l.startswith(b".") else l) + b"\n" for l in sent) + b"\n"
                at = dump.find(b"\n" + head[0] + b"\n") + 1
                self.assertGreater(at, 0, dump[:2000])
                self.assertEqual(dump[at:].replace(b"\n ", b""), client, dump[-300:])
                self.assertLessEqual(max(len(l) for l in dump[at:].split(b"\n")), 998)
                own = dump[:at].split(b"\n")
                self.assertEqual(own[-1], b"")
                own = own[:-1]
                # smtp-sink's own lines (its X- lines and its Received field), then the gateway's
                # trace field: one Received field, its continuations indented.
                at = next(k for k, l in enumerate(own)
                          if l.startswith(b"Received: ") and k + 1 < len(own) and b"by smtp-sink" in own[k + 1])
                self.assertTrue(all(l.startswith(b"X-") for l in own[:at]), own)
                k = at + 1
                while k < len(own) and own[k][:1] in (b"\t", b" "):
                    k += 1
                trace = own[k:]
                self.assertTrue(trace and trace[0].startswith(b"Received: from "), own)
                self.assertIn(b"client.example", b"".join(trace))
                self.assertTrue(all(l[:1] in (b"\t", b" ") for l in trace[1:]), trace)


if __name__ == "__main__":
    unittest.main()
