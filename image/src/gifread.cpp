// The GIF reader: the header parser that makes the bitmap and the LZW decoder that fills it. Every
// read is bounded by the data's size and the string table never grows past its 4096 entries.
#include "image/gif.h"

#include "zp/zp_log.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

inline uint16_t GIFLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Interlace passes: the row step and the first row of each.
const int32_t kPassStep[4] = {8, 8, 4, 2};
const int32_t kPassFirst[4] = {0, 4, 2, 1};

// The image library has no log module of its own: its caller is the web server's picture code.
void GIFWarning(const char* text, int64_t rows, int32_t height) {
    if (gLogModules[kLogHTTP].level < 0) return;
    LogSetLevel(0);
    LogPrefix(gLogModules[kLogHTTP].name, LogCurrentTask());
    LogPrintf("GIF: %s; %lld of %d rows read", text, static_cast<long long>(rows), height);
}

void SetTable(CDIBitmap* bitmap, const uint8_t* table, int32_t entries) {
    bitmap->iNumColors = 0;
    for (int32_t i = 0; i < entries; ++i)
        bitmap->SetPaletteEntry(i, table[3 * i], table[3 * i + 1], table[3 * i + 2]);
}

}  // namespace

uint64_t SkipGIFSubBlocks(const uint8_t* data, uint64_t size, uint64_t at) {
    while (at < size) {
        uint8_t n = data[at++];
        if (n == 0) return at;
        if (size - at < n) return size;
        at += n;
    }
    return size;
}

int32_t GIFNextByte(GIFByteSource* source) {
    if (source->iLeft <= 0) return -1;
    --source->iLeft;
    return *source->pNext++;
}

int32_t ParseGIFHeader(const uint8_t* data, uint64_t size, GIFByteSource* source, GIFPixelSink* sink,
                       ImageInfo* info) {
    if (!data || size < 13) return kGIFDataEnded;
    int32_t width = GIFLE16(data + 6), height = GIFLE16(data + 8);
    if (CheckImageSize(width, height) != 0) return kImgBadData;
    int32_t bits = (data[10] & 7) + 1;
    uint32_t type = kDIBDirect;
    uint64_t at = 13;
    CDIBitmap* bitmap = sink ? sink->pBitmap : nullptr;
    if (bitmap) bitmap->iTransparent = -1;
    if (data[10] & 0x80) {
        uint64_t bytes = 3 * (uint64_t(1) << bits);
        if (size - at < bytes) return kGIFDataEnded;
        if (bitmap) SetTable(bitmap, data + at, 1 << bits);
        type = kDIBIndexed;
        at += bytes;
    }
    bool interlace = false;
    for (;;) {
        if (at >= size) return kGIFDataEnded;  // no image descriptor
        uint8_t block = data[at];
        if (block == 0x21) {
            if (size - at < 2) return kGIFDataEnded;
            // The graphic control extension (label 0xF9, 4 bytes) names the transparent index.
            if (data[at + 1] == 0xF9 && size - at >= 8 && data[at + 2] == 4 && bitmap)
                bitmap->iTransparent = (data[at + 3] & 1) ? data[at + 6] : -1;
            at = SkipGIFSubBlocks(data, size, at + 2);
        } else if (block == 0x2C) {
            if (size - at < 10) return kGIFDataEnded;
            const uint8_t* d = data + at + 1;
            width = GIFLE16(d + 4);
            height = GIFLE16(d + 6);
            if (CheckImageSize(width, height) != 0) return kImgBadData;
            uint8_t flags = d[8];
            interlace = (flags & 0x40) != 0;
            at += 10;
            if (flags & 0x80) {
                int32_t entries = 1 << ((flags & 7) + 1);
                uint64_t bytes = 3 * uint64_t(entries);
                if (size - at < bytes) return kGIFDataEnded;
                bits = (flags & 7) + 1;
                type = entries > 2 ? kDIBIndexed : kDIBMono;
                if (bitmap) {
                    SetTable(bitmap, data + at, entries);
                    // Two equal colours would hide the picture: entry 0 becomes their opposite.
                    if (entries == 2 && std::memcmp(bitmap->aPalette[0], bitmap->aPalette[1], 3) == 0)
                        for (uint8_t& c : bitmap->aPalette[0]) c = c < 128 ? 255 : 0;
                }
                at += bytes;
            }
            break;
        } else {
            return kGIFDataEnded;  // the trailer or anything else before an image
        }
    }
    if (source) {
        source->pNext = data + at;
        source->iLeft = int64_t(size - at);
    }
    if (sink) {
        sink->iType = type;
        sink->iWidth = width;
        sink->iHeight = height;
        sink->iX = sink->iY = 0;
        sink->iPass = 0;
        sink->bInterlace = interlace;
        sink->iRowsDone = 0;
        if (bitmap) {
            int32_t colours = bitmap->iNumColors;
            if (!bitmap->Create(width, height, type)) return kImgNoData;
            if (type != kDIBDirect) bitmap->iNumColors = colours;
            bitmap->ResetReadCursor();
        }
    }
    if (info) {
        info->iWidth = width;
        info->iHeight = height;
        info->iPages = 1;
        info->iColors = 1 << bits;
    }
    return 0;
}

