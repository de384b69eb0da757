#!/usr/bin/env python3
"""Outbound delivery to the mail exchangers of other domains, end to end: the gateway on the
core-server stand-in resolves each recipient domain through dnsmasq (MX and A records on a
loopback port) and delivers to the exchanger it names, on loopback addresses of their own and one
port. Postfix's smtp-sink takes a message asking for delivery notices and a DKIM signature that
python3-dkim verifies with the public key dnsmasq serves; aiosmtpd exchangers answer as real
servers do when they refuse EHLO, end their EHLO reply with a bare "250", refuse or break STARTTLS
(for a domain the TLS client table requires TLS for, and for one it does not), send 421 after EHLO
or fall silent after DATA. A second gateway hands its mail to an aiosmtpd relay host that asks for
CRAM-MD5, LOGIN or PLAIN.

Usage: smtp_exchangers_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import asyncio
import base64
import email
import email.policy
import hashlib
import hmac
import logging
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

try:
    import dkim
    import dns.message
    import dns.query
    import dns.rdatatype
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP, AuthResult
except ImportError as missing:  # scripts/setup.sh installs them
    print("missing: %s" % missing)
    sys.exit(1)

# aiosmtpd's own log (the broken TLS hello it reads as a command) and its notice about an
# attribute this test does not use stay out of the test's output.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)
warnings.filterwarnings("ignore", message="Session.login_data is deprecated")

HOST = "mail.demo.example"
GONE, DELAYED = "gone", 22  # a delay is event 22 of a queued message's history
# The TLS client table: two domains whose exchangers must take STARTTLS.
EXTRA_FIXTURE = """
object 61020 125 DOCUMENT Filters.tls
data 61020 6 text %S+refuse-tls-required.test\\n%S+broken-tls-required.test\\n
"""


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


class Exchanger:
    """An aiosmtpd server on (address, port) that keeps every session's commands and the messages
    it took. behaviour: "ehlo" (the EHLO reply's lines instead of aiosmtpd's), "starttls"
    ("refuse": 454; "break": 220, then bytes that are no TLS), "data" ("silent": no answer to
    DATA), "auth" (the user and password AUTH must prove)."""

    def __init__(self, address, port, auth_required=False, **behaviour):
        self.behaviour = behaviour
        self.lock = threading.Lock()
        self.sessions = []  # one list of command lines per connection that sent any
        self.messages = []  # (mail from, rcpt tos, content bytes)
        exchanger = self

        class Handler:
            async def handle_EHLO(self, server, session, envelope, hostname, responses):
                session.host_name = hostname
                return exchanger.behaviour.get("ehlo", responses)

            async def handle_DATA(self, server, session, envelope):
                with exchanger.lock:
                    exchanger.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
                return "250 2.0.0 Ok: queued"

            async def auth_CRAM__MD5(self, server, args):
                challenge = "<1896.697170952@%s>" % address
                answer = await server.challenge_auth(challenge)
                user, _, digest = (answer or b"").decode("latin-1").partition(" ")
                want = exchanger.behaviour.get("auth", ("", ""))
                good = hmac.new(want[1].encode(), challenge.encode(), hashlib.md5).hexdigest()
                return AuthResult(success=user == want[0] and hmac.compare_digest(digest, good))

        def authenticator(server, session, envelope, mechanism, data):
            want = exchanger.behaviour.get("auth", ("", ""))
            return AuthResult(success=(data.login, data.password) == (want[0].encode(), want[1].encode()))

        class Scripted(SMTP):
            pass

        def recorded(name):
            base = getattr(SMTP, "smtp_" + name)

            async def command(server, arg):
                exchanger.record(server, name + (" " + arg if arg else ""))
                if name == "STARTTLS" and exchanger.behaviour.get("starttls") == "refuse":
                    return await server.push("454 4.7.0 TLS not available now")
                if name == "STARTTLS" and exchanger.behaviour.get("starttls") == "break":
                    await server.push("220 2.0.0 Ready to start TLS")
                    await server._reader.read(1)  # the client's hello has begun
                    server.transport.write(b"this is no TLS at all\r\n")
                    return
                if name == "DATA" and exchanger.behaviour.get("data") == "silent":
                    await asyncio.sleep(3600)
                return await base(server, arg)
            return command

        for name in ("EHLO", "HELO", "MAIL", "RCPT", "DATA", "RSET", "NOOP", "QUIT", "STARTTLS", "AUTH"):
            setattr(Scripted, "smtp_" + name, recorded(name))

        class Started(Controller):
            def factory(self):
                server = Scripted(self.handler, **self.SMTP_kwargs)
                server.exchanger_id = object()
                return server

        self.controller = Started(Handler(), hostname=address, port=port, authenticator=authenticator,
                                  auth_require_tls=False, auth_required=auth_required,
                                  server_hostname="mx." + address)
        self.controller.start()

    def record(self, server, line):
        with self.lock:
            key = id(server)
            for s in self.sessions:
                if s[0] == key:
                    s[1].append(line)
                    return
            self.sessions.append((key, [line]))

    def commands(self):
        """Each session's commands (sessions that sent none, such as the start-up probe, left out)."""
        with self.lock:
            return [list(s[1]) for s in self.sessions]

    def stop(self):
        self.controller.stop()


