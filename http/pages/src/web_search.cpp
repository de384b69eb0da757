// Searches asked for with "__Search": the container's search form shown, or filled from the URL
// and the posted body and run on the core server; its hit list then shown with the site's hit
// templates (-300 head, -301 each hit, -302 before the hits of each folder, -303 foot) or, where
// the site has none, as a listing of the hit list.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "charset/charset.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_methods.h"
#include "http/pages/container_pages.h"
#include "http/pages/template_loading.h"
#include "http/pages/web_search.h"
#include "http/tags/object_paths.h"
#include "http/tags/tag_actions.h"
#include "inetcli/inet_status.h"
#include "list_internal.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "data/object_types.h"

namespace {

enum : int32_t { kEvList = 12, kEvIdle = 11, kEvHeader = 21, kEvBody = 25, kEvSetUp = 26, kEvOpened = 52 };
constexpr int32_t kMsgBadContentType = 750003;
constexpr int16_t kSearchForm = 8000;

// The fields of "Options", bit 0 first.
constexpr int16_t kOptionFields[17] = {1234, 1238, 1239, 1240, 1228, 1221, 1215, 1212, 1226,
                                       1222, 1204, 1205, 1207, 1209, 1208, 1206, 1246};

// The state of one search request: the hit templates and what the results page has sent.
struct SearchPage {
    LoadedTemplate* header = nullptr;
    LoadedTemplate* row = nullptr;
    LoadedTemplate* folder = nullptr;
    LoadedTemplate* footer = nullptr;
    std::string scopePath, lastFolder;
    int32_t rows = 0;
    ~SearchPage() {
        HTTPReleaseTemplate(header);
        HTTPReleaseTemplate(row);
        HTTPReleaseTemplate(folder);
        HTTPReleaseTemplate(footer);
    }
};
// The page's state of each session running a search (let go at the request's end).
std::map<const CICHTTP*, std::unique_ptr<SearchPage>>& Pages() {
    static std::map<const CICHTTP*, std::unique_ptr<SearchPage>> pages;
    return pages;
}
std::unique_ptr<SearchPage>& PageOf(CICHTTP& s) { return Pages()[&s]; }
void DropPage(CICHTTP& s) { Pages().erase(&s); }

// The request ends: the hit templates go, what the request opened is closed.
void End(CICHTTP& s) {
    DropPage(s);
    listing::End(s);
}

void Fail(CICHTTP& s, int32_t status, int32_t reason, ZPErr code) {
    if (!s.headersSent) s.HTTPSendResponse(status, reason, s.curHTTPPath, code, nullptr, true);
    End(s);
}

bool HasInput(CICHTTP& s) {
    const char* q = s.pURLParser ? s.pURLParser->Query() : nullptr;
    return s.hPostData || (q && *q);
}

int16_t Field16(int32_t v) { return int16_t(v); }

ZPErr SetNumber16(CICHTTP& s, int16_t field, int32_t value) {
    const int16_t v = Field16(value);
    return s.CoreSetFormField(-1, field, 0, 7, &v, sizeof v);
}

ZPErr SetNumber32(CICHTTP& s, int16_t field, int32_t value) {
    return s.CoreSetFormField(-1, field, 0, 14, &value, sizeof value);
}

ZPErr SetText(CICHTTP& s, int16_t field, const char* text) {
    return s.CoreSetFormField(-1, field, 0, 0, text, strlen(text) + 1);
}

const char* ArgOf(const CURLArgList* list, const char* name) {
    if (!list) return nullptr;
    for (int32_t i = 0; i < list->Count(); i++) {
        const URLArg* a = list->Nth(i);
        if (a && a->name && strcasecmp(a->name, name) == 0) return a->value ? a->value : "";
    }
    return nullptr;
}

// The position of a list's first argument of that name; -1 without one.
int32_t ArgIndex(const CURLArgList* list, const char* name) {
    for (int32_t i = 0; list && i < list->Count(); i++) {
        const URLArg* a = list->Nth(i);
        if (a && a->name && strcasecmp(a->name, name) == 0) return i;
    }
    return -1;
}

// The character set a list's "Charset" argument names for the arguments after it (they are left
// as the client's bytes by the parse); 0 when the search text is not among them.
uint16_t TextCharset(const CURLArgList* list) {
    const int32_t at = ArgIndex(list, "Charset");
    const URLArg* a = at >= 0 ? list->Nth(at) : nullptr;
    if (!a || !a->value || !*a->value || ArgIndex(list, "srch") < at) return 0;
    return CharsetNameToCP(a->value);
}

// The search text as the form takes it (UTF-8): converted from the character set it came in, when
// one is named; as it is otherwise (the parse has decoded it already).
std::string SearchText(const char* text, uint16_t charset) {
    if (!charset || charset == 20000 || charset == kCPUTF8) return text;
    std::string out(strlen(text) * 4 + 8, '\0');
    const uint32_t n = CharsetConvertString(text, charset, out.data(), uint32_t(out.size()), kCPUTF8, kLineEndNone);
    out.resize(n);
    return out;
}

// The search's own arguments of a list (the URL's or the posted body's) put into the form; the
// search text converted from charset (0: the list's own "Charset" argument, if any).
ZPErr ApplyArguments(CICHTTP& s, const CURLArgList* list, uint16_t charset = 0) {
    ZPErr r = 0;
    if (const char* text = ArgOf(list, "srch"))
        r = SetText(s, 1202, SearchText(text, charset ? charset : TextCharset(list)).c_str());
    if (const char* options = ArgOf(list, "Options"); options && !r) {
        const unsigned long bits = strtoul(options, nullptr, 16);
        r = SetNumber16(s, 1229, 1);
        for (int i = 0; i < 17 && !r; i++)
            if (bits & (1ul << i)) r = SetNumber16(s, kOptionFields[i], 1);
    }
    static const std::pair<const char*, int16_t> kMax[] = {
        {"MaxPeople", 1243}, {"MaxContainers", 1244}, {"MaxDocuments", 1245}};
    for (const auto& [name, field] : kMax)
        if (const char* v = ArgOf(list, name); v && !r) r = SetNumber32(s, field, int32_t(strtol(v, nullptr, 10)));
    return r;
}

// The character set the request's content type names ("; charset=..."); 0 when it names none,
// or one this gateway does not know.
uint16_t BodyCharset(CICHTTP& s) {
    const HTTPHeaderPair* ct = s.reqHeaders.Find("content-type");
    const char* type = ct ? ct->GetValue() : nullptr;
    const char* p = type ? strcasestr(type, "charset=") : nullptr;
    if (!p) return 0;
    p += 8;
    std::string name;
    if (*p == '"') p++;
    while (*p && *p != '"' && *p != ';' && *p != ' ' && *p != '\t' && name.size() < 64) name += *p++;
    const uint16_t cp = name.empty() ? 20000 : CharsetNameToCP(name.c_str());
    return cp == 20000 ? 0 : cp;
}

// Step 3: the request's content type is one a search is read from.
bool ContentTypeAccepted(CICHTTP& s) {
    const HTTPHeaderPair* ct = s.reqHeaders.Find("content-type");
    const HTTPHeaderPair* ua = s.reqHeaders.Find("user-agent");
    const std::string type = ct && ct->GetValue() ? ct->GetValue() : "";
    const std::string agent = ua && ua->GetValue() ? ua->GetValue() : "";
    if (strcasestr(agent.c_str(), "(compatible; Apple Find ")) return s.hPostData && (type.empty() || !strncasecmp(type.c_str(), "text/plain", 10));
    const char* q = s.pURLParser ? s.pURLParser->Query() : nullptr;
    if (type.empty()) return q && *q;
    const std::string base = type.substr(0, type.find(';'));
    size_t a = base.find_first_not_of(" \t"), b = base.find_last_not_of(" \t");
    const std::string bare = a == std::string::npos ? "" : base.substr(a, b - a + 1);
    return strcasecmp(bare.c_str(), "application/x-www-form-urlencoded") == 0;
}

// Steps 5 to 8: the form reset and filled from the URL and the body.
ZPErr FillForm(CICHTTP& s) {
    const CURLArgList* args = s.pURLArgs.get();
    const char* clear = ArgOf(args, "Clear");
    ZPErr r = 0;
    if (clear || ArgOf(args, "Options") || ArgOf(args, "Srch")) {
        if (!clear || strcmp(clear, "0") != 0) r = s.CoreClearObjectData(20);
    } else {
        r = s.CoreClearObjectData(20);
        if (!r) r = SetNumber16(s, 1229, 1);
        if (!r) r = SetNumber16(s, 1211, 90);
        if (!r) r = SetText(s, 1202, "");
    }
    if (!r && args) r = ApplyArguments(s, args);
    if (!r && s.hPostData) {
        uint8_t state = 0;
        const uint64_t size = ZPGetHandleSize64(s.hPostData);
        const char* bytes = static_cast<const char*>(ZPLockHandle(s.hPostData, &state));
        std::string body(bytes ? bytes : "", bytes ? size_t(size) : 0);
        ZPUnlockHandle(s.hPostData, state);
        ZPDisposeHandle(s.hPostData);
        s.hPostData = 0;
        // A body in a character set of its own (the content type's parameter, or a "Charset"
        // field before the text) is read as the client's bytes and its text converted from that
        // set; any other is decoded as UTF-8 where it is UTF-8.
        CURLArgList posted;
        const uint16_t declared = BodyCharset(s);
        posted.Parse(body.c_str(), declared && declared != kCPUTF8 ? 0 : kCPUTF8);
        r = ApplyArguments(s, &posted, declared);
    }
    if (!r && !s.isUserLogin) {
        r = SetNumber16(s, 1246, 0);
        if (!r) r = SetNumber16(s, 1238, 0);
    }
    return r;
}

// Steps 9 to 13: the search run, its hit list taken over, the results page begun.
void RunSearch(CICHTTP& s) {
    const int16_t form = s.CoreCurrentObjID();
    ZPErr r = s.CoreDoSearch();
    if (!r) r = s.CoreConfirmSent();
    if (r) {
        s.CoreCancelUnsolicited(7, form);
        HTTPLog(1, "DoWebSearch: the search failed: %d", int(r));
        Fail(s, 500, kMsgListingFailed, r);
        return;
    }
    int32_t counter = 0;
    const int64_t deadline = ZPMilliseconds() + int64_t(HTTPSearchHitListWait()) * 1000;
    bool opened = false;
    while (!r) {
        InetEvent e = s.CoreEvent();
        if (e.result) break;  // the request goes on with the form as its object
        if (e.code == kEvOpened) {
            opened = true;
            break;
        }
        if (ZPMilliseconds() >= deadline) {
            HTTPLog(1, "DoWebSearch: no hit list after %d s", int(HTTPSearchHitListWait()));
            s.CoreCancelUnsolicited(7, form);
            Fail(s, 504, kMsgListingFailed, 1081);
            return;
        }
        if ((r = s.CoreBackoff(&counter)) != 0) {
            s.CoreCancelUnsolicited(7, form);
            HTTPLog(6, "DoWebSearchForm: idle error %d", int(r));
            End(s);
            return;
        }
    }
    if (opened) {
        if ((r = s.CoreOpenUnsolicited()) != 0) {
            Fail(s, 500, kMsgListingFailed, r);
            return;
        }
        if (HTTPGetState* g = HTTPGetStateOf(s)) g->opened++;
    }
    std::unique_ptr<SearchPage>& page = PageOf(s);
    page.reset(new (std::nothrow) SearchPage());
    if (!page) {
        Fail(s, 500, kMsgNoResources, 1002);
        return;
    }
    s.curOp = opSearchResults;
    s.curStep = 1;
}

// The scope searched as the hit templates read it: the request's path without a leading "/" and
// with a trailing "/" (the keyword is gone from it already).
std::string ScopePath(CICHTTP& s) {
    CURLParser* u = s.pURLParser.get();
    if (!u || u->SegmentCount() == 0) return std::string();
    const char* all = u->Range(0, u->SegmentCount() - 1);
    std::string path = all ? all : "";
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    if (!path.empty() && path.back() != '/') path += '/';
    return path.substr(0, 1024);
}

void ResultsStart(CICHTTP& s, MLItem* item) {
    SearchPage* page = PageOf(s).get();
    int32_t sort = 0, group = 0;
    uint16_t flags = 1;
    const char* table = s.pURLArgs ? s.pURLArgs->GetValue("Table") : nullptr;
    if (table) s.DecodeSortArgument("Table", table, &sort, &group, &flags);
    ViewFilter walk;
    s.CoreListWalk(&walk);
    walk.Reset();
    s.CoreSetListWalk(walk);
    const MLItem* own = s.CoreObjectItem();
    if (own && (sort || group)) ApplyViewSort(s, sort, group, flags, own->typeBlock, 13000, -1);
    if (!page) {
        Fail(s, 500, kMsgNoResources, 1002);
        return;
    }
    if (!sort && !group && item && item->ObjType == kObjTypeHitList && item->SubType == kSubTypeNone) {
        const TagTableEntry* list = HTTPTemplateTagTable(HTTPTagTable::kList);
        page->header = HTTPLoadTemplateByID(s, -300, list, false);
        if (page->header) {
            page->row = HTTPLoadTemplateByID(s, -301, list, false);
            page->folder = HTTPLoadTemplateByID(s, -302, HTTPTemplateTagTable(HTTPTagTable::kFormMessage), false);
            page->footer = HTTPLoadTemplateByID(s, -303, list, false);
            s.closeDelay = 0;
        }
    }
    page->scopePath = ScopePath(s);
    page->lastFolder.clear();
    s.templateVars.SetVar("SEARCH_SCOPE", page->scopePath.c_str());
    if (page->header) {
        MLItem head;
        if (item) MLItem::CopyFrom(&head, item);
        HTTPSendTemplate(s, -300, &head, page->header, true, false);
        if (s.listKind == 2) End(s);
        return;
    }
    s.curStep = 28;  // listed as a container once the hit list is all there
}

void ResultsHit(CICHTTP& s, MLItem* item) {
    SearchPage* page = PageOf(s).get();
    if (!page || !page->header) return;
    if (!item || s.curStep == 6) {
        if (page->footer) HTTPSendTemplate(s, -303, nullptr, page->footer, false, false);
        End(s);
        return;
    }
    char folder[4096] = {};
    GenerateInFolder(s, item, folder, sizeof folder, false, false);
    std::string path(folder, strnlen(folder, 2047));
    if (path != page->lastFolder) {
        page->lastFolder = path.substr(0, 1023);
        if (page->folder) HTTPSendTemplate(s, -302, item, page->folder, false, false);
    }
    if (s.listKind == 2) {
        End(s);
        return;
    }
    if (page->row) HTTPSendTemplate(s, -301, item, page->row, false, false);
    page->rows++;
}

class WebSearchOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPGetState* g = HTTPGetStateOf(s);
        if (!g) {
            s.HTTPSendResponse(500, kMsgNoResources, nullptr, 1002, nullptr, true);
            return;
        }
        HTTPGetStart st = HTTPStartGetPath(s);
        if (st.answered) return;
        ZPErr r = s.CoreOpenPath(s.serverPath);
        int32_t opened = r ? 0 : 1;
        if (InetNotFound(r)) {
            const ZPErr resolved = HTTPOpenThroughResolver(s, &opened);
            if (resolved != -1) r = resolved;
        }
        if (r == 1030 || r == 1029) {
            HTTPEndGetRequest(s);
            if (s.isUserLogin) s.HTTPSendResponse(403, kMsgForbidden, s.curHTTPPath, r, nullptr, true);
            else s.HTTPSendResponse(401, kMsgLoginRequired, s.curHTTPPath, r, nullptr, true);
            return;
        }
        g->opened = opened;
        if (!r) r = s.CoreWaitForObject();
        if (!r && !IsContainerType(s.CoreObjectType())) r = 1081;
        if (!r) r = s.CoreFocusObject();
        if (!r && (r = s.CoreOpenSearchForm()) == 0) g->opened++;
        if (r) {
            HTTPLog(1, "Error opening the search of \"%s\": %d", LogEscapeText(s.curHTTPPath).c_str(), int(r));
            Fail(s, 404, kMsgNotFound, r);
            return;
        }
        s.curStep = 1;
    }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        if (s.curOp == opSearchResults) DoWebSearchResults(s, event, result, item);
        else DoWebSearch(s, event, result, item);
    }
    void Abandon(CICHTTP& s) override {
        DropPage(s);
        listing::Abandon(s);
    }
};

