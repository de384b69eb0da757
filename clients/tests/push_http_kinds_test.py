#!/usr/bin/env python3
"""Android, BlackBerry and Windows Phone pushes end to end: coresrv, the gateway and the HTTPS
stand-ins on loopback (fcm_standin.py for the Android token endpoint and send endpoints,
pap_wp_standin.py for the BlackBerry PAP service and a Windows Phone channel), both serving the
seed's server certificate. The push keys of "zaruvevu.cf" name them; the service account is a
fresh RSA key whose public half python3-jwt checks the assertion with. A notice per kind sent
through coresrv's control command must arrive as a request its stand-in accepts: a verified JWT
and a JSON body json.loads reads (v1 and legacy), a tile and a toast xml.etree parses; a refused
token is replaced once and an expired one renewed once, a PAP message Python's email package
splits whose item line names the new message by the id its listing row shows.

Usage: push_http_kinds_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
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

DEMO_MAILBOX = 301
DEMO_SITE = 4242  # the seed's site number, the high half of its messages' ids
BIS_APP, BIS_PASS = "123-ABCDEFGHIJKLMNOPQR", "pw345678"


def store_pem(folder, name):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, "core-data", "coresrv.db"), uri=True)
    try:
        return b"".join(bytes(r[0]) for r in db.execute(
            "SELECT bytes FROM data WHERE object IN (SELECT id FROM objects WHERE name=?)", (name,)))
    finally:
        db.close()


class StandIn:
    def __init__(self, folder, script, args):
        self.record = os.path.join(folder, "record.jsonl")
        self.script = os.path.join(folder, "script.txt")
        open(self.script, "w").close()
        port_file = os.path.join(folder, "port")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, script), "--port-file", port_file,
                                      "--record", self.record, "--script", self.script] + args)

        def port():
            try:
                with open(port_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""
        self.port = int(harness.wait_started(port, script, self.proc, scale=SCALE))

    def records(self, text=""):
        try:
            with open(self.record) as f:
                return [json.loads(l) for l in f if l.strip() and text in l]
        except FileNotFoundError:
            return []

    def stop(self):
        harness.stop_processes([self.proc])


class PushHTTPKinds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-pushkinds")
        cls.fcm = cls.pap = None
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
        key, pub = os.path.join(folder, "account.key"), os.path.join(folder, "account.pub")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True, capture_output=True)
        for sub in ("fcm", "pap"):
            os.mkdir(os.path.join(folder, sub))
        cls.fcm = StandIn(os.path.join(folder, "fcm"), "fcm_standin.py",
                          ["--cert", server, "--jwt-key", pub, "--api-key", "legacy-key"])
        cls.pap = StandIn(os.path.join(folder, "pap"), "pap_wp_standin.py",
                          ["--cert", server, "--user", BIS_APP, "--password", BIS_PASS])
        account = os.path.join(folder, "account.json")
        with open(account, "w") as f:
            json.dump({"type": "service_account", "project_id": "zr-e2e", "private_key_id": "ab" * 20,
                       "private_key": open(key).read(), "client_email": "push@zr-e2e.iam.example",
                       "client_id": "1" * 21, "token_uri": "https://127.0.0.1:%d/token" % cls.fcm.port}, f)
        os.chmod(account, 0o600)
        fcm = "https://127.0.0.1:%d" % cls.fcm.port
        s.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nAndroid_FCM_Server_DNS = %s\nAndroid_Server_DNS = %s/fcm\n"
                        "Android_FCM_Service_Account = %s\nGoogleAPIKey = legacy-key\n"
                        "BIS_Server_DNS = https://127.0.0.1:%d\nBIS_Push_App_ID = %s\nBIS_Push_Password = %s\n"
                        "[Debug]\nDBG_Notify = 8\n" % (fcm, fcm, account, cls.pap.port, BIS_APP, BIS_PASS))
        s.wait_ready(lambda: "Created Push Agent for com.kestrove.android.demo" in cls.log(), "the push agents")
        s.wait_ready(lambda: re.match(r"ok [1-9]", s.set("gateway sanity", check=False)), "the gateway link")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "stack", None):
            cls.stack.stop()
        for st in (getattr(cls, "fcm", None), getattr(cls, "pap", None)):
            if st:
                st.stop()
        cls.tmp.cleanup()

    @classmethod
    def log(cls):
        try:
            with open(os.path.join(cls.stack.home, "ZaruVevu.LOG"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def push(self, token, app, subject, *extra):
        """A new message of that subject in demo's mailbox and a notice of it; its store number."""
        made = self.stack.set("message %d %s" % (DEMO_MAILBOX, subject))
        self.assertRegex(made, r"^ok \d+$")
        self.assertRegex(self.stack.set("push demo %s %s %s" % (token.encode().hex(), app, " ".join(extra))), r"^ok [1-9]")
        return int(made.split()[1])

    def wait(self, standin, text, count=1, timeout=60):
        try:
            return self.stack.wait_for(lambda: len(standin.records(text)) >= count and standin.records(text), timeout,
                                       "%d request(s) with %s" % (count, text))
        except AssertionError:
            sys.stderr.write("".join(l for l in self.log().splitlines(True) if "Notify" in l or "Push" in l)[-6000:])
            sys.stderr.write(json.dumps(standin.records())[-3000:] + "\n")
            raise

    def test_a_android_v1_and_legacy(self):
        subject = "Android-%d" % int(time.time())
        self.push("fcm-device-1", "com.kestrove.android.demo", subject, "options=0x80")
        v1 = self.wait(self.fcm, "fcm-device-1")[0]
        self.assertEqual(v1["route"], "v1")
        self.assertEqual(v1["answer"], 200)
        self.assertEqual(v1["path"], "/v1/projects/zr-e2e/messages:send")
        note = v1["json"]["message"]["android"]["notification"]
        self.assertEqual(v1["json"]["message"]["token"], "fcm-device-1")
        self.assertIn(subject, note["title"])
        self.assertGreaterEqual(note["notification_count"], 1)
        tokens = self.fcm.records('"route": "token"')
        self.assertEqual(len(tokens), 1, tokens)
        self.assertEqual(tokens[0]["answer"], 200)
        self.assertEqual(tokens[0]["jwt"]["iss"], "push@zr-e2e.iam.example")
        self.assertEqual(tokens[0]["jwt_header"]["kid"], "ab" * 20)

        self.push("fcm-device-2", "com.kestrove.android.demo", "Legacy-" + subject)
        legacy = self.wait(self.fcm, "fcm-device-2")[0]
        self.assertEqual((legacy["route"], legacy["answer"], legacy["path"]), ("legacy", 200, "/fcm/gcm/send"))
        self.assertEqual(legacy["json"]["to"], "fcm-device-2")

    def test_b_android_token_refused_and_expired(self):
        # The cached token is refused (401): a new one, which the service says lasts a second,
        # and the push once more.
        with open(self.fcm.script, "a") as f:
            f.write("send 401\ntoken expires 1\n")
        before = len(self.fcm.records('"route": "token"'))
        self.push("fcm-device-3", "com.kestrove.android.demo", "Refused", "options=0x80")
        reqs = self.wait(self.fcm, "fcm-device-3", 2)
        self.assertEqual([r["answer"] for r in reqs], [401, 200])
        auths = [dict(r["headers"])["Authorization"] for r in reqs]
        self.assertNotEqual(auths[0], auths[1])
        self.assertEqual(len(self.fcm.records('"route": "token"')), before + 1)
        # Once that second has passed, the next push buys one new token and goes with it.
        deadline = time.time() + 1.5
        self.stack.wait_for(lambda: time.time() >= deadline, 10, "the token's expiry")
        self.push("fcm-device-4", "com.kestrove.android.demo", "Expired", "options=0x80")
        after = self.wait(self.fcm, "fcm-device-4")
        self.assertEqual([r["answer"] for r in after], [200])
        self.assertEqual(len(self.fcm.records('"route": "token"')), before + 2)
        self.assertNotEqual(dict(after[0]["headers"])["Authorization"], auths[1])

    def test_blackberry_pap_to_bis(self):
        # The device's PIN is the token; the app id names the BIS service and the device's port.
        number = self.push("2100000A", "com.kestrove.bb.Mail.BIS:3101", "BlackBerry-%d" % int(time.time()))
        # The service challenges the request; it comes again with the push application's
        # credentials.
        challenged, rec = self.wait(self.pap, '"path": "/mss/PD_pushRequest"', 2)
        self.assertEqual((challenged["answer"], rec["answer"]), (401, 200), rec)
        self.assertEqual(rec["parts"], ["application/xml", "text/plain"])
        self.assertEqual((rec["address"], rec["source"], rec["dest_port"]), ("2100000A", BIS_APP, "3101"))
        self.assertRegex(rec["deliver_before"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # A new message (C), its type and subtype, its id low half then high half, and the
        # unread count.
        m = re.fullmatch(r"C:\d+-\d+-([0-9A-F]{8})-([0-9A-F]{8}):(\d+)", rec["line"])
        self.assertIsNotNone(m, rec["line"])
        self.assertEqual((int(m.group(1), 16), int(m.group(2), 16)), (number, DEMO_SITE))
        self.assertGreaterEqual(int(m.group(3)), 1)

    def test_windows_phone_tile_and_toast(self):
        subject = "WinPhone-%d" % int(time.time())
        uri = "https://127.0.0.1:%d/ch/demo" % self.pap.port
        self.push(uri, "com.kestrove.winappstore.demo", subject)
        recs = self.wait(self.pap, '"path": "/ch/demo"', 2)
        tile = [r for r in recs if r.get("target") == "token"][0]
        toast = [r for r in recs if r.get("target") == "toast"][0]
        self.assertEqual((tile["answer"], tile["class"], toast["class"]), (200, "1", "2"))
        self.assertGreaterEqual(int(tile["tile"]["Count"]), 1)
        self.assertIn(subject, tile["tile"]["BackContent"])
        self.assertEqual(toast["toast"]["Text1"], subject)


if __name__ == "__main__":
    unittest.main()
