// Building a row map: filtering, grouping by cell and sorting with the locale's collation, and the
// session map's rebuild on a worker thread.
#include <unicode/ucol.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "data/item_name.h"
#include "data/row_map.h"
#include "row_map_cells.h"
#include "zp/zp_endian.h"
#include "zp/zp_locale.h"
#include "zp/zp_worker.h"

namespace {

enum CellClass : uint8_t { kAbsent = 0, kNumber = 1, kText = 2, kBytes = 3 };

struct Cell {
    CellClass cls = kAbsent;
    double number = 0;
    const uint8_t* bytes = nullptr;  // text characters or raw value
    size_t length = 0;
};

Cell CellOf(const MLItem* item, int32_t column);

Cell NumberCell(double v) {
    Cell c;
    c.cls = kNumber;
    c.number = v;
    return c;
}

// The built-in list columns below 32 that an item has no field of: what the item's list header
// holds (type, subtype, date, status, icon, size, name) and the fields the columns stand for
// (the subject 9, the item id 40, the expiry 46).
Cell BuiltInCell(const MLItem* item, int32_t column) {
    switch (column) {
    case 0: return NumberCell(item->ObjType);
    case 1: return NumberCell(static_cast<int8_t>(item->SubType));
    case 2: return NumberCell(ZPGetBE32(item->typeBlock + 2));
    case 3: return NumberCell(MLItem::GetStatus(item));
    case 5: return NumberCell(static_cast<int16_t>(item->icon));
    case 6: return NumberCell(static_cast<double>(item->size));
    case 7: {
        std::string_view name = MLItemNameView(item);
        Cell c;
        c.cls = kText;
        c.bytes = reinterpret_cast<const uint8_t*>(name.data());
        c.length = name.size();
        return c;
    }
    case 8: return CellOf(item, 9);
    case 13: return CellOf(item, 40);
    case 16: return CellOf(item, 46);
    case 20: return NumberCell(item->UID);
    case 25: return NumberCell(item->FormID);
    default: return Cell{};
    }
}

// The cell of an item on a column (a field id), classified by its kind so that an integer is
// never read as text nor a text as an integer; a built-in column the item has no field of is read
// from the item itself.
Cell CellOf(const MLItem* item, int32_t column) {
    Cell c;
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(item, static_cast<uint16_t>(column), &kind, &n);
    if (!v) return column >= 0 && column < 32 ? BuiltInCell(item, column) : c;
    switch (kind) {
    case 6:
    case 7:
    case 14:
    case 119:
    case 120:
        c.cls = kNumber;
        c.number = MLItem::GetFieldDouble(item, static_cast<uint16_t>(column));
        return c;
    case 0:
    case 130:
        c.cls = kText;
        c.bytes = n ? v + 1 : v;
        c.length = n ? std::min<size_t>(v[0], n - 1) : 0;
        return c;
    case 80:
        c.cls = kText;
        if (n && v[0] == 0) {
            c.bytes = v + 1;
            c.length = strnlen(reinterpret_cast<const char*>(v + 1), n - 1);
        } else {
            c.bytes = n ? v + 1 : v;
            c.length = n ? std::min<size_t>(v[0], n - 1) : 0;
        }
        return c;
    case 100:
        c.cls = kText;
        c.bytes = v;
        c.length = strnlen(reinterpret_cast<const char*>(v), n);
        return c;
    default:
        c.cls = kBytes;
        c.bytes = v;
        c.length = n;
        return c;
    }
}

int32_t CompareBytes(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
    int c = std::memcmp(a, b, std::min(la, lb));
    if (c) return c < 0 ? -1 : 1;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// A collator of the locale, opened per build so that concurrent builds share nothing.
class Collator {
public:
    Collator() {
        UErrorCode status = U_ZERO_ERROR;
        std::string locale = ZPGetLocaleName();
        fColl = ucol_open(locale.c_str(), &status);
        if (U_FAILURE(status)) fColl = nullptr;
    }
    ~Collator() {
        if (fColl) ucol_close(fColl);
    }
    Collator(const Collator&) = delete;
    Collator& operator=(const Collator&) = delete;
    // The sort key of UTF-8 text; bytes compare with memcmp in the collation's order.
    void Key(const uint8_t* text, size_t length, std::string* out) const {
        out->clear();
        if (!fColl) {
            out->assign(reinterpret_cast<const char*>(text), length);
            return;
        }
        // ucol_getSortKey takes UTF-16; invalid UTF-8 becomes U+FFFD.
        std::u16string u;
        u.reserve(length);
        int32_t i = 0;
        while (i < static_cast<int32_t>(length)) {
            UChar32 ch;
            U8_NEXT(text, i, static_cast<int32_t>(length), ch);
            if (ch < 0) ch = 0xFFFD;
            if (ch <= 0xFFFF) u.push_back(static_cast<char16_t>(ch));
            else {
                u.push_back(static_cast<char16_t>(U16_LEAD(ch)));
                u.push_back(static_cast<char16_t>(U16_TRAIL(ch)));
            }
        }
        int32_t need = ucol_getSortKey(fColl, reinterpret_cast<const UChar*>(u.data()),
                                       static_cast<int32_t>(u.size()), nullptr, 0);
        out->resize(static_cast<size_t>(need));
        ucol_getSortKey(fColl, reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()),
                        reinterpret_cast<uint8_t*>(out->data()), need);
        // Drop the terminating zero so that keys compare as plain byte strings.
        if (!out->empty() && out->back() == '\0') out->pop_back();
    }

private:
    UCollator* fColl = nullptr;
};

// One included row with what it sorts and groups by.
struct RowKey {
    int32_t row;
    CellClass cls;
    double number;
    std::string key;  // collation key of a text, or the raw bytes
};

// The sort's comparison context travels with the call: nothing global, so builds on several
// worker threads never share it.
struct SortContext {
    bool descending;
};

int32_t CompareKeys(const RowKey& a, const RowKey& b, const SortContext& ctx) {
    int32_t c = 0;
    if (a.cls != b.cls) c = a.cls < b.cls ? -1 : 1;
    else if (a.cls == kNumber) c = a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
    else if (a.cls != kAbsent) c = a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
    if (ctx.descending) c = -c;
    if (c) return c;
    return a.row < b.row ? -1 : a.row > b.row ? 1 : 0;
}

void FillKey(RowKey* k, const MLItem* item, int32_t column, const Collator& coll) {
    Cell c = CellOf(item, column);
    k->cls = c.cls;
    k->number = c.number;
    if (c.cls == kText) coll.Key(c.bytes, c.length, &k->key);
    else if (c.cls == kBytes) k->key.assign(reinterpret_cast<const char*>(c.bytes), c.length);
}

// The bytes that decide a row's group: its cell's class and value.
std::string GroupKey(const MLItem* item, int32_t column) {
    Cell c = CellOf(item, column);
    std::string g(1, static_cast<char>(c.cls));
    if (c.cls == kNumber) g.append(reinterpret_cast<const char*>(&c.number), sizeof c.number);
    else if (c.cls != kAbsent) g.append(reinterpret_cast<const char*>(c.bytes), c.length);
    return g;
}

}  // namespace

