#!/usr/bin/env python3
"""SSI pages per second: the gateway (on the core-server stand-in) runs a page of server-side
includes (variables set and echoed, conditions, a loop of ten passes, a macro) as an action
template for each POST; in the same run lighttpd with mod_ssi (started here, its own folder and
port, stopped when done) runs the directives both dialects share on a GET of a .shtml page of the
same size. wrk drives both over kept-alive plain HTTP; prints requests per second, the 99th
percentile of the latency and the ratios. Then the time a page with an endless while takes to end
with its error text (the loop stops after its pass limit): median and slowest of 20 requests.

Usage: ssi_page_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = int(sys.argv[5]) if len(sys.argv) > 5 else 10
CONNECTIONS = int(sys.argv[6]) if len(sys.argv) > 6 else 16
THREADS = 2
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
from http_bench import compare  # noqa: E402

# The directives both servers run, then a loop and a macro of the gateway's own dialect.
COMMON = ('<html><body><!--#set var="title" value="Report"--><!--#set var="z" value=""-->'
          '<h1><!--#echo var="title"--></h1><!--#if expr="$z"-->empty<!--#elif expr="$title"-->titled'
          '<!--#else-->none<!--#endif--><p><!--#echo var="QUERY_STRING"--></p>' + "<p>filler text</p>\n" * 40)
GATEWAY = (COMMON + '<!--#set var="i" value="0"--><!--#while expr="$i < 10"--><!--#set var="i" expr="$i + 1"-->'
           '<!--#endwhile--><!--#define macro="m"--><b><!--#echo var="i"--></b><!--#enddefine-->'
           '<!--#macro name="m"--></body></html>')
LOOP = '<r><!--#while expr="1"-->x<!--#endwhile-->.</r>'
LIGHTTPD = COMMON + '<!--#set var="i" value="10"--><b><!--#echo var="i"--></b></body></html>'


def wrk(url, headers, script=None):
    args = ["wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency"]
    for h in headers:
        args += ["-H", h]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out) or "Socket errors" in out:
        sys.stderr.write(out)
        raise SystemExit("wrk saw failed requests on %s" % url)
    return rate, p99


def fetch(url, data=None, headers=None):
    req = urllib.request.Request(url, data=data, headers=headers or {})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, r.read()


def endless_loop(port, headers):
    url = "http://127.0.0.1:%d/?action=loop" % port
    took = []
    for _ in range(20):
        started = time.monotonic()
        status, page = fetch(url, b"<ping/>", headers)
        took.append((time.monotonic() - started) * 1000)
        if status != 200 or b"while loop stopped after 10000 passes" not in page:
            raise SystemExit("the endless loop did not end with its error (%d): %r" % (status, page[:300]))
    took.sort()
    print("a page with an endless while, to its error text: median %.1f ms, slowest %.1f ms of 20"
          % (took[len(took) // 2], took[-1]))


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-ssi-bench") as tmp:
        docs = os.path.join(tmp, "docs")
        os.makedirs(docs)
        with open(os.path.join(docs, "ssi.shtml"), "w") as f:
            f.write(LIGHTTPD)
        stack = harness.Stack(tmp, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
        server = None
        try:
            port, _ = stack.start_web()
            stack.put_file("ssi.action", GATEWAY)
            stack.put_file("loop.action", LOOP)
            url = "http://127.0.0.1:%d/?action=ssi&q=1" % port
            headers = {"Host": "demo.example", "Content-Type": "text/xml"}
            status, page = fetch(url, b"<ping/>", headers)
            if status != 200 or b"<b>10</b>" not in page or b"titled" not in page:
                raise SystemExit("the gateway did not run the page (%d): %r" % (status, page[:300]))
            lport = free_port((port,))
            conf = os.path.join(tmp, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write('server.modules = ("mod_ssi")\nserver.document-root = "%s"\nserver.port = %d\n'
                        'server.bind = "127.0.0.1"\nssi.extension = (".shtml")\n' % (docs, lport))
            server = subprocess.Popen([shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f", conf],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            stack.wait_listening(lport, "lighttpd")
            lurl = "http://127.0.0.1:%d/ssi.shtml?q=1" % lport
            status, other = fetch(lurl)
            if status != 200 or b"<b>10</b>" not in other:
                raise SystemExit("lighttpd did not run the page")
            script = os.path.join(tmp, "post.lua")
            with open(script, "w") as f:
                f.write('wrk.method = "POST"\nwrk.body = "<ping/>"\n'
                        'wrk.headers["Content-Type"] = "text/xml"\nwrk.headers["Host"] = "demo.example"\n')
            compare("an SSI page (%d bytes from the gateway, %d from lighttpd) over kept-alive HTTP, wrk %d threads, "
                    "%d connections, %d s each" % (len(page), len(other), THREADS, CONNECTIONS, SECONDS),
                    lambda: wrk(url, [], script), lambda: wrk(lurl, []), ("gateway (SSI template)", "lighttpd mod_ssi"))
            endless_loop(port, headers)
        finally:
            if server is not None:
                server.terminate()
                server.wait()
            stack.stop()


if __name__ == "__main__":
    main()
