#!/usr/bin/env python3
"""The IMAP and HTTP collectors end to end: coresrv, the gateway, Dovecot's IMAP server and nginx
on loopback. demo's external accounts: a Dovecot mailbox over STARTTLS on port 143 whose password
holds '"', '\\' and '{', one over TLS from the start (port 993's role) that offers CRAM-MD5 alone,
and web clippings: two of nginx's, one of them a page nginx does not have, and one of a second
nginx whose pages no rule names (refused before any connection). The core server's
schedule ("gateway schedule") makes the gateway collect them into demo's mailbox, where they are
read back over the gateway's own POP3 service: the bodies as they were, the remote folders empty
afterwards, the clipping an HTML message. With the core server told to leave incoming mail
unconfirmed, every message stays on the IMAP server and none is filed; the next run files each
one once. Scripted servers (socketserver) send what a collector must survive: 8 KB of
capabilities, EXISTS and EXPUNGE in the middle of a FETCH, literals of 0 bytes, of 2 GB and
without a final line end, lines of 100 KB, a refused STARTTLS, a close after the first command.

Usage: imap_collect_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import collect_testlib as lib  # noqa: E402
from collect_testlib import free_port, part_text  # noqa: E402
import dovecot_peer  # noqa: E402
from httpcln_testlib import wait_listening  # noqa: E402

USER, PASSWORD = "demo.ext", 'Ext"Pa\\ss{7'
CRAM_USER, CRAM_PASSWORD = "demo.cram", "Cram-Pass-9"
LONG_LINE = "L" * 8192
DEBUG = "DBG_IMAP4Msg = 3\nDBG_IMAP4Cln = 2\nDBG_HTTPMsg = 3\nDBG_HTTPCln = 2\n"
PAGE = (b"<!DOCTYPE html>\n<html>\n<head><title>Clipped</title></head>\n<body>\n\n"
        b"<p>The page nginx serves for demo's clipping.</p>\n\n</body>\n</html>\n")


def message(tag, i):
    """Message i of a batch: a header, and a body whose lines an IMAP transfer must carry as they
    are; message 3 holds a line of 8 KB, message 7 ends without a line end."""
    subject = "Collected %s%02d" % (tag, i)
    body = ("Body of message %d of %s.\r\n"
            ".a line that begins with a dot\r\n"
            "\r\n"
            "\tindented with a tab\r\n"
            "a ) and a {3} and 0001 OK inside\r\n"
            "last line %d") % (i, tag, i)
    if i == 3:
        body += "\r\n" + LONG_LINE
    if i != 7:
        body += "\r\n"
    head = ("From: Remote Sender <sender%d@remote.example>\r\n"
            "To: demo@ext.example\r\n"
            "Subject: %s\r\n"
            "Date: Thu, 01 Jan 2026 12:%02d:00 +0000\r\n"
            "Message-ID: <%s.%d@remote.example>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n") % (i, subject, i, tag, i)
    return subject, body.encode(), (head + "\r\n" + body).encode()


def joined_long_line(text):
    """The text with the pieces of LONG_LINE, as a writer of lines of limited length leaves them,
    joined again."""
    lines = text.split(b"\r\n")
    out = []
    for line in lines:
        if out and line and set(line) == {ord("L")} and set(out[-1] or b"-") == {ord("L")}:
            out[-1] += line
        else:
            out.append(line)
    return b"\r\n".join(out)


def start_nginx(prefix, files):
    """nginx in the prefix serving the files {name: bytes} on a free port; (process, port)."""
    html = os.path.join(prefix, "html")
    os.makedirs(os.path.join(prefix, "logs"))
    os.makedirs(html)
    for name, data in files.items():
        with open(os.path.join(html, name), "wb") as f:
            f.write(data)
    for root, dirs, names in os.walk(prefix):
        os.chmod(root, 0o755)
        for n in names:
            os.chmod(os.path.join(root, n), 0o644)
    port = free_port()
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid; error_log %(p)s/logs/error.log;
events { worker_connections 64; }
http {
  access_log %(p)s/logs/access.log; server_tokens off; types { text/html html; } default_type text/plain;
  server { listen 127.0.0.1:%(port)d; root %(p)s/html; }
}
""" % {"p": prefix, "port": port})
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "logs", "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, "nginx")
    return proc, port


