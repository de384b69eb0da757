#!/usr/bin/env python3
"""The compose and reply forms of the site's pages in headless Chromium (Selenium), end to end on
the core-server stand-in: demo saves a draft from the compose form of her mailbox (it is kept, not
sent), sends a message to alice (imaplib finds it in alice's inbox) and, with no recipient, is
shown the refusal instead of a success; alice answers it from the message's page, whose reply form
comes addressed to demo with a text box holding the message under a line naming its sender and
alice's signature (a preference of hers in the seed), and the reply demo reads over IMAP4 is her
answer above that quote, addressed to demo; demo replies to all on a seed message and alice (To) and bob (Cc) get it, demo left out.

Usage: http_forms_browser_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email.utils
import os
import shutil
import sys
import tempfile
import time
import unittest

import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from web_case import HOST, SCALE, harness  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

USERS = {"demo": "demo-pass", "alice": "Wonder1and", "bob": "Builder42"}
SIGNATURE = "-- Alice, by the river"


class BrowserForms(web_case.WebCase):
    PREFIX = "zaruvevu-forms-browser"

    @classmethod
    def setUpClass(cls):
        # The seed, and alice's signature with her wish to sign what she writes.
        zaruvevu, write_mg, coresrv, fixture = web_case.ARGS
        cls.seed_dir = tempfile.mkdtemp(prefix="forms-seed")
        seed = os.path.join(cls.seed_dir, "seed.txt")
        shutil.copyfile(fixture, seed)
        with open(seed, "a", encoding="utf-8") as f:
            f.write("\nprofile alice 1109 -1 text %s\nprofile alice 1108 -1 short 1\n" % SIGNATURE)
        web_case.ARGS = (zaruvevu, write_mg, coresrv, seed)
        cls.imap_port = harness.free_port()
        cls.SETTINGS = ("listener IMAP4.plain_port %d" % cls.imap_port,)
        super().setUpClass()
        cls.tag = "%d" % os.getpid()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.seed_dir, ignore_errors=True)

    def inbox(self, user, subject, wait=30):
        """The newest message of that subject in the user's IMAP inbox, None when none came."""
        return self.imap_find(self.imap_port, user, USERS[user], subject, wait)

    def listing_names(self, user, path="/Login/Mailbox/"):
        r = requests.get(self.base + path, auth=(user, USERS[user]), headers={"Host": HOST}, verify=False,
                         timeout=60 * SCALE)
        self.assertEqual(r.status_code, 200)
        return r.text

    def signed_in(self, user):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        driver = self.chromium()
        wait = WebDriverWait(driver, 30 * SCALE)
        driver.get("https://%s:%d/Login/" % (HOST, self.tls_port))
        driver.find_element(By.ID, "userid").send_keys(user)
        driver.find_element(By.ID, "password").send_keys(USERS[user])
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: d.find_elements(By.ID, "username"))
        return driver, wait

    def compose(self, driver, to, subject, body, button):
        from selenium.webdriver.common.by import By
        driver.get("https://%s:%d/Login/Mailbox/" % (HOST, self.tls_port))
        driver.find_element(By.CSS_SELECTOR, "#compose summary").click()
        if to:
            driver.find_element(By.ID, "compose-to").send_keys(to)
        driver.find_element(By.ID, "compose-subject").send_keys(subject)
        driver.find_element(By.ID, "compose-body").send_keys(body)
        driver.find_element(By.ID, button).click()

    def test_draft_send_refusal_and_quoted_reply(self):
        from selenium.webdriver.common.by import By
        driver, wait = self.signed_in("demo")
        # A draft: kept in demo's mailbox, never delivered.
        draft = "Draft from the browser %s" % self.tag
        self.compose(driver, "alice", draft, "Not yet.", "compose-save")
        wait.until(lambda d: "Form saved." in d.page_source or d.find_elements(By.ID, "compose-form"))
        self.assertIn(draft, self.listing_names("demo"))
        # The message itself: the answer says it went (and goes back to the folder); alice has it.
        subject = "Sent from the browser %s" % self.tag
        self.compose(driver, "alice", subject, "Shall we meet at the bridge?\nAt noon.", "compose-send")
        wait.until(lambda d: "successfully sent" in d.page_source or d.find_elements(By.ID, "compose-form"))
        mail = self.inbox("alice", subject)
        self.assertIsNotNone(mail, "alice has no message " + subject)
        self.assertEqual(self.plain_text(mail).replace("\r\n", "\n").strip(), "Shall we meet at the bridge?\nAt noon.")
        self.assertIsNone(self.inbox("alice", draft, wait=1), "the draft was delivered")
        # No recipient: the page says it was not sent.
        nobody = "For nobody %s" % self.tag
        self.compose(driver, None, nobody, "Lost?", "compose-send")
        wait.until(lambda d: "no recipient" in d.page_source)
        self.assertNotIn("successfully sent", driver.page_source)
        self.assertIn("Bad Request", driver.title + driver.page_source)

        # alice answers from the message's page; demo reads the reply with the quote and her signature.
        alice, wait = self.signed_in("alice")
        alice.get("https://%s:%d/Login/Mailbox/" % (HOST, self.tls_port))
        deadline = time.monotonic() + 30 * SCALE
        while not alice.find_elements(By.LINK_TEXT, subject) and time.monotonic() < deadline:
            time.sleep(0.3)
            alice.refresh()
        alice.find_element(By.LINK_TEXT, subject).click()
        wait.until(lambda d: d.find_elements(By.ID, "reply-form"))
        sender = alice.find_element(By.CSS_SELECTOR, "td.from").text.strip()
        # The page names demo, who wrote the message, as its sender (not its subject).
        self.assertEqual(sender, "demo", "the message's page names %r as its sender" % sender)
        alice.find_element(By.CSS_SELECTOR, "#reply summary").click()
        # The reply is addressed to demo already, and its text box holds the message under a line
        # naming its sender, and alice's signature; she writes her answer above it.
        to = alice.find_element(By.ID, "reply-to").get_attribute("value")
        self.assertRegex(to, r"^d\.?emo@demo\.example$")
        box = alice.find_element(By.ID, "reply-body")
        held = box.get_attribute("value").replace("\r\n", "\n").split("\n")
        self.assertEqual([l for l in held if l.strip()],
                         [sender + " wrote:", "Shall we meet at the bridge?", "At noon.", SIGNATURE], held)
        alice.execute_script("arguments[0].value = arguments[1] + arguments[0].value; arguments[0].focus()", box,
                             "Yes, at the bridge.")
        alice.find_element(By.ID, "reply-send").click()
        wait.until(lambda d: "successfully sent" in d.page_source or not d.find_elements(By.ID, "reply-form"))
        reply = self.inbox("demo", "Re: " + subject)
        self.assertIsNotNone(reply, "demo has no reply; the browser is at %s: %s" % (alice.current_url, alice.page_source[:800]))
        lines = [l for l in self.plain_text(reply).replace("\r\n", "\n").split("\n") if l.strip()]
        self.assertEqual(lines, ["Yes, at the bridge.", sender + " wrote:", "Shall we meet at the bridge?", "At noon.",
                                 SIGNATURE], lines)
        # It arrives addressed to demo.
        self.assertRegex(reply["To"] or "", r"d\.?emo@demo\.example")


    def test_reply_to_all_from_the_message_page(self):
        """Reply all on a seed message (alice's, to demo with a copy to bob): the form posts the
        page's key (the site asks browsers for keys), its box holds the quote, and the reply
        reaches alice and bob, addressed as the original was (alice To, bob Cc, demo left out)."""
        from selenium.webdriver.common.by import By
        driver, wait = self.signed_in("demo")
        driver.get("https://%s:%d/Login/Mailbox/" % (HOST, self.tls_port))
        driver.find_element(By.LINK_TEXT, "Plain text").click()
        wait.until(lambda d: d.find_elements(By.ID, "reply-all-form"))
        form = driver.find_element(By.ID, "reply-all-form")
        key = form.find_element(By.CSS_SELECTOR, "input[name=VKey]").get_attribute("value")
        self.assertRegex(key, r"^[0-9A-F]{8}$")
        self.assertIn("VKey=" + key, form.get_attribute("action"))
        self.assertIn("Type=all", form.get_attribute("action"))
        driver.find_element(By.CSS_SELECTOR, "#reply-all summary").click()
        box = driver.find_element(By.ID, "reply-all-body")
        self.assertIn("this is a plain text message.", box.get_attribute("value"))
        text = "To all of you %s" % self.tag
        driver.execute_script("arguments[0].value = arguments[1] + arguments[0].value", box, text)
        driver.find_element(By.ID, "reply-all-send").click()
        wait.until(lambda d: "successfully sent" in d.page_source or not d.find_elements(By.ID, "reply-all-form"))
        for user in ("alice", "bob"):
            with self.subTest(recipient=user):
                deadline = time.monotonic() + 30 * SCALE
                mail = None
                while mail is None or text not in self.plain_text(mail):
                    self.assertLess(time.monotonic(), deadline, "%s has no reply to all" % user)
                    mail = self.inbox(user, "Re: Plain text", wait=2)
                self.assertRegex(mail["To"] or "", r"alice")
                people = email.utils.getaddresses([mail["To"] or "", mail["Cc"] or ""])
                self.assertFalse([a for _, a in people if a.split("@")[0] in ("demo", "d.emo")], people)
                self.assertRegex(mail["Cc"] or "", r"bob")


if __name__ == "__main__":
    unittest.main()
