#!/usr/bin/python3
"""Directory service throughput: the gateway (on the core-server stand-in) beside slapd holding the
same entries, in the same run, on loopback and free ports.

Measures, for each server:
  - one-entry searches per second from 4 clients (each bound once as a user of its own, then
    (cn=<one user>) again and again);
  - binds per second from 4 clients (connect, simple bind, unbind);
  - one search that returns every one of the extra entries (1,000 by default), and for the gateway
    the same search with the user information of each entry read (form 82 field 1316 set to 1).

Usage: ldap_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [--seconds S] [--entries N]
The clients write BER by hand, so that they cost little beside the servers. slapd runs as
"slapd -d 0 -h ldap://127.0.0.1:PORT/ -f CONFIG" after slapadd of the same entries and is stopped by
its PID.
"""
import argparse
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port, listening  # noqa: E402
from ldap_ber import message, tlv  # noqa: E402
from ldap_ber import simple_bind as bind  # noqa: E402

PASSWORD = "Bench-Pass-1"


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, error=SystemExit)


# ---- BER -----------------------------------------------------------------------------------------

def search(mid, base, flt, attrs=(), size=0):
    body = (tlv(0x04, base.encode()) + tlv(0x0A, b"\x02") + tlv(0x0A, b"\x00") + tlv(0x02, size.to_bytes(2, "big")) +
            tlv(0x02, b"\x00") + tlv(0x01, b"\x00") + flt + tlv(0x30, b"".join(tlv(0x04, a.encode()) for a in attrs)))
    return message(mid, tlv(0x63, body))


def equality(attr, value):
    return tlv(0xA3, tlv(0x04, attr.encode()) + tlv(0x04, value.encode()))


def initial(attr, value):
    return tlv(0xA4, tlv(0x04, attr.encode()) + tlv(0x30, tlv(0x80, value.encode())))


UNBIND = message(0x7F, b"\x42\x00")


