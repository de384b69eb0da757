// Link frames: checks, headers, the ciphers and their keystream states, the trace line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charset/cast128.h"
#include "mgp/mgp_codec.h"
#include "mgp/mgp_frame.h"
#include "mgp/mgp_legacy_keys.h"

namespace {

std::vector<uint8_t> Stored(uint16_t check) {
    uint8_t b[2];
    std::memcpy(b, &check, 2);
    return {b[0], b[1]};
}

TEST(MGPFrameChecks, GoldenValues) {
    const uint8_t hdr[] = {0xED, 0xED, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(Stored(CalcCS(hdr, 7)), (std::vector<uint8_t>{0x01, 0xDB}));
    const uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Stored(CalcCS4(ff, 4)), (std::vector<uint8_t>{0xFF, 0xFE}));
    // A partial last word is completed with zeros at its low end: 01 02 03 04 | 05 06 07 -> 0x05060700.
    const uint8_t seven[] = {1, 2, 3, 4, 5, 6, 7};
    // 0x01020304 + 0x05060700 = 0x06080A04; 0x0608 + 0x0A04 = 0x100C -> kept to 16 bits.
    EXPECT_EQ(Stored(CalcCS4(seven, 7)), (std::vector<uint8_t>{0x10, 0x0C}));
    // The fold drops its carry: 0xFFFF + 0x0001 = 0x10000 is kept to 16 bits, 0x0000.
    const uint8_t carry[] = {0xFF, 0xFF, 0x00, 0x01};
    EXPECT_EQ(Stored(CalcCS4(carry, 4)), (std::vector<uint8_t>{0x00, 0x00}));
    // Words wrap modulo 2^32 before the fold: 0xFFFF0001 + 0x0000FFFF = 0 -> 0.
    const uint8_t wrap[] = {0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(Stored(CalcCS4(wrap, 8)), (std::vector<uint8_t>{0x00, 0x00}));
    // CRC-16/XMODEM check value.
    EXPECT_EQ(Stored(CalcLinkCRC(reinterpret_cast<const uint8_t*>("123456789"), 9)),
              (std::vector<uint8_t>{0x31, 0xC3}));
    EXPECT_STREQ(MGPCheckName(CalcCS), "CS");
    EXPECT_STREQ(MGPCheckName(CalcCS4), "CS4");
    EXPECT_STREQ(MGPCheckName(CalcLinkCRC), "CRC");
}

TEST(MGPFrames, ControlFrameAndVerification) {
    tMGPFraming f;
    f.linkId[0] = f.linkId[1] = kMGP1StreamId;
    uint8_t frame[kMGPMaxFrame];
    ASSERT_EQ(MGPBuildControlFrame(&f, frame, kMGPCmdAck, 1), 7);
    // ED ED 01 01 -> sum 0x01DB + 1.
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 7), (std::vector<uint8_t>{0xED, 0xED, 0x01, 0x01, 0x01, 0xDC, 0x00}));
    EXPECT_TRUE(MGPVerifyFrame(&f, frame));
    frame[2] ^= 0x10;
    EXPECT_FALSE(MGPVerifyFrame(&f, frame));

    // A check computed without zeroing the check field first fails verification.
    f.headerLength = kMGP2HeaderLength;
    f.check = CalcCS4;
    f.InstallFraming();
    uint8_t data[kMGPMaxFrame] = {0xEA, 0xEA, 5, 12, 0x12, 0x34, 0, 3, 'a', 'b', 'c'};
    uint16_t wrong = CalcCS4(data, 11);
    std::memcpy(data + 4, &wrong, 2);
    EXPECT_FALSE(MGPVerifyFrame(&f, data));
    data[4] = data[5] = 0;
    uint16_t right = CalcCS4(data, 11);
    std::memcpy(data + 4, &right, 2);
    EXPECT_TRUE(MGPVerifyFrame(&f, data));
}

TEST(MGPFrames, Mgp2LengthAbove1056CountsAs1056) {
    uint8_t frame[kMGPMaxFrame] = {};
    frame[6] = 2000 >> 8;
    frame[7] = 2000 & 0xFF;
    EXPECT_EQ(MGPFrameDataLength(kMGP2HeaderLength, frame), 1056);
    tMGPFraming f;
    f.headerLength = kMGP2HeaderLength;
    f.check = CalcCS4;
    frame[3] = 9;
    std::memset(frame + 8, 0x5A, 1056);
    uint16_t c = CalcCS4(frame, 8 + 1056);
    std::memcpy(frame + 4, &c, 2);
    EXPECT_TRUE(MGPVerifyFrame(&f, frame));
}

