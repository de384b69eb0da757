#!/usr/bin/env python3
"""Icons, pictures, generated images and the login challenge end to end on the run command's setup
(coresrv beside the gateway): /Icons/0 is the 49-byte clear pixel, a spacer is a transparent GIF of
its size (ImageMagick identify), every icon of the program's icon set arrives as the PNG stored in
http/resources/lang/icons.zrs (ImageMagick compare, no pixel differs), scaled and greyed icons have
their size, swatches and gradients have theirs and their colours (compare against ImageMagick's own
drawing), a Range gives 206 and one past the end 416, a repeat with If-Modified-Since (curl -z)
gives 304, bad references and arguments get 400 and 404, /__GetChallenge and /__Challenge hand out
the "mgchallenge" cookie (curl's cookie jar), and headless chromium shows every icon of a page that
links them (each image decoded to its size).

Usage: http_resources_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from icon_set import CLEAR_PIXEL, icon_set  # noqa: E402  (web_case puts scripts/testlib on the path)

web_case.take_args()
HOST = web_case.HOST
SCALE = web_case.SCALE


class Resources(web_case.WebCase):
    PREFIX = "zaruvevu-res"

    def fetch(self, path, *extra):
        """curl of the plain port: status, head and body bytes."""
        r = subprocess.run(["curl", "-sS", "-i", "--max-time", str(30 * SCALE), "-H", "Host: " + HOST] + list(extra) +
                           [self.plain + path], capture_output=True, timeout=90 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        head = head.decode("latin-1")
        return self.status(head), head, body

    def saved(self, data, name):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def identify(self, data, name="image"):
        """ImageMagick's format, width, height and whether it holds transparency."""
        r = subprocess.run(["identify", "-format", "%m %w %h %A\n", self.saved(data, name)], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        kind, width, height, alpha = r.stdout.split("\n")[0].split()
        return kind, int(width), int(height), alpha

    def differing_pixels(self, a, b):
        """compare -metric AE of two images: the pixels that differ."""
        r = subprocess.run(["compare", "-metric", "AE", self.saved(a, "a.png"), self.saved(b, "b.png"), "null:"],
                           capture_output=True, text=True, timeout=60)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return float(r.stderr.split()[0])

    def drawn(self, spec, size):
        """An image ImageMagick draws itself (xc: colours) as PNG bytes."""
        out = os.path.join(self.tmp.name, "drawn.png")
        subprocess.run(["convert", "-size", size, spec, "PNG32:" + out], check=True, timeout=60)
        with open(out, "rb") as f:
            return f.read()

    def test_clear_pixel_ranges_and_conditional_requests(self):
        status, head, body = self.fetch("/Icons/0")
        self.assertEqual(status, 200)
        self.assertRegex(head, r"(?mi)^Content-Type: image/gif\r?$")
        self.assertEqual(len(body), 49)
        self.assertEqual(body, CLEAR_PIXEL)
        self.assertEqual(self.identify(body, "pixel.gif")[:3], ("GIF", 1, 1))

        status, head, body = self.fetch("/Icons/1")
        self.assertEqual(status, 200)
        whole = body
        status, head, body = self.fetch("/Icons/1", "-r", "0-9")
        self.assertEqual(status, 206)
        self.assertEqual(body, whole[:10])
        self.assertRegex(head, r"(?mi)^Content-Range: bytes 0-9/%d\r?$" % len(whole))
        status, _, body = self.fetch("/Icons/1", "-r", "-5")
        self.assertEqual((status, body), (206, whole[-5:]))
        status, _, _ = self.fetch("/Icons/1", "-r", "%d-" % len(whole))
        self.assertEqual(status, 416)

        # The date the first answer gave, sent back: not modified.
        modified = re.search(r"(?mi)^Last-Modified: (.*?)\r?$", self.fetch("/Icons/spacer4")[1]).group(1)
        self.assertEqual(modified, "Sun, 01 Jan 1995 00:00:00 GMT")
        status, head, body = self.fetch("/Icons/spacer4", "-z", modified)
        self.assertEqual((status, body), (304, b""))
        status, _, body = self.fetch("/Icons/1", "-H", "If-Modified-Since: " + modified)
        self.assertEqual(status, 200)

    def test_icons_of_a_logged_in_user(self):
        # A request with a user's credentials (over TLS, an icon no request has asked for yet, so
        # that the cache cannot answer it) gets the same icon.
        icons = icon_set()
        first = min(icons)
        r = subprocess.run(["curl", "-sS", "-k", "-u", "demo:demo-pass", "-H", "Host: " + HOST, "-o", "-", "-w",
                            "\n%{http_code}", self.base + "/Icons/a16_%d" % first], capture_output=True,
                           timeout=90 * SCALE)
        body, _, code = r.stdout.rpartition(b"\n")
        self.assertEqual(code, b"200", r.stderr)
        self.assertEqual(self.differing_pixels(body, icons[first]), 0)
        # Signed in, the session's cookie comes along: the icon is looked up once the request's
        # login is set up.
        jar = os.path.join(self.tmp.name, "login.jar")
        # (The client shows it keeps cookies, one of its own, so it is given the session's.)
        rc, out, err = self.curl("-u", "demo:demo-pass", "-b", "mgislang=en", "-c", jar, self.base + "/Login/")
        self.assertEqual(rc, 0, err)
        with open(jar) as f:
            self.assertIn("mgisac", f.read())
        r = subprocess.run(["curl", "-sS", "-k", "-b", jar, "-H", "Host: " + HOST, "-o", "-", "-w", "\n%{http_code}",
                            self.base + "/Icons/a17_%d" % first], capture_output=True, timeout=90 * SCALE)
        body, _, code = r.stdout.rpartition(b"\n")
        self.assertEqual(code, b"200", r.stderr)
        self.assertEqual(self.identify(body)[:3], ("PNG", 17, 17))

    def test_spacers_are_transparent_gifs_of_their_size(self):
        for name, size in (("spacer", (1, 1)), ("spacer10", (10, 10)), ("Spacer10x0", (10, 10)), ("spacerx5", (1, 5)),
                           ("spacer999X3", (256, 3))):
            with self.subTest(name):
                status, head, body = self.fetch("/Icons/" + name)
                self.assertEqual(status, 200)
                self.assertRegex(head, r"(?mi)^Content-Type: image/gif\r?$")
                kind, width, height, alpha = self.identify(body, name + ".gif")
                self.assertEqual((kind, width, height), ("GIF",) + size)
                self.assertIn(alpha.lower(), ("true", "blend"))
                # Every pixel is the transparent one: nothing differs from a clear image.
                self.assertEqual(self.differing_pixels(body, self.drawn("xc:none", "%dx%d" % size)), 0)

    def test_icons_as_stored_scaled_and_greyed(self):
        icons = icon_set()
        self.assertGreaterEqual(len(icons), 4)
        for number, stored in sorted(icons.items()):
            with self.subTest(icon=number):
                status, head, body = self.fetch("/Icons/%d" % number)
                self.assertEqual(status, 200)
                self.assertRegex(head, r"(?mi)^Content-Type: image/png\r?$")
                self.assertEqual(self.identify(body)[:3], ("PNG", 16, 16))
                self.assertEqual(self.differing_pixels(body, stored), 0)
        first = min(icons)
        for reference, size in (("d%d" % first, 32), ("i%d" % first, 24), ("a48_%d" % first, 48), ("a999_%d" % first, 256),
                                ("s%d" % first, 16), ("g%d" % first, 16), ("%d,%d" % (first, first + 1), 16)):
            with self.subTest(reference=reference):
                status, _, body = self.fetch("/Icons/" + reference)
                self.assertEqual(status, 200)
                self.assertEqual(self.identify(body)[:3], ("PNG", size, size))
        # Grey: no pixel keeps a colour.
        _, _, body = self.fetch("/Icons/g%d" % first)
        r = subprocess.run(["convert", self.saved(body, "g.png"), "-colorspace", "HSL", "-channel", "G", "-separate",
                            "-format", "%[max]", "info:"], capture_output=True, text=True, timeout=60)
        self.assertEqual(float(r.stdout), 0.0)
        # Old Internet Explorer gets GIF.
        status, head, body = self.fetch("/Icons/%d" % first, "-A", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)")
        self.assertEqual(status, 200)
        self.assertRegex(head, r"(?mi)^Content-Type: image/gif\r?$")
        self.assertEqual(self.identify(body, "old.gif")[0], "GIF")

    def test_swatches_and_gradients(self):
        status, head, body = self.fetch("/__Color/FF0000?Width=10&Height=5")
        self.assertEqual(status, 200)
        self.assertEqual(self.identify(body)[:3], ("PNG", 10, 5))
        self.assertEqual(self.differing_pixels(body, self.drawn("xc:#FF0000", "10x5")), 0)
        _, _, body = self.fetch("/__Color/80FF0000?Width=1000")
        self.assertEqual(self.identify(body)[:3], ("PNG", 256, 1))
        self.assertEqual(self.differing_pixels(body, self.drawn("xc:#FF000080", "256x1")), 0)
        self.assertEqual(self.fetch("/__Color/zz")[0], 404)

        _, _, body = self.fetch("/__Gradient/VG_336699_20_50")
        self.assertEqual(self.identify(body)[:3], ("PNG", 1, 50))
        _, _, body = self.fetch("/__Gradient/x?Top=FFFFFF&Bottom=000000")
        self.assertEqual(self.identify(body)[:3], ("PNG", 100, 75))
        # The top row is white, the bottom one nearly black.
        self.assertEqual(self.differing_pixels(self.crop(body, "100x1+0+0"), self.drawn("xc:white", "100x1")), 0)
        _, _, body = self.fetch("/__Gradient/x?TL=FF0000&TR=FF0000&BL=00FF00&BR=00FF00&Width=3201&Height=2401")
        self.assertEqual(self.identify(body)[:3], ("PNG", 3200, 2400))
        self.assertEqual(self.fetch("/__Gradient/x?Top=FFFFFF")[0], 404)
        status, head, _ = self.fetch("/__Gradient/VG_336699_20_50", "-z", "Sun, 01 Jan 1995 00:00:00 GMT")
        self.assertEqual(status, 304)

    def crop(self, data, geometry):
        out = os.path.join(self.tmp.name, "crop.png")
        subprocess.run(["convert", self.saved(data, "whole.png"), "-crop", geometry, "+repage", "PNG32:" + out],
                       check=True, timeout=60)
        with open(out, "rb") as f:
            return f.read()

    def test_bad_input(self):
        # A 1 KB reference does not fit the request line; one past the reference's own limit is
        # refused by the icon grammar.
        self.assertEqual(self.fetch("/Icons/" + "1" * 1024)[0], 414)
        self.assertEqual(self.fetch("/Icons/" + "1" * 500)[0], 400)
        self.assertEqual(self.fetch("/Icons/" + ",".join(str(i) for i in range(1, 101)))[0], 400)
        # Neither the icon nor its substitute is in the set.
        self.assertEqual(self.fetch("/Icons/9999")[0], 404)
        self.assertEqual(self.fetch("/Icons/$nosuchicon")[0], 404)
        self.assertEqual(self.fetch("/Pictures/nosuch.png")[0], 404)
        self.assertEqual(self.fetch("/Sounds/1")[0], 404)
        self.assertEqual(self.fetch("/Icons/0", "-r", "49-")[0], 416)

    def test_login_challenge_cookies(self):
        jar = os.path.join(self.tmp.name, "jar")
        status, head, body = self.fetch("/__GetChallenge", "-c", jar)
        self.assertEqual(status, 200)
        key = body.decode()
        self.assertRegex(key, r"^\[[0-9a-f]{8}-[0-9a-f]{8}\]$")
        with open(jar) as f:
            self.assertRegex(f.read(), r"mgchallenge\t\[%s\]" % re.escape(key[1:-1]))
        status, head, _ = self.fetch("/__Challenge", "-c", jar)
        self.assertEqual(status, 302)
        location = re.search(r"(?mi)^Location: (\S+)", head).group(1)
        self.assertRegex(location, r"/__Challenge/%5B[0-9a-f]{8}-[0-9a-f]{8}%5D$")
        # Following the redirect within its time: the clear pixel.
        status, _, body = self.fetch(re.sub(r"^https?://[^/]+", "", location), "-b", jar)
        self.assertEqual((status, body), (200, CLEAR_PIXEL))

    def test_browser_shows_every_icon(self):
        icons = sorted(icon_set())
        page = os.path.join(self.tmp.name, "icons.html")
        with open(page, "w") as f:
            f.write("<!DOCTYPE html><html><body>%s</body></html>" % "".join(
                '<img id="i%d" src="http://%s:%d/Icons/%d">' % (n, HOST, self.port, n) for n in icons))
        driver = web_case.browser.driver(tempfile.mkdtemp(dir=self.tmp.name),
                                         ["--host-resolver-rules=MAP %s 127.0.0.1" % HOST], load_timeout=60 * SCALE)
        self.addCleanup(driver.quit)
        driver.get("file://" + page)
        sizes = driver.execute_script(
            "return Array.from(document.images).map(i => [i.id, i.complete, i.naturalWidth, i.naturalHeight]);")
        self.assertEqual(sizes, [["i%d" % n, True, 16, 16] for n in icons])


if __name__ == "__main__":
    unittest.main()
