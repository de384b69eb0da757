// Image conversion: the URL arguments applied to a picture on a worker thread, and the session's
// conversion service that file downloads and pictures of fields share.
#include "http/pages/image_convert.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/url_parser.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "zp/zp_mem.h"
#include "zp/zp_log.h"
#include "zp/zp_worker.h"

namespace {

bool BeginsWith(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

int32_t ArgNumber(const char* value) { return int32_t(strtol(value, nullptr, 10)); }

// Resize states of the argument walk.
enum { kResizeNone = 0, kResizePlain = 1, kResizeAA = 2, kLimitPlain = 3, kLimitAA = 4 };

// Two bitmaps, the current one and the spare that cuts and anti-aliased resizes write into.
struct ConvertBitmaps {
    CDIBitmap a, b;
    CDIBitmap* cur = &a;
    CDIBitmap* spare = &b;
    void Swap() {
        std::swap(cur, spare);
        spare->FreePixels();
    }
};

// The pending size: W x H, or S percent.
struct SizeAsk {
    int64_t w = 0, h = 0, s = 0;
    int32_t state = kResizeNone;
};

// A size pair ("Height" then "Width", "MaxWidth" then "MaxHeight"...): the first argument's value,
// and the second's when the next argument is its partner with a value (that argument is taken).
void TakePair(const CURLArgList* args, int32_t* i, const char* partner, int64_t* first, int64_t* second) {
    *first = ArgNumber(args->Nth(*i)->value);
    *second = 0;
    const URLArg* next = args->Nth(*i + 1);
    if (next && next->name && next->value && BeginsWith(next->name, partner)) {
        *second = ArgNumber(next->value);
        (*i)++;
    }
}

// Reads one size argument into the ask; false when the name is none of them.
bool ReadSizeArgument(const CURLArgList* args, int32_t* i, SizeAsk* ask) {
    const char* name = args->Nth(*i)->name;
    if (BeginsWith(name, "MaxHeight") || BeginsWith(name, "MaxWidth")) {
        const bool height = BeginsWith(name, "MaxHeight");
        const bool aa = strcasecmp(name, height ? "MaxHeightAA" : "MaxWidthAA") == 0;
        if (height) TakePair(args, i, "MaxWidth", &ask->h, &ask->w);
        else TakePair(args, i, "MaxHeight", &ask->w, &ask->h);
        ask->s = 0;
        ask->state = aa ? kLimitAA : kLimitPlain;
        return true;
    }
    if (BeginsWith(name, "Height") || BeginsWith(name, "Width")) {
        const bool height = BeginsWith(name, "Height");
        const bool aa = strcasecmp(name, height ? "HeightAA" : "WidthAA") == 0;
        if (height) TakePair(args, i, "Width", &ask->h, &ask->w);
        else TakePair(args, i, "Height", &ask->w, &ask->h);
        ask->s = 0;
        ask->state = aa ? kResizeAA : kResizePlain;
        return true;
    }
    if (BeginsWith(name, "Scale")) {
        ask->s = ArgNumber(args->Nth(*i)->value);
        ask->w = ask->h = 0;
        ask->state = strcasecmp(name, "ScaleAA") == 0 ? kResizeAA : kResizePlain;
        return true;
    }
    return false;
}

// The pending resize carried out on the current bitmap.
int32_t ApplyResize(ConvertBitmaps* b, SizeAsk* ask) {
    if (ask->state == kResizeNone || (!ask->w && !ask->h && !ask->s)) return 0;
    const int64_t width = std::max<int32_t>(b->cur->iWidth, 1), height = std::max<int32_t>(b->cur->iHeight, 1);
    int64_t w = ask->w, h = ask->h;
    bool derived = false;
    if (!(w && h && !ask->s)) {
        if (ask->s) {
            w = width * ask->s / 100;
            h = height * ask->s / 100;
        } else if (!w) {
            w = h * width / height;
        } else {
            h = w * height / width;
        }
        derived = true;
    }
    int32_t state = ask->state;
    *ask = SizeAsk{};
    if (state == kLimitPlain || state == kLimitAA) {
        if (w > width || h > height) return 0;  // within the limits already
        state = state == kLimitPlain ? kResizePlain : kResizeAA;
    } else if (w > kImageArgumentSideMax || h > kImageArgumentSideMax) {
        if (w >= h) {
            h = h * kImageArgumentSideMax / w;
            w = kImageArgumentSideMax;
        } else {
            w = w * kImageArgumentSideMax / h;
            h = kImageArgumentSideMax;
        }
    }
    // A size of nothing (a zero or negative ask, or a side that rounds to nothing) is no picture.
    if (w < 1 || h < 1) return kImgBadDepth;
    if (state == kResizePlain) return b->cur->Scale(int32_t(w), int32_t(h), derived) ? 0 : kImgNoData;
    if (b->cur->iType != kDIBDirect && !b->cur->ConvertTo(kDIBDirect)) return kImgBadDepth;
    if (!b->spare->Create(int32_t(w), int32_t(h), kDIBDirect) || !b->cur->Resample(b->spare)) return kImgNoData;
    b->Swap();
    return 0;
}

int32_t ApplyRotation(CDIBitmap* bitmap, const char* value) {
    int32_t angle = ArgNumber(value) % 360;
    if (angle < 0) angle += 360;
    bool ok = true;
    switch (angle) {
        case 0: break;
        case 90: ok = bitmap->Rotate90(); break;
        case 180: ok = bitmap->Rotate180(); break;
        case 270: ok = bitmap->Rotate270(); break;
        default: break;  // only quarter turns are made: any other angle leaves the picture as it is
    }
    return ok ? 0 : 1002;
}

// "Clip=left_top_right_bottom": the rectangle becomes the picture. Another form is ignored.
int32_t ApplyClip(ConvertBitmaps* b, const char* value) {
    int left = 0, top = 0, right = 0, bottom = 0;
    char tail = 0;
    if (sscanf(value, "%d_%d_%d_%d%c", &left, &top, &right, &bottom, &tail) != 4) return 0;
    if (left < 0 || top < 0 || right > b->cur->iWidth || bottom > b->cur->iHeight) return kImgBadDepth;
    const RECT r{left, top, right, bottom};
    if (!CropBitmap(b->spare, b->cur, &r, false)) return kImgBadDepth;
    b->Swap();
    return 0;
}

// One argument that is not a size.
int32_t ApplyArgument(ConvertBitmaps* b, const URLArg* a) {
    if (strcasecmp(a->name, "Mirror") == 0) return ArgNumber(a->value) && !b->cur->Mirror() ? kImgBadDepth : 0;
    if (strcasecmp(a->name, "Flip") == 0) return ArgNumber(a->value) && !b->cur->Flip() ? kImgBadDepth : 0;
    if (strcasecmp(a->name, "Rotation") == 0) return ApplyRotation(b->cur, a->value);
    if (strcasecmp(a->name, "Clip") == 0) return ApplyClip(b, a->value);
    return 0;
}

int32_t ConvertUnguarded(ZPHandle source, int32_t sourceKind, int32_t destKind, const CURLArgList* args, ZPHandle* out) {
    ConvertBitmaps b;
    const char* page = args ? args->GetValue("Page") : nullptr;
    int32_t rc = LoadImageHandle(source, sourceKind, page ? std::max(0, ArgNumber(page)) : 0, b.cur, 0);
    if (rc) return rc;
    if (b.cur->iType == kDIBIndexed) b.cur->CompactPalette();
    SizeAsk ask;
    for (int32_t i = 0; args && i < args->Count() && !rc; i++) {
        const URLArg* a = args->Nth(i);
        if (!a || !a->name || !a->value) continue;
        if (!ReadSizeArgument(args, &i, &ask)) rc = ApplyArgument(&b, a);
        if (!rc) rc = ApplyResize(&b, &ask);
    }
    if (rc) return rc;
    b.cur->PrepareForFormat(destKind);
    uint64_t written = 0;
    rc = b.cur->SaveAs(&written, destKind, 0);
    if (!rc && !written) rc = kImgNoWriter;
    *out = ZPHandle(written);
    return rc;
}

struct ImageConvertItem : ZPWorkItem {
    int32_t sourceKind, destKind;
    ZPHandle source;
    const CURLArgList* args;
    ZPHandle result;
    int32_t status;
};

// The worker's part: touches nothing of the connection.
int64_t ImageConvertWork(ZPWorkItem* w) {
    auto* k = static_cast<ImageConvertItem*>(w);
    try {
        k->status = ConvertUnguarded(k->source, k->sourceKind, k->destKind, k->args, &k->result);
    } catch (...) {
        if (k->result) ZPDisposeHandle(k->result);
        k->result = 0;
        return 7003;
    }
    return 0;
}

}  // namespace

int32_t ConvertImageByArguments(ZPHandle source, int32_t sourceKind, int32_t destKind, const CURLArgList* args,
                                ZPHandle* out) {
    *out = 0;
    int32_t rc = 0;
    try {
        rc = ConvertUnguarded(source, sourceKind, destKind, args, out);
    } catch (...) {
        rc = 7003;
    }
    if (rc && *out) {
        ZPDisposeHandle(*out);
        *out = 0;
    }
    return rc;
}

ZPHandle CICHTTP::DoImageConvert(int32_t sourceKind, int32_t destKind, ZPHandle& source, char* contentType,
                                 size_t contentTypeSize) {
    if (!source) return 0;
    ZPHandle given = source;
    if (sourceKind == destKind && !HasImageConversionArgs(pURLArgs.get())) {
        source = 0;
        return given;
    }
    ImageConvertItem k;
    k.Init(1, 0);  // the fields after it: Init clears the item
    k.sourceKind = sourceKind;
    k.destKind = destKind;
    k.source = source;
    k.args = pURLArgs.get();
    k.result = 0;
    k.status = 0;
    const int64_t run = k.Run(ImageConvertWork);
    if (run == 7003) HTTPLog(0, "Exception caught in DoImageConvert: '%s'", LogEscapeText(curHTTPPath).c_str());
    if (run == 0 && k.status == 0 && k.result) return k.result;
    HTTPLog(1, "DoImageConvert: conversion failed: %d %d", int(sourceKind), int(destKind));
    if (k.result) ZPDisposeHandle(k.result);
    // What cannot be converted is sent as it is, with its own type.
    if (contentType && contentTypeSize) ImageKindContentType(sourceKind, contentType, contentTypeSize);
    source = 0;
    return given;
}
