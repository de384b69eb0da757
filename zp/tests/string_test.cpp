#include "zp/zp_string.h"
#include "zp/zp_codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Counted string from text.
std::string P(const std::string& s) {
    return std::string(1, char(s.size())) + s;
}
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}
std::string Text(const unsigned char* p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

TEST(Block, MoveHandlesOverlapBothWays) {
    char buf[16] = "0123456789";
    ZPBlockMove(buf, buf + 1, 10);
    EXPECT_EQ(std::string(buf, 11), "00123456789");
    char buf2[16] = "0123456789";
    ZPBlockMove(buf2 + 1, buf2, 9);
    EXPECT_EQ(std::string(buf2, 10), "1234567899");
    char fill[4];
    ZPBlockFill(fill, 4, 0xAB);
    EXPECT_EQ(uint8_t(fill[3]), 0xAB);
    EXPECT_EQ(ZPBlockZero(fill, 4), 0);
    EXPECT_EQ(fill[0] | fill[1] | fill[2] | fill[3], 0);
}

TEST(PStr, CatKeepsDestinationAndCutsTheSource) {
    std::string d = P(std::string(250, 'd'));
    d.resize(256);
    std::string s = P("0123456789");
    ZPPStrCat(U(d), U(s));
    EXPECT_EQ(uint8_t(d[0]), 255);
    EXPECT_EQ(Text(U(d)), std::string(250, 'd') + "01234");

    std::string d2 = P(std::string(250, 'd'));
    d2.resize(256);
    ZPPStrNCat(U(d2), U(s), 255);
    EXPECT_EQ(Text(U(d2)), std::string(250, 'd') + "01234");

    std::string d3 = P("abcdef");
    d3.resize(256);
    ZPPStrNCat(U(d3), U(s), 4); // destination already longer than the maximum: cut
    EXPECT_EQ(Text(U(d3)), "abcd");

    std::string d4 = P("ab");
    d4.resize(256);
    ZPPStrCat(U(d4), U(s));
    EXPECT_EQ(Text(U(d4)), "ab0123456789");
}

TEST(PStr, CopyCompareAndNumbers) {
    std::string a = P("hello"), out(256, 0);
    EXPECT_EQ(ZPPStrNCopy(U(out), U(a), 3), 4u);
    EXPECT_EQ(Text(U(out)), "hel");
    ZPPStrCopy(U(out), U(a));
    EXPECT_TRUE(ZPPStrEqual(U(out), U(a)));
    EXPECT_FALSE(ZPPStrEqual(U(out), nullptr));

    struct {
        const char* a;
        const char* b;
        int want;
    } cmp[] = {{"abc", "ABD", -1}, {"abc", "AB", 1}, {"", "", 0}, {"aBc", "AbC", 0}, {"ab", "abc", -1}};
    for (auto& c : cmp)
        EXPECT_EQ(ZPPStrCompareNoCase(U(P(c.a)), U(P(c.b))), c.want) << c.a << " vs " << c.b;

    struct {
        std::string s;
        int32_t want;
    } nums[] = {{" -12x", -12},
                {"x12", 0},
                {std::string(32, '1'), 0},
                {"+7", 7},
                {"2147483647", 2147483647},
                {"-2147483648", INT32_MIN},
                {"", 0}};
    for (auto& c : nums) {
        int32_t out32 = 99;
        EXPECT_EQ(ZPPStrToNum(U(P(c.s)), &out32), c.want) << c.s;
        EXPECT_EQ(out32, c.want);
    }
    std::string up = P("abc-XyZ");
    ZPPStrUpper(U(up));
    EXPECT_EQ(Text(U(up)), "ABC-XYZ");
}

TEST(PStr, Conversions) {
    char buf[300] = "";
    EXPECT_EQ(ZPCToPStr(buf)[0], 0);
    strcpy(buf, "hello");
    unsigned char* p = ZPCToPStr(buf);
    EXPECT_EQ(Text(p), "hello");
    EXPECT_STREQ(ZPPToCStr(p), "hello");

    std::string longText(260, 'x');
    std::string lb = longText + '\0';
    ZPCToPStr(lb.data());
    EXPECT_EQ(uint8_t(lb[0]), 255);

    unsigned char ps[256];
    ZPCToPStrCopy(ps, longText.c_str());
    EXPECT_EQ(ps[0], 255);
    ZPCToPStrN(ps, "abcdef", 3);
    EXPECT_EQ(Text(ps), "abc");
    ZPCToPStrN(ps, "abcdef", 0);
    EXPECT_EQ(ps[0], 0);

    char c[8];
    ZPPToCStrN(c, U(P("abcdefghij")), 4);
    EXPECT_STREQ(c, "abcd");
    ZPPToCStrCopy(c, U(P("xyz")));
    EXPECT_STREQ(c, "xyz");

    ZPDataToPStr(ps, "abcdef", 6, 4);
    EXPECT_EQ(Text(ps), "abcd");
    ZPDataToPStr(ps, "abcdef", -3, 4);
    EXPECT_EQ(ps[0], 0);
}

TEST(PStr, NthWord) {
    char w[8];
    EXPECT_STREQ(ZPNthWord(1, "300 1200 2400", w, sizeof w), "1200");
    EXPECT_STREQ(ZPNthWord(0, "300 1200 2400", w, sizeof w), "300");
    EXPECT_STREQ(ZPNthWord(2, "300 1200 2400", w, sizeof w), "2400");
    EXPECT_STREQ(ZPNthWord(5, "300 1200 2400", w, sizeof w), "");
    EXPECT_STREQ(ZPNthWord(1, "a  b", w, sizeof w), ""); // two blanks delimit an empty word
    EXPECT_STREQ(ZPNthWord(2, "a  b", w, sizeof w), "b");
    EXPECT_STREQ(ZPNthWord(0, "abcdefghijkl", w, 4), "abc");
}

TEST(CStr, CopyAndCatAreBounded) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    ZPStrNCopy(buf, "abcdefgh", 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], '#');
    ZPStrNCat(buf, "xyz", 6);
    EXPECT_STREQ(buf, "abcdxy");
    ZPStrNCat(buf, "q", 6);
    EXPECT_STREQ(buf, "abcdxy");
    EXPECT_EQ(ZPStrLen(nullptr), 0u);
    EXPECT_EQ(ZPStrLen("abc"), 3u);
}

