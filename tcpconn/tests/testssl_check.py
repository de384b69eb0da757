#!/usr/bin/env python3
"""Scans the echo program's secure listener with testssl.sh: only the configured protocols and
ciphers are offered, never a NULL, anonymous, export or other weak suite."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SERVER = None
TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")
WEAK_LISTS = ("cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT", "cipherlist_LOW", "cipherlist_3DES_IDEA")
PROTOCOLS = ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3")


class SecureServer:
    def __init__(self, item, *args):
        self.proc = subprocess.Popen([SERVER, "--tls-cert", item, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.port = None
        for _ in range(2):
            line = self.proc.stdout.readline()
            m = re.match(r"TLSPORT (\d+)", line)
            if m:
                self.port = int(m.group(1))
        if not self.port:
            self.proc.kill()
            raise RuntimeError("secure listener did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.communicate(timeout=120)
        return self.proc.returncode


def scan(port, folder, name):
    out = os.path.join(folder, name + ".json")
    subprocess.run([TESTSSL, "--quiet", "--color", "0", "--warnings", "off", "-p", "-s", "-E", "--jsonfile", out,
                    "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    with open(out) as f:
        findings = json.load(f)
    protocols = {f["id"]: f["finding"] for f in findings if f["id"] in PROTOCOLS}
    lists = {f["id"]: f["finding"] for f in findings if f["id"].startswith("cipherlist_")}
    ciphers = {}
    for f in findings:
        m = re.match(r"cipher-(tls1(?:_\d)?|ssl\d)_x([0-9a-f]+)$", f["id"])
        if m:
            ciphers.setdefault(m.group(1), set()).add(f["finding"].split()[3])
    return protocols, lists, ciphers


class TestSSL(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="zr_testssl_")
        key, cert = os.path.join(cls.folder, "k.pem"), os.path.join(cls.folder, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2"],
                       check=True, capture_output=True)
        cls.item = os.path.join(cls.folder, "server.pem")
        with open(cls.item, "w") as out:
            out.write(open(cert).read() + open(key).read())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def run_scan(self, name, *args):
        srv = SecureServer(self.item, *args)
        try:
            return scan(srv.port, self.folder, name)
        finally:
            self.assertEqual(srv.stop(), 0)

    def assert_no_weak_lists(self, lists):
        for weak in WEAK_LISTS:
            self.assertEqual(lists.get(weak), "not offered", weak)

    def test_default_offers_tls12_and_tls13_with_forward_secret_aead_only(self):
        protocols, lists, ciphers = self.run_scan("default")
        for p in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
            self.assertEqual(protocols[p], "not offered", p)
        self.assertEqual(protocols["TLS1_2"], "offered")
        self.assertTrue(protocols["TLS1_3"].startswith("offered"), protocols["TLS1_3"])
        self.assert_no_weak_lists(lists)
        self.assertEqual(lists.get("cipherlist_AVERAGE"), "not offered")
        self.assertTrue(ciphers["tls1_2"])
        for name in ciphers["tls1_2"]:
            self.assertRegex(name, r"^ECDHE-.*(GCM|CHACHA20-POLY1305)", name)
        self.assertEqual(ciphers["tls1_3"],
                         {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"})
        self.assertEqual(set(ciphers), {"tls1_2", "tls1_3"})

    def test_no_tls12_flag_leaves_tls13(self):
        protocols, lists, ciphers = self.run_scan("no12", "--tls-off", "0x10", "--ciphers",
                                                  "ALL:-LOW:-NULL:-aNULL:-EXP:-DES:-DSS:-RC4:-3DES")
        for p in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2"):
            self.assertEqual(protocols[p], "not offered", p)
        self.assertTrue(protocols["TLS1_3"].startswith("offered"), protocols["TLS1_3"])
        self.assert_no_weak_lists(lists)
        self.assertEqual(set(ciphers), {"tls1_3"})

    def test_configured_cipher_list_wins(self):
        protocols, lists, ciphers = self.run_scan("one", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256")
        self.assertEqual(protocols["TLS1_2"], "offered")
        self.assert_no_weak_lists(lists)
        self.assertEqual(ciphers["tls1_2"], {"ECDHE-ECDSA-AES128-GCM-SHA256"})


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    if not TESTSSL:
        print("testssl.sh is missing (scripts/setup.sh installs it)")
        sys.exit(1)
    unittest.main(verbosity=2)
