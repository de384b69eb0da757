#!/usr/bin/env python3
"""Calendar and contact clients storing their data end to end: python3-caldav saves an event (in a
time zone, repeating weekly on two days ten times, a 15-minute alarm, two attendees) and a task (due
time, alarm) into demo's calendar, curl puts a contact (two e-mail addresses, a telephone, a
birthday) and a contact group into demo's address book; everything comes back over the wire: the
calendar entries through python3-caldav's search by UID (a calendar-query REPORT) as iCalendar
(read with python3-icalendar) with the same UID, times, RRULE, alarm and attendees, the contact
through an addressbook-multiget REPORT as a vCard (read with python3-vobject) with its UID, names,
title and e-mail addresses. A second PUT with the ETag given back replaces (204, a new ETag, the new text read
back), a stale If-Match answers 412 and changes nothing, If-None-Match "*" onto an existing
resource answers 412, and bad input (no event or to-do, a card into the calendar, a body cut
short, a scheduling message, 10,000 lines, a folded line of 64 KB, a card of 1,000 addresses, a
photo that does not decode) gets its status in bounded time with the gateway still answering.

The same client steps run first against radicale, the reference server, so that what the
assertions expect of a CalDAV and CardDAV server is what a real one does.

Usage: http_calcard_put_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import datetime
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import warnings
import xml.etree.ElementTree as ET

import caldav
import dateutil.rrule
import icalendar
import requests
import urllib.parse
import vobject

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

ZONE = """BEGIN:VTIMEZONE\r
TZID:Europe/Berlin\r
BEGIN:STANDARD\r
DTSTART:19701025T030000\r
TZOFFSETFROM:+0200\r
TZOFFSETTO:+0100\r
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r
END:STANDARD\r
BEGIN:DAYLIGHT\r
DTSTART:19700329T020000\r
TZOFFSETFROM:+0100\r
TZOFFSETTO:+0200\r
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r
END:DAYLIGHT\r
END:VTIMEZONE\r
"""


def event_text(uid, summary="Design sync"):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//CalCard 1.0//EN\r\n" + ZONE +
            "BEGIN:VEVENT\r\nUID:%s\r\nDTSTAMP:20270301T080000Z\r\n"
            "DTSTART;TZID=Europe/Berlin:20270322T090000\r\nDTEND;TZID=Europe/Berlin:20270322T100000\r\n"
            "SUMMARY:%s\r\nLOCATION:Blue room\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10\r\n"
            "ATTENDEE;CN=Bob Example:mailto:bob@example.com\r\nATTENDEE:mailto:carol@example.com\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n") % (uid, summary)


def task_text(uid, priority=None):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//CalCard 1.0//EN\r\n"
            "BEGIN:VTODO\r\nUID:%s\r\nDTSTAMP:20270301T080000Z\r\nDTSTART:20270324T080000Z\r\n"
            "DUE:20270325T160000Z\r\nSUMMARY:File the report\r\nSTATUS:IN-PROCESS\r\n%s"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\n"
            "END:VTODO\r\nEND:VCALENDAR\r\n") % (uid, "" if priority is None else "PRIORITY:%d\r\n" % priority)


def card_text(uid, title="Engineer"):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Dana Example\r\nN:Example;Dana;;;\r\n"
            "EMAIL;TYPE=INTERNET,WORK:dana@work.example\r\nEMAIL;TYPE=INTERNET,HOME:dana@home.example\r\n"
            "TEL;TYPE=WORK,VOICE:+1 555 0142\r\nBDAY:1985-04-12\r\nTITLE:%s\r\nEND:VCARD\r\n") % (uid, title)


def utc(value):
    """A DATE-TIME property's value as an aware UTC datetime (a floating time taken as UTC)."""
    dt = value.dt
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=datetime.timezone.utc)
    return dt.astimezone(datetime.timezone.utc)


def trigger_of(component):
    alarms = [a for a in component.walk() if a.name == "VALARM"]
    return alarms[0]["TRIGGER"].dt if alarms else None


