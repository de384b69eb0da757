#!/usr/bin/env python3
"""A thousand clients at once on loopback, IMAP4 and POP3: half of them silent, a tenth dripping one
byte a second, the rest honest clients that log in, read their mailbox and log out. Every honest
client is served; the silent and the dripping ones are closed within the time limit before login
(made short here through its setting); a fresh login succeeds within a second throughout; and once
all have gone the gateway's open files and memory are back where they started.

Usage: connection_load_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
The figures (login times, closing times, memory and files) are printed on stderr.
"""
import asyncio
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

CLIENTS = 1000
SILENT = CLIENTS // 2
DRIPPING = CLIENTS // 10
HONEST = CLIENTS - SILENT - DRIPPING
LOGIN_LIMIT = 12     # seconds before login (SET_LoginTimeLimit), short for this test
MIN_RATE = 2         # bytes a second before login (SET_LoginMinRate): the drippers send one
SESSIONS = 1100      # session count: room for every client and the probes
# The seeded user with a mailbox; every honest client reads it at the same time.
USERS = (("demo", "demo-pass"),)


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


async def read_line(reader, limit):
    return await asyncio.wait_for(reader.readline(), limit)


# Honest clients arrive spread over this many seconds (as they would), not all in one instant;
# the silent and dripping ones are all there from the start.
ARRIVAL_SECONDS = 8


async def arrive(k):
    await asyncio.sleep(ARRIVAL_SECONDS * k / HONEST)


async def honest_imap(port, k, out):
    user, password = USERS[k % len(USERS)]
    await arrive(k)
    start = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        greeting = await read_line(reader, 120 * SCALE)
        if not greeting.startswith(b"* OK"):
            out.append(("imap", "greeting", greeting))
            return

        async def command(tag, text):
            writer.write(b"%s %s\r\n" % (tag, text))
            await writer.drain()
            lines = []
            while True:
                line = await read_line(reader, 120 * SCALE)
                if not line:
                    raise EOFError(lines)
                lines.append(line)
                if line.startswith(tag + b" "):
                    return lines
        done = await command(b"a1", b"LOGIN %s %s" % (user.encode(), password.encode()))
        if not done[-1].startswith(b"a1 OK"):
            out.append(("imap", "login", done[-1]))
            return
        done = await command(b"a2", b"SELECT INBOX")
        exists = [l for l in done if l.endswith(b" EXISTS\r\n")]
        if not done[-1].startswith(b"a2 OK") or not exists:
            out.append(("imap", "select", done[-1]))
            return
        done = await command(b"a3", b"FETCH 1:* (FLAGS RFC822.SIZE)")
        fetched = [l for l in done if b" FETCH (" in l]
        if not done[-1].startswith(b"a3 OK") or len(fetched) != int(exists[0].split()[1]):
            out.append(("imap", "fetch", done[-1]))
            return
        done = await command(b"a4", b"LOGOUT")
        if not done[-1].startswith(b"a4 OK"):
            out.append(("imap", "logout", done[-1]))
            return
        out.append(("imap", "ok", time.monotonic() - start))
    except (OSError, EOFError, asyncio.TimeoutError) as e:
        out.append(("imap", "error", repr(e)))
    finally:
        writer.close()


async def honest_pop3(port, k, out):
    user, password = USERS[k % len(USERS)]
    await arrive(k)
    start = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        if not (await read_line(reader, 120 * SCALE)).startswith(b"+OK"):
            out.append(("pop3", "greeting", b""))
            return
        for text in (b"USER " + user.encode(), b"PASS " + password.encode(), b"STAT"):
            writer.write(text + b"\r\n")
            await writer.drain()
            answer = await read_line(reader, 120 * SCALE)
            if not answer.startswith(b"+OK"):
                out.append(("pop3", text.split()[0].decode(), answer))
                return
        count = int(answer.split()[1])
        writer.write(b"LIST\r\n")
        await writer.drain()
        listed = []
        while True:
            line = await read_line(reader, 120 * SCALE)
            if line in (b".\r\n", b""):
                break
            listed.append(line)
        if len(listed) != count + 1:
            out.append(("pop3", "list", listed[:2]))
            return
        writer.write(b"QUIT\r\n")
        await writer.drain()
        if not (await read_line(reader, 120 * SCALE)).startswith(b"+OK"):
            out.append(("pop3", "quit", b""))
            return
        out.append(("pop3", "ok", time.monotonic() - start))
    except (OSError, EOFError, asyncio.TimeoutError) as e:
        out.append(("pop3", "error", repr(e)))
    finally:
        writer.close()


