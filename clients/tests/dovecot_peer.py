"""Dovecot's POP3 or IMAP server in a temporary prefix, for the mail collectors' tests and
benchmarks: a password file of plain passwords (so that CRAM-MD5 works too), one Maildir per user,
STLS or STARTTLS offered with a certificate of its own (the collector upgrades before it logs in),
logins in clear refused until then; for IMAP also a port of TLS from the start.

Dovecot(folder, protocol="imap").start(users) -> Dovecot; users: [(name, password, [message
bytes, ...]), ...].
"""
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import time


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def imaps_address():
    """A loopback address (of 127.0.0.0/8) whose port 993 is free, for a server that takes TLS
    from the start where clients look for it; None when port 993 cannot be bound here."""
    import random
    rng = random.Random()
    for _ in range(50):
        address = "127.%d.%d.%d" % (rng.randrange(1, 255), rng.randrange(0, 256), rng.randrange(1, 255))
        with socket.socket() as s:
            try:
                s.bind((address, 993))
                return address
            except OSError:
                continue
    return None


def installed(protocol="pop3"):
    dovecot = shutil.which("dovecot") or "/usr/sbin/dovecot"
    return os.path.exists(dovecot) and os.path.exists("/usr/lib/dovecot/" + protocol)


class Dovecot:
    def __init__(self, folder, port=None, tls=True, protocol="pop3", mechanisms="plain", name="dovecot",
                 tls_address=None):
        """tls=False: no STLS or STARTTLS, logins in clear (for clients that cannot upgrade).
        protocol: "pop3" or "imap" (with TLS, its port tls_port takes TLS from the start; with
        tls_address that port is 993 on that address, see imaps_address).
        mechanisms: Dovecot's auth_mechanisms ("cram-md5" alone: no LOGIN, AUTH=CRAM-MD5 only).
        name: the prefix's folder, for two servers side by side."""
        self.tls = tls
        self.protocol = protocol
        self.mechanisms = mechanisms
        self.base = os.path.join(folder, name)
        self.port = port or _free_port()
        self.tls_address = tls_address or "127.0.0.1"
        self.tls_port = (993 if tls_address else _free_port()) if protocol == "imap" and tls else 0
        self.proc = None
        self.uid, self.gid = os.getuid(), os.getgid()
        self.me = pwd.getpwuid(self.uid).pw_name
        self.group = grp.getgrgid(self.gid).gr_name
        self.login_user = self.me
        if self.uid == 0:
            # Dovecot's login and mail processes never run as root: the package's own users serve.
            self.login_user = "dovenull"
            self.me, self.group = "dovecot", "dovecot"
            mail_user = pwd.getpwnam("dovenull")
            self.uid, self.gid = mail_user.pw_uid, mail_user.pw_gid
        self.users = {}

    def maildir(self, user):
        return os.path.join(self.base, "mail", user, "Maildir")

    def seed(self, user, messages, first=0):
        """Adds the messages (bytes, CRLF or LF lines) to the user's Maildir as new mail."""
        home = os.path.join(self.base, "mail", user)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(home, "Maildir", sub), exist_ok=True)
        for i, text in enumerate(messages):
            # The Maildir keeps LF lines; Dovecot sends them as CRLF.
            name = os.path.join(home, "Maildir", "new", "%d.M%dP%d.seed" % (1767225600 + first + i, first + i, os.getpid()))
            with open(name, "wb") as m:
                m.write(text.replace(b"\r\n", b"\n"))
        for root, dirs, files in os.walk(home):
            for name in dirs + files:
                os.chown(os.path.join(root, name), self.uid, self.gid)
        os.chown(home, self.uid, self.gid)

    def count(self, user):
        """Messages in the user's Maildir (new and cur)."""
        n = 0
        for sub in ("new", "cur"):
            d = os.path.join(self.maildir(user), sub)
            if os.path.isdir(d):
                n += len([f for f in os.listdir(d) if not f.startswith(".")])
        return n

    def log_text(self):
        try:
            with open(os.path.join(self.base, "dovecot.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def imap_logouts(self, user):
        """The "deleted=N expunged=N ... body_count=N" figures of the user's IMAP logouts so far,
        as dicts."""
        out = []
        for line in self.log_text().splitlines():
            if "imap(%s)" % user in line and "Disconnected" in line:
                out.append({k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line.split("Disconnected", 1)[1])})
        return out

    def open_sessions(self, user):
        """The user's sessions that logged in and have not logged their end yet: Dovecot writes
        the end of a session once the client is gone, which can be after the client has seen the
        answer to its LOGOUT or QUIT."""
        lines = self.log_text().splitlines()
        logins = sum(1 for line in lines if "%s-login: Info: Login: user=<%s>," % (self.protocol, user) in line)
        ends = sum(1 for line in lines if "%s(%s)" % (self.protocol, user) in line and "Disconnected" in line)
        return logins - ends

    def logouts(self, user):
        """The "retr=N/..., del=N/..." figures of the user's POP3 logouts so far."""
        out = []
        for line in self.log_text().splitlines():
            if "pop3(%s)" % user in line and "Disconnected" in line:
                m = re.search(r"retr=(\d+)/\d+, del=(\d+)/(\d+)", line)
                if m:
                    out.append(tuple(int(x) for x in m.groups()))
        return out

    def start(self, users):
        os.makedirs(os.path.join(self.base, "run"), exist_ok=True)
        if self.uid != os.getuid():
            for d in (os.path.dirname(self.base), self.base):
                os.chmod(d, 0o755)
        cert = os.path.join(self.base, "cert.pem")
        subprocess.check_call(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                               "/CN=localhost", "-keyout", cert, "-out", cert], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        os.chmod(cert, 0o644)
        with open(os.path.join(self.base, "passwd"), "w") as f:
            for user, password, messages in users:
                self.seed(user, messages)
                f.write("%s:{PLAIN}%s:%d:%d::%s::\n" % (user, password, self.uid, self.gid,
                                                        os.path.join(self.base, "mail", user)))
        ssl = ("ssl = yes\nssl_cert = <%s\nssl_key = <%s\ndisable_plaintext_auth = yes" % (cert, cert) if self.tls
               else "ssl = no\ndisable_plaintext_auth = no")
        conf = os.path.join(self.base, "dovecot.conf")
        if self.protocol == "imap":
            listeners = """service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    address = {tls_address}
    port = {tls_port}
{imaps_ssl}  }}
}}""".format(port=self.port, tls_address=self.tls_address, tls_port=self.tls_port,
             imaps_ssl="    ssl = yes\n" if self.tls_port else "")
        else:
            listeners = """service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}""".format(port=self.port)
        with open(conf, "w") as f:
            f.write("""protocols = {protocol}
listen = 127.0.0.1
base_dir = {base}/run
state_dir = {base}/run
log_path = {base}/dovecot.log
{ssl}
auth_mechanisms = {mechanisms}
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
{listeners}
service anvil {{
  chroot =
}}
service stats {{
  chroot =
}}
""".format(protocol=self.protocol, base=self.base, ssl=ssl, mechanisms=self.mechanisms, me=self.me,
           group=self.group, login_user=self.login_user, listeners=listeners))
        dovecot = shutil.which("dovecot") or "/usr/sbin/dovecot"
        with open(os.path.join(self.base, "stderr.txt"), "wb") as err:
            self.proc = subprocess.Popen([dovecot, "-F", "-c", conf], stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("dovecot ended: " + open(os.path.join(self.base, "stderr.txt")).read())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    if s.recv(100).startswith((b"+OK", b"* OK")):
                        return self
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("dovecot did not answer on port %d" % self.port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
