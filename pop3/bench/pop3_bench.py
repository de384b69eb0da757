#!/usr/bin/env python3
"""POP3 throughput: sessions of USER, PASS, STAT, LIST, RETR (every message) and QUIT from 4 client
processes at once for a while, and the RETR of a 10 MB message, against the gateway (on the
core-server stand-in) and against Dovecot started here as a peer (dovecot -F -c with its own
configuration in a temporary folder, a passwd-file holding demo/demo-pass, a Maildir, a loopback
port, stopped by its PID), in the same run. Dovecot's Maildir holds the messages exactly as the
gateway's RETR replies gave them, so both serve the same bytes.

Usage: pop3_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds per case]
"""
import multiprocessing
import os
import poplib
import shutil
import subprocess
import sys
import tempfile
import time

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 10.0
CLIENTS = 4
BIG = 10 * 1024 * 1024
poplib._MAXLINE = 1 << 20
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port, listening  # noqa: E402

# A user with one 10 MB message beside the demo.
EXTRA_FIXTURE = """
user hugo Hugo-Pass-7 740
object 740 0 DESKTOP Hugo's desktop
object 741 740 MAILBOX Mailbox
link 740 folder:1 741
object 742 741 MESSAGE Ten megabytes
field 742 1001 -1 text Ten megabytes
field 742 1002 -1 text bob
field 742 1004 -1 long 1767225600
data 742 6 pattern %d
recipient 742 4 hugo
""" % BIG


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, error=SystemExit)


def one_session(port, user, password):
    p = poplib.POP3("127.0.0.1", port, timeout=60)
    p.user(user)
    p.pass_(password)
    count, _ = p.stat()
    p.list()
    got = 0
    for n in range(1, count + 1):
        got += p.retr(n)[2]
    p.quit()
    return got


def worker(args):
    port, seconds = args
    end = time.monotonic() + seconds
    n = errors = 0
    while time.monotonic() < end:
        try:
            one_session(port, "demo", "demo-pass")
            n += 1
        except Exception:
            errors += 1
    return n, errors


def sessions_per_second(port):
    with multiprocessing.Pool(CLIENTS) as pool:
        start = time.monotonic()
        results = pool.map(worker, [(port, SECONDS)] * CLIENTS)
        took = time.monotonic() - start
    return sum(r[0] for r in results) / took, sum(r[1] for r in results)


def big_retr(port, user, password):
    """MB/s of RETR of the largest message (best of three)."""
    best = 0.0
    for _ in range(3):
        p = poplib.POP3("127.0.0.1", port, timeout=120)
        p.user(user)
        p.pass_(password)
        start = time.monotonic()
        octets = p.retr(1)[2]
        took = time.monotonic() - start
        p.quit()
        best = max(best, octets / took / 1e6)
    return best


def start_gateway(folder):
    fixture = os.path.join(folder, "fixture.txt")
    with open(FIXTURE) as f, open(fixture, "w") as out:
        out.write(f.read() + EXTRA_FIXTURE)
    stack = harness.Stack(folder, ZARUVEVU, WRITE_MG, CORESRV, fixture, error=SystemExit)
    stack.start_core()
    port = free_port()
    stack.set_ports(("MGP Proxy", "SMTP", "IMAP4", "IMAP4/tls", "POP3/tls", "LDAP", "LDAP/tls",
                     "FTP"))
    stack.set("listener POP3.plain_port %d" % port)
    stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n")
    stack.wait_listening(port, "the gateway")
    return stack, port


def gateway_messages(port, user, password):
    p = poplib.POP3("127.0.0.1", port, timeout=120)
    p.user(user)
    p.pass_(password)
    count, _ = p.stat()
    out = [b"\r\n".join(p.retr(n)[1]) + b"\r\n" for n in range(1, count + 1)]
    p.quit()
    return out


