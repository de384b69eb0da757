"""Runs one part of a unittest script: run_part.py I/N SCRIPT [ARGS...] runs the script as its own
__main__ with ARGS, but unittest.main() keeps only part I of N of the script's tests.

Whole test classes are dealt out in turn when the script has at least N of them (a class's
set-up, such as starting the gateway, then runs in one part only); otherwise single tests are.
Every test lands in exactly one part, so the N parts together run the whole script."""
import os
import runpy
import sys
import unittest


def flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from flatten(item)
        else:
            yield item


def keep_part(suite, part, count):
    tests = list(flatten(suite))
    classes = []
    for t in tests:
        if type(t) not in classes:
            classes.append(type(t))
    if len(classes) >= count:
        kept = [t for t in tests if classes.index(type(t)) % count == part]
    else:
        kept = [t for i, t in enumerate(tests) if i % count == part]
    return unittest.TestSuite(kept)


class PartProgram(unittest.TestProgram):
    def createTests(self, *args, **kwargs):
        super().createTests(*args, **kwargs)
        self.test = keep_part(self.test, PART, COUNT)


if len(sys.argv) < 3 or "/" not in sys.argv[1]:
    sys.exit("usage: run_part.py I/N SCRIPT [ARGS...]")
PART, COUNT = (int(x) for x in sys.argv[1].split("/"))
if not 0 <= PART < COUNT:
    sys.exit("run_part.py: part %d of %d does not exist" % (PART, COUNT))
script = os.path.abspath(sys.argv[2])
sys.argv = [script] + sys.argv[3:]
sys.path.insert(0, os.path.dirname(script))
unittest.main = PartProgram
runpy.run_path(script, run_name="__main__")
