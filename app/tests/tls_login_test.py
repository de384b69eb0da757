#!/usr/bin/env python3
"""TLS and logins end to end, on the demo seed: the seed refuses logins in clear on the plain
IMAP4, POP3 and FTP ports until STARTTLS, STLS or AUTH TLS (and the switch turned off lets them
in again); the certificate the seed made verifies with its CA alone, for 127.0.0.1 and localhost,
in curl, mbsync, fetchmail and Python; files holding secrets are their owner's only.

Usage: tls_login_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import ftplib
import imaplib
import os
import poplib
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

USER, PASSWORD = "demo", "demo-pass"
TIMEOUT = 60 * SCALE
# The listener ports the tests reach, each moved to a free port, by the names the harness knows.
LISTENERS = {"proxy": "MGP Proxy", "smtp": "SMTP", "pop3": "POP3", "pop3s": "POP3/tls",
             "imap": "IMAP4", "imaps": "IMAP4/tls", "ldap": "LDAP", "ldaps": "LDAP/tls",
             "ftp": "FTP"}
HOSTS = ("127.0.0.1", "localhost")


def start(clear_logins):
    """coresrv and the gateway on the seed, every listener on a free port; (stack, tmp, ports)."""
    tmp = tempfile.TemporaryDirectory(prefix="zr_tls_login_")
    stack = harness.Stack(tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE, clear_logins=clear_logins)
    try:
        stack.start_core()
        ports = {}
        for name, port_name in LISTENERS.items():
            ports[name] = harness.free_port(taken=ports.values())
            stack.set_port(port_name, ports[name])
        # The seed's other listeners go to free ports too, untested here.
        stack.set_ports(stack.other_ports(*LISTENERS.values()), taken=ports.values())
        stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\n[Debug]\nDBG_ICPOP3 = 3\n")
        for name in ("pop3", "pop3s", "imap", "imaps", "ftp"):
            stack.wait_listening(ports[name], "the %s listener" % name)
    except BaseException:
        stack.finish(tmp)
        raise
    return stack, tmp, ports


def verifying_context(ca):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = True
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


class SeedRefusesClearLogins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack, cls.tmp, cls.ports = start(clear_logins=False)

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def test_imap4_logindisabled_until_starttls(self):
        m = imaplib.IMAP4("127.0.0.1", self.ports["imap"], timeout=TIMEOUT)
        try:
            self.assertIn("LOGINDISABLED", m.capabilities)
            self.assertIn("STARTTLS", m.capabilities)
            # imaplib refuses by itself on LOGINDISABLED: the command goes out as written.
            typ, data = m._simple_command("LOGIN", USER, PASSWORD)
            self.assertEqual(typ, "NO")
            self.assertIn(b"[PRIVACYREQUIRED]", data[0])
            typ, data = m._simple_command("AUTHENTICATE", "CRAM-MD5")
            self.assertEqual(typ, "NO")
            m.starttls(verifying_context(self.stack.ca_file))
            typ, caps = m.capability()
            self.assertNotIn(b"LOGINDISABLED", caps[0])
            self.assertEqual(m.login(USER, PASSWORD)[0], "OK")
            typ, data = m.select("INBOX", readonly=True)
            self.assertEqual(typ, "OK")
            self.assertGreater(int(data[0]), 0)
            m.logout()
        finally:
            if m.state != "LOGOUT":
                m.shutdown()

    def test_imap4_secure_port_takes_login(self):
        m = imaplib.IMAP4_SSL("localhost", self.ports["imaps"], ssl_context=verifying_context(self.stack.ca_file),
                              timeout=TIMEOUT)
        try:
            self.assertNotIn("LOGINDISABLED", m.capabilities)
            self.assertEqual(m.login(USER, PASSWORD)[0], "OK")
            m.logout()
        finally:
            if m.state != "LOGOUT":
                m.shutdown()

    def test_pop3_no_user_pass_or_apop_before_stls(self):
        p = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=TIMEOUT)
        try:
            caps = p.capa()
            self.assertIn("STLS", caps)
            self.assertNotIn("USER", caps)
            for send in (lambda: p.user(USER), lambda: p.apop(USER, PASSWORD)):
                with self.assertRaises(poplib.error_proto) as e:
                    send()
                self.assertIn(b"-ERR [AUTH]", e.exception.args[0])
            p.stls(verifying_context(self.stack.ca_file))
            self.assertIn("USER", p.capa())
            p.user(USER)
            p.pass_(PASSWORD)
            count, _ = p.stat()
            self.assertGreater(count, 0)
            p.quit()
        finally:
            p.close()

    def test_pop3_secure_port_takes_login(self):
        p = poplib.POP3_SSL("localhost", self.ports["pop3s"], context=verifying_context(self.stack.ca_file),
                            timeout=TIMEOUT)
        try:
            p.user(USER)
            p.pass_(PASSWORD)
            self.assertGreater(p.stat()[0], 0)
            p.quit()
        finally:
            p.close()

    def test_ftp_no_user_before_auth_tls(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.ports["ftp"], timeout=TIMEOUT)
        try:
            with self.assertRaises(ftplib.error_perm) as e:
                f.login(USER, PASSWORD)
            self.assertTrue(str(e.exception).startswith("503"), str(e.exception))
        finally:
            f.close()
        f = ftplib.FTP_TLS(context=verifying_context(self.stack.ca_file), timeout=TIMEOUT)
        f.connect("localhost", self.ports["ftp"])
        try:
            self.assertTrue(f.auth().startswith("234"))
            f.login(USER, PASSWORD)
            f.prot_p()
            self.assertIn("readme.txt", f.nlst("/"))
            f.quit()
        finally:
            f.close()

    def test_refusals_are_logged_without_the_password(self):
        p = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=TIMEOUT)
        try:
            with self.assertRaises(poplib.error_proto):
                p.user(USER)
        finally:
            p.close()
        self.stack.wait_for(lambda: "USER in clear refused" in self.stack.log(), 20, "the log line")
        self.assertNotIn(PASSWORD, self.stack.log())


class CertificateVerifiesWithTheCA(unittest.TestCase):
    """The clients people use, given the seed's CA and nothing else (no host name override)."""

    @classmethod
    def setUpClass(cls):
        cls.stack, cls.tmp, cls.ports = start(clear_logins=False)
        cls.ca = cls.stack.ca_file

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def test_certificate_names_the_machine(self):
        pem = ssl.get_server_certificate(("127.0.0.1", self.ports["imaps"]))
        path = os.path.join(self.tmp.name, "server.pem")
        with open(path, "w") as f:
            f.write(pem)
        text = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-ext", "subjectAltName"],
                              capture_output=True, text=True, check=True).stdout
        for name in ("DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1",
                     "DNS:" + socket.gethostname().lower()):
            self.assertIn(name, text)
        r = subprocess.run(["openssl", "verify", "-CAfile", self.ca, path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def curl(self, url, *extra):
        return subprocess.run(["curl", "-sS", "--max-time", str(int(TIMEOUT)), "--cacert", self.ca, "-u",
                               "%s:%s" % (USER, PASSWORD)] + list(extra) + [url],
                              capture_output=True, timeout=2 * TIMEOUT)

    def test_curl(self):
        for host in HOSTS:
            cases = [("pop3s://%s:%d/" % (host, self.ports["pop3s"]), ()),
                     ("pop3://%s:%d/" % (host, self.ports["pop3"]), ("--ssl-reqd",)),
                     ("imaps://%s:%d/" % (host, self.ports["imaps"]), ()),
                     ("imap://%s:%d/" % (host, self.ports["imap"]), ("--ssl-reqd",)),
                     ("ftp://%s:%d/" % (host, self.ports["ftp"]), ("--ssl-reqd",))]
            for url, extra in cases:
                with self.subTest(url=url):
                    r = self.curl(url, *extra)
                    self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                    self.assertTrue(r.stdout.strip())
        # The check is real: without the CA, curl refuses the certificate.
        r = subprocess.run(["curl", "-sS", "--max-time", str(int(TIMEOUT)), "--capath", "/nonexistent",
                            "--cacert", "/etc/ssl/certs/ca-certificates.crt", "-u", "%s:%s" % (USER, PASSWORD),
                            "pop3s://localhost:%d/" % self.ports["pop3s"]], capture_output=True, timeout=2 * TIMEOUT)
        self.assertEqual(r.returncode, 60, r.stderr.decode(errors="replace"))

    def test_mbsync(self):
        if not shutil.which("mbsync"):
            self.skipTest("mbsync is not installed")
        for host in HOSTS:
            for kind, port in (("IMAPS", self.ports["imaps"]), ("STARTTLS", self.ports["imap"])):
                with self.subTest(host=host, kind=kind):
                    home = tempfile.mkdtemp(dir=self.tmp.name)
                    os.makedirs(os.path.join(home, "mail"))
                    rc = os.path.join(home, "mbsyncrc")
                    with open(rc, "w") as f:
                        f.write("IMAPAccount demo\nHost %s\nPort %d\nUser %s\nPass %s\nSSLType %s\n"
                                "CertificateFile %s\n\nIMAPStore remote\nAccount demo\n\n"
                                "MaildirStore local\nPath %s/mail/\nInbox %s/mail/INBOX\n\n"
                                "Channel demo\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\n"
                                "Sync Pull\nSyncState *\n" % (host, port, USER, PASSWORD, kind, self.ca, home, home))
                    r = subprocess.run(["mbsync", "-c", rc, "-a"], capture_output=True, text=True,
                                       timeout=4 * TIMEOUT, env=dict(os.environ, HOME=home))
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    got = os.listdir(os.path.join(home, "mail", "INBOX", "cur")) + \
                        os.listdir(os.path.join(home, "mail", "INBOX", "new"))
                    self.assertTrue(got, r.stdout + r.stderr)

    def test_fetchmail(self):
        if not shutil.which("fetchmail"):
            self.skipTest("fetchmail is not installed")
        for host in HOSTS:
            for kind, port in (("ssl", self.ports["pop3s"]), ("sslproto tls1.2+", self.ports["pop3"])):
                with self.subTest(host=host, kind=kind):
                    home = tempfile.mkdtemp(dir=self.tmp.name)
                    rc = os.path.join(home, "fetchmailrc")
                    with open(rc, "w") as f:
                        f.write('poll %s service %d protocol pop3 user "%s" password "%s" %s sslcertck '
                                'sslcertfile "%s"\n' % (host, port, USER, PASSWORD, kind, self.ca))
                    os.chmod(rc, 0o600)
                    # --check counts the messages and takes none: 0 when there are messages. Its lock
                    # (pid file) is the test's own: run as root it would be /var/run/fetchmail.pid, shared
                    # with a fetchmail of another test run beside this one, which it then refuses to run with.
                    r = subprocess.run(["fetchmail", "--check", "-f", rc, "--nosyslog", "-v", "--pidfile",
                                        os.path.join(home, "fetchmail.pid")], capture_output=True,
                                       text=True, timeout=4 * TIMEOUT, env=dict(os.environ, HOME=home, FETCHMAILHOME=home))
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertRegex(r.stdout + r.stderr, r"\d+ messages? for %s" % USER)


class SwitchOffLetsClearLoginsIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack, cls.tmp, cls.ports = start(clear_logins=True)

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def test_clear_logins_work(self):
        m = imaplib.IMAP4("127.0.0.1", self.ports["imap"], timeout=TIMEOUT)
        try:
            self.assertNotIn("LOGINDISABLED", m.capabilities)
            self.assertIn("STARTTLS", m.capabilities)
            self.assertEqual(m.login(USER, PASSWORD)[0], "OK")
            m.logout()
        finally:
            if m.state != "LOGOUT":
                m.shutdown()
        p = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=TIMEOUT)
        try:
            self.assertIn("USER", p.capa())
            p.user(USER)
            p.pass_(PASSWORD)
            self.assertGreater(p.stat()[0], 0)
            p.quit()
        finally:
            p.close()
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.ports["ftp"], timeout=TIMEOUT)
        try:
            f.login(USER, PASSWORD)
            self.assertIn("readme.txt", f.nlst("/"))
            f.quit()
        finally:
            f.close()


