// The session's row map: its semaphore, the visible-row walk with its two remembered positions
// and cached counts, incremental upkeep that keeps groups whole, collapse and expand, and the
// connection wait callbacks.
#include <algorithm>
#include <vector>

#include "data/data_hooks.h"
#include "data/row_map.h"
#include "row_map_cells.h"
#include "zp/zp_task.h"

// ---- the semaphore --------------------------------------------------------------------------------

CInetRowMap::Lock::Lock(ZPSemaphore* semaphore) : fSemaphore(semaphore) {
    // Free units are taken at once, also outside a scheduled task; a task waits for a held one.
    if (fSemaphore && ZPTaskAcqSemaphore(fSemaphore, 1, true)) fHeld = fOk = true;
}

CInetRowMap::Lock::~Lock() {
    if (fHeld) ZPTaskRelSemaphore(fSemaphore, 1);
}

CInetRowMap::CInetRowMap() { AttachStore(nullptr); }

CInetRowMap::~CInetRowMap() {
    if (fSemaphore) {
        // Waits for a task that is inside the map; waiters behind us are woken with a failure.
        ZPTaskAcqSemaphore(fSemaphore, 1, true);
        ZPTaskDisposeSemaphore(&fSemaphore);
    }
    fFilter.Reset();
}

// ---- store and filter -------------------------------------------------------------------------

void CInetRowMap::SetStoreUnlocked(CRecordDataStore* store) {
    fStore = store;
    fRows.clear();
    fHiddenRows = 0;
    fLastDisplay = fLastPosition = -1;
    fPosA = fPosB = Position{};
    ClearCounts();
}

bool CInetRowMap::AttachStore(CRecordDataStore* store) {
    if (!fSemaphore) fSemaphore = ZPTaskNewSemaphore(1);
    if (!fSemaphore) return false;
    Lock lock(fSemaphore);
    if (!lock.ok()) return false;
    SetStoreUnlocked(store);
    return true;
}

bool CInetRowMap::ChangeStore(CRecordDataStore* store) {
    if (!fSemaphore) {
        SetStoreUnlocked(store);
        return true;
    }
    Lock lock(fSemaphore);
    if (!lock.ok()) return false;
    SetStoreUnlocked(store);
    return true;
}

void CInetRowMap::SetFilter(const ViewFilter* filter) {
    Lock lock(fSemaphore);
    if (!lock.ok()) return;
    if (filter) fFilter.CopyFrom(*filter);
    else fFilter.Reset();
    TakeSortKey();
    ClearCounts();
}

bool CInetRowMap::UpdateFilter(const ViewFilter* filter) {
    if (!filter) return false;
    {
        Lock lock(fSemaphore);
        if (!lock.ok()) return false;
        ClearCounts();
        const uint16_t collapsed = ViewFilter::kCollapsed;
        bool collapseChanged = ((filter->ShowFlags ^ fFilter.ShowFlags) & collapsed) != 0;
        if (collapseChanged) fFilter.ShowFlags = uint16_t(fFilter.ShowFlags ^ collapsed);
        constexpr uint16_t kWindowBits = ViewFilter::kWindow | ViewFilter::kTopLevelWindow;
        fFilter.ShowFlags = uint16_t((fFilter.ShowFlags & ~kWindowBits) | (filter->ShowFlags & kWindowBits));
        fFilter.First = filter->First;
        fFilter.Last = filter->Last;
        fFilter.Position = filter->Position;
        if (fFilter.Equals(*filter)) {
            // Only the window or the collapse state differed: the rows stay, the headers follow.
            if (collapseChanged) SetAllStates((fFilter.ShowFlags & collapsed) != 0, true);
            return false;
        }
        fFilter.CopyFrom(*filter);
        TakeSortKey();
    }
    Rebuild();
    return true;
}

// ---- positions and counts -----------------------------------------------------------------------

void CInetRowMap::ClearPositionsFrom(int32_t row) {
    if (fPosA.row >= row) fPosA = Position{};
    if (fPosB.row >= row) fPosB = Position{};
    fLastDisplay = fLastPosition = -1;
}

