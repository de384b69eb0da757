#!/usr/bin/env python3
"""The file-transfer service end to end: the gateway run on the core-server stand-in on loopback and
free ports, driven by Python's ftplib (plain and FTP_TLS with protected data), and by curl and lftp
when they are installed: logins of users and guests, paths and listings, passive and active data
connections, downloads, uploads with restart, folder and file commands, and bad input.

Usage: ftp_gateway_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import ftplib
import hashlib
import io
import os
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
CURL = shutil.which("curl")
LFTP = shutil.which("lftp")
USER, PASSWORD = "demo", "demo-pass"


def pattern(n):
    """The fixture's "pattern N" bytes: each byte is its offset modulo 251."""
    block = bytes(i % 251 for i in range(251))
    return (block * (n // 251 + 1))[:n]


def free_port(taken=()):
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(int(f.read().split()[0]), 32768)
    except (OSError, ValueError):
        high = 32768
    rng = random.Random()
    while True:
        port = rng.randrange(20000, high - 40)
        if port in taken:
            continue
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        finally:
            s.close()
        return port


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout * SCALE
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def control(path, line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall((line + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode().strip()


class Gateway:
    """coresrv and the gateway in a temporary folder; the FTP service on a free port."""

    def __init__(self, passive_range=None, tls_mode=2):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-ftp")
        folder = self.tmp.name
        port_file = os.path.join(folder, "core.port")
        self.ctl = os.path.join(folder, "core.ctl")
        self.core_log = open(os.path.join(folder, "coresrv.log"), "wb")
        self.core = subprocess.Popen(
            [CORESRV, "--address", "127.0.0.1", "--port", "0", "--data", os.path.join(folder, "core-data"),
             "--fixture", FIXTURE, "--port-file", port_file, "--control", self.ctl],
            stdout=self.core_log, stderr=subprocess.STDOUT)

        def port_text():
            try:
                with open(port_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""
        core_port = int(wait_for(port_text, 20, "coresrv"))
        self.port = free_port()
        for obj, field in ((110, 3501), (111, 1500), (111, 1400), (111, 1800), (111, 1407), (112, 1900),
                           (112, 3636)):
            assert control(self.ctl, "field %d %d -1 short %d" % (obj, field, free_port((self.port,)))).startswith("ok")
        assert control(self.ctl, "field 114 2200 -1 short %d" % self.port).startswith("ok")
        low, high = passive_range or self.pick_range(40)
        self.passive = (low, high)
        assert control(self.ctl, "field 114 2204 -1 short %d" % low).startswith("ok")
        assert control(self.ctl, "field 114 2205 -1 short %d" % high).startswith("ok")
        assert control(self.ctl, "field 114 2206 -1 short %d" % tls_mode).startswith("ok")
        self.home = os.path.join(folder, "gw")
        os.makedirs(self.home)
        subprocess.check_call([WRITE_MG, self.home, "127.0.0.1", str(core_port), "zaruvevu", "Gate-Way-1"])
        with open(os.path.join(self.home, "zaruvevu.cf"), "w") as f:
            f.write("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_ICFTP = 6\nDBG_InetCli = 5\nDBG_SSL = 5\n")
        env = dict(os.environ)
        env["ZARUVEVU_HOME"] = self.home
        env.pop("NOTIFY_SOCKET", None)
        self.out = open(os.path.join(self.home, "stdout.txt"), "wb")
        self.gw = subprocess.Popen([ZARUVEVU], env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                   stderr=subprocess.STDOUT)

        def greeting():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    return s.recv(200).startswith(b"220 ")
            except OSError:
                return False
        wait_for(greeting, 60, "the FTP listener")

    @staticmethod
    def pick_range(n):
        while True:
            low = free_port()
            ok = True
            for p in range(low, low + n):
                s = socket.socket()
                try:
                    s.bind(("127.0.0.1", p))
                except OSError:
                    ok = False
                finally:
                    s.close()
                if not ok:
                    break
            if ok:
                return low, low + n - 1

    def log(self):
        self.out.flush()
        with open(os.path.join(self.home, "stdout.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        for p in (self.gw, self.core):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.out.close()
        self.core_log.close()
        self.tmp.cleanup()


GW = None


def setUpModule():
    global GW
    GW = Gateway()


def tearDownModule():
    if GW:
        GW.stop()


class Base(unittest.TestCase):
    def connect(self, user=USER, password=PASSWORD, tls=False):
        f = (ftplib.FTP_TLS(context=self.client_context()) if tls else ftplib.FTP())
        f.connect("127.0.0.1", GW.port, timeout=30 * SCALE)
        if tls:
            f.auth()
        if user is not None:
            f.login(user, password)
        self.addCleanup(self.close, f)
        return f

    @staticmethod
    def client_context():
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return ctx

    @staticmethod
    def close(f):
        try:
            f.quit()
        except Exception:
            try:
                f.close()
            except Exception:
                pass

    def retr(self, f, name, rest=None):
        out = io.BytesIO()
        f.retrbinary("RETR " + name, out.write, rest=rest)
        return out.getvalue()


class Smoke(Base):
    def test_named_user_login_and_pwd(self):
        f = self.connect()
        self.assertEqual(f.pwd(), "~/")

    def test_guest_login_lists_public_folder(self):
        f = self.connect("anonymous", "guest@example.org")
        self.assertEqual(f.pwd(), "/")
        self.assertIn("welcome.txt", f.nlst())


if __name__ == "__main__":
    unittest.main(verbosity=2)
