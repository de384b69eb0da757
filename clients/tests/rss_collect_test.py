#!/usr/bin/env python3
"""The feed collector end to end: coresrv, the gateway and nginx serving the feeds as files, on
loopback. The core server asks for a feed ("gateway feed"); the gateway fetches it and files every
new item in demo's mailbox as an HTML message, read back over the gateway's own POP3 service and
checked with html5lib for anything that could run. A second collection with the core server's
time of the first files nothing, a changed feed only its new item; the core server's kept feed
state names the feed. A feed of the block list is not fetched (nginx's access log shows no
request), and a missing feed and a redirect loop reach demo as error notices.

Usage: rss_collect_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import calendar
import email.header
import email.utils
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import collect_testlib as lib  # noqa: E402
from collect_testlib import free_port, part_text  # noqa: E402
from httpcln_testlib import wait_listening  # noqa: E402

import html5lib  # noqa: E402

DEBUG = "DBG_RSSMsg = 4\nDBG_RSSCln = 2\n"
# The first web server's feeds that the block document names (it blocks /blocked*).
NAMED = ("news.xml", "atom.xml", "big.xml", "many.xml", "missing.xml", "loop.xml", "to-*")
# Items of one feed filed in one collection: the default.
ITEMS_PER_FEED = 300
EPOCH_1904 = 2082844800
DEMO_CID = 300


def stamp(text):
    """An RFC 822 date as seconds since 1904 (the core server's clock)."""
    return calendar.timegm(email.utils.parsedate_tz(text)[:9]) - email.utils.parsedate_tz(text)[9] + EPOCH_1904


def rss_item(title, date, link, description, guid=None):
    return ("<item><title>%s</title><link>%s</link>%s%s<description>%s</description>"
            "<category>News</category><category>Feeds</category></item>") % (
        title, link, "<pubDate>%s</pubDate>" % date if date else "", "<guid>%s</guid>" % guid if guid else "",
        description)


def rss(items):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel><title>Demo News</title>'
            "<link>http://news.example/</link><ttl>2</ttl>\n%s\n</channel></rss>\n" % "\n".join(items)).encode()


# Three items, the last without a date; every description holds something that must not run.
RSS_ITEMS = [
    rss_item("Feed one", "Mon, 01 Dec 2026 10:00:00 GMT", "http://news.example/1",
             "&lt;p&gt;First &lt;b&gt;item&lt;/b&gt;&lt;/p&gt;&lt;script&gt;alert(1)&lt;/script&gt;"),
    rss_item("Feed two \u00e9t\u00e9 &amp; more", "Tue, 02 Dec 2026 10:00:00 GMT", "http://news.example/2",
             "<![CDATA[<p onclick=\"x()\">Second &#233;</p><a href=\"javascript:alert(2)\">link</a>]]>"),
    rss_item("Feed undated", None, "http://news.example/3",
             "&lt;img src=x onerror=alert(3)&gt;&lt;iframe src=http://evil/&gt;&lt;/iframe&gt;Third",
             guid="urn:demo:3"),
]
OTHER_ITEM = rss_item("Other origin", "Mon, 01 Dec 2026 11:00:00 GMT", "http://other.example/1", "Other")
MOVED_ITEM = rss_item("Moved feed", "Mon, 01 Dec 2026 12:00:00 GMT", "http://moved.example/1", "Moved")
NEW_ITEM = rss_item("Feed four", "Mon, 15 Dec 2026 10:00:00 GMT", "http://news.example/4", "Fourth")
ATOM = ('<?xml version="1.0" encoding="utf-8"?>\n<feed xmlns="http://www.w3.org/2005/Atom"><title>Demo Atom</title>'
        "<updated>2026-12-02T12:00:00Z</updated><id>urn:demo:atom</id>"
        '<entry><title>Atom one</title><link rel="alternate" href="http://atom.example/1"/><id>urn:a:1</id>'
        "<updated>2026-12-01T12:00:00Z</updated>"
        '<content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">XHTML <b>one</b>'
        "<script>alert(4)</script></div></content></entry>"
        '<entry><title>Atom two</title><link href="http://atom.example/2"/><id>urn:a:2</id>'
        '<updated>2026-12-02T12:00:00Z</updated><content type="html">&lt;i&gt;two&lt;/i&gt;'
        "&lt;style&gt;body{background:url(javascript:x)}&lt;/style&gt;</content></entry></feed>\n").encode()


