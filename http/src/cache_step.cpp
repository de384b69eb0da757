// The decoder's cache step: a public GET answered from the HTTP object cache before any login,
// and the sender of a cached item (a 304 when the browser's copy is not older than the item).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/percent_coding.h"
#include "mime/inet_date.h"
#include "zp/zp_log.h"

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

bool CICHTTP::CacheStep(ZPErr* result) {
    *result = 0;
    if (curOp == opCGI) return false;
    BuildRequestURL();
    std::string key = MakeCacheKey();
    bool modifiedSince = reqHeaders.Find("if-modified-since") != nullptr;
    // Only a request that would log in publicly takes a public page: one that carries a user's
    // credentials is answered under that login, never with what anonymous requests were given.
    bool anonymous = !isUserLogin && !userID[0] && loginDigestKind != 11 && ticketText.empty() && !keyConnection;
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

ZPErr CICHTTP::SendCacheFile(const char* fileName, HTTPObjCacheItem*& item, bool conditional) {
    (void)fileName;
    if (!item) return 1081;
    const char* type = settings.contentType[0] ? settings.contentType : !item->type.empty() ? item->type.c_str()
                                                                                             : "text/html";
    char typeText[129];
    snprintf(typeText, sizeof typeText, "%s", type);
    uint32_t modified = item->dateFlag == 1 ? 0 : item->modDate;
    if (conditional && statusCode != 304 && NotModifiedSince(modified)) statusCode = 304;
    if (statusCode == 304) {
        cachedModTime = modified;
        item = nullptr;
        HTTPSendResponse(kReplyNotModified);
        return fLastStatus;
    }
    uint64_t size = 0;
    const uint8_t* data = HTTPObjectCache::Lock(item, &size);
    if (!data) {
        item = nullptr;
        return 1081;
    }
    if (!statusCode) statusCode = 200;
    ZPErr r = HTTPSendHeaders(HTTPHead(statusCode).Type(typeText).Length(int64_t(size)).Modified(modified));
    if (!r && !isHeadRequest) r = SndBinaryData(data, int64_t(size));
    if (!r) r = SndData(nullptr, 0, 1);
    if (!r && isChunked) r = SndData(nullptr, -1, 1);
    HTTPObjectCache::UnLock(item);
    responseState = 2;
    curOp = opDone;
    return r;
}
