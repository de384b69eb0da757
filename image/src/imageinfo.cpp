// Information readers of the image formats: size, colours and pages from the headers alone. Every
// read is bounded by the data's size.
#include "image/imagelib.h"

#include <cstring>

namespace {

inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more does not move
// into the sign bit of an int. Bytes 28 00 00 00 give 40.
inline uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// Fills the layout as it goes and returns 0 only when the pixel data is there too. On -1 the
// fields set so far stay, and BMPInfo relies on that. A null layout makes the call a pure test, as
// IdentifyImage uses it.
int32_t ParseBMPHeader(tBMPLayout* layout, const uint8_t* data, uint64_t size) {
    tBMPLayout own;
    if (!layout) layout = &own;
    std::memset(layout, 0, sizeof *layout);
    // 54 is the 14-byte file header plus the 40-byte info header, so the fixed fields below can be
    // read without further checks.
    if (!data || size < 54) return -1;
    uint64_t infoAt = 0;
    uint64_t offset = 0;
    // Without the "BM" file header the data starts at the info header itself. The pixel offset
    // then stays 0 and is worked out below.
    if (data[0] == 'B' && data[1] == 'M') {
        infoAt = 14;
        offset = LE32(data + 10);
    }
    const uint8_t* h = data + infoAt;
    uint32_t headerSize = LE32(h);
    int64_t width, height;
    uint32_t compression = 0, used = 0;
    int32_t bits;
    if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 || headerSize == 124) {
        // The later headers begin as the 40-byte one and hold the bit-field masks themselves.
        width = int32_t(LE32(h + 4));
        height = int32_t(LE32(h + 8));
        bits = LE16(h + 14);
        compression = LE32(h + 16);
        used = LE32(h + 32);
        layout->entrySize = 4;
    } else if (headerSize == 12) {
        // The 12-byte header has 16-bit sizes and three-byte table entries, and no compression or
        // colour count, so those two stay 0.
        width = int16_t(LE16(h + 4));
        height = int16_t(LE16(h + 6));
        bits = LE16(h + 10);
        layout->entrySize = 3;
    } else {
        return -1;
    }
    // A negative height marks rows stored from the top down. The value is 64 bits wide, so
    // negating -2147483648 does not overflow; the layout then gets INT32_MAX.
    if (height < 0) {
        height = -height;
        layout->topDown = true;
    }
    layout->headerSize = int32_t(headerSize);
    layout->width = int32_t(width);
    layout->height = int32_t(height > INT32_MAX ? INT32_MAX : height);
    layout->bits = bits;
    layout->compression = int32_t(compression);
    if (width <= 0 || height <= 0) return -1;
    // A colour count of 0 stands for the full table of the depth: 4 bits give 16, 8 bits give 256.
    // Above 8 bits the table counts as empty.
    uint64_t colours = bits > 8 ? 0 : used ? used : uint64_t(1) << bits;
    if (colours > 256) return -1;  // a colour table larger than any depth can use
    layout->colors = int32_t(colours);
    bool masks = compression == 3 && (bits == 16 || bits == 32);
    bool masksInHeader = masks && headerSize >= 52;
    if (masksInHeader) masks = false;
    uint64_t tableAt = infoAt + headerSize;
    if (size < tableAt) return -1;
    // With no stored offset the pixels follow the tables. A bare 40-byte header with 8 bits and
    // 256 four-byte entries puts them at 40 + 1024 = 1064; one with three separate masks puts them
    // at 40 + 12 = 52.
    if (offset == 0) offset = tableAt + (masks ? 12 : 0) + colours * uint64_t(layout->entrySize);
    if (masksInHeader) {
        // Headers of 52 bytes or more carry the masks at byte 40, which the size check against
        // tableAt has already covered.
        layout->colorTable = h + 40;
    } else if (bits <= 8 || compression == 3) {
        uint64_t tableBytes = masks ? 12 : colours * uint64_t(layout->entrySize);
        if (tableAt + tableBytes > size) return -1;
        layout->colorTable = data + tableAt;
    }
    // Every row must be present: all but the last with their padding to the 4-byte stride, the
    // last at least as far as its pixels go.
    if (bits <= 0 || bits > 32) return -1;
    // Three pixels of 24 bits take 9 bytes in a stride of 12, so two rows need 12 + 9 = 21 bytes.
    uint64_t rowBytes = (uint64_t(width) * uint64_t(bits) + 7) / 8;
    uint64_t stride = (uint64_t(width) * uint64_t(bits) + 31) / 32 * 4;
    // The product is taken in 128 bits so that no pair of dimensions can wrap it and slip under
    // the size check.
    unsigned __int128 pixelBytes = (unsigned __int128)stride * uint64_t(height - 1) + rowBytes;
    // Run-length rows (compression 1 and 2) hold as many bytes as their runs take.
    bool runLength = (compression == 1 && bits == 8) || (compression == 2 && bits == 4);
    // The offset is compared first, because size - offset would wrap if the offset lay past the
    // end.
    if (offset > size || (!runLength && pixelBytes > size - offset)) return -1;
    // The default is five bits per channel. A 16-bit image with bit fields replaces each mask that
    // is not zero, for example with 0xF800, 0x07E0 and 0x001F for 5-6-5.
    layout->masks[0] = 0x7C00, layout->masks[1] = 0x03E0, layout->masks[2] = 0x001F;
    if (bits == 16 && compression == 3 && layout->colorTable && layout->colorTable + 12 <= data + size) {
        for (int i = 0; i < 3; ++i) {
            uint32_t m = LE32(layout->colorTable + 4 * i);
            if (m) layout->masks[i] = m;
        }
    }
    layout->pixelOffset = offset;
    layout->pixels = data + offset;
    return 0;
}

