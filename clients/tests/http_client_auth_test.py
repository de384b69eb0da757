#!/usr/bin/env python3
"""The outbound HTTP client's Digest and Basic lines against Python's hashlib, and against
apache2 with mod_auth_basic and mod_auth_digest in a temporary prefix.

A scripted server (one table row each) challenges the first request, reads the client's
Authorization line, builds the whole line the client must have sent from the client's own
client nonce and nonce count with hashlib (MD5 and SHA1, the -sess forms, qop auth and auth-int,
an opaque), and answers 200 when they are equal, with an Authentication-Info whose rspauth it
also computes (or breaks on purpose), 400 otherwise. apache2: demo's credentials pass Basic over
TLS and Digest over plain and TLS; a wrong password ends with 1030 after one attempt per
challenge; Basic on a plain connection is refused with 7502 unless the policy allows it.

Usage: http_client_auth_test.py <httpcln_fetch>
"""
import base64
import hashlib
import os
import re
import shutil
import socketserver
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
sys.path.insert(0, HERE)
import httpcln_testlib  # noqa: E402
from httpcln_testlib import fetch, start_apache  # noqa: E402

httpcln_testlib.FETCH = sys.argv[1]
del sys.argv[1:2]


def H(algorithm, text):
    h = hashlib.sha1 if algorithm.upper().startswith("SHA1") else hashlib.md5
    return h(text.encode() if isinstance(text, str) else text).hexdigest()


def params(value):
    """The name=value pairs of a Digest line (quoted values unescaped)."""
    out = {}
    for m in re.finditer(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))', value):
        out[m.group(1)] = re.sub(r"\\(.)", r"\1", m.group(2)) if m.group(2) is not None else m.group(3)
    return out


