// The GET operation: the target opened by its server path, and the page chosen for it: a
// folder's home page (by name and the client's "Accept"), a built-in listing of the folder, a
// redirect of a folder URL without its "/", a file's bytes with their MIME type (filling the object
// cache for public requests), the one-pixel image of "__Touch"; 401/403 without access and 404
// for a target that is not there or that no page shows.
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "charset/charset.h"
#include "data/calendar.h"
#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "data/view_filter.h"
#include "doc/mimetype.h"
#include "mime/vcal.h"
#include "http/get_request.h"
#include "http/header_bag.h"
#include "http/http_messages.h"
#include "http/image_formats.h"
#include "http/options_method.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/list_counts.h"
#include "http/list_view.h"
#include "http/obj_address.h"
#include "http/object_cache.h"
#include "http/percent_coding.h"
#include "http/request_timing.h"
#include "http/request_utils.h"
#include "http/text_helpers.h"
#include "inetcli/inet_status.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "data/object_types.h"

namespace {

enum : int32_t { kEvListItem = 12, kEvHeader = 21, kEvBodyData = 25 };

// The most bytes of one file kept in the object cache; a larger file is sent, not kept.
constexpr size_t kCacheFileMax = 8u << 20;

std::string ItemName(const MLItem* item) { return MLItemNameText(item); }

uint32_t ItemDate(const MLItem* item) { return item ? ZPGetBE32(item->typeBlock + 2) : 0; }

// The request ends: what the request opened is closed, its state goes.
void Finish(CICHTTP& s, int32_t opened) {
    for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
    s.curStep = 0;
    s.curOp = opDone;
}

int32_t& OpenedCount(CICHTTP& s) {
    static thread_local int32_t none = 0;
    HTTPGetState* g = HTTPGetStateOf(s);
    return g ? g->opened : none;
}

void NotFound(CICHTTP& s, ZPErr code) {
    int32_t opened = OpenedCount(s);
    HTTPLog(1, "Error opening path \"%s\": %d", LogEscapeText(s.fullHTTPPath).c_str(), int(code));
    HTTPEndGetRequest(s);
    // An open that failed as the core server went away found nothing missing: try again later.
    if (InetCoreUnavailable(code) || !s.CoreLoggedIn())
        s.HTTPSendResponse(503, kMsgServerNotReady, nullptr, code, nullptr, true);
    else
        s.HTTPSendResponse(404, kMsgNotFound, s.fullHTTPPath, code, nullptr, true);
    for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
}

// The core server refused the path to this login: a logged-in user is forbidden it, an anonymous
// request is asked to log in.
// code: 1030 no access, 1029 an administrator's folder asked for by another user.
void RefuseAccess(CICHTTP& s, ZPErr code = 1030) {
    HTTPLog(1, "Access to resource \"%s\" by user \"%s\" failed", LogEscapeText(s.curHTTPPath).c_str(),
            LogEscapeText(s.userID).c_str());
    HTTPEndGetRequest(s);
    if (s.isUserLogin) s.HTTPSendResponse(403, kMsgForbidden, s.curHTTPPath, code, nullptr, true);
    else s.HTTPSendResponse(401, kMsgLoginRequired, s.curHTTPPath, code, nullptr, true);
}

// What this gateway has no page for yet (a message's or calendar item's form, a list of
// people): answered 501 with a page that says so in words, not a server failure with a code.
void RefuseUnbuilt(CICHTTP& s, const char* what) {
    int32_t opened = OpenedCount(s);
    HTTPLog(1, "No page of this gateway shows %s \"%s\"", what, LogEscapeText(s.fullHTTPPath).c_str());
    HTTPEndGetRequest(s);
    std::string text = std::string("No page of this gateway shows ") + what + " " + s.fullHTTPPath + " yet.";
    s.SendBuiltInPage(501, text.c_str());
    for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
}

// An object shown by its form (a message, a document): the form template the site's templates
// choose for it is the whole answer; without form templates no page of this gateway shows it.
void SendForm(CICHTTP& s, MLItem* item, int32_t formID = 0) {
    HTTPTemplates* t = HTTPGetTemplates();
    if (formID == 0) formID = item && item->FormID ? item->FormID : s.GetObjectFormID(-1);
    ZPErr r = t ? t->SendFormByID(s, formID, item) : kHTTPNoFormTemplates;
    if (r == kHTTPNoFormTemplates) {
        RefuseUnbuilt(s, "the form of");
        return;
    }
    if (r) HTTPLog(2, "The form page of \"%s\" ended with %d", LogEscapeText(s.fullHTTPPath).c_str(), int(r));
    s.FlushOutput();
    int32_t opened = OpenedCount(s);
    HTTPEndGetRequest(s);
    Finish(s, opened);
}

// A text field of an entry (counted, or plain up to its NUL); empty when absent.
std::string ItemFieldText(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = item ? MLItem::GetFieldValue(item, field, &kind, &length) : nullptr;
    if (!v || length == 0) return std::string();
    if (v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v + 1), length - 1);
    return std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length));
}

// A segment the server path cannot name but the path resolver can: an identifier element, a
// place in the listing, or a calendar or contact resource name.
bool NeedsResolver(const char* seg, int32_t urlSpaceVersion) {
    if (!seg || !*seg) return false;
    ObjIDPathIDs ids;
    const char* end = seg;
    if (ParseObjIDPathElement(seg, &ids, &end) && *end == 0) return true;
    const char* keyword = urlSpaceVersion == 1 ? "OpenIndex" : "__OPENNDX";
    if (strncasecmp(seg, keyword, 9) == 0 && isdigit(static_cast<unsigned char>(seg[9]))) return true;
    size_t n = strlen(seg);
    return n > 4 && (strcasecmp(seg + n - 4, ".ics") == 0 || strcasecmp(seg + n - 4, ".vcf") == 0);
}

// The target of a path whose server path named nothing, reached through the path resolver: the
// part before the first element that only the resolver reads is opened as a server path, the rest
// resolved element by element, and the entry found opened. 0 with the objects opened counted in
// *opened (all closed again on an error), else the first error; -1 when no element needs it.
ZPErr OpenThroughResolver(CICHTTP& s, int32_t* opened) {
    *opened = 0;
    CURLParser* u = s.pURLParser.get();
    if (!u) return 1081;
    int32_t count = u->SegmentCount(), first = -1;
    for (int32_t i = 0; i < count && first < 0; i++)
        if (NeedsResolver(u->Segment(i), s.settings.urlSpaceVersion)) first = i;
    if (first < 0) return -1;
    uint8_t prefix[sizeof s.serverPath];
    s.MakeSpecialURL(prefix, sizeof prefix, u, 0, first);
    ZPErr r = s.CoreOpenPath(prefix);
    if (r) return r;
    *opened = 1;
    auto fail = [&](ZPErr e) {
        for (int32_t i = 0; i < *opened; i++) s.CoreCloseObject(-1);
        *opened = 0;
        return e;
    };
    if ((r = s.CoreWaitForObject()) != 0) return fail(r);
    std::string rest;
    for (int32_t i = first; i < count; i++) {
        if (!rest.empty()) rest += '/';
        rest += u->Segment(i) ? u->Segment(i) : "";
    }
    int16_t objID = -1, attIdx = -1;
    int32_t index = -1, left = 0;
    r = s.ResolveURLPath(rest.c_str(), &objID, &index, &attIdx, true,
                         CICHTTP::kResolveNoLastElement | CICHTTP::kResolveKeepOpen, &left);
    *opened += left;
    if (r) return fail(r);
    if (index < 0 && objID == s.CoreCurrentObjID() && attIdx < 0) return 0;
    if (!(index < 0 && objID == s.CoreCurrentObjID())) {
        int16_t already = -1;
        if (index >= 0 && s.CoreFindOpenObject(&already, objID, index)) r = s.CoreOpenEntry(already, -1);
        else r = s.CoreOpenEntry(objID, index);
        if (r) return fail(r);
        (*opened)++;
        if ((r = s.CoreWaitForObject()) != 0) return fail(r);
    }
    // An index into a message's attachments ("<message>.<index>", a name after it only for the
    // reader): the attachment of that row is opened; an entry of any other kind has none to open.
    if (attIdx >= 0) {
        if (!IsMessageType(s.CoreObjectType())) return fail(1081);
        if ((r = s.OpenAttachment(s.CoreCurrentObjID(), attIdx)) != 0) return fail(r);
        (*opened)++;
        if ((r = s.CoreWaitForObject()) != 0) return fail(r);
    }
    return 0;
}

