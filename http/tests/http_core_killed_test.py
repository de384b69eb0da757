#!/usr/bin/env python3
"""The core server killed under a browser's requests, end to end: coresrv is killed (SIGKILL)
while the gateway renders a folder listing for a signed-in user, and while a file posted with a
form streams to the store. The browser's connection gets an error answer (5xx) or is closed, never
a whole-looking page; the gateway keeps running and answers 503 while coresrv is away; nothing
half-stored remains once coresrv is back (no attachment of the killed upload, no message with a
part of it); and the next requests are served again. Raw TLS sockets play the browser, so that
the test sees exactly what came back before the connection ended.

Usage: http_core_killed_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import hashlib
import os
import re
import socket
import sqlite3
import ssl
import sys
import unittest

import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

AUTH = ("demo", "demo-pass")
BASIC = base64.b64encode(("%s:%s" % AUTH).encode()).decode()


class CoreKilled(web_case.WebCase):
    PREFIX = "zaruvevu-corekill"
    # Level 6 names the attachment an upload creates; the test waits for that line.
    CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_ICHTTP = 6\n"

    def setUp(self):
        self.tag = "%d-%s" % (os.getpid(), self._testMethodName[-12:])

    def connect(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.tls_port), timeout=120 * SCALE),
                            server_hostname=HOST)
        self.addCleanup(c.close)
        return c

    def get(self, path):
        return requests.get(self.base + path, auth=AUTH, headers={"Host": HOST}, verify=False, allow_redirects=False,
                            timeout=60 * SCALE)

    def answer(self, c):
        """What came back on the connection until the gateway closed it (or a whole answer)."""
        got = b""
        try:
            while True:
                piece = c.recv(65536)
                if not piece:
                    break
                got += piece
                head, sep, body = got.partition(b"\r\n\r\n")
                if sep and b"Transfer-Encoding: chunked" not in head:
                    m = re.search(rb"\r\nContent-Length: (\d+)", head)
                    if m and len(body) >= int(m.group(1)):
                        break
                if sep and b"Transfer-Encoding: chunked" in head and body.endswith(b"\r\n0\r\n\r\n"):
                    break
        except (ConnectionError, ssl.SSLError, socket.timeout):
            pass
        return got

    def assert_error_or_closed(self, got):
        """An error status, or a connection closed before a whole answer: never a whole 2xx page."""
        if not got:
            return
        head, _, body = got.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
        if status >= 500:
            return
        self.assertTrue(200 <= status < 300, got[:300])
        # A page already under way: its end must be missing.
        if b"Transfer-Encoding: chunked" in head:
            self.assertFalse(body.endswith(b"\r\n0\r\n\r\n"), "a whole page came back: %r" % got[-200:])
        else:
            m = re.search(rb"\r\nContent-Length: (\d+)", head)
            self.assertTrue(m and len(body) < int(m.group(1)), "a whole page came back: %r" % got[:300])

    def core_away_then_back(self, check_stored):
        """While coresrv is away the gateway lives and answers 503; once it is back, check_stored
        runs on its store and the listing is served again."""
        self.assertIsNone(self.stack.gw.poll(), "the gateway ended")
        r = requests.get(self.plain + "/logo.png", headers={"Host": HOST}, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 503, r.text[:300])
        self.assertEqual(self.stack.start_core(port=self.stack.core_port), self.stack.core_port)
        check_stored()

        def served():
            try:
                r = self.get("/Login/Web/Bench/")
            except requests.RequestException:
                return False
            return r.status_code == 200 and "Bench message" in r.text
        self.stack.wait_for(served, 90, "the listing served once coresrv is back")
        self.assertIsNone(self.stack.gw.poll(), "the gateway ended")

    def query(self, sql, *args):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.tmp.name, "core-data", "coresrv.db"), uri=True,
                             timeout=30 * SCALE)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def test_killed_while_a_listing_renders(self):
        # The user signed in and a page served, so that the listing's request is the core
        # server's next work; then the core server keeps the listing's requests unanswered.
        self.assertEqual(self.get("/Login/").status_code, 200)
        self.stack.set("silent on")
        c = self.connect()
        c.sendall(("GET /Login/Web/Bench/?Page=4 HTTP/1.1\r\nHost: %s\r\nAuthorization: Basic %s\r\n"
                   "Connection: close\r\n\r\n" % (HOST, BASIC)).encode())
        self.stack.wait_for(lambda: "Web/Bench" in self.gateway_log(), 60, "the listing's request under way")
        self.stack.kill_core()
        self.assert_error_or_closed(self.answer(c))
        self.core_away_then_back(lambda: None)

    def test_killed_while_an_upload_streams(self):
        name = "killed-%s.bin" % self.tag
        subject = "killed upload " + self.tag
        piece = hashlib.sha256(b"killed").digest() * (1 << 15)  # 1 MB
        size = 32 * len(piece)
        part = ("--zrK\r\nContent-Disposition: form-data; name=\"Subject\"\r\n\r\n%s\r\n"
                "--zrK\r\nContent-Disposition: form-data; name=\"Attachment\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (subject, name)).encode()
        tail = b"\r\n--zrK--\r\n"
        c = self.connect()
        c.sendall(("POST /Login/Mailbox/__FormNew HTTP/1.1\r\nHost: %s\r\nAuthorization: Basic %s\r\n"
                   "Content-Type: multipart/form-data; boundary=zrK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                   % (HOST, BASIC, len(part) + size + len(tail))).encode() + part)
        sent = 0
        for _ in range(4):
            c.sendall(piece)
            sent += len(piece)
        # The attachment made at the core server and its bytes on their way.
        try:
            self.stack.wait_for(lambda: "created attachment \"%s\"" % name in self.gateway_log(), 60,
                                "the upload's attachment created")
        except AssertionError:
            print(self.gateway_log()[-6000:])
            raise
        self.stack.kill_core()
        try:
            while sent < size:
                c.sendall(piece)
                sent += len(piece)
            c.sendall(tail)
        except OSError:
            pass
        self.assert_error_or_closed(self.answer(c))

        def nothing_half_stored():
            # No entry of the attachment's name, and no message of the subject holding a part of it.
            self.assertEqual(self.query("SELECT id FROM objects WHERE name = ?", name), [])
            rows = self.query("SELECT o.id, length(d.bytes), d.file FROM objects o JOIN data d ON d.object = o.id"
                              " WHERE o.name = ? AND d.kind = 12", name)
            self.assertEqual(rows, [])
            self.assertEqual(self.query("SELECT id FROM objects WHERE name = ?", subject), [])
        self.core_away_then_back(nothing_half_stored)
        # An upload after it is stored whole.
        data = piece * 2
        r = requests.post(self.base + "/Login/Mailbox/__FormNew", auth=AUTH, headers={"Host": HOST}, verify=False,
                          allow_redirects=False, timeout=120 * SCALE,
                          files={"Subject": (None, "after " + self.tag), "Attachment": ("after-" + name, data)})
        self.assertEqual(r.status_code, 202, r.text[:300])
        rows = self.query("SELECT d.bytes, d.file FROM objects o JOIN data d ON d.object = o.id"
                          " WHERE o.name = ? AND d.kind = 12", "after-" + name)
        self.assertEqual(len(rows), 1)
        stored = bytes(rows[0][0]) if not rows[0][1] else open(
            os.path.join(self.tmp.name, "core-data", "coresrv.db.forks", rows[0][1]), "rb").read()
        self.assertEqual(hashlib.sha256(stored).hexdigest(), hashlib.sha256(data).hexdigest())


if __name__ == "__main__":
    unittest.main()
