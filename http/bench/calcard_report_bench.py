#!/usr/bin/env python3
"""Reports as calendar and contact clients send them: a calendar-multiget of 1,000 events (their
ETags and calendar data) and an addressbook-query over 5,000 contacts (a filter on FN, their ETags
and address data), timed on the gateway (on the core-server stand-in with the demo seed, over TLS
where the seed's site takes logins, the CalDAV and CardDAV features given by the site's header-match
rule) beside radicale (the reference server, over TLS on a certificate made here). Both are first
filled with the same events and contacts by PUT (several connections at once). Prints the seconds of
each report per server (median of the rounds), the responses it held, and the ratios to radicale.

Both servers get the same cores (--cores, taken from the end of the cores this process may use);
the client runs on the others.

Usage: calcard_report_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
           [--rounds R] [--cores N] [--events E] [--contacts C]
"""
import base64
import concurrent.futures
import os
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

sys.path.insert(0, HERE)
import dav_bench_peer  # noqa: E402


def _options(p):
    p.add_argument("--events", type=int, default=1000)
    p.add_argument("--contacts", type=int, default=5000)


ARGS, SERVER_CPUS, CLIENT_CPUS = dav_bench_peer.arguments(__doc__, 3, _options)
AUTH = "Basic " + base64.b64encode(b"demo:demo-pass").decode()

EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Report 1.0//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\n"
         "DTSTAMP:20270301T080000Z\r\nDTSTART:20270322T090000Z\r\nDTEND:20270322T100000Z\r\nSUMMARY:Bench %d\r\n"
         "RRULE:FREQ=WEEKLY;COUNT=10\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n")
CARD = ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:%s Person %d\r\nN:Person;%s;;;\r\n"
        "EMAIL;TYPE=INTERNET,WORK:p%d@work.example\r\nEND:VCARD\r\n")
GIVEN = ["Anna", "Bert", "Cleo", "Dirk", "Emma"]


def connect(port):
    return dav_bench_peer.https(port)


def request(conn, method, path, host, body=None, headers=None):
    h = {"Host": host, "Authorization": AUTH}
    h.update(headers or {})
    conn.request(method, path, body.encode() if isinstance(body, str) else body, h)
    r = conn.getresponse()
    return r.status, r.read()


def fill(port, host, folder, kind, count, workers=4):
    """count new resources of the kind PUT into the folder over several connections."""
    def part(first):
        conn = connect(port)
        for i in range(first, count, workers):
            uid = "bench-%s-%d" % (kind, i)
            if kind == "event":
                body, ext, ctype = EVENT % (uid, i), "ics", "text/calendar"
            else:
                g = GIVEN[i % len(GIVEN)]
                body, ext, ctype = CARD % (uid, g, i, g, i), "vcf", "text/vcard"
            status, _ = request(conn, "PUT", "%s%s.%s" % (folder, uid, ext), host, body, {"Content-Type": ctype})
            if status not in (201, 204):
                raise SystemExit("calcard_report_bench: a %s PUT answered %d" % (kind, status))
        conn.close()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(part, range(workers)))


def multiget(folder, count):
    hrefs = "".join("<D:href>%sbench-event-%d.ics</D:href>" % (folder, i) for i in range(count))
    return ("<?xml version='1.0' encoding='utf-8'?><C:calendar-multiget xmlns:D='DAV:' "
            "xmlns:C='urn:ietf:params:xml:ns:caldav'><D:prop><D:getetag/><C:calendar-data/></D:prop>%s"
            "</C:calendar-multiget>" % hrefs)


QUERY = ("<?xml version='1.0' encoding='utf-8'?><C:addressbook-query xmlns:D='DAV:' "
         "xmlns:C='urn:ietf:params:xml:ns:carddav'><D:prop><D:getetag/><C:address-data/></D:prop><C:filter>"
         "<C:prop-filter name='FN'><C:text-match match-type='starts-with'>Emma</C:text-match></C:prop-filter>"
         "</C:filter></C:addressbook-query>")


def timed(port, host, folder, body):
    conn = connect(port)
    start = time.perf_counter()
    status, data = request(conn, "REPORT", folder, host, body, {"Depth": "1", "Content-Type": "application/xml"})
    took = time.perf_counter() - start
    conn.close()
    if status != 207:
        raise SystemExit("calcard_report_bench: REPORT answered %d: %r" % (status, data[:300]))
    return took, data.count(b"200 OK")


def main():
    os.sched_setaffinity(0, CLIENT_CPUS)
    with tempfile.TemporaryDirectory(prefix="calcard-report-bench") as tmp:
        seed = os.path.join(tmp, "seed.txt")
        with open(ARGS.fixture) as f, open(seed, "w") as out:
            out.write(f.read() + "\nobject 60100 300 FOLDER:7 Address book\nobject 60101 300 CONFERENCE:21 Bench\n")
        stack = harness.Stack(tmp, ARGS.zaruvevu, ARGS.write_mg, ARGS.coresrv, seed, error=SystemExit)
        stack.core_args = ["--server-version", "13532"]
        radicale = None
        try:
            _, tls_port = dav_bench_peer.on_cores(SERVER_CPUS, lambda: stack.start_web(tls=True))
            radicale_port, radicale = dav_bench_peer.on_cores(SERVER_CPUS, lambda: dav_bench_peer.start_radicale(tmp))
            servers = (("gateway", tls_port, "demo.example", "/Login/Bench/", "/Login/Address%20book/"),
                       ("radicale", radicale_port, "localhost", "/demo/calendar/", "/demo/contacts/"))
            for name, port, host, calendar, book in servers:
                start = time.perf_counter()
                fill(port, host, calendar, "event", ARGS.events)
                fill(port, host, book, "contact", ARGS.contacts)
                print("  %-10s filled in %.0f s" % (name, time.perf_counter() - start), flush=True)
            times = {name: {"multiget": [], "query": []} for name, *_ in servers}
            held = {}
            for r in range(ARGS.rounds + 1):
                for name, port, host, calendar, book in servers:
                    m = timed(port, host, calendar, multiget(calendar, ARGS.events))
                    q = timed(port, host, book, QUERY)
                    held[name] = (m[1], q[1])
                    if r:
                        times[name]["multiget"].append(m[0])
                        times[name]["query"].append(q[0])
            print("calendar-multiget of %d events and addressbook-query over %d contacts, %d rounds, %d server cores"
                  % (ARGS.events, ARGS.contacts, ARGS.rounds, ARGS.cores))
            med = {n: {k: statistics.median(v) for k, v in t.items()} for n, t in times.items()}
            for name, m in med.items():
                print("  %-10s multiget %7.2f s (%d responses)   query %7.2f s (%d responses)"
                      % (name, m["multiget"], held[name][0], m["query"], held[name][1]))
            g, p = med["gateway"], med["radicale"]
            print("  gateway / radicale time: multiget x%.2f, query x%.2f" % (g["multiget"] / p["multiget"],
                                                                            g["query"] / p["query"]))
        finally:
            if radicale:
                radicale.send_signal(signal.SIGTERM)
                radicale.wait(timeout=30)
            stack.stop()


if __name__ == "__main__":
    main()
