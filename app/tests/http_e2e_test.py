#!/usr/bin/env python3
"""The web road end to end, as the README starts it (bash scripts/run.sh on a temporary folder and
free ports, nothing changed by hand): curl fetches the seed's public index and 5 MB file byte for
byte (sha256), a range (206) and the gzip-compressed index (equal to the plain one), and makes 100
requests on one connection (one TCP connection in curl's trace); demo logs in by Basic, by Digest
(curl --digest and requests' HTTPDigestAuth), by the login form with its cookie and by OAuth 1
(requests-oauthlib) and reads the home page each time; a wrong password is refused and counted by
the core server. The run command's CGI program answers GET and POST with its CGI/1.1 environment,
never the password, and runs nothing of a hostile query. Over HTTPS openssl s_client sees each
site's certificate, verified with its authority; testssl.sh finds no protocol below TLS 1.2; headless
chromium shows demo's page and its screenshot is not blank. coresrv's "monitor-log" holds one
access-log line per request made, with its status. The README's web lines run as written. No
crash file is left.

Usage: http_e2e_test.py <source folder> <build folder>
"""
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

SOURCE_ARG, BUILD_ARG = sys.argv[1:3]
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "app", "tests"))
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "scripts", "testlib"))
import browser  # noqa: E402
import mail_e2e_test as road  # noqa: E402  (takes the two arguments)

import requests  # noqa: E402
import urllib3  # noqa: E402
import urllib3.util.connection  # noqa: E402
from requests.auth import HTTPDigestAuth  # noqa: E402

try:
    from requests_oauthlib import OAuth1Session
except ImportError:
    OAuth1Session = None
try:
    from PIL import Image
except ImportError:
    Image = None

harness = road.harness
SCALE = road.SCALE
urllib3.disable_warnings()

# The services' places after ZR_PORT_BASE (scripts/run.sh).
HTTP, HTTPS = 11, 12
HOST, FILES_HOST = "demo.example", "files.demo.example"
USER, PASSWORD = "demo", "demo-pass"
HOME_PAGE = b"<html><body><h1>Demo's home page</h1></body></html>\r\n"
# The seed's texts end their lines with CR LF.
INDEX = (b"<html><head><title>Demo site</title></head><body>\r\n<h1>demo.example</h1>\r\n"
         b"<p><a href=\"readme.txt\">readme</a> <a href=\"big.bin\">5 MB</a> <img src=\"logo.png\" alt=\"logo\"> "
         b"<a href=\"docs\">docs</a></p>\r\n</body></html>\r\n")
# The seed's "pattern N": N bytes, each its offset modulo 251.
BIG = bytes(i % 251 for i in range(5 << 20))
OAUTH_KEY, OAUTH_SECRET = "demo-consumer-key", "demo-consumer-secret"
CALLBACK = "http://client.example/cb"

# The seed's sites by their names: this process's connections to them go to the loopback address
# (an OAuth client signs the name and port it uses).
_create = urllib3.util.connection.create_connection


def _resolve_sites(address, *args, **kwargs):
    host, port = address
    return _create(("127.0.0.1" if host in (HOST, FILES_HOST) else host, port), *args, **kwargs)


urllib3.util.connection.create_connection = _resolve_sites


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


def sha(data):
    return hashlib.sha256(data).hexdigest()


class WebRun(road.Road):
    """The run command as the README gives it: the seed's refusal of logins in clear kept; start()
    also waits for the web listeners and the gateway's monitor object, through which the
    access-log lines reach coresrv."""

    def __init__(self, folder):
        super().__init__(folder, clear_logins=False, verbose=True)

    def start(self, attempts=5):
        super().start(attempts)
        for place in (HTTP, HTTPS):
            wait_for(lambda: harness.listening(self.port(place)), 60, "the web listener at %d" % self.port(place))
        wait_for(lambda: "the gateway opened its monitor object" in self.log(), 60, "the gateway's monitor object")

    def control(self, line):
        return harness.control(os.path.join(self.folder, "coresrv.ctl"), line)

    def ca(self, name="server"):
        return os.path.join(self.folder, "coresrv-data", "ca.%s.pem" % name)

    def plain(self, path=""):
        return "http://localhost:%d%s" % (self.port(HTTP), path)

    def secure(self, path="", host="localhost"):
        return "https://%s:%d%s" % (host, self.port(HTTPS), path)

    def access_lines(self, needle):
        """The access-log lines coresrv keeps that hold needle (backslashes shown as \\x5C)."""
        answer = self.control("monitor-log 1000")
        assert answer.startswith("ok "), answer
        return [l for l in answer.split("\t")[1:] if needle in l]

    def refusals(self, user):
        return self.log().count('login refused for "%s"' % user)


