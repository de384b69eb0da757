#!/usr/bin/env python3
"""The directory and the people pages end to end with curl: a directory search finds the seed's
users (public and as a logged-in user), name validation of an address in a seeded message answers
with its matches, who is online lists the logged-in demo session, sorted by name or as "Table"
asks; bad input ("*", a key longer than
the directory takes, a 5,000-character name) and refused requests are answered, never left to the
connection's time-out.

Usage: http_people_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import html.parser
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402

web_case.take_args()


class Rows(html.parser.HTMLParser):
    """The rows of a people page: (name text, link, address), and the other links."""

    def __init__(self):
        super().__init__()
        self.rows, self.cell, self.links, self.nomatch = [], None, [], False
        self.row = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "tr" and a.get("class") == "nomatch":
            self.nomatch = True
        elif tag == "tr":
            self.row = {"cid": a.get("data-cid"), "name": "", "href": None, "address": ""}
        elif tag == "td" and self.row is not None:
            self.cell = a.get("class")
        elif tag == "a":
            self.links.append(a.get("href"))
            if self.row is not None and self.cell == "name":
                self.row["href"] = a.get("href")
        elif tag == "p" and a.get("class") == "nomatch":
            self.nomatch = True

    def handle_endtag(self, tag):
        if tag == "tr" and self.row is not None:
            self.rows.append(self.row)
            self.row = None
        elif tag == "td":
            self.cell = None

    def handle_data(self, data):
        if self.row is not None and self.cell in ("name", "address"):
            self.row[self.cell] += data


def parse(body):
    p = Rows()
    p.feed(body)
    p.close()
    return p


class HTTPPeople(web_case.WebCase):
    PREFIX = "zaruvevu-people"

    @staticmethod
    def body(out):
        return out.split("\r\n\r\n", 1)[1] if "\r\n\r\n" in out else ""

    def get(self, path, *args):
        rc, out, err = self.curl(*args, self.base + path)
        self.assertEqual(rc, 0, path + "\n" + err)
        return self.status(out), out

    def demo(self, path):
        return self.get(path, "-u", "demo:demo-pass")

    def names(self, out):
        return sorted(r["name"] for r in parse(self.body(out)).rows)

    def test_directory_search_finds_the_demo_user(self):
        for path, auth in (("/__Directory/__Lookup?Srch=demo", ()),
                           ("/Login/__Directory/__Lookup?Srch=demo", ("-u", "demo:demo-pass")),
                           ("/Directory/Lookup?Srch=DEMO", ())):
            status, out = self.get(path, *auth)
            self.assertEqual(status, 200, path + "\n" + out[:600])
            self.assertIn("\r\nContent-Type: text/html; charset=utf-8\r\n", out)
            page = parse(self.body(out))
            self.assertEqual([r["name"] for r in page.rows], ["demo"], path + "\n" + out[:1500])
            self.assertEqual(page.rows[0]["href"], "/~demo/", out[:3000])
            self.assertTrue(page.rows[0]["address"].startswith("demo,"), page.rows[0])
            self.assertFalse(page.nomatch)

    def test_a_search_by_address_and_by_client_id(self):
        status, out = self.get("/__Directory/__Lookup?Srch=" + urllib.parse.quote("bob@nowhere.invalid"))
        self.assertEqual(status, 200, out[:600])
        # Another domain stays in the key: nobody's name holds "bob,nowhere.invalid".
        self.assertEqual(self.names(out), [])
        status, out = self.get("/__Directory/__Lookup?Srch=o")
        every = {r["name"]: r["cid"] for r in parse(self.body(out)).rows}
        self.assertIn("bob", every, out[:1500])
        self.assertIn("demo", every)
        status, out = self.get("/__Directory/__Lookup?ClientID=" + every["bob"])
        self.assertEqual(status, 200, out[:600])
        self.assertEqual(self.names(out), ["bob"])

    def test_an_address_of_this_domain_is_searched_as_its_name(self):
        status, out = self.get("/__Directory/__Lookup?Srch=" + urllib.parse.quote("carol@DEMO.example"))
        self.assertEqual(status, 200, out[:800])
        self.assertEqual(self.names(out), ["carol"], out[:1500])

    def test_bad_keys_are_answered(self):
        # "*" is no wildcard: a page without matches.
        status, out = self.get("/__Directory/__Lookup?Srch=*")
        self.assertEqual(status, 200, out[:600])
        page = parse(self.body(out))
        self.assertEqual(page.rows, [])
        self.assertTrue(page.nomatch, out[:800])
        # A key longer than the directory takes is refused, not searched cut short.
        status, out = self.get("/__Directory/__Lookup?Srch=" + "d" * 300)
        self.assertEqual(status, 400, out[:600])
        # A 5,000-character name does not fit a request line.
        status, out = self.get("/__Directory/__Lookup?Srch=" + "e" * 5000)
        self.assertIn(status, (400, 414), out[:600])
        # The gateway still answers.
        status, out = self.get("/__Directory/__Lookup?Srch=demo")
        self.assertEqual(self.names(out), ["demo"])

    def test_who_is_online_lists_the_demo_session(self):
        status, out = self.demo("/Login/__WhosOnline")
        self.assertEqual(status, 200, out[:600])
        page = parse(self.body(out))
        self.assertIn("demo", [r["name"] for r in page.rows], out[:1500])
        # Each row offers a chat with that user, the name encoded in the link.
        self.assertIn("/Login/__Chat?Invite=demo", page.links)
        # Without a login the list is not shown.
        status, out = self.get("/Login/__WhosOnline")
        self.assertEqual(status, 401, out[:600])

    def test_who_is_online_is_sorted_by_name_or_as_table_asks(self):
        # alice and bob signed in beside demo: the list comes sorted by the users' names, and
        # "Table=-8" turns the order round.
        for user in ("alice:Wonder1and", "bob:Builder42"):
            status, out = self.get("/Login/", "-u", user)
            self.assertEqual(status, 200, out[:600])
        status, out = self.demo("/Login/__WhosOnline")
        self.assertEqual(status, 200, out[:600])
        names = [r["name"] for r in parse(self.body(out)).rows]
        for user in ("alice", "bob", "demo"):
            self.assertIn(user, names, out[:1500])
        self.assertEqual(names, sorted(names, key=str.lower), out[:1500])
        status, out = self.demo("/Login/__WhosOnline?Table=-8")
        self.assertEqual(status, 200, out[:600])
        self.assertEqual([r["name"] for r in parse(self.body(out)).rows], sorted(names, key=str.lower, reverse=True))

    def test_name_validation_of_a_seeded_address(self):
        item = "/Login/Mailbox/" + urllib.parse.quote("Welcome to the demo")
        alice = ("-u", "alice:Wonder1and")
        # The matches of a name for the To field of alice's seeded message.
        status, out = self.get(item + "/__Lookup?Srch=bob&FieldID=To&Operation=InsertMulti", *alice)
        self.assertEqual(status, 200, out[:800])
        self.assertEqual(self.names(out), ["bob"], out[:1500])
        status, out = self.get(item + "/__Lookup?Srch=car&FieldID=Cc&Operation=ReplaceMulti", *alice)
        self.assertEqual(status, 200, out[:800])
        self.assertEqual(self.names(out), ["carol"], out[:1500])
        # Names added to the field by name: the page counts them.
        status, out = self.get(item + "/__Lookup?Operation=Add&FieldID=Cc&Name=bob", *alice)
        self.assertEqual(status, 200, out[:800])
        self.assertIn('<p class="changed">1 changed.</p>', self.body(out))
        # Without a login no item is validated; a missing item is not.
        status, out = self.get(item + "/__Lookup?Srch=bob")
        self.assertEqual(status, 401, out[:600])
        status, out = self.get("/Login/Mailbox/" + urllib.parse.quote("No such message") +
                               "/__Lookup?Srch=bob&Operation=InsertMulti", *alice)
        self.assertEqual(status, 500, out[:600])

    def test_user_list_is_the_administrators(self):
        status, out = self.get("/Login/__UserList/__Lookup?srch=o", "-u", "carol:Secret-7")
        self.assertEqual(status, 200, out[:800])
        names = self.names(out)
        for name in ("bob", "carol", "demo"):
            self.assertIn(name, names, out[:1500])
        self.assertNotIn("alice", names)
        status, out = self.get("/Login/__UserList", "-u", "carol:Secret-7")
        self.assertEqual(status, 200, out[:800])
        self.assertIn('action="/Login/__UserList/__Lookup"', self.body(out))
        # Another user is refused, as is a request without a login.
        status, out = self.get("/Login/__UserList/__Lookup?srch=o", "-u", "bob:Builder42")
        self.assertEqual(status, 403, out[:600])
        status, out = self.get("/Login/__UserList")
        self.assertEqual(status, 401, out[:600])

    def test_who_is_present_in_an_item(self):
        bob = ("-u", "bob:Builder42")
        for path in ("/Login/Mailbox/__WhosOnline", "/Login/" + urllib.parse.quote("Lunch chat") + "/__WhosOnline"):
            status, out = self.get(path, *bob)
            self.assertEqual(status, 200, out[:600])
            self.assertIn("bob", self.names(out), out[:1500])
        status, out = self.get("/Login/__BuddyList", *bob)
        self.assertEqual(status, 200, out[:600])
        self.assertIn("bob", self.names(out), out[:1500])

    def test_invitations_and_new_chats_are_answered(self):
        bob = ("-u", "bob:Builder42")
        # An invitation into bob's chat answers with its page.
        status, out = self.get("/Login/" + urllib.parse.quote("Lunch chat") + "/__Invite?Srch=alice", *bob)
        self.assertEqual(status, 200, out[:600])
        self.assertTrue(self.body(out).rstrip().endswith("</html>"), out[:1500])
        # An invitation needs a chat: bob's mailbox is none.
        status, out = self.get("/Login/Mailbox/__Invite?Srch=alice", *bob)
        self.assertEqual(status, 500, out[:600])
        status, out = self.get("/Login/" + urllib.parse.quote("No such chat") + "/__Invite?Srch=alice", *bob)
        self.assertEqual(status, 500, out[:600])
        # A new chat is a redirect to it, or a refusal; never a wait for the time-out.
        status, out = self.get("/Login/__Chat", *bob)
        self.assertIn(status, (302, 500), out[:600])
        if status == 302:
            self.assertRegex(out, r"\r\nLocation: [^\r]*/Login/__OBJID_\d+\r\n")
        # An unknown listing's keyword below the directory is no listing.
        status, out = self.get("/Login/__Directory/__Nothing", *bob)
        self.assertIn(status, (200, 404), out[:600])


if __name__ == "__main__":
    unittest.main()
