#!/usr/bin/env python3
"""Folders end to end over Python's http.client: a COPY of depth 0 copies the folder alone, a PUT
into a folder that does not exist is a conflict (409), and locks held inside a folder count: a DELETE, MOVE, COPY and LOCK
of a folder one of whose members (two levels down) is locked, by the requesting user or by
another, with no If header, with the lock's token (tagged with the member's URL, or untagged) and
with the other user's token. A DELETE or MOVE that does not carry the member's token is refused
(423, naming the member) and leaves the folder and everything in it where it was; a COPY reads
only, and its copy holds no lock; a depth-infinity LOCK conflicts with the member's lock unless
both are shared; a depth-0 LOCK of the folder does not look at its members. cadaver's rmcol of
such a folder is refused the same way.

A folder of demo's that alice reaches too ("Shared" in demo's DAV folder, linked from alice's
desktop) is added to the seed for these tests only.

Usage: http_dav_folders_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import http.client
import os
import ssl
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dav_cadaver  # noqa: E402
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

web_case.take_args()

DAV = "{DAV:}"
SITE = "https://" + HOST
LOCKINFO = ("<?xml version='1.0'?><D:lockinfo xmlns:D='DAV:'><D:lockscope><D:%s/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype><D:owner>%s</D:owner></D:lockinfo>")
SHARED_SEED = """
# A folder of demo's that alice reaches through a link on her desktop (its rights word lets
# entries change, but no one administer it).
object 60000 40000 FOLDER Shared
rights 60000 4028
object 60003 1 FOLDER Shared
field 60003 8200 -1 long 60000
"""
USERS = {"demo": "demo-pass", "alice": "Wonder1and"}
# The shared folder as each user reaches it.
ROOT = {"demo": "/Login/DAV/Shared/", "alice": "/Login/Shared/"}

# (method, who holds the member's lock, who asks, what the If header carries, lock scopes of the
# member and of a LOCK's request, the answers allowed, whether the folder stays where it was).
# "own" is the member lock's token with the member's URL as its tag, "untagged" the same token
# alone, "other" the token while the asking user is not the holder.
CASES = [
    ("DELETE", "demo", "demo", None, None, (423,), True),
    ("DELETE", "demo", "demo", "own", None, (204,), False),
    ("DELETE", "demo", "demo", "untagged", None, (204,), False),
    ("DELETE", "alice", "demo", None, None, (423,), True),
    ("DELETE", "alice", "demo", "other", None, (409, 423), True),
    ("MOVE", "demo", "demo", None, None, (423,), True),
    ("MOVE", "demo", "demo", "own", None, (201,), False),
    ("MOVE", "alice", "demo", None, None, (423,), True),
    ("MOVE", "alice", "demo", "other", None, (409, 423), True),
    ("COPY", "demo", "demo", None, None, (201,), True),
    ("COPY", "alice", "demo", None, None, (201,), True),
    ("LOCK", "alice", "demo", None, ("exclusive", "exclusive"), (423,), True),
    ("LOCK", "demo", "demo", None, ("exclusive", "exclusive"), (423,), True),
    ("LOCK", "demo", "demo", "own", ("exclusive", "shared"), (423,), True),
    ("LOCK", "alice", "demo", None, ("shared", "exclusive"), (423,), True),
    ("LOCK", "alice", "demo", None, ("shared", "shared"), (200,), True),
    ("LOCK0", "alice", "demo", None, ("exclusive", "exclusive"), (200,), True),
]


class MemberLocks(web_case.WebCase):
    PREFIX = "zaruvevu-davml"
    EXTRA_SEED = SHARED_SEED

    def request(self, user, method, path, body=None, headers=None):
        """One request as user on its own connection: status, headers (lower-case names), body."""
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=60 * SCALE, context=ctx)
        try:
            h = {"Host": HOST,
                 "Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, USERS[user])).encode()).decode()}
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def lock(self, user, path, scope="exclusive", depth=None):
        h = {"Content-Type": "text/xml", "Timeout": "Second-3600"}
        if depth is not None:
            h["Depth"] = depth
        return self.request(user, "LOCK", path, LOCKINFO % (scope, user), h)

    def tokens(self, user, path):
        body = b"<D:propfind xmlns:D='DAV:'><D:prop><D:lockdiscovery/></D:prop></D:propfind>"
        status, _, data = self.request(user, "PROPFIND", path, body, {"Depth": "0"})
        self.assertEqual(status, 207, data[:400])
        return [h.text for t in ET.fromstring(data).iter(DAV + "locktoken") for h in t.iter(DAV + "href")]

    def exists(self, path):
        return self.request("demo", "PROPFIND", path, None, {"Depth": "0"})[0] == 207

    def members(self, path):
        """The names a PROPFIND of depth 1 lists in path."""
        status, _, data = self.request("demo", "PROPFIND", path, None, {"Depth": "1"})
        self.assertEqual(status, 207, data[:300])
        return [r.findtext(DAV + "href").rstrip("/").rsplit("/", 1)[1] for r in ET.fromstring(data).findall(DAV + "response")]

    def folder_with_locked_member(self, name, holder, scope):
        """demo's folder name in the shared folder holding sub/locked.txt and free.txt, the first
        locked by holder: the member's URL as the holder sees it and the lock's token."""
        base = ROOT["demo"] + name + "/"
        for path in (base, base + "sub/"):
            self.assertEqual(self.request("demo", "MKCOL", path)[0], 201, path)
        for path in (base + "sub/locked.txt", base + "free.txt"):
            self.assertEqual(self.request("demo", "PUT", path, b"member text\n")[0], 201, path)
        member = ROOT[holder] + name + "/sub/locked.txt"
        status, headers, data = self.lock(holder, member, scope)
        self.assertEqual(status, 200, data[:300])
        return member, headers["lock-token"].strip("<>")

    def test_folder_methods_against_a_locked_member(self):
        for n, (method, holder, asker, if_kind, scopes, allowed, stays) in enumerate(CASES):
            with self.subTest(case=n, method=method, holder=holder, asker=asker, header=if_kind, scopes=scopes):
                name = "case%d" % n
                member, token = self.folder_with_locked_member(name, holder, scopes[0] if scopes else "exclusive")
                folder = ROOT[asker] + name + "/"
                headers = {}
                if if_kind == "own" or if_kind == "other":
                    headers["If"] = "<%s%s> (<%s>)" % (SITE, ROOT[asker] + name + "/sub/locked.txt", token)
                elif if_kind == "untagged":
                    headers["If"] = "(<%s>)" % token
                target = ROOT[asker] + name + "-to/"
                if method in ("MOVE", "COPY"):
                    headers["Destination"] = SITE + target
                if method == "LOCK":
                    status, _, data = self.request(asker, "LOCK", folder, LOCKINFO % (scopes[1], asker),
                                                   dict(headers, **{"Content-Type": "text/xml"}))
                elif method == "LOCK0":
                    status, _, data = self.lock(asker, folder, scopes[1], depth="0")
                else:
                    status, _, data = self.request(asker, method, folder, None, headers)
                self.assertIn(status, allowed, data[:400])
                locked_here = ROOT["demo"] + name + "/sub/locked.txt"
                if status == 423:
                    # The answer names the member whose lock is in the way.
                    self.assertIn(name + "/sub/locked.txt</", data.decode("utf-8", "replace"))
                if stays:
                    for path in (ROOT["demo"] + name + "/", locked_here, ROOT["demo"] + name + "/free.txt"):
                        self.assertTrue(self.exists(path), path)
                    self.assertIn(token, self.tokens("demo", locked_here), "the member keeps its lock")
                else:
                    self.assertNotIn(name, self.members(ROOT["demo"]))
                if method == "MOVE" and status == 201:
                    self.assertTrue(self.exists(ROOT["demo"] + name + "-to/sub/locked.txt"))
                    self.assertTrue(self.exists(ROOT["demo"] + name + "-to/free.txt"))
                if method == "COPY":
                    copied = ROOT["demo"] + name + "-to/sub/locked.txt"
                    self.assertTrue(self.exists(copied))
                    self.assertEqual(self.tokens("demo", copied), [], "a copy holds no lock")
                    # The copy, holding no lock, goes without a token.
                    self.assertEqual(self.request("demo", "DELETE", ROOT["demo"] + name + "-to/")[0], 204)

    def test_copy_of_depth_0_copies_the_folder_alone(self):
        base = ROOT["demo"] + "deep/"
        for path in (base, base + "inner/"):
            self.assertEqual(self.request("demo", "MKCOL", path)[0], 201)
        self.assertEqual(self.request("demo", "PUT", base + "inner/f.txt", b"deep\n")[0], 201)
        for depth, members in (("0", []), ("infinity", ["inner"])):
            with self.subTest(depth=depth):
                target = ROOT["demo"] + "deep-" + depth + "/"
                status, _, data = self.request("demo", "COPY", base, None,
                                               {"Destination": SITE + target, "Depth": depth})
                self.assertEqual(status, 201, data[:300])
                self.assertEqual(self.members(target)[1:], members)
                if members:
                    self.assertEqual(self.request("demo", "GET", target + "inner/f.txt")[2], b"deep\n")
        # The source keeps its members.
        self.assertEqual(self.members(base)[1:], ["inner"])

    def test_put_into_a_missing_folder_is_a_conflict(self):
        for path in (ROOT["demo"] + "no-such/f.txt", ROOT["demo"] + "no-such/deeper/f.txt", "/Login/No%20such/f.txt"):
            with self.subTest(path=path):
                status, _, data = self.request("demo", "PUT", path, b"lost?\n")
                self.assertEqual(status, 409, data[:300])
        self.assertNotIn("no-such", self.members(ROOT["demo"]))

    def test_cadaver_rmcol_of_a_folder_with_a_member_locked_by_another(self):
        self.folder_with_locked_member("rmcol", "alice", "exclusive")
        text, _ = dav_cadaver.run(self.tls_port, self.tmp.name, "demo", USERS["demo"], ROOT["demo"], ["rmcol rmcol"],
                                  SCALE)
        self.assertTrue(self.exists(ROOT["demo"] + "rmcol/sub/locked.txt"), text[-800:])
        self.assertRegex(text, r"(?i)423|locked", text[-800:])


if __name__ == "__main__":
    unittest.main()
