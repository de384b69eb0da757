#!/usr/bin/env python3
"""Log-ons per second through the login page's LOGON tag: each client (a thread with its own
kept-alive TLS connection) views the login page for a challenge (GET-AUTH-CHALLENGE), answers it
with demo's password (MD5 of the challenge and the password) and posts it back, where the page's
LOGON logs demo on at the core-server stand-in and answers the new session's key. Only log-ons that
came back with a key count. For comparison, the same clients log in through the login form with
the password itself (the form reader's login, which shares the pooled core-server login); a
LOGON's challenge login is never shared, so each one is a login of its own at the core server.
Prints both rates.

Usage: template_logon_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds] [clients]
"""
import hashlib
import os
import re
import sys
import tempfile
import threading
import time

import requests
import urllib3

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 10
CLIENTS = int(sys.argv[6]) if len(sys.argv) > 6 else 4
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

urllib3.disable_warnings()
HOST = "demo.example"
USER, PASSWORD = "demo", "demo-pass"
CHALLENGE = re.compile(r'name="challenge" id="challenge" value="(\[[0-9a-f]{8}-[0-9a-f]{8}\])"')
KEY = re.compile(r'<a id="continue" href="/Login([0-9A-F]{16})/"')


def logon(s, base):
    page = s.get(base + "/Login/", headers={"Host": HOST, "Accept": "text/html"}, verify=False, timeout=60)
    m = CHALLENGE.search(page.text)
    if not m:
        return False
    digest = hashlib.md5((m.group(1) + PASSWORD).encode()).hexdigest()
    r = s.post(base + "/Login", data={"logon": "1", "userid": USER, "challenge": m.group(1), "digest": digest},
               headers={"Host": HOST, "Accept": "text/html"}, verify=False, timeout=60)
    return bool(KEY.search(r.text))


def form_login(s, base):
    r = s.post(base + "/Login", data={"userid": USER, "password": PASSWORD}, headers={"Host": HOST},
               verify=False, allow_redirects=False, timeout=60)
    s.cookies.clear()
    return r.status_code in (301, 302)


def rate(step, base):
    counts, failures = [0] * CLIENTS, [0] * CLIENTS
    deadline = time.monotonic() + SECONDS

    def client(i):
        with requests.Session() as s:
            while time.monotonic() < deadline:
                if step(s, base):
                    counts[i] += 1
                else:
                    failures[i] += 1

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    return sum(counts) / elapsed, sum(counts), sum(failures)


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-logon-bench") as tmp:
        stack = harness.Stack(tmp, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
        try:
            # Loopback is spared strikes; the challenges of all clients fit the table.
            _, tls = stack.start_web(tls=True)
            base = "https://127.0.0.1:%d" % tls
            with requests.Session() as s:
                if not logon(s, base):
                    raise SystemExit("the login page's LOGON does not log demo on")
            per_second, done, failed = rate(logon, base)
            print("LOGON through the login page (challenge view + answer), %d clients, %.0f s: "
                  "%.1f log-ons/s (%d log-ons, %d refused)" % (CLIENTS, SECONDS, per_second, done, failed))
            per_second, done, failed = rate(form_login, base)
            print("login form with the password, %d clients, %.0f s: %.1f logins/s (%d logins, %d refused)" %
                  (CLIENTS, SECONDS, per_second, done, failed))
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