def quoted(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


class Row:
    def __init__(self, name, algorithm=None, qop=None, opaque=None, method="GET", body=b"", requests=1,
                 info="none", user="demo", password="demo-pass"):
        self.name, self.algorithm, self.qop, self.opaque = name, algorithm, qop, opaque
        self.method, self.body, self.requests, self.info = method, body, requests, info
        self.user, self.password = user, password
        self.realm, self.nonce = "test realm", "nonce-0123"
        self.errors = []
        self.session_cnonce = None
        self.expected_nc = 1

    def challenge(self):
        c = 'Digest realm="%s", nonce="%s"' % (self.realm, self.nonce)
        if self.algorithm:
            c += ", algorithm=%s" % self.algorithm
        if self.qop:
            c += ', qop="%s"' % self.qop
        if self.opaque:
            c += ', opaque="%s"' % self.opaque
        return c

    def check(self, method, uri, auth, body):
        """The line the client must have sent, built here; the rspauth to answer with."""
        p = params(auth)
        alg = self.algorithm or "MD5"
        cnonce, nc = p.get("cnonce", ""), p.get("nc", "")
        offered = [q.strip() for q in (self.qop or "").split(",") if q.strip()]
        if offered:
            qop = "auth-int" if "auth-int" in offered and ("auth" not in offered or method in ("PUT", "POST")) else "auth"
        else:
            qop = None
        ha1 = H(alg, "%s:%s:%s" % (self.user, self.realm, self.password))
        if alg.lower().endswith("-sess"):
            if self.session_cnonce is None:
                self.session_cnonce = cnonce
            if cnonce != self.session_cnonce:
                self.errors.append("the -sess client nonce changed: %s then %s" % (self.session_cnonce, cnonce))
            ha1 = H(alg, "%s:%s:%s" % (ha1, self.nonce, self.session_cnonce))
        a2 = "%s:%s" % (method, uri)
        if qop == "auth-int":
            a2 += ":" + H(alg, body)
        ha2 = H(alg, a2)
        if qop:
            if nc != "%08x" % self.expected_nc:
                self.errors.append("nonce count %s, wanted %08x" % (nc, self.expected_nc))
            response = H(alg, "%s:%s:%s:%s:%s:%s" % (ha1, self.nonce, nc, cnonce, qop, ha2))
        else:
            response = H(alg, "%s:%s:%s" % (ha1, self.nonce, ha2))
        line = 'Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"' % (
            quoted(self.user), quoted(self.realm), self.nonce, uri, response)
        if qop or self.algorithm:
            line += ', algorithm="%s"' % {"md5": "MD5", "md5-sess": "MD5-sess", "sha1": "SHA1", "sha1-sess": "SHA1-sess"}[alg.lower()]
        if qop:
            line += ', cnonce="%s"' % cnonce
        if self.opaque:
            line += ', opaque="%s"' % self.opaque
        if qop:
            line += ", qop=%s, nc=%s" % (qop, nc)
        if auth != line:
            self.errors.append("sent     %s\nexpected %s" % (auth, line))
            return None
        self.expected_nc += 1
        ra2 = ":" + uri
        if qop == "auth-int":
            ra2 += ":" + H(alg, b"ok")
        if qop:
            rsp = H(alg, "%s:%s:%s:%s:%s:%s" % (ha1, self.nonce, nc, cnonce, qop, H(alg, ra2)))
            info = 'rspauth="%s", cnonce="%s", nc=%s, qop=%s' % (rsp, cnonce, nc, qop)
        else:
            rsp = H(alg, "%s:%s:%s" % (ha1, self.nonce, H(alg, ra2)))
            info = 'rspauth="%s"' % rsp
        if self.info == "wrong":
            info = info.replace(rsp, ("0" if rsp[0] != "0" else "1") + rsp[1:])
        if self.info == "nextnonce":
            self.nexts = getattr(self, "nexts", 0) + 1
            self.nonce = "nonce-next-%d" % self.nexts
            self.expected_nc = 1
            info += ', nextnonce="%s"' % self.nonce
        return info if self.info != "none" else ""


class Oracle(socketserver.BaseRequestHandler):
    row = None

    def handle(self):
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                more = self.request.recv(65536)
                if not more:
                    return
                data += more
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, uri, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            n = int(headers.get("content-length", "0"))
            while len(rest) < n:
                rest += self.request.recv(65536)
            body, data = rest[:n], rest[n:]
            auth = headers.get("authorization")
            row = Oracle.row
            if not auth:
                answer = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\nContent-Length: 0\r\n\r\n" % row.challenge()
            else:
                info = row.check(method, uri, auth, body)
                if info is None:
                    answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"
                else:
                    extra = "Authentication-Info: %s\r\n" % info if info else ""
                    answer = "HTTP/1.1 200 OK\r\n%sContent-Length: 2\r\n\r\nok" % extra
            self.request.sendall(answer.encode())


class Hashlib(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Oracle)
        cls.server.daemon_threads = True
        cls.port = cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def test_digest_lines_and_authentication_info(self):
        rows = [
            (Row("MD5 without algorithm or qop"), 0),
            (Row("MD5 named, without qop, an opaque", algorithm="MD5", opaque="op-1"), 0),
            (Row("MD5, qop auth, opaque", algorithm="MD5", qop="auth", opaque="xyz", requests=3), 0),
            (Row("MD5-sess, qop auth, three requests", algorithm="MD5-sess", qop="auth", requests=3), 0),
            (Row("SHA1, qop auth", algorithm="SHA1", qop="auth", requests=2), 0),
            (Row("SHA1-sess, qop auth", algorithm="SHA1-sess", qop="auth", requests=2), 0),
            (Row("auth-int on a PUT", algorithm="MD5", qop="auth-int", method="PUT", body=b"the body\r\n"), 0),
            (Row("auth and auth-int offered: a PUT takes auth-int", qop="auth,auth-int", method="PUT", body=b"x" * 5000), 0),
            (Row("auth and auth-int offered: a GET takes auth", qop="auth,auth-int"), 0),
            (Row("auth-int on a GET without body", qop="auth-int", algorithm="SHA1"), 0),
            (Row("a user name with a quote", qop="auth", user='de"mo', password="p:w"), 0),
            (Row("Authentication-Info checked", qop="auth", info="right", requests=2), 0),
            (Row("Authentication-Info checked, auth-int", qop="auth-int", method="PUT", body=b"b", info="right"), 0),
            (Row("Authentication-Info without qop", info="right", requests=2), 0),
            (Row("a wrong rspauth", qop="auth", info="wrong"), 7503),
            (Row("a nextnonce: the next request takes it, counted from 1", qop="auth", info="nextnonce", requests=3), 0),
        ]
        for row, result in rows:
            with self.subTest(row.name):
                Oracle.row = row
                url = "http://127.0.0.1:%d/dir/item?x=1" % self.port
                args = ["--user", row.user, "--password", row.password, "--method", row.method]
                if row.body:
                    args += ["--data", row.body.decode()]
                out, conns, run = fetch(*args, *([url] * row.requests))
                self.assertEqual(run, 0)
                self.assertEqual(row.errors, [])
                for r in out:
                    self.assertEqual((r["result"], r["status"]), (result, 200), r)
                self.assertEqual(out[0]["history"], [401])
                self.assertEqual(conns, 1)

    def test_basic_line(self):
        class BasicOracle(socketserver.BaseRequestHandler):
            """Challenges a request without credentials, keeps each request's Authorization."""
            seen = []

            def handle(self):
                data = b""
                while True:
                    while b"\r\n\r\n" not in data:
                        more = self.request.recv(65536)
                        if not more:
                            return
                        data += more
                    head, _, data = data.partition(b"\r\n\r\n")
                    m = re.search(rb"\r\nAuthorization: (.*?)(?:\r\n|$)", head)
                    BasicOracle.seen.append(m.group(1).decode() if m else None)
                    self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" if m else
                                         b'HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm="b"\r\nContent-Length: 0\r\n\r\n')

        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), BasicOracle)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            out, conns, run = fetch("--user", "d\u00e9mo", "--password", "p@ss:wörd", "--basic-policy", "0",
                                    "http://127.0.0.1:%d/" % server.server_address[1])
            want = "Basic " + base64.b64encode("d\u00e9mo:p@ss:wörd".encode()).decode()
            self.assertEqual(BasicOracle.seen, [None, want])
            self.assertEqual(out[0]["result"], 0)
        finally:
            server.shutdown()
            server.server_close()


