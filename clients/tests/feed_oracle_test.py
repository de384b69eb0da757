#!/usr/bin/env python3
"""The feed reader against feedparser, and its item HTML against html5lib. Each row of the tables
is a small feed; feedcheck (the reader as a command) prints the items it reads, which must have
the titles, links and dates feedparser reads from the same text. Each hostile feed is rendered
through the item template, and html5lib's tree of every body must hold nothing that runs.

Usage: feed_oracle_test.py <feedcheck>
"""
import calendar
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

FEEDCHECK = sys.argv[1]
del sys.argv[1]

import feedparser  # noqa: E402
import html5lib  # noqa: E402

RSS1 = ('<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/">')


def rss2(items, extra=""):
    return '<?xml version="1.0" encoding="utf-8"?><rss version="2.0"%s><channel><title>T</title>%s</channel></rss>' % (
        extra, items)


def atom(entries):
    return '<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom"><title>A</title>%s</feed>' % entries


ORACLE = [
    ("RSS 2.0 dates with zones", rss2(
        "<item><title>one</title><link>http://x/1</link><pubDate>Sat, 13 Dec 2003 18:30:02 +0200</pubDate></item>"
        "<item><title>two</title><link>http://x/2</link><pubDate>Sun, 14 Dec 2003 08:00:00 EST</pubDate></item>"
        "<item><title>three</title><link>http://x/3</link><pubDate>Mon, 15 Dec 2003 23:59:59 GMT</pubDate></item>")),
    ("RSS 2.0 without a day name and with two-digit years", rss2(
        "<item><title>a</title><link>http://x/a</link><pubDate>13 Dec 2003 18:30 GMT</pubDate></item>"
        "<item><title>b</title><link>http://x/b</link><pubDate>Sat, 13 Dec 03 18:30:02 GMT</pubDate></item>")),
    ("RSS 0.91", '<rss version="0.91"><channel><title>T</title><item><title>old</title><link>http://x/o</link>'
                 "</item></channel></rss>"),
    ("RSS 1.0 with Dublin Core dates", RSS1 +
     '<channel rdf:about="http://x/"><title>C</title></channel>'
     '<item rdf:about="http://x/1"><title>r1</title><link>http://x/1</link><dc:date>2003-12-13T19:30:02+01:00</dc:date></item>'
     '<item rdf:about="http://x/2"><title>r2</title><link>http://x/2</link><dc:date>2003-12-13</dc:date></item>'
     '<item rdf:about="http://x/3"><title>r3</title><link>http://x/3</link><dc:date>2003-12-13T18:30:02.25Z</dc:date></item>'
     "</rdf:RDF>"),
    ("Atom links and dates", atom(
        '<entry><title>e1</title><link rel="self" href="http://x/self"/><link href="http://x/e1"/>'
        "<id>urn:1</id><updated>2003-12-13T18:30:02Z</updated></entry>"
        '<entry><title>e2</title><link rel="alternate" type="text/html" href="http://x/e2"/><link rel="replies" href="http://x/r"/>'
        "<id>urn:2</id><updated>2003-12-13T13:30:02-05:00</updated></entry>"
        '<entry><title type="html">e3 &amp;amp; more</title><link href="http://x/e3"/><id>urn:3</id>'
        "<updated>2003-12-13T18:30:02.123Z</updated></entry>")),
    ("titles with entities, CDATA, blanks and non-ASCII", rss2(
        "<item><title>AT&amp;T &#233;t&#xE9;</title><link>http://x/1</link></item>"
        "<item><title><![CDATA[Fish & Chips]]></title><link>\n  http://x/2  \n</link></item>"
        "<item><title>  \u00fcber \u20ac  </title><link>http://x/3</link></item>")),
    ("a Latin-1 feed", None),
    ("items without dates", rss2("<item><title>n1</title><link>http://x/n1</link></item>"
                                 '<item><title>n2</title><link>http://x/n2</link><guid isPermaLink="false">g2</guid></item>')),
    ("an item of a guid alone is passed over", rss2(
        "<item><title>kept</title><link>http://x/k</link></item><item><description>d</description></item>")),
]
LATIN1 = ('<?xml version="1.0" encoding="ISO-8859-1"?><rss version="2.0"><channel><title>L</title>'
          "<item><title>caf\xe9 cr\xe8me</title><link>http://x/l</link><pubDate>Sat, 13 Dec 2003 18:30:02 GMT</pubDate>"
          "</item></channel></rss>").encode("latin-1")

