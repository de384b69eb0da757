#!/usr/bin/env python3
"""The web interface as a new user meets it, on the README's run command (bash scripts/run.sh on a
temporary folder and free ports, nothing changed by hand):

- headless Chromium, 1280 and 375 pixels wide, signs demo in through the login page, shows the
  desktop and the inbox, opens a message and signs out; every page it shows draws something (its
  screenshot is not blank), fits the window's width (no horizontal scroll bar) and lets the
  keyboard reach every control (Tab goes through all of them), and its bytes parse with html5lib
  without an error;
- requests, signed in through the login form as a browser's script would, opens every link of the
  inbox and the desktop (each answers 200), pages through the 1,000-message folder by its next
  links (each message once), writes a message with the compose form (posted to "__Send") that
  imaplib then reads from the recipient's inbox, and finds it with the listing's search box;
- no injection text of the seed's messages or of a URL argument comes out as an element or an
  attribute of any page;
- headless Chromium tours the interface as a new user: signs demo in, pages through the
  1,000-message folder by its next links, opens a calendar's month view and a picture asked for
  100 pixels wide, sends a message with a PNG attached from the compose form, replies to a seed
  message, moves one message into the archive and deletes another with the listing's form, finds
  the sent message with the search box and signs out; every page the browser loaded (the answers
  to its posts too, read from the browser) parses with html5lib and holds no injected markup, and
  every screenshot is more than one colour; imaplib then finds the message with its picture
  (sha256) in both recipients' inboxes, the reply in alice's, the moved message in the archive and
  neither it nor the deleted one in the inbox;
- /Icons/0 is the clear pixel, an icon of the program's icon set is its stored picture, the 5 MB
  file comes byte for byte, and the login page follows Accept-Language into French;
- python3-zeep calls the project's SOAP test template over SOAP 1.1 and 1.2;
- when the run stops, no crash file is left, and neither password reached the gateway's log.

Usage: web_e2e_test.py <source folder> <build folder>
"""
import email
import email.policy
import hashlib
import imaplib
import io
import os
import re
import ssl
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

SOURCE_ARG = sys.argv[1]
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "app", "tests"))
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "scripts", "testlib"))
import browser  # noqa: E402
from icon_set import CLEAR_PIXEL, icon_set  # noqa: E402
from injections import INJECTIONS  # noqa: E402
from soap_amount import NS, WSDL  # noqa: E402
import http_e2e_test as web  # noqa: E402  (takes the two arguments)

import html5lib  # noqa: E402
import requests  # noqa: E402

road = web.road
SCALE = web.SCALE
HOST, USER, PASSWORD = web.HOST, web.USER, web.PASSWORD
ALICE, ALICE_PASSWORD = "alice", "Wonder1and"
BOB_PASSWORD = "Builder42"
# The seed's messages of demo's inbox the tour moves, deletes and replies to (alice's).
MOVED, DELETED, REPLIED = "HTML newsletter", "Quarterly figures", "Plain text"
MONTH_DAYS = "table.month td.day"
DEMO_MAILBOX = 301  # the seed's object of demo's Mailbox
SITE_TEMPLATES = 34000  # the seed's template folder of demo.example in English
SOURCE = os.path.abspath(SOURCE_ARG)
IMAP4S = 5  # the IMAP4 TLS listener's place after ZR_PORT_BASE
BENCH = "/Login/Web/Bench/"
BENCH_NAME = re.compile(r"Bench message (\d+) of thread \d+")
SAMPLES = "/Login/Web/Samples/"  # holds the seed's message of hostile texts
COMMUNITIES = {"Riverside community"}  # the seed's community on demo's desktop
# The texts the seed's hostile message and the URLs below carry: none may become markup.
HOSTILE_ARGS = ('"><script>alert(\'arg\')</script>', "<img src=x onerror=alert('arg')>",
                "' onmouseover='alert(1)", "javascript:alert(1)")


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def parse_strictly(test, content, where):
    """The page parsed by html5lib in strict mode: a parse error fails the test, naming the page."""
    try:
        return html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(content)
    except html5lib.html5parser.ParseError as e:
        test.fail("%s does not parse: %s\n%s" % (where, e, content[:1500].decode("utf-8", "replace")))


def markup_from(doc):
    """What an injection would have made: script elements that run something, attributes that run
    something (on... handlers, javascript: links) and images of the hostile texts."""
    found = []
    for e in doc.iter():
        if not isinstance(e.tag, str):
            continue
        if e.tag == "script" and "alert" in (e.text or ""):
            found.append("script " + e.text[:80])
        for name, value in e.attrib.items():
            if name.lower().startswith("on") and "alert" in value:
                found.append("%s %s=%r" % (e.tag, name, value[:80]))
            if name.lower() in ("href", "src", "action") and value.strip().lower().startswith("javascript:"):
                found.append("%s %s=%r" % (e.tag, name, value[:80]))
        if e.tag == "img" and e.get("src") == "x":
            found.append("img src=x")
        if e.tag == "b" and e.text == "bold":
            found.append("b bold")
    return found


def not_blank(path):
    """True when the screenshot is more than one colour: some thousands of its pixels, over more than
    twenty rows, differ from its most common colour (a page that drew nothing, or the browser's
    error page on one ground, is blank)."""
    from PIL import Image, ImageChops
    picture = Image.open(path).convert("RGB")
    count, ground = max(picture.getcolors(picture.size[0] * picture.size[1]))
    box = ImageChops.difference(picture, Image.new("RGB", picture.size, ground)).getbbox()
    return picture.size[0] * picture.size[1] - count > 2000 and box is not None and box[3] - box[1] > 20


