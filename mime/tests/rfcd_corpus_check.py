#!/usr/bin/env python3
"""Compares what the core-server stand-in stored for each corpus message, fed through the inbound
decoder, with what Python's email package reads from the same file.

Usage: rfcd_corpus_check.py DUMP ENVELOPE_SENDER ENVELOPE_RECIPIENT_NAME

DUMP has one line per stored value: the corpus file's path, a field name and the value in hex,
separated by tabs. Fields: subject, sender, rcpt ("<kind>:<name>", repeated), date (seconds since
1970, decimal text), refs (the references stream), headers (the saved header text), body.
Prints one line per mismatch and a summary; exits 1 when any message mismatched.
"""

import binascii
import os
import email
import email.policy
import email.utils
import re
import sys
from email.header import decode_header, make_header

GATEWAY = ",zaruvevu"
# Dates outside RFC 5322 that Python's lenient reader still reads and the gateway's Internet date
# reader does not (such a message is dated when it arrived); listed in the summary.
UNREADABLE_DATES = {"yahoo_02.txt"}  # "Wednesday, April 03, 2002 5:56 AM"


def file_lines(raw):
    parts = raw.split(b"\n")
    if parts and parts[-1] == b"":
        parts.pop()
    return [p[:-1] if p.endswith(b"\r") else p for p in parts]


def expected_subject(msg):
    # The value as the parser keeps it (8-bit bytes as surrogates).
    raw = next((v for k, v in msg._headers if k.lower() == "subject"), None)
    if raw is None:
        return ""
    raw = re.sub(r"\r?\n", "", str(raw))
    b = raw.encode("ascii", "surrogateescape")
    if b"=?" not in b and any(c >= 0x80 for c in b):
        # 8-bit text without a charset: UTF-8 when it is, else read as Windows-1252, as the
        # gateway does (Python leaves such bytes undecoded).
        try:
            return b.decode("utf-8").strip()
        except UnicodeDecodeError:
            return b.decode("cp1252", "replace").strip()
    try:
        text = str(make_header(decode_header(raw)))
    except (LookupError, UnicodeError, email.errors.HeaderParseError):
        return None
    return text.strip()


def cut_utf8(text, limit):
    b = text.encode("utf-8", "surrogatepass")
    if len(b) <= limit:
        return b
    b = b[:limit]
    while b and (b[-1] & 0xC0) == 0x80:
        b = b[:-1]
    if b and b[-1] >= 0xC0:
        b = b[:-1]
    return b


def address_of(name):
    if name.endswith(GATEWAY):
        name = name[: -len(GATEWAY)]
    addr = email.utils.parseaddr(name)[1]
    return (addr or name).lower()


def addresses(msg, header, bare=False):
    found = []
    for _, addr in email.utils.getaddresses([str(v) for v in msg.get_all(header, [])]):
        if "@" in addr or (bare and addr):
            found.append(addr.lower())
    return found


