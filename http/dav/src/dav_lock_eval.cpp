// The lock checks of the WebDAV methods: the locks of an item and of a URL read from the
// listings of the core server, the If header and the lock tokens judged, refusals answered.
#include "http/dav/dav_lock_eval.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_if.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_session.h"
#include "http/text_helpers.h"
#include "http/url_parser.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "dav_method.h"

namespace {

// Field of the listing entry that holds the lock text written by DAVLockList::WriteText.
constexpr uint16_t kLockField = 8089;

// Gives an empty string when the request has no If header, so callers test the first character and
// need no null check.
const char* IfHeader(CICHTTP& s) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("if");
    return h ? h->GetValue() : "";
}

// Builds the object number that a lock text must start with to count for this item.
// ComputeWebDAVLockData compares against it, so both sides have to go through MakeLockObjectID.
uint64_t LockObjectIDOf(const MLItem* item) {
    return MakeLockObjectID(MLItem::GetMessageID(item), uint32_t(MLItem::GetFieldLong(item, 40)));
}

std::string SiteBase(CICHTTP& s) {
    char base[300];
    s.MakeSiteBaseURL(base, sizeof base);
    return base;
}

// The prefix of the paths the client sees (as the hrefs of PROPFIND carry it).
std::string LoginPrefix(CICHTTP& s) { return s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string(); }

// The entry of segment k of the URL, from its container's listing; false when none is there.
bool SegmentEntry(CICHTTP& s, CURLParser* parser, int32_t k, bool current, MLItem* out) {
    const char* name = parser->Segment(k);
    // Keywords of the URL space and personal paths name no listed entry.
    if (!name || !*name || strncmp(name, "__", 2) == 0 || name[0] == '~') return false;
    DAVStore& store = DAVSessionStore();
    int32_t index = -1;
    if (current) {
        // With the target itself open, the core's own item is the entry and there is no listing to
        // search.
        HTTPDAVState* d = HTTPDAVStateOf(s);
        if (d && d->targetOpen) {
            const MLItem* own = s.CoreObjectItem();
            if (!own) return false;
            *out = *own;
            return true;
        }
        // Otherwise the current object is the container, and the segment is looked up in the
        // listing that is already open.
        if (!store.FindEntry(s, name, &index)) return false;
        MLItem* e = store.Entry(s, s.CoreCurrentObjID(), index);
        if (!e) return false;
        *out = *e;
        return true;
    }
    // For other segments the container is opened here, and the entry must be copied out before it
    // is closed again below.
    uint8_t path[1024];
    s.MakeSpecialURL(path, sizeof path, parser, 0, k);
    if (s.CoreOpenPath(path) != 0) return false;
    bool found = false;
    // The whole listing is needed to find the entry.
    ZPErr r = 0;
    while (!r && !s.CoreObjectIdle()) r = s.CoreWaitForObject();
    if (!r && store.FindEntry(s, name, &index)) {
        if (MLItem* e = store.Entry(s, s.CoreCurrentObjID(), index)) {
            *out = *e;
            found = true;
        }
    }
    // Reached after a failed wait or an unsuccessful search too, so an opened container does not
    // stay open behind the caller's back.
    s.CoreCloseObject(-1);
    return found;
}

}  // namespace

// The clock callback of the lock lists: the void pointer is the CICHTTP passed as user data by
// NewDAVLockList, and a null one gives time 0.
uint32_t DAVLockClock(void* session) {
    return session ? DAVSessionStore().Now(*static_cast<CICHTTP*>(session)) : 0;
}

// The list keeps a pointer to the session for its clock, so it must not outlive the session. A
// failed allocation of the list gives null.
std::unique_ptr<DAVLockList> NewDAVLockList(CICHTTP& s) {
    return std::unique_ptr<DAVLockList>(new (std::nothrow) DAVLockList(DAVSessionStore().SiteID(s), DAVLockClock, &s));
}

// Copies the raw bytes of the lock field, including a possible length byte. A null item, a missing
// field and an empty field all give false with the text cleared.
bool DAVItemLockText(const MLItem* item, std::string* text) {
    text->clear();
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = item ? MLItem::FindField(item, kLockField, &kind, &length) : nullptr;
    if (!v || length == 0) return false;
    text->assign(reinterpret_cast<const char*>(v), length);
    return true;
}

