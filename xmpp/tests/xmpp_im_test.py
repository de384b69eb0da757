#!/usr/bin/env python3
"""Rosters, presence and chats end to end: the gateway on the core-server stand-in, slixmpp as
demo and as alice at once. demo's roster holds the seed's people and remote contact in their
groups, the roster groups of private storage are "My People" and "My Followers", and the presence
burst carries the SHA-1 of each person's picture as hashlib computes it from coresrv's bytes (which
Pillow reads as a JPEG). demo and alice chat both ways, each body arriving once with a thread; a
message written while alice is away reaches her next login with the delay stamp "Offline
Storage"; a message to an unknown JID comes back as item-not-found; alice's status text set by
presence reaches demo's roster presence; a JID written in another case still finds its person.

Usage: xmpp_im_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import hashlib
import io
import os
import sys
import unittest
import xml.etree.ElementTree as ET

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xmpp_client  # noqa: E402
from xmpp_client import DOMAIN, STANZAS, run  # noqa: E402

DELAY = "{urn:xmpp:delay}delay"
# The seed's people of demo's desktop: name -> the object holding the picture.
PICTURES = {"alice": 30004, "bob": 30014, "carol": 30024}

STACK = None
PLAIN = 0
TMP = None


def setUpModule():
    global STACK, PLAIN, TMP
    # alice follows demo, so that each has the other on the roster.
    TMP, STACK, PLAIN, _ = xmpp_client.start_stack("xmpp-im-", ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, SCALE,
                                                ("person alice demo",))


def tearDownModule():
    if STACK:
        STACK.finish(TMP)


def seed_bytes(obj):
    """The data fork of a seed object as coresrv keeps it (its hex line in the fixture)."""
    prefix = "data %d 12 hex " % obj
    with open(FIXTURE, encoding="utf-8") as f:
        for line in f:
            if line.startswith(prefix):
                return bytes.fromhex(line[len(prefix):].strip())
    raise AssertionError("no picture %d in the seed" % obj)


class Client(xmpp_client.Client):
    """One slixmpp client of this test on the gateway's plain port."""

    def __init__(self, user, password, resource="slixmpp"):
        super().__init__(user, password, STACK, PLAIN, SCALE, resource)

    async def roster(self):
        await self.xmpp.get_roster(timeout=30 * SCALE)
        return self.xmpp.client_roster

    def of(self, tag, pred=lambda e: True):
        return [e for e in self.received if e.tag.split("}")[-1] == tag and pred(e)]

    def messages(self, body=None):
        out = []
        for m in self.of("message"):
            b = child(m, "body")
            if body is None or (b is not None and b.text == body):
                out.append(m)
        return out


def child(e, name):
    """The first child of that name, in the client namespace or in none (as slixmpp writes it)."""
    for c in e:
        if c.tag in (name, "{jabber:client}" + name):
            return c
    return None


