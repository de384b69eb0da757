#!/usr/bin/env python3
"""A stand-in of the Android messaging service over HTTPS on loopback: its OAuth 2.0 token
endpoint ("/token"), the v1 send endpoint ("/v1/projects/<project>/messages:send") and the legacy
one ("/fcm/gcm/send"). The token endpoint verifies the JWT-bearer assertion with python3-jwt
against the service account's public key (RS256, audience: its own token URL) and issues tokens
"tok-1", "tok-2" ...; the send endpoints read their bodies with json.loads and answer 401 to an
Authorization header that is not "Bearer" with the latest token (v1) or "key=" with the API key
(legacy).

The script file holds the answers of the next requests, one a line, "<route> <answer>" with
route "token" or "send": a status ("503"), or for the token route "json <text>" (the answer's
body as given) or "expires <seconds>". Every request goes to the record (JSON lines).

Usage: fcm_standin.py --cert PEM --jwt-key PUBLIC_PEM --api-key KEY --port-file F --record F --script F
"""
import argparse
import json
import os
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import jwt  # noqa: E402

ARGS = None
LOCK = threading.Lock()
STATE = {"script_pos": 0, "tokens": 0, "token": None, "conns": 0}


def next_answer(route):
    """The first unused script line of the route, or None."""
    with LOCK:
        try:
            with open(ARGS.script) as f:
                lines = [l.rstrip("\n") for l in f]
        except FileNotFoundError:
            lines = []
        used = STATE.setdefault("used", set())
        for i, line in enumerate(lines):
            if i in used or not line.strip():
                continue
            r, _, answer = line.partition(" ")
            if r == route:
                used.add(i)
                return answer
    return None


def record(entry):
    with LOCK:
        with open(ARGS.record, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        with LOCK:
            STATE["conns"] += 1
            self.conn_no = STATE["conns"]

    def log_message(self, *args):
        pass

    def reply(self, status, body, entry):
        data = body.encode() if isinstance(body, str) else body
        # The record is written before the answer: the client's next step may look at it.
        entry["answer"] = status
        record(entry)
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        entry = {"conn": self.conn_no, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        if self.path == "/token":
            self.token(body, entry)
        elif self.path.startswith("/v1/projects/") and self.path.endswith("/messages:send"):
            self.send(body, entry, legacy=False)
        elif self.path == "/fcm/gcm/send":
            self.send(body, entry, legacy=True)
        else:
            self.reply(404, "{}", entry)

    def token(self, body, entry):
        entry["route"] = "token"
        form = urllib.parse.parse_qs(body.decode("ascii", "replace"), strict_parsing=False)
        entry["grant_type"] = form.get("grant_type", [None])[0]
        try:
            assertion = form["assertion"][0]
            entry["jwt_header"] = jwt.get_unverified_header(assertion)
            with open(ARGS.jwt_key) as f:
                key = f.read()
            entry["jwt"] = jwt.decode(assertion, key, algorithms=["RS256"], audience=ARGS.token_url)
        except Exception as e:  # noqa: BLE001 - any refusal is the answer
            entry["jwt_error"] = "%s: %s" % (type(e).__name__, e)
            self.reply(400, '{"error": "invalid_grant"}', entry)
            return
        answer = next_answer("token")
        if answer and answer.isdigit():
            self.reply(int(answer), '{"error": "scripted"}', entry)
            return
        if answer and answer.startswith("json "):
            self.reply(200, answer[5:], entry)
            return
        expires = int(answer.split()[1]) if answer and answer.startswith("expires ") else 3600
        with LOCK:
            STATE["tokens"] += 1
            STATE["token"] = "tok-%d" % STATE["tokens"]
            token = STATE["token"]
        self.reply(200, json.dumps({"access_token": token, "expires_in": expires, "token_type": "Bearer"}), entry)

    def send(self, body, entry, legacy):
        entry["route"] = "legacy" if legacy else "v1"
        try:
            entry["json"] = json.loads(body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError) as e:
            entry["json"] = None
            entry["json_error"] = str(e)
        auth = self.headers.get("Authorization", "")
        with LOCK:
            want = ("key=" + ARGS.api_key) if legacy else ("Bearer %s" % STATE["token"])
        answer = next_answer("send")
        if entry["json"] is None:
            self.reply(400, '{"error": "not JSON"}', entry)
        elif auth != want:
            self.reply(401, '{"error": "unauthorised"}', entry)
        elif answer and answer.isdigit():
            self.reply(int(answer), '{"error": "scripted"}', entry)
        else:
            self.reply(200, '{"name": "projects/p/messages/1"}', entry)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for a in ("--cert", "--jwt-key", "--api-key", "--port-file", "--record", "--script"):
        p.add_argument(a, required=True)
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    ARGS.token_url = "https://127.0.0.1:%d/token" % port
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
