#!/usr/bin/env python3
"""Values printed by FIELD and URL-PARAMETER end to end: the listing templates are replaced by a
head that echoes the request's argument "q" (as text, in an attribute and as a URL argument) and
a row that prints each entry's subject and date by FIELD. The demo message "Quarterly report"
shows its subject and date; injection texts in "q" (sent by curl and by requests) come back
as text in the tree html5lib and lxml parse, never as an element or attribute (an argument holding
"<script" is dropped by the request decoder: its echo is empty); the seed's message whose subject
holds markup shows it as text; and headless chromium runs no script of
an argument (no alert is raised).

Usage: http_field_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import datetime
import os
import subprocess
import sys
import unittest
import urllib.parse
import warnings

import html5lib
import lxml.html
import requests
from selenium.common.exceptions import NoAlertPresentException

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from injections import INJECTIONS  # noqa: E402  (web_case puts scripts/testlib on the path)

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE

HEAD = """<X-MG-WHITESPACE STRIP><!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Fields</title></head>
<body><h1><X-MG-ITEM Name></h1>
<p id="echo">Searched for: <X-MG-URL-PARAMETER q LITERAL></p>
<form><input id="q" name="q" value="<X-MG-URL-PARAMETER q STRING>"></form>
<a id="again" href="?q=<X-MG-URL-PARAMETER q>">again</a>
<p id="target"><X-MG-URL-PARAMETER TargetURL></p>
<table><tbody>
"""
ROW = """<X-MG-WHITESPACE STRIP><tr><td class="subject"><X-MG-FIELD 8010></td>
<td class="date"><X-MG-FIELD 1004 DATE,%Y-%m-%dT%H:%M></td>
<td class="has-date"><X-MG-FIELD 1004 EXISTS></td><td class="title" title="<X-MG-FIELD 8010>">t</td></tr>
"""
FOOT = "</tbody></table></body></html>\n"



class Fields(web_case.WebCase):
    PREFIX = "zaruvevu-fields"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.put_listing(HEAD, ROW, FOOT)


    def get(self, path):
        r = requests.get(self.base + path, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                         allow_redirects=False, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 200, r.text[:300])
        return r

    def parsed(self, content):
        """The page parsed by html5lib (strict: any parse error raises) and by lxml."""
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(content)
        return doc, lxml.html.fromstring(content)

    def rows(self, doc):
        out = {}
        for tr in doc.findall(".//tbody/tr"):
            cells = {td.get("class"): td for td in tr.findall("td")}
            out["".join(cells["subject"].itertext())] = cells
        return out

    def test_demo_message_by_field(self):
        doc, _ = self.parsed(self.get("/Login/Web/Samples/").content)
        rows = self.rows(doc)
        self.assertIn("Quarterly report", rows, list(rows))
        report = rows["Quarterly report"]
        self.assertEqual(report["has-date"].text, "1")
        self.assertEqual(report["title"].get("title"), "Quarterly report")
        # The seed's date 1767571200 in seconds since 1904, shown in the user's zone: within a day.
        shown = datetime.datetime.strptime(report["date"].text, "%Y-%m-%dT%H:%M")
        stored = datetime.datetime(1904, 1, 1) + datetime.timedelta(seconds=1767571200)
        self.assertLessEqual(abs(shown - stored), datetime.timedelta(hours=14), report["date"].text)
        # The seed's hostile subject is text in the tree, no element.
        hostile = [k for k in rows if "alert('subject')" in k]
        self.assertEqual(hostile, ["\"><script>alert('subject')</script>"], list(rows))
        self.assertEqual(rows[hostile[0]]["title"].get("title"), hostile[0])
        self.assertEqual(doc.findall(".//tbody//script") + doc.findall(".//tbody//img"), [])

    def check_echo(self, content, text):
        # The request decoder drops an argument that holds "<script" before any page sees it.
        if "<script" in text:
            text = ""
        doc, tree = self.parsed(content)
        self.assertEqual("".join(doc.find(".//p[@id='echo']").itertext()), "Searched for: " + text)
        self.assertEqual(doc.find(".//input[@id='q']").get("value"), text)
        href = doc.find(".//a[@id='again']").get("href")
        self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(href).query).get("q", [""]), [text])
        for root in (doc, tree):
            self.assertEqual(root.findall(".//script"), [])
            self.assertEqual(root.findall(".//svg") + root.findall(".//img"), [])
            for el in root.iter():
                if not isinstance(el.tag, str):
                    continue
                self.assertFalse([a for a in el.attrib if a.startswith("on")], (el.tag, el.attrib))
        self.assertEqual(tree.get_element_by_id("echo").text_content(), "Searched for: " + text)

    def test_arguments_echoed_as_text_by_requests(self):
        for text in INJECTIONS:
            with self.subTest(text):
                r = self.get("/Login/Web/Samples/?q=" + urllib.parse.quote(text, safe=""))
                self.assertNotIn("<script>alert", r.text)
                self.check_echo(r.content, text)

    def test_arguments_echoed_as_text_by_curl(self):
        code, out, err = self.curl("-u", "demo:demo-pass", self.base + "/Login/Web/Samples/?q=%3Cscript%3Ealert(1)%3C/script%3E")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.status(out), 200, out[:300])
        body = out.split("\r\n\r\n", 1)[1].encode("latin-1")
        self.check_echo(body, "<script>alert(1)</script>")

    def test_target_url_only_to_this_site(self):
        cases = [
            ("/Login/Mailbox/", "/Login/Mailbox/"),
            ("https://evil.example/steal", ""),
            ("//evil.example/", ""),
            ("javascript:alert(1)", ""),
        ]
        for target, shown in cases:
            with self.subTest(target):
                r = self.get("/Login/Web/Samples/?TargetURL=" + urllib.parse.quote(target, safe=""))
                doc, _ = self.parsed(r.content)
                self.assertEqual(doc.find(".//p[@id='target']").text or "", shown)

    def test_chromium_runs_no_script_of_an_argument(self):
        driver = self.chromium()
        # A form login without a cookie puts the session's key into the path.
        r = requests.post(self.base + "/Login", data={"userid": "demo", "password": "demo-pass"}, headers={"Host": HOST},
                          verify=False, allow_redirects=False, timeout=30 * SCALE)
        login = urllib.parse.urlsplit(r.headers.get("Location", "")).path
        self.assertRegex(login, r"^/Login[0-9A-F]{16}/$", r.headers)
        alerts = 0
        for text in INJECTIONS:
            driver.get("https://%s:%d%sWeb/Samples/?q=%s" % (HOST, self.tls_port, login, urllib.parse.quote(text, safe="")))
            # The page has loaded whole: its echo is there, as text.
            echo = driver.execute_script("var e = document.getElementById('echo'); return e ? e.textContent : null")
            self.assertEqual(echo, "Searched for: " + ("" if "<script" in text else text), driver.page_source[:500])
            try:
                driver.switch_to.alert.dismiss()
                alerts += 1
            except NoAlertPresentException:
                pass
            alerts += driver.execute_script("return document.querySelectorAll('script, svg, img').length")
        self.assertEqual(alerts, 0)


if __name__ == "__main__":
    unittest.main()
