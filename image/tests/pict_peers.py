#!/usr/bin/env python3
"""PICT pictures made by the outside tools (netpbm's ppmtopict, ImageMagick) for the PICT reader.

  pict_peers.py make DIR
      Writes NAME.pict files into DIR, each beside NAME.pict.rgb: the picture it holds (width and
      height as 32-bit little-endian, then red, green, blue row by row), and prints the names.
      The pictures keep every colour of their input, so the input is what they hold, and
      ImageMagick's decoding must equal it (a mismatch is printed to stderr and fails the run);
      only the one-bit picture, whose colours ImageMagick chooses, is taken as ImageMagick reads it.
      ImageMagick packs rows under 8 bytes but reads such rows unpacked, as QuickDraw stores them:
      for those two pictures its decoding is not compared.
"""

import os
import struct
import subprocess
import sys

from PIL import Image, ImageDraw

ENV = dict(os.environ, MAGICK_THREAD_LIMIT="1")
CONVERT = "/usr/bin/convert"


def picture(w, h):
    im = Image.new("RGB", (w, h), (240, 240, 16))
    d = ImageDraw.Draw(im)
    d.rectangle((w // 10, h // 8, w // 2, h * 2 // 3), fill=(200, 30, 90))
    d.ellipse((w // 4, h // 5, w - 2, h - 1), fill=(16, 120, 248))
    d.rectangle((0, 0, 0, h - 1), fill=(255, 255, 255))
    for x in range(w):
        im.putpixel((x, h - 1), (x * 7 % 256, 255 - x * 5 % 256, 64))
    return im


def decode(path):
    """ImageMagick's reading of a PICT as (width, height, rgb bytes)."""
    out = subprocess.run([CONVERT, "pict:" + path, "-depth", "8", "ppm:-"], check=True, capture_output=True,
                         env=ENV).stdout
    ppm = path + ".im.ppm"
    with open(ppm, "wb") as f:
        f.write(out)
    im = Image.open(ppm).convert("RGB")
    return im.size[0], im.size[1], im.tobytes()


def make(folder):
    names = []
    failures = 0

    def keep(name, source=None, compare=True):
        nonlocal failures
        path = os.path.join(folder, name)
        w, h, rgb = decode(path)
        if source is not None:
            if compare and (source.size != (w, h) or source.tobytes() != rgb):
                print(f"{name}: ImageMagick does not read the input's colours back", file=sys.stderr)
                failures += 1
            w, h, rgb = source.size[0], source.size[1], source.tobytes()
        with open(path + ".rgb", "wb") as f:
            f.write(struct.pack("<II", w, h) + rgb)
        names.append(name)

    # netpbm (8 pixels wide at least): 8-bit PackBitsRect, rows over 250 bytes with a
    # 2-byte count; a 2-colour picture.
    for w, h, colours in [(37, 23, 200), (8, 4, 16), (300, 6, 100), (64, 9, 2)]:
        src = picture(w, h).quantize(colours).convert("RGB")
        ppm = os.path.join(folder, f"nb_{w}x{h}.ppm")
        src.save(ppm)
        name = f"nb_{w}x{h}.pict"
        with open(ppm, "rb") as inp, open(os.path.join(folder, name), "wb") as out:
            subprocess.run(["ppmtopict"], stdin=inp, stdout=out, stderr=subprocess.DEVNULL, check=True)
        keep(name, src)
    # ImageMagick: 32-bit DirectBitsRect (rows over 250 bytes, and rows under 8 bytes, which it
    # packs too) and its palette and one-bit pictures. The palette pictures start from colours
    # of 8 bits (ImageMagick's own reduction makes 16-bit colours, whose low bytes QuickDraw's
    # readers drop).
    for w, h, colours, args, tag in [(37, 23, 0, [], "direct"), (300, 5, 0, [], "direct"), (1, 6, 0, [], "direct"),
                                      (40, 11, 16, ["-type", "Palette"], "pal16"),
                                      (40, 11, 200, ["-type", "Palette"], "pal200"),
                                      (5, 4, 16, ["-type", "Palette"], "pal16"),
                                      (33, 8, 0, ["-monochrome"], "mono")]:
        ppm = os.path.join(folder, f"im_{w}x{h}.ppm")
        src = picture(w, h).convert("RGB")
        if colours:
            src = src.quantize(colours).convert("RGB")
        src.save(ppm)
        name = f"im_{tag}_{w}x{h}.pict"
        subprocess.run([CONVERT, ppm, *args, "PICT:" + os.path.join(folder, name)], check=True, env=ENV)
        row_bytes = w * 4 if not colours else w
        keep(name, None if tag == "mono" else src, compare=row_bytes >= 8)
    for n in names:
        print(n)
    return failures


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        return make(sys.argv[2])
    print(__doc__)
    return 100


if __name__ == "__main__":
    sys.exit(main())
