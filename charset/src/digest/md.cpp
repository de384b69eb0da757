// MD2 (RFC 1319), MD4 (RFC 1320) and MD5 (RFC 1321).
#include "charset/digest.h"
#include "zp/zp_endian.h"

#include <cstring>

namespace {

// Computes the 16-byte MD2, MD4 and MD5 digests of messages that arrive in pieces. Update collects
// input in fBuffer and passes each full block to the algorithm's Transform, which mixes it into
// fState; Finish pads the message and writes fDigest, and Final adds the hexadecimal text and
// restarts the object. MD4 and MD5 share the base class's 64-byte buffering and bit count, while
// MD2 works on 16-byte blocks with its own Update, Finish and running checksum.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The MD family's common part

CMessageDigest::CMessageDigest() {
    fCount[0] = fCount[1] = 0;
    std::memset(fBuffer, 0, sizeof fBuffer);
    std::memset(fState, 0, sizeof fState);
    std::memset(fDigest, 0, sizeof fDigest);
    std::memset(fHex, 0, sizeof fHex);
}

// Writes words low byte first whatever the processor's byte order, so 0x67452301 becomes 01 23 45
// 67. count is in bytes and must be a multiple of 4, because each pass writes four.
size_t CMessageDigest::Encode(const uint32_t* words, size_t count, uint8_t* dest) {
    for (size_t i = 0, j = 0; j < count; ++i, j += 4) {
        dest[j] = uint8_t(words[i]);
        dest[j + 1] = uint8_t(words[i] >> 8);
        dest[j + 2] = uint8_t(words[i] >> 16);
        dest[j + 3] = uint8_t(words[i] >> 24);
    }
    return count;
}

size_t CMessageDigest::Decode(const uint8_t* src, size_t count, uint32_t* words) {
    for (size_t i = 0, j = 0; j < count; ++i, j += 4) words[i] = ZPGetLE32(src + j);
    return count;
}

// Tops up the partly filled buffer first, then transforms whole blocks straight from the input,
// and keeps the rest for the next call. Between calls fBuffer therefore holds fewer than 64 bytes.
void CMessageDigest::Update(const void* data, size_t length) {
    if (length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // The fill level is not stored but derived from the bit count: after 100 bytes the count is
    // 800, and 800 >> 3 = 100, & 0x3F leaves 36. It must be read before the count is advanced.
    size_t index = (fCount[0] >> 3) & 0x3F;
    // The bit count is kept as two words; a 64-bit sum also counts single updates of 4 GiB and more.
    uint64_t bits = ((uint64_t(fCount[1]) << 32) | fCount[0]) + (uint64_t(length) << 3);
    fCount[0] = uint32_t(bits);
    fCount[1] = uint32_t(bits >> 32);
    size_t partLen = 64 - index;
    size_t i = 0;
    if (length >= partLen) {
        std::memcpy(fBuffer + index, in, partLen);
        Transform(fBuffer);
        // i + 63 < length holds only while a full block remains. With index = 10 and length = 200,
        // 54 bytes fill the buffer, blocks start at 54 and 118, and the 18 bytes from 182 on are
        // kept.
        for (i = partLen; i + 63 < length; i += 64) Transform(in + i);
        index = 0;
    }
    // An empty update may come with a null pointer; memcpy must not see it.
    if (length > i) std::memcpy(fBuffer + index, in + i, length - i);
}

void CMessageDigest::Finish() {
    uint8_t bits[8];
    // The length must be saved before padding, because Update counts the padding bytes too.
    Encode(fCount, 8, bits);
    static const uint8_t kPadding[64] = {0x80};
    size_t index = (fCount[0] >> 3) & 0x3F;
    // Pads up to 56 bytes modulo 64, leaving room for the 8 length bytes, with at least one byte
    // of padding. index = 10 takes 46 bytes; index = 60 has no room left and takes 60, reaching
    // 120 in a second block.
    size_t padLen = index < 56 ? 56 - index : 120 - index;
    Update(kPadding, padLen);
    // These 8 bytes complete the block, so this call runs the last Transform and fState is final
    // afterwards.
    Update(bits, 8);
    Encode(fState, 16, fDigest);
}

// Returns a pointer into the object, so the text lasts only until the next Final or the object's
// end. The restart leaves fHex and fDigest alone, so both can still be read after it.
const char* CMessageDigest::Final() {
    Finish();
    HexEncodeLower(fHex, fDigest, 16);
    fHex[32] = 0;
    Init();
    return fHex;
}

// ---------------------------------------------------------------------------------------------
// MD2

namespace {
// The permutation of pi digits of RFC 1319.
const uint8_t kMD2Pi[256] = {
     41,  46,  67, 201, 162, 216, 124,   1,  61,  54,  84, 161, 236, 240,   6,  19,
     98, 167,   5, 243, 192, 199, 115, 140, 152, 147,  43, 217, 188,  76, 130, 202,
     30, 155,  87,  60, 253, 212, 224,  22, 103,  66, 111,  24, 138,  23, 229,  18,
    190,  78, 196, 214, 218, 158, 222,  73, 160, 251, 245, 142, 187,  47, 238, 122,
    169, 104, 121, 145,  21, 178,   7,  63, 148, 194,  16, 137,  11,  34,  95,  33,
    128, 127,  93, 154,  90, 144,  50,  39,  53,  62, 204, 231, 191, 247, 151,   3,
    255,  25,  48, 179,  72, 165, 181, 209, 215,  94, 146,  42, 172,  86, 170, 198,
     79, 184,  56, 210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116,   4, 241,
     69, 157, 112,  89, 100, 113, 135,  32, 134,  91, 207, 101, 230,  45, 168,   2,
     27,  96,  37, 173, 174, 176, 185, 246,  28,  70,  97, 105,  52,  64, 126,  15,
     85,  71, 163,  35, 221,  81, 175,  58, 195,  92, 249, 206, 186, 197, 234,  38,
     44,  83,  13, 110, 133,  40, 132,   9, 211, 223, 205, 244,  65, 129,  77,  82,
    106, 220,  55, 200, 108, 193, 171, 250,  36, 225, 123,   8,  12, 189, 177,  74,
    120, 136, 149, 139, 227,  99, 232, 109, 233, 203, 213, 254,  59,   0,  29,  57,
    242, 239, 183,  14, 102,  88, 208, 228, 166, 119, 114, 248, 235, 117,  75,  10,
     49,  68,  80, 180, 143, 237,  31,  26, 219, 153, 141,  51, 159,  17, 131,  20,
};
}  // namespace

MD2::MD2() { Init(); }

void MD2::Init() {
    // MD2 uses fCount[0] as the number of bytes waiting in fBuffer, 0 to 15, and not as a bit
    // count.
    fCount[0] = fCount[1] = 0;
    std::memset(fState, 0, sizeof fState);
    std::memset(fChecksum, 0, sizeof fChecksum);
    std::memset(fBuffer, 0, sizeof fBuffer);
}

void MD2::Transform(const uint8_t* block) {
    uint8_t x[48];
    // MD2 treats the state as 16 plain bytes laid over the words of fState, so byte order plays no
    // part.
    uint8_t* state = reinterpret_cast<uint8_t*>(fState);
    std::memcpy(x, state, 16);
    std::memcpy(x + 16, block, 16);
    for (int i = 0; i < 16; ++i) x[32 + i] = state[i] ^ block[i];
    unsigned t = 0;
    for (int i = 0; i < 18; ++i) {
        // t carries each new byte into the next table lookup, across all 48 bytes and on into the
        // next of the 18 passes. The loops must therefore run in this order and can't be split up.
        for (int j = 0; j < 48; ++j) t = x[j] ^= kMD2Pi[t];
        t = (t + i) & 0xFF;
    }
    std::memcpy(state, x, 16);
    // The checksum is chained too: each byte depends on the one before it, and the first on the
    // last byte left by the previous block.
    t = fChecksum[15];
    for (int i = 0; i < 16; ++i) t = fChecksum[i] ^= kMD2Pi[block[i] ^ t];
}

void MD2::Update(const void* data, size_t length) {
    if (length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    size_t index = fCount[0];
    // The sum is cut to 4 bits, which is all the fill level needs: 10 waiting bytes plus 25 new
    // ones leave 35 & 15 = 3.
    fCount[0] = uint32_t((index + length) & 0x0F);
    size_t partLen = 16 - index;
    size_t i = 0;
    if (length >= partLen) {
        std::memcpy(fBuffer + index, in, partLen);
        Transform(fBuffer);
        for (i = partLen; i + 15 < length; i += 16) Transform(in + i);
        index = 0;
    }
    std::memcpy(fBuffer + index, in + i, length - i);
}

// Each padding byte holds the padding length: 5 waiting bytes get 11 bytes of value 11. A message
// that ends on a block boundary still gets a full block of 16s, so padLen is never 0.
void MD2::Finish() {
    uint8_t padding[16];
    size_t padLen = 16 - fCount[0];
    std::memset(padding, int(padLen), padLen);
    Update(padding, padLen);
    uint8_t checksum[16];
    // Taken after the padding went in, so that the checksum covers it. Absorbing it below changes
    // fChecksum once more, which no longer affects the digest.
    std::memcpy(checksum, fChecksum, 16);
    Update(checksum, 16);
    std::memcpy(fDigest, fState, 16);
}

// ---------------------------------------------------------------------------------------------
// MD4

MD4::MD4() { Init(); }

void MD4::Init() {
    // With a count of zero the old contents of fBuffer are never read, so the buffer needs no
    // clearing.
    fCount[0] = fCount[1] = 0;
    fState[0] = 0x67452301;
    fState[1] = 0xefcdab89;
    fState[2] = 0x98badcfe;
    fState[3] = 0x10325476;
}

void MD4::Transform(const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = ZPGetLE32(block + 4 * i);
    uint32_t a = fState[0], b = fState[1], c = fState[2], d = fState[3];
// F takes each bit from y where x is set and from z elsewhere; G below is the majority of the
// three bits.
#define MD4_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD4_R1(a, b, c, d, k, s) a = Rotl(a + MD4_F(b, c, d) + x[k], s)
#define MD4_R2(a, b, c, d, k, s) a = Rotl(a + MD4_G(b, c, d) + x[k] + 0x5a827999u, s)
#define MD4_R3(a, b, c, d, k, s) a = Rotl(a + MD4_H(b, c, d) + x[k] + 0x6ed9eba1u, s)
    // Four steps make one turn: each updates a different variable and reads those just changed, so
    // their order matters. After the turn the names are back in their first places.
    for (int i = 0; i < 16; i += 4) {
        MD4_R1(a, b, c, d, i, 3);
        MD4_R1(d, a, b, c, i + 1, 7);
        MD4_R1(c, d, a, b, i + 2, 11);
        MD4_R1(b, c, d, a, i + 3, 19);
    }
    // The second round reads the message words by columns: 0, 4, 8, 12, then 1, 5, 9, 13 and so
    // on.
    for (int i = 0; i < 4; ++i) {
        MD4_R2(a, b, c, d, i, 3);
        MD4_R2(d, a, b, c, i + 4, 5);
        MD4_R2(c, d, a, b, i + 8, 9);
        MD4_R2(b, c, d, a, i + 12, 13);
    }
    // With the offsets 0, 8, 4, 12 below, the third round reads words 0, 8, 4, 12, then 2, 10, 6,
    // 14, then 1, 9, 5, 13, then 3, 11, 7, 15.
    static const int kOrder[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; ++i) {
        int k = kOrder[i];
        MD4_R3(a, b, c, d, k, 3);
        MD4_R3(d, a, b, c, k + 8, 9);
        MD4_R3(c, d, a, b, k + 4, 11);
        MD4_R3(b, c, d, a, k + 12, 15);
    }
#undef MD4_F
#undef MD4_G
#undef MD4_H
#undef MD4_R1
#undef MD4_R2
#undef MD4_R3
    // The working values are added to the old state, not stored over it, so each block's result
    // depends on all blocks before it.
    fState[0] += a;
    fState[1] += b;
    fState[2] += c;
    fState[3] += d;
}

// ---------------------------------------------------------------------------------------------
// MD5

MD5::MD5() { Init(); }

void MD5::Init() {
    fCount[0] = fCount[1] = 0;
    fState[0] = 0x67452301;
    fState[1] = 0xefcdab89;
    fState[2] = 0x98badcfe;
    fState[3] = 0x10325476;
}

void MD5::Transform(const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = ZPGetLE32(block + 4 * i);
    uint32_t a = fState[0], b = fState[1], c = fState[2], d = fState[3];
// Expands to two statements, so it must not be the body of an if or loop without braces.
#define MD5_STEP(f, a, b, c, d, xk, t, s) \
    a += f(b, c, d) + (xk) + (t);         \
    a = Rotl(a, s) + b
// Picks y where x is set and z elsewhere, as MD4_F does, with one operation fewer. G is the same
// choice with z as the selector.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
    // The 64 steps are written out with the variables renamed instead of moved. The first round
    // takes the message words in order.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // From here the word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0.
    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14.
    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The index starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5.
    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);
#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
    fState[0] += a;
    fState[1] += b;
    fState[2] += c;
    fState[3] += d;
}
