#!/usr/bin/env python3
"""Signed OAuth 1.0 requests per second: the gateway (on the core-server stand-in) hands the seed's
client ("demo-consumer-key") an access token through the whole exchange (requests-oauthlib's
OAuth1Session and the user's login on the OAuth login page); then wrk sends GETs of demo's home page
below the login over kept-alive TLS, each with an Authorization header of its own that oauthlib
signed beforehand (HMAC-SHA1, a fresh nonce each: the gateway takes every signature once). Each
request is verified by the gateway (client, token, base string, HMAC, timestamp and nonce), finds
its web session by the token and is answered on the pooled core-server login.

In the same run oauthlib's SignatureOnlyEndpoint, the peer, verifies the same signed requests (the
first ones of the list, with the same secrets) in this process: the peer's figure is its signature
check alone, the gateway's the whole request. For the share of the signature in the gateway's
figure, the same GET also runs with the access token as an OAuth 2 bearer token (the same session,
no signature). Prints the rates and the ratio of the gateway's signed requests to oauthlib's.

Usage: http_oauth_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [connections]
"""
import os
import re
import string
import subprocess
import sys
import tempfile
import time

import requests
import urllib3
import urllib3.util.connection
from oauthlib.oauth1 import Client, RequestValidator, SignatureOnlyEndpoint
from requests_oauthlib import OAuth1Session

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = int(sys.argv[5]) if len(sys.argv) > 5 else 5
CONNECTIONS = int(sys.argv[6]) if len(sys.argv) > 6 else 8
THREADS = 2
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

urllib3.disable_warnings()
HOST = "demo.example"
CLIENT_KEY, CLIENT_SECRET = "demo-consumer-key", "demo-consumer-secret"
PATH = "/Login/~demo/"
PEER_REQUESTS = 3000
PROBE_SECONDS = 2
PROBE_SIGNATURES = 30000

_create = urllib3.util.connection.create_connection


def _resolve_site(address, *args, **kwargs):
    host, port = address
    return _create(("127.0.0.1" if host == HOST else host, port), *args, **kwargs)


urllib3.util.connection.create_connection = _resolve_site

SCRIPT = """
local n = 0
function setup(thread)
  thread:set("id", n)
  n = n + 1
end
function init(args)
  headers = {}
  for line in io.lines(folder .. "/signed" .. id .. ".txt") do headers[#headers + 1] = line end
  at = 0
end
function request()
  at = at + 1
  return wrk.format("GET", path, {["Host"] = host, ["Authorization"] = headers[at]})
end
"""


def access_token(site):
    """The whole exchange as a client and its user go through it: the access token and secret."""
    oauth = OAuth1Session(CLIENT_KEY, client_secret=CLIENT_SECRET, callback_uri="http://client.example/cb")
    oauth.verify = False
    oauth.trust_env = False  # a CA bundle of the environment would override verify
    oauth.fetch_request_token(site + "/__OAuth/Initiate")
    url = oauth.authorization_url(site + "/__OAuth/Login")
    r = requests.post(url, data={"userid": "demo", "password": "demo-pass"}, verify=False, allow_redirects=False)
    if r.status_code != 302:
        raise SystemExit("the OAuth login was refused: %d %s" % (r.status_code, r.text[:200]))
    oauth.parse_authorization_response(r.headers["Location"])
    a = oauth.fetch_access_token(site + "/__OAuth/Validate")
    return a["oauth_token"], a["oauth_token_secret"]


def signed_headers(url, token, secret, count):
    client = Client(CLIENT_KEY, client_secret=CLIENT_SECRET, resource_owner_key=token, resource_owner_secret=secret)
    return [client.sign(url, http_method="GET")[1]["Authorization"] for _ in range(count)]


class Validator(RequestValidator):
    def __init__(self, token, secret):
        super().__init__()
        self.token, self.secret = token, secret

    safe_characters = set(string.ascii_letters + string.digits + "-")
    client_key_length = (8, 64)
    access_token_length = (16, 64)
    nonce_length = (16, 64)
    dummy_client = "dummy-client-key"
    dummy_access_token = "dummy-access-token"

    def validate_client_key(self, client_key, request):
        return client_key == CLIENT_KEY

    def get_client_secret(self, client_key, request):
        return CLIENT_SECRET

    def validate_timestamp_and_nonce(self, client_key, timestamp, nonce, request, request_token=None,
                                     access_token=None):
        return True

    def get_access_token_secret(self, client_key, token, request):
        return self.secret if token == self.token else "dummy"


