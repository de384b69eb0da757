#!/usr/bin/env python3
"""The directory service end to end: the gateway run on the core-server stand-in on loopback and
free ports, driven by ldapsearch: the root DSE, binds with a right and a wrong password, equality
and substring searches over the demo users, size limits and refused requests.

Usage: ldap_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
LDAPSEARCH = shutil.which("ldapsearch")


def free_port():
    # A port below the kernel's ephemeral range: one taken from that range can be handed to one of
    # the gateway's own outgoing connections before its listener binds it.
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(int(f.read().split()[0]), 32768)
    except (OSError, ValueError):
        high = 32768
    rng = random.Random()
    while True:
        port = rng.randrange(20000, high)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        finally:
            s.close()
        return port


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout * SCALE
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def control(path, line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall((line + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode().strip()


def tlv(tag, body):
    n = len(body)
    if n < 128:
        head = bytes([n])
    elif n < 256:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + body


def message(mid, op):
    return tlv(0x30, tlv(0x02, bytes([mid])) + op)


def simple_bind(mid, name, password):
    return message(mid, tlv(0x60, tlv(0x02, b"\x03") + tlv(0x04, name.encode()) + tlv(0x80, password.encode())))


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
        folder = cls.tmp.name
        port_file = os.path.join(folder, "core.port")
        ctl = os.path.join(folder, "core.ctl")
        cls.core_log = open(os.path.join(folder, "coresrv.log"), "wb")
        cls.core = subprocess.Popen(
            [CORESRV, "--address", "127.0.0.1", "--port", "0", "--data", os.path.join(folder, "core-data"),
             "--fixture", FIXTURE, "--port-file", port_file, "--control", ctl],
            stdout=cls.core_log, stderr=subprocess.STDOUT)

        def port_text():
            try:
                with open(port_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""
        core_port = int(wait_for(port_text, 20, "coresrv"))
        # Every enabled service listens on a free port of its own.
        cls.port = free_port()
        for obj, field in ((110, 3501), (111, 1500), (111, 1400), (111, 1800), (114, 2200)):
            assert control(ctl, "field %d %d -1 short %d" % (obj, field, free_port())).startswith("ok")
        assert control(ctl, "field 112 1900 -1 short %d" % cls.port).startswith("ok")
        cls.home = os.path.join(folder, "gw")
        os.makedirs(cls.home)
        subprocess.check_call([WRITE_MG, cls.home, "127.0.0.1", str(core_port), "zaruvevu", "Gate-Way-1"])
        with open(os.path.join(cls.home, "zaruvevu.cf"), "w") as f:
            f.write("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_LDAPMsg = 6\nDBG_ICLDAP = 5\n")
        env = dict(os.environ)
        env["ZARUVEVU_HOME"] = cls.home
        env.pop("NOTIFY_SOCKET", None)
        cls.out = open(os.path.join(cls.home, "stdout.txt"), "wb")
        cls.gw = subprocess.Popen([ZARUVEVU], env=env, stdin=subprocess.DEVNULL, stdout=cls.out,
                                  stderr=subprocess.STDOUT)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(listening, 60, "the directory listener")

    @classmethod
    def tearDownClass(cls):
        for p in (cls.gw, cls.core):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        cls.out.close()
        cls.core_log.close()
        cls.tmp.cleanup()

    def search(self, *args, bind=None):
        cmd = [LDAPSEARCH, "-x", "-LLL", "-o", "nettimeout=20", "-H", "ldap://127.0.0.1:%d" % self.port]
        if bind:
            cmd += ["-D", bind[0], "-w", bind[1]]
        r = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=60 * SCALE)
        return r.returncode, r.stdout, r.stderr

    def entries(self, text):
        """{dn: {attribute: [values]}} of ldapsearch's LDIF output."""
        out = {}
        for block in text.strip().split("\n\n"):
            lines = [l for l in block.splitlines() if l and not l.startswith("#")]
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
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20 * SCALE)
        s.sendall(b"\x30\x82\x04\x01" + b"\x02\x01\x01" + b"\x00" * 1022)
        self.assertEqual(s.recv(100), b"")
        s.close()

    def test_write_requests_are_refused(self):
        r = subprocess.run(["ldapcompare", "-x", "-H", "ldap://127.0.0.1:%d" % self.port,
                            "-D", "cn=alice", "-w", "Wonder1and", "cn=alice", "cn:alice"],
                           capture_output=True, text=True, timeout=60 * SCALE)
        self.assertEqual(r.returncode, 53, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
