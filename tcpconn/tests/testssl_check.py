#!/usr/bin/env python3
"""Scans one secure listener with testssl.sh, looking only at what the program's settings can
change: the protocols offered and the cipher categories (and, for the echo program, the exact
suites); on the gateway the certificate is checked with openssl s_client first. No protocol below
TLS 1.2 and no NULL, anonymous, export, low, 3DES/IDEA or other weak suite may be offered.

One case a run, so that CTest runs the cases side by side:
    testssl_check.py echo <tcpconn_echo> default|no12|one-cipher
        the echo program's secure listener with its defaults, with TLS 1.2 switched off, and with
        one configured suite; the default and one-suite cases also list the suites one by one (-E,
        after the protocol scan so that it skips what is not offered) in the same scan, so that
        testssl.sh's start-up and protocol scan are paid once for both;
    testssl_check.py gateway <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> <port>
        one TLS or upgrade port of the gateway on the demo seed: pop3s, imaps, ldaps (implicit
        TLS), pop3-stls, imap-starttls, ftp-authtls (upgraded; imap-starttls through a relay that
        writes the IMAP4 capability in the case testssl looks for); the certificate must verify
        with the seed's CA alone for 127.0.0.1 and for localhost.

A scan is busy, not waiting: most of it is testssl's own start-up and the shell work around each
handshake, so the scans run as separate tests that CTest spreads over the processors it has.
"""
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
WEAK_LISTS = ("cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT", "cipherlist_LOW", "cipherlist_3DES_IDEA")
PROTOCOLS = ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3")
BELOW_12 = ("SSLv2", "SSLv3", "TLS1", "TLS1_1")
ARGS = []
ONE_CIPHER = ("--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256")

# The gateway's ports: the field that holds each (form record, field) and how testssl reaches it.
GATEWAY_PORTS = {
    "pop3s": ((111, 1407), None),
    "imaps": ((111, 1804), None),
    "ldaps": ((112, 1308), None),
    "pop3-stls": ((111, 1400), "pop3"),
    "imap-starttls": ((111, 1800), "imap"),
    "ftp-authtls": ((114, 2200), "ftp"),
}
# Every listener of the seed, so that none of them lands on a port another test uses.
ALL_LISTENERS = ((110, 3501), (111, 1500), (111, 1400), (111, 1407), (111, 1800), (111, 1804), (112, 1900),
                 (112, 1308), (114, 2200))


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


def suites(findings):
    """The suites testssl saw per protocol (-E): {"tls1_2": {...}, "tls1_3": {...}}."""
    out = {}
    for f in findings:
        m = re.match(r"cipher-(tls1(?:_\d)?|ssl\d)_x([0-9a-f]+)$", f["id"])
        if m:
            out.setdefault(m.group(1), set()).add(f["finding"].split()[3])
    return out


class CapabilityCaseRelay:
    """A loopback relay to the IMAP4 upgrade port for testssl. Until the client's first TLS record
    it rewrites the server's " IMAP4REV1" as " IMAP4rev1" (same length, so nothing else moves);
    from then on both directions pass unchanged. Each direction ends on its own (a half close is
    passed on), so probes that stop sending and wait for the server's answer still get it."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.sock.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        try:
            server = socket.create_connection(("127.0.0.1", self.upstream), timeout=30)
        except OSError:
            client.close()
            return
        plain = True
        open_from = {client: server, server: client}
        try:
            while open_from:
                ready, _, _ = select.select(list(open_from), [], [], 120 * SCALE)
                if not ready:
                    return
                for s in ready:
                    peer = open_from[s]
                    data = s.recv(65536)
                    if not data:
                        del open_from[s]
                        peer.shutdown(socket.SHUT_WR)
                        continue
                    if s is client and data[:1] == b"\x16":
                        plain = False
                    if s is server and plain:
                        data = data.replace(b" IMAP4REV1", b" IMAP4rev1")
                    peer.sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            server.close()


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

    def run_scan(self, name, checks, *args):
        proc = subprocess.Popen([ARGS[0], "--tls-cert", self.item, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        port = None
        try:
            for _ in range(2):
                m = re.match(r"TLSPORT (\d+)", proc.stdout.readline())
                if m:
                    port = int(m.group(1))
            self.assertTrue(port, "the secure listener did not start")
            return scan("127.0.0.1:%d" % port, self.folder, name, checks)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=120 * SCALE)
            self.assertEqual(proc.returncode, 0)

    def test_default(self):
        """TLS 1.2 and 1.3 only, with no weak suite category; suite by suite, forward-secret AEAD
        suites only, and TLS 1.3's three."""
        findings = self.run_scan("default", ["-p", "-s", "-E"])
        self.assert_tls12_floor(findings)
        self.assert_no_weak_suites(findings)
        seen = suites(findings)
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
        findings = self.run_scan("one", ["-p", "-s", "-E"], *ONE_CIPHER)
        self.assertEqual(by_id(findings).get("TLS1_2"), "offered")
        self.assert_no_weak_suites(findings)
        seen = suites(findings)
        self.assertEqual(seen.get("tls1_2"), {"ECDHE-ECDSA-AES128-GCM-SHA256"})
        self.assertFalse(set(seen) - {"tls1_2", "tls1_3"}, seen)


