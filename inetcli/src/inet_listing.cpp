// Listing rows of open containers, their row maps and the session's walks over them.
#include <algorithm>
#include <cstring>
#include <new>

#include "inetcli/inet_client.h"
#include "data/object_types.h"
#include "inetcli/inet_explorer.h"
#include "zp/zp_clock.h"
#include "inetcli/inet_object.h"

// The row-map limit of every object (numbers at or above it are refused; 0 or less: none).
static int32_t gRowMapLimit = 4;
// Gives back the previous limit so that a caller can restore it. The limit is shared by the
// sessions of the process, and existing maps stay when it is lowered.
int32_t InetClientSetRowMapLimit(int32_t limit) {
    int32_t old = gRowMapLimit;
    gRowMapLimit = limit;
    return old;
}
int32_t InetClientRowMapLimit() { return gRowMapLimit; }

namespace {

bool SameItem(const MLItem* a, const MLItem* b) {
    // The change stamp and the sequence are not compared, so entries that differ in nothing else
    // count as the same. A name is compared with its length byte: five letters compare six bytes,
    // and what lies behind the name does not matter.
    return a->Index == b->Index && a->ObjID == b->ObjID && a->FormID == b->FormID && a->status == b->status &&
           a->UID == b->UID && a->ObjType == b->ObjType && a->SubType == b->SubType && a->flags == b->flags &&
           a->size == b->size && a->unreadCount == b->unreadCount &&
           std::memcmp(a->name, b->name, size_t(a->name[0]) + 1) == 0 &&
           std::memcmp(a->typeBlock, b->typeBlock, sizeof a->typeBlock) == 0 && MLItem::SameFieldData(a, b);
}

bool IsDeleted(const MLItem* item) { return (MLItem::GetStatus(item) & 0x10) != 0; }
bool IsUnread(const MLItem* item) { return (MLItem::GetStatus(item) & 0x80) != 0; }

}  // namespace

// ---- the object's listing -------------------------------------------------------------------------