def curl(*args, timeout=120):
    """curl's exit code, output and error text."""
    r = subprocess.run(["curl", "-sS", "--max-time", str(int(60 * SCALE))] + list(args), capture_output=True,
                       timeout=timeout * SCALE)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def head_and_body(raw):
    """The last head and the body of curl -i output (a 401 before a Digest answer comes first)."""
    heads = []
    while raw.startswith(b"HTTP/"):
        head, _, raw = raw.partition(b"\r\n\r\n")
        heads.append(head.decode("latin-1"))
    return heads, raw


def status_of(head):
    return int(head.split(" ", 2)[1])


class RunCase(unittest.TestCase):
    """One run command for the class; at its end the run stops cleanly with no crash file and no
    sanitizer report."""
    PREFIX = "zaruvevu-http-e2e"

    @classmethod
    def setUpClass(cls):
        for tool in ("curl", "openssl", "socat"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed")
        cls.tmp = tempfile.TemporaryDirectory(prefix=cls.PREFIX)
        cls.run_ = WebRun(os.path.join(cls.tmp.name, "run"))
        os.makedirs(cls.run_.folder)
        try:
            cls.run_.start()
        except BaseException:
            cls.run_.stop()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.run_.stop()
            crashes = road.crash_files(cls.run_.folder)
            reports = cls.run_.sanitizer_reports()
            if crashes or reports:
                raise AssertionError("crash files %r, sanitizer reports %r" % (crashes, reports[:10]))
            if "Zirodozi Riravove shutting down." not in cls.run_.log():
                raise AssertionError("the gateway did not stop in order:\n" + cls.run_.log()[-3000:])
        finally:
            cls.tmp.cleanup()

    def setUp(self):
        self.run = self.run_
        # Each test's requests carry an agent of their own, to find their access-log lines.
        self.agent = "e2e-%s" % uuid.uuid4().hex[:12]

    def work(self, name):
        """A scratch folder of the test."""
        path = os.path.join(self.tmp.name, name + "-" + self.agent)
        os.makedirs(path)
        return path


class WebRoad(RunCase):
    """Files, connections, logins and the CGI program against one run."""

    def test_public_files_ranges_and_compression(self):
        rc, out, err = curl("-A", self.agent, "-i", self.run.plain("/"))
        self.assertEqual(rc, 0, err)
        heads, body = head_and_body(out)
        self.assertEqual(status_of(heads[-1]), 200, heads)
        self.assertEqual(sha(body), sha(INDEX))
        # The 5 MB file byte for byte, written by curl itself.
        path = os.path.join(self.work("files"), "big.bin")
        rc, out, err = curl("-A", self.agent, "-o", path, "-w", "%{http_code}", self.run.plain("/big.bin"))
        self.assertEqual((rc, out), (0, b"200"), err)
        with open(path, "rb") as f:
            self.assertEqual(sha(f.read()), sha(BIG))
        # Ranges: from the middle, the last bytes, to the end.
        for spec, first, last in (("1000-1999", 1000, 1999), ("-300", len(BIG) - 300, len(BIG) - 1),
                                  ("5242000-", 5242000, len(BIG) - 1)):
            with self.subTest(range=spec):
                rc, out, err = curl("-A", self.agent, "-i", "-r", spec, self.run.plain("/big.bin"))
                self.assertEqual(rc, 0, err)
                heads, body = head_and_body(out)
                self.assertEqual(status_of(heads[-1]), 206, heads)
                self.assertIn("\r\nContent-Range: bytes %d-%d/%d" % (first, last, len(BIG)), heads[-1] + "\r\n")
                self.assertEqual(body, BIG[first:last + 1])
        # --compressed: the answer came gzip-encoded, and curl's decoding of it is the plain index.
        rc, out, err = curl("-A", self.agent, "-i", "--compressed", self.run.plain("/"))
        self.assertEqual(rc, 0, err)
        heads, body = head_and_body(out)
        self.assertRegex(heads[-1], r"(?i)\r\nContent-Encoding: gzip(\r\n|$)")
        self.assertEqual(body, INDEX)
        # The gzip stream itself, undone by Python's gzip.
        rc, out, err = curl("-A", self.agent, "-i", "-H", "Accept-Encoding: gzip", self.run.plain("/"))
        heads, body = head_and_body(out)
        self.assertRegex(heads[-1], r"(?i)\r\nContent-Encoding: gzip(\r\n|$)")
        self.assertEqual(gzip.decompress(body), INDEX)
        self.assertNotEqual(body, INDEX)

    def test_a_hundred_requests_keep_one_connection(self):
        trace = os.path.join(self.work("trace"), "trace.txt")
        out = os.path.join(os.path.dirname(trace), "out.txt")
        urls = [self.run.plain(("/readme.txt", "/docs/guide.txt", "/")[i % 3]) for i in range(100)]
        rc, _, err = curl("-A", self.agent, "--trace-ascii", trace, "-o", out, "-w", "%{http_code} %{num_connects}\n",
                          *urls, timeout=300)
        self.assertEqual(rc, 0, err)
        with open(trace, "rb") as f:
            text = f.read().decode("latin-1")
        self.assertEqual(len(re.findall(r"== Info: Connected to ", text)), 1, "new connections in curl's trace")
        self.assertEqual(len(re.findall(r"== Info: Re-using existing connection", text)), 99)
        self.assertEqual(len(re.findall(r"\n0000: HTTP/1\.1 200 OK", text)), 100)

    def home_page(self, session, **kw):
        r = session.get(self.run.secure("/Login/~demo/"), verify=self.run.ca(), allow_redirects=False,
                        headers={"User-Agent": self.agent}, timeout=60 * SCALE, **kw)
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(r.content, HOME_PAGE)
        return r

    def test_demo_logs_in_by_every_method(self):
        page = self.run.secure("/Login/~demo/")
        for how in (["-u", "%s:%s" % (USER, PASSWORD)], ["--digest", "-u", "%s:%s" % (USER, PASSWORD)]):
            with self.subTest(curl=how[0]):
                rc, out, err = curl("-A", self.agent, "--cacert", self.run.ca(), "-i", *how, page)
                self.assertEqual(rc, 0, err)
                heads, body = head_and_body(out)
                self.assertEqual(status_of(heads[-1]), 200, heads)
                self.assertEqual(body, HOME_PAGE, (heads, body))
                if how[0] == "--digest":
                    self.assertEqual([status_of(h) for h in heads], [401, 200])
                    self.assertIn("Authentication-Info: ", heads[-1])
        with self.subTest("requests' HTTPDigestAuth"):
            with requests.Session() as s:
                r = self.home_page(s, auth=HTTPDigestAuth(USER, PASSWORD))
                # The challenge first, then the answer to it.
                self.assertEqual([h.status_code for h in r.history], [401])
                self.assertTrue(r.request.headers["Authorization"].startswith("Digest "), r.request.headers)
        with self.subTest("the login form"):
            with requests.Session() as s:
                # A cookie of the client's own shows that it keeps cookies: the session's comes back.
                s.cookies.set("mgislang", "en")
                r = s.post(self.run.secure("/Login"), data={"userid": USER, "password": PASSWORD},
                           verify=self.run.ca(), allow_redirects=False, headers={"User-Agent": self.agent},
                           timeout=60 * SCALE)
                self.assertEqual(r.status_code, 302, r.text[:300])
                self.assertRegex(s.cookies.get("mgisac") or "", r"^[0-9A-F]{16}$")
                r = self.home_page(s)
                self.assertNotIn("Authorization", r.request.headers)
                self.assertIn("mgisac=", r.request.headers["Cookie"])
        with self.subTest("OAuth 1"):
            if OAuth1Session is None:
                self.skipTest("python3-requests-oauthlib is not installed")
            site = self.run.secure(host=HOST)
            oauth = OAuth1Session(OAUTH_KEY, client_secret=OAUTH_SECRET, callback_uri=CALLBACK)
            self.addCleanup(oauth.close)
            oauth.verify = self.run.ca()
            oauth.trust_env = False
            oauth.headers["User-Agent"] = self.agent
            tokens = oauth.fetch_request_token(site + "/__OAuth/Initiate")
            # The user's part: the login form on the token's login page, sent on to the callback.
            r = requests.post(oauth.authorization_url(site + "/__OAuth/Login"),
                              data={"userid": USER, "password": PASSWORD}, verify=self.run.ca(),
                              allow_redirects=False, headers={"User-Agent": self.agent}, timeout=60 * SCALE)
            self.assertEqual(r.status_code, 302, r.text[:300])
            location = r.headers["Location"]
            self.assertTrue(location.startswith(CALLBACK + "?oauth_token=" + tokens["oauth_token"]), location)
            oauth.parse_authorization_response(location)
            oauth.fetch_access_token(site + "/__OAuth/Validate")
            r = oauth.get(site + "/Login/~demo/", allow_redirects=False)
            self.assertEqual(r.status_code, 200, r.text[:300])
            self.assertEqual(r.content, HOME_PAGE)
            auth = r.request.headers["Authorization"]
            self.assertTrue((auth.decode() if isinstance(auth, bytes) else auth).startswith("OAuth "), auth)

    def test_a_wrong_password_is_refused_and_counted(self):
        page = self.run.secure("/Login/~demo/")
        before = self.run.refusals(USER)
        # From a loopback address of its own: the strike counts against that address alone.
        source = "127.0.0.%d" % (100 + os.getpid() % 100)
        rc, out, err = curl("-A", self.agent, "--interface", source, "--cacert", self.run.ca(), "-i", "-u",
                            "%s:not-the-password" % USER, page)
        self.assertEqual(rc, 0, err)
        heads, body = head_and_body(out)
        self.assertEqual([status_of(h) for h in heads], [401])
        self.assertNotIn(HOME_PAGE, body)
        self.assertIn("WWW-authenticate: Basic", heads[0])
        wait_for(lambda: self.run.refusals(USER) >= before + 1, 30, "the core server's refusal")
        self.assertEqual(self.run.refusals(USER), before + 1)
        # The access log names the refused user with its 401.
        lines = wait_for(lambda: self.run.access_lines('"%s"' % self.agent), 30, "the refusal's access-log line")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r'^zaruvevu: %s - demo \[[^]]+\] "GET %s HTTP/1\.1" 401 \d+ ' %
                         (re.escape(source), re.escape(page)))
        # The right password from there still logs in (one strike does not block).
        rc, out, err = curl("-A", self.agent, "--interface", source, "--cacert", self.run.ca(), "-u",
                            "%s:%s" % (USER, PASSWORD), page)
        self.assertEqual((rc, out), (0, HOME_PAGE), err)

    def test_one_login_serves_its_user_at_other_addresses(self):
        # demo's pooled login serves demo's requests from two addresses in turn: each request
        # reads the home page, none an answer meant for another.
        page = self.run.secure("/Login/~demo/")
        other = "127.0.0.%d" % (2 + os.getpid() % 90)
        for i in range(30):
            source = ("127.0.0.1", other)[i % 2]
            with self.subTest(request=i, source=source):
                rc, out, err = curl("-A", self.agent, "--interface", source, "--cacert", self.run.ca(), "-i", "-u",
                                    "%s:%s" % (USER, PASSWORD), page)
                self.assertEqual(rc, 0, err)
                heads, body = head_and_body(out)
                self.assertEqual((status_of(heads[-1]), body), (200, HOME_PAGE), heads)

    def cgi(self, *args, path="/cgi-bin/env.py", base=None):
        rc, out, err = curl("-A", self.agent, "-i", *args, (base or self.run.plain)(path))
        self.assertEqual(rc, 0, err)
        heads, body = head_and_body(out)
        self.assertEqual(status_of(heads[-1]), 200, heads)
        self.assertRegex(heads[-1], r"\r\nContent-Type: text/plain")
        env = dict(l.split("=", 1) for l in body.decode("latin-1").splitlines() if "=" in l)
        return env

    def test_the_cgi_program(self):
        env = self.cgi(path="/cgi-bin/env.py?who=me&x=1")
        self.assertEqual(env["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(env["REQUEST_METHOD"], "GET")
        self.assertEqual(env["QUERY_STRING"], "who=me&x=1")
        self.assertEqual(env["SCRIPT_NAME"], "/cgi-bin/env.py")
        env = self.cgi("--data-binary", "a=1&b=two")
        self.assertEqual(env["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(env["REQUEST_METHOD"], "POST")
        self.assertEqual(env["CONTENT_LENGTH"], "9")
        self.assertEqual(env["CONTENT_TYPE"], "application/x-www-form-urlencoded")
        # With credentials over TLS the program learns the user, never the password.
        for args in ([], ["--data-binary", "p=1"]):
            with self.subTest(args=args):
                env = self.cgi("--cacert", self.run.ca(), "-u", "%s:%s" % (USER, PASSWORD), *args,
                               base=self.run.secure)
                self.assertNotIn("REMOTE_USERPASS", env)
                self.assertNotIn(PASSWORD, "\n".join("%s=%s" % kv for kv in env.items()))
                self.assertEqual(env["HTTPS"].lower(), "on")

    def test_a_hostile_query_runs_nothing(self):
        marker = os.path.join(self.work("cgi"), "ran")
        for query in (";id", "a=1;id", "%3Bid", ";touch%20" + marker, "$(touch%20" + marker + ")",
                      "`touch%20" + marker + "`", "x|touch%20" + marker, "&&touch+" + marker):
            with self.subTest(query=query):
                env = self.cgi(path="/cgi-bin/env.py?" + query)
                self.assertEqual(env["REQUEST_METHOD"], "GET")
                self.assertIn("QUERY_STRING", env)
                # No output of id(1), and nothing made by a shell.
                text = "\n".join("%s=%s" % kv for kv in env.items())
                self.assertNotRegex(text, r"uid=\d+\(")
                self.assertFalse(os.path.exists(marker), "a command of the query ran")

    def test_one_access_log_line_per_request(self):
        # Requests of every kind, each (curl run) with an agent of its own; the statuses each
        # should leave in the log, in order.
        page = self.run.secure("/Login/~demo/")
        ca = ["--cacert", self.run.ca()]
        cases = [
            (["-o", os.devnull, self.run.plain("/readme.txt")], [200]),
            (["-o", os.devnull, "-r", "0-99", self.run.plain("/big.bin")], [206]),
            (["-o", os.devnull, "--compressed", self.run.plain("/")], [200]),
            (["-o", os.devnull, self.run.plain("/no-such-file.txt")], [404]),
            (["-o", os.devnull, self.run.plain("/docs")], [301]),
            (["-o", os.devnull, "-I", self.run.plain("/readme.txt")], [200]),
            (["-o", os.devnull] + ca + ["-u", "%s:%s" % (USER, PASSWORD), page], [200]),
            (["-o", os.devnull] + ca + ["--digest", "-u", "%s:%s" % (USER, PASSWORD), page], [401, 200]),
            (["-o", os.devnull] + ca + [page], [401]),
            (["-o", os.devnull, self.run.plain("/cgi-bin/env.py?q=1")], [200]),
            (["-o", os.devnull, "-d", "a=1", self.run.plain("/cgi-bin/env.py")], [200]),
            (["-o", os.devnull, self.run.plain("/Login/~demo/")], [301]),
            (["-o", os.devnull, self.run.plain("/readme.txt"), self.run.plain("/docs/guide.txt"),
              self.run.plain("/")], [200, 200, 200]),
        ]
        agents = []
        for i, (args, statuses) in enumerate(cases):
            agent = "%s-%d" % (self.agent, i)
            rc, _, err = curl("-A", agent, *args)
            self.assertEqual(rc, 0, "%s: %s" % (args, err))
            agents.append(agent)
        want = sum(len(s) for _, s in cases)

        def mine():
            return self.run.access_lines('"%s-' % self.agent)
        lines = wait_for(lambda: (lambda got: len(got) >= want and got)(mine()), 60, "%d access-log lines" % want)
        for agent, (args, statuses) in zip(agents, cases):
            with self.subTest(args=args):
                got = [l for l in lines if l.endswith('"%s"' % agent)]
                self.assertEqual([int(re.search(r'" (\d{3}) \d+ "', l).group(1)) for l in got], statuses, got)
        self.assertEqual(len(lines), want, lines)


class WebTLS(RunCase):
    """HTTPS as clients see it: the sites' certificates, the protocols offered, a browser."""

    def subject(self, servername, ca):
        """s_client's exit code, the certificate's common name and its output."""
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.run.port(HTTPS), "-servername",
                            servername, "-CAfile", ca], input=b"", capture_output=True, timeout=60 * SCALE)
        out = r.stdout.decode("latin-1")
        m = re.search(r"^subject=.*CN ?= ?([^,/\s]+)", out, re.M)
        return r.returncode, m.group(1) if m else None, out

    def test_each_site_shows_its_certificate(self):
        for name, ca in ((HOST, "server"), (FILES_HOST, "files"), ("localhost", "server")):
            with self.subTest(servername=name):
                rc, subject, out = self.subject(name, self.run.ca(ca))
                self.assertEqual(rc, 0, out[-1500:])
                self.assertEqual(subject, HOST if name == "localhost" else name)
                self.assertIn("Verify return code: 0 (ok)", out)
        # Each authority vouches for its own site only.
        rc, subject, out = self.subject(FILES_HOST, self.run.ca("server"))
        self.assertEqual(subject, FILES_HOST)
        self.assertRegex(out, r"Verify return code: [1-9]\d* ")
        # And each site serves its own pages over its own certificate.
        for name, ca, want in ((HOST, "server", b"<h1>demo.example</h1>"), (FILES_HOST, "files", b"<h1>files.demo.example</h1>")):
            with self.subTest(site=name):
                rc, out, err = curl("--cacert", self.run.ca(ca), "--resolve", "%s:%d:127.0.0.1" % (name, self.run.port(HTTPS)),
                                    "https://%s:%d/" % (name, self.run.port(HTTPS)))
                self.assertEqual(rc, 0, err)
                self.assertIn(want, out)

    def test_no_protocol_below_tls_1_2(self):
        testssl = shutil.which("testssl") or shutil.which("testssl.sh")
        if not testssl:
            self.skipTest("testssl.sh is not installed")
        r = subprocess.run([testssl, "--quiet", "--color", "0", "--warnings", "off", "--protocols",
                            "127.0.0.1:%d" % self.run.port(HTTPS)], capture_output=True, text=True,
                           timeout=600 * SCALE)
        out = r.stdout
        for old in ("SSLv2", "SSLv3", "TLS 1", "TLS 1.1"):
            self.assertRegex(out, r"(?m)^ %s\s+not offered" % re.escape(old), out[-2000:])
        self.assertRegex(out, r"(?m)^ TLS 1\.2\s+offered", out[-2000:])
        self.assertRegex(out, r"(?m)^ TLS 1\.3\s+offered", out[-2000:])

    def test_chromium_shows_the_login_page(self):
        chromium = shutil.which("chromium")
        if not chromium or Image is None:
            self.skipTest("chromium or python3-pil is not installed")
        folder = self.work("chromium")
        shot = os.path.join(folder, "login.png")
        url = "https://%s:%s@%s:%d/Login/" % (USER, PASSWORD, HOST, self.run.port(HTTPS))
        r = subprocess.run(browser.command(os.path.join(folder, "profile"), "--host-resolver-rules=MAP %s 127.0.0.1" % HOST, "--user-agent=" + self.agent,
                            "--window-size=800,600", "--screenshot=" + shot, url),
                           capture_output=True, text=True, timeout=180 * SCALE)
        self.assertTrue(os.path.exists(shot), r.stderr[-2000:])
        picture = Image.open(shot).convert("L")
        self.assertEqual(picture.size, (800, 600))
        # Not blank: a page of text shows dark pixels on its light ground, in more than one row.
        dark = [(i % 800, i // 800) for i, v in enumerate(picture.getdata()) if v < 128]
        self.assertGreater(len(dark), 500, "the screenshot is blank")
        self.assertGreater(len({y for _, y in dark}), 50)
        # A browser that asks for the login space without credentials is shown the site's login
        # form (the credentials of its URL go only in answer to a challenge, which a browser is
        # not sent): the page it drew is that form.
        r = subprocess.run(browser.command(os.path.join(folder, "profile"), "--host-resolver-rules=MAP %s 127.0.0.1" % HOST, "--user-agent=" + self.agent,
                            "--dump-dom", url), capture_output=True, text=True, timeout=180 * SCALE)
        self.assertRegex(r.stdout, r'<form [^>]*method="post" action="/Login"', r.stderr[-2000:])
        self.assertIn('name="userid"', r.stdout)


def readme():
    with open(os.path.join(road.SOURCE, "README.md")) as f:
        return f.read()


def readme_block(after):
    """The lines of the README's first sh block after the text after."""
    block = re.search(re.escape(after) + r".*?```sh\n(.*?)```", readme(), re.S)
    return [l for l in block.group(1).splitlines() if l.strip()] if block else []


class ReadmeWebExamples(RunCase):
    """The README's web lines, run as written but for the ports and the run command's folder."""

    def test_the_readme_lines(self):
        lines = readme_block("**The web server.**")
        self.assertEqual(len(lines), 6, lines)
        here = self.work("readme")
        moved = {"8080": self.run.port(HTTP), "8443": self.run.port(HTTPS)}
        outputs = []
        for line in lines:
            command = re.sub(r"localhost:(8080|8443)\b", lambda p: "localhost:%d" % moved[p.group(1)], line)
            command = command.replace("build/", self.run.folder + "/")
            r = subprocess.run(["bash", "-c", command], cwd=here, capture_output=True, timeout=120 * SCALE)
            self.assertEqual(r.returncode, 0, "%s\n%s" % (command, r.stderr.decode(errors="replace")[-2000:]))
            outputs.append(r.stdout)
        public, basic, digest, cgi, demo_cert, files_cert = outputs
        self.assertEqual(public.split()[0].decode(), sha(BIG))
        self.assertIn(sha(BIG), readme())
        self.assertEqual(basic, HOME_PAGE)
        self.assertEqual(digest, HOME_PAGE)
        self.assertIn(b"\nGATEWAY_INTERFACE=CGI/1.1\n", b"\n" + cgi)
        self.assertIn(b"\nREQUEST_METHOD=GET\n", b"\n" + cgi)
        for out, name in ((demo_cert, HOST), (files_cert, FILES_HOST)):
            text = out.decode("latin-1")
            self.assertRegex(text, r"(?m)^subject=CN ?= ?%s$" % re.escape(name))
            self.assertIn("Verify return code: 0 (ok)", text)
        # The CGI program the README names is the run command's own.
        self.assertTrue(os.access(os.path.join(self.run.folder, "gateway", "cgi-bin", "env.py"), os.X_OK))
        # The access-log line the README's monitor-log command shows.
        command = re.search(r"`(echo 'monitor-log 20'[^`]*)`", readme())
        self.assertTrue(command)
        shown = wait_for(lambda: (lambda out: b"/cgi-bin/env.py?hello" in out and out)(subprocess.run(
            ["bash", "-c", command.group(1).replace("build/", self.run.folder + "/")], capture_output=True,
            timeout=60 * SCALE).stdout), 30, "the CGI request in the README's monitor-log")
        self.assertRegex(shown.decode("latin-1"), r'(?m)^zaruvevu: 127\.0\.0\.1 - - \[[^]]+\] "GET http://localhost:%d/'
                         r'cgi-bin/env\.py\?hello HTTP/1\.1" 200 \d+ "" "curl/' % self.run.port(HTTP))


if __name__ == "__main__":
    unittest.main()
