// The grid behind a table the HTML reader reads: each HTML cell placed at the next free slot of
// its row, the cells that column spans, row spans and short rows need added, and at the table's
// end the grid made rectangular, every cell given its position flags and the column and table
// widths worked out. The model reaches the partner translator only through the reader's four
// table callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "doc/htmlstyletypes.h"

class HTMLParser;

// A width: pixels and tenths of a percent; 0 is not given, a negative value one derived here.
struct tColumnWidth {
    int16_t widthPx = 0;
    int16_t widthPct = 0;
};

// Defaults of a row or a column. Justification: 0 not given, 1 left, 2 centre, 3 right; vertical
// alignment: 0 not given, 1 top, 2 bottom, 3 middle.
struct tCellDefaults {
    int16_t justification = 0;
    int16_t vAlign = 0;
    uint8_t bgSet = 0;
    uint32_t bgColour = 0;
};

// A cell's format as the partner stores it.
struct tCellFormat {
    uint16_t Flags = 0;
    int16_t Colspan = 1;
    int16_t Rowspan = 1;
};

// Cell flags.
enum : uint16_t {
    MergeUp = 0x01,    // covered by a row span from a row above
    MergeLeft = 0x02,  // covered by a column span from the left
    kCellFirstRow = 0x04,
    kCellLastRow = 0x08,
    kCellFirstSlot = 0x10,
    kCellLastSlot = 0x20,
    kCellClosing = 0x40,  // the table's closing cell
    kCellOddRow = 0x80,
};

struct tInboundCell {
    int32_t runIndex = -1;  // the partner's cell run; -1 while a span cell has none
    int32_t objIndex = -1;
    uint16_t Flags = 0;
    int16_t Colspan = 1;
    int16_t Rowspan = 1;
};

class tInboundRow {
public:
    // Sets slot (-1: the next free one), creating its cell; null when memory ran out.
    tInboundCell* SetCell(int32_t runIndex, const tCellFormat& format, int32_t slot = -1);
    tInboundCell* Cell(int32_t slot) const {
        return slot >= 0 && size_t(slot) < slots_.size() ? slots_[size_t(slot)].get() : nullptr;
    }
    int32_t Count() const { return count_; }
    int32_t NextFree() const { return nextFree_; }
    int32_t Capacity() const { return int32_t(slots_.size()); }
    bool Reserve(int32_t n);

private:
    std::vector<std::unique_ptr<tInboundCell>> slots_;
    int32_t count_ = 0;
    int32_t nextFree_ = 0;
};

class tInboundTableStack;

class tInboundTable {
public:
    bool Init(HTMLParser* parser, tInboundTableStack* stack, int32_t index, const tHTMLStyle* style,
              const tHTMLBoxStyle* box, int32_t expectedColumns);
    bool SetCaption(const char* text, uint32_t length);
    void AddColumns(tColumnWidth width, const tCellDefaults& defaults, int32_t count);
    bool GetCellDefaults(tHTMLStyle* style, tHTMLBoxStyle* box);
    // Whether a cell with these spans, placed now, keeps the grid within the table's cell limit.
    bool CellFits(int32_t colSpan, int32_t rowSpan) const;
    bool AddCell(int32_t runIndex, tCellFormat format, tColumnWidth width);
    bool EndRow(bool advance);
    bool StartRow(const tCellDefaults* defaults);
    void CloseRows();
    void Normalize(int32_t closingRunIndex);
    int32_t CurrentColumn() const { return newRowPending_ ? 0 : curCol_; }

    // Read access for the reader's log and the tests.
    int32_t RowCount() const { return rowCount_; }
    int32_t ColumnCount() const { return colCount_; }
    int32_t CurrentRow() const { return curRow_; }
    const tInboundRow* Row(int32_t r) const {
        return r >= 0 && size_t(r) < rows_.size() ? rows_[size_t(r)].get() : nullptr;
    }
    tColumnWidth ColumnWidth(int32_t c) const {
        return c >= 0 && c < colCount_ && size_t(c) < widths_.size() ? widths_[size_t(c)] : tColumnWidth{};
    }
    const char* Caption() const { return caption_.empty() ? nullptr : caption_.c_str(); }

