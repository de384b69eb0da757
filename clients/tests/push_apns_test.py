#!/usr/bin/env python3
"""Apple push end to end: coresrv, the gateway and the python3-h2 stand-in of Apple's service on
loopback. The stand-in serves TLS with the seed's server certificate, requires the seed's app
certificate ("com.kestrove.appstore.demo") as the client's, speaks HTTP/2 after ALPN "h2" and
records every request; APNS_Server_DNS names it. A new-item notice sent through coresrv's control
command ("push demo <token> com.kestrove.appstore.demo") must arrive as one HTTP/2 request whose
path holds the device token and whose JSON body names the message; a 503 is tried again and a
410 is not.

Usage: push_apns_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import json
import os
import re
import sqlite3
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

APP = "com.kestrove.appstore.demo"
DEMO_MAILBOX = 301


def store_pem(folder, name):
    """The PEM text of the store's certificate document of that name."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, "core-data", "coresrv.db"), uri=True)
    try:
        return b"".join(bytes(r[0]) for r in db.execute(
            "SELECT bytes FROM data WHERE object IN (SELECT id FROM objects WHERE name=?)", (name,)))
    finally:
        db.close()


class StandIn:
    """apns_standin.py in the folder: its port, its script and its record."""

    def __init__(self, folder, server_pem, client_pem):
        self.folder = folder
        self.script = os.path.join(folder, "script.txt")
        self.record = os.path.join(folder, "record.jsonl")
        open(self.script, "w").close()
        port_file = os.path.join(folder, "standin.port")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "apns_standin.py"), "--cert", server_pem, "--client-cert",
             client_pem, "--port-file", port_file, "--record", self.record, "--script", self.script])
        def port():
            try:
                with open(port_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""
        self.port = int(harness.wait_started(port, "the stand-in", self.proc, scale=SCALE))

    def answer(self, *answers):
        with open(self.script, "a") as f:
            for a in answers:
                f.write(a + "\n")

    def records(self):
        try:
            with open(self.record) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def requests_for(self, token_hex):
        return [r for r in self.records() if r.get("stream") and dict(r["headers"]).get(":path") == "/3/device/" + token_hex]

    def stop(self):
        harness.stop_processes([self.proc])


class PushAPNS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-push")
        cls.standin = None
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        try:
            cls.start()
        except BaseException:
            try:
                sys.stderr.write(cls.log()[-6000:])
            except (OSError, AttributeError):
                pass
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        s = cls.stack
        s.start_core()
        s.set_ports(s.LISTENERS)
        s.enable("Push notifications")
        folder = cls.tmp.name
        server = os.path.join(folder, "server.pem")
        with open(server, "wb") as f:
            f.write(store_pem(folder, "server"))
        app = os.path.join(folder, "app.pem")
        certs = re.findall(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", store_pem(folder, APP), re.S)
        assert certs, "the seed holds no certificate for " + APP
        with open(app, "wb") as f:
            f.write(b"\n".join(certs) + b"\n")
        cls.standin = StandIn(folder, server, app)
        s.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nAPNS_Server_DNS = 127.0.0.1:%d\n[Debug]\nDBG_Notify = 8\n"
                        % cls.standin.port)
        s.wait_ready(lambda: "Created Push Agent for %s at: 127.0.0.1 on port: %d" % (APP, cls.standin.port) in cls.log(),
                     "the Apple push agent")
        # The notices travel over the gateway's link: it is up once the core server counts it.
        s.wait_ready(lambda: re.match(r"ok [1-9]", s.set("gateway sanity", check=False)), "the gateway link")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "stack", None):
            cls.stack.stop()
        if getattr(cls, "standin", None):
            cls.standin.stop()
        cls.tmp.cleanup()

    @classmethod
    def log(cls):
        try:
            with open(os.path.join(cls.stack.home, "ZaruVevu.LOG"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def push(self, token_hex, subject):
        """A new unread message in demo's mailbox and its notice through the control command."""
        self.assertTrue(self.stack.set("message %d %s" % (DEMO_MAILBOX, subject)).startswith("ok"))
        # The gateway's link connections get the notice ("ok N": how many).
        self.assertRegex(self.stack.set("push demo %s %s" % (token_hex, APP)), r"^ok [1-9]")

    def wait_requests(self, token_hex, count, timeout=60):
        try:
            return self.stack.wait_for(lambda: len(self.standin.requests_for(token_hex)) >= count and
                                       self.standin.requests_for(token_hex), timeout,
                                       "%d request(s) for %s" % (count, token_hex))
        except AssertionError:
            # What the gateway's push agent and the stand-in said, for the reader of the failure.
            sys.stderr.write("".join(l for l in self.log().splitlines(True) if "Notify" in l or "SSL" in l)[-6000:])
            sys.stderr.write(json.dumps(self.standin.records())[-3000:] + "\n")
            raise

    def test_a_notice_arrives_as_one_request_naming_the_message(self):
        token = "a1" * 32
        subject = "Push-%d" % int(time.time())
        self.push(token, subject)
        self.wait_requests(token, 1)
        # The notice was done with the first answer (200): a later notice gets through, and no
        # second request for the first came before it.
        after = "e5" * 32
        self.push(after, "After-" + subject)
        self.wait_requests(after, 1)
        reqs = self.standin.requests_for(token)
        self.assertEqual(len(reqs), 1, reqs)
        r = reqs[0]
        headers = dict(r["headers"])
        self.assertEqual(headers[":method"], "POST")
        self.assertEqual(headers[":scheme"], "https")
        self.assertEqual(headers[":path"], "/3/device/" + token)
        self.assertEqual(headers["apns-topic"], APP)
        self.assertEqual(headers["apns-push-type"], "alert")
        self.assertEqual(headers["host"], "127.0.0.1:%d" % self.standin.port)
        self.assertIsNotNone(r["json"], r["body"])
        aps = r["json"]["aps"]
        self.assertIn(subject, aps["alert"])
        self.assertGreaterEqual(aps["badge"], 1)
        self.assertEqual(aps["sound"], "triangle2.aiff")
        self.assertIn("commonName=push.demo.example", r["peer"])

    def test_503_is_tried_again_and_410_is_not(self):
        self.standin.answer("503")
        token = "b2" * 32
        self.push(token, "Retry-me")
        reqs = self.wait_requests(token, 2, timeout=90)
        self.assertEqual([r["answer"] for r in reqs[:2]], ["503", "200"])
        self.assertTrue(all(r["json"] for r in reqs))
        self.assertIn("deferred: status 503", self.log())

        self.standin.answer("410")
        gone = "c3" * 32
        self.push(gone, "Gone-device")
        self.wait_requests(gone, 1)
        # A later notice gets through; by then a retry of the 410 would have come before it.
        after = "d4" * 32
        self.push(after, "After-gone")
        self.wait_requests(after, 1)
        self.assertEqual(len(self.standin.requests_for(gone)), 1)
        self.stack.wait_for(lambda: ("Push to device ...%s dropped: status 410" % gone[-8:]) in self.log(), 30,
                            "the drop's log line")


if __name__ == "__main__":
    unittest.main()
