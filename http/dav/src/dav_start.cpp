// The first step of the WebDAV, CalDAV and CardDAV methods. Each checks that the method is
// enabled and allowed for the request, takes the XML body apart, maps the request path into the
// web space, and opens the target (or its parent folder) for the method's handler; the anonymous
// PROPFIND of "/", the principal-search-property-set REPORT and every refusal are answered here
// (OPTIONS has a file of its own). Every path ends in an answer: none leaves the client waiting for
// the connection's time-out.
#include "http/dav/dav_start.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <libxml/tree.h>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/dav/dav_filters.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_report.h"
#include "http/dav/dav_locks.h"
#include "http/dav/dav_xml.h"
#include "dav_handlers.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/percent_coding.h"
#include "http/request_body.h"
#include "inetcli/inet_status.h"
#include "mime/mime_util.h"
#include "mime/vcal.h"
#include "mime/vparsers.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {

constexpr const char kDAVNS[] = "DAV:";
constexpr const char kCalDAVNS[] = "urn:ietf:params:xml:ns:caldav";
constexpr const char kCardDAVNS[] = "urn:ietf:params:xml:ns:carddav";
constexpr int32_t kDepthInfinite = 0x8000;
constexpr uint8_t kContactsSubtype = 7, kMailListSubtype = 10;

const char* MethodText(int32_t op) { return HTTPOpMethodName(op, "DAV"); }

// Whether the request's WebDAV features open the gate of its method's row (a row without a gate
// is always open).
bool GateOpen(CICHTTP& s) {
    const HTTPOpRow* row = HTTPFindOp(s.curOp);
    return !row || !row->davGate || (s.settings.enableWebDAVFeatures & row->davGate) != 0;
}

// An error answer that ends the request.
void Refuse(CICHTTP& s, int32_t status, int32_t reason, int32_t code, const char* resource = nullptr) {
    const HTTPFailure failure = HTTPFailureForResult(status, reason, code, true);
    s.HTTPSendResponse(failure.status, failure.message, resource, code, nullptr, true);
    s.curOp = opDone;
    s.curStep = 0;
}

void NoMemory(CICHTTP& s) { Refuse(s, 500, kMsgNoResources, kHTTPErrMemory); }

std::string Escaped(const char* text) { return LogEscapeText(text ? text : ""); }

// The path and query of the request as it now stands (for texts and log lines).
std::string PathAndQuery(CICHTTP& s) {
    const char* p = s.pURLParser ? s.pURLParser->PathAndQuery() : nullptr;
    return p && *p ? p : "/";
}

// The request's "Depth": infinity (0x8000), a count, or -1 when the header says something else;
// def when it is missing or empty.
int32_t DepthOf(CICHTTP& s, int32_t def) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("depth");
    const char* v = h ? h->GetValue() : "";
    while (*v == ' ' || *v == '\t') v++;
    std::string t = v;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    if (t.empty()) return def;
    // "infinity" is the header's word for it; "infinite" is taken as well.
    if (strcasecmp(t.c_str(), "infinity") == 0 || strcasecmp(t.c_str(), "infinite") == 0) return kDepthInfinite;
    if (t.size() > 4) return -1;
    for (char c : t)
        if (!isdigit(static_cast<unsigned char>(c))) return -1;
    return atoi(t.c_str());
}

bool DepthHeaderMissingOrInfinite(CICHTTP& s) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("depth");
    return !h || DepthOf(s, kDepthInfinite) == kDepthInfinite;
}

uint64_t BodySize(const CICHTTP& s) { return s.hPostData ? ZPGetHandleSize64(s.hPostData) : 0; }

// The body parsed into the DAV state (once); null when the request was answered (no memory, a
// body past the size bound).
DAVRequestXML* ParseBody(CICHTTP& s, HTTPDAVState* d) {
    if (!d->requestXML) d->requestXML.reset(new (std::nothrow) DAVRequestXML(&s, BodySize(s) > 1 ? s.hPostData : 0));
    if (!d->requestXML) {
        NoMemory(s);
        return nullptr;
    }
    switch (d->requestXML->Result()) {
        case DAVRequestXML::Outcome::kNoMemory: NoMemory(s); return nullptr;
        case DAVRequestXML::Outcome::kTooLarge:
            HTTPLog(2, "%s: XML body of %llu bytes refused", MethodText(s.curOp),
                    static_cast<unsigned long long>(BodySize(s)));
            Refuse(s, 413, kMsgBadRequestBody, 0);
            return nullptr;
        default: return d->requestXML.get();
    }
}