// Null means that no lock counts for the item. A list comes back either with at least one entry,
// possibly an expired one, or marked unreadable. Its path is not set; GetObjectLockData adds that.
std::unique_ptr<DAVLockList> ComputeWebDAVLockData(CICHTTP& s, const MLItem* item) {
    std::string raw;
    if (!DAVItemLockText(item, &raw) || raw.size() < 2) {
        HTTPLog(8, "ComputeWebDAVLockData: No lock data found");
        return nullptr;
    }
    HTTPLog(8, "ComputeWebDAVLockData: raw lock data \"%s\"", LogEscapeText(raw.substr(0, 512)).c_str());
    std::unique_ptr<DAVLockList> list = NewDAVLockList(s);
    if (!list) return nullptr;
    // ReadText compares the text's header with this number, so it has to be set again after each
    // Clear in the loop below.
    const uint64_t object = LockObjectIDOf(item);
    // A counted text keeps its length in its first byte (a listing row); the session's own copy
    // of a text it wrote does not. Only the reading whose header names this item counts.
    std::vector<std::string> readings;
    uint16_t kind = 0;
    uint32_t length = 0;
    MLItem::FindField(item, kLockField, &kind, &length);
    // The length test alone can be fooled: an uncounted text of 52 bytes that starts with the
    // digit 3 (byte value 51) looks counted. Dropping that digit changes the object number in the
    // header, so the first reading fails and the whole text is tried next.
    if (kind == 0 && uint8_t(raw[0]) == raw.size() - 1) readings.push_back(raw.substr(1));
    readings.push_back(raw);
    bool foreign = false;
    for (const std::string& text : readings) {
        list->Clear();
        list->SetObject(object, nullptr);
        bool other = false;
        // The first reading that parses decides. One that holds no records is reported as null,
        // just like an item without the field.
        if (list->ReadText(text.data(), text.size(), &other)) return list->GetCount() ? std::move(list) : nullptr;
        foreign = foreign || other;
    }
    // A text whose header names another item (a copy's) leaves this one unlocked.
    if (foreign) {
        HTTPLog(8, "ComputeWebDAVLockData: lock data of another item, none kept for this one");
        return nullptr;
    }
    HTTPLog(1, "ComputeWebDAVLockData: lock data of item \"%s\" cannot be read: the item counts as locked",
            LogEscapeText(DAVItemName(item)).c_str());
    list->Clear();
    list->SetObject(object, nullptr);
    // The entries were cleared, so without this mark the list would look unlocked. With it
    // CountActive reports one lock for whatever depth of 0 or more is asked.
    list->SetUnreadable();
    return list;
}

// The path locks exist only after GetObjectLockData has run for this request with a null list;
// until then this is null. The request state keeps ownership.
DAVPathLockList* DAVRequestPathLocks(CICHTTP& s) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    return d ? d->pathLocks.get() : nullptr;
}

