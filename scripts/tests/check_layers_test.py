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


class Tree(unittest.TestCase):
    """A copy of the tiny tree in a temporary folder."""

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


class TinyTree(Tree):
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


ROOMS_README = README.replace("## After", """### Inside `mid/`

| room | what it holds |
| --- | --- |
| `mid/base/` | the lowest room |
| `mid/one/`, `mid/two/` | one level, two rooms |
| `mid/roof/` | the highest room |

## After""")

ROOM_FILES = {
    "mid/base/CMakeLists.txt": "zr_room(base DEPS mid)\n",
    "mid/base/include/mid/base/base.h": '#pragma once\n#include "mid/mid.h"\n',
    "mid/one/CMakeLists.txt": "zr_room(one DEPS mid mid_base mid_two)\n",
    "mid/one/src/one.cpp": '#include "mid/base/base.h"\n#include "mid/two/two.h"\n#include "mid/one/one.h"\n',
    "mid/two/CMakeLists.txt": "zr_room(two DEPS mid_base)\n",
    "mid/two/include/mid/two/two.h": '#pragma once\n#include "low/low.h"\n',
    "mid/roof/CMakeLists.txt": "zr_room(roof DEPS mid mid_one mid_base)\n",
    "mid/roof/src/roof.cpp": '#include "mid/one/one.h"\n#include "mid/base/base.h"\n',
    # A room's tests may use anything.
    "mid/base/tests/base_test.cpp": '#include "mid/roof/roof.h"\n',
}


