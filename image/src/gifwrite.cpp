// The GIF writers: the LZW coder with its 5003-slot hashed string table, and the run-length coder
// that keeps no table of its own but writes only codes a decoder's table is known to hold.
#include "image/gif.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// ---------------------------------------------------------------------------------------------
// Preparing a bitmap: the writers take 8-bit palette pixels.

// A one-bit bitmap as an 8-bit one with the same two colours (indexes 0 and 1).
bool WidenMono(CDIBitmap* bitmap) {
    // The loop still reads the packed bits through GetBit, so the wide rows are built in a second
    // bitmap and handed over once complete. A failed Create leaves the original as it was.
    CDIBitmap work;
    if (!work.Create(bitmap->iWidth, bitmap->iHeight, kDIBIndexed)) return false;
    for (int32_t y = 0; y < bitmap->iHeight; ++y) {
        uint8_t* dst = work.GetRow(y);
        for (int32_t x = 0; x < bitmap->iWidth; ++x) {
            uint8_t bit = 0;
            bitmap->GetBit(x, y, &bit);
            dst[x] = bit ? 1 : 0;
        }
    }
    bitmap->TakePixels(work);
    bitmap->iType = kDIBIndexed;
    bitmap->iBitsPerPixel = 8;
    if (bitmap->iNumColors < 2) bitmap->iNumColors = 2;
    bitmap->ResetReadCursor();
    return true;
}

// Converts the caller's bitmap in place, so saving a mono or direct-colour image changes its type.
// The type is tested again at the end because the writers read palette indexes and nothing else.
bool PrepareIndexed(CDIBitmap* bitmap) {
    if (!bitmap || !bitmap->pPixels || bitmap->iWidth <= 0 || bitmap->iHeight <= 0) return false;
    if (bitmap->iType == kDIBMono && !WidenMono(bitmap)) return false;
    if (bitmap->iType == kDIBDirect && !bitmap->Quantize()) return false;
    return bitmap->iType == kDIBIndexed && bitmap->pPixels;
}

// ---------------------------------------------------------------------------------------------
// The LZW coder

constexpr int32_t kHashSlots = 5003;
// The largest code that fits in GIF's 12-bit limit; no string is stored under a higher number.
constexpr int32_t kMaxCode = 4095;

// The string for code is the string for prefix followed by the pixel suffix. Zero can mark an
// empty slot because stored codes start at iClear + 2, which is at least 6.
struct tLZWSlot {
    uint16_t prefix;
    uint16_t code;  // 0: empty
    uint8_t suffix;
};

// State of one LZWEncode call. iNextFree is the code the next new string gets, and iLimit is the
// first code too big for the current width.
struct tLZWEncoder {
    tLZWSlot aSlots[kHashSlots];
    int32_t iInitial = 0;
    int32_t iCodeSize = 0;
    int32_t iClear = 0;
    int32_t iEnd = 0;
    int32_t iNextFree = 0;
    int32_t iLimit = 0;
    // The output block: up to 255 bytes after the length byte, and the bits not yet in a byte.
    uint8_t aBlock[256];
    int32_t iBlockLength = 0;
    uint32_t iBits = 0;
    int32_t iBitCount = 0;
    LZWByteProc pfnByte = nullptr;
    void* pByteContext = nullptr;
    int32_t iError = 0;  // the first error a byte procedure reported
};

// An empty block is skipped, since a zero length byte would end the image data early. A positive
// result from the byte procedure is stored as -1, so iError is negative whenever it is set.
void LZWFlushBlock(tLZWEncoder* e) {
    if (e->iBlockLength == 0 || e->iError) return;
    e->aBlock[0] = uint8_t(e->iBlockLength);
    int32_t rc = e->pfnByte(e->pByteContext, e->aBlock, uint32_t(e->iBlockLength + 1));
    if (rc != 0) e->iError = rc < 0 ? rc : -1;
    e->iBlockLength = 0;
}