// Collects the locks of the path's segments, deepest first. A null list means the request's own
// path locks, which are created on first use; a null parser means the request's URL. currentHolds
// is the segment whose container (or the target itself) is the object now open. Returns 0 or
// kDAVNoMemory.
int32_t GetObjectLockData(CICHTTP& s, DAVPathLockList* list, CURLParser* parser, int32_t currentHolds) {
    if (!parser) parser = s.pURLParser.get();
    if (!parser) return kDAVNoMemory;
    if (!list) {
        HTTPDAVState* d = HTTPDAVStateOf(s);
        if (!d) return kDAVNoMemory;
        if (!d->pathLocks)
            d->pathLocks.reset(new (std::nothrow) DAVPathLockList(DAVSessionStore().SiteID(s), DAVLockClock, &s));
        if (!d->pathLocks) return kDAVNoMemory;
        list = d->pathLocks.get();
        // The request's list is emptied before it is filled again, while a list passed in by the
        // caller is only added to.
        list->Destroy();
    }
    const int32_t n = parser->SegmentCount();
    HTTPLog(8, "GetObjectLockData: computing lock data for path \"%s\"", LogEscapeText(parser->Range(0, n)).c_str());
    list->Reserve(size_t(n));
    const std::string base = SiteBase(s) + LoginPrefix(s);
    // Top down (each container opened once), then kept deepest first.
    struct Found {
        MLItem entry;
        std::string path;
        int32_t level = 0;
    };
    std::vector<Found> found;
    bool targetFound = false;
    for (int32_t k = 0; k < n; k++) {
        Found f;
        // A segment without a listed entry is left out rather than failing the walk, so the list
        // can be shorter than the path. The level stored below still tells which segment an
        // element came from.
        if (!SegmentEntry(s, parser, k, k == currentHolds, &f.entry)) continue;
        f.path = base + parser->Range(0, k);
        f.level = k;
        HTTPLog(8, "GetObjectLockData: path element \"%s\" resolved to ObjID %d, Index %d",
                LogEscapeText(f.path).c_str(), int(f.entry.ObjID), int(f.entry.Index));
        // Only the last segment is the target. For /a/b/c that is k = 2 with n = 3.
        if (k == n - 1) targetFound = true;
        found.push_back(std::move(f));
    }
    // For /a/b/c the list becomes c, b, a. The depth checks in DAVPathLockList rely on this order,
    // since they ask for a greater depth with each step away from the target.
    for (size_t i = found.size(); i-- > 0;) {
        const Found& f = found[i];
        std::unique_ptr<DAVLockList> l = ComputeWebDAVLockData(s, &f.entry);
        if (!l) {
            HTTPLog(8, "GetObjectLockData: path element \"%s\", no lock data found", LogEscapeText(f.path).c_str());
            // An unlocked element still gets its place, because the distance of the elements above
            // it is counted by position.
            if (!list->AddEmpty(LockObjectIDOf(&f.entry), f.path.c_str())) return kDAVNoMemory;
            list->GetAt(list->GetCount() - 1)->SetLevel(f.level);
            continue;
        }
        HTTPLog(8, "GetObjectLockData: Compute lock data for path element \"%s\"", LogEscapeText(f.path).c_str());
        l->SetLevel(f.level);
        // The list from ComputeWebDAVLockData has no path yet. The path is needed for matching by
        // name and for the lockroot element. After AddList the path list owns it.
        if (!l->SetObject(LockObjectIDOf(&f.entry), f.path.c_str()) || !list->AddList(&l)) return kDAVNoMemory;
    }
    // Tells whether element 0 is the target itself. With 0, as for a URL that does not exist yet,
    // element 0 is the deepest container that was found.
    list->SetTargetElements(targetFound ? 1 : 0);
    return 0;
}

// The path as the client sees it, with the login prefix in front, cut to 1023 bytes.
std::string DAVLockRootPath(CICHTTP& s) {
    std::string root = LoginPrefix(s) + s.curHTTPPath;
    return root.substr(0, 1023);
}

std::string DAVLockTargetHref(CICHTTP& s) { return SiteBase(s) + DAVLockRootPath(s); }

// True when there is no If header or when it holds. With a null tokenOut a failed header is
// answered here with 412; with a tokenOut nothing is sent and the caller has to answer.
bool EvaluateIfHeader(CICHTTP& s, bool matchTarget, const MLItem* item, DAVLockList* own, std::string* tokenOut,
                      const DAVPathLockList* destination) {
    const char* header = IfHeader(s);
    if (tokenOut) tokenOut->clear();
    if (!*header) return true;
    HTTPLog(7, "Evaluating WebDAV 'If' header");
    DAVIfSubject subject;
    subject.matchTarget = matchTarget;
    subject.own = own;
    // Null unless GetObjectLockData has filled the request's path locks before, so that call
    // belongs ahead of this one.
    subject.path = DAVRequestPathLocks(s);
    subject.destination = destination;
    subject.members = DAVMemberLocks(s);
    subject.hasItem = item != nullptr;
    if (item) {
        char etag[64];
        MakeItemETag(item, etag, sizeof etag);
        subject.etag = etag;
    }
    // The target is known under two names, without and with the login prefix. They differ only for
    // a user login or a path cut at 1023 bytes.
    subject.targetNames = {s.curHTTPPath, DAVLockRootPath(s)};
    // Passed as a function, so that building the subject does not yet make a sync token. It refers
    // to the session and must not be kept beyond this call.
    subject.syncToken = [&s] { return MakeSyncToken(s, s.CoreObjectItem()); };
    std::string why;
    if (DAVEvaluateIf(header, subject, tokenOut, &why)) {
        HTTPLog(8, "WebDAV 'IF:' header evaluated to TRUE");
        return true;
    }
    if (!why.empty()) HTTPLog(8, "Malformed WebDAV 'IF:' header, %s", why.c_str());
    HTTPLog(5, "WebDAV 'IF:' header evaluated to FALSE");
    if (!tokenOut) DAVAnswerEmpty(s, 412);
    return false;
}

