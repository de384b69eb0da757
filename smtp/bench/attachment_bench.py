#!/usr/bin/env python3
"""Outbound attachment bench: messages with one 20 MB file each, waiting in coresrv's Mailbox of
the gateway, go one after another to smtp-sink (the relay host): each file is read from coresrv
in ranges as the SMTP connection takes them and encoded on the way. Beside it, swaks sends the
very message the sink kept (the gateway's output, byte for byte) straight to the same smtp-sink.
Prints MB/s of the file for both (the gateway: from the end of one message at the sink to the end
of the next; swaks: from its start to the end of its message at the sink), best of the runs, and
the ratio.

Usage: attachment_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [MB] [runs]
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

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
MB = int(sys.argv[5]) if len(sys.argv) > 5 else 20
RUNS = int(sys.argv[6]) if len(sys.argv) > 6 else 3


class Sink:
    """smtp-sink keeping each message in a file of its own folder."""

    def __init__(self, folder):
        self.port = free_port()
        self.dumps = os.path.join(folder, "dumps")
        os.makedirs(self.dumps)
        os.chmod(folder, 0o755)
        subprocess.check_call(["chown", "nobody", self.dumps])
        self.proc = subprocess.Popen(["smtp-sink", "-u", "nobody", "-d", self.dumps + "/%M.", "127.0.0.1:%d" % self.port,
                                      "16"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(lambda: harness.listening(self.port), 20, "smtp-sink")

    def files(self):
        return sorted(os.path.join(self.dumps, f) for f in os.listdir(self.dumps))

    def wait(self, count, timeout):
        """The time the count-th message was complete (smtp-sink writes a message's file at its end)."""
        deadline = time.monotonic() + timeout
        while len(self.files()) < count:
            if time.monotonic() > deadline:
                raise SystemExit("the sink got %d of %d messages" % (len(self.files()), count))
            time.sleep(0.005)
        return time.monotonic()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def main():
    size = MB * 1024 * 1024
    gateway, direct = [], []
    with tempfile.TemporaryDirectory(prefix="zr-attachment-bench") as folder:
        sink = Sink(folder)
        try:
            stack = harness.Stack(os.path.join(folder, "gw"), ZARUVEVU, WRITE_MG, CORESRV, FIXTURE)
            os.makedirs(stack.folder, exist_ok=True)
            stack.start_core()
            stack.set_ports(("MGP Proxy", "POP3", "POP3/tls", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls",
                             "FTP", "SMTP", "SMTP Submission", "SMTP Secure"))
            for line in ("field 110 1020 -1 text bench.demo.example",
                         # One delivery task: the messages leave one after another.
                         "field 110 1504 -1 short 1",
                         "field 111 1202 -1 short 1",
                         "field 111 1203 -1 text 127.0.0.1:%d" % sink.port):
                stack.set(line)
            # Queued whole before the gateway starts (it would take a message the moment it is
            # queued, before its file is attached); each run is the time from the end of one
            # message at the sink to the end of the next.
            for run in range(RUNS + 1):
                answer = stack.set("queue demo far%d@bench.example Bench file %d" % (run, run))
                stack.set("attach %s big.bin pattern %d" % (answer.split()[1], size))
            stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_SMTPMsg = 0\n")
            try:
                last = sink.wait(1, 600)
                for run in range(RUNS):
                    done = sink.wait(run + 2, 600)
                    gateway.append(done - last)
                    print("gateway run %d: %.2f s" % (run, done - last), flush=True)
                    last = done
            finally:
                stack.stop()
            message = sink.files()[-1]
            with open(message, "rb") as f:
                raw = f.read()
            # smtp-sink's own lines (client, envelope) come first; the message follows them.
            body = raw[raw.index(b"\n", raw.index(b"X-Rcpt-Args:")) + 1:] if b"X-Rcpt-Args:" in raw else raw
            data = os.path.join(folder, "message.eml")
            with open(data, "wb") as f:
                f.write(body)
            for run in range(RUNS):
                count = len(sink.files())
                start = time.monotonic()
                subprocess.check_call(["swaks", "--silent", "2", "--server", "127.0.0.1:%d" % sink.port,
                                       "--from", "demo@demo.example", "--to", "far@bench.example", "--data", "@" + data],
                                      stdout=subprocess.DEVNULL)
                done = sink.wait(count + 1, 600)
                direct.append(done - start)
                print("swaks run %d: %.2f s" % (run, done - start), flush=True)
        finally:
            sink.stop()
    best_gw, best_direct = min(gateway), min(direct)
    print("file: %d MB; message on the wire: %.1f MB" % (MB, len(body) / 1e6))
    print("gateway (coresrv -> smtp-sink): best %.2f s, %.1f MB/s of the file" % (best_gw, MB / best_gw))
    print("swaks (the same message straight to smtp-sink): best %.2f s, %.1f MB/s of the file" % (best_direct, MB / best_direct))
    print("ratio gateway/swaks (time): %.2f" % (best_gw / best_direct))


if __name__ == "__main__":
    main()
