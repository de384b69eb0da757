#!/usr/bin/env python3
"""WebDAV clients' own properties end to end with litmus, cadaver, curl, Python's http.client and
xmllint: litmus's props suite; a property set by cadaver read back by PROPFIND on another
connection and after a restart of the gateway, in its namespace, beside one set with its xml:lang;
cadaver's propdel; a store the core server refuses (no property said to be kept, nothing stored);
ACL refused with a need-privileges error; and bad input (10,000 properties, a property of 2 MB,
names in no namespace, empty and reserved prefixes, xml:lang on values, mixed content and CDATA,
set and remove of one property in one request, a locked file without its token, an ACL body that
is not XML). Every XML answer passes xmllint.

Usage: http_dav_props_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import http.client
import os
import signal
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

DAV = "{DAV:}"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
CADAVER_NS = "http://webdav.org/cadaver/custom-properties/"
PASSWORD = "demo-pass"
# Header-match rules for these tests only: a request with "X-Test-ACL: 1" gets the access-control
# feature, one with "X-Test-Multistatus: off" a bare 200 for a full success.
RULES = ("# Header-match rules of every site.\\n*: if X-Allow-Trace == \"yes\" set allowhttptrace 1\\n"
         "*: if X-Test-ACL == \"1\" set enablewebdavfeatures Default,WebDAV_ACL\\n"
         "*: if X-Test-Multistatus == \"off\" set proppatchmultistatusresponse off\\n")


def update(operations, declarations=""):
    return ('<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:example:z"%s>%s'
            '</D:propertyupdate>' % (declarations, operations)).encode()


def set_(props, attrs=""):
    return "<D:set><D:prop%s>%s</D:prop></D:set>" % (attrs, props)


def remove(props):
    return "<D:remove><D:prop>%s</D:prop></D:remove>" % props


class HTTPDAVProps(web_case.WebCase):
    PREFIX = "zaruvevu-davp"

    # ---- requests ----
    def request(self, method, path, body=None, headers=None, conn=None):
        """One request as demo (on its own connection unless one is given): status, headers (lower-case
        names), body."""
        own = conn is None
        if own:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=60 * SCALE, context=ctx)
        try:
            h = {"Host": HOST, "Authorization": "Basic " + base64.b64encode(("demo:" + PASSWORD).encode()).decode()}
            if body is not None:
                h["Content-Type"] = "application/xml"
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            if own:
                conn.close()

    def xmllint(self, data):
        """xmllint's verdict on an answer (it must be well-formed XML of namespaces)."""
        r = subprocess.run(["xmllint", "--noout", "--nonet", "-"], input=data, capture_output=True, timeout=60 * SCALE)
        self.assertEqual(r.returncode, 0, "xmllint: %s\n%s" % (r.stderr.decode("utf-8", "replace"), data[:600]))

    def proppatch(self, path, body, headers=None, want=207):
        status, h, data = self.request("PROPPATCH", path, body, headers)
        self.assertEqual(status, want, data[:600])
        if status == 207:
            self.xmllint(data)
        return status, h, data

    @staticmethod
    def statuses(data):
        """{"{ns}name": status} of a PROPPATCH multistatus, "!" after a protected one's status."""
        out = {}
        for ps in ET.fromstring(data).iter(DAV + "propstat"):
            code = ps.findtext(DAV + "status").split()[1]
            if ps.find(DAV + "error/" + DAV + "cannot-modify-protected-property") is not None:
                code += "!"
            for p in ps.find(DAV + "prop"):
                out[p.tag] = code
        return out

    def propfind(self, path, props=None, conn=None):
        """The 200 properties of path (named ones, or allprop): {"{ns}name": element}, after xmllint."""
        if props is None:
            body = b"<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>"
        else:
            body = ("<D:propfind xmlns:D='DAV:'><D:prop>%s</D:prop></D:propfind>" % "".join(props)).encode()
        status, _, data = self.request("PROPFIND", path, body, {"Depth": "0"}, conn)
        self.assertEqual(status, 207, data[:600])
        self.xmllint(data)
        out = {}
        for ps in ET.fromstring(data).iter(DAV + "propstat"):
            if " 200 " in ps.findtext(DAV + "status"):
                for p in ps.find(DAV + "prop"):
                    out.setdefault(p.tag, p)
        return out

    def put(self, path, data=b"props\n"):
        status = self.request("PUT", path, data)[0]
        self.assertIn(status, (201, 204))

    def cadaver(self, path, commands):
        """cadaver as demo at path, typing each command at its prompt: the text it showed."""
        return dav_cadaver.run(self.tls_port, self.tmp.name, "demo", PASSWORD, path, commands, SCALE)[0]

    def rules(self, text, settled):
        """New header-match rules, then the configuration reload; waits until settled()."""
        self.stack.set("rule HeaderMatch|" + text)
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_for(settled, 60 * SCALE, "the changed header-match rules to take effect")

    # ---- litmus ----
    def test_litmus_props(self):
        with tempfile.TemporaryDirectory(dir=self.tmp.name) as work:
            r = subprocess.run(["litmus", "-k", "https://127.0.0.1:%d/Login/DAV/" % self.tls_port, "demo", PASSWORD],
                               cwd=work, capture_output=True, timeout=600 * SCALE, env=dict(os.environ, TESTS="props"))
        out = r.stdout.decode("utf-8", "replace")
        self.assertIn("summary for `props': of 30 tests run: 30 passed, 0 failed.", out)

    # ---- cadaver, a second connection, a restart ----
    def test_cadaver_property_read_back_elsewhere_and_after_a_restart(self):
        path = "/Login/DAV/cadaver-props.txt"
        self.put(path)
        try:
            text = self.cadaver("/Login/DAV/", ["propset cadaver-props.txt colour blue",
                                                "propget cadaver-props.txt colour"])
            self.assertIn("Setting property on `cadaver-props.txt': succeeded.", text)
            self.assertRegex(text, r"Value of colour is: blue")
            # One with its language from the prop element, one in no namespace, with curl.
            body = update(set_("<C:greeting>Bonjour</C:greeting><plain xmlns=''>none</plain>", " xml:lang='fr'"),
                          " xmlns:C='%s'" % CADAVER_NS)
            r = subprocess.run(["curl", "-sS", "-k", "-u", "demo:" + PASSWORD, "-X", "PROPPATCH", "-H",
                                "Host: " + HOST, "-H", "Content-Type: text/xml", "--data-binary", "@-",
                                self.base + path], input=body, capture_output=True, timeout=60 * SCALE)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.xmllint(r.stdout)
            self.assertEqual(self.statuses(r.stdout), {"{%s}greeting" % CADAVER_NS: "200", "plain": "200"})

            def check(conn=None):
                named = self.propfind(path, ["<C:colour xmlns:C='%s'/>" % CADAVER_NS,
                                             "<C:greeting xmlns:C='%s'/>" % CADAVER_NS, "<plain xmlns=''/>"], conn)
                every = self.propfind(path, None, conn)
                for found in (named, every):
                    self.assertEqual(found["{%s}colour" % CADAVER_NS].text, "blue")
                    greeting = found["{%s}greeting" % CADAVER_NS]
                    self.assertEqual((greeting.text, greeting.get(XML_LANG)), ("Bonjour", "fr"))
                    self.assertEqual(found["plain"].text, "none")

            # Another connection (a kept-alive one, two requests), then a new gateway.
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=60 * SCALE, context=ctx)
            try:
                check(conn)
            finally:
                conn.close()
            self.stack.gw.kill()
            self.stack.gw.wait()
            self.stack.restart_gateway()
            self.stack.wait_listening(self.tls_port, "the HTTPS listener")
            check()
            text = self.cadaver("/Login/DAV/", ["propnames cadaver-props.txt", "propdel cadaver-props.txt colour",
                                                "propget cadaver-props.txt colour"])
            self.assertIn("colour", text)
            self.assertIn("Deleting property on `cadaver-props.txt': succeeded.", text)
            self.assertNotIn("{%s}colour" % CADAVER_NS, self.propfind(path))
        finally:
            self.request("DELETE", path)

    # ---- the core server refuses the store ----
    def test_a_store_the_core_server_refuses_keeps_nothing(self):
        path = "/Login/DAV/refused-props.txt"
        self.put(path)
        try:
            self.stack.set("fail-next field 1019")
            _, _, data = self.proppatch(path, update(set_("<Z:a>1</Z:a>") + remove("<Z:absent/>")))
            self.assertEqual(self.statuses(data), {"{urn:example:z}a": "500", "{urn:example:z}absent": "424"})
            self.assertNotIn("{urn:example:z}a", self.propfind(path))
            _, _, data = self.proppatch(path, update(set_("<Z:a>1</Z:a>")))
            self.assertEqual(self.statuses(data), {"{urn:example:z}a": "200"})
            self.assertEqual(self.propfind(path)["{urn:example:z}a"].text, "1")
            # A lock text the core server does not store is no lock either.
            self.stack.set("fail-next field 1019")
            status, h, data = self.request("LOCK", path, b"<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/>"
                                           b"</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>")
            self.assertEqual(status, 500, data[:400])
            self.assertNotIn("lock-token", h)
            self.proppatch(path, update(set_("<Z:a>2</Z:a>")))
        finally:
            self.stack.set("fail-next field 0")
            self.request("DELETE", path)

    # ---- ACL and the multistatus setting ----
    def test_acl_refusal_and_the_bare_success(self):
        path = "/Login/DAV/acl-props.txt"
        self.put(path)
        acl = (b"<D:acl xmlns:D='DAV:'><D:ace><D:principal><D:all/></D:principal><D:grant><D:privilege><D:write/>"
               b"</D:privilege></D:grant></D:ace></D:acl>")
        try:
            self.rules(RULES, lambda: self.request("ACL", path, acl, {"X-Test-ACL": "1"})[0] == 403)
            for target, body in ((path, acl), (path, None), ("/Login/DAV/Level%201/", acl)):
                status, h, data = self.request("ACL", target, body, {"X-Test-ACL": "1"})
                self.assertEqual(status, 403, data[:400])
                self.assertTrue(h["content-type"].startswith("text/xml"), h)
                self.assertTrue(data.startswith(b'<?xml version="1.0" encoding="utf-8"?>'), data[:100])
                self.xmllint(data)
                resource = ET.fromstring(data).find(DAV + "need-privileges/" + DAV + "resource")
                self.assertEqual(resource.findtext(DAV + "href"), target)
                self.assertIsNotNone(resource.find(DAV + "privilege/" + DAV + "write-acl"))
            self.assertEqual(self.request("ACL", "/Login/DAV/none.txt", acl, {"X-Test-ACL": "1"})[0], 404)
            self.assertEqual(self.request("ACL", path, b"not XML", {"X-Test-ACL": "1"})[0], 400)
            # Without the feature: not offered.
            self.assertEqual(self.request("ACL", path, acl)[0], 400)
            status, h, data = self.request("PROPPATCH", path, update(set_("<Z:bare>1</Z:bare>")),
                                           {"X-Test-Multistatus": "off"})
            self.assertEqual((status, data), (200, b""))
            self.assertEqual(self.propfind(path)["{urn:example:z}bare"].text, "1")
            # A refusal is told all the same.
            _, _, data = self.proppatch(path, update(set_("<D:displayname>x</D:displayname>")),
                                        {"X-Test-Multistatus": "off"})
            self.assertEqual(self.statuses(data), {DAV + "displayname": "403!"})
        finally:
            self.request("DELETE", path)

    # ---- bad input ----
    def test_bad_input(self):
        path = "/Login/DAV/bad-props.txt"
        self.put(path)
        try:
            # 10,000 properties: more than the item can keep; each told 507, nothing stored.
            many = "".join("<Z:p%d>%d</Z:p%d>" % (i, i, i) for i in range(10000))
            _, _, data = self.proppatch(path, update(set_(many)))
            got = self.statuses(data)
            self.assertEqual(len(got), 10000)
            self.assertEqual(set(got.values()), {"507"})
            self.assertNotIn("{urn:example:z}p0", self.propfind(path))
            # A property of 2 MB: a body past what a request's XML may hold.
            self.assertEqual(self.request("PROPPATCH", path, update(set_("<Z:big>%s</Z:big>" % ("x" * 2097152))))[0],
                             413)
            # Names in no namespace, mixed content and CDATA, values with their language.
            _, _, data = self.proppatch(path, update(set_(
                "<plain xmlns=''>v</plain><Z:mixed>one <Z:b>two</Z:b> three</Z:mixed>"
                "<Z:cdata><![CDATA[<tag> & ]]></Z:cdata><Z:lang xml:lang='de-CH'>Grüezi</Z:lang>")))
            self.assertEqual(set(self.statuses(data).values()), {"200"})
            found = self.propfind(path)
            self.assertEqual(found["plain"].text, "v")
            mixed = found["{urn:example:z}mixed"]
            self.assertEqual((mixed.text, mixed[0].tag, mixed[0].text, mixed[0].tail),
                             ("one ", "{urn:example:z}b", "two", " three"))
            self.assertEqual(found["{urn:example:z}cdata"].text, "<tag> & ")
            self.assertEqual((found["{urn:example:z}lang"].text, found["{urn:example:z}lang"].get(XML_LANG)),
                             ("Grüezi", "de-CH"))
            # Set and remove of one property in one request: in their order.
            _, _, data = self.proppatch(path, update(set_("<Z:once>1</Z:once>") + remove("<Z:once/>")))
            self.assertNotIn("{urn:example:z}once", self.propfind(path))
            # An empty prefix, a reserved one, a prefix nothing binds: the body is refused.
            for body in (b"<D:propertyupdate xmlns:D='DAV:' xmlns:='urn:x'><D:set><D:prop><a/></D:prop></D:set>"
                         b"</D:propertyupdate>",
                         b"<D:propertyupdate xmlns:D='DAV:' xmlns:E=''><D:set><D:prop><E:a/></D:prop></D:set>"
                         b"</D:propertyupdate>",
                         b"<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><xmlns:a/></D:prop></D:set>"
                         b"</D:propertyupdate>",
                         b"<D:propertyupdate xmlns:D='DAV:' xmlns:xml='urn:x'><D:set><D:prop><xml:a/></D:prop>"
                         b"</D:set></D:propertyupdate>",
                         b"<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><Q:a/></D:prop></D:set></D:propertyupdate>"):
                self.assertEqual(self.request("PROPPATCH", path, body)[0], 400, body)
            # A protected property: refused with the others; nothing changes.
            _, _, data = self.proppatch(path, update(set_("<D:getetag>x</D:getetag><Z:after>1</Z:after>")))
            self.assertEqual(self.statuses(data), {DAV + "getetag": "403!", "{urn:example:z}after": "424"})
            self.assertNotIn("{urn:example:z}after", self.propfind(path))
            # A locked file without its token: 423; with it, kept.
            status, h, data = self.request("LOCK", path, b"<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/>"
                                           b"</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>")
            self.assertEqual(status, 200, data[:400])
            try:
                self.proppatch(path, update(set_("<Z:locked>1</Z:locked>")), want=423)
                self.proppatch(path, update(set_("<Z:locked>1</Z:locked>")), {"If": "(%s)" % h["lock-token"]})
                self.assertEqual(self.propfind(path)["{urn:example:z}locked"].text, "1")
            finally:
                self.assertEqual(self.request("UNLOCK", path, None, {"Lock-Token": h["lock-token"]})[0], 204)
            # A missing file, a folder.
            self.proppatch("/Login/DAV/none.txt", update(set_("<Z:a>1</Z:a>")), want=404)
            _, _, data = self.proppatch("/Login/DAV/Level%201/", update(remove("<Z:nothing/>")))
            self.assertEqual(ET.fromstring(data).findtext(DAV + "response/" + DAV + "href"), "/Login/DAV/Level%201/")
        finally:
            self.request("DELETE", path)


if __name__ == "__main__":
    unittest.main()
