#!/usr/bin/env python3
"""Files uploaded with forms end to end on the core-server stand-in, every upload scanned by
c-icap's virus_scan service over clamd (both on loopback, with a signature file made here): a PNG
posted to a new message becomes an attachment whose resource fork holds a 64 x 64 JPEG thumbnail
(ImageMagick's identify reads it), and so does one that Chromium attaches in the compose form; 100 MB posted with curl -F arrive whole (sha256 of the stored
data fork) while the gateway's memory grows by far less than the file; a file carrying the test
signature is refused and nothing of it is kept, while a clean file beside it in the scan passes;
with c-icap stopped, an upload is refused, not kept unscanned; a client that sends "Expect:
100-continue" gets the interim answer before it sends the body.

Usage: http_forms_upload_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import hashlib
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "testlib"))
import web_case  # noqa: E402
from web_case import HOST, SCALE, harness  # noqa: E402
import icap_peer  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

AUTH = ("demo", "demo-pass")
BIG = 100 << 20


def peak_rss_kib(pid):
    """The process's peak resident set (VmHWM) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class FormUploads(web_case.WebCase):
    PREFIX = "zaruvevu-uploads"
    CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_ICHTTP = 6\nDBG_InetCli = 6\n"

    @classmethod
    def setUpClass(cls):
        if not icap_peer.available():
            raise unittest.SkipTest("clamd or c-icap missing")
        cls.icap_dir = tempfile.TemporaryDirectory(prefix="zaruvevu-icap")
        cls.icap = icap_peer.ICAPPeer(cls.icap_dir.name, SCALE)
        port = cls.icap.start()
        forms = harness.form_objects(web_case.ARGS[3])
        # Web uploads are scanned at this server (the configuration's form 84), on this scan server.
        cls.SETTINGS = ("field %d 2026 -1 short 1" % forms[84], "field %d 1528 -1 text 127.0.0.1:%d" % (forms[81], port))
        try:
            super().setUpClass()
        except BaseException:
            cls.icap.stop()
            raise
        cls.tag = "%d" % os.getpid()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.icap.stop()
        cls.icap_dir.cleanup()

    def query(self, sql, *args):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.tmp.name, "core-data", "coresrv.db"), uri=True,
                             timeout=30 * SCALE)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def fork(self, name, kind):
        """The bytes of a fork (12 data, 13 resource) of the newest entry of that name; None when
        there is no such entry or fork."""
        rows = self.query("SELECT d.bytes, d.file FROM objects o JOIN data d ON d.object = o.id"
                          " WHERE o.name = ? AND d.kind = ? ORDER BY o.id DESC LIMIT 1", name, kind)
        if not rows:
            return None
        if rows[0][1]:
            # A large fork stays in a file of its own beside the database.
            with open(os.path.join(self.tmp.name, "core-data", "coresrv.db.forks", rows[0][1]), "rb") as f:
                return f.read()
        return bytes(rows[0][0])

    def entries(self, name):
        return self.query("SELECT id FROM objects WHERE name = ?", name)

    def post(self, files):
        return requests.post(self.base + "/Login/Mailbox/__FormNew", files=files, auth=AUTH, headers={"Host": HOST},
                             verify=False, allow_redirects=False, timeout=120 * SCALE)

    def test_png_gets_a_64_by_64_jpeg_thumbnail(self):
        png = os.path.join(self.tmp.name, "picture.png")
        subprocess.run(["convert", "-size", "300x300", "gradient:red-blue", png], check=True)
        with open(png, "rb") as f:
            data = f.read()
        name = "picture-%s.png" % self.tag
        r = self.post({"Subject": (None, "picture " + self.tag), "Attachment": (name, data, "image/png")})
        self.assertEqual(r.status_code, 202, r.text[:400])
        self.assertEqual(self.fork(name, 12), data)
        self.assertEqual(self.thumbnail(name), "JPEG 64x64")

    def thumbnail(self, name):
        """The kind and size that identify reads of the JPEG in the entry's resource fork."""
        rsrc = self.fork(name, 13)
        self.assertIsNotNone(rsrc, "no resource fork")
        start, end = rsrc.find(b"\xff\xd8\xff"), rsrc.rfind(b"\xff\xd9")
        self.assertTrue(0 <= start < end, "no JPEG in the resource fork")
        thumb = os.path.join(self.tmp.name, "thumb.jpg")
        with open(thumb, "wb") as f:
            f.write(rsrc[start:end + 2])
        out = subprocess.run(["identify", "-format", "%m %wx%h", thumb], capture_output=True, text=True, check=True)
        return out.stdout.strip()

    def test_a_picture_attached_in_the_compose_form(self):
        # Chromium signs in, chooses the file in the compose form's attach field and saves a draft.
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        name = "composed-%s.png" % self.tag
        png = os.path.join(self.tmp.name, name)
        subprocess.run(["convert", "-size", "200x120", "gradient:yellow-green", png], check=True)
        driver = self.chromium()
        wait = WebDriverWait(driver, 30 * SCALE)
        driver.get("https://%s:%d/Login/" % (HOST, self.tls_port))
        driver.find_element(By.ID, "userid").send_keys(AUTH[0])
        driver.find_element(By.ID, "password").send_keys(AUTH[1])
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: d.find_elements(By.ID, "username"))
        driver.get("https://%s:%d/Login/Mailbox/" % (HOST, self.tls_port))
        driver.find_element(By.CSS_SELECTOR, "#compose summary").click()
        driver.find_element(By.ID, "compose-subject").send_keys("composed " + self.tag)
        driver.find_element(By.ID, "compose-body").send_keys("With a picture.")
        driver.find_element(By.ID, "compose-attach").send_keys(png)
        driver.find_element(By.ID, "compose-save").click()
        wait.until(lambda d: "Form saved." in d.page_source or d.find_elements(By.ID, "compose-form"))
        with open(png, "rb") as f:
            self.assertEqual(self.fork(name, 12), f.read())
        self.assertEqual(self.thumbnail(name), "JPEG 64x64")

    def test_100_mb_arrive_whole_in_bounded_memory(self):
        path = os.path.join(self.tmp.name, "big.bin")
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            for i in range(BIG >> 20):
                piece = hashlib.sha256(b"%d" % i).digest() * (1 << 15)
                digest.update(piece)
                f.write(piece)
        name = "big-%s.bin" % self.tag
        before = peak_rss_kib(self.stack.gw.pid)
        out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "%s:%s" % AUTH,
                              "-H", "Host: " + HOST, "-F", "Subject=big " + self.tag,
                              "-F", "Attachment=@%s;filename=%s" % (path, name), self.base + "/Login/Mailbox/__FormNew"],
                             capture_output=True, text=True, timeout=600 * SCALE)
        after = peak_rss_kib(self.stack.gw.pid)
        os.unlink(path)
        self.assertEqual(out.stdout, "202")
        stored = self.fork(name, 12)
        self.assertIsNotNone(stored)
        self.assertEqual(len(stored), BIG)
        self.assertEqual(hashlib.sha256(stored).hexdigest(), digest.hexdigest())
        # The body streamed to the core server: the gateway's peak grew by far less than the file.
        self.assertLess(after - before, 24 << 10, "peak RSS %d KiB before, %d KiB after" % (before, after))

    def test_the_test_virus_is_refused_and_nothing_kept(self):
        name = "eicar-%s.com" % self.tag
        r = self.post({"Subject": (None, "virus " + self.tag), "Attachment": (name, icap_peer.EICAR)})
        self.assertEqual(r.status_code, 500, r.text[:400])
        self.assertIn("Eicar-Test-Signature", r.text)
        self.assertEqual(self.entries(name), [], "\n".join(l for l in self.gateway_log().splitlines()
                                                           if "ttachment" in l or "Delete" in l or "Upload" in l)[-6000:])
        # A clean file goes through the same scan and is kept.
        clean = "clean-%s.txt" % self.tag
        r = self.post({"Subject": (None, "clean " + self.tag), "Attachment": (clean, b"nothing to see here\r\n" * 50)})
        self.assertEqual(r.status_code, 202, r.text[:400])
        self.assertEqual(self.fork(clean, 12), b"nothing to see here\r\n" * 50)

    def test_a_client_that_waits_for_leave_to_send_is_given_it(self):
        # "Expect: 100-continue" (curl sends it for large uploads): the interim answer comes before
        # any byte of the body, and the upload is then taken.
        import socket
        import ssl
        name = "expect-%s.txt" % self.tag
        body = ("--zrX\r\nContent-Disposition: form-data; name=\"Attachment\"; filename=\"%s\"\r\n\r\n"
                "after the leave\r\n--zrX--\r\n" % name).encode()
        head = ("POST /Login/Mailbox/__FormNew HTTP/1.1\r\nHost: %s\r\nAuthorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n"
                "Content-Type: multipart/form-data; boundary=zrX\r\nContent-Length: %d\r\nExpect: 100-continue\r\n\r\n"
                % (HOST, len(body))).encode()
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=30 * SCALE) as plain:
            with ctx.wrap_socket(plain, server_hostname=HOST) as s:
                s.sendall(head)
                interim = b""
                while b"\r\n\r\n" not in interim:
                    piece = s.recv(4096)
                    self.assertTrue(piece, "closed before an interim answer")
                    interim += piece
                self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim[:200])
                s.sendall(body)
                answer = b""
                while b"\r\n" not in answer:
                    piece = s.recv(4096)
                    if not piece:
                        break
                    answer += piece
        self.assertTrue(answer.startswith(b"HTTP/1.1 202"), answer[:200])
        self.assertEqual(self.fork(name, 12), b"after the leave")

    def test_unreachable_scan_server_refuses_the_upload(self):
        # (Last of the class by its name: the scan server is started again after it.)
        self.icap.stop_icap()
        self.addCleanup(self.icap.start_icap)
        name = "unscanned-%s.txt" % self.tag
        r = self.post({"Subject": (None, "unscanned " + self.tag), "Attachment": (name, b"no verdict for me")})
        self.assertEqual(r.status_code, 500, "\n".join(l for l in self.gateway_log().splitlines() if "Virus" in l or "ttachment" in l or "scan" in l or "ICAP" in l)[-4000:])
        self.assertEqual(self.entries(name), [])


if __name__ == "__main__":
    unittest.main()
