"""What the outbound HTTP client's script tests share: running httpcln_fetch and reading its
rows, waiting for a server's port, and a small certificate authority made with openssl."""
import base64
import hashlib
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
from gateway_harness import free_port  # noqa: E402

FETCH = None  # the httpcln_fetch program, set by the script

ROW = re.compile(r"REQUEST (\d+) result=(-?\d+) status=(-?\d+) secure=(\d) bytes=(\d+) sha256=(\w*) history=(\S*) url=(.*)")


def fetch(*args, timeout=120):
    """Runs the command; its request rows (dicts), its connection count and the run's status."""
    p = subprocess.run([FETCH, *args], capture_output=True, text=True, timeout=timeout)
    rows = []
    for line in p.stdout.splitlines():
        m = ROW.match(line)
        if m:
            rows.append({"id": int(m.group(1)), "result": int(m.group(2)), "status": int(m.group(3)),
                         "secure": m.group(4) == "1", "bytes": int(m.group(5)), "sha256": m.group(6),
                         "history": [int(s) for s in m.group(7).split(",") if s], "url": m.group(8)})
    conns = re.search(r"^CONNECTIONS (\d+)$", p.stdout, re.M)
    run = re.search(r"^RUN (-?\d+) seconds=([\d.]+)$", p.stdout, re.M)
    if not run:
        raise AssertionError("no RUN line: %r %r" % (p.stdout[-2000:], p.stderr[-2000:]))
    return rows, int(conns.group(1)), int(run.group(1))


def wait_listening(port, what, limit=20):
    end = time.time() + limit
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s does not listen on %d" % (what, port))


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_pki(d):
    """A CA, a server certificate for 127.0.0.1 and localhost, and one for another name."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA", cwd=d)
    for name, san in (("server", "IP:127.0.0.1,DNS:localhost"), ("wrong", "DNS:other.example")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
                "-out", name + ".csr", "-subj", "/CN=" + san.split(",")[0].split(":")[1], cwd=d)
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                name + ".pem", "-days", "2", "-extfile", name + ".ext", cwd=d)




def start_apache(d, realm="Gateway Test"):
    """apache2 in the prefix d: /basic (Basic) and /digest (Digest, MD5, qop auth) for demo with
    the password demo-pass, /open for anyone, on a plain and a TLS port (a certificate of make_pki
    for 127.0.0.1); the process and the two ports."""
    make_pki(d)
    for sub in ("html/basic", "html/digest", "html/open", "logs", "run"):
        os.makedirs(os.path.join(d, sub))
    for sub in ("basic", "digest", "open"):
        with open(os.path.join(d, "html", sub, "page.txt"), "w") as f:
            f.write("behind %s\n" % sub)
    with open(os.path.join(d, "passwd"), "w") as f:
        f.write("demo:{SHA}%s\n" % base64.b64encode(hashlib.sha1(b"demo-pass").digest()).decode())
    with open(os.path.join(d, "digest"), "w") as f:
        f.write("demo:%s:%s\n" % (realm, hashlib.md5(("demo:%s:demo-pass" % realm).encode()).hexdigest()))
    for root, dirs, files in os.walk(d):
        os.chmod(root, 0o755)
        for n in files:
            os.chmod(os.path.join(root, n), 0o644)
    plain = free_port()
    tls = free_port((plain,))
    mods = "/usr/lib/apache2/modules"
    modules = ["mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic", "auth_digest", "ssl",
               "socache_shmcb"]
    conf = os.path.join(d, "apache2.conf")
    with open(conf, "w") as f:
        for m in modules:
            f.write("LoadModule %s_module %s/mod_%s.so\n" % (m, mods, m))
        if os.geteuid() == 0:
            f.write("User www-data\nGroup www-data\n")
        f.write("""ServerRoot "%(d)s"
ServerName localhost
PidFile %(d)s/run/apache2.pid
ErrorLog %(d)s/logs/error.log
LogLevel warn
Mutex file:%(d)s/run
DefaultRuntimeDir %(d)s/run
Listen 127.0.0.1:%(plain)d
Listen 127.0.0.1:%(tls)d
DocumentRoot "%(d)s/html"
KeepAlive On
MaxKeepAliveRequests 0
<Directory "%(d)s/html/basic">
  AuthType Basic
  AuthName "%(realm)s"
  AuthBasicProvider file
  AuthUserFile "%(d)s/passwd"
  Require valid-user
</Directory>
<Directory "%(d)s/html/digest">
  AuthType Digest
  AuthName "%(realm)s"
  AuthDigestProvider file
  AuthUserFile "%(d)s/digest"
  AuthDigestQop auth
  AuthDigestAlgorithm MD5
  Require valid-user
</Directory>
<VirtualHost 127.0.0.1:%(tls)d>
  SSLEngine on
  SSLCertificateFile "%(d)s/server.pem"
  SSLCertificateKeyFile "%(d)s/server.key"
</VirtualHost>
""" % {"d": d, "plain": plain, "tls": tls, "realm": realm})
    proc = subprocess.Popen(["apache2", "-f", conf, "-DFOREGROUND"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_listening(plain, "apache2")
        wait_listening(tls, "apache2")
    except RuntimeError:
        proc.kill()
        raise RuntimeError("apache2 did not start: %s" % proc.stderr.read().decode(errors="replace"))
    return proc, plain, tls
