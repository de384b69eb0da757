// Icon references and the images made of icons: the reference grammar, the walk that finds an
// icon (with its substitutes) in the scopes of a session's resource set, and the decoding,
// scaling, compositing and encoding of the icon, each run on a worker thread while the
// connection's task waits.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "http/http_resources.h"
#include "http/resources/resource_media.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_rez.h"
#include "zp/zp_worker.h"

namespace {

constexpr uint32_t kIconPNG = ZPMakeFourCC("PNGi"), kIconColour = ZPMakeFourCC("cicn");

// The substitute icon of a category letter (the "x" categories take the next letter too): its id
// and the characters it takes, 0 when the text holds no category here.
int32_t ReadCategory(const char* p, int32_t* id) {
    switch (*p) {
        case 'c': *id = 8; return 1;
        case 'd': *id = 17044; return 1;
        case 'f': *id = 26093; return 1;
        case 'h': *id = 9274; return 1;
        case 'k': *id = 6; return 1;
        case 'l': *id = 2004; return 1;
        case 'm': *id = 23032; return 1;
        case 'r': *id = 7014; return 1;
        case 't': *id = 7004; return 1;
        case 'u': *id = 17044; return 1;
        case 'x':
            if (p[1] >= 'a' && p[1] <= 'z') {
                *id = 9163 + p[1];
                return 2;
            }
            if (p[1] >= 'A' && p[1] <= 'Z') {
                *id = 9221 + p[1];
                return 2;
            }
            return 0;
        default: return 0;
    }
}

bool AllDigits(const char* p, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; i++)
        if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

}  // namespace

bool ParseIconReference(const char* text, IconReference* out) {
    *out = IconReference{};
    if (!text || !*text || strlen(text) > kIconReferenceMax) return false;
    const char* p = text;
    if (*p == 'b' || *p == 'g') out->look = *p++;
    switch (*p) {
        case 's':
        case '-':
            out->small = true;
            out->size = 16;
            p++;
            break;
        case 'i': out->size = 24; p++; break;
        case 'd': out->size = 32; p++; break;
        case 'a': {
            p++;
            int32_t n = 0;
            int digits = 0;
            while (isdigit(static_cast<unsigned char>(*p))) {
                if (++digits > 6) return false;
                n = n * 10 + (*p++ - '0');
            }
            if (*p == '_') p++;
            out->size = n < 1 ? 16 : std::min(n, kIconSideMax);
            break;
        }
        default: break;
    }
    int32_t category = 0;
    if (int32_t taken = ReadCategory(p, &category)) {
        out->category = category;
        p += taken;
    }
    if (*p == '$') {
        size_t n = strlen(p + 1);
        if (n == 0 || n > kIconNameMax) return false;
        out->named = true;
        memcpy(out->name, p + 1, n);
        out->name[n] = 0;
        return true;
    }
    int32_t id = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        id = id * 10 + (*p++ - '0');
        if (id > 32767) return false;
    }
    // What follows the digits names nothing more (an extension, say).
    out->id = id;
    return true;
}

bool IsCompositeIconReference(const char* text) { return text && strchr(text, ','); }

bool SplitCompositeIconReference(const char* text, CompositeIconReference* out) {
    *out = CompositeIconReference{};
    if (!IsCompositeIconReference(text)) return false;
    const char* parts[4] = {};
    size_t lengths[4] = {};
    int count = 0;
    for (const char* p = text;;) {
        if (count == 4) return false;
        const char* comma = strchr(p, ',');
        parts[count] = p;
        lengths[count] = comma ? size_t(comma - p) : strlen(p);
        count++;
        if (!comma) break;
        p = comma + 1;
    }
    for (int i = 0; i < 2; i++)
        if (lengths[i] == 0 || lengths[i] > kIconReferenceMax) return false;
    out->base.assign(parts[0], lengths[0]);
    out->overlay.assign(parts[1], lengths[1]);
    int32_t* offsets[2] = {&out->x, &out->y};
    for (int i = 2; i < count; i++) {
        if (!AllDigits(parts[i], lengths[i]) || lengths[i] > 4) return false;
        *offsets[i - 2] = atoi(std::string(parts[i], lengths[i]).c_str());
    }
    return true;
}

