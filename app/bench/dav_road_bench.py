#!/usr/bin/env python3
"""The DAV road's requests timed on the gateway as the README runs it (scripts/run.sh on a temporary
folder and free ports, the demo seed, over TLS) beside the reference servers in the same run, on the
same data: a PROPFIND Depth 1 of a folder of 100 files, a PUT and a GET of 10 MB (apache2's
mod_dav_fs beside the gateway's DAV folder), and a calendar-multiget of 100 events (radicale beside
demo's calendar; both first filled with the same events by PUT). Each request goes on a TLS
connection of its own, made before its clock starts; one warm-up round, then --rounds rounds.
Prints the median seconds of each request per server and the gateway's time over the peer's.

The servers get the same cores (--cores, taken from the end of the cores this process may use); the
client runs on the others.

Usage: dav_road_bench.py <source folder> <build folder> [--rounds R] [--cores N] [--files F]
           [--events E] [--megabytes M]
"""
import argparse
import base64
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "http", "bench"))
import gateway_harness as harness  # noqa: E402
import dav_bench_peer  # noqa: E402

AUTH = "Basic " + base64.b64encode(b"demo:demo-pass").decode()
HTTPS = 12  # the HTTPS listener's place after ZR_PORT_BASE (scripts/run.sh)
EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Road 1.0//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\n"
         "DTSTAMP:20270301T080000Z\r\nDTSTART:20270322T090000Z\r\nDTEND:20270322T100000Z\r\nSUMMARY:Road %d\r\n"
         "LOCATION:Room %d\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def arguments():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("source")
    p.add_argument("build")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--cores", type=int, default=2, help="cores of the servers")
    p.add_argument("--files", type=int, default=100)
    p.add_argument("--events", type=int, default=100)
    p.add_argument("--megabytes", type=int, default=10)
    args = p.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    if args.cores < 1 or args.cores >= len(cpus):
        raise SystemExit("--cores must leave the client at least one of %d cores" % len(cpus))
    return args, cpus[-args.cores:], cpus[:-args.cores]


ARGS, SERVER_CPUS, CLIENT_CPUS = arguments()


def start_run(folder):
    """scripts/run.sh on folder and free ports, waited for until calendar clients are answered as
    such: its process and its HTTPS port."""
    core_port = harness.free_port()
    base = harness.free_port(headroom=15)
    env = dict(os.environ, ZR_SKIP_SETUP="1", ZR_SKIP_BUILD="1", ZR_BUILD_DIR=ARGS.build, ZR_RUN_DIR=folder,
               CORESRV_PORT=str(core_port), ZR_PORT_BASE=str(base))
    for name in ("NOTIFY_SOCKET", "ZR_CLEAR_LOGINS", "ZR_VERBOSE", "ZR_RELAY_PORT"):
        env.pop(name, None)
    os.makedirs(folder, exist_ok=True)
    log = open(os.path.join(folder, "run.log"), "ab")
    proc = subprocess.Popen(["bash", os.path.join(ARGS.source, "scripts", "run.sh")], env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)
    port = base + HTTPS

    def calendar_clients():
        if proc.poll() is not None:
            raise SystemExit("the run command ended: " + open(os.path.join(folder, "run.log"), errors="replace").read()[-3000:])
        try:
            status, data = request(port, "localhost", "PROPFIND", "/Login/Calendar/", None, {"Depth": "0"})
        except OSError:
            return False
        return status == 207 and b"urn:ietf:params:xml:ns:caldav" in data
    harness.wait_for(calendar_clients, 180, "the run command", error=SystemExit)
    return proc, port


def request(port, host, method, path, body=None, headers=None, auth=True):
    """One request on a TLS connection of its own: its status, its body and the seconds from the
    request's first byte to the answer's last."""
    conn = dav_bench_peer.https(port)
    try:
        conn.connect()
        h = {"Host": host}
        if auth:
            h["Authorization"] = AUTH
        h.update(headers or {})
        start = time.perf_counter()
        conn.request(method, path, body.encode() if isinstance(body, str) else body, h)
        r = conn.getresponse()
        data = r.read()
        request.took = time.perf_counter() - start
        return r.status, data
    finally:
        conn.close()


def timed(port, host, method, path, body=None, headers=None, auth=True, want=(200, 201, 204, 207)):
    status, data = request(port, host, method, path, body, headers, auth)
    if status not in want:
        raise SystemExit("dav_road_bench: %s %s answered %d: %r" % (method, path, status, data[:300]))
    return request.took, data