def attendees(component):
    """The invited attendees' addresses (the owner, whom a server may list with ROLE=OWNER as the
    meeting's organiser, left out)."""
    found = component.get("ATTENDEE", [])
    if not isinstance(found, list):
        found = [found]
    return sorted(str(a).lower().replace("mailto:", "") for a in found if a.params.get("ROLE") != "OWNER")


DAYS = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"]


def entry_from_ical(text):
    """What the checks compare of an event or task read back as iCalendar."""
    comp = [c for c in icalendar.Calendar.from_ical(text).walk() if c.name in ("VEVENT", "VTODO")][0]
    got = {"uid": str(comp["UID"]), "summary": str(comp.get("SUMMARY", "")), "start": utc(comp["DTSTART"]),
           "alarm": trigger_of(comp), "attendees": attendees(comp)}
    if "DTEND" in comp:
        got["duration"] = utc(comp["DTEND"]) - got["start"]
    if "DUE" in comp:
        got["due"] = utc(comp["DUE"])
    if "PRIORITY" in comp:
        got["priority"] = int(comp["PRIORITY"])
    if "RRULE" in comp:
        rule = comp["RRULE"]
        got["rule"] = (rule["FREQ"][0], rule.get("INTERVAL", [1])[0], sorted(rule.get("BYDAY", []), key=DAYS.index))
        got["last"] = list(dateutil.rrule.rrulestr(rule.to_ical().decode(), dtstart=comp["DTSTART"].dt))[-1].date()
    return got


def next_second(date):
    """Returns once the clock has passed the second of an answer's Date header."""
    import email.utils
    if not date:
        return
    until = email.utils.parsedate_to_datetime(date).timestamp() + 1
    while time.time() < until:
        time.sleep(until - time.time())


def enable_calendar_clients(stack, server):
    """The rule for calendar clients installed; waits until calendars answer as CalDAV collections."""
    def settled():
        r = server.request("PROPFIND", server.calendar, headers={"Depth": "0"})
        return r.status_code == 207 and b"urn:ietf:params:xml:ns:caldav" in r.content
    web_case.wait_for_calendar_clients(stack, settled)


class Server:
    """Where the client steps go: the calendar's and the address book's URLs, the credentials, the
    Host header and how a stored calendar resource is read back."""

    def __init__(self, calendar, book, auth, host=None):
        self.calendar, self.book, self.auth, self.host = calendar, book, auth, host

    def headers(self, extra=None):
        h = dict(extra or {})
        if self.host:
            h["Host"] = self.host
        return h

    def request(self, method, url, body=None, headers=None):
        return requests.request(method, url, data=body, auth=self.auth, verify=False, allow_redirects=False,
                                headers=self.headers(headers), timeout=60 * SCALE)

    def caldav_calendar(self):
        client = caldav.DAVClient(self.calendar, username=self.auth[0], password=self.auth[1],
                                  ssl_verify_cert=False)
        client.headers.update(self.headers())
        return caldav.Calendar(client=client, url=self.calendar)

    def curl_put(self, url, text, *extra):
        """curl -T of the text with a vCard content type: status, headers (lower-case names)."""
        with tempfile.NamedTemporaryFile("w", suffix=".vcf", delete=False) as f:
            f.write(text)
        try:
            args = ["curl", "-sS", "-k", "-i", "--max-time", str(30 * SCALE), "-u", "%s:%s" % self.auth,
                    "-H", "Content-Type: text/vcard; charset=utf-8", "-T", f.name]
            if self.host:
                args += ["-H", "Host: " + self.host]
            for h in extra:
                args += ["-H", h]
            r = subprocess.run(args + [url], capture_output=True, timeout=90 * SCALE)
        finally:
            os.unlink(f.name)
        head = r.stdout.decode("latin-1").split("\r\n\r\n")
        # The interim 100 of curl's Expect comes first.
        while head and head[0].startswith("HTTP/1.1 100"):
            head = head[1:]
        lines = head[0].split("\r\n") if head else [""]
        status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return status, headers


