#!/usr/bin/env python3
"""Preference fields end to end, read through header-match rules on "PREF" (the precedence of
CICHTTP::GetPrefsField): the seed's two sites have preferences of their own (1701: 30 on
demo.example, 15 on files.demo.example) and the server's default preferences (form 49, the
"Notices" form of the configuration) are empty. A site's own record serves its fields; once the
second site's record is deleted, that site reads form 49's fields, while the first site still reads
only its own record, even for a field that form 49 has and its record lacks.

Usage: http_prefs_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import http.client
import os
import signal
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

HOST = "demo.example"
FILES_HOST = "files.demo.example"
FORM_49 = 119            # the seed's form 49 ("Notices")
FILES_SITE_PREFS = 20718  # the second site's preferences record
# Field 5700 is read from the site's preferences only, 1701 from the user's first: the anonymous
# requests here have no user preferences of the field, so both come from the site's side.
RULES = ("*: if PREF 5700 == 7 set allowhttptrace 1\\n"
         "*: if PREF 1701 == 30 set sendhttpserverheader 1\\n"
         "*: if PREF 1701 == 15 set sendhttpserverheader 1\\n")


class HTTPPrefs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-prefs")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.port, _ = cls.stack.start_web()

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def trace(self, host):
        """TRACE's status and whether a Server header came."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20 * SCALE)
        try:
            conn.request("TRACE", "/", headers={"Host": host})
            r = conn.getresponse()
            r.read()
            return r.status, r.getheader("Server") is not None
        finally:
            conn.close()

    def reload(self, settled, what):
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_for(settled, 60 * SCALE, what)

    def test_site_records_and_the_server_defaults(self):
        self.stack.set("rule HeaderMatch|" + RULES)
        self.reload(lambda: self.trace(HOST) == (403, True), "the rules to take effect")
        # Each site reads its own record: 1701 is 30 on the first and 15 on the second, neither has
        # 5700.
        self.assertEqual(self.trace(HOST), (403, True))
        self.assertEqual(self.trace(FILES_HOST), (403, True))

        # Form 49 gets 5700 = 7 and 1701 = 99; the second site loses its record.
        self.stack.set("field %d 5700 -1 short 7" % FORM_49)
        self.stack.set("field %d 1701 -1 short 99" % FORM_49)
        self.stack.set("delete %d" % FILES_SITE_PREFS)
        self.reload(lambda: self.trace(FILES_HOST)[0] == 200, "the second site to read form 49")
        # The second site now reads form 49 only: 5700 lets TRACE through, 1701 is 99 there.
        self.assertEqual(self.trace(FILES_HOST), (200, False))
        # The first site keeps its own record whole: form 49's 5700 does not fill its gap.
        self.assertEqual(self.trace(HOST), (403, True))


if __name__ == "__main__":
    unittest.main()
