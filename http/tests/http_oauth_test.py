#!/usr/bin/env python3
"""OAuth 1.0 end to end: the gateway on the core-server stand-in and requests-oauthlib's
OAuth1Session with the seed's client ("OAuth Services": demo-consumer-key): the request token
(fetch_request_token), the user's login on the OAuth login page sent on to the callback with the
verifier (authorization), the access token (fetch_access_token) and a signed GET of demo's home
page below the login. The same request sent again is refused, and so are a token that was already
exchanged and one exchanged without the verifier; the access token as an OAuth 2 bearer token reads
the page too. oauthlib's SignatureOnlyEndpoint, given the same secrets, verifies each signed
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
import urllib3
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

    def flow(self):
        """The whole exchange; the client session (signing with the access token) and the token."""
        oauth = self.session(callback_uri=CALLBACK)
        tokens = oauth.fetch_request_token(self.site + "/__OAuth/Initiate")
        self.assertRegex(tokens["oauth_token"], r"^[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{16}$")
        self.assertRegex(tokens["oauth_token_secret"], r"^[0-9a-f]{40}$")
        self.secrets[tokens["oauth_token"]] = tokens["oauth_token_secret"]
        location = self.login_on_the_oauth_page(oauth.authorization_url(self.site + "/__OAuth/Login"))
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
