// OPTIONS: the methods and WebDAV classes the server offers, for the server ("*" or "/"), for an
// existing resource (after its kind), or for a missing one (after the folder it would go into).
// Allow is read from the method table: a method is named where its row says it is served, so a
// client never picks one that would answer 405 or 501, and every method served is named.
#include <strings.h>

#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "dav_method.h"
#include "http/dav/dav_start.h"
#include "http/http_messages.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/options_method.h"
#include "zp/zp_log.h"
#include "dav_handlers.h"

namespace {

// The method names served by this server, from a comma-separated list, appended to list.
void Add(std::string* list, const char* methods) {
    std::string all = methods;
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        std::string m = all.substr(at, end - at);
        at = end + 1;
        if (m.empty()) continue;
        const HTTPOpRow* row = HTTPFindMethod(m.c_str());
        if (!row || !HTTPMethodServed(*row)) continue;
        if (!list->empty()) *list += ',';
        *list += m;
    }
}

struct Offer {
    std::string allow, publicMethods;
    bool withAllow = true;
    const MLItem* object = nullptr;  // the object the classes are checked on (null: none)
};

void Send(CICHTTP& s, const Offer& o) {
    const uint32_t features = s.settings.enableWebDAVFeatures;
    CHTTPHeaderBag extra;
    extra.Set("Public", o.publicMethods.c_str());
    if (o.withAllow) extra.Set("Allow", o.allow.c_str());
    std::string classes = DAVComplianceClasses(features, o.object);
    if (features && !classes.empty()) {
        extra.Set("DAV", classes.c_str());
        extra.Set("MS-Author-Via", "DAV");
    }
    s.statusCode = 200;
    s.HTTPSendHeaders(HTTPHead(200).Type("text/plain").Length(0).Extra(&extra));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    s.curOp = opDone;
    s.curStep = 0;
}

bool Writable(CICHTTP& s) { return !s.siteReadOnly && s.isUserLogin; }
bool Trace(CICHTTP& s) { return s.settings.allowHTTPTrace != 0; }

// The facts of the request that the table's Allow rules are read against, at a place.
HTTPAllowFacts Facts(CICHTTP& s, HTTPAllowPlace place, const MLItem* object) {
    HTTPAllowFacts f;
    f.place = place;
    f.features = s.settings.enableWebDAVFeatures;
    f.writable = Writable(s);
    f.trace = Trace(s);
    const char* first = s.pURLParser ? s.pURLParser->FirstSegment() : nullptr;
    f.cgiPath = first && strncasecmp(first, "cgi-", 4) == 0;
    f.aclObject = object && DAVIsACLCapable(object);
    return f;
}

void ServerOffer(CICHTTP& s, bool root) {
    const uint32_t f = s.settings.enableWebDAVFeatures;
    Offer o;
    Add(&o.publicMethods, "OPTIONS");
    if (Trace(s)) Add(&o.publicMethods, "TRACE");
    Add(&o.publicMethods, "GET,HEAD,POST,PUT,DELETE,MOVE");
    if (f) {
        Add(&o.publicMethods, "COPY,PROPFIND,PROPPATCH,MKCOL");
        if (f & kDAVLocking) Add(&o.publicMethods, "LOCK,UNLOCK");
        if (f & kDAVACL) Add(&o.publicMethods, "ACL");
        if (f & (kDAVCalDAV | kDAVCardDAV)) Add(&o.publicMethods, "REPORT");
    }
    o.withAllow = root;
    o.allow = HTTPAllowList(Facts(s, kAtServerRoot, nullptr));
    Send(s, o);
}

void ItemOffer(CICHTTP& s, const MLItem* item) {
    const uint32_t f = s.settings.enableWebDAVFeatures;
    Offer o;
    o.object = item;
    // The top of the user's space (no segment left once the path is mapped) is no member of a
    // folder: it is not removed, moved, copied or locked.
    HTTPAllowPlace place = kAtResource;
    if (DAVIsContainer(item))
        place = s.pURLParser && s.pURLParser->SegmentCount() == 0 ? kAtSpaceRoot : kAtCollection;
    o.allow = HTTPAllowList(Facts(s, place, item));
    Add(&o.publicMethods, "OPTIONS");
    if (Trace(s)) Add(&o.publicMethods, "TRACE");
    Add(&o.publicMethods, "GET,HEAD,POST,PUT,DELETE,MOVE");
    if (f) Add(&o.publicMethods, "COPY,PROPFIND,PROPPATCH,MKCOL,ACL");
    if (f & kDAVLocking) Add(&o.publicMethods, "LOCK,UNLOCK");
    if (f & (kDAVCalDAV | kDAVCardDAV)) Add(&o.publicMethods, "REPORT");
    Send(s, o);
}