int32_t CompareCells(const MLItem* a, const MLItem* b, int32_t column) {
    Cell x = CellOf(a, column), y = CellOf(b, column);
    if (x.cls != y.cls) return x.cls < y.cls ? -1 : 1;
    switch (x.cls) {
    case kAbsent: return 0;
    case kNumber: return x.number < y.number ? -1 : x.number > y.number ? 1 : 0;
    case kText: {
        Collator coll;
        std::string kx, ky;
        coll.Key(x.bytes, x.length, &kx);
        coll.Key(y.bytes, y.length, &ky);
        return kx < ky ? -1 : kx > ky ? 1 : 0;
    }
    default: return CompareBytes(x.bytes, x.length, y.bytes, y.length);
    }
}

int32_t CRowMap::Build(int32_t sortKey, int32_t groupColumn, bool collapsed) {
    fRows.clear();
    fLastDisplay = fLastPosition = -1;
    fHiddenRows = 0;
    if (!fStore) return 0;
    try {
        int32_t n = fStore->RowCount();
        bool sorting = (sortKey & 0x7FFFFFFF) != 0x7FFFFFFF;
        int32_t column = sortKey & 0x7FFFFFFF;
        SortContext ctx{sorting && sortKey < 0};
        Collator coll;
        std::vector<RowKey> keys;
        keys.reserve(static_cast<size_t>(n));
        for (int32_t r = 0; r < n; r++) {
            if (!fStore->RowPresent(r) || !IncludeItem(r)) continue;
            RowKey k{r, kAbsent, 0, std::string()};
            if (sorting) FillKey(&k, fStore->GetItem(r), column, coll);
            keys.push_back(std::move(k));
        }
        auto less = [&ctx](const RowKey& a, const RowKey& b) { return CompareKeys(a, b, ctx) < 0; };
        std::sort(keys.begin(), keys.end(), less);
        if (groupColumn == -1) {
            fRows.reserve(keys.size());
            for (const RowKey& k : keys) fRows.push_back({k.row, 0, 0});
            return 0;
        }
        // Groups by hash of their cell, in the order of their first row; rows inside a group keep
        // the sort order.
        std::unordered_map<std::string, int32_t> groupOf;
        std::vector<std::vector<int32_t>> groups;
        for (const RowKey& k : keys) {
            std::string g = GroupKey(fStore->GetItem(k.row), groupColumn);
            auto [it, fresh] = groupOf.emplace(std::move(g), static_cast<int32_t>(groups.size()));
            if (fresh) groups.emplace_back();
            groups[static_cast<size_t>(it->second)].push_back(k.row);
        }
        fRows.reserve(keys.size());
        for (const std::vector<int32_t>& g : groups) {
            if (g.size() == 1) {
                fRows.push_back({g[0], 0, 0});
                continue;
            }
            fRows.push_back({g[0], 0, static_cast<int8_t>(collapsed ? 1 : 2)});
            for (size_t i = 1; i < g.size(); i++) fRows.push_back({g[i], 1, 0});
        }
    } catch (const std::bad_alloc&) {
        fRows.clear();
        return 1002;
    }
    return 0;
}

