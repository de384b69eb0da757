#!/usr/bin/env python3
"""Calendar and contact clients keeping demo's data on a laptop, end to end: vdirsyncer syncs demo's
calendar and address book with two local folders, then twice more with edits on both sides (a
seeded contact and an event edited in the local folders, another contact and event edited on the
server by PUT with the ETag the server gave), each sync exiting 0 without a conflict; khal and khard
read the local folders and show every edit; the fields a client stored come back as stored
(vobject compares them); and a last sync with nothing new changes nothing. An event and a
contact deleted on the server go from the local folders, khal and khard at the next sync. A to-do stored without
DTSTART comes back without one, and no date of a card or event reads 1904.

Usage: http_calcard_clients_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import shutil
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import requests
import vobject

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import SCALE  # noqa: E402

web_case.take_args()

USER, PASSWORD = "demo", "demo-pass"
CARDDAV = "{urn:ietf:params:xml:ns:carddav}"
CALDAV = "{urn:ietf:params:xml:ns:caldav}"
DAV = "{DAV:}"


def components(folder, name):
    """The vobject components of every file of a local folder: (file name, component)."""
    out = []
    for n in sorted(os.listdir(folder)):
        with open(os.path.join(folder, n)) as f:
            obj = vobject.readOne(f.read())
        out.append((n, obj if name == "VCARD" else getattr(obj, name.lower(), None)))
    return out


class CalendarAndContactClients(web_case.WebCase):
    PREFIX = "zaruvevu-calcard"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = os.path.join(cls.tmp.name, "ca.pem")
        cls.stack.write_ca(cls.ca)

        def settled():
            r = cls.dav("PROPFIND", "/Login/Calendar/", headers={"Depth": "0"})
            return r.status_code == 207 and b"urn:ietf:params:xml:ns:caldav" in r.content
        web_case.wait_for_calendar_clients(cls.stack, settled)

    @classmethod
    def dav(cls, method, path, body=None, headers=None):
        return requests.request(method, "https://localhost:%d%s" % (cls.tls_port, path), data=body,
                                headers=headers or {}, auth=(USER, PASSWORD), verify=cls.ca, allow_redirects=False,
                                timeout=120 * SCALE)

    def setUp(self):
        self.work = os.path.join(self.tmp.name, self.id().rsplit(".", 1)[1])
        shutil.rmtree(self.work, ignore_errors=True)
        self.local = {k: os.path.join(self.work, k) for k in ("calendar", "contacts", "status")}
        for d in self.local.values():
            os.makedirs(d)
        self.config = os.path.join(self.work, "vdirsyncer.conf")
        with open(self.config, "w") as f:
            f.write('[general]\nstatus_path = "%s"\n\n' % self.local["status"])
            for name, kind, path, ext, folder in (("cal", "caldav", "/Login/Calendar/", ".ics", self.local["calendar"]),
                                                  ("card", "carddav", "/Login/Contacts/", ".vcf",
                                                   self.local["contacts"])):
                f.write('[pair %s]\na = "%s_remote"\nb = "%s_local"\ncollections = null\n\n' % (name, name, name))
                f.write('[storage %s_remote]\ntype = "%s"\nurl = "https://localhost:%d%s"\nusername = "%s"\n'
                        'password = "%s"\nverify = "%s"\n\n' % (name, kind, self.tls_port, path, USER, PASSWORD,
                                                               self.ca))
                f.write('[storage %s_local]\ntype = "filesystem"\npath = "%s"\nfileext = "%s"\n\n' % (name, folder, ext))
        self.khal = os.path.join(self.work, "khal.conf")
        with open(self.khal, "w") as f:
            f.write("[calendars]\n[[demo]]\npath = %s\ntype = calendar\n[locale]\ntimeformat = %%H:%%M\n"
                    "dateformat = %%Y-%%m-%%d\nlongdateformat = %%Y-%%m-%%d\ndatetimeformat = %%Y-%%m-%%d %%H:%%M\n"
                    "longdatetimeformat = %%Y-%%m-%%d %%H:%%M\n" % self.local["calendar"])
        self.khard = os.path.join(self.work, "khard.conf")
        with open(self.khard, "w") as f:
            f.write("[addressbooks]\n[[demo]]\npath = %s\n[general]\ndefault_action = list\n" % self.local["contacts"])

    def run_tool(self, *argv):
        r = subprocess.run(list(argv), capture_output=True, timeout=300 * SCALE, input=b"y\n" * 10,
                           env=dict(os.environ, HOME=self.work))
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, "%s: %s" % (argv[0], out[-2000:]))
        return out

    def sync(self):
        out = self.run_tool("vdirsyncer", "-c", self.config, "sync")
        self.assertNotIn("conflict", out.lower(), out[-2000:])
        self.assertNotIn("error", out.lower(), out[-2000:])
        return out

    def server_item(self, collection, href, card):
        """The server's text and ETag of one resource, by a multiget."""
        kind, ns, data = (("addressbook-multiget", "urn:ietf:params:xml:ns:carddav", "address-data") if card else
                          ("calendar-multiget", "urn:ietf:params:xml:ns:caldav", "calendar-data"))
        body = ("<C:%s xmlns:D='DAV:' xmlns:C='%s'><D:prop><D:getetag/><C:%s/></D:prop><D:href>%s</D:href></C:%s>"
                % (kind, ns, data, href, kind))
        r = self.dav("REPORT", collection, body, {"Depth": "1", "Content-Type": "application/xml"})
        self.assertEqual(r.status_code, 207, r.text[:500])
        for resp in ET.fromstring(r.content).findall(DAV + "response"):
            text = resp.find(".//{%s}%s" % (ns, data))
            if text is not None and text.text:
                return text.text, resp.find(".//" + DAV + "getetag").text
        self.fail("no %s for %s: %s" % (data, href, r.text[:500]))

    def hrefs(self, collection):
        r = self.dav("PROPFIND", collection, "<D:propfind xmlns:D='DAV:'><D:prop><D:getetag/></D:prop></D:propfind>",
                     {"Depth": "1"})
        self.assertEqual(r.status_code, 207, r.text[:300])
        return [x.findtext(DAV + "href") for x in ET.fromstring(r.content).findall(DAV + "response")][1:]

    def edit_local_card(self, name, fn, email):
        for n, card in components(self.local["contacts"], "VCARD"):
            if card.fn.value == name:
                card.fn.value = fn
                card.n.value = vobject.vcard.Name(family=fn.split()[-1], given=fn.split()[0])
                for e in list(card.contents.get("email", [])):
                    card.remove(e)
                card.add("email").value = email
                for e in list(card.contents.get("note", [])):
                    card.remove(e)
                card.add("note").value = "Edited on the laptop"
                with open(os.path.join(self.local["contacts"], n), "w") as f:
                    f.write(card.serialize())
                return card.uid.value
        self.fail("no local card of %s" % name)

    def edit_local_event(self, summary, new, location):
        for n, ev in components(self.local["calendar"], "VEVENT"):
            if ev is not None and ev.summary.value == summary:
                with open(os.path.join(self.local["calendar"], n)) as f:
                    cal = vobject.readOne(f.read())
                cal.vevent.summary.value = new
                if hasattr(cal.vevent, "location"):
                    cal.vevent.location.value = location
                else:
                    cal.vevent.add("location").value = location
                with open(os.path.join(self.local["calendar"], n), "w") as f:
                    f.write(cal.serialize())
                return cal.vevent.uid.value
        self.fail("no local event %s" % summary)

    def edit_server(self, collection, href, card, change):
        text, etag = self.server_item(collection, href, card)
        r = self.dav("PUT", href, change(text), {"If-Match": etag,
                                                  "Content-Type": "text/vcard" if card else "text/calendar"})
        self.assertIn(r.status_code, (201, 204), "PUT over %s with its ETag: %d %s" % (href, r.status_code, r.text[:200]))

    def test_two_syncs_with_edits_on_both_sides_reach_khal_and_khard(self):
        self.run_tool("vdirsyncer", "-c", self.config, "discover")
        self.sync()
        self.assertEqual(len(os.listdir(self.local["contacts"])), len(self.hrefs("/Login/Contacts/")))
        self.assertEqual(len(os.listdir(self.local["contacts"])), 6)
        cards = self.hrefs("/Login/Contacts/")
        events = [h for h in self.hrefs("/Login/Calendar/") if not h.endswith("/")]
        rounds = [("Erin Example", "Frank Empty"), ("Alice Wonder", "Bob Builder")]
        event_names = sorted(e.summary.value for _, e in components(self.local["calendar"], "VEVENT") if e is not None)
        self.assertGreaterEqual(len(event_names), 4)
        # The server edits events the laptop does not (an edit on both sides would be a conflict).
        events = [h for h in events if vobject.readOne(self.server_item("/Login/Calendar/", h, False)[0])
                  .vevent.summary.value not in event_names[:2]]
        for r, (local_name, server_name) in enumerate(rounds):
            with self.subTest(round=r):
                laptop = "Laptop%d Person" % r
                self.edit_local_card(local_name, laptop, "laptop%d@example.com" % r)
                self.edit_local_event(event_names[r], "Laptop event %d" % r, "Room %d" % r)
                server_card = next(h for h in cards if h.rsplit("/", 1)[1].startswith(server_name.replace(" ", "%20")))
                self.edit_server("/Login/Contacts/", server_card, True,
                                 lambda t: re.sub(r"(?m)^FN:.*$", "FN:Server%d Person" % r,
                                                  re.sub(r"(?m)^N:.*$", "N:Person;Server%d;;;" % r, t)))
                server_event = events[r]
                self.edit_server("/Login/Calendar/", server_event, False,
                                 lambda t: re.sub(r"(?m)^SUMMARY:.*$", "SUMMARY:Server event %d" % r, t))
                self.sync()
                # The laptop's edits are on the server, field for field.
                names = {}
                for h in self.hrefs("/Login/Contacts/"):
                    card = vobject.readOne(self.server_item("/Login/Contacts/", h, True)[0])
                    names[card.fn.value] = card
                self.assertIn(laptop, names)
                self.assertEqual(names[laptop].email.value, "laptop%d@example.com" % r)
                self.assertEqual(names[laptop].n.value.family, "Person")
                self.assertEqual(names[laptop].note.value, "Edited on the laptop")
                summaries = {}
                for h in self.hrefs("/Login/Calendar/"):
                    if h.endswith("/"):
                        continue
                    ev = vobject.readOne(self.server_item("/Login/Calendar/", h, False)[0]).vevent
                    summaries[ev.summary.value] = ev
                self.assertIn("Laptop event %d" % r, summaries)
                self.assertEqual(summaries["Laptop event %d" % r].location.value, "Room %d" % r)
                # The server's edits are on the laptop, and the tools show them.
                local_cards = [c.fn.value for _, c in components(self.local["contacts"], "VCARD")]
                self.assertIn("Server%d Person" % r, local_cards)
                self.assertIn(laptop, local_cards)
                khard = self.run_tool("khard", "-c", self.khard, "list")
                self.assertIn("Server%d Person" % r, khard)
                self.assertIn(laptop, khard)
                khal = self.run_tool("khal", "-c", self.khal, "list", "2020-01-01", "3650d")
                self.assertIn("Server event %d" % r, khal)
                self.assertIn("Laptop event %d" % r, khal)
        # A sync with nothing new changes nothing on either side.
        before = {d: sorted(os.listdir(self.local[d])) for d in ("calendar", "contacts")}
        out = self.sync()
        self.assertNotRegex(out, r"(?i)(uploading|downloading|updating|deleting)")
        self.assertEqual({d: sorted(os.listdir(self.local[d])) for d in ("calendar", "contacts")}, before)
        # No date that is not known is written as 1904.
        for folder in ("calendar", "contacts"):
            for n in os.listdir(self.local[folder]):
                with open(os.path.join(self.local[folder], n)) as f:
                    self.assertNotIn("1904", f.read(), n)

    def test_entries_deleted_on_the_server_go_from_the_laptop(self):
        self.run_tool("vdirsyncer", "-c", self.config, "discover")
        self.sync()
        uid = "gone-%s" % os.urandom(8).hex()
        items = (("calendar", "/Login/Calendar/", ".ics", "text/calendar",
                  "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//gone//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\n"
                  "DTSTAMP:20270101T100000Z\r\nDTSTART:20270401T100000Z\r\nDTEND:20270401T110000Z\r\n"
                  "SUMMARY:Deleted on the server\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % uid),
                 ("contacts", "/Login/Contacts/", ".vcf", "text/vcard",
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Gone Person\r\nN:Person;Gone;;;\r\nEND:VCARD\r\n" % uid))

        def local_uids(folder):
            out = []
            for n in os.listdir(self.local[folder]):
                with open(os.path.join(self.local[folder], n)) as f:
                    out += re.findall(r"(?m)^UID:(.*?)\r?$", f.read())
            return out
        for folder, path, ext, ctype, text in items:
            r = self.dav("PUT", path + uid + ext, text, {"Content-Type": ctype})
            self.assertIn(r.status_code, (201, 204), r.text[:300])
        self.sync()
        before = {folder: len(os.listdir(self.local[folder])) for folder, *_ in items}
        for folder, *_ in items:
            self.assertIn(uid, local_uids(folder))
        for folder, path, ext, _, _ in items:
            self.assertIn(self.dav("DELETE", path + uid + ext).status_code, (200, 204))
        out = self.sync()
        for folder, *_ in items:
            with self.subTest(folder=folder):
                self.assertNotIn(uid, local_uids(folder), out[-2000:])
                self.assertEqual(len(os.listdir(self.local[folder])), before[folder] - 1)
        khal = self.run_tool("khal", "-c", self.khal, "list", "2027-03-01", "90d")
        self.assertNotIn("Deleted on the server", khal)
        self.assertNotIn("Gone Person", self.run_tool("khard", "-c", self.khard, "list"))

    def test_the_well_known_addresses_lead_to_the_homes(self):
        """RFC 6764: a client given only the server's name asks /.well-known/caldav and carddav."""
        for path, home, kind in (("/.well-known/caldav", "/Login/Calendar/", CALDAV + "calendar"),
                                 ("/.well-known/carddav", "/Login/Contacts/", CARDDAV + "addressbook")):
            with self.subTest(path=path):
                r = self.dav("PROPFIND", path, None, {"Depth": "0"})
                self.assertIn(r.status_code, (301, 302, 303, 307, 308), r.text[:300])
                self.assertEqual(r.headers["Location"].split("://", 1)[1].split("/", 1)[1], home.lstrip("/"))
                followed = self.dav("PROPFIND", home, None, {"Depth": "0"})
                self.assertEqual(followed.status_code, 207, followed.text[:300])
                self.assertIsNotNone(ET.fromstring(followed.content).find(".//" + kind), followed.text[:500])
        # vdirsyncer given the server's name alone finds the calendars and the address book.
        config = os.path.join(self.work, "discover.conf")
        with open(config, "w") as f:
            f.write('[general]\nstatus_path = "%s"\n\n' % self.local["status"])
            for name, kind in (("cal", "caldav"), ("card", "carddav")):
                f.write('[pair %s]\na = "%s_remote"\nb = "%s_local"\ncollections = ["from a"]\n\n' % (name, name, name))
                f.write('[storage %s_remote]\ntype = "%s"\nurl = "https://localhost:%d/"\nusername = "%s"\n'
                        'password = "%s"\nverify = "%s"\n\n' % (name, kind, self.tls_port, USER, PASSWORD, self.ca))
                f.write('[storage %s_local]\ntype = "filesystem"\npath = "%s"\nfileext = ".x"\n\n'
                        % (name, self.local["calendar" if name == "cal" else "contacts"]))
        out = self.run_tool("vdirsyncer", "-c", config, "discover")
        for name in ('"Calendar"', '"Task list"', '"Contacts"'):
            self.assertIn(name, out)

    def test_the_principal_names_the_users_addresses(self):
        """email-address-set: the user's aliases in the site's domain, for ordinary users too."""
        body = ("<D:propfind xmlns:D='DAV:' xmlns:S='http://calendarserver.org/ns/'><D:prop><S:email-address-set/>"
                "</D:prop></D:propfind>")
        for user, password, want in (("demo", "demo-pass", ["d.emo@demo.example", "postmaster@demo.example"]),
                                     ("alice", "Wonder1and", ["alice.wonder@demo.example"]),
                                     ("dave", "Dave-Pass-9", ["david@demo.example"])):
            with self.subTest(user=user):
                r = requests.request("PROPFIND", "https://localhost:%d/Login/" % self.tls_port, data=body,
                                     headers={"Depth": "0"}, auth=(user, password), verify=self.ca,
                                     allow_redirects=False, timeout=120 * SCALE)
                self.assertEqual(r.status_code, 207, r.text[:300])
                got = [e.text for e in ET.fromstring(r.content).iter("{http://calendarserver.org/ns/}email-address")]
                self.assertEqual(got, want, r.text[:500])

    def test_a_todo_without_a_start_comes_back_without_one(self):
        todo = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//todo//EN\r\nBEGIN:VTODO\r\nUID:todo-nostart@example.com\r\n"
                "DTSTAMP:20270101T100000Z\r\nSUMMARY:Buy milk\r\nDUE:20270105T170000Z\r\nSTATUS:NEEDS-ACTION\r\n"
                "END:VTODO\r\nEND:VCALENDAR\r\n")
        href = "/Login/Task%20list/todo-nostart.ics"
        r = self.dav("PUT", href, todo, {"Content-Type": "text/calendar"})
        self.assertIn(r.status_code, (201, 204), r.text[:300])
        back = vobject.readOne(self.server_item("/Login/Task%20list/", href, False)[0]).vtodo
        self.assertFalse(hasattr(back, "dtstart"), back.serialize())
        self.assertEqual(back.due.value.strftime("%Y%m%dT%H%M%S"), "20270105T170000")
        self.assertEqual(back.uid.value, "todo-nostart@example.com")
        # Its summary is its own, not the name it was stored under.
        self.assertEqual(back.summary.value, "Buy milk")


if __name__ == "__main__":
    unittest.main()
