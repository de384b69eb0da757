#!/usr/bin/env python3
"""Checks that calls between the top-level folders go one way: down.

The layer order is the layout table of README.md (section "Layout", the first table): its rows run
from the lowest folder to the highest, and a row that names several folders puts them on one
level. A folder's code may include the headers of its own level and of lower folders only. Read
are the sources and headers of each folder outside its tests/, bench/ and fuzz/ folders
(`#include "x/..."` and `#include <x/...>` where x is a folder of the table), each folder's
zr_module DEPS in its CMakeLists.txt, and the folder list of the top CMakeLists.txt, which must
follow the same order. A folder with a CMakeLists.txt that the table does not name is a fault too.

A folder may have rooms: subfolders with a CMakeLists.txt of their own (zr_room), each a library
that calls into its folder's code and into the rooms below it through their public headers
(`#include "folder/room/..."`). Their order is the table of the README's section "Inside
`folder/`" (lowest first, one level a row). The folder's own code includes no room, a room no room
above it, a room's zr_room DEPS link no room above it, and a subfolder with a CMakeLists.txt that
the table does not name is a fault. A room's tests/, bench/ and fuzz/ are not read.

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
TABLE_ROOM = re.compile(r"`([A-Za-z0-9_]+)/([A-Za-z0-9_]+)/`")
INSIDE = re.compile(r"^#+\s+Inside\s+`([A-Za-z0-9_]+)/`\s*$")
ROOM_INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([A-Za-z0-9_]+)/([A-Za-z0-9_]+)/[^"]*"|<([A-Za-z0-9_]+)/([A-Za-z0-9_]+)/[^>]*>)')
ROOM_MODULE = re.compile(r"zr_room\s*\(([^)]*)\)", re.S)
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


def read_rooms(readme_path):
    """The rooms of each folder from the README's "Inside `x/`" tables: {folder: {room: level}}."""
    with open(readme_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    rooms = {}
    folder = None
    in_table = False
    for line in lines:
        m = INSIDE.match(line)
        if m:
            folder, in_table = m.group(1), False
            continue
        if line.startswith("#"):
            folder = None
            continue
        if folder is None:
            continue
        if not line.startswith("|"):
            if in_table:
                folder = None
            continue
        in_table = True
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        names = [r for f, r in TABLE_ROOM.findall(cells[0]) if f == folder] if cells else []
        if not names:
            continue
        levels = rooms.setdefault(folder, {})
        level = len(set(levels.values()))
        for name in names:
            levels[name] = level
    return rooms


def room_folders(root, folder):
    """The subfolders of a folder that hold a CMakeLists.txt of their own."""
    path = os.path.join(root, folder)
    if not os.path.isdir(path):
        return []
    return sorted(d for d in os.listdir(path)
                  if d not in SKIPPED and os.path.isfile(os.path.join(path, d, "CMakeLists.txt")))


def source_files(folder_path, rooms=()):
    for dirpath, dirnames, filenames in os.walk(folder_path):
        if dirpath == folder_path or os.path.dirname(dirpath) == folder_path and os.path.basename(dirpath) in rooms:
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
        for path in source_files(folder_path, room_folders(root, folder)):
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


def check_rooms(root, levels, rooms):
    faults = []
    for folder in sorted(levels):
        present = room_folders(root, folder)
        if not present:
            continue
        order = rooms.get(folder, {})
        for room in present:
            if room not in order:
                faults.append(f"{folder}/{room}/CMakeLists.txt:1: room {folder}/{room} is not in the table of "
                              f"\"Inside `{folder}/`\" in README.md")
        folder_path = os.path.join(root, folder)
        for path in source_files(folder_path, present):
            rel = os.path.relpath(path, folder_path).split(os.sep)
            owner = rel[0] if len(rel) > 1 and rel[0] in present else None
            if owner is None and len(rel) > 1 and rel[0] in SKIPPED:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = ROOM_INCLUDE.match(line)
                    if not m:
                        continue
                    target_folder, target = (m.group(1), m.group(2)) if m.group(1) else (m.group(3), m.group(4))
                    if target_folder != folder or target not in present or target == owner:
                        continue
                    if owner is None or order.get(target, 0) > order.get(owner, 0):
                        who = f"{folder}/{owner}" if owner else folder
                        faults.append(f"{os.path.relpath(path, root)}:{number}: {who} includes {folder}/{target}, "
                                      f"which is above it")
        for room in present:
            path = os.path.join(folder_path, room, "CMakeLists.txt")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for m in ROOM_MODULE.finditer(text):
                # The words of the DEPS section (TEST_DEPS, the tests' own links, are not the room's).
                section, deps = None, []
                for word in m.group(1).split()[1:]:
                    if word.isupper() and word.isidentifier():
                        section = word
                    elif section == "DEPS":
                        deps.append(word)
                for word in deps:
                    prefix = folder + "_"
                    target = word[len(prefix):] if word.startswith(prefix) else None
                    if target in present and target != room and order.get(target, 0) > order.get(room, 0):
                        faults.append(f"{os.path.relpath(path, root)}:{line_of(text, m.start())}: {folder}/{room} "
                                      f"links {folder}/{target}, which is above it")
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
    rooms = read_rooms(os.path.join(args.root, "README.md"))
    faults = check_includes(args.root, levels) + check_cmake(args.root, levels) + check_rooms(args.root, levels, rooms)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} upward reference(s); the order is README.md's layout table", file=sys.stderr)
        return 1
    print(f"layers ok: {len(levels)} folders, lowest first: {' '.join(sorted(levels, key=levels.get))}")
    for folder in sorted(levels):
        present = [r for r in room_folders(args.root, folder) if r in rooms.get(folder, {})]
        if present:
            order = rooms[folder]
            print(f"rooms of {folder}/ ok, lowest first: {' '.join(sorted(present, key=lambda r: (order[r], r)))}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