def oauthlib_rate(url, headers, token, secret):
    endpoint = SignatureOnlyEndpoint(Validator(token, secret))
    start = time.perf_counter()
    for h in headers:
        ok, _ = endpoint.validate_request(url, "GET", None, {"Authorization": h, "Host": HOST})
        if not ok:
            raise SystemExit("oauthlib refused a request the gateway is sent")
    return len(headers) / (time.perf_counter() - start)


def wrk(folder, url, host, per_thread_lists, seconds):
    for i, lines in enumerate(per_thread_lists):
        with open(os.path.join(folder, "signed%d.txt" % i), "w") as f:
            f.write("\n".join(lines) + "\n")
    script = os.path.join(folder, "signed.lua")
    with open(script, "w") as f:
        f.write('folder = "%s"\npath = "%s"\nhost = "%s"\n' % (folder, PATH, host) + SCRIPT)
    args = ["wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS, "-d%ds" % seconds, "--latency", "-s", script, url]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    total = int(re.search(r"(\d+) requests in", out).group(1))
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out) or "Socket errors" in out:
        sys.stderr.write(out)
        raise SystemExit("wrk saw refused or failed requests (%d sent)" % total)
    return rate, p99, total


def wrk_constant(url, headers):
    """wrk with the same headers on every request."""
    args = ["wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out) or "Socket errors" in out:
        sys.stderr.write(out)
        raise SystemExit("wrk saw refused or failed requests")
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    return (float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)])


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-oauth-bench") as tmp:
        stack = harness.Stack(tmp, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
        try:
            _, tls = stack.start_web(tls=True)
            host = "%s:%d" % (HOST, tls)
            site = "https://" + host
            token, secret = access_token(site)
            url = site + PATH
            page = requests.get(url, headers={"Authorization": signed_headers(url, token, secret, 1)[0]}, verify=False)
            if page.status_code != 200:
                raise SystemExit("the signed GET was refused: %d" % page.status_code)
            # A short run for the rate (on more signatures than it can use), then enough signatures
            # for the measured run, half again as many as the rate asks for.
            probe = signed_headers(url, token, secret, PROBE_SIGNATURES)
            rate, _, _ = wrk(tmp, "https://127.0.0.1:%d" % tls, host,
                             [probe[i::THREADS] for i in range(THREADS)], PROBE_SECONDS)
            per_thread = int(rate / THREADS * SECONDS * 1.5) + 2000
            made = time.perf_counter()
            signed = signed_headers(url, token, secret, per_thread * THREADS)
            made = time.perf_counter() - made
            g_rate, g_p99, total = wrk(tmp, "https://127.0.0.1:%d" % tls, host,
                                       [signed[i::THREADS] for i in range(THREADS)], SECONDS)
            # The same GET with the access token as an OAuth 2 bearer token: the same session found
            # by the same key, without a signature to verify.
            b_rate, b_p99 = wrk_constant("https://127.0.0.1:%d%s" % (tls, PATH),
                                         ["Host: " + host, 'Authorization: OAuth %s realm="%s"' % (token, HOST)])
            # The peer verifies the first requests of the same list.
            o_rate = oauthlib_rate(url, signed[:PEER_REQUESTS], token, secret)
            print("signed GET of %s (%d bytes, HMAC-SHA1, each signature once) over kept-alive TLS, wrk %d threads, "
                  "%d connections, %d s" % (PATH, len(page.content), THREADS, CONNECTIONS, SECONDS))
            print("%-34s %14s %10s" % ("verifier", "requests/s", "p99 ms"))
            print("%-34s %14.0f %10.2f" % ("gateway (whole request)", g_rate, g_p99))
            print("%-34s %14.0f %10.2f" % ("gateway, bearer token (no HMAC)", b_rate, b_p99))
            print("%-34s %14.0f %10s" % ("oauthlib SignatureOnlyEndpoint", o_rate, "-"))
            print("ratio gateway/oauthlib: %.2f (%d requests sent; %d signed by oauthlib in %.1f s)" %
                  (g_rate / o_rate, total, len(signed), made))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
