// NUMITEMS: the counts of the listing of the object a page shows.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/tags/list_paging.h"
#include "http/tags/tag_run.h"
#include "zp/zp_log.h"
#include "inetcli/inet_object.h"
#include "tag_words.h"
#include "zp/zp_modlog.h"

namespace {

using tagwords::Begins;
using tagwords::Is;

uint16_t Status(const MLItem* item) { return MLItem::GetStatus(item); }

// The first word of the item's field 51 (bit 0x800: an old version).
uint16_t RecurWord(const MLItem* item) {
    uint8_t recur[4] = {};
    MLItem::GetRecurFlags(item, recur);
    return uint16_t(recur[0] | recur[1] << 8);
}

// Whether a view of the state word shows the item: deleted entries with 0x4 or 0x20, entries
// awaiting approval without 0x40, old versions with 0x10.
bool BasicVisible(const MLItem* item, uint16_t state) {
    const uint16_t f = Status(item);
    if ((f & 0x10) && !(state & (0x4 | 0x20))) return false;
    if ((f & 0x02) && (state & 0x40)) return false;
    if ((RecurWord(item) & 0x800) && !(state & 0x10)) return false;
    return true;
}

// Whether a view of the mode shows the item: 1 incoming only, 2 unread only, 3 outgoing only,
// 4 sent only; any other mode every item.
bool ModeShows(const MLItem* item, int32_t mode) {
    const uint16_t f = Status(item);
    switch (mode) {
        case 1: return !(f & 0x08);
        case 2: return (f & 0x80) != 0;
        case 3: return (f & 0x08) != 0;
        case 4: return (f & 0x08) && !(f & 0x20);
        default: return true;
    }
}

// The panes' views for the walks: the upper pane's and the lower pane's (the upper pane's when
// the listing is one combined pane), each one that shows everything when the pane has none.
struct PaneViews {
    ViewFilter upper, lower;
    explicit PaneViews(CICHTTP& s) {
        if (s.CoreObjectViewFilter(13000, &upper) != 0) upper.Reset();
        if (s.CoreObjectViewFilter(s.listKind == 6 ? 13000 : 13100, &lower) != 0) lower.Reset();
    }
    ~PaneViews() {
        upper.Reset();
        lower.Reset();
    }
};

// Whether the item passes the visibility of the pane it opens in (V the connection's view state).
bool PaneVisible(const MLItem* item, const PaneViews& views, uint16_t v) {
    const ViewFilter* f = IsContainerView(item, true) ? &views.upper : IsItemView(item, true) ? &views.lower : nullptr;
    const uint16_t fs = f ? f->ShowFlags : 0;
    const uint16_t status = Status(item);
    if ((status & 0x10) && !((fs | v) & (0x4 | 0x20))) return false;
    if ((status & 0x02) && ((fs | v) & 0x40)) return false;
    if (!(status & 0x80) && ((fs | v) & 0x8000)) return false;
    if ((RecurWord(item) & 0x800) && !((fs | v) & 0x10)) return false;
    if (GetItemViewKind(item, ((f ? fs : v) & 0x8) != 0) == 15) return false;
    return !f || ModeShows(item, f->Mode);
}

template <typename Test>
long Walk(CRecordDataStore* store, Test test) {
    long n = 0;
    for (int32_t row = 0; row < store->RowCount(); row++) {
        const MLItem* item = store->GetItem(row);
        if (item && test(item)) n++;
    }
    return n;
}

// The counters of the listing's statistics, by keyword (tried after the walks and "Visible").
long StatsCount(const ListStats& st, const char* k, bool* found) {
    *found = true;
    const long shown = long(st.Counted);
    if (Is(k, "UnSent")) return long(st.Unsent);
    if (Is(k, "Sendable")) return long(st.Sendable);
    if (Is(k, "Outgoing")) return shown - long(st.NotOutgoing);
    if (Is(k, "Incoming")) return long(st.Messages) + long(st.TaskForms) + long(st.NotOutgoing) - shown;
    if (Is(k, "Folders")) return long(st.Folders);
    if (Is(k, "Conferences")) return long(st.Conferences);
    if (Is(k, "TotalCalendars")) return long(st.Calendars);
    if (Is(k, "Messages")) return long(st.Messages);
    if (Is(k, "Documents")) return long(st.Documents);
    if (Is(k, "Text")) return long(st.Texts);
    if (Is(k, "Uploaded")) return long(st.Uploaded);
    if (Is(k, "Communities")) return long(st.Communities);
    if (Is(k, "People")) return long(st.People);
    if (Is(k, "Watches")) return long(st.Watches);
    if (Is(k, "Dodev")) return long(st.Subtype67);
    if (Is(k, "WorkflowInboxes")) return long(st.Workflows);
    *found = false;
    return 0;
}

// The count of keyword k over the listing (store) of a container with information info; the
// keyword logged goes to *logged.
long Count(CICHTTP& s, CRecordDataStore* store, const tContainerInfo& info, const char* k, const char** logged) {
    const long deleted = int16_t(info.deletedCount);
    const long base = long(int16_t(info.subContainers)) + long(int16_t(info.items));
    const uint16_t v = s.fViewFilter.ShowFlags;
    *logged = k;
    if (!k || !*k) {
        *logged = "Total";
        return deleted + base;
    }
    if (Is(k, "Leaves")) {
        PaneViews views(s);
        return Walk(store, [&](const MLItem* it) {
            return IsItemType(it->ObjType) && BasicVisible(it, views.lower.ShowFlags) && ModeShows(it, views.lower.Mode);
        });
    }
    if (Is(k, "Containers")) {
        PaneViews views(s);
        return Walk(store, [&](const MLItem* it) {
            return IsContainerType(it->ObjType) && BasicVisible(it, views.upper.ShowFlags);
        });
    }
    if (Is(k, "Calendars")) {
        PaneViews views(s);
        return Walk(store, [&](const MLItem* it) {
            return IsCalendarContainer(it->ObjType, it->SubType) && BasicVisible(it, views.upper.ShowFlags);
        });
    }
    if (Is(k, "Deleted")) return deleted;
    if (Is(k, "Hidden") || Is(k, "Visible")) {
        PaneViews views(s);
        const long visible = Walk(store, [&](const MLItem* it) { return PaneVisible(it, views, v); });
        if (Is(k, "Visible")) return visible;
        return base + ((v & 0x4) ? deleted : 0) - visible;
    }
    if (Begins(k, "UnRead")) {
        const char* rest = k + 6;
        const int kind = Is(rest, ".Upper") ? 1 : Is(rest, ".Lower") ? 2 : 0;
        if (!kind) return long(s.listCounts.stats.UnreadCounted);
        return Walk(store, [&](const MLItem* it) {
            const uint16_t f = Status(it);
            return !(f & 0x10) && (f & 0x80) && GetItemViewKind(it, (v & 0x8) != 0) == kind;
        });
    }
    bool found = false;
    const long counted = StatsCount(s.listCounts.stats, k, &found);
    if (found) return counted;
    if (Is(k, "Upper") || Is(k, "Lower")) {
        PaneViews views(s);
        const bool upper = Is(k, "Upper");
        const ViewFilter& f = upper ? views.upper : views.lower;
        const bool option = (f.ShowFlags & 0x8) != 0;
        return Walk(store, [&](const MLItem* it) {
            return (upper ? IsContainerView(it, option) : IsItemView(it, option)) && BasicVisible(it, f.ShowFlags);
        });
    }
    if (Is(k, "Both")) {
        PaneViews views(s);
        const uint16_t state = uint16_t(views.upper.ShowFlags & ~0x1);
        const bool option = (state & 0x8) != 0;
        return Walk(store, [&](const MLItem* it) {
            return (IsContainerView(it, option) || IsItemView(it, option)) && BasicVisible(it, state);
        });
    }
    if (Is(k, "Toolbar") || Is(k, "Menu") || Is(k, "DropDown")) {
        const int kind = Is(k, "Toolbar") ? 3 : Is(k, "Menu") ? 5 : 4;
        return Walk(store, [&](const MLItem* it) { return GetItemViewKind(it, false) == kind && BasicVisible(it, v); });
    }
    if (Is(k, "MaxIndex")) return store->RowCount();
    *logged = "Total";
    return deleted + base;
}

}  // namespace

