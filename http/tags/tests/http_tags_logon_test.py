#!/usr/bin/env python3
"""The login page logs on through its LOGON tag, end to end on the core-server stand-in: the page
hands out a challenge (GET-AUTH-CHALLENGE), the browser answers it with the password (MD5 of the
challenge and the password, made by the page's script; here by Python for requests), the page's
LOGON logs the user on and leads to the listing, which shows the user's name and a link that signs
out through LOGOFF. Driven by Python's requests, curl and headless Chromium; every page parses
strictly with html5lib. A wrong password, a used challenge and one the server never made are
refused; page views that each make a challenge leave the table of challenges within its bounds;
the gateway's log holds neither the password nor an answer, nor a login ticket.

Usage: http_tags_logon_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import glob
import hashlib
import os
import re
import socket
import ssl
import sys
import unittest

import html5lib
import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from web_case import HOST, SCALE, harness  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

PASSWORD = "demo-pass"
CHALLENGE = re.compile(r"^\[[0-9a-f]{8}-[0-9a-f]{8}\]$")
PER_ADDRESS = 40
CAP = 100


def parse(content):
    """The page as html5lib reads it strictly: any parse error raises."""
    return html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(content)


def answer(challenge, password=PASSWORD):
    return hashlib.md5((challenge + password).encode("utf-8")).hexdigest()


class LogonTags(web_case.WebCase):
    PREFIX = "zaruvevu-logon"
    # The site offers English and French: the login page in the browser's language.
    SETTINGS = ("field 113 5004 0 text en,fr",)
    CF_TEXT = ("[Config]\nSET_NumWorkerThreads = 8\nSET_HTTPLoginChallengeCap = %d\n"
               "SET_HTTPLoginChallengesPerAddress = %d\n[Debug]\nDBG_ICHTTP = 1\n" % (CAP, PER_ADDRESS))
    answers = []
    tickets = []

    def get(self, s, path, **kw):
        """GET on the seed's host, redirects within the site followed (their host is the site's name)."""
        kw.setdefault("headers", {"Host": HOST, "Accept": "text/html"})
        for _ in range(6):
            r = s.get(self.base + path, verify=False, timeout=30 * SCALE, allow_redirects=False, **kw)
            if r.status_code not in (301, 302, 303, 307):
                return r
            m = re.match(r"^(?:https?://%s(?::\d+)?)?(/.*)$" % re.escape(HOST), r.headers.get("Location", ""))
            self.assertTrue(m, r.headers.get("Location"))
            path = m.group(1)
        self.fail("too many redirects")

    def login_page(self, s):
        """The login page's challenge, from a page that parses strictly."""
        r = self.get(s, "/Login/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = parse(r.content)
        form = doc.find(".//form[@id='logon']")
        self.assertIsNotNone(form, r.text[:800])
        self.assertEqual((form.get("method"), form.get("action")), ("post", "/Login"))
        fields = {i.get("name"): i.get("value") for i in form.iter("input") if i.get("name")}
        # The password box has no name: the password itself is never sent.
        self.assertEqual(set(fields), {"logon", "challenge", "digest", "userid"})
        self.assertRegex(fields["challenge"], CHALLENGE)
        return fields["challenge"]

    def post_logon(self, s, user, challenge, digest):
        self.answers.append(digest)
        return s.post(self.base + "/Login", data={"logon": "1", "userid": user, "challenge": challenge,
                                                  "digest": digest},
                      headers={"Host": HOST, "Accept": "text/html"}, verify=False, timeout=30 * SCALE)

    def assertRefused(self, r):
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = parse(r.content)
        self.assertIsNotNone(doc.find(".//*[@id='refused']"), r.text[:800])
        self.assertIsNotNone(doc.find(".//form[@id='logon']"))
        self.assertIsNone(doc.find(".//*[@id='continue']"))

    def test_requests_logs_on_sees_its_name_and_logs_off(self):
        with requests.Session() as s:
            challenge = self.login_page(s)
            before = self.logins("demo")
            r = self.post_logon(s, "demo", challenge, answer(challenge))
            self.assertEqual(r.status_code, 200, r.text[:300])
            doc = parse(r.content)
            link = doc.find(".//a[@id='continue']")
            self.assertIsNotNone(link, r.text[:800])
            m = re.match(r"^/Login([0-9A-F]{16})/$", link.get("href"))
            self.assertTrue(m, link.get("href"))
            key = m.group(1)
            refresh = doc.find(".//meta[@http-equiv='refresh']")
            self.assertEqual(refresh.get("content"), "0; url=/Login%s/" % key)
            harness.wait_for(lambda: self.logins("demo") >= before + 1, 10 * SCALE, "demo's login")
            # The key leads to the listing, and the session goes on by its cookie.
            r = self.get(s, link.get("href"))
            self.assertEqual(r.status_code, 200, r.text[:300])
            self.assertEqual(s.cookies.get("mgisac"), key)
            doc = parse(r.content)
            name = doc.find(".//*[@id='username']")
            self.assertIsNotNone(name, r.text[:1200])
            self.assertIn("demo", "".join(name.itertext()).lower())
            logoff = doc.find(".//a[@id='logoff']")
            self.assertIsNotNone(logoff)
            r = self.get(s, "/Login/")
            self.assertIsNotNone(parse(r.content).find(".//*[@id='username']"), r.text[:600])
            # Signing out ends the session: its cookie finds nothing and the login page is back.
            r = self.get(s, logoff.get("href"))
            self.assertEqual(r.status_code, 200, r.text[:300])
            self.assertIsNotNone(parse(r.content).find(".//*[@id='signedout']"), r.text[:1200])
            self.assertIn("<h1>Signed out</h1>", r.text)
            r = self.get(s, "/Login/")
            self.assertIsNotNone(parse(r.content).find(".//form[@id='logon']"), r.text[:600])
            r = requests.get(self.base + "/Login/", headers={"Host": HOST, "Accept": "text/html",
                                                            "Cookie": "mgisac=" + key},
                             verify=False, timeout=30 * SCALE)
            self.assertIsNotNone(parse(r.content).find(".//form[@id='logon']"), r.text[:600])

    def test_a_ticket_login_is_logged_by_its_user_not_its_ticket(self):
        # A login ticket is a credential as a password is: the gateway's line for the login names
        # demo, and the ticket itself (in the URL's query, as the request line came) joins the texts
        # that the log must never hold.
        ticket = self.stack.set("ticket demo")[3:].strip()
        self.assertTrue(ticket)
        self.tickets.append(ticket)
        before = self.logins("demo")
        with requests.Session() as s:
            r = s.get(self.base + "/Login/?mgticket=" + ticket, headers={"Host": HOST, "Accept": "text/html"},
                      verify=False, timeout=30 * SCALE, allow_redirects=False)
            self.assertEqual(r.status_code, 302, r.text[:300])
            self.assertRegex(r.headers.get("Location", ""), r"/Login[0-9A-F]{16}/$")
        harness.wait_for(lambda: self.logins("demo") >= before + 1, 10 * SCALE, "the ticket's login")
        harness.wait_for(lambda: 'User "demo" logged in to Rivorovovu server by ticket' in self.gateway_logs(),
                         10 * SCALE, "the gateway's line for the ticket's login")

    def test_listing_shows_the_users_rights_on_the_folder(self):
        # PERMISSIONS on the listing page: demo's DAV folder grants creating entries (its seed's
        # rights 0x4029, with the history right 0x10000 that every container has); the folder
        # "Read only" grants nothing but the history.
        cases = [("/Login/DAV/", "14029", "1"), ("/Login/DAV/Read%20only/", "10000", "0"),
                 ("/Login/DAV/Level%201/", "14029", "1")]
        for path, rights, create in cases:
            r = requests.get(self.base + path, auth=("demo", PASSWORD), headers={"Host": HOST, "Accept": "text/html"},
                             verify=False, timeout=30 * SCALE)
            self.assertEqual(r.status_code, 200, "%s: %s" % (path, r.text[:300]))
            main = parse(r.content).find(".//main")
            self.assertIsNotNone(main, r.text[:1200])
            self.assertEqual((main.get("data-rights"), main.get("data-create")), (rights, create), path)

    def test_french_login_page_logs_on_by_its_challenge(self):
        # The French page hands out a challenge and logs on through LOGON like the English one:
        # the password never leaves the client, a wrong answer is refused in French, the right
        # one leads to the listing.
        french = {"Host": HOST, "Accept": "text/html", "Accept-Language": "fr"}
        with requests.Session() as s:
            for password, accepted in (("not-it", False), (PASSWORD, True)):
                r = self.get(s, "/Login/", headers=french)
                self.assertEqual(r.status_code, 200, r.text[:300])
                doc = parse(r.content)
                self.assertEqual(doc.get("lang"), "fr")
                form = doc.find(".//form[@id='logon']")
                self.assertIsNotNone(form, r.text[:800])
                self.assertEqual((form.get("method"), form.get("action")), ("post", "/Login"))
                fields = {i.get("name"): i.get("value") for i in form.iter("input") if i.get("name")}
                self.assertEqual(set(fields), {"logon", "challenge", "digest", "userid"})
                self.assertRegex(fields["challenge"], CHALLENGE)
                digest = answer(fields["challenge"], password)
                self.answers.append(digest)
                r = s.post(self.base + "/Login", data={"logon": "1", "userid": "demo", "challenge": fields["challenge"],
                                                       "digest": digest},
                           headers=french, verify=False, timeout=30 * SCALE)
                self.assertEqual(r.status_code, 200, r.text[:300])
                doc = parse(r.content)
                self.assertEqual(doc.get("lang"), "fr")
                if not accepted:
                    self.assertIn("mot de passe est incorrect", "".join(doc.find(".//*[@id='refused']").itertext()))
                    continue
                self.assertEqual(doc.find(".//h1").text, "Connecté")
                link = doc.find(".//a[@id='continue']")
                self.assertIsNotNone(link, r.text[:800])
                self.assertRegex(link.get("href"), r"^/Login[0-9A-F]{16}/$")
                r = self.get(s, link.get("href"), headers=french)
                self.assertEqual(r.status_code, 200, r.text[:300])
                name = parse(r.content).find(".//*[@id='username']")
                self.assertIsNotNone(name, r.text[:1200])
                self.assertIn("demo", "".join(name.itertext()).lower())

    def test_wrong_used_and_unknown_challenges_are_refused(self):
        with requests.Session() as s:
            challenge = self.login_page(s)
            self.assertRefused(self.post_logon(s, "demo", challenge, answer(challenge, "not-it")))
            # The refused log-on used its challenge up: the right answer to it is refused too.
            self.assertRefused(self.post_logon(s, "demo", challenge, answer(challenge)))
            # A challenge this server never handed out, and a user that does not exist.
            made_up = "[0badc0de-00000001]"
            self.assertRefused(self.post_logon(s, "demo", made_up, answer(made_up)))
            challenge = self.login_page(s)
            self.assertRefused(self.post_logon(s, "nobody", challenge, answer(challenge)))
            # A hundred wrong passwords in a row: each refused, and the right one still works
            # from this (trusted loopback) address afterwards.
            for i in range(100):
                challenge = self.login_page(s)
                self.assertRefused(self.post_logon(s, "demo", challenge, answer(challenge, "guess-%d" % i)))
            challenge = self.login_page(s)
            r = self.post_logon(s, "demo", challenge, answer(challenge))
            self.assertIsNotNone(parse(r.content).find(".//a[@id='continue']"), r.text[:600])

    def test_curl_logs_on_by_the_form(self):
        jar = os.path.join(self.tmp.name, "curl-jar.txt")
        rc, out, err = self.curl("-c", jar, "-b", jar, "-H", "Accept: text/html", self.base + "/Login/")
        self.assertEqual(rc, 0, err)
        challenge = re.search(r'name="challenge" id="challenge" value="([^"]+)"', out).group(1)
        digest = answer(challenge)
        self.answers.append(digest)
        rc, out, err = self.curl("-c", jar, "-b", jar, "-H", "Accept: text/html", "--data-urlencode", "logon=1",
                                 "--data-urlencode", "userid=demo", "--data-urlencode", "challenge=" + challenge,
                                 "--data-urlencode", "digest=" + digest, self.base + "/Login")
        self.assertEqual(rc, 0, err)
        href = re.search(r'<a id="continue" href="(/Login[0-9A-F]{16}/)"', out)
        self.assertTrue(href, out[:1500])
        # The key's page hands the session to the cookie and sends the client to its folders.
        rc, out, err = self.curl("-c", jar, "-b", jar, "-H", "Accept: text/html", self.base + href.group(1))
        self.assertEqual(rc, 0, err)
        self.assertIn(self.status(out), (301, 302), out[:600])
        with open(jar) as f:
            self.assertRegex(f.read(), r"mgisac\t%s" % href.group(1)[6:22])
        rc, out, err = self.curl("-c", jar, "-b", jar, "-H", "Accept: text/html", self.base + "/Login/")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.status(out), 200, out[:600])
        self.assertIn('id="username"', out)

    def test_chromium_logs_on_and_off(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        driver = self.chromium()
        wait = WebDriverWait(driver, 30 * SCALE)
        driver.get("https://%s:%d/Login/" % (HOST, self.tls_port))
        driver.find_element(By.ID, "userid").send_keys("demo")
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        # The page's script answered the challenge; the refresh leads on to the listing.
        wait.until(lambda d: d.find_elements(By.ID, "username"))
        self.assertIn("demo", driver.find_element(By.ID, "username").text.lower())
        self.assertRegex(driver.get_cookie("mgisac")["value"], r"^[0-9A-F]{16}$")
        driver.find_element(By.ID, "logoff").click()
        wait.until(lambda d: d.find_elements(By.ID, "signedout"))
        driver.get("https://%s:%d/Login/" % (HOST, self.tls_port))
        self.assertTrue(driver.find_elements(By.ID, "password"))
        # A wrong password shows the form again, with the refusal.
        driver.find_element(By.ID, "userid").send_keys("demo")
        driver.find_element(By.ID, "password").send_keys("not-it")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: d.find_elements(By.ID, "refused"))
        self.assertTrue(driver.find_elements(By.ID, "password"))

    def test_page_views_keep_the_challenges_within_their_bounds(self):
        # 100,000 anonymous views of the login page, each making a challenge, on kept-alive
        # connections with the requests written in batches.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        request = ("GET /Login/ HTTP/1.1\r\nHost: %s\r\nAccept: text/html\r\n\r\n" % HOST).encode()
        views, last = 0, []
        total = 100000
        while views < total:
            conn = context.wrap_socket(socket.create_connection(("127.0.0.1", self.tls_port), timeout=60 * SCALE))
            batch = min(100, total - views)  # a connection serves a hundred requests at most
            conn.sendall(request * batch)
            data, seen = b"", 0
            while seen < batch:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    # A client that pipelines sends again what a closed connection left unanswered
                    # (RFC 9112, 9.3.2); a connection that answers nothing at all is a failure.
                    self.assertGreater(seen, 0, "the connection closed before its first answer (views so far %d); "
                                       "the gateway's last words on connections:\n%s" % (views, self.connection_ends()))
                    sys.stderr.write("note: the connection closed after %d of %d answers (views so far %d)\n"
                                     % (seen, batch, views))
                    break
                data += chunk
                seen = data.count(b"</html>")
            conn.close()
            found = re.findall(rb'name="challenge" id="challenge" value="(\[[0-9a-f]{8}-[0-9a-f]{8}\])"', data)[:seen]
            self.assertEqual(len(found), seen)
            last = (last + [c.decode() for c in found])[-(PER_ADDRESS + 1):]
            views += seen
        # The address's newest challenges are held and its older ones are gone: the oldest of the
        # last PER_ADDRESS + 1 is refused, the newest still logs on.
        with requests.Session() as s:
            self.assertRefused(self.post_logon(s, "demo", last[0], answer(last[0])))
            r = self.post_logon(s, "demo", last[-1], answer(last[-1]))
            self.assertIsNotNone(parse(r.content).find(".//a[@id='continue']"), r.text[:600])

    def connection_ends(self, most=40):
        # What the gateway wrote about connections ending, timing out or failing, newest last: an
        # early close under load has been seen without anything on the client's side to tell why.
        texts = [self.stack.log()]
        for path in glob.glob(os.path.join(self.stack.home, "*.LOG")):
            with open(path, "rb") as f:
                texts.append(f.read()[-(4 << 20):].decode("utf-8", "replace"))
        words = re.compile(r"timeout|time limit|ends with|close|closing|fail|error|refus|stopping|incomplete", re.I)
        lines = [l for t in texts for l in t.splitlines() if words.search(l)]
        return "\n".join(lines[-most:]) or "(nothing)"

    @classmethod
    def gateway_logs(cls):
        """The gateway's output and its log files, as one text."""
        texts = [cls.stack.log()]
        for path in glob.glob(os.path.join(cls.stack.home, "*.LOG")) + glob.glob(os.path.join(cls.stack.home, "*.log")):
            with open(path, "rb") as f:
                texts.append(f.read().decode("utf-8", "replace"))
        return "\n".join(texts)

    @classmethod
    def tearDownClass(cls):
        # No password, no answer and no ticket reaches the gateway's logs.
        whole = cls.gateway_logs()
        found = [a for a in cls.answers + cls.tickets if a in whole] + ([PASSWORD] if PASSWORD in whole else [])
        super().tearDownClass()
        if not cls.answers or found:
            raise AssertionError("secrets in the gateway's log: %r (answers given: %d)" % (found[:5], len(cls.answers)))


if __name__ == "__main__":
    unittest.main()
