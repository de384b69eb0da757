#!/usr/bin/env python3
"""GIF files checked against and made by the outside tools.

  gif_peers.py check FILE.gif FILE.idx ...
      Each .idx holds what the writer meant: width and height (32-bit little-endian), the pixel
      indexes row by row, then 768 palette bytes. Every GIF must pass giftext, Pillow must read the
      same indexes with the same colours for them (or, when it reads a grey palette as an L image,
      the same grey levels), and ImageMagick must read the same colour table at every used index and the
      same colours, which gives the same indexes when the used colours differ. Prints one line per
      failure; the exit status is the number of failures.

  gif_peers.py make DIR
      Writes GIFs made by Pillow and ImageMagick into DIR, each NAME.gif beside NAME.rgb (the first
      frame as Pillow decodes it, red, green, blue row by row, after the width and height as above)
      and NAME.tr (the transparent index Pillow reports, -1 for none), and prints the names.
"""

import os
import re
import struct
import subprocess
import sys

from PIL import Image, ImageDraw


def magick_rgb(path):
    out = subprocess.run(["convert", path + "[0]", "-depth", "8", "rgb:-"], capture_output=True,
                         env=dict(os.environ, MAGICK_THREAD_LIMIT="1"))
    return out.stdout if out.returncode == 0 else None


def magick_colormap(path):
    """The colour table ImageMagick reads from the file's first image, in its order, or None."""
    out = subprocess.run(["identify", "-verbose", path + "[0]"], capture_output=True, text=True,
                         env=dict(os.environ, MAGICK_THREAD_LIMIT="1"))
    if out.returncode != 0:
        return None
    table, inside = [], False
    for line in out.stdout.splitlines():
        if line.strip() == "Colormap:":
            inside = True
            continue
        if inside:
            m = re.match(r"\s*(\d+): \(\s*(\d+),\s*(\d+),\s*(\d+)", line)
            if not m:
                break
            if int(m.group(1)) != len(table):
                return None
            table.append(bytes(int(m.group(k)) for k in (2, 3, 4)))
    return table


def check(pairs):
    failures = 0
    for gif, idx in pairs:
        with open(idx, "rb") as f:
            raw = f.read()
        w, h = struct.unpack("<II", raw[:8])
        want = raw[8:8 + w * h]
        pal = raw[8 + w * h:8 + w * h + 768]
        rgb = bytes(c for i in want for c in pal[3 * i:3 * i + 3])
        text = subprocess.run(["giftext", gif], capture_output=True, text=True)
        if text.returncode != 0 or "Image #1" not in text.stdout:
            print(f"{gif}: giftext fails: {text.stderr.strip()[:200]}")
            failures += 1
            continue
        im = Image.open(gif)
        if im.size != (w, h):
            print(f"{gif}: Pillow reads size {im.size}, want {(w, h)}")
            failures += 1
            continue
        if im.mode == "P":
            got = im.tobytes()
            ppal = im.getpalette() or []
            ppal = bytes(ppal) + bytes(768 - len(ppal))
            if got != want:
                print(f"{gif}: Pillow reads other indexes")
                failures += 1
                continue
            used = set(want)
            if any(ppal[3 * i:3 * i + 3] != pal[3 * i:3 * i + 3] for i in used):
                print(f"{gif}: Pillow reads another palette")
                failures += 1
                continue
        elif im.convert("RGB").tobytes() != rgb:
            print(f"{gif}: Pillow ({im.mode}) reads other colours")
            failures += 1
            continue
        if magick_rgb(gif) != rgb:
            print(f"{gif}: ImageMagick reads other colours")
            failures += 1
            continue
        # ImageMagick's indexes: its colour table must hold each used index's colour at that index;
        # with the colours of every pixel equal as well, and the used colours told apart by the
        # table, each pixel's index is the one written.
        table = magick_colormap(gif)
        used = sorted(set(want))
        if table is None or any(i >= len(table) or table[i] != pal[3 * i:3 * i + 3] for i in used):
            print(f"{gif}: ImageMagick reads another colour table")
            failures += 1
            continue
        if len({pal[3 * i:3 * i + 3] for i in used}) != len(used):
            print(f"{gif}: two used indexes share a colour, so ImageMagick's indexes cannot be told")
            failures += 1
    return failures


def save_pair(folder, name, im, **kw):
    path = os.path.join(folder, name + ".gif")
    im.save(path, **kw)
    decoded = Image.open(path)
    with open(os.path.join(folder, name + ".rgb"), "wb") as f:
        f.write(struct.pack("<II", *decoded.size) + decoded.convert("RGB").tobytes())
    with open(os.path.join(folder, name + ".tr"), "w") as f:
        f.write(str(decoded.info.get("transparency", -1)))
    print(name)


def magick_pair(folder, name, *args):
    path = os.path.join(folder, name + ".gif")
    subprocess.run(["convert", *args, path], check=True, env=dict(os.environ, MAGICK_THREAD_LIMIT="1"))
    decoded = Image.open(path)
    with open(os.path.join(folder, name + ".rgb"), "wb") as f:
        f.write(struct.pack("<II", *decoded.size) + decoded.convert("RGB").tobytes())
    with open(os.path.join(folder, name + ".tr"), "w") as f:
        f.write(str(decoded.info.get("transparency", -1)))
    print(name)


def picture(w, h, colours):
    im = Image.new("P", (w, h))
    im.putpalette([(i * 37) % 256 for i in range(768)])
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x // 3) * 7 + y * 5 + (x * y) % 11) % colours
    return im


def make(folder):
    save_pair(folder, "pil_interlaced", picture(61, 47, 256), interlace=True)
    save_pair(folder, "pil_plain", picture(33, 20, 16), interlace=False)
    save_pair(folder, "pil_transparent", picture(40, 30, 64), transparency=5)
    save_pair(folder, "pil_tiny", picture(1, 1, 2))
    save_pair(folder, "pil_interlaced_3rows", picture(9, 3, 8), interlace=True)
    rgb = Image.new("RGB", (50, 40), (10, 200, 30))
    ImageDraw.Draw(rgb).ellipse((5, 5, 45, 35), fill=(250, 20, 90))
    frames = [picture(30, 20, 32), picture(30, 20, 4).transpose(Image.FLIP_LEFT_RIGHT)]
    save_pair(folder, "pil_animated", frames[0], save_all=True, append_images=frames[1:], duration=100)
    save_pair(folder, "pil_rgb", rgb)
    magick_pair(folder, "im_rose", "rose:", "-colors", "200")
    magick_pair(folder, "im_interlaced", "rose:", "-colors", "256", "-interlace", "GIF")
    magick_pair(folder, "im_transparent", "-size", "40x30", "xc:red", "-fill", "blue", "-draw",
                "rectangle 5,5 20,20", "-transparent", "red")
    magick_pair(folder, "im_mono", "-size", "50x30", "pattern:checkerboard", "-monochrome")
    magick_pair(folder, "im_animated", "-delay", "10", "-size", "20x16", "xc:green", "-size", "20x16",
                "xc:yellow", "-loop", "0")
    magick_pair(folder, "im_gradient", "-size", "64x48", "gradient:navy-orange", "-colors", "100")
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "check":
        args = sys.argv[2:]
        return check(list(zip(args[0::2], args[1::2])))
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        return make(sys.argv[2])
    print(__doc__)
    return 100


if __name__ == "__main__":
    sys.exit(main())
