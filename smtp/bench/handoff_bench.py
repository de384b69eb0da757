#!/usr/bin/env python3
"""Listing-to-hand-off bench: N messages waiting in coresrv's Mailbox of the gateway; for each, the
time from its row in the gateway's Mailbox listing ("List Item" of the queue client) to its
hand-off to the delivery tasks ("placed in delivery queue"), while the 10 delivery tasks send
them to smtp-sink. Beside it, in the same run, Postfix (a private instance on loopback) taking N
messages from smtp-source: for each, from its entry into the queue (cleanup) to its hand-off to
delivery (qmgr, "queue active"), and to its delivery to the same smtp-sink ("status=sent").

The times of the log lines are taken as the lines appear in the logs (read every half
millisecond), so both sides are timed alike. Prints p50 and p99 of each and the ratios.

Usage: handoff_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [messages]
Runs as root (Postfix's private instance).
"""
import os
import re
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import outbound_bench as ob  # noqa: E402  (reads the same arguments)


class Tail:
    """Reads a growing file from its start in a thread of its own; each complete line with the
    monotonic time it was first seen."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not os.path.exists(self.path) and not self.stopping:
            time.sleep(0.0005)
        with open(self.path, "rb") as f:
            partial = b""
            while True:
                chunk = f.read(1 << 16)
                if not chunk:
                    if self.stopping:
                        return
                    time.sleep(0.0005)
                    continue
                now = time.monotonic()
                partial += chunk
                *done, partial = partial.split(b"\n")
                self.lines.extend((now, line.decode("latin-1")) for line in done)

    def stop(self):
        self.stopping = True
        self.thread.join()


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def gateway_delays(lines):
    listed, handed = {}, {}
    for t, line in lines:
        m = re.search(r"List Item: ObjID=-?\d+ Index=(\d+) ObjType=4 ", line)
        if m:
            listed.setdefault(int(m.group(1)), t)
            continue
        m = re.search(r"Message -?\d+/(\d+) placed in delivery queue", line)
        if m:
            handed.setdefault(int(m.group(1)), t)
    return [handed[i] - listed[i] for i in handed if i in listed and handed[i] >= listed[i]]


def postfix_delays(lines):
    queued, active, sent = {}, {}, {}
    for t, line in lines:
        m = re.search(r"postfix/cleanup\[\d+\]: ([0-9A-F]+): message-id=", line)
        if m:
            queued.setdefault(m.group(1), t)
            continue
        m = re.search(r"postfix/qmgr\[\d+\]: ([0-9A-F]+): from=.*\(queue active\)", line)
        if m:
            active.setdefault(m.group(1), t)
            continue
        m = re.search(r"postfix/smtp\[\d+\]: ([0-9A-F]+): to=.* status=sent", line)
        if m:
            sent.setdefault(m.group(1), t)
    to_active = [active[q] - queued[q] for q in active if q in queued]
    to_sent = [sent[q] - queued[q] for q in sent if q in queued]
    return to_active, to_sent


def main():
    tails = []

    def watch(path):
        tails.append(Tail(path))

    with tempfile.TemporaryDirectory(prefix="zr-handoff-bench") as folder:
        sink = ob.Sink(folder)
        try:
            os.makedirs(os.path.join(folder, "gw"))
            gw_total, gw_flow = ob.gateway_run(os.path.join(folder, "gw"), sink, cln_level=6, watch=watch)
            gw_tail = tails.pop()
            gw_tail.stop()
            gw = gateway_delays(gw_tail.lines)
            print("gateway: %d of %d messages timed from listing to hand-off" % (len(gw), ob.COUNT), flush=True)
            pf_total = ob.postfix_run(folder, sink, watch=watch)
            # The last lines reach the log just after the sink counted the last message.
            time.sleep(1)
            pf_tail = tails.pop()
            pf_tail.stop()
            pf_active, pf_sent = postfix_delays(pf_tail.lines)
        finally:
            sink.stop()
    if not gw or not pf_active:
        raise SystemExit("too few timings: gateway %d, Postfix %d" % (len(gw), len(pf_active)))
    ms = lambda v: v * 1000.0
    print("messages: %d, delivery tasks / connections: %d" % (ob.COUNT, ob.TASKS))
    print("gateway, listing to hand-off (%d timed): p50 %.1f ms, p99 %.1f ms; all delivered in %.2f s (%.2f s first to last)"
          % (len(gw), ms(percentile(gw, 50)), ms(percentile(gw, 99)), gw_total, gw_flow))
    print("Postfix, queue entry to queue active (%d timed): p50 %.1f ms, p99 %.1f ms"
          % (len(pf_active), ms(percentile(pf_active, 50)), ms(percentile(pf_active, 99))))
    if pf_sent:
        print("Postfix, queue entry to sent (%d timed): p50 %.1f ms, p99 %.1f ms; all delivered in %.2f s"
              % (len(pf_sent), ms(percentile(pf_sent, 50)), ms(percentile(pf_sent, 99)), pf_total))
    print("ratio gateway/Postfix (hand-off): p50 %.2f, p99 %.2f"
          % (percentile(gw, 50) / max(percentile(pf_active, 50), 1e-6),
             percentile(gw, 99) / max(percentile(pf_active, 99), 1e-6)))


if __name__ == "__main__":
    main()
