#!/usr/bin/env python3
"""The test slots every CTest entry waits for (scripts/testlib/test_slot.py), on a lock file of this
test's own: a test runs once a slot of its cores is free, tests waiting for the same cores start
in the order they came in, whatever run they belong to, a test killed gives its slot back at once,
tests on other cores do not wait for these, and tests on overlapping sets of cores share the cores
they have in common. The test runs in the wrapper's own process (CTest's time limit ends the test
itself) with its exit status. A test with a slot waits while less than a tenth of the machine's
memory is available (a meminfo file of this test's own), holding the turn, and starts once there
is, or after its longest wait; it says how long it waited."""
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
TESTLIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testlib")
SLOT = os.path.join(TESTLIB, "test_slot.py")
sys.path.insert(0, TESTLIB)
import gateway_harness as harness  # noqa: E402
import test_slot  # noqa: E402

# A test: says its process id once it runs, stays until its input ends, exits with the status given.
TEST = """
import os, sys
print("running", os.getpid(), flush=True)
sys.stdin.read()
sys.exit(int(sys.argv[1]))
"""


def cores_to_use():
    """Two cores: this test's own where it may use two, else two of the machine's."""
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) >= 2:
        return mine[0], mine[1]
    every = list(range(os.cpu_count() or 1))
    others = [c for c in every if c != mine[0]]
    return mine[0], (others[0] if others else mine[0])


