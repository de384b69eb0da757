// REPORT on a collection: principal-match, principal-property-search, sync-collection,
// calendar-query, calendar-multiget, addressbook-query and addressbook-multiget. The body is read
// once, at the first call of the listing, before anything is sent: a body that fails its checks
// is answered 400, an unknown report 403, a sync token that is not this collection's 403. Then the
// 207 multistatus goes out in pieces, one item's response at a time as the listing brings it, and
// is closed when the listing ends, whatever happened to single items on the way.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/calendar.h"
#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/dav/dav_filters.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_report.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "mime/inet_date.h"
#include "mime/vcal.h"
#include "zp/zp_log.h"
#include "zp/zp_tz.h"
#include "dav_handlers.h"
#include "dav_method.h"

namespace {

constexpr int32_t kMsgReportFailed = 751904;
constexpr uint16_t kEventForm = 161, kTaskForm = 163;
constexpr uint16_t kRowDeleted = 0x10, kRowUploading = 0x400;
constexpr size_t kReportPiece = 32768;

const char kOpening[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><a:multistatus xmlns:a=\"DAV:\" "
    "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:d=\"urn:ietf:params:xml:ns:carddav\"";

// An answer with a DAV:error body (the condition an element of prefix a, c or d), request ended.
void SendError(CICHTTP& s, int32_t status, const char* condition) {
    std::string body =
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<a:error xmlns:a=\"DAV:\" "
                    "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:d=\"urn:ietf:params:xml:ns:carddav\"><") +
        condition + "/></a:error>\r\n";
    const std::string type = DAVAnswerType(s);
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    s.statusCode = status;
    s.HTTPSendHeaders(HTTPHead(status).Type((type + "; charset=\"utf-8\"").c_str()).Length(int64_t(body.size())));
    if (!s.isHeadRequest) s.SndData(body.data(), int64_t(body.size()));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    s.curOp = opDone;
    s.curStep = 0;
}

// Why a body is refused: the status and the condition its error names.
struct Refusal {
    int32_t status = 0;
    const char* condition = "";
};

std::string ReportText(DAVXMLElement* e) {
    size_t n = 0;
    const char* t = e->Text(&n);
    std::string v(t ? t : "", t ? n : 0);
    while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    size_t at = 0;
    while (at < v.size() && isspace(static_cast<unsigned char>(v[at]))) at++;
    return v.substr(at);
}

// A time of a time-range attribute; false for a text that holds no date-time.
bool RangeTime(DAVXMLElement* e, const char* name, uint32_t* out) {
    std::string v;
    if (!e->AttributeValue(name, &v)) return true;
    bool valid = true;
    const ZPSeconds t = ParseDateTimeText(v.c_str(), &valid);
    if (!valid) return false;
    *out = t <= 0 ? 0 : t > ZPSeconds(0xFFFFFFFEu) ? 0xFFFFFFFEu : uint32_t(t);
    HTTPLog(7, "REPORT: calendar-query: %s %s=%u", name, LogEscapeText(v.c_str()).c_str(), unsigned(*out));
    return true;
}

// The time range of a calendar-query's component (and of its alarm); the filter to match.
Refusal ReadCalendarQuery(CICHTTP& s, HTTPDAVState* d, DAVReportState& r, DAVXMLElement* query) {
    HTTPLog(7, "REPORT: calendar-query");
    DAVXMLElement* filter = nullptr;
    for (DAVXMLElement* c = query->FirstChild(); c && !filter; c = query->NextChild())
        if (c->Is("filter", kCalDAVNamespace)) filter = c;
    if (!filter) return {400, "c:valid-filter"};
    DAVXMLElement* calendar = filter->FirstChild();
    std::string name;
    if (!calendar || !calendar->Is("comp-filter", kCalDAVNamespace) || !calendar->AttributeValue("name", &name) ||
        strcasecmp(name.c_str(), "VCALENDAR") != 0)
        return {400, "c:valid-filter"};
    DAVXMLElement* inner = calendar->FirstChild();
    if (inner && inner->Is("comp-filter", kCalDAVNamespace) && inner->AttributeValue("name", &name)) {
        if (strcasecmp(name.c_str(), "VEVENT") == 0) r.formID = kEventForm;
        else if (strcasecmp(name.c_str(), "VTODO") == 0) r.formID = kTaskForm;
        else return {403, "c:supported-filter"};
    }
    HTTPLog(7, "REPORT: calendar-query: formid=%d", int(r.formID));
    if (!r.formID) return {};
    for (DAVXMLElement* c = inner->FirstChild(); c; c = inner->NextChild()) {
        if (c->Is("time-range", kCalDAVNamespace)) {
            r.ranged = true;
            if (!RangeTime(c, "start", &r.start) || !RangeTime(c, "end", &r.end)) return {400, "c:valid-filter"};
        } else if (c->Is("comp-filter", kCalDAVNamespace) && c->AttributeValue("name", &name) &&
                   strcasecmp(name.c_str(), "VALARM") == 0) {
            for (DAVXMLElement* t = c->FirstChild(); t; t = c->NextChild()) {
                if (!t->Is("time-range", kCalDAVNamespace)) continue;
                r.alarm = true;
                if (!RangeTime(t, "start", &r.alarmStart) || !RangeTime(t, "end", &r.alarmEnd))
                    return {400, "c:valid-filter"};
                break;
            }
        }
    }
    // A reversed range holds nothing; it is no error.
    d->calendarMatch.reset(new (std::nothrow) CCalDAVMatch());
    if (!d->calendarMatch) return {500, ""};
    int32_t parsed = d->calendarMatch->Parse(query);
    if (parsed == kDAVFilterNoMemory) return {500, ""};
    if (parsed) return {400, "c:valid-filter"};
    return {};
}

// A sync-collection: its token (403 when it is not one of this collection's) and its limit.
Refusal ReadSyncCollection(CICHTTP& s, HTTPDAVState* d, DAVReportState& r, DAVXMLElement* sync) {
    HTTPLog(7, "REPORT: sync-collection");
    for (DAVXMLElement* c = sync->FirstChild(); c; c = sync->NextChild()) {
        if (c->NodeType() != 1) return {400, "a:valid-sync-token"};
        if (c->Is("sync-token", kDAVNamespace)) {
            const std::string token = ReportText(c);
            if (token.empty()) continue;
            DAVSyncPoint p;
            if (!ReadSyncToken(token.c_str(), r.scope, &p)) {
                HTTPLog(2, "REPORT: sync-collection: token \"%s\" refused", LogEscapeText(token.c_str()).c_str());
                return {403, "a:valid-sync-token"};
            }
            r.haveToken = true;
            r.syncNewest = p.newest;
            r.syncEdge = p.edge;
            r.syncHasIDs = p.hasIDs;
            r.syncIDs = p.ids;
        } else if (c->Is("limit", kDAVNamespace)) {
            DAVXMLElement* n = c->FirstChild();
            if (n && n->Is("nresults", kDAVNamespace)) d->reportLimit = uint32_t(strtoul(ReportText(n).c_str(), nullptr, 10));
        } else if (c->Is("prop", kDAVNamespace)) {
            if (!c->FirstChildElement()) return {400, "a:prop"};
        }
    }
    (void)s;
    return {};
}

// The property-searches of a principal-property-search: each names the properties to look in and
// the text to find in one of them; one without either is refused.
Refusal ReadPrincipalSearch(DAVReportState& r, DAVXMLElement* search) {
    HTTPLog(7, "REPORT: principal-property-search");
    const Refusal bad = {400, "a:principal-property-search"};
    std::string test;
    if (search->AttributeValue("test", &test)) {
        if (strcasecmp(test.c_str(), "anyof") == 0) r.searchAnyOf = true;
        else if (strcasecmp(test.c_str(), "allof") != 0) return bad;
    }
    for (DAVXMLElement* c = search->FirstChild(); c; c = search->NextChild()) {
        if (c->NodeType() != 1) return bad;
        if (!c->Is("property-search", kDAVNamespace)) continue;
        DAVPrincipalSearch one;
        bool matchSeen = false;
        for (DAVXMLElement* part = c->FirstChild(); part; part = c->NextChild()) {
            if (part->Is("prop", kDAVNamespace)) {
                for (DAVXMLElement* p = part->FirstChild(); p; p = part->NextChild())
                    if (p->NodeType() == 1) one.properties.push_back(std::string("{") + p->NamespaceURI() + "}" + p->Name());
            } else if (part->Is("match", kDAVNamespace)) {
                matchSeen = true;
                one.match = ReportText(part);
            }
        }
        if (one.properties.empty() || !matchSeen) return bad;
        r.searches.push_back(std::move(one));
    }
    if (r.searches.empty()) return bad;
    return {};
}

// Whether a principal of that display name passes the searches: a search holds when one of its
// properties holds its text; a property the principal has no value of holds nothing.
bool PrincipalMatches(const DAVReportState& r, const std::string& displayName) {
    DAVTextMatch contains;
    contains.matchType = kDAVMatchContains;
    contains.collation = "i;unicode-casemap";
    for (const DAVPrincipalSearch& search : r.searches) {
        contains.text = search.match;
        bool holds = false;
        for (const std::string& p : search.properties)
            if (p == "{DAV:}displayname" && DAVTextMatches(contains, displayName.c_str())) holds = true;
        if (holds && r.searchAnyOf) return true;
        if (!holds && !r.searchAnyOf) return false;
    }
    return !r.searchAnyOf;
}

// Every DAV:href of a multiget body.
void ReadHrefs(DAVReportState& r, DAVXMLElement* root) {
    for (DAVXMLElement* c = root->FirstChild(); c; c = root->NextChild())
        if (c->Is("href", kDAVNamespace)) {
            r.hrefs.push_back(ReportText(c));
            r.answered.push_back(false);
        }
}

// The report the body names, read into the request's state.
Refusal ReadBody(CICHTTP& s, HTTPDAVState* d, DAVReportState& r) {
    DAVXMLDocument* doc = DAVRequestDocument(s);
    if (!doc || !doc->HasTree()) return {400, "a:supported-report"};
    if (DAVXMLElement* e = doc->FindElement("principal-match", kDAVNamespace)) {
        HTTPLog(7, "REPORT: principal-match");
        DAVXMLElement* p = e->FirstChild();
        DAVXMLElement* owner = p && p->Is("principal-property", kDAVNamespace) ? p->FirstChild() : nullptr;
        // "self" asks for the principals of the user, as "owner" does.
        if (!(p && p->Is("self", kDAVNamespace)) && !(owner && owner->Is("owner", kDAVNamespace)))
            return {400, "a:principal-match"};
        d->reportKind = kDAVReportPrincipalMatch;
        return {};
    }
    if (DAVXMLElement* e = doc->FindElement("principal-property-search", kDAVNamespace)) {
        d->reportKind = kDAVReportPrincipalSearch;
        return ReadPrincipalSearch(r, e);
    }
    if (DAVXMLElement* e = doc->FindElement("sync-collection", kDAVNamespace)) {
        d->reportKind = kDAVReportSyncCollection;
        return ReadSyncCollection(s, d, r, e);
    }
    if (DAVXMLElement* e = doc->FindElement("calendar-query", kCalDAVNamespace)) {
        d->reportKind = kDAVReportCalendarQuery;
        return ReadCalendarQuery(s, d, r, e);
    }
    if (DAVXMLElement* e = doc->FindElement("calendar-multiget", kCalDAVNamespace)) {
        HTTPLog(7, "REPORT: calendar-multiget");
        d->reportKind = kDAVReportCalendarMultiget;
        ReadHrefs(r, e);
        return {};
    }
    if (DAVXMLElement* e = doc->FindElement("addressbook-query", kCardDAVNamespace)) {
        HTTPLog(7, "REPORT: addressbook-query");
        d->reportKind = kDAVReportAddressbookQuery;
        if (DAVXMLElement* limit = doc->FindElement("limit", kCardDAVNamespace)) {
            DAVXMLElement* n = limit->FirstChild();
            if (n && n->Is("nresults", kCardDAVNamespace)) d->reportLimit = uint32_t(strtoul(ReportText(n).c_str(), nullptr, 10));
        }
        // The filter is read here so that a bad one is refused before the answer begins.
        CCardDAVMatch probe;
        if (probe.Parse(e)) return {400, "d:valid-filter"};
        return {};
    }
    if (DAVXMLElement* e = doc->FindElement("addressbook-multiget", kCardDAVNamespace)) {
        HTTPLog(7, "REPORT: addressbook-multiget");
        d->reportKind = kDAVReportAddressbookMultiget;
        ReadHrefs(r, e);
        return {};
    }
    return {403, "a:supported-report"};
}

// The body read and the answer begun; false when the request was answered (refused).
bool Begin(CICHTTP& s, HTTPDAVState* d) {
    d->report.reset(new (std::nothrow) DAVReportState());
    if (!d->report) {
        DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        return false;
    }
    DAVReportState& r = *d->report;
    r.collectionHref = (s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath;
    if (d->lastSegment[0]) {
        // The target was one member: its parent's href.
        const size_t slash = r.collectionHref.rfind('/');
        if (slash != std::string::npos) r.collectionHref.resize(slash + 1);
    }
    if (r.collectionHref.empty() || r.collectionHref.back() != '/') r.collectionHref += '/';
    r.scope = DAVSyncScope(s.CoreObjectItem());
    Refusal refusal = ReadBody(s, d, r);
    if (refusal.status == 500) {
        DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        return false;
    }
    if (refusal.status) {
        HTTPLog(2, "REPORT: body refused (%d %s)", int(refusal.status), refusal.condition);
        SendError(s, refusal.status, refusal.condition);
        return false;
    }
    std::string head = kOpening;
    DAVXMLDocument* doc = DAVRequestDocument(s);
    DAVXMLElement* root = doc ? doc->Root() : nullptr;
    DAVXMLElement* prop = nullptr;
    for (DAVXMLElement* c = root ? root->FirstChild() : nullptr; c && !prop; c = root->NextChild())
        if (c->Is("prop", kDAVNamespace)) prop = c;
    if (prop && !DAVDeclarePropNamespaces(s, prop, &head)) {
        DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        return false;
    }
    head += ">";
    const std::string type = DAVAnswerType(s);
    s.statusCode = 207;
    s.HTTPSendHeaders(HTTPHead(207).Type(type.c_str()).Length(-1));
    s.SndData(head.data(), int64_t(head.size()));
    r.started = true;
    return true;
}

// The multistatus closed and the request ended.
void End(CICHTTP& s, HTTPDAVState* d) {
    std::string tail;
    DAVReportState& r = *d->report;
    for (size_t i = 0; i < r.hrefs.size(); i++)
        if (!r.answered[i])
            tail += "<a:response><a:href>" + DAVSafeXMLText(r.hrefs[i]) +
                    "</a:href><a:status>HTTP/1.1 404 Not Found</a:status></a:response>";
    if (d->reportLimit && d->reportCount >= d->reportLimit &&
        (d->reportKind == kDAVReportSyncCollection || d->reportKind == kDAVReportAddressbookQuery)) {
        char limit[512];
        snprintf(limit, sizeof limit,
                 "<a:response><a:href>%s</a:href><a:status>HTTP/1.1 507 Insufficient Storage</a:status><a:error>"
                 "<a:number-of-matches-within-limits/></a:error><a:responsedescription xml:lang=\"en\">Only %u "
                 "matching records were returned</a:responsedescription></a:response>",
                 DAVSafeXMLText(r.collectionHref).c_str(), unsigned(d->reportLimit));
        tail += limit;
    }
    tail += "</a:multistatus>";
    (void)SendBytesChunked(s, tail.data(), tail.size());
    s.SndData(nullptr, -1);
    s.responseState = 2;
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    s.curOp = opDone;
    s.curStep = 0;
}

// The item's response with its properties (under href) added to out; false when the writer
// failed (the failure logged; the item is left out).
bool Properties(CICHTTP& s, HTTPDAVState* d, const MLItem* item, const std::string& href, std::string* out) {
    const int32_t r = WriteDAVProperties(s, out, item, href.c_str(), false);
    if (r == 0 || r == kDAVMissing) return r == 0;
    HTTPLog(1, "REPORT: writing the properties of item (ObjID %d, Index %d) failed: %d", int(item->ObjID),
            int(item->Index), int(r));
    (void)d;
    return false;
}

std::string Href(CICHTTP& s, HTTPDAVState* d, const MLItem* item) {
    return GetDAVItemHref(s, item, d->report->collectionHref, d->generalClient);
}

bool IsTask(const MLItem* item) { return DAVItemForm(item) == kTaskForm; }

// Whether a calendar item is of the query's component and passes its filter (its iCalendar text
// written for the test when the filter has conditions or the row does not name its form).
bool PassesCalendarFilter(CICHTTP& s, HTTPDAVState* d, const MLItem* item) {
    const uint16_t form = d->report->formID;
    // The row's form as the row gives it, so that no item is opened to learn it.
    const uint16_t own = DAVItemForm(item);
    const bool filtered = d->calendarMatch && !d->calendarMatch->Empty();
    if (own == form && !filtered) return true;
    std::string text;
    if (DAVItemText(s, item, true, nullptr, 0, &text) != 0) return false;
    if (own != form && text.find(form == kTaskForm ? "\nBEGIN:VTODO\r" : "\nBEGIN:VEVENT\r") == std::string::npos)
        return false;
    return !filtered || d->calendarMatch->Match(text.data(), text.size());
}

// The moment an item's alarm goes off (UTC), 0 when it has none.
uint32_t AlarmMoment(CICHTTP& s, const MLItem* item) {
    uint32_t start = uint32_t(MLItem::GetFieldLong(item, 1001));
    if (IsTask(item) && !start && !MLItem::GetFieldLong(item, 8032)) start = uint32_t(MLItem::GetFieldLong(item, 1002));
    if (!start || !MLItem::GetFieldLong(item, 1202)) return 0;
    const ZPTZId zone = ZPTZId(s.GetSysProfileNumber(7008));
    ZPSeconds utc = zone ? ZPConvertTime(ZPSeconds(start), zone, kZPTZUTC) : ZPSeconds(start);
    utc -= MLItem::GetFieldLong(item, 1005);
    return utc < 0 ? 0 : utc > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(utc);
}

// A calendar-query over a time range: every item with an occurrence in it (or an alarm), once,
// answered on the first call.
void AnswerRange(CICHTTP& s, HTTPDAVState* d, std::string* out) {
    DAVReportState& r = *d->report;
    r.rangeDone = true;
    const bool events = !r.ranged && r.alarm ? true : r.ranged;
    const uint32_t start = events && r.ranged ? r.start : r.alarmStart;
    const uint32_t end = events && r.ranged ? r.end : r.alarmEnd;
    if (start > end) return;
    std::vector<DAVStore::RangeEntry> entries;
    if (ZPErr e = DAVSessionStore().CalendarRange(s, start, end, 0, &entries)) {
        HTTPLog(2, "REPORT: calendar-query: the calendar's range could not be read: %d", int(e));
        return;
    }
    HTTPLog(7, "REPORT: calendar-query: found %d events", int(entries.size()));
    const int16_t here = s.CoreCurrentObjID();
    for (const DAVStore::RangeEntry& e : entries) {
        if (e.objID != here || e.task != (r.formID == kTaskForm)) continue;
        MLItem* listed = DAVSessionStore().Entry(s, e.objID, e.index);
        if (!listed) continue;
        const MLItem item = *listed;
        if (d->lastSegment[0] && MLItemNameText(&item) != d->lastSegment) continue;
        if (r.alarm) {
            const uint32_t moment = AlarmMoment(s, &item);
            if (!moment || moment < r.alarmStart || moment > r.alarmEnd) continue;
        }
        if (!PassesCalendarFilter(s, d, &item)) continue;
        (void)Properties(s, d, &item, Href(s, d, &item), out);
    }
}

// A path with its %XX escapes decoded ("+" stays itself in a path).
std::string PathDecoded(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
        if (path[i] == '%' && i + 2 < path.size() && isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            out += char(strtol(path.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

// The last path segment of an href (its path taken apart: scheme and authority dropped,
// percent-decoded) when the href names a member of the collection; false for anything else (a
// foreign collection, "." or "..").
bool MemberName(const std::string& collection, const std::string& href, std::string* name) {
    std::string path = href;
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    const std::string decoded = PathDecoded(path), base = PathDecoded(collection);
    if (decoded.size() <= base.size() || strncasecmp(decoded.c_str(), base.c_str(), base.size()) != 0) return false;
    *name = decoded.substr(base.size());
    return !name->empty() && name->find('/') == std::string::npos && *name != "." && *name != "..";
}

// A multiget: the item answered under every href of the body that names it.
void AnswerMultiget(CICHTTP& s, HTTPDAVState* d, const MLItem* item, std::string* out) {
    DAVReportState& r = *d->report;
    const bool calendar = d->reportKind == kDAVReportCalendarMultiget;
    const char* ext = calendar ? ".ics" : ".vcf";
    // The members the hrefs name, read once: a member by its name, and one ending in the kind's
    // extension (any case) also by its stem.
    if (!r.membersRead || r.membersBase != r.collectionHref) {
        r.membersRead = true;
        r.membersBase = r.collectionHref;
        r.members.clear();
        for (size_t i = 0; i < r.hrefs.size(); i++) {
            std::string member;
            if (!MemberName(r.collectionHref, r.hrefs[i], &member)) continue;
            r.members.emplace(member, i);
            const size_t n = member.size();
            if (n > 4 && strcasecmp(member.c_str() + n - 4, ext) == 0) r.members.emplace(member.substr(0, n - 4) + '\x01', i);
        }
    }
    const std::string name = MLItemNameText(item);
    const std::string stored = MLItemFieldText(item, calendar ? 1165 : 1105);
    std::vector<size_t> hits;
    for (const std::string& key : {name, stored, name + '\x01'}) {
        if (key.empty() || key == "\x01") continue;
        auto [first, last] = r.members.equal_range(key);
        for (auto it = first; it != last; ++it) hits.push_back(it->second);
    }
    std::sort(hits.begin(), hits.end());
    for (size_t i : hits) {
        if (r.answered[i]) continue;
        HTTPLog(7, "REPORT: %s, href=%s", calendar ? "calendar-multiget" : "addressbook-multiget",
                LogEscapeText(r.hrefs[i].c_str()).c_str());
        r.answered[i] = Properties(s, d, item, r.hrefs[i], out);
    }
}

// sync-collection: the items changed since the client's token (all of them without one).
void AnswerSync(CICHTTP& s, HTTPDAVState* d, const MLItem* item, std::string* out) {
    DAVReportState& r = *d->report;
    const uint16_t status = MLItem::GetStatus(item);
    if ((status & kRowUploading) || (d->reportLimit && d->reportCount >= d->reportLimit)) return;
    if (r.haveToken) {
        const uint32_t date = DAVChangeDate(item);
        HTTPLog(9, "Report: sync-collection: item mod date %u > sync date %u", unsigned(date), unsigned(r.syncNewest));
        // A row of the token's newest second counts when the token did not see it (a change of a
        // row it saw dates that row later); a token of too many rows in that second names their
        // change mark instead, and they count when that has changed.
        if (date < r.syncNewest) return;
        if (date == r.syncNewest) {
            const bool seen = r.syncHasIDs ? std::binary_search(r.syncIDs.begin(), r.syncIDs.end(), DAVSyncRowID(item))
                                           : !r.edgeChanged;
            if (seen) return;
        }
        if (status & kRowDeleted) {
            const std::string href = Href(s, d, item);
            if (r.presentHrefs.count(href) || !r.removedHrefs.insert(href).second) return;
            d->reportCount++;
            *out += "<a:response><a:href>" + DAVSafeXMLText(href) +
                    "</a:href><a:status>HTTP/1.1 404 Not Found</a:status></a:response>";
            return;
        }
        d->reportCount++;
    } else {
        if (DAVIsCalendar(item) || (status & kRowDeleted)) return;
        d->reportCount++;
    }
    (void)Properties(s, d, item, Href(s, d, item), out);
}

// The collection's sync token, written first; with the client's own token nothing changed.
bool SyncTokenFirst(CICHTTP& s, HTTPDAVState* d, std::string* out) {
    DAVReportState& r = *d->report;
    std::vector<MLItem> rows;
    if (s.CoreListRows(false, &rows) != 0) rows.clear();
    *out += "<a:sync-token>" + MakeSyncTokenOf(rows.data(), rows.size(), r.scope) + "</a:sync-token>";
    if (!r.haveToken) return true;
    for (const MLItem& row : rows)
        if (!(MLItem::GetStatus(&row) & kRowDeleted)) r.presentHrefs.insert(Href(s, d, &row));
    // The rows of the token's newest second as they are now, against what the token saw of them.
    r.edgeChanged = DAVSyncEdgeOf(rows.data(), rows.size(), r.syncNewest) != r.syncEdge;
    return true;
}

void Answer(CICHTTP& s, HTTPDAVState* d, MLItem* item, std::string* out) {
    DAVReportState& r = *d->report;
    CalendarEntryInfo info;
    GetCalendarInfo(item, &info);
    if (info.isExclusion) {
        HTTPLog(8, "REPORT: adding list item to exclusion list (ObjID %d, Index %d, Date %d)", int(item->ObjID),
                int(item->Index), int(MLItem::GetFieldLong(item, 1001)));
        if (!d->exclusions) d->exclusions.reset(new (std::nothrow) CExclusionList());
        if (d->exclusions) (void)d->exclusions->Add(MLItem::GetMessageID(item), uint32_t(MLItem::GetFieldLong(item, 1001)));
        return;
    }
    // A report on one member answers that member only; a removed row only a sync-collection.
    if (d->lastSegment[0] && MLItemNameText(item) != d->lastSegment) return;
    if ((MLItem::GetStatus(item) & kRowDeleted) && d->reportKind != kDAVReportSyncCollection) return;
    switch (d->reportKind) {
        case kDAVReportPrincipalMatch:
            if (uint32_t(MLItem::GetFieldLong(item, 8098)) == uint32_t(s.GetSysProfileNumber(7006)))
                *out += "<a:response><a:href>" + DAVSafeXMLText(Href(s, d, item)) + "</a:href></a:response>";
            break;
        case kDAVReportPrincipalSearch: {
            if (MLItem::GetStatus(item) & (kRowDeleted | kRowUploading)) break;
            std::string name = strcmp(s.curHTTPPath, "/") == 0 ? GetUserFullName(s) : MLItemNameText(item);
            if (!PrincipalMatches(r, name)) break;
            *out += "<a:response><a:href>" + DAVSafeXMLText(Href(s, d, item)) +
                    "</a:href><a:propstat><a:prop><a:displayname>" + DAVSafeXMLText(name) +
                    "</a:displayname></a:prop><a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response>";
            break;
        }
        case kDAVReportSyncCollection: AnswerSync(s, d, item, out); break;
        case kDAVReportCalendarQuery:
            if (r.ranged || r.alarm) {
                if (!r.rangeDone) AnswerRange(s, d, out);
            } else if (r.formID && !DAVIsContainer(item) && (DAVItemForm(item) == r.formID || DAVItemForm(item) == 0)) {
                HTTPLog(7, "REPORT: calendar-query: formID: %d vs %d", int(r.formID), int(DAVItemForm(item)));
                if (PassesCalendarFilter(s, d, item)) (void)Properties(s, d, item, Href(s, d, item), out);
            }
            break;
        case kDAVReportCalendarMultiget:
        case kDAVReportAddressbookMultiget:
            if (!DAVIsContainer(item)) AnswerMultiget(s, d, item, out);
            break;
        case kDAVReportAddressbookQuery:
            if (DAVIsContainer(item) || (d->reportLimit && d->reportCount >= d->reportLimit)) break;
            (void)Properties(s, d, item, Href(s, d, item), out);
            break;
        default: break;
    }
}

bool ListsSubCalendars(const HTTPDAVState* d) {
    return d->reportKind == kDAVReportCalendarMultiget || (d->reportKind == kDAVReportCalendarQuery && d->report->formID);
}

// Sends what out holds; false when the client went away (the request ended).
bool SendPiece(CICHTTP& s, std::string* out) {
    if (!out->empty() && SendBytesChunked(s, out->data(), out->size()) != 0) {
        HTTPLog(2, "REPORT: the client went away");
        if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
        s.curOp = opDone;
        s.curStep = 0;
        return false;
    }
    out->clear();
    return true;
}

constexpr int kSubCalendarDepth = 8;

// The rows of the current collection answered (its href in the report's state), then the
// calendars inside it, each opened in turn under its own href, its rows answered and closed
// again, down to a few levels. False when the request has ended.
bool WalkCollection(CICHTTP& s, HTTPDAVState* d, int depth, std::string* out) {
    DAVReportState& r = *d->report;
    // The listing is walked from a copy of its rows: writing an item's data opens the item, which
    // moves the cursor the listing's own walk would go on with.
    std::vector<MLItem> rows;
    if (ZPErr e = s.CoreListRows(false, &rows)) HTTPLog(1, "REPORT: the listing could not be read: %d", int(e));
    std::vector<MLItem> calendars;
    r.rangeDone = false;
    for (MLItem& listed : rows) {
        if (s.logLevel >= 9)
            HTTPLog(9, "REPORT: list item ObjID %d Index %d FormID %d ObjType %d", int(listed.ObjID),
                    int(listed.Index), int(listed.FormID), int(listed.ObjType));
        if (ListsSubCalendars(d) && !d->lastSegment[0] && DAVIsContainer(&listed) && DAVIsCalendar(&listed) &&
            !(MLItem::GetStatus(&listed) & kRowDeleted))
            calendars.push_back(listed);
        Answer(s, d, &listed, out);
        // The responses go out in pieces as they are made.
        if (out->size() >= kReportPiece && !SendPiece(s, out)) return false;
    }
    if (calendars.empty()) return true;
    if (!SendPiece(s, out)) return false;
    if (depth >= kSubCalendarDepth) {
        HTTPLog(3, "REPORT: calendars deeper than %d levels are not listed", kSubCalendarDepth);
        return true;
    }
    const std::string own = r.collectionHref;
    const int16_t parent = s.CoreCurrentObjID();
    for (const MLItem& c : calendars) {
        // A multiget whose every href was answered needs no more.
        if (d->reportKind == kDAVReportCalendarMultiget &&
            std::find(r.answered.begin(), r.answered.end(), false) == r.answered.end())
            break;
        ZPErr e = s.CoreOpenEntry(c.ObjID, MLItem::GetMGPIndex(&c));
        if (!e) e = s.CoreWaitForObject();
        if (e || s.CoreCurrentObjID() == parent) {
            HTTPLog(2, "REPORT: error %d opening subcalender %d/%d", int(e), int(c.ObjID), int(c.Index));
            if (s.CoreCurrentObjID() != parent) {
                if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
                s.CoreSetOpenObject(parent);
            }
            continue;
        }
        r.collectionHref = GetDAVItemHref(s, &c, own, d->generalClient);
        const bool going = WalkCollection(s, d, depth + 1, out) && SendPiece(s, out);
        r.collectionHref = own;
        if (!going) return false;
        s.CoreCloseObject(0);
        if (s.CoreCurrentObjID() != parent) s.CoreSetOpenObject(parent);
    }
    return true;
}

}  // namespace

void DoREPORT(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    HTTPLog(6, "REPORT: Event=%d, Result=%d", int(event), int(result));
    if (s.curOp == opDone) return;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    const bool started = d->report && d->report->started;
    if (result) {
        if (!started) return DAVFail(s, 500, kMsgReportFailed, result, DAVParentPath(s).c_str());
        // The answer has begun: it is closed with what it holds.
        HTTPLog(1, "REPORT: the listing failed: %d", int(result));
        return End(s, d);
    }
    if (event != kDAVEvListItem || started) return;
    // The listing is read once it is whole: the rows, and the sync token made of them, are those
    // of one moment.
    if (s.curStep != kDAVListEnd && !s.CoreObjectIdle()) return;
    if (!Begin(s, d)) return;
    std::string out;
    if (d->reportKind == kDAVReportSyncCollection) {
        // The entries the collection lost come as deleted rows at the end of its listing.
        if (ZPErr e = s.CoreGetDeletedItems()) HTTPLog(1, "REPORT: the deleted entries could not be asked for: %d", int(e));
        SyncTokenFirst(s, d, &out);
    }
    if (!WalkCollection(s, d, 0, &out) || !SendPiece(s, &out)) return;
    End(s, d);
}
