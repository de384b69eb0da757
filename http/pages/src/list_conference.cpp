// A listing's rows as its list events bring them, in batches, its sections between the two panes
// of list mode 1, and its end; the listing as the operation of request code 11.
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/http_methods.h"
#include "http/pages/container_pages.h"
#include "http/pages/template_loading.h"
#include "list_internal.h"
#include "zp/zp_log.h"

namespace {

using namespace listing;

enum : int32_t { kEvObjectIdle = 11, kEvListItem = 12 };
constexpr int32_t kStepFirst = 4, kStepNext = 5, kStepEnd = 6;

// The end of the folders of list mode 1: their closing sections, then the items' view (the lower
// pane's), walked from its first item. False when the call stops after the switch.
bool SwitchToItems(CICHTTP& s, HTTPGetState* g) {
    HTTPLog(6, "Listing: the folders end, the items follow");
    bool goOn = true;
    if (s.upperPane.rowCounter) {
        SendSection(s, -14);
        goOn = false;
    }
    if (!Ended(s)) SendSection(s, -15);
    if (Ended(s)) return false;
    ApplyView(s, g, 1, KindsOf(s, 1, 1));
    if (g) g->listPhase = 1;
    PagePane(s, 1);
    ExpandAndCollapse(s);
    s.curStep = kStepFirst;
    return goOn;
}

// The end of the listing's walk. False when the call stops (a switch that stops it); the request
// ends when there is nothing more to list.
bool ListEnd(CICHTTP& s, HTTPGetState* g) {
    const int32_t mode = ModeOf(s);
    HTTPReleaseRowTemplate(s);
    if (mode == 1 && g && g->listPhase == 0) return SwitchToItems(s, g);
    const bool voice = s.curListTemplate == -3;
    if (mode == 1) {
        if (s.lowerPane.rowCounter) SendSection(s, voice ? -28 : -18);
        if (!Ended(s)) SendSection(s, voice ? -4 : -2);
    } else {
        SendSection(s, s.curListTemplate == -300 ? -303 : s.curListTemplate - 2);
    }
    End(s);
    return false;
}

// One row of the listing; false when the call stops after it (a batch is full).
bool Row(CICHTTP& s, HTTPGetState* g, MLItem* item) {
    const int32_t mode = ModeOf(s);
    if (mode != 1) {
        HTTPPaneState& p = s.currentPane == 1 && mode != 3 ? s.lowerPane : s.upperPane;
        HTTPLog(6, "DoListConference(%d): cur=%d, start=%d, end=%d", mode == 3 ? 1 : s.currentPane == 1 ? 3 : 4,
                int(p.rowCounter), int(p.start), int(p.end));
        const bool goOn = ++p.rowCounter % 5 != 0;
        SendRow(s, s.curListTemplate - 1, item);
        return goOn;
    }
    const bool voice = s.curListTemplate == -3;
    if (g && g->listPhase == 0) {
        HTTPPaneState& p = s.upperPane;
        HTTPLog(6, "DoListConference: curF=%d, startF=%d, endF=%d", int(p.rowCounter), int(p.start), int(p.end));
        bool goOn = true;
        if (p.rowCounter == 0) {
            SendSection(s, -11);
        } else if (p.rowCounter % 4 == 0) {
            SendSection(s, -12);
            goOn = false;
        }
        if (Ended(s)) return false;
        p.rowCounter++;
        SendRow(s, -13, item);
        return goOn;
    }
    HTTPPaneState& p = s.lowerPane;
    HTTPLog(6, "DoListConference(2): cur=%d, start=%d, end=%d", int(p.rowCounter), int(p.start), int(p.end));
    const int32_t number = voice ? -27 : -17;
    if (p.rowCounter == 0) {
        SendSection(s, number + 1);
        if (Ended(s)) return false;
        s.curRowTemplate = HTTPLoadTemplateByID(s, number, HTTPTemplateTagTable(HTTPTagTable::kList), false);
    }
    const bool goOn = ++p.rowCounter % 5 != 0;
    SendRow(s, number, item);
    return goOn;
}

}  // namespace

ZPErr DoListConference(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    HTTPGetState* g = HTTPGetStateOf(s);
    for (int32_t n = 0; s.curOp != opDone;) {
        if (item) {
            HTTPLog(6, "DoListConference: processing [%d] %s", int(n), LogEscapeText(MLItemNameText(item)).c_str());
            n++;
        }
        if (event != kEvListItem) {
            HTTPLog(2, "Unexpected conference listing event %d", int(event));
            return result;
        }
        if (result) {
            std::string path = s.pURLParser && s.pURLParser->SegmentCount() > 1
                                   ? s.pURLParser->Range(0, s.pURLParser->SegmentCount() - 2)
                                   : std::string("/");
            s.HTTPSendResponse(500, kMsgOpenFailed, path.c_str(), result, nullptr, true);
            End(s);
            return result;
        }
        bool goOn;
        if (s.curStep == kStepEnd || !item) goOn = ListEnd(s, g);
        else goOn = Row(s, g, item);
        if (Ended(s)) {
            if (s.curOp != opDone) End(s);
            break;
        }
        if (!goOn) break;
        // The next item of the same batch, if it is there already.
        item = nullptr;
        int32_t r = s.CoreListEntry(s.curStep == kStepFirst, false, &item);
        if (r == 0) {
            s.curStep = kStepNext;
        } else if (r == 2) {
            break;
        } else if (r == 3) {
            s.curStep = kStepEnd;
            item = nullptr;
        } else {
            result = 1081;
            item = nullptr;
        }
    }
    return result;
}

namespace {

// The listing as an operation: the container is set up and idle (event 11), then its entries come
// (event 12) until the listing ends.
class ListingOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override { HTTPAnswerUnservedEvent(s, 0); }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        if (event == kEvObjectIdle && s.curStep == 28) {
            // The container's page: a calendar or form page ends the request, else it is listed.
            ZPErr r = DoSendContainer(s);
            if (s.curOp == opDone) return;
            if (r) {
                HTTPLog(1, "The page of \"%s\" failed: %d", LogEscapeText(s.fullHTTPPath).c_str(), int(r));
                s.HTTPSendResponse(500, kMsgOpenFailed, s.curHTTPPath, r, nullptr, true);
                End(s);
                return;
            }
            DoListContainer(s, true);
            return;
        }
        DoListConference(s, event, result, item);
    }
    void Abandon(CICHTTP& s) override { listing::Abandon(s); }
};

ListingOperation gListing;

// A logged-in user's folder, once open: listed from the site's templates when the site has them.
bool FolderListing(CICHTTP& s) {
    if (!HTTPSiteHasTemplates(s)) return false;
    s.curListTemplate = 0;
    s.upperPane.rowCounter = s.lowerPane.rowCounter = 0;
    s.curOp = opListConference;
    s.curStep = 28;  // the listing is walked once it is all there
    return true;
}

}  // namespace

void HTTPInstallListingPages() {
    HTTPRegisterOperation(opListConference, &gListing, "pages");
    HTTPSetFolderListing(FolderListing);
}