class GatewayPort(Checks):
    """One TLS or upgrade port of the gateway running on the demo seed."""

    def test_port(self):
        zaruvevu, write_mg, coresrv, fixture, name = ARGS
        (field, starttls) = GATEWAY_PORTS[name]
        tmp = tempfile.TemporaryDirectory(prefix="zr_testssl_gw_")
        stack = harness.Stack(tmp.name, zaruvevu, write_mg, coresrv, fixture, scale=SCALE, clear_logins=False)
        self.addCleanup(stack.finish, tmp)
        stack.start_core()
        ports = {}
        for f in ALL_LISTENERS:
            ports[f] = harness.free_port(taken=ports.values())
            stack.set("field %d %d -1 short %d" % (f[0], f[1], ports[f]))
        stack.start_gateway("[Config]\n")
        port = ports[field]
        stack.wait_listening(port, "the %s listener" % name)
        # The certificate first (quick): it verifies with the seed's CA alone, for the address and
        # for the name, through the same upgrade a client uses.
        for check in (["-verify_ip", "127.0.0.1"], ["-verify_hostname", "localhost"]):
            cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", stack.ca_file,
                   "-verify_return_error", "-brief"] + check
            if starttls:
                cmd += ["-starttls", starttls]
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=int(120 * SCALE))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Verification: OK", r.stderr + r.stdout)
        target = port
        if starttls == "imap":
            # testssl's IMAP4 dialog looks for "IMAP4rev1" in the capability list with a
            # case-sensitive match, and this server names it "IMAP4REV1" (IMAP atoms are
            # case-insensitive, RFC 3501 section 9): unhelped, it takes the upgrade for refused and
            # its probes go nowhere. The scan goes through a relay that writes the capability in
            # testssl's case until the client starts TLS and changes nothing after. The floor is
            # also checked straight against the port with openssl, one protocol a try.
            for proto, offered in (("-tls1", False), ("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)):
                cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-starttls", "imap", proto,
                       "-cipher", "DEFAULT:@SECLEVEL=0", "-brief"]
                r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=int(120 * SCALE))
                self.assertEqual(r.returncode == 0, offered, "%s: %s" % (proto, r.stdout + r.stderr))
            relay = CapabilityCaseRelay(port)
            self.addCleanup(relay.close)
            target = relay.port
        # Then the scan: protocols and cipher categories, what the settings change.
        findings = scan("127.0.0.1:%d" % target, tmp.name, name, ["-p", "-s"], starttls=starttls)
        self.assert_tls12_floor(findings)
        self.assert_no_weak_suites(findings)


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
        test = "EchoProgram.test_" + sys.argv[3].replace("-", "_")
    else:
        ARGS[:] = sys.argv[2:7]
        if len(ARGS) != 5 or ARGS[4] not in GATEWAY_PORTS:
            print(__doc__)
            sys.exit(2)
        test = "GatewayPort.test_port"
    sys.argv[1:] = [test]
    unittest.main(verbosity=2)
