// Item state and navigation: read and watch marks, opening an attachment as an object of its
// own, the next or previous item of a view, and a container's window information.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "inet_write_util.h"
#include "inetcli/inet_client.h"

using namespace inetwrite;

namespace {

// Status bit 0x10 leaves an entry out for every object; bit 0x02 does so only while the object's
// flags lack 0x80. Status 0x82 is therefore excluded when fObjFlags is 0 and kept when it is 0x80.
// Both neighbour searches below use this test, so a change here moves them together.
bool Excluded(const CInetObject* o, const MLItem* e) {
    uint16_t s = MLItem::GetStatus(e);
    if (s & 0x10) return true;
    return (s & 0x02) && !(o->fObjFlags & 0x80);
}

// Inside CInetClient the plain name finds the member function of the same name, so the callers
// there have to write ::Unread to reach this one.
bool Unread(const MLItem* e) { return (MLItem::GetStatus(e) & 0x80) != 0; }

}  // namespace

// Brings the local marks into line first, then passes the state on through RawUpdate. An index of
// -1 means the object itself, any other index a row of its listing; a non-zero state marks unread,
// zero marks read.
ZPErr CInetClient::Unread(int16_t objID, int16_t index, int16_t state) {
    Log(5, "Unread: ObjID=%u, Index=%d, State=%d", unsigned(uint16_t(objID)), index, state);
    if (!IsConnValid()) {
        Log(1, "Unread: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    CInetObject* item = index == -1 ? o : nullptr;
    // Looks for an object already in the registry that was opened from this row: its parent is o
    // and its own item carries the index. The first match ends the search.
    if (!item)
        for (CMGServObject* s = Connection()->fRegistry; s && !item; s = s->fNext)
            if (auto* c = dynamic_cast<CInetObject*>(s); c && c != o && c->fParent == o && c->fOwnItem.Index == index)
                item = c;
    // Marking an unread container read also clears bit 0x80 on the rows of its own listing. Rows
    // that are containers themselves keep their mark.
    if (item && state == 0 && IsContainerType(item->fObjType) && ::Unread(&item->fOwnItem))
        if (CRecordDataStore* store = item->ListingStore())
            for (int32_t r = 0; r < store->RowCount(); r++)
                if (MLItem* e = store->GetItem(r); e && !IsContainerType(e->ObjType))
                    MLItem::SetStatus(e, uint16_t(MLItem::GetStatus(e) & ~0x80));
    // A negative index names no row and a row without an item is passed over. Just bit 0x80
    // changes: status 0x82 with state 0 becomes 0x02.
    if (CRecordDataStore* store = o->ListingStore())
        if (MLItem* e = index >= 0 ? store->GetItem(index) : nullptr) {
            uint16_t s = MLItem::GetStatus(e);
            MLItem::SetStatus(e, uint16_t(state ? (s | 0x80) : (s & ~0x80)));
        }
    // RawUpdate takes a pointer and a byte count, so the state needs a 16-bit variable of its own.
    // The call is made even when no local row was found to mark.
    uint16_t word = uint16_t(state);
    RawUpdate(o, 15, index, &word, 2);
    return 0;
}

// Changes no local mark, unlike Unread: the state word goes to RawUpdate and the listing stays as
// it is.
ZPErr CInetClient::WatchObject(int16_t objID, int16_t index, int16_t state) {
    Log(5, "Watch: ObjID=%u, Index=%d, State=%d", unsigned(uint16_t(objID)), index, state);
    if (!IsConnValid()) {
        Log(1, "WatchObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    uint16_t word = uint16_t(state);
    RawUpdate(o, 72, index, &word, 2);
    return 0;
}

ZPErr CInetClient::OpenAttachment(int16_t objID, int16_t attIndex) {
    Log(5, "OpenAttachment: AttIndex=%d", attIndex);
    if (!IsConnValid()) {
        Log(1, "OpenAttachment: Invalid conn obj");
        return kInetErrConnGone;
    }
    // GetListItemAt and GetCurrentObjID below take no object ID, so the object holding the
    // attachment has to be the open one before they are called.
    if (ZPErr r = SetOpenInetObj(objID, nullptr)) return r;
    MLItem* entry = GetListItemAt(attIndex);
    if (!entry) return kInetErrOpenFailed;
    // The entry belongs to the list, not to this function. The open works from a copy, so it does
    // not depend on the entry staying in place meanwhile.
    MLItem copy;
    MLItem::CopyFrom(&copy, entry);
    uint8_t elements[16] = {0};
    char text[10];
    // For attachment 3 the text is "@3" and n is 2. The length byte becomes 3 because it also
    // counts the zero byte behind the text, which the cleared array supplies.
    int n = snprintf(text, sizeof text, "@%d", attIndex);
    elements[0] = uint8_t(n + 1);
    memcpy(elements + 1, text, size_t(n));
    // Read before SpecialOpen, so that the path is resolved from the object holding the attachment
    // even if the current object changes during the open.
    int16_t parent = GetCurrentObjID();
    return SpecialOpen("OpenAttachment", true, true, [&](CInetObject* p) { MLItem::CopyFrom(&p->fOwnItem, &copy); },
                       [&](CInetObject* p) { return p->DoObjOpenRelPath(parent, -1, elements, nullptr, nullptr); });
}

// On success *index is replaced by the neighbour's own index; on any other result it keeps the
// caller's value. kNoneFound means there is no neighbour, while kInetErrOpenFailed means the local
// views cannot tell, which OpenNextPrev takes as its cue to ask the server.
ZPErr CInetClient::GetNextPrevIndex(int16_t objID, int32_t* index, int16_t openOption, int32_t pane, int32_t wrap) {
    Log(5, "GetNextPrevIndex: ObjID Index: %d/%d, openOption=%d, pane=%d, wrap=%d", objID, index ? *index : -1,
        openOption, pane, wrap);
    if (!IsConnValid()) {
        Log(1, "GetNextPrevIndex: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    CRecordDataStore* store = o->ListingStore();
    if (!store || !index) return kInetErrOpenFailed;
    const int32_t start = *index;
    // Options 5 and 6 stay within the start item's thread, 3 and 4 look for unread items, and
    // other values accept any entry that is not excluded.
    const bool thread = openOption == 5 || openOption == 6;
    const bool unreadOnly = openOption == 3 || openOption == 4;
    uint32_t threadLow = 0, threadHigh = 0;
    if (thread) {
        MLItem* s = store->GetItem(start);
        if (!s) return kInetErrOpenFailed;
        threadLow = MLItem::GetThreadID(s);
        threadHigh = MLItem::GetThreadIDHigh(s);
        // A thread ID of zero in both halves means no thread. Without this exit all such items
        // would match one another as if they were one thread.
        if (!threadLow && !threadHigh) return kNoneFound;
    }
    auto wanted = [&](const MLItem* e) {
        if (!e || Excluded(o, e)) return false;
        if (unreadOnly) return ::Unread(e);
        if (thread) return MLItem::GetThreadID(e) == threadLow && MLItem::GetThreadIDHigh(e) == threadHigh;
        return true;
    };
    // Pane 0 is the first map, 1 the second, and higher panes count into RowMaps from 2, so pane 3
    // is RowMaps[1]; a pane past the end gives no map. A negative pane prefers the second map if
    // it shows the start row.
    CInetRowMap* map = nullptr;
    if (pane == 0) map = o->RowMap.get();
    else if (pane == 1) map = o->RowMap2.get();
    else if (pane >= 2) map = size_t(pane - 2) < o->RowMaps.size() ? o->RowMaps[size_t(pane - 2)].get() : nullptr;
    else map = o->RowMap2 && o->RowMap2->FindItemRowLocked(start) >= 0 ? o->RowMap2.get() : o->RowMap.get();
    int32_t row = map ? map->FindItemRowLocked(start) : -1;
    if (map && row < 0 && pane < 0 && o->RowMap && o->RowMap2) {
        map = map == o->RowMap.get() ? o->RowMap2.get() : o->RowMap.get();
        row = map->FindItemRowLocked(start);
    }
    if (!map || row < 0) {
        // No usable view: the server finds the item, unless nothing in the listing qualifies.
        if (openOption >= 3 && openOption <= 6) {
            // The start row itself does not count. Options 1 and 2 skip this scan and report
            // kInetErrOpenFailed straight away.
            bool any = false;
            for (int32_t r = 0; r < store->RowCount() && !any; r++)
                if (r != start) any = wanted(store->GetItem(r));
            if (!any) return kNoneFound;
        }
        return kInetErrOpenFailed;
    }
    const int32_t rows = map->RowCount();
    if (rows < 2) return kNoneFound;
    // The odd options 1, 3 and 5 walk towards the top of the view, the others towards its end.
    const int step = (openOption == 1 || openOption == 3 || openOption == 5) ? -1 : 1;
    // A wrap of -1 asks for the default: thread searches stop at the ends of the view, the others
    // go round. Any other value decides by being zero or not.
    const bool wraps = wrap != -1 ? wrap != 0 : !thread;
    int32_t at = row;
    for (;;) {
        at += step;
        if (at >= rows) {
            if (!wraps) break;
            at = 0;
        } else if (at < 0) {
            if (!wraps) break;
            at = rows - 1;
        }
        // Coming back to the start row ends a wrapping search. In a view of 4 rows, from row 2
        // downwards, the rows tried are 3, 0 and 1.
        if (at == row) break;
        MLItem* e = store->GetItem(map->GetRowItemLocked(at));
        if (wanted(e)) {
            *index = MLItem::GetMGPIndex(e);
            return 0;
        }
    }
    return kNoneFound;
}

namespace {

// The high half is widened before the shift so that no bits are lost: high 1 and low 2 give
// 0x100000002. A key of 0 stands for no thread.
uint64_t ThreadKey(const MLItem* e) { return uint64_t(MLItem::GetThreadIDHigh(e)) << 32 | MLItem::GetThreadID(e); }

// The first and last display rows of each thread's wanted items in one row map, and each listing
// row's display row.
struct ThreadSpan {
    int32_t first, last;
};
struct MapThreads {
    std::vector<int32_t> display;  // by listing row; -1 when the map does not show it
    // Holds wanted items only, whereas display also places excluded rows, since those can still be
    // the starting point of a search.
    std::unordered_map<uint64_t, ThreadSpan> spans;
    int32_t rows = 0;
};

}  // namespace

// Works out for all listing rows what GetNextPrevIndex would report for options 5 (next) and 6
// (prev) with pane -1 and wrap -1, using one pass over the listing and each map. On success both
// vectors have one result per listing row; on failure they are empty.
ZPErr CInetClient::GetThreadNeighbours(int16_t objID, std::vector<ZPErr>* next, std::vector<ZPErr>* prev) {
    next->clear();
    prev->clear();
    if (!IsConnValid()) return kInetErrConnGone;
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    CRecordDataStore* store = o->ListingStore();
    if (!store) return kInetErrOpenFailed;
    const int32_t count = store->RowCount();
    auto wanted = [&](const MLItem* e) { return e && !Excluded(o, e); };
    // The wanted items of each thread in the whole listing, for rows that no view shows.
    std::unordered_map<uint64_t, int32_t> members;
    for (int32_t r = 0; r < count; r++)
        if (const MLItem* e = store->GetItem(r); wanted(e)) members[ThreadKey(e)]++;
    auto walk = [&](CInetRowMap* map, MapThreads* m) {
        // Sized even for a missing map, so that lookups by listing row stay in range and read as
        // not shown.
        m->display.assign(size_t(count), -1);
        if (!map) return;
        m->rows = map->RowCount();
        for (int32_t d = 0; d < m->rows; d++) {
            const int32_t r = map->GetRowItemLocked(d);
            if (r < 0 || r >= count) continue;
            if (m->display[size_t(r)] < 0) m->display[size_t(r)] = d;
            const MLItem* e = store->GetItem(r);
            if (!wanted(e)) continue;
            // Display rows come in rising order, so the first wanted item fixes both ends and
            // later ones just move the last. Items at 2, 5 and 9 give the span 2 to 9.
            auto [span, added] = m->spans.try_emplace(ThreadKey(e), ThreadSpan{d, d});
            if (!added) span->second.last = d;
        }
    };
    MapThreads first, second;
    walk(o->RowMap.get(), &first);
    walk(o->RowMap2.get(), &second);
    // This is the answer for rows that the loop leaves early through continue.
    next->assign(size_t(count), kNoneFound);
    prev->assign(size_t(count), kNoneFound);
    for (int32_t r = 0; r < count; r++) {
        const MLItem* s = store->GetItem(r);
        if (!s) {
            (*next)[size_t(r)] = (*prev)[size_t(r)] = kInetErrOpenFailed;
            continue;
        }
        const uint64_t key = ThreadKey(s);
        if (!key) continue;
        // The map GetNextPrevIndex picks for pane -1: the second when it shows the row, else the
        // first, else the second again.
        const MapThreads* m = o->RowMap2 && second.display[size_t(r)] >= 0 ? &second : o->RowMap ? &first : nullptr;
        if (m && m->display[size_t(r)] < 0 && o->RowMap && o->RowMap2) m = m == &first ? &second : &first;
        if (!m || m->display[size_t(r)] < 0) {
            // members counts wanted items only, so the row is subtracted only if it was counted. A
            // lone wanted row gives 1 - 1 = 0, none found; an excluded row beside one wanted item
            // gives 1, left to the server.
            const int32_t others = members.count(key) ? members[key] - (wanted(s) ? 1 : 0) : 0;
            (*next)[size_t(r)] = (*prev)[size_t(r)] = others > 0 ? kInetErrOpenFailed : kNoneFound;
            continue;
        }
        if (m->rows < 2) continue;
        const int32_t d = m->display[size_t(r)];
        auto span = m->spans.find(key);
        if (span == m->spans.end()) continue;
        // Next walks towards the top of the view, previous towards its end; neither wraps.
        if (span->second.first < d) (*next)[size_t(r)] = 0;
        // The strict comparisons leave the row itself out. With a span of 2 to 9, display row 2
        // has just a previous, row 9 just a next, and row 5 both.
        if (span->second.last > d) (*prev)[size_t(r)] = 0;
    }
    return 0;
}

ZPErr CInetClient::OpenNextPrev(int16_t objID, int32_t index, int16_t openOption, int32_t pane) {
    // The search works on a copy, so the server request below still gets the row the caller
    // started from.
    int32_t next = index;
    ZPErr r = GetNextPrevIndex(objID, &next, openOption, pane, -1);
    if (r == 0) return OpenObject(objID == -1 ? GetCurrentObjID() : objID, int16_t(next), false);
    if (r != kInetErrOpenFailed) return r;
    int16_t parent = objID == -1 ? GetCurrentObjID() : objID;
    r = SpecialOpen("OpenNextPrev", false, true, nullptr,
                    [&](CInetObject* p) { return p->DoObjOpenSpecial(parent, int16_t(index), openOption); });
    // The server's open reply names the neighbour's row of the parent listing: the object takes
    // that row's item as its own, as an open by entry does (the reply itself carries no name).
    CInetObject* o = r == 0 ? GetInetObject(-1) : nullptr;
    if (o && o->fOwnItem.name[0] == 0 && o->fOwnItem.ObjID == parent)
        if (MLItem* entry = GetObjectListItem(parent, o->fOwnItem.Index)) {
            // CopyFrom overwrites the item, so the open object's ID is saved first and put back,
            // and the parent ID is set again.
            const int16_t openID = o->fOwnItem.OpenObjID;
            MLItem::CopyFrom(&o->fOwnItem, entry);
            o->fOwnItem.ObjID = parent;
            o->fOwnItem.OpenObjID = openID;
        }
    return r;
}

namespace {

// Returns a key small enough for the three bits UpdateWInfo gives it. The byKind field wins when
// it is 1 or 2, and the order is then ascending; otherwise the column decides, with 2 for a
// missing or unlisted one. Column 0x8007 gives key 3, descending.
int32_t SortKey(const FieldList* fields, int16_t byKind, int16_t byColumn, bool* descending) {
    *descending = false;
    if (FieldValue* k = FindFieldValue(fields, byKind, 0)) {
        int32_t v = GetFieldValueNumber(k, false);
        if (v == 2) return 1;
        if (v == 1) return 7;
    }
    FieldValue* c = FindFieldValue(fields, byColumn, 0);
    if (!c) return 2;
    uint32_t col = uint32_t(GetFieldValueNumber(c, false));
    *descending = (col & 0x80000000u) || (col & 0x8000u);
    switch (col & 0x7FFF) {
        case 6: return 5;
        case 7: return 3;
        case 8:
        case 11: return 4;
        case 9: return 6;
        default: return 2;
    }
}

}  // namespace

// Works on the current object. A null rect keeps the stored rectangle; an item then has nothing to
// update, while a container still gets its view word rebuilt and passed on.
ZPErr CInetClient::UpdateWInfo(const int16_t* rect) {
    if (!IsConnValid()) {
        Log(1, "UpdateWInfo: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    const bool container = IsContainerType(o->fObjType);
    // The record is a window into the object's own data, so storing here changes the object as
    // well. Four 16-bit coordinates come first and the view word sits at offset 8.
    uint8_t* record = container ? reinterpret_cast<uint8_t*>(&o->ContainerInfo) + 4
                                : reinterpret_cast<uint8_t*>(&o->ItemInfo) + 10;
    bool changed = false;
    if (rect)
        for (int i = 0; i < 4; i++)
            if (int16_t(ZPLoad16(record + 2 * i)) != rect[i]) {
                for (int j = 0; j < 4; j++) ZPStore16(record + 2 * j, uint16_t(rect[j]));
                changed = true;
                break;
            }
    if (container) {
        uint16_t view = 0;
        if (FieldValue* split = FindFieldValue(&o->Fields, 1101, 0)) {
            uint32_t v = uint32_t(GetFieldValueNumber(split, false));
            int16_t top = int16_t(ZPLoad16(record)), left = int16_t(ZPLoad16(record + 2));
            int16_t bottom = int16_t(ZPLoad16(record + 4)), right = int16_t(ZPLoad16(record + 6));
            int32_t size = (v & 0xFFFF) == 1 ? bottom - top : (v & 0xFFFF) == 2 ? right - left : -1;
            // The high half of the value is turned into a percentage of the window's extent, plus
            // 1. For 200 in a window 400 high that is 200 * 100 / 400 + 1 = 51. The lower limit of
            // 1 avoids dividing by zero.
            if (size != -1) view = uint16_t(((v >> 16) * 100 / uint32_t(std::max(size, 1)) + 1) & 0xFF);
        }
        bool desc = false;
        int32_t key = SortKey(&o->Fields, 13074, 13065, &desc);
        // The first list's key fills bits 12 to 14 with its direction in bit 15, the second list's
        // bits 8 to 10 with bit 11. Key 3 descending, key 2 ascending and a split of 51 give
        // 0xB233.
        view = uint16_t(view | (key & 7) << 12 | (desc ? 0x8000 : 0));
        key = SortKey(&o->Fields, 13174, 13165, &desc);
        view = uint16_t(view | (key & 7) << 8 | (desc ? 0x800 : 0));
        ZPStore16(record + 8, view);
        changed = true;
    }
    if (changed) RawUpdate(o, 17, 0, record, 10);
    return 0;
}
