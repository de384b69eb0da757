#!/usr/bin/env python3
"""Server-extension request rate: wrk runs the test extension (a shared object in the gateway's
cgi-bin, called inside the gateway) over kept-alive connections, and in the same run a shell CGI
script that writes the same answer (a process per request) and nginx's static file of the same
bytes (the cost of the HTTP side alone). Every peer is started here on a loopback port of its own
and stopped by its PID. Prints requests per second, the 99th percentile of the latency and the
ratios.

Usage: isapi_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
The extension is taken from $ZR_ISAPI_EXT, else from the build tree beside the program
(<build>/http/isapi_test_ext.so).
"""
import os
import shutil
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench as hb  # noqa: E402
from http_bench import harness  # noqa: E402

BODY = b"hello from a server extension\n"
SCRIPT = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello from a server extension\\n'\n"
EXTENSION = os.environ.get("ZR_ISAPI_EXT") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(hb.ZARUVEVU))), "http", "isapi_test_ext.so")


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-isapi-bench") as tmp:
        stack = harness.Stack(tmp, hb.ZARUVEVU, hb.WRITE_MG, hb.CORESRV, hb.FIXTURE, error=SystemExit)
        nginx = None
        try:
            port, _ = stack.start_web()
            bin_dir = os.path.join(stack.home, "cgi-bin")
            os.makedirs(bin_dir, exist_ok=True)
            shutil.copy(EXTENSION, os.path.join(bin_dir, "test.so"))
            prog = os.path.join(bin_dir, "hello.sh")
            with open(prog, "w") as f:
                f.write(SCRIPT)
            os.chmod(prog, 0o755)
            ext_url = "http://127.0.0.1:%d/cgi-bin/test.so?hello" % port
            cgi_url = "http://127.0.0.1:%d/cgi-bin/hello.sh" % port
            for url in (ext_url, cgi_url):
                with urllib.request.urlopen(url) as r:
                    assert r.read() == BODY, url
            nginx, nport = hb.start_nginx(tmp, {"/hello.txt": BODY}, (port,), stack)
            nginx_url = "http://127.0.0.1:%d/hello.txt" % nport
            title = ("keep-alive GET of a %d-byte answer, wrk %d threads, %d connections, %d s each" %
                     (len(BODY), hb.THREADS, hb.CONNECTIONS, hb.SECONDS))
            hb.compare(title + ": extension against CGI", lambda: hb.wrk(ext_url), lambda: hb.wrk(cgi_url),
                       names=("extension", "CGI"))
            hb.compare("the same bytes: extension against nginx's static file", lambda: hb.wrk(ext_url),
                       lambda: hb.wrk(nginx_url), names=("extension", "nginx"))
        finally:
            hb.stop(nginx, stack)


if __name__ == "__main__":
    main()
