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
#include "resource_internal.h"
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

// The cache keys of a path: the first (the site form when the session's scopes reach a site's,
// else the path; lower-cased), a language's and the default set's (as the path and the language
// list spell them). The walk over the language list: where it stands, and whether the call
// followed the first key's stub.
struct Keys {
    CICHTTP& s;
    Kind kind;
    std::string rest;    // the path after the kind's folder and its slash
    std::string suffix;  // ".gif" for icons sent to old Internet Explorer
    bool site = false;
    int32_t position = 0;
    bool walked = false;

    const char* Folder() const {
        static const char* const kFolders[] = {"icons", "pictures", "sounds"};
        return kFolders[int(kind)];
    }
    std::string SitePart() const {
        const char* set = kind == Kind::kIcon ? s.settings.icons : kind == Kind::kPicture ? s.settings.pictures
                                                                                          : s.settings.sounds;
        return std::string("/") + Folder() + "/" + s.curServerAlias + "|" + s.curLanguage + "|" + set + "|";
    }
    std::string First() const {
        std::string key = (site ? SitePart() + rest : std::string(s.curHTTPPath)) + suffix;
        Lower(&key);
        return key;
    }
    std::string Language(const char* language) const {
        return (site ? SitePart() : std::string("/") + Folder() + "/") + language + "/" + rest + suffix;
    }
    std::string Default() const {
        return (site ? SitePart() : std::string("/") + Folder() + "/") + Folder() + "/" + rest + suffix;
    }
    // The next language of the list (false when none is left).
    bool Next(std::string* language) {
        char code[129];
        if (!s.resources.GetLanguage(position, code, sizeof code)) return false;
        position++;
        *language = code;
        return true;
    }
};

// Records that nothing lies under key: a stub, unless an item is there already.
void MakeStub(CICHTTP& s, const std::string& key) {
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(key.c_str(), nullptr, s.fTask.value);
    if (item && item->IsFilling() && item->FillSize() == 0) HTTPObjectCache::UnLockStub(item, s.fTask.value);
}

// The item under key found, or not: a real one locked into f (true); false for none, a stub or
// one that cannot be locked (flushed). *stub tells a stub.
bool TakeCached(CICHTTP& s, const std::string& key, Found* f, bool* stub, ZPErr* err) {
    *stub = false;
    HTTPObjCacheItem* item = HTTPObjectCache::Find(key.c_str(), err, nullptr, s.fTask.value);
    if (!item) return false;
    if (item->IsStub()) {
        *stub = true;
        return false;
    }
    HTTPLog(5, "SendResource: Found resource '%s' in cache", LogEscapeText(key).c_str());
    f->data = HTTPObjectCache::Lock(item, &f->size);
    if (!f->data) {
        HTTPLog(1, "SendResource: Unable to lock cached resource '%s'", LogEscapeText(key).c_str());
        HTTPObjectCache::FlushItem(item);
        return false;
    }
    f->item = item;
    snprintf(f->type, sizeof f->type, "%s", item->type.c_str());
    f->modified = item->modDate;
    return true;
}

// The cache probe of a single key (the spacer's): locked into f, else f->cache when nothing is
// there.
void ProbeCache(CICHTTP& s, const std::string& key, Found* f) {
    bool stub = false;
    ZPErr err = 0;
    f->key = key;
    if (!TakeCached(s, key, f, &stub, &err)) f->cache = !stub && err == 0;
}

// The probe of a resource path: the first key, and when it is a stub the language keys in the
// list's order, then the default set's. 1081 when even that is a stub (known to be missing).
ZPErr ProbeResource(Keys& k, Found* f) {
    bool stub = false;
    ZPErr err = 0;
    f->key = k.First();
    if (TakeCached(k.s, f->key, f, &stub, &err)) return 0;
    if (stub) {
        HTTPLog(5, "SendResource: Found resource stub '%s' in cache", LogEscapeText(f->key).c_str());
        k.walked = true;
        std::string language;
        bool found = false;
        while (stub && k.Next(&language)) {
            f->key = k.Language(language.c_str());
            found = TakeCached(k.s, f->key, f, &stub, &err);
        }
        if (found) return 0;
        if (stub) {
            f->key = k.Default();
            if (TakeCached(k.s, f->key, f, &stub, &err)) return 0;
            if (stub) return 1081;
        } else if (k.position > 0) {
            k.position--;  // the language of the key in hand
        }
    }
    f->cache = err == 0;
    return 0;
}

