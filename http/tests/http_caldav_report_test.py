#!/usr/bin/env python3
"""Calendar and contact clients discovering and synchronising end to end: python3-caldav finds
demo's calendar from "/" (principal, calendar-home-set); a time-range search of demo's seeded work
calendar returns the same events, repeats included, as radicale returns for the same data (every
event read from the gateway and stored in radicale first); sync tokens report one change after one
PUT and none without; an addressbook-query with a filter selects the contacts it names; and bad
report bodies (filters 32 levels deep, 4 KB of text to match, an unknown collation, reversed and
far-off time ranges, a multiget of 10,000 hrefs some foreign or with "..", garbled and foreign sync
tokens, an unknown report) get their statuses in bounded time, every XML answer well-formed
(xmllint).

Usage: http_caldav_report_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import datetime
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import uuid
import warnings
import xml.etree.ElementTree as ET

import caldav
import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")
warnings.filterwarnings("ignore", category=ResourceWarning)

DAV = "{DAV:}"
CAL = "{urn:ietf:params:xml:ns:caldav}"
CARD = "{urn:ietf:params:xml:ns:carddav}"
UTC = datetime.timezone.utc


def event(uid, start, summary="Sync check"):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Report 1.0//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\n"
            "DTSTAMP:20270301T080000Z\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:%s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
            % (uid, start.strftime("%Y%m%dT%H%M%SZ"), (start + datetime.timedelta(hours=1)).strftime("%Y%m%dT%H%M%SZ"),
               summary))


def uids(objects):
    return sorted(str(o.icalendar_component["UID"]) for o in objects)


class Reports(web_case.WebCase):
    PREFIX = "zaruvevu-report"

    @classmethod
    def setUpClass(cls):
        zaruvevu, write_mg, coresrv, fixture = web_case.ARGS
        cls.tmp = tempfile.TemporaryDirectory(prefix=cls.PREFIX)
        # An address book of demo's beside the calendars.
        seed = os.path.join(cls.tmp.name, "seed.txt")
        with open(fixture) as f, open(seed, "w") as out:
            out.write(f.read() + "\nobject 60100 300 FOLDER:7 Address book\n")
        cls.stack = harness.Stack(cls.tmp.name, zaruvevu, write_mg, coresrv, seed, scale=SCALE)
        cls.stack.core_args = ["--server-version", "13532"]
        cls.port, cls.tls_port = cls.stack.start_web(cls.SETTINGS, cls.CF_TEXT, tls=True)
        cls.base = "https://127.0.0.1:%d" % cls.tls_port
        cls.auth = ("demo", "demo-pass")

        def settled():
            r = cls.request("PROPFIND", "/Login/Calendar/", headers={"Depth": "0"})
            return r.status_code == 207 and b"urn:ietf:params:xml:ns:caldav" in r.content
        web_case.wait_for_calendar_clients(cls.stack, settled)
        cls.radicale = cls.start_radicale()

    @classmethod
    def tearDownClass(cls):
        cls.radicale_proc.terminate()
        cls.radicale_proc.wait(timeout=30)
        cls.radicale_tmp.cleanup()
        super().tearDownClass()

    @classmethod
    def start_radicale(cls):
        cls.radicale_tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-radicale")
        port = harness.free_port()
        config = os.path.join(cls.radicale_tmp.name, "config")
        with open(config, "w") as f:
            f.write("[server]\nhosts = 127.0.0.1:%d\n[auth]\ntype = none\n[storage]\nfilesystem_folder = %s\n"
                    "[logging]\nlevel = warning\n" % (port, os.path.join(cls.radicale_tmp.name, "store")))
        cls.radicale_proc = subprocess.Popen(["/usr/bin/python3", "-m", "radicale", "--config", config],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30 * SCALE
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or cls.radicale_proc.poll() is not None:
                    raise
                time.sleep(0.1)
        return "http://127.0.0.1:%d/demo/" % port

    @classmethod
    def request(cls, method, path, body=None, headers=None):
        h = {"Host": HOST}
        h.update(headers or {})
        return requests.request(method, cls.base + path, data=body, auth=cls.auth, headers=h, verify=False,
                                allow_redirects=False, timeout=60 * SCALE)

    def client(self, path="/", host=HOST):
        c = caldav.DAVClient(self.base + path, username=self.auth[0], password=self.auth[1], ssl_verify_cert=False)
        if host:
            c.headers.update({"Host": host})
        return c

    def calendar(self, path):
        return caldav.Calendar(client=self.client(path), url=self.base + path)

    def xmllint(self, data):
        r = subprocess.run(["xmllint", "--noout", "-"], input=data, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode()[:300] + "\n" + data[:300].decode("utf-8", "replace"))

    def report(self, path, body, depth="1"):
        start = time.monotonic()
        r = self.request("REPORT", path, body.encode() if isinstance(body, str) else body,
                         {"Depth": depth, "Content-Type": "application/xml"})
        self.assertLess(time.monotonic() - start, 30 * SCALE, body[:200])
        if r.content and "xml" in r.headers.get("Content-Type", ""):
            self.xmllint(r.content)
        return r

    # ---- discovery ----
    def test_caldav_finds_demos_calendar_from_the_root(self):
        # As a client configured with the server's address alone: the redirects name that address.
        principal = self.client("/", host=None).principal()
        calendars = principal.calendars()
        paths = [urllib.parse.unquote(urllib.parse.urlsplit(str(c.url)).path) for c in calendars]
        self.assertIn("/Login/Calendar/", paths)
        # The principal's calendar home, as the discovery read it.
        r = self.request("PROPFIND", "/Login/", "<D:propfind xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'>"
                         "<D:prop><C:calendar-home-set/><D:current-user-principal/></D:prop></D:propfind>",
                         {"Depth": "0"})
        self.assertEqual(r.status_code, 207, r.text[:300])
        self.xmllint(r.content)
        tree = ET.fromstring(r.content)
        self.assertEqual(tree.findtext(".//" + CAL + "calendar-home-set/" + DAV + "href"), "/Login/Calendar/")
        self.assertEqual(tree.findtext(".//" + DAV + "current-user-principal/" + DAV + "href"), "/Login/")

    # ---- time ranges against radicale ----
    def test_a_time_range_search_returns_what_radicale_returns_for_the_same_events(self):
        work = self.calendar("/Login/Work%20calendar/")
        events = work.events()
        self.assertGreaterEqual(len(events), 3)
        url = self.radicale + "work-%s/" % uuid.uuid4().hex[:8]
        self.assertEqual(requests.request("MKCALENDAR", url, auth=self.auth, timeout=30).status_code, 201)
        reference = caldav.Calendar(client=caldav.DAVClient(url, username=self.auth[0], password=self.auth[1]), url=url)
        for e in events:
            # An entry without a start (bob's "Team meeting" in the calendar inside this one) is
            # written without DTSTART, which radicale refuses; it lies in no range.
            if "DTSTART" not in e.data:
                continue
            reference.save_event(e.data)
        for start, end in [(datetime.datetime(2027, 3, 24, tzinfo=UTC), datetime.datetime(2027, 3, 31, tzinfo=UTC)),
                           (datetime.datetime(2027, 3, 22, 9, tzinfo=UTC), datetime.datetime(2027, 3, 22, 12, tzinfo=UTC)),
                           (datetime.datetime(2027, 6, 1, tzinfo=UTC), datetime.datetime(2027, 7, 1, tzinfo=UTC)),
                           (datetime.datetime(2031, 1, 1, tzinfo=UTC), datetime.datetime(2031, 2, 1, tzinfo=UTC))]:
            with self.subTest(start=start, end=end):
                want = uids(reference.search(start=start, end=end, event=True))
                got = uids(work.search(start=start, end=end, event=True))
                self.assertEqual(got, want)
        # The first range holds the weekly review's second week, the daily check-in and the lunch.
        self.assertGreaterEqual(len(uids(work.search(start=datetime.datetime(2027, 3, 24, tzinfo=UTC),
                                                     end=datetime.datetime(2027, 3, 31, tzinfo=UTC), event=True))), 3)

    # ---- sync tokens ----
    def test_sync_tokens_report_one_change_after_one_put(self):
        calendar = self.calendar("/Login/Calendar/")
        first = calendar.objects_by_sync_token()
        token = first.sync_token
        self.assertTrue(token)
        again = calendar.objects_by_sync_token(sync_token=token)
        self.assertEqual(len(list(again)), 0)
        self.assertEqual(again.sync_token, token)
        uid = "sync-%s@example.com" % uuid.uuid4()
        calendar.save_event(event(uid, datetime.datetime(2027, 4, 2, 9, tzinfo=UTC)))
        changed = calendar.objects_by_sync_token(sync_token=token)
        got = list(changed)
        self.assertEqual(len(got), 1, [str(o.url) for o in got])
        self.assertEqual(urllib.parse.unquote(str(got[0].url)).rsplit("/", 1)[1], uid + ".ics")
        self.assertNotEqual(changed.sync_token, token)
        # Nothing more since the new token.
        self.assertEqual(len(list(calendar.objects_by_sync_token(sync_token=changed.sync_token))), 0)

    # ---- reading the resources ----
    def etags(self, path):
        """href -> getetag of every member of a collection, as PROPFIND lists them."""
        r = self.request("PROPFIND", path, "<D:propfind xmlns:D='DAV:'><D:prop><D:getetag/></D:prop></D:propfind>",
                         {"Depth": "1"})
        self.assertEqual(r.status_code, 207, r.text[:300])
        return {e.findtext(DAV + "href"): e.findtext(".//" + DAV + "getetag") for e in ET.fromstring(r.content)
                .iter(DAV + "response")}

    def test_calendar_and_contact_clients_read_their_resources_and_browsers_their_pages(self):
        # An event whose UID is longer than an entry's name holds, stored by python3-caldav (in the
        # work calendar: the sync test's calendar sees no change of its own from here).
        calendar = self.calendar("/Login/Work%20calendar/")
        uid = "long-%s-%s@example.com" % ("x" * 90, uuid.uuid4())
        calendar.save_event(event(uid, datetime.datetime(2027, 4, 8, 9, tzinfo=UTC), "A long name"))
        loaded = calendar.objects_by_sync_token(load_objects=True)
        found = [o for o in loaded if str(o.icalendar_component["UID"]) == uid]
        self.assertEqual(len(found), 1, [str(o.url) for o in loaded])
        self.assertEqual(str(found[0].icalendar_component["SUMMARY"]), "A long name")
        # Every member answers its data, its type and the entity tag its listing gives it.
        members = dict((h, t) for h, t in self.etags("/Login/Work%20calendar/").items() if not h.endswith("/"))
        self.assertTrue(any(uid in urllib.parse.unquote(h) for h in members), members)
        for href, tag in members.items():
            with self.subTest(href=href):
                r = self.request("GET", href)
                self.assertEqual(r.status_code, 200, r.text[:300])
                self.assertTrue(r.headers.get("Content-Type", "").startswith("text/calendar"), r.headers)
                self.assertEqual(r.headers.get("ETag"), tag)
                self.assertIn("BEGIN:VCALENDAR", r.text)
        # A contact the same way.
        card_uid = str(uuid.uuid4())
        r = self.request("PUT", "/Login/Address%%20book/%s.vcf" % card_uid,
                         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Rita Reader\r\nN:Reader;Rita;;;\r\nEND:VCARD\r\n"
                         % card_uid, {"Content-Type": "text/vcard"})
        self.assertIn(r.status_code, (201, 204), r.text[:300])
        cards = self.etags("/Login/Address%20book/")
        href = [h for h in cards if card_uid in h or "Rita" in urllib.parse.unquote(h)]
        self.assertEqual(len(href), 1, cards)
        r = self.request("GET", href[0])
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertTrue(r.headers.get("Content-Type", "").startswith("text/vcard"), r.headers)
        self.assertEqual(r.headers.get("ETag"), cards[href[0]])
        self.assertIn("FN:Rita Reader", r.text)
        # A browser signed in by its session cookie is shown the entry's page.
        rc, out, err = self.curl("-u", "demo:demo-pass", "-b", "x=1", self.base + "/Login/")
        key = self.session_cookie(out)
        self.assertIsNotNone(key, out[:600])
        seeded = [h for h in members if "Design" in urllib.parse.unquote(h) or "review" in h.lower()]
        rc, out, err = self.curl("-b", "mgisac=" + key, self.base + (seeded or list(members))[0])
        self.assertEqual(self.status(out), 200, out[:400])
        self.assertRegex(out.split("\r\n\r\n", 1)[0], r"(?im)^Content-Type: text/html")

    # ---- contacts ----
    def test_an_addressbook_query_selects_the_contacts_its_filter_names(self):
        book = "/Login/Contacts/"
        body = ("<C:addressbook-query xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:carddav'><D:prop><D:getetag/>"
                "<C:address-data/></D:prop><C:filter><C:prop-filter name='FN'><C:text-match match-type='contains'>"
                "%s</C:text-match></C:prop-filter></C:filter></C:addressbook-query>")
        everyone = self.report(book, body % "")
        self.assertEqual(everyone.status_code, 207, everyone.text[:300])
        cards = [e.text for e in ET.fromstring(everyone.content).iter(CARD + "address-data")]
        self.assertGreaterEqual(len(cards), 2, everyone.text[:500])
        names = [line[3:] for c in cards for line in c.splitlines() if line.startswith("FN:")]
        pick = names[0].split()[0]
        some = self.report(book, body % pick)
        chosen = [line[3:] for e in ET.fromstring(some.content).iter(CARD + "address-data")
                  for line in e.text.splitlines() if line.startswith("FN:")]
        self.assertEqual(sorted(chosen), sorted(n for n in names if pick.lower() in n.lower()))

    # ---- vdirsyncer ----
    def vdirsyncer(self, config, *args):
        r = subprocess.run(["vdirsyncer", "-c", config] + list(args), capture_output=True, timeout=300 * SCALE,
                           input=b"y\n" * 10)
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out[-2000:])
        self.assertNotIn("conflict", out.lower(), out[-2000:])
        return out

    def test_vdirsyncer_syncs_a_calendar_and_an_address_book_both_ways_twice(self):
        work = tempfile.mkdtemp(dir=self.tmp.name)
        local = {k: os.path.join(work, k) for k in ("calendar", "contacts", "status")}
        for d in local.values():
            os.makedirs(d)
        # The gateway's certificate is pinned by its fingerprint (it names the site, not this address).
        import hashlib
        import ssl
        der = ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate(("127.0.0.1", self.tls_port)))
        pin = ":".join("%02X" % b for b in hashlib.sha256(der).digest())
        config = os.path.join(work, "config")
        with open(config, "w") as f:
            f.write('[general]\nstatus_path = "%s"\n\n' % local["status"])
            for name, kind, path, ext in (("cal", "caldav", "/Login/Calendar/", ".ics"),
                                          ("card", "carddav", "/Login/Address%20book/", ".vcf")):
                f.write('[pair %s]\na = "%s_remote"\nb = "%s_local"\ncollections = null\n\n' % (name, name, name))
                f.write('[storage %s_remote]\ntype = "%s"\nurl = "%s%s"\nusername = "demo"\npassword = "demo-pass"\n'
                        'verify_fingerprint = "%s"\n\n' % (name, kind, self.base, path, pin))
                f.write('[storage %s_local]\ntype = "filesystem"\npath = "%s"\nfileext = "%s"\n\n'
                        % (name, local["calendar" if name == "cal" else "contacts"], ext))
        self.vdirsyncer(config, "discover")
        self.vdirsyncer(config, "sync")
        seeded = sorted(os.listdir(local["calendar"]))
        self.assertGreaterEqual(len(seeded), 3, seeded)
        # One of each made on either side.
        up_uid, down_uid = "up-%s@example.com" % uuid.uuid4(), "down-%s@example.com" % uuid.uuid4()
        with open(os.path.join(local["calendar"], up_uid + ".ics"), "w") as f:
            f.write(event(up_uid, datetime.datetime(2027, 4, 5, 9, tzinfo=UTC), "From the laptop"))
        card_uid = str(uuid.uuid4())
        with open(os.path.join(local["contacts"], card_uid + ".vcf"), "w") as f:
            f.write("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Vera Sync\r\nN:Sync;Vera;;;\r\n"
                    "EMAIL;TYPE=INTERNET:vera@example.com\r\nEND:VCARD\r\n" % card_uid)
        r = self.request("PUT", "/Login/Calendar/%s.ics" % down_uid, event(down_uid, datetime.datetime(2027, 4, 6, 9, tzinfo=UTC),
                                                                          "From the server"),
                         {"Content-Type": "text/calendar"})
        self.assertIn(r.status_code, (201, 204))
        self.vdirsyncer(config, "sync")
        self.vdirsyncer(config, "sync")
        names = os.listdir(local["calendar"])
        self.assertTrue(any(down_uid in open(os.path.join(local["calendar"], n)).read() for n in names), names)
        found = self.calendar("/Login/Calendar/").event_by_uid(up_uid)
        self.assertIn("From the laptop", found.data)
        book = self.report("/Login/Address%20book/",
                           "<C:addressbook-query xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:carddav'><D:prop>"
                           "<C:address-data/></D:prop><C:filter><C:prop-filter name='UID'><C:text-match "
                           "match-type='equals'>%s</C:text-match></C:prop-filter></C:filter></C:addressbook-query>"
                           % card_uid)
        self.assertEqual(len(list(ET.fromstring(book.content).iter(CARD + "address-data"))), 1, book.text[:500])
        # Nothing changes on another sync: the local folders hold what they held.
        before = (sorted(os.listdir(local["calendar"])), sorted(os.listdir(local["contacts"])))
        self.vdirsyncer(config, "sync")
        self.assertEqual((sorted(os.listdir(local["calendar"])), sorted(os.listdir(local["contacts"]))), before)

    # ---- bad input ----
    def test_bad_report_bodies_get_their_statuses_in_bounded_time(self):
        cal = "xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'"

        def query(inner):
            return ("<C:calendar-query %s><D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name='VCALENDAR'>"
                    "<C:comp-filter name='VEVENT'>%s</C:comp-filter></C:comp-filter></C:filter></C:calendar-query>"
                    % (cal, inner))
        deep = "<C:comp-filter name='VALARM'>" * 32 + "</C:comp-filter>" * 32
        hrefs = "".join("<D:href>/Login/Calendar/x%d.ics</D:href>" % i for i in range(9980))
        hrefs += "".join("<D:href>/Login/Other/x%d.ics</D:href><D:href>/Login/Calendar/../x%d.ics</D:href>" % (i, i)
                         for i in range(10))
        cases = [
            ("filters 32 levels deep", query(deep), 207),
            ("4 KB of text", query("<C:prop-filter name='SUMMARY'><C:text-match>%s</C:text-match></C:prop-filter>"
                                   % ("x" * 4096)), 207),
            ("an unknown collation", query("<C:prop-filter name='SUMMARY'><C:text-match collation='x;y'>a</C:text-match>"
                                           "</C:prop-filter>"), 207),
            ("a reversed range", query("<C:time-range start='20270401T000000Z' end='20270301T000000Z'/>"), 207),
            ("the year 1 to 9999", query("<C:time-range start='00010101T000000Z' end='99991231T235959Z'/>"), 207),
            ("a time that is none", query("<C:time-range start='tomorrow'/>"), 400),
            ("a multiget of 10,000 hrefs", "<C:calendar-multiget %s><D:prop><D:getetag/></D:prop>%s</C:calendar-multiget>"
             % (cal, hrefs), 207),
            ("a garbled sync token", "<D:sync-collection xmlns:D='DAV:'><D:sync-token>garbled</D:sync-token><D:prop>"
             "<D:getetag/></D:prop></D:sync-collection>", 403),
            ("another collection's sync token", None, 403),
            ("an unknown report", "<D:expand-property xmlns:D='DAV:'/>", 403),
            ("no XML", "<C:calendar-query", 400),
        ]
        work_token = ET.fromstring(self.report("/Login/Work%20calendar/",
                                               "<D:sync-collection xmlns:D='DAV:'><D:sync-token/><D:prop><D:getetag/>"
                                               "</D:prop></D:sync-collection>").content).findtext(DAV + "sync-token")
        self.assertTrue(work_token)
        for name, body, status in cases:
            with self.subTest(name):
                if body is None:
                    body = ("<D:sync-collection xmlns:D='DAV:'><D:sync-token>%s</D:sync-token><D:prop><D:getetag/>"
                            "</D:prop></D:sync-collection>" % work_token)
                r = self.report("/Login/Calendar/", body)
                self.assertEqual(r.status_code, status, r.text[:300])
                if status == 207 and "multiget" in name:
                    statuses = [e.findtext(DAV + "status") for e in ET.fromstring(r.content).iter(DAV + "response")]
                    self.assertEqual(len(statuses), 10000)
                    self.assertEqual(set(statuses), {"HTTP/1.1 404 Not Found"})
                if status in (400, 403) and "xml" in r.headers.get("Content-Type", ""):
                    self.assertEqual(ET.fromstring(r.content).tag, DAV + "error")
        # The gateway still answers.
        self.assertEqual(self.request("OPTIONS", "/").status_code, 200)


if __name__ == "__main__":
    unittest.main()
