// CRC-16 (0x1021), CRC-32 (reflected 0xEDB88320, slicing by eight) and CRCBits.
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "charset/crc.h"
#include "crc32_accel.h"

namespace {

// Computes CRC-16, CRC-32 and a CRC of selectable width from 1 to 64 bits. The first two use
// tables built at compile time, while the width tables are filled on demand and shared by all
// threads. The CRC-32 entry points differ only in how they invert the register around a common
// loop, which hands the bulk of a long input to the hardware function, if there is one, and the
// tail to the tables.
constexpr std::array<uint16_t, 256> MakeCRC16Table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte enters at the top of the 16-bit register. For i = 1 seven shifts give 0x8000,
        // the eighth gives 0x10000 ^ 0x1021 = 0x11021, and the cast below keeps 0x1021.
        unsigned crc = i << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        t[i] = uint16_t(crc);
    }
    return t;
}
constexpr std::array<uint16_t, 256> kCRC16 = MakeCRC16Table();

// kCRC32[0] is the classic table; kCRC32[k][i] is the CRC of byte i followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCRC32Tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}
constexpr std::array<std::array<uint32_t, 256>, 8> kCRC32 = MakeCRC32Tables();

uint32_t CRC32Table(uint32_t crc, const uint8_t* p, uint64_t n) {
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        crc = (crc >> 8) ^ kCRC32[0][(crc ^ *p++) & 0xFF];
        --n;
    }
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        // The register overlaps only the first four bytes, so it goes into lo alone. Both must be
        // in little-endian order, hence the swap above.
        lo ^= crc;
        // The first byte has seven more behind it in this group and so uses table 7; the last has
        // none and uses table 0.
        crc = kCRC32[7][lo & 0xFF] ^ kCRC32[6][(lo >> 8) & 0xFF] ^ kCRC32[5][(lo >> 16) & 0xFF] ^
              kCRC32[4][lo >> 24] ^ kCRC32[3][hi & 0xFF] ^ kCRC32[2][(hi >> 8) & 0xFF] ^
              kCRC32[1][(hi >> 16) & 0xFF] ^ kCRC32[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ kCRC32[0][(crc ^ *p++) & 0xFF];
    return crc;
}

// Long runs go to the carry-less multiply when the processor has it; the rest through the tables.
uint32_t CRC32Loop(uint32_t crc, const uint8_t* p, uint64_t n) {
    static const crc_accel::CRC32Blocks fold = crc_accel::CRC32BlocksHW();
    if (fold && n >= 64) {
        // Rounds down to a multiple of 16, as fold requires: n = 100 gives 96, and the other 4
        // bytes go through the tables.
        size_t whole = size_t(n & ~uint64_t(15));
        crc = fold(crc, p, whole);
        p += whole;
        n -= whole;
    }
    return CRC32Table(crc, p, n);
}

// CRCBits tables, one per width, built on first use.
struct CRCBitsTable {
    std::atomic<bool> built{false};
    uint64_t poly[65];
    uint64_t table[256];
};
CRCBitsTable gBitsTables[65];
std::mutex gBitsLock;

constexpr uint64_t kBitsPoly64 = 0x0060034000F0D50Bull;
constexpr uint64_t kBitsInit = 0xFAC432B10CD5E44Aull;

inline uint64_t WidthMask(int width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

const CRCBitsTable& BitsTable(int width) {
    CRCBitsTable& t = gBitsTables[width];
    // Acquire pairs with the release store below, so a thread that sees built set also sees the
    // filled table. The second check, under the lock, keeps a thread that waited from filling it
    // again.
    if (t.built.load(std::memory_order_acquire)) return t;
    std::lock_guard<std::mutex> lock(gBitsLock);
    if (t.built.load(std::memory_order_relaxed)) return t;
    std::memset(t.poly, 0, sizeof t.poly);
    t.poly[64] = kBitsPoly64;
    for (int w = 63; w >= 16; --w) t.poly[w] = (t.poly[w + 1] >> 1) | 1;
    const uint64_t poly = t.poly[width];
    for (unsigned i = 0; i < 256; ++i) {
        // v becomes the carry-less product of i and poly: i = 3 gives (poly << 1) ^ poly.
        uint64_t v = 0;
        for (int b = 7; b >= 0; --b) {
            v <<= 1;
            if ((i >> b) & 1) v ^= poly;
        }
        t.table[i] = v;
    }
    t.built.store(true, std::memory_order_release);
    return t;
}

}  // namespace

uint16_t CRC16Update(uint16_t crc, const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    unsigned c = crc;
    for (size_t i = 0; i < length; ++i) c = ((c << 8) ^ kCRC16[((c >> 8) ^ p[i]) & 0xFF]) & 0xFFFF;
    return uint16_t(c);
}

uint16_t CalcCRC16(const void* data, uint32_t length, uint16_t initial) {
    // The result is byte-swapped (0x1234 becomes 0x3412), so it can't be passed back as initial to
    // continue a run; CRC16Update can be chained.
    return __builtin_bswap16(CRC16Update(initial, data, length));
}

uint32_t CalcCRC32(const void* data, uint64_t length) {
    return CRC32Loop(0xFFFFFFFFu, static_cast<const uint8_t*>(data), length) ^ 0xFFFFFFFFu;
}

uint32_t CalcCRC32Raw(const void* data, uint64_t length) {
    return CRC32Loop(0, static_cast<const uint8_t*>(data), length);
}

uint32_t CalcCRC32Update(uint32_t crc, const void* data, uint64_t length) {
    // The first inversion undoes the last one of the previous call, so pieces chain; starting with
    // crc = 0 gives the same value as CalcCRC32.
    return CRC32Loop(crc ^ 0xFFFFFFFFu, static_cast<const uint8_t*>(data), length) ^ 0xFFFFFFFFu;
}

uint64_t CRCBits(const uint8_t* data, uint64_t count, int width) {
    if (width < 1) width = 1;
    if (width > 64) width = 64;
    const CRCBitsTable& t = BitsTable(width);
    const uint64_t mask = WidthMask(width);
    // Widths up to 32 keep the register in one 32-bit half.
    const uint64_t regMask = width <= 32 ? 0xFFFFFFFFull : ~0ull;
    uint64_t reg = kBitsInit & mask;
    const int shift = width >= 8 ? width - 8 : 0;
    for (uint64_t i = 0; i < count; ++i) {
        unsigned idx = unsigned(reg >> shift) & 0xFF;
        // The byte is sign-extended to 32 bits but not to 64: 0x80 becomes 0xFFFFFF80, so it also
        // changes bits 8 to 31.
        uint64_t s = uint32_t(int32_t(int8_t(data[i])));
        reg = (((reg << 8) & mask) ^ t.table[idx] ^ s) & regMask;
    }
    return reg;
}

uint64_t CRCBitsData(const void* data, uint64_t count, int width) {
    return CRCBits(static_cast<const uint8_t*>(data), count, width);
}
