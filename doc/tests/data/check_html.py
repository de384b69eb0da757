#!/usr/bin/env python3
"""Checks HTML written by the tests with real parsers.

check_html.py xml FILE      xmllint parses FILE as XML (well formed; entities of the HTML DTD
                            such as &nbsp; are only warned about, the DTD is not fetched)
check_html.py html FILE     xmllint --html parses FILE without errors
check_html.py html5 FILE    html5lib parses FILE; prints one line per element:
                            "E <tag>\\t<attr>=<value>\\t..." and at the end "T <text content>"
check_html.py wml FILE      xmllint parses FILE as XML
check_html.py unescape FILE prints html.unescape of FILE's text (UTF-8) as hex
"""
import html
import subprocess
import sys


def run_xmllint(args, path):
    p = subprocess.run(["xmllint", "--noout", "--nonet"] + args + [path], capture_output=True, text=True)
    msgs = []
    for line in p.stderr.splitlines():
        if "parser error" in line or "parser warning" in line or "error" in line:
            msgs.append(line)
    return p.returncode, p.stderr, msgs


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode in ("xml", "wml"):
        rc, err, _ = run_xmllint([], path)
        bad = [l for l in err.splitlines() if "error" in l and "Entity 'nbsp' not defined" not in l]
        if rc != 0 or bad:
            print("xmllint rc=%d\n%s" % (rc, err))
            return 1
        print("OK")
        return 0
    if mode == "html":
        rc, err, _ = run_xmllint(["--html"], path)
        if rc != 0 or "error" in err:
            print("xmllint --html rc=%d\n%s" % (rc, err))
            return 1
        print("OK")
        return 0
    if mode == "html5":
        import html5lib
        with open(path, "rb") as f:
            data = f.read()
        doc = html5lib.parse(data, treebuilder="etree", namespaceHTMLElements=False)
        out = []
        for el in doc.iter():
            if not isinstance(el.tag, str):
                continue
            fields = [el.tag] + ["%s=%s" % (k, v.replace("\t", " ")) for k, v in sorted(el.attrib.items())]
            out.append("E " + "\t".join(fields))
        body = doc.find("body")
        text = "".join(body.itertext()) if body is not None else ""
        out.append("T " + " ".join(text.split()))
        sys.stdout.write("\n".join(out) + "\n")
        return 0
    if mode == "totext":
        # Line ends dropped, line-break tags and paragraph ends as CR, other tags removed, then
        # references decoded; printed as hex of UTF-8.
        import re
        with open(path, "rb") as f:
            data = f.read().decode("utf-8")
        data = data.replace("\r", "").replace("\n", "")
        data = re.sub(r"<br>|<br/>|<br />|</p>", "\r", data)
        data = re.sub(r"<[^>]*>?", "", data)
        print(html.unescape(data).encode("utf-8").hex())
        return 0
    if mode == "unescape":
        with open(path, "rb") as f:
            data = f.read().decode("utf-8")
        print(html.unescape(data).encode("utf-8").hex())
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
