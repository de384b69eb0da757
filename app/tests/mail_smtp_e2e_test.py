#!/usr/bin/env python3
"""Mail both ways end to end, as the README starts it (bash scripts/run.sh on a temporary folder
and free ports, the relay host moved to the port of an aiosmtpd sink of this test, nothing changed
by hand): swaks on the plain SMTP port and smtplib on the submission port (STARTTLS, AUTH PLAIN
answered "334 " before the credentials) send a plain message, an HTML message with an inline
picture, a message with a 5 MB attachment and a calendar invitation to demo and alice; poplib (as
demo) and imaplib (as alice) read them back over TLS, and Python's email package finds each
subject, text, picture and attachment (by sha256); the implicit-TLS port takes alice's mail.
demo's mail to outside addresses reaches the sink signed with the demo domain's DKIM key
(python3-dkim verifies it against the seed's key), both a message the gateway writes and one
relayed from the submission port; a recipient the sink refuses with 550 comes back as a report in
demo's INBOX naming it, and a sender of another domain gets its report at the sink from <>. A "."
line ended by a bare LF does not end the data; relaying without AUTH is refused with 5xx; a second
run command on the same folder says so and stops. Mail sent while the sink is down is delivered
after SIGTERM and the run command again; the store passes its integrity check and no crash file is
left. The README's sink shows the mail of its outgoing swaks example, and its incoming one reaches
demo and alice.

Usage: mail_smtp_e2e_test.py <source folder> <build folder>
"""
import base64
import email
import email.message
import email.policy
import hashlib
import imaplib
import os
import poplib
import re
import shutil
import smtplib
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

SOURCE_ARG, BUILD_ARG = sys.argv[1:3]
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "app", "tests"))
import mail_e2e_test as road  # noqa: E402  (takes the two arguments)

harness = road.harness
SCALE = road.SCALE

try:
    import dkim
except ImportError:
    dkim = None
try:
    from aiosmtpd.controller import Controller
except ImportError:
    Controller = None

