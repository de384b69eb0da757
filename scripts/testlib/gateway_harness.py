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

# Ports handed out by free_port, shared by every script test on the machine (and by every clone
# running its suite beside this one): tests running side by side pick at random from the same
# range, and a port that is free when one test picks it can be bound by another's listener before
# the first one's program binds it. A reservation is a write lock on the port's byte of one lock
# file, held by the script that took it: the kernel drops it when that script ends, however it
# ends (killed by a timeout included), so a reservation lasts exactly as long as its holder and a
# run never uses up the range, however many runs came before it or run beside it.
# POSIX record locks belong to the process and end when it closes any descriptor of the file, so
# the file is opened once per process and never again (with a second descriptor, kept as long, to
# ask the kernel who holds a port: see lock_holder).
PORT_REGISTRY = os.path.join(tempfile.gettempdir(), "zaruvevu-test-ports.lock")
_REGISTRY = {"path": None, "fd": None, "probe": None}
_RESERVED = set()  # the ports this script holds
_REGISTRY_LOCK = __import__("threading").Lock()


def _registry_fd():
    """This process's descriptor of the lock file (opened on first use); None when it cannot be
    opened, and then only the machine's bound ports count."""
    if _REGISTRY["path"] != PORT_REGISTRY:
        for old in (_REGISTRY["fd"], _REGISTRY["probe"]):
            if old is not None:
                os.close(old)  # drops this process's locks on the old file
        _REGISTRY.update(path=PORT_REGISTRY, fd=None, probe=None)
        _RESERVED.clear()
        try:
            fd = os.open(PORT_REGISTRY, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            _REGISTRY["probe"] = os.open(PORT_REGISTRY, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            os.fchmod(fd, 0o666)  # another user's runs share the range too
        except OSError:
            pass
        _REGISTRY["fd"] = fd
    return _REGISTRY["fd"]


def _hold(fd, port, count):
    """Takes the write lock on ports port .. port+count-1 for this process; False when another
    process holds any of them."""
    if fd is None:
        return True
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, count, port, os.SEEK_SET)
        return True
    except OSError:
        return False


@atexit.register
def release_ports():
    """Gives back every port this script holds (the kernel does it too when the script ends)."""
    with _REGISTRY_LOCK:
        fd = _REGISTRY["fd"]
        if fd is not None:
            try:
                fcntl.lockf(fd, fcntl.LOCK_UN, 0, 0, os.SEEK_SET)
            except OSError:
                pass
        _RESERVED.clear()


# struct flock of the kernel: type, whence, start, length, pid (and its padding).
_FLOCK = "hhqqi4x"


def lock_holder(probe, start, length=1):
    """The process id of a POSIX record lock's holder on bytes start .. start+length-1 of the file
    that probe is a descriptor of, None when none is held there. The kernel's test of an open file
    description's lock (F_OFD_GETLK) through a descriptor of its own opening meets the traditional
    locks of every process, this one's too, and answers for this file alone, at this moment
    (/proc/locks lists every lock of the machine in pages, and while other runs' scripts take and
    drop theirs between two pages a holder was missed or listed twice). Locks are exclusive, so a
    byte has one holder at most."""
    import struct
    query = struct.pack(_FLOCK, fcntl.F_WRLCK, os.SEEK_SET, start, length, 0)
    kind, _, _, _, pid = struct.unpack(_FLOCK, fcntl.fcntl(probe, fcntl.F_OFD_GETLK, query))
    return None if kind == fcntl.F_UNLCK else pid


def port_holders(port):
    """The process ids that hold a reservation covering port (one at most)."""
    with _REGISTRY_LOCK:
        _registry_fd()
        probe = _REGISTRY["probe"]
        if probe is None:
            return []
        try:
            pid = lock_holder(probe, port)
        except OSError:
            return []
    return [] if pid is None else [pid]


def _bindable(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _first_free_block(count, low, high, taken, fd, rng):
    """The first start p from a random point on (wrapping round the range low .. high-1) whose ports
    p .. p+count-1 are neither in taken nor held by this or another script, and can all be bound;
    the block is then held for this script. None when no such block is left. Walking on from the
    random point, instead of drawing again, finds the gaps left in a crowded range."""
    span = high - low
    if span <= 0:
        return None
    begin = rng.randrange(span)
    for i in range(span):
        p = low + (begin + i) % span
        block = range(p, p + count)
        if any(q in taken or q in _RESERVED for q in block):
            continue
        if not all(_bindable(q) for q in block):
            continue
        if _hold(fd, p, count):
            return p
    return None


def free_port(taken=(), headroom=0):
    """A free loopback port below the kernel's ephemeral range: one taken from that range can be
    handed to one of the gateway's own outgoing connections before its listener binds it.
    headroom keeps that many ports above the one returned inside the range too (for a block of
    ports starting at it), and reserves them with it; ports in taken are never returned, nor ports
    another running script holds. The ports stay this script's until it ends. Raises RuntimeError
    when the range has no such block left (rather than searching for ever)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(int(f.read().split()[0]), 32768)
    except (OSError, ValueError):
        high = 32768
    count = max(1, headroom)
    with _REGISTRY_LOCK:
        fd = _registry_fd()
        port = _first_free_block(count, 20000, high - headroom, set(taken), fd, random.Random())
        if port is not None:
            _RESERVED.update(range(port, port + count))
    if port is None:
        raise RuntimeError("no block of %d free loopback ports is left below %d (%d held by this script; "
                           "the others are bound or held by other scripts, see /proc/locks for %s)"
                           % (count, high, len(_RESERVED), PORT_REGISTRY))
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


def io_bytes(pid):
    """The bytes process pid has read and written so far through its system calls (files and
    sockets); 0 once it is gone. A program that waits on its disk (a store's syncs on a loaded
    machine) makes headway this way without using processor time."""
    try:
        with open("/proc/%d/io" % pid) as f:
            return sum(int(line.split()[1]) for line in f if line.startswith(("rchar:", "wchar:")))
    except (OSError, ValueError, IndexError):
        return 0


def _file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


# Headway of a program that is starting: a second of processor time used by it or by a program it
# waits on, a mebibyte it or such a program read or wrote (a store seeded or synced while the disk
# is busy uses little processor time), or a line written to one of its logs. The sanitized gateway,
# idle, uses about half a second a minute on its timers.
HEADWAY_TICKS = os.sysconf("SC_CLK_TCK")
IO_HEADWAY = 1 << 20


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
        io = sum(io_bytes(p.pid) for p in (proc,) + tuple(helpers) if p is not None)
        if marks is None or ticks - marks[0] >= headway or sizes != marks[1] or io - marks[2] >= IO_HEADWAY:
            marks, last = (ticks, sizes, io), now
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


def listening_inodes():
    """Listening TCP sockets on this machine: {port: {inode, ...}}."""
    out = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[3] == "0A":
                        out.setdefault(int(parts[1].split(":")[1], 16), set()).add(int(parts[9]))
        except (FileNotFoundError, StopIteration):
            pass
    return out


def socket_inodes_of(pid):
    """The inodes of the sockets process pid holds (empty once it is gone)."""
    inodes = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return inodes
    for fd in fds:
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    return inodes


def port_holders_text(port):
    """Who listens on port: "pid N (command line)" for each process holding one of its listening
    sockets, and the script tests holding its reservation; for the messages of a test that found
    its port taken."""
    inodes = listening_inodes().get(port, set())
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and inodes & socket_inodes_of(int(entry)):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
                found.append("pid %s (%s)" % (entry, b" ".join(argv[:3]).decode(errors="replace")))
            except OSError:
                found.append("pid %s" % entry)
    text = ", ".join(found) or "no process found"
    held = port_holders(port)
    if held:
        text += "; reserved by the test script(s) %s" % ", ".join(map(str, held))
    return text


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


# The services the gateway declares, as it prints them ("zaruvevu --services"): for each service
# its switch (form, field) and its listeners, each with its form, tags, default ports and the
# numbers of its fields. Tests name services and listeners; the numbers come from here.
_SERVICE_TABLES = {}


def service_table(zaruvevu):
    """The gateway program's table of services (read once per program)."""
    import json
    table = _SERVICE_TABLES.get(zaruvevu)
    if table is None:
        table = json.loads(subprocess.check_output([zaruvevu, "--services"], timeout=60))
        _SERVICE_TABLES[zaruvevu] = table
    return table


def listener_ports(table):
    """Every listener port the table declares, by name: a listener's plain port by its own name
    ("POP3", "SMTP Submission"), its TLS port by the name and "/tls" ("POP3/tls")."""
    names = []
    for service in table.values():
        for l in service["listeners"]:
            if l["fields"]["plain_port"]:
                names.append(l["name"])
            if l["fields"]["secure_port"]:
                names.append(l["name"] + "/tls")
    return names


_FORM_OBJECTS = {}


def form_objects(fixture):
    """The seed's configuration forms: form number -> the object that holds it (its field 8121)."""
    objects = _FORM_OBJECTS.get(fixture)
    if objects is None:
        objects = {}
        forms = set()
        with open(fixture, encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if len(words) >= 4 and words[0] == "object" and words[3] == "FORMDOC":
                    forms.add(int(words[1]))
                elif (len(words) == 6 and words[0] == "field" and words[2] == "8121"
                      and int(words[1]) in forms):
                    objects[int(words[5])] = int(words[1])
        _FORM_OBJECTS[fixture] = objects
    return objects


# The field kinds of a listener: the addresses and the certificate are texts, the rest numbers.
_TEXT_FIELDS = ("plain_address", "secure_address", "certificate")


class ServiceFields:
    """Listener fields and service switches of the gateway's table, by name, as control lines for
    coresrv on a seed (fixture): "listener POP3.plain_port 1110", "service XMPP on"."""

    def __init__(self, zaruvevu, fixture, error=AssertionError):
        self.zaruvevu, self.fixture, self.error = zaruvevu, fixture, error

    @property
    def services(self):
        """The gateway's table of services (see service_table)."""
        return service_table(self.zaruvevu)

    def listener(self, name):
        """The table's row of the listener named name (its own name, or its service's)."""
        for service_name, service in self.services.items():
            for l in service["listeners"]:
                if l["name"] == name:
                    return l
            if service_name == name and service["listeners"]:
                return service["listeners"][0]
        raise self.error("the gateway declares no listener %r" % name)

    def field_line(self, form, field, value, kind=None):
        """The control line that sets a field of a configuration form of the seed."""
        obj = form_objects(self.fixture).get(form)
        if obj is None:
            raise self.error("the seed holds no form %d" % form)
        if kind is None:
            kind = "short" if isinstance(value, int) else "text"
        return "field %d %d -1 %s %s" % (obj, field, kind, value)

    _LISTENER_LINE = re.compile(r"^listener (.+)\.(\w+) (.*)$")
    _SERVICE_LINE = re.compile(r"^service (.+) (on|off)$")

    def translate(self, line):
        """The control lines for a line that names a listener's field ("listener <name>.<field>
        <value>", the fields of set_listener, tls_off as five 0/1 digits, tls_off0 to tls_off4
        one of them) or a service's switch
        ("service <name> on|off"); any other line as it is."""
        m = self._LISTENER_LINE.match(line)
        if m:
            name, key, value = m.groups()
            l = self.listener(name)
            if key == "tls_off":
                return [self.field_line(l["form"], f, int(b)) for f, b in zip(l["fields"]["tls_off"], value) if f]
            if re.match(r"^tls_off\d$", key):  # one protocol's switch of the five
                field = l["fields"]["tls_off"][int(key[-1])]
                if not field:
                    raise self.error("listener %r has no field %r" % (name, key))
                return [self.field_line(l["form"], field, int(value))]
            field = l["fields"].get(key)
            if not field:
                raise self.error("listener %r has no field %r" % (name, key))
            return [self.field_line(l["form"], field, value, "text" if key in _TEXT_FIELDS else "short")]
        m = self._SERVICE_LINE.match(line)
        if m:
            name, state = m.groups()
            row = self.services.get(name)
            switch = row["switch"] if row is not None else self.listener(name)["switch"]
            if not switch:
                raise self.error("%r has no switch of its own" % name)
            return [self.field_line(switch[0], switch[1], 1 if state == "on" else 0)]
        return [line]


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
        self.gateway_ports = set()  # the ports set for the gateway's listeners
        self.core_log = self.out = None
        self.ctl = os.path.join(folder, "core.ctl")
        self.home = os.path.join(folder, "gw")
        self.out_path = os.path.join(self.home, "stdout.txt")

    # The demo site's template folder in the seed's store.
    SITE_TEMPLATES = 34000

    def put_file(self, name, data, folder=SITE_TEMPLATES):
        """A file of a folder in the core server's store made or changed (text or bytes), the
        site's templates by default; its store number. The gateway's copy goes with the change
        notice that follows."""
        path = os.path.join(self.folder, "file.put")
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return int(self.set("file %d %s from %s" % (folder, name, path)).split()[1])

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
            self.set_listener("XMPP", plain_port=self.xmpp_ports[0], secure_port=self.xmpp_ports[1])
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
        """A control command (e.g. "field 112 1101 -1 text _"); checked to answer ok unless
        check is false. A listener's field and a service's switch are set by name:
        "listener POP3.plain_port 1110", "listener SMTP Submission.plain_port 2587",
        "service XMPP on" (see translate)."""
        answer = "ok"
        for one in self.translate(line):
            answer = control(self.ctl, one)
            if check and not answer.startswith("ok"):
                raise self.error("coresrv refused %r: %s" % (one, answer))
        m = re.match(r"listener .*_port (\d+)$", line)
        if m:
            self.gateway_ports.add(int(m.group(1)))
        return answer

    @property
    def services(self):
        """The gateway's table of services (see service_table)."""
        return service_table(self.zaruvevu)

    def listener(self, name):
        """The table's row of the listener named name (see ServiceFields.listener)."""
        return ServiceFields(self.zaruvevu, self.fixture, self.error).listener(name)

    def translate(self, line):
        """The control lines for a line (see ServiceFields.translate)."""
        return ServiceFields(self.zaruvevu, self.fixture, self.error).translate(line)

    def enable(self, service, on=True):
        """Switches the named service ("XMPP", "POP3", "MGP Proxy" ...) on or off in the
        configuration; a listener with a switch of its own ("SMTP Submission") by its name."""
        self.set("service %s %s" % (service, "on" if on else "off"))

    def set_listener(self, name, check=True, **values):
        """Sets fields of the named listener by their names in the table: mode, plain_address,
        plain_port, secure_address, secure_port, certificate, tls_off (five 0/1 values)."""
        for key, value in values.items():
            if key == "tls_off":
                value = "".join("1" if bit else "0" for bit in value)
            self.set("listener %s.%s %s" % (name, key, value), check)

    @staticmethod
    def port_line(port_name, port):
        """The line that puts a listener port named as in listener_ports ("POP3", "POP3/tls",
        "SMTP Submission") on port."""
        name, _, side = port_name.partition("/")
        return "listener %s.%s %d" % (name, "secure_port" if side == "tls" else "plain_port", port)

    def set_port(self, port_name, port):
        """Puts the named listener port on port (see port_line)."""
        self.set(self.port_line(port_name, port))

    def set_ports(self, names, taken=(), headroom=0):
        """Gives each named listener port (see set_port) a free port of its own, so that every
        enabled service listens somewhere harmless."""
        for name in names:
            if not isinstance(name, str):
                raise self.error("listener ports are set by name, not %r" % (name,))
            self.set_port(name, free_port(taken, headroom))

    def other_ports(self, *names):
        """Every listener port of the gateway's table except the named ones (whole listeners by
        their name take both of their ports: "HTTP" takes "HTTP/tls" too)."""
        return tuple(p for p in listener_ports(self.services)
                     if p not in names and p.partition("/")[0] not in names)

    # The seed's listeners other than the web server's: a web test moves each to a free port of
    # its own.
    @property
    def NON_WEB_LISTENERS(self):
        return self.other_ports("HTTP")

    # The web server's plain and TLS ports.
    WEB_LISTENERS = ("HTTP", "HTTP/tls")

    # Every listener of the seed: a test that moves them all leaves none on the seed's fixed ports,
    # where a gateway of the README's run command or of another test may listen.
    @property
    def LISTENERS(self):
        return self.other_ports()

    def start_web(self, settings=(), cf_text="[Config]\nSET_NumWorkerThreads = 8\n", tls=False):
        """coresrv with every other listener on a free port, the web server's plain and TLS ports
        on free ports, the given "field ..." settings, then the gateway; waits until the plain port
        listens (with tls the TLS port too) and answers (port, TLS port)."""
        self.start_core()
        self.set_ports(self.NON_WEB_LISTENERS)
        port = free_port()
        tls_port = free_port((port,))
        self.set_port("HTTP", port)
        self.set_port("HTTP/tls", tls_port)
        for setting in settings:
            self.set(setting)
        self.start_gateway(cf_text)
        self.wait_listening(port, "the HTTP listener")
        if tls:
            self.wait_listening(tls_port, "the HTTPS listener")
        return port, tls_port

    def start_gateway(self, cf_text, console=False):
        """Writes the gateway's home (connection file and zaruvevu.cf holding cf_text) and starts
        it with its output in stdout.txt there. console=True runs it as an interactive program:
        its input is a terminal, to which console() types command ids."""
        os.makedirs(self.home)
        subprocess.check_call([self.write_mg, self.home, "127.0.0.1", str(self.core_port), "zaruvevu", "Gate-Way-1"])
        with open(os.path.join(self.home, "zaruvevu.cf"), "w") as f:
            f.write(cf_text)
        return self._launch_gateway("wb", console)

    def console(self, line):
        """Types one line on the interactive gateway's terminal (start_gateway(console=True))."""
        os.write(self.console_fd, line.encode() + b"\n")
        # What the terminal echoes is read away, so that its buffer never fills.
        try:
            while os.read(self.console_fd, 4096):
                pass
        except (BlockingIOError, OSError):
            pass

    def restart_gateway(self):
        """Starts the gateway again in its home as it was left, once the last one has ended; its
        output goes on in stdout.txt."""
        if self.gw is not None and self.gw.poll() is None:
            raise self.error("the gateway still runs")
        if self.out is not None:
            self.out.close()
        return self._launch_gateway("ab")

    def _launch_gateway(self, mode, console=False):
        env = dict(os.environ)
        env["ZARUVEVU_HOME"] = self.home
        env.pop("NOTIFY_SOCKET", None)
        self.out = open(self.out_path, mode)
        stdin = subprocess.DEVNULL
        if console:
            # A terminal as its input makes it an interactive program (not a service), which
            # reads command ids there.
            import pty
            env.pop("INVOCATION_ID", None)
            self.console_fd, stdin = pty.openpty()
            os.set_blocking(self.console_fd, False)
        self.gw = subprocess.Popen([self.zaruvevu], env=env, stdin=stdin, stdout=self.out,
                                   stderr=subprocess.STDOUT)
        if console:
            os.close(stdin)
        _STARTED.add(self)
        return self.gw

    # The enabled services other than IMAP4's plain port: each gets a free port of its own.
    IMAP4_OTHER_PORTS = ("MGP Proxy", "SMTP", "POP3", "POP3/tls", "LDAP", "LDAP/tls", "FTP", "IMAP4/tls",
                         "SMTP Submission", "SMTP Secure")

    def start_imap4(self, cf_text, extra=(), other_ports=IMAP4_OTHER_PORTS):
        """Gives IMAP4's plain listener a free port and every other service one of its own,
        applies the extra control lines, starts the gateway with cf_text and waits for the IMAP4
        listener; returns its port."""
        port = free_port()
        self.set_ports(other_ports)
        self.set_port("IMAP4", port)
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
        """Waits until port takes connections (see wait_ready). A port set for one of the
        gateway's listeners on which another program listens (one that took it before the gateway
        could) fails the wait at once, naming that program: the test would otherwise talk to it."""
        def ours():
            inodes = listening_inodes().get(port)
            if not inodes:
                return False
            if self.gw is not None and port in self.gateway_ports and not inodes & socket_inodes_of(self.gw.pid):
                # The listener may be a moment old: look once more before naming the holder.
                if not listening_inodes().get(port, set()) & socket_inodes_of(self.gw.pid):
                    raise self.error("port %d (%s) is taken by another program: %s"
                                     % (port, what, port_holders_text(port)))
            return listening(port)
        return self.wait_ready(ours, what, timeout)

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


def peer_certificate(folder, port):
    """A self-signed certificate and key for a peer server (nginx) of the same key kind and size as
    the one the gateway serves on port, so that both handshakes cost the same arithmetic."""
    pem = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost"],
                         input=b"", capture_output=True, timeout=60).stdout
    text = subprocess.run(["openssl", "x509", "-noout", "-text"], input=pem, capture_output=True).stdout.decode()
    cert, key = os.path.join(folder, "nginx-cert.pem"), os.path.join(folder, "nginx-key.pem")
    if "id-ecPublicKey" in text:
        curve = re.search(r"NIST CURVE: (\S+)", text)
        kind = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + (curve.group(1) if curve else "P-256")]
    else:
        bits = re.search(r"Public-Key: \((\d+) bit\)", text)
        kind = ["-newkey", "rsa:%s" % (bits.group(1) if bits else "2048")]
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key,
                    "-out", cert] + kind, check=True, capture_output=True)
    for f in (cert, key):
        os.chmod(f, 0o644)  # nginx's workers read them as an unprivileged user
    return cert, key
