#!/usr/bin/env python3
"""Random BER values from pyasn1's encoder, one a line: hex, a tab, and the picture of the tree
as the directory server's tests draw it (see ldap_test_util.h). Usage: pyasn1_values.py COUNT SEED"""
import random
import sys

from pyasn1.codec.ber import encoder
from pyasn1.type import namedtype, tag, univ


def hexs(b):
    return b.hex()


def leaf(r):
    k = r.randrange(6)
    if k == 0:
        v = r.choice([0, 1, -1, 127, 128, -128, -129, 255, 256, 32767, 32768, -32768, -32769,
                      2**31 - 1, -2**31, r.randint(-2**31, 2**31 - 1)])
        return univ.Integer(v), "I(%d)" % v
    if k == 1:
        v = r.random() < 0.5
        return univ.Boolean(v), "B(%d)" % int(v)
    if k == 2:
        return univ.Null(""), "N"
    if k == 3:
        v = r.randint(0, 2**31 - 1) if r.random() < 0.3 else r.randint(0, 200)
        return univ.Enumerated(v), "E(%d)" % v
    n = r.choice([0, 1, 2, 5, 40, 127, 128, 300])
    b = bytes(r.randrange(256) if r.random() < 0.5 else r.choice([0, 0x41]) for _ in range(n))
    if k == 4:
        return univ.OctetString(b), "O(%s)" % hexs(b)
    # an implicitly tagged primitive string, application or context class
    cls, letter = r.choice([(tag.tagClassApplication, "A"), (tag.tagClassContext, "C")])
    t = r.choice([0, 3, 7, 30, 31, 127, 128, 200])
    ts = univ.OctetString.tagSet.tagImplicitly(tag.Tag(cls, tag.tagFormatSimple, t))
    return univ.OctetString(b, tagSet=ts), "%s%d(O(%s))" % (letter, t, hexs(b))


def value(r, depth):
    if depth >= 4 or r.random() < 0.45:
        return leaf(r)
    kids = [value(r, depth + 1) for _ in range(r.randrange(0, 5))]
    types = namedtype.NamedTypes(*[namedtype.NamedType("f%d" % i, k[0]) for i, k in enumerate(kids)])
    inner = ",".join(k[1] for k in kids)
    k = r.randrange(4)
    if k == 0:
        s, pic = univ.Sequence(componentType=types), "S(%s)" % inner
    elif k == 1:
        # A SET of one kind of element keeps the order written.
        kids = [leaf(r) for _ in range(r.randrange(0, 4))]
        kids = [x for x in kids if x[1][0] == "I"]
        s = univ.SetOf(componentType=univ.Integer())
        for i, x in enumerate(kids):
            s.setComponentByPosition(i, x[0])
        return s, "T(%s)" % ",".join(x[1] for x in kids)
    else:
        cls, letter = r.choice([(tag.tagClassApplication, "A"), (tag.tagClassContext, "C")])
        t = r.choice([0, 1, 3, 4, 19, 30, 31, 99, 300])
        ts = univ.Sequence.tagSet.tagImplicitly(tag.Tag(cls, tag.tagFormatConstructed, t))
        s, pic = univ.Sequence(componentType=types, tagSet=ts), "%s%d(%s)" % (letter, t, inner)
    for i, kid in enumerate(kids):
        s.setComponentByPosition(i, kid[0])
    return s, pic


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    r = random.Random(seed)
    for _ in range(count):
        v, pic = value(r, 0)
        print("%s\t%s" % (encoder.encode(v).hex(), pic))


if __name__ == "__main__":
    main()