// The opening of a method that reads an XML body: its DAV state (into *state) and the body parsed,
// WebDAV enabled for the request; null when the request was answered.
DAVRequestXML* StartWithBody(CICHTTP& s, HTTPDAVState** state) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d) {
        NoMemory(s);
        return nullptr;
    }
    if (s.settings.enableWebDAVFeatures == 0 || !GateOpen(s)) {
        Refuse(s, 400, kMsgNotSupported, 0);
        return nullptr;
    }
    *state = d;
    return ParseBody(s, d);
}

// The object just opened: its type and container subtype.
void OpenedKind(CICHTTP& s, uint16_t* type, uint8_t* subtype) {
    *type = s.CoreObjectType();
    MLItem* item = s.CoreObjectItem();
    *subtype = item ? item->SubType : 0;
}

bool IsContactsContainer(uint16_t type, uint8_t subtype) {
    return IsContainerType(type) && (subtype == kContactsSubtype || subtype == kMailListSubtype);
}

// Opens the server path of the parser's segments (all of them, or all but the last for the
// parent) and notes the open's times.
ZPErr OpenPath(CICHTTP& s, HTTPDAVState* d, bool dav, bool fresh = false) {
    s.BuildRequestURL();
    s.MakeCurrentSpecialURL();
    d->openStart = ZPMicroseconds();
    ZPErr r = fresh ? s.CoreOpenPathFresh(s.serverPath) : s.CoreOpenPath(s.serverPath);
    d->openEnd = ZPMicroseconds();
    d->openedForDAV = dav && r == 0;
    return r;
}

// The last segment taken off for the parent's open; false (answered 400) when there is none.
// "." and ".." name no resource of their own: a path holding one is refused, never stored as a name.
bool DotSegments(const CURLParser& u) {
    for (int32_t i = 0; i < u.SegmentCount(); i++)
        if (strcmp(u.Segment(i), ".") == 0 || strcmp(u.Segment(i), "..") == 0) return true;
    return false;
}

bool TakeLastSegment(CICHTTP& s, HTTPDAVState* d) {
    CURLParser& u = *s.pURLParser;
    const char* last = u.LastSegment();
    if (!last || !*last || u.SegmentCount() == 0 || DotSegments(u)) {
        HTTPLog(2, "%s: no resource named in \"%s\"", MethodText(s.curOp), Escaped(s.curHTTPPath).c_str());
        Refuse(s, 400, kMsgBadRequestBody, 0);
        return false;
    }
    snprintf(d->lastSegment, sizeof d->lastSegment, "%s", last);
    DAVStoredName(last, d->safeName, sizeof d->safeName);
    u.RemoveSegment(u.SegmentCount() - 1);
    u.SetTrailingSlash(0);
    s.PathFromParser();
    return true;
}

// A method's target opened by its name and handed to the method (true: answered); false, nothing
// left open, for a target that goes by its parent's listing.
// The target is opened as the core server holds it now: an object kept from an earlier request
// would show the locks and properties it had then.
bool OpenedByName(CICHTTP& s, HTTPDAVState* d, bool (*method)(CICHTTP&)) {
    const CURLParser& u = *s.pURLParser;
    if (u.SegmentCount() <= 1 || u.TrailingSlash() || DotSegments(u)) return false;
    s.BuildRequestURL();
    s.MakeCurrentSpecialURL();
    d->openStart = ZPMicroseconds();
    const ZPErr r = s.CoreOpenPathFresh(s.serverPath);
    d->openEnd = ZPMicroseconds();
    d->openedForDAV = r == 0;
    if (r != 0) return false;
    if (method(s)) return true;
    s.CoreCloseObject(0);
    return false;
}

// The segment appended again after the parent's open.
void AppendSegment(CICHTTP& s, const char* name) {
    CURLParser& u = *s.pURLParser;
    u.AppendSegment(name);
    s.PathFromParser();
}

void AccessRefused(CICHTTP& s) {
    HTTPLog(1, "Access to resource \"%s\" by user \"%s\" failed", Escaped(s.curHTTPPath).c_str(),
            Escaped(s.userID).c_str());
    Refuse(s, 403, kMsgForbidden, 1030);
}

void OpenFailed(CICHTTP& s, ZPErr r) {
    std::string pq = PathAndQuery(s);
    HTTPLog(1, "Error %s URL \"%s\": %d", MethodText(s.curOp), Escaped(pq.c_str()).c_str(), int(r));
    Refuse(s, 404, kMsgNotFound, r, pq.c_str());
}

