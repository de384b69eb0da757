// A container's listing prepared and begun: the list mode's templates, the view of its panes,
// the page of each, the parent row and the header.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/list_view.h"
#include "http/obj_address.h"
#include "http/pages/template_loading.h"
#include "http/request_timing.h"
#include "list_internal.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

namespace {

constexpr uint16_t kContainers = 0x0001, kItems = 0x0002, kCommunities = 0x0400;

// The system profile's string 7026: -1 absent, 0 empty, 1 with text.
int ProfileString7026(CICHTTP& s) {
    const uint8_t* text = s.GetSysProfileString(7026);
    return !text ? -1 : text[0] ? 1 : 0;
}

// A copy of the container's own item for a template to read: a tag that ends the login (LOGOFF)
// lets the connection go, and the object's item with it, while the page still runs. When the item
// came without its name (the core server sends none for some folders), the request's last
// segment names it, unless that named it by its ids.
MLItem OwnCopy(CICHTTP& s) {
    MLItem copy;
    if (const MLItem* own = s.CoreObjectItem()) copy = *own;
    const char* last = s.pURLParser ? s.pURLParser->LastSegment() : nullptr;
    ObjIDPathIDs ids;
    if (copy.name[0] == 0 && last && *last && !ParseObjIDPathElement(last, &ids, nullptr)) {
        copy.name[0] = uint8_t(std::min<size_t>(strlen(last), 255));
        memcpy(copy.name + 1, last, copy.name[0]);
    }
    return copy;
}

// The parent folder "..": made for the listings of every folder but the top ("/"), when the
// resources name it (string 1 of list 7502).
std::unique_ptr<MLItem> ParentRow(CICHTTP& s) {
    if (!s.curHTTPPath[0] || strcmp(s.curHTTPPath, "/") == 0) return nullptr;
    uint16_t charset = s.GetResCharset();
    if (charset == 20000) charset = s.GetServerCharset();
    if (charset == 20002) charset = 932;
    char title[256] = {};
    s.GetResString(7502, 1, title, sizeof title, charset, "");
    if (!title[0]) return nullptr;
    std::unique_ptr<MLItem> parent(new (std::nothrow) MLItem());
    if (!parent) return nullptr;
    MLItem::Init(parent.get());
    parent->Index = -1;
    parent->ObjID = -1;
    parent->OpenObjID = -1;
    parent->ObjType = 2;
    parent->icon = 10701;
    parent->name[0] = 2;
    parent->name[1] = parent->name[2] = '.';
    MLItem::SetField(parent.get(), 9, title, strlen(title), 0);
    return parent;
}

}  // namespace

int32_t HTTPListHeaderTemplate(int32_t listMode, bool voiceGreetings) {
    switch (listMode) {
        case 3: return -230;
        case 4: case 17: return -200;
        case 5: return voiceGreetings ? -220 : -210;
        case 18: return -210;
        case 6: return -205;
        default: return voiceGreetings ? -3 : -1;
    }
}

ZPErr ApplyViewSort(CICHTTP& s, int32_t sort, int32_t group, uint16_t flags, const uint8_t* typeRecord, int32_t base,
                    int32_t pane) {
    ViewFilter walk;
    s.CoreListWalk(&walk);
    ZPErr r = s.SetListSortOrder(sort, group, flags, typeRecord, base, pane, &walk);
    s.CoreSetListWalk(walk);
    return r;
}

ZPErr ExpandListThread(CICHTTP& s, const char* element, bool collapse) {
    return s.ExpandCollapseItem(element, collapse, -1);
}

