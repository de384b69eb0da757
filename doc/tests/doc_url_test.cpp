// URL detection in running text, %-escaping and unescaping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doc/urldetect.h"
#include "doc/urlescape.h"

namespace {

// Records the text as it would be written: plain bytes as they are, URLs as {U:...} and
// addresses as {M:...}, with the reported positions.
class RecordingDetector : public CURLDetector {
public:
    RecordingDetector(int32_t mode, bool noSpaces) : CURLDetector(mode, noSpaces) {}
    void HandleChar(uint8_t b) override { out += char(b); }
    void HandleURL(const char* u) override { out += std::string("{U:") + u + "}"; }
    void HandleMailAddr(const char* m) override { out += std::string("{M:") + m + "}"; }
    void FoundURL(uint64_t s, uint64_t n) override { found.push_back({s, n}); }
    void FoundMailAddr(uint64_t s, uint64_t n) override { found.push_back({s, n}); }
    std::string out;
    std::vector<std::pair<uint64_t, uint64_t>> found;
};

std::string Detected(const std::string& text, bool noSpaces = false, uint16_t cp = 10000) {
    RecordingDetector d(1, noSpaces);
    d.SetCharSet(cp);
    d.Detect(text.data(), text.size());
    d.Detect(nullptr, 0);
    return d.out;
}

}  // namespace

TEST(URLDetector, Table) {
    const struct {
        const char* in;
        bool noSpaces;
        const char* out;
    } rows[] = {
        {"see www.a.b.", false, "see {U:www.a.b}."},
        {"(http://a.b/c)", false, "({U:http://a.b/c})"},
        {"http://a.b/(x)", false, "{U:http://a.b/}(x)"},
        {"http://a.b/x?.", false, "{U:http://a.b/x}?."},
        {"http://a.", false, "http://a."},
        {"http://localhost", false, "http://localhost"},
        {"http://localhost/a.html", false, "{U:http://localhost/a.html}"},
        {"ftp.a.b", false, "{U:ftp.a.b}"},
        {"news.a.b", false, "{U:news.a.b}"},
        {"mg.x", false, "{U:mg.x}"},
        {"WWW.Example.COM", false, "{U:WWW.Example.COM}"},
        {"write to joe@example.com, please", false, "write to {M:joe@example.com}, please"},
        {"joe@example", false, "joe@example"},
        {"joe@[10.0.0.1]", false, "{M:joe@[10.0.0.1]}"},
        {"joe@[10.0.1]", false, "joe@[10.0.1]"},
        {"joe @ example.com", false, "{M:joe @ example.com}"},
        {"joe @ example.com", true, "joe @ example.com"},
        {"joe @ www.a.b", true, "joe @ {U:www.a.b}"},
        {"mailto:joe@a.b", false, "{U:mailto:joe@a.b}"},
        {"news:comp.lang", false, "{U:news:comp.lang}"},
        {"http://a..b/", false, "http://a..b/"},
        {"x http://a.b/c;", false, "x {U:http://a.b/c};"},
        {"plain words only", false, "plain words only"},
        {"", false, ""},
    };
    for (const auto& r : rows) EXPECT_EQ(r.out, Detected(r.in, r.noSpaces)) << "input '" << r.in << "'";
}

TEST(URLDetector, MailtoBeforeQuoteIsText) {
    std::string out = Detected("mailto:\"joe\"@a.b");
    EXPECT_EQ(0u, out.find("mailto:")) << out;
    EXPECT_NE(std::string::npos, out.find("{M:\"joe\"@a.b}")) << out;
}

TEST(URLDetector, PositionsStayExactAfterRemovedBytes) {
    RecordingDetector d(1, false);
    std::string text = "http://a.b/x?. and www.c.d";
    d.Detect(text.data(), text.size());
    d.Detect(nullptr, 0);
    ASSERT_EQ(2u, d.found.size()) << d.out;
    EXPECT_EQ(0u, d.found[0].first);
    EXPECT_EQ(12u, d.found[0].second);
    EXPECT_EQ(text.find("www"), d.found[1].first);
    EXPECT_EQ(7u, d.found[1].second);
    EXPECT_EQ(text, std::string("http://a.b/x?. and www.c.d"));
}

TEST(URLDetector, ReportOnlyModePassesNothing) {
    RecordingDetector d(0, true);
    std::string text = "go to http://a.b/c now";
    d.Detect(text.data(), text.size());
    d.Detect(nullptr, 0);
    EXPECT_EQ("{U:http://a.b/c}", d.out);
    ASSERT_EQ(1u, d.found.size());
    EXPECT_EQ(6u, d.found[0].first);
}

TEST(URLDetector, LongCandidateEndsAsTextWithoutRepeats) {
    std::string run(1025, 'a');
    EXPECT_EQ(run + " x", Detected(run + " x"));
    std::string longer(3000, 'b');
    EXPECT_EQ(longer, Detected(longer));
    // A quoted run ends when it reaches 1024 bytes; every byte reaches the output exactly once.
    std::string quoted = "\"" + std::string(2000, 'q');
    EXPECT_EQ(quoted, Detected(quoted));
}