// The type of an XML answer: the request's own setting, else after the request's body.
std::string XMLAnswerType(CICHTTP& s) {
    if (s.settings.contentType[0]) return s.settings.contentType;
    const HTTPHeaderPair* ct = s.reqHeaders.Find("content-type");
    std::string type = ct && strncasecmp(ct->GetValue(), "text", 4) == 0 ? "text/xml" : "application/xml";
    snprintf(s.settings.contentType, sizeof s.settings.contentType, "%s", type.c_str());
    if (s.settings.responseCharset == 20000) s.settings.responseCharset = kCPUTF8;
    return type;
}

void SendXML(CICHTTP& s, int32_t status, const std::string& type, const std::string& body, bool knownLength) {
    s.statusCode = status;
    s.HTTPSendHeaders(HTTPHead(status).Type(type.c_str()).Length(knownLength ? int64_t(body.size()) : -1));
    if (!s.isHeadRequest) s.SndData(body.data(), int64_t(body.size()));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    s.curOp = opDone;
    s.curStep = 0;
}

// A 301 to the request URL as it now stands.
void Redirect(CICHTTP& s, int64_t length) {
    s.statusCode = 301;
    s.HTTPSendHeaders(HTTPHead(301).Length(length));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    s.curOp = opDone;
    s.curStep = 0;
}

// The client flags of PROPFIND and REPORT, from the "User-Agent".
void SetClientFlags(CICHTTP& s, HTTPDAVState* d) {
    const HTTPHeaderPair* ua = s.reqHeaders.Find("user-agent");
    const char* agent = ua ? ua->GetValue() : nullptr;
    bool mac = agent && strcmp(agent, "RIM") != 0 && strstr(agent, "AddressBook/") &&
               (strcasestr(agent, "Mac OS X/") || strcasestr(agent, "Mac_OS_X/"));
    d->macAddressBookClient = mac;
    d->generalClient = !mac;
}

// The request's listing filter after the target's kind: a calendar lists its entries (messages
// and documents) and the calendars it holds or links to, an address book its cards (messages and
// documents; the listing leaves out a message that is no card), other folders their calendars and
// address books besides.
void ChangeObjectFilter(CICHTTP& s, uint16_t type, uint8_t subtype, bool others) {
    uint32_t& f = s.settings.webDAVObjectFilter;
    if (IsCalendarContainer(type, subtype)) f = (f & ~0x1Cu) | 0x0Cu | 0x10000u;
    else if (IsContactsContainer(type, subtype)) f = (f & ~0x18u) | 0x0Cu;
    else if (others) f |= 0x30000u;
}

// Once its object is open a method goes on in its handler; a method without one is answered 501
// and its object let go.
class DAVMethodOperation : public HTTPOperation {
  public:
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        if (s.curOp == opDone) return;
        if (DAVStep step = DAVMethodStep(s.curOp)) return step(s, event, result, item);
        HTTPLog(2, "%s: method not carried out by this server", MethodText(s.curOp));
        Abandon(s);
        Refuse(s, 501, kMsgNotImplemented, 0);
    }
    void Abandon(CICHTTP& s) override {
        if (s.curStep > 0 && s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
        s.curStep = 0;
    }
};

// ---- PUT ------------------------------------------------------------------------------------

