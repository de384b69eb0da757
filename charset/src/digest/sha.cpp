// SHA-1 and the SHA-2 family (FIPS 180-4).
#include "charset/digest.h"
#include "zp/zp_endian.h"

#include <cstring>

#include "sha_accel.h"

namespace {

// Computes SHA-1 and SHA-2 digests of messages that arrive in pieces. Each class keeps its state,
// a one-block buffer, the buffer's fill level and the total byte count, and hands them to two
// shared templates: one cuts the input into blocks, the other pads the end. The templates call a
// block function that takes a run of blocks at once; for SHA-1 and the 32-bit SHA-2 variants it is
// a hardware version when one is offered, otherwise the portable one. Final writes the digest and
// its hexadecimal text and then calls Init, so the object is ready for another message.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// n must lie between 1 and 31, since a shift by the full word width is undefined; the 64-bit
// version has the same rule with 63.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// ---------------------------------------------------------------------------------------------
// Block functions (portable); each processes n consecutive blocks.

}  // namespace

namespace digest_accel {

// Updates state in place, so the caller must have loaded the start values. With n = 0 nothing is
// read or changed.
void SHA1BlocksPortable(uint32_t* state, const uint8_t* data, size_t n) {
    for (; n; --n, data += 64) {
        // The message schedule is a ring of the last 16 words, not a full array of 80; a word is
        // overwritten in the round that last needs it.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = ZPGetBE32(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
// Modulo 16, the offsets 13, 8, 2 and 0 mean 3, 8, 14 and 16 words back. For i = 16 it reads
// w[13], w[8], w[2] and w[0] and stores the result in w[0]. It must run once per round, in rising
// order.
#define SHA1_W(i) (w[(i) & 15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// wi is used exactly once, because SHA1_W writes to the ring and a second evaluation would change
// it. The assignments run from e back to a, so each old value is moved before it is overwritten.
#define SHA1_R(f, k, wi)                                   \
    {                                                      \
        uint32_t t = Rotl(a, 5) + (f) + e + (k) + (wi);    \
        e = d;                                             \
        d = c;                                             \
        c = Rotl(b, 30);                                   \
        b = a;                                             \
        a = t;                                             \
    }
        // d ^ (b & (c ^ d)) takes each bit from c where b is set and from d elsewhere. The first
        // 16 rounds use the loaded words, and the ring starts to turn at round 16.
        for (int i = 0; i < 16; ++i) SHA1_R((d ^ (b & (c ^ d))), 0x5a827999u, w[i]);
        for (int i = 16; i < 20; ++i) SHA1_R((d ^ (b & (c ^ d))), 0x5a827999u, SHA1_W(i));
        for (int i = 20; i < 40; ++i) SHA1_R((b ^ c ^ d), 0x6ed9eba1u, SHA1_W(i));
        // The majority of b, c and d, bit by bit.
        for (int i = 40; i < 60; ++i) SHA1_R(((b & c) | (d & (b | c))), 0x8f1bbcdcu, SHA1_W(i));
        for (int i = 60; i < 80; ++i) SHA1_R((b ^ c ^ d), 0xca62c1d6u, SHA1_W(i));
#undef SHA1_W
#undef SHA1_R
        // Adds the result to the state the block started from; the next block then begins from
        // this sum.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// Aligned for the hardware rounds, which load four constants at a time.
alignas(16) const uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Works like the SHA-1 function, with eight state words and 64 rounds, and loads the message words
// inside the round loop.
void SHA256BlocksPortable(uint32_t* state, const uint8_t* data, size_t n) {
    for (; n; --n, data += 64) {
        uint32_t w[16];
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t wi;
            if (i < 16) {
                wi = w[i] = ZPGetBE32(data + 4 * i);
            } else {
                // Modulo 16, i + 1 is 15 words back and i + 14 is 2 back. The += below supplies
                // the word 16 back, which is still in the slot: for i = 16, w[0] grows by w[9] and
                // the mixed w[1] and w[14].
                uint32_t w15 = w[(i + 1) & 15], w2 = w[(i + 14) & 15];
                uint32_t s0 = Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3);
                uint32_t s1 = Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10);
                wi = w[i & 15] += s0 + w[(i + 9) & 15] + s1;
            }
            // t1 and t2 must be computed before the variables move, as they need the old a to h.
            uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + (g ^ (e & (f ^ g))) + kK256[i] + wi;
            uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            // e takes the old d, so this line must come before d is replaced.
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}  // namespace digest_accel

namespace {

// One constant per round, read as kK512[j + i], where j is the first round of the current pass of
// sixteen.
const uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

void SHA512Blocks(uint64_t state[8], const uint8_t* data, size_t n) {
    // Sixteen rounds per pass with the working variables renamed instead of moved.
#define S512_BIG0(x) (Rotr64(x, 28) ^ Rotr64(x, 34) ^ Rotr64(x, 39))
#define S512_BIG1(x) (Rotr64(x, 14) ^ Rotr64(x, 18) ^ Rotr64(x, 41))
#define S512_SMALL0(x) (Rotr64(x, 1) ^ Rotr64(x, 8) ^ ((x) >> 7))
#define S512_SMALL1(x) (Rotr64(x, 19) ^ Rotr64(x, 61) ^ ((x) >> 6))
// Only d and h change: d becomes the next round's e and h its a. The macro reads j from the
// enclosing function and uses wi once, which matters because S512_W writes to w.
#define S512_ROUND(a, b, c, d, e, f, g, h, i, wi)                                        \
    {                                                                                    \
        uint64_t t1 = h + S512_BIG1(e) + (g ^ (e & (f ^ g))) + kK512[j + (i)] + (wi);    \
        d += t1;                                                                         \
        h = t1 + S512_BIG0(a) + ((a & b) | (c & (a | b)));                               \
    }
// Extends the schedule in place, with i from 0 to 15 in each pass. The old w[i] is the word 16
// back, and the offsets 14, 9 and 1 are 2, 7 and 15 back.
#define S512_W(i) (w[i] += S512_SMALL1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + S512_SMALL0(w[((i) + 1) & 15]))
// Each line shifts the names by one place, so h is the next round's a. After eight rounds the
// names are back where they began, which is why the second half repeats the first. W is the name
// of a macro that supplies the word.
#define S512_SIXTEEN(W)                              \
    S512_ROUND(a, b, c, d, e, f, g, h, 0, W(0))      \
    S512_ROUND(h, a, b, c, d, e, f, g, 1, W(1))      \
    S512_ROUND(g, h, a, b, c, d, e, f, 2, W(2))      \
    S512_ROUND(f, g, h, a, b, c, d, e, 3, W(3))      \
    S512_ROUND(e, f, g, h, a, b, c, d, 4, W(4))      \
    S512_ROUND(d, e, f, g, h, a, b, c, 5, W(5))      \
    S512_ROUND(c, d, e, f, g, h, a, b, 6, W(6))      \
    S512_ROUND(b, c, d, e, f, g, h, a, 7, W(7))      \
    S512_ROUND(a, b, c, d, e, f, g, h, 8, W(8))      \
    S512_ROUND(h, a, b, c, d, e, f, g, 9, W(9))      \
    S512_ROUND(g, h, a, b, c, d, e, f, 10, W(10))    \
    S512_ROUND(f, g, h, a, b, c, d, e, 11, W(11))    \
    S512_ROUND(e, f, g, h, a, b, c, d, 12, W(12))    \
    S512_ROUND(d, e, f, g, h, a, b, c, 13, W(13))    \
    S512_ROUND(c, d, e, f, g, h, a, b, 14, W(14))    \
    S512_ROUND(b, c, d, e, f, g, h, a, 15, W(15))
#define S512_LOADED(i) (w[i])
    for (; n; --n, data += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = ZPGetBE64(data + 8 * i);
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        int j = 0;
        // The first pass only reads the loaded words; the four passes after it also extend the
        // schedule before each round.
        S512_SIXTEEN(S512_LOADED)
        for (j = 16; j < 80; j += 16) {
            S512_SIXTEEN(S512_W)
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
#undef S512_BIG0
#undef S512_BIG1
#undef S512_SMALL0
#undef S512_SMALL1
#undef S512_ROUND
#undef S512_W
#undef S512_SIXTEEN
#undef S512_LOADED
}

using Blocks32 = void (*)(uint32_t*, const uint8_t*, size_t);

// Chosen on first use (not at static initialisation, so digests work from any constructor).
void gSHA1Blocks(uint32_t* state, const uint8_t* data, size_t n) {
    // A function-level static is initialised once, even when several threads arrive together, so
    // the hardware test is not repeated for later blocks.
    static const Blocks32 fn = digest_accel::SHA1BlocksHW() ? digest_accel::SHA1BlocksHW() : digest_accel::SHA1BlocksPortable;
    fn(state, data, n);
}
void gSHA256Blocks(uint32_t* state, const uint8_t* data, size_t n) {
    static const Blocks32 fn = digest_accel::SHA256BlocksHW() ? digest_accel::SHA256BlocksHW() : digest_accel::SHA256BlocksPortable;
    fn(state, data, n);
}

// Shared buffering for both block sizes. Returns nothing; calls blocks(state, p, n).
template <size_t B, typename State, typename Fn>
inline void BufferedUpdate(State* state, uint8_t* buffer, uint32_t& buffered, uint64_t& total, const void* data,
                           size_t length, Fn blocks) {
    // Leaving early also keeps a null pointer with zero length away from memcpy.
    if (length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Counts bytes, not bits; the conversion to bits waits until the padding.
    total += length;
    if (buffered) {
        // Tops up the waiting bytes first. With B = 64, 10 bytes waiting and 200 new ones, 54
        // complete a block, 146 remain, two blocks run straight from the input and 18 are kept.
        size_t take = B - buffered;
        if (take > length) take = length;
        std::memcpy(buffer + buffered, in, take);
        buffered += uint32_t(take);
        in += take;
        length -= take;
        // The buffer is still not full, which means that the input is used up.
        if (buffered < B) return;
        blocks(state, buffer, 1);
        buffered = 0;
    }
    if (length >= B) {
        size_t n = length / B;
        blocks(state, in, n);
        in += n * B;
        length -= n * B;
    }
    if (length) {
        // The buffer is empty at this point, and fewer than B bytes are left. This keeps buffered
        // below B between calls, which PadFinal relies on.
        std::memcpy(buffer, in, length);
        buffered = uint32_t(length);
    }
}

// Padding of the last block: 0x80, zeros, the big-endian bit length in the block's last eighth
// (64 bits for 64-byte blocks, 128 bits for 128-byte blocks; the byte count fits in 64 bits).
template <size_t B, typename State, typename Fn>
inline void PadFinal(State* state, uint8_t* buffer, uint32_t buffered, uint64_t total, Fn blocks) {
    // 56 for 64-byte blocks and 112 for 128-byte blocks.
    constexpr uint32_t kLengthAt = B - B / 8;
    // There is always room for this byte, because buffered is below B on entry.
    buffer[buffered++] = 0x80;
    // The length no longer fits, so it goes into an extra block. With B = 64, 55 waiting bytes
    // become 56 and still fit; 56 become 57 and need a second block.
    if (buffered > kLengthAt) {
        std::memset(buffer + buffered, 0, B - buffered);
        blocks(state, buffer, 1);
        buffered = 0;
    }
    std::memset(buffer + buffered, 0, kLengthAt - buffered);
    // The upper half of the 128-bit length takes the three bits that total << 3 pushes out below.
    // Without it they would be lost, and the 8 bytes would keep old buffer contents.
    if constexpr (B == 128) ZPPutBE64(buffer + kLengthAt, total >> 61);
    ZPPutBE64(buffer + B - 8, total << 3);
    blocks(state, buffer, 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SHA-1

CSHA1::CSHA1() { Init(); }

// The buffer is not cleared; with fBuffered at 0 its old bytes are never read.
void CSHA1::Init() {
    fState[0] = 0x67452301;
    fState[1] = 0xefcdab89;
    fState[2] = 0x98badcfe;
    fState[3] = 0x10325476;
    fState[4] = 0xc3d2e1f0;
    fBuffered = 0;
    fTotal = 0;
}

void CSHA1::Update(const void* data, size_t length) {
    BufferedUpdate<64>(fState, fBuffer, fBuffered, fTotal, data, length, gSHA1Blocks);
}

// The text lives in the object, so a caller must copy it to keep it beyond the next Final. The
// binary digest stays in fDigest after the restart.
const char* CSHA1::Final() {
    // buffered is passed by value, so fBuffered is out of date after this call until Init resets
    // it.
    PadFinal<64>(fState, fBuffer, fBuffered, fTotal, gSHA1Blocks);
    for (int i = 0; i < 5; ++i) ZPPutBE32(fDigest + 4 * i, fState[i]);
    HexEncodeLower(fHex, fDigest, 20);
    fHex[40] = 0;
    Init();
    return fHex;
}

// ---------------------------------------------------------------------------------------------
// SHA-224, SHA-256

void CSHA2_64::Reset(const uint32_t (&iv)[8]) {
    // The parameter type accepts only arrays of exactly eight words, so the copy can't read past
    // the start values.
    std::memcpy(fState, iv, sizeof fState);
    fBuffered = 0;
    fTotal = 0;
}

void CSHA2_64::Update(const void* data, size_t length) {
    BufferedUpdate<64>(fState, fBuffer, fBuffered, fTotal, data, length, gSHA256Blocks);
}

const char* CSHA2_64::Final() {
    PadFinal<64>(fState, fBuffer, fBuffered, fTotal, gSHA256Blocks);
    // All eight words are written even when the digest is shorter, so fDigest must have room for
    // 32 bytes. Only the hexadecimal text is cut to the digest size.
    for (int i = 0; i < 8; ++i) ZPPutBE32(fDigest + 4 * i, fState[i]);
    int size = GetDigestSize();
    HexEncodeLower(fHex, fDigest, size);
    fHex[2 * size] = 0;
    // Must reach the concrete class's Init, because SHA-224 and SHA-256 share this function but
    // restart from different values.
    Init();
    return fHex;
}

CSHA224::CSHA224() { Init(); }
// SHA-224 runs the same rounds as SHA-256; what sets it apart is these start values and the
// shorter digest.
void CSHA224::Init() {
    static const uint32_t kIV[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                    0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    Reset(kIV);
}

CSHA256::CSHA256() { Init(); }
void CSHA256::Init() {
    static const uint32_t kIV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    Reset(kIV);
}

// ---------------------------------------------------------------------------------------------
// SHA-384, SHA-512, SHA-512/224, SHA-512/256

void CSHA2_128::Reset(const uint64_t (&iv)[8]) {
    std::memcpy(fState, iv, sizeof fState);
    fBuffered = 0;
    fTotal = 0;
}

void CSHA2_128::Update(const void* data, size_t length) {
    BufferedUpdate<128>(fState, fBuffer, fBuffered, fTotal, data, length, SHA512Blocks);
}

const char* CSHA2_128::Final() {
    PadFinal<128>(fState, fBuffer, fBuffered, fTotal, SHA512Blocks);
    // Writes the full 64 bytes for each variant; as above, the digest size shortens only the text.
    for (int i = 0; i < 8; ++i) ZPPutBE64(fDigest + 8 * i, fState[i]);
    int size = GetDigestSize();
    HexEncodeLower(fHex, fDigest, size);
    fHex[2 * size] = 0;
    // Each variant has to restart from its own start values, so this call too must reach the
    // concrete class.
    Init();
    return fHex;
}

CSHA384::CSHA384() { Init(); }
void CSHA384::Init() {
    static const uint64_t kIV[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                    0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                    0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    Reset(kIV);
}

CSHA512::CSHA512() { Init(); }
void CSHA512::Init() {
    static const uint64_t kIV[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                    0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                    0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    Reset(kIV);
}

CSHA512_224::CSHA512_224() { Init(); }
// The standard's 28-byte digest ends in the middle of the fourth 64-bit state word. That works
// because the words are written out as big-endian bytes before the text is cut.
void CSHA512_224::Init() {
    static const uint64_t kIV[8] = {0x8C3D37C819544DA2, 0x73E1996689DCD4D6, 0x1DFAB7AE32FF9C82,
                                    0x679DD514582F9FCF, 0x0F6D2B697BD44DA8, 0x77E36F7304C48942,
                                    0x3F9D85A86A1D36C8, 0x1112E6AD91D692A1};
    Reset(kIV);
}

CSHA512_256::CSHA512_256() { Init(); }
// Own start values make this result differ from a SHA-512 digest cut to the same length.
void CSHA512_256::Init() {
    static const uint64_t kIV[8] = {0x22312194FC2BF72C, 0x9F555FA3C84C64C2, 0x2393B86B6F53B151,
                                    0x963877195940EABD, 0x96283EE2A88EFFE3, 0xBE5E1E2553863992,
                                    0x2B0199FC2C85B8AA, 0x0EB72DDC81C52CA2};
    Reset(kIV);
}
