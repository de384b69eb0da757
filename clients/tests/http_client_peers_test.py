#!/usr/bin/env python3
"""The outbound HTTP client (driven as the httpcln_fetch command) against real web servers on
loopback: nginx in a temporary prefix (files, keep-alive, redirects, TLS), Python http.server
scripts for chunked, close-delimited and trailer bodies and for faulty answers, openssl s_server
-WWW for TLS from the first byte, and curl as the reference for the bytes of a request.

Usage: http_client_peers_test.py <httpcln_fetch>
"""
import hashlib
import http.server
import os
import re
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
sys.path.insert(0, HERE)
from gateway_harness import free_port  # noqa: E402
import httpcln_testlib  # noqa: E402
from httpcln_testlib import fetch, make_pki, wait_listening  # noqa: E402

httpcln_testlib.FETCH = sys.argv[1]
del sys.argv[1:2]

class Nginx(unittest.TestCase):
    """Files, keep-alive, a redirect to another port and TLS, from nginx in a prefix of its own."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="httpcln-nginx-")
        make_pki(cls.tmp)
        html = os.path.join(cls.tmp, "html")
        os.makedirs(html)
        cls.big = os.urandom(10 << 20)
        with open(os.path.join(html, "big.bin"), "wb") as f:
            f.write(cls.big)
        with open(os.path.join(html, "small.txt"), "wb") as f:
            f.write(b"small file\n")
        os.makedirs(os.path.join(cls.tmp, "logs"))
        for d in (cls.tmp, html):
            os.chmod(d, 0o755)
        for p in os.listdir(cls.tmp):
            os.chmod(os.path.join(cls.tmp, p), 0o755 if os.path.isdir(os.path.join(cls.tmp, p)) else 0o644)
        for p in os.listdir(html):
            os.chmod(os.path.join(html, p), 0o644)
        cls.port = free_port()
        cls.other = free_port((cls.port,))
        cls.tls = free_port((cls.port, cls.other))
        cls.wrong = free_port((cls.port, cls.other, cls.tls))
        p = cls.tmp
        conf = os.path.join(p, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid; error_log %(p)s/logs/error.log;
events { worker_connections 256; }
http {
  log_format who '$server_port $connection $connection_requests "$request" "$http_authorization" "$http_cookie"';
  access_log %(p)s/logs/access.log who;
  keepalive_requests 1000; keepalive_timeout 30s; server_tokens off; default_type application/octet-stream;
  server { listen 127.0.0.1:%(port)d; root %(p)s/html;
    location = /go { return 302 http://127.0.0.1:%(other)d/landing; }
    location = /cookies { default_type text/plain; return 200 "$http_cookie"; } }
  server { listen 127.0.0.1:%(other)d; location = /landing { default_type text/plain; return 200 "landed"; } }
  server { listen 127.0.0.1:%(tls)d ssl; root %(p)s/html;
    ssl_certificate %(p)s/server.pem; ssl_certificate_key %(p)s/server.key; }
  server { listen 127.0.0.1:%(wrong)d ssl; root %(p)s/html;
    ssl_certificate %(p)s/wrong.pem; ssl_certificate_key %(p)s/wrong.key; }
}
""" % {"p": p, "port": cls.port, "other": cls.other, "tls": cls.tls, "wrong": cls.wrong})
        cls.nginx = subprocess.Popen(["nginx", "-p", p, "-c", conf, "-e", os.path.join(p, "logs", "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in (cls.port, cls.other, cls.tls, cls.wrong):
            wait_listening(port, "nginx")

    @classmethod
    def tearDownClass(cls):
        cls.nginx.terminate()
        cls.nginx.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def log_lines(self, port, after=0):
        """The access log's lines of one server port (nginx writes each when its request ends)."""
        with open(os.path.join(self.tmp, "logs", "access.log")) as f:
            lines = f.read().splitlines()[after:]
        return [line for line in lines if line.startswith("%d " % port)]

    def log_size(self):
        with open(os.path.join(self.tmp, "logs", "access.log")) as f:
            return len(f.read().splitlines())

    def url(self, path, port=None, scheme="http"):
        return "%s://127.0.0.1:%d%s" % (scheme, port or self.port, path)

    def test_a_hundred_gets_go_over_one_connection(self):
        before = self.log_size()
        rows, conns, run = fetch("--repeat", "100", self.url("/small.txt"))
        self.assertEqual(run, 0)
        self.assertEqual(len(rows), 100)
        want = hashlib.sha256(b"small file\n").hexdigest()
        for r in rows:
            self.assertEqual((r["result"], r["status"], r["sha256"]), (0, 200, want), r)
        self.assertEqual(conns, 1)
        lines = self.log_lines(self.port, before)
        self.assertEqual(len(lines), 100)
        # One accept: every request carries the same connection serial, counted 1 to 100.
        self.assertEqual(len({line.split()[1] for line in lines}), 1, lines[:3])
        self.assertEqual(sorted(int(line.split()[2]) for line in lines), list(range(1, 101)))

    def test_ten_megabytes_arrive_byte_for_byte_plain_and_over_tls(self):
        want = hashlib.sha256(self.big).hexdigest()
        for name, url, extra in (("plain", self.url("/big.bin"), []),
                                 ("TLS", self.url("/big.bin", self.tls, "https"), ["--ca", os.path.join(self.tmp, "ca.pem")]),
                                 ("TLS, streamed", self.url("/big.bin", self.tls, "https"),
                                  ["--stream", "--ca", os.path.join(self.tmp, "ca.pem")])):
            with self.subTest(name):
                rows, conns, run = fetch(*extra, url)
                self.assertEqual(run, 0)
                self.assertEqual(rows[0]["result"], 0)
                self.assertEqual(rows[0]["bytes"], 10 << 20)
                self.assertEqual(rows[0]["sha256"], want)
                self.assertEqual(rows[0]["secure"], name != "plain")

    def test_a_redirect_to_another_port_carries_neither_authorization_nor_cookies(self):
        before = self.log_size()
        rows, conns, run = fetch("--header", "Authorization: Basic ZGVtbzpkZW1vLXBhc3M=", "--cookie", "sid=secret-1",
                                 self.url("/go"))
        self.assertEqual(run, 0)
        self.assertEqual((rows[0]["result"], rows[0]["status"], rows[0]["history"]), (0, 200, [302]))
        self.assertEqual(conns, 2)
        home = self.log_lines(self.port, before)
        there = self.log_lines(self.other, before)
        self.assertEqual(len(home), 1)
        self.assertIn('"Basic ZGVtbzpkZW1vLXBhc3M=" "sid=secret-1"', home[0])
        self.assertEqual(len(there), 1)
        self.assertTrue(there[0].endswith('"GET /landing HTTP/1.1" "-" "-"'), there[0])

    def test_many_cookies_go_on_one_line_that_nginx_takes(self):
        args = []
        for i in range(15):
            args += ["--cookie", "c%02d=%s" % (i, "v" * 20)]
        rows, conns, run = fetch(*args, self.url("/cookies"))
        self.assertEqual(run, 0)
        self.assertEqual((rows[0]["result"], rows[0]["status"]), (0, 200))
        want = "; ".join("c%02d=%s" % (i, "v" * 20) for i in range(15))
        self.assertEqual(rows[0]["sha256"], hashlib.sha256(want.encode()).hexdigest())

    def test_a_tls_peer_with_another_name_or_an_unknown_authority_is_refused(self):
        for name, url, extra in (("another name", self.url("/small.txt", self.wrong, "https"),
                                  ["--ca", os.path.join(self.tmp, "ca.pem")]),
                                 ("an unknown authority", self.url("/small.txt", self.tls, "https"), [])):
            with self.subTest(name):
                rows, conns, run = fetch(*extra, url)
                self.assertEqual(run, 7105)
                self.assertEqual(rows[0]["result"], 7105)
                self.assertEqual(rows[0]["status"], 0)


class SServer(unittest.TestCase):
    """openssl s_server -WWW: TLS from the first byte, HTTP/1.0 answers that end the connection."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="httpcln-sserver-")
        make_pki(self.tmp)
        self.data = os.urandom(300000)
        with open(os.path.join(self.tmp, "file.bin"), "wb") as f:
            f.write(self.data)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.terminate()
            p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, cert):
        port = free_port()
        p = subprocess.Popen(["openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:%d" % port, "-cert",
                              cert + ".pem", "-key", cert + ".key", "-naccept", "3"], cwd=self.tmp,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        wait_listening(port, "s_server")
        return port

    def test_a_file_over_tls_and_a_peer_of_another_name(self):
        port = self.start("server")
        ca = os.path.join(self.tmp, "ca.pem")
        rows, conns, run = fetch("--ca", ca, "https://127.0.0.1:%d/file.bin" % port)
        self.assertEqual(run, 0)
        self.assertEqual((rows[0]["result"], rows[0]["status"], rows[0]["secure"]), (0, 200, True))
        self.assertEqual(rows[0]["sha256"], hashlib.sha256(self.data).hexdigest())
        wrong = self.start("wrong")
        rows, conns, run = fetch("--ca", ca, "https://127.0.0.1:%d/file.bin" % wrong)
        self.assertEqual((run, rows[0]["result"]), (7105, 7105))


class Faulty(http.server.BaseHTTPRequestHandler):
    """Answers by path, some of them broken on purpose; the raw bytes go out as written."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def raw(self, data, close=False):
        self.wfile.write(data)
        self.wfile.flush()
        if close:
            self.close_connection = True

    def do_GET(self):  # noqa: C901 (one branch an answer)
        p = self.path
        if p == "/chunked":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in (b"first ", b"second ", b"x" * 5000)) + b"0\r\n\r\n")
        elif p == "/close":
            self.raw(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the very end", close=True)
        elif p == "/trailers":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
                     b"4\r\ndata\r\n0\r\nX-Checksum: 1234\r\n\r\n")
        elif p == "/bad-chunk":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12345678901234567\r\nxx\r\n", close=True)
        elif p == "/negative-chunk":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", close=True)
        elif p == "/forever":
            self.raw(b"HTTP/1.1 200 OK\r\n\r\n")
            try:
                while True:
                    self.wfile.write(b"z" * 65536)
            except OSError:
                self.close_connection = True
        elif p == "/long-status":
            self.raw(b"HTTP/1.1 200 " + b"A" * 8192 + b"\r\n\r\n", close=True)
        elif p == "/many-headers":
            self.raw(b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-N%d: v\r\n" % i for i in range(10000)) +
                     b"Content-Length: 2\r\n\r\nok")
        elif p == "/loop":
            self.raw(b"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")
        elif p == "/to-file":
            self.raw(b"HTTP/1.1 301 Moved\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n")
        elif p == "/both-framings":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n")
        else:
            self.raw(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


class PythonServers(unittest.TestCase):
    """http.server answers: the framings, trailers and faulty answers, with the statuses they end in."""

    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Faulty)
        cls.server.daemon_threads = True
        cls.port = cls.server.server_address[1]
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def test_answers(self):
        sha = lambda b: hashlib.sha256(b).hexdigest()  # noqa: E731
        cases = [
            ("/chunked", 0, 200, sha(b"first second " + b"x" * 5000), []),
            ("/close", 0, 200, sha(b"to the very end"), []),
            ("/trailers", 0, 200, sha(b"data"), []),
            ("/bad-chunk", 1019, 200, None, []),
            ("/negative-chunk", 1019, 200, None, []),
            ("/forever", 1019, 200, None, ["--max-bytes", "2000000"]),
            ("/long-status", 1019, 0, None, []),
            ("/many-headers", 0, 200, sha(b"ok"), []),
            ("/loop", 1081, 302, None, []),
            ("/to-file", 1081, 301, None, []),
            ("/both-framings", 0, 200, sha(b"ok"), []),
        ]
        for path, result, status, digest, extra in cases:
            with self.subTest(path):
                rows, conns, run = fetch("--timeout", "20", *extra, "http://127.0.0.1:%d%s" % (self.port, path))
                self.assertEqual(run, 0)
                r = rows[0]
                self.assertEqual((r["result"], r["status"]), (result, status), r)
                if digest:
                    self.assertEqual(r["sha256"], digest)
                if path == "/loop":
                    self.assertEqual(len(r["history"]), 10)


class Capture(socketserver.BaseRequestHandler):
    """Keeps each request's bytes (head and announced body) and answers 200 with no body."""
    requests = []

    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            more = self.request.recv(65536)
            if not more:
                return
            data += more
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
        while m and len(body) < int(m.group(1)):
            body += self.request.recv(65536)
        Capture.requests.append((head.decode("latin-1"), body))
        self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


class CurlReference(unittest.TestCase):
    """The same requests from curl and from the client: request line, Host, the body and its length
    the same; the client's other headers only its own User-Agent (and HEAD's Accept)."""

    def test_request_bytes_beside_curl(self):
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Capture)
        server.daemon_threads = True
        port = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            body = "name=a b&x=%C3%A9&long=" + "y" * 3000
            cases = [
                ("GET with a query", [], ["--method", "GET"], "/path/to?q=1&r=two"),
                ("HEAD", ["-I"], ["--method", "HEAD"], "/head"),
                ("POST with a body", ["--data-binary", body, "-H", "Content-Type: application/octet-stream"],
                 ["--method", "POST", "--data", body], "/form"),
                ("DELETE", ["-X", "DELETE"], ["--method", "DELETE"], "/item"),
            ]
            for name, curl_args, our_args, path in cases:
                with self.subTest(name):
                    url = "http://127.0.0.1:%d%s" % (port, path)
                    Capture.requests.clear()
                    subprocess.run(["curl", "-s", "-o", "/dev/null", *curl_args, url], check=True, timeout=60)
                    rows, conns, run = fetch(*our_args, url)
                    self.assertEqual(run, 0)
                    self.assertEqual(len(Capture.requests), 2)
                    (curl_head, curl_body), (our_head, our_body) = Capture.requests

                    def fields(head):
                        lines = head.split("\r\n")
                        return lines[0], {k.lower(): v.strip() for k, _, v in (x.partition(":") for x in lines[1:])}
                    curl_line, curl_h = fields(curl_head)
                    our_line, our_h = fields(our_head)
                    self.assertEqual(our_line, curl_line)
                    self.assertEqual(our_h["host"], curl_h["host"])
                    self.assertEqual(our_body, curl_body)
                    self.assertEqual(our_h.get("content-length"), curl_h.get("content-length"))
                    self.assertEqual(our_h.get("content-type"), curl_h.get("content-type"))
                    extra = set(our_h) - set(curl_h) - {"user-agent"}
                    self.assertEqual(extra, set(), our_head)
        finally:
            server.shutdown()
            server.server_close()


