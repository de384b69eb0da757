#!/usr/bin/env python3
"""Bookmarks, the directory search, vCards, tunes and the refused file transfers end to end: the
gateway on the core-server stand-in, slixmpp with its plugins for private storage and bookmarks
(XEP-0049, XEP-0048), vCards (XEP-0054), search (XEP-0055) and file transfer (XEP-0096).

demo stores bookmarks, reads them back after a new login and finds them as items of the bookmarks
folder in coresrv's store, with replaced and deleted ones following; a search for "ali" returns
alice with her roster JID; demo's vCard holds the seed's resume fields and its PHOTO is the seed's
picture byte for byte (Pillow reads it); a vCard set changes the resume; another user's card is
refused; a tune with markup in its title reaches "Now Playing" escaped; SI and IBB offers get
service-unavailable, privacy and preference queries their empty results.

Usage: xmpp_profile_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import io
import os
import sqlite3
import sys
import unittest
import xml.etree.ElementTree as ET

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xmpp_client  # noqa: E402
from xmpp_client import DOMAIN, STANZAS, harness, run  # noqa: E402

# The seed's objects: demo's bookmarks folder, resume, picture and "Now Playing" conference.
BOOKMARKS, DEMO_RESUME, DEMO_PICTURE, ALICE_RESUME, NOW_PLAYING = 30031, 30033, 30034, 30003, 30105

STACK = None
PLAIN = 0
TMP = None


def setUpModule():
    global STACK, PLAIN, TMP
    TMP, STACK, PLAIN, _ = xmpp_client.start_stack("xmpp-profile-", ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, SCALE)


def tearDownModule():
    if STACK:
        STACK.finish(TMP)


def query(sql, *args):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(TMP.name, "core-data", "coresrv.db"), uri=True, timeout=10)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def stored_bookmarks():
    """demo's bookmarks folder in the store, as (url, name), sorted."""
    rows = query("SELECT o.name, f.value FROM objects o LEFT JOIN fields f ON f.object = o.id AND f.field = 8012 "
                 "WHERE o.parent = ?", BOOKMARKS)
    return sorted((bytes(v).decode() if v is not None else "", n) for n, v in rows)


def resume_field(obj, field):
    rows = query("SELECT value FROM fields WHERE object = ? AND field = ? AND idx = 0", obj, field)
    return bytes(rows[0][0]).decode() if rows else None


class Client(xmpp_client.Client):
    """One slixmpp client of this test, with its plugins, on the gateway's plain port."""

    def __init__(self, user, password, resource="slixmpp"):
        super().__init__(user, password, STACK, PLAIN, SCALE, resource,
                         ("xep_0030", "xep_0004", "xep_0048", "xep_0049", "xep_0054", "xep_0055", "xep_0096"))
        self.xmpp["xep_0048"].storage_method = "xep_0049"

    async def raw(self, xml, itype="get", ito=None):
        """An iq with the given payload; the answer's element (errors included)."""
        from slixmpp.exceptions import IqError
        iq = self.xmpp.Iq(stype=itype)
        if ito:
            iq["to"] = ito
        iq.append(ET.fromstring(xml))
        try:
            answer = await iq.send(timeout=30 * SCALE)
        except IqError as e:
            answer = e.iq
        return answer.xml


def condition(answer):
    error = answer.find("{jabber:client}error")
    if error is None:
        return ""
    for c in error:
        if c.tag.startswith("{%s}" % STANZAS):
            return c.tag.split("}")[1]
    return ""


