#!/usr/bin/env python3
"""The script tests' shared harness. The port registry: blocks handed out never overlap each other
or a block another running script holds, the last gap of a crowded range is still found, a full
one is reported instead of searched for ever, a script's ports are free again once it ends,
however it ends, and the holder of a port is named whatever locks other scripts take and drop
meanwhile.
The stack: programs a script started and never stopped end with the script. The wait for a
starting program: it lasts while the program makes headway, and ends when it hangs or has died.
Services by name: a listener's field and a service's switch become the control line of the seed's
form object that the gateway's table of services and the seed name."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testlib"))
import gateway_harness as harness  # noqa: E402


def high_port():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return min(int(f.read().split()[0]), 32768)
    except (OSError, ValueError):
        return 32768


# Holds the write locks of the given port ranges ("a-b", b excluded) on a lock file, says so, and
# keeps them until its input ends: another script's reservations.
HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
for r in sys.argv[2:]:
    a, b = (int(x) for x in r.split("-"))
    fcntl.lockf(fd, fcntl.LOCK_EX, b - a, a, os.SEEK_SET)
print("held", flush=True)
sys.stdin.read()
"""


# Takes and drops 100 locks of a file of its own over and over until killed: the machine's other
# scripts, whose reservations come and go while this one asks who holds a port.
CHURN = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
print("churning", flush=True)
while True:
    for i in range(100):
        fcntl.lockf(fd, fcntl.LOCK_EX, 1, 2 * i, os.SEEK_SET)
    fcntl.lockf(fd, fcntl.LOCK_UN, 0, 0, os.SEEK_SET)
"""


class PortRegistry(unittest.TestCase):
    def setUp(self):
        fd, self.path = tempfile.mkstemp(prefix="zr_ports_")
        os.close(fd)
        self.addCleanup(os.unlink, self.path)
        saved = harness.PORT_REGISTRY
        harness.PORT_REGISTRY = self.path
        self.addCleanup(setattr, harness, "PORT_REGISTRY", saved)
        self.addCleanup(harness.release_ports)

    def other_script(self, *ranges):
        """A running process that holds the ranges (a, b) on this test's lock file."""
        proc = subprocess.Popen([sys.executable, "-c", HOLDER, self.path] + ["%d-%d" % r for r in ranges],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.stdin.close)
        self.assertEqual(proc.stdout.readline().strip(), "held")
        return proc

    def test_blocks_never_overlap(self):
        other = self.other_script((25000, 25040))
        starts = [harness.free_port(headroom=40) for _ in range(60)]
        spans = sorted((p, p + 40) for p in starts)
        for (a, a_end), (b, _) in zip(spans, spans[1:]):
            self.assertLessEqual(a_end, b, "blocks at %d and %d overlap" % (a, b))
        for p in starts:
            self.assertFalse(set(range(p, p + 40)) & set(range(25000, 25040)), p)
        self.assertEqual(len(harness._RESERVED), 60 * 40)
        # Each block is this script's in the kernel's table, the other script's block its own.
        self.assertEqual(harness.port_holders(starts[0] + 39), [os.getpid()])
        self.assertEqual(harness.port_holders(25020), [other.pid])

    def test_last_gap_of_a_crowded_range_is_found(self):
        # What the machine's other programs bind meanwhile is no matter here: every port binds.
        saved = harness._bindable
        harness._bindable = lambda port: True
        self.addCleanup(setattr, harness, "_bindable", saved)
        gap = 24321
        self.other_script((20000, gap), (gap + 40, high_port()))
        self.assertEqual(harness.free_port(headroom=40), gap)

    def test_a_full_range_is_reported(self):
        self.other_script((20000, high_port()))
        with self.assertRaises(RuntimeError) as caught:
            harness.free_port()
        self.assertIn("no block of 1 free loopback ports", str(caught.exception))

    def test_ports_are_free_again_when_their_script_ends_however_it_ends(self):
        # The script is killed: no exit handler of its own runs, the kernel drops its locks.
        script = ("import os, sys; sys.path.insert(0, %r); import gateway_harness as h; h.PORT_REGISTRY = %r; "
                  "print(h.free_port(headroom=5), flush=True); os.kill(os.getpid(), 9)"
                  % (os.path.dirname(harness.__file__), self.path))
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, -9, r.stderr)
        port = int(r.stdout)
        self.assertTrue(20000 <= port < high_port())
        self.assertEqual(harness.port_holders(port), [])
        # Many such runs one after the other never use up the range: here, the whole range is
        # held by a script that then ends, and the next one finds a port.
        holder = self.other_script((20000, high_port()))
        self.assertRaises(RuntimeError, harness.free_port)
        holder.stdin.close()
        holder.wait()
        self.assertTrue(20000 <= harness.free_port(headroom=3) < high_port())

    def test_ports_given_back_by_a_script_are_free_to_others(self):
        port = harness.free_port(headroom=10)
        self.assertEqual(harness.port_holders(port + 9), [os.getpid()])
        harness.release_ports()
        self.assertEqual(harness.port_holders(port), [])
        self.assertEqual(harness._RESERVED, set())

    def test_holders_are_named_while_other_scripts_take_and_drop_theirs(self):
        # Other processes' locks on other files come and go meanwhile; the answer is this file's.
        for _ in range(8):
            fd, churn_file = tempfile.mkstemp(prefix="zr_churn_")
            os.close(fd)
            self.addCleanup(os.unlink, churn_file)
            churn = subprocess.Popen([sys.executable, "-c", CHURN, churn_file], stdout=subprocess.PIPE, text=True)
            self.addCleanup(churn.wait)
            self.addCleanup(churn.kill)
            self.assertEqual(churn.stdout.readline().strip(), "churning")
        other = self.other_script((25000, 25040))
        port = harness.free_port(headroom=10)
        for _ in range(300):
            self.assertEqual(harness.port_holders(port + 9), [os.getpid()])
            self.assertEqual(harness.port_holders(25039), [other.pid])
            self.assertEqual(harness.port_holders(25040), [])


