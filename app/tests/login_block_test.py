#!/usr/bin/env python3
"""Mistyped passwords and blocked addresses, end to end with the clients people use: a wrong
password from swaks, smtplib, imaplib, poplib and curl is answered and logged, and the next good
login from the same address succeeds; a session that tries one password by every mechanism counts
it once; with loopback blocking asked for, the address that used up its strikes is told why on
every service (421, "* BYE", "-ERR", 403) and the block ends on time however often it tries. The
abuse monitor: guesses at alice's password between bob's good logins from one address are blocked
by its score, and an account holder who mistypes is not. And the stop: ten logged-in clients of
four protocols are told (IMAP4 "* BYE", SMTP and FTP "421", POP3 "-ERR") and the gateway ends
within seconds.

Usage: login_block_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import ftplib
import http.client
import imaplib
import os
import poplib
import re
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from xml.etree import ElementTree

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

# The listener ports by the tests' names: the names the harness knows them by.
FIELDS = {
    "proxy": "MGP Proxy", "smtp": "SMTP", "pop3": "POP3", "pop3s": "POP3/tls", "imap": "IMAP4",
    "imaps": "IMAP4/tls", "ldap": "LDAP", "ldaps": "LDAP/tls", "ftp": "FTP", "submission": "SMTP Submission",
    "smtps": "SMTP Secure", "http": "HTTP", "https": "HTTP/tls",
}
BLOCK_SECONDS = 8     # form 80 field 2472, the length of a strike-out block in these tests
FAILED = {            # the log line of a counted failure, by service
    "SMTP": 'SMTP login of "demo" from 127.0.0.1 failed (1 on this connection)',
    "IMAP4": 'IMAP4 login of "demo" from 127.0.0.1 failed (1 on this connection)',
    "POP3": 'POP3 login of "demo" from 127.0.0.1 failed (1 on this connection)',
}


def start_stack(test_class, prefix, cf_extra="", settings=()):
    """coresrv and the gateway with every listener on a free port of its own; the ports by name."""
    test_class.tmp = tempfile.TemporaryDirectory(prefix=prefix)
    stack = harness.Stack(test_class.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
    test_class.stack = stack
    stack.start_core()
    ports = {}
    for name, port_name in FIELDS.items():
        ports[name] = harness.free_port(ports.values())
        stack.set_port(port_name, ports[name])
    ports["xmpp"] = stack.xmpp_ports[0]  # the harness gives XMPP its ports
    for line in settings:
        stack.set(line)
    stack.start_gateway("[Config]\nConsole = 1\nSET_NumWorkerThreads = 8\n" + cf_extra)
    for name in ("smtp", "submission", "imap", "pop3", "ftp", "http", "https", "xmpp"):
        stack.wait_listening(ports[name], "the %s listener" % name)
    test_class.ports = ports
    test_class.ctx = ssl.create_default_context(cafile=stack.ca_file)


def log_has(stack, text, timeout=20):
    return stack.wait_for(lambda: text in stack.log(), timeout, repr(text))


# ---- one login per client, as a user runs it ----------------------------------------------------

def swaks(cls, password):
    """swaks on the submission port after STARTTLS, where it may try CRAM-MD5, LOGIN and PLAIN in
    turn: (logged in, its transcript)."""
    out = subprocess.run(
        ["swaks", "--server", "127.0.0.1:%d" % cls.ports["submission"], "--tls", "--tls-verify", "--tls-ca-path",
         cls.stack.ca_file, "--auth", "--auth-user", "demo", "--auth-password", password, "--quit-after", "AUTH",
         "--timeout", str(int(30 * SCALE))],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120 * SCALE).stdout.decode("latin-1")
    return "235 2.7.0 Authentication successful" in out, out


def smtp_lib(cls, password):
    """smtplib's login after STARTTLS on the submission port (it tries CRAM-MD5, PLAIN and LOGIN in
    turn): (logged in, the refusal)."""
    s = None
    try:
        s = smtplib.SMTP("127.0.0.1", cls.ports["submission"], timeout=30 * SCALE)
        s.starttls(context=cls.ctx)
        s.login("demo", password)
        return True, ""
    except smtplib.SMTPResponseException as e:
        return False, "%d %s" % (e.smtp_code, e.smtp_error.decode("latin-1"))
    except (smtplib.SMTPException, OSError) as e:
        return False, "%s: %s" % (type(e).__name__, e)
    finally:
        try:
            if s is not None:
                s.quit()
        except (smtplib.SMTPException, OSError):
            pass


def imap_lib(cls, password):
    try:
        m = imaplib.IMAP4("127.0.0.1", cls.ports["imap"], timeout=30 * SCALE)
        m.login("demo", password)
        m.logout()
        return True, ""
    except (imaplib.IMAP4.error, OSError) as e:
        return False, str(e)


class SourcedIMAP4(imaplib.IMAP4):
    """imaplib's client from a loopback address of the test's choosing."""

    def __init__(self, host, port, source, timeout):
        self._source = source
        super().__init__(host, port, timeout=timeout)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self._source, 0))


def imap_from(cls, source, user, password):
    """One IMAP4 LOGIN from the source address: "ok", "no" (refused) or "gone" (the connection
    turned away)."""
    try:
        m = SourcedIMAP4("127.0.0.1", cls.ports["imap"], source, 30 * SCALE)
    except (imaplib.IMAP4.error, OSError):
        return "gone"  # turned away at the greeting ("* BYE") or before
    try:
        m.login(user, password)
        m.logout()
        return "ok"
    except imaplib.IMAP4.abort:
        return "gone"
    except imaplib.IMAP4.error:
        return "no"
    except OSError:
        return "gone"


def pop_lib(cls, password):
    try:
        p = poplib.POP3("127.0.0.1", cls.ports["pop3"], timeout=30 * SCALE)
        p.user("demo")
        p.pass_(password)
        p.quit()
        return True, ""
    except (poplib.error_proto, OSError) as e:
        return False, str(e)


def curl(cls, password):
    """demo's home page over HTTPS with Basic credentials: (logged in, status line and body)."""
    out = subprocess.run(
        ["curl", "-sS", "--max-time", str(int(30 * SCALE)), "--cacert", cls.stack.ca_file, "-u", "demo:" + password,
         "-o", "-", "-w", "\n%{http_code}", "https://localhost:%d/Login/~demo/" % cls.ports["https"]],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60 * SCALE).stdout.decode("latin-1")
    code = out.rsplit("\n", 1)[-1]
    return code == "200", out


