#!/usr/bin/env python3
"""Messages opened in the browser end to end: the demo user's inbox listing links each message to
its page (200, the standard message template): subject, the sender linked to a message to them,
the TO and CC names, body (the stored
alternative body where there is one), attachments whose links answer with their bytes, and a back
link to the folder; html5lib parses each page strictly and no element or attribute comes from a
message's subject, sender or body; an attachment that a browser would run is sent as a download
that cannot act as a page of the site; headless chromium draws a message.

Usage: http_message_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import datetime
import hashlib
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


def seed_objects(fixture):
    """{store number: (parent, name)} and {store number: field 1002} of the seed's lines."""
    objects, senders = {}, {}
    with open(fixture, encoding="utf-8") as f:
        for line in f:
            w = line.rstrip("\n").split(" ", 4)
            if w[0] == "object" and len(w) >= 5:
                objects[w[1]] = (w[2], w[4])
            elif w[0] == "field" and len(w) == 5 and w[2] == "1002":
                senders[w[1]] = w[4].split(" ", 1)[1]
    return objects, senders


def seed_recipients(fixture, number):
    """The seed's recipients of a message: [(kind, address)] in seed order."""
    out = []
    with open(fixture, encoding="utf-8") as f:
        for line in f:
            w = line.rstrip("\n").split(" ", 3)
            if w[0] == "recipient" and len(w) == 4 and w[1] == number:
                out.append((int(w[2]), w[3]))
    return out


