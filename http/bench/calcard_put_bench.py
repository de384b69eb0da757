#!/usr/bin/env python3
"""Event and contact PUTs per second as calendar and contact clients send them: the gateway (on the
core-server stand-in with the demo seed, demo's calendar and address book, over TLS where the
seed's site takes logins) beside radicale (the reference CalDAV and CardDAV server, over TLS on a
certificate made here, taking any password). Each client keeps one connection and PUTs a new
event (a time zone, a weekly repetition, an alarm, two attendees) or a new contact (names, two
e-mail addresses, a telephone) under a new name, one after the other, for the given seconds; every
answer must be 201 or 204. Prints, per server, the PUTs per second of each kind and the ratios to
radicale.

Both servers get the same cores (--cores, taken from the end of the cores this process may use);
the client runs on the others.

Usage: calcard_put_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
           [--rounds R] [--cores N] [--seconds S] [--kinds event,contact]
"""
import os
import signal
import statistics
import sys
import tempfile
import time
import base64

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

sys.path.insert(0, HERE)
import dav_bench_peer  # noqa: E402

def _options(p):
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--kinds", default="event,contact", help="the kinds of resource to PUT (event, contact)")


ARGS, SERVER_CPUS, CLIENT_CPUS = dav_bench_peer.arguments(__doc__, 3, _options)
KINDS = [k for k in ARGS.kinds.split(",") if k in ("event", "contact")]

EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//CalCard 1.0//EN\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
         "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
         "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nUID:%s\r\nDTSTAMP:20270301T080000Z\r\nDTSTART;TZID=Europe/Berlin:20270322T090000\r\n"
         "DTEND;TZID=Europe/Berlin:20270322T100000\r\nSUMMARY:Bench meeting %s\r\nLOCATION:Blue room\r\n"
         "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10\r\nATTENDEE;CN=Bob Example:mailto:bob@example.com\r\n"
         "ATTENDEE:mailto:carol@example.com\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\n"
         "TRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
CARD = ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Bench Person %s\r\nN:Person;Bench;;;\r\n"
        "EMAIL;TYPE=INTERNET,WORK:bench@work.example\r\nEMAIL;TYPE=INTERNET,HOME:bench@home.example\r\n"
        "TEL;TYPE=WORK,VOICE:+1 555 0100\r\nTITLE:Tester\r\nEND:VCARD\r\n")


def connect(port):
    return dav_bench_peer.https(port)


def put_rate(name, port, host, folder, auth, kind, seconds, round_no):
    """PUTs of new resources of the kind on one connection for the seconds: per second."""
    conn = connect(port)
    headers = {"Host": host}
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    text, ext, ctype = (EVENT, "ics", "text/calendar") if kind == "event" else (CARD, "vcf", "text/vcard")
    headers["Content-Type"] = ctype + "; charset=utf-8"
    count, start = 0, time.perf_counter()
    while True:
        uid = "bench-%s-%d-%d-%d" % (kind, os.getpid(), round_no, count)
        conn.request("PUT", "%s%s.%s" % (folder, uid, ext), (text % (uid, count)).encode(), headers)
        r = conn.getresponse()
        r.read()
        if r.status not in (201, 204):
            raise SystemExit("calcard_put_bench: %s answered a %s PUT with %d" % (name, kind, r.status))
        count += 1
        took = time.perf_counter() - start
        if took >= seconds:
            conn.close()
            return count / took


def main():
    os.sched_setaffinity(0, CLIENT_CPUS)
    with tempfile.TemporaryDirectory(prefix="calcard-put-bench") as tmp:
        # demo's address book beside the demo calendar, on a core server that keeps attendees.
        seed = os.path.join(tmp, "seed.txt")
        with open(ARGS.fixture) as f, open(seed, "w") as out:
            out.write(f.read() + "\nobject 60100 300 FOLDER:7 Address book\n")
        stack = harness.Stack(tmp, ARGS.zaruvevu, ARGS.write_mg, ARGS.coresrv, seed, error=SystemExit)
        stack.core_args = ["--server-version", "13532"]
        radicale = None
        try:
            _, tls_port = dav_bench_peer.on_cores(SERVER_CPUS, lambda: stack.start_web(tls=True))
            radicale_port, radicale = dav_bench_peer.on_cores(SERVER_CPUS, lambda: dav_bench_peer.start_radicale(tmp))
            servers = (("gateway", tls_port, "demo.example", "/Login/Calendar/", "/Login/Address%20book/",
                        "demo:demo-pass"),
                       ("radicale", radicale_port, "localhost", "/demo/calendar/", "/demo/contacts/", "demo:demo-pass"))
            rates = {name: {k: [] for k in KINDS} for name, *_ in servers}
            for r in range(ARGS.rounds + 1):
                for name, port, host, calendar, book, auth in servers:
                    for kind, folder in (("event", calendar), ("contact", book)):
                        if kind not in KINDS:
                            continue
                        # The first round is short: it fills caches and logs in.
                        rate = put_rate(name, port, host, folder, auth, kind, ARGS.seconds if r else 1.0, r)
                        if r:
                            rates[name][kind].append(rate)
            print("PUTs of new %s on one connection, %d rounds of %.0f s, %d server cores"
                  % (" and ".join(k + "s" for k in KINDS), ARGS.rounds, ARGS.seconds, ARGS.cores))
            med = {n: {k: statistics.median(v) for k, v in t.items()} for n, t in rates.items()}
            for name, m in med.items():
                print("  %-10s " % name + "   ".join("%ss %8.1f/s" % (k, m[k]) for k in KINDS))
            g, p = med["gateway"], med["radicale"]
            print("  gateway / radicale rate: " + ", ".join("%ss x%.2f" % (k, g[k] / p[k]) for k in KINDS))
        finally:
            if radicale:
                radicale.send_signal(signal.SIGTERM)
                radicale.wait(timeout=30)
            stack.stop()


if __name__ == "__main__":
    main()
