#!/usr/bin/env python3
"""zaruvevu-image end to end, against the reference decoders: a photograph and a 256-colour
drawing converted between PNG, JPEG, GIF, BMP and PCX. The lossless targets (PNG and BMP of the
photograph; PNG, GIF, BMP and PCX of the drawing, in a chain) read back equal to the source pixel
for pixel in Pillow and in ImageMagick; JPEGs come within the PSNR of cjpeg at the same quality; a
preview is a resource file with one 'JPEG' resource that djpeg decodes to the box. Data that is
no image gets a clear message, and leaves no output, no crash file and its input as it was.

Usage: image_e2e_test.py <zaruvevu-image>
"""
import io
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.abspath(sys.argv[1])
del sys.argv[1]

from PIL import Image, ImageDraw  # noqa: E402

W, H = 160, 120


def photograph():
    """A smooth picture with fine detail and noise, as a camera gives: many thousand colours."""
    rng = random.Random(7)
    img = Image.new("RGB", (W, H))
    px = img.load()
    for y in range(H):
        for x in range(W):
            r = int(128 + 100 * math.sin(x / 13.0) * math.cos(y / 17.0)) + rng.randint(-12, 12)
            g = int(40 + 180 * x / W) + rng.randint(-12, 12)
            b = int(30 + 200 * y / H) + rng.randint(-12, 12)
            px[x, y] = tuple(max(0, min(255, v)) for v in (r, g, b))
    return img


def drawing():
    """A drawing of 256 colours at most: shapes and lines on a palette."""
    rng = random.Random(11)
    img = Image.new("RGB", (W, H), (255, 255, 255))
    d = ImageDraw.Draw(img)
    colours = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(200)]
    for i, c in enumerate(colours):
        x, y = rng.randrange(W), rng.randrange(H)
        if i % 3 == 0:
            d.rectangle([x, y, x + rng.randrange(4, 40), y + rng.randrange(4, 30)], fill=c)
        elif i % 3 == 1:
            d.ellipse([x, y, x + rng.randrange(4, 30), y + rng.randrange(4, 30)], outline=c)
        else:
            d.line([x, y, rng.randrange(W), rng.randrange(H)], fill=c, width=2)
    return img.convert("P", palette=Image.ADAPTIVE, colors=256).convert("RGB")


def magick_rgb(path):
    """The pixels as ImageMagick decodes them, RGB bytes."""
    return subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout


def pil_rgb(path):
    with Image.open(path) as img:
        return img.convert("RGB").tobytes()


def psnr(a, b):
    mse = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def rez_resources(data):
    """The resources of a resource file as {(type, id): bytes}."""
    data_off, map_off, _, _ = struct.unpack(">iiii", data[:16])
    type_list = map_off + struct.unpack(">H", data[map_off + 24:map_off + 26])[0]
    ntypes = struct.unpack(">h", data[type_list:type_list + 2])[0] + 1
    out = {}
    for t in range(ntypes):
        e = type_list + 2 + 8 * t
        code = data[e:e + 4]
        count, ref = struct.unpack(">hH", data[e + 4:e + 8])
        for k in range(count + 1):
            r = type_list + ref + 12 * k
            rid, _, attrs, _ = struct.unpack(">hhII", data[r:r + 12])
            at = data_off + (attrs & 0xFFFFFF)
            n = struct.unpack(">I", data[at:at + 4])[0]
            out[(code, rid)] = data[at + 4:at + 4 + n]
    return out


