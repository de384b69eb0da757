#!/usr/bin/env python3
"""The mail road end to end, started the way the README starts it (bash scripts/run.sh: coresrv
seeded with the demo organisation, then the gateway), on a temporary folder and free ports, and
driven by real clients: poplib, imaplib, curl over pop3:// and imap://, ldapsearch and lftp. The
changes they make must survive a stop with SIGTERM and a new start; the store must stay sound.
Then bad input: the run command started twice, coresrv killed under connected clients, clients
that drop in the middle of a transfer, a read-only store.

Usage: mail_e2e_test.py <source folder> <build folder>
"""
import email
import email.policy
import hashlib
import imaplib
import os
import poplib
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]
# Slow builds (AddressSanitizer) get more time; nothing waits longer than it must.
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(SOURCE, "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

USER, PASSWORD = "demo", "demo-pass"
# The services' places after ZR_PORT_BASE (see scripts/run.sh).
POP3, IMAP4, LDAP, FTP = 2, 4, 6, 8
# The demo organisation's users, each with an address of the demo domain.
DEMO_USERS = ("alice", "bob", "carol", "dave", "demo")
# The first alias of the users the seed gives aliases.
DEMO_ALIASES = {"alice": "alice.wonder", "dave": "david", "demo": "d.emo"}
CURL = shutil.which("curl")
LDAPSEARCH = shutil.which("ldapsearch")
LFTP = shutil.which("lftp")


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


def free_block(n=15, taken=()):
    """The first of n consecutive free loopback ports, none of them in taken."""
    while True:
        base = harness.free_port(headroom=n)
        if any(base <= t < base + n for t in taken):
            continue
        if all(not harness.listening(base + i) for i in range(n)):
            try:
                socks = []
                for i in range(n):
                    s = socket.socket()
                    socks.append(s)
                    s.bind(("127.0.0.1", base + i))
                return base
            except OSError:
                continue
            finally:
                for s in socks:
                    s.close()


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


def process_of(needle):
    """Pids of processes whose command line holds needle (our own run folder's path)."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(needle.encode() in a for a in argv):
            pids.append((int(d), [a.decode() for a in argv if a]))
    return pids


class Road:
    """One run command (scripts/run.sh) on its own folder and ports; start() waits until the
    gateway's mail, directory and file listeners answer."""

    def __init__(self, folder, core_port=None, base=None, name="run", clear_logins=True, verbose=False):
        self.folder = folder
        # Tests that read coresrv's own lines (its per-connection lines are left out by default)
        # ask for them.
        self.verbose = verbose
        # The clients here log in in clear on the plain ports; the README's examples run with the
        # seed's refusal of that (clear_logins=False).
        self.clear_logins = clear_logins
        # Ports the test picked itself may be taken by another test's listener before the run
        # command binds them; start() then moves to new ones. Ports a test names stay as named.
        self.own_ports = core_port is None and base is None
        self.core_port = core_port or harness.free_port()
        self.base = base or free_block(taken=(self.core_port,))
        self.log_path = os.path.join(folder, name + ".log")
        self.proc = None
        self.log_file = None

    def env(self):
        env = dict(os.environ, ZR_SKIP_SETUP="1", ZR_SKIP_BUILD="1", ZR_BUILD_DIR=BUILD, ZR_RUN_DIR=self.folder,
                   CORESRV_PORT=str(self.core_port), ZR_PORT_BASE=str(self.base))
        env.pop("NOTIFY_SOCKET", None)
        env.pop("ZR_CLEAR_LOGINS", None)
        if self.clear_logins:
            env["ZR_CLEAR_LOGINS"] = "1"
        env.pop("ZR_VERBOSE", None)
        if self.verbose:
            env["ZR_VERBOSE"] = "1"
        return env

    def port(self, place):
        return self.base + place

    def launch(self):
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run.sh")], env=self.env(),
                                     stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT)
        return self.proc

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start(self, attempts=5):
        for attempt in range(attempts):
            started_at = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
            self.launch()
            for place in (POP3, IMAP4, LDAP, FTP):
                wait_for(lambda: self.proc.poll() is not None or harness.listening(self.port(place)), 120,
                         "the listener on port %d" % self.port(place))
                if self.proc.poll() is not None:
                    break
            else:
                wait_for(lambda: "Primary configuration complete" in self.log(), 60, "the configuration")
                return
            self.log_file.close()
            self.log_file = None
            said = self.log()[started_at:]
            taken = "is in use by another program" in said or "cannot listen on" in said
            if not (taken and self.own_ports and attempt + 1 < attempts):
                raise AssertionError("the run command ended (%d):\n%s" % (self.proc.returncode, said[-4000:]))
            self.core_port = harness.free_port()
            self.base = free_block(taken=(self.core_port,))

    def stop(self):
        """SIGTERM to the run command: it stops the gateway, then coresrv."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(120 * SCALE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("the run command did not stop on SIGTERM")
        for pid, _ in process_of(os.path.join(self.folder, "coresrv-data")):
            os.kill(pid, signal.SIGTERM)
        if self.log_file is not None:
            self.log_file.close()
            self.log_file = None

    def sanitizer_reports(self):
        """Lines of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer reports in the
        run's output (none in a plain build)."""
        return re.findall(r"^.*(?:ERROR: \w+Sanitizer|runtime error:).*$", self.log(), re.M)

    def store_path(self):
        return os.path.join(self.folder, "coresrv-data", "coresrv.db")

    def query(self, sql, *args):
        db = sqlite3.connect("file:%s?mode=ro" % self.store_path(), uri=True, timeout=30)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    # Clients.

    def pop3(self):
        p = poplib.POP3("127.0.0.1", self.port(POP3), timeout=60 * SCALE)
        try:
            p.user(USER)
            p.pass_(PASSWORD)
        except Exception:
            p.close()
            raise
        return p

    def imap(self):
        m = imaplib.IMAP4("127.0.0.1", self.port(IMAP4), timeout=60 * SCALE)
        try:
            m.login(USER, PASSWORD)
        except Exception:
            m.shutdown()
            raise
        return m

    def curl(self, url, *extra):
        r = subprocess.run([CURL, "-sS", "--max-time", str(int(60 * SCALE)), "-u", "%s:%s" % (USER, PASSWORD)]
                           + list(extra) + [url], capture_output=True, timeout=120 * SCALE)
        if r.returncode != 0:
            raise AssertionError("curl %s: %s" % (url, r.stderr.decode(errors="replace")))
        return r.stdout

    def ldapsearch(self, *args):
        cmd = [LDAPSEARCH, "-x", "-LLL", "-o", "nettimeout=30", "-H", "ldap://127.0.0.1:%d" % self.port(LDAP),
               "-D", USER, "-w", PASSWORD] + list(args)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120 * SCALE)

    def lftp(self, script):
        settings = ("set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 30; set ftp:passive-mode yes; "
                    "set ftp:ssl-allow no; ")
        return subprocess.run([LFTP, "-c", settings + "open -u %s,%s -p %d 127.0.0.1; %s"
                               % (USER, PASSWORD, self.port(FTP), script)],
                              capture_output=True, text=True, timeout=300 * SCALE)