class GatewayWithExchangers(unittest.TestCase):
    """Common set-up: the stand-in with the demo seed and the TLS client table, the gateway's
    SMTP settings; subclasses say how mail leaves."""

    @classmethod
    def start_stack(cls, fields, env):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-smtpmx")
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(FIXTURE) as f, open(fixture, "w") as out:
            out.write(f.read() + EXTRA_FIXTURE)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port()
        cls.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP", "SMTP Submission", "SMTP Secure", "POP3"), taken=(cls.port,))
        for line in ["listener SMTP.plain_port %d" % cls.port,
                     "field 110 1020 -1 text " + HOST,
                     # STARTTLS where the exchanger offers it; one minute for each reply.
                     "field 111 1208 -1 short 1",
                     "field 111 1507 -1 long 1"] + fields:
            cls.stack.set(line)

    @classmethod
    def start_gateway(cls, env):
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPMsg = 3\n")
        finally:
            for k, v in saved.items():
                if v is None:
                    del os.environ[k]
                else:
                    os.environ[k] = v
        cls.stack.wait_listening(cls.port, "the SMTP listener")

    @classmethod
    def queue(cls, address, subject, flags=None):
        object_id = int(cls.stack.set("queue demo %s %s" % (address, subject)).split()[1])
        if flags is not None:
            cls.stack.set("mailflags %d %#x" % (object_id, flags))
        return object_id

    def db(self, sql, args):
        con = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.stack.folder, "core-data", "coresrv.db"),
                              uri=True, timeout=10)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def queued(self, object_id):
        return self.db("SELECT COUNT(*) FROM objects WHERE id=?", (object_id,))[0][0] > 0

    def events(self, object_id):
        return [r[0] for r in self.db("SELECT event FROM history WHERE object=? ORDER BY seq", (object_id,))]

    def outcome(self, object_id, timeout=90):
        """GONE once the message has left the queue (delivered, or failed with a report: its
        history goes with it), DELAYED once a delay is in its history while it is still queued."""
        def seen():
            if not self.queued(object_id):
                return GONE
            return DELAYED if DELAYED in self.events(object_id) else None
        return wait_for(seen, timeout, "the outcome of message %d" % object_id)


