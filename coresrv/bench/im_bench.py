#!/usr/bin/env python3
"""Instant-message latency: an instant message from one connection to the other connection's
event, 1,000 times one after the other, on the core-server stand-in through the gateway's client
stack (bench_coresrv_coresrv_im_bench: demo sends to alice, alice's watched conversation folder
gets the list event), beside Prosody relaying the same number of chat messages between two slixmpp
clients on loopback in the same run (the time from the send to the receiving client's message
event).

Usage: im_bench.py [--build DIR] [--messages N] [--rounds R]
DIR is a build tree with the benchmarks (configured without ZR_CI_TREE). Prints the medians of
each round and of the rounds, and the ratio stand-in/Prosody.
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "testlib"))
sys.path.insert(0, os.path.join(ROOT, "xmpp", "bench"))
from gateway_harness import free_port  # noqa: E402
from xmpp_bench import start_prosody  # noqa: E402  (Prosody in a temporary folder, users u0.. with "pw")

BODY = "A line of about the length people type in a chat, sent once again."


def ours(build, messages):
    """Median microseconds of the stand-in's message-to-event round trips."""
    exe = os.path.join(build, "coresrv", "bench_coresrv_coresrv_im_bench")
    out = subprocess.run([exe, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    run = json.loads(out)["benchmarks"][0]
    if run.get("error_occurred"):
        raise RuntimeError("stand-in bench failed: %s" % run.get("error_message"))
    if int(run["iterations"]) != messages:
        raise RuntimeError("the stand-in bench ran %s messages, not %d" % (run["iterations"], messages))
    return float(run["p50_us"])


def prosody(port, messages):
    """Median microseconds from u0's send to u1's message event, one message at a time."""
    import slixmpp

    async def run():
        loop = asyncio.get_running_loop()
        clients, started, waiting = [], [], {}
        for i in (0, 1):
            c = slixmpp.ClientXMPP("u%d@localhost/bench" % i, "pw")
            c.enable_plaintext = True
            c.enable_starttls = False
            ready = loop.create_future()

            def session_start(_, c=c, ready=ready):
                c.send_presence()
                ready.done() or ready.set_result(True)

            c.add_event_handler("session_start", session_start)
            c.connect(("127.0.0.1", port), force_starttls=False, disable_starttls=True)
            clients.append(c)
            started.append(ready)
        await asyncio.wait_for(asyncio.gather(*started), 120)
        sender, receiver = clients

        def message(msg):
            f = waiting.pop(msg["body"], None)
            if f and not f.done():
                f.set_result(time.perf_counter())

        receiver.add_event_handler("message", message)
        us = []
        for k in range(messages):
            body = "%s %d" % (BODY, k)
            f = loop.create_future()
            waiting[body] = f
            t0 = time.perf_counter()
            sender.send_message(mto="u1@localhost/bench", mbody=body, mtype="chat")
            t1 = await asyncio.wait_for(f, 10)
            us.append((t1 - t0) * 1e6)
        for c in clients:
            c.disconnect()
        return statistics.median(us)

    return asyncio.run(run())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--messages", type=int, default=1000, help="the stand-in bench's fixed count")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    tmp = tempfile.TemporaryDirectory(prefix="im-bench-")
    server = None
    try:
        pport = free_port()
        server = start_prosody(os.path.join(tmp.name, "prosody"), pport)
        mine, theirs = [], []
        for r in range(a.rounds):
            mine.append(ours(a.build, a.messages))
            theirs.append(prosody(pport, a.messages))
            print("round %d: stand-in %.0f us, prosody %.0f us (median of %d messages each)" % (
                r + 1, mine[-1], theirs[-1], a.messages))
        mo, mt = statistics.median(mine), statistics.median(theirs)
        print("median: stand-in %.0f us, prosody %.0f us, ratio stand-in/prosody %.2f" % (mo, mt, mo / mt))
    except Exception:
        for name in ("prosody.out", "prosody.err"):
            path = os.path.join(tmp.name, "prosody", name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    sys.stderr.write("--- %s\n%s\n" % (name, f.read()[-3000:].decode("utf-8", "replace")))
        raise
    finally:
        if server:
            server.terminate()
            server.wait(10)
        tmp.cleanup()


if __name__ == "__main__":
    main()
