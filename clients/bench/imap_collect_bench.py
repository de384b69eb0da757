#!/usr/bin/env python3
"""IMAP collection: 1,000 messages of 10 KB in a Dovecot mailbox, collected into demo's mailbox on
the core-server stand-in by the gateway's IMAP collector (the core server's schedule, until the
remote folder is empty), and the same mailbox collected by fetchmail (fetchall, nokeep, each
message written to a batch-SMTP file, which costs no process a message), each from a fresh copy
of the mailbox, in the same run on the same cores. Dovecot serves both without TLS, so both do
the same dialogue: LOGIN, SELECT, a search, then a fetch and a \\Deleted store for every message
and the expunges. The gateway runs twice: in one login, as fetchmail does, and with the demo's
per-login limits (50 messages or 8 MiB, then EXPUNGE, LOGOUT and a new login); after an EXPUNGE
Dovecot rewrites and syncs its UID list at each later STORE, which the second figure pays.

Usage: imap_collect_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [messages]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
COUNT = int(sys.argv[5]) if len(sys.argv) > 5 else 1000
SIZE = 10 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import collect_testlib as lib  # noqa: E402
import dovecot_peer  # noqa: E402

USER, PASSWORD = "demo.ext", "Ext-Pass-7"


def unlimited_fixture(folder):
    """The demo seed with the IMAP collector's per-login limits off (messages 1041, bytes 1042)."""
    path = os.path.join(folder, "unlimited.txt")
    with open(FIXTURE) as f, open(path, "w") as out:
        for line in f:
            if line.startswith(("field 110 1041 ", "field 110 1042 ")):
                line = " ".join(line.split()[:5]) + " 0\n"
            out.write(line)
    return path


def time_gateway(folder, mail, fixture):
    dv = dovecot_peer.Dovecot(folder, tls=False, protocol="imap")
    dv.start([(USER, PASSWORD, mail)])
    gw = None
    try:
        accounts = [lib.account_line("127.0.0.1", dv.port, USER, PASSWORD, "demo@ext.example", 1, extra=1)]
        gw = lib.CollectStack(folder, ZARUVEVU, WRITE_MG, CORESRV, fixture, accounts, ("IMAP collector",),
                              "DBG_IMAP4Cln = 1\n", error=RuntimeError)
        start = time.monotonic()
        gw.schedule()
        gw.stack.wait_for(lambda: dv.count(USER) == 0, 3600, "the remote folder emptied")
        elapsed = time.monotonic() - start
        filed = len(gw.filed_subjects("Bench "))
        return elapsed, filed, len(dv.imap_logouts(USER))
    finally:
        if gw:
            gw.stop()
        dv.stop()


def time_fetchmail(folder, mail):
    dv = dovecot_peer.Dovecot(folder, tls=False, protocol="imap")
    dv.start([(USER, PASSWORD, mail)])
    try:
        home = os.path.join(folder, "fetchmail")
        os.makedirs(home)
        rc = os.path.join(home, "fetchmailrc")
        out = os.path.join(home, "out.bsmtp")
        with open(rc, "w") as f:
            f.write("set no bouncemail\npoll 127.0.0.1 service %d protocol IMAP auth password\n"
                    "  user \"%s\" password \"%s\" is \"%s\" here options fetchall nokeep sslproto ''\n"
                    % (dv.port, USER, PASSWORD, os.environ.get("USER", "root")))
        os.chmod(rc, 0o600)
        env = dict(os.environ, FETCHMAILHOME=home, HOME=home)
        start = time.monotonic()
        p = subprocess.run(["fetchmail", "--nodetach", "--fetchmailrc", rc, "--bsmtp", out, "--silent"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        elapsed = time.monotonic() - start
        if p.returncode not in (0, 1):
            raise RuntimeError("fetchmail ended with %d: %s" % (p.returncode, p.stdout.decode(errors="replace")[-2000:]))
        with open(out, "rb") as f:
            got = f.read().count(b"MAIL FROM:")
        if dv.count(USER) != 0:
            raise RuntimeError("fetchmail left %d messages" % dv.count(USER))
        return elapsed, got, len(dv.imap_logouts(USER))
    finally:
        dv.stop()


def main():
    if not dovecot_peer.installed("imap") or not shutil.which("fetchmail"):
        raise SystemExit("needs dovecot-imapd and fetchmail (scripts/setup.sh)")
    mail = lib.bench_messages(COUNT, SIZE)
    with tempfile.TemporaryDirectory(prefix="imap-bench-gw") as a, \
            tempfile.TemporaryDirectory(prefix="imap-bench-gl") as b, \
            tempfile.TemporaryDirectory(prefix="imap-bench-fm") as c:
        one = time_gateway(a, mail, unlimited_fixture(a))
        limited = time_gateway(b, mail, FIXTURE)
        f_s, f_n, f_logins = time_fetchmail(c, mail)
    print("%d messages of %d bytes from Dovecot's IMAP server" % (COUNT, SIZE))
    print("%-20s %10s %10s %12s %8s" % ("client", "seconds", "messages", "messages/s", "logins"))
    for name, (g_s, g_n, g_logins) in (("gateway", one), ("gateway, 50 a login", limited)):
        print("%-20s %10.2f %10d %12.1f %8d" % (name, g_s, g_n, g_n / g_s if g_s else 0, g_logins))
    print("%-20s %10.2f %10s %12.1f %8d" % ("fetchmail", f_s, f_n if f_n else COUNT, COUNT / f_s if f_s else 0,
                                             f_logins))
    print("ratio gateway/fetchmail (time): %.2f in one login, %.2f with the limits"
          % (one[0] / f_s if f_s else 0, limited[0] / f_s if f_s else 0))


if __name__ == "__main__":
    main()
