#!/usr/bin/env python3
"""The XMPP loads of the stream, login and chat benches against the set-up of the README's run
command (bash scripts/run.sh on a temporary folder and free ports, with the demo seed as it is and
nothing else started) and, in the same run, against Prosody; five rounds of each load by default.

Loads (each the same on both servers, from the benches beside this one):
- stream: 20 connections each sending N message stanzas of 1 KB and the stream's close, timed
  until every server closed (xmpp_bench.py);
- logins: 200 slixmpp logins, 20 connections at a time and 10 after one another on each; pings:
  10,000 pings over 20 logged-in connections (xmpp_login_bench.py);
- roster: 5 fresh logins with one roster request each, demo's roster as the seed gives it and a
  Prosody roster of as many items; round trips: 1,000 chat messages answered one after another
  between demo and alice, u0 and u1 on Prosody (xmpp_im_bench.py).

Usage: xmpp_readme_bench.py [--build DIR] [--rounds R] [--stanzas N] [--trips N]
Prints each round, then the medians and the ratios gateway/Prosody (rates: above 1 the gateway is
faster; times: below 1 the gateway is faster), and the processor seconds the gateway and coresrv
spent on each load of the gateway's side (medians).
"""
import argparse
import asyncio
import logging
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "testlib"))
sys.path.insert(0, os.path.join(ROOT, "app", "tests"))
sys.path.insert(0, os.path.join(ROOT, "xmpp", "tests"))
sys.path.insert(0, HERE)
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
import xmpp_bench  # noqa: E402
import xmpp_im_bench  # noqa: E402
import xmpp_login_bench  # noqa: E402

# The places of the XMPP listeners after ZR_PORT_BASE (scripts/run.sh).
XMPP = 13


