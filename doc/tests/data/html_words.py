#!/usr/bin/python3
"""Word lists of HTML that no one here wrote, as html5lib reads it.

html_words.py corpus OUTDIR   writes OUTDIR/NNN.html (UTF-8) and OUTDIR/NNN.words (the words of
                              html5lib's text, one a line) for the HTML parts of Python's email
                              test messages and for HTML pages of the documentation packages
                              installed here; prints the number of pages
html_words.py split OUTDIR N  writes OUTDIR/NNN.ourwords, the words of OUTDIR/NNN.ours (UTF-8 text),
                              one a line, for NNN from 0 to N - 1

The text leaves out what the reader under test does not show: scripts, style sheets, the head,
titles, form controls, applets, objects, embeds, inline frames, frames and image maps; a link
without text shows its destination. Words are
separated where the reader under test starts a line: at line breaks, paragraphs, divisions,
quotations, headings, preformatted text, addresses, centred text, list items and table cells.
"""
import email
import glob
import os
import sys

import html5lib

SKIP = {"script", "style", "head", "title", "textarea", "select", "button", "option", "optgroup", "applet",
        "object", "embed", "iframe", "ilayer", "map", "frameset", "frame", "noframes", "xmp", "listing",
        "plaintext", "noembed"}
BREAK = {"br", "p", "div", "blockquote", "center", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "address",
         "li", "dt", "dd", "ul", "ol", "dl", "menu", "dir", "table", "tr", "td", "th", "caption", "legend",
         "fieldset"}
MAX_PAGES = 40
MAX_SIZE = 300 * 1024


def text_of(node, out):
    tag = node.tag if isinstance(node.tag, str) else None
    if tag is not None:
        tag = tag.split("}")[-1].lower()
        if tag in SKIP:
            return
        if tag in BREAK:
            out.append(" ")
    start = len(out)
    if node.text and tag is not None:
        out.append(node.text)
    for child in node:
        text_of(child, out)
        if child.tail:
            out.append(child.tail)
    if tag == "a" and node.get("href") and not "".join(out[start:]):
        # A link without text shows its destination.
        out.append(node.get("href"))
    if tag in BREAK:
        out.append(" ")


def words_of_html(text):
    doc = html5lib.parse(text, namespaceHTMLElements=False)
    out = []
    text_of(doc, out)
    return "".join(out).split()


def pages():
    found = []
    for path in sorted(glob.glob("/usr/lib/python3*/test/test_email/data/msg_*.txt")):
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f)
        for part in msg.walk():
            if part.get_content_type() != "text/html":
                continue
            raw = part.get_payload(decode=True) or b""
            found.append(raw.decode(part.get_content_charset() or "us-ascii", "replace"))
    seen = set()
    docs = []
    for root, _, files in os.walk("/usr/share/doc"):
        for name in files:
            if name.endswith(".html"):
                docs.append(os.path.join(root, name))
    for path in sorted(docs):
        try:
            size = os.path.getsize(path)
        except OSError:
            continue
        if size > MAX_SIZE or (name_size := (os.path.basename(path), size)) in seen:
            continue
        seen.add(name_size)
        with open(path, "rb") as f:
            data = f.read()
        found.append(data.decode("utf-8", "replace"))
        if len(found) >= MAX_PAGES:
            break
    return found


def main():
    if sys.argv[1] == "corpus":
        outdir = sys.argv[2]
        texts = pages()
        for i, text in enumerate(texts):
            with open(os.path.join(outdir, "%03d.html" % i), "w", encoding="utf-8") as f:
                f.write(text)
            with open(os.path.join(outdir, "%03d.words" % i), "w", encoding="utf-8") as f:
                f.write("\n".join(words_of_html(text)) + "\n")
        print(len(texts))
        return 0
    if sys.argv[1] == "split":
        outdir, n = sys.argv[2], int(sys.argv[3])
        for i in range(n):
            base = os.path.join(outdir, "%03d" % i)
            with open(base + ".ours", encoding="utf-8", errors="replace") as f:
                words = f.read().split()
            with open(base + ".ourwords", "w", encoding="utf-8") as f:
                f.write("\n".join(words) + "\n")
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
