#!/usr/bin/env python3
"""Web logins by Digest and Basic end to end: the gateway on the core-server stand-in, driven by
curl (--digest, --anyauth, -u) and Digest responses made by Python's hashlib. A Digest login is
checked by the core server; later requests continue the session, by its cookie or on the digest
kernel (the core server sees one login), and the gateway proves itself with "Authentication-Info",
whose rspauth hashlib recomputes from the client's side. A 401 offers one Digest challenge per
algorithm; a replayed or stale nonce is answered with a fresh challenge that says stale.

Usage: http_auth_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import hashlib
import os
import re
import signal
import sys
import unittest

import requests
import urllib3
from requests.auth import HTTPDigestAuth

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, SCALE, harness  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()


def H(alg, text):
    return hashlib.new(alg, text.encode("latin-1")).hexdigest()


def challenges(out):
    """The WWW-authenticate lines of a response head, each as a dict (scheme under "scheme")."""
    found = []
    for line in out.split("\r\n"):
        m = re.match(r"(?i)WWW-authenticate: (\w+)\s*(.*)$", line)
        if not m:
            continue
        d = {"scheme": m.group(1)}
        for k, v in re.findall(r'(\w+)=("[^"]*"|[^,\s]+)', m.group(2)):
            d[k] = v.strip('"')
        found.append(d)
    return found


# The site's pages as a logged-in user reaches them ("__WWW" at the start of the path), with their bytes.
PAGES = [("/Login/__WWW/readme.txt", "The public files of demo.example.\r\n"),
         ("/Login/__WWW/docs/guide.txt", "How to use the demo site.\r\n"),
         ("/Login/__WWW/logo.png", None),
         ("/Login/__WWW/docs/", "<h1>Documents</h1>")]


class HTTPAuth(web_case.WebCase):
    PREFIX = "zaruvevu-auth"

    def test_a_401_offers_one_digest_challenge_per_algorithm(self):
        rc, out, err = self.curl(self.base + "/Login/")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.statuses(out), [401], out[:600])
        c = challenges(out)
        self.assertEqual([(x["scheme"], x.get("algorithm")) for x in c],
                         [("Digest", "MD5-sess"), ("Digest", "SHA1-sess"), ("Basic", None)], out[:800])
        self.assertEqual(c[0]["nonce"], c[1]["nonce"])
        self.assertEqual(c[0]["opaque"], c[1]["opaque"])
        self.assertRegex(c[0]["nonce"], r"^\[[0-9a-f]{8}-[0-9a-f]{8}\]$")
        self.assertRegex(c[0]["opaque"], r"^[0-9A-F]{16}$")
        self.assertEqual(c[0]["qop"], "auth")
        self.assertNotIn("stale", c[0])
        # Every 401 a fresh nonce and a fresh key.
        rc, out2, err = self.curl(self.base + "/Login/")
        c2 = challenges(out2)
        self.assertNotEqual(c2[0]["nonce"], c[0]["nonce"])
        self.assertNotEqual(c2[0]["opaque"], c[0]["opaque"])

    def rspauth_ok(self, info, user, password, realm, nonce, cnonce, nc, uri):
        """Whether an Authentication-Info line proves HA1 of the -sess login, as hashlib makes it."""
        i = {k: v.strip('"') for k, v in re.findall(r'(\w+)=("[^"]*"|[^,\s]+)', info)}
        ha1 = H("md5", H("md5", "%s:%s:%s" % (user, realm, password)) + ":" + nonce + ":" + cnonce)
        want = H("md5", ":".join([ha1, nonce, nc, cnonce, "auth", H("md5", ":" + uri)]))
        return i.get("rspauth") == want and i.get("cnonce") == cnonce and i.get("nc") == nc

    def test_curl_digest_logs_in_once_and_goes_on_by_its_cookie(self):
        # curl answers each new URL's challenge anew; its cookie jar carries the session instead.
        jar = os.path.join(self.tmp.name, "digest-jar.txt")
        before = self.logins("demo")
        urls = [self.base + "/Login/"] + [self.base + PAGES[i % len(PAGES)][0] for i in range(5)]
        rc, out, err = self.curl("-v", "--digest", "-u", "demo:demo-pass", "-c", jar, "-b", jar, *urls)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.statuses(out), [401] + [200] * 6, out[:1500])
        harness.wait_for(lambda: self.logins("demo") >= before + 1, 10, "the Digest login in the core server's log")
        self.assertEqual(self.logins("demo"), before + 1, "the cookie's requests logged in again")
        # The login's answer proves the gateway knows HA1: rspauth recomputed from the client's side.
        sent = re.findall(r"^> Authorization: Digest (.*)$", err, re.M)
        self.assertEqual(len(sent), 1, err[-2000:])
        p = {k: v.strip('"') for k, v in re.findall(r'(\w+)=("[^"]*"|[^,\s]+)', sent[0])}
        self.assertEqual(p["algorithm"], "MD5-sess")
        infos = re.findall(r"^Authentication-Info: (.*)\r$", out, re.M)
        self.assertEqual(len(infos), 1, out[:2000])
        self.assertTrue(self.rspauth_ok(infos[0], "demo", "demo-pass", p["realm"], p["nonce"], p["cnonce"], p["nc"],
                                        p["uri"]), infos[0])

    def test_requests_digest_auth_logs_in_and_makes_five_more_requests(self):
        # Python requests joins the WWW-Authenticate lines into one and keeps the last value of
        # each parameter: it must still find MD5-sess, the algorithm it knows, and log in.
        before = self.logins("demo")
        auth = HTTPDigestAuth("demo", "demo-pass")
        with requests.Session() as s:
            r = s.get(self.base + "/Login/", auth=auth, headers={"Host": HOST}, timeout=20 * SCALE,
                      verify=False)
            self.assertEqual(r.status_code, 200, r.text[:400])
            self.assertEqual([h.status_code for h in r.history], [401])
            sent = r.request.headers.get("Authorization", "")
            p = {k: v.strip('"') for k, v in re.findall(r'(\w+)=("[^"]*"|[^,\s]+)', sent)}
            self.assertEqual(p.get("algorithm"), "MD5-sess", sent)
            self.assertTrue(self.rspauth_ok(r.headers.get("Authentication-Info", ""), "demo", "demo-pass", p["realm"],
                                            p["nonce"], p["cnonce"], p["nc"], p["uri"]),
                            r.headers.get("Authentication-Info"))
            self.assertTrue(s.cookies.get("mgisac"), "no session cookie after the login")
            cnonces = {p["cnonce"]}
            for i in range(5):
                path, want = PAGES[i % len(PAGES)]
                r = s.get(self.base + path, auth=auth, headers={"Host": HOST},
                          timeout=20 * SCALE, verify=False)
                self.assertEqual(r.status_code, 200, r.text[:400])
                if want is None:
                    self.assertEqual(r.content[:8], b"\x89PNG\r\n\x1a\n")
                elif want.endswith("\r\n"):
                    self.assertEqual(r.text, want)
                else:
                    self.assertIn(want, r.text)
                # Answered at once: no 401 and no new login in between.
                self.assertEqual([h.status_code for h in r.history], [], "request %d was challenged again" % i)
                q = {k: v.strip('"') for k, v in re.findall(r'(\w+)=("[^"]*"|[^,\s]+)',
                                                             r.request.headers.get("Authorization", ""))}
                self.assertEqual(q.get("nonce"), p["nonce"])
                self.assertEqual(q.get("nc"), "%08x" % (i + 2))
                cnonces.add(q.get("cnonce"))
                self.assertIn("mgisac=", r.request.headers.get("Cookie", ""))
        # requests makes a new client nonce, and with it a new -sess HA1, for every request (RFC
        # 7616 makes HA1 once per challenge), which the session's digest kernel cannot check; its
        # session cookie, sent beside the header, carries those requests.
        self.assertEqual(len(cnonces), 6, cnonces)
        harness.wait_for(lambda: self.logins("demo") >= before + 1, 10, "the Digest login in the core server's log")
        self.assertEqual(self.logins("demo") - before, 1, "requests' later requests logged in again")

    def test_a_digest_response_under_a_new_client_nonce_goes_on_by_the_sessions_cookie_only(self):
        # Responses made by hashlib: a login under one client nonce, then responses under another,
        # which the gateway cannot check, with and without the session's cookie.
        def login():
            rc, out, err = self.curl(self.base + "/Login/")
            c = challenges(out)[0]
            rc, out, err = self.curl("-H", "Authorization: " + self.digest_header(c, "alice", "Wonder1and", "/Login/", 1,
                                                                              cnonce="a1a1a1a1a1a1a1a1"),
                                     self.base + "/Login/")
            self.assertEqual(self.statuses(out), [200], out[:800])
            cookie = self.session_cookie(out)
            self.assertEqual(cookie, c["opaque"], out[:800])
            return c, cookie

        before = self.logins("alice")
        c, cookie = login()
        other_c, other_cookie = login()
        uri = "/Login/__WWW/readme.txt"
        header = self.digest_header(c, "alice", "Wonder1and", uri, 2, cnonce="b2b2b2b2b2b2b2b2")
        wrong = self.digest_header(c, "alice", "not-her-password", uri, 3, cnonce="c3c3c3c3c3c3c3c3")
        for name, args, want in [
            ("no cookie", ["-H", "Authorization: " + header], 401),
            ("another session's cookie", ["-H", "Authorization: " + header, "-b", "mgisac=" + other_cookie], 401),
            ("the session's cookie", ["-H", "Authorization: " + header, "-b", "mgisac=" + cookie], 200),
            ("a wrong password, the session's cookie", ["-H", "Authorization: " + wrong, "-b", "mgisac=" + cookie], 200),
        ]:
            with self.subTest(name):
                rc, out, err = self.curl(*args, self.base + uri)
                self.assertEqual(self.statuses(out), [want], out[:800])
                # Nothing proves the gateway to the client here: no rspauth.
                self.assertNotIn("Authentication-Info:", out)
        harness.wait_for(lambda: self.logins("alice") >= before + 2, 10, "alice's two logins")
        self.assertEqual(self.logins("alice") - before, 2)

    def digest_header(self, c, user, password, uri, nc, cnonce="abcdef0123456789", opaque=None):
        ha1 = H("md5", H("md5", "%s:%s:%s" % (user, c["realm"], password)) + ":" + c["nonce"] + ":" + cnonce)
        resp = H("md5", ":".join([ha1, c["nonce"], "%08x" % nc, cnonce, "auth", H("md5", "GET:" + uri)]))
        return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", algorithm=MD5-sess, response="%s", '
                'qop=auth, nc=%08x, cnonce="%s", opaque="%s"' % (user, c["realm"], c["nonce"], uri, resp, nc, cnonce,
                                                                opaque or c["opaque"]))

    def test_a_digest_session_goes_on_by_its_responses_each_count_once(self):
        # Responses made by hashlib, each request on a new connection: the first logs in, the next
        # five continue the session on its digest kernel (no new login), each proven back by
        # rspauth; a count used before is a replay, answered with a fresh challenge that says stale.
        rc, out, err = self.curl(self.base + "/Login/")
        c = challenges(out)[0]
        before = self.logins("carol")
        for nc in range(1, 7):
            uri = PAGES[nc % len(PAGES)][0]
            rc, out, err = self.curl("-H", "Authorization: " + self.digest_header(c, "carol", "Secret-7", uri, nc),
                                     self.base + uri)
            self.assertEqual(self.statuses(out), [200], out[:800])
            infos = re.findall(r"^Authentication-Info: (.*)\r$", out, re.M)
            self.assertEqual(len(infos), 1, out[:800])
            self.assertTrue(self.rspauth_ok(infos[0], "carol", "Secret-7", c["realm"], c["nonce"], "abcdef0123456789",
                                            "%08x" % nc, uri), infos[0])
        harness.wait_for(lambda: self.logins("carol") >= before + 1, 10, "carol's login")
        self.assertEqual(self.logins("carol"), before + 1, "a continued Digest request logged in again")
        for nc in (6, 3):
            uri = "/Login/__WWW/docs/guide.txt"
            rc, out, err = self.curl("-H", "Authorization: " + self.digest_header(c, "carol", "Secret-7", uri, nc),
                                     self.base + uri)
            self.assertEqual(self.statuses(out), [401], out[:800])
            self.assertEqual(challenges(out)[0].get("stale"), "true", out[:800])
        # A wrong password on the session's key: refused.
        rc, out, err = self.curl("-H", "Authorization: " + self.digest_header(c, "carol", "wrong", "/Login/", 7),
                                 self.base + "/Login/")
        self.assertEqual(self.statuses(out), [401], out[:800])
        # A nonce the gateway never gave out: stale.
        fake = dict(c, nonce="[12345678-00000001]", opaque="0123456789ABCDEF")
        rc, out, err = self.curl("-H", "Authorization: " + self.digest_header(fake, "carol", "Secret-7", "/Login/", 1),
                                 self.base + "/Login/")
        self.assertEqual(self.statuses(out), [401], out[:800])
        self.assertEqual(challenges(out)[0].get("stale"), "true", out[:800])
        self.assertEqual(self.logins("carol"), before + 1)

    def test_a_wrong_digest_password_is_refused(self):
        rc, out, err = self.curl("--digest", "-u", "demo:not-the-password", self.base + "/Login/")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.statuses(out)[-1], 401, out[:800])

    def test_anyauth_prefers_digest(self):
        rc, out, err = self.curl("-v", "--anyauth", "-u", "alice:Wonder1and", self.base + "/Login/")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.statuses(out), [401, 200], out[:800])
        self.assertRegex(err, r"(?m)^> Authorization: Digest ")

    def test_curl_basic_logs_in_once_for_six_requests(self):
        before = self.logins("bob")
        urls = [self.base + "/Login/"] + [self.base + PAGES[i % len(PAGES)][0] for i in range(5)]
        rc, out, err = self.curl("-u", "bob:Builder42", *urls)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.statuses(out), [200] * 6, out[:1500])
        harness.wait_for(lambda: self.logins("bob") >= before + 1, 10, "bob's login")
        self.assertEqual(self.logins("bob"), before + 1)

    def test_zz_basic_refused_where_a_rule_takes_its_mode_away(self):
        # A header-match rule allows every default mode but Browser_Basic for requests with a test
        # header: those are refused with Basic credentials that log in elsewhere, their 401 offers
        # no Basic, and Digest still logs in.
        seed = '# Header-match rules of every site.\\n*: if X-Allow-Trace == "yes" set allowhttptrace 1\\n'
        rule = seed + '*: if X-No-Basic == "yes" set allowedauthmodes Default,!Browser_Basic\\n'
        rule += '*: if X-Remove-Basic == "yes" set removeauthmodes Browser_Basic\\n'
        self.stack.set("rule HeaderMatch|" + rule)
        self.stack.gw.send_signal(signal.SIGHUP)

        def refused():
            rc, out, err = self.curl("-u", "bob:Builder42", "-H", "X-No-Basic: yes", self.base + "/Login/")
            return self.statuses(out) == [401]
        self.stack.wait_for(refused, 60 * SCALE, "the rule to take effect")
        rc, out, err = self.curl("-u", "bob:Builder42", "-H", "X-No-Basic: yes", self.base + "/Login/")
        self.assertEqual(self.statuses(out), [401], out[:800])
        self.assertEqual([(c["scheme"], c.get("algorithm")) for c in challenges(out)],
                         [("Digest", "MD5-sess"), ("Digest", "SHA1-sess")], out[:800])
        rc, out, err = self.curl("-u", "bob:Builder42", self.base + "/Login/")
        self.assertEqual(self.statuses(out), [200], out[:800])
        rc, out, err = self.curl("--digest", "-u", "bob:Builder42", "-H", "X-No-Basic: yes", self.base + "/Login/")
        self.assertEqual(self.statuses(out), [401, 200], out[:800])
        # "removeauthmodes" alone takes the mode from the defaults just as well.
        rc, out, err = self.curl("-u", "bob:Builder42", "-H", "X-Remove-Basic: yes", self.base + "/Login/")
        self.assertEqual(self.statuses(out), [401], out[:800])
        self.assertEqual([(c["scheme"], c.get("algorithm")) for c in challenges(out)],
                         [("Digest", "MD5-sess"), ("Digest", "SHA1-sess")], out[:800])
        rc, out, err = self.curl("--digest", "-u", "bob:Builder42", "-H", "X-Remove-Basic: yes", self.base + "/Login/")
        self.assertEqual(self.statuses(out), [401, 200], out[:800])


if __name__ == "__main__":
    unittest.main()
