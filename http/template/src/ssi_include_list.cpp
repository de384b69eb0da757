// A folder, user list or subscriber list included into a page: listed in place with the site's
// list templates (the head with the listed object's own item, a row for each entry on the pane's
// page, a folder's folders with their own row, the foot), with the list and pane state of the included URL and the including page's
// state given back afterwards.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/list_counts.h"
#include "http/list_view.h"
#include "http/template/ssi_include.h"
#include "http/template/template_loader.h"
#include "http/template/template_run.h"
#include "ssi_include_state.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

// Rows of a listing that it never shows: deleted, hidden and the like (as the folder pages).
constexpr uint32_t kUnlistedRows = 0x1 | 0x2 | 0x10 | 0x200 | 0x400;

// The list templates of the listed object: the head, the row and the foot (numbers n, n-1, n-2).
int32_t FirstTemplateOf(CICHTTP& s, uint16_t type) {
    const char* last = s.pURLParser ? s.pURLParser->LastSegment() : nullptr;
    if (type == 7 && last && strcasecmp(last, "__BuddyList") == 0) return -410;
    if (type == 7) return -400;
    if (type == 18) return -150;
    return -1;
}

// The templates of a listing: its head, its row, its foot, and the row of its folders.
enum ListPart { kHead, kRow, kFoot, kFolderRow, kListParts };

// The numbers of a listing's templates: the head n, the row n - 1 and the foot n - 2; a folder's
// listing (-1) has a row for its folders (-13) and one for its items (-17), and its foot is -2.
int32_t TemplateNumber(int32_t first, ListPart part) {
    if (first == -1) return part == kHead ? -1 : part == kRow ? -17 : part == kFoot ? -2 : -13;
    return part == kHead ? first : part == kFoot ? first - 2 : first - 1;
}

// The numbered templates of the program (those of the folder pages), let go whatever way the
// listing ends.
struct ListTemplates {
    CICHTTP& s;
    HTTPTemplates* source = HTTPGetTemplates();
    const void* t[kListParts] = {nullptr, nullptr, nullptr, nullptr};
    ~ListTemplates() {
        for (const void* one : t)
            if (one) source->Release(s, one);
    }
    ZPErr Run(int which, MLItem* item, uint8_t runFlags) {
        return t[which] ? source->RunForm(s, t[which], runFlags, item) : 0;
    }
};

void SaveListState(CICHTTP& s, SendSSIState& st) {
    st.view = static_cast<HTTPListViewRecord&>(s);
    st.counts = s.listCounts;
    memcpy(st.paneSort, s.paneSort, sizeof st.paneSort);
    memcpy(st.savedRow, s.savedRow, sizeof st.savedRow);
    st.showsDeleted = s.listShowsDeleted;
    static_cast<HTTPListViewRecord&>(s) = HTTPListViewRecord{};
    s.listCounts = HTTPListCounts{};
    memset(s.paneSort, 0, sizeof s.paneSort);
    s.savedRow[0] = s.savedRow[1] = -1;
    s.listShowsDeleted = 0;
}

void RestoreListState(CICHTTP& s, SendSSIState& st) {
    static_cast<HTTPListViewRecord&>(s) = st.view;
    s.listCounts = st.counts;
    memcpy(s.paneSort, st.paneSort, sizeof st.paneSort);
    memcpy(s.savedRow, st.savedRow, sizeof st.savedRow);
    s.listShowsDeleted = st.showsDeleted;
}

// The rows of the listing on the pane's page; the connection's idle step now and then.
ZPErr ListRows(CICHTTP& s, ListTemplates& t, uint8_t runFlags) {
    const int32_t paneNumber = HTTPPagedPane(s.currentPane, s.listKind);
    HTTPPaneState& pane = s.Pane(paneNumber == 1);
    bool bounded = false;
    int32_t position = 0;
    uint32_t counter = 0;
    MLItem* item = nullptr;
    for (int32_t r = s.CoreListEntry(true, false, &item); r != 3; r = s.CoreListEntry(false, false, &item)) {
        if (++counter % 1000 == 0)
            if (ZPErr e = s.CoreIdleStep()) return e;
        if (r == 2) {
            if (ZPErr e = s.CoreYield()) return e;
            continue;
        }
        if (r != 0) return r;
        if (!item || (item->status & kUnlistedRows)) continue;
        if (!bounded) {
            s.ComputeListStats();
            HTTPBoundPane(&pane, s.listCounts.Visible(paneNumber));
            bounded = true;
        }
        ++position;
        if (position < pane.start || (position > pane.end && pane.end != kPaneUnbounded)) continue;
        MLItem row = *item;
        const bool folder = IsContainerType(row.ObjType) && t.t[kFolderRow];
        if (ZPErr e = t.Run(folder ? kFolderRow : kRow, &row, runFlags)) return e;
        if (s.curOp == opDone) return 0;
        if (++counter % 20 == 0)
            if (ZPErr e = s.CoreIdleStep()) return e;
    }
    return 0;
}

}  // namespace

ZPErr SSIIncludeListing(CICHTTP& s, SendSSIState& st, uint8_t runFlags) {
    if (s.listIncludeLevel > 0) {
        ModuleLog(kLogHTTPScript, 0, "IS Script: Including list \"%s\": Exceeded max nested list level of %d",
                  LogEscapeText(s.curHTTPPath).c_str(), 1);
        SSIIncludeReport(s, 0, "IS Script: Including list \"%s\": Exceeded max nested list level of %d", s.curHTTPPath, 1);
        return 0;
    }
    ListTemplates t{s};
    if (!t.source) return kTemplateNotFound;
    const int32_t first = FirstTemplateOf(s, s.CoreObjectType());
    for (int i = kHead; i < kListParts; i++) {
        const int32_t number = TemplateNumber(first, ListPart(i));
        if (i == kFolderRow && number == TemplateNumber(first, kRow)) break;
        t.t[i] = t.source->LoadByID(s, number, HTTPTagTable::kList);
        // Without a head there is no listing of this kind.
        if (i == kHead && !t.t[kHead]) return kTemplateNotFound;
    }
    s.listIncludeLevel++;
    SaveListState(s, st);
    s.curOp = opListConference;
    if (s.pURLArgs) s.ProcessPaneArguments(true);
    // The listing is walked through the view its pane asks for; the session's walk before it
    // comes back afterwards.
    std::unique_ptr<ViewFilter> walk(new (std::nothrow) ViewFilter);
    if (walk) s.CoreListWalk(walk.get());
    int32_t applied[3] = {0, 0, 0};
    const bool viewed = HTTPApplyListView(s, HTTPPagedPane(s.currentPane, s.listKind), applied);
    MLItem own;
    if (const MLItem* item = s.CoreObjectItem()) own = *item;
    ZPErr e = t.Run(kHead, &own, runFlags);
    if (!e && s.curOp != opDone) e = ListRows(s, t, runFlags);
    if (!e && s.curOp != opDone) e = t.Run(kFoot, &own, runFlags);
    if (viewed && walk) s.CoreSetListWalk(*walk);
    RestoreListState(s, st);
    s.listIncludeLevel--;
    return e;
}
