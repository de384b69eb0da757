#!/usr/bin/env python3
"""Bad input on the web road, started the way the README starts it (bash scripts/run.sh on a
temporary folder and free ports): the run command started a second time (on the same folder, and
on another folder whose ports meet the first one's HTTP port) says why it gives up while the first
keeps serving HTTP and HTTPS; a browser left on a kept-alive connection (its keep-alive time made
longer than the stop's own limit by a rule) does not hold up a stop with SIGTERM; coresrv killed
in the middle of a download of the seed's 5 MB file: the download ends cut off or whole and right,
never with wrong bytes, requests meanwhile get 503 or a closed connection, and once coresrv is
back the files come whole again; the request-smuggling pairs on the plain and the TLS port get one
answer that says what is wrong and a closed connection, the hidden request never answered. No run
leaves a crash file or a sanitizer's report.

Usage: http_road_bad_input_test.py <source folder> <build folder>
"""
import base64
import hashlib
import http.client
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_ARG, BUILD_ARG = sys.argv[1:3]
# The run command's road of the mail test: one run command on its own folder and ports.
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "app", "tests"))
import mail_e2e_test as road  # noqa: E402  (takes the two arguments)

sys.path.insert(0, os.path.join(road.SOURCE, "http", "tests"))
import framing_cases  # noqa: E402

harness = road.harness
SCALE = road.SCALE
HOST = "demo.example"
# The places of the web listeners after ZR_PORT_BASE (scripts/run.sh).
HTTP, HTTPS = 11, 12
README = b"The public files of demo.example.\r\n"
GUIDE = b"How to use the demo site.\r\n"
BIG = bytes(i % 251 for i in range(5 << 20))
DEMO_BASIC = "Basic " + base64.b64encode(b"demo:demo-pass").decode()
BROWSER = {"Host": HOST, "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0 Safari/537.36", "Accept": "text/html,application/xhtml+xml,*/*;q=0.8",
           "Accept-Language": "en-GB,en;q=0.9", "Accept-Encoding": "identity", "Connection": "keep-alive"}


def statuses(data):
    # A status line starts a line, or follows the closing tag of the page before it.
    return re.findall(rb"(?:^|>)HTTP/1\.[01] (\d{3})", data, re.M)


