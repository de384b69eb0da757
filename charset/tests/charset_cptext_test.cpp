// Code-page text functions: lengths, stepping, copying whole characters, searching, comparing.
#include "charset/cptext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(CPText, NulCharacters) {
    const char le[] = {0x41, 0, 0x42, 0, 0, 0};
    // Lengths are in bytes without the terminator. On this two-byte page only a whole zero unit
    // ends the text, so the zero high byte of 41 00 does not.
    EXPECT_EQ(StrLenCP(le, 1200), 4u);
    EXPECT_EQ(CPNulSize(1200), 2u);
    EXPECT_EQ(CPNulSize(12001), 4u);
    EXPECT_EQ(CPNulSize(65001), 1u);
    char buf[4] = {1, 1, 1, 1};
    EXPECT_EQ(PutNulCP(buf, 1200), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 1);
    EXPECT_TRUE(IsNulCharCP(buf, 1200));
    EXPECT_FALSE(IsNulCharCP(nullptr, 1200));
    EXPECT_EQ(StrLenCP(nullptr, 1252), 0u);
}

TEST(CPText, StrNCopyKeepsWholeCharacters) {
    const char sjis[] = "\x41\x82\xA0\x42";
    char dst[8];
    memset(dst, 'x', sizeof dst);
    // The limit counts bytes of text and the terminator comes on top: A and 82 A0 fill the 3, and
    // the zero lands in dst[3]. The destination needs room for both.
    const char* stop = StrNCopyCP(dst, sjis, 3, 932);
    EXPECT_EQ(std::string(dst, 4), std::string("\x41\x82\xA0\0", 4));
    EXPECT_EQ(stop, sjis + 3);
    // A limit of 2 would split 82 A0, so only A is copied. The returned pointer stays at the first
    // byte not taken, where a next copy can go on.
    stop = StrNCopyCP(dst, sjis, 2, 932);
    EXPECT_STREQ(dst, "A");
    EXPECT_EQ(stop, sjis + 1);
    // Single-byte pages: at most n bytes and the terminator.
    std::string longText(400, 'z');
    char big[300];
    memset(big, 'x', sizeof big);
    StrNCopyCP(big, longText.c_str(), 255, 1252);
    EXPECT_EQ(strlen(big), 255u);
    EXPECT_EQ(big[256], 'x');
    // UTF-8: a character cut by the limit is left out.
    StrNCopyCP(dst, "a\xE2\x82\xAC", 3, 65001);
    EXPECT_STREQ(dst, "a");
}

TEST(CPText, StrChrSkipsTrailBytes) {
    const char sjis[] = "\x95\x5C";
    // On 932 the bytes 95 5C are one character and 5C is its trail; on 1252 each byte stands
    // alone, so the same search finds it.
    EXPECT_EQ(StrChrCP(sjis, 0x5C, 932), nullptr);
    EXPECT_EQ(StrChrCP(sjis, 0x5C, 1252), sjis + 1);
    const char* t = "a/b/c";
    EXPECT_EQ(StrRChrCP(t, '/', 65001), t + 3);
    EXPECT_EQ(StrNChrCP(t, 2, '/', 65001), t + 1);
    EXPECT_EQ(StrNChrCP(t, 1, '/', 65001), nullptr);
    EXPECT_EQ(StrNRChrCP(t, 5, '/', 65001), t + 3);
    const char* u = "\x95\x5C\x5C";
    EXPECT_EQ(StrStrCP(u, "\x5C", 932), u + 2) << "the trail byte is no match";
}

TEST(CPText, CheckUTF8) {
    // The result is the number of continuation bytes still owed, and the last argument carries it
    // into the next piece: C3 leaves 1, then A9 with 1 pending settles to 0. Malformed input gives
    // -1.
    EXPECT_EQ(CheckUTF8("\xC3", 1, 0), 1);
    EXPECT_EQ(CheckUTF8("\xA9", 1, 1), 0);
    EXPECT_EQ(CheckUTF8("\xF1\x80\x80\x80", 4, 0), 0);
    EXPECT_EQ(CheckUTF8("\xF8\x88\x80\x80", 4, 0), -1);
    EXPECT_EQ(CheckUTF8("\x80", 1, 0), -1);
    EXPECT_EQ(CheckUTF8("ab\xC3\xA9", 0, 0), 0);
    EXPECT_EQ(CheckUTF8(nullptr, 1, 0), -1);
    EXPECT_EQ(CheckUTF8("a", 1, -1), -1);
}

