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

bool tOutTableStack::Init(uint16_t red, uint16_t green, uint16_t blue) {
    Dispose();
    base_ = current_ = Pack(red, green, blue);
    cellColour_ = 0;
    try {
        levels_.reserve(5);
    } catch (const std::bad_alloc&) {
        if (log_) log_(0, "Out of memory allocating outbound table stack.");
        return false;
    }
    return true;
}

void tOutTableStack::Dispose() {
    levels_.clear();
    levels_.shrink_to_fit();
    cellColour_ = 0;
}

bool tOutTableStack::PushTable(const uint8_t* style, const uint8_t* rec) {
    if (!style || !rec) return false;
    if (levels_.size() == levels_.capacity()) {
        try {
            levels_.reserve(levels_.size() + 5);
        } catch (const std::bad_alloc&) {
            if (log_) log_(0, "Out of memory growing outbound table stack (%d levels).", int(levels_.size()));
            return false;
        }
    }
    Level l;
    std::memcpy(l.style, style, sizeof l.style);
    l.rows = DocRecGet32(rec, 0);
    l.cols = DocRecGet32(rec, 4);
    if (l.rows < 0) l.rows = 0;
    if (l.cols < 0) l.cols = 0;
    if (l.cols > kMaxColumns) l.cols = kMaxColumns;
    l.width = uint32_t(DocRecGet32(rec, 8));
    try {
        l.colWidths.resize(size_t(l.cols));
        l.coveredUntil.assign(size_t(l.cols), -1);
        l.coveredFrom.assign(size_t(l.cols), -1);
    } catch (const std::bad_alloc&) {
        if (log_) log_(0, "Out of memory allocating outbound table record (level %d).", int(levels_.size()));
        return false;
    }
    for (int32_t i = 0; i < l.cols; ++i) l.colWidths[size_t(i)] = uint32_t(DocRecGet32(rec, 12 + 4 * uint32_t(i)));
    const uint32_t flags = uint32_t(DocRecGet32(style, kFlags));
    if (flags & 0x200) l.colour = uint32_t(DocRecGet32(style, kBackground)) & 0xFFFFFF00u;
    else l.colour = CurrentColour();
    l.savedCellColour = cellColour_;
    for (uint32_t off : {kOuterBorder, kColumnRule, kRowRule})
        if (DocRecGet16(l.style, off) < 0) DocRecSet16(l.style, off, 0);
    levels_.push_back(std::move(l));
    return true;
}

uint32_t tOutTableStack::PopTable(uint32_t* colour) {
    if (!levels_.empty()) {
        const uint32_t saved = levels_.back().savedCellColour;
        levels_.pop_back();
        if (levels_.empty()) {
            current_ = base_;
            cellColour_ = 0;
        } else {
            current_ = levels_.back().colour;
            cellColour_ = saved;
        }
    }
    if (colour) *colour = CurrentColour();
    return CurrentColour();
}

std::string tOutTableStack::WidthText() const {
    if (levels_.empty()) return {};
    const uint32_t w = levels_.back().width;
    char buf[32] = {0};
    if ((w & 0xFFFF) > 0) std::snprintf(buf, sizeof buf, "%u", unsigned(w & 0xFFFF));
    else if (w > 65535) std::snprintf(buf, sizeof buf, "%u%%", unsigned((w >> 16) / 10));
    return buf;
}

std::string tOutTableStack::SpanWidthText(int32_t span) const {
    if (levels_.empty() || span <= 0) return {};
    const Level& l = levels_.back();
    uint32_t pixels = 0, tenths = 0;
    bool anyPercent = false;
    for (int32_t c = l.col; c < l.col + span && c < l.cols; ++c) {
        if (c < 0) continue;
        const uint32_t w = l.colWidths[size_t(c)];
        const int16_t px = int16_t(w & 0xFFFF), pc = int16_t(w >> 16);
        if (px < 0 || pc < 0) return {};
        pixels += uint32_t(px);
        tenths += uint32_t(pc);
        if (pc > 0) anyPercent = true;
    }
    char buf[32] = {0};
    if (pixels != 0 && (span == 1 || !anyPercent)) std::snprintf(buf, sizeof buf, "%u", unsigned(pixels));
    else if (tenths != 0 && (span == 1 || pixels == 0)) std::snprintf(buf, sizeof buf, "%u%%", unsigned(tenths / 10));
    return buf;
}

