"""Runs one CTest entry once it has a slot on the cores it may run on: test_slot.py PROGRAM [ARGS...]
waits for a slot, then becomes PROGRAM (exec), which keeps the slot until it ends.

Every test of every run on this machine (plain and sanitized trees, other clones' runs, a
developer's run beside CI) takes its slot in one lock file, so that the tests running at once on
a set of cores stay within SLOTS_PER_CORE per core however many runs share them: each run's CTest
starts twice as many tests as it has cores, and two runs at once, each with its plain and its
sanitized half, had four times as many beside each other, the machine at a load of eight per core
and the sanitized unit programs running out of their 900 s. A run alone keeps the pace it had: its
CTest starts no more tests than it has slots.

Slot j of core c is the write lock on byte c * SLOTS_PER_CORE + j; a test may take any slot of
the cores its affinity allows (so runs on overlapping sets of cores share the cores they have in
common). The lock is a POSIX record lock: it belongs to the process, lasts through exec and ends
with the test however it ends (killed by CTest's time limit included); the test's children do not
hold it. Tests wait in turn: whoever waits first for a slot of a set of cores holds that set's
turn byte and looks for a free slot, the others wait for the turn in the kernel, so that a run's
next test cannot take the slot its last one freed before a test of another run that was waiting.

A test whose slot is free still waits while the machine's available memory is below a tenth of
its whole (every core of a run may be busy with tests that each hold hundreds of megabytes under
AddressSanitizer, beside other runs' builds: a machine without swap then spends its time evicting
pages, and every test of every run runs out of its time limits); it holds the turn meanwhile, so
that no other test starts on its cores, and it starts anyway after ZR_TEST_MEMORY_WAIT seconds
(default 120), so that a machine that stays short only goes slower.

ZR_TEST_SLOTS_PER_CORE (default 2) sets the slots of a core, 0 turns slots off; ZR_TEST_SLOT_FILE
names another lock file, ZR_TEST_MEMINFO another /proc/meminfo. A test that had to wait says so on
stderr, with how long.
"""
import fcntl
import os
import random
import sys
import tempfile
import time
import zlib

SLOT_FILE = os.path.join(tempfile.gettempdir(), "zaruvevu-test-slots.lock")
# The turn bytes lie past every core's slots.
TURNS = 1 << 24
# Below this share of the machine's memory available no test starts (for a while).
MEMORY_FLOOR = 0.10


def lock(fd, offset, wait):
    """The write lock on byte offset; False when another process holds it and wait is not set."""
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB, 1, offset, os.SEEK_SET)
        return True
    except OSError:
        if wait:
            raise
        return False


def memory_short(meminfo):
    """(available, total) in MiB where less than MEMORY_FLOOR of the machine's memory is
    available, else None (also where meminfo cannot be read)."""
    fields = {}
    try:
        with open(meminfo) as f:
            for line in f:
                name, _, rest = line.partition(":")
                fields[name] = int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        return None
    total, available = fields.get("MemTotal"), fields.get("MemAvailable")
    if not total or available is None or available >= MEMORY_FLOOR * total:
        return None
    return available >> 10, total >> 10


def wait_for_memory(meminfo, most):
    """Waits while memory is short, up to most seconds: None when it was not, else (seconds
    waited, still short: the last (available, total))."""
    short = memory_short(meminfo)
    if short is None:
        return None
    start = time.monotonic()
    while short is not None and time.monotonic() - start < most:
        # The kernel tells no one when memory comes free: looked at again five times a second.
        time.sleep(0.2)
        short = memory_short(meminfo)
    return time.monotonic() - start, short


def take_slot(fd, cores, per_core, meminfo="/proc/meminfo", memory_wait=120.0):
    """Takes a free slot of the cores, waiting in turn for one, then for memory:
    (slot, seconds waited for the slot or None when one was free at once, what wait_for_memory
    answered)."""
    slots = [c * per_core + j for c in sorted(cores) for j in range(per_core)]
    turn = TURNS + zlib.crc32(",".join(map(str, sorted(cores))).encode()) % TURNS
    start = time.monotonic()
    waited = not lock(fd, turn, False)
    if waited:
        lock(fd, turn, True)
    try:
        rng = random.Random()
        while True:
            # From a random slot on, so that short tests do not all crowd the first cores' slots.
            first = rng.randrange(len(slots))
            for slot in slots[first:] + slots[:first]:
                if lock(fd, slot, False):
                    slot_wait = time.monotonic() - start if waited else None
                    return slot, slot_wait, wait_for_memory(meminfo, memory_wait)
            # Slots are freed by processes ending, which no descriptor reports; the first in turn
            # looks again at short intervals, the others wait in the kernel for the turn.
            waited = True
            time.sleep(0.02)
    finally:
        fcntl.lockf(fd, fcntl.LOCK_UN, 1, turn, os.SEEK_SET)


def main(argv):
    if not argv:
        sys.exit("usage: test_slot.py PROGRAM [ARGS...]")
    per_core = int(os.environ.get("ZR_TEST_SLOTS_PER_CORE", "2"))
    if per_core > 0:
        path = os.environ.get("ZR_TEST_SLOT_FILE") or SLOT_FILE
        # Not closed on exec: the lock is the test's as long as it runs.
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        os.set_inheritable(fd, True)
        try:
            os.fchmod(fd, 0o666)  # another user's runs share the cores too
        except OSError:
            pass
        cores = os.sched_getaffinity(0)
        slot, waited, memory = take_slot(fd, cores, per_core, os.environ.get("ZR_TEST_MEMINFO") or "/proc/meminfo",
                                         float(os.environ.get("ZR_TEST_MEMORY_WAIT", "120")))
        if waited is not None:
            sys.stderr.write("test_slot: waited %.1f s for a test slot (%d on cores %s, shared with every run "
                             "on them; slot %d taken)\n" % (waited, per_core * len(cores), cores_text(cores), slot))
        if memory is not None:
            seconds, short = memory
            sys.stderr.write("test_slot: waited %.1f s for memory (less than %d%% of it available), %s\n"
                             % (seconds, MEMORY_FLOOR * 100, "then started: %d of %d MiB available" % short
                                if short else "until there was"))
        sys.stderr.flush()
    try:
        os.execvp(argv[0], argv)
    except OSError as e:
        sys.exit("test_slot: cannot run %s: %s" % (argv[0], e))


def cores_text(cores):
    """0-3,8 for {0, 1, 2, 3, 8}."""
    out, run = [], []
    for c in sorted(cores):
        if run and c != run[-1] + 1:
            out.append(run)
            run = []
        run.append(c)
    if run:
        out.append(run)
    return ",".join("%d-%d" % (r[0], r[-1]) if len(r) > 1 else "%d" % r[0] for r in out)


if __name__ == "__main__":
    main(sys.argv[1:])