TEST(MGPCiphers, CastPadsAndRoundTrips) {
    tMGPFraming tx, rx;
    tx.headerLength = rx.headerLength = kMGP2HeaderLength;
    tx.check = rx.check = CalcCS4;
    uint8_t k1[16], k2[16];
    for (int i = 0; i < 16; ++i) k1[i] = uint8_t(i), k2[i] = uint8_t(0xF0 + i);
    ASSERT_EQ(tx.SetKeys(kMGPCryptCAST, k1, 16, k2, 16), 0);
    ASSERT_EQ(rx.SetKeys(kMGPCryptCAST, k2, 16, k1, 16), 0);
    uint8_t frame[kMGPMaxFrame];
    std::memcpy(frame + 8, "thirteen byte", 13);
    int n = MGPFinishDataFrame(&tx, frame, 3, 0x80 | 8, 13);
    EXPECT_EQ(n, 8 + 16);
    EXPECT_EQ(frame[6], 0);
    EXPECT_EQ(frame[7], 16);
    // The first block is CAST-128 of the plaintext under the sending key (RFC 2144 key order).
    uint8_t words[16], sched[128], block[8];
    CASTKeyBytesToWords(words, k1);
    CASTKeySchedule(words, sched);
    std::memcpy(block, "thirteen", 8);
    CASTEncryptBuffer(block, 8, sched);
    EXPECT_EQ(0, std::memcmp(block, frame + 8, 8));
    ASSERT_TRUE(MGPVerifyFrame(&rx, frame));
    uint8_t out[kMGPMaxData];
    EXPECT_EQ(MGPOpenDataFrame(&rx, frame, out), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 13), "thirteen byte");
    EXPECT_EQ(out[13], 0);

    // 16 bytes are not padded.
    std::memcpy(frame + 8, "sixteen bytes!!!", 16);
    EXPECT_EQ(MGPFinishDataFrame(&tx, frame, 4, 8, 16), 24);

    // On an MGP1 link CAST keys are accepted but payloads travel plain.
    tMGPFraming old;
    ASSERT_EQ(old.SetKeys(kMGPCryptCAST, k1, 16, k2, 16), 0);
    EXPECT_EQ(old.cipherKind, kMGPCryptNone);
    std::memcpy(frame + 7, "plain", 5);
    EXPECT_EQ(MGPFinishDataFrame(&old, frame, 0, 9, 5), 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame + 7), 5), "plain");
    EXPECT_EQ(tx.SetKeys(kMGPCryptCAST, k1, 15, k2, 16), kMGPErrKeyTooShort);
}

TEST(MGPCiphers, LegacyKeystreamGoldenAndCarriedAcrossFrames) {
    tMGPFraming f;
    f.headerLength = kMGP2HeaderLength;
    const uint8_t send[4] = {0x01, 0x02, 0x03, 0x04};
    const uint8_t recv[5] = {0x0A, 0x0B, 0x0C, 0x0D, 0x00};
    ASSERT_EQ(f.SetKeys(kMGPCryptLegacy, send, 4, recv, 5), 0);
    EXPECT_EQ(MGPLegacyState(f.txKey), 0x01020304u);
    EXPECT_EQ(MGPLegacyState(f.rxKey), 0x0A0B0C0Du);
    // Zeros enciphered show the keystream: the state, then state * 1664525 + 1013904223.
    uint8_t data[8] = {};
    int len = 5;
    f.txCipher(data, &len, f.txKey);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 8), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x62, 0x20, 0xB2, 0x93}));
    // A 5-byte payload advanced the state twice; a 0-byte one leaves it.
    EXPECT_EQ(MGPLegacyState(f.txKey), 0xAF9996D6u);
    len = 0;
    f.txCipher(data, &len, f.txKey);
    EXPECT_EQ(MGPLegacyState(f.txKey), 0xAF9996D6u);

    // Two ends stay in step over several frames.
    tMGPFraming a, b;
    a.headerLength = b.headerLength = kMGP2HeaderLength;
    a.check = b.check = CalcCS4;
    const uint8_t ka[5] = {9, 8, 7, 6, 5}, kb[5] = {1, 1, 2, 3, 5};
    ASSERT_EQ(a.SetKeys(kMGPCryptLegacy, ka, 5, kb, 5), 0);
    ASSERT_EQ(b.SetKeys(kMGPCryptLegacy, kb, 5, ka, 5), 0);
    for (int i = 0; i < 5; ++i) {
        uint8_t frame[kMGPMaxFrame];
        std::string msg = "message number " + std::to_string(i) + std::string(size_t(i), '!');
        std::memcpy(frame + 8, msg.data(), msg.size());
        int n = MGPFinishDataFrame(&a, frame, uint8_t(i), 12, int(msg.size()));
        EXPECT_EQ(n, 8 + int(msg.size()));
        EXPECT_NE(0, std::memcmp(frame + 8, msg.data(), msg.size()));
        ASSERT_TRUE(MGPVerifyFrame(&b, frame));
        uint8_t out[kMGPMaxData];
        ASSERT_EQ(MGPOpenDataFrame(&b, frame, out), int(msg.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), msg.size()), msg);
    }
    EXPECT_EQ(MGPLegacyState(a.txKey), MGPLegacyState(b.rxKey));
}

