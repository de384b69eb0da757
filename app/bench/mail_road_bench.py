#!/usr/bin/env python3
"""The loads of the POP3, IMAP4, LDAP and FTP bench scripts (pop3/bench/pop3_bench.py,
imap4/bench/fetch_bench.py, ldap/bench/ldap_bench.py, ftp/bench/ftp_bench.py) against the README
setup (bash scripts/run.sh: coresrv with the demo seed and the gateway) and, in the same run,
against Dovecot, slapd and vsftpd started here in the foreground; each case five times (--rounds),
then the median of each server and the ratio gateway/peer.

The README setup is started here through scripts/run.sh on a temporary folder and free ports
(programs of --build, built already), or, with --attach, one already running on the README's
ports is used (the FTP case then stores, and afterwards deletes, two files in the demo user's
FTP folder).

Usage: mail_road_bench.py [--build DIR] [--attach] [--seconds S] [--rounds N] [--big-mb MB]
"""
import argparse
import ftplib
import io
import multiprocessing
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))

p = argparse.ArgumentParser()
p.add_argument("--build", default=os.path.join(SOURCE, "build"))
p.add_argument("--attach", action="store_true", help="use a run command already running on the README's ports")
p.add_argument("--seconds", type=float, default=5.0, help="seconds per case and round")
p.add_argument("--rounds", type=int, default=5)
p.add_argument("--big-mb", type=int, default=20, help="size of the large FTP transfers")
ARGS = p.parse_args()
BUILD = os.path.abspath(ARGS.build)

# The bench modules read their programs and durations from the command line when imported.
sys.argv[1:] = [os.path.join(BUILD, "app", "zaruvevu"), os.path.join(BUILD, "app", "zaruvevu-mg"),
                os.path.join(BUILD, "coresrv", "coresrv"), os.path.join(SOURCE, "coresrv", "fixtures", "demo.txt"),
                str(ARGS.seconds), str(ARGS.big_mb)]
for sub in ("scripts/testlib", "pop3/bench", "imap4/bench", "ldap/bench", "ftp/bench"):
    sys.path.insert(0, os.path.join(SOURCE, sub))
import gateway_harness as harness  # noqa: E402
import pop3_bench  # noqa: E402
import login_bench  # noqa: E402
import fetch_bench  # noqa: E402
import ldap_bench  # noqa: E402
import ftp_bench  # noqa: E402

USER, PASSWORD = "demo", "demo-pass"
DEMO_USERS = ["alice", "bob", "carol", "dave", "demo"]
# The README's ports and their places after ZR_PORT_BASE (see scripts/run.sh).
README_PORTS = {"pop3": 1110, "imap4": 1143, "ldap": 3389, "ftp": 2121}
PLACES = {"pop3": 2, "imap4": 4, "ldap": 6, "ftp": 8}


def die(text):
    raise SystemExit("mail_road_bench: " + text)


class ReadmeSetup:
    def __init__(self, folder):
        self.proc = None
        self.log = None
        if ARGS.attach:
            self.ports = dict(README_PORTS)
            for name, port in self.ports.items():
                if not harness.listening(port):
                    die("nothing answers on the README's %s port %d (start ZR_CLEAR_LOGINS=1 bash scripts/run.sh:"
                        " the loads log in in clear)" % (name, port))
            return
        for prog in sys.argv[1:4]:
            if not os.access(prog, os.X_OK):
                die("%s is not built (scripts/build.sh %s)" % (prog, BUILD))
        base = harness.free_port(headroom=9)
        self.ports = {name: base + place for name, place in PLACES.items()}
        env = dict(os.environ, ZR_SKIP_SETUP="1", ZR_SKIP_BUILD="1", ZR_BUILD_DIR=BUILD, ZR_RUN_DIR=folder,
                   CORESRV_PORT=str(harness.free_port()), ZR_PORT_BASE=str(base), ZR_CLEAR_LOGINS="1")
        env.pop("NOTIFY_SOCKET", None)
        os.makedirs(folder, exist_ok=True)
        self.log = open(os.path.join(folder, "run.log"), "wb")
        self.proc = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run.sh")], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        for name, port in self.ports.items():
            harness.wait_for(lambda: harness.listening(port) or self.proc.poll() is not None, 120,
                             "the %s listener" % name, error=SystemExit)
            if self.proc.poll() is not None:
                die("the run command ended; see its output in %s" % self.log.name)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(120)
        if self.log:
            self.log.close()