class IM(unittest.TestCase):
    def test_roster_chat_offline_delivery_errors_and_status(self):
        run(self.scenario())

    async def scenario(self):
        demo = Client("demo", "demo-pass")
        await demo.start()
        roster = await demo.roster()

        # ---- demo's roster: the people in "My People", the follower in "My Remote People".
        people = {}
        for jid in roster:
            item = roster[jid]
            if jid == demo.xmpp.boundjid.bare:
                continue
            people[item["name"] or str(jid)] = (str(jid), sorted(item["groups"]))
        self.assertEqual(sorted(people), ["alice", "bob", "carol", "frank@remote.example"], people)
        for name in ("alice", "bob", "carol"):
            self.assertEqual(people[name][1], ["My People"], name)
        self.assertEqual(people["frank@remote.example"], ("frank@remote.example", ["My Remote People"]))
        alice_jid = people["alice"][0]

        # ---- the presence burst: one presence per person with the SHA-1 of coresrv's picture.
        await demo.wait(lambda: len(demo.of("presence")) >= 3, "presence burst")
        photos = {}
        for p in demo.of("presence"):
            x = p.find("{vcard-temp:x:update}x")
            if x is not None:
                photos[p.get("from").lower()] = x.find("{vcard-temp:x:update}photo").text or ""
        from PIL import Image
        for name, obj in PICTURES.items():
            picture = seed_bytes(obj)
            self.assertEqual(Image.open(io.BytesIO(picture)).format, "JPEG")
            self.assertEqual(photos.get(people[name][0].lower()), hashlib.sha1(picture).hexdigest(), (name, photos))

        # ---- the roster groups of private storage.
        iq = demo.xmpp.Iq(stype="get")
        iq.append(ET.fromstring("<query xmlns='jabber:iq:private'><storage xmlns='jabber:groups'/></query>"))
        answer = await iq.send(timeout=30 * SCALE)
        groups = [bytes.fromhex(g.text).decode() for g in answer.xml.iter("{jabber:groups}group")]
        self.assertEqual(groups, ["My People", "My Followers"])

        # ---- demo and alice chat both ways.
        alice = Client("alice", "Wonder1and")
        await alice.start()
        alice_roster = await alice.roster()
        demo_jid = [str(j) for j in alice_roster if alice_roster[j]["name"] == "demo"]
        self.assertEqual(len(demo_jid), 1, list(alice_roster))
        demo_jid = demo_jid[0]
        demo.xmpp.send_message(mto=alice_jid, mbody="Lunch at noon?", mtype="chat")
        await alice.wait(lambda: alice.messages("Lunch at noon?"), "demo's message at alice")
        got = alice.messages("Lunch at noon?")[0]
        # JIDs compare without regard to case (slixmpp writes the roster's in lower case).
        self.assertEqual(got.get("from").lower(), demo_jid.lower())
        thread = child(got, "thread")
        self.assertTrue(thread is not None and thread.text, ET.tostring(got))
        self.assertIsNone(got.find(DELAY))
        alice.xmpp.send_message(mto=got.get("from"), mbody="Yes & at one", mtype="chat")
        await demo.wait(lambda: demo.messages("Yes & at one"), "alice's answer at demo")
        answer = demo.messages("Yes & at one")[0]
        self.assertEqual(answer.get("from").lower(), alice_jid.lower())
        self.assertEqual(child(answer, "thread").text, thread.text)
        # A JID in another case finds its person; it comes after the others, so anything sent
        # twice would have arrived by then.
        demo.xmpp.send_message(mto=alice_jid.upper(), mbody="case", mtype="chat")
        await alice.wait(lambda: alice.messages("case"), "the message to the upper-case JID")
        alice.xmpp.send_message(mto=demo_jid.swapcase(), mbody="CASE", mtype="chat")
        await demo.wait(lambda: demo.messages("CASE"), "the message to the swapped-case JID")
        for body in ("Lunch at noon?", "case"):
            self.assertEqual(len(alice.messages(body)), 1, body)
            self.assertEqual(len(demo.messages(body)), 0, "demo's own message came back: " + body)
        for body in ("Yes & at one", "CASE"):
            self.assertEqual(len(demo.messages(body)), 1, body)
            self.assertEqual(len(alice.messages(body)), 0, body)

        # ---- alice's status text reaches demo's roster presence.
        alice.xmpp.send_presence(pstatus="In a meeting")
        await demo.wait(lambda: [p for p in demo.of("presence", lambda e: e.get("from").lower() == alice_jid.lower())
                                 if child(p, "status") is not None and child(p, "status").text == "In a meeting"],
                        "alice's status text at demo")

        # ---- a message while alice is away waits for her next login.
        await alice.stop()
        demo.xmpp.send_message(mto=alice_jid, mbody="While you were out", mtype="chat")
        # Sent: an unknown JID's error comes back after it (the gateway answers in order).
        demo.xmpp.send_message(mto="nobody@nowhere.example", mbody="?", mtype="chat")
        await demo.wait(lambda: demo.of("message", lambda e: e.get("type") == "error"), "the error of the unknown JID")
        error = demo.of("message", lambda e: e.get("type") == "error")[0]
        self.assertEqual(error.get("from"), "nobody@nowhere.example")
        self.assertIsNotNone(child(error, "error"), ET.tostring(error))
        self.assertIsNotNone(child(error, "error").find("{%s}item-not-found" % STANZAS), ET.tostring(error))
        back = Client("alice", "Wonder1and", "again")
        await back.start()
        await back.roster()
        await back.wait(lambda: back.messages("While you were out"), "the message kept for alice")
        kept = back.messages("While you were out")
        self.assertEqual(len(kept), 1)
        delay = kept[0].find(DELAY)
        self.assertIsNotNone(delay, ET.tostring(kept[0]))
        self.assertEqual(delay.text, "Offline Storage")
        self.assertEqual(delay.get("from"), DOMAIN)
        self.assertRegex(delay.get("stamp"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        self.assertEqual(kept[0].get("from").lower(), demo_jid.lower())
        await back.stop()
        await demo.stop()


if __name__ == "__main__":
    unittest.main()
