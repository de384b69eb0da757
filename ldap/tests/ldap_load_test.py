#!/usr/bin/env python3
"""The directory service under a load of binds: many clients at once, each connecting, binding,
unbinding and closing again and again, against the gateway on the core-server stand-in on loopback
and free ports. Every bind of a load the settings allow must be answered with success; once a
configured limit is reached, a bind must be answered "busy" (51) rather than the connection being cut.

The clients write BER by hand, so that each answer (or a closed connection in its place) is seen
exactly as it came.

Usage: ldap_load_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import socket
import sys
import tempfile
import threading
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
from ldap_ber import message, simple_bind, tlv  # noqa: E402

PASSWORD = "Load-Pass-1"
USERS = ["load%02d" % i for i in range(8)]
CLIENTS = 8
BINDS_EACH = 50


UNBIND = message(0x7F, b"\x42\x00")


def read_message(sock):
    """The next whole LDAPMessage as (message id, protocolOp tag, op bytes); None when the
    connection is closed (or reset) before one came whole."""
    data = b""
    while True:
        if len(data) >= 2:
            n, head = data[1], 2
            if n & 0x80:
                k = n & 0x7F
                n = int.from_bytes(data[2:2 + k], "big") if len(data) >= 2 + k else None
                head = 2 + k
            if n is not None and len(data) >= head + n:
                m = data[head:head + n]
                idl = m[1]
                return int.from_bytes(m[2:2 + idl], "big"), m[2 + idl], m[2 + idl:]
        try:
            chunk = sock.recv(4096)
        except (ConnectionResetError, ConnectionAbortedError):
            return None
        if not chunk:
            return None
        data += chunk


def result_code(op):
    # LDAPResult: the enumerated result code right after the op's length octets.
    at = 2 if op[1] < 0x80 else 2 + (op[1] & 0x7F)
    if op[at] != 0x0A:
        return -1
    return op[at + 2]


def one_bind(port, name, password):
    """One connection: bind, unbind, close. The bind's result code, or "cut" when the connection
    was refused, reset or closed without a bind response, or "odd" for any other answer."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60 * SCALE)
    except OSError:
        return "cut"
    try:
        try:
            s.sendall(simple_bind(1, name, password))
        except OSError:
            return "cut"
        got = read_message(s)
        if got is None:
            return "cut"
        mid, tag, op = got
        if mid != 1 or tag != 0x61:
            return "odd"
        code = result_code(op)
        try:
            s.sendall(UNBIND)
        except OSError:
            pass
        return code
    finally:
        s.close()


def run_load(port, clients, binds_each, password=PASSWORD):
    """clients threads, each binding binds_each times as a user of its own; a dict of outcome ->
    count over all of them."""
    outcomes = {}
    lock = threading.Lock()
    go = threading.Barrier(clients)

    def client(k):
        mine = {}
        go.wait()
        for _ in range(binds_each):
            r = one_bind(port, "cn=" + USERS[k % len(USERS)], password)
            mine[r] = mine.get(r, 0) + 1
        with lock:
            for r, n in mine.items():
                outcomes[r] = outcomes.get(r, 0) + n

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


def held_binds(port, count):
    """count connections each bound with success and left open; the open sockets (the caller
    closes them)."""
    socks = []
    for k in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60 * SCALE)
        socks.append(s)
        s.sendall(simple_bind(1, "cn=" + USERS[k % len(USERS)], PASSWORD))
        got = read_message(s)
        if got is None or got[1] != 0x61 or result_code(got[2]) != 0:
            for x in socks:
                x.close()
            raise AssertionError("held bind %d was not answered with success: %r" % (k, got))
    return socks


