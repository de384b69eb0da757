#!/usr/bin/env python3
"""Server extensions, handlers and site certificates end to end: the gateway on the core-server
stand-in runs the test extension (a shared object in its "cgi-bin") for curl and Python requests
(server variables, headers, cookies, bodies, a request that the extension completes from its own
thread while other connections are served), the seed's AddHandler document runs a ".py" script
through python3 and adds its URL handler's header, and openssl s_client gets each site's own
certificate by its server name and the listener's without one.

Usage: http_isapi_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> <test extension>
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import requests

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, EXTENSION = sys.argv[1:6]
del sys.argv[1:6]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

HOST = "demo.example"
FILES_HOST = "files.demo.example"


def fields(body):
    """The test extension's page as a dict of its "name=value" lines."""
    out = {}
    for line in body.decode("latin-1").splitlines():
        name, _, value = line.partition("=")
        out[name] = value
    return out


class Extensions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-isapi")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.port, cls.tls_port = cls.stack.start_web((), "[Config]\nSET_NumWorkerThreads = 8\n", tls=True)
        bin_dir = os.path.join(cls.stack.home, "cgi-bin")
        os.makedirs(bin_dir, exist_ok=True)
        shutil.copy(EXTENSION, os.path.join(bin_dir, "test.so"))
        # A script that only the seed's handler ("exec: /usr/bin/python3") can run: no "#!" line,
        # not executable.
        with open(os.path.join(bin_dir, "hello.py"), "w") as f:
            f.write('import sys\nsys.stdout.write("Content-Type: text/plain\\r\\n\\r\\n")\n'
                    'sys.stdout.write("hello from python %d\\n" % sys.version_info[0])\n')
        os.chmod(os.path.join(bin_dir, "hello.py"), 0o644)
        cls.base = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def curl(self, path, *args):
        r = subprocess.run(["curl", "-sS", "-i", "--max-time", str(60 * SCALE), "-H", "Host: " + HOST] + list(args) +
                           [self.base + path], capture_output=True, timeout=120 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr)
        return harness.split_http_answer(r.stdout)

    def test_server_variables_and_headers_for_curl(self):
        status, headers, body = self.curl("/cgi-bin/test.so/some/path?vars=SERVER_NAME,HTTP_USER_AGENT,URL,"
                                          "REMOTE_ADDR,SCRIPT_NAME,QUERY_STRING,HTTP_X_NONE,SERVER_PORT,REQUEST_METHOD",
                                          "-A", "curl-for-the-extension")
        self.assertEqual(status, 200, body)
        self.assertIn(("X-Test-Extension", "yes"), headers)
        self.assertIn(("Content-Type", "text/plain"), headers)
        got = fields(body)
        self.assertEqual(got["method"], "GET")
        self.assertEqual(got["pathinfo"], "/some/path")
        self.assertEqual(got["var.SERVER_NAME"], HOST)
        self.assertEqual(got["var.HTTP_USER_AGENT"], "curl-for-the-extension")
        self.assertEqual(got["var.URL"], "/cgi-bin/test.so/some/path")
        self.assertEqual(got["var.REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(got["var.SCRIPT_NAME"], "/cgi-bin/test.so")
        self.assertEqual(got["var.QUERY_STRING"], got["query"])
        self.assertEqual(got["var.HTTP_X_NONE"], "(none)")
        self.assertEqual(got["var.SERVER_PORT"], str(self.port))
        self.assertEqual(got["var.REQUEST_METHOD"], "GET")

    def test_the_core_servers_address(self):
        # The program's own connection to the core server: coresrv on the stack's loopback port.
        status, _, body = self.curl("/cgi-bin/test.so?vars=MG_SERVER_IP,MG_SERVER_PORT")
        self.assertEqual(status, 200, body)
        got = fields(body)
        self.assertEqual(got["var.MG_SERVER_IP"], "127.0.0.1")
        self.assertEqual(got["var.MG_SERVER_PORT"], str(self.stack.core_port))

    def test_bodies_cookies_and_keep_alive_with_requests(self):
        with requests.Session() as s:
            r = s.post(self.base + "/cgi-bin/test.so", data=b"a=1&b=two", timeout=60 * SCALE,
                       headers={"Host": HOST, "Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(r.status_code, 200)
            got = fields(r.content)
            self.assertEqual(got["body"], "a=1&b=two")
            self.assertEqual(got["total"], "9")
            self.assertEqual(got["contenttype"], "application/x-www-form-urlencoded")
            r = s.get(self.base + "/cgi-bin/test.so?cookies", headers={"Host": HOST}, timeout=60 * SCALE)
            self.assertEqual(r.status_code, 201)
            self.assertEqual(r.reason, "Made Here")
            self.assertEqual(r.content, b"hello world!")
            self.assertEqual(r.headers["Content-Length"], "12")
            self.assertEqual(s.cookies.get("a"), "1")
            self.assertEqual(s.cookies.get("b"), "2")
            # Both answers came over one connection.
            r = s.get(self.base + "/cgi-bin/test.so?x", headers={"Host": HOST}, timeout=60 * SCALE)
            self.assertEqual(r.status_code, 200)

    def test_failures_of_the_extension(self):
        status, _, _ = self.curl("/cgi-bin/test.so?error")
        self.assertEqual(status, 500)
        status, _, _ = self.curl("/cgi-bin/test.so?status=77")
        self.assertEqual(status, 500)
        status, _, body = self.curl("/cgi-bin/test.so?raw")
        self.assertEqual((status, body), (299, b"raw body"))
        status, _, _ = self.curl("/cgi-bin/missing.so")
        self.assertEqual(status, 404)

    def test_a_pending_request_does_not_hold_other_connections(self):
        pending_ms = int(3000 * SCALE)
        with concurrent.futures.ThreadPoolExecutor(max_workers=9) as pool:
            start = time.monotonic()
            mark = os.path.join(self.tmp.name, "pending.mark")
            slow = pool.submit(requests.get, self.base + "/cgi-bin/test.so?pending=%d&mark=%s" % (pending_ms, mark),
                               headers={"Host": HOST}, timeout=60 * SCALE)
            # The request is pending in the gateway before the others start.
            harness.wait_for(lambda: os.path.exists(mark) or slow.done(), 20, "the pending request", SCALE)
            quick = [pool.submit(requests.get, self.base + "/index.html", headers={"Host": HOST}, timeout=60 * SCALE)
                     for _ in range(8)] + \
                    [pool.submit(requests.get, self.base + "/cgi-bin/test.so?n=%d" % i, headers={"Host": HOST},
                                 timeout=60 * SCALE) for i in range(8)]
            for q in quick:
                self.assertEqual(q.result().status_code, 200)
            quick_done = time.monotonic() - start
            self.assertFalse(slow.done(), "the pending request was answered before the others")
            r = slow.result()
            self.assertEqual(r.status_code, 200)
            self.assertEqual(fields(r.content)["query"], "pending=%d&mark=%s" % (pending_ms, mark))
            self.assertGreaterEqual(time.monotonic() - start, pending_ms / 1000.0 * 0.9)
            print("sixteen requests beside a pending one: %.3f s" % quick_done, file=sys.stderr)

    def test_the_seeds_python_handler(self):
        status, headers, body = self.curl("/cgi-bin/hello.py")
        self.assertEqual(status, 200, body)
        self.assertEqual(body, b"hello from python 3\n")

    def test_the_seeds_url_handler_adds_its_header(self):
        status, headers, body = self.curl("/readme.txt")
        self.assertEqual(status, 200, body)
        self.assertIn(("X-Demo-Handler", "readme"), headers)
        status, headers, _ = self.curl("/index.html")
        self.assertEqual(status, 200)
        self.assertNotIn("X-Demo-Handler", [h[0] for h in headers])

    def subject(self, *args):
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port] + list(args),
                           input=b"", capture_output=True, timeout=30 * SCALE)
        m = re.search(r"subject=.*CN ?= ?([^,/\s]+)", r.stdout.decode("latin-1"))
        self.assertTrue(m, r.stdout[-1500:])
        return m.group(1)

    def test_each_site_shows_its_own_certificate(self):
        self.assertEqual(self.subject("-servername", HOST), HOST)
        self.assertEqual(self.subject("-servername", FILES_HOST), FILES_HOST)
        # Host names compare without regard to case.
        self.assertEqual(self.subject("-servername", FILES_HOST.upper()), FILES_HOST)
        # The other host names of a site (not its domain names) choose its certificate too, as
        # they choose the site by the Host header: the seed's demo site serves "localhost".
        self.assertEqual(self.subject("-servername", "localhost"), HOST)
        self.assertEqual(self.subject("-servername", "LocalHost"), HOST)
        # No name, or one no site has: the listener's own certificate (the two sites share the
        # listener; it holds the certificate of one of them).
        default = self.subject("-noservername")
        self.assertIn(default, (HOST, FILES_HOST))
        self.assertEqual(self.subject("-servername", "unknown.example"), default)


if __name__ == "__main__":
    unittest.main()