CLIENTS = (
    ("swaks", "SMTP", swaks, "535 5.7.8 Authentication failed"),
    ("smtplib", "SMTP", smtp_lib, "535 5.7.8 Authentication failed"),
    ("imaplib", "IMAP4", imap_lib, "AUTHENTICATIONFAILED"),
    ("poplib", "POP3", pop_lib, "-ERR"),
    ("curl", "HTTP", curl, "401"),
)


class WrongPassword(unittest.TestCase):
    """The seed's settings: a wrong password is answered and logged and locks nobody out."""

    @classmethod
    def setUpClass(cls):
        start_stack(cls, "zaruvevu-wrongpw")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def test_a_wrong_password_is_answered_and_logged_and_the_next_good_login_succeeds(self):
        for name, service, login, answer in CLIENTS:
            with self.subTest(name):
                before = len(self.stack.log())
                # Twice wrong, as a user who mistypes again, then right.
                for _ in range(2):
                    ok, said = login(self, "demo-wrong")
                    self.assertFalse(ok, said)
                    self.assertIn(answer, said)
                ok, said = login(self, "demo-pass")
                self.assertTrue(ok, said)
                if service in FAILED:
                    self.stack.wait_for(lambda: FAILED[service] in self.stack.log()[before:], 20, FAILED[service])
        # swaks and smtplib try one password by each mechanism: the repeats are said, not counted.
        log_has(self.stack, 'SMTP login of "demo" from 127.0.0.1 failed again with the same password (not counted)')
        self.assertNotIn("refused: the address", self.stack.log())

    def test_one_imap4_session_trying_one_password_by_each_mechanism_stays_open(self):
        # CRAM-MD5, then LOGIN twice with the same wrong password: one failure of the three
        # allowed on a connection, so the session goes on and the right password logs in.
        m = imaplib.IMAP4("127.0.0.1", self.ports["imap"], timeout=30 * SCALE)
        with self.assertRaises(imaplib.IMAP4.error):
            m.login_cram_md5("demo", "demo-wrong")
        for _ in range(2):
            with self.assertRaises(imaplib.IMAP4.error) as e:
                m.login("demo", "demo-wrong")
            self.assertIn("AUTHENTICATIONFAILED", str(e.exception))
        self.assertEqual(m.login("demo", "demo-pass")[0], "OK")
        m.logout()
        log_has(self.stack, 'IMAP4 login of "demo" from 127.0.0.1 failed again with the same password (not counted)')
        self.assertNotIn("closed after 3 failed logins", self.stack.log())