class CalCardSteps:
    """The client steps and what they must give, on the server of the test class."""
    server = None

    def stored_entry(self, uid, task=False):
        """The event or task of that UID as the server gives it back to python3-caldav's search."""
        calendar = self.server.caldav_calendar()
        found = calendar.todo_by_uid(uid) if task else calendar.event_by_uid(uid)
        return entry_from_ical(found.data)

    def stored_card(self, uid):
        """The contact stored as <uid>.vcf, read back by an addressbook-multiget REPORT."""
        href = urllib.parse.urlsplit(self.server.book).path + uid + ".vcf"
        body = ("<?xml version='1.0' encoding='utf-8'?><C:addressbook-multiget xmlns:D='DAV:' "
                "xmlns:C='urn:ietf:params:xml:ns:carddav'><D:prop><D:getetag/><C:address-data/></D:prop>"
                "<D:href>%s</D:href></C:addressbook-multiget>" % href)
        r = self.server.request("REPORT", self.server.book, body, {"Depth": "1", "Content-Type": "application/xml"})
        self.assertEqual(r.status_code, 207, r.text[:300])
        ns = {"D": "DAV:", "C": "urn:ietf:params:xml:ns:carddav"}
        data = [e.text for e in ET.fromstring(r.content).iterfind(".//C:address-data", ns)]
        self.assertEqual(len(data), 1, r.text[:600])
        card = vobject.readOne(data[0])
        return {"uid": card.uid.value, "family": card.n.value.family, "given": card.n.value.given,
                "title": card.title.value, "emails": sorted(e.value for e in card.contents["email"])}
    # A calendar resource that holds neither an event nor a to-do: refused with the CalDAV
    # precondition (radicale stores it).
    NO_COMPONENT = (403,)

    def test_caldav_event_comes_back_with_its_times_repetition_alarm_and_attendees(self):
        uid = "event-%s@example.com" % uuid.uuid4()
        self.server.caldav_calendar().save_event(event_text(uid))
        got = self.stored_entry(uid)
        self.assertEqual(got["uid"], uid)
        self.assertEqual(got["start"], datetime.datetime(2027, 3, 22, 8, 0, tzinfo=datetime.timezone.utc))
        self.assertEqual(got["duration"], datetime.timedelta(hours=1))
        self.assertEqual(got["rule"], ("WEEKLY", 2, ["MO", "WE"]))
        # COUNT=10 of every other Monday and Wednesday: the last is Wednesday 2027-05-19.
        self.assertEqual(got["last"], datetime.date(2027, 5, 19))
        self.assertEqual(got["alarm"], datetime.timedelta(minutes=-15))
        self.assertEqual(got["attendees"], ["bob@example.com", "carol@example.com"])

    def test_caldav_task_comes_back_with_its_times_and_alarm(self):
        uid = "task-%s@example.com" % uuid.uuid4()
        self.server.caldav_calendar().save_todo(task_text(uid))
        got = self.stored_entry(uid, task=True)
        self.assertEqual(got["uid"], uid)
        self.assertEqual(got["start"], datetime.datetime(2027, 3, 24, 8, 0, tzinfo=datetime.timezone.utc))
        self.assertEqual(got["due"], datetime.datetime(2027, 3, 25, 16, 0, tzinfo=datetime.timezone.utc))
        self.assertEqual(got["alarm"], datetime.timedelta(minutes=-30))

    def test_a_task_keeps_its_priority(self):
        # RFC 5545 3.8.1.9: 0 undefined, 1 highest to 9 lowest; each comes back as stored, and
        # a task stored without one gets none.
        for priority in (None, 0, 1, 3, 4, 5, 6, 9):
            with self.subTest(priority=priority):
                uid = "prio-%s@example.com" % uuid.uuid4()
                self.server.caldav_calendar().save_todo(task_text(uid, priority))
                self.assertEqual(self.stored_entry(uid, task=True).get("priority"), priority)

    def test_a_second_put_with_the_etag_replaces_and_a_stale_one_is_refused(self):
        uid = "replace-%s@example.com" % uuid.uuid4()
        url = self.server.calendar + uid + ".ics"
        ct = {"Content-Type": "text/calendar; charset=utf-8"}
        first = self.server.request("PUT", url, event_text(uid, "First text"), dict(ct, **{"If-None-Match": "*"}))
        self.assertIn(first.status_code, (201, 204), first.text[:300])
        tag = first.headers.get("ETag")
        self.assertTrue(tag, first.headers)
        again = self.server.request("PUT", url, event_text(uid, "Never"), dict(ct, **{"If-None-Match": "*"}))
        self.assertEqual(again.status_code, 412)
        # The gateway's tags tell versions apart by the second of their last change: the next
        # version is written in a later second.
        next_second(first.headers.get("Date"))
        second = self.server.request("PUT", url, event_text(uid, "Second text"), dict(ct, **{"If-Match": tag}))
        self.assertIn(second.status_code, (201, 204), second.text[:300])
        self.assertTrue(second.headers.get("ETag"), second.headers)
        self.assertNotEqual(second.headers["ETag"], tag)
        stale = self.server.request("PUT", url, event_text(uid, "Stale text"), dict(ct, **{"If-Match": tag}))
        self.assertEqual(stale.status_code, 412)
        self.assertEqual(self.stored_entry(uid)["summary"], "Second text")

    def test_curl_stores_a_contact_and_replaces_it_by_its_etag(self):
        uid = str(uuid.uuid4())
        url = self.server.book + uid + ".vcf"
        status, headers = self.server.curl_put(url, card_text(uid), "If-None-Match: *")
        self.assertIn(status, (201, 204))
        self.assertIn("etag", headers)
        next_second(headers.get("date"))
        status2, headers2 = self.server.curl_put(url, card_text(uid, "Manager"), "If-Match: " + headers["etag"])
        self.assertIn(status2, (201, 204))
        self.assertNotEqual(headers2.get("etag"), headers["etag"])
        status3, _ = self.server.curl_put(url, card_text(uid, "Stale"), "If-Match: " + headers["etag"])
        self.assertEqual(status3, 412)
        got = self.stored_card(uid)
        self.assertEqual(got, {"uid": uid, "family": "Example", "given": "Dana", "title": "Manager",
                               "emails": ["dana@home.example", "dana@work.example"]})

    def test_curl_stores_a_contact_group(self):
        uid = str(uuid.uuid4())
        text = ("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:%s\r\nKIND:group\r\nFN:Friends %s\r\n"
                "MEMBER:urn:uuid:%s\r\nEND:VCARD\r\n") % (uid, uid[:8], uuid.uuid4())
        status, headers = self.server.curl_put(self.server.book + uid + ".vcf", text)
        self.assertIn(status, (201, 204))
        self.assertIn("etag", headers)

    def test_bad_calendars_get_their_status_in_bounded_time(self):
        ct = {"Content-Type": "text/calendar; charset=utf-8"}
        many = "".join("X-LINE-%d:%s\r\n" % (i, "v" * 20) for i in range(10000))
        folded = "DESCRIPTION:" + "\r\n ".join(["f" * 70] * 940) + "\r\n"
        cases = [
            ("ten thousand lines", event_text("lines@example.com").replace("END:VEVENT", many + "END:VEVENT"),
             (201, 204)),
            ("a folded line of 64 KB", event_text("folded@example.com").replace("END:VEVENT", folded + "END:VEVENT"),
             (201, 204)),
            ("a count of a million", event_text("million@example.com").replace("COUNT=10", "COUNT=1000000"),
             (201, 204)),
            ("a start without zone", event_text("floating@example.com").replace(";TZID=Europe/Berlin", ""),
             (201, 204)),
            ("an unknown zone", event_text("atlantis@example.com").replace("TZID=Europe/Berlin:", "TZID=Atlantis:"),
             (201, 204)),
            ("a time zone only", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\n" + ZONE + "END:VCALENDAR\r\n",
             self.NO_COMPONENT),
        ]
        for name, text, statuses in cases:
            with self.subTest(name):
                start = time.monotonic()
                r = self.server.request("PUT", self.server.calendar + name.replace(" ", "-") + ".ics", text, ct)
                self.assertIn(r.status_code, statuses, r.text[:300])
                self.assertLess(time.monotonic() - start, 30 * SCALE)

    def test_bad_cards_get_their_status_in_bounded_time(self):
        thousand = "".join("EMAIL;TYPE=INTERNET,WORK:m%d@example.com\r\n" % i for i in range(1000))
        status, _ = self.server.curl_put(self.server.book + "thousand.vcf",
                                         card_text("thousand").replace("END:VCARD", thousand + "END:VCARD"))
        self.assertIn(status, (201, 204))
        status, _ = self.server.curl_put(self.server.book + "photo.vcf",
                                         card_text("photo").replace("END:VCARD", "PHOTO;ENCODING=b;TYPE=PNG:!!!!\r\n"
                                                                    "END:VCARD"))
        self.assertIn(status, (201, 204))
        # A calendar into the address book is no card.
        status, _ = self.server.curl_put(self.server.book + "wrong.vcf", event_text("wrong@example.com"))
        self.assertGreaterEqual(status, 400)


