#!/usr/bin/python3
# Signed requests made by oauthlib, for the signature tests of http_tests.
#
# Each case is signed by oauthlib's Client (HMAC-SHA1, fixed nonce and timestamp) and written as
# one line of hexadecimal fields separated by blanks:
#   name method host port secure rawPath path query authorization body consumerKey consumerSecret
#   token tokenSecret rfcBase nativeBase nativeQuery nativeAuthorization nativeBody
# rfcBase is oauthlib's own base string. The native fields are the gateway's hexadecimal form of
# the same request: its base string (built here from the rules of that form, with oauthlib's
# escaping) and the request with its signature replaced by the HMAC-SHA1 of that base string in
# hexadecimal, computed here with Python's hmac.
import hashlib
import hmac
import re
import sys
import urllib.parse

from oauthlib.oauth1 import Client, SIGNATURE_TYPE_AUTH_HEADER, SIGNATURE_TYPE_BODY, SIGNATURE_TYPE_QUERY
from oauthlib.oauth1.rfc5849 import signature

CASES = [
    # name, method, scheme, host, port, path, query, body (dict or None), realm, type, token, token secret
    ("a plain GET signed in the header", "GET", "http", "demo.example", 80, "/Home/", "", None, None, "header",
     "", ""),
    ("a user token and a realm", "GET", "http", "demo.example", 80, "/Home/Inbox/", "", None, "demo", "header",
     "0123456789ABCDEF", "token-secret"),
    ("query arguments that sort by value", "GET", "http", "Demo.Example", 8080, "/a/b", "x=2&x=1&y=&a=%2F",
     None, None, "header", "", ""),
    ("a TLS request on another port", "GET", "https", "demo.example", 8443, "/x", "q=a+b%21", None, None, "header",
     "tok", "sec"),
    ("TLS on its default port", "GET", "https", "demo.example", 443, "/x", "", None, None, "header", "", ""),
    ("a form body", "POST", "http", "demo.example", 80, "/__OAuth/Initiate", "",
     {"oauth_callback": "http://client.example/cb?a=1&b=2", "note": "a+b/c~d!"}, None, "header", "", ""),
    ("parameters in the query", "GET", "http", "demo.example", 80, "/Home/", "page=2", None, None, "query",
     "T1", "S1"),
    ("parameters in the body", "POST", "http", "demo.example", 80, "/__OAuth/Validate", "", {"extra": "é ü"},
     None, "body", "REQ-TOKEN", "f00d"),
    ("escapes in the path", "GET", "http", "demo.example", 80, "/Home/My%20Folder/a%2Bb", "", None, None,
     "header", "", ""),
    ("unicode in the query", "GET", "http", "demo.example", 80, "/", "name=%C3%A9t%C3%A9&empty=", None, None,
     "header", "", ""),
]

CONSUMER_KEY = "demo-consumer-key"
CONSUMER_SECRET = "demo-consumer-secret"


def h(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return text.hex() or "-"


def enc(text):
    return urllib.parse.quote(text.encode("utf-8") if isinstance(text, str) else text, safe="~")


def native_decode(text):
    # An escape is read and written again (unreserved bytes plain); every other byte encoded.
    out = []
    i = 0
    raw = text.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c == 0x25 and i + 2 < len(raw) + 0 and all(chr(x) in "0123456789abcdefABCDEF" for x in raw[i + 1:i + 3]):
            out.append(enc(bytes([int(raw[i + 1:i + 3], 16)])))
            i += 3
            continue
        out.append(enc(bytes([c])))
        i += 1
    return "".join(out)


def header_pairs(auth):
    pairs = []
    for item in re.findall(r'([A-Za-z_]+)="([^"]*)"', auth or ""):
        pairs.append(item)
    return pairs


def native_base(method, scheme, host, port, path, query, auth, body):
    params = []
    for n, v in header_pairs(auth):
        if n != "oauth_signature":
            params.append((enc(n), enc(v)))
    for n, v in urllib.parse.parse_qsl(query, keep_blank_values=True):
        if n != "oauth_signature":
            params.append((enc(n), enc(v)))
    if body:
        for pair in body.split("&"):
            n, _, v = pair.partition("=")
            n = native_decode(n)
            if n.lower() != "oauth_signature":
                params.append((n, native_decode(v)))
    params.sort(key=lambda p: (p[0].encode(), p[1].encode()))
    secure = scheme == "https"
    base = method + "&http" + ("s" if secure else "") + "%3A%2F%2F" + host.lower()
    if (secure and port != 443) or (not secure and port != 80):
        base += "%3A" + str(port)
    base += "%2F" + enc(urllib.parse.unquote(path))
    return base + "".join("&" + n + "=" + v for n, v in params)


def main():
    for (name, method, scheme, host, port, path, query, form, realm, kind, token, token_secret) in CASES:
        sig_type = {"header": SIGNATURE_TYPE_AUTH_HEADER, "query": SIGNATURE_TYPE_QUERY,
                    "body": SIGNATURE_TYPE_BODY}[kind]
        client = Client(CONSUMER_KEY, client_secret=CONSUMER_SECRET, resource_owner_key=token or None,
                        resource_owner_secret=token_secret or None, signature_type=sig_type, realm=realm,
                        nonce="n" + hashlib.md5(name.encode()).hexdigest()[:12], timestamp="1700000000")
        netloc = host if port == {"http": 80, "https": 443}[scheme] else "%s:%d" % (host, port)
        uri = "%s://%s%s%s" % (scheme, netloc, path, "?" + query if query else "")
        headers = {}
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        signed_uri, signed_headers, signed_body = client.sign(uri, http_method=method, body=body, headers=headers)
        auth = signed_headers.get("Authorization", "")
        signed_query = urllib.parse.urlsplit(signed_uri).query
        signed_body = signed_body or ""
        params = signature.collect_parameters(uri_query=signed_query, body=signed_body if form is not None or
                                              kind == "body" else None, headers=signed_headers,
                                              exclude_oauth_signature=True, with_realm=False)
        rfc_base = signature.signature_base_string(method, signature.base_string_uri(signed_uri),
                                                   signature.normalize_parameters(params))
        nbase = native_base(method, scheme, host, port, path, signed_query, auth, signed_body)
        hexsig = hmac.new((CONSUMER_SECRET + "&" + token_secret).encode(), nbase.encode(), hashlib.sha1).hexdigest()
        sub = lambda text, quoted: re.sub(r'oauth_signature=("?)[^"&]*("?)', lambda m: "oauth_signature=" +
                                          m.group(1) + hexsig + m.group(2), text) if text else text
        print(" ".join(h(x) for x in (name, method, host, str(port), "1" if scheme == "https" else "0", path,
                                      urllib.parse.unquote(path), signed_query, auth, signed_body, CONSUMER_KEY,
                                      CONSUMER_SECRET, token, token_secret, rfc_base, nbase,
                                      sub(signed_query, False), sub(auth, True), sub(signed_body, False))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
