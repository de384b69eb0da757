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

// PROPFIND and REPORT answer only their anonymous and principal-search forms, every other method
// 501: none is carried out as a client of WebDAV expects.
const uint32_t kDAVMethodsCarriedOut = 0;

void HTTPDAVOffer(uint32_t features, uint32_t carriedOut, std::string* allow, std::string* dav) {
    *allow = "OPTIONS, GET, HEAD, POST";
    dav->clear();
    if (!features) return;
    static const struct {
        uint32_t method;
        uint32_t feature;  // 0: any WebDAV feature enables it
        const char* name;
    } kMethods[] = {
        {kDAVCarriesPut, 0, "PUT"},           {kDAVCarriesDelete, 0, "DELETE"},
        {kDAVCarriesMove, 0, "MOVE"},         {kDAVCarriesCopy, 0, "COPY"},
        {kDAVCarriesMkcol, 0, "MKCOL"},       {kDAVCarriesPropfind, 0, "PROPFIND"},
        {kDAVCarriesProppatch, 0, "PROPPATCH"}, {kDAVCarriesLock, kDAVLocking, "LOCK"},
        {kDAVCarriesUnlock, kDAVLocking, "UNLOCK"}, {kDAVCarriesAcl, kDAVACL, "ACL"},
        {kDAVCarriesReport, 0, "REPORT"},
    };
    uint32_t offered = 0;
    for (const auto& m : kMethods) {
        if (!(carriedOut & m.method) || (m.feature && !(features & m.feature))) continue;
        *allow += ", ";
        *allow += m.name;
        offered |= m.method;
    }
    const uint32_t classOne = kDAVCarriesPut | kDAVCarriesDelete | kDAVCarriesMove | kDAVCarriesCopy |
                              kDAVCarriesMkcol | kDAVCarriesPropfind | kDAVCarriesProppatch;
    if ((offered & classOne) != classOne) return;
    *dav = "1";
    if ((offered & (kDAVCarriesLock | kDAVCarriesUnlock)) == (kDAVCarriesLock | kDAVCarriesUnlock)) *dav += ", 2";
    if (offered & kDAVCarriesAcl) *dav += ", access-control";
    if (offered & kDAVCarriesReport) {
        if (features & kDAVCalDAV) *dav += ", calendar-access";
        if (features & kDAVCardDAV) *dav += ", addressbook";
    }
}

int32_t HTTPDAVServerOptions(CICHTTP& s) {
    CHTTPHeaderBag extra;
    std::string allow, dav;
    HTTPDAVOffer(s.settings.enableWebDAVFeatures, kDAVMethodsCarriedOut, &allow, &dav);
    if (!dav.empty()) {
        extra.Set("DAV", dav.c_str());
        extra.Set("MS-Author-Via", "DAV");
    }
    extra.Set("Allow", allow.c_str());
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
