#!/usr/bin/env python3
"""XMPP logins end to end: the gateway on the core-server stand-in, on loopback and free ports.
slixmpp (with its jabber:iq:auth plugin) and sendxmpp log in as demo on the plain and the TLS
port; a raw client logs in by SASL PLAIN sent without being offered; wrong passwords, over-long
and malformed credentials, ten thousand failed logins on one stream and a client that vanishes
while its login is under way each end the way they should, and no pooled core-server connection
outlives its stream. The information queries (disco#info, version, last, time, ping) and the
refusals before a login are checked on the wire.

Usage: xmpp_login_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import asyncio
import base64
import calendar
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slixmpp_legacy_auth  # noqa: E402
import xmpp_client  # noqa: E402

DOMAIN = "zaruvevu.local"
HEADER = (b"<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
          b"xmlns='jabber:client' to='zaruvevu.local' version='1.0'>")
ANSWER = re.compile(rb'<stream:stream [^>]*id="[0-9A-F]{8}">')
SUCCESS = b'<success xmlns="urn:ietf:params:xml:ns:xmpp-sasl"/>'
REFUSED = (b'<failure xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><invalid-authzid/></failure>'
           b'</stream:stream>')

STACK = None
PLAIN = SECURE = 0
TMP = None


def setUpModule():
    global STACK, PLAIN, SECURE, TMP
    # SMTP off: its outbound side logs in on a core-server connection of its own when it gets to it,
    # which would count among the connections the tests watch come and go.
    TMP, STACK, PLAIN, SECURE = xmpp_client.start_stack("xmpp-login-", ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, SCALE,
                                                        ("service SMTP off",))


def tearDownModule():
    if STACK:
        STACK.finish(TMP)


# ---- the core-server connections ----------------------------------------------------------------

def core_connections():
    """The established connections to coresrv (the gateway's own and the sessions' pooled ones)."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( dport = :%d )" % STACK.core_port],
                         capture_output=True, text=True, check=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def refusals(user):
    """The logins coresrv refused for the user so far."""
    with open(os.path.join(TMP.name, "coresrv.log"), "rb") as f:
        return f.read().count(b'login refused for "%s"' % user.encode())


class Baseline:
    """The gateway's own core-server connections before a test: every session's is gone after."""

    def __init__(self, test):
        self.count = core_connections()
        test.addCleanup(self.settled)

    def settled(self):
        harness.wait_for(lambda: core_connections() <= self.count, 30, "the pooled connections to go", SCALE)


# ---- raw streams ------------------------------------------------------------------------------------

OPEN = []


class Sockets(unittest.TestCase):
    """Closes the raw connections a test opened."""

    def tearDown(self):
        while OPEN:
            OPEN.pop().close()


def connect(port=None, tls=False):
    s = socket.create_connection(("127.0.0.1", port or PLAIN), timeout=30 * SCALE)
    OPEN.append(s)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls:
        ctx = ssl.create_default_context(cafile=STACK.ca_file)
        ctx.check_hostname = False
        s = ctx.wrap_socket(s)
        OPEN.append(s)
    return s


def read_until(sock, pred, what):
    data = b""
    deadline = time.monotonic() + 30 * SCALE
    while not pred(data):
        if time.monotonic() > deadline:
            raise AssertionError("no %s; got %r" % (what, data[-400:]))
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            break
        if not chunk:
            break
        data += chunk
    return data


def closed(sock):
    sock.settimeout(30 * SCALE)
    try:
        while sock.recv(65536):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def open_stream(sock):
    sock.sendall(HEADER)
    read_until(sock, ANSWER.search, "the stream header's answer")


def plain(user, password, authz=""):
    return base64.b64encode(("%s\0%s\0%s" % (authz, user, password)).encode()).decode()


def auth(message, mechanism="PLAIN"):
    return ("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='%s'>%s</auth>" % (mechanism, message)).encode()


def exchange(sock, text, end):
    """Sends text and reads until end (bytes) has come; what came."""
    sock.sendall(text if isinstance(text, bytes) else text.encode())
    return read_until(sock, lambda d: end in d, repr(end))


