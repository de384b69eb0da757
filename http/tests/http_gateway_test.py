#!/usr/bin/env python3
"""The HTTP service end to end: the gateway on the core-server stand-in with the seed's two web
sites, on loopback and free ports, driven by curl, Python's http.client, openssl s_client and raw
sockets: both sites on the plain and the TLS port (the TLS server name picks the certificate),
keep-alive and pipelining, the limits of a request head, idle and slow clients, and the listeners
following the site table over a reload.

Usage: http_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import gzip
import html
import http.client
import os
import re
import resource
import socket
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
import browser  # noqa: E402
from gateway_harness import free_port  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import framing_cases  # noqa: E402

SITES = ("demo.example", "files.demo.example")


def request(port, raw, timeout=10.0):
    """Sends raw bytes on a new connection and reads until the server closes it (or the time is
    up); returns (what came back, whether the server closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(raw)
        got = b""
        deadline = time.time() + timeout * SCALE
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return got, False
            except ConnectionResetError:
                return got, True
            if not chunk:
                return got, True
            got += chunk
        return got, False
    finally:
        s.close()


def statuses(data):
    # A status line starts a line, or follows the closing tag of the page before it.
    return re.findall(rb"(?:^|>)HTTP/1\.[01] (\d{3})", data, re.M)


def read_answer(test, s):
    """The whole answer on s: its length, or in chunks up to the last one."""
    got = b""
    while True:
        head, sep, body = got.partition(b"\r\n\r\n")
        if sep:
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head + b"\r\n")
            if (len(body) >= int(m.group(1))) if m else body.endswith(b"\r\n0\r\n\r\n"):
                return got
        chunk = s.recv(65536)
        test.assertTrue(chunk, got)
        got += chunk


class HTTPGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-http")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        # Access-log lines in the combined form.
        cls.port, cls.tls_port = cls.stack.start_web(
            ("field 114 2004 -1 short 2006", "field 114 2003 -1 short 2"),
            "[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_InetCfg = 2\n", tls=True)
        cls.ca = {name: cls.stack.write_ca(os.path.join(cls.tmp.name, "ca.%s.pem" % name), name)
                  for name in ("server", "files")}

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def curl(self, *args):
        r = subprocess.run(["curl", "-sS", "--max-time", str(20 * SCALE)] + list(args), capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")

    def test_curl_reaches_both_sites_plain_and_tls(self):
        for host, cert in zip(SITES, ("server", "files")):
            with self.subTest(host=host):
                rc, out, err = self.curl("-i", "-H", "Host: %s" % host, "http://127.0.0.1:%d/" % self.port)
                self.assertEqual(rc, 0, err)
                self.assertTrue(out.startswith("HTTP/1.1 200 OK\r\n"), out[:200])
                # Over TLS the certificate of the site, verified against its authority by name.
                rc, out, err = self.curl("-i", "--cacert", self.ca[cert], "--resolve",
                                         "%s:%d:127.0.0.1" % (host, self.tls_port), "https://%s:%d/" % (host, self.tls_port))
                self.assertEqual(rc, 0, err)
                self.assertTrue(out.startswith("HTTP/1.1 200 OK\r\n"), out[:200])

    def test_openssl_server_name_picks_the_sites_certificate(self):
        for host in SITES:
            with self.subTest(host=host):
                r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port, "-servername", host,
                                    "-quiet", "-verify_quiet"],
                                   input=b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\nConnection: close\r\n\r\n",
                                   capture_output=True, timeout=30)
                self.assertIn(b"HTTP/1.1 200 OK", r.stdout, r.stderr[-500:])
                r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port, "-servername", host],
                                   input=b"", capture_output=True, timeout=30)
                self.assertRegex(r.stdout.decode("latin-1"), r"subject=.*CN ?= ?%s\b" % re.escape(host))

    def test_keep_alive_with_curl_and_http_client(self):
        url = "http://127.0.0.1:%d/" % self.port
        rc, out, err = self.curl("-v", "-o", "/dev/null", "-o", "/dev/null", url, url)
        self.assertEqual(rc, 0, err)
        self.assertIn("Re-using existing connection", err)
        self.assertEqual(err.count("Connected to"), 1, err)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            # The seed site's objects, each answered on the same connection with its own bytes.
            pages = [("/", b"<h1>demo.example</h1>"), ("/readme.txt", b"The public files of demo.example.\r\n"),
                     ("/docs/", b"<h1>Documents</h1>"), ("/docs/guide.txt", b"How to use the demo site.\r\n"),
                     ("/readme.txt", b"The public files of demo.example.\r\n")]
            for i, (path, want) in enumerate(pages):
                conn.request("GET", path, headers={"Host": "demo.example"})
                resp = conn.getresponse()
                body = resp.read()
                self.assertEqual(resp.status, 200)
                if want.endswith(b"\r\n"):
                    self.assertEqual(body, want)
                else:
                    self.assertIn(want, body)
                    self.assertIn(b"</html>", body.lower())
                self.assertEqual(resp.getheader("Keep-Alive"), "timeout=5, max=%d" % (99 - i))
            sock = conn.sock
            conn.request("HEAD", "/", headers={"Host": "demo.example"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
            self.assertIs(conn.sock, sock)  # one connection throughout
        finally:
            conn.close()

    def test_pipelined_requests_and_the_hundredth(self):
        one = b"GET / HTTP/1.1\r\nHost: demo.example\r\n\r\n"
        data, closed = request(self.port, one * 3 + b"GET /docs/guide.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"200"] * 4)
        self.assertTrue(closed)
        data, closed = request(self.port, one * 105, timeout=20)
        self.assertEqual(len(statuses(data)), 100)
        self.assertTrue(closed)
        self.assertEqual(data.count(b"Connection: close\r\n"), 1)

    def test_http10_closes(self):
        data, closed = request(self.port, b"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET / HTTP/1.0\r\n\r\n")
        self.assertEqual(statuses(data), [b"200"])
        self.assertTrue(closed)

    def test_bad_heads(self):
        cases = [
            ("no version", b"GET /\r\n\r\n", b"200", True),
            ("lower-case method", b"get / HTTP/1.1\r\nConnection: close\r\n\r\n", b"200", True),
            ("absolute URI", b"GET http://demo.example/readme.txt?b HTTP/1.1\r\nConnection: close\r\n\r\n", b"200", True),
            ("unknown method", b"BREW /pot HTTP/1.1\r\n\r\n", b"400", True),
            ("MKCALENDAR", b"MKCALENDAR /c HTTP/1.1\r\n\r\n", b"403", True),
            ("request line of 20000", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n", b"414", True),
            ("header line of 2000", b"GET / HTTP/1.1\r\nX: " + b"h" * 2000 + b"\r\n\r\n", b"431", True),
            ("10000 header lines", b"GET / HTTP/1.1\r\n" + b"".join(b"X-Header-%05d: v\r\n" % i for i in range(10000))
             + b"\r\n", b"431", True),
            ("NUL", b"GET / HTTP/1.1\r\nHost: a\x00b\r\n\r\n", b"400", True),
            ("bare CR", b"GET / HTTP/1.1\r\nHost: a\rX: y\r\n\r\n", b"400", True),
            ("two Host headers", b"GET / HTTP/1.1\r\nHost: demo.example\r\nHost: evil.example\r\n\r\n", b"400", True),
        ]
        for name, raw, status, closes in cases:
            with self.subTest(name):
                data, closed = request(self.port, raw)
                self.assertEqual(statuses(data)[:1], [status], data[:300])
                self.assertEqual(closed, closes)
        # The gateway serves on.
        data, _ = request(self.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"200"])

    def test_request_bodies_keep_the_connection(self):
        url = "http://127.0.0.1:%d/post" % self.port
        body = os.urandom(1 << 20)
        path = os.path.join(self.tmp.name, "body.bin")
        with open(path, "wb") as f:
            f.write(body)
        # Two posts on one connection, by length and in chunks: each body is read whole, so the
        # second request is found where the first body ends.
        for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
            with self.subTest(extra=extra):
                rc, out, err = self.curl("-v", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code}\n",
                                         "-H", "Expect:", "--data-binary", "@" + path, *extra, url, url)
                self.assertEqual(rc, 0, err)
                # No CGI program answers to the path.
                self.assertEqual(out.split(), ["404", "404"], err[-2000:])
                self.assertIn("Re-using existing connection", err)
                self.assertEqual(err.count("Connected to"), 1, err[-2000:])
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            conn.request("POST", "/p", body=body[:100000], headers={"Host": "demo.example"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 404)
            sock = conn.sock
            conn.request("GET", "/docs/guide.txt", headers={"Host": "demo.example"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
            self.assertIs(conn.sock, sock)
            # A PUT needs a login: sent to the login space of the site's secure twin. Its body is
            # the upload's to read as it comes: unread, the connection ends with the answer.
            conn.request("PUT", "/c", body=iter([b"abc", body[:70000], b"", b"z"]), encode_chunked=True,
                         headers={"Host": "demo.example"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 301)
            self.assertEqual(resp.getheader("Location"), "https://demo.example:%d/Login/__WWW/c" % self.tls_port)
            self.assertEqual(resp.getheader("Connection"), "close")
        finally:
            conn.close()
        # TRACE is off unless a rule allows it.
        rc, out, err = self.curl("-i", "-X", "TRACE", "http://127.0.0.1:%d/t" % self.port)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("HTTP/1.1 403 Permission Denied\r\n"), out[:200])

    def test_framing_two_readers_could_take_two_ways_is_refused(self):
        for name, raw, status in framing_cases.CASES:
            with self.subTest(name):
                data, closed = request(self.port, raw)
                self.assertEqual(statuses(data), [status], data[:400])
                self.assertIn(b"Connection: close\r\n", data)
                self.assertTrue(closed)
        # Extensions and trailers are valid: read, ignored, and the next request follows.
        post = b"POST / HTTP/1.1\r\nHost: a\r\n"
        data, closed = request(self.port, post + b"Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n"
                               b"X-Trailer: t\r\n\r\nGET /readme.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"404", b"200"], data[:600])
        self.assertTrue(closed)

    def test_a_slow_body_leaves_others_served(self):
        slow = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        try:
            slow.sendall(b"POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab")
            data, _ = request(self.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
            self.assertEqual(statuses(data), [b"200"])
            slow.sendall(b"c")
            data, _ = request(self.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
            self.assertEqual(statuses(data), [b"200"])
            slow.sendall(b"dGET /docs/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                chunk = slow.recv(65536)
                if not chunk:
                    break
                got += chunk
            self.assertEqual(statuses(got), [b"404", b"200"], got[:600])
        finally:
            slow.close()

    def test_idle_keep_alive_connection_closes_after_five_seconds(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            got = read_answer(self, s)
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:300])
            self.assertIn(b"</html>", got.lower())
            start = time.time()
            self.assertEqual(s.recv(100), b"")  # closed by the server
            waited = time.time() - start
            self.assertGreater(waited, 3.5)
            self.assertLess(waited, 15 * SCALE)
        finally:
            s.close()

    def test_a_slow_tls_client_is_served_within_the_request_time_out(self):
        # A client that takes its time before its handshake and again before its request (as
        # one does whose user is shown the certificate first): thirty seconds in all, six times
        # the keep-alive time, and the request is answered. The keep-alive time applies after it.
        ctx = ssl.create_default_context(cafile=self.ca["server"])
        raw = socket.create_connection(("127.0.0.1", self.tls_port), timeout=60 * SCALE)
        try:
            time.sleep(10)
            s = ctx.wrap_socket(raw, server_hostname="localhost")
            time.sleep(20)
            s.sendall(b"GET / HTTP/1.1\r\nHost: demo.example\r\n\r\n")
            got = read_answer(self, s)
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:300])
            self.assertIn(b"Keep-Alive: timeout=5", got)
            start = time.time()
            try:
                rest = s.recv(100)
            except (ConnectionResetError, ssl.SSLError):
                rest = b""
            self.assertEqual(rest, b"")  # closed by the server
            self.assertLess(time.time() - start, 30 * SCALE)
        finally:
            raw.close()

    def test_slow_and_idle_clients_leave_others_served(self):
        # One head dripped a byte at a time, and a thousand connections that send nothing.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        drip = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        stop = threading.Event()

        def dripper():
            for b in b"GET /slow HTTP/1.1\r\nHost: a\r\n":
                if stop.wait(0.5):
                    return
                try:
                    drip.send(bytes([b]))
                except OSError:
                    return
        t = threading.Thread(target=dripper)
        t.start()
        idle = []
        try:
            for _ in range(1000):
                try:
                    idle.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))
                except OSError:
                    break
            self.assertGreaterEqual(len(idle), 900)
            served = None
            start = time.time()
            while time.time() - start < 30 * SCALE:
                try:
                    data, _ = request(self.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", timeout=5)
                except OSError:
                    data = b""
                if statuses(data) == [b"200"]:
                    served = time.time() - start
                    break
                time.sleep(0.2)
            self.assertIsNotNone(served, "no request served while idle and slow clients hold connections")
            # The idle ones are let go after the request time-out of a connection without a
            # request (a minute: the first request has the time of a whole request head).
            for s in idle[:50]:
                s.settimeout(120 * SCALE)
                try:
                    self.assertEqual(s.recv(10), b"")
                except ConnectionResetError:
                    pass
        finally:
            stop.set()
            t.join()
            drip.close()
            for s in idle:
                s.close()

    def test_responses_built_in_pages_gzip_and_head(self):
        base = "http://127.0.0.1:%d" % self.port
        path = "/docs/index.html"
        # A page of the site (a file over 64 bytes, so worth compressing) with curl, its head as curl -D writes it.
        headfile = os.path.join(self.tmp.name, "head.txt")
        # The first answer streams the file from the core server in chunks; from then on it comes
        # from the object cache with its length.
        rc, first, err = self.curl("-D", headfile, base + path)
        self.assertEqual(rc, 0, err)
        with open(headfile, encoding="latin-1", newline="") as f:
            head = f.read()
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        rc, plain, err = self.curl("-D", headfile, base + path)
        self.assertEqual(rc, 0, err)
        with open(headfile, encoding="latin-1", newline="") as f:
            head = f.read()
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertIn("\r\nContent-Type: text/html\r\n", head)
        self.assertIn("\r\nContent-Length: %d\r\n" % len(plain.encode("latin-1")), head)
        self.assertEqual(first, plain)
        self.assertEqual(plain.encode("latin-1"),
                         b'<html><body><h1>Documents</h1><p><a href="guide.txt">guide</a></p></body></html>\r\n')
        self.assertRegex(head, r"\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n")
        # curl --compressed: with its own list ("deflate, gzip, br, zstd") and asked for "gzip"
        # alone the page comes as chunked gzip, decoded by curl equal to the plain fetch; a list
        # without gzip, or with gzip at weight 0, gets the page as it is.
        for ae, gz in ((None, True), ("gzip", True), ("deflate", False), ("deflate, gzip;q=0", False)):
            rc, out, err = self.curl("--compressed", "-D", headfile, *(["-H", "Accept-Encoding: " + ae] if ae else []),
                                     base + path)
            self.assertEqual(rc, 0, err)
            with open(headfile, encoding="latin-1", newline="") as f:
                head = f.read()
            self.assertEqual("\r\nContent-Encoding: gzip\r\n" in head, gz, head)
            self.assertEqual("\r\nTransfer-Encoding: chunked\r\n" in head, gz, head)
            self.assertEqual("Content-Length" in head, not gz, head)
            self.assertEqual(out, plain)
        # Python's http.client takes the chunks apart, its gzip module reads the member.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", path, headers={"Host": "demo.example", "Accept-Encoding": "gzip"})
            resp = conn.getresponse()
            raw = resp.read()
            self.assertEqual(resp.getheader("Content-Encoding"), "gzip")
            self.assertEqual(gzip.decompress(raw), plain.encode("latin-1"))
            self.assertEqual(struct.unpack("<I", raw[-4:])[0], len(plain))
            # A refused gzip, codings other than gzip and a thousand ranges (on repeated Range
            # lines, as one line holds at most 1023 characters): the whole plain body.
            ranges = [",".join("%d-%d" % (i, 999 - i) for i in range(k, k + 100)) for k in range(0, 1000, 100)]
            for ae, rng in (("gzip;q=0", None), ("compress, x-gzip", None), (None, ranges)):
                conn.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
                conn.putheader("Host", "demo.example")
                if ae:
                    conn.putheader("Accept-Encoding", ae)
                for i, line in enumerate(rng or ()):
                    conn.putheader("Range", ("bytes=" if i == 0 else "") + line)
                conn.endheaders()
                resp = conn.getresponse()
                self.assertEqual(resp.status, 200)
                self.assertIsNone(resp.getheader("Content-Encoding"))
                self.assertEqual(resp.read(), plain.encode("latin-1"))
            # HEAD: the GET's headers and no body, on the same connection.
            for ae in ("", "gzip"):
                got = {}
                for method in ("GET", "HEAD"):
                    conn.request(method, path, headers={"Host": "demo.example", "Accept-Encoding": ae})
                    resp = conn.getresponse()
                    body = resp.read()
                    got[method] = [(k, v) for k, v in resp.getheaders() if k not in ("Date", "Keep-Alive")]
                    self.assertEqual(body == b"", method == "HEAD")
                self.assertEqual(got["GET"], got["HEAD"])
        finally:
            conn.close()
        rc, out, err = self.curl("-I", base + path)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("HTTP/1.1 200 OK\r\n"), out)
        self.assertTrue(out.endswith("\r\n\r\n"))
        # Error pages echo the request escaped; a line break hidden in a path reaches no header.
        pages = {}
        for name, raw, status in (
                ("bad method", b"BREW /<script>alert(1)</script> HTTP/1.1\r\nHost: a\r\n\r\n", b"400"),
                ("calendar", b"MKCALENDAR /<i>cal</i>/ HTTP/1.1\r\nHost: a\r\n\r\n", b"403"),
                ("long line", b"GET /" + b"<" * 2000 + b" HTTP/1.1\r\n\r\n", b"414"),
                ("decoded path", b"GET /%3Cb%3Ebold%3C/b%3E%0d%0aX-Evil:%201 HTTP/1.1\r\nConnection: close\r\n\r\n",
                 b"404")):
            with self.subTest(name):
                data, _ = request(self.port, raw)
                self.assertEqual(statuses(data), [status], data[:300])
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertNotIn(b"X-Evil", head)
                self.assertNotIn(b"<script>", body)
                self.assertNotIn(b"<b>", body)
                self.assertNotIn(b"<i>", body)
                pages[name] = body
        self.assertIn(b"BREW /&lt;script&gt;alert(1)&lt;/script&gt; HTTP/1.1</P>", pages["bad method"])
        # The 404 page names the address it did not find with the client's text escaped for a URL.
        self.assertIn(b"/%3Cb%3Ebold%3C/b%3E%0D%0AX-Evil%3A%201: ", pages["decoded path"])
        self.render_in_chromium(pages)

    def test_redirects_that_curl_and_python_follow(self):
        base = "http://127.0.0.1:%d" % self.port
        # A saved form's keyword sends the browser back to its item: curl -L follows the 302 to the
        # page, which names the item's path; the query goes along.
        headfile = os.path.join(self.tmp.name, "redirect-head.txt")
        rc, out, err = self.curl("-L", "-D", headfile, base + "/docs/guide.txt/__FormSave?x=1")
        self.assertEqual(rc, 0, err)
        with open(headfile, encoding="latin-1", newline="") as f:
            heads = f.read()
        self.assertTrue(heads.startswith("HTTP/1.1 302 Found\r\n"), heads)
        self.assertIn("\r\nLocation: %s/docs/guide.txt?x=1\r\n" % base, heads)
        self.assertIn("\r\nContent-Length: 0\r\n", heads)
        self.assertIn("\r\n\r\nHTTP/1.1 200 OK\r\n", heads)
        self.assertEqual(out, "How to use the demo site.\r\n")
        # Python: http.client sees the 302 itself, urllib follows it.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", "/a/b/FormPost", headers={"Host": "demo.example"})
            resp = conn.getresponse()
            self.assertEqual(resp.read(), b"")
            self.assertEqual(resp.status, 302)
            self.assertEqual(resp.getheader("Location"), "http://demo.example/a/b")
        finally:
            conn.close()
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(base + "/docs/guide.txt/__FormSave", timeout=10) as resp:
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.geturl(), base + "/docs/guide.txt")
            self.assertEqual(resp.read(), b"How to use the demo site.\r\n")
        # An escaped space of the path stays escaped in the Location.
        data, _ = request(self.port, b"GET /x/y%20z/__FormSave HTTP/1.1\r\nHost: demo.example\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"302"], data[:300])
        self.assertIn(b"\r\nLocation: http://demo.example/x/y%20z\r\n", data.partition(b"\r\n\r\n")[0])
        # A line break decoded from the path stays escaped in the Location.
        data, _ = request(self.port, b"GET /a%0d%0aX-Evil:%201/item/__FormSave HTTP/1.1\r\nHost: demo.example\r\n"
                                     b"Connection: close\r\n\r\n")
        head = data.partition(b"\r\n\r\n")[0]
        self.assertEqual(statuses(data), [b"302"], data[:300])
        self.assertNotIn(b"\r\nX-Evil", head)
        location = re.search(rb"\r\nLocation: ([^\r\n]*)\r\n", head).group(1)
        self.assertTrue(location.startswith(b"http://demo.example/a%0D%0AX-Evil"), location)
        self.assertTrue(location.endswith(b"/item"), location)

    def test_access_log_lines_reach_the_core_servers_log(self):
        # One line per request, in the combined form, the agent's quotes escaped.
        paths = ["/readme.txt", "/docs/guide.txt", "/docs/"]
        agent = 'probe "quoted" \\ agent'
        self.stack.wait_monitor_open()
        for p in paths:
            rc, out, err = self.curl("-A", agent, "-e", "http://ref.example/", "http://127.0.0.1:%d%s?k=v" % (self.port, p))
            self.assertEqual(rc, 0, err)

        def lines():
            answer = self.stack.set("monitor-log 1000")
            # The control shows a backslash as \x5C.
            return [l.replace("\\x5C", "\\") for l in answer.split("\t")[1:] if '"http://ref.example/" "probe ' in l]
        harness.wait_for(lambda: len(lines()) >= 3, 20, "three access-log lines", scale=SCALE)
        got = lines()
        self.assertEqual(len(got), 3, got)
        for p, line in zip(paths, got):
            self.assertRegex(line, r'^zaruvevu: 127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                                   r'"GET http://127\.0\.0\.1:%d%s\?k=v HTTP/1\.1" 200 \d+ '
                                   r'"http://ref\.example/" "probe \\"quoted\\" \\\\ agent"$' % (self.port, re.escape(p)))

    def test_sites_by_host_and_the_secure_twin(self):
        base = "http://127.0.0.1:%d" % self.port
        # The Host chooses the site whatever its letter case, trailing dot or port; the redirect of
        # a saved form names the matched site's own host, never the text the client sent.
        for host, want in (("Demo.Example.", "http://demo.example/a/b"),
                           ("DEMO.example.:%d" % self.port, "http://demo.example:%d/a/b" % self.port),
                           ("files.demo.example", "http://files.demo.example/a/b"),
                           ("Files.Demo.Example:%d" % self.port, "http://files.demo.example:%d/a/b" % self.port)):
            with self.subTest(host=host):
                rc, out, err = self.curl("-i", "-H", "Host: " + host, base + "/a/b/__FormSave")
                self.assertEqual(rc, 0, err)
                self.assertTrue(out.startswith("HTTP/1.1 302 Found\r\n"), out[:300])
                self.assertIn("\r\nLocation: %s\r\n" % want, out)
        data, _ = request(self.port, b"GET /a/b/__FormSave HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n")
        head = data.partition(b"\r\n\r\n")[0]
        self.assertNotIn(b"evil", head)
        # The login space of a plain request goes to the site's secure twin; curl -L follows it
        # there, where the request without credentials is asked to log in.
        rc, out, err = self.curl("-i", "-H", "Host: demo.example", base + "/Login/Inbox")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("HTTP/1.1 301 Moved Permanently\r\n"), out[:300])
        self.assertIn("\r\nLocation: https://demo.example:%d/Login/Inbox\r\n" % self.tls_port, out)
        headfile = os.path.join(self.tmp.name, "twin-head.txt")
        rc, out, err = self.curl("-L", "-D", headfile, "--cacert", self.ca["server"],
                                 "--resolve", "demo.example:%d:127.0.0.1" % self.port,
                                 "--resolve", "demo.example:%d:127.0.0.1" % self.tls_port,
                                 "http://demo.example:%d/Login/Inbox" % self.port)
        self.assertEqual(rc, 0, err)
        with open(headfile, encoding="latin-1", newline="") as f:
            heads = f.read()
        self.assertTrue(heads.startswith("HTTP/1.1 301 Moved Permanently\r\n"), heads)
        self.assertIn("\r\n\r\nHTTP/1.1 401 Authentication Failed\r\n", heads)
        self.assertIn("\r\nWWW-authenticate: Basic realm=", heads)
        # The public space stays where it is.
        rc, out, err = self.curl("-i", "-H", "Host: demo.example", base + "/docs/guide.txt")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("HTTP/1.1 200 OK\r\n"), out[:300])

    def render_in_chromium(self, pages):
        """chromium headless shows each page's echoed text as text: no element made of it."""
        # A browser start takes seconds of CPU: the check runs when ZR_TEST_CHROMIUM is set.
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium or not os.environ.get("ZR_TEST_CHROMIUM"):
            return
        profile = os.path.join(self.tmp.name, "chromium-profile")
        common = browser.command(profile, headless="--headless")
        want = {"bad method": "BREW /<script>alert(1)</script> HTTP/1.1",
                "calendar": "MKCALENDAR /<i>cal</i>/ HTTP/1.1",
                "decoded path": "/%3Cb%3Ebold%3C/b%3E%0D%0AX-Evil%3A%201"}
        for name, body in pages.items():
            with self.subTest("chromium " + name):
                page = os.path.join(self.tmp.name, "page-%s.html" % name.replace(" ", "-"))
                with open(page, "wb") as f:
                    f.write(body)
                r = subprocess.run(common + ["--dump-dom", "file://" + page], capture_output=True, timeout=120)
                dom = r.stdout.decode("utf-8", "replace")
                self.assertIn("<h1>", dom.lower(), r.stderr[-800:])
                self.assertNotIn("<script>alert", dom)
                self.assertNotIn("<b>bold", dom)
                self.assertNotIn("<i>cal", dom)
                if name in want:
                    # The text the reader sees, from the parsed DOM.
                    text = html.unescape(re.sub(r"<[^>]*>", "", dom))
                    self.assertIn(want[name], text)
                if name == "bad method":
                    shot = page + ".png"
                    r = subprocess.run(common + ["--screenshot=" + shot, "--window-size=800,300", "file://" + page],
                                       capture_output=True, timeout=120)
                    self.assertTrue(os.path.exists(shot) and os.path.getsize(shot) > 1000, r.stderr[-800:])
        # The live page as well, fetched by chromium itself.
        r = subprocess.run(common + ["--dump-dom", "http://127.0.0.1:%d/%%3Cb%%3Ebold%%3C/b%%3E" % self.port],
                           capture_output=True, timeout=120)
        dom = r.stdout.decode("utf-8", "replace")
        self.assertIn("/%3Cb%3Ebold%3C/b%3E", dom, r.stderr[-800:])
        self.assertNotIn("<b>bold", dom)

    def test_reload_removes_and_adds_listeners(self):
        # A site of our own on ports of its own in group 5020: it opens with a reload and goes with
        # the next one.
        plain, secure = free_port((self.port, self.tls_port)), free_port((self.port, self.tls_port))
        while secure == plain:
            secure = free_port((self.port, self.tls_port, plain))
        lines = ["field 113 5021 0 text extra.example", "field 113 5022 0 text *;extra.example:%d" % plain,
                 "field 113 5023 0 text extra.example", "field 113 5024 0 text en", "field 113 5025 0 text server",
                 "field 113 5026 0 long 0", "field 113 5027 0 short %d" % plain]
        for line in lines:
            self.stack.set(line)
        # The gateway may already have loaded some of the lines on the core server's notices: the
        # reload asked for is the one that has them all.
        self.stack.reload()
        self.assertTrue(harness.listening(plain), "the added site's listener")
        # The added site has no folder of pages in the store: its listener answers that "/" is not there.
        data, _ = request(plain, b"GET / HTTP/1.1\r\nHost: extra.example\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"404"], data[:300])
        answer = self.stack.set("field 113 5021 0 text ")
        self.stack.reload()
        self.stack.wait_for(lambda: not harness.listening(plain), 60, "the removed site's listener to close")
        # The seed's sites are still served.
        data, _ = request(self.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"200"], answer)

    def test_a_site_without_domain_names_is_its_own_listeners_default(self):
        # A site whose only host name is in its address field (kept there with its port, so that
        # no Host header names it) and no domain names: requests on its own port are its own,
        # not those of the seed's site listed first.
        plain = free_port((self.port, self.tls_port))
        self.addCleanup(self.stack.reload)
        self.addCleanup(self.stack.set, "field 113 5031 0 text ")
        for line in ("field 113 5031 0 text lone.example", "field 113 5032 0 text *;lone.example:%d" % plain):
            self.stack.set(line)
        self.stack.reload()
        for host in (b"lone.example", b"unknown.example"):
            with self.subTest(host=host):
                data, _ = request(plain, b"GET / HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")
                # Its folder of pages is not in the store.
                self.assertEqual(statuses(data), [b"404"], data[:300])
                self.assertNotIn(b"<h1>demo.example</h1>", data)
        # The seed's own host on its own port is still the seed's site.
        data, _ = request(self.port, b"GET / HTTP/1.1\r\nHost: demo.example\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"200"], data[:300])
        self.assertIn(b"<h1>demo.example</h1>", data)


if __name__ == "__main__":
    unittest.main()
