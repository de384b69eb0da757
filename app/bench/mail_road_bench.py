#!/usr/bin/env python3
"""The loads of the POP3, IMAP4, LDAP and FTP bench scripts (pop3/bench/pop3_bench.py,
imap4/bench/fetch_bench.py, ldap/bench/ldap_bench.py, ftp/bench/ftp_bench.py) against the README
setup (bash scripts/run.sh: coresrv with the demo seed and the gateway) and, in the same run,
against Dovecot, slapd and vsftpd started here in the foreground; each case five times (--rounds),
then the median of each server and the ratio gateway/peer. The rounds of the gateway and of its
peer alternate, so that both meet the same load when the machine is busy.

The servers share the same number of cores (--cores, taken from the end of the cores this
process may use): the gateway and coresrv together, and each peer, are pinned to them with
taskset; the peers' process and thread counts are set to that number too. The clients run on
the other cores. Besides the throughput cases: one client's FETCH of a 10 KB message (median and
99th percentile latency; again in the same session, and as the first FETCH after a new EXAMINE),
the growth of the gateway's resident size during a 20 MB FTP download,
and the processor time of --idle logged-in IMAP4 sessions that do nothing (gateway and coresrv
together, in per cent of one core). The servers' processor time per operation of one client
(the gateway with coresrv against Dovecot, ended processes counted through their parent): a
SELECT of a folder of 1,000 messages, FETCH 1:1000 FLAGS in it, and a whole POP3 session that
retrieves every message of the demo user. And XMPP chat round trips between two slixmpp clients
against Prosody (per round trip: the servers' processor time and the wall time); a python without
slixmpp hands the run to the system's python3 when that one has it. And HTTPS GETs of the seed
site's small file with wrk against nginx (same key kind and size, same cores), over kept-alive
connections and with a new handshake for every request: requests a second and processor time
per request; the handshakes also against nginx offering TLS 1.3 as the gateway does (its default
is TLS 1.2 alone, whose resumed sessions make no key exchange).

The README setup is started here through scripts/run.sh on a temporary folder and free ports
(programs of --build, built already), or, with --attach, one already running on the README's
ports is used (the FTP case then stores, and afterwards deletes, two files in the demo user's
FTP folder).

Usage: mail_road_bench.py [--build DIR] [--attach] [--seconds S] [--rounds N] [--big-mb MB]
                          [--cores N] [--idle N] [--idle-seconds S] [--trips N]
                          [--cases ftp,fetch_latency,...]
"""
import os
import sys


def _interpreter_with_slixmpp():
    """The XMPP case drives slixmpp: a python without it (a pyenv or venv one, say) hands the run
    to the system's python when that one has it."""
    try:
        import slixmpp  # noqa: F401
        return None
    except ImportError:
        pass
    for candidate in ("/usr/bin/python3", "/usr/local/bin/python3"):
        if os.path.realpath(candidate) == os.path.realpath(sys.executable) or not os.access(candidate, os.X_OK):
            continue
        import subprocess
        if subprocess.run([candidate, "-c", "import slixmpp"], capture_output=True).returncode == 0:
            return candidate
    return None


if __name__ == "__main__" and not os.environ.get("ZR_BENCH_REEXEC"):
    _other = _interpreter_with_slixmpp()
    if _other:
        print("mail_road_bench: %s has no slixmpp; running under %s" % (sys.executable, _other), flush=True)
        os.environ["ZR_BENCH_REEXEC"] = "1"
        os.execv(_other, [_other] + sys.argv)

import argparse
import asyncio
import ftplib
import io
import imaplib
import multiprocessing
import re
import resource
import socket
import shutil
import signal
import statistics
import subprocess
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
p.add_argument("--cores", type=int, default=2, help="cores of each server (the gateway with coresrv, each peer)")
p.add_argument("--idle", type=int, default=1000, help="idle IMAP4 sessions whose processor time is measured")
p.add_argument("--idle-seconds", type=float, default=60.0,
               help="seconds of each round of the idle sessions' processor time")
p.add_argument("--trips", type=int, default=300, help="XMPP chat round trips per round")
p.add_argument("--cases", default="", help="comma-separated cases to run (pop3, pop3_cpu, imap4, large_folder,"
               " fetch_latency, ldap, ftp, https, xmpp_chat, idle_sessions); all when empty")
ARGS = p.parse_args()
BUILD = os.path.abspath(ARGS.build)