def same_pixels(a, b):
    """True when the two pictures (bytes) are of one size and no pixel differs."""
    from PIL import Image, ImageChops
    one, two = (Image.open(io.BytesIO(x)).convert("RGBA") for x in (a, b))
    return one.size == two.size and ImageChops.difference(one, two).getbbox() is None


def png_has_drawing(path):
    """True when the screenshot shows dark pixels on its light ground in more than a few rows."""
    from PIL import Image
    picture = Image.open(path).convert("L")
    width = picture.size[0]
    dark = [i // width for i, v in enumerate(picture.getdata()) if v < 128]
    return len(dark) > 500 and len(set(dark)) > 20


class WebInterface(web.RunCase):
    PREFIX = "zaruvevu-web-e2e"

    @classmethod
    def tearDownClass(cls):
        # Read before the run's folder goes: the gateway's output and its log files.
        texts = [cls.run_.log()]
        home = os.path.join(cls.run_.folder, "gateway")
        for name in sorted(os.listdir(home)) if os.path.isdir(home) else ():
            if name.upper().endswith(".LOG"):
                with open(os.path.join(home, name), "rb") as f:
                    texts.append(f.read().decode("utf-8", "replace"))
        super().tearDownClass()
        leaked = [p for p in (PASSWORD, ALICE_PASSWORD) if any(p in t for t in texts)]
        if leaked:
            raise AssertionError("passwords in the gateway's log: %r" % leaked)

    # Requests, signed in as a browser's script does it.

    def site(self, path=""):
        return "https://%s:%d%s" % (HOST, self.run.port(web.HTTPS), path)

    def session(self):
        """A requests session that checks the sites' certificates with the run's authority and
        takes nothing from the environment."""
        s = requests.Session()
        s.trust_env = False
        s.verify = self.run.ca()
        self.addCleanup(s.close)
        return s

    def signed_in(self, user=USER, password=PASSWORD):
        """A requests session signed in through the login page: the challenge it shows, answered
        with the digest its script computes."""
        s = self.session()
        s.headers.update({"Accept": "text/html", "User-Agent": self.agent})
        page = s.get(self.site("/Login"), timeout=60 * SCALE)
        self.assertEqual(page.status_code, 200, page.text[:400])
        challenge = re.search(r'name="challenge" id="challenge" value="([^"]+)"', page.text)
        self.assertIsNotNone(challenge, page.text[:1500])
        r = s.post(self.site("/Login"), timeout=60 * SCALE,
                   data={"logon": "1", "userid": user, "challenge": challenge.group(1),
                         "digest": md5(challenge.group(1) + password)})
        self.assertEqual(r.status_code, 200, r.text[:600])
        # The answer leads on to the login space by the session's key, as its refresh does.
        link = re.search(r'<a [^>]*id="continue" href="([^"]+)"|<a [^>]*href="([^"]+)"[^>]* id="continue"', r.text)
        self.assertIsNotNone(link, r.text[:800])
        r = self.get(s, link.group(1) or link.group(2))
        self.assertIn('id="username"', r.text, r.text[:800])
        return s

    def get(self, s, path, status=200):
        r = s.get(path if path.startswith("http") else self.site(path), timeout=60 * SCALE)
        self.assertEqual(r.status_code, status, "%s: %s" % (path, r.text[:600]))
        return r

    def links(self, doc, base):
        """The page's links to pages of the site, made absolute; sign-out and other schemes left out."""
        out = []
        for a in doc.iter("a"):
            href = a.get("href")
            if not href or "logoff=" in href:
                continue
            url = urllib.parse.urljoin(base, href)
            if url.startswith(self.site("/")):
                out.append(url)
        return out

    def community_links(self, doc, base):
        """The links of the listing's rows that name one of the seed's communities."""
        return {urllib.parse.urljoin(base, a.get("href")) for a in doc.iter("a")
                if "".join(a.itertext()) in COMMUNITIES and a.get("href")}

    def test_every_link_of_the_inbox_and_the_desktop_answers(self):
        s = self.signed_in()
        walked = 0
        for folder in ("/Login/", "/Login/Mailbox/"):
            page = self.get(s, folder)
            doc = parse_strictly(self, page.content, folder)
            communities = self.community_links(doc, page.url)
            links = [u for u in self.links(doc, page.url) if u not in communities]
            self.assertGreater(len(links), 2, folder)
            for url in links:
                with self.subTest(url=url):
                    r = s.get(url, timeout=60 * SCALE)
                    self.assertEqual(r.status_code, 200, "%s: %s" % (url, r.text[:400]))
                    if "html" in r.headers.get("Content-Type", ""):
                        parse_strictly(self, r.content, url)
                    walked += 1
        self.assertGreater(walked, 10)

    def test_a_community_on_the_desktop_opens(self):
        """A community on the desktop (a conference the core server opens as a live chat) opens as
        its page."""
        s = self.signed_in()
        page = self.get(s, "/Login/")
        links = self.community_links(parse_strictly(self, page.content, "/Login/"), page.url)
        self.assertTrue(links, "the desktop lists no community")
        for url in links:
            r = s.get(url, timeout=60 * SCALE)
            self.assertEqual(r.status_code, 200, "%s: %s" % (url, r.text[:600]))
            if "html" in r.headers.get("Content-Type", ""):
                parse_strictly(self, r.content, url)

    def test_the_thousand_message_folder_pages_by_its_next_links(self):
        s = self.signed_in()
        url, seen, pages = self.site(BENCH), [], 0
        while url:
            page = self.get(s, url)
            doc = parse_strictly(self, page.content, url)
            names = [BENCH_NAME.search(a.text or "") for a in doc.iter("a")]
            seen += [int(m.group(1)) for m in names if m]
            nxt = [a.get("href") for a in doc.iter("a") if a.get("rel") == "next"]
            url = urllib.parse.urljoin(page.url, nxt[0]) if nxt else None
            pages += 1
            self.assertLess(pages, 100, "the next links do not end")
        self.assertEqual(sorted(seen), list(range(1, 1001)))

    def test_a_message_written_on_the_web_is_read_by_imap_and_found(self):
        s = self.signed_in()
        subject = "Web road " + uuid.uuid4().hex[:10]
        listing = self.get(s, "/Login/Mailbox/")
        doc = parse_strictly(self, listing.content, "the inbox")
        form = [f for f in doc.iter("form") if f.get("id") == "compose-form"]
        self.assertTrue(form, "the inbox has no compose form")
        fields = {i.get("name"): i.get("value") or "" for i in form[0].iter("input") if i.get("name")}
        fields.update({"To": ALICE, "Subject": subject, "Body": "Sent from the web interface.\r\nSecond line."})
        for t in form[0].iter("textarea"):
            fields.setdefault(t.get("name"), "")
        r = s.post(urllib.parse.urljoin(listing.url, form[0].get("action")), data=fields, timeout=60 * SCALE)
        # The folder's "__Send" takes it: 202, and the page says so.
        self.assertEqual(r.status_code, 202, r.text[:800])
        self.assertIn("successfully sent", r.text)
        # alice reads it over IMAP4 (TLS: the run command refuses logins in clear).
        context = ssl.create_default_context(cafile=self.run.ca())
        context.check_hostname = False
        deadline = time.monotonic() + 60 * SCALE
        body = None
        while body is None:
            m = imaplib.IMAP4_SSL("127.0.0.1", self.run.port(IMAP4S), ssl_context=context, timeout=60 * SCALE)
            try:
                m.login(ALICE, ALICE_PASSWORD)
                m.select("INBOX", readonly=True)
                typ, data = m.search(None, "SUBJECT", '"%s"' % subject)
                self.assertEqual(typ, "OK")
                if data[0].split():
                    typ, msg = m.fetch(data[0].split()[-1], "(BODY.PEEK[])")
                    body = msg[0][1]
            finally:
                m.logout()
            if body is None:
                self.assertLess(time.monotonic(), deadline, "the message did not reach alice's inbox")
                time.sleep(0.5)  # polling a mailbox another program fills, not a synchronisation
        self.assertIn(subject.encode(), body)
        self.assertIn(b"Sent from the web interface.", body)
        # alice finds it with the search box of her inbox.
        a = self.signed_in(ALICE, ALICE_PASSWORD)
        inbox = self.get(a, "/Login/Mailbox/")
        doc = parse_strictly(self, inbox.content, "alice's inbox")
        search = [f for f in doc.iter("form") if "search" in (f.get("action") or "")]
        self.assertTrue(search, "the inbox has no search box")
        fields = {i.get("name"): i.get("value") or "" for i in search[0].iter("input") if i.get("name")}
        fields["q"] = subject
        r = a.post(urllib.parse.urljoin(inbox.url, search[0].get("action")), data=fields, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 200, r.text[:800])
        hits = parse_strictly(self, r.content, "the search's hits")
        self.assertIn(subject, [x.text for x in hits.iter("a")], r.text[:1500])

    def test_no_hostile_text_becomes_markup(self):
        s = self.signed_in()
        pages = [SAMPLES]
        listing = self.get(s, SAMPLES)
        doc = parse_strictly(self, listing.content, SAMPLES)
        self.assertIn("\"><script>alert('subject')</script>", "".join(doc.itertext()))
        pages += [u for u in self.links(doc, listing.url) if u.startswith(self.site(SAMPLES))]
        for text in HOSTILE_ARGS + tuple(INJECTIONS):
            q = urllib.parse.quote(text, safe="")
            pages += ["/Login/Mailbox/?Subject=%s&To=%s&action=compose.html" % (q, q),
                      "/Login/Mailbox/?Lower=%s" % q, "/Login/%s/" % q, "/Login?userid=%s" % q]
        for path in pages:
            with self.subTest(page=path):
                r = s.get(path if path.startswith("http") else self.site(path), timeout=60 * SCALE)
                self.assertLess(r.status_code, 500, "%s: %s" % (path, r.text[:400]))
                if "html" not in r.headers.get("Content-Type", ""):
                    continue
                doc = html5lib.parse(r.content, namespaceHTMLElements=False)
                self.assertEqual(markup_from(doc), [], path)

    def test_hostile_posts_come_back_as_text(self):
        """The injection texts posted to the search box, and sent as a message's subject and body,
        show as text on the pages that print them."""
        s = self.signed_in()
        inbox = self.get(s, "/Login/Mailbox/")
        for text in INJECTIONS:
            with self.subTest(search=text):
                # The search box of the inbox's page, with the page's key, as the browser posts it.
                page = self.get(s, "/Login/Mailbox/")
                form = [f for f in parse_strictly(self, page.content, "the inbox").iter("form") if f.get("id") == "search"][0]
                fields = {i.get("name"): i.get("value") or "" for i in form.iter("input") if i.get("type") == "hidden"}
                fields["q"] = text
                r = s.post(urllib.parse.urljoin(page.url, form.get("action")), data=fields, timeout=60 * SCALE)
                self.assertEqual(r.status_code, 200, r.text[:400])
                doc = parse_strictly(self, r.content, "the search for %r" % text)
                self.assertEqual(markup_from(doc), [])
                # The text as text, or, holding "<script", dropped by the request's decoder.
                echo = "".join(doc.find(".//h1").itertext()).partition("\u201c")[2].rpartition("\u201d")[0]
                self.assertEqual(echo, "" if "<script" in text else text)
        # One message carrying them all, sent to alice: her inbox and the message's page show them.
        subject = "Hostile %s %s" % (uuid.uuid4().hex[:8], " ".join(INJECTIONS))
        doc = parse_strictly(self, inbox.content, "the inbox")
        form = [f for f in doc.iter("form") if f.get("id") == "compose-form"][0]
        fields = {i.get("name"): i.get("value") or "" for i in form.iter("input") if i.get("name")}
        fields.update({"To": ALICE, "Subject": subject, "Body": "\n".join(INJECTIONS)})
        r = s.post(urllib.parse.urljoin(inbox.url, form.get("action")), data=fields, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 202, r.text[:800])
        self.delivered(ALICE, ALICE_PASSWORD, subject.split(" ")[1])
        a = self.signed_in(ALICE, ALICE_PASSWORD)
        page = self.get(a, "/Login/Mailbox/")
        doc = parse_strictly(self, page.content, "alice's inbox")
        self.assertEqual(markup_from(doc), [])
        links = [x for x in doc.iter("a") if "".join(x.itertext()) == subject]
        self.assertEqual(len(links), 1, "the subject does not show as text")
        message = self.get(a, urllib.parse.urljoin(page.url, links[0].get("href")))
        doc = parse_strictly(self, message.content, "the hostile message")
        self.assertEqual(markup_from(doc), [])
        self.assertIn(INJECTIONS[0], "".join(doc.find(".//section").itertext()))

    def test_a_move_posted_twice(self):
        """The listing's move posted again (the browser's reload): the first moves the message, the
        second, its page's key used already, is refused (403) and changes nothing; the same move
        from a new page, its entry gone, is refused in words and changes nothing either."""
        subject = "Twice " + uuid.uuid4().hex[:10]
        answer = self.run.control("message %d %s" % (DEMO_MAILBOX, subject))
        self.assertTrue(answer.startswith("ok "), answer)
        entry = "S%08X-%08X" % ((int(answer.split()[1]),) * 2)
        s = self.signed_in()
        page = self.get(s, "/Login/Mailbox/")
        form = [f for f in parse_strictly(self, page.content, "the inbox").iter("form") if f.get("id") == "fileop-form"][0]
        fields = {i.get("name"): i.get("value") or "" for i in form.iter("input") if i.get("type") == "hidden"}
        fields.update({"1001_LONG": "274", "1002_STRING": "/Archive", "To": entry})
        url = urllib.parse.urljoin(page.url, form.get("action"))
        first = s.post(url, data=fields, timeout=60 * SCALE)
        self.assertEqual(first.status_code, 202, first.text[:600])
        again = s.post(url, data=fields, timeout=60 * SCALE)
        self.assertEqual(again.status_code, 403, again.text[:600])
        self.assertIn("validation key", again.text)
        page = self.get(s, "/Login/Mailbox/")
        form = [f for f in parse_strictly(self, page.content, "the inbox").iter("form") if f.get("id") == "fileop-form"][0]
        fields.update({i.get("name"): i.get("value") or "" for i in form.iter("input") if i.get("type") == "hidden"})
        second = s.post(urllib.parse.urljoin(page.url, form.get("action")), data=fields, timeout=60 * SCALE)
        self.assertEqual((second.status_code, second.reason), (400, "Bad Request"), second.text[:600])
        # The status's words head the page, and it says what failed.
        doc = html5lib.parse(second.content, namespaceHTMLElements=False)
        self.assertEqual("".join(doc.find(".//h1").itertext()), "Bad Request", second.text[:600])
        self.assertIn("The operation of the form failed.", "".join(doc.find(".//body").itertext()), second.text[:600])
        m = self.imap(USER, PASSWORD)
        self.assertEqual(self.subjects(m, "Archive").count(subject), 1)
        self.assertNotIn(subject, self.subjects(m, "INBOX"))

    def test_a_send_the_core_server_refuses_is_said_and_delivers_nothing(self):
        """A send the core server refuses: the page says so in words under the status's own, the
        message is kept in the inbox unsent, and nothing reaches the recipient."""
        subject = "Refused " + uuid.uuid4().hex[:10]
        s = self.signed_in()
        page = self.get(s, "/Login/Mailbox/")
        form = [f for f in parse_strictly(self, page.content, "the inbox").iter("form") if f.get("id") == "compose-form"][0]
        fields = {i.get("name"): i.get("value") or "" for i in form.iter("input") if i.get("type") == "hidden"}
        fields.update({"To": ALICE, "Subject": subject, "Body": "Never sent."})
        self.assertEqual(self.run.control("fail send 1068"), "ok")
        self.addCleanup(self.run.control, "fail send 0")
        r = s.post(urllib.parse.urljoin(page.url, form.get("action")), files={k: (None, v) for k, v in fields.items()},
                   timeout=60 * SCALE)
        self.assertEqual((r.status_code, r.reason), (500, "Internal Server Error"), r.text[:600])
        doc = html5lib.parse(r.content, namespaceHTMLElements=False)
        self.assertEqual("".join(doc.find(".//title").itertext()), "Internal Server Error", r.text[:600])
        self.assertIn("The message was not sent", "".join(doc.find(".//body").itertext()), r.text[:600])
        self.assertEqual(self.run.control("fail send 0"), "ok")
        self.assertIn(subject, self.subjects(self.imap(USER, PASSWORD), "INBOX"))
        self.assertNotIn(subject, self.subjects(self.imap(ALICE, ALICE_PASSWORD), "INBOX"))

    def test_a_template_changed_while_pages_use_it(self):
        """The row template of one-pane listings (-206, the 1,000-message folder's) replaced in the
        store while a reader pages that folder, then put back: every page the reader gets is whole (200, parses, 50 rows), the
        change shows after the core server's notice, and the old rows come back with the old
        template."""
        source = os.path.join(SOURCE, "http", "web", "templates", "en", "-206")
        with open(source, "rb") as f:
            original = f.read()
        mark = "changed-" + uuid.uuid4().hex[:8]
        self.assertIn(b'<tr data-template="-17">', original)
        changed = os.path.join(self.tmp.name, "row-%s" % self.agent)
        with open(changed, "wb") as f:
            f.write(original.replace(b'<tr data-template="-17">', b'<tr data-template="-17" class="%s">' % mark.encode()))
        reader = self.signed_in()
        failures, seen = [], []
        stop = threading.Event()

        def read():
            while not stop.is_set():
                try:
                    r = reader.get(self.site(BENCH + "?Lower=1-50"), timeout=60 * SCALE)
                    rows = len(set(BENCH_NAME.findall(r.text)))
                    html5lib.HTMLParser(strict=True).parse(r.content)
                    if r.status_code != 200 or rows != 50:
                        failures.append((r.status_code, rows, r.text[:300]))
                    seen.append(mark in r.text)
                except Exception as e:  # noqa: BLE001  (reported below, the thread goes on)
                    failures.append(repr(e))

        thread = threading.Thread(target=read)
        thread.start()
        try:
            for path, shows in ((changed, True), (source, False)):
                before = len(seen)
                answer = self.run.control("file %d -206 from %s" % (SITE_TEMPLATES, path))
                self.assertTrue(answer.startswith("ok "), answer)
                deadline = time.monotonic() + 60 * SCALE
                while not (len(seen) > before and seen[-1] == shows):
                    self.assertLess(time.monotonic(), deadline, "the listing never showed the %s template" %
                                    ("changed" if shows else "first"))
                    self.assertEqual(failures, [])
                    time.sleep(0.2)  # the reader's pages arrive at their own pace
        finally:
            stop.set()
            thread.join()
            self.run.control("file %d -206 from %s" % (SITE_TEMPLATES, source))
        self.assertEqual(failures, [])
        self.assertGreater(len(seen), 2)

    # Chromium.

    def chromium(self, width):
        profile = tempfile.mkdtemp(dir=self.tmp.name)
        driver = browser.driver(profile, ["--host-resolver-rules=MAP %s 127.0.0.1" % HOST,
                                          "--window-size=%d,900" % width, "--user-agent=" + self.agent], 60 * SCALE)
        self.addCleanup(driver.quit)
        return driver

    def check_page(self, driver, name, raw=None):
        """What the user sees of the page: a drawing, the window's width, and every control within
        reach of the keyboard; and the page's bytes parse."""
        from selenium.webdriver.common.keys import Keys
        shot = os.path.join(self.tmp.name, "%s-%s.png" % (name, self.agent))
        driver.save_screenshot(shot)
        self.assertTrue(png_has_drawing(shot), "%s: the screenshot is blank" % name)
        overflow = driver.execute_script(
            "const d = document.documentElement; return [d.scrollWidth, d.clientWidth];")
        self.assertLessEqual(overflow[0], overflow[1], "%s scrolls sideways at %d pixels" % (name, overflow[1]))
        controls = driver.execute_script("""
            // What the page shows: a closed details element shows its summary, not its form.
            const all = Array.from(document.querySelectorAll('a[href], button, input, select, textarea, summary'));
            const shown = all.filter(e => e.type !== 'hidden' && !e.disabled && e.checkVisibility());
            shown.forEach((e, i) => e.setAttribute('data-reach', i));
            return shown.length;""")
        self.assertGreater(controls, 0, name)
        reached = set()
        driver.execute_script("document.activeElement && document.activeElement.blur(); window.focus();")
        body = driver.find_element("tag name", "body")
        body.send_keys(Keys.TAB)
        for _ in range(controls + 5):
            mark = driver.execute_script("const a = document.activeElement; return a && a.getAttribute('data-reach');")
            if mark is not None:
                reached.add(int(mark))
            driver.switch_to.active_element.send_keys(Keys.TAB)
        missed = sorted(set(range(controls)) - reached)
        if missed:
            described = driver.execute_script(
                "return arguments[0].map(i => document.querySelector('[data-reach=\"' + i + '\"]').outerHTML.slice(0, 160));",
                missed)
            self.fail("%s: controls Tab does not reach: %s" % (name, described))
        if raw is not None:
            parse_strictly(self, raw, name)

    def raw(self, driver, path):
        """The bytes of a page as the browser's session gets them."""
        s = self.session()
        for c in driver.get_cookies():
            s.cookies.set(c["name"], c["value"])
        r = s.get(self.site(path), headers={"Accept": "text/html", "User-Agent": self.agent}, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 200, "%s: %s" % (path, r.text[:400]))
        return r.content

    def test_chromium_signs_in_reads_and_signs_out_at_two_widths(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        for width in (1280, 375):
            with self.subTest(width=width):
                driver = self.chromium(width)
                wait = WebDriverWait(driver, 60 * SCALE)
                driver.get(self.site("/Login"))
                login = self.session().get(self.site("/Login"), headers={"Accept": "text/html"},
                                           timeout=60 * SCALE)
                self.check_page(driver, "login-%d" % width, login.content)
                driver.find_element(By.ID, "userid").send_keys(USER)
                driver.find_element(By.ID, "password").send_keys(PASSWORD)
                driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
                wait.until(lambda d: d.find_elements(By.ID, "username"))
                self.assertIn("demo", driver.find_element(By.ID, "username").text.lower())
                self.check_page(driver, "desktop-%d" % width, self.raw(driver, "/Login/"))
                driver.get(self.site("/Login/Mailbox/"))
                wait.until(lambda d: d.find_elements(By.ID, "username"))
                self.check_page(driver, "inbox-%d" % width, self.raw(driver, "/Login/Mailbox/"))
                messages = [a for a in driver.find_elements(By.CSS_SELECTOR, "table.pane a")
                            if re.match(r"^S[0-9A-F]{8}-[0-9A-F]{8}$", a.get_attribute("href").rsplit("/", 1)[-1])]
                self.assertTrue(messages, "the inbox lists no message")
                subject = messages[0].text
                href = messages[0].get_attribute("href")
                messages[0].click()
                wait.until(lambda d: d.current_url == href)
                self.assertIn(subject, driver.page_source)
                self.check_page(driver, "message-%d" % width, self.raw(driver, urllib.parse.urlparse(href).path))
                driver.find_element(By.ID, "logoff").click()
                wait.until(lambda d: d.find_elements(By.ID, "signedout"))
                self.check_page(driver, "signed-out-%d" % width)
                # Signed out: the login space asks again.
                driver.get(self.site("/Login/Mailbox/"))
                self.assertFalse(driver.find_elements(By.ID, "username"))

    # A new user's tour in Chromium, each page as the browser got it.

    def imap(self, user, password):
        """An IMAP4 session of user over TLS (the run command refuses logins in clear)."""
        context = ssl.create_default_context(cafile=self.run.ca())
        context.check_hostname = False
        m = imaplib.IMAP4_SSL("127.0.0.1", self.run.port(IMAP4S), ssl_context=context, timeout=60 * SCALE)
        m.login(user, password)
        self.addCleanup(lambda: m.logout() if m.state != "LOGOUT" else None)
        return m

    def subjects(self, m, folder):
        """The subjects of the messages in folder (an IMAP4 session's), without those marked deleted."""
        typ, _ = m.select('"%s"' % folder, readonly=True)
        self.assertEqual(typ, "OK", folder)
        typ, data = m.search(None, "UNDELETED")
        self.assertEqual(typ, "OK")
        out = []
        for number in data[0].split():
            typ, got = m.fetch(number, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            head = email.message_from_bytes(got[0][1], policy=email.policy.default)
            out.append(str(head["Subject"] or ""))
        return out

    def delivered(self, user, password, subject, folder="INBOX"):
        """The messages of subject in user's folder once at least one has arrived (parsed)."""
        deadline = time.monotonic() + 60 * SCALE
        while True:
            m = self.imap(user, password)
            m.select(folder, readonly=True)
            typ, data = m.search("UTF-8", "SUBJECT", '"%s"' % subject)
            self.assertEqual(typ, "OK")
            found = [email.message_from_bytes(m.fetch(n, "(BODY.PEEK[])")[1][0][1], policy=email.policy.default)
                     for n in data[0].split()]
            m.logout()
            if found:
                return found
            self.assertLess(time.monotonic(), deadline, "%r did not reach %s's %s" % (subject, user, folder))
            time.sleep(0.5)  # polling a mailbox another program fills, not a synchronisation

    def recorded_chromium(self, width=1280):
        profile = tempfile.mkdtemp(dir=self.tmp.name)
        driver = browser.driver(profile, ["--host-resolver-rules=MAP %s 127.0.0.1" % HOST,
                                          "--window-size=%d,900" % width, "--user-agent=" + self.agent],
                                60 * SCALE, record=True)
        self.addCleanup(driver.quit)
        return driver

    def seen(self, driver, name, status=200):
        """What the browser shows now draws something, and each document it loaded since the last
        look (the answers to its posts among them) parses with html5lib and holds no injected
        markup; the last one answered status. The documents are returned. A page that moved on at
        once by its refresh (the answer of a send) may have left no bytes in the browser: the
        requests tests read those."""
        shot = os.path.join(self.tmp.name, "tour-%s-%s.png" % (re.sub(r"\W+", "_", name), self.agent))
        driver.save_screenshot(shot)
        self.assertTrue(not_blank(shot), "%s: the screenshot is blank" % name)
        docs = browser.documents(driver)
        self.assertTrue(docs, "%s: the browser loaded no page" % name)
        self.assertTrue(docs[-1][3], "%s: the browser holds no bytes of %s" % (name, docs[-1][0]))
        for url, code, kind, body in docs:
            if "html" in kind and body:
                self.assertEqual(markup_from(parse_strictly(self, body, "%s (%s)" % (name, url))), [], url)
        self.assertEqual(docs[-1][1], status, "%s: %s" % (name, docs[-1][3][:600]))
        return docs

    def follow(self, driver, element, click=None):
        """Clicks element (or runs click) and waits until the next page has loaded."""
        from selenium.webdriver.support import expected_conditions
        from selenium.webdriver.support.ui import WebDriverWait
        old = driver.find_element("tag name", "html")
        (click or element.click)()
        WebDriverWait(driver, 60 * SCALE).until(expected_conditions.staleness_of(old))
        WebDriverWait(driver, 60 * SCALE).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def open_page(self, driver, path):
        driver.get(self.site(path))
        return self.seen(driver, path)

    def tick(self, driver, subject, command, destination=""):
        """The listing's file operation on the entry of subject: ticked, the command chosen, run."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
        rows = [r for r in driver.find_elements(By.CSS_SELECTOR, "tr[data-template='-17']")
                if r.find_element(By.CSS_SELECTOR, "td.name a").text == subject]
        self.assertEqual(len(rows), 1, "the inbox lists %r %d times" % (subject, len(rows)))
        rows[0].find_element(By.CSS_SELECTOR, "input.pick").click()
        Select(driver.find_element(By.ID, "fileop-command")).select_by_visible_text(command)
        if destination:
            driver.find_element(By.ID, "fileop-destination").send_keys(destination)
        self.follow(driver, driver.find_element(By.ID, "fileop-run"))

    def test_chromium_tour_of_a_new_user(self):
        """demo signs in, pages the 1,000-message folder, opens the month view and a picture made
        100 pixels wide, sends a message with a PNG attached, replies to a seed message, moves one
        message and deletes another, finds the sent one by search and signs out; IMAP4 then finds
        each of it where the browser left it."""
        from PIL import Image
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        wait = WebDriverWait(self.recorded_chromium(), 60 * SCALE)
        d = wait._driver
        self.open_page(d, "/Login")
        d.find_element(By.ID, "userid").send_keys(USER)
        d.find_element(By.ID, "password").send_keys(PASSWORD)
        d.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: d.find_elements(By.ID, "username"))
        self.seen(d, "desktop")

        # The 1,000-message folder, page by page through its next links.
        self.open_page(d, BENCH)
        numbers, pages = [], 0
        while True:
            numbers += [int(m.group(1)) for m in (BENCH_NAME.search(a.text) for a in
                                                  d.find_elements(By.CSS_SELECTOR, "table.pane td.name a")) if m]
            nxt = d.find_elements(By.CSS_SELECTOR, "a[rel=next]")
            if not nxt:
                break
            self.follow(d, nxt[0])
            pages += 1
            self.seen(d, "bench-%d" % pages)
            self.assertLess(pages, 100, "the next links do not end")
        self.assertEqual(sorted(numbers), list(range(1, 1001)))

        # The month view of a calendar: six weeks of days.
        self.open_page(d, "/Login/Web/Calendar%20views/Month%20view/")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, MONTH_DAYS)), 42, d.page_source[:1500])

        # A picture asked for 100 pixels wide: shown so, and the bytes are a picture of that width.
        docs = self.open_page(d, "/logo.png?Width=100")
        self.assertEqual(d.execute_script("return document.images[0].naturalWidth"), 100)
        self.assertEqual(Image.open(io.BytesIO(docs[-1][3])).size[0], 100)

        # A message with a PNG attached, sent from the inbox's compose form.
        subject = "Tour " + uuid.uuid4().hex[:10]
        picture = os.path.join(self.tmp.name, "tour-%s.png" % self.agent)
        Image.frombytes("RGB", (40, 30), os.urandom(40 * 30 * 3)).save(picture)
        with open(picture, "rb") as f:
            attached = f.read()
        self.open_page(d, "/Login/Mailbox/")
        d.find_element(By.CSS_SELECTOR, "#compose summary").click()
        d.find_element(By.ID, "compose-to").send_keys(ALICE)
        d.find_element(By.ID, "compose-cc").send_keys("bob")
        d.find_element(By.ID, "compose-subject").send_keys(subject)
        d.find_element(By.ID, "compose-body").send_keys("Sent from the tour.\nThe picture is attached.")
        d.find_element(By.ID, "compose-attach").send_keys(picture)
        self.follow(d, d.find_element(By.ID, "compose-send"))
        # The send's answer (202) leads on to the desktop.
        docs = self.seen(d, "sent")
        self.assertIn(202, [code for url, code, kind, body in docs if urllib.parse.urlparse(url).path.endswith("/__Send")],
                      docs)

        # A reply to a seed message of alice's, quoting it.
        self.open_page(d, "/Login/Mailbox/")
        replies = len([x for x in self.subjects(self.imap(ALICE, ALICE_PASSWORD), "INBOX") if REPLIED in x])
        self.follow(d, d.find_element(By.LINK_TEXT, "Plain text"))
        self.seen(d, "message")
        d.find_element(By.CSS_SELECTOR, "#reply summary").click()
        # Addressed to alice, who wrote it, with the message quoted in its box; the tour's own
        # words go above the quote.
        self.assertRegex(d.find_element(By.ID, "reply-to").get_attribute("value"), r"^alice[.\w]*@")
        box = d.find_element(By.ID, "reply-body")
        self.assertIn("alice wrote:", box.get_attribute("value"))
        answer = "Answered from the tour %s" % subject
        d.execute_script("arguments[0].value = arguments[1] + arguments[0].value", box, answer)
        self.follow(d, d.find_element(By.ID, "reply-send"))
        reply_docs = self.seen(d, "replied")
        self.assertIn(202, [code for url, code, kind, body in reply_docs if "/__Reply" in url], reply_docs)

        # One message moved into the archive, another deleted.
        self.open_page(d, "/Login/Mailbox/")
        self.tick(d, MOVED, "Move to", "/Archive")
        self.seen(d, "moved")
        self.open_page(d, "/Login/Mailbox/")
        self.tick(d, DELETED, "Delete")
        self.seen(d, "deleted")

        # The sent message found by the search box of the inbox (where the sent message is kept).
        self.open_page(d, "/Login/Mailbox/")
        box = d.find_element(By.CSS_SELECTOR, "#search input[name=q]")
        box.send_keys(subject)
        self.follow(d, box, box.submit)
        self.seen(d, "search")
        self.assertIn(subject, [a.text for a in d.find_elements(By.CSS_SELECTOR, "#hits a")], d.page_source[:1500])

        self.follow(d, d.find_element(By.ID, "back"))
        self.seen(d, "back")
        self.follow(d, d.find_element(By.ID, "logoff"))
        self.seen(d, "signed-out")
        self.assertTrue(d.find_elements(By.ID, "signedout"))

        # Where IMAP4 finds it all: the message and its picture with each recipient, the reply with
        # alice, the moved message in the archive and the deleted one gone from the inbox.
        for user, password in ((ALICE, ALICE_PASSWORD), ("bob", BOB_PASSWORD)):
            with self.subTest(recipient=user):
                message = self.delivered(user, password, subject)[-1]
                self.assertIn("Sent from the tour.", message.get_body(("plain", "html")).get_content())
                # The picture's part (inside an AppleDouble pair, beside its file's header, where
                # the gateway sends the file so).
                parts = [p for p in message.walk() if p.get_content_type() == "image/png"]
                self.assertEqual(len(parts), 1, [(p.get_content_type(), p.get_filename()) for p in message.walk()])
                self.assertEqual(hashlib.sha256(parts[0].get_content()).hexdigest(),
                                 hashlib.sha256(attached).hexdigest())
        deadline = time.monotonic() + 60 * SCALE
        while len([x for x in self.subjects(self.imap(ALICE, ALICE_PASSWORD), "INBOX") if REPLIED in x]) <= replies:
            self.assertLess(time.monotonic(), deadline, "the reply did not reach alice: %s" % reply_docs[-1][3][:800])
            time.sleep(0.5)  # polling a mailbox another program fills, not a synchronisation
        # The reply arrived addressed to alice, with the tour's words.
        reply = [m for m in self.delivered(ALICE, ALICE_PASSWORD, "Re: " + REPLIED)
                 if answer in m.get_body(("plain",)).get_content()]
        self.assertEqual(len(reply), 1)
        self.assertRegex(str(reply[0]["To"]), r"alice")
        m = self.imap(USER, PASSWORD)
        inbox = self.subjects(m, "INBOX")
        self.assertNotIn(MOVED, inbox)
        self.assertNotIn(DELETED, inbox)
        self.assertIn(MOVED, self.subjects(m, "Archive"))

    # Files, icons, languages and SOAP on the same run.

    def test_icons_the_big_file_and_the_second_language(self):
        s = self.session()
        r = self.get(s, "/Icons/0")
        self.assertEqual((r.headers["Content-Type"], r.content), ("image/gif", CLEAR_PIXEL))
        # An icon of the program's icon set: the picture its source stores, pixel for pixel.
        number, stored = sorted(icon_set().items())[0]
        r = s.get(self.site("/Icons/%d" % number), headers={"Accept": "image/png"}, timeout=60 * SCALE)
        self.assertEqual((r.status_code, r.headers["Content-Type"]), (200, "image/png"))
        self.assertEqual(same_pixels(r.content, stored), True)
        # The 5 MB public file, byte for byte.
        r = self.get(s, "/big.bin")
        self.assertEqual(web.sha(r.content), web.sha(web.BIG))
        # The login page in the browser's language: French first, English first, and a language the
        # site does not have falling back to the next one asked for.
        for languages, lang, title in (("fr-FR,fr;q=0.9,en;q=0.5", "fr", "Connexion"), ("en-GB,en;q=0.8,fr;q=0.5", "en", "Sign in"),
                                       ("de-DE,fr;q=0.8", "fr", "Connexion")):
            with self.subTest(languages=languages):
                r = s.get(self.site("/Login"), headers={"Accept": "text/html", "Accept-Language": languages},
                          timeout=60 * SCALE)
                self.assertEqual(r.status_code, 200, r.text[:400])
                doc = parse_strictly(self, r.content, "the login page for " + languages)
                self.assertEqual(doc.get("lang"), lang)
                self.assertEqual("".join(doc.find(".//h1").itertext()).strip(), title)

    def test_zeep_calls_the_soap_test_template(self):
        import zeep
        import zeep.transports
        wsdl = os.path.join(self.tmp.name, "amount-%s.wsdl" % self.agent)
        with open(wsdl, "w", encoding="utf-8") as f:
            f.write(WSDL.format(ns=NS, base="http://%s:%d" % (HOST, self.run.port(web.HTTP))))
        for port in ("Amount11", "Amount12"):
            session = requests.Session()
            session.trust_env = False
            self.addCleanup(session.close)
            client = zeep.Client(wsdl, port_name=port, service_name="AmountService",
                                 transport=zeep.transports.Transport(session=session, timeout=60 * SCALE,
                                                                     operation_timeout=60 * SCALE))
            for amount in (42, -7):
                with self.subTest(port=port, amount=amount):
                    self.assertEqual(client.service.GetAmount(amount), amount)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
