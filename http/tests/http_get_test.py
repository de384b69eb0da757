#!/usr/bin/env python3
"""GET requests reaching their objects end to end: the seed site's public files and the demo user's
home page come back byte for byte (sha256 with hashlib), a folder link without its "/" answers 301,
an unchanged file answers 304 on If-Modified-Since (curl -z), the PNG arrives as image/png, missing
and climbing paths answer 404, and the core server opens a public file once: the next request is
answered from the object cache without an open (the stand-in's trace counts the path opens).
Files are also reached by their identifiers (item id, message id) through the path resolver, a
calendar entry by its UID as ".ics" (read by python3-icalendar), and "__Create" makes a folder that
the IMAP4 server's LIST and the user's next listing show. Headless chromium (driven by selenium through chromedriver) looks at
a folder listing and at the home page, whose picture it decodes to the pixels PIL reads from the
same bytes.

Usage: http_get_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import hashlib
import http.client
import imaplib
import io
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

import icalendar
import requests
from PIL import Image
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

web_case.take_args()


def pattern(n):
    """The seed's "pattern N" data: N bytes, each its offset modulo 251. (The seed stores the line
    ends of its texts as CR LF: those are the files' bytes.)"""
    return bytes(i % 251 for i in range(n))


class GetCase(web_case.WebCase):
    PREFIX = "zaruvevu-get"

    @classmethod
    def setUpClass(cls):
        # The IMAP4 server on a port of the class's own: what "__Create" makes is read back
        # through another protocol's sessions.
        cls.imap_port = web_case.harness.free_port()
        cls.SETTINGS = ("listener IMAP4.plain_port %d" % cls.imap_port,)
        super().setUpClass()

    def get(self, path, **kw):
        headers = {"Host": HOST}
        headers.update(kw.pop("headers", {}))
        return requests.get(self.plain + path, headers=headers, allow_redirects=False, timeout=30 * SCALE, **kw)

    def test_public_files_byte_for_byte(self):
        cases = [
            ("/readme.txt", b"The public files of demo.example.\r\n", "text/plain"),
            ("/docs/guide.txt", b"How to use the demo site.\r\n", "text/plain"),
            ("/big.bin", pattern(5242880), None),
        ]
        for path, want, mime in cases:
            with self.subTest(path):
                r = self.get(path)
                self.assertEqual(r.status_code, 200, r.text[:300])
                self.assertEqual(hashlib.sha256(r.content).hexdigest(), hashlib.sha256(want).hexdigest())
                if mime:
                    self.assertTrue(r.headers["Content-Type"].startswith(mime), r.headers)

    def test_the_picture_is_a_png(self):
        r = self.get("/logo.png")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Type"], "image/png")
        self.assertEqual(r.content[:8], b"\x89PNG\r\n\x1a\n")

    def test_home_pages(self):
        r = self.get("/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertIn(b"<h1>demo.example</h1>", r.content)
        r = self.get("/~demo/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(hashlib.sha256(r.content).hexdigest(),
                         hashlib.sha256(b"<html><body><h1>Demo's home page</h1></body></html>\r\n").hexdigest())

    def test_a_folder_without_its_slash_is_redirected(self):
        r = self.get("/docs")
        self.assertEqual(r.status_code, 301)
        self.assertTrue(r.headers["Location"].endswith("/docs/"), r.headers)
        r = self.get("/docs/")
        self.assertEqual(r.status_code, 200)
        self.assertIn(b"<h1>Documents</h1>", r.content)

    def test_missing_and_climbing_paths(self):
        # Sent as written (http.client does not take dot segments out, as requests and curl do).
        for path in ("/no-such-file.txt", "/docs/../readme.txt", "/docs/./guide.txt", "/%2e%2e/%2e%2e/readme.txt",
                     "/docs%2fguide.txt", "/" + "/".join("s%d" % i for i in range(200))):
            with self.subTest(path[:40]):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30 * SCALE)
                try:
                    conn.request("GET", path, headers={"Host": HOST})
                    r = conn.getresponse()
                    r.read()
                    self.assertIn(r.status, (404, 414))
                finally:
                    conn.close()

    def test_unchanged_file_answers_304(self):
        r = self.get("/readme.txt")
        self.assertEqual(r.status_code, 200)
        modified = r.headers.get("Last-Modified")
        self.assertTrue(modified, r.headers)
        rc, out, err = self.curl("-z", modified, "http://127.0.0.1:%d/readme.txt" % self.port)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.status(out), 304, out[:300])
        # A date in the future is no date the browser had the file at: the file is sent.
        r = self.get("/readme.txt", headers={"If-Modified-Since": "Fri, 31 Dec 9999 23:59:59 GMT"})
        self.assertEqual(r.status_code, 200)
        r = self.get("/readme.txt", headers={"If-Modified-Since": "yesterday"})
        self.assertEqual(r.status_code, 200)

    # guide.txt of the seed's docs folder: store number 20706 on site 4242.
    GUIDE = b"How to use the demo site.\r\n"

    def raw_get(self, path, headers=None):
        """A GET sent as written (http.client takes no dot segments out): status, headers, body."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30 * SCALE)
        try:
            h = {"Host": HOST}
            h.update(headers or {})
            conn.request("GET", path, headers=h)
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def test_files_by_their_identifiers(self):
        cases = [
            ("/docs/I000050E2", 200),            # item id
            ("/docs/000050E2-00001092", 200),    # message id and site
            ("/docs/S000050E2", 200),            # message id on this server's own site
            ("/docs/OpenIndex1", 200),           # its place in the folder's listing (the site's URL space 1)
            ("/docs/I000050E3", 404),            # an id nothing has
            ("/docs/I" + "1" * 30, 404),         # a 30-digit id
            ("/docs/I000050E2junk", 404),        # an id running into more text
            ("/docs/OpenIndex99", 404),          # past the listing's end
            ("/docs/OpenIndex" + "9" * 30, 404),
            ("/docs/I000050E2.1", 404),          # an attachment index: no page of its own
        ]
        for path, want in cases:
            with self.subTest(path):
                status, _, body = self.raw_get(path)
                self.assertEqual(status, want, body[:300])
                if want == 200:
                    self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(self.GUIDE).hexdigest())

    def login_get(self, path, **kw):
        headers = {"Host": HOST, "Cookie": "mgislang=en", "Accept": web_case.BROWSER_ACCEPT}
        headers.update(kw.pop("headers", {}))
        return requests.get(self.base + "/Login" + path, auth=("demo", "demo-pass"), verify=False,
                            headers=headers, allow_redirects=False, timeout=30 * SCALE, **kw)

    def test_items_without_a_page_are_told_in_words(self):
        # A message, a calendar entry and a document opened from the logged-in listing: the message
        # opens as its page (the project's message template); the calendar entry's and the
        # document's forms have no template of their own and are shown by the default item
        # template (95). Where no template is found at all (a plug-in without templates), the
        # answer is 404 with a sentence saying so, not a server failure with a bare code.
        r = self.login_get("/Mailbox/Plain%20text")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertIn("<title>Plain text</title>", r.text)
        for path, title in (("/Calendar/Standup", "Standup"), ("/My%20Followers", "My Followers")):
            with self.subTest(path=path):
                r = self.login_get(path)
                self.assertEqual(r.status_code, 200, r.text[:300])
                self.assertIn("<title>%s</title>" % title, r.text)
                self.assertIn('data-template="95"', r.text)
                if path == "/Calendar/Standup":
                    # The same sign-in without a page in its "Accept" is a calendar client's: the
                    # entry's data.
                    data = self.login_get(path, headers={"Accept": "*/*"})
                    self.assertEqual(data.status_code, 200, data.text[:300])
                    self.assertTrue(data.headers["Content-Type"].startswith("text/calendar"), data.headers)
                    self.assertIn("SUMMARY:Standup", data.text)
                r = self.login_get(path + "?plugin=nosuch")
                self.assertEqual(r.status_code, 404, r.text[:300])
                text = re.sub(r"<[^>]*>", " ", r.text)
                self.assertRegex(text, r"\S*/Login%s\S*: \d+\. There is no page to show\." % re.escape(path))

    def test_a_calendar_entry_by_its_uid(self):
        # The demo calendar's "Standup" (store number 331) under a calendar UID of its own.
        self.assertEqual(self.stack.set("field 331 1165 -1 text standup-7f3a@demo.example"), "ok")
        r = self.login_get("/Calendar/standup-7f3a@demo.example.ics")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertTrue(r.headers["Content-Type"].startswith("text/calendar"), r.headers)
        cal = icalendar.Calendar.from_ical(r.content)
        events = [c for c in cal.walk() if c.name == "VEVENT"]
        self.assertEqual(len(events), 1, r.text)
        self.assertEqual(str(events[0]["SUMMARY"]), "Standup")
        self.assertIn("RRULE", events[0])
        # Another letter case is another UID; a UID nothing has is not found.
        for path in ("/Calendar/Standup-7f3a@demo.example.ics", "/Calendar/no-such-uid.ics"):
            with self.subTest(path):
                self.assertEqual(self.login_get(path).status_code, 404)

    def test_create_makes_a_folder_the_listing_shows(self):
        name = "Made by URL %d" % os.getpid()
        # Without a login nothing is made: the request is sent into the login space.
        r = self.get("/docs/__Create", params={"what": "folder", "name": name})
        self.assertEqual(r.status_code, 301, r.text[:300])
        self.assertIn("/Login/", r.headers["Location"])
        self.assertEqual(self.login_get("/Archive/").status_code, 200)
        # Arguments of other names are passed over, also those whose text hash is that of "name" or
        # "what" (in either letter case).
        r = self.login_get("/Archive/__Create", params=[("what", "folder"), ("name", name), ("x", "1"),
                                                        ("nanU", "Fake1"), ("NAN5", "Fake2"),
                                                        ("whbd", "conference"), ("WHBD", "conference")])
        self.assertEqual(r.status_code, 202, r.text[:300])
        self.assertRegex(self.core_log(), r'created object \d+ "%s" of type 2' % re.escape(name))
        self.assertNotIn('"Fake', self.core_log())
        # The IMAP4 server's sessions list it below the folder.
        self.stack.wait_listening(self.imap_port, "the IMAP4 listener")
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30 * SCALE)
        try:
            imap.login("demo", "demo-pass")
            typ, boxes = imap.list("Archive/", "*")
            self.assertEqual(typ, "OK")
            self.assertIn(('"Archive/%s"' % name).encode(), b"\n".join(b for b in boxes if b))
        finally:
            imap.logout()
        # The new folder opens by its name, and the user's next listing of the folder (read before
        # the creation too) has it.
        r = self.login_get("/Archive/" + name + "/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertIn("<h1>%s</h1>" % name, r.text)
        r = self.login_get("/Archive/")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertIn(">%s</a>" % name, r.text)
        # A conference is made with its name; no other entry of the folder is renamed.
        team = "Team %d" % os.getpid()
        r = self.login_get("/Archive/__Create", params={"what": "conference", "name": team})
        self.assertEqual(r.status_code, 202, r.text[:300])
        self.assertRegex(self.core_log(), r'created object \d+ "%s" of type 1' % re.escape(team))
        self.assertNotIn("renamed object", self.core_log())
        r = self.login_get("/Archive/")
        for entry in ("2025", "Archive index", team):
            self.assertIn(">%s</a>" % entry, r.text)
        # The creation picker is opened and the browser sent to it; the folder is left as it was.
        r = self.login_get("/Archive/__Create", params={"what": "folder", "how": "picker"})
        self.assertEqual(r.status_code, 302, r.text[:300])
        self.assertRegex(r.headers["Location"], r"/Login/__OBJID_\d+$")
        self.assertNotIn("renamed object", self.core_log())
        # A user and a chat need an administrator; a folder the user may not write to is refused by
        # the core server (its 1005): the first two are refusals of rights, answered 403, the
        # third 500; each with the code, and nothing is made.
        cases = [("/Archive/__Create", {"what": "user", "name": "xuser"}, "1029", 403),
                 ("/Archive/__Create", {"what": "chat", "name": "xchat"}, "1029", 403),
                 ("/__WWW/docs/__Create", {"what": "folder", "name": "xdocs"}, "1005", 500)]
        for path, params, code, status in cases:
            with self.subTest(params["what"]):
                r = self.login_get(path, params=params)
                self.assertEqual(r.status_code, status, r.text[:300])
                if code:
                    self.assertIn(code, r.text)
                self.assertNotIn('"%s"' % params["name"], self.core_log())


    def test_one_open_per_cache_miss(self):
        # notes.txt of the second site (store number 20713): no other test asks for it. Its first
        # request opens it on the core server once; the next ones come from the object cache.
        def connections():
            """The core-server connection of each open of the file, in order."""
            return re.findall(r"coresrv\[(\d+)\]: path open of object 20713\n", self.core_log())

        def opens():
            return len(connections())

        self.assertEqual(opens(), 0)
        for _ in range(4):
            r = requests.get(self.plain + "/notes.txt", headers={"Host": "files.demo.example"}, timeout=30 * SCALE)
            self.assertEqual(r.status_code, 200, r.text[:300])
            self.assertEqual(r.content, b"Files of the second site.\r\n")
            self.assertEqual(opens(), 1)

    def test_a_download_cut_off_by_the_client(self):
        # Three clients go away after the first 64 KB of the 5 MB file, one of them with a reset;
        # the file is then sent whole, and the next request on the gateway is answered.
        for reset in (False, True, False):
            with socket.create_connection(("127.0.0.1", self.port), timeout=30 * SCALE) as c:
                c.sendall(("GET /big.bin HTTP/1.1\r\nHost: %s\r\n\r\n" % HOST).encode())
                got = 0
                while got < 65536:
                    chunk = c.recv(65536)
                    self.assertTrue(chunk)
                    got += len(chunk)
                if reset:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        r = self.get("/big.bin")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(hashlib.sha256(r.content).hexdigest(), hashlib.sha256(pattern(5242880)).hexdigest())
        self.assertEqual(self.get("/readme.txt").content, b"The public files of demo.example.\r\n")

    def test_typed_paths_of_administrators(self):
        # Object types that only an administrator may open by a typed path: demo is refused, carol
        # (an administrator of the seed) passes the check over HTTPS and reaches the core server.
        def typed(user, password, path):
            return requests.get(self.base + "/Login" + path, auth=(user, password), verify=False,
                                headers={"Host": HOST, "Cookie": "mgislang=en"}, allow_redirects=False,
                                timeout=30 * SCALE)
        r = typed("demo", "demo-pass", "/%2F1:3/")
        self.assertEqual(r.status_code, 403, r.text[:300])
        self.assertIn("1029", r.text)
        r = typed("carol", "Secret-7", "/%2F1:3/")
        self.assertNotEqual(r.status_code, 403, r.text[:300])
        self.assertNotIn("1029", r.text)
        # A type that needs no administrator is open to demo: it is looked for.
        self.assertEqual(typed("demo", "demo-pass", "/%2F1:2/").status_code, 404)

    def test_a_cached_public_file_opens_nothing(self):
        def opens():
            return self.core_log().count("path open")

        r = self.get("/docs/guide.txt")
        self.assertEqual(r.status_code, 200)
        before = opens()
        for _ in range(3):
            r = self.get("/docs/guide.txt")
            self.assertEqual(r.content, b"How to use the demo site.\r\n")
        self.assertEqual(opens(), before)




class CacheNoticeCase(web_case.WebCase):
    """The object cache against the core server's change notices, seen in the cache's dump on the
    gateway's console ("Display HTTP Cache", command 1107; "Flush HTTP Cache", 1104)."""
    PREFIX = "zaruvevu-get-notice"
    # The link's lines show when it has logged in.
    CF_TEXT = web_case.WebCase.CF_TEXT + "[Debug]\nDBG_GWSrvr = 1\n"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix=cls.PREFIX)
        cls.stack = web_case.harness.Stack(cls.tmp.name, *web_case.ARGS, scale=SCALE)
        stack = cls.stack
        stack.start_core()
        stack.set_ports(stack.NON_WEB_LISTENERS)
        cls.port = web_case.harness.free_port()
        stack.set_port("HTTP", cls.port)
        stack.set_port("HTTP/tls", web_case.harness.free_port((cls.port,)))
        stack.start_gateway(cls.CF_TEXT, console=True)
        stack.wait_listening(cls.port, "the HTTP listener")
        # Its login empties the cache: the tests begin once it is behind them.
        stack.wait_ready(lambda: "Connection successful" in stack.log(), "the gateway link")
        cls.plain = "http://127.0.0.1:%d" % cls.port

    def dump(self):
        """The item lines of the cache's dump the console prints next."""
        before = self.stack.log()
        self.stack.console("1107")
        web_case.harness.wait_for(lambda: self.stack.log().count("\nCache limit: ") > before.count("\nCache limit: "),
                                  30, "the dump", scale=SCALE)
        text = self.stack.log()
        return text[before.rfind("\nCache limit: ") + 1:text.rfind("\nCache limit: ")]

    def test_a_change_notice_takes_the_changed_file_out_of_the_cache(self):
        # archive/index.html of the second site (store number 20717 = 0x50ED): no other test asks
        # for it. Once cached it is served without an open, to requests and to curl; the dump lists
        # it with its unique id and its hits. The core server's change notice for it takes it out;
        # the next request opens it again on the same public login (the open the connection still
        # holds has the old bytes and answers no open after the notice), shows the change, and is
        # kept again.
        path, site = "/archive/index.html", "files.demo.example"
        original = b"<html><body><h1>Archive</h1></body></html>\r\n"
        changed = b"<html><body><h1>Archive, changed</h1></body></html>"

        def opens():
            return self.core_log().count("path open of object 20717\n")

        def connections():
            """The core-server connection of each open of the file, in order."""
            return re.findall(r"coresrv\[(\d+)\]: path open of object 20717\n", self.core_log())

        def fetch():
            r = requests.get(self.plain + path, headers={"Host": site}, timeout=30 * SCALE)
            self.assertEqual(r.status_code, 200, r.text[:300])
            return r.content

        def line():
            """The file's line in the dump: its fields by name, or None."""
            for l in self.dump().splitlines():
                if l.startswith('"|/1:12|WWW|FILES.DEMO.EXAMPLE|EN|ARCHIVE|INDEX.HTML"'):
                    f = l.split(",")
                    return {"uid": f[2], "flush": f[9], "stub": f[11], "fill": f[12], "locks": f[13],
                            "hits": int(f[14]), "size": int(f[15])}
            return None

        self.assertEqual(fetch(), original)
        self.assertEqual(opens(), 1)
        for _ in range(2):
            out = subprocess.run(["curl", "-sS", "--max-time", str(20 * SCALE), "-H", "Host: " + site,
                                  self.plain + path], capture_output=True, timeout=60 * SCALE)
            self.assertEqual(out.stdout, original, out.stderr)
            self.assertEqual(fetch(), original)
        self.assertEqual(opens(), 1)
        self.assertEqual(line(), {"uid": "000050ed", "flush": "n", "stub": "0", "fill": "0", "locks": "0", "hits": 4,
                                  "size": len(original)})
        self.stack.set("data 20717 12 " + changed.decode())
        web_case.harness.wait_for(lambda: line() is None, 30, "the change notice's flush", scale=SCALE)
        self.assertEqual(fetch(), changed)
        self.assertEqual(opens(), 2)
        first, second = connections()
        self.assertEqual(second, first)
        self.assertEqual(line()["hits"], 0)
        self.assertEqual(fetch(), changed)
        self.assertEqual(opens(), 2)
        # The dump ends with the public channel's open objects, listed by a session of its own on
        # the pooled connection, where the file is open.
        self.assertIn("index.html", self.public_list())
        # The console's flush empties the cache and logs the public channel out: the next request
        # logs in afresh.
        self.stack.console("1104")
        web_case.harness.wait_for(lambda: line() is None, 30, "the console's flush", scale=SCALE)
        self.assertIsNone(self.public_list())
        self.assertEqual(fetch(), changed)
        self.assertEqual(opens(), 3)
        self.assertNotEqual(connections()[2], first)

    def public_list(self):
        """The public channel's open-object list that the next dump ends with (its lines between the
        heading and the end line), or None when the dump says the channel is not logged in."""
        heading, end = "--- Public HTTP Channel Open Object List ---\n", "--- End of open object list ---\n"
        absent = "--- Public HTTP Channel is not currently logged in---\n"
        marks = lambda text: text.count(end) + text.count(absent)
        before = marks(self.stack.log())
        self.dump()
        web_case.harness.wait_for(lambda: marks(self.stack.log()) > before, 30, "the public channel's list",
                                  scale=SCALE)
        text = self.stack.log()
        last_end, last_absent = text.rfind(end), text.rfind(absent)
        if last_absent > last_end:
            return None
        return text[text.rfind(heading, 0, last_end) + len(heading):last_end]

    def test_the_remote_monitors_flush_empties_the_cache(self):
        # picture.png of the second site (20715): no other test of this class asks for it. The
        # remote monitor's "flush the HTTP cache" (command 1304, sent by the core server on the
        # link's monitor object) does what the console's "Flush HTTP Cache" does: the cache
        # empties and the public channel logs out.
        path, site = "/picture.png", "files.demo.example"

        def opens():
            return self.core_log().count("path open of object 20715\n")

        def fetch():
            r = requests.get(self.plain + path, headers={"Host": site}, timeout=30 * SCALE)
            self.assertEqual(r.status_code, 200, r.text[:300])
            self.assertTrue(r.content.startswith(b"\x89PNG"))

        def cached():
            return any(l.startswith('"|/1:12|WWW|FILES.DEMO.EXAMPLE|EN|PICTURE.PNG"') for l in self.dump().splitlines())

        fetch()
        fetch()
        self.assertEqual(opens(), 1)
        self.assertTrue(cached())
        self.assertEqual(self.stack.set("monitor zaruvevu 1304 flush").split()[0], "ok")
        web_case.harness.wait_for(lambda: not cached(), 30, "the monitor's flush", scale=SCALE)
        self.assertIsNone(self.public_list())
        fetch()
        self.assertEqual(opens(), 2)

    def test_the_links_login_empties_the_cache(self):
        # notes.txt of the second site (20713): no other test asks for it. Cached, it is served
        # without an open until the gateway's link to the core server logs in again: whatever
        # was kept while the link was down may be stale, so the cache empties and the public
        # channel logs out; the next request opens the file again on a new public login.
        path, site = "/notes.txt", "files.demo.example"

        def connections():
            """The core-server connection of each open of the file, in order."""
            return re.findall(r"coresrv\[(\d+)\]: path open of object 20713\n", self.core_log())

        def opens():
            return len(connections())

        def fetch():
            r = requests.get(self.plain + path, headers={"Host": site}, timeout=30 * SCALE)
            self.assertEqual(r.status_code, 200, r.text[:300])
            self.assertEqual(r.content, b"Files of the second site.\r\n")

        def cached():
            return any(l.startswith('"|/1:12|WWW|FILES.DEMO.EXAMPLE|EN|NOTES.TXT"') for l in self.dump().splitlines())

        fetch()
        fetch()
        self.assertEqual(opens(), 1)
        self.assertTrue(cached())
        links = self.stack.log().count("Connection successful")
        self.stack.set("gateway logout 1")
        web_case.harness.wait_for(lambda: self.stack.log().count("Connection successful") > links, 60,
                                  "the link's new login", scale=SCALE)
        web_case.harness.wait_for(lambda: not cached(), 30, "the flush at the link's login", scale=SCALE)
        self.assertIsNone(self.public_list())
        fetch()
        self.assertEqual(opens(), 2)
        first, second = connections()
        self.assertNotEqual(second, first)
        fetch()
        self.assertEqual(opens(), 2)


