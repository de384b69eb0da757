#!/usr/bin/env python3
"""XMPP logins under the site's guard, end to end on loopback and free ports, with the seed's
refusal of logins in clear left on: the plain port refuses SASL PLAIN and jabber:iq:auth until the
stream is encrypted and takes them after STARTTLS (raw streams and slixmpp with its jabber:iq:auth
plugin); wrong passwords count against the client's address with the other protocols' (IMAP4's)
and the address is blocked at the strike limit; streams that do not log in end at the time limit
before login, however busy they keep it.

Usage: xmpp_guard_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import asyncio
import base64
import imaplib
import os
import re
import select
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slixmpp_legacy_auth  # noqa: E402

LOGIN_LIMIT = max(8, int(8 * SCALE))  # seconds before login (SET_LoginTimeLimit), short for this test
STRIKES = 4       # failed logins from one address within the window that block it (form 80 field 2470)
DOMAIN = "zaruvevu.local"
HEADER = (b"<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
          b"xmlns='jabber:client' to='zaruvevu.local' version='1.0'>")
ANSWER = re.compile(rb'<stream:stream [^>]*id="[0-9A-F]{8}">')
SUCCESS = b'<success xmlns="urn:ietf:params:xml:ns:xmpp-sasl"/>'
REFUSED = (b'<failure xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><invalid-authzid/></failure>'
           b'</stream:stream>')
NEEDS_TLS = b'<failure xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><encryption-required/></failure>'
TIMEOUT_ERROR = (b'<stream:error><connection-timeout xmlns="urn:ietf:params:xml:ns:xmpp-streams"/>'
                 b'</stream:error></stream:stream>')
C = "{jabber:client}"
STANZAS = "{urn:ietf:params:xml:ns:xmpp-stanzas}"

STACK = None
PLAIN = SECURE = IMAPS = 0
TMP = None


def setUpModule():
    global STACK, PLAIN, SECURE, IMAPS, TMP
    TMP = tempfile.TemporaryDirectory(prefix="xmpp-guard-")
    # The seed's refusal of logins in clear stays on.
    STACK = harness.Stack(TMP.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, SCALE, clear_logins=False)
    STACK.start_core()
    STACK.set("listener XMPP.mode 2")
    STACK.set("listener XMPP.certificate server")
    STACK.set("service HTTP off")
    STACK.set("service SMTP off")
    STACK.set_ports(tuple(p for p in harness.Stack.IMAP4_OTHER_PORTS if p != "IMAP4/tls") + ("IMAP4",))
    PLAIN, SECURE, IMAPS = free_port(), free_port(), free_port()
    STACK.set("listener XMPP.plain_port %d" % PLAIN)
    STACK.set("listener XMPP.secure_port %d" % SECURE)
    STACK.set_port("IMAP4/tls", IMAPS)
    STACK.set("service XMPP on")
    # The block rule of this test: STRIKES failed logins from one address within a minute block
    # it for five minutes, loopback addresses included (SET_BlockLoopback below).
    STACK.set("field 110 2470 -1 long %d" % STRIKES)
    STACK.set("field 110 2471 -1 long 60")
    STACK.set("field 110 2472 -1 long 300")
    # Handlers for the crowd of silent streams.
    STACK.set("field 110 1002 -1 short 200")
    STACK.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\nSET_LoginTimeLimit = %d\n"
                        "SET_LoginMinRate = 1\nSET_BlockLoopback = 1\n[Debug]\nDBG_ICXMPP = 2\n" % LOGIN_LIMIT)
    STACK.wait_listening(PLAIN, "the XMPP listener")
    STACK.wait_listening(SECURE, "the secure XMPP listener")
    STACK.wait_listening(IMAPS, "the IMAP4 TLS listener")


def tearDownModule():
    if STACK:
        STACK.finish(TMP)


def refusals(user):
    """The logins coresrv refused for the user so far."""
    with open(os.path.join(TMP.name, "coresrv.log"), "rb") as f:
        return f.read().count(b'login refused for "%s"' % user.encode())


# ---- raw streams -----------------------------------------------------------------------------------

def client_context():
    ctx = ssl.create_default_context(cafile=STACK.ca_file)
    ctx.check_hostname = False
    return ctx


class Stream:
    """One raw client stream: plain, on the TLS port, or made secure by STARTTLS."""

    def __init__(self, port=None, tls=False, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port or PLAIN), timeout=30 * SCALE,
                                             source_address=(source, 0))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            self.sock = client_context().wrap_socket(self.sock)

    def close(self):
        self.sock.close()

    def read_until(self, pred, what):
        data = b""
        deadline = time.monotonic() + 30 * SCALE
        while not pred(data):
            if time.monotonic() > deadline:
                raise AssertionError("no %s; got %r" % (what, data[-400:]))
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
                break
            if not chunk:
                break
            data += chunk
        return data

    def exchange(self, text, end):
        """Sends text and reads until end (bytes, or a test of what came) is there."""
        self.sock.sendall(text if isinstance(text, bytes) else text.encode())
        return self.read_until(end if callable(end) else lambda d: end in d, repr(end))

    def open(self):
        self.sock.sendall(HEADER)
        return self.read_until(ANSWER.search, "the stream header's answer")

    def starttls(self):
        data = self.exchange(b"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", b"/>")
        assert data == b'<proceed xmlns="urn:ietf:params:xml:ns:xmpp-tls"/>', data
        self.sock = client_context().wrap_socket(self.sock)
        self.open()

    def rest(self):
        """What the server still sends until it closes (bytes), or None when it keeps the stream
        open for 30 s."""
        self.sock.settimeout(30 * SCALE)
        data = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return data
                data += chunk
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return data
        except socket.timeout:
            return None


def plain(user, password):
    return ("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%s</auth>"
            % base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()).encode()


def iq_auth(user, password, ident="a1"):
    return ("<iq type='set' id='%s'><query xmlns='jabber:iq:auth'><username>%s</username>"
            "<password>%s</password><resource>guard</resource></query></iq>" % (ident, user, password)).encode()


IQ_AUTH_FORM = b"<iq type='get' id='f1'><query xmlns='jabber:iq:auth'><username>demo</username></query></iq>"
PING = b"<iq type='get' id='p1' to='zaruvevu.local'><ping xmlns='urn:xmpp:ping'/></iq>"
PONG = b'<iq id="p1" from="zaruvevu.local" type="result"/>'


WHOLE_IQ = re.compile(rb"<iq[^>]*/>|<iq.*</iq>", re.S)


def whole_iq(data):
    return WHOLE_IQ.search(data)


def iq(data):
    """The iq answer in data, parsed."""
    return ET.fromstring(b"<w xmlns='jabber:client'>" + WHOLE_IQ.search(data).group(0) + b"</w>")[0]


def stanza_error(element):
    """(error type, condition, text) of an error answer."""
    err = element.find(C + "error")
    conditions = [c.tag[len(STANZAS):] for c in err if c.tag.startswith(STANZAS) and c.tag != STANZAS + "text"]
    text = err.find(STANZAS + "text")
    return err.get("type"), conditions[0], text.text if text is not None else None


# ---- slixmpp ----------------------------------------------------------------------------------------

def slixmpp_login(port, tls, password="demo-pass"):
    """Logs in as demo with slixmpp's jabber:iq:auth plugin: "session" when the session started,
    "failed" when the login was refused."""
    import logging
    import slixmpp
    logging.disable(logging.WARNING)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    client = slixmpp.ClientXMPP("demo@%s/guard" % DOMAIN, password)
    slixmpp_legacy_auth.install(client, timeout=20 * SCALE)
    client.ssl_context = ssl.create_default_context(cafile=STACK.ca_file)
    client.ssl_context.check_hostname = False
    outcome = []
    done = asyncio.Event()

    def ended(what):
        outcome.append(what)
        client.disconnect()
        done.set()

    client.add_event_handler("session_start", lambda _: ended("session"))
    client.add_event_handler("failed_auth", lambda _: ended("failed"))
    client.add_event_handler("disconnected", lambda _: done.set())
    client.connect(("127.0.0.1", port), use_ssl=tls, disable_starttls=True)
    try:
        loop.run_until_complete(asyncio.wait_for(done.wait(), 60 * SCALE))
    finally:
        pending = asyncio.all_tasks(loop)
        for task in pending:
            task.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()
    return outcome[0] if outcome else "disconnected"


# ---- logins in clear ----------------------------------------------------------------------------------

class ClearLogins(unittest.TestCase):
    def test_plain_port_refuses_logins_until_starttls(self):
        # (what, the login stanza, the refusal's check, the same login after STARTTLS and its check)
        def sasl_refused(data):
            self.assertEqual(data, NEEDS_TLS)

        def iq_refused(data):
            self.assertEqual(stanza_error(iq(data)),
                             ("modify", "not-acceptable", "Logins in clear are disabled; use STARTTLS first"))

        def sasl_taken(data):
            self.assertEqual(data, SUCCESS)

        def iq_taken(data):
            self.assertEqual(iq(data).get("type"), "result")

        cases = [
            ("SASL PLAIN", plain("demo", "demo-pass"), b"</failure>", sasl_refused, SUCCESS, sasl_taken),
            ("SASL PLAIN, wrong password", plain("demo", "wrong"), b"</failure>", sasl_refused, SUCCESS, sasl_taken),
            ("iq:auth form", IQ_AUTH_FORM, whole_iq, iq_refused, whole_iq, iq_taken),
            ("iq:auth set", iq_auth("demo", "demo-pass"), whole_iq, iq_refused, whole_iq, iq_taken),
        ]
        for what, stanza, end, refused, end_after, taken in cases:
            with self.subTest(what):
                before = refusals("demo")
                log_before = STACK.log().count("in clear refused: logins wait for STARTTLS")
                s = Stream()
                s.open()
                refused(s.exchange(stanza, end))
                # The stream stays: the server still answers, and no login reached the core server.
                self.assertIn(PONG, s.exchange(PING, b"/>"))
                self.assertEqual(refusals("demo"), before)
                harness.wait_for(lambda: STACK.log().count("in clear refused: logins wait for STARTTLS") > log_before,
                                 20, "the refusal's log line", SCALE)
                # After STARTTLS on the same connection the right credentials log in.
                s.starttls()
                if stanza.startswith(b"<auth"):
                    after = plain("demo", "demo-pass")
                elif b"type='get'" in stanza:
                    after = IQ_AUTH_FORM
                else:
                    after = iq_auth("demo", "demo-pass")
                taken(s.exchange(after, end_after))
                s.sock.sendall(b"</stream:stream>")
                self.assertIsNotNone(s.rest())
                s.close()

    def test_slixmpp_legacy_login_refused_in_clear_taken_over_tls(self):
        self.assertEqual(slixmpp_login(PLAIN, False), "failed")
        self.assertEqual(slixmpp_login(SECURE, True), "session")


# ---- wrong passwords against the address ----------------------------------------------------------------

def xmpp_wrong(source, kind, password="wrong"):
    """One refused XMPP login from source over TLS: the stream gets the refusal and ends."""
    if kind == "sasl":
        s = Stream(SECURE, tls=True, source=source)
        s.open()
        s.sock.sendall(plain("demo", password))
    elif kind == "iq":
        s = Stream(SECURE, tls=True, source=source)
        s.open()
        s.sock.sendall(iq_auth("demo", password))
    else:  # STARTTLS on the plain port
        s = Stream(source=source)
        s.open()
        s.starttls()
        s.sock.sendall(plain("demo", password))
    data = s.rest()
    s.close()
    assert data is not None and data.endswith(REFUSED), data


def imap_wrong(source):
    m = FromIMAP4SSL(source)
    try:
        m.login("demo", "wrong")
    except imaplib.IMAP4.error:
        pass
    else:
        raise AssertionError("a wrong IMAP4 password was taken")
    m.logout()


class FromIMAP4SSL(imaplib.IMAP4_SSL):
    """imaplib's TLS client connecting from another loopback address."""

    def __init__(self, source):
        self.source = source
        super().__init__("127.0.0.1", IMAPS, ssl_context=client_context(), timeout=20 * SCALE)

    def _create_socket(self, timeout):
        sock = socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))
        return self.ssl_context.wrap_socket(sock, server_hostname=self.host)