class Apache(unittest.TestCase):
    """apache2 with Basic and Digest (MD5, qop auth) over plain and TLS, demo's credentials."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="httpcln-apache-")
        cls.apache, cls.plain, cls.tls = start_apache(cls.tmp)
        cls.ca = os.path.join(cls.tmp, "ca.pem")

    @classmethod
    def tearDownClass(cls):
        cls.apache.terminate()
        cls.apache.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def url(self, path, tls=False):
        return "%s://127.0.0.1:%d%s" % ("https" if tls else "http", self.tls if tls else self.plain, path)

    def test_demo_passes_basic_over_tls_and_digest_over_plain_and_tls(self):
        sha = hashlib.sha256
        for name, path, tls, policy, body in (("Basic over TLS", "/basic/page.txt", True, "-1", b"behind basic\n"),
                                              ("Digest in plain", "/digest/page.txt", False, "-1", b"behind digest\n"),
                                              ("Digest over TLS", "/digest/page.txt", True, "-1", b"behind digest\n"),
                                              ("Basic in plain, allowed", "/basic/page.txt", False, "0", b"behind basic\n")):
            with self.subTest(name):
                out, conns, run = fetch("--ca", self.ca, "--user", "demo", "--password", "demo-pass", "--basic-policy", policy,
                                        self.url(path, tls), self.url(path, tls))
                self.assertEqual(run, 0)
                for r in out:
                    self.assertEqual((r["result"], r["status"], r["secure"]), (0, 200, tls), r)
                    self.assertEqual(r["sha256"], sha(body).hexdigest())
                self.assertEqual(out[0]["history"], [401])
                self.assertEqual(out[1]["history"], [])  # the credentials went with the second one at once
                self.assertEqual(conns, 1)

    def test_a_wrong_password_ends_with_1030_after_one_attempt(self):
        for path in ("/basic/page.txt", "/digest/page.txt"):
            with self.subTest(path):
                out, conns, run = fetch("--ca", self.ca, "--user", "demo", "--password", "wrong", self.url(path, True))
                self.assertEqual((out[0]["result"], out[0]["status"]), (1030, 401))
                self.assertEqual(out[0]["history"], [401])

    def test_basic_in_plain_is_refused_by_the_default_policy(self):
        out, conns, run = fetch("--user", "demo", "--password", "demo-pass", self.url("/basic/page.txt"))
        self.assertEqual(out[0]["result"], 7502)
        self.assertEqual(out[0]["history"], [401])


if __name__ == "__main__":
    unittest.main()
