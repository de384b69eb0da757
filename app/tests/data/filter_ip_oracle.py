#!/usr/bin/env python3
"""Independent answers for the IP tests of a Filters document, computed with ipaddress.

Input (file named by argv[1]): the document's lines, a line "----", then probe lines
"address class" (class a decimal service mask). Output: one line per probe,
"<blocked 0/1> <trusted 0/1>".
"""
import ipaddress
import re
import sys

WORDS = {"smtp": 1, "http": 2, "ftp": 4, "pop3": 8, "imap": 16, "ldap": 32, "xmpp": 64,
         "any": 0xFFFFFFFF, "all": 0xFFFFFFFF}


def as_int(addr):
    a = ipaddress.ip_address(addr)
    if a.version == 4:
        return int(ipaddress.IPv6Address("::ffff:" + str(a)))
    return int(a)


def v4_int(octets):
    return int(ipaddress.IPv6Address("::ffff:" + ".".join(str(o) for o in octets)))


def octet_range(part):
    if part.startswith("*"):
        return 0, 255
    if "/" in part:
        a, b = part.split("/")
        a, b = int(a), int(b)
        return min(a, b), max(a, b)
    return int(part), int(part)


def parse_range(text):
    if "-" in text:
        a, b = [t.strip() for t in text.split("-", 1)]
        try:
            lo, hi = as_int(a), as_int(b)
        except ValueError:
            return None
        return (min(lo, hi), max(lo, hi))
    if re.fullmatch(r"[\d*/]+\.[\d*/]+\.[\d*/]+\.[\d*/]+", text):
        rs = [octet_range(p) for p in text.split(".")]
        if any(h > 255 for _, h in rs):
            return None
        return v4_int([r[0] for r in rs]), v4_int([r[1] for r in rs])
    try:
        v = as_int(text)
        return v, v
    except ValueError:
        return None


def entries(lines):
    out = []
    for raw in lines:
        s = raw.strip()
        if not s or s.startswith("#") or s.startswith("%"):
            continue
        trusted = s.startswith("+")
        t = s[1:].lstrip() if trusted else s
        mask = 0xFFFFFFFF
        if ":" in t:
            prefix, rest = t.split(":", 1)
            prefix = prefix[:39]
            if prefix.lower() == "regexp":
                t = rest.lstrip()
            elif prefix:
                m = 0
                for w in prefix.split(","):
                    m |= WORDS.get(w[:4].lower(), 0)
                if m:
                    mask, t = m, rest.lstrip()
        if t.startswith("@"):
            t = t[1:]
        r = parse_range(t)
        if r:
            out.append((trusted, mask, r[0], r[1]))
    return out


def main():
    with open(sys.argv[1]) as f:
        text = f.read().split("\n----\n")
    table = entries(text[0].split("\n"))
    for probe in text[1].split("\n"):
        if not probe.strip():
            continue
        addr, cls = probe.split()
        a, c = as_int(addr), int(cls)
        ans = []
        for side in (False, True):
            ans.append(int(any(tr == side and lo <= a <= hi and (m & c) for tr, m, lo, hi in table)))
        print(ans[0], ans[1])


main()
