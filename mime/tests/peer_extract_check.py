#!/usr/bin/env python3
"""Compares what the gateway filed for each message with what other MIME readers take out of the
same file: the attachments' names and bytes (sha256) with munpack, ripmime and Python's email
package, the attached messages' own attachments with ripmime and Python, and the body text with
Python's text parts.

The dump (written by the gateway test) has one record a line, tab-separated, fields in
hexadecimal: "<file> msg <path> <subject>", "<file> body <path> <text>" and
"<file> att <path> <name> <bytes>"; a path names a message object ("" for the filed message,
"/2" for the attached message that is its second attachment, and so on).

The rules of the comparison:
- a part's bytes end with its last line: the line break before a boundary is the boundary's
  (RFC 2046 5.1.1). munpack keeps to that; ripmime keeps the break, so one line break at the
  end of ripmime's copy of a part that is not base64 and sits in a container is not compared;
- munpack reads the file with LF line ends and writes LF, so its copy of a part that is not
  base64 has its LF made CR LF; ripmime reads the CR LF file as it is;
- a name is compared when the message gives one; names with characters outside printable ASCII
  are compared with Python's decoded name only;
- a peer that writes no file of the name (munpack skips some text parts, ripmime names some
  parts itself) is not counted for that part.

Prints one line per mismatch and a summary line "messages N attachments A munpack M ripmime R
python P nested N bodies B mismatched X"; exits 1 when anything mismatched.

Usage: peer_extract_check.py <dump> <message files...>
"""
import email
import email.errors
import email.header
import email.policy
import hashlib
import os
import subprocess
import sys
import tempfile
from collections import defaultdict


def unhex(h):
    return bytes.fromhex(h) if h != "-" else b""


def sha(b):
    return hashlib.sha256(b).hexdigest()[:16]


def load_dump(path):
    msgs = defaultdict(lambda: defaultdict(lambda: {"subject": b"", "body": b"", "atts": []}))
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            name, kind, where = parts[0], parts[1], parts[2]
            obj = msgs[name][where]
            if kind == "msg":
                obj["subject"] = unhex(parts[3])
            elif kind == "body":
                obj["body"] = unhex(parts[3])
            elif kind == "att":
                obj["atts"].append((unhex(parts[3]), unhex(parts[4])))
    return msgs


def peer_files(tool, raw):
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "m.eml")
        dest = os.path.join(tmp, "out")
        os.mkdir(dest)
        if tool == "munpack":
            with open(src, "wb") as f:
                f.write(raw.replace(b"\r\n", b"\n"))
            cmd = ["munpack", "-q", "-t", "-C", dest, src]
        else:
            with open(src, "wb") as f:
                f.write(raw)
            cmd = ["ripmime", "-i", src, "-d", dest, "--no-nameless"]
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        for name in os.listdir(dest):
            with open(os.path.join(dest, name), "rb") as f:
                out[name] = f.read()
    return out


class Leaf:
    def __init__(self, part, in_container):
        self.part = part
        self.in_container = in_container
        self.name = part.get_filename()
        if self.name is not None:
            self.name = decoded(self.name)
        cte = (part.get("Content-Transfer-Encoding") or "").strip().lower()
        self.base64 = cte == "base64"
        # Python keeps message/delivery-status and the like as header blocks, not bytes.
        self.python = not part.is_multipart()
        self.data = (part.get_payload(decode=True) or b"") if self.python else b""


def decoded(text):
    """A header or name with its encoded words decoded (also inside quotes, as mail readers do)."""
    try:
        return str(email.header.make_header(email.header.decode_header(text)))
    except (LookupError, UnicodeDecodeError, email.errors.HeaderParseError):
        return text


def walk(msg, leaves, nested, texts, in_container=False, in_alt=False):
    """The leaves of one message, the attached messages it holds, and its body text parts."""
    ctype = msg.get_content_type()
    if msg.is_multipart() and ctype.startswith("multipart/"):
        if ctype == "multipart/digest":
            return  # kept as text in the body
        for sub in msg.get_payload():
            walk(sub, leaves, nested, texts, True, in_alt or ctype == "multipart/alternative")
        return
    if ctype == "message/rfc822" and msg.is_multipart():
        nested.append(msg.get_payload()[0])
        return
    leaf = Leaf(msg, in_container)
    disposition = (msg.get_content_disposition() or "").lower()
    # Text is the body unless it is an attachment by its disposition, or by a name and no
    # disposition at all.
    if ctype == "text/plain" and (disposition == "inline" or (disposition != "attachment" and not leaf.name)):
        if not in_alt:
            texts.append(msg)
        return
    leaves.append(leaf)


def printable(name):
    return name is not None and all(32 <= ord(c) < 127 for c in name) and "/" not in name and "\\" not in name


def normal_text(b):
    lines = [ln.rstrip() for ln in b.replace("\r\n", "\n").replace("\r", "\n").split("\n")]
    return "\n".join(ln for ln in lines if ln)


# Messages the readers take differently on purpose, not compared.
KNOWN = {
    # No blank line after the header: Python makes the unparsable line the body, the gateway
    # reads it as a header line.
    "msg_35.txt": "no separator after the header",
    # No header at all: the first lines are read as a folded header field.
    "msg_19.txt": "a digest without a header",
    # Outer boundaries and end boundaries at the start of lines inside an inner part's text:
    # Python reads the inner part on past them, the gateway ends it there (RFC 2046 5.1.2).
    "msg_38.txt": "outer boundaries inside an inner part",
}