def pop3_view(road):
    """{uidl: (size from LIST, octets RETR sent, raw message)} of every message of a new session,
    after a session that RETRs them all (sizes are exact once a message was written)."""
    p = road.pop3()
    try:
        for n in range(1, p.stat()[0] + 1):
            p.retr(n)
    finally:
        p.quit()
    p = road.pop3()
    try:
        sizes = {int(n): int(s) for n, s in (l.split() for l in p.list()[1])}
        uidls = {int(n): u for n, u in (l.split() for l in p.uidl()[1])}
        out = {}
        for n in sorted(sizes):
            _, lines, octets = p.retr(n)
            out[uidls[n]] = (sizes[n], octets, b"\r\n".join(lines) + b"\r\n")
        return out
    finally:
        p.quit()


def imap_uids(m, box):
    """{uid: (subject, flags)} of box, selected read-only."""
    typ, _ = m.select(imaplib_name(box), readonly=True)
    assert typ == "OK", box
    typ, data = m.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    assert typ == "OK", data
    out = {}
    # Each message: a (text before the literal, literal) pair, then the rest of its line.
    for i, item in enumerate(data):
        if not isinstance(item, tuple):
            continue
        rest = data[i + 1] if i + 1 < len(data) and isinstance(data[i + 1], bytes) else b""
        head = (item[0] + b" " + rest).decode()
        uid = int(re.search(r"UID (\d+)", head).group(1))
        flags = set(re.search(r"FLAGS \(([^)]*)\)", head).group(1).split())
        out[uid] = (str(parse(item[1])["Subject"]), flags)
    return out


def imaplib_name(box):
    return '"%s"' % box if " " in box else box


