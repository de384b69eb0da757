#!/usr/bin/env python3
"""WebDAV writes and locks end to end with litmus, cadaver, curl and Python's http.client: litmus's
basic, copymove and locks suites (and the PROPFIND cases of props), a file locked by demo that alice
cannot lock (423) and whose token she cannot unlock with (403), the lock refreshed by demo and kept
across a restart of the gateway, cadaver's lock, unlock and put onto a file locked by another user,
a 100 MB file put with cadaver and read back byte for byte, a PUT cut off mid-body that leaves the
old version, a MOVE the core server is told to fail that leaves both names, and bad input (bodies
longer or shorter than their length, chunk sizes of 17 hex digits, PUT onto a folder, MKCOL with a
body, destinations on another host or below the source, long names, "..", a MOVE of a locked
folder).

A folder of demo's that alice reaches too ("Shared" in demo's DAV folder, linked from alice's
desktop) is added to the seed for these tests only.

Usage: http_dav_write_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import hashlib
import http.client
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dav_cadaver  # noqa: E402
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

web_case.take_args()


def sha256_of(path):
    """The hex SHA-256 of a file, read a megabyte at a time."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


DAV = "{DAV:}"
LOCKINFO = ("<?xml version='1.0'?><D:lockinfo xmlns:D='DAV:'><D:lockscope><D:%s/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype><D:owner>%s</D:owner></D:lockinfo>")
SHARED_SEED = """
# A folder of demo's that alice reaches through a link on her desktop, for locks of two users
# (its rights word lets entries change, but no one administer it).
object 60000 40000 FOLDER Shared
rights 60000 4028
object 60001 60000 FILE notes.txt
data 60001 12 text Shared notes.\\n
object 60003 1 FOLDER Shared
field 60003 8200 -1 long 60000
# A folder of demo's whose entries no one may change: read only.
object 60010 40000 FOLDER Fixed
rights 60010 10000
object 60011 60010 FILE fixed.txt
data 60011 12 text Fixed.\n
"""
USERS = {"demo": "demo-pass", "alice": "Wonder1and"}