namespace rowmap {

CellOrder::CellOrder() : fColl(new Collator) {}
CellOrder::~CellOrder() { delete static_cast<Collator*>(fColl); }

int32_t CellOrder::Compare(const MLItem* a, const MLItem* b, int32_t column) {
    Cell x = CellOf(a, column), y = CellOf(b, column);
    if (x.cls != y.cls) return x.cls < y.cls ? -1 : 1;
    switch (x.cls) {
    case kAbsent: return 0;
    case kNumber: return x.number < y.number ? -1 : x.number > y.number ? 1 : 0;
    case kText: {
        const Collator& coll = *static_cast<Collator*>(fColl);
        coll.Key(x.bytes, x.length, &fKeyA);
        coll.Key(y.bytes, y.length, &fKeyB);
        return fKeyA < fKeyB ? -1 : fKeyA > fKeyB ? 1 : 0;
    }
    default: return CompareBytes(x.bytes, x.length, y.bytes, y.length);
    }
}

bool SameGroup(const MLItem* a, const MLItem* b, int32_t column) { return GroupKey(a, column) == GroupKey(b, column); }

}  // namespace rowmap

// ---- the session's row map: the rebuild ---------------------------------------------------------

void CInetRowMap::FilterAndSort() {
    TakeSortKey();
    ClearCounts();
    fPosA = fPosB = Position{};
    if (Build(SortKey, fFilter.GroupColumn, false) != 0) return;
    if (fFilter.HasGroupCheck()) DropRefusedGroups();
    if (fFilter.ShowFlags & ViewFilter::kCollapsed) SetAllStates(true, true);
}

void CInetRowMap::DropRefusedGroups() {
    // Offer each group (a header and its members, or a plain row) to the check; drop refused ones
    // with the group-keeping removal, from the group's last row back to its first.
    std::vector<const MLItem*> items;
    size_t q = 0;
    while (q < fRows.size()) {
        size_t end = q + 1;
        while (end < fRows.size() && fRows[end].level > fRows[q].level) end++;
        items.clear();
        for (size_t i = q; i < end; i++) items.push_back(fStore->GetItem(fRows[i].row));
        if (fFilter.CheckGroup(items.data(), static_cast<int32_t>(items.size()))) {
            q = end;
            continue;
        }
        for (size_t i = end; i-- > q;) RemoveRowKeepGroups(static_cast<int32_t>(i));
    }
}

namespace {
struct RebuildWork {
    ZPWorkItem item;  // first: the worker hands this pointer back
    CInetRowMap* map;
    std::thread::id ranOn;
};

int64_t RebuildOnWorker(ZPWorkItem* item) {
    RebuildWork* work = reinterpret_cast<RebuildWork*>(item);
    work->ranOn = std::this_thread::get_id();
    work->map->FilterAndSort();
    return 0;
}
}  // namespace

void CInetRowMap::Rebuild() {
    if (!fStore) return;
    Lock lock(fSemaphore);
    if (!lock.ok()) return;
    if (fStore->RowCount() == 0) {
        // An emptied listing: no row may go on naming an item that is gone.
        fRows.clear();
        fHiddenRows = 0;
        ClearCounts();
        fPosA = fPosB = Position{};
        fLastDisplay = fLastPosition = -1;
        return;
    }
    RebuildWork work;
    work.item.Init(1, 0);
    work.map = this;
    // Room for every row is made before the hand-off; the worker only fills it.
    try {
        fRows.reserve(static_cast<size_t>(fStore->RowCount()));
    } catch (const std::bad_alloc&) {
    }
    // Each item's field index is built here, on the task's thread, so that the worker only
    // reads items (and never converts text in them).
    for (int32_t r = 0; r < fStore->RowCount(); r++)
        if (const MLItem* item = fStore->GetItem(r)) MLItem::BuildIndex(item);
    work.item.Run(RebuildOnWorker, true, true);
    if (work.ranOn != std::this_thread::get_id()) fWorkerRebuilds++;
}
