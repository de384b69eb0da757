#!/usr/bin/env python3
"""Web logins end to end: the gateway on the core-server stand-in, driven by curl (-u, cookie
jars), Python's requests (a Session) and raw sockets. A Basic login is made once and carried by
the "mgisac" cookie to later requests on other connections (the core server sees one login);
refused passwords count strikes until the address is blocked while other clients are served;
public requests share the public login; forged, cut and random cookies find no session; a login
ticket logs in once; a login dropped by the core server is not found again.

Usage: http_login_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import random
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

import requests
import urllib3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, SCALE, harness  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

TLS = ssl.create_default_context()
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE


class HTTPLogin(web_case.WebCase):
    PREFIX = "zaruvevu-login"
    SETTINGS = (
        # The second site offers TLS on its plain port ("Upgrade: TLS/1.0").
        "field 113 5006 1 long 4",
        # TLS 1.2 switched off for the secure sites: TLS 1.3 alone is offered.
        "field 114 2028 -1 short 1",
        # Access-log lines in the combined form, to follow a browser's requests.
        "field 114 2004 -1 short 2006", "field 114 2003 -1 short 2")
    # Its clients come from loopback addresses, which the program spares strikes and blocks
    # unless told otherwise.
    CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\nSET_BlockLoopback = 1\n[Debug]\nDBG_ICHTTP = 1\n"

    def test_a_basic_login_is_carried_by_its_cookie(self):
        jar = os.path.join(self.tmp.name, "jar.txt")
        before = self.logins("demo")
        # The client shows it keeps cookies (one of its own), so it is given the session's.
        rc, out, err = self.curl("-u", "demo:demo-pass", "-b", "mgislang=en", "-c", jar, self.base + "/Login/")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.status(out), 200, out[:400])
        key = self.session_cookie(out)
        self.assertIsNotNone(key, out[:600])
        self.assertIn("mgisac\t" + key, open(jar).read())
        # The site's pages as the logged-in user reaches them ("__WWW" at the start of the path).
        pages = [("/Login/__WWW/readme.txt", "\r\n\r\nThe public files of demo.example.\r\n"),
                 ("/Login/__WWW/docs/guide.txt", "\r\n\r\nHow to use the demo site.\r\n"),
                 ("/Login/__WWW/docs/", "<h1>Documents</h1>")]
        # Five more requests with the jar alone, each on a new connection: the same login.
        for i in range(5):
            path, want = pages[i % len(pages)]
            rc, out, err = self.curl("-b", jar, self.base + path)
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.status(out), 200, out[:400])
            self.assertIsNone(self.session_cookie(out))
            self.assertIn(want, out)
        harness.wait_for(lambda: self.logins("demo") >= before + 1, 10, "the login in the core server's log")
        self.assertEqual(self.logins("demo"), before + 1, "the cookie's requests logged in again")
        # A lower-case login path of a Basic login is sent to its proper name.
        rc, out, err = self.curl("-u", "demo:demo-pass", self.base + "/login/x.html")
        self.assertEqual(self.status(out), 301, out[:400])
        self.assertRegex(out, r"\r\nLocation: https://%s(:%d)?/Login/x\.html\r\n" % (re.escape(HOST), self.tls_port))

    def test_requests_session_keeps_its_login(self):
        before = self.logins("alice")
        with requests.Session() as s:
            # A cookie of the client's own shows that it keeps them.
            r = s.get(self.base + "/Login/", auth=("alice", "Wonder1and"), headers={"Host": HOST, "Cookie": "mgislang=en"},
                      timeout=20, verify=False)
            self.assertEqual(r.status_code, 200)
            self.assertRegex(s.cookies.get("mgisac") or "", r"^[0-9A-F]{16}$")
            for i in range(3):
                r = s.get(self.base + "/Login/__WWW/docs/guide.txt", headers={"Host": HOST}, timeout=20, verify=False)
                self.assertEqual(r.status_code, 200)
                self.assertIn("mgisac=", r.request.headers.get("Cookie", ""))
                self.assertNotIn("Authorization", r.request.headers)
        harness.wait_for(lambda: self.logins("alice") >= before + 1, 10, "alice's login")
        self.assertEqual(self.logins("alice"), before + 1)

    def test_forged_cut_and_random_cookies_find_no_session(self):
        rc, out, err = self.curl("-u", "bob:Builder42", "-b", "x=1", self.base + "/Login/")
        key = self.session_cookie(out)
        self.assertIsNotNone(key, out[:600])
        before = self.core_log().count("login of ")
        forged = [key[:15], key + "0", key[1:] + ("0" if key[0] != "0" else "1"), "0" * 16, "%016X" % (int(key, 16) ^ 1),
                  '"%s"' % key, "g" * 16, key[::-1] + "; mgisac=" + key]
        rng = random.Random(7)
        forged += ["%016X" % rng.getrandbits(64) for _ in range(300)]
        # Many cookies on kept-alive connections: each is refused with the browser's login.
        conn = socket.create_connection(("127.0.0.1", self.tls_port), timeout=20)
        conn = TLS.wrap_socket(conn)
        refused = 0
        try:
            f = conn.makefile("rb")
            for i, c in enumerate(forged):
                if i and i % 90 == 0:  # a connection serves a hundred requests at most
                    f.close()
                    conn.close()
                    conn = TLS.wrap_socket(socket.create_connection(("127.0.0.1", self.tls_port), timeout=20))
                    f = conn.makefile("rb")
                conn.sendall(("GET /Login/ HTTP/1.1\r\nHost: %s\r\nCookie: mgisac=%s\r\n\r\n" % (HOST, c)).encode("latin-1"))
                line = f.readline()
                length = 0
                while True:
                    h = f.readline()
                    if h in (b"\r\n", b""):
                        break
                    if h.lower().startswith(b"content-length:"):
                        length = int(h.split(b":")[1])
                if length:
                    f.read(length)
                else:
                    # A page of chunks (the login form comes as one).
                    while True:
                        size = int(f.readline().split(b";")[0], 16)
                        f.read(size + 2)
                        if size == 0:
                            break
                if line.startswith(b"HTTP/1.1 401"):
                    refused += 1
        finally:
            conn.close()
        self.assertEqual(refused, len(forged))
        self.assertEqual(self.core_log().count("login of "), before, "a forged cookie logged in")
        # The real key still serves.
        rc, out, err = self.curl("-b", "mgisac=" + key, self.base + "/Login/")
        self.assertEqual(self.status(out), 200, out[:400])

    def test_wrong_passwords_strike_until_the_address_is_blocked(self):
        # From an address of its own, so that the block leaves the other tests' clients alone.
        src = "127.0.0.%d" % (100 + os.getpid() % 100)
        for i in range(3):
            rc, out, err = self.curl("--interface", src, "-u", "dave:wrong%d" % i, self.base + "/Login/")
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.status(out), 401, out[:400])
            self.assertIn("WWW-authenticate: Basic", out)
        # Struck out: the next connection from there is turned away.
        rc, out, err = self.curl("--interface", src, "-u", "dave:Dave-Pass-9", self.base + "/Login/")
        self.assertNotEqual(self.status(out), 200, out[:400])
        # Other clients are served.
        rc, out, err = self.curl("-u", "dave:Dave-Pass-9", self.base + "/Login/")
        self.assertEqual(self.status(out), 200, out[:400])

    def test_an_honest_login_between_guesses_does_not_clear_them(self):
        # bob logs in after every second wrong password for alice, from one address: alice's
        # strikes stay, so the third one blocks the address.
        src = "127.0.0.%d" % (2 + os.getpid() % 90)
        answers = []
        for i in range(3):
            rc, out, err = self.curl("--interface", src, "-u", "alice:wrong%d" % i, self.base + "/Login/")
            self.assertEqual(rc, 0, err)
            answers.append(self.status(out))
            if i == 1:
                rc, out, err = self.curl("--interface", src, "-u", "bob:Builder42", self.base + "/Login/")
                self.assertEqual(self.status(out), 200, out[:400])
        self.assertEqual(answers, [401, 401, 401])
        # Struck out: neither alice nor bob is served from there now.
        for who in ("alice:Wonder1and", "bob:Builder42"):
            rc, out, err = self.curl("--interface", src, "-u", who, self.base + "/Login/")
            self.assertNotEqual(self.status(out), 200, out[:400])
        self.assertIn("refused: the address %s is blocked" % src, self.gateway_log())
        # bob from another address still logs in.
        rc, out, err = self.curl("-u", "bob:Builder42", self.base + "/Login/")
        self.assertEqual(self.status(out), 200, out[:400])

    def test_the_results_of_an_outbound_request_never_made(self):
        # A logged-in user's session has no outbound requests: asking for the results of one
        # answers 404, and the gateway serves on.
        for path in ("/Login/__HTTPClient/00000001", "/Login/__HTTPClient/FFFFFFFF"):
            rc, out, err = self.curl("-u", "bob:Builder42", self.base + path)
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.status(out), 404, out[:400])
        # The session and the gateway live on.
        rc, out, err = self.curl("-u", "bob:Builder42", self.base + "/Login/")
        self.assertEqual(self.status(out), 200, out[:400])

    @staticmethod
    def read_answer(f):
        """Status and head of one answer read from a socket file, its body consumed; status 0
        when the connection ended first."""
        line = f.readline()
        m = re.match(rb"HTTP/1\.[01] (\d{3})", line)
        if not m:
            return 0, b""
        head = line
        length = 0
        chunked = False
        while True:
            h = f.readline()
            if not h:
                return 0, head
            head += h
            if h in (b"\r\n", b"\n"):
                break
            name, _, value = h.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
            elif name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
                chunked = True
        if chunked:
            while True:
                size = int(f.readline().split(b";")[0], 16)
                f.read(size + 2)
                if size == 0:
                    break
        else:
            f.read(length)
        return int(m.group(1)), head

    def test_a_thousand_wrong_login_forms(self):
        # 1,000 login forms with wrong passwords from one address, on eight kept-alive
        # connections at once. The strike rules: three refused logins within a minute block the
        # address, so only the first few forms reach the core server (a few more may be on their
        # way there on the other connections when the block begins); every later form is turned
        # away without a login: refused with 403 and its connection closed, on a connection opened
        # before the block and on a new one alike (which is told why before the close). Meanwhile and
        # afterwards the gateway serves everyone else, the right password from that address is
        # refused while the block lasts, and from any other address it logs in.
        src = "127.0.1.%d" % (10 + os.getpid() % 200)
        connections, total, limit = 8, 1000, 3
        refused_before = self.core_log().count('login refused for "dave"')
        counts = {"refused": 0, "blocked": 0, "turned away": 0, "other": []}
        lock = threading.Lock()
        sent = iter(range(total))

        def form(i):
            body = "userid=dave&password=wrong-%d" % i
            return ("POST /Login HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: %d\r\n\r\n%s" % (HOST, len(body), body)).encode()

        def client():
            conn = f = None
            for i in sent:
                status = 0
                try:
                    if conn is None:
                        raw = socket.create_connection(("127.0.0.1", self.tls_port), timeout=30 * SCALE,
                                                       source_address=(src, 0))
                        conn = TLS.wrap_socket(raw, server_hostname=HOST)
                        f = conn.makefile("rb")
                    conn.sendall(form(i))
                    status, head = self.read_answer(f)
                except (OSError, ValueError):
                    status = 0
                if status in (0, 403):
                    # The connection was closed or refused: turned away; the next form tries a
                    # new one.
                    if conn is not None:
                        conn.close()
                    conn = f = None
                with lock:
                    if status == 401:
                        counts["refused"] += 1
                    elif status == 403:
                        counts["blocked"] += 1
                    elif status == 0:
                        counts["turned away"] += 1
                    else:
                        counts["other"].append(status)
            if conn is not None:
                conn.close()

        threads = [threading.Thread(target=client) for _ in range(connections)]
        for t in threads:
            t.start()
        # While the forms go in, another client is served.
        rc, out, err = self.curl("-u", "bob:Builder42", self.base + "/Login/__WWW/readme.txt")
        self.assertEqual(self.status(out), 200, out[:400])
        for t in threads:
            t.join(timeout=600 * SCALE)
            self.assertFalse(t.is_alive(), "a client of the forms still runs")
        self.assertEqual(counts["other"], [], "answers other than 401, 403 or a closed connection")
        self.assertEqual(counts["refused"] + counts["blocked"] + counts["turned away"], total)
        def reached():
            return self.core_log().count('login refused for "dave"') - refused_before
        harness.wait_for(lambda: reached() >= counts["refused"], 10, "the refusals in the core server's log")
        reached = reached()
        self.assertGreaterEqual(reached, limit, "the strikes before the block")
        self.assertLessEqual(reached, limit + connections - 1, "wrong passwords reached the core server after the block")
        self.assertEqual(counts["refused"], reached)
        # The forms after the block are refused with 403, not met by a silent close: each
        # connection open at the block once, each new one at once.
        self.assertGreater(counts["blocked"], connections)
        # The right password from the blocked address: refused, without a login.
        logins = self.logins("dave")
        try:
            raw = socket.create_connection(("127.0.0.1", self.tls_port), timeout=30 * SCALE, source_address=(src, 0))
            conn = TLS.wrap_socket(raw, server_hostname=HOST)
            body = "userid=dave&password=Dave-Pass-9"
            conn.sendall(("POST /Login HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: %d\r\n\r\n%s" % (HOST, len(body), body)).encode())
            status, head = self.read_answer(conn.makefile("rb"))
            conn.close()
        except OSError:
            status = 0
        self.assertEqual(status, 403, "a blocked address was served, or not told why")
        # From another address the right password logs in, and the gateway answers at once.
        rc, out, err = self.curl("-u", "dave:Dave-Pass-9", self.base + "/Login/__WWW/readme.txt")
        self.assertEqual(self.status(out), 200, out[:400])
        harness.wait_for(lambda: self.logins("dave") >= logins + 1, 10, "dave's login")

    def test_public_requests_share_the_public_login(self):
        # The public login is the gateway's own account on a connection flagged public: made by
        # the first public request, shared by the next ones.
        def fetch(i):
            rc, out, err = self.curl(self.plain + ("/readme.txt", "/docs/guide.txt", "/")[i % 3])
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.status(out), 200, out[:400])
            self.assertNotIn("Set-Cookie: mgisac", out)
        # (An earlier request may have made it: the login form is shown under the public login.)
        before = self.logins("zaruvevu")
        fetch(0)
        harness.wait_for(lambda: self.logins("zaruvevu") >= max(before, 1), 10, "the public login")
        after = self.logins("zaruvevu")
        for i in range(1, 6):
            fetch(i)
        self.assertEqual(self.logins("zaruvevu"), after, "a public request logged in again")

    def upgrade_request(self, host):
        """A GET asking for the TLS upgrade on the plain port, with a second request sent in clear
        behind it; the socket and the head of the first answer."""
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        raw.sendall(("GET / HTTP/1.1\r\nHost: %s\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n"
                     "GET /smuggled.html HTTP/1.1\r\nHost: %s\r\n\r\n" % (host, host)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = raw.recv(1)
            self.assertTrue(chunk, head)
            head += chunk
        return raw, head

    def test_upgrade_to_tls_where_the_site_offers_it(self):
        # The site that offers it answers 101, the handshake follows on the same connection and
        # the request is answered over TLS. Bytes sent in clear behind the head are dropped,
        # never read as a request that came over TLS.
        for host in ("files.demo.example", "Files.Demo.Example."):
            with self.subTest(host=host):
                raw, head = self.upgrade_request(host)
                self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
                self.assertIn(b"\r\nUpgrade: TLS/1.0", head)
                tls = TLS.wrap_socket(raw, server_hostname="files.demo.example")
                tls.sendall(("GET /notes.txt HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
                got = b""
                while True:
                    chunk = tls.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                tls.close()
                text = got.decode("latin-1")
                self.assertEqual(re.findall(r"HTTP/1\.1 (\d{3})", text), ["200", "200"], text)
                self.assertIn("<h1>files.demo.example</h1>", text)
                self.assertIn("Files of the second site.\r\n", text)
                self.assertNotIn("smuggled", text)
        # The site that does not offer it answers in clear.
        raw, head = self.upgrade_request(HOST)
        raw.close()
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)

    def test_a_protocol_switched_off_is_not_offered(self):
        def handshake(version):
            r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port, "-servername", HOST,
                                version], input=b"", capture_output=True, timeout=30 * SCALE)
            return r.returncode == 0 and b"BEGIN CERTIFICATE" in r.stdout
        self.assertFalse(handshake("-tls1_2"))
        self.assertTrue(handshake("-tls1_3"))
        # testssl.sh's survey of the protocols takes minutes: run when asked for.
        if os.environ.get("ZR_TESTSSL"):
            r = subprocess.run(["testssl", "--quiet", "--color", "0", "-p", "127.0.0.1:%d" % self.tls_port],
                               capture_output=True, text=True, timeout=900)
            self.assertRegex(r.stdout, r"TLS 1\.2\s+not offered", r.stdout[-2000:])
            self.assertRegex(r.stdout, r"TLS 1\.3\s+offered", r.stdout[-2000:])
            for old in ("SSLv2", "SSLv3", "TLS 1 ", "TLS 1.1"):
                self.assertRegex(r.stdout, re.escape(old) + r"\s*not offered", r.stdout[-2000:])

    def test_chromium_follows_the_redirect_chain_into_the_login(self):
        # A plain request for the login space goes to the secure twin, which shows a browser the
        # login form; headless chromium follows the chain to it.
        profile = tempfile.mkdtemp(dir=self.tmp.name)
        self.stack.wait_monitor_open()
        r = subprocess.run(web_case.browser.command(profile, "--host-resolver-rules=MAP demo.example 127.0.0.1",
                            "--dump-dom", "http://demo.example:%d/Login" % self.port),
                           capture_output=True, text=True, timeout=120 * SCALE)
        def lines():
            answer = self.stack.set("monitor-log 1000")
            return [l for l in answer.split("\t")[1:] if "HeadlessChrome" in l]
        try:
            harness.wait_for(lambda: len(lines()) >= 1, 20, "chromium's request in the access log")
        except AssertionError:
            self.fail("%r\n%s" % (lines(), r.stderr[-2000:]))
        got = lines()
        self.assertRegex(got[0], r'"GET https?://demo\.example:\d+/Login HTTP/1\.1" 301 ')
        # The login form's own request is not written to the access log; chromium shows the form.
        self.assertRegex(r.stdout, r'<form [^>]*method="post" action="/Login"')

    def test_a_ticket_logs_in_once(self):
        # A login ticket of the core server in the URL: one login, carried on by the session's
        # cookie; the same ticket presented again is refused without reaching the core server,
        # and a ticket the core server never handed out is refused by it.
        answer = self.stack.set("ticket demo")
        self.assertTrue(answer.startswith("ok "), answer)
        ticket = answer[3:].strip()
        before = self.logins("demo")
        rc, out, err = self.curl(self.base + "/Login/?mgticket=" + ticket)
        self.assertEqual(rc, 0, err)
        # The session goes on below its key (the ticket is not repeated) and by its cookie.
        self.assertEqual(self.status(out), 302, out[:400])
        key = self.session_cookie(out)
        self.assertIsNotNone(key, out[:600])
        self.assertRegex(out, r"\r\nLocation: https://%s(:\d+)?/Login%s/\r\n" % (re.escape(HOST), key))
        harness.wait_for(lambda: self.logins("demo") >= before + 1, 10, "the ticket's login")
        for i in range(2):
            rc, out, err = self.curl(self.base + "/Login/?mgticket=" + ticket)
            self.assertEqual(self.status(out), 401, out[:400])
        rc, out, err = self.curl("-b", "mgisac=" + key, self.base + "/Login/__WWW/readme.txt")
        self.assertEqual(self.status(out), 200, out[:400])
        self.assertEqual(self.logins("demo"), before + 1, "the ticket logged in twice")
        self.assertNotIn("ticket already used", self.core_log(), "the second use reached the core server")
        # The gateway refused the second use itself, and its log does not carry the ticket.
        harness.wait_for(lambda: "ticket already used" in self.gateway_log(), 10,
                         "the gateway's refusal of the spent ticket")
        self.assertFalse(ticket in self.gateway_log(), "the spent ticket is in the gateway's log")
        # (From an address of its own: the refusal counts a strike against it.)
        src = "127.0.0.%d" % (200 + os.getpid() % 50)
        rc, out, err = self.curl("--interface", src, self.base + "/Login/?mgticket=" + "0" * 32)
        self.assertEqual(self.status(out), 401, out[:400])
        harness.wait_for(lambda: "unknown ticket" in self.core_log(), 10, "the unknown ticket's refusal")

    def test_a_login_dropped_by_the_core_server_leaves_the_others_served(self):
        # carol is an administrator: her login is taken over TLS.
        rc, out, err = self.curl("-u", "carol:Secret-7", "-b", "x=1", self.base + "/Login/")
        self.assertEqual(self.status(out), 200, out[:400])
        key = self.session_cookie(out)
        self.assertIsNotNone(key)
        rc, out, err = self.curl("-b", "mgisac=" + key, self.base + "/Login/__WWW/docs/guide.txt")
        self.assertEqual(self.status(out), 200, out[:400])
        self.assertTrue(self.stack.set("drop carol").startswith("ok"))
        # The session ended with the core server's login: once the gateway has read the end, her
        # cookie finds nothing (it was answered 200 on a silent new login made from the session's
        # stored password).
        def refused():
            rc, out, err = self.curl("-b", "mgisac=" + key, self.base + "/Login/__WWW/readme.txt")
            return self.status(out) == 401
        harness.wait_for(refused, 10, "the dropped session's cookie refused")
        rc, out, err = self.curl("-b", "mgisac=" + key, self.base + "/Login/__WWW/readme.txt")
        self.assertEqual(self.status(out), 401, out[:400])
        # Her password logs in again, and other users are served.
        rc, out, err = self.curl("-u", "carol:Secret-7", self.base + "/Login/")
        self.assertEqual(self.status(out), 200, out[:400])
        rc, out, err = self.curl("-u", "bob:Builder42", self.base + "/Login/")
        self.assertEqual(self.status(out), 200, out[:400])

    def test_z_the_core_server_stopped_mid_request(self):
        # (Last by its name: the core server goes away and comes back.) Replies are held back,
        # so a login's request waits for the user's preferences; the core server is stopped
        # under it. The request is still answered, logins and public pages made while the core
        # server is away are refused with 500, and once it is back everything is served again.
        # alice's login may be pooled from an earlier test: the core server ends it first, so that
        # the held request makes a login of its own (once her cookie finds nothing, the gateway
        # has let the old one go).
        rc, out, err = self.curl("-u", "alice:Wonder1and", "-b", "x=1", self.base + "/Login/")
        self.assertEqual(self.status(out), 200, out[:400])
        old = self.session_cookie(out)
        self.assertIsNotNone(old, out[:600])
        self.assertTrue(self.stack.set("drop alice").startswith("ok"))

        def let_go():
            rc, out, err = self.curl("-b", "mgisac=" + old, self.base + "/Login/__WWW/readme.txt")
            return self.status(out) == 401
        harness.wait_for(let_go, 10, "alice's dropped login let go")
        self.stack.set("silent on")
        before = self.logins("alice")
        held = subprocess.Popen(["curl", "-sS", "-i", "-k", "--max-time", str(60 * SCALE), "-H", "Host: " + HOST,
                                 "-u", "alice:Wonder1and", "-b", "x=1", self.base + "/Login/__WWW/docs/guide.txt"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            harness.wait_for(lambda: self.logins("alice") > before, 20, "alice's login")
            self.stack.kill_core()
            out, err = held.communicate(timeout=90 * SCALE)
        finally:
            if held.poll() is None:
                held.kill()
                held.communicate()
        text = out.decode("latin-1")
        self.assertEqual(held.returncode, 0, err)
        self.assertRegex(text, r"^HTTP/1\.1 \d{3} ", text[:400])
        key = self.session_cookie(text)
        # The core server away: try again later (503), for a login and for the public login.
        rc, out, err = self.curl("-u", "bob:Builder42", self.base + "/Login/")
        self.assertEqual(self.status(out), 503, out[:400])
        # (A public file no request has asked for yet: one in the object cache would need no core server.)
        rc, out, err = self.curl(self.plain + "/logo.png")
        self.assertEqual(self.status(out), 503, out[:400])
        self.assertEqual(self.stack.start_core(port=self.stack.core_port), self.stack.core_port)

        def served(*args):
            rc, out, err = self.curl(*args)
            return self.status(out) == 200
        harness.wait_for(lambda: served("-u", "alice:Wonder1and", self.base + "/Login/"), 60, "alice served again")
        harness.wait_for(lambda: served(self.plain + "/logo.png"), 60, "public pages served again")
        if key:
            # The held request's session went with the core server's connection.
            rc, out, err = self.curl("-b", "mgisac=" + key, self.base + "/Login/__WWW/readme.txt")
            self.assertEqual(self.status(out), 401, out[:400])


if __name__ == "__main__":
    unittest.main()
