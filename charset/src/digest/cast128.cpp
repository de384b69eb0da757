// CAST-128 (RFC 2144), 128-bit keys.
#include <cstring>

#include "cast128_sboxes.h"
#include "zp/zp_endian.h"
#include "charset/cast128.h"

namespace {

using cast128::kS;

// Only the low 5 bits of n count, so a full 32-bit subkey can be passed: 35 rotates by 3. Zero is
// handled apart because shifting a 32-bit value by 32 is undefined in C++.
inline uint32_t Rotl(uint32_t x, uint32_t n) {
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}

// The three round functions share one shape: mix the half with km, rotate by kr, then use the four
// bytes of the result as indexes into the first four S-boxes. They differ in the operations and
// their order, which must stay exactly as written. Additions and subtractions wrap modulo 2^32.
inline uint32_t F1(uint32_t d, uint32_t km, uint32_t kr) {
    uint32_t i = Rotl(km + d, kr);
    return ((kS[0][i >> 24] ^ kS[1][(i >> 16) & 0xFF]) - kS[2][(i >> 8) & 0xFF]) + kS[3][i & 0xFF];
}
inline uint32_t F2(uint32_t d, uint32_t km, uint32_t kr) {
    uint32_t i = Rotl(km ^ d, kr);
    return ((kS[0][i >> 24] - kS[1][(i >> 16) & 0xFF]) + kS[2][(i >> 8) & 0xFF]) ^ kS[3][i & 0xFF];
}
inline uint32_t F3(uint32_t d, uint32_t km, uint32_t kr) {
    uint32_t i = Rotl(km - d, kr);
    return ((kS[0][i >> 24] + kS[1][(i >> 16) & 0xFF]) ^ kS[2][(i >> 8) & 0xFF]) - kS[3][i & 0xFF];
}

// The functions take turns by round number. k[0..15] are the masking subkeys and k[16..31] the
// rotation subkeys, so round 4 uses F2 with k[4] and k[20].
inline uint32_t Round(int r, uint32_t d, const uint32_t* k) {
    switch (r % 3) {
        case 0: return F1(d, k[r], k[16 + r]);
        case 1: return F2(d, k[r], k[16 + r]);
        default: return F3(d, k[r], k[16 + r]);
    }
}

// Encrypts 8 bytes in place through 16 Feistel rounds, each replacing one half with the other half
// mixed with the round result.
void EncryptBlock(uint8_t* b, const uint32_t* k) {
    uint32_t l = ZPGetBE32(b), r = ZPGetBE32(b + 4);
    for (int i = 0; i < 16; ++i) {
        uint32_t t = r;
        r = l ^ Round(i, r, k);
        l = t;
    }
    // The halves are written in swapped order. This undoes the exchange of the last round and lets
    // DecryptBlock use the same steps.
    ZPPutBE32(b, r);
    ZPPutBE32(b + 4, l);
}

void DecryptBlock(uint8_t* b, const uint32_t* k) {
    uint32_t l = ZPGetBE32(b), r = ZPGetBE32(b + 4);
    // Running the subkeys backwards is the only difference from encryption. The round functions
    // are never inverted, because XOR with the same value cancels itself.
    for (int i = 15; i >= 0; --i) {
        uint32_t t = r;
        r = l ^ Round(i, r, k);
        l = t;
    }
    ZPPutBE32(b, r);
    ZPPutBE32(b + 4, l);
}

// Numbers bytes from the most significant end of each word, whatever the machine's byte order: n =
// 5 takes w[1] shifted right by 16.
inline uint8_t Byte(const uint32_t* w, int n) { return uint8_t(w[n >> 2] >> (24 - 8 * (n & 3))); }

}  // namespace

void CASTKeyBytesToWords(void* dest16, const void* key16) {
    uint8_t* d = static_cast<uint8_t*>(dest16);
    const uint8_t* k = static_cast<const uint8_t*>(key16);
    uint8_t tmp[16];
    // Reverses each group of four bytes, so that a little-endian machine loading them as a word
    // gets the big-endian value: 01 02 03 04 is stored as 04 03 02 01 and loads as 0x01020304. The
    // temporary array lets source and destination be the same.
    for (int g = 0; g < 4; ++g)
        for (int j = 0; j < 4; ++j) tmp[4 * g + 3 - j] = k[4 * g + j];
    std::memcpy(d, tmp, 16);
}