TEST(URLDetector, ShiftJisTrailBytesCauseNoTransition) {
    // 0x81 0x40 is a full-width space; 0x82 0x60 a full-width letter. Trail bytes 0x40 ("@") and
    // 0x3A (":") after a lead byte must not start an address or a scheme.
    std::string text = "\x82\x60\x81\x40www.a.b \x88\x40x.y \x95\x3A//q";
    std::string out = Detected(text, false, 932);
    EXPECT_EQ(std::string("\x82\x60\x81\x40{U:www.a.b} \x88\x40x.y \x95\x3A//q"), out);
}

TEST(URLDetector, LeadByteRanges) {
    CURLDetector d(1, false);
    d.SetCharSet(932);
    EXPECT_TRUE(d.IsLeadByte(0x81));
    EXPECT_TRUE(d.IsLeadByte(0xEF));
    EXPECT_FALSE(d.IsLeadByte(0xA0));
    d.SetCharSet(936);
    EXPECT_TRUE(d.IsLeadByte(0x8E));
    EXPECT_FALSE(d.IsLeadByte(0x8F));
    EXPECT_TRUE(d.IsLeadByte(0xA1));
    d.SetCharSet(950);
    EXPECT_TRUE(d.IsLeadByte(0xFE));
    EXPECT_FALSE(d.IsLeadByte(0x8E));
    d.SetCharSet(20014);
    EXPECT_TRUE(d.IsLeadByte(0x81));
    d.SetCharSet(1252);
    EXPECT_FALSE(d.IsLeadByte(0x81));
    EXPECT_FALSE(d.IsLeadByte(0));
}

// ---- escaping ----

TEST(URLEscape, Table) {
    const struct {
        std::string in;
        const char* set;
        const char* out;
    } rows[] = {
        {"a b~", nullptr, "a%20b~"},
        {"\x1F", nullptr, "%1F"},
        {"", nullptr, ""},
        {"<>\"#%{}|\\^[]()'`+", nullptr, "%3C%3E%22%23%25%7B%7D%7C%5C%5E%5B%5D%28%29%27%60%2B"},
        {"a?b&c", nullptr, "a?b&c"},
        {"a?b&c(d)", "?&", "a%3Fb%26c(d)"},
        {"caf\xC3\xA9", nullptr, "caf%C3%A9"},
        {"\x7F", nullptr, "%7F"},
    };
    for (const auto& r : rows) {
        char out[256];
        URLEscape(r.in.c_str(), out, sizeof out, r.set, 65001);
        EXPECT_STREQ(r.out, out) << "input '" << r.in << "'";
    }
}

TEST(URLEscape, DestinationBounds) {
    char out[8];
    std::memset(out, 'X', sizeof out);
    URLEscape("abcdefghijk", out, sizeof out, nullptr, 65001);
    EXPECT_STREQ("abcdefg", out);
    // An escape that does not fit is left out; later plain bytes still fit.
    char small[6];
    URLEscape("ab cd", small, sizeof small, nullptr, 65001);
    EXPECT_STREQ("abcd", small);
    char none[1] = {'X'};
    URLEscape("abc", none, 1, nullptr, 65001);
    EXPECT_EQ(0, none[0]);
    EXPECT_TRUE(URLNeedsEscape("a b", nullptr));
    EXPECT_FALSE(URLNeedsEscape("a~b", nullptr));
    EXPECT_FALSE(URLNeedsEscape(nullptr, nullptr));
}

TEST(URLEscape, PStrAppendStaysWithin255) {
    unsigned char dst[256];
    dst[0] = 250;
    std::memset(dst + 1, 'x', 250);
    unsigned char src[] = {5, 'a', ' ', 'b', 'c', 'd'};
    URLEscapePStr(dst, src, nullptr, 65001);
    EXPECT_EQ(255, dst[0]);
    EXPECT_EQ(std::string("a%20b"), std::string(reinterpret_cast<char*>(dst) + 251, 5));
}

TEST(URLUnescape, Table) {
    const struct {
        const char* in;
        bool raw;
        const char* out;
    } rows[] = {
        {"a+b%2Fc%2fd%41", false, "a b%2Fc/dA"},
        {"a+b%2Fc", true, "a+b/c"},
        {"abc%", false, "abc"},
        {"abc%4", false, "abc"},
        {"%zzq", false, "zzq"},
        {"%4zq", false, "zq"},
        {"%C3%A9", false, "\xC3\xA9"},
        {"", false, ""},
    };
    for (const auto& r : rows) {
        char out[64];
        uint32_t n = URLUnescapeText(r.in, UINT32_MAX, out, sizeof out - 1, r.raw, 65001);
        EXPECT_STREQ(r.out, out) << "input '" << r.in << "'";
        EXPECT_EQ(strlen(r.out), n) << "input '" << r.in << "'";
    }
}

TEST(URLUnescape, LimitsAreKept) {
    char out[4];
    EXPECT_EQ(3u, URLUnescape("abcdef", out, 3, 65001));
    EXPECT_STREQ("abc", out);
    char out2[16];
    EXPECT_EQ(2u, URLUnescapeN("ab%41", 3, out2, 15, 20000));
    EXPECT_STREQ("ab", out2);
}
