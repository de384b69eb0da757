// Element handlers of the HTML reader for lists and tables: list items become paragraph
// numbering, tables become table and cell runs in the partner's document with the inbound table
// model keeping the grid.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "doc/htmlparser.h"
#include "doc/styleddoc.h"

namespace {

constexpr uint16_t kHeaderFace = 0x1;  // bold

int16_t KindOfNumberStyle(uint8_t c) {
    switch (c) {
        case 'A': return 5;
        case 'I': return 3;
        case 'a': return 6;
        case 'i': return 4;
        default: return 2;
    }
}

uint16_t BulletOfType(const char* type, uint16_t fallback) {
    if (!type) return fallback;
    if (!strcasecmp(type, "disc")) return 0x2022;
    if (!strcasecmp(type, "circle")) return 0x25E6;
    if (!strcasecmp(type, "square")) return 0x25A0;
    return fallback;
}

bool IsNumberStyle(const char* v) { return v && v[0] && std::strchr("AaIi10", v[0]); }

// An integer attribute, saturated to the int32 range.
int32_t IntValue(const char* v) {
    if (!v) return 0;
    const long long n = std::strtoll(v, nullptr, 10);
    return int32_t(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
}

// The styles records of tables and cells.
enum class Rec { Table, Cell, Closing };

void FillStyleRecord(uint8_t rec[60], Rec kind, const tHTMLStyle* st, const tHTMLBoxStyle& box, int16_t b0,
                     int16_t b1, int16_t b2) {
    InitStyleRecord(rec);
    DocRecSet32(rec, 0, 219);
    if (kind != Rec::Closing && st) {
        int32_t attrs = kind == Rec::Table ? 0x800 : 0;
        if (st->bgSet & 1) attrs |= 0x200;
        DocRecSet32(rec, 4, attrs);
        DocRecSet16(rec, 16, st->justification);
        DocRecSet32(rec, 22, int32_t(st->colour));
        DocRecSet32(rec, 26, int32_t(st->bgColour));
        DocRecSet16(rec, 30, st->paraSpacing);
        DocRecSet16(rec, 32, st->leftIndent);
        DocRecSet16(rec, 34, st->rightIndent);
        DocRecSet16(rec, 36, st->firstIndent);
    }
    DocRecSet16(rec, 42, box.floating ? 6 : 7);
    DocRecSet16(rec, 44, kind == Rec::Table ? 0 : int16_t(box.cellSpacing));
    DocRecSet16(rec, 46, int16_t(box.vAlign));
    DocRecSet16(rec, 48, int16_t(box.padding));
    DocRecSet16(rec, 50, b0);
    DocRecSet16(rec, 52, b1);
    DocRecSet16(rec, 54, b2);
    DocRecSet32(rec, 56, int32_t(box.borderColour));
}

// The text of a gathered caption: its tags left out, white space runs made one space, at most
// kMaxCaption bytes (cut before a character's continuation bytes).
std::string CaptionText(const char* p, uint32_t n) {
    constexpr size_t kMaxCaption = 1023;
    std::string out;
    bool inTag = false, space = false;
    uint32_t i = 0;
    for (; i < n && out.size() < kMaxCaption; ++i) {
        const char c = p[i];
        if (inTag) {
            if (c == '>') inTag = false;
            continue;
        }
        if (c == '<') {
            inTag = true;
            continue;
        }
        if (c == 0) continue;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    if (i < n) {
        // Cut: the last character may have lost its continuation bytes.
        while (!out.empty() && (uint8_t(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && uint8_t(out.back()) >= 0xC0) out.pop_back();
    }
    return out;
}

void FormatBytes(const tCellFormat& f, uint8_t out[6]) {
    DocRecSet16(out, 0, int16_t(f.Flags));
    DocRecSet16(out, 2, f.Colspan);
    DocRecSet16(out, 4, f.Rowspan);
}

}  // namespace

// ---- lists ----

void HTMLParser::SendNumbering(const tHTMLListState& s, int16_t kind, int32_t start) {
    tNumSpec spec;
    spec.listType = kind;
    spec.value3 = s.depth;
    spec.indent = s.markerIndent;
    spec.bullet = s.bullet;
    spec.value6 = s.value16;
    spec.value32 = int32_t(s.value32);
    spec.start = start;
    (void)FlushText();
    partner->NumSpec(spec, s.markerFont, 0);
}

// A list begins on a line of its own: a list nested in an item does not run on in the item's
// text.
void HTMLParser::ListBreak() {
    if (pendingBreak) {
        pendingBreak = 0;
        Break();
    } else {
        LineBreakOnce();
    }
}

void HTMLParser::HandleListStart(int32_t code, tHTMLAttrList* attrs) {
    Cell();
    ListBreak();
    if (auto* saved = new (std::nothrow) tHTMLListState(listState); !saved || !listStack.Push(saved)) {
        delete saved;
        if (!saved) (void)listStack.Push(nullptr);
    }
    const char* type = attrs ? attrs->Get("type") : nullptr;
    switch (code) {
        case 107:
            listState.kind = 1;
            listState.depth = 0;
            listState.bullet = BulletOfType(type, 0x2022);
            break;
        case 76: {
            listState.kind = 2;
            listState.depth = int16_t(listState.depth < 32767 ? listState.depth + 1 : listState.depth);
            listState.numberStyle = IsNumberStyle(type) ? uint8_t(type[0]) : '1';
            int found = 0;
            const char* start = attrs ? attrs->Get("start", &found) : nullptr;
            if (found && start) listState.nextNumber = std::max(1, IntValue(start));
            else listState.nextNumber = -1;
            break;
        }
        default:
            listState.kind = code == 67 ? 4 : 5;
            listState.depth = 0;
            listState.bullet = 0x2022;
            break;
    }
    listState.termOpen = listState.itemOpen = 0;
    listState.lastNumber = 0;
    listState.interrupted = 0;
    StyleStep(tagName, nullptr);
}

// A break written by an element satisfies the one a list end left due.
void HTMLParser::DueBreak() {
    pendingBreak = 0;
    Break();
}

void HTMLParser::HandleListEnd(int32_t code) {
    const int32_t kind = code == 107 ? 1 : code == 76 ? 2 : code == 31 ? 3 : code == 67 ? 4 : 5;
    // Lists opened outside the innermost table are not ended from inside it: with no list
    // opened in the table, the end tag is ignored.
    if (ListEndOutsideTable()) return;
    const int32_t floor = tableLists_.empty() ? 0 : tableLists_.back().depth;
    // A list's last item has no end tag as a rule: its style goes with the list, or the text
    // after the list would keep the item's (and a nested list's) indent.
    auto endOpenItem = [&] {
        if (listState.itemOpen && listState.kind != 3) EndListItem();
    };
    // Inner lists of other kinds end with this one, each with its open item and its own style.
    // Each pass pops one entry of the stack, so the loop ends when the stack does.
    while (listState.kind != kind && listState.kind != 0 && ListDepth() > floor) {
        endOpenItem();
        PopStyleStep(listState.kind == 1 ? "UL" : listState.kind == 2 ? "OL" : listState.kind == 3 ? "DL" : "MENU");
        if (auto* s = static_cast<tHTMLListState*>(listStack.Pop())) {
            listState = *s;
            delete s;
        }
    }
    if (ListDepth() > floor) endOpenItem();
    if (ListDepth() > floor) {
        if (auto* s = static_cast<tHTMLListState*>(listStack.Pop())) {
            listState = *s;
            delete s;
        }
    } else {
        listState = tHTMLListState{};
    }
    // Text after a list starts a paragraph of its own instead of running on in the last item.
    if (!atBlockStart && lastOut_ != '\r') pendingBreak = 1;
    // The numbering stops with the list, also when an outer list goes on: the text after a
    // nested list continues the outer item without a marker of its own, and a list after it is
    // a list of its own. The outer list's next item says its number; when it comes first, the
    // stop is not written, so that the styled text keeps the outer list whole.
    listState.interrupted = 1;
    if (ListDepth() > floor && (listState.kind == 1 || listState.kind == 2)) {
        numberingStopDue_ = 1;
    } else {
        numberingStopDue_ = 0;
        (void)FlushText();
        partner->NumSpec(tNumSpec{}, nullptr, 0);
    }
    if (code != 31) StyleStep(tagName, nullptr);
}

void HTMLParser::HandleDL() {
    if (!isStartTag && ListEndOutsideTable()) return;
    StyleStep("DL", nullptr);
    if (!isStartTag) {
        HandleListEnd(31);
        return;
    }
    Cell();
    ListBreak();
    if (auto* saved = new (std::nothrow) tHTMLListState(listState); !saved || !listStack.Push(saved)) {
        delete saved;
        if (!saved) (void)listStack.Push(nullptr);
    }
    listState.kind = 3;
    listState.lastNumber = 0;
    listState.interrupted = 0;
    listState.nextNumber = -1;
    listState.bullet = 0;
    listState.numberStyle = 0;
    listState.termOpen = listState.itemOpen = 0;
}

void HTMLParser::PopStyleStep(const char* name) {
    const uint8_t was = isStartTag;
    isStartTag = 0;
    StyleStep(name, nullptr);
    isStartTag = was;
}

void HTMLParser::EndListItem() {
    listState.itemEnded = 1;
    listState.itemOpen = 0;
    const uint8_t was = isStartTag;
    isStartTag = 0;
    StyleStep("LI", nullptr);
    isStartTag = was;
}

void HTMLParser::HandleLI(tHTMLAttrList* attrs) {
    if (!isStartTag) {
        EndListItem();
        return;
    }
    Cell();
    if (listState.kind == 1 || listState.kind == 2) numberingStopDue_ = 0;
    if (listState.itemOpen) EndListItem();
    if (listState.itemEnded) {
        DueBreak();
        listState.itemEnded = 0;
    }
    StyleStep("LI", nullptr);
    const char* type = attrs ? attrs->Get("type") : nullptr;
    if (listState.kind == 1) {
        listState.bullet = BulletOfType(type, listState.bullet);
        tHTMLListState item;
        item.markerIndent = listState.markerIndent;
        item.bullet = listState.bullet;
        SendNumbering(item, 1, -1);
    } else if (listState.kind == 2) {
        if (IsNumberStyle(type)) listState.numberStyle = uint8_t(type[0]);
        int found = 0;
        const char* value = attrs ? attrs->Get("value", &found) : nullptr;
        // The styled text continues the last numbering unless an item says its number: the
        // first item of every list says it (a list after another starts again), and so does an
        // item after unnumbered paragraphs or with a value of its own.
        int32_t number = 0;
        bool say = true;
        if (found && value) number = std::max(1, IntValue(value));
        else if (listState.lastNumber == 0) number = listState.nextNumber >= 1 ? listState.nextNumber : 1;
        else {
            number = listState.lastNumber < INT32_MAX ? listState.lastNumber + 1 : INT32_MAX;
            say = listState.interrupted != 0;
        }
        listState.lastNumber = number;
        listState.interrupted = 0;
        tHTMLListState item;
        item.depth = listState.depth;
        SendNumbering(item, KindOfNumberStyle(listState.numberStyle), say ? number : -1);
        listState.nextNumber = -1;
    }
    listState.itemOpen = 1;
}

void HTMLParser::HandleDT() {
    if (isStartTag) {
        Cell();
        if (listState.itemOpen) {
            listState.itemOpen = 0;
            const uint8_t was = isStartTag;
            isStartTag = 0;
            HandleDD();
            isStartTag = was;
        }
        listState.termOpen = 1;
        StyleStep("DT", nullptr);
        return;
    }
    listState.termOpen = 0;
    DueBreak();
    StyleStep("DT", nullptr);
}

void HTMLParser::HandleDD() {
    if (isStartTag) {
        Cell();
        if (listState.termOpen) {
            const uint8_t was = isStartTag;
            isStartTag = 0;
            HandleDT();
            isStartTag = was;
        }
        StyleStep("DD", nullptr);
        if (listState.itemOpen) DueBreak();
        else listState.itemOpen = 1;
        return;
    }
    DueBreak();
    listState.itemOpen = 0;
    StyleStep("DD", nullptr);
}

// ---- table callbacks ----

void HTMLParser::TableCellAdded(int32_t* runIndexSlot, const tCellFormat* format, int32_t* objIndex) {
    uint8_t rec[6];
    if (format) FormatBytes(*format, rec);
    (void)FlushText();
    int32_t obj = -1;
    const int32_t run = partner->TableCell(1, cellStyle, format ? rec : nullptr, &obj);
    if (run != -1) {
        (void)PutChar(format && (format->Flags & kCellFirstSlot) ? '\r' : '\t');
        (void)FlushText();
    }
    if (objIndex) *objIndex = obj;
    if (runIndexSlot) *runIndexSlot = run;
    if (logCallback)
        logCallback(5, "HTMLParser: Cell added via callback, RunIndex = %ld, Flags=0x%04x, Colspan=%d, Rowspan=%d",
                    long(run), format ? unsigned(format->Flags) : 0u, format ? int(format->Colspan) : 0,
                    format ? int(format->Rowspan) : 0);
}

int32_t HTMLParser::TableCellInserted(int32_t runIndex, const tCellFormat& format) {
    (void)FlushText();
    uint8_t rec[6];
    FormatBytes(format, rec);
    const int32_t obj = partner->InsertCell(runIndex, 0, cellStyle, rec);
    if (logCallback)
        logCallback(5,
                    "HTMLParser: Cell inserted via callback, RunIndex = %ld, Flags=0x%04x, Colspan=%d, Rowspan=%d, "
                    "ObjIndex=%ld",
                    long(runIndex), unsigned(format.Flags), int(format.Colspan), int(format.Rowspan), long(obj));
    return obj;
}

int32_t HTMLParser::TableCellUpdate(int32_t runIndex, int32_t objIndex, const tCellFormat& format) {
    if (logCallback)
        logCallback(5, "HTMLParser: Cell update, RunIndex = %ld, ObjIndex = %ld, Flags=0x%04x, Colspan=%d, Rowspan=%d",
                    long(runIndex), long(objIndex), unsigned(format.Flags), int(format.Colspan), int(format.Rowspan));
    uint8_t rec[6];
    FormatBytes(format, rec);
    return partner->UpdateCell(runIndex, objIndex, rec);
}

int32_t HTMLParser::TableUpdate(int32_t tableIndex, int32_t rows, int32_t cols, tColumnWidth width,
                                const char* caption, const tColumnWidth* columnWidths) {
    if (logCallback)
        logCallback(5, "HTMLParser: Table update, Index = %ld, Rows=%ld, Cols=%ld, Width=%d(%d.%d%%)", long(tableIndex),
                    long(rows), long(cols), int(width.widthPx), int(width.widthPct / 10),
                    int(std::abs(width.widthPct % 10)));
    if (cols < 0) return 0;
    std::vector<uint32_t> words;
    try {
        words.resize(size_t(cols));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (int32_t c = 0; c < cols && columnWidths; ++c)
        words[size_t(c)] = uint32_t(uint16_t(columnWidths[c].widthPct)) << 16 | uint16_t(columnWidths[c].widthPx);
    const uint32_t w = uint32_t(uint16_t(width.widthPct)) << 16 | uint16_t(width.widthPx);
    MakeTableUpdate(partner, tableIndex, rows, cols, &w, 0, words.data(), caption);
    return 0;
}

// ---- tables ----

void HTMLParser::SendTableTabs() {
    const int16_t stop = 72;
    (void)FlushText();
    partner->Tabstops(&stop, 1);
}

// The attributes of a TABLE tag that are not style: its border, frame and rules, the columns it
// announces and the summary that stands for it in the text.
struct HTMLParser::tTableAttrs {
    int32_t border = 0, cols = 0;
    int16_t frame = -1, vrules = -1, hrules = -1;
    bool factors = false, colourGiven = false;
    const char* placeholder = "\r";
    bool summary = false;
};

// The attributes of a TABLE tag: its style into work and box, the rest into t.
void HTMLParser::ReadTableAttributes(tHTMLAttrList* attrs, tHTMLStyle& work, tHTMLBoxStyle& box, tTableAttrs& t) {
    for (tHTMLAttr* a = attrs ? attrs->head : nullptr; a; a = a->next) {
        const char* v = a->value;
        if (!strcasecmp(a->name, "border")) {
            t.border = v ? IntValue(v) : 1;
            continue;
        }
        if (!v) continue;
        if (!strcasecmp(a->name, "align")) {
            if (!strcasecmp(v, "right")) work.justification = -1;
            else if (!strcasecmp(v, "center")) work.justification = 1;
        } else if (!strcasecmp(a->name, "bgcolor")) {
            work.bgColour = ParseColour(v);
            work.bgSet |= 1;
        } else if (!strcasecmp(a->name, "bordercolor")) {
            box.borderColour = ParseColour(v);
            t.colourGiven = true;
        } else if (!strcasecmp(a->name, "bordercolorlight") || !strcasecmp(a->name, "bordercolordark")) {
            if (!t.colourGiven) box.borderColour = ParseColour(v);
        } else if (!strcasecmp(a->name, "cellpadding")) {
            box.padding = uint16_t(std::clamp(IntValue(v), 0, 32767));
        } else if (!strcasecmp(a->name, "cellspacing")) {
            box.cellSpacing = uint16_t(std::clamp(IntValue(v), 0, 32767));
        } else if (!strcasecmp(a->name, "cols")) {
            t.cols = std::clamp(IntValue(v), 0, tInboundTableStack::kMaxColspan);
        } else if (!strcasecmp(a->name, "frame")) {
            t.factors = true;
            if (!strcasecmp(v, "border") || !strcasecmp(v, "box")) t.frame = 1;
            else if (!strcasecmp(v, "void")) t.frame = 0;
        } else if (!strcasecmp(a->name, "width") && v[0]) {
            const size_t n = std::strlen(v);
            if (v[n - 1] == '%') box.widthPct = uint16_t(std::clamp(IntValue(v) * 10, 0, 32767));
            else box.widthPx = uint16_t(std::clamp(ParseLength(v, 1), 0, 32767));
        } else if (!strcasecmp(a->name, "rules")) {
            t.factors = true;
            if (!strcasecmp(v, "rows")) t.hrules = 1;
            else if (!strcasecmp(v, "cols")) t.vrules = 1;
            else if (!strcasecmp(v, "all")) t.vrules = t.hrules = 1;
            else if (!strcasecmp(v, "none")) t.vrules = t.hrules = 0;
        } else if (!strcasecmp(a->name, "summary")) {
            const char* p = v;
            while (*p && std::isspace(uint8_t(*p))) ++p;
            if (*p) {
                std::snprintf(linkTitle, sizeof linkTitle, "%s", v);
                DecodeEntitiesInPlace(linkTitle, partner->DstCharSet());
                t.placeholder = linkTitle;
                t.summary = true;
            }
        }
    }
}

// The table's borders: the frame and rules times the border width, else the style sheet's, else
// the border attribute's on every side.
void HTMLParser::SetTableBorders(const tTableAttrs& t, tHTMLBoxStyle& box) {
    const int32_t bw = std::clamp(t.border, -32767, 32767);
    int16_t b0 = -1, b1 = -1, b2 = -1;
    if (t.factors) {
        b0 = int16_t(std::clamp(t.frame * bw, -32767, 32767));
        b1 = int16_t(std::clamp(t.vrules * bw, -32767, 32767));
        b2 = int16_t(std::clamp(t.hrules * bw, -32767, 32767));
    } else if (box.border != -1 || box.borderH != -1 || box.borderV != -1) {
        b0 = box.border;
        b1 = box.borderH;
        b2 = box.borderV;
    } else if (bw != 0) {
        b0 = b1 = b2 = int16_t(bw);
    }
    box.border = b0;
    box.borderH = b1;
    box.borderV = b2;
}

// A TABLE start: the cell it opens in an enclosing table, its style and borders, and the table
// given to the partner (with its placeholder text) or, refused, its cells on lines of their own.
void HTMLParser::StartTable(tHTMLAttrList* attrs) {
    if (tableModel.Depth() > 0 && !InRefusedTable() && !cellOpen) {
        const uint8_t was = isStartTag;
        isStartTag = 1;
        tHTMLAttrList* keep = currentAttrs_;
        currentAttrs_ = nullptr;
        HandleCell(nullptr, false);
        currentAttrs_ = keep;
        isStartTag = was;
    }
    (void)FlushText();
    // The cells start outside the lists around the table: the item's numbering stops here
    // and comes back after the table.
    const tTableListScope scope{listState, ListDepth()};
    if (listState.kind == 1 || listState.kind == 2) partner->NumSpec(tNumSpec{}, nullptr, 0);
    tHTMLStyle scratch;
    tableModel.GetStyle(&scratch, &currentStyle);
    tHTMLStyle work = currentStyle;
    work.bgSet = 0;
    work.marginLeft = work.marginRight = 0;
    work.firstIndent = work.leftIndent = work.rightIndent = 0;
    tHTMLBoxStyle box;
    tTableAttrs t;
    ReadTableAttributes(attrs, work, box, t);
    ApplyStyleRules("TABLE", attrs, &work, &work, &box);
    SetTableBorders(t, box);
    uint8_t rec[60];
    FillStyleRecord(rec, Rec::Table, &work, box, box.border, box.borderH, box.borderV);
    const uint32_t phLen = uint32_t(std::strlen(t.placeholder));
    const int32_t index = partner->Table(int32_t(phLen), rec, nullptr, 0);
    if (logCallback)
        logCallback(5, "HTMLParser: Table added, Index = %ld, Nest Level = %ld", long(index),
                    long(tableModel.Depth()));
    bool accepted = false;
    if (index != -1) {
        accepted = tableModel.Push(index, &work, &box, t.cols);
        if (accepted && t.summary) (void)tableModel.SetCaption(linkTitle, 0);
        (void)PutBytes(t.placeholder, phLen);
        cellOpen = rowOpen = 0;
        (void)FlushText();
    } else {
        // A partner without tables still gets the cells' texts on lines of their own.
        LineBreakOnce();
    }
    try {
        openTables_.reserve(openTables_.size() + 1);
        tableLists_.reserve(tableLists_.size() + 1);
        openTables_.push_back(accepted);
        tableLists_.push_back(scope);
        listState = tHTMLListState{};
    } catch (const std::bad_alloc&) {
        // Unrecorded: its end tag then closes the table around it.
    }
    PushStyle(&work);
}

// A TABLE end: a refused table only ends its lines; an accepted one has its open row closed, its
// closing cell sent and its grid normalised, and the state around it comes back.
void HTMLParser::EndTable() {
    if (openTables_.empty()) return;
    const bool listsLeftOpen = EndTableLists();
    if (!openTables_.back()) {
        openTables_.pop_back();
        ApplyStyleRules("TABLE", nullptr, nullptr, nullptr, nullptr);
        LineBreakOnce();
        if (openTables_.empty() || !openTables_.back()) cellOpen = rowOpen = 0;
        ResumeTableLists(listsLeftOpen);
        return;
    }
    openTables_.pop_back();
    if (rowOpen) {
        const uint8_t was = isStartTag;
        isStartTag = 0;
        HandleRow(nullptr);
        isStartTag = was;
    }
    tHTMLBoxStyle box;
    tableModel.GetBoxStyle(&box, tHTMLBoxStyle{});
    ApplyStyleRules("TABLE", nullptr, nullptr, nullptr, nullptr);  // the pop of the start's push
    const tCellFormat closing{kCellClosing, -1, -1};
    uint8_t rec[60], fmt[6];
    FillStyleRecord(rec, Rec::Closing, nullptr, box, box.border, box.borderH, box.borderV);
    FormatBytes(closing, fmt);
    (void)FlushText();
    tableModel.CloseRows();
    const int32_t closeIndex = partner->TableCell(1, rec, fmt, nullptr);
    tableModel.Normalize(closeIndex);
    (void)PutChar('\r');
    (void)FlushText();
    // The pop above already brought back the style in force before the table (the enclosing
    // cell's, for a nested table); pushes and pops of tables, rows and cells stay paired, so the
    // elements around the table keep theirs.
    tHTMLStyle enclosing;
    tableModel.Pop(&enclosing);
    if (logCallback)
        logCallback(5, "HTMLParser: Table closed, Nest Level = %ld, Close Cell Index = %ld", long(tableModel.Depth()),
                    long(closeIndex));
    if (!openTables_.empty() && openTables_.back()) cellOpen = rowOpen = 1;
    if (tableModel.HasErrors()) Flag(PARSE_ERR_TABLE_ERROR);
    atBlockStart = 1;
    pendingBreak = 0;
    ResumeTableLists(listsLeftOpen);
}

void HTMLParser::HandleTable(tHTMLAttrList* attrs) {
    // A TABLE tag ends a caption being gathered: the table's placeholders are text, not caption.
    if (contentMode == ContentCapture && contentEndCode == 20) {
        const uint8_t was = isStartTag;
        isStartTag = 0;
        HandleCaption();
        isStartTag = was;
    }
    SendTableTabs();
    if (isStartTag) StartTable(attrs);
    else EndTable();
}

// Lists left open in the cells of the table that ends, each with its open item and its style,
// so that the list state around the table comes back; true when there were any.
bool HTMLParser::EndTableLists() {
    if (tableLists_.empty()) return false;
    bool any = false;
    while (ListDepth() > tableLists_.back().depth) {
        if (listState.itemOpen && listState.kind != 3) EndListItem();
        if (listState.kind != 0)
            PopStyleStep(listState.kind == 1 ? "UL" : listState.kind == 2 ? "OL" : listState.kind == 3 ? "DL" : "MENU");
        if (auto* s = static_cast<tHTMLListState*>(listStack.Pop())) {
            listState = *s;
            delete s;
        }
        any = true;
    }
    return any;
}

// After the table: the list state around it, and its item's numbering for the text that follows.
void HTMLParser::ResumeTableLists(bool listsLeftOpen) {
    if (tableLists_.empty()) return;
    listState = tableLists_.back().state;
    tableLists_.pop_back();
    const int16_t numKind =
        listState.kind == 1 ? 1 : listState.kind == 2 ? KindOfNumberStyle(listState.numberStyle) : 0;
    if (numKind == 1) {
        tHTMLListState item;
        item.markerIndent = listState.markerIndent;
        item.bullet = listState.bullet;
        SendNumbering(item, 1, -1);
    } else if (numKind != 0) {
        tHTMLListState item;
        item.depth = listState.depth;
        SendNumbering(item, numKind, -1);
    } else if (listsLeftOpen) {
        (void)FlushText();
        partner->NumSpec(tNumSpec{}, nullptr, 0);
    }
}

void HTMLParser::HandleCaption() {
    if (InRefusedTable()) {
        LineBreakOnce();
        return;
    }
    if (tableModel.Depth() == 0) return;
    if (isStartTag) {
        if (!rowOpen && !cellOpen) {
            DisposeCapture();
            contentMode = ContentCapture;
            contentEndCode = 20;
        }
        return;
    }
    if (contentMode == ContentCapture && contentEndCode == 20) {
        contentMode = ContentNormal;
        contentEndCode = 0;
        if (captureHandle && ZPGetHandleSize(captureHandle) > 0) {
            const uint32_t n = ZPGetHandleSize(captureHandle);
            std::string text;
            if (const char* p = static_cast<const char*>(ZPLockHandle(captureHandle, nullptr))) {
                text = CaptionText(p, n);
                ZPUnlockHandle(captureHandle, 0);
            }
            if (!text.empty()) {
                // Character references decoded as the table summary's are.
                (void)DecodeEntitiesInPlace(text.data(), partner->DstCharSet());
                text.resize(std::strlen(text.c_str()));
                (void)tableModel.SetCaption(text.c_str(), 0);
            }
        }
        DisposeCapture();
        return;
    }
    Break();
}

void HTMLParser::HandleCol(tHTMLAttrList* attrs) {
    if (!isStartTag || tableModel.Depth() == 0 || InRefusedTable()) return;
    tColumnWidth width;
    tCellDefaults defaults;
    int32_t repeat = 1;
    for (tHTMLAttr* a = attrs ? attrs->head : nullptr; a; a = a->next) {
        const char* v = a->value;
        if (!v) continue;
        if (!strcasecmp(a->name, "align")) {
            if (!strcasecmp(v, "left")) defaults.justification = 1;
            else if (!strcasecmp(v, "center")) defaults.justification = 2;
            else if (!strcasecmp(v, "right")) defaults.justification = 3;
        } else if (!strcasecmp(a->name, "valign")) {
            if (!strcasecmp(v, "top")) defaults.vAlign = 1;
            else if (!strcasecmp(v, "bottom")) defaults.vAlign = 2;
            else if (!strcasecmp(v, "middle")) defaults.vAlign = 3;
        } else if (!strcasecmp(a->name, "bgcolor")) {
            defaults.bgColour = ParseColour(v);
            defaults.bgSet = 1;
        } else if (!strcasecmp(a->name, "colspan") || !strcasecmp(a->name, "repeat") ||
                   !strcasecmp(a->name, "span")) {
            repeat = std::clamp(IntValue(v), 1, tInboundTableStack::kMaxColspan);
        } else if (!strcasecmp(a->name, "width") && v[0]) {
            const size_t n = std::strlen(v);
            if (v[n - 1] == '%') width.widthPct = int16_t(std::clamp(IntValue(v) * 10, 0, 32767));
            else width.widthPx = int16_t(std::clamp(ParseLength(v, 1), 0, 32767));
        }
    }
    if (attrs && attrs->head) {
        tHTMLStyle plain, out;
        tHTMLBoxStyle box;
        box.vAlign = -1;
        ApplyStyleRules("col", attrs, &plain, &out, &box);
        if (box.vAlign != -1) defaults.vAlign = int16_t(box.vAlign + 1);
        if (out.bgSet & 1) {
            defaults.bgColour = out.bgColour;
            defaults.bgSet = 1;
        }
    }
    tableModel.AddColumns(width, defaults, repeat);
}

void HTMLParser::HandleRow(tHTMLAttrList* attrs) {
    if (InRefusedTable()) {
        LineBreakOnce();
        return;
    }
    if (tableModel.Depth() == 0) return;
    if (cellOpen) {
        if (logCallback) logCallback(5, "HTMLParser: Implicit table cell close.");
        const uint8_t was = isStartTag;
        isStartTag = 0;
        EndCell();
        isStartTag = was;
    }
    if (!isStartTag || rowOpen) {
        if (logCallback) logCallback(5, "HTMLParser: End table row");
        (void)tableModel.EndRow(true);
        rowOpen = 0;
    }
    if (!isStartTag) return;
    if (logCallback) logCallback(5, "HTMLParser: Start new table row");
    (void)tableModel.EndRow(true);
    tCellDefaults row;
    for (tHTMLAttr* a = attrs ? attrs->head : nullptr; a; a = a->next) {
        const char* v = a->value;
        if (!v) continue;
        if (!strcasecmp(a->name, "align")) {
            if (!strcasecmp(v, "left")) row.justification = 1;
            else if (!strcasecmp(v, "center")) row.justification = 2;
            else if (!strcasecmp(v, "right")) row.justification = 3;
        } else if (!strcasecmp(a->name, "valign")) {
            if (!strcasecmp(v, "top")) row.vAlign = 1;
            else if (!strcasecmp(v, "bottom")) row.vAlign = 2;
            else if (!strcasecmp(v, "middle")) row.vAlign = 3;
        } else if (!strcasecmp(a->name, "bgcolor")) {
            row.bgColour = ParseColour(v);
            row.bgSet = 1;
        }
    }
    if (attrs && attrs->head) {
        tHTMLBoxStyle box;
        box.vAlign = -1;
        tHTMLStyle rowStyle;
        ApplyStyleRules("TR", attrs, &currentStyle, &rowStyle, &box);
        if (box.vAlign != -1) row.vAlign = int16_t(box.vAlign + 1);
    }
    (void)tableModel.StartRow(&row);
    (void)tableModel.EndRow(false);
    rowOpen = 1;
}

void HTMLParser::EndCell() {
    if (!cellOpen) return;
    if (logCallback) logCallback(5, "HTMLParser: End table cell");
    cellOpen = 0;
    spaceSuppressed = 1;
    const uint8_t was = isStartTag;
    isStartTag = 0;
    StyleStep(cellIsHeader_ ? "TH" : "TD", nullptr);
    isStartTag = was;
    (void)tableModel.EndRow(false);
}

// A cell's border widened the table's: the table's style in the partner's document gets the
// new outer border width too, so that the stored table is drawn with the border its cells have.
void HTMLParser::WidenStoredTableBorder(int32_t tableRun, int16_t width) {
    auto* doc = static_cast<tStyledDoc*>(partner->GetStyledDoc());
    tRunRecord run{};
    uint8_t st[60];
    if (!doc || tableRun < 0 || !doc->GetRunRecord(tableRun, &run) || run.style < 0 || !doc->GetStyle(run.style, st))
        return;
    if (DocRecGet16(st, 50) == width) return;
    // Styles are shared between runs: the table's run gets a style of its own.
    DocRecSet16(st, 50, width);
    const int32_t s = doc->AddStyle(st);
    if (s >= 0) (void)doc->SetRunStyleObject(tableRun, s, run.object);
}

void HTMLParser::HandleCell(tHTMLAttrList* attrs, bool header) {
    if (InRefusedTable()) {
        LineBreakOnce();
        return;
    }
    if (tableModel.Depth() == 0) return;
    if (!isStartTag) {
        EndCell();
        return;
    }
    if (cellOpen) EndCell();
    if (!rowOpen) HandleRow(nullptr);
    // A cell that would take the table past its cell limit stays text of the cell before; the
    // model is asked before it moves to the cell's row.
    {
        int found = 0;
        const char* cs = attrs ? attrs->Get("colspan", &found) : nullptr;
        const int32_t colSpan = std::clamp(found && cs ? IntValue(cs) : 1, 1, tInboundTableStack::kMaxColspan);
        found = 0;
        const char* rs = attrs ? attrs->Get("rowspan", &found) : nullptr;
        const int32_t rowSpan = std::clamp(found && rs ? IntValue(rs) : 1, 1, tInboundTableStack::kMaxRowspan);
        if (!tableModel.CellFits(colSpan, rowSpan)) {
            tableModel.SetError();
            Flag(PARSE_ERR_TABLE_ERROR);
            return;
        }
    }
    (void)FlushText();
    tHTMLBoxStyle box;
    tableModel.GetBoxStyle(&box, tHTMLBoxStyle{});
    box.colSpan = 1;
    box.rowSpan = 1;
    box.vAlign = 2;
    box.widthPx = box.widthPct = 0;
    tHTMLStyle st;
    tableModel.GetStyle(&st, &currentStyle);
    st.justification = 0;
    st.marginLeft = st.marginRight = 0;
    (void)tableModel.GetCellDefaults(&st, &box);
    if (header) st.face |= kHeaderFace;
    cellOpen = 1;
    cellIsHeader_ = header;
    int32_t colSpan = 1, rowSpan = 1;
    for (tHTMLAttr* a = attrs ? attrs->head : nullptr; a; a = a->next) {
        const char* v = a->value;
        if (!v) continue;
        if (!strcasecmp(a->name, "align")) {
            if (!strcasecmp(v, "right")) st.justification = -1;
            else if (!strcasecmp(v, "center")) st.justification = 1;
        } else if (!strcasecmp(a->name, "valign")) {
            if (!strcasecmp(v, "top")) box.vAlign = 0;
            else if (!strcasecmp(v, "bottom")) box.vAlign = 1;
        } else if (!strcasecmp(a->name, "colspan")) {
            colSpan = IntValue(v);
        } else if (!strcasecmp(a->name, "rowspan")) {
            rowSpan = IntValue(v);
        } else if (!strcasecmp(a->name, "width") && v[0]) {
            const size_t n = std::strlen(v);
            if (v[n - 1] == '%') box.widthPct = uint16_t(std::clamp(IntValue(v) * 10, 0, 32767));
            else box.widthPx = uint16_t(std::clamp(ParseLength(v, 1), 0, 32767));
        } else if (!strcasecmp(a->name, "bgcolor")) {
            st.bgColour = ParseColour(v);
            st.bgSet |= 1;
        }
    }
    colSpan = std::clamp(colSpan, 1, tInboundTableStack::kMaxColspan);
    rowSpan = std::clamp(rowSpan, 1, tInboundTableStack::kMaxRowspan);
    box.colSpan = uint16_t(colSpan);
    box.rowSpan = uint16_t(rowSpan);
    ApplyStyleRules(header ? "TH" : "TD", attrs, &st, &st, &box);
    uint8_t rec[60];
    FillStyleRecord(rec, Rec::Cell, &st, box, box.border, box.borderH, box.borderV);
    int32_t tableIndex = -1;
    if (tHTMLBoxStyle* tb = tableModel.GetTableBoxStyle(&tableIndex))
        if ((box.borderV > 0 || box.borderH > 0) && tb->border < 0) {
            tb->border = std::max(box.borderV, box.borderH);
            WidenStoredTableBorder(tableIndex, tb->border);
        }
    std::memcpy(cellStyle, rec, sizeof cellStyle);
    const int32_t index = partner->TableCell(colSpan, rec, nullptr, nullptr);
    if (logCallback)
        logCallback(5, "HTMLParser: Table cell (no obj) added, Index=%ld, ColSpan=%d, RowSpan=%d", long(index),
                    int(colSpan), int(rowSpan));
    if (index != -1) {
        int32_t written = 0;
        if (tableModel.CurrentColumn() == 0) {
            (void)PutChar('\r');
            written = 1;
        }
        for (; written < colSpan; ++written) (void)PutChar('\t');
        (void)tableModel.AddCell(index, tCellFormat{0, int16_t(colSpan), int16_t(rowSpan)},
                                 tColumnWidth{int16_t(box.widthPx), int16_t(box.widthPct)});
        (void)FlushText();
    }
    spaceSuppressed = 0;
    atBlockStart = 1;
    pendingBreak = 0;
    PushStyle(&st);
}
