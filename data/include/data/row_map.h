// Row maps: the visible rows of a listing in display order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/record_store.h"
#include "data/view_filter.h"
#include "zp/zp_task.h"

// The visible rows of a listing in display order: each display row names the listing row it shows,
// with a level (0 top level) and a state (0 plain, 1 collapsed header, 2 expanded header, 4 hidden).
struct RowMapRow {
    int32_t row;
    int8_t level;
    int8_t state;
};

class CRowMap {
public:
    CRowMap() = default;
    virtual ~CRowMap() = default;
    CRowMap(const CRowMap&) = delete;
    CRowMap& operator=(const CRowMap&) = delete;

    virtual void Notify(int32_t) {}
    // Whether the map shows the listing row; the plain map shows every present row.
    virtual bool IncludeItem(int32_t row);
    // Compares two listing rows in the map's order: negative, 0 or positive.
    virtual int32_t CompareRows(int32_t a, int32_t b);

    // Maps the store (null: none) and empties the map.
    bool AttachStore(CRecordDataStore* store);
    CRecordDataStore* Store() const { return fStore; }
    // Rows of every present, included listing row, sorted.
    void Rebuild();
    // Rows of every present, included listing row: grouped by the cells of groupColumn (-1: no
    // groups; a group of several rows shows as a header, its first row in sort order, at level 0
    // and its members at level 1), sorted on sortKey (a column, top bit for descending; text cells
    // by the locale's collation), ties in listing order. Headers start collapsed when asked. 0, or
    // 1002 when memory ran out (the rows are then empty).
    int32_t Build(int32_t sortKey, int32_t groupColumn, bool collapsed);
    // Puts the listing row at its sorted place; false for a row outside the store or already shown.
    bool InsertRow(int32_t row);
    // The display position of the listing row; -1 when it is not shown.
    int32_t FindRow(int32_t row) const;
    bool RemovePosition(int32_t position);
    // The listing row at a display row; -1 when none. The lookup is remembered.
    int32_t RowAt(int32_t display);
    bool RowInfoAt(int32_t display, RowMapRow* out, bool countHidden = false);
    int32_t RowCount() const { return static_cast<int32_t>(fRows.size()); }
    int32_t TopLevelCount() const;
    // Display row of a server index and server index of a display row; -1 when none.
    int32_t DisplayOfServerIndex(int32_t index) const;
    int32_t ServerIndexOfDisplay(int32_t display) const;
    int32_t LastDisplay() const { return fLastDisplay; }
    int32_t LastPosition() const { return fLastPosition; }
    // Sets the state (1 or 2) of the row of a server index whose state is neither 0 nor 4: 1, else 0.
    int32_t SetRowState(int32_t index, int32_t state);

    int32_t SortKey = 0x7FFFFFFF;  // a list field id, top bit descending; none: listing order

protected:
    CRecordDataStore* fStore = nullptr;
    std::vector<RowMapRow> fRows;
    int32_t fHiddenRows = 0;  // rows of state 4
    int32_t fLastDisplay = -1;
    int32_t fLastPosition = -1;
};

// The row map of a session's view of a listing: it holds its own filter, which decides the rows
// and their order.
class CInetRowMap : public CRowMap {
public:
    CInetRowMap();
    ~CInetRowMap() override;
    bool IncludeItem(int32_t row) override;
    // Copies the filter in without rebuilding.
    void SetFilter(const ViewFilter* filter);
    // Installs a filter: the window is taken over at once; when nothing else differs the map stays,
    // else it is copied and the map rebuilt. True when the map was rebuilt.
    bool UpdateFilter(const ViewFilter* filter);
    void GetFilter(ViewFilter* out) const {
        if (out) out->CopyFrom(fFilter);
    }
    const ViewFilter& Filter() const { return fFilter; }
    // Filters, groups and sorts the rows on a worker thread of the "Disk IO" pool while the calling
    // task waits holding the map's semaphore (inline when no pool runs or no task is scheduling).
    // The caller keeps the listing still meanwhile (its connection's busy count raised).
    void Rebuild();
    // The worker's part of Rebuild: touches only the map, its store and its filter.
    void FilterAndSort();
    // Rebuilds done on a worker thread (for callers that check the hand-off).
    uint32_t WorkerRebuilds() const { return fWorkerRebuilds; }

private:
    void TakeSortKey();
    // The map's semaphore (one unit): taken around a rebuild, so tasks never see half-built rows.
    bool Acquire();
    void Release();
    ViewFilter fFilter;
    ZPSemaphore* fSemaphore = nullptr;
    bool fHeld = false;
    uint32_t fWorkerRebuilds = 0;
};

// Compares two items' cells on a column by the kinds of both cells: numbers (kinds 6, 7, 14, 119,
// 120) by value, texts (kinds 0, 80, 100, 130) by the locale's collation, other values by their
// bytes; a number sorts before a text and a text before other bytes, an absent cell first. Column
// ids are field ids.
int32_t CompareCells(const MLItem* a, const MLItem* b, int32_t column);

// The listing's order of two rows on a list column: 27 (name and object type) by name without
// regard to case, then by type; other columns on the list field of that number. Empty rows first.
int32_t CompareListRows(const CRecordDataStore* store, int32_t a, int32_t b, int32_t column);
constexpr int32_t kColumnNameAndObjType = 27;

// Compares two items on a list field: numbers (kinds 6, 7, 14) numerically, other values by their
// bytes. An absent value sorts first.
int32_t CompareItemsOnField(const MLItem* a, const MLItem* b, int32_t fieldID);
