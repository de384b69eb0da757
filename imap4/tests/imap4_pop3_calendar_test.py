#!/usr/bin/env python3
"""Calendar messages read over both mail protocols: an invitation, a cancellation, a reply and a
task in a mailbox of the core-server stand-in (loopback, free ports) are read through IMAP4 FETCH
BODY.PEEK[] and POP3 RETR from one gateway. Both must give the same bytes (POP3 adds its X-UID
line), every time they are read, FETCH's size and structure must describe those bytes, and the
text/calendar part must read in python3-icalendar with the method, sequence, attendees and
states the stored message asks for.

Usage: imap4_pop3_calendar_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email
import email.policy
import gzip
import os
import re
import sys
import tempfile
import time
import unittest

import icalendar

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
import mailbox_reads  # noqa: E402

USER, PASSWORD = "cato", "Cato-Pass-3"
BERLIN, NEW_YORK = 30147588, 15729388  # the zone ids of the program's zone list


def stored_calendar(*lines):
    """Calendar text as the store keeps it in field 1160: lines ended by 0x01, then a NUL, as one
    gzip member, in hexadecimal for the fixture."""
    return gzip.compress(("\x01".join(lines) + "\x01\x00").encode(), mtime=0).hex()


# The organiser's own stored calendar of the planning meeting (SEQUENCE 2: sent twice before).
OWN = stored_calendar("BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Cato//EN", "METHOD:REQUEST",
                      "BEGIN:VEVENT", "UID:planning-1@demo.example", "SEQUENCE:2",
                      "DTSTART;TZID=Europe/Berlin:20261202T090000", "SUMMARY:Planning meeting",
                      "END:VEVENT", "END:VCALENDAR")
# The request from outside that cato's reply answers.
REQUEST = stored_calendar("BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Other//EN", "METHOD:REQUEST",
                          "BEGIN:VEVENT", "UID:budget-7@example.org", "SEQUENCE:1", "DTSTAMP:20261120T080000Z",
                          "DTSTART;TZID=America/New_York:20261203T140000",
                          "DTEND;TZID=America/New_York:20261203T150000", "SUMMARY:Budget review",
                          "ORGANIZER;CN=Erin:mailto:erin@example.org",
                          "ATTENDEE;CN=Cato;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:cato@demo.example",
                          "ATTENDEE;CN=Bob:mailto:bob@example.org", "STATUS:CONFIRMED", "X-ROOM-CODE:B12",
                          "END:VEVENT", "END:VCALENDAR")

# Times are the store's: seconds since 1904 on the server's wall clock (2 and 3 December 2026).
MAILBOX = """
user cato Cato-Pass-3 760
object 760 0 DESKTOP Cato's desktop
object 761 760 MAILBOX Mailbox
link 760 folder:1 761
object 762 761 MESSAGE Planning meeting
field 762 1002 -1 text carol
field 762 1001 -1 long 3879046800
field 762 1004 -1 long 1767657600
field 762 8121 -1 short 161
field 762 8030 -1 long {berlin}
field 762 1009 -1 text Room 4, second floor
field 762 1160 -1 hex {own}
data 762 6 text Let us plan the next quarter.
recipient 762 4 cato
recipient 762 5 alice
object 763 761 MESSAGE Cancelled: Planning meeting
field 763 1002 -1 text carol
field 763 1001 -1 long 3879046800
field 763 1004 -1 long 1767744000
field 763 8121 -1 short 161
field 763 8030 -1 long {berlin}
field 763 1161 -1 short 1
field 763 1164 -1 long 1
field 763 1160 -1 hex {own}
data 763 6 text The planning meeting is cancelled.
recipient 763 4 cato
recipient 763 5 alice
object 764 761 MESSAGE Tentative: Budget review
field 764 1002 -1 text cato
field 764 1004 -1 long 1767830400
field 764 1163 -1 short 11
field 764 1160 -1 hex {request}
data 764 6 text I may come.
recipient 764 4 erin@example.org
object 765 761 MESSAGE Write the report
field 765 1002 -1 text carol
field 765 1001 -1 long 3879133200
field 765 1004 -1 long 1767916800
field 765 8121 -1 short 163
field 765 8030 -1 long {new_york}
field 765 8032 -1 long 3879219600
field 765 1012 -1 short 2
data 765 6 text Please write the report.
recipient 765 4 cato
""".format(berlin=BERLIN, new_york=NEW_YORK, own=OWN, request=REQUEST)

SUBJECTS = ["Cancelled: Planning meeting", "Planning meeting", "Tentative: Budget review", "Write the report"]


def without_pop3_uid(raw):
    """POP3's text without the one X-UID line its header carries (IMAP4 names the UID itself)."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    uid = [l for l in lines if l.lower().startswith(b"x-uid:")]
    assert len(uid) == 1, lines
    return b"\r\n".join(l for l in lines if l not in uid) + sep + body


