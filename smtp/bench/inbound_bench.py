#!/usr/bin/env python3
"""Inbound SMTP bench: smtp-source sends messages of 2 KB and of 1 MB over 20 sessions at once to
the gateway (filed on coresrv for demo) and, in the same run, to Postfix (a private instance on
loopback, no systemd, whose queue hands every message to its discard transport). Each run is
timed from smtp-source's start to its end (every message answered 250).

Prints messages/s and MB/s of both and the ratios gateway/Postfix.

Usage: inbound_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [small count] [large count]
Runs as root (Postfix's private instance).
"""
import os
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
SMALL = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
LARGE = int(sys.argv[6]) if len(sys.argv) > 6 else 100
SESSIONS = 20
SIZES = ((2048, SMALL), (1 << 20, LARGE))


def source(port, size, count):
    """Seconds smtp-source takes for count messages of size bytes over SESSIONS sessions."""
    start = time.monotonic()
    subprocess.check_call(["smtp-source", "-s", str(SESSIONS), "-m", str(count), "-l", str(size),
                           "-f", "sender@client.example", "-t", "demo@demo.example", "-S", "bench",
                           "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def gateway_runs(folder):
    stack = harness.Stack(folder, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE)
    stack.start_core()
    port = free_port()
    stack.set_ports(("MGP Proxy", "POP3", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                     "FTP", "SMTP Submission", "SMTP Secure"), taken=(port,))
    stack.set("listener SMTP.plain_port %d" % port)
    stack.set("field 110 1020 -1 text bench.demo.example")
    # No scanning: the bench times the SMTP path and the store, not an antivirus server.
    stack.set("field 111 1526 -1 short 0")
    try:
        stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPCon = 0\n")
        stack.wait_listening(port, "the SMTP listener", timeout=60)
        return [source(port, size, count) for size, count in SIZES]
    finally:
        stack.stop()


def postfix_runs(folder):
    port = free_port()
    settings = ["default_transport = discard", "message_size_limit = 0", "smtpd_client_connection_count_limit = 0"]
    with private_postfix.running(folder, port, settings):
        return [source(port, size, count) for size, count in SIZES]


def main():
    with tempfile.TemporaryDirectory(prefix="zr-inbound-bench") as folder:
        os.makedirs(os.path.join(folder, "gw"))
        gw = gateway_runs(os.path.join(folder, "gw"))
        pf = postfix_runs(folder)
    print("sessions: %d" % SESSIONS)
    for (size, count), g, p in zip(SIZES, gw, pf):
        mb = size * count / 1e6
        print("%d messages of %d bytes: gateway %.2f s (%.0f messages/s, %.1f MB/s), Postfix %.2f s "
              "(%.0f messages/s, %.1f MB/s), ratio gateway/Postfix (messages/s) %.2f"
              % (count, size, g, count / g, mb / g, p, count / p, mb / p, (count / g) / (count / p)))


if __name__ == "__main__":
    main()