def answer(data, tag_start):
    """The first element in data that begins with tag_start, parsed (namespaces of the client
    stream assumed)."""
    i = data.index(tag_start)
    for end in (b"/>", b"</" + tag_start[1:].split(b" ")[0] + b">"):
        j = data.find(end, i)
        while j >= 0:
            text = data[i:j + len(end)]
            try:
                return ET.fromstring(b"<w xmlns='jabber:client'>" + text + b"</w>")[0]
            except ET.ParseError:
                j = data.find(end, j + 1)
    raise AssertionError("no whole %r in %r" % (tag_start, data[-300:]))


C = "{jabber:client}"
STANZAS = "{urn:ietf:params:xml:ns:xmpp-stanzas}"


def condition(element):
    err = element.find(C + "error")
    if err is None:
        return None
    for c in err:
        if c.tag.startswith(STANZAS):
            return c.tag[len(STANZAS):]
    return None


def logged_in(sock):
    open_stream(sock)
    data = exchange(sock, auth(plain("demo", "demo-pass")), SUCCESS)
    assert SUCCESS in data, data


# ---- slixmpp ------------------------------------------------------------------------------------------

def run_slixmpp(port, tls):
    """Logs in as demo with jabber:iq:auth and asks the server what the information queries
    answer; a dict of what came back."""
    import slixmpp
    import logging
    logging.disable(logging.WARNING)
    out = {}
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    client = slixmpp.ClientXMPP("demo@%s/slixmpp" % DOMAIN, "demo-pass")
    slixmpp_legacy_auth.install(client)
    for p in ("xep_0030", "xep_0092", "xep_0012", "xep_0202", "xep_0199"):
        client.register_plugin(p)
    client.ssl_context = ssl.create_default_context(cafile=STACK.ca_file)
    client.ssl_context.check_hostname = False
    done = asyncio.Event()

    async def started(_):
        try:
            out["jid"] = str(client.boundjid)
            info = await client["xep_0030"].get_info(jid=DOMAIN, timeout=20)
            out["identities"] = list(info["disco_info"]["identities"])
            out["features"] = list(info["disco_info"]["features"])
            v = await client["xep_0092"].get_version(DOMAIN, timeout=20)
            out["version"] = (v["software_version"]["name"], v["software_version"]["version"],
                              v["software_version"]["os"])
            last = await client["xep_0012"].get_last_activity(DOMAIN, timeout=20)
            out["last"] = last["last_activity"]["seconds"]
            out["time_before"] = time.time()
            t = await client["xep_0202"].get_entity_time(DOMAIN, timeout=20)
            # Read as sent: slixmpp's own reading adds a second "Z" to the XEP-0082 time.
            out["time"] = t["entity_time"].xml.find("{urn:xmpp:time}utc").text
            out["time_asked"] = time.time()
            out["ping"] = await client["xep_0199"].ping(DOMAIN, timeout=20)
        except Exception as e:  # noqa: BLE001 -- reported by the test
            out["error"] = repr(e)
        finally:
            client.disconnect()
            done.set()

    def failed(_):
        out["error"] = "authentication failed"
        done.set()

    gone = asyncio.Event()
    client.add_event_handler("session_start", started)
    client.add_event_handler("failed_auth", failed)
    client.add_event_handler("disconnected", lambda _: gone.set())
    client.connect(("127.0.0.1", port), use_ssl=tls, disable_starttls=True)

    async def wait():
        await asyncio.wait_for(done.wait(), 60 * SCALE)
        await asyncio.sleep(0)

    try:
        loop.run_until_complete(wait())
        loop.run_until_complete(asyncio.wait_for(gone.wait(), 30 * SCALE))
    finally:
        # slixmpp's own tasks (its outgoing filter) end with the loop.
        pending = asyncio.all_tasks(loop)
        for task in pending:
            task.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()
    return out


