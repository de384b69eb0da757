#!/usr/bin/env python3
"""Messages opened in the browser end to end: the demo user's inbox listing links each message to
its page (200, the standard message template): subject, body (the stored alternative body where
there is one) and a back link to the folder; html5lib parses each page strictly and no element or
attribute comes from a message's subject, sender or body; headless chromium draws a message.

Usage: http_message_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import warnings

import html5lib
import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE


class Messages(web_case.WebCase):
    PREFIX = "zaruvevu-message"

    def get(self, path):
        return requests.get(self.base + path, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                            allow_redirects=False, timeout=60 * SCALE)

    def links(self, folder):
        """The message rows of a folder's listing as {name: absolute path}."""
        r = self.get(folder)
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        out = {}
        for tr in doc.findall(".//tbody/tr"):
            a = tr.find(".//td[@class='name']/a")
            img = tr.find(".//td[@class='icon']/img")
            if img is not None and img.get("alt") == "message":
                url = urllib.parse.urljoin(self.base + folder, a.get("href"))
                out["".join(a.itertext())] = urllib.parse.urlsplit(url).path
        return out

    def page(self, path):
        r = self.get(path)
        self.assertEqual(r.status_code, 200, (path, r.text[:300]))
        self.assertEqual(r.headers["Content-Type"].split(";")[0], "text/html")
        return r, html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)

    def test_inbox_messages_open(self):
        links = self.links("/Login/Mailbox/")
        cases = [
            # name, a text of the body that shows, a text that must not
            ("Plain text", "this is a plain text message.", None),
            ("HTML newsletter", "budget", "Newsletter in plain text"),  # the alternative body, not the text
            ("Report with attachment", "The report is attached.", None),
        ]
        for name, body, absent in cases:
            with self.subTest(name):
                self.assertIn(name, links)
                r, doc = self.page(links[name])
                self.assertEqual("".join(doc.find(".//h1").itertext()), name)
                text = "".join(doc.find(".//section").itertext())
                self.assertIn(body, text)
                if absent:
                    self.assertNotIn(absent, text)
                back = doc.find(".//a[@class='back']")
                self.assertEqual(self.get(urllib.parse.urljoin(links[name], back.get("href"))).status_code, 200)

    def test_injection_texts_are_text(self):
        links = self.links("/Login/Web/Samples/")
        name = next(n for n in links if "<script>" in n)
        r, doc = self.page(links[name])
        self.assertNotIn("<script>", r.text)
        self.assertNotIn("<img src=x", r.text)
        self.assertEqual(doc.findall(".//script"), [])
        self.assertEqual(doc.findall(".//img"), [])
        for el in doc.iter():
            for attr in el.attrib:
                self.assertFalse(attr.lower().startswith("on"), (el.tag, attr))
        self.assertEqual("".join(doc.find(".//h1").itertext()), name)
        self.assertIn("<script>alert('body')</script>", "".join(doc.find(".//section").itertext()))

    def test_chromium_draws_a_message(self):
        links = self.links("/Login/Mailbox/")
        profile = tempfile.mkdtemp(dir=self.tmp.name)
        shot = os.path.join(profile, "message.png")
        r = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                            "--ignore-certificate-errors", "--host-resolver-rules=MAP demo.example 127.0.0.1",
                            "--window-size=800,600", "--screenshot=" + shot,
                            "https://demo:demo-pass@demo.example:%d%s" % (self.tls_port, links["Plain text"])],
                           capture_output=True, text=True, timeout=120 * SCALE)
        self.assertTrue(os.path.exists(shot), r.stderr[-2000:])
        with open(shot, "rb") as f:
            self.assertGreaterEqual(web_case.png_colours(f.read()), 3)


if __name__ == "__main__":
    unittest.main()
