#!/usr/bin/env python3
"""The path trail of the project's folder listing and message view end to end (requests, html5lib,
curl): every element of the trail of a nested folder is named as the folder and leads to it, and
the page it leads to shows the trail up to there; the "up" link leads to the folder that holds the
page; a message's trail leads to the folders above it. The listing's link for the desktop client
holds a login ticket of the session and no password, a fresh one each view, and the ticket logs in
once.

Usage: http_tags_trail_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import sys
import unittest
import urllib.parse
import warnings

import html5lib
import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE
DESKTOP = "Demo's desktop"
# Folders of the seed and the trail of each: its folders from the top.
FOLDERS = [
    ("/Login/Archive/2025/", ["Archive", "2025"]),
    ("/Login/Web/Views/", ["Web", "Views"]),
    ("/Login/Web/", ["Web"]),
    ("/Login/", []),
]


class PathTrail(web_case.WebCase):
    PREFIX = "zaruvevu-trail"

    def setUp(self):
        self.s = requests.Session()

    def tearDown(self):
        self.s.close()

    def page(self, path):
        """The page at path, parsed strictly: its heading and its trail (the up link, the names and
        links of the levels, the desktop link or None)."""
        r = self.s.get(self.base + path, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                       allow_redirects=False, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 200, (path, r.text[:300]))
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        nav = doc.find(".//nav[@id='trail']")
        self.assertIsNotNone(nav, (path, r.text[:600]))
        up = nav.find("a[@id='up']")
        self.assertIsNotNone(up, path)
        levels = [("".join(a.itertext()), a.get("href")) for a in nav.findall("a[@class='level']")]
        desktop = nav.find("a[@id='desktop']")
        heading = "".join(doc.find(".//h1").itertext())
        return heading, up.get("href"), levels, desktop.get("href") if desktop is not None else None

    def path_of(self, page, href):
        return urllib.parse.urlsplit(urllib.parse.urljoin(self.base + page, href)).path

    def test_each_trail_element_leads_to_its_folder(self):
        for path, names in FOLDERS:
            with self.subTest(path):
                heading, up, levels, _ = self.page(path)
                self.assertEqual(heading, names[-1] if names else DESKTOP)
                self.assertEqual([n for n, _ in levels], names)
                for i, (name, href) in enumerate(levels):
                    target = self.path_of(path, href)
                    there, _, above, _ = self.page(target)
                    self.assertEqual(there, name, (path, href))
                    self.assertEqual([n for n, _ in above], names[:i + 1], (path, href))
                # The folder that holds the page; the desktop is its own.
                there, _, above, _ = self.page(self.path_of(path, up))
                self.assertEqual(there, names[-2] if len(names) > 1 else DESKTOP, (path, up))
                self.assertEqual([n for n, _ in above], names[:-1], (path, up))

    def test_curl_follows_the_trail(self):
        _, _, levels, _ = self.page("/Login/Archive/2025/")
        for name, href in levels:
            rc, out, err = self.curl("-u", "demo:demo-pass", self.base + self.path_of("/Login/Archive/2025/", href))
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.status(out), 200, out[:300])
            self.assertIn("<title>%s</title>" % name, out)

    def test_a_messages_trail_leads_to_its_folders(self):
        folder = "/Login/Archive/2025/"
        r = self.s.get(self.base + folder, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                       timeout=60 * SCALE)
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        links = [a.get("href") for a in doc.findall(".//tbody/tr/td[@class='name']/a")
                 if "".join(a.itertext()) == "Archived note"]
        self.assertEqual(len(links), 1, r.text[:600])
        message = self.path_of(folder, links[0])
        heading, up, levels, _ = self.page(message)
        self.assertEqual(heading, "Archived note")
        self.assertEqual([n for n, _ in levels], ["Archive", "2025"])
        for name, href in levels:
            self.assertEqual(self.page(self.path_of(message, href))[0], name, href)
        self.assertEqual(self.path_of(message, up), folder)
        self.assertEqual(self.page(self.path_of(message, up))[0], "2025")

    def test_the_desktop_link_holds_a_ticket_and_no_password(self):
        tickets = []
        for _ in range(2):
            _, _, _, link = self.page("/Login/Archive/2025/")
            self.assertNotIn("demo-pass", link)
            m = re.match(r"^mgp://:mgi([0-9a-f]{32})@Demo%20Site,%23(\d+)/Archive/2025/$", link)
            self.assertIsNotNone(m, link)
            tickets.append(m.group(1))
        self.assertNotEqual(tickets[0], tickets[1])
        # The ticket is the session's: it logs in once.
        before = self.logins("demo")
        rc, out, err = self.curl("-b", "x=1", self.base + "/Login/?mgticket=" + tickets[0])
        self.assertEqual(self.status(out), 200, out[:400])
        self.assertIsNotNone(self.session_cookie(out), out[:600])
        web_case.harness.wait_for(lambda: self.logins("demo") >= before + 1, 10 * SCALE, "the ticket's login")
        rc, out, err = self.curl(self.base + "/Login/?mgticket=" + tickets[0])
        self.assertEqual(self.status(out), 401, out[:400])
        # Nothing of the password in what the gateway wrote either.
        self.assertNotIn("demo-pass", self.gateway_log())


if __name__ == "__main__":
    unittest.main()
