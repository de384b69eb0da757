#!/usr/bin/env python3
"""A stand-in for Apple's push service on loopback: HTTP/2 (python3-h2) over TLS that requires a
client certificate (the seed's app certificate, trusted as it is) and ALPN "h2". It records each
request it gets and answers as its script tells it.

Usage: apns_standin.py --cert SERVER.pem --client-cert APP.pem --port-file FILE --record FILE
                       [--script FILE] [--default ANSWER] [--plain]
       apns_standin.py --store build/coresrv-data/coresrv.db [--app BUNDLE] [--port 2197] ...

--store takes both certificates from coresrv's store (the server's "server" with its key, the
app's certificate document, by default "com.kestrove.appstore.demo"); --port listens on that port
(0, the default: one of the system's choosing, written to the port file). Without --record each
request's record is printed on standard output.

The script file holds one answer a line, taken in turn by the requests (lines appended while it
runs are taken too); once they are used up every request gets the default (200). Answers: a
status ("200", "400", "403", "410", "429", "503", ...), "goaway" (GOAWAY naming the stream before
it, so the request goes unprocessed, then the connection ends), "close" (the answer's HEADERS
without its end, then the connection ends), "rst" (RST_STREAM).

The record file gets one JSON object a line: for each request {"conn", "stream", "headers",
"body", "answer", "json": the body as json read it or null, "peer": the client certificate's
subject}; for each connection refused in the handshake {"refused": the reason}.
"""
import argparse
import json
import os
import re
import socket
import sqlite3
import ssl
import sys
import tempfile
import threading

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.errors  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402

LOCK = threading.Lock()
STATE = {"used": 0, "conns": 0}


def record(args, entry):
    with LOCK:
        if not args.record:
            print(json.dumps(entry), flush=True)
            return
        with open(args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")


def store_document(store, name):
    """The bytes of the store's document of that name (its data forks joined)."""
    db = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=30)
    try:
        return b"".join(bytes(r[0]) for r in db.execute(
            "SELECT bytes FROM data WHERE object IN (SELECT id FROM objects WHERE name=?)", (name,)))
    finally:
        db.close()


def certificates_from_store(args, folder):
    """--cert and --client-cert written from the store's documents into folder."""
    server = store_document(args.store, "server")
    certs = re.findall(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", store_document(args.store, args.app),
                       re.S)
    if b"PRIVATE KEY-----" not in server or not certs:
        sys.exit("apns_standin.py: the store %s holds no server key or no certificate of %s" % (args.store, args.app))
    args.cert, args.client_cert = os.path.join(folder, "server.pem"), os.path.join(folder, "app.pem")
    for path, data in ((args.cert, server), (args.client_cert, b"\n".join(certs) + b"\n")):
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(data)


def next_answer(args):
    with LOCK:
        lines = []
        if args.script and os.path.exists(args.script):
            with open(args.script) as f:
                lines = [l.strip() for l in f if l.strip()]
        if STATE["used"] < len(lines):
            STATE["used"] += 1
            return lines[STATE["used"] - 1]
        return args.default


def serve(args, sock, number):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding=None))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    peer = ""
    try:
        cert = sock.getpeercert() if isinstance(sock, ssl.SSLSocket) else None
        if cert:
            peer = ",".join("%s=%s" % kv for rdn in cert.get("subject", ()) for kv in rdn)
    except (ValueError, OSError):
        pass
    streams = {}
    while True:
        try:
            data = sock.recv(65536)
        except OSError:
            return
        if not data:
            return
        try:
            events = conn.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            record(args, {"conn": number, "protocol_error": str(e)})
            sock.sendall(conn.data_to_send())
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                streams[ev.stream_id] = {"headers": [[n.decode("latin-1"), v.decode("latin-1")] for n, v in ev.headers],
                                         "body": b""}
            elif isinstance(ev, h2.events.DataReceived):
                streams.setdefault(ev.stream_id, {"headers": [], "body": b""})["body"] += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                s = streams.pop(ev.stream_id, {"headers": [], "body": b""})
                answer = next_answer(args)
                try:
                    parsed = json.loads(s["body"].decode("utf-8"))
                except (ValueError, UnicodeDecodeError):
                    parsed = None
                record(args, {"conn": number, "stream": ev.stream_id, "headers": s["headers"],
                              "body": s["body"].decode("utf-8", "replace"), "answer": answer, "json": parsed,
                              "peer": peer})
                if answer == "goaway":
                    conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=max(0, ev.stream_id - 2))
                    sock.sendall(conn.data_to_send())
                    return
                if answer == "close":
                    conn.send_headers(ev.stream_id, [(":status", "200")])
                    sock.sendall(conn.data_to_send())
                    return
                if answer == "rst":
                    conn.reset_stream(ev.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                else:
                    status = int(answer)
                    head = [(":status", str(status)), ("apns-id", "00000000-0000-0000-0000-%012d" % ev.stream_id)]
                    if status == 200:
                        conn.send_headers(ev.stream_id, head, end_stream=True)
                    else:
                        reason = {400: "BadDeviceToken", 403: "BadCertificate", 410: "Unregistered",
                                  429: "TooManyRequests", 503: "ServiceUnavailable"}.get(status, "InternalServerError")
                        body = json.dumps({"reason": reason}).encode()
                        conn.send_headers(ev.stream_id, head + [("content-type", "application/json")])
                        conn.send_data(ev.stream_id, body, end_stream=True)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                sock.sendall(conn.data_to_send())
                return
        out = conn.data_to_send()
        if out:
            sock.sendall(out)


def handle(args, ctx, raw):
    with LOCK:
        STATE["conns"] += 1
        number = STATE["conns"]
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if ctx is None:
            sock = raw
        else:
            try:
                sock = ctx.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError) as e:
                record(args, {"conn": number, "refused": str(e)})
                return
            if sock.selected_alpn_protocol() != "h2":
                record(args, {"conn": number, "refused": "no ALPN h2 (%s)" % sock.selected_alpn_protocol()})
                return
        serve(args, sock, number)
    finally:
        try:
            raw.close()
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--client-cert")
    p.add_argument("--store", help="coresrv's store, which holds both certificates")
    p.add_argument("--app", default="com.kestrove.appstore.demo")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--record")
    p.add_argument("--script")
    p.add_argument("--default", default="200")
    p.add_argument("--plain", action="store_true", help="no TLS (prior-knowledge HTTP/2)")
    args = p.parse_args()
    if args.store:
        keys = tempfile.TemporaryDirectory(prefix="apns-standin")
        certificates_from_store(args, keys.name)
    elif not args.cert and not args.plain:
        p.error("--cert or --store is needed (or --plain)")
    ctx = None
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert)
        ctx.set_alpn_protocols(["h2"])
        if args.client_cert:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_cert)
            # The app's certificate is trusted as it is, without the authority that signed it.
            ctx.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(64)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % srv.getsockname()[1])
        os.rename(args.port_file + ".tmp", args.port_file)
    else:
        print("apns_standin.py: listening on 127.0.0.1 port %d" % srv.getsockname()[1], flush=True)
    while True:
        raw, _ = srv.accept()
        threading.Thread(target=handle, args=(args, ctx, raw), daemon=True).start()


if __name__ == "__main__":
    main()
