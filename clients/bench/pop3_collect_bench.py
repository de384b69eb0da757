#!/usr/bin/env python3
"""POP3 collection: 1,000 messages of 10 KB in a Dovecot mailbox, collected into demo's mailbox on
the core-server stand-in by the gateway's POP3 collector (the core server's schedule, until the
remote mailbox is empty), and the same mailbox collected by getmail6 into a Maildir (read_all,
delete), each from a fresh copy of the mailbox, in the same run. Dovecot serves both without TLS
(getmail6 does not upgrade POP3 connections), so both do the same dialogue: USER, PASS, then RETR
and DELE for every message.

Usage: pop3_collect_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [messages]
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
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "testlib"))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402
import collect_testlib as lib  # noqa: E402
import dovecot_peer  # noqa: E402

USER, PASSWORD = "demo.ext", "Ext-Pass-7"


def time_gateway(folder, mail):
    dv = dovecot_peer.Dovecot(folder, tls=False)
    dv.start([(USER, PASSWORD, mail)])
    fixture = os.path.join(folder, "fixture.txt")
    with open(fixture, "w") as out:
        out.write(lib.seed_text(FIXTURE))
        out.write("\nextmail demo 127.0.0.1:%d|%s|%s|demo@ext.example|0|0|0\n" % (dv.port, USER, PASSWORD))
    stack = harness.Stack(folder, ZARUVEVU, WRITE_MG, CORESRV, fixture, error=RuntimeError)
    try:
        stack.start_core()
        stack.set_ports(("MGP Proxy", "SMTP", "IMAP4", "IMAP4/tls", "LDAP", "LDAP/tls", "FTP", "POP3", "POP3/tls"))
        stack.enable("POP3 collector")
        stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_POP3Cln = 1\n")

        def output():
            try:
                with open(os.path.join(stack.home, "ZaruVevu.LOG"), errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        stack.wait_for(lambda: "Connection to Rivorovovu established" in output(), 120, "the collector's link")
        start = time.monotonic()
        stack.set("gateway schedule")
        stack.wait_for(lambda: dv.count(USER) == 0, 3600, "the remote mailbox emptied")
        elapsed = time.monotonic() - start
        filed = stack.set("filed demo").count(":Bench\\x20")  # texts are line-safe
        return elapsed, filed
    finally:
        stack.stop()
        dv.stop()


def time_getmail(folder, mail):
    dv = dovecot_peer.Dovecot(folder, tls=False)
    dv.start([(USER, PASSWORD, mail)])
    try:
        # getmail delivers to a Maildir only as an ordinary user; as root it is run as nobody, in
        # a folder of nobody's (its own delivery as another user forks a threaded process, which
        # hangs now and then).
        home = os.path.join(folder, "getmail")
        out = os.path.join(home, "out")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(out, sub))
        rc = os.path.join(home, "getmailrc")
        with open(rc, "w") as f:
            f.write("[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = %d\nusername = %s\n"
                    "password = %s\n\n[destination]\ntype = Maildir\npath = %s/\n\n[options]\nread_all = true\n"
                    "delete = true\nverbose = 0\nmessage_log_verbose = false\n" % (dv.port, USER, PASSWORD, out))
        command = ["getmail", "--getmaildir", home, "--rcfile", rc]
        if os.getuid() == 0:
            import pwd
            nobody = pwd.getpwnam("nobody")
            os.chmod(folder, 0o755)
            for root, dirs, files in os.walk(home):
                for name in [root] + [os.path.join(root, x) for x in dirs + files]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
            command = ["setpriv", "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid), "--clear-groups"] + command
        start = time.monotonic()
        subprocess.check_call(command, stdout=subprocess.DEVNULL)
        elapsed = time.monotonic() - start
        got = len(os.listdir(os.path.join(out, "new")))
        if dv.count(USER) != 0:
            raise RuntimeError("getmail left %d messages" % dv.count(USER))
        return elapsed, got
    finally:
        dv.stop()


def main():
    if not dovecot_peer.installed() or not shutil.which("getmail"):
        raise SystemExit("needs dovecot-pop3d and getmail6 (scripts/setup.sh)")
    mail = lib.bench_messages(COUNT, SIZE)
    with tempfile.TemporaryDirectory(prefix="collect-bench-gw") as a, \
            tempfile.TemporaryDirectory(prefix="collect-bench-gm") as b:
        g_s, g_n = time_gateway(a, mail)
        m_s, m_n = time_getmail(b, mail)
    print("%d messages of %d bytes from Dovecot" % (COUNT, SIZE))
    print("%-10s %10s %10s %12s" % ("client", "seconds", "messages", "messages/s"))
    print("%-10s %10.2f %10d %12.1f" % ("gateway", g_s, g_n, g_n / g_s if g_s else 0))
    print("%-10s %10.2f %10d %12.1f" % ("getmail6", m_s, m_n, m_n / m_s if m_s else 0))
    print("ratio gateway/getmail6 (time): %.2f" % (g_s / m_s if m_s else 0))


if __name__ == "__main__":
    main()
