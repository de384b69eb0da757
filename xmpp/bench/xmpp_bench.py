#!/usr/bin/env python3
"""XMPP stream bench: 1 KB message stanzas from 20 connections at once, timed until every stanza
has been cut and queued by the gateway (the gateway closes each connection once its stream's close
has been reached, after the stanzas before it), beside Prosody taking the same stanzas on its own
client port in the same run; and the gateway's CPU time while 100 sessions stay silent.

The same bytes go to both servers from plain sockets; Prosody's clients log in first (SASL PLAIN,
resource binding) with slixmpp's stanza classes only building nothing: the load is the raw stream.
A slixmpp client run against Prosody is timed too, as a client-side reference.

Usage: xmpp_bench.py [--build DIR] [--stanzas N] [--rounds R]
Prints medians of R rounds and the ratio gateway/Prosody.
"""
import argparse
import base64
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

CONNECTIONS = 20
HEADER = ("<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
          "xmlns='jabber:client' to='%s' version='1.0'>")


def stanza(i, domain):
    body = ("x" * 1024)[: 1024 - 120]
    text = "<message to='peer@%s' type='chat' id='m%06d'><body>%s</body></message>" % (domain, i, body)
    return text.encode()


def recv_until(s, pattern, limit=30):
    data = b""
    s.settimeout(limit)
    while not re.search(pattern, data):
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed while waiting for %r: %r" % (pattern, data[-300:]))
        data += chunk
    return data


def wait_closed(s):
    s.settimeout(120)
    try:
        while s.recv(65536):
            pass
    except (ConnectionResetError, OSError):
        pass


def blast(socks, payloads):
    """Sends each socket its payload from its own thread; returns the seconds until every
    server closed its connection."""
    start = time.perf_counter()
    threads = []
    for s, p in zip(socks, payloads):
        def run(s=s, p=p):
            # What the server answers (Prosody bounces messages to absent users) is read while
            # the stanzas go out, so that neither side waits for the other.
            reader = threading.Thread(target=wait_closed, args=(s,))
            reader.start()
            s.sendall(p)
            reader.join()
        t = threading.Thread(target=run)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    return time.perf_counter() - start


def gateway_round(port, n):
    socks = []
    for _ in range(CONNECTIONS):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall((HEADER % "demo.example").encode())
        recv_until(s, rb"<stream:stream[^>]*>")
        socks.append(s)
    payloads = [b"".join(stanza(i, "demo.example") for i in range(n)) + b"</stream:stream>" for _ in socks]
    return blast(socks, payloads)


def prosody_login(port, user):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((HEADER % "localhost").encode())
    recv_until(s, rb"</stream:features>")
    token = base64.b64encode(b"\0" + user.encode() + b"\0pw").decode()
    s.sendall(("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%s</auth>" % token).encode())
    recv_until(s, rb"<success")
    s.sendall((HEADER % "localhost").encode())
    recv_until(s, rb"</stream:features>")
    s.sendall(b"<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>r</resource></bind></iq>")
    recv_until(s, rb"</iq>")
    return s


def prosody_round(port, n):
    socks = [prosody_login(port, "u%d" % i) for i in range(CONNECTIONS)]
    payloads = [b"".join(stanza(i, "localhost") for i in range(n)) + b"</stream:stream>" for _ in socks]
    return blast(socks, payloads)


def slixmpp_round(port, n):
    """20 slixmpp clients, each sending n messages of 1 KB and disconnecting."""
    import asyncio
    import slixmpp

    async def one(i):
        c = slixmpp.ClientXMPP("u%d@localhost" % i, "pw")
        c.enable_plaintext = True
        c.enable_starttls = False
        done = asyncio.get_running_loop().create_future()

        def started(_):
            body = ("x" * 1024)[: 1024 - 120]
            for k in range(n):
                c.send_message(mto="peer@localhost", mbody=body, mtype="chat")
            c.disconnect()

        c.add_event_handler("session_start", started)
        c.add_event_handler("disconnected", lambda _: done.done() or done.set_result(True))
        c.connect(("127.0.0.1", port), force_starttls=False, disable_starttls=True)
        await asyncio.wait_for(done, 300)

    async def all_clients():
        start = time.perf_counter()
        await asyncio.gather(*(one(i) for i in range(CONNECTIONS)))
        return time.perf_counter() - start

    return asyncio.run(all_clients())


def start_xmpp_gateway(stack, extra=()):
    """Starts coresrv and the gateway with XMPP on its plain listener alone (no web server), after
    the control lines in extra; answers the listener's port."""
    stack.start_core()
    stack.set_ports(harness.Stack.IMAP4_OTHER_PORTS + ("IMAP4",))
    port = free_port()
    stack.set("listener XMPP.mode 0")  # the plain listener alone
    stack.set("listener XMPP.plain_port %d" % port)
    stack.set("service HTTP off")  # no web server
    stack.set("service XMPP on")
    for line in extra:
        stack.set(line)
    stack.start_gateway("[Config]\nConsole=1\n")
    stack.wait_listening(port, "the XMPP listener")
    return port