class BlockedAddress(unittest.TestCase):
    """Loopback blocking asked for (SET_BlockLoopback = 1), three strikes within a minute and an
    eight-second block."""

    @classmethod
    def setUpClass(cls):
        start_stack(cls, "zaruvevu-blocked", "SET_BlockLoopback = 1\n",
                    ("field 110 2470 -1 short 3", "field 110 2471 -1 short 60",
                     "field 110 2472 -1 short %d" % BLOCK_SECONDS))

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def greeting(self, port, tls=False):
        """What a new connection is told before the server closes it (bytes), or its greeting."""
        s = socket.create_connection(("127.0.0.1", port), timeout=20 * SCALE)
        if tls:
            s = self.ctx.wrap_socket(s, server_hostname="localhost")
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
                if not tls and data.endswith(b"\r\n") and b"refused" not in data:
                    break  # a greeting: the connection stays open
        except (ConnectionResetError, socket.timeout, ssl.SSLError):
            pass
        s.close()
        return data

    def test_one_password_by_every_mechanism_is_one_strike(self):
        # Two sessions of swaks, each trying its password by CRAM-MD5, LOGIN and PLAIN: two
        # strikes of three, so the good login still comes in (and clears them).
        for _ in range(2):
            ok, said = swaks(self, "demo-wrong")
            self.assertFalse(ok, said)
            self.assertNotIn("421", said)
        ok, said = swaks(self, "demo-pass")
        self.assertTrue(ok, said)

    def ftp_session(self, passwords):
        """One FTP connection that logs in with each password in turn: the replies to PASS."""
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.ports["ftp"], timeout=30 * SCALE)
        said = []
        try:
            for password in passwords:
                try:
                    said.append(f.login("demo", password))
                except (ftplib.Error, EOFError, OSError) as e:
                    said.append(str(e) or type(e).__name__)
        finally:
            f.close()
        return said

    def http_session(self, passwords):
        """One kept-alive HTTPS connection that asks for demo's home page with each password in turn
        (Basic): the status codes."""
        c = http.client.HTTPSConnection("localhost", self.ports["https"], context=self.ctx, timeout=30 * SCALE)
        codes = []
        try:
            for password in passwords:
                token = base64.b64encode(("demo:" + password).encode()).decode()
                try:
                    c.request("GET", "/Login/~demo/", headers={"Authorization": "Basic " + token})
                    r = c.getresponse()
                    r.read()
                    codes.append(str(r.status))
                except (http.client.HTTPException, OSError) as e:
                    codes.append(type(e).__name__)
        finally:
            c.close()
        return codes

    def test_one_session_retrying_one_password_is_one_strike(self):
        # Four tries of one wrong password on one connection, past the three strikes, then the
        # right one on the same connection: one strike, so neither the connection nor the address
        # is shut out. (POP3 and LDAP end a connection at its first failed login.)
        wrong = ["demo-wrong"] * 4
        cases = (
            ("FTP", self.ftp_session, "530", "230", 'FTP login of "demo" from 127.0.0.1 failed again with the same '
                                                      'password (not counted)'),
            ("HTTP", self.http_session, "401", "200", 'Login to userID "demo" from 127.0.0.1 failed again with the '
                                                         'same password (not counted)'),
        )
        for service, session, refused, accepted, logged in cases:
            with self.subTest(service):
                said = session(wrong + ["demo-pass"])
                for answer in said[:-1]:
                    self.assertTrue(answer.startswith(refused), said)
                self.assertTrue(said[-1].startswith(accepted), said)
                log_has(self.stack, logged)

    def test_guesses_at_one_account_between_honest_logins_to_another_are_struck_out(self):
        # From one address of its own, 30 wrong passwords for alice with bob's good login after
        # every second one: bob's logins take back no strike of alice's, so her third blocks the
        # address; bob still logs in from another.
        src = "127.0.0.%d" % (20 + os.getpid() % 200)
        answers = []
        for i in range(30):
            answers.append(imap_from(self, src, "alice", "wrong%d" % i))
            if i % 2 == 1:
                answers.append("bob:" + imap_from(self, src, "bob", "Builder42"))
        alice = [a for a in answers if not a.startswith("bob:")]
        self.assertEqual(alice[:3], ["no", "no", "no"], answers)
        self.assertEqual(set(alice[3:]), {"gone"}, answers)
        self.assertEqual(answers[:3], ["no", "no", "bob:ok"], answers)
        self.assertNotIn("bob:ok", answers[3:], answers)
        log_has(self.stack, "Connection from %s for service 'IMAP' refused: the address %s is blocked" % (src, src))
        other = "127.0.0.%d" % (20 + (os.getpid() + 100) % 200)
        self.assertEqual(imap_from(self, other, "bob", "Builder42"), "ok")

    def test_a_struck_out_address_is_told_why_everywhere_and_the_block_ends_on_time(self):
        # Three wrong passwords on three services within the window.
        for login in (imap_lib, pop_lib, smtp_lib):
            self.assertFalse(login(self, "demo-wrong")[0])
        blocked_at = time.monotonic()
        reason = re.compile(rb"(Connection refused|Forbidden): the address 127\.0\.0\.1 is blocked for \d+ more "
                            rb"seconds? after failed logins")
        cases = (
            ("smtp", False, b"421 4.7.0 "),
            ("submission", False, b"421 4.7.0 "),
            ("imap", False, b"* BYE [UNAVAILABLE] "),
            ("pop3", False, b"-ERR [AUTH] "),
            ("ftp", False, b"421 "),
            ("https", True, b"HTTP/1.1 403 Forbidden"),
            ("xmpp", False, b"<?xml version='1.0'?><stream:stream "),
        )
        for name, tls, start in cases:
            with self.subTest(name):
                told = self.greeting(self.ports[name], tls)
                self.assertTrue(told.startswith(start), told)
                self.assertRegex(told, reason)
                if name == "xmpp":
                    # One well-formed stream holding the error and its text.
                    root = ElementTree.fromstring(told)
                    self.assertEqual(root.tag, "{http://etherx.jabber.org/streams}stream")
                    error = root.find("{http://etherx.jabber.org/streams}error")
                    self.assertIsNotNone(error.find("{urn:ietf:params:xml:ns:xmpp-streams}policy-violation"))
                    self.assertRegex(error.find("{urn:ietf:params:xml:ns:xmpp-streams}text").text.encode(), reason)
        log_has(self.stack, "Connection from 127.0.0.1 for service 'IMAP' refused: the address 127.0.0.1 is blocked")
        # The block ends when its time is up, though the client keeps knocking meanwhile.
        ok_at = self.stack.wait_for(lambda: imap_lib(self, "demo-pass")[0] and time.monotonic(),
                                    BLOCK_SECONDS + 30, "the end of the block")
        self.assertGreaterEqual(ok_at - blocked_at, BLOCK_SECONDS - 2)
        for login in (pop_lib, smtp_lib, curl):
            self.assertTrue(login(self, "demo-pass")[0], login.__name__)


