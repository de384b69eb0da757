#!/usr/bin/env python3
"""The SMTP loads of inbound_bench.py and outbound_bench.py against the README setup (bash
scripts/run.sh: coresrv with the demo seed and the gateway) and, in the same run, against a private
Postfix (its own configuration, queue and data folders in a temporary folder, run in the
foreground, no systemd); each case --rounds times, the rounds of the gateway and of Postfix taken
in turn, then the medians and the ratios gateway/Postfix.

  inbound:  smtp-source, 20 sessions, 2,000 messages of 2 KB, then 100 of 1 MB, to
            demo@demo.example on the SMTP port (filed on coresrv; Postfix hands them to its
            discard transport). Timed from smtp-source's start to its end.
  outbound: 1,000 messages for the Internet, 10 delivery tasks, to smtp-sink as the relay host.
            The gateway: queued in its Mailbox through coresrv's control socket while it runs,
            timed from the first queued to the last at the sink; Postfix: smtp-source over 10
            sessions, relayed to the same smtp-sink with 10 connections, timed from smtp-source's
            start to the last at the sink.

The servers share the same cores (--cores, taken from the end of the cores this process may use):
the gateway and coresrv together, and Postfix with all its processes; the clients (smtp-source,
smtp-sink and this script) run on the others. The README setup is started here through
scripts/run.sh on a temporary folder and free ports (programs of --build, built already), its
relay host the bench's smtp-sink (ZR_RELAY_PORT); the seed's delivery tasks are 10.

Usage: mail_road_smtp_bench.py [--build DIR] [--rounds N] [--cores N] [--small N] [--large N]
                               [--outbound N]
Runs as root (Postfix's private instance). Like every bench here: taskset -c 2-7 nice -n 5 ...
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts", "testlib"))
sys.path.insert(0, HERE)
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
import private_postfix  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--build", default=os.path.join(SOURCE, "build"))
p.add_argument("--rounds", type=int, default=5)
p.add_argument("--cores", type=int, default=2, help="cores of each server (the gateway with coresrv, Postfix)")
p.add_argument("--small", type=int, default=2000, help="2 KB messages a round")
p.add_argument("--large", type=int, default=100, help="1 MB messages a round")
p.add_argument("--outbound", type=int, default=1000, help="outbound messages a round")
ARGS = p.parse_args()
BUILD = os.path.abspath(ARGS.build)
SESSIONS = 20
TASKS = 10

_CPUS = sorted(os.sched_getaffinity(0))
if ARGS.cores < 1 or ARGS.cores >= len(_CPUS):
    raise SystemExit("mail_road_smtp_bench: --cores must leave the clients at least one of %d cores" % len(_CPUS))
SERVER_CPUS = _CPUS[-ARGS.cores:]
CLIENT_CPUS = _CPUS[:-ARGS.cores]


def die(text):
    raise SystemExit("mail_road_smtp_bench: " + text)


def on_server_cores(start):
    """start() run with this process on the servers' cores, so that what it starts (and their
    children) stays there; the clients' cores again afterwards."""
    os.sched_setaffinity(0, SERVER_CPUS)
    try:
        return start()
    finally:
        os.sched_setaffinity(0, CLIENT_CPUS)


