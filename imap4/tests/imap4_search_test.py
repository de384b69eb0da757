#!/usr/bin/env python3
"""SEARCH and UID SEARCH end to end on the demo user's mailbox of the core-server stand-in (the
demo fixture plus a few messages with non-ASCII texts), driven by Python's imaplib and a plain
socket on loopback and free ports. The expected numbers come from this file's own evaluation of
the fixture's messages (texts, dates, sizes) and of the flags FETCH reports.

Usage: imap4_search_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import datetime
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
        K("FROM bob", lambda m: has(m["from"], "bob")),
        K("FROM EXAMPLE.ORG", lambda m: has(m["from"], "example.org")),
        K("TO demo", lambda m: any(has(t, "demo") for t in m["to"])),
        K("CC alice", lambda m: any(has(t, "alice") for t in m["cc"])),
        K("BCC auditor", lambda m: any(has(t, "auditor") for t in m["bcc"])),
        K("SUBJECT lunch", lambda m: has(m["subject"], "lunch")),
        K('SUBJECT "design review"', lambda m: has(m["subject"], "design review")),
        K("BODY budget", lambda m: has(m["body"], "budget")),
        K("TEXT figures", lambda m: any(has(m[f], "figures") for f in ("body", "subject", "from", "headers"))
          or any(has(t, "figures") for t in m["to"] + m["cc"])),
        K("HEADER Subject plan", lambda m: has(m["subject"], "plan")),
        K("HEADER From carol", lambda m: has(m["from"], "carol")),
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
            fields = self.messages[uid]
            # Sizes and internal dates as FETCH reports them, the header as FETCH gives it.
            box.append(dict(fields, seq=seq, uid=uid, flags=flags, size=size, fetched_header=header.decode("latin-1"),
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
        from_bob = lambda b: has(b["from"], "bob")  # noqa: E731
        for k in keys_for(box):
            for uid in (False, True):
                cases = [
                    (k.text, k.test),
                    ("NOT " + k.text, lambda b, t=k.test: not t(b)),
                    ("OR %s FLAGGED" % k.text, lambda b, t=k.test: t(b) or flagged(b)),
                    ("OR FROM bob %s" % k.text, lambda b, t=k.test: from_bob(b) or t(b)),
                    ("NOT OR %s UNSEEN" % k.text, lambda b, t=k.test: not (t(b) or "\\Seen" not in b["flags"])),
                    ("%s NOT FROM carol" % k.text, lambda b, t=k.test: t(b) and not has(b["from"], "carol")),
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
                ("UTF-8", "FROM", "zoë", lambda b: has(b["from"], "zoë")),
                ("UTF-8", "CC", "zoë", lambda b: any(has(c, "zoë") for c in b["cc"])),
                ("UTF-8", "TEXT", "résumé", lambda b: has(b["body"], "résumé") or has(b["subject"], "résumé")),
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


if __name__ == "__main__":
    unittest.main()
