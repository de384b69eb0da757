#!/usr/bin/env python3
"""Scans one secure listener with testssl.sh, looking only at what the program's settings can
change: the protocols offered and the cipher categories (and, for the echo program, the exact
suites); on the gateway the certificate is checked first. No protocol below
TLS 1.2 and no NULL, anonymous, export, low, 3DES/IDEA or other weak suite may be offered.

One case a run, so that CTest runs the cases side by side:
    testssl_check.py echo <tcpconn_echo> default|no12|one-cipher
        the echo program's secure listener with its defaults, with TLS 1.2 switched off, and with
        one configured suite; the default and one-suite cases also list the suites the listener
        takes one at a time, with hand-made hellos (scripts/testlib/tls_hello.py) from this
        process: a few hundred connections, where testssl.sh's -E forks a thousand times more;
    testssl_check.py gateway <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> <port>
        one TLS or upgrade port of the gateway on the demo seed scanned by testssl.sh: pop3s,
        imaps, ldaps (implicit TLS), pop3-stls, ftp-authtls, smtp-starttls (upgraded; the seed
        offers STARTTLS on the plain SMTP port, where other servers deliver); the certificate must
        verify with the seed's CA alone for 127.0.0.1 and for localhost;
    testssl_check.py gateway <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> every-port
        every TLS and upgrade port of one gateway (the five above and imap-starttls), each checked
        for the same things with the hand-made hellos, a few dozen connections a port; the hellos
        are first shown to find a weak server weak.

A scan is busy, not waiting: most of it is testssl's own start-up and the shell work around each
handshake (one scan forks some 2,500 to 3,500 times), so the scans run as separate tests that
CTest spreads over the processors it has, and only where a scanner's view adds something: the
listener settings of the echo program, and on the gateway one implicit port and one upgrade. The
gateway's ports share one TLS start and one suite list; each port's own protocol switches and
upgrade dialog are checked on every port by the hellos.
"""
import json
import ssl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
import tls_hello  # noqa: E402

TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
WEAK_LISTS = ("cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT", "cipherlist_LOW", "cipherlist_3DES_IDEA")
PROTOCOLS = ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3")
BELOW_12 = ("SSLv2", "SSLv3", "TLS1", "TLS1_1")
ARGS = []
ONE_CIPHER = ("--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256")

# The gateway's ports: the listener port of each (as the harness names it) and how testssl reaches it.
GATEWAY_PORTS = {
    "pop3s": ("POP3/tls", None),
    "imaps": ("IMAP4/tls", None),
    "ldaps": ("LDAP/tls", None),
    "pop3-stls": ("POP3", "pop3"),
    "imap-starttls": ("IMAP4", "imap"),
    "ftp-authtls": ("FTP", "ftp"),
    "smtp-starttls": ("SMTP", "smtp"),
}
# testssl.sh's IMAP4 dialog looks for "IMAP4rev1" in the capability list with a case-sensitive
# match and this server names it "IMAP4REV1" (atoms are case-insensitive, RFC 3501 section 9):
# testssl would take the upgrade for refused. That port is checked by the hellos only.
TESTSSL_PORTS = [p for p in GATEWAY_PORTS if p != "imap-starttls"]


def scan(target, folder, name, checks, starttls=None):
    """Runs testssl.sh with the given checks and answers its findings by id."""
    out = os.path.join(folder, name + ".json")
    cmd = [TESTSSL, "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none", "--sneaky",
           "--openssl-timeout", str(int(30 * SCALE)), "--jsonfile", out] + list(checks)
    if starttls:
        cmd += ["-t", starttls]
    # The service probe on implicit-TLS ports sends an HTTP request and waits this many seconds
    # for the server to close (it decides on HTTP checks, which -p, -s and -E never run); the
    # protocols here answer and keep the connection open, so the whole wait is spent.
    env = dict(os.environ, HEADER_MAXSLEEP="1")
    subprocess.run(cmd + [target], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                   timeout=int(1200 * SCALE))
    with open(out) as f:
        return json.load(f)