class PutStart : public DAVMethodOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPDAVState* d = HTTPDAVStateOf(s);
        if (!d) return NoMemory(s);
        if (s.siteReadOnly) {
            HTTPLog(2, "PUT not allowed on read only site");
            return Refuse(s, 403, kMsgForbidden, 1030);
        }
        if (!s.isUserLogin) {
            HTTPLog(2, "PUT: Need authentication to upload resource \"%s\"", Escaped(s.curHTTPPath).c_str());
            return Refuse(s, 401, kMsgLoginRequired, 1010);
        }
        // The body's framing by the rules of the reader that takes it later.
        HTTPBodyFrame frame;
        const char* why = "";
        const HTTPHeaderPair* te = s.reqHeaders.Find("transfer-encoding");
        switch (HTTPBodyFrameOf(s.reqHeaders, &frame, &why)) {
            case 0: break;
            case 501:
                HTTPLog(2, "PUT: Request failed, unknown/unsupported transfer encoding \"%s\"",
                        Escaped(te ? te->GetValue() : "").c_str());
                return Refuse(s, 501, kMsgNotImplemented, 0);
            default:
                HTTPLog(2, "PUT: Request failed, %s", why);
                return Refuse(s, 400, kMsgBadRequest, 0);
        }
        if (frame.kind == HTTPBodyKind::none) {
            HTTPLog(2, "PUT: Request failed, unable to calculate content length");
            return Refuse(s, 400, kMsgBadRequest, 0);
        }
        if (frame.kind == HTTPBodyKind::chunked) HTTPLog(5, "PUT: Begin filling object, chunked transfer");
        else HTTPLog(5, "PUT: Begin filling object, Content-Length=%llu", static_cast<unsigned long long>(frame.length));
        HTTPMapWebPath(s, true);
        CURLParser& u = *s.pURLParser;
        const char* last = u.LastSegment();
        // A PUT names the resource it writes: without one there is nothing to write to.
        if (u.SegmentCount() == 0 || !last || !*last || u.TrailingSlash() || DotSegments(u)) {
            HTTPLog(2, "PUT: no resource named in \"%s\"", Escaped(s.curHTTPPath).c_str());
            return Refuse(s, 400, kMsgBadRequestBody, 0);
        }
        if (!TakeLastSegment(s, d)) return;
        ZPErr r = OpenPath(s, d, false);
        if (r == 1030) {
            HTTPLog(1, "PUT Access to parent folder \"%s\" by user \"%s\" failed", Escaped(s.curHTTPPath).c_str(),
                    Escaped(s.userID).c_str());
            return Refuse(s, 403, kMsgForbidden, 1030);
        }
        if (r) {
            std::string pq = PathAndQuery(s);
            HTTPLog(1, "PUT: Error opening parent folder \"%s\": %d", Escaped(pq.c_str()).c_str(), int(r));
            // A folder on the way that does not exist is a conflict (it must be made first).
            return Refuse(s, InetNotFound(r) ? 409 : 404, kMsgNotFound, r, pq.c_str());
        }
        HTTPLog(5, "PUT: Parent folder open (ObjID %d), searching for existing file", int(s.CoreCurrentObjID()));
        s.fViewFilter.Reset();
        d->openAttrs = uint16_t((d->openAttrs & ~0x803Cu) | (d->listingOptions & 0x803Cu));
        s.curStep = 4;

        uint16_t type;
        uint8_t subtype;
        OpenedKind(s, &type, &subtype);
        const char* dot = strrchr(d->lastSegment, '.');
        auto extension = [&](const char* ext) { return dot && strcasecmp(dot, ext) == 0; };
        if (IsCalendarContainer(type, subtype)) {
            AppendSegment(s, d->safeName);
            if (extension(".ics") || IsContentType("text/calendar", s.reqHeaders)) {
                d->calendarParser.reset();
                d->calendarParserInUse = false;
                d->calendarParser.reset(new (std::nothrow) CVCalendarParser());
                if (!d->calendarParser) {
                    HTTPLog(1, "PUT: Error creating vCalendar parser for \"%s\"", Escaped(s.curHTTPPath).c_str());
                    Abandon(s);
                    return Refuse(s, 500, kMsgNoResources, kHTTPErrMemory, s.curHTTPPath);
                }
                d->calendarParserInUse = true;
                s.curOp = opPutCalendar;
            }
        } else if (IsContactsContainer(type, subtype) &&
                   (extension(".vcf") || IsContentType("text/vcard", s.reqHeaders) ||
                    IsContentType("text/x-vcard", s.reqHeaders) || IsContentType("text/directory", s.reqHeaders))) {
            AppendSegment(s, d->lastSegment);
            d->cardParser.reset();
            d->cardParserInUse = false;
            d->cardParser.reset(new (std::nothrow) CVCardParser());
            if (!d->cardParser) {
                HTTPLog(1, "PUT: Error creating vCard parser for \"%s\"", Escaped(s.curHTTPPath).c_str());
                Abandon(s);
                return Refuse(s, 500, kMsgNoResources, kHTTPErrMemory, s.curHTTPPath);
            }
            d->cardParserInUse = true;
            s.curOp = opPutContact;
        } else {
            AppendSegment(s, d->safeName);
        }
    }
};

// ---- DELETE, MOVE, COPY, MKCOL, LOCK, UNLOCK, ACL --------------------------------------------