def processor_seconds(pid):
    """User and system time of a process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_processes(road, run):
    """The pids of the run command's gateway (its child) and coresrv (its data lie in the run
    folder)."""
    with open("/proc/%d/task/%d/children" % (run.proc.pid, run.proc.pid)) as f:
        gateway = [p for p in map(int, f.read().split()) if os.readlink("/proc/%d/exe" % p).endswith("/zaruvevu")]
    coresrv = [pid for pid, argv in road.process_of(os.path.join(run.folder, "coresrv-data"))
               if argv[0].endswith("/coresrv")]
    if len(gateway) != 1 or len(coresrv) != 1:
        raise RuntimeError("the run command's gateway (%s) or coresrv (%s) not found" % (gateway, coresrv))
    return gateway[0], coresrv[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--stanzas", type=int, default=2000, help="stanzas per connection of the stream load")
    ap.add_argument("--trips", type=int, default=1000)
    a = ap.parse_args()
    logging.disable(logging.WARNING)
    # The run command's driver of the mail road test takes the source and build folders as its
    # first arguments.
    sys.argv[1:] = [ROOT, os.path.abspath(a.build)]
    import mail_e2e_test as road

    tmp = tempfile.TemporaryDirectory(prefix="xmpp-readme-bench-")
    run = road.Road(os.path.join(tmp.name, "run"), name="run")
    os.makedirs(run.folder)
    prosody = None
    try:
        run.start()
        port = run.port(XMPP)
        road.wait_for(lambda: harness.listening(port), 60, "the XMPP listener")
        # alice follows demo, so that each has the other on the roster and can answer.
        answer = harness.control(os.path.join(run.folder, "coresrv.ctl"), "person alice demo")
        if not answer.startswith("ok"):
            raise RuntimeError("coresrv: %s" % answer)
        pport = free_port()
        prosody = xmpp_bench.start_prosody(os.path.join(tmp.name, "prosody"), pport)

        async def demo_roster_size():
            c = await xmpp_im_bench.started("gateway", port, "demo", "size")
            await c.get_roster(timeout=120)
            n = len([j for j in c.client_roster if str(j) != c.boundjid.bare])
            await xmpp_im_bench.stopped(c)
            return n
        people = asyncio.run(demo_roster_size())
        asyncio.run(xmpp_im_bench.prosody_roster(pport, people))

        connections = xmpp_bench.CONNECTIONS
        loads = {
            # name: (unit, total per round, what the figure is, gateway run, Prosody run)
            "stream": ("stanzas/s", connections * a.stanzas, "rate",
                       lambda: connections * a.stanzas / xmpp_bench.gateway_round(port, a.stanzas),
                       lambda: connections * a.stanzas / xmpp_bench.prosody_round(pport, a.stanzas)),
            "logins": ("s", connections * xmpp_login_bench.LOGINS_PER_CONNECTION, "time",
                       lambda: asyncio.run(xmpp_login_bench.logins("gateway", port)),
                       lambda: asyncio.run(xmpp_login_bench.logins("prosody", pport))),
            "pings": ("s", connections * xmpp_login_bench.PINGS_PER_CONNECTION, "time",
                      lambda: asyncio.run(xmpp_login_bench.pings("gateway", port)),
                      lambda: asyncio.run(xmpp_login_bench.pings("prosody", pport))),
            "roster": ("ms per request", people, "time",
                       lambda: 1000 * asyncio.run(xmpp_im_bench.rosters("gateway", port, "demo", people))
                       / xmpp_im_bench.LOGINS,
                       lambda: 1000 * asyncio.run(xmpp_im_bench.rosters("prosody", pport, "u0", people))
                       / xmpp_im_bench.LOGINS),
            "round trips": ("s", a.trips, "time",
                            lambda: asyncio.run(xmpp_im_bench.trips("gateway", port, ("demo", "alice"), a.trips)),
                            lambda: asyncio.run(xmpp_im_bench.trips("prosody", pport, ("u0", "u1"), a.trips))),
        }
        rows = {name: ([], []) for name in loads}
        cpu = {name: ([], []) for name in loads}
        pids = run_processes(road, run)
        for r in range(a.rounds):
            for name, (unit, total, _, ours, theirs) in loads.items():
                before = [processor_seconds(p) for p in pids]
                rows[name][0].append(ours())
                for i, p in enumerate(pids):
                    cpu[name][i].append(processor_seconds(p) - before[i])
                rows[name][1].append(theirs())
                print("round %d, %s (%d): gateway %.3f %s, prosody %.3f %s; processor: gateway %.2f s, coresrv "
                      "%.2f s" % (r + 1, name, total, rows[name][0][-1], unit, rows[name][1][-1], unit,
                                  cpu[name][0][-1], cpu[name][1][-1]), flush=True)
        print("medians of %d rounds, the README set-up beside Prosody:" % a.rounds)
        for name, (unit, total, kind, _, _) in loads.items():
            mo, mt = statistics.median(rows[name][0]), statistics.median(rows[name][1])
            print("  %-12s (%6d): gateway %10.3f %s, prosody %10.3f %s, ratio gateway/prosody %.2f (%s); "
                  "processor: gateway %.2f s, coresrv %.2f s" % (
                      name, total, mo, unit, mt, unit, mo / mt, kind, statistics.median(cpu[name][0]),
                      statistics.median(cpu[name][1])))
        run.stop()
        if run.sanitizer_reports():
            raise RuntimeError("sanitizer reports: %s" % run.sanitizer_reports())
    except Exception:
        for name in ("prosody.out", "prosody.err"):
            path = os.path.join(tmp.name, "prosody", name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    sys.stderr.write("--- %s\n%s\n" % (name, f.read()[-3000:].decode("utf-8", "replace")))
        if os.path.exists(run.log_path):
            sys.stderr.write("--- run command\n%s\n" % run.log()[-3000:])
        raise
    finally:
        if prosody:
            prosody.terminate()
            prosody.wait(10)
        run.stop()
        tmp.cleanup()


if __name__ == "__main__":
    main()