# Stands in for coresrv: writes its pid as its port file's contents and waits to be stopped.
FAKE_CORE = """
import sys, os, time
args = sys.argv[1:]
with open(args[args.index("--port-file") + 1], "w") as f:
    f.write(str(os.getpid()))
time.sleep(600)
"""

# A script that starts a stack and ends (here by a failing assertion) without stopping it.
ABANDONS_ITS_STACK = """
import sys, tempfile
sys.path.insert(0, %r)
import gateway_harness as harness
folder = tempfile.mkdtemp()
stack = harness.Stack(folder, "zaruvevu", "zaruvevu-mg", %r, "fixture", clear_logins=False)
print(stack.start_core(), flush=True)
raise AssertionError("the listener never came up")
"""


class LeftoverPrograms(unittest.TestCase):
    def test_programs_end_with_the_script(self):
        folder = tempfile.mkdtemp(prefix="zr_harness_")
        self.addCleanup(__import__("shutil").rmtree, folder, True)
        core = os.path.join(folder, "fake_core.py")
        with open(core, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, FAKE_CORE))
        os.chmod(core, 0o755)
        testlib = os.path.dirname(harness.__file__)
        r = subprocess.run([sys.executable, "-c", ABANDONS_ITS_STACK % (testlib, core)], capture_output=True,
                           text=True, timeout=120)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("the listener never came up", r.stderr)
        pid = int(r.stdout.split()[0])
        # The script has ended; its coresrv must be gone (reaped by it, so no zombie is left either).
        self.assertFalse(os.path.exists("/proc/%d" % pid) and
                         open("/proc/%d/cmdline" % pid, "rb").read().find(b"fake_core") >= 0,
                         "the abandoned coresrv %d still runs" % pid)


# A program that starts slowly: a line in its log every 0.2 s for 12 s, then its ready file.
SLOW_START = 'for i in $(seq 60); do echo "step $i" >> "$0"; sleep 0.2; done; : > "$1"; exec sleep 600'


