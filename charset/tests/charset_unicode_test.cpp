// Conversions between the Unicode forms, byte-order marks, line ends and malformed input.
#include "charset/charset.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
    uint64_t consumed;
    Bytes out;
    uint16_t srcCP;
};

Result Convert(const Bytes& src, uint16_t from, uint16_t to, LineEndMode mode = kLineEndNone,
               uint8_t flags = kCSFlagComplete, uint64_t cap = 256) {
    Bytes dst(cap + 8, 0xCC);
    uint64_t len = cap;
    uint16_t s = from, d = to;
    uint64_t r = CharsetConvert(src.data(), src.size(), &s, dst.data(), &len, &d, mode, flags, kNormNone);
    EXPECT_EQ(dst[cap], 0xCC) << "wrote past the capacity";
    dst.resize(len);
    return {r, dst, s};
}

TEST(UnicodeForms, UTF8ToUTF16AndBack) {
    // a, e-acute, euro sign, U+10000
    Bytes u8 = {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x90, 0x80, 0x80};
    Bytes le = {0x61, 0, 0xE9, 0, 0xAC, 0x20, 0x00, 0xD8, 0x00, 0xDC};
    Bytes be = {0, 0x61, 0, 0xE9, 0x20, 0xAC, 0xD8, 0x00, 0xDC, 0x00};
    Bytes u32le = {0x61, 0, 0, 0, 0xE9, 0, 0, 0, 0xAC, 0x20, 0, 0, 0, 0, 1, 0};
    auto r = Convert(u8, kCPUTF8, kCPUTF16LE);
    EXPECT_EQ(r.consumed, u8.size());
    EXPECT_EQ(r.out, le);
    EXPECT_EQ(Convert(u8, kCPUTF8, kCPUTF16BE).out, be);
    EXPECT_EQ(Convert(u8, kCPUTF8, kCPUTF32LE).out, u32le);
    EXPECT_EQ(Convert(le, kCPUTF16LE, kCPUTF8).out, u8);
    EXPECT_EQ(Convert(be, kCPUTF16BE, kCPUTF8).out, u8);
    EXPECT_EQ(Convert(u32le, kCPUTF32LE, kCPUTF8).out, u8);
}

}  // namespace

namespace {

Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
}

// Malformed input becomes SUB (26) by default and stops the conversion in strict mode.
struct MalformedCase {
    const char* what;
    uint16_t cp;
    Bytes in;
    Bytes subOut;         // UTF-8 out with SUB
    uint64_t strictUsed;  // bytes consumed before the strict stop
};

TEST(UnicodeForms, MalformedInputIsReplacedOrRejected) {
    const MalformedCase cases[] = {
        {"bad continuation", kCPUTF8, B({0xC3, 0x41}), B({0x1A, 0x41}), 0},
        {"overlong slash", kCPUTF8, B({0x61, 0xC0, 0xAF}), B({0x61, 0x1A}), 1},
        {"overlong three-byte", kCPUTF8, B({0xE0, 0x80, 0xAF, 0x62}), B({0x1A, 0x62}), 0},
        {"overlong four-byte", kCPUTF8, B({0xF0, 0x82, 0x82, 0xAC}), B({0x1A}), 0},
        {"UTF-8 surrogate", kCPUTF8, B({0xED, 0xA0, 0x80}), B({0x1A}), 0},
        {"above U+10FFFF", kCPUTF8, B({0xF4, 0x90, 0x80, 0x80}), B({0x1A}), 0},
        {"five-byte form", kCPUTF8, B({0xF8, 0x88, 0x80, 0x80, 0x80, 0x41}), B({0x1A, 0x41}), 0},
        {"stray continuation", kCPUTF8, B({0x41, 0x80, 0x42}), B({0x41, 0x1A, 0x42}), 1},
        {"FF byte", kCPUTF8, B({0xFF}), B({0x1A}), 0},
        {"lone low surrogate", kCPUTF16LE, B({0x00, 0xDC, 0x41, 0x00}), B({0x1A, 0x41}), 0},
        {"high surrogate then A", kCPUTF16LE, B({0x00, 0xD8, 0x41, 0x00}), B({0x1A, 0x41}), 0},
        {"BE lone high at end", kCPUTF16BE, B({0x00, 0x41, 0xD8, 0x00}), B({0x41, 0x1A}), 2},
        {"UTF-32 above range", kCPUTF32LE, B({0, 0, 0x11, 0, 0x41, 0, 0, 0}), B({0x1A, 0x41}), 0},
        {"UTF-32 surrogate", kCPUTF32BE, B({0, 0, 0xDF, 0xFF}), B({0x1A}), 0},
    };
    for (const auto& c : cases) {
        auto r = Convert(c.in, c.cp, kCPUTF8);
        EXPECT_EQ(r.out, c.subOut) << c.what;
        EXPECT_EQ(r.consumed, c.in.size()) << c.what;
        auto s = Convert(c.in, c.cp, kCPUTF8, kLineEndNone, kCSFlagComplete | kCSFlagStrict);
        EXPECT_EQ(s.consumed, c.strictUsed) << c.what;
        EXPECT_EQ(s.out.size(), c.strictUsed ? size_t(1) : size_t(0)) << c.what;
    }
}