class IMAPCollect(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not dovecot_peer.installed("imap") or not shutil.which("nginx"):
            raise unittest.SkipTest("dovecot-imapd or nginx is not installed")
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imapcollect")
        cls.dovecot = cls.cram = cls.nginx = cls.nginx2 = cls.gw = None
        try:
            cls.dovecot = dovecot_peer.Dovecot(cls.tmp.name, protocol="imap", name="dovecot")
            cls.dovecot.start([(USER, PASSWORD, [])])
            # TLS from the start is port 993's: on a loopback address of its own.
            cls.cram_address = dovecot_peer.imaps_address()
            if cls.cram_address:
                cls.cram = dovecot_peer.Dovecot(cls.tmp.name, protocol="imap", mechanisms="cram-md5",
                                                name="dovecot-cram", tls_address=cls.cram_address)
                cls.cram.start([(CRAM_USER, CRAM_PASSWORD, [])])
            cls.nginx, cls.web_port = start_nginx(os.path.join(cls.tmp.name, "nginx"), {"clip.html": PAGE})
            # A second web server on loopback whose pages no rule names.
            cls.nginx2, cls.web_port2 = start_nginx(os.path.join(cls.tmp.name, "nginx2"), {"secret.html": PAGE})
            accounts = [
                lib.account_line("127.0.0.1", cls.dovecot.port, USER, PASSWORD, "demo@ext.example", 1, extra=1),
                lib.account_line(cls.cram_address or "127.0.0.1", 993, CRAM_USER, CRAM_PASSWORD, "demo@cram.example",
                                 1, extra=1),
                lib.account_line("!127.0.0.1", cls.web_port, "/clip.html", "", "demo@web.example", 2),
                lib.account_line("!127.0.0.1", cls.web_port, "/missing.html", "", "demo@web.example", 2),
                lib.account_line("!127.0.0.1", cls.web_port2, "/secret.html", "", "demo@web.example", 2),
                # The pages on this machine that may be clipped: the first web server's.
                "data 183 6 text # Pages on this machine.\\n+http://127.0.0.1:%d/*\\n" % cls.web_port,
            ]
            cls.gw = lib.CollectStack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, accounts,
                                      ("IMAP collector", "HTTP collector"), DEBUG, scale=SCALE)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in (cls.gw, cls.dovecot, cls.cram):
            if p:
                p.stop()
        for proc in (cls.nginx, cls.nginx2):
            if proc:
                proc.terminate()
                proc.wait()
        cls.tmp.cleanup()

    def setUp(self):
        # A case starts once what the cases before it set off has ended, at the gateway and at
        # each IMAP server: no session of theirs sees this case's messages.
        self.gw.quiet()
        self.wait_sessions_ended()
        self.log_mark = len(self.gw.log())

    def wait_sessions_ended(self):
        for server, user in ((self.dovecot, USER), (self.cram, CRAM_USER)):
            if server:
                self.gw.stack.wait_for(lambda: server.open_sessions(user) == 0, 60,
                                       "the end of %s's sessions in %s's log" % (user, server.base))

    def explain(self):
        """For a failure: the IMAP server's log and the gateway's since the case began."""
        return "\n--- Dovecot's log:\n%s\n--- the gateway's log since the case began:\n%s" % (
            self.dovecot.log_text(), self.gw.log()[self.log_mark:])

    def test_schedule_collects_every_message_and_empties_the_remote_folder(self):
        batch = [message("A", i) for i in range(20)]
        self.dovecot.seed(USER, [m[2] for m in batch], first=0)
        self.assertEqual(self.dovecot.count(USER), 20)
        logouts = len(self.dovecot.imap_logouts(USER))
        self.gw.collect()
        self.gw.stack.wait_for(lambda: self.dovecot.count(USER) == 0 and len(self.gw.filed_subjects("Collected A")) >= 20,
                               180, "the 20 messages filed and expunged on the IMAP server")
        self.assertEqual(sorted(self.gw.filed_subjects("Collected A")), sorted(m[0] for m in batch),  # each once
                         self.explain())
        got = self.gw.demo_messages("Collected A")
        for subject, body, _ in batch:
            self.assertIn(subject, got)
            head, m = got[subject]
            text = part_text(m, "text/plain")
            # The message without a final line end is read back with one.
            want = body if body.endswith(b"\r\n") else body + b"\r\n"
            # The gateway's POP3 service writes the 8 KB line in lines of its own: they are joined.
            self.assertEqual(joined_long_line(text), want, subject)
            trace = "\n".join(head)
            self.assertRegex(trace, r"X-MG-IMAP-Received: from 127\.0\.0\.1 \[127\.0\.0\.1\]", subject)
            self.assertRegex(trace, r"by \S* \(Rivorovovu IMAP4 Client v[^)]+\)", subject)
            self.assertRegex(trace, r"transient id \d+; .* [+-]\d{4}", subject)
            to = [h for h in head if h.lower().startswith("to:")]
            self.assertEqual(len(to), 1, subject)
            self.assertRegex(to[0], r"^To: \S+@demo\.example$")
        # The login went over TLS, with the password's quote and backslash escaped.
        log = self.dovecot.log_text()
        self.assertRegex(log, r"Login: user=<demo\.ext>, method=PLAIN, .*TLS")
        self.wait_sessions_ended()
        runs = self.dovecot.imap_logouts(USER)[logouts:]
        self.assertEqual([(r.get("body_count"), r.get("expunged")) for r in runs], [(20, 20)], self.explain())

    def test_cram_md5_over_tls_from_the_start(self):
        if not self.cram:
            self.skipTest("port 993 cannot be bound here")
        batch = [message("C", i) for i in range(3)]
        self.cram.seed(CRAM_USER, [m[2] for m in batch], first=200)
        self.gw.collect()
        self.gw.stack.wait_for(lambda: self.cram.count(CRAM_USER) == 0 and len(self.gw.filed_subjects("Collected C")) >= 3,
                               180, "the 3 messages filed from the CRAM-MD5 account")
        self.assertEqual(sorted(self.gw.filed_subjects("Collected C")), sorted(m[0] for m in batch))
        self.assertRegex(self.cram.log_text(), r"Login: user=<demo\.cram>, method=CRAM-MD5, .*TLS")

    def test_unconfirmed_messages_stay_remote_and_are_filed_once_later(self):
        batch = [message("U", i) for i in range(20)]
        self.dovecot.seed(USER, [m[2] for m in batch], first=100)
        logouts = len(self.dovecot.imap_logouts(USER))
        self.gw.stack.set("unconfirmed on")
        try:
            self.gw.collect()
            # One session fetches every message, marks none and logs out.
            self.wait_sessions_ended()
            runs = self.dovecot.imap_logouts(USER)[logouts:]
            self.assertEqual([(r.get("body_count"), r.get("deleted"), r.get("expunged")) for r in runs], [(20, 0, 0)],
                             self.explain())
            self.assertEqual(self.dovecot.count(USER), 20, self.explain())
            self.assertEqual(self.gw.filed_subjects("Collected U"), [], self.explain())
        finally:
            self.gw.stack.set("unconfirmed off")
        self.gw.collect()
        self.gw.stack.wait_for(lambda: self.dovecot.count(USER) == 0 and len(self.gw.filed_subjects("Collected U")) >= 20,
                               180, "the 20 messages filed at the next run")
        self.assertEqual(sorted(self.gw.filed_subjects("Collected U")), sorted(m[0] for m in batch),  # each once
                         self.explain())

    def test_clipping_of_an_nginx_page_arrives_as_an_html_message(self):
        subject = "http://127.0.0.1:%d/clip.html" % self.web_port
        self.gw.collect()
        self.gw.stack.wait_for(lambda: subject in self.gw.filed_subjects("http://"), 120, "the clipping filed")
        got = self.gw.demo_messages(subject)
        self.assertIn(subject, got)
        head, m = got[subject]
        html = part_text(m, "text/html")
        self.assertIn(b"The page nginx serves for demo's clipping.", html, head)
        self.assertRegex("\n".join(head), r"X-MG-HTTP-Received: from 127\.0\.0\.1 \[127\.0\.0\.1\]")
        # The page nginx does not have is not filed; its answer is logged.
        missing = "http://127.0.0.1:%d/missing.html" % self.web_port
        self.gw.stack.wait_for(lambda: "%s answered 404" % missing in self.gw.log(), 60, "the 404 logged")
        self.assertNotIn(missing, self.gw.filed_subjects("http://"))
        # The page of the server no rule names is refused before any connection, with its line.
        secret = "http://127.0.0.1:%d/secret.html" % self.web_port2
        refusal = ("Error collecting clippings for user demo: Web page %s refused: its address 127.0.0.1 is on this "
                   "machine, link-local or private, and no rule names it" % secret)
        self.gw.stack.wait_for(lambda: refusal in self.gw.log(), 60, "the refusal logged")
        self.assertNotIn(secret, self.gw.filed_subjects("http://"))
        with open(os.path.join(self.tmp.name, "nginx2", "logs", "access.log")) as f:
            self.assertEqual(f.read(), "")


