// OPTIONS: the server's methods and WebDAV classes. "*" and "/" are answered at once; any other
// path is opened first (the caller's own view of it: a missing path answers 404, a refused one
// 403) and answered once its object is there.
#include "http/options_method.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "http/http_methods.h"
#include "http/http_session.h"
#include "zp/zp_log.h"

int32_t HTTPDAVServerOptions(CICHTTP& s) {
    // The server's own methods as the table names them for its root (a room's methods with them).
    HTTPAllowFacts facts;
    facts.features = s.settings.enableWebDAVFeatures;
    facts.writable = !s.siteReadOnly && s.isUserLogin;
    facts.trace = s.settings.allowHTTPTrace != 0;
    CHTTPHeaderBag extra;
    extra.Set("Allow", HTTPAllowList(facts).c_str());
    s.statusCode = 200;
    ZPErr r = s.HTTPSendHeaders(HTTPHead(200).Type("text/plain").Extra(&extra));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    s.curOp = opDone;
    s.curStep = 0;
    return r;
}

namespace {

// Ends the request with an error answer.
void Refuse(CICHTTP& s, int32_t status, int32_t message, int32_t code, const char* resource) {
    s.HTTPSendResponse(status, message, resource, code, nullptr, true);
    s.curOp = opDone;
    s.curStep = 0;
}

class OptionsOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        const char* p = s.curHTTPPath;
        if (strcasecmp(p, "*") == 0 || strcasecmp(p, "/*") == 0 || strcmp(p, "/") == 0) {
            HTTPDAVServerOptions(s);
            return;
        }
        HTTPMapWebPath(s, false);
        s.BuildRequestURL();
        s.MakeCurrentSpecialURL();
        ZPErr r = s.CoreOpenPath(s.serverPath);
        if (r == 1030) {
            HTTPLog(1, "Access to resource \"%s\" by user \"%s\" failed", LogEscapeText(s.curHTTPPath).c_str(),
                    LogEscapeText(s.userID).c_str());
            return Refuse(s, 403, kMsgForbidden, 1030, nullptr);
        }
        if (r) {
            HTTPLog(1, "Error OPTIONS URL \"%s\": %d", LogEscapeText(s.curHTTPPath).c_str(), int(r));
            return Refuse(s, 404, kMsgNotFound, r, s.curHTTPPath);
        }
        s.curStep = 4;
    }
    // The target's first event: it exists and the caller may see it; it is let go and the answer
    // is the server's.
    void Event(CICHTTP& s, int32_t, int32_t, MLItem*) override {
        if (s.curOp == opDone) return;
        if (s.curStep > 0 && s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
        HTTPDAVServerOptions(s);
    }
    void Abandon(CICHTTP& s) override {
        if (s.curStep > 0 && s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
        s.curStep = 0;
    }
};

}  // namespace

HTTPOperation* HTTPOptionsOperation() {
    static OptionsOperation operation;
    return &operation;
}
