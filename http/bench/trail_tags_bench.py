#!/usr/bin/env python3
"""OBJPATH and OBJURL tags per second: the gateway (on the core-server stand-in, the demo user
logged in with Basic over TLS) serves the listings of the nested folders "Archive/2025" and
"Web/Bench" (1,000 entries, which the trail's names are looked up among) from a listing
head that writes the folder's path trail REPS times (each trail: OBJURL-UP, OBJPATH COUNT, then
OBJURL and OBJPATH for each of its levels) and ends the listing there. In the same run the same
page is served with every tag of the trail replaced by text of the same shape (the same loops, the
same links), so that the difference is the tags' own cost. wrk drives both over kept-alive TLS
connections; prints pages per second, the tags each page ran and the tags per second, and the
time one tag takes (the difference of the two pages' times over the tags of a page).

Usage: trail_tags_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import base64
import os
import re
import ssl
import subprocess
import sys
import tempfile
import urllib.request

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = int(sys.argv[5]) if len(sys.argv) > 5 else 10
CONNECTIONS = int(sys.argv[6]) if len(sys.argv) > 6 else 8
THREADS = 2
REPS = 25
# The nested folder, and one of 1,000 entries (the trail's names are looked up among what is open).
FOLDERS = [("/Login/Archive/2025/", ["Archive", "2025"]), ("/Login/Web/Bench/", ["Web", "Bench"])]
LEVELS = 2
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

HOST = "demo.example"
AUTH = "Basic " + base64.b64encode(b"demo:demo-pass").decode()

LOOP = ('<X-MG-WHITESPACE STRIP><!DOCTYPE html><html><head><title><X-MG-ITEM Name></title></head><body>'
        '<!--#set var="r" value="0"--><!--#while expr="$r < %d"-->%s<!--#set var="r" expr="$r + 1"-->'
        '<!--#endwhile--></body></html><X-MG-HEADER-ONLY>')
TRAIL = ('<nav><a href="<X-MG-OBJURL-UP>">Up</a><!--#set var="n" value="<X-MG-OBJPATH COUNT>"-->'
         '<!--#set var="t" value="0"--><!--#while expr="$t < $n"--><a href="<X-MG-OBJURL $t>"><X-MG-OBJPATH $t></a>'
         '<!--#set var="t" expr="$t + 1"--><!--#endwhile--></nav>')
PLAIN = ('<nav><a href="/Login/Archive/">Up</a><!--#set var="n" value="%d"-->'
         '<!--#set var="t" value="0"--><!--#while expr="$t < $n"--><a href="/Login/Archive/">Level</a>'
         '<!--#set var="t" expr="$t + 1"--><!--#endwhile--></nav>' % LEVELS)
TAGS_PER_PAGE = REPS * (2 + 2 * LEVELS)


def trail_html(path, names):
    """The trail the page writes for a folder at path (below /Login/) with those folder names."""
    links, at = [], "/Login/"
    for name in names:
        at += name + "/"
        links.append('<a href="%s">%s</a>' % (at, name))
    up = "/Login/" + "".join(n + "/" for n in names[:-1])
    return ('<nav><a href="%s">Up</a>%s</nav>' % (up, "".join(links))).encode()


def fetch(url):
    req = urllib.request.Request(url, headers={"Host": HOST, "Authorization": AUTH})
    with urllib.request.urlopen(req, timeout=60, context=ssl._create_unverified_context()) as r:
        return r.status, r.read()


def wrk(url):
    out = subprocess.run(["wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency",
                          "-H", "Host: " + HOST, "-H", "Authorization: " + AUTH, url],
                         capture_output=True, text=True, check=True).stdout
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out) or "Socket errors" in out:
        sys.stderr.write(out)
        raise SystemExit("wrk saw failed requests on %s" % url)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    return rate, float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]


def run(tmp, name, trail, check):
    """wrk's rate and 99th percentile for each folder, the gateway serving the page of template trail."""
    home = os.path.join(tmp, name + "-run")
    os.makedirs(home)
    stack = harness.Stack(home, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
    try:
        _, tls = stack.start_web(tls=True)
        # The listing head of the site's templates in the store writes the trail.
        stack.put_file("-1", LOOP % (REPS, trail))
        results = []
        for path, names in FOLDERS:
            url = "https://127.0.0.1:%d%s" % (tls, path)
            status, page = fetch(url)
            if status != 200 or not check(page, path, names):
                raise SystemExit("the %s page of %s did not come back whole (%d): %r" % (name, path, status, page[:400]))
            results.append(wrk(url))
        return results
    finally:
        stack.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-trail-bench") as tmp:
        with_tags = run(tmp, "trail", TRAIL, lambda page, path, names: page.count(trail_html(path, names)) == REPS)
        plain = run(tmp, "plain", PLAIN, lambda page, path, names: page.count(b"<nav>") == REPS)
        print("listing heads writing their folder's trail %d times (%d OBJPATH and OBJURL tags a page), "
              "wrk %d threads, %d TLS connections, %d s each" % (REPS, TAGS_PER_PAGE, THREADS, CONNECTIONS, SECONDS))
        for (path, _), (tags, tags_p99), (text, text_p99) in zip(FOLDERS, with_tags, plain):
            print("%s" % path)
            print("  with the tags:       %8.1f pages/s, p99 %.2f ms, %.0f tags/s" % (tags, tags_p99, tags * TAGS_PER_PAGE))
            print("  text in their place: %8.1f pages/s, p99 %.2f ms" % (text, text_p99))
            # The gateway serves its pages on one thread: a page's share of it is 1 / rate.
            per_tag = (1.0 / tags - 1.0 / text) / TAGS_PER_PAGE * 1e6
            print("  one tag: %.2f us of the gateway's time (the two pages' times apart, over %d tags)"
                  % (per_tag, TAGS_PER_PAGE))


if __name__ == "__main__":
    main()
