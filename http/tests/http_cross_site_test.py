#!/usr/bin/env python3
"""A signed-in browser user is safe from other sites, end to end on the seed's rules.

With requests, a table of cross-site posts against every changing operation of a cookie session
and of a URL session (a send by form and by multipart form, a draft, a reply, a forward, a move
and a delete of file operations, an action template that sends, an outbound request, a login
ticket, a delete by URL command, a WebDAV PUT, DELETE, MKCOL and MOVE): without a key, with a wrong key, with another session's key,
with a key used already and with the mark a login redirect leaves, every one is answered 403
(the validation-key page) and nothing is sent, moved or deleted (imaplib reads both mailboxes);
the same requests with the page's own key go through. A GET of "__Send" makes no message. The
session cookie is HttpOnly, SameSite=Lax and, set over TLS, Secure (the logout's too); pages behind
the login are "no-store", and every answer refuses framing by other sites. A URL session's key
from another loopback address (127.0.0.2) finds no session. A form login that carries a stale
session cookie signs in.

In headless Chromium, signed in as demo: a page of another origin of the same site (a second
server on another port of the host, so that the browser sends the cookie) posts to "__Send" and
"__FileOp": every answer is 403 and imaplib finds nothing sent, moved or deleted; a page of another
site (a server on 127.0.0.2) posts the same, the browser sends no cookie, and its answer leaves the
browser's session cookie as it was. The script cannot read the session cookie; Back after "Sign
out" shows the sign-in page; a message whose HTML holds every form of script link opens with no
such href or src in its page's DOM, and its links that open a new tab have rel="noopener".

Usage: http_cross_site_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email.mime.multipart
import email.mime.text
import http.server
import imaplib
import os
import re
import smtplib
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

import requests
import urllib3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, SCALE, harness  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

USERS = {"demo": "demo-pass", "alice": "Wonder1and", "bob": "Builder42"}
MAILBOX = "/Login/Mailbox/"
KEY_PAGE = "The form came without its validation key"
# The script links a message's HTML may carry, each in an href and a src.
SCRIPT_LINKS = ["javascript:alert(1)", "JaVaScRiPt:alert(2)", "&#106;avascript:alert(3)", " javascript:alert(4)",
                "&#x01;javascript:alert(5)", "\tjava&#x09;script:alert(6)", "vbscript:msgbox(7)",
                "data:text/html;base64,PHNjcmlwdD5hbGVydCg4KTwvc2NyaXB0Pg==", "&#x6A;&#x61;vascript:alert(9)"]


class Session:
    """A browser's sign-in through the login form: its cookie (cookie) or its key in the path
    (url), and the pages it is served."""

    def __init__(self, case, user, kind, source=None):
        self.case, self.user, self.kind = case, user, kind
        self.http = requests.Session()
        self.http.verify = False
        if source:
            self.http.mount("https://", SourceAdapter(source))
        self.prefix = "/Login"
        if kind == "cookie":
            # A browser that shows it keeps cookies (the login page's own cookie) is given one.
            self.http.get(case.base + "/Login", headers={"Host": HOST}, verify=False, timeout=30 * SCALE)
        r = self.http.post(case.base + "/Login", data={"userid": user, "password": USERS[user]},
                           headers={"Host": HOST, "Accept": web_case.BROWSER_ACCEPT}, allow_redirects=False,
                           verify=False, timeout=60 * SCALE)
        case.assertEqual(r.status_code, 302, r.text[:300])
        location = urllib.parse.urlparse(r.headers["Location"]).path
        if kind == "cookie":
            case.assertEqual(location, "/Login/")
            self.cookie_line = r.headers["Set-Cookie"]
        else:
            case.assertRegex(location, r"^/Login[0-9A-F]{16}/$")
            self.prefix = location.rstrip("/")

    def path(self, p):
        """A path below /Login/ as this session names it."""
        return self.prefix + p[len("/Login"):] if p.startswith("/Login") else p

    def request(self, method, p, **kw):
        headers = {"Host": HOST}
        headers.update(kw.pop("headers", {}))
        return self.http.request(method, self.case.base + self.path(p), headers=headers, allow_redirects=False,
                                 verify=False, timeout=60 * SCALE, **kw)

    def key(self):
        """A validation key of this session's, as its pages carry them."""
        r = self.request("GET", "/Login/__GetVKey")
        self.case.assertEqual(r.status_code, 200, r.text[:300])
        self.case.assertRegex(r.text, r"^[0-9A-F]{8}$")
        return r.text


