#!/usr/bin/env python3
"""Pages from templates end to end: the login URL answers with the login page compiled from the
site's templates in the store (html5lib parses it strictly, headless chromium draws it and logs
in by filling the form, a form post logs in), an XML post runs the action template it names, a
template changed in the store is compiled again after the core server's change notice and one
removed answers 404, and templates made of bad input (unended tags, NUL bytes, deep nesting, a
template past the size limit) are answered without harm to the server.

Usage: http_template_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import html5lib
import requests
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE


png_colours = web_case.png_colours


class Templates(web_case.WebCase):
    PREFIX = "zaruvevu-templates"

    @classmethod
    def setUpClass(cls):
        # The test's own action templates join the site's templates in the store; the folder
        # holds the other servers' pages.
        cls.folder = tempfile.mkdtemp(prefix="zaruvevu-tmpl-")
        cls.CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_HTTPScript = 1\n"
        super().setUpClass()
        cls.write("echo.action", '<?xml version="1.0"?>\n<reply><!--#rem not sent-->'
                                 '<X-MG-WHITESPACE STRIP><status>  done  </status><X-MG-NOSUCH></reply>\n')

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def write(cls, name, text):
        return cls.put_template(name, text)

    def get(self, path, headers=None, **kw):
        return requests.get(self.base + path, headers=headers or {"Host": HOST}, verify=False,
                            allow_redirects=False, timeout=30 * SCALE, **kw)

    def post_xml(self, path, body=b"<ping/>", **kw):
        return requests.post(self.base + path, data=body, verify=False, allow_redirects=False, timeout=30 * SCALE,
                             headers={"Host": HOST, "Content-Type": "text/xml"}, **kw)

    def test_login_url_gives_the_login_page(self):
        # A browser asks for HTML: the form is the page.
        r = self.get("/Login", headers={"Host": HOST, "Accept": "text/html,application/xhtml+xml,*/*;q=0.8"})
        self.assertEqual(r.status_code, 200, r.text[:500])
        self.assertNotIn("WWW-Authenticate", r.headers)
        # Other clients get the same page with the challenges of the browser's own login, which
        # the site allows: those that log in only when challenged still can.
        other = self.get("/Login")
        self.assertEqual(other.status_code, 401)
        self.assertIn("Basic", other.headers.get("WWW-Authenticate", ""))
        # The same page but for its login challenge, new on every view.
        challenge = re.compile(rb'name="challenge" id="challenge" value="\[[0-9a-f]{8}-[0-9a-f]{8}\]"')
        self.assertEqual(challenge.sub(b"", other.content), challenge.sub(b"", r.content))
        self.assertNotEqual(other.content, r.content)
        self.assertEqual(r.headers["Content-Type"].split(";")[0], "text/html")
        # Strict: any parse error of the page raises.
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        forms = doc.findall(".//form")
        self.assertEqual(len(forms), 1)
        self.assertEqual((forms[0].get("method"), forms[0].get("action")), ("post", "/Login"))
        names = {i.get("name"): i.get("type") for i in forms[0].iter("input")}
        # The password box has no name: the page's script answers the login challenge with it,
        # and the password itself is never sent.
        self.assertEqual(names, {"logon": "hidden", "challenge": "hidden", "digest": "hidden", "userid": "text",
                                 None: "password"})
        self.assertEqual(doc.find(".//title").text, "Sign in")
        # The template's rem region is gone and its white space folded.
        self.assertNotIn("#rem", r.text)
        self.assertNotIn("login form reader", r.text)
        self.assertNotRegex(r.text, r"[ \n]{2}")
        # A stale session cookie is cleared with the page.
        self.assertIn("mgisac=00000000", r.headers.get("Set-Cookie", ""))

    def test_the_login_form_logs_in(self):
        with requests.Session() as s:
            r = s.post(self.base + "/Login", data={"userid": "alice", "password": "Wonder1and"},
                       headers={"Host": HOST}, verify=False, allow_redirects=False, timeout=30 * SCALE)
            self.assertIn(r.status_code, (301, 302), r.text[:300])
            # Without a cookie of its own the session's key goes into the path.
            m = re.match(r"https://demo\.example(:\d+)?(/Login[0-9A-F]{16}/)$", r.headers.get("Location", ""))
            self.assertTrue(m, r.headers.get("Location"))
            r = s.get(self.base + m.group(2), headers={"Host": HOST}, verify=False, allow_redirects=False,
                      timeout=30 * SCALE)
            self.assertEqual(r.status_code, 200, r.text[:300])
            self.assertNotIn('action="/Login"', r.text)
            # A wrong password shows the login page again.
            r = s.post(self.base + "/Login", data={"userid": "alice", "password": "not-it"},
                       headers={"Host": HOST, "Accept": "text/html"}, verify=False, allow_redirects=False,
                       timeout=30 * SCALE)
            self.assertEqual(r.status_code, 200)
            self.assertIn('<form id="logon" method="post" action="/Login"', r.text)

    def test_chromium_draws_the_login_page(self):
        profile = tempfile.mkdtemp(dir=self.tmp.name)
        shot = os.path.join(profile, "login.png")
        r = subprocess.run(web_case.browser.command(profile, "--host-resolver-rules=MAP demo.example 127.0.0.1",
                            "--window-size=800,600", "--screenshot=" + shot,
                            "https://demo.example:%d/Login" % self.tls_port),
                           capture_output=True, text=True, timeout=120 * SCALE)
        self.assertTrue(os.path.exists(shot), r.stderr[-2000:])
        with open(shot, "rb") as f:
            data = f.read()
        # Background, panel, text and button: more than one colour.
        self.assertGreaterEqual(png_colours(data), 3)

    def test_chromium_logs_in_by_the_form(self):
        # The browser fills the form and sends it as a person would: the page after it is the
        # user's desktop in the login space, not the form again.
        driver = self.chromium()
        driver.get("https://%s:%d/Login" % (HOST, self.tls_port))
        driver.find_element(By.ID, "userid").send_keys("alice")
        driver.find_element(By.ID, "password").send_keys("Wonder1and")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        # The login page logs on and leads on to the listing.
        WebDriverWait(driver, 30 * SCALE).until(lambda d: d.find_elements(By.ID, "username"))
        self.assertRegex(driver.current_url, r"^https://demo\.example:\d+/Login[0-9A-F]{0,16}/$")
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "Alice's desktop")
        self.assertTrue(driver.find_elements(By.LINK_TEXT, "Projects"), driver.page_source[:2000])
        # A wrong password shows the form again.
        driver.delete_all_cookies()
        driver.get("https://%s:%d/Login" % (HOST, self.tls_port))
        driver.find_element(By.ID, "userid").send_keys("alice")
        driver.find_element(By.ID, "password").send_keys("not-it")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        WebDriverWait(driver, 30 * SCALE).until(lambda d: d.find_elements(By.ID, "password"))
        self.assertEqual(driver.find_elements(By.TAG_NAME, "h1")[0].text, "Sign in")

    def test_an_xml_post_runs_its_action_template(self):
        r = self.post_xml("/?action=echo")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(r.headers["Content-Type"].split(";")[0], "text/xml")
        self.assertEqual(r.text, '<?xml version="1.0"?>\n<reply><status> done </status>'
                                 '\r\n<!--Unknown X-MG Tag: &quot;NOSUCH&quot;-->\r\n</reply>')
        # The action by the last segment of the path, and one of no template.
        self.assertEqual(self.post_xml("/echo").status_code, 200)
        self.assertEqual(self.post_xml("/?action=nothing-here").status_code, 404)
        self.assertEqual(self.post_xml("/?action=../en/echo").status_code, 404)

    def test_a_changed_template_is_compiled_again(self):
        # Asked for before it is there: a miss, remembered until the folder changes.
        self.assertEqual(self.post_xml("/?action=changing").status_code, 404)
        number = self.write("changing.action", "<one/>")
        wait = web_case.harness.wait_for
        wait(lambda: self.post_xml("/?action=changing").text == "<one/>", 30, "the new template", scale=SCALE)
        self.assertEqual(self.post_xml("/?action=changing").text, "<one/>")
        self.write("changing.action", "<two/>")
        wait(lambda: self.post_xml("/?action=changing").text == "<two/>", 30, "the changed template", scale=SCALE)
        self.assertEqual(self.post_xml("/?action=changing").text, "<two/>")
        self.stack.set("delete %d" % number)
        wait(lambda: self.post_xml("/?action=changing").status_code == 404, 30, "the removed template", scale=SCALE)

    def user_get(self, path):
        return requests.get(self.base + path, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                            allow_redirects=False, timeout=60 * SCALE)

    @staticmethod
    def listing_sequence(text):
        """The numbered templates a listing page ran, in order: the sections' marks and the rows'
        templates."""
        return [int(n) for n in re.findall(r'<!--listing (-\d+)-->|data-template="(-\d+)"', text) for n in n if n]

    @staticmethod
    def expected_sequence(folders, items):
        """The seed's listing of a folder with a parent row and folders, and items: -1 and -10, the
        folder rows (-13) after -11 with -12 before every fifth, ninth ..., -14 and -15, the item
        rows (-17) between -16 and -18, and -2."""
        seq = [-1, -10]
        if folders:
            seq.append(-11)
            for i in range(folders):
                if i and i % 4 == 0:
                    seq.append(-12)
                seq.append(-13)
            seq.append(-14)
        seq.append(-15)
        if items:
            seq += [-16] + [-17] * items + [-18]
        return seq + [-2]

    def test_a_folder_lists_through_the_seeds_templates(self):
        for path in ("/Login/Web/", "/Login/Web/Samples/", "/Login/Mailbox/"):
            with self.subTest(path):
                r = self.user_get(path)
                self.assertEqual(r.status_code, 200, r.text[:300])
                doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
                folders = doc.findall(".//tbody[@class='folders']/tr")
                items = doc.findall(".//tbody[@class='items']/tr")
                self.assertGreater(len(folders) + len(items), 1)
                self.assertEqual(self.listing_sequence(r.text), self.expected_sequence(len(folders), len(items)))
                # The folder rows come first (the parent ".." the first of them), then the items.
                names = ["".join(tr.find("td[@class='name']/a").itertext()) for tr in folders]
                self.assertEqual(names[0], "..")
                # curl reads the same page.
                out = subprocess.run(["curl", "-sS", "-k", "-u", "demo:demo-pass", "-H", "Host: " + HOST,
                                      "--max-time", str(int(60 * SCALE)), self.base + path],
                                     capture_output=True, check=True).stdout.decode("utf-8", "replace")
                self.assertEqual(self.listing_sequence(out), self.listing_sequence(r.text))

    def test_a_missing_template_answers_404_and_is_asked_for_once(self):
        # A plug-in without templates: its listing's header is missing.
        # (the core server names the path as far as it found it).
        missing = "path open of |nosuch found nothing"
        before = self.core_log().count(missing)
        r = self.user_get("/Login/Web/?plugin=nosuch")
        self.assertEqual(r.status_code, 404, r.text[:300])
        self.assertIn("There is no page to show", r.text)
        asked = self.core_log().count(missing)
        self.assertGreater(asked, before)
        # The second request finds the placeholder: the core server is not asked.
        opens = self.core_log().count("path open of ")
        r = self.user_get("/Login/Web/?plugin=nosuch")
        self.assertEqual(r.status_code, 404)
        self.assertIn("There is no page to show", r.text)
        self.assertEqual(self.core_log().count(missing), asked)
        self.assertEqual(self.core_log().count("path open of "), opens)

    def test_template_and_plugin_names_that_are_paths_are_refused(self):
        # A template set that would step out of the site's folder is no set: the site's own
        # templates answer.
        plain = self.listing_sequence(self.user_get("/Login/Web/").text)
        for query in ("templates=../../x", "templates=a%7Cb", "templates=x/y", "plugin=..", "plugin=a%7C..%7Cb"):
            with self.subTest(query):
                r = self.user_get("/Login/Web/?" + query)
                self.assertEqual(r.status_code, 200, r.text[:300])
                self.assertEqual(self.listing_sequence(r.text), plain)
        self.assertNotIn("|..|", self.core_log())
        # A plug-in name past the request line's room is refused whole; the server goes on.
        self.assertEqual(self.user_get("/Login/Web/?plugin=" + "p" * 4096).status_code, 414)
        self.assertEqual(self.user_get("/Login/Web/").status_code, 200)

    def curl_post(self, query):
        """The body of an XML post through curl (the query sent as written)."""
        out = subprocess.run(["curl", "-sS", "-g", "--max-time", str(int(30 * SCALE)), "-k", "-H", "Host: " + HOST,
                              "-H", "Content-Type: text/xml", "--data-binary", "<ping/>", self.base + "/?" + query],
                             capture_output=True, check=True)
        return out.stdout.decode("utf-8", "replace")

    def test_server_side_includes_run(self):
        self.write("ssi.action",
                   '<r><!--#set var="q" value="$QUERY_STRING"--><!--#echo var="q"-->|'
                   '<!--#echo encoding="none" var="q"-->|<!--#echo expr="6 * 7"-->|'
                   '<!--#if expr="$q == \'action=ssi\'"-->plain<!--#elif expr="1"-->more<!--#endif-->|'
                   '<?mg $i = (0); while ($i < 3) { $i = $i + 1; } ?><!--#echo var="i"-->|'
                   '<!--#define macro="m"-->[<!--#echo var="i"-->]<!--#enddefine--><!--#macro name="m"--></r>')
        self.assertEqual(self.curl_post("action=ssi"), "<r>action=ssi|action=ssi|42|plain|3|[3]</r>")
        # Values from the request stay text: never run as references, patterns or markup.
        cases = {
            "action=ssi&n=$n": "action=ssi&amp;n=$n|action=ssi&n=$n|42|more|3|[3]",
            "action=ssi&n=%.*%": "action=ssi&amp;n=%.*%|action=ssi&n=%.*%|42|more|3|[3]",
            "action=ssi&n=<script>": "action=ssi&amp;n=&lt;script&gt;|action=ssi&n=<script>|42|more|3|[3]",
        }
        for query, want in cases.items():
            self.assertEqual(self.curl_post(query), "<r>" + want + "</r>", query)
        page = self.curl_post("action=ssi&n=<script>").split("|")[0][len("<r>"):]
        html5lib.HTMLParser(strict=True).parseFragment(page)

    def test_an_endless_loop_ends_with_its_error(self):
        self.write("loop.action", '<r><!--#while expr="1"-->x<!--#endwhile-->.<!--#echo var="QUERY_STRING"--></r>')
        body = self.curl_post("action=loop")
        self.assertTrue(body.startswith("<r>" + "x" * 10000 + "\r\n<!--SSI: while loop stopped after 10000 passes"),
                        body[:200])
        self.assertTrue(body.endswith("-->\r\n.action=loop</r>"), body[-200:])

    # The directives that the dialects share, with their output compared byte for byte: lighttpd
    # with mod_ssi and apache2 with mod_include serve the page from a folder of their own, the
    # gateway as an action template. Left out as the dialects differ: a variable holding "0" is the
    # number 0 in a condition here, and an unknown variable echoes nothing here where the others
    # print "(none)".
    COMMON_SSI = ('<r><!--#config timefmt="%Y-%m-%d"--><!--#set var="a" value="abc"--><!--#set var="z" value=""-->'
                  '<!--#echo var="a"-->|'
                  '<!--#if expr="$z"-->Z<!--#elif expr="$a"-->A<!--#else-->E<!--#endif-->|'
                  '<!--#if expr="$z"-->Z<!--#else-->E<!--#endif-->|'
                  '<!--#if expr="$a"--><!--#if expr="$z"-->1<!--#else-->2<!--#endif--><!--#endif-->|'
                  '<!--#echo var="DATE_GMT"-->|<!--#config timefmt="%H"--><!--#echo var="DATE_LOCAL"-->|'
                  '<!--#echo var="QUERY_STRING"--></r>')

    @staticmethod
    def lighttpd_conf(docs, port, folder):
        return ('server.modules = ("mod_ssi")\nserver.document-root = "%s"\nserver.port = %d\n'
                'server.bind = "127.0.0.1"\nssi.extension = (".shtml")\n' % (docs, port))

    @staticmethod
    def apache2_conf(docs, port, folder):
        modules = "/usr/lib/apache2/modules/"
        return ('ServerRoot "%s"\nServerName localhost\nListen 127.0.0.1:%d\nPidFile %s/apache2.pid\n'
                'ErrorLog %s/apache2.log\nTypesConfig /dev/null\n'
                'LoadModule mpm_prefork_module %smod_mpm_prefork.so\n'
                'LoadModule authz_core_module %smod_authz_core.so\n'
                'LoadModule mime_module %smod_mime.so\n'
                'LoadModule include_module %smod_include.so\n'
                'DocumentRoot "%s"\n<Directory "%s">\n  Options +Includes\n  SSILegacyExprParser on\n'
                '  Require all granted\n  AddType text/html .shtml\n  AddOutputFilter INCLUDES .shtml\n'
                '</Directory>\n' % (folder, port, folder, folder, modules, modules, modules, modules, docs, docs))

    def ssi_oracle(self, name, program, conf_text, args):
        """The common page as the other server serves it, or None when it is not installed."""
        path = shutil.which(program) or "/usr/sbin/" + program
        if not os.path.exists(path):
            return None
        folder = os.path.join(self.folder, name)
        docs = os.path.join(folder, "docs")
        os.makedirs(docs, exist_ok=True)
        with open(os.path.join(docs, "common.shtml"), "w") as f:
            f.write(self.COMMON_SSI)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        conf = os.path.join(folder, name + ".conf")
        with open(conf, "w") as f:
            f.write(conf_text(docs, port, folder))
        env = dict(os.environ, TZ="UTC")
        server = subprocess.Popen([path] + args + [conf], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10 * SCALE
            while True:
                try:
                    return requests.get("http://127.0.0.1:%d/common.shtml?q=1" % port, timeout=5 * SCALE).text
                except requests.ConnectionError:
                    self.assertIsNone(server.poll(), "%s ended (see %s)" % (program, folder))
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
        finally:
            server.terminate()
            server.wait(timeout=10)

    def test_common_ssi_subset_matches_lighttpd_and_apache2(self):
        self.write("common.action", self.COMMON_SSI)
        others = [("lighttpd", "lighttpd", self.lighttpd_conf, ["-D", "-f"]),
                  ("apache2", "apache2", self.apache2_conf, ["-X", "-f"])]
        compared = 0
        for name, program, conf_text, args in others:
            with self.subTest(name):
                oracle = self.ssi_oracle(name, program, conf_text, args)
                if oracle is None:
                    continue
                # The gateway runs in UTC as well (the harness's zone), and its query is the request's.
                ours = self.curl_post("q=1&action=common")
                self.assertEqual(ours.replace("q=1&amp;action=common", "q=1"), oracle)
                compared += 1
        if not compared:
            self.skipTest("neither lighttpd nor apache2 is installed")

    def test_bad_templates_are_answered(self):
        deep = "<X-MG-FIELD " * 60 + "x" + ">" * 60
        lists = "<X-MG-LIST-ITEM LIST " * 10000 + ">" * 10000
        cases = {
            "unended.action": ("<a><X-MG-", "<a>\r\n<!--Unknown X-MG Tag: &quot;&quot;-->\r\n"),
            "nul.action": ("<a>\0<X-MG-LOGOFF>", "<a>\r\n<!--Template text holds a NUL byte at position 3; the rest is "
                                                 "left out-->\r\n"),
            "utf8.action": (b"<a>\xc3\x28\xff</a>", None),
            "deep.action": (deep, None),
            "lists.action": (lists, None),
            "rem.action": ("<a><!--#rem never closed <X-MG-LOGOFF>", "<a>"),
            "shared-hash.action": ("<a><X-MG-LOGOESW></a>", "<a>\r\n<!--Unknown X-MG Tag: &quot;LOGOESW&quot;-->\r\n</a>"),
        }
        for name, (text, want) in cases.items():
            self.write(name, text)
            r = self.post_xml("/?action=" + name)
            self.assertEqual(r.status_code, 200, name)
            if want is not None:
                self.assertEqual(r.text, want, name)
        self.assertEqual(self.post_xml("/?action=utf8.action").content, b"<a>\xc3\x28\xff</a>")
        body = self.post_xml("/?action=deep.action").text
        self.assertEqual(body.count("Templates nested deeper than 16 levels"), 0)  # tags send nothing yet
        # A template past the size limit is refused, and the server goes on.
        self.stack.set("file %d huge.action pattern %d" % (web_case.SITE_TEMPLATES, 10 << 20))
        started = time.monotonic()
        self.assertEqual(self.post_xml("/?action=huge.action").status_code, 404)
        self.assertLess(time.monotonic() - started, 20 * SCALE)
        self.assertEqual(self.get("/Login").status_code, 401)


if __name__ == "__main__":
    unittest.main()
