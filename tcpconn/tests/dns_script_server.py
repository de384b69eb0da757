#!/usr/bin/python3
"""A scripted DNS server for the resolver's tests.

Usage: dns_script_server.py ADDRESS PORT MODE LOGFILE

MODE decides what the whole server does: "normal" answers by the name asked (below), "silent"
never answers, "refused" answers REFUSED, "nxnoaa" answers NXDOMAIN without AA, "servfail"
answers SERVFAIL. In normal mode the second label from the right picks a behaviour:

  *.ok.test        A 192.0.2.<n> (n = the length of the first label), AAAA 2001:db8::<n>
  *.nxaa.test      NXDOMAIN with AA
  *.trunc.test     TC set, two answers announced, one sent
  *.loop.test      one answer whose owner name is a pointer to itself
  *.dup.test       the answer sent twice
  *.spoof.test     first an answer with the right id but another question, then the real one
  *.late.test      the answer only to the second copy of a query (the first is dropped)
  *.big.test       an answer of more than 512 bytes
  *.rbltxt.test    A 127.0.0.2 with an A record and then a TXT record in the additional section

Every query is written to LOGFILE as "name type" before it is handled. "ready" is printed on
stdout once the socket is bound.
"""
import socket
import struct
import sys

from dnslib import AAAA, QTYPE, RCODE, RR, TXT, A, DNSRecord

addr, port, mode, logfile = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sock = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((addr, port))
log = open(logfile, "a", buffering=1)
print("ready", flush=True)
seen = {}


def answer_for(q):
    name = str(q.q.qname).rstrip(".").lower()
    labels = name.split(".")
    r = q.reply()  # QR, RD copied, RA set
    kind = labels[-2] if len(labels) >= 2 else ""
    if kind == "nxaa":
        r.header.rcode = RCODE.NXDOMAIN
        r.header.aa = 1
        return [r.pack()]
    n = len(labels[0]) % 250 + 1
    if q.q.qtype in (QTYPE.A, QTYPE.ANY):
        r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("192.0.2.%d" % n), ttl=600))
    if q.q.qtype == QTYPE.AAAA:
        r.add_answer(RR(q.q.qname, QTYPE.AAAA, rdata=AAAA("2001:db8::%x" % n), ttl=600))
    if kind == "big":
        for i in range(40):
            r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("192.0.2.%d" % (i + 1)), ttl=600))
    wire = r.pack()
    if kind == "trunc":
        r2 = q.reply()
        r2.header.tc = 1
        r2.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("192.0.2.1"), ttl=600))
        r2.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("192.0.2.2"), ttl=600))
        w = bytearray(r2.pack())
        return [bytes(w[:-8])]
    if kind == "loop":
        # Header, question, then one record whose owner is a pointer to itself.
        head = bytearray(q.reply().pack())
        head[6:8] = struct.pack("!H", 1)
        at = len(head)
        rec = struct.pack("!HHHIH", 0xC000 | at, QTYPE.A, 1, 600, 4) + bytes([192, 0, 2, 9])
        return [bytes(head) + rec]
    if kind == "rbltxt":
        r3 = q.reply()
        r3.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("127.0.0.2"), ttl=600))
        r3.add_ar(RR(q.q.qname, QTYPE.A, rdata=A("127.0.0.9"), ttl=600))
        r3.add_ar(RR(q.q.qname, QTYPE.TXT, rdata=TXT("Listed: see the list's page"), ttl=600))
        return [r3.pack()]
    if kind == "dup":
        return [wire, wire]
    if kind == "spoof":
        fake = DNSRecord.question("other." + name, QTYPE[q.q.qtype]).reply()
        fake.header.id = q.header.id
        fake.add_answer(RR("other." + name, QTYPE.A, rdata=A("203.0.113.66"), ttl=600))
        return [fake.pack(), wire]
    return [wire]


while True:
    data, peer = sock.recvfrom(4096)
    try:
        q = DNSRecord.parse(data)
    except Exception:
        continue
    qname = str(q.q.qname).rstrip(".")
    log.write("%s %s\n" % (qname, QTYPE[q.q.qtype]))
    if mode == "silent":
        continue
    if mode in ("refused", "nxnoaa", "servfail"):
        r = q.reply()
        r.header.aa = 0
        r.header.rcode = {"refused": RCODE.REFUSED, "nxnoaa": RCODE.NXDOMAIN, "servfail": RCODE.SERVFAIL}[mode]
        sock.sendto(r.pack(), peer)
        continue
    labels = qname.lower().split(".")
    if len(labels) >= 2 and labels[-2] == "late":
        key = (qname.lower(), q.q.qtype)
        seen[key] = seen.get(key, 0) + 1
        if seen[key] < 2:
            continue
    for w in answer_for(q):
        sock.sendto(w, peer)
