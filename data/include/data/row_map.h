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

class CMGConnObject;

// The row map of a session's view of a listing: it holds its own filter, which decides the rows
// and their order, walks the rows a reader sees (members of collapsed groups skipped), keeps
// groups whole while single items come and go, and serialises every task that reaches it through
// its semaphore (one unit).
class CInetRowMap : public CRowMap {
public:
    CInetRowMap();
    ~CInetRowMap() override;
    bool IncludeItem(int32_t row) override;

    // Maps the store (null: none) under the semaphore, making the semaphore first when there is
    // none; false when it cannot be made or taken.
    bool AttachStore(CRecordDataStore* store);
    // The same without making a semaphore.
    bool ChangeStore(CRecordDataStore* store);

    // Copies the filter in (null resets it) without rebuilding.
    void SetFilter(const ViewFilter* filter);
    // Installs a filter: the window is taken over at once; when only the collapse flag differs,
    // every header follows it without a rebuild; otherwise the filter is copied and the map
    // rebuilt. True when the map was rebuilt; false otherwise, also for a null filter or when
    // the semaphore cannot be taken.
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

    // Puts one listing row (an item) at its sorted place, into its group when the map groups:
    // before the group's header it becomes the header, after it a member of the then expanded
    // group. True when inserted or when the item already heads a group; false without a store,
    // for an item outside it, for an item already a member, or when the semaphore is gone.
    bool InsertItem(int32_t item);
    // Removes a display row, keeping its group consistent (a member takes over a removed header;
    // a header that loses its only member becomes plain). RemoveRowLocked takes the semaphore.
    bool RemoveRowLocked(int32_t row);
    bool RemoveRowKeepGroups(int32_t row);
    // Collapses or expands the group headed by an item: 1 when the header changed, else 0.
    int32_t CollapseItem(int32_t item);
    int32_t ExpandItem(int32_t item);
    // Every header collapsed or expanded; the filter's collapse flag follows. Without force,
    // nothing happens when the flag already says so. 0 when the semaphore cannot be taken.
    int32_t CollapseAll(bool force);
    int32_t ExpandAll(bool force);

    // The item of a display row (-1 none), the display row of an item (-1 none).
    int32_t GetRowItemLocked(int32_t row);
    int32_t FindItemRowLocked(int32_t item);
    // The visible row v (counting only what a reader sees); with write the row takes the
    // record's level and state, else the record receives the row. Rows whose items no longer
    // pass the filter are dropped on the way.
    bool GetVisibleRowLocked(int32_t v, RowMapRow* record, bool write);
    // The item of visible row v, or -1; the row into record when given.
    int32_t GetVisibleItem(int32_t v, RowMapRow* record);
    // The display row of the n-th top-level row that is not hidden, or -1.
    int32_t TopLevelRow(int32_t n);
    // Group headers before a display row, minus one; -1 for a row out of range.
    int32_t CountHeadersBefore(int32_t row);
    // Visible rows, and visible rows at level 0; cached until the rows change (the cache, too, is
    // read under the semaphore). -1 when the semaphore cannot be taken.
    int32_t GetVisibleCount();
    int32_t GetVisibleTopLevelCount();

    // A connection wait of the link: gives the processor to the other tasks once.
    static void YieldCallback();
    // The same with the connection's replies held back meanwhile (its busy count raised);
    // answers 0x8000.
    static int32_t ConnWaitCallback(CMGConnObject* conn);

private:
    // One unit of the map's semaphore for a scope; ok() false when it could not be taken. Whether
    // the unit is held belongs to the taker (on its own stack), never to the map: another task
    // that waits meanwhile must not be able to clear it.
    class Lock {
    public:
        explicit Lock(ZPSemaphore* semaphore);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        bool ok() const { return fOk; }

    private:
        ZPSemaphore* fSemaphore;
        bool fHeld = false;
        bool fOk = false;
    };
    struct Position {
        int32_t visible = -1;
        int32_t row = -1;
    };

    void TakeSortKey();
    void SetStoreUnlocked(CRecordDataStore* store);
    void ClearCounts() { fVisibleCount = fTopLevelCount = -1; }
    void ClearPositionsFrom(int32_t row);
    bool GetVisibleRow(int32_t v, RowMapRow* record, bool write);
    int32_t CountVisible(bool topLevelOnly);
    int32_t SetItemState(int32_t item, int8_t state);
    int32_t SetAllStates(bool collapse, bool force);
    void DropRefusedGroups();
    bool InsertUnlocked(int32_t item);

    ViewFilter fFilter;
    Position fPosA, fPosB;
    int32_t fVisibleCount = -1;
    int32_t fTopLevelCount = -1;
    ZPSemaphore* fSemaphore = nullptr;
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
