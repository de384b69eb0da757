#!/usr/bin/env python3
"""Evaluates a search expression over the messages of one folder of a fixture file, on its own
reading of the fixture, and prints the store numbers of the matching items in listing order.

usage: search_eval.py FIXTURE FOLDER-ID EXPRESSION... (one output line per expression)

EXPRESSION: all | and(A,B) | andop(A,B) | or(A,B) | not(A) | key:value with the keys to, cc, bcc,
from, subject, body, header (texts, matched without regard to ASCII case) and before, on, since,
sentbefore, senton, sentsince (Unix seconds, compared by UTC day; a message without a date is sent
today, when the seed stored it), status (all bits present),
larger, smaller (body bytes)."""
import sys
import time

CONTAINERS = {"DESKTOP", "CONFERENCE", "FOLDER", "DIRLIST", "USERLIST", "MAILBOX", "CHAT", "DIRSYNC"}


def read_fixture(path, folder):
    items, info = [], {}
    for line in open(path, encoding="utf-8"):
        words = line.rstrip("\n").split(" ")
        if not words or words[0].startswith("#") or words[0] == "":
            continue
        kind = words[0]
        if kind == "object":
            oid, parent, typ = int(words[1]), int(words[2]), words[3].split(":")[0]
            info[oid] = {"subject": "", "name": " ".join(words[4:]), "from": "", "to": [], "cc": [],
                         "bcc": [], "body": b"", "headers": b"", "date": 0, "status": 0}
            if parent == folder and typ not in CONTAINERS:
                items.append(oid)
        elif kind in ("field", "data", "recipient", "status"):
            oid = int(words[1])
            if oid not in info:
                continue
            o = info[oid]
            if kind == "field":
                fid, value = int(words[2]), " ".join(words[5:])
                if fid == 1001: o["subject"] = value
                elif fid == 1002: o["from"] = value
                elif fid == 1004: o["date"] = int(value)
                elif fid == 8014: o["headers"] = bytes.fromhex(value)
            elif kind == "data" and words[2] == "6":
                form, value = words[3], " ".join(words[4:])
                o["body"] = value.replace("\\n", "\r\n").encode() if form == "text" else bytes.fromhex(value)
            elif kind == "recipient":
                k = int(words[2])
                o["cc" if k == 5 else "bcc" if k == 14 else "to"].append(" ".join(words[3:]))
            elif kind == "status":
                o["status"] = int(words[2], 0)
    return items, info


def split_args(text):
    depth, start, out = 0, 0, []
    for i, ch in enumerate(text):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "," and depth == 0:
            out.append(text[start:i])
            start = i + 1
    out.append(text[start:])
    return out


def has(hay, needle):
    if isinstance(hay, bytes):
        hay = hay.decode("latin-1")
    return needle.lower() in hay.lower()


def day(t):
    return t // 86400


def evaluate(expr, o):
    if expr == "all":
        return True
    if expr.endswith(")"):
        op, inner = expr[:expr.index("(")], expr[expr.index("(") + 1:-1]
        args = split_args(inner)
        if op in ("and", "andop"):
            return evaluate(args[0], o) and evaluate(args[1], o)
        if op == "or":
            return evaluate(args[0], o) or evaluate(args[1], o)
        if op == "not":
            return not evaluate(args[0], o)
        raise ValueError(op)
    key, value = expr.split(":", 1)
    subject = o["subject"] or o["name"]
    texts = {"to": "\n".join(o["to"]), "cc": "\n".join(o["cc"]), "bcc": "\n".join(o["bcc"]),
             "from": o["from"], "subject": subject, "body": o["body"], "header": o["headers"]}
    if key in texts:
        return has(texts[key], value)
    n = int(value, 0)
    d = o["date"]
    # A message without a date of its own is sent, as its Date header shows, when it was stored:
    # by the seeding, today.
    if key.startswith("sent") and d == 0:
        d = int(time.time())
    if key in ("before", "sentbefore"):
        return d != 0 and day(d) < day(n)
    if key in ("on", "senton"):
        return d != 0 and day(d) == day(n)
    if key in ("since", "sentsince"):
        return d != 0 and day(d) >= day(n)
    if key == "status":
        return o["status"] & n == n
    if key == "larger":
        return len(o["body"]) > n
    if key == "smaller":
        return len(o["body"]) < n
    raise ValueError(key)


def main():
    items, info = read_fixture(sys.argv[1], int(sys.argv[2]))
    for expr in sys.argv[3:]:
        print(" ".join(str(i) for i in items if evaluate(expr, info[i])))


if __name__ == "__main__":
    main()
