#!/usr/bin/env python3
"""Parsing and rendering feeds of 100, 1,000 and 5,000 items, beside feedparser on the same texts
and the same cores: the gateway's reader as feedcheck (libxml2's tree, every item read from the
last and rendered through the built-in item template, its HTML made safe for a mailbox) and
feedparser 6 (its parse with its own HTML sanitising). Each figure is the fastest of the rounds.

Usage: feed_parse_bench.py <feedcheck> [rounds]
"""
import os
import subprocess
import sys
import tempfile
import time

import feedparser

FEEDCHECK = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5


def feed(n):
    items = []
    for i in range(n):
        items.append(
            "<item><title>Item %d &amp; friends</title><link>http://news.example/%d</link>"
            '<guid isPermaLink="false">urn:item:%d</guid><pubDate>Mon, 01 Dec 2026 %02d:%02d:00 GMT</pubDate>'
            "<category>News</category><category>Bench</category>"
            "<description>&lt;p&gt;Paragraph %d with &lt;b&gt;bold&lt;/b&gt;, &lt;a href=\"http://x/%d\"&gt;a link&lt;/a&gt; "
            "and &amp;#233;t&amp;#233; text that runs on for a while to make the item the size of a real one, "
            "with an &lt;img src=\"http://x/i%d.png\" onerror=\"x()\"&gt; picture.&lt;/p&gt;</description></item>"
            % (i, i, i, (i // 60) % 24, i % 60, i, i, i))
    return ('<?xml version="1.0" encoding="utf-8"?><rss version="2.0"><channel><title>Bench</title>'
            "<link>http://news.example/</link>%s</channel></rss>" % "".join(items)).encode()


def main():
    print("items  bytes      gateway parse+render  feedparser parse   ratio")
    with tempfile.TemporaryDirectory() as tmp:
        for n in (100, 1000, 5000):
            data = feed(n)
            path = os.path.join(tmp, "feed%d.xml" % n)
            with open(path, "wb") as f:
                f.write(data)
            out = subprocess.run([FEEDCHECK, "bench", path, str(ROUNDS)], check=True, capture_output=True,
                                 text=True).stdout
            fields = dict(kv.split("=") for kv in out.split())
            ours = float(fields["seconds"])
            if int(fields["items"]) != n:
                raise SystemExit("feedcheck read %s items of %d" % (fields["items"], n))
            best = float("inf")
            for _ in range(max(1, min(ROUNDS, 3))):
                t0 = time.perf_counter()
                d = feedparser.parse(data)
                best = min(best, time.perf_counter() - t0)
                if len(d.entries) != n:
                    raise SystemExit("feedparser read %d items of %d" % (len(d.entries), n))
            print("%5d  %9d  %17.4f s  %14.4f s  %6.1fx" % (n, len(data), ours, best, best / ours))


if __name__ == "__main__":
    main()