// Identification reads the sizes without the pixel limit and, for damaged data, reports what it
// found before the damage (the logical screen when the descriptor is missing or cut). It needs
// the header and the logical screen, 13 bytes: a whole one-pixel GIF takes 35.
bool GIFInfo(const uint8_t* data, uint64_t size, ImageInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    if (!data || !info || size < 13) return false;
    int32_t width = GIFLE16(data + 6), height = GIFLE16(data + 8);
    int32_t bits = (data[10] & 7) + 1;
    uint64_t at = 13;
    if (data[10] & 0x80) at += 3 * (uint64_t(1) << bits);
    while (at < size) {
        uint8_t block = data[at];
        if (block == 0x21) {
            at = SkipGIFSubBlocks(data, size, at + 2);
        } else if (block == 0x2C) {
            if (size - at < 10) break;
            const uint8_t* d = data + at + 1;
            width = GIFLE16(d + 4);
            height = GIFLE16(d + 6);
            if (d[8] & 0x80) bits = (d[8] & 7) + 1;
            break;
        } else {
            break;
        }
    }
    info->iWidth = width;
    info->iHeight = height;
    info->iColors = 1 << bits;
    info->iPages = 1;
    return true;
}

int32_t GIFPutPixel(GIFPixelSink* sink, int32_t index) {
    if (sink->iPass >= 4) return 0;  // pixels past the image are dropped
    CDIBitmap* b = sink->pBitmap;
    if (sink->iType == kDIBMono) {
        if (!b->SetBit(sink->iX, sink->iY, uint8_t(index))) return kGIFPixelFailed;
    } else if (sink->iType == kDIBIndexed && b->pPixels) {
        b->GetRow(sink->iY)[sink->iX] = uint8_t(index);
    } else {
        return kGIFPixelFailed;
    }
    if (++sink->iX < sink->iWidth) return 0;
    sink->iX = 0;
    ++sink->iRowsDone;
    if (sink->bInterlace) {
        sink->iY += kPassStep[sink->iPass];
        while (sink->iY >= sink->iHeight) {
            if (++sink->iPass >= 4) break;
            sink->iY = kPassFirst[sink->iPass];
        }
    } else if (++sink->iY >= sink->iHeight) {
        sink->iPass = 4;
    }
    if (b->ProgressStop(uint64_t(sink->iRowsDone - 1))) return kGIFPixelFailed;
    return 0;
}

