#!/usr/bin/python3
"""Table grids of HTML as the HTML standard's table model forms them from html5lib's tree.

table_grid.py DIR N [lists|items]
                      reads DIR/NNN.html (UTF-8) for NNN from 0 to N - 1 and writes DIR/NNN.grid:
                      per table, in the order the tables start, a line "T rows cols" and then
                      a line "C row col colspan rowspan" for every cell, in row and column order;
                      with "lists", then per list (OL, UL), in the order the lists start, a line
                      "L tag depth items start" (depth: the lists around it; start: the first
                      item's number for OL, else 0); with "items", each list line is followed
                      by a line "I text" per item: the item's own text, white space made single,
                      the lists and tables inside it left out.

The grid is the one the "forming a table" algorithm of the HTML standard builds (row groups,
rows, cells, colspan capped at 1000, rowspan at 65534, rowspan 0 reaching the end of its row
group, captions and column groups aside), followed by the repairs the styled text makes to keep
a table rectangular:
- a column span that runs into a slot a row span from above covers stops before that slot (the
  table keeps the width the whole span asked for);
- rows without any cell before the first row that has one are dropped;
- in a row with slots no cell covers, when those slots run to the end of the row and the slot
  before them belongs to a cell that starts in this row and spans no further rows, that cell is
  widened over them; otherwise every such slot becomes a cell of its own (1 x 1).
"""
import sys

import html5lib


def local(tag):
    return tag.split("}")[-1].lower() if isinstance(tag, str) else None


def span(value, default, low, high):
    try:
        v = int(str(value).strip().split()[0]) if value is not None else default
    except (ValueError, IndexError):
        # Leading digits only, as the rules for parsing non-negative integers take them.
        digits = ""
        for ch in str(value).strip():
            if ch.isdigit():
                digits += ch
            else:
                break
        v = int(digits) if digits else default
    if v < low:
        v = default
    return min(v, high)


def form_table(table):
    """The standard's algorithm: returns (height, width, cells) with cells as [row, col, cs, rs]."""
    width = height = 0
    cells = []
    slots = {}
    pending = []  # downward-growing cells: [cell]

    def grow_downward():
        for cell in pending:
            cell[3] = height - cell[0]
            for r in range(cell[0], height):
                for c in range(cell[1], cell[1] + cell[2]):
                    slots[(r, c)] = cell

    def process_row(tr, state):
        nonlocal width, height
        if state["ycur"] == height:
            height += 1
        xcur = 0
        for td in tr:
            if local(td.tag) not in ("td", "th"):
                continue
            while xcur < width and (state["ycur"], xcur) in slots:
                xcur += 1
            if xcur == width:
                width += 1
            cs = span(td.get("colspan"), 1, 1, 1000)
            rs = span(td.get("rowspan"), 1, 0, 65534)
            grows = rs == 0
            if grows:
                rs = 1
            if width < xcur + cs:
                width = xcur + cs
            if height < state["ycur"] + rs:
                height = state["ycur"] + rs
            # A column span that runs into a slot a row span from above holds stops before it
            # (the table still widens as the span asked).
            for k in range(1, cs):
                if (state["ycur"], xcur + k) in slots:
                    cs = k
                    break
            cell = [state["ycur"], xcur, cs, rs]
            for r in range(state["ycur"], state["ycur"] + rs):
                for c in range(xcur, xcur + cs):
                    slots[(r, c)] = cell
            cells.append(cell)
            if grows:
                pending.append(cell)
            xcur += cs
        state["ycur"] += 1

    def end_row_group(state):
        nonlocal height
        while state["ycur"] < height:
            state["ycur"] += 1
        grow_downward()
        pending.clear()

    state = {"ycur": 0}
    for child in table:
        name = local(child.tag)
        if name in ("thead", "tbody", "tfoot"):
            start = height
            state["ycur"] = height
            for tr in child:
                if local(tr.tag) == "tr":
                    process_row(tr, state)
            end_row_group(state)
        elif name == "tr":
            process_row(child, state)
    end_row_group(state)
    return height, width, cells, slots


def repaired(height, width, cells, slots):
    if width == 0:
        return 0, 0, []
    first = 0
    while first < height and not any((first, c) in slots for c in range(width)):
        first += 1
    out = [[r - first, c, cs, rs] for (r, c, cs, rs) in cells if r >= first]
    own = {(r, c): cell for cell in out for (r, c) in [(cell[0], cell[1])]}
    covered = {}
    for cell in out:
        for r in range(cell[0], cell[0] + cell[3]):
            for c in range(cell[1], cell[1] + cell[2]):
                covered[(r, c)] = cell
    height -= first
    extra = []
    for r in range(height):
        free = [c for c in range(width) if (r, c) not in covered]
        if not free:
            continue
        k = free[0]
        suffix = free == list(range(k, width))
        before = covered.get((r, k - 1)) if k > 0 else None
        if suffix and before is not None and before[0] == r and before[3] == 1 and before[1] + before[2] == k:
            before[2] = width - before[1]
            for c in free:
                covered[(r, c)] = before
        else:
            for c in free:
                cell = [r, c, 1, 1]
                extra.append(cell)
                covered[(r, c)] = cell
    all_cells = sorted(out + extra, key=lambda x: (x[0], x[1]))
    return height, width, all_cells


def own_text(node):
    """The text of node outside the lists and tables inside it."""
    parts = [node.text or ""]
    for child in node:
        if local(child.tag) not in ("ol", "ul", "table"):
            parts.append(own_text(child))
        parts.append(child.tail or "")
    return "".join(parts)


def list_lines(doc, with_items=False):
    lines = []

    def walk(node, depth):
        tag = local(node.tag)
        if tag in ("ol", "ul"):
            items = [c for c in node if local(c.tag) == "li"]
            start = 0
            if tag == "ol":
                start = span(node.get("start"), 1, -(2 ** 31), 2 ** 31)
                if items and items[0].get("value") is not None:
                    start = span(items[0].get("value"), start, -(2 ** 31), 2 ** 31)
            lines.append("L %s %d %d %d" % (tag, depth, len(items), start))
            if with_items:
                for li in items:
                    lines.append("I " + " ".join(own_text(li).split()))
            depth += 1
        for child in node:
            walk(child, depth)

    walk(doc, 0)
    return lines


def grids(text, lists=False, items=False):
    doc = html5lib.parse(text, namespaceHTMLElements=False)
    lines = []
    for table in doc.iter():
        if local(table.tag) != "table":
            continue
        h, w, cells, slots = form_table(table)
        h, w, cells = repaired(h, w, cells, slots)
        lines.append("T %d %d" % (h, w))
        for r, c, cs, rs in cells:
            lines.append("C %d %d %d %d" % (r, c, cs, rs))
    if lists or items:
        lines += list_lines(doc, items)
    return "\n".join(lines) + "\n"


def main():
    d, n = sys.argv[1], int(sys.argv[2])
    lists = len(sys.argv) > 3 and sys.argv[3] == "lists"
    items = len(sys.argv) > 3 and sys.argv[3] == "items"
    for i in range(n):
        with open("%s/%03d.html" % (d, i), encoding="utf-8", errors="replace") as f:
            text = f.read()
        with open("%s/%03d.grid" % (d, i), "w") as f:
            f.write(grids(text, lists, items))


if __name__ == "__main__":
    main()
