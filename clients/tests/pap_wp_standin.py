#!/usr/bin/env python3
"""Stand-ins of the BlackBerry push service (PAP over HTTPS, "/mss/PD_pushRequest") and of the
Windows Phone push service (any other path, the device's channel URI) on loopback. The PAP side
requires the push application's Basic credentials (challenging a request without them),
splits the multipart/related body with
Python's email package and parses its XML control message with xml.etree; the Windows Phone
side parses each tile and toast with xml.etree. Every request goes to the record (JSON lines)
with what the parsers made of it.

The script file holds the answers of the next requests, one a line, "<route> <status>" with
route "pap", "tile" or "toast"; without one the answer is 200.

Usage: pap_wp_standin.py --cert PEM --user U --password P --port-file F --record F --script F
"""
import argparse
import base64
import email.parser
import email.policy
import json
import os
import ssl
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOCK = threading.Lock()
USED = set()
WP = "{WPNotification}"


def next_answer(route):
    with LOCK:
        try:
            with open(ARGS.script) as f:
                lines = [l.strip() for l in f]
        except FileNotFoundError:
            lines = []
        for i, line in enumerate(lines):
            r, _, answer = line.partition(" ")
            if i not in USED and r == route:
                USED.add(i)
                return int(answer)
    return 200


def pap(headers, body, entry):
    auth = headers.get("Authorization", "")
    want = "Basic " + base64.b64encode(("%s:%s" % (ARGS.user, ARGS.password)).encode()).decode()
    if auth != want:
        return 401
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + headers.get("Content-Type", "").encode() + b"\r\n\r\n" + body)
    parts = list(msg.iter_parts()) if msg.is_multipart() else []
    entry["parts"] = [p.get_content_type() for p in parts]
    if len(parts) != 2 or msg.get_param("type") != "application/xml":
        return 400
    control = ET.fromstring(parts[0].get_payload(decode=True))
    push = control.find("push-message")
    entry["push_id"] = push.get("push-id")
    entry["deliver_before"] = push.get("deliver-before-timestamp")
    entry["source"] = push.get("source-reference")
    entry["address"] = push.find("address").get("address-value")
    entry["line"] = parts[1].get_payload(decode=True).decode("utf-8")
    entry["dest_port"] = headers.get("X-Rim-Push-Dest-Port")
    return next_answer("pap")


def winphone(headers, body, entry):
    doc = ET.fromstring(body)
    target = headers.get("X-WindowsPhone-Target")
    entry["target"], entry["class"] = target, headers.get("X-NotificationClass")
    if target == "token":
        tile = doc.find(WP + "Tile")
        entry["tile"] = {e.tag[len(WP):]: e.text for e in tile}
        return next_answer("tile")
    toast = doc.find(WP + "Toast")
    entry["toast"] = {e.tag[len(WP):]: e.text for e in toast}
    return next_answer("toast")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        entry = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        try:
            status = pap(self.headers, body, entry) if self.path == "/mss/PD_pushRequest" else winphone(self.headers, body, entry)
        except Exception as e:  # noqa: BLE001 - whatever the parsers refuse is the answer
            entry["error"] = "%s: %s" % (type(e).__name__, e)
            status = 400
        # The record is written before the answer: the client's next step may look at it.
        entry["answer"] = status
        with LOCK:
            with open(ARGS.record, "a") as f:
                f.write(json.dumps(entry) + "\n")
        self.send_response(status)
        if status == 401:
            # The challenge a push server sends with its refusal (RFC 7235): the credentials come next.
            self.send_header("WWW-Authenticate", 'Basic realm="push"')
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for a in ("--cert", "--user", "--password", "--port-file", "--record", "--script"):
        p.add_argument(a, required=True)
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
