#!/usr/bin/env python3
"""Logins per second over IMAP4: LOGIN, AUTHENTICATE CRAM-MD5 and STARTTLS followed by LOGIN, each
from 4 client processes at once, against the gateway (on the core-server stand-in) and against
Dovecot started here as a peer (dovecot -F -c with its own configuration in a temporary folder, a
passwd-file holding demo/demo-pass, loopback ports), in the same run. Each login is a whole
connection: greeting, login, LOGOUT.

Usage: login_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [seconds per case]
"""
import imaplib
import multiprocessing
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
CLIENTS = 4
imaplib.Commands["CHECK"] = ("AUTH", "SELECTED")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port, listening  # noqa: E402


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, error=SystemExit)


def one_login(port, mode):
    m = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    if mode == "starttls":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        m.starttls(ssl_context=ctx)
    if mode == "cram-md5":
        typ, _ = m.login_cram_md5("demo", "demo-pass")
    else:
        typ, _ = m.login("demo", "demo-pass")
    if typ != "OK":
        raise RuntimeError("login failed")
    m.logout()


def worker(args):
    port, mode, seconds = args
    end = time.monotonic() + seconds
    n = errors = 0
    while time.monotonic() < end:
        try:
            one_login(port, mode)
            n += 1
        except Exception:
            errors += 1
    return n, errors


def measure(port, mode):
    with multiprocessing.Pool(CLIENTS) as pool:
        start = time.monotonic()
        results = pool.map(worker, [(port, mode, SECONDS)] * CLIENTS)
        took = time.monotonic() - start
    done = sum(r[0] for r in results)
    errors = sum(r[1] for r in results)
    return done / took, errors


def start_gateway(folder):
    stack = harness.Stack(folder, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, error=SystemExit)
    stack.start_core()
    port = free_port()
    stack.set_ports(("MGP Proxy", "SMTP", "POP3", "POP3/tls", "LDAP", "LDAP/tls", "FTP",
                     "IMAP4/tls"))
    stack.set("listener IMAP4.plain_port %d" % port)
    stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\n")
    stack.wait_listening(port, "the gateway")
    return stack, port


def start_dovecot(folder):
    dovecot = shutil.which("dovecot") or "/usr/sbin/dovecot"
    if not os.path.exists(dovecot):
        return None, None
    base = os.path.join(folder, "dovecot")
    os.makedirs(os.path.join(base, "run"))
    os.makedirs(os.path.join(base, "mail"))
    cert = os.path.join(base, "cert.pem")
    subprocess.check_call(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=localhost", "-keyout", cert, "-out", cert], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    import pwd
    import grp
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
        os.chown(os.path.join(base, "mail"), uid, gid)
    with open(os.path.join(base, "passwd"), "w") as f:
        f.write("demo:{PLAIN}demo-pass:%d:%d::%s::\n" % (uid, gid, os.path.join(base, "mail")))
    port = free_port()
    conf = os.path.join(base, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("""protocols = imap
listen = 127.0.0.1
base_dir = {base}/run
state_dir = {base}/run
log_path = {base}/dovecot.log
ssl = yes
ssl_cert = <{cert}
ssl_key = <{cert}
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5
mail_location = maildir:{base}/mail/%u
default_internal_user = {me}
default_internal_group = {group}
default_login_user = {login_user}
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {base}/passwd
}}
userdb {{
  driver = passwd-file
  args = {base}/passwd
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
# Dovecot's high-performance login mode: long-lived login processes, no fork per connection.
service imap-login {{
  chroot =
  service_count = 0
  process_min_avail = 4
}}
service imap {{
  process_min_avail = 4
}}
auth_cache_size = 1M
""".format(base=base, cert=cert, me=me, group=group, port=port, login_user=login_user))
    p = subprocess.Popen([dovecot, "-F", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: listening(port) or p.poll() is not None, 20, "dovecot")
    except SystemExit:
        pass
    if p.poll() is not None or not listening(port):
        print("dovecot did not start; see", os.path.join(base, "dovecot.log"), file=sys.stderr)
        return None, None
    return [p], port


def stop(procs):
    harness.stop_processes(procs or [], 20)


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-imap4-bench") as folder:
        gw_stack, gw_port = start_gateway(folder)
        dv_procs, dv_port = start_dovecot(folder)
        try:
            print("%-10s %14s %14s %8s" % ("mode", "gateway/s", "dovecot/s", "ratio"))
            for mode in ("login", "cram-md5", "starttls"):
                g, ge = measure(gw_port, mode)
                if dv_port:
                    d, de = measure(dv_port, mode)
                    print("%-10s %14.1f %14.1f %8.2f   (errors %d / %d)" % (mode, g, d, g / d if d else 0, ge, de))
                else:
                    print("%-10s %14.1f %14s %8s   (errors %d)" % (mode, g, "-", "-", ge))
        finally:
            stop(dv_procs)
            gw_stack.stop(20)


if __name__ == "__main__":
    main()
