// Digests, HMAC, CRCs and CAST-128 against the published vectors and against openssl/zlib output
// captured in digest_vectors.inc (made by data/make_digest_vectors.py).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "charset/cast128.h"
#include "charset/crc.h"
#include "charset/digest.h"
#include "src/digest/sha_accel.h"

namespace {

// Checks digests, HMACs, CRCs and CAST-128 against fixed answers, and checks alternative code
// paths against each other. The vector tables hold lengths or seeds instead of the input bytes,
// which Data, Msg and Key rebuild, so those generators must stay in step with the tables.
// AnyDigest turns a name into a digest object, which the tests feed with Update and close with
// Final. Final also starts the object over, and many tests depend on that by reusing one object
// for message after message.
struct DigestVector {
    const char* name;
    int length;
    const char* hex;
};
// Only the two lengths are stored: Key(keyLength) and Msg(messageLength) give the bytes that the
// MAC in hex belongs to.
struct HmacVector {
    const char* name;
    int keyLength;
    int messageLength;
    const char* hex;
};
// The checksum is that of Msg(length), in the form CalcCRC32 returns.
struct CrcVector {
    int length;
    uint32_t crc;
};
// The plaintext is Data(seed, length). It is enciphered in place in a vector of exactly that size,
// so length has to be a multiple of the 8-byte block.
struct CastVector {
    const char* keyHex;
    int seed;
    int length;
    const char* cipherHex;
};
#include "digest_vectors.inc"

// A linear congruential generator modulo 2^64. The top byte is taken because the low bits of such
// a generator repeat after short periods. The same seed gives the same stream, so a shorter result
// is a prefix of a longer one. Changing a constant here invalidates the stored answers.
std::vector<uint8_t> Data(uint64_t seed, size_t n) {
    std::vector<uint8_t> out(n);
    uint64_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = uint8_t(x >> 56);
    }
    return out;
}
// The seed depends on the length, so messages of different lengths differ from the start instead
// of being prefixes of one stream.
std::vector<uint8_t> Msg(size_t n) { return Data(n * 2654435761ull + 1, n); }
// Uses another seed formula than Msg, for example 65 * 7 + 3 = 458 for a 65-byte key, so a key and
// a message of equal length do not simply share a formula.
std::vector<uint8_t> Key(size_t n) { return Data(n * 7 + 3, n); }

// Two characters make one byte; the division rounds down, so an odd last character has no place in
// the result.
std::vector<uint8_t> FromHex(const std::string& h) {
    std::vector<uint8_t> v(h.size() / 2);
    HexDecode(v.data(), h.data(), h.size());
    return v;
}
std::string ToHex(const uint8_t* p, size_t n) {
    // The string gets its full size first, because the encoder is told only the byte count and not
    // the room.
    std::string s(2 * n, ' ');
    HexEncodeLower(s.data(), p, n);
    return s;
}

// Owns any digest by name; CDigestor has no virtual destructor, so each kind is held by value.
struct AnyDigest {
    MD2 md2;
    MD4 md4;
    MD5 md5;
    CSHA1 sha1;
    CSHA224 sha224;
    CSHA256 sha256;
    CSHA384 sha384;
    CSHA512 sha512;
    CSHA512_224 sha512_224;
    CSHA512_256 sha512_256;
    // Returns a pointer to a member, valid only as long as this object lives. Asking twice for a
    // name gives the same digest with whatever state it was left in, so callers finish with Final
    // before the next use. Upper-case names exist only for MD5, SHA1 and the four plain SHA-2
    // sizes.
    CDigestor* Get(const std::string& n) {
        if (n == "md2") return &md2;
        if (n == "md4") return &md4;
        if (n == "md5" || n == "MD5") return &md5;
        if (n == "sha1" || n == "SHA1") return &sha1;
        if (n == "sha224" || n == "SHA224") return &sha224;
        if (n == "sha256" || n == "SHA256") return &sha256;
        if (n == "sha384" || n == "SHA384") return &sha384;
        if (n == "sha512" || n == "SHA512") return &sha512;
        if (n == "sha512-224") return &sha512_224;
        if (n == "sha512-256") return &sha512_256;
        // An unknown name gives null. DigestOf uses the pointer without testing it, so its callers
        // must pass a name from this list.
        return nullptr;
    }
};