namespace listing {

Kinds KindsOf(CICHTTP& s, int32_t mode, int32_t phase) {
    Kinds k;
    const int profile = ProfileString7026(s);
    switch (mode) {
        case 5: k.byKind = true, k.mask = kItems; break;
        case 18:
        case 17:
            k.byKind = true;
            k.mask = s.listCategories[0];
            k.mask2 = s.listCategories[1];
            break;
        case 4:
            k.byKind = true, k.mask = kContainers;
            if (profile == 0) k.mask |= kCommunities, k.mask2 |= 0x10;
            break;
        case 6:
            if (profile == 1) k.mask = kCommunities;
            break;
        case 3:
            k.state = ViewFilter::kLinkKinds;
            if (profile == 1) k.mask = kCommunities;
            break;
        default:
            k.byKind = true;
            k.mask = phase == 1 ? kItems : kContainers | (profile == 1 ? kCommunities : 0);
            break;
    }
    return k;
}

void ApplyView(CICHTTP& s, HTTPGetState* g, int32_t pane, const Kinds& kinds) {
    std::unique_ptr<ViewFilter> before(g && !g->savedWalk ? new (std::nothrow) ViewFilter : nullptr);
    if (before) s.CoreListWalk(before.get());
    int32_t applied[3] = {0, 0, 0};
    HTTPApplyListView(s, pane, applied);
    if (g) memcpy(g->listSort, applied, sizeof applied);
    ViewFilter walk;
    s.CoreListWalk(&walk);
    walk.ShowFlags = uint16_t(walk.ShowFlags & ~(ViewFilter::kKinds | ViewFilter::kWindow | ViewFilter::kTopLevelWindow));
    if (kinds.byKind) walk.ShowFlags |= ViewFilter::kKinds;
    walk.ShowFlags |= kinds.state;
    walk.KindMask = kinds.mask;
    walk.KindMask2 = kinds.mask2;
    s.CoreSetListWalk(walk);
    if (before) g->savedWalk = std::move(before);
    HTTPLog(5, "Listing walk of pane %d: kinds %04x/%04x, show %04x", int(pane), unsigned(walk.KindMask),
            unsigned(walk.KindMask2), unsigned(walk.ShowFlags));
}

void PlacePane(CICHTTP& s, int32_t pane) {
    HTTPPaneState& p = s.Pane(pane == 1);
    if ((p.flags & (HTTPPaneState::kPageToItem | HTTPPaneState::kPageFromItem)) && p.max != kPaneUnbounded)
        s.FindItemPage((p.flags & HTTPPaneState::kPageFromItem) != 0, p.item, &p.start, &p.end, p.max,
                       (p.flags & HTTPPaneState::kPageGrouped) != 0);
}

void PagePane(CICHTTP& s, int32_t pane) {
    HTTPPaneState& p = s.Pane(pane == 1);
    if (p.end == kPaneUnbounded && p.max != kPaneUnbounded) {
        const int64_t end = int64_t(p.start) + std::abs(int64_t(p.max)) - 1;
        p.end = int32_t(std::min<int64_t>(end, kPaneUnbounded));
    }
    // The page asked for, kept inside the listing (as the page tags show it).
    s.ComputeListStats();
    HTTPBoundPane(&p, s.listCounts.Visible(pane));
    if (p.end >= kPaneUnbounded && p.start <= 1) return;
    ViewFilter walk;
    s.CoreListWalk(&walk);
    walk.ShowFlags |= ViewFilter::kWindow;
    if (p.flags & HTTPPaneState::kPageGrouped) walk.ShowFlags |= ViewFilter::kTopLevelWindow;
    walk.First = p.start - 1;
    // An End of 32767 bounds nothing: a listing of more rows shows them all.
    walk.Last = p.end >= kPaneUnbounded ? INT32_MAX : p.end - 1;
    s.CoreSetListWalk(walk);
    HTTPLog(5, "Listing page of pane %d: rows %d to %d", int(pane), int(p.start), int(p.end));
}

ZPErr SendSection(CICHTTP& s, int32_t number) {
    LoadedTemplate* t = HTTPLoadTemplateByID(s, number, HTTPTemplateTagTable(HTTPTagTable::kList), false);
    if (!t) return 0;
    MLItem own = OwnCopy(s);
    ZPErr r = HTTPSendTemplate(s, number, &own, t, false, false);
    HTTPReleaseTemplate(t);
    return r;
}

ZPErr SendRow(CICHTTP& s, int32_t number, MLItem* item) {
    return HTTPSendTemplate(s, number, item, static_cast<const LoadedTemplate*>(s.curRowTemplate), false, false);
}

void ExpandAndCollapse(CICHTTP& s) {
    if (!s.pURLArgs) return;
    for (int32_t i = 0; i < s.pURLArgs->Count(); i++) {
        const URLArg* a = s.pURLArgs->Nth(i);
        if (!a || !a->name || !a->value) continue;
        const bool expand = strcasecmp(a->name, "Expand") == 0;
        if (expand || strcasecmp(a->name, "Collapse") == 0) ExpandListThread(s, a->value, !expand);
    }
}

void End(CICHTTP& s) {
    // The row template held since the preload goes with the listing.
    HTTPReleaseRowTemplate(s);
    HTTPGetState* g = s.getState.get();
    const int32_t opened = g ? g->opened : 0;
    s.FlushOutput();
    HTTPEndGetRequest(s);
    for (int32_t i = 0; i < opened; i++) {
        s.CoreCloseObject(i == 0 ? s.closeDelay : -1);
        s.closeDelay = -1;
    }
    s.curStep = 0;
    s.curOp = opDone;
}

void Abandon(CICHTTP& s) {
    HTTPGetState* g = s.getState.get();
    const int32_t opened = g ? g->opened : 0;
    HTTPEndGetRequest(s);
    for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
    s.curStep = 0;
}

}  // namespace listing

