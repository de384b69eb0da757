// SHA-1 and SHA-256 on the x86 SHA extensions. The message schedule and round order follow the
// instructions' documented use; the portable functions in sha.cpp stay the reference.
#include "sha_accel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

#include <utility>

namespace {

// Hashes whole 64-byte blocks with the x86 SHA instructions, and hands out a block function only
// after CPUID reports the needed features. Each block function rearranges the caller's state into
// the lane order the instructions expect, runs each block through a compile-time sequence of
// four-round groups over a rolling window of sixteen schedule words, adds the state from before
// the block, and finally stores the words back in plain order. Padding is left to the caller.
bool HasSHAExtensions() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    // This query overwrites c, so the two SSE bits must be read before it.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}

#define ZR_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One group of four SHA-1 rounds; G is the group number 0..19.
template <int G>
ZR_SHA_TARGET inline __attribute__((always_inline)) void SHA1Group(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                                      __m128i (&m)[4]) {
    // The two registers swap roles by parity. Group 0 fills e1 before group 1 reads it, so e1 may
    // enter a block unset.
    __m128i& ein = (G & 1) ? e1 : e0;
    __m128i& eout = (G & 1) ? e0 : e1;
    if constexpr (G == 0) {
        ein = _mm_add_epi32(ein, m[0]);
    } else {
        ein = _mm_sha1nexte_epu32(ein, m[G & 3]);
    }
    // Must precede the rounds: the next group's sha1nexte derives its e from this old a.
    eout = abcd;
    // Words for group N are built in place: msg1 in group N-3, the xor in N-2, msg2 in N-1. For
    // group 4 that is m[0] in groups 1, 2 and 3.
    if constexpr (G >= 3 && G <= 18) m[(G + 1) & 3] = _mm_sha1msg2_epu32(m[(G + 1) & 3], m[G & 3]);
    // The round function selector must be an immediate, hence G as a template parameter; group 7
    // (rounds 28 to 31) gives 1.
    abcd = _mm_sha1rnds4_epu32(abcd, ein, G / 5);
    if constexpr (G >= 1 && G <= 16) m[(G + 3) & 3] = _mm_sha1msg1_epu32(m[(G + 3) & 3], m[G & 3]);
    if constexpr (G >= 2 && G <= 17) m[(G + 2) & 3] = _mm_xor_si128(m[(G + 2) & 3], m[G & 3]);
}

template <int... G>
ZR_SHA_TARGET inline __attribute__((always_inline)) void SHA1Groups(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                                       __m128i (&m)[4],
                                                                       std::integer_sequence<int, G...>) {
    (SHA1Group<G>(abcd, e0, e1, m), ...);
}

ZR_SHA_TARGET void SHA1BlocksNI(uint32_t* state, const uint8_t* data, size_t n) {
    // Reverses all 16 bytes, which puts the first big-endian word in the top lane, where e is also
    // kept.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; n; --n, data += 64) {
        __m128i abcdSave = abcd, e0Save = e0, e1;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
        SHA1Groups(abcd, e0, e1, m, std::make_integer_sequence<int, 20>());
        // Group 19 left the abcd from before its rounds in e0; this rotates its a into e and adds
        // the saved e.
        e0 = _mm_sha1nexte_epu32(e0, e0Save);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

using digest_accel::kK256;

// One group of four SHA-256 rounds; G is 0..15.
template <int G>
ZR_SHA_TARGET inline __attribute__((always_inline)) void SHA256Group(__m128i& s0, __m128i& s1, __m128i (&m)[4]) {
    // The aligned load needs kK256 on a 16-byte boundary.
    __m128i msg = _mm_add_epi32(m[G & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * G)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    if constexpr (G >= 3 && G <= 14) {
        // Gathers the words seven back: for G = 3, words 9 to 12 from m[2] and m[3].
        __m128i t = _mm_alignr_epi8(m[G & 3], m[(G + 3) & 3], 4);
        m[(G + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(G + 1) & 3], t), m[G & 3]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    // After two rounds the old ABEF serves as CDGH, so the registers trade places instead of being
    // shuffled.
    s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
    // Must follow the alignr above, which still needs this same element unmodified.
    if constexpr (G >= 1 && G <= 12) m[(G + 3) & 3] = _mm_sha256msg1_epu32(m[(G + 3) & 3], m[G & 3]);
}

template <int... G>
ZR_SHA_TARGET inline __attribute__((always_inline)) void SHA256Groups(__m128i& s0, __m128i& s1, __m128i (&m)[4],
                                                                         std::integer_sequence<int, G...>) {
    (SHA256Group<G>(s0, s1, m), ...);
}

ZR_SHA_TARGET void SHA256BlocksNI(uint32_t* state, const uint8_t* data, size_t n) {
    // Swaps bytes within each word only; unlike SHA-1, the first word stays in the lowest lane.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);  // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);  // EFGH
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);     // ABEF
    s1 = _mm_blend_epi16(s1, t, 0xF0);          // CDGH
    for (; n; --n, data += 64) {
        __m128i s0Save = s0, s1Save = s1;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
        SHA256Groups(s0, s1, m, std::make_integer_sequence<int, 16>());
        s0 = _mm_add_epi32(s0, s0Save);
        s1 = _mm_add_epi32(s1, s1Save);
    }
    // Undoes the entry shuffle; the letters run from high lane to low, so DCBA stores a first.
    t = _mm_shuffle_epi32(s0, 0x1B);     // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);    // DCHG
    s0 = _mm_blend_epi16(t, s1, 0xF0);   // DCBA
    s1 = _mm_alignr_epi8(s1, t, 8);      // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

}  // namespace

namespace digest_accel {
Blocks32 SHA1BlocksHW() { return HasSHAExtensions() ? SHA1BlocksNI : nullptr; }
Blocks32 SHA256BlocksHW() { return HasSHAExtensions() ? SHA256BlocksNI : nullptr; }
}  // namespace digest_accel

#else

namespace digest_accel {
Blocks32 SHA1BlocksHW() { return nullptr; }
Blocks32 SHA256BlocksHW() { return nullptr; }
}  // namespace digest_accel

#endif
