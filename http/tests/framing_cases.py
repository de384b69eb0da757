"""Request bodies whose framing two readers could take two ways (length against chunks, two
lengths, odd codings and chunk sizes), each followed by a hidden request that a reader taking the
other way would answer as a second one: (name, the raw bytes, the one status expected). Shared by
the tests that send them to a gateway.
"""

HIDDEN = b"GET /readme.txt HTTP/1.1\r\nHost: a\r\n\r\n"
_POST = b"POST / HTTP/1.1\r\nHost: a\r\n"

CASES = [
    ("CL.TE", _POST + b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HIDDEN, b"400"),
    ("TE.CL", _POST + b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n5c\r\n" + HIDDEN, b"400"),
    ("two lengths", _POST + b"Content-Length: 0\r\nContent-Length: 31\r\n\r\n" + HIDDEN, b"400"),
    ("chunked twice", _POST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HIDDEN,
     b"400"),
    ("chunked, identity", _POST + b"Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + HIDDEN, b"501"),
    ("signed length", _POST + b"Content-Length: +5\r\n\r\nhello" + HIDDEN, b"400"),
    ("huge length", _POST + b"Content-Length: 99999999999999\r\n\r\n" + HIDDEN, b"413"),
    ("40 hex digits", _POST + b"Transfer-Encoding: chunked\r\n\r\n" + b"f" * 40 + b"\r\nx\r\n0\r\n\r\n" + HIDDEN, b"400"),
    ("chunk without its CR LF", _POST + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcde\r\n0\r\n\r\n" + HIDDEN, b"400"),
]
