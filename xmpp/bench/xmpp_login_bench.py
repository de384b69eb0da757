#!/usr/bin/env python3
"""XMPP login and ping bench, slixmpp against the gateway and against Prosody in the same run:
200 logins (20 connections at a time, 10 after one another on each: connect, log in, disconnect)
and 10,000 pings (20 logged-in connections, 500 pings after one another on each).

The gateway's clients log in by jabber:iq:auth as demo (each login is a core-server login of its
own); Prosody's by SASL PLAIN as u0..u19 with resource binding, slixmpp's usual way.

Usage: xmpp_login_bench.py [--build DIR] [--rounds R]
Prints each round, the medians and the ratios gateway/Prosody (of the times: below 1 is faster).
"""
import argparse
import asyncio
import logging
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "testlib"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
from xmpp_bench import CONNECTIONS, start_prosody, start_xmpp_gateway  # noqa: E402
import slixmpp_legacy_auth  # noqa: E402

import slixmpp  # noqa: E402

LOGINS_PER_CONNECTION = 10
PINGS_PER_CONNECTION = 500


def client(kind, i):
    if kind == "gateway":
        c = slixmpp.ClientXMPP("demo@zaruvevu.local/b%d" % i, "demo-pass")
        slixmpp_legacy_auth.install(c)
    else:
        c = slixmpp.ClientXMPP("u%d@localhost/b%d" % (i, i), "pw")
        c.enable_plaintext = True
        c.enable_starttls = False
    c.register_plugin("xep_0199")
    return c


async def session(kind, port, i, pings):
    """One login (and pings), then the disconnect; returns when the stream has ended."""
    c = client(kind, i)
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    failure = []

    async def started(_):
        try:
            for _ in range(pings):
                await c["xep_0199"].ping(jid=c.boundjid.host, timeout=30)
        except Exception as e:  # noqa: BLE001 -- reported below
            failure.append(repr(e))
        c.disconnect()

    def failed(_):
        failure.append("authentication failed")
        c.disconnect()

    c.add_event_handler("session_start", started)
    c.add_event_handler("failed_auth", failed)
    c.add_event_handler("disconnected", lambda _: done.done() or done.set_result(True))
    c.connect(("127.0.0.1", port), force_starttls=False, disable_starttls=True)
    try:
        await asyncio.wait_for(done, 120)
    except asyncio.TimeoutError:
        raise RuntimeError("%s client %d: no end of session in 120 s" % (kind, i)) from None
    if failure:
        raise RuntimeError("%s client %d: %s" % (kind, i, failure[0]))


async def logins(kind, port):
    async def chain(i):
        for _ in range(LOGINS_PER_CONNECTION):
            await session(kind, port, i, 0)
    start = time.perf_counter()
    await asyncio.gather(*(chain(i) for i in range(CONNECTIONS)))
    return time.perf_counter() - start


async def pings(kind, port):
    start = time.perf_counter()
    await asyncio.gather(*(session(kind, port, i, PINGS_PER_CONNECTION) for i in range(CONNECTIONS)))
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    logging.disable(logging.WARNING)
    tmp = tempfile.TemporaryDirectory(prefix="xmpp-login-bench-")
    fixture = os.path.join(ROOT, "coresrv", "fixtures", "demo.txt")
    stack = harness.Stack(tmp.name, os.path.join(a.build, "app", "zaruvevu"), os.path.join(a.build, "app", "zaruvevu-mg"),
                          os.path.join(a.build, "coresrv", "coresrv"), fixture)
    prosody = None
    try:
        port = start_xmpp_gateway(stack)
        pport = free_port()
        prosody = start_prosody(os.path.join(tmp.name, "prosody"), pport)
        rows = {k: [] for k in ("gw_login", "pr_login", "gw_ping", "pr_ping")}
        logins_total = CONNECTIONS * LOGINS_PER_CONNECTION
        pings_total = CONNECTIONS * PINGS_PER_CONNECTION
        for r in range(a.rounds):
            rows["gw_login"].append(asyncio.run(logins("gateway", port)))
            rows["pr_login"].append(asyncio.run(logins("prosody", pport)))
            rows["gw_ping"].append(asyncio.run(pings("gateway", port)))
            rows["pr_ping"].append(asyncio.run(pings("prosody", pport)))
            print("round %d: %d logins gateway %.2f s, prosody %.2f s; %d pings gateway %.2f s, prosody %.2f s" % (
                r + 1, logins_total, rows["gw_login"][-1], rows["pr_login"][-1], pings_total, rows["gw_ping"][-1],
                rows["pr_ping"][-1]))
        m = {k: statistics.median(v) for k, v in rows.items()}
        print("median: %d logins gateway %.2f s (%.0f/s), prosody %.2f s (%.0f/s), ratio gateway/prosody %.2f" % (
            logins_total, m["gw_login"], logins_total / m["gw_login"], m["pr_login"], logins_total / m["pr_login"],
            m["gw_login"] / m["pr_login"]))
        print("median: %d pings gateway %.2f s (%.0f/s), prosody %.2f s (%.0f/s), ratio gateway/prosody %.2f" % (
            pings_total, m["gw_ping"], pings_total / m["gw_ping"], m["pr_ping"], pings_total / m["pr_ping"],
            m["gw_ping"] / m["pr_ping"]))
    except Exception:
        for name in ("prosody.out", "prosody.err"):
            path = os.path.join(tmp.name, "prosody", name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    sys.stderr.write("--- %s\n%s\n" % (name, f.read()[-3000:].decode("utf-8", "replace")))
        raise
    finally:
        if prosody:
            prosody.terminate()
            prosody.wait(10)
        stack.finish(tmp)


if __name__ == "__main__":
    main()
