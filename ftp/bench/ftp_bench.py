#!/usr/bin/env python3
"""File-transfer throughput of the gateway's guest login against vsftpd's anonymous one, in one run.

Measures, for each server: logins per second and 64 KiB downloads per second from 4 clients, and
the MB/s of one large RETR and STOR (100 MB, 10^6 bytes a MB, unless given). Logins are guest logins on both; the gateway's transfers run as
the demo user (its guests see only the small public folder and cannot upload).
vsftpd runs in the foreground with its own configuration on a loopback port and is stopped by its
PID.

Usage: ftp_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds per test] [MB]
"""
import ftplib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
BIG_MB = int(sys.argv[6]) if len(sys.argv) > 6 else 100
BIG_BYTES = BIG_MB * 1000000
sys.argv[1:] = [ZARUVEVU, WRITE_MG, CORESRV, FIXTURE]
import ftp_gateway_test as gw  # noqa: E402  (starts coresrv and the gateway set up for FTP)
import gateway_harness as harness  # noqa: E402


def rate(fn, clients=4, seconds=SECONDS):
    count = [0] * clients
    stop = time.monotonic() + seconds
    errors = []

    def worker(i):
        try:
            while time.monotonic() < stop:
                fn()
                count[i] += 1
        except Exception as e:  # the first failure ends the worker and is reported
            errors.append(repr(e))
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(count) / (time.monotonic() - t0), errors


def measure(name, port, user, password, small, big, upload_user=None, login_user=("anonymous", "bench@example.org")):
    def login():
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=30)
        f.login(*login_user)
        f.quit()

    def fetch_small():
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=30)
        f.login(user, password)
        for _ in range(10):
            out = io.BytesIO()
            f.retrbinary("RETR " + small, out.write)
            assert len(out.getvalue()) == 65536
        f.quit()

    logins, e1 = rate(login)
    downloads, e2 = rate(fetch_small)
    downloads *= 10
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=300)
    f.login(user, password)
    n = [0]
    t0 = time.monotonic()
    f.retrbinary("RETR " + big, lambda b: n.__setitem__(0, n[0] + len(b)), blocksize=1 << 20)
    retr = n[0] / (time.monotonic() - t0) / 1e6
    f.quit()
    u, p, folder = upload_user or (user, password, "")
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=300)
    f.login(u, p)
    data = os.urandom(BIG_BYTES)
    t0 = time.monotonic()
    f.storbinary("STOR " + folder + "bench-up.bin", io.BytesIO(data), blocksize=1 << 20)
    stor = len(data) / (time.monotonic() - t0) / 1e6
    try:
        f.delete(folder + "bench-up.bin")
    except ftplib.Error:
        pass
    f.quit()
    print("%-8s logins/s %8.1f   64KiB RETR/s %8.1f   RETR %d MB %7.1f MB/s   STOR %d MB %7.1f MB/s %s" %
          (name, logins, downloads, n[0] // 1000000, retr, BIG_MB, stor, (e1 + e2)[:1]))
    return logins, downloads, retr, stor


def start_vsftpd(root):
    vsftpd = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
    port = harness.free_port()
    pub = os.path.join(root, "pub")
    os.makedirs(os.path.join(pub, "upload"))
    os.chmod(os.path.join(pub, "upload"), 0o777)
    os.chmod(pub, 0o555)
    with open(os.path.join(pub, "small.bin"), "wb") as f:
        f.write(os.urandom(65536))
    with open(os.path.join(pub, "big.bin"), "wb") as f:
        f.write(os.urandom(BIG_BYTES))
    conf = os.path.join(root, "vsftpd.conf")
    empty = os.path.join(root, "empty")
    os.makedirs(empty)
    low, high = gw.Gateway.pick_range(20)
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_ipv6=NO", "background=NO", "listen_address=127.0.0.1",
            "listen_port=%d" % port, "anonymous_enable=YES", "local_enable=NO", "write_enable=YES",
            "anon_upload_enable=YES", "anon_other_write_enable=YES", "anon_root=%s" % pub, "no_anon_password=YES",
            "ftp_username=%s" % os.environ.get("USER", "nobody"), "run_as_launching_user=YES",
            "secure_chroot_dir=%s" % empty, "seccomp_sandbox=NO", "pasv_min_port=%d" % low,
            "pasv_max_port=%d" % high, "max_clients=200", "max_per_ip=200", "xferlog_enable=NO",
            "connect_from_port_20=NO", "pasv_promiscuous=NO", ""]))
    p = subprocess.Popen([vsftpd, conf], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

    def up():
        try:
            ftplib.FTP().connect("127.0.0.1", port, timeout=1)
            return True
        except OSError:
            return False
    harness.wait_for(up, 20, "vsftpd", error=SystemExit)
    return p, port


def main():
    # The program's own log levels: the tests' levels write a line for every frame of a transfer.
    g = gw.Gateway(log_levels="")
    root = tempfile.mkdtemp(prefix="vsftpd-bench")
    vs = None
    try:
        # The gateway's public folder gets a 64 KiB file and a large one through a named user.
        f = ftplib.FTP()
        f.connect("127.0.0.1", g.port, timeout=300)
        f.login(gw.USER, gw.PASSWORD)
        f.cwd("/")
        f.storbinary("STOR small.bin", io.BytesIO(os.urandom(65536)))
        f.storbinary("STOR big.bin", io.BytesIO(os.urandom(BIG_BYTES)), blocksize=1 << 20)
        f.quit()
        ours = measure("gateway", g.port, gw.USER, gw.PASSWORD, "/small.bin", "/big.bin",
                       upload_user=(gw.USER, gw.PASSWORD, "~/"))
        vs, port = start_vsftpd(root)
        theirs = measure("vsftpd", port, "anonymous", "bench@example.org", "small.bin", "big.bin",
                         upload_user=("anonymous", "x", "upload/"))
        names = ("logins/s", "64KiB RETR/s", "RETR MB/s", "STOR MB/s")
        for n, a, b in zip(names, ours, theirs):
            print("%-14s gateway/vsftpd = %.2f" % (n, a / b if b else float("nan")))
    finally:
        harness.stop_processes((vs,), 10)
        g.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
