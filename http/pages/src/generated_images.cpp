// /__Color and /__Gradient: a colour swatch (drawn for every request) and a shading between four
// corner colours (kept in the object cache under a key of all its arguments), both PNG, drawn on
// a worker thread.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/object_cache.h"
#include "http/pages/resource_pages.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "resource_internal.h"
#include "zp/zp_log.h"
#include "zp/zp_worker.h"

namespace {

// Sizes outside 1 to these limits are clamped by the Make functions, not refused: a swatch asked
// at 9000 by 0 comes out 256 by 1. The gradient limits also bound memory, since a direct bitmap
// takes 4 bytes a pixel: 3200 x 2400 x 4 = 30,720,000 bytes.
constexpr int32_t kSwatchSideMax = 256;
constexpr int32_t kGradientWidthMax = 3200, kGradientHeightMax = 2400;
constexpr int32_t kMsgUnreadableColour = 751903;

// Hexadecimal digits of text (an optional "0x" first), at most 8; the characters read, 0 when none.
size_t ReadHex(const char* text, uint32_t* value) {
    const char* p = text;
    // The prefix is skipped only when a digit follows it; "0x_" reads as the single digit 0 and
    // stops at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
    uint32_t v = 0;
    size_t digits = 0;
    while (isxdigit(static_cast<unsigned char>(*p))) {
        // Eight digits fill the 32 bits exactly. A ninth would push the first out of v, so the
        // whole number is refused.
        if (++digits > 8) return 0;
        char c = *p++;
        v = v * 16 + uint32_t(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
    }
    if (!digits) return 0;
    *value = v;
    return size_t(p - text);
}

// A decimal number of at most 9 digits with an optional sign; the characters read, 0 when none.
size_t ReadDecimal(const char* text, int32_t* value) {
    const char* p = text;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    int32_t v = 0;
    size_t digits = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        // Nine digits reach 999,999,999 at most, which fits an int32_t with either sign; a tenth
        // could overflow.
        if (++digits > 9) return 0;
        v = v * 10 + (*p++ - '0');
    }
    if (!digits) return 0;
    *value = negative ? -v : v;
    return size_t(p - text);
}

// The fallback stands in for a missing argument and for an unreadable one alike. A readable 0 or
// negative number is returned as it is and left to the clamps of the Make functions.
int32_t ArgNumber(CICHTTP& s, const char* name, int32_t fallback) {
    const char* v = s.pURLArgs ? s.pURLArgs->GetValue(name) : nullptr;
    int32_t n = 0;
    return v && ReadDecimal(v, &n) ? n : fallback;
}

// False for a missing argument as well as an unreadable one, which lets DoGradient try one set of
// names after another.
bool ArgColour(CICHTTP& s, const char* name, uint32_t* colour) {
    const char* v = s.pURLArgs ? s.pURLArgs->GetValue(name) : nullptr;
    return v && ReadHex(v, colour) > 0;
}

// One byte of a colour scaled by percent, kept within a byte as the shaded bars ask.
uint32_t ScaleByte(uint32_t byte, int32_t percent) {
    // The product is taken in 64 bits because percent can have nine digits. For example 200 at 150
    // percent is 300, cut to 255.
    int64_t v = int64_t(byte) * percent / 100;
    if (v > 255) v = 255;
    return uint32_t(v) & 0xFF;
}

// Scales the four bytes apart, the alpha byte included, so nothing carries from one channel into
// the next: 0x00808080 at 80 percent is 0x00666666 (128 becomes 102).
uint32_t ScaleColour(uint32_t colour, int32_t percent) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) out |= ScaleByte((colour >> shift) & 0xFF, percent) << shift;
    return out;
}

int32_t EncodePNG(CDIBitmap* b, ZPHandle* out) {
    uint64_t h = 0;
    int32_t r = b->SaveAs(&h, kFormatPNG, 0);
    if (r) return r;
    // A save that reports success but leaves no handle counts as a failure, so a 0 from here means
    // *out is set.
    if (!h) return 7999;
    *out = h;
    return 0;
}

}  // namespace

// Writes the colour only on success.
bool ParseSwatchColour(const char* segment, uint32_t* colour) {
    if (!segment) return false;
    uint32_t v = 0;
    if (!ReadHex(segment, &v)) return false;
    // Up to six characters leave no room for an alpha byte, so the colour is made opaque: "FF8000"
    // becomes 0xFFFF8000, while "80FF8000" keeps its alpha of 0x80.
    if (strlen(segment) < 7) v |= 0xFF000000u;
    *colour = v;
    return true;
}

