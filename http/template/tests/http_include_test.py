#!/usr/bin/env python3
"""Server-side includes end to end: the gateway on the core-server stand-in runs a page (an action
template) that includes a folder's listing and a CGI program's output, both shown (curl, html5lib);
includes of "../" paths, absolute file paths and links out of the CGI folder are refused; an
include of the page itself includes nothing; and apache2 with mod_include, serving the same
documents from a folder of its own, gives the same page for include virtual and file (plain
documents and parsed ones nested two deep) and refuses the same paths.

The documents live in the demo site's folder on the core server, added to a copy of the seed, with
".shtml" made a server-parsed type in its "MIME Types" document.

Usage: http_include_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

import html5lib
import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from include_site import COMPARED, COMPARED_OUT, seed_with_documents, start_apache2, write_apache2_docs  # noqa: E402

ARGS = web_case.take_args()
HOST = web_case.HOST
SCALE = web_case.SCALE

# Includes that both refuse: a parent folder, an absolute file path. (apache2 lets a file path
# climb back into its folder, "inc/../inc/part.txt"; this gateway refuses every ".." segment.)
REFUSED = ['<!--#include file="../inc/part.txt"-->', '<!--#include file="/inc/part.txt"-->']
CGI = {
    "cgi-bin/hello.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n<b id=\"hello\">hello %s</b>' "
                        "\"$QUERY_STRING\"\n",
}
OUTSIDE = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nran outside'\n"


class Includes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-include")
        zaruvevu, write_mg, coresrv, fixture = ARGS
        seed = seed_with_documents(fixture, cls.tmp.name)
        cls.stack = web_case.harness.Stack(cls.tmp.name, zaruvevu, write_mg, coresrv, seed, scale=SCALE)
        cls.port, _ = cls.stack.start_web((), "[Config]\nSET_NumWorkerThreads = 8\n")
        cls.written = 0
        for name, text in CGI.items():
            path = os.path.join(cls.stack.home, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        # A link in the CGI folder to a program outside it.
        outside = os.path.join(cls.stack.home, "outside.sh")
        with open(outside, "w") as f:
            f.write(OUTSIDE)
        os.chmod(outside, 0o755)
        os.symlink(outside, os.path.join(cls.stack.home, "cgi-bin", "link.sh"))
        cls.base = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    @classmethod
    def write(cls, name, text):
        """A new template of the site's in the store, named after name; its name. Each is new, so
        that no page waits for the change notice of one written before."""
        cls.written += 1
        stored = "%d-%s" % (cls.written, name)
        cls.stack.put_file(stored, text)
        return stored

    def page(self, name, text, query=""):
        """The answer to an XML post that runs text as the action template name (curl)."""
        name = self.write(name, text)
        r = subprocess.run(["curl", "-sS", "--max-time", str(int(60 * SCALE)), "-H", "Host: " + HOST,
                            "-H", "Content-Type: text/xml", "--data-binary", "<ping/>", "-w", "\n%{http_code}",
                            self.base + "/?action=" + name + query],
                           capture_output=True, timeout=120 * SCALE, check=True)
        body, _, status = r.stdout.decode("utf-8", "replace").rpartition("\n")
        self.assertEqual(status, "200", body[:500])
        return body

    def test_a_listing_and_a_cgi_program_in_one_page(self):
        body = self.page("both.html", '<!DOCTYPE html><html><head><title>Both</title></head><body>'
                                      '<div id="cgi"><!--#include virtual="/cgi-bin/hello.sh?from+page"--></div>'
                                      '<div id="listing"><!--#include virtual="/inc/listing/"--></div>'
                                      '<div id="after">after</div></body></html>')
        doc = html5lib.parse(body, namespaceHTMLElements=False)
        hello = doc.find(".//b[@id='hello']")
        self.assertIsNotNone(hello, body[:2000])
        self.assertEqual(hello.text, "hello from+page")
        # The folder listed by the site's list templates: a row for each of its entries.
        names = [a.text for a in doc.iter("a") if a.text in ("alpha.txt", "beta.txt")]
        self.assertEqual(sorted(names), ["alpha.txt", "beta.txt"], body[:3000])
        # The page goes on after both.
        self.assertIsNotNone(doc.find(".//div[@id='after']"), body[-2000:])
        self.assertNotIn("IS Script", body)

    def test_paths_out_of_the_site_are_refused(self):
        cases = {
            '<!--#include virtual="/inc/../index.html"-->': "Cannot include files starting with &quot;../&quot;",
            '<!--#include file="../../index.html"-->': "Cannot include files starting with &quot;../&quot;",
            '<!--#include virtual="/inc/%2e%2e/index.html"-->': "Cannot include files starting with &quot;../&quot;",
            '<!--#include file="/inc/part.txt"-->': "Cannot include files by an absolute path",
            '<!--#include virtual="/1:3/"-->': "Cannot include files by an absolute path",
        }
        for directive, error in cases.items():
            body = self.page("refused.html", "<p>" + directive + "</p>")
            self.assertIn(error, body, directive)
            # Nothing of the site's index page came in.
            self.assertNotIn("demo.example</h1>", body, directive)
        # A program reached through a link out of the CGI folder is not run.
        body = self.page("link.html", '<p><!--#include virtual="/cgi-bin/link.sh"-->|</p>')
        self.assertNotIn("ran outside", body)
        self.assertEqual(body, "<p>|</p>")

    def test_an_include_of_itself_and_bad_input(self):
        # The page's own path ("/": the post's) includes nothing; a missing document says so.
        self.assertEqual(self.page("self.html", '<p><!--#include virtual="/"--></p>'), "<p></p>")
        body = self.page("missing.html", '<p><!--#include virtual="/inc/none.txt"-->.</p>')
        self.assertIn("IS Script: Error 1081 occured when including file &quot;/inc/none.txt&quot;", body)
        self.assertTrue(body.endswith(".</p>"), body)
        # The errors come as text, never as markup: an argument of markup stays an argument.
        body = self.page("markup.html", '<p><!--#include virtual="/inc/<script>x</script>"--></p>')
        self.assertNotIn("<script>", body)
        self.assertEqual(self.stack.gw.poll(), None)

    def test_a_parsed_document_is_downloaded_as_its_page(self):
        def get(path, *extra):
            r = subprocess.run(["curl", "-sS", "-i", "--max-time", str(int(60 * SCALE)), "-H", "Host: " + HOST, *extra,
                                self.base + path], capture_output=True, timeout=120 * SCALE, check=True)
            head, _, body = r.stdout.decode("utf-8", "replace").partition("\r\n\r\n")
            return head, body

        # Run as the page on every request, as text/html, without a date the browser could keep
        # it by: a date far ahead does not make it 304.
        for extra in ((), ("-H", "If-Modified-Since: Fri, 31 Dec 2100 23:59:59 GMT")):
            with self.subTest(extra):
                head, body = get("/inc/level1.shtml", *extra)
                self.assertTrue(head.startswith("HTTP/1.1 200"), head)
                self.assertRegex(head, r"(?mi)^Content-Type: text/html")
                self.assertNotRegex(head, r"(?mi)^Last-Modified:")
                self.assertEqual(body, "L1[L2[leaf]]")
        # A document that includes itself, or through another, includes nothing of itself.
        head, body = get("/inc/self.shtml")
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertEqual(body, "S[]")
        head, body = get("/inc/ping.shtml")
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertEqual(body, "P[Q[]]")
        self.assertEqual(self.stack.gw.poll(), None)

    def apache2(self):
        """apache2 with mod_include over a folder of the same documents and the pages: its port and
        process, or None when it is not installed."""
        folder = os.path.join(self.tmp.name, "apache2")
        docs = os.path.join(folder, "docs")
        pages = {"compared.shtml": COMPARED}
        for i, directive in enumerate(REFUSED):
            pages["refused%d.shtml" % i] = "<p>" + directive + "</p>"
        write_apache2_docs(docs, pages)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        server = start_apache2(folder, docs, port, timeout=20 * SCALE)
        return None if server is None else (port, server)

    def test_include_virtual_and_file_as_apache2_mod_include(self):
        started = self.apache2()
        if started is None:
            self.skipTest("apache2 is not installed")
        port, server = started
        try:
            oracle = requests.get("http://127.0.0.1:%d/compared.shtml" % port, timeout=30 * SCALE).text
            self.assertEqual(oracle, COMPARED_OUT)
            self.assertEqual(self.page("compared.html", COMPARED), oracle)
            for i, directive in enumerate(REFUSED):
                theirs = requests.get("http://127.0.0.1:%d/refused%d.shtml" % (port, i), timeout=30 * SCALE).text
                ours = self.page("refused.html", "<p>" + directive + "</p>")
                # Both refuse, each with its own words; neither includes the document.
                self.assertIn("error occurred", theirs, directive)
                self.assertIn("IS Script: Error including file", ours, directive)
                for body in (theirs, ours):
                    self.assertNotIn("part text", body, directive)
        finally:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
