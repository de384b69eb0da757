#!/usr/bin/env python3
"""Template actions: curl times a page whose OPEN-CONTAINER opens the 10,000 files of the seed's
"Many" folder (every entry described in the array variables item:0 to item:9999) and a page whose
SEARCH-CONTAINER searches the 1,000 messages of "Bench" for a text every one of them holds (1,000
hits described the same way), over the core-server stand-in, logged in with Basic over TLS. In the
same run, as the reference of what the same core-server work costs without the actions, the
listing page of 50 rows of each folder. Prints the median of the runs (last byte).

Usage: template_actions_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [runs]
"""
import base64
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench  # noqa: E402
from http_bench import harness  # noqa: E402

HOST = "demo.example"
AUTH = "Basic " + base64.b64encode(b"demo:demo-pass").decode()
RUNS = int(sys.argv[5]) if len(sys.argv) > 5 else 9

OPEN_PAGE = ('<X-MG-WHITESPACE STRIP>open=<X-MG-OPEN-CONTAINER 00000000 /DAV/Many/>'
             ' items=<!--#echo var="curObject[itemCount]"--> last=<!--#echo var="item[9999][name]"-->\n')
SEARCH_PAGE = ('<X-MG-WHITESPACE STRIP><!--#set var="c[1202]" value="Bench message"-->'
               '<!--#set var="c[1211]" value="0"--><!--#set var="c[1227]" value="messages"-->'
               'search=<X-MG-SEARCH-CONTAINER 00000000 /Web/Bench/ c>'
               ' last=<!--#echo var="item[999][name]"--> none=<!--#echo var="item[1000][name]"-->\n')


def curl(url, *args, data=None):
    extra = ["--data-binary", data] if data is not None else []
    return subprocess.run(["curl", "-sS", "-k", "-H", "Host: " + HOST, "-H", "Authorization: " + AUTH, *extra, *args,
                           url], capture_output=True, check=True)


def timed(url, data=None):
    times = []
    for _ in range(RUNS):
        out = curl(url, "-o", "/dev/null", "-w", "%{time_total}", data=data).stdout
        times.append(float(out.decode()) * 1000)
    return statistics.median(times), min(times), max(times)


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-actions-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        try:
            _, tls_port = stack.start_web(tls=True)
            for name, text in (("openbench.html", OPEN_PAGE), ("searchbench.html", SEARCH_PAGE)):
                stack.put_file(name, text)
            base = "https://127.0.0.1:%d" % tls_port
            cases = (
                ("OPEN-CONTAINER of Many (10,000 files)", base + "/Login/Web/?action=openbench.html", "a=1",
                 b"open=0 items=10000 last="),
                ("SEARCH-CONTAINER of Bench (1,000 hits)", base + "/Login/Web/?action=searchbench.html", "a=1",
                 b"search=0 last=Bench message"),
                ("listing page of Many, 50 rows", base + "/Login/DAV/Many/", None, b"</html>"),
                ("listing page of Bench, 50 rows", base + "/Login/Web/Bench/", None, b"</html>"),
            )
            for label, url, data, want in cases:
                page = curl(url, data=data).stdout
                assert want in page, (label, page[:300])
                median, low, high = timed(url, data)
                print("%s, %d runs: median %.1f ms (%.1f to %.1f)" % (label, RUNS, median, low, high))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