// A calendar entry named by its calendar UID and ".ics" under "/Calendar/": the folder's listing
// is walked for the entry whose field 1165 is the name, and the entry is sent as iCalendar. True
// when answered; false with *err when not (the caller answers 404 with it).
bool SendCalendarEntry(CICHTTP& s, ZPErr* err) {
    *err = 1081;
    CURLParser* u = s.pURLParser.get();
    const char* last = u ? u->LastSegment() : nullptr;
    size_t n = last ? strlen(last) : 0;
    if (!u || n <= 4 || u->SegmentCount() < 2) return false;
    std::string name(last, n - 4);
    uint8_t folder[sizeof s.serverPath];
    s.MakeSpecialURL(folder, sizeof folder, u, 0, u->SegmentCount() - 1);
    ZPErr r = s.CoreOpenPath(folder);
    if (r) {
        *err = r;
        return false;
    }
    int32_t opened = 1;
    auto closeAll = [&]() {
        for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
    };
    if ((r = s.CoreWaitForObject()) != 0) {
        closeAll();
        *err = r;
        return false;
    }
    int16_t folderID = s.CoreCurrentObjID();
    std::unique_ptr<CExclusionList> exclusions;
    int32_t found = -1;
    MLItem* item = nullptr;
    int32_t lr = s.CoreListEntry(true, false, &item);
    for (int32_t seen = 0; lr == 0 || lr == 2;) {
        if (lr == 2) {
            if (s.CoreYield()) break;
            lr = s.CoreListEntry(seen == 0, false, &item);
            continue;
        }
        seen++;
        if (s.logLevel >= 9)
            HTTPLog(9, "pMLItem->ObjID=%d Index=%d FormID=%d ObjType=%d SubType=%d", int(item->ObjID),
                    int(item->Index), int(item->FormID), int(item->ObjType), int(item->SubType));
        CalendarEntryInfo info;
        GetCalendarInfo(item, &info);
        if (info.isException) {
            if (!exclusions) exclusions.reset(new (std::nothrow) CExclusionList());
            if (!exclusions || !exclusions->Add(MLItem::GetMessageID(item), uint32_t(MLItem::GetFieldLong(item, 1001)))) {
                closeAll();
                *err = kHTTPErrMemory;
                return false;
            }
        }
        // A CalDAV PUT keeps the resource's whole name ("<uid>.ics"); older entries the UID alone.
        if (const std::string stored = ItemFieldText(item, 1165); stored == name || stored == last) {
            found = MLItem::GetMGPIndex(item);
            break;
        }
        if (seen % 1000 == 0 && s.CoreYield()) break;
        lr = s.CoreListEntry(false, false, &item);
    }
    if (found < 0) {
        closeAll();
        return false;
    }
    // The entry itself: its participants, body and form.
    r = s.CoreOpenEntry(folderID, found);
    if (!r) {
        opened++;
        r = s.CoreWaitForObject();
    }
    if (r) {
        closeAll();
        *err = r;
        return false;
    }
    CRecipientList* recipients = nullptr;
    int32_t count = 0;
    bool ok = true;
    for (int32_t pr = s.CoreListEntry(true, true, &item); pr == 0 && ok; pr = s.CoreListEntry(false, true, &item)) {
        ok = AddCalendarRecipient(&recipients, item);
        count++;
    }
    if (count < 2) DeleteRecipientList(&recipients);
    MLItem* row = s.GetObjectListItem(folderID, found);
    ZPHandle h = ZPNewHandle(0);
    if (row && ok && h) {
        uint16_t form = row->FormID;
        if (form == 0) row->FormID = s.GetObjectFormID(-1);
        VCalItemContext ctx;
        const HTTPHeaderPair* host = s.reqHeaders.Find("host");
        std::string domain = host && host->GetValue() ? host->GetValue() : "";
        domain = domain.substr(0, domain.find(':'));
        ctx.domain = domain.c_str();
        ctx.itemDate = ItemDate(row);
        ZPHandle body = s.GetBodyData(-1);
        ok = CalendarObjToVCalendar(h, row, nullptr, recipients, nullptr, body,
                                    body ? uint32_t(s.GetBodyLength(-1)) : 0, exclusions.get(), ctx);
        row->FormID = form;
    } else {
        ok = false;
    }
    DeleteRecipientList(&recipients);
    if (!ok) {
        ZPDisposeHandle(h);
        closeAll();
        *err = kHTTPErrMemory;
        return false;
    }
    int64_t size = int64_t(ZPGetHandleSize64(h));
    s.statusCode = 200;
    s.HTTPSendHeaders(HTTPHead(200).Type("text/calendar").Length(size));
    if (!s.isHeadRequest) {
        uint8_t state = 0;
        const void* bytes = ZPLockHandle(h, &state);
        if (bytes) s.SndBinaryData(bytes, size);
        ZPUnlockHandle(h, state);
    }
    s.FlushOutput();
    ZPDisposeHandle(h);
    closeAll();
    HTTPEndGetRequest(s);
    s.curStep = 0;
    s.curOp = opDone;
    return true;
}

// A redirect to curHTTPPath rebuilt (301 or 302).
void Redirect(CICHTTP& s, int32_t status) {
    int32_t opened = OpenedCount(s);
    s.BuildRequestURL();
    s.statusCode = status;
    s.HTTPSendHeaders(HTTPHead(status));
    s.FlushOutput();
    HTTPEndGetRequest(s);
    Finish(s, opened);
}

// Whether the public answer may be kept for every visitor.
bool PublicCacheable(CICHTTP& s) {
    if (s.isUserLogin || HTTPCachingDisabled() || s.curOp != opGet || s.isHeadRequest) return false;
    if (s.pURLArgs && s.pURLArgs->Count() > 0) return false;
    CURLParser* u = s.pURLParser.get();
    const char* last = u ? u->LastSegment() : nullptr;
    if (!last || IsFormRefPathElement(last) || IsFormOpName(last, s.methodName, s.settings.urlSpaceVersion)) return false;
    if (u->TrailingSlash()) return false;
    return true;
}

void SendTouchImage(CICHTTP& s) {
    int32_t opened = OpenedCount(s);
    s.statusCode = 200;
    s.HTTPSendHeaders(HTTPHead(200).Type("image/gif").Length(int64_t(sizeof kHTTPTouchImage)));
    if (!s.isHeadRequest) s.SndBinaryData(kHTTPTouchImage, int64_t(sizeof kHTTPTouchImage));
    s.FlushOutput();
    HTTPEndGetRequest(s);
    for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(1200);
    s.curStep = 0;
    s.curOp = opDone;
}

HTTPFolderListingHook gFolderListing = nullptr;