// Reads "VG_colour_percent_size" or "HG_...", the letters in either case. The outputs are written
// only after each part has been read, so a false return leaves them as they were. Text after the
// size is ignored.
bool ParseShadedBar(const char* segment, uint32_t corners[4], int32_t* width, int32_t* height) {
    // The length is tested first so that segment[2] and segment + 3 stay inside the string.
    if (!segment || strlen(segment) < 3 || segment[2] != '_') return false;
    bool vertical = strncasecmp(segment, "VG", 2) == 0, horizontal = strncasecmp(segment, "HG", 2) == 0;
    if (!vertical && !horizontal) return false;
    const char* p = segment + 3;
    uint32_t v = 0;
    int32_t percent = 0, size = 0;
    size_t n = ReadHex(p, &v);
    if (!n || p[n] != '_') return false;
    p += n + 1;
    n = ReadDecimal(p, &percent);
    if (!n || p[n] != '_') return false;
    p += n + 1;
    if (!ReadDecimal(p, &size)) return false;
    // With "VG_808080_20_50" each 128 becomes 102 on the dark side and 153 on the light one. A
    // negative percent turns the shading round.
    const uint32_t dark = ScaleColour(v, 100 - percent), light = ScaleColour(v, 100 + percent);
    // Corners: top left, bottom left, bottom right, top right.
    if (vertical) {
        // The bar is one pixel thick across its shading: a vertical one changes down its height, a
        // horizontal one along its width.
        corners[0] = corners[3] = dark;
        corners[1] = corners[2] = light;
        *width = 1;
        *height = size;
    } else {
        corners[0] = corners[1] = dark;
        corners[2] = corners[3] = light;
        *width = size;
        *height = 1;
    }
    return true;
}

int32_t MakeColourSwatch(uint32_t colour, int32_t width, int32_t height, ZPHandle* out) {
    *out = 0;
    width = std::clamp(width, 1, kSwatchSideMax);
    height = std::clamp(height, 1, kSwatchSideMax);
    // The colour is packed as alpha, red, green, blue from the top byte down; the casts drop the
    // higher bytes.
    const uint8_t a = uint8_t(colour >> 24), r = uint8_t(colour >> 16), g = uint8_t(colour >> 8), b = uint8_t(colour);
    CDIBitmap bitmap;
    if (a == 255) {
        // One opaque colour: a palette image of one entry.
        if (!bitmap.Create(width, height, kDIBIndexed)) return 1002;
        bitmap.Clear();
        bitmap.iNumColors = 0;
        bitmap.SetPaletteEntry(0, r, g, b);
        bitmap.iTransparent = -1;
    } else {
        if (!bitmap.Create(width, height, kDIBDirect)) return 1002;
        bitmap.iAlphaBits = 8;
        for (int32_t y = 0; y < height; y++) {
            uint8_t* row = bitmap.GetRow(y);
            if (!row) return 7001;
            for (int32_t x = 0; x < width; x++) {
                // Pixels of a direct bitmap lie in memory as blue, green, red, alpha, the reverse
                // of the packed order.
                row[4 * x] = b;
                row[4 * x + 1] = g;
                row[4 * x + 2] = r;
                row[4 * x + 3] = a;
            }
        }
    }
    return EncodePNG(&bitmap, out);
}

// Interpolates down the left and right edges for each row, then across between the two. The
// corners come in the order top left, bottom left, bottom right, top right, which DrawWork's
// corners share.
int32_t MakeColourGradient(uint32_t topLeft, uint32_t bottomLeft, uint32_t bottomRight, uint32_t topRight,
                           int32_t width, int32_t height, ZPHandle* out) {
    *out = 0;
    width = std::clamp(width, 1, kGradientWidthMax);
    height = std::clamp(height, 1, kGradientHeightMax);
    // Channels in the order alpha, red, green, blue (shifts 24, 16, 8, 0).
    double tl[4], tr[4], leftStep[4], rightStep[4];
    for (int c = 0; c < 4; c++) {
        int shift = 24 - 8 * c;
        tl[c] = double((topLeft >> shift) & 0xFF);
        tr[c] = double((topRight >> shift) & 0xFF);
        // Dividing by height, not height - 1, makes the last row stop one step short of the bottom
        // colour: 0 to 100 over 4 rows gives 0, 25, 50, 75. A height of 1 uses the top corners
        // alone.
        leftStep[c] = (double((bottomLeft >> shift) & 0xFF) - tl[c]) / height;
        rightStep[c] = (double((bottomRight >> shift) & 0xFF) - tr[c]) / height;
    }
    // A start of 255 with a step of 0 means that edge's lower corner is 255 too, so this is false
    // only when all four corners are opaque.
    const bool alpha = tl[0] != 255 || leftStep[0] != 0 || rightStep[0] != 0 || tr[0] != 255;
    CDIBitmap bitmap;
    if (!bitmap.Create(width, height, kDIBDirect)) return 1002;
    bitmap.iAlphaBits = alpha ? 8 : 0;
    for (int32_t y = 0; y < height; y++) {
        uint8_t* row = bitmap.GetRow(y);
        if (!row) return 1002;
        double left[4], step[4];
        for (int c = 0; c < 4; c++) {
            // The edge values are cut to whole bytes before the row's step is taken from them, so
            // the first pixel of a row is exactly its left edge.
            left[c] = double(uint8_t(int32_t(tl[c] + y * leftStep[c])));
            double right = double(uint8_t(int32_t(tr[c] + y * rightStep[c])));
            step[c] = (right - left[c]) / width;
        }
        for (int32_t x = 0; x < width; x++) {
            uint8_t* p = row + 4 * x;
            p[3] = uint8_t(int32_t(left[0] + x * step[0]));
            p[2] = uint8_t(int32_t(left[1] + x * step[1]));
            p[1] = uint8_t(int32_t(left[2] + x * step[2]));
            p[0] = uint8_t(int32_t(left[3] + x * step[3]));
        }
    }
    return EncodePNG(&bitmap, out);
}

