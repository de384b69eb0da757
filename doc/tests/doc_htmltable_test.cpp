// Lists and tables read by the HTML reader: list numbering events, table and cell events, and
// tables as rectangular grids of cells in the styled text, checked against the HTML standard's
// table model as a Python implementation computes it from html5lib's tree.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "doc/dt_html.h"
#include "doc/inboundtable.h"
#include "doc_html_recorder.h"
#include "doc_html_support.h"
#include "doc_htmltable_support.h"

using namespace doctest;

namespace {

// ---- grids ----

// The cells of a styled-text table laid out on its grid: "" when the table is a proper
// rectangle (every slot one cell, spans marked, position flags right), else what is wrong. The
// origin cells go to *out as "T rows cols" and "C row col colspan rowspan" lines.
std::string CheckGrid(const StyledTable& t, std::string* out) {
    char b[96];
    if (t.rows < 0 || t.cols < 0) return "negative size";
    const size_t slots = size_t(t.rows) * size_t(t.cols);
    if (t.cells.size() != slots + 1)
        return "cells " + std::to_string(t.cells.size()) + " for " + std::to_string(t.rows) + "x" +
               std::to_string(t.cols);
    const auto& closing = t.cells.back();
    if (closing.flags != 0x40 || closing.colspan != -1 || closing.rowspan != -1) return "bad closing cell";
    std::snprintf(b, sizeof b, "T %d %d\n", t.rows, t.cols);
    *out += b;
    std::vector<int> owner(slots, -1);
    for (int32_t r = 0; r < t.rows; ++r)
        for (int32_t c = 0; c < t.cols; ++c) {
            const auto& cell = t.cells[size_t(r) * size_t(t.cols) + size_t(c)];
            uint16_t want = 0;
            if (c == 0) want |= 0x10;
            if (c == t.cols - 1) want |= 0x20;
            if (r == 0) want |= 0x04;
            if (r == t.rows - 1) want |= 0x08;
            if (r & 1) want |= 0x80;
            if ((cell.flags & 0xFC) != want) {
                std::snprintf(b, sizeof b, "flags %x at %d,%d (want %x)", cell.flags, r, c, want);
                return b;
            }
            if (cell.flags & 3) continue;
            if (cell.colspan < 1 || cell.rowspan < 1 || c + cell.colspan > t.cols || r + cell.rowspan > t.rows) {
                std::snprintf(b, sizeof b, "span %d/%d at %d,%d", cell.colspan, cell.rowspan, r, c);
                return b;
            }
            for (int32_t y = r; y < r + cell.rowspan; ++y)
                for (int32_t x = c; x < c + cell.colspan; ++x) {
                    const size_t i = size_t(y) * size_t(t.cols) + size_t(x);
                    if (owner[i] != -1) {
                        std::snprintf(b, sizeof b, "slot %d,%d covered twice", y, x);
                        return b;
                    }
                    owner[i] = r * 65536 + c;
                    const uint16_t merge = uint16_t((y > r ? 1 : 0) | (x > c ? 2 : 0));
                    if ((t.cells[i].flags & 3) != merge) {
                        std::snprintf(b, sizeof b, "slot %d,%d merge bits %x (want %x)", y, x, t.cells[i].flags & 3,
                                      merge);
                        return b;
                    }
                }
            std::snprintf(b, sizeof b, "C %d %d %d %d\n", r, c, cell.colspan, cell.rowspan);
            *out += b;
        }
    for (size_t i = 0; i < slots; ++i)
        if (owner[i] == -1) return "slot " + std::to_string(i) + " covered by no cell";
    return {};
}

// The grids of every table of the styled text, or the first fault found.
std::string Grids(const TableGridRecorder& r) {
    std::string out;
    if (r.strayCells) return "stray cells";
    if (!r.open.empty()) return "table left open";
    for (const auto& t : r.tables) {
        const std::string bad = CheckGrid(t, &out);
        if (!bad.empty()) return "FAULT " + bad;
    }
    return out;
}

std::string GridsOf(const std::string& html, uint32_t* errors = nullptr, int64_t cellLimit = 0) {
    HtmlToStyled h(html, cellLimit);
    if (!h.initOK || h.status) return "read failed";
    if (errors) *errors = h.errors;
    TableGridRecorder r;
    if (h.Replay(&r)) return "replay failed";
    return Grids(r);
}

// The styled text of html written back as HTML by the HTML writer.
std::string WrittenBack(const std::string& html) {
    HtmlToStyled h(html);
    if (!h.initOK || h.status) return {};
    HtmlRun run;
    if (run.Init()) return {};
    if (ReplayStyled(h.w.sink.doc, h.w.sink.text, &run.w)) return {};
    return run.sink.text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// The grids the Python table model finds in each page.
// mode: "" for the tables alone, "lists" with the lists, "items" with the lists and their items' texts.
std::vector<std::string> PythonGrids(const std::string& dir, const std::vector<std::string>& pages,
                                     const std::string& mode = "") {
    for (size_t i = 0; i < pages.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/%03zu.html", i);
        WriteFile(dir + name, pages[i]);
    }
    int rc = 0;
    const std::string out = RunCapture("/usr/bin/python3 " + std::string(ZR_SOURCE_DIR) +
                                           "/doc/tests/data/table_grid.py " + dir + " " +
                                           std::to_string(pages.size()) + (mode.empty() ? "" : " " + mode) + " 2>&1",
                                       &rc);
    std::vector<std::string> grids;
    if (rc != 0) {
        ADD_FAILURE() << out;
        return grids;
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/%03zu", i);
        grids.push_back(ReadFile(dir + name + ".grid"));
        std::remove((dir + name + ".html").c_str());
        std::remove((dir + name + ".grid").c_str());
    }
    return grids;
}

// Hand-made tables: spans, short rows, empty rows, captions, nested tables, row groups.
const std::vector<std::string>& HandMade() {
    static const std::vector<std::string> pages = {
        "<table><tr><td>a<td>b</table>",
        "<table><tr><td>a<td>b<td>c<tr><td>d</table>",
        "<table><tr><td colspan=2 rowspan=2>a<td>b<tr><td>c</table>",
        "<table><tr><td>a<td rowspan=3>b<td>c<tr><td>d<td>e<tr><td>f</table>",
        "<table><tr><td>1<td>2<td rowspan=2>3<tr><td colspan=3>4</table>",
        "<table><tr><td>a<td>b<td rowspan=2>c<tr><td>d</table>",
        "<table><tr><td>a<tr><td>b<td>c<td>d<tr><td>e<td>f</table>",
        "<table><tr><td>a<td>b</tr><tr></tr><tr><td>c</tr></table>",
        "<table><tr></tr><tr><td>x<td>y</tr></table>",
        "<table><caption>Sales</caption><tr><th>Q<th>Sum<tr><td>1<td>2</table>",
        "<table border=1><tr><td>a<table><tr><td>x<td>y<tr><td colspan=2>z</table><td>b<tr><td>c<td>d</table>",
        "<table><thead><tr><th>h1<th>h2</thead><tbody><tr><td>1<td>2<tr><td>3</tbody><tfoot><tr><td>f</tfoot>"
        "</table>",
        "<table><tr><td rowspan=3>a<td>b<tr><td>c</table>",
        "<table><tr><td colspan=3>a<tr><td>b<td colspan=2>c<tr><td colspan=2>d<td>e</table>",
        "<table><tr><td>a</td><td rowspan=2 colspan=2>b</td></tr><tr><td>c</td></tr><tr><td>d</td><td>e</td>"
        "<td>f</td><td>g</td></tr></table>",
        "<table><tr><td>a<td rowspan=2>b<tr><td colspan=3>c</table>",
        "<table></table><p>between</p><table><tr><td>only</table>",
        "<table width=600><col width=100><col width=30%><col><col><tr><td>a<td>b<td>c<td>d</table>",
        "<ul><li>x<table><tr><td>in a list<td><ol><li>one<li>two</ol></table></ul>",
        "<table><tr><td>a<td>b<td>c<tr><td>d<td colspan=5>e</table>",
        "<table><tr><td colspan=2>a<td>b<tr><td rowspan=2>c<td>d<td>e<tr><td>f</table>",
    };
    return pages;
}

class GridDir : public ::testing::Test {
protected:
    void SetUp() override {
        char d[] = "/tmp/zr_table_grid_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        dir = d;
    }
    void TearDown() override { rmdir(dir.c_str()); }
    std::string dir;
};

// ---- event recorder ----

// Records the numbering, text, table and cell events with their fields, and answers table and
// cell events with run indexes as a styled-text writer would.
class TableEvents : public CDocTranslator {
public:
    TableEvents() {
        SetSrcCharSet(65001);
        SetDstCharSet(65001);
    }
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    int32_t Body(const char* t, uint64_t n) override {
        if (!t) return 0;
        std::string s;
        for (uint64_t i = 0; i < n; ++i) s += t[i] == '\r' ? std::string("\\r") : t[i] == '\t' ? "\\t" : std::string(1, t[i]);
        if (!ev.empty() && ev.back().rfind("\"", 0) == 0)
            ev.back().insert(ev.back().size() - 1, s);
        else
            ev.push_back("\"" + s + "\"");
        return 0;
    }
    void NumSpec(const tNumSpec& s, const char*, int32_t) override {
        char b[96];
        std::snprintf(b, sizeof b, "Num %d/%d/%d/%d/%d", s.listType, s.value3, s.indent, int(s.bullet), int(s.start));
        ev.push_back(b);
        specs.push_back(s);
    }
    void Tabstops(const int16_t* stops, int32_t n) override {
        ev.push_back("Tabs " + std::to_string(n) + "@" + std::to_string(n > 0 ? stops[0] : 0));
    }
    int32_t Table(int32_t len, const uint8_t* style, const uint8_t*, int32_t) override {
        ev.push_back("Table " + std::to_string(len));
        tableStyles.emplace_back(style, style + 60);
        return tableAnswer < 0 ? tableAnswer : next++;
    }
    int32_t TableCell(int32_t len, const uint8_t* style, const uint8_t* cell, int32_t* obj) override {
        char b[64];
        if (cell)
            std::snprintf(b, sizeof b, "Cell %d %x/%d/%d", len, unsigned(uint16_t(DocRecGet16(cell, 0))),
                          DocRecGet16(cell, 2), DocRecGet16(cell, 4));
        else
            std::snprintf(b, sizeof b, "Cell %d", len);
        ev.push_back(b);
        cellStyles.emplace_back(style, style + 60);
        if (obj) *obj = -1;
        return next++;
    }
    int32_t InsertCell(int32_t, int32_t, const uint8_t*, const uint8_t*) override {
        ++next;
        return 0;
    }
    int32_t UpdateCell(int32_t, int32_t, const uint8_t*) override { return 0; }
    // The events after the tab stops of the reader's initial style.
    std::string Joined() const {
        std::string s;
        for (size_t i = (!ev.empty() && ev[0] == "Tabs 0@0") ? 1 : 0; i < ev.size(); ++i)
            s += (s.empty() ? "" : " | ") + ev[i];
        return s;
    }
    std::vector<std::string> ev;
    std::vector<tNumSpec> specs;
    std::vector<std::vector<uint8_t>> tableStyles, cellStyles;
    int32_t next = 0;
    int32_t tableAnswer = 0;
};

struct EventRun {
    explicit EventRun(const std::string& html, int32_t tableAnswer = 0) : p(&rec) {
        rec.tableAnswer = tableAnswer;
        ok = p.Init();
        p.codePage = 65001;
        status = p.Parse(html.data(), html.size());
        if (!status) status = p.Parse(nullptr, 0);
    }
    TableEvents rec;
    HTMLParser p;
    bool ok = false;
    int32_t status = 0;
};

// The events from the first Tabs or Num on (the reader's initial style left out), styles left
// out.
std::string Events(const std::string& html, uint32_t* errors = nullptr) {
    EventRun r(html);
    if (errors) *errors = r.p.GetParseErrors();
    return r.rec.Joined();
}

}  // namespace

// ---- lists ----

TEST(HtmlLists, NumberingEvents) {
    struct Case {
        const char* html;
        const char* events;
    } cases[] = {
        {"<ul><li>a<li>b</ul>", "Num 1/0/18/8226/-1 | \"a\\r\" | Num 1/0/18/8226/-1 | \"b\" | Num 0/0/18/8226/-1"},
        {"<ul type=square><li>x<li type=circle>y<li>z</ul>",
         "Num 1/0/18/9632/-1 | \"x\\r\" | Num 1/0/18/9702/-1 | \"y\\r\" | Num 1/0/18/9702/-1 | \"z\" | "
         "Num 0/0/18/8226/-1"},
        {"<ol start=3><li>a<li>b</ol>",
         "Num 2/1/18/8226/3 | \"a\\r\" | Num 2/1/18/8226/-1 | \"b\" | Num 0/0/18/8226/-1"},
        {"<ol type=i><li>a</ol>", "Num 4/1/18/8226/1 | \"a\" | Num 0/0/18/8226/-1"},
        {"<ol type=X><li>a</ol>", "Num 2/1/18/8226/1 | \"a\" | Num 0/0/18/8226/-1"},
        {"<ol type=A><li>a<li type=a value=7>b<li value=-4>c</ol>",
         "Num 5/1/18/8226/1 | \"a\\r\" | Num 6/1/18/8226/7 | \"b\\r\" | Num 6/1/18/8226/1 | \"c\" | "
         "Num 0/0/18/8226/-1"},
        {"<ol start=0><li>a</ol>", "Num 2/1/18/8226/1 | \"a\" | Num 0/0/18/8226/-1"},
        // A nested list begins on a line of its own, and its first item says its number. The
        // outer list's next item says its number too: the numbering stopped in between.
        {"<ol><li>a<ol><li>b</ol></ol>",
         "Num 2/1/18/8226/1 | \"a\\r\" | Num 2/2/18/8226/1 | \"b\" | Num 0/0/18/8226/-1"},
        {"<ul><li>a<ol><li>b</ul>", "Num 1/0/18/8226/-1 | \"a\\r\" | Num 2/1/18/8226/1 | \"b\" | Num 0/0/18/8226/-1"},
        {"<ol><li>a<ul><li>b</ul><li>c</ol>",
         "Num 2/1/18/8226/1 | \"a\\r\" | Num 1/0/18/8226/-1 | \"b\\r\" | Num 2/1/18/8226/2 | \"c\" | "
         "Num 0/0/18/8226/-1"},
        // Text after a nested list has no numbering of its own.
        {"<ol><li>a<ul><li>b</ul>c<li>d</ol>",
         "Num 2/1/18/8226/1 | \"a\\r\" | Num 1/0/18/8226/-1 | \"b\" | Num 0/0/18/8226/-1 | \"\\rc\\r\" | "
         "Num 2/1/18/8226/2 | \"d\" | Num 0/0/18/8226/-1"},
        {"<dl><dt>t<dd>d<dt>u</dl>", "\"t\\rd\\ru\" | Num 0/0/18/8226/-1"},
        {"</ul>x", "Num 0/0/18/8226/-1 | \"x\""},
        {"<li>x<li>y", "\"x\\ry\""},
        {"<menu><li>m</menu>", "\"m\" | Num 0/0/18/8226/-1"},
        {"<dir><li>d</dir><ul><li>u</ul>",
         "\"d\" | Num 0/0/18/8226/-1 | \"\\r\" | Num 1/0/18/8226/-1 | \"u\" | Num 0/0/18/8226/-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Events(c.html), c.events) << c.html;
}

TEST(HtmlLists, DeepNestingIsBounded) {
    // 40 nested lists: the states beyond the stack's 25 are dropped, so their ends restore an
    // outer state early; numbering ends outside the lists all the same.
    std::string html;
    for (int i = 0; i < 40; ++i) html += "<ol><li>x";
    for (int i = 0; i < 40; ++i) html += "</ol>";
    html += "after";
    EventRun r(html);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.status, 0);
    ASSERT_FALSE(r.rec.specs.empty());
    int maxLevel = 0;
    for (const auto& s : r.rec.specs) maxLevel = std::max<int>(maxLevel, s.value3);
    EXPECT_EQ(maxLevel, 40);
    EXPECT_EQ(r.rec.specs.back().listType, 0);
    // The text after the lists starts a line of its own.
    EXPECT_EQ(r.rec.ev.back(), "\"\\rafter\"");
    // Ends of lists that never began send the default numbering and change nothing else.
    std::string ends(1000, ' ');
    ends.clear();
    for (int i = 0; i < 500; ++i) ends += "</ul></ol></dl>";
    EventRun e(ends + "<ul><li>a</ul>");
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.rec.specs.size(), 1502u);
    EXPECT_EQ(e.rec.specs[1500].listType, 1);
}

// ---- table events ----

TEST(HtmlTables, CellAndPlaceholderEvents) {
    struct Case {
        const char* html;
        const char* events;
        bool tableError;
    } cases[] = {
        {"<table><tr><td>a<td>b</table>",
         "Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\ra\" | Cell 1 | \"\\tb\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"",
         false},
        // A cell spanning three columns: a CR and two TABs, then the model's span cells at its end.
        {"<table><tr><td colspan=3>a<td colspan=0>b</table>",
         "Tabs 1@72 | Table 1 | \"\\r\" | Cell 3 | \"\\r\\t\\ta\" | Cell 1 | \"\\t\" | Cell 1 | \"\\t\" | Cell 1 | "
         "\"\\tb\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"",
         false},
        {"<table summary=Prices><tr><td>a</table>",
         "Tabs 1@72 | Table 6 | \"Prices\" | Cell 1 | \"\\ra\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"", false},
        {"<table summary='  '><tr><td>a</table>",
         "Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\ra\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"", false},
        // Content between a row start and a cell opens a cell at its first tag.
        {"<table><tr><b>x</b><td>y</table>",
         "Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\rx\" | Cell 1 | \"\\ty\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"",
         true},
        {"<table><tr>x<td>y</table>",
         "Tabs 1@72 | Table 1 | \"\\rx\" | Cell 1 | \"\\ry\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"", false},
        {"<table><td>a</table>",
         "Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\ra\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"", false},
        {"<table><caption>Sales</caption><tr><td>1</table>",
         "Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\r1\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"", false},
        {"<table><thead><tr><td>1</thead><tbody></tbody><tfoot></tfoot></table>",
         "Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\r1\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"", false},
        // A nested table: the text after it continues in the outer cell.
        {"<table><tr><td>a<table><tr><td>b</table>c</table>",
         "Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\ra\" | Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\rb\" | "
         "Tabs 1@72 | Cell 1 40/-1/-1 | \"\\rc\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\"",
         false},
        // A short row: the model widens its last cell and adds partner cells at the row's end.
        {"<table><tr><td>a<td>b<tr><td>c</table>",
         "Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\ra\" | Cell 1 | \"\\tb\" | Cell 1 | \"\\rc\" | Tabs 1@72 | "
         "Cell 1 | \"\\t\" | Cell 1 40/-1/-1 | \"\\r\"",
         true},
        // Cells and rows outside a table do nothing.
        {"<td>a</td><tr><td>b</tr></table>c", "\"ab\" | Tabs 1@72 | \"c\"", false},
    };
    for (const auto& c : cases) {
        uint32_t errors = 0;
        EXPECT_EQ(Events(c.html, &errors), c.events) << c.html;
        EXPECT_EQ((errors & PARSE_ERR_TABLE_ERROR) != 0, c.tableError) << c.html;
    }
}

TEST(HtmlTables, TableAndCellStyleRecords) {
    struct Case {
        const char* html;
        int16_t outer, vrules, hrules;
        int32_t attributes;
        int16_t closingOuter;  // a cell's positive rule gives a table without frame a frame
    } cases[] = {
        {"<table border=2 frame=box><tr><td>a</table>", 2, -2, -2, 0x800, 2},
        {"<table border=2><tr><td>a</table>", 2, 2, 2, 0x800, 2},
        {"<table border><tr><td>a</table>", 1, 1, 1, 0x800, 1},
        {"<table rules=all><tr><td>a</table>", 0, 0, 0, 0x800, 0},
        {"<table><tr><td>a</table>", -1, -1, -1, 0x800, -1},
        {"<table border=3 rules=rows bgcolor=#102030><tr><td>a</table>", -3, -3, 3, 0xA00, 3},
        {"<table style='border:4px solid'><tr><td>a</table>", 4, 4, 4, 0x800, 4},
    };
    for (const auto& c : cases) {
        EventRun r(c.html);
        ASSERT_EQ(r.rec.tableStyles.size(), 1u) << c.html;
        const uint8_t* st = r.rec.tableStyles[0].data();
        EXPECT_EQ(DocRecGet32(st, 0), 219) << c.html;
        EXPECT_EQ(DocRecGet32(st, 4), c.attributes) << c.html;
        EXPECT_EQ(DocRecGet16(st, 50), c.outer) << c.html;
        EXPECT_EQ(DocRecGet16(st, 52), c.vrules) << c.html;
        EXPECT_EQ(DocRecGet16(st, 54), c.hrules) << c.html;
        // The closing cell carries the table's three widths.
        const uint8_t* closing = r.rec.cellStyles.back().data();
        EXPECT_EQ(DocRecGet16(closing, 50), c.closingOuter) << c.html;
        EXPECT_EQ(DocRecGet16(closing, 54), c.hrules) << c.html;
    }
    // Justification and background of cells, from the cell, its row or its column.
    struct CellCase {
        const char* html;
        int16_t justify;
        int32_t attributes;
        uint32_t background;
    } cells[] = {
        {"<table><tr><td align=right>a</table>", -1, 0, 0xFFFFFF00u},
        {"<table><tr><td align=center>a</table>", 1, 0, 0xFFFFFF00u},
        {"<table><tr align=right><td>a</table>", -1, 0, 0xFFFFFF00u},
        {"<table><tr align=center><td>a</table>", 1, 0, 0xFFFFFF00u},
        {"<table><col align=right><tr><td>a</table>", -1, 0, 0xFFFFFF00u},
        {"<table><col><col align=right><tr><td>a<td>b</table>", -1, 0, 0xFFFFFF00u},
        {"<table><col align=right><tr align=left><td>a</table>", 0, 0, 0xFFFFFF00u},
        {"<table><tr bgcolor=#FF0000><td>a</table>", 0, 0x200, 0xFF000000u},
        {"<table><col bgcolor=#00FF00><tr><td>a</table>", 0, 0x200, 0x00FF0000u},
        {"<table><tr><td bgcolor=#0000FF>a</table>", 0, 0x200, 0x0000FF00u},
    };
    for (const auto& c : cells) {
        EventRun r(c.html);
        ASSERT_GE(r.rec.cellStyles.size(), 2u) << c.html;
        const uint8_t* st = r.rec.cellStyles[r.rec.cellStyles.size() - 2].data();  // the last real cell
        EXPECT_EQ(DocRecGet16(st, 16), c.justify) << c.html;
        EXPECT_EQ(DocRecGet32(st, 4) & 0x200, c.attributes) << c.html;
        if (c.attributes) EXPECT_EQ(uint32_t(DocRecGet32(st, 26)), c.background) << c.html;
    }
}

TEST(HtmlTables, PartnerWithoutTablesKeepsCellsApart) {
    // A partner that takes no tables gets the cells' texts on lines of their own, as before
    // tables had a model, and nothing of the cells.
    EventRun r("<p>x</p><table><tr><td>a<td>b<tr><td>c<table><tr><td>n</table></table>d<b>e</b>", -1);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.status, 0);
    const std::string text = r.rec.Joined();
    EXPECT_EQ(text.find("Cell"), std::string::npos) << text;
    std::string body;
    for (const auto& e : r.rec.ev)
        if (e[0] == '"') body += e.substr(1, e.size() - 2);
    EXPECT_EQ(body, "x\\ra\\rb\\rc\\rn\\rde") << text;
}

TEST(HtmlTables, StylesAroundATableComeBack) {
    // Pushes and pops of the table, its rows and cells stay paired: the division's colour ends
    // with the division, after the table as without it.
    for (const char* html : {"<div style='color:red'><table><tr><td>x</td></tr></table>y</div>z",
                             "<div style='color:red'><p>x</p>y</div>z"}) {
        HtmlReadRun r;
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.Read(html), 0);
        const auto trace = r.rec.Trace();
        std::string colourAtZ;
        for (const auto& e : trace) {
            if (e.rfind("Colour", 0) == 0) colourAtZ = e;
            if (e.find('z') != std::string::npos && e[0] == '"') break;
        }
        EXPECT_EQ(colourAtZ, "Colour 0,0,0") << html << "\n" << r.rec.Joined();
    }
}

// ---- grids ----

TEST(HtmlTables, GridsOfSpansAndShortRows) {
    struct Case {
        const char* html;
        const char* grid;
        bool tableError;
    } cases[] = {
        {"<table><tr><td>a<td>b</table>", "T 1 2\nC 0 0 1 1\nC 0 1 1 1\n", false},
        // The second row's only cell is widened over the missing columns.
        {"<table><tr><td>a<td>b<td>c<tr><td>d</table>", "T 2 3\nC 0 0 1 1\nC 0 1 1 1\nC 0 2 1 1\nC 1 0 3 1\n", true},
        {"<table><tr><td colspan=2 rowspan=2>a<td>b<tr><td>c</table>", "T 2 3\nC 0 0 2 2\nC 0 2 1 1\nC 1 2 1 1\n",
         false},
        // A column span cut where a row span from above holds the slot.
        {"<table><tr><td>a<td rowspan=2>b<tr><td colspan=3>c</table>",
         "T 2 3\nC 0 0 1 1\nC 0 1 1 2\nC 0 2 1 1\nC 1 0 1 1\nC 1 2 1 1\n", true},
        // A row without cells becomes a row of empty cells.
        {"<table><tr><td>a<td>b<td>c<tr></tr><tr><td>d<td>e<td>f</table>",
         "T 3 3\nC 0 0 1 1\nC 0 1 1 1\nC 0 2 1 1\nC 1 0 1 1\nC 1 1 1 1\nC 1 2 1 1\nC 2 0 1 1\nC 2 1 1 1\nC 2 2 1 1\n",
         true},
        // Rows made short by a wider row below, one of them ending in a row span: the span's row
        // gets an empty cell instead of a span crossing it, and every row stays in the table.
        {"<table><tr><td>a<td rowspan=2>b<tr><td>c<tr><td>d<td>e<td>f</table>",
         "T 3 3\nC 0 0 1 1\nC 0 1 1 2\nC 0 2 1 1\nC 1 0 1 1\nC 1 2 1 1\nC 2 0 1 1\nC 2 1 1 1\nC 2 2 1 1\n", true},
        // A row span past the last row makes rows of its own.
        {"<table><tr><td rowspan=3>a<td>b</table>", "T 3 2\nC 0 0 1 3\nC 0 1 1 1\nC 1 1 1 1\nC 2 1 1 1\n", true},
        // A cell spanning rows is not widened; the missing slot gets a cell.
        {"<table><tr><td>a<td rowspan=2>b<tr><td>c<td>d<tr><td>e<td>f<td>g</table>",
         "T 3 3\nC 0 0 1 1\nC 0 1 1 2\nC 0 2 1 1\nC 1 0 1 1\nC 1 2 1 1\nC 2 0 1 1\nC 2 1 1 1\nC 2 2 1 1\n", true},
        {"<table></table>", "T 0 0\n", false},
    };
    for (const auto& c : cases) {
        uint32_t errors = 0;
        EXPECT_EQ(GridsOf(c.html, &errors), c.grid) << c.html;
        EXPECT_EQ((errors & PARSE_ERR_TABLE_ERROR) != 0, c.tableError) << c.html;
    }
}

TEST_F(GridDir, HandMadeTablesMatchTheStandardTableModel) {
    const auto& pages = HandMade();
    const auto want = PythonGrids(dir, pages);
    ASSERT_EQ(want.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(GridsOf(pages[i]), want[i]) << pages[i];
}

namespace {

// The first table's width and column widths in the styled text: "px/pct | px/pct ...".
std::string WidthsOf(const std::string& html) {
    HtmlToStyled h(html);
    TableGridRecorder r;
    if (!h.initOK || h.status || h.Replay(&r) || r.tables.empty()) return "no table";
    const StyledTable& t = r.tables[0];
    auto pair = [](uint32_t w) {
        return std::to_string(int16_t(w & 0xFFFF)) + "/" + std::to_string(int16_t(w >> 16));
    };
    std::string s = pair(t.width) + " |";
    for (uint32_t w : t.colWidths) s += " " + pair(w);
    return s;
}

}  // namespace

TEST(HtmlTables, ColumnAndTableWidths) {
    struct Case {
        const char* html;
        const char* widths;
    } cases[] = {
        // 100 px and 30 % in a 600 px table: the free columns share what is left, the last one
        // takes the rest up to 600.
        {"<table width=600><col width=100><col width=30%><col><col><tr><td>a<td>b<td>c<td>d</table>",
         "600/0 | 100/0 0/300 -160/0 -340/0"},
        {"<table><tr><td>a<td>b<td>c<td>d</table>", "0/-1000 | 0/-250 0/-250 0/-250 0/-250"},
        {"<table><tr><td>a</table>", "0/-1000 | 0/1000"},
        {"<table><tr><td>a<td>b<td>c</table>", "0/-1000 | 0/-333 0/-333 0/-334"},
        // Percentages that leave no room are scaled down.
        {"<table><tr><td width=60%>a<td width=60%>b<td>c</table>", "0/-1000 | 0/499 0/499 0/-2"},
        {"<table><tr><td width=100>a<td width=50>b</table>", "-150/0 | 100/0 50/0"},
        {"<table width=50%><tr><td width=20%>a<td>b</table>", "0/500 | 0/200 0/-800"},
        // The widest cell of a column sets its width; pixels win over percentages.
        {"<table><tr><td width=80>a<tr><td width=120>b</table>", "-120/0 | 120/0"},
        {"<table><tr><td width=30%>a<tr><td width=90>b</table>", "-90/0 | 90/0"},
    };
    for (const auto& c : cases) EXPECT_EQ(WidthsOf(c.html), c.widths) << c.html;
}

TEST(HtmlTables, HostileSpansAndNestingStayBounded) {
    struct Case {
        const char* html;
        const char* grid;
    } cases[] = {
        {"<table><tr><td colspan=0 rowspan=0>a<td colspan=-1 rowspan=-1>b</table>", "T 1 2\nC 0 0 1 1\nC 0 1 1 1\n"},
        {"<table><tr><td colspan=99999999999999999999>a</table>", "T 1 1000\nC 0 0 1000 1\n"},
        {"<table><tr><td colspan=1000000000>a<tr><td>b</table>", "T 2 1000\nC 0 0 1000 1\nC 1 0 1000 1\n"},
        {"<table><tr><td colspan=1001>a</table>", "T 1 1000\nC 0 0 1000 1\n"},
        {"<table><tr><td colspan=x>a<td rowspan=2x>b</table>", "T 2 2\nC 0 0 1 1\nC 0 1 1 2\nC 1 0 1 1\n"},
        // Cells outside rows open a row; rows outside tables do nothing.
        {"<tr><td>x</tr><table><td>a<td>b</table>", "T 1 2\nC 0 0 1 1\nC 0 1 1 1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(GridsOf(c.html), c.grid) << c.html;

    // Row spans of 10^9 are capped at 32767 rows, the most the stored cell format holds, which
    // one column keeps within the cell limit; two such columns pass it and stay text.
    std::string g = GridsOf("<table><tr><td rowspan=1000000000>a</table>");
    EXPECT_EQ(g.rfind("T 32767 1\nC 0 0 1 32767\n", 0), 0u) << g.substr(0, 80);
    g = GridsOf("<table><tr><td rowspan=32767 colspan=2>a</table>");
    EXPECT_EQ(g, "T 0 0\n");

    // A table left open inside content that is skipped still gets its placeholders.
    EXPECT_EQ(GridsOf("<table><tr><td>a<td>b<script>x"), "T 1 2\nC 0 0 1 1\nC 0 1 1 1\n");
    EXPECT_EQ(GridsOf("<table><tr><td>a<td><a href=x>b"), "T 1 2\nC 0 0 1 1\nC 0 1 1 1\n");

    // Columns described after the rows began change nothing.
    EXPECT_EQ(GridsOf("<table><td colspan=2>a<col width=50><col></table>"), "T 1 2\nC 0 0 2 1\n");
    EXPECT_EQ(WidthsOf("<table><tr><td>a<td>b<tr><col width=50><td>c<td>d</table>"),
              "0/-1000 | 0/-500 0/-500");

    // A table tag inside a caption ends the caption first.
    EXPECT_EQ(GridsOf("<table><caption>c<table>"), "T 1 1\nC 0 0 1 1\nT 0 0\n");
    EXPECT_EQ(GridsOf("<table><caption></table>x"), "T 0 0\n");

    // "repeat" of 10^6 on COL gives at most 1000 columns.
    g = GridsOf("<table><col repeat=1000000><tr><td>a</table>");
    EXPECT_EQ(g, "T 1 1000\nC 0 0 1000 1\n");

    // Tables nested 100 deep and never closed: each is closed at the end, each a 1 x 1 grid.
    std::string nested;
    for (int i = 0; i < 100; ++i) nested += "<table><tr><td>x";
    HtmlToStyled h(nested);
    ASSERT_EQ(h.status, 0);
    TableGridRecorder r;
    ASSERT_EQ(h.Replay(&r), 0);
    ASSERT_EQ(r.tables.size(), 100u);
    EXPECT_EQ(r.tables[99].depth, 99);
    EXPECT_EQ(Grids(r), [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "T 1 1\nC 0 0 1 1\n";
        return s;
    }());
}

TEST(HtmlTables, CellsPastTheCellLimitStayText) {
    // A limit of 100 slots: ten rows of ten cells fit, an eleventh row does not begin and its
    // cells stay text of the cell before.
    std::string html = "<table>";
    for (int r = 0; r < 11; ++r) {
        html += "<tr>";
        for (int c = 0; c < 10; ++c) html += "<td>r" + std::to_string(r) + "c" + std::to_string(c);
    }
    html += "</table>";
    uint32_t errors = 0;
    const std::string g = GridsOf(html, &errors, 100);
    EXPECT_EQ(g.rfind("T 10 10\n", 0), 0u) << g.substr(0, 40);
    EXPECT_NE(errors & PARSE_ERR_TABLE_ERROR, 0u);
    HtmlToStyled h(html, 100);
    for (int c = 0; c < 10; ++c) EXPECT_NE(h.w.sink.text.find("r10c" + std::to_string(c)), std::string::npos) << c;
    // A refused cell begins no row: the next row does not find an empty one before it.
    EXPECT_EQ(GridsOf("<table><col><th rowspan=32767><tr>", nullptr, 20000), "T 0 1\n");
    // One cell asking for 1000 x 32767 slots is refused whole; its text stays.
    HtmlToStyled big("<table><tr><td colspan=1000000000 rowspan=1000000000>huge</td></tr></table>after");
    ASSERT_EQ(big.status, 0);
    EXPECT_NE(big.errors & PARSE_ERR_TABLE_ERROR, 0u);
    EXPECT_NE(big.w.sink.text.find("huge"), std::string::npos);
    TableGridRecorder r;
    ASSERT_EQ(big.Replay(&r), 0);
    EXPECT_EQ(Grids(r), "T 0 0\n");
}

TEST_F(GridDir, TablesOfMailAndPagesMatchTheStandardTableModel) {
    // The HTML parts of Python's email test messages and HTML pages of the documentation
    // installed here, as the word test collects them.
    int rc = 0;
    const std::string count = RunCapture("/usr/bin/python3 " + std::string(ZR_SOURCE_DIR) +
                                             "/doc/tests/data/html_words.py corpus " + dir + " 2>&1",
                                         &rc);
    ASSERT_EQ(rc, 0) << count;
    std::vector<std::string> pages;
    for (int i = 0, n = std::atoi(count.c_str()); i < n; ++i) {
        char base[32];
        std::snprintf(base, sizeof base, "/%03d", i);
        const std::string page = ReadFile(dir + base + ".html");
        std::remove((dir + base + ".html").c_str());
        std::remove((dir + base + ".words").c_str());
        if (page.find("<table") != std::string::npos || page.find("<TABLE") != std::string::npos)
            pages.push_back(page);
    }
    ASSERT_GE(pages.size(), 5u) << "too few pages with tables";
    const auto want = PythonGrids(dir, pages);
    ASSERT_EQ(want.size(), pages.size());
    size_t tables = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(GridsOf(pages[i]), want[i]) << "page " << i;
        for (size_t p = 0; (p = want[i].find("T ", p)) != std::string::npos; ++p) ++tables;
    }
    EXPECT_GE(tables, 20u);
}

TEST_F(GridDir, WrittenBackAsHtmlTheGridsStay) {
    const auto& pages = HandMade();
    std::vector<std::string> back;
    for (const auto& p : pages) {
        back.push_back(WrittenBack(p));
        ASSERT_FALSE(back.back().empty()) << p;
    }
    const auto want = PythonGrids(dir, pages);
    const auto got = PythonGrids(dir, back);
    ASSERT_EQ(want.size(), pages.size());
    ASSERT_EQ(got.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(got[i], want[i]) << pages[i] << "\n" << back[i];
}

TEST_F(GridDir, WrittenBackAsHtmlListsKeepTheirNumbering) {
    // Lists one after another, of every kind, with start numbers: each comes back as a list of
    // its kind with its items and its first number.
    const std::vector<std::string> pages = {
        "<ol start=3><li>a<li>b<li>c</ol><p>after</p>",
        "<ul><li>x<li>y</ul>",
        "<ol><li>one<li>two<li>three</ol><ul><li>dot</ul><ol type=a><li>a<li>b</ol>",
        "<p>before</p><ol start=7><li>seven</ol>text<ul><li>u1<li>u2</ul>",
    };
    std::vector<std::string> back;
    for (const auto& p : pages) {
        back.push_back(WrittenBack(p));
        ASSERT_FALSE(back.back().empty()) << p;
    }
    const auto want = PythonGrids(dir, pages, "lists");
    const auto got = PythonGrids(dir, back, "lists");
    ASSERT_EQ(want.size(), pages.size());
    ASSERT_EQ(got.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(got[i], want[i]) << pages[i] << "\n" << back[i];
}

namespace {

std::vector<std::string> gGridLog;
void GridLog(int32_t level, const char* fmt, ...) {
    if (!fmt) return;
    char b[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    // Only the dump's lines: they are the level-0 lines of a clean table.
    if (level == 0) gGridLog.push_back(b);
}

std::vector<std::string> GridLogOf(const std::string& html, int32_t logLevel) {
    gGridLog.clear();
    TableEvents rec;
    HTMLParser p(&rec);
    if (!p.Init()) return {"init failed"};
    p.codePage = 65001;
    p.logCallback = GridLog;
    p.logLevel = logLevel;
    (void)p.Parse(html.data(), html.size());
    (void)p.Parse(nullptr, 0);
    std::vector<std::string> out;
    out.swap(gGridLog);
    return out;
}

}  // namespace

TEST(HtmlTables, GridDumpWhenTheLogAsksForIt) {
    const std::string inner = "<table><tr><td>a<td>b<tr><td colspan=2>c</table>";
    // Run indexes in the order the recorder hands them out: the table, a, b, c, the span cell the
    // row's end adds, the closing cell; every cell's object comes from its update (0).
    const std::vector<std::string> want = {
        "Table 0: width 0/-1000",
        " Row 1: 1/0/1/1/0x0014 2/0/1/1/0x0024 ",
        " Row 2: 3/0/2/1/0x0098 4/0/0/1/0x00AA ",
        " Columns: 0/-500 0/-500 \n",
    };
    EXPECT_EQ(GridLogOf(inner, 4), want);
    EXPECT_EQ(GridLogOf(inner, INT32_MAX), want);
    EXPECT_TRUE(GridLogOf(inner, 3).empty()) << "no dump below level 4";

    // Inside an outer table's second cell: the enclosing table's position follows the first line.
    const auto nested = GridLogOf("<table><tr><td>x<td>" + inner + "</table>", 4);
    ASSERT_GE(nested.size(), 2u);
    EXPECT_EQ(nested[0], "Table 3: width 0/-1000");
    EXPECT_EQ(nested[1], " Nested: Table 0, row 0, col 2");
    EXPECT_EQ(nested[2], " Row 1: 4/0/1/1/0x0014 5/0/1/1/0x0024 ");
    // The outer table's own dump comes after, without a nesting line.
    ASSERT_EQ(nested.size(), 8u);
    EXPECT_EQ(nested[5], "Table 0: width 0/-1000");
    EXPECT_EQ(nested[6], " Row 1: 1/0/1/1/0x001C 2/0/1/1/0x002C ");

    // A wide row's line is cut at 255 characters; widths of the columns as given.
    std::string wide = "<table width=600><tr>";
    for (int i = 0; i < 40; ++i) wide += "<td width=15>x";
    wide += "</table>";
    const auto lines = GridLogOf(wide, 4);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Table 0: width 600/0");
    EXPECT_EQ(lines[1].size(), 255u);
    EXPECT_EQ(lines[1].rfind(" Row 1: 1/0/1/1/0x001C 2/0/1/1/0x000C ", 0), 0u) << lines[1];
    std::string columns = " Columns: ";
    for (int i = 0; i < 40; ++i) columns += "15/0 ";
    EXPECT_EQ(lines[2], columns + "\n");
}

namespace {

// The captions of the tables of html read into styled text, in table order, then those of the
// styled text written back as HTML and read again.
std::vector<std::string> CaptionsOf(const std::string& html) {
    HtmlToStyled h(html);
    if (!h.initOK || h.status) return {"read failed"};
    TableGridRecorder r;
    if (h.Replay(&r)) return {"replay failed"};
    std::vector<std::string> out;
    for (const auto& t : r.tables) out.push_back(t.caption);
    return out;
}

}  // namespace

TEST(HtmlTables, CaptionsReachTheStyledTextAndComeBack) {
    struct Case {
        const char* html;
        std::vector<std::string> captions;
    } cases[] = {
        {"<table><caption>Sales</caption><tr><td>1</table>", {"Sales"}},
        // Tags left out, references decoded, white space made single.
        {"<table><caption> Sales &amp;\n <b>costs</b>  2026 </caption><tr><td>1</table>", {"Sales & costs 2026"}},
        {"<table summary=Prices><tr><td>a</table>", {"Prices"}},
        {"<table><tr><td>no caption</table>", {""}},
        {"<table><caption></caption><tr><td>1</table>", {""}},
        // Each table its own: the inner table's caption does not reach the outer one.
        {"<table><caption>outer</caption><tr><td><table><caption>inner</caption><tr><td>x</table></table>",
         {"outer", "inner"}},
        // A caption inside a cell is text of the cell, not a caption.
        {"<table><tr><td><caption>in cell</caption>x</table>", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptionsOf(c.html), c.captions) << c.html;
        // Written back as HTML, the captions are CAPTION elements that read back the same.
        const std::string back = WrittenBack(c.html);
        ASSERT_FALSE(back.empty()) << c.html;
        EXPECT_EQ(CaptionsOf(back), c.captions) << c.html << "\n" << back;
    }
    // A long caption is cut, never inside a character.
    std::string longCaption;
    for (int i = 0; i < 600; ++i) longCaption += "\xc3\xa9";  // é, two bytes each
    const auto cut = CaptionsOf("<table><caption>" + longCaption + "</caption><tr><td>1</table>");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 1022u);
    EXPECT_EQ(cut[0], longCaption.substr(0, 1022));
    // Markup in a caption comes back as text, escaped.
    const std::string back = WrittenBack("<table><caption>a &lt;b&gt; c</caption><tr><td>1</table>");
    EXPECT_NE(back.find("<caption>a &lt;b&gt; c</caption>"), std::string::npos) << back;
}

TEST_F(GridDir, WrittenBackAsHtmlNestedListsKeepTheirNesting) {
    // Lists inside list items, of mixed kinds and depths: each comes back inside the same item
    // of the same outer list, with its items and its first number.
    const std::vector<std::string> pages = {
        "<ul><li>a<ul><li>b<li>c</ul><li>d</ul>",
        "<ol><li>one<ol type=a><li>x<li>y</ol><li>two</ol>",
        "<ol start=4><li>four<ul><li>dot<ol><li>deep</ol></ul><li>five</ol>",
        "<ul><li>a<ul><li>b</ul></ul><p>after</p><ol><li>x<li>y</ol>",
        "<ul><li>1<ul><li>2<ul><li>3<ul><li>4</ul></ul></ul><li>back</ul>",
        "<ol><li>a<ul><li>b</ul></ol><p>between</p><ol start=9><li>nine</ol>",
        // A list in a table cell stays a list there.
        "<table><tr><td>x<td><ol start=2><li>two<li>three</ol></table>",
    };
    std::vector<std::string> back;
    for (const auto& p : pages) {
        back.push_back(WrittenBack(p));
        ASSERT_FALSE(back.back().empty()) << p;
    }
    const auto want = PythonGrids(dir, pages, "lists");
    const auto got = PythonGrids(dir, back, "lists");
    ASSERT_EQ(want.size(), pages.size());
    ASSERT_EQ(got.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(got[i], want[i]) << pages[i] << "\n" << back[i];
}

TEST_F(GridDir, WrittenBackAsHtmlListsEndWhereTheyEnd) {
    // Each page against the standard's tree: its lists (kind, depth, items, first number), each
    // item's own text, and its tables' grids.
    const std::vector<std::string> pages = {
        // Text after a list is not part of the list's last item.
        "<ul><li>a<li>b</ul>after",
        "<ol start=2><li>two</ol>then <b>more</b><p>and a paragraph</p>",
        "<ul><li>a<ul><li>b</ul></ul>out",
        // Lists of one kind one after the other stay two lists, each with its own first number.
        "<ol><li>a<li>b</ol><ol><li>c</ol>",
        "<ol><li>a</ol><ol start=5><li>e<li>f</ol>",
        "<ul><li>a</ul><ul><li>b<li>c</ul>",
        "<ul><li>a<ol><li>x</ol></ul><ul><li>b</ul>",
        // A table inside a list item stays in the item, and its cells are no list items.
        "<ul><li>x<table><tr><td>in a list<td><ol><li>one<li>two</ol></table></ul>",
        "<ol><li>x<table><tr><td>a<td>b<tr><td colspan=2>c</table><li>y</ol>",
        "<ol start=3><li>a<table><tr><td><ul><li>in a cell</ul></table><li>b</ol>",
        "<ul><li>x<table><tr><td>c</table>more<li>y</ul>",
        // A list end inside a cell does not end the list around the table.
        "<ul><li>a<table><tr><td>x</ul>y</table><li>b</ul>",
    };
    std::vector<std::string> back;
    for (const auto& p : pages) {
        back.push_back(WrittenBack(p));
        ASSERT_FALSE(back.back().empty()) << p;
    }
    const auto want = PythonGrids(dir, pages, "items");
    const auto got = PythonGrids(dir, back, "items");
    ASSERT_EQ(want.size(), pages.size());
    ASSERT_EQ(got.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(got[i], want[i]) << pages[i] << "\n" << back[i];
}

TEST(HtmlLists, TablesInListItemsAndTextAfterLists) {
    // The numbering stops before a table in an item and comes back after it; a list end leaves
    // a break due, written before the next text (once, also before a paragraph).
    EXPECT_EQ(Events("<ul><li>x<table><tr><td>c</table>y</ul>"),
              "Num 1/0/18/8226/-1 | \"x\" | Tabs 1@72 | Num 0/0/18/8226/-1 | Table 1 | \"\\r\" | Cell 1 | "
              "\"\\rc\" | Tabs 1@72 | Cell 1 40/-1/-1 | \"\\r\" | Num 1/0/18/8226/-1 | \"y\" | Num 0/0/18/8226/-1");
    EXPECT_EQ(Events("<ul><li>a</ul>b"), "Num 1/0/18/8226/-1 | \"a\" | Num 0/0/18/8226/-1 | \"\\rb\"");
    EXPECT_EQ(Events("<ul><li>a</ul><p>b</p>"), "Num 1/0/18/8226/-1 | \"a\" | Num 0/0/18/8226/-1 | \"\\rb\\r\"");
    EXPECT_EQ(Events("<ul><li>a</ul>"), "Num 1/0/18/8226/-1 | \"a\" | Num 0/0/18/8226/-1");
    // A list left open in a cell ends with the table: its numbering stops there.
    EXPECT_EQ(Events("<table><tr><td><ol><li>a</table>b"),
              "Tabs 1@72 | Table 1 | \"\\r\" | Cell 1 | \"\\r\" | Num 2/1/18/8226/1 | \"a\" | Tabs 1@72 | "
              "Cell 1 40/-1/-1 | \"\\r\" | Num 0/0/18/8226/-1 | \"b\"");
}

namespace {

// The outer border width (offset 50) of each table's style as the styled text stores it.
class TableBorders : public TableGridRecorder {
public:
    int32_t Table(int32_t len, const uint8_t* style, const uint8_t* rec, int32_t name) override {
        borders.push_back(style ? DocRecGet16(style, 50) : -1000);
        return TableGridRecorder::Table(len, style, rec, name);
    }
    std::vector<int> borders;
};

std::vector<int> StoredBorders(const std::string& html) {
    HtmlToStyled h(html);
    if (!h.initOK || h.status) return {-2000};
    TableBorders r;
    if (h.Replay(&r)) return {-3000};
    return r.borders;
}

}  // namespace

TEST(HtmlTables, CellBordersWidenTheStoredTable) {
    struct Case {
        const char* html;
        std::vector<int> borders;
    } cases[] = {
        // No border anywhere: the table keeps "not given".
        {"<table><tr><td>a<td>b</table>", {-1}},
        // A cell with a border gives a table without one that width.
        {"<table><tr><td style=\"border:2px solid black\">a<td>b</table>", {2}},
        {"<table><tr><td>a<td style=\"border:1px 4px solid\">b</table>", {4}},
        // A table with a border of its own keeps it.
        {"<table border=3><tr><td style=\"border:1px solid\">a</table>", {3}},
        // Each table its own: the inner cell widens the inner table only.
        {"<table><tr><td>a<table><tr><td style=\"border:5px solid\">x</table></table>", {-1, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(StoredBorders(c.html), c.borders) << c.html;
}

namespace {

// Each paragraph of the stored styled text with the marker a reader of it shows: an item
// number (the item's own start, or one more than the last numbered item), "*" for a bullet,
// "-" for none; then the paragraph's text.
class StyledNumbers : public TableGridRecorder {
public:
    int32_t Body(const char* t, uint64_t n) override {
        for (uint64_t i = 0; t && i < n; ++i) {
            if (t[i] == '\r' || t[i] == '\n') {
                // (Spaces at a paragraph's end are not shown.)
                if (!atStart_)
                    while (!out.empty() && out.back() == ' ') out.pop_back();
                atStart_ = true;
                continue;
            }
            if (atStart_) {
                atStart_ = false;
                if (!out.empty()) out += " | ";
                if (spec_.listType == 0) {
                    out += "- ";
                } else if (spec_.listType == 1) {
                    out += "* ";
                } else {
                    last_ = spec_.start >= 0 ? spec_.start : last_ + 1;
                    out += std::to_string(last_) + " ";
                }
            }
            out += t[i];
        }
        return 0;
    }
    void NumSpec(const tNumSpec& s, const char*, int32_t) override { spec_ = s; }
    std::string out;

private:
    tNumSpec spec_;
    int32_t last_ = 0;
    bool atStart_ = true;
};

std::string StyledNumbersOf(const std::string& html) {
    HtmlToStyled h(html);
    if (!h.initOK || h.status) return "read failed";
    StyledNumbers r;
    if (h.Replay(&r)) return "replay failed";
    while (!r.out.empty() && r.out.back() == ' ') r.out.pop_back();
    return r.out;
}

}  // namespace

TEST(HtmlLists, StyledTextNumbersAsABrowserShowsThem) {
    struct Case {
        const char* html;
        const char* shown;
    } cases[] = {
        // A second list starts again, also right after the first.
        {"<ol><li>a<li>b</ol><ol><li>c<li>d</ol>", "1 a | 2 b | 1 c | 2 d"},
        {"<ol start=4><li>a</ol><p>p</p><ol><li>b</ol>", "4 a | - p | 1 b"},
        {"<ol><li>a</ol>t<ol type=a><li>b</ol>", "1 a | - t | 1 b"},
        // A nested list starts at its own first number; the outer list goes on after it.
        {"<ol><li>a<ol><li>x<li>y</ol><li>b<li>c</ol>", "1 a | 1 x | 2 y | 2 b | 3 c"},
        {"<ol start=7><li>a<ul><li>x</ul><li>b</ol>", "7 a | * x | 8 b"},
        // Text after a nested list goes on in the outer item: no marker, and no item counted.
        {"<ol><li>a <ul><li>x</ul> more<li>b</ol>", "1 a | * x | - more | 2 b"},
        {"<ul><li>a <ol><li>x</ol> more<li>b</ul>", "* a | 1 x | - more | * b"},
        {"<ol><li>a<ol><li>x</ol>more<br>again<li>b</ol>", "1 a | 1 x | - more | - again | 2 b"},
        // Items with values of their own.
        {"<ol><li>a<li value=10>b<li>c</ol>", "1 a | 10 b | 11 c"},
    };
    for (const auto& c : cases) EXPECT_EQ(StyledNumbersOf(c.html), c.shown) << c.html;
}

TEST_F(GridDir, WrittenBackAsHtmlNestedListsEndWhereTheyEnd) {
    // Against the standard's tree: text after a nested list stays in the outer item, and two
    // lists of one kind nested in one item stay two.
    const std::vector<std::string> pages = {
        "<ol><li>a <ul><li>x</ul> more<li>b</ol>",
        "<ul><li>a <ol><li>x<li>y</ol> more <b>bold</b><li>b</ul>",
        "<ol start=3><li>a <ol><li>x</ol> more<br>again<li>b<li>c</ol><p>after</p>",
        "<ul><li>a<ul><li>b</ul><ul><li>c<li>d</ul></ul>",
        "<ol><li>a<ol><li>b</ol><ol><li>c</ol><li>e</ol>",
        "<ul><li>a<ol><li>b</ol><ol start=5><li>c</ol> tail<li>z</ul>",
    };
    std::vector<std::string> back;
    for (const auto& p : pages) {
        back.push_back(WrittenBack(p));
        ASSERT_FALSE(back.back().empty()) << p;
    }
    const auto want = PythonGrids(dir, pages, "items");
    const auto got = PythonGrids(dir, back, "items");
    ASSERT_EQ(want.size(), pages.size());
    ASSERT_EQ(got.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(got[i], want[i]) << pages[i] << "\n" << back[i];
}