bool CInetRowMap::GetVisibleRow(int32_t v, RowMapRow* record, bool write) {
    if (v < 0) return false;
    auto access = [&](int32_t j) {
        if (j < 0 || j >= RowCount()) return false;
        RowMapRow& r = fRows[size_t(j)];
        if (write) {
            if (record && (r.level != record->level || r.state != record->state)) {
                r.level = record->level;
                r.state = record->state;
                ClearCounts();
            }
        } else if (record) {
            *record = r;
        }
        return true;
    };
    auto remembered = [&](Position& p) {
        if (p.visible != v) return false;
        if (access(p.row)) {
            fLastDisplay = v;
            fLastPosition = p.row;
            return true;
        }
        p = Position{};
        return false;
    };
    if (remembered(fPosA) || remembered(fPosB)) return true;
    // Start after the nearest remembered position below v.
    Position start;
    if (fPosA.visible >= 0 && fPosA.visible < v && fPosA.row < RowCount()) start = fPosA;
    else if (fPosB.visible >= 0 && fPosB.visible < v && fPosB.row < RowCount()) start = fPosB;
    int32_t j = 0, counter = -1, skipLevel = 0;
    bool skipping = false;
    if (start.visible >= 0) {
        j = start.row + 1;
        counter = start.visible;
        const RowMapRow& s = fRows[size_t(start.row)];
        if (s.state == 1) {
            skipping = true;
            skipLevel = s.level + 1;
        }
    }
    while (j < RowCount()) {
        const RowMapRow r = fRows[size_t(j)];
        if (!IncludeItem(r.row)) {
            // The item stopped passing the filter without its change reaching the map.
            RemoveRowKeepGroups(j);
            continue;
        }
        bool counts;
        if (!skipping) {
            counts = r.state != 4 || write;
            if (r.state == 1) {
                skipping = true;
                skipLevel = r.level + 1;
            }
        } else if (r.level >= skipLevel) {
            counts = false;  // a member of the collapsed group
        } else if (r.state == 4 && !write) {
            counts = false;  // hidden: neither counts nor ends the skipping
        } else {
            counts = true;
            if (r.state == 1) skipLevel = r.level + 1;
            else skipping = false;
        }
        if (counts && ++counter == v) {
            fPosB = fPosA;
            fPosA = Position{v, j};
            fLastDisplay = v;
            fLastPosition = j;
            return access(j);
        }
        j++;
    }
    return false;
}

int32_t CInetRowMap::CountVisible(bool topLevelOnly) {
    Position a = fPosA, b = fPosB;
    int32_t rowsBefore = RowCount();
    fPosA = fPosB = Position{};
    int32_t n = 0;
    RowMapRow r{};
    for (int32_t v = 0; GetVisibleRow(v, &r, false); v++)
        if (!topLevelOnly || r.level == 0) n++;
    // Rows the walk dropped may have moved the remembered rows: keep them only when none went.
    if (RowCount() == rowsBefore) {
        fPosA = a;
        fPosB = b;
    } else {
        fPosA = fPosB = Position{};
    }
    return n;
}

// The cached answers too are read under the semaphore: a rebuild on a worker clears them while
// it runs, and an answer from before it would count rows that are being replaced.
int32_t CInetRowMap::GetVisibleCount() {
    Lock lock(fSemaphore);
    if (!lock.ok()) return -1;
    if (fVisibleCount < 0) fVisibleCount = CountVisible(false);
    return fVisibleCount;
}

int32_t CInetRowMap::GetVisibleTopLevelCount() {
    Lock lock(fSemaphore);
    if (!lock.ok()) return -1;
    if (fTopLevelCount < 0) fTopLevelCount = CountVisible(true);
    return fTopLevelCount;
}

bool CInetRowMap::GetVisibleRowLocked(int32_t v, RowMapRow* record, bool write) {
    Lock lock(fSemaphore);
    return lock.ok() && GetVisibleRow(v, record, write);
}