TEST(CStr, SearchAndCompare) {
    const char* t = "Content-Type: text/HTML";
    EXPECT_EQ(ZPStrIStr(t, "html"), t + 19);
    EXPECT_EQ(ZPStrIStr(t, ""), t);
    EXPECT_EQ(ZPStrIStr(t, "xml"), nullptr);
    EXPECT_TRUE(ZPStrBeginsWith("Content-Type", "content-"));
    EXPECT_FALSE(ZPStrBeginsWith("Content-Type", "content-", true));
    EXPECT_FALSE(ZPStrBeginsWith("Con", "Content"));
    EXPECT_TRUE(ZPStrBeginsWith(nullptr, ""));
    EXPECT_FALSE(ZPStrBeginsWith(nullptr, "a"));

    EXPECT_FALSE(ZPMemEqualsCStr("abc", 3, "abcd", true));
    EXPECT_TRUE(ZPMemEqualsCStr("aBc", 3, "AbC", false));
    EXPECT_FALSE(ZPMemEqualsCStr("aBc", 3, "AbC", true));
    EXPECT_TRUE(ZPPStrEqualsCStr("Hello", U(P("hello")), false));
    EXPECT_EQ(ZPPStrCompareCStr(U(P("abc")), "abcd", true), -1);
    EXPECT_EQ(ZPPStrCompareCStr(U(P("abcd")), "abc", true), 1);
    EXPECT_EQ(ZPPStrCompareCStr(U(P("ABC")), "abc", false), 0);
    EXPECT_EQ(ZPPStrCompareCStr(U(P("ABC")), "abc", true), -1);

    char* s = nullptr;
    EXPECT_TRUE(ZPSetString(s, "one"));
    EXPECT_STREQ(s, "one");
    EXPECT_TRUE(ZPSetString(s, "two"));
    EXPECT_STREQ(s, "two");
    EXPECT_TRUE(ZPSetString(s, nullptr));
    EXPECT_EQ(s, nullptr);
}

TEST(CStr, UnquotedScanning) {
    const char* t = "\"a,b\" (x,y),z";
    EXPECT_EQ(ZPStrChrUnquoted(t, ','), t + 11);
    const char* t2 = "a,\"b,c\",d (e,f)";
    EXPECT_EQ(ZPStrRChrUnquoted(t2, ','), t2 + 7);
    const char* t3 = "\"x\\\",y\",z"; // an escaped quote inside quotes
    EXPECT_EQ(ZPStrChrUnquoted(t3, ','), t3 + 7);
    const char* t4 = "(a(b)c,d),e";
    EXPECT_EQ(ZPStrChrUnquoted(t4, ','), t4 + 9);
    EXPECT_EQ(ZPStrChrUnquoted("(\"a)\",", '"'), nullptr); // the quote inside a comment is not outside
}

TEST(CStr, TrimAndStrip) {
    struct {
        const char* in;
        const char* trimmed;
    } trims[] = {{"   ", " "}, {"", ""}, {"a \t", "a"}, {"a b\r\n", "a b"}};
    for (auto& c : trims) {
        std::string s = c.in;
        EXPECT_STREQ(ZPStrTrimRight(s.data()), c.trimmed) << "'" << c.in << "'";
    }
    char q1[] = "\"\"", q2[] = "\"", q3[] = "<a@b>", q4[] = "<a@b";
    EXPECT_STREQ(ZPStripEnclosing(q1, '"', '"'), "");
    EXPECT_STREQ(ZPStripEnclosing(q2, '"', '"'), "\"");
    EXPECT_STREQ(ZPStripEnclosing(q3, '<', '>'), "a@b");
    EXPECT_STREQ(ZPStripEnclosing(q4, '<', '>'), "<a@b");
    EXPECT_STREQ(ZPSkipWhiteConst(" \t\r\nx "), "x ");
    EXPECT_EQ(ZPSkipWhiteConst(nullptr), nullptr);
}

} // namespace

// A program without the character-set layer copies text unchanged, cut to the target's room.
TEST(CharsetServices, WithoutTheLayerTextIsCopied) {
    char out[4] = {};
    uint32_t outLen = 3;
    ASSERT_TRUE(ZPConvertText("caf\xE9", 4, kCPWindowsLatin1, out, &outLen, kCPUTF8));
    EXPECT_EQ(outLen, 3u);
    EXPECT_EQ(std::string(out, outLen), "caf");
    outLen = 0;
    EXPECT_FALSE(ZPConvertText("x", 1, kCPUTF8, out, &outLen, kCPUTF8));
    uint32_t emptyLen = 0;
    EXPECT_TRUE(ZPConvertText("", 0, kCPUTF8, out, &emptyLen, kCPUTF8));
    EXPECT_EQ(ZPResourceCharset(), kCPWindowsLatin1);
}