// The built-in listing of the folder's entries.
void SendListing(CICHTTP& s) {
    HTTPGetState* g = HTTPGetStateOf(s);
    int32_t opened = OpenedCount(s);
    char path[CICHTTP::kLineMax + 1];
    PercentDecodePath(s.curHTTPPath, strlen(s.curHTTPPath), path, sizeof path, kCPUTF8);
    std::string title(sizeof path * 6, '\0');
    title.resize(size_t(HTMLEscape(path, title.data(), title.size()) - title.data()));
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of " + title +
                       "</title></head><body>\n<h1>Index of " + title + "</h1>\n<ul>\n";
    if (g)
        for (const HTTPGetState::Entry& e : g->entries) {
            bool folder = IsContainerType(e.type);
            std::string href(e.name.size() * 3 + 4, '\0');
            href.resize(size_t(PercentEncodeN(e.name.data(), e.name.size(), href.data(), href.size(), kPercentEncodePathSet,
                                              kCPUTF8) -
                               href.data()));
            std::string text(e.name.size() * 6 + 1, '\0');
            text.resize(size_t(HTMLEscapeN(e.name.data(), e.name.size(), text.data(), text.size()) - text.data()));
            page += "<li><a href=\"" + href + (folder ? "/" : "") + "\">" + text + (folder ? "/" : "") + "</a></li>\n";
        }
    page += "</ul>\n</body></html>\n";
    if (!s.statusCode) s.statusCode = 200;
    // The listing goes whole: a range would announce a slice of it (a Content-Length of the
    // slice) while the whole page follows, and the client would read the rest as its next answer.
    s.rangeActive = 0;
    s.HTTPSendHeaders(HTTPHead(s.statusCode).Type("text/html; charset=utf-8").Length(int64_t(page.size()))
            .WeakCaching());
    if (!s.isHeadRequest) s.SndData(page.data(), int64_t(page.size()));
    s.FlushOutput();
    HTTPEndGetRequest(s);
    Finish(s, opened);
}

// The open container: its home page is looked for on public and published pages, else listed.
void StartFolder(CICHTTP& s, uint16_t type) {
    HTTPGetState* g = HTTPGetStateOf(s);
    if (!g) {
        s.HTTPSendResponse(500, kMsgNoResources, nullptr, kHTTPErrMemory, nullptr, true);
        return;
    }
    const char* first = s.pURLParser ? s.pURLParser->FirstSegment() : nullptr;
    bool published = !s.isUserLogin || (first && (first[0] == '~' || strcasecmp(first, "__WWW") == 0));
    g->folderObjID = s.CoreCurrentObjID();
    g->listing = type == 19 || !published || type == 0;
    // A logged-in user's folder is a page of the site's list templates, where the site has them.
    if (g->listing && s.isUserLogin && gFolderListing && gFolderListing(s)) return;
    g->entries.clear();
    g->candidate = -1;
    g->candidateQuality = 0;
    s.curOp = opHomePageSearch;
    s.curStep = 4;  // the listing is read, one entry per event
}

// The quality the client's "Accept" gives a type (1000 when it names none).
int32_t AcceptQuality(CICHTTP& s, const char* type) {
    if (!s.acceptList.IsParsed()) {
        const HTTPHeaderPair* h = s.reqHeaders.Find("accept");
        s.acceptList.Parse(h && h->GetValue() ? h->GetValue() : "");
    }
    if (s.acceptList.IsEmpty()) return 1000;
    return s.acceptList.GetQuality(type);
}

// One entry of the folder's listing (null: its end).
void HomePageEntry(CICHTTP& s, int32_t result, MLItem* item) {
    HTTPGetState* g = HTTPGetStateOf(s);
    if (!g) return;
    if (result) {
        int32_t opened = g->opened;
        HTTPEndGetRequest(s);
        s.HTTPSendResponse(404, kMsgListingFailed, nullptr, 1081, nullptr, true);
        for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
        return;
    }
    bool take = false;
    if (item) {
        HTTPGetState::Entry e;
        e.name = ItemName(item);
        e.index = item->Index;
        e.type = item->ObjType;
        bool hidden = (item->status & (0x1 | 0x2 | 0x10 | 0x200 | 0x400)) != 0;
        if (!hidden) g->entries.push_back(e);
        bool page = (IsDocumentType(item->ObjType) || IsFileType(item->ObjType)) && !IsStationery(item) && !hidden;
        if (page && !g->listing) {
            std::string lower = e.name.substr(0, 63);
            for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
            size_t dot = lower.rfind('.');
            std::string stem = dot == std::string::npos ? lower : lower.substr(0, dot);
            char type[129] = {};
            bool typed = GetMIMETypeForFile(lower.c_str(), 0, 0, type, sizeof type - 1) == 0;
            AcceptQuality(s, "text/html");
            bool noAccept = s.acceptList.IsEmpty();
            if (s.indexName[0] && lower == s.indexName) {
                g->candidate = e.index;
                take = true;
            } else if (lower == "home page" && g->candidate < 0) {
                g->candidate = e.index;
                g->candidateQuality = 1;
                take = s.enableContentNegotiation || noAccept;
            } else if ((stem == "index" || stem == "default" || stem == "home") && typed) {
                if (s.enableContentNegotiation) {
                    g->candidate = e.index;
                    take = true;
                } else {
                    int32_t q = AcceptQuality(s, type);
                    if (q > g->candidateQuality) {
                        g->candidate = e.index;
                        g->candidateQuality = q;
                        take = noAccept && !s.indexName[0];
                    }
                }
            }
            if (g->candidate == e.index) g->type = typed ? type : "";
        }
        if (!take) return;
    }
    // The walk is over: the home page is opened, or the folder listed.
    if (g->candidate < 0 || g->listing) {
        SendListing(s);
        return;
    }
    ZPErr r = s.CoreOpenEntry(g->folderObjID, g->candidate);
    if (r) {
        HTTPLog(1, "Can't open default index page: rc=%d", int(r));
        if (r == 1081) {
            SendListing(s);
            return;
        }
        NotFound(s, r);
        return;
    }
    g->opened++;
    g->homePage = true;
    s.curOp = opGet;
    s.curStep = 1;  // the page's header arrives as event 21
}

HTTPImageConvertHook gImageConverter = nullptr;
HTTPRADFormHook gRADFormPage = nullptr;
HTTPRuleRunHook gRuleRunPage = nullptr;
HTTPPictureHook gPictureSender = nullptr;
HTTPPictureSaveHook gPictureSaver = nullptr;
HTTPParsedDocumentHook gParsedRunner = nullptr;

bool HeaderGiven(CICHTTP& s, const char* name, std::string* text) {
    const HTTPHeaderPair* h = s.reqHeaders.Find(name);
    const char* v = h ? h->GetValue() : nullptr;
    if (!v) return false;
    *text = v;
    return text->find_first_not_of(" \t") != std::string::npos;
}

// The entity-tag conditions of a GET of an existing file: 412 when "If-Match" names none of its
// tags (strong comparison), 304 when "If-None-Match" names one (weak comparison) or "*", else 0.
// *given: whether "If-None-Match" was there (it then stands in for "If-Modified-Since").
int32_t EntityTagCondition(CICHTTP& s, const char* etag, bool* given) {
    std::string text;
    std::vector<HTTPEntityTag> tags;
    *given = false;
    if (HeaderGiven(s, "if-match", &text)) {
        bool pass = false;
        if (HTTPReadEntityTags(text, &tags))
            for (const HTTPEntityTag& t : tags)
                if (t.any || (!t.weak && etag[0] && t.tag == etag)) pass = true;
        if (!pass) return 412;
    }
    tags.clear();
    if (HeaderGiven(s, "if-none-match", &text)) {
        *given = true;
        if (HTTPReadEntityTags(text, &tags))
            for (const HTTPEntityTag& t : tags)
                if (t.any || (etag[0] && t.tag == etag)) return 304;
    }
    return 0;
}

// Refuses a file download before anything of it was sent.
void RefuseFile(CICHTTP& s, int32_t status, int32_t message, const char* resource, ZPErr code) {
    int32_t opened = OpenedCount(s);
    HTTPEndGetRequest(s);
    s.HTTPSendResponse(status, message, resource, code, nullptr, true);
    for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
}

