#!/usr/bin/env python3
"""Mail handed over by APPEND is never lost or mixed up.

- Parallel: two users, two sessions each, each session appending into a new folder and into
  INBOX at once (8 clients), every message distinct (subject, body, flags). Every acknowledged
  UID must come back by FETCH with its own subject, body and flags, and be in the core server's
  store under its own name with its own body and status; nothing else may have been made.
- Kills: coresrv, and in another test the gateway, killed at a random moment while 20 clients
  append; after a new start every acknowledged message is whole and under its own name, every
  unacknowledged one is absent or whole, no empty or unfinished message exists, and the store
  passes "PRAGMA integrity_check".

Driven by Python's imaplib on loopback; the store is read with sqlite3, read-only.

Usage: imap4_append_integrity_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
Environment: ZR_APPEND_ROUNDS (kill rounds per test, default 10), ZR_TEST_TIME_SCALE.
"""
import imaplib
import subprocess
import os
import random
import re
import sqlite3
import sys
import tempfile
import threading
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
ROUNDS = int(os.environ.get("ZR_APPEND_ROUNDS", "10"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

CF = "[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n"
# (user, password, desktop, mailbox) of the demo fixture.
USERS = (("demo", "demo-pass", 300, 301), ("dave", "Dave-Pass-9", 400, 401))
FLAG_SETS = ((), ("\\Seen",), ("\\Flagged",), ("\\Seen", "\\Flagged"))


def message(subject, marker):
    """A small message whose subject and body line are its own."""
    return ("From: Sender <sender@example.org>\r\nTo: someone@demo.example\r\nSubject: %s\r\n"
            "Message-ID: <%s@integrity.example>\r\n\r\nBody %s\r\nsecond line of %s\r\n"
            % (subject, marker, marker, marker)).encode()


def append(m, box, raw, flags):
    """The UID of an acknowledged APPEND, or None when the gateway refused it."""
    typ, data = m.append(box, "(%s)" % " ".join(flags) if flags else None, None, raw)
    if typ != "OK":
        return None
    g = re.search(rb"\[APPENDUID 1 (\d+)\]", data[-1])
    if not g:
        raise AssertionError("OK without APPENDUID: %r" % data)
    return int(g.group(1))


def parse_fetch(data):
    """{uid: {"flags": set, "subject": text, "text": bytes}} from imaplib's FETCH answer: a message
    starts with a piece "n (", each literal follows the item named last before it, and UID and
    FLAGS may stand anywhere in the message's text between its literals."""
    out = []
    for d in data:
        head = d[0] if isinstance(d, tuple) else d
        text = head.decode("latin-1") if isinstance(head, bytes) else ""
        if isinstance(d, tuple) and re.match(r"\d+ \(", text):
            out.append({"text_parts": "", "flags": set(), "subject": None, "text": None})
        if not out:
            continue
        entry = out[-1]
        entry["text_parts"] += " " + text
        if isinstance(d, tuple):
            if "HEADER.FIELDS" in text.rsplit("BODY", 1)[-1]:
                entry["subject"] = d[1].decode("utf-8").strip()
            elif "TEXT]" in text.rsplit("BODY", 1)[-1]:
                entry["text"] = d[1]
    result = {}
    for entry in out:
        g = re.search(r"UID (\d+)", entry["text_parts"])
        f = re.search(r"FLAGS \(([^)]*)\)", entry["text_parts"])
        if g:
            result[int(g.group(1))] = {"flags": set(f.group(1).split()) if f else set(), "subject": entry["subject"],
                                       "text": entry["text"]}
    return result


class Store:
    """The core server's store, read-only."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "core-data", "coresrv.db")

    def query(self, sql, args=()):
        db = sqlite3.connect("file:%s?mode=ro" % self.path, uri=True, timeout=30)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def folder(self, parent, name):
        rows = self.query("SELECT id FROM objects WHERE parent=? AND name=?", (parent, name))
        return rows[0][0] if rows else None

    def messages(self, folder):
        """{id: (name, body, status)} of the messages in a folder."""
        out = {}
        for oid, name in self.query("SELECT id, name FROM objects WHERE parent=? AND type=4", (folder,)):
            body = self.query("SELECT bytes FROM data WHERE object=? AND kind=6", (oid,))
            status = self.query("SELECT word FROM status WHERE object=?", (oid,))
            out[oid] = (name, bytes(body[0][0]) if body else b"", status[0][0] if status else 0)
        return out

    def integrity(self):
        return self.query("PRAGMA integrity_check")[0][0]

    def unfinished(self):
        """Messages the store still marks as being written (none in a store without the mark)."""
        if not self.query("SELECT name FROM sqlite_master WHERE type='table' AND name='unfinished'"):
            return []
        return [r[0] for r in self.query("SELECT object FROM unfinished")]


class Base(unittest.TestCase):
    def start_stack(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-append-integrity")
        self.stack = harness.Stack(self.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        self.addCleanup(lambda: self.stack.finish(self.tmp))
        self.stack.start_core()
        self.port = self.stack.start_imap4(CF)
        self.store = Store(self.tmp.name)

    def login(self, user, password, timeout=60):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=timeout * SCALE)
        m.login(user, password)
        return m

    def check_message(self, where, got, subject, marker, flags=None):
        """got: (name, body, status) from the store."""
        name, body, status = got
        self.assertEqual(name, subject, where)
        self.assertIn(("Body %s" % marker).encode(), body, where)
        if flags is not None:
            self.assertEqual(bool(status & 0x80), "\\Seen" not in flags, "%s: unread bit %#x" % (where, status))
            self.assertEqual(bool(status & 0x40), "\\Flagged" in flags, "%s: flagged bit %#x" % (where, status))


class ParallelAppends(Base):
    PER_CLIENT = 200

    def setUp(self):
        self.start_stack()

    def test_parallel_sessions_of_two_users_keep_their_messages_apart(self):
        targets = {}
        for user, password, desktop, mailbox in USERS:
            m = self.login(user, password)
            self.assertEqual(m.create("Parallel")[0], "OK")
            m.logout()
            targets[(user, "Parallel")] = self.store.folder(desktop, "Parallel")
            targets[(user, "INBOX")] = mailbox
        before = {k: set(self.store.messages(f)) for k, f in targets.items()}
        acked = {k: [] for k in targets}
        errors = []
        lock = threading.Lock()

        def client(user, password, box, session):
            rng = random.Random("%s-%s-%d" % (user, box, session))
            try:
                m = self.login(user, password, timeout=120)
                if session == 0:
                    # One session of each pair appends into its selected mailbox, the other not.
                    self.assertEqual(m.select(box)[0], "OK")
                for i in range(self.PER_CLIENT):
                    marker = "%s-%s-%d-%d-%08x" % (user, box.lower(), session, i, rng.getrandbits(32))
                    subject = "Parallel %s" % marker
                    flags = FLAG_SETS[rng.randrange(len(FLAG_SETS))]
                    uid = append(m, box, message(subject, marker), flags)
                    if uid is None:
                        raise AssertionError("APPEND %s refused" % marker)
                    with lock:
                        acked[(user, box)].append((uid, subject, marker, flags))
                m.logout()
            except Exception as e:  # noqa: BLE001 - reported by the main thread
                with lock:
                    errors.append("%s/%s/%d: %r" % (user, box, session, e))

        threads = [threading.Thread(target=client, args=(u, p, box, s))
                   for u, p, _, _ in USERS for box in ("Parallel", "INBOX") for s in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for (user, box), items in acked.items():
            password = dict((u, p) for u, p, _, _ in USERS)[user]
            self.assertEqual(len(items), 2 * self.PER_CLIENT)
            uids = [u for u, _, _, _ in items]
            self.assertEqual(len(set(uids)), len(uids), "a UID acknowledged twice")
            # The store: each message under its own name, with its own body and status; nothing
            # else was made.
            stored = self.store.messages(targets[(user, box)])
            self.assertEqual(set(stored) - before[(user, box)], set(uids), "%s/%s" % (user, box))
            for uid, subject, marker, flags in items:
                self.check_message("%s/%s uid %d" % (user, box, uid), stored[uid], subject, marker, flags)
            # FETCH in a new session gives the same.
            m = self.login(user, password, timeout=120)
            self.assertEqual(m.select(box, readonly=True)[0], "OK")
            typ, data = m.uid("FETCH", ",".join(str(u) for u in uids),
                              "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY.PEEK[TEXT])")
            self.assertEqual(typ, "OK")
            fetched = parse_fetch(data)
            m.logout()
            for uid, subject, marker, flags in items:
                got = fetched.get(uid)
                self.assertIsNotNone(got, "%s/%s uid %d not fetched" % (user, box, uid))
                self.assertEqual(got["subject"], "Subject: %s" % subject)
                self.assertIn(("Body %s" % marker).encode(), got["text"])
                for flag in ("\\Seen", "\\Flagged"):
                    self.assertEqual(flag in got["flags"], flag in flags, "uid %d flags %s" % (uid, got["flags"]))
        self.assertEqual(self.store.unfinished(), [])


class KilledDuringAppends(Base):
    """20 clients append while one side is killed; after a new start nothing half-made stays."""
    CLIENTS = 20

    def setUp(self):
        self.start_stack()
        self.user, self.password, self.desktop, _ = USERS[0]
        m = self.login(self.user, self.password)
        self.assertEqual(m.create("Killed")[0], "OK")
        m.logout()
        self.folder = self.store.folder(self.desktop, "Killed")
        self.rng = random.Random(int(os.environ.get("ZR_APPEND_SEED", "65")))

    def round_of_appends(self, kill, restart, number):
        """Runs CLIENTS appending clients, kills one side at a random moment, restarts it and
        returns ({uid: (subject, marker)} acknowledged, {marker: subject} sent unanswered)."""
        acked, sent = {}, {}
        lock = threading.Lock()
        stop = threading.Event()
        started = threading.Barrier(self.CLIENTS + 1)

        def client(k):
            try:
                m = self.login(self.user, self.password, timeout=30)
            except Exception:  # noqa: BLE001 - a client that cannot log in only sends nothing
                started.wait()
                return
            started.wait()
            i = 0
            while not stop.is_set():
                marker = "r%d-c%d-m%d" % (number, k, i)
                subject = "Killed %s" % marker
                with lock:
                    sent[marker] = subject
                try:
                    uid = append(m, "Killed", message(subject, marker), ())
                except Exception:  # noqa: BLE001 - the connection went with the kill
                    return
                if uid is not None:
                    with lock:
                        acked[uid] = (subject, marker)
                        del sent[marker]
                i += 1

        threads = [threading.Thread(target=client, args=(k,)) for k in range(self.CLIENTS)]
        for t in threads:
            t.start()
        started.wait()
        # The kill comes at a random moment: after a random number of acknowledged APPENDs, while
        # the other clients are in the middle of theirs.
        due = self.rng.randrange(3, 60)
        self.stack.wait_for(lambda: len(acked) >= due or all(not t.is_alive() for t in threads), 120,
                            "%d acknowledged APPENDs" % due)
        kill()
        stop.set()
        restart()
        for t in threads:
            t.join(120 * SCALE)
            self.assertFalse(t.is_alive(), "a client still hangs after the restart")
        return acked, sent

    def check_store(self, acked, sent, number):
        stored = self.store.messages(self.folder)
        for uid, (subject, marker) in acked.items():
            self.assertIn(uid, stored, "round %d: acknowledged uid %d lost" % (number, uid))
            self.check_message("round %d uid %d" % (number, uid), stored[uid], subject, marker)
        by_marker = {}
        for oid, got in stored.items():
            self.assertNotEqual(got[0], "", "round %d: message %d has no name" % (number, oid))
            g = re.search(rb"Body (r\d+-c\d+-m\d+)", got[1])
            self.assertIsNotNone(g, "round %d: message %d has no body: %r" % (number, oid, got))
            by_marker.setdefault(g.group(1).decode(), []).append(oid)
        for marker, oids in by_marker.items():
            self.assertEqual(len(oids), 1, "round %d: %s stored %d times" % (number, marker, len(oids)))
            oid = oids[0]
            if oid in acked:
                continue
            # Unacknowledged: whole, or not there.
            self.assertIn(marker, sent, "round %d: message %d was never sent" % (number, oid))
            self.check_message("round %d unacknowledged %d" % (number, oid), stored[oid], sent[marker], marker)
        self.assertEqual(self.store.unfinished(), [])
        self.assertEqual(self.store.integrity(), "ok")

    def gateway_answers(self):
        last = []

        def ok():
            try:
                m = self.login(self.user, self.password, timeout=10)
                m.logout()
                return True
            except Exception as e:  # noqa: BLE001 - not ready yet
                last[:] = [repr(e)]
                return False
        try:
            self.stack.wait_for(ok, 60, "IMAP4 logins after the restart")
        except AssertionError as e:
            # What the last refused login said tells a refusal from a gateway that does not answer.
            raise AssertionError("%s; the last try: %s" % (e, last[0] if last else "none")) from None

    def test_coresrv_killed(self):
        all_acked, all_sent = {}, {}
        for number in range(ROUNDS):
            port = self.stack.core_port

            def restart():
                self.stack.start_core(port=port)
            acked, sent = self.round_of_appends(self.stack.kill_core, restart, number)
            all_acked.update(acked)
            all_sent.update(sent)
            self.check_store(all_acked, all_sent, number)
            self.gateway_answers()
        self.assertGreater(len(all_acked), 0)

    def test_gateway_killed(self):
        all_acked, all_sent = {}, {}
        for number in range(ROUNDS):
            def kill():
                self.stack.gw.kill()
                self.stack.gw.wait()

            def restart():
                # The core server notices the gateway's connections end and takes back what they
                # left unfinished; the gateway comes back on the same home and port.
                self.stack.out.close()
                self.stack.out = open(self.stack.out_path, "ab")
                env = dict(os.environ)
                env["ZARUVEVU_HOME"] = self.stack.home
                env.pop("NOTIFY_SOCKET", None)
                self.stack.gw = subprocess.Popen([ZARUVEVU], env=env, stdin=subprocess.DEVNULL, stdout=self.stack.out,
                                                 stderr=subprocess.STDOUT)
                self.stack.wait_listening(self.port, "the IMAP4 listener after the restart")
            acked, sent = self.round_of_appends(kill, restart, number)
            all_acked.update(acked)
            all_sent.update(sent)
            # coresrv removes a message left unfinished when it sees its connection end.
            self.stack.wait_for(lambda: not self.store.unfinished(), 30, "coresrv to take back unfinished messages")
            self.check_store(all_acked, all_sent, number)
            self.gateway_answers()
        self.assertGreater(len(all_acked), 0)


if __name__ == "__main__":
    unittest.main()
