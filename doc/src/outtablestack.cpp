// Outbound table stack of the HTML writer.
#include "doc/outtablestack.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "doc/styleddoc.h"

using namespace tablestyle;

namespace {
// Column words beyond this are not believed: a record cannot describe more columns.
constexpr int32_t kMaxColumns = 16384;
uint32_t Pack(uint16_t r, uint16_t g, uint16_t b) {
    return uint32_t(r & 0xFF) << 24 | uint32_t(g & 0xFF) << 16 | uint32_t(b & 0xFF) << 8;
}
}  // namespace

// ---- one table ----

bool tOutboundTable::Covered(int32_t c) const {
    return c >= 0 && c < cols && coveredFrom[size_t(c)] >= 0 && coveredFrom[size_t(c)] < row &&
           coveredUntil[size_t(c)] >= row;
}

void tOutboundTable::SkipCovered() {
    while (col < cols && Covered(col)) ++col;
}

bool tOutboundTable::StartRowCells() {
    if (col != 0) return false;
    SkipCovered();
    return true;
}

bool tOutboundTable::NextCell(int32_t colSpan, int32_t rowSpan) {
    if (colSpan < 1) colSpan = 1;
    if (rowSpan < 1) rowSpan = 1;
    bool ok = true;
    SkipCovered();
    const int32_t start = col;
    int32_t passed = 0;
    if (colSpan == 1) {
        passed = start < cols ? 1 : 0;
    } else if (start >= cols) {
        if (log) log(2, "OB table error, column (%d/%d) exceeds nCols (%d) in row %d", int(start), int(colSpan),
                     int(cols), int(row));
        ok = false;
    } else {
        for (int32_t c = start; c < start + colSpan; ++c) {
            if (c >= cols) {
                if (log) log(2, "OB table error, column (%d/%d) exceeds nCols (%d) in row %d", int(start),
                             int(colSpan), int(cols), int(row));
                ok = false;
                break;
            }
            if (c > start && Covered(c)) {
                if (log) log(2, "OB table error, column (%d/%d) crosses rowspan (%d) in row %d", int(start),
                             int(colSpan), int(c), int(row));
                ok = false;
            }
            ++passed;
        }
    }
    if (rowSpan > 1)
        for (int32_t c = start; c < start + passed; ++c) {
            coveredFrom[size_t(c)] = row;
            coveredUntil[size_t(c)] = row + rowSpan - 1;
        }
    col = start + (colSpan == 1 ? 1 : passed);
    if (col < cols) SkipCovered();
    if (col >= cols) {
        col = 0;
        ++row;
    }
    return ok;
}

// ---- the stack ----

bool tOutboundTableStack::Init(uint16_t red, uint16_t green, uint16_t blue) {
    Destroy();
    default_ = current_ = Pack(red, green, blue);
    cellColour_ = 0;
    try {
        tables_.reserve(5);
    } catch (const std::bad_alloc&) {
        if (log_) log_(0, "Out of memory growing outbound table stack (%d levels).", 0);
        return false;
    }
    return true;
}

void tOutboundTableStack::Destroy() {
    tables_.clear();
    tables_.shrink_to_fit();
    cellColour_ = 0;
}

void tOutboundTableStack::SetLogCallback(DTLogProc log) {
    log_ = log;
    for (tOutboundTable& t : tables_) t.log = log;
}

bool tOutboundTableStack::Push(const uint8_t* style, const uint8_t* rec) {
    if (!style || !rec) return false;
    if (tables_.size() == tables_.capacity()) {
        try {
            tables_.reserve(tables_.size() + 5);
        } catch (const std::bad_alloc&) {
            if (log_) log_(0, "Out of memory growing outbound table stack (%d levels).", int(tables_.size()));
            return false;
        }
    }
    tOutboundTable t;
    t.log = log_;
    std::memcpy(t.style, style, sizeof t.style);
    t.rows = DocRecGet32(rec, 0);
    t.cols = DocRecGet32(rec, 4);
    if (t.rows < 0) t.rows = 0;
    if (t.cols < 0) t.cols = 0;
    if (t.cols > kMaxColumns) t.cols = kMaxColumns;
    t.width = uint32_t(DocRecGet32(rec, 8));
    try {
        t.coveredUntil.assign(size_t(t.cols), -1);
        t.coveredFrom.assign(size_t(t.cols), -1);
    } catch (const std::bad_alloc&) {
        if (log_) log_(0, "Out of memory allocating outbound table record (level %d).", int(tables_.size()));
        return false;
    }
    try {
        t.colWidths.resize(size_t(t.cols));
        for (int32_t i = 0; i < t.cols; ++i)
            t.colWidths[size_t(i)] = uint32_t(DocRecGet32(rec, 12 + 4 * uint32_t(i)));
    } catch (const std::bad_alloc&) {
        if (log_) log_(0, "Out of memory allocating columns for outbound table (%d).", int(t.cols));
        t.colWidths.clear();
    }
    const uint32_t flags = uint32_t(DocRecGet32(style, kFlags));
    if (flags & 0x200) t.colour = uint32_t(DocRecGet32(style, kBackground)) & 0xFFFFFF00u;
    else t.colour = GetColour();
    t.savedCellColour = cellColour_;
    for (uint32_t off : {kOuterBorder, kColumnRule, kRowRule})
        if (DocRecGet16(t.style, off) < 0) DocRecSet16(t.style, off, 0);
    tables_.push_back(std::move(t));
    return true;
}