// The last '.' part of a name, the '.' with it; empty when it has none.
std::string Extension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// An extension that names no kind but asks for the browser's: '.' and digits, up to the end or
// a '|'.
bool ChoosesBrowserKind(const std::string& ext) {
    size_t i = 1;
    while (i < ext.size() && isdigit(static_cast<unsigned char>(ext[i]))) i++;
    return ext.size() > 1 && i > 1 && (i == ext.size() || ext[i] == '|');
}

// A picture asked for with image arguments (a size, a turn, a cut), or to be saved back under a
// name of another kind ("SaveDest", else "EmbedDest"): its bytes are gathered and sent once
// converted. False when the request asks for no conversion (or none can be made here).
bool StartConversion(CICHTTP& s, HTTPGetState* g, MLItem* item, std::string name, const char* type) {
    if (!g || !gImageConverter) return false;
    const CURLArgList* args = s.pURLArgs.get();
    // Bytes kept without a type of their own are a picture when the URL names its kind ("SRC").
    const char* src = args ? args->GetValue("SRC") : nullptr;
    const bool picture = strncasecmp(type, "image/", 6) == 0 || (strcasecmp(type, "application/octet-stream") == 0 && src);
    if (!picture) return false;
    if (strncasecmp(type, "image/", 6) != 0) name = (name + src).substr(0, 63);
    const char* save = args ? args->GetValue("SaveDest") : nullptr;
    const char* embed = args ? args->GetValue("EmbedDest") : nullptr;
    const bool embedded = !(save && *save) && embed && *embed;
    const std::string dest = save && *save ? save : embedded ? embed : "";
    const std::string fromExt = Extension(name);
    std::string toExt = Extension(dest);
    const bool otherKind = !fromExt.empty() && !toExt.empty() && strcasecmp(fromExt.c_str(), toExt.c_str()) != 0;
    const bool imageArgs = HasImageConversionArgs(args);
    if (!otherKind && !imageArgs) return false;
    int32_t from = ImageTypeFromFileName(name.c_str(), 0);
    if (!from) from = ImageFormatOfType(type, 0);
    int32_t to = otherKind ? ImageTypeFromFileName(toExt.c_str(), 0) : GetBrowserImageFormat(&s, from);
    while (from != to && !IsSupportedImageConversion(from, to)) {
        if (otherKind && ChoosesBrowserKind(toExt)) {
            to = GetBrowserImageFormat(&s, from);
            toExt.clear();
            continue;
        }
        HTTPLog(3, "::DoSendFile: unsupported image conversion requested %d->%d", int(from), int(to));
        char mime[129] = {}, ext[32] = {};
        if (toExt.empty()) GetMIMETypeForImageKind(to, mime, sizeof mime, ext, sizeof ext);
        else snprintf(ext, sizeof ext, "%s", toExt.c_str());
        RefuseFile(s, 406, kMsgNoImageConversion, ext[0] == '.' ? ext + 1 : ext, 0);
        return true;
    }
    g->saveDest = s.isUserLogin ? dest : std::string();
    g->saveEmbedded = embedded;
    if (item && uint64_t(item->size) > kHTTPConvertFileMax) {
        HTTPLog(6, "DoSendFile: file '%s' is too large (%lu bytes), not cached.", LogEscapeText(name).c_str(),
                (unsigned long)item->size);
        RefuseFile(s, 500, kMsgNoResources, nullptr, 1002);
        return true;
    }
    g->convert = true;
    g->convertFrom = from;
    g->convertTo = to;
    s.curOp = opSendFile;
    return true;
}

// The converted picture, once all of its bytes are in.
void SendConverted(CICHTTP& s, HTTPGetState* g) {
    int32_t opened = OpenedCount(s);
    const uint64_t size = g->convertData.size();
    ZPHandle source = size ? ZPNewHandle64(size) : 0;
    if (!source) {
        HTTPLog(0, "DoSendFile: out of memory trying to cache file '%s' (size=%lu).", LogEscapeText(s.curHTTPPath).c_str(),
                (unsigned long)size);
        RefuseFile(s, 500, kMsgNoResources, nullptr, 1002);
        return;
    }
    memcpy(ZPLockHandle(source), g->convertData.data(), size_t(size));
    ZPUnlockHandle(source);
    std::string().swap(g->convertData);
    char type[129] = {};
    ImageKindContentType(g->convertTo, type, sizeof type);
    ZPHandle sent = gImageConverter(s, g->convertFrom, g->convertTo, source, type, sizeof type);
    const void* data = sent ? ZPLockHandle(sent) : nullptr;
    if (!data) {
        if (sent) ZPDisposeHandle(sent);
        if (source) ZPDisposeHandle(source);
        RefuseFile(s, 404, kMsgNoImageData, nullptr, 0);
        return;
    }
    const uint64_t length = ZPGetHandleSize64(sent);
    if (!g->saveDest.empty() && gPictureSaver) {
        bool created = false;
        const ZPErr r = gPictureSaver(s, g->saveDest.c_str(), g->saveEmbedded, data, length, &created);
        if (r && !created) {
            // Nothing was stored: the request is refused, the picture not sent.
            ZPUnlockHandle(sent);
            ZPDisposeHandle(sent);
            if (source) ZPDisposeHandle(source);
            if (r == 1030) {
                HTTPLog(4, "Image saveback failed: access denied");
                RefuseFile(s, 403, kMsgForbidden, nullptr, r);
            } else if (InetNotFound(r)) {
                HTTPLog(4, "Image saveback failed: invalid path");
                RefuseFile(s, 404, kMsgNotFound, nullptr, 1081);
            } else {
                HTTPLog(4, "Image saveback failed: reason %d", int(r));
                RefuseFile(s, 500, kMsgSaveFailed, nullptr, r);
            }
            return;
        }
    }
    HTTPLog(1, "DoSendFile: size=%u, imgout=%u", unsigned(length), unsigned(length));
    s.statusCode = 200;
    s.HTTPSendHeaders(HTTPHead(200).Type(type).Length(int64_t(length)).Modified(g->modified).Expires(-1));
    if (!s.isHeadRequest) s.SndBinaryData(data, int64_t(length));
    s.FlushOutput();
    ZPUnlockHandle(sent);
    ZPDisposeHandle(sent);
    if (source) ZPDisposeHandle(source);
    HTTPEndGetRequest(s);
    Finish(s, opened);
}

// The mode of a server-parsed type, its marker taken out of it: "text/x-server-parsed-" (or
// "application/x-server-parsed-") 1, and 2 with "once-" after it; 0 for any other type.
int32_t ServerParsedMode(char* type) {
    const size_t major = strncasecmp(type, "text/", 5) == 0 ? 5 : strncasecmp(type, "application/", 12) == 0 ? 12 : 0;
    if (!major || strncasecmp(type + major, "x-server-parsed-", 16) != 0) return 0;
    const bool once = strncasecmp(type + major + 16, "once-", 5) == 0;
    const size_t cut = once ? 21 : 16;
    memmove(type + major, type + major + cut, strlen(type + major + cut) + 1);
    return once ? 2 : 1;
}

// A server-parsed document once its text is in: compiled and run as the page (HEAD: its head
// only); never with a date to compare, so that every request makes it anew.
void SendParsed(CICHTTP& s, HTTPGetState* g) {
    int32_t opened = OpenedCount(s);
    if (g->ssiMode < 0) {
        HTTPLog(6, "DoSendFile: file '%s' is too large, not cached.", LogEscapeText(s.curHTTPPath).c_str());
        RefuseFile(s, 500, kMsgNoResources, nullptr, 1002);
        return;
    }
    s.statusCode = 200;
    HTTPHead head(200);
    head.Type(g->type.c_str()).Streamed();
    if (g->ssiMode == 2) head.Modified(g->modified).Expires(604800);
    s.HTTPSendHeaders(head);
    if (!s.isHeadRequest) {
        const ZPErr r = gParsedRunner(s, g->parsedText, g->parsedItem);
        if (r) HTTPLog(2, "The parsed document \"%s\" ended with %d", LogEscapeText(s.curHTTPPath).c_str(), int(r));
    }
    std::string().swap(g->parsedText);
    s.FlushOutput();
    HTTPEndGetRequest(s);
    Finish(s, opened);
}

