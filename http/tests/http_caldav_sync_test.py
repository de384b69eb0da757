#!/usr/bin/env python3
"""Sync tokens of a calendar end to end (RFC 6578): interleaved sequences of new events, edits of
events and sync-collection reports, run at once and with pauses of 1.2 seconds between the steps,
against a model of what each report must hold: every event added or edited since the token the
report was asked with, each once, and nothing else; the token a report gives names the point after
it (asked again at once, it reports nothing). python3-caldav's objects_by_sync_token reports an edit
and then a new event each once.

Usage: http_caldav_sync_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import random
import sys
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

import caldav
import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import SCALE  # noqa: E402

web_case.take_args()

USER, PASSWORD = "demo", "demo-pass"
DAV = "{DAV:}"
CALENDAR = "/Login/Calendar/"
SYNC = ("<?xml version='1.0'?><D:sync-collection xmlns:D='DAV:'><D:sync-token>%s</D:sync-token>"
        "<D:sync-level>1</D:sync-level><D:prop><D:getetag/></D:prop></D:sync-collection>")


def event(uid, summary):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//sync//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\n"
            "DTSTAMP:20270101T100000Z\r\nDTSTART:20270301T100000Z\r\nDTEND:20270301T110000Z\r\nSUMMARY:%s\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n" % (uid, summary))


class CalendarSync(web_case.WebCase):
    PREFIX = "zaruvevu-sync"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = os.path.join(cls.tmp.name, "ca.pem")
        cls.stack.write_ca(cls.ca)

        def settled():
            r = cls.dav("PROPFIND", CALENDAR, headers={"Depth": "0"})
            return r.status_code == 207 and b"urn:ietf:params:xml:ns:caldav" in r.content
        web_case.wait_for_calendar_clients(cls.stack, settled)

    @classmethod
    def dav(cls, method, path, body=None, headers=None):
        return requests.request(method, "https://localhost:%d%s" % (cls.tls_port, path), data=body,
                                headers=headers or {}, auth=(USER, PASSWORD), verify=cls.ca, allow_redirects=False,
                                timeout=120 * SCALE)

    def report(self, token):
        """The hrefs a sync-collection from token reports (in order, repeats kept) and its new token."""
        r = self.dav("REPORT", CALENDAR, SYNC % token, {"Content-Type": "application/xml", "Depth": "1"})
        self.assertEqual(r.status_code, 207, r.text[:500])
        root = ET.fromstring(r.content)
        hrefs = [x.findtext(DAV + "href") for x in root.findall(DAV + "response")]
        new = root.findtext(".//" + DAV + "sync-token")
        self.assertTrue(new, r.text[:500])
        return hrefs, new

    def put(self, name, summary):
        r = self.dav("PUT", CALENDAR + name, event(name[:-4], summary), {"Content-Type": "text/calendar"})
        self.assertIn(r.status_code, (201, 204), r.text[:300])

    def sequence(self, rng, steps, pause):
        """One sequence of steps against the model: a new event, an edit of one made before, a
        report. Each report holds exactly the events changed since the last one, each once."""
        _, token = self.report("")
        made, changed = [], set()
        log = []
        for step in range(steps):
            what = rng.choice(["add", "add", "edit", "edit", "sync"]) if made else "add"
            if what == "add":
                name = "sync-%s.ics" % uuid.uuid4()
                self.put(name, "new %d" % step)
                made.append(name)
                changed.add(CALENDAR + name)
            elif what == "edit":
                name = rng.choice(made)
                self.put(name, "edited %d" % step)
                changed.add(CALENDAR + name)
            else:
                hrefs, token = self.report(token)
                self.assertEqual(sorted(hrefs), sorted(changed), "after %s" % log)
                changed.clear()
            log.append(what)
            if pause:
                time.sleep(pause)
        hrefs, token = self.report(token)
        self.assertEqual(sorted(hrefs), sorted(changed), "after %s" % log)
        # The token names the point after the report: nothing is new at once.
        self.assertEqual(self.report(token)[0], [])

    def test_interleaved_changes_are_each_reported_once(self):
        for seed, pause in ((1, 0), (2, 0), (3, 0), (4, 1.2)):
            with self.subTest(seed=seed, pause=pause):
                self.sequence(random.Random(seed), 14 if pause == 0 else 8, pause)

    def test_an_edit_then_a_new_event_at_once_ten_times(self):
        for n in range(10):
            with self.subTest(round=n):
                first = "edit-%d-%s.ics" % (n, uuid.uuid4())
                self.put(first, "first")
                _, token = self.report("")
                self.put(first, "first, edited")
                hrefs, token = self.report(token)
                self.assertEqual(hrefs, [CALENDAR + first])
                second = "new-%d-%s.ics" % (n, uuid.uuid4())
                self.put(second, "second")
                hrefs, token = self.report(token)
                self.assertEqual(hrefs, [CALENDAR + second])

    def test_caldav_objects_by_sync_token_after_an_edit_and_an_add(self):
        client = caldav.DAVClient("https://localhost:%d/" % self.tls_port, username=USER, password=PASSWORD,
                                  ssl_verify_cert=self.ca)
        calendar = next(c for c in client.principal().calendars() if str(c.url).endswith(CALENDAR))
        uid = "caldav-sync-%s" % uuid.uuid4()
        saved = calendar.save_event(event(uid, "saved"))
        token = calendar.objects_by_sync_token(load_objects=False).sync_token
        saved.data = event(uid, "saved, edited")
        saved.save()
        got = calendar.objects_by_sync_token(sync_token=token, load_objects=False)
        self.assertEqual([str(o.url) for o in got], [str(saved.url)])
        token = got.sync_token
        other = calendar.save_event(event("caldav-sync-%s" % uuid.uuid4(), "another"))
        got = calendar.objects_by_sync_token(sync_token=token, load_objects=False)
        self.assertEqual([str(o.url) for o in got], [str(other.url)])
        got = calendar.objects_by_sync_token(sync_token=got.sync_token, load_objects=False)
        self.assertEqual(list(got), [])


if __name__ == "__main__":
    unittest.main()