void MissingOffer(CICHTTP& s, const MLItem* parent) {
    const uint32_t f = s.settings.enableWebDAVFeatures;
    Offer o;
    o.object = parent;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    const bool collection = d && d->optionsOfMissingCollection;
    o.allow = HTTPAllowList(Facts(s, collection ? kAtMissingCollection : kAtMissing, parent));
    Add(&o.publicMethods, "OPTIONS");
    if (Trace(s)) Add(&o.publicMethods, "TRACE");
    Add(&o.publicMethods, "PUT,DELETE,MOVE");
    if (f) {
        Add(&o.publicMethods, "COPY,PROPFIND,PROPPATCH,MKCOL");
        if (f & kDAVLocking) Add(&o.publicMethods, "LOCK,UNLOCK");
    }
    Send(s, o);
}

void Refuse(CICHTTP& s, int32_t status, int32_t message, int32_t code, const char* resource) {
    DAVFail(s, status, message, code, resource);
}

ZPErr Open(CICHTTP& s) {
    s.BuildRequestURL();
    s.MakeCurrentSpecialURL();
    return s.CoreOpenPath(s.serverPath);
}

class OptionsOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        const char* p = s.curHTTPPath;
        if (strcmp(p, "*") == 0 || strcmp(p, "/*") == 0) return ServerOffer(s, false);
        if (strcmp(p, "/") == 0) return ServerOffer(s, true);
        HTTPMapWebPath(s, false);
        ZPErr r = Open(s);
        if (r == 0) return DoOPTIONS(s, kDAVEvListItem, 0, s.CoreObjectItem());
        if (r == 1030) return Forbidden(s);
        // A missing target: what the folder it would go into allows.
        CURLParser& u = *s.pURLParser;
        if (u.SegmentCount() > 0) {
            if (HTTPDAVState* d = HTTPDAVStateOf(s)) d->optionsOfMissingCollection = u.TrailingSlash() != 0;
            u.RemoveSegment(u.SegmentCount() - 1);
            u.SetTrailingSlash(0);
            s.PathFromParser();
            ZPErr parent = Open(s);
            if (parent == 0) {
                s.curStep = kDAVListEnd;
                return DoOPTIONS(s, kDAVEvListItem, 0, nullptr);
            }
            if (parent == 1030) return Forbidden(s);
        }
        HTTPLog(1, "Error OPTIONS URL \"%s\": %d", LogEscapeText(s.curHTTPPath).c_str(), int(r));
        Refuse(s, 404, kMsgNotFound, r, s.curHTTPPath);
    }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        if (s.curOp != opDone) DoOPTIONS(s, event, result, item);
    }
    void Abandon(CICHTTP& s) override {
        if (s.curStep > 0 && s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
        s.curStep = 0;
    }

  private:
    static void Forbidden(CICHTTP& s) {
        HTTPLog(1, "Access to resource \"%s\" by user \"%s\" failed", LogEscapeText(s.curHTTPPath).c_str(),
                LogEscapeText(s.userID).c_str());
        Refuse(s, 403, kMsgForbidden, 1030, nullptr);
    }
};

}  // namespace

void DoOPTIONS(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    HTTPLog(6, "OPTIONS: Event=%d, Result=%d", int(event), int(result));
    if (result) return Refuse(s, 500, kMsgOperationFailed, result, nullptr);
    if (event != kDAVEvListItem) return;
    if (s.curStep == kDAVListEnd || !item) return MissingOffer(s, s.CoreObjectItem());
    ItemOffer(s, item);
}

HTTPOperation* DAVOptionsOperation() {
    static OptionsOperation operation;
    return &operation;
}