class Rooms(Tree):
    def setUp(self):
        super().setUp()
        self.write("README.md", ROOMS_README)
        for rel, text in ROOM_FILES.items():
            self.write(rel, text)

    def test_rooms_in_order_pass(self):
        r = run(self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("rooms of mid/ ok, lowest first: base one two roof", r.stdout)

    def test_upward_room_references_fail(self):
        cases = [
            ("mid/src/mid.cpp", '#include "mid/mid.h"\n#include "mid/base/base.h"\n',
             "mid/src/mid.cpp:2: mid includes mid/base, which is above it"),
            ("mid/base/src/base.cpp", '#include "mid/one/one.h"\n',
             "mid/base/src/base.cpp:1: mid/base includes mid/one, which is above it"),
            ("mid/two/include/mid/two/two.h", '#pragma once\n#include <mid/roof/roof.h>\n',
             "mid/two/include/mid/two/two.h:2: mid/two includes mid/roof, which is above it"),
            ("mid/two/CMakeLists.txt", "# two\nzr_room(two DEPS mid_base mid_roof)\n",
             "mid/two/CMakeLists.txt:2: mid/two links mid/roof, which is above it"),
            # Not rooms: a header of the folder's own named like a room, a room's own headers.
            ("mid/src/mid.cpp", '#include "mid/base.h"\n#include "mid/nothing/x.h"\n', None),
            ("mid/roof/src/roof2.cpp", '#include "mid/roof/roof.h"\n#include "mid/two/two.h"\n', None),
            # The libraries of a room's tests are not the room's own links.
            ("mid/two/CMakeLists.txt", "zr_room(two DEPS mid_base TEST_DEPS mid_roof)\n", None),
            ("mid/two/CMakeLists.txt", "zr_room(two TEST_DEPS mid_one DEPS mid_roof)\n",
             "mid/two/CMakeLists.txt:1: mid/two links mid/roof, which is above it"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel, text=text):
                original = ROOM_FILES.get(rel, FILES.get(rel))
                self.write(rel, text)
                try:
                    r = run(self.root)
                    if expected is None:
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    else:
                        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                        self.assertEqual(r.stdout.splitlines(), [expected])
                finally:
                    if original is None:
                        os.remove(os.path.join(self.root, rel))
                    else:
                        self.write(rel, original)

    def test_room_missing_from_the_table_fails(self):
        self.write("mid/attic/CMakeLists.txt", "zr_room(attic DEPS mid)\n")
        r = run(self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("room mid/attic is not in the table", r.stdout)


class Repository(unittest.TestCase):
    def test_repository_passes(self):
        r = run(REPO)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("lowest first: zp charset", r.stdout)
        # The gateway link sits below the service layer and the protocols that call it.
        self.assertIn(" mime gwlink svc ", r.stdout)
        self.assertIn("rooms of http/ ok, lowest first: cgi rules auth cache resources template script tags pages "
                      "forms dav", r.stdout)

    def test_planted_upward_include_in_a_copy_of_the_repository_fails(self):
        # The real table and sources, with one upward include planted in a copy of a folder: a
        # lower layer reaching the configuration, the service layer reaching a protocol, the
        # network layer reaching the service layer, the gateway link reaching a protocol above it.
        plants = [
            ("doc", "doc/src/mimetype.cpp", "app/is_cfg_loader.h", "doc includes app"),
            ("svc", "svc/src/service_listeners.cpp", "imap4/imap4_service.h", "svc includes imap4"),
            ("tcpconn", "tcpconn/src/inet_svc.cpp", "svc/service.h", "tcpconn includes svc"),
            ("gwlink", "gwlink/src/gw_link.cpp", "smtp/smtp_con.h", "gwlink includes smtp"),
        ]
        for folder, source, header, fault in plants:
            with self.subTest(source=source):
                root = tempfile.mkdtemp(prefix="zr_layers_repo_")
                try:
                    shutil.copy(os.path.join(REPO, "README.md"), root)
                    shutil.copytree(os.path.join(REPO, folder), os.path.join(root, folder),
                                    ignore=shutil.ignore_patterns("tests", "bench", "fuzz"))
                    path = os.path.join(root, source)
                    with open(path, encoding="utf-8") as f:
                        lines = f.read().splitlines(True)
                    lines.insert(2, '#include "%s"\n' % header)
                    with open(path, "w", encoding="utf-8") as f:
                        f.writelines(lines)
                    r = run(root)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertEqual(r.stdout.splitlines(), ["%s:3: %s, which is above it" % (source, fault)])
                finally:
                    shutil.rmtree(root)
    def test_planted_upward_room_reference_in_a_copy_of_http_fails(self):
        # The real rooms of http/, with one upward reference planted in a copy: the server reaching
        # a room (it has hooks for that), a room reaching one above it, a room linking one above it.
        plants = [
            ("http/src/http_session.cpp", '#include "http/dav/dav_start.h"\n',
             "http/src/http_session.cpp:3: http includes http/dav, which is above it"),
            ("http/src/http_login.cpp", '#include <http/auth/web_sessions.h>\n',
             "http/src/http_login.cpp:3: http includes http/auth, which is above it"),
            ("http/cgi/src/cgi_exec.cpp", '#include "http/rules/rule_docs.h"\n',
             "http/cgi/src/cgi_exec.cpp:3: http/cgi includes http/rules, which is above it"),
            ("http/rules/include/http/rules/rule_docs.h", '#include "http/auth/oauth.h"\n',
             "http/rules/include/http/rules/rule_docs.h:3: http/rules includes http/auth, which is above it"),
            ("http/auth/CMakeLists.txt", "zr_room(auth DEPS http_dav http)\n",
             "http/auth/CMakeLists.txt:3: http/auth links http/dav, which is above it"),
        ]
        for source, line, fault in plants:
            with self.subTest(source=source):
                root = tempfile.mkdtemp(prefix="zr_layers_rooms_")
                try:
                    shutil.copy(os.path.join(REPO, "README.md"), root)
                    shutil.copytree(os.path.join(REPO, "http"), os.path.join(root, "http"),
                                    ignore=shutil.ignore_patterns("tests", "bench", "fuzz"))
                    self.assertEqual(run(root).returncode, 0)
                    path = os.path.join(root, source)
                    with open(path, encoding="utf-8") as f:
                        lines = f.read().splitlines(True)
                    lines.insert(2, line)
                    with open(path, "w", encoding="utf-8") as f:
                        f.writelines(lines)
                    r = run(root)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertEqual(r.stdout.splitlines(), [fault])
                finally:
                    shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