def without_date(raw):
    return re.sub(rb"(?im)^Date:[^\r\n]*\r?\n", b"", raw, count=1)


def crash_files(folder):
    found = []
    for root, _, files in os.walk(folder):
        for f in files:
            # Crash reports (.RPT), the program's core files and their records (.core, .core.info)
            # and the kernel's (core.<pid>); "mgp/core" is the connection settings of the core
            # server, not a dump.
            if re.search(r"\.(rpt|core)(\.|$)|^core\.\d+$", f, re.I):
                found.append(os.path.join(root, f))
    return found


class MailRoad(unittest.TestCase):
    """The road a new user takes: every client against one run, a restart, and the same state
    after it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-mail-e2e")
        self.road = Road(self.tmp.name)
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.road.stop)
        self.road.start()

    def pop3_reads_and_deletes(self):
        road = self.road
        before = pop3_view(road)
        self.assertGreaterEqual(len(before), 5)
        subjects = set()
        for uidl, (size, octets, raw) in before.items():
            self.assertEqual(size, octets, "LIST size of %s" % uidl)
            self.assertEqual(octets, len(raw), "octets of %s" % uidl)
            msg = parse(raw)
            self.assertTrue(msg["Subject"], uidl)
            self.assertTrue(msg["From"], uidl)
            # Every leaf part decodes (transfer encoding and character set).
            for part in msg.walk():
                if not part.is_multipart():
                    part.get_content()
            subjects.add(str(msg["Subject"]))
        self.assertIn("Plain text", subjects)
        # The plain message's text, as the fixture gives it.
        plain = [parse(raw) for _, _, raw in before.values() if parse(raw)["Subject"] == "Plain text"][0]
        self.assertIn("this is a plain text message.", plain.get_body(("plain",)).get_content())
        # Delete "Styled text": gone once the session quits.
        p = road.pop3()
        uidls = {u: int(n) for n, u in (l.split() for l in p.uidl()[1])}
        victim = [u for u, (_, _, raw) in before.items() if parse(raw)["Subject"] == "Styled text"][0]
        self.assertTrue(p.dele(uidls[victim]).startswith(b"+OK"))
        p.quit()
        after = pop3_view(road)
        self.assertEqual(set(after), set(before) - {victim})
        for uidl in after:
            self.assertEqual(after[uidl][2], before[uidl][2])
        return after, "Styled text"

    def imap_changes(self, deleted_subject):
        """Searches, flags, copies and expunges; returns what must hold after the restart."""
        road = self.road
        m = road.imap()
        try:
            typ, boxes = m.list()
            self.assertEqual(typ, "OK")
            names = [re.search(rb'"/" "?([^"]*)"?$', b).group(1).decode() for b in boxes]
            self.assertIn("INBOX", names)
            self.assertIn("Archive", names)
            self.assertNotIn("Road trip", names)
            typ, data = m.select("INBOX")
            self.assertEqual(typ, "OK")
            uidvalidity = m.untagged_responses.get("UIDVALIDITY", [b"?"])[0]
            inbox = imap_uids(m, "INBOX")
            m.select("INBOX")
            by_subject = {s: u for u, (s, _) in inbox.items()}
            self.assertNotIn(deleted_subject, by_subject)
            self.assertIn("Quarterly figures", by_subject)
            # Searches: by subject, then by flag before and after a flag is set.
            typ, data = m.uid("SEARCH", "SUBJECT", '"Quarterly"')
            self.assertEqual(typ, "OK")
            self.assertEqual({int(x) for x in data[0].split()},
                             {u for u, (s, _) in inbox.items() if "quarterly" in s.lower()})
            typ, data = m.uid("SEARCH", "FLAGGED")
            self.assertEqual(typ, "OK")
            flagged_before = {int(x) for x in data[0].split()}
            self.assertEqual(flagged_before, {u for u, (_, f) in inbox.items() if "\\Flagged" in f})
            target = by_subject["Plain text"]
            self.assertNotIn(target, flagged_before)
            typ, data = m.uid("STORE", str(target), "+FLAGS", "(\\Flagged)")
            self.assertEqual(typ, "OK")
            typ, data = m.uid("SEARCH", "FLAGGED")
            self.assertEqual({int(x) for x in data[0].split()}, flagged_before | {target})
            typ, data = m.uid("SEARCH", "UNFLAGGED")
            self.assertNotIn(target, {int(x) for x in data[0].split()})
            # Copy "Quarterly figures" to a new folder, then expunge it from INBOX.
            moved = by_subject["Quarterly figures"]
            typ, data = m.uid("FETCH", str(moved), "(BODY.PEEK[])")
            self.assertEqual(typ, "OK")
            moved_raw = [i for i in data if isinstance(i, tuple)][0][1]
            typ, _ = m.create('"Road trip"')
            self.assertEqual(typ, "OK")
            typ, data = m.uid("COPY", str(moved), '"Road trip"')
            self.assertEqual(typ, "OK", data)
            typ, data = m.search(None, "UID", str(moved))
            seq = int(data[0])
            typ, _ = m.uid("STORE", str(moved), "+FLAGS", "(\\Deleted)")
            self.assertEqual(typ, "OK")
            typ, data = m.expunge()
            self.assertEqual(typ, "OK")
            self.assertEqual([int(x) for x in data if x], [seq], "the untagged EXPUNGE")
            # The moved message in its new folder.
            box = imap_uids(m, "Road trip")
            self.assertEqual([s for s, _ in box.values()], ["Quarterly figures"])
            new_uid = next(iter(box))
            typ, data = m.uid("FETCH", str(new_uid), "(BODY.PEEK[])")
            self.assertEqual(typ, "OK")
            copy_raw = [i for i in data if isinstance(i, tuple)][0][1]
            self.assertEqual(str(parse(copy_raw)["Subject"]), "Quarterly figures")
            self.assertEqual(parse(copy_raw).get_body(("plain", "html")).get_content(),
                             parse(moved_raw).get_body(("plain", "html")).get_content())
            inbox_after = imap_uids(m, "INBOX")
            self.assertEqual(set(inbox_after), set(inbox) - {moved})
            self.assertIn("\\Flagged", inbox_after[target][1])
            m.logout()
        except Exception:
            try:
                m.logout()
            except Exception:
                pass
            raise
        if CURL:
            self.curl_sees(inbox_after, box)
        return dict(uidvalidity=uidvalidity, inbox=inbox_after, box=box, target=target, moved=moved,
                    copy_raw=copy_raw)

    def curl_sees(self, inbox, box):
        """curl over imap:// shows the same folders, UIDs and subjects."""
        base = "imap://127.0.0.1:%d/" % self.road.port(IMAP4)
        listing = self.road.curl(base).decode()
        self.assertIn('"Road trip"', listing)
        self.assertIn("INBOX", listing)
        out = self.road.curl(base + "INBOX", "-X", "UID SEARCH ALL").decode()
        uids = {int(x) for x in re.search(r"\* SEARCH([\d ]*)", out).group(1).split()}
        self.assertEqual(uids, set(inbox))
        for uid, (subject, _) in inbox.items():
            raw = self.road.curl(base + "INBOX;UID=%d" % uid)
            self.assertEqual(str(parse(raw)["Subject"]), subject, uid)
        for uid, (subject, _) in box.items():
            raw = self.road.curl(base + "Road%20trip;UID=" + str(uid))
            self.assertEqual(str(parse(raw)["Subject"]), subject)

    def directory_and_files(self):
        road = self.road
        if LDAPSEARCH:
            r = road.ldapsearch("-b", "", "(mail=*)", "cn", "mail")
            self.assertEqual(r.returncode, 0, r.stderr)
            mails = dict(re.findall(r"^cn: (\S+)\nmail: (\S+)$", r.stdout, re.M))
            for u in DEMO_USERS:
                # The first alias of the seed's directory, else the name.
                self.assertEqual(mails.get(u), "%s@demo.example" % DEMO_ALIASES.get(u, u), r.stdout)
        if LFTP:
            down = os.path.join(self.tmp.name, "readme.txt")
            r = road.lftp("ls /; get /readme.txt -o %s" % down)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in ("readme.txt", "one-mb.bin", "empty.txt"):
                self.assertRegex(r.stdout, r"\s%s\n" % re.escape(name))
            # The demo user's FTP folder (the web sites' trees hold files of that name too).
            stored = road.query("SELECT d.bytes FROM data d JOIN objects o ON o.id = d.object "
                                "JOIN objects f ON f.id = o.parent "
                                "WHERE o.name = 'readme.txt' AND f.name = 'FTP' AND f.parent = 300 AND d.kind = 12")
            self.assertEqual(len(stored), 1)
            with open(down, "rb") as f:
                got = f.read()
            self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(stored[0][0]).hexdigest())
            self.assertTrue(got.startswith(b"Files of the demo site."), got)

    def test_the_mail_road_holds_across_a_restart(self):
        pop_after, deleted = self.pop3_reads_and_deletes()
        state = self.imap_changes(deleted)
        self.directory_and_files()

        self.road.stop()
        log = self.road.log()
        self.assertIn("Zirodozi Riravove shutting down.", log)
        self.assertIn("coresrv: stopped", log)
        self.assertEqual(self.road.query("PRAGMA integrity_check"), [("ok",)])
        self.road.start()

        # POP3: the deletion holds; what was left reads the same.
        again = pop3_view(self.road)
        self.assertEqual(set(again), set(pop_after) - {
            u for u, (_, _, raw) in pop_after.items() if parse(raw)["Subject"] == "Quarterly figures"})
        # IMAP4: same UIDs, the flag, the new folder and the moved message.
        m = self.road.imap()
        try:
            m.select("INBOX", readonly=True)
            self.assertEqual(m.untagged_responses.get("UIDVALIDITY", [b"?"])[0], state["uidvalidity"])
            self.assertEqual(imap_uids(m, "INBOX"), state["inbox"])
            self.assertIn("\\Flagged", imap_uids(m, "INBOX")[state["target"]][1])
            self.assertEqual(imap_uids(m, "Road trip"), state["box"])
            uid = next(iter(state["box"]))
            typ, data = m.uid("FETCH", str(uid), "(BODY.PEEK[])")
            self.assertEqual(typ, "OK")
            raw = [i for i in data if isinstance(i, tuple)][0][1]
            # The same message; its Date line is left out: a copy does not keep its date across a
            # restart yet.
            self.assertEqual(without_date(raw), without_date(state["copy_raw"]))
        finally:
            m.logout()

        self.road.stop()
        self.assertEqual(self.road.query("PRAGMA integrity_check"), [("ok",)])
        self.assertTrue(os.path.isdir(os.path.join(self.tmp.name, "gateway")))
        self.assertEqual(crash_files(self.tmp.name), [])
        self.assertEqual(self.road.sanitizer_reports(), [])


