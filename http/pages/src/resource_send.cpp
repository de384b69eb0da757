// /Icons, /Pictures and /Sounds: the built-in clear pixel, the transparent spacer, and the icons,
// pictures and sounds of the session's resource set, from the object cache when an earlier
// request kept them, with byte ranges and "If-Modified-Since".
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/pages/resource_pages.h"
#include "http/request_utils.h"
#include "http/resources/resource_media.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "zp/zp_log.h"
#include "zp/zp_worker.h"

namespace {

enum class Kind { kIcon, kPicture, kSound };

// What one call found and is about to send.
struct Found {
    ZPHandle handle = 0;                    // data from a lookup or the spacer (owned)
    HTTPObjCacheItem* item = nullptr;       // a cached item locked for sending
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    char type[129] = {};
    uint32_t modified = 0;
    int32_t format = 0;
    ImageInfo info{};
    uint32_t tag = 0;
    int32_t id = 0, substituteID = 0;
    bool cache = false;                     // keep what was made under key
    std::string key;
    ~Found() {
        if (item) HTTPObjectCache::UnLock(item);
        if (handle) ZPDisposeHandle(handle);
    }
};

void Lower(std::string* s) {
    for (char& c : *s) c = char(tolower(static_cast<unsigned char>(c)));
}

// Old Internet Explorer (6 and older) gets GIF in place of PNG.
bool OldExplorer(CICHTTP& s) {
    char name[64] = {}, version[64] = {};
    ParseUserAgent(s, name, sizeof name, version, sizeof version, nullptr, 0);
    return strcmp(name, "MSIE") == 0 && atoi(version) <= 6;
}

// The first cache key of the path (before lower-casing): the site form when the session's
// scopes reach a site's, else the path.
std::string FirstKey(CICHTTP& s, Kind kind, const char* rest, const char* suffix) {
    static const char* const kFolders[] = {"icons", "pictures", "sounds"};
    const char* set = kind == Kind::kIcon ? s.settings.icons : kind == Kind::kPicture ? s.settings.pictures : s.settings.sounds;
    std::string key;
    if (s.resources.InSiteScope(kSelectAll)) {
        key = std::string("/") + kFolders[int(kind)] + "/" + s.curServerAlias + "|" + s.curLanguage + "|" + set + "|" + rest;
    } else {
        key = s.curHTTPPath;
    }
    key += suffix;
    Lower(&key);
    return key;
}

// A cached answer under key: locked into f. A stub, or an item that cannot be locked, is none.
void ProbeCache(const std::string& key, Found* f, CICHTTP& s) {
    ZPErr err = 0;
    HTTPObjCacheItem* item = HTTPObjectCache::Find(key.c_str(), &err, nullptr, s.fTask.value);
    f->key = key;
    if (item && !item->IsStub()) {
        HTTPLog(5, "SendResource: Found resource '%s' in cache", LogEscapeText(key).c_str());
        f->data = HTTPObjectCache::Lock(item, &f->size);
        if (f->data) {
            f->item = item;
            snprintf(f->type, sizeof f->type, "%s", item->type.c_str());
            f->modified = item->modDate;
            return;
        }
        HTTPLog(1, "SendResource: Unable to lock cached resource '%s'", LogEscapeText(key).c_str());
        HTTPObjectCache::FlushItem(item);
    }
    f->cache = !item && err == 0;
}

// The spacer drawn on a worker thread.
struct SpacerWork : ZPWorkItem {
    int32_t width = 0, height = 0, outWidth = 0, outHeight = 0, colours = 0;
    ZPHandle out = 0;
    int32_t status = 0;
};

int64_t SpacerProc(ZPWorkItem* w) {
    auto* k = static_cast<SpacerWork*>(w);
    try {
        k->status = MakeTransparentSpacer(k->width, k->height, &k->out, &k->outWidth, &k->outHeight, &k->colours);
    } catch (...) {
        if (k->out) ZPDisposeHandle(k->out);
        k->out = 0;
        return 7003;
    }
    return 0;
}

ZPErr MakeSpacer(const char* text, Found* f) {
    int32_t width = 1, height = 1;
    ParseSpacerSize(text, &width, &height);
    SpacerWork k;
    k.Init(1, 0);
    k.width = width;
    k.height = height;
    if (k.Run(SpacerProc) == 7003) {
        HTTPLog(0, "SendResource: Exception caught generating transparent spacer");
        return 7003;
    }
    if (k.status || !k.out) return k.status ? k.status : 1002;
    f->handle = k.out;
    snprintf(f->type, sizeof f->type, "image/gif");
    f->format = kFormatGIFRunLength;
    f->tag = ZPMakeFourCC("spcr");
    f->id = -1;
    f->modified = kGeneratedImageDate;
    f->info = ImageInfo{k.outWidth, k.outHeight, k.colours, 0};
    return 0;
}

// The icon, picture or sound of the resource set: the language scopes first, then the kind's set.
ZPErr LookUp(CICHTTP& s, Kind kind, const char* last, bool gif, Found* f) {
    const HTTPResourceSet& set = s.resources;
    int32_t scope = 0;
    char package[81] = {};
    switch (kind) {
        case Kind::kIcon: {
            int32_t format = gif ? kFormatGIFRunLength : kFormatPNG;
            scope = set.GetLocalResourceImage(last, true, format, &f->handle, &f->info, &f->id, &f->substituteID,
                                              package, sizeof package);
            if (scope == 0) scope = set.GetIconImage(last, true, format, &f->handle, &f->info, &f->id, &f->substituteID);
            f->format = format;
            f->tag = ZPMakeFourCC("cicn");
            snprintf(f->type, sizeof f->type, gif ? "image/gif" : "image/png");
            break;
        }
        case Kind::kPicture: {
            const char* dot = strrchr(last, '.');
            bool png = dot && strcasecmp(dot, ".png") == 0;
            std::string name = dot && dot != last ? std::string(last, size_t(dot - last)) : std::string(last);
            if (name.size() > kIconNameMax + 1) return 400;
            int32_t page = s.pURLArgs && s.pURLArgs->GetValue("Page") ? atoi(s.pURLArgs->GetValue("Page")) : 0;
            f->format = png ? kFormatPNG : kFormatGIFRunLength;
            scope = set.GetLocalPictureImage(name.c_str(), 0, page, f->format, &f->handle, &f->info, &f->tag, &f->id,
                                             package, sizeof package);
            if (scope == 0) scope = set.GetPictureImage(name.c_str(), 0, page, f->format, &f->handle, &f->info, &f->tag, &f->id);
            snprintf(f->type, sizeof f->type, png ? "image/png" : "image/gif");
            break;
        }
        case Kind::kSound:
            scope = set.GetLocalSound(last, &f->handle, &f->id, package, sizeof package);
            if (scope == 0) scope = set.GetSound(last, &f->handle, &f->id);
            f->tag = ZPMakeFourCC("snd ");
            snprintf(f->type, sizeof f->type, "audio/wav");
            break;
    }
    if (scope == 0) return 1081;
    if (scope < 0 || !f->handle) return 7999;
    // Found in a language's package (or the session's own): the first key, which names no
    // language, would hand it to clients of other languages, so it is not kept.
    if (package[0] || scope == kScopeOverride) f->cache = false;
    return 0;
}

// The cache keeps what was made (when nothing under the key has appeared meanwhile).
void KeepInCache(CICHTTP& s, Found* f) {
    if (!f->cache || !f->handle || f->key.empty()) return;
    ZPErr err = 0;
    if (HTTPObjectCache::Find(f->key.c_str(), &err, f->type, s.fTask.value) || err) return;
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(f->key.c_str(), f->type, s.fTask.value);
    if (!item || !item->IsFilling()) return;
    item->modDate = f->modified;
    item->graphicsFormat = f->format;
    item->graphicsInfo[0] = uint32_t(f->info.iWidth);
    item->graphicsInfo[1] = uint32_t(f->info.iHeight);
    item->graphicsInfo[2] = uint32_t(f->info.iColors);
    item->graphicsInfo[3] = uint32_t(f->info.iPages);
    item->resType = f->tag;
    item->resID = f->id;
    item->resID2 = f->substituteID;
    const void* bytes = ZPLockHandle(f->handle);
    bool added = HTTPObjectCache::AddData(item, bytes, size_t(ZPGetHandleSize64(f->handle)), s.fTask.value);
    ZPUnlockHandle(f->handle);
    if (!added) {
        item->EndFilling(s.fTask.value);
        HTTPObjectCache::FlushItem(item);
    }
}

// The answer: 416 for a range past the data, 304 for a browser copy that is current, else the
// bytes (the range of them).
ZPErr SendFound(CICHTTP& s, Found* f) {
    const int64_t size = int64_t(f->size);
    if (s.rangeActive) {
        if (s.rangeFirst < 0) {
            s.rangeFirst = std::max<int64_t>(0, size - s.rangeLast);
            s.rangeLast = size - 1;
        } else if (s.rangeFirst >= size) {
            s.HTTPSendResponse(416, kMsgResourceRange, s.curHTTPPath, 0, nullptr, true);
            return -1;
        }
        if (s.rangeLast < 0 || s.rangeLast >= size) s.rangeLast = size - 1;
    } else if (f->modified && s.NotModifiedSince(f->modified)) {
        s.statusCode = 304;
        ZPErr r = s.HTTPSendHeaders(HTTPHead(304).Type(f->type).Length(0).Modified(f->modified).Expires(kResourceExpiry));
        if (!r) r = s.SndData(nullptr, 0, 1);
        s.responseState = 2;
        s.curOp = opDone;
        return r;
    }
    if (!s.statusCode) s.statusCode = 200;
    ZPErr r = s.HTTPSendHeaders(
        HTTPHead(s.statusCode).Type(f->type).Length(size).Modified(f->modified).Expires(kResourceExpiry));
    if (!r && s.statusCode != 301 && s.statusCode != 302 && !s.isHeadRequest && size > 0)
        r = s.isChunked ? s.SendBodyInPieces(f->data, size) : s.SndBinaryData(f->data, size);
    if (!r) r = s.SndData(nullptr, 0, 1);
    if (!r && s.isChunked) r = s.SndData(nullptr, -1, 1);
    s.responseState = 2;
    s.curOp = opDone;
    return r;
}

ZPErr SendAnswer(CICHTTP& s, Found* f) {
    if (!f->handle) return SendFound(s, f);
    f->data = static_cast<const uint8_t*>(ZPLockHandle(f->handle));
    f->size = ZPGetHandleSize64(f->handle);
    if (!f->data) return 1002;
    ZPErr r = SendFound(s, f);
    ZPUnlockHandle(f->handle);
    f->data = nullptr;
    return r;
}

}  // namespace