namespace {

constexpr int32_t kTableSize = 4096;

// The decoder's state, one per decoding.
struct tLZWDecoder {
    uint16_t aPrefix[kTableSize];
    uint8_t aSuffix[kTableSize];
    uint8_t aStack[kTableSize + 1];
    int32_t iInitial = 0;
    int32_t iCodeSize = 0;
    int32_t iClear = 0;
    int32_t iEnd = 0;
    int32_t iFirstFree = 0;
    int32_t iNextSlot = 0;
    int32_t iSlotLimit = 0;
    // The bit reader over the data sub-blocks.
    uint64_t iBits = 0;
    int32_t iBitCount = 0;
    int32_t iBlockLeft = 0;
    bool bBlocksEnded = false;
    GIFByteProc pfnByte = nullptr;
    GIFByteSource* pSource = nullptr;
};

void LZWDecodeReset(tLZWDecoder* d, int32_t initial) {
    d->iInitial = initial;
    d->iCodeSize = initial + 1;
    d->iClear = 1 << initial;
    d->iEnd = d->iClear + 1;
    d->iFirstFree = d->iNextSlot = d->iClear + 2;
    d->iSlotLimit = 1 << d->iCodeSize;
}

// The next code, or -1 when the sub-blocks or the data end first.
int32_t LZWNextCode(tLZWDecoder* d) {
    while (d->iBitCount < d->iCodeSize) {
        if (d->bBlocksEnded) return -1;
        if (d->iBlockLeft == 0) {
            int32_t n = d->pfnByte(d->pSource);
            if (n <= 0) {
                // A zero-length block ends the image's data; so does the end of the file.
                d->bBlocksEnded = true;
                return -1;
            }
            d->iBlockLeft = n;
        }
        int32_t byte = d->pfnByte(d->pSource);
        if (byte < 0) {
            d->bBlocksEnded = true;
            return -1;
        }
        --d->iBlockLeft;
        d->iBits |= uint64_t(byte) << d->iBitCount;
        d->iBitCount += 8;
    }
    int32_t code = int32_t(d->iBits & ((1u << d->iCodeSize) - 1));
    d->iBits >>= d->iCodeSize;
    d->iBitCount -= d->iCodeSize;
    return code;
}

bool SinkComplete(const GIFPixelSink* sink) { return sink->iPass >= 4; }

}  // namespace

int32_t LZWDecode(GIFByteProc byteProc, GIFByteSource* source, GIFPixelProc pixelProc, GIFPixelSink* sink) {
    std::unique_ptr<tLZWDecoder> d(new (std::nothrow) tLZWDecoder);
    if (!d) return kGIFNoMemory;
    int32_t initial = byteProc(source);
    if (initial < 0) return initial;
    if (initial < 2 || initial > 9) return kGIFBadCode;
    d->pfnByte = byteProc;
    d->pSource = source;
    LZWDecodeReset(d.get(), initial);
    int32_t old = -1;  // no previous code: the next code must be a pixel value
    uint8_t first = 0;
    for (;;) {
        int32_t code = LZWNextCode(d.get());
        if (code < 0) {
            // Data that ends once every pixel is in place lacks only its end code.
            if (SinkComplete(sink)) return 0;
            return kGIFDataEnded;
        }
        if (code == d->iEnd) return 0;
        if (code == d->iClear) {
            LZWDecodeReset(d.get(), initial);
            old = -1;
            continue;
        }
        int32_t top = 0;
        int32_t in = code;
        if (old < 0) {
            if (code >= d->iClear) {
                GIFWarning("a code outside the table ends the image", sink->iRowsDone, sink->iHeight);
                return 0;
            }
        } else if (code >= d->iNextSlot) {
            if (code > d->iNextSlot || d->iNextSlot >= kTableSize) {
                GIFWarning("a code outside the table ends the image", sink->iRowsDone, sink->iHeight);
                return 0;
            }
            // The string just being defined: the previous string and its own first pixel.
            d->aStack[top++] = first;
            in = old;
        }
        // Every entry's prefix is an earlier entry, so the walk ends within the table's size.
        while (in >= d->iFirstFree) {
            d->aStack[top++] = d->aSuffix[in];
            in = d->aPrefix[in];
        }
        first = uint8_t(in);
        d->aStack[top++] = first;
        while (top > 0) {
            int32_t rc = pixelProc(sink, d->aStack[--top]);
            if (rc != 0) return rc;
        }
        if (old >= 0 && d->iNextSlot < kTableSize) {
            d->aPrefix[d->iNextSlot] = uint16_t(old);
            d->aSuffix[d->iNextSlot] = first;
            if (++d->iNextSlot >= d->iSlotLimit && d->iCodeSize < 12) {
                ++d->iCodeSize;
                d->iSlotLimit <<= 1;
            }
        }
        old = code;
    }
}

int32_t ReadGIF(const uint8_t* data, uint64_t size, CDIBitmap* bitmap) {
    if (!bitmap) return kImgNoData;
    GIFByteSource source{};
    GIFPixelSink sink{};
    sink.pBitmap = bitmap;
    int32_t rc = ParseGIFHeader(data, size, &source, &sink, nullptr);
    if (rc != 0) return rc;
    return LZWDecode(GIFNextByte, &source, GIFPutPixel, &sink);
}