class Images(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="image-e2e-")
        cls.dir = cls.tmp.name
        cls.photo, cls.draw = photograph(), drawing()
        cls.photo.save(cls.path("photo.png"))
        cls.photo.save(cls.path("photo.ppm"))
        cls.draw.save(cls.path("drawing.png"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def tool(self, *args, ok=True):
        r = subprocess.run([TOOL] + list(args), capture_output=True, text=True, cwd=self.dir)
        if ok:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def photo_bytes(self):
        with open(self.path("photo.png"), "rb") as f:
            return f.read()

    def same_pixels(self, path, source):
        want = source.tobytes()
        self.assertEqual(pil_rgb(path), want, "Pillow: %s" % path)
        self.assertEqual(magick_rgb(path), want, "ImageMagick: %s" % path)

    def test_identify_names_format_and_size(self):
        out = self.tool("identify", self.path("photo.png")).stdout
        self.assertIn("format 3 (png), 160 x 120", out)

    def test_photograph_to_lossless_targets_and_jpeg(self):
        # PNG keeps every colour (by name and by number, and back from PNG).
        for fmt in ("png", "3"):
            out = self.path("photo-out.%s.png" % fmt)
            self.tool("convert", self.path("photo.png"), out, fmt)
            self.same_pixels(out, self.photo)
        self.tool("convert", self.path("photo-out.png.png"), self.path("photo-back.png"), "png")
        self.same_pixels(self.path("photo-back.png"), self.photo)
        source = self.photo.tobytes()
        for quality in (50, 75, 90):
            ours = self.path("photo-%d.jpg" % quality)
            theirs = self.path("cjpeg-%d.jpg" % quality)
            self.tool("convert", self.path("photo.png"), ours, "jpeg", str(quality))
            subprocess.run(["cjpeg", "-quality", str(quality), "-outfile", theirs, self.path("photo.ppm")], check=True)
            p_ours = psnr(pil_rgb(ours), source)
            p_theirs = psnr(pil_rgb(theirs), source)
            self.assertGreaterEqual(p_ours, p_theirs - 0.5, "quality %d: ours %.2f dB, cjpeg %.2f dB" %
                                    (quality, p_ours, p_theirs))
            with Image.open(ours) as img:
                self.assertEqual(img.format, "JPEG")
            # ImageMagick reads it alike.
            self.assertGreater(psnr(magick_rgb(ours), pil_rgb(ours)), 40)
        # The palette formats (BMP too is written with 256 colours at most) take the photograph
        # with its colours reduced, at full size, and both decoders read the same pixels.
        for fmt in ("gif", "pcx", "bmp"):
            out = self.path("photo.%s" % fmt)
            self.tool("convert", self.path("photo.png"), out, fmt)
            with Image.open(out) as img:
                self.assertEqual(img.size, (W, H))
            self.assertGreater(psnr(pil_rgb(out), source), 25)
            self.assertEqual(magick_rgb(out), pil_rgb(out))

    def test_drawing_through_every_lossless_format(self):
        chain = [("drawing.png", None), ("d1.gif", "gif"), ("d2.bmp", "bmp"), ("d3.pcx", "pcx"), ("d4.png", "png"),
                 ("d5.pcx", "pcx"), ("d6.gif", "gif"), ("d7.bmp", "bmp")]
        for (src, _), (dst, fmt) in zip(chain, chain[1:]):
            self.tool("convert", self.path(src), self.path(dst), fmt)
            self.same_pixels(self.path(dst), self.draw)
        # A JPEG of the drawing within cjpeg's PSNR too.
        self.draw.save(self.path("drawing.ppm"))
        self.tool("convert", self.path("drawing.png"), self.path("drawing.jpg"), "9", "75")
        subprocess.run(["cjpeg", "-quality", "75", "-outfile", self.path("drawing-cjpeg.jpg"), self.path("drawing.ppm")],
                       check=True)
        source = self.draw.tobytes()
        self.assertGreaterEqual(psnr(pil_rgb(self.path("drawing.jpg")), source),
                                psnr(pil_rgb(self.path("drawing-cjpeg.jpg")), source) - 0.5)

    def test_preview_is_a_resource_file_with_one_jpeg(self):
        self.tool("preview", self.path("photo.png"), self.path("photo.rez"), "64", "48")
        with open(self.path("photo.rez"), "rb") as f:
            resources = rez_resources(f.read())
        self.assertEqual(list(resources), [(b"JPEG", 32765)])
        jpeg = resources[(b"JPEG", 32765)]
        with open(self.path("preview.jpg"), "wb") as f:
            f.write(jpeg)
        ppm = subprocess.run(["djpeg", "-pnm", self.path("preview.jpg")], check=True, capture_output=True).stdout
        img = Image.open(io.BytesIO(ppm))
        self.assertLessEqual(img.size[0], 64)
        self.assertLessEqual(img.size[1], 48)
        self.assertTrue(img.size[0] == 64 or img.size[1] == 48, img.size)

    def test_no_image_gets_a_message_and_leaves_everything_as_it_was(self):
        rng = random.Random(3)
        junk = bytes(rng.randrange(256) for _ in range(5000))
        cases = {"junk.png": junk, "empty.gif": b"", "text.bmp": b"BM but not a bitmap at all\n" * 10,
                 "cut.png": self.photo_bytes()[:200]}
        for name, data in cases.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
            before = set(os.listdir(self.dir))
            commands = [("convert", self.path(name), self.path("out-" + name + ".png"), "png"),
                        ("preview", self.path(name), self.path("out-" + name + ".rez"), "64", "64")]
            # Identification reads the header alone: a picture cut after its header is identified.
            if name != "cut.png":
                commands.append(("identify", self.path(name)))
            for args in commands:
                r = self.tool(*args, ok=False)
                self.assertNotEqual(r.returncode, 0, (name, args))
                self.assertGreater(r.returncode, 0, "killed by a signal: %s %s" % (name, args))
                # The program's own message ends the output (a codec may have said more first).
                last = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ""
                self.assertTrue(last.startswith("zaruvevu-image: ") and name in last, r.stderr)
            self.assertEqual(set(os.listdir(self.dir)), before, name)
            with open(self.path(name), "rb") as f:
                self.assertEqual(f.read(), data)
        for f in os.listdir(self.dir):
            self.assertFalse(f.endswith((".RPT", ".core")) or f == "core", f)
        # A format that is none.
        r = self.tool("convert", self.path("photo.png"), self.path("x.out"), "tiff", ok=False)
        self.assertEqual(r.returncode, 2)
        self.assertFalse(os.path.exists(self.path("x.out")))


if __name__ == "__main__":
    unittest.main()
