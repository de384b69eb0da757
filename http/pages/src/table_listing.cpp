// Table listings of an object's rows through three templates of the site: the head for the
// object's own item, one row template per entry (held compiled for the whole walk) and the foot.
#include "http/pages/table_listing.h"

#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_methods.h"
#include "http/pages/list_pages.h"
#include "http/pages/template_loading.h"
#include "list_internal.h"
#include "zp/zp_log.h"

namespace {

enum : int32_t { kEvList = 12, kEvSetUp = 26 };
constexpr int32_t kMsgTableFailed = 752116;
constexpr int32_t kHistoryHead = -110, kMonitorHead = -120;
constexpr uint16_t kMonitorType = 16;

MLItem OwnItem(CICHTTP& s) {
    MLItem copy;
    if (const MLItem* own = s.CoreObjectItem()) copy = *own;
    return copy;
}

// The head: the rows sorted as "Table" asks (the whole window of the upper pane's view), the
// walk's filter reset first.
ZPErr Start(CICHTTP& s) {
    int32_t sort = 0, group = 0;
    uint16_t flags = 1;
    if (const char* table = s.pURLArgs ? s.pURLArgs->GetValue("Table") : nullptr)
        s.DecodeSortArgument("Table", table, &sort, &group, &flags);
    ViewFilter walk;
    s.CoreListWalk(&walk);
    walk.Reset();
    s.CoreSetListWalk(walk);
    MLItem own = OwnItem(s);
    ApplyViewSort(s, sort, group, flags, own.typeBlock, 13000, -1);
    const ZPErr r = HTTPSendTemplate(s, s.curListTemplate, &own, nullptr, true, false);
    if (s.listKind == 2 || s.curOp == opDone) listing::End(s);
    return r;
}

class TableListingOperation : public HTTPOperation {
  public:
    // The GET has opened the history or the session monitor: its row template is loaded first, as
    // a listing without it shows nothing of the object.
    void FirstStep(CICHTTP& s) override {
        const bool monitor = s.CoreObjectType() == kMonitorType;
        HTTPLog(5, monitor ? "Sending Session Monitor" : "Sending history");
        s.curListTemplate = monitor ? kMonitorHead : kHistoryHead;
        HTTPReleaseRowTemplate(s);
        ZPErr status = 0;
        s.curRowTemplate = HTTPLoadTemplateByID(s, s.curListTemplate - 1, HTTPTemplateTagTable(HTTPTagTable::kList),
                                                false, &status);
        if (!s.curRowTemplate) {
            HTTPLog(2, "Listing failed, unable to load list template; error %d", int(status ? status : 1081));
            s.HTTPSendResponse(500, kMsgNoPage, s.curHTTPPath, status ? status : 1081, nullptr, true);
            listing::End(s);
            return;
        }
        if (!s.statusCode) s.statusCode = 200;
        s.curStep = 1;
    }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        DoTableListing(s, event, result, item);
    }
    void Abandon(CICHTTP& s) override {
        HTTPReleaseRowTemplate(s);
        listing::Abandon(s);
    }
};

TableListingOperation gTableListing;

}  // namespace

ZPErr DoTableListing(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    if (result) {
        HTTPLog(2, "Unable to complete listing; error %d", int(result));
        if (!s.headersSent) s.HTTPSendResponse(500, kMsgTableFailed, s.curHTTPPath, result, nullptr, true);
        listing::End(s);
        return result;
    }
    if (event == kEvSetUp) return Start(s);
    if (event != kEvList) return 0;
    if (s.curStep != 6 && item) {
        HTTPSendTemplate(s, s.curListTemplate - 1, item, static_cast<const LoadedTemplate*>(s.curRowTemplate), false,
                         false);
        return 0;
    }
    MLItem own = OwnItem(s);
    HTTPSendTemplate(s, s.curListTemplate - 2, &own, nullptr, false, false);
    listing::End(s);
    return 0;
}

void HTTPInstallTableListing() {
    HTTPRegisterOperation(opHistory, &gTableListing, "pages");
}
