#!/usr/bin/env python3
"""Drives the echo service program over loopback with Python sockets and socat: greetings and
echoes in every line mode on 127.0.0.1 and ::1, the handler limit, the stream timeout, a 50 MB
block through the send thread to a slow reader, a reader that stops, and syslog lines."""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER = None


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SERVER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"PORTS (\d+) (\d+)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("server did not start: %r" % line)
        self.port4, self.port6 = int(m.group(1)), int(m.group(2))
        self.log = ""

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=120)
        self.log = err
        return self.proc.returncode, out


def connect(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect((host, port))
    return s


def read_until(s, want):
    got = b""
    while want not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def closed_by_peer(s, limit=20):
    s.settimeout(limit)
    try:
        while True:
            if not s.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Loopback(unittest.TestCase):
    def test_greets_and_echoes_in_every_mode_on_both_families(self):
        srv = Server("--handlers", "4")
        try:
            for host, port in (("127.0.0.1", srv.port4), ("::1", srv.port6)):
                with self.subTest(host=host):
                    s = connect(host, port)
                    self.assertEqual(read_until(s, b"\r\n"), b"+OK echo ready\r\n")
                    s.sendall(b"alpha\r\nbeta\n\r\ngamma\r\n")
                    got = read_until(s, b"=gamma\r\n")
                    self.assertEqual(got, b"=alpha\r\n=beta\r\n=\r\n=gamma\r\n")
                    s.sendall(b"MODE -1\r\n")
                    read_until(s, b"+OK mode -1\r\n")
                    s.sendall(b"a\nb\r\n")
                    self.assertEqual(read_until(s, b"\r\n"), b"=a\nb\r\n")
                    s.sendall(b"MODE 0\r\n")
                    read_until(s, b"+OK mode 0\r\n")
                    s.sendall(b"x\r\n\x00y\r\n")
                    got = read_until(s, b"=y\r\n")
                    self.assertIn(b"=x\r\n", got)
                    s.sendall(b"QUIT\r\n")
                    self.assertEqual(read_until(s, b"+OK bye\r\n"), b"+OK bye\r\n")
                    self.assertTrue(closed_by_peer(s))
                    s.close()
            # socat as the peer, on both families.
            # With ignoreeof socat keeps its sending side open after its input ends; without it
            # socat shuts its sending side at once and still reads every reply until the
            # service closes after "QUIT".
            for target in ("TCP4:127.0.0.1:%d" % srv.port4, "TCP6:[::1]:%d" % srv.port6):
                for stdin in ("-,ignoreeof", "-"):
                    with self.subTest(target=target, stdin=stdin):
                        out = subprocess.run(["socat", "-t", "5", stdin, target], input=b"hello socat\r\nQUIT\r\n",
                                             capture_output=True, timeout=60).stdout
                        self.assertEqual(out, b"+OK echo ready\r\n=hello socat\r\n+OK bye\r\n")
        finally:
            rc, _ = srv.stop()
        self.assertEqual(rc, 0)

    def test_refuses_the_21st_peer_while_20_sessions_run(self):
        srv = Server("--handlers", "20")
        peers = []
        try:
            for i in range(20):
                s = connect("127.0.0.1" if i % 2 == 0 else "::1", srv.port4 if i % 2 == 0 else srv.port6)
                self.assertEqual(read_until(s, b"\r\n"), b"+OK echo ready\r\n")
                peers.append(s)
            # The refusal may reset the connection before connect() returns; both are a refusal.
            try:
                extra = connect("127.0.0.1", srv.port4)
            except ConnectionError:
                extra = None
            if extra is not None:
                self.assertTrue(closed_by_peer(extra))
                extra.close()
            # The others are still served.
            peers[5].sendall(b"ping\r\n")
            self.assertEqual(read_until(peers[5], b"\r\n"), b"=ping\r\n")
            # A reset right after connect, and a flood of connects, leave the service working.
            for _ in range(30):
                f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                f.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                try:
                    f.connect(("127.0.0.1", srv.port4))
                except ConnectionError:
                    pass  # reset by the refusal before connect() returned
                f.close()
            peers[6].sendall(b"pong\r\n")
            self.assertEqual(read_until(peers[6], b"\r\n"), b"=pong\r\n")
        finally:
            for s in peers:
                s.close()
            srv.stop()
        self.assertIn("--No free handlers; aborted connection", srv.log)

    def test_drops_idle_peers_at_their_timeout(self):
        srv = Server("--handlers", "4", "--timeout", "2")
        try:
            idle = connect("::1", srv.port6)
            half = connect("127.0.0.1", srv.port4)
            read_until(idle, b"\r\n")
            read_until(half, b"\r\n")
            half.sendall(b"half a line, then silence")
            start = time.monotonic()
            self.assertTrue(closed_by_peer(idle, 30))
            self.assertTrue(closed_by_peer(half, 30))
            self.assertGreater(time.monotonic() - start, 1.0)
            idle.close()
            half.close()
        finally:
            srv.stop()

    def test_50mb_block_arrives_intact_to_a_slow_reader_while_others_are_served(self):
        size = 50 * 1024 * 1024
        srv = Server("--handlers", "4")
        tmp = tempfile.NamedTemporaryFile(delete=False)
        try:
            s = connect("127.0.0.1", srv.port4)
            read_until(s, b"\r\n")
            s.sendall(b"BIG %d\r\n" % size)
            echoed = []

            def other():
                o = connect("::1", srv.port6)
                read_until(o, b"\r\n")
                for i in range(50):
                    o.sendall(b"line %d\r\n" % i)
                    echoed.append(read_until(o, b"\r\n"))
                o.close()

            t = None
            got = 0
            rest = b""
            with open(tmp.name, "wb") as f:
                while got < size:
                    chunk = s.recv(min(65536, size - got))
                    if not chunk:
                        break
                    f.write(chunk)
                    got += len(chunk)
                    if t is None and got > 1024 * 1024:
                        t = threading.Thread(target=other)
                        t.start()
                    if got % (4 * 1024 * 1024) < len(chunk):
                        time.sleep(0.01)  # a slow reader
            rest = read_until(s, b"\r\n")
            t.join()
            s.close()
            self.assertEqual(got, size)
            digest = subprocess.run(["sha256sum", tmp.name], capture_output=True, text=True).stdout.split()[0]
            m = re.match(rb"\+OK ([0-9a-f]{64}) 0\r\n", rest)
            self.assertIsNotNone(m, rest)
            self.assertEqual(digest, m.group(1).decode())
            self.assertEqual(echoed, [b"=line %d\r\n" % i for i in range(50)])
        finally:
            os.unlink(tmp.name)
            srv.stop()
        self.assertRegex(srv.log, r"Send #0 complete")

    def test_reader_that_stops_ends_the_send_with_7103(self):
        srv = Server("--handlers", "4", "--send-idle", "2")
        try:
            s = connect("127.0.0.1", srv.port4)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            read_until(s, b"\r\n")
            s.sendall(b"BIG %d\r\n" % (100 * 1024 * 1024))
            deadline = time.monotonic() + 60
            # Never read; another peer asks until the send is over.
            while time.monotonic() < deadline:
                o = connect("::1", srv.port6)
                read_until(o, b"\r\n")
                o.sendall(b"STATS\r\n")
                self.assertRegex(read_until(o, b"\r\n"), rb"\+OK passes=\d+ running=[12] sends=[01]")
                o.close()
                time.sleep(0.5)
                if "rc=7103" in self._peek_log(srv):
                    break
            s.close()
        finally:
            srv.stop()
        self.assertRegex(getattr(srv, "log_seen", "") + srv.log, r"Send #0 failed after \d+ bytes, rc=7103")

    @staticmethod
    def _peek_log(srv):
        # The log is read at stop; until then poll stderr without blocking.
        import fcntl
        fd = srv.proc.stderr.fileno()
        fl = fcntl.fcntl(fd, fcntl.F_GETFL)
        fcntl.fcntl(fd, fcntl.F_SETFL, fl | os.O_NONBLOCK)
        try:
            data = srv.proc.stderr.read() or ""
        except (BlockingIOError, TypeError):
            data = ""
        finally:
            fcntl.fcntl(fd, fcntl.F_SETFL, fl)
        srv.log_seen = getattr(srv, "log_seen", "") + data
        return srv.log_seen

    def test_syslog_lines_reach_a_udp_listener(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        udp.settimeout(20)
        srv = Server("--handlers", "2", "--syslog-port", str(udp.getsockname()[1]))
        try:
            first = udp.recv(2048).decode()
        finally:
            srv.stop()
        last = udp.recv(2048).decode()
        udp.close()
        line = r"^<22>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ \d]\d \d\d:\d\d:\d\d \S+ mgis:%s$"
        self.assertRegex(first, line % ("echo service listening on port %d" % srv.port4))
        self.assertRegex(last, line % "echo service stopped")


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    if not shutil.which("socat"):
        print("socat is missing (scripts/setup.sh installs it)")
        sys.exit(1)
    unittest.main(verbosity=2)
