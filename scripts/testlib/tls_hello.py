"""Raw TLS client hellos for the scripts that check what a secure listener offers.

A hello is written byte by byte, so it can offer what the local TLS library will not send (SSL 3,
TLS 1.0 and 1.1, NULL, anonymous, export and other retired suites), and the server's first answer
is read back without finishing the handshake: a ServerHello means the offer was taken, an alert or
a close means it was refused. Everything runs in the calling process: a listener's protocols and
suite categories take a few dozen connections and no child process.

    offered = probe(port, version="tls1_2", suites=CATEGORIES["NULL"], starttls="pop3")
    offered.accepted, offered.version, offered.suite

The upgrade dialogs of POP3 (STLS), IMAP4 (STARTTLS) and FTP (AUTH TLS) are spoken first when
starttls names one of them.
"""
import os
import socket
import struct

# Suite categories by code, as a scanner sorts them: the retired ones a server must not take, and
# the strong ones it should. A hello offers the whole list at once: any taken suite makes the
# category offered.
_RENEGOTIATION_SCSV = "00ff"


def _codes(text):
    return [int(c, 16) for c in text.split()]


CATEGORIES = {
    "NULL": _codes("c010 c006 c015 c00b c001 c03b c03a c039 00b9 00b8 00b5 00b4 002e 002d 00b1 00b0 002c 003b "
                   "0002 0001 0082 0083 ff87"),
    "aNULL": _codes("c019 00a7 006d 003a 00c5 0089 c047 c05b c085 c018 00a6 006c 0034 00bf 009b 0046 c046 c05a "
                    "c084 c016 0018 c017 001b 001a 0019 0017 c015"),
    "EXPORT": _codes("0063 0062 0061 0065 0064 0060 0014 0011 0019 0008 0006 0027 0026 002a 0029 000b 000e 0017 "
                     "0003 0028 002b"),
    "LOW": _codes("0004 0005 0009 000c 000f 0012 0015 001e 0020 0022 0024 0066 008a 008e 0092 c002 c007 c00c "
                  "c011 c033 fefe ffe1"),
    "3DES_IDEA": _codes("0007 000a 000d 0010 0013 0016 001f 0021 0023 0025 008b 008f 0093 c003 c008 c00d c012 "
                        "c01a c01b c01c c034 feff ffe0"),
    # CBC suites and the like: no AEAD, or no forward secrecy.
    "AVERAGE": _codes("002f 0030 0031 0032 0033 0035 0036 0037 0038 0039 003c 003d 003e 003f 0040 0041 0042 0043 "
                      "0044 0045 0067 0068 0069 006a 006b 0084 0085 0086 0087 0088 008c 008d 0090 0091 0094 0095 "
                      "0096 0097 0098 0099 009a 00ae 00af 00b2 00b3 00b6 00b7 00ba 00bb 00bc 00bd 00be 00c0 00c1 "
                      "00c2 00c3 00c4 c004 c005 c009 c00a c00e c00f c013 c014 c01d c01e c01f c020 c021 c022 c023 "
                      "c024 c025 c026 c027 c028 c029 c02a c035 c036 c037 c038 c03c c03d c03e c03f c040 c041 c042 "
                      "c043 c044 c045 c048 c049 c04a c04b c04c c04d c04e c04f c064 c065 c066 c067 c068 c069 c070 "
                      "c071 c072 c073 c074 c075 c076 c077 c078 c079 c094 c095 c096 c097 c098 c099 c09a c09b"),
    "STRONG": _codes("009c 009d 009e 009f 00a0 00a1 00a2 00a3 00a4 00a5 00a8 00a9 00aa 00ab 00ac 00ad 1301 1302 "
                     "1303 1304 1305 c02b c02c c02d c02e c02f c030 c031 c032 c050 c051 c052 c053 c054 c055 c056 "
                     "c057 c058 c059 c05c c05d c05e c05f c060 c061 c062 c063 c06a c06b c06c c06d c06e c06f c07a "
                     "c07b c07c c07d c07e c07f c080 c081 c082 c083 c086 c087 c088 c089 c08a c08b c08c c08d c08e "
                     "c08f c090 c091 c092 c093 c09c c09d c09e c09f c0a0 c0a1 c0a2 c0a3 c0a4 c0a5 c0a6 c0a7 c0a8 "
                     "c0a9 c0aa c0ab c0ac c0ad c0ae c0af cc13 cc14 cc15 cca8 cca9 ccaa ccab ccac ccad ccae"),
}
WEAK = ("NULL", "aNULL", "EXPORT", "LOW", "3DES_IDEA", "AVERAGE")
EVERY_TLS12_SUITE = sorted({c for name, codes in CATEGORIES.items() for c in codes if c >> 8 != 0x13})
TLS13_SUITES = [0x1301, 0x1302, 0x1303, 0x1304, 0x1305]