int32_t CInetRowMap::GetVisibleItem(int32_t v, RowMapRow* record) {
    Lock lock(fSemaphore);
    if (!lock.ok()) return -1;
    RowMapRow r{};
    if (!GetVisibleRow(v, &r, false)) return -1;
    if (record) *record = r;
    return r.row;
}

int32_t CInetRowMap::TopLevelRow(int32_t n) {
    Lock lock(fSemaphore);
    if (!lock.ok() || n < 0) return -1;
    int32_t seen = -1;
    for (int32_t j = 0; j < RowCount(); j++) {
        const RowMapRow& r = fRows[size_t(j)];
        if (r.level == 0 && r.state != 4 && ++seen == n) return j;
    }
    return -1;
}

int32_t CInetRowMap::CountHeadersBefore(int32_t row) {
    Lock lock(fSemaphore);
    if (!lock.ok() || row < 0 || row >= RowCount()) return -1;
    int32_t headers = 0;
    for (int32_t j = 0; j < row; j++) headers += fRows[size_t(j)].state == 1 || fRows[size_t(j)].state == 2;
    return headers - 1;
}

int32_t CInetRowMap::GetRowItemLocked(int32_t row) {
    Lock lock(fSemaphore);
    if (!lock.ok() || row < 0 || row >= RowCount()) return -1;
    return fRows[size_t(row)].row;
}

int32_t CInetRowMap::FindItemRowLocked(int32_t item) {
    Lock lock(fSemaphore);
    return lock.ok() ? FindRow(item) : -1;
}

// ---- collapse and expand ------------------------------------------------------------------------

int32_t CInetRowMap::SetItemState(int32_t item, int8_t state) {
    Lock lock(fSemaphore);
    if (!lock.ok()) return 0;
    int32_t j = FindRow(item);
    if (j < 0) return 0;
    RowMapRow& r = fRows[size_t(j)];
    if (r.state == 0 || r.state == 4) return 0;
    r.state = state;
    fVisibleCount = -1;
    return 1;
}

int32_t CInetRowMap::CollapseItem(int32_t item) { return SetItemState(item, 1); }
int32_t CInetRowMap::ExpandItem(int32_t item) { return SetItemState(item, 2); }

int32_t CInetRowMap::SetAllStates(bool collapse, bool force) {
    bool flagged = (fFilter.ShowFlags & ViewFilter::kCollapsed) != 0;
    if (!force && flagged == collapse) return 1;
    const int8_t state = collapse ? 1 : 2;
    for (RowMapRow& r : fRows) {
        if (r.state == 0 || r.state == 4 || r.state == state) continue;
        r.state = state;
        fVisibleCount = -1;
    }
    if (flagged != collapse) fFilter.ShowFlags = uint16_t(fFilter.ShowFlags ^ ViewFilter::kCollapsed);
    return 1;
}

// The flag is looked at under the semaphore too: a rebuild on a worker applies it meanwhile.
int32_t CInetRowMap::CollapseAll(bool force) {
    Lock lock(fSemaphore);
    return lock.ok() ? SetAllStates(true, force) : 0;
}

int32_t CInetRowMap::ExpandAll(bool force) {
    Lock lock(fSemaphore);
    return lock.ok() ? SetAllStates(false, force) : 0;
}

// ---- incremental upkeep -----------------------------------------------------------------------

bool CInetRowMap::RemoveRowLocked(int32_t row) {
    Lock lock(fSemaphore);
    return lock.ok() && RemoveRowKeepGroups(row);
}

bool CInetRowMap::RemoveRowKeepGroups(int32_t row) {
    const int32_t n = RowCount();
    if (row < 0 || row >= n) return false;
    ClearCounts();
    const int8_t state = fRows[size_t(row)].state, level = fRows[size_t(row)].level;
    const bool header = state == 1 || state == 2;
    if (header && row + 1 < n && fRows[size_t(row) + 1].level > level) {
        // The first member heads what is left of the group, or stands alone when it was the only one.
        RowMapRow& next = fRows[size_t(row) + 1];
        bool moreMembers = row + 2 < n && fRows[size_t(row) + 2].level == next.level;
        next.state = moreMembers ? state : 0;
        next.level = level;
    } else if (state == 0 && row > 0 && level > 0) {
        RowMapRow& before = fRows[size_t(row) - 1];
        bool firstMember = before.state == 1 || before.state == 2;
        bool lastMember = row + 1 >= n || fRows[size_t(row) + 1].level != level;
        // A header whose only member goes is a plain row from now on.
        if (firstMember && lastMember) before.state = 0;
    }
    ClearPositionsFrom(row);
    if (state == 4 && fHiddenRows > 0) fHiddenRows--;
    fRows.erase(fRows.begin() + row);
    return true;
}

