#!/usr/bin/env python3
"""Answers for the rule engine's pattern table from Python's re module.

Each request line: flags (a word of letters: 'i' case folding, '-' none), the pattern and the text,
both hexadecimal ('-' for empty). The pattern is in the rule engine's dialect and is translated
here into Python's: "\\(" and "\\)" are groups while plain parentheses are literals, '^' first and
'$' last are the anchors ('$' also before any newline), "\\s" is a blank, "\\b" a backspace, "\\e"
an escape character. Each answer line: "none", or "match START END" and, per group, "S E"
(-1 -1 for a group that took part in no match).

With the flag 'w' the pattern is a wildcard ('*' any run of characters, '?' any one, every other
character itself, brackets included) and the answer is "match" or "none" from fnmatch: for the whole
text, or with 'u' for any part of it.
"""

import fnmatch
import re
import sys


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


SIMPLE = {"b": "\\x08", "e": "\\x1b", "f": "\\x0c", "n": "\\n", "r": "\\r", "s": "\\x20", "t": "\\t"}


def translate(pat):
    out = []
    i = 0
    n = len(pat)
    in_class = False
    while i < n:
        c = pat[i]
        if in_class:
            if c == "]" and not class_first:
                in_class = False
                out.append("]")
            elif c == "\\" and i + 1 < n:
                e = pat[i + 1]
                out.append(SIMPLE.get(e.lower(), re.escape(e)))
                i += 1
            else:
                out.append(c if c in "-^" else re.escape(c))
            class_first = False
            i += 1
            continue
        if c == "\\" and i + 1 < n:
            e = pat[i + 1]
            if e in "()":
                out.append(e)
            elif e.lower() in SIMPLE:
                out.append(SIMPLE[e.lower()])
            elif e.lower() == "x":
                out.append("\\x" + pat[i + 2:i + 4])
                i += 2
            else:
                out.append(re.escape(e))
            i += 2
            continue
        if c == "^" and i == 0:
            out.append("\\A")
        elif c == "$" and i == n - 1:
            out.append("(?=\\n|\\Z)")
        elif c in "()":
            out.append("\\" + c)
        elif c == "[":
            in_class = True
            class_first = True
            out.append("[")
            if i + 1 < n and pat[i + 1] == "^":
                out.append("^")
                i += 1
        else:
            out.append(c)
        i += 1
    return "".join(out)


def main():
    with open(sys.argv[1], encoding="ascii") as f:
        for line in f:
            flags, pat, text = line.split()
            if "w" in flags:
                wildcard, subject = unhex(pat).decode("latin-1"), unhex(text).decode("latin-1")
                if "i" in flags:
                    wildcard, subject = wildcard.lower(), subject.lower()
                wildcard = wildcard.replace("[", "[[]")  # a bracket is itself, not a set
                if "u" in flags:
                    wildcard = "*" + wildcard + "*"
                print("match" if fnmatch.fnmatchcase(subject, wildcard) else "none")
                continue
            pattern = translate(unhex(pat).decode("latin-1"))
            rx = re.compile(pattern, (re.I if "i" in flags else 0) | re.A)
            m = rx.search(unhex(text).decode("latin-1"))
            if not m:
                print("none")
                continue
            spans = " ".join("%d %d" % m.span(g) for g in range(1, rx.groups + 1))
            print(("match %d %d %s" % (m.start(), m.end(), spans)).strip())


main()