// A logged-in download asked for on another host than the site's content site is sent from
// there: 301 to the same path on the content site, with "X-MG-Content-Site" naming it, and a
// ticket that hands the content site this web session on both (unless the session holds a key
// for that host already). False when the file is sent here: no content site, the request came to
// it, an anonymous request, or a setting that names no site of this server.
bool RedirectToContentSite(CICHTTP& s) {
    if (!s.settings.contentSite[0] || !s.isUserLogin) return false;
    const std::string host = HTTPSiteSettingHost(s.settings.contentSite);
    if (host.empty() || strcasecmp(host.c_str(), s.requestHost) == 0) return false;
    char url[1024];
    if (!s.GetSiteEntryURL(url, sizeof url, nullptr, nullptr, nullptr, nullptr)) return false;
    const bool loginPath = strncasecmp(s.curHTTPPath, "/Login", 6) == 0;
    const std::string rest = (loginPath ? std::string() : s.MakeLoginPathPrefix(false)) + s.curHTTPPath;
    size_t at = strlen(url);
    if (at + rest.size() >= sizeof url) return false;
    memcpy(url + at, rest.c_str(), rest.size() + 1);
    char site[256 + 40];
    snprintf(site, 256, "%s", s.settings.contentSite);
    uint32_t high = 0, low = 0;
    HTTPSessionKeys* keys = HTTPGetSessionKeys();
    if (keys && keys->MakeSessionTicket(s, host.c_str(), &high, &low) && (high || low)) {
        at = strlen(url);
        snprintf(url + at, sizeof url - at, "?sticket=%08X%08X", unsigned(high), unsigned(low));
        at = strlen(site);
        snprintf(site + at, sizeof site - at, "; sticket=%08X%08X", unsigned(high), unsigned(low));
    }
    int32_t opened = OpenedCount(s);
    HTTPEndGetRequest(s);
    CHTTPHeaderBag extra;
    extra.Set("X-MG-Content-Site", site);
    s.statusCode = 301;
    s.HTTPSendHeaders(HTTPHead(301).Length(0).Location(url).Extra(&extra));
    s.FlushOutput();
    // The ticket is a secret of the session: nothing of it stays behind in these buffers.
    if (HTTPHeaderPair* pair = extra.Find("X-MG-Content-Site"); pair && pair->value)
        OPENSSL_cleanse(pair->value, strlen(pair->value));
    extra.Clear();
    OPENSSL_cleanse(url, sizeof url);
    OPENSSL_cleanse(site, sizeof site);
    OPENSSL_cleanse(&high, sizeof high);
    OPENSSL_cleanse(&low, sizeof low);
    Finish(s, opened);
    return true;
}

// A file (or a document sent as one): its bytes as they are read.
void StartFile(CICHTTP& s, MLItem* item) {
    if (RedirectToContentSite(s)) return;
    HTTPGetState* g = HTTPGetStateOf(s);
    std::string name = ItemName(item);
    char type[129] = {};
    if (s.settings.contentType[0] && (!s.indexName[0] || strcasecmp(name.c_str(), s.indexName) == 0))
        snprintf(type, sizeof type, "%s", s.settings.contentType);
    else if (GetMIMETypeForFile(name.c_str(), 0, 0, type, sizeof type - 1) != 0)
        snprintf(type, sizeof type, "application/octet-stream");
    uint32_t modified = ItemDate(item);
    // A server-parsed document runs as a page: its marker leaves the type ("text/x-server-parsed-
    // html" is sent as text/html), and its page is made anew, whatever the browser holds.
    const bool attachment = IsMessageType(s.CoreParentObjectType());
    const int32_t ssiMode = attachment ? 0 : ServerParsedMode(type);
    if (ssiMode && g && gParsedRunner) {
        g->ssiMode = ssiMode;
        g->parsedItem = item;
        g->modified = modified;
        g->type = type;
        s.curOp = opSendFile;
        return;
    }
    // The tag PROPFIND shows for the file, and the conditions on it.
    char etag[64];
    MakeItemETag(item, etag, sizeof etag);
    bool tagAsked = false;
    const int32_t condition = EntityTagCondition(s, etag, &tagAsked);
    if (condition == 412) {
        RefuseFile(s, 412, kMsgNone, nullptr, 0);
        return;
    }
    // The browser's copy is current.
    if (condition == 304 || (!tagAsked && s.NotModifiedSince(modified))) {
        int32_t opened = OpenedCount(s);
        s.cachedModTime = modified;
        HTTPEndGetRequest(s);
        s.HTTPSendResponse(kReplyNotModified);
        for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
        return;
    }
    // A message's attachment came with the mail: it is sent so that it cannot act as a page of
    // the site, and never kept for others in the cache.
    // (A refusal there ends the request and its state: nothing of it is touched afterwards.)
    if (g) g->modified = modified;
    if (!attachment && StartConversion(s, g, item, name, type)) return;
    if (g && !attachment && PublicCacheable(s)) {
        std::string key = s.MakeCacheKey();
        g->cacheItem = HTTPObjectCache::FindOrCreate(key.c_str(), type, s.fTask.value);
        // An item kept already, or one another request is filling (this one is then sent from
        // the core server as it comes, and leaves that fill alone), is not this request's.
        const uint64_t task = s.fTask.value ? s.fTask.value : 1;
        if (g->cacheItem && !(g->cacheItem->IsFilling() && g->cacheItem->fillingTask == task)) g->cacheItem = nullptr;
        if (g->cacheItem) {
            // The core server's change notice for the file names its unique id: the item goes then.
            g->cacheItem->SetUID(uint32_t(MLItem::GetFieldLong(item, 49)), s.fTask.value);
            g->cacheItem->modDate = modified;
            g->cacheItem->type = type;
            if (s.logLevel >= 5) HTTPLog(5, "Adding '%s' to cache", LogEscapeText(key).c_str());
        }
    }
    if (g) {
        g->modified = modified;
        g->type = type;
    }
    s.curOp = opSendFile;
    s.statusCode = 200;
    CHTTPHeaderBag extra;
    if (attachment)
        for (const auto& [field, text] : HTTPAttachmentHeaders(type, name).lines) extra.Set(field.c_str(), text.c_str());
    if (etag[0] && (s.settings.enableWebDAVFeatures & kDAVEtag)) extra.Set("ETag", (std::string("\"") + etag + "\"").c_str());
    s.HTTPSendHeaders(HTTPHead(200).Type(type).Streamed().Modified(modified).Extra(extra.Count() ? &extra : nullptr));
}

