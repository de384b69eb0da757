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

// One open table of the writer: its style, its size and column widths, the colours to return
// to, the grid position with the columns that row spans from rows above still cover, and the
// writer's list state while a floating table is open.
class tOutboundTable {
public:
    uint8_t style[60] = {0};
    int32_t rows = 0, cols = 0;
    uint32_t width = 0;
    std::vector<uint32_t> colWidths;
    uint32_t colour = 0;
    uint32_t savedCellColour = 0;
    bool listStateSaved = false;
    int32_t listState[11] = {0, 0, 0, 8226, -1, 0, 0, 0, 0, 0, 100};
    int32_t row = 0, col = 0;
    std::vector<int32_t> coveredUntil;  // last row a row span covers, per column
    std::vector<int32_t> coveredFrom;   // row of the cell whose span covers it
    int32_t section = 0;
    DTLogProc log = nullptr;

    // At the first cell of a row: moves past the columns that row spans cover; true only when
    // the row had not begun.
    bool StartRowCells();
    // Moves past a cell with these spans, marking the columns its row span covers below; false
    // when the span ran past the last column or across a row span from above.
    bool NextCell(int32_t colSpan, int32_t rowSpan);

private:
    bool Covered(int32_t column) const;
    void SkipCovered();
};

class tOutboundTableStack {
public:
    tOutboundTableStack() = default;
    ~tOutboundTableStack() { Destroy(); }
    tOutboundTableStack(const tOutboundTableStack&) = delete;
    tOutboundTableStack& operator=(const tOutboundTableStack&) = delete;

    // Default and current colour become the packed colour; false when no room could be had.
    bool Init(uint16_t red, uint16_t green, uint16_t blue);
    void Destroy();
    void SetLogCallback(DTLogProc log);

    // Copies what the table needs of the style and the table record (12 + 4 x columns bytes).
    bool Push(const uint8_t* style, const uint8_t* tableRecord);
    // Removes the innermost table and returns the colour to go on with.
    uint32_t Pop(uint32_t* colour);
    int32_t Depth() const { return int32_t(tables_.size()); }

    std::string TableWidthText() const;
    std::string CellWidthText(int32_t columnSpan) const;

    // The innermost table's colour (the default colour with no table open).
    uint32_t GetColour() const { return tables_.empty() ? current_ : tables_.back().colour; }
    uint8_t GetRed() const { return uint8_t(GetColour() >> 24); }
    uint8_t GetGreen() const { return uint8_t(GetColour() >> 16); }
    uint8_t GetBlue() const { return uint8_t(GetColour() >> 8); }
    uint32_t GetCellColour() const { return (cellColour_ & 0xFF) ? cellColour_ : GetColour(); }
    void SetCellColour(uint16_t red, uint16_t green, uint16_t blue, uint8_t flag);
    // The cell colour as set, 0 when no cell has its own.
    uint32_t CellColour() const { return cellColour_; }

    int16_t GetFrameWidth() const;
    int16_t GetColumnRuleWidth() const;
    int16_t GetRowRuleWidth() const;
    uint32_t GetBorderColour() const;
    int16_t GetUniformBorder() const;
    int16_t GetAverageBorder() const;
    const uint8_t* Style() const { return tables_.empty() ? nullptr : tables_.back().style; }

    void SetListStateSaved(bool flag);
    bool HasSavedListState() const { return !tables_.empty() && tables_.back().listStateSaved; }
    void SetListState(const int32_t values[11]);
    void GetListState(int32_t values[11]) const;
    bool IsHeaderTable() const;

    int32_t CurrentColumn() const { return tables_.empty() ? -1 : tables_.back().col; }
    int32_t CurrentRow() const { return tables_.empty() ? -1 : tables_.back().row; }
    int32_t ColumnCount() const { return tables_.empty() ? 0 : tables_.back().cols; }
    int32_t RowCount() const { return tables_.empty() ? 0 : tables_.back().rows; }
    bool StartRowCells() { return !tables_.empty() && tables_.back().StartRowCells(); }
    bool NextCell(int32_t columnSpan, int32_t rowSpan) {
        return !tables_.empty() && tables_.back().NextCell(columnSpan, rowSpan);
    }
    bool IsLastColumn(int32_t columnSpan) const;
    bool IsLastRow(int32_t rowSpan) const;

    // Which row group the writer has open in the innermost table: 0 none, 1 head, 2 body.
    int32_t Section() const { return tables_.empty() ? 0 : tables_.back().section; }
    void SetSection(int32_t s) {
        if (!tables_.empty()) tables_.back().section = s;
    }

private:
    std::vector<tOutboundTable> tables_;
    uint32_t default_ = 0;
    uint32_t current_ = 0;
    uint32_t cellColour_ = 0;
    DTLogProc log_ = nullptr;
};
