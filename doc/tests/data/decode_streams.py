#!/usr/bin/env python3
# Decodes encoder output with Python's own codecs: decode_streams.py b64|qp FOLDER COUNT reads
# FOLDER/enc_N and writes FOLDER/dec_N. Quoted-printable lines lose one leading "." first, as a
# mail receiver removes the transport's dot doubling. Mode qprint decodes with the qprint program.
import base64
import quopri
import subprocess
import sys

mode, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    with open(f"{folder}/enc_{i}", "rb") as f:
        enc = f.read()
    if mode == "b64":
        dec = base64.b64decode(enc.replace(b"\r\n", b""), validate=True)
    else:
        lines = enc.split(b"\r\n")
        lines = [l[1:] if l.startswith(b".") else l for l in lines]
        if mode == "qprint":
            dec = subprocess.run(["qprint", "-d"], input=b"\r\n".join(lines), stdout=subprocess.PIPE,
                                 check=True).stdout
        else:
            dec = quopri.decodestring(b"\n".join(lines))
    with open(f"{folder}/dec_{i}", "wb") as f:
        f.write(dec)