namespace {

// Carries the arguments to the worker and the results back: out and status are written by DrawProc
// and read by Draw once Run has returned.
struct DrawWork : ZPWorkItem {
    bool gradient = false;
    uint32_t corners[4] = {};
    int32_t width = 0, height = 0;
    ZPHandle out = 0;
    int32_t status = 0;
};

// An ordinary drawing error travels in status with a return of 0; the return value 7003 is kept
// for an exception, which is stopped here. The handle is then disposed and zeroed, so the caller
// cannot dispose it again.
int64_t DrawProc(ZPWorkItem* w) {
    auto* k = static_cast<DrawWork*>(w);
    try {
        k->status = k->gradient ? MakeColourGradient(k->corners[0], k->corners[1], k->corners[2], k->corners[3],
                                                     k->width, k->height, &k->out)
                                : MakeColourSwatch(k->corners[0], k->width, k->height, &k->out);
    } catch (...) {
        if (k->out) ZPDisposeHandle(k->out);
        k->out = 0;
        return 7003;
    }
    return 0;
}

// Draws on a worker thread: 0 and the PNG, or the code. The item was Init'ed before its fields
// were set (Init clears the whole base, whose tail padding may hold the first of them).
int32_t Draw(DrawWork* k) {
    if (k->Run(DrawProc) == 7003) {
        HTTPLog(0, k->gradient ? "Exception caught in MakeColourGradient" : "Exception caught in MakeColourSwatch");
        return 7003;
    }
    if (k->status) return k->status;
    // If the drawing was not run at all, status and out are both still 0, and that must not pass
    // for success.
    return k->out ? 0 : 7999;
}

// Sends a drawn PNG with the 30-day expiry (and the fixed date of gradients).
ZPErr SendImage(CICHTTP& s, ZPHandle png, uint32_t modified) {
    char type[129], ext[16];
    GetMIMETypeForImageKind(kFormatPNG, type, sizeof type, ext, sizeof ext);
    const void* data = ZPLockHandle(png);
    if (!data) {
        HTTPLog(1, "SendColourImage: can't lock image");
        return 1002;
    }
    ZPErr r = SendResourceBody(s, type, data, int64_t(ZPGetHandleSize64(png)), modified);
    ZPUnlockHandle(png);
    return r;
}

void Unreadable(CICHTTP& s) {
    s.HTTPSendResponse(404, kMsgUnreadableColour, s.curHTTPPath, 1081, nullptr, true);
    s.curOp = opDone;
}

void Failed(CICHTTP& s, ZPErr code) {
    // Once headers have gone out a second response cannot be started, so only the operation is
    // ended.
    if (!s.headersSent) s.HTTPSendResponse(500, kMsgDrawingFailed, s.curHTTPPath, code, nullptr, true);
    s.curOp = opDone;
}

}  // namespace

void CICHTTP::DoColourBlock() {
    Note(curOp, curStep, "Generating color block");
    DrawWork k;
    k.Init(1, 0);
    if (!pURLParser || !ParseSwatchColour(pURLParser->LastSegment(), &k.corners[0])) {
        Unreadable(*this);
        return;
    }
    k.width = ArgNumber(*this, "Width", 1);
    k.height = ArgNumber(*this, "Height", 1);
    ZPErr r = Draw(&k);
    if (!r) r = SendImage(*this, k.out, 0);
    // Draw or SendImage may have failed with a picture already made, so the handle is tested by
    // itself and not by r.
    if (k.out) ZPDisposeHandle(k.out);
    if (r) Failed(*this, r);
    curOp = opDone;
}