class GatewayStack:
    """coresrv with the demo users and the load users, the gateway's directory listener on a free
    port; the gateway's configuration text is given by the caller."""

    def __init__(self, cf_text, extra=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-ldapload")
        seed = os.path.join(self.tmp.name, "fixture.txt")
        with open(FIXTURE) as f, open(seed, "w") as out:
            out.write(f.read() + "\n")
            for name in USERS:
                out.write("user %s %s 1\n" % (name, PASSWORD))
        self.stack = harness.Stack(self.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, seed, scale=SCALE)
        try:
            self.stack.start_core()
            self.port = free_port()
            self.stack.set_ports(("MGP Proxy", "SMTP", "POP3", "IMAP4", "FTP", "LDAP/tls"),
                                 taken=(self.port,))
            self.stack.set("listener LDAP.plain_port %d" % self.port)
            for line in extra:
                self.stack.set(line)
            self.stack.start_gateway(cf_text)
            self.stack.wait_listening(self.port, "the directory listener")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        self.stack.stop()
        self.tmp.cleanup()


class BindLoad(unittest.TestCase):
    """Limits left at their defaults: the load is well within them."""

    @classmethod
    def setUpClass(cls):
        cls.gw = GatewayStack("[Config]\nSET_NumWorkerThreads = 8\n")

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()

    def test_every_bind_of_concurrent_clients_succeeds(self):
        outcomes = run_load(self.gw.port, CLIENTS, BINDS_EACH)
        self.assertEqual(outcomes, {0: CLIENTS * BINDS_EACH},
                         "outcome -> count (0 is success, 'cut' a connection closed without an answer)")

    def test_every_bind_succeeds_again_after_a_load(self):
        # A second load right after the first: nothing of the first is left holding capacity.
        for _ in range(2):
            self.assertEqual(run_load(self.gw.port, CLIENTS, BINDS_EACH // 2), {0: CLIENTS * (BINDS_EACH // 2)})


def first_request(port, request):
    """Sends one request as the connection's first message; (protocolOp tag, result code) of the
    answer with the request's message ID, or "cut" when the connection closed without one."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60 * SCALE)
    try:
        s.sendall(request)
        got = read_message(s)
        if got is None:
            return "cut"
        mid, tag, op = got
        return (mid, tag, result_code(op))
    finally:
        s.close()


def search_request(mid):
    flt = tlv(0xA3, tlv(0x04, b"cn") + tlv(0x04, b"alice"))
    body = (tlv(0x04, b"") + tlv(0x0A, b"\x02") + tlv(0x0A, b"\x00") + tlv(0x02, b"\x00") + tlv(0x02, b"\x00") +
            tlv(0x01, b"\x00") + flt + tlv(0x30, tlv(0x04, b"cn")))
    return message(mid, tlv(0x63, body))


def handlers_free(port):
    """Waits until a bind is answered with success again (the sessions of closed clients end a
    moment after the close; until then a bind may still be answered busy, never cut)."""
    seen = []

    def bound():
        r = one_bind(port, "cn=" + USERS[1], PASSWORD)
        seen.append(r)
        return r == 0
    harness.wait_for(bound, 60, "a bind answered with success", SCALE)
    assert set(seen) <= {0, 51}, seen


class BusyLimit(unittest.TestCase):
    """Two session handlers only, both held by bound clients that stay connected: every further
    client is answered busy (51) in the response of its first request, never cut off."""

    HANDLERS = 2

    @classmethod
    def setUpClass(cls):
        cls.gw = GatewayStack("[Config]\nSET_NumWorkerThreads = 8\n",
                              extra=("field 110 1002 -1 long %d" % cls.HANDLERS,))

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()

    def test_clients_beyond_the_handlers_are_answered_busy(self):
        held = held_binds(self.gw.port, self.HANDLERS)
        try:
            outcomes = run_load(self.gw.port, 4, 2)
        finally:
            for s in held:
                s.close()
        self.assertEqual(outcomes, {51: 8}, "outcome -> count (51 is busy, 'cut' a closed connection)")
        # The held sessions end once they see their clients gone; then binds succeed again, and
        # as many clients as there are handlers are bound at once: nothing of the busy time is
        # left holding a handler. (A session that has just ended may still be logging out for a
        # while on a loaded machine; a client meeting only such sessions is answered busy, never
        # cut.)
        handlers_free(self.gw.port)

        def all_bound_at_once():
            socks = []
            try:
                for k in range(self.HANDLERS):
                    s = socket.create_connection(("127.0.0.1", self.gw.port), timeout=60 * SCALE)
                    socks.append(s)
                    s.sendall(simple_bind(1, "cn=" + USERS[k % len(USERS)], PASSWORD))
                    got = read_message(s)
                    self.assertIsNotNone(got, "a connection was cut")
                    self.assertIn(result_code(got[2]), (0, 51))
                    if result_code(got[2]) != 0:
                        return False
                return True
            finally:
                for s in socks:
                    s.close()
        harness.wait_for(all_bound_at_once, 60, "every handler bound at once again", SCALE)

    def test_first_request_gets_busy_in_its_own_response(self):
        cases = (
            ("bind", simple_bind(7, "cn=" + USERS[0], PASSWORD), (7, 0x61, 51)),
            ("search", search_request(9), (9, 0x65, 51)),
            ("compare", message(5, tlv(0x6E, tlv(0x04, b"cn=alice") + tlv(0x30, tlv(0x04, b"cn") + tlv(0x04, b"alice")))),
             (5, 0x6F, 51)),
        )
        held = held_binds(self.gw.port, self.HANDLERS)
        try:
            for name, request, expected in cases:
                with self.subTest(name):
                    self.assertEqual(first_request(self.gw.port, request), expected)
        finally:
            for s in held:
                s.close()
        handlers_free(self.gw.port)

if __name__ == "__main__":
    unittest.main()