class Clients(unittest.TestCase):
    def test_slixmpp_logs_in_by_iq_auth_on_both_ports(self):
        Baseline(self)
        for port, tls in ((PLAIN, False), (SECURE, True)):
            got = run_slixmpp(port, tls)
            self.assertNotIn("error", got, got)
            self.assertEqual(got["jid"], "demo@%s/slixmpp" % DOMAIN)
            category, kind, _, name = got["identities"][0]
            self.assertEqual((category, kind, name), ("server", "im", "Rivorovovu IM Server"))
            self.assertEqual(len(got["features"]), 15)
            self.assertIn("urn:xmpp:ping", got["features"])
            self.assertEqual(got["version"], ("Zeltane IM", "0.1.0", "Windoze XP "))
            self.assertEqual(got["last"], 0)
            # The server's clock, in whole seconds, reads a time between the question and its answer
            # (a second's leeway either side for the rounding and the clocks' ticks).
            said = calendar.timegm(time.strptime(got["time"], "%Y-%m-%dT%H:%M:%SZ"))
            self.assertGreaterEqual(said, int(got["time_before"]) - 1, got["time"])
            self.assertLessEqual(said, got["time_asked"] + 1, got["time"])
            self.assertGreaterEqual(got["ping"], 0)
        self.assertGreaterEqual(STACK.log().count("Login of demo"), 2)

    def test_sendxmpp_logs_in_on_both_ports(self):
        Baseline(self)
        before = STACK.log().count("Login of demo")
        for args in (["-j", "127.0.0.1:%d" % PLAIN], ["-j", "127.0.0.1:%d" % SECURE, "-e", "-n"]):
            r = subprocess.run(["sendxmpp", "-u", "demo", "-p", "demo-pass", "-o", DOMAIN, "-r", "sendxmpp"] + args +
                               ["bob@%s" % DOMAIN], input=b"hello from sendxmpp\n", capture_output=True,
                               timeout=60 * SCALE, env=dict(os.environ, HOME=TMP.name))
            self.assertEqual(r.returncode, 0, r.stderr)
        harness.wait_for(lambda: STACK.log().count("Login of demo") >= before + 2, 20, "two logins", SCALE)