class Reader:
    """Reads whole LDAPMessages from a socket: (message id, protocolOp tag, op bytes)."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def next(self):
        while True:
            d = self.data
            if len(d) >= 2:
                n, head = d[1], 2
                if n & 0x80:
                    k = n & 0x7F
                    n = int.from_bytes(d[2:2 + k], "big") if len(d) >= 2 + k else None
                    head = 2 + k
                if n is not None and len(d) >= head + n:
                    m, self.data = d[head:head + n], d[head + n:]
                    idl = m[1]
                    return int.from_bytes(m[2:2 + idl], "big"), m[2 + idl], m[2 + idl:]
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.data += chunk

    def result_code(self, op):
        # LDAPResult: the enumerated result code right after the op's length octets.
        at = 2 if op[1] < 0x80 else 2 + (op[1] & 0x7F)
        return op[at + 2]

    def until_done(self, mid):
        entries = 0
        while True:
            got, tag, op = self.next()
            if got != mid:
                continue
            if tag == 0x64:
                entries += 1
            elif tag == 0x65:
                return entries, self.result_code(op)


# ---- the clients ---------------------------------------------------------------------------------

def search_client(args):
    port, bind_dn, base, names, seconds, start_at = args
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    r = Reader(s)
    s.sendall(bind(1, bind_dn, PASSWORD))
    mid, tag, op = r.next()
    if tag != 0x61 or r.result_code(op) != 0:
        raise SystemExit("bind refused by port %d" % port)
    while time.time() < start_at:
        time.sleep(0.001)
    end = time.monotonic() + seconds
    count, mid, k = 0, 2, 0
    while time.monotonic() < end:
        name = names[k % len(names)]
        k += 1
        s.sendall(search(mid, base, equality("cn", name), ("cn", "uid")))
        entries, code = r.until_done(mid)
        if entries != 1 or code != 0:
            raise SystemExit("search for %s: %d entries, result %d" % (name, entries, code))
        count += 1
        mid = mid + 1 if mid < 0x7FFFFF00 else 2
    s.sendall(UNBIND)
    s.close()
    return count


def bind_client(args):
    port, bind_dns, seconds, start_at = args
    while time.time() < start_at:
        time.sleep(0.001)
    end = time.monotonic() + seconds
    count, k = 0, 0
    while time.monotonic() < end:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        r = Reader(s)
        s.sendall(bind(1, bind_dns[k % len(bind_dns)], PASSWORD))
        k += 1
        mid, tag, op = r.next()
        if tag != 0x61 or r.result_code(op) != 0:
            raise SystemExit("bind refused by port %d (result %d)" % (port, r.result_code(op)))
        s.sendall(UNBIND)
        s.close()
        count += 1
    return count


def run_clients(fn, arglist):
    with multiprocessing.Pool(len(arglist)) as pool:
        return sum(pool.map(fn, arglist))


def big_search(port, bind_dn, base, prefix, expected, rounds=3):
    best = None
    for _ in range(rounds):
        s = socket.create_connection(("127.0.0.1", port), timeout=600)
        r = Reader(s)
        s.sendall(bind(1, bind_dn, PASSWORD))
        r.next()
        t0 = time.monotonic()
        s.sendall(search(2, base, initial("cn", prefix)))
        entries, code = r.until_done(2)
        took = time.monotonic() - t0
        s.sendall(UNBIND)
        s.close()
        if entries != expected or code != 0:
            raise SystemExit("search of %s* on port %d: %d entries, result %d" % (prefix, port, entries, code))
        best = took if best is None else min(best, took)
    return best


# ---- the servers ---------------------------------------------------------------------------------

def user_names(n):
    return ["bench%04d" % i for i in range(n)]


def start_gateway(folder, zaruvevu, write_mg, coresrv, fixture, n):
    seed = os.path.join(folder, "fixture.txt")
    with open(fixture) as f, open(seed, "w") as out:
        out.write(f.read() + "\n")
        for i, name in enumerate(user_names(n)):
            out.write("user %s %s 1\n" % (name, PASSWORD))
            out.write("profile %s 7006 -1 long %d\n" % (name, 20000 + i))
            out.write("profile %s 5004 -1 text Unit %d\n" % (name, i % 10))
    stack = harness.Stack(folder, zaruvevu, write_mg, coresrv, seed, error=SystemExit)
    stack.start_core(timeout=60)
    port = free_port()
    stack.set_ports(("MGP Proxy", "SMTP", "POP3", "IMAP4", "FTP", "LDAP/tls"))
    stack.set("listener LDAP.plain_port %d" % port)
    stack.start_gateway("[Config]\nSET_NumWorkerThreads = 16\n")
    stack.wait_listening(port, "the gateway's directory listener", timeout=120)
    return stack, port


def start_slapd(folder, n):
    port = free_port()
    conf = os.path.join(folder, "slapd.conf")
    db = os.path.join(folder, "slapd-db")
    os.makedirs(db)
    with open(conf, "w") as f:
        f.write("include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
                "include /etc/ldap/schema/inetorgperson.schema\n"
                "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                "pidfile %s/slapd.pid\nsizelimit unlimited\n"
                "database mdb\nmaxsize 1073741824\nsuffix \"o=Demo\"\nrootdn \"cn=admin,o=Demo\"\n"
                "rootpw %s\ndirectory %s\nindex cn eq,sub\nindex objectClass eq\n"
                "access to * by * read\n" % (folder, PASSWORD, db))
    ldif = os.path.join(folder, "entries.ldif")
    with open(ldif, "w") as f:
        f.write("dn: o=Demo\nobjectClass: organization\no: Demo\n\n")
        for i, name in enumerate(user_names(n)):
            f.write("dn: cn=%s,o=Demo\nobjectClass: inetOrgPerson\ncn: %s\nsn: %s\nuid: %d\nou: Unit %d\n"
                    "userPassword: %s\n\n" % (name, name, name, 20000 + i, i % 10, PASSWORD))
    subprocess.check_call(["slapadd", "-q", "-f", conf, "-l", ldif], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc = subprocess.Popen(["slapd", "-d", "0", "-h", "ldap://127.0.0.1:%d/" % port, "-f", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: listening(port), 60, "slapd")
    return proc, port


def main():
    p = argparse.ArgumentParser()
    p.add_argument("zaruvevu")
    p.add_argument("write_mg")
    p.add_argument("coresrv")
    p.add_argument("fixture")
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--entries", type=int, default=1000)
    p.add_argument("--clients", type=int, default=4)
    a = p.parse_args()
    if not shutil.which("slapd") or not shutil.which("slapadd"):
        raise SystemExit("slapd (package slapd) is not installed")
    names = user_names(a.entries)
    one = [names[i] for i in range(0, a.entries, max(1, a.entries // 50))]
    results = {}
    with tempfile.TemporaryDirectory(prefix="zaruvevu-ldap-bench") as folder:
        stack, gw_port = start_gateway(folder, a.zaruvevu, a.write_mg, a.coresrv, a.fixture, a.entries)
        slapd, sl_port = start_slapd(folder, a.entries)
        try:
            servers = {
                "gateway": (gw_port, "cn=%s" % names[0], "", ["cn=%s" % x for x in names[:a.clients * 4]]),
                "slapd": (sl_port, "cn=%s,o=Demo" % names[0], "o=Demo", ["cn=%s,o=Demo" % x for x in names[:a.clients * 4]]),
            }
            for label, (port, dn, base, dns) in servers.items():
                start_at = time.time() + 1.0
                # Each client binds as a user of its own.
                n = run_clients(search_client, [(port, dns[k], base, one, a.seconds, start_at) for k in range(a.clients)])
                results[(label, "one-entry searches/s")] = n / a.seconds
                print(label, "one-entry searches/s", round(n / a.seconds, 1), flush=True)
                start_at = time.time() + 1.0
                n = run_clients(bind_client, [(port, dns[k::a.clients], a.seconds, start_at) for k in range(a.clients)])
                results[(label, "binds/s")] = n / a.seconds
                print(label, "binds/s", round(n / a.seconds, 1), flush=True)
                results[(label, "%d-entry search (s)" % a.entries)] = big_search(port, dn, base, "bench", a.entries)
                print(label, "%d-entry search (s)" % a.entries, results[(label, "%d-entry search (s)" % a.entries)], flush=True)
            # The gateway again, reading each entry's user information: the setting changes in the
            # core server, the gateway hears of it over its link and loads its configuration again
            # (seen when the demo user's uid becomes the one of its user information).
            stack.set("field 112 1316 -1 short 1")

            def demo_uid():
                s = socket.create_connection(("127.0.0.1", gw_port), timeout=60)
                r = Reader(s)
                s.sendall(bind(1, servers["gateway"][1], PASSWORD))
                r.next()
                s.sendall(search(2, "", equality("cn", "demo"), ("uid",)))
                found = False
                while True:
                    mid, tag, op = r.next()
                    if tag == 0x64 and b"demo-uid" in op:
                        found = True
                    if tag == 0x65:
                        break
                s.close()
                return found
            wait_for(demo_uid, 120, "the gateway's reconfiguration")
            results[("gateway", "%d-entry search with user information (s)" % a.entries)] = big_search(
                gw_port, servers["gateway"][1], "", "bench", a.entries, rounds=1)
        finally:
            harness.stop_processes((slapd,), 60)
            stack.stop(60)
    width = max(len(k[1]) for k in results)
    for (label, what), v in results.items():
        print("%-8s %-*s %12.3f" % (label, width, what, v))
    for what in ("one-entry searches/s", "binds/s"):
        print("ratio gateway/slapd %-*s %8.3f" % (width, what, results[("gateway", what)] / results[("slapd", what)]))
    what = "%d-entry search (s)" % a.entries
    print("ratio gateway/slapd %-*s %8.3f" % (width, what + " time", results[("gateway", what)] / results[("slapd", what)]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
