#!/usr/bin/env python3
"""Every operation of the connection's state machine and every URL command on a target, walked
through the running gateway on the demo user's seeded objects: each row prints its status, and none
may answer 500 or 501. A row the gateway does not carry out yet is listed with what it waits for;
such a row must still fail, so that it is moved into the table of working rows once it is built.

Usage: http_operations_table_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import http.client
import http.cookies
import imaplib
import os
import re
import ssl
import sys
import unittest
import urllib.parse
import warnings

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE
DEMO = ("demo", "demo-pass")
MAILBOX = "/Login/Mailbox/"


def q(name):
    return urllib.parse.quote(name, safe="")


# The operations of a request, one row each: name, method, path, extra request arguments. The
# paths name the demo user's seeded objects.
OPERATIONS = [
    ("folder listing", "GET", MAILBOX, {}),
    ("folder without its slash", "GET", "/Login/Mailbox", {}),
    ("message form", "GET", MAILBOX + q("Plain text"), {}),
    ("document form", "GET", MAILBOX + q("Edited document"), {}),
    ("file of a message", "GET", MAILBOX + q("Report with attachment") + "/report.bin", {}),
    ("file of a folder", "GET", "/Login/FTP/readme.txt", {}),
    ("HEAD of a file", "HEAD", "/Login/FTP/readme.txt", {}),
    ("calendar as a month", "GET", "/Login/Calendar/", {}),
    ("contacts folder", "GET", "/Login/Contacts/", {}),
    ("home page search", "GET", "/Login/Home%20Page/", {}),
    ("container search form", "GET", MAILBOX + "__Search", {}),
    ("container search post", "POST", MAILBOX + "__Search", {"data": {"Srch": "budget"}}),
    ("edit form", "GET", MAILBOX + q("Plain text") + "/__FormEdit", {}),
    ("touch", "GET", MAILBOX + q("Plain text") + "/__Touch", {}),
    ("create", "GET", "/Login/Archive/__Create", {"params": {"Type": "FOLDER", "Name": "Made by the table"}}),
    ("picture of a field", "GET", MAILBOX + q("Report with attachment"), {"params": {"Action": "Picture"}}),
    ("history", "GET", MAILBOX + q("Plain text"), {"params": {"Action": "History"}}),
    ("rule run", "GET", MAILBOX, {"params": {"Action": "RunRule"}}),
    ("icon", "GET", "/Icons/1", {}),
    ("picture path out of its folder", "GET", "/Pictures/..%2F..%2Fetc%2Fpasswd", {}),
    ("logout", "GET", "/Login/__Logout", {}),
    ("validation key", "GET", "/Login/__GetVKey", {}),
    ("login ticket", "GET", "/Login/__GetTicket", {}),
    ("web publishing link", "GET", "/Login/Home%20Page__WebPubURL", {}),
    ("directory search", "GET", "/__Directory/__Lookup", {"params": {"Srch": "demo"}, "auth": None}),
    ("directory of a login", "GET", "/Login/__Directory/__Lookup", {"params": {"Srch": "demo"}}),
    ("who is online", "GET", "/Login/__WhosOnline", {}),
    ("user list", "GET", "/Login/__UserList", {}),
    ("subscribers", "GET", "/Login/Mailbox/__ListSubscribers", {}),
    ("memo form", "GET", "/Login/__MemForm", {"params": {"FormID": "23032", "To": "alice"}}),
    ("memo form without its form id", "GET", "/Login/__MemForm", {"params": {"To": "alice"}}),
    ("preferences", "GET", "/Login/__Preferences", {}),
    ("user information", "GET", "/Login/__UIF", {}),
    ("access list", "GET", "/Login/Mailbox/__ACL", {}),
    ("OPTIONS", "OPTIONS", "/Login/DAV/", {}),
    ("PROPFIND", "PROPFIND", "/Login/DAV/", {"headers": {"Depth": "1"}}),
    ("PROPPATCH", "PROPPATCH", "/Login/DAV/table.txt", {
        "data": '<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
                '<Z:note xmlns:Z="urn:table">x</Z:note></D:prop></D:set></D:propertyupdate>'}),
    ("PUT", "PUT", "/Login/DAV/table.txt", {"data": b"made by the table\n"}),
    ("COPY", "COPY", "/Login/DAV/table.txt", {"headers": {"Destination": "/Login/DAV/table-copy.txt"}}),
    ("MOVE", "MOVE", "/Login/DAV/table-copy.txt", {"headers": {"Destination": "/Login/DAV/table-moved.txt"}}),
    ("LOCK", "LOCK", "/Login/DAV/table.txt", {
        "headers": {"Timeout": "Second-60"},
        "data": '<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
                '<D:locktype><D:write/></D:locktype></D:lockinfo>'}),
    ("UNLOCK", "UNLOCK", "/Login/DAV/table.txt", {"headers": {"Lock-Token": "<urn:uuid:not-held>"}}),
    ("MKCOL", "MKCOL", "/Login/DAV/Table%20folder/", {}),
    ("DELETE", "DELETE", "/Login/DAV/table-moved.txt", {}),
    ("ACL", "ACL", "/Login/DAV/table.txt", {
        "data": '<?xml version="1.0"?><D:acl xmlns:D="DAV:"></D:acl>'}),
    ("REPORT", "REPORT", "/Login/Calendar/", {
        "headers": {"Depth": "1"},
        "data": '<?xml version="1.0"?><C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
                '<D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name="VCALENDAR"/></C:filter>'
                '</C:calendar-query>'}),
    ("send a new message", "POST", "/Login/__Send", {"data": {"To": "alice", "Subject": "From the table",
                                                              "Body": "Sent by the table."}}),
    ("reply", "GET", MAILBOX + q("Plain text") + "/__Reply", {}),
    ("forward", "GET", MAILBOX + q("Plain text") + "/__Forward", {}),
    ("new form", "GET", MAILBOX + "__FormNew", {}),
    ("form save", "POST", MAILBOX + q("Draft reply") + "/__FormSave", {"data": {"Subject": "Draft reply"}}),
    ("form post", "POST", MAILBOX + "__FormPost", {"data": {"Subject": "Posted by the table"}}),
    ("file operation", "POST", "/Login/FTP/__FileOp", {"data": {"Op": "none"}}),
    ("attach", "POST", MAILBOX + q("Draft reply") + "/__Attach", {"files": {"file": ("a.txt", b"attached\n")}}),
    ("HTTP client", "GET", "/__HTTPClient", {"params": {"URL": "http://127.0.0.1:9/"}}),
]

# Rows the gateway does not carry out yet, with what they wait for.
WAITING = {
}

# What some rows answer beside "neither 500 nor 501": the page, the run or the refusal they are.
ANSWERS = {
    "edit form": 200,
    "memo form": 200,
    "memo form without its form id": 400,
    "rule run": 204,
    "send a new message": 202,
    "form save": 202,
    "access list": 200,
}

# The URL commands on a target, in an order that leaves the seed as it was where a command has its
# opposite: name, the argument's value (None: the bare name).
URL_COMMANDS = [
    ("VIEW", "list"),
    ("UNREAD", None),
    ("WATCH", None),
    ("NEWSUBJECT", "Quarterly figures"),
    ("NEWNAME", "Quarterly figures"),
    ("NEWTIME", "12:00"),
    ("NEWDATE", "2026-12-01"),
    ("NEWLOCATION", "Room 1"),
    ("NEWICON", "1"),
    ("APPROVE", None),
    ("COMPLETE", None),
    ("SEND", None),
    ("UNSEND", None),
    ("RUNRULES", None),
    ("NEXT", None),
    ("PREV", None),
    ("NEXTUNREAD", None),
    ("PREVUNREAD", None),
    ("NEXTINTHREAD", None),
    ("PREVINTHREAD", None),
    ("SUBSCRIBE", None),
    ("ACCEPTCHAT", None),
    ("IGNORECHAT", None),
    ("DELETE", None),
    ("UNDELETE", None),
]

# URL commands the gateway does not carry out yet, with what they wait for.
WAITING_COMMANDS = {
}


class OperationsTable(web_case.WebCase):
    PREFIX = "zaruvevu-optable"

    def request(self, method, path, extra):
        args = dict(extra)
        auth = args.pop("auth", DEMO)
        headers = {"Host": HOST}
        headers.update(args.pop("headers", {}))
        return requests.request(method, self.base + path, auth=auth, headers=headers, verify=False,
                                allow_redirects=False, timeout=60 * SCALE, **args)

    def walk(self, rows, waiting):
        seen = {}
        for name, method, path, extra in rows:
            status = self.request(method, path, extra).status_code
            seen[name] = status
            print("%-28s %-9s %-60s %d" % (name, method, path[:60], status), file=sys.stderr)
        for name, status in seen.items():
            with self.subTest(name):
                self.assertNotEqual(status, 0)
                if name in waiting:
                    self.assertIn(status, (500, 501),
                                  "%s answers %d now: take it off the waiting rows (%s)" % (name, status, waiting[name]))
                else:
                    self.assertNotIn(status, (500, 501), name)
                if name in ANSWERS and rows is OPERATIONS:
                    self.assertEqual(status, ANSWERS[name], name)
        # The gateway still answers after the whole table.
        self.assertEqual(self.request("GET", MAILBOX, {}).status_code, 200)

    def test_every_operation_answers(self):
        self.assertFalse(set(WAITING) - {r[0] for r in OPERATIONS})
        self.walk(OPERATIONS, WAITING)

    def test_every_url_command_on_a_message(self):
        self.assertFalse(set(WAITING_COMMANDS) - {c[0] for c in URL_COMMANDS})
        rows = []
        for name, value in URL_COMMANDS:
            query = name if value is None else name + "=" + urllib.parse.quote(value)
            rows.append((name, "GET", MAILBOX + q("Quarterly figures") + "?" + query, {}))
        self.walk(rows, WAITING_COMMANDS)


# The commands that change an item, with a value where they take one.
CHANGING = [(name, value) for name, value in URL_COMMANDS
            if name not in ("VIEW", "NEXT", "PREV", "NEXTUNREAD", "PREVUNREAD", "NEXTINTHREAD", "PREVINTHREAD",
                            "ACCEPTCHAT")]


class CommandsOnTheStore(web_case.WebCase):
    """The URL commands change what the IMAP4 server's sessions read of the same mailbox, and
    refuse what they may not change."""
    PREFIX = "zaruvevu-optable-imap"

    @classmethod
    def setUpClass(cls):
        cls.imap_port = web_case.harness.free_port()
        cls.SETTINGS = ("listener IMAP4.plain_port %d" % cls.imap_port,)
        super().setUpClass()

    def get(self, path, session=None, **kw):
        return (session or requests).get(self.base + path, auth=DEMO, headers={"Host": HOST}, verify=False,
                                         allow_redirects=False, timeout=60 * SCALE, **kw)

    def inbox(self):
        """{subject: set of flags} of demo's INBOX as IMAP4 reads it."""
        self.stack.wait_listening(self.imap_port, "the IMAP4 listener")
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30 * SCALE)
        try:
            imap.login("demo", "demo-pass")
            typ, _ = imap.select("INBOX", readonly=True)
            self.assertEqual(typ, "OK")
            typ, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            self.assertEqual(typ, "OK")
            out = {}
            for part in data:
                if not isinstance(part, tuple):
                    continue
                flags = set(re.search(rb"FLAGS \(([^)]*)\)", part[0]).group(1).decode().split())
                subject = part[1].decode("utf-8", "replace").partition(":")[2].strip()
                out[subject] = flags
            return out
        finally:
            imap.logout()

    def test_commands_change_what_imap_reads(self):
        self.assertIn("\\Seen", self.inbox()["Styled text"])
        r = self.get(MAILBOX + q("Styled text"), params={"Unread": "1"})
        self.assertEqual(r.status_code, 204, r.text[:300])
        self.assertNotIn("\\Seen", self.inbox()["Styled text"])
        # Deleted: the IMAP4 session no longer lists it.
        r = self.get(MAILBOX + q("Sent note"), params={"Delete": "1"})
        self.assertEqual(r.status_code, 204, r.text[:300])
        self.assertNotIn("Sent note", self.inbox())

    def test_an_undeleted_message_is_back_for_imap(self):
        r = self.get(MAILBOX + q("Quarterly figures"), params={"Delete": "1"})
        self.assertEqual(r.status_code, 204, r.text[:300])
        self.assertNotIn("Quarterly figures", self.inbox())
        r = self.get(MAILBOX + q("Quarterly figures"), params={"Undelete": "1"})
        self.assertEqual(r.status_code, 204, r.text[:300])
        self.assertIn("Quarterly figures", self.inbox())

    def test_rules_run_and_send_nothing(self):
        # The rules of the inbox and of one draft run (the store keeps none): the draft is not sent
        # by them, nor anything else changed.
        before = self.inbox()
        self.assertIn("\\Draft", before["Draft reply"])
        r = self.get(MAILBOX, params={"Action": "RunRule", "Type": "10"})
        self.assertEqual(r.status_code, 204, r.text[:300])
        r = self.get(MAILBOX + q("Draft reply"), params={"RunRules": "10,0"})
        self.assertEqual(r.status_code, 204, r.text[:300])
        self.assertEqual(self.inbox(), before)

    def test_bad_targets_change_nothing(self):
        before = self.inbox()
        log = self.core_log()
        changes = (log.count("deleted object"), log.count("renamed object"))
        targets = [
            ("a missing message", MAILBOX + q("No such message"), (404,)),
            ("a missing folder", "/Login/No%20such%20folder/x", (404,)),
            ("another user's message", "/Login/~dave/Mailbox/x", (403, 404)),
            ("another user's folder", "/Login/__OPEN-USER/dave/Mailbox", (403, 404)),
        ]
        for what, path, statuses in targets:
            for name, value in CHANGING:
                with self.subTest(what=what, command=name):
                    r = self.get(path, params={name: value or ""})
                    self.assertIn(r.status_code, statuses, r.text[:300])
        self.assertEqual(self.inbox(), before)
        log = self.core_log()
        self.assertEqual((log.count("deleted object"), log.count("renamed object")), changes)

    def test_a_site_that_asks_for_keys_refuses_commands_without_one(self):
        self.addCleanup(self.require_keys, None)
        self.require_keys(True)
        before = self.inbox()
        # (IGNORECHAT lets go of an invitation of the session's own, and changes no item.)
        for name, value in [c for c in CHANGING if c[0] != "IGNORECHAT"]:
            with self.subTest(command=name):
                r = self.get(MAILBOX + q("Plain text"), params={name: value or ""})
                self.assertEqual(r.status_code, 403, r.text[:300])
                stale = self.get("/Login/__GetVKey").text
                self.assertRegex(stale, r"^[0-9A-F]{8}$")
                # A key serves once: spent on a look at the folder, it changes nothing after.
                self.assertEqual(self.get(MAILBOX, params={"VKey": stale}).status_code, 200)
                r = self.get(MAILBOX + q("Plain text"), params={name: value or "", "VKey": stale})
                self.assertEqual(r.status_code, 403, r.text[:300])
        self.assertEqual(self.inbox(), before)
        # The rules of a folder are run only with a key too.
        r = self.get(MAILBOX, params={"Action": "RunRule"})
        self.assertEqual(r.status_code, 403, r.text[:300])
        # With a fresh key the change is made.
        key = self.get("/Login/__GetVKey").text
        r = self.get(MAILBOX + q("Plain text"), params={"Watch": "1", "VKey": key})
        self.assertEqual(r.status_code, 204, r.text[:300])

    def test_next_past_the_end_ten_thousand_times(self):
        # Each NEXT from where the one before sent the browser: through the inbox, past its end,
        # as a browser does it: one kept-alive connection, the cookies the gateway sets sent back.
        # (http.client: the requests library spends six times the gateway's time on each request,
        # and on a busy machine the 10,000 of them did not end within the test's limit.)
        tls = ssl.create_default_context()
        tls.check_hostname, tls.verify_mode = False, ssl.CERT_NONE  # the test's own certificate, as verify=False
        conn = http.client.HTTPSConnection("127.0.0.1", self.tls_port, context=tls, timeout=60 * SCALE)
        self.addCleanup(conn.close)
        headers = {"Host": HOST, "Authorization": "Basic " + base64.b64encode(("%s:%s" % DEMO).encode()).decode()}
        cookies = http.cookies.SimpleCookie()
        path = MAILBOX + q("Plain text")
        statuses, seen = {}, set()
        for _ in range(10000):
            if cookies:
                headers["Cookie"] = "; ".join("%s=%s" % (k, m.value) for k, m in cookies.items())
            conn.request("GET", path + "?Next=1", headers=headers)
            r = conn.getresponse()
            r.read()
            for line in r.headers.get_all("Set-Cookie") or ():
                cookies.load(line)
            statuses[r.status] = statuses.get(r.status, 0) + 1
            if r.status == 302:
                path = urllib.parse.urlsplit(urllib.parse.urljoin(self.base + path, r.getheader("Location"))).path
                seen.add(path)
        print("10,000 NEXT: %s, %d items reached" % (statuses, len(seen)), file=sys.stderr)
        self.assertFalse({500, 501} & set(statuses), statuses)
        self.assertLessEqual(set(statuses), {200, 204, 302, 404}, statuses)
        self.assertGreater(len(seen), 1)
        self.assertEqual(self.get(MAILBOX).status_code, 200)
        self.assertIn("Plain text", self.inbox())

if __name__ == "__main__":
    unittest.main()
