#!/usr/bin/env python3
"""Attachments keep their bytes from SMTP in to IMAP4 out: a file comes back from FETCH as the
octets its sender sent, whatever type its name suggests (a ".txt" file sent as
application/octet-stream with bare LF line ends, a lone CR, a NUL and no last line end), binary
files as they were, a text file with its own line ends. Python's smtplib delivers on the plain
SMTP port, imaplib reads the message back; loopback, free ports, a temp folder.

Usage: imap4_attachment_bytes_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email
import email.policy
import imaplib
import os
import smtplib
import sys
import tempfile
import unittest
from email.message import EmailMessage

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

# (file name, the type the sender gives it, its bytes)
FILES = [
    ("notes.txt", "application/octet-stream", b"line one\nline two\r\nlone\rcarriage\nNUL\x00here\nno last line end"),
    ("unix.txt", "application/octet-stream", b"first\nsecond\nthird\n"),
    ("readme.txt", "text/plain", b"Read me.\r\nTwo lines, no last line end."),
    ("table.csv", "application/octet-stream", b"a,b\n1,2\n"),
    ("blob.bin", "application/octet-stream", bytes(range(256)) * 4),
    ("image.png", "application/octet-stream", b"\x89PNG\r\n\x1a\n" + bytes(range(200))),
]


class AttachmentBytes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-attachment-bytes")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.smtp_port = harness.free_port()
        others = tuple(p for p in cls.stack.IMAP4_OTHER_PORTS if p != "SMTP")
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\n",
                                         extra=(cls.stack.port_line("SMTP", cls.smtp_port),), other_ports=others)
        cls.stack.wait_listening(cls.smtp_port, "the SMTP listener")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def fetch_by_subject(self, subject):
        """The message of that subject in demo's INBOX, parsed, once it has arrived."""
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        self.addCleanup(m.logout)
        self.assertEqual(m.login("demo", "demo-pass")[0], "OK")

        def found():
            m.select("INBOX", readonly=True)
            typ, data = m.search(None, "SUBJECT", '"%s"' % subject)
            return data[0].split() if typ == "OK" and data[0] else None

        numbers = self.stack.wait_for(found, 30, "the delivered message")
        typ, data = m.fetch(numbers[-1], "(BODY.PEEK[])")
        self.assertEqual(typ, "OK", data)
        return email.message_from_bytes(data[0][1], policy=email.policy.default)

    def test_files_come_back_as_sent(self):
        msg = EmailMessage()
        msg["From"] = "sender@example.org"
        msg["To"] = "demo@demo.example"
        msg["Subject"] = "Files as sent"
        msg.set_content("The files are attached.\n")
        for name, kind, data in FILES:
            main, sub = kind.split("/")
            if main == "text":
                # A text part of its own line ends, sent as it is (quoted-printable keeps them).
                msg.add_attachment(data, maintype=main, subtype=sub, filename=name, cte="quoted-printable")
            else:
                msg.add_attachment(data, maintype=main, subtype=sub, filename=name)
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30 * SCALE) as s:
            s.send_message(msg)
        back = self.fetch_by_subject("Files as sent")
        got = {p.get_filename(): p.get_payload(decode=True) for p in back.iter_attachments()}
        for name, kind, data in FILES:
            with self.subTest(name=name, kind=kind):
                self.assertIn(name, got, sorted(got))
                self.assertEqual(got[name], data)


if __name__ == "__main__":
    unittest.main()
