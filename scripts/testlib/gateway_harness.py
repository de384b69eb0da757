"""Process harness shared by the end-to-end tests and the bench scripts: free loopback ports,
polling for a condition, the core-server stand-in with its port file, control socket and fixture,
the gateway's home folder (connection file written by zaruvevu-mg, zaruvevu.cf) and the gateway
process itself, its log, and stopping all of them.

Scripts import it by putting this folder on sys.path from their own location:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
"""
import atexit
import fcntl
import os
import re
import sys
import random
import signal
import socket
import subprocess
import tempfile
import time
import weakref

# Ports handed out by free_port, shared by every script test on the machine: tests running side by
# side pick at random from the same range, and a port that is free when one test picks it can be
# bound by another's listener before the first one's program binds it. A port stays reserved for
# PORT_HOLD seconds, longer than any one script test runs.
# A script gives its ports back when it ends, so a busy machine running several suites side by
# side does not run out of blocks; the hold time covers scripts that are killed.
PORT_REGISTRY = os.path.join(tempfile.gettempdir(), "zaruvevu-test-ports")
PORT_HOLD = 900
_RESERVED = {}  # the ports this script reserved: port -> the time written with it


@atexit.register
def release_ports():
    """Takes this script's reservations out of the registry."""
    if not _RESERVED:
        return
    try:
        with open(PORT_REGISTRY, "a+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.seek(0)
            # A reservation of ours that expired and was taken again belongs to its new holder.
            ours = {("%d" % p, "%.0f" % when) for p, when in _RESERVED.items()}
            kept = [line for line in f if tuple(line.split()) not in ours]
            f.seek(0)
            f.truncate()
            f.write("".join(kept))
    except OSError:
        pass
    _RESERVED.clear()


def _bindable(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _first_free_block(count, low, high, taken, held, rng):
    """The first start p from a random point on (wrapping round the range low .. high-1) whose ports
    p .. p+count-1 are neither in taken nor held, and where p itself can be bound; None when no
    such block is left. Walking on from the random point, instead of drawing again, finds the
    gaps left in a crowded registry, where a random block of forty ports almost never is free."""
    span = high - low
    if span <= 0:
        return None
    begin = rng.randrange(span)
    for i in range(span):
        p = low + (begin + i) % span
        if any(q in taken or q in held for q in range(p, p + count)):
            continue
        if _bindable(p):
            return p
    return None


def free_port(taken=(), headroom=0):
    """A free loopback port below the kernel's ephemeral range: one taken from that range can be
    handed to one of the gateway's own outgoing connections before its listener binds it.
    headroom keeps that many ports above the one returned inside the range too (for a block of
    ports starting at it), and reserves them with it; ports in taken are never returned, nor ports
    another script test was handed in the last PORT_HOLD seconds. Raises RuntimeError when the
    range has no such block left (rather than searching for ever)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(int(f.read().split()[0]), 32768)
    except (OSError, ValueError):
        high = 32768
    count = max(1, headroom)
    taken = set(taken)
    rng = random.Random()
    now = time.time()
    try:
        f = open(PORT_REGISTRY, "a+")
    except OSError:
        f = None  # without a usable registry only the machine's own bound ports count
    if f is None:
        port = _first_free_block(count, 20000, high - headroom, taken, {}, rng)
    else:
        with f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.seek(0)
            held = {}
            for line in f:
                try:
                    p, when = line.split()
                    if now - float(when) < PORT_HOLD:
                        held[int(p)] = float(when)
                except ValueError:
                    continue
            port = _first_free_block(count, 20000, high - headroom, taken, held, rng)
            if port is not None:
                for p in range(port, port + count):
                    held[p] = now
                    _RESERVED[p] = now
                f.seek(0)
                f.truncate()
                f.write("".join("%d %.0f\n" % item for item in held.items()))
    if port is None:
        raise RuntimeError("no block of %d free loopback ports is left below %d (%d held in %s)"
                           % (count, high, len(held) if f else 0, PORT_REGISTRY))
    return port


def wait_for(pred, timeout, what, scale=1.0, error=AssertionError):
    """pred()'s first true value, polled every 50 ms for timeout * scale seconds; error (a test
    failure by default, SystemExit for the benches) when it never comes."""
    end = time.monotonic() + timeout * scale
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise error("timed out waiting for " + what)


def split_http_answer(raw):
    """(status code, [(name, value)], body) of a raw HTTP/1.x answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if ":" in line]
    return (int(m.group(1)) if m else 0), headers, body


