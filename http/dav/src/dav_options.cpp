// OPTIONS: the methods and WebDAV classes the server offers, for the server ("*" or "/"), for an
// existing resource (after its kind), or for a missing one (after the folder it would go into).
// A method is named only once this server carries it out, so a client never picks one that
// would answer 501.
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

// The method names carried out by this server, from a comma-separated list, appended to list.
void Add(std::string* list, const char* methods) {
    static const struct {
        const char* name;
        int32_t op;
    } kDAVMethods[] = {{"PUT", opPut},     {"DELETE", opDelete}, {"MOVE", opMove},      {"COPY", opCopy},
                       {"MKCOL", opMkcol}, {"PROPFIND", opPropfind}, {"PROPPATCH", opProppatch},
                       {"LOCK", opLock},   {"UNLOCK", opUnlock}, {"ACL", opAcl},        {"REPORT", opReport}};
    std::string all = methods;
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        std::string m = all.substr(at, end - at);
        at = end + 1;
        if (m.empty()) continue;
        bool carried = true;
        for (const auto& d : kDAVMethods)
            if (m == d.name) carried = DAVMethodStep(d.op) != nullptr;
        if (!carried) continue;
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
    Add(&o.allow, "OPTIONS");
    if (Trace(s)) Add(&o.allow, "TRACE");
    Add(&o.allow, "GET,HEAD");
    if (Writable(s)) Add(&o.allow, "POST");
    if (f) {
        Add(&o.allow, "PROPFIND");
        if (Writable(s)) Add(&o.allow, "COPY");
    }
    Send(s, o);
}

void ItemOffer(CICHTTP& s, const MLItem* item) {
    const uint32_t f = s.settings.enableWebDAVFeatures;
    const bool w = Writable(s);
    Offer o;
    o.object = item;
    Add(&o.allow, "OPTIONS");
    if (Trace(s)) Add(&o.allow, "TRACE");
    const char* first = s.pURLParser ? s.pURLParser->FirstSegment() : nullptr;
    Add(&o.allow, first && strncasecmp(first, "cgi-", 4) == 0 ? "GET,HEAD,POST" : "GET,HEAD");
    if (DAVIsContainer(item)) {
        if (w) Add(&o.allow, "DELETE,MOVE");
        if (f) {
            Add(&o.allow, "PROPFIND");
            if (w) Add(&o.allow, "COPY,PROPPATCH");
            if ((f & kDAVACL) && DAVIsACLCapable(item)) Add(&o.allow, "ACL");
            if (f & (kDAVCalDAV | kDAVCardDAV)) Add(&o.allow, "REPORT");
        }
    } else {
        if (w) Add(&o.allow, "PUT,DELETE,MOVE");
        if (f) {
            Add(&o.allow, "PROPFIND");
            if (w) Add(&o.allow, "COPY,PROPPATCH");
        }
    }
    if ((f & kDAVLocking) && w) Add(&o.allow, "LOCK,UNLOCK");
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
    Add(&o.allow, "OPTIONS");
    if (Trace(s)) Add(&o.allow, "TRACE");
    if (Writable(s)) {
        Add(&o.allow, "PUT");
        if (f) {
            Add(&o.allow, "MKCOL");
            if (f & kDAVLocking) Add(&o.allow, "LOCK");
            if ((f & kDAVACL) && DAVIsACLCapable(parent)) Add(&o.allow, "ACL");
            if ((f & kDAVCardDAV) && DAVIsAddressBook(parent)) Add(&o.allow, "REPORT");
        }
    }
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
