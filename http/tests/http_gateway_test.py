#!/usr/bin/env python3
"""The HTTP service end to end: the gateway on the core-server stand-in with the seed's two web
sites, on loopback and free ports, driven by curl, Python's http.client, openssl s_client and raw
sockets: both sites on the plain and the TLS port (the TLS server name picks the certificate),
keep-alive and pipelining, the limits of a request head, idle and slow clients, and the listeners
following the site table over a reload.

Usage: http_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import http.client
import os
import re
import resource
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

# The services of the seed other than HTTP: each gets a free port of its own.
OTHER_PORTS = ((110, 3501), (111, 1500), (111, 1400), (111, 1407), (111, 1800), (111, 1804), (112, 1900),
               (112, 1308), (114, 2200), (111, 1541), (111, 1556))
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
    return re.findall(rb"^HTTP/1\.[01] (\d{3})", data, re.M)


class HTTPGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-http")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.stack.set_ports(OTHER_PORTS)
        cls.port = free_port()
        cls.tls_port = free_port((cls.port,))
        cls.stack.set("field 114 2000 -1 short %d" % cls.port)
        cls.stack.set("field 114 2014 -1 short %d" % cls.tls_port)
        cls.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_InetCfg = 2\n")
        cls.stack.wait_listening(cls.port, "the HTTP listener")
        cls.stack.wait_listening(cls.tls_port, "the HTTPS listener")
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
            for i in range(5):
                conn.request("GET", "/r%d" % i, headers={"Host": "demo.example"})
                resp = conn.getresponse()
                body = resp.read()
                self.assertEqual(resp.status, 200)
                self.assertIn(b"</html>", body)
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
        data, closed = request(self.port, one * 3 + b"GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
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
            ("absolute URI", b"GET http://demo.example/a?b HTTP/1.1\r\nConnection: close\r\n\r\n", b"200", True),
            ("unknown method", b"BREW /pot HTTP/1.1\r\n\r\n", b"400", True),
            ("MKCALENDAR", b"MKCALENDAR /c HTTP/1.1\r\n\r\n", b"403", True),
            ("request line of 20000", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n", b"414", True),
            ("header line of 2000", b"GET / HTTP/1.1\r\nX: " + b"h" * 2000 + b"\r\n\r\n", b"431", True),
            ("10000 header lines", b"GET / HTTP/1.1\r\n" + b"".join(b"X-Header-%05d: v\r\n" % i for i in range(10000))
             + b"\r\n", b"431", True),
            ("NUL", b"GET / HTTP/1.1\r\nHost: a\x00b\r\n\r\n", b"400", True),
            ("bare CR", b"GET / HTTP/1.1\r\nHost: a\rX: y\r\n\r\n", b"400", True),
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
                self.assertEqual(out.split(), ["501", "501"], err[-2000:])
                self.assertIn("Re-using existing connection", err)
                self.assertEqual(err.count("Connected to"), 1, err[-2000:])
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            conn.request("POST", "/p", body=body[:100000], headers={"Host": "demo.example"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 501)
            sock = conn.sock
            conn.request("PUT", "/c", body=iter([b"abc", body[:70000], b"", b"z"]), encode_chunked=True,
                         headers={"Host": "demo.example"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 501)
            conn.request("GET", "/after", headers={"Host": "demo.example"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
            self.assertIs(conn.sock, sock)
        finally:
            conn.close()
        # TRACE is off unless a rule allows it.
        rc, out, err = self.curl("-i", "-X", "TRACE", "http://127.0.0.1:%d/t" % self.port)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("HTTP/1.1 403 Forbidden\r\n"), out[:200])

    def test_framing_two_readers_could_take_two_ways_is_refused(self):
        hidden = b"GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n"
        post = b"POST / HTTP/1.1\r\nHost: a\r\n"
        cases = [
            ("CL.TE", post + b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, b"400"),
            ("TE.CL", post + b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n5c\r\n" + hidden, b"400"),
            ("two lengths", post + b"Content-Length: 0\r\nContent-Length: 31\r\n\r\n" + hidden, b"400"),
            ("chunked twice", post + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
             + hidden, b"400"),
            ("chunked, identity", post + b"Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + hidden, b"501"),
            ("signed length", post + b"Content-Length: +5\r\n\r\nhello" + hidden, b"400"),
            ("huge length", post + b"Content-Length: 99999999999999\r\n\r\n" + hidden, b"413"),
            ("40 hex digits", post + b"Transfer-Encoding: chunked\r\n\r\n" + b"f" * 40 + b"\r\nx\r\n0\r\n\r\n" + hidden,
             b"400"),
            ("chunk without its CR LF", post + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcde\r\n0\r\n\r\n" + hidden,
             b"400"),
        ]
        for name, raw, status in cases:
            with self.subTest(name):
                data, closed = request(self.port, raw)
                self.assertEqual(statuses(data), [status], data[:400])
                self.assertIn(b"Connection: close\r\n", data)
                self.assertTrue(closed)
        # Extensions and trailers are valid: read, ignored, and the next request follows.
        data, closed = request(self.port, post + b"Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n"
                               b"X-Trailer: t\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"501", b"200"], data[:600])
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
            slow.sendall(b"dGET /2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                chunk = slow.recv(65536)
                if not chunk:
                    break
                got += chunk
            self.assertEqual(statuses(got), [b"501", b"200"], got[:600])
        finally:
            slow.close()

    def test_idle_keep_alive_connection_closes_after_five_seconds(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            got = b""
            while b"</html>" not in got:
                got += s.recv(65536)
            start = time.time()
            self.assertEqual(s.recv(100), b"")  # closed by the server
            waited = time.time() - start
            self.assertGreater(waited, 3.5)
            self.assertLess(waited, 15 * SCALE)
        finally:
            s.close()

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
            # The idle ones are let go after the quiet time of a connection without a request.
            for s in idle[:50]:
                s.settimeout(20 * SCALE)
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
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_listening(plain, "the added site's listener")
        data, _ = request(plain, b"GET / HTTP/1.1\r\nHost: extra.example\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"200"])
        answer = self.stack.set("field 113 5021 0 text ")
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_for(lambda: not harness.listening(plain), 60, "the removed site's listener to close")
        # The seed's sites are still served.
        data, _ = request(self.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(data), [b"200"], answer)


if __name__ == "__main__":
    unittest.main()