ZPErr CICHTTP::SendResource(int32_t preLogin) {
    Note(curOp, curStep, "Sending Resource");
    CURLParser* u = pURLParser.get();
    if (!u || u->SegmentCount() < 2) return 1081;
    const char* first = u->Segment(0);
    Kind kind;
    if (strcasecmp(first, "Icons") == 0) kind = Kind::kIcon;
    else if (strcasecmp(first, "Pictures") == 0) kind = Kind::kPicture;
    else if (strcasecmp(first, "Sounds") == 0) kind = Kind::kSound;
    else return 1081;
    const char* second = u->Segment(1);
    const char* last = u->LastSegment();
    if (!second || !*second || !last || !*last) return 1081;
    // The text after "/Icons/" (or the other kinds' folders) of the path.
    const char* rest = curHTTPPath + 1 + strlen(first);
    if (*rest == '/') rest++;
    Found f;
    f.modified = ServerClockCallback();
    const bool caching = !HTTPCachingDisabled();
    ZPErr r = 0;
    if (kind == Kind::kIcon && strcmp(second, "0") == 0) {
        f.data = kHTTPTouchImage;
        f.size = sizeof kHTTPTouchImage;
        snprintf(f.type, sizeof f.type, "image/gif");
        return SendAnswer(*this, &f);
    }
    if (kind == Kind::kIcon && strncasecmp(second, "spacer", 6) == 0) {
        if (caching) {
            std::string key = std::string("/icons/") + second;
            Lower(&key);
            ProbeCache(key, &f, *this);
        }
        if (!f.item) r = MakeSpacer(second + 6, &f);
    } else {
        const bool gif = kind == Kind::kIcon && OldExplorer(*this);
        if (kind == Kind::kIcon) {
            // The reference is read before anything is looked up: one the grammar refuses is the
            // client's mistake.
            IconReference one;
            CompositeIconReference parts;
            bool valid = IsCompositeIconReference(last) ? SplitCompositeIconReference(last, &parts) &&
                                                              ParseIconReference(parts.base.c_str(), &one) &&
                                                              ParseIconReference(parts.overlay.c_str(), &one)
                                                        : ParseIconReference(last, &one);
            if (!valid) {
                HTTPSendResponse(400, kMsgBadRequest, nullptr, 0, nullptr, true);
                return -1;
            }
        }
        const char* page = kind == Kind::kPicture && pURLArgs ? pURLArgs->GetValue("Page") : nullptr;
        const bool paged = page && atoi(page) != 0;
        if (caching && !paged && (preLogin || !resources.HasOverride()))
            ProbeCache(FirstKey(*this, kind, rest, gif ? ".gif" : ""), &f, *this);
        if (!f.item) {
            if (preLogin) return 1081;
            r = LookUp(*this, kind, last, gif, &f);
            if (r == 400) {
                HTTPSendResponse(400, kMsgBadRequest, nullptr, 0, nullptr, true);
                return -1;
            }
        }
    }
    if (r) return r;
    r = SendAnswer(*this, &f);
    if (r == 0) KeepInCache(*this, &f);
    if (r && f.item) HTTPObjectCache::FlushItem(f.item);
    return r;
}
