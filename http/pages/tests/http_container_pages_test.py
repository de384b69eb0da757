#!/usr/bin/env python3
"""Container and form pages end to end on the seed: the directory page lists the seed's users
through the project's directory templates (every page parsed strictly by html5lib); with templates
off a contact answers as a vCard that vobject reads and a calendar entry as iCalendar that
icalendar reads (a matching If-None-Match answers 304 without a body);
a link redirects to its http URL or a path of the site, and one whose text is a script, another
scheme, a header line of its own or 4 KB long is not followed; a directory key of 1 KB is refused;
a folder's search page posts a search whose hits show through the project's hit templates, and a
search with every field empty or a body that is no form is answered with an error; a search posted
in another character set finds the same hits; an item's history is listed through the project's
history templates; a RAD form sends the browser to its first window.

Usage: http_container_pages_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import html
import os
import re
import signal
import sys
import unittest
import urllib.parse
import warnings

import html5lib
import icalendar
import requests
import vobject

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE
DEMO = ("demo", "demo-pass")
# The seed's header-match rules, and the rule this test adds: "X-Templates: off" turns the site's
# templates off for the request.
SEED_HEADERMATCH = ("# Header-match rules of every site.\\n*: if X-Allow-Trace == \"yes\" set allowhttptrace 1\\n"
                    "*: if Authorization == \"^OAuth\" set addauthmodes Browser_OAuth\\n")
NO_TEMPLATES = SEED_HEADERMATCH + "*: if X-Templates == \"off\" set templates None\\n"
MAILBOX = 301  # demo's mailbox


def parse_strictly(case, data, what):
    parser = html5lib.HTMLParser(strict=True)
    try:
        return parser.parse(data)
    except html5lib.html5parser.ParseError as e:
        case.fail("%s does not parse: %s\n%s" % (what, e, data[:1500]))


class ContainerPages(web_case.WebCase):
    PREFIX = "zaruvevu-pages"

    def get(self, path, headers=None, auth=DEMO, **kw):
        return requests.get(self.base + path, headers=dict({"Host": HOST}, **(headers or {})), auth=auth,
                            verify=False, allow_redirects=False, timeout=60 * SCALE, **kw)

    def reload_rules(self, text, settled):
        self.stack.set("rule HeaderMatch|%s" % text)
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_for(settled, 60 * SCALE, "the changed HeaderMatch to take effect")

    def test_directory_page_lists_the_users_through_the_project_templates(self):
        for path, auth in (("/__Directory/__Lookup?Srch=o", None), ("/Login/__Directory/__Lookup?Srch=o", DEMO)):
            with self.subTest(path=path):
                r = self.get(path, auth=auth)
                self.assertEqual(r.status_code, 200, r.text[:600])
                doc = parse_strictly(self, r.content, path)
                ns = {"h": "http://www.w3.org/1999/xhtml"}
                self.assertIsNotNone(doc.find(".//h:form[@id='directory-search']", ns), r.text[:800])
                rows = doc.findall(".//h:table[@id='people']//h:tr[@class='person']", ns)
                names = ["".join(row.find("h:td[@class='name']", ns).itertext()) for row in rows]
                for name in ("bob", "carol", "demo"):
                    self.assertIn(name, names, r.text[:2000])
                links = [row.find("h:td[@class='name']/h:a", ns).get("href") for row in rows]
                self.assertIn("/~demo/", links)
                self.assertTrue(all(row.get("data-cid", "").isdigit() for row in rows), r.text[:2000])
        # Nobody found: the no-match row, and the page still parses.
        r = self.get("/__Directory/__Lookup?Srch=" + urllib.parse.quote("zz-nobody-zz"), auth=None)
        self.assertEqual(r.status_code, 200, r.text[:600])
        doc = parse_strictly(self, r.content, "a search without matches")
        ns = {"h": "http://www.w3.org/1999/xhtml"}
        self.assertIsNotNone(doc.find(".//h:tr[@id='nomatch']", ns), r.text[:1500])
        self.assertEqual(doc.findall(".//h:tr[@class='person']", ns), [])
        # A key of 1 KB is longer than the directory takes: refused, not searched cut short.
        r = self.get("/__Directory/__Lookup?Srch=" + "k" * 1024, auth=None)
        self.assertIn(r.status_code, (400, 414), r.text[:600])
        r = self.get("/__Directory/__Lookup?Srch=" + "k" * 300, auth=None)
        self.assertEqual(r.status_code, 400, r.text[:600])

    def test_contacts_and_entries_without_templates(self):
        def vcard_served():
            r = self.get("/Login/Contacts/Erin%20Example", headers={"X-Templates": "off"})
            return r.status_code == 200 and r.headers.get("Content-Type", "").startswith("text/vcard")
        self.reload_rules(NO_TEMPLATES, vcard_served)
        self.addCleanup(self.reload_rules, SEED_HEADERMATCH, lambda: not vcard_served())
        r = self.get("/Login/Contacts/Erin%20Example", headers={"X-Templates": "off", "Accept-Encoding": "identity"})
        self.assertEqual(r.headers["Content-Type"], "text/vcard; charset=UTF-8")
        self.assertEqual(int(r.headers["Content-Length"]), len(r.content))
        card = vobject.readOne(r.content.decode("utf-8"))
        self.assertEqual(card.fn.value, "Erin Example")
        self.assertEqual(card.version.value, "3.0")
        self.assertEqual(card.n.value.family, "Example")
        self.assertIn("erin@work.example", [e.value for e in card.contents.get("email", [])])
        # "*" matches any current entity: the client's copy need not be sent again.
        again = self.get("/Login/Contacts/Erin%20Example", headers={"X-Templates": "off", "If-None-Match": "*"})
        self.assertEqual(again.status_code, 304, again.text[:300])
        self.assertEqual(again.content, b"")
        other = self.get("/Login/Contacts/Erin%20Example", headers={"X-Templates": "off", "If-None-Match": '"x"'})
        self.assertEqual(other.status_code, 200)
        # The group: a vCard 4.0 of kind group with its members.
        r = self.get("/Login/Contacts/Demo%20friends", headers={"X-Templates": "off"})
        self.assertEqual(r.status_code, 200, r.text[:300])
        group = vobject.readOne(r.content.decode("utf-8"))
        self.assertEqual(group.version.value, "4.0")
        self.assertEqual(group.kind.value.lower(), "group")
        # A calendar entry as iCalendar.
        r = self.get("/Login/Work%20calendar/Design%20review", headers={"X-Templates": "off"})
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(r.headers["Content-Type"], "text/calendar; charset=UTF-8")
        cal = icalendar.Calendar.from_ical(r.content)
        events = [c for c in cal.walk() if c.name == "VEVENT"]
        self.assertEqual([str(e["SUMMARY"]) for e in events], ["Design review"])
        self.assertIsNotNone(events[0].get("RRULE"))
        # With the templates on, the contact is the site's form page.
        r = self.get("/Login/Contacts/Erin%20Example")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertTrue(r.headers["Content-Type"].startswith("text/html"), r.headers)
        parse_strictly(self, r.content, "the contact's form page")

    def test_a_link_redirects_only_to_a_web_location(self):
        cases = (("http://demo.example/", (302, "http://demo.example/")),
                 ("www.example.com/path", (302, "https://www.example.com/path")),
                 ("/Login/Mailbox/", (302, "/Login/Mailbox/")),
                 ("www.example.com/a b?c", (404, None)),
                 ("javascript:alert(document.cookie)", (404, None)),
                 ("http://x.example/\r\nSet-Cookie: stolen=1", (404, None)),
                 ("ftp://files.example/", (404, None)),
                 ("//evil.example/", (404, None)),
                 ("http://x.example/" + "a" * 4096, (404, None)))
        for n, (text, want) in enumerate(cases):
            with self.subTest(text=text[:40]):
                # A link of demo's mailbox (status 0x200: opened as the URL of its field 8012).
                subject = "Link %d of the pages test" % n
                link_id = int(self.stack.set("message %d %s" % (MAILBOX, subject)).split()[1])
                self.stack.set("field %d 8012 -1 hex %s" % (link_id, text.encode().hex()))
                self.stack.set("status %d 0x200" % link_id)
                r = self.get("/Login/Mailbox/" + urllib.parse.quote(subject))
                self.assertEqual((r.status_code, r.headers.get("Location")), want, r.text[:300])
                self.assertNotIn("stolen", r.cookies.keys())
                self.assertFalse(any("stolen" in v for v in r.headers.values()), r.headers)
                if want[0] == 302:
                    self.assertEqual(r.content, b"")
                else:
                    # The refusal does not carry the link on.
                    self.assertNotIn(text[:20].encode(), r.content)
    def test_a_search_posted_from_the_search_page_shows_its_hits(self):
        ns = {"h": "http://www.w3.org/1999/xhtml"}
        r = self.get("/Login/Mailbox/__Search")
        self.assertEqual(r.status_code, 200, r.text[:600])
        form = parse_strictly(self, r.content, "the search page").find(".//h:form[@id='search']", ns)
        self.assertIsNotNone(form, r.text[:1500])
        action = urllib.parse.urljoin(self.base + "/Login/Mailbox/__Search", form.get("action"))
        # The seed's "Quarterly figures" in demo's mailbox, found by a word of its subject.
        r = requests.post(action, data={"srch": "Quarterly"}, headers={"Host": HOST}, auth=DEMO, verify=False,
                          allow_redirects=False, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 200, r.text[:800])
        doc = parse_strictly(self, r.content, "the hits")
        hits = doc.findall(".//h:ol[@id='hits']/h:li[@class='hit']/h:a", ns)
        self.assertEqual(["".join(a.itertext()) for a in hits], ["Quarterly figures"], r.text[:2000])
        self.assertEqual(len(doc.findall(".//h:ol[@id='hits']/h:li[@class='folder']", ns)), 1, r.text[:2000])
        hit = self.get(urllib.parse.urlsplit(urllib.parse.urljoin(action, hits[0].get("href"))).path)
        self.assertEqual(hit.status_code, 200, hits[0].get("href"))
        self.assertIn("Quarterly figures", hit.text)
        # The same search as a query of the URL.
        r = self.get("/Login/Mailbox/__Search?srch=Quarterly")
        self.assertEqual(r.status_code, 200, r.text[:800])
        self.assertIn(">Quarterly figures</a>", r.text)
        # Nothing matches: an empty list, and the page parses.
        r = self.get("/Login/Mailbox/__Search?srch=" + urllib.parse.quote("zz-no-such-words-zz"))
        self.assertEqual(r.status_code, 200, r.text[:800])
        doc = parse_strictly(self, r.content, "a search without hits")
        self.assertEqual(doc.findall(".//h:li[@class='hit']", ns), [])

    def test_a_search_posted_in_another_character_set_finds_the_same_hits(self):
        # The seed's "Größe und Maß.txt" in demo's DAV folder, searched for by "Größe" as a page in
        # UTF-8, Latin-1 and windows-1252 posts it: the content type's charset, or a Charset field
        # before the text, names the set.
        ns = {"h": "http://www.w3.org/1999/xhtml"}
        url = self.base + "/Login/DAV/__Search"
        word = "Größe"
        posts = (
            ("UTF-8", "srch=" + urllib.parse.quote(word.encode("utf-8")), "application/x-www-form-urlencoded"),
            ("Latin-1 by the content type", "srch=" + urllib.parse.quote(word.encode("latin-1")),
             "application/x-www-form-urlencoded; charset=ISO-8859-1"),
            ("windows-1252 by a Charset field", "Charset=windows-1252&srch=" + urllib.parse.quote(word.encode("cp1252")),
             "application/x-www-form-urlencoded"),
        )
        seen = {}
        for label, body, ctype in posts:
            with self.subTest(post=label):
                r = requests.post(url, data=body, headers={"Host": HOST, "Content-Type": ctype}, auth=DEMO, verify=False,
                                  allow_redirects=False, timeout=60 * SCALE)
                self.assertEqual(r.status_code, 200, r.text[:800])
                doc = parse_strictly(self, r.content, "the hits of " + label)
                hits = ["".join(a.itertext()) for a in doc.findall(".//h:ol[@id='hits']/h:li[@class='hit']/h:a", ns)]
                seen[label] = hits
                self.assertIn("Größe und Maß.txt", hits, r.text[:2000])
        self.assertEqual(len({tuple(h) for h in seen.values()}), 1, seen)

    def test_an_items_history_is_listed_through_the_project_templates(self):
        ns = {"h": "http://www.w3.org/1999/xhtml"}
        r = self.get("/Login/Mailbox/" + urllib.parse.quote("Plain text") + "/__HISTORY")
        self.assertEqual(r.status_code, 200, r.text[:800])
        self.assertTrue(r.headers.get("Content-Type", "").startswith("text/html"), r.headers)
        doc = parse_strictly(self, r.content, "the history")
        rows = doc.findall(".//h:table[@id='history']/h:tbody/h:tr[@class='event']", ns)
        got = [(row.get("data-event"), "".join(row.find("h:td[@class='who']", ns).itertext())) for row in rows]
        # The seed's delivery history of the message, oldest first: delayed, then delivered.
        self.assertEqual(got, [("22", "elsewhere.example"), ("9", "bob@demo.example")], r.text[:2000])
        # A HEAD has the page's head and no body.
        h = requests.head(self.base + "/Login/Mailbox/" + urllib.parse.quote("Plain text") + "/__HISTORY",
                          headers={"Host": HOST}, auth=DEMO, verify=False, timeout=60 * SCALE)
        self.assertEqual(h.status_code, 200)
        self.assertEqual(h.content, b"")

    def test_a_rad_form_sends_the_browser_to_its_first_window(self):
        # The seed's "Expense app" (a RAD form) opens its windows, "Entry window" first and
        # "Approval window" second: the form's page is a redirect to the first, which shows it.
        r = self.get("/Login/Web/Forms/" + urllib.parse.quote("Expense app"))
        self.assertEqual(r.status_code, 302, r.text[:600])
        location = r.headers.get("Location", "")
        self.assertRegex(urllib.parse.urlsplit(location).path, r"^/Login/__OBJID_\d+$", r.headers)
        self.assertEqual(r.content, b"")
        window = self.get(urllib.parse.urlsplit(location).path)
        self.assertEqual(window.status_code, 200, window.text[:600])
        doc = parse_strictly(self, window.content, "the form's first window")
        ns = {"h": "http://www.w3.org/1999/xhtml"}
        self.assertEqual("".join(doc.find(".//h:title", ns).itertext()), "Entry window", window.text[:600])

    def test_bad_searches_are_answered(self):
        url = self.base + "/Login/Mailbox/__Search"
        post = lambda data, **kw: requests.post(url, data=data, auth=DEMO, verify=False, allow_redirects=False,
                                                timeout=60 * SCALE, headers=dict({"Host": HOST}, **kw.pop("headers", {})), **kw)
        # Every field empty: the core server has nothing to look for; the request is answered.
        r = post({"srch": ""})
        self.assertEqual(r.status_code, 500, r.text[:600])
        # A body that is not a form.
        r = post("srch=Quarterly", headers={"Content-Type": "text/plain"})
        self.assertEqual(r.status_code, 500, r.text[:600])
        self.assertIn("A search is read from a form's content only.", html.unescape(r.text))
        # A text with markup is shown as text, never as markup.
        r = self.get("/Login/Mailbox/__Search?srch=" + urllib.parse.quote("<script>alert(1)</script>"))
        self.assertIn(r.status_code, (200, 500), r.text[:600])
        self.assertNotIn("<script>alert(1)", r.text)
        # The gateway still searches.
        r = post({"srch": "Quarterly"})
        self.assertEqual(r.status_code, 200, r.text[:600])
        self.assertIn(">Quarterly figures</a>", r.text)


if __name__ == "__main__":
    unittest.main()
