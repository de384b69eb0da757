#!/usr/bin/env python3
"""A logged-in IMAP4 session whose client stays quiet keeps its core-server link: the core server
closes a logged-in link after a time without input (coresrv's --idle-seconds, shortened here to
3 s, 600 s by default), while an IMAP4 client may stay quiet for half an hour. The gateway's
pooled links send a keep-alive message every "SET_CoreKeepAliveSeconds" (1 s here, 300 s by
default). With it the quiet session goes on; with it switched off the same quiet time costs the
session its link and the client hears BYE, which is what the keep-alive prevents. Plain sockets on
loopback and free ports.

Usage: core_link_keepalive_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

CORE_IDLE_SECONDS = 3
# The client's quiet time: well past the server's limit (its check runs once a second).
QUIET_SECONDS = 3 * CORE_IDLE_SECONDS


class QuietSession:
    """One stack (coresrv with the short idle limit, the gateway with keep_alive) per class."""
    keep_alive = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-keepalive")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core(args=["--idle-seconds", str(CORE_IDLE_SECONDS)])
        cls.port = cls.stack.start_imap4("[Config]\nSET_NumWorkerThreads = 8\nSET_CoreKeepAliveSeconds = %d\n"
                                         "Console = 1\nLogging = 1\n" % cls.keep_alive)

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def quiet_session(self):
        """Logs in, selects INBOX, stays quiet past the server's idle limit; the client."""
        c = harness.LineClient(self.port, timeout=30 * SCALE)
        self.addCleanup(c.close)
        self.assertTrue(c.line().startswith(b"* OK"))
        self.assertEqual(c.command("a1", "LOGIN demo demo-pass")[-1], b"a1 OK LOGIN completed")
        self.assertTrue(c.command("a2", "SELECT INBOX")[-1].startswith(b"a2 OK"))
        # The quiet time is what the test is about, not a wait for something to happen.
        time.sleep(QUIET_SECONDS)
        return c


class KeepAliveOn(QuietSession, unittest.TestCase):
    keep_alive = 1

    def test_quiet_session_keeps_its_link(self):
        c = self.quiet_session()
        self.assertEqual(c.command("a3", "NOOP")[-1], b"a3 OK NOOP completed")
        lines = c.command("a4", "FETCH 1 (FLAGS)")
        self.assertTrue(lines[-1].startswith(b"a4 OK"), lines)
        self.assertTrue(lines[0].startswith(b"* 1 FETCH (FLAGS ("), lines)
        self.assertEqual(c.command("a5", "LOGOUT")[-1], b"a5 OK LOGOUT completed")


class KeepAliveOff(QuietSession, unittest.TestCase):
    keep_alive = 0

    def test_quiet_session_loses_its_link_without_keep_alive(self):
        c = self.quiet_session()
        # The session may have said so and closed already, when the link went; else it says so now.
        try:
            c.send("a3 NOOP")
        except (BrokenPipeError, ConnectionResetError):
            pass
        lines = []
        try:
            while True:
                lines.append(c.line())
        except (EOFError, ConnectionResetError):
            pass
        self.assertIn(b"* BYE [UNAVAILABLE] The core server cannot be reached", lines)


if __name__ == "__main__":
    unittest.main()