namespace {

// A 32-bit image with 8 bits of alpha: palette images are widened, a transparent colour becomes
// alpha 0.
bool ToAlphaBitmap(CDIBitmap* b) {
    if (b->iType != kDIBDirect && !b->ConvertTo(kDIBDirect)) return false;
    if (b->iAlphaBits != 8) {
        if (b->iTransparent >= 0 || b->rgbTransparent[3]) {
            b->MakeAlpha();
        } else {
            for (int32_t y = 0; y < b->iHeight; y++) {
                uint8_t* p = b->GetRow(y);
                for (int32_t x = 0; x < b->iWidth; x++) p[4 * x + 3] = 255;
            }
            b->iAlphaBits = 8;
        }
    }
    b->iTransparent = -1;
    return true;
}

bool ResizeTo(CDIBitmap* b, int32_t width, int32_t height) {
    if (ToAlphaBitmap(b)) {
        CDIBitmap target;
        if (target.Create(width, height, kDIBDirect) && b->Resample(&target)) {
            b->TakePixels(target);
            return true;
        }
    }
    return b->Scale(width, height, false);
}

}  // namespace

bool IconToBitmap(const void* data, uint64_t size, int32_t format, const IconReference& reference, CDIBitmap* bitmap) {
    if (LoadImageData(data, size, format, 0, bitmap, 1) != 0 || !bitmap->pPixels) {
        bitmap->FreePixels();
        return false;
    }
    const int32_t side = reference.size;
    if (side > 0) {
        bool scale = reference.small ? (bitmap->iWidth > 16 || bitmap->iHeight > 16)
                                     : (bitmap->iWidth != side && bitmap->iHeight != side);
        if (scale) ResizeTo(bitmap, side, side);
    }
    if (reference.look == 'b') {
        bitmap->Clear();
        bitmap->iTransparent = 0;
    } else if (reference.look == 'g') {
        bitmap->ScaleLevels(0.8f, 0.8f, 0.8f, 1.0f);
        bitmap->MakeGrey();
    }
    return true;
}

bool CompositeIcons(CDIBitmap* base, CDIBitmap* overlay, int32_t x, int32_t y) {
    if (!base->pPixels || !overlay->pPixels || !ToAlphaBitmap(base) || !ToAlphaBitmap(overlay)) return false;
    if (overlay->iWidth > base->iWidth || overlay->iHeight > base->iHeight) {
        if (!ResizeTo(overlay, base->iWidth, base->iHeight) || !ToAlphaBitmap(overlay)) return false;
        x = y = 0;
    }
    // "Source over" per pixel, the part of the overlay inside the base only.
    for (int32_t row = 0; row < overlay->iHeight && y + row < base->iHeight; row++) {
        if (y + row < 0) continue;
        const uint8_t* s = overlay->GetRow(row);
        uint8_t* d = base->GetRow(y + row);
        for (int32_t col = 0; col < overlay->iWidth && x + col < base->iWidth; col++) {
            if (x + col < 0) continue;
            const uint8_t* sp = s + 4 * col;
            uint8_t* dp = d + 4 * (x + col);
            const uint32_t sa = sp[3], da = dp[3];
            const uint32_t outA = sa + da * (255 - sa) / 255;
            for (int c = 0; c < 3; c++) {
                uint32_t v = outA ? (sp[c] * sa + dp[c] * da * (255 - sa) / 255) / outA : 0;
                dp[c] = uint8_t(std::min<uint32_t>(v, 255));
            }
            dp[3] = uint8_t(outA);
        }
    }
    return true;
}

ZPHandle EncodeIconImage(CDIBitmap* bitmap, int32_t format) {
    if (!bitmap->pPixels) return 0;
    if (format == 0) format = kFormatPNG;
    if (format == kFormatGIF || format == kFormatGIFRunLength) {
        if (bitmap->iType == kDIBDirect) {
            if (bitmap->iAlphaBits != 8) ToAlphaBitmap(bitmap);
            if (!bitmap->Quantize()) return 0;
        }
    }
    uint64_t out = 0;
    if (bitmap->SaveAs(&out, format, 0) != 0) return 0;
    return out;
}

