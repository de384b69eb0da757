#!/usr/bin/env python3
"""The IMAP4 service end to end: the gateway on the core-server stand-in, on loopback and free
ports, driven by Python's imaplib, plain sockets, openssl s_client and curl: CAPABILITY before and
after login and after STARTTLS, LOGIN with quoted and literal arguments, CRAM-MD5, wrong
passwords, NAMESPACE, ID, NOOP, CHECK, LOGOUT, the implicit-TLS port and hostile input.

Usage: imap4_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import imaplib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
CAPS = "IMAP4REV1 NAMESPACE AUTH=CRAM-MD5 UIDPLUS IDLE VOICEMESSAGES ACL ID CHILDREN UNSELECT"
# CHECK is a selected-state command for imaplib; the server answers it in the authenticated
# state too.
imaplib.Commands["CHECK"] = ("AUTH", "SELECTED")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
import line_clients  # noqa: E402
from line_clients import verifying  # noqa: E402


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


FromIMAP4 = line_clients.from_source(imaplib.IMAP4, 20 * SCALE)


class Raw(line_clients.TextLines):
    """A plain client socket reading whole lines as text (20 s a read, scaled)."""

    def __init__(self, port):
        super().__init__(port, timeout=20 * SCALE)


class IMAP4Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port()
        cls.tls_port = free_port()
        # Every enabled service listens on a free port of its own.
        cls.stack.set_ports(("MGP Proxy", "SMTP", "POP3", "POP3/tls", "LDAP", "LDAP/tls",
                             "FTP"))
        cls.stack.set("listener IMAP4.plain_port %d" % cls.port)
        cls.stack.set("listener IMAP4.secure_port %d" % cls.tls_port)
        # Strikes count against loopback addresses here (spared unless asked for).
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nSET_BlockLoopback = 1\n[Debug]\nDBG_ICIMAP4 = 5\n")
        cls.out_path = cls.stack.out_path
        cls.stack.wait_listening(cls.port, "the IMAP4 listener")
        cls.stack.wait_listening(cls.tls_port, "the IMAP4 TLS listener")

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        if os.environ.get("ZR_SHOW_GATEWAY_OUTPUT"):
            with open(cls.out_path, "rb") as f:
                sys.stderr.write(f.read().decode("latin-1")[-6000:])
        cls.tmp.cleanup()

    def imap(self):
        return imaplib.IMAP4("127.0.0.1", self.port, timeout=20 * SCALE)

    def caps(self, m):
        typ, data = m.capability()
        self.assertEqual(typ, "OK")
        return data[0].decode()

    def test_capability_before_and_after_login_and_starttls(self):
        m = self.imap()
        self.assertEqual(self.caps(m), CAPS + " STARTTLS")
        m.login("demo", "demo-pass")
        self.assertEqual(self.caps(m), CAPS)
        m.logout()
        m = self.imap()
        m.starttls(ssl_context=verifying(self.stack.ca_file))
        self.assertEqual(self.caps(m), CAPS)
        typ, _ = m.login("alice", "Wonder1and")
        self.assertEqual(typ, "OK")
        m.logout()

    def test_simple_commands_after_login(self):
        m = self.imap()
        typ, data = m.login("demo", "demo-pass")
        self.assertEqual((typ, data), ("OK", [b"LOGIN completed"]))
        typ, data = m.namespace()
        self.assertEqual((typ, data), ("OK", [b'(("" "/")) NIL NIL']))
        typ, data = m.xatom("ID", '("name" "imaplib")')
        self.assertEqual(typ, "OK")
        self.assertIn(b'"name" "Rivorovovu"', m.untagged_responses.get("ID", [b""])[0])
        self.assertEqual(m.noop()[0], "OK")
        self.assertEqual(m.check(), ("OK", [b"CHECK completed"]))
        # A command line over the limit (a sequence set of every other message of a large
        # mailbox, say) is refused with the client's tag, not left without an answer.
        m.select("INBOX", readonly=True)
        with self.assertRaisesRegex(imaplib.IMAP4.error, r"\[LIMIT\] command line too long"):
            m.fetch(",".join(str(n) for n in range(1, 8000, 2)), "(UID)")
        self.assertEqual(m.noop()[0], "OK")
        typ, data = m.logout()
        self.assertEqual(typ, "BYE")
        self.assertEqual(data, [b"Rivorovovu IMAP4 server logging out"])

    def test_wrong_password_then_right_one(self):
        m = self.imap()
        with self.assertRaises(imaplib.IMAP4.error) as e:
            m.login("demo", "wrong-pass")
        self.assertIn("[AUTHENTICATIONFAILED] LOGIN failed, invalid userid or password", str(e.exception))
        # The connection stays usable: the right password logs in.
        self.assertEqual(m.login("demo", "demo-pass")[0], "OK")
        m.logout()

    def test_long_passwords_are_refused_never_cut(self):
        # alice's password is 10 bytes: the same bytes with more behind them are another password,
        # whatever length the core-server login can carry.
        for extra in ("y" * 20, "z" * 245):
            m = FromIMAP4("127.0.0.3", self.port)
            with self.assertRaises(imaplib.IMAP4.error) as e:
                m.login("alice", "Wonder1and" + extra)
            self.assertIn("[AUTHENTICATIONFAILED]", str(e.exception))
            m.logout()
        m = FromIMAP4("127.0.0.3", self.port)
        with self.assertRaises(imaplib.IMAP4.error) as e:
            m.login("alice", "p" * 256)
        self.assertIn("[LIMIT]", str(e.exception))
        # Two strikes so far: the right password still logs in (and clears them).
        self.assertEqual(m.login("alice", "Wonder1and")[0], "OK")
        m.logout()

    def test_wrong_passwords_strike_the_address_out(self):
        # Three failed logins (the demo's strike limit) block the address; others go on.
        for i in range(3):
            m = FromIMAP4("127.0.0.2", self.port)
            with self.assertRaises(imaplib.IMAP4.error):
                m.login("demo", "wrong-%d" % i)
            m.logout()
        # The blocked address is told why in place of the greeting.
        with self.assertRaises(imaplib.IMAP4.error) as refused:
            FromIMAP4("127.0.0.2", self.port).login("demo", "demo-pass")
        self.assertIn("Connection refused: the address 127.0.0.2 is blocked for", str(refused.exception))
        m = self.imap()
        self.assertEqual(m.login("demo", "demo-pass")[0], "OK")
        m.logout()

    def test_cram_md5(self):
        m = self.imap()
        typ, data = m.login_cram_md5("demo", "demo-pass")
        self.assertEqual((typ, data), ("OK", [b"CRAM-MD5 login successful"]))
        self.assertEqual(m.noop()[0], "OK")
        m.logout()
        m = self.imap()
        with self.assertRaises(imaplib.IMAP4.error) as e:
            m.login_cram_md5("demo", "not-it")
        self.assertIn("AUTHENTICATE failed, invalid userid or password", str(e.exception))
        m.logout()

    def test_login_with_two_literals(self):
        r = Raw(self.port)
        self.assertTrue(r.line().startswith("* OK Rivorovovu IMAP4rev1 server v"))
        r.send("a LOGIN {4}\r\n")
        self.assertEqual(r.line(), "+ Ready for argument")
        r.send("demo {9}\r\n")
        self.assertEqual(r.line(), "+ Ready for argument")
        r.send("demo-pass\r\n")
        self.assertEqual(r.line(), "a OK LOGIN completed")
        r.send("b LOGOUT\r\n")
        self.assertEqual(r.until("b"), ["* BYE Rivorovovu IMAP4 server logging out", "b OK LOGOUT completed"])
        self.assertTrue(r.closed())
        r.close()

    def test_hostile_input(self):
        r = Raw(self.port)
        r.line()
        r.send("a LOGIN {99999999999}\r\n")
        self.assertEqual(r.until("a"), ["* BAD [LIMIT] client literal exceeds maximum arg length (99999999999/255)",
                                         "a NO [LIMIT] LOGIN failed, user name or password too long"])
        r.send("b LOGIN {-3}\r\n")
        self.assertEqual(r.line(), "b BAD [CLIENTBUG] command not understood")
        r.send("x" * 9000 + "\r\nc NOOP\r\n")
        self.assertEqual(r.line(), "* BAD [LIMIT] command line too long")
        self.assertEqual(r.line(), "* BAD [CLIENTBUG] command not understood")
        self.assertEqual(r.line(), "c OK NOOP completed")
        # A line over the limit that begins with a tag gets its command's refusal tagged, so
        # that a client waiting for that tag goes on.
        r.send("d LOGIN " + "x" * 9000 + "\r\ne NOOP\r\n")
        self.assertEqual(r.line(), "* BAD [LIMIT] command line too long")
        self.assertEqual(r.line(), "d BAD [CLIENTBUG] command not understood")
        self.assertEqual(r.line(), "e OK NOOP completed")
        # Ten bad commands in all close the connection (three counted above).
        for i in range(7):
            r.send("t%d BOGUS\r\n" % i)
        lines = r.until("t6")
        self.assertEqual(lines[-1], "t6 BAD [CLIENTBUG] too many bad commands, closing connection")
        self.assertTrue(r.closed())
        r.close()

    def test_starttls_discards_text_sent_before_the_handshake(self):
        r = Raw(self.port)
        r.line()
        r.send("a STARTTLS\r\nb LOGIN demo demo-pass\r\n")
        self.assertEqual(r.line(), "a OK begin TLS negotiation")
        tls = verifying(self.stack.ca_file).wrap_socket(r.sock, server_hostname="localhost")
        tls.sendall(b"c NOOP\r\n")
        data = b""
        while b"\r\n" not in data:
            data += tls.recv(4096)
        # The smuggled LOGIN was dropped: the first answer inside TLS is the NOOP's.
        self.assertEqual(data, b"c OK NOOP completed\r\n")
        tls.sendall(b"d LOGOUT\r\n")
        tls.close()

    def test_openssl_starttls(self):
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, "-starttls", "imap",
                            "-quiet", "-ign_eof"], input=b"c CAPABILITY\r\nd LOGOUT\r\n", capture_output=True,
                           timeout=60 * SCALE)
        out = p.stdout.decode("latin-1")
        self.assertIn("* CAPABILITY " + CAPS + "\r\n", out, p.stderr.decode("latin-1"))
        self.assertIn("c OK CAPABILITY completed", out)
        self.assertIn("d OK LOGOUT completed", out)

    def test_implicit_tls_port(self):
        m = imaplib.IMAP4_SSL("127.0.0.1", self.tls_port, ssl_context=verifying(self.stack.ca_file), timeout=20 * SCALE)
        self.assertEqual(self.caps(m), CAPS)
        # No TLS inside TLS.
        typ, data = m._simple_command("STARTTLS")
        self.assertEqual((typ, data), ("NO", [b"[CLIENTBUG] STARTTLS command not permitted when TLS is active"]))
        self.assertEqual(m.login("demo", "demo-pass")[0], "OK")
        self.assertEqual(m.noop()[0], "OK")
        m.logout()

    def test_curl_logs_in(self):
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        for url, extra in (("imap://127.0.0.1:%d/" % self.port, []),
                           ("imap://127.0.0.1:%d/" % self.port, ["--ssl-reqd", "--cacert", self.stack.ca_file]),
                           ("imaps://127.0.0.1:%d/" % self.tls_port, ["--cacert", self.stack.ca_file])):
            p = subprocess.run(["curl", "-sS", "-v", "--max-time", str(int(30 * SCALE)), url, "-u", "demo:demo-pass",
                                "-X", "NOOP"] + extra, capture_output=True, timeout=60 * SCALE)
            err = p.stderr.decode("latin-1")
            self.assertEqual(p.returncode, 0, url + "\n" + err)
            self.assertIn("login successful", err.replace("LOGIN completed", "login successful"))
            self.assertIn("OK NOOP completed", err)


if __name__ == "__main__":
    unittest.main()