TEST(UnicodeForms, CutCharacterWaitsForTheNextPieceUnlessComplete) {
    // E2 82 is the start of the euro sign: nothing is consumed until the rest comes.
    auto r = Convert(B({0x61, 0xE2, 0x82}), kCPUTF8, kCPUTF16LE, kLineEndNone, 0);
    EXPECT_EQ(r.consumed, 1u);
    EXPECT_EQ(r.out, B({0x61, 0}));
    r = Convert(B({0x61, 0xE2, 0x82}), kCPUTF8, kCPUTF16LE, kLineEndNone, kCSFlagComplete);
    EXPECT_EQ(r.consumed, 3u);
    EXPECT_EQ(r.out, B({0x61, 0, 0x1A, 0}));
    // One byte of UTF-16 is no character yet.
    r = Convert(B({0x41}), kCPUTF16LE, kCPUTF8, kLineEndNone, 0);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_TRUE(r.out.empty());
    // A high surrogate at the end waits for its partner.
    r = Convert(B({0x41, 0, 0x00, 0xD8}), kCPUTF16LE, kCPUTF8, kLineEndNone, 0);
    EXPECT_EQ(r.consumed, 2u);
    EXPECT_EQ(r.out, B({0x41}));
}

TEST(UnicodeForms, EncodersNeverWriteInvalidUnicode) {
    uint8_t buf[8];
    uint8_t* p = buf;
    bool ok = true;
    EncodeUTF8(0xD800, &p, buf + 8, &ok, nullptr);
    EXPECT_EQ(p - buf, 1);
    EXPECT_EQ(buf[0], 0x1A);
    p = buf;
    EncodeUTF16LE(0x110000, &p, buf + 8, &ok, nullptr);
    EXPECT_EQ(p - buf, 2);
    EXPECT_EQ(buf[0], 0x1A);
    // Without room nothing is written and ok is cleared.
    p = buf;
    EncodeUTF8(0x20AC, &p, buf + 2, &ok, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(p, buf);
}

TEST(ByteOrderMarks, DetectedAndSkipped) {
    struct Case { Bytes in; uint16_t cp; uint32_t len; } cases[] = {
        {B({0x00, 0x00, 0xFE, 0xFF, 0, 0, 0, 0x41}), kCPUTF32BE, 4},
        {B({0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00}), kCPUTF32LE, 4},
        {B({0xFE, 0xFF, 0x00, 0x41}), kCPUTF16BE, 2},
        {B({0xFF, 0xFE, 0x41, 0x00}), kCPUTF16LE, 2},
        {B({0xEF, 0xBB, 0xBF, 0x41}), kCPUTF8, 3},
        {B({0xEF, 0xBF, 0xBE, 0x41}), kCPUTF8, 3},
        {B({0x41, 0x42}), 0, 0},
        {B({0xEF, 0xBB}), 0, 0},
    };
    for (const auto& c : cases) {
        const uint8_t* p = c.in.data();
        uint64_t n = c.in.size();
        uint16_t cp = 0;
        EXPECT_EQ(SkipSourceBOM(&p, &n, &cp), c.len);
        EXPECT_EQ(cp, c.cp);
        EXPECT_EQ(p, c.in.data() + c.len);
        EXPECT_EQ(n, c.in.size() - c.len);
        uint16_t cp2 = 0;
        EXPECT_EQ(DetectBOM(c.in.data(), c.in.size(), &cp2), int32_t(c.len));
        EXPECT_EQ(cp2, c.cp);
    }
    uint16_t cp = 7;
    EXPECT_EQ(DetectBOM("\xFF", 1, &cp), -1);
    EXPECT_EQ(DetectBOM("\xFF\xFE", 2, &cp), 2);
    EXPECT_EQ(cp, kCPUTF16LE);
}

TEST(ByteOrderMarks, ReadMarkSetsTheSourcePage) {
    // A UTF-16 big-endian text announced by its mark, converted as if it were little-endian.
    auto r = Convert(B({0xFE, 0xFF, 0x00, 0xE9}), kCPUTF16LE, kCPUTF8, kLineEndNone, kCSFlagReadBOM | kCSFlagComplete);
    EXPECT_EQ(r.out, B({0xC3, 0xA9}));
    EXPECT_EQ(r.consumed, 4u);
    EXPECT_EQ(r.srcCP, kCPUTF16BE);
    // Without the flag the mark is a character (U+FEFF read little-endian is U+FFFE).
    r = Convert(B({0xEF, 0xBB, 0xBF, 0x41}), kCPUTF8, kCPUTF16LE, kLineEndNone, kCSFlagComplete);
    EXPECT_EQ(r.out, B({0xFF, 0xFE, 0x41, 0x00}));
    // Between Unicode forms a markless 1201 text that starts with a non-zero byte is read as 1200.
    r = Convert(B({0x41, 0x00}), kCPUTF16BE, kCPUTF8, kLineEndNone, kCSFlagReadBOM | kCSFlagComplete);
    EXPECT_EQ(r.out, B({0x41}));
    EXPECT_EQ(r.srcCP, kCPUTF16LE);
}

TEST(ByteOrderMarks, WrittenFirstWhenAsked) {
    auto r = Convert(B({0x41}), kCPUTF8, kCPUTF16LE, kLineEndNone, kCSFlagWriteBOM | kCSFlagComplete);
    EXPECT_EQ(r.out, B({0xFF, 0xFE, 0x41, 0x00}));
    r = Convert(B({0x41}), kCPUTF8, kCPUTF32BE, kLineEndNone, kCSFlagWriteBOM | kCSFlagComplete);
    EXPECT_EQ(r.out, B({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}));
    r = Convert(B({0x41}), kCPUTF16LE == 0 ? 0 : kCPWindowsLatin1, kCPUTF8, kLineEndNone, kCSFlagWriteBOM | kCSFlagComplete);
    EXPECT_EQ(r.out, B({0xEF, 0xBB, 0xBF, 0x41}));
    // A destination of one byte gets no mark for 1200; a NUL-terminated source still gets nothing
    // but its terminator, which does not fit either.
    uint8_t dst[4] = {9, 9, 9, 9};
    uint64_t len = 1;
    uint16_t s = kCPUTF8, d = kCPUTF16LE;
    EXPECT_EQ(CharsetConvert("A", 1, &s, dst, &len, &d, kLineEndNone, kCSFlagWriteBOM, kNormNone), 0u);
    EXPECT_EQ(dst[0], 9);
    uint8_t big[8];
    memset(big, 9, sizeof big);
    uint64_t srcLen = kCSNulTerminated;
    uint16_t sc = kCPUTF8;
    EXPECT_EQ(ConvertUnicodeForms("AB", &srcLen, &sc, big, 3, kCPUTF16LE, kNormNone, kCSFlagWriteBOM, kLineEndNone), 2u);
    EXPECT_EQ(big[0], 0);
    EXPECT_EQ(big[1], 0);
    EXPECT_EQ(srcLen, 0u) << "nothing was converted, so nothing is reported consumed";
    // The same when converting into Unicode from a code page.
    memset(big, 9, sizeof big);
    srcLen = 2;
    EXPECT_EQ(ConvertToUnicodeForm("AB", &srcLen, kCPWindowsLatin1, big, 1, kCPUTF16LE, kNormNone, kCSFlagWriteBOM,
                                   kLineEndNone),
              0u);
    EXPECT_EQ(big[0], 9);
    EXPECT_EQ(srcLen, 0u) << "nothing was converted, so nothing is reported consumed";
}

TEST(UnicodeForms, NulTerminatedSourceGetsTheTargetsTerminator) {
    uint8_t dst[16];
    memset(dst, 9, sizeof dst);
    uint64_t len = sizeof dst;
    uint16_t s = kCPUTF8, d = kCPUTF16LE;
    uint64_t used = CharsetConvert("ab", kCSNulTerminated, &s, dst, &len, &d, kLineEndNone, 0, kNormNone);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(Bytes(dst, dst + 6), B({0x61, 0, 0x62, 0, 0, 0}));
    EXPECT_EQ(dst[6], 9);
    // A NUL-terminated source is refused between two non-Unicode pages.
    len = sizeof dst;
    s = kCPWindowsLatin1;
    d = kCPMacRoman;
    EXPECT_EQ(CharsetConvert("ab", kCSNulTerminated, &s, dst, &len, &d, kLineEndCRLF, 0, kNormNone), 0u);
    EXPECT_EQ(len, 0u);
}

struct LineCase {
    uint16_t from, to;
    Bytes in;
    LineEndMode mode;
    uint8_t flags;
    uint64_t cap;
    Bytes out;
    uint64_t used;
};

TEST(LineEnds, EngineModes) {
    const uint16_t L1 = kCPWindowsLatin1, U8 = kCPUTF8;
    const LineCase cases[] = {
        // A trailing CR waits for a possible LF unless the source is complete.
        {L1, U8, B({'a', '\r'}), kLineEndCRLF, 0, 64, B({'a'}), 1},
        {L1, U8, B({'a', '\r'}), kLineEndCRLF, kCSFlagComplete, 64, B({'a', '\r', '\n'}), 2},
        {L1, U8, B({'a', '\r', '\n', 'b'}), kLineEndLF, kCSFlagComplete, 64, B({'a', '\n', 'b'}), 4},
        {L1, U8, B({'a', '\r', 'b'}), kLineEndCR, kCSFlagComplete, 64, B({'a', '\r', 'b'}), 3},
        {L1, U8, B({'a', '\n', 'b', '\r', '\r', '\n'}), kLineEndCRLF, kCSFlagComplete, 64,
         B({'a', '\r', '\n', 'b', '\r', '\n', '\r', '\n'}), 6},
        {L1, U8, B({'a', '\r', '\n', '\r'}), kLineEndNone, kCSFlagComplete, 64, B({'a', '\r', '\n', '\r'}), 4},
        {U8, L1, B({'a', '\r', '\n', 'b'}), kLineEndLF, kCSFlagComplete, 64, B({'a', '\n', 'b'}), 4},
        {U8, U8, B({'a', '\r', '\n', 'b'}), kLineEndLF, kCSFlagComplete, 64, B({'a', '\n', 'b'}), 4},
        // Mode 0 into Unicode is CR LF; out of Unicode the target's default (CR for Mac pages).
        {L1, U8, B({'a', '\n'}), kLineEndTarget, kCSFlagComplete, 64, B({'a', '\r', '\n'}), 2},
        {U8, kCPMacRoman, B({'a', '\r', '\n'}), kLineEndTarget, kCSFlagComplete, 64, B({'a', '\r'}), 3},
        // The source's mode: a Mac page's CR into Unicode, CR LF out of Unicode.
        {kCPMacRoman, U8, B({'a', '\n'}), kLineEndSource, kCSFlagComplete, 64, B({'a', '\r'}), 2},
        {U8, kCPMacRoman, B({'a', '\n'}), kLineEndSource, kCSFlagComplete, 64, B({'a', '\r', '\n'}), 2},
        // Between Unicode forms either side's mode is CR LF; "keep" leaves line ends alone.
        {U8, U8, B({'a', '\n'}), kLineEndSource, kCSFlagComplete, 64, B({'a', '\r', '\n'}), 2},
        {U8, U8, B({'a', '\n'}), kLineEndTarget, kCSFlagComplete, 64, B({'a', '\r', '\n'}), 2},
        {L1, U8, B({'a', '\r', '\n', '\r'}), kLineEndKeep, kCSFlagComplete, 64, B({'a', '\r', '\n', '\r'}), 4},
        {U8, L1, B({'a', '\n', '\r'}), kLineEndKeep, kCSFlagComplete, 64, B({'a', '\n', '\r'}), 3},
        // Room for two bytes: the CR LF pair is neither written nor consumed.
        {L1, U8, B({'a', '\r', '\n'}), kLineEndCRLF, kCSFlagComplete, 2, B({'a'}), 1},
        // Between two non-Unicode pages through Unicode, line ends pass unchanged.
        {1250, 1257, B({'a', '\r', '\n', 'b', '\n'}), kLineEndCR, kCSFlagComplete, 64, B({'a', '\r', '\n', 'b', '\n'}), 5},
    };
    for (const auto& c : cases) {
        auto r = Convert(c.in, c.from, c.to, c.mode, c.flags, c.cap);
        EXPECT_EQ(r.out, c.out) << c.from << ">" << c.to << " mode " << c.mode;
        EXPECT_EQ(r.consumed, c.used) << c.from << ">" << c.to << " mode " << c.mode;
    }
}

TEST(UnicodeConvertEntry, RefusesNonUnicodePages) {
    uint8_t dst[8];
    uint64_t len = 1;
    uint16_t s = kCPWindowsLatin1;
    EXPECT_EQ(UnicodeConvert("a", &len, &s, dst, 8, kCPUTF8, 0, 0, kLineEndCRLF), 0u);
    EXPECT_EQ(len, 0u);
    len = 2;
    s = kCPUTF8;
    EXPECT_EQ(UnicodeConvert("ab", &len, &s, dst, 8, kCPUTF16LE, 0, 0, kLineEndCRLF), 4u);
    EXPECT_EQ(len, 2u);
}

}  // namespace
