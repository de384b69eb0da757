#!/usr/bin/env python3
"""XMPP roster and chat bench, slixmpp against the gateway and against Prosody in the same run:
a roster of 100 people (each round: 5 fresh logins, one roster request each, timed from the
request to the answer) and 1,000 message round trips between two logged-in clients (one sends,
the other answers when it has the message, the next goes when the answer is in).

The gateway's demo gets 100 extra people on its desktop (users b0..b99 made in a copy of the demo
seed, each with a profile folder and a picture, so that every roster item costs its picture load)
and chats with alice; Prosody's u0 has 100 roster items and chats with u1.

Usage: xmpp_im_bench.py [--build DIR] [--rounds R] [--trips N]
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
from xmpp_bench import start_prosody, start_xmpp_gateway  # noqa: E402
import slixmpp_legacy_auth  # noqa: E402

import slixmpp  # noqa: E402

PEOPLE = 100
LOGINS = 5
# Ids of the bench's own seed objects and client ids, clear of the demo seed and the tests'.
FIRST_OBJECT = 910000
FIRST_CID = 91000


def bench_fixture(folder):
    """The demo seed with 100 users b0..b99 as people on demo's desktop."""
    src = os.path.join(ROOT, "coresrv", "fixtures", "demo.txt")
    with open(src, encoding="utf-8") as f:
        text = f.read()
    picture = next(line for line in text.splitlines() if line.startswith("data 30004 12 hex ")).split()[-1]
    lines = []
    for i in range(PEOPLE):
        base = FIRST_OBJECT + 10 * i
        cid = FIRST_CID + i
        user = "b%d" % i
        lines += [
            "object %d 0 DESKTOP %s's desktop" % (base, user),
            "user %s pw-%d %d" % (user, i, base),
            "profile %s 7006 -1 long %d" % (user, cid),
            "profile %s 7019 -1 short 1" % user,
            "profile %s 7020 -1 text Available" % user,
            "object %d 0 FOLDER:33 %s" % (base + 1, user),
            "link %d folder:33 %d" % (base, base + 1),
            "object %d %d FILE profile_50x67.jpg" % (base + 2, base + 1),
            "data %d 12 hex %s" % (base + 2, picture),
            "object %d 300 FOLDER:33 %s" % (base + 3, user),
            "field %d 8200 -1 long %d" % (base + 3, base + 1),
            "field %d 8110 -1 long %d" % (base + 3, cid),
            "field %d 7019 -1 short 1" % (base + 3),
            "field %d 7020 -1 text Available" % (base + 3),
            "status %d 0x1000" % (base + 3),
        ]
    path = os.path.join(folder, "bench.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text + "\n# The bench's people.\n" + "\n".join(lines) + "\n")
    return path


def make_client(kind, user, resource):
    if kind == "gateway":
        c = slixmpp.ClientXMPP("%s@zaruvevu.local/%s" % (user, resource),
                               {"demo": "demo-pass", "alice": "Wonder1and"}[user])
        slixmpp_legacy_auth.install(c)
    else:
        c = slixmpp.ClientXMPP("%s@localhost/%s" % (user, resource), "pw")
        c.enable_plaintext = True
        c.enable_starttls = False
    return c


async def started(kind, port, user, resource):
    c = make_client(kind, user, resource)
    ready = asyncio.get_running_loop().create_future()
    c.add_event_handler("session_start", lambda _: ready.done() or ready.set_result(True))
    c.add_event_handler("failed_auth", lambda _: ready.done() or ready.set_exception(RuntimeError("login refused")))
    c.connect(("127.0.0.1", port), force_starttls=False, disable_starttls=True)
    await asyncio.wait_for(ready, 120)
    return c


async def stopped(c):
    gone = asyncio.get_running_loop().create_future()
    c.add_event_handler("disconnected", lambda _: gone.done() or gone.set_result(True))
    c.disconnect()
    await asyncio.wait_for(gone, 60)


async def rosters(kind, port, user, people=PEOPLE):
    """LOGINS fresh logins, one roster request each (of at least people items): the seconds of the
    requests, summed."""
    total = 0.0
    for i in range(LOGINS):
        c = await started(kind, port, user, "r%d" % i)
        t0 = time.perf_counter()
        await c.get_roster(timeout=120)
        total += time.perf_counter() - t0
        n = len([j for j in c.client_roster if str(j) != c.boundjid.bare])
        if n < people:
            raise RuntimeError("%s: a roster of %d items" % (kind, n))
        await stopped(c)
    return total


async def trips(kind, port, users, count):
    a = await started(kind, port, users[0], "t")
    b = await started(kind, port, users[1], "t")
    # Available, so that Prosody routes messages to the bare JID to the client; the roster
    # requests after the presences return once the server has taken them.
    a.send_presence()
    b.send_presence()
    await a.get_roster(timeout=120)
    await b.get_roster(timeout=120)
    loop = asyncio.get_running_loop()
    state = {"waiter": None}

    def at_b(msg):
        if msg["type"] in ("chat", "normal") and msg["body"].startswith("ping "):
            b.send_message(mto=msg["from"].bare, mbody="pong " + msg["body"][5:], mtype="chat")

    def at_a(msg):
        w = state["waiter"]
        if w and not w.done() and msg["body"].startswith("pong "):
            w.set_result(msg["body"])

    b.add_event_handler("message", at_b)
    a.add_event_handler("message", at_a)
    peer = {"gateway": None, "prosody": "%s@localhost" % users[1]}[kind]
    if peer is None:
        peer = next(str(j) for j in a.client_roster if a.client_roster[j]["name"] == users[1])
    t0 = time.perf_counter()
    for i in range(count):
        state["waiter"] = loop.create_future()
        a.send_message(mto=peer, mbody="ping %d" % i, mtype="chat")
        try:
            body = await asyncio.wait_for(state["waiter"], 60)
        except asyncio.TimeoutError:
            raise RuntimeError("%s: no answer to ping %d" % (kind, i)) from None
        if body != "pong %d" % i:
            raise RuntimeError("%s: answer %r to ping %d" % (kind, body, i))
    elapsed = time.perf_counter() - t0
    await stopped(a)
    await stopped(b)
    return elapsed


async def prosody_roster(port, people=PEOPLE):
    c = await started("prosody", port, "u0", "setup")
    for i in range(people):
        c.update_roster("r%d@localhost" % i, name="Person %d" % i, subscription="both", groups=["People"])
    await c.get_roster(timeout=60)
    await stopped(c)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--trips", type=int, default=1000)
    a = ap.parse_args()
    logging.disable(logging.WARNING)
    tmp = tempfile.TemporaryDirectory(prefix="xmpp-im-bench-")
    stack = harness.Stack(tmp.name, os.path.join(a.build, "app", "zaruvevu"), os.path.join(a.build, "app", "zaruvevu-mg"),
                          os.path.join(a.build, "coresrv", "coresrv"), bench_fixture(tmp.name))
    prosody = None
    try:
        port = start_xmpp_gateway(stack, ("person alice demo",))
        pport = free_port()
        prosody = start_prosody(os.path.join(tmp.name, "prosody"), pport)
        asyncio.run(prosody_roster(pport))
        rows = {k: [] for k in ("gw_roster", "pr_roster", "gw_trips", "pr_trips")}
        for r in range(a.rounds):
            rows["gw_roster"].append(asyncio.run(rosters("gateway", port, "demo")))
            rows["pr_roster"].append(asyncio.run(rosters("prosody", pport, "u0")))
            rows["gw_trips"].append(asyncio.run(trips("gateway", port, ("demo", "alice"), a.trips)))
            rows["pr_trips"].append(asyncio.run(trips("prosody", pport, ("u0", "u1"), a.trips)))
            print("round %d: %d rosters of %d gateway %.3f s, prosody %.3f s; %d round trips gateway %.2f s, "
                  "prosody %.2f s" % (r + 1, LOGINS, PEOPLE, rows["gw_roster"][-1], rows["pr_roster"][-1], a.trips,
                                      rows["gw_trips"][-1], rows["pr_trips"][-1]), flush=True)
        m = {k: statistics.median(v) for k, v in rows.items()}
        print("median: roster of %d gateway %.1f ms, prosody %.1f ms, ratio gateway/prosody %.2f" % (
            PEOPLE, 1000 * m["gw_roster"] / LOGINS, 1000 * m["pr_roster"] / LOGINS, m["gw_roster"] / m["pr_roster"]))
        print("median: %d round trips gateway %.2f s (%.0f/s), prosody %.2f s (%.0f/s), ratio gateway/prosody %.2f" % (
            a.trips, m["gw_trips"], a.trips / m["gw_trips"], m["pr_trips"], a.trips / m["pr_trips"],
            m["gw_trips"] / m["pr_trips"]))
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