// Waits for a listing still filling at the page's start, then counts the listing's statistics
// (once a request); false when the wait failed.
bool TagPrepareListing(CICHTTP& s) {
    HTTPListCounts& v = s.listCounts;
    if (v.listingPending) {
        if (s.CoreWaitForObject() != 0) return false;
        if (s.includeLevel == 0) v.objectReadyMs = int32_t((ZPMicroseconds() - s.requestStart) / 1000);
        v.listingPending = false;
    }
    s.ComputeListStats();
    return true;
}

const char* RunNumItemsTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    const char* keyword = GetTagArg(s, r, cursor, nullptr);
    if (!TagPrepareListing(s)) return nullptr;
    char* out = TagResult(s);
    CRecordDataStore* store = s.GetObjectListData(s.GetCurrentObjID());
    const tContainerInfo* info = s.CoreContainerInfo();
    if (!store || !info) {
        snprintf(out, kTagResultSize, "0");
        return out;
    }
    const char* logged = "Total";
    long n = Count(s, store, *info, keyword, &logged);
    if (n < 0) n = 0;
    snprintf(out, kTagResultSize, "%ld", n);
    ModuleLog(kLogHTTPScript, 4, "X-MG-NUMITEMS:  %s=%ld", LogEscapeText(logged).c_str(), n);
    return out;
}
