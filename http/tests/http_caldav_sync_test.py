#!/usr/bin/env python3
"""Sync tokens end to end (RFC 6578) for a calendar, an address book and a folder of files:
interleaved sequences of new entries, edits, deletions and sync-collection reports, run at once and
with pauses of 1.2 seconds between the steps, against a model of what each report must hold: every
entry added or edited since the token the report was asked with, each once with its properties, every
entry deleted since then as its href with 404 Not Found, and nothing else; the token a report gives
names the point after it (asked again at once, it reports nothing). python3-caldav's
objects_by_sync_token reports an edit, a new event and a deletion each once.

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


def card(uid, title):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Sync %s\r\nN:%s;Sync;;;\r\nTITLE:%s\r\n"
            "END:VCARD\r\n" % (uid, uid[:8], uid[:8], title))


def file_text(uid, text):
    return "%s: %s\n" % (uid, text)


# Each collection the model runs over: its path (a folder of files is made for the test), the
# extension of its members' names, what a member holds, and its content type.
COLLECTIONS = {
    "calendar": (CALENDAR, ".ics", event, "text/calendar"),
    "contacts": ("/Login/Contacts/", ".vcf", card, "text/vcard"),
    "files": (None, ".txt", file_text, "text/plain"),
}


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

    def setUp(self):
        self.files = "/Login/DAV/sync-%s/" % uuid.uuid4()
        r = self.dav("MKCOL", self.files)
        self.assertEqual(r.status_code, 201, r.text[:300])
        self.addCleanup(self.dav, "DELETE", self.files)

    def collection(self, kind):
        path, ext, body, ctype = COLLECTIONS[kind]
        return path or self.files, ext, body, ctype

    def report(self, token, path=CALENDAR):
        """What a sync-collection from token reports, {href: "present" or "gone"} (a href reported
        twice fails), and its new token."""
        r = self.dav("REPORT", path, SYNC % token, {"Content-Type": "application/xml", "Depth": "1"})
        self.assertEqual(r.status_code, 207, r.text[:500])
        root = ET.fromstring(r.content)
        out = {}
        for x in root.findall(DAV + "response"):
            href = x.findtext(DAV + "href")
            self.assertNotIn(href, out, r.text[:2000])
            status = x.findtext(DAV + "status")
            if status is not None:
                self.assertIn(" 404 ", status, r.text[:2000])
                self.assertIsNone(x.find(DAV + "propstat"), r.text[:2000])
                out[href] = "gone"
            else:
                self.assertIsNotNone(x.find(DAV + "propstat/" + DAV + "prop/" + DAV + "getetag"), r.text[:2000])
                out[href] = "present"
        new = root.findtext(".//" + DAV + "sync-token")
        self.assertTrue(new, r.text[:500])
        return out, new

    def put(self, name, summary, path=CALENDAR, body=event, ctype="text/calendar"):
        r = self.dav("PUT", path + name, body(name[:-4], summary), {"Content-Type": ctype})
        self.assertIn(r.status_code, (201, 204), r.text[:300])

    def delete(self, path, name):
        r = self.dav("DELETE", path + name)
        self.assertIn(r.status_code, (200, 204), r.text[:300])

    def check(self, got, changed, born, log):
        """A report against the model: changed maps each href changed since the token to what it
        is now; an entry made and deleted since then may be reported gone or left out."""
        want = {h: v for h, v in changed.items() if not (v == "gone" and h in born)}
        extra = {h: v for h, v in got.items() if h not in want}
        self.assertEqual({h: got.get(h) for h in want}, want, "after %s" % log)
        self.assertTrue(all(h in born and v == "gone" for h, v in extra.items()), "%s after %s" % (extra, log))

    def sequence(self, kind, rng, steps, pause):
        """One sequence of steps against the model: a new entry, an edit or a deletion of one made
        before, a report. Each report holds exactly the entries changed since the last one, each
        once, the deleted ones as gone."""
        path, ext, body, ctype = self.collection(kind)
        _, token = self.report("", path)
        made, gone, changed, born = [], [], {}, set()
        log = []
        name = ""
        for step in range(steps):
            what = rng.choice(["add", "add", "edit", "edit", "delete", "sync"]) if made else "add"
            if what == "add":
                # Now and then a name deleted before is taken again.
                name = rng.choice(gone) if gone and rng.random() < 0.3 else "sync-%s%s" % (uuid.uuid4(), ext)
                if name in gone:
                    gone.remove(name)
                self.put(name, "new %d" % step, path, body, ctype)
                made.append(name)
                if path + name not in changed:
                    born.add(path + name)
                changed[path + name] = "present"
            elif what == "edit":
                name = rng.choice(made)
                self.put(name, "edited %d" % step, path, body, ctype)
                changed[path + name] = "present"
            elif what == "delete":
                name = rng.choice(made)
                made.remove(name)
                gone.append(name)
                self.delete(path, name)
                changed[path + name] = "gone"
            else:
                got, token = self.report(token, path)
                self.check(got, changed, born, log)
                changed.clear()
                born.clear()
            log.append("%s %s" % (what, name if what != "sync" else ""))
            if pause:
                time.sleep(pause)
        got, token = self.report(token, path)
        self.check(got, changed, born, log)
        # The token names the point after the report: nothing is new at once.
        self.assertEqual(self.report(token, path)[0], {})
        for name in made:
            self.delete(path, name)

    def test_interleaved_changes_are_each_reported_once(self):
        for kind in COLLECTIONS:
            for seed, pause in ((1, 0), (2, 0), (3, 0), (4, 1.2)):
                with self.subTest(kind=kind, seed=seed, pause=pause):
                    self.sequence(kind, random.Random(seed), 16 if pause == 0 else 8, pause)

    def test_a_deletion_after_an_edit_and_a_move_out_are_reported(self):
        for kind in COLLECTIONS:
            with self.subTest(kind=kind):
                path, ext, body, ctype = self.collection(kind)
                a, b, c = ("del-%s%s" % (uuid.uuid4(), ext) for _ in range(3))
                for name in (a, b, c):
                    self.put(name, "first", path, body, ctype)
                _, token = self.report("", path)
                self.put(a, "edited", path, body, ctype)
                self.delete(path, a)
                got, token = self.report(token, path)
                self.assertEqual(got, {path + a: "gone"})
                # Deleted at once after the report, in the second the token names.
                self.delete(path, b)
                got, token = self.report(token, path)
                self.assertEqual(got, {path + b: "gone"})
                if kind != "files":
                    self.delete(path, c)
                    continue
                # A file moved to another folder is gone from this one; renamed, its old name is.
                other = "/Login/DAV/moved-%s/" % uuid.uuid4()
                self.assertEqual(self.dav("MKCOL", other).status_code, 201)
                self.addCleanup(self.dav, "DELETE", other)
                r = self.dav("MOVE", path + c, headers={"Destination": "https://localhost:%d%s%s" % (self.tls_port, other, c)})
                self.assertIn(r.status_code, (201, 204), r.text[:300])
                got, token = self.report(token, path)
                self.assertEqual(got, {path + c: "gone"})
                d = "ren-%s%s" % (uuid.uuid4(), ext)
                self.put(d, "to rename", path, body, ctype)
                _, token = self.report(token, path)
                r = self.dav("MOVE", path + d, headers={"Destination": "https://localhost:%d%s%s" % (self.tls_port, path, "x" + d)})
                self.assertIn(r.status_code, (201, 204), r.text[:300])
                got, token = self.report(token, path)
                # The old name is gone (the new one keeps the file's upload date, older than the token).
                self.assertEqual(got.get(path + d), "gone", got)
                self.assertEqual(self.report(token, path)[0], {})

    def test_an_edit_then_a_new_event_at_once_ten_times(self):
        for n in range(10):
            with self.subTest(round=n):
                first = "edit-%d-%s.ics" % (n, uuid.uuid4())
                self.put(first, "first")
                _, token = self.report("")
                self.put(first, "first, edited")
                got, token = self.report(token)
                self.assertEqual(got, {CALENDAR + first: "present"})
                second = "new-%d-%s.ics" % (n, uuid.uuid4())
                self.put(second, "second")
                got, token = self.report(token)
                self.assertEqual(got, {CALENDAR + second: "present"})
                self.delete(CALENDAR, first)
                got, token = self.report(token)
                self.assertEqual(got, {CALENDAR + first: "gone"})
                self.delete(CALENDAR, second)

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
        token = got.sync_token
        got = calendar.objects_by_sync_token(sync_token=token, load_objects=False)
        self.assertEqual(list(got), [])
        # A deletion comes as the gone object's href (the library lists it among the objects).
        saved.delete()
        got = calendar.objects_by_sync_token(sync_token=token, load_objects=False)
        self.assertEqual([str(o.url) for o in got], [str(saved.url)])
        got = calendar.objects_by_sync_token(sync_token=got.sync_token, load_objects=False)
        self.assertEqual(list(got), [])
        other.delete()


if __name__ == "__main__":
    unittest.main()
