// The GET operation: the target opened by its server path, and the page chosen for it: a
// folder's home page (by name and the client's "Accept"), a built-in listing of the folder, a
// redirect of a folder URL without its "/", a file's bytes with their MIME type (filling the object
// cache for public requests), the one-pixel image of "__Touch"; 401/403 without access and 404
// for a target that is not there or that no page shows.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "doc/mimetype.h"
#include "http/get_request.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/object_cache.h"
#include "http/percent_coding.h"
#include "http/text_helpers.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"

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
    s.HTTPSendResponse(404, 751902, s.fullHTTPPath, code, nullptr, true);
    for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
}

void Refuse500(CICHTTP& s, const char* what) {
    int32_t opened = OpenedCount(s);
    HTTPLog(1, "No page of this gateway shows %s \"%s\"", what, LogEscapeText(s.fullHTTPPath).c_str());
    HTTPEndGetRequest(s);
    s.HTTPSendResponse(500, 750007, s.fullHTTPPath, 1081, nullptr, true);
    for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
}

// A redirect to curHTTPPath rebuilt (301 or 302).
void Redirect(CICHTTP& s, int32_t status) {
    int32_t opened = OpenedCount(s);
    s.BuildRequestURL();
    s.statusCode = status;
    s.HTTPSendHeaders(status, nullptr, nullptr, 0, 0, nullptr, -1, nullptr, nullptr);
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
    s.HTTPSendHeaders(200, nullptr, "image/gif", int64_t(sizeof kHTTPTouchImage), 0, nullptr, -1, nullptr, nullptr);
    if (!s.isHeadRequest) s.SndBinaryData(kHTTPTouchImage, int64_t(sizeof kHTTPTouchImage));
    s.FlushOutput();
    HTTPEndGetRequest(s);
    for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(1200);
    s.curStep = 0;
    s.curOp = opDone;
}

// The built-in listing of the folder's entries.
void SendListing(CICHTTP& s) {
    HTTPGetState* g = HTTPGetStateOf(s);
    int32_t opened = OpenedCount(s);
    char path[CICHTTP::kLineMax + 1];
    PercentDecodeN(s.curHTTPPath, strlen(s.curHTTPPath), path, sizeof path, 65001);
    std::string title(sizeof path * 6, '\0');
    title.resize(size_t(HTMLEscape(path, title.data(), title.size()) - title.data()));
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of " + title +
                       "</title></head><body>\n<h1>Index of " + title + "</h1>\n<ul>\n";
    if (g)
        for (const HTTPGetState::Entry& e : g->entries) {
            bool folder = IsContainerType(e.type);
            std::string href(e.name.size() * 3 + 4, '\0');
            href.resize(size_t(PercentEncodeN(e.name.data(), e.name.size(), href.data(), href.size(), kPercentEncodePathSet,
                                              65001) -
                               href.data()));
            std::string text(e.name.size() * 6 + 1, '\0');
            text.resize(size_t(HTMLEscapeN(e.name.data(), e.name.size(), text.data(), text.size()) - text.data()));
            page += "<li><a href=\"" + href + (folder ? "/" : "") + "\">" + text + (folder ? "/" : "") + "</a></li>\n";
        }
    page += "</ul>\n</body></html>\n";
    if (!s.statusCode) s.statusCode = 200;
    s.HTTPSendHeaders(s.statusCode, nullptr, "text/html; charset=utf-8", int64_t(page.size()), 0, nullptr, -2, nullptr,
                      nullptr);
    if (!s.isHeadRequest) s.SndData(page.data(), int64_t(page.size()));
    s.FlushOutput();
    HTTPEndGetRequest(s);
    Finish(s, opened);
}

