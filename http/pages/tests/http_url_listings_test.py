#!/usr/bin/env python3
"""Listings that obey their URL, end to end on the seed's 1,000-message folder "Bench": every form
of a paging argument (a pane key, the lower pane's other names, a paging text given as a name, a
typed listing, a page placed on a named entry) shows the rows an unpaged listing has at those
places; a sort argument (the lower pane's, the default pane's, with a grouping) orders the rows as
the folder's names sorted; a filter text selects the rows it names; bad arguments (an item form
without a size, a start before the first row, a filter that does not read) show the first page;
validation keys, where the site requires them, serve once (403 with the missing-key message
without one, with a used one and with one never issued). Pages are read by requests and curl and parsed strictly by
html5lib.

Usage: http_url_listings_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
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
MISSING_KEY = "The form came without its validation key."


def status_of(number):
    """The seed's status word of message number: every third unread, every seventh flagged."""
    i = number - 1
    return (0x80 if i % 3 == 0 else 0) | (0x40 if i % 7 == 0 else 0)


class URLListings(web_case.WebCase):
    PREFIX = "zaruvevu-urllist"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.session = requests.Session()
        _, cls.unpaged, _ = cls.page_of(cls, "items=1-%d" % MESSAGES)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        super().tearDownClass()

    def page_of(self, query, host=HOST, status=200):
        """The Bench page of the query, parsed strictly: its nav element's data, the names of its
        entries (the parent entry left out) and the entries' links."""
        r = self.session.get(self.base + BENCH + ("?" + query if query else ""), auth=("demo", "demo-pass"),
                             headers={"Host": host}, verify=False, allow_redirects=False, timeout=120 * SCALE)
        assert r.status_code == status, (query, r.status_code, r.text[:300])
        if status != 200:
            return None, [], {}
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        nav = doc.find(".//nav[@id='pages']")
        names, links = [], {}
        for tr in doc.findall(".//tbody/tr"):
            cells = {td.get("class").split()[0]: td for td in tr.findall("td")}
            a = cells["name"].find("a")
            name = "".join(a.itertext())
            if name != "..":
                names.append(name)
                links[name] = a.get("href")
        return dict(nav.attrib), names, links

    def names(self, query):
        return self.page_of(query)[1]

    def test_the_unpaged_listing_is_the_folder(self):
        self.assertEqual(len(self.unpaged), MESSAGES)
        numbers = sorted(int(BENCH_NAME.fullmatch(n).group(1)) for n in self.unpaged)
        self.assertEqual(numbers, list(range(1, MESSAGES + 1)))

    def test_every_paging_form_shows_the_listings_rows(self):
        rows = self.unpaged[20:30]
        quote = urllib.parse.quote
        forms = ["items=21-30", "Items=21-30", "lower=21-30", "Lower=GR21-30", "21-30", "mail=21-30", "leaves=21-30",
                 "tfilter:10=21-30", "items=PTI_%s_10" % quote(rows[4]), "items=PFI_%s_10" % quote(rows[0]),
                 "items=PFI_%s_-10" % quote(rows[9]), "items=PTI_%s_OF-3_10" % quote(rows[7]),
                 "Lower=PTI_\"%s\"_10" % quote(rows[2])]
        for query in forms:
            with self.subTest(query):
                data, names, _ = self.page_of(query)
                self.assertEqual(names, rows)
                self.assertEqual((data["data-start"], data["data-end"], data["data-page"]), ("21", "30", "3"))
        # The pages of ten by their next links: each row once, in the listing's order.
        seen, query = [], "items=1-10"
        for _ in range(5):
            data, names, _ = self.page_of(query)
            seen += names
            nxt = re.search(r'<a href="[^"?]*\?([^"]*)" rel="next"', self.session.get(
                self.base + BENCH + "?" + query, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                timeout=60 * SCALE).text)
            query = nxt.group(1).replace("&amp;", "&")
        self.assertEqual(seen, self.unpaged[:50])

    def test_a_sort_orders_the_rows(self):
        by_name = sorted(self.unpaged)
        cases = [("items=21-30&ITable=8", by_name[20:30]), ("ITable=-8&items=1-10", by_name[::-1][:10]),
                 ("Table=8&items=991-1000", by_name[990:1000]), ("items=1-1000&ITable=8", by_name),
                 # The list's own order, and no sort at all, keep the listing's.
                 ("items=21-30&ITable=%2B0", self.unpaged[20:30]), ("items=21-30&ITable=0", self.unpaged[20:30])]
        for query, want in cases:
            with self.subTest(query):
                self.assertEqual(self.names(query), want)
        # Grouped by the status word (column 4) in the order of each group's first row.
        groups = {}
        for name in by_name:
            groups.setdefault(status_of(int(BENCH_NAME.fullmatch(name).group(1))), []).append(name)
        grouped = [n for g in groups.values() for n in g]
        self.assertEqual(self.names("ITable=8_4&items=1-1000"), grouped)
        self.assertEqual(self.names("ITable=8_4&items=101-120"), grouped[100:120])
        # A sort asked for by one request does not stay for the next on the connection.
        self.assertEqual(self.names("items=21-30"), self.unpaged[20:30])

    def test_filters_select_their_rows(self):
        thread3 = [n for n in self.unpaged if n.endswith(" of thread 3")]
        self.assertEqual(len(thread3), 10)
        q = urllib.parse.quote
        cases = [("IColFilter=" + q("7_[of thread 3$]"), thread3),
                 ("ColFilter=" + q("7_[of thread 3$]") + "&items=3-5", thread3[2:5]),
                 # A pattern in double quotes holds a "]" of its own.
                 ("IColFilter=" + q('7_~["MESSAGE 2[0-9] of"]'),
                  [n for n in self.unpaged if re.search(r"message 2\d of", n)]),
                 ("IColFilter=" + q("7_[thread 3$] | 7_(Bench message 999 of thread 100)"),
                  [n for n in self.unpaged if n.endswith(" of thread 3") or n == "Bench message 999 of thread 100"]),
                 ("IColFilter=" + q("7_[of thread 3$]") + "&ITable=-8", sorted(thread3, reverse=True))]
        for query, want in cases:
            with self.subTest(query):
                data, names, _ = self.page_of(query)
                self.assertEqual(names, want)
                if "items=" not in query:
                    self.assertEqual(data["data-pages"], "1")
        # A text that does not read, and an empty one, filter nothing.
        for query in ("IColFilter=" + q("(7_(a)"), "IColFilter=" + q("[((((("), "IColFilter=",
                      "IColFilter=" + q("8_[a*]{1000}")):
            with self.subTest(query):
                self.assertEqual(self.names(query), self.unpaged[:50])
        # The next request on the cached folder lists it whole again.
        data, names, _ = self.page_of("")
        self.assertEqual(data["data-pages"], "20")

    def test_bad_paging_shows_the_first_page(self):
        first = self.unpaged[:50]
        for query in ("items=PTI_x", "items=PTI_x_0", "items=PFI_%s" % urllib.parse.quote(self.unpaged[7]),
                      "items=PTI_" + "x" * 300 + "_0", "items=-1-10", "Lower=%2D1", "items=0-0", "PTI_x", "PFI_"):
            with self.subTest(query):
                data, names, _ = self.page_of(query)
                self.assertEqual(names, first)
                self.assertEqual(data["data-page"], "1")
        # An argument of 8 KB is refused or read, never the end of the server.
        r = self.session.get(self.base + BENCH + "?tfilter:" + "F" * 8192 + "=1-5", auth=("demo", "demo-pass"),
                             headers={"Host": HOST}, verify=False, timeout=60 * SCALE)
        self.assertIn(r.status_code, (200, 400, 414), r.text[:200])
        self.assertEqual(self.names("items=1-3"), self.unpaged[:3])

    def test_curl_reads_the_same_rows(self):
        code, out, err = self.curl("-u", "demo:demo-pass", self.base + BENCH + "?items=21-30&ITable=8")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.status(out), 200, out[:300])
        self.assertEqual(re.findall(r">(Bench message \d+ of thread \d+)</a></td>", out), sorted(self.unpaged)[20:30])

    def key(self, host):
        r = self.session.get(self.base + "/Login/__GetVKey", auth=("demo", "demo-pass"), headers={"Host": host},
                             verify=False, timeout=30 * SCALE)
        self.assertEqual(r.status_code, 200, r.text[:200])
        self.assertRegex(r.text, r"^[0-9A-F]{8}$")
        return r.text

    def unread(self, link, host, key=None):
        query = "Unread=0" + ("&VKey=" + key if key else "")
        r = self.session.get(self.base + BENCH + link + "?" + query, auth=("demo", "demo-pass"), headers={"Host": host},
                             verify=False, allow_redirects=False, timeout=30 * SCALE)
        return r.status_code, r.text

    def test_validation_keys_serve_once(self):
        _, _, links = self.page_of("items=1-5")
        link = links[self.unpaged[0]]
        # Without the requirement an operation needs no key.
        self.assertEqual(self.unread(link, HOST)[0], 204)
        self.addCleanup(self.require_keys, None)
        self.require_keys(True)
        status, body = self.unread(link, HOST)
        self.assertEqual(status, 403)
        self.assertIn(MISSING_KEY, body)
        key = self.key(HOST)
        self.assertEqual(self.unread(link, HOST, key)[0], 204)
        # Used once: the same key again is refused.
        status, body = self.unread(link, HOST, key)
        self.assertEqual(status, 403)
        self.assertIn(MISSING_KEY, body)
        # (A key of another site is refused too; the seed's second site has no logins to issue
        # one, so that case is the unit tests'.) A key that was never issued.
        self.assertEqual(self.unread(link, HOST, "0BADC0DE")[0], 403)


if __name__ == "__main__":
    unittest.main()