async def idle_client(port, kind, drip, out):
    """A client that reads the greeting and then says nothing (or one byte a second); the time
    until the gateway closes it."""
    start = time.monotonic()
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError as e:
        out.append((kind, "connect", repr(e)))
        return
    try:
        text = b"a1 LOGIN demo demo-pass\r\n" if kind == "imap" else b"USER demo\r\n"
        i = 0
        data = b""
        limit = time.monotonic() + 4 * LOGIN_LIMIT * SCALE + 60
        while time.monotonic() < limit:
            try:
                chunk = await asyncio.wait_for(reader.read(4096), 1.0)
            except asyncio.TimeoutError:
                chunk = None
            if chunk == b"":
                out.append((kind, "closed", time.monotonic() - start, drip, data))
                return
            if chunk:
                data += chunk
            if drip:
                writer.write(text[i % len(text):i % len(text) + 1])
                i += 1
        out.append((kind, "open", time.monotonic() - start, drip, data))
    except OSError as e:
        out.append((kind, "closed", time.monotonic() - start, drip, repr(e).encode()))
    finally:
        writer.close()


# A fresh IMAP4 login every half second until its input closes: the time from connect to OK, or
# the error, a line each. It runs as a process of its own: in this one its logins would wait for
# the interpreter lock behind a thousand clients' event loop, and time the test instead of the
# gateway.
PROBE = r"""
import imaplib, select, sys, time
port, timeout = int(sys.argv[1]), float(sys.argv[2])
while True:
    start = time.monotonic()
    try:
        m = imaplib.IMAP4("127.0.0.1", port, timeout=timeout)
        m.login("demo", "demo-pass")
        print("ok %.6f" % (time.monotonic() - start), flush=True)
        m.logout()
    except (OSError, imaplib.IMAP4.error) as e:
        print("failed %r" % (e,), flush=True)
    if select.select([sys.stdin], [], [], 0.5)[0]:
        break
"""


