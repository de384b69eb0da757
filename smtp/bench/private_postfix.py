"""A private Postfix for the SMTP benches: its own configuration, queue and data folders below a
temporary folder, its SMTP listener on a loopback port of its own, nothing in a chroot, run in the
foreground (no systemd) and stopped on leaving. Runs as root."""
import contextlib
import os
import re
import shutil
import subprocess

import gateway_harness as harness

# The settings every bench's instance shares; each bench adds its own (transport, relay host,
# limits).
COMMON = [
    "compatibility_level = 3.6",
    "command_directory = /usr/sbin",
    "daemon_directory = /usr/lib/postfix/sbin",
    "shlib_directory = /usr/lib/postfix",
    "mail_owner = postfix",
    "setgid_group = postdrop",
    "myhostname = bench.example",
    "mydestination =",
    "inet_interfaces = 127.0.0.1",
    "inet_protocols = ipv4",
    "mynetworks = 127.0.0.0/8",
    "smtpd_relay_restrictions = permit_mynetworks, reject",
    "alias_maps =",
    "alias_database =",
    "local_recipient_maps =",
    "maillog_file = /dev/stdout",
    "smtpd_tls_security_level = none",
    "in_flow_delay = 0",
]


@contextlib.contextmanager
def running(folder, port, settings):
    """Postfix listening on 127.0.0.1:port with COMMON and settings; yields the path of its log."""
    pf = os.path.join(folder, "postfix")
    etc, queue, data = (os.path.join(pf, d) for d in ("etc", "queue", "data"))
    for d in (etc, queue, data):
        os.makedirs(d)
    # Postfix's master runs as the mail owner for its data directory: the private folders on the
    # way there must let it through (a temporary folder is made for its owner alone).
    for d in (folder, pf):
        os.chmod(d, 0o755)
    with open(os.path.join(etc, "main.cf"), "w") as f:
        f.write("\n".join(COMMON + ["queue_directory = " + queue, "data_directory = " + data] + settings + [""]))
    with open("/etc/postfix/master.cf") as f:
        master = f.read()
    master = re.sub(r"(?m)^smtp(\s+)inet(\s+)n(\s+)-(\s+)y", "127.0.0.1:%d inet n - n" % port, master)
    master = re.sub(r"(?m)^([a-z0-9]+\s+(?:unix|inet|fifo|pass|unix-dgram)\s+[-ny]\s+[-ny]\s+)y(\s)", r"\1n\2", master)
    with open(os.path.join(etc, "master.cf"), "w") as f:
        f.write(master)
    shutil.chown(data, "postfix")
    subprocess.run(["postfix", "-c", etc, "set-permissions"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log_path = os.path.join(pf, "postfix.log")
    log = open(log_path, "wb")
    master_proc = subprocess.Popen(["postfix", "-c", etc, "start-fg"], stdout=log, stderr=subprocess.STDOUT)
    try:
        harness.wait_for(lambda: harness.listening(port), 60, "Postfix")
        yield log_path
    finally:
        subprocess.run(["postfix", "-c", etc, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        master_proc.wait(timeout=60)
        log.close()