class BrowserCase(web_case.WebCase):
    """Pages as a browser shows them: headless chromium on the gateway's answers."""
    PREFIX = "zaruvevu-get-browser"

    def setUp(self):
        self.driver = self.chromium()

    def wait(self, script):
        return WebDriverWait(self.driver, 30 * SCALE).until(lambda d: d.execute_script(script))

    def test_the_home_page_and_its_picture(self):
        self.driver.get("http://%s:%d/" % (HOST, self.port))
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text, "demo.example")
        self.assertEqual([a.text for a in self.driver.find_elements(By.TAG_NAME, "a")],
                         ["readme", "5 MB", "docs"])
        # The picture as the browser decoded it, pixel by pixel, against PIL's reading of its bytes.
        self.wait("const i = document.images[0]; return i && i.complete;")
        size = self.driver.execute_script("const i = document.images[0]; return [i.naturalWidth, i.naturalHeight];")
        png = requests.get(self.plain + "/logo.png", headers={"Host": HOST}, timeout=30 * SCALE).content
        want = Image.open(io.BytesIO(png)).convert("RGBA")
        self.assertEqual(tuple(size), want.size)
        data = self.driver.execute_script(
            "const i = document.images[0], c = document.createElement('canvas');"
            "c.width = i.naturalWidth; c.height = i.naturalHeight;"
            "const x = c.getContext('2d'); x.drawImage(i, 0, 0);"
            "return Array.from(x.getImageData(0, 0, c.width, c.height).data);")
        self.assertEqual(bytes(data), want.tobytes())

    def test_a_folder_listing(self):
        # The demo user's contacts folder, listed after the browser's login (its credentials sent
        # with every request).
        self.driver.execute_cdp_cmd("Network.enable", {})
        token = base64.b64encode(b"demo:demo-pass").decode()
        self.driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                                    {"headers": {"Authorization": "Basic " + token, "Cookie": "mgislang=en"}})
        self.driver.get("https://%s:%d/Login/Contacts/" % (HOST, self.tls_port))
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text, "Contacts")
        links = self.driver.find_elements(By.CSS_SELECTOR, "td.name a")
        # A folder of the desktop: the parent entry (the desktop) above its entries.
        self.assertEqual([a.text for a in links],
                         ["..", "Alice Wonder", "Bob Builder", "Project team", "Erin Example", "Frank Empty",
                          "Demo friends"])
        self.assertIn("/Login/Contacts/", links[1].get_attribute("href"))


if __name__ == "__main__":
    unittest.main()
