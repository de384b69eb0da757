#!/usr/bin/env python3
"""WebDAV under concurrent writers, end to end: one user PUTting distinct files on four and then
eight connections at once (each file read back byte for byte, none answered late or left empty,
PROPFIND of the folders answering 207 all the while), connections of one user making, filling,
listing and deleting subfolders of /Login/DAV/ at once (each listing shows the folders as they
stand, each new folder is deleted with 204), eight clients making a folder or a file of one new
name at once (one is made, the others are told it exists), a calendar entry read back right
after each PUT over it, calendar entries gone from GETs and listings right after their DELETE
while other connections read and list the calendar, and names with + % # ? & ü and spaces
through PUT, PROPFIND, GET and rclone sync both ways.

The number of files a connection puts is ZR_DAV_UPLOADS_PER_CONNECTION (25 by default; 125 on
eight connections makes the thousand-file run). The folder churn runs ZR_DAV_CHURN_CLIENTS
connections (8) for ZR_DAV_CHURN_SECONDS (15). rclone syncs ZR_DAV_RCLONE_FILES files (500 by
default).

Usage: http_dav_concurrency_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import base64
import collections
import concurrent.futures
import http.client
import os
import random
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

web_case.take_args()

DAV = "{DAV:}"
USER, PASSWORD = "demo", "demo-pass"
AUTH = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
PER_CONNECTION = int(os.environ.get("ZR_DAV_UPLOADS_PER_CONNECTION", "25"))
FILE_BYTES = 200000
# The folder churn: so many connections of the one user, for so many seconds.
CHURN_CLIENTS = int(os.environ.get("ZR_DAV_CHURN_CLIENTS", "8"))
CHURN_SECONDS = float(os.environ.get("ZR_DAV_CHURN_SECONDS", "15"))
# Names that a browser or a file client sends escaped in a path, and what each stands for.
# (A stored file name holds "-" for "\\", "/", ":", "*", '"', "<", ">" and "|"; "?" it keeps.)
ODD_NAMES = ["a+b.txt", "50% off.txt", "sharp#1.txt", "this & that.txt", "grüße ü.txt",
             "two  spaces .txt", "+lead+.txt", "%41 kept.txt", "mixed +%&# ü.txt", "a=b;c,d'e.txt",
             "why?.txt", "?a?b?.txt"]


class HTTPDAVConcurrency(web_case.WebCase):
    PREFIX = "zaruvevu-davc"

    # ---- requests ----
    def connection(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=60 * SCALE, context=ctx)

    @staticmethod
    def send(conn, method, path, body=None, headers=None):
        h = {"Host": HOST, "Authorization": AUTH}
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data

    def request(self, method, path, body=None, headers=None):
        """One request on its own connection: status, headers (lower-case names), body."""
        conn = self.connection()
        try:
            return self.send(conn, method, path, body, headers)
        finally:
            conn.close()

    def listing(self, path):
        """The PROPFIND of depth 1 of path: {decoded href: content length (None for a folder)}."""
        status, _, data = self.request("PROPFIND", path, None, {"Depth": "1"})
        self.assertEqual(status, 207, data[:300])
        found = {}
        for r in ET.fromstring(data).findall(DAV + "response"):
            href = urllib.parse.unquote(r.findtext(DAV + "href"))
            length = r.find(".//" + DAV + "getcontentlength")
            found[href] = int(length.text) if length is not None and length.text else None
        return found

    def fresh_folder(self, name):
        path = "/Login/DAV/%s/" % name
        status, _, data = self.request("MKCOL", path)
        self.assertEqual(status, 201, data[:300])
        self.addCleanup(self.request, "DELETE", path)
        return path

    # ---- one user, many connections ----
    def uploads_on(self, connections):
        folder = self.fresh_folder("up%d-%d" % (connections, random.randrange(1 << 30)))
        bodies = {}
        for c in range(connections):
            for i in range(PER_CONNECTION):
                bodies["k%d-%d.bin" % (c, i)] = random.randbytes(FILE_BYTES)
        answers, listings, stop = {}, [], threading.Event()

        def uploader(c):
            conn = self.connection()
            try:
                for i in range(PER_CONNECTION):
                    name = "k%d-%d.bin" % (c, i)
                    started = time.monotonic()
                    try:
                        status = self.send(conn, "PUT", folder + name, bodies[name],
                                           {"Content-Type": "application/octet-stream"})[0]
                    except (OSError, http.client.HTTPException) as e:
                        status = repr(e)
                        conn.close()
                        conn = self.connection()
                    answers[name] = (status, time.monotonic() - started)
            finally:
                conn.close()

        def lister():
            while not stop.is_set():
                for path in ("/Login/DAV/", folder):
                    status, _, data = self.request("PROPFIND", path, None, {"Depth": "1"})
                    listings.append((path, status, data[:200] if status != 207 else b""))

        with concurrent.futures.ThreadPoolExecutor(connections + 1) as pool:
            watcher = pool.submit(lister)
            for f in [pool.submit(uploader, c) for c in range(connections)]:
                f.result()
            stop.set()
            watcher.result()
        refused = {n: a for n, a in answers.items() if not isinstance(a[0], int) or a[0] not in (201, 204)}
        self.assertEqual(refused, {}, "PUTs not acknowledged")
        self.assertEqual([entry for entry in listings if entry[1] != 207], [], "PROPFINDs during the uploads")
        self.assertTrue(listings, "no PROPFIND ran during the uploads")
        stored = self.listing(folder)
        self.assertEqual(sorted(n for n in stored if not n.endswith("/")),
                         sorted(folder + n for n in bodies), "the folder's files")
        self.assertEqual({n: s for n, s in stored.items() if s is not None and s != FILE_BYTES}, {},
                         "files of another size")
        conn = self.connection()
        try:
            wrong = [n for n in sorted(bodies) if self.send(conn, "GET", folder + n)[2] != bodies[n]]
        finally:
            conn.close()
        self.assertEqual(wrong, [], "files that do not read back as put")

    def test_one_user_puts_on_four_connections(self):
        self.uploads_on(4)

    def test_one_user_puts_on_eight_connections(self):
        self.uploads_on(8)

    # ---- a folder whose members come and go ----
    def test_listings_and_deletes_while_folders_come_and_go(self):
        """CHURN_CLIENTS connections of one user, for CHURN_SECONDS, each in a loop: MKCOL of a
        subfolder of /Login/DAV/ (of one of three names of its own), a PUT into it, PROPFIND of /Login/DAV/ (which lists the
        new folder), DELETE of the folder, PROPFIND again (which no longer lists it), a GET
        of the deleted file; another connection lists /Login/DAV/ all the while."""
        top = "/Login/DAV/"
        prefix = "churn-%d-" % random.randrange(1 << 30)
        deadline = time.monotonic() + CHURN_SECONDS * SCALE
        wrong, listings, rounds = [], [], [0]

        def listed(conn):
            status, _, data = self.send(conn, "PROPFIND", top, None, {"Depth": "1"})
            if status != 207:
                return status, data[:200]
            return status, {urllib.parse.unquote(r.findtext(DAV + "href"))
                            for r in ET.fromstring(data).findall(DAV + "response")}

        def client(c):
            conn = self.connection()
            try:
                k = 0
                while time.monotonic() < deadline:
                    # A name comes back once its folder is gone, as a client's scratch folder does.
                    folder = top + "%s%d-%d/" % (prefix, c, k % 3)
                    k += 1
                    status = self.send(conn, "MKCOL", folder)[0]
                    if status != 201:
                        wrong.append((folder, "MKCOL", status))
                        continue
                    status = self.send(conn, "PUT", folder + "f.txt", b"in %s\n" % folder.encode())[0]
                    if status not in (201, 204):
                        wrong.append((folder, "PUT", status))
                    status, names = listed(conn)
                    if status != 207 or folder not in names:
                        wrong.append((folder, "PROPFIND after MKCOL", status, status == 207 and folder in names, names
                                      if status != 207 else ""))
                    status = self.send(conn, "DELETE", folder)[0]
                    if status != 204:
                        wrong.append((folder, "DELETE", status))
                        continue
                    status, names = listed(conn)
                    if status != 207 or folder in names:
                        wrong.append((folder, "PROPFIND after DELETE", status, status == 207 and folder in names, names
                                      if status != 207 else ""))
                    status = self.send(conn, "GET", folder + "f.txt")[0]
                    if status != 404:
                        wrong.append((folder, "GET after DELETE", status))
                    rounds[0] += 1
            finally:
                conn.close()

        def lister():
            conn = self.connection()
            try:
                while time.monotonic() < deadline:
                    status, names = listed(conn)
                    listings.append(status)
                    if status != 207:
                        wrong.append((top, "PROPFIND by the lister", status, names))
            finally:
                conn.close()

        def cleanup():
            for name in self.listing(top):
                if name.startswith(top + prefix):
                    self.request("DELETE", name)
        self.addCleanup(cleanup)
        with concurrent.futures.ThreadPoolExecutor(CHURN_CLIENTS + 1) as pool:
            jobs = [pool.submit(client, c) for c in range(CHURN_CLIENTS)] + [pool.submit(lister)]
            for job in jobs:
                job.result()
        kinds = collections.Counter(w[1:3] for w in wrong)
        self.assertEqual(wrong[:10], [], "%d answers that do not show the folder as it stands, by kind: %s"
                         % (len(wrong), sorted(kinds.items())))
        self.assertGreater(rounds[0], CHURN_CLIENTS, "too few rounds ran")
        self.assertTrue(listings, "the lister never ran")
        self.assertEqual([n for n in self.listing(top) if n.startswith(top + prefix)], [], "folders left behind")

    # ---- a file read back right after its PUT ----
    def test_a_put_reads_back_at_once_with_its_size_and_etag(self):
        folder = self.fresh_folder("readback-%d" % random.randrange(1 << 30))
        wrong = []

        def client(c):
            conn = self.connection()
            try:
                for i in range(40):
                    name = "r%d-%d.bin" % (c, i)
                    body = random.randbytes(random.randrange(1, 6000))
                    status, put, _ = self.send(conn, "PUT", folder + name, body)
                    if status not in (201, 204):
                        wrong.append((name, "PUT", status))
                        continue
                    # On the same connection, as rclone checks what it uploaded.
                    status, _, data = self.send(conn, "PROPFIND", folder + name, None, {"Depth": "0"})
                    prop = ET.fromstring(data).find(".//" + DAV + "prop") if status == 207 else None
                    length = prop.findtext(DAV + "getcontentlength") if prop is not None else None
                    etag = prop.findtext(DAV + "getetag") if prop is not None else None
                    # An entity tag, where the folder's rules list one, is the PUT's.
                    if (status, length) != (207, str(len(body))) or etag not in (None, put.get("etag")):
                        wrong.append((name, "PROPFIND", status, length, len(body), etag, put.get("etag")))
                    status, got, data = self.send(conn, "GET", folder + name)
                    if (status, data, got.get("etag")) != (200, body, put.get("etag")):
                        wrong.append((name, "GET", status, len(data), len(body), got.get("etag"), put.get("etag")))
            finally:
                conn.close()

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(client, range(8)))
        self.assertEqual(wrong, [], "reads right after a PUT that did not see it")

    # ---- one name, eight clients ----
    def at_once(self, count, step):
        """step(i) run by count threads that start together; their results in order."""
        gate = threading.Barrier(count)

        def run(i):
            conn = self.connection()
            try:
                conn.connect()
                gate.wait(timeout=60 * SCALE)
                return step(conn, i)
            finally:
                conn.close()

        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            return list(pool.map(run, range(count)))

    def test_eight_mkcols_of_one_name_make_one_folder(self):
        parent = self.fresh_folder("twins-%d" % random.randrange(1 << 30))
        for round_ in range(3):
            path = parent + "twin%d/" % round_
            statuses = self.at_once(8, lambda conn, i: self.send(conn, "MKCOL", path)[0])
            self.assertEqual(sorted(statuses), [201] + [405] * 7, statuses)
            self.assertEqual([n for n in self.listing(parent) if n != parent], [parent + "twin%d/" % k
                                                                               for k in range(round_ + 1)])

    def test_eight_puts_of_one_new_name_make_one_file(self):
        parent = self.fresh_folder("twin-files-%d" % random.randrange(1 << 30))
        for round_ in range(3):
            path = parent + "same%d.txt" % round_
            bodies = [("body %d of round %d\n" % (i, round_)).encode() for i in range(8)]
            statuses = self.at_once(8, lambda conn, i: self.send(conn, "PUT", path, bodies[i])[0])
            self.assertTrue(all(st in (201, 204) for st in statuses), statuses)
            self.assertEqual(statuses.count(201), 1, statuses)
            listed = self.listing(parent)
            self.assertEqual(sorted(n for n in listed if n != parent), [parent + "same%d.txt" % k
                                                                        for k in range(round_ + 1)])
            status, _, data = self.request("GET", path)
            self.assertEqual(status, 200)
            self.assertIn(data, bodies)

    # ---- names ----
    def test_names_with_plus_percent_and_others_round_trip(self):
        folder = self.fresh_folder("names-%d" % random.randrange(1 << 30))
        for name in ODD_NAMES:
            # "+" as it is in the path (as rclone and curl send it) and escaped, both the same name.
            for quoted in (urllib.parse.quote(name, safe="+"), urllib.parse.quote(name, safe="")):
                with self.subTest(name=name, quoted=quoted):
                    body = ("%s as %s\n" % (name, quoted)).encode()
                    status, _, data = self.request("PUT", folder + quoted, body)
                    self.assertIn(status, (201, 204), data[:200])
                    status, _, data = self.request("GET", folder + quoted)
                    self.assertEqual((status, data), (200, body))
        listed = sorted(n[len(folder):] for n in self.listing(folder) if n != folder)
        self.assertEqual(listed, sorted(ODD_NAMES))

    def test_rclone_sync_of_odd_names_both_ways(self):
        if not shutil.which("rclone"):
            self.skipTest("rclone is not installed (scripts/setup.sh installs it)")
        remote = "names-rclone-%d" % random.randrange(1 << 30)
        self.fresh_folder(remote)
        work = tempfile.mkdtemp(dir=self.tmp.name)
        source, back = os.path.join(work, "source"), os.path.join(work, "back")
        os.makedirs(os.path.join(source, "sub + dir"))
        files = {}
        count = int(os.environ.get("ZR_DAV_RCLONE_FILES", "500"))
        for i in range(count):
            name = ODD_NAMES[i % len(ODD_NAMES)].replace(".txt", " %d.txt" % i)
            rel = os.path.join("sub + dir", name) if i % 7 == 0 else name
            files[rel] = random.randbytes(random.randrange(1, 5000))
            with open(os.path.join(source, rel), "wb") as f:
                f.write(files[rel])
        obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True, check=True).stdout.strip()
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(work, "rclone.conf"),
                   RCLONE_CONFIG_GW_TYPE="webdav", RCLONE_CONFIG_GW_URL="https://127.0.0.1:%d/Login/DAV/" % self.tls_port,
                   RCLONE_CONFIG_GW_VENDOR="other", RCLONE_CONFIG_GW_USER=USER, RCLONE_CONFIG_GW_PASS=obscured)
        common = ["--no-check-certificate", "--header", "Host: " + HOST, "--transfers", "8", "--checkers", "8",
                  "--low-level-retries", "1", "--retries", "1"]
        for args in (["sync", source, "gw:" + remote], ["sync", "gw:" + remote, back]):
            r = subprocess.run(["rclone"] + args + common, capture_output=True, text=True, env=env,
                               timeout=600 * SCALE)
            self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        got = {}
        for top, _, names in os.walk(back):
            for name in names:
                with open(os.path.join(top, name), "rb") as f:
                    got[os.path.relpath(os.path.join(top, name), back)] = f.read()
        self.assertEqual(sorted(got), sorted(files))
        self.assertEqual([n for n in files if got.get(n) != files[n]], [], "files that differ")
        folders = [n for n in self.listing("/Login/DAV/%s/" % remote) if n.endswith("/")]
        self.assertEqual(sorted(folders), ["/Login/DAV/%s/" % remote, "/Login/DAV/%s/sub + dir/" % remote])

    # ---- a calendar entry read after its PUT ----
    def test_a_calendar_entry_reads_back_as_last_put(self):
        calendar = "/Login/Calendar/"

        def settled():
            status, _, data = self.request("PROPFIND", calendar, None, {"Depth": "0"})
            return status == 207 and b"urn:ietf:params:xml:ns:caldav" in data
        web_case.wait_for_calendar_clients(self.stack, settled)
        uid = "fresh-%d@example.com" % random.randrange(1 << 40)
        path = calendar + uid + ".ics"
        self.addCleanup(self.request, "DELETE", path)
        ct = {"Content-Type": "text/calendar; charset=utf-8"}
        conn = self.connection()
        stale = []
        try:
            for i in range(100):
                text = EVENT % (uid, "Version %d" % i)
                status, headers, data = self.send(conn, "PUT", path, text.encode(), ct)
                self.assertIn(status, (201, 204) if i == 0 else (204,), data[:300])
                status, got, data = self.send(conn, "GET", path)
                self.assertEqual(status, 200, data[:300])
                if b"SUMMARY:Version %d\r\n" % i not in data or got.get("etag") != headers.get("etag"):
                    stale.append((i, headers.get("etag"), got.get("etag"), data[data.find(b"SUMMARY"):][:30]))
        finally:
            conn.close()
        self.assertEqual(stale, [], "GETs that did not return the entry just put")

    def test_a_deleted_calendar_entry_is_gone_at_once(self):
        """Four writers, each on two connections, put an entry, read it on both, delete it and
        read it again on both (404) and in the calendar's listing, while another connection
        lists the calendar and reads its entries all the while."""
        calendar = "/Login/Calendar/"

        def settled():
            status, _, data = self.request("PROPFIND", calendar, None, {"Depth": "0"})
            return status == 207 and b"urn:ietf:params:xml:ns:caldav" in data
        web_case.wait_for_calendar_clients(self.stack, settled)
        ct = {"Content-Type": "text/calendar; charset=utf-8"}
        stale, done = [], threading.Event()

        def writer(w):
            conns = (self.connection(), self.connection())
            try:
                for i in range(15):
                    uid = "gone-%d-%d-%d@example.com" % (w, i, random.randrange(1 << 40))
                    path = calendar + uid + ".ics"
                    self.addCleanup(self.request, "DELETE", path)
                    status, _, data = self.send(conns[0], "PUT", path, (EVENT % (uid, "Gone %d" % i)).encode(), ct)
                    if status != 201:
                        stale.append((w, i, "PUT", status, data[:100]))
                        continue
                    # Read first on both, so that the entry is held open or kept for a while.
                    for conn in conns:
                        status = self.send(conn, "GET", path)[0]
                        if status != 200:
                            stale.append((w, i, "GET after PUT", status))
                    status = self.send(conns[i % 2], "DELETE", path)[0]
                    if status != 204:
                        stale.append((w, i, "DELETE", status))
                        continue
                    for c, conn in enumerate(conns):
                        status, _, data = self.send(conn, "GET", path)
                        if status != 404:
                            stale.append((w, i, "GET after DELETE on %d" % c, status,
                                          data[data.find(b"SUMMARY"):][:30]))
                    status, _, data = self.send(conns[1], "PROPFIND", calendar, None, {"Depth": "1"})
                    if status != 207 or uid.encode() in data:
                        stale.append((w, i, "PROPFIND after DELETE", status))
            finally:
                for conn in conns:
                    conn.close()

        def lister():
            conn = self.connection()
            try:
                while not done.is_set():
                    status, _, data = self.send(conn, "PROPFIND", calendar, None, {"Depth": "1"})
                    if status != 207:
                        stale.append(("lister", status, data[:100]))
                        continue
                    hrefs = [r.findtext(DAV + "href") for r in ET.fromstring(data).findall(DAV + "response")]
                    for href in [h for h in hrefs if "gone-" in h][:3]:
                        self.send(conn, "GET", href)
            finally:
                conn.close()

        with concurrent.futures.ThreadPoolExecutor(5) as pool:
            watcher = pool.submit(lister)
            try:
                for job in [pool.submit(writer, w) for w in range(4)]:
                    job.result()
            finally:
                done.set()
            watcher.result()
        kinds = collections.Counter((w[0], w[1]) if w[0] == "lister" else w[2:4] for w in stale)
        self.assertEqual(stale[:10], [], "%d answers that do not show the calendar as it stands, by kind: %s"
                         % (len(stale), sorted(kinds.items())))

EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Fresh 1.0//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\n"
         "DTSTAMP:20270301T080000Z\r\nDTSTART:20270322T090000Z\r\nDTEND:20270322T100000Z\r\nSUMMARY:%s\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n")

if __name__ == "__main__":
    unittest.main()
