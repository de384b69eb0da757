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

#include "data/item_name.h"
#include "data/record_store.h"
#include "data/view_filter.h"
#include "http/http_session.h"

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
    const int32_t size = pane->max > 0 && pane->max < kPaneUnbounded ? pane->max : 0;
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

bool CICHTTP::PageToItem(HTTPPaneState* pane, int32_t paneNumber, const char* name, bool fromItem, int32_t pageSize,
                         bool byGroup) {
    if (!pane) return false;
    const int32_t size = pageSize < 0 ? (pageSize == INT32_MIN ? INT32_MAX : -pageSize) : pageSize;
    int32_t position = 0;  // of the entry among those the pane shows, from 1
    CRecordDataStore* store = GetObjectListData(GetCurrentObjID());
    if (store && name && *name) {
        ViewFilter filter;
        if (CoreObjectViewFilter(PaneRowMap(currentPane, paneNumber), &filter) != 0) filter.Reset();
        int32_t shown = 0;
        for (int32_t row = 0; row < store->RowCount() && !position; row++) {
            const MLItem* item = store->GetItem(row);
            if (!item || !filter.ShowsItem(item)) continue;
            shown++;
            if (strcasecmp(MLItemNameText(item).c_str(), name) == 0) position = shown;
        }
        filter.Reset();
    }
    // Grouped rows are counted by the row map; the entries' order is the listing's.
    const int32_t total = byGroup ? CorePaneRowCount(paneNumber == 1 ? 1 : 0) : listCounts.Visible(paneNumber);
    pane->max = size;
    if (!position || size <= 0) {
        pane->start = 1;
        pane->end = size > 0 ? size : kPaneUnbounded;
        HTTPBoundPane(pane, total);
        return position != 0;
    }
    int64_t start = position;
    if (!fromItem) start = int64_t(position - 1) / size * size + 1;
    else if (pageSize < 0) start = std::max<int64_t>(1, int64_t(position) - size + 1);
    int64_t end = start + size - 1;
    pane->start = int32_t(start);
    pane->end = int32_t(end > INT32_MAX ? INT32_MAX : end);
    return true;
}
