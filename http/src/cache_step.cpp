// The decoder's cache step: a public GET answered from the HTTP object cache before any login,
// and the sender of a cached item (a 304 when the browser's copy is not older than the item).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <algorithm>

#include "doc/mimetype.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/object_cache.h"
#include "http/percent_coding.h"
#include "mime/inet_date.h"
#include "tcpconn/cmd_strm.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

namespace {

// URL arguments that ask for a converted picture: such an answer is made for this request.
const char* const kImageArguments[] = {"Rotation", "Flip",     "Mirror",   "Width",      "Height",
                                       "WidthAA",  "HeightAA", "Scale",    "ScaleAA",    "Clip",
                                       "MaxWidth", "MaxHeight", "MaxWidthAA", "MaxHeightAA"};

}  // namespace

std::string CICHTTP::MakeCacheKey() {
    MakeCurrentSpecialURL();
    std::string key(HTTPObjectCache::kMaxName + 1, '\0');
    size_t n = PStrListToPath(serverPath, key.data(), key.size());
    key.resize(n);
    // An item named by its id in the arguments: "MGItemID_<id>|<last name>" in place of the last
    // name.
    const char* item = pURLArgs ? pURLArgs->GetValue("MGItemID") : nullptr;
    size_t bar = key.rfind('|');
    if (item && bar != std::string::npos) {
        std::string last = key.substr(bar + 1);
        key.resize(bar + 1);
        key += "MGItemID_";
        key += item;
        key += '|';
        key += last;
        if (key.size() > HTTPObjectCache::kMaxName) key.resize(HTTPObjectCache::kMaxName);
    }
    return key;
}

bool CICHTTP::AnonymousRequest() const {
    return !isUserLogin && !userID[0] && loginDigestKind != 11 && ticketText.empty() && !keyConnection;
}

std::string CICHTTP::InBandImageCacheName(const char* picture) {
    MakeCurrentSpecialURL();
    std::string key(HTTPObjectCache::kMaxName + 1, '\0');
    key.resize(PStrListToPath(serverPath, key.data(), key.size()));
    if (key.empty() || !picture) return "";
    key += '#';
    key += picture;
    return key.size() > HTTPObjectCache::kMaxName ? "" : key;
}

bool CICHTTP::InBandImageCacheable() {
    return AnonymousRequest() && !HTTPCachingDisabled() && !isHeadRequest && !HasImageConversionArgs(pURLArgs.get()) &&
           !(pURLArgs && pURLArgs->Has("Page"));
}

bool CICHTTP::CacheStep(ZPErr* result) {
    *result = 0;
    if (curOp == opCGI) return false;
    BuildRequestURL();
    std::string key = MakeCacheKey();
    bool modifiedSince = reqHeaders.Find("if-modified-since") != nullptr;
    // Only a request that would log in publicly takes a public page: one that carries a user's
    // credentials is answered under that login, never with what anonymous requests were given.
    bool anonymous = AnonymousRequest();
    if (curOp == opGet && !HTTPCachingDisabled() && anonymous && !key.empty()) {
        bool converted = false;
        if (pURLArgs)
            for (const char* a : kImageArguments) converted = converted || pURLArgs->Has(a);
        if (!converted || modifiedSince) {
            ZPErr err = 0;
            pCacheItem = HTTPObjectCache::Find(key.c_str(), &err, nullptr, fTask.value);
            if (pCacheItem && pCacheItem->IsStub()) pCacheItem = nullptr;
            // A key with variants is left to the core server's page, which chooses among them by
            // the client's "Accept" (a cached variant may not be the one this client prefers).
            if (pCacheItem && pCacheItem->variants && HTTPGetServerSettings().contentNegotiation &&
                !enableContentNegotiation)
                pCacheItem = nullptr;
        }
    }
    if (!pCacheItem) return false;
    if (logLevel >= 5) HTTPLog(5, "Found '%s' in cache", LogEscapeText(key).c_str());
    Note(curOp, curStep, "Sending cached item");
    *result = SendCacheFile(curHTTPPath, pCacheItem, true);
    pCacheItem = nullptr;
    return true;
}

bool CICHTTP::NotModifiedSince(uint32_t modified) {
    if (!modified) return false;
    const HTTPHeaderPair* since = reqHeaders.Find("if-modified-since");
    ZPSeconds when = 0;
    if (!since || !ParseInetDate(since->GetValue(), 0, &when)) return false;
    // A date later than the server's clock is no date the browser had the object at: ignored.
    if (when > ZPSeconds(ServerClockCallback()) + 60) return false;
    return when >= ZPSeconds(modified);
}