class AbuseMonitorBlock(unittest.TestCase):
    """The abuse monitor on (a pass every 20 seconds, form 47 field 2904) and blocking above a score
    of 100 (form 80 field 2903), strikes off (field 2470 0), loopback clients treated like any other
    (SET_BlockLoopback = 1): three failed logins of 40 points each block an address."""

    @classmethod
    def setUpClass(cls):
        start_stack(cls, "zaruvevu-abuse", "SET_BlockLoopback = 1\n",
                    ("field 110 2470 -1 short 0", "field 110 2903 -1 short 100", "field 117 2904 -1 short 20"))

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def guesses(self, src, between):
        """From src, 30 wrong passwords for alice with the good login of between after every second
        one: the answers in order, between's prefixed with its name."""
        good = {"bob": "Builder42", "alice": "Wonder1and"}[between]
        answers = []
        for i in range(30):
            answers.append(imap_from(self, src, "alice", "wrong%d" % i))
            if i % 2 == 1:
                answers.append(between + ":" + imap_from(self, src, between, good))
            if answers[-1].endswith("gone") and len(answers) > 8:
                break  # turned away for good: the rest would be too
        return answers

    def test_guesses_at_one_account_between_honest_logins_to_another_are_blocked_by_the_monitor(self):
        # bob's good logins take back none of the failures earned against alice: her third guess
        # scores 120 and the monitor blocks the address; bob still logs in from another.
        src = "127.0.0.%d" % (20 + os.getpid() % 100)
        answers = self.guesses(src, "bob")
        alice = [a for a in answers if not a.startswith("bob:")]
        self.assertEqual(answers[:4], ["no", "no", "bob:ok", "no"], answers)
        self.assertEqual(set(alice[3:]), {"gone"}, answers)
        self.assertNotIn("bob:ok", answers[3:], answers)
        said = re.compile(r"Connection from %s for service 'IMAP' refused: the address %s is blocked for \d+ more "
                          r"seconds? by the abuse monitor" % (re.escape(src), re.escape(src)))
        self.stack.wait_for(lambda: said.search(self.stack.log()), 20, said.pattern)
        other = "127.0.0.%d" % (121 + os.getpid() % 100)
        self.assertEqual(imap_from(self, other, "bob", "Builder42"), "ok")

    def test_an_account_holder_who_mistypes_is_not_blocked(self):
        # alice's own good login after every second mistake takes her failures back each time.
        src = "127.0.0.%d" % (222 + os.getpid() % 30)
        answers = self.guesses(src, "alice")
        self.assertEqual(len(answers), 45, answers)
        self.assertEqual(set(a for a in answers if not a.startswith("alice:")), {"no"}, answers)
        self.assertEqual(set(a for a in answers if a.startswith("alice:")), {"alice:ok"}, answers)
        self.assertNotIn("refused: the address %s is blocked" % src, self.stack.log())