class SourceAdapter(requests.adapters.HTTPAdapter):
    """Connections from a loopback address of the test's choosing."""

    def __init__(self, source):
        self.source = source
        super().__init__()

    def init_poolmanager(self, *args, **kw):
        kw["source_address"] = (self.source, 0)
        super().init_poolmanager(*args, **kw)


class CrossSiteCase(web_case.WebCase):
    """The stack with IMAP4 and SMTP on ports of the test's, and what reads and writes mail."""
    PREFIX = "zaruvevu-xsite"

    @classmethod
    def setUpClass(cls):
        cls.imap_port = harness.free_port()
        cls.smtp_port = harness.free_port((cls.imap_port,))
        cls.SETTINGS = ("listener IMAP4.plain_port %d" % cls.imap_port, "listener SMTP.plain_port %d" % cls.smtp_port)
        super().setUpClass()
        cls.tag = "%d" % os.getpid()
        cls.counter = 0

    def unique(self, what):
        return "%s %s-%d" % (what, self.tag, self.unique_number())

    def unique_number(self):
        type(self).counter += 1
        return self.counter

    # ---- what IMAP4 reads ----

    def subjects(self, user, folder="INBOX"):
        self.stack.wait_listening(self.imap_port, "the IMAP4 listener")
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30 * SCALE)
        try:
            imap.login(user, USERS[user])
            typ, _ = imap.select('"%s"' % folder, readonly=True)
            self.assertEqual(typ, "OK", folder)
            typ, data = imap.search(None, "ALL")
            numbers = data[0].split() if data and data[0] else []
            if not numbers:
                return []
            typ, data = imap.fetch(b",".join(numbers), "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            out = []
            for part in data:
                if isinstance(part, tuple):
                    text = part[1].decode("utf-8", "replace")
                    out.append(re.sub(r"\s+", " ", text.split(":", 1)[1]).strip() if ":" in text else "")
            return out
        finally:
            imap.logout()

    def state(self):
        """Everything a forged request could change: demo's inbox, Archive, Drafts and Sent, and
        the inboxes of the recipients it could write to."""
        return {("demo", f): sorted(self.subjects("demo", f)) for f in ("INBOX", "Archive", "Drafts", "Sent")} | \
               {(u, "INBOX"): sorted(self.subjects(u)) for u in ("alice", "bob")} | {("demo", "folders"): self.folders()}

    def folders(self):
        """demo's folders as IMAP4 lists them."""
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30 * SCALE)
        try:
            imap.login("demo", USERS["demo"])
            typ, data = imap.list()
            self.assertEqual(typ, "OK")
            return sorted(x.decode("utf-8", "replace") for x in data if x)
        finally:
            imap.logout()

    def keep_in_demo(self, session, subject):
        """A message of demo's (sent to bob, kept in demo's inbox) by a post with its own key; its
        name in demo's mailbox listing."""
        r = session.request("POST", MAILBOX + "__Send?VKey=" + session.key(),
                            data={"To": "bob", "Subject": subject, "Body": "about " + subject})
        self.assertEqual(r.status_code, 202, r.text[:300])
        harness.wait_for(lambda: subject in self.subjects("demo"), 30 * SCALE, "the message in demo's inbox")
        page = session.request("GET", MAILBOX).text
        m = re.search(r'name="To" value="([^"]+)" aria-label="Pick"> <a href="[^"]+"[^>]*>%s<' % re.escape(subject), page)
        self.assertIsNotNone(m, "no row of " + subject)
        return m.group(1)

    # ---- the table ----

    def operations(self, session, name):
        """The changing operations of the web interface: (what, method, path, body kind, fields)."""
        message = MAILBOX + name
        return [
            ("a send", "POST", MAILBOX + "__Send", "form", {"To": "alice", "Subject": "Forged send", "Body": "x"}),
            ("a multipart send", "POST", MAILBOX + "__Send", "multipart",
             {"To": "alice", "Subject": "Forged multipart", "Body": "x"}),
            ("a draft", "POST", MAILBOX + "__FormNew", "form", {"To": "alice", "Subject": "Forged draft", "Body": "x"}),
            ("a reply", "POST", message + "/__Reply", "form", {"To": "alice", "Body": "Forged reply"}),
            ("a forward", "POST", message + "/__Forward", "form", {"To": "alice"}),
            ("a move", "POST", MAILBOX + "__FileOp", "form", {"1001_LONG": "274", "1002_STRING": "/Archive", "To": name}),
            ("a delete", "POST", MAILBOX + "__FileOp", "form", {"1001_LONG": "144", "To": name}),
            ("an action template that sends", "POST", MAILBOX + "?action=compose.html", "form",
             {"To": "alice", "Subject": "Forged compose", "Body": "x"}),
            ("an outbound request", "POST", "/Login/__HTTPClient", "form",
             {"URL": self.plain + "/readme.txt", "Method": "GET"}),
            ("a login ticket", "GET", "/Login/__GetTicket", None, {}),
            ("a delete by URL command", "GET", message + "?Delete=1", None, {}),
            ("a WebDAV upload", "PUT", MAILBOX + "forged.txt", "raw", {}),
            ("a WebDAV delete", "DELETE", message, None, {}),
            ("a WebDAV folder", "MKCOL", MAILBOX + "Forged/", None, {}),
            ("a WebDAV move", "MOVE", message, None, {}),
        ]

    def forge(self, session, op, key):
        what, method, path, kind, fields = op
        if key is not None:
            fields = dict(fields, VKey=key)
            if kind is None:
                path += ("&" if "?" in path else "?") + "VKey=" + key
        headers = {"Origin": "https://evil.example", "Referer": "https://evil.example/page"}
        if method == "MOVE":
            headers["Destination"] = "https://%s/Login/Archive/Forged" % HOST
        if kind == "raw":
            if key is not None:
                path += "?VKey=" + key
            return session.request(method, path, data=b"forged", headers=dict(headers, **{"Content-Type": "text/plain"}))
        if kind == "multipart":
            return session.request(method, path, files={k: (None, v) for k, v in fields.items()}, headers=headers)
        if kind == "form":
            return session.request(method, path, data=fields, headers=headers)
        return session.request(method, path, headers=headers)



