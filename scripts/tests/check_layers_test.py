#!/usr/bin/env python3
"""The layer check: a tiny tree passes, each kind of upward reference planted in a copy of it fails
with the file, the line and the two folders, and the repository itself passes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "check_layers.py")
REPO = os.path.dirname(os.path.dirname(HERE))

README = """# Tiny

## Layout

Some words.

| folder | what it holds |
| --- | --- |
| `low/` | the lowest |
| `mid/`, `side/` | one level, two folders |
| `top/` | the highest |

## After

| folder | not the layout |
| --- | --- |
| `top/` | ignored |
"""

FILES = {
    "README.md": README,
    "CMakeLists.txt": "foreach(dir low mid side top)\n  add_subdirectory(${dir})\nendforeach()\n",
    "low/CMakeLists.txt": "zr_module(low)\n",
    "low/include/low/low.h": "#pragma once\n#include <cstdint>\n",
    "low/src/low.cpp": '#include "low/low.h"\n',
    "mid/CMakeLists.txt": "zr_module(mid DEPS low side TEST_DEPS top)\n",
    "mid/include/mid/mid.h": '#pragma once\n#include "low/low.h"\n#include <side/side.h>\n',
    "mid/src/mid.cpp": '#include "mid/mid.h"\n',
    # Tests, benchmarks and fuzzers may use anything.
    "mid/tests/mid_test.cpp": '#include "top/top.h"\n',
    "mid/bench/mid_bench.cpp": '#include "top/top.h"\n',
    "mid/fuzz/mid_fuzz.cpp": '#include "top/top.h"\n',
    "side/CMakeLists.txt": "zr_module(side DEPS low)\n",
    "side/include/side/side.h": '#pragma once\n#include "mid/mid.h"\n',
    "top/CMakeLists.txt": "zr_module(top DEPS mid side low)\n",
    "top/include/top/top.h": '#pragma once\n#include "mid/mid.h"\n',
    "top/src/deep/top.cpp": '#include "top/top.h"\n// #include "nothing/x.h" is not an include of a folder\n',
}


def run(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True, timeout=120)


class TinyTree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zr_layers_")
        for rel, text in FILES.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def test_clean_tree_passes(self):
        r = run(self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("lowest first: low mid side top", r.stdout)

    def test_upward_includes_fail_with_file_line_and_folders(self):
        cases = [
            # (file, text, expected line)
            ("low/src/low.cpp", '#include "low/low.h"\n#include "mid/mid.h"\n',
             "low/src/low.cpp:2: low includes mid"),
            ("low/include/low/low.h", "#pragma once\n\n  #  include <top/top.h>\n",
             "low/include/low/low.h:3: low includes top"),
            ("side/src/side.cpp", '#include "side/side.h"\n#include "top/top.h"\n',
             "side/src/side.cpp:2: side includes top"),
            ("top/src/x.cpp", "#include <cstdio>\n", None),
            # Outside src/ and include/ the folder's own code counts too (a program, a subfolder).
            ("low/prog/main.cpp", '#include "top/top.h"\n', "low/prog/main.cpp:1: low includes top"),
            ("low/sub/tests/x.cpp", '#include "top/top.h"\n', "low/sub/tests/x.cpp:1: low includes top"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel):
                original = FILES.get(rel)
                self.write(rel, text)
                try:
                    r = run(self.root)
                    if expected is None:
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    else:
                        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                        self.assertEqual([line for line in r.stdout.splitlines()],
                                         [expected + ", which is above it"])
                finally:
                    if original is None:
                        os.remove(os.path.join(self.root, rel))
                    else:
                        self.write(rel, original)

    def test_upward_library_link_fails(self):
        self.write("side/CMakeLists.txt", "# side\nzr_module(side DEPS low top TEST_DEPS top)\n")
        r = run(self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["side/CMakeLists.txt:2: side links top, which is above it"])

    def test_build_list_out_of_order_fails(self):
        self.write("CMakeLists.txt", "foreach(dir low top mid side)\nendforeach()\n")
        r = run(self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines(),
                         ["CMakeLists.txt:1: the folder list has top before mid, which is below it"])

    def test_folder_missing_from_the_table_fails(self):
        self.write("extra/CMakeLists.txt", "zr_module(extra DEPS low)\n")
        r = run(self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("folder extra is not in the layout table", r.stdout)

    def test_unreadable_layout_is_an_error(self):
        for text in ["# Tiny\n\nno layout\n", "# Tiny\n\n## Layout\n\nno table\n"]:
            with self.subTest(text=text):
                self.write("README.md", text)
                r = run(self.root)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("README.md", r.stderr)


class Repository(unittest.TestCase):
    def test_repository_passes(self):
        r = run(REPO)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("lowest first: zp charset", r.stdout)

    def test_planted_upward_include_in_a_copy_of_the_repository_fails(self):
        # The real table and sources, with one upward include planted in a copy of doc/.
        root = tempfile.mkdtemp(prefix="zr_layers_repo_")
        try:
            shutil.copy(os.path.join(REPO, "README.md"), root)
            shutil.copytree(os.path.join(REPO, "doc"), os.path.join(root, "doc"),
                            ignore=shutil.ignore_patterns("tests", "bench", "fuzz"))
            path = os.path.join(root, "doc", "src", "mimetype.cpp")
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines(True)
            lines.insert(2, '#include "app/is_cfg_loader.h"\n')
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(lines)
            r = run(root)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertEqual(r.stdout.splitlines(),
                             ["doc/src/mimetype.cpp:3: doc includes app, which is above it"])
        finally:
            shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