class Stop(unittest.TestCase):
    """SIGTERM with ten logged-in clients of four protocols."""

    @classmethod
    def setUpClass(cls):
        start_stack(cls, "zaruvevu-stop")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def test_a_stop_tells_every_session_and_ends_within_seconds(self):
        clients = []  # (protocol, socket)
        for _ in range(3):
            m = imaplib.IMAP4("127.0.0.1", self.ports["imap"], timeout=30 * SCALE)
            m.login("demo", "demo-pass")
            m.select("INBOX")
            clients.append(("IMAP4", m.sock))
        for user, password in (("demo", "demo-pass"), ("alice", "Wonder1and"), ("dave", "Dave-Pass-9")):
            p = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=30 * SCALE)
            p.user(user)
            p.pass_(password)
            clients.append(("POP3", p.sock))
        for _ in range(2):
            s = smtplib.SMTP("127.0.0.1", self.ports["submission"], timeout=30 * SCALE)
            s.starttls(context=self.ctx)
            s.login("demo", "demo-pass")
            clients.append(("SMTP", s.sock))
        for _ in range(2):
            f = ftplib.FTP()
            f.connect("127.0.0.1", self.ports["ftp"], timeout=30 * SCALE)
            f.login("demo", "demo-pass")
            clients.append(("FTP", f.sock))
        self.assertEqual(len(clients), 10)
        gw = self.stack.gw
        start = time.monotonic()
        gw.send_signal(signal.SIGTERM)
        told = {}
        for i, (protocol, sock) in enumerate(clients):
            sock.settimeout(15 * SCALE)
            data = b""
            try:
                while True:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except (socket.timeout, ConnectionResetError, ssl.SSLError) as e:
                data += b"<%s>" % type(e).__name__.encode()
            told[i] = (protocol, data, time.monotonic() - start)
        try:
            gw.wait(30 * SCALE)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - start
        self.assertIsNotNone(gw.poll(), "the gateway still runs %.0f s after the stop" % took)
        self.assertLess(took, 10, "the stop took %.1f s" % took)
        for i, (protocol, data, when) in told.items():
            with self.subTest("%s client %d" % (protocol, i)):
                self.assertNotIn(b"<timeout>", data)
                if protocol == "IMAP4":
                    self.assertIn(b"* BYE [UNAVAILABLE] Server shutting down", data)
                elif protocol == "SMTP":
                    self.assertIn(b"421 4.3.2 ", data)
                elif protocol == "FTP":
                    self.assertIn(b"421 Service shutting down", data)
                elif protocol == "POP3":
                    self.assertIn(b"-ERR demo.example POP3 service shutting down\r\n", data)
                self.assertLess(when, 10)


if __name__ == "__main__":
    unittest.main()