class CrossSite(CrossSiteCase):
    """Forged requests of a cookie and a URL session, with requests."""

    def test_forged_requests_of_both_sessions_change_nothing(self):
        for kind in ("cookie", "url"):
            demo = Session(self, "demo", kind)
            other = Session(self, "alice", "cookie")
            name = self.keep_in_demo(demo, self.unique("Kept " + kind))
            used = demo.key()
            self.assertEqual(demo.request("GET", MAILBOX + "?VKey=" + used).status_code, 200)
            before = self.state()
            keys = {"no key": None, "a wrong key": "12345678", "not hexadecimal": "zz", "another session's key": other.key(),
                    "a key used already": used, "the empty key": ""}
            for op in self.operations(demo, name):
                for label, key in keys.items():
                    with self.subTest(session=kind, op=op[0], key=label):
                        r = self.forge(demo, op, key)
                        self.assertEqual(r.status_code, 403, r.text[:300])
                        self.assertIn(KEY_PAGE, r.text)
                # A forged login form with the change as its original URL: the session's cookie
                # (or key) signs nobody in again, and the page it is sent on to carries no key.
                with self.subTest(session=kind, op=op[0], key="through a login redirect"):
                    r = demo.request("POST", "/Login?origurl=" + urllib.parse.quote(demo.path(op[2]), safe=""),
                                     data={"x": "1"}, headers={"Origin": "https://evil.example"})
                    self.assertIn(r.status_code, (200, 302, 401), r.text[:300])
                    if r.status_code == 302:
                        self.assertNotIn("VKey", r.headers["Location"])
                        target = urllib.parse.urlparse(r.headers["Location"])
                        demo.http.get(self.base + target.path + ("?" + target.query if target.query else ""),
                                      headers={"Host": HOST}, allow_redirects=False, verify=False, timeout=60 * SCALE)
            # Whatever was taken would be delivered by now: a message sent after them all, with
            # the page's own key, has reached alice.
            marker = self.unique("Marker " + kind)
            r = demo.request("POST", MAILBOX + "__Send?VKey=" + demo.key(), data={"To": "alice", "Subject": marker, "Body": "m"})
            self.assertEqual(r.status_code, 202, r.text[:300])
            harness.wait_for(lambda: marker in self.subjects("alice"), 30 * SCALE, "the marker in alice's inbox")
            after = self.state()
            for where in (("demo", "INBOX"), ("demo", "Sent"), ("alice", "INBOX")):
                after[where] = sorted(x for x in after[where] if x != marker)
            self.assertEqual(after, before)
            # The page's own key serves: the same move goes through with it, once.
            key = demo.key()
            move = next(op for op in self.operations(demo, name) if op[0] == "a move")
            r = self.forge(demo, move, key)
            self.assertEqual(r.status_code, 202, r.text[:300])
            self.assertEqual(self.forge(demo, move, key).status_code, 403)
            harness.wait_for(lambda: any(n.startswith("Kept " + kind) for n in self.subjects("demo", "Archive")),
                             30 * SCALE, "the move with the page's key")

    def test_a_get_of_send_makes_no_message(self):
        demo = Session(self, "demo", "cookie")
        before = self.state()
        for path in (MAILBOX + "__Send", MAILBOX + "__FormNew", MAILBOX + "__Send?To=alice&Subject=by+GET"):
            r = demo.request("GET", path)
            self.assertIn(r.status_code, (302, 403), path + ": " + r.text[:300])
        self.assertEqual(self.state(), before)

    def test_the_session_cookie_and_the_page_heads(self):
        demo = Session(self, "demo", "cookie")
        self.assertRegex(demo.cookie_line, r"^mgisac=[0-9A-F]{16}; path=/; HttpOnly; SameSite=Lax; Secure$")
        for path in (MAILBOX, "/Login/"):
            r = demo.request("GET", path)
            self.assertEqual(r.status_code, 200)
            self.assertEqual(r.headers["Cache-Control"], "no-store")
        for r in (demo.request("GET", MAILBOX), requests.get(self.plain + "/readme.txt", headers={"Host": HOST},
                                                             timeout=30 * SCALE)):
            self.assertEqual(r.headers["X-Content-Type-Options"], "nosniff")
            self.assertEqual(r.headers["Referrer-Policy"], "same-origin")
            self.assertIn("frame-ancestors 'self'", r.headers["Content-Security-Policy"])
        r = demo.request("GET", "/Login/__Logout")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Set-Cookie"],
                         "mgisac=00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=/; HttpOnly; SameSite=Lax; Secure")

    def test_a_url_key_from_another_address_finds_no_session(self):
        demo = Session(self, "demo", "url")
        self.assertEqual(demo.request("GET", MAILBOX).status_code, 200)
        thief = requests.Session()
        thief.verify = False
        thief.mount("https://", SourceAdapter("127.0.0.2"))
        r = thief.get(self.base + demo.path(MAILBOX), headers={"Host": HOST}, allow_redirects=False, verify=False,
                      timeout=60 * SCALE)
        self.assertNotEqual(r.status_code, 200, r.text[:300])
        self.assertNotIn("compose-form", r.text)
        # The owner's own address still finds it.
        self.assertEqual(demo.request("GET", MAILBOX).status_code, 200)

    def test_a_form_login_with_a_stale_cookie_signs_in(self):
        s = requests.Session()
        s.verify = False
        r = s.post(self.base + "/Login", data={"userid": "demo", "password": USERS["demo"]},
                   headers={"Host": HOST, "Accept": web_case.BROWSER_ACCEPT, "Cookie": "mgisac=0123456789ABCDEF"},
                   allow_redirects=False, verify=False, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 302, r.text[:300])
        self.assertRegex(r.headers.get("Set-Cookie", ""), r"^mgisac=[0-9A-F]{16}; path=/; HttpOnly")
        key = re.match(r"mgisac=([0-9A-F]{16})", r.headers["Set-Cookie"]).group(1)
        self.assertNotEqual(key, "0123456789ABCDEF")
        page = requests.get(self.base + "/Login/", headers={"Host": HOST, "Cookie": "mgisac=" + key}, verify=False,
                            allow_redirects=False, timeout=60 * SCALE)
        self.assertEqual(page.status_code, 200, page.text[:300])
        self.assertIn('id="username"', page.text)


