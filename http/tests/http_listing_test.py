#!/usr/bin/env python3
"""Folder listings from the project's list templates end to end: the demo user's mailbox and the
folders below "Web" are listed row by row (name, date, icon, link), html5lib parses each page
strictly, every folder link answers 200 and every other link reaches its object, the pane of
"Bench" (1,000 entries) lists each entry once with its status marks, a next-in-thread link unless
the thread is known to end there (next and previous in thread lead through the entry's whole
thread, each message once, and end at its ends), and the folder's path, and a heading and a cell
for every column of its schema, names holding markup come back encoded, a folder with a stored
schema and layout ("Columns") shows its columns in the stored order with their titles and its
pane's font, size, colour and grid, and headless chromium draws a listing, and the stored layout
differently.

Usage: http_listing_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import imaplib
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


BENCH_NAME = re.compile(r"Bench message (\d+) of thread (\d+)")


def walked_thread(names):
    """The thread whose links the thread walk follows: the middle one of the threads whose ten
    messages are all among names (the page's entries); None when there is none."""
    threads = {}
    for n in names:
        m = BENCH_NAME.fullmatch(n)
        if m:
            threads.setdefault(int(m.group(2)), []).append(n)
    whole = [t for t, members in sorted(threads.items()) if len(members) == 10]
    return whole[len(whole) // 2] if whole else None


class Listings(web_case.WebCase):
    PREFIX = "zaruvevu-listing"

    @classmethod
    def setUpClass(cls):
        # The IMAP4 server on a port of the class's own: a flag an IMAP4 client sets is read back
        # from the listing.
        cls.imap_port = web_case.harness.free_port()
        cls.SETTINGS = ("listener IMAP4.plain_port %d" % cls.imap_port,)
        super().setUpClass()

    def get(self, path):
        return requests.get(self.base + path, auth=("demo", "demo-pass"),
                            headers={"Host": HOST, "Accept": web_case.BROWSER_ACCEPT}, verify=False,
                            allow_redirects=False, timeout=60 * SCALE)

    def rows(self, path, senders=None):
        """The page at path parsed strictly: its heading and its rows as (icon, name, href, date,
        size); with senders (a dict), the sender's cell of each row by its name too."""
        r = self.get(path)
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(r.headers["Content-Type"].split(";")[0], "text/html")
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        rows = []
        for tr in doc.findall(".//tbody/tr"):
            cells = {td.get("class"): td for td in tr.findall("td")}
            a = cells["name"].find("a")
            img = cells["icon"].find("img")
            rows.append((img.get("alt"), "".join(a.itertext()), a.get("href"), cells["date"].text or "",
                         cells["size"].text or ""))
            if senders is not None:
                senders[rows[-1][1]] = cells["from"].text or ""
        return doc.find(".//h1").text, rows

    def follow(self, page, href):
        url = urllib.parse.urljoin(self.base + page, href)
        return self.get(urllib.parse.urlsplit(url).path)

    def test_mailbox_and_subfolders(self):
        cases = [
            ("/Login/Mailbox/", "Mailbox", {"Plain text", "Styled text"}, True),
            ("/Login/Web/", "Web", {"Views", "Samples", "Notices", "Bench"}, True),
            ("/Login/Web/Samples/", "Samples", {"Quarterly report", "Newsletter in HTML"}, True),
        ]
        for path, title, names, parent in cases:
            with self.subTest(path):
                heading, rows = self.rows(path)
                self.assertEqual(heading, title)
                got = {r[1] for r in rows}
                self.assertTrue(names <= got, (names, got))
                self.assertEqual(rows[0][1] == "..", parent, rows[0])
                for icon, name, href, date, size in rows:
                    self.assertIn(icon, ("folder", "message", "document", "parent"), name)
                    if name != "..":
                        self.assertRegex(date, r"^20\d\d-\d\d-\d\d \d\d:\d\d$", name)
                        # A folder has no size; an item's is in kilobytes.
                        self.assertRegex(size, r"^$" if icon == "folder" else r"^\d+ KB$", name)
                    else:
                        # The parent entry has no date or size of its own.
                        self.assertEqual((date, size), ("", ""), rows[0])
                    answer = self.follow(path, href)
                    if icon in ("folder", "parent"):
                        self.assertTrue(href.endswith("/"), href)
                        self.assertEqual(answer.status_code, 200, (name, href, answer.text[:200]))
                    else:
                        # The link reads back to its object's page; two messages of the seed
                        # have forms (90, 161) that the project has no template of its own for:
                        # they are shown by the default item template (95).
                        self.assertEqual(answer.status_code, 200, (name, href, answer.text[:200]))
                        if name in ("Quarterly figures", "Invitation: Design review"):
                            self.assertIn('data-template="95"', answer.text, name)

    def test_a_message_row_shows_its_sender_date_and_size(self):
        """A mailbox row names the message's sender and is dated as the message (the day IMAP4's
        INTERNALDATE tells too), its size in kilobytes."""
        senders = {}
        _, rows = self.rows("/Login/Mailbox/", senders)
        by_name = {r[1]: r for r in rows}
        for name, sender, date in (("Plain text", "alice", "2026-01-01 00:00"), ("Styled text", "bob", "2026-01-02 00:00"),
                                   ("HTML newsletter", "news@example.org", "2026-01-04 00:00")):
            with self.subTest(name):
                self.assertEqual((senders[name], by_name[name][3], by_name[name][4]), (sender, date, "1 KB"))
        self.stack.wait_listening(self.imap_port, "the IMAP4 listener")
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30 * SCALE)
        self.addCleanup(imap.logout)
        imap.login("demo", "demo-pass")
        imap.select("INBOX", readonly=True)
        typ, data = imap.search(None, "SUBJECT", '"Plain text"')
        typ, data = imap.fetch(data[0].split()[0], "(INTERNALDATE)")
        self.assertIn(b'INTERNALDATE "01-Jan-2026', data[0])

    def status_marks(self, path, name):
        """The classes and titles of the status cell's marks on the row of that name."""
        r = self.get(path)
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        for tr in doc.findall(".//tbody/tr"):
            cells = {td.get("class").split()[0]: td for td in tr.findall("td")}
            if "".join(cells["name"].find("a").itertext()) == name:
                return [(span.get("class"), span.get("title")) for span in cells["status"].findall("span")]
        self.fail("no row %r on %s" % (name, path))

    def test_an_imap4_flag_shows_on_the_listing(self):
        """IMAP4's \\Flagged is the message's flagged mark on the web listing: one flag, one
        meaning."""
        self.stack.wait_listening(self.imap_port, "the IMAP4 listener")
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30 * SCALE)
        self.addCleanup(imap.logout)
        self.assertEqual(imap.login("demo", "demo-pass")[0], "OK")
        self.assertEqual(imap.select("INBOX")[0], "OK")
        typ, data = imap.search(None, "SUBJECT", '"Plain text"')
        self.assertEqual(typ, "OK")
        number = data[0].split()[0]
        # The seed's flagged message shows the mark; the unread one the unread mark alone.
        self.assertIn(("mark m1", "Flagged"), self.status_marks("/Login/Mailbox/", "Styled text"))
        self.assertEqual(self.status_marks("/Login/Mailbox/", "Plain text")[1], ("mark m0", None))
        self.addCleanup(imap.store, number, "-FLAGS", "(\\Flagged)")
        self.assertEqual(imap.store(number, "+FLAGS", "(\\Flagged)")[0], "OK")
        self.assertEqual(self.status_marks("/Login/Mailbox/", "Plain text")[1], ("mark m1", "Flagged"))
        self.assertEqual(imap.store(number, "-FLAGS", "(\\Flagged)")[0], "OK")
        self.assertEqual(self.status_marks("/Login/Mailbox/", "Plain text")[1], ("mark m0", None))

    def test_markup_in_names_is_encoded(self):
        r = self.get("/Login/Web/Samples/")
        self.assertNotIn("<script>", r.text)
        _, rows = self.rows("/Login/Web/Samples/")
        # The injection subject of the seed is text in the parsed page, not an element.
        self.assertTrue(any("<script>" in name for _, name, _, _, _ in rows), rows)

    def test_a_long_folder(self):
        heading, rows = self.rows("/Login/Web/Bench/")
        self.assertEqual(heading, "Bench")
        # The folder's view shows one pane of its entries, newest first: each once, each with its
        # own link.
        names = [r[1] for r in rows if r[1] != ".."]
        self.assertGreater(len(names), 10)
        self.assertTrue(all(re.fullmatch(r"Bench message \d+ of thread \d+", n) for n in names), names)
        self.assertEqual(len(set(names)), len(names))
        self.assertEqual(len(set(r[2] for r in rows)), len(rows))
        for _, name, href, _, _ in rows[1:4]:
            self.assertEqual(self.follow("/Login/Web/Bench/", href).status_code, 200, name)

    def test_status_thread_and_path_columns_of_a_long_folder(self):
        r = self.get("/Login/Web/Bench/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        entries = []
        for tr in doc.findall(".//tbody/tr"):
            cells = {td.get("class").split()[0]: td for td in tr.findall("td")}
            name = "".join(cells["name"].find("a").itertext())
            if name == "..":
                continue
            m = re.fullmatch(r"Bench message (\d+) of thread (\d+)", name)
            self.assertIsNotNone(m, name)
            flag = cells["status"].find("span").get("class").split()
            thread = cells["thread"].get("class").split()
            link = cells["thread"].find("a").get("href")
            entries.append((int(m.group(1)), int(m.group(2)), flag, thread, link, cells["path"].text or ""))
        self.assertGreater(len(entries), 10)
        walked = walked_thread({"Bench message %d of thread %d" % (n, t) for n, t, *_ in entries})
        for n, thread_no, flag, thread, link, path in entries:
            # The seed marks every third message unread (the first, the fourth...); the first
            # three entries are opened (and so read) by test_a_long_folder, and the thread that
            # test_next_in_thread_links_lead_through_a_thread walks has its ends opened.
            if n > 3 and thread_no != walked:
                self.assertEqual(flag, ["flag", "f-7016" if (n - 1) % 3 == 0 else "f0"], n)
            self.assertTrue(link.endswith("?NextInThread=1"), link)
            self.assertEqual(path, "/Web/Bench/", n)
            # The folder's page walks its listing without a view of its own, so the session
            # cannot tell whether a thread goes on (the core server would be asked): "-1", and
            # the link is offered; only a known end (0) hides it.
            self.assertEqual(thread, ["thread", "t-1"], n)

    def thread_walk(self, href, command):
        """The URL elements reached from the entry at href by following command ("NextInThread" or
        "PrevInThread") until the answer is the entry itself (200, no redirect)."""
        path = urllib.parse.urljoin("/Login/Web/Bench/", href)
        names = []
        for _ in range(40):
            r = self.get(path + "?" + command + "=1")
            if r.status_code == 200:
                return names
            self.assertEqual(r.status_code, 302, (path, command, r.text[:300]))
            path = urllib.parse.urlsplit(r.headers["Location"]).path
            self.assertTrue(path.startswith("/Login/Web/Bench/"), path)
            names.append(urllib.parse.unquote(path.rsplit("/", 1)[1]))
        self.fail("the walk from %s by %s did not end" % (href, command))

    def test_next_in_thread_links_lead_through_a_thread(self):
        # The seed's Bench folder holds threads of ten messages ("Bench message N of thread T").
        # From the link of one message, next-in-thread and previous-in-thread lead through the
        # other nine of its thread, each once, and end at the thread's ends, where the message
        # itself is shown.
        r = self.get("/Login/Web/Bench/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        links = {}
        for tr in doc.findall(".//tbody/tr"):
            cells = {td.get("class").split()[0]: td for td in tr.findall("td")}
            name = "".join(cells["name"].find("a").itertext())
            if name != "..":
                links[name] = cells["thread"].find("a").get("href")
        for n in links:
            self.assertIsNotNone(BENCH_NAME.fullmatch(n), n)
        walked = walked_thread(links)
        self.assertIsNotNone(walked, sorted(links))
        starts = [n for n in links if int(BENCH_NAME.fullmatch(n).group(2)) == walked]
        # The URL element of each message of the thread, as its link names it.
        elements = {links[n].split("?")[0].rsplit("/", 1)[-1]: n for n in starts}
        self.assertEqual(len(elements), 10, elements)
        for start in (min(starts), sorted(starts)[4], max(starts)):
            with self.subTest(start):
                href = links[start].split("?")[0]
                own = href.rsplit("/", 1)[-1]
                ahead = self.thread_walk(href, "NextInThread")
                behind = self.thread_walk(href, "PrevInThread")
                reached = ahead + behind
                self.assertEqual(len(reached), len(set(reached)), reached)
                self.assertEqual(set(reached) | {own}, set(elements), (ahead, behind))
                self.assertNotIn(own, reached)
                # Both walks keep going one way: their ends are the thread's two ends.
                self.assertEqual(len(ahead) + len(behind), 9, (ahead, behind))

    def test_the_columns_of_the_folder_schema(self):
        r = self.get("/Login/Web/Bench/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        heads = [th for th in doc.findall(".//thead/tr/th") if th.get("class") == "col"]
        fields = [int(th.get("data-field")) for th in heads]
        titles = {f: "".join(th.itertext()) for f, th in zip(fields, heads)}
        # The seed stores no schema elements for the folder, so it has the default schema of a
        # folder: one heading a column, each field once, among them the eight columns that the
        # seed's column layout (field 13000) shows: Icon, Subject, Name, Date, Status, Location,
        # SubType and Size.
        self.assertEqual(len(set(fields)), len(fields), fields)
        self.assertTrue({5, 8, 7, 2, 3, 4, 1, 6} <= set(fields), fields)
        # Every heading is the column's title, or "Field <id>" where the schema has none.
        self.assertTrue(all(titles.values()), titles)
        self.assertEqual(len(set(titles.values())), len(titles), titles)
        rows = 0
        for tr in doc.findall(".//tbody/tr"):
            cells = {td.get("class").split()[0]: td for td in tr.findall("td") if td.get("class") != "col"}
            name = "".join(cells["name"].find("a").itertext())
            if name == "..":
                continue
            cols = {int(td.get("data-field")): "".join(td.itertext()) for td in tr.findall("td")
                    if td.get("class") == "col"}
            self.assertEqual(list(cols), fields, name)
            # The seed's messages: the name, their size and their kind as the row's own cells say.
            self.assertEqual(cols[7], name)
            self.assertRegex(cols[7], r"^Bench message \d+ of thread \d+$")
            # The size column in bytes, the row's own cell in kilobytes rounded up.
            self.assertEqual("%d KB" % ((int(cols[6]) + 1023) // 1024), cells["size"].text or "", name)
            # The message ids of the seed's generated messages: 33000-33999.
            self.assertTrue(33000 <= int(cols[13]) <= 33999, cols)
            rows += 1
        self.assertGreater(rows, 10)

    def pane_style(self, doc):
        return "".join(doc.find(".//style[@id='pane']").itertext())

    def test_a_folder_with_a_stored_schema_and_layout(self):
        r = self.get("/Login/Web/Columns/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        heads = [th for th in doc.findall(".//thead/tr/th") if th.get("class") == "col"]
        # The seed's schema elements first: these columns, in this order, with their own titles;
        # the columns the schema adds of itself after them.
        fields = [int(th.get("data-field")) for th in heads]
        self.assertEqual(fields[:4], [6, 2, 8, 7])
        self.assertEqual(len(set(fields)), len(fields), fields)
        self.assertEqual(["".join(th.itertext()) for th in heads[:4]],
                         ["Bytes", "Received", "Topic", "Sender <name> & co"])
        self.assertIn(b"Sender &lt;name&gt; &amp; co", r.content)
        rows = 0
        for tr in doc.findall(".//tbody/tr"):
            name = "".join(tr.find("td[@class='name']/a").itertext())
            if name == "..":
                continue
            cols = [(int(td.get("data-field")), "".join(td.itertext())) for td in tr.findall("td")
                    if td.get("class") == "col"]
            self.assertEqual([f for f, _ in cols], fields, name)
            self.assertEqual(cols[3][1], name)
            self.assertEqual("%d KB" % ((int(cols[0][1]) + 1023) // 1024), tr.find("td[@class='size']").text or "", name)
            rows += 1
        self.assertEqual(rows, 12)
        # The stored upper pane: Georgia at 16 points (12 once scaled for a browser), dark red text,
        # vertical grid lines, titles shown.
        style = self.pane_style(doc)
        self.assertIn('font-family: "Georgia", serif;', style)
        self.assertIn("font-size: 12pt;", style)
        self.assertIn("color: #8B0000;", style)
        table = doc.find(".//table")
        self.assertEqual(table.get("class"), "pane vgrid")
        self.assertIsNone(doc.find(".//thead").get("hidden"))

    def test_a_folder_without_a_stored_layout_keeps_the_page_style(self):
        # "Bench" stores its columns but no font, colour or grid.
        r = self.get("/Login/Web/Bench/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        self.assertEqual(self.pane_style(doc).split(), ["table.pane", "{", "}"])
        self.assertEqual(doc.find(".//table").get("class"), "pane")

    def signed_in_chromium(self):
        """Headless chromium signed in as demo through the login page (a URL's user and password
        are not sent: the gateway answers with its login page), its wait and the site's base."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        driver = self.chromium("--window-size=800,600")
        wait = WebDriverWait(driver, 30 * SCALE)
        site = "https://%s:%d" % (HOST, self.tls_port)
        driver.get(site + "/Login/")
        driver.find_element(By.ID, "userid").send_keys("demo")
        driver.find_element(By.ID, "password").send_keys("demo-pass")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: d.find_elements(By.ID, "username"))
        return driver, wait, site

    def test_chromium_draws_the_stored_layout(self):
        # Chromium draws "Bench" (no stored pane style) and "Columns" (Georgia, dark red, vertical
        # grid lines): the stored style is the one in effect, and the two screenshots differ.
        from selenium.webdriver.common.by import By
        driver, wait, site = self.signed_in_chromium()
        shots, styles = {}, {}
        for name in ("Bench", "Columns"):
            driver.get(site + "/Login/Web/%s/" % name)
            wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "table.pane tbody tr"))
            self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, name)
            styles[name] = driver.execute_script(
                "var t = document.querySelector('table.pane'), s = getComputedStyle(t),"
                " c = getComputedStyle(t.querySelector('td.name'));"
                " return [s.fontFamily, s.color, c.borderRightStyle];")
            shots[name] = driver.get_screenshot_as_png()
        self.assertIn("Georgia", styles["Columns"][0])
        self.assertEqual(styles["Columns"][1], "rgb(139, 0, 0)")
        self.assertEqual(styles["Columns"][2], "solid")
        self.assertNotIn("Georgia", styles["Bench"][0])
        self.assertNotEqual(styles["Bench"][1], "rgb(139, 0, 0)")
        self.assertEqual(styles["Bench"][2], "none")
        self.assertGreaterEqual(web_case.png_colours(shots["Bench"]), 3)
        self.assertNotEqual(shots["Bench"], shots["Columns"])

    def test_chromium_draws_a_listing(self):
        from selenium.webdriver.common.by import By
        driver, wait, site = self.signed_in_chromium()
        driver.get(site + "/Login/Web/Samples/")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "tbody tr td.name a"))
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "Samples")
        names = {a.text for a in driver.find_elements(By.CSS_SELECTOR, "tbody tr td.name a")}
        self.assertTrue({"Quarterly report", "Newsletter in HTML"} <= names, names)
        self.assertGreaterEqual(web_case.png_colours(driver.get_screenshot_as_png()), 3)


if __name__ == "__main__":
    unittest.main()
