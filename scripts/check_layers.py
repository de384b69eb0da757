#!/usr/bin/env python3
"""Checks that calls between the top-level folders go one way: down.

The layer order is the layout table of README.md (section "Layout", the first table): its rows run
from the lowest folder to the highest, and a row that names several folders puts them on one
level. A folder's code may include the headers of its own level and of lower folders only. Read
are the sources and headers of each folder outside its tests/, bench/ and fuzz/ folders
(`#include "x/..."` and `#include <x/...>` where x is a folder of the table), each folder's
zr_module DEPS in its CMakeLists.txt, and the folder list of the top CMakeLists.txt, which must
follow the same order. A folder with a CMakeLists.txt that the table does not name is a fault too.

Prints one line per fault (file:line and the two folders) and exits 1; exits 0 when there is none.
Usage: check_layers.py [--root DIR]   (default: the repository this script is in)
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp")
SKIPPED = {"tests", "bench", "fuzz"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([A-Za-z0-9_]+)/[^"]*"|<([A-Za-z0-9_]+)/[^>]*>)')
TABLE_FOLDER = re.compile(r"`([A-Za-z0-9_]+)/`")
MODULE = re.compile(r"zr_module\s*\(([^)]*)\)", re.S)
FOLDER_LOOP = re.compile(r"foreach\s*\(\s*dir\s+([^)]*)\)")


class LayoutError(Exception):
    pass


def read_layers(readme_path):
    """The folders of the README's layout table, each mapped to its level (0: lowest)."""
    try:
        with open(readme_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise LayoutError(f"{readme_path}: cannot read: {e.strerror}") from e
    try:
        start = next(i for i, line in enumerate(lines) if re.match(r"^#+\s+Layout\s*$", line))
    except StopIteration:
        raise LayoutError(f"{readme_path}: no \"Layout\" section") from None
    levels = {}
    in_table = False
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if not line.startswith("|"):
            if in_table:
                break
            continue
        in_table = True
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not cells or set(cells[0]) <= set("-: "):
            continue
        names = TABLE_FOLDER.findall(cells[0])
        if not names:
            continue  # the header row
        level = len(set(levels.values()))
        for name in names:
            if name in levels:
                raise LayoutError(f"{readme_path}: folder {name}/ is in the layout table twice")
            levels[name] = level
    if not levels:
        raise LayoutError(f"{readme_path}: the \"Layout\" section has no table of folders")
    return levels


def source_files(folder_path):
    for dirpath, dirnames, filenames in os.walk(folder_path):
        if dirpath == folder_path:
            dirnames[:] = [d for d in dirnames if d not in SKIPPED]
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def check_includes(root, levels):
    faults = []
    for folder in sorted(levels):
        folder_path = os.path.join(root, folder)
        if not os.path.isdir(folder_path):
            continue
        for path in source_files(folder_path):
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1) or m.group(2)
                    if target in levels and levels[target] > levels[folder]:
                        faults.append(f"{os.path.relpath(path, root)}:{number}: {folder} includes {target}, "
                                      f"which is above it")
    return faults


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def check_cmake(root, levels):
    faults = []
    for folder in sorted(levels):
        path = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in MODULE.finditer(text):
            words = m.group(1).split()
            if not words or words[0] != folder:
                continue
            deps = []
            for word in words[1:]:
                if word == "DEPS":
                    deps = []
                    continue
                if word.isupper() and word.isidentifier():  # the next keyword (TEST_DEPS, SHARDS)
                    break
                deps.append(word)
            for dep in deps:
                if dep in levels and levels[dep] > levels[folder]:
                    faults.append(f"{os.path.relpath(path, root)}:{line_of(text, m.start())}: {folder} links "
                                  f"{dep}, which is above it")
    top = os.path.join(root, "CMakeLists.txt")
    if os.path.isfile(top):
        with open(top, encoding="utf-8") as f:
            text = f.read()
        m = FOLDER_LOOP.search(text)
        if m:
            listed = [d for d in m.group(1).split() if d in levels]
            for a, b in zip(listed, listed[1:]):
                if levels[a] > levels[b]:
                    faults.append(f"CMakeLists.txt:{line_of(text, m.start())}: the folder list has {a} before "
                                  f"{b}, which is below it")
    for entry in sorted(os.listdir(root)):
        if entry not in levels and os.path.isfile(os.path.join(root, entry, "CMakeLists.txt")):
            faults.append(f"{entry}/CMakeLists.txt:1: folder {entry} is not in the layout table of README.md")
    return faults


def main(argv):
    parser = argparse.ArgumentParser(description="Checks that folders include only their own and lower folders.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the repository (default: the one this script is in)")
    args = parser.parse_args(argv)
    try:
        levels = read_layers(os.path.join(args.root, "README.md"))
    except LayoutError as e:
        print(e, file=sys.stderr)
        return 2
    faults = check_includes(args.root, levels) + check_cmake(args.root, levels)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} upward reference(s); the order is README.md's layout table", file=sys.stderr)
        return 1
    print(f"layers ok: {len(levels)} folders, lowest first: {' '.join(sorted(levels, key=levels.get))}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
