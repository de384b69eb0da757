#!/usr/bin/env python3
"""Stored files and pictures end to end on the run command's setup (coresrv beside the gateway):
the seed's 5 MB file and a file of demo's folder arrive whole (sha256) with their types, also under
a Range (curl), with the tag PROPFIND shows for them, and If-None-Match / If-Match on that tag give
304 and 412; a picture asked for with "?Width=100" arrives 100 pixels wide (ImageMagick identify)
and is never answered from the cache (the core server opens it again each time); bad image
arguments give the picture back unchanged, never an error of the server; and the picture of a form's
blob field arrives whole, as the bytes behind its header.

Usage: http_file_download_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import hashlib
import os
import re
import signal
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402

web_case.take_args()
HOST = web_case.HOST
SCALE = web_case.SCALE
AUTH = "demo:demo-pass"
# A request with "X-Test-ETag: 1" gets the entity-tag feature of WebDAV (off by default).
RULES = "# Header-match rules of every site.\\n*: if X-Test-ETag == \"1\" set enablewebdavfeatures Default,WebDAV_Etag\\n"
TAGGED = ("-H", "X-Test-ETag: 1")


def pattern(n):
    """The seed's "pattern N" data: N bytes, each its offset modulo 251."""
    return bytes(i % 251 for i in range(n))


def seed_hex(object_id, field=None):
    """The hex bytes of a seed line: the data fork of an object, or a field's value."""
    with open(web_case.ARGS[3]) as f:
        text = f.read()
    if field is None:
        m = re.search(r"^data %d 12 hex ([0-9a-f]+)$" % object_id, text, re.M)
    else:
        m = re.search(r"^field %d %d -1 hex ([0-9a-f]+)$" % (object_id, field), text, re.M)
    return bytes.fromhex(m.group(1))


