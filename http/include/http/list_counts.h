// The counts of a listing page: the statistics of the current object's listing and the entries
// each pane's view shows, counted once a request for the count and paging tags and the listing
// renderer, and a pane's page kept inside the listing.
#pragma once

#include <cstdint>

#include "data/ml_item.h"
#include "http/list_view.h"

// What a request has counted of its listing; every field returns to these values at the
// request's reset.
struct HTTPListCounts {
    ListStats stats{};
    // The entries the upper and the lower pane's views show; -1 until the statistics are counted.
    int32_t upperVisible = -1, lowerVisible = -1;
    bool listingPending = false;  // the listing was still filling when the page began
    int32_t objectReadyMs = -1;   // milliseconds from the request to the listing's arrival

    int32_t& Visible(int32_t pane) { return pane == 1 ? lowerVisible : upperVisible; }
};

// 32767 stands for an unbounded End or page size of a pane.
constexpr int32_t kPaneUnbounded = 32767;

// The pane a listing page pages when no pane is named: the request's, else the upper pane of a
// listing of containers only (explore, upper, combined and typed container listings), else the
// lower pane.
inline int32_t HTTPPagedPane(int32_t currentPane, int32_t listKind) {
    if (currentPane != -1) return currentPane;
    return (listKind == 3 || listKind == 4 || listKind == 6 || listKind == 17) ? 0 : 1;
}

// Bounds a pane's page to a listing of total entries: a Start before the first row, or one that
// did not fit the 32-bit counts (read as the largest), becomes the first page; a Start past the
// last row becomes the start of the last page (of the page size Max, else of the length of the
// pane's range; the first row when neither is set or the listing is empty); a page moved so, or
// one whose End is before its Start, ends a page size after its Start (unbounded without one).
void HTTPBoundPane(HTTPPaneState* pane, int32_t total);
