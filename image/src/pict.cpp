// PICT pictures played onto a device context through their bitmap and pixmap opcodes, and the
// PICT reader. The data is untrusted: every field is read only after its bytes are known to be
// there, and rows are drawn through the clip rectangle.
#include "image/pict.h"

#include "image/bmppcx.h"
#include "image/imagelib.h"
#include "zp/zp_format.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// A QuickDraw rectangle (top, left, bottom, right) as {left, top, right, bottom}.
RECT ReadRect(const uint8_t* p) {
    RECT r;
    GetBERect(p, &r);
    return r;
}

uint64_t Left(const uint8_t* p, const uint8_t* end) { return p < end ? uint64_t(end - p) : 0; }

// What one DrawPICT call draws with.
struct tPICTState {
    RECT frame;  // the mapping frame
    RECT dst;
    RECT clip;   // dst within the caller's clip rectangle
    bool useButtonFace;
    COLORREF buttonFace;
};

// A BITMAPINFO of one row with its colour table.
struct tRowInfo {
    BITMAPINFOHEADER header;
    RGBQUAD colours[256];
};

// One row of width pixels from source column srcX drawn at device (x, y), within the clip.
void DrawRow(HDC dc, const tPICTState& st, const tRowInfo& info, const uint8_t* row, int32_t srcX, int32_t width,
             int32_t x, int32_t y, bool direct) {
    if (y < st.clip.top || y >= st.clip.bottom || width <= 0) return;
    int64_t skip = std::max<int64_t>(0, int64_t(st.clip.left) - x);
    int64_t drawn = std::min<int64_t>(int64_t(x) + width, st.clip.right) - (int64_t(x) + skip);
    if (drawn <= 0) return;
    int32_t rc = StretchDIBits(dc, int32_t(x + skip), y, int32_t(drawn), 1, int32_t(srcX + skip), 0, int32_t(drawn), 1,
                               row, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, SRCCOPY);
    if (rc == 0 && direct) ZPPrintf("StretchDIBits returns 0\n");
}

// Skips a region (its first word is its size, itself included); false when it passes the end.
bool SkipRegion(const uint8_t*& q, const uint8_t* end) {
    if (Left(q, end) < 2) return false;
    uint32_t n = std::max<uint32_t>(GetBE16(q), 2);
    if (n > Left(q, end)) return false;
    q += n;
    return true;
}

// The byte count before a packed row: one byte when rows are at most 250 bytes, else a word.
// False when it (or the row it counts) passes the end.
bool PackedRow(const uint8_t*& q, const uint8_t* end, uint32_t rowBytes, const uint8_t** row, uint32_t* length) {
    uint32_t countBytes = rowBytes > 250 ? 2 : 1;
    if (Left(q, end) < countBytes) return false;
    uint32_t n = countBytes == 2 ? GetBE16(q) : q[0];
    if (n > Left(q, end) - countBytes) return false;
    *row = q + countBytes;
    *length = n;
    q += countBytes + n;
    return true;
}

// The bytes a PackBits stream of items of unit bytes decodes to; 0 when a run is cut short.
uint64_t PackedLength(const uint8_t* s, const uint8_t* sEnd, uint32_t unit) {
    uint64_t total = 0;
    while (s < sEnd) {
        uint32_t n = *s++;
        uint64_t items = n < 128 ? n + 1 : 257 - n;
        uint64_t take = n < 128 ? items * unit : unit;
        if (take > uint64_t(sEnd - s)) return 0;
        s += take;
        total += items * unit;
    }
    return total;
}

// Rows under 8 bytes are stored unpacked by QuickDraw, yet some writers pack them anyway: they
// are taken as packed when every row's count and runs decode to exactly the row's bytes.
bool ShortRowsPacked(const uint8_t* q, const uint8_t* end, int32_t rows, uint32_t rowBytes, uint64_t rowLength,
                     uint32_t unit) {
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row;
        uint32_t length;
        if (!PackedRow(q, end, rowBytes, &row, &length) || PackedLength(row, row + length, unit) != rowLength)
            return false;
    }
    return true;
}

