// The BMP and PCX codecs and the DCX page reader.
#include "image/bmppcx.h"

#include "image/imagewrite.h"
#include "image/palette.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Assembles the value byte by byte, low byte first, so it works at any address and on a host of
// either byte order. The bytes 0x80 0x02 give 0x0280, 640.
inline uint16_t RdLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void WrLE16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void WrLE32(uint8_t* p, uint32_t v) {
    WrLE16(p, v);
    WrLE16(p + 2, v >> 16);
}

// The lowest set bit and the number of set bits of a mask.
void MaskShape(uint32_t mask, int32_t* shift, int32_t* bits) {
    *shift = 0;
    *bits = 0;
    // Without this return the first loop would shift a zero mask forever. For 0xF800 the loops
    // leave a shift of 11 and 5 bits.
    if (!mask) return;
    while (!(mask & 1)) mask >>= 1, ++*shift;
    while (mask & 1) mask >>= 1, ++*bits;
}

}  // namespace

// Works in place from the last pixel down: pixel x is written at byte x, at or after its source
// byte x >> 1, so no packed byte is overwritten while a pixel still needs it. The row buffer must
// hold one byte per pixel. Bytes 0x12 0x34 become 1, 2, 3, 4.
void Expand4To8(uint8_t* row, int32_t pixels) {
    for (int32_t x = pixels - 1; x >= 0; --x) {
        uint8_t b = row[x >> 1];
        row[x] = (x & 1) ? (b & 0x0F) : (b >> 4);
    }
}

// Widens in place, so it too runs from the last pixel to the first; the row must hold 4 bytes per
// pixel. The masks come in the order red, green, blue, while the pixel is stored as blue, green,
// red, 0.
void Expand16To32(uint8_t* row, int32_t pixels, const uint32_t masks[3]) {
    int32_t shift[3], bits[3];
    for (int i = 0; i < 3; ++i) MaskShape(masks[i], &shift[i], &bits[i]);
    for (int32_t x = pixels - 1; x >= 0; --x) {
        uint32_t v = RdLE16(row + 2 * x);
        uint8_t out[3];  // red, green, blue
        for (int i = 0; i < 3; ++i) {
            // With mask 0xF800 a pixel of 0xFFFF gives 31, which moves up to 31 << 3 = 248. A zero
            // mask has no bits and makes its channel 0.
            uint32_t c = (v & masks[i]) >> shift[i];
            // A channel wider than 8 bits keeps its top 8.
            out[i] = uint8_t(bits[i] >= 8 ? c >> (bits[i] - 8) : c << (8 - bits[i]));
        }
        uint8_t* p = row + 4 * x;
        p[0] = out[2];
        p[1] = out[1];
        p[2] = out[0];
        p[3] = 0;
    }
}

void Expand24To32(uint8_t* row, int32_t pixels) {
    for (int32_t x = pixels - 1; x >= 0; --x) {
        // All three bytes are read before any is written, because source and target overlap near
        // the row's start: pixel 1 is read from bytes 3 to 5 and written to bytes 4 to 7.
        uint8_t b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
        uint8_t* p = row + 4 * x;
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0;
    }
}