class Radicale(CalCardSteps, unittest.TestCase):
    """The reference server: radicale on loopback, without authentication."""
    NO_COMPONENT = (201,)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-radicale")
        port = harness.free_port()
        config = os.path.join(cls.tmp.name, "config")
        with open(config, "w") as f:
            f.write("[server]\nhosts = 127.0.0.1:%d\n[auth]\ntype = none\n[storage]\nfilesystem_folder = %s\n"
                    "[logging]\nlevel = warning\n" % (port, os.path.join(cls.tmp.name, "store")))
        cls.proc = subprocess.Popen(["/usr/bin/python3", "-m", "radicale", "--config", config],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        base = "http://127.0.0.1:%d/demo/" % port
        deadline = time.monotonic() + 30 * SCALE
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or cls.proc.poll() is not None:
                    raise
                time.sleep(0.1)
        cls.server = Server(base + "calendar/", base + "contacts/", ("demo", "demo-pass"))
        make = cls.server.request("MKCALENDAR", cls.server.calendar)
        assert make.status_code == 201, make.text
        book = ("<?xml version='1.0'?><D:mkcol xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:carddav'><D:set>"
                "<D:prop><D:resourcetype><D:collection/><C:addressbook/></D:resourcetype></D:prop></D:set></D:mkcol>")
        make = cls.server.request("MKCOL", cls.server.book, book, {"Content-Type": "application/xml"})
        assert make.status_code == 201, make.text

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=30)
        cls.tmp.cleanup()



