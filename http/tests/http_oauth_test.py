#!/usr/bin/env python3
"""OAuth 1.0 end to end: the gateway on the core-server stand-in and requests-oauthlib's
OAuth1Session with the seed's client ("OAuth Services": demo-consumer-key): the request token
(fetch_request_token), the user's login on the OAuth login page sent on to the callback with the
verifier (authorization), the access token (fetch_access_token) and a signed GET of demo's home
page below the login. The same request sent again is refused, and so are a token that was already
exchanged and one exchanged without the verifier; the access token as an OAuth 2 bearer token reads
the page too. A browser authorises the token with its own login on the page (requests' Basic and
HTTPDigestAuth, curl --digest), a wrong password is refused there with the token kept, and no other
Authorization (an OAuth client's among them) authorises anything. oauthlib's SignatureOnlyEndpoint, given the same secrets, verifies each signed
request independently.

The client reaches the seed's site by its name ("demo.example", resolved here to 127.0.0.1), as a
client signs the name and port it uses.

Usage: http_oauth_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import socket
import string
import sys
import unittest
import urllib.parse

import requests
import requests.adapters
import urllib3
from requests.auth import HTTPDigestAuth
import urllib3.util.connection
from oauthlib.oauth1 import RequestValidator, SignatureOnlyEndpoint
from requests_oauthlib import OAuth1Session

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

CLIENT_KEY, CLIENT_SECRET = "demo-consumer-key", "demo-consumer-secret"
CALLBACK = "http://client.example/cb?state=s1"
HOME_PAGE = b"<html><body><h1>Demo's home page</h1></body></html>\r\n"

# The seed's site by its name: connections to it go to the loopback address.
_create = urllib3.util.connection.create_connection


def _resolve_site(address, *args, **kwargs):
    host, port = address
    return _create(("127.0.0.1" if host == HOST else host, port), *args, **kwargs)


urllib3.util.connection.create_connection = _resolve_site


class SourceAdapter(requests.adapters.HTTPAdapter):
    """Connections from a loopback address of the caller's choice."""

    def __init__(self, source, **kw):
        self.source = source
        super().__init__(**kw)

    def init_poolmanager(self, *args, **kw):
        kw["source_address"] = (self.source, 0)
        super().init_poolmanager(*args, **kw)


class Validator(RequestValidator):
    """What oauthlib needs to check a signature: the seed's client and the token secrets the
    gateway handed out (secrets, by token)."""

    def __init__(self, secrets):
        super().__init__()
        self.secrets = secrets

    enforce_ssl = True
    safe_characters = set(string.ascii_letters + string.digits + "-")
    client_key_length = (8, 64)
    request_token_length = (16, 64)
    access_token_length = (16, 64)
    nonce_length = (16, 64)
    dummy_client = "dummy-client-key"
    dummy_access_token = "dummy-access-token"

    def validate_client_key(self, client_key, request):
        return client_key == CLIENT_KEY

    def get_client_secret(self, client_key, request):
        return CLIENT_SECRET if client_key == CLIENT_KEY else "dummy"

    def validate_timestamp_and_nonce(self, client_key, timestamp, nonce, request, request_token=None,
                                     access_token=None):
        return True

    def get_access_token_secret(self, client_key, token, request):
        return self.secrets.get(token, "dummy")

    def get_request_token_secret(self, client_key, token, request):
        return self.secrets.get(token, "dummy")