// One BitsRect, BitsRgn, PackBitsRect or PackBitsRgn opcode: the data bytes used (all that is
// left when its rows run past the end), 0 when it cannot be drawn.
uint64_t HandleBitmap(const uint8_t* p, uint16_t opcode, const uint8_t* end, HDC dc, const tPICTState& st) {
    const uint8_t* q = p;
    if (Left(q, end) < 10) return 0;
    uint16_t rowWord = GetBE16(q);
    uint32_t rowBytes = rowWord & 0x7FFF;
    RECT bounds = ReadRect(q + 2);
    q += 10;
    tRowInfo info{};
    int32_t pixelSize = 1;
    COLORREF white = st.useButtonFace ? st.buttonFace : RGB(255, 255, 255);
    if (rowWord & 0x8000) {
        // A pixel map: its record (36 bytes), then the colour table's seed, flags and size.
        if (Left(q, end) < 44) return 0;
        pixelSize = GetBE16(q + 18);
        if (pixelSize != 1 && pixelSize != 2 && pixelSize != 4 && pixelSize != 8) return 0;
        uint32_t entries = uint32_t(GetBE16(q + 42)) + 1;
        q += 44;
        if (uint64_t(entries) * 8 > Left(q, end)) return 0;
        uint32_t used = std::min<uint32_t>(entries, 1u << pixelSize);
        for (uint32_t k = 0; k < used; ++k) {
            const uint8_t* e = q + 8 * k;  // value, red, green, blue; the high bytes count
            COLORREF c = RGB(e[2], e[4], e[6]);
            if (c == RGB(255, 255, 255)) c = white;
            info.colours[k] = RGBQUAD{GetBValue(c), GetGValue(c), GetRValue(c), 0};
        }
        q += uint64_t(entries) * 8;
    } else {
        // A one-bit bitmap: 0 white, 1 black.
        info.colours[0] = RGBQUAD{GetBValue(white), GetGValue(white), GetRValue(white), 0};
    }
    if (Left(q, end) < 18) return 0;
    RECT src = ReadRect(q), dstRect = ReadRect(q + 8);
    q += 18;  // and the transfer mode
    if ((opcode & 1) && !SkipRegion(q, end)) return 0;
    RECT mapped = MapRect(dstRect, st.dst, st.frame);
    int32_t rows = bounds.bottom - bounds.top, width = bounds.right - bounds.left;
    if (rows <= 0 || width <= 0) return uint64_t(q - p);
    int32_t drawBits = pixelSize == 2 ? 4 : pixelSize;
    info.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width, 1, 1, uint16_t(drawBits), BI_RGB, 0, 2400, 2400, 0, 0};
    bool packed = (opcode & 0x08) && (rowBytes >= 8 || ShortRowsPacked(q, end, rows, rowBytes, rowBytes, 1));
    uint64_t needed = (uint64_t(width) * uint32_t(drawBits) + 31) / 32 * 4;
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(std::max<uint64_t>(needed, rowBytes) + 8, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    int32_t firstRow = src.top - bounds.top, srcX = src.left - bounds.left, srcWidth = src.right - src.left;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row;
        uint32_t length;
        if (packed) {
            if (!PackedRow(q, end, rowBytes, &row, &length)) return Left(p, end);
        } else {
            if (rowBytes > Left(q, end)) return Left(p, end);
            row = q, length = rowBytes;
            q += rowBytes;
        }
        int64_t y = int64_t(mapped.top) + r - firstRow;
        if (r < firstRow || r >= src.bottom - bounds.top || y < st.clip.top || y >= st.clip.bottom) continue;
        std::fill(buffer.begin(), buffer.end(), 0);
        if (packed)
            UnpackBits8(row, buffer.data(), buffer.data() + rowBytes, row + length);
        else
            std::memcpy(buffer.data(), row, length);
        if (pixelSize == 2) Nibbles2To4(buffer.data(), width);
        DrawRow(dc, st, info, buffer.data(), srcX, srcWidth, mapped.left, int32_t(y), false);
    }
    return uint64_t(q - p);
}

