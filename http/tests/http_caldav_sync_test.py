#!/usr/bin/env python3
"""Sync tokens end to end (RFC 6578) for a calendar, an address book and a folder of files:
interleaved sequences of new entries, edits, deletions and sync-collection reports, run at once and
with pauses of 1.2 seconds between the steps, against a model of what each report must hold: every
entry added or edited since the token the report was asked with, each once with its properties, every
entry deleted since then as its href with 404 Not Found, and nothing else; the token a report gives
names the point after it (asked again at once, it reports nothing). In the folder of files the steps
also make subfolders (MKCOL), rename files and folders (MOVE within the folder: the old href gone, the
new one changed), move and copy in files made in another folder before the token (older than it), and
set dead properties (PROPPATCH). python3-caldav's objects_by_sync_token reports an edit, a new event
and a deletion each once.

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
PROPPATCH = ("<?xml version='1.0'?><D:propertyupdate xmlns:D='DAV:' xmlns:Z='urn:x-zaruvevu-test'><D:set><D:prop>"
             "<Z:note>%s</Z:note></D:prop></D:set></D:propertyupdate>")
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

    def mkcol(self, href):
        r = self.dav("MKCOL", href)
        self.assertEqual(r.status_code, 201, r.text[:300])

    def transfer(self, method, source, target):
        """A MOVE or COPY of source to target (hrefs), answered as made."""
        r = self.dav(method, source, headers={"Destination": "https://localhost:%d%s" % (self.tls_port, target),
                                              "Overwrite": "F"})
        self.assertEqual(r.status_code, 201, "%s %s -> %s: %s" % (method, source, target, r.text[:300]))

    def proppatch(self, href, note):
        r = self.dav("PROPPATCH", href, PROPPATCH % note, {"Content-Type": "application/xml"})
        self.assertEqual(r.status_code, 207, r.text[:300])
        self.assertIn("200 OK", r.text, r.text[:500])

    def outside_files(self, count):
        """A folder beside the synced one with count files, made before the sync starts, so that
        what moves or is copied in from it is dated before a later token."""
        outside = "/Login/DAV/outside-%s/" % uuid.uuid4()
        self.mkcol(outside)
        self.addCleanup(self.dav, "DELETE", outside)
        names = ["out-%s.txt" % uuid.uuid4() for _ in range(count)]
        for name in names:
            self.put(name, "made outside", outside, file_text, "text/plain")
        return outside, names

    def check(self, got, changed, born, log):
        """A report against the model: changed maps each href changed since the token to what it
        is now; an entry made and deleted since then may be reported gone or left out."""
        want = {h: v for h, v in changed.items() if not (v == "gone" and h in born)}
        extra = {h: v for h, v in got.items() if h not in want}
        self.assertEqual({h: got.get(h) for h in want}, want, "after %s" % log)
        self.assertTrue(all(h in born and v == "gone" for h, v in extra.items()), "%s after %s" % (extra, log))

    def sequence(self, kind, rng, steps, pause):
        """One sequence of steps against the model: a new entry, an edit or a deletion of one made
        before, a report; in the folder of files also a subfolder made, a file or folder renamed, a
        file moved or copied in from another folder, a dead property set. Each report holds exactly
        the entries changed since the last one, each once, the deleted ones (and old names) as gone."""
        path, ext, body, ctype = self.collection(kind)
        files = kind == "files"
        outside, pool = self.outside_files(6) if files else (None, [])
        _, token = self.report("", path)
        made, gone, changed, born = [], [], {}, set()
        log = []
        name = ""
        kinds = ["add", "add", "edit", "edit", "delete", "sync"]
        if files:
            kinds += ["mkcol", "rename", "movein", "copyin", "proppatch"]

        def came(new):
            # A name that was not changed since the report is new to it.
            if path + new not in changed:
                born.add(path + new)
            changed[path + new] = "present"
            made.append(new)

        for step in range(steps):
            what = rng.choice(kinds) if made else "add"
            # The last file of the other folder stays there to be copied.
            if what == "movein" and len(pool) < 2:
                what = "copyin"
            # Folders are edited by their properties only.
            if what == "edit" and all(m.endswith("/") for m in made):
                what = "proppatch"
            if what == "add":
                # Now and then a name deleted before is taken again.
                name = rng.choice(gone) if gone and rng.random() < 0.3 else "sync-%s%s" % (uuid.uuid4(), ext)
                if name in gone:
                    gone.remove(name)
                self.put(name, "new %d" % step, path, body, ctype)
                came(name)
            elif what == "edit":
                name = rng.choice([m for m in made if not m.endswith("/")])
                self.put(name, "edited %d" % step, path, body, ctype)
                changed[path + name] = "present"
            elif what == "delete":
                name = rng.choice(made)
                made.remove(name)
                gone.append(name)
                self.delete(path, name)
                changed[path + name] = "gone"
            elif what == "mkcol":
                name = "sub-%s/" % uuid.uuid4()
                self.mkcol(path + name)
                came(name)
            elif what == "rename":
                old = rng.choice(made)
                name = ("ren-%s/" if old.endswith("/") else "ren-%s.txt") % uuid.uuid4()
                self.transfer("MOVE", path + old, path + name)
                made.remove(old)
                changed[path + old] = "gone"
                came(name)
            elif what in ("movein", "copyin"):
                source = pool.pop() if what == "movein" else rng.choice(pool)
                name = "%s-%s.txt" % (what, uuid.uuid4())
                self.transfer("MOVE" if what == "movein" else "COPY", outside + source, path + name)
                came(name)
                if what == "copyin" and path + source not in changed:
                    # The copy is made under the source's name and then renamed: that name was
                    # here for a moment, and may be reported gone.
                    born.add(path + source)
                    changed[path + source] = "gone"
            elif what == "proppatch":
                name = rng.choice(made)
                self.proppatch(path + name, "step %d" % step)
                changed[path + name] = "present"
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
                # The old name is gone and the new one changed (though the file keeps its upload date).
                self.assertEqual(got, {path + d: "gone", path + "x" + d: "present"})
                self.assertEqual(self.report(token, path)[0], {})

    def test_changes_that_keep_an_old_date_are_reported(self):
        """Each change that leaves an entry's own date before the token (a file or folder renamed,
        a file moved or copied in from another folder, a dead property set, a subfolder made among
        files dated later) is reported once, with the old names gone."""
        path = self.files
        outside, (moved, copied) = self.outside_files(2)
        old, sub = "old-%s.txt" % uuid.uuid4(), "sub-%s/" % uuid.uuid4()
        self.put(old, "made first", path, file_text, "text/plain")
        self.mkcol(path + sub)
        # The rest is made a second later, so the entries above are dated before every token.
        time.sleep(1.1)
        self.put("late-%s.txt" % uuid.uuid4(), "dated later", path, file_text, "text/plain")
        _, token = self.report("", path)
        new = lambda stem: "%s-%s%s" % (stem, uuid.uuid4(), "/" if stem.endswith("dir") else ".txt")
        renamed, renamed_dir, moved_in, copied_in, made_dir = (new(s) for s in ("renamed", "renamed-dir", "moved", "copied", "new-dir"))
        cases = [
            ("MOVE within", lambda: self.transfer("MOVE", path + old, path + renamed),
             {path + old: "gone", path + renamed: "present"}),
            ("MOVE of a folder within", lambda: self.transfer("MOVE", path + sub, path + renamed_dir),
             {path + sub: "gone", path + renamed_dir: "present"}),
            ("MOVE in", lambda: self.transfer("MOVE", outside + moved, path + moved_in), {path + moved_in: "present"}),
            ("COPY in", lambda: self.transfer("COPY", outside + copied, path + copied_in), {path + copied_in: "present"}),
            ("PROPPATCH of a file", lambda: self.proppatch(path + renamed, "noted"), {path + renamed: "present"}),
            ("PROPPATCH of a folder", lambda: self.proppatch(path + renamed_dir, "noted"), {path + renamed_dir: "present"}),
            ("MKCOL", lambda: self.mkcol(path + made_dir), {path + made_dir: "present"}),
        ]
        for what, change, want in cases:
            with self.subTest(change=what):
                change()
                got, token = self.report(token, path)
                # A copy is made under its source's name and then renamed: that name, here for a
                # moment, may be reported gone.
                if what == "COPY in" and got.get(path + copied) == "gone":
                    del got[path + copied]
                self.assertEqual(got, want)
                self.assertEqual(self.report(token, path)[0], {})

    def test_a_move_or_copy_in_is_seen_by_the_next_listing_and_report(self):
        """The listing and the report read right after a MOVE or COPY into the folder from another
        folder hold the entry (a listing of the folder kept from before the change never answers
        them), also when the folder was listed before it."""
        path = self.files
        outside, (moved, copied) = self.outside_files(2)
        _, token = self.report("", path)
        for method, source, name in (("MOVE", moved, "in-moved.txt"), ("COPY", copied, "in-copied.txt")):
            with self.subTest(method=method):
                self.assertEqual(self.dav("PROPFIND", path, headers={"Depth": "1"}).status_code, 207)
                self.transfer(method, outside + source, path + name)
                got, token = self.report(token, path)
                if method == "COPY" and got.get(path + source) == "gone":
                    del got[path + source]  # the copy's moment under its source's name
                self.assertEqual(got, {path + name: "present"})
                r = self.dav("PROPFIND", path + name, headers={"Depth": "0"})
                self.assertEqual(r.status_code, 207, r.text[:300])
                r = self.dav("PROPFIND", path, headers={"Depth": "1"})
                self.assertIn(">%s%s<" % (path, name), r.text)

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
