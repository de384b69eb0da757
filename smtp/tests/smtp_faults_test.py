#!/usr/bin/env python3
"""The mail road when something breaks, end to end on the gateway and the core-server stand-in:
coresrv killed while a client sends its DATA and while the gateway hands a queued message to the
relay host, clients that drop after DATA before and after the final ".", and a relay host that is
not running when the mail leaves. Each case checks what the client or the log is told, that the
message is neither lost nor accepted twice (the copies counted in demo's mailbox over POP3, or at
the relay host), and that the gateway serves again once coresrv is back.

Usage: smtp_faults_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email
import email.policy
import os
import poplib
import re
import socket
import socketserver
import sqlite3
import sys
import tempfile
import threading
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

HOST = "mail.demo.example"


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


class RelayHandler(socketserver.StreamRequestHandler):
    """One SMTP session of the relay host. Before answering DATA (354) and before the reply to the
    final "." it passes the gate the server holds, so that a test can act while the gateway waits
    there; each message whose "." it has answered with 250 is kept."""

    def reply(self, line):
        self.wfile.write(line.encode() + b"\r\n")

    def handle(self):
        srv = self.server
        self.reply("220 relay.test ESMTP")
        while True:
            line = self.rfile.readline(100000)
            if not line:
                return
            upper = line.rstrip(b"\r\n").decode("latin-1").upper()
            if upper.startswith("EHLO"):
                self.wfile.write(b"250-relay.test\r\n250-8BITMIME\r\n250 SIZE 50000000\r\n")
            elif upper.startswith("HELO") or upper.startswith(("MAIL FROM:", "RCPT TO:")) or upper == "RSET":
                self.reply("250 Ok")
            elif upper == "DATA":
                srv.pass_gate("data")
                self.reply("354 go on")
                raw = b""
                while True:
                    piece = self.rfile.readline(1 << 22)
                    if not piece:
                        with srv.lock:
                            srv.cut_off.append(raw)
                        return
                    if piece == b".\r\n":
                        break
                    raw += piece
                srv.pass_gate("dot")
                with srv.lock:
                    srv.messages.append(raw)
                self.reply("250 2.0.0 Ok: queued")
            elif upper == "QUIT":
                self.reply("221 Bye")
                return
            else:
                self.reply("502 5.5.2 not here")


class Relay(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port):
        super().__init__(("127.0.0.1", port), RelayHandler)
        self.lock = threading.Lock()
        self.messages = []
        self.cut_off = []
        # A gate: the step ("data" or "dot") where sessions stop until it opens; reached is set
        # when one has stopped there.
        self.gate = None
        self.reached = threading.Event()
        self.opened = threading.Event()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def hold(self, step):
        self.gate = step
        self.reached.clear()
        self.opened.clear()

    def open_gate(self):
        self.gate = None
        self.opened.set()

    def pass_gate(self, step):
        if self.gate == step:
            self.reached.set()
            self.opened.wait(300)

    def copies(self, needle):
        with self.lock:
            return sum(1 for m in self.messages if needle in m)

    def stop(self):
        self.open_gate()
        self.shutdown()
        self.server_close()


class Raw(harness.LineClient):
    def __init__(self, port):
        super().__init__(port, timeout=60 * SCALE)

    def line(self):
        return super().line().decode("latin-1")

    def reply(self):
        lines = [self.line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line())
        return lines

    def ask(self, text):
        self.send(text)
        return self.reply()

    def send_bytes(self, data):
        self.sock.sendall(data)


class SMTPFaults(unittest.TestCase):
    NUMBER = 0

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-smtp-faults")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.core_port = cls.stack.start_core()
        cls.port = free_port()
        cls.pop_port = free_port((cls.port,))
        cls.relay_port = free_port((cls.port, cls.pop_port))
        cls.stack.set_ports(("MGP Proxy", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP", "SMTP Submission", "SMTP Secure"),
                            taken=(cls.port, cls.pop_port, cls.relay_port))
        for line in ("listener SMTP.plain_port %d" % cls.port,
                     "listener POP3.plain_port %d" % cls.pop_port,
                     "field 110 1020 -1 text " + HOST,
                     # Internet mail through the relay host of the test; delayed mail is tried
                     # again after a minute (the seed's setting).
                     "field 111 1202 -1 short 1",
                     "field 111 1203 -1 text 127.0.0.1:%d" % cls.relay_port,
                     "field 111 1510 -1 short 1"):
            cls.stack.set(line)
        cls.relay = Relay(cls.relay_port)
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPMsg = 2\nDBG_SMTPCln = 2\n")
        for port, what in ((cls.port, "SMTP"), (cls.pop_port, "POP3")):
            cls.stack.wait_listening(port, "the %s listener" % what)

    @classmethod
    def tearDownClass(cls):
        if cls.relay is not None:
            cls.relay.stop()
        cls.stack.finish(cls.tmp)

    # ---- helpers ----

    def message(self, word):
        SMTPFaults.NUMBER += 1
        subject = "%s %d-%d" % (word, os.getpid(), SMTPFaults.NUMBER)
        body = "".join("line %04d of the message, long enough to come in several pieces\r\n" % i
                       for i in range(400))
        text = ("From: Sender <sender@client.example>\r\nTo: Demo <demo@demo.example>\r\n"
                "Subject: %s\r\nMessage-ID: <%s.%d.%d@client.example>\r\n\r\n%s"
                % (subject, word, os.getpid(), SMTPFaults.NUMBER, body))
        return text.encode(), subject

    def transaction(self, c):
        """EHLO, MAIL and RCPT to demo, DATA: 354."""
        c.ask("EHLO client.example")
        self.assertEqual(c.ask("MAIL FROM:<sender@client.example>")[0][:3], "250")
        self.assertEqual(c.ask("RCPT TO:<demo@demo.example>")[0][:3], "250")
        self.assertEqual(c.ask("DATA")[0][:3], "354")

    def connect(self):
        """A client that has read a 220 greeting (waiting while the gateway is without coresrv)."""
        def greeted():
            try:
                c = Raw(self.port)
                if c.line().startswith("220 "):
                    return c
                c.close()
            except (OSError, EOFError):
                pass
            return None
        c = wait_for(greeted, 120, "a 220 greeting")
        self.addCleanup(c.close)
        return c

    def send_whole(self, data):
        """Sends the message on a new connection, again while the gateway answers 4xx (as a client
        tries again later): the final reply."""
        def accepted():
            c = self.connect()
            c.ask("EHLO client.example")
            r = c.ask("MAIL FROM:<sender@client.example>")
            if r[0][:1] == "4":
                return None
            self.assertEqual(r[0][:3], "250", r)
            r = c.ask("RCPT TO:<demo@demo.example>")
            if r[0][:1] == "4":
                return None
            self.assertEqual(r[0][:3], "250", r)
            r = c.ask("DATA")
            if r[0][:1] == "4":
                return None
            self.assertEqual(r[0][:3], "354", r)
            c.send_bytes(data + b".\r\n")
            final = c.line()
            if final[:1] == "4":
                return None
            return final
        return wait_for(accepted, 120, "the message accepted")

    def subjects(self):
        """The subject of every message in demo's mailbox, as POP3 gives them."""
        p = poplib.POP3("127.0.0.1", self.pop_port, timeout=60 * SCALE)
        try:
            p.user("demo")
            p.pass_("demo-pass")
            out = []
            for i in range(1, len(p.list()[1]) + 1):
                head = b"\r\n".join(p.top(i, 0)[1])
                out.append(email.message_from_bytes(head, policy=email.policy.default)["subject"])
            return out
        finally:
            p.quit()

    def copies(self, subject):
        return self.subjects().count(subject)

    def queued(self, object_id):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.stack.folder, "core-data", "coresrv.db"),
                             uri=True, timeout=10)
        try:
            return db.execute("SELECT COUNT(*) FROM objects WHERE id=?", (object_id,)).fetchone()[0] > 0
        finally:
            db.close()

    def gateway_log(self):
        with open(os.path.join(self.stack.home, "ZaruVevu.LOG"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def restart_core(self):
        self.stack.start_core(port=self.core_port)
        # The store a killed server left is sound.
        self.assertEqual(self.stack.set("integrity"), "ok ok")

    def tearDown(self):
        # Whatever broke around it, the gateway runs on and has written no crash report.
        self.assertIsNone(self.stack.gw.poll(), "the gateway ended")
        crashes = [f for f in os.listdir(self.stack.home) if re.search(r"\.(rpt|core)(\.|$)|^core\.\d+$", f, re.I)]
        self.assertEqual(crashes, [])

    def core_down(self):
        """Kills coresrv; started again when the test ends, whatever happens in it."""
        self.stack.kill_core()
        self.addCleanup(lambda: self.stack.core.poll() is None or self.restart_core())

    # ---- cases ----

    def test_core_killed_during_data_gets_a_transient_refusal_and_the_retry_is_filed_once(self):
        data, subject = self.message("core-killed-in-data")
        c = self.connect()
        self.transaction(c)
        c.send_bytes(data[:len(data) // 2])
        self.core_down()
        c.send_bytes(data[len(data) // 2:] + b".\r\n")
        # Whatever the session learnt of the loss by now, the message is not taken: a temporary
        # refusal that tells the client to try again later, never 250 or a permanent 5xx. (A
        # store write that fails before the gateway has noticed the loss answers 452.)
        final = c.reply()
        self.assertRegex(final[-1], r"^(421 .*try back later|452 4\.5\.0 )", final)
        self.restart_core()
        # The client's retry is filed, once; the cut-off copy never.
        self.assertRegex(self.send_whole(data), r"^250 ")
        wait_for(lambda: subject in self.subjects(), 60, "the message in demo's mailbox")
        self.assertEqual(self.copies(subject), 1)

    def test_core_down_greets_with_421_and_the_gateway_serves_again_when_it_returns(self):
        # A client greeted before the loss that waits without a word is told as well.
        idle = self.connect()
        self.addCleanup(idle.close)
        self.core_down()
        # Every connection is answered: greeted while the gateway has not yet noticed the loss
        # (and then refused with 421), refused with 421 at once after that; never closed
        # without a word.
        unanswered = []

        def refused():
            try:
                c = Raw(self.port)
            except OSError:
                return None
            try:
                first = c.line()
                if first.startswith("220 "):
                    return None
                return first
            except EOFError:
                unanswered.append("closed without a greeting")
                return None
            finally:
                c.close()
        first = wait_for(refused, 60, "a temporary refusal while coresrv is down")
        self.assertRegex(first, r"^421 4\.3\.0 %s .*core server.*try back later$" % re.escape(HOST))
        # The refusals go on while it is down.
        for _ in range(3):
            self.assertEqual(refused(), first)
        self.assertEqual(unanswered, [])
        self.assertRegex(idle.line(), r"^421 4\.3\.0 %s .*core server.*try back later$" % re.escape(HOST))
        self.assertTrue(idle.closed())
        self.restart_core()
        data, subject = self.message("after-core-returned")
        self.assertRegex(self.send_whole(data), r"^250 ")
        wait_for(lambda: subject in self.subjects(), 60, "the message in demo's mailbox")
        self.assertEqual(self.copies(subject), 1)

    def test_client_that_drops_before_the_final_dot_leaves_nothing(self):
        data, subject = self.message("dropped-before-dot")
        c = self.connect()
        self.transaction(c)
        # All of the message but its end.
        c.send_bytes(data)
        c.close()
        # A later message of the same client is filed; the unended one never is.
        later, later_subject = self.message("after-dropped-before-dot")
        self.assertRegex(self.send_whole(later), r"^250 ")
        wait_for(lambda: later_subject in self.subjects(), 60, "the later message in demo's mailbox")
        self.assertEqual(self.copies(subject), 0)

    def test_client_that_drops_after_the_final_dot_gets_its_message_filed_once(self):
        data, subject = self.message("dropped-after-dot")
        c = self.connect()
        self.transaction(c)
        c.send_bytes(data + b".\r\nQUIT\r\n")
        # Gone without reading the reply.
        c.sock.shutdown(socket.SHUT_RDWR)
        c.close()
        wait_for(lambda: subject in self.subjects(), 60, "the message in demo's mailbox")
        later, later_subject = self.message("after-dropped-after-dot")
        self.assertRegex(self.send_whole(later), r"^250 ")
        wait_for(lambda: later_subject in self.subjects(), 60, "the later message in demo's mailbox")
        self.assertEqual(self.copies(subject), 1)

    def queue(self, word):
        SMTPFaults.NUMBER += 1
        subject = "%s %d-%d" % (word, os.getpid(), SMTPFaults.NUMBER)
        answer = self.stack.set("queue demo far%d@remote.example %s" % (SMTPFaults.NUMBER, subject))
        return int(answer.split()[1]), subject

    def assert_delivered_once(self, object_id, subject):
        needle = subject.encode()
        wait_for(lambda: self.relay.copies(needle), 150, "the message %r at the relay host" % subject)
        wait_for(lambda: not self.queued(object_id), 150, "the delivered message's removal from the queue")
        self.assertEqual(self.relay.copies(needle), 1)

    def core_killed_while_relay_holds(self, step, word):
        self.relay.hold(step)
        self.addCleanup(self.relay.open_gate)
        object_id, subject = self.queue(word)
        self.assertTrue(self.relay.reached.wait(120 * SCALE), "the delivery never reached the relay host's %s" % step)
        self.core_down()
        self.relay.open_gate()
        self.restart_core()
        self.assert_delivered_once(object_id, subject)

    def test_core_killed_while_the_relay_host_reads_the_message(self):
        self.core_killed_while_relay_holds("data", "core-killed-before-data")

    def test_core_killed_while_the_relay_host_answers_the_final_dot(self):
        self.core_killed_while_relay_holds("dot", "core-killed-at-dot")

    def test_gateway_killed_during_a_delivery_delivers_once_after_its_restart(self):
        self.relay.hold("data")
        self.addCleanup(self.relay.open_gate)
        object_id, subject = self.queue("gateway-killed-in-delivery")
        self.assertTrue(self.relay.reached.wait(120 * SCALE), "the delivery never reached the relay host's DATA")
        self.stack.gw.kill()
        self.stack.gw.wait()

        def restart():
            if self.stack.gw.poll() is not None:
                self.stack.restart_gateway()
                self.stack.wait_listening(self.port, "the SMTP listener")
        self.addCleanup(restart)
        self.relay.open_gate()
        restart()
        # coresrv saw the delivery's connection end: the message is queued again, not held as
        # being delivered, and the new gateway sends it once.
        self.assert_delivered_once(object_id, subject)

    def test_relay_host_down_then_up_gets_the_waiting_mail(self):
        type(self).relay.stop()
        type(self).relay = None
        object_id, subject = self.queue("relay-host-down")
        log = os.path.join(self.stack.folder, "coresrv.log")

        def requeued():
            with open(log, "rb") as f:
                return ("queued message %d requeued" % object_id).encode() in f.read()
        # The delivery finds nobody there and puts the message back with a delay; it stays queued.
        wait_for(requeued, 120, "the message requeued after the refused connection")
        self.assertTrue(self.queued(object_id))
        # The gateway's log says why the mail waits.
        log = self.stack.log() + self.gateway_log()
        self.assertIn("connecting to 127.0.0.1 (127.0.0.1): remote host did not respond", log)
        self.assertIn('Delaying recipient "far%d@remote.example"' % SMTPFaults.NUMBER, log)
        type(self).relay = Relay(self.relay_port)
        # The seed's minute (the delay's own end is coresrv's test): the stand-in's clock ends it
        # now, and the gateway's queue is told as when it has passed.
        self.assertRegex(self.stack.set("holds end"), r"^ok [1-9]")
        self.assert_delivered_once(object_id, subject)


if __name__ == "__main__":
    unittest.main()