// One DirectBitsRect or DirectBitsRgn opcode: the data bytes used, 0 when it cannot be drawn.
uint64_t DirectBitmap(const uint8_t* p, uint16_t opcode, const uint8_t* end, HDC dc, const tPICTState& st) {
    const uint8_t* q = p;
    // Base address, row bytes, bounds, the pixel map record and the two rectangles and mode.
    if (Left(q, end) < 68) return 0;
    uint32_t rowBytes = GetBE16(q + 4) & 0x7FFF;
    RECT bounds = ReadRect(q + 6);
    uint32_t packType = GetBE16(q + 16);
    uint32_t pixelSize = GetBE16(q + 32);
    uint32_t components = GetBE16(q + 34);
    if (components != 3 && components != 4) return 0;
    RECT src = ReadRect(q + 50), dstRect = ReadRect(q + 58);
    q += 68;
    if (opcode == 0x9B && !SkipRegion(q, end)) return 0;
    RECT mapped = MapRect(dstRect, st.dst, st.frame);
    int32_t rows = bounds.bottom - bounds.top;
    if (rowBytes < 8 && (packType == 3 || packType == 4) &&
        !ShortRowsPacked(q, end, rows, rowBytes, packType == 3 ? rowBytes : uint64_t(rowBytes / 4) * components,
                         packType == 3 ? 2 : 1))
        packType = 1;
    uint32_t perRow;
    switch (packType) {
    case 1:
        if (pixelSize != 16 && pixelSize != 32) return 0;
        perRow = rowBytes / (pixelSize / 8);
        break;
    case 3: perRow = rowBytes / 2; break;
    case 4: perRow = rowBytes / 4; break;
    default: return 0;
    }
    if (rows <= 0) return uint64_t(q - p);
    tRowInfo info{};
    info.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), int32_t(perRow), 1, 1, 24, BI_RGB, 0, 2800, 2800, 0, 0};
    std::vector<uint8_t> planes, out;
    try {
        planes.assign(uint64_t(perRow) * 4 + 8, 0);
        out.assign(uint64_t(perRow) * 3 + 8, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    int32_t firstRow = src.top - bounds.top, srcX = src.left - bounds.left, srcWidth = src.right - src.left;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row;
        uint32_t length;
        if (packType == 1) {
            if (rowBytes > Left(q, end)) return Left(p, end);
            row = q, length = rowBytes;
            q += rowBytes;
        } else if (!PackedRow(q, end, rowBytes, &row, &length)) {
            // A 16-bit picture cut short ends the walk; a 32-bit one fails.
            return packType == 3 ? Left(p, end) : 0;
        }
        int64_t y = int64_t(mapped.top) + r - firstRow;
        if (perRow == 0 || r < firstRow || r >= src.bottom - bounds.top || y < st.clip.top || y >= st.clip.bottom)
            continue;
        std::fill(planes.begin(), planes.end(), 0);
        if (packType == 4) {
            UnpackBits8(row, planes.data(), planes.data() + uint64_t(perRow) * components, row + length);
            PlanesToRGB(planes.data(), int32_t(perRow), int32_t(components), out.data());
        } else if (packType == 3) {
            UnpackBits16(row, out.data(), out.data() + uint64_t(perRow) * 2, row + length);
            RGB555ToRGB(out.data(), int32_t(perRow));
        } else if (pixelSize == 16) {
            std::memcpy(out.data(), row, uint64_t(perRow) * 2);
            RGB555ToRGB(out.data(), int32_t(perRow));
        } else {
            for (uint32_t x = 0; x < perRow; ++x) {  // unused, red, green, blue
                out[3 * x] = row[4 * x + 3];
                out[3 * x + 1] = row[4 * x + 2];
                out[3 * x + 2] = row[4 * x + 1];
            }
        }
        if (st.useButtonFace) ReplaceWhite(out.data(), int32_t(perRow), st.buttonFace);
        DrawRow(dc, st, info, out.data(), srcX, srcWidth, mapped.left, int32_t(y), true);
    }
    return uint64_t(q - p);
}

// Where the picture starts in the data: 0, 512 after a file header, or -1 when the version opcode
// is at neither place (data of 512 bytes or less has no room for a file header).
int64_t PictureStart(const uint8_t* data, uint64_t size) {
    if (!data || size == 0 || data[size - 1] != 0xFF) return -1;
    auto versionAt = [&](uint64_t at) {
        return size > at + 1 && (data[at] == 0x11 || (data[at] == 0x00 && data[at + 1] == 0x11));
    };
    if (versionAt(10)) return 0;
    if (size > 512 && versionAt(522)) return 512;
    return -1;
}

}  // namespace

