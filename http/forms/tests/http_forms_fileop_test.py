#!/usr/bin/env python3
"""File operations and message operations end to end on the core-server stand-in. With requests:
demo moves two of her messages into her Archive in one post to her mailbox's "__FileOp" and
deletes a third in another (imaplib sees them moved and gone), copies one, and bad file
operations (no targets, an unknown command, a destination that does not exist, a GET, a
folder moved into itself, a filter matching nothing, 10,000 names) are refused or do nothing
without changing anything else. In headless Chromium: demo replies to and forwards a seed
message from its page (imaplib finds both in the recipients' inboxes), and moves and deletes
messages with the listing's file-operation form (two moved into the Archive, then one deleted).

Usage: http_forms_fileop_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import imaplib
import os
import sys
import time
import unittest

import html5lib
import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from web_case import HOST, SCALE, harness  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

USERS = {"demo": "demo-pass", "alice": "Wonder1and", "bob": "Builder42"}
FORM = "application/x-www-form-urlencoded"


class FileOperations(web_case.WebCase):
    PREFIX = "zaruvevu-fileop"
    CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\nSET_HTTPMaxBodyBytes = 1048576\n"

    @classmethod
    def setUpClass(cls):
        cls.imap_port = harness.free_port()
        cls.SETTINGS = ("listener IMAP4.plain_port %d" % cls.imap_port,)
        super().setUpClass()
        cls.tag = "%d" % os.getpid()

    def request(self, method, path, data=None, user="demo"):
        return requests.request(method, self.base + path, data=data, auth=(user, USERS[user]),
                                headers={"Host": HOST, "Content-Type": FORM}, verify=False, allow_redirects=False,
                                timeout=60 * SCALE)

    def keep_in_demo(self, subject):
        r = self.request("POST", "/Login/Mailbox/__Send", {"To": "alice", "Subject": subject, "Body": "about " + subject})
        self.assertEqual(r.status_code, 202, r.text[:400])

    def subjects(self, folder, user="demo"):
        """The subjects of the messages in an IMAP folder of the user."""
        self.stack.wait_listening(self.imap_port, "the IMAP4 listener")
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30 * SCALE)
        try:
            imap.login(user, USERS[user])
            typ, _ = imap.select(folder, readonly=True)
            self.assertEqual(typ, "OK", folder)
            typ, data = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            out = []
            for d in data or []:
                if isinstance(d, tuple):
                    out.append(d[1].decode("utf-8", "replace").split(":", 1)[1].strip())
            return out
        finally:
            imap.logout()

    def wait_subjects(self, folder, has, lacks=(), user="demo"):
        deadline = time.monotonic() + 30 * SCALE
        while True:
            got = self.subjects(folder, user)
            if all(h in got for h in has) and not any(l in got for l in lacks):
                return got
            if time.monotonic() > deadline:
                self.fail("%s of %s: %r, wanted %r without %r" % (folder, user, got, has, lacks))
            time.sleep(0.3)

    def picks(self, path="/Login/Mailbox/"):
        """The listing's file-operation boxes: their values by the entry's name."""
        r = self.request("GET", path)
        self.assertEqual(r.status_code, 200)
        doc = html5lib.parse(r.content, namespaceHTMLElements=False)
        out = {}
        for td in doc.iter("td"):
            if td.get("class") != "name":
                continue
            box, link = td.find("input"), td.find("a")
            if box is not None and link is not None:
                out["".join(link.itertext()).strip()] = box.get("value")
        return out

    def wait_picks(self, names):
        deadline = time.monotonic() + 30 * SCALE
        while True:
            p = self.picks()
            if all(n in p for n in names):
                return p
            if time.monotonic() > deadline:
                self.fail("the listing lacks %r: %r" % (names, sorted(p)))
            time.sleep(0.3)

    def fileop(self, fields, path="/Login/Mailbox/__FileOp"):
        return self.request("POST", path, fields)

    def test_move_two_delete_one_copy_and_refusals(self):
        names = ["FileOp %s %s" % (w, self.tag) for w in ("one", "two", "three", "four")]
        for n in names:
            self.keep_in_demo(n)
        picks = self.wait_picks(names)
        # Two moved into the Archive in one post.
        self.assertEqual(self.request("GET", "/Login/Archive/").status_code, 200)  # open, and kept open
        r = self.fileop([("VKey", ""), ("1001_LONG", "274"), ("1002_STRING", "/Archive"),
                         ("To", picks[names[0]]), ("To", picks[names[1]])])
        self.assertEqual(r.status_code, 202, r.text[:400])
        self.wait_subjects("Archive", names[:2])
        self.wait_subjects("INBOX", names[2:], names[:2])
        # The Archive's page lists them at once (the destination is read anew, not kept as it was).
        archive = self.request("GET", "/Login/Archive/").text
        self.assertTrue(all(n in archive for n in names[:2]), archive[-2000:])
        # One deleted in another.
        picks = self.wait_picks(names[2:])
        r = self.fileop({"1001_LONG": "144", "To": picks[names[2]]})
        self.assertEqual(r.status_code, 202, r.text[:400])
        self.wait_subjects("INBOX", [names[3]], [names[2]])
        # A copy, by a filter on the subject: exactly one copy lands.
        r = self.fileop({"1001_LONG": "273", "1002_STRING": "/Archive", "1005_STRING": "7_(%s)" % names[3]})
        self.assertEqual(r.status_code, 202, r.text[:400])
        got = self.wait_subjects("Archive", [names[3]])
        self.assertEqual(got.count(names[3]), 1, got)
        self.assertIn(names[3], self.subjects("INBOX"))
        # A filter matching nothing: nothing changes.
        before = (sorted(self.subjects("INBOX")), sorted(self.subjects("Archive")))
        r = self.fileop({"1001_LONG": "273", "1002_STRING": "/Archive", "1005_STRING": "7_(no such %s)" % self.tag})
        self.assertEqual(r.status_code, 202, r.text[:400])
        # Refusals, each leaving the folders as they were.
        picks = self.wait_picks([names[3]])
        cases = [
            ("no targets", {"1001_LONG": "144"}, 400),
            ("names that name nothing", {"1001_LONG": "144", "To": "no-such-entry;nor-this"}, 400),
            ("a command not in the table", {"1001_LONG": "999", "To": picks[names[3]]}, 400),
            ("a destination that does not exist", {"1001_LONG": "274", "1002_STRING": "/No/Such/Folder",
                                                   "To": picks[names[3]]}, 404),
            ("a move without a destination", {"1001_LONG": "274", "To": picks[names[3]]}, 400),
        ]
        for name, fields, status in cases:
            with self.subTest(name):
                r = self.fileop(fields)
                self.assertEqual(r.status_code, status, r.text[:400])
        # The Archive moved into itself (from the desktop's listing).
        r = self.fileop({"1001_LONG": "274", "1002_STRING": "/Archive", "To": "/Archive"}, path="/Login/__FileOp")
        self.assertGreaterEqual(r.status_code, 400, r.text[:400])
        self.assertIn(r.status_code, (403, 404, 500))
        # A GET of __FileOp changes nothing.
        r = self.request("GET", "/Login/Mailbox/__FileOp?1001_LONG=144&To=" + picks[names[3]])
        self.assertNotEqual(r.status_code, 202)
        self.assertEqual(before, (sorted(self.subjects("INBOX")), sorted(self.subjects("Archive"))))
        # 10,000 names that name nothing: refused, quickly, nothing changed.
        started = time.monotonic()
        r = self.fileop({"1001_LONG": "144", "To": ";".join("none-%d" % i for i in range(10000))})
        self.assertEqual(r.status_code, 400)
        self.assertLess(time.monotonic() - started, 30 * SCALE)
        self.assertEqual(before, (sorted(self.subjects("INBOX")), sorted(self.subjects("Archive"))))

    def test_a_refusal_stays_with_its_request(self):
        # A new document given a recipient: the core server refuses that field of it. The send
        # that follows on the same login is not refused for it.
        r = self.request("POST", "/Login/Mailbox/__FormNew?FormID=11150", {"To": "alice", "Subject": "Doc " + self.tag})
        self.assertIn(r.status_code, (202, 500), r.text[:400])
        subject = "After a refusal %s" % self.tag
        r = self.request("POST", "/Login/Mailbox/__Send", {"To": "alice", "Subject": subject, "Body": "still goes"})
        self.assertEqual(r.status_code, 202, r.text[:400])
        self.assertIsNotNone(self.imap_find(self.imap_port, "alice", USERS["alice"], subject, 30))

    @staticmethod
    def waiting(driver):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(driver, 30 * SCALE)

    def sign_in(self, driver, user="demo"):
        """Signs the browser in as user on the sign-in page."""
        from selenium.webdriver.common.by import By
        driver.get("https://%s:%d/Login/" % (HOST, self.tls_port))
        driver.find_element(By.ID, "userid").send_keys(user)
        driver.find_element(By.ID, "password").send_keys(USERS[user])
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        self.waiting(driver).until(lambda d: d.find_elements(By.ID, "username"))

    def send_from_message_page(self, driver, form, to):
        """From the seed message's page, demo's reply to it (form "reply") or forward of it."""
        from selenium.webdriver.common.by import By
        wait = self.waiting(driver)
        driver.get(self.mailbox)
        driver.find_element(By.LINK_TEXT, "Plain text").click()
        wait.until(lambda d: d.find_elements(By.ID, form + "-form"))
        driver.find_element(By.CSS_SELECTOR, "#%s summary" % form).click()
        # The reply's To holds the sender already: the address typed takes its place.
        field = driver.find_element(By.ID, form + "-to")
        field.clear()
        field.send_keys(to)
        driver.find_element(By.ID, form + "-send").click()
        wait.until(lambda d: "successfully sent" in d.page_source or not d.find_elements(By.ID, form + "-form"))
        self.assertNotIn("Error", driver.title)

    def file_operation(self, driver, names, picks, command, destination=None):
        """The listing's file-operation form run on demo's messages of these names: command "274"
        (move, to destination) or "144" (delete). Run again after a browser that died, it finds
        the operation done by its post (none of them listed) and leaves it to the checks that follow."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
        wait = self.waiting(driver)
        listed = [n for n in names if n in self.picks()]
        if not listed:
            return
        # One post takes all of them or none.
        self.assertEqual(listed, names)
        driver.get(self.mailbox)
        for n in names:
            driver.find_element(By.CSS_SELECTOR, "input.pick[value='%s']" % picks[n]).click()
        Select(driver.find_element(By.ID, "fileop-command")).select_by_value(command)
        if destination:
            driver.find_element(By.ID, "fileop-destination").send_keys(destination)
        driver.find_element(By.ID, "fileop-run").click()
        # The answer's page leaves the folder's listing.
        wait.until(lambda d: d.current_url != self.mailbox)

    def test_browser_reply_forward_move_and_delete(self):
        self.mailbox = "https://%s:%d/Login/Mailbox/" % (HOST, self.tls_port)
        # A reply to a seed message and a forward of it, from the message's page.
        for form, to in (("reply", "alice"), ("forward", "bob")):
            self.browser_step("the " + form, lambda driver: self.send_from_message_page(driver, form, to), self.sign_in)
        reply = self.imap_find(self.imap_port, "alice", USERS["alice"], "Re: Plain text", 30)
        self.assertIsNotNone(reply, "alice has no reply")
        forward = self.imap_find(self.imap_port, "bob", USERS["bob"], "Plain text", 30)
        self.assertIsNotNone(forward, "bob has no forward")
        self.assertIn("Plain text", forward["Subject"])
        # Two messages moved into the Archive with the listing's form, then one deleted.
        names = ["Browser %s %s" % (w, self.tag) for w in ("red", "green", "blue")]
        for n in names:
            self.keep_in_demo(n)
        picks = self.wait_picks(names)
        self.browser_step("the move", lambda driver: self.file_operation(driver, names[:2], picks, "274", "/Archive"),
                          self.sign_in)
        self.wait_subjects("Archive", names[:2])
        self.wait_subjects("INBOX", [names[2]], names[:2])
        self.browser_step("the delete", lambda driver: self.file_operation(driver, names[2:], picks, "144"), self.sign_in)
        self.wait_subjects("INBOX", [], [names[2]])

if __name__ == "__main__":
    unittest.main()