class Profile(unittest.TestCase):
    def test_bookmarks_search_vcards_tunes_and_refusals(self):
        run(self.scenario())

    async def get_bookmarks(self, client):
        answer = await client.xmpp["xep_0048"].get_bookmarks(timeout=30 * SCALE)
        urls = answer.xml.iter("{storage:bookmarks}url")
        return sorted((u.get("url"), u.get("name")) for u in urls)

    async def set_bookmarks(self, client, pairs):
        from slixmpp.plugins.xep_0048 import Bookmarks
        b = Bookmarks()
        for url, name in pairs:
            b.add_url(url, name=name)
        await client.xmpp["xep_0048"].set_bookmarks(b, timeout=30 * SCALE)

    async def scenario(self):
        from slixmpp import JID
        demo = Client("demo", "demo-pass")
        await demo.start()
        await demo.xmpp.get_roster(timeout=30 * SCALE)
        roster = demo.xmpp.client_roster
        alice_jid = [str(j) for j in roster if roster[j]["name"] == "alice"][0]

        # ---- bookmarks: two stored, read back after a new login, items of the folder.
        seed = [("http://demo.example/", "Demo site")]
        self.assertEqual(await self.get_bookmarks(demo), seed)
        two = seed + [("https://news.example/", "News"), ("http://wiki.example/", "Wiki")]
        await self.set_bookmarks(demo, two)
        await demo.stop()
        demo = Client("demo", "demo-pass", "again")
        await demo.start()
        self.assertEqual(await self.get_bookmarks(demo), sorted(two))
        self.assertEqual(stored_bookmarks(), sorted(two))
        # One renamed, one left out: the folder follows.
        changed = [("https://news.example/", "Headlines"), ("http://wiki.example/", "Wiki")]
        await self.set_bookmarks(demo, changed)
        self.assertEqual(await self.get_bookmarks(demo), sorted(changed))
        self.assertEqual(stored_bookmarks(), sorted(changed))

        # ---- search: "ali" finds alice by her roster JID, however the users box is ticked.
        await demo.xmpp.get_roster(timeout=30 * SCALE)
        for users in (None, "true", "1"):
            iq = demo.xmpp["xep_0055"].make_search_iq(ito=DOMAIN)
            form = iq["search"]["form"]
            form.add_field("sfield", value="ali")
            if users is not None:
                form.add_field("inc_users", value=users, ftype="boolean")
            answer = await iq.send(timeout=30 * SCALE)
            items = answer["search"]["form"]["items"]
            self.assertEqual([i["jid"] for i in items], [alice_jid], (users, str(answer)))

        # ---- vCards: demo's own card from the resume and the picture.
        own = await demo.xmpp["xep_0054"].get_vcard(JID(demo.xmpp.boundjid.bare), local=False, timeout=30 * SCALE)
        card = own["vcard_temp"]
        self.assertEqual(card["FN"], "Demo User")
        self.assertEqual(card["ORG"]["ORGNAME"], "Demo Site")
        self.assertEqual(card["ORG"]["ORGUNIT"], "Quality")
        self.assertEqual(card["TITLE"], "Tester")
        self.assertEqual(own.xml.find(".//{vcard-temp}TEL/{vcard-temp}NUMBER").text, "+1 555 0104")
        # The address is the directory's: demo's first alias at the site's mail domain.
        self.assertEqual([e.text for e in own.xml.iterfind(".//{vcard-temp}EMAIL/{vcard-temp}USERID")],
                         ["d.emo@demo.example"])
        photo = base64.b64decode(own.xml.find(".//{vcard-temp}PHOTO/{vcard-temp}BINVAL").text)
        picture = bytes(query("SELECT bytes FROM data WHERE object = ? AND kind = 12", DEMO_PICTURE)[0][0])
        self.assertEqual(photo, picture)
        from PIL import Image
        self.assertEqual(Image.open(io.BytesIO(photo)).tobytes(), Image.open(io.BytesIO(picture)).tobytes())
        self.assertEqual(Image.open(io.BytesIO(photo)).format, "JPEG")
        # A set changes the resume, as the next get shows.
        new = demo.xmpp["xep_0054"].make_vcard()
        new["NICKNAME"] = "Demo Renamed"
        new["TITLE"] = "Lead"
        await demo.xmpp["xep_0054"].publish_vcard(new, timeout=30 * SCALE)
        # The fields go to coresrv without an answer of their own: they are there soon after.
        harness.wait_for(lambda: resume_field(DEMO_RESUME, 3000) == "Demo Renamed", 30, "the stored name", SCALE)
        self.assertEqual(resume_field(DEMO_RESUME, 3001), "Lead")
        again = await demo.xmpp["xep_0054"].get_vcard(JID(demo.xmpp.boundjid.bare), local=False, timeout=30 * SCALE)
        self.assertEqual(again["vcard_temp"]["FN"], "Demo Renamed")
        self.assertEqual(again["vcard_temp"]["TITLE"], "Lead")
        # alice's card can be read but not written.
        theirs = await demo.xmpp["xep_0054"].get_vcard(JID(alice_jid), local=False, timeout=30 * SCALE)
        self.assertEqual(theirs["vcard_temp"]["FN"], "Alice Wonder")
        self.assertEqual([e.text for e in theirs.xml.iterfind(".//{vcard-temp}EMAIL/{vcard-temp}USERID")],
                         ["alice.wonder@demo.example"])
        refused = await demo.raw("<vCard xmlns='vcard-temp'><NICKNAME>Mallory</NICKNAME></vCard>", "set", alice_jid)
        self.assertEqual(refused.get("type"), "error")
        self.assertEqual(resume_field(ALICE_RESUME, 3000), "Alice Wonder")
        unknown = await demo.raw("<vCard xmlns='vcard-temp'/>", "get", "nobody@" + DOMAIN)
        self.assertEqual(condition(unknown), "item-not-found")

        # ---- a tune with markup reaches "Now Playing" escaped.
        before = {r[0] for r in query("SELECT id FROM objects WHERE parent = ?", NOW_PLAYING)}
        demo.xmpp.send_raw("<presence id='tune1'><tune xmlns='http://jabber.org/protocol/tune'>"
                           "<title>&lt;script&gt;alert(1)&lt;/script&gt;</title><artist>Band</artist></tune>"
                           "<x xmlns='jabber:x:oob'><url>javascript:alert(2)</url></x></presence>")
        await demo.wait(lambda: [p for p in demo.received if p.get("id") == "tune1"], "the tune's answer")
        posts = [r for r in query("SELECT id, name FROM objects WHERE parent = ?", NOW_PLAYING) if r[0] not in before]
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0][1], "<script>alert(1)</script> -- Band")
        for kind in (6, 70):
            body = bytes(query("SELECT bytes FROM data WHERE object = ? AND kind = ?", posts[0][0], kind)[0][0])
            text = body.split(b"\0")[0].decode()
            self.assertEqual(text, " I'm listening to --- &lt;script&gt;alert(1)&lt;/script&gt; by Band! ")
            self.assertNotIn("<script", text)
            self.assertNotIn("javascript:", text)

        # ---- file transfers are refused, privacy and preferences answered empty.
        offer = await demo.raw(
            "<si xmlns='http://jabber.org/protocol/si' id='s1' mime-type='text/plain' "
            "profile='http://jabber.org/protocol/si/profile/file-transfer'>"
            "<file xmlns='http://jabber.org/protocol/si/profile/file-transfer' name='a.txt' size='3'/></si>",
            "set", alice_jid + "/pc")
        self.assertEqual(offer.get("type"), "error")
        self.assertEqual(condition(offer), "service-unavailable")
        ibb = await demo.raw("<open xmlns='http://jabber.org/protocol/ibb' block-size='4096' sid='s1' stanza='iq'/>",
                             "set", alice_jid + "/pc")
        self.assertEqual(condition(ibb), "service-unavailable")
        privacy = await demo.raw("<query xmlns='jabber:iq:privacy'/>")
        self.assertEqual(privacy.get("type"), "result")
        self.assertEqual(len(privacy.find("{jabber:iq:privacy}query")), 0)
        prefs = await demo.raw("<query xmlns='jabber:iq:private'><storage xmlns='http://example.org/client:prefs'/>"
                               "</query>")
        self.assertEqual(prefs.get("type"), "result")
        storage = prefs.find("{jabber:iq:private}query/{http://example.org/client:prefs}storage")
        self.assertIsNotNone(storage, ET.tostring(prefs))
        self.assertEqual(len(storage), 0)
        await demo.stop()


if __name__ == "__main__":
    unittest.main()
