#!/usr/bin/env python3
"""Writes seed inputs for inetcli_objdata_fuzz into the folder given (default: ./corpus)."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else "corpus"
os.makedirs(out, exist_ok=True)


def record(kind, index=-1, count=0, body=b""):
    head = struct.pack("<hhhhH", 5, kind, index, 0, count)
    return head + body


def framed(*records):
    return b"".join(struct.pack(">H", len(r)) + r for r in records)


def field(fid, ftype, value):
    return struct.pack(">HHH", fid, len(value) + 2, ftype) + value


seeds = {
    "block": b"\x01" + field(8010, 0, b"\x05hello") + struct.pack(">HHIIH", 0, 39, 2, 6, 14) + b"\x01\x02\x03\x04",
    "body": b"\x00" + bytes([2, 100, 0, 1]) + framed(record(6, count=5, body=b"abcde"), record(24)),
    "fileinfo": b"\x00" + bytes([4, 0, 0, 1]) + framed(
        record(43, body=bytes(96 - 2) + b"\x03abc" + bytes(272 - 100))),
    "fields": b"\x00" + bytes([0, 0, 0, 0]) + framed(
        record(20, index=0, count=0x8000 | 30,
               body=field(13000, 122, struct.pack(">HHHHH", 2, 7, 200, 8, 100)) + field(500, 100, b"text"))),
    "single": b"\x00" + bytes([0, 0, 0, 0]) + framed(
        record(8084, body=struct.pack(">HHIIH", 0, 600, 3, 6, 14) + b"\x00\x00\x01\x02"),
        record(8054, body=struct.pack(">HH", 7, 1))),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
