#!/usr/bin/env python3
"""Reference answers of Python's standard library for the URL and Accept tests.

Reads one request a line from the file named by the first argument, fields separated by blanks,
texts given in hexadecimal, and prints one answer a line (texts in hexadecimal, lists as items
separated by commas):
  q VALUE                     the weight (0..1000) of an Accept q parameter's value
  enc SET CHARSET TEXT        urllib.parse.quote of TEXT (bytes in CHARSET: utf8 or latin1), with
                              every printable character safe but those of SET (default or path)
  dec CHARSET TEXT            urllib.parse.unquote_plus in CHARSET, as UTF-8
  segs PATH                   the non-empty segments between "/", each unquote'd (UTF-8; "+" stays)
  args CHARSET QUERY          urllib.parse.parse_qsl (blank values kept), as name,value,...
"""
import re
import sys
import urllib.parse
from decimal import Decimal, ROUND_DOWN

SETS = {"default": "<>\"#%{}|\\^~[]()'`+", "path": "<>\"#%{}|\\^~[]()'`/?+:&"}
CHARSETS = {"utf8": "utf-8", "latin1": "latin-1"}


def safe_of(reserved):
    return "".join(chr(c) for c in range(33, 127) if chr(c) not in reserved or chr(c) == "~")


def weight(value):
    v = value.strip(" \t")
    if not re.fullmatch(r"[+-]?(\d+(\.\d*)?|\.\d+)", v):
        return 1000
    w = int((Decimal(v) * 1000).to_integral_value(rounding=ROUND_DOWN))
    return max(0, min(1000, w))


def hexs(b):
    return b.hex() if b else "-"


def answer(fields):
    op = fields[0]
    data = lambda f: bytes.fromhex(f) if f != "-" else b""
    if op == "q":
        return str(weight(data(fields[1]).decode("latin-1")))
    if op == "enc":
        cs = CHARSETS[fields[2]]
        text = data(fields[3]).decode(cs)
        return hexs(urllib.parse.quote(text, safe=safe_of(SETS[fields[1]]), encoding="utf-8").encode())
    if op == "dec":
        text = data(fields[2]).decode("ascii")
        return hexs(urllib.parse.unquote_plus(text, encoding=CHARSETS[fields[1]], errors="strict").encode("utf-8"))
    if op == "segs":
        path = data(fields[1]).decode("ascii")
        return ",".join(hexs(urllib.parse.unquote(s).encode("utf-8")) for s in path.split("/") if s)
    if op == "args":
        query = data(fields[2]).decode("ascii")
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, encoding=CHARSETS[fields[1]], errors="strict")
        return ",".join(hexs(n.encode("utf-8")) + "," + hexs(v.encode("utf-8")) for n, v in pairs)
    raise ValueError(op)


def main():
    with open(sys.argv[1], encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if fields:
                print(answer(fields))


if __name__ == "__main__":
    main()
