#!/usr/bin/env python3
"""The administrator's rule documents end to end: the gateway on the core-server stand-in with the
seed's "HeaderMatch" (TRACE allowed for requests with "X-Allow-Trace: yes") and "Aliases"
("/manual/" served from "/docs/"), driven by curl and http.client; a document changed through the
stand-in's control command takes effect at the next configuration reload, without a restart.

Usage: http_rules_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import http.client
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

HOST = "demo.example"
FILES_HOST = "files.demo.example"  # the seed's second site: its preferences hold 15 in field 1701, demo's 30
SEED_ALIASES = "# URL aliases of every site.\\nAlias * /manual/ /docs/\\nAliasMatch * /old/\\(.*\\) /docs/\\1\\n"
SEED_HEADERMATCH = ("# Header-match rules of every site.\\n*: if X-Allow-Trace == \"yes\" set allowhttptrace 1\\n"
                    "*: if Authorization == \"^OAuth\" set addauthmodes Browser_OAuth\\n")


# The bytes of the site's "/docs/guide.txt" (the seed stores the line ends of its texts as CR LF).
GUIDE = "How to use the demo site.\r\n"


class HTTPRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-rules")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.port, cls.tls_port = cls.stack.start_web((), "[Config]\nSET_NumWorkerThreads = 8\n")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def fetch(self, path, *args, secure=False, host=HOST):
        """curl's exit code and output. The seed's site sends logins to its secure twin: those
        requests go to the TLS port."""
        url = ("https://127.0.0.1:%d%s" % (self.tls_port, path)) if secure else ("http://127.0.0.1:%d%s" % (self.port, path))
        r = subprocess.run(["curl", "-sS", "-i", "-k", "--max-time", str(20 * SCALE), "-H", "Host: " + host] + list(args) +
                           [url], capture_output=True, timeout=60 * SCALE)
        return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")

    def curl(self, path, *args, secure=False):
        rc, out, err = self.fetch(path, *args, secure=secure)
        self.assertEqual(rc, 0, err)
        return out

    @staticmethod
    def status(out):
        m = re.match(r"HTTP/1\.[01] (\d{3})", out)
        return int(m.group(1)) if m else 0

    @staticmethod
    def body(out):
        return out.split("\r\n\r\n", 1)[1] if "\r\n\r\n" in out else ""

    def answers_as_docs(self, path):
        """Whether path is answered as /docs/guide.txt: the file's own bytes."""
        rc, out, _ = self.fetch(path)
        return rc == 0 and self.status(out) == 200 and self.body(out) == GUIDE

    def trace(self, headers, host=HOST):
        return self.trace_answer(headers, host)[:2]

    def trace_answer(self, headers, host=HOST, conn=None):
        """TRACE's status, body and Server header (None without one), on conn when given (left
        open) or on a connection of its own."""
        own = conn is None
        if own:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20 * SCALE)
        try:
            conn.request("TRACE", "/", headers=dict({"Host": host}, **headers))
            r = conn.getresponse()
            return r.status, r.read().decode("latin-1"), r.getheader("Server")
        finally:
            if own:
                conn.close()

    def trace_status(self, headers, host=HOST):
        return self.trace(headers, host)[0]

    def reloads_completed(self):
        """How many configuration reloads the gateway's log says have completed."""
        try:
            with open(os.path.join(self.stack.home, "ZaruVevu.LOG"), "rb") as f:
                return f.read().count(b"Reconfiguration complete")
        except FileNotFoundError:
            return 0

    def reload(self, document, text, settled):
        """A new body for the document, then the configuration reload; waits until settled()."""
        self.stack.set("rule %s|%s" % (document, text))
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_for(settled, 60 * SCALE, "the changed %s to take effect" % document)

    def test_trace_only_with_the_test_header(self):
        status, echoed = self.trace({"X-Allow-Trace": "yes"})
        self.assertEqual(status, 200, echoed)
        self.assertIn("x-allow-trace: yes", echoed.lower())
        self.assertEqual(self.trace({})[0], 403)
        self.assertEqual(self.trace({"X-Allow-Trace": "no"})[0], 403)
        self.assertEqual(self.trace({"X-Other": "yes"})[0], 403)
        # curl's own TRACE, with the header in another letter case.
        out = self.curl("/", "-X", "TRACE", "-H", "x-allow-trace: YES")
        self.assertEqual(self.status(out), 200, out)

    def test_alias_serves_the_aliased_path(self):
        direct = self.curl("/docs/guide.txt")
        self.assertEqual(self.status(direct), 200, direct)
        aliased = self.curl("/manual/guide.txt")
        self.assertEqual(self.status(aliased), 200, aliased)
        # The answer is that of the aliased path: the file's bytes.
        self.assertEqual(self.body(direct), GUIDE)
        self.assertEqual(self.body(aliased), self.body(direct))
        # The seed's expression alias puts its group into the target.
        self.assertTrue(self.answers_as_docs("/old/guide.txt"))
        # A path the alias does not cover is answered as itself: nothing is there.
        other = self.curl("/manualx/guide.txt")
        self.assertEqual(self.status(other), 404, other)
        self.assertNotEqual(self.body(other), GUIDE)

    def test_a_login_url_without_its_slash_is_redirected_unless_a_rule_turns_that_off(self):
        def redirected(*headers):
            args = ["-u", "demo:demo-pass"]
            for h in headers:
                args += ["-H", h]
            rc, out, err = self.fetch("/Login", *args, secure=True)
            self.assertEqual(rc, 0, err)
            return self.status(out) in (301, 302) and re.search(r"\r\nLocation: [^\r]*/Login/\r\n", out) is not None
        self.assertTrue(redirected())
        try:
            self.reload("HeaderMatch", SEED_HEADERMATCH + "*: if X-No-Slash == \"1\" set trailingslashredirect off\\n",
                        lambda: redirected("X-No-Slash: 1") is False)
            out = self.curl("/Login", "-u", "demo:demo-pass", "-H", "X-No-Slash: 1", secure=True)
            self.assertEqual(self.status(out), 200, out)
            # The rule holds for its own requests only: the others are still sent to the slash.
            self.assertTrue(redirected())
            self.assertTrue(redirected("X-No-Slash: 2"))
        finally:
            self.reload("HeaderMatch", SEED_HEADERMATCH, lambda: redirected("X-No-Slash: 1"))

    def test_site_preferences_in_rules(self):
        """Rules on the site preferences, each looking afresh: demo.example (30 in field 1701) sends
        the Server header, the seed's second site (15 in field 1701, "en" in 1700) allows TRACE; the
        test header's rule still holds."""
        self.assertEqual(self.trace({}, FILES_HOST)[0], 403)
        try:
            self.reload("HeaderMatch", SEED_HEADERMATCH + "*: if SITEPREF 1701 == 30 set sendhttpserverheader 1\\n"
                        "*: if SITEPREF 1701 < 20 AND SITEPREF 1700 == EN set allowhttptrace 1\\n",
                        lambda: self.trace_answer({}, HOST)[2] is not None)
            status, _, server = self.trace_answer({}, FILES_HOST)
            self.assertEqual((status, server), (200, None))
            status, _, server = self.trace_answer({}, HOST)
            self.assertEqual(status, 403)
            self.assertIsNotNone(server)
            self.assertEqual(self.trace({"X-Allow-Trace": "yes"}, HOST)[0], 200)
        finally:
            # Settled when the seed's own rule answers again too: a refused TRACE on the second site
            # alone is also what a reload still under way gives.
            self.reload("HeaderMatch", SEED_HEADERMATCH, lambda: self.trace_status({}, FILES_HOST) == 403
                        and self.trace_status({"X-Allow-Trace": "yes"}, HOST) == 200)

    def test_reloads_neither_refuse_nor_drop_a_connection(self):
        """Requests on both ports, one after another, all through 20 configuration reloads (half
        of them with a changed rule document): each is answered."""
        stop = threading.Event()
        failures, answered = [], {self.port: 0, self.tls_port: 0}
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE

        def knock(port, secure):
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=20 * SCALE) as raw, \
                            (context.wrap_socket(raw, server_hostname=HOST) if secure else raw) as sock:
                        sock.sendall(b"HEAD /docs/guide.txt HTTP/1.0\r\nHost: demo.example\r\n\r\n")
                        head = b""
                        while b"\r\n" not in head:
                            chunk = sock.recv(4096)
                            if not chunk:
                                break
                            head += chunk
                        if not re.match(rb"HTTP/1\.[01] 200 ", head):
                            failures.append((port, "answer %r" % head[:80]))
                        else:
                            answered[port] += 1
                except OSError as e:
                    failures.append((port, repr(e)))

        threads = [threading.Thread(target=knock, args=(self.port, False)),
                   threading.Thread(target=knock, args=(self.tls_port, True))]
        for t in threads:
            t.start()
        try:
            for i in range(20):
                done = self.reloads_completed()
                before = dict(answered)
                # Every other reload also finds a changed rule document.
                if i % 2:
                    self.stack.set("rule HeaderMatch|%s# reload %d\\n" % (SEED_HEADERMATCH, i))
                self.stack.gw.send_signal(signal.SIGHUP)
                self.stack.wait_for(lambda: self.reloads_completed() > done, 60 * SCALE, "reload %d to complete" % (i + 1))
                # Both ports answered while this reload ran or after it.
                self.stack.wait_for(lambda: all(answered[p] > before.get(p, 0) for p in (self.port, self.tls_port))
                                    or failures, 60 * SCALE, "requests after reload %d" % (i + 1))
        finally:
            stop.set()
            for t in threads:
                t.join()
        names = {self.port: "plain", self.tls_port: "TLS"}
        self.assertEqual(failures, [], "%d on the plain port, %d on the TLS port; first: %s %s" % (
            sum(p == self.port for p, _ in failures), sum(p == self.tls_port for p, _ in failures),
            names[failures[0][0]] if failures else "", failures[0][1] if failures else ""))
        self.assertGreaterEqual(min(answered.values()), 20)

    def test_requests_during_reloads_see_the_old_or_the_new_rules(self):
        """Requests in a loop through 20 reloads that swap two rule documents: each answer is that
        of the one document or of the other, never of a set read in part or of no set. The second
        document's Server rule comes before its TRACE rule, so a set cut after its first rule
        answers 403 with a Server header; no set answers 403 without one."""
        site_rule = "*: if SITEPREF 1701 < 20 set allowhttptrace 1\\n"
        old_doc = SEED_HEADERMATCH + site_rule
        new_doc = ("*: if X-Allow-Trace == \"yes\" set sendhttpserverheader 1\\n" +
                   "*: if X-Allow-Trace == \"yes\" set allowhttptrace 1\\n" + site_rule)
        old_answer, new_answer = (200, False), (200, True)
        stop = threading.Event()
        seen = {}  # (what, status, has Server) -> count
        errors = []
        lock = threading.Lock()

        asked = {}  # what -> answers so far

        def note(what, status, server):
            with lock:
                key = (what, status, server is not None)
                seen[key] = seen.get(key, 0) + 1
                asked[what] = asked.get(what, 0) + 1

        def counts():
            with lock:
                return dict(asked)

        def ask(what, host, headers, keep_alive):
            conn = None
            while not stop.is_set():
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20 * SCALE)
                    status, _, server = self.trace_answer(headers, host, conn)
                    note(what, status, server)
                except (OSError, http.client.HTTPException) as e:
                    # A keep-alive connection the server ended is opened again; anything else counts.
                    if not (keep_alive and isinstance(e, (http.client.RemoteDisconnected, ConnectionResetError,
                                                          BrokenPipeError))):
                        errors.append("%s: %r" % (what, e))
                    if conn:
                        conn.close()
                    conn = None
                    continue
                if not keep_alive:
                    conn.close()
                    conn = None
            if conn:
                conn.close()

        def answers(what):
            with lock:
                return {(k[1], k[2]) for k in seen if k[0] == what}

        def probe():
            return self.trace_answer({"X-Allow-Trace": "yes"})

        self.reload("HeaderMatch", old_doc, lambda: self.trace_status({}, FILES_HOST) == 200)
        loops = (("test header", HOST, {"X-Allow-Trace": "yes"}, False),
                 ("test header, one connection", HOST, {"X-Allow-Trace": "yes"}, True),
                 ("site rule", FILES_HOST, {}, False))
        threads = [threading.Thread(target=ask, args=loop, name=loop[0]) for loop in loops]
        for t in threads:
            t.start()
        try:
            for i in range(20):
                done = self.reloads_completed()
                text, want = (new_doc, True) if i % 2 == 0 else (old_doc, False)
                self.stack.set("rule HeaderMatch|%s# reload %d\\n" % (text, i))
                self.stack.gw.send_signal(signal.SIGHUP)
                self.stack.wait_for(lambda: self.reloads_completed() > done, 60 * SCALE, "reload %d to complete" % (i + 1))
                # The document of this round is in force before the next round changes it.
                self.stack.wait_for(lambda: (lambda a: a[0] == 200 and (a[2] is not None) == want)(probe()),
                                    60 * SCALE, "the document of reload %d to take effect" % (i + 1))
                # Every loop asks again under this document.
                before = counts()
                self.stack.wait_for(lambda: all(counts().get(t.name, 0) > before.get(t.name, 0) for t in threads)
                                    or errors, 60 * SCALE, "requests after reload %d" % (i + 1))
        finally:
            stop.set()
            for t in threads:
                t.join()
            self.reload("HeaderMatch", SEED_HEADERMATCH, lambda: self.trace_status({}, FILES_HOST) == 403)
        self.assertEqual(errors, [])
        for what in ("test header", "test header, one connection"):
            self.assertEqual(answers(what) - {old_answer, new_answer}, set(), "%s: %r" % (what, seen))
            self.assertEqual(answers(what), {old_answer, new_answer}, "%s: %r" % (what, seen))
        self.assertEqual(answers("site rule"), {(200, False)}, repr(seen))

    def test_zz_changed_documents_take_effect_at_the_next_reload(self):
        try:
            self.reload("Aliases", "Alias * /handbook/ /docs/\\nAliasMatch * /old/\\(.*\\) /docs/\\1\\n",
                        lambda: self.answers_as_docs("/handbook/guide.txt"))
            direct = self.body(self.curl("/docs/guide.txt"))
            self.assertEqual(self.body(self.curl("/handbook/guide.txt")), direct)
            self.assertFalse(self.answers_as_docs("/manual/guide.txt"))
            # An expression alias with its group put into the target.
            old = self.curl("/old/guide.txt")
            self.assertEqual(self.status(old), 200, old)
            self.assertEqual(self.body(old), direct)
            self.reload("HeaderMatch", "*: if X-Other == ^1$ set allowhttptrace 1\\n*: set sendhttpserverheader 1\\n",
                        lambda: self.trace_status({"X-Other": "1"}) == 200)
            self.assertEqual(self.trace({"X-Allow-Trace": "yes"})[0], 403)
            out = self.curl("/docs/guide.txt")
            self.assertRegex(out, r"\r\nServer: ", out)
        finally:
            self.reload("Aliases", SEED_ALIASES, lambda: self.answers_as_docs("/manual/guide.txt"))
            self.reload("HeaderMatch", SEED_HEADERMATCH, lambda: self.trace_status({"X-Allow-Trace": "yes"}) == 200)


if __name__ == "__main__":
    unittest.main()