def seed_file_bytes(fixture, number):
    """The data fork (kind 12) of a seeded file as the seed writes it: hex, text (\\n and \\t
    written out) or a pattern of n bytes whose value is their offset modulo 251."""
    with open(fixture, encoding="utf-8") as f:
        for line in f:
            w = line.rstrip("\n").split(" ", 4)
            if w[0] != "data" or len(w) != 5 or w[1] != number or w[2] != "12":
                continue
            if w[3] == "hex":
                return bytes.fromhex(w[4])
            if w[3] == "pattern":
                return bytes(i % 251 for i in range(int(w[4])))
            return w[4].replace("\\n", "\r\n").replace("\\t", "\t").encode("utf-8")
    raise AssertionError("no data fork of %s in the seed" % number)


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
        # The seed's messages are UTF-8 text: the page is written in UTF-8, and both its header
        # and its meta element say so.
        self.assertEqual(r.headers["Content-Type"], "text/html; charset=UTF-8")
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        self.assertEqual(doc.find(".//meta[@charset]").get("charset"), "UTF-8")
        return r, doc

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

    def number_of(self, name, folder_name):
        """The store number of the seed's message of that name in the folder of that name."""
        objects, _ = seed_objects(web_case.ARGS[3])
        folders = [k for k, (_, n) in objects.items() if n == folder_name]
        found = [k for k, (parent, n) in objects.items() if n == name and parent in folders]
        self.assertEqual(len(found), 1, (name, found))
        return found[0]

    def test_sender_and_recipients_are_shown_and_linked(self):
        links = self.links("/Login/Mailbox/")
        _, senders = seed_objects(web_case.ARGS[3])
        for name in ("Plain text", "HTML newsletter", "Styled text", "Report with attachment"):
            with self.subTest(name):
                number = self.number_of(name, "Mailbox")
                r, doc = self.page(links[name])
                cells = {td.get("class"): td for td in doc.findall(".//table[@class='head']//td")}
                self.assertEqual("".join(cells["from"].itertext()), senders[number])
                people = seed_recipients(web_case.ARGS[3], number)
                for kind, cls in ((4, "to"), (5, "cc")):
                    want = [a for k, a in people if k == kind]
                    # The people by name, one a line.
                    self.assertEqual("".join(cells[cls].itertext()).split(), want)
                # The sender's name starts a message to the sender: the folder's compose form,
                # open and addressed (it answers 200, the form holds the address).
                sender = cells["from"].find("a")
                href = urllib.parse.urljoin(links[name], sender.get("href"))
                self.assertTrue(href.endswith("#compose"), href)
                r = self.get(href.split("#")[0])
                self.assertEqual(r.status_code, 200, r.text[:300])
                listing = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
                to = listing.find(".//input[@id='compose-to']").get("value")
                self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(href).query)["To"], [to])
                self.assertIn("@", to)
                self.assertIsNotNone(listing.find(".//details[@id='compose'][@open]"))

    def test_messages_show_their_own_date(self):
        # The seed's date (field 1004, seconds since 1970) in the user's zone: within a day of it,
        # not the time the page was asked for.
        links = self.links("/Login/Mailbox/")
        for name in ("Plain text", "HTML newsletter", "Report with attachment"):
            with self.subTest(name):
                number = self.number_of(name, "Mailbox")
                seeded = None
                with open(web_case.ARGS[3], encoding="utf-8") as f:
                    for line in f:
                        w = line.split()
                        if w[:3] == ["field", number, "1004"]:
                            seeded = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=int(w[5]))
                self.assertIsNotNone(seeded)
                r, doc = self.page(links[name])
                text = "".join(doc.find(".//td[@class='date']").itertext())
                shown = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M")
                self.assertLessEqual(abs(shown - seeded), datetime.timedelta(hours=14), (text, seeded))

    def test_attachment_links_answer_with_their_bytes(self):
        objects, _ = seed_objects(web_case.ARGS[3])
        cases = [("/Login/Mailbox/", "Mailbox", "Report with attachment"),
                 ("/Login/Web/Samples/", "Samples", "Quarterly report")]
        for folder, folder_name, name in cases:
            with self.subTest(name):
                number = self.number_of(name, folder_name)
                files = [(k, n) for k, (parent, n) in sorted(objects.items(), key=lambda o: int(o[0]))
                         if parent == number]
                self.assertTrue(files)
                r, doc = self.page(self.links(folder)[name])
                rows = doc.findall(".//table[@class='attachments']//tr")
                shown = [("".join(tr.find(".//a").itertext()), tr.find(".//a").get("href")) for tr in rows]
                self.assertEqual([n for n, _ in shown], [n for _, n in files])
                # Each row's size: the attachment's bytes in whole kilobytes.
                sizes = ["".join(tr.findall("td")[-1].itertext()) for tr in rows]
                self.assertEqual(sizes, ["%dk" % (len(seed_file_bytes(web_case.ARGS[3], k)) // 1024) for k, _ in files])
                for (k, n), (_, href) in zip(files, shown):
                    got = self.get(urllib.parse.urljoin(self.links(folder)[name], href))
                    self.assertEqual(got.status_code, 200, (n, href))
                    self.assertEqual(hashlib.sha256(got.content).hexdigest(),
                                     hashlib.sha256(seed_file_bytes(web_case.ARGS[3], k)).hexdigest(), n)
                    self.assertEqual(got.headers.get("X-Content-Type-Options"), "nosniff", n)

    def test_an_html_attachment_cannot_act_as_a_page_of_the_site(self):
        # The seed's newsletter came with its raw HTML (a script and an event handler) attached.
        links = self.links("/Login/Web/Samples/")
        r, doc = self.page(links["Newsletter in HTML"])
        a = doc.find(".//table[@class='attachments']//a")
        self.assertEqual("".join(a.itertext()), "newsletter.html")
        got = self.get(urllib.parse.urljoin(links["Newsletter in HTML"], a.get("href")))
        self.assertEqual(got.status_code, 200)
        self.assertEqual(got.headers["Content-Disposition"], "attachment; filename*=UTF-8''newsletter.html")
        self.assertEqual(got.headers["X-Content-Type-Options"], "nosniff")
        # Its own policy (no script, no origin of the site) beside every answer's (no framing by another site).
        policies = {p.strip() for p in got.headers["Content-Security-Policy"].split(",")}
        self.assertEqual(policies, {"sandbox", "frame-ancestors 'self'"})
        self.assertIn(b"<script>alert('raw')</script>", got.content)  # the bytes as they came, to download

    def test_injection_texts_are_text(self):
        links = self.links("/Login/Web/Samples/")
        name = next(n for n in links if "<script>" in n)
        r, doc = self.page(links[name])
        self.assertNotIn("<script>", r.text)
        self.assertNotIn("<img src=x", r.text)
        self.assertEqual(doc.findall(".//script"), [])
        # The only pictures are the people's 12 x 12 person icons (the page names people without
        # them), none made from the texts.
        pictures = doc.findall(".//img")
        for img in pictures:
            self.assertRegex(img.get("src"), r"^(/Login[^/]*)?/Icons/92\d\d$")
            self.assertEqual((img.get("width"), img.get("height"), img.get("alt")), ("12", "12", ""))
        for el in doc.iter():
            for attr in el.attrib:
                self.assertFalse(attr.lower().startswith("on"), (el.tag, attr))
        self.assertEqual("".join(doc.find(".//h1").itertext()), name)
        self.assertIn("<script>alert('body')</script>", "".join(doc.find(".//section").itertext()))
        # The sender's injection text is the text of the From cell.
        self.assertEqual("".join(doc.find(".//td[@class='from']").itertext()), "<img src=x onerror=alert(1)>@evil.example")

    def test_chromium_draws_a_message(self):
        links = self.links("/Login/Mailbox/")
        profile = tempfile.mkdtemp(dir=self.tmp.name)
        shot = os.path.join(profile, "message.png")
        r = subprocess.run(web_case.browser.command(profile, "--host-resolver-rules=MAP demo.example 127.0.0.1",
                            "--window-size=800,600", "--screenshot=" + shot,
                            "https://demo:demo-pass@demo.example:%d%s" % (self.tls_port, links["Plain text"])),
                           capture_output=True, text=True, timeout=120 * SCALE)
        self.assertTrue(os.path.exists(shot), r.stderr[-2000:])
        with open(shot, "rb") as f:
            self.assertGreaterEqual(web_case.png_colours(f.read()), 3)


if __name__ == "__main__":
    unittest.main()