void DoListContainer(CICHTTP& s, bool page) {
    using namespace listing;
    HTTPGetState* g = HTTPGetStateOf(s);
    const MLItem* ownItem = s.CoreObjectItem();
    uint8_t typeRecord[16] = {};
    if (ownItem) memcpy(typeRecord, ownItem->typeBlock, sizeof typeRecord);
    const int32_t mode = ModeOf(s);
    const bool voice = ownItem && ownItem->ObjType == kObjTypeFolder && ownItem->SubType == kSubTypeVoiceGreetings;
    if (s.curListTemplate == 0) s.curListTemplate = HTTPListHeaderTemplate(mode, voice);
    if (s.settings.plugin[0]) HTTPLog(5, "curTemplatePluginsFolder is %s", LogEscapeText(s.settings.plugin).c_str());
    if (s.templateSet[0]) HTTPLog(5, "curTemplateOverrideFolder is %s", LogEscapeText(s.templateSet).c_str());
    HTTPPreloadListTemplates(s, false);

    // The view of the pane the listing begins with: the folders' of the two-pane listing, else
    // the one its mode shows. The two-pane listing's items get their view first, so that the
    // header counts them as they are listed, and a page placed on a named item is placed, before
    // the header shows the page, as the items are walked.
    const int32_t pane = mode == 1 ? 0 : HTTPPagedPane(s.currentPane, mode);
    if (mode == 1) {
        ApplyView(s, g, 1, KindsOf(s, mode, 1));
        PlacePane(s, 1);
    }
    ApplyView(s, g, pane, KindsOf(s, mode, 0));
    PlacePane(s, pane);
    if (g) g->listPhase = 0;

    HTTPMarkRequestTime(s, kMarkObjectReady);
    MLItem own = OwnCopy(s);
    HTTPSendTemplate(s, s.curListTemplate, &own, nullptr, page, page);
    if (Ended(s)) {
        End(s);
        return;
    }
    // The header sorted or grouped the pane (LIST-PAGE SORT=, GROUP=): its view is made again.
    const HTTPPaneState& request = s.Pane(pane == 1);
    if (g && !HTTPSameListSort(request, g->listSort)) ApplyView(s, g, pane, KindsOf(s, mode, 0));
    HTTPPreloadListTemplates(s, true);
    // Without its row templates the listing ends after its header.
    if (Ended(s)) {
        End(s);
        return;
    }
    s.curStep = 4;
    std::unique_ptr<MLItem> parent = (mode == 1 || mode == 4 || mode == 6) ? ParentRow(s) : nullptr;
    if (mode == 1) SendSection(s, -10);
    if (Ended(s)) {
        End(s);
        return;
    }
    if (mode == 1 || mode == 4 || mode == 17) {
        if (parent) {
            if (mode == 1) SendSection(s, -11);
            if (Ended(s)) {
                End(s);
                return;
            }
            s.upperPane.rowCounter++;
            SendRow(s, mode == 1 ? -13 : s.curListTemplate - 1, parent.get());
        }
        PagePane(s, 0);
    } else if (mode == 6) {
        if (parent) {
            s.upperPane.rowCounter++;
            SendRow(s, s.curListTemplate - 1, parent.get());
        }
        PagePane(s, 0);
    } else if (mode == 5 || mode == 18) {
        PagePane(s, 1);
    } else if (mode == 3) {
        const HTTPPaneState& p = s.upperPane;
        if (p.end <= kPaneUnbounded - 1 || p.start >= 2) PagePane(s, 0);
    }
    if (s.isUserLogin && mode != 1 && mode != 3) ExpandAndCollapse(s);
}