// True lets the method go on. On false the 409 or 423 answer has been sent and the operation
// ended, so the caller must not answer again.
bool CheckLock(CICHTTP& s, bool targetCounted, DAVLockList* own, DAVPathLockList* destination, bool singleLock,
               bool skipSource) {
    HTTPLog(7, "Checking WebDAV lock data");
    DAVPathLockList* path = DAVRequestPathLocks(s);
    if (!own && !path && !destination) {
        HTTPLog(7, "No WebDAV locks");
        return true;
    }
    DAVLockScope scope;
    scope.targetCounted = targetCounted;
    scope.singleLock = singleLock;
    scope.skipSource = skipSource;
    scope.own = own;
    scope.path = path;
    scope.destination = destination;
    scope.members = DAVMemberLocks(s);
    scope.user = uint32_t(DAVSessionStore().UserCID(s));
    scope.targetHref = DAVLockTargetHref(s);
    DAVLockJudgement j = DAVJudgeLocks(IfHeader(s), scope);
    // Without an active lock on either side the request passes, whatever tokens it submitted.
    if (j.sourceLocks == 0 && j.destinationLocks == 0) {
        HTTPLog(7, "No active WebDAV locks");
        return true;
    }
    HTTPLog(7, "WebDAV: %d active source locks and %d active dest locks", int(j.sourceLocks), int(j.destinationLocks));
    switch (j.verdict) {
        case DAVLockJudgement::Verdict::kPass: HTTPLog(7, "WebDAV: Verified lock tokens"); return true;
        // This verdict gets 409 with lock-token-matches-request-uri, while a lock whose token is
        // missing gets 423 below with the hrefs of its holders.
        case DAVLockJudgement::Verdict::kForeign:
            HTTPLog(7, "WebDAV: unowned/invalid locks submitted");
            DAVSendXMLAnswer(s, 409, DAVErrorBody("<a:lock-token-matches-request-uri/>"), nullptr, "application/xml");
            return false;
        case DAVLockJudgement::Verdict::kLocked: break;
    }
    std::string inner = "<a:lock-token-submitted>";
    // The holders are URLs and may contain an ampersand, so they are escaped; DAVErrorBody inserts
    // its argument unchanged.
    for (const std::string& h : j.holders) inner += "<a:href>" + DAVSafeXMLText(h) + "</a:href>";
    inner += "</a:lock-token-submitted>";
    DAVSendXMLAnswer(s, 423, DAVErrorBody(inner), nullptr, "application/xml");
    return false;
}

// The inner text must be finished XML and use the prefix a, which is bound to DAV: here.
std::string DAVErrorBody(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><a:error xmlns:a=\"DAV:\">" + inner + "</a:error>";
}

// Sends a complete answer and ends the operation. A given type wins, then a content type already
// set in the settings, then a choice by the request. lockToken comes without angle brackets, which
// are added here.
void DAVSendXMLAnswer(CICHTTP& s, int32_t status, const std::string& body, const char* lockToken, const char* type) {
    if (type) {
        snprintf(s.settings.contentType, sizeof s.settings.contentType, "%s", type);
    } else if (!s.settings.contentType[0]) {
        // A client that sent its body as text/xml gets text/xml back; another type or no
        // Content-Type header gives application/xml.
        const HTTPHeaderPair* ct = s.reqHeaders.Find("content-type");
        bool text = ct && strncasecmp(ct->GetValue(), "text", 4) == 0;
        snprintf(s.settings.contentType, sizeof s.settings.contentType, "%s", text ? "text/xml" : "application/xml");
    }
    if (s.settings.responseCharset == 20000) s.settings.responseCharset = kCPUTF8;
    CHTTPHeaderBag extra;
    if (lockToken) extra.Set("Lock-Token", (std::string("<") + lockToken + ">").c_str());
    s.statusCode = status;
    s.HTTPSendHeaders(HTTPHead(status).Type(s.settings.contentType).Length(int64_t(body.size())).Extra(&extra));
    // A HEAD request gets the length of the body in its headers but not the body.
    if (!s.isHeadRequest) s.SndData(body.data(), int64_t(body.size()));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    // An object still open is closed before the operation is marked done, as no later step of this
    // operation is left to do it.
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    s.curOp = opDone;
    s.curStep = 0;
}