def multiget(folder, count):
    hrefs = "".join("<D:href>%sroad-%d.ics</D:href>" % (folder, i) for i in range(count))
    return ("<?xml version='1.0' encoding='utf-8'?><C:calendar-multiget xmlns:D='DAV:' "
            "xmlns:C='urn:ietf:params:xml:ns:caldav'><D:prop><D:getetag/><C:calendar-data/></D:prop>%s"
            "</C:calendar-multiget>" % hrefs)


def main():
    os.sched_setaffinity(0, CLIENT_CPUS)
    big = os.urandom(ARGS.megabytes << 20)
    with tempfile.TemporaryDirectory(prefix="dav-road-bench") as tmp:
        os.chmod(tmp, 0o755)
        run = radicale = apache_pid = None
        try:
            run, gw_port = dav_bench_peer.on_cores(SERVER_CPUS, lambda: start_run(os.path.join(tmp, "run")))
            apache_port, apache_pid, _ = dav_bench_peer.on_cores(
                SERVER_CPUS, lambda: dav_bench_peer.start_apache(os.path.join(tmp, "peer"), ARGS.files, ARGS.cores))
            radicale_port, radicale = dav_bench_peer.on_cores(SERVER_CPUS, lambda: dav_bench_peer.start_radicale(tmp))
            # The same data on each: a folder of empty files, and the events.
            timed(gw_port, "localhost", "MKCOL", "/Login/DAV/road/")
            for i in range(1, ARGS.files + 1):
                timed(gw_port, "localhost", "PUT", "/Login/DAV/road/file-%05d.txt" % i, b"")
            for port, folder in ((gw_port, "/Login/Calendar/"), (radicale_port, "/demo/calendar/")):
                for i in range(ARGS.events):
                    timed(port, "localhost", "PUT", "%sroad-%d.ics" % (folder, i), EVENT % ("road-%d@bench.example" % i, i, i),
                          {"Content-Type": "text/calendar"})
            # name: [(server, port, path, auth)], the file paths (PROPFIND, then PUT and GET) and the calendar.
            files = {"gateway": (gw_port, "/Login/DAV/road/", True), "apache2": (apache_port, "/many/", False)}
            calendars = {"gateway": (gw_port, "/Login/Calendar/"), "radicale": (radicale_port, "/demo/calendar/")}
            times = {}
            held = {}

            def note(what, server, took, r):
                if r:
                    times.setdefault(what, {}).setdefault(server, []).append(took)
            for r in range(ARGS.rounds + 1):
                for server, (port, folder, auth) in files.items():
                    took, data = timed(port, "localhost", "PROPFIND", folder, None, {"Depth": "1"}, auth)
                    held[("propfind", server)] = data.count(b"<D:response") + data.count(b"<a:response")
                    note("PROPFIND Depth 1 (%d files)" % ARGS.files, server, took, r)
                    took, _ = timed(port, "localhost", "PUT", folder + "big.bin", big,
                                    {"Content-Type": "application/octet-stream"}, auth)
                    note("PUT %d MB" % ARGS.megabytes, server, took, r)
                    took, data = timed(port, "localhost", "GET", folder + "big.bin", None, None, auth)
                    if data != big:
                        raise SystemExit("dav_road_bench: %s's GET gave %d other bytes" % (server, len(data)))
                    note("GET %d MB" % ARGS.megabytes, server, took, r)
                for server, (port, folder) in calendars.items():
                    took, data = timed(port, "localhost", "REPORT", folder, multiget(folder, ARGS.events),
                                       {"Depth": "1", "Content-Type": "application/xml"})
                    held[("multiget", server)] = data.count(b"BEGIN:VEVENT")
                    note("calendar-multiget (%d events)" % ARGS.events, server, took, r)
            print("DAV road on %d server cores, median of %d rounds (seconds), each request on its own TLS connection"
                  % (ARGS.cores, ARGS.rounds))
            for what, by in times.items():
                med = {s: statistics.median(v) for s, v in by.items()}
                peer = next(s for s in med if s != "gateway")
                print("  %-32s gateway %8.4f   %-8s %8.4f   gateway/%s x%.2f"
                      % (what, med["gateway"], peer, med[peer], peer, med["gateway"] / med[peer]))
            print("  responses held: PROPFIND gateway %d, apache2 %d; multiget events gateway %d, radicale %d"
                  % (held[("propfind", "gateway")], held[("propfind", "apache2")], held[("multiget", "gateway")],
                     held[("multiget", "radicale")]))
        finally:
            if radicale:
                radicale.send_signal(signal.SIGTERM)
                radicale.wait(timeout=30)
            if apache_pid:
                try:
                    os.kill(apache_pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            if run:
                run.send_signal(signal.SIGTERM)
                run.wait(timeout=120)


if __name__ == "__main__":
    main()
