// UTF-16 text routines: case mapping, search, word-break classes, single characters.
#include "charset/utf16text.h"

#include "charset/charset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds literal units and short UTF-8 strings to the UTF-16 text routines and compares exact
// units, byte counts and error values. Up and Low pass null for the changed flag, so only the
// first case test reads that flag. Most tests keep their data in local buffers and can run in any
// order. The locale test is different: it sets an environment variable and relies on a name that
// stays fixed for the rest of the process.
uint16_t Up(uint16_t u) { return ToUpperUTF16Char(u, nullptr); }
uint16_t Low(uint16_t u) { return ToLowerUTF16Char(u, nullptr); }

TEST(UTF16Case, SingleUnits) {
    // Starting at 9 shows that the flag is really written in both cases, to 0 when the unit stays
    // and to 1 when it changes.
    uint8_t changed = 9;
    EXPECT_EQ(ToUpperUTF16Char(0xFF, &changed), 0xFF);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(ToUpperUTF16Char(0xE9, &changed), 0xC9);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Up(0xF7), 0xF7);
    EXPECT_EQ(Up(0xB5), 0xB5);
    EXPECT_EQ(Up(0xDF), 0xDF);
    // The pair is one-way: U+0178 lowers to U+00FF, yet U+00FF above stays as it is when raised.
    EXPECT_EQ(Low(0x178), 0xFF);
    EXPECT_EQ(Low(0x212A), 0x6B);
    EXPECT_EQ(Up(0x131), 0x131);
    EXPECT_EQ(Up(0x17F), 0x17F);
    // Both small sigmas rise to U+03A3, but that lowers only to U+03C3, so a round trip loses the
    // final form U+03C2.
    EXPECT_EQ(Up(0x3C2), 0x3A3);
    EXPECT_EQ(Up(0x3C3), 0x3A3);
    EXPECT_EQ(Low(0x3A3), 0x3C3);
    // Neighbours map crosswise, 0x268 down by 0xD1 and 0x269 down by 0xD3, so one offset for the
    // range would fail.
    EXPECT_EQ(Up(0x268), 0x197);
    EXPECT_EQ(Up(0x269), 0x196);
    EXPECT_EQ(Up(0x101), 0x100);
    EXPECT_EQ(Up(0xFF5A), 0xFF3A);
    EXPECT_EQ(Up(0x1C6), 0x1C4);
    EXPECT_EQ(Up(0x24D0), 0x24B6);
    EXPECT_EQ(Up(0x2170), 0x2160);
    EXPECT_EQ(Up(0x1F80), 0x1F80) << "no title-case forms";
    EXPECT_EQ(Low(0x130), 0x69);
    EXPECT_EQ(Up(0xD800), 0xD800);
}

TEST(UTF16Case, UTF8Text) {
    // The literal is split after \x9F because the following e is a hex digit and would be read as
    // part of the escape.
    std::string s = "stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9 \xD0\xB6";  // straße été ж
    char out[64];
    uint64_t n = UTF8ToUpper(s.data(), s.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, n), "STRA\xC3\x9F" "E \xC3\x89T\xC3\x89 \xD0\x96");
    n = UTF8ToLower(out, n, out, sizeof out);  // in place
    EXPECT_EQ(std::string(out, n), s);
    // Line ends come out as CR LF, and a text of lone LFs is not cut short.
    std::string lines = "a\nb\nc\n";
    // Six bytes grow to nine, so the output needs more room than the input whenever the text has
    // lone LFs.
    n = UTF8ToUpper(lines.data(), lines.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, n), "A\r\nB\r\nC\r\n");
    // Malformed input becomes SUB.
    n = UTF8ToUpper("a\xC0\xAF", 3, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "A\x1A");
}

TEST(UTF16Search, Plain) {
    const uint16_t hay[] = {'x', 'A', 'B'};
    const uint16_t ab[] = {'a', 'b'}, AB[] = {'A', 'B'};
    EXPECT_EQ(FindUTF16(AB, 2, hay, 3), 1);
    EXPECT_EQ(FindUTF16(ab, 2, hay, 3), -1);
    // An empty needle is found at 0 here, while the search that ignores case returns -1 for it.
    EXPECT_EQ(FindUTF16(ab, 0, hay, 3), 0);
    EXPECT_EQ(FindUTF16(ab, 2, hay, 0), -1);
    EXPECT_EQ(FindUTF16NoCase(ab, 2, hay, 3), 1);
    const uint16_t hay2[] = {'x', 'a', 'b'};
    EXPECT_EQ(FindUTF16NoCase(AB, 2, hay2, 3), 1);
    EXPECT_EQ(FindUTF16NoCase(ab, 0, hay, 3), -1);
    const uint16_t n1[] = {0x1C9}, h1[] = {0x1C8};
    EXPECT_EQ(FindUTF16NoCase(n1, 1, h1, 1), -1);
}

TEST(UTF16WordBreak, Classes) {
    EXPECT_EQ(WordBreakClass(0x309B), 2);
    EXPECT_EQ(WordBreakClass(0x41), 3);
    EXPECT_EQ(WordBreakClass(0x20), 8);
    EXPECT_EQ(WordBreakClass(0x30), 6);
    EXPECT_EQ(WordBreakClass(0x5F), 7);
    EXPECT_EQ(WordBreakClass(0x2C), 5);
    EXPECT_EQ(WordBreakClass(0x27), 4);
    EXPECT_EQ(WordBreakClass(0xAD), 0);
    EXPECT_EQ(WordBreakClass(0x30A2), 1);
    EXPECT_EQ(WordBreakClass(0x4E00), 2);
    EXPECT_EQ(WordBreakClass(0x3105), 2);
    EXPECT_EQ(WordBreakClass(0x0436), 3);
    EXPECT_TRUE(IsWordCharUTF16('z'));
    EXPECT_FALSE(IsWordCharUTF16(','));
    // The comma belongs to numbers but not to words, so the two predicates overlap without
    // agreeing.
    EXPECT_TRUE(IsNumberCharUTF16(','));
}