def by_id(findings, prefix=""):
    return {f["id"]: f["finding"] for f in findings if f["id"].startswith(prefix)}


class Checks(unittest.TestCase):
    def assert_tls12_floor(self, findings, tls12=True):
        protocols = by_id(findings)
        for p in BELOW_12:
            found = protocols.get(p)
            if p in ("SSLv2", "SSLv3"):
                # testssl probes these with hand-made hellos, which can lose their socket after an
                # upgrade (no finding, or "couldn't be tested"). The program's TLS library has
                # neither protocol at all; what must never come back is "offered".
                self.assertFalse((found or "").startswith("offered"), "%s: %s" % (p, found))
                continue
            self.assertEqual(found, "not offered", p)
        if tls12:
            self.assertEqual(protocols.get("TLS1_2"), "offered")
        self.assertTrue(protocols.get("TLS1_3", "").startswith("offered"), protocols.get("TLS1_3"))

    def assert_no_weak_suites(self, findings):
        lists = by_id(findings, "cipherlist_")
        for weak in WEAK_LISTS:
            self.assertEqual(lists.get(weak), "not offered", weak)
        # AVERAGE: CBC suites without forward secrecy and the like.
        self.assertEqual(lists.get("cipherlist_AVERAGE"), "not offered")


class EchoProgram(Checks):
    """The echo program's secure listener with a throw-away certificate."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zr_testssl_")
        self.addCleanup(shutil.rmtree, self.folder, True)
        key, cert = os.path.join(self.folder, "k.pem"), os.path.join(self.folder, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2"],
                       check=True, capture_output=True)
        self.item = os.path.join(self.folder, "server.pem")
        with open(self.item, "w") as out, open(cert) as c, open(key) as k:
            out.write(c.read() + k.read())

    def run_scan(self, name, checks, *args, listed=False):
        """testssl.sh's findings on the echo program started with args, and with listed, the
        suites it takes one at a time (tls_hello.suites_taken) from the same run."""
        proc = subprocess.Popen([ARGS[0], "--tls-cert", self.item, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        port = None
        try:
            for _ in range(2):
                m = re.match(r"TLSPORT (\d+)", proc.stdout.readline())
                if m:
                    port = int(m.group(1))
            self.assertTrue(port, "the secure listener did not start")
            findings = scan("127.0.0.1:%d" % port, self.folder, name, checks)
            return (findings, tls_hello.suites_taken(port, timeout=60 * SCALE)) if listed else findings
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=120 * SCALE)
            self.assertEqual(proc.returncode, 0)

    def test_default(self):
        """TLS 1.2 and 1.3 only, with no weak suite category; suite by suite, forward-secret AEAD
        suites only, and TLS 1.3's three."""
        findings, seen = self.run_scan("default", ["-p", "-s"], listed=True)
        self.assert_tls12_floor(findings)
        self.assert_no_weak_suites(findings)
        self.assertEqual(set(seen), {"tls1_2", "tls1_3"})
        self.assertTrue(seen["tls1_2"])
        for name in seen["tls1_2"]:
            self.assertRegex(name, r"^ECDHE-.*(GCM|CHACHA20-POLY1305)", name)
        self.assertEqual(seen["tls1_3"],
                         {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"})

    def test_no12(self):
        """The TLS 1.2 switch off leaves TLS 1.3 alone, even with a wide cipher list."""
        findings = self.run_scan("no12", ["-p", "-s"], "--tls-off", "0x10", "--ciphers",
                                 "ALL:-LOW:-NULL:-aNULL:-EXP:-DES:-DSS:-RC4:-3DES")
        self.assert_tls12_floor(findings, tls12=False)
        self.assertEqual(by_id(findings).get("TLS1_2"), "not offered")
        lists = by_id(findings, "cipherlist_")
        for weak in WEAK_LISTS:
            self.assertEqual(lists.get(weak), "not offered", weak)

    def test_one_cipher(self):
        """A configured suite list leaves TLS 1.2 on and no weak suite category, and is what TLS
        1.2 offers, suite by suite."""
        findings, seen = self.run_scan("one", ["-p", "-s"], *ONE_CIPHER, listed=True)
        self.assertEqual(by_id(findings).get("TLS1_2"), "offered")
        self.assert_no_weak_suites(findings)
        self.assertEqual(seen.get("tls1_2"), {"ECDHE-ECDSA-AES128-GCM-SHA256"})
        self.assertFalse(set(seen) - {"tls1_2", "tls1_3"}, seen)


class GatewayPort(Checks):
    """The TLS and upgrade ports of the gateway running on the demo seed."""

    def start_gateway(self):
        zaruvevu, write_mg, coresrv, fixture = ARGS[:4]
        tmp = tempfile.TemporaryDirectory(prefix="zr_testssl_gw_")
        stack = harness.Stack(tmp.name, zaruvevu, write_mg, coresrv, fixture, scale=SCALE, clear_logins=False)
        self.addCleanup(stack.finish, tmp)
        stack.start_core()
        ports = {}
        # Every listener of the seed, so that none of them lands on a port another test uses.
        for f in stack.LISTENERS:
            ports[f] = harness.free_port(taken=ports.values())
            stack.set_port(f, ports[f])
        stack.start_gateway("[Config]\n")
        return stack, tmp.name, ports

    def assert_certificate(self, stack, port, starttls):
        """The certificate verifies with the seed's CA alone, for the address and for the name,
        through the same upgrade a client uses."""
        context = ssl.create_default_context(cafile=stack.ca_file)
        for name in ("127.0.0.1", "localhost"):
            with tls_hello.connect(port, starttls, timeout=60 * SCALE) as sock:
                with context.wrap_socket(sock, server_hostname=name) as tls:
                    self.assertIn(tls.version(), ("TLSv1.2", "TLSv1.3"))

    def test_port(self):
        """One port scanned by testssl.sh: protocols and cipher categories, what the settings
        change."""
        name = ARGS[4]
        (field, starttls) = GATEWAY_PORTS[name]
        stack, folder, ports = self.start_gateway()
        port = ports[field]
        stack.wait_listening(port, "the %s listener" % name)
        self.assert_certificate(stack, port, starttls)
        findings = scan("127.0.0.1:%d" % port, folder, name, ["-p", "-s"], starttls=starttls)
        self.assert_tls12_floor(findings)
        self.assert_no_weak_suites(findings)

    # What openssl's own server is set to take: everything its library has, at security level 0
    # (the level is part of the cipher string, so that no system setting raises it).
    WEAK_SERVER_CIPHERS = "ALL:COMPLEMENTOFALL:@SECLEVEL=0"

    @classmethod
    def weak_server_suites(cls):
        """The TLS 1.2 suites by code that openssl's server with an RSA certificate and DH
        parameters takes at WEAK_SERVER_CIPHERS, as its own library lists them: {code: name}.
        (A machine's library may lack some kinds, the DHE ones say: they are then not asked for.)"""
        listed = subprocess.run(["openssl", "ciphers", "-V", "-s", "-tls1_2", cls.WEAK_SERVER_CIPHERS],
                                capture_output=True, text=True, check=True).stdout
        out = {}
        for m in re.finditer(r"0x([0-9A-F]{2}),0x([0-9A-F]{2}) - (\S+)\s+\S+\s+Kx=(\S+)\s+Au=(\S+)", listed):
            high, low, name, kx, au = m.groups()
            if kx in ("RSA", "DH", "ECDH") and au in ("RSA", "None"):
                out[int(high + low, 16)] = name
        return out

    def test_hellos_find_a_weak_server_weak(self):
        """The hand-made hellos against openssl's own server set to take everything it has: what
        the every-port check asserts absent must be seen here."""
        folder = tempfile.mkdtemp(prefix="zr_tls_weak_")
        self.addCleanup(shutil.rmtree, folder, True)
        key, cert = os.path.join(folder, "k.pem"), os.path.join(folder, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True)
        # The DH group given, not left to the server's automatic choice, which its security level
        # may refuse for the anonymous suites.
        dh = os.path.join(folder, "dh.pem")
        subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048",
                        "-out", dh], check=True, capture_output=True)
        port = harness.free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", cert,
                                   "-key", key, "-dhparam", dh, "-cipher", self.WEAK_SERVER_CIPHERS,
                                   "-min_protocol", "TLSv1", "-quiet"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        harness.wait_for(lambda: harness.listening(port), 60, "openssl s_server", scale=SCALE)
        found = tls_hello.scan(port)
        for offered in ("tls1", "tls1_1", "tls1_2", "tls1_3", "NULL", "aNULL", "AVERAGE", "STRONG"):
            self.assertTrue(found[offered], "%s: %s" % (offered, found))
        for never in ("ssl2", "ssl3"):
            self.assertFalse(found[never], found)
        # One at a time: every suite of the server that the hellos know is seen taken, among them
        # the anonymous, CBC and NULL suites the echo checks must never see.
        names = tls_hello.suite_names()
        server_suites = {code: names.get(code, name) for code, name in self.weak_server_suites().items()
                         if code in tls_hello.EVERY_TLS12_SUITE}
        kinds = {"anonymous": ("ADH-", "AECDH-"), "NULL": ("NULL-", "ECDHE-RSA-NULL"), "CBC": ("AES128-SHA",),
                 "AEAD": ("ECDHE-RSA-AES128-GCM-SHA256",)}
        for kind, starts in kinds.items():
            self.assertTrue([n for n in server_suites.values() if n.startswith(starts)],
                            "openssl's server has no %s suite: %s" % (kind, sorted(server_suites.values())))
        taken = tls_hello.suites_taken(port)
        self.assertEqual(sorted(set(server_suites.values()) - taken["tls1_2"]), [], taken["tls1_2"])
        self.assertEqual(taken["tls1_3"],
                         {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"})

    def test_every_port(self):
        """Every TLS and upgrade port of one gateway: the certificate, TLS 1.2 and 1.3 and nothing
        below, and no weak suite category."""
        stack, _, ports = self.start_gateway()
        for name, (field, starttls) in sorted(GATEWAY_PORTS.items()):
            with self.subTest(port=name):
                port = ports[field]
                stack.wait_listening(port, "the %s listener" % name)
                self.assert_certificate(stack, port, starttls)
                found = tls_hello.scan(port, starttls, timeout=60 * SCALE)
                for below in ("ssl2", "ssl3", "tls1", "tls1_1"):
                    self.assertFalse(found[below], "%s offered: %s" % (below, found))
                self.assertTrue(found["tls1_2"], found)
                self.assertTrue(found["tls1_3"], found)
                for weak in tls_hello.WEAK:
                    self.assertFalse(found[weak], "%s offered: %s" % (weak, found))
                self.assertTrue(found["STRONG"], found)


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in ("echo", "gateway"):
        print(__doc__)
        sys.exit(2)
    kind = sys.argv[1]
    if not TESTSSL:
        print("testssl.sh is missing (scripts/setup.sh installs it)")
        sys.exit(1)
    if kind == "echo":
        ARGS[:] = sys.argv[2:3]
        test = ["EchoProgram.test_" + sys.argv[3].replace("-", "_")]
    else:
        ARGS[:] = sys.argv[2:7]
        if len(ARGS) == 5 and ARGS[4] == "every-port":
            test = ["GatewayPort.test_hellos_find_a_weak_server_weak", "GatewayPort.test_every_port"]
        elif len(ARGS) == 5 and ARGS[4] in TESTSSL_PORTS:
            test = ["GatewayPort.test_port"]
        else:
            print(__doc__)
            sys.exit(2)
    sys.argv[1:] = test
    unittest.main(verbosity=2)
