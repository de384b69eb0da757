#!/usr/bin/env python3
"""TLS through the program's own socket BIO compared with openssl s_server on the same machine:
full handshakes per second (openssl s_time -new, TLS 1.2 and TLS 1.3) and bulk transfer in MB/s
(one TLS 1.3 connection, AES-256-GCM, server to client, timed from the first byte received to
the last, so that making the block does not count; the echo service's "BIG n" block against a
file served by s_server -WWW), with the same EC P-256 certificate on both.

  python3 tcpconn/bench/tls_bench.py BUILD_DIR [--seconds S] [--megabytes M]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, limit=10):
    end = time.time() + limit
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server on %d did not start" % port)


def s_time(port, version, seconds):
    out = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-new", version, "-time", str(seconds)],
                         capture_output=True, text=True).stdout
    m = re.search(r"(\d+) connections in ([\d.]+) real seconds", out)
    return int(m.group(1)) / float(m.group(2)) if m else 0.0


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


def read_timed(conn, size):
    """Reads at least size bytes (or to the end); bytes and seconds from the first to the last."""
    got = 0
    start = None
    while got < size:
        chunk = conn.recv(1 << 20)
        if not chunk:
            break
        if start is None:
            start = time.perf_counter()
            first = len(chunk)
        got += len(chunk)
    return got - first, time.perf_counter() - start


def bulk_echo(port, size):
    conn = client_context().wrap_socket(socket.create_connection(("127.0.0.1", port)))
    greeting = conn.recv(100)
    assert greeting.startswith(b"+OK"), greeting
    conn.sendall(b"BIG %d\r\n" % size)
    got, took = read_timed(conn, size)
    conn.close()
    return got / took / 1e6


def bulk_s_server(port, size):
    conn = client_context().wrap_socket(socket.create_connection(("127.0.0.1", port)))
    conn.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
    got, took = read_timed(conn, size)
    conn.close()
    return got / took / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--megabytes", type=int, default=200)
    a = ap.parse_args()
    size = a.megabytes * 1000 * 1000
    folder = tempfile.mkdtemp(prefix="zr_tlsbench_")
    try:
        key, cert = os.path.join(folder, "k.pem"), os.path.join(folder, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2"], check=True,
                       capture_output=True)
        item = os.path.join(folder, "server.pem")
        with open(item, "w") as f:
            f.write(open(cert).read() + open(key).read())
        with open(os.path.join(folder, "big.bin"), "wb") as f:
            f.write(os.urandom(1 << 20) * (size // (1 << 20) + 1))

        ours = subprocess.Popen([os.path.join(a.build, "tcpconn", "tcpconn_echo"), "--handlers", "40", "--tls-cert", item],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = None
        for _ in range(2):
            m = re.match(r"TLSPORT (\d+)", ours.stdout.readline())
            if m:
                port = int(m.group(1))
        theirs_port = free_port()
        theirs = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % theirs_port, "-cert", cert, "-key",
                                   key, "-WWW", "-quiet"], cwd=folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(theirs_port)
        try:
            print("handshakes/s (openssl s_time -new, %d s each)" % a.seconds)
            for version in ("-tls1_2", "-tls1_3"):
                print("  %-8s ours %8.0f   s_server %8.0f" % (version, s_time(port, version, a.seconds),
                                                              s_time(theirs_port, version, a.seconds)))
            print("bulk MB/s (TLS 1.3, one connection, %d MB server to client, best of 3)" % a.megabytes)
            ours_mb = max(bulk_echo(port, size) for _ in range(3))
            theirs_mb = max(bulk_s_server(theirs_port, size) for _ in range(3))
            print("  ours %8.1f   s_server %8.1f" % (ours_mb, theirs_mb))
        finally:
            ours.send_signal(signal.SIGTERM)
            ours.communicate(timeout=120)
            theirs.kill()
            theirs.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