// The "Destination" of a MOVE or COPY: an absolute path, or an absolute URL of this server.
// false when it names another server or does not parse.
bool DestinationHere(CICHTTP& s, const char* destination, bool* parsed) {
    *parsed = true;
    std::string v = destination;
    if (!v.empty() && v[0] == '/') return true;
    size_t scheme = v.find("://");
    if (scheme == std::string::npos || (strncasecmp(v.c_str(), "http://", 7) != 0 &&
                                        strncasecmp(v.c_str(), "https://", 8) != 0)) {
        *parsed = false;
        return false;
    }
    std::string authority = v.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string::npos) {
        *parsed = false;
        return false;
    }
    const HTTPHeaderPair* host = s.reqHeaders.Find("host");
    std::string own = host ? host->GetValue() : "";
    auto bare = [](std::string h) {
        // Letter case, a trailing dot and the scheme's default port do not matter.
        for (char& c : h) c = char(tolower(static_cast<unsigned char>(c)));
        size_t colon = h.rfind(':');
        std::string port;
        if (colon != std::string::npos && h.find(']', colon) == std::string::npos) {
            port = h.substr(colon + 1);
            h = h.substr(0, colon);
        }
        if (!h.empty() && h.back() == '.') h.pop_back();
        if (port == "80" || port == "443") port.clear();
        return port.empty() ? h : h + ":" + port;
    };
    if (!own.empty() && bare(own) == bare(authority)) return true;
    if (s.requestHost[0] && bare(s.requestHost) == bare(authority)) return true;
    return false;
}

class ParentMethodStart : public DAVMethodOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPDAVState* d = HTTPDAVStateOf(s);
        if (!d) return NoMemory(s);
        const int32_t op = s.curOp;
        const uint32_t features = s.settings.enableWebDAVFeatures;
        if (features == 0) return Refuse(s, 400, kMsgNotSupported, 0);
        if (op == opMove || op == opCopy) {
            const HTTPHeaderPair* dest = s.reqHeaders.Find("destination");
            const HTTPHeaderPair* newURI = op == opMove ? s.reqHeaders.Find("new-uri") : nullptr;
            if (!dest && !newURI) return Refuse(s, 400, kMsgBadRequest, 1007);
            const HTTPHeaderPair* target = dest ? dest : newURI;
            bool parsed = true;
            if (!DestinationHere(s, target->GetValue(), &parsed)) {
                // The store behind this server cannot take an object anywhere else.
                HTTPLog(2, "%s: destination \"%s\" refused", MethodText(op), Escaped(target->GetValue()).c_str());
                if (!parsed) return Refuse(s, 400, kMsgBadRequest, 1007);
                return Refuse(s, 502, kMsgBadRequest, 1007);
            }
        }
        if (op != opAcl) {
            if (s.siteReadOnly) {
                HTTPLog(2, "Operation %d prohibited (read only site)", int(op));
                return Refuse(s, 403, kMsgForbidden, 1030);
            }
            if (!s.isUserLogin) {
                HTTPLog(2, "Need authentication for resource \"%s\"", Escaped(s.curHTTPPath).c_str());
                return Refuse(s, 401, kMsgLoginRequired, 1010);
            }
        }
        // A method of one WebDAV feature (the locks, the access lists) without it.
        if (!GateOpen(s)) return Refuse(s, 400, kMsgNotSupported, 0);
        if (BodySize(s) > 1) {
            DAVRequestXML* xml = ParseBody(s, d);
            if (!xml) return;
            if (op == opLock || op == opAcl) {
                const char* root = op == opLock ? "lockinfo" : "acl";
                if (!xml->FindElement(root, kDAVNS) || !xml->CheckNamespaces()) return Refuse(s, 400, kMsgBadRequestBody, 0);
            } else {
                return Refuse(s, 415, kMsgBadRequestBody, 0);
            }
        }
        s.settings.templatesDisabled = 1;
        HTTPMapWebPath(s, false);
        // A DELETE, LOCK or UNLOCK of a file or an item opens it by its name first: its folder's
        // listing, however long, is not read for it. A name the core server does not know (a
        // calendar or contact resource name, a lock's new file) and a folder go by the folder.
        if (op == opDelete && OpenedByName(s, d, DAVDeleteOpenTarget)) return;
        if (op == opLock && OpenedByName(s, d, DAVLockOpenTarget)) return;
        if (op == opUnlock && OpenedByName(s, d, DAVUnlockOpenTarget)) return;
        if (!TakeLastSegment(s, d)) return;
        ZPErr r = OpenPath(s, d, true);
        if (r == 1030) return AccessRefused(s);
        // A parent that does not exist: the core server answers that in more than one way.
        if (InetNotFound(r) && (op == opMkcol || op == opLock)) {
            std::string pq = PathAndQuery(s);
            HTTPLog(1, "Error %s URL \"%s\": %d", MethodText(op), Escaped(pq.c_str()).c_str(), int(r));
            return Refuse(s, 409, kMsgNotFound, r, pq.c_str());
        }
        if (r) return OpenFailed(s, r);
        s.fViewFilter.Reset();
        d->openAttrs = uint16_t((d->openAttrs & ~0x8034u) | 0x08u);
        s.curStep = 4;
        AppendSegment(s, d->safeName);
    }
};