uint32_t PICTOpcodeDataSize(uint16_t opcode, const uint8_t* data, const uint8_t* end) {
    static const uint8_t kFixed[0x24] = {0, 0, 8, 2, 1, 2, 4, 4, 2, 8, 8, 4, 4, 2, 4, 4, 8, 1,
                                         0, 0, 0,  // pixel patterns, below
                                         2, 2, 0, 0, 0, 6, 6, 0, 6, 0, 6, 8, 4, 6, 2};
    auto word = [&]() -> uint32_t { return Left(data, end) >= 2 ? GetBE16(data) : kPICTUnknownSize; };
    auto dword = [&]() -> uint32_t {
        if (Left(data, end) < 4) return kPICTUnknownSize;
        uint32_t n = GetBE32(data);
        return n > kPICTUnknownSize - 5 ? kPICTUnknownSize : n + 4;
    };
    if (opcode >= 0x12 && opcode <= 0x14) {
        // Only a dither pattern has a fixed size: type, pattern and colour.
        return word() == 2 ? 16 : kPICTUnknownSize;
    }
    if (opcode < 0x24) return kFixed[opcode];
    if (opcode <= 0x2F) {
        uint32_t n = word();
        return n == kPICTUnknownSize ? n : n + 2;
    }
    if (opcode <= 0x5F) return opcode & 0x08 ? 0 : 8;
    if (opcode <= 0x6F) return opcode & 0x08 ? 4 : 12;
    if (opcode <= 0x87) return opcode & 0x08 ? 0 : word();
    if (opcode <= 0x8F) return 0;
    if (opcode <= 0xAF) {
        uint32_t n = word();
        return n == kPICTUnknownSize ? n : n + 2;
    }
    if (opcode <= 0xCF) return 0;
    if (opcode <= 0xFF) return dword();
    if (opcode <= 0x7FFF) return uint32_t(opcode >> 8) * 2;
    if (opcode <= 0x80FF) return 0;
    return dword();
}

RECT MapRect(const RECT& rect, const RECT& dst, const RECT& frame) {
    int64_t fw = int64_t(frame.right) - frame.left, fh = int64_t(frame.bottom) - frame.top;
    int64_t dw = int64_t(dst.right) - dst.left, dh = int64_t(dst.bottom) - dst.top;
    if (fw <= 0 || fh <= 0) fw = dw, fh = dh;  // an empty frame maps without scaling
    auto scale = [](int64_t v, int64_t num, int64_t den) -> int64_t {
        if (den <= 0) return v;
        int64_t n = v * num;
        return n >= 0 ? (n + den / 2) / den : (n - den / 2) / den;
    };
    auto clamp = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
    int64_t left = scale(int64_t(rect.left) - frame.left, dw, fw) + dst.left;
    int64_t top = scale(int64_t(rect.top) - frame.top, dh, fh) + dst.top;
    int64_t right = left + scale(int64_t(rect.right) - rect.left, dw, fw);
    int64_t bottom = top + scale(int64_t(rect.bottom) - rect.top, dh, fh);
    return RECT{clamp(left), clamp(top), clamp(right), clamp(bottom)};
}

uint64_t UnpackBits8(const uint8_t* s, uint8_t* out, uint8_t* outEnd, const uint8_t* sEnd) {
    uint8_t* o = out;
    while (s < sEnd && o < outEnd) {
        uint32_t n = *s++;
        if (n < 128) {
            uint64_t k = std::min<uint64_t>({uint64_t(n) + 1, uint64_t(sEnd - s), uint64_t(outEnd - o)});
            std::memcpy(o, s, k);
            o += k;
            s += std::min<uint64_t>(uint64_t(n) + 1, uint64_t(sEnd - s));
        } else {
            if (s >= sEnd) break;
            uint64_t k = std::min<uint64_t>(257 - n, uint64_t(outEnd - o));
            std::memset(o, *s++, k);
            o += k;
        }
    }
    return uint64_t(o - out);
}

