"""The peer of the WebDAV benches: Apache's mod_dav_fs started in its own prefix and configuration in
a temporary folder, on a loopback port, with TLS on a certificate made there, over a folder "many"
of empty files; stopped by its PID. The peer of the CalDAV and CardDAV benches: radicale over TLS
with demo's calendar and address book. Also what the benches share: the servers pinned to their
cores and one request on its own TLS connection."""
import argparse
import base64
import os
import socket
import ssl
import subprocess
import time

from gateway_harness import free_port


def arguments(doc, rounds, extra=None):
    """The command line every WebDAV bench takes (the gateway, its settings writer, the core server
    and the fixture; --rounds and --cores), with extra(parser) adding a bench's own; the parsed
    arguments and the cores of the servers and of the client (the servers' taken from the end of
    the cores this process may use)."""
    p = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    for name in ("zaruvevu", "write_mg", "coresrv", "fixture"):
        p.add_argument(name)
    p.add_argument("--rounds", type=int, default=rounds)
    p.add_argument("--cores", type=int, default=2, help="cores of the servers")
    if extra:
        extra(p)
    args = p.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    if args.cores < 1 or args.cores >= len(cpus):
        raise SystemExit("--cores must leave the client at least one of %d cores" % len(cpus))
    return args, cpus[-args.cores:], cpus[:-args.cores]


def on_cores(cpus, start):
    """Runs start() pinned to cpus, so that what it starts stays there."""
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        return start()
    finally:
        os.sched_setaffinity(0, mine)


def start_apache(tmp, files, cores, port=0):
    """Apache with mod_dav_fs over htdocs/many holding files empty files: its port, its PID and
    its document root."""
    root = os.path.join(tmp, "apache")
    folder = os.path.join(root, "htdocs", "many")
    os.makedirs(folder)
    for i in range(1, files + 1):
        open(os.path.join(folder, "file-%05d.txt" % i), "w").close()
    locks = os.path.join(root, "locks")
    os.makedirs(locks)
    os.chmod(locks, 0o777)
    for d in (tmp, root, os.path.join(root, "htdocs"), folder):
        os.chmod(d, 0o777 if d == folder or d.endswith("htdocs") else 0o755)
    cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-keyout", key, "-out", cert], check=True, capture_output=True)
    port = port or free_port()
    modules = "/usr/lib/apache2/modules"
    user = "nobody" if os.getuid() == 0 else str(os.getuid())
    group = "nogroup" if os.getuid() == 0 else str(os.getgid())
    conf = os.path.join(root, "httpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "ServerRoot %s" % root, "PidFile %s/httpd.pid" % root, "ErrorLog %s/error.log" % root,
            "Listen 127.0.0.1:%d" % port, "ServerName localhost",
            "User %s" % (user if os.getuid() == 0 else "#" + user),
            "Group %s" % (group if os.getuid() == 0 else "#" + group),
            *("LoadModule %s_module %s/mod_%s.so" % (m, modules, m) for m in
              ("mpm_event", "authz_core", "dav", "dav_fs", "ssl", "mime", "dir")),
            "StartServers 1", "ServerLimit %d" % cores, "ThreadsPerChild 16", "MaxRequestWorkers %d" % (16 * cores),
            "TypesConfig /etc/mime.types", "LimitRequestBody 0",
            "DAVLockDB %s/davlock" % locks,
            "SSLEngine on", "SSLCertificateFile %s" % cert, "SSLCertificateKeyFile %s" % key,
            "DocumentRoot %s/htdocs" % root,
            "<Directory %s/htdocs>" % root, "  Dav On", "  Require all granted", "</Directory>", ""]))
    subprocess.run(["/usr/sbin/apache2", "-f", conf, "-k", "start"], check=True,
                   env=dict(os.environ, APACHE_RUN_DIR=root, APACHE_LOCK_DIR=locks, APACHE_LOG_DIR=root))
    pidfile = os.path.join(root, "httpd.pid")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(pidfile):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port, int(open(pidfile).read().strip()), os.path.join(root, "htdocs")
            except OSError:
                pass
        time.sleep(0.1)
    raise SystemExit("apache did not start: " + open(os.path.join(root, "error.log")).read())


def tls_socket(port, host):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=300), server_hostname=host)


def basic(auth):
    return "Authorization: Basic %s\r\n" % base64.b64encode(auth.encode()).decode() if auth else ""


def https(port):
    """A connection to a loopback TLS port whose certificate is not checked."""
    import http.client
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection("127.0.0.1", port, timeout=600, context=ctx)


def start_radicale(tmp):
    """radicale over TLS on a loopback port, taking any password, with a calendar (/demo/calendar/)
    and an address book (/demo/contacts/) of user demo: its port and process."""
    cert, key = os.path.join(tmp, "radicale-cert.pem"), os.path.join(tmp, "radicale-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-keyout", key, "-out", cert], check=True, capture_output=True)
    port = free_port()
    config = os.path.join(tmp, "radicale.conf")
    with open(config, "w") as f:
        f.write("[server]\nhosts = 127.0.0.1:%d\nssl = True\ncertificate = %s\nkey = %s\n[auth]\ntype = none\n"
                "[storage]\nfilesystem_folder = %s\n[logging]\nlevel = warning\n"
                % (port, cert, key, os.path.join(tmp, "radicale-store")))
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "radicale", "--config", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("radicale did not start")
            time.sleep(0.1)
    try:
        conn = https(port)
        for method, path, body in (
                ("MKCALENDAR", "/demo/calendar/", None),
                ("MKCOL", "/demo/contacts/",
                 "<?xml version='1.0'?><D:mkcol xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:carddav'><D:set><D:prop>"
                 "<D:resourcetype><D:collection/><C:addressbook/></D:resourcetype></D:prop></D:set></D:mkcol>")):
            # radicale makes a user's own collection on the first request that names the user.
            conn.request(method, path, body, {"Host": "localhost", "Content-Type": "application/xml",
                                              "Authorization": "Basic " + base64.b64encode(b"demo:demo-pass").decode()})
            r = conn.getresponse()
            r.read()
            if r.status != 201:
                raise SystemExit("radicale answered %s with %d" % (method, r.status))
        conn.close()
    except BaseException:
        proc.terminate()
        proc.wait(timeout=30)
        raise
    return port, proc
