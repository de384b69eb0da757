#!/usr/bin/env python3
"""The DAV road and the collectors end to end, as the README starts them (bash scripts/run.sh on a
temporary folder and free ports, the seed as it is), driven by the clients people use: litmus's
basic, copymove, props and locks suites and cadaver (a 20 MB file put, locked, copied, moved and
got back byte for byte) on demo's DAV folder; python3-caldav finding demo's calendar from "/",
storing an event and finding it by time range; vdirsyncer syncing his calendar and contacts both
ways twice. The core server's schedule collects demo's seeded accounts (alice's mailbox on the
gateway's own POP3 and IMAP4 ports) and then the same accounts moved to a Dovecot (POP3 and IMAP
in a temporary prefix), each message filed once and read back through the gateway with imaplib;
"gateway feed" files the items of the public site's feed and of an nginx's once each, their HTML
without anything that could run. A push notice reaches the stand-in of Apple's service as one
request. Two gateways on one coresrv behind haproxy: IMAP4, WebDAV and HTTP clients keep working
while one of them stops, and mail queued for delivery leaves once. No crash file is left, and no
password or push key reaches the logs.

Usage: dav_road_e2e_test.py <source folder> <build folder>
"""
import asyncio
import base64
import concurrent.futures
import datetime
import email
import email.policy
import hashlib
import imaplib
import json
import os
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

SOURCE_ARG, BUILD_ARG = sys.argv[1:3]
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "app", "tests"))
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "http", "tests"))
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "clients", "tests"))
import mail_e2e_test as road  # noqa: E402  (takes the two arguments)

import caldav  # noqa: E402
import collect_testlib  # noqa: E402
import dav_cadaver  # noqa: E402
import dovecot_peer  # noqa: E402
import html5lib  # noqa: E402
import requests  # noqa: E402

harness = road.harness
SCALE = road.SCALE
SOURCE, BUILD = road.SOURCE, road.BUILD

# The services' places after ZR_PORT_BASE (scripts/run.sh).
POP3, IMAP4, SUBMISSION, HTTP, HTTPS = 2, 4, 9, 11, 12
USER, PASSWORD = "demo", "demo-pass"
DEMO_CID = 300
APP = "com.kestrove.appstore.demo"
# Every secret the runs know: the seed's passwords, the gateway's own and the Dovecot accounts'.
SECRETS = ("demo-pass", "Wonder1and", "Builder42", "Secret-7", "Dave-Pass-9", "Gate-Way-1", "Ext-Pass-1",
           "Bob-Pop-1", "Bob-Imap-2")
UTC = datetime.timezone.utc


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def scripts_in(html):
    """What in the HTML could run, as html5lib's tree has it: script elements, frames and
    objects, event attributes, script URLs, and styles in the body."""
    found = []
    doc = html5lib.parse(html, treebuilder="etree", namespaceHTMLElements=False)
    body = doc.find("body")
    for el in doc.iter():
        tag = el.tag if isinstance(el.tag, str) else ""
        if tag in ("script", "iframe", "object", "embed", "frame", "frameset", "applet"):
            found.append("<%s>" % tag)
    # The template's own style sheet heads the page; the items bring none.
    found += ["<style>" for el in (body.iter("style") if body is not None else ())]
    for el in doc.iter():
        for name, value in el.attrib.items():
            if name.lower().startswith("on") or name.lower() == "style":
                found.append("%s=%s" % (name, value))
            if re.sub(r"[\x00-\x20]", "", value).lower().startswith(("javascript:", "vbscript:", "data:")):
                found.append("%s=%s" % (name, value))
    return found


def event(uid, start, summary):
    stamp = start.strftime("%Y%m%dT%H%M%SZ")
    end = (start + datetime.timedelta(hours=1)).strftime("%Y%m%dT%H%M%SZ")
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Zaruvevu tests//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\n"
            "DTSTAMP:%s\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:%s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
            % (uid, stamp, stamp, end, summary))


def mail(subject, sender="someone@remote.example", to="alice@example.net", body="Collected text.\r\n"):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@remote.example>\r\n"
            "Date: Mon, 05 Jan 2026 10:00:00 +0000\r\n\r\n%s" % (sender, to, subject, uuid.uuid4(), body)).encode()


class Run(road.Road):
    """The run command as the README gives it (the seed's refusal of logins in clear kept), with
    local settings of the gateway's own written before it starts (cf_text) and the relay host's
    port; start() also waits until calendar clients are answered as such."""

    def __init__(self, folder, cf_text=None, relay_port=None):
        os.makedirs(folder, exist_ok=True)
        super().__init__(folder, clear_logins=False, verbose=True)
        self.relay_port = relay_port
        if cf_text is not None:
            os.makedirs(os.path.join(folder, "gateway"), exist_ok=True)
            with open(os.path.join(folder, "gateway", "zaruvevu.cf"), "w") as f:
                f.write(cf_text)

    def env(self):
        env = super().env()
        if self.relay_port:
            env["ZR_RELAY_PORT"] = str(self.relay_port)
        return env

    def start(self, attempts=5):
        super().start(attempts)
        for place in (HTTP, HTTPS):
            wait_for(lambda: harness.listening(self.port(place)), 60, "the web listener at %d" % self.port(place))

        def settled():
            r = self.dav("PROPFIND", "/Login/Calendar/", headers={"Depth": "0"})
            return r.status_code == 207 and b"urn:ietf:params:xml:ns:caldav" in r.content
        wait_for(settled, 60, "the header-match rules for calendar clients")

    def control(self, line):
        return harness.control(os.path.join(self.folder, "coresrv.ctl"), line)

    def enable(self, service):
        """Switches the named service on in the seed's configuration (the gateway reads it at its
        next reload)."""
        fields = harness.ServiceFields(os.path.join(BUILD, "app", "zaruvevu"),
                                       os.path.join(SOURCE, "coresrv", "fixtures", "demo.txt"))
        for line in fields.translate("service %s on" % service):
            answer = self.control(line)
            if not answer.startswith("ok"):
                raise AssertionError("coresrv refused %r: %s" % (line, answer))

    def ca(self):
        return os.path.join(self.folder, "coresrv-data", "ca.server.pem")

    def secure(self, path="", port=None):
        return "https://localhost:%d%s" % (port or self.port(HTTPS), path)

    def dav(self, method, path, body=None, headers=None, port=None):
        return requests.request(method, self.secure(path, port), data=body, headers=headers or {},
                                auth=(USER, PASSWORD), verify=self.ca(), allow_redirects=False, timeout=120 * SCALE)

    def gateway_pid(self):
        with open(os.path.join(self.folder, "zaruvevu.pid")) as f:
            return int(f.read())

    def gateway_log(self):
        try:
            with open(os.path.join(self.folder, "gateway", "ZaruVevu.LOG"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def imap_tls(self, user=USER, password=PASSWORD, port=None):
        """imaplib on the plain IMAP4 port after STARTTLS, verifying the seed's certificate."""
        m = imaplib.IMAP4("localhost", port or self.port(IMAP4), timeout=60 * SCALE)
        try:
            m.starttls(ssl.create_default_context(cafile=self.ca()))
            m.login(user, password)
        except Exception:
            m.shutdown()
            raise
        return m

    def inbox_subjects(self):
        """The subjects of demo's INBOX through the gateway, one per message, and the messages."""
        m = self.imap_tls()
        try:
            typ, _ = m.select("INBOX", readonly=True)
            assert typ == "OK"
            typ, data = m.uid("FETCH", "1:*", "(BODY.PEEK[])")
            assert typ == "OK", data
            messages = [email.message_from_bytes(item[1], policy=email.policy.default)
                        for item in data if isinstance(item, tuple)]
            return [str(x["Subject"]) for x in messages], messages
        finally:
            m.logout()

    def filed(self):
        """What the link filed for demo, in its order: each "<subject>:<field 8021>" (its categories or
        the decoder's trace record, which may hold colons too)."""
        answer = self.control("filed demo")
        assert answer.startswith("ok"), answer
        out = []
        for entry in answer.split(" ")[1:]:
            parts = entry.split(":")  # the texts' own colons come as \x3A
            if len(parts) == 5 and parts[1] == USER:
                text = ":".join(re.sub(r"\\x([0-9A-F]{2})", lambda m: "%c" % int(m.group(1), 16), p) for p in parts[3:])
                out.append(text.encode("latin-1").decode("utf-8", "replace"))
        return out

    def filed_of(self, subjects):
        """The subjects of subjects that the link filed for demo, once for each time, in its order."""
        return [s for f in self.filed() for s in subjects if f.startswith(s + ":")]


def secrets_in(text, extra=()):
    return [s for s in SECRETS + tuple(extra) if s in text]


def push_key_lines(folder):
    """The base64 lines of the private key of the app's certificate document in the store."""
    pem = b"".join(r[0] for r in road_query(folder, "SELECT bytes FROM data WHERE object IN "
                                               "(SELECT id FROM objects WHERE name=?)", APP))
    key = re.search(rb"-----BEGIN [A-Z ]*PRIVATE KEY-----(.*?)-----END", pem, re.S)
    assert key, "the seed holds no key for " + APP
    return [l.decode() for l in key.group(1).split() if len(l) >= 16]


def road_query(folder, sql, *args):
    import sqlite3
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, "coresrv-data", "coresrv.db"), uri=True, timeout=30)
    try:
        return [tuple(bytes(v) if isinstance(v, memoryview) else v for v in r) for r in db.execute(sql, args)]
    finally:
        db.close()


