#!/usr/bin/env python3
"""Writes doc/tests/data/url_corpus.txt: lines of running text and what the URL detector must make
of them, worked out from the detection rules by category (not from the detector):

    python3 doc/tests/data/gen_url_corpus.py

Each line: code page, TAB, 1 when spaces end every candidate (0: spaces may stand in an address),
TAB, the text, TAB, the expected output: the text with each URL written {U:...} and each mail
address {M:...}. Bytes outside printable ASCII and the backslash are written \\xHH.

The rules the expectations follow:
- a URL needs a scheme and "//" (or "mailto:", "news:"), or starts with one of the host words mg,
  www, www2, www3, ftp, news, nntp and a dot; it needs a dot that is not its last byte;
- after the host only the URL characters continue it; after a slash (or a host word) also
  [ ] { } \\ ^ ~ # | and the grave accent; brackets end it unless the candidate followed an
  opening bracket, and then only the matching closing one ends it; an opening curly bracket
  is an atom character, so it begins a local part instead;
- one trailing dot, then one trailing , ; : or ? are left out of it;
- an address is a local part, an at sign and a domain with a dot (or a literal of four numbers in
  square brackets); one trailing dot and one trailing , ; : ? are left out of it;
- in Shift_JIS (932) the byte after a lead byte (0x81-0x9F, 0xE0-0xEF) is never taken for ASCII;
  in 10000 there are no lead bytes;
- a stretch in double quotes is a local part, never a URL.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def esc(b: bytes) -> str:
    out = []
    for c in b:
        if c < 0x20 or c >= 0x7F or c == 0x5C:
            out.append("\\x%02X" % c)
        else:
            out.append(chr(c))
    return "".join(out)


rows = []


def add(text, expected, cp=10000, no_spaces=0):
    if isinstance(text, str):
        text = text.encode("latin-1")
    if isinstance(expected, str):
        expected = expected.encode("latin-1")
    rows.append((cp, no_spaces, text, expected))


def U(s):
    return "{U:" + s + "}"


def M(s):
    return "{M:" + s + "}"


# ---- URLs with a scheme ----
schemes = ["http", "https", "ftp", "HTTP", "gopher", "telnet", "Https"]
hosts = ["a.b", "example.com", "www.example.org", "mail.example.co.uk", "10.0.0.1", "example.com:8080",
         "user:pw@host.example"]
# (path, kind): "host" = nothing after the host; "path" = a path follows (the wider path set applies)
paths = [("", "host"), ("/", "path"), ("/index.html", "path"), ("/a/b?x=1&y=2", "path"), ("/~joe/", "path"),
         ("/doc#part", "path"), ("/a,b;c", "path"), ("/q?s=a+b", "path"), ("/p%20q", "path")]

# Suffixes: (text after the URL, part that joins the URL, part that follows it as text), per kind.
def suffixes(kind):
    s = [("", "", ""), (".", "", "."), (",", "", ","), (";", "", ";"), (":", "", ":"), ("?", "", "?"),
         (" now", "", " now"), (")", "", ")"), (">", "", ">"), ("?.", "", "?."), ("...", "", "..."),
         ("!", "!", ""), ("'", "'", ""), (",x", ",x", ""), ("\x82\xa0", "", "\x82\xa0")]
    if kind == "path":
        s += [("#top", "#top", ""), ("/more", "/more", ""), ("~", "~", "")]
    else:
        s += [("#top", "", "#top"), ("/more", "/more", "")]
    return s


n = 0
for si, scheme in enumerate(schemes):
    for hi, host in enumerate(hosts):
        for pi, (path, kind) in enumerate(paths):
            # A spread of combinations rather than all of them.
            if (si + hi + pi) % 5:
                continue
            url = scheme + "://" + host + path
            for k, (suf, joins, after) in enumerate(suffixes(kind)):
                if (k + si + hi + pi) % 9:
                    continue
                add("see " + url + suf, "see " + U(url + joins) + after)
                n += 1

# Prefixes that are passed on as text before a URL.
for pre in ["", "see ", "<", ":", "URL: ", "> ", "x ", "\t", "-- "]:
    for url in ["http://example.com/x.html", "www.example.com", "ftp.example.org/pub/", "https://a.b"]:
        add(pre + url, pre + U(url))
        add(pre + url + ".", pre + U(url) + ".")

# Brackets: an opening bracket before the URL makes only the matching closing one end it.
for o, c in [("(", ")"), ("[", "]")]:
    for url in ["http://example.com/a", "www.example.com", "https://a.b/c/d", "news.example.net"]:
        add(o + url + c, o + U(url) + c)
        add("x " + o + url + c + ".", "x " + o + U(url) + c + ".")
        add(o + url + c + ",", o + U(url) + c + ",")
    # The other brackets stay inside such a URL.
    other = [b for b in "([{" if b != o][0]
    add(o + "http://a.b/x" + other + "y" + c, o + U("http://a.b/x" + other + "y") + c)
# An opening curly bracket is an atom character: it begins a local part, and the URL behind it
# never gets a candidate of its own before the colon ends that local part.
for url in ["http://example.com/a", "www.example.com", "https://a.b/c/d", "news.example.net"]:
    add("{" + url + "}", "{" + url + "}")
    add("x {" + url + "}.", "x {" + url + "}.")
add("{ http://a.b/c }", "{ " + U("http://a.b/c") + " }", no_spaces=1)
# Without an opening bracket every bracket ends a URL.
for b in "()[]{}":
    add("http://a.b/x" + b + "y", U("http://a.b/x") + b + "y")
    add("www.a.b/x" + b, U("www.a.b/x") + b)
add("(http://a.b/f(x))", "(" + U("http://a.b/f(x") + "))")
add("(http://a.b/x]", "(" + U("http://a.b/x]"))

# ---- host words without a scheme ----
for word in ["www", "WWW", "Www", "ftp", "FTP", "news", "nntp", "mg", "www2", "www3"]:
    for rest in ["example.com", "a.b/c", "example.org/x?y=1", "b"]:
        add(word + "." + rest, U(word + "." + rest))
        add("go " + word + "." + rest + ", ok", "go " + U(word + "." + rest) + ", ok")
    add(word + ".", word + ".")            # the host word's dot is the last byte: no URL
    add(word + ".-x", word + ".-x")        # a host must begin with a letter or digit
for word in ["web", "wwww", "ww", "mail", "example", "w3", "ftps", "newsx"]:
    add(word + ".example.com", word + ".example.com")
    add("see " + word + ".example.com/x", "see " + word + ".example.com/x")

# ---- schemes that are no URL ----
for t in ["http://localhost", "http://a.", "http:/a.b", "http:a.b", "http//a.b", "http://", "://a.b",
          "file:///etc/hosts", "http://a..b/", "ftp://x", "http:// a.b"]:
    add(t, t)
# Scheme characters glue onto a scheme: "p://a.b" is a URL of its own.
add("h t t p://a.b", "h t t " + U("p://a.b"))
add("--http://a.b", U("--http://a.b"))
add("mailto:joe@a.b", U("mailto:joe@a.b"))
add("send to mailto:joe@a.b.", "send to " + U("mailto:joe@a.b") + ".")
add("MailTo:Joe@Example.COM", U("MailTo:Joe@Example.COM"))
add("news:comp.lang.c", U("news:comp.lang.c"))
add("news:alt", "news:alt")
add("see news:comp.os.linux, too", "see " + U("news:comp.os.linux") + ", too")
add("http://a.b/x?.", U("http://a.b/x") + "?.")
add("http://a.b/x.,", U("http://a.b/x.") + ",")

# ---- mail addresses ----
locals_ = ["joe", "j.doe", "first.last", "a+tag", "x_y", "Joe.Smith", "j0e", "o'neil", "a-b", "12345"]
domains = ["example.com", "a.b", "mail.example.co.uk", "x-y.example.org", "EXAMPLE.NET", "sub_d.example.com"]
for li, lp in enumerate(locals_):
    for di, dom in enumerate(domains):
        addr = lp + "@" + dom
        k = (li + di) % 6
        if k == 0:
            add(addr, M(addr))
        elif k == 1:
            add("write to " + addr + ", please", "write to " + M(addr) + ", please")
        elif k == 2:
            add("<" + addr + ">", "<" + M(addr) + ">")
        elif k == 3:
            add("(" + addr + ")", "(" + M(addr) + ")")
        elif k == 4:
            add(addr + ".", M(addr) + ".")
        else:
            add("mail " + addr + "; thanks", "mail " + M(addr) + "; thanks")
for suf in [",", ";", ":", "?", "!", ")", "'", " ok", ".", "?.", "\x81\x42"]:
    add("joe@example.com" + suf, M("joe@example.com") + suf)
for t in ["joe@example", "joe@", "@example.com", "joe@.", "joe@a.", "joe@-", "joe@@a.b", "joe@ example"]:
    add(t, t, no_spaces=1)
add("joe@[10.0.0.1]", M("joe@[10.0.0.1]"))
add("joe@[192.168.1.20], hi", M("joe@[192.168.1.20]") + ", hi")
add("joe@[10.0.1]", "joe@[10.0.1]")
add("joe@[10.0.0.1.5]", "joe@[10.0.0.1.5]")
add('"joe smith"@example.com', M('"joe smith"@example.com'))
add('"j@x"@example.com', M('"j@x"@example.com'))
add('"http://a.b/c"', '"http://a.b/c"')
add('see "www.a.b" now', 'see "www.a.b" now')
# Spaces around the at sign: one address when spaces are allowed, text when they are not.
for t in ["joe @ example.com", "joe  @example.com", "joe@ example.com"]:
    add(t, M(t))
    add(t, t, no_spaces=1)
add("joe @ www.a.b", "joe @ " + U("www.a.b"), no_spaces=1)
add("user@host.example:8080", M("user@host.example") + ":8080")

# ---- Shift_JIS text around URLs and addresses ----
ja = ["\x82\xa0", "\x93\xfa\x96\x7b", "\x81\x40", "\x88\x40", "\x83\x5c", "\x81\x41"]
for j in ja:
    for core, wrap in [("http://example.jp/a", U), ("www.example.jp", U), ("joe@example.jp", M)]:
        add(j + core + j, j + wrap(core) + j, cp=932)
        add(j + " " + core + "\x81\x42", j + " " + wrap(core) + "\x81\x42", cp=932)
# Trail bytes that are ASCII letters never start a candidate in 932; in 10000 they do.
for lead, trail in [("\x83", "A"), ("\x83", "e"), ("\x82", "t"), ("\x83", "w")]:
    add(lead + trail + "www.a.b", lead + trail + U("www.a.b"), cp=932)
    add(lead + trail + "joe@a.b", lead + trail + M("joe@a.b"), cp=932)
    add(lead + trail + "http://a.b/", lead + trail + U("http://a.b/"), cp=932)
add("\x83Awww.a.b", "\x83Awww.a.b", cp=10000)
add("\x83Ajoe@a.b", "\x83" + M("Ajoe@a.b"), cp=10000)
add("\x83" + "whttp://a.b/", "\x83" + U("whttp://a.b/"), cp=10000)
add("\x83wwww.a.b", "\x83wwww.a.b", cp=10000)
add("\x83www.a.b", "\x83" + U("www.a.b"), cp=10000)
add("\x83www.a.b", "\x83www.a.b", cp=932)  # "w" is the trail byte: "ww" is no host word
# A trail byte that is an at sign or a colon is not one.
add("ab\x88@cd.ef", "ab\x88@cd.ef", cp=932)
add("www\x95:a.b", "www\x95:a.b", cp=932)
# Plain text with no candidates at all.
for t in ["plain words only", "1.5 and 2.5", "e.g. this", "a.b", "x@y", "see: this; that", "", "...",
          "dots...in...text", "\x82\xa0\x82\xa2\x82\xa4", "[brackets] {braces} (parens)"]:
    add(t, t, cp=932 if t.startswith("\x82") else 10000)


def main():
    seen = set()
    lines = []
    for cp, ns, text, exp in rows:
        key = (cp, ns, text)
        if key in seen:
            continue
        seen.add(key)
        lines.append("%d\t%d\t%s\t%s\n" % (cp, ns, esc(text), esc(exp)))
    with open(os.path.join(HERE, "url_corpus.txt"), "w") as f:
        f.write("# Generated by doc/tests/data/gen_url_corpus.py; see there for the rules. Do not edit.\n")
        f.writelines(lines)
    print(len(lines), "lines")


main()
