"""What the web-login script tests share: the gateway with its secure twin on the core-server
stand-in (started once per test class), the core server's log of logins, and curl with the seed
site's host name.

A script takes the four paths of its command line with take_args() before unittest reads the rest.
"""
import email
import imaplib
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
import browser  # noqa: E402

HOST = "demo.example"
# What a browser's navigation sends as its "Accept" (Chromium's): a page first.
BROWSER_ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
# The seed site's template folder in the store (|/1:12|WWW|demo.example|en|.templates|).
SITE_TEMPLATES = harness.Stack.SITE_TEMPLATES
ARGS = None


def take_args():
    """The gateway, its settings writer, the core server and the fixture, taken off sys.argv."""
    global ARGS
    ARGS = tuple(sys.argv[1:5])
    del sys.argv[1:5]
    return ARGS


def png_colours(data, most=4):
    """How many distinct pixel values (up to most) a PNG holds, decoded here: 8-bit RGB or RGBA,
    non-interlaced, as chromium writes its screenshots."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width, height, channels = 8, b"", 0, 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    prev = bytearray(stride)
    seen = set()
    for y in range(height):
        row = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, line = row[0], bytearray(row[1:])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        for x in range(0, stride, channels * 7):
            seen.add(bytes(line[x:x + 3]))
            if len(seen) >= most:
                return len(seen)
        prev = line
    return len(seen)


def wait_for_calendar_clients(stack, settled):
    """Waits until settled() holds: calendar and contact clients are answered as such once the
    gateway has read the seed's header-match rules, which give a request that signs in by its
    Authorization header the CalDAV and CardDAV features."""
    stack.wait_for(settled, 60 * SCALE, "the header-match rules for calendar clients")


class WebCase(unittest.TestCase):
    """A test class on a running gateway: SETTINGS are the extra settings lines of start_web,
    CF_TEXT the configuration file."""
    SETTINGS = ()
    CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\n"
    PREFIX = "zaruvevu-web"
    # Seed lines the class adds to the demo fixture (its own users, folders or shares).
    EXTRA_SEED = ""

    @classmethod
    def setUpClass(cls):
        zaruvevu, write_mg, coresrv, fixture = ARGS
        cls.tmp = tempfile.TemporaryDirectory(prefix=cls.PREFIX)
        if cls.EXTRA_SEED:
            seed = os.path.join(cls.tmp.name, "seed.txt")
            with open(fixture) as f, open(seed, "w") as out:
                out.write(f.read() + cls.EXTRA_SEED)
            fixture = seed
        cls.stack = harness.Stack(cls.tmp.name, zaruvevu, write_mg, coresrv, fixture, scale=SCALE)
        cls.port, cls.tls_port = cls.stack.start_web(cls.SETTINGS, cls.CF_TEXT, tls=True)
        # The seed's site sends its login space to the secure twin: logins are made over TLS.
        cls.base = "https://127.0.0.1:%d" % cls.tls_port
        cls.plain = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    @classmethod
    def put_template(cls, name, data, folder=SITE_TEMPLATES):
        """A template of the seed's site made or changed in the store (text or bytes); its store
        number. The gateway's copy goes with the change notice that follows."""
        return cls.stack.put_file(name, data, folder)

    @classmethod
    def put_listing(cls, head, row, foot):
        """A folder listing of the test's own in place of the site's: the header, the row of every
        folder and item, the footer, and the sections between them empty."""
        for name, text in (("-1", head), ("-13", row), ("-17", row), ("-2", foot)):
            cls.put_template(name, text)
        for section in ("-10", "-11", "-12", "-14", "-15", "-16", "-18"):
            cls.put_template(section, "")

    # The seed's header-match rules of every site (as coresrv/fixtures/demo.txt has them): requests
    # that do not sign in by their Authorization header need validation keys.
    SEED_HEADER_RULES = ("# Header-match rules of every site.\\n*: if X-Allow-Trace == \"yes\" set allowhttptrace 1\\n"
                         "*: if Authorization == \"^OAuth\" set addauthmodes Browser_OAuth\\n"
                         "*: if Authorization == \".\" set enablewebdavfeatures All\\n"
                         "*: if Authorization == \".\" set requirevalidationkeys 0\\n*: set requirevalidationkeys 1\\n")

    def require_keys(self, on):
        """The header-match rules of every site with "requirevalidationkeys" set for every request,
        those signed in by their Authorization header too, when on (without it when not); None
        gives the seed's rules back. Reloaded by the gateway before this returns."""
        if on is None:
            rule = self.SEED_HEADER_RULES
        else:
            rule = "# Header-match rules of every site.\\n*: if X-Allow-Trace == \"yes\" set allowhttptrace 1\\n"
            if on:
                rule += "*: set requirevalidationkeys 1\\n"
        before = self.reloads()
        self.stack.set("rule HeaderMatch|" + rule)
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_for(lambda: self.reloads() > before, 60 * SCALE, "the header-match rules to be reloaded")

    def reloads(self):
        """The reconfigurations the gateway has completed so far."""
        try:
            with open(os.path.join(self.stack.home, "ZaruVevu.LOG"), "rb") as f:
                return f.read().count(b"Reconfiguration complete")
        except FileNotFoundError:
            return 0

    def core_log(self):
        with open(os.path.join(self.tmp.name, "coresrv.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def gateway_log(self):
        """The gateway's output and its log files so far."""
        import glob
        texts = [self.stack.log()]
        for path in sorted(glob.glob(os.path.join(self.stack.home, "*.LOG"))):
            with open(path, "rb") as f:
                texts.append(f.read().decode("utf-8", "replace"))
        return "\n".join(texts)

    def chromium(self, *extra):
        """A headless Chromium for this test (quit when the test ends) that takes the seed's host
        name for 127.0.0.1 and the test certificate, with its page load time limit set."""
        driver = browser.driver(tempfile.mkdtemp(dir=self.tmp.name),
                                ["--host-resolver-rules=MAP %s 127.0.0.1" % HOST] + list(extra), 60 * SCALE)
        self.addCleanup(driver.quit)
        return driver

    def browser_step(self, what, step, start=None, extra=()):
        """step(driver) in this test's headless Chromium, its result returned. The browser is
        started (chromium(*extra), then start(driver) where given: a sign-in) for the test's first
        step and kept for its next ones. A browser that dies under a step, or whose page's renderer
        does (browser.gone), did not die of the gateway's answers: the test says so on stderr,
        starts a new browser as for a first step and runs the step once more in it. Any other
        failure, and a second death, fail the test. A step is written so that it can run again
        after one that died part-way (a post it made may have been taken)."""
        for attempt in (1, 2):
            try:
                driver = getattr(self, "_step_browser", None)
                if driver is None:
                    driver = self.chromium(*extra)
                    if start is not None:
                        start(driver)
                    self._step_browser = driver
                return step(driver)
            except Exception as e:
                died = browser.gone(e)
                if attempt == 2 or not died:
                    raise
                self._step_browser = None
                sys.stderr.write("%s: %s: Chromium died under the step (%s); the step runs again in a new browser\n"
                                 % (self.id(), what, died))
                sys.stderr.flush()

    def imap_find(self, port, user, password, subject, wait=20, count=False):
        """The newest message of that subject in the user's IMAP4 inbox on the plain port given
        (None when none came within wait seconds); with count, how many there are."""
        self.stack.wait_listening(port, "the IMAP4 listener")
        deadline = time.monotonic() + wait * SCALE
        while True:
            imap = imaplib.IMAP4("127.0.0.1", port, timeout=30 * SCALE)
            try:
                imap.login(user, password)
                imap.select("INBOX", readonly=True)
                typ, data = imap.search(None, "SUBJECT", '"%s"' % subject)
                numbers = data[0].split() if typ == "OK" and data and data[0] else []
                if count:
                    return len(numbers)
                if numbers:
                    typ, data = imap.fetch(numbers[-1], "(RFC822)")
                    return email.message_from_bytes(data[0][1])
            finally:
                imap.logout()
            if time.monotonic() > deadline:
                return None
            time.sleep(0.2)

    @staticmethod
    def plain_text(message):
        """The text/plain part of a message, decoded."""
        for part in message.walk():
            if part.get_content_type() == "text/plain":
                return part.get_payload(decode=True).decode(part.get_content_charset() or "utf-8", "replace")
        return ""

    def logins(self, user):
        """How many logins of the user the core server has taken."""
        return self.core_log().count("login of %s (" % user)

    def curl(self, *args):
        """curl -i on the seed's host name: exit code, head and body, and stderr."""
        r = subprocess.run(["curl", "-sS", "-i", "-k", "--max-time", str(20 * SCALE), "-H", "Host: " + HOST] + list(args),
                           capture_output=True, timeout=60 * SCALE)
        return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")

    @staticmethod
    def status(out):
        """The status of the first answer in curl's output (0: none)."""
        m = re.match(r"HTTP/1\.[01] (\d{3})", out)
        return int(m.group(1)) if m else 0

    @staticmethod
    def statuses(out):
        """The status of every answer in curl's output."""
        return [int(s) for s in re.findall(r"HTTP/1\.[01] (\d{3}) [A-Z]", out)]

    @staticmethod
    def session_cookie(out):
        """The session key of the answer's session cookie, which no script may read, which other
        sites' posts do not carry and which, set over TLS, is never sent in clear."""
        m = re.search(r"^Set-Cookie: mgisac=([0-9A-F]{16}); path=/; HttpOnly; SameSite=Lax(; Secure)?\r$", out, re.M)
        return m.group(1) if m else None