// ---- PROPFIND -------------------------------------------------------------------------------

constexpr const char kRootNames[] =
    "<a:creationdate/><a:displayname/><a:lockdiscovery/><a:resourcetype/><a:supportedlock/><a:getlastmodified/>";
constexpr const char kRootProps[] =
    "<a:creationdate>1980-01-01T00:00:00Z</a:creationdate><a:displayname>/</a:displayname><a:lockdiscovery/>"
    "<a:resourcetype><a:collection/></a:resourcetype><a:supportedlock><a:lockentry><a:lockscope><a:exclusive/>"
    "</a:lockscope><a:locktype><a:write/></a:locktype></a:lockentry><a:lockentry><a:lockscope><a:shared/>"
    "</a:lockscope><a:locktype><a:write/></a:locktype></a:lockentry></a:supportedlock>"
    "<a:getlastmodified>1980-01-01T00:00:00Z</a:getlastmodified>";

class PropfindStart : public DAVMethodOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPDAVState* d = nullptr;
        DAVRequestXML* xml = StartWithBody(s, &d);
        if (!xml) return;
        if (BodySize(s) > 1) {
            if (!xml->CheckNamespaces()) return Refuse(s, 400, kMsgBadRequestBody, 0);
            xmlNodePtr propfind = xml->FindElement("propfind", kDAVNS);
            if (!propfind) return Refuse(s, 400, kMsgBadRequest, 0);
            xmlNodePtr child = DAVFirstChildElement(propfind);
            if (!child) return Refuse(s, 400, kMsgBadRequest, 0);
            if (!DAVElementIs(child, "prop", kDAVNS) && !DAVElementIs(child, "propname", kDAVNS) &&
                !DAVElementIs(child, "allprop", kDAVNS))
                return Refuse(s, 400, kMsgBadRequestBody, 0);
            if (DAVElementIs(child, "prop", kDAVNS)) {
                xmlNodePtr first = DAVFirstChildElement(child);
                d->principalRequest = first && first->name &&
                                      strcmp(reinterpret_cast<const char*>(first->name), "current-user-principal") == 0;
            }
            d->namesOnly = DAVElementIs(child, "propname", kDAVNS);
        }
        int32_t depth = DepthOf(s, 0);
        if (depth < 0 || (depth > 1 && depth != kDepthInfinite)) {
            HTTPLog(2, "PROPFIND: Depth \"%s\" refused", Escaped(s.reqHeaders.GetValue("depth")).c_str());
            return Refuse(s, 400, kMsgBadRequest, 0);
        }
        d->depth = depth;

        CURLParser& u = *s.pURLParser;
        const char* first = u.FirstSegment();
        bool anonymous = !u.LoginPath() && !(first && first[0] == '~') && !s.isUserLogin;
        if (anonymous && u.SegmentCount() == 0) {
            if (!d->principalRequest && depth == 0) {
                std::string type = XMLAnswerType(s);
                std::string body = std::string(
                                       "<?xml version=\"1.0\" encoding=\"utf-8\"?><a:multistatus xmlns:a=\"DAV:\">"
                                       "<a:response><a:href>/</a:href><a:propstat><a:prop>") +
                                   (d->namesOnly ? kRootNames : kRootProps) +
                                   "</a:prop><a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response>"
                                   "</a:multistatus>\r\n";
                return SendXML(s, 207, type, body, true);
            }
            if (!s.settings.noTrailingSlashRedirect) {
                snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Login/");
                s.BuildRequestURL();
                if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
                return Redirect(s, -1);
            }
        }
        HTTPMapWebPath(s, false);
        s.settings.templatesDisabled = 1;
        ZPErr r;
        if (strncasecmp(s.curHTTPPath, "/CID", 4) == 0) {
            int32_t cid = atoi(s.curHTTPPath + 4);
            if (cid == 0) return Refuse(s, 400, kMsgBadRequest, 0);
            r = s.DirSearchByCID(cid, 0, 0);
        } else {
            r = OpenPath(s, d, true);
        }
        if (r == 1030) {
            HTTPLog(1, "PROPFIND: Access to resource \"%s\" by user \"%s\" failed", Escaped(s.curHTTPPath).c_str(),
                    Escaped(s.userID).c_str());
            return Refuse(s, 403, kMsgForbidden, 1030);
        }
        if (r) {
            std::string pq = PathAndQuery(s);
            HTTPLog(1, "PROPFIND: Error opening \"%s\": %d", Escaped(pq.c_str()).c_str(), int(r));
            return Refuse(s, 404, kMsgNotFound, r, pq.c_str());
        }
        SetClientFlags(s, d);
        uint16_t type;
        uint8_t subtype;
        OpenedKind(s, &type, &subtype);
        if (IsContainerType(type) && DepthHeaderMissingOrInfinite(s)) {
            std::string answerType = XMLAnswerType(s);
            std::string prefix = s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string();
            std::string href = EscapeXML(prefix + s.curHTTPPath);
            std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:error xmlns:a=\"DAV:\">"
                               "<a:propfind-finite-depth><a:href>" +
                               href + "</a:href></a:propfind-finite-depth></a:error>\r\n";
            s.CoreCloseObject(0);
            return SendXML(s, 403, answerType, body, true);
        }
        if (IsContainerType(type) && !u.TrailingSlash() && u.SegmentCount() > 0) {
            size_t n = strlen(s.curHTTPPath);
            if (n + 1 < sizeof s.curHTTPPath && (n == 0 || s.curHTTPPath[n - 1] != '/')) {
                s.curHTTPPath[n] = '/';
                s.curHTTPPath[n + 1] = 0;
            }
            u.SetTrailingSlash(1);
            if (!s.settings.noTrailingSlashRedirect) {
                s.BuildRequestURL();
                s.CoreCloseObject(0);
                return Redirect(s, 0);
            }
        }
        ChangeObjectFilter(s, type, subtype, true);
        s.curStep = 3;
        // The object is open: the handler starts the answer at once.
        if (DAVStep step = DAVMethodStep(opPropfind)) step(s, kDAVEvSetUp, 0, s.CoreObjectItem());
    }

  private:
    static std::string EscapeXML(const std::string& text) {
        std::string out;
        for (char c : text) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                default: out += c; break;
            }
        }
        return out;
    }
};