def check_after_stop(case, run, extra_logs=(), extra_secrets=()):
    """No crash file in the run's folder, no sanitizer report, and no password or push key in the
    gateway's log or the run's output."""
    case.assertEqual(road.crash_files(run.folder), [])
    case.assertEqual(run.sanitizer_reports(), [])
    keys = push_key_lines(run.folder)
    for name, text in [("the gateway's log", run.gateway_log()), ("the run's output", run.log())] + list(extra_logs):
        case.assertEqual(secrets_in(text, extra_secrets), [], name)
        case.assertEqual([k for k in keys if k in text], [], name + " holds the push key")


class Throttle:
    """A TCP relay on loopback to a port, passing at most rate bytes a second each way."""

    def __init__(self, target, rate):
        self.target, self.rate = target, rate
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.socks = []
        self.passed = 0  # bytes passed from the target to its clients
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.server.accept()
                peer = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                return
            self.socks += [client, peer]
            for a, b in ((client, peer), (peer, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    def pump(self, a, b):
        piece = 16384
        try:
            while True:
                data = a.recv(piece)
                if not data:
                    break
                b.sendall(data)
                if a not in self.socks[::2]:
                    self.passed += len(data)
                time.sleep(len(data) / self.rate)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        # As a stopped server's connections end: each is shut down before it is closed, which
        # wakes the pumps blocked in recv() and sends the client its end (a close alone, while
        # another thread reads the socket, sends nothing, and the collector reading through the
        # relay waited out its three-minute limit).
        self.server.close()
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class Nginx:
    """nginx in a temporary prefix serving the files given, not as a service."""

    def __init__(self, prefix, files):
        self.prefix = prefix
        html = os.path.join(prefix, "html")
        os.makedirs(os.path.join(prefix, "logs"))
        os.makedirs(html)
        for name, data in files.items():
            self.put(name, data)
        self.port = harness.free_port()
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid; error_log %(p)s/logs/error.log;
events { worker_connections 64; }
http {
  access_log %(p)s/logs/access.log; server_tokens off; default_type text/plain;
  types { application/rss+xml xml; text/html html; }
  server { listen 127.0.0.1:%(port)d; root %(p)s/html; }
}
""" % {"p": prefix, "port": self.port})
        # nginx's workers read the files as another user.
        for root, _, names in os.walk(prefix):
            os.chmod(root, 0o755)
        self.proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "logs", "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.proc.poll() is not None or harness.listening(self.port), 30, "nginx")
        assert self.proc.poll() is None, "nginx ended"

    def put(self, name, data):
        path = os.path.join(self.prefix, "html", name)
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.chmod(path + ".new", 0o644)
        os.replace(path + ".new", path)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        harness.stop_processes([self.proc])


NGINX_FEED = ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel><title>Peer news</title>'
              "<link>http://peer.example/</link>"
              "<item><title>Peer two</title><link>http://peer.example/2</link><guid>peer-2</guid>"
              "<pubDate>Fri, 02 Jan 2026 08:00:00 GMT</pubDate><description><![CDATA[<p>Second <a href=\"javascript:"
              "alert(2)\">link</a></p><iframe src=\"http://evil.example/\"></iframe>]]></description></item>"
              "<item><title>Peer one</title><link>http://peer.example/1</link><guid>peer-1</guid>"
              "<pubDate>Thu, 01 Jan 2026 08:00:00 GMT</pubDate><description>&lt;p&gt;First &lt;b&gt;peer&lt;/b&gt;"
              "&lt;/p&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(3)&gt;</description></item>"
              "</channel></rss>\n").encode()


class DAVAndCollectors(unittest.TestCase):
    """One run command for the DAV clients, the collectors and push."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-dav-e2e")
        os.chmod(cls.tmp.name, 0o755)
        cls.standin = cls.nginx = cls.core_again = None
        cls.dovecots = []
        cls.apns_port = harness.free_port()
        cls.gw = Run(os.path.join(cls.tmp.name, "run"),
                      "[Config]\nConsole = 1\nAPNS_Server_DNS = 127.0.0.1:%d\n[Debug]\nDBG_Notify = 1\n%s"
                     % (cls.apns_port, collect_testlib.BATCH_DEBUG))
        try:
            cls.gw.start()
        except BaseException:
            cls.gw.stop()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        for d in cls.dovecots:
            d.stop()
        if cls.nginx:
            cls.nginx.stop()
        cls.gw.stop()
        if cls.core_again:
            cls.core_again.wait(120 * SCALE)
        if cls.standin:
            harness.stop_processes([cls.standin])
        try:
            check_after_stop(unittest.TestCase(), cls.gw, extra_secrets=("Dove-Pass-3",))
        finally:
            cls.tmp.cleanup()

    def peer(self):
        """The nginx of the feeds, started by the first test that needs it. Its feeds (and those of
        the relays before it) are on this machine: the feed rules (one line, as the control writes
        them) name every http feed with a port, the site's own too, and the gateway has read them
        once a probe feed of it is fetched."""
        if not self.nginx:
            type(self).nginx = Nginx(os.path.join(self.tmp.name, "nginx"), {})
            self.nginx.put("probe.xml", b'<?xml version="1.0"?><rss version="2.0"><channel><title>Probe</title>'
                                        b"</channel></rss>")
            rule = "+http://*:*/*"
            self.assertTrue(self.gw.control("data 183 6 " + rule).startswith("ok"))
            def probed():
                with open(os.path.join(self.nginx.prefix, "logs", "access.log")) as f:
                    return "GET /probe.xml" in f.read()

            os.kill(self.gw.gateway_pid(), signal.SIGHUP)

            def fetched():
                # A probe asked for before the rules were read again is refused: ask again.
                self.gw.control("gateway feed %d 99 0 %s demo" % (DEMO_CID, self.nginx.url("probe.xml")))
                try:
                    wait_for(probed, 20, "a probe's fetch")
                    return True
                except AssertionError:
                    return False
            wait_for(fetched, 180, "the feed rules read again")
        return self.nginx

    def work(self):
        return tempfile.mkdtemp(dir=self.tmp.name)

    # ---- WebDAV ----
    def test_litmus_suites_pass_on_demos_dav_folder(self):
        # litmus trusts the seed's authority as any OpenSSL client does (SSL_CERT_FILE).
        r = subprocess.run(["litmus", self.gw.secure("/Login/DAV/"), USER, PASSWORD], cwd=self.work(),
                           capture_output=True, timeout=600 * SCALE,
                           env=dict(os.environ, TESTS="basic copymove props locks", SSL_CERT_FILE=self.gw.ca()))
        out = r.stdout.decode("utf-8", "replace")
        summary = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in
                   re.finditer(r"summary for `(\w+)': of \d+ tests run: (\d+) passed, (\d+) failed", out)}
        self.assertEqual(sorted(summary), ["basic", "copymove", "locks", "props"], out[-3000:])
        for suite, (passed, failed) in summary.items():
            self.assertEqual(failed, 0, suite + "\n" + out[-3000:])
            self.assertGreater(passed, 10, suite)
        self.assertEqual(r.returncode, 0, out[-3000:])

    def test_cadaver_puts_locks_copies_moves_and_gets_20_megabytes(self):
        big = os.path.join(self.work(), "big.bin")
        block = hashlib.sha256(b"e2e").digest() * 4096
        with open(big, "wb") as f:
            for i in range(20 * 1024 * 1024 // len(block)):
                f.write(block[i % 32:] + block[:i % 32])
        want = sha256_of(big)
        text, home = dav_cadaver.run(self.gw.port(HTTPS), self.tmp.name, USER, PASSWORD, "/Login/DAV/", [
            "mkcol e2e", "put %s e2e/big.bin" % big, "lock e2e/big.bin", "copy e2e/big.bin e2e/copy.bin",
            "move e2e/copy.bin e2e/moved.bin", "get e2e/moved.bin moved.bin", "unlock e2e/big.bin",
            "get e2e/big.bin big.bin"], scale=SCALE, host="localhost")
        # cadaver (neon over GnuTLS) takes no authority file: it shows the certificate and asks.
        self.assertRegex(text, r"Issued to: demo\.example\r?\nIssued by: demo\.example CA")
        for step in ("Creating `e2e': succeeded", "Uploading %s to `/Login/DAV/e2e/big.bin':" % big,
                     "Locking `e2e/big.bin': succeeded",
                     "Copying `/Login/DAV/e2e/big.bin' to `/Login/DAV/e2e/copy.bin':  succeeded",
                     "Moving `/Login/DAV/e2e/copy.bin' to `/Login/DAV/e2e/moved.bin':  succeeded",
                     "Unlocking `e2e/big.bin': succeeded"):
            self.assertIn(step, text)
        self.assertEqual(sha256_of(os.path.join(home, "moved.bin")), want)
        self.assertEqual(sha256_of(os.path.join(home, "big.bin")), want)
        self.assertEqual(self.gw.dav("DELETE", "/Login/DAV/e2e/").status_code, 204)

    def test_core_server_killed_in_the_middle_of_a_large_put(self):
        """coresrv killed while a PUT's body is on its way: the client gets an error, the file keeps
        its old content once coresrv is back (never a truncated one), a new file is not there, and
        the gateway goes on."""
        path, fresh = "/Login/DAV/killed-put.bin", "/Login/DAV/killed-new.bin"
        old = b"The old content.\r\n" * 64
        self.assertIn(self.gw.dav("PUT", path, old).status_code, (201, 204))
        size, piece = 16 << 20, 1 << 20
        body = hashlib.sha256(b"killed").digest() * (piece // 32)
        auth = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        ctx = ssl.create_default_context(cafile=self.gw.ca())
        conns = []
        for target in (path, fresh):
            c = ctx.wrap_socket(socket.create_connection(("localhost", self.gw.port(HTTPS)), timeout=120 * SCALE),
                                server_hostname="localhost")
            self.addCleanup(c.close)
            c.sendall(("PUT %s HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic %s\r\nContent-Length: %d\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" % (target, auth, size)).encode())
            for _ in range(4):
                c.sendall(body)
            conns.append(c)
        def cores():
            return [(pid, argv) for pid, argv in road.process_of(os.path.join(self.gw.folder, "coresrv-data"))
                    if os.path.basename(argv[0]) == "coresrv"]
        core = cores()
        self.assertEqual(len(core), 1, core)
        pid, argv = core[0]
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not cores(), 30, "coresrv to end")
        # The rest of each body, as far as the gateway still reads it; then its answer: an error
        # status, or the connection closed.
        for c in conns:
            try:
                for _ in range(size // piece - 4):
                    c.sendall(body)
            except OSError:
                pass
            answer = b""
            try:
                while b"\r\n" not in answer:
                    got = c.recv(4096)
                    if not got:
                        break
                    answer += got
            except (ConnectionError, ssl.SSLError):
                pass
            if answer:
                self.assertRegex(answer, rb"^HTTP/1\.1 5\d\d ", answer[:300])
        # coresrv back on its port and data (the run command's stop ends it with the rest).
        log = open(os.path.join(self.gw.folder, "coresrv-again.log"), "wb")
        self.addCleanup(log.close)
        type(self).core_again = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                                 start_new_session=True)

        def served():
            try:
                return self.gw.dav("GET", path)
            except requests.RequestException:
                return None
        r = wait_for(lambda: (lambda r: r if r is not None and r.status_code == 200 else None)(served()), 120,
                     "the file once coresrv is back")
        self.assertEqual(r.content, old)
        got = self.gw.dav("GET", fresh)
        self.assertEqual(got.status_code, 404, "%d bytes: %r" % (len(got.content), got.content[:80]))
        wait_for(lambda: re.match(r"ok [1-9]", self.gw.control("gateway sanity")), 120, "the gateway's link")
        self.assertEqual(road.crash_files(self.gw.folder), [])
        self.assertEqual(self.gw.dav("DELETE", path).status_code, 204)

    # ---- CalDAV and CardDAV ----
    def caldav_calendar(self):
        """demo's calendar as python3-caldav finds it from the server's address alone."""
        client = caldav.DAVClient(self.gw.secure("/"), username=USER, password=PASSWORD, ssl_verify_cert=self.gw.ca())
        calendars = {str(c.url).split(":%d" % self.gw.port(HTTPS), 1)[1]: c for c in client.principal().calendars()}
        self.assertIn("/Login/Calendar/", calendars)
        self.assertIn("/Login/Work%20calendar/", calendars)
        return calendars

    @staticmethod
    def uids(found):
        return {str(o.icalendar_component.get("uid")) for o in found}

    def test_caldav_finds_the_calendar_and_stores_an_event_there(self):
        calendars = self.caldav_calendar()
        calendar = calendars["/Login/Calendar/"]
        uid = "e2e-%s@example.com" % uuid.uuid4()
        start = datetime.datetime(2027, 5, 12, 9, tzinfo=UTC)
        calendar.save_event(event(uid, start, "Road check"))
        stored = calendar.event_by_uid(uid)
        self.assertEqual(str(stored.icalendar_component["SUMMARY"]), "Road check")
        self.assertEqual(stored.icalendar_component["DTSTART"].dt, start)
        # A time range finds the seeded weekly design review on a Monday, and not on the Tuesday after.
        work = calendars["/Login/Work%20calendar/"]
        day = [str(o.icalendar_component["SUMMARY"]) for o in work.search(
            start=datetime.datetime(2027, 3, 29, tzinfo=UTC), end=datetime.datetime(2027, 3, 30, tzinfo=UTC), event=True)]
        self.assertIn("Design review", day)
        self.assertNotIn("Design review", [str(o.icalendar_component["SUMMARY"]) for o in work.search(
            start=datetime.datetime(2027, 3, 30, tzinfo=UTC), end=datetime.datetime(2027, 3, 31, tzinfo=UTC), event=True)])
        stored.delete()

    # The event a client stores is found by a time range: its start and duration, kept at the
    # item's field index 0, come with its listing row, where the range search reads them.
    def test_an_event_stored_by_caldav_is_found_by_its_time_range(self):
        calendar = self.caldav_calendar()["/Login/Calendar/"]
        uid = "e2e-range-%s@example.com" % uuid.uuid4()
        start = datetime.datetime(2027, 5, 13, 9, tzinfo=UTC)
        calendar.save_event(event(uid, start, "Ranged road check"))
        try:
            self.assertIn(uid, self.uids(calendar.search(start=start - datetime.timedelta(hours=2),
                                                         end=start + datetime.timedelta(hours=2), event=True)))
            self.assertNotIn(uid, self.uids(calendar.search(start=start + datetime.timedelta(days=1),
                                                            end=start + datetime.timedelta(days=2), event=True)))
        finally:
            calendar.event_by_uid(uid).delete()

    def vdirsyncer(self, config, *args):
        r = subprocess.run(["vdirsyncer", "-c", config] + list(args), capture_output=True, timeout=300 * SCALE,
                           input=b"y\n" * 10)
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out[-2000:])
        self.assertNotIn("conflict", out.lower(), out[-2000:])
        return out

    def test_vdirsyncer_syncs_calendar_and_contacts_both_ways_twice(self):
        work = self.work()
        local = {k: os.path.join(work, k) for k in ("calendar", "contacts", "status")}
        for d in local.values():
            os.makedirs(d)
        config = os.path.join(work, "config")
        with open(config, "w") as f:
            f.write('[general]\nstatus_path = "%s"\n\n' % local["status"])
            for name, kind, path, ext, folder in (("cal", "caldav", "/Login/Calendar/", ".ics", local["calendar"]),
                                                  ("card", "carddav", "/Login/Contacts/", ".vcf", local["contacts"])):
                f.write('[pair %s]\na = "%s_remote"\nb = "%s_local"\ncollections = null\n\n' % (name, name, name))
                f.write('[storage %s_remote]\ntype = "%s"\nurl = "%s"\nusername = "%s"\npassword = "%s"\n'
                        'verify = "%s"\n\n' % (name, kind, self.gw.secure(path), USER, PASSWORD, self.gw.ca()))
                f.write('[storage %s_local]\ntype = "filesystem"\npath = "%s"\nfileext = "%s"\n\n' % (name, folder, ext))
        self.vdirsyncer(config, "discover")
        self.vdirsyncer(config, "sync")
        self.assertGreaterEqual(len(os.listdir(local["calendar"])), 3)
        calendar = self.caldav_calendar()["/Login/Calendar/"]
        for round_ in range(2):
            up, down = "up%d-%s@example.com" % (round_, uuid.uuid4()), "down%d-%s@example.com" % (round_, uuid.uuid4())
            with open(os.path.join(local["calendar"], up + ".ics"), "w") as f:
                f.write(event(up, datetime.datetime(2027, 6, 1 + round_, 9, tzinfo=UTC), "From the laptop"))
            card = str(uuid.uuid4())
            with open(os.path.join(local["contacts"], card + ".vcf"), "w") as f:
                f.write("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Vera Sync%d\r\nN:Sync%d;Vera;;;\r\n"
                        "EMAIL;TYPE=INTERNET:vera%d@example.com\r\nEND:VCARD\r\n" % (card, round_, round_, round_))
            r = self.gw.dav("PUT", "/Login/Calendar/%s.ics" % down,
                             event(down, datetime.datetime(2027, 6, 10 + round_, 9, tzinfo=UTC), "From the server"),
                             {"Content-Type": "text/calendar", "If-None-Match": "*"})
            self.assertIn(r.status_code, (201, 204), r.text[:300])
            self.vdirsyncer(config, "sync")
            texts = []
            for n in os.listdir(local["calendar"]):
                with open(os.path.join(local["calendar"], n)) as f:
                    texts.append(f.read())
            self.assertEqual(sum(down in t for t in texts), 1, "the server's event in the local folder once")
            self.assertEqual(sum(up in t for t in texts), 1)
            self.assertIn("From the laptop", calendar.event_by_uid(up).data)
            query = self.gw.dav("REPORT", "/Login/Contacts/",
                                 "<C:addressbook-query xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:carddav'><D:prop>"
                                 "<C:address-data/></D:prop><C:filter><C:prop-filter name='UID'><C:text-match "
                                 "match-type='equals'>%s</C:text-match></C:prop-filter></C:filter>"
                                 "</C:addressbook-query>" % card, {"Depth": "1", "Content-Type": "application/xml"})
            cards = list(ET.fromstring(query.content).iter("{urn:ietf:params:xml:ns:carddav}address-data"))
            self.assertEqual(len(cards), 1, query.text[:500])
        # A sync with nothing new changes nothing on either side.
        before = (sorted(os.listdir(local["calendar"])), sorted(os.listdir(local["contacts"])))
        out = self.vdirsyncer(config, "sync")
        self.assertEqual((sorted(os.listdir(local["calendar"])), sorted(os.listdir(local["contacts"]))), before)
        self.assertNotRegex(out, r"(?i)(uploading|downloading|deleting)")

    # ---- collectors ----
    def batch_runs(self):
        return collect_testlib.batch_runs(self.gw.gateway_log)

    def collectors_quiet(self):
        """Waits until the gateway's last batch run has closed: no collector's session of a case
        before runs on into this one."""
        wait_for(lambda: len(set(self.batch_runs())) == 1, 180, "the collectors' last batch run to close")

    def schedule(self):
        """The core server's schedule on quiet collectors; the count of batch runs closed before it."""
        self.collectors_quiet()
        closed = self.batch_runs()[1]
        answer = self.gw.control("gateway schedule")
        self.assertTrue(answer.startswith("ok"), answer)
        return closed

    def schedule_and_wait(self, want, dovecots=()):
        """The core server's schedule, waited for to the end of its batch run; then every subject
        of want was filed for demo and every Dovecot saw the collector log out."""
        before = [len(d.logouts("alice") if d.protocol == "pop3" else d.imap_logouts("alice")) for d in dovecots]
        closed = self.schedule()
        wait_for(lambda: self.batch_runs()[1] > closed, 180, "the schedule's batch run to close")
        wait_for(lambda: set(self.gw.filed_of(want)) == set(want), 120, "the collected messages %s" % (want,))
        for d, n in zip(dovecots, before):
            wait_for(lambda: len(d.logouts("alice") if d.protocol == "pop3" else d.imap_logouts("alice")) > n, 120,
                     "the collector's logout at the %s Dovecot" % d.protocol)
            wait_for(lambda: d.open_sessions("alice") == 0, 60, "the end of alice's sessions at the %s Dovecot"
                     % d.protocol)

    def seeded_accounts(self):
        """demo's accounts where the run command put them: alice's INBOX over the gateway's own
        POP3 port, her "Projects" over its IMAP4 port."""
        for n, where in ((1, "127.0.0.1:%d" % self.gw.port(POP3)), (2, "127.0.0.1:%d/Projects" % self.gw.port(IMAP4))):
            self.assertTrue(self.gw.control("extmail-host demo %d %s" % (n, where)).startswith("ok"))

    def test_collectors_file_each_message_once(self):
        # The seed as it is.
        self.seeded_accounts()
        seeded = ["Welcome to the demo", "Lunch on Friday", "Project plan"]
        self.schedule_and_wait(seeded)
        subjects, _ = self.gw.inbox_subjects()
        for s in seeded:
            self.assertEqual(subjects.count(s), 1, subjects)
        # The same two accounts moved to Dovecot's POP3 and IMAP servers holding alice's mailbox.
        pop = dovecot_peer.Dovecot(self.tmp.name, protocol="pop3", name="dovecot-pop3")
        imap = dovecot_peer.Dovecot(self.tmp.name, protocol="imap", name="dovecot-imap")
        self.dovecots += [pop, imap]
        popped = ["Dovecot POP3 %d" % i for i in range(3)]
        imapped = ["Dovecot IMAP %d" % i for i in range(3)]
        pop.start([("alice", "Wonder1and", [mail(s) for s in popped])])
        imap.start([("alice", "Wonder1and", [mail(s, to="alice.wonder@demo.example") for s in imapped])])
        for n, where in ((1, "127.0.0.1:%d" % pop.port), (2, "127.0.0.1:%d" % imap.port)):
            self.assertTrue(self.gw.control("extmail-host demo %d %s" % (n, where)).startswith("ok"))
        self.schedule_and_wait(popped + imapped, (pop, imap))
        # A second schedule finds nothing new: POP3 deleted what it filed, IMAP expunged it.
        self.schedule_and_wait([], (pop, imap))
        self.assertEqual((pop.count("alice"), imap.count("alice")), (0, 0))
        subjects, messages = self.gw.inbox_subjects()
        for s in seeded + popped + imapped:
            self.assertEqual(subjects.count(s), 1, (s, subjects))
        for m in messages:
            if str(m["Subject"]).startswith("Dovecot POP3"):
                self.assertIn("X-MG-POP3-Received", m)
            if str(m["Subject"]).startswith("Dovecot IMAP"):
                self.assertIn("X-MG-IMAP-Received", m)
                # The account's own address is replaced by the owner's.
                self.assertRegex(str(m["To"]), r"\b(demo|d\.emo)@demo\.example")
                self.assertNotIn("alice", str(m["To"]))

    def collect_through_a_stop(self, protocol):
        """demo's account of the protocol collects 20 messages of 100 KB from a Dovecot that stops in
        the middle of the collection and starts again: the subjects, those filed before the stop and
        all filed, in their order."""
        subjects = ["Stopped %s %02d" % (protocol, i) for i in range(20)]
        dovecot = dovecot_peer.Dovecot(self.tmp.name, protocol=protocol, name="dovecot-stopped-" + protocol)
        self.dovecots.append(dovecot)
        dovecot.start([("alice", "Wonder1and", [mail(s, body=("y" * 76 + "\r\n") * 1300) for s in subjects])])
        # The collector reaches Dovecot through a relay of 1 MB a second, so that the stop comes in
        # the middle of the collection; the other account at a port where nothing listens.
        relay = Throttle(dovecot.port, 1 << 20)
        self.addCleanup(relay.stop)
        self.addCleanup(self.seeded_accounts)
        mine, other = (1, 2) if protocol == "pop3" else (2, 1)
        for n, port in ((mine, relay.port), (other, harness.free_port())):
            self.assertTrue(self.gw.control("extmail-host demo %d 127.0.0.1:%d" % (n, port)).startswith("ok"))
        self.schedule()
        wait_for(lambda: self.gw.filed_of(subjects), 120, "the first collected message")
        dovecot.stop()
        relay.stop()
        before = self.gw.filed_of(subjects)
        self.assertLess(len(before), len(subjects), "the collection ended before the stop")
        dovecot.start([("alice", "Wonder1and", [])])
        self.assertTrue(self.gw.control("extmail-host demo %d 127.0.0.1:%d" % (mine, dovecot.port)).startswith("ok"))
        self.schedule_and_wait(subjects, (dovecot,))
        return subjects, before, self.gw.filed_of(subjects)

    def check_each_filed_once(self, protocol):
        # The collector keeps the server's id of each message it filed (a UIDL, an IMAP folder's
        # UIDVALIDITY and UID): what was filed before the stop is not filed again after it.
        subjects, before, filed = self.collect_through_a_stop(protocol)
        self.assertEqual(sorted(filed), sorted(subjects), "each message filed exactly once")
        sys.stderr.write("%s: %d of %d messages filed before the stop, each once in all\n"
                         % (protocol, len(before), len(subjects)))

    def test_a_pop3_server_stopped_while_collected_from_files_each_message_once(self):
        self.check_each_filed_once("pop3")

    def test_an_imap_server_stopped_while_collected_from_files_each_message_once(self):
        self.check_each_filed_once("imap")

    def feed_messages(self, prefix):
        _, messages = self.gw.inbox_subjects()
        return {str(m["Subject"]): m for m in messages if str(m["Subject"]).startswith(prefix)}

    def html_of(self, m):
        part = next((p for p in m.walk() if p.get_content_type() == "text/html"), None)
        self.assertIsNotNone(part, str(m["Subject"]))
        return part.get_content()

    def test_feeds_file_their_items_once_without_script(self):
        # The public site's own feed, as the README collects it.
        site = ["Demo news: the site opens", "Demo news: files for everyone", "Demo news: calendars"]
        answer = self.gw.control("gateway feed %d 1 0 http://localhost:%d/news.xml demo" % (DEMO_CID, self.gw.port(HTTP)))
        self.assertTrue(answer.startswith("ok"), answer)
        wait_for(lambda: len(self.gw.filed_of(site)) >= 3, 120, "the site's feed")
        # Oldest first.
        self.assertEqual(self.gw.filed_of(site), site)
        # An nginx's feed.
        self.peer().put("peer.xml", NGINX_FEED)
        answer = self.gw.control("gateway feed %d 2 0 %s demo" % (DEMO_CID, self.nginx.url("peer.xml")))
        self.assertTrue(answer.startswith("ok"), answer)
        peer = ["Peer one", "Peer two"]
        wait_for(lambda: len(self.gw.filed_of(peer)) >= 2, 120, "nginx's feed")
        self.assertEqual(self.gw.filed_of(peer), peer)
        got = self.feed_messages("Demo news:")
        got.update(self.feed_messages("Peer "))
        self.assertEqual(sorted(got), sorted(site + ["Peer one", "Peer two"]))
        for subject, m in got.items():
            html = self.html_of(m)
            self.assertEqual(scripts_in(html), [], subject + "\n" + html)
        self.assertIn("<b>peer</b>", self.html_of(got["Peer one"]))
        self.assertIn("readme", self.html_of(got["Demo news: files for everyone"]))
        with open(os.path.join(self.nginx.prefix, "logs", "access.log")) as f:
            self.assertIn("GET /peer.xml", f.read())

    # ---- bad input ----
    def test_external_entities_are_not_read_from_dav_bodies_or_feeds(self):
        canary = os.path.join(self.work(), "canary.txt")
        with open(canary, "w") as f:
            f.write("CANARY-SECRET\n")
        # The access time well before the modification: a read moves it even on a relatime mount.
        st = os.stat(canary)
        past = st.st_mtime - 86400 * 3
        os.utime(canary, (past, st.st_mtime))
        doctype = "<?xml version='1.0'?><!DOCTYPE %%s [<!ENTITY e SYSTEM 'file://%s'>]>" % canary
        bodies = [
            ("PROPFIND", "/Login/DAV/", doctype % "D:propfind" + "<D:propfind xmlns:D='DAV:'><D:prop><D:displayname>&e;"
             "</D:displayname></D:prop></D:propfind>"),
            ("PROPPATCH", "/Login/DAV/", doctype % "D:propertyupdate" + "<D:propertyupdate xmlns:D='DAV:' "
             "xmlns:Z='urn:z'><D:set><D:prop><Z:note>&e;</Z:note></D:prop></D:set></D:propertyupdate>"),
            ("REPORT", "/Login/Calendar/", doctype % "C:calendar-query" + "<C:calendar-query xmlns:D='DAV:' "
             "xmlns:C='urn:ietf:params:xml:ns:caldav'><D:prop><D:getetag/></D:prop><C:filter><C:comp-filter "
             "name='VCALENDAR'><C:comp-filter name='VEVENT'><C:prop-filter name='SUMMARY'><C:text-match>&e;"
             "</C:text-match></C:prop-filter></C:comp-filter></C:comp-filter></C:filter></C:calendar-query>"),
            ("REPORT", "/Login/Contacts/", doctype % "C:addressbook-query" + "<C:addressbook-query xmlns:D='DAV:' "
             "xmlns:C='urn:ietf:params:xml:ns:carddav'><D:prop><D:getetag/></D:prop><C:filter><C:prop-filter "
             "name='FN'><C:text-match>&e;</C:text-match></C:prop-filter></C:filter></C:addressbook-query>"),
        ]
        for method, path, body in bodies:
            r = self.gw.dav(method, path, body.encode(), {"Depth": "1", "Content-Type": "application/xml"})
            self.assertEqual(r.status_code, 400, (method, path, r.text[:300]))
            self.assertNotIn(b"CANARY", r.content)
        # A feed whose item names the file.
        self.peer().put("entity.xml", (doctype % "rss" + "<rss version='2.0'><channel><title>Entity news</title>"
                                      "<item><title>Entity item</title><guid>ent-1</guid><pubDate>Sat, 03 Jan 2026 "
                                      "08:00:00 GMT</pubDate><description>&e;</description></item></channel></rss>"
                                      ).encode())
        runs = self.gw.gateway_log().count("entity.xml")
        answer = self.gw.control("gateway feed %d 3 0 %s demo" % (DEMO_CID, self.nginx.url("entity.xml")))
        self.assertTrue(answer.startswith("ok"), answer)
        with open(os.path.join(self.nginx.prefix, "logs", "access.log")) as f:
            wait_for(lambda: "GET /entity.xml" in f.read() or f.seek(0), 60, "the feed's fetch")
        # Filed or not, the item holds no byte of the file.
        wait_for(lambda: self.gw.filed_of(["Entity item"]) or self.gw.gateway_log().count("entity.xml") > runs, 60,
                 "the feed's end")
        _, messages = self.gw.inbox_subjects()
        self.assertEqual([str(m["Subject"]) for m in messages if "CANARY" in m.as_string()], [])
        self.assertEqual(os.stat(canary).st_atime, past)
        with open(canary) as f:
            f.read()
        self.assertNotEqual(os.stat(canary).st_atime, past, "the check would have seen a read")

    def test_a_feed_replaced_while_it_is_fetched_is_filed_as_one_version(self):
        def feed(tag):
            items = "".join("<item><title>Replaced %s %d</title><guid>replaced-%s-%d</guid><pubDate>Sun, 0%d Jan 2026 "
                            "08:00:00 GMT</pubDate><description>%s</description></item>"
                            % (tag, i, tag, i, 4 - i, "w" * 300000) for i in range(3))
            return ('<?xml version="1.0"?><rss version="2.0"><channel><title>Replaced news</title>%s</channel></rss>'
                    % items).encode()
        self.peer().put("replaced.xml", feed("old"))
        relay = Throttle(self.peer().port, 1 << 20)
        self.addCleanup(relay.stop)
        answer = self.gw.control("gateway feed %d 4 0 http://127.0.0.1:%d/replaced.xml demo" % (DEMO_CID, relay.port))
        self.assertTrue(answer.startswith("ok"), answer)
        # The new version takes the old one's name while the old one is on its way.
        wait_for(lambda: relay.passed > 100000, 60, "the fetch under way")
        self.peer().put("replaced.xml", feed("new"))
        names = ["Replaced %s %d" % (tag, i) for tag in ("old", "new") for i in range(3)]
        wait_for(lambda: len(self.gw.filed_of(names)) >= 3, 120, "the replaced feed's items")
        filed = self.gw.filed_of(names)
        self.assertIn(sorted(filed), [sorted(names[:3]), sorted(names[3:])], filed)
        self.assertEqual(len(filed), len(set(filed)))
        self.assertRegex(self.gw.control("gateway sanity"), r"^ok [1-9]", "the gateway's link is up")

    # ---- push ----
    def test_a_push_notice_reaches_the_apple_stand_in_as_one_request(self):
        record = os.path.join(self.tmp.name, "apns.jsonl")
        type(self).standin = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE, "clients", "tests", "apns_standin.py"), "--store",
             os.path.join(self.gw.folder, "coresrv-data", "coresrv.db"), "--port", str(self.apns_port), "--record",
             record], stdout=subprocess.DEVNULL)
        wait_for(lambda: self.standin.poll() is not None or harness.listening(self.apns_port), 30, "the stand-in")
        self.assertIsNone(self.standin.poll())
        # Push on and the configuration read again.
        self.gw.enable("Push notifications")
        os.kill(self.gw.gateway_pid(), signal.SIGHUP)
        wait_for(lambda: "Created Push Agent for %s" % APP in self.gw.gateway_log() + self.gw.log(), 60,
                 "the Apple push agent")
        wait_for(lambda: re.match(r"ok [1-9]", self.gw.control("gateway sanity")), 60, "the gateway link")
        token = "5e" * 32
        subject = "Push road %d" % os.getpid()
        self.assertTrue(self.gw.control("message 301 %s" % subject).startswith("ok"))
        self.assertRegex(self.gw.control("push demo %s %s" % (token, APP)), r"^ok [1-9]")

        def requests_for(device):
            try:
                with open(record) as f:
                    rows = [json.loads(l) for l in f if l.strip()]
            except FileNotFoundError:
                return []
            return [r for r in rows if r.get("stream") and dict(r["headers"]).get(":path") == "/3/device/" + device]
        wait_for(lambda: requests_for(token), 60, "the push request")
        # One more notice after it: a repeat of the first would have come before the second.
        after = "6f" * 32
        self.assertRegex(self.gw.control("push demo %s %s" % (after, APP)), r"^ok [1-9]")
        wait_for(lambda: requests_for(after), 60, "the second push request")
        reqs = requests_for(token)
        self.assertEqual(len(reqs), 1, reqs)
        headers = dict(reqs[0]["headers"])
        self.assertEqual((headers[":method"], headers[":scheme"], headers["apns-topic"]), ("POST", "https", APP))
        self.assertIn(subject, reqs[0]["json"]["aps"]["alert"])