class Slots(unittest.TestCase):
    def setUp(self):
        fd, self.path = tempfile.mkstemp(prefix="zr_slots_")
        os.close(fd)
        self.addCleanup(os.unlink, self.path)
        self.probe = os.open(self.path, os.O_RDONLY)
        self.addCleanup(os.close, self.probe)
        self.meminfo = self.path + ".meminfo"
        self.set_memory(800000)
        self.addCleanup(os.unlink, self.meminfo)
        self.a, self.b = cores_to_use()
        if self.a == self.b:
            self.skipTest("one core only")

    def start(self, cores, per_core=1, status=0, memory_wait=120):
        """The wrapper running TEST with the affinity cores."""
        env = dict(os.environ, ZR_TEST_SLOT_FILE=self.path, ZR_TEST_SLOTS_PER_CORE=str(per_core),
                   ZR_TEST_MEMINFO=self.meminfo, ZR_TEST_MEMORY_WAIT=str(memory_wait))
        proc = subprocess.Popen([sys.executable, SLOT, sys.executable, "-c", TEST, str(status)], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: os.sched_setaffinity(0, cores))
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            self.addCleanup(pipe.close)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def running(self, proc):
        """Waits for proc's test to run and checks that it runs in the wrapper's process."""
        ready, _, _ = select.select([proc.stdout], [], [], 60 * SCALE)
        self.assertTrue(ready, "the test never ran")
        self.assertEqual(proc.stdout.readline().split(), [b"running", str(proc.pid).encode()])

    def not_running(self, proc):
        ready, _, _ = select.select([proc.stdout], [], [], 0)
        if ready:
            self.fail("ran without a slot: %r" % proc.stdout.readline())

    def end(self, proc):
        proc.stdin.close()
        proc.wait(60 * SCALE)
        return proc.stderr.read().decode()

    def set_memory(self, available_kib, total_kib=1000000):
        with open(self.meminfo + ".new", "w") as f:
            f.write("MemTotal:       %d kB\nMemFree:          1000 kB\nMemAvailable:   %d kB\n" % (total_kib, available_kib))
        os.replace(self.meminfo + ".new", self.meminfo)

    def holder(self, offset):
        return harness.lock_holder(self.probe, offset)

    def turn(self, cores):
        return test_slot.TURNS + zlib.crc32(",".join(map(str, sorted(cores))).encode()) % test_slot.TURNS

    def wait_until(self, pred, what):
        harness.wait_for(pred, 60 * SCALE, what)

    def blocked_on_turn(self, proc):
        """Whether proc waits in the kernel for a lock of the slot file (/proc/locks lists it with
        "->"; a page of it missed while other locks change is read again on the next look)."""
        st = os.stat(self.path)
        inode = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
        with open("/proc/locks") as f:
            return any(w[1] == "->" and w[5] == str(proc.pid) and w[6] == inode
                       for w in (line.split() for line in f) if len(w) > 6)

    def test_tests_wait_for_a_slot_of_their_cores_and_start_in_turn(self):
        first = self.start({self.a})
        self.running(first)
        self.assertEqual(self.holder(self.a), first.pid)
        # The slot is taken: the next test waits for it and holds the turn, the one after it
        # waits for the turn.
        second = self.start({self.a})
        self.wait_until(lambda: self.holder(self.turn({self.a})) == second.pid, "the second test to hold the turn")
        third = self.start({self.a})
        self.wait_until(lambda: self.blocked_on_turn(third), "the third test to wait for the turn")
        self.not_running(second)
        self.not_running(third)
        self.assertEqual(self.end(first), "")
        self.running(second)
        self.assertEqual(self.holder(self.a), second.pid)
        self.not_running(third)
        said = self.end(second)
        self.assertRegex(said, r"^test_slot: waited \d+\.\d s for a test slot \(1 on cores %d, shared with every "
                               r"run on them; slot %d taken\)\n$" % (self.a, self.a))
        self.running(third)
        self.end(third)
        self.assertIsNone(self.holder(self.a))

    def test_a_killed_test_gives_its_slot_back_and_a_test_keeps_its_status(self):
        killed = self.start({self.a}, per_core=2)
        self.running(killed)
        other = self.start({self.a}, per_core=2)
        self.running(other)
        killed.send_signal(signal.SIGKILL)
        self.assertEqual(killed.wait(60 * SCALE), -signal.SIGKILL)
        after = self.start({self.a}, per_core=2, status=3)
        self.running(after)
        self.assertEqual(self.end(after), "")  # no wait
        self.assertEqual(after.returncode, 3)
        self.end(other)

    def test_other_cores_do_not_wait_and_overlapping_sets_share_theirs(self):
        on_a = self.start({self.a})
        self.running(on_a)
        on_b = self.start({self.b})
        self.running(on_b)
        both = self.start({self.a, self.b})
        self.wait_until(lambda: self.holder(self.turn({self.a, self.b})) == both.pid, "the test on both cores to wait")
        self.not_running(both)
        self.assertEqual(self.end(on_b), "")
        self.running(both)
        self.assertEqual(self.holder(self.b), both.pid)
        self.assertEqual(self.holder(self.a), on_a.pid)
        self.end(both)
        self.end(on_a)

    def test_no_test_starts_while_memory_is_short(self):
        self.set_memory(90000)  # 9 %
        first = self.start({self.a}, per_core=2)
        # It has its slot and the turn, and waits.
        self.wait_until(lambda: self.holder(self.turn({self.a})) == first.pid, "the test to hold the turn")
        self.wait_until(lambda: first.pid in (self.holder(2 * self.a), self.holder(2 * self.a + 1)), "its slot")
        second = self.start({self.a}, per_core=2)
        self.wait_until(lambda: self.blocked_on_turn(second), "the second test to wait for the turn")
        self.not_running(first)
        self.set_memory(100000)  # 10 %
        self.running(first)
        self.running(second)
        self.assertRegex(self.end(first), r"^test_slot: waited \d+\.\d s for memory \(less than 10% of it available\), "
                                          r"until there was\n$")
        # The second waited for the turn, and for no memory: there was by its turn.
        self.assertRegex(self.end(second), r"^test_slot: waited \d+\.\d s for a test slot [^\n]*\n$")
        # Memory that stays short holds a test back for its longest wait only.
        self.set_memory(20000, 4000000)
        late = self.start({self.a}, per_core=2, memory_wait=1)
        self.running(late)
        self.assertRegex(self.end(late), r"^test_slot: waited 1\.\d s for memory \(less than 10% of it available\), "
                                         r"then started: 19 of 3906 MiB available\n$")

    def test_slots_off(self):
        held = self.start({self.a})
        self.running(held)
        free = self.start({self.a}, per_core=0)
        self.running(free)
        self.assertEqual(self.end(free), "")
        self.end(held)


if __name__ == "__main__":
    unittest.main()
