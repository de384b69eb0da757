#!/usr/bin/env python3
"""CGI request rate: wrk runs a small shell CGI script over kept-alive connections through the
gateway (on the core-server stand-in) and, in the same run, through lighttpd's mod_cgi running the
very same script, and fetches the same bytes from nginx as a static file (the cost of the HTTP side
alone). Every peer is started here on a loopback port of its own and stopped by its PID. Prints
requests per second, the 99th percentile of the latency and the ratios.

Usage: http_cgi_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import os
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench as hb  # noqa: E402
from http_bench import harness, free_port  # noqa: E402

SCRIPT = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello from a CGI program\\n'\n"
BODY = b"hello from a CGI program\n"


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-cgi-bench") as tmp:
        stack = harness.Stack(tmp, hb.ZARUVEVU, hb.WRITE_MG, hb.CORESRV, hb.FIXTURE, error=SystemExit)
        nginx = lighttpd = None
        try:
            port, _ = stack.start_web()
            os.makedirs(os.path.join(stack.home, "cgi-bin"))
            prog = os.path.join(stack.home, "cgi-bin", "small.sh")
            with open(prog, "w") as f:
                f.write(SCRIPT)
            os.chmod(prog, 0o755)
            url = "http://127.0.0.1:%d/cgi-bin/small.sh" % port
            with urllib.request.urlopen(url) as r:
                assert r.read() == BODY
            lport = free_port((port,))
            conf = os.path.join(tmp, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write('server.document-root = "%s"\nserver.port = %d\nserver.bind = "127.0.0.1"\n'
                        'server.modules = ("mod_cgi")\ncgi.assign = (".sh" => "")\nserver.errorlog = "%s"\n'
                        % (stack.home, lport, os.path.join(tmp, "lighttpd.err")))
            lighttpd = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            stack.wait_listening(lport, "lighttpd")
            lurl = "http://127.0.0.1:%d/cgi-bin/small.sh" % lport
            with urllib.request.urlopen(lurl) as r:
                assert r.read() == BODY
            nginx, nport = hb.start_nginx(tmp, {"/small.txt": BODY}, (port, lport), stack)
            nurl = "http://127.0.0.1:%d/small.txt" % nport
            title = ("keep-alive GET of a %d-byte shell CGI answer, wrk %d threads, %d connections, %d s each" %
                     (len(BODY), hb.THREADS, hb.CONNECTIONS, hb.SECONDS))
            hb.compare(title, lambda: hb.wrk(url), lambda: hb.wrk(lurl), names=("gateway", "lighttpd"))
            hb.compare("the same bytes: gateway CGI against nginx's static file", lambda: hb.wrk(url),
                       lambda: hb.wrk(nurl))
        finally:
            if lighttpd is not None:
                lighttpd.terminate()
                lighttpd.wait()
            hb.stop(nginx, stack)


if __name__ == "__main__":
    main()
