#!/usr/bin/env python3
"""IMAP4 sessions that stop taking part, end to end against the core-server stand-in: a client that
asks for the whole of a 50 MB message and then reads nothing, and a client that stays silent with a
mailbox selected. The idle time-out is set to its shortest (one minute). While the reader stalls,
the gateway's memory stays bounded and other clients are served; both sessions end at the
time-out and the gateway goes on.

The 50 MB message is generated into the stand-in's seed when the test starts. Against a build
under AddressSanitizer it is 6 MB (still far more than the sockets buffer for a reader with a 4 KB
window), its client waits three times as long, and the memory bound is not checked there: the
sanitizer's allocator keeps freed blocks aside on purpose.

Usage: imap4_stall_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import imaplib
import os
import re
import socket
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

BIG_ID = 9001
BIG_SUBJECT = "Big report"
BIG_LINE = "A line of the big report: figures, figures and more figures for the whole year."
IDLE_MINUTES = 1


def sanitized(program):
    """Whether the program was built with AddressSanitizer."""
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


SANITIZED = sanitized(ZARUVEVU)
# 50 MB by default (6 MB under the sanitizers); ZR_IMAP4_STALL_MB sets it where the machine is slow.
BIG_BYTES = int(float(os.environ.get("ZR_IMAP4_STALL_MB", "6" if SANITIZED else "50")) * 1000 * 1000)


def big_body():
    """The body in the fixture's text form ("\\n" a line end), of at least BIG_BYTES bytes."""
    lines = BIG_BYTES // (len(BIG_LINE) + 2) + 1
    return (BIG_LINE + "\\n") * lines


def write_fixture(path):
    """The demo seed plus the big message as the last one of the demo user's mailbox."""
    with open(FIXTURE) as f:
        seed = f.read()
    body = big_body()
    with open(path, "w") as f:
        f.write(seed)
        f.write("\nobject %d 301 MESSAGE %s\n" % (BIG_ID, BIG_SUBJECT))
        f.write("field %d 1001 -1 text %s\n" % (BIG_ID, BIG_SUBJECT))
        f.write("field %d 1002 -1 text alice\n" % BIG_ID)
        f.write("field %d 1004 -1 long 1767225600\n" % BIG_ID)
        f.write("recipient %d 4 demo\n" % BIG_ID)
        f.write("data %d 6 text %s\n" % (BIG_ID, body))


