#!/usr/bin/env python3
"""Writes the hand-made MIME corpus into a folder, one message a file ("h<NN>_<what>.eml", CR LF
line ends): attachments in every transfer encoding (7bit and 8bit ones with and without an
empty last line, quoted-printable with soft breaks, binary, base64 of random bytes), containers
inside each other, attached messages with parts of their own, alternatives with related
pictures, a digest, long boundaries, encoded names, and single-part messages. The contents are
fixed (a seeded generator), so the same files come out on every run.

Usage: peer_corpus.py <folder>
"""
import base64
import os
import random
import sys

rng = random.Random(20261214)


def rand_bytes(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def b64(data):
    text = base64.b64encode(data).decode()
    return "\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def attachment(name, ctype, cte, body, disposition=True, name_param=None):
    head = "Content-Type: %s; name=\"%s\"\n" % (ctype, name_param or name)
    if disposition:
        head += "Content-Disposition: attachment; filename=\"%s\"\n" % name
    if cte:
        head += "Content-Transfer-Encoding: %s\n" % cte
    return head + "\n" + body


def text(body, charset="us-ascii", cte=None):
    head = "Content-Type: text/plain; charset=%s\n" % charset
    if cte:
        head += "Content-Transfer-Encoding: %s\n" % cte
    return head + "\n" + body


def multipart(subtype, boundary, parts, extra=""):
    out = "Content-Type: multipart/%s; boundary=\"%s\"%s\n\nThis is a message in MIME format.\n" % (
        subtype, boundary, extra)
    for p in parts:
        out += "--%s\n%s\n" % (boundary, p)
    return out + "--%s--\n" % boundary


def message(subject, body):
    return ("From: Sender <sender@example.org>\nTo: demo@demo.example\nSubject: %s\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\nMIME-Version: 1.0\n" % subject) + body


PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000") + rand_bytes(60)
GIF = b"GIF89a\x01\x00\x01\x00\x80\x00\x00" + rand_bytes(40)
LATIN = "Gr\xfc\xdfe aus K\xf6ln\nzweite Zeile \xe9\xe8\n".encode("latin-1").decode("latin-1")

corpus = {
    "h01_encodings": message("Every transfer encoding", multipart("mixed", "=_enc_1", [
        text("The files of the week.\nSecond line of the body.\n"),
        attachment("notes.txt", "text/plain", "7bit", "first note\nsecond note\n"),
        attachment("data.dat", "application/octet-stream", "7bit", "line one\nline two"),
        attachment("latin.txt", "text/plain; charset=iso-8859-1", "8bit", LATIN),
        attachment("qp.bin", "application/octet-stream", "quoted-printable",
                   "a=3Db=09c\nsoft break=\nhere\ntrailing=20\n=E9=00=FF\n"),
        attachment("random.bin", "application/octet-stream", "base64", b64(rand_bytes(3001)) + "\n"),
        attachment("picture.png", "image/png", "base64", b64(PNG) + "\n"),
    ])),
    "h02_empty_lines": message("Empty last lines", multipart("mixed", "b2", [
        text("Body.\n"),
        attachment("one-empty.txt", "text/plain", "7bit", "text\n\n"),
        attachment("two-empty.txt", "text/plain", "7bit", "text\n\n\n"),
        attachment("blank-start.dat", "application/octet-stream", "7bit", "\nafter a blank line\n"),
        attachment("qp-empty.bin", "application/octet-stream", "quoted-printable", "x=\ny\n\n"),
    ])),
    "h03_nested_containers": message("Containers in containers", multipart("mixed", "outer", [
        multipart("mixed", "inner", [
            text("Inner text.\n"),
            attachment("inner.bin", "application/octet-stream", "base64", b64(rand_bytes(500)) + "\n"),
            multipart("mixed", "innermost", [
                attachment("deep.txt", "text/plain", "7bit", "deep down\n"),
            ]),
        ]),
        multipart("alternative", "alt", [
            text("Plain alternative.\n"),
            "Content-Type: text/html\n\n<p>HTML alternative.</p>\n",
        ]),
        attachment("after.txt", "text/plain", "quoted-printable", "after the alternatives=\n, joined\n"),
    ])),
    "h04_attached_message": message("Forwarded", multipart("mixed", "fwd", [
        text("See the forwarded message.\n"),
        "Content-Type: message/rfc822\n\n" + message("The original", multipart("mixed", "orig", [
            text("Original body.\n"),
            attachment("fwd.bin", "application/octet-stream", "base64", b64(rand_bytes(777)) + "\n"),
            attachment("fwd.txt", "text/plain", "7bit", "forwarded text file\nlast line"),
        ])),
        attachment("outer.dat", "application/octet-stream", "base64", b64(rand_bytes(64)) + "\n"),
    ])),
    "h05_related": message("Pictures", multipart("alternative", "alt5", [
        text("Plain words with a picture.\n"),
        multipart("related", "rel5", [
            "Content-Type: text/html\n\n<p>Words <img src=\"cid:pic1@example.org\"></p>\n",
            "Content-Type: image/gif; name=\"pic.gif\"\nContent-ID: <pic1@example.org>\n"
            "Content-Transfer-Encoding: base64\n\n" + b64(GIF) + "\n",
        ], "; type=\"text/html\""),
    ])),
    "h06_long_boundary": message("Long boundary", multipart("mixed", "L" * 69 + "x", [
        text("Body under a long boundary.\n"),
        attachment("long.txt", "text/plain", "7bit", "--" + "L" * 69 + " is not the boundary\nend\n"),
    ])),
    "h07_names": message("Names", multipart("mixed", "n7", [
        text("Names of several kinds.\n"),
        attachment("my report.txt", "text/plain", "7bit", "spaces in the name\n"),
        "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
        "filename*=utf-8''r%C3%A9sum%C3%A9.bin\nContent-Transfer-Encoding: base64\n\n" + b64(rand_bytes(90)) + "\n",
        "Content-Type: application/octet-stream; name=\"=?utf-8?Q?gr=C3=BC=C3=9Fe.dat?=\"\n"
        "Content-Transfer-Encoding: base64\n\n" + b64(rand_bytes(33)) + "\n",
    ])),
    "h08_single_base64": message("One part", "Content-Type: application/octet-stream; name=\"whole.bin\"\n"
                                 "Content-Transfer-Encoding: base64\n\n" + b64(rand_bytes(1234)) + "\n"),
    "h09_single_7bit": message("One text file", "Content-Type: application/octet-stream; name=\"whole.txt\"\n"
                               "Content-Disposition: attachment; filename=\"whole.txt\"\n\nall of it\nis the file\n"),
    "h10_digest": message("Digest", multipart("digest", "dg", [
        "\n" + message("First of the digest", text("First message.\n")),
        "\n" + message("Second of the digest", multipart("mixed", "dg2", [
            text("Second message.\n"),
            attachment("digest.txt", "text/plain", "7bit", "a file in a digest\n"),
        ])),
    ])),
    "h11_large": message("Large", multipart("mixed", "big", [
        text("A large file.\n"),
        attachment("large.bin", "application/octet-stream", "base64", b64(rand_bytes(200000)) + "\n"),
        attachment("large.txt", "text/plain", "7bit", "".join("line %05d of the text file\n" % i for i in range(3000))),
    ])),
    "h12_latin_body": message("Latin-1 body", multipart("mixed", "lat", [
        text("Gr=FC=DFe aus K=F6ln.\nZweite Zeile.\n", "iso-8859-1", "quoted-printable"),
        attachment("sheet.csv", "text/csv", "8bit", "a;b;c\n1;2;3\n"),
    ])),
}

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for name, text_ in corpus.items():
    with open(os.path.join(folder, name + ".eml"), "wb") as f:
        f.write(text_.encode("latin-1").replace(b"\n", b"\r\n"))