uint64_t UnpackBits16(const uint8_t* s, uint8_t* out, uint8_t* outEnd, const uint8_t* sEnd) {
    uint8_t* o = out;
    auto words = [](const uint8_t* a, const uint8_t* b) { return uint64_t(b - a) / 2; };
    while (s < sEnd && o < outEnd) {
        uint32_t n = *s++;
        if (n < 128) {
            uint64_t k = std::min<uint64_t>({uint64_t(n) + 1, words(s, sEnd), words(o, outEnd)});
            std::memcpy(o, s, 2 * k);
            o += 2 * k;
            s += 2 * std::min<uint64_t>(uint64_t(n) + 1, words(s, sEnd));
            if (k < uint64_t(n) + 1) break;  // one of the buffers ended inside the run
        } else {
            if (words(s, sEnd) < 1) break;
            uint64_t k = std::min<uint64_t>(257 - n, words(o, outEnd));
            for (uint64_t i = 0; i < k; ++i, o += 2) o[0] = s[0], o[1] = s[1];
            s += 2;
            if (k == 0) break;
        }
    }
    return uint64_t(o - out);
}

void PlanesToRGB(const uint8_t* planes, int32_t length, int32_t components, uint8_t* out) {
    if (length <= 0) return;
    const uint8_t* red = planes + (components == 4 ? length : 0);
    const uint8_t* green = red + length;
    const uint8_t* blue = green + length;
    for (int32_t x = 0; x < length; ++x) {
        out[3 * x] = blue[x];
        out[3 * x + 1] = green[x];
        out[3 * x + 2] = red[x];
    }
}

void RGB555ToRGB(uint8_t* row, int32_t length) {
    for (int32_t x = length - 1; x >= 0; --x) {
        uint32_t v = GetBE16(row + 2 * x);
        uint32_t r = v >> 10 & 31, g = v >> 5 & 31, b = v & 31;
        row[3 * x] = uint8_t(b << 3 | b >> 2);
        row[3 * x + 1] = uint8_t(g << 3 | g >> 2);
        row[3 * x + 2] = uint8_t(r << 3 | r >> 2);
    }
}

void Nibbles2To4(uint8_t* row, int32_t length) {
    auto pixel = [row](int32_t i) { return uint8_t(row[i >> 2] >> (6 - 2 * (i & 3)) & 3); };
    // Byte k of the output is read from bytes at or before k / 2, so working down is safe.
    for (int32_t k = (length - 1) / 2; k >= 0; --k) {
        uint8_t high = pixel(2 * k), low = 2 * k + 1 < length ? pixel(2 * k + 1) : 0;
        row[k] = uint8_t(high << 4 | low);
    }
}

void Map4BitRow(uint8_t* row, int32_t length, const uint8_t table[256]) {
    for (int32_t k = 0; 2 * k < length; ++k) {
        uint8_t high = table[row[2 * k]] & 15, low = 2 * k + 1 < length ? table[row[2 * k + 1]] & 15 : 0;
        row[k] = uint8_t(high << 4 | low);
    }
}

void ReplaceWhite(uint8_t* row, int32_t pixels, COLORREF colour) {
    for (int32_t x = 0; x < pixels; ++x) {
        uint8_t* p = row + 3 * x;
        if (p[0] == 255 && p[1] == 255 && p[2] == 255)
            p[0] = GetBValue(colour), p[1] = GetGValue(colour), p[2] = GetRValue(colour);
    }
}