std::string DigestOf(const std::string& name, const std::string& text) {
    AnyDigest all;
    CDigestor* d = all.Get(name);
    d->Update(text.data(), text.size());
    // Returning a std::string copies the text before the local digest objects are destroyed.
    return d->Final();
}

TEST(Digest, PublishedVectors) {
    struct Case {
        const char* name;
        const char* input;
        const char* hex;
    } cases[] = {
        // RFC 1319
        {"md2", "", "8350e5a3e24c153df2275c9f80692773"},
        {"md2", "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"md2", "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"md2", "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"md2", "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {"md2", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd"},
        {"md2", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "d5976f79d83d3a0dc9806c3c66f3efd8"},
        // RFC 1320
        {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"md4", "message digest", "d9130a8164549fe818874806e1c7014b"},
        {"md4", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
        // RFC 1321
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180-4 examples
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha384", "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"sha512", "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
                   "mnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
        {"sha512-224", "abc", "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
        {"sha512-256", "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    };
    for (const Case& c : cases) EXPECT_EQ(DigestOf(c.name, c.input), c.hex) << c.name << " of \"" << c.input << "\"";

    // A million 'a' (FIPS 180-4 long-message example), in uneven pieces.
    std::string a(1000000, 'a');
    // Three digests take the same pieces side by side, covering the 64-byte block of SHA-1 and
    // SHA-256 and the 128-byte block of SHA-512.
    CSHA1 s1;
    CSHA256 s256;
    CSHA512 s512;
    for (size_t off = 0; off < a.size();) {
        // Piece sizes run from 1 to 997: offset 0 gives 1 byte, offset 1 gives 2, offset 3 gives
        // 4, and offset 1023 gives 27. Updates thus end before, on and beyond block boundaries.
        // The minimum trims the last piece, and the 1 guarantees that the loop advances.
        size_t n = std::min<size_t>(a.size() - off, 1 + off % 997);
        s1.Update(a.data() + off, n);
        s256.Update(a.data() + off, n);
        s512.Update(a.data() + off, n);
        off += n;
    }
    EXPECT_STREQ(s1.Final(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_STREQ(s256.Final(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_STREQ(s512.Final(),
                 "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
                 "eb009c5c2c49aa2e4eadb217ad8cc09b");
}

TEST(Digest, MatchesOpensslOnRandomInputsWholeAndInPieces) {
    // One set of objects serves the whole table, so state left over from one row would spoil the
    // next row of that digest.
    AnyDigest all;
    for (const DigestVector& v : kDigestVectors) {
        CDigestor* d = all.Get(v.name);
        // Stops the test at a name that Get does not know, since the pointer is used right below.
        ASSERT_NE(d, nullptr) << v.name;
        std::vector<uint8_t> m = Msg(v.length);
        d->Update(m.data(), m.size());
        EXPECT_STREQ(d->Final(), v.hex) << v.name << " length " << v.length;
        // The binary digest stays readable after Final; starting over clears the running state but
        // not the last result.
        EXPECT_EQ(ToHex(d->GetDigest(), d->GetDigestSize()), v.hex);
        EXPECT_EQ(int(strlen(d->GetHexDigest())), d->GetHexSize());
        // Byte-by-byte and in pieces of 7 give the same; the object starts over after Final.
        for (size_t i = 0; i < m.size(); ++i) d->Update(&m[i], 1);
        EXPECT_STREQ(d->Final(), v.hex) << v.name << " bytewise, length " << v.length;
        // Seven does not divide the block sizes, so block boundaries fall at changing places
        // within the pieces. The last piece is shorter: 16 bytes go in as 7, 7 and 2.
        for (size_t i = 0; i < m.size(); i += 7) d->Update(&m[i], std::min<size_t>(7, m.size() - i));
        EXPECT_STREQ(d->Final(), v.hex) << v.name << " in sevens, length " << v.length;
    }
}

TEST(Digest, FinalAfterFinalIsTheEmptyMessageAndSizesMatchTheTable) {
    struct Row {
        const char* name;
        // Both sizes are in bytes. The truncated SHA-512 variants keep the 128-byte block although
        // their digests are only 28 and 32 bytes long.
        int block, digest;
    } rows[] = {{"md2", 16, 16},    {"md4", 64, 16},    {"md5", 64, 16},    {"sha1", 64, 20},
                {"sha224", 64, 28}, {"sha256", 64, 32}, {"sha384", 128, 48}, {"sha512", 128, 64},
                {"sha512-224", 128, 28}, {"sha512-256", 128, 32}};
    AnyDigest all;
    for (const Row& r : rows) {
        CDigestor* d = all.Get(r.name);
        EXPECT_EQ(d->GetBlockSize(), r.block) << r.name;
        EXPECT_EQ(d->GetDigestSize(), r.digest) << r.name;
        EXPECT_EQ(d->GetHexSize(), 2 * r.digest) << r.name;
        // Kept as a copy, since the later Final calls on this object produce new text.
        std::string empty = d->Final();
        d->Update("xyz", 3);
        // The result is dropped on purpose. This call only closes a message that is not empty, so
        // that the next Final shows whether anything of "xyz" is left behind.
        d->Final();
        EXPECT_EQ(std::string(d->Final()), empty) << r.name;
        EXPECT_EQ(empty, DigestOf(r.name, "")) << r.name;
    }
    // The MD family's digest and text are empty before the first Final.
    MD5 fresh;
    EXPECT_STREQ(fresh.GetHexDigest(), "");
}

TEST(Digest, HardwareBlocksAgreeWithPortableBlocks) {
    auto hw1 = digest_accel::SHA1BlocksHW();
    auto hw256 = digest_accel::SHA256BlocksHW();
    // Either pointer may be null, and one missing routine skips the comparison for both
    // algorithms.
    if (!hw1 || !hw256) GTEST_SKIP() << "no SHA instructions on this processor";
    // These are counts of 64-byte blocks, not bytes: a single block, a pair, an odd number and a
    // long run. The block routines do no padding, so the data is made exactly that long.
    for (size_t blocks : {1u, 2u, 7u, 64u}) {
        std::vector<uint8_t> m = Data(blocks, 64 * blocks);
        // SHA-1 has five state words, here its standard starting values. The other three only fill
        // up the array, and the comparison covers 20 bytes, the five words that count.
        uint32_t a[8] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0, 0, 0, 0};
        uint32_t b[8];
        // Both routines update the state in place, so each needs its own copy of the same start.
        memcpy(b, a, sizeof a);
        hw1(a, m.data(), blocks);
        digest_accel::SHA1BlocksPortable(b, m.data(), blocks);
        EXPECT_EQ(0, memcmp(a, b, 20)) << blocks;
        // An arbitrary state instead of the standard one: the block function has to be right for
        // any chaining value, as it meets one from the second block onward. All eight words are
        // compared.
        uint32_t c[8] = {1, 2, 3, 4, 5, 6, 7, 0xdeadbeef};
        uint32_t d[8];
        memcpy(d, c, sizeof c);
        hw256(c, m.data(), blocks);
        digest_accel::SHA256BlocksPortable(d, m.data(), blocks);
        EXPECT_EQ(0, memcmp(c, d, 32)) << blocks;
    }
}

TEST(Hmac, Rfc2104AndRfc4231Vectors) {
    // RFC 2104 (HMAC-MD5) test 1 and 2.
    std::vector<uint8_t> k1(16, 0x0b);
    MD5 md5;
    // The MAC is left in the digest object and read from there afterwards. The same object then
    // serves the next key without any reset by the caller.
    ASSERT_TRUE(HMACDigest(&md5, k1.data(), k1.size(), "Hi There", 8));
    EXPECT_STREQ(md5.GetHexDigest(), "9294727a3638bb1c13f48ef8158bfc9d");
    ASSERT_TRUE(HMACDigest(&md5, "Jefe", 4, "what do ya want for nothing?", 28));
    EXPECT_STREQ(md5.GetHexDigest(), "750c783e6ab0b503eaa86e310a5db738");

    // RFC 4231 test cases 1, 2, 6 (a 131-byte key, hashed first) for SHA-224/256/384/512.
    std::vector<uint8_t> k20(20, 0x0b), k131(131, 0xaa);
    // Goes with the 131-byte key, which is longer than even the 128-byte block of SHA-384 and
    // SHA-512, so all four digests take the path that hashes the key first.
    const char* msg6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct Case {
        const char* name;
        // A row sets either key or keyText and leaves the other null. A keyText is measured with
        // strlen, so a key with zero bytes has to come as a vector.
        const std::vector<uint8_t>* key;
        const char* keyText;
        const char* msg;
        const char* hex;
    } cases[] = {
        {"SHA224", &k20, nullptr, "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"SHA256", &k20, nullptr, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"SHA384", &k20, nullptr, "Hi There",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"SHA512", &k20, nullptr, "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {"SHA256", nullptr, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"SHA224", &k131, nullptr, msg6, "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
        {"SHA256", &k131, nullptr, msg6, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"SHA384", &k131, nullptr, msg6,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {"SHA512", &k131, nullptr, msg6,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
         "95e64f73f63f0aec8b915a985d786598"},
    };
    AnyDigest all;
    for (const Case& c : cases) {
        CDigestor* d = all.Get(c.name);
        const void* key = c.key ? static_cast<const void*>(c.key->data()) : c.keyText;
        size_t keyLength = c.key ? c.key->size() : strlen(c.keyText);
        ASSERT_TRUE(HMACDigest(d, key, keyLength, c.msg, strlen(c.msg)));
        EXPECT_STREQ(d->GetHexDigest(), c.hex) << c.name << " " << c.msg;
    }
    // Without a digest object the call reports failure through its result.
    EXPECT_FALSE(HMACDigest(nullptr, "k", 1, "m", 1));
}

TEST(Hmac, MatchesOpensslMacOnRandomKeysAndMessages) {
    AnyDigest all;
    for (const HmacVector& v : kHmacVectors) {
        CDigestor* d = all.Get(v.name);
        // Both inputs are rebuilt from their lengths alone; the table holds just the expected MAC.
        std::vector<uint8_t> k = Key(v.keyLength), m = Msg(v.messageLength);
        ASSERT_TRUE(HMACDigest(d, k.data(), k.size(), m.data(), m.size()));
        EXPECT_STREQ(d->GetHexDigest(), v.hex) << v.name << " key " << v.keyLength << " msg " << v.messageLength;
    }
}

TEST(Hmac, EmptyKeyEqualsBlockOfZerosAndBlockSizedKeyIsUsedUnchanged) {
    CSHA256 d;
    // HMAC pads a short key with zeros up to the block size, 64 bytes for SHA-256. An empty key
    // and 64 zero bytes therefore give the same padded key, but only if a key of exactly one block
    // is not hashed first.
    std::vector<uint8_t> zeros(64, 0);
    ASSERT_TRUE(HMACDigest(&d, "", 0, "msg", 3));
    // Copied out because the next HMACDigest reuses d for its own result.
    std::string empty = d.GetHexDigest();
    ASSERT_TRUE(HMACDigest(&d, zeros.data(), zeros.size(), "msg", 3));
    EXPECT_EQ(empty, d.GetHexDigest());
    // B + 1 bytes are hashed first: same MAC as with the 32-byte digest of the key as the key.
    std::vector<uint8_t> k65 = Key(65);
    ASSERT_TRUE(HMACDigest(&d, k65.data(), k65.size(), "msg", 3));
    std::string long1 = d.GetHexDigest();
    // Between the two MACs the object works as a plain SHA-256 to get the digest of the long key.
    d.Update(k65.data(), k65.size());
    d.Final();
    // The digest has to be copied before it can act as a key, since HMACDigest is about to run on
    // the very object that holds it.
    std::vector<uint8_t> hashed(d.GetDigest(), d.GetDigest() + 32);
    ASSERT_TRUE(HMACDigest(&d, hashed.data(), hashed.size(), "msg", 3));
    EXPECT_EQ(long1, d.GetHexDigest());
}

TEST(Hex, EncodeDecodeAndForms) {
    uint8_t out[4] = {0, 0, 0, 0};
    // The result counts bytes written, two for four characters, and upper and lower case may be
    // mixed.
    EXPECT_EQ(HexDecode(out, "0aFf", 4), 2u);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(HexDecode(out, "123", 3), 1u);  // trailing odd character ignored
    EXPECT_EQ(out[0], 0x12);
    char text[8];
    const uint8_t bytes[3] = {0x00, 0xab, 0x7f};
    // The encoder returns the 3 bytes it read, not the 6 characters it wrote. The next check takes
    // six characters explicitly and so needs no terminator.
    EXPECT_EQ(HexEncodeLower(text, bytes, 3), 3u);
    EXPECT_EQ(std::string(text, 6), "00ab7f");

    // Lengths 16 and 20 are the binary sizes of MD5 and SHA-1 and give the odd forms 1 and 3; 32
    // and 40 hex characters give 2 and 4.
    EXPECT_EQ(DigestFormOf("0123456789abcdef", 16), 1);
    EXPECT_EQ(DigestFormOf("01234567890123456789", 20), 3);
    EXPECT_EQ(DigestFormOf("d41d8cd98f00b204e9800998ecf8427e", 32), 2);
    // The length fits, but the final g is no hex digit, so the text has no form.
    EXPECT_EQ(DigestFormOf("d41d8cd98f00b204e9800998ecf8427g", 32), 0);
    EXPECT_EQ(DigestFormOf("A9993E364706816ABA3E25717850C26C9CD0D89D", 40), 4);
    EXPECT_EQ(DigestFormOf("abc", 3), 0);
}

TEST(Crc, PublishedChecksAndZlibTable) {
    // CalcCRC16 returns the checksum with its two bytes swapped: 0xB129 here against 0x29B1 from
    // CRC16Update on the next line.
    EXPECT_EQ(CalcCRC16("123456789", 9, 0xFFFF), 0xB129);
    EXPECT_EQ(CRC16Update(0xFFFF, "123456789", 9), 0x29B1);
    EXPECT_EQ(CalcCRC16("123456789", 9, 0), __builtin_bswap16(0x31C3));  // CRC-16/XMODEM
    EXPECT_EQ(CalcCRC32("123456789", 9), 0xCBF43926u);
    // The raw form starts its register at zero and leaves out the final inversion, hence a
    // different value for the same nine characters.
    EXPECT_EQ(CalcCRC32Raw("123456789", 9), 0x2DFD2D88u);
    EXPECT_EQ(CalcCRC32("", 0), 0u);
    for (const CrcVector& v : kCrcVectors) {
        std::vector<uint8_t> m = Msg(v.length);
        EXPECT_EQ(CalcCRC32(m.data(), m.size()), v.crc) << v.length;
        // From every alignment and in two pieces.
        if (m.size() > 9) {
            // Seven spare bytes let the copy start at offsets 1 to 7 and still fit; offset 0 was
            // covered by the check above.
            std::vector<uint8_t> shifted(m.size() + 7);
            for (int s = 1; s < 8; ++s) {
                memcpy(shifted.data() + s, m.data(), m.size());
                EXPECT_EQ(CalcCRC32(shifted.data() + s, m.size()), v.crc) << v.length << " at " << s;
            }
            // A finished CRC goes back in to continue the message, and 0 starts a new one. The
            // second piece begins at an odd offset and holds at least one byte, because the size
            // is above 9.
            uint32_t c = CalcCRC32Update(0, m.data(), 9);
            EXPECT_EQ(CalcCRC32Update(c, m.data() + 9, m.size() - 9), v.crc);
        }
    }
}

TEST(Crc, FoldedAndTablePathsAgreeAtEveryLength) {
    // Whole buffers take the carry-less multiply path from 64 bytes on; single bytes the tables.
    std::vector<uint8_t> m = Data(99, 700);
    // Covers lengths 0 to 700, so the switch at 64 bytes and the possible leftover tails behind it
    // are met many times.
    for (size_t n = 0; n <= m.size(); ++n) {
        uint32_t bytewise = 0;
        // The reference starts again from 0 for each length, about 245,000 single-byte steps in
        // total.
        for (size_t i = 0; i < n; ++i) bytewise = CalcCRC32Update(bytewise, &m[i], 1);
        ASSERT_EQ(CalcCRC32(m.data(), n), bytewise) << n;
        // Passing all ones cancels the inversion at the start and the outer ~ cancels the one at
        // the end, which leaves the raw form.
        ASSERT_EQ(CalcCRC32Raw(m.data(), n), ~CalcCRC32Update(0xFFFFFFFFu, m.data(), n)) << n;
    }
}

TEST(Crc, CRCBitsVectors) {
    // No data gives a nonzero value here, unlike CalcCRC32, which returns 0 for empty input.
    EXPECT_EQ(CRCBits(nullptr, 0, 64), 0xFAC432B10CD5E44Aull);
    EXPECT_EQ(CRCBitsData("abc", 3, 64), 0x4FDB891241280CA9ull);
    EXPECT_EQ(CRCBitsData("123456789", 9, 64), 0x1B439313DCFB70C0ull);
    // Bytes from 0x80 up would give another result if they were widened as signed values.
    const uint8_t high[2] = {0x80, 0xFF};
    EXPECT_EQ(CRCBits(high, 2, 64), 0xD6609A39920846F8ull);
    // The last argument is the width in bits. A narrow result is a checksum of its own and not a
    // cut of the wide one: 0x2BD0 is neither the first nor the last 16 bits of the 64-bit value
    // for "abc".
    EXPECT_EQ(CRCBitsData("abc", 3, 16), 0x2BD0ull);
    EXPECT_EQ(CRCBitsData("abc", 3, 32), 0x6781BAE8ull);
    EXPECT_EQ(CRCBitsData("abc", 3, 40), 0x637CBE94DCull);
}

TEST(Cast128, Rfc2144Vectors) {
    const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x12, 0x34, 0x56, 0x78,
                             0x23, 0x45, 0x67, 0x89, 0x34, 0x56, 0x78, 0x9A};
    // The schedule takes 128 bytes, which is 32 words of four bytes: a masking and a rotation key
    // for each of the 16 rounds.
    uint8_t words[16], schedule[128];
    CASTKeyBytesToWords(words, key);
    // Each group of four key bytes is reversed: key bytes 01 23 45 67 become 67 45 23 01. The
    // schedule is built from these words, so the conversion has to come first.
    EXPECT_EQ(words[0], 0x67);
    EXPECT_EQ(words[3], 0x01);
    CASTKeySchedule(words, schedule);
    uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    CASTEncryptBuffer(block, 8, schedule);
    EXPECT_EQ(ToHex(block, 8), "238b4fe5847e44b2");
    // Decryption takes the same schedule as encryption; no separate one is prepared.
    CASTDecryptBuffer(block, 8, schedule);
    EXPECT_EQ(ToHex(block, 8), "0123456789abcdef");

    // B.2 maintenance test, full 128-bit key: a and b enciphered 1,000,000 times.
    uint8_t a[16], b[16];
    memcpy(a, key, 16);
    memcpy(b, key, 16);
    uint8_t sa[128], sb[128], wa[16], wb[16];
    // The order matters: a is enciphered under b, then b under the new a. Building the schedule sa
    // before a has changed would give other final values.
    for (int i = 0; i < 1000000; ++i) {
        CASTKeyBytesToWords(wb, b);
        CASTKeySchedule(wb, sb);
        // Sixteen bytes are two blocks enciphered one by one under the same schedule, with no
        // chaining between them.
        CASTEncryptBuffer(a, 16, sb);
        CASTKeyBytesToWords(wa, a);
        CASTKeySchedule(wa, sa);
        CASTEncryptBuffer(b, 16, sa);
    }
    EXPECT_EQ(ToHex(a, 16), "eea9d0a249fd3ba6b3436fb89d6dca92");
    EXPECT_EQ(ToHex(b, 16), "b2c95eb00c31ad7180ac05b8e83d696e");
}

TEST(Cast128, MatchesOpensslEcbAndBufferLengths) {
    for (const CastVector& v : kCastVectors) {
        std::vector<uint8_t> key = FromHex(v.keyHex), data = Data(v.seed, v.length);
        uint8_t words[16], schedule[128];
        CASTKeyBytesToWords(words, key.data());
        CASTKeySchedule(words, schedule);
        // The cipher works in place, so the plaintext is kept apart for the comparison after
        // decryption.
        std::vector<uint8_t> work = data;
        CASTEncryptBuffer(work.data(), work.size(), schedule);
        EXPECT_EQ(ToHex(work.data(), work.size()), v.cipherHex);
        CASTDecryptBuffer(work.data(), work.size(), schedule);
        EXPECT_EQ(work, data);
    }
    // Length 0 touches nothing; length 9 processes two blocks.
    uint8_t words[16] = {}, schedule[128];
    CASTKeySchedule(words, schedule);
    uint8_t buf[24];
    memset(buf, 0x55, sizeof buf);
    CASTEncryptBuffer(buf, 0, schedule);
    for (uint8_t c : buf) EXPECT_EQ(c, 0x55);
    // The length is rounded up to whole blocks, so 9 changes 16 bytes. A caller's buffer needs
    // room up to the next multiple of 8.
    CASTEncryptBuffer(buf, 9, schedule);
    EXPECT_NE(buf[8], 0x55);
    EXPECT_EQ(memcmp(buf + 8, buf, 8), 0);  // ECB: equal blocks, equal ciphertext
    // The third block was filled with the same byte and must keep it, which shows that the
    // rounding stops at 16.
    for (int i = 16; i < 24; ++i) EXPECT_EQ(buf[i], 0x55);
}

}  // namespace