// The open container: its home page is looked for on public and published pages, else listed.
void StartFolder(CICHTTP& s, uint16_t type) {
    HTTPGetState* g = HTTPGetStateOf(s);
    if (!g) {
        s.HTTPSendResponse(500, 750004, nullptr, kHTTPErrMemory, nullptr, true);
        return;
    }
    const char* first = s.pURLParser ? s.pURLParser->FirstSegment() : nullptr;
    bool published = !s.isUserLogin || (first && (first[0] == '~' || strcasecmp(first, "__WWW") == 0));
    g->folderObjID = s.CoreCurrentObjID();
    g->listing = type == 19 || !published || type == 0;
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
        s.HTTPSendResponse(404, 750001, nullptr, 1081, nullptr, true);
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

// A file (or a document sent as one): its bytes as they are read.
void StartFile(CICHTTP& s, MLItem* item) {
    HTTPGetState* g = HTTPGetStateOf(s);
    std::string name = ItemName(item);
    char type[129] = {};
    if (s.settings.contentType[0] && (!s.indexName[0] || strcasecmp(name.c_str(), s.indexName) == 0))
        snprintf(type, sizeof type, "%s", s.settings.contentType);
    else if (GetMIMETypeForFile(name.c_str(), 0, 0, type, sizeof type - 1) != 0)
        snprintf(type, sizeof type, "application/octet-stream");
    uint32_t modified = ItemDate(item);
    // The browser's copy is current.
    if (s.NotModifiedSince(modified)) {
        int32_t opened = OpenedCount(s);
        s.cachedModTime = modified;
        HTTPEndGetRequest(s);
        s.HTTPSendResponse(304, 0, nullptr, 0, nullptr, true);
        for (int32_t i = 0; i < opened; i++) s.CoreCloseObject(-1);
        return;
    }
    if (g && PublicCacheable(s)) {
        std::string key = s.MakeCacheKey();
        g->cacheItem = HTTPObjectCache::FindOrCreate(key.c_str(), type, s.fTask.value);
        if (g->cacheItem && !g->cacheItem->IsFilling()) g->cacheItem = nullptr;  // kept already by another
        if (g->cacheItem) {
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
    s.HTTPSendHeaders(200, nullptr, type, -1, modified, nullptr, -1, nullptr, nullptr);
}

void FileData(CICHTTP& s) {
    HTTPGetState* g = HTTPGetStateOf(s);
    if (s.dataLen && !s.isHeadRequest) s.SndBinaryData(s.dataBuf, int64_t(s.dataLen));
    if (g && g->cacheItem && !g->cacheFull) {
        if (g->cacheData.size() + s.dataLen > kCacheFileMax) {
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

class GetOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPGetState* g = HTTPGetStateOf(s);
        if (!g) {
            s.HTTPSendResponse(500, 750004, nullptr, kHTTPErrMemory, nullptr, true);
            return;
        }
        HTTPGetStart st = HTTPStartGetPath(s);
        if (st.answered) return;
        // URL commands on the target: the view is taken; the commands that change or move
        // through the store are not carried out by this gateway, and are refused rather than
        // answered with the unchanged page.
        if ((s.curOp == opGet || s.curOp == opForm) && s.pURLArgs) {
            for (int32_t i = 0; i < s.pURLArgs->Count(); i++) {
                URLArg* a = s.pURLArgs->Nth(i);
                HTTPURLCommand c = HTTPURLCommandOf(a ? a->name : nullptr);
                if (c.kind == HTTPURLCommandKind::kView) {
                    int32_t form = 0;
                    if (HTTPViewFormID(a->value, &form)) s.formID = form;
                } else if (c.kind != HTTPURLCommandKind::kNone) {
                    HTTPLog(1, "URL command \"%s\" is not carried out here", LogEscapeText(a->name).c_str());
                    s.HTTPSendResponse(501, 750007, nullptr, 0, nullptr, true);
                    HTTPEndGetRequest(s);
                    return;
                }
            }
        }
        ZPErr r = s.CoreOpenPath(s.serverPath);
        if (r == 1030) {
            HTTPLog(1, "Access to resource \"%s\" by user \"%s\" failed", LogEscapeText(s.curHTTPPath).c_str(),
                    LogEscapeText(s.userID).c_str());
            HTTPEndGetRequest(s);
            if (s.isUserLogin) s.HTTPSendResponse(403, 751801, s.curHTTPPath, 1030, nullptr, true);
            else s.HTTPSendResponse(401, 751701, s.curHTTPPath, 1030, nullptr, true);
            return;
        }
        if (r) {
            NotFound(s, r);
            return;
        }
        g->opened = 1;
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
            case HTTPGetPage::kFolderPage: StartFolder(s, type); return;
            case HTTPGetPage::kLeaf:
                // Pictures of fields and rule runs are not served on items by this gateway.
                if (s.curOp != opGet) {
                    Refuse500(s, "the request on");
                    return;
                }
                s.curStep = 1;
                return;
            case HTTPGetPage::kNoPage: NotFound(s, 1081); return;
            default: Refuse500(s, "the object kind of"); return;
        }
    }

    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        switch (s.curOp) {
            case opHomePageSearch:
                if (event == kEvListItem) HomePageEntry(s, result, item);
                return;
            case opGet:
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
                switch (HTTPChooseLeafPage(item ? item->ObjType : s.CoreObjectType(), item && MLItem::GetItemID(item),
                                           item ? item->FormID : 0, mime.empty() ? nullptr : mime.c_str(), nullptr)) {
                    case HTTPLeafPage::kFile: StartFile(s, item); return;
                    case HTTPLeafPage::kForm: Refuse500(s, "the form of"); return;
                    case HTTPLeafPage::kNoPage: NotFound(s, 1081); return;
                }
                return;
            }
            case opSendFile:
                if (event == kEvBodyData) FileData(s);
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

HTTPGetState* HTTPGetStateOf(CICHTTP& session) {
    if (!session.getState) session.getState.reset(new (std::nothrow) HTTPGetState());
    return session.getState.get();
}

void HTTPEndGetRequest(CICHTTP& session) {
    HTTPGetState* g = session.getState.get();
    if (!g) return;
    // An item that was not filled to its end is no answer for anyone.
    if (g->cacheItem) HTTPObjectCache::FlushItem(g->cacheItem);
    session.getState.reset();
}

void HTTPInstallGetOperation() {
    for (int32_t op : {int32_t(opGet), int32_t(opHomePageSearch), int32_t(opSendFile), int32_t(opTouch)})
        if (!HTTPGetOperation(op)) HTTPSetOperation(op, &gGetOperation);
}
