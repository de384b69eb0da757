#!/usr/bin/env python3
"""Paged folder listings end to end, from the project's list templates: the 1,000 messages of
"Bench" come 50 to a page; following the next links from the first page with requests (each page
parsed strictly by html5lib) reaches every page once, shows each message exactly once, and the
union of the pages is the folder's listing; the previous links lead back the same way. The page
heads tell the page number, the page count and the folder's counts (NUMITEMS). Pages asked for
outside the listing (a negative, huge or non-numeric start, a start past the end) show the nearest
page there, and curl reads the same first page.

Usage: http_tags_paging_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import sys
import unittest
import urllib.parse
import warnings

import html5lib
import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE
BENCH = "/Login/Web/Bench/"
BENCH_NAME = re.compile(r"Bench message (\d+) of thread (\d+)")
MESSAGES = 1000
PAGE = 50


class PagedListing(web_case.WebCase):
    PREFIX = "zaruvevu-paging"

    def page(self, s, path):
        """The page at path parsed strictly: its nav element's data, its next and previous links
        (None when there is none) and the names of its entries (the parent entry left out)."""
        r = s.get(self.base + path, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                  allow_redirects=False, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 200, (path, r.text[:300]))
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        nav = doc.find(".//nav[@id='pages']")
        self.assertIsNotNone(nav, r.text[:600])
        links = {a.get("rel"): a.get("href") for a in nav.findall("a")}
        names = []
        for tr in doc.findall(".//tbody/tr"):
            cells = {td.get("class").split()[0]: td for td in tr.findall("td")}
            name = "".join(cells["name"].find("a").itertext())
            if name != "..":
                names.append(name)
        return dict(nav.attrib), links.get("next"), links.get("prev"), names

    def walk(self, s, start, rel):
        """The pages met by following the links of rel ("next" or "prev") from start."""
        pages = []
        path = start
        for _ in range(MESSAGES // PAGE + 5):
            data, nxt, prev, names = self.page(s, path)
            pages.append((path, data, names))
            link = nxt if rel == "next" else prev
            if link is None:
                return pages
            # The link is the folder's own path with the page's range.
            url = urllib.parse.urlsplit(urllib.parse.urljoin(self.base + path, link))
            self.assertEqual(url.path, BENCH, link)
            path = url.path + "?" + url.query
        self.fail("the %s links from %s did not end" % (rel, start))

    def test_next_links_show_each_message_once(self):
        with requests.Session() as s:
            pages = self.walk(s, BENCH, "next")
            self.assertEqual(len(pages), MESSAGES // PAGE, [p[0] for p in pages])
            seen = []
            for number, (path, data, names) in enumerate(pages, 1):
                self.assertEqual(len(names), PAGE, path)
                self.assertEqual(data["data-page"], str(number), (path, data))
                self.assertEqual(data["data-pages"], str(MESSAGES // PAGE), (path, data))
                self.assertEqual(data["data-start"], str((number - 1) * PAGE + 1), (path, data))
                self.assertEqual(data["data-end"], str(number * PAGE), (path, data))
                self.assertEqual(data["data-entries"], str(MESSAGES), (path, data))
                seen += names
            self.assertEqual(len(seen), len(set(seen)), "a message on two pages")
            numbers = sorted(int(BENCH_NAME.fullmatch(n).group(1)) for n in seen)
            self.assertEqual(numbers, list(range(1, MESSAGES + 1)))
            # Backwards from the last page: the same pages in the reverse order.
            back = self.walk(s, pages[-1][0], "prev")
            self.assertEqual([names for _, _, names in back], [names for _, _, names in reversed(pages)])

    def test_the_folders_counts(self):
        with requests.Session() as s:
            data, nxt, prev, _ = self.page(s, BENCH)
            self.assertIsNone(prev)
            self.assertIsNotNone(nxt)
            # Every third message of the seed is unread; other tests may have read a few.
            unread = int(data["data-unread"])
            self.assertLessEqual(unread, (MESSAGES + 2) // 3)
            self.assertGreater(unread, (MESSAGES + 2) // 3 - 50)

    def test_pages_outside_the_listing(self):
        with requests.Session() as s:
            _, _, _, first = self.page(s, BENCH)
            _, _, _, last = self.page(s, BENCH + "?Lower=951-1000")
            cases = [("Lower=-1", first, "1"), ("Lower=99999999999-99999999999", first, "1"), ("Lower=abc", first, "1"),
                     ("Lower=0-0", first, "1"), ("Lower=5001-5050", last, "20"),
                     # A range the request gives is its page: one row, the thousandth page of one.
                     ("Lower=1000-1000", last[-1:], "1000"),
                     ("Lower=%2D5-10", first, "1")]
            for query, want, number in cases:
                with self.subTest(query):
                    data, nxt, prev, names = self.page(s, BENCH + "?" + query)
                    self.assertEqual(names, want)
                    self.assertEqual(data["data-page"], number)
            data, nxt, prev, _ = self.page(s, BENCH + "?Lower=951-1000")
            self.assertIsNone(nxt)
            self.assertIsNotNone(prev)

    def test_curl_reads_the_first_page(self):
        code, out, err = self.curl("-u", "demo:demo-pass", self.base + BENCH)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.status(out), 200, out[:300])
        self.assertIn('data-page="1"', out)
        self.assertIn('data-pages="%d"' % (MESSAGES // PAGE), out)
        self.assertEqual(len(re.findall(r">Bench message \d+ of thread \d+</a></td>", out)), PAGE)


if __name__ == "__main__":
    unittest.main()
