#!/usr/bin/env python3
"""SEARCH and UID SEARCH end to end on the demo user's mailbox of the core-server stand-in (the
demo fixture plus a few messages with non-ASCII texts), driven by Python's imaplib and a plain
socket on loopback and free ports. The expected numbers come from this file's own evaluation of
the fixture's messages (texts, dates, sizes) and of the flags FETCH reports.

Usage: imap4_search_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import datetime
import email.errors
import email.header
import email.utils
import imaplib
import os
import re
import socket
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

MAILBOX = 301  # the demo user's mailbox in the fixture
# Two more messages, and a thread (id 0xab) that holds 902 and the seed's 304: both read, so both
# show \Answered.
EXTRA = """
object 901 301 MESSAGE Café crème
field 901 1001 -1 text Café crème brûlée
field 901 1002 -1 text zoë@example.org
field 901 1004 -1 long 1768003200
data 901 6 text Grüße aus Köln,\\nzum Frühstück.
recipient 901 4 demo
status 901 0x80
object 902 301 MESSAGE Résumé for review
field 902 1001 -1 text Résumé for review
field 902 1002 -1 text alice
field 902 1004 -1 long 1768089600
data 902 6 text The CV is long: %s
recipient 902 4 demo
recipient 902 5 zoë
status 902 0x40
field 902 38 -1 hex 00000000000000ab
field 304 38 -1 hex 00000000000000ab
""" % ("résumé text " * 40)


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def has(hay, needle):
    """The core server's string test: anywhere, ASCII letters without regard to case."""
    return ascii_lower(needle) in ascii_lower(hay)


def read_messages(path):
    """The messages of the mailbox as this test reads the fixture: {store id: fields}."""
    out = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for line in lines:
        w = line.rstrip("\n").split(" ")
        if not w or not w[0] or w[0].startswith("#"):
            continue
        if w[0] == "object":
            if int(w[2]) == MAILBOX and w[3] == "MESSAGE":
                out[int(w[1])] = {"subject": " ".join(w[4:]), "from": "", "to": [], "cc": [], "bcc": [],
                                  "body": "", "headers": "", "date": None}
            continue
        if len(w) < 3 or not w[1].isdigit() or int(w[1]) not in out:
            continue
        m = out[int(w[1])]
        if w[0] == "field":
            fid, value = int(w[2]), " ".join(w[5:])
            if fid == 1001:
                m["subject"] = value
            elif fid == 1002:
                m["from"] = value
            elif fid == 1004:
                m["date"] = datetime.datetime.fromtimestamp(int(value), datetime.timezone.utc).date()
            elif fid == 8014:
                m["headers"] = bytes.fromhex(value).decode("latin-1")
        elif w[0] == "data" and w[2] == "6" and w[3] == "text":
            m["body"] = " ".join(w[4:]).replace("\\n", "\r\n")
        elif w[0] == "recipient":
            kind = int(w[2])
            m["cc" if kind == 5 else "bcc" if kind == 14 else "to"].append(" ".join(w[3:]))
    return out


def header_texts(header, name=None):
    """The unfolded fields of the header named name (every line, name included, for None): each
    as written and with its encoded words decoded."""
    lines = []
    for line in header.split("\r\n"):
        if not line:
            break
        if line[0] in " \t" and lines:
            lines[-1] += line
        else:
            lines.append(line)
    out = []
    for line in lines:
        field, colon, value = line.partition(":")
        if name is None:
            value = line
        elif not colon or field.strip().lower() != name.lower():
            continue
        else:
            value = value.lstrip(" \t")
        out.append(value)
        try:
            out.append(str(email.header.make_header(email.header.decode_header(value))))
        except (email.errors.HeaderParseError, UnicodeDecodeError, LookupError):
            pass
    return out


def sent_day(m):
    """The day the Date field of the header FETCH showed names, as written there; None without one."""
    for line in m["fetched_header"].splitlines():
        if line.lower().startswith("date:"):
            parts = email.utils.parsedate_tz(line[5:].strip())
            return datetime.date(*parts[:3]) if parts else None
    return None


