#!/usr/bin/env python3
"""APPENDs per second into folders of 0, 1,000 and 10,000 messages: the cost of an APPEND must not
grow with the folder it goes into. For each size a fresh core-server stand-in generates the folder
"Generated" (coresrv --generate) and the gateway is started on it; one client then appends small
messages for the given seconds, first into the folder while another folder is selected, then into
the folder while it is the selected one. Prints APPENDs/s per size and case.

Usage: append_size_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [sizes]
       (sizes: comma-separated, default 0,1000,10000)
"""
import imaplib
import os
import subprocess
import sys
import tempfile
import time

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
SIZES = [int(x) for x in (sys.argv[6] if len(sys.argv) > 6 else "0,1000,10000").split(",")]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

CF = "[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 0\n"


class GeneratedStack(harness.Stack):
    """The harness's stack with coresrv generating the demo user's folder of count messages."""

    def __init__(self, folder, count):
        super().__init__(folder, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE)
        self.count = count

    def start_core(self, timeout=300, port=0):
        port_file = os.path.join(self.folder, "core.port")
        self.core_log = open(os.path.join(self.folder, "coresrv.log"), "ab")
        self.core = subprocess.Popen(
            [self.coresrv, "--address", "127.0.0.1", "--port", str(port), "--data", os.path.join(self.folder, "core-data"),
             "--fixture", self.fixture, "--port-file", port_file, "--control", self.ctl, "--generate", str(self.count)],
            stdout=self.core_log, stderr=subprocess.STDOUT)

        def port_text():
            try:
                with open(port_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""
        self.core_port = int(self.wait_for(port_text, timeout, "coresrv"))
        if self.clear_logins:
            self.set(self.REFUSE_CLEAR_LOGINS % 0)
        return self.core_port


def rate(port, select):
    """(APPENDs per second after the first, errors, seconds of the first). The first APPEND into a
    folder that is not selected reads the folder's listing once (the session keeps the folder open
    for the next ones); it is timed on its own."""
    m = imaplib.IMAP4("127.0.0.1", port, timeout=300)
    m.login("demo", "demo-pass")
    m.select(select)
    first = time.monotonic()
    errors = m.append("Generated", None, None, b"Subject: first\r\n\r\nBody\r\n")[0] != "OK"
    first = time.monotonic() - first
    done, i = 0, 0
    start = time.monotonic()
    while time.monotonic() - start < SECONDS:
        raw = ("Subject: bench %d\r\nFrom: bench@example.org\r\nTo: demo@demo.example\r\n\r\nBody %d\r\n" % (i, i)).encode()
        typ = m.append("Generated", None, None, raw)[0]
        done += 1
        errors += typ != "OK"
        i += 1
    took = time.monotonic() - start
    m.logout()
    return done / took, errors, first


def main():
    print("%-10s %24s %24s %18s" % ("messages", "APPEND/s (not selected)", "APPEND/s (selected)", "first APPEND (s)"))
    for count in SIZES:
        tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-append-size-bench")
        stack = GeneratedStack(tmp.name, count)
        try:
            stack.start_core()
            port = stack.start_imap4(CF)
            other, oe, of = rate(port, "INBOX")
            same, se, sf = rate(port, "Generated")
            print("%-10d %24.1f %24.1f %8.2f / %-8.2f errors %d/%d" % (count, other, same, of, sf, oe, se))
            sys.stdout.flush()
        finally:
            stack.finish(tmp)


if __name__ == "__main__":
    main()
