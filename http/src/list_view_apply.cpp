// The view a template listing of the current container is walked through: what the request's
// list-view state asks of the pane it pages (the kinds a pane shows, the show options, the filter
// mode, the list filters, the sort and grouping) put into the container's row map of that pane and
// into the session's walk of the listing.
#include <cstring>

#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/get_request.h"
#include "http/http_session.h"
#include "http/list_counts.h"
#include "http/list_view.h"
#include "inetcli/inet_object.h"
#include "zp/zp_log.h"

namespace {

HTTPPaneFilterInstaller gPaneFilters = nullptr;

constexpr uint16_t kShowOptionBits = ViewFilter::kDeleted | ViewFilter::kHidden | ViewFilter::kOldVersions |
                                     ViewFilter::kLocalDeleted | ViewFilter::kUnreadOnly;

bool SortAsked(const HTTPPaneState& p) {
    return p.sort || p.group || (p.sortFlags & (HTTPPaneState::kSortNone | HTTPPaneState::kSortOwnDescending |
                                                HTTPPaneState::kSortOwnAscending));
}

bool FiltersAsked(const HTTPPaneState& p) {
    return !p.columnFilter.empty() || !p.authorFilter.empty() || !p.columnGroupFilter.empty() ||
           !p.authorGroupFilter.empty();
}

// The view's kinds of a typed or one-pane listing: the item views of the lower pane, the
// container views of the upper one, the kinds a typed listing names.
bool PutKinds(const CICHTTP& s, ViewFilter* view) {
    switch (s.listKind) {
        case 4: view->KindMask = 0x0001; break;
        case 5: view->KindMask = 0x0002; break;
        case 17:
        case 18:
            view->KindMask = s.listCategories[0];
            view->KindMask2 = s.listCategories[1];
            break;
        default: return false;
    }
    view->ShowFlags |= ViewFilter::kKinds;
    return true;
}

}  // namespace

void CICHTTP::CoreListWalk(ViewFilter* out) {
    out->CopyFrom(fViewFilter);
    out->ShowFlags = uint16_t((out->ShowFlags & ~ViewFilter::kOwnerBit) | (fViewFilter.ShowFlags & ViewFilter::kOwnerBit));
}

void CICHTTP::CoreSetListWalk(const ViewFilter& walk) {
    // The owner's bit (the list's own order asked for) is the walk's too.
    fViewFilter.CopyFrom(walk);
    fViewFilter.ShowFlags =
        uint16_t((fViewFilter.ShowFlags & ~ViewFilter::kOwnerBit) | (walk.ShowFlags & ViewFilter::kOwnerBit));
}

void HTTPSetPaneFilterInstaller(HTTPPaneFilterInstaller installer) { gPaneFilters = installer; }
HTTPPaneFilterInstaller HTTPGetPaneFilterInstaller() { return gPaneFilters; }

bool HTTPSameListSort(const HTTPPaneState& p, const int32_t applied[3]) {
    return p.sort == applied[0] && p.group == applied[1] && p.sortFlags == applied[2];
}

bool HTTPApplyListView(CICHTTP& s, int32_t pane, int32_t applied[3]) {
    const HTTPPaneState& p = s.Pane(pane == 1);
    ViewFilter view;
    bool asked = false;
    if (uint16_t show = uint16_t(s.viewFlags & kShowOptionBits)) {
        // The deleted entries a listing holds are shown; those the core server keeps apart come
        // only with a request of their own, which this listing has not made (its walk would wait
        // for them without end).
        const CInetObject* o = s.GetInetObject(-1);
        if ((show & ViewFilter::kDeleted) && !(o && o->DeletedItemsWanted))
            show = uint16_t((show & ~ViewFilter::kDeleted) | ViewFilter::kLocalDeleted);
        view.ShowFlags |= show;
        asked = true;
    }
    asked |= PutKinds(s, &view);
    if (p.filterMode) {
        view.Mode = p.filterMode;
        asked = true;
    }
    if (FiltersAsked(p)) {
        asked = true;
        if (!gPaneFilters) HTTPLog(2, "No list filters are installed: the pane's filter texts are not applied");
        else if (!gPaneFilters(s, p, &view)) HTTPLog(2, "A filter text of the listing was refused; it is not applied");
    }
    applied[0] = p.sort;
    applied[1] = p.group;
    applied[2] = p.sortFlags;
    const int32_t base = pane == 1 ? 13100 : 13000;
    if (!asked && !SortAsked(p)) {
        // A view an earlier request left on the container's row map (it stays cached between
        // requests) would count for this listing: the pane's row map shows everything again.
        ViewFilter left, plain;
        plain.ShowFlags |= ViewFilter::kRowMapNumber;
        plain.ViewKindParam = pane;
        if (s.CoreObjectViewFilter(base, &left) == 0 && !left.Equals(plain)) s.CoreSetViewFilter(&plain, pane);
        return false;
    }
    ZPErr r = 0;
    if (SortAsked(p)) {
        // The container's own type block chooses the default columns of the sort.
        uint8_t kind[16] = {};
        if (const MLItem* own = s.CoreObjectItem()) memcpy(kind, own->typeBlock, sizeof kind);
        r = s.SetListSortOrder(p.sort, p.group, p.sortFlags, kind, base, pane, &view);
    } else {
        view.ShowFlags |= ViewFilter::kRowMapNumber;
        view.ViewKindParam = pane;
        r = s.CoreSetViewFilter(&view, pane);
    }
    if (r) HTTPLog(2, "The listing's view could not be set: %d", int(r));
    s.CoreSetListWalk(view);
    HTTPLog(5, "Listing view of pane %d: kinds %04x/%04x, show %04x, mode %d, sort %d/%d/%x", int(pane),
            unsigned(view.KindMask), unsigned(view.KindMask2), unsigned(view.ShowFlags), int(view.Mode), int(p.sort),
            int(p.group), unsigned(p.sortFlags));
    return true;
}