int32_t NearestVGAIndex(COLORREF colour) {
    // As stored: blue, green, red.
    static const uint8_t kVGA[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                        {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                        {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                        {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    int32_t best = 0, bestDistance = INT32_MAX;
    for (int32_t i = 0; i < 16; ++i) {
        int32_t db = kVGA[i][0] - GetBValue(colour), dg = kVGA[i][1] - GetGValue(colour),
                dr = kVGA[i][2] - GetRValue(colour);
        int32_t d = db * db + dg * dg + dr * dr;
        if (d == 0) return i;
        if (d < bestDistance) bestDistance = d, best = i;
    }
    return best;
}

int8_t DrawPICT(HDC dc, const uint8_t* data, uint64_t size, const RECT* dstRect, const RECT* clipRect,
                bool useButtonFace) {
    if (!data || !dstRect || !clipRect || size < 12) return -1;
    tPICTState st{};
    st.dst = *dstRect;
    IntersectRect(&st.clip, dstRect, clipRect);  // empty: the picture is walked and nothing drawn
    st.useButtonFace = useButtonFace;
    if (useButtonFace) st.buttonFace = GetNearestColor(dc, GetSysColor(COLOR_BTNFACE));
    const uint8_t* end = data + size;
    st.frame = ReadRect(data + 2);
    const uint8_t* p = data + 10;
    int32_t version;
    if (p[0] == 0x11) {
        version = p[1];
        p += 2;
    } else if (Left(p, end) >= 3 && p[0] == 0x00 && p[1] == 0x11) {
        version = p[2];
        p += 3;
    } else {
        return -1;
    }
    if (version == 2) {
        // The rest of 0x02FF, then the header opcode 0x0C00 and its 24 bytes.
        if (Left(p, end) < 27 || p[0] != 0xFF || p[1] != 0x0C || p[2] != 0x00 || p[3] != 0xFF) return -1;
        if (p[4] == 0xFE) {
            // Extended: reserved, resolutions, then the optimal source rectangle.
            RECT source = ReadRect(p + 3 + 12);
            if (source.right > source.left && source.bottom > source.top) st.frame = source;
        } else if (p[4] != 0xFF) {
            return -1;
        }
        p += 3 + 24;
    } else if (version != 1) {
        return -1;
    }
    while (p < end) {
        uint16_t opcode;
        if (version == 2) {
            if ((p - data) & 1) ++p;
            if (Left(p, end) < 2) break;
            opcode = GetBE16(p);
            p += 2;
        } else {
            opcode = *p++;
        }
        uint64_t left = Left(p, end), n;
        switch (opcode) {
        case 0xFF: return 0;
        case 0x01:
            if (left < 2) return 0;
            n = std::max<uint32_t>(GetBE16(p), 2);
            break;
        case 0x1E: n = 0; break;
        case 0x1F: n = 6; break;
        case 0x28:
            if (left < 5) return 0;
            n = 5 + uint64_t(p[4]);
            break;
        case 0x29:
        case 0x2A:
            if (left < 2) return 0;
            n = 2 + uint64_t(p[1]);
            break;
        case 0x2B:
            if (left < 3) return 0;
            n = 3 + uint64_t(p[2]);
            break;
        case 0x90:
        case 0x91:
        case 0x98:
        case 0x99:
            n = HandleBitmap(p, opcode, end, dc, st);
            if (n == 0) return -1;
            break;
        case 0x9A:
        case 0x9B:
            if (opcode == 0x9B || (left >= 4 && GetBE32(p) == 0x000000FF)) {
                n = DirectBitmap(p, opcode, end, dc, st);
                if (n == 0) return -1;
            } else {
                n = PICTOpcodeDataSize(opcode, p, end);
            }
            break;
        case 0xA0: n = 2; break;
        case 0xA1:
            if (left < 4) return 0;
            n = 4 + uint64_t(GetBE16(p + 2));
            break;
        default: n = PICTOpcodeDataSize(opcode, p, end); break;
        }
        if (n == kPICTUnknownSize || n > left) return 0;  // the picture ends here
        p += n;
    }
    return 0;
}

int32_t ReadPICT(const uint8_t* data, uint64_t size, CDIBitmap* bitmap) {
    if (!data || !bitmap) return -1;
    int64_t start = PictureStart(data, size);
    if (start < 0) return -1;
    data += start;
    size -= uint64_t(start);
    if (size < 12) return -1;
    RECT frame = ReadRect(data + 2);
    int32_t width = frame.right - frame.left, height = frame.bottom - frame.top;
    if (CheckImageSize(width, height) != 0) return -1;
    if (!bitmap->Create(width, height, kDIBDirect)) return -1;
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return -1;
    HGDIOBJ previous = SelectObject(dc, bitmap->hDIBSection);
    int32_t rc = -1;
    if (previous) {
        RECT whole{0, 0, width, height};
        rc = DrawPICT(dc, data, size, &whole, &whole, false);
        SelectObject(dc, previous);
    }
    DeleteDC(dc);
    bitmap->ResetReadCursor();
    return rc;
}
