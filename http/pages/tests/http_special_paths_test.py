#!/usr/bin/env python3
"""Special paths end to end against coresrv and the seed: a user's home page by "~demo", the
connection's typed-folder object by "__OBJID_1_<subtype>", a typed folder by "__OPEN-ITEM", an
attachment of a message by its ids and ".n", each answering the seed's object (requests and curl,
pages parsed strictly by html5lib); "?Delete=1" with a validation key answers 204 and the item is
gone; "?Next=1" and "?Prev=1" lead through a folder in its listing's order; hostile paths answer
404, 403 or a refusal of the request line, quickly, and the gateway keeps answering.

Usage: http_special_paths_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import sys
import time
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
AUTH = ("demo", "demo-pass")
MISSING_KEY = "The form came without its validation key."


class SpecialPaths(web_case.WebCase):
    PREFIX = "zaruvevu-special"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.session = requests.Session()

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        super().tearDownClass()

    def get(self, path, auth=AUTH, **kw):
        return self.session.get(self.base + path, auth=auth, headers={"Host": HOST}, verify=False,
                                allow_redirects=False, timeout=60 * SCALE, **kw)

    def links(self, path):
        """The entries of a folder page, parsed strictly: name and link of each, in order."""
        r = self.get(path)
        self.assertEqual(r.status_code, 200, (path, r.text[:300]))
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        out = []
        for a in doc.iter("a"):
            name, href = "".join(a.itertext()).strip(), a.get("href") or ""
            if name and name != ".." and "?" not in href and not href.startswith(("http", "/", "#", "mailto")):
                out.append((name, href))
        return out

    def test_each_special_path_answers_its_object(self):
        rows = [
            # path, status, a text of the seed's object in the answer
            ("/Login/__OPEN-ITEM/MAILBOX/", 200, "Report with attachment"),
            ("/Login/__OPEN-ITEM/1/", 200, "Report with attachment"),
            ("/Login/__OBJID_1_1/", 200, "Report with attachment"),
            ("/Login/__OBJID_1_15/index.html", 200, "Demo's home page"),
            ("/Login/__OPEN-ITEM/HOMEPAGE/index.html", 200, "Demo's home page"),
            ("/Login/__OPEN-ITEM/12/", 403, None),
            ("/Login/__OBJID_1_12/", 403, None),
            ("/Login/__OPEN-ITEM/NOSUCHWORD/", 404, None),
        ]
        for path, status, text in rows:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual(r.status_code, status, r.text[:300])
                if text:
                    self.assertIn(text, r.text)

    def test_home_page_by_tilde(self):
        # A user's home page by "~name", for the public and for a logged-in user.
        r = self.session.get(self.plain + "/~demo/index.html", headers={"Host": HOST}, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertIn("Demo's home page", r.text)
        code, out, err = self.curl(self.plain + "/~nobody/")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.status(out), 404, out[:300])

    def test_attachment_of_a_message_by_its_ids(self):
        entries = dict(self.links("/Login/__OPEN-ITEM/MAILBOX/"))
        self.assertIn("Report with attachment", entries)
        href = entries["Report with attachment"].rstrip("/")
        # The message, then its first attachment (the 3,000-byte report.bin of the seed).
        r = self.get("/Login/__OPEN-ITEM/MAILBOX/" + href)
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertIn("The report is attached.", r.text)
        r = self.get("/Login/__OPEN-ITEM/MAILBOX/" + href + ".0")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(len(r.content), 3000)
        # An attachment the message does not have.
        self.assertEqual(self.get("/Login/__OPEN-ITEM/MAILBOX/" + href + ".9").status_code, 404)
        # A forwarded message: its attachment is the message it forwards; that one has none.
        fwd = entries["Fw: Lunch on Friday"].rstrip("/")
        r = self.get("/Login/__OPEN-ITEM/MAILBOX/" + fwd + ".0")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertIn("Shall we meet at noon?", r.text)
        self.assertNotIn("See the message below.", r.text)
        self.assertEqual(self.get("/Login/__OPEN-ITEM/MAILBOX/" + fwd + ".0.0").status_code, 404)

    def test_next_and_previous_lead_through_a_folder(self):
        """Next leads from an entry of the folder to others of it, each once; Prev leads back the
        same way to the first."""
        folder = "/Login/Web/Bench/"
        r = self.get(folder, params={"items": "1-1000"})
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        listed = set()
        for tr in doc.findall(".//tbody/tr"):
            a = tr.find(".//td/a")
            if a is not None and "".join(a.itertext()) != "..":
                listed.add(urllib.parse.unquote(a.get("href")))
        # (The delete test may have taken one of the 1,000.)
        self.assertGreaterEqual(len(listed), 999)
        here = sorted(listed)[500]
        walked = [here]
        for _ in range(5):
            r = self.get(folder + here, params={"Next": "1"})
            self.assertEqual(r.status_code, 302, r.text[:300])
            here = urllib.parse.unquote(r.headers["Location"].rsplit("/", 1)[-1])
            self.assertIn(here, listed)
            self.assertNotIn(here, walked)
            walked.append(here)
        for expected in reversed(walked[:-1]):
            r = self.get(folder + here, params={"Prev": "1"})
            self.assertEqual(r.status_code, 302, r.text[:300])
            here = urllib.parse.unquote(r.headers["Location"].rsplit("/", 1)[-1])
            self.assertEqual(here, expected)
        # The item itself opens: its page names it.
        self.assertEqual(self.get(folder + here).status_code, 200)

    def test_delete_with_a_key_removes_the_item(self):
        folder = "/Login/Web/Bench/"
        r = self.get(folder, params={"items": "1-3"})
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        rows = [(("".join(a.itertext())), a.get("href")) for a in doc.findall(".//tbody/tr/td/a")]
        rows = [x for x in rows if x[0] != ".."]
        name, href = rows[0]
        self.addCleanup(self.require_keys, None)
        self.require_keys(True)
        # Without a key nothing changes.
        r = self.get(folder + href, params={"Delete": "1"})
        self.assertEqual(r.status_code, 403)
        self.assertIn(MISSING_KEY, r.text)
        self.assertEqual(self.get(folder + href).status_code, 200)
        key = self.get("/Login/__GetVKey").text
        self.assertRegex(key, r"^[0-9A-F]{8}$")
        self.assertNotIn("deleted object", self.core_log())
        r = self.get(folder + href, params={"Delete": "1", "VKey": key})
        self.assertEqual(r.status_code, 204, r.text[:300])
        self.assertIn("deleted object", self.core_log())
        # The key served once.
        self.assertEqual(self.get(folder + href, params={"Delete": "1", "VKey": key}).status_code, 403)
        r = self.get(folder, params={"items": "1-1000"})
        self.assertNotIn(">%s</a>" % name, r.text)

    def test_hostile_paths_answer_quickly(self):
        rows = [
            ("/Login/x.-1/a/b", (404,)),
            ("/Login/Web/Bench/x.-1/a/b", (404,)),
            ("/Login/__OBJID_99999999", (404,)),
            # The access list of the desktop, which no page of this gateway shows yet.
            ("/Login/__ACL/__ACL", (200, 403, 404, 501)),
            ("/Login/" + "a/" * 1000, (400, 404, 414)),
            ("/Login/__OPEN-USER", (404,)),
            ("/Login/__OPEN-USER_/x", (404,)),
            ("/Login/__OPEN-ITEM/MAILBOX/" + "I00000001.-1/" * 40, (404,)),
            ("/Login/__OPEN-ITEM/MAILBOX/Sent note?NewName=a/b", (403,)),
            ("/Login/__OPEN-ITEM/MAILBOX/Sent note?NewName=" + "n" * 4096, (400, 414)),
        ]
        for path, statuses in rows:
            with self.subTest(path=path[:80]):
                start = time.monotonic()
                r = self.get(path)
                self.assertIn(r.status_code, statuses, r.text[:300])
                self.assertLess(time.monotonic() - start, 1.0 * SCALE)
        # Still answering, and nothing renamed.
        r = self.get("/Login/__OPEN-ITEM/MAILBOX/")
        self.assertEqual(r.status_code, 200)
        self.assertIn("Sent note", r.text)
        self.assertNotIn("renamed object", self.core_log())

    def test_delete_in_another_users_folder_is_refused(self):
        # Dave's mailbox is none of demo's: nothing there is found to delete.
        for path in ("/Login/~dave/Mailbox", "/Login/__OPEN-USER/dave/Mailbox"):
            with self.subTest(path=path):
                r = self.get(path, params={"Delete": "1"})
                self.assertIn(r.status_code, (403, 404), r.text[:300])
        self.assertNotIn("deleted object", self.core_log())


if __name__ == "__main__":
    unittest.main()