// The 4-byte check of frames of every length: the sum of the big-endian words (a partial last
// word filled with zeros at its low end), folded once to 16 bits.
TEST(MGPFrameChecks, FourByteCheckOfLongFrames) {
    std::vector<uint8_t> data(1100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 151 + 7);
    for (size_t len = 0; len <= data.size(); len += len < 40 ? 1 : 53) {
        uint32_t sum = 0;
        for (size_t i = 0; i < len; i += 4) {
            uint32_t w = 0;
            for (size_t k = 0; k < 4; ++k) w = (w << 8) | (i + k < len ? data[i + k] : 0);
            sum += w;
        }
        uint16_t folded = uint16_t((sum >> 16) + (sum & 0xFFFF));
        EXPECT_EQ(Stored(CalcCS4(data.data(), len)), (std::vector<uint8_t>{uint8_t(folded >> 8), uint8_t(folded)}))
            << "length " << len;
    }
}

// The keystream of every length, long runs included, is the generator stepped once per 4-byte
// group (the last group whole), in both directions.
TEST(MGPCiphers, LegacyKeystreamOfEveryLengthFollowsTheGenerator) {
    for (uint32_t seed : {0x01020304u, 0xFFFFFFFFu, 0u, 0x5EED1E55u}) {
        for (int len = 0; len <= 1040; len += len < 70 ? 1 : 97) {
            std::vector<uint8_t> want(size_t(len) + 4, 0);
            uint32_t s = seed;
            for (int i = 0; i < len; i += 4) {
                for (int b = 0; b < 4; ++b) want[size_t(i + b)] = uint8_t(s >> (24 - 8 * b));
                s = s * 1664525u + 1013904223u;
            }
            tMGPFraming f;
            f.headerLength = kMGP2HeaderLength;
            uint8_t key[5] = {uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8), uint8_t(seed), 0};
            ASSERT_EQ(f.SetKeys(kMGPCryptLegacy, key, 4, key, 5), 0);
            std::vector<uint8_t> data(size_t(len) + 4, 0);
            int n = len;
            f.txCipher(data.data(), &n, f.txKey);
            ASSERT_EQ(n, len);
            ASSERT_EQ(data, want) << "seed " << seed << " length " << len;
            EXPECT_EQ(MGPLegacyState(f.txKey), s) << "length " << len;
            // Deciphering the zeros' keystream in place gives zeros, and the copy holds them too.
            std::vector<uint8_t> out(size_t(len) + 4, 0xAA);
            f.rxCipher(out.data(), data.data(), len, f.rxKey);
            for (int i = 0; i < len; ++i) ASSERT_EQ(out[size_t(i)], 0) << "length " << len << " byte " << i;
            EXPECT_EQ(MGPLegacyState(f.rxKey), s);
        }
    }
}