# The servers' cores and the clients' cores.
_CPUS = sorted(os.sched_getaffinity(0))
if ARGS.cores < 1 or ARGS.cores >= len(_CPUS):
    raise SystemExit("mail_road_bench: --cores must leave the clients at least one of %d cores" % len(_CPUS))
SERVER_CPUS = _CPUS[-ARGS.cores:]
CLIENT_CPUS = _CPUS[:-ARGS.cores]
CPU_LIST = ",".join(str(c) for c in SERVER_CPUS)
# Many sockets at once (the idle sessions); the servers started from here inherit it.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (_hard, _hard))

# The bench modules read their programs and durations from the command line when imported.
sys.argv[1:] = [os.path.join(BUILD, "app", "zaruvevu"), os.path.join(BUILD, "app", "zaruvevu-mg"),
                os.path.join(BUILD, "coresrv", "coresrv"), os.path.join(SOURCE, "coresrv", "fixtures", "demo.txt"),
                str(ARGS.seconds), str(ARGS.big_mb)]
for sub in ("scripts/testlib", "pop3/bench", "imap4/bench", "ldap/bench", "ftp/bench", "http/bench", "xmpp/bench",
            "xmpp/tests"):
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
README_PORTS = {"pop3": 1110, "imap4": 1143, "ldap": 3389, "ftp": 2121, "https": 8443, "xmpp": 5622}
PLACES = {"pop3": 2, "imap4": 4, "ldap": 6, "ftp": 8, "https": 12, "xmpp": 13}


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
        base = harness.free_port(headroom=13)
        self.ports = {name: base + place for name, place in PLACES.items()}
        env = dict(os.environ, ZR_SKIP_SETUP="1", ZR_SKIP_BUILD="1", ZR_BUILD_DIR=BUILD, ZR_RUN_DIR=folder,
                   CORESRV_PORT=str(harness.free_port()), ZR_PORT_BASE=str(base), ZR_CLEAR_LOGINS="1")
        env.pop("NOTIFY_SOCKET", None)
        os.makedirs(folder, exist_ok=True)
        self.log = open(os.path.join(folder, "run.log"), "wb")
        self.folder = folder
        self.proc = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run.sh")], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=lambda: os.sched_setaffinity(0, SERVER_CPUS))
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


    def pids(self):
        """The gateway's and coresrv's process ids (none with --attach)."""
        if self.proc is None:
            return {}
        found = {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/comm" % pid) as f:
                    comm = f.read().strip()
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read()
            except OSError:
                continue
            if comm in ("zaruvevu", "coresrv") and ("ZR_RUN_DIR=" + self.folder).encode() in env:
                found[comm] = int(pid)
        return found


_PEER_PROGRAMS = {"dovecot", "slapd", "vsftpd"}
_RealPopen = subprocess.Popen


class _PinnedPopen(_RealPopen):
    """Starts the peers on the servers' cores, with their process and thread counts set to
    their number."""

    def __init__(self, args, *a, **kw):
        if isinstance(args, (list, tuple)) and "prosody" in args and "--config" in args:
            # Prosody runs one process (as the prosody user when started as root).
            args = ["taskset", "-c", CPU_LIST] + list(args)
        elif isinstance(args, (list, tuple)) and args and os.path.basename(str(args[0])) in _PEER_PROGRAMS:
            name = os.path.basename(str(args[0]))
            if name == "dovecot" and "-c" in args:
                conf = args[list(args).index("-c") + 1]
                with open(conf) as f:
                    text = f.read()
                text = re.sub(r"process_min_avail = \d+", "process_min_avail = %d" % ARGS.cores, text)
                with open(conf, "w") as f:
                    f.write(text)
            if name == "slapd" and "-f" in args:
                conf = args[list(args).index("-f") + 1]
                with open(conf) as f:
                    text = f.read()
                with open(conf, "w") as f:
                    # slapd runs at least two threads
                    f.write("threads %d\n" % max(2, ARGS.cores) + text)
            args = ["taskset", "-c", CPU_LIST] + list(args)
        super().__init__(args, *a, **kw)


subprocess.Popen = _PinnedPopen


def paired_rounds(ours_fn, theirs_fn):
    """The rounds of the gateway and of its peer taken in turn (gateway, peer, gateway, ...), so
    that both meet the same load of a busy machine; theirs_fn None: the gateway's alone."""
    ours, theirs = [], []
    for _ in range(ARGS.rounds):
        ours.append(ours_fn())
        if theirs_fn:
            theirs.append(theirs_fn())
    return ours, theirs


def figure(v):
    """A value with one decimal, two below 10 and three below 1 (the idle sessions' few hundredths
    of a per cent, latencies of a tenth of a millisecond and the HTTPS requests' processor time
    of a few hundredths of a millisecond would otherwise read 0.0, 0.1 and 0.05)."""
    return "%.3f" % v if abs(v) < 1 else "%.2f" % v if abs(v) < 10 else "%.1f" % v


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, ours, theirs, peer, lower_is_better=False):
        g = statistics.median(ours)
        d = statistics.median(theirs) if theirs else None
        self.rows.append((case, g, d, peer, lower_is_better))
        print("  %-34s gateway %s | %s %s" % (case, " ".join(figure(v) for v in ours), peer,
                                                " ".join(figure(v) for v in theirs) if theirs else "-"), flush=True)

    def show(self):
        print()
        print("%-34s %12s %12s %-8s %8s" % ("case (median of %d)" % ARGS.rounds, "gateway", "peer", "", "ratio"))
        for case, g, d, peer, lower in self.rows:
            ratio = "-" if not d else "%.2f" % (g / d)
            print("%-34s %12s %12s %-8s %8s%s" % (case, figure(g), "-" if d is None else figure(d), peer, ratio,
                                                   "  (lower is better)" if lower else ""))


