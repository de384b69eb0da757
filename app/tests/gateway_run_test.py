#!/usr/bin/env python3
"""The gateway program end to end against the core-server stand-in, on loopback, free ports and
temporary folders: start-up and its log lines, the listeners of the enabled services, a service
switched off and on again through the stand-in's control socket and SIGHUP, a configuration
applied twice, the core server going away and coming back, the stop on SIGTERM, the notify
socket, the event log on a private syslog socket, and the start-up failures.

Usage: gateway_run_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]

# Slow builds (AddressSanitizer) get more time; nothing waits longer than it must.
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

# Every listener port of the gateway's services, as the harness names them: each test puts all of
# them on free ports, so that none is left on the seed's fixed ports, where the README's run
# command or another test's gateway may listen.
SERVICES = harness.listener_ports(harness.service_table(ZARUVEVU))


def free_ports(n):
    """n different free ports, each below the kernel's ephemeral range."""
    ports = []
    while len(ports) < n:
        ports.append(harness.free_port(ports))
    return ports


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, SCALE)


# Listening sockets {port: {inode, ...}} and a process's socket inodes.
listening_inodes = harness.listening_inodes
socket_inodes_of = harness.socket_inodes_of


class DatagramSink:
    """A Unix datagram socket that keeps what it receives (notify socket, syslog socket)."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.items = []
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.items.append(data.decode("utf-8", "replace"))

    def texts(self):
        with self.lock:
            return list(self.items)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


class CoreServer:
    def __init__(self, folder, port=0, fixture=None):
        self.fixture = fixture or FIXTURE
        self.folder = folder
        self.data = os.path.join(folder, "core-data")
        self.control_path = os.path.join(folder, "core.ctl")
        self.port_file = os.path.join(folder, "core.port")
        self.proc = None
        self.port = port

    def start(self):
        if os.path.exists(self.port_file):
            os.unlink(self.port_file)
        self.log = open(os.path.join(self.folder, "coresrv.log"), "ab")
        self.proc = subprocess.Popen(
            [CORESRV, "--address", "127.0.0.1", "--port", str(self.port), "--data", self.data,
             "--fixture", self.fixture, "--port-file", self.port_file, "--control", self.control_path],
            stdout=self.log, stderr=subprocess.STDOUT)
        def port_text():
            try:
                with open(self.port_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""
        self.port = int(wait_for(port_text, 20, "coresrv"))

    def control(self, line):
        """A control line; a listener's field or a service's switch by name (see
        harness.ServiceFields), whose one or more lines answer with the last."""
        answer = "ok"
        for one in harness.ServiceFields(ZARUVEVU, self.fixture).translate(line):
            answer = harness.control(self.control_path, one)
            if not answer.startswith("ok"):
                break
        return answer

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(30)
        if self.proc:
            self.log.close()
        self.proc = None


class Gateway:
    def __init__(self, folder, core_port, password="Gate-Way-1", reg="NTLogLevel = 3\n", cf=None, mg=True):
        self.home = os.path.join(folder, "gw")
        os.makedirs(self.home, exist_ok=True)
        if mg:
            subprocess.check_call([WRITE_MG, self.home, "127.0.0.1", str(core_port), "zaruvevu", password])
        if reg is not None:
            with open(os.path.join(self.home, "zaruvevu.reg"), "w") as f:
                f.write(reg)
        with open(os.path.join(self.home, "zaruvevu.cf"), "w") as f:
            f.write(cf or "[Config]\nSET_NumWorkerThreads = 8\n")
        self.notify = DatagramSink(os.path.join(folder, "notify.sock"))
        self.syslog = DatagramSink(os.path.join(folder, "syslog.sock"))
        self.proc = None

    def start(self, prefix=()):
        """prefix: a command that runs the program (a namespace of its own)."""
        env = dict(os.environ)
        env["ZARUVEVU_HOME"] = self.home
        env["NOTIFY_SOCKET"] = self.notify.path
        env["ZARUVEVU_SYSLOG_SOCKET"] = self.syslog.path
        self.out = open(os.path.join(self.home, "stdout.txt"), "wb")
        self.proc = subprocess.Popen(list(prefix) + [ZARUVEVU], env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)

    def log(self):
        try:
            with open(os.path.join(self.home, "ZaruVevu.LOG"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=30, count=1):
        try:
            return wait_for(lambda: self.log().count(text) >= count, timeout, repr(text))
        except AssertionError:
            raise AssertionError("timed out waiting for %r; log:\n%s" % (text, self.log()[-4000:]))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.out.close()
        self.notify.close()
        self.syslog.close()


def connect_ok(port):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
    except (ConnectionResetError, BrokenPipeError):
        # Something listens: it took the connection and dropped it at once (the MGP proxy does
        # that while the core server is away).
        return True
    except OSError:
        return False
    s.close()
    return True


class GatewayRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-run")
        self.folder = self.tmp.name
        self.core = None
        self.gw = None

    def tearDown(self):
        if self.gw:
            self.gw.stop()
        if self.core:
            self.core.stop()
        self.tmp.cleanup()

    def start_core(self, fixture=None):
        self.core = CoreServer(self.folder, fixture=fixture)
        self.core.start()
        self.ports = dict(zip(SERVICES, free_ports(len(SERVICES))))
        for name in SERVICES:
            self.assertTrue(self.core.control(harness.Stack.port_line(name, self.ports[name])).startswith("ok"))

    def reload(self):
        n = self.gw.log().count("Reconfiguration complete")
        self.gw.proc.send_signal(signal.SIGHUP)
        self.gw.wait_log("Reconfiguration complete", count=n + 1)

    def test_start_listen_switch_and_stop(self):
        self.start_core()
        self.gw = Gateway(self.folder, self.core.port)
        self.gw.start()
        self.gw.wait_log("Primary configuration complete")
        log = self.gw.log()
        # The steps come in their order.
        order = ["Starting pre-configuration", "Pre-configuration complete", "UDP started", "DNS resolver started",
                 "InetSvc started", "InetMon started", "InetClient started", "GWSrvr started",
                 "Configuration task started", "Rivorovovu Zirodozi Riravove 16.2 (Build 16.210) started.",
                 "SiteName: Demo Site, SiteID: 4242",
                 "Starting primary configuration", "Primary configuration complete"]
        at = [log.find(t) for t in order]
        self.assertNotIn(-1, at, log)
        self.assertEqual(at, sorted(at), log)
        # The gateway link brings the notification channel (the account's field 7006) before the load.
        channel = log.find("Notification channel ID 9000")
        self.assertNotEqual(channel, -1, log)
        self.assertLess(channel, log.find("Starting primary configuration"), log)
        for module in ("InetMon", "GWSrvr", "MGP Proxy", "Abuse monitor", "LDAP", "FTP", "IMAP4", "POP3", "Outbound SMTP"):
            self.assertNotIn(module + " module started (stand-in", log)
        for module in ("FTP", "IMAP4", "POP3", "Outbound SMTP", "RSS collector"):
            self.assertIn(module + " module started\n", log)
        # No module calls itself a stand-in: the feed collector collects as a service of its own.
        self.assertNotIn("stand-in", log)
        # Every enabled service listens, on its port, owned by the gateway.
        pid = self.gw.proc.pid
        owned = socket_inodes_of(pid)
        listening = listening_inodes()
        for name, port in self.ports.items():
            self.assertIn(port, listening, name)
            self.assertTrue(listening[port] & owned, name)
        # A POP3 session greets with its APOP time stamp and says goodbye to QUIT.
        s = socket.create_connection(("127.0.0.1", self.ports["POP3"]), timeout=5)
        s.settimeout(10 * SCALE)
        f = s.makefile("rb")
        self.assertRegex(f.readline(), rb"^\+OK POP3 server at demo\.example ready <\d{14}\.\d+@demo\.example>\r\n$")
        s.sendall(b"QUIT\r\n")
        self.assertEqual(f.readline(), b"+OK demo.example POP3 server closing connection\r\n")
        self.assertEqual(f.readline(), b"")
        f.close()
        s.close()
        # systemd hears that the service is ready.
        wait_for(lambda: any("READY=1" in t for t in self.gw.notify.texts()), 10, "READY=1")

        # Applying an unchanged configuration again changes no listener.
        before = {p: listening_inodes()[p] for p in self.ports.values()}
        self.reload()
        after = {p: listening_inodes().get(p) for p in self.ports.values()}
        self.assertEqual(before, after)

        # POP3 switched off in the core server: its listener closes, the others stay.
        self.assertTrue(self.core.control("service POP3 off").startswith("ok"))
        self.reload()
        wait_for(lambda: self.ports["POP3"] not in listening_inodes(), 10, "POP3 listener closed")
        now = listening_inodes()
        for name, port in self.ports.items():
            if name.partition("/")[0] != "POP3":
                self.assertEqual(now.get(port), before[port], name)
            else:
                self.assertNotIn(port, now, name)
        self.assertFalse(connect_ok(self.ports["POP3"]))
        self.assertIn("POP3 module stopped", self.gw.log())
        # And on again: it reopens.
        self.assertTrue(self.core.control("service POP3 on").startswith("ok"))
        self.reload()
        wait_for(lambda: self.ports["POP3"] in listening_inodes(), 10, "POP3 listener reopened")

        # A change notice over the gateway link is enough, without SIGHUP: FTP goes off and on.
        self.assertTrue(self.core.control("service FTP off").startswith("ok"))
        wait_for(lambda: self.ports["FTP"] not in listening_inodes(), 20, "FTP listener closed by the notice")
        self.assertTrue(self.core.control("service FTP on").startswith("ok"))
        wait_for(lambda: self.ports["FTP"] in listening_inodes(), 20, "FTP listener reopened by the notice")

        # The MGP proxy listener relays to the core server: a second gateway whose connection file
        # names the proxy's port logs in through it.
        other = Gateway(os.path.join(self.folder, "second"), self.ports["MGP Proxy"])
        try:
            other.start()
            other.wait_log("Pre-configuration complete")
            other.wait_log("Notification channel ID 9000")
        finally:
            other.stop()

        # SIGTERM: an orderly stop within its limits, exit status 0.
        t0 = time.monotonic()
        self.gw.proc.send_signal(signal.SIGTERM)
        status = self.gw.proc.wait(timeout=60 * SCALE)
        self.assertEqual(status, 0, self.gw.log()[-3000:])
        self.assertLess(time.monotonic() - t0, 130)
        log = self.gw.log()
        self.assertIn("Received Stop NT Event, shutting down Zirodozi Riravove", log)
        # Said once: the shutdown does not repeat what the stop's handler said.
        self.assertEqual(log.lower().count("shutting down zirodozi riravove, please wait"), 1, log[-3000:])
        self.assertIn("Zirodozi Riravove shutting down.", log)
        self.assertFalse([f for f in os.listdir(self.gw.home) if "core" in f.lower() and f != "mgp"])
        for port in self.ports.values():
            self.assertFalse(connect_ok(port))
        texts = self.gw.notify.texts()
        ready = [i for i, t in enumerate(texts) if "READY=1" in t]
        stopping = [i for i, t in enumerate(texts) if "STOPPING=1" in t]
        self.assertTrue(ready and stopping and ready[0] < stopping[0], texts)
        syslog = self.gw.syslog.texts()
        self.assertTrue(any("Rivorovovu Zirodozi Riravove 16.2 (Build 16.210) started." in t for t in syslog), syslog)
        self.assertTrue(any("Zirodozi Riravove shutting down." in t for t in syslog), syslog)
        self.assertTrue(all(re.match(r"<\d+>zaruvevu\[\d+\]: ", t) for t in syslog), syslog)
        # The core server's store is sound after the run.
        self.assertEqual(self.core.control("integrity"), "ok ok")

    def test_busy_handlers_answer_in_each_services_words(self):
        # One session handler: a POP3 client holds it, and every later client finds it busy and
        # gets its service's answer before the connection closes.
        self.start_core()
        self.assertTrue(self.core.control("field 110 1002 -1 short 1").startswith("ok"))
        self.gw = Gateway(self.folder, self.core.port)
        self.gw.start()
        self.gw.wait_log("Primary configuration complete")
        holder = socket.create_connection(("127.0.0.1", self.ports["POP3"]), timeout=10 * SCALE)
        try:
            self.assertTrue(holder.makefile("rb").readline().startswith(b"+OK POP3 server"))
            answers = {
                "POP3": b"-ERR [SYS/TEMP] Too many connections, try again later\r\n",
                "IMAP4": b"* BYE [UNAVAILABLE] Too many connections, try again later\r\n",
                "FTP": b"421 Too many connections, try again later.\r\n",
            }
            for name, want in answers.items():
                c = socket.create_connection(("127.0.0.1", self.ports[name]), timeout=10 * SCALE)
                try:
                    got = b""
                    while True:
                        chunk = c.recv(4096)
                        if not chunk:
                            break
                        got += chunk
                    self.assertEqual(got, want, name)
                finally:
                    c.close()
        finally:
            holder.close()

    def test_tls_listener_follows_its_certificate(self):
        # A second certificate beside the seed's "server".
        fixture = os.path.join(self.folder, "fixture.txt")
        with open(FIXTURE) as f, open(fixture, "w") as out:
            out.write(f.read() + "\ncertificate 900 129 other other.example\n")
        self.start_core(fixture)
        tls_port, smtps_port = free_ports(2)
        # "SMTP Secure" on a configured port: plain listeners whose sessions do TLS themselves.
        for line in ("listener POP3.mode 2", "listener POP3.certificate server",
                     "listener POP3.secure_port %d" % tls_port, "service SMTP Secure on",
                     "listener SMTP Secure.plain_port %d" % smtps_port):
            self.assertTrue(self.core.control(line).startswith("ok"), line)
        self.gw = Gateway(self.folder, self.core.port)
        self.gw.start()
        self.gw.wait_log("Primary configuration complete")

        def subject():
            r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % tls_port, "-brief"],
                               input=b"", capture_output=True, timeout=30 * SCALE)
            text = (r.stdout + r.stderr).decode("utf-8", "replace")
            m = re.search(r"Peer certificate: (.*)", text)
            return m.group(1) if m else text

        self.assertIn("CN = demo.example", subject())
        self.assertIn(smtps_port, listening_inodes())
        self.assertNotIn("SMTP Secure: missing or invalid SSL Certificate", self.gw.log())
        plain = listening_inodes()[self.ports["POP3"]]
        before = listening_inodes()[tls_port]
        # Another certificate: the TLS listener is replaced, the plain one stays.
        self.assertTrue(self.core.control("listener POP3.certificate other").startswith("ok"))
        self.reload()
        wait_for(lambda: listening_inodes().get(tls_port) not in (None, before), 10, "TLS listener replaced")
        self.assertEqual(listening_inodes()[self.ports["POP3"]], plain)
        self.assertIn("CN = other.example", subject())
        # A name without a certificate: no TLS listener, the message, the plain listener stays.
        self.assertTrue(self.core.control("listener POP3.certificate nosuch").startswith("ok"))
        self.reload()
        self.assertIn('POP3: missing or invalid SSL Certificate "nosuch"', self.gw.log())
        wait_for(lambda: tls_port not in listening_inodes(), 10, "TLS listener removed")
        self.assertEqual(listening_inodes()[self.ports["POP3"]], plain)

    def test_interactive_run_takes_command_ids(self):
        import pty
        self.start_core()
        self.gw = Gateway(self.folder, self.core.port)
        master, slave = pty.openpty()
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "INVOCATION_ID")}
        env["ZARUVEVU_HOME"] = self.gw.home
        proc = subprocess.Popen([ZARUVEVU], env=env, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        seen = []

        def read_until(text, timeout=30):
            end = time.monotonic() + timeout * SCALE
            while time.monotonic() < end:
                if text in "".join(seen):
                    return
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                seen.append(chunk.decode("utf-8", "replace"))
            raise AssertionError("no %r on the console:\n%s" % (text, "".join(seen)[-3000:]))

        try:
            read_until("Primary configuration complete")
            self.assertNotIn("Running as NT Service.", "".join(seen))
            os.write(master, b"10000\n")
            read_until("Reconfiguration complete")
            os.write(master, b"1\n")
            read_until("Zirodozi Riravove shutting down.")
            self.assertEqual(proc.wait(timeout=60 * SCALE), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)

    def test_core_server_goes_away_and_comes_back(self):
        self.start_core()
        self.gw = Gateway(self.folder, self.core.port)
        self.gw.start()
        self.gw.wait_log("Primary configuration complete")
        port = self.core.port
        self.core.stop(signal.SIGKILL)
        self.gw.proc.send_signal(signal.SIGHUP)
        self.gw.wait_log("Reconfiguration failed")
        for name, p in self.ports.items():
            self.assertTrue(connect_ok(p), name + "\n" + self.gw.log()[-2500:])
        self.core = CoreServer(self.folder, port)
        self.core.start()
        self.reload()
        self.assertIsNone(self.gw.proc.poll())
        self.gw.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.gw.proc.wait(timeout=60 * SCALE), 0)

    def test_core_server_down_retries_every_minute(self):
        (port,) = free_ports(1)
        self.gw = Gateway(self.folder, port)
        self.gw.start()
        # Nothing listens on the port: the connect is refused, and that is an unknown server (1044).
        self.gw.wait_log("Retrying in 1 minute")
        message = "the specified Rivorovovu Server cannot be found."
        self.assertIn(message, self.gw.log())
        self.assertNotIn("is not allowing Zirodozi Riravove to login.", self.gw.log())
        # "Get Configuration" cuts the wait short: the next attempt fails the same way.
        self.gw.proc.send_signal(signal.SIGHUP)
        self.gw.wait_log(message, count=2)
        self.gw.wait_log("Retrying in 1 minute", count=2)
        self.assertIsNone(self.gw.proc.poll())
        self.gw.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.gw.proc.wait(timeout=30 * SCALE), 0)

    def test_crash_files_go_to_the_core_server_when_the_profile_asks(self):
        # The demo seed with field 7037 of the gateway account's profile on, and the report's
        # recipient with a mailbox.
        with open(FIXTURE) as f:
            seed = f.read()
        self.assertIn("profile zaruvevu 7037 -1 long 0\n", seed)
        seed = seed.replace("profile zaruvevu 7037 -1 long 0\n", "profile zaruvevu 7037 -1 long 1\n")
        fixture = os.path.join(self.folder, "crash-seed.txt")
        with open(fixture, "w") as f:
            f.write(seed + "\nuser \"MG Crash Reports,Rivorovovu Riveruz\" Crash-Box-1 900\n"
                    "object 900 0 DESKTOP Crash reports\nobject 901 900 MAILBOX Mailbox\n"
                    "link 900 folder:1 901\n")
        self.start_core(fixture=fixture)
        self.gw = Gateway(self.folder, self.core.port)

        def counted(text):
            b = text.encode()
            return bytes([len(b)]) + b

        # A crash note as the crash layer writes it: its tag record and the program's info block.
        info = struct.pack("<QQ256s256s256s256sH256s", 1, 0, counted("0x00005555DEADBEEF"),
                           counted("Crasher()+1A [12]"), counted("Access violation"),
                           counted("Linux x86_64"), 8, counted("zaruvevu"))
        text = b"state at the crash"
        block = struct.pack("<IQQI", 16210, 1 << 34, 123456789, len(text)) + text
        block += b"\0" * (16384 - len(block))
        note = (struct.pack("<III", 0x4943505A, 1, 2) + struct.pack("<II", 0x10000, len(info)) + info +
                struct.pack("<II", 0x10001, len(block)) + block)
        files = [os.path.join(self.gw.home, n) for n in ("zaruvevu.core.info", "ZaruVevu.rpt")]
        with open(files[0], "wb") as f:
            f.write(note)
        with open(files[1], "w") as f:
            f.write("report text\n")
        self.gw.start()
        self.gw.wait_log("Pre-configuration complete")
        # The files go only once the core server has stored the report.
        try:
            wait_for(lambda: not any(os.path.exists(p) for p in files), 20, "crash files sent")
        except AssertionError:
            raise AssertionError("crash files kept; log:\n" + self.gw.log()[-3000:])
        self.assertIn("Uploading crash reports", self.gw.log())
        self.gw.wait_log("Primary configuration complete")
        self.assertEqual(self.core.control("integrity"), "ok ok")

    def test_no_notification_channel_with_no_wait(self):
        # The gateway account without its channel (field 7006) and a channel wait of 0 seconds:
        # the load goes ahead at once without change notices instead of waiting for the channel.
        with open(FIXTURE) as f:
            seed = f.read()
        self.assertIn("profile zaruvevu 7006 -1 long 9000\n", seed)
        fixture = os.path.join(self.folder, "no-channel-seed.txt")
        with open(fixture, "w") as f:
            f.write(seed.replace("profile zaruvevu 7006 -1 long 9000\n", ""))
        self.start_core(fixture=fixture)
        self.gw = Gateway(self.folder, self.core.port,
                          cf="[Config]\nSET_NumWorkerThreads = 8\nSET_NotifyChannelWait = 0\n")
        self.gw.start()
        self.gw.wait_log("No notification channel ID within 0 seconds")
        self.gw.wait_log("Primary configuration complete")
        self.assertNotIn("Notification channel ID 9000", self.gw.log())

    # The host name of the namespace nameless_host makes: its hosts file does not name it.
    NAMELESS = "zr-nameless"

    def nameless_host(self):
        """The command prefix that runs a program in mount and host-name namespaces of its own,
        where this machine is called NAMELESS and the hosts file names only localhost, as on a
        minimal root; host look-ups there read that file alone, so that none goes to a name
        server. Skips the test where this machine makes no namespace."""
        hosts = os.path.join(self.folder, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n")
        nss = os.path.join(self.folder, "nsswitch.conf")
        with open("/etc/nsswitch.conf") as f:
            lines = [line for line in f if not line.startswith("hosts:")]
        with open(nss, "w") as f:
            f.write("".join(lines) + "hosts: files\n")
        script = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && hostname "$3" && '
                  'shift 3 && exec "$@"')
        prefix = ["unshare", "--user", "--map-root-user", "--mount", "--uts", "sh", "-c", script, "sh", hosts, nss,
                  self.NAMELESS]
        try:
            probe = subprocess.run(prefix + ["sh", "-c", "hostname; getent hosts \"$(hostname)\"; echo $?"],
                                   capture_output=True, text=True, timeout=60 * SCALE)
        except FileNotFoundError:
            self.skipTest("no unshare on this machine")
        if probe.returncode != 0:
            self.skipTest("this machine makes no mount and host-name namespaces: " + probe.stderr.strip())
        # The name is the namespace's own, and the look-up the gateway makes finds nothing for it.
        self.assertEqual(probe.stdout.split(), [self.NAMELESS, "2"], probe.stdout + probe.stderr)
        return prefix

    def test_a_host_name_without_address_takes_an_interfaces_address(self):
        prefix = self.nameless_host()
        self.start_core()
        self.gw = Gateway(self.folder, self.core.port)
        self.gw.start(prefix)

        def started():
            if self.gw.proc.poll() is not None:
                raise AssertionError("the gateway ended (%d): %s" % (self.gw.proc.returncode, self.gw.log()[-3000:]))
            return "Primary configuration complete" in self.gw.log()
        wait_for(started, 120, "the gateway's start")
        self.assertTrue(wait_for(lambda: connect_ok(self.ports["POP3"]), 60, "the POP3 listener"))
        log = self.gw.log()
        self.assertNotIn("Unable to determine this machine's IP address", log)
        m = re.search(r"This machine's host name gives no IP address: using (\S+), the address of interface (\S+)\n",
                      log)
        self.assertTrue(m, log[-4000:])
        address, interface = m.groups()
        # The address is one of that interface's (the gateway's own namespace has the machine's network).
        shown = subprocess.run(["ip", "-o", "addr", "show", "dev", interface], capture_output=True, text=True,
                               check=True).stdout
        self.assertRegex(shown, r"\sinet6? %s/" % re.escape(address), shown)
        # A machine with a network takes its first address beside loopback; loopback only without one.
        others = subprocess.run(["ip", "-o", "-4", "addr", "show", "up"], capture_output=True, text=True,
                                check=True).stdout
        if re.search(r"\sinet (?!127\.)", others):
            self.assertFalse(address.startswith("127."), others)
        self.gw.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.gw.proc.wait(timeout=60 * SCALE), 0)

    def test_wrong_password_ends_the_start(self):
        self.start_core()
        self.gw = Gateway(self.folder, self.core.port, password="wrong")
        self.gw.start()
        status = self.gw.proc.wait(timeout=60 * SCALE)
        self.assertEqual(status, 1)
        log = self.gw.log()
        self.assertIn("the specified user id/password is incorrect.", log)
        self.assertIn("Error configuring Zirodozi Riravove: ", log)
        self.assertNotIn("Retrying", log)

    def test_missing_connection_file(self):
        self.gw = Gateway(self.folder, 1, mg=False)
        self.gw.start()
        self.assertEqual(self.gw.proc.wait(timeout=60 * SCALE), 1)
        self.assertIn("You do not have an 'zaruvevu.mg' file in the Zirodozi Riravove folder.", self.gw.log())

    def test_damaged_connection_file(self):
        self.gw = Gateway(self.folder, 1, mg=False)
        with open(os.path.join(self.gw.home, "zaruvevu.mg"), "wb") as f:
            f.write(bytes((i * 37 + 11) % 256 for i in range(300)))
        self.gw.start()
        self.assertEqual(self.gw.proc.wait(timeout=60 * SCALE), 1)
        log = self.gw.log()
        self.assertIn("You do not have an 'MGP' folder in the Zirodozi Riravove folder", log)
        self.assertIn("Error configuring Zirodozi Riravove: 1202", log)


if __name__ == "__main__":
    unittest.main()
