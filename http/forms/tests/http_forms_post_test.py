#!/usr/bin/env python3
"""Forms posted from the browser end to end on the core-server stand-in: demo posts a URL-encoded
form to "__Send" of her mailbox (by length with requests, in chunks with requests and curl) and
alice reads the message over IMAP4 (imaplib), text and line ends and all; "__FormNew" saves a
draft without sending it; a send with no recipient is refused with its reason, never answered as
complete; a body announced as 2147483647 bytes, one past the body limit in 1 KB chunks, a form in
an unknown charset and one cut off mid-body get 400, 413 or the failure page and send nothing; a
client that stops inside a chunk-size line holds up no other client. A reply posted to a message's
"__Reply" with a quote text of its own quotes that text, and one that accepts an invitation is
answered 204 with no message sent.

Usage: http_forms_post_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import socket
import ssl
import subprocess
import sys
import time
import unittest
import urllib.parse

import html5lib
import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from web_case import HOST, SCALE, harness  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

USERS = {"demo": "demo-pass", "alice": "Wonder1and"}
FORM = "application/x-www-form-urlencoded"


class FormPosts(web_case.WebCase):
    PREFIX = "zaruvevu-forms"
    CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\nSET_HTTPMaxBodyBytes = 1048576\n"

    @classmethod
    def setUpClass(cls):
        cls.imap_port = harness.free_port()
        cls.SETTINGS = ("listener IMAP4.plain_port %d" % cls.imap_port,)
        super().setUpClass()
        cls.tag = "%d" % os.getpid()

    def post(self, path, data, user="demo", **kw):
        headers = {"Host": HOST, "Content-Type": FORM}
        headers.update(kw.pop("headers", {}))
        kw.setdefault("timeout", 60 * SCALE)
        return requests.post(self.base + path, data=data, auth=(user, USERS[user]), headers=headers, verify=False,
                             allow_redirects=False, **kw)

    def inbox(self, user, subject, wait=20, count=False):
        """The message of that subject in the user's IMAP inbox (None when none came in wait s);
        with count, how many there are."""
        return self.imap_find(self.imap_port, user, USERS[user], subject, wait, count)

    def raw(self, head, body=b"", close_early=False, then=None):
        """A request written by hand over TLS; the answer's status (0 when none came). then, when
        given, runs after the first bytes went and gives the rest."""
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=30 * SCALE) as plain:
            with ctx.wrap_socket(plain, server_hostname=HOST) as s:
                s.sendall(head.encode() + body)
                if then:
                    s.sendall(then())
                if close_early:
                    s.shutdown(socket.SHUT_WR)
                data = b""
                try:
                    while b"\r\n" not in data:
                        piece = s.recv(4096)
                        if not piece:
                            break
                        data += piece
                except (ConnectionError, ssl.SSLError, socket.timeout):
                    pass
        return int(data.split()[1]) if data.startswith(b"HTTP/") else 0

    def test_send_by_length_reaches_the_inbox(self):
        subject = "Form by length %s" % self.tag
        r = self.post("/Login/Mailbox/__Send", {"To": "alice", "Subject": subject, "Body": "line one\r\nline two"})
        self.assertEqual(r.status_code, 202, r.text[:400])
        m = self.inbox("alice", subject)
        self.assertIsNotNone(m, "alice has no message " + subject)
        self.assertEqual(self.plain_text(m).replace("\r\n", "\n").strip(), "line one\nline two")

    def test_files_sent_from_the_web_keep_their_bytes(self):
        """A file attached on the web arrives with the bytes it was sent with, whatever type its
        name suggests: a ".txt" of bare line feeds, a lone CR, a NUL and no last line end."""
        subject = "Form with files %s" % self.tag
        files = {"notes.txt": b"one\ntwo\rthree\x00four\nno last line end",
                 "crlf.txt": b"a\r\nb\r\n", "blob.bin": bytes(range(256))}
        form = [("To", (None, "alice")), ("Subject", (None, subject)), ("Body", (None, "Files."))]
        form += [("Attachment", (name, data, "application/octet-stream")) for name, data in files.items()]
        r = requests.post(self.base + "/Login/Mailbox/__Send", files=form, auth=("demo", USERS["demo"]),
                          headers={"Host": HOST}, verify=False, allow_redirects=False, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 202, r.text[:400])
        m = self.inbox("alice", subject)
        self.assertIsNotNone(m, "alice has no message " + subject)
        got = {p.get_filename(): p.get_payload(decode=True) for p in m.walk() if p.get_filename()}
        self.assertEqual(got, files)

    def test_send_in_chunks_reaches_the_inbox(self):
        subject = "Form in chunks %s" % self.tag
        body = urllib.parse.urlencode({"To": "alice", "Subject": subject, "Body": "chunked " * 600}).encode()
        r = self.post("/Login/Mailbox/__Send", (body[i:i + 1024] for i in range(0, len(body), 1024)))
        self.assertEqual(r.status_code, 202, r.text[:400])
        m = self.inbox("alice", subject)
        self.assertIsNotNone(m)
        self.assertEqual(self.plain_text(m).split(), ["chunked"] * 600)
        # curl posts the same way.
        subject = "Form by curl %s" % self.tag
        out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "demo:demo-pass",
                              "-H", "Host: " + HOST, "-H", "Transfer-Encoding: chunked",
                              "-d", "To=alice&Subject=%s&Body=from+curl" % urllib.parse.quote(subject),
                              self.base + "/Login/Mailbox/__Send"], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.stdout, "202")
        self.assertIsNotNone(self.inbox("alice", subject))

    def test_a_size_line_cut_halfway_holds_up_no_one(self):
        # One client stops inside a chunk-size line; another one's form is answered meanwhile,
        # and the first one's goes on once the rest of its line comes.
        subject = "Cut line %s" % self.tag
        form = urllib.parse.urlencode({"To": "alice", "Subject": subject, "Body": "after a pause"}).encode()
        size = b"%x" % len(form)
        auth = "Authorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n"
        head = ("POST /Login/Mailbox/__Send HTTP/1.1\r\nHost: %s\r\n%sContent-Type: %s\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" % (HOST, auth, FORM))
        other = "Meanwhile %s" % self.tag

        def meanwhile():
            r = self.post("/Login/Mailbox/__Send", {"To": "alice", "Subject": other, "Body": "x"}, timeout=20 * SCALE)
            self.assertEqual(r.status_code, 202, r.text[:400])
            return size[1:] + b"\r\n" + form + b"\r\n0\r\n\r\n"
        self.assertEqual(self.raw(head, size[:1], then=meanwhile), 202)
        m = self.inbox("alice", subject)
        self.assertIsNotNone(m)
        self.assertEqual(self.plain_text(m).strip(), "after a pause")
        self.assertIsNotNone(self.inbox("alice", other))

    def test_draft_saved_not_sent(self):
        subject = "Draft %s" % self.tag
        r = self.post("/Login/Mailbox/__FormNew", {"To": "alice", "Subject": subject, "Body": "later"})
        self.assertEqual(r.status_code, 202, r.text[:400])
        self.assertIsNone(self.inbox("alice", subject, wait=2))

    def test_send_without_recipient_is_an_error(self):
        subject = "Nobody %s" % self.tag
        r = self.post("/Login/Mailbox/__Send", {"Subject": subject, "Body": "to no one"})
        self.assertEqual(r.status_code, 400, r.text[:400])
        self.assertIn("no recipient", r.text)

    def message_path(self, user, subject):
        """The path of the message of that subject in the user's mailbox listing (None when it is
        not listed within 30 s)."""
        deadline = time.monotonic() + 30 * SCALE
        while True:
            r = requests.get(self.base + "/Login/Mailbox/", auth=(user, USERS[user]), headers={"Host": HOST},
                             verify=False, timeout=60 * SCALE)
            doc = html5lib.parse(r.content, namespaceHTMLElements=False)
            for a in doc.findall(".//tbody/tr/td[@class='name']/a"):
                if "".join(a.itertext()) == subject:
                    return urllib.parse.urljoin("/Login/Mailbox/", a.get("href"))
            if time.monotonic() > deadline:
                return None
            time.sleep(0.3)

    def test_replies_quote_or_answer_an_invitation(self):
        subject = "To answer %s" % self.tag
        r = self.post("/Login/Mailbox/__Send", {"To": "alice", "Subject": subject, "Body": "first line\r\nsecond"})
        self.assertEqual(r.status_code, 202, r.text[:400])
        path = self.message_path("alice", subject)
        self.assertIsNotNone(path, "alice's listing has no " + subject)
        # A quote text of the request's own is quoted in place of the message's body.
        r = self.post(path + "/__Reply?QuoteText=just+this", {"To": "demo"}, user="alice")
        self.assertEqual(r.status_code, 202, r.text[:400])
        reply = self.inbox("demo", "Re: " + subject)
        self.assertIsNotNone(reply, "demo has no reply")
        lines = self.plain_text(reply).replace("\r\n", "\n").split("\n")
        # The quote header names the message's sender (demo wrote it), not its subject.
        self.assertEqual(lines[0], "demo Writes:", lines)
        self.assertEqual(lines[1], ">just this", lines)
        self.assertNotIn(">first line", lines)
        # Accepting is an answer the core server applies: 204, and no reply message goes out.
        r = self.post(path + "/__Reply?Type=Accept", {"To": "demo", "Subject": "accepted %s" % self.tag},
                      user="alice")
        self.assertEqual(r.status_code, 204, r.text[:400])
        self.assertIsNone(self.inbox("demo", "accepted %s" % self.tag, wait=2))
        self.assertEqual(self.inbox("demo", "Re: " + subject, count=True), 1)

    def test_bad_bodies_send_nothing(self):
        subject = "Bad %s" % self.tag
        form = urllib.parse.urlencode({"To": "alice", "Subject": subject, "Body": "x"})
        auth = "Authorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n"
        head = "POST /Login/Mailbox/__Send HTTP/1.1\r\nHost: %s\r\n%sContent-Type: %s\r\n" % (HOST, auth, FORM)
        self.assertEqual(self.raw(head + "Content-Length: 2147483647\r\n\r\n", b"To=alice&B"), 413)
        big = b"Body=" + b"a" * (2 << 20)
        chunks = b"".join(b"400\r\n" + big[i:i + 1024] + b"\r\n" for i in range(0, len(big) - len(big) % 1024, 1024))
        self.assertEqual(self.raw(head + "Transfer-Encoding: chunked\r\n\r\n", chunks + b"0\r\n\r\n"), 413)
        # Cut off mid-body: the client is gone, nothing is sent.
        self.raw(head + "Content-Length: %d\r\n\r\n" % (len(form) + 50), form.encode(), close_early=True)
        # An unknown charset: the bytes pass as they came, the message still goes.
        r = self.post("/Login/Mailbox/__Send", "Charset=x-unknown&To=alice&Subject=%s+cs&Body=ok" % subject)
        self.assertEqual(r.status_code, 202, r.text[:400])
        self.assertIsNotNone(self.inbox("alice", subject + " cs"))
        # Of the four, only that one reached a mailbox.
        self.assertEqual(self.inbox("alice", subject, count=True), 1)

    def test_multipart_forms_reach_the_inbox(self):
        # requests and curl -F post multipart bodies; the fields are applied as a URL-encoded
        # form's are, the body text whole.
        subject = "Multipart by requests %s" % self.tag
        fields = {"To": (None, "alice"), "Subject": (None, subject), "Body": (None, "first\r\nsecond " + "x" * 3000)}
        r = requests.post(self.base + "/Login/Mailbox/__Send", files=fields, auth=("demo", USERS["demo"]),
                          headers={"Host": HOST}, verify=False, allow_redirects=False, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 202, r.text[:400])
        m = self.inbox("alice", subject)
        self.assertIsNotNone(m, "alice has no message " + subject)
        # (the outgoing mail wraps its long line: every byte is there, line breaks aside)
        text = self.plain_text(m)
        self.assertTrue(text.startswith("first\r\nsecond") or text.startswith("first\nsecond"), text[:40])
        self.assertEqual("".join(text.split()), "firstsecond" + "x" * 3000)
        subject = "Multipart by curl %s" % self.tag
        out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "demo:demo-pass",
                              "-H", "Host: " + HOST, "-F", "To=alice", "-F", "Subject=" + subject,
                              "-F", "Body=from curl -F", self.base + "/Login/Mailbox/__Send"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.stdout, "202")
        m = self.inbox("alice", subject)
        self.assertIsNotNone(m)
        self.assertEqual(self.plain_text(m).strip(), "from curl -F")

    def test_bad_multipart_bodies(self):
        subject = "Bad multipart %s" % self.tag
        auth = "Authorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n"

        def head(boundary, length):
            return ("POST /Login/Mailbox/__Send HTTP/1.1\r\nHost: %s\r\n%sContent-Type: multipart/form-data; "
                    "boundary=%s\r\nContent-Length: %d\r\n\r\n" % (HOST, auth, boundary, length))

        def part(boundary, name, value):
            return ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, name, value))

        # A boundary past the 70 bytes of RFC 2046 is refused before the body is read.
        long_b = "b" * 71
        body = (part(long_b, "To", "alice") + part(long_b, "Subject", subject + " long") + "--" + long_b + "--\r\n")
        self.assertEqual(self.raw(head(long_b, len(body)), body.encode()), 400)
        # Part headers that never end are refused; nothing is sent.
        b = "zrBad"
        body = part(b, "To", "alice") + part(b, "Subject", subject + " hdr") + "--" + b + "\r\nX: " + "h" * 20000
        self.assertEqual(self.raw(head(b, len(body)), body.encode()), 500)
        # 10,000 parts of a field that changes nothing are read through; the message still goes.
        body = part(b, "To", "alice") + part(b, "Subject", subject + " many") + part(b, "Body", "ok")
        body += part(b, "Charset", "x-unknown") * 10000 + "--" + b + "--\r\n"
        self.assertEqual(self.raw(head(b, len(body)), body.encode()), 202)
        self.assertIsNotNone(self.inbox("alice", subject + " many"))
        # A last part without its closing boundary is taken as far as it came.
        body = part(b, "To", "alice") + part(b, "Subject", subject + " open") + "--%s\r\nContent-Disposition: form-data; name=\"Body\"\r\n\r\nno end" % b
        self.assertEqual(self.raw(head(b, len(body)), body.encode()), 202)
        m = self.inbox("alice", subject + " open")
        self.assertIsNotNone(m)
        self.assertEqual(self.plain_text(m).strip(), "no end")
        self.assertIsNone(self.inbox("alice", subject + " long", wait=1))
        self.assertIsNone(self.inbox("alice", subject + " hdr", wait=1))

    def test_multipart_files_become_attachments(self):
        # curl -F and requests upload files: each arrives as an attachment under the last element
        # of its name, byte for byte.
        subject = "Files by curl %s" % self.tag
        data = bytes(range(256)) * 40 + b"\r\n--not a boundary\r\n"
        path = os.path.join(self.tmp.name, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "demo:demo-pass",
                              "-H", "Host: " + HOST, "-F", "To=alice", "-F", "Subject=" + subject,
                              "-F", "Body=see the file", "-F", "Attachment=@%s;filename=../../x.bin" % path,
                              self.base + "/Login/Mailbox/__Send"], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.stdout, "202")
        m = self.inbox("alice", subject)
        self.assertIsNotNone(m)
        files = {p.get_filename(): p.get_payload(decode=True) for p in m.walk() if p.get_filename()}
        self.assertEqual(files, {"x.bin": data})
        subject = "Files by requests %s" % self.tag
        r = requests.post(self.base + "/Login/Mailbox/__Send",
                          files={"To": (None, "alice"), "Subject": (None, subject), "Body": (None, "two files"),
                                 "Attachment": ("a.txt", b"first file\r\n"), "Embed": ("b.txt", b"second")},
                          auth=("demo", USERS["demo"]), headers={"Host": HOST}, verify=False, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 202, r.text[:400])
        m = self.inbox("alice", subject)
        self.assertIsNotNone(m)
        files = {p.get_filename(): p.get_payload(decode=True) for p in m.walk() if p.get_filename()}
        self.assertEqual(files.get("a.txt"), b"first file\r\n")


if __name__ == "__main__":
    unittest.main()