// Packs a code least significant bit first; a block is written when it holds 255 bytes.
void LZWPutCode(tLZWEncoder* e, int32_t code) {
    // At most 7 bits wait here between calls, so a 12-bit code brings the total to 19 and the
    // 32-bit buffer cannot overflow.
    e->iBits |= uint32_t(code) << e->iBitCount;
    e->iBitCount += e->iCodeSize;
    while (e->iBitCount >= 8) {
        e->aBlock[1 + e->iBlockLength++] = uint8_t(e->iBits);
        e->iBits >>= 8;
        e->iBitCount -= 8;
        if (e->iBlockLength == 255) LZWFlushBlock(e);
    }
}

// Matches the state of a decoder after a clear code. An initial size of 8 gives 9-bit codes, clear
// 256, end 257, first string 258 and limit 512. When a full table is dropped, the clear code must
// be written before this call, in the old width.
void LZWResetTable(tLZWEncoder* e) {
    e->iCodeSize = e->iInitial + 1;
    e->iClear = 1 << e->iInitial;
    e->iEnd = e->iClear + 1;
    e->iNextFree = e->iClear + 2;
    e->iLimit = 1 << e->iCodeSize;
    for (tLZWSlot& s : e->aSlots) s.code = 0;
}

}  // namespace

// Greedy LZW: prefix is the code of the longest string matched so far, and each pixel either
// extends it to a known string or forces it out and starts a new one. pixelProc returns a pixel,
// -1 at the end, or a lower number for an error, which is handed back unchanged.
int32_t LZWEncode(int32_t initialSize, LZWPixelProc pixelProc, void* pixelContext, LZWByteProc byteProc,
                  void* byteContext) {
    // GIF has no initial code size below 2, so two-colour images use 2 as well.
    if (initialSize == 1) initialSize = 2;
    if (initialSize < 2 || initialSize > 9) return kGIFBadCode;
    std::unique_ptr<tLZWEncoder> e(new (std::nothrow) tLZWEncoder);
    if (!e) return kGIFNoMemory;
    e->pfnByte = byteProc;
    e->pByteContext = byteContext;
    e->iInitial = initialSize;
    uint8_t sizeByte = uint8_t(initialSize);
    int32_t rc = byteProc(byteContext, &sizeByte, 1);
    if (rc != 0) return rc < 0 ? rc : -1;
    LZWResetTable(e.get());
    LZWPutCode(e.get(), e->iClear);
    int32_t prefix = pixelProc(pixelContext);
    if (prefix < -1) return prefix;
    // Without a single pixel the stream is just a clear code and an end code.
    if (prefix >= 0) {
        // A pixel outside the initial size's alphabet would be read back as another code.
        if (prefix >= e->iClear) return kGIFBadCode;
        for (;;) {
            int32_t p = pixelProc(pixelContext);
            if (p < 0) {
                if (p != -1) return p;
                break;
            }
            if (p >= e->iClear) return kGIFBadCode;
            // step grows 1, 3, 5, so the slots tried after the first lie 1, 4 and 9 places past
            // it, wrapping at the table's end.
            int32_t h = ((p << 5) ^ prefix) % kHashSlots;
            int32_t step = 1;
            for (;;) {
                tLZWSlot& s = e->aSlots[h];
                // Slots are never freed between clears, so reaching an empty one proves that
                // prefix followed by p is new. The same slot then takes the new string.
                if (s.code == 0) {
                    LZWPutCode(e.get(), prefix);
                    int32_t f = e->iNextFree;
                    if (e->iNextFree <= kMaxCode) {
                        s.prefix = uint16_t(prefix);
                        s.suffix = uint8_t(p);
                        s.code = uint16_t(e->iNextFree++);
                    }
                    // The width grows as soon as the code equal to iLimit is given out, because
                    // that code may be the next one written: storing string 512 moves from 9 to 10
                    // bits. At 12 bits the limit is 4096, which is not stored; reaching it sends a
                    // clear code and starts the table afresh.
                    if (f == e->iLimit) {
                        if (e->iCodeSize >= 12) {
                            LZWPutCode(e.get(), e->iClear);
                            LZWResetTable(e.get());
                        } else {
                            ++e->iCodeSize;
                            e->iLimit <<= 1;
                        }
                    }
                    // The pixel that broke the match starts the next string. Its value is its own
                    // code, so this holds even right after a clear.
                    prefix = p;
                    break;
                }
                if (s.prefix == prefix && s.suffix == p) {
                    prefix = s.code;
                    break;
                }
                h += step;
                step += 2;
                while (h >= kHashSlots) h -= kHashSlots;
            }
            // Tested after each pixel because LZWFlushBlock stops emptying the block once an error
            // is set; carrying on would run past the end of aBlock.
            if (e->iError) return e->iError;
        }
        // No further pixel came to break the last match, so it is still waiting to be written.
        LZWPutCode(e.get(), prefix);
    }
    LZWPutCode(e.get(), e->iEnd);
    // The leftover bits go out as one byte padded with zeros.
    if (e->iBitCount > 0) {
        e->aBlock[1 + e->iBlockLength++] = uint8_t(e->iBits);
        e->iBits = 0;
        e->iBitCount = 0;
    }
    LZWFlushBlock(e.get());
    if (e->iError) return e->iError;
    // A block of length zero ends the image data. It is written here, so the caller adds just the
    // file trailer.
    uint8_t terminator = 0;
    rc = byteProc(byteContext, &terminator, 1);
    if (rc != 0) return rc < 0 ? rc : -1;
    return 0;
}

