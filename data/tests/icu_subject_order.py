#!/usr/bin/python3
# Sorts subjects the way a listing sorted by subject should show them: the reply or forward marker
# and its separator dropped, then ICU's collator for the locale at primary strength.
# Usage: icu_subject_order.py LOCALE MARKER1 MARKER2 SEPARATOR < subjects > sorted stripped subjects
import sys

import icu


def strip(subject, m1, m2, sep):
    if len(subject) > len(m1) and m1 and subject.startswith(m1):
        start = len(m1)
    elif len(subject) > len(m2) and m2 and subject.startswith(m2):
        start = len(m2)
    else:
        return subject
    at = subject.find(sep[0], start)
    if at < 0:
        return subject
    if len(sep) < 2:
        return subject[at + 1:]
    if subject[at + 1:at + 2] == sep[1:2]:
        return subject[at + 2:]
    return subject


def main():
    locale, m1, m2, sep = sys.argv[1:5]
    m1, m2, sep = (s.encode("utf-8") for s in (m1, m2, sep))
    sep = sep[:2]
    coll = icu.Collator.createInstance(icu.Locale(locale))
    coll.setStrength(icu.Collator.PRIMARY)
    data = sys.stdin.buffer.read().split(b"\n")
    if data and data[-1] == b"":
        data.pop()
    # Markers and separators are bytes, as the listing compares them.
    stripped = [strip(s, m1, m2, sep).decode("utf-8") for s in data]
    stripped.sort(key=coll.getSortKey)
    sys.stdout.buffer.write("".join(s + "\n" for s in stripped).encode("utf-8"))


main()
