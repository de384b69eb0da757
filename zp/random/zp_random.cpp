// Linear congruential generators with clock reseeding, and the kernel's CSPRNG for secrets.
#include "zp/zp_random.h"

#include "charset/crc.h"
#include "charset/digest.h"
#include "zp/zp_clock.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// What a reseed digests: the clock of the last reseed, the number of draws and of reseeds.
struct ReseedRecord {
    uint64_t clock;
    uint32_t draws;
    uint32_t reseeds;
};
static_assert(sizeof(ReseedRecord) == 16);


void Reseed(ReseedRecord& r) {
    r.clock = uint64_t(ZPMicroseconds());
    r.reseeds++;
}

struct {
    uint32_t state = 0x2F6B3C1Du;
    ReseedRecord rec{};
} g16;

struct {
    uint64_t state = 0x5DEECE66D1234567ULL;
    ReseedRecord rec{};
} g32;

struct {
    uint64_t a = 0x9E3779B97F4A7C15ULL;
    uint64_t b = 0xC2B2AE3D27D4EB4FULL;
    ReseedRecord rec{};
} g64;

}  // namespace

uint16_t ZPRandom16(uint16_t bound) {
    if ((g16.state & 0x84211028u) == 0x84201028u) {
        Reseed(g16.rec);
        g16.state ^= CalcCRC32(&g16.rec, sizeof g16.rec);
    }
    g16.rec.draws++;
    g16.state = g16.state * 214013u + 2531011u;
    uint16_t v = uint16_t(g16.state >> 16);
    if (bound == 0 || bound == 0xFFFF) return v;
    return uint16_t(v % (uint32_t(bound) + 1));
}

uint32_t ZPRandom32(uint32_t bound) {
    constexpr uint64_t kMask = 0x8010402001000800ULL;
    if ((g32.state & kMask) == kMask) {
        Reseed(g32.rec);
        g32.state ^= CRCBitsData(&g32.rec, sizeof g32.rec, 64);
    }
    g32.rec.draws++;
    g32.state = g32.state * 2862933555777941757ULL - 3037000493ULL;
    uint32_t v = uint32_t(g32.state >> 24);
    if (bound == 0 || bound == 0xFFFFFFFFu) return v;
    return uint32_t(v % (uint64_t(bound) + 1));
}

uint64_t ZPRandom64(uint64_t bound) {
    constexpr uint64_t kMask = 0x0402040008010020ULL;
    if ((g64.a & kMask) == kMask) {
        Reseed(g64.rec);
        CSHA1 sha;
        sha.Update(&g64.rec, sizeof g64.rec);
        sha.Final();
        const uint8_t* d = sha.GetDigest();
        uint64_t a = 0, b = 0;
        for (int i = 7; i >= 0; i--) {
            a = a << 8 | d[1 + i];   // digest bytes 1 to 8, little-endian
            b = b << 8 | d[11 + i];  // digest bytes 11 to 18
        }
        g64.a ^= a;
        g64.b ^= b;
    }
    g64.rec.draws++;
    g64.a = g64.a * 6364136223846793005ULL - 1442695040888963407ULL;
    g64.b = g64.b * 3935559000370003845ULL - 2691343689449507681ULL;
    uint64_t v = (g64.a & 0x0F0F0F0F0F0F0F0FULL) | (g64.b & 0xF0F0F0F0F0F0F0F0ULL);
    if (bound == 0 || bound == UINT64_MAX) return v;
    return v % (bound + 1);
}

bool ZPRandomSecureBytes(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
}

uint64_t ZPRandomSecure64() {
    uint64_t v;
    if (!ZPRandomSecureBytes(&v, sizeof v)) abort();
    return v;
}

uint32_t ZPRandomSecure32() { return uint32_t(ZPRandomSecure64()); }

uint64_t ZPRandomSecureBelow(uint64_t n) {
    if (n == 0) return 0;
    // Reject the top partial range so every value is equally likely.
    uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
        uint64_t v = ZPRandomSecure64();
        if (v < limit) return v % n;
    }
}

void ZPRandomSecureToken(char* out, size_t chars) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char bytes[64];
    size_t i = 0;
    while (i < chars) {
        size_t take = chars - i < sizeof bytes ? chars - i : sizeof bytes;
        if (!ZPRandomSecureBytes(bytes, take)) abort();
        for (size_t k = 0; k < take; k++) out[i++] = kAlphabet[bytes[k] & 63];
    }
    out[chars] = 0;
}