TEST(UTF16Chars, EncodeDecode) {
    uint8_t buf[4];
    int32_t len = 0;
    EncodeCharUTF8(0x20AC, buf, &len);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(DecodeCharUTF8(buf, &len), 0x20ACu);
    EXPECT_EQ(len, 3);
    EncodeCharUTF16LE(0x10000, buf, &len);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0x00, 0xD8, 0x00, 0xDC}));
    EXPECT_EQ(DecodeCharUTF16LE(buf), 0x10000u);
    EncodeCharUTF16BE(0xE9, buf, &len);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(DecodeCharUTF16BE(buf), 0xE9u);
    // Four UTF-8 bytes carry 21 bits, at most 0x1FFFFF, so this value has no encoding and the
    // length comes back 0.
    EncodeCharUTF8(0x200000, buf, &len);
    EXPECT_EQ(len, 0);
    const uint8_t bad[] = {0xC0, 0xAF, 0, 0};
    EXPECT_EQ(DecodeCharUTF8(bad, &len), 26u);
    const uint8_t shortText[] = {0xE2, 0};  // never read past the NUL
    EXPECT_EQ(DecodeCharUTF8(shortText, &len), 26u);
    EXPECT_EQ(len, 1);
}

TEST(UTF16Chars, UnitAtAndSizes) {
    const char* t = "a\xC3\xA9\xF0\x90\x80\x80\n";
    int32_t n = 0;
    EXPECT_EQ(UTF16UnitAt(t, 1, 8, &n), 0xE9);
    EXPECT_EQ(n, 2);
    // Offsets count bytes, not units. The four-byte character at offset 3 yields only its high
    // surrogate, while n still reports all four bytes.
    EXPECT_EQ(UTF16UnitAt(t, 3, 8, &n), 0xD800);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(UTF16UnitAt(t, 7, 8, &n), '\r');
    EXPECT_EQ(UTF16UnitAt(t, 3, 5, &n), 0) << "the character runs past the length";
    EXPECT_EQ(UTF16UnitAt(t, 8, 8, &n), 0);
    const uint16_t u[] = {0x41, 0xE9, 0x20AC, 0};
    EXPECT_EQ(UTF16SizeInCP(u, 3, 65001), 6u);
    // A count of -1 measures up to the zero unit: three characters, one byte apiece in 1252.
    EXPECT_EQ(UTF16SizeInCP(u, -1, 1252), 3u);
    EXPECT_EQ(MapToUnicode(0x80, 1252), 0x20ACu);
    EXPECT_EQ(MapToUnicode(0x80, 65001), 0x80u);
    EXPECT_EQ(MapFromUnicode(0x20AC, 1252), 0x80u);
    EXPECT_EQ(MapFromUnicode(0x20AC, 4242), 26u);
    EXPECT_TRUE(HasToUnicodeTranslator(1252));
    EXPECT_FALSE(HasFromUnicodeTranslator(4242));
}

TEST(ScratchBuffers, GrowBySlack) {
    ScratchBuf b;
    ScratchBufInit(&b, 0, 20);
    void* p = ScratchBufReserve(&b, 100);
    ASSERT_NE(p, nullptr);
    // Capacity is the request plus the slack: 100 + 20 = 120. A request for 110 then fits and
    // keeps the pointer, while 130 regrows to 150, after which p must not be used.
    EXPECT_EQ(b.capacity, 120u);
    EXPECT_EQ(ScratchBufReserve(&b, 110), p);
    ScratchBufReserve(&b, 130);
    EXPECT_EQ(b.capacity, 150u);
    ScratchBufFree(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(GetSharedScratchBuf(0), nullptr);
    EXPECT_NE(GetSharedScratchBuf(10), nullptr);
}

TEST(WideStrings, Conversions) {
    const uint16_t w[] = {'h', 0xE9, 0};
    char out[8];
    UTF16ToUTF8(w, out, sizeof out);
    EXPECT_STREQ(out, "h\xC3\xA9");
    // The text needs three bytes and a NUL, so room for three is one short.
    UTF16ToUTF8(w, out, 3);
    EXPECT_STREQ(out, "") << "a text that does not fit leaves the empty string";
    uint16_t back[8];
    // The result is in bytes without the terminator: two units make 4.
    EXPECT_EQ(UTF8ToUTF16("h\xC3\xA9", back, sizeof back), 4u);
    EXPECT_EQ(back[1], 0xE9);
    EXPECT_EQ(back[2], 0);
}

TEST(UserLocale, FromEnvironment) {
    // The name is worked out once, on the first call: this is the only caller in this program.
    setenv("LC_ALL", "de_AT.UTF-8@euro", 1);
    char out[16];
    // The codeset and the modifier are dropped and the underscore becomes a hyphen. The limit
    // excludes the NUL, hence 15 for a 16-byte buffer.
    GetUserLocaleName(out, 15);
    EXPECT_STREQ(out, "de-AT");
    GetUserLocaleName(out, 2);
    EXPECT_STREQ(out, "de");
    setenv("LC_ALL", "fr_FR.UTF-8", 1);
    GetUserLocaleName(out, 15);
    EXPECT_STREQ(out, "de-AT") << "kept from the first call";
    unsetenv("LC_ALL");
}

}  // namespace