CInetRowMap* CInetObject::GetRowMap(int32_t number, bool create) {
    // Number 0 is RowMap, 1 is RowMap2, and from 2 on the map sits at number - 2 in RowMaps. The
    // object owns the maps; callers borrow the pointer until ResetRowMaps drops them. The row-map
    // limit is not checked here but by the callers that create maps.
    std::unique_ptr<CInetRowMap>* slot = nullptr;
    if (number == 0) {
        slot = &RowMap;
    } else if (number == 1) {
        slot = &RowMap2;
    } else if (number >= 2) {
        size_t at = size_t(number - 2);
        if (at >= RowMaps.size()) {
            if (!create) return nullptr;
            try {
                // Asking for number 5 first grows the list to four places and leaves the three
                // before it null, so code that goes through RowMaps has to expect null entries.
                RowMaps.resize(at + 1);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        slot = &RowMaps[at];
    } else {
        return nullptr;
    }
    // A new map has no store yet; FilterRowMap or RebuildRowMaps attaches one.
    if (!*slot && create) slot->reset(new (std::nothrow) CInetRowMap);
    return slot->get();
}

// Holds the connection's replies back while a row map rebuilds on a worker thread: the listing
// must not change under the worker; replies that arrive meanwhile are processed afterwards.
struct ReceiveHold {
    CMGConnObject* conn;
    explicit ReceiveHold(CMGConnObject* c) : conn(c) {
        // A count rather than a flag, so that holds may overlap: replies stay back until the last
        // hold is gone. A null connection makes the hold do nothing.
        if (conn) conn->fReceiveBlock++;
    }
    ~ReceiveHold() {
        if (conn && conn->fReceiveBlock > 0) conn->fReceiveBlock--;
    }
};

void CInetObject::RebuildRowMaps() {
    ReceiveHold hold(fConn);
    auto rebuild = [this](CInetRowMap* map) {
        if (!map) return;
        // A map that already has a store keeps it, since it may map a store other than the
        // object's listing.
        if (!map->Store()) map->AttachStore(ListingStore());
        map->Rebuild();
    };
    rebuild(RowMap.get());
    rebuild(RowMap2.get());
    for (auto& map : RowMaps) rebuild(map.get());
}

void CInetObject::FilterRowMap(CInetRowMap* map, const ViewFilter* filter, CRecordDataStore* store) {
    if (!map) return;
    // The reference keeps the object alive while the map is worked on. The hold has its own copy
    // of the connection pointer, so its destructor needs nothing from the object after Release.
    AddRef();
    ReceiveHold hold(fConn);
    // A new store needs attaching and a full rebuild, with the filter set first so that one
    // rebuild serves both. With a null store, or the one the map already has, only the filter is
    // updated.
    if (store && map->Store() != store) {
        map->AttachStore(store);
        map->SetFilter(filter);
        map->Rebuild();
    } else {
        map->UpdateFilter(filter);
    }
    Release();
}

void CInetObject::StoreListItem(MLItem* item, bool wasPresent, CRecordDataStore* store, int32_t row) {
    // A null store stands for the object's own listing and a negative row for the item's Index. If
    // the row cannot be stored, the function leaves before maps, listeners or sessions hear of it.
    if (!store) store = ListingStore();
    if (!store || !item) return;
    if (row < 0) row = item->Index;
    if (row < 0 || store->SetItem(row, item) != 0) {
        Log(1, "CInetObject::StoreListItem: row %d of ObjID %d not stored", row, ObjID);
        return;
    }
    // While the listing fills, its row maps and listeners are not brought up to date row by row.
    if (State.state != kObjFilling) {
        // The changed row leaves its place and, when the view still shows it, comes back at its
        // sorted place in its group; groups stay whole either way.
        auto place = [&](CInetRowMap* map) {
            // Row numbers mean something only within their store, so a map of another store must
            // not take this one.
            if (!map || map->Store() != store) return;
            int32_t position = map->FindItemRowLocked(row);
            if (position >= 0) map->RemoveRowLocked(position);
            if (map->IncludeItem(row)) map->InsertItem(row);
        };
        place(RowMap.get());
        place(RowMap2.get());
        for (auto& map : RowMaps) place(map.get());
        // Listeners follow the object's own listing; rows put in another store are not told to
        // them.
        if (store == ListingStore()) TellListenersRowChanged(row);
    }
    if (!NotifyClients.empty() && ConnValid()) {
        // The event holds the ObjID at byte 0, the index cut to 16 bits at byte 2 and the item
        // type at byte 4; the rest stays zero. Event 15 reports a changed row, 13 a new one.
        uint8_t event[12] = {0};
        int16_t objID = ObjID, index = static_cast<int16_t>(item->Index);
        uint16_t type = item->ObjType;
        std::memcpy(event, &objID, 2);
        std::memcpy(event + 2, &index, 2);
        std::memcpy(event + 4, &type, 2);
        if (auto* conn = dynamic_cast<CICMGConnObject*>(fConn)) conn->PostEventToSessions(wasPresent ? 15 : 13, 0, event);
    }
    // The first new row ends a copy's wait for its reply. This has to come before the next test,
    // so that this row gets its list columns too.
    if (State.state == kObjCopyReply && !wasPresent) State.state = kObjReady;
    if (State.state == kObjReady) BuildListColumns(row);
}

// Takes an entry that came for this object: compares it with the row held, adjusts the container's
// counts, stamps it, stores it through StoreListItem and then brings the unread state up to date.
// The comparison must come first, because storing replaces the old row.
void CInetObject::StoreItem(MLItem* item) {
    CRecordDataStore* store = ListingStore();
    if (!store && item && item->Index >= 0 && fObjType == kObjTypeACL && item->ObjType == 29) {
        // An access list has no listing: its entries come as rows and are kept in its list data,
        // where the rights updates look them up by their index.
        CMessageListData* entries = NeedListData(209);
        if (!entries) return;
        // Entries are matched by their Index, not by their place in the list data: an entry with
        // Index 7 replaces the one that has Index 7, wherever it sits, and is appended when there
        // is none. So an index is not held twice.
        for (int32_t r = 0; r < entries->RowCount(); r++)
            if (MLItem* e = entries->GetItem(r); e && e->ObjType == 29 && e->Index == item->Index) {
                entries->SetItem(r, item);
                return;
            }
        entries->SetItem(entries->RowCount(), item);
        return;
    }
    if (!store || !item || item->Index < 0) return;
    // The row as it is, and the entry as the listing would keep it (a listing that keeps only
    // some fields compares only those).
    MLItem scratch, kept;
    const MLItem* previous = store->PeekItem(item->Index, &scratch);
    const MLItem* asKept = previous ? store->AsKept(item, &kept) : nullptr;
    // An entry that changes nothing ends here, without a new stamp, an event or a change in the
    // counts.
    if (asKept && SameItem(previous, asKept)) return;
    bool hadPrevious = previous != nullptr;
    // The old state is taken into plain values now, since the row that previous points to is about
    // to be replaced.
    bool previousDeleted = hadPrevious && IsDeleted(previous);
    bool previousUnread = hadPrevious && IsUnread(previous);
    bool deleted = IsDeleted(item), unread = IsUnread(item);
    // Taken before StoreListItem, which may turn kObjCopyReply into kObjReady. The counts below go
    // by the state in which the entry arrived, so the row that ends a copy is not counted here.
    bool ready = State.state == kObjReady;

    // New entries count as sub-containers or items; an undeleted one leaves the deleted count.
    if ((!hadPrevious || previousDeleted) && ready && !deleted) {
        // Undeleting a message raises items by one and lowers deletedCount by one; a new message
        // raises items alone. An entry that arrives deleted changes neither count.
        if (IsContainerType(item->ObjType)) ContainerInfo.subContainers++;
        else ContainerInfo.items++;
        if (previousDeleted && ContainerInfo.deletedCount > 0) ContainerInfo.deletedCount--;
    }
    // +1 unread, -1 read, 0 no change: a row counts while it is unread and not deleted, so a change
    // between two deleted states never moves the count.
    int change = 0;
    // Unread counts are kept for items in containers; sub-containers are left out, and so are form
    // documents with status bit 0x200.
    if (ready && IsContainerType(fObjType) && IsItemType(item->ObjType) &&
        !(item->ObjType == kObjTypeFormDoc && (MLItem::GetStatus(item) & 0x200))) {
        // An unread row that becomes deleted goes from 1 to 0 and gives -1; undeleting it while
        // still unread gives +1; an unread row that stays unread gives 0.
        bool countedBefore = previousUnread && !previousDeleted, countedNow = unread && !deleted;
        change = int(countedNow) - int(countedBefore);
    }
    uint8_t recur[4];
    MLItem::GetRecurFlags(item, recur);
    bool calendarChange = (recur[0] & 0x4) != 0;
    // Entries of a listing that still fills are stamped only if their recurrence flags have bit
    // 0x4. The stamp is set before the item is stored, and LastNewStamp and LastCalendarStamp take
    // it from the item.
    if (calendarChange || State.state != kObjFilling) {
        auto* conn = ConnValid() ? dynamic_cast<CICMGConnObject*>(fConn) : nullptr;
        if (conn) item->changeStamp = conn->GetServerClock();
    }
    if ((!hadPrevious || previousDeleted) && ready && !deleted) LastNewStamp = item->changeStamp;
    StoreListItem(item, hadPrevious, nullptr, -1);

    uint16_t own = MLItem::GetStatus(&fOwnItem);
    // The containers that list this one hear when it gains its first or loses its last unread
    // entry.
    auto report = [this](int32_t count) {
        // Propagation is switched off here, so the report changes this object's entry in the
        // container that lists it and goes no further up.
        if (auto* conn = ConnValid() ? dynamic_cast<CICMGConnObject*>(fConn) : nullptr)
            conn->SetItemUnread(MLItem::GetMessageID(&fOwnItem), MLItem::GetMessageIDHigh(&fOwnItem),
                                MLItem::GetItemID(&fOwnItem), fOwnItem.Index, 0, count);
    };
    if (change > 0) {
        // Going from 0 to 1 sets the own unread bit and reports; going from 4 to 5 only counts.
        // The rows are counted as well, so that nothing is reported that the listing does not bear
        // out.
        if (fOwnItem.unreadCount++ == 0) {
            MLItem::SetStatus(&fOwnItem, uint16_t(own | 0x80));
            if (CountUnreadRows(store) > 0) report(fOwnItem.unreadCount);
        }
    } else if (change < 0) {
        // The test for less than 1 also catches a count that was already 0 and would now be -1; it
        // is put back to 0.
        if (--fOwnItem.unreadCount < 1) {
            fOwnItem.unreadCount = 0;
            MLItem::SetStatus(&fOwnItem, uint16_t(own & ~0x80));
            if (CountUnreadRows(store) == 0) report(0);
        }
    }
    bool ownEntry = (MLItem::GetStatus(item) & 0x8) != 0;
    // MaxSequence only rises here. It follows unread entries, and also messages new to the listing
    // that are not deleted and lack status bit 0x8, even when they come already read.
    if (unread || (IsMessageType(item->ObjType) && !ownEntry && !deleted && !hadPrevious)) {
        if (item->sequence > MaxSequence) MaxSequence = item->sequence;
    }
    if (calendarChange) LastCalendarStamp = item->changeStamp;
}

// ---- the session's walks --------------------------------------------------------------------------

namespace {

constexpr int32_t kStartAtEnd = -2;

// A kind mask that selects only item kinds.
bool OnlyItemKinds(uint16_t mask) {
    // One bit of the first group is enough to refuse: 0x0012 passes, 0x0011 does not. A mask of 0
    // selects no item kind and fails as well.
    if (mask & (0x0001 | 0x0004 | 0x0008 | 0x0100 | 0x0200 | 0x0400 | 0x0800 | 0x1000 | 0x2000)) return false;
    return (mask & (0x0002 | 0x0010 | 0x0020 | 0x0040 | 0x0080)) != 0;
}

// The row map a walk under the filter uses; with create, made when absent (null when refused).
CInetRowMap* ChosenRowMap(CInetObject* o, const ViewFilter& f, bool create) {
    int32_t number;
    if (f.ShowFlags & ViewFilter::kRowMapNumber) {
        number = f.ViewKindParam;
        if (number < 0) {
            if (!create) return nullptr;
            number = 0;
        }
    } else {
        // Without a map number in the filter, a view of item kinds alone uses map 1 and other
        // views map 0, so the two can keep separate filters and orders.
        number = (f.ShowFlags & ViewFilter::kKinds) && OnlyItemKinds(f.KindMask) ? 1 : 0;
    }
    // With the limit at 4, maps 2 and 3 can be made and 4 is refused; 0 and 1 are exempt. A lookup
    // without create ignores the limit and still finds a map made before it was lowered.
    if (create && number >= 2 && gRowMapLimit > 0 && number >= gRowMapLimit) return nullptr;
    return o->GetRowMap(number, create);
}

const char* ItemName(const MLItem* item) {
    // The stored name has a length byte and no closing zero, so it is copied: at most 255 bytes
    // and the zero, which fits. The text holds until the next call on the same thread, so one log
    // line can show only one name.
    static thread_local char text[257];
    size_t n = item->name[0];
    std::memcpy(text, item->name + 1, n);
    text[n] = 0;
    return text;
}

// A walk of an object that has no listing: 3 when it is idle, 2 while busy without waiting, 1
// after waiting for it.
int32_t NoListing(CInetClient* session, CInetObject* o, int32_t wait) {
    if (!IsBusyState(o->State.state)) return 3;
    if (wait != 1) return 2;
    int32_t counter = 0;
    // The wait changes nothing in the answer: whether the object became idle or the wait was
    // broken off, there is no listing to walk.
    while (IsBusyState(o->State.state))
        if (session->IdleBackoff(&counter, 10, 10, 50, 1)) break;
    return 1;
}

// Whether a walk from the listing's end may be placed there now. A listing that still fills has
// no end yet. A walk that does not wait may start down from the newest row that has come of a
// folder the user may change (a page of what is there); a walk that waits starts once every row
// is in, since one begun earlier would leave out the rows that come after the newest it saw.
bool MayStartAtEnd(const CInetObject* o, int32_t rows, int32_t wait) {
    if (!IsBusyState(o->State.state)) return true;
    return wait != 1 && rows != 0 && o->CanEdit;
}

}  // namespace

// The explorer-mode walk: the tree of the current object's explorer view in pre-order.
int32_t CInetClient::ExplorerStep(bool first, MLItem** out, int32_t wait) {
    CInetExplorer* e = RootExplorer();
    if (!e) return 1;
    // A first step starts the tree over; later steps go on from where the explorer stands.
    if (first) e->RewindFirst(fContainerCloseDelay);
    int32_t counter = 0;
    // One deadline covers the whole call, however many waits it takes.
    uint64_t deadline = ZPTickCount() + uint64_t(InetClientReplyTimeout()) * 60;
    for (;;) {
        int32_t r = e->NextItem(&fScratchItem);
        if (r == 0 && out) *out = &fScratchItem;
        if (r != 2 || !wait) return r;
        if (IdleBackoff(&counter, 5, 10, 50, 1) != 0 || !IsConnValid() || ZPTickCount() >= deadline) return 1;
        // The explorer is fetched anew after each wait, because it may have been replaced or
        // closed meanwhile.
        if (!(e = RootExplorer())) return 1;
    }
}

// Sets up the walk and, given an out pointer, takes the first item through GetNextMLItemPtr. The
// result is 0 with an item, 1 on failure, 2 when the rows are not there yet and 3 at the end. The
// session's own filter is adjusted on the way. With a null out the walk over a listing is only
// placed, which CountVisibleItems relies on.
int32_t CInetClient::GetFirstMLItemPtr(MLItem** out, int32_t wait, CRecordDataStore* store) {
    if (out) *out = nullptr;
    CInetObject* o = fCurrent;
    if (!o) return 1;
    // A store given by the caller is walked as a plain listing even in explorer mode.
    if ((fViewFilter.ShowFlags & ViewFilter::kLinkKinds) && !store && RootExplorer()) return ExplorerStep(true, out, wait);
    int32_t counter = 0;
    if (!store) store = o->ListingStore();
    if (!store) return NoListing(this, o, wait);
    ViewFilter& f = fViewFilter;
    // Unless the view fixes its own order, an object the user may change is walked from its last
    // row down, others from row 0 up.
    if (!(f.ShowFlags & (ViewFilter::kRowMapView | ViewFilter::kLinkKinds | ViewFilter::kOwnerBit))) {
        if (o->CanEdit) f.ShowFlags &= uint16_t(~ViewFilter::kAscending);
        else f.ShowFlags |= ViewFilter::kAscending;
    }
    // A trash folder consists of deleted items, so they are shown there whatever the filter said.
    if (o->fOwnItem.ObjType == kObjTypeFolder && o->fOwnItem.SubType == kSubTypeTrashcan) {
        f.ShowFlags |= ViewFilter::kDeleted;
    } else if (f.ShowFlags & ViewFilter::kDeleted) {
        // The deleted items come with their own request; until it has been made and answered the
        // walk cannot start.
        for (;;) {
            bool busy = IsBusyState(o->State.state);
            if (o->DeletedItemsWanted && !busy) break;
            // An idle object whose deleted items were not asked for would not change by waiting,
            // so the caller gets 2 at once, even when it wants to wait.
            if (!busy) return 2;
            if (wait != 1) return 2;
            if (IdleBackoff(&counter, 10, 10, 50, 1)) return 1;
        }
    }
    if (f.ShowFlags & ViewFilter::kRowMapView) {
        counter = 0;
        // The map is built from the rows in the store, so the walk waits until the object is no
        // longer busy.
        while (IsBusyState(o->State.state)) {
            if (wait != 1) return 2;
            if (IdleBackoff(&counter, 10, 10, 50, 1)) return 1;
        }
        CInetRowMap* map = ChosenRowMap(o, f, true);
        if (!map) return 1;
        o->FilterRowMap(map, &f, store);
        fServerPos = 0;
        // Without a window the walk starts at display row 0. A top-level window counts level-0
        // rows, so its First is turned into a display position; a plain window counts display
        // rows, and the top-level position is derived from it.
        if (!(f.ShowFlags & ViewFilter::kWindow)) {
            fDisplayPos = 0;
        } else if (f.ShowFlags & ViewFilter::kTopLevelWindow) {
            fDisplayPos = map->DisplayOfServerIndex(f.First);
            fServerPos = f.First;
        } else {
            fDisplayPos = f.First;
            fServerPos = map->ServerIndexOfDisplay(f.First);
        }
    } else if (f.ShowFlags & ViewFilter::kAscending) {
        fDisplayPos = 0;
        f.Position = 0;
    } else {
        fDisplayPos = kStartAtEnd;
    }
    return out ? GetNextMLItemPtr(out, wait, store) : 0;
}

// The place is kept in fDisplayPos between calls, so after a 2 the same call can be repeated and
// goes on from there. The item given is the session's scratch item, which the next step
// overwrites.
int32_t CInetClient::GetNextMLItemPtr(MLItem** out, int32_t wait, CRecordDataStore* store) {
    if (out) *out = nullptr;
    CInetObject* o = fCurrent;
    if (!o) return 1;
    if ((fViewFilter.ShowFlags & ViewFilter::kLinkKinds) && !store && RootExplorer()) return ExplorerStep(false, out, wait);
    if (!store) store = o->ListingStore();
    int32_t counter = 0;
    if (!store) return NoListing(this, o, wait);
    ViewFilter& f = fViewFilter;
    if (f.ShowFlags & ViewFilter::kRowMapView) return GetNextMLItemPtrUsingRowMap(store, out);
    bool ascending = (f.ShowFlags & ViewFilter::kAscending) != 0;
    // Wait-or-end: 3 at the end of a complete listing, 2 or a wait while it still fills.
    enum { kGoOn = -1 };
    auto waitOrEnd = [&]() -> int32_t {
        int32_t state = o->State.state;
        if (state == kObjReady) return 3;
        if (!IsBusyState(state)) return 1;
        if (wait != 1) return 2;
        if (IdleBackoff(&counter, 10, 10, 50, 1)) return 2;
        return kGoOn;
    };
    // The walk's steps: A places a walk that starts at the end, C finds the next present row, D
    // takes it.
    enum Step { kA, kC, kD } step = fDisplayPos == kStartAtEnd ? kA : kC;
    // Any position outside the rows simply counts as absent, so the walk may stand one past the
    // last row or below row 0.
    auto present = [&](int32_t row) { return row >= 0 && row < store->RowCount() && store->RowPresent(row); };
    for (;;) {
        int32_t n = store->RowCount();
        if (step == kA) {
            if (MayStartAtEnd(o, n, wait)) {
                // Starts one past the last row: with 5 rows the position is 5, which is absent,
                // and the search below steps down to row 4.
                fDisplayPos = n > 0 ? n : 0;
                f.Position = 0;
                step = kC;
            } else {
                int32_t r = waitOrEnd();
                if (r != kGoOn) return r;
                continue;
            }
        }
        if (step == kC) {
            // A descending walk that reaches row 0 while rows still arrive gives 2, or idles one
            // round first. It then goes to kD, because kC would bring it back to this same test.
            if (fDisplayPos == 0 && o->CanEdit && !ascending && IsBusyState(o->State.state)) {
                int32_t r = waitOrEnd();
                if (r != kGoOn) return r;
                step = fDisplayPos == kStartAtEnd ? kA : kD;
                continue;
            }
            while (!present(fDisplayPos)) {
                // Read again on each turn, since rows may have arrived during the wait.
                n = store->RowCount();
                // Rows still to come: an ascending walk waits at the end of what has arrived; a
                // descending one steps down from past the end to the rows that are there.
                bool mayArrive = ascending || fDisplayPos < n;
                if (IsBusyState(o->State.state) && mayArrive) {
                    if (wait != 1) return 2;
                    if (IdleBackoff(&counter, 10, 10, 50, 1)) return 1;
                    continue;
                }
                if (ascending ? fDisplayPos > n : fDisplayPos < 1) break;
                fDisplayPos += ascending ? 1 : -1;
            }
        }
        // From here on, each continue that does not set a step itself looks for the next present
        // row.
        step = kC;
        const MLItem* item = present(fDisplayPos) ? store->GetItem(fDisplayPos) : nullptr;
        if (!item) {
            int32_t r = waitOrEnd();
            if (r != kGoOn) return r;
            step = fDisplayPos == kStartAtEnd ? kA : kD;
            continue;
        }
        // The position moves before the filter is asked, so that a hidden row is not met again by
        // the continue or by the next call.
        fDisplayPos += ascending ? 1 : -1;
        if (!f.ShowsItem(item)) {
            Log(4, "GetNextMLItemPtr: item not visible %s", ItemName(item));
            continue;
        }
        Log(4, "GetNextMLItemPtr: item is visible %s", ItemName(item));
        if (f.ShowFlags & ViewFilter::kWindow) {
            // Position counts visible rows from 0. With First 2 and Last 4, rows 0 and 1 are
            // passed over, 2 to 4 are given, and row 5 ends the walk with 3.
            int32_t k = f.Position++;
            if (k < f.First) continue;
            if (k > f.Last) return 3;
        }
        // The caller gets a copy, so later changes to the listing do not reach the item in its
        // hands.
        if (!MLItem::CopyFrom(&fScratchItem, item)) return 1;
        if (out) *out = &fScratchItem;
        return 0;
    }
}

int32_t CInetClient::GetNextMLItemPtrUsingRowMap(CRecordDataStore* store, MLItem** out) {
    CInetObject* o = fCurrent;
    if (!store || !out || !o) return 1;
    *out = nullptr;
    ViewFilter& f = fViewFilter;
    if (f.ShowFlags & ViewFilter::kWindow) {
        // A top-level window is measured in level-0 rows, a plain one in display rows, so each has
        // its own position to compare with Last.
        int32_t at = (f.ShowFlags & ViewFilter::kTopLevelWindow) ? fServerPos : fDisplayPos;
        if (at > f.Last) return 3;
    }
    // The map is not made here: a walk has to begin with GetFirstMLItemPtr, which creates and
    // filters it.
    CInetRowMap* map = ChosenRowMap(o, f, false);
    if (!map) return 1;
    RowMapRow info{};
    // Visible rows only: members of collapsed groups and hidden rows are passed over.
    if (fDisplayPos < 0 || map->GetVisibleItem(fDisplayPos, &info) < 0) return 3;
    // The row number belongs to the map's own store, so the item is read from there; the store
    // passed in is only checked for null.
    const MLItem* item = map->Store() ? map->Store()->GetItem(info.row) : nullptr;
    if (!item || !MLItem::CopyFrom(&fScratchItem, item)) return 3;
    Log(4, "GetNextMLItemPtrUsingRowMap: CurMLItem %s", ItemName(&fScratchItem));
    fDisplayPos++;
    // Field 35 tells the caller the row's place in its group, level in the upper 16 bits and state
    // in the lower: level 1 with state 2 gives 65538. It is set on the copy, so the listing's row
    // stays as it is.
    MLItem::SetFieldLong(&fScratchItem, 35, int32_t(info.level) * 65536 + info.state);
    if (info.level == 0) {
        RowMapRow before{};
        // fDisplayPos has already moved on, so - 2 is the row before the one just taken. If that
        // was a group member, its group has ended and is counted now.
        if (fDisplayPos > 1 && map->GetVisibleRowLocked(fDisplayPos - 2, &before, false) && before.level > 0) {
            fServerPos++;
            if ((f.ShowFlags & ViewFilter::kWindow) && (f.ShowFlags & ViewFilter::kTopLevelWindow) &&
                fServerPos > f.Last)
                return 3;
        }
        // A level-0 row with state 2 is not counted until its members are passed. From 0, such a
        // row with two members leaves fServerPos at 0; a following level-0 row with state 1 first
        // counts the group and then itself, giving 2.
        if (info.state != 2) fServerPos++;
    }
    *out = &fScratchItem;
    Log(4, "GetNextMLItemPtrUsingRowMap: item %s", ItemName(&fScratchItem));
    return 0;
}

// Counts from 0 and walks from the start on each call, so it takes n + 1 steps and moves the
// session's own walk.
MLItem* CInetClient::GetNthMLItemPtr(int32_t n) {
    MLItem* item = nullptr;
    int32_t r = GetFirstMLItemPtr(&item, 1, nullptr);
    for (int32_t i = 0; i < n && r == 0; i++) r = GetNextMLItemPtr(&item, 1, nullptr);
    return r == 0 ? &fScratchItem : nullptr;
}

int32_t CInetClient::CountVisibleItems(int32_t* out, int32_t wait, CRecordDataStore* store, int32_t rowMap) {
    if (!out) return 1;
    *out = 0;
    CInetObject* o = fCurrent;
    if (!o) return 1;
    int16_t objID = o->ObjID;
    int32_t counter = 0;
    while (IsBusyState(o->State.state)) {
        if (wait != 1) return 2;
        if (IdleBackoff(&counter, 5, 10, 50, 1)) return 1;
        // The object may be closed while the session idles, so it is looked up again by its number
        // instead of trusting the old pointer.
        o = GetInetObject(objID);
        if (!o) return 1;
    }
    ViewFilter judge;
    if (rowMap < 0) {
        judge.CopyFrom(fViewFilter);
    } else if (CInetRowMap* map = o->GetRowMap(rowMap, false)) {
        // The map's filter decides which way of counting is used. If map 0 or 1 does not exist,
        // the default filter stands; a missing map from 2 up is an error.
        map->GetFilter(&judge);
    } else if (rowMap >= 2) {
        return 1;
    }
    if (judge.ShowFlags & ViewFilter::kRowMapView) {
        // Placing the walk without taking an item makes and filters the row map that is counted
        // next. It also moves the session's walk back to its start.
        GetFirstMLItemPtr(nullptr, 0, store);
        CInetRowMap* map = rowMap < 0 ? ChosenRowMap(o, fViewFilter, false) : o->GetRowMap(rowMap, false);
        if (!map) return 1;
        *out = std::max(map->GetVisibleCount(), 0);
        return 0;
    }
    if (!store) store = o->ListingStore();
    if (!store) return 0;
    int32_t n = 0;
    MLItem scratch;
    for (int32_t r = 0; r < store->RowCount(); r++) {
        const MLItem* item = store->PeekItem(r, &scratch);
        if (item && fViewFilter.ShowsItem(item)) n++;
    }
    *out = n;
    return 0;
}

MLItem* CInetClient::GetObjectListItem(int16_t objID, int32_t index) {
    CInetObject* o = GetInetObject(objID);
    if (!o) return nullptr;
    // Index -1 means the object's own entry; the pointer leads into the object itself, so changes
    // made through it stay.
    if (index == -1) return &o->fOwnItem;
    CRecordDataStore* store = o->ListingStore();
    return store ? store->GetItem(index) : nullptr;
}

MLItem* CInetClient::GetListItemAt(int32_t index) { return GetObjectListItem(-1, index); }

namespace {

// The numbers by which the filter operations name row maps.
int32_t RowMapNumber(int32_t number) {
    // 13000 and 13100 are other names for maps 0 and 1; any other number is passed through
    // unchanged.
    if (number == 13000) return 0;
    if (number == 13100) return 1;
    return number;
}

}  // namespace

ZPErr CInetClient::GetObjectViewFilter(int16_t objID, ViewFilter* out, int32_t rowMap) {
    if (!out) return 1007;
    // The filter is reset before anything can fail, so on an error the caller holds a default
    // filter and not old contents. A missing map gives 1081; asking does not create it.
    out->Reset();
    if (!IsConnValid()) {
        Log(1, "GetObjectViewFilter: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    CInetRowMap* map = o->GetRowMap(RowMapNumber(rowMap), false);
    if (!map) return 1081;
    map->GetFilter(out);
    return 0;
}

ZPErr CInetClient::SetObjectViewFilter(int16_t objID, const ViewFilter* filter, int32_t rowMap) {
    if (!filter) return 1007;
    if (!IsConnValid()) {
        Log(1, "SetObjectViewFilter: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    int32_t number = RowMapNumber(rowMap);
    if (number < 0) return 1081;
    // GetRowMap does not know the limit, so it has to be checked before a map is made.
    if (number >= 2 && gRowMapLimit > 0 && number >= gRowMapLimit) return kInetErrNoMemory2;
    CInetRowMap* map = o->GetRowMap(number, true);
    if (!map) return kInetErrNoMemory2;
    // A map that has a store gets null here and only updates its filter; a new one is attached to
    // the listing and built in full.
    o->FilterRowMap(map, filter, map->Store() ? nullptr : o->ListingStore());
    return 0;
}

ZPErr CInetClient::ResetRowMaps(int16_t objID) {
    if (!IsConnValid()) {
        Log(1, "ResetRowMaps: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    // Row-map pointers taken earlier are dead after this. The next walk or filter call makes the
    // maps it needs again.
    o->RowMap.reset();
    o->RowMap2.reset();
    o->RowMaps.clear();
    o->RowMaps.shrink_to_fit();
    return 0;
}

int32_t CInetClient::GetObjectLastDisplayIndex(int16_t objID, int32_t* out, int32_t rowMap) {
    if (!out) return 1007;
    *out = -1;
    if (!IsConnValid()) {
        Log(1, "GetObjectLastDisplayIndex: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    CInetRowMap* map = o->GetRowMap(RowMapNumber(rowMap), false);
    if (!map) return 1081;
    *out = map->LastDisplay();
    // Success returns the index itself, not 0, while the failures return error codes; out stays -1
    // on those.
    return *out;
}

int32_t CInetClient::GetPaneRowCount(int32_t pane) {
    CInetObject* o = fCurrent;
    if (!o || WaitForObject(-1) != 0) return 0;
    // The current object may have changed during the wait, so the pointer from before it is not
    // used again. Without a row map the listing's own rows are counted.
    o = GetInetObject(-1);
    if (!o) return 0;
    if (CInetRowMap* map = o->GetRowMap(RowMapNumber(pane), false)) return map->RowCount();
    CRecordDataStore* store = o->ListingStore();
    return store ? store->RowCount() : 0;
}

// ---- backward walks -------------------------------------------------------------------------------

int32_t CInetClient::GetLastMLItemPtr(MLItem** out, int32_t wait, CRecordDataStore* store) {
    if (out) *out = nullptr;
    CInetObject* o = fCurrent;
    if (!o) return 1;
    ViewFilter& f = fViewFilter;
    int32_t counter = 0;
    if ((f.ShowFlags & ViewFilter::kLinkKinds) && !store) {
        // Unlike the forward walk, this one opens the explorer view itself and fails if that does
        // not work.
        if (OpenExplorerView(nullptr, 0) != 0) return 1;
        CInetExplorer* e = RootExplorer();
        if (!e) return 1;
        fDisplayPos = 0;
        fServerPos = -1;
        e->RewindLast(fContainerCloseDelay);
        return out ? GetPrevMLItemPtr(out, wait, store) : 0;
    }
    if (!store) store = o->ListingStore();
    if (!store) return NoListing(this, o, wait);
    if (!(f.ShowFlags & (ViewFilter::kRowMapView | ViewFilter::kLinkKinds | ViewFilter::kOwnerBit))) {
        if (o->CanEdit) f.ShowFlags &= uint16_t(~ViewFilter::kAscending);
        else f.ShowFlags |= ViewFilter::kAscending;
    }
    if (o->fOwnItem.ObjType == kObjTypeFolder && o->fOwnItem.SubType == kSubTypeTrashcan) {
        f.ShowFlags |= ViewFilter::kDeleted;
    } else if (f.ShowFlags & ViewFilter::kDeleted) {
        for (;;) {
            bool busy = IsBusyState(o->State.state);
            if (o->DeletedItemsWanted && !busy) break;
            if (!busy) return 2;
            if (wait != 1) return 2;
            if (IdleBackoff(&counter, 10, 10, 50, 1)) return 1;
        }
    }
    if (f.ShowFlags & ViewFilter::kRowMapView) {
        counter = 0;
        while (IsBusyState(o->State.state)) {
            if (wait != 1) return 2;
            if (IdleBackoff(&counter, 10, 10, 50, 1)) return 1;
        }
        // Looked up first without creating, because an existing map must keep its store; only a
        // new one is given the store of this walk.
        CInetRowMap* map = ChosenRowMap(o, f, false);
        if (map) {
            // An existing map only takes the session's filter, whatever it maps.
            o->FilterRowMap(map, &f, map->Store() ? map->Store() : store);
        } else {
            map = ChosenRowMap(o, f, true);
            if (!map) return 1;
            o->FilterRowMap(map, &f, store);
        }
        if (!(f.ShowFlags & ViewFilter::kWindow)) {
            // Past the last display row, so that the first step back gives the last row.
            fDisplayPos = map->RowCount() + 1;
            fServerPos = map->RowCount();
        } else if (f.ShowFlags & ViewFilter::kTopLevelWindow) {
            // GetPrevMLItemPtrUsingRowMap reads the row at fDisplayPos - 2, hence the + 2. In a
            // plain window with Last 9 the walk starts at 11 and gives display row 9 first.
            fDisplayPos = map->DisplayOfServerIndex(f.Last) + 2;
            fServerPos = f.Last + 1;
        } else {
            fDisplayPos = f.Last + 2;
            fServerPos = map->ServerIndexOfDisplay(f.Last) + 1;
        }
    } else if (f.ShowFlags & ViewFilter::kAscending) {
        // The end of an ascending listing is its highest row, which may not have come yet, so
        // GetPrevMLItemPtr finds the place. A descending view ends at row 0, which is known now.
        fDisplayPos = kStartAtEnd;
    } else {
        fDisplayPos = 0;
        f.Position = 0;
    }
    if (!(f.ShowFlags & ViewFilter::kRowMapView) && (f.ShowFlags & ViewFilter::kWindow)) {
        // The window counts visible rows from the listing's start: a walk from the end counts
        // down from the number of visible rows, so that it shows the rows a forward walk shows.
        int32_t visible = 0;
        // In a descending view with 8 visible rows the first step back counts 7, the number a
        // forward walk gives that same row. The count leaves fDisplayPos alone, since the row-map
        // view is off here.
        if (CountVisibleItems(&visible, wait, store, -1) == 0) f.Position = visible;
    }
    return out ? GetPrevMLItemPtr(out, wait, store) : 0;
}

int32_t CInetClient::GetPrevMLItemPtr(MLItem** out, int32_t wait, CRecordDataStore* store) {
    if (out) *out = nullptr;
    CInetObject* o = fCurrent;
    if (!o) return 1;
    ViewFilter& f = fViewFilter;
    int32_t counter = 0;
    if ((f.ShowFlags & ViewFilter::kLinkKinds) && !store && RootExplorer()) {
        // -1 is left behind once the container itself has been given, so the next call ends the
        // walk.
        if (fDisplayPos == -1) return 3;
        CInetExplorer* e = RootExplorer();
        uint64_t deadline = ZPTickCount() + uint64_t(InetClientReplyTimeout()) * 60;
        int32_t r;
        for (;;) {
            r = e->PrevItem(&fScratchItem);
            if (r != 2 || wait != 1) break;
            if (IdleBackoff(&counter, 5, 10, 50, 1) != 0 || !IsConnValid() || ZPTickCount() >= deadline) return 1;
            if (!(e = RootExplorer())) return 1;
        }
        if (r == 3) {
            // The container itself ends a backward walk.
            if (!MLItem::CopyFrom(&fScratchItem, &o->fOwnItem)) return 1;
            fDisplayPos--;
            r = 0;
        }
        if (r == 0 && out) *out = &fScratchItem;
        return r;
    }
    if (!store) store = o->ListingStore();
    if (!store) return NoListing(this, o, wait);
    if (f.ShowFlags & ViewFilter::kRowMapView) return GetPrevMLItemPtrUsingRowMap(store, out);
    // Backwards against the walk's direction: an ascending listing is walked down.
    int32_t stepBy = (f.ShowFlags & ViewFilter::kAscending) ? -1 : 1;
    enum { kGoOn = -1 };
    auto waitOrEnd = [&]() -> int32_t {
        int32_t state = o->State.state;
        if (state == kObjReady) return 3;
        if (!IsBusyState(state)) return 1;
        if (wait != 1) return 2;
        if (IdleBackoff(&counter, 10, 10, 50, 1)) return 2;
        return kGoOn;
    };
    auto present = [&](int32_t row) { return row >= 0 && row < store->RowCount() && store->RowPresent(row); };
    for (;;) {
        int32_t n = store->RowCount();
        if (fDisplayPos == kStartAtEnd) {
            if (MayStartAtEnd(o, n, wait)) {
                fDisplayPos = n > 0 ? n : 0;
                f.Position = fDisplayPos - 1;
            } else {
                int32_t r = waitOrEnd();
                if (r != kGoOn) return r;
                continue;
            }
        }
        while (!present(fDisplayPos)) {
            n = store->RowCount();
            // A downward walk of a filling listing steps to the rows present; an upward one waits
            // for the rows still to come.
            bool mayArrive = stepBy > 0 || fDisplayPos < n;
            if (IsBusyState(o->State.state) && mayArrive && stepBy > 0) {
                if (wait != 1) return 2;
                if (IdleBackoff(&counter, 10, 10, 50, 1)) return 1;
                continue;
            }
            // Going down the search stops at row 0, going up at the number of rows; what is still
            // absent there is left to waitOrEnd.
            if (stepBy < 0 ? fDisplayPos < 1 : fDisplayPos >= n) break;
            fDisplayPos += stepBy;
        }
        const MLItem* item = present(fDisplayPos) ? store->GetItem(fDisplayPos) : nullptr;
        if (!item) {
            int32_t r = waitOrEnd();
            if (r != kGoOn) return r;
            continue;
        }
        fDisplayPos += stepBy;
        if (!f.ShowsItem(item)) {
            Log(4, "GetPrevMLItemPtr: item not visible %s", ItemName(item));
            continue;
        }
        if (f.ShowFlags & ViewFilter::kWindow) {
            // The mirror of the forward count: with First 2, Last 4 and Position at 6, row 5 is
            // passed over, 4, 3 and 2 are given, and 1 ends the walk.
            int32_t k = --f.Position;
            if (k < f.First) return 3;
            if (k > f.Last) continue;
        }
        if (!MLItem::CopyFrom(&fScratchItem, item)) return 1;
        if (out) *out = &fScratchItem;
        return 0;
    }
}

int32_t CInetClient::GetPrevMLItemPtrUsingRowMap(CRecordDataStore* store, MLItem** out) {
    CInetObject* o = fCurrent;
    if (!store || !out || !o) return 1;
    *out = nullptr;
    ViewFilter& f = fViewFilter;
    CInetRowMap* map = ChosenRowMap(o, f, false);
    if (!map) return 1;
    // Rows may have left the map since the last step, so the position is brought back to its
    // starting place past the end.
    if (fDisplayPos > map->RowCount() + 1) fDisplayPos = map->RowCount() + 1;
    RowMapRow info{};
    // fDisplayPos - 1 is the row given last. When it was a level-0 row, the walk now leaves it and
    // the top-level position drops by one; group members do not move it.
    if (fDisplayPos >= 1 && map->RowInfoAt(fDisplayPos - 1, &info) && info.level == 0) fServerPos--;
    if (f.ShowFlags & ViewFilter::kWindow) {
        int32_t at = (f.ShowFlags & ViewFilter::kTopLevelWindow) ? fServerPos : fDisplayPos - 2;
        if (at < f.First) return 3;
    }
    // With 10 rows the walk starts at 11 and gives row 9, then stands at 10 and gives row 8. At 2
    // it gives row 0, and at 1 nothing is left.
    if (fDisplayPos < 2 || !map->RowInfoAt(fDisplayPos - 2, &info)) return 3;
    const MLItem* item = map->Store() ? map->Store()->GetItem(info.row) : nullptr;
    if (!item || !MLItem::CopyFrom(&fScratchItem, item)) return 3;
    MLItem::SetFieldLong(&fScratchItem, 35, int32_t(info.level) * 65536 + info.state);
    *out = &fScratchItem;
    fDisplayPos--;
    return 0;
}