namespace {

// Run-length coded rows of 8 (RLE8) or 4 (RLE4) bits into an 8-bit bitmap, bottom row first. Runs
// and moves past a row's end or the last row are cut off; data that ends early leaves the rest 0.
int32_t DecodeBMPRunLength(const tBMPLayout& l, const uint8_t* data, uint64_t size, CDIBitmap* bitmap) {
    // The codes may jump over pixels or end early, and whatever they pass over keeps the 0 set
    // here.
    bitmap->Clear();
    const uint8_t* p = l.pixels;
    const uint8_t* end = data + size;
    const bool four = l.bits == 4;
    int32_t x = 0, y = 0;  // y counts rows from the bottom
    // x advances even when the pixel is clipped, so an overlong run is swallowed whole and does
    // not wrap into the next row. Rows are counted in file order and turned into bitmap rows only
    // here.
    auto put = [&](uint8_t v) {
        if (x < l.width && y < l.height) bitmap->GetRow(l.topDown ? y : l.height - 1 - y)[x] = v;
        ++x;
    };
    while (end - p >= 2 && y < l.height) {
        uint8_t count = p[0], value = p[1];
        p += 2;
        if (count > 0) {
            // In 4-bit data the two nibbles alternate, high one first: count 5 with value 0x12
            // writes 1, 2, 1, 2, 1. In 8-bit data the value itself is repeated.
            for (int32_t i = 0; i < count; ++i) put(four ? ((i & 1) ? value & 0x0F : value >> 4) : value);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            // Progress is reported at end-of-line codes only, so data that moves on by other codes
            // does not reach the callback.
            if (bitmap->ProgressStop(uint64_t(y))) return kImgBadData;
            ++y;
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // move right and up
            if (end - p < 2) break;
            x += p[0];
            y += p[1];
            p += 2;
        } else {  // value literal pixels, padded to an even byte count
            // Five 4-bit literals take 3 bytes, and one pad byte follows them. Literals cut off by
            // the end of the data stop the decoding before any of them is drawn.
            int64_t bytes = four ? (value + 1) / 2 : value;
            if (end - p < bytes) break;
            for (int32_t i = 0; i < value; ++i) put(four ? ((i & 1) ? p[i / 2] & 0x0F : p[i / 2] >> 4) : p[i]);
            int64_t advance = bytes + (bytes & 1);
            // The pad byte of the last run may be absent, so p is held at the end and does not
            // step past it.
            p += advance < end - p ? advance : end - p;
        }
    }
    bitmap->ResetReadCursor();
    return 0;
}

}  // namespace

int32_t ReadBMP(const uint8_t* data, uint64_t size, CDIBitmap* bitmap) {
    if (!data || !bitmap || size <= 25) return kImgBadData;
    tBMPLayout l;
    if (ParseBMPHeader(&l, data, size) != 0) return kImgBadData;
    // Run-length compressed rows (and the embedded JPEG and PNG kinds) are not decoded.
    const bool runLength = (l.compression == 1 && l.bits == 8) || (l.compression == 2 && l.bits == 4);
    // Kinds 0 and 3 hold plain rows; kind 3 differs in that the file may bring its own channel
    // masks. Kinds 1 and 2 pass only with the depth that belongs to them, 8 and 4 bits.
    if (l.compression != 0 && l.compression != 3 && !runLength) return kImgBadData;
    if (CheckImageSize(l.width, l.height) != 0) return kImgBadData;
    uint32_t type = l.bits == 1 ? kDIBMono : l.bits <= 8 ? kDIBIndexed : kDIBDirect;
    // Create replaces the caller's old pixels, so a failure from here on leaves a new bitmap that
    // is blank or partly filled. Callers must go by the returned status.
    if (!bitmap->Create(l.width, l.height, type)) return kImgNoData;
    if (l.bits <= 8) {
        if (!l.colorTable) return kImgBadData;
        // SetPaletteEntry only ever raises the count, so it has to start from 0 or the bitmap
        // would keep the count of an earlier, larger palette.
        bitmap->iNumColors = 0;
        for (int32_t i = 0; i < l.colors; ++i) {
            const uint8_t* e = l.colorTable + uint64_t(i) * uint64_t(l.entrySize);
            // The file stores an entry as blue, green, red; the bitmap's palette wants red first.
            bitmap->SetPaletteEntry(i, e[2], e[1], e[0]);
        }
    }
    // The type choice above takes any depth, so one such as 12 gets as far as a created bitmap and
    // is refused here, before any row is read.
    if (l.bits != 1 && l.bits != 4 && l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32) return kImgBadDepth;
    if (runLength) return DecodeBMPRunLength(l, data, size, bitmap);
    // srcBytes is what a row's pixels fill, stride is that length padded to 4 bytes in the file,
    // and widened is the room needed after expansion. For 5 pixels of 24 bits they are 15, 16 and
    // 20.
    uint64_t srcBytes = (uint64_t(l.width) * uint64_t(l.bits) + 7) / 8;
    uint64_t stride = (uint64_t(l.width) * uint64_t(l.bits) + 31) / 32 * 4;
    uint64_t widened = l.bits > 8 ? uint64_t(l.width) * 4 : l.bits == 1 ? srcBytes : uint64_t(l.width);
    // The packed row is copied into the bitmap row and expanded there, so the row must hold both
    // the packed and the widened form.
    if (uint64_t(bitmap->GetRowBytes()) < widened || uint64_t(bitmap->GetRowBytes()) < srcBytes) return kImgBadData;
    for (int32_t i = 0; i < l.height; ++i) {
        // File rows run bottom to top unless the header says top-down; the bitmap has its top row
        // first.
        int32_t y = l.topDown ? i : l.height - 1 - i;
        uint8_t* row = bitmap->GetRow(y);
        if (!row) return kImgNoData;
        std::memcpy(row, l.pixels + uint64_t(i) * stride, srcBytes);
        switch (l.bits) {
        case 4: Expand4To8(row, l.width); break;
        case 16: Expand16To32(row, l.width, l.masks); break;
        case 24: Expand24To32(row, l.width); break;
        default: break;
        }
        if (bitmap->ProgressStop(uint64_t(i))) return kImgBadData;
    }
    // Create leaves iReadX and iReadY alone, so a bitmap used before could otherwise make
    // ReadNextIndex start in the middle of the new image.
    bitmap->ResetReadCursor();
    return 0;
}