def main():
    dump, env_sender, env_rcpt = sys.argv[1], sys.argv[2], sys.argv[3]
    stored = {}
    order = []
    with open(dump, encoding="utf-8") as f:
        for line in f:
            path, field, value = line.rstrip("\n").split("\t")
            if path not in stored:
                stored[path] = {"rcpt": []}
                order.append(path)
            v = binascii.unhexlify(value)
            if field == "rcpt":
                stored[path]["rcpt"].append(v.decode("utf-8", "replace"))
            else:
                stored[path][field] = v
    bad = 0
    unreadable = []
    checked = {"subject": 0, "sender": 0, "to": 0, "cc": 0, "bcc": 0, "date": 0, "ids": 0, "headers": 0, "body": 0}
    for path in order:
        s = stored[path]
        problems = []
        raw = open(path, "rb").read()
        msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        lines = file_lines(raw)
        # The body: the whole text, lines ended by CR.
        want_body = b"".join(l + b"\r" for l in lines)
        # Text without an empty line is all header: its end gives the empty line.
        if b"" not in lines:
            want_body += b"\r"
        if s.get("body") != want_body:
            problems.append("body differs (%d stored, %d expected bytes)" % (len(s.get("body", b"")), len(want_body)))
        else:
            checked["body"] += 1
        # The saved header text: the lines before the first empty line.
        head = []
        for l in lines:
            if l == b"":
                break
            head.append(l)
        want_head = b"".join(l + b"\r" for l in head)[:65000]
        if s.get("headers", b"") != want_head:
            problems.append("saved headers differ")
        else:
            checked["headers"] += 1
        if not msg.defects:
            names = [k.lower() for k in msg.keys()]
            saved_names = []
            for l in s.get("headers", b"").split(b"\r"):
                if l[:1] in (b" ", b"\t") or b":" not in l or l.startswith(b"From "):
                    continue
                saved_names.append(l.split(b":", 1)[0].strip().decode("latin-1").lower())
            if saved_names[: len(names)] != names and len(want_head) < 65000:
                problems.append("header names differ: %r / %r" % (saved_names, names))
        # Subject.
        want = expected_subject(msg)
        if want is not None:
            got = s.get("subject", b"")
            if got != cut_utf8(want, 255):
                problems.append("subject %r, Python reads %r" % (got, want))
            else:
                checked["subject"] += 1
        # Sender: the first Reply-To address, else the first From address, else the envelope's.
        rt = addresses(msg, "reply-to", True)
        fr = addresses(msg, "from", True)
        want_sender = rt[0] if rt else fr[0] if fr else env_sender.lower()
        got_sender = address_of(s.get("sender", b"").decode("utf-8", "replace"))
        if got_sender != want_sender:
            problems.append("sender %r, Python reads %r" % (got_sender, want_sender))
        else:
            checked["sender"] += 1
        # Recipients by kind: 4 To, 5 Cc, 14 the envelope's blind copy.
        by_kind = {}
        for r in s["rcpt"]:
            kind, name = r.split(":", 1)
            by_kind.setdefault(kind, []).append(address_of(name))
        for kind, header, key in (("4", "to", "to"), ("5", "cc", "cc")):
            # A bare name (no domain) is a recipient too: it resolves in the primary domain.
            want_set = sorted(set(a for a in addresses(msg, header, bare=True) if len(a) < 129))
            got_set = sorted(set(by_kind.get(kind, [])))
            if got_set != want_set:
                problems.append("%s %r, Python reads %r" % (header, got_set, want_set))
            else:
                checked[key] += 1
        if by_kind.get("14", []) != [env_rcpt]:
            problems.append("blind copies %r" % by_kind.get("14"))
        else:
            checked["bcc"] += 1
        # Date, when Python can read one.
        d = msg.get("date")
        if d is not None:
            try:
                dt = email.utils.parsedate_to_datetime(str(d))
            except (TypeError, ValueError, IndexError):
                dt = None
            if dt is not None and dt.tzinfo is None:
                dt = dt.replace(tzinfo=email.utils.datetime.timezone.utc)
            if dt is not None and 1904 < dt.year < 2038:
                got = int(s.get("date", b"0") or b"0")
                if os.path.basename(path) in UNREADABLE_DATES:
                    unreadable.append(path)
                elif got != int(dt.timestamp()):
                    problems.append("date %d, Python reads %d (%s)" % (got, int(dt.timestamp()), d))
                else:
                    checked["date"] += 1
        # Ids: the references as stored end with the Message-ID.
        refs = [r.decode("latin-1") for r in s.get("refs", b"").split(b"\0") if r]
        want_refs = []
        for v in msg.get_all("references", []):
            want_refs += [t for t in re.split(r"[ <>\r\n\t]+", str(v)) if t and not t.startswith(",")]
        mid = msg.get("message-id")
        if mid is not None:
            m = str(mid)
            m = m[m.find("<") + 1:] if "<" in m else m.strip()
            m = m[: m.find(">")] if ">" in m else m
            want_refs.append(m[:255])
        want_refs = [r[:255] for r in want_refs]
        if refs != want_refs:
            problems.append("ids %r, Python reads %r" % (refs, want_refs))
        else:
            checked["ids"] += 1
        if problems:
            bad += 1
            for p in problems:
                print("%s: %s" % (path, p))
    print("messages %d, mismatched %d; matched: %s" % (len(order), bad,
          ", ".join("%s %d" % kv for kv in checked.items())))
    if unreadable:
        print("dates Python reads and the gateway does not: %s" % ", ".join(os.path.basename(p) for p in unreadable))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