def imap_date(d):
    return "%d-%s-%d" % (d.day, ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
                                 "Dec"][d.month - 1], d.year)


class K:
    """A search key: its IMAP text and the test it stands for over one message."""

    def __init__(self, text, test):
        self.text, self.test = text, test


def keys_for(box):
    """Every key of the key table, with arguments that split the mailbox."""
    d = lambda day: datetime.date(2026, 1, day)  # noqa: E731
    flag = lambda name: lambda m: name in m["flags"]  # noqa: E731
    uids = sorted(m["uid"] for m in box)
    middle = sorted(m["size"] for m in box)[len(box) // 2]
    today = box[0]["internal"]
    return [
        K("ALL", lambda m: True),
        K("ANSWERED", flag("\\Answered")),
        K("UNANSWERED", lambda m: "\\Answered" not in m["flags"]),
        K("SEEN", flag("\\Seen")),
        K("UNSEEN", lambda m: "\\Seen" not in m["flags"]),
        K("FLAGGED", flag("\\Flagged")),
        K("UNFLAGGED", lambda m: "\\Flagged" not in m["flags"]),
        K("DRAFT", flag("\\Draft")),
        K("UNDRAFT", lambda m: "\\Draft" not in m["flags"]),
        K("DELETED", flag("\\Deleted")),
        K("UNDELETED", lambda m: "\\Deleted" not in m["flags"]),
        K("KEYWORD \\Flagged", flag("\\Flagged")),
        K("UNKEYWORD \\seen", lambda m: "\\Seen" not in m["flags"]),
        K("KEYWORD $Junk", lambda m: False),
        K("UNKEYWORD $Junk", lambda m: True),
        # The address keys go by the header FETCH shows: names and addresses (RFC 9051 6.4.4).
        K("FROM bob", lambda m: any(has(t, "bob") for t in m["from"])),
        K("FROM EXAMPLE.ORG", lambda m: any(has(t, "example.org") for t in m["from"])),
        K("FROM alice@demo.example", lambda m: any(has(t, "alice@demo.example") for t in m["from"])),
        K("TO demo", lambda m: any(has(t, "demo") for t in m["to"])),
        K("TO bob@demo.example", lambda m: any(has(t, "bob@demo.example") for t in m["to"])),
        K("CC alice", lambda m: any(has(t, "alice") for t in m["cc"])),
        K("BCC auditor", lambda m: any(has(t, "auditor") for t in m["bcc"])),
        K("SUBJECT lunch", lambda m: has(m["subject"], "lunch")),
        K('SUBJECT "design review"', lambda m: has(m["subject"], "design review")),
        K("BODY budget", lambda m: has(m["body"], "budget")),
        # TEXT: the header FETCH shows, the body and subject the store holds.
        K("TEXT figures", lambda m: any(has(m[f], "figures") for f in ("body", "subject", "headers"))
          or any(has(t, "figures") for t in header_texts(m["fetched_header"]))),
        K("TEXT demo.example", lambda m: any(has(m[f], "demo.example") for f in ("body", "subject", "headers"))
          or any(has(t, "demo.example") for t in header_texts(m["fetched_header"]))),
        K("HEADER Subject plan", lambda m: has(m["subject"], "plan")),
        K("HEADER From carol", lambda m: any(has(t, "carol") for t in m["from"])),
        K("HEADER X-Mailer Erin", lambda m: any(has(l, "Erin") for l in m["fetched_header"].splitlines()
                                                if l.lower().startswith("x-mailer:"))),
        # BEFORE, ON and SINCE go by the internal date FETCH shows (the SENT keys by Date:).
        K("BEFORE 3-Jan-2026", lambda m: m["internal"] < d(3)),
        K("ON %s" % imap_date(today), lambda m: m["internal"] == today),
        K('SINCE "5-Jan-2026"', lambda m: m["internal"] >= d(5)),
        K("BEFORE %s" % imap_date(today), lambda m: m["internal"] < today),
        K("SINCE %s" % imap_date(today + datetime.timedelta(days=1)), lambda m: m["internal"] > today),
        # The SENT keys go by the day the Date header FETCH shows names, time and zone aside (a
        # message without a date of its own shows the date it was stored).
        K("SENTBEFORE 3-Jan-2026", lambda m: sent_day(m) is not None and sent_day(m) < d(3)),
        K("SENTON 6-Jan-2026", lambda m: sent_day(m) == d(6)),
        K("SENTSINCE 8-Jan-2026", lambda m: sent_day(m) is not None and sent_day(m) >= d(8)),
        # LARGER and SMALLER go by RFC822.SIZE: the middle size splits the mailbox.
        K("LARGER %d" % middle, lambda m: m["size"] > middle),
        K("SMALLER %d" % middle, lambda m: m["size"] < middle),
        K("SMALLER %d" % (middle + 1), lambda m: m["size"] <= middle),
        K("2:4", lambda m: 2 <= m["seq"] <= 4),
        K("1,3:*", lambda m: m["seq"] == 1 or m["seq"] >= 3),
        K("*", lambda m: m["seq"] == len(box)),
        K("UID %d:%d" % (uids[1], uids[3]), lambda m: uids[1] <= m["uid"] <= uids[3]),
        K("UID *", lambda m: m["uid"] == uids[-1]),
    ]


class IMAP4Search(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-search")
        fixture = os.path.join(cls.tmp.name, "fixture.txt")
        with open(FIXTURE, encoding="utf-8") as f, open(fixture, "w", encoding="utf-8") as out:
            out.write(f.read() + EXTRA)
        cls.messages = read_messages(fixture)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        cls.stack.start_core()
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n[Debug]\nDBG_ICIMAP4 = 5\n")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def imap(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        m.login("demo", "demo-pass")
        typ, data = m.select("INBOX", readonly=True)
        self.assertEqual(typ, "OK", data)
        self.addCleanup(m.logout)
        return m

    def mailbox(self, m):
        """The selected mailbox's messages in order, each with its number, UID, FETCH flags and
        the fixture's fields."""
        typ, data = m.fetch("1:*", "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])")
        self.assertEqual(typ, "OK", data)
        box = []
        for item in data:
            if not isinstance(item, tuple):
                continue
            line, header = item
            g = re.match(rb"(\d+) \((?=.*UID (\d+))(?=.*FLAGS \(([^)]*)\))", line)
            seq, uid, flags = int(g.group(1)), int(g.group(2)), g.group(3).decode().split()
            size = int(re.search(rb"RFC822\.SIZE (\d+)", line).group(1))
            internal = re.search(rb'INTERNALDATE "([^ "]+)', line).group(1).decode()
            fields = dict(self.messages[uid])
            # Sizes and internal dates as FETCH reports them, the header as FETCH gives it, and
            # its address fields.
            text = header.decode("utf-8", "replace")
            for key, name in (("from", "From"), ("to", "To"), ("cc", "Cc"), ("bcc", "Bcc")):
                fields[key] = header_texts(text, name)
            box.append(dict(fields, seq=seq, uid=uid, flags=flags, size=size, fetched_header=text,
                            internal=datetime.datetime.strptime(internal, "%d-%b-%Y").date()))
        self.assertEqual([b["seq"] for b in box], list(range(1, len(box) + 1)))
        return box

    def search(self, m, text, uid=False):
        typ, data = (m.uid("SEARCH", text) if uid else m.search(None, text))
        self.assertEqual(typ, "OK", (text, data))
        self.assertEqual(len(data), 1, (text, data))  # one "* SEARCH" line
        return [int(n) for n in data[0].split()]

    def expect(self, box, test, uid=False):
        return [b["uid"] if uid else b["seq"] for b in box if test(b)]

    def test_each_key_alone_and_under_or_and_not(self):
        m = self.imap()
        box = self.mailbox(m)
        self.assertEqual(len(box), 12)
        flagged = lambda b: "\\Flagged" in b["flags"]  # noqa: E731
        from_bob = lambda b: any(has(t, "bob") for t in b["from"])  # noqa: E731
        for k in keys_for(box):
            for uid in (False, True):
                cases = [
                    (k.text, k.test),
                    ("NOT " + k.text, lambda b, t=k.test: not t(b)),
                    ("OR %s FLAGGED" % k.text, lambda b, t=k.test: t(b) or flagged(b)),
                    ("OR FROM bob %s" % k.text, lambda b, t=k.test: from_bob(b) or t(b)),
                    ("NOT OR %s UNSEEN" % k.text, lambda b, t=k.test: not (t(b) or "\\Seen" not in b["flags"])),
                    ("%s NOT FROM carol" % k.text, lambda b, t=k.test: t(b) and not any(has(f, "carol") for f in b["from"])),
                    ("OR (%s SEEN) DRAFT" % k.text, lambda b, t=k.test: (t(b) and "\\Seen" in b["flags"])
                     or "\\Draft" in b["flags"]),
                ]
                for text, test in cases:
                    with self.subTest(text=text, uid=uid):
                        self.assertEqual(self.search(m, text, uid), self.expect(box, test, uid))

    def test_keys_split_the_mailbox(self):
        # The evaluation above must not be trivially empty or full for most keys.
        m = self.imap()
        box = self.mailbox(m)
        split = [k.text for k in keys_for(box) if 0 < len(self.expect(box, k.test)) < len(box)]
        self.assertGreaterEqual(len(split), 30, split)

    def test_recent_old_and_new(self):
        m = self.imap()
        box = self.mailbox(m)
        recent, old, new = (set(self.search(m, k)) for k in ("RECENT", "OLD", "NEW"))
        everything = set(range(1, len(box) + 1))
        self.assertEqual(recent | old, everything)
        self.assertEqual(recent & old, set())
        unseen = {b["seq"] for b in box if "\\Seen" not in b["flags"]}
        self.assertEqual(new, recent & unseen)
        self.assertEqual(set(self.search(m, "NOT RECENT")), old)
        self.assertEqual(set(self.search(m, "OR NEW FLAGGED")), new | set(self.search(m, "FLAGGED")))
        self.assertEqual(set(self.search(m, "NOT NEW")), everything - new)

    def test_non_ascii_strings_as_literals(self):
        m = self.imap()
        box = self.mailbox(m)
        for charset, key, text, test in (
                ("UTF-8", "SUBJECT", "crème", lambda b: has(b["subject"], "crème")),
                ("UTF-8", "BODY", "Grüße", lambda b: has(b["body"], "Grüße")),
                ("UTF-8", "FROM", "zoë", lambda b: any(has(t, "zoë") for t in b["from"])),
                ("UTF-8", "CC", "zoë", lambda b: any(has(c, "zoë") for c in b["cc"])),
                ("UTF-8", "TEXT", "résumé", lambda b: has(b["body"], "résumé") or has(b["subject"], "résumé")
                 or any(has(t, "résumé") for t in header_texts(b["fetched_header"]))),
                ("ISO-8859-1", "SUBJECT", "Café", lambda b: has(b["subject"], "Café")),
                ("UTF-8", "SUBJECT", "CAFÉ", lambda b: has(b["subject"], "CAFÉ"))):
            with self.subTest(charset=charset, key=key, text=text):
                m.literal = text.encode("latin-1" if charset == "ISO-8859-1" else "utf-8")
                typ, data = m.search(charset, key)
                self.assertEqual(typ, "OK", data)
                got = [int(n) for n in data[0].split()]
                self.assertEqual(got, self.expect(box, test))
        self.assertTrue(self.expect(box, lambda b: has(b["subject"], "crème")))
        # An unknown character set is refused, not guessed.
        typ, data = m._simple_command("SEARCH", "CHARSET", "X-NO-SUCH-SET", "ALL")
        self.assertEqual(typ, "NO")
        self.assertIn(b"[BADCHARSET", data[0])

    def raw(self):
        """A logged-in plain socket: (line reader, command runner, sender)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20 * SCALE)
        self.addCleanup(s.close)
        buf = [b""]

        def line():
            while b"\r\n" not in buf[0]:
                chunk = s.recv(65536)
                if not chunk:
                    raise EOFError(buf[0])
                buf[0] += chunk
            one, buf[0] = buf[0].split(b"\r\n", 1)
            return one

        def command(tag, text):
            s.sendall(text if isinstance(text, bytes) else ("%s %s\r\n" % (tag, text)).encode())
            lines = []
            while True:
                lines.append(line())
                if lines[-1].startswith(tag.encode() + b" "):
                    return lines

        line()
        self.assertEqual(command("a", "LOGIN demo demo-pass")[-1], b"a OK LOGIN completed")
        return line, command, s.sendall

    def test_refusals_on_the_wire(self):
        line, command, send = self.raw()
        self.assertEqual(command("b", "SEARCH ALL"), [b"b BAD [CLIENTBUG] SEARCH folder not open"])
        command("c", "EXAMINE INBOX")
        bad = b" BAD [CLIENTBUG] SEARCH bad/missing parameters"
        cases = [
            ("d1", "SEARCH 1:2x", bad),
            ("d2", "SEARCH (SEEN", bad),
            ("d3", "SEARCH SEEN)", bad),
            ("d4", "SEARCH", bad),
            ("d5", "SEARCH CHARSET UTF-8", bad),
            ("d6", "SEARCH BEFORE 01-Jan-20260", bad),
            ("d7", "SEARCH BLURB", b" BAD SEARCH unknown key"),
            ("d8", "SEARCH SUBJECT \"x", bad),
            ("d9", "SEARCH " + "(" * 1000 + "ALL" + ")" * 1000, bad),
            ("e1", "SEARCH " + " ".join(["SUBJECT " + "x" * 200] * 6),
             b" NO [LIMIT] SEARCH could not process request"),
            ("e2", "SEARCH SUBJECT {99999999999}", b" NO [LIMIT] SEARCH could not process request"),
        ]
        for i, (tag, text, answer) in enumerate(cases):
            if i == 5:
                # BAD answers count against the session (ten close it): go on with a fresh one.
                line, command, send = self.raw()
                command("c", "EXAMINE INBOX")
            self.assertEqual(command(tag, text), [tag.encode() + answer], text[:60])

    def test_edge_cases_on_the_wire(self):
        line, command, send = self.raw()
        command("c", "EXAMINE INBOX")
        # Nested a hundred deep, parenthesised and as NOTs.
        lines = command("f", "SEARCH " + "(" * 100 + "FLAGGED" + ")" * 100)
        self.assertEqual(lines[-1], b"f OK SEARCH complete")
        flagged = lines[0]
        self.assertEqual(command("g", "SEARCH " + "NOT " * 100 + "FLAGGED")[0], flagged)
        self.assertEqual(command("h", "SEARCH BEFORE \"8-Jan-2026\"")[-1], b"h OK SEARCH complete")
        # A string literal inside the keys, the command going on after it.
        send(b"i SEARCH OR SUBJECT {4}\r\n")
        self.assertEqual(line(), b"+ Ready for argument")
        send(b"plan FLAGGED\r\n")
        lines = command("i", b"")
        self.assertEqual(lines[-1], b"i OK SEARCH complete")
        self.assertEqual(lines[0], command("j", "SEARCH OR SUBJECT plan FLAGGED")[0])
        # All numbers on one line.
        lines = command("l", "SEARCH 1:*")
        self.assertEqual(len(lines), 2)
        self.assertEqual(lines[0].split()[2:], [b"%d" % n for n in range(1, 13)])


    # Messages as clients and other servers write them: display names beside addresses, a
    # failure report from the mailer daemon, a name in an encoded word.
    ADDRESSED = [
        "From: Alice W <alice.wonder@demo.example>\r\nTo: Bob B <bob@demo.example>\r\n"
        "Cc: \"Carol C\" <carol@demo.example>\r\nSubject: Minutes\r\n\r\nThe minutes.\r\n",
        "From: Mail Delivery System <MAILER-DAEMON@demo.example>\r\nTo: demo@demo.example\r\n"
        "Subject: Undelivered Mail Returned to Sender\r\n\r\nThis is the mail system.\r\n",
        "From: =?UTF-8?Q?Zo=C3=AB?= <zoe@example.org>\r\nTo: Alice W <alice.wonder@demo.example>,\r\n"
        " dave@demo.example\r\nBcc: auditor@example.org\r\nSubject: Lunch\r\n\r\nNoon?\r\n",
    ]

    def test_address_keys_find_names_and_addresses(self):
        """FROM, TO, CC, BCC and TEXT find a message by the names and addresses of its header
        (RFC 9051 6.4.4), as the envelope shows them."""
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        m.login("demo", "demo-pass")
        self.addCleanup(m.logout)
        box = "Addressed"
        self.assertEqual(m.create(box)[0], "OK")
        self.addCleanup(m.delete, box)
        for text in self.ADDRESSED:
            self.assertEqual(m.append(box, None, None, text.encode())[0], "OK")
        self.assertEqual(m.select(box)[0], "OK")
        typ, data = m.fetch("1:3", "(ENVELOPE)")
        self.assertEqual(typ, "OK", data)
        self.assertIn(b"alice.wonder", data[0])
        for key, want in (('FROM "alice.wonder@demo.example"', [1]), ('FROM "Alice W"', [1]),
                          ("FROM ALICE.WONDER", [1]), ("FROM mailer-daemon", [2]),
                          ('FROM "Mail Delivery System"', [2]), ("FROM zoe@example.org", [3]),
                          ('TO "Alice W"', [3]), ("TO alice.wonder@demo.example", [3]), ("TO dave", [3]),
                          ("TO bob@demo.example", [1]), ('CC "Carol C"', [1]), ("CC carol@demo.example", [1]),
                          ("CC alice", []), ("BCC auditor@example.org", [3]), ('TEXT "Carol C"', [1]),
                          ("TEXT alice.wonder", [1, 3]), ("TEXT MAILER-DAEMON", [2]), ("TEXT noon", [3]),
                          ("NOT FROM alice.wonder", [2, 3]), ("OR FROM mailer-daemon CC carol", [1, 2])):
            with self.subTest(key=key):
                self.assertEqual(self.search(m, key), want)
        m.literal = "Zoë".encode()
        typ, data = m.search("UTF-8", "FROM")
        self.assertEqual((typ, data[0].split()), ("OK", [b"3"]))

    def test_seeded_messages_by_address(self):
        """The seed's messages are found by the addresses FETCH shows for them."""
        m = self.imap()
        box = self.mailbox(m)
        plain = [b["uid"] for b in box if b["subject"] == "Plain text"]
        self.assertEqual(len(plain), 1)
        alice = [b for b in box if b["subject"] == "Plain text"][0]
        shown = " ".join(alice["from"])
        self.assertIn("@demo.example", shown)
        address = re.search(r"[\w.-]+@demo\.example", shown).group(0)
        found = self.search(m, 'FROM "%s"' % address, uid=True)
        self.assertIn(plain[0], found)
        self.assertEqual(found, self.expect(box, lambda b: any(has(t, address) for t in b["from"]), uid=True))
        to = re.search(r"[\w.-]+@demo\.example", " ".join(alice["to"])).group(0)
        self.assertIn(plain[0], self.search(m, 'TO "%s"' % to, uid=True))
        cc = re.search(r"[\w.-]+@demo\.example", " ".join(alice["cc"])).group(0)
        self.assertIn(plain[0], self.search(m, 'CC "%s"' % cc, uid=True))


if __name__ == "__main__":
    unittest.main()