def calendar_part(raw):
    """The one text/calendar part of a message: (its Content-Type method parameter, the calendar)."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = [p for p in msg.walk() if p.get_content_type() == "text/calendar"]
    assert len(parts) == 1, [p.get_content_type() for p in msg.walk()]
    return parts[0].get_param("method"), icalendar.Calendar.from_ical(parts[0].get_payload(decode=True))


def leaf_types(structure):
    return [("%s/%s" % (t, s)).lower()
            for t, s in re.findall(r'\("([A-Za-z0-9.+_-]+)" "([A-Za-z0-9.+_-]+)" (?:\(|NIL)', structure)]


def attendees(component):
    found = component.get("ATTENDEE")
    if found is None:
        return []
    return found if isinstance(found, list) else [found]


class CalendarMessagesOverIMAP4AndPOP3(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-pop3-cal")
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(FIXTURE) as f, open(fixture, "w") as out:
            out.write(f.read() + "\n" + MAILBOX)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core()
        cls.pop3_port = harness.free_port()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\n",
                                         extra=("listener POP3.plain_port %d" % cls.pop3_port,))
        cls.stack.wait_listening(cls.pop3_port, "the POP3 listener")
        cls.imap_msgs = cls.fetch_all()
        cls.pop3_msgs = cls.retr_all()

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    @staticmethod
    def subject(raw):
        return str(email.message_from_bytes(raw, policy=email.policy.default)["Subject"])

    @classmethod
    def fetch_all(cls):
        """Every message of the mailbox over IMAP4, keyed by subject: (BODY[], RFC822.SIZE and
        BODYSTRUCTURE answer)."""
        return mailbox_reads.fetch_all(cls.port, USER, PASSWORD, cls.subject, 60 * SCALE)

    @classmethod
    def retr_all(cls):
        return mailbox_reads.retr_all(cls.pop3_port, USER, PASSWORD, cls.subject, 60 * SCALE)

    def test_fetch_and_retr_give_the_same_bytes(self):
        self.assertEqual(sorted(self.imap_msgs), SUBJECTS)
        self.assertEqual(sorted(self.pop3_msgs), SUBJECTS)
        for subject in SUBJECTS:
            with self.subTest(subject=subject):
                self.assertEqual(without_pop3_uid(self.pop3_msgs[subject]), self.imap_msgs[subject][0])

    def test_a_second_later_every_message_reads_the_same(self):
        # The clock moves on to its next whole second: nothing of the text may depend on it.
        first = time.time()
        time.sleep(1.05 - (first % 1.0))
        self.assertGreaterEqual(int(time.time()), int(first) + 1)
        again = self.fetch_all()
        for subject in SUBJECTS:
            with self.subTest(subject=subject):
                self.assertEqual(again[subject][0], self.imap_msgs[subject][0])
                self.assertEqual(again[subject][1], self.imap_msgs[subject][1])
        for subject, raw in self.retr_all().items():
            with self.subTest(protocol="pop3", subject=subject):
                self.assertEqual(raw, self.pop3_msgs[subject])

    def test_fetch_size_and_structure_describe_the_text_sent(self):
        for subject, (raw, info) in sorted(self.imap_msgs.items()):
            with self.subTest(subject=subject):
                size = re.search(r"RFC822\.SIZE (\d+)", info)
                self.assertIsNotNone(size, info)
                self.assertEqual(int(size.group(1)), len(raw))
                msg = email.message_from_bytes(raw, policy=email.policy.default)
                self.assertEqual(list(msg.defects) + [d for p in msg.walk() for d in p.defects], [])
                leaves = [p.get_content_type() for p in msg.walk() if not p.is_multipart()]
                self.assertIn("text/calendar", leaves)
                self.assertEqual(leaf_types(info[info.index("BODYSTRUCTURE"):]), leaves, info)

    def test_the_invitation_asks_again_with_the_next_sequence(self):
        method, cal = calendar_part(self.imap_msgs["Planning meeting"][0])
        self.assertEqual(method, "REQUEST")
        self.assertEqual(str(cal["METHOD"]), "REQUEST")
        events = [c for c in cal.walk("VEVENT")]
        self.assertEqual(len(events), 1)
        ev = events[0]
        self.assertEqual(int(ev["SEQUENCE"]), 3)  # the stored calendar's 2, plus one
        self.assertEqual(str(ev["SUMMARY"]), "Planning meeting")
        self.assertEqual(str(ev["LOCATION"]), "Room 4, second floor")
        self.assertEqual(str(ev["ORGANIZER"]).lower(), "mailto:carol@demo.example")
        start = ev.decoded("DTSTART")
        self.assertEqual(str(start.tzinfo), "Europe/Berlin")
        self.assertEqual((start.year, start.month), (2026, 12))
        zones = [str(z["TZID"]) for z in cal.walk("VTIMEZONE")]
        self.assertEqual(zones, ["Europe/Berlin"])
        people = {str(a).lower(): a.params for a in attendees(ev)}
        self.assertIn("mailto:cato@demo.example", people)
        self.assertEqual(people["mailto:cato@demo.example"].get("PARTSTAT"), "NEEDS-ACTION")
        self.assertEqual(people["mailto:cato@demo.example"].get("RSVP"), "TRUE")
        self.assertTrue(any(a.startswith("mailto:alice") for a in people), people)
        self.assertEqual(people["mailto:carol@demo.example"].get("ROLE"), "OWNER")

    def test_the_cancellation_cancels_with_the_next_sequence(self):
        method, cal = calendar_part(self.imap_msgs["Cancelled: Planning meeting"][0])
        self.assertEqual(method, "CANCEL")
        self.assertEqual(str(cal["METHOD"]), "CANCEL")
        ev = list(cal.walk("VEVENT"))[0]
        self.assertEqual(int(ev["SEQUENCE"]), 3)
        self.assertEqual(str(ev["STATUS"]), "CANCELLED")
        invited = [a for a in attendees(ev) if a.params.get("ROLE") != "OWNER"]
        self.assertEqual(sorted(str(a).lower().split("@")[0] for a in invited),
                         ["mailto:alice.wonder", "mailto:cato"])
        for a in invited:
            self.assertEqual((a.params.get("PARTSTAT"), a.params.get("RSVP")), ("NEEDS-ACTION", "FALSE"))

    def test_the_reply_answers_the_request_for_its_sender_alone(self):
        method, cal = calendar_part(self.imap_msgs["Tentative: Budget review"][0])
        self.assertEqual(method, "REPLY")
        self.assertEqual(str(cal["METHOD"]), "REPLY")
        ev = list(cal.walk("VEVENT"))[0]
        self.assertEqual(str(ev["UID"]), "budget-7@example.org")
        self.assertEqual(int(ev["SEQUENCE"]), 1)
        self.assertEqual(str(ev["SUMMARY"]), "Budget review")
        self.assertEqual(str(ev["ORGANIZER"]).lower(), "mailto:erin@example.org")
        people = attendees(ev)
        self.assertEqual([str(a).lower() for a in people], ["mailto:cato@demo.example"])
        self.assertEqual(people[0].params.get("PARTSTAT"), "TENTATIVE")
        # The request's own STATUS gives way to the answer's, its extension line comes along.
        self.assertEqual(str(ev["STATUS"]), "CONFIRMED")
        self.assertEqual(str(ev["X-ROOM-CODE"]), "B12")

    def test_the_task_is_a_request_for_a_to_do(self):
        method, cal = calendar_part(self.imap_msgs["Write the report"][0])
        self.assertEqual(method, "REQUEST")
        todos = list(cal.walk("VTODO"))
        self.assertEqual(len(todos), 1)
        self.assertEqual(list(cal.walk("VEVENT")), [])
        todo = todos[0]
        self.assertEqual(str(todo["STATUS"]), "IN-PROCESS")
        self.assertEqual(str(todo.decoded("DUE").tzinfo), "America/New_York")
        self.assertLess(todo.decoded("DTSTART"), todo.decoded("DUE"))
        self.assertEqual([str(z["TZID"]) for z in cal.walk("VTIMEZONE")], ["America/New_York"])


if __name__ == "__main__":
    unittest.main()