void FileData(CICHTTP& s) {
    HTTPGetState* g = HTTPGetStateOf(s);
    if (g && g->ssiMode) {
        // Gathered whole, never past the limit (the end refuses a larger one).
        if (g->ssiMode > 0 && g->parsedText.size() + s.dataLen <= kHTTPParsedDocumentMax) {
            try {
                g->parsedText.append(reinterpret_cast<const char*>(s.dataBuf), size_t(s.dataLen));
            } catch (const std::bad_alloc&) {
                std::string().swap(g->parsedText);
                g->ssiMode = -1;
            }
        } else {
            std::string().swap(g->parsedText);
            g->ssiMode = -1;
        }
        if (s.curStep == 9) SendParsed(s, g);
        return;
    }
    if (g && g->convert) {
        // Gathered whole for the conversion, never past the limit (the end refuses a larger one).
        if (g->convertData.size() + s.dataLen <= kHTTPConvertFileMax) {
            try {
                g->convertData.append(reinterpret_cast<const char*>(s.dataBuf), size_t(s.dataLen));
            } catch (const std::bad_alloc&) {
                std::string().swap(g->convertData);
            }
        } else {
            std::string().swap(g->convertData);
            g->convertFrom = -1;
        }
        if (s.curStep != 9) return;
        if (g->convertFrom < 0) {
            HTTPLog(6, "DoSendFile: file '%s' is too large, not cached.", LogEscapeText(s.curHTTPPath).c_str());
            RefuseFile(s, 500, kMsgNoResources, nullptr, 1002);
            return;
        }
        SendConverted(s, g);
        return;
    }
    if (s.dataLen && !s.isHeadRequest) s.SndBinaryData(s.dataBuf, int64_t(s.dataLen));
    if (g && g->cacheItem && !g->cacheFull) {
        if (g->cacheData.size() + s.dataLen > kCacheFileMax) {
            // Sent whole all the same: only the cache goes without it.
            HTTPLog(6, "DoSendFile: file '%s' is too large (%lu bytes), not cached.", LogEscapeText(s.curHTTPPath).c_str(),
                    (unsigned long)(g->cacheData.size() + s.dataLen));
            g->cacheFull = true;
            g->cacheData.clear();
        } else {
            try {
                g->cacheData.append(reinterpret_cast<const char*>(s.dataBuf), size_t(s.dataLen));
            } catch (const std::bad_alloc&) {
                g->cacheFull = true;
                g->cacheData.clear();
            }
        }
    }
    if (s.curStep != 9) return;
    // The last chunk: the answer ends, the cache item is filled.
    s.FlushOutput();
    if (g && g->cacheItem && !g->cacheFull && s.stream && s.stream->Status() == 0) {
        HTTPObjectCache::AddData(g->cacheItem, g->cacheData.data(), g->cacheData.size(), s.fTask.value);
        g->cacheItem = nullptr;
    }
    int32_t opened = OpenedCount(s);
    HTTPEndGetRequest(s);
    Finish(s, opened);
}

// Creation in the open folder from the URL's arguments ("__Create"): a folder (the default), a
// conference, stationery, a chat, a user, a document, a form document or a message, or the core
// server's picker. Arguments are told apart by their names.
// The localised default name of a new object of a kind (and a document's or stationery's type)
// into out; empty for kinds without one.
void DefaultNewName(CICHTTP& s, int32_t kind, int32_t type, uint16_t serverCS, char* out, size_t size) {
    switch (kind) {
        case 2: s.GetResString(134, 17, out, size, serverCS, "New Folder"); break;
        case 1: s.GetResString(134, 16, out, size, serverCS, "New Conference"); break;
        case 14: s.GetResString(134, 3, out, size, serverCS, "New Chat"); break;
        case 21: s.GetResString(134, 8, out, size, serverCS, "New User"); break;
        case 31: s.GetResStringN(uint32_t(type), 0, 25, out, size, serverCS, "New Stationery", 0); break;
        case 22:
        case 17: s.GetResStringN(uint32_t(type), 0, 25, out, size, serverCS, "New Document", 0); break;
        default: break;
    }
}

// The arguments joined into "name=value&name" (their decoded texts, as they are).
std::string ArgumentsText(const CURLArgList* list) {
    std::string args;
    for (int32_t i = 0; list && i < list->Count(); i++) {
        URLArg* a = list->Nth(i);
        if (!a) continue;
        if (!args.empty()) args += '&';
        args += a->name ? a->name : "";
        if (a->value) args += std::string("=") + a->value;
    }
    return args;
}

// What a create request asks for, from its URL arguments.
struct CreateArguments {
    int32_t kind = 2;        // the object kind made (a folder unless "what" or "object" names another)
    int32_t pickerKind = 0;  // the kind and subtype the picker offers
    int32_t pickerSubtype = 0;
    int32_t icon = 0, type = 0, x = 0, y = 0;
    bool hasName = false, hasType = false, picker = false;
    char name[256] = {};
    uint16_t charset = kCPUTF8;
};

// Reads and takes away the create arguments ("what" or "object", "name", "icon", "type",
// "charset", "how", "LocationX", "LocationY"); the other arguments stay for the answer's jump.
void ReadCreateArguments(CICHTTP& s, CreateArguments* c) {
    struct Kind {
        const char* name;
        int32_t type;
    };
    static const Kind kKinds[] = {{"folder", 2},    {"conference", 1}, {"stationery", 31}, {"chat", 14},
                                  {"user", 21},     {"document", 22},  {"formdoc", 17},    {"message", 4}};
    for (int32_t i = 0; s.pURLArgs && i < s.pURLArgs->Count();) {
        URLArg* a = s.pURLArgs->Nth(i);
        const char* n = a ? a->name : nullptr;
        const char* v = a ? a->value : nullptr;
        auto is = [&](const char* want) { return n && strcasecmp(n, want) == 0; };
        bool known = is("what") || is("object") || is("name") || is("icon") || is("type") || is("charset") ||
                     is("how") || is("LocationX") || is("LocationY");
        if (!known || !v) {
            i++;
            continue;
        }
        if (is("what") || is("object")) {
            if (isdigit(static_cast<unsigned char>(v[0]))) {
                c->pickerKind = atoi(v);
            } else {
                for (const Kind& k : kKinds)
                    if (strcasecmp(v, k.name) == 0) c->kind = c->pickerKind = k.type;
            }
        } else if (is("name")) {
            // An empty name is no name: the kind's default is taken.
            snprintf(c->name, sizeof c->name, "%s", v);
            c->hasName = c->name[0] != 0;
        } else if (is("icon")) {
            c->icon = atoi(v);
        } else if (is("type")) {
            c->type = c->pickerSubtype = atoi(v);
            c->hasType = true;
        } else if (is("charset")) {
            c->charset = CharsetNameToCP(v);
        } else if (is("how")) {
            c->picker = strcasecmp(v, "picker") == 0;
        } else if (is("LocationX")) {
            c->x = atoi(v);
        } else {
            c->y = atoi(v);
        }
        s.pURLArgs->RemoveNth(i);
    }
}