HOSTILE = [
    ("raw script in CDATA", rss2("<item><title>t</title><description><![CDATA[<script>alert(1)</script>ok]]></description></item>")),
    ("escaped script", rss2("<item><title>t</title><description>&lt;SCRIPT&gt;alert(1)&lt;/SCRIPT&gt;ok</description></item>")),
    ("double-escaped script", rss2("<item><title>t</title><description>&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;</description></item>")),
    ("numeric references", rss2("<item><title>t</title><description>&amp;#60;script&amp;#62;alert(1)&amp;#60;/script&amp;#62;</description></item>")),
    ("XHTML content", atom('<entry><title>t</title><content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">'
                           '<script>alert(1)</script><p onclick="x()">p</p><a href="javascript:alert(2)">a</a></div></content></entry>')),
    ("event attributes and script URLs", rss2(
        "<item><title>t</title><description><![CDATA[<img src=x onerror=alert(1)><a href=\" jav&#x09;ascript:alert(1)\">x</a>"
        "<a href=\"vbscript:x\">y</a><body onload=x()><svg><g onload=alert(1)/></svg><iframe src=javascript:x></iframe>"
        "<object data=x></object><embed src=\"x.svg\"><form action=\"javascript:x\"><button formaction=x>b</button></form>"
        "<div style=\"background:url(javascript:x);width:expression(alert(1))\">s</div><style>*{x:expression(1)}</style>"
        "<math><maction actiontype=statusline xlink:href=javascript:x>m</maction></math>"
        "<scr<script>ipt>alert(1)</scr</script>ipt><<script>script>alert(1)<</script>/script>"
        "<img src=\"x\" alt=\"\\\" onerror=alert(1) \\\"\">]]></description></item>")),
    ("a script link and title", rss2("<item><title>&lt;script&gt;alert(1)&lt;/script&gt;</title><link>javascript:alert(1)</link>"
                                     "<description>d</description></item>")),
    ("an enclosure", rss2('<item><title>t</title><enclosure url="javascript:alert(1)" type="image/svg+xml"/>'
                          '<enclosure url="http://x/a.mp3" type="audio/mpeg" onload="x"/></item>')),
]


def feedcheck(mode, data):
    with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        path = f.name
    try:
        return subprocess.run([FEEDCHECK, mode, path], check=True, capture_output=True, timeout=60).stdout
    finally:
        os.unlink(path)


def oracle_items(data):
    d = feedparser.parse(data if isinstance(data, bytes) else data.encode("utf-8"))
    atom_feed = d.version.startswith("atom")
    out = []
    for e in d.entries:
        parsed = (e.get("updated_parsed") or e.get("published_parsed")) if atom_feed else \
            (e.get("published_parsed") or e.get("updated_parsed"))
        out.append({"title": e.get("title"), "link": e.get("link"),
                    "date": calendar.timegm(parsed) if parsed else None})
    return out


def runs_in(html):
    found = []
    doc = html5lib.parse(html, treebuilder="etree", namespaceHTMLElements=False)
    for el in doc.iter():
        tag = el.tag if isinstance(el.tag, str) else ""
        if tag.lower() in ("script", "iframe", "object", "embed", "frame", "applet", "form", "style", "svg", "math", "base",
                           "meta", "link"):
            # The built-in template's own style sheet is the one style element allowed.
            if tag.lower() == "style" and "#description {}" not in (el.text or ""):
                found.append(tag)
            elif tag.lower() == "embed" and el.attrib.get("src"):
                found.append("embed src=" + el.attrib["src"])
            elif tag.lower() not in ("style", "embed", "meta"):
                found.append(tag)
        for name, value in el.attrib.items():
            if name.lower().startswith("on") or name.lower() in ("formaction", "style", "srcdoc", "xlink:href"):
                found.append("%s=%r" % (name, value))
            if re.sub(r"[\x00-\x20]", "", value).lower().startswith(("javascript:", "vbscript:", "data:")):
                found.append("%s=%r" % (name, value))
    return found


class FeedOracle(unittest.TestCase):
    def test_items_as_feedparser_reads_them(self):
        for name, text in ORACLE:
            data = LATIN1 if text is None else text
            with self.subTest(name):
                ours = [json.loads(l) for l in feedcheck("items", data).decode("utf-8").splitlines()]
                theirs = oracle_items(data)
                self.assertEqual(len(ours), len(theirs), "%s\nours %s\nfeedparser %s" % (name, ours, theirs))
                for o, t in zip(ours, theirs):
                    self.assertEqual(o["title"], t["title"], name)
                    self.assertEqual(o["link"], t["link"], name)
                    self.assertEqual(o["date"], t["date"], "%s: %s" % (name, o["title"]))

    def test_item_html_holds_nothing_that_runs(self):
        for name, text in HOSTILE:
            with self.subTest(name):
                bodies = [b for b in feedcheck("render", text).decode("utf-8").split("\n\x1e\n") if b.strip()]
                self.assertTrue(bodies, name)
                for body in bodies:
                    self.assertIn('<div id="title">', body, name)
                    self.assertEqual(runs_in(body), [], "%s\n%s" % (name, body))

    def test_escaped_markup_stays_text(self):
        body = feedcheck("render", HOSTILE[2][1]).decode("utf-8")
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", body)
        body = feedcheck("render", HOSTILE[3][1]).decode("utf-8")
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", body)


if __name__ == "__main__":
    unittest.main()
