#!/usr/bin/env python3
"""The values of form fields that templates print, end to end through the running gateway: on a
message page, FIELD n IMGURL gives the URL of the picture the field names, FIELD n ICON the icon
of the number it holds (its URL, its image element and its size), FIELD n STYLED.8046 the text rendered as
HTML with the styling field 8046 holds (its bold word and its link come out as elements, its
markup characters as text), and the server variable HTTP_LOGIN_CHALLENGE a login challenge that
the gateway's challenge page knows; on a calendar page, FIELD CAL.id, CAL.NDX.n, FIELD-COUNT CAL
and a plain id read the calendar form the page filled, and FORM-ENABLED CALFIELDS prints the calendar
fields of a user's calendar (1) there and none (0) on the message's page. html5lib parses every page
strictly.

Usage: http_template_fields_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import datetime
import os
import re
import sys
import unittest
import urllib.parse
import warnings

import html5lib
import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE

# A styled text as the gateway's HTML reader stores it (the text and its styling, field 8046), made
# from <p>A <b>bold</b> word and <a href="http://example.com/page?a=1&amp;b=2">a link</a>.</p>
STYLED_TEXT = 'A bold word and [ http://example.com/page?a=1&b=2 ]a link.\r'
STYLING = (
    "0001000000010000000100000000000000000000000600000004000000060000005c000000000000ffffffffffffffff"
    "000000340000ffffffffffffffff0000000000000000ffffffffffffffff00000000fde90000000000000000000000d0"
    "00000000ffffffffffffffff0000ffffffff00000000ffffff00000000000000000000000001000000000000000c0001"
    "03de000500640001000000d000000000ffffffffffffffff0000ffffffff00000000ffffff0000000000000000000000"
    "0002000100000000000c000103de000500640001000000d200000000ffffffffffffffff0000ffffffff00000000ffff"
    "ff000000000000000000ffffffff0000ffffffff000a000103de000500040001000000d000000000ffffffffffffffff"
    "0000ffffffff00000000ffffff00000000000000000000000005000000000000000c000103de00050064000100000002"
    "00000000ffffffff0000000400000001ffffffff0000000a00000000ffffffff00000023000000020000000000000006"
    "00000003ffffffff0000000200000000ffffffff0000001054696d6573204e657720526f6d616e000000000200240000"
    "0002002400000020687474703a2f2f6578616d706c652e636f6d2f706167653f613d3126623d32000000000e00000003"
    "ffffffffffffffff000100000002002400000003000000010000000000000032000f00000004ffffffff000000000000"
    "0000ffffffffffffffff0000000000000000000000d000000000ffffffffffffffff0000ffffffff00000000ffffff00"
    "0000000000000000ffffffff000000000000000c000103de00050064000100000001000000d000000000ffffffffffff"
    "ffff0000ffffffff00000000ffffff000000000000000000ffffffff000100000000000c000103de0005006400010000"
    "0003000000d000000400ffffffffffffffff0000ffffffff00000000ffffff000000000000000000ffffffff00000000"
    "0000000c000103de000500640001"
)

# The message form's template in place of the site's: the fields the test gives the message.
MESSAGE = """<X-MG-WHITESPACE STRIP><!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Fields</title></head><body>
<img id="picture" src="<X-MG-FIELD 9101 IMGURL>" alt="">
<img id="hostile" src="<X-MG-FIELD 9104 IMGURL>" alt="">
<p id="icon-url"><X-MG-FIELD 9102 ICON.SMALLURL></p>
<p id="icon-html"><X-MG-FIELD 9102 ICON.HTML></p>
<p id="icon-width"><X-MG-FIELD 9102 ICON.WIDTH></p>
<p id="icon-height"><X-MG-FIELD 9102 ICON.HEIGHT></p>
<div id="styled"><X-MG-FIELD 9103 STYLED.8046></div>
<div id="unstyled"><X-MG-FIELD 9104 STYLED.8047></div>
<p id="challenge"><!--#echo var="HTTP_LOGIN_CHALLENGE"--></p>
<p id="calfields"><X-MG-FORM-ENABLED CALFIELDS></p>
</body></html>
"""

# The month view's template in place of the site's: values of the calendar form.
MONTH = """<X-MG-WHITESPACE STRIP><!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Month</title></head><body>
<p id="date"><X-MG-FIELD CAL.1400 NUMBER,u></p>
<p id="first-cell"><X-MG-FIELD CAL.1000 NUMBER,u></p>
<p id="range-end-plain"><X-MG-FIELD 3009 NUMBER,u></p>
<p id="range-end"><X-MG-FIELD CAL.3009 NUMBER,u></p>
<p id="second-cell"><X-MG-FIELD CAL.1001 NUMBER,u></p>
<p id="first-value"><X-MG-FIELD CAL.NDX.0 NUMBER,u></p>
<p id="count"><X-MG-FIELD-COUNT CAL></p>
<p id="cells"><X-MG-FIELD-COUNT CAL.1000></p>
<p id="base-exists"><X-MG-FIELD BASE.3009 EXISTS></p>
<p id="missing"><X-MG-FIELD CAL.9999 EXISTS></p>
<p id="calfields"><X-MG-FORM-ENABLED CALFIELDS></p>
</body></html>
"""


def seed_number(fixture, name):
    """The store number of the seeded object of that name."""
    with open(fixture, encoding="utf-8") as f:
        for line in f:
            w = line.rstrip("\n").split(" ", 4)
            if w[0] == "object" and len(w) == 5 and w[4] == name:
                return w[1]
    raise AssertionError("no object %r in the seed" % name)


class TemplateFields(web_case.WebCase):
    PREFIX = "zaruvevu-tfields"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.message = seed_number(web_case.ARGS[3], "Quarterly report")
        for line in ("9101 0 text logo.gif", "9102 0 long 2", "9103 0 text " + STYLED_TEXT,
                     "8046 0 hex " + STYLING, '9104 0 text x.gif"><script>alert(1)</script>'):
            cls.stack.set("field %s %s" % (cls.message, line))
        cls.put_template("141", MESSAGE)
        cls.put_template("-158", MONTH)

    def get(self, path, auth=("demo", "demo-pass")):
        return requests.get(self.base + path, auth=auth, headers={"Host": HOST}, verify=False,
                            allow_redirects=False, timeout=60 * SCALE)

    def page(self, path):
        r = self.get(path)
        self.assertEqual(r.status_code, 200, (path, r.text[:300]))
        return r, html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)

    def message_path(self):
        """The message's page: the link of its row in its folder's listing."""
        r = self.get("/Login/Web/Samples/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        for a in doc.findall(".//tbody/tr/td[@class='name']/a"):
            if "".join(a.itertext()) == "Quarterly report":
                return urllib.parse.urlsplit(urllib.parse.urljoin(self.base + "/Login/Web/Samples/", a.get("href"))).path
        self.fail("no row of the message")

    def wait_for_template(self, path, marker):
        """The page once the gateway has the test's template (it follows the change notice)."""
        def ready():
            r = self.get(path)
            return r.status_code == 200 and marker in r.text
        self.stack.wait_for(ready, 30, "the test's template on " + path)

    def test_message_fields(self):
        path = self.message_path()
        self.wait_for_template(path, 'id="styled"')
        r, doc = self.page(path)
        # A picture of the site's images, over plain HTTP (shared content may be) on this TLS page.
        self.assertEqual(doc.find(".//img[@id='picture']").get("src"), "http://%s:%d/Images/logo.gif" % (HOST, self.port))
        # The hostile name stays inside the attribute: no element, no handler.
        self.assertNotIn("<script>alert(1)", r.text)
        self.assertEqual(doc.findall(".//script"), [])
        hostile = doc.find(".//img[@id='hostile']").get("src")
        self.assertEqual(urllib.parse.urlsplit(hostile).path, "/Images/x.gif%22%3E%3Cscript%3Ealert%281%29%3C/script%3E")
        self.assertNotIn('"', hostile)
        self.assertEqual(doc.find(".//p[@id='icon-url']").text, "/Icons/s2")
        # The size of the icon set's message icon.
        self.assertEqual((doc.find(".//p[@id='icon-width']").text, doc.find(".//p[@id='icon-height']").text), ("16", "16"))
        icon = doc.find(".//p[@id='icon-html']/img")
        self.assertIsNotNone(icon, r.text)
        self.assertEqual(icon.get("src"), "/Icons/2")
        # The icon's URL answers with a picture.
        got = self.get(icon.get("src"))
        self.assertEqual(got.status_code, 200, icon.get("src"))
        self.assertTrue(got.headers["Content-Type"].startswith("image/"), got.headers["Content-Type"])
        # The styled text: its bold word and its link as elements, its text whole.
        styled = doc.find(".//div[@id='styled']")
        bold = ["".join(b.itertext()) for b in styled.iter("b")]
        self.assertEqual(bold, ["bold"], r.text)
        links = [(a.get("href"), "".join(a.itertext())) for a in styled.iter("a")]
        self.assertEqual(links, [("http://example.com/page?a=1&b=2", "a link")], r.text)
        text = " ".join("".join(styled.itertext()).split())
        self.assertEqual(text, "A bold word and a link.", r.text)
        # A field without styling: its text as text.
        self.assertEqual("".join(doc.find(".//div[@id='unstyled']").itertext()), 'x.gif"><script>alert(1)</script>')
        # A login challenge the gateway holds: its challenge page answers the picture for it, and
        # a made-up one is sent elsewhere.
        challenge = doc.find(".//p[@id='challenge']").text
        self.assertRegex(challenge, r"^\[[0-9a-f]{8}-[0-9a-f]{8}\]$")
        self.assertEqual(self.get("/__Challenge/" + urllib.parse.quote(challenge), auth=None).status_code, 200)
        self.assertEqual(self.get("/__Challenge/%5B00000001-00000002%5D", auth=None).status_code, 302)
        # A message of a mail folder has no calendar fields.
        self.assertEqual(doc.find(".//p[@id='calfields']").text, "0")

    def test_calendar_form(self):
        path = "/Login/Calendar/?View=month&Date=20261215"
        self.wait_for_template(path, 'id="cells"')
        r, doc = self.page(path)
        value = {p.get("id"): p.text for p in doc.iter("p")}
        epoch = datetime.datetime(1904, 1, 1)
        shown = epoch + datetime.timedelta(seconds=int(value["date"]))
        self.assertLessEqual(abs(shown - datetime.datetime(2026, 12, 15)), datetime.timedelta(days=1), value)
        first = epoch + datetime.timedelta(seconds=int(value["first-cell"]))
        # Six weeks from the Sunday on or before the first of December 2026 (a Tuesday).
        self.assertLessEqual(abs(first - datetime.datetime(2026, 11, 29)), datetime.timedelta(days=1), value)
        # A plain id the container's own form does not hold: the calendar form's.
        self.assertEqual(value["range-end-plain"], value["range-end"])
        self.assertGreater(int(value["range-end"]), int(value["first-cell"]) + 41 * 86400, value)
        self.assertEqual(int(value["second-cell"]) - int(value["first-cell"]), 86400, value)
        self.assertEqual(value["first-value"], value["first-cell"])  # the lowest id first
        self.assertEqual(value["cells"], "1")
        self.assertGreaterEqual(int(value["count"]), 42 + 6, value)
        self.assertEqual(value["base-exists"], "0")  # BASE. reads the container's own form only
        self.assertEqual(value["missing"], "0")
        # The form of a user's own calendar has its calendar fields.
        self.assertEqual(value["calfields"], "1")
        # The calendar's URL with no view: the default view the request names ("defaultcalview")
        # is the month (the site's header-match rules leave it); without it another page.
        r, doc = self.page("/Login/Calendar/?defaultcalview=158&Date=20261215")
        self.assertEqual({p.get("id"): p.text for p in doc.iter("p")}["date"], value["date"], r.text[:300])
        r = self.get("/Login/Calendar/?Date=20261215")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertNotIn('id="cells"', r.text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