ZPHandle WriteBMP(CDIBitmap* bitmap) {
    if (!bitmap || !bitmap->pPixels || bitmap->iWidth <= 0 || bitmap->iHeight <= 0) return 0;
    int32_t status = -1;
    CImageWrite sink(&status);
    if (status != 0) return 0;
    // Dropping unused palette entries can bring the image down to a smaller depth. This renumbers
    // the pixels and palette of the caller's own bitmap, though the picture looks the same.
    if (bitmap->iType == kDIBIndexed) bitmap->CompactPalette();
    int32_t bits, colours;
    if (bitmap->iType == kDIBDirect) {
        bits = 24;
        colours = 0;
    } else {
        colours = bitmap->iNumColors;
        if (bitmap->iType == kDIBMono && colours < 2) colours = 2;
        if (colours < 1) colours = 1;
        if (colours > 256) colours = 256;
        // Two colours take 1 bit, 3 to 16 take 4 bits and 17 or more take 8.
        bits = colours <= 2 ? 1 : colours <= 16 ? 4 : 8;
        if (bitmap->iType == kDIBMono) bits = 1;
    }
    uint64_t stride = (uint64_t(bitmap->iWidth) * uint64_t(bits) + 31) / 32 * 4;
    // 54 is the 14-byte file header plus the 40-byte info header. An image 10 wide and 10 high
    // with 3 colours uses 4 bits: its stride is 8, and the file has 54 + 12 + 80 = 146 bytes.
    uint64_t fileSize = 54 + 4 * uint64_t(colours) + stride * uint64_t(bitmap->iHeight);
    // Fields not set below stay 0, among them the compression field, where 0 means plain rows.
    uint8_t head[54] = {'B', 'M'};
    // The field has 32 bits; a larger size is written as 0 rather than cut to a misleading
    // remainder.
    WrLE32(head + 2, fileSize > UINT32_MAX ? 0 : uint32_t(fileSize));
    WrLE32(head + 10, 54 + 4 * uint32_t(colours));
    WrLE32(head + 14, 40);
    WrLE32(head + 18, uint32_t(bitmap->iWidth));
    // A positive height declares the rows bottom-up, which is why the loop below fetches them from
    // the last to the first. The two must change together.
    WrLE32(head + 22, uint32_t(bitmap->iHeight));
    WrLE16(head + 26, 1);
    WrLE16(head + 28, uint32_t(bits));
    WrLE32(head + 46, uint32_t(colours));
    if (!sink.Write(head, sizeof head)) return 0;
    for (int32_t i = 0; i < colours; ++i) {
        const uint8_t entry[4] = {bitmap->aPalette[i][2], bitmap->aPalette[i][1], bitmap->aPalette[i][0], 0};
        if (!sink.Write(entry, 4)) return 0;
    }
    std::vector<uint8_t> line;
    try {
        line.assign(stride, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (int32_t n = 0; n < bitmap->iHeight; ++n) {
        const uint8_t* row = bitmap->GetRow(bitmap->iHeight - 1 - n);
        // The packing loop ORs pixels into the line, so bits of the row before must be gone; the
        // padding bytes up to the stride also have to be 0.
        std::fill(line.begin(), line.end(), 0);
        if (bitmap->iType == kDIBMono) {
            std::memcpy(line.data(), row, std::min<uint64_t>(stride, uint64_t(bitmap->GetRowBytes())));
            // Bits past the width stay 0 in the file.
            uint32_t tail = uint32_t(bitmap->iWidth) & 7;
            uint64_t used = (uint64_t(bitmap->iWidth) + 7) / 8;
            // For a width of 10, tail is 2 and the low byte of 0xFF00 >> 2 is 0xC0, which keeps
            // the two leftmost pixels of the last byte.
            if (tail) line[used - 1] &= uint8_t(0xFF00 >> tail);
            std::fill(line.begin() + int64_t(used), line.end(), 0);
        } else if (bitmap->iType == kDIBDirect) {
            // The first 3 of a pixel's 4 bytes are blue, green and red, already in file order; the
            // alpha byte is left out.
            for (int32_t x = 0; x < bitmap->iWidth; ++x) std::memcpy(&line[3 * uint64_t(x)], row + 4 * uint64_t(x), 3);
        } else if (bits == 8) {
            std::memcpy(line.data(), row, uint64_t(bitmap->iWidth));
        } else {
            int32_t per = 8 / bits;
            // The leftmost pixel goes into the highest bits: with 4 bits, pixel 0 is shifted by 4
            // and pixel 1 by 0.
            for (int32_t x = 0; x < bitmap->iWidth; ++x)
                line[x / per] |= uint8_t((row[x] & ((1 << bits) - 1)) << (8 - bits * (x % per + 1)));
        }
        if (!sink.Write(line.data(), stride)) return 0;
        if (bitmap->ProgressStop(uint64_t(n))) return 0;
    }
    // Only a complete file leaves the function. The early returns give 0 and leave the partial
    // output with the sink.
    return sink.TakeHandle();
}

// ---------------------------------------------------------------------------------------------
// PCX

bool PCXDecodeLine(uint64_t* cursor, uint8_t* line, uint32_t length, const uint8_t* data, uint64_t size) {
    // Decodes one line and moves the cursor past it, so calls must follow each other from the
    // first line on. When the data runs out the result is false, the cursor stands at the code
    // that could not be read, and the line is only partly filled.
    uint64_t at = *cursor;
    uint32_t filled = 0;
    while (filled < length) {
        if (at >= size) {
            *cursor = at;
            return false;
        }
        uint8_t code = data[at];
        if (code >= 0xC0) {
            // A count needs the byte it repeats.
            if (size - at < 2) {
                *cursor = at;
                return false;
            }
            // The low 6 bits are the count: 0xC5 0x07 gives five bytes of 7. A count of 0 adds
            // nothing but still uses up its two bytes, so the loop moves on.
            uint32_t count = code & 0x3F;
            uint8_t value = data[at + 1];
            at += 2;
            uint32_t room = length - filled;
            if (count > room) count = room;  // excess past the line is dropped
            std::memset(line + filled, value, count);
            filled += count;
        } else {
            line[filled++] = code;
            ++at;
        }
    }
    *cursor = at;
    return true;
}

int32_t ReadPCX(const uint8_t* data, uint64_t size, CDIBitmap* bitmap) {
    if (!data || !bitmap || size < 128 || data[0] != 10 || data[2] != 1) return -1;
    int32_t version = data[1];
    int32_t planeBits = data[3];
    int32_t planes = data[65];
    uint32_t bytesPerLine = RdLE16(data + 66);
    int32_t bits = planeBits * planes;
    uint64_t lineLength = uint64_t(bytesPerLine) * uint64_t(planes);
    // The header holds the first and last column, both inside the image: 0 and 639 make a width of
    // 640.
    int32_t width = int32_t(RdLE16(data + 8)) - RdLE16(data + 4) + 1;
    int32_t height = int32_t(RdLE16(data + 10)) - RdLE16(data + 6) + 1;
    if (lineLength == 0 || width <= 0 || height <= 0 || width > 32767 || height > 32767) return -1;
    // A coded line takes at least 2 bytes for every 63 bytes it holds.
    if (lineLength > (size - 128) * 32 + 63) return -1;
    if (CheckImageSize(width, height) != 0) return kImgBadData;
    if (bits == 3) bits = 4;
    uint32_t type = bits == 1 ? kDIBMono : bits <= 8 ? kDIBIndexed : kDIBDirect;
    if (!bitmap->Create(width, height, type)) return kImgNoData;
    // The one-bit planes below are ORed into the rows, and a coded line may be shorter than the
    // width, so the pixels must start at 0.
    bitmap->Clear();
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[lineLength]);
    if (!line) return kImgNoData;
    const bool colourPlanes = planes >= 3 && planeBits == 8 && (version == 5 || type == kDIBDirect);
    uint64_t cursor = 128;
    for (int32_t y = 0; y < height; ++y) {
        if (bitmap->ProgressStop(uint64_t(y))) return -1;
        // One call covers the line of all planes together, so a run may cross from one plane into
        // the next but not into the next row.
        if (!PCXDecodeLine(&cursor, line.get(), uint32_t(lineLength), data, size)) return -1;
        uint8_t* row = bitmap->GetRow(y);
        const uint8_t* l = line.get();
        if (planes >= 3 && planes <= 4) {
            for (uint64_t pos = 0; pos < lineLength; ++pos) {
                // The planes follow one another within the line. With 100 bytes per line, position
                // 250 is plane 2 (blue), column 50, and lands in byte 200 of the row. The division
                // is defined because a zero bytesPerLine was refused with lineLength.
                int32_t plane = int32_t(pos / bytesPerLine);
                int64_t x = int64_t(pos % bytesPerLine);
                if (colourPlanes) {
                    // 24-bit colour: planes of red, green, blue (a fourth plane is not kept).
                    if (plane < 3 && x < width) row[4 * x + (2 - plane)] = l[pos];
                } else if (type == kDIBIndexed && planeBits == 1) {
                    // Each plane supplies one bit of the index, the first plane the lowest: a
                    // pixel set in planes 0 and 2 gets index 5.
                    for (int32_t k = 0; k < 8; ++k)
                        if ((l[pos] & (0x80 >> k)) && 8 * x + k < width) row[8 * x + k] |= uint8_t(1 << plane);
                }
            }
        } else if (planes == 1) {
            if (planeBits == 8) {
                // Coded lines are often padded beyond the width, so the copy stops at whichever is
                // shorter.
                std::memcpy(row, l, std::min<uint64_t>(lineLength, uint64_t(width)));
            } else if (planeBits == 4 || planeBits == 2) {
                int32_t per = 8 / planeBits;
                for (int64_t x = 0; x < width && uint64_t(x / per) < lineLength; ++x)
                    row[x] = uint8_t((l[x / per] >> (8 - planeBits * (x % per + 1))) & ((1 << planeBits) - 1));
            } else if (planeBits == 1) {
                std::memcpy(row, l, std::min<uint64_t>(lineLength, uint64_t(bitmap->GetRowBytes())));
            }
        }
    }
    if (bits < 16) {
        int32_t n = bits == 1 ? 2 : 16;
        const uint8_t* palette = data + 16;
        // The 256-colour palette is the last 768 bytes of the data, with the marker 0x0C just
        // before it. The size test keeps that block from reaching into the 128-byte header.
        // Otherwise the 16 entries in the header serve.
        if (version == 5 && size >= 128 + 769 && data[size - 769] == 0x0C) {
            n = 256;
            palette = data + size - 768;
        }
        bitmap->iNumColors = 0;
        if (version == 3 || bits == 1) {
            // One-bit images are black and white whatever the header holds: writers seldom fill it.
            if (n == 2)
                SetGreyPalette(bitmap, 1);
            else
                SetCubePalette(bitmap);
        } else {
            for (int32_t i = 0; i < n; ++i)
                bitmap->SetPaletteEntry(i, palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]);
        }
    }
    bitmap->ResetReadCursor();
    return 0;
}