def memory_kib(pid, key):
    """VmRSS or VmHWM of a process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (key, pid))


def server_side_state(server_port, client_port):
    """The TCP state of the gateway's end of a loopback connection (hex as in /proc/net/tcp), or
    None once the gateway holds no such socket."""
    want_local = "0100007F:%04X" % server_port
    want_remote = "0100007F:%04X" % client_port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want_local and fields[2] == want_remote:
                return fields[3]
    return None


ESTABLISHED = "01"


class Raw:
    """A client socket with a small receive buffer that reads only when told to."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(60 * SCALE * (3 if SANITIZED else 1))
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError(self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def command(self, tag, text):
        self.sock.sendall(b"%s %s\r\n" % (tag.encode(), text.encode()))
        lines = []
        while True:
            lines.append(self.line())
            if lines[-1].startswith(tag.encode() + b" "):
                return lines

    def drain(self):
        """Everything up to the end of the connection (the bytes already buffered included)."""
        total = len(self.buf)
        self.buf = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except ConnectionResetError:
                # The gateway let go of a connection that still held unsent bytes.
                return total
            if not chunk:
                return total
            total += len(chunk)


class IMAP4Stall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-stall")
        fixture = os.path.join(cls.tmp.name, "seed.txt")
        write_fixture(fixture)
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, fixture, scale=SCALE)
        # Seeding the big message takes the stand-in minutes on a loaded machine.
        cls.stack.start_core(timeout=600)
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n",
                                         extra=("field 111 1801 -1 short %d" % IDLE_MINUTES,))

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def login(self):
        r = Raw(self.port)
        self.addCleanup(r.sock.close)
        r.line()
        self.assertEqual(r.command("a", "LOGIN demo demo-pass")[-1], b"a OK LOGIN completed")
        return r

    def served(self):
        """Another client is served in full: a login, a selection and a small fetch."""
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30 * SCALE)
        m.login("demo", "demo-pass")
        typ, data = m.select("INBOX", readonly=True)
        self.assertEqual(typ, "OK", data)
        typ, data = m.fetch("1", "(UID FLAGS)")
        self.assertEqual(typ, "OK", data)
        m.logout()

    def wait_closed(self, r, seconds):
        """Waits until the gateway's end of r's connection is no longer established."""
        client_port = r.sock.getsockname()[1]
        self.stack.wait_for(lambda: server_side_state(self.port, client_port) != ESTABLISHED, seconds,
                            "the gateway to end the session")

    def test_stalled_reader_of_a_big_message(self):
        gw = self.stack.gw.pid
        self.served()
        base = memory_kib(gw, "VmRSS")
        r = self.login()
        lines = r.command("s", "EXAMINE INBOX")
        count = int(re.match(rb"\* (\d+) EXISTS", lines[0]).group(1))
        # The first fetch of the message has the gateway read and render all of it, which on a
        # machine running many other tests can take minutes; what is tested starts after it.
        r.sock.settimeout(600 * SCALE)
        head = r.command("h", "FETCH %d BODY.PEEK[HEADER.FIELDS (SUBJECT)]" % count)
        self.assertIn(b"Subject: " + BIG_SUBJECT.encode(), head[0] + head[1] if len(head) > 2 else head[0])
        # The whole message is asked for, its literal announced, and then nothing more is read.
        r.sock.sendall(b"f FETCH %d BODY[]\r\n" % count)
        announced = r.line()
        r.sock.settimeout(60 * SCALE * (3 if SANITIZED else 1))
        m = re.match(rb"^\* %d FETCH \(.*BODY\[\] \{(\d+)\}$" % count, announced)
        self.assertTrue(m, announced)
        size = int(m.group(1))
        self.assertGreater(size, BIG_BYTES)
        stalled_at = time.monotonic()
        # While it stalls the gateway serves others, and its memory stays within a few copies of
        # the message: the literal is not copied once per piece sent or per wait.
        self.served()
        self.served()
        grown = memory_kib(gw, "VmHWM") - base
        if not SANITIZED:
            self.assertLess(grown * 1024, 4 * size, "peak growth %d KiB for a %d byte message" % (grown, size))
        sys.stderr.write("\nliteral %d bytes, gateway peak growth %d KiB\n" % (size, grown))
        # The session ends at the idle time-out: the gateway lets go of the connection, and the
        # client finds its end before the literal's end.
        self.wait_closed(r, IDLE_MINUTES * 60 * 3 + 60)
        self.assertGreaterEqual(time.monotonic() - stalled_at, IDLE_MINUTES * 60 - 5)
        sys.stderr.write("session ended %.1f s after the stall began\n" % (time.monotonic() - stalled_at))
        self.assertLess(r.drain(), size)
        self.assertIsNone(self.stack.gw.poll())
        self.served()

    def test_silent_session_with_a_selection_is_logged_out(self):
        r = self.login()
        lines = r.command("s", "SELECT INBOX")
        self.assertEqual(lines[-1], b"s OK [READ-WRITE] SELECT completed")
        started = time.monotonic()
        r.sock.settimeout(IDLE_MINUTES * 60 * 3 * SCALE)
        self.assertEqual(r.line(), b"* BYE autologout; exceeded maximum idle time")
        self.assertGreaterEqual(time.monotonic() - started, IDLE_MINUTES * 60 - 5)
        self.assertEqual(r.drain(), 0)
        self.assertIsNone(self.stack.gw.poll())
        self.served()


if __name__ == "__main__":
    unittest.main()
