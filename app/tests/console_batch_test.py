#!/usr/bin/env python3
"""The console's "Force Internet Connection" (command id 10001) on a dial-up gateway: typed on the
interactive program's terminal, it starts the gateway link's batch connection, which asks the relay
host to send what it holds (ETRN) and lets the outbound side deliver the mail waiting in the core
server's gateway mailbox; without it a dial-up gateway keeps that mail. The relay host is a small
SMTP server of the test's own on loopback that offers ETRN and records the conversation.

Usage: console_batch_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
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

HOST = "mail.demo.example"


class Relay(socketserver.ThreadingTCPServer):
    """An SMTP server that takes everything, offers ETRN, and keeps each command line it got."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port):
        self.lines = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", port), RelayHandler)

    def seen(self):
        with self.lock:
            return list(self.lines)


class RelayHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"220 relay.test ESMTP\r\n")
        in_data = False
        for raw in self.rfile:
            line = raw.rstrip(b"\r\n").decode("latin-1")
            if in_data:
                if line == ".":
                    in_data = False
                    self.wfile.write(b"250 2.0.0 kept\r\n")
                continue
            with self.server.lock:
                self.server.lines.append(line)
            word = line.split(" ", 1)[0].upper()
            if word == "EHLO":
                self.wfile.write(b"250-relay.test\r\n250-ETRN\r\n250 8BITMIME\r\n")
            elif word == "ETRN":
                self.wfile.write(b"250 Queuing started\r\n")
            elif word == "DATA":
                in_data = True
                self.wfile.write(b"354 go on\r\n")
            elif word == "QUIT":
                self.wfile.write(b"221 bye\r\n")
                return
            else:
                self.wfile.write(b"250 ok\r\n")


class ForceInternetConnection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-batch")
        cls.relay = Relay(harness.free_port())
        threading.Thread(target=cls.relay.serve_forever, daemon=True).start()
        relay_port = cls.relay.server_address[1]
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.stack.set_ports(cls.stack.LISTENERS, taken=(relay_port,))
        for line in ("field 110 1020 -1 text " + HOST,
                     # A dial-up Internet connection: mail goes out during batch connections only.
                     "field 110 2300 -1 short 2302",
                     "field 111 1202 -1 short 1",
                     "field 111 1203 -1 text 127.0.0.1:%d" % relay_port,
                     "field 111 1204 -1 text 127.0.0.1:%d" % relay_port):
            cls.stack.set(line)
        cls.message = int(cls.stack.set("queue demo someone@remote.example Held for the batch").split()[1])
        cls.stack.start_gateway("[Debug]\nDBG_GWSrvr = 1\nDBG_SMTPCln = 1\n", console=True)

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)
        cls.relay.shutdown()
        cls.relay.server_close()

    def queued(self):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.stack.folder, "core-data", "coresrv.db"),
                             uri=True, timeout=10)
        try:
            return db.execute("SELECT COUNT(*) FROM objects WHERE id=?", (self.message,)).fetchone()[0] > 0
        finally:
            db.close()

    def test_command_10001_runs_the_batch_connection(self):
        stack = self.stack
        # The outbound side has the message in its queue, and holds it: no batch connection yet.
        stack.wait_ready(lambda: "Queued message" in stack.log() and "Held for the batch" in stack.log(),
                         "the queued message")
        self.assertEqual(self.relay.seen(), [])
        self.assertTrue(self.queued())
        # The link must be logged in for a batch; the trigger waits for it otherwise.
        stack.wait_ready(lambda: "Connection successful" in stack.log(), "the gateway link")
        stack.console("10001")
        stack.wait_ready(lambda: not self.queued(), "the held message to leave the core server's queue")
        stack.wait_ready(lambda: "Closing batch connection to Internet" in stack.log(), "the batch's end")
        log, relay = stack.log(), self.relay.seen()
        # What the batch connection leaves behind, each where it shows.
        evidence = [
            ("the console's answer", log, "Triggering batch connection"),
            ("the link's start of the batch", log, "Starting batch connection to Internet"),
            ("the relay told to send what it holds", relay, "ETRN " + HOST),
            ("the held message's sender", relay, "MAIL FROM:<demo@demo.example>"),
            ("the held message's recipient", relay, "RCPT TO:<someone@remote.example>"),
            ("the link's end of the batch", log, "Closing batch connection to Internet"),
        ]
        for what, where, text in evidence:
            with self.subTest(what):
                if isinstance(where, list):
                    self.assertTrue(any(line.startswith(text) for line in where), "%r not in %r" % (text, where))
                else:
                    self.assertIn(text, where)
        self.assertLess(log.index("Triggering batch connection"), log.index("Starting batch connection to Internet"))

    def test_reports_walk_the_kernel_from_its_own_thread(self):
        # The terminal is read by a thread of its own; the reports it asks for walk the task kernel
        # and the open connections, which only the kernel thread may touch. "List of Kernel Tasks"
        # prints nothing anywhere else, so its whole list shows that the command ran there, in the
        # console's task, and the web cache's report with the public connection's object list
        # (which walks that connection's open objects) ends.
        stack = self.stack
        before = stack.log()
        stack.console("1102")
        stack.wait_ready(lambda: stack.log().count("---- End of list ----") > before.count("---- End of list ----"),
                         "the task list")
        listing = stack.log()[len(before):]
        self.assertIn("List of Kernel Tasks:", listing)
        self.assertIn("Console", listing)
        before = stack.log()
        stack.console("1107")
        stack.wait_ready(lambda: stack.log().count("--- Public HTTP Channel") > before.count("--- Public HTTP Channel"),
                         "the web cache's report")

    def test_an_unknown_command_id_is_answered(self):
        self.stack.console("10099")
        self.stack.wait_ready(lambda: "Command 10099 is not handled" in self.stack.log(), "the console's answer")


if __name__ == "__main__":
    unittest.main()
