#!/usr/bin/env python3
"""Both mail read protocols give the same messages: every message of the demo user's seeded
mailbox is read whole through IMAP4 FETCH BODY.PEEK[] and through POP3 RETR from one gateway on
the core-server stand-in (loopback, free ports), and Python's email package must find the same
parts, texts and attachment bytes in both, with no empty HTML part. FETCH's size and structure
items must describe the text it sends. A message addressed to address-book lists names the
lists' members in both.

Usage: imap4_pop3_same_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import email
import email.policy
import email.utils
import hashlib
import os
import re
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
import mailbox_reads  # noqa: E402

# Messages of the seed whose HTML is their own stored HTML body, with a line of its text; every
# other message's HTML part is made from its text and must show that text.
OWN_HTML = {"HTML newsletter": "Newsletter with budget news."}
# Messages whose stored text carries styled text (style runs or an edited document).
STYLED = {"Styled text": "Bold and italic words.", "Edited document": "Section one. Section two."}

# ivy's messages, addressed to address-book lists.
LISTS_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(FIXTURE)), "address_lists.txt")


def visible(html):
    """The text a reader sees in an HTML part: no tags, entities for the few the seed has,
    blanks joined."""
    text = re.sub(r"<[^>]*>", " ", html)
    for entity, char in (("&nbsp;", " "), ("&amp;", "&"), ("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"')):
        text = text.replace(entity, char)
    return " ".join(text.split())


def parts(raw):
    """The message as Python reads it: its subject, and each part in walk order as a tuple of
    content type and, for leaves, the text (line ends unified) or the file name and the
    sha256 of its decoded bytes."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = []
    for p in msg.walk():
        ct = p.get_content_type()
        if p.is_multipart():
            out.append((ct,))
        elif p.get_filename():
            out.append((ct, p.get_filename(), hashlib.sha256(p.get_payload(decode=True) or b"").hexdigest()))
        elif p.get_content_maintype() == "text":
            out.append((ct, p.get_content().replace("\r\n", "\n")))
        else:
            out.append((ct, hashlib.sha256(p.get_payload(decode=True) or b"").hexdigest()))
    defects = list(msg.defects) + [d for p in msg.walk() for d in p.defects]
    return str(msg["Subject"]), out, defects


def leaf_types(structure):
    """The "type/subtype" of each leaf of a BODYSTRUCTURE answer (an enclosed message counts, and
    so do its own leaves), in order. A leaf opens with two tokens and then its parameter list."""
    return [("%s/%s" % (t, s)).lower()
            for t, s in re.findall(r'\("([A-Za-z0-9.+_-]+)" "([A-Za-z0-9.+_-]+)" (?:\(|NIL)', structure)]


