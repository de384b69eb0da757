#!/usr/bin/env python3
"""PUT and GET of 100 MB, and DELETE, PROPPATCH and LOCK in a folder of 10,000 files: the gateway
(on the core-server stand-in with the demo seed and, for the folder, "DAV/Big" of 10,000 files
added to it here (the seed's own "Many" lies outside demo's desktop, where files may not be
deleted), over TLS where the seed's site takes logins) beside Apache's mod_dav_fs as the peer
(dav_bench_peer.py). Each round PUTs the file under a new name on a fresh connection, GETs it back
and checks its SHA-256, sets a property on one of the 10,000 files (PROPPATCH, 207 with 200),
locks it (LOCK, 200 with a token; the UNLOCK after it is not timed) and DELETEs another one;
prints, per server, the median times and MB/s, and the ratios to the peer.

Both servers get the same cores (--cores, taken from the end of the cores this process may use);
the client runs on the others.

Usage: dav_write_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
           [--rounds R] [--cores N] [--megabytes M]
"""
import hashlib
import os
import re
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

sys.path.insert(0, HERE)
import dav_bench_peer  # noqa: E402

ARGS, SERVER_CPUS, CLIENT_CPUS = dav_bench_peer.arguments(
    __doc__, 5, lambda p: p.add_argument("--megabytes", type=int, default=100))


class Dechunk:
    """A chunked body fed as it comes, its data handed on to sink."""
    def __init__(self, sink):
        self.sink, self.buf, self.left, self.done = sink, b"", 0, False

    def __call__(self, data):
        self.buf += data
        while not self.done:
            if self.left:
                piece = self.buf[:self.left]
                if not piece:
                    return
                self.sink(piece)
                self.left -= len(piece)
                self.buf = self.buf[len(piece):]
                continue
            eol = self.buf.find(b"\r\n")
            if eol < 0:
                return
            line, self.buf = self.buf[:eol], self.buf[eol + 2:]
            if not line:
                continue  # the line end after a chunk's data
            self.left = int(line.split(b";")[0], 16)
            self.done = self.left == 0


def exchange(port, host, head, body=b"", sink=None, keep=None):
    """One request on its own TLS connection: seconds, status and the body (fed to sink when given,
    chunk by chunk, instead of kept; the whole answer appended to keep when given)."""
    s = dav_bench_peer.tls_socket(port, host)
    start = time.perf_counter()
    s.sendall(head.encode() + b"\r\n")
    view = memoryview(body)
    for at in range(0, len(body), 1 << 20):
        s.sendall(view[at:at + (1 << 20)])
    data, got, length, seen = bytearray(), 0, None, 0
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        if length is None:
            data += chunk
            end = data.find(b"\r\n\r\n")
            if end < 0:
                continue
            m = re.search(rb"^content-length:\s*(\d+)", data[:end], re.I | re.M)
            length = int(m.group(1)) if m else -1
            if sink and re.search(rb"^transfer-encoding:\s*chunked", data[:end], re.I | re.M):
                sink = Dechunk(sink)
            head_bytes, chunk = bytes(data[:end + 4]), bytes(data[end + 4:])
            data = bytearray(head_bytes)
        seen += len(chunk)
        if sink:
            sink(chunk)
        else:
            data += chunk
        if (length >= 0 and seen >= length) or (isinstance(sink, Dechunk) and sink.done):
            break
    took = time.perf_counter() - start
    s.close()
    status = int(bytes(data).split(b" ", 2)[1]) if data else 0
    if keep is not None:
        keep.append(bytes(data))
    return took, status


PROPPATCH = (b'<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:bench">'
             b'<D:set><D:prop><Z:round>%d</Z:round></D:prop></D:set></D:propertyupdate>')
LOCKINFO = (b'<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
            b'</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>bench</D:owner></D:lockinfo>')


def timed_in_folder(port, host, auth, many, r):
    """PROPPATCH and LOCK of a file of the big folder, each answer checked; the lock is let go."""
    target = "%sfile-%05d.txt" % (many, 5000 + r)
    body = PROPPATCH % r
    answer = []
    took_patch, status = exchange(port, host, "PROPPATCH %s HTTP/1.1\r\nHost: %s\r\n%sContent-Type: application/xml\r\n"
                                  "Content-Length: %d\r\nConnection: close\r\n" % (target, host, dav_bench_peer.basic(auth),
                                                                                   len(body)), body, keep=answer)
    if status != 207 or b"200 OK" not in answer[0]:
        raise SystemExit("dav_write_bench: PROPPATCH answered %d: %r" % (status, answer[0][-300:]))
    answer = []
    took_lock, status = exchange(port, host, "LOCK %s HTTP/1.1\r\nHost: %s\r\n%sContent-Type: application/xml\r\n"
                                 "Depth: 0\r\nTimeout: Second-60\r\nContent-Length: %d\r\nConnection: close\r\n"
                                 % (target, host, dav_bench_peer.basic(auth), len(LOCKINFO)), LOCKINFO, keep=answer)
    m = re.search(rb"^lock-token:\s*(\S+)", answer[0], re.I | re.M)
    if status != 200 or not m:
        raise SystemExit("dav_write_bench: LOCK answered %d: %r" % (status, answer[0][-300:]))
    _, status = exchange(port, host, "UNLOCK %s HTTP/1.1\r\nHost: %s\r\n%sLock-Token: %s\r\nConnection: close\r\n"
                         % (target, host, dav_bench_peer.basic(auth), m.group(1).decode()))
    if status != 204:
        raise SystemExit("dav_write_bench: UNLOCK answered %d" % status)
    return took_patch, took_lock


