#!/usr/bin/env python3
"""GET requests reaching their objects end to end: the seed site's public files and the demo user's
home page come back byte for byte (sha256 with hashlib), a folder link without its "/" answers 301,
an unchanged file answers 304 on If-Modified-Since (curl -z), the PNG arrives as image/png, missing
and climbing paths answer 404, and the core server opens a public file once: the next request is
answered from the object cache without an open (the stand-in's trace counts the path opens).

Usage: http_get_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import hashlib
import http.client
import os
import sys
import unittest

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

web_case.take_args()


def pattern(n):
    """The seed's "pattern N" data: N bytes, each its offset modulo 251. (The seed stores the line
    ends of its texts as CR LF: those are the files' bytes.)"""
    return bytes(i % 251 for i in range(n))


class GetCase(web_case.WebCase):
    PREFIX = "zaruvevu-get"

    def get(self, path, **kw):
        headers = {"Host": HOST}
        headers.update(kw.pop("headers", {}))
        return requests.get(self.plain + path, headers=headers, allow_redirects=False, timeout=30 * SCALE, **kw)

    def test_public_files_byte_for_byte(self):
        cases = [
            ("/readme.txt", b"The public files of demo.example.\r\n", "text/plain"),
            ("/docs/guide.txt", b"How to use the demo site.\r\n", "text/plain"),
            ("/big.bin", pattern(5242880), None),
        ]
        for path, want, mime in cases:
            with self.subTest(path):
                r = self.get(path)
                self.assertEqual(r.status_code, 200, r.text[:300])
                self.assertEqual(hashlib.sha256(r.content).hexdigest(), hashlib.sha256(want).hexdigest())
                if mime:
                    self.assertTrue(r.headers["Content-Type"].startswith(mime), r.headers)

    def test_the_picture_is_a_png(self):
        r = self.get("/logo.png")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Type"], "image/png")
        self.assertEqual(r.content[:8], b"\x89PNG\r\n\x1a\n")

    def test_home_pages(self):
        r = self.get("/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertIn(b"<h1>demo.example</h1>", r.content)
        r = self.get("/~demo/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(hashlib.sha256(r.content).hexdigest(),
                         hashlib.sha256(b"<html><body><h1>Demo's home page</h1></body></html>\r\n").hexdigest())

    def test_a_folder_without_its_slash_is_redirected(self):
        r = self.get("/docs")
        self.assertEqual(r.status_code, 301)
        self.assertTrue(r.headers["Location"].endswith("/docs/"), r.headers)
        r = self.get("/docs/")
        self.assertEqual(r.status_code, 200)
        self.assertIn(b"<h1>Documents</h1>", r.content)

    def test_missing_and_climbing_paths(self):
        # Sent as written (http.client does not take dot segments out, as requests and curl do).
        for path in ("/no-such-file.txt", "/docs/../readme.txt", "/docs/./guide.txt", "/%2e%2e/%2e%2e/readme.txt",
                     "/docs%2fguide.txt", "/" + "/".join("s%d" % i for i in range(200))):
            with self.subTest(path[:40]):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30 * SCALE)
                try:
                    conn.request("GET", path, headers={"Host": HOST})
                    r = conn.getresponse()
                    r.read()
                    self.assertIn(r.status, (404, 414))
                finally:
                    conn.close()

    def test_unchanged_file_answers_304(self):
        r = self.get("/readme.txt")
        self.assertEqual(r.status_code, 200)
        modified = r.headers.get("Last-Modified")
        self.assertTrue(modified, r.headers)
        rc, out, err = self.curl("-z", modified, "http://127.0.0.1:%d/readme.txt" % self.port)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.status(out), 304, out[:300])
        # A date in the future is no date the browser had the file at: the file is sent.
        r = self.get("/readme.txt", headers={"If-Modified-Since": "Fri, 31 Dec 9999 23:59:59 GMT"})
        self.assertEqual(r.status_code, 200)
        r = self.get("/readme.txt", headers={"If-Modified-Since": "yesterday"})
        self.assertEqual(r.status_code, 200)

    def test_a_cached_public_file_opens_nothing(self):
        def opens():
            return self.core_log().count("path open")

        r = self.get("/docs/guide.txt")
        self.assertEqual(r.status_code, 200)
        before = opens()
        for _ in range(3):
            r = self.get("/docs/guide.txt")
            self.assertEqual(r.content, b"How to use the demo site.\r\n")
        self.assertEqual(opens(), before)


if __name__ == "__main__":
    unittest.main()
