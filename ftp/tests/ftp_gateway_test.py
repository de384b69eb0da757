#!/usr/bin/env python3
"""The file-transfer service end to end: the gateway run on the core-server stand-in on loopback and
free ports, driven by Python's ftplib (plain and FTP_TLS with protected data), and by curl and lftp
when they are installed: logins of users and guests, paths and listings, passive and active data
connections, downloads, uploads with restart, folder and file commands, and bad input.

Usage: ftp_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import calendar
import ftplib
import hashlib
import io
import os
import random
import re
import shutil
import socket
import sqlite3
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
CURL = shutil.which("curl")
LFTP = shutil.which("lftp")
USER, PASSWORD = "demo", "demo-pass"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402


def pattern(n):
    """The fixture's "pattern N" bytes: each byte is its offset modulo 251."""
    block = bytes(i % 251 for i in range(251))
    return (block * (n // 251 + 1))[:n]


def free_port(taken=()):
    # Room is left above each port for a block of passive data ports.
    return harness.free_port(taken, headroom=40)


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


class Gateway:
    """coresrv and the gateway in a temporary folder; the FTP service on a free port."""

    # The tests' log levels: a line for every FTP command, client-stack step and TLS event.
    TEST_LOG_LEVELS = "[Debug]\nDBG_ICFTP = 6\nDBG_InetCli = 5\nDBG_SSL = 5\n"

    def __init__(self, passive_range=None, tls_mode=2, fixture=FIXTURE, log_levels=TEST_LOG_LEVELS):
        """log_levels: the [Debug] section of the gateway's settings ("" for the program's own
        levels, as a bench wants)."""
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-ftp")
        self.stack = harness.Stack(self.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        self.stack.start_core()
        self.ctl = self.stack.ctl
        self.port = free_port()
        self.stack.set_ports(self.stack.other_ports("FTP"), taken=(self.port,), headroom=40)
        self.stack.set("listener FTP.plain_port %d" % self.port)
        # Refused logins of the tests must not block the loopback address for the tests after them.
        self.stack.set("field 110 2900 -1 short 0")
        low, high = passive_range or self.pick_range(10)
        self.passive = (low, high)
        self.stack.set("field 114 2204 -1 short %d" % low)
        self.stack.set("field 114 2205 -1 short %d" % high)
        self.stack.set("field 114 2206 -1 short %d" % tls_mode)
        self.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n" + log_levels)
        self.home = self.stack.home

        def greeting():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    return s.recv(200).startswith(b"220 ")
            except OSError:
                return False
        self.stack.wait_ready(greeting, "the FTP listener")

    @staticmethod
    def pick_range(n):
        # Below the kernel's ephemeral ports (a range among them can be taken, port by port, by any
        # program's outgoing connections), and reserved in the script tests' shared registry: the
        # tests that hold every port of the range on purpose would otherwise find one bound by
        # another test's server running beside them.
        low = harness.free_port(headroom=n)
        return low, low + n - 1

    def log(self):
        return self.stack.log()

    def stop(self):
        self.stack.stop()
        self.tmp.cleanup()


def holders(low, high):
    """What holds ports of low..high now (for a failure's message): the sockets ss lists."""
    try:
        out = subprocess.run(["ss", "-tanp"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError) as e:
        return "ss failed: %s" % e
    lines = [l for l in out.splitlines() if any(":%d " % p in l for p in range(low, high + 1))]
    return "sockets on ports %d-%d:\n%s" % (low, high, "\n".join(lines) or "(none listed)")


GW = None


def setUpModule():
    global GW
    GW = Gateway()


def tearDownModule():
    if GW:
        GW.stop()


class Base(unittest.TestCase):
    def connect(self, user=USER, password=PASSWORD, tls=False):
        f = (ftplib.FTP_TLS(context=self.client_context()) if tls else ftplib.FTP())
        f.connect("127.0.0.1", GW.port, timeout=30 * SCALE)
        if tls:
            f.auth()
        if user is not None:
            f.login(user, password)
        self.addCleanup(self.close, f)
        return f

    @staticmethod
    def client_context():
        # The seed's certificate authority alone is trusted, and the host name is checked.
        return ssl.create_default_context(cafile=GW.stack.ca_file)

    @staticmethod
    def close(f):
        try:
            f.quit()
        except Exception:
            try:
                f.close()
            except Exception:
                pass

    def retr(self, f, name, rest=None):
        out = io.BytesIO()
        f.retrbinary("RETR " + name, out.write, rest=rest)
        return out.getvalue()


class Login(Base):
    def test_greeting_names_the_host(self):
        with socket.create_connection(("127.0.0.1", GW.port), timeout=10) as s:
            line = s.recv(200).decode()
        self.assertRegex(line, r"^220 \S+ FTP server ready\.\r\n$")

    def test_named_user_lands_in_the_home_folder(self):
        f = self.connect()
        self.assertEqual(f.pwd(), "~/")
        self.assertIn("index.html", f.nlst())

    def test_guests_with_either_name_land_in_the_public_folder(self):
        for name in ("anonymous", "FTP"):
            f = self.connect(name, "guest@example.org")
            self.assertEqual(f.pwd(), "/")
            self.assertEqual(sorted(f.nlst()), ["pub", "welcome.txt"])
            self.assertEqual(self.retr(f, "welcome.txt"), b"Welcome to the demo organisation's public files.\r\n")

    def test_wrong_password_three_times_closes_the_connection(self):
        f = self.connect(None)
        # Three different wrong passwords: one password tried again on the same connection
        # counts once.
        for attempt in range(3):
            f.sendcmd("USER demo")
            with self.assertRaises(ftplib.error_perm) as e:
                f.sendcmd("PASS wrong%d" % attempt)
            self.assertTrue(str(e.exception).startswith("530 Login incorrect."))
        with self.assertRaises((ftplib.error_temp, EOFError)) as e:
            f.sendcmd("NOOP")
        if isinstance(e.exception, ftplib.error_temp):
            self.assertTrue(str(e.exception).startswith("421 Too many login attempts"))

    def test_password_of_255_bytes_is_taken_whole(self):
        f = self.connect(None)
        f.sendcmd("USER demo")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("PASS demo-pass" + "x" * 246)
        self.assertTrue(str(e.exception).startswith("530 "), "a longer password must not be cut to the right one")

    def test_md5_challenge(self):
        import hmac
        import base64
        f = self.connect(None)
        self.assertTrue(f.sendcmd("AUTH MD5").startswith("234 MD5 auth enabled"))
        reply = f.sendcmd("USER demo")
        self.assertTrue(reply.startswith('336 MD5 Challenge (Base64 Encoded)="'), reply)
        challenge = base64.b64decode(reply.split('"')[1])
        self.assertRegex(challenge.decode(), r"^<[0-9a-f]{8}-[0-9a-f]{8}>$")
        digest = hmac.new(PASSWORD.encode(), challenge, "md5").hexdigest()
        answer = base64.b64encode(("demo " + digest).encode()).decode()
        self.assertTrue(f.sendcmd("PASS " + answer).startswith("230"))
        self.assertEqual(f.pwd(), "~/")

    def test_commands_before_login(self):
        f = self.connect(None)
        cases = [
            ("SYST", "215 UNIX"),
            ("NOOP", "200 NOOP command successful."),
            ("TYPE L 7", "504 Byte size must by 8"),
            ("TYPE E", "504 Unimplemented TYPE type."),
            ("STRU F", "200 STRU F ok."),
            ("MODE B", "504 Unimplemented MODE type."),
            ("LANG de", "504 Unknown language. Language set to English."),
            ("OPTS MLST size;modify;", "200 MLST OPTS size;modify;"),
            ("OPTS MLST bogus;", "501 Bad command or options"),
            ("OPTS UTF8 ON", "200 UTF-8 Output enabled"),
            ("HELP CWD", "214 Syntax: CWD [<sp> directory-name]"),
            ("SITE DIRSTYLE", "200 MSDOS-like directory output is on"),
            ("SITE DIRSTYLE", "200 MSDOS-like directory output is off"),
            ("SITE BOGUS", "502 Unrecognized SITE command."),
            ("PBSZ 0", "503 Command supported only over SSL."),
            ("XYZZY", "500 Command unrecognized"),
        ]
        for cmd, want in cases:
            f.putcmd(cmd)
            got = f.getmultiline()
            self.assertTrue(got.startswith(want), "%s -> %r" % (cmd, got))
        f.putcmd("HELP AUTH")
        got = f.getmultiline()
        self.assertTrue(got.startswith("214-Syntax: AUTH") and got.endswith("214 Done."), got)
        feat = f.sendcmd("FEAT")
        for line in (" AUTH TLS", " EPSV", " MLST type*;size*;modify*;perm*;unique*;OS.mgs*;", " REST STREAM"):
            self.assertIn(line, feat.split("\n"))

    def test_login_commands_after_login_are_refused(self):
        f = self.connect()
        for cmd in ("USER demo", "PASS x", "AUTH TLS"):
            with self.assertRaises(ftplib.error_perm) as e:
                f.sendcmd(cmd)
            self.assertEqual(str(e.exception), "530 Can't change login or security.")


def wake_ups(pid):
    """How often each thread of a process has gone to sleep and been woken so far, by thread name:
    the kernel's count of voluntary context switches."""
    counts = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            name = "%s/%s" % (fields["Name"].strip(), task)
            counts[name] = int(fields["voluntary_ctxt_switches"])
        except (OSError, KeyError):
            pass  # a thread that ended meanwhile
    return counts


class QuietSessions(Base):
    def test_sessions_waiting_for_a_command_sleep(self):
        # A logged-in session between commands sleeps until its client or the core server has
        # something for it. The gateway's own timers wake it a few dozen times in two seconds
        # whatever the number of sessions; twenty sessions that looked at their sockets every few
        # milliseconds would wake it thousands of times. Wake-ups are counted rather than processor
        # time so that a loaded machine does not change the figure.
        sessions = [self.connect() for _ in range(20)]
        for f in sessions:
            self.assertEqual(f.voidcmd("NOOP"), "200 NOOP command successful.")
        pid = GW.stack.gw.pid
        before = wake_ups(pid)
        time.sleep(2)  # the span observed, not a wait for an event
        after = wake_ups(pid)
        woken = {name: after[name] - before.get(name, 0) for name in after}
        total = sum(woken.values())
        busiest = sorted(woken.items(), key=lambda kv: -kv[1])[:5]
        self.assertLess(total, 300, "20 quiet sessions woke the gateway %d times in 2 s; busiest threads: %s"
                        % (total, busiest))
        # Asleep, not gone: each one answers at once.
        for f in sessions:
            self.assertEqual(f.voidcmd("NOOP"), "200 NOOP command successful.")


class Paths(Base):
    def test_directory_changes(self):
        f = self.connect()
        cases = [
            ("CWD /", "250 CWD command successful.", "/"),
            ("CWD ..", "250 CWD command successful.", "/"),        # at the root: stays
            ("CWD ~", "250 CWD command successful.", "~/"),
            ("CWD ~demo/", "250 CWD command successful.", "~demo/"),
            ("CDUP", "250 CWD command successful.", "~/"),
            ("CWD //~/", "250 CWD command successful.", "~/"),
            ("CWD *", "250 CWD command successful.", "~/"),
            ("CWD /../../..", "250 CWD command successful.", "/"),
            ("CWD nothing-here", "550 nothing-here: No such file or directory.", "/"),
            ("CWD /readme.txt", "550 /readme.txt/: Not a directory.", "/"),
            ("cwd ~/", "250 CWD command successful.", "~/"),
        ]
        for cmd, want, pwd in cases:
            f.putcmd(cmd)
            got = f.getmultiline()
            self.assertEqual(got, want, cmd)
            self.assertEqual(f.pwd(), pwd, cmd)
        for cmd, want in (("CWD", "500 Command unrecognized"), ("XCWD /", "500 Command unrecognized"),
                          ("SIZE", "500 Invalid number of parameters")):
            f.putcmd(cmd)
            self.assertEqual(f.getmultiline(), want, cmd)

    def test_long_and_odd_paths_are_answered(self):
        f = self.connect()
        # Lines past the control line's limit are cut; whatever part follows is answered as a line
        # of its own. Every answer is a reply, and the session goes on.
        for path in ("/" + "a" * 1999, "/" + "/".join(["abcdefghi"] * 200), "%", "%2", "%25%2", "../../.."):
            f.putcmd("CWD " + path)
        f.putcmd("NOOP")
        replies = []
        while not replies or not replies[-1].startswith("200 NOOP"):
            replies.append(f.getline())
        for r in replies[:-1]:
            self.assertRegex(r, r"^(250|550|500) ")
        self.assertGreaterEqual(len(replies), 7)

    def test_guest_tilde_is_the_public_folder(self):
        f = self.connect("anonymous", "x@y")
        f.cwd("~/pub")
        self.assertEqual(f.pwd(), "/pub/")
        self.assertEqual(f.nlst(), ["notes.txt"])

    def test_listings(self):
        f = self.connect()
        f.cwd("/")
        names = f.nlst()
        self.assertEqual(names, ["empty.txt", "readme.txt", "one-mb.bin", "twenty-mb.bin"])
        lines = []
        f.retrlines("LIST -la", lines.append)
        self.assertEqual(len(lines), 4)
        for line, name in zip(lines, names):
            self.assertRegex(line, r"^-rw-r--r--  1 ftp  ftp  +\d+ \w{3} \d\d [\d:]{4,5} " + name + "$")
        # The listing tells each file's real size and a recent date without opening the files.
        readme = io.BytesIO()
        f.retrbinary("RETR readme.txt", readme.write)
        sizes = {"empty.txt": 0, "readme.txt": len(readme.getvalue()), "one-mb.bin": 1048576,
                 "twenty-mb.bin": 20971520}
        self.assertGreater(sizes["readme.txt"], 0)
        lines = []
        f.retrlines("LIST", lines.append)
        for line, name in zip(lines, names):
            self.assertEqual(int(line.split()[4]), sizes[name], line)
            self.assertNotIn(" 1970 ", line)
        facts = dict((n, fa) for n, fa in f.mlsd() if fa.get("type") == "file")
        now = time.time()
        for name, size in sizes.items():
            self.assertEqual(int(facts[name]["size"]), size, name)
            when = calendar.timegm(time.strptime(facts[name]["modify"], "%Y%m%d%H%M%S"))
            self.assertLess(abs(now - when), 86400, facts[name])
        f.sendcmd("SITE DIRSTYLE")
        lines = []
        f.retrlines("LIST", lines.append)
        self.assertRegex(lines[0], r"^\d\d-\d\d-\d{4} \d\d:\d\d[AP]M  \d+ +empty.txt$")
        f.sendcmd("SITE DIRSTYLE")
        lines = []
        f.retrlines("LIST ~/", lines.append)
        self.assertTrue(lines and lines[0].endswith(" index.html"), lines)
        self.assertEqual(f.nlst("~/"), ["index.html"])
        with self.assertRaises(ftplib.error_perm) as e:
            f.nlst("missing")
        self.assertEqual(str(e.exception), "550 missing: No such file or directory.")

    def test_mlsd_and_mlst_facts(self):
        f = self.connect()
        f.cwd("/")
        entries = dict((n, facts) for n, facts in f.mlsd() if facts.get("type") != "cdir")
        self.assertEqual(sorted(entries), ["empty.txt", "one-mb.bin", "readme.txt", "twenty-mb.bin"])
        facts = entries["readme.txt"]
        self.assertEqual(facts["type"], "file")
        self.assertIn("modify", facts)
        self.assertRegex(facts["modify"], r"^\d{14}$")
        self.assertIn("unique", facts)
        self.assertEqual(facts["perm"], "frwda")
        lines = []
        f.retrlines("MLSD", lines.append)
        self.assertEqual(lines[0], "type=cdir; /")
        f.sendcmd("OPTS MLST type;")
        self.assertEqual(dict(f.mlsd())["readme.txt"], {"type": "file"})
        self.assertEqual(dict(f.mlsd())["/"], {"type": "cdir"})
        f.putcmd("MLST readme.txt")
        reply = f.getmultiline().split("\n")
        self.assertEqual(reply[0], "250-Listing readme.txt")
        self.assertEqual(reply[1], " type=file; /readme.txt")
        self.assertEqual(reply[2], "250 End")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("MLST nothing")
        self.assertEqual(str(e.exception), "550 nothing: Not found.")
        lines = []
        f.retrlines("MLSD ~/", lines.append)
        self.assertEqual(lines[0], "type=cdir; /~")
        self.assertEqual(lines[1], "type=file; index.html")

    def test_mlsd_cdir_line_names_the_listed_folder(self):
        # The cdir line carries the listed folder's full path, however the folder was named, and
        # that path leads back to the same folder.
        f = self.connect()
        f.sendcmd("OPTS MLST type;")
        f.mkd("~/listed")
        try:
            f.mkd("~/listed/in 100%")
            f.cwd("/")
            cases = [("~/listed", "/~/listed"), ("/~/listed/", "/~/listed"), ("~%s/listed" % USER, "/~%s/listed" % USER),
                     ("~/listed/in 100%25", "/~/listed/in 100%25")]
            for arg, want in cases:
                lines = []
                f.retrlines("MLSD " + arg, lines.append)
                self.assertEqual(lines[0], "type=cdir; " + want, arg)
            f.cwd("~/listed")
            here = f.pwd()
            lines = []
            f.retrlines("MLSD", lines.append)
            self.assertEqual(lines[0], "type=cdir; /~/listed")
            self.assertEqual(lines[1:], ["type=dir; in 100%25"])
            f.cwd("/")
            f.cwd(lines[0].split("; ", 1)[1])
            self.assertEqual(f.pwd(), here)
            lines = []
            f.retrlines("MLSD", lines.append)
            self.assertEqual(lines[1:], ["type=dir; in 100%25"])
        finally:
            f.cwd("/")
            f.rmd("~/listed/in 100%25")
            f.rmd("~/listed")
        g = self.connect("anonymous", "x@y")
        for arg, want in (("", "/"), ("pub", "/pub"), ("/pub/", "/pub")):
            lines = []
            g.retrlines(("MLSD " + arg).strip(), lines.append)
            self.assertEqual(lines[0], "type=cdir; " + want, arg)

    def test_size_and_mdtm(self):
        f = self.connect()
        f.cwd("/")
        self.assertEqual(f.sendcmd("SIZE one-mb.bin"), "213 1048576")
        self.assertEqual(f.sendcmd("SIZE twenty-mb.bin"), "213 20971520")
        self.assertEqual(f.sendcmd("SIZE empty.txt"), "213 0")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("SIZE nothing")
        self.assertEqual(str(e.exception), "550 nothing: Unable to open object.")
        self.assertRegex(f.sendcmd("MDTM readme.txt"), r"^213 \d{14}$")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("MDTM nothing")
        self.assertEqual(str(e.exception), "550 nothing: Not found.")

    def test_rest_argument_and_what_clears_it(self):
        f = self.connect()
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("REST 12a")
        self.assertEqual(str(e.exception), "500 Invalid number of parameters")
        self.assertEqual(f.sendcmd("REST 5000000000"), "350 RESTarting at 5000000000")
        f.cwd("/")
        # PASV keeps the offset; TYPE drops it.
        f.sendcmd("TYPE I")
        f.sendcmd("REST 10")
        conn = f.transfercmd("RETR readme.txt")
        data = conn.makefile("rb").read()
        conn.close()
        f.voidresp()
        self.assertEqual(data, b"Files of the demo site.\r\n"[10:])
        f.sendcmd("REST 10")
        f.sendcmd("TYPE I")
        self.assertEqual(self.retr(f, "readme.txt"), b"Files of the demo site.\r\n")

    def test_allo(self):
        f = self.connect()
        self.assertRegex(f.sendcmd("ALLO 1024"), r"^200 allocation successful, remaining disk quota is \d+k$")
        with self.assertRaises(ftplib.error_temp) as e:
            f.sendcmd("ALLO 2000000000")
        self.assertTrue(str(e.exception).startswith("452 requested allocation exceeds disk quota by "))


class Transfers(Base):
    def test_downloads_passive_and_extended_passive(self):
        f = self.connect()
        f.cwd("/")
        want = pattern(1048576)
        self.assertEqual(self.retr(f, "one-mb.bin"), want)
        self.assertEqual(f.sendcmd("EPSV ALL"), "200 EPSV ALL command successful.")
        f.af = socket.AF_INET6  # ftplib asks with EPSV from here on
        self.assertEqual(self.retr(f, "one-mb.bin", rest=1000), want[1000:])
        self.assertEqual(hashlib.sha256(self.retr(f, "twenty-mb.bin")).hexdigest(),
                         hashlib.sha256(pattern(20971520)).hexdigest())
        for cmd, reply in (("PASV", "503 PASV may not be issued after session switched to EPSV ALL"),
                           ("PORT 127,0,0,1,100,100", "503 PORT may not be issued after session switched to EPSV ALL"),
                           ("EPRT |1|127.0.0.1|25700|", "503 EPRT may not be issued after session switched to EPSV ALL")):
            f.putcmd(cmd)
            self.assertEqual(f.getmultiline(), reply)

    def test_ascii_download_turns_every_line_end_into_crlf(self):
        f = self.connect("anonymous", "x@y")
        f.sendcmd("TYPE A")
        conn = f.transfercmd("RETR pub/notes.txt")
        raw = conn.makefile("rb").read()
        conn.close()
        f.voidresp()
        self.assertEqual(raw, b"Line one\r\nLine two\r\nLine three\r\nend")
        self.assertEqual(self.retr(f, "pub/notes.txt"), b"Line one\nLine two\rLine three\r\nend")

    def test_active_mode_port_and_eprt(self):
        f = self.connect()
        f.cwd("/")
        f.set_pasv(False)
        self.assertEqual(self.retr(f, "readme.txt"), b"Files of the demo site.\r\n")
        f.af = socket.AF_INET
        # EPRT is ftplib's active command for IPv6; send it by hand over IPv4.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        self.assertEqual(f.sendcmd("EPRT |1|127.0.0.1|%d|" % port), "200 EPRT command successful.")
        f.sendcmd("TYPE I")
        f.putcmd("RETR readme.txt")
        conn, _ = listener.accept()
        data = conn.makefile("rb").read()
        conn.close()
        listener.close()
        self.assertTrue(f.getresp().startswith("150"))
        f.voidresp()
        self.assertEqual(data, b"Files of the demo site.\r\n")

    def test_data_port_commands_with_bad_arguments(self):
        f = self.connect()
        cases = [
            ("PORT 10,0,0,1,100,100", "501 Invalid PORT"),          # another address
            ("PORT 127,0,0,1,3,255", "501 Invalid PORT"),           # port 1023
            ("PORT 127,0,0,1,300,1", "500 Command unrecognized"),
            ("PORT 127,0,0", "500 Command unrecognized"),
            ("EPRT \x7f1\x7f127.0.0.1\x7f2000\x7f", "501 Illegal delimiter, must be between ASCII 33 - 126 (inclusive)"),
            ("EPRT |3|127.0.0.1|2000|", "522 Only IPv4 and IPv6 address families supported"),
            ("EPRT |1|127.0.0.1|", "500 Invalid number of parameters"),
            ("EPRT |1|10.1.1.1|2000|", "501 Invalid PORT"),
            ("EPRT |1|127.0.0.1|80|", "501 Invalid PORT"),
            ("EPSV 2", "522 Requested network protocol not supported, use (1)"),
            ("EPSV 3", "522 Requested network protocol not supported, use (1,2)"),
        ]
        for cmd, want in cases:
            f.putcmd(cmd)
            self.assertEqual(f.getmultiline(), want, repr(cmd))
        self.assertTrue(f.sendcmd("EPSV 1").startswith("229 Entering Extended Passive Mode (|||"))

    def test_a_second_address_is_not_taken_as_the_data_connection(self):
        f = self.connect()
        f.cwd("/")
        host, port = ftplib.parse227(f.sendcmd("PASV"))
        stranger = socket.socket()
        stranger.bind(("127.0.0.2", 0))
        stranger.connect(("127.0.0.1", port))
        f.sendcmd("TYPE I")
        f.putcmd("RETR readme.txt")
        # The stranger is dropped without data; the client's own connection gets the file.
        stranger.settimeout(10)
        self.assertEqual(stranger.recv(100), b"")
        stranger.close()
        own = socket.create_connection(("127.0.0.1", port), timeout=10)
        data = own.makefile("rb").read()
        own.close()
        self.assertTrue(f.getresp().startswith("150"))
        f.voidresp()
        self.assertEqual(data, b"Files of the demo site.\r\n")

    def test_abort_mid_download(self):
        f = self.connect()
        f.cwd("/")
        f.sendcmd("TYPE I")
        conn = f.transfercmd("RETR twenty-mb.bin")
        received = [len(conn.recv(65536))]
        import threading
        def drain():
            while True:
                try:
                    b = conn.recv(65536)
                except OSError:
                    break
                if not b:
                    break
                received.append(len(b))
                time.sleep(0.01)  # a slow reader: the transfer is still running when ABOR comes
        reader = threading.Thread(target=drain)
        reader.start()
        # The Telnet interrupt in front of ABOR is passed over.
        f.sock.sendall(b"\xff\xf4\xff\xf2ABOR\r\n")
        replies = [f.getline() for _ in range(2)]
        reader.join(30)
        conn.close()
        self.assertLess(sum(received), 20971520, "the transfer stopped early")
        self.assertTrue(replies[0].startswith("426 Transfer aborted."), replies)
        self.assertEqual(replies[1], "226 Abort successful.")
        self.assertEqual(f.sendcmd("NOOP"), "200 NOOP command successful.")
        self.assertEqual(f.sendcmd("ABOR"), "225 Abort successful.")

    def test_thousand_passive_requests_leak_no_port(self):
        # Sessions give their passive ports back as they finish closing, which on a busy machine
        # can be well after their clients have gone. This test counts every port of the range as
        # its own: it starts when no earlier session holds one, and (cleanups run last first)
        # leaves when its own sessions have given theirs back, for the tests after it.
        low, high = GW.passive

        def range_free():
            for p in range(low, high + 1):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind(("127.0.0.1", p))
                except OSError:
                    return False
                finally:
                    s.close()
            return True

        what = "the passive ports of the sessions before to be given back"
        try:
            wait_for(range_free, 30, what)
        except AssertionError as e:
            raise AssertionError("%s; %s" % (e, holders(low, high))) from None
        self.addCleanup(wait_for, range_free, 30, what)
        f = self.connect()
        for _ in range(1000):
            self.assertTrue(f.sendcmd("PASV").startswith("227 "))
        # Each session holds one port: with every port of the range taken the next request is
        # refused, and a port given back serves it.
        sessions = [f] + [self.connect() for _ in range(GW.passive[1] - GW.passive[0])]
        ports = set()
        for g in sessions[1:]:
            ports.add(ftplib.parse227(g.sendcmd("PASV"))[1])
        ports.add(ftplib.parse227(f.sendcmd("PASV"))[1])
        self.assertEqual(len(ports), GW.passive[1] - GW.passive[0] + 1)
        self.assertTrue(all(GW.passive[0] <= p <= GW.passive[1] for p in ports))
        h = self.connect()
        with self.assertRaises(ftplib.error_temp) as e:
            h.sendcmd("PASV")
        self.assertTrue(str(e.exception).startswith("425 No free ports currently available for passive mode"))
        sessions[1].sendcmd("PORT 127,0,0,1,100,100")
        self.assertTrue(h.sendcmd("PASV").startswith("227 "))


    def test_passive_ports_held_by_another_program_are_passed_over(self):
        low, high = GW.passive
        count = high - low + 1

        def block(ports):
            # A port an earlier test's session or data connection still holds is given back when
            # that session has finished closing: wait for it (bounded), taking each as it comes.
            held, left = [], list(ports)
            deadline = time.monotonic() + 30 * SCALE
            while True:
                held += take(left)
                left = [p for p in left if p not in {h.getsockname()[1] for h in held}]
                if not left or time.monotonic() > deadline:
                    return held
                time.sleep(0.1)

        def take(ports):
            held = []
            for p in ports:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past earlier transfers' TIME_WAIT
                try:
                    s.bind(("127.0.0.1", p))
                    s.listen(1)
                    held.append(s)
                except OSError:
                    s.close()
            return held

        f = self.connect()
        f.sendcmd("PORT 127,0,0,1,100,100")  # this session holds no passive port
        # Every port but two is held by another program: each request gets one of the two.
        blockers = block(range(low, high - 1))
        try:
            self.assertEqual(len(blockers), count - 2, holders(low, high))
            for _ in range(12):
                port = ftplib.parse227(f.sendcmd("PASV"))[1]
                self.assertIn(port, (high - 1, high))
            self.assertEqual(f.nlst("~/"), ["index.html"])
            host, port = ftplib.parse229(f.sendcmd("EPSV"), ("127.0.0.1", 0))
            self.assertIn(port, (high - 1, high))
            # All of them held: the request fails, and gives back what it took.
            f.sendcmd("PORT 127,0,0,1,100,100")
            blockers += block((high - 1, high))
            self.assertEqual(len(blockers), count)
            with self.assertRaises(ftplib.error_temp) as e:
                f.sendcmd("PASV")
            self.assertEqual(str(e.exception), "425 Can't build data connection: System memory exhausted.")
        finally:
            for b in blockers:
                b.close()
        sessions = [self.connect() for _ in range(count)]
        ports = set(ftplib.parse227(g.sendcmd("PASV"))[1] for g in sessions)
        self.assertEqual(ports, set(range(low, high + 1)), "no port of the range stays taken")


class Uploads(Base):
    def remove_tree(self, folder):
        f = self.connect()
        try:
            f.cwd("~/" + folder)
            for n in f.nlst():
                f.delete(n)
            f.cwd("~/")
            f.rmd(folder)
        except ftplib.Error:
            pass

    def test_store_replace_resume_append_and_delete(self):
        f = self.connect()
        data = os.urandom(300000)
        self.assertEqual(f.storbinary("STOR up.bin", io.BytesIO(data)), "226 Transfer complete.")
        self.assertEqual(f.size("up.bin"), 300000)
        # A second STOR replaces the file: one entry of that name.
        self.assertEqual(f.storbinary("STOR up.bin", io.BytesIO(data[:1000])), "226 Transfer complete.")
        self.assertEqual(f.nlst().count("up.bin"), 1)
        # A restart at the stored size continues it.
        f.storbinary("STOR up.bin", io.BytesIO(data[1000:5000]), rest=1000)
        self.assertEqual(f.size("up.bin"), 5000)
        f.storbinary("APPE up.bin", io.BytesIO(data[5000:6000]))
        self.assertEqual(self.retr(self.connect(), "up.bin"), data[:6000])
        # A restart below or past the stored size is refused: nothing is dropped or misplaced.
        for offset in (100, 7000):
            with self.assertRaises(ftplib.error_perm) as e:
                f.storbinary("STOR up.bin", io.BytesIO(b"x" * 10), rest=offset)
            self.assertEqual(str(e.exception), "550 error 1211 occurred.")
        self.assertEqual(self.retr(self.connect(), "up.bin"), data[:6000])
        self.assertEqual(f.delete("up.bin"), "250 up.bin deleted.")
        self.assertNotIn("up.bin", f.nlst())
        with self.assertRaises(ftplib.error_perm) as e:
            f.delete("up.bin")
        self.assertEqual(str(e.exception), "550 up.bin not deleted.")

    def test_uploads_around_the_frame_and_round_sizes_arrive_whole(self):
        # The gateway passes what it receives on in whole upload chunks (1016 bytes on the link's
        # 1 KB frames), 64 of them a round, and keeps the part of a chunk until more comes or the
        # data ends: lengths on both sides of those sizes, sent in pieces that do not line up with
        # them, come back byte for byte.
        f = self.connect()
        self.addCleanup(f.delete, "frames.bin")
        rng = random.Random(6601)
        for size, block in ((1, 8192), (1015, 8192), (1016, 7), (1017, 8192), (65023, 1000), (65024, 65536),
                            (65025, 777), (3 * 65024 + 1017, 4093), (131072, 1 << 20)):
            data = rng.randbytes(size)
            self.assertEqual(f.storbinary("STOR frames.bin", io.BytesIO(data), blocksize=block),
                             "226 Transfer complete.", size)
            self.assertEqual(f.size("frames.bin"), size)
            self.assertEqual(self.retr(f, "frames.bin"), data, size)

    def test_large_file_goes_up_and_down_whole(self):
        # 100 MB by default; ZR_FTP_LARGE_MB shrinks it where the build is slow (sanitizers).
        size = int(float(os.environ.get("ZR_FTP_LARGE_MB", "100")) * 1000000)
        rng = random.Random(4601)
        sent = hashlib.sha256()
        path = os.path.join(GW.tmp.name, "large-upload.bin")
        with open(path, "wb") as out:
            left = size
            while left:
                block = rng.randbytes(min(left, 1 << 20))
                sent.update(block)
                out.write(block)
                left -= len(block)
        self.addCleanup(os.remove, path)
        f = self.connect()
        with open(path, "rb") as src:
            self.assertEqual(f.storbinary("STOR large.bin", src, blocksize=1 << 16), "226 Transfer complete.")
        self.addCleanup(f.delete, "large.bin")
        self.assertEqual(f.size("large.bin"), size)
        got = hashlib.sha256()
        count = [0]

        def take(block):
            got.update(block)
            count[0] += len(block)
        f.retrbinary("RETR large.bin", take, blocksize=1 << 16)
        self.assertEqual(count[0], size)
        self.assertEqual(got.hexdigest(), sent.hexdigest())

    def test_store_unique(self):
        f = self.connect()
        f.sendcmd("TYPE I")
        conn, _ = f.ntransfercmd("STOU")
        conn.sendall(b"unique")
        conn.close()
        f.voidresp()
        made = [n for n in f.nlst() if n.startswith("FTPFile-")]
        self.assertEqual(len(made), 1, f.nlst())
        self.assertEqual(self.retr(f, made[0]), b"unique")
        f.delete(made[0])

    def test_reset_upload_answers_426_and_keeps_the_older_file(self):
        f = self.connect()
        f.storbinary("STOR keep.txt", io.BytesIO(b"old contents"))
        f.sendcmd("TYPE I")
        conn, _ = f.ntransfercmd("STOR keep.txt")
        conn.sendall(b"new partial data" * 100)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        with self.assertRaises(ftplib.error_temp) as e:
            f.voidresp()
        self.assertTrue(str(e.exception).startswith("426 "))
        self.assertEqual(self.retr(f, "keep.txt"), b"old contents")
        self.assertEqual(f.nlst().count("keep.txt"), 1)
        f.delete("keep.txt")

    def test_folders(self):
        f = self.connect()
        self.assertEqual(f.mkd("made2"), "~/made2")
        with self.assertRaises(ftplib.error_perm) as e:
            f.mkd("made2")
        self.assertEqual(str(e.exception), "550 made2: directory not created")
        f.cwd("made2")
        f.storbinary("STOR a.txt", io.BytesIO(b"a"))
        self.assertEqual(f.nlst(), ["a.txt"])
        with self.assertRaises(ftplib.error_perm) as e:
            f.rmd("a.txt")
        self.assertEqual(str(e.exception), "550 a.txt not deleted.")
        f.cwd("..")
        with self.assertRaises(ftplib.error_perm) as e:
            f.delete("made2")
        self.assertEqual(str(e.exception), "550 made2 not deleted.")
        self.assertEqual(f.delete("made2/a.txt"), "250 made2/a.txt deleted.")
        self.assertEqual(f.rmd("made2"), "250 made2 deleted.")
        self.assertNotIn("made2", f.nlst())

    def test_folders_and_rename(self):
        f = self.connect()
        self.addCleanup(self.remove_tree, "made")
        self.assertEqual(f.mkd("made"), "~/made")
        with self.assertRaises(ftplib.error_perm) as e:
            f.mkd("made")
        self.assertEqual(str(e.exception), "550 made: directory not created")
        f.cwd("made")
        f.storbinary("STOR a.txt", io.BytesIO(b"a"))
        self.assertEqual(f.nlst(), ["a.txt"])
        self.assertTrue(f.sendcmd("RNFR a.txt").startswith("350 a.txt: Rename from ok."))
        self.assertEqual(f.sendcmd("RNTO b.txt"), "250 ~/made/b.txt: Rename successful.")
        self.assertEqual(f.nlst(), ["b.txt"])
        other = self.connect()
        other.cwd("made")
        self.assertEqual(other.nlst(), ["b.txt"])
        self.assertEqual(self.retr(other, "b.txt"), b"a")
        other.quit()
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RNTO c.txt")
        self.assertEqual(str(e.exception), "503 RNTO command failed, RNFR not previous command.")
        with self.assertRaises(ftplib.error_perm) as e:
            f.rmd("b.txt")
        self.assertEqual(str(e.exception), "550 b.txt not deleted.")
        f.cwd("..")
        with self.assertRaises(ftplib.error_perm) as e:
            f.delete("made")
        self.assertEqual(str(e.exception), "550 made not deleted.")
        self.assertEqual(f.delete("made/b.txt"), "250 made/b.txt deleted.")
        self.assertEqual(f.rmd("made"), "250 made deleted.")
        self.assertEqual(f.nlst(), ["index.html"])

    def test_large_file_survives_a_cut_off_replace_and_a_core_restart(self):
        # Large enough for coresrv to keep the file's bytes in a file of their own.
        data = random.Random(4602).randbytes(700000)
        f = self.connect()
        self.assertEqual(f.storbinary("STOR forkfile.bin", io.BytesIO(data)), "226 Transfer complete.")
        # A replace cut off after more than the threshold's worth of bytes: the old file stays.
        f.sendcmd("TYPE I")
        conn, _ = f.ntransfercmd("STOR forkfile.bin")
        conn.sendall(b"partial replacement" * 20000)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        with self.assertRaises(ftplib.error_temp) as e:
            f.voidresp()
        self.assertTrue(str(e.exception).startswith("426 "))
        self.assertEqual(self.retr(f, "forkfile.bin"), data)
        self.close(f)
        # coresrv killed as a crash would and started again on its data: the file reads back whole.
        stack = GW.stack
        port = stack.core_port
        stack.kill_core()
        self.assertEqual(stack.start_core(port=port), port)

        def login_again():
            try:
                g = ftplib.FTP()
                g.connect("127.0.0.1", GW.port, timeout=30 * SCALE)
                g.login(USER, PASSWORD)
                return g
            except (ftplib.Error, OSError, EOFError):
                return None
        g = wait_for(login_again, 120, "an FTP login after coresrv returned")
        self.addCleanup(self.close, g)
        self.assertEqual(g.size("forkfile.bin"), len(data))
        self.assertEqual(self.retr(g, "forkfile.bin"), data)
        self.assertEqual(g.delete("forkfile.bin"), "250 forkfile.bin deleted.")

    def test_guests_change_nothing(self):
        f = self.connect("anonymous", "x@y")
        with self.assertRaises(ftplib.error_perm):
            f.storbinary("STOR x.txt", io.BytesIO(b"x"))
        with self.assertRaises(ftplib.error_perm):
            f.delete("welcome.txt")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RNFR welcome.txt")
        self.assertEqual(str(e.exception), "550 RNFR command failed.")
        self.assertIn("welcome.txt", f.nlst())


class LargeFolders(Base):
    def test_a_large_folder_is_listed_whole(self):
        # 1500 entries come in many frames of the folder's listing: a listing walked before its last
        # frame had come would show only the entries that had (the newest-first walk of a folder
        # the user may change starts at the newest row there is).
        f = self.connect()
        folder = "large-folder"
        f.mkd("~/" + folder)
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(GW.stack.folder, "core-data", "coresrv.db"), uri=True,
                             timeout=10)
        try:
            ids = [r[0] for r in db.execute("SELECT id FROM objects WHERE name=?", (folder,))]
        finally:
            db.close()
        self.assertEqual(len(ids), 1, ids)
        self.addCleanup(harness.control, GW.ctl, "delete %d" % ids[0])
        names = ["entry-%04d" % i for i in range(1500)]
        for n in names:
            self.assertTrue(harness.control(GW.ctl, "message %d %s" % (ids[0], n)).startswith("ok "))
        f.cwd("~/" + folder)
        for round in range(3):
            listed = f.nlst()
            self.assertEqual(len(listed), len(names), round)
            self.assertEqual(sorted(listed), names, round)
            lines = []
            f.retrlines("LIST", lines.append)
            self.assertEqual(len(lines), len(names), round)
        f.cwd("~/")


class TLS(Base):
    def test_protected_passive_and_active_transfers(self):
        f = self.connect(tls=True)
        self.assertEqual(f.prot_p(), "200 Protection level set to PRIVATE.")
        f.cwd("/")
        self.assertEqual(f.nlst(), ["empty.txt", "readme.txt", "one-mb.bin", "twenty-mb.bin"])
        self.assertEqual(self.retr(f, "one-mb.bin"), pattern(1048576))
        f.set_pasv(False)
        # ftplib wraps the accepted active connection as the TLS client: the server side speaks TLS.
        self.assertEqual(self.retr(f, "readme.txt"), b"Files of the demo site.\r\n")
        f.cwd("~/")
        f.storbinary("STOR tls.bin", io.BytesIO(b"secret" * 1000))
        self.assertEqual(self.retr(f, "tls.bin"), b"secret" * 1000)
        f.delete("tls.bin")
        self.assertEqual(f.prot_c(), "200 Protection level set to CLEAR.")
        self.assertEqual(f.nlst(), ["index.html"])

    def test_upload_from_a_client_that_never_reads_the_data_link(self):
        # Like lftp: the client sends its data and a close_notify, then closes the socket without
        # reading anything. Whatever the server had sent on the link would still sit unread there,
        # and the close would go out as a reset; the upload must end with 226 and every byte.
        f = self.connect(tls=True)
        f.prot_p()
        f.cwd("~/")
        host, port = f.makepasv()
        raw = socket.create_connection((host, port), timeout=30 * SCALE)
        f.putcmd("STOR never-reads.bin")
        self.assertTrue(f.getresp().startswith("150 "))
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.client_context().wrap_bio(inc, out, server_side=False, server_hostname="127.0.0.1")

        def flush():
            data = out.read()
            if data:
                raw.sendall(data)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                flush()
                got = raw.recv(65536)
                self.assertTrue(got, "the server closed the data link during the handshake")
                inc.write(got)
        flush()
        want = pattern(1048576)
        for at in range(0, len(want), 16384):
            tls.write(want[at:at + 16384])
            flush()
        with self.assertRaises(ssl.SSLWantReadError):
            tls.unwrap()
        flush()
        raw.close()
        self.assertEqual(f.voidresp()[:4], "226 ")
        self.assertEqual(self.retr(f, "never-reads.bin"), want)
        f.delete("never-reads.bin")

    def test_pbsz_and_prot_replies(self):
        f = self.connect(None, tls=True)
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("PROT P")
        self.assertEqual(str(e.exception), "503 Bad sequence of commands. Expecting PBSZ.")
        f.login(USER, PASSWORD)
        self.assertEqual(f.sendcmd("PBSZ 16"), "200 PBSZ=0")
        self.assertEqual(f.sendcmd("PBSZ 0"), "200 Success.")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("PROT X")
        self.assertEqual(str(e.exception), "504 PROT command not implemented for given parameter.")

    def test_prot_p_without_tls(self):
        f = self.connect()
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("PROT P")
        self.assertEqual(str(e.exception), "504 PROT P command not implemented in CLEAR protection mode.")

    def test_commands_sent_behind_auth_are_dropped(self):
        s = socket.create_connection(("127.0.0.1", GW.port), timeout=10)
        s.recv(200)
        # A command piped in clear text behind AUTH must not run inside the protected session.
        s.sendall(b"AUTH TLS\r\nUSER demo\r\n")
        self.assertTrue(s.recv(200).startswith(b"234 "))
        t = self.client_context().wrap_socket(s, server_hostname="127.0.0.1")
        t.sendall(b"NOOP\r\n")
        self.assertEqual(t.recv(200), b"200 NOOP command successful.\r\n")
        t.close()


@unittest.skipUnless(CURL, "curl is not installed")
class Curl(Base):
    def curl(self, *args, data=None):
        r = subprocess.run([CURL, "-sS", "--max-time", str(int(60 * SCALE))] + list(args), input=data,
                           capture_output=True, timeout=120 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def url(self, path):
        return "ftp://%s:%s@127.0.0.1:%d/%s" % (USER, PASSWORD, GW.port, path)

    def test_passive_active_and_without_epsv(self):
        want = pattern(1048576)
        for opts in (["--ftp-pasv"], ["--ftp-port", "127.0.0.1"], ["--disable-epsv"]):
            self.assertEqual(self.curl(*opts, self.url("%2F/one-mb.bin")), want, opts)

    def test_resume_and_quote_commands(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "one-mb.bin")
            with open(path, "wb") as out:
                out.write(pattern(1048576)[:300000])
            self.curl("-C", "-", "-o", path, self.url("%2F/one-mb.bin"))
            with open(path, "rb") as inp:
                self.assertEqual(inp.read(), pattern(1048576))
        out = self.curl("-Q", "MKD curl-made", "-Q", "SIZE ~/index.html", "-Q", "MDTM index.html",
                        "-Q", "-RMD curl-made", self.url(""))
        self.assertIn(b"index.html", out)
        self.assertNotIn("curl-made", self.connect().nlst())


class ListingTimes(unittest.TestCase):
    """A gateway of its own whose core server reports a time zone nine hours east of UTC (no
    daylight saving): LIST shows the server's wall-clock time, MLSD and MDTM stay in UTC."""

    TOKYO = 68157732  # the zone's id in the program's zone list
    HOST_TZ = None    # the gateway's TZ; None: as the test runs

    @classmethod
    def fixture_text(cls, text):
        zoned = re.sub(r"^(profile \S+ 7008 -1) \S+ \S+$", r"\1 long %d" % cls.TOKYO, text, flags=re.M)
        if zoned == text:
            raise AssertionError("the fixture gives no server time zone")
        return zoned

    @classmethod
    def setUpClass(cls):
        with open(FIXTURE) as inp:
            text = inp.read()
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-ftp-zone")
        fixture = os.path.join(cls.tmp.name, "zoned.txt")
        with open(fixture, "w") as out:
            out.write(cls.fixture_text(text))
        saved = os.environ.get("TZ")
        try:
            if cls.HOST_TZ is not None:
                os.environ["TZ"] = cls.HOST_TZ
            cls.gw = Gateway(fixture=fixture)
        except BaseException:
            cls.tmp.cleanup()
            raise
        finally:
            if saved is None:
                os.environ.pop("TZ", None)
            else:
                os.environ["TZ"] = saved

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        cls.tmp.cleanup()

    def test_list_in_server_time_mlsd_and_mdtm_in_utc(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.gw.port, timeout=30 * SCALE)
        f.login(USER, PASSWORD)
        self.addCleanup(f.close)
        before = int(time.time())
        f.storbinary("STOR zoned.txt", io.BytesIO(b"zone"))
        after = int(time.time())
        self.addCleanup(f.delete, "zoned.txt")
        modify = dict(f.mlsd())["zoned.txt"]["modify"]
        stamp = calendar.timegm(time.strptime(modify, "%Y%m%d%H%M%S"))
        self.assertTrue(before - 1 <= stamp <= after + 1, (modify, before, after))
        self.assertEqual(f.sendcmd("MDTM zoned.txt"), "213 " + modify)
        f.putcmd("MLST zoned.txt")
        self.assertIn("modify=%s;" % modify, f.getmultiline())
        east = time.gmtime(stamp + 9 * 3600)
        lines = []
        f.retrlines("LIST", lines.append)
        line = [l for l in lines if l.endswith(" zoned.txt")]
        self.assertEqual(len(line), 1, lines)
        self.assertTrue(line[0].endswith(" 4 %s zoned.txt" % time.strftime("%b %d %H:%M", east)), line[0])
        f.sendcmd("SITE DIRSTYLE")
        lines = []
        f.retrlines("LIST zoned.txt", lines.append)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(time.strftime("%m-%d-%Y %I:%M%p", east) + "  4 "), lines[0])


class ListingTimesOfTheHost(ListingTimes):
    """The demo fixture's server zone is not one the program knows: LIST shows the host's time
    zone, here the gateway's TZ (nine hours east of UTC)."""

    HOST_TZ = "Asia/Tokyo"

    @classmethod
    def fixture_text(cls, text):
        if not re.search(r"^profile demo 7008 -1 short 4$", text, flags=re.M):
            raise AssertionError("the fixture's server zone changed; this class needs an unknown one")
        return text


@unittest.skipUnless(LFTP, "lftp is not installed")
class Lftp(Base):
    def lftp(self, script, ssl_force=False):
        # lftp's own TLS (AUTH TLS, protected data, the certificate checked against the seed's
        # authority), and with ssl_force it refuses to go on without it. Listings through MLSD: its
        # cdir line must not read as an entry of the folder.
        settings = ("set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20; set ftp:passive-mode yes; "
                    "set ftp:use-mlsd yes; set ssl:ca-file %s; set ftp:ssl-force %s; "
                    % (GW.stack.ca_file, "yes" if ssl_force else "no"))
        r = subprocess.run([LFTP, "-c", settings + "open -u %s,%s -p %d localhost; %s" % (USER, PASSWORD, GW.port, script)],
                           capture_output=True, timeout=300 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace") + r.stdout.decode(errors="replace"))
        return r.stdout.decode(errors="replace")

    def test_put_files_get_type_creator_and_times_from_the_mime_types(self):
        # The seed's "MIME Types" document names .txt, .pdf and .png; other names get no type.
        cases = [  # name, Mac type, creator
            ("typed-upload.txt", b"TEXT", b"ttxt"),
            ("typed-upload.pdf", b"PDF ", b"CARO"),
            ("typed-upload.PNG", b"PNGf", b"ogle"),
            ("typed-upload.xyz", b"\0\0\0\0", b"\0\0\0\0"),
            ("typed-upload", b"\0\0\0\0", b"\0\0\0\0"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for name, _, _ in cases:
                with open(os.path.join(d, name), "wb") as out:
                    out.write(name.encode())
            before = time.time()
            self.lftp("; ".join("put %s -o ~/%s" % (os.path.join(d, name), name) for name, _, _ in cases))
            after = time.time()
        f = self.connect()
        for name, _, _ in cases:
            self.addCleanup(f.delete, name)
        # lftp's long listing, its times in UTC.
        env = dict(os.environ, TZ="UTC")
        r = subprocess.run([LFTP, "-c", "set cmd:fail-exit yes; set ftp:use-mlsd yes; set ssl:ca-file %s; "
                            "open -u %s,%s -p %d localhost; cls -l --time-style='%%Y-%%m-%%d %%H:%%M' ~/typed-upload*"
                            % (GW.stack.ca_file, USER, PASSWORD, GW.port)],
                           capture_output=True, timeout=120 * SCALE, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        listing = r.stdout.decode(errors="replace").splitlines()
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(GW.stack.folder, "core-data", "coresrv.db"), uri=True,
                             timeout=10)
        self.addCleanup(db.close)
        for name, mac_type, creator in cases:
            with self.subTest(name):
                rows = db.execute("SELECT d.bytes FROM objects o JOIN data d ON d.object=o.id AND d.kind=43 "
                                  "WHERE o.name=? AND o.type=6", (name,)).fetchall()
                self.assertEqual(len(rows), 1, rows)
                info = bytes(rows[0][0])
                self.assertEqual(len(info), 16)
                created, modified = struct.unpack(">II", info[8:16])
                self.assertEqual((info[0:4], info[4:8]), (mac_type, creator))
                # Seconds since 1904 on the core server's clock: the time of the upload.
                self.assertEqual(created, modified)
                self.assertTrue(before - 2 <= modified - 2082844800 <= after + 2, (modified, before, after))
                # MDTM may show the store's stamp of the upload's last write, which falls at or
                # after the date the upload gave (seconds later on a loaded machine), and never
                # after the upload ended.
                shown_mdtm = calendar.timegm(time.strptime(f.sendcmd("MDTM " + name)[4:], "%Y%m%d%H%M%S"))
                self.assertTrue(modified - 2082844800 <= shown_mdtm <= after + 1, (shown_mdtm, modified, after))
                # The listing shows the upload's date or, like MDTM, the store's stamp of its last
                # write, which may fall in the next minute.
                shown = {time.strftime("%Y-%m-%d %H:%M", time.gmtime(t)) for t in (modified - 2082844800, shown_mdtm)}
                line = [l for l in listing if l.endswith("/" + name)]
                self.assertEqual(len(line), 1, listing)
                self.assertTrue(any(" %s " % m in line[0] for m in shown), (shown, line[0]))

    def run_mirror(self, ssl_force):
        with tempfile.TemporaryDirectory() as d:
            down = os.path.join(d, "down")
            self.lftp("mirror ~/ %s" % down, ssl_force)
            self.assertEqual(os.listdir(down), ["index.html"])
            os.makedirs(os.path.join(down, "sub"))
            with open(os.path.join(down, "sub", "file.bin"), "wb") as out:
                out.write(pattern(200000))
            self.lftp("mirror -R %s ~/back" % down, ssl_force)
            f = self.connect()
            f.cwd("~/back/sub")
            self.assertEqual(self.retr(f, "file.bin"), pattern(200000))
            self.lftp("rm -r ~/back", ssl_force)

    def test_mirror_down_and_back_up(self):
        self.run_mirror(False)

    # lftp never reads from a data link it uploads on: anything the server sent there (such as
    # session tickets) would turn its close into a reset and cut off the end of the upload.
    def test_mirror_under_ssl_force(self):
        self.run_mirror(True)

    def test_resume_cut_download_and_upload(self):
        for ssl_force in (False, True):
            with tempfile.TemporaryDirectory() as d:
                local = os.path.join(d, "one-mb.bin")
                with open(local, "wb") as out:
                    out.write(pattern(1048576)[:400000])
                self.lftp("get -c /one-mb.bin -o %s" % local, ssl_force)
                with open(local, "rb") as inp:
                    self.assertEqual(inp.read(), pattern(1048576))
                f = self.connect()
                f.storbinary("STOR cut.bin", io.BytesIO(pattern(1048576)[:300000]))
                self.lftp("put -c %s -o ~/cut.bin" % local, ssl_force)
                self.assertEqual(self.retr(f, "cut.bin"), pattern(1048576))
                f.delete("cut.bin")


@unittest.skipUnless(LFTP, "lftp is not installed")
class LftpDefaults(Base):
    """lftp as a user runs it: its default settings (TLS when offered, the certificate checked)
    with the demo certificate authority, and nothing else."""

    @classmethod
    def setUpClass(cls):
        cls.ca = GW.stack.write_ca(os.path.join(GW.tmp.name, "ca-ftp.pem"))

    def lftp(self, script, cwd=None):
        r = subprocess.run([LFTP, "-c", "set ssl:ca-file %s; open -u %s,%s -p %d localhost; %s"
                            % (self.ca, USER, PASSWORD, GW.port, script)],
                           capture_output=True, timeout=300 * SCALE, cwd=cwd)
        out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 0, err + out)
        return out, err

    def remove_tree(self, folder):
        f = self.connect()

        def remove(path):
            for name, facts in list(f.mlsd(path, facts=["type"])):
                if facts.get("type") == "dir":
                    remove(path + "/" + name)
                elif facts.get("type") == "file":
                    f.delete(path + "/" + name)
            f.rmd(path)
        try:
            remove(folder)
        except ftplib.error_perm:
            pass

    def test_mirror_up_and_down_logs_nothing_and_changes_nothing_twice(self):
        self.addCleanup(self.remove_tree, "~/mirrored")
        with tempfile.TemporaryDirectory() as d:
            up = os.path.join(d, "up")
            os.makedirs(os.path.join(up, "sub", "deeper"))
            files = {"a.txt": b"alpha\n", "sub/b.bin": pattern(70000), "sub/deeper/c.txt": b"",
                     "sub/deeper/d.txt": b"delta " * 999}
            for name, data in files.items():
                with open(os.path.join(up, name), "wb") as f:
                    f.write(data)
            out, err = self.lftp("mirror -R --verbose=1 %s ~/mirrored" % up)
            # No chmod (or other) complaint, and every file went up.
            self.assertEqual(err, "")
            self.assertEqual(len(re.findall(r"Transferring file", out)), len(files), out)
            down = os.path.join(d, "down")
            out, err = self.lftp("mirror --verbose=1 ~/mirrored %s" % down)
            self.assertEqual(err, "")
            for name, data in files.items():
                with open(os.path.join(down, name), "rb") as f:
                    self.assertEqual(f.read(), data, name)
            # The second mirror each way finds nothing to do.
            for script in ("mirror -R --verbose=1 %s ~/mirrored" % up, "mirror --verbose=1 ~/mirrored %s" % down):
                out, err = self.lftp(script)
                self.assertEqual(err, "")
                self.assertNotIn("Transferring file", out, script)

    def test_mdtm_answers_for_every_file_size_finds(self):
        self.addCleanup(self.remove_tree, "~/dated")
        f = self.connect()
        f.mkd("dated")
        f.storbinary("STOR dated/x.txt", io.BytesIO(b"12345"))
        before = time.time()
        for cwd, name in (("~", "dated/x.txt"), ("~/dated", "x.txt"), ("/", "readme.txt"), ("~", "/readme.txt"),
                          ("~", "~/dated/x.txt")):
            with self.subTest(cwd=cwd, name=name):
                f.cwd(cwd)
                self.assertRegex(f.sendcmd("SIZE " + name), r"^213 \d+$")
                answer = f.sendcmd("MDTM " + name)
                self.assertRegex(answer, r"^213 \d{14}$")
        f.cwd("~")
        stamp = calendar.timegm(time.strptime(f.sendcmd("MDTM dated/x.txt")[4:], "%Y%m%d%H%M%S"))
        self.assertLess(abs(stamp - before), 300)
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("MDTM dated/nothing")
        self.assertEqual(str(e.exception), "550 dated/nothing: Not found.")
        # lftp's own listing with times (taken by MDTM where the listing has none).
        out, _ = self.lftp("cls -l --time-style=%Y ~/dated/x.txt")
        self.assertIn(time.strftime("%Y", time.gmtime(stamp)), out)

    def test_folders_carry_the_date_they_were_made(self):
        self.addCleanup(self.remove_tree, "~/new-folder")
        f = self.connect()
        made = time.time()
        f.mkd("new-folder")
        facts = dict(f.mlsd(facts=["type", "modify"]))["new-folder"]
        self.assertEqual(facts["type"], "dir")
        stamp = calendar.timegm(time.strptime(facts["modify"], "%Y%m%d%H%M%S"))
        self.assertLess(abs(stamp - made), 300)
        listing = []
        f.retrlines("LIST", listing.append)
        line = [l for l in listing if l.endswith(" new-folder")]
        self.assertEqual(len(line), 1, listing)
        self.assertNotIn("1970", line[0])

    def test_rename_with_lftp_and_with_paths(self):
        self.addCleanup(self.remove_tree, "~/renames")
        f = self.connect()
        f.mkd("renames")
        f.storbinary("STOR renames/one.txt", io.BytesIO(b"1"))
        self.lftp("cd renames; mv one.txt two.txt")
        self.assertEqual(f.nlst("renames"), ["two.txt"])
        self.lftp("mv ~/renames/two.txt ~/renames/three.txt")
        self.assertEqual(f.nlst("renames"), ["three.txt"])
        # From another folder, with relative paths; the file keeps its bytes.
        self.assertTrue(f.sendcmd("RNFR renames/three.txt").startswith("350 "))
        self.assertEqual(f.sendcmd("RNTO renames/four.txt"), "250 ~/renames/four.txt: Rename successful.")
        self.assertEqual(f.nlst("renames"), ["four.txt"])
        self.assertEqual(self.retr(f, "renames/four.txt"), b"1")
        # A name that is taken, or a folder that is not there, is refused; the source stays.
        f.storbinary("STOR renames/five.txt", io.BytesIO(b"5"))
        for target, reply in (("renames/five.txt", "553 RNTO command failed."),
                              ("nowhere/x.txt", "550 RNTO command failed."),
                              ("~/renames/five.txt/x.txt", "550 RNTO command failed.")):
            with self.subTest(target=target):
                self.assertTrue(f.sendcmd("RNFR renames/four.txt").startswith("350 "))
                with self.assertRaises(ftplib.error_perm) as e:
                    f.sendcmd("RNTO " + target)
                self.assertEqual(str(e.exception), reply)
        self.assertEqual(sorted(f.nlst("renames")), ["five.txt", "four.txt"])
        self.assertEqual(self.retr(f, "renames/four.txt"), b"1")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RNFR renames/missing.txt")
        self.assertEqual(str(e.exception), "550 RNFR command failed.")

    def test_rename_into_another_folder(self):
        self.addCleanup(self.remove_tree, "~/moves")
        self.addCleanup(self.remove_tree, "~/moved-sub")
        f = self.connect()
        f.mkd("moves")
        f.mkd("moves/sub")
        f.storbinary("STOR moves/a.txt", io.BytesIO(pattern(3000)))
        # lftp's mv into a folder below, with a new name.
        self.lftp("cd moves; mv a.txt sub/b.txt")
        self.assertEqual(f.nlst("moves/sub"), ["b.txt"])
        self.assertEqual(sorted(f.nlst("moves")), ["sub"])
        self.assertEqual(self.retr(f, "moves/sub/b.txt"), pattern(3000))
        # Up again with its name kept, from a folder that is neither source nor target; the
        # directory stays where it was.
        f.cwd("~/moves/sub")
        self.assertTrue(f.sendcmd("RNFR b.txt").startswith("350 "))
        self.assertEqual(f.sendcmd("RNTO ../b.txt"), "250 ~/moves/b.txt: Rename successful.")
        self.assertEqual(f.pwd(), "~/moves/sub/")
        f.cwd("~")
        self.assertEqual(sorted(f.nlst("moves")), ["b.txt", "sub"])
        self.assertEqual(f.nlst("moves/sub"), [])
        # A name taken in the target folder is refused, and neither file changes.
        f.storbinary("STOR moves/sub/taken.txt", io.BytesIO(b"taken"))
        self.assertTrue(f.sendcmd("RNFR moves/b.txt").startswith("350 "))
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RNTO moves/sub/TAKEN.txt")
        self.assertEqual(str(e.exception), "553 RNTO command failed.")
        self.assertEqual(self.retr(f, "moves/b.txt"), pattern(3000))
        self.assertEqual(self.retr(f, "moves/sub/taken.txt"), b"taken")
        # Into a folder that is not there: a clear 550, and the file is where it was.
        self.assertTrue(f.sendcmd("RNFR moves/b.txt").startswith("350 "))
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RNTO moves/missing/b.txt")
        self.assertEqual(str(e.exception), "550 RNTO command failed.")
        self.assertEqual(sorted(f.nlst("moves")), ["b.txt", "sub"])
        self.assertEqual(self.retr(f, "moves/b.txt"), pattern(3000))
        # A folder moves with what it holds, but never below itself.
        self.assertTrue(f.sendcmd("RNFR moves/sub").startswith("350 "))
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RNTO moves/sub/inner")
        self.assertEqual(str(e.exception)[:4], "550 ")
        self.lftp("mv ~/moves/sub ~/moved-sub")
        self.assertEqual(f.nlst("moved-sub"), ["taken.txt"])
        self.assertEqual(self.retr(f, "moved-sub/taken.txt"), b"taken")
        self.assertEqual(f.nlst("moves"), ["b.txt"])

    def test_site_chmod_is_answered_as_a_server_without_modes(self):
        f = self.connect()
        for command in ("SITE CHMOD 644 readme.txt", "site chmod 755 nothing"):
            self.assertEqual(f.sendcmd(command), "202 SITE CHMOD not implemented, superfluous at this site.")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("SITE UTIME readme.txt")
        self.assertEqual(str(e.exception), "502 Unrecognized SITE command.")


if __name__ == "__main__":
    unittest.main(verbosity=2)