void CASTKeySchedule(const void* keyWords16, void* schedule128) {
    uint32_t x[4], z[4], k[32];
    // The words are loaded in the machine's own order, so the key has to go through
    // CASTKeyBytesToWords beforehand on a little-endian machine.
    std::memcpy(x, keyWords16, 16);
    // Bytes of x (x0..xF) and z (z0..zF), each word most significant byte first.
#define XB(n) Byte(x, n)
#define ZB(n) Byte(z, n)
    // Both passes run the same formulas, but x carries over from the first to the second, so the
    // 16 subkeys of each differ.
    for (int half = 0; half < 2; ++half) {
        uint32_t* out = k + 16 * half;
        // The statements are not independent: z[1] already uses bytes of the new z[0], and z[2]
        // those of z[1]. Reordering them changes the keys. S-boxes 4 to 7 serve this schedule
        // only.
        z[0] = x[0] ^ kS[4][XB(13)] ^ kS[5][XB(15)] ^ kS[6][XB(12)] ^ kS[7][XB(14)] ^ kS[6][XB(8)];
        z[1] = x[2] ^ kS[4][ZB(0)] ^ kS[5][ZB(2)] ^ kS[6][ZB(1)] ^ kS[7][ZB(3)] ^ kS[7][XB(10)];
        z[2] = x[3] ^ kS[4][ZB(7)] ^ kS[5][ZB(6)] ^ kS[6][ZB(5)] ^ kS[7][ZB(4)] ^ kS[4][XB(9)];
        z[3] = x[1] ^ kS[4][ZB(10)] ^ kS[5][ZB(9)] ^ kS[6][ZB(11)] ^ kS[7][ZB(8)] ^ kS[5][XB(11)];
        out[0] = kS[4][ZB(8)] ^ kS[5][ZB(9)] ^ kS[6][ZB(7)] ^ kS[7][ZB(6)] ^ kS[4][ZB(2)];
        out[1] = kS[4][ZB(10)] ^ kS[5][ZB(11)] ^ kS[6][ZB(5)] ^ kS[7][ZB(4)] ^ kS[5][ZB(6)];
        out[2] = kS[4][ZB(12)] ^ kS[5][ZB(13)] ^ kS[6][ZB(3)] ^ kS[7][ZB(2)] ^ kS[6][ZB(9)];
        out[3] = kS[4][ZB(14)] ^ kS[5][ZB(15)] ^ kS[6][ZB(1)] ^ kS[7][ZB(0)] ^ kS[7][ZB(12)];
        // x is overwritten in place, and the lines after this one read the bytes just written, so
        // this order is fixed as well.
        x[0] = z[2] ^ kS[4][ZB(5)] ^ kS[5][ZB(7)] ^ kS[6][ZB(4)] ^ kS[7][ZB(6)] ^ kS[6][ZB(0)];
        x[1] = z[0] ^ kS[4][XB(0)] ^ kS[5][XB(2)] ^ kS[6][XB(1)] ^ kS[7][XB(3)] ^ kS[7][ZB(2)];
        x[2] = z[1] ^ kS[4][XB(7)] ^ kS[5][XB(6)] ^ kS[6][XB(5)] ^ kS[7][XB(4)] ^ kS[4][ZB(1)];
        x[3] = z[3] ^ kS[4][XB(10)] ^ kS[5][XB(9)] ^ kS[6][XB(11)] ^ kS[7][XB(8)] ^ kS[5][ZB(3)];
        out[4] = kS[4][XB(3)] ^ kS[5][XB(2)] ^ kS[6][XB(12)] ^ kS[7][XB(13)] ^ kS[4][XB(8)];
        out[5] = kS[4][XB(1)] ^ kS[5][XB(0)] ^ kS[6][XB(14)] ^ kS[7][XB(15)] ^ kS[5][XB(13)];
        out[6] = kS[4][XB(7)] ^ kS[5][XB(6)] ^ kS[6][XB(8)] ^ kS[7][XB(9)] ^ kS[6][XB(3)];
        out[7] = kS[4][XB(5)] ^ kS[5][XB(4)] ^ kS[6][XB(10)] ^ kS[7][XB(11)] ^ kS[7][XB(7)];
        z[0] = x[0] ^ kS[4][XB(13)] ^ kS[5][XB(15)] ^ kS[6][XB(12)] ^ kS[7][XB(14)] ^ kS[6][XB(8)];
        z[1] = x[2] ^ kS[4][ZB(0)] ^ kS[5][ZB(2)] ^ kS[6][ZB(1)] ^ kS[7][ZB(3)] ^ kS[7][XB(10)];
        z[2] = x[3] ^ kS[4][ZB(7)] ^ kS[5][ZB(6)] ^ kS[6][ZB(5)] ^ kS[7][ZB(4)] ^ kS[4][XB(9)];
        z[3] = x[1] ^ kS[4][ZB(10)] ^ kS[5][ZB(9)] ^ kS[6][ZB(11)] ^ kS[7][ZB(8)] ^ kS[5][XB(11)];
        out[8] = kS[4][ZB(3)] ^ kS[5][ZB(2)] ^ kS[6][ZB(12)] ^ kS[7][ZB(13)] ^ kS[4][ZB(9)];
        out[9] = kS[4][ZB(1)] ^ kS[5][ZB(0)] ^ kS[6][ZB(14)] ^ kS[7][ZB(15)] ^ kS[5][ZB(12)];
        out[10] = kS[4][ZB(7)] ^ kS[5][ZB(6)] ^ kS[6][ZB(8)] ^ kS[7][ZB(9)] ^ kS[6][ZB(2)];
        out[11] = kS[4][ZB(5)] ^ kS[5][ZB(4)] ^ kS[6][ZB(10)] ^ kS[7][ZB(11)] ^ kS[7][ZB(6)];
        x[0] = z[2] ^ kS[4][ZB(5)] ^ kS[5][ZB(7)] ^ kS[6][ZB(4)] ^ kS[7][ZB(6)] ^ kS[6][ZB(0)];
        x[1] = z[0] ^ kS[4][XB(0)] ^ kS[5][XB(2)] ^ kS[6][XB(1)] ^ kS[7][XB(3)] ^ kS[7][ZB(2)];
        x[2] = z[1] ^ kS[4][XB(7)] ^ kS[5][XB(6)] ^ kS[6][XB(5)] ^ kS[7][XB(4)] ^ kS[4][ZB(1)];
        x[3] = z[3] ^ kS[4][XB(10)] ^ kS[5][XB(9)] ^ kS[6][XB(11)] ^ kS[7][XB(8)] ^ kS[5][ZB(3)];
        out[12] = kS[4][XB(8)] ^ kS[5][XB(9)] ^ kS[6][XB(7)] ^ kS[7][XB(6)] ^ kS[4][XB(3)];
        out[13] = kS[4][XB(10)] ^ kS[5][XB(11)] ^ kS[6][XB(5)] ^ kS[7][XB(4)] ^ kS[5][XB(7)];
        out[14] = kS[4][XB(12)] ^ kS[5][XB(13)] ^ kS[6][XB(3)] ^ kS[7][XB(2)] ^ kS[6][XB(8)];
        out[15] = kS[4][XB(14)] ^ kS[5][XB(15)] ^ kS[6][XB(1)] ^ kS[7][XB(0)] ^ kS[7][XB(13)];
    }
#undef XB
#undef ZB
    // The second pass gives K17..K32; the rotation subkeys use their low 5 bits.
    std::memcpy(schedule128, k, sizeof k);
    std::memset(x, 0, sizeof x);
    std::memset(z, 0, sizeof z);
}

// Works in place on blocks of 8 bytes, each independent of the others. length must be a multiple
// of 8, because every step handles a whole block.
void CASTEncryptBuffer(void* data, size_t length, const void* schedule128) {
    uint32_t k[32];
    std::memcpy(k, schedule128, sizeof k);
    uint8_t* p = static_cast<uint8_t*>(data);
    for (size_t off = 0; off < length; off += 8) EncryptBlock(p + off, k);
}

void CASTDecryptBuffer(void* data, size_t length, const void* schedule128) {
    uint32_t k[32];
    // Copying the schedule into a local array means that the caller's buffer needs no particular
    // alignment. It is the same schedule that encryption uses.
    std::memcpy(k, schedule128, sizeof k);
    uint8_t* p = static_cast<uint8_t*>(data);
    for (size_t off = 0; off < length; off += 8) DecryptBlock(p + off, k);
}