VERSIONS = {"ssl3": 0x0300, "tls1": 0x0301, "tls1_1": 0x0302, "tls1_2": 0x0303, "tls1_3": 0x0304}
NAMES = {v: k for k, v in VERSIONS.items()}

_GROUPS = [0x001d, 0x0017, 0x0018, 0x0019, 0x001e, 0x0100, 0x0101]
_SIGNATURES = [0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0807, 0x0808,
               0x0203, 0x0201]


class Answer:
    """What the server answered a hello: accepted, with the version and suite it chose, or refused
    (alert holds the alert's description, or None when the server closed without one)."""

    def __init__(self, accepted, version=None, suite=None, alert=None):
        self.accepted = accepted
        self.version = version
        self.suite = suite
        self.alert = alert

    def __repr__(self):
        if self.accepted:
            return "accepted %s 0x%04x" % (NAMES.get(self.version, hex(self.version or 0)), self.suite)
        return "refused (alert %s)" % self.alert


def _ext(kind, body):
    return struct.pack("!HH", kind, len(body)) + body


def _vec16(items):
    data = b"".join(struct.pack("!H", i) for i in items)
    return struct.pack("!H", len(data)) + data


def client_hello(version, suites, server_name="localhost"):
    """A record holding a ClientHello for version ("tls1_2", ...) offering suites (codes)."""
    v = VERSIONS[version]
    legacy = min(v, 0x0303)
    suites = list(suites) + [int(_RENEGOTIATION_SCSV, 16)]
    ext = b""
    if server_name:
        name = server_name.encode()
        entry = b"\x00" + struct.pack("!H", len(name)) + name
        ext += _ext(0, struct.pack("!H", len(entry)) + entry)
    if v >= 0x0301:
        ext += _ext(10, _vec16(_GROUPS))
        ext += _ext(11, b"\x01\x00")
    if v >= 0x0303:
        ext += _ext(13, _vec16(_SIGNATURES))
    if v == 0x0304:
        ext += _ext(43, b"\x02\x03\x04")
        share = struct.pack("!HH", 0x001d, 32) + os.urandom(32)
        ext += _ext(51, struct.pack("!H", len(share)) + share)
        ext += _ext(45, b"\x01\x01")
    body = struct.pack("!H", legacy) + os.urandom(32)
    session = os.urandom(32) if v == 0x0304 else b""
    body += bytes([len(session)]) + session
    body += _vec16(suites) + b"\x01\x00"
    if v >= 0x0301:
        body += struct.pack("!H", len(ext)) + ext
    hs = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16" + struct.pack("!HH", min(legacy, 0x0301), len(hs)) + hs


def _read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def _read_answer(sock):
    """The server's first answer: a ServerHello (accepted) or an alert or a close (refused)."""
    handshake = b""
    while True:
        head = _read_exact(sock, 5)
        if head is None:
            return Answer(False)
        kind, _, length = struct.unpack("!BHH", head)
        if length > 18432:
            raise AssertionError("a record of %d bytes: not TLS" % length)
        data = _read_exact(sock, length)
        if data is None:
            return Answer(False)
        if kind == 0x15:
            return Answer(False, alert=data[1] if len(data) > 1 else None)
        if kind != 0x16:
            raise AssertionError("record type %d before the ServerHello" % kind)
        handshake += data
        if len(handshake) < 4:
            continue
        msg_type = handshake[0]
        msg_len = int.from_bytes(handshake[1:4], "big")
        if msg_type != 2:
            raise AssertionError("handshake message %d where a ServerHello belongs" % msg_type)
        if len(handshake) < 4 + msg_len:
            continue
        return _parse_server_hello(handshake[4:4 + msg_len])


def _parse_server_hello(body):
    version = struct.unpack("!H", body[0:2])[0]
    pos = 2 + 32
    pos += 1 + body[pos]
    suite = struct.unpack("!H", body[pos:pos + 2])[0]
    pos += 3
    if pos + 2 <= len(body):
        end = pos + 2 + struct.unpack("!H", body[pos:pos + 2])[0]
        pos += 2
        while pos + 4 <= end:
            kind, length = struct.unpack("!HH", body[pos:pos + 4])
            if kind == 43 and length == 2:
                version = struct.unpack("!H", body[pos + 4:pos + 6])[0]
            pos += 4 + length
    return Answer(True, version=version, suite=suite)


def _line(f):
    line = f.readline(4096)
    if not line:
        raise AssertionError("the server closed during the upgrade dialog")
    return line.decode("latin-1")


