#!/usr/bin/env python3
"""Checks pattern_cases.tsv against Python's fnmatch: each file-name wildcard is matched without
regard to case and each type:creator entry with case, '?' standing for any one character and '*'
for any run ('*' occurs only in name entries). mime_mail_rules_test.cpp checks the program's
pattern lists against the same rows. Exit 0 when every row holds."""

import fnmatch
import os
import sys


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pattern_cases.tsv")
    rows = failures = 0
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            kind, entry, text, want = line.split("\t")
            rows += 1
            if kind == "name":
                got = fnmatch.fnmatchcase(text.lower(), entry.lower())
            else:
                # A '*' of a type:creator entry is the character itself.
                got = fnmatch.fnmatchcase(text, entry.replace("*", "[*]"))
            if got != (want == "1"):
                failures += 1
                print("line %d: %s %r on %r: fnmatch says %s, the table %s" % (lineno, kind, entry, text, got, want))
    print("%d rows, %d failures" % (rows, failures))
    return 1 if failures or rows < 30 else 0


if __name__ == "__main__":
    sys.exit(main())