class IMAP4AndPOP3Agree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-pop3")
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(FIXTURE) as f, open(LISTS_FIXTURE) as lists, open(fixture, "w") as out:
            out.write(f.read() + "\n" + lists.read())
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core()
        cls.pop3_port = harness.free_port()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\n",
                                         extra=("listener POP3.plain_port %d" % cls.pop3_port,))
        cls.stack.wait_listening(cls.pop3_port, "the POP3 listener")
        cls.imap_msgs, cls.pop3_msgs = cls.read_both()

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    @classmethod
    def read_both(cls, user="demo", password="demo-pass"):
        """Every message through both protocols, keyed by subject: (raw text, FETCH's size and
        structure answer) for IMAP4, the raw text for POP3. Both leave the mailbox unchanged."""
        subject = lambda raw: parts(raw)[0]
        return (mailbox_reads.fetch_all(cls.port, user, password, subject, 60 * SCALE),
                mailbox_reads.retr_all(cls.pop3_port, user, password, subject, 60 * SCALE))

    def test_each_message_has_the_same_parts_texts_and_bytes(self):
        # POP3 leaves out unsent messages (the draft); every other message is in both.
        self.assertEqual(sorted(set(self.imap_msgs) - set(self.pop3_msgs)), ["Draft reply"])
        self.assertEqual(sorted(set(self.pop3_msgs) - set(self.imap_msgs)), [])
        self.assertGreaterEqual(len(self.pop3_msgs), 9)
        for subject in sorted(self.pop3_msgs):
            with self.subTest(subject=subject):
                _, over_imap, imap_defects = parts(self.imap_msgs[subject][0])
                _, over_pop3, pop3_defects = parts(self.pop3_msgs[subject])
                self.assertEqual(imap_defects, [])
                self.assertEqual(pop3_defects, [])
                self.assertEqual(over_imap, over_pop3)

    def test_every_text_has_an_html_alternative_that_shows_it(self):
        for protocol, msgs in (("imap4", {k: v[0] for k, v in self.imap_msgs.items()}), ("pop3", self.pop3_msgs)):
            for subject, raw in sorted(msgs.items()):
                with self.subTest(protocol=protocol, subject=subject):
                    msg = email.message_from_bytes(raw, policy=email.policy.default)
                    plain = msg.get_body(("plain",))
                    html = msg.get_body(("html",))
                    self.assertIsNotNone(plain)
                    self.assertIsNotNone(html, "no HTML alternative")
                    shown = visible(html.get_content())
                    self.assertNotEqual(shown, "", "empty HTML part")
                    lines = [l.strip() for l in plain.get_content().splitlines() if l.strip()]
                    want = OWN_HTML.get(subject) or STYLED.get(subject) or lines[0]
                    self.assertIn(want, shown)

    def test_styled_messages_keep_their_text_in_both_parts(self):
        for subject, text in STYLED.items():
            for protocol, raw in (("imap4", self.imap_msgs[subject][0]), ("pop3", self.pop3_msgs[subject])):
                with self.subTest(protocol=protocol, subject=subject):
                    msg = email.message_from_bytes(raw, policy=email.policy.default)
                    self.assertEqual(" ".join(msg.get_body(("plain",)).get_content().split()), text)
                    self.assertEqual(visible(msg.get_body(("html",)).get_content()), text)

    def test_fetch_size_and_structure_describe_the_text_sent(self):
        for subject, (raw, info) in sorted(self.imap_msgs.items()):
            with self.subTest(subject=subject):
                size = re.search(r"RFC822\.SIZE (\d+)", info)
                self.assertIsNotNone(size, info)
                self.assertEqual(int(size.group(1)), len(raw))
                structure = info[info.index("BODYSTRUCTURE"):]
                msg = email.message_from_bytes(raw, policy=email.policy.default)
                leaves = [p.get_content_type() for p in msg.walk()
                          if not p.is_multipart() or p.get_content_type() == "message/rfc822"]
                self.assertEqual(leaf_types(structure), leaves, info)

    def test_address_book_lists_show_their_members_in_both(self):
        """A list among a message's recipients shows as its members, under the kind it was
        addressed with, over IMAP4 as over POP3; lists inside lists are followed five deep, and a
        sixth-level list is one recipient, the walk going on after it."""
        def addresses(msg, header):
            return sorted(a.lower() for _, a in email.utils.getaddresses(msg.get_all(header, [])))

        imap, pop3 = self.read_both("ivy", "Ivy-Pass-4")
        self.assertEqual(sorted(imap), ["Deep lists", "To the team"])
        self.assertEqual(sorted(pop3), ["Deep lists", "To the team"])
        cases = [
            # (subject, To, Cc)
            ("To the team", ["ann@team.example", "ben@team.example", "ivy@demo.example"], ["max@boss.example"]),
            ("Deep lists", ["after@demo.example", "five-after@deep.example", "five@deep.example", "four@deep.example",
                            "one@deep.example", "six@deep.example", "three@deep.example", "two@deep.example"], []),
        ]
        for subject, to, cc in cases:
            for protocol, raw in (("imap4", imap[subject][0]), ("pop3", pop3[subject])):
                with self.subTest(protocol=protocol, subject=subject):
                    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
                    self.assertEqual(msg.defects, [])
                    self.assertEqual(addresses(msg, "To"), to, msg.get_all("To"))
                    self.assertEqual(addresses(msg, "Cc"), cc, msg.get_all("Cc"))
                    # The lists' own names and what lies below the fifth level stay out.
                    head = raw[:raw.index(b"\r\n\r\n")]
                    recipients = [l for l in re.split(rb"\r\n(?![ \t])", head) if l[:3].lower() in (b"to:", b"cc:")]
                    for gone in (b"Team", b"Managers", b"Level", b"inner@deep.example"):
                        self.assertFalse(any(gone in l for l in recipients), (gone, recipients))
            # FETCH's size is the length of the text it sends with the lists expanded.
            size = re.search(r"RFC822\.SIZE (\d+)", imap[subject][1])
            self.assertIsNotNone(size, imap[subject][1])
            self.assertEqual(int(size.group(1)), len(imap[subject][0]), subject)


if __name__ == "__main__":
    unittest.main()