class SecretsArePrivate(unittest.TestCase):
    def test_store_connection_file_and_ca(self):
        stack, tmp, _ = start(clear_logins=True)
        try:
            data = os.path.join(tmp.name, "core-data")
            checked = []
            for name in os.listdir(data):
                if name.startswith("coresrv.db"):
                    checked.append(name)
                    mode = stat.S_IMODE(os.stat(os.path.join(data, name)).st_mode)
                    self.assertEqual(mode & 0o077, 0, "%s has mode %o" % (name, mode))
            self.assertIn("coresrv.db", checked)
            mode = stat.S_IMODE(os.stat(os.path.join(stack.home, "zaruvevu.mg")).st_mode)
            self.assertEqual(mode, 0o600)
            # The CA's certificate is public, and holds no key.
            with open(stack.ca_file) as f:
                ca = f.read()
            self.assertIn("BEGIN CERTIFICATE", ca)
            self.assertNotIn("PRIVATE KEY", ca)
        finally:
            stack.finish(tmp)

    def test_older_store_is_narrowed(self):
        tmp = tempfile.TemporaryDirectory(prefix="zr_tls_store_")
        try:
            data = os.path.join(tmp.name, "core-data")
            os.makedirs(data)
            db = os.path.join(data, "coresrv.db")
            open(db, "wb").close()
            os.chmod(db, 0o644)
            stack = harness.Stack(tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
            try:
                stack.start_core()
                self.assertEqual(stat.S_IMODE(os.stat(db).st_mode), 0o600)
            finally:
                stack.stop()
        finally:
            tmp.cleanup()

    def test_connection_file_tool_under_an_open_umask(self):
        with tempfile.TemporaryDirectory(prefix="zr_tls_mg_") as home:
            old = os.umask(0o022)
            try:
                subprocess.run([WRITE_MG, home, "127.0.0.1", "5510", "zaruvevu", "Gate-Way-1"], check=True)
            finally:
                os.umask(old)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(home, "zaruvevu.mg")).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main(verbosity=2)
