#!/usr/bin/env python3
"""Writes seed inputs for mgp_decode_fuzz into the folder given: frames with valid checks (CS, CS4,
CRC) for every class in both forms, so the fuzzer starts past the frame check.
Input layout: command byte, version selector, mode (bit 0 MGP2, (mode>>1)%3 check, (mode>>3)&3
cipher), then the frame."""
import os, random, sys

SIZES = [(0,0),(0,0),(0,0),(0,0),(40,110),(0,14),(0,2),(6,268),(623,623),(412,8),(244,8),(20,8),(4,4),
         (114,8),(20,8),(24,8),(24,8),(24,8),(2,2),(4,235),(233,2),(384,14),(16,194),(0,2),(8,8),(8,8),
         (14,8),(384,14),(0,2),(68,2),(0,225),(0,2),(0,2),(112,2),(10,2),(172,2),(172,2),(172,2),(0,6),
         (101,101),(0,2),(48,22),(132,194),(132,14),(0,2),(0,2),(0,2),(0,2),(0,2),(0,2),(289,31),(20,22),
         (56,2),(688,652),(0,132),(8,2),(38,2),(6,2),(236,2),(0,225),(0,268),(36,2),(0,268),(0,276),(44,2),
         (44,4),(36,2),(0,132),(236,276),(0,276)]

def cs(b): return sum(b) & 0xFFFF
def cs4(b):
    b = bytes(b) + b'\0' * (-len(b) % 4)
    s = sum(int.from_bytes(b[i:i+4], 'big') for i in range(0, len(b), 4)) & 0xFFFFFFFF
    return ((s >> 16) + (s & 0xFFFF)) & 0xFFFF
def crc(b):
    c = 0
    for x in b:
        c ^= x << 8
        for _ in range(8): c = ((c << 1) ^ 0x1021) if c & 0x8000 else c << 1
        c &= 0xFFFF
    return c

def frame(mgp2, check, cmd, data):
    h = bytearray([0xEA, 0xEA, 0, cmd, 0, 0]) + (len(data).to_bytes(2, 'big') if mgp2 else bytes([len(data) & 0xFF]))
    f = h + data
    f[4:6] = check(f).to_bytes(2, 'big')
    return bytes(f)

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(5)
n = 0
for cls, (req, rep) in enumerate(SIZES):
    for reply in (False, True):
        size = rep if reply else req
        data = bytearray(rng.randrange(256) for _ in range(size))
        if len(data) > 4: data[2:4] = bytes([0, rng.choice([1, 6, 11, 14, 15, 22, 26, 43])])
        cmd = cls | (0x80 if reply else 0)
        for mode, mgp2, check in ((3, True, cs4), (0, False, cs), (5, True, crc)):
            if not mgp2 and len(data) > 255: continue
            seed = bytes([cmd, rng.randrange(18), mode]) + frame(mgp2, check, cmd, bytes(data))
            open(os.path.join(out, 'seed%04d' % n), 'wb').write(seed)
            n += 1
print(n, 'seeds')