# A peer that reads a message differently on purpose, not compared for it.
KNOWN_PEER = {
    # base64 parts whose text is "[Removed part]": ripmime stops at the brackets, the gateway
    # and Python decode the letters between them.
    ("groupwise_03.txt", "ripmime"): "text that is not base64",
}

stats = defaultdict(int)
problems = []


def problem(file, text):
    problems.append("%s: %s" % (file, text))


def compare_atts(file, where, ours, leaves, peers):
    """ours: [(name bytes, data)]; leaves: Python's parts with a name."""
    by_name = defaultdict(list)
    for n, d in ours:
        by_name[n.decode("utf-8", "replace")].append(d)
    for leaf in leaves:
        if leaf.name is None:
            continue
        if not printable(leaf.name):
            # Only Python's decoded name: ours must hold it (the store keeps UTF-8 names).
            if leaf.name not in by_name:
                problem(file, "%s: no attachment named %r (ours: %r)" % (where, leaf.name, list(by_name)))
            continue
        mine = by_name.get(leaf.name)
        if not mine:
            problem(file, "%s: no attachment named %r (ours: %r)" % (where, leaf.name, list(by_name)))
            continue
        data = mine.pop(0)
        stats["attachments"] += 1
        if leaf.python:
            stats["python"] += 1
        if leaf.python and sha(data) != sha(leaf.data):
            problem(file, "%s: %s differs from Python's (%d bytes, Python %d)" % (where, leaf.name, len(data),
                                                                                 len(leaf.data)))
        for tool, files in peers.items():
            theirs = files.get(leaf.name)
            if theirs is None or (file, tool) in KNOWN_PEER:
                continue
            if not leaf.base64:
                if tool == "munpack":
                    theirs = theirs.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
                elif leaf.in_container and theirs.endswith(b"\r\n"):
                    theirs = theirs[:-2]
            stats[tool] += 1
            if sha(data) != sha(theirs):
                problem(file, "%s: %s differs from %s's (%d bytes, %s %d)" % (where, leaf.name, tool, len(data),
                                                                              tool, len(theirs)))


def compare_texts(file, where, ours, texts):
    body = normal_text(ours.decode("utf-8", "replace"))
    for t in texts:
        try:
            want = normal_text(t.get_payload(decode=True).decode(t.get_content_charset() or "us-ascii"))
        except (LookupError, UnicodeDecodeError):
            continue
        stats["bodies"] += 1
        if want not in body:
            problem(file, "text %r not in %s %r" % (want[:80], where, body[:200]))


def check_message(file, raw, filed):
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    leaves, nested, texts = [], [], []
    walk(msg, leaves, nested, texts)
    peers = {"munpack": peer_files("munpack", raw), "ripmime": peer_files("ripmime", raw)}
    top = filed.get("")
    if top is None:
        problem(file, "not filed")
        return
    # Ours hold the attachments and the attached messages (a nested message object has a
    # subject or a body record; its name is the message's).
    nested_paths = sorted((p for p in filed if p.count("/") == 1), key=lambda p: int(p[1:]))
    compare_atts(file, "message", top["atts"], leaves, {"munpack": peers["munpack"], "ripmime": peers["ripmime"]})
    compare_texts(file, "the body", top["body"], texts)
    if len(nested_paths) != len(nested):
        problem(file, "%d attached messages, Python %d (ours: %r)" % (
            len(nested_paths), len(nested), [n for n, _ in top["atts"]]))
        return
    for path, inner in zip(nested_paths, nested):
        stats["nested"] += 1
        ileaves, inested, itexts = [], [], []
        walk(inner, ileaves, inested, itexts)
        want_subject = decoded(inner.get("Subject") or "").encode()
        # Python's header decoding puts a space between an encoded word and the text after it.
        if b"".join(filed[path]["subject"].split()) != b"".join(want_subject.split()):
            problem(file, "attached message %s subject %r, Python %r" % (path, filed[path]["subject"], want_subject))
        if len(inner.keys()) > 0:  # else its lines are the header of ours
            compare_texts(file, "the body of attached message " + path, filed[path]["body"], itexts)
        # munpack keeps an attached message whole; ripmime takes its parts out too.
        compare_atts(file, "attached message " + path, filed[path]["atts"], ileaves, {"ripmime": peers["ripmime"]})


def main():
    dump = load_dump(sys.argv[1])
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            # The gateway reads lines and keeps CR LF line ends; the files are compared as such.
            raw = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        name = os.path.basename(path)
        if name in KNOWN:
            stats["skipped"] += 1
            continue
        stats["messages"] += 1
        check_message(name, raw, dump.get(path, {}))
    for p in problems:
        print(p)
    print("messages %d skipped %d attachments %d munpack %d ripmime %d python %d nested %d bodies %d "
          "mismatched %d" % (stats["messages"], stats["skipped"], stats["attachments"], stats["munpack"],
                             stats["ripmime"], stats["python"], stats["nested"], stats["bodies"],
                             len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