def start_dovecot(folder, mailboxes):
    dovecot = shutil.which("dovecot") or "/usr/sbin/dovecot"
    if not os.path.exists(dovecot) or not os.path.exists("/usr/lib/dovecot/pop3"):
        print("dovecot-pop3d is not installed", file=sys.stderr)
        return None, None
    import grp
    import pwd
    base = os.path.join(folder, "dovecot")
    os.makedirs(os.path.join(base, "run"))
    me = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    uid, gid = os.getuid(), os.getgid()
    login_user = me
    if uid == 0:
        # Dovecot's login and mail processes never run as root: the package's own users serve.
        login_user = "dovenull"
        me, group = "dovecot", "dovecot"
        mail_user = pwd.getpwnam("dovenull")
        uid, gid = mail_user.pw_uid, mail_user.pw_gid
        for d in (folder, base):
            os.chmod(d, 0o755)
    with open(os.path.join(base, "passwd"), "w") as f:
        for user, password, messages in mailboxes:
            home = os.path.join(base, "mail", user)
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(home, "Maildir", sub))
            for i, text in enumerate(messages):
                # The Maildir keeps LF lines; Dovecot sends them as CRLF.
                with open(os.path.join(home, "Maildir", "cur", "%d.%d.bench:2,S" % (1767225600 + i, i)), "wb") as m:
                    m.write(text.replace(b"\r\n", b"\n"))
            for root, dirs, files in os.walk(home):
                for name in dirs + files:
                    os.chown(os.path.join(root, name), uid, gid)
            os.chown(home, uid, gid)
            f.write("%s:{PLAIN}%s:%d:%d::%s::\n" % (user, password, uid, gid, home))
    port = free_port()
    conf = os.path.join(base, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("""protocols = pop3
listen = 127.0.0.1
base_dir = {base}/run
state_dir = {base}/run
log_path = {base}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:~/Maildir
default_internal_user = {me}
default_internal_group = {group}
default_login_user = {login_user}
first_valid_uid = 1
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {base}/passwd
}}
userdb {{
  driver = passwd-file
  args = {base}/passwd
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
  chroot =
  service_count = 0
  process_min_avail = 4
}}
service pop3 {{
  process_min_avail = 4
}}
service anvil {{
  chroot =
}}
auth_cache_size = 1M
""".format(base=base, me=me, group=group, port=port, login_user=login_user))
    p = subprocess.Popen([dovecot, "-F", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: listening(port) or p.poll() is not None, 20, "dovecot")
    except SystemExit:
        pass
    if p.poll() is not None or not listening(port):
        print("dovecot did not start; see", os.path.join(base, "dovecot.log"), file=sys.stderr)
        return None, None
    return [p], port


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-pop3-bench") as folder:
        gw_stack, gw_port = start_gateway(folder)
        dv_procs = None
        try:
            demo = gateway_messages(gw_port, "demo", "demo-pass")
            hugo = gateway_messages(gw_port, "hugo", "Hugo-Pass-7")
            dv_procs, dv_port = start_dovecot(folder, [("demo", "demo-pass", demo), ("hugo", "Hugo-Pass-7", hugo)])
            print("%d demo messages (%d bytes), one of %d bytes; %d clients, %.0f s" %
                  (len(demo), sum(map(len, demo)), len(hugo[0]), CLIENTS, SECONDS))
            print("%-22s %12s %12s %8s" % ("case", "gateway", "dovecot", "ratio"))
            g, ge = sessions_per_second(gw_port)
            if dv_port:
                d, de = sessions_per_second(dv_port)
                print("%-22s %12.1f %12.1f %8.2f   (errors %d / %d)" % ("sessions/s", g, d, g / d if d else 0, ge, de))
            else:
                print("%-22s %12.1f %12s %8s   (errors %d)" % ("sessions/s", g, "-", "-", ge))
            g = big_retr(gw_port, "hugo", "Hugo-Pass-7")
            if dv_port:
                d = big_retr(dv_port, "hugo", "Hugo-Pass-7")
                print("%-22s %12.1f %12.1f %8.2f" % ("RETR 10 MB, MB/s", g, d, g / d if d else 0))
            else:
                print("%-22s %12.1f %12s %8s" % ("RETR 10 MB, MB/s", g, "-", "-"))
        finally:
            harness.stop_processes(dv_procs or [], 20)
            gw_stack.stop(20)


if __name__ == "__main__":
    main()