# The services' places after ZR_PORT_BASE (scripts/run.sh).
SMTP, POP3_TLS, IMAP4_TLS, SUBMISSION, SMTP_TLS = 1, 3, 5, 9, 10
USERS = {"demo": "demo-pass", "alice": "Wonder1and"}
TO = ["demo@demo.example", "alice@demo.example"]
# The gateway account's Mailbox in the seed: its outbound queue.
GATEWAY_MAILBOX = 101
FIVE_MB = bytes((i * 7 + i // 251) % 256 for i in range(5 << 20))


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


def tiny_png():
    """A 4 x 4 PNG picture (red and blue rows)."""
    rows = b"".join(b"\0" + (b"\xff\0\0" if y % 2 else b"\0\0\xff") * 4 for y in range(4))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PICTURE = tiny_png()


def messages(sender, tag):
    """The four kinds of message, each {kind: (message bytes, subject, text, files by name)}."""
    out = {}

    def head(m, subject):
        m["From"] = sender
        m["To"] = ", ".join(TO)
        m["Subject"] = subject
        m["Message-ID"] = "<%s.%s@example.org>" % (subject.replace(" ", "."), os.getpid())
        return m

    subject = "Plain note %s" % tag
    m = head(email.message.EmailMessage(), subject)
    text = "A plain note from %s.\nSecond line, with a dot:\n.\nLast line.\n" % tag
    m.set_content(text)
    out["plain"] = (m, subject, "Second line, with a dot:", {})

    subject = "Picture inline %s" % tag
    m = head(email.message.EmailMessage(), subject)
    m.set_content("The picture is in the HTML part (%s).\n" % tag)
    m.add_alternative("<html><body><p>Inline picture of %s:</p><img src=\"cid:pic@example.org\"></body></html>\n"
                      % tag, subtype="html")
    m.get_payload()[1].add_related(PICTURE, maintype="image", subtype="png", cid="<pic@example.org>",
                                   filename="dot.png", disposition="inline")
    # The core server keeps one body: the HTML one, from which the readers' plain text is made.
    out["html"] = (m, subject, "Inline picture of %s:" % tag, {"dot.png": PICTURE})

    subject = "Five megabytes %s" % tag
    m = head(email.message.EmailMessage(), subject)
    m.set_content("The attachment holds 5 MB (%s).\n" % tag)
    m.add_attachment(FIVE_MB, maintype="application", subtype="octet-stream", filename="five.bin")
    out["big"] = (m, subject, "The attachment holds 5 MB", {"five.bin": FIVE_MB})

    subject = "Invitation %s" % tag
    m = head(email.message.EmailMessage(), subject)
    m.set_content("You are invited to the road review (%s).\n" % tag)
    uid = "road-review-%s-%d@example.org" % (tag, os.getpid())
    calendar = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Road test//EN\r\nMETHOD:REQUEST\r\n"
                "BEGIN:VEVENT\r\nUID:%s\r\nDTSTAMP:20261201T090000Z\r\nDTSTART:20270115T100000Z\r\n"
                "DTEND:20270115T110000Z\r\nSUMMARY:Road review %s\r\nORGANIZER:mailto:%s\r\n"
                "ATTENDEE;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:demo@demo.example\r\n"
                "ATTENDEE;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:alice@demo.example\r\n"
                "END:VEVENT\r\nEND:VCALENDAR\r\n") % (uid, tag, sender)
    m.add_alternative(calendar, subtype="calendar", params={"method": "REQUEST"})
    out["calendar"] = (m, subject, "You are invited to the road review", {})
    for kind, (m, subject, text, files) in out.items():
        out[kind] = (m.as_bytes(policy=email.policy.SMTP), subject, text, files)
    return out


class SinkHandler:
    """The relay host: keeps each message as it came, refuses "refused@..." with 550."""

    def __init__(self):
        self.lock = threading.Lock()
        self.received = []  # (MAIL FROM, [RCPT TO], data)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("refused@"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.received.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        return "250 2.0.0 OK"

    def find(self, needle):
        with self.lock:
            for m in self.received:
                if needle in m[2]:
                    return m
        return None


class Sink:
    def __init__(self, port):
        self.port = port
        self.handler = SinkHandler()
        self.controller = None

    def start(self):
        # Debian's aiosmtpd cuts lines at 1,001 bytes by default, as RFC 5321 allows.
        self.controller = Controller(self.handler, hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def find(self, needle):
        return self.handler.find(needle)

    def stop(self):
        if self.controller is not None:
            self.controller.stop()
            self.controller = None


class RelayRoad(road.Road):
    """The run command with its relay host on the test's sink (ZR_RELAY_PORT) and the seed's
    refusal of logins in clear kept."""

    def __init__(self, folder, relay_port, **kw):
        super().__init__(folder, clear_logins=False, verbose=True, **kw)
        self.relay_port = relay_port

    def env(self):
        env = super().env()
        env["ZR_RELAY_PORT"] = str(self.relay_port)
        return env

    def start(self, attempts=5):
        super().start(attempts)
        for place in (SMTP, SUBMISSION, SMTP_TLS):
            wait_for(lambda: harness.listening(self.port(place)), 60, "the SMTP listener at %d" % self.port(place))

    def tls(self):
        return ssl.create_default_context(cafile=os.path.join(self.folder, "coresrv-data", "ca.server.pem"))

    def control(self, line):
        return harness.control(os.path.join(self.folder, "coresrv.ctl"), line)


def readme_block(after):
    """The lines of the README's first sh block after the text after."""
    with open(os.path.join(road.SOURCE, "README.md")) as f:
        readme = f.read()
    block = re.search(re.escape(after) + r".*?```sh\n(.*?)```", readme, re.S)
    return [l for l in block.group(1).splitlines() if l.strip()] if block else []


class ReadmeMailExamples(unittest.TestCase):
    """The README's sink and its swaks example per direction, run as written but for the ports and
    the run command's folder."""

    def test_the_readme_sink_shows_mail_the_swaks_examples_send(self):
        for tool in ("swaks",):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")
        sink_lines = readme_block("**Mail in and out.**")
        self.assertEqual(len(sink_lines), 1, sink_lines)
        self.assertIn("python3 -m aiosmtpd -n -l 127.0.0.1:2526", sink_lines[0])
        commands = readme_block("One example per direction")
        self.assertEqual([c.split()[0] for c in commands], ["swaks", "swaks"])
        self.assertIn("localhost:2525", commands[0])
        self.assertIn("localhost:2587", commands[1])
        holder = tempfile.TemporaryDirectory(prefix="zaruvevu-smtp-readme")
        self.addCleanup(holder.cleanup)
        tmp = holder.name
        relay = harness.free_port()
        run = RelayRoad(os.path.join(tmp, "run"), relay)
        os.makedirs(run.folder)
        self.addCleanup(run.stop)
        run.start()
        # The sink in its terminal (unbuffered here, as a terminal's output is by lines).
        out_path = os.path.join(tmp, "sink.out")

        def shown():
            with open(out_path, "rb") as f:
                return f.read()
        out = open(out_path, "wb")
        self.addCleanup(out.close)
        sink = subprocess.Popen(["bash", "-c", sink_lines[0].replace("2526", str(relay))], cwd=tmp, stdout=out,
                                stderr=subprocess.STDOUT, env=dict(os.environ, PYTHONUNBUFFERED="1"))

        def stop_sink():
            sink.terminate()
            sink.wait(60)
        self.addCleanup(stop_sink)
        wait_for(lambda: sink.poll() is not None or harness.listening(relay), 60, "the README's sink")
        self.assertIsNone(sink.poll(), shown())
        moved = {"2525": run.port(SMTP), "2587": run.port(SUBMISSION)}
        for command in commands:
            here = re.sub(r"localhost:(2525|2587)\b", lambda p: "localhost:%d" % moved[p.group(1)], command)
            here = here.replace("build/", run.folder + "/")
            with self.subTest(command=command):
                r = subprocess.run(["bash", "-c", here], cwd=tmp, capture_output=True, timeout=120 * SCALE)
                said = r.stdout.decode(errors="replace")
                self.assertEqual(r.returncode, 0, said[-2000:] + r.stderr.decode(errors="replace"))
                self.assertRegex(said, r"<[-~]  250 2\.6\.0 [0-9A-F]{8} Message accepted")
        # The first reached demo and alice, the second is on the sink's terminal.
        for user in ("demo", "alice"):
            m = imaplib.IMAP4_SSL("127.0.0.1", run.port(IMAP4_TLS), ssl_context=run.tls(), timeout=60 * SCALE)
            try:
                m.login(user, USERS[user])
                m.select("INBOX", readonly=True)
                typ, data = m.search(None, "SUBJECT", '"Hello demo"')
                self.assertEqual((typ, len(data[0].split())), ("OK", 1), user)
            finally:
                m.logout()
        text = wait_for(lambda: b"Subject: Hello from demo" in shown() and shown(), 120,
                        "the outgoing message on the sink's terminal")
        self.assertIn(b"someone@remote.example", text)
        self.assertIn(b"DKIM-Signature:", text)


class MailBothWays(unittest.TestCase):
    def setUp(self):
        if Controller is None:
            self.skipTest("python3-aiosmtpd is not installed")
        for tool in ("swaks", "openssl"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-smtp-e2e")
        self.addCleanup(self.tmp.cleanup)
        self.sink = Sink(harness.free_port())
        self.addCleanup(self.sink.stop)
        self.sink.start()
        self.road = RelayRoad(os.path.join(self.tmp.name, "run"), self.sink.port)
        os.makedirs(self.road.folder)
        self.addCleanup(self.road.stop)
        self.road.start()

    # Clients.

    def submission(self, user="demo"):
        s = smtplib.SMTP("127.0.0.1", self.road.port(SUBMISSION), local_hostname="client.example", timeout=120 * SCALE)
        s.ehlo()
        s.starttls(context=self.road.tls())
        s.ehlo()
        # AUTH PLAIN without an initial response: the server asks with "334 " and an empty
        # challenge, and the credentials follow on their own line.
        challenges = []

        def plain(challenge=None):
            challenges.append(challenge)
            return "\0%s\0%s" % (user, USERS[user])
        code, text = s.auth("PLAIN", plain, initial_response_ok=False)
        self.assertEqual(code, 235, text)
        self.assertEqual(challenges, [b""])
        return s

    def pop3_messages(self, user="demo"):
        p = poplib.POP3_SSL("127.0.0.1", self.road.port(POP3_TLS), context=self.road.tls(), timeout=120 * SCALE)
        try:
            p.user(user)
            p.pass_(USERS[user])
            out = []
            for i in range(len(p.list()[1])):
                _, lines, octets = p.retr(i + 1)
                out.append(b"\r\n".join(lines) + b"\r\n")
            return out
        finally:
            p.quit()

    def imap_messages(self, user, *search):
        m = imaplib.IMAP4_SSL("127.0.0.1", self.road.port(IMAP4_TLS), ssl_context=self.road.tls(),
                              timeout=120 * SCALE)
        try:
            m.login(user, USERS[user])
            typ, _ = m.select("INBOX", readonly=True)
            self.assertEqual(typ, "OK")
            typ, data = m.search(None, *(search or ("ALL",)))
            self.assertEqual(typ, "OK")
            out = []
            for n in data[0].split():
                typ, data = m.fetch(n, "(BODY.PEEK[])")
                self.assertEqual(typ, "OK")
                out.append([i for i in data if isinstance(i, tuple)][0][1])
            return out
        finally:
            m.logout()

    # The inbound road.

    def send_inbound(self):
        """swaks on the plain port, smtplib on the submission port; {subject: (text, files)}."""
        sent = {}
        for kind, (raw, subject, text, files) in messages("Someone <someone@example.org>", "by swaks").items():
            path = os.path.join(self.tmp.name, kind + ".eml")
            with open(path, "wb") as f:
                f.write(raw)
            r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.road.port(SMTP)),
                                "--helo", "client.example", "--from", "someone@example.org", "--to", ",".join(TO),
                                "--data", "@" + path, "--timeout", str(int(120 * SCALE)), "--suppress-data"],
                               capture_output=True, timeout=300 * SCALE)
            out = r.stdout.decode(errors="replace")
            self.assertEqual(r.returncode, 0, out[-3000:] + r.stderr.decode(errors="replace"))
            self.assertRegex(out, r"<[-~]  250 2\.6\.0 [0-9A-F]{8} Message accepted", out[-2000:])
            sent[subject] = (text, files)
        s = self.submission()
        try:
            for kind, (raw, subject, text, files) in messages("Demo <demo@demo.example>", "by smtplib").items():
                self.assertEqual(s.sendmail("demo@demo.example", TO, raw), {})
                sent[subject] = (text, files)
        finally:
            s.quit()
        return sent

    def check_read_back(self, raws, sent, who):
        got = {}
        for raw in raws:
            m = parse(raw)
            if str(m["Subject"]) in sent:
                got[str(m["Subject"])] = m
        self.assertEqual(sorted(got), sorted(sent), who)
        for subject, (text, files) in sent.items():
            with self.subTest(who=who, subject=subject):
                m = got[subject]
                body = m.get_body(("plain", "html"))
                self.assertIsNotNone(body)
                self.assertIn(text, body.get_content())
                found = {}
                for part in m.walk():
                    if part.is_multipart():
                        continue
                    data = part.get_payload(decode=True)
                    for name, want in files.items():
                        if data is not None and hashlib.sha256(data).digest() == hashlib.sha256(want).digest():
                            found[name] = part.get_filename()
                self.assertEqual(sorted(found), sorted(files), "the files by sha256")
                if "dot.png" in files:
                    html = m.get_body(("html",))
                    self.assertIsNotNone(html)
                    self.assertIn("Inline picture of", html.get_content())
                if subject.startswith("Invitation"):
                    tag = subject[len("Invitation "):]
                    calendars = [p for p in m.walk() if p.get_content_type() == "text/calendar"]
                    self.assertTrue(calendars, "a text/calendar part")
                    ical = calendars[0].get_payload(decode=True).decode("utf-8", "replace")
                    self.assertIn("BEGIN:VEVENT", ical)
                    self.assertIn("Road review " + tag, ical.replace("\r\n ", ""))

    def check_bare_lf_dot_and_relay_refusal(self):
        # A "." line ended by a bare LF is message text; only CR LF "." CR LF ends the data.
        s = socket.create_connection(("127.0.0.1", self.road.port(SMTP)), timeout=60 * SCALE)
        f = s.makefile("rb")

        def reply():
            lines = []
            while True:
                line = f.readline()
                self.assertTrue(line, "the server closed: %r" % lines)
                lines.append(line)
                if line[3:4] != b"-":
                    return b"".join(lines)
        self.assertTrue(reply().startswith(b"220"))
        for command, code in ((b"EHLO client.example", b"250"), (b"MAIL FROM:<someone@example.org>", b"250"),
                              (b"RCPT TO:<demo@demo.example>", b"250"),
                              (b"RCPT TO:<far@remote.example>", b"5"), (b"DATA", b"354")):
            s.sendall(command + b"\r\n")
            answer = reply()
            self.assertTrue(answer.startswith(code), (command, answer))
        s.sendall(b"Subject: Bare LF dot\r\n\r\nbefore the dot\r\n.\nstill in the message\r\n.\r\nQUIT\r\n")
        answer = reply()
        self.assertTrue(answer.startswith(b"250 2.6.0"), answer)
        self.assertTrue(reply().startswith(b"221"))
        s.close()
        raws = [r for r in self.pop3_messages() if b"Subject: Bare LF dot" in r]
        self.assertEqual(len(raws), 1)
        text = parse(raws[0]).get_body(("plain",)).get_content()
        self.assertIn("before the dot", text)
        self.assertIn("still in the message", text)
        # Relaying without AUTH: refused with 5xx on the plain port (above) and on the submission
        # port after STARTTLS; with AUTH it is taken (the outbound cases).
        s = smtplib.SMTP("127.0.0.1", self.road.port(SUBMISSION), local_hostname="client.example", timeout=60 * SCALE)
        try:
            s.starttls(context=self.road.tls())
            s.ehlo()
            with self.assertRaises((smtplib.SMTPRecipientsRefused, smtplib.SMTPSenderRefused)) as cm:
                s.sendmail("someone@example.org", ["far@remote.example"], b"Subject: no\r\n\r\nno\r\n")
            codes = [c for c, _ in cm.exception.recipients.values()] if hasattr(cm.exception, "recipients") \
                else [cm.exception.smtp_code]
            self.assertTrue(all(500 <= c < 600 for c in codes), codes)
        finally:
            s.close()

    def check_implicit_tls(self):
        """The implicit-TLS port: the handshake first (the certificate verifies), then AUTH LOGIN."""
        s = smtplib.SMTP_SSL("127.0.0.1", self.road.port(SMTP_TLS), local_hostname="client.example",
                             context=self.road.tls(), timeout=60 * SCALE)
        try:
            self.assertEqual(s.ehlo()[0], 250)
            s.user, s.password = "alice", USERS["alice"]
            self.assertEqual(s.auth("LOGIN", s.auth_login)[0], 235)
            self.assertEqual(s.sendmail("alice@demo.example", ["demo@demo.example"],
                                        b"Subject: Over implicit TLS\r\n\r\nfrom alice\r\n"), {})
        finally:
            s.quit()
        raws = self.imap_messages("demo", "SUBJECT", '"Over implicit TLS"')
        self.assertEqual(len(raws), 1)
        self.assertIn("from alice", parse(raws[0]).get_body(("plain",)).get_content())

    # The outbound road.

    def dkim_dns(self):
        """The TXT record of the seed's DKIM key of demo.example (selector "demo"), made from the
        private key in the store with openssl."""
        rows = self.road.query("SELECT d.bytes FROM data d JOIN objects o ON o.id = d.object WHERE o.name = ?",
                               "demo-demo.example.dkim")
        self.assertEqual(len(rows), 1)
        der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=bytes(rows[0][0]),
                             capture_output=True, check=True).stdout
        record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)
        return lambda name, timeout=5: record if name == b"demo._domainkey.demo.example." else None

    def report_for(self, address):
        def find():
            for raw in self.imap_messages("demo", "TEXT", address):
                return raw
            return None
        return parse(wait_for(find, 120, "the failure report naming %s in demo's INBOX" % address))

    def check_outbound(self, tag):
        # demo's mail written by the gateway (sent from a core-server client: the stand-in's
        # queue line) leaves signed; python3-dkim verifies it against the seed's key, and not
        # once its body is changed.
        subject = "Signed outbound %s" % tag
        self.assertTrue(self.road.control("queue demo far@remote.example %s" % subject).startswith("ok "))
        mail_from, rcpts, data = wait_for(lambda: self.sink.find(subject.encode()), 120, "the signed message")
        self.assertEqual((mail_from, rcpts), ("demo@demo.example", ["far@remote.example"]))
        self.assertIn(b"DKIM-Signature:", data)
        dns = self.dkim_dns()
        if dkim is not None:
            self.assertTrue(dkim.verify(data, dnsfunc=dns))
            head, sep, body = data.partition(b"\r\n\r\n")
            self.assertFalse(dkim.verify(head + sep + body.replace(b"Queued", b"Forged"), dnsfunc=dns))
        self.assertEqual(parse(data)["Subject"], subject)

        # demo on the submission port: one recipient the sink takes, one it refuses with 550.
        subject = "Submitted outbound %s" % tag
        s = self.submission()
        try:
            # A trace field of the client's own and a field given twice: the signature leaves
            # them out, and verifies all the same.
            raw = ("Received: from laptop.example by client.example; Wed, 16 Dec 2026 10:00:00 +0000\r\n"
                   "From: Demo <demo@demo.example>\r\nTo: far@remote.example, refused@remote.example\r\n"
                   "Subject: %s\r\nMessage-ID: <submitted.%d@demo.example>\r\nComments: one\r\n"
                   "Comments: two\r\n\r\nHello far,\r\n.a line that begins with a dot\r\nbye\r\n"
                   % (subject, os.getpid())).encode()
            self.assertEqual(s.sendmail("demo@demo.example", ["far@remote.example", "refused@remote.example"], raw), {})
        finally:
            s.quit()
        mail_from, rcpts, data = wait_for(lambda: self.sink.find(subject.encode()), 120, "the submitted message")
        self.assertEqual((mail_from, rcpts), ("demo@demo.example", ["far@remote.example"]))
        self.assertTrue(data.startswith(b"Received: "), data[:300])
        m = parse(data)
        self.assertEqual(m["Subject"], subject)
        self.assertIn(".a line that begins with a dot", m.get_body(("plain",)).get_content())
        # Relayed as the client wrote it, and signed for demo's domain on its way.
        self.assertTrue(data.endswith(raw.partition(b"\r\n\r\n")[2]), data[-300:])
        self.assertEqual(data.count(b"DKIM-Signature:"), 1)
        if dkim is not None:
            self.assertTrue(dkim.verify(data, dnsfunc=dns))
            self.assertFalse(dkim.verify(data.replace(b"Hello far", b"Hello there"), dnsfunc=dns))
            self.assertFalse(dkim.verify(data.replace(b"Subject: Submitted", b"Subject: Changed"), dnsfunc=dns))
        report = self.report_for("refused@remote.example")
        text = report.get_body(("plain",)).get_content()
        self.assertIn("refused@remote.example", text)
        self.assertIn("Recipient address rejected", text)
        self.assertNotIn("far@remote.example", text)

        # A sender of another domain (a client relaying as demo): the report goes out to it, from
        # the null sender, so that no report answers a report.
        subject = "Outside sender %s" % tag
        s = self.submission()
        try:
            self.assertEqual(s.sendmail("sender@client.example", ["refused@remote.example"],
                                        ("From: sender@client.example\r\nTo: refused@remote.example\r\n"
                                         "Subject: %s\r\n\r\nfor nobody\r\n" % subject).encode()), {})
        finally:
            s.quit()
        mail_from, rcpts, data = wait_for(
            lambda: next((m for m in self.sink.handler.received if m[1] == ["sender@client.example"]), None), 120,
            "the report to the outside sender")
        self.assertEqual(mail_from, "<>")
        report = parse(data)
        self.assertTrue(str(report["From"]).lower().startswith("mailer-daemon@"), report["From"])
        self.assertIn("refused@remote.example", report.get_body(("plain",)).get_content())

    def test_mail_flows_both_ways_and_waits_for_the_sink_across_a_restart(self):
        road_ = self.road
        self.check_outbound("one")

        # The sink goes down: demo's mail waits in the gateway's Mailbox, delayed.
        self.sink.stop()
        subject = "Sent while the sink was down"
        s = self.submission()
        try:
            self.assertEqual(s.sendmail("demo@demo.example", ["later@remote.example"],
                                        ("From: demo@demo.example\r\nTo: later@remote.example\r\nSubject: %s\r\n\r\n"
                                         "Kept until the sink is back.\r\n" % subject).encode()), {})
        finally:
            s.quit()
        wait_for(lambda: re.search(r"queued message \d+ requeued for 60 seconds", road_.log()), 120,
                 "the delivery to find the sink down and delay the message")

        # Inbound while it waits.
        sent = self.send_inbound()
        self.check_read_back(self.pop3_messages("demo"), sent, "demo over POP3")
        self.check_read_back(self.imap_messages("alice"), sent, "alice over IMAP4")
        self.check_bare_lf_dot_and_relay_refusal()
        self.check_implicit_tls()

        # A second run command on the same folder says so and stops; the first one serves on.
        second = RelayRoad(road_.folder, self.sink.port, core_port=road_.core_port, base=road_.base, name="second")
        proc = second.launch()
        try:
            proc.wait(120 * SCALE)
        finally:
            second.log_file.close()
            second.log_file = None
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("the run command is already running in %s" % road_.folder, second.log())
        self.assertEqual(len(self.imap_messages("alice", "SUBJECT", '"Plain note by swaks"')), 1)

        # SIGTERM, a sound store, the sink back, the run command again: the waiting mail goes out.
        self.assertIsNone(self.sink.find(subject.encode()))
        road_.stop()
        self.assertIn("Zirodozi Riravove shutting down.", road_.log())
        self.assertEqual(road_.query("PRAGMA integrity_check"), [("ok",)])
        self.sink.start()
        road_.start()
        # The message is still held for the seed's minute from its failed try (the store kept the
        # delay across the restart); the stand-in's clock ends the delay now, and the gateway's
        # queue is told as when the minute has passed (coresrv's own test waits out a short delay).
        self.assertRegex(road_.control("holds end"), r"^ok [01]$")
        mail_from, rcpts, data = wait_for(lambda: self.sink.find(subject.encode()), 120,
                                          "the message sent while the sink was down")
        self.assertEqual(rcpts, ["later@remote.example"])
        self.assertIn(b"Kept until the sink is back.", data)
        # Sent once (the gateway's Mailbox, its queue, is empty again); and what came in before the
        # restart is still there.
        wait_for(lambda: road_.query("SELECT COUNT(*) FROM objects WHERE parent = ?", GATEWAY_MAILBOX) == [(0,)], 60,
                 "the gateway's queue to empty")
        self.assertEqual(sum(1 for m in self.sink.handler.received if subject.encode() in m[2]), 1)
        self.check_read_back(self.imap_messages("alice"), sent, "alice over IMAP4 after the restart")

        road_.stop()
        self.assertEqual(road_.query("PRAGMA integrity_check"), [("ok",)])
        self.assertEqual(road.crash_files(self.tmp.name), [])
        self.assertEqual(road_.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