def pop3_case(folder, setup, table):
    gw = setup.ports["pop3"]
    demo = pop3_bench.gateway_messages(gw, USER, PASSWORD)
    procs, port = pop3_bench.start_dovecot(os.path.join(folder, "pop3"), [(USER, PASSWORD, demo)])
    try:
        ours, theirs = paired_rounds(lambda: pop3_bench.sessions_per_second(gw)[0],
                                     (lambda: pop3_bench.sessions_per_second(port)[0]) if port else None)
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
            ours, theirs = paired_rounds(lambda: fetch_bench.measure(gw, worker)[0],
                                         (lambda: fetch_bench.measure(port, worker)[0]) if port else None)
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

        def loads(label, prt, dn, base):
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
            return searches, binds
        ours, theirs = (loads(*server) for server in servers)
        for i, label in ((0, "searches"), (1, "binds")):
            results[label] = paired_rounds(ours[i], theirs[i])
        table.add("LDAP one-entry searches/s", *results["searches"], "slapd")
        table.add("LDAP binds/s", *results["binds"], "slapd")
    finally:
        harness.stop_processes((slapd,), 60)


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
        ours, theirs = paired_rounds(
            lambda: ftp_bench.measure("gateway", gw, USER, PASSWORD, "/bench-small.bin", "/bench-big.bin",
                                      upload_user=(USER, PASSWORD, "~/")),
            lambda: ftp_bench.measure("vsftpd", port, "anonymous", "bench@example.org", "small.bin", "big.bin",
                                      upload_user=("anonymous", "x", "upload/")))
        names = ("FTP guest logins/s", "FTP 64 KiB RETR/s", "FTP RETR %d MB, MB/s" % ARGS.big_mb,
                 "FTP STOR %d MB, MB/s" % ARGS.big_mb)
        for i, name in enumerate(names):
            table.add(name, [r[i] for r in ours], [r[i] for r in theirs], "vsftpd")
        # The large file is still there: the gateway's memory during its download.
        download_rss_case(folder, setup, table)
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


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def append_10k(port):
    """Appends one 10 KB message to INBOX; its sequence number."""
    body = ("Subject: ten kilobytes\r\nFrom: demo@example.org\r\n\r\n" +
            "".join("line %05d of the ten kilobyte message, for the latency case.....\r\n" % i
                    for i in range(150)))[:10240].encode()
    m = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    m.login(USER, PASSWORD)
    typ, _ = m.append("INBOX", None, None, body)
    if typ != "OK":
        raise RuntimeError("APPEND failed")
    typ, data = m.select("INBOX", readonly=True)
    n = int(data[0])
    typ, data = m.fetch(str(n), "RFC822.SIZE")
    m.logout()
    return n, data


def fetch_latencies(port, n, seconds, first=False):
    """Latencies (ms) of FETCH n BODY.PEEK[] in one session; with first, each FETCH is the first
    one after a new EXAMINE (what a server keeps of the selection is gone), and only the FETCH
    is timed."""
    m = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    m.login(USER, PASSWORD)
    m.select("INBOX", readonly=True)
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if first:
            m.select("INBOX", readonly=True)
        t0 = time.perf_counter()
        typ, data = m.fetch(str(n), "BODY.PEEK[]")
        out.append((time.perf_counter() - t0) * 1000)
        if typ != "OK" or len(data[0][1]) < 10000:
            raise RuntimeError("FETCH of the 10 KB message failed")
    m.logout()
    return out


