#!/usr/bin/env python3
"""vCard and directory search bench, slixmpp against the gateway and against Prosody in the same
run: 1,000 vCard gets one after the other (each sent when the answer before it is in) of the
user's own card with its photo, and 100 directory searches of the gateway.

The gateway's demo reads the card of its resume with the seed's picture as PHOTO (each get reads
the resume and the picture from coresrv again); Prosody's u0 first stores a card with the same
picture and texts in Prosody's own store (mod_vcard), which its gets then answer. Prosody has no
directory search of users in its standard modules: the searches are timed on the gateway alone.

Usage: xmpp_profile_bench.py [--build DIR] [--rounds R] [--gets N] [--searches N]
Prints each round, the medians and the ratio gateway/Prosody of the vCard gets (of the times:
below 1 is faster).
"""
import argparse
import asyncio
import base64
import logging
import os
import statistics
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "testlib"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
from xmpp_bench import start_prosody, start_xmpp_gateway  # noqa: E402
from xmpp_im_bench import started, stopped  # noqa: E402

FIXTURE = os.path.join(ROOT, "coresrv", "fixtures", "demo.txt")


def seed_picture():
    with open(FIXTURE, encoding="utf-8") as f:
        line = next(l for l in f if l.startswith("data 30034 12 hex "))
    return bytes.fromhex(line.split()[-1])


async def card_gets(c, jid, count, picture):
    """count vCard gets of jid, one after the other: the seconds."""
    t0 = time.perf_counter()
    for i in range(count):
        iq = c.Iq(stype="get", sto=jid)
        iq.append(ET.fromstring("<vCard xmlns='vcard-temp'/>"))
        answer = await iq.send(timeout=60)
        if i == 0:
            binval = answer.xml.find(".//{vcard-temp}BINVAL")
            if binval is None or base64.b64decode(binval.text) != picture:
                raise RuntimeError("%s: the card's photo is not the picture" % jid)
    return time.perf_counter() - t0


async def searches(c, count):
    t0 = time.perf_counter()
    for _ in range(count):
        iq = c.Iq(stype="set", sto="zaruvevu.local")
        iq.append(ET.fromstring("<query xmlns='jabber:iq:search'><x xmlns='jabber:x:data' type='submit'>"
                                "<field var='sfield'><value>ali</value></field></x></query>"))
        answer = await iq.send(timeout=60)
        if answer.xml.find(".//{jabber:x:data}item") is None:
            raise RuntimeError("search: no hit for ali")
    return time.perf_counter() - t0


async def gateway_round(port, gets, count, picture):
    c = await started("gateway", port, "demo", "bench")
    t_gets = await card_gets(c, c.boundjid.bare, gets, picture)
    t_search = await searches(c, count)
    await stopped(c)
    return t_gets, t_search


async def prosody_store_card(port, picture):
    c = await started("prosody", port, "u0", "setup")
    iq = c.Iq(stype="set")
    iq.append(ET.fromstring(
        "<vCard xmlns='vcard-temp'><FN>Demo User</FN><ORG><ORGNAME>Demo Site</ORGNAME><ORGUNIT>Quality</ORGUNIT></ORG>"
        "<TITLE>Tester</TITLE><TEL><WORK/><VOICE/><NUMBER>+1 555 0104</NUMBER></TEL>"
        "<PHOTO><TYPE>image/jpeg</TYPE><BINVAL>%s</BINVAL></PHOTO></vCard>" % base64.b64encode(picture).decode()))
    await iq.send(timeout=60)
    await stopped(c)


async def prosody_round(port, gets, picture):
    c = await started("prosody", port, "u0", "bench")
    t = await card_gets(c, c.boundjid.bare, gets, picture)
    await stopped(c)
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--gets", type=int, default=1000)
    ap.add_argument("--searches", type=int, default=100)
    a = ap.parse_args()
    logging.disable(logging.WARNING)
    tmp = tempfile.TemporaryDirectory(prefix="xmpp-profile-bench-")
    stack = harness.Stack(tmp.name, os.path.join(a.build, "app", "zaruvevu"), os.path.join(a.build, "app", "zaruvevu-mg"),
                          os.path.join(a.build, "coresrv", "coresrv"), FIXTURE)
    prosody = None
    picture = seed_picture()
    try:
        port = start_xmpp_gateway(stack)
        pport = free_port()
        prosody = start_prosody(os.path.join(tmp.name, "prosody"), pport, ("vcard",))
        asyncio.run(prosody_store_card(pport, picture))
        rows = {k: [] for k in ("gw_gets", "pr_gets", "gw_search")}
        for r in range(a.rounds):
            g, s = asyncio.run(gateway_round(port, a.gets, a.searches, picture))
            rows["gw_gets"].append(g)
            rows["gw_search"].append(s)
            rows["pr_gets"].append(asyncio.run(prosody_round(pport, a.gets, picture)))
            print("round %d: %d vCard gets gateway %.2f s, prosody %.2f s; %d searches gateway %.2f s" % (
                r + 1, a.gets, rows["gw_gets"][-1], rows["pr_gets"][-1], a.searches, rows["gw_search"][-1]), flush=True)
        m = {k: statistics.median(v) for k, v in rows.items()}
        print("median: %d vCard gets gateway %.2f s (%.2f ms each), prosody %.2f s (%.2f ms each), "
              "ratio gateway/prosody %.2f" % (a.gets, m["gw_gets"], 1000 * m["gw_gets"] / a.gets, m["pr_gets"],
                                              1000 * m["pr_gets"] / a.gets, m["gw_gets"] / m["pr_gets"]))
        print("median: %d searches gateway %.2f s (%.2f ms each)" % (a.searches, m["gw_search"],
                                                                     1000 * m["gw_search"] / a.searches))
    finally:
        if prosody:
            prosody.terminate()
            prosody.wait(30)
        stack.stop()
        tmp.cleanup()


if __name__ == "__main__":
    main()