class Sink:
    """An SMTP relay host of aiosmtpd on loopback: every message's Message-ID, in arrival order,
    noted as the end of its data arrives (the relay host has it from then on, whatever becomes of
    the connection). While held, the answers to the ends of the data wait until let go."""

    def __init__(self):
        from aiosmtpd.controller import Controller
        sink = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                m = email.message_from_bytes(envelope.content, policy=email.policy.compat32)
                with sink.lock:
                    sink.ids.append(str(m["Message-ID"]))
                    sink.waiting += 1
                try:
                    await asyncio.get_running_loop().run_in_executor(sink.pool, sink.gate.wait)
                finally:
                    with sink.lock:
                        sink.waiting -= 1
                return "250 2.0.0 Kept"
        self.lock = threading.Lock()
        self.ids = []
        self.waiting = 0
        self.gate = threading.Event()
        self.gate.set()
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=32)
        self.port = harness.free_port()
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def received(self):
        with self.lock:
            return list(self.ids)

    def held(self):
        with self.lock:
            return self.waiting

    def stop(self):
        self.gate.set()
        self.controller.stop()
        self.pool.shutdown()


class Haproxy:
    """haproxy in the foreground (not a service) passing IMAP4, HTTP and HTTPS through to both
    gateways in turn, checking each by a connection every half second."""

    def __init__(self, folder, backends):
        self.ports = {name: harness.free_port() for name in backends}
        conf = os.path.join(folder, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write("defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 120s\n  timeout server 120s\n"
                    "  retries 3\n  option redispatch\n")
            for name, servers in backends.items():
                f.write("listen %s\n  bind 127.0.0.1:%d\n  balance roundrobin\n" % (name, self.ports[name]))
                for i, (address, port) in enumerate(servers):
                    f.write("  server gw%d %s:%d check inter 500 fall 1 rise 2\n" % (i, address, port))
        self.log_path = os.path.join(folder, "haproxy.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["haproxy", "-db", "-f", conf], stdout=log, stderr=subprocess.STDOUT)
        for port in self.ports.values():
            wait_for(lambda: self.proc.poll() is not None or harness.listening(port), 30, "haproxy")
        assert self.proc.poll() is None, open(self.log_path, errors="replace").read()

    def stop(self):
        harness.stop_processes([self.proc])


class SecondGateway:
    """A second gateway on the run command's coresrv, in a folder of its own, its listeners on a
    port base of its own (its local settings' SET_PortBase), as the run command's are on
    ZR_PORT_BASE."""

    def __init__(self, folder, core_port, base):
        self.home = folder
        self.base = base
        os.makedirs(folder)
        subprocess.check_call([os.path.join(BUILD, "app", "zaruvevu-mg"), folder, "127.0.0.1", str(core_port), "zaruvevu",
                               "Gate-Way-1"], stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "zaruvevu.cf"), "w") as f:
            f.write("[Config]\nConsole = 1\nSET_PortBase = %d\n" % base)
        self.log_path = os.path.join(folder, "run.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([os.path.join(BUILD, "app", "zaruvevu")],
                                         env=dict(os.environ, ZARUVEVU_HOME=folder), stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)

    def port(self, place):
        return self.base + place

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def gateway_log(self):
        try:
            with open(os.path.join(self.home, "ZaruVevu.LOG"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        harness.stop_processes([self.proc], timeout=120 * SCALE)


class TwoGatewaysBehindHaproxy(unittest.TestCase):
    """The run command's gateway and a second one on its coresrv, behind haproxy."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-dav-e2e2")
        cls.sink = Sink()
        cls.proxy = cls.second = None
        cls.gw = Run(os.path.join(cls.tmp.name, "run"), relay_port=cls.sink.port)
        try:
            cls.gw.start()
            base = road.free_block(taken=range(cls.gw.port(0), cls.gw.port(15)))
            cls.second = SecondGateway(os.path.join(cls.tmp.name, "second"), cls.gw.core_port, base)
            for place in (IMAP4, HTTP, HTTPS, SUBMISSION):
                wait_for(lambda: cls.second.proc.poll() is not None or harness.listening(cls.second.port(place)), 120,
                         "the second gateway's listener at %d" % cls.second.port(place))
                assert cls.second.proc.poll() is None, cls.second.log()[-3000:]
            cls.proxy = Haproxy(cls.tmp.name, {
                name: [("127.0.0.1", cls.gw.port(place)), ("127.0.0.1", cls.second.port(place))]
                for name, place in (("imap", IMAP4), ("http", HTTP), ("https", HTTPS))})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.proxy:
            cls.proxy.stop()
        if cls.second:
            cls.second.stop()
        cls.gw.stop()
        cls.sink.stop()
        try:
            extra = [("the second gateway's log", cls.second.gateway_log()), ("its output", cls.second.log())] \
                if cls.second else []
            check_after_stop(unittest.TestCase(), cls.gw, extra)
            if cls.second:
                assert road.crash_files(cls.second.home) == [], road.crash_files(cls.second.home)
        finally:
            cls.tmp.cleanup()

    # One use of each client through haproxy, on a new connection each.
    def imap_round(self):
        m = self.gw.imap_tls(port=self.proxy.ports["imap"])
        try:
            typ, data = m.select("INBOX", readonly=True)
            assert typ == "OK", data
            typ, data = m.uid("SEARCH", None, "ALL")
            assert typ == "OK" and data[0].split(), data
        finally:
            try:
                m.logout()
            except (imaplib.IMAP4.abort, OSError):
                pass

    def dav_round(self):
        r = self.gw.dav("PROPFIND", "/Login/DAV/", headers={"Depth": "1"}, port=self.proxy.ports["https"])
        assert r.status_code == 207 and b"multistatus" in r.content, (r.status_code, r.text[:300])

    def http_round(self):
        r = requests.get("http://localhost:%d/readme.txt" % self.proxy.ports["http"], timeout=60 * SCALE)
        assert (r.status_code, r.content) == (200, b"The public files of demo.example.\r\n"), (r.status_code, r.content)

    def rounds(self, n, retries):
        """n rounds of the three clients; each use tried again on a failure up to retries times.
        The failures seen, by client."""
        failed = {"imap": 0, "dav": 0, "http": 0}
        for _ in range(n):
            for name, use in (("imap", self.imap_round), ("dav", self.dav_round), ("http", self.http_round)):
                for attempt in range(retries + 1):
                    try:
                        use()
                        break
                    except (AssertionError, OSError, imaplib.IMAP4.error, requests.RequestException) as e:
                        failed[name] += 1
                        if attempt == retries:
                            raise AssertionError("%s failed %d times through haproxy: %r" % (name, retries + 1, e))
        return failed

    def submit(self, port, subjects):
        """Messages of demo's to an outside address through a gateway's submission port; their ids."""
        ids = []
        with smtplib.SMTP("localhost", port, timeout=60 * SCALE) as c:
            c.starttls(context=ssl.create_default_context(cafile=self.gw.ca()))
            c.login(USER, PASSWORD)
            for subject in subjects:
                mid = "<%s@demo.example>" % uuid.uuid4()
                c.sendmail("demo@demo.example", ["someone@remote.example"],
                           ("From: demo@demo.example\r\nTo: someone@remote.example\r\nSubject: %s\r\n"
                            "Message-ID: %s\r\n\r\nQueued for delivery.\r\n" % (subject, mid)).encode())
                ids.append(mid)
        return ids

    def queued(self):
        """The copies waiting in the gateway's Mailbox (the gateway desktop's, object 101)."""
        return road_query(self.gw.folder, "SELECT count(*) FROM objects WHERE parent=101")[0][0]

    def test_clients_keep_working_and_mail_leaves_once_while_one_gateway_stops(self):
        # Both gateways serve: haproxy hands the connections to each in turn.
        self.assertEqual(self.rounds(4, 0), {"imap": 0, "dav": 0, "http": 0})
        for name, log in (("the run command's gateway", self.gw.log()), ("the second gateway", self.second.log())):
            self.assertIn('IMAP4 login of "demo"', log, name)
        # Mail queued at both, the second stopped while it is being delivered: the relay host holds
        # its answers to the ends of the data until the stop is under way.
        self.sink.gate.clear()
        self.addCleanup(self.sink.gate.set)
        ids = self.submit(self.gw.port(SUBMISSION), ["Queued at one %d" % i for i in range(5)])
        ids += self.submit(self.second.port(SUBMISSION), ["Queued at two %d" % i for i in range(5)])
        wait_for(lambda: self.sink.held() == len(ids), 120, "every queued message at the relay host")
        # A PROPFIND Depth 1 at the second gateway whose answer is left half-read.
        ctx = ssl.create_default_context(cafile=self.gw.ca())
        half = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.second.port(HTTPS)), timeout=30 * SCALE),
                               server_hostname="localhost")
        self.addCleanup(half.close)
        auth = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        half.sendall(("PROPFIND /Login/DAV/ HTTP/1.1\r\nHost: localhost\r\nDepth: 1\r\nAuthorization: Basic %s\r\n"
                      "Content-Length: 0\r\n\r\n" % auth).encode())
        self.assertTrue(half.recv(100).startswith(b"HTTP/1.1 207"))
        failed = {}
        started = time.monotonic()
        stopper = threading.Thread(target=self.second.stop)
        stopper.start()
        try:
            # The deliveries in flight get their answers once the gateway is stopping (its
            # listeners are the first to go).
            wait_for(lambda: not harness.listening(self.second.port(SUBMISSION)), 60, "the second gateway's stop")
            self.sink.gate.set()
            # Clients go on while it stops: a session the stopping gateway ends is tried again once.
            while stopper.is_alive():
                for k, v in self.rounds(1, 1).items():
                    failed[k] = failed.get(k, 0) + v
        finally:
            stopper.join()
        self.assertEqual(self.second.proc.returncode, 0, self.second.log()[-3000:])
        self.assertLess(time.monotonic() - started, 60 * SCALE, "the stop took its limits")
        # The half-read answer's connection has ended (a read past its end would time out otherwise).
        try:
            while half.recv(65536):
                pass
        except (ConnectionError, ssl.SSLError):
            pass
        sys.stderr.write("clients' sessions tried again while the gateway stopped: %s\n" % failed)
        # Once it has stopped, every use works at the first try.
        self.assertEqual(self.rounds(3, 0), {"imap": 0, "dav": 0, "http": 0})
        wait_for(lambda: set(ids) <= set(self.sink.received()) and self.queued() == 0, 180,
                 "the queued mail at the relay host")
        got = self.sink.received()
        self.assertEqual({i: got.count(i) for i in ids}, {i: 1 for i in ids})


if __name__ == "__main__":
    unittest.main()
