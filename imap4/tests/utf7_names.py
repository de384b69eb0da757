#!/usr/bin/env python3
"""Random mailbox names and their modified UTF-7 forms made with Python's own UTF-7 codec under
RFC 3501's changes: '&' is the shift character, ',' stands for '/', '&' alone is written "&-",
and printable ASCII (0x20-0x7E) other than '&' goes as itself.

Usage: utf7_names.py <count> <seed>. Prints "<hex of the UTF-8 name>\t<modified UTF-7>" lines.
"""
import random
import sys


def modified_utf7(name):
    out = []
    run = []

    def flush():
        if run:
            b64 = "".join(run).encode("utf-7").decode("ascii")
            # Python writes "+...-" (the '-' may be left off at the end); keep only the Base64.
            assert b64.startswith("+"), b64
            b64 = b64[1:]
            if b64.endswith("-"):
                b64 = b64[:-1]
            out.append("&" + b64.replace("/", ",") + "-")
            run.clear()

    for ch in name:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            run.append(ch)
    flush()
    return "".join(out)


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    pools = [
        [chr(c) for c in range(0x20, 0x7F) if chr(c) not in '/\\"'],
        [chr(c) for c in range(0xA0, 0x250)],
        [chr(c) for c in range(0x400, 0x500)],
        [chr(c) for c in range(0x4E00, 0x4F00)],
        [chr(c) for c in range(0x1F600, 0x1F650)],
        ["&", "-", "+", ",", "~"],
    ]
    for _ in range(count):
        n = rng.randint(1, 24)
        name = "".join(rng.choice(rng.choice(pools)) for _ in range(n))
        print(name.encode("utf-8").hex() + "\t" + modified_utf7(name))


main()