def xmpp_logs_in(source):
    """Whether demo's right password logs in over XMPP from source."""
    s = None
    try:
        s = Stream(SECURE, tls=True, source=source)
        s.open()
        return SUCCESS in s.exchange(plain("demo", "demo-pass"), b"/>")
    except (OSError, ssl.SSLError, AssertionError):
        return False
    finally:
        if s:
            s.close()


def imap_logs_in(source):
    try:
        m = FromIMAP4SSL(source)
        ok = m.login("demo", "demo-pass")[0] == "OK"
        m.logout()
        return ok
    except (OSError, ssl.SSLError, imaplib.IMAP4.error, imaplib.IMAP4.abort):
        return False


class Strikes(unittest.TestCase):
    def test_wrong_passwords_block_the_address_as_the_other_protocols_do(self):
        # (source address, the failed logins in order ("ok" a right one), blocked at the end)
        cases = [
            ("127.0.0.41", ["sasl"] * STRIKES, True),
            ("127.0.0.42", ["iq"] * STRIKES, True),
            ("127.0.0.43", ["starttls"] * STRIKES, True),
            ("127.0.0.44", ["sasl"] * (STRIKES - 1), False),
            # The address shares its count with IMAP4's logins.
            ("127.0.0.45", ["imap", "imap"] + ["iq"] * (STRIKES - 2), True),
            # A right password clears the count.
            ("127.0.0.46", ["sasl"] * (STRIKES - 1) + ["ok"] + ["sasl"] * (STRIKES - 1), False),
        ]
        for source, steps, blocked in cases:
            with self.subTest(source=source, steps=steps):
                failed_before = STACK.log().count('XMPP login of "demo" from %s failed' % source)
                for step in steps:
                    if step == "imap":
                        imap_wrong(source)
                    elif step == "ok":
                        self.assertTrue(xmpp_logs_in(source))
                    else:
                        xmpp_wrong(source, step)
                xmpp_failures = sum(1 for step in steps if step not in ("imap", "ok"))
                harness.wait_for(
                    lambda: STACK.log().count('XMPP login of "demo" from %s failed' % source) >= failed_before + xmpp_failures,
                    20, "the failures' log lines", SCALE)
                self.assertEqual(xmpp_logs_in(source), not blocked)
                self.assertEqual(imap_logs_in(source), not blocked)
                if blocked:
                    # The client is told why, in a stream of its own.
                    s = Stream(SECURE, tls=True, source=source)
                    told = s.rest()
                    s.close()
                    self.assertIsNotNone(told)
                    self.assertRegex(told, rb"<policy-violation xmlns=.urn:ietf:params:xml:ns:xmpp-streams./>")
                    self.assertIn(b"Connection refused: the address %s is blocked" % source.encode(), told)
                    self.assertTrue(told.endswith(b"</stream:error></stream:stream>"), told)
        # Other addresses go on.
        self.assertTrue(xmpp_logs_in("127.0.0.1"))