class AttackerPages:
    """A web server of another origin on loopback (address, TLS or not): each page's form posts
    itself to the gateway as soon as it is loaded."""

    def __init__(self, folder, address, tls, pages):
        self.pages = pages
        handler = self.handler()
        self.server = http.server.ThreadingHTTPServer((address, 0), handler)
        if tls:
            key, cert = os.path.join(folder, "evil.key"), os.path.join(folder, "evil.pem")
            if not os.path.exists(cert):
                subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                "-days", "1", "-subj", "/CN=another origin"], check=True, capture_output=True, timeout=120)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def handler(self):
        pages = self.pages

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = pages.get(self.path, "").encode()
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        return Handler

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def auto_post(action, fields, multipart=False):
    """A page whose form posts the fields to action when it loads."""
    inputs = "".join('<input type="hidden" name="%s" value="%s">' % (n, v) for n, v in fields.items())
    kind = ' enctype="multipart/form-data"' if multipart else ""
    return ('<!DOCTYPE html><html><body><form id="f" method="post" action="%s"%s>%s</form>'
            '<script>document.getElementById("f").submit();</script></body></html>' % (action, kind, inputs))


class BrowserCrossSite(CrossSiteCase):
    """The same in headless Chromium, signed in by the login page."""
    PREFIX = "zaruvevu-xsite-browser"

    def browser(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        rules = "MAP %s 127.0.0.1, MAP evil.test 127.0.0.2" % HOST
        driver = web_case.browser.driver(self.tmp.name + "/chromium-%d" % self.unique_number(),
                                         ["--host-resolver-rules=" + rules, "--disable-background-networking"],
                                         60 * SCALE, record=True)
        self.addCleanup(driver.quit)
        wait = WebDriverWait(driver, 30 * SCALE)
        driver.get("https://%s:%d/Login/" % (HOST, self.tls_port))
        driver.find_element(By.ID, "userid").send_keys("demo")
        driver.find_element(By.ID, "password").send_keys(USERS["demo"])
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: d.find_elements(By.ID, "username"))
        web_case.browser.documents(driver)  # what signing in loaded is not the test's
        return driver, wait

    def answers(self, driver, wait, url, target):
        """The statuses of the gateway's answers to the posts that the page at url made."""
        driver.get(url)
        got = []

        def posted(d):
            got.extend((u, code) for u, code, kind, body in web_case.browser.documents(d)
                       if urllib.parse.urlparse(u).path.endswith(target))
            return got

        wait.until(posted)
        return [code for u, code in got]

    def test_a_page_of_another_origin_sends_moves_and_deletes_nothing(self):
        from selenium.webdriver.common.by import By
        driver, wait = self.browser()
        demo = Session(self, "demo", "cookie")
        name = self.keep_in_demo(demo, self.unique("Target"))
        before = self.state()
        gateway = "https://%s:%d/Login/Mailbox/" % (HOST, self.tls_port)
        forged = self.unique("Forged by a page")
        pages = {"/send.html": auto_post(gateway + "__Send", {"To": "alice", "Subject": forged, "Body": "x"}, True),
                 "/send-form.html": auto_post(gateway + "__Send", {"To": "alice", "Subject": forged, "Body": "x"}),
                 "/move.html": auto_post(gateway + "__FileOp", {"1001_LONG": "274", "1002_STRING": "/Archive", "To": name}),
                 "/delete.html": auto_post(gateway + "__FileOp", {"1001_LONG": "144", "To": name})}
        # Another origin of the same site (this host, another port): the browser sends the
        # session's cookie with the posts, and the missing key refuses them.
        same_site = AttackerPages(self.tmp.name, "127.0.0.1", True, pages)
        self.addCleanup(same_site.close)
        # Another site (another address and name): the cookie stays home.
        other_site = AttackerPages(self.tmp.name, "127.0.0.2", False, pages)
        self.addCleanup(other_site.close)
        for page, target in (("/send.html", "__Send"), ("/send-form.html", "__Send"), ("/move.html", "__FileOp"),
                             ("/delete.html", "__FileOp")):
            with self.subTest(page=page, origin="same site"):
                codes = self.answers(driver, wait, "https://%s:%d%s" % (HOST, same_site.port, page), target)
                self.assertEqual(codes, [403])
                self.assertIn(KEY_PAGE, driver.page_source)
            with self.subTest(page=page, origin="another site"):
                # The post comes without the cookie: the sign-in page, and the browser's session
                # cookie is left as it was.
                cookie = next(c["value"] for c in driver.get_cookies() if c["name"] == "mgisac")
                codes = self.answers(driver, wait, "http://evil.test:%d%s" % (other_site.port, page), target)
                self.assertNotIn(202, codes)
                self.assertTrue(driver.find_elements(By.ID, "password"), driver.page_source[:300])
                self.assertEqual(next(c["value"] for c in driver.get_cookies() if c["name"] == "mgisac"), cookie)
        # Still signed in, and nothing was sent, moved or deleted: a message sent afterwards with
        # the page's key reaches alice, and nothing else did.
        marker = self.unique("Marker")
        r = demo.request("POST", MAILBOX + "__Send?VKey=" + demo.key(), data={"To": "alice", "Subject": marker, "Body": "m"})
        self.assertEqual(r.status_code, 202, r.text[:300])
        harness.wait_for(lambda: marker in self.subjects("alice"), 30 * SCALE, "the marker in alice's inbox")
        after = self.state()
        for where in (("demo", "INBOX"), ("demo", "Sent"), ("alice", "INBOX")):
            after[where] = sorted(x for x in after[where] if x != marker)
        self.assertEqual(after, before)
        self.assertNotIn(forged, self.subjects("alice"))

    def test_the_cookie_is_no_scripts_and_back_after_sign_out_shows_the_sign_in_page(self):
        from selenium.webdriver.common.by import By
        driver, wait = self.browser()
        driver.get("https://%s:%d%s" % (HOST, self.tls_port, MAILBOX))
        wait.until(lambda d: d.find_elements(By.ID, "compose-form"))
        cookie = next(c for c in driver.get_cookies() if c["name"] == "mgisac")
        self.assertTrue(cookie["httpOnly"])
        self.assertTrue(cookie["secure"])
        self.assertEqual(cookie.get("sameSite"), "Lax")
        self.assertNotIn("mgisac", driver.execute_script("return document.cookie"))
        driver.find_element(By.ID, "logoff").click()
        wait.until(lambda d: d.find_elements(By.ID, "signedout"))
        # The signed-out page leaves the browser no cookie of the ended session (and so no page of
        # it kept to go back to).
        wait.until(lambda d: all(c["value"] != cookie["value"] for c in d.get_cookies() if c["name"] == "mgisac"))
        driver.back()
        wait.until(lambda d: d.find_elements(By.ID, "userid") or d.find_elements(By.ID, "compose-form"))
        self.assertEqual(driver.find_elements(By.ID, "compose-form"), [], driver.page_source[:600])
        self.assertTrue(driver.find_elements(By.ID, "password"), driver.page_source[:600])

    def test_script_links_of_a_message_leave_no_href_or_src(self):
        from selenium.webdriver.common.by import By
        subject = self.unique("Script links")
        links = "".join('<a href="%s">link %d</a> <img src="%s" alt="%d"> ' % (v, i, v, i) for i, v in enumerate(SCRIPT_LINKS))
        html = ('<html><body><p>%s <a href="https://example.org/page" target="_blank">fine</a></p>'
                '<iframe src="javascript:alert(0)"></iframe></body></html>') % links
        m = email.mime.multipart.MIMEMultipart("alternative")
        m["From"], m["To"], m["Subject"] = "alice@demo.example", "demo@demo.example", subject
        m.attach(email.mime.text.MIMEText("links", "plain"))
        m.attach(email.mime.text.MIMEText(html, "html"))
        self.stack.wait_listening(self.smtp_port, "the SMTP listener")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=60 * SCALE) as smtp:
            smtp.sendmail("alice@demo.example", ["demo@demo.example"], m.as_string())
        harness.wait_for(lambda: subject in self.subjects("demo"), 30 * SCALE, "the message in demo's inbox")
        driver, wait = self.browser()
        driver.get("https://%s:%d%s" % (HOST, self.tls_port, MAILBOX))
        wait.until(lambda d: d.find_elements(By.LINK_TEXT, subject))
        driver.find_element(By.LINK_TEXT, subject).click()
        wait.until(lambda d: d.find_elements(By.ID, "reply-form"))
        self.assertIn("link 0", driver.find_element(By.TAG_NAME, "body").text)
        values = driver.execute_script(
            "return Array.from(document.querySelectorAll('[href],[src],[action],[formaction]'))"
            ".map(e => e.getAttribute('href') || e.getAttribute('src') || e.getAttribute('action') || '')")
        for v in values:
            clean = re.sub(r"[\x00-\x20]", "", v).lower()
            self.assertFalse(re.match(r"^[a-z0-9+.-]*script:", clean), v)
            self.assertFalse(clean.startswith("data:") and not clean.startswith("data:image/"), v)
        # The seed's good link stays, opening in a new tab without a hold on this one.
        fine = driver.find_element(By.LINK_TEXT, "fine")
        self.assertEqual(fine.get_attribute("href"), "https://example.org/page")
        self.assertEqual(set(fine.get_attribute("rel").split()), {"noopener", "noreferrer"})
        for a in driver.find_elements(By.CSS_SELECTOR, "a[target]"):
            self.assertIn("noopener", (a.get_attribute("rel") or "").split(), a.get_attribute("outerHTML"))


if __name__ == "__main__":
    unittest.main()