namespace {

// The work items of the icon routines.
struct IconWork : ZPWorkItem {
    const void* data = nullptr;
    uint64_t size = 0;
    int32_t format = 0;
    const IconReference* reference = nullptr;
    CDIBitmap* bitmap = nullptr;
    CDIBitmap* overlay = nullptr;
    int32_t x = 0, y = 0;
    ZPHandle encoded = 0;
    bool done = false;
};

int64_t DecodeWork(ZPWorkItem* w) {
    auto* k = static_cast<IconWork*>(w);
    try {
        k->done = IconToBitmap(k->data, k->size, k->format, *k->reference, k->bitmap);
    } catch (...) {
        return 7003;
    }
    return 0;
}

int64_t CompositeWork(ZPWorkItem* w) {
    auto* k = static_cast<IconWork*>(w);
    try {
        k->done = CompositeIcons(k->bitmap, k->overlay, k->x, k->y);
    } catch (...) {
        return 7003;
    }
    return 0;
}

int64_t EncodeWork(ZPWorkItem* w) {
    auto* k = static_cast<IconWork*>(w);
    try {
        k->encoded = EncodeIconImage(k->bitmap, k->format);
    } catch (...) {
        if (k->encoded) ZPDisposeHandle(k->encoded);
        k->encoded = 0;
        return 7003;
    }
    return 0;
}

// One walk for an icon: the reference, whether substitutes are tried, the bitmap it fills and
// where the ids and the package go.
struct IconWalk {
    const char* text;
    IconReference reference;
    bool substitutes = false;
    CDIBitmap* bitmap = nullptr;
    int32_t id = 0, substituteID = 0;
    std::string package;
};

// The data of one attempt in file: by name ('PNGi', then 'cicn'), else by number (the small
// variant under -id first). *tried gets the id that was found.
ZPHandle LoadAttempt(CResFile* file, const IconReference& r, bool byName, int32_t id, int32_t* format, int32_t* tried) {
    const uint32_t types[2] = {kIconPNG, kIconColour};
    const int32_t formats[2] = {kFormatPNG, kFormatColorIcon};
    if (byName) {
        unsigned char counted[kIconNameMax + 2];
        size_t n = strlen(r.name);
        counted[0] = uint8_t(n);
        memcpy(counted + 1, r.name, n);
        for (int t = 0; t < 2; t++) {
            int16_t found = 0;
            if (file->GetResourceID(types[t], counted, &found) != 0) continue;
            if (ZPHandle h = file->GetResourceCopy(types[t], found)) {
                *format = formats[t];
                *tried = found;
                return h;
            }
        }
        return 0;
    }
    int32_t ids[2] = {r.small ? -id : id, id};
    for (int pass = r.small && id != 0 ? 0 : 1; pass < 2; pass++)
        for (int t = 0; t < 2; t++) {
            if (ids[pass] < -32768 || ids[pass] > 32767) continue;
            if (file->GetResourceSize(types[t], int16_t(ids[pass])) < 0) continue;
            if (ZPHandle h = file->GetResourceCopy(types[t], int16_t(ids[pass]))) {
                *format = formats[t];
                *tried = ids[pass];
                return h;
            }
        }
    return 0;
}

// The icon in one resource file, with the substitutes' sequence when the walk allows them.
int32_t LoadIconResource(CResFile* file, void* context, int32_t, const char* package) {
    auto* w = static_cast<IconWalk*>(context);
    if (!file) return 0;
    const IconReference& r = w->reference;
    int32_t id = r.named ? 0 : r.id;
    int32_t substitute = kLastSubstituteIcon;
    if (!r.named) {
        if (id == 0 && r.category) id = r.category;
        else if (r.category) substitute = r.category;
    }
    bool byName = r.named;
    for (int attempt = 0;; attempt++) {
        int32_t format = 0, tried = 0;
        ZPHandle h = LoadAttempt(file, r, byName, id, &format, &tried);
        if (h) {
            IconWork k;
            k.Init(1, 0);
            k.data = ZPLockHandle(h);
            k.size = ZPGetHandleSize64(h);
            k.format = format;
            k.reference = &r;
            k.bitmap = w->bitmap;
            int64_t result = k.Run(DecodeWork);
            ZPUnlockHandle(h);
            ZPDisposeHandle(h);
            if (result == 7003) {
                ModuleLog(kLogHTTP, 0, "Exception caught in IconToBitmap: '%s'", LogEscapeText(w->text).c_str());
                w->bitmap->FreePixels();
                return 0;
            }
            (attempt == 0 ? w->id : w->substituteID) = tried;
            w->package = package ? package : "";
            return 1;
        }
        if (!w->substitutes) return 0;
        byName = false;
        if (id != substitute) {
            id = substitute;
            substitute = kLastSubstituteIcon;
        } else if (id == kLastSubstituteIcon) {
            return 0;
        } else {
            id = substitute = kLastSubstituteIcon;
        }
    }
}

// The walk of one plain reference: without substitutes first, then with them when allowed.
int32_t WalkForIcon(const HTTPResourceSet& set, int32_t selector, IconWalk* w, bool substitutes) {
    w->substitutes = false;
    int32_t scope = set.WalkScopes(selector, LoadIconResource, w);
    if (scope <= 0 && substitutes) {
        w->substitutes = true;
        scope = set.WalkScopes(selector, LoadIconResource, w);
    }
    return scope;
}

void CopyPackage(const std::string& package, char* out, size_t size) {
    if (out && size) snprintf(out, size, "%s", package.c_str());
}

}  // namespace

