#!/usr/bin/env python3
"""ldapsearch with its default settings (and the demo certificate authority on the TLS port)
against the directory service of the gateway on the core-server stand-in (loopback, free ports),
with an organization configured so that entries sit below ou=Sales,o=Demo,c=US: the paged-results
control (RFC 2696, also critical), the search base and scope (RFC 4511), the root DSE with '*' and
'+', the subschema entry describing what the entries carry, and no attribute without a value.

Usage: ldap_clients_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
LDAPSEARCH = shutil.which("ldapsearch")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

ALICE = ("cn=alice", "Wonder1and")
USERS = ["alice", "bob", "carol", "dave", "demo", "zaruvevu"]
SUFFIX = "ou=Sales, o=Demo, c=US"


def entries(text):
    """[(dn, {attribute: [values]})] of ldapsearch's LDIF output, in order; continuation lines
    joined, base64 values left encoded."""
    out = []
    for block in text.strip().split("\n\n"):
        lines = []
        for l in block.splitlines():
            if l.startswith("#") or not l:
                continue
            if l.startswith(" ") and lines:
                lines[-1] += l[1:]
            else:
                lines.append(l)
        if not lines or not lines[0].startswith("dn:"):
            continue
        attrs = {}
        for l in lines[1:]:
            k, v = l.split(":", 1)
            attrs.setdefault(k, []).append(v[1:] if v.startswith(" ") else v)
        out.append((lines[0].split(":", 1)[1].strip(), attrs))
    return out


def cn_of(dn):
    return re.match(r"cn=([^,]*)", dn).group(1)


@unittest.skipUnless(LDAPSEARCH, "ldapsearch is not installed")
class LDAPSearchClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-ldap-clients")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port()
        cls.tls_port = free_port((cls.port,))
        cls.stack.set_ports(("MGP Proxy", "SMTP", "POP3", "IMAP4", "FTP"),
                            taken=(cls.port, cls.tls_port))
        cls.stack.set("listener LDAP.plain_port %d" % cls.port)
        cls.stack.set("listener LDAP.secure_port %d" % cls.tls_port)
        cls.stack.set("field 110 1022 -1 text demo.example")
        for field, value in ((1303, "US"), (1304, "Demo"), (1305, "Sales")):
            cls.stack.set("field 112 %d -1 text %s" % (field, value))
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_LDAPMsg = 5\n")
        cls.stack.wait_listening(cls.port, "the directory listener")
        cls.stack.wait_listening(cls.tls_port, "the directory TLS listener")
        cls.ca = cls.stack.write_ca(os.path.join(cls.tmp.name, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def search(self, *args, tls=False, bind=ALICE, check=True):
        url = "ldaps://127.0.0.1:%d" % self.tls_port if tls else "ldap://127.0.0.1:%d" % self.port
        cmd = [LDAPSEARCH, "-x", "-H", url, "-D", bind[0], "-w", bind[1]] + list(args)
        env = dict(os.environ, LDAPTLS_CACERT=self.ca)
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60 * SCALE, env=env)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_paged_results_give_every_entry_once(self):
        whole = sorted(cn_of(dn) for dn, _ in entries(self.search("-b", "", "(cn=*)", "cn").stdout))
        self.assertEqual(whole, USERS)
        for control in ("pr=2/noprompt", "!pr=2/noprompt", "pr=4/noprompt", "pr=100/noprompt"):
            for tls in (False, True):
                with self.subTest(control=control, tls=tls):
                    r = self.search("-E", control, "-b", "", "(cn=*)", "cn", tls=tls)
                    got = [cn_of(dn) for dn, _ in entries(r.stdout)]
                    self.assertEqual(sorted(got), whole, r.stdout)
                    size = int(re.search(r"pr=(\d+)", control).group(1))
                    # One result (and one cookie line) per page; the last one's cookie is empty.
                    cookies = re.findall(r"^(?:# )?pagedresults: cookie=(.*)$", r.stdout, re.M)
                    self.assertEqual(len(cookies), -(-len(whole) // size), r.stdout)
                    self.assertEqual(cookies[-1], "")
                    self.assertNotIn("", cookies[:-1])

    def test_paged_results_with_a_size_limit_and_a_filter(self):
        r = self.search("-E", "pr=1/noprompt", "-b", "", "(|(cn=carol)(cn=dave))", "cn")
        self.assertEqual(sorted(cn_of(dn) for dn, _ in entries(r.stdout)), ["carol", "dave"])
        # An unknown critical control is refused; an unknown non-critical one is passed over.
        r = self.search("-e", "!1.2.3.4.5", "-b", "", "(cn=bob)", "cn", check=False)
        self.assertEqual(r.returncode, 12, r.stdout + r.stderr)
        r = self.search("-e", "1.2.3.4.5", "-b", "", "(cn=bob)", "cn")
        self.assertEqual([dn for dn, _ in entries(r.stdout)], ["cn=bob, " + SUFFIX])

    def test_search_base_and_scope(self):
        everyone = sorted(dn for dn, _ in entries(self.search("-b", "", "(objectClass=*)", "cn").stdout))
        self.assertEqual(sorted(cn_of(dn) for dn in everyone), USERS)
        # Users without a unit of their own are in the configured one (Sales); alice is in the
        # seed's Research, a unit only its people name.
        sales = [dn for dn in everyone if dn.endswith(", " + SUFFIX)]
        self.assertTrue(0 < len(sales) < len(everyone), everyone)
        bob = "cn=bob, " + SUFFIX
        self.assertIn(bob, sales)
        research = "ou=Research, o=Demo, c=US"
        alice = "cn=alice, " + research
        self.assertIn(alice, everyone)
        # (scope, base, filter, the entries' DNs, result code, matched DN of a missing base)
        found = 0
        cases = [
            ("sub", "", "(objectClass=*)", everyone, found, None),
            ("sub", "DC=demo,DC=example", "(objectClass=*)", everyone, found, None),
            ("sub", "c=US", "(objectClass=*)", everyone, found, None),
            ("sub", "o=Demo,c=US", "(objectClass=*)", everyone, found, None),
            ("sub", "ou=Sales,o=Demo,c=US", "(objectClass=*)", sales, found, None),
            ("sub", "OU=sales, O=demo,C=us", "(objectClass=*)", sales, found, None),
            ("one", "ou=Sales,o=Demo,c=US", "(objectClass=*)", sales, found, None),
            ("one", "ou=Research,o=Demo,c=US", "(objectClass=*)", [alice], found, None),
            ("sub", "ou=Research,o=Demo,c=US", "(cn=bob)", [], found, None),
            ("one", "o=Demo,c=US", "(objectClass=*)", [], found, None),
            ("one", "cn=bob,ou=Sales,o=Demo,c=US", "(objectClass=*)", [], found, None),
            ("base", "cn=bob,ou=Sales,o=Demo,c=US", "(objectClass=*)", [bob], found, None),
            ("base", "cn=bob,ou=Sales,o=Demo,c=US", "(cn=alice)", [], found, None),
            ("sub", "cn=bob,ou=Sales,o=Demo,c=US", "(objectClass=*)", [bob], found, None),
            # The containers themselves, each with its own DN.
            ("base", "ou=Sales,o=Demo,c=US", "(objectClass=*)", [SUFFIX], found, None),
            ("base", "ou=Research,o=Demo,c=US", "(objectClass=*)", [research], found, None),
            ("base", "o=Demo,c=US", "(objectClass=*)", ["o=Demo, c=US"], found, None),
            ("base", "c=US", "(objectClass=*)", ["c=US"], found, None),
            ("base", "DC=demo,DC=example", "(objectClass=*)", ["DC=demo,DC=example"], found, None),
            # Bases that name nothing: noSuchObject with the part of the base that exists.
            ("base", "cn=bob,ou=Other,o=Demo,c=US", "(objectClass=*)", [], 32, "o=Demo, c=US"),
            ("base", "cn=nobody,ou=Sales,o=Demo,c=US", "(objectClass=*)", [], 32, SUFFIX),
            ("base", "cn=alice,ou=Sales,o=Demo,c=US", "(objectClass=*)", [], 32, SUFFIX),
            ("one", "cn=nobody,ou=Research,o=Demo,c=US", "(objectClass=*)", [], 32, research),
            ("base", "ou=Other,o=Demo,c=US", "(objectClass=*)", [], 32, "o=Demo, c=US"),
            ("sub", "ou=Other,o=Demo,c=US", "(objectClass=*)", [], 32, "o=Demo, c=US"),
            ("one", "ou=Other,o=Demo,c=US", "(cn=bob)", [], 32, "o=Demo, c=US"),
            ("sub", "o=Other,c=US", "(objectClass=*)", [], 32, "c=US"),
            ("base", "ou=Research", "(objectClass=*)", [], 32, ""),
            ("sub", "c=FR", "(objectClass=*)", [], 32, ""),
        ]
        for scope, base, filt, want, code, matched in cases:
            with self.subTest(scope=scope, base=base, filter=filt):
                r = self.search("-s", scope, "-b", base, filt, "cn", check=False)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(sorted(dn for dn, _ in entries(r.stdout)), sorted(want), r.stdout)
                self.assertRegex(r.stdout, r"(?m)^result: %d " % code)
                if code:
                    got = re.search(r"(?m)^matchedDN: (.*)$", r.stdout)
                    self.assertEqual(got.group(1) if got else "", matched, r.stdout)

    def test_containers_carry_their_class_and_name(self):
        r = self.search("-s", "base", "-b", "ou=Research,o=Demo,c=US", "(objectClass=*)")
        (dn, attrs), = entries(r.stdout)
        self.assertEqual(dn, "ou=Research, o=Demo, c=US")
        self.assertEqual(sorted(attrs["objectClass"]), ["organizationalUnit", "top"])
        self.assertEqual(attrs["ou"], ["Research"])
        r = self.search("-s", "base", "-b", "c=US", "(objectClass=*)")
        (dn, attrs), = entries(r.stdout)
        self.assertEqual((dn, sorted(attrs["objectClass"]), attrs["c"]), ("c=US", ["country", "top"], ["US"]))

    def test_bind_in_clear_refused_where_logins_in_clear_are(self):
        self.stack.set(harness.Stack.REFUSE_CLEAR_LOGINS % 1)
        self.stack.reload()

        def allow_again():
            self.stack.set(harness.Stack.REFUSE_CLEAR_LOGINS % 0)
            self.stack.reload()
        self.addCleanup(allow_again)
        r = self.search("-b", "", "(cn=bob)", "cn", check=False)
        self.assertEqual(r.returncode, 13, r.stdout + r.stderr)
        self.assertIn("Confidentiality required (13)", r.stderr)
        self.assertIn("Logins in clear are disabled", r.stderr)
        # A wrong password is refused the same way: it is never tried.
        r = self.search("-b", "", "(cn=bob)", "cn", bind=("cn=alice", "wrong"), check=False)
        self.assertEqual(r.returncode, 13, r.stdout + r.stderr)
        # The TLS port takes the bind, and an anonymous search on the plain port goes on.
        r = self.search("-b", "", "(cn=bob)", "cn", tls=True)
        self.assertEqual([dn for dn, _ in entries(r.stdout)], ["cn=bob, " + SUFFIX])
        url = "ldap://127.0.0.1:%d" % self.port
        r = subprocess.run([LDAPSEARCH, "-x", "-H", url, "-b", "", "(cn=bob)", "cn"], capture_output=True,
                           text=True, timeout=60 * SCALE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_root_dse_with_all_user_and_operational_attributes(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                r = self.search("-s", "base", "-b", "", "(objectClass=*)", "*", "+", tls=tls)
                (dn, attrs), = entries(r.stdout)
                self.assertEqual(dn, "")
                self.assertIn("top", attrs["objectClass"])
                self.assertEqual(attrs["namingContexts"], ["DC=demo,DC=example"])
                self.assertEqual(attrs["subschemaSubentry"], ["cn=Subschema"])
                self.assertEqual(attrs["supportedLDAPVersion"], ["3", "2"])
                self.assertIn("1.2.840.113556.1.4.319", attrs["supportedControl"])
        # '+' alone gives the operational attributes without the user ones.
        r = self.search("-s", "base", "-b", "", "(objectClass=*)", "+")
        (_, attrs), = entries(r.stdout)
        self.assertIn("supportedControl", attrs)

    def test_subschema_describes_what_entries_carry(self):
        r = self.search("-s", "base", "-b", "cn=Subschema", "(objectClass=*)", "*", "+")
        (dn, attrs), = entries(r.stdout)
        self.assertEqual(dn, "cn=Subschema")
        self.assertEqual(sorted(attrs["objectClass"]), ["subschema", "top"])
        described = set()
        for t in attrs["attributeTypes"]:
            m = re.match(r"\( [\w.-]+ NAME (?:'(\w+)'|\(((?: '\w+')+) \)) SYNTAX [\d.]+ \)$", t)
            self.assertIsNotNone(m, t)
            described |= {n.lower() for n in (m.group(1) or "").split() + re.findall(r"'(\w+)'", m.group(2) or "")}
        classes = attrs["objectClasses"]
        self.assertTrue(any("NAME 'inetOrgPerson'" in c for c in classes), classes)
        # Every attribute any entry carries is described.
        carried = set()
        for _, a in entries(self.search("-b", "", "(cn=*)", "*").stdout):
            carried |= {k.lower() for k in a}
        self.assertTrue(carried, "no attributes")
        self.assertLessEqual(carried, described)

    def test_no_attribute_without_a_value(self):
        r = self.search("-b", "", "(cn=*)", "*")
        found = entries(r.stdout)
        self.assertEqual(len(found), len(USERS))
        for dn, attrs in found:
            for name, values in attrs.items():
                for v in values:
                    self.assertNotEqual(v.strip(), "", "%s: %s is empty" % (dn, name))
        # Asked for by name, givenName is left out where there is none (alice has a one-word name).
        r = self.search("-b", "", "(cn=alice)", "givenName", "cn")
        (dn, attrs), = entries(r.stdout)
        self.assertEqual(sorted(attrs), ["cn"])


if __name__ == "__main__":
    unittest.main()