// ---- PROPPATCH ------------------------------------------------------------------------------

// The target's properties are a field of its row in the parent's listing: the parent is opened,
// and the handler finds the target among its entries.
class ProppatchStart : public DAVMethodOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPDAVState* d = nullptr;
        DAVRequestXML* xml = StartWithBody(s, &d);
        if (!xml) return;
        if (!xml->FindElement("propertyupdate", kDAVNS) || !xml->CheckNamespaces()) return Refuse(s, 400, kMsgBadRequestBody, 0);
        if (s.siteReadOnly) {
            HTTPLog(2, "Operation %d prohibited (read only site)", int(s.curOp));
            return Refuse(s, 403, kMsgForbidden, 1030);
        }
        if (!s.isUserLogin) {
            HTTPLog(2, "Need authentication for resource \"%s\"", Escaped(s.curHTTPPath).c_str());
            return Refuse(s, 401, kMsgLoginRequired, 1010);
        }
        HTTPMapWebPath(s, false);
        s.settings.templatesDisabled = 1;
        const bool collection = s.pURLParser->TrailingSlash();
        // A file or an item is opened by its name, as for a DELETE.
        if (OpenedByName(s, d, DAVPropPatchOpenTarget)) return;
        if (!TakeLastSegment(s, d)) return;
        ZPErr r = OpenPath(s, d, true);
        if (r == 1030) {
            HTTPLog(1, "PROPPATCH: Access to parent of \"%s\" by user \"%s\" failed", Escaped(s.curHTTPPath).c_str(),
                    Escaped(s.userID).c_str());
            return Refuse(s, 403, kMsgForbidden, 1030);
        }
        if (r) {
            std::string pq = PathAndQuery(s);
            HTTPLog(1, "PROPPATCH: Error opening parent of \"%s\": %d", Escaped(pq.c_str()).c_str(), int(r));
            return Refuse(s, 404, kMsgNotFound, r, pq.c_str());
        }
        s.fViewFilter.Reset();
        d->openAttrs = uint16_t((d->openAttrs & ~0x8034u) | 0x08u);
        s.curStep = 4;
        // The answer names the resource as the request did.
        s.pURLParser->SetTrailingSlash(collection ? 1 : 0);
        AppendSegment(s, d->safeName);
    }
};

// ---- REPORT ---------------------------------------------------------------------------------

constexpr const char kPrincipalSearchSet[] =
    "<?xml version='1.0' encoding='UTF-8'?><principal-search-property-set xmlns='DAV:'><principal-search-property>"
    "<prop><displayname/></prop><description xml:lang='en'>Display Name</description></principal-search-property>"
    "</principal-search-property-set>";