int32_t HTTPResourceSet::FindIcon(const char* reference, int32_t selector, bool substitutes, int32_t format,
                                  ZPHandle* image, ImageInfo* info, int32_t* id, int32_t* substituteID, char* package,
                                  size_t packageSize) const {
    if (info) *info = ImageInfo{};
    if (id) *id = 0;
    if (substituteID) *substituteID = 0;
    if (image) *image = 0;
    CopyPackage("", package, packageSize);
    if (!reference || !*reference) return -1;
    CDIBitmap bitmap;
    IconWalk base;
    base.text = reference;
    base.bitmap = &bitmap;
    int32_t scope = 0;
    if (!IsCompositeIconReference(reference)) {
        if (!ParseIconReference(reference, &base.reference)) return -1;
        scope = WalkForIcon(*this, selector, &base, substitutes);
    } else {
        CompositeIconReference parts;
        IconReference overlayReference;
        if (!SplitCompositeIconReference(reference, &parts) ||
            !ParseIconReference(parts.base.c_str(), &base.reference) ||
            !ParseIconReference(parts.overlay.c_str(), &overlayReference))
            return -1;
        scope = WalkForIcon(*this, selector, &base, substitutes);
        if (scope > 0) {
            CDIBitmap overlayBitmap;
            IconWalk overlay;
            overlay.text = reference;
            overlay.bitmap = &overlayBitmap;
            overlay.reference = overlayReference;
            int32_t overlayScope = WalkForIcon(*this, selector, &overlay, false);
            if (overlayScope > 0) {
                IconWork k;
                k.Init(1, 0);
                k.bitmap = &bitmap;
                k.overlay = &overlayBitmap;
                k.x = parts.x;
                k.y = parts.y;
                if (k.Run(CompositeWork) == 7003 || !k.done) {
                    if (k.result == 7003)
                        ModuleLog(kLogHTTP, 0, "Exception caught in CompositeIcons: '%s'", LogEscapeText(reference).c_str());
                    return -1;
                }
                scope = std::max(scope, overlayScope);
            }
        }
    }
    if (scope <= 0) return scope;
    if (id) *id = base.id;
    if (substituteID) *substituteID = base.substituteID;
    CopyPackage(base.package, package, packageSize);
    if (info) {
        info->iWidth = bitmap.iWidth;
        info->iHeight = bitmap.iHeight;
        info->iColors = bitmap.iType == kDIBDirect ? 0 : bitmap.iNumColors;
    }
    if (image) {
        IconWork k;
        k.Init(1, 0);
        k.bitmap = &bitmap;
        k.format = format;
        if (k.Run(EncodeWork) == 7003)
            ModuleLog(kLogHTTP, 0, "Exception caught in EncodeIconImage: '%s'", LogEscapeText(reference).c_str());
        if (!k.encoded) return -1;
        *image = k.encoded;
    }
    return scope;
}

int32_t HTTPResourceSet::GetIcon(const char* reference, bool substitutes, ImageInfo* info, int32_t* id,
                                 int32_t* substituteID) const {
    return FindIcon(reference, kSelectIcons, substitutes, 0, nullptr, info, id, substituteID, nullptr, 0);
}

int32_t HTTPResourceSet::GetIconImage(const char* reference, bool substitutes, int32_t format, ZPHandle* image,
                                      ImageInfo* info, int32_t* id, int32_t* substituteID) const {
    return FindIcon(reference, kSelectIcons, substitutes, format, image, info, id, substituteID, nullptr, 0);
}

int32_t HTTPResourceSet::GetLocalResourceImage(const char* reference, bool substitutes, int32_t format, ZPHandle* image,
                                               ImageInfo* info, int32_t* id, int32_t* substituteID, char* package,
                                               size_t packageSize) const {
    return FindIcon(reference, kSelectLanguages, substitutes, format, image, info, id, substituteID, package,
                    packageSize);
}
