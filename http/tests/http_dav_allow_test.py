#!/usr/bin/env python3
"""OPTIONS' Allow against what the gateway serves, end to end with curl: on every kind of WebDAV
path of the demo user (the server's root, the top of the login space, folders, a calendar, an
address book, a mail folder, files, and names not taken yet in each kind of folder), each method
the server names in "Public" is sent, and the methods that answer (2xx, or a refusal of this
request: 403, 409, 412, 423) must be exactly the ones Allow names. A redirect, 400, 404, 405 or
501 is a method not served there. No request changes anything: the writing ones carry an If
header that no state meets, and LOCK is a refresh of a lock that does not exist.

Usage: http_dav_allow_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402

web_case.take_args()

SERVED = {403, 409, 412, 423}
NO_STATE = ("-H", "If: (<DAV:no-lock>)")
PROPPATCH = ('<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
             '<Z:x xmlns:Z="urn:allow-test">1</Z:x></D:prop></D:set></D:propertyupdate>')
REPORT = ('<?xml version="1.0"?><D:sync-collection xmlns:D="DAV:"><D:sync-token/>'
          '<D:sync-level>1</D:sync-level><D:prop><D:getetag/></D:prop></D:sync-collection>')
ACL = '<?xml version="1.0"?><D:acl xmlns:D="DAV:"/>'

# The demo user's paths, one of each kind.
PATHS = [
    "/",
    "/Login/",
    "/Login/DAV/",
    "/Login/DAV/Versions/",
    "/Login/Calendar/",
    "/Login/Contacts/",
    "/Login/Mailbox/",
    "/Login/DAV/empty.txt",
    "/Login/DAV/one%20kb.bin",
    "/Login/DAV/not-there.txt",
    "/Login/Calendar/not-there.ics",
    "/Login/Contacts/not-there.vcf",
    "/Login/DAV/Versions/not-there/",
]


class HTTPDAVAllow(web_case.WebCase):
    PREFIX = "zaruvevu-dav-allow"

    def send(self, method, path, *args):
        rc, out, err = self.curl("-u", "demo:demo-pass", "-H", "X-Allow-Trace: yes", "-X", method, *args,
                                 "--request-target", path, self.base + "/")
        self.assertEqual(rc, 0, err)
        return out

    def header(self, out, name):
        for line in out.partition("\r\n\r\n")[0].split("\r\n")[1:]:
            n, _, v = line.partition(":")
            if n.strip().lower() == name.lower():
                return v.strip()
        return None

    def arguments(self, method):
        return {
            "HEAD": ("-I",),
            "POST": ("--data-binary", ""),
            "PUT": NO_STATE + ("--data-binary", "x"),
            "DELETE": NO_STATE,
            "MKCOL": NO_STATE,
            "UNLOCK": NO_STATE + ("-H", "Lock-Token: <mgdl:0-0-0-0>"),
            "MOVE": NO_STATE + ("-H", "Destination: https://%s/Login/DAV/allow-moved" % web_case.HOST),
            "COPY": NO_STATE + ("-H", "Destination: https://%s/Login/DAV/allow-copied" % web_case.HOST),
            "PROPFIND": ("-H", "Depth: 0"),
            "PROPPATCH": NO_STATE + ("-H", "Content-Type: text/xml", "--data-binary", PROPPATCH),
            "LOCK": ("-H", "If: (<mgdl:0-0-0-0>)", "-H", "Timeout: Second-60"),
            "ACL": ("-H", "Content-Type: text/xml", "--data-binary", ACL),
            "REPORT": ("-H", "Depth: 1", "-H", "Content-Type: text/xml", "--data-binary", REPORT),
        }.get(method, ())

    def test_allow_names_exactly_the_methods_served(self):
        out = self.send("OPTIONS", "*")
        self.assertEqual(self.status(out), 200, out[:400])
        methods = self.header(out, "Public").split(",")
        for m in ("OPTIONS", "TRACE", "GET", "PUT", "PROPFIND", "LOCK", "ACL", "REPORT"):
            self.assertIn(m, methods)
        listed = {}
        for path in PATHS:
            with self.subTest(path=path):
                out = self.send("OPTIONS", path)
                self.assertEqual(self.status(out), 200, out[:400])
                allow = self.header(out, "Allow")
                self.assertIsNotNone(allow, out[:400])
                classes = (self.header(out, "DAV") or "").split(",")
                statuses = {m: self.status(self.send(m, path, *self.arguments(m))) for m in methods}
                self.assertNotIn(0, statuses.values(), statuses)
                served = {m for m, st in statuses.items() if 200 <= st < 300 or st in SERVED}
                # Access lists are the core server's: ACL is refused (403, need-privileges) on
                # every object, and offered where the object has one (its DAV classes say so).
                if "access-control" not in classes:
                    self.assertIn(statuses["ACL"], (403, 400, 404), statuses)
                    served.discard("ACL")
                listed[path] = allow
                self.assertEqual(sorted(allow.split(",")), sorted(served),
                                 "%s: Allow %s, answers %s" % (path, allow, statuses))
        # What the kinds allow differs as it should: the top of the space is not removed, a
        # missing name is made, a file is written, a mail folder keeps an access list.
        self.assertNotIn("DELETE", listed["/Login/"].split(","))
        self.assertIn("MKCOL", listed["/Login/DAV/not-there.txt"].split(","))
        self.assertIn("PUT", listed["/Login/DAV/empty.txt"].split(","))
        self.assertIn("ACL", listed["/Login/Mailbox/"].split(","))
        self.assertIn("TRACE", listed["/"].split(","))


if __name__ == "__main__":
    unittest.main()