class WaitStarted(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zr_harness_")
        self.addCleanup(__import__("shutil").rmtree, self.folder, True)
        self.log = os.path.join(self.folder, "log")
        self.ready = os.path.join(self.folder, "ready")

    def start(self, code, *args, shell=False):
        proc = subprocess.Popen((["/bin/sh"] if shell else [sys.executable]) + ["-c", code] + list(args))
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc

    def test_a_slow_start_that_makes_headway_is_waited_for(self):
        # The start takes far longer than the wait would without headway.
        proc = self.start(SLOW_START, self.log, self.ready, shell=True)
        began = time.monotonic()
        self.assertTrue(harness.wait_started(lambda: os.path.exists(self.ready), "the ready file", proc,
                                             logs=(self.log,), quiet=6, scale=SCALE))
        self.assertGreater(time.monotonic() - began, 6 * SCALE)

    def test_a_program_that_hangs_ends_the_wait(self):
        proc = self.start("import time; time.sleep(600)")
        began = time.monotonic()
        with self.assertRaises(AssertionError) as caught:
            harness.wait_started(lambda: False, "the listener", proc, logs=(self.log,), quiet=2, scale=SCALE)
        self.assertIn("timed out waiting for the listener: no headway", str(caught.exception))
        self.assertLess(time.monotonic() - began, 60 * SCALE)

    def test_a_program_that_ended_ends_the_wait_at_once(self):
        proc = self.start("import sys; sys.exit(3)")
        began = time.monotonic()
        with self.assertRaises(AssertionError) as caught:
            harness.wait_started(lambda: False, "the listener", proc, quiet=600, scale=SCALE)
        self.assertIn("the program ended (exit status 3) while waiting for the listener", str(caught.exception))
        self.assertLess(time.monotonic() - began, 300 * SCALE)

    def test_a_busy_helper_is_headway(self):
        # The program waits quietly on a helper that works in bursts for longer than the wait
        # would last without headway: the helper's processor time counts.
        proc = self.start("import time; time.sleep(600)")
        helper = self.start(BURSTS % self.ready)
        began = time.monotonic()
        ticks = max(1, os.sysconf("SC_CLK_TCK") // 10)
        self.assertTrue(harness.wait_started(lambda: os.path.exists(self.ready), "the ready file", proc,
                                             helpers=(helper,), quiet=4, scale=SCALE, headway=ticks))
        self.assertGreater(time.monotonic() - began, 4 * SCALE)


    def test_a_program_that_writes_to_its_disk_makes_headway(self):
        # Two mebibytes a second and next to no processor time (a store syncing on a busy disk),
        # for longer than the wait would last without headway.
        proc = self.start(WRITES % (os.path.join(self.folder, "data"), self.ready))
        began = time.monotonic()
        self.assertTrue(harness.wait_started(lambda: os.path.exists(self.ready), "the ready file", proc,
                                             quiet=3, scale=SCALE))
        self.assertGreater(time.monotonic() - began, 3 * SCALE)


WRITES = """
import os, time
end = time.monotonic() + 8
with open(%r, "wb", buffering=0) as f:
    while time.monotonic() < end:
        f.write(bytes(2 << 20))
        f.seek(0)
        time.sleep(1)
open(%r, "w").close()
time.sleep(600)
"""


# A helper that works for a tenth of a second of processor time every half second, for 8 s.
BURSTS = """
import time
end = time.monotonic() + 8
while time.monotonic() < end:
    burst = time.process_time() + 0.1
    while time.process_time() < burst:
        pass
    time.sleep(0.4)
open(%r, "w").close()
time.sleep(600)
"""


# A gateway's table of services as "zaruvevu --services" prints it, and a seed with its forms.
TABLE = """{
 "POP3": {"switch": [80, 1015], "listeners": [
  {"name": "POP3", "plain_tag": "POP3", "secure_tag": "POPS", "form": 81, "ports": [110, 995], "switch": null,
   "fields": {"mode": 1405, "plain_address": 1412, "plain_port": 1400, "secure_address": 1413, "secure_port": 1407,
              "certificate": 1406, "tls_off": [1408, 1409, 1410, 1414, 1415]}}]},
 "SMTP": {"switch": [80, 1013], "listeners": [
  {"name": "SMTP", "plain_tag": "SCon", "secure_tag": "", "form": 81, "ports": [25, 0], "switch": null,
   "fields": {"mode": 0, "plain_address": 1552, "plain_port": 1500, "secure_address": 0, "secure_port": 0,
              "certificate": 0, "tls_off": [0, 0, 0, 0, 0]}},
  {"name": "SMTP Submission", "plain_tag": "SSub", "secure_tag": "", "form": 81, "ports": [587, 0],
   "switch": [81, 1540],
   "fields": {"mode": 0, "plain_address": 1553, "plain_port": 1541, "secure_address": 0, "secure_port": 0,
              "certificate": 0, "tls_off": [0, 0, 0, 0, 0]}}]},
 "Push notifications": {"switch": [80, 1017], "listeners": []}
}
"""
SEED = """object 110 102 FORMDOC General
field 110 8121 -1 short 80
object 111 102 FORMDOC Mail
field 111 8121 -1 short 81
# a form document that is no configuration form
object 200 102 DOCUMENT Notes
field 200 8121 -1 short 99
"""


class ServicesByName(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="zr_services_")
        self.addCleanup(tmp.cleanup)
        program = os.path.join(tmp.name, "zaruvevu")
        with open(program, "w") as f:
            f.write("#!%s\nimport sys\nassert sys.argv[1:] == ['--services']\nsys.stdout.write(%r)\n"
                    % (sys.executable, TABLE))
        os.chmod(program, 0o755)
        seed = os.path.join(tmp.name, "seed.txt")
        with open(seed, "w") as f:
            f.write(SEED)
        self.names = harness.ServiceFields(program, seed)
        self.stack = harness.Stack(tmp.name, program, "zaruvevu-mg", "coresrv", seed)

    def test_lines_by_name(self):
        cases = [
            ("listener POP3.plain_port 1110", ["field 111 1400 -1 short 1110"]),
            ("listener POP3.certificate server", ["field 111 1406 -1 text server"]),
            ("listener SMTP Submission.plain_port 2587", ["field 111 1541 -1 short 2587"]),
            ("listener POP3.tls_off 10001", ["field 111 1408 -1 short 1", "field 111 1409 -1 short 0",
                                             "field 111 1410 -1 short 0", "field 111 1414 -1 short 0",
                                             "field 111 1415 -1 short 1"]),
            ("listener POP3.tls_off3 1", ["field 111 1414 -1 short 1"]),
            ("service POP3 off", ["field 110 1015 -1 short 0"]),
            ("service Push notifications on", ["field 110 1017 -1 short 1"]),
            # A listener with a switch of its own is switched by its name.
            ("service SMTP Submission on", ["field 111 1540 -1 short 1"]),
            # Other lines pass as they are.
            ("field 110 2940 -1 short 0", ["field 110 2940 -1 short 0"]),
            ("integrity", ["integrity"]),
        ]
        for line, lines in cases:
            with self.subTest(line=line):
                self.assertEqual(self.names.translate(line), lines)

    def test_unknown_names_and_fields_are_refused(self):
        for line in ("listener IMAP4.plain_port 143",      # no such listener
                     "listener SMTP.secure_port 465",      # a field the listener does not have
                     "listener SMTP.tls_off2 1",
                     "service SMTP Secure on",             # not declared
                     "service SMTP Submission maybe"):     # not a switch line: passes, see below
            with self.subTest(line=line):
                if line.endswith("maybe"):
                    self.assertEqual(self.names.translate(line), [line])
                else:
                    self.assertRaises(AssertionError, self.names.translate, line)

    def test_ports_by_name(self):
        self.assertEqual(self.stack.port_line("POP3/tls", 1995), "listener POP3.secure_port 1995")
        self.assertEqual(self.stack.port_line("SMTP Submission", 2587), "listener SMTP Submission.plain_port 2587")
        # A listener's name takes both of its ports, and only that listener's.
        self.assertEqual(self.stack.other_ports("POP3"), ("SMTP", "SMTP Submission"))
        self.assertEqual(self.stack.other_ports("SMTP"), ("POP3", "POP3/tls", "SMTP Submission"))
        self.assertEqual(self.stack.other_ports("POP3/tls"), ("POP3", "SMTP", "SMTP Submission"))
        self.assertEqual(self.stack.LISTENERS, ("POP3", "POP3/tls", "SMTP", "SMTP Submission"))
        # A port by its numbers is not a name.
        self.assertRaises(AssertionError, self.stack.set_ports, [(111, 1400)])

    def test_a_gateway_port_another_program_took_is_named(self):
        # The "gateway" listens nowhere; this test's own socket holds the port set for it.
        self.stack.gw = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        self.addCleanup(self.stack.gw.wait)
        self.addCleanup(self.stack.gw.kill)
        port = harness.free_port()
        other = __import__("socket").socket()
        self.addCleanup(other.close)
        other.bind(("127.0.0.1", port))
        other.listen()
        self.stack.gateway_ports.add(port)
        with self.assertRaises(AssertionError) as caught:
            self.stack.wait_listening(port, "the POP3 listener", timeout=60)
        self.assertIn("port %d (the POP3 listener) is taken by another program: pid %d (" % (port, os.getpid()),
                      str(caught.exception))
        self.assertIn("reserved by the test script(s) %d" % os.getpid(), str(caught.exception))
        # A port that is not the gateway's (a peer's) is only waited for.
        self.stack.gateway_ports.clear()
        self.assertTrue(self.stack.wait_listening(port, "nginx", timeout=60))

    def test_the_seeds_forms(self):
        self.assertEqual(harness.form_objects(self.names.fixture), {80: 110, 81: 111})


if __name__ == "__main__":
    unittest.main(verbosity=2)