    tHTMLStyle style;
    tHTMLBoxStyle boxStyle;
    int32_t index = -1;

private:
    bool GrowColumns(int32_t n);
    bool GrowRows(int32_t n);
    tInboundRow* RowAt(int32_t r, const char* oomFormat);
    void GivePartner(tInboundCell* cell);
    void Error();
    bool Progress() const;
    void LogGrid(const tColumnWidth& width);
    void DropEmptyRows();
    bool FillMissingColumns(tInboundRow* row, int32_t r, uint16_t rowBits, int32_t closingRunIndex, bool* skipFlags);
    bool NormalizeRow(int32_t r, int32_t closingRunIndex);
    bool SettleColumnWidths(double& ratio, int32_t& pxTotal);

    HTMLParser* parser_ = nullptr;
    tInboundTableStack* stack_ = nullptr;
    std::string caption_;
    int64_t lateSlots_ = 0;  // slots earlier rows gained from later, wider rows
    int32_t curRow_ = -1, rowCount_ = 0;
    int32_t curCol_ = 0, colCount_ = 0;
    std::vector<std::unique_ptr<tInboundRow>> rows_;
    std::vector<tColumnWidth> widths_;
    std::vector<tCellDefaults> colDefaults_;
    tCellDefaults rowDefaults_;
    bool newRowPending_ = true;
};

class tInboundTableStack {
public:
    // Spans beyond these are cut: column spans as browsers cut them, row spans at the most the
    // stored cell format holds (browsers allow 65534).
    static constexpr int32_t kMaxColspan = 1000, kMaxRowspan = 32767;
    static constexpr int32_t kDefaultCellLimit = 50000;
    // Slots that rows already ended gain when a later row widens the table: each becomes a cell
    // put into the partner's document in the middle, so their number is kept small.
    static constexpr int32_t kMaxLateSlots = 2000;

    tInboundTableStack() = default;
    ~tInboundTableStack() { Destroy(); }
    tInboundTableStack(const tInboundTableStack&) = delete;
    tInboundTableStack& operator=(const tInboundTableStack&) = delete;

    void Init() { Destroy(); }
    void SetParser(HTMLParser* parser) { parser_ = parser; }
    void Destroy();
    bool HasErrors() const { return error_; }
    void SetError() { error_ = true; }
    // The most slots (rows x columns) one table may have; cells that would pass it stay text.
    void SetCellLimit(int64_t limit) { cellLimit_ = limit < 1 ? 1 : limit; }
    int64_t CellLimit() const { return cellLimit_; }

    bool Push(int32_t index, const tHTMLStyle* style, const tHTMLBoxStyle* box, int32_t expectedColumns);
    void Pop(tHTMLStyle* out);
    int32_t Depth() const { return int32_t(tables_.size()); }
    tInboundTable* Top() const { return tables_.empty() ? nullptr : tables_.back().get(); }
    tInboundTable* At(int32_t depth) const {
        return depth >= 0 && size_t(depth) < tables_.size() ? tables_[size_t(depth)].get() : nullptr;
    }

    void GetStyle(tHTMLStyle* out, tHTMLStyle* current);
    void GetBoxStyle(tHTMLBoxStyle* out, const tHTMLBoxStyle& fallback) const;
    tHTMLBoxStyle* GetTableBoxStyle(int32_t* index);
    bool SetCaption(const char* text, uint32_t length);
    void AddColumns(tColumnWidth width, const tCellDefaults& defaults, int32_t count);
    bool StartRow(const tCellDefaults* defaults);
    bool EndRow(bool advance);
    bool GetCellDefaults(tHTMLStyle* style, tHTMLBoxStyle* box);
    int32_t CurrentColumn() const;
    bool CellFits(int32_t colSpan, int32_t rowSpan) const;
    bool AddCell(int32_t runIndex, tCellFormat format, tColumnWidth width);
    void CloseRows();
    void Normalize(int32_t closingRunIndex);

private:
    HTMLParser* parser_ = nullptr;
    bool error_ = false;
    std::vector<std::unique_ptr<tInboundTable>> tables_;
    tHTMLStyle savedStyle_;
    int64_t cellLimit_ = kDefaultCellLimit;
};