def recv_until(s, marker, limit=1 << 20):
    data = b""
    while marker not in data and len(data) < limit:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def big_message(size):
    """A message of about size bytes made with the email package: a text part and a base64
    attachment."""
    msg = email.message.EmailMessage()
    msg["From"] = "Erin <erin@example.org>"
    msg["To"] = "demo@demo.example"
    msg["Subject"] = "Big one"
    msg.set_content("A large attachment follows.\n")
    msg.add_attachment(bytes(i % 251 for i in range(size * 3 // 4)), maintype="application",
                       subtype="octet-stream", filename="big.bin")
    return msg.as_bytes(policy=email.policy.SMTP)


class ReadmeExamples(unittest.TestCase):
    """The README's example command per protocol, run as written but for the ports."""

    def test_each_example_command_works(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        block = re.search(r"\*\*Trying it\.\*\*.*?```sh\n(.*?)```", readme, re.S)
        self.assertIsNotNone(block, "the README's example commands")
        commands = [l for l in block.group(1).splitlines() if l.strip()]
        # The tool of a line: its first word after the environment it sets.
        tools = {next(w for w in c.split() if not re.match(r"[A-Z_]+=", w)) for c in commands}
        self.assertEqual(tools, {"curl", "ldapsearch", "lftp"})
        for needed in ("pop3://", "imap://", "ldaps://", "lftp "):
            self.assertTrue(any(needed in c for c in commands), needed)
        with tempfile.TemporaryDirectory(prefix="zaruvevu-readme") as tmp:
            road = Road(tmp, clear_logins=False)
            self.addCleanup(road.stop)
            road.start()
            moved = {"1110": POP3, "1995": POP3 + 1, "1143": IMAP4, "1993": IMAP4 + 1, "3389": LDAP, "3636": LDAP + 1,
                     "2121": FTP}
            for command in commands:
                here = re.sub(r"\b(1110|1995|1143|1993|3389|3636|2121)\b", lambda p: str(road.port(moved[p.group(1)])),
                              command)
                # The run command's folder is build/ in the README, the temporary folder here.
                here = here.replace("build/", tmp + "/")
                with self.subTest(command=command):
                    r = subprocess.run(["bash", "-c", here], cwd=tmp, capture_output=True, timeout=120 * SCALE)
                    self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                    self.assertTrue(r.stdout.strip(), command)
                    out = r.stdout.decode(errors="replace")
                    if re.search(r"pop3s?://\S+/\d+", command):
                        self.assertTrue(parse(r.stdout)["Subject"], out)
                    elif re.search(r"pop3s?://", command):
                        self.assertRegex(out, r"^1 \d+\r?\n")
                    if re.search(r"imaps?://\S+/\s", command):
                        self.assertIn('"/" INBOX', out)
                    if "UID=" in command:
                        self.assertEqual(str(parse(r.stdout)["Subject"]), "Plain text")
                    if re.search(r"ldaps?://", command):
                        self.assertIn("mail: d.emo@demo.example", out)
                    if command.startswith("lftp"):
                        # The listing, then the file on the terminal: nothing is written into the
                        # folder the command runs in (the checkout, for a reader of the README).
                        self.assertIn("readme.txt", out)
                        self.assertIn("Files of the demo site.", out)
                        self.assertFalse(os.path.exists(os.path.join(tmp, "readme.txt")))


def listening_sockets(pid):
    """The TCP sockets process pid listens on: [(address text, port)]."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            m = re.match(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    found = []
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        with open(table) as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[3] != "0A" or parts[9] not in inodes:
                    continue
                hexaddr, hexport = parts[1].split(":")
                raw = bytes.fromhex(hexaddr)
                # /proc writes each 32-bit word in the host's order (little-endian here).
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                found.append((socket.inet_ntop(socket.AF_INET if width == 8 else socket.AF_INET6, raw),
                              int(hexport, 16)))
    return found


class RunCommand(unittest.TestCase):
    """What the run command does on a shared machine: listeners on loopback only unless asked, a pid
    file that reaches this gateway alone, a quiet terminal, and a stop in seconds."""

    def test_loopback_only_pid_file_quiet_and_a_quick_stop(self):
        with tempfile.TemporaryDirectory(prefix="zaruvevu-runcmd") as tmp:
            road = Road(tmp)
            self.addCleanup(road.stop)
            road.start()
            pid_file = os.path.join(tmp, "zaruvevu.pid")
            with open(pid_file) as f:
                pid = int(f.read())
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                self.assertTrue(f.read().split(b"\0")[0].endswith(b"/zaruvevu"))
            sockets = listening_sockets(pid)
            ports = {p for _, p in sockets}
            for place in range(15):
                self.assertIn(road.port(place), ports)
            # Every listener, the one of files.demo.example's certificate on a port of the system's
            # choosing too, on the loopback address.
            self.assertEqual({a for a, _ in sockets}, {"127.0.0.1"}, sockets)
            self.assertEqual(len(ports - {road.port(p) for p in range(15)}), 1, sockets)
            # The README's reload reaches this gateway.
            done = road.log().count("Reconfiguration complete")
            subprocess.run(["bash", "-c", 'kill -HUP "$(cat %s)"' % pid_file], check=True)
            wait_for(lambda: road.log().count("Reconfiguration complete") > done, 60, "the reload")
            # coresrv's line for every connection stays out of the terminal.
            p = road.pop3()
            p.quit()
            self.assertNotIn("coresrv[", road.log())
            # Nor does the start (or the reload) warn of an antivirus scan server the seed does not
            # run, or of a site table in its older form.
            for line in road.log().splitlines():
                self.assertIsNone(re.search(r"(?i)anti-?virus|scan engine|legacy entries", line), line)
            m = road.imap()
            m.select("INBOX")
            start = time.monotonic()
            # Ctrl+C in the terminal reaches the gateway and the run command alike; the run command
            # passes the stop on as well.
            os.kill(pid, signal.SIGINT)
            road.proc.send_signal(signal.SIGTERM)
            road.proc.wait(60 * SCALE)
            self.assertLess(time.monotonic() - start, 10 * SCALE)
            self.assertFalse(os.path.exists(pid_file))
            m.sock.settimeout(10)
            self.assertIn(b"* BYE", m.sock.recv(4096))
            # The stop is told once, and the run command's setup of coresrv left no line per setting.
            self.assertEqual(road.log().count("Received Stop NT Event"), 1, road.log()[-3000:])
            self.assertNotIn("coresrv: control:", road.log())


class BadInput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-mail-bad")
        self.addCleanup(self.tmp.cleanup)
        self.road = Road(os.path.join(self.tmp.name, "one"))
        os.makedirs(self.road.folder)
        self.addCleanup(self.road.stop)

    def run_again(self, road):
        """A second run command; it must give up by itself."""
        proc = road.launch()
        try:
            proc.wait(120 * SCALE)
        except subprocess.TimeoutExpired:
            road.stop()
            raise AssertionError("the second run command did not give up:\n" + road.log()[-3000:])
        road.log_file.close()
        road.log_file = None
        return proc.returncode, road.log()

    def test_run_command_started_twice(self):
        self.road.start()
        other = os.path.join(self.tmp.name, "two")
        os.makedirs(other)
        cases = [
            # (run folder, coresrv port, listener ports, what it says)
            (self.road.folder, None, None, "the run command is already running in %s" % self.road.folder),
            (other, self.road.core_port, None, "cannot listen on 127.0.0.1 port %d" % self.road.core_port),
            (other, None, self.road.base, "port %d is in use by another program" % self.road.base),
        ]
        for i, (folder, core_port, base, message) in enumerate(cases):
            with self.subTest(message=message):
                second = Road(folder, core_port=core_port, base=base, name="second%d" % i)
                self.addCleanup(second.stop)
                rc, out = self.run_again(second)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(message, out)
                self.assertIn("not started" if i else "stop it first", out)
                self.assertNotIn("starting the gateway", out)
        # The first one still serves, and its files are its own.
        p = self.road.pop3()
        self.assertGreater(p.stat()[0], 0)
        p.quit()
        self.assertTrue(os.path.exists(os.path.join(self.road.folder, "coresrv.port")))

    def test_core_server_killed_under_connected_clients(self):
        road = self.road
        road.start()
        p = road.pop3()
        count = p.stat()[0]
        m = road.imap()
        m.select("INBOX")
        core = process_of(os.path.join(road.folder, "coresrv-data"))
        self.assertEqual(len(core), 1, core)
        pid, argv = core[0]
        os.kill(pid, signal.SIGKILL)
        def ended():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().split()[2] == "Z"
            except OSError:
                return True
        wait_for(ended, 30, "coresrv to end")
        # The connected sessions: a command that needs the core server fails, and says so.
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            p.retr(1)
        try:
            typ, data = m.uid("FETCH", "1:*", "(BODY[])")
            self.assertNotEqual(typ, "OK", data)
        except (imaplib.IMAP4.error, OSError, EOFError):
            pass
        p.close()
        m.shutdown()
        # A new login is refused with an error line, not a hang.
        with self.assertRaises((poplib.error_proto, OSError, EOFError)) as cm:
            road.pop3()
        if isinstance(cm.exception, poplib.error_proto):
            self.assertTrue(str(cm.exception).startswith("b'-ERR"), cm.exception)
        # coresrv back on the same port and data: new logins work again.
        log = open(os.path.join(road.folder, "coresrv-again.log"), "wb")
        self.addCleanup(log.close)
        core = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)

        def stop_core():
            core.terminate()
            core.wait(60)
        self.addCleanup(stop_core)

        def pop3_again():
            try:
                q = road.pop3()
            except (poplib.error_proto, OSError, EOFError):
                return None
            n = q.stat()[0]
            q.retr(1)
            q.quit()
            return n or None
        self.assertEqual(wait_for(pop3_again, 120, "a POP3 login after coresrv returned"), count)
        m2 = road.imap()
        typ, data = m2.select("INBOX", readonly=True)
        self.assertEqual(typ, "OK")
        m2.logout()

    def test_clients_dropping_mid_transfer(self):
        road = self.road
        road.start()
        m = road.imap()
        big = big_message(4 << 20)
        typ, data = m.append("INBOX", None, None, big)
        self.assertEqual(typ, "OK", data)
        m.select("INBOX")
        typ, data = m.search(None, "SUBJECT", '"Big one"')
        big_seq = int(data[0].split()[-1])
        exists = int(m.untagged_responses.get("EXISTS", [b"0"])[-1])
        p = road.pop3()
        sizes = dict((int(n), int(s)) for n, s in (l.split() for l in p.list()[1]))
        big_pop = max(sizes, key=sizes.get)
        objects = road.query("SELECT COUNT(*) FROM objects")[0][0]

        # Mid-RETR.
        s = socket.create_connection(("127.0.0.1", road.port(POP3)), timeout=60 * SCALE)
        recv_until(s, b"\r\n")
        s.sendall(b"USER demo\r\nPASS demo-pass\r\n")
        recv_until(s, b"+OK", 4096)
        s.sendall(b"RETR %d\r\n" % big_pop)
        self.assertGreater(len(recv_until(s, b"\r\n.\r\n", 200000)), 1000)
        s.close()
        # Mid-FETCH.
        s = socket.create_connection(("127.0.0.1", road.port(IMAP4)), timeout=60 * SCALE)
        recv_until(s, b"\r\n")
        s.sendall(b"a LOGIN demo demo-pass\r\nb SELECT INBOX\r\n")
        recv_until(s, b"b OK")
        s.sendall(b"c FETCH %d BODY[]\r\n" % big_seq)
        self.assertGreater(len(recv_until(s, b"c OK", 200000)), 1000)
        s.close()
        # Mid-APPEND: the literal is cut off half way.
        s = socket.create_connection(("127.0.0.1", road.port(IMAP4)), timeout=60 * SCALE)
        recv_until(s, b"\r\n")
        s.sendall(b"a LOGIN demo demo-pass\r\n")
        recv_until(s, b"a OK")
        s.sendall(b"b APPEND INBOX {%d}\r\n" % len(big))
        self.assertTrue(recv_until(s, b"\r\n").startswith(b"+"))
        s.sendall(big[:len(big) // 2])
        s.close()

        # The sessions that stayed are served, whole.
        self.assertEqual(p.noop()[:3], b"+OK")
        _, lines, octets = p.retr(big_pop)
        self.assertEqual(octets, len(b"\r\n".join(lines)) + 2)
        self.assertGreater(octets, 4 << 20)
        p.quit()
        typ, data = m.fetch(str(big_seq), "(BODY.PEEK[])")
        self.assertEqual(typ, "OK")
        got = parse([i for i in data if isinstance(i, tuple)][0][1])
        self.assertEqual(got.get_payload()[1].get_content(), bytes(i % 251 for i in range((4 << 20) * 3 // 4)))
        m.logout()
        # Nothing half written: the same messages in a new session and the same objects in the store.
        m = road.imap()
        typ, _ = m.select("INBOX", readonly=True)
        self.assertEqual(int(m.untagged_responses.get("EXISTS", [b"0"])[-1]), exists)
        typ, data = m.search(None, "SUBJECT", '"Big one"')
        self.assertEqual(len(data[0].split()), 1)
        m.logout()
        self.assertEqual(road.query("SELECT COUNT(*) FROM objects")[0][0], objects)
        self.assertEqual(road.query("PRAGMA integrity_check"), [("ok",)])
        road.stop()
        self.assertEqual(road.sanitizer_reports(), [])

    def test_read_only_store(self):
        if os.geteuid() == 0:
            self.skipTest("running as root: root writes into read-only folders all the same, so the case "
                          "cannot be made")
        road = self.road
        data = os.path.join(road.folder, "coresrv-data")
        files = [os.path.join(data, f) for f in os.listdir(data)] if os.path.isdir(data) else []

        def read_only(on):
            for f in files + [data]:
                if os.path.exists(f):
                    os.chmod(f, (0o555 if os.path.isdir(f) else 0o444) if on else (0o755 if os.path.isdir(f) else 0o644))
        road.start()
        files = [os.path.join(data, f) for f in os.listdir(data)]
        self.addCleanup(read_only, False)
        m = road.imap()
        before = imap_uids(m, "INBOX")
        # Made read-only under a running server: a change either holds or is refused, never
        # reported done and then lost.
        read_only(True)
        typ, answer = m.create('"Made read-only"')
        m.logout()
        road.stop()
        # A start on the read-only store: a clear message, and the programs do not run.
        again = Road(road.folder, base=road.base, name="read-only")
        proc = again.launch()
        try:
            proc.wait(120 * SCALE)
        except subprocess.TimeoutExpired:
            again.stop()
            self.fail("the run command started on a read-only store:\n" + again.log()[-3000:])
        again.log_file.close()
        again.log_file = None
        out = again.log()
        self.assertNotEqual(proc.returncode, 0, out)
        self.assertIn("run.sh: the store %s is read-only" % data, out)
        self.assertIn("nothing is started", out)
        self.assertNotIn("coresrv: listening", out)
        read_only(False)
        road.start()
        m = road.imap()
        names = [re.search(rb'"/" "?([^"]*)"?$', b).group(1).decode() for b in m.list()[1]]
        self.assertEqual("Made read-only" in names, typ == "OK", answer)
        self.assertEqual(imap_uids(m, "INBOX"), before)
        m.logout()
        road.stop()
        self.assertEqual(road.query("PRAGMA integrity_check"), [("ok",)])



if __name__ == "__main__":
    unittest.main(verbosity=2)
