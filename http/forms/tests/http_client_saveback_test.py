#!/usr/bin/env python3
"""Responses of a form's outbound requests saved into the store, end to end on the core-server
stand-in: a form posted to "__HTTPClient" (python requests, signed in as demo) fetches files from
a python http.server on loopback, which the site's allow list names as an inside host
("+127.0.0.1"), and saves each response into demo's WebDAV folder; curl then reads them back
over WebDAV (PROPFIND and GET): a text file byte for byte under the name the form gave, a GIF
converted to a PNG of the width the form asked for (read with Pillow), a response named with path
separators under a name without them, and a save URL of another host or an undecodable picture
stored as the Part of the saveback says (nothing, or as it came). The gateway keeps serving.

Usage: http_client_saveback_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import functools
import http.server
import io
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

import requests
import urllib3
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

USER, PASSWORD = "demo", "demo-pass"


class Files:
    """A loopback web server of a folder of files, each served with the type its name gives."""

    def __init__(self, files):
        self.folder = tempfile.TemporaryDirectory(prefix="zaruvevu-saveback-")
        for name, data in files.items():
            with open(os.path.join(self.folder.name, name), "wb") as f:
                f.write(data)
        handler = functools.partial(Quiet, directory=self.folder.name)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.folder.cleanup()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def gif(width, height):
    out = io.BytesIO()
    picture = Image.new("RGB", (width, height))
    for x in range(width):
        for y in range(height):
            picture.putpixel((x, y), (x * 6 % 256, y * 8 % 256, 120))
    picture.save(out, "GIF")
    return out.getvalue()


class Saveback(web_case.WebCase):
    PREFIX = "zaruvevu-saveback"
    CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_ICHTTP = 7\n"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.report = ("Quarterly figures\r\n" + "".join("row %d: %d\r\n" % (i, i * i) for i in range(2000))).encode()
        cls.logo = gif(40, 30)
        cls.files = Files({"report.txt": cls.report, "logo.gif": cls.logo, "broken.gif": b"GIF89a and then nothing",
                           "other.txt": b"another file\n"})

    @classmethod
    def tearDownClass(cls):
        cls.files.close()
        super().tearDownClass()

    def setUp(self):
        # The site's allow list names the loopback web server as an inside host.
        self.set_rules(self.SEED_HEADER_RULES + "*: set httpclientwhitelist +127.0.0.1\\n")
        self.addCleanup(self.set_rules, self.SEED_HEADER_RULES)

    def set_rules(self, rules):
        before = self.reloads()
        self.stack.set("rule HeaderMatch|" + rules)
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_for(lambda: self.reloads() > before, 60 * SCALE, "the header-match rules to be reloaded")

    def hc_post(self, form):
        return requests.post(self.base + "/Login/__HTTPClient", data=form, auth=(USER, PASSWORD),
                             headers={"Host": HOST}, verify=False, allow_redirects=False, timeout=60 * SCALE)

    def curl(self, *args):
        out = subprocess.run(["curl", "-sSk", "--max-time", str(int(60 * SCALE)), "-u", "%s:%s" % (USER, PASSWORD),
                              "-H", "Host: " + HOST, "-w", "\n%{http_code}"] + list(args),
                             capture_output=True, timeout=120 * SCALE)
        self.assertEqual(out.returncode, 0, out.stderr)
        body, _, code = out.stdout.rpartition(b"\n")
        return int(code), body

    def dav_get(self, name):
        return self.curl(self.base + "/Login/DAV/" + urllib.parse.quote(name))

    def dav_names(self):
        code, body = self.curl("-X", "PROPFIND", "-H", "Depth: 1", self.base + "/Login/DAV/")
        self.assertEqual(code, 207, body[:300])
        hrefs = re.findall(r"<(?:\w+:)?href>([^<]*)</(?:\w+:)?href>", body.decode("utf-8", "replace"))
        return {urllib.parse.unquote(h.rstrip("/").rsplit("/", 1)[-1]) for h in hrefs}

    def dav_delete(self, name):
        self.curl("-X", "DELETE", self.base + "/Login/DAV/" + urllib.parse.quote(name))

    def save(self, url, save_url="/Login/DAV", **fields):
        form = {"HCMethod": "GET", "HCURL": url, "HCSaveResponseURL": save_url}
        form.update(fields)
        r = self.hc_post(form)
        # The request ran: the browser goes to its results whatever became of the saveback.
        self.assertEqual(r.status_code, 302, r.text[:300])
        self.assertIn("/__HTTPClient/", r.headers.get("Location", ""))
        return r

    def test_a_text_response_is_stored_byte_for_byte_under_its_name(self):
        name = "Quarterly report 2026.txt"
        self.addCleanup(self.dav_delete, name)
        self.save(self.files.url("report.txt"), HCSaveResponseName=name)
        self.assertIn(name, self.dav_names())
        code, body = self.dav_get(name)
        self.assertEqual(code, 200)
        self.assertEqual(body, self.report)
        self.assertIn("Saveback successful: destination URL is /Login/DAV/" + name, self.gateway_log())
        # Without a name the URL's last element names it.
        self.addCleanup(self.dav_delete, "other.txt")
        self.save(self.files.url("other.txt?x=1"))
        self.assertEqual(self.dav_get("other.txt"), (200, b"another file\n"))

    def test_a_picture_is_stored_converted(self):
        self.addCleanup(self.dav_delete, "logo.png")
        self.save(self.files.url("logo.gif"), HCSaveResponseName="logo.png", HCSaveResponseImageFormat="PNG",
                  HCSaveResponseImageOperations="Width=20")
        code, body = self.dav_get("logo.png")
        self.assertEqual(code, 200)
        self.assertEqual(body[:8], b"\x89PNG\r\n\x1a\n")
        picture = Image.open(io.BytesIO(body))
        self.assertEqual(picture.format, "PNG")
        self.assertEqual(picture.size[0], 20)
        # A picture that does not decode is stored as it came.
        self.addCleanup(self.dav_delete, "broken.png")
        self.save(self.files.url("broken.gif"), HCSaveResponseName="broken.png", HCSaveResponseImageFormat="PNG")
        self.assertEqual(self.dav_get("broken.png"), (200, b"GIF89a and then nothing"))

    def test_bad_names_and_save_urls(self):
        before = self.dav_names()
        # A name with path separators stays in the folder, under a name without them.
        self.addCleanup(self.dav_delete, "..-..-escaped.txt")
        self.save(self.files.url("other.txt"), HCSaveResponseName="../../escaped.txt")
        self.assertEqual(self.dav_names() - before, {"..-..-escaped.txt"})
        self.assertEqual(self.dav_get("..-..-escaped.txt"), (200, b"another file\n"))
        # Another host's URL stores nothing, and says so in the log.
        self.save(self.files.url("other.txt"), save_url="http://files.elsewhere.example/Login/DAV",
                  HCSaveResponseName="never.txt")
        self.assertNotIn("never.txt", self.dav_names())
        self.assertIn("aborted, invalid saveback URL", self.gateway_log())
        # A folder that is not there stores nothing either.
        self.save(self.files.url("other.txt"), save_url="/Login/No such folder", HCSaveResponseName="never.txt")
        self.assertIn("unable to open saveback parent", self.gateway_log())
        self.assertEqual(self.dav_names() - before, {"..-..-escaped.txt"})
        # The gateway still serves.
        self.assertEqual(self.dav_get("..-..-escaped.txt")[0], 200)


if __name__ == "__main__":
    unittest.main()