def rounds(fn):
    out = []
    for _ in range(ARGS.rounds):
        out.append(fn())
    return out


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, ours, theirs, peer, lower_is_better=False):
        g = statistics.median(ours)
        d = statistics.median(theirs) if theirs else None
        self.rows.append((case, g, d, peer, lower_is_better))
        print("  %-34s gateway %s | %s %s" % (case, " ".join("%.1f" % v for v in ours), peer,
                                                " ".join("%.1f" % v for v in theirs) if theirs else "-"), flush=True)

    def show(self):
        print()
        print("%-34s %12s %12s %-8s %8s" % ("case (median of %d)" % ARGS.rounds, "gateway", "peer", "", "ratio"))
        for case, g, d, peer, lower in self.rows:
            ratio = "-" if not d else "%.2f" % (g / d)
            print("%-34s %12.1f %12s %-8s %8s%s" % (case, g, "-" if d is None else "%.1f" % d, peer, ratio,
                                                   "  (time: lower is better)" if lower else ""))


def pop3_case(folder, setup, table):
    gw = setup.ports["pop3"]
    demo = pop3_bench.gateway_messages(gw, USER, PASSWORD)
    procs, port = pop3_bench.start_dovecot(os.path.join(folder, "pop3"), [(USER, PASSWORD, demo)])
    try:
        ours = rounds(lambda: pop3_bench.sessions_per_second(gw)[0])
        theirs = rounds(lambda: pop3_bench.sessions_per_second(port)[0]) if port else []
        table.add("POP3 sessions/s (4 clients)", ours, theirs, "dovecot")
    finally:
        harness.stop_processes(procs or [], 20)


def imap4_case(folder, setup, table):
    gw = setup.ports["imap4"]
    procs, port = login_bench.start_dovecot(os.path.join(folder, "imap4"))
    try:
        if port:
            fetch_bench.copy_mailbox(gw, port)
        for case, worker in (("IMAP4 sessions/s (4 clients)", fetch_bench.session_worker),
                             ("IMAP4 fetches/s (4 clients)", fetch_bench.fetch_worker)):
            ours = rounds(lambda: fetch_bench.measure(gw, worker)[0])
            theirs = rounds(lambda: fetch_bench.measure(port, worker)[0]) if port else []
            table.add(case, ours, theirs, "dovecot")
    finally:
        login_bench.stop(procs)


def bind_worker(args):
    """ldap_bench's bind load (connect, simple bind, unbind), going on after a refused or dropped
    connection: (binds, failures)."""
    port, dn, seconds, start_at = args
    while time.time() < start_at:
        time.sleep(0.001)
    end = time.monotonic() + seconds
    count = failures = 0
    while time.monotonic() < end:
        try:
            s = ldap_bench.socket.create_connection(("127.0.0.1", port), timeout=60)
            try:
                r = ldap_bench.Reader(s)
                s.sendall(ldap_bench.bind(1, dn, PASSWORD))
                mid, tag, op = r.next()
                if tag != 0x61 or r.result_code(op) != 0:
                    failures += 1
                    continue
                s.sendall(ldap_bench.UNBIND)
                count += 1
            finally:
                s.close()
        except (OSError, ConnectionError):
            failures += 1
    return count, failures


def ldap_case(folder, setup, table):
    # The seed's users stand for the bench's generated ones: slapd gets the same names, each with
    # the demo password, and every client binds as demo.
    ldap_bench.PASSWORD = PASSWORD
    ldap_bench.user_names = lambda n: list(DEMO_USERS)
    gw = setup.ports["ldap"]
    if not shutil.which("slapd"):
        die("slapd is not installed (scripts/setup.sh)")
    os.makedirs(os.path.join(folder, "slapd"))
    slapd, port = ldap_bench.start_slapd(os.path.join(folder, "slapd"), len(DEMO_USERS))
    clients = 4
    try:
        servers = (("gateway", gw, "cn=demo", ""), ("slapd", port, "cn=demo,o=Demo", "o=Demo"))
        results = {}
        for label, prt, dn, base in servers:
            def searches():
                start_at = time.time() + 0.5
                n = ldap_bench.run_clients(ldap_bench.search_client,
                                           [(prt, dn, base, DEMO_USERS, ARGS.seconds, start_at)] * clients)
                return n / ARGS.seconds

            def binds():
                start_at = time.time() + 0.5
                with multiprocessing.Pool(clients) as pool:
                    got = pool.map(bind_worker, [(prt, dn, ARGS.seconds, start_at)] * clients)
                failed = sum(g[1] for g in got)
                if failed:
                    print("  %s: %d binds refused or cut off" % (label, failed), flush=True)
                return sum(g[0] for g in got) / ARGS.seconds
            results[label] = (rounds(searches), rounds(binds))
        table.add("LDAP one-entry searches/s", results["gateway"][0], results["slapd"][0], "slapd")
        table.add("LDAP binds/s", results["gateway"][1], results["slapd"][1], "slapd")
    finally:
        harness.stop_processes((slapd,), 60)


