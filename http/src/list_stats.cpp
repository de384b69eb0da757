// The counts of a listing page: the statistics of the current object's listing, the visible
// entries of its panes, a pane's page kept inside the listing and a pane placed on a named entry.
#include "http/list_counts.h"

#include <strings.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/record_store.h"
#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "data/object_types.h"

namespace {

// The row map number of a pane's view: the upper pane's (or the request's own list when it is 2
// or more) or the lower pane's.
int32_t PaneRowMap(int32_t currentPane, int32_t pane) {
    if (pane == 1) return 13100;
    return currentPane >= 2 ? currentPane : 13000;
}

}  // namespace

void HTTPBoundPane(HTTPPaneState* pane, int32_t total) {
    if (!pane) return;
    if (total < 0) total = 0;
    // The page size: the pane's, else that of the range the pane was given (a Start that did not
    // fit the counts gives none).
    int32_t size = pane->max > 0 && pane->max < kPaneUnbounded ? pane->max : 0;
    if (!size && pane->start >= 1 && pane->start < INT32_MAX && pane->end >= pane->start && pane->end < kPaneUnbounded)
        size = pane->end - pane->start + 1;
    bool moved = pane->start < 1 || pane->start == INT32_MAX;
    if (moved) pane->start = 1;
    if (pane->start > total && pane->start > 1) {
        pane->start = size && total > 0 ? (total - 1) / size * size + 1 : 1;
        moved = true;
    }
    if (moved || pane->end < pane->start) {
        const int64_t end = int64_t(pane->start) + size - 1;
        pane->end = size ? int32_t(end > INT32_MAX ? INT32_MAX : end) : kPaneUnbounded;
    }
}

void CICHTTP::ComputeListStats() {
    HTTPListCounts& v = listCounts;
    if (v.upperVisible >= 0 && v.lowerVisible >= 0) return;
    v.stats = ListStats{};
    v.upperVisible = v.lowerVisible = 0;
    CRecordDataStore* store = GetObjectListData(GetCurrentObjID());
    if (!store) return;
    // A pane without a view of its own shows what a filter that shows everything shows.
    ViewFilter upper, lower;
    if (CoreObjectViewFilter(PaneRowMap(currentPane, 0), &upper) != 0) upper.Reset();
    if (CoreObjectViewFilter(13100, &lower) != 0) lower.Reset();
    const bool calendar = CoreCalendarOpen(false);
    for (int32_t row = 0; row < store->RowCount(); row++) {
        const MLItem* item = store->GetItem(row);
        if (!item) continue;
        MLItemAddToStats(item, &v.stats, true, calendar);
        if (upper.ShowsItem(item)) v.upperVisible++;
        if (lower.ShowsItem(item)) v.lowerVisible++;
    }
    upper.Reset();
    lower.Reset();
}

namespace {

// Whether a listed entry is the one an item text names: by the ids of an object element (a pair
// of message ids that fails the kind test is no match and no entry passed either: *skip), else by
// its name.
bool NamesEntry(const MLItem* item, const ObjIDPathIDs& ids, const char* text, bool* skip) {
    *skip = false;
    if (ids.sysID && ids.sysID == MLItem::GetItemID(item)) return true;
    if (ids.cid && (ids.cid == item->UID || ids.cid == uint32_t(MLItem::GetFieldLong(item, 8049)))) return true;
    if (ids.msgID && ids.siteID && ids.msgID == MLItem::GetMessageID(item) &&
        ids.siteID == MLItem::GetMessageIDHigh(item)) {
        bool kindFits = true;
        if (IsContainerType(item->ObjType) && ids.kind) {
            const bool linked = (MLItem::GetStatus(item) & 0x1000) != 0;
            kindFits = (ids.kind == 1 && !linked) || (ids.kind == 2 && linked);
        } else if (ids.kind == 4 && item->ObjType == kObjTypeFirmLink && ids.threadID) {
            kindFits = ids.threadID == MLItem::GetThreadID(item);
        }
        if (kindFits) return true;
        *skip = true;
        return false;
    }
    return MLItemNameView(item) == text;
}

}  // namespace

ZPErr CICHTTP::FindItemPage(bool fromItem, const char* text, int32_t* start, int32_t* end, int32_t max, bool grouped,
                            bool* found) {
    if (found) *found = false;
    if (!start || !end) return 0;
    // No page size, no page arithmetic: the first row, and the listing to its end.
    if (max == 0) {
        *start = 1;
        *end = kPaneUnbounded;
        return 0;
    }
    const int64_t size = max < 0 ? -int64_t(max) : max;
    const int64_t base = *start;
    int64_t n = 0;
    bool hit = false;
    ZPErr status = 0;
    ObjIDPathIDs ids;
    if (!text || !ParseObjIDPathElement(text, &ids, nullptr)) ids = ObjIDPathIDs{};
    // The walk borrows the listing's cursor: a listing in progress goes on where it was.
    const int32_t display = fDisplayPos, server = fServerPos, position = fViewFilter.Position;
    MLItem current(fScratchItem);
    // A walk through a row map tells each row's depth (field 35: level, state).
    const bool byGroups = grouped && (fViewFilter.ShowFlags & ViewFilter::kRowMapView);
    if (text && !(fViewFilter.ShowFlags & ViewFilter::kLinkKinds)) {
        MLItem* item = nullptr;
        int32_t r = GetFirstMLItemPtr(&item, 1, nullptr);
        int64_t counted = 0;
        for (; r == 0 && item; r = GetNextMLItemPtr(&item, 1, nullptr)) {
            bool skip = false;
            if (NamesEntry(item, ids, text, &skip)) {
                hit = true;
                break;
            }
            if (skip) continue;
            // Grouped pages count the groups: a group's rows after its first are not counted.
            if (!byGroups || (MLItem::GetFieldLong(item, 35) >> 16) == 0) n++;
            if (++counted % 1000 == 0 && (status = CoreIdleStep()) != 0) break;
        }
    }
    fDisplayPos = display;
    fServerPos = server;
    fViewFilter.Position = position;
    MLItem::CopyFrom(&fScratchItem, &current);
    if (found) *found = hit;
    auto clamp = [](int64_t v) { return int32_t(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v); };
    if (hit && fromItem && max < 0) {
        const int64_t last = std::max<int64_t>(base + n + 1, 1);
        *end = clamp(last);
        *start = base + n > size ? clamp(last - size + 1) : 1;
        return status;
    }
    if (hit && fromItem) {
        *start = clamp(base + n + 1);
    } else if (hit) {
        const int64_t at = base + n;
        *start = clamp(at - at % size + 1);
    }
    *end = clamp(int64_t(*start) + size - 1);
    return status;
}

bool CICHTTP::PageToItem(HTTPPaneState* pane, int32_t paneNumber, const char* name, bool fromItem, int32_t pageSize,
                         bool byGroup) {
    if (!pane) return false;
    const int32_t size = pageSize < 0 ? (pageSize == INT32_MIN ? INT32_MAX : -pageSize) : pageSize;
    pane->max = size;
    bool found = false;
    if (size > 0 && name && *name) {
        int32_t start = 0, end = 0;
        FindItemPage(fromItem, name, &start, &end, pageSize, byGroup, &found);
        if (found) {
            pane->start = start;
            pane->end = end;
            return true;
        }
    }
    // A name the pane does not show (or no page size): the first page.
    const int32_t total = byGroup ? CorePaneRowCount(paneNumber == 1 ? 1 : 0) : listCounts.Visible(paneNumber);
    pane->start = 1;
    pane->end = size > 0 ? size : kPaneUnbounded;
    HTTPBoundPane(pane, total);
    return false;
}