namespace {

// The content type of a cached item that has none: the "MIME Types" list's type for the name's
// last segment when that has an extension, else a page.
void TypeOfName(const char* name, char* out, size_t size) {
    const char* slash = name ? strrchr(name, '/') : nullptr;
    const char* last = slash ? slash + 1 : name ? name : "";
    const char* bar = strrchr(last, '|');
    if (bar) last = bar + 1;
    if (!strchr(last, '.')) {
        snprintf(out, size, "text/html");
        return;
    }
    snprintf(out, size, "application/octet-stream");
    char found[129];
    if (GetMIMETypeForFile(last, 0, 0, found, sizeof found - 1) == 0) snprintf(out, size, "%s", found);
}

}  // namespace

ZPErr CICHTTP::SendBodyInPieces(const void* data, int64_t length) {
    size_t piece = pCmdStrm ? pCmdStrm->GetSndBufSize() : 0;
    if (piece == 0) piece = kSendBufSize;
    if (isChunked && !compression && piece > 64) piece -= 17;
    // A range whose last byte has been passed already: nothing more of the body goes out.
    if (rangeActive && rangeLast >= 0 && rangeSeen > rangeLast) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ZPErr r = 0;
    while (length > 0) {
        int64_t n = std::min<int64_t>(length, int64_t(piece));
        r = SndBinaryData(p, n);
        if (r) break;
        p += n;
        length -= n;
        if (rangeActive && rangeLast >= 0 && rangeSeen > rangeLast) break;
        if (length > 0) ZPTaskYield();
    }
    return r;
}

ZPErr CICHTTP::SendCacheFile(const char* fileName, HTTPObjCacheItem*& item, bool conditional) {
    if (!item) return 1081;
    char typeText[129];
    if (settings.contentType[0]) snprintf(typeText, sizeof typeText, "%s", settings.contentType);
    else if (!item->type.empty()) snprintf(typeText, sizeof typeText, "%s", item->type.c_str());
    else TypeOfName(fileName ? fileName : item->name.c_str(), typeText, sizeof typeText);
    // A page parsed on every request has no date: it is never answered "not modified".
    uint32_t modified = item->dateFlag == 1 || item->ssiMode == 1 ? 0 : item->modDate;
    // How long the browser may keep it: a parsed page not at all, a page parsed once a week, a
    // file a day (a logged-in user's only under revalidation).
    int32_t lifetime = item->ssiMode == 1 ? 0 : item->ssiMode == 2 ? 604800 : isUserLogin ? -2 : 86400;
    // A folder's home page asked for without its "/" is sent to the URL with it.
    size_t pathLength = strlen(curHTTPPath);
    bool redirect = item->homePage && pathLength && curHTTPPath[pathLength - 1] != '/' &&
                    !settings.noTrailingSlashRedirect;
    if (!redirect && conditional && statusCode != 304 && NotModifiedSince(modified)) statusCode = 304;
    if (statusCode == 304) {
        cachedModTime = modified;
        item = nullptr;
        HTTPSendResponse(kReplyNotModified);
        return fLastStatus;
    }
    if (redirect) {
        item = nullptr;
        if (pathLength + 1 < sizeof curHTTPPath) {
            curHTTPPath[pathLength] = '/';
            curHTTPPath[pathLength + 1] = 0;
        }
        BuildRequestURL();
        statusCode = 301;
        ZPErr r = HTTPSendHeaders(HTTPHead(301).Expires(0));
        if (!r) r = SndData(nullptr, 0, 1);
        responseState = 2;
        curOp = opDone;
        return r;
    }
    // An empty file has no bytes to lock: its answer is the head alone.
    uint64_t size = 0;
    const uint8_t* data = nullptr;
    if (item->FillSize() > 0) {
        data = HTTPObjectCache::Lock(item, &size);
        if (!data) {
            HTTPLog(1, "::SendCachedFile: unable to lock '%s'", LogEscapeText(item->name).c_str());
            HTTPObjectCache::FlushItem(item);
            item = nullptr;
            HTTPSendResponse(404, kMsgOpenFailed, curHTTPPath, 1002, nullptr, true);
            return 1002;
        }
    }
    if (!statusCode) statusCode = 200;
    ZPErr r = HTTPSendHeaders(
        HTTPHead(statusCode).Type(typeText).Length(int64_t(size)).Modified(modified).Expires(lifetime));
    if (!r && !isHeadRequest && size) r = isChunked ? SendBodyInPieces(data, int64_t(size)) : SndBinaryData(data, int64_t(size));
    if (!r) r = SndData(nullptr, 0, 1);
    if (!r && isChunked) r = SndData(nullptr, -1, 1);
    if (data) HTTPObjectCache::UnLock(item);
    item = nullptr;
    responseState = 2;
    curOp = opDone;
    return r;
}
