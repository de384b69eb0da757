#!/usr/bin/env python3
"""Request bodies: posts of 1 KB and of 10 MB, framed by their length and in chunks, over
kept-alive connections, to the gateway (on the core-server stand-in; it reads every body into
memory before it answers) and, in the same run, to nginx started here as the peer (its own prefix
and configuration in a temporary folder, a loopback port, its own body limit, the body read whole
into memory by a mirrored subrequest before a 204). Prints MB/s of body for each and the ratio.

Usage: http_body_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds per case]
"""
import http.client
import os
import subprocess
import sys
import tempfile
import time

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 3.0
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

PIECE = 64 * 1024  # the chunk size of chunked posts


def post_rate(port, body, chunked):
    """Posts body again and again for SECONDS on one kept-alive connection (opened again when the
    server ends it, the gateway after 100 requests): MB/s of body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        def one():
            if chunked:
                pieces = (body[i:i + PIECE] for i in range(0, len(body), PIECE))
                conn.request("POST", "/post", body=pieces, encode_chunked=True, headers={"Host": "bench"})
            else:
                conn.request("POST", "/post", body=body, headers={"Host": "bench"})
            resp = conn.getresponse()
            resp.read()
            if resp.status not in (204, 404):  # 404: no CGI program answers to the path
                raise SystemExit("unexpected status %d" % resp.status)
        one()  # warm-up
        count = 0
        start = time.perf_counter()
        while time.perf_counter() - start < SECONDS:
            one()
            count += 1
        elapsed = time.perf_counter() - start
        return count * len(body) / elapsed / 1e6
    finally:
        conn.close()


def start_nginx(tmp, avoid):
    prefix = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(prefix, "logs"))
    os.chmod(tmp, 0o755)
    port = free_port(avoid)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid; error_log %(p)s/logs/error.log;
events { worker_connections 1024; }
http { access_log off; keepalive_requests 1000000; keepalive_timeout 5s; server_tokens off;
  client_max_body_size 128m; client_body_buffer_size 16m; client_body_temp_path %(p)s/body;
  server { listen 127.0.0.1:%(port)d;
    location / { mirror /m; mirror_request_body on; return 204; }
    location = /m { internal; return 204; } } }
""" % {"p": prefix, "port": port})
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "logs", "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, port


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-http-body-bench") as tmp:
        stack = harness.Stack(tmp, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
        nginx = None
        try:
            port, _ = stack.start_web()
            nginx, nport = start_nginx(tmp, (port,))
            stack.wait_listening(nport, "nginx")
            bodies = {"1 KB": os.urandom(1024), "10 MB": os.urandom(10 * 1000 * 1000)}
            print("POST bodies over one kept-alive connection, %.0f s per case (MB/s of body)" % SECONDS)
            print("%-8s %-8s %10s %10s %8s" % ("body", "framing", "gateway", "nginx", "ratio"))
            for name, body in bodies.items():
                for chunked in (False, True):
                    g = post_rate(port, body, chunked)
                    n = post_rate(nport, body, chunked)
                    print("%-8s %-8s %10.2f %10.2f %8.2f" % (name, "chunked" if chunked else "length", g, n, g / n))
        finally:
            if nginx is not None:
                nginx.terminate()
                nginx.wait()
            stack.stop()


if __name__ == "__main__":
    main()
