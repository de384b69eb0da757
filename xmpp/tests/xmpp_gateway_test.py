#!/usr/bin/env python3
"""The XMPP stream end to end: the gateway on the core-server stand-in, on loopback and free
ports. openssl s_client on the TLS port and a Python client doing STARTTLS on the plain port get
the stream header's answer with the stream id; stanzas cut in every way reach the session's queue
(seen in the log) in order; bad input ends with its stream error while other sessions are served;
a thousand idle connections are held and let go; the TLS port takes only the protocols its
switches leave.

Usage: xmpp_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
import tls_hello  # noqa: E402
from gateway_harness import free_port  # noqa: E402

# The seed's XMPP form (46, object 116) gets both listeners and the seed's certificate here.
XMPP_FORM = ("listener XMPP.mode 2", "listener XMPP.certificate server")

HEADER = (b"<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
          b"xmlns='jabber:client' to='demo.example' version='1.0'>")
ANSWER = re.compile(rb'<stream:stream xmlns:stream="http://etherx.jabber.org/streams" xmlns="jabber:client" '
                    rb'id="([0-9A-F]{8})">')
ERROR = b'<stream:error><%s xmlns="urn:ietf:params:xml:ns:xmpp-streams"/></stream:error></stream:stream>'

STACK = None
PLAIN = SECURE = 0
TMP = None


def setUpModule():
    global STACK, PLAIN, SECURE, TMP
    TMP = tempfile.TemporaryDirectory(prefix="xmpp-gw-")
    STACK = harness.Stack(TMP.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, SCALE)
    STACK.start_core()
    for line in XMPP_FORM:
        STACK.set(line)
    # The web server is not looked at here: off, so that its ports stay free.
    STACK.set("service HTTP off")
    STACK.set_ports(harness.Stack.IMAP4_OTHER_PORTS + ("IMAP4",))
    PLAIN, SECURE = free_port(), free_port()
    STACK.set("listener XMPP.plain_port %d" % PLAIN)
    STACK.set("listener XMPP.secure_port %d" % SECURE)
    STACK.set("service XMPP on")
    # TLS 1.2 switched off for the XMPP listeners (the fifth protocol switch): both the TLS port
    # and STARTTLS offer TLS 1.3 alone. The seed has the four older protocols' switches on; a
    # listener with all five on is refused, so those of TLS 1.0 and 1.1 go back to their
    # defaults (off), and the scan shows that neither protocol comes back with them.
    STACK.set("listener XMPP.tls_off2 0")
    STACK.set("listener XMPP.tls_off3 0")
    STACK.set("listener XMPP.tls_off4 1")
    # Handlers for the thousand idle clients and the sessions beside them.
    STACK.set("field 110 1002 -1 short 1200")
    STACK.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n[Debug]\nDBG_ICXMPP = 2\n")
    STACK.wait_listening(PLAIN, "the XMPP listener")
    STACK.wait_listening(SECURE, "the secure XMPP listener")


def tearDownModule():
    if STACK:
        STACK.finish(TMP)


def connect(port=None):
    s = socket.create_connection(("127.0.0.1", port or PLAIN), timeout=20 * SCALE)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until(sock, pred, what):
    """Reads until pred(data) holds or the peer closes; returns what came."""
    data = b""
    deadline = time.monotonic() + 20 * SCALE
    while not pred(data):
        if time.monotonic() > deadline:
            raise AssertionError("no %s; got %r" % (what, data[-300:]))
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            break
        if not chunk:
            break
        data += chunk
    return data


def closed(sock):
    """True once the peer has closed (after whatever it still had to say)."""
    sock.settimeout(20 * SCALE)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def open_stream(sock):
    sock.sendall(HEADER)
    data = read_until(sock, ANSWER.search, "stream header answer")
    m = ANSWER.search(data)
    return m.group(1)


class StreamHeader(unittest.TestCase):
    def test_tls_port_answers_with_openssl(self):
        p = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % SECURE, "-CAfile", STACK.ca_file,
                              "-verify_return_error", "-verify_hostname", "localhost", "-quiet"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            p.stdin.write(HEADER)
            p.stdin.flush()
            out = b""
            deadline = time.monotonic() + 30 * SCALE
            while not ANSWER.search(out) and time.monotonic() < deadline:
                ready, _, _ = select.select([p.stdout], [], [], 1)
                if ready:
                    chunk = os.read(p.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    out += chunk
        finally:
            p.kill()
            p.wait()
        self.assertRegex(out, ANSWER)
        self.assertNotIn(b"version=", out)
        self.assertNotIn(b"features", out)

    def test_starttls_on_the_plain_port_keeps_the_stream_id(self):
        s = connect()
        first = open_stream(s)
        s.sendall(b"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
        proceed = read_until(s, lambda d: b"/>" in d, "proceed")
        self.assertEqual(proceed, b'<proceed xmlns="urn:ietf:params:xml:ns:xmpp-tls"/>')
        ctx = ssl.create_default_context(cafile=STACK.ca_file)
        t = ctx.wrap_socket(s, server_hostname="localhost")
        self.assertEqual(t.version(), "TLSv1.3")
        second = open_stream(t)
        self.assertEqual(second, first)
        t.sendall(b"</stream:stream>")
        self.assertTrue(closed(t))

    def test_header_cut_into_single_bytes(self):
        s = connect()
        for b in HEADER:
            s.sendall(bytes([b]))
        self.assertRegex(read_until(s, ANSWER.search, "answer"), ANSWER)
        s.close()

    def test_garbage_instead_of_a_handshake_on_the_tls_port(self):
        g = connect(SECURE)
        g.sendall(b"\x16\x03\x01\x00\x05hello" + os.urandom(2000))
        self.assertTrue(closed(g))
        # Another client is served the same.
        s = connect()
        self.assertTrue(open_stream(s))
        s.close()


class TLSProtocols(unittest.TestCase):
    def test_tls_port_offers_what_the_switches_leave(self):
        """With TLS 1.2 switched off (and the older protocols off in the seed) the secure port takes
        a TLS 1.3 hello and refuses every other, SSL 2 to TLS 1.2, each offered with every suite
        a scanner knows (hand-made hellos from this process: tls_hello.py)."""
        found = tls_hello.scan(SECURE, timeout=60 * SCALE)
        for p in ("ssl2", "ssl3", "tls1", "tls1_1", "tls1_2"):
            self.assertFalse(found[p], "%s offered: %s" % (p, found))
        self.assertTrue(found["tls1_3"], found)


    def test_starttls_takes_the_listeners_switches(self):
        """STARTTLS on the plain port offers what the listener's TLS side offers: a client that
        goes no higher than TLS 1.2 (switched off here) is refused the handshake, one that may
        take TLS 1.3 gets it."""
        for highest, expected in ((ssl.TLSVersion.TLSv1_2, None), (ssl.TLSVersion.TLSv1_3, "TLSv1.3")):
            s = connect()
            open_stream(s)
            s.sendall(b"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
            proceed = read_until(s, lambda d: b"/>" in d, "proceed")
            self.assertEqual(proceed, b'<proceed xmlns="urn:ietf:params:xml:ns:xmpp-tls"/>')
            ctx = ssl.create_default_context(cafile=STACK.ca_file)
            ctx.maximum_version = highest
            try:
                t = ctx.wrap_socket(s, server_hostname="localhost")
            except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
                self.assertIsNone(expected, "TLS 1.2 refused on STARTTLS")
                s.close()
                continue
            self.assertEqual(t.version(), expected)
            t.close()


class Stanzas(unittest.TestCase):
    # Before a login the message and the presence are refused with not-authorized, the iq of the
    # version namespace is answered, and an element that is no stanza is logged as unknown: the
    # answers come back in the order the stanzas were sent, however the bytes were cut.
    ANSWERS = re.compile(rb'<(message|presence|iq)\b[^>]*\btype="(error|result)"')

    def unknown_in_log(self, marker):
        """The unknown elements logged after the marker element."""
        def names():
            got = re.findall(r'unknown node "([^"]+)"', STACK.log())
            return got[got.index(marker) + 1:] if marker in got else None
        return names

    def test_stanzas_in_every_cut_reach_the_queue_in_order(self):
        body = (b"<message to='bob@demo.example' id='m1'><body>one\ntwo</body></message><presence id='p1'/>"
                b"<r xmlns='urn:xmpp:sm:3'/><iq type='get' id='1'><query xmlns='jabber:iq:version'/></iq>")
        expected = [(b"message", b"error"), (b"presence", b"error"), (b"iq", b"result")]
        for cut in ("whole", "bytes", "pieces"):
            marker = "mark-" + cut
            s = connect()
            open_stream(s)
            s.sendall(b"<" + marker.encode() + b"/>")
            if cut == "whole":
                s.sendall(body)
            elif cut == "bytes":
                for b in body:
                    s.sendall(bytes([b]))
            else:
                for i in range(0, len(body), 37):
                    s.sendall(body[i:i + 37])
            data = read_until(s, lambda d: len(self.ANSWERS.findall(d)) >= 3, "three answers")
            self.assertEqual(self.ANSWERS.findall(data), expected, cut)
            self.assertIn(b"not-authorized", data)
            s.sendall(b"</stream:stream>")
            self.assertTrue(closed(s))
            got = harness.wait_for(self.unknown_in_log(marker), 20, "the unknown element in the log", SCALE)
            self.assertEqual(got[:1], ["r"], cut)

    def test_header_and_stanza_in_one_piece(self):
        s = connect()
        s.sendall(HEADER + b"<mark-header-piece/><presence id='early'/>")
        data = read_until(s, lambda d: b"</presence>" in d, "the presence's answer")
        self.assertRegex(data, ANSWER)
        self.assertRegex(data, rb'<presence id="early" type="error">')
        s.sendall(b"</stream:stream>")
        self.assertTrue(closed(s))


class BadInput(unittest.TestCase):
    def expect_error(self, data, condition, header=True, piece=65536):
        s = connect()
        if header:
            open_stream(s)
        try:
            for i in range(0, len(data), piece):
                s.sendall(data[i:i + piece])
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = read_until(s, lambda d: b"</stream:stream>" in d, "stream error")
        self.assertIn(ERROR % condition, got)
        self.assertTrue(closed(s))
        # The gateway still serves others.
        other = connect()
        self.assertTrue(open_stream(other))
        other.close()

    def test_billion_laughs(self):
        doc = (b"<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>"
               b"<!ENTITY lol2 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>]>"
               b"<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>&lol2;")
        self.expect_error(doc, b"restricted-xml", header=False)

    def test_external_entity(self):
        doc = (b"<?xml version='1.0'?><!DOCTYPE s [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"
               b"<stream:stream xmlns:stream='http://etherx.jabber.org/streams'><message><body>&x;</body></message>")
        self.expect_error(doc, b"restricted-xml", header=False)

    def test_undefined_entity(self):
        self.expect_error(b"<message><body>&nothere;</body></message>", b"restricted-xml")

    def test_ten_megabytes_without_an_end(self):
        self.expect_error(b"<message><body>" + b"x" * (10 * 1024 * 1024), b"policy-violation")

    def test_ten_thousand_deep(self):
        self.expect_error(b"<a>" * 10000, b"policy-violation")

    def test_invalid_utf8(self):
        self.expect_error(b"<message><body>\xc3\x28\xff</body></message>", b"not-well-formed")

    def test_nul_byte(self):
        self.expect_error(b"<message><body>a\x00b</body></message>", b"not-well-formed")

    def test_nul_byte_first_in_a_read(self):
        s = connect()
        open_stream(s)
        s.sendall(b"\x00<presence/>")
        got = read_until(s, lambda d: b"</stream:stream>" in d, "stream error")
        self.assertIn(ERROR % b"not-well-formed", got)


class IdleConnections(unittest.TestCase):
    def rss_kb(self):
        with open("/proc/%d/status" % STACK.gw.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def test_a_thousand_idle_connections(self):
        before = self.rss_kb()
        socks = []
        try:
            for i in range(1000):
                socks.append(connect())
            # Half of them open their stream and stay silent.
            for s in socks[::2]:
                s.sendall(HEADER)
            for s in socks[::2]:
                self.assertRegex(read_until(s, ANSWER.search, "answer"), ANSWER)
            # Another client is served beside them.
            other = connect()
            open_stream(other)
            other.sendall(b"</stream:stream>")
            self.assertTrue(closed(other))
            held = self.rss_kb()
        finally:
            for s in socks:
                s.close()
        self.assertIsNone(STACK.gw.poll(), "the gateway ended")
        # A session costs its task's touched stack pages and a small read buffer: far below a
        # megabyte each.
        self.assertLess(held - before, 1000 * 512, "RSS grew from %d to %d kB" % (before, held))


if __name__ == "__main__":
    unittest.main()
