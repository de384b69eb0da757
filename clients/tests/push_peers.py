#!/usr/bin/env python3
"""The real peers of the push client's wire tests: Python's json and Debian's python3-hpack.
Reads one hexadecimal line per case from the input file and writes one line per case.

  json <file>          each line a payload: "ok" and, tab-separated in hexadecimal, the aps
                       alert, badge, sound and the "p" text ("-" for an absent one), or "error"
                       and json's message
  hpack-decode <file>  each line a header block decoded by a fresh decoder: name=value pairs,
                       each in hexadecimal, tab-separated; "error" when it does not decode
  hpack-encode <file>  each line a JSON list of [name, value] pairs, encoded by one encoder (its
                       dynamic table carries from line to line), with Huffman coding where it is
                       shorter: the block in hexadecimal
"""
import json
import sys

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import hpack  # noqa: E402


def hx(text):
    if text is None:
        return "-"
    if isinstance(text, str):
        text = text.encode("utf-8")
    return text.hex()


def main():
    mode, path = sys.argv[1], sys.argv[2]
    out = []
    encoder = hpack.Encoder()
    with open(path) as f:
        lines = [l.strip() for l in f]
    for line in lines:
        if mode == "json":
            try:
                doc = json.loads(bytes.fromhex(line).decode("utf-8"))
                aps = doc["aps"]
                sound = aps.get("sound")
                badge = aps.get("badge")
                out.append("\t".join(["ok", hx(aps.get("alert")), "%d" % badge if isinstance(badge, int) else "-",
                                      hx(sound), hx(doc.get("p")), "%d" % len(doc)]))
            except (ValueError, KeyError, UnicodeDecodeError) as e:
                out.append("error\t" + str(e).replace("\t", " ").replace("\n", " "))
        elif mode == "hpack-decode":
            try:
                fields = hpack.Decoder().decode(bytes.fromhex(line), raw=True)
                out.append("\t".join(n.hex() + "=" + v.hex() for n, v in fields))
            except Exception as e:  # noqa: BLE001 - any failure of the decoder is the answer
                out.append("error " + type(e).__name__)
        elif mode == "hpack-encode":
            fields = [(n.encode(), v.encode()) for n, v in json.loads(bytes.fromhex(line).decode())]
            out.append(encoder.encode(fields, huffman=True).hex())
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