def gateway_pid(setup):
    """The gateway's process below the run command (None with --attach)."""
    if setup.proc is None:
        return None
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            parents[int(entry)] = (int(stat[stat.rindex(")") + 2:].split()[1]), stat[stat.index("(") + 1:stat.rindex(")")])
        except (OSError, ValueError):
            continue
    for pid, (ppid, name) in parents.items():
        if name != "zaruvevu":
            continue
        up = ppid
        while up > 1 and up in parents:
            if up == setup.proc.pid:
                return pid
            up = parents[up][0]
    return None


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def download_rss_growth(pid, port, path):
    """MB the gateway's resident set grows (highest sample every 2 ms against the one before)
    while one client downloads path."""
    import threading
    before = rss_kb(pid)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(pid))
            time.sleep(0.002)
    t = threading.Thread(target=sample)
    t.start()
    try:
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=300)
        f.login(USER, PASSWORD)
        f.retrbinary("RETR " + path, lambda b: None, blocksize=1 << 16)
        f.quit()
    finally:
        done.set()
        t.join()
    return (peak[0] - before) / 1024.0


def ftp_case(folder, setup, table):
    gw = setup.ports["ftp"]
    f = ftplib.FTP()
    f.connect("127.0.0.1", gw, timeout=300)
    f.login(USER, PASSWORD)
    f.storbinary("STOR /bench-small.bin", io.BytesIO(os.urandom(65536)))
    f.storbinary("STOR /bench-big.bin", io.BytesIO(os.urandom(ftp_bench.BIG_BYTES)), blocksize=1 << 20)
    f.quit()
    root = os.path.join(folder, "vsftpd")
    os.makedirs(root)
    vs, port = ftp_bench.start_vsftpd(root)
    try:
        # The first downloads of the run: later ones find the memory the first ones took.
        pid = gateway_pid(setup)
        growth = rounds(lambda: download_rss_growth(pid, gw, "/bench-big.bin")) if pid else []
        ours = rounds(lambda: ftp_bench.measure("gateway", gw, USER, PASSWORD, "/bench-small.bin", "/bench-big.bin",
                                                upload_user=(USER, PASSWORD, "~/")))
        theirs = rounds(lambda: ftp_bench.measure("vsftpd", port, "anonymous", "bench@example.org", "small.bin",
                                                  "big.bin", upload_user=("anonymous", "x", "upload/")))
        names = ("FTP guest logins/s", "FTP 64 KiB RETR/s", "FTP RETR %d MB, MB/s" % ARGS.big_mb,
                 "FTP STOR %d MB, MB/s" % ARGS.big_mb)
        for i, name in enumerate(names):
            table.add(name, [r[i] for r in ours], [r[i] for r in theirs], "vsftpd")
        if growth:
            table.add("FTP RETR %d MB: gateway RSS growth, MB" % ARGS.big_mb, growth, [], "-", lower_is_better=True)

    finally:
        harness.stop_processes((vs,), 10)
        f = ftplib.FTP()
        f.connect("127.0.0.1", gw, timeout=60)
        f.login(USER, PASSWORD)
        for name in ("/bench-small.bin", "/bench-big.bin"):
            try:
                f.delete(name)
            except ftplib.Error:
                pass
        f.quit()


def main():
    table = Table()
    with tempfile.TemporaryDirectory(prefix="zaruvevu-mail-road-bench") as folder:
        os.chmod(folder, 0o755)
        setup = ReadmeSetup(os.path.join(folder, "run"))
        try:
            print("README setup: ports %s; %d rounds of %.0f s per case" %
                  (setup.ports, ARGS.rounds, ARGS.seconds), flush=True)
            for case in (pop3_case, imap4_case, ldap_case, ftp_case):
                print(case.__name__.split("_")[0].upper(), flush=True)
                try:
                    case(folder, setup, table)
                except Exception as e:  # the other cases still run; the failure is shown
                    print("  %s failed: %r" % (case.__name__, e), flush=True)
        finally:
            setup.stop()
    table.show()


if __name__ == "__main__":
    main()