class HTTPDAVWrite(web_case.WebCase):
    PREFIX = "zaruvevu-davw"
    EXTRA_SEED = SHARED_SEED

    # ---- requests ----
    def connection(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=60 * SCALE, context=ctx)

    def request(self, user, method, path, body=None, headers=None):
        """One request as user on its own connection: status, headers (lower-case names), body."""
        conn = self.connection()
        try:
            h = {"Host": HOST}
            if user:
                h["Authorization"] = "Basic " + base64.b64encode(("%s:%s" % (user, USERS[user])).encode()).decode()
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def lock(self, user, path, scope="exclusive", headers=None):
        h = {"Content-Type": "text/xml", "Timeout": "Second-3600"}
        h.update(headers or {})
        return self.request(user, "LOCK", path, LOCKINFO % (scope, user), h)

    def discovered(self, user, path):
        """The lock tokens the lockdiscovery of path shows."""
        body = b"<D:propfind xmlns:D='DAV:'><D:prop><D:lockdiscovery/></D:prop></D:propfind>"
        status, _, data = self.request(user, "PROPFIND", path, body, {"Depth": "0"})
        self.assertEqual(status, 207, data[:400])
        return [e.text for e in ET.fromstring(data).iter(DAV + "locktoken") for e in e.iter(DAV + "href")]

    def members(self, path):
        """The hrefs a PROPFIND of depth 1 lists."""
        status, _, data = self.request("demo", "PROPFIND", path, None, {"Depth": "1"})
        self.assertEqual(status, 207, data[:300])
        return [r.findtext(DAV + "href") for r in ET.fromstring(data).findall(DAV + "response")]

    def put(self, user, path, data, headers=None):
        return self.request(user, "PUT", path, data, headers)[0]

    def get(self, user, path):
        status, _, data = self.request(user, "GET", path)
        return status, data

    def raw(self, head, body, close=True, read=True):
        """A request written as given on a TLS connection (the client's half closed after it when
        close): the answer's status (0: none)."""
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.tls_port), timeout=60 * SCALE))
        try:
            s.sendall(head.encode() + body)
            if close:
                s.shutdown(socket.SHUT_WR)
            if not read:
                return 0
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except (ssl.SSLError, OSError):
                pass
            m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
            return int(m.group(1)) if m else 0
        finally:
            s.close()

    @staticmethod
    def basic(user):
        return "Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % (user, USERS[user])).encode()).decode()

    # ---- litmus ----
    def litmus(self, suites):
        """litmus's suites against demo's DAV folder: {suite: (passed, failed)} and the failures."""
        with tempfile.TemporaryDirectory(dir=self.tmp.name) as work:
            r = subprocess.run(["litmus", "-k", "https://127.0.0.1:%d/Login/DAV/" % self.tls_port, "demo",
                                USERS["demo"]], cwd=work, capture_output=True, timeout=600 * SCALE,
                               env=dict(os.environ, TESTS=" ".join(suites)))
        out = r.stdout.decode("utf-8", "replace")
        summary = {m.group(1): (int(m.group(3)), int(m.group(4))) for m in
                   re.finditer(r"summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed", out)}
        failures = re.findall(r"^\s*\d+\. (\w+)\.*\s+FAIL \((.*)\)$", out, re.M)
        return summary, failures, out

    def test_litmus_basic_copymove_and_locks(self):
        summary, failures, out = self.litmus(["basic", "copymove", "locks", "props"])
        self.assertEqual(summary.get("basic"), (16, 0), out)
        self.assertEqual(summary.get("copymove"), (13, 0), out)
        # The seed gives entity tags to a client that signs in by its Authorization header, so
        # the conditional PUTs run too.
        self.assertEqual(summary.get("locks"), (41, 0), out)
        self.assertEqual(failures, [], out)
        # The OPTIONS and PROPFIND cases.
        for case in ("options", "propfind_invalid", "propfind_invalid2", "propfind_d0", "propwformed",
                     "propextended"):
            self.assertRegex(out, r"\d+\. %s\.*\s+pass" % case, out)
        # (litmus skips cond_put, fail_cond_put, complex_cond_put and fail_complex_cond_put: it takes
        # the entity tag for them from a HEAD of the file, and a file's download carries none.)
        for case in ("lock_excl", "discover", "refresh", "notowner_lock", "copy", "cond_put_with_not",
                     "cond_put_corrupt_token", "unlock", "fail_cond_put_unlocked", "lock_shared", "double_sharedlock",
                     "lock_collection", "indirect_refresh", "unmapped_lock", "owner_modify", "notowner_modify"):
            self.assertRegex(out, r"\d+\. %s\.*\s+pass" % case, out)

    # ---- two users ----
    def test_a_lock_of_demos_holds_against_alice_and_a_restart(self):
        demo_path, alice_path = "/Login/DAV/Shared/notes.txt", "/Login/Shared/notes.txt"
        status, h, data = self.lock("demo", demo_path)
        self.assertEqual(status, 200, data[:400])
        token = h["lock-token"]
        self.assertRegex(token, r"^<mgdl:[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+>$")
        try:
            # alice sees the same item locked: no lock of hers, no write without the token.
            status, _, data = self.lock("alice", alice_path)
            self.assertEqual(status, 423, data[:400])
            self.assertIn(b"no-conflicting-lock", data)
            self.assertEqual(self.put("alice", alice_path, b"alice was here"), 423)
            # With demo's token she is not the holder.
            self.assertEqual(self.put("alice", alice_path, b"alice was here", {"If": "(%s)" % token}), 409)
            status, _, data = self.request("alice", "UNLOCK", alice_path, None, {"Lock-Token": token})
            self.assertEqual(status, 403, data[:400])
            # demo refreshes with his token.
            status, _, data = self.request("demo", "LOCK", demo_path, None,
                                           {"If": "(%s)" % token, "Timeout": "Second-7200"})
            self.assertEqual(status, 200, data[:400])
            timeout = ET.fromstring(data).find(".//" + DAV + "timeout").text
            self.assertTrue(timeout.startswith("Second-") and 7100 < int(timeout[7:]) <= 7200, timeout)
            # The lock lives in the item: a new gateway knows it.
            self.stack.gw.kill()
            self.stack.gw.wait()
            self.stack.restart_gateway()
            self.stack.wait_listening(self.tls_port, "the HTTPS listener")
            self.assertEqual(self.discovered("alice", alice_path), [token[1:-1]])
            self.assertEqual(self.lock("alice", alice_path)[0], 423)
            self.assertEqual(self.put("demo", demo_path, b"demo's notes\n", {"If": "(%s)" % token}), 204)
            self.assertEqual(self.get("alice", alice_path), (200, b"demo's notes\n"))
        finally:
            status, _, data = self.request("demo", "UNLOCK", demo_path, None, {"Lock-Token": token})
            self.assertEqual(status, 204, data[:400])
        self.assertEqual(self.discovered("demo", demo_path), [])
        self.assertEqual(self.put("demo", demo_path, b"Shared notes.\r\n"), 204)

    def cadaver(self, user, path, commands):
        """cadaver as user at path, typing each command at its prompt: the text it showed and its
        home folder."""
        return dav_cadaver.run(self.tls_port, self.tmp.name, user, USERS[user], path, commands, SCALE)

    def test_cadaver_locks_and_a_second_user_cannot_put(self):
        text, _ = self.cadaver("demo", "/Login/DAV/Shared/", ["lock notes.txt", "discover notes.txt"])
        self.assertIn("Locking `notes.txt': succeeded", text)
        token = re.search(r"mgdl:[0-9a-f-]+", text)
        self.assertIsNotNone(token, text)
        try:
            with open(os.path.join(self.tmp.name, "alice.txt"), "w") as f:
                f.write("alice's version\n")
            text, _ = self.cadaver("alice", "/Login/Shared/", ["put %s notes.txt" % f.name])
            self.assertIn("Uploading", text)
            self.assertIn("failed", text)
            self.assertIn("423", text)
            self.assertEqual(self.get("demo", "/Login/DAV/Shared/notes.txt")[1], b"Shared notes.\r\n")
        finally:
            status, _, data = self.request("demo", "UNLOCK", "/Login/DAV/Shared/notes.txt", None,
                                           {"Lock-Token": "<%s>" % token.group(0)})
            self.assertEqual(status, 204, data[:400])
        text, _ = self.cadaver("demo", "/Login/DAV/Shared/", ["lock notes.txt", "unlock notes.txt"])
        self.assertIn("Locking `notes.txt': succeeded", text)
        self.assertIn("Unlocking `notes.txt': succeeded", text)
        self.assertEqual(self.discovered("demo", "/Login/DAV/Shared/notes.txt"), [])

    def test_cadaver_writes_and_a_hundred_megabytes_come_back(self):
        big = os.path.join(self.tmp.name, "big.bin")
        block = hashlib.sha256(b"seed").digest() * 2048
        with open(big, "wb") as f:
            for i in range(100 * 1024 * 1024 // len(block)):
                f.write(block[i % 64:] + block[:i % 64])
        want = sha256_of(big)
        text, home = self.cadaver("demo", "/Login/DAV/", [
            "mkcol cadaver", "put %s cadaver/big.bin" % big, "copy cadaver/big.bin cadaver/copy.bin",
            "move cadaver/copy.bin cadaver/moved.bin", "get cadaver/moved.bin got.bin", "delete cadaver/big.bin"])
        for step in ("Creating `cadaver': succeeded", "Uploading %s to `/Login/DAV/cadaver/big.bin':" % big,
                     "Copying `/Login/DAV/cadaver/big.bin' to `/Login/DAV/cadaver/copy.bin':  succeeded",
                     "Moving `/Login/DAV/cadaver/copy.bin' to `/Login/DAV/cadaver/moved.bin':  succeeded",
                     "Deleting `cadaver/big.bin': succeeded"):
            self.assertIn(step, text)
        self.assertEqual(sha256_of(os.path.join(home, "got.bin")), want)
        # curl's GET of the copy gives the same bytes.
        r = subprocess.run(["curl", "-sS", "-k", "-u", "demo:demo-pass", "-H", "Host: " + HOST,
                            "https://127.0.0.1:%d/Login/DAV/cadaver/moved.bin" % self.tls_port],
                           capture_output=True, timeout=300 * SCALE)
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), want)
        self.assertEqual(self.request("demo", "DELETE", "/Login/DAV/cadaver/")[0], 204)

    def test_curl_puts_counted_and_chunked(self):
        src = os.path.join(self.tmp.name, "curl.txt")
        with open(src, "wb") as f:
            f.write(b"x" * 300000)
        for name, extra in (("counted.txt", ()), ("chunked.txt", ("-H", "Transfer-Encoding: chunked"))):
            rc, out, err = self.curl("-u", "demo:demo-pass", "-T", src, *extra, self.base + "/Login/DAV/" + name)
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.statuses(out)[-1], 201, out[:400])
            self.assertEqual(self.get("demo", "/Login/DAV/" + name), (200, b"x" * 300000))
            self.assertEqual(self.request("demo", "DELETE", "/Login/DAV/" + name)[0], 204)

    def test_a_file_read_after_each_new_version_is_that_version(self):
        # Each read opens the file the name now names: the session keeps no object open for the
        # entry a replacing PUT took away.
        path = "/Login/DAV/reread.txt"
        for n in range(3):
            self.assertIn(self.put("demo", path, b"version %d\n" % n), (201, 204))
            self.assertEqual(self.get("demo", path), (200, b"version %d\n" % n), n)
        self.assertEqual(self.request("demo", "DELETE", path)[0], 204)

    def test_a_put_on_a_version_no_longer_there_replaces_nothing(self):
        # The entity tag a PUT answers; curl sends it back as a client does that saves an edit.
        src = os.path.join(self.tmp.name, "edit.txt")
        path = "/Login/DAV/conditional.txt"
        status, h, _ = self.request("demo", "PUT", path, b"first version\n")
        self.assertEqual(status, 201)
        first = h["etag"]
        self.assertEqual(self.request("demo", "PUT", path, b"second version, longer\n", {"If-Match": first})[0], 204)
        # The first tag is stale now: a save made from the first version is refused and stores
        # nothing; so is a new-name-only save ("If-None-Match: *") onto a name taken.
        with open(src, "wb") as f:
            f.write(b"an edit of the first version\n")
        for header in ("If-Match: " + first, "If-None-Match: *"):
            rc, out, err = self.curl("-u", "demo:demo-pass", "-T", src, "-H", header, self.base + path)
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.statuses(out)[-1], 412, out[:400])
            self.assertEqual(self.get("demo", path), (200, b"second version, longer\n"), header)
        self.assertEqual(self.request("demo", "DELETE", path)[0], 204)

    # ---- writes that must not store ----
    def test_a_put_cut_off_leaves_the_old_version(self):
        path = "/Login/DAV/Level%201/Level%202/notes.txt"
        old = self.get("demo", path)
        self.assertEqual(old[0], 200)
        head = ("PUT %s HTTP/1.1\r\nHost: %s\r\n%sContent-Length: 1000000\r\n\r\n" % (path, HOST, self.basic("demo")))
        # The client goes away half way; then one that keeps the connection but says nothing more.
        self.raw(head, b"y" * 500000, close=True, read=False)
        self.assertEqual(self.get("demo", path), old)
        status = self.raw(head.replace("1000000", "10"), b"abc", close=True)
        self.assertIn(status, (0, 400))
        self.assertEqual(self.get("demo", path), old)
        self.assertEqual(sorted(self.members("/Login/DAV/Level%201/Level%202/")), ["/Login/DAV/Level%201/Level%202/", "/Login/DAV/Level%201/Level%202/Level%203/",
                                         "/Login/DAV/Level%201/Level%202/notes.txt"])

    def test_a_failed_move_leaves_both_names(self):
        self.assertEqual(self.put("demo", "/Login/DAV/Level%201/from.txt", b"from"), 201)
        self.assertEqual(self.put("demo", "/Login/DAV/Level%201/Level%202/to.txt", b"to"), 201)
        try:
            self.stack.set("fail-next move 1019")
            for target in ("to.txt", "other.txt"):
                status, _, data = self.request("demo", "MOVE", "/Login/DAV/Level%201/from.txt", None, {
                    "Destination": "https://%s/Login/DAV/Level%%201/Level%%202/%s" % (HOST, target)})
                self.assertEqual(status, 500 if target == "to.txt" else 201, data[:400])
                if target == "to.txt":
                    self.assertEqual(self.get("demo", "/Login/DAV/Level%201/from.txt"), (200, b"from"))
                    self.assertEqual(self.get("demo", "/Login/DAV/Level%201/Level%202/to.txt"), (200, b"to"))
            self.assertEqual(self.get("demo", "/Login/DAV/Level%201/Level%202/other.txt"), (200, b"from"))
        finally:
            self.stack.set("fail-next move 0")
            for p in ("/Login/DAV/Level%201/from.txt", "/Login/DAV/Level%201/Level%202/to.txt",
                      "/Login/DAV/Level%201/Level%202/other.txt"):
                self.request("demo", "DELETE", p)

    def test_refusals_answer_their_own_statuses(self):
        # Writes in a folder whose entries may not change: refusals of rights, 403; the file stays.
        path = "/Login/DAV/Fixed/fixed.txt"
        proppatch = (b"<D:propertyupdate xmlns:D='DAV:' xmlns:Z='urn:z'><D:set><D:prop><Z:note>x</Z:note>"
                     b"</D:prop></D:set></D:propertyupdate>")
        answers = {
            "LOCK": self.lock("demo", path)[0],
            "PROPPATCH": self.request("demo", "PROPPATCH", path, proppatch, {"Content-Type": "text/xml"})[0],
        }
        self.assertEqual(answers, {"LOCK": 403, "PROPPATCH": 403})
        self.assertEqual(self.get("demo", path), (200, b"Fixed."))
        self.assertEqual(self.discovered("demo", path), [])
        # A move the core server refuses: each code its own status, 500 only for the server's own.
        self.assertEqual(self.put("demo", "/Login/DAV/Level%201/refused.txt", b"r"), 201)
        try:
            for code, want in ((1030, 403), (1005, 404), (1033, 409), (1019, 500)):
                self.stack.set("fail-next move %d" % code)
                status, _, data = self.request("demo", "MOVE", "/Login/DAV/Level%201/refused.txt", None, {
                    "Destination": "https://%s/Login/DAV/Level%%201/Level%%202/moved.txt" % HOST})
                self.assertEqual(status, want, "%d: %r" % (code, data[:300]))
                self.assertEqual(self.get("demo", "/Login/DAV/Level%201/refused.txt"), (200, b"r"))
        finally:
            self.stack.set("fail-next move 0")
            self.request("demo", "DELETE", "/Login/DAV/Level%201/refused.txt")

    def test_bad_input(self):
        # A chunk size of 17 hex digits, a body shorter than its length, a PUT onto a folder.
        head = ("PUT /Login/DAV/bad.txt HTTP/1.1\r\nHost: %s\r\n%sTransfer-Encoding: chunked\r\n\r\n"
                % (HOST, self.basic("demo")))
        self.assertEqual(self.raw(head, b"10000000000000000\r\nabc\r\n0\r\n\r\n", close=False), 400)
        self.assertEqual(self.get("demo", "/Login/DAV/bad.txt")[0], 404)
        self.assertEqual(self.put("demo", "/Login/DAV/Level%201", b"x"), 405)
        # A body longer than its length: the rest is the next request, which is not one.
        head = "PUT /Login/DAV/bad.txt HTTP/1.1\r\nHost: %s\r\n%sContent-Length: 3\r\n\r\n" % (HOST, self.basic("demo"))
        self.assertEqual(self.raw(head, b"abcdef", close=False), 201)
        self.assertEqual(self.get("demo", "/Login/DAV/bad.txt"), (200, b"abc"))
        self.assertEqual(self.request("demo", "DELETE", "/Login/DAV/bad.txt")[0], 204)
        # MKCOL with a body; destinations elsewhere and below the source.
        self.assertEqual(self.request("demo", "MKCOL", "/Login/DAV/m", b"<x/>")[0], 415)
        self.assertEqual(self.request("demo", "COPY", "/Login/DAV/Level%201/", None,
                                      {"Destination": "http://elsewhere.example/x/"})[0], 502)
        for method in ("COPY", "MOVE"):
            self.assertEqual(self.request("demo", method, "/Login/DAV/Level%201/", None,
                                          {"Destination": "/Login/DAV/Level%201/Level%202/x/"})[0], 403)
        # Names of 64 and 255 bytes: the store keeps 63; "..": the folder above.
        for n in (64, 255):
            name = "n" * n
            self.assertEqual(self.request("demo", "MKCOL", "/Login/DAV/Level%201/" + name)[0], 201)
            self.assertIn("/Login/DAV/Level%201/" + "n" * 63 + "/", self.members("/Login/DAV/Level%201/"))
            self.assertEqual(self.request("demo", "DELETE", "/Login/DAV/Level%201/" + "n" * 63)[0], 204)
        for path in ("/Login/DAV/Level%201/..", "/Login/DAV/../x", "/Login/DAV/./y"):
            self.assertEqual(self.request("demo", "MKCOL", path)[0], 400, path)
            self.assertEqual(self.put("demo", path, b"dots"), 400, path)
        self.assertEqual(self.request("demo", "COPY", "/Login/DAV/empty.txt", None,
                                      {"Destination": "/Login/DAV/Level%201/../e.txt"})[0], 400)
        # A MOVE of a locked folder without its token.
        status, h, data = self.lock("demo", "/Login/DAV/Level%201/Level%202/")
        self.assertEqual(status, 200, data[:400])
        try:
            status, _, data = self.request("demo", "MOVE", "/Login/DAV/Level%201/Level%202/", None,
                                           {"Destination": "/Login/DAV/Level%201/Moved/"})
            self.assertEqual(status, 423, data[:400])
            self.assertEqual(self.put("demo", "/Login/DAV/Level%201/Level%202/Level%203/x.txt", b"x"), 423)
        finally:
            self.assertEqual(self.request("demo", "UNLOCK", "/Login/DAV/Level%201/Level%202/", None,
                                          {"Lock-Token": h["lock-token"]})[0], 204)

    def test_lock_bad_input(self):
        path = "/Login/DAV/one%20kb.bin"
        # Timeouts past the 32-bit clock and without end.
        for timeout, shown in (("Second-4294967296", "Infinite"), ("Infinite", "Infinite")):
            status, h, data = self.lock("demo", path, headers={"Timeout": timeout})
            self.assertEqual(status, 200, data[:400])
            self.assertEqual(ET.fromstring(data).find(".//" + DAV + "timeout").text, shown)
            self.assertEqual(self.request("demo", "UNLOCK", path, None, {"Lock-Token": h["lock-token"]})[0], 204)
        # An owner of 255 bytes with markup comes back whole.
        owner = "<D:href>" + "a&amp;b&lt;&gt;\"'%;" * 19 + "</D:href>"
        body = LOCKINFO.replace("%s", "exclusive", 1).replace("%s", owner, 1)
        status, h, data = self.request("demo", "LOCK", path, body, {"Content-Type": "text/xml"})
        self.assertEqual(status, 200, data[:400])
        got = self.request("demo", "PROPFIND", path,
                           b"<D:propfind xmlns:D='DAV:'><D:prop><D:lockdiscovery/></D:prop></D:propfind>",
                           {"Depth": "0"})[2]
        href = ET.fromstring(got).find(".//" + DAV + "owner/" + DAV + "href").text
        self.assertEqual(href, "a&b<>\"'%;" * 19)
        self.assertEqual(self.request("demo", "UNLOCK", path, None, {"Lock-Token": h["lock-token"]})[0], 204)
        # If headers that do not parse, tokens of no lock: 412, 423 or 409; never a change.
        for header, status in (("(" * 100, 412), ("(<mgdl:1-2-3-4>", 412), ("(Not Not <x>)", 412),
                               ("(<mgdl:0123456789012345678901234567890123456789-1-1-1>)", 412)):
            self.assertEqual(self.put("demo", path, b"x", {"If": header}), status, header)
        self.assertEqual(self.get("demo", path)[1][:4], bytes(range(4)))
        # Shared locks on one file until the lock text would not fit the item's listing row: each
        # its own token; then 507, and the file as it was, listed under its name.
        tokens = []
        for i in range(1000):
            status, h, data = self.lock("demo", path, "shared")
            if status != 200:
                break
            tokens.append(h["lock-token"])
        self.assertEqual(status, 507, data[:300])
        self.assertGreater(len(tokens), 2)
        self.assertEqual(len(set(tokens)), len(tokens))
        self.assertEqual(len(self.discovered("demo", path)), len(tokens))
        listed = self.members("/Login/DAV/")
        self.assertEqual(listed.count(path), 1)
        self.assertEqual(listed.count("/Login/DAV/"), 1)
        for t in tokens:
            self.assertEqual(self.request("demo", "UNLOCK", path, None, {"Lock-Token": t})[0], 204)
        self.assertEqual(self.discovered("demo", path), [])

if __name__ == "__main__":
    unittest.main()