class DirectDelivery(GatewayWithExchangers):
    ADDRESSES = {  # recipient domain: its exchanger's loopback address
        "sink.test": "127.0.0.21", "helo.test": "127.0.0.22", "bare.test": "127.0.0.23",
        "refuse-tls.test": "127.0.0.24", "refuse-tls-required.test": "127.0.0.25",
        "broken-tls.test": "127.0.0.26", "broken-tls-required.test": "127.0.0.27",
        "shutting.test": "127.0.0.28", "silent.test": "127.0.0.29"}

    @classmethod
    def setUpClass(cls):
        cls.start_stack(["field 110 1513 -1 text 127.0.0.1", "field 111 1202 -1 short 0"], {})
        cls.mx_port = free_port((cls.port,))
        cls.dns_port = free_port((cls.port, cls.mx_port))
        cls.sink_dir = tempfile.TemporaryDirectory(prefix="zaruvevu-sink")
        os.chmod(cls.sink_dir.name, 0o777)  # smtp-sink writes as nobody when started as root
        cls.exchangers, cls.dns, cls.sink = {}, None, None
        try:
            # The demo domain's DKIM key as its TXT record, in strings of at most 255 bytes (the
            # record has no comma, which would part strings).
            record = b"v=DKIM1; k=rsa; p=" + cls.dkim_public_key()
            strings = ",".join(record[i:i + 250].decode() for i in range(0, len(record), 250))
            args = ["dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                    "--port=%d" % cls.dns_port, "--listen-address=127.0.0.1", "--bind-interfaces",
                    "--local=/test/", "--local=/demo.example/",
                    "--txt-record=demo._domainkey.demo.example," + strings]
            if os.geteuid() == 0:
                args.append("--user=root")
            for domain, address in cls.ADDRESSES.items():
                args += ["--mx-host=%s,mx.%s,10" % (domain, domain), "--host-record=mx.%s,%s" % (domain, address)]
            cls.dns = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            served = wait_for(lambda: cls.txt(b"demo._domainkey.demo.example."), 20, "dnsmasq")
            if served != record:
                raise AssertionError("dnsmasq serves %r for the key %r" % (served, record))
            sink = ["smtp-sink", "-d", os.path.join(cls.sink_dir.name, "%H%M%S."), "-h", "mx.sink.test"]
            if os.geteuid() == 0:
                sink += ["-u", "nobody"]
            cls.sink = subprocess.Popen(sink + ["%s:%d" % (cls.ADDRESSES["sink.test"], cls.mx_port), "16"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: cls.answers(cls.ADDRESSES["sink.test"], cls.mx_port), 20, "smtp-sink")
            tls = ["250-mx.test", "250-SIZE 10000000", "250-STARTTLS", "250 8BITMIME"]
            behaviours = {
                "helo.test": {"ehlo": ["500 5.5.1 what?"]},
                "bare.test": {"ehlo": ["250-mx.bare.test", "250-SIZE 5000000", "250"]},
                "refuse-tls.test": {"ehlo": tls, "starttls": "refuse"},
                "refuse-tls-required.test": {"ehlo": tls, "starttls": "refuse"},
                "broken-tls.test": {"ehlo": tls, "starttls": "break"},
                "broken-tls-required.test": {"ehlo": tls, "starttls": "break"},
                "shutting.test": {"ehlo": ["421 4.3.2 shutting down"]},
                "silent.test": {"data": "silent"},
            }
            for domain, behaviour in behaviours.items():
                cls.exchangers[domain] = Exchanger(cls.ADDRESSES[domain], cls.mx_port, **behaviour)
            # Every message is queued before the gateway starts: all of them go out side by side.
            cls.ids = {"signed": cls.queue("signed@sink.test", "Signed to the sink", 0x802)}
            for domain in behaviours:
                cls.ids[domain] = cls.queue("someone@" + domain, "To " + domain)
            cls.start_gateway({"ZARUVEVU_DNS_PORT": str(cls.dns_port), "ZARUVEVU_SMTP_MX_PORT": str(cls.mx_port)})
        except BaseException:
            cls.stop_peers()
            raise

    @staticmethod
    def answers(address, port):
        try:
            socket.create_connection((address, port), timeout=1).close()
            return True
        except OSError:
            return False

    @classmethod
    def stop_peers(cls):
        for e in cls.exchangers.values():
            e.stop()
        for p in (cls.dns, cls.sink):
            if p is not None:
                p.kill()
                p.wait()
        cls.sink_dir.cleanup()

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)
        cls.stop_peers()

    @classmethod
    def dkim_public_key(cls):
        """The public half of the seed's DKIM key of demo.example, base64 of its DER form."""
        con = sqlite3.connect("file:%s?mode=ro" % os.path.join(cls.stack.folder, "core-data", "coresrv.db"),
                              uri=True, timeout=10)
        try:
            pem = b"".join(bytes(r[0]) for r in con.execute(
                "SELECT bytes FROM data WHERE object IN (SELECT id FROM objects WHERE name=?)",
                ("demo-demo.example.dkim",)))
        finally:
            con.close()
        der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem, capture_output=True,
                             check=True).stdout
        return base64.b64encode(der)

    @classmethod
    def txt(cls, name, timeout=5):
        """The TXT record of name as dnsmasq answers it (its strings joined), or None."""
        query = dns.message.make_query(name.decode(), dns.rdatatype.TXT)
        try:
            answer = dns.query.udp(query, "127.0.0.1", port=cls.dns_port, timeout=timeout)
        except Exception:
            return None
        for rrset in answer.answer:
            for rdata in rrset:
                return b"".join(rdata.strings)
        return None

    def sink_messages(self):
        """smtp-sink's dumps: (envelope lines, message as it came, line ends CR LF)."""
        out = []
        for name in sorted(os.listdir(self.sink_dir.name)):
            with open(os.path.join(self.sink_dir.name, name), "rb") as f:
                text = f.read()
            head, _, rest = text.partition(b"\nReceived: ")
            # The three lines of smtp-sink's own Received header, then the message.
            message = rest.split(b"\n", 3)[3]
            out.append((head.decode("latin-1").split("\n"), message.replace(b"\n", b"\r\n")))
        return out

    def test_smtp_sink_gets_size_ret_notify_and_a_signature_dnsmasqs_key_verifies(self):
        self.assertEqual(self.outcome(self.ids["signed"]), GONE)
        messages = wait_for(lambda: self.sink_messages() or None, 30, "the message in smtp-sink's dump")
        self.assertEqual(len(messages), 1)
        envelope, message = messages[0]
        mail = [l for l in envelope if l.startswith("X-Mail-Args: ")]
        self.assertEqual(len(mail), 1, envelope)
        # smtp-sink announces DSN but not SIZE (RFC 1870: no SIZE parameter then); the aiosmtpd
        # exchangers below announce SIZE.
        self.assertEqual(mail[0], "X-Mail-Args: <demo@demo.example> RET=FULL")
        self.assertIn("X-Rcpt-Args: <signed@sink.test> NOTIFY=SUCCESS,FAILURE", envelope)
        self.assertTrue(dkim.verify(message, dnsfunc=self.txt), message)
        head, sep, body = message.partition(b"\r\n\r\n")
        self.assertFalse(dkim.verify(head + sep + body.replace(b"Queued", b"Forged"), dnsfunc=self.txt))
        m = email.message_from_bytes(message, policy=email.policy.default)
        self.assertEqual(m["subject"], "Signed to the sink")
        self.assertEqual(m.get_body(preferencelist=("plain",)).get_content().replace("\r\n", "\n"),
                         "Queued for signed@sink.test by demo.\n\n\n--\nDemo Organisation\n")
        self.assertEqual(sum(len(p.defects) for p in m.walk()), 0)

    def test_exchangers_answered_as_each_needs(self):
        # (domain, outcome, sessions, commands each session must have, commands none may have)
        cases = [
            ("helo.test", GONE, 1, [["EHLO", "HELO", "MAIL FROM:<demo@demo.example>", "DATA"]], ["SIZE="]),
            ("bare.test", GONE, 1, [["EHLO", "MAIL FROM:<demo@demo.example> SIZE=", "DATA"]], ["HELO"]),
            ("refuse-tls.test", GONE, 1, [["STARTTLS", "MAIL", "DATA"]], []),
            ("refuse-tls-required.test", DELAYED, 1, [["STARTTLS", "QUIT"]], ["MAIL"]),
            # A broken handshake: never mail on that connection; a new one without STARTTLS.
            ("broken-tls.test", GONE, 2, [["STARTTLS"], ["MAIL", "DATA"]], []),
            ("broken-tls-required.test", DELAYED, 1, [["STARTTLS"]], ["MAIL"]),
            ("shutting.test", DELAYED, 1, [["EHLO"]], ["MAIL", "HELO"]),
            ("silent.test", DELAYED, 1, [["MAIL", "RCPT", "DATA"]], []),
        ]
        for domain, outcome, count, present, absent in cases:
            with self.subTest(domain):
                self.assertEqual(self.outcome(self.ids[domain], 150), outcome)
                sessions = self.exchangers[domain].commands()
                self.assertEqual(len(sessions), count, sessions)
                for session, wanted in zip(sessions, present):
                    for w in wanted:
                        self.assertTrue(any(c.startswith(w) for c in session), (w, sessions))
                for session in sessions[:1] if domain.startswith("broken") else sessions:
                    for a in absent:
                        self.assertFalse(any(a in c for c in session), (a, sessions))
                delivered = self.exchangers[domain].messages
                self.assertEqual(len(delivered), 1 if outcome == GONE else 0)
                if delivered:
                    self.assertEqual(delivered[0][1], ["someone@" + domain])
                    self.assertIn(b"Subject: To " + domain.encode(), delivered[0][2])