TEST(MGPCiphers, SetKeysErrorsAndNames) {
    tMGPFraming f;
    f.headerLength = kMGP2HeaderLength;
    const uint8_t k[16] = {1, 2, 3, 4, 5};
    EXPECT_EQ(f.SetKeys(kMGPCryptLegacy, k, 4, k, 4), kMGPErrKeyTooShort);
    EXPECT_EQ(f.SetKeys(kMGPCryptLegacy, k, 3, k, 5), kMGPErrKeyTooShort);
    ASSERT_EQ(f.SetKeys(kMGPCryptCAST, k, 16, k, 16), 0);
    EXPECT_EQ(f.SetKeys(0x1234, k, 16, k, 16), kMGPErrUnknownCipher);
    EXPECT_EQ(f.cipherKind, kMGPCryptCAST);
    EXPECT_EQ(f.txCipher, CASTEncrypt);
    ASSERT_EQ(f.SetKeys(kMGPCryptNone, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(f.txCipher, NoEncrypt);
    EXPECT_STREQ(CryptName(kMGPCryptNone), "None");
    EXPECT_STREQ(CryptName(kMGPCryptLegacy), "Legacy");
    EXPECT_STREQ(CryptName(kMGPCryptCAST), "CAST");
    EXPECT_STREQ(CryptName(kMGPCryptSplint), "Splint");
    EXPECT_STREQ(CryptName(7), "Unknown");

    // Splint: keys accepted, payload unchanged, the trace names it.
    ASSERT_EQ(f.SetKeys(kMGPCryptSplint, k, 16, k, 16), 0);
    uint8_t frame[kMGPMaxFrame];
    std::memcpy(frame + 8, "same", 4);
    f.check = CalcCS4;
    int n = MGPFinishDataFrame(&f, frame, 7, 0x80 | 4, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame + 8), 4), "same");
    char line[160];
    uint8_t host[8];
    std::memcpy(host, frame, 8);
    uint16_t len = 4;
    std::memcpy(host + 6, &len, 2);
    MGPFormatTrace(line, sizeof line, &f, "> Send:", host, -1);
    EXPECT_STREQ(line, "> Send:    Seq=7 Cmd=132 CRYPT=Splint CRC=CS4 Len=4\n");
    MGPFormatTrace(line, sizeof line, &f, "< Packet:", frame, n - 8);
    EXPECT_STREQ(line, "< Packet:  Seq=7 Cmd=132 CRYPT=Splint CRC=CS4 Len=4\n");
    tMGPFraming m1;
    m1.check = CalcLinkCRC;
    m1.InstallFraming();
    MGPFormatTrace(line, sizeof line, &m1, "< ACK:", frame, 0);
    EXPECT_STREQ(line, "< ACK:     oSeq=7 Cmd=132 CRYPT=None CRC=CRC Len=0\n");
}

TEST(MGPCiphers, LegacyConstantsAreTheSharedOnes) {
    // These values are shared with the core server; changing them breaks every Legacy link.
    EXPECT_EQ(kMGPLegacyMultiplier, 1664525u);
    EXPECT_EQ(kMGPLegacyIncrement, 1013904223u);
    EXPECT_EQ(kMGPLegacySeedMultiplier, 69069u);
    EXPECT_EQ(kMGPLegacyInitialState, 0x5EED1E55u);
    EXPECT_EQ(MGPLegacySeed(1000), 69069000u);
}

TEST(MGPFrames, EncodedMessageInAFrame) {
    // Class 12 request (u16 0) in an MGP2 CS4 frame without a cipher: the whole wire image.
    tMGPMsg rec = {}, body;
    uint16_t id = 0x0102;
    std::memcpy(rec.b, &id, 2);
    int len = 0;
    ASSERT_EQ(MGPEncodeRequest(12, &rec, &body, &len, 13000), 0);
    tMGPFraming f;
    f.headerLength = kMGP2HeaderLength;
    f.linkId[0] = f.linkId[1] = kMGP2StreamId;
    f.check = CalcCS4;
    f.cipherKind = kMGPCryptNone;
    f.InstallFraming();
    uint8_t frame[kMGPMaxFrame];
    std::memcpy(frame + 8, body.b, size_t(len));
    int n = MGPFinishDataFrame(&f, frame, 0, 12, len);
    ASSERT_EQ(n, 12);
    // Words: EAEA000C + 00000004 + 01020000 = EBEC0010 -> EBEC + 0010 = EBFC.
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 12),
              (std::vector<uint8_t>{0xEA, 0xEA, 0x00, 0x0C, 0xEB, 0xFC, 0x00, 0x04, 0x01, 0x02, 0x00, 0x00}));
}

}  // namespace