class ReportStart : public DAVMethodOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPDAVState* d = nullptr;
        DAVRequestXML* xml = StartWithBody(s, &d);
        if (!xml) return;
        if (BodySize(s) > 1 && (!xml->RootElement() || !xml->CheckNamespaces())) return Refuse(s, 400, kMsgBadRequestBody, 0);

        CURLParser& u = *s.pURLParser;
        if (u.LoginPath()) {
            HTTPMapWebPath(s, false);
        } else if (strcasecmp(s.curHTTPPath, "/principals/") != 0) {
            HTTPMapWebPath(s, false);
        } else if (!s.isUserLogin) {
            snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Login/principals/");
            s.pURLParser->IURLParser(s.curHTTPPath);
            s.BuildRequestURL();
            return Redirect(s, -1);
        }
        SetClientFlags(s, d);
        int32_t depth = DepthOf(s, 0);
        if (depth < 0) {
            HTTPLog(2, "REPORT: Depth \"%s\" refused", Escaped(s.reqHeaders.GetValue("depth")).c_str());
            return Refuse(s, 400, kMsgBadRequest, 0);
        }
        d->depth = depth;
        if (xml->FindElement("principal-search-property-set", kDAVNS)) {
            if (depth != 0) return Refuse(s, 400, kMsgBadRequestBody, 0);
            return SendXML(s, 207, "text/xml", kPrincipalSearchSet, false);
        }
        d->principalMatch = false;
        bool multiget =
            xml->FindElement("calendar-multiget", kCalDAVNS) || xml->FindElement("addressbook-multiget", kCardDAVNS);
        if (!multiget && xml->FindElement("sync-collection", kDAVNS)) d->openAttrs |= 0x04;

        const char* last = u.LastSegment();
        bool parent = u.SegmentCount() > 0 && last && *last && depth == 0 && !multiget && !u.TrailingSlash();
        s.settings.templatesDisabled = 1;
        if (parent && !TakeLastSegment(s, d)) return;
        // A synchronisation reads the collection as it is now, with the entries it lost: no
        // listing kept from an earlier request answers it, and its own is not kept for a later one.
        ZPErr r = OpenPath(s, d, true, (d->openAttrs & 0x04) != 0);
        if (r == 1030) return AccessRefused(s);
        if (r) return OpenFailed(s, r);
        uint16_t type;
        uint8_t subtype;
        OpenedKind(s, &type, &subtype);
        ChangeObjectFilter(s, type, subtype, false);
        s.curStep = 4;
        if (parent) AppendSegment(s, d->safeName);
    }
};

PutStart gPut;
ParentMethodStart gParentMethod;
PropfindStart gPropfind;
ProppatchStart gProppatch;
ReportStart gReport;
// The CalDAV and CardDAV PUTs continue in their handlers.
class PutContinue : public DAVMethodOperation {
  public:
    void FirstStep(CICHTTP& s) override { Event(s, 0, 0, nullptr); }
};
PutContinue gPutContinue;

}  // namespace

HTTPDAVState::HTTPDAVState() = default;
HTTPDAVState::~HTTPDAVState() = default;

HTTPDAVState* HTTPDAVStateOf(CICHTTP& session) {
    if (!session.davState)
        session.davState = {new (std::nothrow) HTTPDAVState(), [](HTTPDAVState* state) { delete state; }};
    return session.davState.get();
}

void DAVStoredName(const char* segment, char* out, size_t size) {
    MakeSafeFileNameKeeping(segment, out, size, 0, "?");
}

HTTPOperation* DAVPutStart() { return &gPut; }
HTTPOperation* DAVParentMethodStart() { return &gParentMethod; }
HTTPOperation* DAVPropfindStart() { return &gPropfind; }
HTTPOperation* DAVProppatchStart() { return &gProppatch; }
HTTPOperation* DAVReportStart() { return &gReport; }
HTTPOperation* DAVPutContinue() { return &gPutContinue; }

void HTTPInstallDAVOperations() {
    for (const DAVMethodRow& m : DAVMethods()) HTTPRegisterMethod(&m.row, "dav");
    // OPTIONS answers for every path once WebDAV is here (the server's own answers "*" and "/").
    HTTPRegisterOperation(opOptions, DAVOptionsOperation(), "dav");
}

void HTTPInstallDAVRoom() {
    HTTPRoomHooks room;
    room.name = "dav";
    room.start = HTTPInstallDAVOperations;
    HTTPAddRoom(room);
}