class RelayHostAuthentication(GatewayWithExchangers):
    USER, PASSWORD = "relay-user", "s3cret pass"

    @classmethod
    def setUpClass(cls):
        cls.relay_port = free_port()
        cls.start_stack(["field 111 1202 -1 short 1", "field 111 1203 -1 text 127.0.0.1:%d" % cls.relay_port,
                         "field 111 1206 -1 text " + cls.USER, "field 111 1207 -1 text " + cls.PASSWORD], {})
        # Mail is taken only after a good authentication.
        cls.relay = Exchanger("127.0.0.1", cls.relay_port, auth_required=True, auth=(cls.USER, cls.PASSWORD))
        try:
            cls.start_gateway({})
        except BaseException:
            cls.relay.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)
        cls.relay.stop()

    def test_each_mechanism_the_relay_host_offers(self):
        # The relay host's offer, and the mechanism the gateway must use: CRAM-MD5 when offered,
        # then LOGIN, then PLAIN.
        for offer, used in (("PLAIN LOGIN CRAM-MD5", "AUTH CRAM-MD5"), ("PLAIN LOGIN", "AUTH LOGIN"),
                            ("PLAIN", "AUTH PLAIN")):
            with self.subTest(offer):
                self.relay.behaviour["ehlo"] = ["250-relay.test", "250-AUTH " + offer, "250 SIZE 10000000"]
                before = len(self.relay.messages)
                object_id = self.queue("someone@far.example", "Through the relay, " + used)
                self.assertEqual(self.outcome(object_id), GONE)
                session = self.relay.commands()[-1]
                self.assertTrue(any(c.startswith(used) for c in session), session)
                self.assertEqual([c.split()[1] for c in session if c.startswith("AUTH")], [used.split()[1]])
                self.assertTrue(session.index(next(c for c in session if c.startswith("AUTH"))) <
                                session.index(next(c for c in session if c.startswith("MAIL"))), session)
                self.assertEqual(len(self.relay.messages), before + 1)
        # The log shows each MAIL command, and neither the password nor its base64 form.
        log = open(os.path.join(self.stack.home, "ZaruVevu.LOG"), "rb").read().decode("latin-1")
        self.assertEqual(log.count("Snd: MAIL FROM:<demo@demo.example>"), 3, log[-3000:])
        for secret in (self.PASSWORD, base64.b64encode(self.PASSWORD.encode()).decode()):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