class ScriptedIMAP(socketserver.StreamRequestHandler):
    """An IMAP server that plays the script of the test running (server.script): it answers the
    collector's commands and keeps them (server.commands, LOGIN's password as it came);
    server.ended is set when a connection ends."""

    def handle(self):
        srv = self.server
        try:
            srv.script(self, srv)
        except (OSError, ValueError):
            pass
        finally:
            srv.ended.set()

    def send(self, text):
        self.wfile.write(text.encode("latin-1") if isinstance(text, str) else text)
        self.wfile.flush()

    def command(self):
        line = self.rfile.readline(65536)
        if not line:
            raise ValueError("closed")
        text = line.decode("latin-1").rstrip("\r\n")
        self.server.commands.append(text)
        tag, _, rest = text.partition(" ")
        return tag, rest

    def answer(self, tag, text="OK done"):
        self.send("%s %s\r\n" % (tag, text))


FAULTY_PASSWORD = 'Fa"ul\\ty{9'
BIG_CAPS = "IMAP4rev1 AUTH=PLAIN " + " ".join("X-CAP-%04d" % i for i in range(900))  # 8 KB and more
HUNDRED_K = "H" * (100 * 1024)


def faulty_mailbox(h, srv):
    """8 KB of capabilities, then four messages: one with 100 KB lines behind EXISTS and EXPUNGE
    in the middle of its FETCH, one of 0 bytes, one without a final line end, one announced at
    2 GB after which the server closes."""
    h.send("* OK hi\r\n")
    tag, _ = h.command()                       # CAPABILITY
    h.send("* CAPABILITY %s\r\n" % BIG_CAPS)
    h.answer(tag)
    tag, rest = h.command()                    # LOGIN
    h.answer(tag)
    tag, _ = h.command()                       # SELECT
    h.send("* 4 EXISTS\r\n* OK [UNSEEN 1]\r\n")
    h.answer(tag)
    tag, _ = h.command()                       # UID SEARCH
    h.send("* SEARCH 11 12 13 14\r\n* " + HUNDRED_K + "\r\n")
    h.answer(tag)
    long_body = "Subject: Faulty long\r\n\r\n%s\r\n%s\r\n" % (HUNDRED_K, HUNDRED_K)
    no_end = "Subject: Faulty no end\r\n\r\nthe last line has no end"
    while True:
        tag, rest = h.command()
        if rest.startswith("UID FETCH 11"):
            h.send("* 5 EXISTS\r\n* 1 FETCH (UID 11 BODY[] {%d}\r\n%s" % (len(long_body), long_body[:500]))
            h.send(long_body[500:] + ")\r\n* 2 EXPUNGE\r\n* 4 EXISTS\r\n")
            h.answer(tag)
        elif rest.startswith("UID FETCH 12"):
            h.send("* 2 FETCH (UID 12 BODY[] {0}\r\n)\r\n")
            h.answer(tag)
        elif rest.startswith("UID FETCH 13"):
            h.send("* 3 FETCH (UID 13 BODY[] {%d}\r\n%s FLAGS (\\Seen))\r\n" % (len(no_end), no_end))
            h.answer(tag)
        elif rest.startswith("UID FETCH 14"):
            h.send("* 4 FETCH (UID 14 BODY[] {2147483648}\r\nSubject: Faulty huge\r\n\r\nnot all of it\r\n")
            return                              # and the server is gone
        elif rest.startswith("UID STORE"):
            h.answer(tag)
        else:
            h.answer(tag)
            if rest.startswith("LOGOUT"):
                return