def upgrade(sock, starttls):
    """Speaks the plain dialog up to the point where TLS starts: pop3, imap, ftp or smtp."""
    f = sock.makefile("rb", buffering=0)
    if starttls == "pop3":
        assert _line(f).startswith("+OK")
        sock.sendall(b"STLS\r\n")
        answer = _line(f)
        assert answer.startswith("+OK"), answer
    elif starttls == "imap":
        assert _line(f).startswith("* OK")
        sock.sendall(b"z1 STARTTLS\r\n")
        while True:
            answer = _line(f)
            if answer.startswith("z1 "):
                break
        assert answer.upper().startswith("Z1 OK"), answer
    elif starttls == "ftp":
        while True:
            answer = _line(f)
            if answer[:4] == "220 ":
                break
            assert answer.startswith("220"), answer
        sock.sendall(b"AUTH TLS\r\n")
        while True:
            answer = _line(f)
            if len(answer) > 3 and answer[3] == " ":
                break
        assert answer.startswith("234"), answer
    elif starttls == "smtp":
        while True:
            answer = _line(f)
            if answer[:4] == "220 ":
                break
            assert answer.startswith("220"), answer
        sock.sendall(b"EHLO tls-hello.example\r\n")
        while True:
            answer = _line(f)
            if len(answer) > 3 and answer[3] == " ":
                break
        assert answer.startswith("250"), answer
        sock.sendall(b"STARTTLS\r\n")
        answer = _line(f)
        assert answer.startswith("220"), answer
    elif starttls:
        raise ValueError(starttls)


def connect(port, starttls=None, timeout=30.0):
    """A connection to 127.0.0.1:port on which TLS bytes may be written next."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        upgrade(sock, starttls)
    except BaseException:
        sock.close()
        raise
    return sock


def probe(port, version, suites, starttls=None, timeout=30.0):
    """Sends one hello and answers what the server made of it."""
    with connect(port, starttls, timeout) as sock:
        sock.sendall(client_hello(version, suites))
        try:
            return _read_answer(sock)
        except ConnectionResetError:
            return Answer(False)


def sslv2_refused(port, starttls=None, timeout=30.0):
    """An SSL 2 hello (the two-byte record header, every SSL 2 kind): True unless the server
    answers with an SSL 2 ServerHello."""
    kinds = bytes.fromhex("0700c0 050080 030080 010080 060040 040080 020080".replace(" ", ""))
    challenge = os.urandom(16)
    body = b"\x01\x00\x02" + struct.pack("!HHH", len(kinds), 0, len(challenge)) + kinds + challenge
    hello = struct.pack("!H", 0x8000 | len(body)) + body
    with connect(port, starttls, timeout) as sock:
        sock.sendall(hello)
        try:
            head = sock.recv(3)
        except (ConnectionResetError, socket.timeout):
            return True
        # An SSL 2 ServerHello: a two-byte header with the top bit set, then message type 4.
        return not (len(head) == 3 and head[0] & 0x80 and head[2] == 4)


def scan(port, starttls=None, timeout=30.0):
    """The protocols and suite categories a listener takes:
    {"ssl2": bool, "ssl3": bool, "tls1": ..., "tls1_3": bool, "NULL": bool, ..., "STRONG": bool}.
    Protocols are offered with every suite a scanner knows (TLS 1.3 with its own five); categories
    with TLS 1.2 hellos."""
    found = {"ssl2": not sslv2_refused(port, starttls, timeout)}
    for name in ("ssl3", "tls1", "tls1_1", "tls1_2"):
        a = probe(port, name, EVERY_TLS12_SUITE, starttls, timeout)
        found[name] = a.accepted and a.version == VERSIONS[name]
    a = probe(port, "tls1_3", TLS13_SUITES + EVERY_TLS12_SUITE, starttls, timeout)
    found["tls1_3"] = a.accepted and a.version == 0x0304
    for category, codes in CATEGORIES.items():
        a = probe(port, "tls1_2", codes, starttls, timeout)
        found[category] = a.accepted and a.version == 0x0303
    return found


def suite_names():
    """OpenSSL's names of the suites it knows, by code (the names a scanner prints)."""
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.set_ciphers("ALL:COMPLEMENTOFALL:@SECLEVEL=0")
    return {c["id"] & 0xffff: c["name"] for c in context.get_ciphers()}


def suites_taken(port, starttls=None, timeout=30.0):
    """The suites a listener takes one at a time, as a scanner lists them:
    {"tls1_2": {name, ...}, "tls1_3": {name, ...}} (a protocol it refuses is left out). A code
    OpenSSL has no name for shows as its hexadecimal value."""
    names = suite_names()
    out = {}
    for version, codes in (("tls1_2", EVERY_TLS12_SUITE), ("tls1_3", TLS13_SUITES)):
        for code in codes:
            a = probe(port, version, [code], starttls, timeout)
            if a.accepted and a.version == VERSIONS[version]:
                out.setdefault(version, set()).add(names.get(a.suite, "0x%04x" % a.suite))
    return out