class RawLogin(Sockets):
    def test_plain_unoffered_then_bind_session_and_queries(self):
        Baseline(self)
        s = connect()
        logged_in(s)
        data = exchange(s, "<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                           "<resource>raw</resource></bind></iq>", b"</iq>")
        self.assertEqual(answer(data, b"<iq").find(".//{urn:ietf:params:xml:ns:xmpp-bind}jid").text,
                         "demo@%s/raw" % DOMAIN)
        data = exchange(s, "<iq type='set' id='s1'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
                        b"</iq>")
        self.assertEqual(answer(data, b"<iq").get("type"), "result")
        data = exchange(s, "<iq type='get' id='p1' to='%s'><ping xmlns='urn:xmpp:ping'/></iq>" % DOMAIN, b"/>")
        self.assertRegex(data, rb'<iq id="p1" from="zaruvevu.local" type="result"/>')
        # The time, against date -u.
        data = exchange(s, "<iq type='get' id='t1'><time xmlns='urn:xmpp:time'/></iq>", b"</iq>")
        now = int(subprocess.run(["date", "-u", "+%s"], capture_output=True, text=True, check=True).stdout)
        utc = answer(data, b"<iq").find(".//{urn:xmpp:time}utc").text
        said = calendar.timegm(time.strptime(utc, "%Y-%m-%dT%H:%M:%SZ"))
        self.assertLessEqual(abs(said - now), 1, utc)
        self.assertNotIn(b"2009-11-20", data)
        # The mended answers: no id, an unknown namespace, a second login.
        data = exchange(s, "<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>", b"</iq>")
        self.assertEqual(condition(answer(data, b"<iq")), "bad-request")
        data = exchange(s, "<iq type='get' id='u1'><query xmlns='urn:example:nothing'/></iq>", b"</iq>")
        self.assertEqual(condition(answer(data, b"<iq")), "service-unavailable")
        data = exchange(s, "<iq type='set' id='u2'><query xmlns='urn:example:nothing'/></iq>", b"</iq>")
        self.assertEqual(condition(answer(data, b"<iq")), "service-unavailable")
        # The roster answers (its items and presences are the roster test's).
        data = exchange(s, "<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>", b"</iq>")
        roster = answer(data, b"<iq")
        self.assertEqual(roster.get("type"), "result", data)
        self.assertIsNone(condition(roster))
        data = exchange(s, auth(plain("bob", "Builder42")), b"</failure>")
        self.assertIn(b"<aborted/>", data)
        s.sendall(b"</stream:stream>")
        self.assertTrue(closed(s))

    def test_before_the_login_only_the_login_and_the_servers_answers(self):
        s = connect(SECURE, tls=True)
        open_stream(s)
        data = exchange(s, "<iq type='get' id='v1'><query xmlns='jabber:iq:version'/></iq>", b"</iq>")
        self.assertEqual(answer(data, b"<iq").get("type"), "result")
        data = exchange(s, "<iq type='get' id='d1' to='%s'><query xmlns='http://jabber.org/protocol/disco#info'/>"
                           "</iq>" % DOMAIN, b"</iq>")
        self.assertEqual(answer(data, b"<iq").get("type"), "result")
        data = exchange(s, "<iq type='get' id='l1'><query xmlns='jabber:iq:last'/></iq>", b"</iq>")
        self.assertEqual(condition(answer(data, b"<iq")), "not-authorized")
        data = exchange(s, "<message to='bob@%s' id='m1'><body>x</body></message>" % DOMAIN, b"</message>")
        self.assertEqual(condition(answer(data, b"<message")), "not-authorized")
        # A bind before the login has no user part yet.
        data = exchange(s, "<iq type='set' id='b0'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                           "<resource>early</resource></bind></iq>", b"</iq>")
        self.assertEqual(answer(data, b"<iq").find(".//{urn:ietf:params:xml:ns:xmpp-bind}jid").text,
                         "@%s/early" % DOMAIN)
        # Mechanisms other than PLAIN are refused and the stream stays.
        for m in ("DIGEST-MD5", "EXTERNAL"):
            data = exchange(s, auth("=", m), b"</failure>")
            self.assertIn(b"<invalid-mechanism/>", data)
        data = exchange(s, auth(plain("demo", "demo-pass")), SUCCESS)
        self.assertIn(SUCCESS, data)
        data = exchange(s, "<iq type='get' id='l2'><query xmlns='jabber:iq:last'/></iq>", b"/>")
        self.assertRegex(data, rb'seconds="0"')
        s.sendall(b"</stream:stream>")
        self.assertTrue(closed(s))


class Refusals(Sockets):
    def assert_ends_with(self, s, expected):
        data = read_until(s, lambda d: d.endswith(b"</stream:stream>"), "the end of the stream")
        self.assertTrue(data.endswith(expected), data[-300:])
        self.assertTrue(closed(s))

    def test_wrong_password_gets_the_failure_and_the_stream_ends(self):
        Baseline(self)
        before = refusals("demo")
        s = connect()
        open_stream(s)
        s.sendall(auth(plain("demo", "wrong")))
        self.assert_ends_with(s, REFUSED)
        s = connect(SECURE, tls=True)
        open_stream(s)
        s.sendall(b"<iq type='set' id='a1'><query xmlns='jabber:iq:auth'><username>demo</username>"
                  b"<password>wrong</password><resource>r</resource></query></iq>")
        self.assert_ends_with(s, REFUSED)
        harness.wait_for(lambda: refusals("demo") >= before + 2, 20, "the refusals at the core server", SCALE)

    def test_credentials_past_the_limits_are_refused_without_asking(self):
        Baseline(self)
        before = refusals("demo")
        cases = [
            auth(base64.b64encode(b"\0demo\0" + b"p" * 100 * 1024).decode()),
            auth(plain("demo", "x" * 28)),
            auth(plain("u" * 64, "demo-pass")),
            auth(base64.b64encode(b"\0demo\0demo-pass\0more").decode()),
            b"<iq type='set' id='a2'><query xmlns='jabber:iq:auth'><username>demo</username><password>" +
            b"p" * 5000 + b"</password></query></iq>",
        ]
        for stanza in cases:
            s = connect()
            open_stream(s)
            s.sendall(stanza)
            self.assert_ends_with(s, REFUSED)
        self.assertEqual(refusals("demo"), before)

    def test_bad_base64_and_empty_responses_ask_again(self):
        s = connect()
        open_stream(s)
        for text in ("", "*!*!", base64.b64encode(b"\0demo\0").decode()):
            data = exchange(s, auth(text), b"</response>")
            self.assertIn(b"<password/>", data)
        # Characters outside the alphabet are passed over.
        m = plain("demo", "demo-pass")
        data = exchange(s, auth(m[:6] + "!*\n" + m[6:]), SUCCESS)
        self.assertIn(SUCCESS, data)
        s.sendall(b"</stream:stream>")
        self.assertTrue(closed(s))

    def test_ten_thousand_failed_logins_on_one_stream(self):
        Baseline(self)
        before = refusals("demo")
        s = connect()
        open_stream(s)
        one = auth(plain("demo", "wrong"))
        try:
            s.sendall(one * 10000)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = read_until(s, lambda d: b"</stream:stream>" in d, "the end of the stream")
        self.assertEqual(data.count(b"<failure"), 1)
        self.assertTrue(closed(s))
        harness.wait_for(lambda: refusals("demo") >= before + 1, 20, "the refusal", SCALE)
        self.assertEqual(refusals("demo"), before + 1)

    def test_a_client_that_vanishes_during_the_login(self):
        Baseline(self)
        for i in range(5):
            s = connect()
            open_stream(s)
            s.sendall(auth(plain("demo", "demo-pass")))
            s.close()
        # The gateway serves on.
        s = connect()
        logged_in(s)
        s.close()


class WholeNames(Sockets):
    """Namespaces, attribute, element and type names are compared whole: a longer name that
    begins with a known one is another name."""

    def test_near_names_of_the_login(self):
        s = connect(SECURE, tls=True)
        open_stream(s)
        creds = plain("demo", "demo-pass")
        near = [
            "<auth xmlns='urn:ietf:params:xml:ns:xmpp-saslx' mechanism='PLAIN'>%s</auth>" % creds,
            "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanismx='PLAIN'>%s</auth>" % creds,
            "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAINX'>%s</auth>" % creds,
        ]
        for stanza in near:
            with self.subTest(stanza=stanza):
                data = exchange(s, stanza, b"</failure>")
                self.assertIn(b"<invalid-mechanism/>", data)
                self.assertNotIn(SUCCESS, data)
        # The type of a legacy login's request: "getter" is neither a get nor a set.
        data = exchange(s, "<iq type='getter' id='g1'><query xmlns='jabber:iq:auth'/></iq>", b"</iq>")
        iq = answer(data, b"<iq")
        self.assertEqual((iq.get("id"), iq.get("type"), condition(iq)), ("g1", "error", "bad-request"), data)
        self.assertIsNone(iq.find("{jabber:iq:auth}query/{jabber:iq:auth}username"))
        # An element whose name begins with iq is no iq: the request after it is the one answered.
        data = exchange(s, "<iqx type='get' id='x1'><query xmlns='jabber:iq:version'/></iqx>"
                           "<iq type='get' id='v1'><query xmlns='jabber:iq:version'/></iq>", b"</iq>")
        self.assertEqual(answer(data, b"<iq").get("id"), "v1", data)
        self.assertNotIn(b"x1", data)
        # The whole name still logs in.
        data = exchange(s, auth(creds), SUCCESS)
        self.assertIn(SUCCESS, data)
        s.sendall(b"</stream:stream>")
        self.assertTrue(closed(s))

    def test_a_legacy_login_takes_only_the_username_element(self):
        s = connect(SECURE, tls=True)
        open_stream(s)
        s.sendall(b"<iq type='set' id='a1'><query xmlns='jabber:iq:auth'><usernames>demo</usernames>"
                  b"<password>demo-pass</password><resource>r</resource></query></iq>")
        data = read_until(s, lambda d: d.endswith(b"</stream:stream>"), "the end of the stream")
        self.assertTrue(data.endswith(REFUSED), data[-300:])
        self.assertTrue(closed(s))

    def test_the_refusal_in_clear_names_its_condition(self):
        STACK.set(harness.Stack.REFUSE_CLEAR_LOGINS % 1)
        STACK.reload()

        def allow_again():
            STACK.set(harness.Stack.REFUSE_CLEAR_LOGINS % 0)
            STACK.reload()
        self.addCleanup(allow_again)
        s = connect()
        open_stream(s)
        data = exchange(s, "<iq type='get' id='c1'><query xmlns='jabber:iq:auth'/></iq>", b"</iq>")
        iq = answer(data, b"<iq")
        self.assertEqual((iq.get("type"), condition(iq)), ("error", "not-acceptable"), data)
        text = iq.find(C + "error/" + STANZAS + "text")
        self.assertIsNotNone(text, data)
        self.assertIn("Logins in clear are disabled", text.text)
        data = exchange(s, auth(plain("demo", "demo-pass")), b"</failure>")
        self.assertIn(b"<encryption-required/>", data)


if __name__ == "__main__":
    unittest.main()
