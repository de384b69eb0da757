// The nesting of tables that the HTML writer has open: per level the table's style, its column
// widths, the colours to return to, the row and column position with the row spans that cover
// columns of later rows, and the paragraph state of a floating table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doc/translator.h"

// Fields of a table or cell style record (60 bytes, machine order) that the writer reads.
namespace tablestyle {
constexpr uint32_t kFlags = 4;         // 32-bit: 0x200 own background colour, 0x1000 header row
constexpr uint32_t kJustify = 16;      // -1 right, 1 centre, 2 justified, other left
constexpr uint32_t kBackground = 26;   // 32-bit 0xRRGGBB00
constexpr uint32_t kSpaceBefore = 30;
constexpr uint32_t kLeftIndent = 32;
constexpr uint32_t kRightIndent = 34;
constexpr uint32_t kWrap = 42;         // 6: the table floats beside the text
constexpr uint32_t kOuterMargin = 44;  // negative: none
constexpr uint32_t kVAlign = 46;
constexpr uint32_t kCellPadding = 48;  // negative: 0
constexpr uint32_t kOuterBorder = 50;
constexpr uint32_t kColumnRule = 52;
constexpr uint32_t kRowRule = 54;
constexpr uint32_t kBorderColour = 56;  // 32-bit
}  // namespace tablestyle

class tOutTableStack {
public:
    tOutTableStack() = default;
    ~tOutTableStack() { Dispose(); }
    tOutTableStack(const tOutTableStack&) = delete;
    tOutTableStack& operator=(const tOutTableStack&) = delete;

    // Base and current colour become the packed colour; false when no room could be had.
    bool Init(uint16_t red, uint16_t green, uint16_t blue);
    void Dispose();
    void SetLogCallback(DTLogProc log) { log_ = log; }

    // Copies what the level needs of the style and the table record (12 + 4 x columns bytes).
    bool PushTable(const uint8_t* style, const uint8_t* tableRecord);
    // Removes the innermost level and returns the colour to go on with.
    uint32_t PopTable(uint32_t* colour);
    int32_t Depth() const { return int32_t(levels_.size()); }

    std::string WidthText() const;
    std::string SpanWidthText(int32_t columnSpan) const;

    // The innermost table's colour (the base colour with no table open).
    uint32_t CurrentColour() const { return levels_.empty() ? current_ : levels_.back().colour; }
    uint8_t CurrentRed() const { return uint8_t(CurrentColour() >> 24); }
    uint8_t CurrentGreen() const { return uint8_t(CurrentColour() >> 16); }
    uint8_t CurrentBlue() const { return uint8_t(CurrentColour() >> 8); }
    uint32_t CellOrCurrentColour() const { return (cellColour_ & 0xFF) ? cellColour_ : CurrentColour(); }
    void SetCellColour(uint16_t red, uint16_t green, uint16_t blue, uint8_t alpha);
    uint32_t CellColour() const { return cellColour_; }

    int16_t OuterBorderWidth() const;
    int16_t ColumnRuleWidth() const;
    int16_t RowRuleWidth() const;
    uint32_t BorderColour() const;
    int16_t BorderAverageAll() const;
    int16_t BorderAverage() const;
    const uint8_t* Style() const { return levels_.empty() ? nullptr : levels_.back().style; }

    void SetFloating();
    bool IsFloating() const { return !levels_.empty() && levels_.back().floating; }
    void SaveParagraph(const int32_t values[11]);
    void RestoreParagraph(int32_t values[11]) const;
    bool HasHeaderRow() const;

    int32_t CurrentColumn() const { return levels_.empty() ? -1 : levels_.back().col; }
    int32_t CurrentRow() const { return levels_.empty() ? -1 : levels_.back().row; }
    int32_t ColumnCount() const { return levels_.empty() ? 0 : levels_.back().cols; }
    int32_t RowCount() const { return levels_.empty() ? 0 : levels_.back().rows; }
    void NewRow();
    // Moves past the columns of the current row that row spans from above cover.
    void SkipCoveredColumns() {
        if (!levels_.empty()) SkipCovered(levels_.back());
    }
    bool AddCell(int32_t columnSpan, int32_t rowSpan);
    bool EndsLastColumn(int32_t columnSpan) const;
    bool EndsLastRow(int32_t rowSpan) const;

    // Which row group the writer has open in the innermost table: 0 none, 1 head, 2 body.
    int32_t Section() const { return levels_.empty() ? 0 : levels_.back().section; }
    void SetSection(int32_t s) {
        if (!levels_.empty()) levels_.back().section = s;
    }

private:
    struct Level {
        uint8_t style[60];
        int32_t rows = 0, cols = 0;
        uint32_t width = 0;
        std::vector<uint32_t> colWidths;
        uint32_t colour = 0;
        uint32_t savedCellColour = 0;
        bool floating = false;
        int32_t para[11] = {0};
        int32_t row = 0, col = 0;
        std::vector<int32_t> coveredUntil;  // last row a row span covers, per column
        std::vector<int32_t> coveredFrom;   // row of the cell whose span covers it
        int32_t section = 0;
    };
    void SkipCovered(Level& l) const;

    std::vector<Level> levels_;
    uint32_t base_ = 0;
    uint32_t current_ = 0;
    uint32_t cellColour_ = 0;
    DTLogProc log_ = nullptr;
};
