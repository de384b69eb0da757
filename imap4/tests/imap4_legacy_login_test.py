#!/usr/bin/env python3
"""Logins from clients that do not speak UTF-8, through the running gateway: an IMAP4 LOGIN (and an
SMTP AUTH, which shares the step) whose password is in the site's default character set (system
profile field 7018: Windows-1252, then Shift_JIS) or whose user name is in the program's own code
page is converted to UTF-8 before it goes to the core server; text already in UTF-8 passes as it
is, and a user name that no character set makes a known user fails cleanly. Clients: Python's
imaplib with the password as a literal of 8-bit bytes, smtplib, and a raw socket for a user name
literal.

Usage: imap4_legacy_login_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import imaplib
import os
import smtplib
import socket
import ssl
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

# Users whose names and passwords are not plain ASCII, as the core server keeps them (UTF-8).
LENA = ("lena", "Grüße-1")
JUERGEN = ("jürgen", "Kennwort-1")
TARO = ("taro", "パス-1")
EXTRA_USERS = """
object 9101 0 DESKTOP Lena's desktop
object 9102 9101 MAILBOX Mailbox
object 9111 0 DESKTOP Juergen's desktop
object 9112 9111 MAILBOX Mailbox
object 9121 0 DESKTOP Taro's desktop
object 9122 9121 MAILBOX Mailbox
user lena Grüße-1 9101
user jürgen Kennwort-1 9111
user taro パス-1 9121
"""


class Gateway:
    """coresrv with the extra users and the site's default character set, and the gateway."""

    def __init__(self, site_charset):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-legacy-login")
        with open(FIXTURE, encoding="utf-8") as f:
            seed = f.read()
        seed = seed.replace("profile zaruvevu 7018 -1 short 0", "profile zaruvevu 7018 -1 short %d" % site_charset)
        fixture = os.path.join(self.tmp.name, "fixture.txt")
        with open(fixture, "w", encoding="utf-8") as f:
            f.write(seed + EXTRA_USERS)
        self.stack = harness.Stack(self.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        self.stack.start_core()
        # Refused logins of the tests must not block the loopback address for the ones after them.
        self.stack.set("field 110 2900 -1 short 0")
        self.smtp = harness.free_port()
        self.stack.set_port("SMTP Submission", self.smtp)
        self.imap = self.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_IMAP4 = 1\n",
                                           other_ports=tuple(p for p in harness.Stack.IMAP4_OTHER_PORTS
                                                             if p != "SMTP Submission"))
        self.stack.wait_listening(self.smtp, "the submission listener")

    def stop(self):
        self.stack.finish(self.tmp)


def imaplib_login(port, user, password):
    """LOGIN with the password as a literal of its bytes; the answer's status."""
    m = imaplib.IMAP4("127.0.0.1", port, timeout=30 * SCALE)
    try:
        m.literal = password
        try:
            typ, _ = m._simple_command("LOGIN", user)
        except imaplib.IMAP4.error:
            typ = "NO"
        # Refused or not, the session goes on answering.
        assert m.noop()[0] == "OK"
        return typ
    finally:
        m.shutdown()


def raw_login(port, user, password):
    """LOGIN with the user name as a literal of its bytes; the tagged answer's status."""
    c = harness.LineClient(port, timeout=30 * SCALE)
    try:
        c.line()
        c.sock.sendall(b"a1 LOGIN {%d}\r\n" % len(user))
        if not c.line().startswith(b"+"):
            return "BAD"
        c.sock.sendall(user + b" " + password + b"\r\n")
        while True:
            line = c.line()
            if line.startswith(b"a1 "):
                status = line.split()[1].decode()
                break
        assert c.command("a2", "NOOP")[-1].startswith(b"a2 OK")
        return status
    finally:
        c.close()


def smtp_login(gw, user, password):
    """AUTH LOGIN after STARTTLS on the submission port; OK for 235."""
    context = ssl.create_default_context(cafile=gw.stack.ca_file)
    context.check_hostname = False
    with smtplib.SMTP("127.0.0.1", gw.smtp, timeout=30 * SCALE) as s:
        s.starttls(context=context)
        s.ehlo()
        code, _ = s.docmd("AUTH", "LOGIN " + base64.b64encode(user).decode())
        if code != 334:
            return "BAD"
        code, _ = s.docmd(base64.b64encode(password).decode())
        return "OK" if code == 235 else "NO"


def login(gw, client, user, password):
    if client == "imaplib":
        return imaplib_login(gw.imap, user.decode("ascii"), password)
    if client == "literal user":
        return raw_login(gw.imap, user, password)
    return smtp_login(gw, user, password)


class LegacyLogins(unittest.TestCase):
    def run_cases(self, site_charset, cases, logged=()):
        """cases: (what, client, user, password, the answer; None: refused or not, cleanly).
        logged: user names as the log must show them, converted."""
        gw = Gateway(site_charset)
        self.addCleanup(gw.stop)
        for what, client, user, password, expected in cases:
            with self.subTest(what):
                answer = login(gw, client, user, password)
                if expected is None:
                    self.assertIn(answer, ("OK", "NO"))
                else:
                    self.assertEqual(answer, expected)
        with open(os.path.join(gw.stack.home, "ZaruVevu.LOG"), "rb") as f:
            log = f.read()
        for name in logged:
            with self.subTest(logged=name):
                self.assertIn(b'Connection attempt from user "%s"' % name, log)

    def test_latin1_site(self):
        lena, lena_password = LENA[0].encode(), LENA[1]
        self.run_cases(1252, [
            ("Latin-1 password", "imaplib", lena, lena_password.encode("latin-1"), "OK"),
            ("UTF-8 password", "imaplib", lena, lena_password.encode("utf-8"), "OK"),
            ("wrong Latin-1 password", "imaplib", lena, "Grüsse-1".encode("latin-1"), "NO"),
            ("Latin-1 password by SMTP AUTH", "smtp", lena, lena_password.encode("latin-1"), "OK"),
            ("UTF-8 password by SMTP AUTH", "smtp", lena, lena_password.encode("utf-8"), "OK"),
            # A user name goes on in UTF-8, read in the program's code page (Windows-1252) when it
            # was not UTF-8; the login itself ends either way, and the session goes on.
            ("Latin-1 user name", "literal user", JUERGEN[0].encode("latin-1"), JUERGEN[1].encode(), None),
            ("invalid UTF-8 naming nobody", "literal user", b"x\xff\xfe\xc3", b"Kennwort-1", "NO"),
        ], logged=[JUERGEN[0].encode("utf-8"), "xÿþÃ".encode("utf-8")])

    def test_shift_jis_site(self):
        taro, taro_password = TARO[0].encode(), TARO[1]
        self.run_cases(932, [
            ("Shift_JIS password", "imaplib", taro, taro_password.encode("shift_jis"), "OK"),
            ("UTF-8 password", "imaplib", taro, taro_password.encode("utf-8"), "OK"),
            ("Shift_JIS password by SMTP AUTH", "smtp", taro, taro_password.encode("shift_jis"), "OK"),
            ("Latin-1 password read as Shift_JIS", "imaplib", LENA[0].encode(), LENA[1].encode("latin-1"), "NO"),
        ])


if __name__ == "__main__":
    unittest.main()