class FileDownload(web_case.WebCase):
    PREFIX = "zaruvevu-files"

    def fetch(self, path, *extra, base=None):
        """curl: status, head and body bytes."""
        r = subprocess.run(["curl", "-sS", "-k", "-i", "--max-time", str(60 * SCALE), "-H", "Host: " + HOST] +
                           list(extra) + [(base or self.plain) + path], capture_output=True, timeout=120 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        head = head.decode("latin-1")
        return self.status(head), head, body

    @staticmethod
    def header(head, name):
        m = re.search(r"^%s: *(.*?)\r?$" % re.escape(name), head, re.M | re.I)
        return m.group(1) if m else None

    def saved(self, data):
        path = os.path.join(self.tmp.name, "upload")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def identify(self, data):
        path = os.path.join(self.tmp.name, "picture")
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run(["identify", "-format", "%m %w %h", path], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split()

    def test_files_arrive_whole_with_their_types(self):
        cases = [
            ("/big.bin", pattern(5242880), "application/octet-stream", None),
            ("/readme.txt", b"The public files of demo.example.\r\n", "text/plain", None),
            ("/Login/~demo/", None, "text/html", AUTH),
        ]
        for path, want, mime, auth in cases:
            with self.subTest(path):
                extra = ("-u", auth) if auth else ()
                status, head, body = self.fetch(path, *extra, base=self.base if auth else None)
                self.assertEqual(status, 200, head)
                self.assertTrue((self.header(head, "Content-Type") or "").startswith(mime), head)
                if want is not None:
                    self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(want).hexdigest())
                else:
                    self.assertIn(b"Demo's home page", body)

    def test_a_range_of_the_large_file(self):
        want = pattern(5242880)
        status, head, body = self.fetch("/big.bin", "-r", "1000000-1999999")
        self.assertEqual(status, 206, head)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(want[1000000:2000000]).hexdigest())
        status, head, body = self.fetch("/big.bin", "-r", "5242870-")
        self.assertEqual(status, 206, head)
        self.assertEqual(body, want[5242870:])

    def propfind_etag(self, path):
        r = subprocess.run(["curl", "-sS", "-k", "-u", AUTH, "-X", "PROPFIND", "-H", "Depth: 0", "-H", "Host: " + HOST,
                            *TAGGED,
                            "-H", "Content-Type: application/xml", "--data",
                            '<?xml version="1.0"?><propfind xmlns="DAV:"><prop><getetag/></prop></propfind>',
                            self.base + path], capture_output=True, timeout=60 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.last_propfind = r.stdout
        tags = [e.text for e in ET.fromstring(r.stdout).iter("{DAV:}getetag")]
        return tags[0] if tags else None

    def test_the_download_carries_propfinds_tag_and_honours_it(self):
        # A file a DAV client saved (a seed file without an item id has no tag to show).
        path = "/Login/DAV/download-tag.bin"
        status, head, _ = self.fetch(path, "-u", AUTH, "-H", "Expect:", "-T", self.saved(pattern(1024)), base=self.base)
        self.assertIn(status, (201, 204), head)
        self.stack.set("rule HeaderMatch|" + RULES)
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_for(lambda: self.propfind_etag(path), 60 * SCALE, "the header-match rule of the tag feature")
        tag = self.propfind_etag(path)
        self.assertTrue(tag and tag.startswith('"'), self.last_propfind)
        # Without the feature the download shows no tag, as PROPFIND shows none.
        status, head, body = self.fetch(path, "-u", AUTH, base=self.base)
        self.assertIsNone(self.header(head, "ETag"), head)
        for method in ((), ("-I",)):
            with self.subTest(method):
                status, head, body = self.fetch(path, "-u", AUTH, *TAGGED, *method, base=self.base)
                self.assertEqual(status, 200, head)
                self.assertEqual(self.header(head, "ETag"), tag, head)
        self.assertEqual(body, b"")
        status, head, body = self.fetch(path, "-u", AUTH, *TAGGED, base=self.base)
        self.assertEqual(body, pattern(1024))
        cases = [
            (("-H", "If-None-Match: " + tag), 304),
            (("-H", "If-None-Match: W/" + tag), 304),
            (("-H", 'If-None-Match: "other", ' + tag), 304),
            (("-H", "If-None-Match: *"), 304),
            (("-H", 'If-None-Match: "other"'), 200),
            (("-H", "If-Match: " + tag), 200),
            (("-H", "If-Match: *"), 200),
            (("-H", 'If-Match: "other"'), 412),
            (("-H", "If-Match: W/" + tag), 412),
            # A tag asked about stands in for the date: a later date does not make it 304.
            (("-H", 'If-None-Match: "other"', "-H", "If-Modified-Since: Fri, 31 Dec 2100 23:59:59 GMT"), 200),
        ]
        for extra, want in cases:
            with self.subTest(extra):
                status, head, body = self.fetch(path, "-u", AUTH, *TAGGED, *extra, base=self.base)
                self.assertEqual(status, want, head)
                if want == 200:
                    self.assertEqual(body, pattern(1024))
                else:
                    self.assertNotEqual(body, pattern(1024))

    def test_a_picture_asked_for_100_pixels_wide(self):
        png = ("-H", "Accept: image/png,*/*")
        for query, kind, size in (("Width=100", "PNG", ["100", "100"]), ("Width=50", "PNG", ["50", "50"]),
                                  ("Width=100", "PNG", ["100", "100"])):
            with self.subTest(query):
                status, head, body = self.fetch("/logo.png?" + query, *png)
                self.assertEqual(status, 200, head)
                self.assertEqual(self.header(head, "Content-Type"), "image/png", head)
                self.assertEqual(int(self.header(head, "Content-Length")), len(body))
                self.assertEqual(self.identify(body), [kind] + size)
        # A client that does not say it shows PNG is sent GIF.
        status, head, body = self.fetch("/logo.png?Width=100")
        self.assertEqual(self.header(head, "Content-Type"), "image/gif", head)
        self.assertEqual(self.identify(body), ["GIF", "100", "100"])
        # Never kept for the file's own address: without arguments the stored bytes, as they are.
        status, head, body = self.fetch("/logo.png", *png)
        self.assertEqual(body, seed_hex(20703))
        for query, size in (("Width=100&Rotation=90", ["100", "100"]), ("Height=8&Width=2", ["2", "8"]),
                            ("Scale=50", ["2", "2"])):
            with self.subTest(query):
                status, head, body = self.fetch("/logo.png?" + query, *png)
                self.assertEqual(status, 200, head)
                self.assertEqual(self.identify(body)[1:], size)

    def test_bad_image_arguments_give_the_picture(self):
        stored = seed_hex(20703)
        for query, size in (("Width=0", "4"), ("Width=99999", "2000"), ("Rotation=45", "4"),
                            ("Clip=0_0_5000_10", "4"), ("Width=-3", "4"), ("Width=abc", "4")):
            with self.subTest(query):
                status, head, body = self.fetch("/logo.png?" + query, "-H", "Accept: image/png")
                self.assertEqual(status, 200, head)
                kind, width, _ = self.identify(body)
                self.assertEqual(width, size)
                if query in ("Clip=0_0_5000_10", "Width=-3"):
                    # Not converted: the stored bytes.
                    self.assertEqual(body, stored)

    def test_the_blob_picture_of_a_form_arrives_whole(self):
        blob = seed_hex(32054, 1001)
        header = int.from_bytes(blob[10:12], "big")
        picture = blob[header:]
        for query in ("Action=BlobFld1001", "Action=Picture", ""):
            with self.subTest(query):
                status, head, body = self.fetch("/Login/Web/Forms/Card%20with%20photo^P" if not query else
                                                "/Login/Web/Forms/Card%20with%20photo?" + query, "-u", AUTH, "-H", "Accept: image/png",
                                                base=self.base)
                self.assertEqual(status, 200, head + body.decode("latin-1")[:400])
                self.assertEqual(self.header(head, "Content-Type"), "image/png", head)
                self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(picture).hexdigest())
        status, head, body = self.fetch("/Login/Web/Forms/Card%20with%20photo?Action=BlobFld1001&Width=40", "-u",
                                        AUTH, "-H", "Accept: image/png", base=self.base)
        self.assertEqual(status, 200, head)
        self.assertEqual(self.identify(body), ["PNG", "40", "40"])
        # A field that holds no picture: 404.
        status, head, body = self.fetch("/Login/Web/Forms/Card%20with%20photo?Action=BlobFld8121", "-u", AUTH,
                                        base=self.base)
        self.assertEqual(status, 404, head)

    def put(self, path, data):
        status, head, _ = self.fetch(path, "-u", AUTH, "-H", "Expect:", "-T", self.saved(data), base=self.base)
        self.assertIn(status, (201, 204), head)

    def jpeg(self, width, height):
        path = os.path.join(self.tmp.name, "made.jpg")
        subprocess.run(["convert", "-size", "%dx%d" % (width, height), "gradient:red-blue", "-quality", "90", path],
                       check=True, timeout=60)
        with open(path, "rb") as f:
            return f.read()

    def names(self, folder):
        r = subprocess.run(["curl", "-sS", "-k", "-u", AUTH, "-X", "PROPFIND", "-H", "Depth: 1", "-H", "Host: " + HOST,
                            self.base + folder], capture_output=True, timeout=60 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [h.text.rstrip("/").rsplit("/", 1)[-1] for h in ET.fromstring(r.stdout).iter("{DAV:}href")]

    def test_a_jpeg_is_typed_and_converted(self):
        self.put("/Login/DAV/photo.jpg", self.jpeg(400, 300))
        status, head, body = self.fetch("/Login/DAV/photo.jpg", "-u", AUTH, base=self.base)
        self.assertEqual(self.header(head, "Content-Type"), "image/jpeg", head)
        self.assertEqual(self.identify(body), ["JPEG", "400", "300"])
        status, head, body = self.fetch("/Login/DAV/photo.jpg?Width=100", "-u", AUTH, base=self.base)
        self.assertEqual(status, 200, head)
        self.assertEqual(self.header(head, "Content-Type"), "image/jpeg", head)
        self.assertEqual(self.identify(body), ["JPEG", "100", "75"])
        # A JPEG cut in half: whatever the library makes of it or the bytes as they are, never a
        # failure of the server.
        whole = self.jpeg(400, 300)
        self.put("/Login/DAV/half.jpg", whole[:len(whole) // 2])
        status, head, body = self.fetch("/Login/DAV/half.jpg?Width=100", "-u", AUTH, base=self.base)
        self.assertIn(status, (200, 404), head)

    def test_a_converted_picture_is_saved_back(self):
        png = ("-H", "Accept: image/png,*/*")
        self.put("/Login/DAV/source.jpg", self.jpeg(400, 300))
        for width in ("200", "120"):
            with self.subTest(width):
                status, head, body = self.fetch("/Login/DAV/source.jpg?Width=%s&SaveDest=thumb.png" % width, "-u", AUTH,
                                                *png, base=self.base)
                self.assertEqual(status, 200, head)
                self.assertEqual(self.header(head, "Content-Type"), "image/png", head)
                self.assertEqual(self.identify(body)[:2], ["PNG", width])
                status, head, stored = self.fetch("/Login/DAV/thumb.png", "-u", AUTH, base=self.base)
                self.assertEqual(stored, body, "the file saved back is the picture sent")
                # The second save-back replaced the first: one file of the name.
                self.assertEqual(self.names("/Login/DAV/").count("thumb.png"), 1)
        # Another host's address saves nothing.
        status, head, _ = self.fetch("/Login/DAV/source.jpg?SaveDest=http://elsewhere.example/Login/DAV/x.png", "-u",
                                     AUTH, *png, base=self.base)
        self.assertEqual(status, 404, head)
        self.assertNotIn("x.png", self.names("/Login/DAV/"))
        # An anonymous request converts by the name's kind but stores nothing.
        status, head, body = self.fetch("/logo.png?SaveDest=copy.12", "-H", "Accept: image/png")
        self.assertEqual(status, 200, head)
        self.assertEqual(self.identify(body)[0], "PNG")

    def test_a_failed_save_back_keeps_the_file_it_would_replace(self):
        png = ("-H", "Accept: image/png,*/*")
        self.put("/Login/DAV/keep-source.jpg", self.jpeg(400, 300))
        self.put("/Login/DAV/kept.png", b"the old file")
        # The core server refuses the upload of the picture: the picture is sent all the same,
        # and the file of that name keeps its bytes.
        self.stack.set("fail-next upload 1019")
        status, head, body = self.fetch("/Login/DAV/keep-source.jpg?Width=50&SaveDest=kept.png", "-u", AUTH, *png,
                                        base=self.base)
        self.assertEqual(status, 200, head)
        self.assertEqual(self.identify(body)[:2], ["PNG", "50"])
        status, head, stored = self.fetch("/Login/DAV/kept.png", "-u", AUTH, base=self.base)
        self.assertEqual(stored, b"the old file")
        # A later save-back of the same session commits what it marked deleted: the old file
        # is not among it.
        status, head, _ = self.fetch("/Login/DAV/keep-source.jpg?Width=60&SaveDest=other-kept.png", "-u", AUTH, *png,
                                     base=self.base)
        self.assertEqual(status, 200, head)
        status, head, stored = self.fetch("/Login/DAV/kept.png", "-u", AUTH, base=self.base)
        self.assertEqual(stored, b"the old file")
        self.assertIn("other-kept.png", self.names("/Login/DAV/"))

    def test_a_download_on_another_host_goes_to_the_content_site(self):
        rules = ("# Header-match rules of every site.\\n"
                 "*: if X-Test-Content == \"1\" set contentsite https://files.demo.example\\n")
        self.stack.set("rule HeaderMatch|" + rules)
        self.stack.gw.send_signal(signal.SIGHUP)
        self.put("/Login/DAV/shared.txt", b"content site\r\n")
        asked = ("-u", AUTH, "-H", "X-Test-Content: 1")
        self.stack.wait_for(lambda: self.fetch("/Login/DAV/shared.txt", *asked, base=self.base)[0] == 301, 60 * SCALE,
                            "the content-site rule")
        status, head, body = self.fetch("/Login/DAV/shared.txt", *asked, base=self.base)
        self.assertEqual(status, 301, head)
        self.assertEqual(body, b"")
        location = self.header(head, "Location")
        m = re.match(r"https://files\.demo\.example:(\d+)(/Login[^?]*/DAV/shared\.txt)\?sticket=([0-9A-F]{16})$", location)
        self.assertTrue(m, head)
        self.assertEqual(self.header(head, "X-MG-Content-Site"), "https://files.demo.example; sticket=" + m.group(3))
        # Without a login the file is sent here.
        status, head, body = self.fetch("/readme.txt", "-H", "X-Test-Content: 1")
        self.assertEqual(status, 200, head)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
