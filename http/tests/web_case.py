"""What the web-login script tests share: the gateway with its secure twin on the core-server
stand-in (started once per test class), the core server's log of logins, and curl with the seed
site's host name.

A script takes the four paths of its command line with take_args() before unittest reads the rest.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

HOST = "demo.example"
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
ARGS = None


def take_args():
    """The gateway, its settings writer, the core server and the fixture, taken off sys.argv."""
    global ARGS
    ARGS = tuple(sys.argv[1:5])
    del sys.argv[1:5]
    return ARGS


class WebCase(unittest.TestCase):
    """A test class on a running gateway: SETTINGS are the extra settings lines of start_web,
    CF_TEXT the configuration file."""
    SETTINGS = ()
    CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\n"
    PREFIX = "zaruvevu-web"

    @classmethod
    def setUpClass(cls):
        zaruvevu, write_mg, coresrv, fixture = ARGS
        cls.tmp = tempfile.TemporaryDirectory(prefix=cls.PREFIX)
        cls.stack = harness.Stack(cls.tmp.name, zaruvevu, write_mg, coresrv, fixture, scale=SCALE)
        cls.port, cls.tls_port = cls.stack.start_web(cls.SETTINGS, cls.CF_TEXT, tls=True)
        # The seed's site sends its login space to the secure twin: logins are made over TLS.
        cls.base = "https://127.0.0.1:%d" % cls.tls_port
        cls.plain = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def core_log(self):
        with open(os.path.join(self.tmp.name, "coresrv.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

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
        m = re.search(r"^Set-Cookie: mgisac=([0-9A-F]{16}); path=/\r$", out, re.M)
        return m.group(1) if m else None