# ---- the time limit before login --------------------------------------------------------------------------

class LoginTimeLimit(unittest.TestCase):
    def test_streams_that_do_not_log_in_end_at_the_limit(self):
        # Every row's stream runs at once; each is checked against the limit.
        def silent(s):
            return b""

        def header_only(s):
            s.open()
            return b""

        def busy(s):
            # A ping every half second: the client is busy, and still not logged in.
            s.open()
            data = b""
            end = time.monotonic() + LOGIN_LIMIT + 20 * SCALE
            while TIMEOUT_ERROR not in data and time.monotonic() < end:
                data += s.exchange(PING, PONG).replace(PONG, b"")
                # Half a second before the next, unless the server speaks first.
                if TIMEOUT_ERROR not in data and select.select([s.sock], [], [], 0.5)[0]:
                    data += s.read_until(lambda d: TIMEOUT_ERROR in d, "the stream error")
            return data

        def after_starttls(s):
            s.open()
            s.starttls()
            return b""

        def refused_in_clear(s):
            s.open()
            s.exchange(plain("demo", "demo-pass"), b"</failure>")
            return b""

        cases = [
            ("silent, no stream", silent, False, b""),
            ("stream opened, then silent", header_only, False, TIMEOUT_ERROR),
            ("stream opened on the TLS port", header_only, True, TIMEOUT_ERROR),
            ("pings, never a login", busy, False, TIMEOUT_ERROR),
            ("after STARTTLS", after_starttls, False, TIMEOUT_ERROR),
            ("a login refused in clear", refused_in_clear, False, TIMEOUT_ERROR),
        ]
        line = "XMPP connection from 127.0.0.1 closed: no login within the time limit"
        logged = STACK.log().count(line)
        results = {}

        def run(what, act, tls):
            started = time.monotonic()
            s = Stream(SECURE if tls else PLAIN, tls=tls)
            try:
                data = act(s)
                rest = s.rest()
                results[what] = (None if rest is None else data + rest, time.monotonic() - started)
            finally:
                s.close()

        threads = [threading.Thread(target=run, args=(what, act, tls)) for what, act, tls, _ in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for what, _, _, tail in cases:
            with self.subTest(what):
                self.assertIn(what, results)
                data, took = results[what]
                self.assertIsNotNone(data, "the stream outlived the time limit")
                self.assertGreaterEqual(took, LOGIN_LIMIT - 0.5)
                self.assertLess(took, LOGIN_LIMIT + 20 * SCALE)
                if tail:
                    self.assertTrue(data.endswith(tail), data[-300:])
                else:
                    self.assertEqual(data, b"")
        harness.wait_for(lambda: STACK.log().count(line) >= logged + len(cases), 20, "the log lines", SCALE)

    def test_a_crowd_of_silent_streams_is_let_go(self):
        started = time.monotonic()
        crowd = []
        try:
            for i in range(60):
                s = Stream()
                if i % 2:
                    s.sock.sendall(HEADER)
                crowd.append(s)
            for s in crowd:
                self.assertIsNotNone(s.rest())
            self.assertLess(time.monotonic() - started, LOGIN_LIMIT + 30 * SCALE)
        finally:
            for s in crowd:
                s.close()

    def test_a_logged_in_stream_outlives_the_limit(self):
        s = Stream(SECURE, tls=True)
        s.open()
        self.assertIn(SUCCESS, s.exchange(plain("demo", "demo-pass"), b"/>"))
        time.sleep(LOGIN_LIMIT + 2)
        self.assertIn(PONG, s.exchange(PING, b"/>"))
        s.sock.sendall(b"</stream:stream>")
        self.assertIsNotNone(s.rest())
        s.close()


if __name__ == "__main__":
    unittest.main()
