// Linear congruential generators with clock reseeding, and the kernel's CSPRNG for secrets.
#include "zp/zp_random.h"

#include "zp/zp_clock.h"

#include <openssl/sha.h>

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
// DigestRecord hashes the struct's raw bytes. A size of 16 proves there is no padding, so SHA-1
// reads nothing but the three fields.
static_assert(sizeof(ReseedRecord) == 16);


void Reseed(ReseedRecord& r) {
    r.clock = uint64_t(ZPMicroseconds());
    r.reseeds++;
}

// SHA-1 of the reseed record, stirred into a generator's state.
void DigestRecord(const ReseedRecord& r, uint8_t digest[SHA_DIGEST_LENGTH]) {
    SHA1(reinterpret_cast<const unsigned char*>(&r), sizeof r, digest);
}

// Builds the value from the sizeof(T) bytes at d with the last byte highest, whatever the host's
// byte order: 01 02 03 04 gives 0x04030201.
template <typename T>
T DigestBits(const uint8_t* d) {
    T v = 0;
    for (int i = int(sizeof(T)) - 1; i >= 0; i--) v = T(v << 8 | d[i]);
    return v;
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
    // Six tested bits must be set and bit 16 clear, which holds for one in 128 of the 32-bit
    // states. The digest is stirred in before the state steps, so it already affects this draw.
    if ((g16.state & 0x84211028u) == 0x84201028u) {
        Reseed(g16.rec);
        uint8_t d[SHA_DIGEST_LENGTH];
        DigestRecord(g16.rec, d);
        g16.state ^= DigestBits<uint32_t>(d);
    }
    g16.rec.draws++;
    g16.state = g16.state * 214013u + 2531011u;
    uint16_t v = uint16_t(g16.state >> 16);
    // bound is inclusive: 9 gives v % 10, so 0 to 9. A bound of 0 asks for the full range, not for
    // the constant 0.
    if (bound == 0 || bound == 0xFFFF) return v;
    return uint16_t(v % (uint32_t(bound) + 1));
}

uint32_t ZPRandom32(uint32_t bound) {
    constexpr uint64_t kMask = 0x8010402001000800ULL;
    if ((g32.state & kMask) == kMask) {
        Reseed(g32.rec);
        uint8_t d[SHA_DIGEST_LENGTH];
        DigestRecord(g32.rec, d);
        g32.state ^= DigestBits<uint64_t>(d);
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
        uint8_t d[SHA_DIGEST_LENGTH];
        DigestRecord(g64.rec, d);
        g64.a ^= DigestBits<uint64_t>(d + 1);   // digest bytes 1 to 8, little-endian
        g64.b ^= DigestBits<uint64_t>(d + 11);  // digest bytes 11 to 18
    }
    g64.rec.draws++;
    g64.a = g64.a * 6364136223846793005ULL - 1442695040888963407ULL;
    g64.b = g64.b * 3935559000370003845ULL - 2691343689449507681ULL;
    // Each byte of v takes its low four bits from a and its high four from b.
    uint64_t v = (g64.a & 0x0F0F0F0F0F0F0F0FULL) | (g64.b & 0xF0F0F0F0F0F0F0F0ULL);
    // For UINT64_MAX, bound + 1 would wrap to 0 and the modulo would divide by zero, so that bound
    // returns v directly.
    if (bound == 0 || bound == UINT64_MAX) return v;
    return v % (bound + 1);
}

bool ZPRandomSecureBytes(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on with the rest. On false, part of buf may be filled already.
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
        // limit is a multiple of n. For n = 10 it is 18446744073709551610, and the six values from
        // there up are drawn again.
        if (v < limit) return v % n;
    }
}

// out needs chars + 1 bytes, for the final 0.
void ZPRandomSecureToken(char* out, size_t chars) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char bytes[64];
    size_t i = 0;
    while (i < chars) {
        size_t take = chars - i < sizeof bytes ? chars - i : sizeof bytes;
        if (!ZPRandomSecureBytes(bytes, take)) abort();
        // The alphabet has 64 characters and 256 is a multiple of 64, so the mask favours none of
        // them. Byte 0x41 gives index 1, 'B'.
        for (size_t k = 0; k < take; k++) out[i++] = kAlphabet[bytes[k] & 63];
    }
    out[chars] = 0;
}
