#!/usr/bin/env python3
"""The directory service end to end: the gateway run on the core-server stand-in on loopback and
free ports, driven by ldapsearch (plain and TLS ports), python3-ldap3 and hand-written BER: the root
DSE, binds with a right and a wrong password, equality, substring, OR and ordering searches over the
demo users, size limits, abandon, pipelined requests and refused requests.

Usage: ldap_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

try:
    import ldap3
except ImportError:  # Debian's python3-ldap3 lives in the system interpreter's packages
    ldap3 = None

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
LDAPSEARCH = shutil.which("ldapsearch")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import control, free_port  # noqa: E402
from ldap_ber import message, simple_bind, tlv  # noqa: E402


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


def search_cn(mid, cn):
    flt = tlv(0xA3, tlv(0x04, b"cn") + tlv(0x04, cn.encode()))
    body = (tlv(0x04, b"") + tlv(0x0A, b"\x02") + tlv(0x0A, b"\x00") + tlv(0x02, b"\x00") + tlv(0x02, b"\x00") +
            tlv(0x01, b"\x00") + flt + tlv(0x30, tlv(0x04, b"cn")))
    return message(mid, tlv(0x63, body))


def read_messages(sock, count):
    """The next count messages as (message id, protocolOp tag, body bytes)."""
    data = b""
    out = []
    while len(out) < count:
        while True:
            if len(data) >= 2:
                n = data[1]
                head = 2
                if n & 0x80:
                    k = n & 0x7F
                    if len(data) >= 2 + k:
                        n = int.from_bytes(data[2:2 + k], "big")
                        head = 2 + k
                    else:
                        n = None
                if n is not None and len(data) >= head + n:
                    break
            chunk = sock.recv(4096)
            if not chunk:
                return out
            data += chunk
        m, data = data[head:head + n], data[head + n:]
        mid = m[2]
        out.append((mid, m[3], m[3:]))
    return out


@unittest.skipUnless(LDAPSEARCH, "ldapsearch (ldap-utils) is not installed")
class LDAPGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-ldap")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.ctl = cls.stack.ctl
        # Every enabled service listens on a free port of its own.
        cls.port = free_port()
        cls.stack.set_ports(("MGP Proxy", "SMTP", "POP3", "IMAP4", "FTP"))
        cls.stack.set("listener LDAP.plain_port %d" % cls.port)
        cls.tls_port = free_port()
        cls.stack.set("listener LDAP.secure_port %d" % cls.tls_port)
        cls.stack.set("field 110 1022 -1 text demo.example")
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_LDAPMsg = 6\nDBG_ICLDAP = 5\n")
        cls.stack.wait_listening(cls.port, "the directory listener")
        cls.stack.wait_listening(cls.tls_port, "the directory TLS listener")

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        cls.tmp.cleanup()

    def search(self, *args, bind=None, tls=False):
        url = "ldaps://127.0.0.1:%d" % self.tls_port if tls else "ldap://127.0.0.1:%d" % self.port
        cmd = [LDAPSEARCH, "-x", "-LLL", "-o", "nettimeout=20", "-H", url]
        if bind:
            cmd += ["-D", bind[0], "-w", bind[1]]
        env = dict(os.environ, LDAPTLS_CACERT=self.stack.ca_file)
        r = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=60 * SCALE, env=env)
        return r.returncode, r.stdout, r.stderr

    def entries(self, text):
        """{dn: {attribute: [values]}} of ldapsearch's LDIF output."""
        out = {}
        for block in text.strip().split("\n\n"):
            lines = []
            # LDIF folds long lines: a line that begins with a blank continues the one before.
            for l in block.splitlines():
                if l.startswith(" ") and lines:
                    lines[-1] += l[1:]
                elif l and not l.startswith("#"):
                    lines.append(l)
            if not lines:
                continue
            dn = lines[0].split(":", 1)[1].strip()
            attrs = {}
            for l in lines[1:]:
                k, v = l.split(":", 1)
                attrs.setdefault(k, []).append(v.strip())
            out[dn] = attrs
        return out

    def test_root_dse_names_its_attributes(self):
        rc, out, err = self.search("-s", "base", "-b", "", "(objectClass=*)", "namingContexts",
                                   "supportedLDAPVersion", "subschemaSubentry")
        self.assertEqual(rc, 0, err)
        e = self.entries(out)
        self.assertEqual(list(e), [""], out)
        self.assertEqual(sorted(e[""]["objectClass"]), ["subschema", "top"])
        self.assertEqual(e[""]["supportedLDAPVersion"], ["3", "2"])
        self.assertEqual(e[""]["subschemaSubentry"], ["cn=Subschema"])
        self.assertIn("namingContexts", e[""])

    def test_subschema_entry(self):
        rc, out, err = self.search("-s", "base", "-b", "cn=Subschema", "(objectClass=*)", "attributeTypes")
        self.assertEqual(rc, 0, err)
        self.assertEqual(list(self.entries(out)), ["cn=Subschema"], out)

    def test_bind_with_right_and_wrong_password(self):
        rc, out, err = self.search("-b", "", "(cn=alice)", "cn", bind=("cn=alice", "Wonder1and"))
        self.assertEqual(rc, 0, err)
        self.assertEqual([v["cn"] for v in self.entries(out).values()], [["alice"]], out)
        rc, out, err = self.search("-b", "", "(cn=alice)", bind=("cn=alice", "wrong"))
        self.assertEqual(rc, 49, out + err)
        self.assertIn("Invalid credentials", err)
        # A bare user name binds too.
        rc, out, err = self.search("-b", "", "(cn=bob)", "cn", bind=("bob", "Builder42"))
        self.assertEqual(rc, 0, err)
        self.assertEqual([v["cn"] for v in self.entries(out).values()], [["bob"]], out)

    def test_equality_and_substring_searches_find_demo_users(self):
        auth = ("cn=alice", "Wonder1and")
        rc, out, err = self.search("-b", "", "(cn=carol)", bind=auth)
        self.assertEqual(rc, 0, err)
        e = self.entries(out)
        self.assertEqual(len(e), 1, out)
        dn, attrs = next(iter(e.items()))
        self.assertTrue(dn.startswith("cn=carol"), dn)
        self.assertEqual(attrs["cn"], ["carol"])
        self.assertEqual(attrs["objectClass"], ["Person"])
        self.assertEqual(attrs["userClass"], ["Regular"])
        # Substrings: an initial part keys the directory search.
        rc, out, err = self.search("-b", "", "(cn=da*)", "cn", bind=auth)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(v["cn"][0] for v in self.entries(out).values()), ["dave"], out)
        # An AND keyed by its equality part.
        rc, out, err = self.search("-b", "", "(&(cn=bob)(objectClass=Person))", "cn", bind=auth)
        self.assertEqual(rc, 0, err)
        self.assertEqual([v["cn"] for v in self.entries(out).values()], [["bob"]], out)
        # The entry must still match the whole filter: an unknown class is false.
        rc, out, err = self.search("-b", "", "(&(cn=bob)(objectClass=nothing))", "cn", bind=auth)
        self.assertEqual((rc, out.strip()), (0, ""), err)
        # No match: success without entries.
        rc, out, err = self.search("-b", "", "(cn=nobody-here)", bind=auth)
        self.assertEqual((rc, out.strip()), (0, ""), err)

    def test_searches_with_several_matches_return_every_entry(self):
        auth = ("cn=alice", "Wonder1and")
        everyone = ["alice", "bob", "carol", "dave", "demo", "zaruvevu"]
        for scope in ("sub", "one"):
            for version in ("3", "2"):
                # A time limit that the search keeps does not cut it short.
                rc, out, err = self.search("-P", version, "-s", scope, "-l", "30", "-b", "", "(cn=*)", bind=auth)
                self.assertEqual(rc, 0, err)
                e = self.entries(out)
                self.assertEqual(sorted(v["cn"][0] for v in e.values()), everyone, out)
        # Every entry carries its own data: the client id as uid, the unit of its profile.
        e = {v["cn"][0]: v for v in self.entries(out).values()}
        self.assertEqual(e["alice"]["uid"], ["1001"])
        self.assertEqual(e["bob"]["uid"], ["1002"])
        self.assertEqual(e["carol"]["uid"], ["1003"])
        self.assertEqual(e["demo"]["uid"], ["1004"])
        self.assertEqual(e["dave"]["uid"], ["1005"])
        self.assertEqual(e["zaruvevu"]["uid"], ["9000"])
        self.assertEqual(e["alice"]["ou"], ["Research"])
        self.assertEqual(e["demo"]["ou"], ["Demonstrations"])
        cases = [
            ("(cn=d*)", ["dave", "demo"]),
            ("(|(cn=alice)(cn=bob))", ["alice", "bob"]),  # every OR branch is searched
            ("(|(cn=carol)(uid=1002))", ["bob", "carol"]),
            ("(&(cn=*)(!(cn=d*)))", ["alice", "bob", "carol", "zaruvevu"]),
            ("(cn=*e*)", ["alice", "dave", "demo", "zaruvevu"]),
            ("(uid>=1003)", ["carol", "dave", "demo", "zaruvevu"]),  # compared as strings
            ("(uid<=1002)", ["alice", "bob"]),
        ]
        for flt, names in cases:
            rc, out, err = self.search("-b", "", flt, "cn", bind=auth)
            self.assertEqual(rc, 0, flt + err)
            self.assertEqual(sorted(v["cn"][0] for v in self.entries(out).values()), names, flt + out)

    def test_a_search_without_matches_sends_no_entry(self):
        auth = ("cn=alice", "Wonder1and")
        # The base's cn keys the directory search; nobody has it: the base is no object, in
        # every scope, and (objectClass=*) must not turn the answer into an entry.
        for scope in ("base", "one", "sub"):
            rc, out, err = self.search("-s", scope, "-b", "cn=nobody-here", "(objectClass=*)", bind=auth)
            self.assertEqual((rc, out.strip()), (32, ""), scope + err)
            self.assertIn("No such object (32)", err)
        # An existing base that the filter does not match: no entry, and success.
        rc, out, err = self.search("-s", "base", "-b", "cn=carol", "(cn=bob)", bind=auth)
        self.assertEqual((rc, out.strip()), (0, ""), err)
        rc, out, err = self.search("-b", "cn=carol", "(objectClass=*)", "cn", bind=auth)
        self.assertEqual(rc, 0, err)
        self.assertEqual([v["cn"] for v in self.entries(out).values()], [["carol"]], out)

    def test_size_limits_with_several_matches(self):
        auth = ("cn=alice", "Wonder1and")
        # Two of six: two entries, then sizeLimitExceeded (4).
        rc, out, err = self.search("-b", "", "-z", "2", "(cn=*)", "cn", bind=auth)
        self.assertEqual(rc, 4, out + err)
        self.assertEqual(len(self.entries(out)), 2, out)
        # Two of three (bob, carol, demo): also exceeded; two of exactly two: success.
        rc, out, err = self.search("-b", "", "-z", "2", "(cn=*o*)", "cn", bind=auth)
        self.assertEqual(rc, 4, out + err)
        self.assertEqual(len(self.entries(out)), 2, out)
        rc, out, err = self.search("-b", "", "-z", "2", "(cn=d*)", "cn", bind=auth)
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(len(self.entries(out)), 2, out)

    def test_ldaps_on_the_tls_port(self):
        auth = ("cn=alice", "Wonder1and")
        rc, out, err = self.search("-b", "", "(cn=*)", "cn", bind=auth, tls=True)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(v["cn"][0] for v in self.entries(out).values()),
                         ["alice", "bob", "carol", "dave", "demo", "zaruvevu"], out)
        rc, out, err = self.search("-s", "base", "-b", "", "(objectClass=*)", "supportedLDAPVersion", tls=True)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.entries(out)[""]["supportedLDAPVersion"], ["3", "2"], out)
        rc, out, err = self.search("-b", "", "(cn=bob)", bind=("cn=alice", "wrong"), tls=True)
        self.assertEqual(rc, 49, out + err)
        # Plain LDAP on the TLS port is not understood as a request.
        s = socket.create_connection(("127.0.0.1", self.tls_port), timeout=20 * SCALE)
        s.sendall(simple_bind(1, "cn=alice", "Wonder1and"))
        try:
            answer = s.recv(100)
        except (socket.timeout, ConnectionResetError):
            answer = b""
        s.close()
        self.assertFalse(answer.startswith(b"\x30\x0c\x02\x01\x01\x61"), answer.hex())

    @unittest.skipUnless(ldap3, "python3-ldap3 is not installed")
    def test_ldap3_reads_the_root_dse_into_its_server_info(self):
        server = ldap3.Server("127.0.0.1", port=self.port, get_info=ldap3.DSA, connect_timeout=20)
        conn = ldap3.Connection(server, "cn=alice", "Wonder1and", auto_bind=True, receive_timeout=30)
        try:
            info = server.info
            self.assertIsNotNone(info)
            self.assertEqual([str(v) for v in info.supported_ldap_versions], ["3", "2"])
            self.assertEqual([str(v) for v in info.naming_contexts], ["DC=demo,DC=example"])
            schema = info.schema_entry
            self.assertEqual(str(schema[0] if isinstance(schema, (list, tuple)) else schema), "cn=Subschema")
            self.assertTrue(conn.search("", "(|(cn=carol)(cn=dave))", attributes=["cn", "uid"]))
            got = sorted((str(e.cn), str(e.uid)) for e in conn.entries)
            self.assertEqual(got, [("carol", "1003"), ("dave", "1005")])
        finally:
            conn.unbind()

    @unittest.skipUnless(ldap3, "python3-ldap3 is not installed")
    def test_ldap3_abandon_and_pipelined_searches(self):
        server = ldap3.Server("127.0.0.1", port=self.port, get_info=ldap3.NONE, connect_timeout=20)
        conn = ldap3.Connection(server, "cn=alice", "Wonder1and", client_strategy=ldap3.ASYNC, auto_bind=True,
                                receive_timeout=30)
        try:
            # Several searches sent before any answer is read: each answer belongs to its search.
            ids = [(conn.search("", "(cn=%s)" % n, attributes=["cn"]), n) for n in ("dave", "alice", "bob", "carol")]
            for mid, name in ids:
                response, result = conn.get_response(mid, timeout=30)
                self.assertEqual(result["result"], 0, result)
                self.assertEqual([str(r["attributes"]["cn"][0]) for r in response], [name])
            # An abandoned search: the abandon is sent, and the next search is answered.
            mid = conn.search("", "(cn=*)", attributes=["cn"])
            self.assertTrue(conn.abandon(mid))
            after = conn.search("", "(cn=bob)", attributes=["cn"])
            response, result = conn.get_response(after, timeout=30)
            self.assertEqual(result["result"], 0, result)
            self.assertEqual([str(r["attributes"]["cn"][0]) for r in response], ["bob"])
        finally:
            conn.unbind()

    @unittest.skipUnless(ldap3, "python3-ldap3 is not installed")
    def test_ldap3_sees_sasl_and_extensible_match_refused(self):
        server = ldap3.Server("127.0.0.1", port=self.port, get_info=ldap3.NONE, connect_timeout=20)
        conn = ldap3.Connection(server, authentication=ldap3.SASL, sasl_mechanism=ldap3.DIGEST_MD5,
                                sasl_credentials=(None, "alice", "Wonder1and", None), receive_timeout=30)
        conn.open()
        self.assertFalse(conn.bind())
        self.assertEqual(conn.result["result"], 2, conn.result)  # protocolError: no SASL mechanism
        conn.unbind()
        conn = ldap3.Connection(server, "cn=alice", "Wonder1and", auto_bind=True, receive_timeout=30)
        try:
            conn.search("", "(cn:caseExactMatch:=alice)", attributes=["cn"])
            self.assertEqual(conn.result["result"], 2, conn.result)  # protocolError
            self.assertEqual(conn.entries, [])
            # The connection goes on.
            self.assertTrue(conn.search("", "(cn=alice)", attributes=["cn"]))
            self.assertEqual([str(e.cn) for e in conn.entries], ["alice"])
        finally:
            conn.unbind()

    def test_abandoned_search_sends_nothing_more(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20 * SCALE)
        s.sendall(simple_bind(1, "cn=alice", "Wonder1and"))
        self.assertEqual(read_messages(s, 1)[0][:2], (1, 0x61))
        every = tlv(0x87, b"cn")  # (cn=*)
        body = (tlv(0x04, b"") + tlv(0x0A, b"\x02") + tlv(0x0A, b"\x00") + tlv(0x02, b"\x00") + tlv(0x02, b"\x00") +
                tlv(0x01, b"\x00") + every + tlv(0x30, tlv(0x04, b"cn")))
        # The search, its abandon right behind it, an abandon of an id never used, and one more search.
        s.sendall(message(2, tlv(0x63, body)) + message(3, tlv(0x50, b"\x02")) + message(4, tlv(0x50, b"\x63")) +
                  search_cn(5, "bob"))
        got = read_messages(s, 2)
        s.close()
        self.assertEqual([g[:2] for g in got], [(5, 0x64), (5, 0x65)], [g[:2] for g in got])

    def demo_uid(self):
        rc, out, err = self.search("-b", "", "(cn=demo)", "uid", bind=("cn=alice", "Wonder1and"))
        return next(iter(self.entries(out).values()), {}).get("uid", [None])[0] if rc == 0 else None

    def set_user_information_mode(self, mode, want_uid):
        """Changes the setting in the core server; the gateway hears of the change over its link and
        loads its configuration again, which the next sessions use."""
        line = "field 112 1316 -1 short %d" % mode
        self.assertTrue(control(self.ctl, line).startswith("ok"), line)
        wait_for(lambda: self.demo_uid() == want_uid, 60, "user information mode %d" % mode)

    def test_user_information_fields_of_the_entries(self):
        auth = ("cn=alice", "Wonder1and")
        self.set_user_information_mode(1, "demo-uid")
        try:
            rc, out, err = self.search("-b", "", "(cn=*)", bind=auth)
            self.assertEqual(rc, 0, err)
            e = {v["cn"][0]: v for v in self.entries(out).values()}
            # Every entry comes, though each one opens its user's information on the way.
            self.assertEqual(sorted(e), ["alice", "bob", "carol", "dave", "demo", "zaruvevu"], out)
            self.assertEqual(e["demo"]["uid"], ["demo-uid"])
            self.assertEqual(e["demo"]["street"], ["1 Demo Street"])
            self.assertEqual(e["demo"]["telephoneNumber"], ["+49 30 1234567"])
            # Fax, comment and custom id are read but never sent.
            for name in ("facsimileTelephoneNumber", "fax", "comment", "CustomID"):
                self.assertNotIn(name, e["demo"])
            # A user without an information object: no uid (not the client id) and no street.
            self.assertNotIn("uid", e["alice"])
            self.assertNotIn("street", e["alice"])
            # Filters see the fields: uid and telephone number tests.
            rc, out, err = self.search("-b", "", "(uid=demo-uid)", "cn", bind=auth)
            self.assertEqual(rc, 0, err)
            self.assertEqual([v["cn"] for v in self.entries(out).values()], [["demo"]], out)
            rc, out, err = self.search("-b", "", "(telephoneNumber=+49*)", "cn", bind=auth)
            self.assertEqual(rc, 0, err)
            self.assertEqual([v["cn"] for v in self.entries(out).values()], [["demo"]], out)
        finally:
            self.set_user_information_mode(0, "1004")

    def test_mail_values_from_the_primary_domain(self):
        auth = ("cn=alice", "Wonder1and")
        # A user's aliases from the directory, in the primary domain.
        rc, out, err = self.search("-b", "", "(cn=demo)", "cn", "mail", bind=auth)
        self.assertEqual(rc, 0, err)
        self.assertEqual(list(self.entries(out).values()),
                         [{"cn": ["demo"], "mail": ["d.emo@demo.example", "postmaster@demo.example"]}], out)
        # Users without an alias list get the default alias: their name at the primary domain.
        rc, out, err = self.search("-b", "", "(cn=*)", "mail", bind=auth)
        self.assertEqual(rc, 0, err)
        mails = sorted(v["mail"][0] for v in self.entries(out).values())
        self.assertEqual(mails, sorted(n + "@demo.example" for n in ("alice.wonder", "bob", "carol", "david", "d.emo",
                                                                       "zaruvevu")), out)
        # Not asked for: not sent.
        rc, out, err = self.search("-b", "", "(cn=bob)", "cn", bind=auth)
        self.assertEqual(rc, 0, err)
        self.assertEqual(list(self.entries(out).values()), [{"cn": ["bob"]}], out)
        # A filter on mail sees the values.
        rc, out, err = self.search("-b", "", "(&(cn=*)(mail=carol@demo.example))", "cn", bind=auth)
        self.assertEqual(rc, 0, err)
        self.assertEqual([v["cn"] for v in self.entries(out).values()], [["carol"]], out)
        rc, out, err = self.search("-b", "", "(&(cn=*)(mail=carol@elsewhere.example))", "cn", bind=auth)
        self.assertEqual((rc, out.strip()), (0, ""), err)

    @unittest.skipUnless(shutil.which("slapd") and shutil.which("slapadd"), "slapd is not installed")
    def test_slapd_with_the_same_entries_answers_alike(self):
        users = [("alice", "1001"), ("bob", "1002"), ("carol", "1003"), ("dave", "1005"), ("demo", "1004"),
                 ("zaruvevu", "9000")]
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        conf = os.path.join(folder, "slapd.conf")
        os.makedirs(os.path.join(folder, "db"))
        with open(conf, "w") as f:
            f.write("include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
                    "include /etc/ldap/schema/inetorgperson.schema\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                    "pidfile %s/slapd.pid\ndatabase mdb\nmaxsize 10485760\nsuffix \"o=Demo\"\n"
                    "directory %s/db\naccess to * by * read\n" % (folder, folder))
        ldif = os.path.join(folder, "entries.ldif")
        with open(ldif, "w") as f:
            f.write("dn: o=Demo\nobjectClass: organization\no: Demo\n\n")
            for cn, uid in users:
                f.write("dn: cn=%s,o=Demo\nobjectClass: inetOrgPerson\ncn: %s\nsn: %s\nuid: %s\n\n" % (cn, cn, cn, uid))
        subprocess.check_call(["slapadd", "-q", "-f", conf, "-l", ldif], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        port = free_port()
        slapd = subprocess.Popen(["slapd", "-d", "0", "-h", "ldap://127.0.0.1:%d/" % port, "-f", conf],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def up():
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    return False
            wait_for(up, 30, "slapd")
            filters = ["(cn=*)", "(cn=d*)", "(cn=*e*)", "(cn=*a*e*)", "(cn=bob)", "(cn=nobody)", "(uid=1003)",
                       "(|(cn=alice)(cn=bob))", "(|(cn=carol)(uid=1002))", "(&(cn=*)(!(cn=d*)))",
                       "(&(cn=d*)(uid=1005))", "(!(|(cn=a*)(cn=b*)))", "(sn=car*)", "(cn=*o)"]
            for flt in filters:
                for scope in ("sub", "one"):
                    rc, out, err = self.search("-s", scope, "-b", "", "(&(objectClass=Person)%s)" % flt, "cn",
                                               bind=("cn=alice", "Wonder1and"))
                    self.assertEqual(rc, 0, flt + err)
                    ours = sorted(v["cn"][0] for v in self.entries(out).values())
                    r = subprocess.run([LDAPSEARCH, "-x", "-LLL", "-H", "ldap://127.0.0.1:%d" % port, "-s", scope,
                                        "-b", "o=Demo", "(&(objectClass=person)%s)" % flt, "cn"],
                                       capture_output=True, text=True, timeout=60 * SCALE)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    theirs = sorted(v["cn"][0] for v in self.entries(r.stdout).values())
                    self.assertEqual(ours, theirs, "%s scope %s" % (flt, scope))
        finally:
            slapd.send_signal(signal.SIGTERM)
            try:
                slapd.wait(30)
            except subprocess.TimeoutExpired:
                slapd.kill()
                slapd.wait()

    def test_first_search_logs_in_as_guest(self):
        rc, out, err = self.search("-b", "", "(cn=alice)", "cn")
        # Either the guest finds alice, or the refused guest login ends the search (not a bind answer).
        self.assertIn(rc, (0, 1), err)
        if rc == 0:
            self.assertEqual([v["cn"] for v in self.entries(out).values()], [["alice"]], out)

    def test_size_limit_of_one_with_one_match(self):
        rc, out, err = self.search("-b", "", "-z", "1", "(cn=carol)", "cn", bind=("cn=alice", "Wonder1and"))
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(len(self.entries(out)), 1, out)

    def test_attribute_list_limits_the_attributes(self):
        rc, out, err = self.search("-b", "", "(cn=bob)", "cn", "objectClass", bind=("cn=alice", "Wonder1and"))
        self.assertEqual(rc, 0, err)
        attrs = next(iter(self.entries(out).values()))
        self.assertEqual(sorted(attrs), ["cn", "objectClass"], out)
        # Names the server does not know give entries without attributes.
        rc, out, err = self.search("-b", "", "(cn=bob)", "noSuchAttribute", bind=("cn=alice", "Wonder1and"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.entries(out), {"cn=bob": {}}, out)

    def test_bad_scope_is_a_protocol_error(self):
        # A search request with scope 3, written by hand (ldapsearch cannot send one).
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20 * SCALE)
        bind = bytes.fromhex("300c020101600702010304008000")
        s.sendall(bind)
        self.assertEqual(s.recv(100)[:2], b"\x30\x0c")
        filt = bytes.fromhex("870b6f626a656374436c617373")
        body = bytes.fromhex("0400") + bytes.fromhex("0a0103") + bytes.fromhex("0a0100020100020100010100") + filt + bytes.fromhex("3000")
        req = bytes([0x63, len(body)]) + body
        msg = bytes.fromhex("020102") + req
        s.sendall(bytes([0x30, len(msg)]) + msg)
        answer = s.recv(100)
        s.close()
        # SearchResultDone (0x65) under message 2 with protocolError (2).
        self.assertEqual(answer[2:5], b"\x02\x01\x02", answer.hex())
        self.assertEqual(answer[5], 0x65, answer.hex())
        self.assertEqual(answer[7:10], b"\x0a\x01\x02", answer.hex())

    def test_pipelined_searches_are_answered_in_order(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20 * SCALE)
        s.sendall(simple_bind(1, "cn=alice", "Wonder1and"))
        self.assertEqual(read_messages(s, 1)[0][:2], (1, 0x61))
        names = ["alice", "bob", "carol", "dave", "nobody"] * 4
        s.sendall(b"".join(search_cn(10 + i, n) for i, n in enumerate(names)))
        want = []
        for i, n in enumerate(names):
            if n != "nobody":
                want.append((10 + i, 0x64))
            want.append((10 + i, 0x65))
        got = read_messages(s, len(want))
        s.close()
        self.assertEqual([g[:2] for g in got], want)
        for (mid, op, body), n in zip([g for g in got if g[1] == 0x64], [n for n in names if n != "nobody"]):
            self.assertIn(("cn=" + n).encode(), body)

    def test_second_bind_logs_in_again(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20 * SCALE)
        s.sendall(simple_bind(1, "cn=alice", "Wonder1and"))
        first = read_messages(s, 1)[0]
        self.assertEqual(first[:2], (1, 0x61))
        self.assertEqual(first[2][2:5], b"\x0a\x01\x00")
        s.sendall(simple_bind(2, "cn=bob", "not-his"))
        second = read_messages(s, 1)
        s.close()
        self.assertEqual(second[0][:2], (2, 0x61))
        self.assertEqual(second[0][2][2:5], b"\x0a\x01\x31")  # invalidCredentials

    def test_absurd_length_ends_the_connection(self):
        # A message over the limit is refused with a notice of disconnection (protocolError), and
        # the connection ends; nothing of it is read as a request.
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20 * SCALE)
        s.sendall(b"\x30\x82\x04\x01" + b"\x02\x01\x01" + b"\x00" * 1022)
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
        self.assertEqual(got[:5], b"\x30" + bytes([len(got) - 2]) + b"\x02\x01\x00")  # message ID 0
        self.assertEqual(got[5], 0x78)  # extendedResp
        self.assertEqual(got[7:10], b"\x0a\x01\x02")  # protocolError
        self.assertTrue(got.endswith(b"\x8a\x16" + b"1.3.6.1.4.1.1466.20036"), got)

    def test_write_requests_are_refused(self):
        r = subprocess.run(["ldapcompare", "-x", "-H", "ldap://127.0.0.1:%d" % self.port,
                            "-D", "cn=alice", "-w", "Wonder1and", "cn=alice", "cn:alice"],
                           capture_output=True, text=True, timeout=60 * SCALE)
        self.assertEqual(r.returncode, 53, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