def main():
    os.sched_setaffinity(0, CLIENT_CPUS)
    size = ARGS.megabytes << 20
    block = hashlib.sha256(b"bench").digest() * 4096
    payload = (block * (size // len(block) + 1))[:size]
    want = hashlib.sha256(payload).hexdigest()
    with tempfile.TemporaryDirectory(prefix="dav-write-bench") as tmp:
        seed = os.path.join(tmp, "seed.txt")
        with open(seed, "w") as f:
            f.write(open(ARGS.fixture).read())
            f.write("\nobject 61000 40000 FOLDER Big\nrights 61000 4029\nfiles 61000 10000 62000 0 file-\n")
        stack = harness.Stack(tmp, ARGS.zaruvevu, ARGS.write_mg, ARGS.coresrv, seed, error=SystemExit)
        apache_pid = None
        try:
            _, tls_port = dav_bench_peer.on_cores(SERVER_CPUS, lambda: stack.start_web(tls=True))
            apache_port, apache_pid, _ = dav_bench_peer.on_cores(
                SERVER_CPUS, lambda: dav_bench_peer.start_apache(tmp, 10000, ARGS.cores))
            servers = (("gateway", tls_port, "demo.example", "/Login/DAV/", "/Login/DAV/Big/", "demo:demo-pass"),
                       ("apache mod_dav_fs", apache_port, "localhost", "/", "/many/", None))
            times = {name: {"PUT": [], "GET": [], "DELETE": [], "PROPPATCH": [], "LOCK": []} for name, *_ in servers}
            for r in range(ARGS.rounds + 1):
                for name, port, host, up, many, auth in servers:
                    target = "%sbench-%d.bin" % (up, r)
                    took, status = exchange(port, host, "PUT %s HTTP/1.1\r\nHost: %s\r\n%sContent-Length: %d\r\n"
                                            "Connection: close\r\n" % (target, host, dav_bench_peer.basic(auth), size),
                                            payload)
                    if status != 201:
                        raise SystemExit("dav_write_bench: %s answered PUT with %d" % (name, status))
                    digest = hashlib.sha256()
                    took_get, status = exchange(port, host, "GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n"
                                                % (target, host, dav_bench_peer.basic(auth)), sink=digest.update)
                    if status != 200 or digest.hexdigest() != want:
                        raise SystemExit("dav_write_bench: %s answered GET with %d, bytes %s" % (name, status,
                                         "as put" if digest.hexdigest() == want else "changed"))
                    took_del, status = exchange(port, host, "DELETE %sfile-%05d.txt HTTP/1.1\r\nHost: %s\r\n%s"
                                                "Connection: close\r\n" % (many, r + 1, host, dav_bench_peer.basic(auth)))
                    if status != 204:
                        raise SystemExit("dav_write_bench: %s answered DELETE with %d" % (name, status))
                    took_patch, took_lock = timed_in_folder(port, host, auth, many, r)
                    exchange(port, host, "DELETE %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n"
                             % (target, host, dav_bench_peer.basic(auth)))
                    if r == 0:
                        continue  # the first round fills caches and logins
                    times[name]["PUT"].append(took)
                    times[name]["GET"].append(took_get)
                    times[name]["DELETE"].append(took_del)
                    times[name]["PROPPATCH"].append(took_patch)
                    times[name]["LOCK"].append(took_lock)
            print("PUT and GET of %d MB, DELETE, PROPPATCH and LOCK in a folder of 10,000 files, %d rounds, "
                  "%d server cores" % (ARGS.megabytes, ARGS.rounds, ARGS.cores))
            med = {n: {k: statistics.median(v) for k, v in t.items()} for n, t in times.items()}
            for name, m in med.items():
                print("  %-18s PUT %8.1f ms (%6.1f MB/s)   GET %8.1f ms (%6.1f MB/s)   DELETE %7.2f ms   "
                      "PROPPATCH %7.2f ms   LOCK %7.2f ms"
                      % (name, m["PUT"] * 1000, ARGS.megabytes / m["PUT"], m["GET"] * 1000, ARGS.megabytes / m["GET"],
                         m["DELETE"] * 1000, m["PROPPATCH"] * 1000, m["LOCK"] * 1000))
            g, a = med["gateway"], med["apache mod_dav_fs"]
            print("  gateway / apache time: " + ", ".join("%s x%.2f" % (k, g[k] / a[k]) for k in g))
        finally:
            if apache_pid:
                os.kill(apache_pid, signal.SIGTERM)
            stack.stop()


if __name__ == "__main__":
    main()
