// CRC-32 by carry-less multiplication (PCLMULQDQ): four 128-bit lanes are folded 64 bytes at a time,
// then folded to one lane, reduced to 64 bits and Barrett-reduced to the 32-bit register. The
// constants are powers of x modulo the bit-reflected polynomial 0x1DB710641.
#include "crc32_accel.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

namespace {

bool HasPCLMUL() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & (1u << 1)) && (c & (1u << 19));  // PCLMULQDQ and SSE4.1
}

#define ZR_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

ZR_CLMUL_TARGET inline __m128i Load(const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// acc * x^128 (as the two halves times k) plus the next 128 bits.
ZR_CLMUL_TARGET inline __m128i Fold(__m128i acc, __m128i next, __m128i k) {
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

ZR_CLMUL_TARGET uint32_t FoldCRC32(uint32_t crc, const uint8_t* p, size_t n) {
    alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4ull, 0x01c6e41596ull};
    alignas(16) static const uint64_t k3k4[2] = {0x01751997d0ull, 0x00ccaa009eull};
    alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124ull, 0};
    alignas(16) static const uint64_t poly[2] = {0x01db710641ull, 0x01f7011641ull};

    __m128i x1 = Load(p), x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    n -= 64;
    while (n >= 64) {
        __m128i a1 = _mm_clmulepi64_si128(x1, k, 0x00), a2 = _mm_clmulepi64_si128(x2, k, 0x00);
        __m128i a3 = _mm_clmulepi64_si128(x3, k, 0x00), a4 = _mm_clmulepi64_si128(x4, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, a1), Load(p));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, a2), Load(p + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, a3), Load(p + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, a4), Load(p + 48));
        p += 64;
        n -= 64;
    }
    // Four lanes into one.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = Fold(x1, x2, k);
    x1 = Fold(x1, x3, k);
    x1 = Fold(x1, x4, k);
    while (n >= 16) {
        x1 = Fold(x1, Load(p), k);
        p += 16;
        n -= 16;
    }
    // 128 bits to 64.
    const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x2);
    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x10);
    x2 = _mm_and_si128(x2, mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return uint32_t(_mm_extract_epi32(x1, 1));
}

}  // namespace

namespace crc_accel {
CRC32Blocks CRC32BlocksHW() { return HasPCLMUL() ? FoldCRC32 : nullptr; }
}  // namespace crc_accel

#else

namespace crc_accel {
CRC32Blocks CRC32BlocksHW() { return nullptr; }
}  // namespace crc_accel

#endif
