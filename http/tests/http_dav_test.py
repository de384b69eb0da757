#!/usr/bin/env python3
"""The WebDAV methods end to end with curl, http.client and cadaver: OPTIONS of the server and of
paths, the anonymous PROPFIND of "/" (read with xml.etree), PROPFIND of demo's DAV folder at
depths 0 and 1 (every multistatus checked by xmllint), cadaver listing that folder, a PROPFIND of
a folder without a finite depth, and the refusals of bodies and headers that a client must not get through: an
external entity naming a file (which must not be read), a document type, a megabyte body, a
Destination on another host, a MOVE of the root, a PUT that names no resource, a DELETE with a
body. Every request gets its answer; none is left to the connection's time-out.

Usage: http_dav_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import http.client
import os
import pty
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST  # noqa: E402

web_case.take_args()

DAV = "{DAV:}"
# The methods announced for "/": the ones it answers (POST only to a writer).
ALLOW_ROOT = ["OPTIONS", "GET", "HEAD", "PROPFIND", "REPORT"]
PUBLIC = ["OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "MOVE", "COPY", "PROPFIND", "PROPPATCH", "MKCOL", "LOCK", "UNLOCK"]


class HTTPDAV(web_case.WebCase):
    PREFIX = "zaruvevu-dav"

    @staticmethod
    def split(out):
        head, _, body = out.partition("\r\n\r\n")
        return head, body

    @staticmethod
    def header(out, name):
        head = out.partition("\r\n\r\n")[0]
        for line in head.split("\r\n")[1:]:
            n, _, v = line.partition(":")
            if n.strip().lower() == name.lower():
                return v.strip()
        return None

    def request(self, method, path, body=None, headers=None, tls=False):
        """One request on its own connection: status, headers (lower-case names) and body."""
        if tls:
            import ssl
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=20 * web_case.SCALE, context=ctx)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20 * web_case.SCALE)
        try:
            h = {"Host": HOST}
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def dav(self, method, path, *args):
        """curl on the TLS port as bob (the seed's login space is there)."""
        rc, out, err = self.curl("-u", "bob:Builder42", "-X", method, *args, self.base + path)
        self.assertEqual(rc, 0, err)
        return out

    def demo(self, method, path, *args):
        """curl on the TLS port as demo (the owner of the DAV folder)."""
        rc, out, err = self.curl("-u", "demo:demo-pass", "-X", method, *args, self.base + path)
        self.assertEqual(rc, 0, err)
        return out

    def file_size(self, path):
        """The bytes a GET of the file gives."""
        r = subprocess.run(["curl", "-sS", "-k", "-u", "demo:demo-pass", "-H", "Host: " + HOST, self.base + path],
                           capture_output=True, timeout=60 * web_case.SCALE)
        self.assertEqual(r.returncode, 0, r.stderr)
        return len(r.stdout)

    def demo_sizes(self):
        """The sizes of the files in demo's DAV folder, as GET gives them: each the length of its
        text with the line end the store gives them all."""
        sizes = {n: self.file_size("/Login/DAV/" + urllib.parse.quote(n, safe=""))
                 for n in ("empty.txt", "one kb.bin", "100% & more.txt", "Größe und Maß.txt")}
        self.assertEqual(sizes["one kb.bin"], 1024)
        self.assertEqual(sizes["empty.txt"], 0)
        line_end = sizes["100% & more.txt"] - len("Percent and ampersand.")
        self.assertIn(line_end, (1, 2))
        self.assertEqual(sizes["Größe und Maß.txt"], len("Grüße aus dem Ordner.".encode()) + line_end)
        return sizes

    def multistatus(self, out):
        """The body of a 207 answer, checked by xmllint and parsed: {href: {status: {prop: element}}}."""
        self.assertEqual(self.status(out), 207, out[:600])
        body = self.split(out)[1].encode("latin-1")
        r = subprocess.run(["xmllint", "--noout", "-"], input=body, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace") + body[:2000].decode(errors="replace"))
        answers = {}
        for response in ET.fromstring(body).findall(DAV + "response"):
            href = response.findtext(DAV + "href")
            self.assertNotIn(href, answers)
            props = answers.setdefault(href, {})
            for propstat in response.findall(DAV + "propstat"):
                status = propstat.findtext(DAV + "status")
                props[status] = {e.tag: e for e in propstat.find(DAV + "prop")}
        return answers

    def test_propfind_of_demos_dav_folder(self):
        ok = "HTTP/1.1 200 OK"
        answers = self.multistatus(self.demo("PROPFIND", "/Login/DAV/", "-H", "Depth: 1"))
        names = self.demo_sizes()
        expected = {"/Login/DAV/"} | {"/Login/DAV/" + urllib.parse.quote(n, safe="") for n in names} | {
            "/Login/DAV/%s/" % urllib.parse.quote(n) for n in ("Level 1", "Versions", "Many", "Read only")}
        self.assertEqual(set(answers), expected)
        for name, size in names.items():
            props = answers["/Login/DAV/" + urllib.parse.quote(name, safe="")][ok]
            self.assertEqual(props[DAV + "displayname"].text, name)
            self.assertEqual(int(props[DAV + "getcontentlength"].text), size, name)
            self.assertEqual(len(props[DAV + "resourcetype"]), 0)
        level = answers["/Login/DAV/Level%201/"][ok]
        self.assertEqual([e.tag for e in level[DAV + "resourcetype"]], [DAV + "collection"])
        # The stored property of "one kb.bin" by name, beside a live one and a missing one.
        body = ("<?xml version='1.0'?><D:propfind xmlns:D='DAV:' xmlns:Z='urn:demo'><D:prop><Z:author/>"
                "<D:getcontentlength/><Z:none/></D:prop></D:propfind>")
        out = self.demo("PROPFIND", "/Login/DAV/one%20kb.bin", "-H", "Depth: 0", "--data-binary", body,
                        "-H", "Content-Type: text/xml")
        self.assertEqual(self.header(out, "Content-Length"), str(len(self.split(out)[1].encode("latin-1"))))
        # The seed gives a request that signs in by its Authorization header every DAV feature.
        self.assertEqual(self.header(out, "DAV"), "1,2,3,access-control,calendar-access,addressbook")
        answers = self.multistatus(out)
        props = answers["/Login/DAV/one%20kb.bin"]
        self.assertEqual(props[ok]["{urn:demo}author"].text, "Demo")
        self.assertEqual(props[ok][DAV + "getcontentlength"].text, "1024")
        self.assertIn("{urn:demo}none", props["HTTP/1.1 404 Not Found"])
        # Names of the folder below, and of a file with awkward characters.
        answers = self.multistatus(self.demo("PROPFIND", "/Login/DAV/Level%201/", "-H", "Depth: 1", "--data-binary",
                                             "<propfind xmlns='DAV:'><propname/></propfind>"))
        self.assertEqual(set(answers), {"/Login/DAV/Level%201/", "/Login/DAV/Level%201/big.bin",
                                        "/Login/DAV/Level%201/Level%202/"})
        self.assertTrue(all(len(e) == 0 and not e.text for e in answers["/Login/DAV/Level%201/"][ok].values()))
        answers = self.multistatus(self.demo("PROPFIND", "/Login/DAV/100%25%20%26%20more.txt", "-H", "Depth: 0"))
        self.assertEqual(list(answers), ["/Login/DAV/100%25%20%26%20more.txt"])

    def test_every_href_of_the_listing_opens_its_object(self):
        # What a listing names can be opened by the href it gives: a PROPFIND of depth 0 answers 207
        # for that very href, and a file's GET 200, the name of non-ASCII letters among them. (A
        # folder's GET is its listing page, ten thousand rows for one of these: not what is asked.)
        listed = self.multistatus(self.demo("PROPFIND", "/Login/DAV/", "-H", "Depth: 1"))
        utf8 = "/Login/DAV/" + urllib.parse.quote("Größe und Maß.txt", safe="")
        self.assertIn(utf8, listed)
        for href in sorted(listed):
            with self.subTest(href=href):
                if not href.endswith("/"):
                    out = self.demo("GET", href, "-o", "/dev/null", "-w", "%{http_code}")
                    self.assertEqual(out[-3:], "200", href)
                answers = self.multistatus(self.demo("PROPFIND", href, "-H", "Depth: 0"))
                self.assertEqual(list(answers), [href])
        # The file's own bytes.
        rc, out, err = self.curl("-u", "demo:demo-pass", self.base + utf8)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.status(out), 200, out[:400])
        self.assertIn("Grüße aus dem Ordner.".encode().decode("latin-1"), self.split(out)[1])

    def test_propfind_of_ten_thousand_files(self):
        # The listing is walked once all its rows are there: a walk begun while they still came
        # ended at the first ones.
        answers = self.multistatus(self.demo("PROPFIND", "/Login/DAV/Many/", "-H", "Depth: 1"))
        self.assertEqual(len(answers), 10001)
        self.assertIn("/Login/DAV/Many/file-10000.txt", answers)
        self.assertIn("/Login/DAV/Many/file-00001.txt", answers)

    def test_propfind_bad_bodies(self):
        ok = "HTTP/1.1 200 OK"
        many = "".join("<Z:p%d/>" % i for i in range(10000))
        bodies = (
            # Ten thousand properties of an unknown namespace: all named as missing.
            ("<D:propfind xmlns:D='DAV:' xmlns:Z='urn:unknown'><D:prop>%s</D:prop></D:propfind>" % many, 207),
            # prop and allprop together: the first decides.
            ("<D:propfind xmlns:D='DAV:'><D:prop><D:getcontentlength/></D:prop><D:allprop/></D:propfind>", 207),
            # An empty prefix, sixty-five levels, no propfind, a selector of another namespace.
            ("<D:propfind xmlns:D='DAV:'><D:prop><Z:a xmlns:Z=''/></D:prop></D:propfind>", 400),
            ("<D:propfind xmlns:D='DAV:'><D:prop>" + "<x>" * 65 + "</x>" * 65 + "</D:prop></D:propfind>", 400),
            ("<D:lockinfo xmlns:D='DAV:'/>", 400),
            ("<D:propfind xmlns:D='DAV:'><Z:prop xmlns:Z='urn:z'/></D:propfind>", 400),
        )
        for body, status in bodies:
            out = self.demo("PROPFIND", "/Login/DAV/empty.txt", "-H", "Depth: 0", "--data-binary", body)
            self.assertEqual(self.status(out), status, body[:200] + "\n" + out[:400])
            if status != 207:
                continue
            answers = self.multistatus(out)
            props = answers["/Login/DAV/empty.txt"]
            if "urn:unknown" in body:
                self.assertEqual(len(props["HTTP/1.1 404 Not Found"]), 10000)
                self.assertNotIn(ok, props)
            else:
                self.assertEqual(list(props[ok]), [DAV + "getcontentlength"])
        # An external entity in a logged-in listing: refused, the file never read into the answer.
        with tempfile.TemporaryDirectory(prefix="dav-canary") as folder:
            canary = os.path.join(folder, "canary.txt")
            with open(canary, "w") as f:
                f.write("CANARY-SECRET\n")
            body = ("<?xml version='1.0'?><!DOCTYPE D:propfind [<!ENTITY e SYSTEM 'file://%s'>]>"
                    "<D:propfind xmlns:D='DAV:'><D:prop><D:displayname>&e;</D:displayname></D:prop>"
                    "</D:propfind>" % canary)
            out = self.demo("PROPFIND", "/Login/DAV/", "-H", "Depth: 1", "--data-binary", body)
            self.assertEqual(self.status(out), 400, out[:400])
            self.assertNotIn("CANARY", out)

    def test_cadaver_lists_demos_dav_folder(self):
        home = tempfile.mkdtemp(dir=self.tmp.name)
        with open(os.path.join(home, ".netrc"), "w") as f:
            f.write("machine 127.0.0.1 login demo password demo-pass\n")
        os.chmod(os.path.join(home, ".netrc"), 0o600)
        # cadaver asks about the seed's own certificate on its terminal: it runs on a pseudo-terminal.
        pid, fd = pty.fork()
        if pid == 0:
            os.execvpe("cadaver", ["cadaver", self.base + "/Login/DAV/"], dict(os.environ, HOME=home, TERM="dumb"))
        out, steps = b"", []
        deadline = time.monotonic() + 60 * web_case.SCALE
        try:
            while time.monotonic() < deadline and "quit" not in steps:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    break
                if not data:
                    break
                out += data
                if b"(y/n)" in out and "y" not in steps:
                    os.write(fd, b"y\n")
                    steps.append("y")
                prompts = out.count(b"dav:/Login/DAV/>")
                if prompts >= 1 and "ls" not in steps:
                    os.write(fd, b"ls\n")
                    steps.append("ls")
                elif prompts >= 2 and "quit" not in steps:
                    os.write(fd, b"quit\n")
                    steps.append("quit")
        finally:
            os.waitpid(pid, 0)
            os.close(fd)
        text = out.decode("utf-8", "replace")
        self.assertIn("Listing collection `/Login/DAV/': succeeded.", text)
        rows = {}
        for line in text.splitlines():
            parts = line.strip().split()
            if line.strip().startswith("Coll:"):
                rows[" ".join(parts[1:-4])] = "dir"
            elif len(parts) >= 5 and parts[-4].isdigit():
                rows[" ".join(parts[:-4])] = int(parts[-4])
        files = self.demo_sizes()
        self.assertEqual(rows, dict({"Level 1": "dir", "Many": "dir", "Read only": "dir", "Versions": "dir"}, **files),
                         text)

    def test_options_of_the_server(self):
        for target in ("*", "/"):
            status, headers, body = self.request("OPTIONS", target)
            self.assertEqual(status, 200, target)
            self.assertEqual(headers.get("dav"), "1,2,3", target)
            self.assertEqual(headers.get("ms-author-via"), "DAV", target)
            self.assertEqual(headers.get("public", "").split(","), PUBLIC, target)
            if target == "/":
                self.assertEqual(headers.get("allow", "").split(","), ALLOW_ROOT)
            else:
                self.assertNotIn("allow", headers)
            self.assertEqual(body, b"")
        # curl's own OPTIONS of the root, and of a folder of a logged-in user.
        rc, out, err = self.curl("-X", "OPTIONS", self.plain + "/")
        self.assertEqual(self.status(out), 200, out[:400])
        out = self.dav("OPTIONS", "/Login/Mailbox/")
        self.assertEqual(self.status(out), 200, out[:400])
        # Signed in by Authorization: the seed's rule adds access control (a mail folder is neither
        # a calendar nor an address book).
        self.assertEqual(self.header(out, "DAV"), "1,2,3,access-control")
        allowed = [m.strip() for m in self.header(out, "Allow").split(",")]
        self.assertEqual(allowed, ["OPTIONS", "GET", "HEAD", "DELETE", "MOVE", "PROPFIND", "COPY", "PROPPATCH", "ACL",
                                   "REPORT", "LOCK", "UNLOCK"])
        # Every method announced answers (none 501 or 405), on the folder and on the root; the ones
        # that change things under an If header that no state meets (412: the folder stays).
        for path in ("/Login/Mailbox/", "/"):
            for method in allowed:
                args = (("-I",) if method == "HEAD" else ("--data-binary", "") if method == "POST" else
                        ("-H", "Depth: 0") if method == "PROPFIND" else
                        ("-H", "If: (<DAV:no-lock>)", "-H", "Destination: /Login/Mailbox-moved/")
                        if method in ("DELETE", "MOVE", "COPY") else ())
                out = self.dav(method, path, *args)
                self.assertNotIn(self.status(out), (405, 501), "%s %s\n%s" % (method, path, out[:400]))

    def test_anonymous_propfind_of_the_root(self):
        allprop = b"<?xml version='1.0'?><D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>"
        for body, headers in ((None, {"Depth": "0"}), (allprop, {"Depth": "0", "Content-Type": "text/xml"})):
            status, h, data = self.request("PROPFIND", "/", body, headers)
            self.assertEqual(status, 207, data[:300])
            self.assertEqual(int(h["content-length"]), len(data))
            root = ET.fromstring(data)
            self.assertEqual(root.tag, DAV + "multistatus")
            responses = root.findall(DAV + "response")
            self.assertEqual(len(responses), 1)
            self.assertEqual(responses[0].findtext(DAV + "href"), "/")
            propstat = responses[0].find(DAV + "propstat")
            self.assertEqual(propstat.findtext(DAV + "status"), "HTTP/1.1 200 OK")
            prop = propstat.find(DAV + "prop")
            self.assertIsNotNone(prop.find(DAV + "resourcetype/" + DAV + "collection"))
            self.assertEqual(prop.findtext(DAV + "displayname"), "/")
            self.assertEqual(prop.findtext(DAV + "getlastmodified"), "1980-01-01T00:00:00Z")
            scopes = [e[0].tag for e in prop.findall(DAV + "supportedlock/" + DAV + "lockentry/" + DAV + "lockscope")]
            self.assertEqual(scopes, [DAV + "exclusive", DAV + "shared"])
        # Names only.
        status, h, data = self.request("PROPFIND", "/", b"<propfind xmlns='DAV:'><propname/></propfind>",
                                       {"Depth": "0"})
        self.assertEqual(status, 207)
        prop = ET.fromstring(data).find(DAV + "response/" + DAV + "propstat/" + DAV + "prop")
        self.assertEqual([e.tag for e in prop], [DAV + n for n in ("creationdate", "displayname", "lockdiscovery",
                                                                    "resourcetype", "supportedlock",
                                                                    "getlastmodified")])
        self.assertTrue(all(len(e) == 0 and not e.text for e in prop))
        # A depth beyond the root itself: the login space.
        for depth in ("1", "infinity"):
            rc, out, err = self.curl("-X", "PROPFIND", "-H", "Depth: " + depth, self.plain + "/")
            self.assertEqual(self.status(out), 301, out[:400])
            self.assertEqual(self.header(out, "Location"), "http://%s/Login/" % HOST)

    def test_propfind_of_a_folder_needs_a_finite_depth(self):
        for extra in ((), ("-H", "Depth: infinity")):
            out = self.dav("PROPFIND", "/Login/Mailbox/", *extra)
            self.assertEqual(self.status(out), 403, out[:400])
            root = ET.fromstring(self.split(out)[1])
            self.assertEqual(root.tag, DAV + "error")
            self.assertEqual(root.findtext(DAV + "propfind-finite-depth/" + DAV + "href"), "/Login/Mailbox/")
        # Without its slash the folder is sent to its URL with one.
        out = self.dav("PROPFIND", "/Login/Mailbox", "-H", "Depth: 1")
        self.assertEqual(self.status(out), 301, out[:400])
        self.assertTrue(self.header(out, "Location").endswith("/Login/Mailbox/"), out[:400])
        out = self.dav("PROPFIND", "/Login/No%20such%20folder/", "-H", "Depth: 1")
        self.assertEqual(self.status(out), 404, out[:400])

    def test_an_external_entity_is_not_read(self):
        with tempfile.TemporaryDirectory(prefix="dav-canary") as folder:
            canary = os.path.join(folder, "canary.txt")
            with open(canary, "w") as f:
                f.write("CANARY-SECRET\n")
            # The access time well before the modification: a read updates it even on a relatime
            # mount.
            st = os.stat(canary)
            past = st.st_mtime - 86400 * 3
            os.utime(canary, (past, st.st_mtime))
            entity = ("<?xml version='1.0'?><!DOCTYPE D:propfind [<!ENTITY e SYSTEM 'file://%s'>]>"
                      "<D:propfind xmlns:D='DAV:'><D:prop><D:displayname>&e;</D:displayname></D:prop>"
                      "</D:propfind>" % canary).encode()
            dtd = ("<?xml version='1.0'?><!DOCTYPE D:propfind SYSTEM 'file://%s'>"
                   "<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>" % canary).encode()
            for body in (entity, dtd):
                status, h, data = self.request("PROPFIND", "/", body, {"Depth": "0", "Content-Type": "text/xml"})
                self.assertEqual(status, 400, data[:300])
                self.assertNotIn(b"CANARY", data)
                out = self.dav("LOCK", "/Login/Mailbox/x", "--data-binary", body.decode().replace(
                    "propfind", "lockinfo"), "-H", "Content-Type: text/xml")
                self.assertEqual(self.status(out), 400, out[:400])
                self.assertNotIn("CANARY", out)
                out = self.dav("PROPPATCH", "/Login/Mailbox/", "--data-binary", body.decode().replace(
                    "propfind", "propertyupdate"))
                self.assertEqual(self.status(out), 400, out[:400])
            self.assertEqual(os.stat(canary).st_atime, past)
            # The check would have seen a read: reading the file moves its access time.
            with open(canary) as f:
                f.read()
            self.assertNotEqual(os.stat(canary).st_atime, past)

    def test_bad_bodies_and_headers(self):
        # A megabyte of PROPFIND body.
        big = b"<D:propfind xmlns:D='DAV:'><D:prop>" + b"<D:displayname/>" * 65536 + b"</D:prop></D:propfind>"
        self.assertGreater(len(big), 1 << 20)
        status, h, data = self.request("PROPFIND", "/", big, {"Depth": "0"})
        self.assertEqual(status, 413, data[:300])
        # Entities expanding without end never get declared.
        laughs = (b"<?xml version='1.0'?><!DOCTYPE l [<!ENTITY a 'aaaaaaaaaa'>"
                  + b"".join(b"<!ENTITY %c '%s'>" % (98 + i, (b"&%c;" % (97 + i)) * 10) for i in range(8))
                  + b"]><D:propfind xmlns:D='DAV:'><D:prop>&i;</D:prop></D:propfind>")
        status, h, data = self.request("PROPFIND", "/", laughs, {"Depth": "0"})
        self.assertEqual(status, 400, data[:300])
        # Depths other than 0, 1 and infinity.
        status, h, data = self.request("PROPFIND", "/", None, {"Depth": "2"})
        self.assertEqual(status, 400)
        # A Destination on another host, and none at all.
        out = self.dav("MOVE", "/Login/Mailbox/a", "-H", "Destination: http://elsewhere.example/a")
        self.assertEqual(self.status(out), 502, out[:400])
        out = self.dav("COPY", "/Login/Mailbox/a")
        self.assertEqual(self.status(out), 400, out[:400])
        # The root cannot be moved or deleted.
        out = self.dav("MOVE", "/Login/", "-H", "Destination: https://%s/Login/x" % HOST)
        self.assertEqual(self.status(out), 400, out[:400])
        out = self.dav("DELETE", "/Login/")
        self.assertEqual(self.status(out), 400, out[:400])
        # A PUT that names no resource is answered.
        for path in ("/Login/", "/Login/Mailbox/"):
            out = self.dav("PUT", path, "--data-binary", "abc")
            self.assertEqual(self.status(out), 400, path + "\n" + out[:400])
        # A DELETE with a body, a LOCK whose body is no lockinfo.
        out = self.dav("DELETE", "/Login/Mailbox/a", "--data-binary", "<x/>")
        self.assertEqual(self.status(out), 415, out[:400])
        out = self.dav("LOCK", "/Login/Mailbox/a", "--data-binary", "<D:acl xmlns:D='DAV:'/>")
        self.assertEqual(self.status(out), 400, out[:400])
        # Writing methods need a login.
        rc, out, err = self.curl("-X", "MKCOL", self.base + "/Login/Mailbox/new")
        self.assertEqual(self.status(out), 401, out[:400])

    def test_started_methods_are_answered(self):
        # A method whose target cannot be written is answered, and the connection serves the next
        # request; a MKCOL whose parent is missing is a conflict.
        out = self.dav("MKCOL", "/Login/No%20such%20folder/new")
        self.assertEqual(self.status(out), 409, out[:400])

if __name__ == "__main__":
    unittest.main()