def fetch_latency_case(folder, setup, table):
    gw = setup.ports["imap4"]
    procs, port = login_bench.start_dovecot(os.path.join(folder, "imap4-latency"))
    try:
        n_gw, _ = append_10k(gw)
        n_dv = append_10k(port)[0] if port else None
        for first, name in ((False, "IMAP4 FETCH 10 KB"), (True, "IMAP4 FETCH 10 KB after EXAMINE")):
            meds, p99s, dmeds, dp99s = [], [], [], []
            for _ in range(ARGS.rounds):
                lat = fetch_latencies(gw, n_gw, ARGS.seconds, first)
                meds.append(statistics.median(lat))
                p99s.append(percentile(lat, 0.99))
                if port:
                    lat = fetch_latencies(port, n_dv, ARGS.seconds, first)
                    dmeds.append(statistics.median(lat))
                    dp99s.append(percentile(lat, 0.99))
            table.add(name + " median ms", meds, dmeds, "dovecot", lower_is_better=True)
            table.add(name + " p99 ms", p99s, dp99s, "dovecot", lower_is_better=True)
    finally:
        login_bench.stop(procs)


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def download_rss_case(folder, setup, table):
    """The gateway's resident size before and at its highest during one download of the large
    file, sampled every 10 ms."""
    pid = setup.pids().get("zaruvevu")
    if not pid:
        print("  no gateway process to watch (--attach)", flush=True)
        return
    gw = setup.ports["ftp"]
    growths = []
    for _ in range(ARGS.rounds):
        f = ftplib.FTP()
        f.connect("127.0.0.1", gw, timeout=300)
        f.login(USER, PASSWORD)
        before = rss_kb(pid)
        peak = [before]
        stop = [False]

        def sample():
            while not stop[0]:
                peak[0] = max(peak[0], rss_kb(pid))
                time.sleep(0.01)
        import threading
        t = threading.Thread(target=sample)
        t.start()
        n = [0]
        try:
            f.retrbinary("RETR /bench-big.bin", lambda b: n.__setitem__(0, n[0] + len(b)), blocksize=1 << 20)
        finally:
            stop[0] = True
            t.join()
        f.quit()
        if n[0] != ftp_bench.BIG_BYTES:
            raise RuntimeError("the download brought %d bytes" % n[0])
        growths.append((peak[0] - before) / 1024.0)
    table.add("RSS growth, RETR %d MB, MB" % ARGS.big_mb, growths, [], "-", lower_is_better=True)


def tick_seconds(pids):
    """The same from the clock ticks of /proc/<pid>/stat (utime + stime), shown beside it."""
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """The processor time of the processes' threads, in seconds, from the scheduler's own count
    (/proc/<pid>/task/<tid>/schedstat, nanoseconds on a processor). The clock-tick times of
    /proc/<pid>/stat are samples: a thread that wakes briefly is charged a whole tick whenever
    the tick finds it running and nothing otherwise, which at a few wakes a second is coarse."""
    total = 0
    for pid in pids:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total / 1e9