namespace {

// ReadNextIndex moves the bitmap's own read cursor, so the caller rewinds it before coding starts.
int32_t BitmapPixel(void* context) {
    uint8_t index;
    return static_cast<CDIBitmap*>(context)->ReadNextIndex(&index) ? index : -1;
}

int32_t SinkBytes(void* context, const uint8_t* bytes, uint32_t count) {
    return static_cast<CImageWrite*>(context)->Write(bytes, count) ? 0 : -1;
}

void PutLE16(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

}  // namespace

// Writes a 256-entry colour table however few colours are in use, so pixel values need no
// renumbering and the initial code size is fixed at 8.
int32_t WriteGIFLZW(CDIBitmap* bitmap, CImageWrite* sink) {
    if (!sink || !PrepareIndexed(bitmap)) return -1;
    // The header has 16 bits each for width and height.
    if (bitmap->iWidth > 0xFFFF || bitmap->iHeight > 0xFFFF) return -1;
    const int32_t b = 8;
    uint8_t head[13 + 3 * 256 + 8 + 10];
    uint8_t* p = head;
    std::memcpy(p, "GIF89a", 6);
    PutLE16(p + 6, bitmap->iWidth);
    PutLE16(p + 8, bitmap->iHeight);
    // With b = 8 this is 0xF7: 0x80 for a global colour table, 0x70 for 8 bits per primary, and 7
    // for 2^(7 + 1) = 256 entries.
    p[10] = uint8_t((b - 1) | (((b - 1) * 16) & 0x70) | 0x80);
    p[11] = 0;
    p[12] = 0;
    p += 13;
    for (int32_t i = 0; i < (1 << b); ++i, p += 3) std::memcpy(p, bitmap->aPalette[i], 3);
    if (bitmap->iTransparent >= 0 && bitmap->iTransparent <= 255) {
        // Graphic control extension: four data bytes holding the transparency flag, no delay and
        // the transparent index, then the block end.
        const uint8_t gce[8] = {0x21, 0xF9, 4, 1, 0, 0, uint8_t(bitmap->iTransparent), 0};
        std::memcpy(p, gce, 8);
        p += 8;
    }
    p[0] = 0x2C;
    PutLE16(p + 1, 0);
    PutLE16(p + 3, 0);
    PutLE16(p + 5, bitmap->iWidth);
    PutLE16(p + 7, bitmap->iHeight);
    p[9] = 0;
    p += 10;
    if (!sink->Write(head, uint64_t(p - head))) return -1;
    bitmap->ResetReadCursor();
    int32_t rc = LZWEncode(b, BitmapPixel, bitmap, SinkBytes, sink);
    // Rewound before the result is tested, so a failed save leaves the cursor at the start too.
    bitmap->ResetReadCursor();
    if (rc != 0) return rc;
    const uint8_t trailer = 0x3B;
    return sink->Write(&trailer, 1) ? 0 : -1;
}

uint64_t CDIBitmap::SaveGIFLZW() {
    int32_t status = -1;
    CImageWrite sink(&status);
    if (status != 0) return 0;
    if (WriteGIFLZW(this, &sink) != 0) return 0;
    return sink.TakeHandle();
}

// ---------------------------------------------------------------------------------------------
// The run-length coder

int32_t GIFBitsForColors(int32_t count) {
    // Five colours need 3 bits, and a count of 0 or 1 still gives 1. Above 256 nothing fits, and 0
    // reports that.
    for (int32_t bits = 1; bits <= 8; ++bits)
        if (count <= (1 << bits)) return bits;
    return 0;
}

CGIFRunLengthEncoder::CGIFRunLengthEncoder() { std::memset(aBlock, 0, sizeof aBlock); }

// After the first failed Write later calls do nothing, so the coder can run to its end without
// testing each call.
void CGIFRunLengthEncoder::Emit(const uint8_t* bytes, uint32_t count) {
    if (bWriteOk && !Write(bytes, count)) bWriteOk = false;
}

void CGIFRunLengthEncoder::write_block() {
    uint8_t length = uint8_t(iBlockLength);
    Emit(&length, 1);
    Emit(aBlock, uint32_t(iBlockLength));
    iBlockLength = 0;
}

void CGIFRunLengthEncoder::block_out(uint8_t byte) {
    aBlock[iBlockLength++] = byte;
    if (iBlockLength >= 255) write_block();
}

void CGIFRunLengthEncoder::block_flush() {
    if (iBlockLength > 0) write_block();
}

// Packs the code in the current iOutCodeSize, low bits first, so a change of width must come after
// the last code meant for the old one.
void CGIFRunLengthEncoder::output(int32_t code) {
    iBitBuffer |= uint32_t(code) << iBitCount;
    iBitCount += iOutCodeSize;
    while (iBitCount >= 8) {
        block_out(uint8_t(iBitBuffer));
        iBitBuffer >>= 8;
        iBitCount -= 8;
    }
}

void CGIFRunLengthEncoder::output_flush() {
    if (iBitCount > 0) block_out(uint8_t(iBitBuffer));
    iBitBuffer = 0;
    iBitCount = 0;
    block_flush();
}

// Sets the counters to a decoder's state after a clear code but writes nothing. In mid-image the
// clear code must go out first, in the width still in force. A zero iTableMax records that the
// earlier run strings are gone.
void CGIFRunLengthEncoder::did_clear() {
    iOutCodeSize = iOutCodeSizeInit;
    iBump = iBumpInit;
    iClearCount = iClearCountInit;
    iCodeCount = 0;
    iTableMax = 0;
    bJustCleared = 1;
}

// Writes a data code and keeps step with the decoder, whose table gains a string with each code
// after the first. With 9-bit codes iBump starts at 255: the decoder then holds 254 strings, 258
// to 511, so the next code needs 10 bits, and iBump moves to 255 + 512 = 767.
void CGIFRunLengthEncoder::output_plain(int32_t code) {
    bJustCleared = 0;
    output(code);
    ++iCodeCount;
    if (iCodeCount >= iBump) {
        ++iOutCodeSize;
        iBump += 1 << (iOutCodeSize - 1);
    }
    // Comes after the width change, so that the clear code goes out in the width the decoder now
    // expects.
    if (iCodeCount >= iClearCount) {
        output(iClearCode);
        did_clear();
    }
}

// Raises the limit while a run is coded, so its strings are not cleared away early. OutClearReset
// restores it and clears at once if the count has already passed the ordinary limit.
void CGIFRunLengthEncoder::OutClearToMax() { iClearCount = iMaxOut; }

void CGIFRunLengthEncoder::OutClearReset() {
    iClearCount = iClearCountInit;
    if (iCodeCount >= iClearCount) {
        output(iClearCode);
        did_clear();
    }
}

// Newton's method for the square root, rounded down, from a power of two not below the root. The
// test for r + 1 is needed to stop: for 3 the estimates would otherwise swing between 1 and 2 for
// ever.
uint32_t IntSqrt(uint32_t x) {
    if (x < 2) return x;
    uint32_t r = 1;
    for (uint32_t v = x; v; v >>= 2) r <<= 1;
    for (;;) {
        uint32_t v = (x / r + r) / 2;
        if (v == r || v == r + 1) return r;
        r = v;
    }
}

// Counts the codes a run needs from a clear table, where successive codes cover 1, 2, 3, ...
// pixels and n codes cover n(n + 1) / 2. A run of 10 takes 4 codes, and 11 takes 5. Very long runs
// are priced as full tables plus a rest, without the clear codes between them.
uint32_t TriangleCodeCount(uint32_t count, uint32_t maxCodes) {
    uint32_t per = maxCodes * (maxCodes + 1) / 2;
    uint32_t cost = 0;
    if (per > 0) {
        cost += (count / per) * maxCodes;
        count %= per;
    }
    if (count > 0) {
        uint32_t n = IntSqrt(count);
        while (n > 0 && uint64_t(n) * (n + 1) >= 2 * uint64_t(count)) --n;
        while (uint64_t(n) * (n + 1) < 2 * uint64_t(count)) ++n;
        cost += n;
    }
    return cost;
}

// Needs a freshly cleared table. Each code names the string one pixel longer than the last, which
// the decoder is just about to define. With 8-bit pixels a run of 10 becomes the pixel, 258, 259
// and 260, covering 1 + 2 + 3 + 4.
void CGIFRunLengthEncoder::rl_flush_fromclear(int32_t count) {
    OutClearToMax();
    iTablePixel = iRunPixel;
    int32_t k = 1;
    while (count > 0) {
        if (k == 1) {
            iTableMax = 1;
            output_plain(iRunPixel);
            --count;
        } else if (count >= k) {
            iTableMax = k;
            output_plain(iRunCodeBase + k - 2);
            count -= k;
        } else if (count == 1) {
            // Even a short last code makes the decoder add the next longer string. A run of 7 ends
            // with a single pixel after 1 + 2 + 3, yet a string of 4 now exists for later runs.
            ++iTableMax;
            output_plain(iRunPixel);
            count = 0;
        } else {
            ++iTableMax;
            output_plain(iRunCodeBase + count - 2);
            count = 0;
        }
        // A count of zero means output_plain has just sent a clear code, so the strings must be
        // built again from one pixel.
        k = iCodeCount == 0 ? 1 : k + 1;
    }
    OutClearReset();
}

// Used when the table has no strings for this colour. Clearing pays from 5 pixels on: 5 cost a
// clear and 3 codes, against 5 plain ones, while 4 cost the same either way and stay plain.
void CGIFRunLengthEncoder::rl_flush_clearorrep(int32_t count) {
    int32_t withClear = 1 + int32_t(TriangleCodeCount(uint32_t(count), uint32_t(iMaxOut)));
    if (withClear < count) {
        output(iClearCode);
        did_clear();
        rl_flush_fromclear(count);
    } else {
        for (; count > 0; --count) output_plain(iRunPixel);
    }
}

// Reuses the strings of an earlier run of the same colour. With iTableMax 4, a run of 10 is two
// codes for 4 pixels and one for 2, which beats a clear plus 4 codes.
void CGIFRunLengthEncoder::rl_flush_withtable(int32_t count) {
    int32_t reps = count / iTableMax;
    int32_t left = count % iTableMax;
    int32_t repLeft = left ? 1 : 0;
    // The table would fill part way through, so reps stops exactly at the limit, where
    // output_plain sends a clear, and the rest is priced as a run from a clear table.
    if (iCodeCount + reps + repLeft > iMaxOut) {
        reps = iMaxOut - iCodeCount;
        left = count - reps * iTableMax;
        repLeft = 1 + int32_t(TriangleCodeCount(uint32_t(left), uint32_t(iMaxOut)));
    }
    if (1 + int32_t(TriangleCodeCount(uint32_t(count), uint32_t(iMaxOut))) < reps + repLeft) {
        output(iClearCode);
        did_clear();
        rl_flush_fromclear(count);
        return;
    }
    OutClearToMax();
    for (; reps > 0; --reps) output_plain(iRunCodeBase + iTableMax - 2);
    if (left) {
        // The repeats may have ended in a clear, after which the run strings no longer exist and
        // the rest must build its own.
        if (bJustCleared)
            rl_flush_fromclear(left);
        else if (left == 1)
            output_plain(iRunPixel);
        else
            output_plain(iRunCodeBase + left - 2);
    }
    OutClearReset();
}

// A lone pixel needs no string. Longer runs depend on whether the table is empty, lacks strings of
// this colour, or has some to reuse.
void CGIFRunLengthEncoder::rl_flush() {
    if (iRunLength == 1) {
        output_plain(iRunPixel);
    } else if (bJustCleared) {
        rl_flush_fromclear(iRunLength);
    } else if (iTableMax < 2 || iTablePixel != iRunPixel) {
        rl_flush_clearorrep(iRunLength);
    } else {
        rl_flush_withtable(iRunLength);
    }
    iRunLength = 0;
}

void PutByte(CGIFRunLengthEncoder* encoder, int32_t value) {
    uint8_t b = uint8_t(value);
    encoder->Emit(&b, 1);
}

void PutWord(CGIFRunLengthEncoder* encoder, int32_t value) {
    uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    encoder->Emit(b, 2);
}

// initBits is the width of the first codes, one more than the code size byte in the file. The
// counters are set before the first clear code because output needs the width from did_clear.
void CompressRaster(CGIFRunLengthEncoder* e, int32_t initBits) {
    e->iBitBuffer = 0;
    e->iBitCount = 0;
    e->iBlockLength = 0;
    e->iClearCode = 1 << (initBits - 1);
    e->iEndCode = e->iClearCode + 1;
    e->iRunCodeBase = e->iClearCode + 2;
    e->iBumpInit = e->iClearCode - 1;
    // For 9-bit codes the limit is 254, one short of the first width change at 255, so codes stay
    // at 9 bits outside long runs.
    e->iClearCountInit = initBits > 3 ? e->iClearCode - 2 : 9;
    e->iOutCodeSizeInit = initBits;
    // For 9-bit starts this is 3837 codes, below the count of 3839 at which the width would pass
    // 12 bits.
    e->iMaxOut = 4093 - e->iClearCode;
    e->did_clear();
    e->output(e->iClearCode);
    e->iRunLength = 0;
    e->iRunPixel = 0;
    for (;;) {
        int32_t p = e->NextPixel();
        // The end mark -1 differs from any pixel, so the last run is flushed here before the loop
        // ends.
        if (e->iRunLength > 0 && p != e->iRunPixel) e->rl_flush();
        if (p == -1) break;
        if (p == e->iRunPixel) {
            ++e->iRunLength;
        } else {
            e->iRunPixel = p;
            e->iRunLength = 1;
        }
    }
    e->output(e->iEndCode);
    e->output_flush();
}

int32_t GIFEncode(CGIFRunLengthEncoder* encoder, int32_t width, int32_t height, int32_t interlace,
                  int32_t background, int32_t transparent, int32_t bits, const uint8_t (*colourTable)[3]) {
    if (!encoder || bits < 1 || bits > 8 || !colourTable) return -1;
    encoder->iWidth = width;
    encoder->iHeight = height;
    encoder->bInterlace = interlace ? 1 : 0;
    // The transparency block belongs to GIF89a, so the older signature is used when there is none.
    encoder->Emit(reinterpret_cast<const uint8_t*>(transparent < 0 ? "GIF87a" : "GIF89a"), 6);
    PutWord(encoder, width);
    PutWord(encoder, height);
    PutByte(encoder, 0x80 | ((bits - 1) << 4) | (bits - 1));
    PutByte(encoder, background);
    PutByte(encoder, 0);
    for (int32_t i = 0; i < (1 << bits); ++i) encoder->Emit(colourTable[i], 3);
    if (transparent >= 0) {
        const uint8_t gce[8] = {0x21, 0xF9, 4, 1, 0, 0, uint8_t(transparent), 0};
        encoder->Emit(gce, 8);
    }
    PutByte(encoder, 0x2C);
    PutWord(encoder, 0);
    PutWord(encoder, 0);
    PutWord(encoder, width);
    PutWord(encoder, height);
    PutByte(encoder, interlace ? 0x40 : 0);
    // The colour table may have 2 entries, but the code size may not go below 2, so the two are
    // kept apart.
    int32_t initial = bits < 2 ? 2 : bits;
    PutByte(encoder, initial);
    CompressRaster(encoder, initial + 1);
    PutByte(encoder, 0);
    PutByte(encoder, 0x3B);
    // Emit remembers a failed write, so one test at the end covers the whole file.
    return encoder->Ok() ? 0 : -1;
}

int32_t CBitmapGIFEncoder::NextPixel() {
    if (!bInterlace) {
        uint8_t index;
        return pBitmap->ReadNextIndex(&index) ? index : -1;
    }
    // Interlaced order: rows 0, 8, 16, ..., then 4, 12, ..., then 2, 6, ..., then 1, 3, ...
    static const int32_t kStep[4] = {8, 8, 4, 2};
    static const int32_t kFirst[4] = {0, 4, 2, 1};
    // A loop, because a low image can have no rows in a pass. With 3 rows, pass 1 would start at
    // row 4 and is skipped, giving the order 0, 2, 1.
    while (iPass < 4 && iRow >= pBitmap->iHeight) {
        if (++iPass < 4) iRow = kFirst[iPass];
    }
    if (iPass >= 4) return -1;
    uint8_t index = 0;
    if (!pBitmap->GetIndex(iCol, iRow, &index)) return -1;
    if (++iCol >= pBitmap->iWidth) {
        iCol = 0;
        iRow += kStep[iPass];
    }
    return index;
}

bool CBitmapGIFEncoder::Write(const uint8_t* bytes, uint32_t count) { return pSink->Write(bytes, count); }

int32_t WriteGIFRunLength(CDIBitmap* bitmap, CImageWrite* sink) {
    if (!sink || !PrepareIndexed(bitmap)) return -1;
    if (bitmap->iWidth > 0xFFFF || bitmap->iHeight > 0xFFFF) return -1;
    bitmap->CompactPalette();
    int32_t bits = GIFBitsForColors(bitmap->iNumColors);
    if (bits == 0) return -1;
    // An index outside the written table counts as no transparency: 5 colours give 8 entries, so
    // index 8 or above is dropped.
    int32_t transparent = bitmap->iTransparent >= 0 && bitmap->iTransparent < (1 << bits) ? bitmap->iTransparent : -1;
    CBitmapGIFEncoder encoder(bitmap, sink);
    // Interlace is off in the call below, so NextPixel reads through the bitmap's cursor, which
    // must stand at the first pixel.
    bitmap->ResetReadCursor();
    int32_t rc = GIFEncode(&encoder, bitmap->iWidth, bitmap->iHeight, 0, transparent & 0xFF, transparent, bits,
                           bitmap->aPalette);
    bitmap->ResetReadCursor();
    return rc;
}

uint64_t CDIBitmap::SaveGIFRunLength() {
    int32_t status = -1;
    CImageWrite sink(&status);
    if (status != 0) return 0;
    if (WriteGIFRunLength(this, &sink) != 0) return 0;
    return sink.TakeHandle();
}