// The output needs room for 2 x length bytes, the worst case, reached when every byte is a lone
// value of 0xC0 or above. The return value is the number of bytes used.
uint32_t PCXEncodeLine(const uint8_t* line, uint8_t* output, uint32_t length) {
    uint32_t out = 0;
    uint32_t i = 0;
    while (i < length) {
        uint8_t b = line[i];
        uint32_t run = 1;
        while (i + run < length && line[i + run] == b) ++run;
        i += run;
        if (run >= 2) {
            // A run goes out as count pairs only, a last single pixel as a count of 1.
            while (run > 0) {
                // A count has 6 bits, so 100 equal bytes go out as 0xFF (63) and 0xE5 (37), each
                // followed by the byte.
                uint32_t n = run > 63 ? 63 : run;
                output[out++] = uint8_t(0xC0 | n);
                output[out++] = b;
                run -= n;
            }
        } else {
            // A lone byte of 0xC0 or more would be read as a count, so it is sent as a run of one.
            if (b >= 0xC0) output[out++] = 0xC1;
            output[out++] = b;
        }
    }
    return out;
}

ZPHandle WritePCX(CDIBitmap* bitmap) {
    if (!bitmap || !bitmap->pPixels || bitmap->iType == kDIBDirect) return 0;
    // The header stores width - 1 and height - 1 in 16 bits, hence the limit of 65536.
    if (bitmap->iWidth <= 0 || bitmap->iHeight <= 0 || bitmap->iWidth > 65536 || bitmap->iHeight > 65536) return 0;
    int32_t status = -1;
    CImageWrite sink(&status);
    if (status != 0) return 0;
    const bool mono = bitmap->iType == kDIBMono;
    uint32_t dataBytes = mono ? (uint32_t(bitmap->iWidth) + 7) / 8 : uint32_t(bitmap->iWidth);
    // Lines are padded to a multiple of 4: a one-bit image 10 wide has 2 data bytes and 4 bytes
    // per line. The padded length must itself fit a 16-bit field, which refuses 8-bit widths above
    // 65532.
    uint32_t bytesPerLine = (dataBytes + 3) / 4 * 4;
    if (bytesPerLine > 0xFFFF) return 0;
    int32_t colours = bitmap->iNumColors;
    uint8_t head[128] = {};
    head[0] = 10;
    // ReadPCX looks for a palette at the end of the data only in version 5, so 8-bit images must
    // carry that number.
    head[1] = mono ? 3 : 5;
    head[2] = 1;
    head[3] = mono ? 1 : 8;
    WrLE16(head + 8, uint32_t(bitmap->iWidth - 1));
    WrLE16(head + 10, uint32_t(bitmap->iHeight - 1));
    // Readers that take a one-bit image's colours from the header would see two black entries.
    if (mono || colours <= 16)
        for (int32_t i = 0; i < (mono ? 2 : colours); ++i) std::memcpy(head + 16 + 3 * i, bitmap->aPalette[i], 3);
    head[65] = 1;
    WrLE16(head + 66, bytesPerLine);
    WrLE16(head + 68, 1);
    if (!sink.Write(head, sizeof head)) return 0;
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[bytesPerLine]);
    std::unique_ptr<uint8_t[]> coded(new (std::nothrow) uint8_t[2 * uint64_t(bytesPerLine)]);
    if (!line || !coded) return 0;
    for (int32_t y = 0; y < bitmap->iHeight; ++y) {
        if (bitmap->ProgressStop(uint64_t(y))) return 0;
        std::memset(line.get(), 0, bytesPerLine);
        std::memcpy(line.get(), bitmap->GetRow(y), dataBytes);
        // The padding is coded with the row, and each row is coded by itself, because
        // PCXDecodeLine expects full lines and drops what runs over.
        uint32_t n = PCXEncodeLine(line.get(), coded.get(), bytesPerLine);
        if (!sink.Write(coded.get(), n)) return 0;
    }
    // Readers take an 8-bit image's colours from the 256-entry palette at the end (without it
    // some show the indexes as grey levels), so every 8-bit image carries one.
    if (!mono) {
        // The marker and 256 entries always take 769 bytes, with unused entries 0, so that a
        // reader finds the marker at a fixed distance from the end.
        uint8_t tail[769] = {0x0C};
        for (int32_t i = 0; i < 256 && i < colours; ++i) std::memcpy(tail + 1 + 3 * i, bitmap->aPalette[i], 3);
        if (!sink.Write(tail, sizeof tail)) return 0;
    }
    return sink.TakeHandle();
}

int32_t ReadDCX(const uint8_t* data, uint64_t size, int32_t page, CDIBitmap* bitmap) {
    const uint8_t* p;
    uint64_t n;
    if (!bitmap || page < 0 || !DCXFindPage(data, size, page, &p, &n)) return -1;
    // ReadPCX gets just the page's bytes, so it looks for the trailing palette at the end of the
    // page, not of the whole file.
    return ReadPCX(p, n, bitmap);
}
