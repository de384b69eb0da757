#!/usr/bin/env python3
"""Checks PNG files against raw RGBA dumps: each argument pair is "file.png file.rgba". Every PNG
must pass pngcheck, and Pillow must read it back, as RGBA, equal to the dump byte for byte.
Prints one line per failure; the exit status is the number of failures."""

import subprocess
import sys

from PIL import Image


def main():
    args = sys.argv[1:]
    failures = 0
    for png, raw in zip(args[0::2], args[1::2]):
        check = subprocess.run(["pngcheck", "-q", png], capture_output=True, text=True)
        if check.returncode != 0:
            print(f"{png}: pngcheck: {check.stdout.strip()} {check.stderr.strip()}")
            failures += 1
            continue
        with open(raw, "rb") as f:
            want = f.read()
        got = Image.open(png).convert("RGBA").tobytes()
        if got != want:
            diff = next(i for i in range(min(len(got), len(want))) if got[i] != want[i]) if len(got) == len(want) else -1
            print(f"{png}: Pillow reads other pixels (sizes {len(got)} and {len(want)}, first difference at {diff})")
            failures += 1
    return failures


if __name__ == "__main__":
    sys.exit(main())