// After the language scopes found the resource in package (scope above 0), or did not (0): the
// keys where it is not become stubs, and the key where it is becomes the one it is kept under.
void WalkKeys(Keys& k, int32_t scope, const char* package, Found* f) {
    if (scope == kScopeOverride) {
        f->cache = false;
        return;
    }
    std::string language;
    if (scope > 0) {
        if (!k.walked) {
            MakeStub(k.s, k.First());
            k.walked = true;
            k.position = 0;
        }
        const size_t n = strlen(package);
        while (k.Next(&language)) {
            f->key = k.Language(language.c_str());
            if (n && strncasecmp(language.c_str(), package, n) == 0) return;
            MakeStub(k.s, f->key);
        }
        // No language of the list holds it: no key names where it is.
        f->cache = false;
        return;
    }
    if (k.walked) {
        while (k.Next(&language)) MakeStub(k.s, k.Language(language.c_str()));
        f->key = k.Default();
    }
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

// The icon, picture or sound of the resource set: the language scopes first, the keys walked,
// then the kind's set.
ZPErr LookUp(Keys& k, const char* last, bool gif, bool paged, Found* f) {
    CICHTTP& s = k.s;
    const HTTPResourceSet& set = s.resources;
    char package[81] = {};
    std::string name = last;
    int32_t page = 0;
    auto local = [&]() -> int32_t {
        switch (k.kind) {
            case Kind::kIcon:
                return set.GetLocalResourceImage(last, true, f->format, &f->handle, &f->info, &f->id, &f->substituteID,
                                                 package, sizeof package);
            case Kind::kPicture:
                return set.GetLocalPictureImage(name.c_str(), 0, page, f->format, &f->handle, &f->info, &f->tag, &f->id,
                                                package, sizeof package);
            case Kind::kSound: return set.GetLocalSound(last, &f->handle, &f->id, package, sizeof package);
        }
        return 0;
    };
    auto ofSet = [&]() -> int32_t {
        switch (k.kind) {
            case Kind::kIcon:
                return set.GetIconImage(last, true, f->format, &f->handle, &f->info, &f->id, &f->substituteID);
            case Kind::kPicture:
                return set.GetPictureImage(name.c_str(), 0, page, f->format, &f->handle, &f->info, &f->tag, &f->id);
            case Kind::kSound: return set.GetSound(last, &f->handle, &f->id);
        }
        return 0;
    };
    switch (k.kind) {
        case Kind::kIcon:
            f->format = gif ? kFormatGIFRunLength : kFormatPNG;
            f->tag = ZPMakeFourCC("cicn");
            snprintf(f->type, sizeof f->type, gif ? "image/gif" : "image/png");
            break;
        case Kind::kPicture: {
            const char* dot = strrchr(last, '.');
            const bool png = dot && strcasecmp(dot, ".png") == 0;
            if (dot && dot != last) name.assign(last, size_t(dot - last));
            if (name.size() > kIconNameMax) return 400;
            page = s.pURLArgs && s.pURLArgs->GetValue("Page") ? atoi(s.pURLArgs->GetValue("Page")) : 0;
            f->format = png ? kFormatPNG : kFormatGIFRunLength;
            snprintf(f->type, sizeof f->type, png ? "image/png" : "image/gif");
            break;
        }
        case Kind::kSound:
            f->tag = ZPMakeFourCC("snd ");
            snprintf(f->type, sizeof f->type, "audio/wav");
            break;
    }
    int32_t scope = local();
    if (!paged && f->cache) WalkKeys(k, scope, package, f);
    if (scope == 0) scope = ofSet();
    if (scope == 0) return 1081;
    if (scope < 0 || !f->handle) return 7999;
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
    return SendResourceBody(s, f->type, f->data, size, f->modified);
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

ZPErr SendResourceBody(CICHTTP& s, const char* type, const void* data, int64_t size, uint32_t modified) {
    if (!s.statusCode) s.statusCode = 200;
    ZPErr r = s.HTTPSendHeaders(HTTPHead(s.statusCode).Type(type).Length(size).Modified(modified).Expires(kResourceExpiry));
    if (!r && s.statusCode != 301 && s.statusCode != 302 && !s.isHeadRequest && size > 0)
        r = s.isChunked ? s.SendBodyInPieces(data, size) : s.SndBinaryData(data, size);
    if (!r) r = s.SndData(nullptr, 0, 1);
    if (!r && s.isChunked) r = s.SndData(nullptr, -1, 1);
    s.responseState = 2;
    s.curOp = opDone;
    return r;
}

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
            ProbeCache(*this, key, &f);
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
        Keys keys{*this, kind, rest, gif ? ".gif" : ""};
        keys.site = resources.InSiteScope(kSelectAll);
        const char* page = kind == Kind::kPicture && pURLArgs ? pURLArgs->GetValue("Page") : nullptr;
        const bool paged = page && atoi(page) != 0;
        if (caching && !paged && (preLogin || !resources.HasOverride())) r = ProbeResource(keys, &f);
        if (r) return r;
        if (!f.item) {
            if (preLogin) return 1081;
            r = LookUp(keys, last, gif, paged, &f);
            if (r == 400) {
                HTTPSendResponse(400, kMsgBadRequest, nullptr, 0, nullptr, true);
                return -1;
            }
        }
    }
    if (r) return r;
    r = SendAnswer(*this, &f);
    if (r == 0) KeepInCache(*this, &f);
    // An item that could not be sent from leaves the cache once unlocked.
    if (r && f.item) {
        HTTPObjCacheItem* held = f.item;
        HTTPObjectCache::FlushItem(f.item);  // marked: it goes with its last lock
        HTTPObjectCache::UnLock(held);
    }
    return r;
}