class Upgrade(unittest.TestCase):
    """TLS by upgrade (RFC 2817): a server that answers the client's "OPTIONS *" with 101, then runs
    the handshake on the same connection and serves the OPTIONS answer and the request over TLS."""

    def test_required_tls_upgrades_the_plain_connection(self):
        tmp = tempfile.mkdtemp(prefix="httpcln-upgrade-")
        make_pki(tmp)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(tmp, "server.pem"), os.path.join(tmp, "server.key"))
        seen = []

        def read_head(conn):
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    return None
                data += more
            return data.decode("latin-1")

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = read_head(self.request)
                seen.append(head)
                if not head or not head.startswith("OPTIONS * HTTP/1.1\r\n") or "Upgrade: TLS/1.0" not in head:
                    return
                self.request.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\n"
                                     b"Connection: Upgrade\r\n\r\n")
                tls = ctx.wrap_socket(self.request, server_side=True)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                while True:
                    head = read_head(tls)
                    if not head:
                        tls.close()
                        return
                    seen.append("TLS " + head)
                    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsecured")

        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = "http://127.0.0.1:%d/page" % server.server_address[1]
            rows, conns, run = fetch("--require-tls", "--ca", os.path.join(tmp, "ca.pem"), url, url)
            self.assertEqual(run, 0)
            for r in rows:
                self.assertEqual((r["result"], r["status"], r["secure"]), (0, 200, True), r)
                self.assertEqual(r["sha256"], hashlib.sha256(b"secured").hexdigest())
            self.assertEqual(conns, 1)
            self.assertEqual(len(seen), 3, seen)
            self.assertTrue(seen[1].startswith("TLS GET /page HTTP/1.1\r\n"), seen[1])
            self.assertTrue(seen[2].startswith("TLS GET /page HTTP/1.1\r\n"), seen[2])
        finally:
            server.shutdown()
            server.server_close()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
