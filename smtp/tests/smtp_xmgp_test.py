#!/usr/bin/env python3
"""Two gateways, each on a core-server stand-in of its own, pass a message in the product's own
frames: the sending gateway delivers the mail queued for demo.example through the receiving
gateway's SMTP listener (its relay host), which trusts loopback and offers XMGP; the transfer goes
through a recorder of the test, which keeps what the sender wrote (the "MGP" command, then the
frames). The receiving core server then holds the item with the sender's subject, body and file.
Against the receiving gateway alone: a frame with a wrong check word, lengths over one codec
message and a client from an address it does not trust are refused, and nothing is filed.

Usage: smtp_xmgp_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import socket
import sqlite3
import struct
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
# The frame check word is the payload length XOR this constant, on both sides.
CHECK = 0x5A3C
# The receiving gateway trusts the loopback address the sending gateway connects from (and no other).
TRUST_LOOPBACK = """
object 61040 125 DOCUMENT Filters.smtp
data 61040 6 text +127.0.0.1\\n
"""
OTHER_LISTENERS = ("MGP Proxy", "POP3", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                   "FTP", "SMTP Submission", "SMTP Secure")


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


def pattern(n, mul, add):
    return bytes((i * mul + add) % 251 for i in range(n))


class Recorder:
    """A TCP forwarder on loopback to target_port that keeps the bytes each client sent."""

    def __init__(self, target_port):
        self.target = target_port
        self.lock = threading.Lock()
        self.sent = []  # one bytearray per connection
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            kept = bytearray()
            with self.lock:
                self.sent.append(kept)
            threading.Thread(target=self.pump, args=(client, server, kept), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, None), daemon=True).start()

    def pump(self, src, dst, kept):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if kept is not None:
                    with self.lock:
                        kept += data
                dst.sendall(data)
        except OSError:
            pass
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def streams(self):
        with self.lock:
            return [bytes(s) for s in self.sent]

    def close(self):
        self.listener.close()


def frames(data):
    """The (class, payload) frames of data up to its first incomplete one."""
    out, at = [], 0
    while at + 6 <= len(data):
        length, check, cls = struct.unpack(">HHH", data[at:at + 6])
        if check != length ^ CHECK or at + 6 + length > len(data):
            break
        out.append((cls, data[at + 6:at + 6 + length]))
        at += 6 + length
    return out, at


class Store:
    """Read-only looks into a core-server stand-in's SQLite store."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "core-data", "coresrv.db")

    def query(self, sql, args=()):
        db = sqlite3.connect("file:%s?mode=ro" % self.path, uri=True, timeout=10)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def items_named(self, name):
        return [r[0] for r in self.query("SELECT id FROM objects WHERE name=?", (name,))]

    def item(self, object_id):
        """What makes up a message here: its subject field, its body and its files (name -> data
        fork)."""
        subject = [bytes(r[0]) if isinstance(r[0], bytes) else r[0].encode()
                   for r in self.query("SELECT value FROM fields WHERE object=? AND field=1001", (object_id,))]
        body = [bytes(r[0]) for r in self.query("SELECT bytes FROM data WHERE object=? AND kind=6", (object_id,))]
        files = {}
        for child, name in self.query("SELECT id, name FROM objects WHERE parent=?", (object_id,)):
            fork = self.query("SELECT bytes FROM data WHERE object=? AND kind=12", (child,))
            files[name] = bytes(fork[0][0]) if fork else b""
        return subject, body, files

    def mailbox_count(self, user):
        return self.query("SELECT COUNT(*) FROM objects WHERE parent=(SELECT id FROM objects WHERE name='Mailbox' "
                          "AND parent=(SELECT desktop FROM users WHERE name=?))", (user,))[0][0]