TEST(CPText, CompareAndSearch) {
    EXPECT_EQ(StrCaseCmpCP("ABC", "abc", 65001), 0);
    // On 65001 a mismatch gives 1 even though c sorts before d, so this result tells equal from
    // unequal and cannot order strings. The 1252 case below does give a sign.
    EXPECT_EQ(StrCaseCmpCP("ABC", "abd", 65001), 1);
    EXPECT_EQ(StrCaseCmpCP("ABC", "abcd", 65001), 1);
    EXPECT_EQ(StrCaseCmpCP("\xC3\xA9x", "\xC3\xA9X", 65001), 0);
    EXPECT_EQ(StrCaseCmpCP("\xC3\xA9", "\xC3\x89", 65001), 1) << "only ASCII letters fold";
    EXPECT_LT(StrCaseCmpCP("abc", "ABD", 1252), 0);
    const char* s = "x\xC3\xA9Hello";
    EXPECT_EQ(StrCaseStrCP(s, "hELLo", 65001), s + 3);
    EXPECT_EQ(StrStrCharsCP(s, "hello", 65001), nullptr);
    const char* t = "ab\xC3\xA9;c";
    // The set is matched by whole characters: é at offset 2 comes before the semicolon at offset
    // 4.
    EXPECT_EQ(StrPBrkCP(t, ";\xC3\xA9", 65001), t + 2);
}

TEST(CPText, SecondFamilyUsesTheDefaultCharset) {
    EXPECT_EQ(StrSizeCP("abc", 20000), 3u);
    // The default charset is shared state, so the old value is kept and put back at the end for
    // the tests that follow.
    uint16_t prev = SetDefaultCharset(65001);
    EXPECT_EQ(prev, 1252);
    uint16_t cp = 20000;
    // Page 20000 stands for the default, and the call writes the resolved page back through the
    // pointer.
    EXPECT_TRUE(IsMultiByteCharset(&cp));
    EXPECT_EQ(cp, 65001);
    EXPECT_EQ(SetDefaultCharset(20000), 65001) << "20000 does not replace the default";
    SetDefaultCharset(prev);
}

TEST(CPText, CharacterSizes) {
    // Zero means the character is not complete within the bytes available.
    EXPECT_EQ(CharBytesAvailCP("\x88", 932, 1), 0u);
    EXPECT_EQ(CharBytesAvailCP("\xE2\x82", 65001, 2), 0u);
    EXPECT_EQ(CharBytesAvailCP("\xE2\x82\xAC", 65001, 3), 3u);
    EXPECT_EQ(CharBytesCP("\x80", 65001), 1u) << "a malformed byte steps as one";
    EXPECT_EQ(UTF8LeadLength("\xFE"), 7u);
    EXPECT_EQ(UTF8LeadLength("\xBF"), 0u);
    // D800 DC00 in little-endian order is a surrogate pair of 4 bytes; D800 before 0041 is
    // unpaired and steps as one unit.
    EXPECT_EQ(CharLenCP("\x00\xD8\x00\xDC", 1200), 4u);
    EXPECT_EQ(CharLenCP("\x00\xD8\x41\x00", 1200), 2u);
    // A length of 0 reads up to the terminator.
    EXPECT_TRUE(HasMultiByteChar("ab\xC3\xA9", 0, 65001));
    EXPECT_FALSE(HasMultiByteChar("ab\xC3\xA9", 3, 65001)) << "the character is cut by the length";
    EXPECT_FALSE(HasMultiByteChar("ab\xE9", 0, 1252));
}

TEST(CPText, CountedStrings) {
    // The last byte is a lone Shift-JIS lead: the whole count is taken but the byte not copied.
    const unsigned char p[] = {3, 'a', 'b', 0x82};
    char dst[8];
    memset(dst, 'x', sizeof dst);
    EXPECT_EQ(PStrCopyCP(dst, p, 7, 932), 3);
    EXPECT_STREQ(dst, "ab");
    unsigned char q[8] = {5, 'a', 0xC3, 0xA9, 0xC3, 0xA9};
    // The second é does not fit whole under the limit, so the count falls from 5 to 3, not 4.
    PStrTruncateCP(q, 4, 65001);
    EXPECT_EQ(q[0], 3);
}

TEST(CPText, Tokens) {
    char text[] = ";;a\xC3\xA9;b;;c";
    char* save = nullptr;
    std::string got;
    // Only the first call passes the text; later ones continue from save. Tokens are terminated
    // inside the text itself, so it must be writable, and runs of separators yield no empty
    // tokens.
    for (char* t = StrTokCP(text, ";", 65001, &save); t; t = StrTokCP(nullptr, ";", 65001, &save)) got += std::string(t) + "|";
    EXPECT_EQ(got, "a\xC3\xA9|b|c|");
}

TEST(CPText, NativeStepping) {
    const char* s = "a\xC3\xA9z";
    EXPECT_EQ(UTF8NextChar(s, s + 1), s + 3);
    // Starting on the trail byte of é still leads to the next character, z at offset 3.
    EXPECT_EQ(UTF8NextChar(s, s + 2), s + 3);
    EXPECT_EQ(UTF8PrevChar(s, s + 3), s + 1);
    EXPECT_EQ(NextCharCP(s, s, 65001), s + 1);
    EXPECT_EQ(NextCharCP(s, s + 1, 65001), s + 3);
}

}  // namespace
