#!/usr/bin/env python3
"""Users write and find mail through the template actions, end to end on the core-server stand-in:
demo posts a message, with the validation key of the compose form of the mailbox's listing page,
to the compose template (its NEW-MESSAGE, ADDRESS-MESSAGE, UPDATE-MESSAGE, SET-MESSAGE-BODY and
SEND-MESSAGE); alice finds it in her mailbox's listing and by the search box (SEARCH-CONTAINER),
opens it and answers it through the compose template with the key of its page's reply form
(REPLY-MESSAGE); demo finds the reply by search; imaplib reads each message from its recipient's
inbox; the compose form itself, posted in Chromium, sends a message alice finds. Driven by Python's requests and headless Chromium; every page
parses strictly with html5lib. The changes are made by a POST only, with the page's validation
key where the site asks for keys (a header-match rule of the test asks for them on requests with
"X-Require-Keys: yes"); a search with nothing to look for and one of a folder that is not there
answer their codes, soon.

Usage: http_tags_compose_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email
import imaplib
import os
import re
import sys
import time
import unittest
import urllib.parse

import html5lib
import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from web_case import HOST, SCALE, harness  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

USERS = {"demo": "demo-pass", "alice": "Wonder1and"}
KEYS_RULE = '# Header-match rules of every site.\\n*: if X-Require-Keys == "yes" set requirevalidationkeys on\\n'


def parse(content):
    """The page as html5lib reads it strictly: any parse error raises."""
    return html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(content)


def fields_of(form):
    """The named fields of a form with their values (a textarea's text)."""
    out = {}
    for e in form.iter():
        if e.tag in ("input", "textarea") and e.get("name"):
            out[e.get("name")] = e.get("value") if e.tag == "input" else "".join(e.itertext())
    return out


class Compose(web_case.WebCase):
    PREFIX = "zaruvevu-compose"

    @classmethod
    def setUpClass(cls):
        cls.imap_port = harness.free_port()
        cls.SETTINGS = ("listener IMAP4.plain_port %d" % cls.imap_port, "rule HeaderMatch|" + KEYS_RULE)
        super().setUpClass()
        cls.subject = "Lunch plan %d" % os.getpid()

    def request(self, method, user, path, **kw):
        headers = {"Host": HOST, "Accept": "text/html"}
        headers.update(kw.pop("headers", {}))
        return requests.request(method, self.base + path, auth=(user, USERS[user]), headers=headers, verify=False,
                                allow_redirects=False, timeout=60 * SCALE, **kw)

    def page(self, user, path):
        r = self.request("GET", user, path)
        self.assertEqual(r.status_code, 200, r.text[:400])
        return parse(r.content)

    def compose_form(self, user, path="/Login/Mailbox/"):
        doc = self.page(user, path)
        form = doc.find(".//form[@id='compose-form']")
        self.assertIsNotNone(form, "no compose form")
        # The form itself posts to the folder's "__Send" (its draft button to "__FormNew"), both
        # with the page's validation key, which the form's fields carry too.
        fields = fields_of(form)
        self.assertEqual(set(fields), {"VKey", "To", "Cc", "Subject", "Body", "Attachment"})
        self.assertRegex(fields["VKey"], r"^[0-9A-F]{8}$")
        self.assertEqual((form.get("method"), form.get("action")), ("post", "__Send?VKey=" + fields["VKey"]))
        draft = form.find(".//button[@id='compose-save']")
        self.assertEqual(draft.get("formaction"), "__FormNew?VKey=" + fields["VKey"])
        return fields

    def post(self, user, path, data, headers=None):
        r = self.request("POST", user, path, data=data, headers=headers or {})
        self.assertEqual(r.status_code, 200, r.text[:400])
        return parse(r.content)

    def search(self, user, text, folder="/Login/Mailbox/", expect_hits=True):
        """The names and links of the hits, once the search finds what it should (the core server
        files a sent message into the mailboxes as it sends it; the wait covers a loaded machine)."""
        deadline = time.monotonic() + 30 * SCALE
        while True:
            doc = self.post(user, folder + "?action=search.html", {"q": text})
            main = doc.find(".//main")
            self.assertEqual(main.get("data-result"), "0", html5lib.serialize(doc)[:600])
            hits = [(a.text, a.get("href")) for a in doc.findall(".//ol[@id='hits']/li/a")]
            self.kinds = {li.find("a").text: li.get("data-type") for li in doc.findall(".//ol[@id='hits']/li[@class='item']")}
            if hits or not expect_hits or time.monotonic() > deadline:
                return hits
            time.sleep(0.2)

    def inbox_message(self, user, subject):
        """The message of that subject in the user's IMAP inbox (None when there is none)."""
        self.stack.wait_listening(self.imap_port, "the IMAP4 listener")
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30 * SCALE)
        try:
            imap.login(user, USERS[user])
            typ, _ = imap.select("INBOX", readonly=True)
            self.assertEqual(typ, "OK")
            typ, data = imap.search(None, "SUBJECT", '"%s"' % subject)
            self.assertEqual(typ, "OK")
            numbers = data[0].split()
            if not numbers:
                return None
            typ, data = imap.fetch(numbers[-1], "(RFC822)")
            self.assertEqual(typ, "OK")
            return email.message_from_bytes(data[0][1])
        finally:
            imap.logout()

    @staticmethod
    def text_of(message):
        for part in message.walk():
            if part.get_content_maintype() == "text":
                return part.get_payload(decode=True).decode(part.get_content_charset() or "utf-8", "replace")
        return ""

    def test_a_message_is_written_found_answered_and_read(self):
        fields = self.compose_form("demo")
        body = "Noon at the river?\nBring <bread> & cheese."
        # To alice, with a copy for demo: the message is in his own mailbox too.
        fields.update({"To": "alice", "Cc": "demo", "Subject": self.subject, "Body": body})
        doc = self.post("demo", "/Login/Mailbox/?action=compose.html", fields)
        self.assertIsNotNone(doc.find(".//*[@id='sent']"), html5lib.serialize(doc)[:800])
        # alice's mailbox lists it, and her search finds it; its link opens the message's page.
        hits = self.search("alice", "Lunch plan")
        names = [n for n, _ in hits]
        self.assertIn(self.subject, names)
        href = dict(hits)[self.subject]
        # A hit is described as OPEN-CONTAINER describes an entry: its kind by its localised name.
        self.assertEqual(self.kinds[self.subject], "message")
        self.assertTrue(href.startswith("/Login/Mailbox/"), href)
        listing = self.page("alice", "/Login/Mailbox/")
        rows = {"".join(a.itertext()): a.get("href") for a in listing.findall(".//tbody/tr/td[@class='name']/a")}
        self.assertIn(self.subject, rows)
        message = self.page("alice", urllib.parse.urljoin("/Login/Mailbox/", rows[self.subject]))
        self.assertEqual("".join(message.find(".//h1").itertext()), self.subject)
        text = "".join(message.find(".//section[@class='body']").itertext())
        self.assertIn("Noon at the river?", text)
        self.assertIn("Bring <bread> & cheese.", text)
        # imaplib reads it from alice's inbox, text and all.
        mail = self.inbox_message("alice", self.subject)
        self.assertIsNotNone(mail)
        self.assertIn("Bring <bread> & cheese.", self.text_of(mail))
        # alice answers it with the reply form of its page.
        path = urllib.parse.urljoin("/Login/Mailbox/", rows[self.subject])
        form = message.find(".//form[@id='reply-form']")
        self.assertIsNotNone(form)
        self.assertTrue(form.get("action").endswith("/__Reply?Quote=1&VKey=" + fields_of(form)["VKey"]), form.get("action"))
        reply = {"reply": "1", "VKey": fields_of(form)["VKey"], "To": "demo", "Body": "Yes, at noon."}
        doc = self.post("alice", path + "?action=compose.html", reply)
        self.assertIsNotNone(doc.find(".//*[@id='sent']"), html5lib.serialize(doc)[:800])
        # demo finds the reply by search, and reads it over IMAP.
        hits = self.search("demo", "Re: " + self.subject)
        self.assertIn("Re: " + self.subject, [n for n, _ in hits])
        mail = self.inbox_message("demo", "Re: " + self.subject)
        self.assertIsNotNone(mail)
        self.assertIn("Yes, at noon.", self.text_of(mail))
        self.assertRegex(self.core_log(), r"sent object \d+ to 1 mailbox")
        # demo finds his own copy by search and replies to the message he wrote; alice reads the
        # reply from her inbox.
        hits = [h for h in self.search("demo", self.subject) if h[0] == self.subject]
        # A second copy was seen once on a loaded machine; its failure says what the core server
        # filed and what the gateway asked.
        self.assertEqual(len(hits), 1, "%s\n%s\n%s" % (
            hits, "\n".join(l for l in self.core_log().splitlines() if "sent object" in l or "mailbox" in l)[-4000:],
            "\n".join(l for l in self.gateway_log().splitlines() if "Send" in l or "POST" in l)[-4000:]))
        own = urllib.parse.urlsplit(hits[0][1]).path
        page = self.page("demo", own)
        self.assertEqual("".join(page.find(".//h1").itertext()), self.subject)
        reply = {"reply": "1", "VKey": fields_of(page.find(".//form[@id='reply-form']"))["VKey"], "To": "alice",
                 "Body": "Or at one?"}
        doc = self.post("demo", own + "?action=compose.html", reply)
        self.assertIsNotNone(doc.find(".//*[@id='sent']"), html5lib.serialize(doc)[:800])
        mails = []
        deadline = time.monotonic() + 30 * SCALE
        while not mails and time.monotonic() < deadline:
            mail = self.inbox_message("alice", "Re: " + self.subject)
            if mail is not None and "Or at one?" in self.text_of(mail):
                mails.append(mail)
            else:
                time.sleep(0.2)
        self.assertTrue(mails, "demo's reply is not in alice's inbox")
        self.assertEqual(mails[0]["Subject"], "Re: " + self.subject)

    def test_several_recipients_and_a_refused_address(self):
        fields = self.compose_form("demo")
        subject = "Team note %d" % os.getpid()
        fields.update({"To": "alice, bob", "Cc": "carol", "Subject": subject, "Body": "All hands."})
        doc = self.post("demo", "/Login/Mailbox/?action=compose.html", fields)
        self.assertIsNotNone(doc.find(".//*[@id='sent']"), html5lib.serialize(doc)[:800])
        for user in ("alice",):
            self.assertIn(subject, [n for n, _ in self.search(user, subject)])
        # Nobody to send to: the send step refuses (the core server's 1019); an address list of
        # blanks is refused at its first address; the page says which step and why.
        for to, step, result in (("", "send", "1019"), (" , ", "address", "-1")):
            fields = self.compose_form("demo")
            fields.update({"To": to, "Subject": "For nobody", "Body": "x"})
            doc = self.post("demo", "/Login/Mailbox/?action=compose.html", fields)
            main = doc.find(".//main")
            self.assertEqual((main.get("data-step"), main.get("data-result")), (step, result),
                             html5lib.serialize(doc)[:800])
            self.assertIsNotNone(doc.find(".//*[@id='refused']"))

    def test_searches_that_cannot_run(self):
        start = time.monotonic()
        doc = self.post("demo", "/Login/Mailbox/?action=search.html", {"q": ""})
        self.assertEqual(doc.find(".//main").get("data-result"), "1019")
        self.assertIsNotNone(doc.find(".//*[@id='refused']"))
        # The core server's "not found" for a folder that is not there.
        doc = self.post("demo", "/Login/No%20such%20folder/?action=search.html", {"q": "x"})
        self.assertEqual(doc.find(".//main").get("data-result"), "1005")
        # A path with ".." is the path it names: the search runs in that folder of the user's own.
        doc = self.post("demo", "/Login/Mailbox/../Web/?action=search.html", {"q": "report"})
        self.assertEqual(doc.find(".//main").get("data-result"), "0")
        self.assertEqual(doc.find(".//h1").text, "Search of Web for \u201creport\u201d")
        self.assertEqual(self.search("demo", "no such text anywhere %d" % os.getpid(), expect_hits=False), [])
        self.assertLess(time.monotonic() - start, 30 * SCALE)

    def test_changes_need_a_post_and_the_key_the_site_asks_for(self):
        subject = "Keyed %d" % os.getpid()
        keys = {"X-Require-Keys": "yes"}
        # A GET of the compose template's URL is the folder's listing: nothing is made or sent.
        r = self.request("GET", "demo", "/Login/Mailbox/?action=compose.html&To=alice&Subject=" + subject)
        self.assertEqual(r.status_code, 200)
        self.assertIsNone(parse(r.content).find(".//*[@id='sent']"))
        # Where keys are required, a form without its key (or with a made-up one) is refused
        # before the template runs, and sends nothing.
        for key in (None, "0BADBEEF"):
            fields = {"To": "alice", "Subject": subject, "Body": "x"}
            if key:
                fields["VKey"] = key
            r = self.request("POST", "demo", "/Login/Mailbox/?action=compose.html", data=fields, headers=keys)
            self.assertEqual(r.status_code, 403, r.text[:400])
            self.assertIn("validation key", r.text)
        # The page's key lets the form through, once.
        fields = self.compose_form("demo")
        fields.update({"To": "alice", "Subject": subject, "Body": "with its key"})
        doc = self.post("demo", "/Login/Mailbox/?action=compose.html", fields, headers=keys)
        self.assertIsNotNone(doc.find(".//*[@id='sent']"), html5lib.serialize(doc)[:800])
        r = self.request("POST", "demo", "/Login/Mailbox/?action=compose.html", data=fields, headers=keys)
        self.assertEqual(r.status_code, 403, r.text[:400])
        self.assertEqual(len([n for n, _ in self.search("alice", subject) if n == subject]), 1)

    def test_chromium_writes_a_message(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        driver = self.chromium()
        wait = WebDriverWait(driver, 30 * SCALE)
        subject = "From the browser %d" % os.getpid()
        # Signed in by the login page, the session goes on by its cookie.
        driver.get("https://%s:%d/Login/" % (HOST, self.tls_port))
        driver.find_element(By.ID, "userid").send_keys("demo")
        driver.find_element(By.ID, "password").send_keys(USERS["demo"])
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: d.find_elements(By.ID, "username"))
        driver.get("https://%s:%d/Login/Mailbox/" % (HOST, self.tls_port))
        driver.find_element(By.CSS_SELECTOR, "#compose summary").click()
        driver.find_element(By.ID, "compose-to").send_keys("alice")
        driver.find_element(By.ID, "compose-subject").send_keys(subject)
        driver.find_element(By.ID, "compose-body").send_keys("Typed in a browser.")
        driver.find_element(By.ID, "compose-send").click()
        # The answer says the message went, and goes back to the folder.
        wait.until(lambda d: "successfully sent" in d.page_source or d.find_elements(By.ID, "compose-form"))
        self.assertEqual(driver.execute_script("return document.contentType"), "text/html")
        self.assertIn(subject, [n for n, _ in self.search("alice", subject)])


if __name__ == "__main__":
    unittest.main()
