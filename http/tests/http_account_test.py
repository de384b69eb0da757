#!/usr/bin/env python3
"""Account operations end to end with curl: "__Logout" ends the web session (the core server sees
the logout, the cookie logs in no more, a logout without a session is refused), validation keys,
login tickets that log in once through the browser path and not after their login logged out, and
the redirect to an object's published address.

Usage: http_account_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, harness  # noqa: E402

web_case.take_args()

LOGGED_OUT = "<html><head><title>Logged Out</title></head><body><h2>Logged out</h2></body></html>\r\n"
CLEARED = "Set-Cookie: mgisac=00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=/; HttpOnly; SameSite=Lax; Secure\r\n"
HOME_PAGE = 370  # demo's "Home Page" folder in the fixture


class HTTPAccount(web_case.WebCase):
    PREFIX = "zaruvevu-account"

    def login(self, user, password):
        """A Basic login carried on by its cookie: the session key."""
        rc, out, err = self.curl("-u", "%s:%s" % (user, password), "-b", "x=1", self.base + "/Login/")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.status(out), 200, out[:400])
        key = self.session_cookie(out)
        self.assertIsNotNone(key, out[:600])
        return key

    def logouts(self, user):
        return self.core_log().count("connection ends: logout of %s" % user)

    @staticmethod
    def body(out):
        return out.split("\r\n\r\n", 1)[1] if "\r\n\r\n" in out else ""

    def with_key(self, key, path, *args):
        return self.curl("-b", "mgisac=" + key, *args, self.base + path)

    def test_logout_ends_the_session(self):
        key = self.login("bob", "Builder42")
        rc, out, err = self.with_key(key, "/Login/__WWW/readme.txt")
        self.assertEqual(self.status(out), 200, out[:400])
        before = self.logouts("bob")
        rc, out, err = self.with_key(key, "/Login/__Logout")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.status(out), 200, out[:400])
        self.assertIn(CLEARED, out)
        self.assertEqual(self.body(out), LOGGED_OUT)
        self.assertIn("\r\nConnection: close\r\n", out.split("\r\n\r\n", 1)[0] + "\r\n")
        harness.wait_for(lambda: self.logouts("bob") >= before + 1, 10, "bob's logout at the core server")
        # The cookie finds no session: the browser is asked to log in, nothing is served.
        for path in ("/Login/__WWW/readme.txt", "/Login/", "/Login/__Logout", "/Login/__GetTicket"):
            rc, out, err = self.with_key(key, path)
            self.assertEqual(self.status(out), 401, path + "\n" + out[:400])
        # The password logs in again, with a new key.
        self.assertNotEqual(self.login("bob", "Builder42"), key)

    def test_a_logout_without_a_session_is_refused(self):
        before = self.core_log().count("connection ends: logout")
        for args in ((), ("-b", "mgisac=0123456789ABCDEF"), ("-b", "mgisac=" + "0" * 16)):
            rc, out, err = self.curl(*args, self.base + "/Login/__Logout")
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.status(out), 401, out[:400])
            self.assertNotIn(LOGGED_OUT, out)
        self.assertEqual(self.core_log().count("connection ends: logout"), before)

    def test_validation_keys(self):
        key = self.login("carol", "Secret-7")
        keys = set()
        for i in range(3):
            rc, out, err = self.with_key(key, "/Login/__GetVKey")
            self.assertEqual(self.status(out), 200, out[:400])
            self.assertIn("\r\nContent-Type: text/plain\r\n", out)
            self.assertRegex(self.body(out), r"^[0-9A-F]{8}$")
            keys.add(self.body(out))
        self.assertEqual(len(keys), 3, "a validation key was handed out twice")
        rc, out, err = self.curl(self.base + "/Login/__GetVKey")
        self.assertEqual(self.status(out), 401, out[:400])

    def ticket(self, key):
        # A ticket is the session's own: asked for with a validation key of the session (as a
        # script of its page would), never without one.
        rc, out, err = self.with_key(key, "/Login/__GetTicket")
        self.assertEqual(self.status(out), 403, out[:400])
        rc, out, err = self.with_key(key, "/Login/__GetVKey")
        self.assertEqual(self.status(out), 200, out[:400])
        rc, out, err = self.with_key(key, "/Login/__GetTicket?VKey=" + self.body(out))
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.status(out), 200, out[:400])
        self.assertIn("\r\nContent-Type: text/plain\r\n", out)
        ticket = self.body(out)
        self.assertRegex(ticket, r"^[0-9a-f]{32}$")
        return ticket

    def test_a_ticket_logs_in_once(self):
        key = self.login("alice", "Wonder1and")
        ticket = self.ticket(key)
        self.assertNotEqual(self.ticket(key), ticket, "the same ticket twice")
        before = self.logins("alice")
        # The browser path: the ticket in the URL logs in, and a browser that keeps cookies is
        # served the page with a session of its own.
        rc, out, err = self.curl("-b", "x=1", self.base + "/Login/?mgticket=" + ticket)
        self.assertEqual(self.status(out), 200, out[:400])
        second = self.session_cookie(out)
        self.assertIsNotNone(second, out[:600])
        self.assertNotEqual(second, key)
        harness.wait_for(lambda: self.logins("alice") >= before + 1, 10, "the ticket's login")
        rc, out, err = self.with_key(second, "/Login/__WWW/readme.txt")
        self.assertEqual(self.status(out), 200, out[:400])
        # Once only.
        rc, out, err = self.curl(self.base + "/Login/?mgticket=" + ticket)
        self.assertEqual(self.status(out), 401, out[:400])
        self.assertEqual(self.logins("alice"), before + 1)
        # No ticket without a session.
        rc, out, err = self.curl(self.base + "/Login/__GetTicket")
        self.assertEqual(self.status(out), 401, out[:400])

    def test_a_ticket_after_its_logout_is_refused(self):
        key = self.login("dave", "Dave-Pass-9")
        ticket = self.ticket(key)
        before = self.logouts("dave")
        rc, out, err = self.with_key(key, "/Login/__Logout")
        self.assertEqual(self.status(out), 200, out[:400])
        harness.wait_for(lambda: self.logouts("dave") >= before + 1, 10, "dave's logout at the core server")
        logins = self.logins("dave")
        # (From an address of its own: the refusal counts a strike against it.)
        src = "127.0.2.%d" % (10 + os.getpid() % 200)
        rc, out, err = self.curl("--interface", src, self.base + "/Login/?mgticket=" + ticket)
        self.assertEqual(self.status(out), 401, out[:400])
        self.assertIsNone(self.session_cookie(out))
        self.assertEqual(self.logins("dave"), logins)

    def test_the_published_link_redirects(self):
        self.addCleanup(self.stack.set, "field %d 7021 -1 long 0" % HOME_PAGE)
        self.stack.set("field %d 7013 -1 text demo.example:8080" % HOME_PAGE)
        self.stack.set("field %d 7014 -1 text ~demo" % HOME_PAGE)
        link = self.base + "/Login/Home%20Page__WebPubURL"
        # Published for everyone (options word 0x4000): the plain address.
        self.stack.set("field %d 7021 -1 long %d" % (HOME_PAGE, 0x4000 << 16))
        for url in (link, self.base + "/Login/Home%20Page/__WebPubURL"):
            rc, out, err = self.curl("-u", "demo:demo-pass", url)
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.status(out), 302, out[:400])
            self.assertIn("\r\nLocation: http://demo.example:8080/~demo\r\n", out)
            self.assertIn("\r\nContent-Length: 0\r\n", out)
        # Published for logged-in users (0x200): the address below "/Login" with a ticket, which
        # logs the browser in once.
        self.stack.set("field %d 7021 -1 long %d" % (HOME_PAGE, 0x200 << 16))
        rc, out, err = self.curl("-u", "demo:demo-pass", link)
        self.assertEqual(self.status(out), 302, out[:400])
        m = re.search(r"\r\nLocation: http://demo\.example:8080/Login/~demo\?mgticket=([0-9a-f]{32})\r\n", out)
        self.assertIsNotNone(m, out[:600])
        ticket = m.group(1)
        before = self.logins("demo")
        # (The address names a folder: the browser is sent on to it with its "/", logged in.)
        rc, out, err = self.curl("-b", "x=1", self.base + "/Login/~demo?mgticket=" + ticket)
        self.assertEqual(self.status(out), 301, out[:400])
        self.assertIn("\r\nLocation: https://demo.example/Login/~demo/\r\n", out)
        key = self.session_cookie(out)
        self.assertIsNotNone(key, out[:600])
        rc, out, err = self.with_key(key, "/Login/~demo/")
        self.assertEqual(self.status(out), 200, out[:400])
        harness.wait_for(lambda: self.logins("demo") >= before + 1, 10, "the published link's ticket login")
        rc, out, err = self.curl(self.base + "/Login/?mgticket=" + ticket)
        self.assertEqual(self.status(out), 401, out[:400])
        # Not published, and no such object.
        self.stack.set("field %d 7021 -1 long 0" % HOME_PAGE)
        for url in (link, self.base + "/Login/No%20such%20folder__WebPubURL"):
            rc, out, err = self.curl("-u", "demo:demo-pass", url)
            self.assertEqual(self.status(out), 404, url + "\n" + out[:400])
            self.assertNotIn("\r\nLocation:", out)


if __name__ == "__main__":
    unittest.main()
