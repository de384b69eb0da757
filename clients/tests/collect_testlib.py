"""What the collectors' end-to-end tests and benches share: coresrv and the gateway with demo's
external accounts added to the seed, the core server's schedule, what the link filed, demo's
mailbox read back over the gateway's own POP3 service, and the gateway's log."""
import email
import email.policy
import os
import poplib
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

poplib._MAXLINE = 1 << 20  # collected lines of 100 KB are read back

DEMO, DEMO_PASSWORD = "demo", "demo-pass"

# The gateway link's lines around a batch run: a schedule opens one (one asked for while a run is
# open joins it), and it closes once every collector has served its requests and every session
# has ended. GWSrvr logs them at level 1.
BATCH_OPENS = "Starting batch connection to Internet"
BATCH_CLOSES = "Closing batch connection to Internet"
BATCH_DEBUG = "DBG_GWSrvr = 1\n"


def batch_runs(log):
    """(batch runs opened, batch runs closed) so far in the gateway's log, read by log()."""
    text = log()
    return text.count(BATCH_OPENS), text.count(BATCH_CLOSES)


def quiet(stack, log, timeout=180):
    """Waits until the gateway's last batch run has closed: no session of any collector runs and
    none is pending. Runs are asked for by collect() alone, which waits for the end of its own, so
    no request is left behind that has not opened its run yet."""
    stack.wait_for(lambda: len(set(batch_runs(log))) == 1, timeout, "the collectors' last batch run to close")


def collect(stack, log, timeout=180):
    """One run of the core server's schedule on a quiet gateway, waited for to its end: every
    account of every collector swept and each session ended (a message it had open settled with
    the core server)."""
    quiet(stack, log, timeout)
    closed = batch_runs(log)[1]
    answer = stack.set("gateway schedule")
    if not answer.startswith("ok"):
        raise AssertionError("gateway schedule: " + answer)
    stack.wait_for(lambda: batch_runs(log)[1] > closed, timeout, "the schedule's batch run to close")


def bench_messages(count, size):
    """The benches' mailbox: count messages of size bytes each, subjects "Bench 0000" on."""
    out = []
    for i in range(count):
        head = ("From: sender%d@remote.example\r\nTo: demo@ext.example\r\nSubject: Bench %04d\r\n"
                "Message-ID: <bench.%d@remote.example>\r\n\r\n") % (i, i, i)
        line = ("line of message %04d " % i) + "x" * 50 + "\r\n"
        body = (line * (size // len(line) + 1))[: size - len(head)]
        out.append((head + body).encode())
    return out


def seed_text(fixture):
    """The seed's text without demo's own external accounts (alice's mailbox on the run command's
    ports): the accounts a test gives demo are then the only ones of demo."""
    with open(fixture) as f:
        return "".join(line for line in f if not line.startswith("extmail demo "))


def account_line(host, port, uid, password, address, kind, icon=0, extra=0):
    """An external account of demo for the seed ("extmail"): kind 0 POP3, 1 IMAP, 2 web page
    (host then begins with "!"); extra: delete after import (IMAP)."""
    return "extmail demo %s:%d|%s|%s|%s|%d|%d|%d" % (host, port, uid, password, address, kind, icon, extra)


class CollectStack:
    """coresrv seeded with demo's accounts, and the gateway with the named collectors on, every
    listener on a free port of its own; pop3_port: the gateway's POP3 service, through which
    demo's mailbox is read."""

    def __init__(self, folder, zaruvevu, write_mg, coresrv, fixture, accounts, collectors, debug="",
                 scale=1.0, error=AssertionError):
        seeded = os.path.join(folder, "fixture.txt")
        with open(seeded, "w") as out:
            out.write(seed_text(fixture))
            out.write("\n" + "\n".join(accounts) + "\n")
        self.stack = harness.Stack(folder, zaruvevu, write_mg, coresrv, seeded, scale=scale, error=error)
        self.scale = scale
        try:
            self.stack.start_core()
            self.stack.set_ports(self.stack.other_ports("POP3"))
            self.pop3_port = free_port()
            self.stack.set_port("POP3", self.pop3_port)
            for c in collectors:
                self.stack.enable(c)
            self.stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\n" + BATCH_DEBUG + debug)
            self.stack.wait_listening(self.pop3_port, "the POP3 listener")
            self.stack.wait_for(lambda: "Connection to Rivorovovu established" in self.log(), 120,
                                "the collectors to see the link")
        except BaseException:
            try:
                sys.stderr.write(self.log()[-6000:])
            finally:
                self.stack.stop()
            raise

    def stop(self):
        self.stack.stop()

    def log(self):
        """The gateway's log file (its module lines)."""
        try:
            with open(os.path.join(self.stack.home, "ZaruVevu.LOG"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def schedule(self):
        """The core server's schedule fires: every collector sweeps its accounts."""
        answer = self.stack.set("gateway schedule")
        if not answer.startswith("ok"):
            raise AssertionError("gateway schedule: " + answer)

    def quiet(self, timeout=180):
        quiet(self.stack, self.log, timeout)

    def collect(self, timeout=180):
        collect(self.stack, self.log, timeout)

    def filed_subjects(self, prefix=""):
        """The subjects of the messages the link filed for demo that begin with prefix."""
        answer = self.stack.set("filed demo")
        # Each entry " <id>:<user>:<sender>:<subject>:<categories>", every text line-safe (\xNN,
        # the blank and the colon too).
        subjects = []
        for entry in answer.split(" ")[1:]:
            parts = entry.split(":")
            if len(parts) == 5 and parts[1] == DEMO:
                subjects.append(re.sub(r"\\x([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), parts[3]))
        return [s for s in subjects if s.startswith(prefix)]

    def demo_messages(self, prefix=""):
        """demo's mailbox over the gateway's POP3 service: {subject: (header lines, the message
        parsed)} for the subjects that begin with prefix."""
        p = poplib.POP3("127.0.0.1", self.pop3_port, timeout=60 * self.scale)
        try:
            p.user(DEMO)
            p.pass_(DEMO_PASSWORD)
            out = {}
            for entry in p.list()[1]:
                number = int(entry.split()[0])
                lines = p.retr(number)[1]
                raw = b"".join(l + b"\r\n" for l in lines)
                m = email.message_from_bytes(raw, policy=email.policy.compat32)
                subject = str(m["Subject"])
                if subject.startswith(prefix):
                    out[subject] = ([l.decode("latin-1") for l in lines[:lines.index(b"")]], m)
            p.quit()
            return out
        finally:
            p.close()


def part_text(message, content_type):
    """The decoded bytes of the message's first part of that type (b"" without one)."""
    part = next((q for q in message.walk() if q.get_content_type() == content_type), None)
    return part.get_payload(decode=True) if part is not None else b""
