#!/usr/bin/env python3
"""Verification of a signed request: the gateway's check beside oauthlib's SignatureOnlyEndpoint.

Signs a GET with a user token and query arguments with oauthlib (HMAC-SHA1 in the Authorization
header), and the same request with the signature in hexadecimal over the gateway's own base string;
runs the benchmark program (bench_http_auth_oauth_verify_bench) on both and times oauthlib's verifier on
the first in this process. Prints verifications per second and the ratio gateway/oauthlib.

Usage: oauth_verify_bench.py <bench_http_auth_oauth_verify_bench> [repetitions]
"""
import hashlib
import hmac
import json
import os
import re
import subprocess
import sys
import timeit
import urllib.parse

from oauthlib.oauth1 import Client, RequestValidator, SignatureOnlyEndpoint

KEY, SECRET = "demo-consumer-key", "demo-consumer-secret"
TOKEN, TOKEN_SECRET = "0123456789ABCDEF0123", "token-secret"
URI = "http://demo.example:8080/Home/Inbox/?page=2&sort=date&view=compact"


class Validator(RequestValidator):
    enforce_ssl = False

    @property
    def dummy_client(self):
        return "dummy"

    @property
    def dummy_access_token(self):
        return "dummy"

    def check_client_key(self, key):
        return True

    def check_access_token(self, token):
        return True

    def check_nonce(self, nonce):
        return True

    def validate_client_key(self, key, request):
        return True

    def validate_access_token(self, key, token, request):
        return True

    def validate_timestamp_and_nonce(self, *args, **kwargs):
        return True

    def get_client_secret(self, key, request):
        return SECRET

    def get_access_token_secret(self, key, token, request):
        return TOKEN_SECRET


def enc(text):
    return urllib.parse.quote(text, safe="~")


def native(auth, query):
    # The gateway's own form: its base string and the signature in hexadecimal.
    params = [(enc(n), enc(v)) for n, v in re.findall(r'([A-Za-z_]+)="([^"]*)"', auth) if n != "oauth_signature"]
    params += [(enc(n), enc(v)) for n, v in urllib.parse.parse_qsl(query, keep_blank_values=True)]
    params.sort(key=lambda p: (p[0].encode(), p[1].encode()))
    u = urllib.parse.urlsplit(URI)
    base = "GET&http%3A%2F%2F" + u.hostname + "%3A" + str(u.port) + "%2F" + enc(u.path) + \
        "".join("&" + n + "=" + v for n, v in params)
    sig = hmac.new((SECRET + "&" + TOKEN_SECRET).encode(), base.encode(), hashlib.sha1).hexdigest()
    return re.sub(r'oauth_signature="[^"]*"', 'oauth_signature="%s"' % sig, auth)


def fields(auth):
    u = urllib.parse.urlsplit(URI)
    return [x.encode().hex() or "-" for x in ("GET", u.hostname, str(u.port), u.path, u.query, auth, "",
                                               TOKEN_SECRET)]


def main():
    program = sys.argv[1]
    reps = sys.argv[2] if len(sys.argv) > 2 else "5"
    client = Client(KEY, client_secret=SECRET, resource_owner_key=TOKEN, resource_owner_secret=TOKEN_SECRET)
    uri, headers, body = client.sign(URI, http_method="GET")
    auth = headers["Authorization"]
    endpoint = SignatureOnlyEndpoint(Validator())
    ok, _ = endpoint.validate_request(uri, http_method="GET", headers=headers)
    if not ok:
        sys.exit("oauthlib refuses its own request")
    env = dict(os.environ, ZR_OAUTH_BENCH_REQUEST=" ".join(fields(auth) + fields(native(auth, urllib.parse.urlsplit(URI).query))))
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_repetitions=" + reps,
                          "--benchmark_report_aggregates_only=true"], env=env, check=True, capture_output=True,
                         text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("%s: %s" % (b["name"], b.get("error_message")))
        if b.get("aggregate_name") == "median":
            ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            medians[b["run_name"]] = ns
    number = 2000
    best = min(timeit.repeat(lambda: endpoint.validate_request(uri, http_method="GET", headers=headers),
                             number=number, repeat=5))
    peer_ns = best / number * 1e9
    print("%-34s %14s %12s" % ("verification", "per second", "ns each"))
    rows = [("gateway, RFC 5849 form", medians["BM_Verify/0"]), ("gateway, hexadecimal form", medians["BM_Verify/1"]),
            ("oauthlib SignatureOnlyEndpoint", peer_ns)]
    for name, ns in rows:
        print("%-34s %14.0f %12.0f" % (name, 1e9 / ns, ns))
    print("ratio gateway (RFC form) / oauthlib in requests per second: %.1f" % (peer_ns / medians["BM_Verify/0"]))
    print("request-token creation: %.0f ns each" % medians["BM_CreateToken"])


main()