def cpu_ticks(pid):
    """The processor time (user and system, in clock ticks) process pid has used so far; None once
    it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def _file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


# Headway of a program that is starting: a second of processor time used by it or by a program it
# waits on, or a line written to one of its logs. The sanitized gateway, idle, uses about half a
# second a minute on its timers.
HEADWAY_TICKS = os.sysconf("SC_CLK_TCK")


def wait_started(pred, what, proc, helpers=(), logs=(), quiet=60, scale=1.0, error=AssertionError, most=600,
                 headway=HEADWAY_TICKS):
    """pred()'s first true value while proc (a Popen) starts. The wait lasts as long as the start
    makes headway (proc or one of the helper processes it talks to uses processor time, or one of
    the files in logs grows), however loaded the machine is; it ends with error at once when proc
    has ended, after quiet * scale seconds without headway (a program that hangs), and after most
    * scale seconds in all. headway: the processor time (clock ticks) that counts as headway."""
    start = last = time.monotonic()
    marks = None
    while True:
        v = pred()
        if v:
            return v
        now = time.monotonic()
        if proc.poll() is not None:
            raise error("the program ended (exit status %s) while waiting for %s" % (proc.returncode, what))
        ticks = sum(cpu_ticks(p.pid) or 0 for p in (proc,) + tuple(helpers) if p is not None)
        sizes = tuple(_file_size(path) for path in logs)
        if marks is None or ticks - marks[0] >= headway or sizes != marks[1]:
            marks, last = (ticks, sizes), now
        if now - last > quiet * scale:
            raise error("timed out waiting for %s: no headway for %.0f s" % (what, now - last))
        if now - start > most * scale:
            raise error("timed out waiting for %s after %.0f s" % (what, now - start))
        time.sleep(0.05)


def control(path, line):
    """One command line on coresrv's control socket; its one-line answer."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall((line + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode().strip()


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def stop_processes(procs, timeout=30):
    """SIGTERM to each running process in turn, waiting up to timeout seconds, then SIGKILL."""
    for p in procs:
        if p is not None and p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class LineClient:
    """A plain client socket that gives the server's lines as they came, in order (bytes, without
    their CRLF)."""

    def __init__(self, port, timeout=20.0, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError(self.buf)
        self.buf += chunk

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        one, self.buf = self.buf.split(b"\r\n", 1)
        return one

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def command(self, tag, text):
        """Sends one tagged command; every line up to the tagged reply."""
        self.send("%s %s" % (tag, text))
        lines = []
        while True:
            lines.append(self.line())
            if lines[-1].startswith(tag.encode() + b" "):
                return lines

    def closed(self):
        """True when the server closes the connection before the timeout; what it still sends
        is kept in buf."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


# Stacks whose programs may still run: a test that fails while it starts them (a listener that
# never comes up, a set-up that raises before its clean-up is registered) would otherwise leave
# coresrv and the gateway running after the script has ended.
_STARTED = weakref.WeakSet()


@atexit.register
def _stop_leftovers():
    for stack in list(_STARTED):
        try:
            stack.stop(timeout=10)
        except Exception:  # noqa: BLE001 - the script is ending; stop what can be stopped
            pass


class Stack:
    """coresrv and the gateway in one folder: start_core(), then field settings through set(),
    then start_gateway(); stop() ends both and closes their log files (the folder is the
    caller's). Programs still running when the script ends are stopped then."""

    # The global form's switch that refuses logins in clear on the plain IMAP4, POP3 and FTP ports
    # (the seed turns it on).
    REFUSE_CLEAR_LOGINS = "field 110 2940 -1 short %d"
    # XMPP's form (46) in the seed, and its plain and secure ports.
    XMPP_FORM_OBJECT = 116
    XMPP_PORT_FIELDS = (3401, 3404)

    def __init__(self, folder, zaruvevu, write_mg, coresrv, fixture, scale=1.0, error=AssertionError,
                 clear_logins=True):
        """clear_logins=True (the default) lets clients log in in clear on the plain ports, as
        tests not about TLS expect: start_core() turns the seed's refusal off. False keeps the
        seed's value (LOGINDISABLED, no USER/PASS before STLS or AUTH TLS)."""
        self.folder = folder
        self.clear_logins = clear_logins
        self.zaruvevu, self.write_mg, self.coresrv, self.fixture = zaruvevu, write_mg, coresrv, fixture
        self.scale, self.error = scale, error
        self.core = self.gw = None
        self.core_log = self.out = None
        self.ctl = os.path.join(folder, "core.ctl")
        self.home = os.path.join(folder, "gw")
        self.out_path = os.path.join(self.home, "stdout.txt")

    def wait_for(self, pred, timeout, what):
        return wait_for(pred, timeout, what, self.scale, self.error)

    def start_core(self, timeout=20, port=0, args=None):
        """Starts coresrv on port (0: a port of its choosing) and returns the port it listens on,
        read from its port file. Started again after kill_core() with the port it had, it serves
        the same data to the running gateway. args: further options of coresrv, kept for the
        starts after it."""
        if args is not None:
            self.core_args = list(args)
        port_file = os.path.join(self.folder, "core.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        if self.core_log is not None:
            self.core_log.close()
        self.core_log = open(os.path.join(self.folder, "coresrv.log"), "ab")
        self.core = subprocess.Popen(
            [self.coresrv, "--address", "127.0.0.1", "--port", str(port), "--data", os.path.join(self.folder, "core-data"),
             "--fixture", self.fixture, "--port-file", port_file, "--control", self.ctl] + getattr(self, "core_args", []),
            stdout=self.core_log, stderr=subprocess.STDOUT)
        _STARTED.add(self)

        def port_text():
            try:
                with open(port_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""
        # However long the seeding of its store takes on a loaded machine, while coresrv works on it.
        self.core_port = int(wait_started(port_text, "coresrv", self.core,
                                          logs=(os.path.join(self.folder, "coresrv.log"),), quiet=timeout,
                                          scale=self.scale, error=self.error))
        if self.clear_logins:
            self.set(self.REFUSE_CLEAR_LOGINS % 0)
        # The seed has XMPP on: its two listeners get free ports of their own (the same ones on
        # every start of this stack), which a test about XMPP may set again. A stand-in without
        # a control socket (the harness's own tests) is left as it is.
        if os.path.exists(self.ctl):
            if not getattr(self, "xmpp_ports", None):
                plain = free_port()
                self.xmpp_ports = (plain, free_port((plain,)))
            for field, port in zip(self.XMPP_PORT_FIELDS, self.xmpp_ports):
                self.set("field %d %d -1 short %d" % (self.XMPP_FORM_OBJECT, field, port))
        return self.core_port

    @property
    def ca_file(self):
        """The authority's certificate that coresrv wrote when it seeded its store: the one a
        client trusts to verify the gateway's certificate."""
        return os.path.join(self.folder, "core-data", "ca.server.pem")

    def kill_core(self):
        """Ends coresrv at once (SIGKILL), as a crash would, and waits for it to be gone."""
        self.core.kill()
        self.core.wait()

    def set(self, line, check=True):
        """A control command (e.g. "field 112 1900 -1 short 389"); checked to answer ok unless
        check is false."""
        answer = control(self.ctl, line)
        if check and not answer.startswith("ok"):
            raise self.error("coresrv refused %r: %s" % (line, answer))
        return answer

    def set_ports(self, fields, kind="short", taken=(), headroom=0):
        """Gives each (object, field) in fields a free port of its own, so that every enabled
        service listens somewhere harmless."""
        for obj, field in fields:
            self.set("field %d %d -1 %s %d" % (obj, field, kind, free_port(taken, headroom)))

    # The seed's listeners other than the web server's (forms 110 to 114 and 116): a web test moves
    # each to a free port of its own.
    NON_WEB_LISTENERS = ((110, 3501), (111, 1500), (111, 1400), (111, 1407), (111, 1800), (111, 1804), (112, 1900),
                         (112, 1308), (114, 2200), (111, 1541), (111, 1556), (116, 3401), (116, 3404))
    # The web server's plain and TLS ports.
    WEB_LISTENERS = ((114, 2000), (114, 2014))
    # Every listener of the seed: a test that moves them all leaves none on the seed's fixed ports,
    # where a gateway of the README's run command or of another test may listen.
    LISTENERS = NON_WEB_LISTENERS + WEB_LISTENERS

    def start_web(self, settings=(), cf_text="[Config]\nSET_NumWorkerThreads = 8\n", tls=False):
        """coresrv with every other listener on a free port, the web server's plain and TLS ports
        on free ports, the given "field ..." settings, then the gateway; waits until the plain port
        listens (with tls the TLS port too) and answers (port, TLS port)."""
        self.start_core()
        self.set_ports(self.NON_WEB_LISTENERS)
        port = free_port()
        tls_port = free_port((port,))
        self.set("field 114 2000 -1 short %d" % port)
        self.set("field 114 2014 -1 short %d" % tls_port)
        for setting in settings:
            self.set(setting)
        self.start_gateway(cf_text)
        self.wait_listening(port, "the HTTP listener")
        if tls:
            self.wait_listening(tls_port, "the HTTPS listener")
        return port, tls_port

    def start_gateway(self, cf_text):
        """Writes the gateway's home (connection file and zaruvevu.cf holding cf_text) and starts
        it with its output in stdout.txt there."""
        os.makedirs(self.home)
        subprocess.check_call([self.write_mg, self.home, "127.0.0.1", str(self.core_port), "zaruvevu", "Gate-Way-1"])
        with open(os.path.join(self.home, "zaruvevu.cf"), "w") as f:
            f.write(cf_text)
        return self._launch_gateway("wb")

    def restart_gateway(self):
        """Starts the gateway again in its home as it was left, once the last one has ended; its
        output goes on in stdout.txt."""
        if self.gw is not None and self.gw.poll() is None:
            raise self.error("the gateway still runs")
        if self.out is not None:
            self.out.close()
        return self._launch_gateway("ab")

    def _launch_gateway(self, mode):
        env = dict(os.environ)
        env["ZARUVEVU_HOME"] = self.home
        env.pop("NOTIFY_SOCKET", None)
        self.out = open(self.out_path, mode)
        self.gw = subprocess.Popen([self.zaruvevu], env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                   stderr=subprocess.STDOUT)
        _STARTED.add(self)
        return self.gw

    # The enabled services other than IMAP4's plain port: each gets a free port of its own.
    IMAP4_OTHER_PORTS = ((110, 3501), (111, 1500), (111, 1400), (111, 1407), (112, 1900), (112, 1308),
                         (114, 2200), (111, 1804), (111, 1541), (111, 1556))

    def start_imap4(self, cf_text, extra=(), other_ports=IMAP4_OTHER_PORTS):
        """Gives IMAP4's plain listener a free port and every other service one of its own,
        applies the extra control lines, starts the gateway with cf_text and waits for the IMAP4
        listener; returns its port."""
        port = free_port()
        self.set_ports(other_ports)
        self.set("field 111 1800 -1 short %d" % port)
        for line in extra:
            self.set(line)
        self.start_gateway(cf_text)
        self.wait_listening(port, "the IMAP4 listener")
        return port

    def write_ca(self, path, certificate="server"):
        """Writes the PEM certificates of the certificate authority the seed made for the named
        certificate (the store's document "ca.<name>") to path, for clients that verify the
        gateway's certificate; returns path."""
        import re
        import sqlite3
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.folder, "core-data", "coresrv.db"), uri=True)
        try:
            pem = b"".join(bytes(r[0]) for r in db.execute(
                "SELECT bytes FROM data WHERE object IN (SELECT id FROM objects WHERE name=?)", ("ca." + certificate,)))
        finally:
            db.close()
        certs = re.findall(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", pem, re.S)
        if not certs:
            raise self.error("no certificate in the store's document ca.%s" % certificate)
        with open(path, "wb") as f:
            f.write(b"\n".join(certs) + b"\n")
        return path

    def finish(self, tmp, tail=8000):
        """Stops both programs, shows the end of the gateway's output when ZR_SHOW_GATEWAY_OUTPUT
        is set, and removes the temporary folder."""
        # A gateway that ended before it was told to (a crash, a sanitizer's report) leaves the
        # end of its output on stderr, whatever the setting: the folder that holds it goes now.
        ended_early = self.gw is not None and self.gw.poll() is not None
        self.stop()
        if ended_early or os.environ.get("ZR_SHOW_GATEWAY_OUTPUT"):
            with open(self.out_path, "rb") as f:
                sys.stderr.write(f.read().decode("latin-1")[-tail:])
        tmp.cleanup()

    def wait_ready(self, pred, what, timeout=60):
        """pred()'s first true value while the gateway starts (it logs in to coresrv and loads its
        settings before its listeners open): as long as it or coresrv makes headway; a gateway that
        has ended, or has made none for timeout seconds, fails the wait."""
        if self.gw is None:
            return self.wait_for(pred, timeout, what)
        return wait_started(pred, what, self.gw, helpers=(self.core,),
                            logs=(self.out_path, os.path.join(self.home, "ZaruVevu.LOG")), quiet=timeout,
                            scale=self.scale, error=self.error)

    def wait_listening(self, port, what, timeout=60):
        """Waits until port takes connections (see wait_ready)."""
        return self.wait_ready(lambda: listening(port), what, timeout)

    def reloads(self):
        """(completed, failed): the reloads asked for (SIGHUP) that the gateway's log reports as
        done so far."""
        try:
            with open(os.path.join(self.home, "ZaruVevu.LOG"), "rb") as f:
                text = f.read()
        except FileNotFoundError:
            return 0, 0
        return text.count(b"Reconfiguration complete"), text.count(b"Reconfiguration failed")

    def reload(self, timeout=60):
        """SIGHUP, then waits until the gateway's log reports that reload complete: all that was
        set before the call is in force. (The gateway also loads changes by itself when the core
        server reports them, one at a time, so a listener may open for a site whose settings are
        still being written; the port alone does not tell that the settings are all in.)"""
        done, failed = self.reloads()
        self.gw.send_signal(signal.SIGHUP)

        def finished():
            now = self.reloads()
            if now[1] > failed:
                raise self.error("the gateway's reload failed: " + self.log()[-2000:])
            return now[0] > done
        self.wait_ready(finished, "the reload to complete", timeout)

    def wait_monitor_open(self, timeout=60):
        """Waits until the gateway has opened the core server's monitor object on its link (the
        core server logs the answer): what goes to the core server's log before that (access-log
        lines, event records) is not kept anywhere."""
        path = os.path.join(self.folder, "coresrv.log")

        def opened():
            with open(path, "rb") as f:
                return b"the gateway opened its monitor object" in f.read()
        self.wait_ready(opened, "the gateway's monitor object", timeout)

    def log(self):
        """The gateway's output so far."""
        self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, timeout=30):
        stop_processes((self.gw, self.core), timeout)
        for f in (self.out, self.core_log):
            if f is not None:
                f.close()
        _STARTED.discard(self)
