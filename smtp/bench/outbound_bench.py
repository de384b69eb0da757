#!/usr/bin/env python3
"""Outbound delivery bench: N messages waiting in coresrv's Mailbox of the gateway, delivered by
the gateway's 10 delivery tasks to smtp-sink (the relay host), beside Postfix (a private instance
on loopback, no systemd) taking N messages from smtp-source and delivering them to the same
smtp-sink with 10 connections, in the same run.

Times: the gateway from its start to the N-th message at the sink, and from the first message at
the sink to the N-th (its own start-up and the Mailbox listing left out); Postfix from the start
of smtp-source to the N-th message at the sink. Prints each and the ratios gateway/Postfix.

Usage: outbound_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [messages]
Runs as root (Postfix's private instance).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
import private_postfix  # noqa: E402

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
COUNT = int(sys.argv[5]) if len(sys.argv) > 5 else 1000
TASKS = 10


class Sink:
    """smtp-sink with its running counter ("sess=N quit=N mesg=N" lines ended by CR)."""

    def __init__(self, folder):
        self.port = free_port()
        self.path = os.path.join(folder, "sink.txt")
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen(["smtp-sink", "-c", "-u", "nobody", "127.0.0.1:%d" % self.port, "256"],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        harness.wait_for(lambda: harness.listening(self.port), 20, "smtp-sink")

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
                raise SystemExit("the sink got %d of %d messages" % (self.messages(), count))
            time.sleep(0.01)
        return time.monotonic()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.out.close()


def gateway_run(folder, sink, cln_level=0, watch=None):
    """The gateway's run; cln_level: the queue client's log level; watch: called with the path of
    the gateway's log file once it has started."""
    stack = harness.Stack(folder, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE)
    stack.start_core()
    stack.set_ports(("MGP Proxy", "POP3", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                     "FTP", "SMTP", "SMTP Submission", "SMTP Secure"))
    for line in ("field 110 1020 -1 text bench.demo.example",
                 "field 110 1504 -1 short %d" % TASKS,
                 "field 111 1202 -1 short 1",
                 "field 111 1203 -1 text 127.0.0.1:%d" % sink.port):
        stack.set(line)
    for i in range(COUNT):
        stack.set("queue demo rcpt%d@bench.example Bench message %d" % (i, i))
    before = sink.messages()
    start = time.monotonic()
    try:
        stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPMsg = 0\nDBG_SMTPCln = %d\n" % cln_level)
        if watch:
            watch(os.path.join(stack.home, "ZaruVevu.LOG"))
        first = sink.wait(before + 1, 120)
        last = sink.wait(before + COUNT, 600)
    finally:
        stack.stop()
    return last - start, last - first


def postfix_run(folder, sink, watch=None):
    """Postfix's run; watch: called with the path of its log once it listens."""
    port = free_port((sink.port,))
    settings = ["relayhost = [127.0.0.1]:%d" % sink.port,
                "smtp_destination_concurrency_limit = %d" % TASKS,
                "default_destination_concurrency_limit = %d" % TASKS,
                "smtp_tls_security_level = none"]
    with private_postfix.running(folder, port, settings) as log:
        if watch:
            watch(log)
        before = sink.messages()
        start = time.monotonic()
        subprocess.check_call(["smtp-source", "-m", str(COUNT), "-s", str(TASKS), "-l", "1024", "-f", "demo@demo.example",
                               "-t", "rcpt@bench.example", "127.0.0.1:%d" % port])
        last = sink.wait(before + COUNT, 600)
        return last - start


def main():
    with tempfile.TemporaryDirectory(prefix="zr-outbound-bench") as folder:
        sink = Sink(folder)
        try:
            os.makedirs(os.path.join(folder, "gw"))
            gw_total, gw_flow = gateway_run(os.path.join(folder, "gw"), sink)
            # Written at once, so that a failure of the peer's run does not lose them.
            print("gateway: %.2f s from its start, %.2f s from the first message to the last" % (gw_total, gw_flow),
                  flush=True)
            pf = postfix_run(folder, sink)
        finally:
            sink.stop()
    print("messages: %d, delivery tasks / connections: %d" % (COUNT, TASKS))
    print("gateway: %.2f s from its start, %.2f s from the first message to the last (%.0f messages/s)"
          % (gw_total, gw_flow, COUNT / gw_flow))
    print("Postfix: %.2f s from smtp-source's start to the last message (%.0f messages/s)" % (pf, COUNT / pf))
    print("ratio gateway/Postfix: %.2f (from its start), %.2f (first to last)" % (gw_total / pf, gw_flow / pf))


if __name__ == "__main__":
    main()
