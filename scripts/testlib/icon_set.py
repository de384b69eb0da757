"""The program's icon set as its source stores it, and the built-in clear pixel: what the icon
paths (/Icons/0, /Icons/<number>) must send, read from the source, not from the gateway."""
import os
import re

ICONS_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "http", "resources", "lang",
                            "icons.zrs")
# The clear pixel as the byte list of its format: header, screen, colour table, graphic control
# extension (transparent index 2), image descriptor, image data, trailer.
CLEAR_PIXEL = (b"GIF89a" + bytes.fromhex("01000100" "91ff00" "ffffff" "000000" "c0c0c0" "000000"
                                         "21f90401000002" "00" "2c0000000001000100" "40" "0202540100" "3b"))


def icon_set():
    """The icons of the program's icon set as stored: number -> PNG bytes, read from the source."""
    with open(ICONS_SOURCE, encoding="utf-8") as f:
        text = f.read()
    icons = {}
    for m in re.finditer(r"resource 'PNGi' (-?\d+)[^{]*\{\s*hex \"([0-9a-fA-F\s]+)\"", text):
        icons[int(m.group(1))] = bytes.fromhex("".join(m.group(2).split()))
    return icons