WebSearchOperation gWebSearch;

}  // namespace

ZPErr DoWebSearch(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    HTTPLog(1, "DoWebSearch: Event=%d, Result=%ld", int(event), long(result));
    if (event == kEvHeader || event == kEvSetUp) {
        const char* f = s.pURLArgs ? s.pURLArgs->GetValue("FormID") : nullptr;
        if ((f ? atoi(f) : 0) != kSearchForm && HasInput(s)) return 0;
        return DoSendForm(s, event, result, item);
    }
    if (event != kEvBody || !HasInput(s) || s.curStep != 9) return 0;
    if (!ContentTypeAccepted(s)) {
        HTTPLog(1, "DoWebSearch: Bad or Missing Content-Type header");
        Fail(s, 500, kMsgBadContentType, 1);
        return 1;
    }
    if (ZPErr r = FillForm(s)) {
        Fail(s, 500, kMsgListingFailed, r);
        return r;
    }
    RunSearch(s);
    return 0;
}

ZPErr DoWebSearchResults(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    HTTPLog(1, "DoWebSearch: Event=%d, Result=%ld", int(event), long(result));
    if (event == kEvSetUp) {
        ResultsStart(s, item);
    } else if (event == kEvList && result == 0) {
        ResultsHit(s, s.curStep == 6 ? nullptr : item);
    } else if (event == kEvList) {
        Fail(s, 500, kMsgListingFailed, result);
    } else if (event == kEvIdle && result == 0 && s.curStep == 28) {
        PageOf(s).reset();
        result = DoSendContainer(s);
        if (s.curOp == opDone) return result;
        if (result) {
            Fail(s, 500, kMsgListingFailed, result);
            return result;
        }
        s.curOp = opListConference;
        s.curListTemplate = 0;
        DoListContainer(s, true);
    }
    return result;
}

void HTTPInstallWebSearch() {
    for (int32_t op : {int32_t(opContainerSearch), int32_t(opSearchResults)})
        HTTPRegisterOperation(op, &gWebSearch, "pages");
}
