#!/usr/bin/env python3
"""BMP, PCX and DCX files made by and checked with the outside tools (netpbm, ImageMagick, Pillow).

  bmp_pcx_peers.py make DIR
      Writes BMPs and PCXs of every bit count the tools write, and a DCX, into DIR: each NAME.bmp,
      NAME.pcx or NAME.dcx beside NAME.bmp.rgb (and so on) (the picture as Pillow decodes it: width and height as
      32-bit little-endian, then red, green, blue row by row), and prints the names.

  bmp_pcx_peers.py check FILE RGB ...
      Every FILE must decode in netpbm (bmptopnm or pcxtoppm), ImageMagick and Pillow to the
      colours of RGB (same layout as above); ImageMagick is left out for files named *_mono.pcx. Prints one line per failure; the exit status is the
      number of failures.
"""

import os
import struct
import subprocess
import sys

from PIL import Image, ImageDraw

ENV = dict(os.environ, MAGICK_THREAD_LIMIT="1")


def run(args, **kw):
    return subprocess.run(args, check=True, env=ENV, **kw)


def rgb_dump(im):
    return struct.pack("<II", *im.size) + im.convert("RGB").tobytes()


def picture(w=37, h=23):
    im = Image.new("RGB", (w, h), (240, 240, 16))
    d = ImageDraw.Draw(im)
    d.rectangle((3, 2, 20, 15), fill=(200, 30, 90))
    d.ellipse((10, 5, 35, 22), fill=(16, 120, 248))
    for x in range(w):
        im.putpixel((x, h - 1), (x * 7 % 256, 255 - x * 5 % 256, 64))
    return im


def make(folder):
    names = []
    src = picture()
    ppm = os.path.join(folder, "src.ppm")
    src.save(ppm)
    pal16 = src.quantize(16)
    pal256 = src.quantize(200)
    mono = src.convert("1")
    pbm = os.path.join(folder, "mono.pbm")
    mono.save(pbm)
    ppm16 = os.path.join(folder, "src16.ppm")
    pal16.convert("RGB").save(ppm16)

    def keep(name):
        path = os.path.join(folder, name)
        with open(path + ".rgb", "wb") as f:
            f.write(rgb_dump(Image.open(path)))
        names.append(name)

    def tool(name, args, stdin_path=None):
        path = os.path.join(folder, name)
        with open(path, "wb") as out:
            if stdin_path:
                with open(stdin_path, "rb") as inp:
                    run(args, stdin=inp, stdout=out)
            else:
                run(args, stdout=out)
        keep(name)

    # netpbm
    tool("nb_1.bmp", ["ppmtobmp", "-bpp", "1"], pbm)
    tool("nb_4.bmp", ["ppmtobmp", "-bpp", "4"], ppm16)
    tool("nb_8.bmp", ["ppmtobmp", "-bpp", "8"], ppm16)
    tool("nb_24.bmp", ["ppmtobmp", "-bpp", "24"], ppm)
    tool("nb_os2_24.bmp", ["ppmtobmp", "-os2", "-bpp", "24"], ppm)
    tool("nb_os2_4.bmp", ["ppmtobmp", "-os2", "-bpp", "4"], ppm16)
    tool("nb_8.pcx", ["ppmtopcx", "-8bit"], ppm16)
    tool("nb_24.pcx", ["ppmtopcx", "-24bit"], ppm)
    tool("nb_16.pcx", ["ppmtopcx"], ppm16)
    tool("nb_mono.pcx", ["ppmtopcx"], pbm)
    # ImageMagick
    for name, args in [
        ("im_1.bmp", [ppm, "-monochrome", "BMP3:"]),
        ("im_4.bmp", [ppm16, "-type", "Palette", "-colors", "16", "BMP3:"]),
        ("im_8.bmp", [ppm, "-type", "Palette", "-colors", "200", "BMP3:"]),
        ("im_24.bmp", [ppm, "BMP3:"]),
        ("im_24v5.bmp", [ppm, "BMP:"]),
        ("im_32.bmp", [ppm, "-alpha", "on", "-channel", "A", "-evaluate", "set", "100%", "-define",
                       "bmp:format=bmp4", "BMP:"]),
        ("im_565.bmp", [ppm, "-define", "bmp:subtype=RGB565", "BMP:"]),
        ("im_555.bmp", [ppm, "-define", "bmp:subtype=RGB555", "BMP:"]),
        ("im_8.pcx", [ppm, "-type", "Palette", "-colors", "200", "PCX:"]),
        ("im_24.pcx", [ppm, "PCX:"]),
        ("im_mono.pcx", [ppm, "-monochrome", "PCX:"]),
    ]:
        path = os.path.join(folder, name)
        run(["convert", *args[:-1], args[-1] + path])
        keep(name)
    # Pillow
    for name, im in [("pil_1.bmp", mono), ("pil_8.bmp", pal256), ("pil_24.bmp", src),
                     ("pil_32.bmp", src.convert("RGBA")), ("pil_l.bmp", src.convert("L")),
                     ("pil_1.pcx", mono), ("pil_8.pcx", pal256), ("pil_24.pcx", src),
                     ("pil_l.pcx", src.convert("L"))]:
        im.save(os.path.join(folder, name))
        keep(name)
    # A DCX of three pages from ImageMagick (page 1 is the second picture).
    other = os.path.join(folder, "other.ppm")
    picture(20, 30).transpose(Image.FLIP_LEFT_RIGHT).save(other)
    path = os.path.join(folder, "im.dcx")
    run(["convert", ppm16, other, ppm16, "-type", "Palette", "DCX:" + path])
    with open(path + ".rgb", "wb") as f:
        f.write(rgb_dump(Image.open(other)))
    names.append("im.dcx")
    for n in names:
        print(n)
    return 0


def netpbm(path):
    tool = "bmptopnm" if path.endswith(".bmp") else "pcxtoppm"
    out = subprocess.run([tool, path], capture_output=True)
    if out.returncode != 0:
        return None
    ppm = os.path.join(os.path.dirname(path), "netpbm.pnm")
    with open(ppm, "wb") as f:
        f.write(out.stdout)
    return Image.open(ppm).convert("RGB").tobytes()


def check(pairs):
    failures = 0
    for path, raw in pairs:
        with open(raw, "rb") as f:
            want = f.read()[8:]
        got = {
            "Pillow": Image.open(path).convert("RGB").tobytes(),
            "ImageMagick": subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True,
                                          env=ENV).stdout,
            "netpbm": netpbm(path),
        }
        if path.endswith("_mono.pcx"):
            # ImageMagick shows every one-bit PCX with black and white swapped (Pillow's own too).
            del got["ImageMagick"]
        for tool, pixels in got.items():
            if pixels != want:
                print(f"{path}: {tool} reads other colours")
                failures += 1
    return failures


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        return make(sys.argv[2])
    if len(sys.argv) >= 2 and sys.argv[1] == "check":
        args = sys.argv[2:]
        return check(list(zip(args[0::2], args[1::2])))
    print(__doc__)
    return 100


if __name__ == "__main__":
    sys.exit(main())
