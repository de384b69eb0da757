#!/usr/bin/env python3
"""Reads every message of Python's email test data with the email package and prints what a
mail reader sees, one line a message, its fields separated by tabs and each in hexadecimal
(UTF-8; "-" for none): the file, the subject (encoded words decoded), the sender's
address, the charset of a top-level text part and the number of leaf parts.

Usage: email_data_check.py <folder>
"""
import email
import email.header
import email.utils
import os
import sys

folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    if not (name.startswith("msg_") and name.endswith(".txt")):
        continue
    with open(os.path.join(folder, name), "rb") as f:
        msg = email.message_from_binary_file(f)
    subject = msg.get("Subject")
    try:
        text = str(email.header.make_header(email.header.decode_header(subject))) if subject is not None else None
    except (LookupError, UnicodeDecodeError, email.errors.HeaderParseError):
        text = None  # a charset Python does not know
    sender = email.utils.parseaddr(msg.get("From", ""))[1]
    # The charset of the message's own text (a top-level text part), as the decoder settles it.
    charset = msg.get_content_charset() if msg.get_content_maintype() == "text" else None
    leaves = sum(1 for p in msg.walk() if not p.is_multipart())
    fields = [name, text, sender, charset, str(leaves)]
    print("\t".join("-" if v is None else v.encode("utf-8", "surrogateescape").hex() for v in fields))