def start_prosody(folder, port, modules=()):
    """Prosody on the port with its own data in folder, the users u0..u19 registered; modules:
    further modules to enable."""
    data = os.path.join(folder, "data")
    os.makedirs(data)
    os.makedirs(os.path.join(folder, "certs"))
    if os.getuid() == 0:
        os.chmod(os.path.dirname(folder), 0o711)
        # Started as root, Prosody and prosodyctl run as the prosody user: the folder is theirs.
        for d in (folder, data, os.path.join(folder, "certs")):
            shutil.chown(d, "prosody")
    cfg = os.path.join(folder, "prosody.cfg.lua")
    with open(cfg, "w") as f:
        f.write("""
pidfile = "%(folder)s/prosody.pid"
certificates = "%(folder)s/certs"
data_path = "%(data)s"
log = { error = "%(folder)s/prosody.err" }
modules_enabled = { "roster"; "saslauth"; "disco"; "ping"%(more)s }
modules_disabled = { "s2s"; "offline"; "c2s_limits" }
c2s_ports = { %(port)d }
s2s_ports = { }
interfaces = { "127.0.0.1" }
c2s_require_encryption = false
allow_unencrypted_plain_auth = true
authentication = "internal_plain"
limits = { c2s = { rate = "1000mb/s"; burst = "10s" } }
VirtualHost "localhost"
""" % {"folder": folder, "data": data, "port": port, "more": "".join('; "%s"' % m for m in modules)})
    for i in range(CONNECTIONS):
        subprocess.run(["prosodyctl", "--config", cfg, "register", "u%d" % i, "localhost", "pw"], check=True,
                       stdout=subprocess.DEVNULL)
    out = open(os.path.join(folder, "prosody.out"), "wb")
    cmd = ["prosody", "--config", cfg, "-F"]
    if os.getuid() == 0:
        # Prosody refuses to start as root (and fails to drop to its user by itself): it starts as
        # its own user.
        cmd = ["runuser", "-u", "prosody", "--"] + cmd
    p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    harness.wait_for(lambda: harness.listening(port), 120, "prosody")  # slow to start on a busy machine
    return p


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def idle_cpu(stack, port, sessions=100, seconds=10):
    socks = []
    for _ in range(sessions):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall((HEADER % "demo.example").encode())
        recv_until(s, rb"<stream:stream[^>]*>")
        socks.append(s)
    time.sleep(1)
    t0 = cpu_ticks(stack.gw.pid)
    time.sleep(seconds)
    used = (cpu_ticks(stack.gw.pid) - t0) / os.sysconf("SC_CLK_TCK")
    for s in socks:
        s.close()
    return 100.0 * used / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--stanzas", type=int, default=2000, help="stanzas per connection")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-slixmpp", action="store_true")
    a = ap.parse_args()
    tmp = tempfile.TemporaryDirectory(prefix="xmpp-bench-")
    fixture = os.path.join(ROOT, "coresrv", "fixtures", "demo.txt")
    stack = harness.Stack(tmp.name, os.path.join(a.build, "app", "zaruvevu"), os.path.join(a.build, "app", "zaruvevu-mg"),
                          os.path.join(a.build, "coresrv", "coresrv"), fixture)
    prosody = None
    try:
        port = start_xmpp_gateway(stack)
        pport = free_port()
        prosody = start_prosody(os.path.join(tmp.name, "prosody"), pport)
        total = CONNECTIONS * a.stanzas
        ours, theirs, slix = [], [], []
        for r in range(a.rounds):
            t = gateway_round(port, a.stanzas)
            ours.append(total / t)
            t = prosody_round(pport, a.stanzas)
            theirs.append(total / t)
            if not a.no_slixmpp:
                t = slixmpp_round(pport, min(a.stanzas, 500))
                slix.append(CONNECTIONS * min(a.stanzas, 500) / t)
            print("round %d: gateway %.0f stanzas/s, prosody %.0f stanzas/s%s" % (
                r + 1, ours[-1], theirs[-1], (", prosody from slixmpp %.0f stanzas/s" % slix[-1]) if slix else ""))
        mo, mt = statistics.median(ours), statistics.median(theirs)
        print("median: gateway %.0f stanzas/s, prosody %.0f stanzas/s, ratio gateway/prosody %.2f" % (mo, mt, mo / mt))
        if slix:
            print("median: prosody taking slixmpp clients %.0f stanzas/s" % statistics.median(slix))
        cpu = idle_cpu(stack, port)
        print("100 silent sessions: gateway CPU %.3f %% over 10 s" % cpu)
    except Exception:
        for name in ("prosody.out", "prosody.err"):
            path = os.path.join(tmp.name, "prosody", name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    sys.stderr.write("--- %s\n%s\n" % (name, f.read()[-3000:].decode("utf-8", "replace")))
        raise
    finally:
        if prosody:
            prosody.terminate()
            prosody.wait(10)
        stack.finish(tmp)


if __name__ == "__main__":
    main()