bool CInetRowMap::InsertItem(int32_t item) {
    if (!fStore || item < 0 || item >= fStore->RowCount()) return false;
    Lock lock(fSemaphore);
    if (!lock.ok()) return false;
    return InsertUnlocked(item);
}

bool CInetRowMap::InsertUnlocked(int32_t item) {
    const MLItem* it = fStore->GetItem(item);
    if (!it) return false;
    // A row that is there already stays where it is (never shown twice): answered as found when
    // it is a top-level row, refused when it is a member.
    if (int32_t at = FindRow(item); at >= 0) return fRows[size_t(at)].level == 0;
    TakeSortKey();
    const int32_t group = fFilter.GroupColumn, column = SortKey & 0x7FFFFFFF;
    rowmap::CellOrder order;
    // The build's order: the sort cell (collated), descending when asked, ties in listing order.
    auto compare = [&](int32_t a, int32_t b) {
        int32_t c = 0;
        if (column != 0x7FFFFFFF) {
            const MLItem *x = fStore->GetItem(a), *y = fStore->GetItem(b);
            if (x && y) c = order.Compare(x, y, column);
            if (SortKey < 0) c = -c;
        }
        if (c) return c;
        return a < b ? -1 : a > b ? 1 : 0;
    };
    auto placed = [&](int32_t at) {
        ClearCounts();
        ClearPositionsFrom(at);
        return true;
    };
    const int32_t n = RowCount();
    int32_t plainAt = 0;
    for (int32_t j = 0; j < n; j++) {
        const RowMapRow r = fRows[size_t(j)];
        if (r.level != 0) {
            if (plainAt == j) plainAt = j + 1;
            continue;
        }
        const MLItem* b = fStore->GetItem(r.row);
        if (group != -1 && !(b && rowmap::SameGroup(it, b, group))) {
            if (plainAt == j && compare(item, r.row) >= 0) plainAt = j + 1;
            continue;
        }
        // The item's group (or, without groups, the sorted run) starts here.
        int32_t k = j;
        while (compare(fRows[size_t(k)].row, item) <= 0) {
            if (++k >= n) break;
            if (group != -1 && fRows[size_t(k)].level == 0) break;
        }
        const int8_t state = r.state, level = r.level;
        fRows.insert(fRows.begin() + k, RowMapRow{item, 0, 0});
        if (group == -1) return placed(k);
        if (k == j) {
            // Sorts before the header: takes the group over, the old header joins it.
            fRows[size_t(j) + 1].state = 0;
            fRows[size_t(j) + 1].level = int8_t(level + 1);
            fRows[size_t(k)].state = state ? state : 2;
            fRows[size_t(k)].level = level;
        } else {
            fRows[size_t(j)].state = 2;
            fRows[size_t(k)].level = int8_t(level + 1);
        }
        return placed(std::min(j, k));
    }
    fRows.insert(fRows.begin() + plainAt, RowMapRow{item, 0, 0});
    return placed(plainAt);
}

// ---- connection waits ---------------------------------------------------------------------------

void CInetRowMap::YieldCallback() { ZPTaskYield(); }

int32_t CInetRowMap::ConnWaitCallback(CMGConnObject* conn) {
    // Replies stay queued while other tasks run: the listing must not change under a row map
    // that one of them may be rebuilding.
    int32_t* busy = conn && DataConnBusyCountHook ? DataConnBusyCountHook(conn) : nullptr;
    if (busy) ++*busy;
    ZPTaskYield();
    if (busy && *busy > 0) --*busy;
    return 0x8000;
}
