// The page of a RAD form: its windows waited for as they come unasked, the browser sent to the
// first of them, or the form shown or left when it has none.
#include "http/pages/rad_form.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/tags/tag_actions.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"

namespace {

constexpr int32_t kMsgRADFailed = 750009;
constexpr uint32_t kConfigRight = 0x20;   // the user may change the application
constexpr int32_t kAppConfigured = 0x10;  // of the form's status word (list field 51)
constexpr int32_t kWindowCacheSeconds = 1200;

// The request's path without its last segment, as a folder's path (with its "/").
std::string ParentPath(const CICHTTP& s) {
    std::string path(s.curHTTPPath, strnlen(s.curHTTPPath, sizeof s.curHTTPPath));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
    return path.substr(0, 1024);
}

void Redirect(CICHTTP& s, const std::string& path) {
    HTTPRedirectToPath(s, path.c_str());
    HTTPEndGetRequest(s);
    s.curStep = 0;
    s.curOp = opDone;
}

ZPErr Fail(CICHTTP& s, ZPErr status) {
    HTTPEndGetRequest(s);
    s.HTTPSendResponse(500, kMsgRADFailed, s.curHTTPPath, status, nullptr, true);
    return status;
}

struct Window {
    int16_t objID = -1;
    int32_t index = 0;
};

// The windows of the form waiting at the connection, the one of the lowest index; false when none
// has come yet. Each found window is logged.
bool LowestWindow(CICHTTP& s, int16_t form, Window* lowest) {
    bool found = false;
    const int32_t waiting = s.CoreUnsolicitedCount();
    for (int32_t n = 0; n < waiting; n++) {
        MLItem item;
        if (!s.CoreUnsolicitedItem(n, &item) || item.ObjID != form) continue;
        const int32_t index = MLItem::GetMGPIndex(&item);
        HTTPLog(8, "Received RAD child object, ObjID=%d, Index=%d", int(item.OpenObjID), int(index));
        if (!found || index < lowest->index) *lowest = Window{item.OpenObjID, index};
        found = true;
    }
    return found;
}

// No window: the form in its configuration mode is shown as its form; an application that has
// run sends the browser back to its folder.
ZPErr WithoutWindows(CICHTTP& s, const MLItem& own) {
    if (!(MLItem::GetFieldLong(&own, 51) & kAppConfigured) && (s.CoreObjectRights() & kConfigRight)) {
        HTTPLog(6, "RAD: Form is in application configuration mode");
        s.curOp = opSendForm;
        s.curStep = 1;
        return 0;
    }
    s.CoreCloseObject(0);
    if (s.curOp != opGet) {
        HTTPLog(3, "Unsupported operation on faceless RAD app (%d)", int(s.curOp));
        return Fail(s, 1015);
    }
    HTTPLog(6, "RAD: faceless app finished executing, redirecting to parent");
    Redirect(s, ParentPath(s));
    return 0;
}

void RADFormPage(CICHTTP& s) { DoRADForm(s); }

}  // namespace

ZPErr DoRADForm(CICHTTP& s) {
    const int16_t form = s.CoreCurrentObjID();
    MLItem own;
    if (const MLItem* item = s.CoreObjectItem()) own = *item;
    HTTPLog(6, "Processing RAD form (ObjID=%d)", int(form));
    // The windows come unasked while the form opens; a form that never settles is given up at the
    // search deadline.
    const int64_t deadline = ZPMilliseconds() + int64_t(HTTPSearchHitListWait()) * 1000;
    int32_t counter = 0;
    Window window;
    bool found = false;
    ZPErr r = 0;
    bool settled = false;
    for (;;) {
        found = LowestWindow(s, form, &window);
        if (found) break;
        // A settled form is looked at once more: windows sent behind its data may be on their way.
        if (s.CoreObjectIdleByID(form)) {
            if (settled) break;
            settled = true;
        }
        if (ZPMilliseconds() >= deadline) {
            HTTPLog(2, "RAD: no window of form %d within %d s", int(form), int(HTTPSearchHitListWait()));
            r = 1081;
            break;
        }
        if ((r = s.CoreBackoff(&counter)) != 0) break;
    }
    if (r) {
        s.CoreCloseObject(0);
        return Fail(s, r);
    }
    if (!found) return WithoutWindows(s, own);
    HTTPLog(8, "RAD Object: found child object, lowest object's Index=%d, ObjID=%d", int(window.index),
            int(window.objID));
    // The form stays cached for the window's URL.
    s.CoreCloseObject(kWindowCacheSeconds);
    if ((r = s.CoreTakeUnsolicited(window.objID)) == 0) r = s.CoreWaitForObject();
    if (r) {
        HTTPLog(2, "Unable to open RAD child window, rc=%d", int(r));
        if (s.CoreCurrentObjID() == window.objID) s.CoreCloseObject(0);
        return Fail(s, r);
    }
    HTTPLog(6, "RAD: Redirect to child window object (ObjID=%d)", int(window.objID));
    // The window's item keeps where its form was opened from, for the form operations that
    // follow on it.
    const std::string parent = ParentPath(s);
    if (MLItem* item = s.CoreObjectItem()) MLItem::SetField(item, 700, parent.c_str(), uint32_t(parent.size() + 1), 0);
    char path[1024];
    snprintf(path, sizeof path, "%s/__OBJID_%d", s.MakeLoginPathPrefix(false).c_str(), int(window.objID));
    Redirect(s, path);
    s.CoreCloseObject(kWindowCacheSeconds);
    return 0;
}

void HTTPInstallRADForms() { HTTPSetRADFormPage(RADFormPage); }