class Sink:
    """smtp-sink with its running counter ("sess=N quit=N mesg=N" lines ended by CR)."""

    def __init__(self, folder):
        self.port = free_port()
        self.path = os.path.join(folder, "sink.txt")
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen(["smtp-sink", "-c", "-u", "nobody", "127.0.0.1:%d" % self.port, "256"],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        harness.wait_for(lambda: harness.listening(self.port), 20, "smtp-sink", error=SystemExit)

    def messages(self):
        with open(self.path, "rb") as f:
            f.seek(max(0, os.path.getsize(self.path) - 200))
            found = re.findall(rb"mesg=(\d+)", f.read())
        return int(found[-1]) if found else 0

    def wait(self, count, timeout):
        """The time the count was reached."""
        deadline = time.monotonic() + timeout
        while self.messages() < count:
            if time.monotonic() > deadline:
                die("the sink got %d of %d messages" % (self.messages(), count))
            time.sleep(0.005)
        return time.monotonic()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.out.close()


def source(port, size, count, sessions, sender, rcpt):
    """Seconds smtp-source takes for count messages of size bytes over that many sessions."""
    start = time.monotonic()
    subprocess.check_call(["smtp-source", "-s", str(sessions), "-m", str(count), "-l", str(size),
                           "-f", sender, "-t", rcpt, "-S", "bench", "127.0.0.1:%d" % port],
                          stdout=subprocess.DEVNULL)
    return time.monotonic() - start


class ReadmeSetup:
    """scripts/run.sh on a temporary folder, with ZR_PORT_BASE and CORESRV_PORT on free ports."""

    def __init__(self, folder, sink):
        for prog in ("app/zaruvevu", "app/zaruvevu-mg", "coresrv/coresrv"):
            if not os.access(os.path.join(BUILD, prog), os.X_OK):
                die("%s is not built (scripts/build.sh %s)" % (prog, BUILD))
        self.folder = folder
        base = free_port(headroom=16)
        self.smtp_port = base + 1
        env = dict(os.environ, ZR_SKIP_SETUP="1", ZR_SKIP_BUILD="1", ZR_BUILD_DIR=BUILD, ZR_RUN_DIR=folder,
                   CORESRV_PORT=str(free_port()), ZR_PORT_BASE=str(base), ZR_RELAY_PORT=str(sink.port))
        env.pop("NOTIFY_SOCKET", None)
        os.makedirs(folder, exist_ok=True)
        self.log = open(os.path.join(folder, "run.log"), "wb")
        self.proc = on_server_cores(lambda: subprocess.Popen(
            ["bash", os.path.join(SOURCE, "scripts", "run.sh")], env=env, stdin=subprocess.DEVNULL,
            stdout=self.log, stderr=subprocess.STDOUT))
        harness.wait_for(lambda: harness.listening(self.smtp_port) or self.proc.poll() is not None, 120,
                         "the SMTP listener", error=SystemExit)
        if self.proc.poll() is not None:
            die("the run command ended; see its output in %s" % self.log.name)
        self.ctl = os.path.join(folder, "coresrv.ctl")

    def set(self, line):
        answer = harness.control(self.ctl, line)
        if not answer.startswith("ok"):
            die("coresrv refused %r: %s" % (line, answer))
        return answer

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(120)
        self.log.close()


def gateway_inbound(setup, size, count):
    return source(setup.smtp_port, size, count, SESSIONS, "sender@client.example", "demo@demo.example")


def gateway_outbound(setup, sink, count, round_no):
    """Seconds from the first message queued to the count-th at the sink, and of them the seconds
    the queueing through coresrv's control socket took."""
    before = sink.messages()
    start = time.monotonic()
    for i in range(count):
        setup.set("queue demo rcpt%d@bench.example Bench round %d message %d" % (i, round_no, i))
    queued = time.monotonic() - start
    return sink.wait(before + count, 600) - start, queued


def postfix_inbound(port, size, count):
    return source(port, size, count, SESSIONS, "sender@client.example", "demo@demo.example")


def postfix_outbound(port, sink, count):
    before = sink.messages()
    start = time.monotonic()
    subprocess.check_call(["smtp-source", "-m", str(count), "-s", str(TASKS), "-l", "1024",
                           "-f", "demo@demo.example", "-t", "rcpt@bench.example", "127.0.0.1:%d" % port],
                          stdout=subprocess.DEVNULL)
    return sink.wait(before + count, 600) - start


def figure(v):
    return "%.2f" % v if abs(v) < 10 else "%.1f" % v


def main():
    os.sched_setaffinity(0, CLIENT_CPUS)
    cases = (("inbound 2 KB, messages/s", 2048, ARGS.small), ("inbound 1 MB, MB/s", 1 << 20, ARGS.large))
    results = {name: ([], []) for name in [c[0] for c in cases] + ["outbound, messages/s"]}
    queueing = []
    with tempfile.TemporaryDirectory(prefix="zr-mail-road-smtp-bench") as folder:
        os.chmod(folder, 0o755)
        sink = Sink(folder)
        setup = None
        try:
            setup = ReadmeSetup(os.path.join(folder, "run"), sink)
            pf_port = free_port((sink.port,))
            settings = ["relayhost = [127.0.0.1]:%d" % sink.port,
                        "smtp_destination_concurrency_limit = %d" % TASKS,
                        "default_destination_concurrency_limit = %d" % TASKS,
                        "smtp_tls_security_level = none",
                        "message_size_limit = 0", "smtpd_client_connection_count_limit = 0",
                        # Inbound mail for demo@demo.example ends in the discard transport, as the
                        # gateway's ends in coresrv's store; the rest goes to the relay host.
                        "transport_maps = inline:{demo.example=discard:}",
                        "relay_domains = demo.example"]
            pf = private_postfix.running(folder, pf_port, settings)
            on_server_cores(pf.__enter__)
            try:
                print("README setup SMTP port %d, Postfix %d, smtp-sink %d; servers on cores %s, clients on %s; "
                      "%d rounds" % (setup.smtp_port, pf_port, sink.port, ",".join(map(str, SERVER_CPUS)),
                                     ",".join(map(str, CLIENT_CPUS)), ARGS.rounds), flush=True)
                for r in range(ARGS.rounds):
                    for name, size, count in cases:
                        scale = count if size < (1 << 20) else size * count / 1e6
                        g = scale / gateway_inbound(setup, size, count)
                        q = scale / postfix_inbound(pf_port, size, count)
                        results[name][0].append(g)
                        results[name][1].append(q)
                        print("  round %d %-26s gateway %8s  Postfix %8s" % (r + 1, name, figure(g), figure(q)),
                              flush=True)
                    seconds, queued = gateway_outbound(setup, sink, ARGS.outbound, r)
                    queueing.append(queued)
                    g = ARGS.outbound / seconds
                    q = ARGS.outbound / postfix_outbound(pf_port, sink, ARGS.outbound)
                    results["outbound, messages/s"][0].append(g)
                    results["outbound, messages/s"][1].append(q)
                    print("  round %d %-26s gateway %8s  Postfix %8s" % (r + 1, "outbound, messages/s", figure(g),
                                                                         figure(q)), flush=True)
            finally:
                pf.__exit__(None, None, None)
        finally:
            if setup is not None:
                setup.stop()
            sink.stop()
    print()
    print("%-28s %10s %10s %8s" % ("case (median of %d)" % ARGS.rounds, "gateway", "Postfix", "ratio"))
    for name, (g, q) in results.items():
        if g and q:
            print("%-28s %10s %10s %8.2f" % (name, figure(statistics.median(g)), figure(statistics.median(q)),
                                             statistics.median(g) / statistics.median(q)))
    if queueing:
        print("(the gateway's outbound time includes queueing the messages through coresrv's control socket:"
              " median %.2f s a round)" % statistics.median(queueing))
    print("(inbound: %d sessions, %d x 2 KB and %d x 1 MB a round; outbound: %d messages, %d tasks/connections)"
          % (SESSIONS, ARGS.small, ARGS.large, ARGS.outbound, TASKS))


if __name__ == "__main__":
    main()