void tOutTableStack::SetCellColour(uint16_t r, uint16_t g, uint16_t b, uint8_t alpha) {
    cellColour_ = alpha ? (Pack(r, g, b) | alpha) : 0;
}

int16_t tOutTableStack::OuterBorderWidth() const { return levels_.empty() ? 0 : DocRecGet16(Style(), kOuterBorder); }
int16_t tOutTableStack::ColumnRuleWidth() const { return levels_.empty() ? 0 : DocRecGet16(Style(), kColumnRule); }
int16_t tOutTableStack::RowRuleWidth() const { return levels_.empty() ? 0 : DocRecGet16(Style(), kRowRule); }
uint32_t tOutTableStack::BorderColour() const {
    return levels_.empty() ? 0 : uint32_t(DocRecGet32(Style(), kBorderColour));
}

int16_t tOutTableStack::BorderAverageAll() const {
    const int32_t a = OuterBorderWidth(), b = ColumnRuleWidth(), c = RowRuleWidth();
    return (a > 0 && b > 0 && c > 0) ? int16_t((a + b + c) / 3) : 0;
}

int16_t tOutTableStack::BorderAverage() const {
    int32_t sum = 0, n = 0;
    for (int32_t w : {int32_t(OuterBorderWidth()), int32_t(ColumnRuleWidth()), int32_t(RowRuleWidth())})
        if (w > 0) {
            sum += w;
            ++n;
        }
    return n ? int16_t(sum / n) : 0;
}

void tOutTableStack::SetFloating() {
    if (!levels_.empty()) levels_.back().floating = true;
}

void tOutTableStack::SaveParagraph(const int32_t values[11]) {
    if (!levels_.empty()) std::memcpy(levels_.back().para, values, sizeof levels_.back().para);
}

void tOutTableStack::RestoreParagraph(int32_t values[11]) const {
    if (!levels_.empty()) std::memcpy(values, levels_.back().para, sizeof levels_.back().para);
}

bool tOutTableStack::HasHeaderRow() const {
    return !levels_.empty() && (uint32_t(DocRecGet32(Style(), kFlags)) & 0x1000);
}

void tOutTableStack::SkipCovered(Level& l) const {
    while (l.col < l.cols && l.coveredFrom[size_t(l.col)] >= 0 && l.coveredFrom[size_t(l.col)] < l.row &&
           l.coveredUntil[size_t(l.col)] >= l.row)
        ++l.col;
}

void tOutTableStack::NewRow() {
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (l.col == 0) SkipCovered(l);
}

bool tOutTableStack::AddCell(int32_t colSpan, int32_t rowSpan) {
    if (levels_.empty()) return false;
    Level& l = levels_.back();
    if (colSpan < 1) colSpan = 1;
    if (rowSpan < 1) rowSpan = 1;
    SkipCovered(l);
    const int32_t start = l.col;
    for (int32_t c = start; c < start + colSpan && c < l.cols; ++c) {
        if (c > start && l.coveredFrom[size_t(c)] >= 0 && l.coveredFrom[size_t(c)] < l.row &&
            l.coveredUntil[size_t(c)] >= l.row && log_)
            log_(2, "OB table error, column (%d/%d) crosses rowspan (%d) in row %d", int(c), int(l.cols),
                 int(l.coveredUntil[size_t(c)]), int(l.row));
        if (rowSpan > 1) {
            l.coveredFrom[size_t(c)] = l.row;
            l.coveredUntil[size_t(c)] = l.row + rowSpan - 1;
        }
    }
    l.col = start + colSpan;
    if (l.col < l.cols) SkipCovered(l);
    if (l.col >= l.cols) {
        l.col = 0;
        ++l.row;
    }
    return true;
}

bool tOutTableStack::EndsLastColumn(int32_t span) const {
    return !levels_.empty() && levels_.back().col + span == levels_.back().cols;
}

bool tOutTableStack::EndsLastRow(int32_t span) const {
    return !levels_.empty() && levels_.back().row + span == levels_.back().rows;
}
