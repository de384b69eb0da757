#!/usr/bin/python3
"""Writes the seed lines of the demo users' profile pictures: a small JPEG (50 x 67 pixels) per
user, drawn with Pillow from the user's name, as the data fork of the picture item, in hexadecimal.

    /usr/bin/python3 coresrv/tools/profile_pictures.py alice:30004 bob:30014 ...

prints one "data <object> 12 hex <bytes>" line for each user:object pair. The pictures are made
the same way every time (fixed colours, no time stamps), so the seed does not change when they
are made again.
"""
import hashlib
import io
import sys

from PIL import Image, ImageDraw


def picture(name):
    digest = hashlib.sha1(name.encode("utf-8")).digest()
    background = (digest[0], digest[1], digest[2])
    image = Image.new("RGB", (50, 67), background)
    draw = ImageDraw.Draw(image)
    draw.ellipse((10, 8, 40, 38), fill=(240, 220, 200))
    draw.rectangle((8, 42, 42, 66), fill=(digest[3], digest[4], digest[5]))
    draw.text((4, 52), name[:6], fill=(255, 255, 255))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=70, optimize=True)
    return out.getvalue()


def main(pairs):
    for pair in pairs:
        name, _, number = pair.partition(":")
        if not name or not number.isdigit():
            sys.exit("usage: profile_pictures.py user:object ...")
        print("data %s 12 hex %s" % (number, picture(name).hex()))


if __name__ == "__main__":
    main(sys.argv[1:])