def switches(pid):
    """The process's voluntary and involuntary context switches, all threads together."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def idle_sessions_case(folder, setup, table):
    """--idle sessions log in and select INBOX, then do nothing for --idle-seconds a round: the
    processor time the gateway and coresrv take meanwhile (the scheduler's count), in per cent of one
    core, together and each, and the gateway's context switches a second."""
    pids = setup.pids()
    if len(pids) < 2:
        print("  no gateway or coresrv process to watch (--attach)", flush=True)
        return
    # Enough handler tasks for the sessions: the General form's field 1002, then "Get
    # Configuration" (SIGHUP).
    ctl = os.path.join(folder, "run", "coresrv.ctl")
    answer = subprocess.run(["socat", "-t", "10", "-", "UNIX-CONNECT:" + ctl],
                            input=("field 110 1002 -1 short %d\n" % (ARGS.idle + 50)).encode(),
                            capture_output=True).stdout.decode()
    if not answer.startswith("ok"):
        raise RuntimeError("coresrv did not take the handler count: %r" % answer)
    os.kill(pids["zaruvevu"], signal.SIGHUP)
    gw = setup.ports["imap4"]
    socks = []
    deadline = time.monotonic() + 120
    try:
        while len(socks) < ARGS.idle and time.monotonic() < deadline:
            try:
                s = socket.create_connection(("127.0.0.1", gw), timeout=30)
                f = s.makefile("rb")
                if not f.readline().startswith(b"* OK"):
                    s.close()
                    time.sleep(0.2)  # the new handler count is not in force yet
                    continue
                s.sendall(b"a LOGIN demo demo-pass\r\nb SELECT INBOX\r\n")
                done = 0
                while done < 2:
                    line = f.readline()
                    if not line:
                        raise ConnectionError("closed")
                    if line.startswith(b"a ") or line.startswith(b"b "):
                        if b" OK" not in line[:6]:
                            raise RuntimeError("login or select refused: %r" % line)
                        done += 1
                socks.append((s, f))
            except (OSError, ConnectionError):
                time.sleep(0.2)
        if len(socks) < ARGS.idle:
            raise RuntimeError("only %d of %d sessions logged in" % (len(socks), ARGS.idle))
        time.sleep(2)  # the logins' own work is over
        both, gateway, core, wakes = [], [], [], []
        for _ in range(ARGS.rounds):
            t0 = time.monotonic()
            g0, k0, w0 = cpu_seconds([pids["zaruvevu"]]), cpu_seconds([pids["coresrv"]]), switches(pids["zaruvevu"])
            t0s = tick_seconds([pids["zaruvevu"], pids["coresrv"]])
            time.sleep(ARGS.idle_seconds)
            spent = time.monotonic() - t0
            g = 100.0 * (cpu_seconds([pids["zaruvevu"]]) - g0) / spent
            k = 100.0 * (cpu_seconds([pids["coresrv"]]) - k0) / spent
            ticks = 100.0 * (tick_seconds([pids["zaruvevu"], pids["coresrv"]]) - t0s) / spent
            both.append(g + k)
            gateway.append(g)
            core.append(k)
            wakes.append((switches(pids["zaruvevu"]) - w0) / spent)
            print("    %.0f s: gateway %.2f %%, coresrv %.2f %%, gateway switches %.1f/s (by clock ticks both"
                  " %.2f %%)" % (spent, g, k, wakes[-1], ticks), flush=True)
        table.add("CPU of %d idle IMAP4 sessions, %%" % ARGS.idle, both, [], "-", lower_is_better=True)
        table.add("  of it the gateway, %", gateway, [], "-", lower_is_better=True)
        table.add("  of it coresrv, %", core, [], "-", lower_is_better=True)
        table.add("  gateway context switches/s", wakes, [], "-", lower_is_better=True)
    finally:
        for s, f in socks:
            try:
                s.sendall(b"z LOGOUT\r\n")
            except OSError:
                pass
            s.close()


# ---------------------------------------------------------------------------------------------
# Processor time per operation: the servers' own time (the gateway with coresrv; Dovecot's
# processes, the ended ones through their parent's count of its waited children) over the
# operations one client made meanwhile.

def tree_pids(root):
    """root and every process below it."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def reaped_seconds(pids):
    """The processor time of the processes' waited-for children (cutime + cstime)."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[13]) + int(fields[14])
        except (OSError, ValueError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def server_cpu(pids_fn):
    pids = pids_fn()
    return cpu_seconds_live(pids) + reaped_seconds(pids)


def cpu_seconds_live(pids):
    total = 0
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total / 1e9


def cpu_per_op(pids_fn, op, setup_fn=None, teardown_fn=None):
    """Milliseconds of the servers' processor time per call of op (one client, --seconds)."""
    state = setup_fn() if setup_fn else None
    try:
        c0 = server_cpu(pids_fn)
        end = time.monotonic() + ARGS.seconds
        n = 0
        while time.monotonic() < end:
            op(state)
            n += 1
        spent = server_cpu(pids_fn) - c0
    finally:
        if teardown_fn:
            teardown_fn(state)
    if n == 0:
        raise RuntimeError("no operation finished")
    return 1000.0 * spent / n


BIG_FOLDER = "Bench1000"
BIG_COUNT = 1000


def small_message(i):
    return ("From: sender%d@example.org\r\nTo: demo@example.org\r\nSubject: message %d of the large folder\r\n"
            "Date: Thu, 01 Jan 2026 10:%02d:%02d +0000\r\nMessage-ID: <big-%d@example.org>\r\n\r\n" %
            (i % 50, i, (i // 60) % 60, i % 60, i) + "a line of the message body\r\n" * 20).encode()


def _append_range(args):
    port, lo, hi = args
    m = imaplib.IMAP4("127.0.0.1", port, timeout=120)
    m.login(USER, PASSWORD)
    for i in range(lo, hi):
        typ, _ = m.append(BIG_FOLDER, "(\\Seen)" if i % 3 else None, None, small_message(i))
        if typ != "OK":
            raise RuntimeError("APPEND %d failed" % i)
    m.logout()


def fill_big_folder(port):
    """BIG_FOLDER with BIG_COUNT messages (a third unseen), appended from four connections."""
    m = imaplib.IMAP4("127.0.0.1", port, timeout=60)
    m.login(USER, PASSWORD)
    m.create(BIG_FOLDER)
    m.logout()
    step = BIG_COUNT // 4
    with multiprocessing.Pool(4) as pool:
        pool.map(_append_range, [(port, k * step, BIG_COUNT if k == 3 else (k + 1) * step) for k in range(4)])
    m = imaplib.IMAP4("127.0.0.1", port, timeout=60)
    m.login(USER, PASSWORD)
    typ, data = m.select(BIG_FOLDER, readonly=True)
    m.logout()
    if typ != "OK" or int(data[0]) != BIG_COUNT:
        raise RuntimeError("the large folder holds %r messages" % data)


def imap_session(port):
    m = imaplib.IMAP4("127.0.0.1", port, timeout=120)
    m.login(USER, PASSWORD)
    return m


def select_op(m):
    typ, data = m.select(BIG_FOLDER)
    if typ != "OK" or int(data[0]) != BIG_COUNT:
        raise RuntimeError("SELECT answered %r %r" % (typ, data))


def fetch_flags_op(m):
    typ, data = m.fetch("1:%d" % BIG_COUNT, "FLAGS")
    if typ != "OK" or len(data) != BIG_COUNT:
        raise RuntimeError("FETCH FLAGS answered %r with %d lines" % (typ, len(data)))


def large_folder_case(folder, setup, table):
    """SELECT of a folder of 1,000 messages and FETCH 1:1000 FLAGS in it: the servers' processor
    time per command."""
    gw = setup.ports["imap4"]
    gw_pids = lambda: list(setup.pids().values())  # noqa: E731
    procs, port = login_bench.start_dovecot(os.path.join(folder, "imap4-large"))
    if not port:
        die("dovecot did not start")
    try:
        t0 = time.monotonic()
        fill_big_folder(gw)
        print("  %d messages appended to the gateway in %.0f s" % (BIG_COUNT, time.monotonic() - t0), flush=True)
        fill_big_folder(port)
        dv_pids = lambda: tree_pids(procs[0].pid)  # noqa: E731

        def selected(p):
            def make():
                m = imap_session(p)
                select_op(m)
                return m
            return make
        logout = lambda m: m.logout()  # noqa: E731
        for name, op, make in (("IMAP4 SELECT 1,000 msgs, CPU ms", select_op, imap_session),
                               ("FETCH 1:1000 FLAGS, CPU ms", fetch_flags_op, None)):
            ours, theirs = paired_rounds(
                lambda: cpu_per_op(gw_pids, op, make and (lambda: make(gw)) or selected(gw), logout),
                lambda: cpu_per_op(dv_pids, op, make and (lambda: make(port)) or selected(port), logout))
            table.add(name, ours, theirs, "dovecot", lower_is_better=True)
    finally:
        login_bench.stop(procs)


def pop3_cpu_case(folder, setup, table):
    """A whole POP3 session (USER, PASS, STAT, LIST, RETR of every message, QUIT) of the demo
    user: the servers' processor time per session."""
    gw = setup.ports["pop3"]
    gw_pids = lambda: list(setup.pids().values())  # noqa: E731
    demo = pop3_bench.gateway_messages(gw, USER, PASSWORD)
    procs, port = pop3_bench.start_dovecot(os.path.join(folder, "pop3-cpu"), [(USER, PASSWORD, demo)])
    if not port:
        die("dovecot did not start")
    try:
        dv_pids = lambda: tree_pids(procs[0].pid)  # noqa: E731
        op = lambda port_: (lambda _: pop3_bench.one_session(port_, USER, PASSWORD))  # noqa: E731
        ours, theirs = paired_rounds(lambda: cpu_per_op(gw_pids, op(gw)),
                                     lambda: cpu_per_op(dv_pids, op(port)))
        table.add("POP3 session RETR all %d, CPU ms" % len(demo), ours, theirs, "dovecot", lower_is_better=True)
    finally:
        harness.stop_processes(procs or [], 20)


def https_case(folder, setup, table):
    """GET of the seed site's small public file over TLS with wrk: kept-alive connections, and a
    new connection with its own handshake for every request ("Connection: close"); the gateway
    (with coresrv) against nginx serving the same bytes from as many workers on the same cores.
    Requests a second and the servers' processor time per request."""
    import ssl
    import urllib.request
    for prog in ("nginx", "wrk", "openssl"):
        if not shutil.which(prog):
            die("%s is not installed (scripts/setup.sh)" % prog)
    gw = setup.ports["https"]
    path = "/readme.txt"
    insecure = ssl.create_default_context()
    insecure.check_hostname = False
    insecure.verify_mode = ssl.CERT_NONE
    with urllib.request.urlopen("https://127.0.0.1:%d%s" % (gw, path), context=insecure, timeout=120) as r:
        body = r.read()
    # nginx's own prefix; its workers run as an unprivileged user when it is started as root.
    prefix = os.path.join(folder, "https", "nginx")
    os.makedirs(os.path.join(prefix, "logs"))
    os.makedirs(os.path.join(prefix, "html"))
    with open(os.path.join(prefix, "html", path.lstrip("/")), "wb") as f:
        f.write(body)
    for d, mode in ((folder, 0o755), (os.path.join(folder, "https"), 0o755), (prefix, 0o755),
                    (os.path.join(prefix, "html"), 0o755), (os.path.join(prefix, "html", path.lstrip("/")), 0o644)):
        os.chmod(d, mode)
    cert, key = harness.peer_certificate(os.path.join(folder, "https"), gw)
    tls_port = harness.free_port((gw,))
    # The same site again on a port whose protocols are the gateway's (TLS 1.2 and 1.3): nginx's
    # own default takes TLS 1.2 only, and a new connection that resumes its session there skips
    # the key exchange and the signature that a resumption in TLS 1.3 still makes.
    tls13_port = harness.free_port((gw, tls_port))
    conf = os.path.join(prefix, "nginx-tls.conf")
    site = ("  server { listen 127.0.0.1:%d ssl; root %s/html; default_type text/plain; ssl_certificate %s;"
            " ssl_certificate_key %s;%s }\n")
    with open(conf, "w") as f:
        f.write("daemon off; worker_processes %d; pid %s/nginx.pid; error_log %s/logs/error.log;\n"
                "events { worker_connections 1024; }\n"
                "http { access_log %s/logs/access.log combined; keepalive_requests 100; keepalive_timeout 5s;"
                " server_tokens off;\n" % (ARGS.cores, prefix, prefix, prefix) +
                site % (tls_port, prefix, cert, key, "") +
                site % (tls13_port, prefix, cert, key, " ssl_protocols TLSv1.2 TLSv1.3;") + "}\n")
    nginx = subprocess.Popen(["taskset", "-c", CPU_LIST, "nginx", "-p", prefix, "-c", conf],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        harness.wait_for(lambda: harness.listening(tls_port), 60, "nginx", error=SystemExit)
        with urllib.request.urlopen("https://127.0.0.1:%d%s" % (tls_port, path), context=insecure, timeout=60) as r:
            if r.read() != body:
                die("nginx does not serve the gateway's bytes of %s" % path)
        gw_pids = lambda: list(setup.pids().values())  # noqa: E731
        nx_pids = lambda: tree_pids(nginx.pid)  # noqa: E731

        def wrk(port, pids_fn, close, rates):
            cmd = ["taskset", "-c", ",".join(map(str, CLIENT_CPUS)), "wrk", "-t2", "-c%d" % (4 if close else 16),
                   "-d%ds" % max(1, int(ARGS.seconds)), "--timeout", "30s"]
            if close:
                cmd += ["-H", "Connection: close"]
            c0 = server_cpu(pids_fn)
            out = subprocess.run(cmd + ["https://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True,
                                 check=True).stdout
            spent = server_cpu(pids_fn) - c0
            if re.search(r"Non-2xx or 3xx responses: \d+", out):
                raise RuntimeError("wrk saw failed requests:\n" + out)
            done = int(re.search(r"(\d+) requests in", out).group(1))
            rates.append(float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)))
            return 1000.0 * spent / max(done, 1)
        for close, name in ((False, "HTTPS keep-alive GET"), (True, "HTTPS new-handshake GET")):
            wrk(gw, gw_pids, close, [])  # warm-up: the gateway's object cache holds the file afterwards
            gw_rates, nx_rates, nx13_rates, theirs13 = [], [], [], []

            def peer_rounds():
                # The handshakes also against the TLS 1.3 site, in the same turn of the rounds.
                if close:
                    theirs13.append(wrk(tls13_port, nx_pids, close, nx13_rates))
                return wrk(tls_port, nx_pids, close, nx_rates)
            ours, theirs = paired_rounds(lambda: wrk(gw, gw_pids, close, gw_rates), peer_rounds)
            table.add(name + ", CPU ms", ours, theirs, "nginx", lower_is_better=True)
            table.add(name + ", req/s", gw_rates, nx_rates, "nginx")
            if close:
                table.add(name + " (TLS 1.3 peer), CPU ms", ours, theirs13, "nginx", lower_is_better=True)
                table.add(name + " (TLS 1.3 peer), req/s", gw_rates, nx13_rates, "nginx")
    finally:
        nginx.terminate()
        nginx.wait(30)


def xmpp_chat_case(folder, setup, table):
    """Chat round trips between two logged-in slixmpp clients (one sends, the other answers when
    it has the message, the next goes when the answer is in): demo and alice on the gateway, two
    users on Prosody; the servers' processor time per round trip, and the wall time of one."""
    try:
        import logging
        import xmpp_bench
        import xmpp_im_bench
    except ImportError as e:
        die("the XMPP case needs slixmpp (%s)" % e)
    logging.disable(logging.WARNING)
    if not shutil.which("prosody"):
        die("prosody is not installed (scripts/setup.sh)")
    if setup.proc is not None:
        # alice follows demo, so that each has the other on the roster and can answer.
        answer = harness.control(os.path.join(setup.folder, "coresrv.ctl"), "person alice demo")
        if not answer.startswith("ok"):
            raise RuntimeError("coresrv: %s" % answer)
    gw = setup.ports["xmpp"]
    pport = harness.free_port()
    prosody = xmpp_bench.start_prosody(os.path.join(folder, "prosody"), pport)
    try:
        gw_pids = lambda: list(setup.pids().values())  # noqa: E731
        pr_pids = lambda: tree_pids(prosody.pid)  # noqa: E731

        def measure(pids_fn, kind, port, users, times):
            c0 = server_cpu(pids_fn)
            seconds = asyncio.run(xmpp_im_bench.trips(kind, port, users, ARGS.trips))
            times.append(1000.0 * seconds / ARGS.trips)
            return 1000.0 * (server_cpu(pids_fn) - c0) / ARGS.trips
        gw_ms, pr_ms = [], []
        ours, theirs = paired_rounds(lambda: measure(gw_pids, "gateway", gw, ("demo", "alice"), gw_ms),
                                     lambda: measure(pr_pids, "prosody", pport, ("u0", "u1"), pr_ms))
        table.add("XMPP chat round trip, CPU ms", ours, theirs, "prosody", lower_is_better=True)
        table.add("XMPP chat round trip, ms", gw_ms, pr_ms, "prosody", lower_is_better=True)
    finally:
        prosody.terminate()
        prosody.wait(30)


def main():
    os.sched_setaffinity(0, CLIENT_CPUS)
    table = Table()
    with tempfile.TemporaryDirectory(prefix="zaruvevu-mail-road-bench") as folder:
        os.chmod(folder, 0o755)
        setup = ReadmeSetup(os.path.join(folder, "run"))
        try:
            print("README setup: ports %s; %d rounds of %.0f s per case; servers on cores %s, clients on %s" %
                  (setup.ports, ARGS.rounds, ARGS.seconds, CPU_LIST, ",".join(map(str, CLIENT_CPUS))), flush=True)
            cases = (pop3_case, pop3_cpu_case, imap4_case, large_folder_case, fetch_latency_case, ldap_case, ftp_case,
                     https_case, xmpp_chat_case, idle_sessions_case)
            wanted = [c for c in ARGS.cases.split(",") if c]
            unknown = set(wanted) - {c.__name__[:-5] for c in cases}
            if unknown:
                die("unknown cases: %s" % ", ".join(sorted(unknown)))
            for case in cases:
                if wanted and case.__name__[:-5] not in wanted:
                    continue
                print(case.__name__[:-5].replace("_", " ").upper(), flush=True)
                try:
                    case(folder, setup, table)
                except Exception as e:  # the other cases still run; the failure is shown
                    print("  %s failed: %r" % (case.__name__, e), flush=True)
        finally:
            setup.stop()
    table.show()


if __name__ == "__main__":
    main()