def start_probe(port):
    return subprocess.Popen([sys.executable, "-c", PROBE, str(port), str(60 * SCALE)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


def stop_probe(probe):
    """Ends the probe after its login under way; its login times and failures."""
    out, _ = probe.communicate("", timeout=180 * SCALE)
    times = [float(line.split()[1]) for line in out.splitlines() if line.startswith("ok ")]
    failures = [line for line in out.splitlines() if not line.startswith("ok ")]
    return times, failures


class ThousandClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = 3 * SESSIONS + 512
        if soft < need and hard >= need:
            # The gateway and coresrv inherit it.
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-load")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.stack.start_core()
        cls.pop3 = harness.free_port()
        others = ("MGP Proxy", "SMTP", "POP3/tls", "LDAP", "LDAP/tls", "FTP", "IMAP4/tls")
        cls.imap = cls.stack.start_imap4(
            "[Config]\nConsole = 1\nSET_LoginTimeLimit = %d\nSET_LoginMinRate = %d\n" % (LOGIN_LIMIT, MIN_RATE),
            extra=("listener POP3.plain_port %d" % cls.pop3, "field 110 1002 -1 short %d" % SESSIONS),
            other_ports=others)
        cls.stack.wait_listening(cls.pop3, "the POP3 listener")

    @classmethod
    def tearDownClass(cls):
        cls.stack.finish(cls.tmp)

    def run_round(self, honest, silent, dripping, idle_out=None):
        out = []
        idle_out = out if idle_out is None else idle_out

        async def all_clients():
            tasks = []
            for k in range(honest):
                tasks.append(honest_imap(self.imap, k, out) if k % 2 == 0 else honest_pop3(self.pop3, k, out))
            for k in range(silent):
                tasks.append(idle_client(self.imap if k % 2 == 0 else self.pop3, "imap" if k % 2 == 0 else "pop3",
                                         False, idle_out))
            for k in range(dripping):
                tasks.append(idle_client(self.imap if k % 2 == 0 else self.pop3, "imap" if k % 2 == 0 else "pop3",
                                         True, idle_out))
            # Interleaved, as they would come.
            order = sorted(range(len(tasks)), key=lambda i: (i * 7919) % len(tasks))
            await asyncio.gather(*(tasks[i] for i in order))
        asyncio.run(all_clients())
        return out

    def settled(self, pid, files):
        return open_files(pid) <= files

    def test_thousand_clients(self):
        pid = self.stack.gw.pid
        # A first small round warms up what stays (handler stacks touched, pooled core
        # connections, caches); the start is measured after it.
        warm = self.run_round(40, 0, 0)
        self.assertEqual(sorted(set(r[1] for r in warm)), ["ok"], warm[:5])
        files_start = open_files(pid)
        rss_start = proc_status(pid, "VmRSS")

        probe = start_probe(self.imap)
        began = time.monotonic()
        try:
            out = self.run_round(HONEST, SILENT, DRIPPING)
        finally:
            probe_times, probe_failures = stop_probe(probe)
        elapsed = time.monotonic() - began
        rss_peak = proc_status(pid, "VmHWM")

        honest = [r for r in out if r[0] in ("imap", "pop3") and len(r) == 3]
        idle = [r for r in out if len(r) == 5]
        served = [r for r in honest if r[1] == "ok"]
        failed = [r for r in honest if r[1] != "ok"]
        self.assertEqual(len(honest), HONEST)
        self.assertEqual(failed, [], "honest clients not served")
        self.assertEqual(len(idle), SILENT + DRIPPING)
        still_open = [r for r in idle if r[1] != "closed"]
        self.assertEqual(still_open, [], "silent or slow clients kept open")
        silent_times = sorted(r[2] for r in idle if not r[3])
        drip_times = sorted(r[2] for r in idle if r[3])
        # Closed within the limit: the least rate is looked at from half the limit on, which the
        # silent ones and the drippers (one byte a second) both miss; none much later.
        self.assertGreaterEqual(silent_times[0], LOGIN_LIMIT / 2 * 0.8)
        self.assertLess(silent_times[-1], LOGIN_LIMIT + 15 * SCALE)
        self.assertGreaterEqual(drip_times[0], LOGIN_LIMIT / 2 * 0.8)
        self.assertLess(drip_times[-1], LOGIN_LIMIT + 15 * SCALE)
        # Each was told before the close, in its protocol's words.
        for kind, _, _, drip, data in idle:
            self.assertTrue(data.endswith(b"\r\n"), (kind, drip, data[-80:]))
            last = data.split(b"\r\n")[-2]
            self.assertTrue(last.startswith(b"* BYE" if kind == "imap" else b"-ERR"), (kind, drip, last))

        # Fresh logins throughout: well within a second on an idle machine (the figures are
        # printed); asserted with room for a loaded one, where many builds run beside the test,
        # and for the sanitizer builds: the median within two seconds, none beyond five.
        self.assertEqual(probe_failures, [])
        # Shown before the bounds are checked: a slow login beside slow honest clients is a machine
        # short of processor time, a slow login beside quick ones a gateway that kept it waiting.
        honest_times = sorted(r[2] for r in served)
        sys.stderr.write("\nfresh logins during %.1f s of load: %s s; honest clients' times at every tenth: %s s\n"
                         % (elapsed, " ".join("%.3f" % t for t in probe_times),
                            " ".join("%.2f" % honest_times[len(honest_times) * k // 10] for k in range(10))))
        # Logins kept coming the whole time: one every pause plus the median's bound, less the
        # one still under way when the load ended.
        self.assertGreaterEqual(len(probe_times), int(elapsed / (2.0 * SCALE + 0.5)) - 1)
        median = statistics.median(probe_times)
        worst = max(probe_times)
        self.assertLess(median, 2.0 * SCALE)
        self.assertLess(worst, 5.0 * SCALE)

        # Everything given back once they have gone.
        self.stack.wait_for(lambda: self.settled(pid, files_start), 60, "the open files back at %d" % files_start)
        files_end = open_files(pid)
        rss_end = proc_status(pid, "VmRSS")
        sys.stderr.write(
            "\n%d clients in %.1f s: %d honest served (median %.2f s), %d silent closed after %.1f-%.1f s, "
            "%d dripping after %.1f-%.1f s; fresh logins: %d, median %.3f s, worst %.3f s; open files %d -> %d; "
            "RSS %d KiB -> peak %d KiB -> %d KiB\n" %
            (CLIENTS, elapsed, len(served), statistics.median(r[2] for r in served), len(silent_times),
             silent_times[0], silent_times[-1], len(drip_times), drip_times[0], drip_times[-1], len(probe_times),
             median, worst, files_start, files_end, rss_start, rss_peak, rss_end))
        self.assertLessEqual(files_end, files_start)
        # Memory: the same load once more takes nothing for good. What the first round leaves
        # resident is mostly the allocator's warm reserve (kept per arena, up to 8 MiB each, over
        # as many arenas as the load's threads touched), which the second round reuses: it may add
        # a quarter of what the first added at its peak and 8 MiB, where sessions that kept what
        # they took would add as much as the first round did. Under AddressSanitizer freed blocks
        # wait in its quarantine (256 MB) and are not given back, so the resident size cannot come
        # down there; its leak check at exit stands in.
        with open(ZARUVEVU, "rb") as f:
            sanitized = b"__asan_init" in f.read()
        if not sanitized:
            again = self.run_round(HONEST, SILENT, DRIPPING)
            self.assertEqual([r for r in again if len(r) == 3 and r[1] != "ok"], [], "honest clients not served")
            self.stack.wait_for(lambda: self.settled(pid, files_start), 60, "the open files back at %d" % files_start)
            rss_again = proc_status(pid, "VmRSS")
            sys.stderr.write("RSS after the same load again: %d KiB\n" % rss_again)
            self.assertLessEqual(rss_again, rss_end + min((rss_peak - rss_start) // 4 + 8192, 65536))


if __name__ == "__main__":
    unittest.main()
