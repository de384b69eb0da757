// HTML text escaping.
#include <gtest/gtest.h>

#include <string>

#include "doc/htmlencode.h"

namespace {

struct Encoded {
    std::string text;
    uint32_t used;
};

Encoded Encode(const std::string& in, uint32_t outSize, bool keep, uint16_t srcCP = 65001, uint16_t dstCP = 65001) {
    std::string out(outSize, 'X');
    char scratch[4096];
    uint32_t used = HTMLEncodeTextLen(in.c_str(), uint32_t(in.size()), out.data(), outSize, srcCP, scratch,
                                      sizeof scratch, dstCP, keep);
    return {std::string(out.c_str()), used};
}

}  // namespace

TEST(HTMLEncodeText, Table) {
    const struct {
        std::string in;
        uint32_t outSize;
        bool keep;
        const char* out;
        uint32_t used;
    } rows[] = {
        {"\"<&", 100, false, "&quot;&lt;&amp;", 3},
        {"a\r\nb", 100, false, "a<br /><br />b", 4},
        {"a\r\nb", 100, true, "a\r\nb", 4},
        {"&&&&&", 8, false, "&amp;", 1},
        {"x>y\f", 100, false, "x&gt;y<hr />", 4},
        {"abcdef", 4, false, "abc", 3},
        {"caf\xC3\xA9!", 100, false, "caf\xC3\xA9!", 6},
        // A two-byte character that does not fit is not cut; the count stops before it.
        {"ab\xC3\xA9", 4, false, "ab", 2},
        {"plain", 100, false, "plain", 5},
    };
    for (const auto& r : rows) {
        Encoded e = Encode(r.in, r.outSize, r.keep);
        EXPECT_EQ(r.out, e.text) << "input '" << r.in << "' size " << r.outSize;
        EXPECT_EQ(r.used, e.used) << "input '" << r.in << "' size " << r.outSize;
    }
}

TEST(HTMLEncodeText, NulTerminatedSourceAndDefaultPage) {
    char out[64];
    char scratch[2001];
    uint32_t used = HTMLEncodeText("a<b", out, sizeof out, 65001, scratch, sizeof scratch, 65001, false);
    EXPECT_STREQ("a&lt;b", out);
    EXPECT_EQ(3u, used);
}

TEST(HTMLEncodeText, ISO2022DoubleByteStretchIsNotEscaped) {
    // ESC $ B switches to double-byte text, in which bytes such as "<" (0x3C) and "&" (0x26) are
    // halves of characters; ESC ( B switches back.
    std::string in = "\x1B$B\x3C\x26\x24\x22\x1B(B<";
    std::string out(100, 'X');
    char scratch[2048];
    HTMLEncodeTextLen(in.c_str(), uint32_t(in.size()), out.data(), 100, 20002, scratch, sizeof scratch, 20002, false);
    EXPECT_EQ("\x1B$B\x3C\x26\x24\x22\x1B(B&lt;", std::string(out.c_str()));
}

TEST(HTMLEncodeText, CountIsInSourceBytesAcrossPages) {
    // Windows-1252 "éé<" becomes UTF-8 with two bytes per letter; with room for the letters only
    // the count is the two source bytes they came from.
    std::string out(16, 'X');
    char scratch[2048];
    uint32_t used = HTMLEncodeTextLen("\xE9\xE9<", 3, out.data(), 5, 1252, scratch, sizeof scratch, 65001, false);
    EXPECT_EQ("\xC3\xA9\xC3\xA9", std::string(out.c_str()));
    EXPECT_EQ(2u, used);
    used = HTMLEncodeTextLen("\xE9\xE9<", 3, out.data(), 16, 1252, scratch, sizeof scratch, 65001, false);
    EXPECT_EQ("\xC3\xA9\xC3\xA9&lt;", std::string(out.c_str()));
    EXPECT_EQ(3u, used);
}