void CreateFromArguments(CICHTTP& s) {
    int32_t opened = OpenedCount(s);
    // keep: seconds the folder stays cached once closed (-1 the default); a folder that gained an
    // entry is let go at once, so that its next listing is read again with the entry.
    auto answer = [&](int32_t status, int32_t message, const char* resource, ZPErr code, int32_t keep = -1) {
        HTTPEndGetRequest(s);
        s.HTTPSendResponse(status, message, resource, code, nullptr, true);
        for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(keep);
        s.curStep = 0;
    };
    if (s.siteReadOnly) {
        HTTPLog(2, "HTTPCreate failed, read only site");
        answer(403, kMsgForbidden, s.curHTTPPath, 1030);
        return;
    }
    if (!s.isUserLogin) {
        HTTPLog(2, "HTTPCreate failed, not logged in");
        answer(401, kMsgLoginRequired, s.curHTTPPath, 1010);
        return;
    }
    if (!s.SpendVKey()) {
        HTTPLog(7, "HTTPCreate failed, need validation key");
        answer(403, kMsgValidationKeyMissing, nullptr, 7201);
        return;
    }
    int16_t folderID = s.CoreCurrentObjID();
    MLItem* folderItem = s.CoreObjectItem();
    CreateArguments c;
    c.pickerKind = s.CoreObjectType();
    c.pickerSubtype = folderItem ? folderItem->SubType : 0;
    ReadCreateArguments(s, &c);
    ZPErr err = 0;
    if ((c.kind == 14 || c.kind == 21) && !s.IsAdminLogin()) err = 1029;

    // The redirect to a new object (the picker or a user): its own URL.
    auto toNewObject = [&]() {
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/__OBJID_%d", int(s.CoreCurrentObjID()));
        s.BuildRequestURL();
        s.statusCode = 302;
        s.HTTPSendHeaders(HTTPHead(302));
        s.FlushOutput();
        s.CoreCloseObject(3600);
        HTTPEndGetRequest(s);
        for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
        s.curStep = 0;
        s.curOp = opDone;
    };
    if (!err && c.picker) {
        const int16_t values[4] = {int16_t(c.pickerKind), int16_t(c.pickerSubtype), int16_t(c.x), int16_t(c.y)};
        err = s.OpenCreatePicker(folderID, -1, values);
        if (!err) {
            const char* all = s.pURLParser ? s.pURLParser->Range(0, 999) : nullptr;
            std::string text = all ? std::string(all).substr(0, 2047) : std::string();
            // The picker's own list item (the current object's, index -1) keeps the path.
            s.SetListField(-1, -1, 700, 0, text.c_str(), text.size() + 1, true);
            toNewObject();
            return;
        }
    }
    if (!err && c.kind == 31 && !c.hasType) err = 1011;
    char scratch[256] = {};
    if (!err) {
        uint16_t serverCS = s.GetServerCharset();
        if (!c.hasName) {
            DefaultNewName(s, c.kind, c.type, serverCS, scratch, sizeof scratch);
            if (scratch[0]) {
                snprintf(c.name, sizeof c.name, "%s", scratch);
                c.hasName = true;
            }
        }
        if (c.hasName && c.charset != serverCS && c.charset != 0) {
            ConvertStrCharset(c.name, c.charset, scratch, sizeof scratch, serverCS);
            snprintf(c.name, sizeof c.name, "%s", scratch);
        }
        if (c.kind == 21) {
            err = s.CreateUser(int16_t(c.type), c.hasName ? c.name : nullptr);
        } else {
            uint16_t words[3] = {uint16_t(c.x), uint16_t(c.y), 0};
            uint16_t selector = folderItem ? uint16_t(folderItem->OpenObjID) : 0;
            // A conference is made with its name as well: naming it afterwards through its entry in
            // the folder would need the entry's place, which the new object's open does not tell
            // (the place of another entry would be renamed).
            err = s.CreateObject(uint8_t(c.kind), c.hasName ? c.name : nullptr, uint16_t(c.type), uint16_t(c.icon),
                                 selector, 0xFFFF, words, 0);
        }
    }
    if (!err && c.kind == 21) {
        toNewObject();
        return;
    }
    if (!err) {
        // The new object is current: it is let go.
        s.CoreCloseObject(0);
        const char* all = s.pURLParser ? s.pURLParser->Range(0, 999) : nullptr;
        std::string jump = std::string("/") + (all && *all == '/' ? all + 1 : all ? all : "");
        s.templateVars.SetVar("SRVR_ERR_JUMP", jump.c_str());
        s.templateVars.SetVar("SRVR_ERR_JUMP_ARGS", ArgumentsText(s.pURLArgs.get()).c_str());
        HTTPLog(5, "Created object \"%s\" of type %d", LogEscapeText(c.name).c_str(), int(c.kind));
        answer(202, kMsgCreated, nullptr, 0, 0);
        return;
    }
    answer(500, kMsgCreateFailed, s.curHTTPPath, err);
}

// The index operations and navigation, when a room carries them out.
bool URLCommandHook(const HTTPURLCommand& c) {
    const HTTPURLCommandHooks& h = HTTPGetURLCommandHooks();
    return (c.kind == HTTPURLCommandKind::kIndexOperation && h.indexOperation) ||
           (c.kind == HTTPURLCommandKind::kNavigate && h.navigate);
}

// The command of argument n, removed from the arguments first; the first such command is the only
// one carried out.
HTTPURLCommandResult RunURLCommand(CICHTTP& s, const HTTPURLCommand& c, int32_t n) {
    URLArg* a = s.pURLArgs->Nth(n);
    std::string value = a && a->value ? a->value : "";
    bool hasValue = a && a->value;
    s.pURLArgs->RemoveNth(n);
    const HTTPURLCommandHooks& h = HTTPGetURLCommandHooks();
    if (c.kind == HTTPURLCommandKind::kNavigate) return h.navigate(s, c.navigation);
    return h.indexOperation(s, c.code, hasValue ? value.c_str() : nullptr);
}

class GetOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        if (s.curOp == opGet && HTTPGetResourceAnswers().fullPass && HTTPGetResourceAnswers().fullPass(s)) return;
        HTTPGetState* g = HTTPGetStateOf(s);
        if (!g) {
            s.HTTPSendResponse(500, kMsgNoResources, nullptr, kHTTPErrMemory, nullptr, true);
            return;
        }
        HTTPGetStart st = HTTPStartGetPath(s);
        if (st.answered) return;
        // URL commands on the target: the view is taken, and the first command that changes or
        // moves through the store is carried out; one that nothing here carries out is refused
        // rather than answered with the unchanged page.
        if ((s.curOp == opGet || s.curOp == opForm) && s.pURLArgs) {
            for (int32_t i = 0; i < s.pURLArgs->Count(); i++) {
                URLArg* a = s.pURLArgs->Nth(i);
                HTTPURLCommand c = HTTPURLCommandOf(a ? a->name : nullptr);
                if (c.kind == HTTPURLCommandKind::kView) {
                    int32_t form = 0;
                    if (HTTPViewFormID(a->value, &form)) s.formID = form;
                } else if (HTTPIsTargetCommand(c)) {
                    bool done = false;
                    HTTPURLCommandResult r = HTTPRunTargetCommand(s, c, i, &done);
                    if (r == HTTPURLCommandResult::kAnswered) return;
                    if (r == HTTPURLCommandResult::kRedirect) {
                        Redirect(s, 302);
                        return;
                    }
                    if (done) break;
                    i--;  // the argument is gone: the next one is at its place
                } else if (URLCommandHook(c)) {
                    switch (RunURLCommand(s, c, i)) {
                        case HTTPURLCommandResult::kAnswered: HTTPEndGetRequest(s); return;
                        case HTTPURLCommandResult::kRedirect: Redirect(s, 302); return;
                        case HTTPURLCommandResult::kShowTarget: break;
                    }
                    // The command may have changed the path: the target is that path's object.
                    s.MakeCurrentSpecialURL();
                    break;
                } else if (c.kind != HTTPURLCommandKind::kNone) {
                    HTTPLog(1, "URL command \"%s\" is not carried out here", LogEscapeText(a->name).c_str());
                    s.HTTPSendResponse(501, kMsgRequestFailed, nullptr, 0, nullptr, true);
                    HTTPEndGetRequest(s);
                    return;
                }
            }
        }
        HTTPMarkRequestTime(s, kMarkOpenStart);
        ZPErr r = s.CoreOpenPath(s.serverPath);
        if (r == 1030 || r == 1029) {
            RefuseAccess(s, r);
            return;
        }
        int32_t opened = r ? 0 : 1;
        if (InetNotFound(r) && s.pURLParser && strncasecmp(s.curHTTPPath, "/Calendar/", 10) == 0) {
            size_t n = strlen(s.curHTTPPath);
            if (n > 4 && strcasecmp(s.curHTTPPath + n - 4, ".ics") == 0) {
                ZPErr e = 0;
                if (SendCalendarEntry(s, &e)) return;
                NotFound(s, e);
                return;
            }
        }
        // Identifier elements, places in a listing and resource names: the path resolver.
        if (InetNotFound(r)) {
            ZPErr resolved = OpenThroughResolver(s, &opened);
            if (resolved != -1) r = resolved;
        }
        if (r == 1030 || r == 1029) {
            RefuseAccess(s, r);
            return;
        }
        if (r) {
            NotFound(s, r);
            return;
        }
        HTTPMarkRequestTime(s, kMarkOpenEnd);
        g->opened = opened;
        uint16_t type = s.CoreObjectType();
        MLItem* item = s.CoreObjectItem();
        uint8_t subtype = item ? item->SubType : 0;
        bool slash = s.pURLParser && (s.pURLParser->TrailingSlash() || s.pURLParser->SegmentCount() == 0);
        switch (HTTPChooseGetPage(s.curOp, type, subtype, slash, s.settings.noTrailingSlashRedirect != 0)) {
            case HTTPGetPage::kTouchImage: SendTouchImage(s); return;
            case HTTPGetPage::kSlashRedirect: {
                size_t n = strlen(s.curHTTPPath);
                if (n + 1 < sizeof s.curHTTPPath) {
                    s.curHTTPPath[n] = '/';
                    s.curHTTPPath[n + 1] = 0;
                }
                Redirect(s, 301);
                return;
            }
            case HTTPGetPage::kChatRedirect: {
                size_t n = strlen(s.curHTTPPath);
                snprintf(s.curHTTPPath + n, sizeof s.curHTTPPath - n, "%s__Chat",
                         n && s.curHTTPPath[n - 1] == '/' ? "" : "/");
                Redirect(s, 302);
                return;
            }
            case HTTPGetPage::kFolderPage:
                StartFolder(s, type);
                return;
            case HTTPGetPage::kCreate: CreateFromArguments(s); return;
            case HTTPGetPage::kPicture:
            case HTTPGetPage::kLeaf:
                if (gRADFormPage && type != 6 && item && item->FormID == kHTTPRADFormID &&
                    (s.curOp == opGet || s.curOp == opForm)) {
                    gRADFormPage(s);
                    return;
                }
                // A picture of a field arrives with the object's header.
                if (s.curOp == opSendPicture && gPictureSender) {
                    s.curStep = 1;
                    return;
                }
                // A rule run needs a folder: an item has no page for it.
                if (s.curOp != opGet && s.curOp != opForm) {
                    RefuseUnbuilt(s, "the request on");
                    return;
                }
                s.curStep = 1;
                return;
            case HTTPGetPage::kNoPage: NotFound(s, 1081); return;
            case HTTPGetPage::kRuleRun: {
                if (!gRuleRunPage) {
                    RefuseUnbuilt(s, "the rule run of");
                    return;
                }
                const int32_t opened = OpenedCount(s);
                HTTPEndGetRequest(s);
                gRuleRunPage(s);
                Finish(s, opened);
                return;
            }
            case HTTPGetPage::kHistory:
            case HTTPGetPage::kSessionMonitor:
                // A table listing of the rows the object has, where a room above serves it.
                if (HTTPOperation* table = HTTPGetOperation(opHistory)) {
                    s.curOp = opHistory;
                    table->FirstStep(s);
                    return;
                }
                RefuseUnbuilt(s, "the object kind of");
                return;
            default: RefuseUnbuilt(s, "the object kind of"); return;
        }
    }

    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        switch (s.curOp) {
            case opHomePageSearch:
                if (event == kEvListItem) HomePageEntry(s, result, item);
                return;
            case opGet:
            case opForm:
            case opTouch: {
                if (event != kEvHeader) {
                    HTTPLog(1, "Unknown event received: %d", int(event));
                    return;
                }
                if (s.curOp == opTouch) {
                    SendTouchImage(s);
                    return;
                }
                std::string mime = MIMETypeOf(item);
                // A chat and a chat invitation are what the object is, whatever the item it was
                // opened through (a community's conference entry opens as its live chat).
                const uint16_t objType = s.CoreObjectType();
                const bool chat = objType == kObjTypeChat || objType == kObjTypeChatInvite;
                switch (HTTPChooseLeafPage(chat || !item ? objType : item->ObjType, item && MLItem::GetItemID(item),
                                           item ? item->FormID : 0, mime.empty() ? nullptr : mime.c_str(), nullptr)) {
                    case HTTPLeafPage::kFile: StartFile(s, item); return;
                    case HTTPLeafPage::kForm:
                        // The form's page, where a room serves form objects: it takes the
                        // object's events from here on.
                        if (HTTPOperation* form = HTTPGetOperation(opSendForm)) {
                            s.curOp = opSendForm;
                            form->Event(s, event, result, item);
                            return;
                        }
                        SendForm(s, item);
                        return;
                    case HTTPLeafPage::kNoPage: NotFound(s, 1081); return;
                }
                return;
            }
            case opSendFile:
                if (event == kEvBodyData) FileData(s);
                return;
            case opSendPicture:
                if (event == kEvHeader && gPictureSender) {
                    int32_t opened = OpenedCount(s);
                    HTTPEndGetRequest(s);
                    gPictureSender(s, result, item);
                    Finish(s, opened);
                }
                return;
            default: return;
        }
    }

    void Abandon(CICHTTP& s) override {
        int32_t opened = s.getState ? s.getState->opened : 0;
        HTTPEndGetRequest(s);
        for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
        s.curStep = 0;
    }

  private:
    static std::string MIMETypeOf(const MLItem* item) {
        char type[129] = {};
        std::string name = ItemName(item);
        if (GetMIMETypeForFile(name.c_str(), 0, 0, type, sizeof type - 1) != 0) return "";
        return type;
    }
};

GetOperation gGetOperation;

}  // namespace

ZPErr HTTPOpenThroughResolver(CICHTTP& s, int32_t* opened) { return OpenThroughResolver(s, opened); }

HTTPGetState* HTTPGetStateOf(CICHTTP& session) {
    if (!session.getState) session.getState.reset(new (std::nothrow) HTTPGetState());
    return session.getState.get();
}

HTTPGetState::~HTTPGetState() = default;

void HTTPSetFolderListing(HTTPFolderListingHook hook) { gFolderListing = hook; }

void HTTPStateDeleter::operator()(HTTPGetState* state) const { delete state; }

void HTTPEndGetRequest(CICHTTP& session) {
    HTTPGetState* g = session.getState.get();
    if (!g) return;
    // The session's walk as it was before the listing's view.
    if (g->savedWalk) session.CoreSetListWalk(*g->savedWalk);
    // An item that was not filled to its end is no answer for anyone.
    if (g->cacheItem) HTTPObjectCache::FlushItem(g->cacheItem);
    session.getState.reset();
}

void HTTPSetImageConverter(HTTPImageConvertHook hook) { gImageConverter = hook; }
void HTTPSetRADFormPage(HTTPRADFormHook hook) { gRADFormPage = hook; }
void HTTPSetRuleRunPage(HTTPRuleRunHook hook) { gRuleRunPage = hook; }

void HTTPRedirectToPath(CICHTTP& s, const char* path) {
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path);
    s.pURLParser = std::make_unique<CURLParser>(s.curHTTPPath);
    s.BuildRequestURL(nullptr);
    s.statusCode = 302;
    s.HTTPSendHeaders(HTTPHead(302).Location(s.fullHTTPPath));
    s.SndData(nullptr, -1);
    s.responseState = 2;
}
void HTTPSetPictureSaveBack(HTTPPictureSaveHook hook) { gPictureSaver = hook; }
void HTTPSetParsedDocumentRunner(HTTPParsedDocumentHook hook) { gParsedRunner = hook; }
void HTTPSetPictureSender(HTTPPictureHook hook) {
    gPictureSender = hook;
    // The picture's request code goes on in the GET that opened its object.
    if (hook) HTTPRegisterOperation(opSendPicture, &gGetOperation, "pictures");
    if (!hook && HTTPGetOperation(opSendPicture) == &gGetOperation) HTTPSetOperation(opSendPicture, nullptr);
}

void HTTPInstallGetOperation() {
    for (int32_t op : {int32_t(opGet), int32_t(opHomePageSearch), int32_t(opSendFile), int32_t(opTouch), int32_t(opForm)})
        HTTPRegisterOperation(op, &gGetOperation, "GET");
}
