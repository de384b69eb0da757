#!/usr/bin/python3
"""Word lists of HTML pages as html5lib reads them.

html_words.py corpus OUTDIR   writes OUTDIR/NNN.html (UTF-8) and OUTDIR/NNN.words (the words of
                              html5lib's text, one a line) for the pages of html_pages/ beside this
                              script, in the order of their names; prints the number of pages
html_words.py split OUTDIR N  writes OUTDIR/NNN.ourwords, the words of OUTDIR/NNN.ours (UTF-8 text),
                              one a line, for NNN from 0 to N - 1

The pages are the test's own, in the shapes HTML takes in mail and on the web (documentation with
code samples, newsletters, forum threads, changelogs, manual pages, web applications full of
scripts and templates, old hand-written pages, replies with quoted history, tables, blog
articles, several languages, broken markup), so that the verdict is the same on every machine.

The text leaves out what the reader under test does not show: scripts (a sanitiser's
"defanged_script" too), style sheets, the head,
titles, form controls, applets, objects, embeds, inline frames, frames and image maps; a link
without text shows its destination. Words are
separated where the reader under test starts a line: at line breaks, paragraphs, divisions,
quotations, headings, preformatted text, addresses, centred text, list items and table cells.
"""
import glob
import os
import sys

import html5lib

SKIP = {"script", "defanged_script", "style", "head", "title", "textarea", "select", "button", "option", "optgroup", "applet",
        "object", "embed", "iframe", "ilayer", "map", "frameset", "frame", "noframes", "xmp", "listing",
        "plaintext", "noembed"}
BREAK = {"br", "p", "div", "blockquote", "center", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "address",
         "li", "dt", "dd", "ul", "ol", "dl", "menu", "dir", "table", "tr", "td", "th", "caption", "legend",
         "fieldset"}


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
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "html_pages")
    found = []
    for path in sorted(glob.glob(os.path.join(folder, "*.html"))):
        with open(path, encoding="utf-8") as f:
            found.append(f.read())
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
