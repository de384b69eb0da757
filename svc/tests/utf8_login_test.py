#!/usr/bin/env python3
"""Logins with user names and passwords beyond ASCII, sent in UTF-8 by the clients people use,
through the running gateway on loopback and free ports: the names and passwords reach the core
server as the client typed them, whichever protocol and mechanism carries them. SMTP AUTH PLAIN
and LOGIN (swaks after STARTTLS), IMAP4 LOGIN (imaplib), POP3 USER and PASS (poplib), XMPP SASL
PLAIN (a raw stream: the server offers no stream features, so a client sends it unasked) and
jabber:iq:auth (slixmpp). A wrong password that differs in one non-ASCII letter is refused each
way, so a check that let any password through would fail here.

Usage: utf8_login_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import asyncio
import base64
import imaplib
import os
import poplib
import re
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
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "xmpp", "tests"))
import slixmpp_legacy_auth  # noqa: E402

# An ASCII name with a password beyond ASCII, and a name beyond ASCII with such a password.
UMLAUT = ("umlaut", "pässwörd")
JUERGEN = ("jürgen", "grüße-7")
WRONG = {"umlaut": "pässwôrd", "jürgen": "grüsse-7"}
USERS = (UMLAUT, JUERGEN)
EXTRA_USERS = """
object 9201 0 DESKTOP Umlaut's desktop
object 9202 9201 MAILBOX Mailbox
link 9201 folder:1 9202
acl 9202 umlaut 0xFFFF
object 9211 0 DESKTOP Juergen's desktop
object 9212 9211 MAILBOX Mailbox
link 9211 folder:1 9212
acl 9212 jürgen 0xFFFF
user umlaut pässwörd 9201
user jürgen grüße-7 9211
"""
DOMAIN = "zaruvevu.local"
HEADER = (b"<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
          b"xmlns='jabber:client' to='zaruvevu.local' version='1.0'>")
ANSWER = re.compile(rb'<stream:stream [^>]*id="[0-9A-F]{8}">')
SASL_SUCCESS = b'<success xmlns="urn:ietf:params:xml:ns:xmpp-sasl"/>'
SASL_REFUSED = b'<failure xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><invalid-authzid/></failure>'

STACK = None
TMP = None
PORTS = {}


def setUpModule():
    global STACK, TMP
    TMP = tempfile.TemporaryDirectory(prefix="zaruvevu-utf8-login")
    with open(FIXTURE, encoding="utf-8") as f:
        seed = f.read()
    fixture = os.path.join(TMP.name, "fixture.txt")
    with open(fixture, "w", encoding="utf-8") as f:
        f.write(seed + EXTRA_USERS)
    STACK = harness.Stack(TMP.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
    STACK.start_core()
    # The refused logins of the tests must not block the loopback address for the ones after them.
    STACK.set("field 110 2900 -1 short 0")
    used = ("SMTP Submission", "IMAP4", "POP3", "XMPP", "XMPP/tls")
    STACK.set_ports(STACK.other_ports(*used))
    taken = []
    for name in used:
        PORTS[name] = free_port(taken)
        taken.append(PORTS[name])
        STACK.set_port(name, PORTS[name])
    STACK.set_listener("XMPP", mode=2, certificate="server")
    STACK.enable("XMPP")
    STACK.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPCon = 5\n")
    for name in used:
        STACK.wait_listening(PORTS[name], "the %s listener" % name)


def tearDownModule():
    if STACK:
        STACK.finish(TMP)


def swaks(user, password, mechanism):
    """An AUTH of the mechanism after STARTTLS on the submission port: the last AUTH reply code."""
    r = subprocess.run(
        ["swaks", "--server", "127.0.0.1", "--port", str(PORTS["SMTP Submission"]), "--tls", "--tls-verify",
         "--tls-ca-path", STACK.ca_file, "--helo", "client.example", "--auth", mechanism,
         "--auth-user", user, "--auth-password", password, "--quit-after", "AUTH",
         "--timeout", str(int(30 * SCALE))],
        capture_output=True, timeout=90 * SCALE)
    out = r.stdout.decode("utf-8", "replace")
    # The first reply after the AUTH command that asks for nothing more.
    auth = out.find("> AUTH")
    codes = [c for c in re.findall(r"^<[-~*]* +(\d{3}) ", out[auth:], re.M) if c != "334"] if auth >= 0 else []
    if not codes:
        raise AssertionError("swaks got no reply to AUTH: %s %s" % (out[-1500:], r.stderr[-500:]))
    return int(codes[0]), out


class SMTP(unittest.TestCase):
    def test_auth_plain_and_login_carry_utf8_as_typed(self):
        for user, password in USERS:
            for mechanism in ("PLAIN", "LOGIN"):
                with self.subTest(user=user, mechanism=mechanism):
                    code, out = swaks(user, password, mechanism)
                    self.assertEqual(code, 235, out[-1500:])
                    code, out = swaks(user, WRONG[user], mechanism)
                    self.assertEqual(code, 535, out[-1500:])


class IMAP4(unittest.TestCase):
    def login(self, user, password):
        m = imaplib.IMAP4("127.0.0.1", PORTS["IMAP4"], timeout=30 * SCALE)
        # imaplib quotes its arguments in ASCII unless told that the server takes UTF-8; the
        # gateway reads the quoted bytes as they come.
        m._encoding = "utf-8"
        try:
            try:
                typ, _ = m.login(user, password)
            except imaplib.IMAP4.error:
                typ = "NO"
            return typ
        finally:
            m.shutdown()

    def test_login_carries_utf8_as_typed(self):
        for user, password in USERS:
            with self.subTest(user=user):
                self.assertEqual(self.login(user, password), "OK")
                self.assertEqual(self.login(user, WRONG[user]), "NO")


class POP3(unittest.TestCase):
    def login(self, user, password):
        p = poplib.POP3("127.0.0.1", PORTS["POP3"], timeout=30 * SCALE)
        try:
            p.user(user)
            try:
                p.pass_(password)
                return "OK"
            except poplib.error_proto:
                return "NO"
        finally:
            p.close()

    def test_user_and_pass_carry_utf8_as_typed(self):
        for user, password in USERS:
            with self.subTest(user=user):
                self.assertEqual(self.login(user, password), "OK")
                self.assertEqual(self.login(user, WRONG[user]), "NO")


def read_until(sock, pred, what):
    data = b""
    deadline = time.monotonic() + 30 * SCALE
    while not pred(data):
        if time.monotonic() > deadline:
            raise AssertionError("no %s; got %r" % (what, data[-400:]))
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def run_slixmpp(user, password):
    """Logs in with slixmpp by jabber:iq:auth on the TLS port: the bound JID, or the error."""
    import logging
    import slixmpp
    logging.disable(logging.WARNING)
    out = {}
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    client = slixmpp.ClientXMPP("%s@%s/utf8" % (user, DOMAIN), password)
    slixmpp_legacy_auth.install(client)
    client.ssl_context = ssl.create_default_context(cafile=STACK.ca_file)
    client.ssl_context.check_hostname = False
    done = asyncio.Event()

    def started(_):
        out["jid"] = str(client.boundjid)
        client.disconnect()
        done.set()

    def failed(_):
        out["error"] = "authentication failed"
        done.set()

    client.add_event_handler("session_start", started)
    client.add_event_handler("failed_auth", failed)
    client.connect(("127.0.0.1", PORTS["XMPP/tls"]), use_ssl=True, disable_starttls=True)
    try:
        loop.run_until_complete(asyncio.wait_for(done.wait(), 60 * SCALE))
    finally:
        pending = asyncio.all_tasks(loop)
        for task in pending:
            task.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()
    return out


class XMPP(unittest.TestCase):
    def sasl_plain(self, user, password):
        s = socket.create_connection(("127.0.0.1", PORTS["XMPP"]), timeout=30 * SCALE)
        self.addCleanup(s.close)
        s.sendall(HEADER)
        read_until(s, ANSWER.search, "the stream header's answer")
        message = base64.b64encode(("\0%s\0%s" % (user, password)).encode("utf-8")).decode()
        s.sendall(("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%s</auth>" % message).encode())
        data = read_until(s, lambda d: SASL_SUCCESS in d or SASL_REFUSED in d, "the SASL answer")
        return "OK" if SASL_SUCCESS in data else "NO"

    def test_sasl_plain_carries_utf8_as_typed(self):
        for user, password in USERS:
            with self.subTest(user=user):
                self.assertEqual(self.sasl_plain(user, password), "OK")
                self.assertEqual(self.sasl_plain(user, WRONG[user]), "NO")

    def test_slixmpp_iq_auth_carries_utf8_as_typed(self):
        for user, password in USERS:
            with self.subTest(user=user):
                got = run_slixmpp(user, password)
                self.assertEqual(got, {"jid": "%s@%s/utf8" % (user, DOMAIN)})
                self.assertEqual(run_slixmpp(user, WRONG[user]), {"error": "authentication failed"})


if __name__ == "__main__":
    unittest.main()
