#!/usr/bin/env python3
"""Include pages per second: the gateway (on the core-server stand-in) runs a page of five
includes (include virtual and file of plain documents, and of a parsed document that includes two
more, seven documents in all, from the demo site's folder on the core server) as an action
template for each POST; in the same run apache2 with mod_include (the event server, one process
with twice as many threads as connections: with fewer it closes kept-alive connections, which wrk
counts as failed reads; started here on a loopback port of its own, stopped by its PID) answers a GET of the same page as a .shtml file over the same documents in a folder. Both
give the same bytes. The servers (the gateway with coresrv, and apache2) run on the same cores,
wrk on the others; prints requests per second, the 99th percentile of the latency and the ratios.

Usage: ssi_include_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
       [server cores]
"""
import os
import sys
import tempfile
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "template", "tests"))
import http_bench as hb  # noqa: E402
from http_bench import harness, free_port  # noqa: E402
from include_site import COMPARED, COMPARED_OUT, seed_with_documents, start_apache2, write_apache2_docs  # noqa: E402

SERVER_CORES = int(sys.argv[7]) if len(sys.argv) > 7 else 2
_CPUS = sorted(os.sched_getaffinity(0))
if SERVER_CORES < 1 or SERVER_CORES >= len(_CPUS):
    raise SystemExit("ssi_include_bench: the servers' cores must leave wrk at least one of %d" % len(_CPUS))
SERVER_CPUS = _CPUS[-SERVER_CORES:]
CLIENT_CPUS = _CPUS[:-SERVER_CORES]


def fetch(url, data=None, headers=None):
    req = urllib.request.Request(url, data=data, headers=headers or {})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, r.read().decode("utf-8", "replace")


def main():
    # Every server started from here runs on the servers' cores; wrk is put on the others.
    os.sched_setaffinity(0, SERVER_CPUS)
    with tempfile.TemporaryDirectory(prefix="zaruvevu-include-bench") as tmp:
        seed = seed_with_documents(hb.FIXTURE, tmp)
        stack = harness.Stack(tmp, hb.ZARUVEVU, hb.WRITE_MG, hb.CORESRV, seed, error=SystemExit)
        server = None
        try:
            port, _ = stack.start_web()
            stack.put_file("includes.action", COMPARED)
            url = "http://127.0.0.1:%d/?action=includes" % port
            status, page = fetch(url, b"<ping/>", {"Host": "demo.example", "Content-Type": "text/xml"})
            if status != 200 or page != COMPARED_OUT:
                raise SystemExit("the gateway did not run the page (%d): %r" % (status, page[:300]))
            folder = os.path.join(tmp, "apache2")
            docs = os.path.join(folder, "docs")
            write_apache2_docs(docs, {"includes.shtml": COMPARED})
            aport = free_port((port,))
            server = start_apache2(folder, docs, aport, threads=2 * hb.CONNECTIONS)
            if server is None:
                raise SystemExit("apache2 is not installed")
            aurl = "http://127.0.0.1:%d/includes.shtml" % aport
            status, other = fetch(aurl)
            if status != 200 or other != COMPARED_OUT:
                raise SystemExit("apache2 did not run the page (%d): %r" % (status, other[:300]))
            script = os.path.join(tmp, "post.lua")
            with open(script, "w") as f:
                f.write('wrk.method = "POST"\nwrk.body = "<ping/>"\n'
                        'wrk.headers["Content-Type"] = "text/xml"\nwrk.headers["Host"] = "demo.example"\n')
            hb.compare("a page of five includes (seven documents, %d bytes) over kept-alive HTTP, servers on cores %s, "
                       "wrk %d threads on cores %s, %d connections, %d s each"
                       % (len(page), ",".join(map(str, SERVER_CPUS)), hb.THREADS, ",".join(map(str, CLIENT_CPUS)),
                          hb.CONNECTIONS, hb.SECONDS),
                       lambda: hb.wrk(url, script, CLIENT_CPUS), lambda: hb.wrk(aurl, None, CLIENT_CPUS),
                       ("gateway (include template)", "apache2 mod_include"))
        finally:
            if server is not None:
                server.terminate()
                server.wait()
            stack.stop()


if __name__ == "__main__":
    main()