// Settles corners and size first, since the cache key is built from them, then answers from the
// cache or draws, sends and stores, in that order.
void CICHTTP::DoGradient() {
    Note(curOp, curStep, "Generating gradient");
    DrawWork k;
    k.Init(1, 0);
    k.gradient = true;
    k.width = 100;
    k.height = 75;
    const char* last = pURLParser ? pURLParser->LastSegment() : nullptr;
    uint32_t* c = k.corners;  // top left, bottom left, bottom right, top right
    // A bar in the path settles colours and size together; the colour, Width and Height arguments
    // are not looked at.
    if (last && (strncasecmp(last, "VG_", 3) == 0 || strncasecmp(last, "HG_", 3) == 0)) {
        if (!ParseShadedBar(last, c, &k.width, &k.height)) {
            Unreadable(*this);
            return;
        }
    } else {
        uint32_t a = 0, b = 0, d = 0, e = 0;
        // The first complete set wins: Top and Bottom, then Left and Right, then the four corners.
        // A half-given pair is passed over, and its leftover value is overwritten before a later
        // set uses it.
        if (ArgColour(*this, "Top", &a) && ArgColour(*this, "Bottom", &b)) {
            c[0] = c[3] = a;
            c[1] = c[2] = b;
        } else if (ArgColour(*this, "Left", &a) && ArgColour(*this, "Right", &b)) {
            c[0] = c[1] = a;
            c[2] = c[3] = b;
        } else if (ArgColour(*this, "TL", &a) && ArgColour(*this, "TR", &b) && ArgColour(*this, "BL", &d) &&
                   ArgColour(*this, "BR", &e)) {
            c[0] = a;
            c[3] = b;
            c[1] = d;
            c[2] = e;
        } else {
            Unreadable(*this);
            return;
        }
        k.width = ArgNumber(*this, "Width", k.width);
        k.height = ArgNumber(*this, "Height", k.height);
    }
    // Corners without an alpha byte are opaque.
    if (c[0] < 0x1000000 && c[1] < 0x1000000 && c[2] < 0x1000000 && c[3] < 0x1000000)
        for (int i = 0; i < 4; i++) c[i] |= 0xFF000000u;
    char key[1024];
    // Built from the settled values, so FF0000 and FFFF0000 on all corners, or Top and Bottom
    // against the same four corners by name, share one entry.
    snprintf(key, sizeof key, "/Icons/__Gradient?TL=%08X&BL=%08X&BR=%08X&TR=%08X&Width=%u&Height=%u", c[0], c[1], c[2],
             c[3], unsigned(k.width), unsigned(k.height));
    const bool caching = !HTTPCachingDisabled();
    if (caching) {
        ZPErr err = 0;
        HTTPObjCacheItem* found = HTTPObjectCache::Find(key, &err, nullptr, fTask.value);
        // A stub is not sent; the picture is drawn as if nothing had been found.
        if (found && !found->IsStub()) {
            ZPErr r = SendCacheFile(key, found, true);
            if (r) Failed(*this, r);
            curOp = opDone;
            return;
        }
    }
    HTTPObjCacheItem* item = caching ? HTTPObjectCache::FindOrCreate(key, "image/png", fTask.value) : nullptr;
    // Without an item the picture is still drawn and sent, just not stored by this request.
    if (item && !item->IsFilling()) item = nullptr;  // another task's, or already filled
    // Gives up an entry this task was filling, so that no empty one is left under the key. Needed
    // on each failure after FindOrCreate; does nothing without an item.
    auto abandon = [&] {
        if (!item) return;
        item->EndFilling(fTask.value);
        HTTPObjectCache::FlushItem(item);
    };
    ZPErr r = Draw(&k);
    if (!r) r = SendImage(*this, k.out, kGeneratedImageDate);
    if (r) {
        abandon();
        if (k.out) ZPDisposeHandle(k.out);
        Failed(*this, r);
        return;
    }
    if (item) {
        item->modDate = kGeneratedImageDate;
        item->graphicsFormat = kFormatPNG;
        // The clamps are repeated because MakeColourGradient limits its own copies: k.width still
        // holds the size asked for, and the entry must record the size drawn.
        item->graphicsInfo[0] = uint32_t(std::clamp(k.width, 1, kGradientWidthMax));
        item->graphicsInfo[1] = uint32_t(std::clamp(k.height, 1, kGradientHeightMax));
        item->resType = ZPMakeFourCC("Grdt");
        item->resID = -1;
        const void* bytes = ZPLockHandle(k.out);
        bool added = HTTPObjectCache::AddData(item, bytes, size_t(ZPGetHandleSize64(k.out)), fTask.value);
        ZPUnlockHandle(k.out);
        // The browser already has its picture here, so a failed store drops the entry and is not
        // reported as an error.
        if (!added) abandon();
    }
    ZPDisposeHandle(k.out);
    curOp = opDone;
}