class HTTPOAuth(web_case.WebCase):
    PREFIX = "zaruvevu-oauth"

    def setUp(self):
        self.site = "https://%s:%d" % (HOST, self.tls_port)
        self.secrets = {}

    def verified_by_oauthlib(self, prepared):
        """Whether oauthlib's endpoint takes the prepared request's signature."""
        endpoint = SignatureOnlyEndpoint(Validator(self.secrets))
        body = prepared.body
        if isinstance(body, bytes):
            body = body.decode("utf-8")
        ok, _ = endpoint.validate_request(prepared.url, prepared.method, body, dict(prepared.headers))
        return ok

    def session(self, **kw):
        s = OAuth1Session(CLIENT_KEY, client_secret=CLIENT_SECRET, **kw)
        s.verify = False
        s.trust_env = False  # a CA bundle of the environment would override verify
        return s

    def login_on_the_oauth_page(self, url):
        """The user's part: the login page of the request token, then its form as demo; the
        answer's redirect."""
        r = requests.get(url, verify=False, allow_redirects=False, timeout=30 * SCALE)
        self.assertIn(r.status_code, (200, 401), r.text[:300])
        r = requests.post(url, data={"userid": "demo", "password": "demo-pass"}, verify=False,
                          allow_redirects=False, timeout=30 * SCALE)
        self.assertEqual(r.status_code, 302, r.text[:300])
        return r.headers["Location"]

    def flow(self, login=None):
        """The whole exchange, the user logging in on the OAuth login page by login (url ->
        the callback's location; the login form when None); the client session (signing with the
        access token) and the token."""
        oauth = self.session(callback_uri=CALLBACK)
        tokens = oauth.fetch_request_token(self.site + "/__OAuth/Initiate")
        self.assertRegex(tokens["oauth_token"], r"^[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{16}$")
        self.assertRegex(tokens["oauth_token_secret"], r"^[0-9a-f]{40}$")
        self.secrets[tokens["oauth_token"]] = tokens["oauth_token_secret"]
        login = login or self.login_on_the_oauth_page
        location = login(oauth.authorization_url(self.site + "/__OAuth/Login"))
        # The callback with its own argument kept, the token and the verifier added.
        self.assertEqual(location, "http://client.example/cb?state=s1&oauth_token=%s&oauth_verifier=%s" %
                         (tokens["oauth_token"], location[-16:]))
        self.assertRegex(location[-16:], r"^[0-9A-F]{16}$")
        oauth.parse_authorization_response(location)
        access = oauth.fetch_access_token(self.site + "/__OAuth/Validate")
        self.assertRegex(access["oauth_token"], r"^[0-9A-F]{16}$")
        self.assertRegex(access["oauth_token_secret"], r"^[0-9a-f]{40}$")
        self.assertNotEqual(access["oauth_token_secret"], tokens["oauth_token_secret"])
        self.secrets[access["oauth_token"]] = access["oauth_token_secret"]
        return oauth, tokens, access

    def test_the_whole_flow_reads_the_home_page_signed_once(self):
        before = self.logins("demo")
        oauth, tokens, access = self.flow()
        # The user logged in on the OAuth login page (or the pool kept an earlier login of demo's).
        after = self.logins("demo")
        self.assertLessEqual(after, before + 1)
        page = self.site + "/Login/~demo/"
        r = oauth.get(page, allow_redirects=False)
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(r.content, HOME_PAGE)
        self.assertTrue(self.verified_by_oauthlib(r.request))
        # The signature made for one path is no signature of another.
        forged = dict(r.request.headers)
        r2 = requests.get(self.site + "/Login/__WWW/readme.txt", headers=forged, verify=False, allow_redirects=False,
                          timeout=30 * SCALE)
        self.assertEqual(r2.status_code, 401, r2.text[:300])
        # The same request again: refused.
        again = requests.get(page, headers=dict(r.request.headers), verify=False, allow_redirects=False,
                             timeout=30 * SCALE)
        self.assertEqual(again.status_code, 401, again.text[:300])
        self.assertNotEqual(again.content, HOME_PAGE)
        # A fresh signature reads it again, on the same login.
        r = oauth.get(page, allow_redirects=False)
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.content, HOME_PAGE)
        # The signed requests ran on the login of the OAuth page: no login of their own.
        self.assertEqual(self.logins("demo"), after)
        # The request token was exchanged once.
        second = self.session(resource_owner_key=tokens["oauth_token"],
                              resource_owner_secret=tokens["oauth_token_secret"], verifier="0" * 16)
        r = second.post(self.site + "/__OAuth/Validate")
        self.assertEqual(r.status_code, 401, r.text[:300])
        # Signed with another client's secret, or with a wrong token secret: refused.
        wrong = OAuth1Session(CLIENT_KEY, client_secret="not-the-secret", resource_owner_key=access["oauth_token"],
                              resource_owner_secret=access["oauth_token_secret"])
        wrong.verify = False
        wrong.trust_env = False
        self.assertEqual(wrong.get(page, allow_redirects=False).status_code, 401)
        wrong = self.session(resource_owner_key=access["oauth_token"], resource_owner_secret="0" * 40)
        self.assertEqual(wrong.get(page, allow_redirects=False).status_code, 401)

    def test_the_access_token_as_a_bearer_token(self):
        _, _, access = self.flow()
        page = self.site + "/Login/~demo/"
        header = 'OAuth %s realm="%s"' % (access["oauth_token"], HOST)
        r = requests.get(page, headers={"Authorization": header}, verify=False, allow_redirects=False,
                         timeout=30 * SCALE)
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(r.content, HOME_PAGE)
        # Another realm, or a key no session holds: refused.
        for bad in ('OAuth %s realm="elsewhere"' % access["oauth_token"], 'OAuth 0123456789ABCDEF realm="%s"' % HOST):
            r = requests.get(page, headers={"Authorization": bad}, verify=False, allow_redirects=False,
                             timeout=30 * SCALE)
            self.assertEqual(r.status_code, 401, bad)
            self.assertIn('OAuth realm="%s"' % HOST, r.headers.get("WWW-Authenticate", ""))

    def test_a_token_is_not_exchanged_without_the_verifier(self):
        oauth = self.session(callback_uri=CALLBACK)
        tokens = oauth.fetch_request_token(self.site + "/__OAuth/Initiate")
        self.secrets[tokens["oauth_token"]] = tokens["oauth_token_secret"]
        # oauthlib takes the signature of a request-token request as the gateway does.
        fresh = self.session(callback_uri=CALLBACK)
        r = fresh.post(self.site + "/__OAuth/Initiate")
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertTrue(self.verified_by_oauthlib(r.request))
        location = self.login_on_the_oauth_page(oauth.authorization_url(self.site + "/__OAuth/Login"))
        verifier = urllib.parse.parse_qs(urllib.parse.urlparse(location).query)["oauth_verifier"][0]
        wrong = "%016X" % (int(verifier, 16) ^ 1)
        guess = self.session(resource_owner_key=tokens["oauth_token"],
                             resource_owner_secret=tokens["oauth_token_secret"], verifier=wrong)
        r = guess.post(self.site + "/__OAuth/Validate")
        self.assertEqual(r.status_code, 401, r.text[:300])
        self.assertTrue(self.verified_by_oauthlib(r.request), "the refused request was signed right")
        # The refused exchange used the token up: the right verifier comes too late.
        late = self.session(resource_owner_key=tokens["oauth_token"],
                            resource_owner_secret=tokens["oauth_token_secret"], verifier=verifier)
        self.assertEqual(late.post(self.site + "/__OAuth/Validate").status_code, 401)

    def browser_get(self, url, auth=None, headers=None, source=None):
        """A browser's GET, from the loopback address source when given."""
        with requests.Session() as s:
            if source:
                s.mount("https://", SourceAdapter(source))
            return s.get(url, auth=auth, headers=headers, verify=False, allow_redirects=False, timeout=30 * SCALE)

    @staticmethod
    def stranger(n):
        """A loopback address of its own for a refused login: three refused logins from one
        address within a minute block it, and the other tests log in from 127.0.0.1."""
        return "127.0.%d.%d" % (20 + n, 10 + os.getpid() % 200)

    def curl_digest(self, url, user, password, source="127.0.0.1"):
        """curl --digest -u on the site's name: the statuses of its answers and the last head."""
        rc, out, err = self.curl("--resolve", "%s:%d:127.0.0.1" % (HOST, self.tls_port), "--interface", source,
                                 "--digest", "-u", "%s:%s" % (user, password), url)
        self.assertEqual(rc, 0, err)
        return self.statuses(out), out[out.rfind("HTTP/1.1 "):]

    def refused_on_the_page(self, r):
        """A browser's GET of the login page refused there: the page's challenges again, no
        redirect to the callback."""
        self.assertEqual(r.status_code, 401, r.text[:300])
        self.assertNotIn("Location", r.headers)
        challenges = r.headers.get("WWW-Authenticate", "")
        self.assertIn('Basic realm="%s"' % HOST, challenges)
        self.assertIn("Digest realm=", challenges)

    def test_a_browser_authorises_the_token_with_its_own_login(self):
        """The login page's 401 offers Basic and Digest; the browser's repeat with the user's
        credentials authorises the token as the login form does: the callback gets the token and
        its verifier, the client exchanges it and reads demo's page signed."""

        def by_requests(auth):
            def login(url):
                r = self.browser_get(url, auth=auth)
                self.assertEqual(r.status_code, 302, r.text[:300])
                return r.headers["Location"]
            return login

        def by_curl(url):
            statuses, head = self.curl_digest(url, "demo", "demo-pass")
            self.assertEqual(statuses, [401, 302], head)
            return re.search(r"^Location: (\S+)\r$", head, re.M).group(1)

        for name, login in (("Basic", by_requests(("demo", "demo-pass"))),
                            ("Digest", by_requests(HTTPDigestAuth("demo", "demo-pass"))),
                            ("curl --digest", by_curl)):
            with self.subTest(name):
                before = self.logins("demo")
                oauth, tokens, access = self.flow(login)
                # The browser's credentials made a login of demo in the core server (the access
                # token is that login's session); a Digest login too, checked there.
                self.assertEqual(self.logins("demo"), before + 1)
                r = oauth.get(self.site + "/Login/~demo/", allow_redirects=False)
                self.assertEqual(r.status_code, 200, r.text[:300])
                self.assertEqual(r.content, HOME_PAGE)
                self.assertTrue(self.verified_by_oauthlib(r.request))

    def test_a_browser_login_that_fails_keeps_the_token_for_the_next_try(self):
        oauth = self.session(callback_uri=CALLBACK)
        tokens = oauth.fetch_request_token(self.site + "/__OAuth/Initiate")
        url = oauth.authorization_url(self.site + "/__OAuth/Login")
        # The page itself, asked for without credentials.
        self.refused_on_the_page(self.browser_get(url))
        bearer = 'OAuth %s realm="%s"' % ("0123456789ABCDEF", HOST)
        for n, (name, auth, headers) in enumerate((
                ("a wrong password (Basic)", ("demo", "not-the-password"), None),
                ("a wrong password (Digest)", HTTPDigestAuth("demo", "not-the-password"), None),
                ("an unknown user", ("nobody-here", "demo-pass"), None),
                ("empty credentials", None, {"Authorization": "Basic Og=="}),
                ("no user name", None, {"Authorization": "Basic Ojo="}),
                ("a Digest answer to no challenge of ours", None,
                 {"Authorization": 'Digest username="demo", realm="%s", nonce="00112233", uri="/__OAuth/Login", '
                                   'algorithm=MD5-sess, qop=auth, nc=00000001, cnonce="abc", '
                                   'response="00000000000000000000000000000000", opaque="0123456789ABCDEF"' % HOST}),
                ("an OAuth token, no user's login", None, {"Authorization": bearer}),
                ("another scheme", None, {"Authorization": "Negotiate YIIB"}))):
            with self.subTest(name):
                self.refused_on_the_page(self.browser_get(url, auth=auth, headers=headers, source=self.stranger(n)))
        statuses, head = self.curl_digest(url, "demo", "not-the-password", source=self.stranger(9))
        self.assertEqual(statuses, [401, 401], head)
        self.assertNotIn("oauth_verifier", head)
        # The token was kept through all of it: the right password authorises it now.
        r = self.browser_get(url, auth=("demo", "demo-pass"))
        self.assertEqual(r.status_code, 302, r.text[:300])
        self.assertIn("oauth_token=%s&oauth_verifier=" % tokens["oauth_token"], r.headers["Location"])

    def test_an_access_token_does_not_authorise_another_token(self):
        """A client holding demo's access token signs a GET of another token's login page: a
        client acting for the user is not the user's consent."""
        oauth, _, _ = self.flow()
        other = self.session(callback_uri=CALLBACK)
        tokens = other.fetch_request_token(self.site + "/__OAuth/Initiate")
        url = other.authorization_url(self.site + "/__OAuth/Login")
        self.refused_on_the_page(oauth.get(url, allow_redirects=False))
        # Nor is the request token exchanged on its strength.
        late = self.session(resource_owner_key=tokens["oauth_token"],
                            resource_owner_secret=tokens["oauth_token_secret"], verifier="0" * 16)
        self.assertEqual(late.post(self.site + "/__OAuth/Validate").status_code, 401)

    def test_bad_requests_to_the_end_points(self):
        # An unknown client.
        other = OAuth1Session("no-such-client", client_secret="x", callback_uri=CALLBACK)
        other.verify = False
        other.trust_env = False
        self.assertEqual(other.post(self.site + "/__OAuth/Initiate").status_code, 401)
        # PLAINTEXT over plain HTTP: refused (the site's plain row offers no upgrade: 401); over
        # TLS: taken.
        plain = self.session(callback_uri=CALLBACK, signature_method="PLAINTEXT")
        r = plain.post("http://%s:%d/__OAuth/Initiate" % (HOST, self.port))
        self.assertEqual(r.status_code, 401, r.text[:300])
        self.assertNotIn("oauth_token=", r.text)
        r = plain.post(self.site + "/__OAuth/Initiate")
        self.assertEqual(r.status_code, 200, r.text[:300])
        # A wrong password on the OAuth login page: refused there (no callback), the token kept for
        # the user's next try.
        oauth = self.session(callback_uri=CALLBACK)
        tokens = oauth.fetch_request_token(self.site + "/__OAuth/Initiate")
        url = oauth.authorization_url(self.site + "/__OAuth/Login")
        r = requests.post(url, data={"userid": "demo", "password": "not-the-password"}, verify=False,
                          allow_redirects=False, timeout=30 * SCALE)
        self.assertEqual(r.status_code, 401, r.text[:300])
        self.assertNotIn("oauth_verifier", r.headers.get("Location", ""))
        location = self.login_on_the_oauth_page(url)
        self.assertIn("oauth_token=%s&oauth_verifier=" % tokens["oauth_token"], location)
        # The login page of an unknown token; other paths under "__OAuth".
        self.assertEqual(requests.get(self.site + "/__OAuth/Login?oauth_token=AAAAAAAA-BBBBBBBB-CCCCCCCCCCCCCCCC",
                                      verify=False, timeout=30 * SCALE).status_code, 400)
        self.assertEqual(requests.get(self.site + "/__OAuth/Nothing/here", verify=False,
                                      timeout=30 * SCALE).status_code, 404)
        # Without any credentials the page below the login is not served.
        r = requests.get(self.site + "/Login/~demo/", verify=False, allow_redirects=False, timeout=30 * SCALE)
        self.assertNotEqual(r.status_code, 200)


if __name__ == "__main__":
    unittest.main()