class Gateway(CalCardSteps, web_case.WebCase):
    """The gateway on the core-server stand-in: demo's calendar and address book."""
    PREFIX = "zaruvevu-calcard"

    @classmethod
    def setUpClass(cls):
        # An address book of demo's beside the demo calendar, and a core server recent enough to
        # keep attendees.
        zaruvevu, write_mg, coresrv, fixture = web_case.ARGS
        cls.tmp = tempfile.TemporaryDirectory(prefix=cls.PREFIX)
        seed = os.path.join(cls.tmp.name, "seed.txt")
        with open(fixture) as f, open(seed, "w") as out:
            out.write(f.read() + "\nobject 60100 300 FOLDER:7 Address book\n")
        cls.stack = harness.Stack(cls.tmp.name, zaruvevu, write_mg, coresrv, seed, scale=SCALE)
        cls.stack.core_args = ["--server-version", "13532"]
        cls.port, cls.tls_port = cls.stack.start_web(cls.SETTINGS, cls.CF_TEXT, tls=True)
        cls.base = "https://127.0.0.1:%d" % cls.tls_port
        cls.plain = "http://127.0.0.1:%d" % cls.port
        cls.server = Server(cls.base + "/Login/Calendar/", cls.base + "/Login/Address%20book/",
                            ("demo", "demo-pass"), HOST)
        enable_calendar_clients(cls.stack, cls.server)

    def tearDown(self):
        # The gateway still answers after every step.
        r = self.server.request("OPTIONS", self.base + "/")
        self.assertLess(r.status_code, 500)


if __name__ == "__main__":
    unittest.main()