class WebRoad(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-http-bad")
        self.addCleanup(self.tmp.cleanup)
        self.road = road.Road(os.path.join(self.tmp.name, "one"), name="run")
        os.makedirs(self.road.folder)
        self.addCleanup(self.road.stop)
        self.road.start()
        for place in (HTTP, HTTPS):
            road.wait_for(lambda: harness.listening(self.road.port(place)), 60, "the web listener %d" % place)
        self.ca = os.path.join(self.road.folder, "coresrv-data", "ca.server.pem")

    def tearDown(self):
        # Every run ends with a stop; nothing it did may have left a crash behind.
        self.road.stop()
        self.assertEqual(road.crash_files(self.tmp.name), [])
        self.assertEqual(self.road.sanitizer_reports(), [])

    # Clients.

    def connection(self, secure=False, timeout=60):
        if secure:
            ctx = ssl.create_default_context(cafile=self.ca)
            return http.client.HTTPSConnection("127.0.0.1", self.road.port(HTTPS), timeout=timeout * SCALE,
                                               context=_NamedContext(ctx, HOST))
        return http.client.HTTPConnection("127.0.0.1", self.road.port(HTTP), timeout=timeout * SCALE)

    def get(self, path, secure=False, conn=None):
        """(status, body) of one GET; on conn (kept) or a connection of its own."""
        own = conn is None
        conn = conn or self.connection(secure)
        try:
            conn.request("GET", path, headers=BROWSER)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            if own:
                conn.close()

    def raw(self, data, secure=False, timeout=30):
        """Sends data on a new connection and reads until the gateway closes it: (what came back,
        whether it closed before the time was up)."""
        s = socket.create_connection(("127.0.0.1", self.road.port(HTTPS if secure else HTTP)), timeout=timeout * SCALE)
        if secure:
            s = ssl.create_default_context(cafile=self.ca).wrap_socket(s, server_hostname=HOST)
        got = b""
        try:
            s.sendall(data)
            while True:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    return got, False
                except ConnectionResetError:
                    return got, True
                if not chunk:
                    return got, True
                got += chunk
        finally:
            s.close()

    def core(self):
        """coresrv of this run: (pid, command line)."""
        found = road.process_of(os.path.join(self.road.folder, "coresrv-data"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def gateway_pid(self):
        """The gateway of this run: the zaruvevu process whose home is the run's gateway folder."""
        home = ("ZARUVEVU_HOME=" + os.path.join(self.road.folder, "gateway")).encode()
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/comm" % d) as f:
                    comm = f.read().strip()
                with open("/proc/%s/environ" % d, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if comm == "zaruvevu" and home in env:
                return int(d)
        self.fail("no gateway runs in " + self.road.folder)

    # The cases.

    def test_run_command_started_twice(self):
        first = self.road
        other = os.path.join(self.tmp.name, "two")
        os.makedirs(other)
        cases = [
            # (run folder, listener base, what it says)
            (first.folder, None, "the run command is already running in %s" % first.folder),
            # The second one's first listener is the first one's HTTP port.
            (other, first.port(HTTP), "port %d is in use by another program" % first.port(HTTP)),
        ]
        for i, (folder, base, message) in enumerate(cases):
            with self.subTest(message=message):
                second = road.Road(folder, base=base, name="second%d" % i)
                self.addCleanup(second.stop)
                proc = second.launch()
                try:
                    proc.wait(120 * SCALE)
                except subprocess.TimeoutExpired:
                    second.stop()
                    self.fail("the second run command did not give up:\n" + second.log()[-3000:])
                second.log_file.close()
                second.log_file = None
                out = second.log()
                self.assertNotEqual(proc.returncode, 0, out)
                self.assertIn(message, out)
                self.assertNotIn("starting the gateway", out)
                # The coresrv the second one started for itself is gone with it.
                self.assertEqual(road.process_of(os.path.join(other, "coresrv-data")), [])
        # The first one serves on, plainly and over TLS, its files byte for byte.
        for secure in (False, True):
            self.assertEqual(self.get("/readme.txt", secure), (200, README))
            status, body = self.get("/big.bin", secure)
            self.assertEqual(status, 200)
            self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(BIG).hexdigest())

    def test_a_browser_on_a_kept_alive_connection_does_not_hold_up_a_stop(self):
        # Kept-alive connections may wait ten minutes for their next request: longer than the two
        # minutes the stop gives the modules.
        answer = harness.control(os.path.join(self.road.folder, "coresrv.ctl"),
                                 "rule HeaderMatch|# Header-match rules of every site.\\n*: set keepalivetimeout 600\\n")
        self.assertTrue(answer.startswith("ok"), answer)
        os.kill(self.gateway_pid(), signal.SIGHUP)
        browsers = []
        for secure in (False, True):
            conn = self.connection(secure, timeout=300)
            self.addCleanup(conn.close)

            def kept_long():
                conn.request("HEAD", "/readme.txt", headers=BROWSER)
                r = conn.getresponse()
                r.read()
                return (r.getheader("Keep-Alive") or "").startswith("timeout=600,") and not r.will_close
            road.wait_for(kept_long, 60, "the keep-alive time of the rule")
            self.assertEqual(self.get("/", secure, conn)[0], 200)
            self.assertEqual(self.get("/readme.txt", secure, conn), (200, README))
            browsers.append(conn)
        self.road.proc.send_signal(signal.SIGTERM)
        # The run command ends cleanly, within the stop's limit (two minutes for the modules, then
        # ten seconds for the connections) and without its timer; both browsers saw their
        # connection end.
        try:
            status = self.road.proc.wait(180 * SCALE)
        except subprocess.TimeoutExpired:
            self.fail("the run command did not stop:\n" + self.road.log()[-3000:])
        out = self.road.log()
        self.assertEqual(status, 0, out[-3000:])
        self.assertNotIn("Shutdown timer", out)
        self.assertIn("Zirodozi Riravove shutting down.", out)
        for conn in browsers:
            try:
                self.assertEqual(conn.sock.recv(1), b"")
            except ConnectionResetError:
                pass

    def test_core_server_killed_in_the_middle_of_a_download(self):
        conn = self.connection()
        self.addCleanup(conn.close)
        conn.request("GET", "/big.bin", headers=BROWSER)
        r = conn.getresponse()
        self.assertEqual(r.status, 200)
        got = r.read(256 << 10)
        self.assertEqual(got, BIG[:len(got)])
        pid, argv = self.core()
        os.kill(pid, signal.SIGKILL)
        road.wait_for(lambda: not road.process_of(os.path.join(self.road.folder, "coresrv-data")), 30,
                      "coresrv to end")
        # The rest: whole and right, or cut off (which the client sees as such); never wrong bytes,
        # never a hang.
        try:
            got += r.read()
            self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(BIG).hexdigest())
        except http.client.IncompleteRead as e:
            got += e.partial
            self.assertLess(len(got), len(BIG))
            self.assertEqual(got, BIG[:len(got)])
        except (ConnectionResetError, http.client.RemoteDisconnected):
            pass
        # Meanwhile a file not read yet cannot come, publicly or for demo's login: 503, or the
        # connection closes.
        for path, secure, login in (("/docs/guide.txt", False, {}),
                                    ("/Login/__WWW/docs/guide.txt", True, {"Authorization": DEMO_BASIC})):
            with self.subTest(path):
                conn = self.connection(secure)
                try:
                    conn.request("GET", path, headers=dict(BROWSER, **login))
                    r = conn.getresponse()
                    self.assertEqual(r.status, 503, r.read()[:300])
                except (ConnectionResetError, http.client.RemoteDisconnected):
                    pass
                finally:
                    conn.close()
        # coresrv back on its port and data: the files come whole again.
        log = open(os.path.join(self.road.folder, "coresrv-again.log"), "wb")
        self.addCleanup(log.close)
        core = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)

        def stop_core():
            core.terminate()
            core.wait(60)
        self.addCleanup(stop_core)

        def served():
            try:
                return self.get("/docs/guide.txt") == (200, GUIDE)
            except (OSError, http.client.HTTPException):
                return False
        road.wait_for(served, 120, "the guide once coresrv is back")
        for secure in (False, True):
            status, body = self.get("/big.bin", secure)
            self.assertEqual(status, 200)
            self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(BIG).hexdigest())

    def test_request_smuggling_pairs(self):
        for secure in (False, True):
            for name, data, status in framing_cases.CASES:
                with self.subTest(name, secure=secure):
                    got, closed = self.raw(data, secure)
                    # One answer, which ends the connection: the hidden request is never answered.
                    self.assertEqual(statuses(got), [status], got[:600])
                    self.assertTrue(closed)
                    head, _, body = got.partition(b"\r\n\r\n")
                    self.assertIn(b"\r\nConnection: close\r\n", head + b"\r\n")
                    self.assertNotIn(README, got)
                    # A page that says what was wrong.
                    self.assertRegex(body, rb"<P>[^<]{10,}</P>")
        # The gateway serves on.
        self.assertEqual(self.get("/readme.txt"), (200, README))
        self.assertEqual(self.get("/readme.txt", True), (200, README))


class _NamedContext:
    """An SSL context that asks for the site's name whatever host the connection names (the
    listener is reached by its address, the certificate is the site's)."""

    def __init__(self, ctx, name):
        self.ctx, self.name = ctx, name

    def wrap_socket(self, sock, server_hostname=None, **kw):
        return self.ctx.wrap_socket(sock, server_hostname=self.name, **kw)

    def __getattr__(self, attr):
        return getattr(self.ctx, attr)


if __name__ == "__main__":
    unittest.main()