def start_nginx(prefix, files, redirects=(), v6=False):
    """nginx in the prefix serving the files, with a redirect loop at /loop.xml and each (path,
    target) of redirects answered 302 to its target; with v6 on [::1] too; (process, port)."""
    html = os.path.join(prefix, "html")
    os.makedirs(os.path.join(prefix, "logs"))
    os.makedirs(html)
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(html, name)), exist_ok=True)
        with open(os.path.join(html, name), "wb") as f:
            f.write(data)
    for root, dirs, names in os.walk(prefix):
        os.chmod(root, 0o755)
        for n in names:
            os.chmod(os.path.join(root, n), 0o644)
    port = free_port()
    moves = "".join(" location = %s { return 302 %s; }" % r for r in redirects)
    listen6 = " listen [::1]:%d;" % port if v6 else ""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid; error_log %(p)s/logs/error.log;
events { worker_connections 64; }
http {
  access_log %(p)s/logs/access.log; server_tokens off; types { application/rss+xml xml; } default_type text/plain;
  server { listen 127.0.0.1:%(port)d;%(listen6)s root %(p)s/html; location = /loop.xml { return 301 /loop.xml; }%(moves)s }
}
""" % {"p": prefix, "port": port, "moves": moves, "listen6": listen6})
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "logs", "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, "nginx")
    return proc, port


def can_bind_v6():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def scripts_in(html):
    """What in the HTML could run, as html5lib's tree has it: script elements, event attributes,
    script URLs, style elements and attributes, frames and objects."""
    found = []
    doc = html5lib.parse(html, treebuilder="etree", namespaceHTMLElements=False)
    for el in doc.iter():
        tag = el.tag if isinstance(el.tag, str) else ""
        if tag in ("script", "iframe", "object", "frame", "frameset", "applet"):
            found.append("<%s>" % tag)
        for name, value in el.attrib.items():
            if name.lower().startswith("on"):
                found.append("%s=%s" % (name, value))
            if re.sub(r"[\x00-\x20]", "", value).lower().startswith(("javascript:", "vbscript:", "data:")):
                found.append("%s=%s" % (name, value))
            if name.lower() == "style" and re.search(r"expression|javascript|url\(", value, re.I):
                found.append("style=%s" % value)
    return found


class RSSCollect(unittest.TestCase):
    # Every subject the tests look for.
    expected = ["Feed one", "Feed two \u00e9t\u00e9 & more", "Feed undated", "Feed four", "Atom one", "Atom two"]

    @classmethod
    def setUpClass(cls):
        if not shutil.which("nginx"):
            raise unittest.SkipTest("nginx is not installed")
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-rsscollect")
        # nginx's workers read the files as another user.
        os.chmod(cls.tmp.name, 0o755)
        cls.nginx = cls.nginx2 = cls.gw = None
        try:
            # A second web server on loopback: another origin, whose /named/ feeds alone a rule
            # names.
            cls.web2 = os.path.join(cls.tmp.name, "nginx2")
            cls.v6 = socket.has_ipv6 and can_bind_v6()
            cls.nginx2, cls.port2 = start_nginx(cls.web2, {"other.xml": rss([OTHER_ITEM]),
                                                           "named/moved.xml": rss([MOVED_ITEM])}, v6=cls.v6)
            cls.base2 = "http://127.0.0.1:%d" % cls.port2
            cls.web = os.path.join(cls.tmp.name, "nginx")
            cls.nginx, cls.port = start_nginx(
                cls.web, {"news.xml": rss(RSS_ITEMS), "atom.xml": ATOM, "blocked.xml": rss([RSS_ITEMS[0]])},
                redirects=(("/to-named.xml", cls.base2 + "/named/moved.xml"),
                           ("/to-other.xml", cls.base2 + "/other.xml"),
                           ("/to-v6.xml", "http://[::1]:%d/other.xml" % cls.port2),
                           ("/to-file.xml", "file:///etc/passwd")))
            cls.base = "http://127.0.0.1:%d" % cls.port
            # The block list: one feed blocked, everything else collected; the feeds of the test's
            # web servers named, as they are on this machine.
            # (in place of the seed's text).
            seed = ["data 183 6 text # Feeds not collected.\\n127.0.0.1:%d/blocked*\\n"
                    "# Feeds on this machine.\\n%s+http://127.0.0.1:%d/named/*\\n"
                    % (cls.port, "".join("+127.0.0.1:%d/%s\\n" % (cls.port, name) for name in NAMED), cls.port2)]
            cls.gw = lib.CollectStack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, seed, ("RSS collector",),
                                      DEBUG, scale=SCALE)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.gw:
            if os.environ.get("ZR_FEED_LOG"):
                with open(os.environ["ZR_FEED_LOG"], "w") as f:
                    f.write(cls.gw.log())
                    f.write(cls.gw.stack.set("filed demo"))
            cls.gw.stop()
        for proc in (cls.nginx, getattr(cls, "nginx2", None)):
            if proc:
                proc.terminate()
                proc.wait()
        cls.tmp.cleanup()

    def filed(self, prefix):
        """The subjects of what the link filed for demo that begin with prefix, one per message.
        An entry is "<id>:<user>:<sender>:<subject>:<field 8021>", where field 8021 holds the
        categories or the decoder's trace record (with the feed's URL, colons and all)."""
        answer = self.gw.stack.set("filed demo")
        out = []
        for entry in answer.split(" ")[1:]:
            parts = entry.split(":")  # the texts' own colons come as \x3A
            if len(parts) != 5 or parts[1] != lib.DEMO:
                continue
            rest = ":".join(re.sub(r"\\x([0-9A-F]{2})", lambda m: "%c" % int(m.group(1), 16), p) for p in parts[3:])
            rest = rest.encode("latin-1").decode("utf-8", "replace")
            for want in self.expected:
                if rest.startswith(want + ":") and want.startswith(prefix):
                    out.append(want)
        return out

    def messages(self):
        """demo's mailbox: {subject, its encoded words decoded: (header lines, message)}."""
        out = {}
        for subject, value in self.gw.demo_messages("").items():
            # The header line as it came (read as Latin-1): 8-bit UTF-8 or encoded words.
            line = next((h for h in value[0] if h.lower().startswith("subject:")), "Subject: " + subject)
            text = line.split(":", 1)[1].strip().encode("latin-1").decode("utf-8", "replace")
            if "=?" in text:
                text = str(email.header.make_header(email.header.decode_header(text)))
            out[text] = value
        return out

    def runs(self):
        return self.gw.log().count("Done processing feed")

    def filed_count(self, prefix):
        """How many of the messages the link filed for demo have a subject that begins with prefix."""
        answer = self.gw.stack.set("filed demo")
        return sum(1 for e in answer.split(" ")[1:] if len(e.split(":")) == 5 and
                   e.split(":")[1] == lib.DEMO and e.split(":")[3].replace("\\x20", " ").startswith(prefix))

    def collect(self, feed_id, last, path, base=None):
        """One collection of the feed (path at base, the first web server's by default), waited for
        to its end."""
        before = self.runs()
        answer = self.gw.stack.set("gateway feed %d %d %d %s%s demo" % (DEMO_CID, feed_id, last,
                                                                         self.base if base is None else base, path))
        self.assertTrue(answer.startswith("ok"), answer)
        self.gw.stack.wait_for(lambda: self.runs() > before, 120 * SCALE, "the collection of " + path)

    def access_log(self, web=None):
        with open(os.path.join(web or self.web, "logs", "access.log")) as f:
            return f.read()

    def check_messages(self, subjects, feed_url):
        got = self.messages()
        for s in subjects:
            self.assertIn(s, got, sorted(got))
            head, m = got[s]
            header = "\n".join(head)
            # A title that is not ASCII arrives as encoded words (RFC 2047), as on the web's mail.
            self.assertEqual([h for h in head if any(ord(ch) > 126 for ch in h)], [], s)
            types = [q.get_content_type() for q in m.walk()]
            self.assertIn("text/html", types, s)
            self.assertRegex(header, r"(?m)^Received: from " + re.escape(feed_url), s)
            self.assertRegex(header, r"by \S* \(Rivorovovu RSS Client v[^)]+\)", s)
            self.assertRegex(header, r"(?m)^Message-ID: <rss\.[0-9a-f]{32}@[^>]*>", s)
            self.assertIsNotNone(email.utils.parsedate_tz(m["Date"]), m["Date"])
            html = part_text(m, "text/html").decode("utf-8")
            if os.environ.get("ZR_FEED_LOG"):
                with open(os.environ["ZR_FEED_LOG"] + ".msgs", "a") as f:
                    f.write("==== %s\n%s\n%s\n" % (s, header, m.as_string()[:6000]))
            self.assertIn("<div id=\"description\">", html, s)
            self.assertEqual(scripts_in(html), [], s + "\n" + html)
        return got

    def test_rss_items_once_then_nothing_then_the_new_one(self):
        filed = lambda: self.filed("Feed ")
        self.collect(1, 0, "/news.xml")
        subjects = ["Feed one", "Feed two \u00e9t\u00e9 & more", "Feed undated"]
        self.assertEqual(sorted(filed()), sorted(subjects))
        got = self.check_messages(subjects, self.base + "/news.xml")
        html = part_text(got["Feed one"][1], "text/html").decode()
        self.assertIn("<p>First <b>item</b></p>", html)
        self.assertIn("Second \u00e9", part_text(got["Feed two \u00e9t\u00e9 & more"][1], "text/html").decode())
        state = self.gw.stack.set("feeds")
        self.assertRegex(state, r"\[cid=%d feed=1 message=\d+ 1000=%d 1001=1 1003=5\]" % (DEMO_CID, DEMO_CID))
        # Seen at the core server's time after the first run: nothing is new, the undated item
        # included (the feed's own file is newer than that time, so it is fetched and read).
        after_first = stamp("Wed, 10 Dec 2026 00:00:00 GMT")
        self.collect(1, after_first, "/news.xml")
        self.assertEqual(sorted(filed()), sorted(subjects))
        # A new item dated after that time.
        path = os.path.join(self.web, "html", "news.xml")
        with open(path, "wb") as f:
            f.write(rss(RSS_ITEMS + [NEW_ITEM]))
        os.chmod(path, 0o644)
        self.collect(1, after_first, "/news.xml")
        self.assertEqual(sorted(filed()), sorted(subjects + ["Feed four"]))
        self.check_messages(["Feed four"], self.base + "/news.xml")

    def test_atom_entries_once(self):
        filed = lambda: self.filed("Atom ")
        self.collect(2, 0, "/atom.xml")
        self.assertEqual(sorted(filed()), ["Atom one", "Atom two"])
        got = self.check_messages(["Atom one", "Atom two"], self.base + "/atom.xml")
        self.assertIn("XHTML <b>one</b>", part_text(got["Atom one"][1], "text/html").decode())
        self.assertRegex(self.gw.stack.set("feeds"), r"\[cid=%d feed=2 message=\d+ " % DEMO_CID)
        self.collect(2, stamp("Wed, 10 Dec 2026 00:00:00 GMT"), "/atom.xml")
        self.assertEqual(sorted(filed()), ["Atom one", "Atom two"])

    def test_a_feed_of_50_mb_is_read_whole_and_nothing_old_filed(self):
        # 10,000 items of 5 KB, all dated before the last collection; the file is newer than it.
        filler = "x" * 4900
        items = [rss_item("Big %d" % i, "Mon, 01 Dec 2026 10:00:00 GMT", "http://big.example/%d" % i, filler)
                 for i in range(10000)]
        path = os.path.join(self.web, "html", "big.xml")
        with open(path, "wb") as f:
            f.write(rss(items))
        os.chmod(path, 0o644)
        self.assertGreater(os.path.getsize(path), 50 * 1000 * 1000)
        started = time.monotonic()
        self.collect(6, stamp("Wed, 10 Dec 2026 00:00:00 GMT"), "/big.xml")
        self.assertLess(time.monotonic() - started, 60 * SCALE)
        # No entry of the link's filed messages is one of the big feed's items.
        self.assertNotIn(":Big\\x20", self.gw.stack.set("filed demo"))
        self.assertIn('"GET /big.xml HTTP/1.1" 200', self.access_log())
        # Read whole: no failure of the fetch or of the parse was logged for it.
        log = self.gw.log()
        self.assertNotRegex(log, r"(no items|processing GET request|no data) for %s/big\.xml" % re.escape(self.base))

    def test_a_blocked_feed_is_not_fetched(self):
        self.collect(3, 0, "/blocked.xml")
        self.assertIn("found in block list", self.gw.log())
        self.assertNotIn("/blocked.xml", self.access_log())

    def test_errors_reach_the_recipient(self):
        self.expected = ["Error 404 receiving RSS feed from %s/missing.xml" % self.base,
                         "Error 301 receiving RSS feed from %s/loop.xml" % self.base]
        self.collect(4, 0, "/missing.xml")
        self.collect(5, 0, "/loop.xml")
        subjects = self.filed("Error ")
        self.assertEqual(subjects.count("Error 404 receiving RSS feed from %s/missing.xml" % self.base), 1, subjects)
        self.assertIn("Too many redirects for ", self.gw.log())
        self.assertEqual(subjects.count("Error 301 receiving RSS feed from %s/loop.xml" % self.base), 1, subjects)
        # Nine redirects followed, then the tenth answer: ten requests of the GET, one of the HEAD.
        self.assertLessEqual(self.access_log().count("/loop.xml"), 21)


    def test_a_redirect_goes_to_the_origin_it_names(self):
        # The first server sends the feed to the second, whose /named/ feeds a rule names: the
        # second server serves both requests, the first sees no request for the new path.
        self.expected = ["Moved feed"]
        self.collect(7, 0, "/to-named.xml")
        self.assertEqual(self.filed("Moved "), ["Moved feed"])
        self.assertEqual(self.access_log(self.web2).count("/named/moved.xml HTTP/1.1\" 200"), 2,
                         self.access_log(self.web2))
        self.assertNotIn("/named/moved.xml", self.access_log())

    def test_feeds_and_redirects_to_this_machine_are_refused(self):
        # Each feed is asked for and refused before a connection, with a log line: another
        # loopback origin (directly, by redirect, over IPv6), the core server's own port, a file.
        core = "http://127.0.0.1:%d" % self.gw.stack.core_port
        cases = [(8, "", self.base2 + "/other.xml", "Feed %s/other.xml refused" % self.base2),
                 (9, "", core + "/", "Feed %s/ refused" % core),
                 (10, self.base, "/to-other.xml", "Feed %s/other.xml refused" % self.base2),
                 (11, "", "file:///etc/passwd", "Feed file:///etc/passwd refused"),
                 (12, self.base, "/to-file.xml",
                  "Redirect of %s/to-file.xml to \"file:///etc/passwd\" not followed" % self.base)]
        if self.v6:
            cases += [(13, "", "http://[::1]:%d/other.xml" % self.port2,
                       "Feed http://[::1]:%d/other.xml refused" % self.port2),
                      (14, self.base, "/to-v6.xml", "Feed http://[::1]:%d/other.xml refused" % self.port2)]
        for feed_id, base, path, line in cases:
            with self.subTest(path):
                self.collect(feed_id, 0, path, base)
                self.assertIn(line, self.gw.log())
        self.assertNotIn("other.xml", self.access_log(self.web2))
        self.assertNotIn("Other origin", self.gw.stack.set("filed demo").replace("\\x20", " "))

    def test_a_feed_of_100000_new_items_files_at_most_the_bound(self):
        # Every item new (listed newest first, as feeds are): the newest of them up to the bound are
        # filed, the rest left with a line.
        items = [rss_item("Many %d" % i, email.utils.formatdate(time.time() - 86400 * 365 + i, usegmt=True),
                          "http://many.example/%d" % i, "Item %d" % i) for i in reversed(range(100000))]
        path = os.path.join(self.web, "html", "many.xml")
        with open(path, "wb") as f:
            f.write(rss(items))
        os.chmod(path, 0o644)
        self.collect(15, 0, "/many.xml")
        self.assertEqual(self.filed_count("Many "), ITEMS_PER_FEED)
        self.assertIn("RSS feed %s/many.xml has 100000 new items: the %d oldest are not filed (at most %d in one "
                      "collection)" % (self.base, 100000 - ITEMS_PER_FEED, ITEMS_PER_FEED), self.gw.log())
        # The newest were filed.
        answer = self.gw.stack.set("filed demo").replace("\\x20", " ")
        self.assertIn(":Many 99999:", answer)
        self.assertNotIn(":Many %d:" % (99999 - ITEMS_PER_FEED), answer)


if __name__ == "__main__":
    unittest.main()
