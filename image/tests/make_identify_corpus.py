#!/usr/bin/env python3
"""Writes a corpus of images made by ImageMagick and Pillow into a folder, and beside it
manifest.txt: one line per image and page, "file|format|page|width|height|colours|table", where
format, width, height and colours are what ImageMagick's identify says of the file (colours: the
number of colour-map entries, 0 for an image without a colour map), and table is 1 when the file
stores a colour table. ImageMagick gives grey PNG and JPEG images, which store none, a colour map
of grey levels of its own; table tells those apart (Pillow reads a PNG with a PLTE chunk as a
palette image, and a JPEG never has a table).

Usage: make_identify_corpus.py FOLDER
"""

import os
import re
import struct
import subprocess
import sys

from PIL import Image

CONVERT = "/usr/bin/convert"
# One thread each: the files are tiny, and the tests share the machine.
os.environ["MAGICK_THREAD_LIMIT"] = "1"
IDENTIFY = "/usr/bin/identify"


def magick(folder, name, *args, coder=""):
    target = os.path.join(folder, name)
    subprocess.run([CONVERT, *args, f"{coder}:{target}" if coder else target], check=True)
    return name


def pillow(folder):
    names = []
    # A palette image of 16 colours, an RGB gradient, a one-bit pattern, a grey ramp.
    pal = Image.new("P", (37, 23))
    pal.putpalette([c for i in range(16) for c in (i * 16, 255 - i * 16, (i * 53) % 256)])
    pal.putdata([(x + y) % 16 for y in range(23) for x in range(37)])
    rgb = Image.new("RGB", (64, 40))
    rgb.putdata([(x * 4, y * 6, (x * y) % 256) for y in range(40) for x in range(64)])
    mono = Image.new("1", (45, 17))
    mono.putdata([255 if (x // 3 + y) % 2 else 0 for y in range(17) for x in range(45)])
    grey = Image.new("L", (50, 30))
    grey.putdata([(x * 5) % 256 for y in range(30) for x in range(50)])
    for img, tag in ((pal, "pal"), (rgb, "rgb"), (mono, "mono"), (grey, "grey")):
        for ext in ("gif", "png", "bmp", "pcx", "jpg"):
            if ext == "jpg" and img.mode in ("P", "1"):
                continue
            if ext == "gif" and img.mode == "RGB":
                continue
            name = f"pil_{tag}.{ext}"
            img.save(os.path.join(folder, name))
            names.append(name)
    # A JPEG whose first segment is Exif instead of JFIF.
    with open(os.path.join(folder, "pil_rgb.jpg"), "rb") as f:
        data = f.read()
    assert data[2:4] == b"\xff\xe0"
    app0_end = 4 + struct.unpack(">H", data[4:6])[0]
    tiff = b"II*\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    exif = b"Exif\x00\x00" + tiff
    app1 = b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif
    with open(os.path.join(folder, "pil_exif.jpg"), "wb") as f:
        f.write(data[:2] + app1 + data[app0_end:])
    names.append("pil_exif.jpg")
    return names


def imagemagick(folder):
    m = lambda name, *args, coder="": magick(folder, name, *args, coder=coder)
    return [
        m("im_rose.gif", "rose:", "-colors", "100"),
        m("im_mono.gif", "-size", "50x30", "pattern:checkerboard", "-monochrome"),
        m("im_interlaced.gif", "rose:", "-colors", "256", "-interlace", "GIF"),
        m("im_pal.png", "rose:", "-colors", "100", coder="PNG8"),
        m("im_rgb.png", "rose:", coder="PNG24"),
        m("im_rgba.png", "rose:", "-alpha", "set", coder="PNG32"),
        m("im_deep.png", "rose:", "-depth", "16", coder="PNG48"),
        m("im_pal.bmp", "rose:", "-colors", "100", coder="BMP3"),
        m("im_rgb.bmp", "rose:", "-type", "TrueColor", coder="BMP3"),
        m("im_mono.bmp", "-size", "33x9", "pattern:gray50", "-monochrome", coder="BMP3"),
        m("im_os2.bmp", "rose:", "-colors", "16", coder="BMP2"),
        m("im_rose.pct", "rose:", coder="PICT"),
        m("im_pal.pcx", "rose:", "-colors", "100"),
        m("im_rgb.pcx", "rose:", "-type", "TrueColor"),
        m("im_mono.pcx", "-size", "41x13", "pattern:checkerboard", "-monochrome"),
        m("im_rose.jpg", "rose:"),
        m("im_grey.jpg", "rose:", "-colorspace", "Gray"),
        m("im_pages.dcx", "rose:", "(", "-size", "23x17", "pattern:checkerboard", "-monochrome", ")"),
    ]


def identify(path):
    """(format, width, height, colours) of every page, as identify -verbose tells them."""
    out = subprocess.run([IDENTIFY, "-verbose", path], check=True, capture_output=True, text=True).stdout
    pages = []
    for section in re.split(r"^Image:", out, flags=re.M)[1:]:
        fmt = re.search(r"^\s+Format: (\S+)", section, re.M).group(1)
        w, h = re.search(r"^\s+Geometry: (\d+)x(\d+)", section, re.M).groups()
        cm = re.search(r"^\s+Colormap entries: (\d+)", section, re.M)
        pages.append((fmt, int(w), int(h), int(cm.group(1)) if cm else 0))
    return pages


def stores_table(path, fmt):
    if fmt == "JPEG":
        return False
    if fmt == "PNG":
        return Image.open(path).mode == "P"
    return True


def main():
    folder = sys.argv[1]
    names = imagemagick(folder) + pillow(folder)
    with open(os.path.join(folder, "manifest.txt"), "w") as f:
        for name in names:
            path = os.path.join(folder, name)
            for page, (fmt, w, h, colours) in enumerate(identify(path)):
                f.write(f"{name}|{fmt}|{page}|{w}|{h}|{colours}|{int(stores_table(path, fmt))}\n")


if __name__ == "__main__":
    main()