def refused_starttls(h, srv):
    h.send("* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] hi\r\n")
    tag, _ = h.command()
    h.answer(tag, "NO not today")
    while True:
        tag, rest = h.command()
        h.answer(tag)
        if rest.startswith("LOGOUT"):
            return


def close_after_first(h, srv):
    h.send("* OK hi\r\n")
    h.command()                                 # CAPABILITY, then the server is gone


class IMAPCollectFaultyServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imapfaulty")
        cls.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), ScriptedIMAP)
        cls.server.daemon_threads = True
        cls.server.commands, cls.server.ended, cls.server.script = [], threading.Event(), close_after_first
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        accounts = [lib.account_line("127.0.0.1", cls.server.server_address[1], "demo.ext", FAULTY_PASSWORD,
                                     "demo@ext.example", 1, extra=1)]
        try:
            cls.gw = lib.CollectStack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, accounts,
                                      ("IMAP collector",), DEBUG, scale=SCALE)
        except BaseException:
            cls.server.shutdown()
            cls.server.server_close()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        cls.server.shutdown()
        cls.server.server_close()
        cls.tmp.cleanup()

    def play(self, script):
        """Runs one collection against the script; the commands the collector sent, without tags."""
        self.gw.quiet()
        self.server.commands, self.server.script = [], script
        self.server.ended.clear()
        self.gw.collect()
        self.gw.stack.wait_for(self.server.ended.is_set, 120, "the collector's connection to end")
        return [c.partition(" ")[2] for c in self.server.commands]

    def test_faulty_mailbox(self):
        commands = self.play(faulty_mailbox)
        self.assertEqual(commands[:4], ["CAPABILITY", 'LOGIN "demo.ext" "Fa\\"ul\\\\ty{9"', 'SELECT "INBOX"',
                                        "UID SEARCH 1:* UNSEEN NOT DELETED"])
        self.gw.stack.wait_for(lambda: len(self.gw.filed_subjects("Faulty")) >= 2, 60, "two messages filed")
        fetches = [c for c in commands if c.startswith("UID FETCH")]
        self.assertEqual(fetches, ["UID FETCH %d (BODY.PEEK[])" % u for u in (11, 12, 13, 14)])
        stores = [c for c in commands if c.startswith("UID STORE")]
        # Only what the core server filed is marked: not the empty message, not the one cut short.
        self.assertEqual(stores, ["UID STORE 11 +FLAGS.SILENT (\\Deleted)", "UID STORE 13 +FLAGS.SILENT (\\Deleted)"])
        self.assertEqual(sorted(self.gw.filed_subjects("Faulty")), ["Faulty long", "Faulty no end"])
        got = self.gw.demo_messages("Faulty")
        long_text = part_text(got["Faulty long"][1], "text/plain").replace(b"\r\n", b"")
        self.assertTrue(long_text == (HUNDRED_K * 2).encode(), long_text[:40])
        self.assertEqual(part_text(got["Faulty no end"][1], "text/plain").rstrip(b"\r\n"), b"the last line has no end")

    def test_refused_starttls_sends_no_password(self):
        commands = self.play(refused_starttls)
        self.assertEqual(commands, ["STARTTLS", "LOGOUT"])

    def test_server_closing_after_the_first_command(self):
        commands = self.play(close_after_first)
        self.assertEqual(commands, ["CAPABILITY"])


if __name__ == "__main__":
    unittest.main()
