#!/usr/bin/env python3
"""The ETRN request of dial-up runs against a private Postfix on loopback: when the core server's
schedule starts a batch connection, the gateway asks the configured ETRN host to deliver the
mail it queued for the gateway's domain, only when that host's EHLO reply offers ETRN (Postfix's
does, and does not once told to discard the keyword). Postfix logs the conversation with the
gateway's address (debug_peer_list), which the test reads.

Usage: smtp_etrn_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
Runs as root (Postfix's private instance); skipped without Postfix.
"""
import os
import re
import shutil
import sys
import tempfile
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

HOST = "mail.demo.example"


class ETRNToPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not shutil.which("postfix"):
            raise unittest.SkipTest("needs root and Postfix")
        import private_postfix  # noqa: E402
        cls.private_postfix = private_postfix

    def run_batch(self, postfix_settings):
        """One dial-up batch of the gateway against a Postfix with the settings; Postfix's log."""
        with tempfile.TemporaryDirectory(prefix="zaruvevu-etrn") as folder:
            port = free_port()
            # Postfix logs its conversation with the gateway. (It refuses to flush a domain it
            # does not relay for; the gateway does not look at the answer.)
            settings = ["debug_peer_list = 127.0.0.1"] + postfix_settings
            with self.private_postfix.running(folder, port, settings) as log:
                stack = harness.Stack(os.path.join(folder, "gw"), ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
                os.makedirs(stack.folder, exist_ok=True)
                stack.start_core()
                stack.set_ports(("MGP Proxy", "POP3", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP",
                                 "LDAP/tls", "FTP", "SMTP", "SMTP Submission", "SMTP Secure"), taken=(port,))
                for line in ("field 110 1020 -1 text " + HOST,
                             # A dial-up connection: the batch runs when the schedule says so.
                             "field 110 2300 -1 short 2302",
                             "field 111 1202 -1 short 1",
                             "field 111 1203 -1 text 127.0.0.1:%d" % port,
                             "field 111 1204 -1 text 127.0.0.1:%d" % port):
                    stack.set(line)
                try:
                    stack.start_gateway("[Debug]\nDBG_GWSrvr = 3\n")
                    gw_log = os.path.join(stack.home, "ZaruVevu.LOG")

                    def read(path):
                        with open(path, "rb") as f:
                            return f.read().decode("latin-1")

                    def exchanged():
                        # The schedule starts a batch once the link is up (asked again until then);
                        # the exchange is over once the gateway said QUIT.
                        if re.search(r"< [^\n]*\]: QUIT", read(log)):
                            return True
                        stack.set("gateway schedule 5", check=False)
                        return False
                    harness.wait_for(exchanged, 60, "the ETRN exchange", SCALE)
                    return read(log), read(gw_log)
                finally:
                    stack.stop()

    def test_etrn_goes_to_a_server_that_offers_it(self):
        postfix, gateway = self.run_batch([])
        self.assertRegex(postfix, r"> [^\n]*\]: 250-ETRN")
        self.assertRegex(postfix, r"< [^\n]*\]: EHLO " + re.escape(HOST))
        self.assertRegex(postfix, r"< [^\n]*\]: ETRN " + re.escape(HOST))
        self.assertIn("Snd: ETRN " + HOST, gateway)

    def test_no_etrn_to_a_server_that_does_not_offer_it(self):
        postfix, gateway = self.run_batch(["smtpd_discard_ehlo_keywords = etrn"])
        self.assertNotRegex(postfix, r"> [^\n]*\]: 250-ETRN")
        self.assertRegex(postfix, r"< [^\n]*\]: EHLO " + re.escape(HOST))
        self.assertRegex(postfix, r"< [^\n]*\]: QUIT")
        self.assertNotRegex(postfix, r"< [^\n]*\]: ETRN")
        self.assertNotIn("Snd: ETRN", gateway)


if __name__ == "__main__":
    unittest.main()
