#!/usr/bin/env python3
"""What every logging-in protocol (IMAP4, POP3, FTP, LDAP) does with hostile or idle clients, end to
end on loopback: a command line over its limit is refused whole and no piece of it runs; the time
limit before login ends silent and dripping clients with the protocol's own words; three failed
logins close the connection, and every login, failure and close is logged with the address and
the escaped user name; a connection past the session count gets the protocol's refusal before
the close.

Usage: connection_guard_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import imaplib
import os
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

LOGIN_LIMIT = 5      # seconds before login (SET_LoginTimeLimit)
SESSIONS = 8         # session count (form 80 field 1002)
NOTICE_OID = b"1.3.6.1.4.1.1466.20036"


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), timeout=30 * SCALE, source_address=(source, 0))


def read_all(sock, limit=30):
    """Everything the server sends until it closes (bytes), or raises on the timeout."""
    sock.settimeout(limit * SCALE)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def read_until(sock, marker, limit=30):
    sock.settimeout(limit * SCALE)
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError(data)
        data += chunk
    return data


def notice_result(data):
    """The result code of an LDAP notice of disconnection (message ID 0, extendedResp with the
    notice's name), or None when data is not one."""
    if len(data) < 12 or data[0] != 0x30 or data[2:5] != b"\x02\x01\x00" or data[5] != 0x78:
        return None
    if data[7:9] != b"\x0a\x01" or not data.endswith(b"\x8a\x16" + NOTICE_OID):
        return None
    return data[9]


class Guard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-guard")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.pop3 = harness.free_port()
        cls.ldap = harness.free_port()
        cls.ftp = harness.free_port()
        cls.imaps = harness.free_port()
        others = ("MGP Proxy", "SMTP", "POP3/tls", "LDAP/tls")
        cls.imap = cls.stack.start_imap4(
            "[Config]\nConsole = 1\nSET_NumWorkerThreads = 8\nSET_LoginTimeLimit = %d\nSET_LoginMinRate = 1\n"
            "SET_LoginFailureLimit = 3\n" % LOGIN_LIMIT,
            extra=("listener POP3.plain_port %d" % cls.pop3, "listener LDAP.plain_port %d" % cls.ldap,
                   "listener FTP.plain_port %d" % cls.ftp, "listener IMAP4.secure_port %d" % cls.imaps,
                   "field 110 1002 -1 short %d" % SESSIONS),
            other_ports=others)
        for port, what in ((cls.pop3, "POP3"), (cls.ldap, "LDAP"), (cls.ftp, "FTP"), (cls.imaps, "IMAP4 TLS")):
            cls.stack.wait_listening(port, "the %s listener" % what)

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def log_has(self, text, timeout=20):
        return self.stack.wait_for(lambda: text in self.stack.log(), timeout, repr(text))

    def sessions_free(self):
        """Waits until a fresh IMAP4 client is greeted again (earlier tests' sessions have ended)."""
        def greeted():
            s = connect(self.imap)
            try:
                s.settimeout(10 * SCALE)
                return s.recv(200).startswith(b"* OK")
            except OSError:
                return False
            finally:
                s.close()
        self.stack.wait_for(greeted, 60, "a free session")

    # ---- long lines -------------------------------------------------------------------------------

    def test_long_line_is_refused_whole_in_every_protocol(self):
        self.sessions_free()
        with self.subTest("IMAP4"):
            s = connect(self.imap)
            read_until(s, b"\r\n")
            # 8,000 bytes without a line end, then what would be a command of its own.
            s.sendall(b"a1 NOOP " + b"A" * 7992 + b"a2 LOGOUT\r\na3 NOOP\r\n")
            got = read_until(s, b"a3 OK")
            s.close()
            self.assertIn(b"* BAD [LIMIT] command line too long", got)
            self.assertNotIn(b"a2", got)
            self.assertNotIn(b"BYE", got)
        with self.subTest("POP3"):
            s = connect(self.pop3)
            read_until(s, b"\r\n")
            s.sendall(b"X" * 1024 + b"QUIT\r\nCAPA\r\n")
            got = read_until(s, b"\r\n.\r\n")
            s.close()
            self.assertTrue(got.startswith(b"-ERR"), got)
            self.assertIn(b"+OK", got)
            self.assertNotIn(b"closing connection", got)
        with self.subTest("FTP"):
            s = connect(self.ftp, "127.0.0.31")
            read_until(s, b"220 ")
            s.sendall(b"USER demo\r\n")
            read_until(s, b"331 ")
            s.sendall(b"PASS demo-pass\r\n")
            read_until(s, b"230 ")
            # The line is cut at 1,023 bytes by the buffer: the rest must not become "MKD x".
            s.sendall(b"CWD " + b"A" * 1019 + b"MKD smuggled-by-a-long-line\r\nNOOP\r\n")
            got = read_until(s, b"200 ")
            self.assertIn(b"500 Command line too long.", got)
            self.assertNotIn(b"257", got)
            s.sendall(b"CWD smuggled-by-a-long-line\r\n")
            got = read_until(s, b"\r\n")
            self.assertTrue(got.startswith(b"550"), got)
            s.sendall(b"QUIT\r\n")
            read_all(s)
            s.close()
        with self.subTest("LDAP"):
            s = connect(self.ldap)
            s.sendall(b"\x30\x82\x07\xd0" + b"\x02\x01\x01" + b"\x60" * 2000)
            got = read_all(s)
            s.close()
            self.assertEqual(notice_result(got), 2, got)  # protocolError

    # ---- failed logins ----------------------------------------------------------------------------

    def test_three_failed_logins_close_the_connection(self):
        self.sessions_free()
        with self.subTest("IMAP4"):
            s = connect(self.imap, "127.0.0.41")
            read_until(s, b"\r\n")
            for i in (1, 2):
                s.sendall(b"f%d LOGIN demo wrong-%d\r\n" % (i, i))
                self.assertIn(b"f%d NO" % i, read_until(s, b"f%d " % i))
            s.sendall(b"n1 NOOP\r\n")
            self.assertIn(b"n1 OK", read_until(s, b"n1 "))
            s.sendall(b"f3 LOGIN demo wrong-3\r\n")
            got = read_all(s)
            s.close()
            self.assertIn(b"f3 NO", got)
            self.assertIn(b"* BYE Too many failed logins", got)
            self.log_has('IMAP4 login of "demo" from 127.0.0.41 failed (1 on this connection)')
            self.log_has('IMAP4 connection from 127.0.0.41 closed after 3 failed logins (last user "demo")')
        with self.subTest("FTP"):
            s = connect(self.ftp, "127.0.0.42")
            read_until(s, b"220 ")
            for i in (1, 2, 3):
                s.sendall(b"USER demo\r\n")
                read_until(s, b"331 ")
                s.sendall(b"PASS wrong-%d\r\n" % i)
                last = read_until(s, b"530 ")
                self.assertIn(b"530", last)
            # The closing 421 may come in the same segment as the last 530.
            got = last + read_all(s)
            s.close()
            self.assertIn(b"421 Too many login attempts", got)
            self.log_has('FTP login of "demo" from 127.0.0.42 failed (3 on this connection)')
        with self.subTest("POP3 (one failure ends the connection)"):
            s = connect(self.pop3, "127.0.0.43")
            read_until(s, b"\r\n")
            s.sendall(b"USER ev\x01il\r\n")
            read_until(s, b"\r\n")
            s.sendall(b"PASS wrong\r\n")
            got = read_all(s)
            s.close()
            self.assertTrue(got.startswith(b"-ERR"), got)
            self.log_has("from 127.0.0.43 failed (1 on this connection)")
            line = [l for l in self.stack.log().splitlines() if "from 127.0.0.43 failed" in l][0]
            self.assertIn("POP3 login of \"ev", line)
            self.assertNotIn("\x01", line)
        with self.subTest("a login that succeeds is logged too"):
            m = imaplib.IMAP4("127.0.0.1", self.imap, timeout=30 * SCALE)
            m.login("demo", "demo-pass")
            m.logout()
            self.log_has('IMAP4 login of "demo" from 127.0.0.1')

    # ---- the time limit before login --------------------------------------------------------------

    def test_silent_and_dripping_clients_are_ended_before_login(self):
        # Seven sessions are needed at once: the one free session sessions_free() sees does not mean
        # the earlier tests' sessions have all ended. A client answered busy (the protocol's refusal
        # for its greeting, or LDAP's notice) makes the round start again.
        for _ in range(5):
            ends = self.silent_and_dripping_round()
            if ends is not None:
                break
        else:
            self.fail("no round had seven sessions free")
        words = {"IMAP4": b"* BYE", "POP3": b"-ERR", "FTP": b"421 "}
        for name, (when, data) in sorted(ends.items()):
            with self.subTest(name):
                self.assertIsNotNone(when, "still open: %r" % data)
                # Closed at the limit (the rate is looked at from half of it), well before twice it.
                self.assertGreaterEqual(when, LOGIN_LIMIT / 2 - 0.5)
                self.assertLess(when, 2 * LOGIN_LIMIT * SCALE + 5)
                if name.startswith("LDAP"):
                    self.assertEqual(data, b"")  # LDAP just closes
                else:
                    self.assertIn(words[name.split()[0]], data)
        self.log_has("closed: no login within the time limit")
        self.log_has("closed: it sent too slowly before logging in")

    def silent_and_dripping_round(self):
        """{client: (seconds from its connect to the server's close or None, what came after the
        greeting)}, or None when a client was answered busy."""
        self.sessions_free()
        ends = {}

        # Each client's time counts from its connect, when the server's limit starts: the threads
        # start only once every client is connected, which a loaded machine can make seconds later.
        def drip(sock, name, start, text):
            sock.settimeout(1)
            data = b""
            for b in text:  # a byte every 1.5 s: below the least rate, never a whole line
                try:
                    sock.sendall(bytes([b]))
                except OSError:
                    break
                end = time.monotonic() + 1.5
                while time.monotonic() < end:
                    try:
                        chunk = sock.recv(4096)
                    except socket.timeout:
                        continue
                    except OSError:
                        chunk = b""
                    if not chunk:
                        ends[name] = (time.monotonic() - start, data)
                        return
                    data += chunk
            ends[name] = (None, data)

        def silent(sock, name, start):
            data = read_all(sock, 4 * LOGIN_LIMIT)
            ends[name] = (time.monotonic() - start, data)

        clients = []
        greeted = {"IMAP4": b"* OK", "POP3": b"+OK", "FTP": b"220 "}
        busy = False
        for name, port in (("IMAP4", self.imap), ("POP3", self.pop3), ("FTP", self.ftp)):
            s = connect(port)
            clients.append((silent, s, "%s silent" % name, (time.monotonic(),)))
            busy |= not read_until(s, b"\r\n").startswith(greeted[name])
            d = connect(port)
            clients.append((drip, d, "%s dripping" % name, (time.monotonic(), b"USER demo and a few more words\r\n")))
            busy |= not read_until(d, b"\r\n").startswith(greeted[name])
        if busy:
            for _, sock, _, _ in clients:
                sock.close()
            return None
        s = connect(self.ldap)
        clients.append((silent, s, "LDAP silent", (time.monotonic(),)))
        threads = [threading.Thread(target=f, args=(sock, name) + extra) for f, sock, name, extra in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for _, sock, _, _ in clients:
            sock.close()
        if notice_result(ends["LDAP silent"][1]) == 52:  # unavailable: no session was free for it
            return None
        return ends

    # ---- past the session count -------------------------------------------------------------------

    def test_connections_past_the_count_get_the_protocols_refusal(self):
        self.sessions_free()
        held = []
        try:
            # Every session taken by clients that logged in (the time limit does not end them).
            # A session of an earlier test may still be ending: a client refused for it tries again.
            def one_more():
                try:
                    m = imaplib.IMAP4("127.0.0.1", self.imap, timeout=30 * SCALE)
                except (imaplib.IMAP4.error, OSError):
                    return False
                m.login("demo", "demo-pass")
                held.append(m)
                return len(held) == SESSIONS
            self.stack.wait_for(one_more, 60, "every session held by a logged-in client")
            cases = (("IMAP4", self.imap, b"* BYE [UNAVAILABLE]"), ("POP3", self.pop3, b"-ERR [SYS/TEMP]"),
                     ("FTP", self.ftp, b"421 "))
            for name, port, word in cases:
                with self.subTest(name):
                    s = connect(port)
                    got = read_all(s)
                    s.close()
                    self.assertTrue(got.startswith(word), got)
                    self.assertEqual(got.count(b"\r\n"), 1, got)
            with self.subTest("IMAP4 over TLS"):
                ctx = ssl.create_default_context()
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                s = ctx.wrap_socket(connect(self.imaps))
                got = b""
                try:
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        got += chunk
                except (ssl.SSLError, ConnectionResetError):
                    pass
                s.close()
                self.assertTrue(got.startswith(b"* BYE [UNAVAILABLE]"), got)
            with self.subTest("LDAP"):
                s = connect(self.ldap)
                got = read_all(s)  # held a moment for a free handler, then told
                s.close()
                self.assertEqual(notice_result(got), 52, got)  # unavailable
            self.log_has("--No free handlers; connection from 127.0.0.1 answered busy and closed")
        finally:
            for m in held:
                try:
                    m.logout()
                except (OSError, imaplib.IMAP4.error):
                    pass
        # Once they have gone, a new client is served again.
        self.sessions_free()


if __name__ == "__main__":
    unittest.main()