class TwoGateways(unittest.TestCase):
    SUBJECT = "Passed between gateways"
    FILE = pattern(50000, 13, 5)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-xmgp")
        # The receiving side: trusts 127.0.0.1.
        recv_folder = os.path.join(cls.tmp.name, "recv")
        os.makedirs(recv_folder)
        fixture = os.path.join(cls.tmp.name, "fixture-recv.txt")
        with open(FIXTURE) as f, open(fixture, "w") as out:
            out.write(f.read() + TRUST_LOOPBACK)
        cls.recv = harness.Stack(recv_folder, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.recv.start_core()
        cls.recv_port = free_port()
        cls.recv.set_ports(OTHER_LISTENERS + ("SMTP",), taken=(cls.recv_port,))
        cls.recv.set("listener SMTP.plain_port %d" % cls.recv_port)
        cls.recv.set("field 110 1020 -1 text " + HOST)
        cls.recv.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPCon = 3\n")
        cls.recv.wait_listening(cls.recv_port, "the receiving SMTP listener")
        cls.recv_store = Store(recv_folder)
        cls.alice_before = cls.recv_store.mailbox_count("alice")
        cls.recorder = Recorder(cls.recv_port)

        # The sending side: everything for the Internet goes to the receiving gateway.
        send_folder = os.path.join(cls.tmp.name, "send")
        os.makedirs(send_folder)
        cls.send = harness.Stack(send_folder, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.send.start_core()
        cls.send_port = free_port((cls.recv_port, cls.recorder.port))
        cls.send.set_ports(OTHER_LISTENERS, taken=(cls.recv_port, cls.recorder.port, cls.send_port))
        for line in ("listener SMTP.plain_port %d" % cls.send_port,
                     "field 110 1020 -1 text sender.demo.example",
                     "field 111 1202 -1 short 1",
                     "field 111 1203 -1 text 127.0.0.1:%d" % cls.recorder.port):
            cls.send.set(line)
        cls.send_store = Store(send_folder)
        cls.message_id = int(cls.send.set("queue demo alice@demo.example %s" % cls.SUBJECT).split()[1])
        cls.send.set("attach %d passed.bin %s" % (cls.message_id, cls.FILE.hex()))
        # What the sending core server holds, before its delivery removes it.
        cls.sent_item = cls.send_store.item(cls.message_id)
        cls.signature = {name: bytes(data) for name, data in cls.send_store.query(
            "SELECT o.name, d.bytes FROM objects o JOIN data d ON d.object=o.id AND d.kind=12 "
            "WHERE o.parent IN (SELECT id FROM objects WHERE name='Global Signature')")}
        cls.send.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPMsg = 2\n")

    @classmethod
    def tearDownClass(cls):
        cls.send.stop()
        cls.recorder.close()
        cls.recv.finish(cls.tmp)

    def test_a_message_passes_in_frames_and_the_receiving_store_holds_the_same_item(self):
        def received():
            ids = self.recv_store.items_named(self.SUBJECT)
            return ids if ids else None
        ids = wait_for(received, 120, "the message in the receiving core server")
        self.assertEqual(self.recv_store.mailbox_count("alice"), self.alice_before + 1)
        self.assertEqual(len(ids), 1)
        subject, body, files = self.recv_store.item(ids[0])
        sent_subject, sent_body, sent_files = self.sent_item
        self.assertEqual(sent_files, {"passed.bin": self.FILE})
        self.assertEqual(len(self.signature), 1)
        self.assertEqual(subject, sent_subject)
        self.assertEqual(body, sent_body)
        # The sending gateway's global signature file travels with the message, as it does on
        # every message it sends out.
        self.assertEqual(files, dict(sent_files, **self.signature))
        # It came in frames after the "MGP" command, not as text after DATA.
        streams = [s for s in self.recorder.streams() if b"RCPT TO:<alice@demo.example>" in s]
        self.assertEqual(len(streams), 1)
        wire = streams[0]
        self.assertNotIn(b"\r\nDATA\r\n", wire)
        head, sep, rest = wire.partition(b"\r\nMGP\r\n")
        self.assertTrue(sep, wire[:300])
        got, used = frames(rest)
        self.assertGreater(len(got), 3)
        # The file's bytes travel inside the frames; after the last frame only the session's end.
        self.assertIn(self.FILE[:1000], b"".join(p for _, p in got))
        self.assertIn(rest[used:], (b"", b"QUIT\r\n"))
        # The sending side removed the delivered message from its queue.
        wait_for(lambda: not self.send_store.query("SELECT 1 FROM objects WHERE id=?", (self.message_id,)), 30,
                 "the delivered message's removal")


class XMGPRefusals(unittest.TestCase):
    """The receiving gateway alone: frames and clients it refuses."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-xmgp-refuse")
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(FIXTURE) as f, open(fixture, "w") as out:
            out.write(f.read() + TRUST_LOOPBACK)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core()
        cls.port = free_port()
        cls.stack.set_ports(OTHER_LISTENERS + ("SMTP",), taken=(cls.port,))
        cls.stack.set("listener SMTP.plain_port %d" % cls.port)
        cls.stack.set("field 110 1020 -1 text " + HOST)
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPCon = 3\n")
        cls.stack.wait_listening(cls.port, "the SMTP listener")
        cls.store = Store(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def client(self, source):
        c = harness.LineClient(self.port, timeout=30 * SCALE, source=source)
        self.addCleanup(c.close)
        return c

    @staticmethod
    def reply(c):
        lines = [c.line().decode("latin-1")]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(c.line().decode("latin-1"))
        return lines

    def ask(self, c, text):
        c.send(text)
        return self.reply(c)

    def begin(self, source):
        c = self.client(source)
        self.assertEqual(self.reply(c)[-1][:3], "220")
        ehlo = self.ask(c, "EHLO peer.example")
        self.assertEqual(ehlo[-1][:3], "250")
        self.assertEqual(self.ask(c, "MAIL FROM:<demo@other.example>")[0][:3], "250")
        self.assertEqual(self.ask(c, "RCPT TO:<alice@demo.example>")[0][:3], "250")
        return c, ehlo

    def test_an_untrusted_address_is_not_offered_xmgp_and_mgp_is_unknown_to_it(self):
        c, ehlo = self.begin("127.0.0.2")
        self.assertNotIn("250-XMGP", ehlo)
        self.assertEqual(self.ask(c, "MGP"), ["500 5.5.2 Command not recognized: MGP"])
        self.assertEqual(self.ask(c, "QUIT")[0][:3], "221")

    def test_frames_that_are_not_the_products_end_the_transfer_and_nothing_is_filed(self):
        def head(length, check, cls=8):
            return struct.pack(">HHH", length, check & 0xFFFF, cls)
        before = self.store.mailbox_count("alice")
        cases = [
            ("wrong check word", head(12, 12 ^ CHECK ^ 0x0100) + b"z" * 12),
            ("one byte over a codec message", head(1057, 1057 ^ CHECK) + b"y" * 1057),
            ("65,535 bytes", head(0xFFFF, 0xFFFF ^ CHECK)),
        ]
        for what, data in cases:
            with self.subTest(what):
                c, ehlo = self.begin("127.0.0.1")
                self.assertIn("250-XMGP", ehlo)
                self.assertEqual(self.ask(c, "MGP"), ["354 BEGIN"])
                c.sock.sendall(data)
                self.assertEqual(self.reply(c), ["550 5.5.0 Nice try, Bucko."])
                self.assertTrue(c.closed())
        self.assertEqual(self.store.mailbox_count("alice"), before)


if __name__ == "__main__":
    unittest.main()
