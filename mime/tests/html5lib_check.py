#!/usr/bin/python3
"""Parses every file of a folder as HTML with html5lib (a parser that follows the WHATWG rules, as
browsers do) and prints the number of files, then one line per finding: a script element, an
event-handler attribute, or an attribute value that names a script scheme once control characters
and blanks are taken out."""
import os
import sys

import html5lib


def local(name):
    return (name.split("}")[-1] if isinstance(name, str) else str(name[-1])).lower()


def main(folder):
    findings = []
    names = sorted(os.listdir(folder))
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            text = f.read().decode("utf-8", "replace")
        doc = html5lib.parse(text, treebuilder="etree", namespaceHTMLElements=False)
        for el in doc.iter():
            if not isinstance(el.tag, str):
                continue
            if local(el.tag) == "script":
                findings.append((name, "script element"))
            for key, value in el.attrib.items():
                k = local(key)
                if k.startswith("on"):
                    findings.append((name, "handler " + k))
                v = "".join(c for c in value if ord(c) > 0x20 and ord(c) != 0x7F).lower()
                if "script:" in v:
                    findings.append((name, "script URL in " + k))
    print(len(names))
    for name, what in findings:
        print(name + "\t" + what)


if __name__ == "__main__":
    main(sys.argv[1])