bool BMPInfo(const uint8_t* data, uint64_t size, ImageInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    if (!info) return false;
    tBMPLayout layout;
    // The result is ignored on purpose of the check below: a file whose pixels are cut short still
    // reports its size, as the layout gets width and height before the later checks fail.
    ParseBMPHeader(&layout, data, size);
    if (layout.width <= 0 || layout.height <= 0) return false;
    info->iWidth = layout.width;
    info->iHeight = layout.height;
    info->iColors = layout.bits > 8 ? 0 : layout.colors;
    info->iPages = 1;
    return true;
}

// Doubles as the signature test of IdentifyImage, which passes a null info. The data must end in
// 0xFF and have a version opcode, 0x11 or 0x00 0x11, right after the 10 bytes of size and frame.
bool PICTInfo(const uint8_t* data, uint64_t size, ImageInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    if (!data || size == 0 || data[size - 1] != 0xFF) return false;
    auto versionAt = [&](uint64_t at) {
        return size > at + 1 && (data[at] == 0x11 || (data[at] == 0x00 && data[at + 1] == 0x11));
    };
    uint64_t start;
    // The opcode is looked for at 10 and then at 522, which is the same place behind a 512-byte
    // file header.
    if (versionAt(10))
        start = 0;
    else if (size >= 522 && versionAt(522))
        start = 512;
    else
        return false;
    if (info) {
        const uint8_t* frame = data + start + 2;  // top, left, bottom, right
        info->iWidth = int16_t(BE16(frame + 6)) - int16_t(BE16(frame + 2));
        info->iHeight = int16_t(BE16(frame + 4)) - int16_t(BE16(frame));
        info->iPages = 1;
    }
    return true;
}

bool PCXInfo(const uint8_t* data, uint64_t size, ImageInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    if (!data || !info || size < 128) return false;
    // Bits per plane times planes: 8 x 1 gives 256 colours, while 8 x 3 = 24 gives 0, meaning no
    // palette.
    int32_t bits = data[3] * data[65];
    info->iColors = bits <= 2 ? 2 : bits <= 8 ? 256 : 0;
    // The window's edges are inclusive, hence the + 1: 0 to 639 is 640 pixels wide.
    info->iWidth = int32_t(LE16(data + 8)) - LE16(data + 4) + 1;
    info->iHeight = int32_t(LE16(data + 10)) - LE16(data + 6) + 1;
    info->iPages = 1;
    return true;
}

bool ColorIconInfo(const uint8_t* data, uint64_t size, ImageInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    if (!data || !info || size < 14) return false;
    const uint8_t* bounds = data + 6;  // the pixel map's bounds: top, left, bottom, right
    info->iWidth = int16_t(BE16(bounds + 6)) - int16_t(BE16(bounds + 2));
    info->iHeight = int16_t(BE16(bounds + 4)) - int16_t(BE16(bounds));
    info->iPages = 1;
    return true;
}

// This format has a fixed size and the data is not looked at, so the call succeeds for whatever
// bytes come in.
bool SmallIconInfo(const uint8_t*, uint64_t, ImageInfo* info) {
    if (!info) return false;
    *info = ImageInfo{16, 16, 0, 1};
    return true;
}

int32_t DCXPageCount(const uint8_t* data, uint64_t size) {
    if (!data || size < 8 || LE32(data) != 0x3ADE68B1u) return 0;
    int32_t n = 0;
    // The offset table starts after the 4-byte signature and ends at a zero entry, at the end of
    // the data or after 1023 entries. The step of 4 is taken only when 4 bytes were left, so size
    // - at cannot wrap.
    for (uint64_t at = 4; size - at >= 4 && n < 1023; at += 4, ++n)
        if (LE32(data + at) == 0) break;
    return n;
}

int32_t DCXPageCountHandle(ZPHandle handle) {
    if (!handle) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(handle));
    if (!p) return 0;
    int32_t n = DCXPageCount(p, ZPGetHandleSize64(handle));
    ZPUnlockHandle(handle);
    return n;
}

// The bytes of a DCX page: from its offset to the next page's, or to the end of the data.
bool DCXFindPage(const uint8_t* data, uint64_t size, int32_t page, const uint8_t** outPage, uint64_t* outSize) {
    int32_t count = DCXPageCount(data, size);
    if (page < 0 || page >= count) return false;
    uint64_t begin = LE32(data + 4 + 4 * uint64_t(page));
    uint64_t end = size;
    // The next offset is used only if it lies after this page and inside the data; otherwise the
    // page runs to the end. Offsets 100 and 500 in 900 bytes give two pages of 400 bytes.
    if (page + 1 < count) {
        uint64_t next = LE32(data + 8 + 4 * uint64_t(page));
        if (next > begin && next < size) end = next;
    }
    if (begin >= size || begin >= end) return false;
    *outPage = data + begin;
    *outSize = end - begin;
    return true;
}

bool DCXInfo(const uint8_t* data, uint64_t size, int32_t page, ImageInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    const uint8_t* p;
    uint64_t n;
    if (!info || !DCXFindPage(data, size, page, &p, &n)) return false;
    bool ok = PCXInfo(p, n, info);
    // Must come after PCXInfo, which clears the record and sets the page count to 1.
    info->iPages = DCXPageCount(data, size);
    return ok;
}