uint32_t tOutboundTableStack::Pop(uint32_t* colour) {
    if (!tables_.empty()) {
        const uint32_t saved = tables_.back().savedCellColour;
        tables_.pop_back();
        if (tables_.empty()) {
            current_ = default_;
        } else {
            current_ = tables_.back().colour;
            cellColour_ = saved;
        }
    }
    if (colour) *colour = GetColour();
    return GetColour();
}

std::string tOutboundTableStack::TableWidthText() const {
    if (tables_.empty()) return {};
    const uint32_t w = tables_.back().width;
    const int16_t px = int16_t(w & 0xFFFF), pc = int16_t(w >> 16);
    char buf[16] = {0};
    if (px > 0) std::snprintf(buf, sizeof buf, "%u", unsigned(px));
    else if (pc > 0) std::snprintf(buf, sizeof buf, "%u%%", unsigned(pc / 10));
    return buf;
}

std::string tOutboundTableStack::CellWidthText(int32_t span) const {
    if (tables_.empty() || span <= 0) return {};
    const tOutboundTable& t = tables_.back();
    uint32_t pixels = 0, tenths = 0;
    for (int32_t c = t.col; c < t.col + span && c < int32_t(t.colWidths.size()); ++c) {
        if (c < 0) continue;
        const uint32_t w = t.colWidths[size_t(c)];
        const int16_t px = int16_t(w & 0xFFFF), pc = int16_t(w >> 16);
        if (px < 0 || pc < 0) return {};
        pixels += uint32_t(px);
        tenths += uint32_t(pc);
    }
    char buf[16] = {0};
    if (pixels != 0 && (span == 1 || tenths == 0)) std::snprintf(buf, sizeof buf, "%u", unsigned(pixels));
    else if (tenths != 0 && (span == 1 || pixels == 0)) std::snprintf(buf, sizeof buf, "%u%%", unsigned(tenths / 10));
    return buf;
}

void tOutboundTableStack::SetCellColour(uint16_t r, uint16_t g, uint16_t b, uint8_t flag) {
    cellColour_ = flag ? (Pack(r, g, b) | flag) : 0;
}

int16_t tOutboundTableStack::GetFrameWidth() const { return tables_.empty() ? 0 : DocRecGet16(Style(), kOuterBorder); }
int16_t tOutboundTableStack::GetColumnRuleWidth() const {
    return tables_.empty() ? 0 : DocRecGet16(Style(), kColumnRule);
}
int16_t tOutboundTableStack::GetRowRuleWidth() const { return tables_.empty() ? 0 : DocRecGet16(Style(), kRowRule); }
uint32_t tOutboundTableStack::GetBorderColour() const {
    return tables_.empty() ? 0 : uint32_t(DocRecGet32(Style(), kBorderColour));
}

int16_t tOutboundTableStack::GetUniformBorder() const {
    const int32_t a = GetFrameWidth(), b = GetColumnRuleWidth(), c = GetRowRuleWidth();
    return (a != 0 && b != 0 && c != 0) ? int16_t((a + b + c) / 3) : 0;
}

int16_t tOutboundTableStack::GetAverageBorder() const {
    int32_t sum = 0, n = 0;
    for (int32_t w : {int32_t(GetFrameWidth()), int32_t(GetColumnRuleWidth()), int32_t(GetRowRuleWidth())})
        if (w != 0) {
            sum += w;
            ++n;
        }
    return n ? int16_t(sum / n) : 0;
}

void tOutboundTableStack::SetListStateSaved(bool flag) {
    if (!tables_.empty()) tables_.back().listStateSaved = flag;
}

void tOutboundTableStack::SetListState(const int32_t values[11]) {
    if (!tables_.empty()) std::memcpy(tables_.back().listState, values, sizeof tables_.back().listState);
}

void tOutboundTableStack::GetListState(int32_t values[11]) const {
    if (!tables_.empty()) std::memcpy(values, tables_.back().listState, sizeof tables_.back().listState);
}

bool tOutboundTableStack::IsHeaderTable() const {
    return !tables_.empty() && (uint32_t(DocRecGet32(Style(), kFlags)) & 0x1000);
}

bool tOutboundTableStack::IsLastColumn(int32_t span) const {
    return !tables_.empty() && span > 0 && tables_.back().col + span == tables_.back().cols;
}

bool tOutboundTableStack::IsLastRow(int32_t span) const {
    return !tables_.empty() && span > 0 && tables_.back().row + span == tables_.back().rows;
}
