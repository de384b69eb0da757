// The inbound table model of the HTML reader.
#include "doc/inboundtable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "doc/htmlparser.h"

// Expands to a use of parser_, so it works only where that name is in scope. The arguments are
// evaluated only when a log callback is set, so they must not carry side effects the code relies
// on.
#define TLOG(level, ...)                                             \
    do {                                                             \
        if (parser_ && parser_->logCallback) parser_->logCallback(level, __VA_ARGS__); \
    } while (0)

// ---- rows ----

bool tInboundRow::Reserve(int32_t n) {
    // A request for fewer slots than there are is a success and never shrinks the row. New slots
    // start out null, which is how a gap is told from a cell.
    if (n <= int32_t(slots_.size())) return true;
    try {
        slots_.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

tInboundCell* tInboundRow::SetCell(int32_t runIndex, const tCellFormat& format, int32_t slot) {
    // A negative slot means the next free one. When the row has to grow it takes ten slots more
    // than asked: slot 12 in a row of 10 reserves 22.
    if (slot < 0) slot = nextFree_;
    if (slot >= int32_t(slots_.size()) && !Reserve(slot + 10)) return nullptr;
    // A slot that already holds a cell is reused: its run index and format are overwritten, its
    // objIndex stays. Cells are held by pointer, so one returned earlier stays valid when the row
    // grows.
    auto& p = slots_[size_t(slot)];
    if (!p) {
        p.reset(new (std::nothrow) tInboundCell);
        if (!p) return nullptr;
    }
    p->runIndex = runIndex;
    p->Flags = format.Flags;
    p->Colspan = format.Colspan;
    p->Rowspan = format.Rowspan;
    // count_ is one past the highest slot filled, so gaps may lie below it. A loop up to Count()
    // has to test each cell for null.
    count_ = std::max(count_, slot + 1);
    // Skips slots that row spans from above filled beforehand. With slot 1 already taken, filling
    // slot 0 moves nextFree_ from 0 to 2. It may end at the size of slots_, which is not yet a
    // slot.
    if (slot == nextFree_)
        while (nextFree_ < int32_t(slots_.size()) && slots_[size_t(nextFree_)]) ++nextFree_;
    return p.get();
}

// ---- one table ----

bool tInboundTable::Init(HTMLParser* parser, tInboundTableStack* stack, int32_t tableIndex, const tHTMLStyle* st,
                         const tHTMLBoxStyle* box, int32_t expectedColumns) {
    parser_ = parser;
    stack_ = stack;
    index = tableIndex;
    if (st) style = *st;
    if (box) boxStyle = *box;
    // This is storage only. The expected number is capped and merely sizes the vectors, 10 when it
    // is unknown; colCount_ starts at 0 and grows with the columns and cells that really arrive.
    const int32_t cols = expectedColumns > 0 ? std::min(expectedColumns, tInboundTableStack::kMaxColspan) : 10;
    if (!GrowColumns(cols)) return false;
    colCount_ = 0;
    return GrowRows(10);
}

// Records on the stack that the table was malformed or over a limit. It stops nothing: the callers
// go on to repair the grid or return by themselves.
void tInboundTable::Error() {
    if (stack_) stack_->SetError();
}

// Without a parser or a progress callback the work goes on; a callback that returns 0 asks for it
// to stop.
bool tInboundTable::Progress() const {
    return !parser_ || !parser_->progressCallback || parser_->progressCallback(parser_->progressUser) != 0;
}

// The finished grid, a line per row, for a log that asks for it. Each line is cut at 255
// characters.
void tInboundTable::LogGrid(const tColumnWidth& width) {
    char line[256];
    size_t used = 0;
    // A format without arguments is text: written as it stands.
    auto add = [&](const char* fmt, auto... args) {
        if (used >= sizeof line - 1) return;
        int n;
        if constexpr (sizeof...(args) == 0) n = std::snprintf(line + used, sizeof line - used, "%s", fmt);
        else n = std::snprintf(line + used, sizeof line - used, fmt, args...);
        // snprintf returns the length the whole text would have had, so the sum is held at 255.
        // From then on add returns at once until flush resets the line.
        if (n > 0) used = std::min(sizeof line - 1, used + size_t(n));
    };
    auto flush = [&] {
        TLOG(0, "%s", line);
        used = 0;
        line[0] = 0;
    };
    add("Table %ld: width %d/%d", long(index), int(width.widthPx), int(width.widthPct));
    flush();
    // Lists the other open tables from the innermost outwards, each with the row and column it has
    // reached.
    if (stack_)
        for (int32_t d = stack_->Depth() - 1; d >= 0; --d) {
            const tInboundTable* t = stack_->At(d);
            if (!t || t == this) continue;
            add(" Nested: Table %ld, row %ld, col %ld", long(t->index), long(t->CurrentRow()),
                long(t->CurrentColumn()));
            flush();
        }
    for (int32_t r = 0; r < rowCount_; ++r) {
        const tInboundRow* row = Row(r);
        if (!row || row->Capacity() == 0) {
            add(" Row %d: Invalid", int(r + 1));
            flush();
            continue;
        }
        add(" Row %d: ", int(r + 1));
        for (int32_t c = 0; c < colCount_; ++c) {
            if (const tInboundCell* cell = row->Cell(c))
                add("%ld/%ld/%d/%d/0x%04X ", long(cell->runIndex), long(cell->objIndex), int(cell->Colspan),
                    int(cell->Rowspan), unsigned(cell->Flags));
            else
                add("(null) ");
        }
        flush();
    }
    add(" Columns: ");
    for (int32_t c = 0; c < colCount_; ++c) {
        const tColumnWidth w = ColumnWidth(c);
        add("%d/%d ", int(w.widthPx), int(w.widthPct));
    }
    add("\n");
    flush();
}

// Grows the storage, never colCount_. A step is at least ten entries or a tenth of the capacity:
// asking for 201 with 200 present gives max(201, 210, 220) = 220. The product is taken in 64 bits
// so that it cannot overflow.
bool tInboundTable::GrowColumns(int32_t n) {
    const int32_t cap = int32_t(widths_.size());
    if (n <= cap) return true;
    n = std::max({n, cap + 10, int32_t(int64_t(cap) * 11 / 10)});
    try {
        widths_.resize(size_t(n));
        colDefaults_.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        TLOG(0, "Inbound table: Out of memory allocating column widths (%d)", int(n));
        return false;
    }
    return true;
}

// The new entries are null rows and rowCount_ is left alone. RowAt makes the row objects when they
// are first needed.
bool tInboundTable::GrowRows(int32_t n) {
    const int32_t cap = int32_t(rows_.size());
    if (n <= cap) return true;
    n = std::max({n, cap + 10, int32_t(int64_t(cap) * 11 / 10)});
    try {
        rows_.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        TLOG(0, "Inbound table: Out of memory allocating row bag (%d)", int(n));
        return false;
    }
    return true;
}

// Returns the row, making it on first use with as many slots as there are column widths. A row
// whose slots cannot be reserved is dropped again, so no half-made row stays in the table.
// oomFormat has to take exactly one int.
tInboundRow* tInboundTable::RowAt(int32_t r, const char* oomFormat) {
    if (r < 0 || !GrowRows(r + 1)) return nullptr;
    auto& p = rows_[size_t(r)];
    if (!p) {
        p.reset(new (std::nothrow) tInboundRow);
        if (!p || !p->Reserve(widths_.empty() ? 10 : int32_t(widths_.size()))) {
            p.reset();
            TLOG(0, oomFormat, int(r));
            return nullptr;
        }
    }
    return p.get();
}

bool tInboundTable::SetCaption(const char* text, uint32_t length) {
    caption_.clear();
    if (!text) return true;
    try {
        // A length of 0 means that the text ends at its null character. A null text has already
        // cleared the caption above and counts as success.
        caption_.assign(text, length ? length : std::strlen(text));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void tInboundTable::AddColumns(tColumnWidth width, const tCellDefaults& defaults, int32_t count) {
    // Columns are described before the rows; once a row has begun the cells have laid the
    // columns out, and the row's position is not the columns' to move.
    if (curRow_ >= 0) return;
    const int64_t limit = stack_ ? stack_->CellLimit() : tInboundTableStack::kDefaultCellLimit;
    for (int32_t i = 0; i < count; ++i) {
        const bool widens = curCol_ + 1 > colCount_;
        // Counts at least one row, since columns are described before any exists. Columns accepted
        // before the limit is hit stay in place; the rest of the count is given up.
        if (int64_t(std::max(rowCount_, 1)) * (std::max(colCount_, curCol_ + 1)) > limit ||
            (widens && lateSlots_ + std::max(curRow_, 0) > tInboundTableStack::kMaxLateSlots)) {
            Error();
            return;
        }
        if (widens) lateSlots_ += std::max(curRow_, 0);
        if (!GrowColumns(curCol_ + 1)) return;
        widths_[size_t(curCol_)] = width;
        colDefaults_[size_t(curCol_)] = defaults;
        ++curCol_;
        if (curCol_ > colCount_) colCount_ = curCol_;
    }
}

bool tInboundTable::GetCellDefaults(tHTMLStyle* st, tHTMLBoxStyle* box) {
    // The first row is begun here by hand, because EndRow returns at once while curRow_ is
    // negative and would leave the row pending.
    if (curRow_ < 0 && newRowPending_) {
        curRow_ = 0;
        curCol_ = 0;
        rowCount_ = std::max(rowCount_, 1);
        newRowPending_ = false;
    }
    // A pending row begins now, so that the cells row spans from above leave at its start reach
    // the partner before the new cell does.
    if (newRowPending_ && !EndRow(false)) return false;
    const tInboundRow* row = Row(curRow_);
    // The next free slot, not a plain count of the cells, so that a slot taken by a row span from
    // above does not lend its column's defaults to the new cell.
    const int32_t col = row ? row->NextFree() : curCol_;
    if (curRow_ < 0 || col < 0) return false;
    const tColumnWidth w = col < colCount_ ? widths_[size_t(col)] : tColumnWidth{};
    // Only positive widths are passed on; a negative one goes out as 0, which also stands for no
    // width.
    box->widthPx = uint16_t(w.widthPx > 0 ? w.widthPx : 0);
    box->widthPct = uint16_t(w.widthPct > 0 ? w.widthPct : 0);
    const tCellDefaults none;
    const tCellDefaults& cd = col < colCount_ ? colDefaults_[size_t(col)] : none;
    // The stored value is one higher than the style's, so that 0 can mean not set: 1 becomes 0, 2
    // becomes 1, and 3 is mapped to -1.
    auto justify = [](int16_t v) -> int16_t { return v == 3 ? int16_t(-1) : int16_t(v - 1); };
    // The row's default wins over the column's, separately for justification, vertical alignment
    // and background. Where neither is set, the caller's value is left as it was.
    if (rowDefaults_.justification) st->justification = justify(rowDefaults_.justification);
    else if (cd.justification) st->justification = justify(cd.justification);
    if (rowDefaults_.vAlign) box->vAlign = rowDefaults_.vAlign - 1;
    else if (cd.vAlign) box->vAlign = cd.vAlign - 1;
    if (rowDefaults_.bgSet) {
        st->bgColour = rowDefaults_.bgColour;
        st->bgSet |= 1;
    } else if (cd.bgSet) {
        st->bgColour = cd.bgColour;
        st->bgSet |= 1;
    }
    // Equality is allowed: a cell standing one past the last known column is about to add that
    // column.
    return col <= colCount_;
}

// Works out the grid as it would be with the cell in it and changes nothing. AddCell does not test
// these limits itself, so the question has to come before that call.
bool tInboundTable::CellFits(int32_t colSpan, int32_t rowSpan) const {
    colSpan = std::clamp(colSpan, 1, tInboundTableStack::kMaxColspan);
    rowSpan = std::clamp(rowSpan, 1, tInboundTableStack::kMaxRowspan);
    // With a row start pending, the cell would land in the row after the current one, which may
    // already hold span cells from above.
    int32_t row = curRow_ < 0 ? 0 : curRow_ + (newRowPending_ ? 1 : 0);
    const tInboundRow* r = Row(row);
    const int32_t col = (curRow_ < 0 || newRowPending_) ? (r ? r->NextFree() : 0) : (r ? r->NextFree() : curCol_);
    // Example: 3 columns, 2 rows, a cell at row 1, column 2 with colspan 3 and rowspan 2. The grid
    // would be 5 columns by 3 rows, so 15 slots are held against the limit.
    const int64_t cols = std::max<int64_t>(colCount_, int64_t(col) + colSpan);
    const int64_t rows = std::max<int64_t>(std::max(rowCount_, row + 1), int64_t(row) + rowSpan);
    const int64_t limit = stack_ ? stack_->CellLimit() : tInboundTableStack::kDefaultCellLimit;
    if (rows * cols > limit) return false;
    // A cell that widens the table widens every row already ended as well.
    const int64_t late = int64_t(std::max(row, 0)) * std::max<int64_t>(0, cols - colCount_);
    return lateSlots_ + late <= tInboundTableStack::kMaxLateSlots;
}

void tInboundTable::GivePartner(tInboundCell* cell) {
    // Passes the addresses of both indexes, so the parser can fill them in. The callers pick the
    // cells by a run index of -1, the mark of a cell that has no run of its own yet.
    if (!cell || !parser_) return;
    parser_->TableCellAdded(&cell->runIndex, nullptr, &cell->objIndex);
}

bool tInboundTable::AddCell(int32_t runIndex, tCellFormat format, tColumnWidth width) {
    if (newRowPending_ && curRow_ + 1 >= int32_t(rows_.size()) && !GrowRows(curRow_ + 2)) return false;
    if (newRowPending_) {
        // EndRow does nothing before the first row, so that row is set up here. For later rows
        // EndRow finishes the current one, moves on and clears newRowPending_. After
        // GetCellDefaults the pending row has already begun and this block is skipped.
        if (curRow_ < 0) {
            curRow_ = 0;
            curCol_ = 0;
            rowCount_ = std::max(rowCount_, 1);
            newRowPending_ = false;
        } else if (!EndRow(false)) {
            return false;
        }
    }
    tInboundRow* row = RowAt(curRow_, "Inbound Table: Out of memory allocating row (%d)");
    if (!row) return false;
    // Slots that row spans from above have taken are passed over, so a cell after a spanned column
    // 0 lands in column 1.
    const int32_t col = row->NextFree();
    format.Colspan = int16_t(std::clamp<int32_t>(format.Colspan, 1, tInboundTableStack::kMaxColspan));
    format.Rowspan = int16_t(std::clamp<int32_t>(format.Rowspan, 1, tInboundTableStack::kMaxRowspan));
    if (!GrowColumns(col + format.Colspan)) return false;
    // Has to run before colCount_ is raised, as it needs the old width. In row 4, going from 3 to
    // 5 columns adds 4 * 2 = 8 slots for the rows already above.
    if (col + format.Colspan > colCount_) lateSlots_ += int64_t(curRow_) * (col + format.Colspan - colCount_);
    colCount_ = std::max(colCount_, col + format.Colspan);
    // Only a cell of a single column says anything about one column's width. Pixels win over
    // percentages: a column at 200 thousandths that meets a 50 pixel cell becomes 50 pixels and 0
    // thousandths, and a later percentage no longer changes it.
    if (format.Colspan == 1) {
        tColumnWidth& cw = widths_[size_t(col)];
        if (width.widthPx > 0 || cw.widthPx > 0) {
            cw.widthPx = std::max(cw.widthPx, width.widthPx);
            cw.widthPct = 0;
        } else {
            cw.widthPct = std::max(cw.widthPct, width.widthPct);
        }
    }
    tInboundCell* cell = row->SetCell(runIndex, format, col);
    if (!cell) {
        TLOG(0, "Inbound table: Out of memory allocating cell");
        return false;
    }
    for (int32_t k = 1; k < format.Colspan; ++k) {
        // A slot already filled belongs to a row span from above, so the new cell is cut short in
        // front of it. With slot 2 taken, a colspan of 4 from slot 0 becomes 2. The local format
        // is cut too, because the row span loop below reads it and would otherwise overwrite the
        // other span's cells.
        if (row->Cell(col + k)) {
            TLOG(2, "Inbound Table: cell (%d,%d) colspan %d breaches prior rowspan at cell %d", int(curRow_),
                 int(col), int(format.Colspan), int(col + k));
            cell->Colspan = int16_t(k);
            format.Colspan = int16_t(k);
            Error();
            break;
        }
        // Each further slot under the colspan gets a cell with run index -1 and the MergeLeft
        // flag, so that NextFree and later cells pass over it.
        if (!row->SetCell(-1, tCellFormat{MergeLeft, 0, 1}, col + k)) {
            TLOG(0, "Inbound table: Out of memory allocating cell");
            return false;
        }
    }
    if (format.Rowspan > 1) {
        // One past the last row covered: row 2 with rowspan 3 gives 5, so rows 3 and 4 get span
        // cells. rowCount_ rises at once, and CloseRows later ends such rows even when no further
        // row starts.
        const int32_t last = curRow_ + format.Rowspan;
        // Growing rows_ moves only the pointers to the rows, so row is still valid when it is read
        // at the end.
        if (!GrowRows(last)) return false;
        rowCount_ = std::max(rowCount_, last);
        for (int32_t r = curRow_ + 1; r < last; ++r) {
            tInboundRow* below = RowAt(r, "Out of memory allocating rowspan row %d");
            if (!below) return false;
            // Reserves the column in the row below before that row begins. Of the flags set here
            // only MergeUp and MergeLeft last, as NormalizeRow clears the others and sets them
            // anew.
            if (!below->SetCell(-1, tCellFormat{uint16_t(col == 0 ? 0x11 : MergeUp), 1, 0}, col)) return false;
            for (int32_t k = 1; k < format.Colspan; ++k)
                if (!below->SetCell(-1, tCellFormat{0x03, 0, 0}, col + k)) return false;
        }
    }
    curCol_ = row->NextFree();
    return true;
}

bool tInboundTable::EndRow(bool advance) {
    // Ends the current row in up to three steps: partners for span cells, repair of missing
    // columns, and the move to the next row. Despite its name, advance only permits the repair;
    // the move depends on newRowPending_ alone.
    if (curRow_ < 0) return true;
    if (rows_.empty() || curRow_ >= rowCount_) return false;
    tInboundRow* row = size_t(curRow_) < rows_.size() ? rows_[size_t(curRow_)].get() : nullptr;
    curCol_ = std::min(curCol_, colCount_);
    if (!row) {
        // Cells have been counted but there is no row to hold them, so the state does not fit
        // together and nothing is repaired.
        if (curCol_ > 0) return false;
        row = RowAt(curRow_, "Inbound table: Out of memory allocating row %d (stub)");
        if (!row) return false;
    }
    if (curCol_ >= row->Capacity()) curCol_ = std::max(0, row->Capacity() - 1);
    while (curCol_ > 0 && row->Cell(curCol_ - 1) && row->Cell(curCol_ - 1)->runIndex == -1) --curCol_;
    // Span cells and row-span cells right of the last own cell get their partner cells, in slot
    // order; an empty slot stops them, so the partner's cells stay in grid order.
    while (curCol_ < row->Count()) {
        tInboundCell* c = row->Cell(curCol_);
        if (!c) break;
        if (c->runIndex == -1) GivePartner(c);
        ++curCol_;
    }
    // Runs only when the row is really over. While more cells may still come, columns without a
    // cell are not yet missing.
    if ((newRowPending_ || advance) && curCol_ < colCount_) {
        TLOG(2, "Inbound table %ld: row %d missing column(s) %d - %d", long(index), int(curRow_ + 1),
             int(curCol_ + 1), int(colCount_));
        Error();
        // The row's last own cell is widened over the missing columns when nothing stands in
        // between; otherwise the gaps get empty cells.
        tInboundCell* lastOwn = nullptr;
        int32_t lastOwnSlot = -1;
        // Looks left for the last cell that is neither part of a colspan nor of a row span from
        // above; only such a cell can be widened.
        for (int32_t s = curCol_ - 1; s >= 0; --s) {
            tInboundCell* c = row->Cell(s);
            if (c && !(c->Flags & (MergeUp | MergeLeft))) {
                lastOwn = c;
                lastOwnSlot = s;
                break;
            }
        }
        bool clear = true;
        for (int32_t s = curCol_; s < colCount_; ++s)
            if (row->Cell(s)) clear = false;
        // The cell must reach exactly up to the gap and cover one row, since widening a taller
        // cell would need slots in the rows below. Example: 5 columns, the last own cell at slot 1
        // with colspan 2, curCol_ 3. As 1 + 2 = 3 it is widened to 5 - 1 = 4, and slots 3 and 4
        // become MergeLeft cells.
        const bool widen = clear && lastOwn && lastOwn->Rowspan == 1 && lastOwnSlot + lastOwn->Colspan == curCol_;
        if (widen) lastOwn->Colspan = int16_t(colCount_ - lastOwnSlot);
        for (int32_t s = curCol_; s < colCount_; ++s) {
            tInboundCell* c = row->Cell(s);
            if (!c) {
                c = row->SetCell(-1, widen ? tCellFormat{MergeLeft, 0, 1} : tCellFormat{0, 1, 1}, s);
                if (!c) {
                    TLOG(0, "Inbound table: Out of memory allocating cell");
                    return false;
                }
            }
            // Covers the cells just made as well as span cells that were already there, from left
            // to right, so the partner receives them in column order.
            if (c->runIndex == -1) GivePartner(c);
        }
        curCol_ = colCount_;
    }
    // StartRow gets this far with nothing pending: the old row is completed, but the new one
    // begins only when its first cell or a request for defaults arrives.
    if (!newRowPending_) return true;
    // A row span may already have made the next row; rowCount_ is raised only if it has not.
    if (curRow_ + 1 >= rowCount_) {
        if (!GrowRows(curRow_ + 2)) return false;
        rowCount_ = curRow_ + 2;
    }
    ++curRow_;
    curCol_ = 0;
    tInboundRow* next = RowAt(curRow_, "Inbound table: Out of memory allocating row %d (stub)");
    newRowPending_ = false;
    if (!next) return false;
    // Span cells at the start of the new row get their partners before its first own cell. The
    // first empty slot stops the loop, as an own cell belongs there; span cells further right wait
    // for the end of the row.
    while (curCol_ < next->Count()) {
        tInboundCell* c = next->Cell(curCol_);
        if (!c) break;
        if (c->runIndex == -1) GivePartner(c);
        ++curCol_;
    }
    return true;
}

bool tInboundTable::StartRow(const tCellDefaults* defaults) {
    // If a row is already pending, only its defaults are replaced, so two row starts without a
    // cell between them make one row.
    if (!newRowPending_) {
        // A row past the cell limit is not begun: its cells join the row before.
        const int64_t limit = stack_ ? stack_->CellLimit() : tInboundTableStack::kDefaultCellLimit;
        // Tests the grid with one more row in it. On refusal newRowPending_ stays false, which is
        // what sends the following cells to the current row.
        if (curRow_ >= 0 && int64_t(std::max(rowCount_, curRow_ + 2)) * std::max(colCount_, 1) > limit) {
            Error();
            rowDefaults_ = defaults ? *defaults : tCellDefaults{};
            return false;
        }
        (void)EndRow(true);
    }
    rowDefaults_ = defaults ? *defaults : tCellDefaults{};
    newRowPending_ = true;
    return true;
}

void tInboundTable::CloseRows() {
    if (curRow_ < 0) return;
    // Walks through the rows that row spans reserved below the last one begun. If row 1 is the
    // last and holds a rowspan of 3, rowCount_ is 4 and two passes end at row 3. The loop
    // condition means that EndRow finds the next row counted already and adds none.
    while (curRow_ + 1 < rowCount_) {
        newRowPending_ = true;
        const int32_t before = curRow_;
        (void)EndRow(false);
        // EndRow can fail without moving; leaving here keeps the loop from running forever.
        if (curRow_ == before) break;
    }
    (void)EndRow(true);
}

// Rows without any cell go.
void tInboundTable::DropEmptyRows() {
    for (int32_t r = 0; r < rowCount_;) {
        const tInboundRow* row = Row(r);
        // A row crossed by a row span holds merge cells and so has a count above 0. It is never
        // dropped, and the Rowspan values above stay true.
        if (!row || row->Count() == 0) {
            if (row) {
                TLOG(2, "Table %ld normalization: deleting empty row %ld/%ld", long(index), long(r + 1),
                     long(rowCount_));
                Error();
            }
            // The next row slides into index r, so r is not advanced. The null rows go here too,
            // without being reported as an error.
            rows_.erase(rows_.begin() + r);
            --rowCount_;
            continue;
        }
        ++r;
    }
    if (rowCount_ <= 0) rowCount_ = 0;
}

// A row short of the table's columns (row r, its last cell before them at the end): the last cell
// is widened over the missing columns, or empty cells fill them. *skipFlags when the row has no
// cell to end it (its slot flags are left). False when a cell cannot be added.
bool tInboundTable::FillMissingColumns(tInboundRow* row, int32_t r, uint16_t rowBits, int32_t closingRunIndex,
                                       bool* skipFlags) {
    int32_t s = row->Count() - 1;
    while (s > 0 && (!row->Cell(s) || (row->Cell(s)->Flags & (MergeUp | MergeLeft)) == MergeLeft)) --s;
    tInboundCell* c = row->Cell(s);
    if (!c || (c->Flags & (MergeUp | MergeLeft)) == MergeLeft) {
        TLOG(2, "Inbound table %ld normalization: col count is off or all MergeLeft cells for row %d/%d",
             long(index), int(r + 1), int(rowCount_));
        Error();
        *skipFlags = true;
        // True lets the table go on: this row is left short, and the other rows are still
        // normalized.
        return true;
    }
    // The row's last cell is widened over the missing columns; a cell that also spans
    // rows below, or a row ending in a span from above, gets empty cells instead, so
    // that no span runs into a slot another cell holds.
    const bool widen = !(c->Flags & MergeUp) && c->Rowspan == 1;
    if (c->Flags & MergeUp)
        TLOG(2, "Inbound table %ld normalization: row %d ends in span, missing column(s) %d - %d",
             long(index), int(r + 1), int(s + 1), int(colCount_));
    else
        TLOG(2, "Inbound table %ld normalization: row %d missing column(s) %d - %d", long(index),
             int(r + 1), int(row->Count() + 1), int(colCount_));
    Error();
    // Example: 5 columns and the last cell at slot 2 give a colspan of 3, covering slots 2, 3 and
    // 4.
    if (widen) c->Colspan = int16_t(colCount_ - s);
    // New cells go in front of the next row's first cell, or at the closing run when this is the
    // last row.
    int32_t at = closingRunIndex;
    if (r + 1 < rowCount_)
        if (const tInboundCell* first = rows_[size_t(r + 1)]->Cell(0)) at = first->runIndex;
    std::vector<int32_t> added;
    for (int32_t m = colCount_ - 1; m > s; --m) {
        // Slots that hold a cell already keep it and are not sent as inserted.
        if (row->Cell(m)) continue;
        tCellFormat f = widen ? tCellFormat{uint16_t(MergeLeft | rowBits), 0, 1}
                              : tCellFormat{rowBits, 1, 1};
        // Set before the insertion, so that the partner gets the complete flags at once.
        if (m == colCount_ - 1) f.Flags |= kCellLastSlot;
        tInboundCell* cell = row->SetCell(at, f, m);
        if (!cell) return false;
        cell->objIndex = parser_->TableCellInserted(at, f);
        try {
            added.push_back(m);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // Put in from the right at one point, the new cells stand in column order.
    for (size_t i = 0; i < added.size(); ++i)
        row->Cell(added[added.size() - 1 - i])->runIndex = at + int32_t(i);
    return true;
}

// One row's cells: the missing columns filled, the row and slot flags set and every cell's format
// sent to the partner. False when the table cannot go on.
bool tInboundTable::NormalizeRow(int32_t r, int32_t closingRunIndex) {
    // Read without a null test: DropEmptyRows must have run first, as it removes the null rows.
    tInboundRow* row = rows_[size_t(r)].get();
    // Position flags depend on the final number of rows and columns, so earlier ones are cleared
    // and only the merge flags are kept.
    for (int32_t s = 0; s < row->Count(); ++s)
        if (tInboundCell* c = row->Cell(s)) c->Flags &= (MergeUp | MergeLeft);
    uint16_t rowBits = 0;
    if (r == 0) rowBits |= kCellFirstRow;
    if (r == rowCount_ - 1) rowBits |= kCellLastRow;
    // Counted from zero, so the second, fourth and further even-numbered rows carry the flag.
    if (r & 1) rowBits |= kCellOddRow;
    bool skipFlags = false;
    if (row->Count() < colCount_ && !FillMissingColumns(row, r, rowBits, closingRunIndex, &skipFlags)) return false;
    if (!skipFlags) {
        tInboundCell* first = row->Cell(0);
        if (first) first->Flags |= kCellFirstSlot;
        else {
            TLOG(2, "Table %ld normalization: missing first column in row %d/%d", long(index), int(r + 1),
                 int(rowCount_));
            Error();
        }
        tInboundCell* lastCell = row->Cell(colCount_ - 1);
        if (lastCell) lastCell->Flags |= kCellLastSlot;
        else
            TLOG(2, "Table %ld normalization: Last column is NULL in row %d/%d", long(index), int(r + 1),
                 int(rowCount_));
        for (int32_t s = 0; s < row->Count(); ++s)
            if (tInboundCell* c = row->Cell(s)) c->Flags |= rowBits;
    }
    for (int32_t s = 0; s < row->Count(); ++s) {
        tInboundCell* c = row->Cell(s);
        if (!c) continue;
        // Such a cell has no run in the partner, so there is nothing to update. It is logged and
        // the rest of the row goes on.
        if (c->runIndex < 0) {
            TLOG(2, "Table %ld normalization: -1 index cell %d/%d in row %d/%d", long(index), int(s + 1),
                 int(colCount_), int(r + 1), int(rowCount_));
            continue;
        }
        c->objIndex = parser_->TableCellUpdate(c->runIndex, c->objIndex, tCellFormat{c->Flags, c->Colspan, c->Rowspan});
    }
    return true;
}

// The column widths: pixels and percentages as given, percentages that leave no room for the other
// columns scaled down, and derived (negative) widths for the free columns. ratio the pixels per
// thousandth, pxTotal the pixel width of the columns (negative when derived). False when the
// widths cannot be kept.
bool tInboundTable::SettleColumnWidths(double& ratio, int32_t& pxTotal) {
    // A table of 500 pixels gives 0.5 pixels per thousandth; 0 means that no ratio is known yet.
    ratio = boxStyle.widthPx ? boxStyle.widthPx / 1000.0 : 0.0;
    pxTotal = 0;
    int32_t pctTotal = 0, pxCols = 0, pctCols = 0, freeCols = 0;
    if (!GrowColumns(colCount_)) return false;
    for (int32_t c = 0; c < colCount_; ++c) {
        tColumnWidth& w = widths_[size_t(c)];
        if (w.widthPx) {
            // Without a table width, the first column that has both measures supplies the ratio:
            // 120 pixels at 240 thousandths give 0.5. It must be read before widthPct is cleared
            // below.
            if (ratio == 0 && w.widthPct) ratio = double(w.widthPx) / w.widthPct;
            pxTotal += w.widthPx;
            w.widthPct = 0;
            ++pxCols;
        } else if (w.widthPct) {
            pctTotal += w.widthPct;
            ++pctCols;
        } else {
            ++freeCols;
        }
    }
    // Percentages that leave no room for the other columns are scaled down.
    const int32_t room = 1000 - freeCols - pxCols;
    if (pctTotal > room && pctTotal > 0) {
        int32_t total = 0;
        for (int32_t c = 0; c < colCount_; ++c) {
            tColumnWidth& w = widths_[size_t(c)];
            if (!w.widthPx && w.widthPct) {
                int32_t v = int32_t(int64_t(w.widthPct) * room / pctTotal);
                // A width rounded down to 0 would look like a free column in the pass below and
                // upset its count, so it becomes -1.
                if (v == 0) v = -1;
                w.widthPct = int16_t(v);
                total += std::abs(v);
            }
        }
        pctTotal = total;
    }
    // Free columns get derived (negative) widths.
    if (freeCols > 0) {
        const int32_t remainPx = std::max(0, int32_t(boxStyle.widthPx) - pxTotal);
        const int32_t remainPct = 1000 - pctTotal;
        int32_t seen = 0;
        // Visits the columns that still have no width, in order, and tells give which is the last,
        // so that this one can take the rounding remainder.
        auto freeCol = [&](auto&& give) {
            seen = 0;
            for (int32_t c = 0; c < colCount_; ++c) {
                tColumnWidth& w = widths_[size_t(c)];
                if (w.widthPx || w.widthPct) continue;
                ++seen;
                give(w, seen == freeCols);
            }
        };
        // Pixels and percentages cannot be converted here, so free columns get the average pixel
        // width. Columns of 100 and 50 and one free column give -75 and a total of -225, negative
        // because it is derived.
        if (pxCols > 0 && pctCols > 0 && ratio == 0) {
            const int32_t avg = pxTotal / pxCols;
            freeCol([&](tColumnWidth& w, bool) { w.widthPx = int16_t(-avg); });
            pxTotal = -(pxTotal + avg * freeCols);
        } else if (pxCols > 0) {
            int32_t share;
            // Example: a 500 pixel table, one column of 100 and three free ones. The share is
            // (1000 - 200) * 0.5 / 3 = 133. Two columns get -133 and the last gets -134, so the
            // sum is exactly 500.
            if (ratio != 0) share = int32_t((1000 - pctTotal - int32_t(pxTotal / ratio)) * ratio / freeCols);
            else if (boxStyle.widthPx) share = remainPx / freeCols;
            else share = pxTotal / pxCols;
            // A share of 0 would read as no width at all.
            if (share == 0) share = 1;
            const bool fill = boxStyle.widthPx > pxTotal + share * (freeCols - 1);
            int32_t given = pxTotal;
            freeCol([&](tColumnWidth& w, bool last) {
                if (!last) {
                    w.widthPx = int16_t(-share);
                    given += share;
                } else if (boxStyle.widthPx && int32_t(boxStyle.widthPx) > pxTotal && fill) {
                    w.widthPx = int16_t(-(int32_t(boxStyle.widthPx) - given));
                    given = boxStyle.widthPx;
                } else {
                    w.widthPx = int16_t(-share);
                    given += share;
                }
            });
            // Positive only when the columns add up to the table's own width; otherwise the
            // negative sign tells Normalize that the total is derived.
            pxTotal = (boxStyle.widthPx && int32_t(boxStyle.widthPx) == given) ? given : -given;
        } else if (pctCols > 0) {
            // With 400 thousandths used and 7 free columns the share is 600 / 7 = 85, and the last
            // takes 600 - 510 = 90.
            const int32_t share = remainPct / freeCols;
            freeCol([&](tColumnWidth& w, bool last) {
                w.widthPct = int16_t(-(last ? remainPct - share * (freeCols - 1) : share));
            });
        } else if (colCount_ == 1) {
            widths_[0].widthPct = 1000;
        } else {
            // No column has a width: three columns get -333, -333 and -334.
            const int32_t share = 1000 / colCount_;
            freeCol([&](tColumnWidth& w, bool last) {
                w.widthPct = int16_t(-(last ? 1000 - share * (colCount_ - 1) : share));
            });
        }
    }
    return true;
}

void tInboundTable::Normalize(int32_t closingRunIndex) {
    if (!parser_) return;
    // The order matters. Closing completes the rows and the column count, dropping settles which
    // row is first and last, and only then can flags and missing columns be worked out.
    CloseRows();
    DropEmptyRows();
    // Rows from the last to the first, so that inserted cells never move runs still to come.
    for (int32_t r = rowCount_ - 1; r >= 0; --r) {
        // Stopping here or on a failed row returns before TableUpdate, so the parser gets no final
        // size for this table.
        if (!Progress()) return;
        if (!NormalizeRow(r, closingRunIndex)) return;
    }
    double ratio = 0;
    int32_t pxTotal = 0;
    if (!SettleColumnWidths(ratio, pxTotal)) return;
    // The table's width.
    tColumnWidth width{int16_t(boxStyle.widthPx), int16_t(boxStyle.widthPct)};
    // Without a width of its own the table gets a derived, negative one: -1000 thousandths when
    // percentages cannot be turned into pixels, otherwise the pixel total of the columns.
    if (!boxStyle.widthPx && !boxStyle.widthPct) {
        bool anyPct = false;
        for (int32_t c = 0; c < colCount_; ++c) anyPct |= widths_[size_t(c)].widthPct != 0;
        if (anyPct && ratio == 0) width.widthPct = -1000;
        else width.widthPx = int16_t(-std::abs(pxTotal));
    } else if (boxStyle.widthPx && !boxStyle.widthPct && pxTotal < 0) {
        // The columns do not add up to the width given for the table, so their derived total is
        // reported instead.
        width.widthPx = int16_t(pxTotal);
    }
    if (parser_->LogWanted(4)) LogGrid(width);
    if (!Progress()) return;
    (void)parser_->TableUpdate(index, rowCount_, colCount_, width, Caption(), widths_.data());
}

// ---- the stack ----

void tInboundTableStack::Destroy() {
    tables_.clear();
    error_ = false;
}

bool tInboundTableStack::Push(int32_t index, const tHTMLStyle* style, const tHTMLBoxStyle* box,
                              int32_t expectedColumns) {
    if (!parser_) return false;
    // The table is built completely before it goes on the stack; on failure it is freed and the
    // stack stays as it was. Init keeps a plain pointer to this stack, which must therefore
    // outlive its tables.
    std::unique_ptr<tInboundTable> t(new (std::nothrow) tInboundTable);
    if (!t || !t->Init(parser_, this, index, style, box, expectedColumns)) return false;
    try {
        tables_.push_back(std::move(t));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void tInboundTableStack::Pop(tHTMLStyle* out) {
    if (!tables_.empty()) tables_.pop_back();
    // Goes back to the style of the enclosing table, or after the outermost one to the style
    // GetStyle saved. Popping an empty stack is allowed and gives the saved style too.
    if (out) *out = tables_.empty() ? savedStyle_ : tables_.back()->style;
}

void tInboundTableStack::GetStyle(tHTMLStyle* out, tHTMLStyle* current) {
    if (!tables_.empty()) {
        if (out) *out = tables_.back()->style;
        return;
    }
    // Outside any table the caller's current style is remembered, and Pop hands it back. For that,
    // this call has to come before the outermost table is pushed.
    if (current) savedStyle_ = *current;
    if (out) *out = savedStyle_;
}

void tInboundTableStack::GetBoxStyle(tHTMLBoxStyle* out, const tHTMLBoxStyle& fallback) const {
    *out = tables_.empty() ? fallback : tables_.back()->boxStyle;
}

tHTMLBoxStyle* tInboundTableStack::GetTableBoxStyle(int32_t* index) {
    if (tables_.empty()) return nullptr;
    if (index) *index = tables_.back()->index;
    // Points into the innermost table itself, so changes reach Normalize, and the pointer is good
    // only until that table is popped.
    return &tables_.back()->boxStyle;
}

bool tInboundTableStack::SetCaption(const char* text, uint32_t length) {
    return !tables_.empty() && tables_.back()->SetCaption(text, length);
}

void tInboundTableStack::AddColumns(tColumnWidth width, const tCellDefaults& defaults, int32_t count) {
    if (!tables_.empty()) tables_.back()->AddColumns(width, defaults, count);
}

bool tInboundTableStack::StartRow(const tCellDefaults* defaults) {
    return !tables_.empty() && tables_.back()->StartRow(defaults);
}

// False when no table is open, whereas an open table with no row begun yet gives true.
bool tInboundTableStack::EndRow(bool advance) { return !tables_.empty() && tables_.back()->EndRow(advance); }

bool tInboundTableStack::GetCellDefaults(tHTMLStyle* style, tHTMLBoxStyle* box) {
    return !tables_.empty() && tables_.back()->GetCellDefaults(style, box);
}

// 0 stands both for the first column and for no open table.
int32_t tInboundTableStack::CurrentColumn() const { return tables_.empty() ? 0 : tables_.back()->CurrentColumn(); }

bool tInboundTableStack::CellFits(int32_t colSpan, int32_t rowSpan) const {
    return !tables_.empty() && tables_.back()->CellFits(colSpan, rowSpan);
}

bool tInboundTableStack::AddCell(int32_t runIndex, tCellFormat format, tColumnWidth width) {
    return !tables_.empty() && tables_.back()->AddCell(runIndex, format, width);
}

void tInboundTableStack::CloseRows() {
    if (!tables_.empty()) tables_.back()->CloseRows();
}

void tInboundTableStack::Normalize(int32_t closingRunIndex) {
    // Works on the innermost table only and leaves it on the stack; removing it takes a separate
    // Pop.
    if (!tables_.empty()) tables_.back()->Normalize(closingRunIndex);
}
