// The text helpers of pages and URLs: HTML escaping against Python's html.escape, URL escaping
// against urllib.parse.quote, and tables for backslash escaping, form-operation names, unescaped
// searches, kind letters and entity tags of listed items.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/text_helpers.h"
#include "url_oracle.h"

namespace {

using urloracle::Hex;
using urloracle::Unhex;

// Runs a Python function f(bytes) -> bytes over every input; the answers in the same order
// (empty when Python could not be run, which the callers' size checks catch).
std::vector<std::string> Python(const std::string& function, const std::vector<std::string>& inputs) {
    std::string script = "import sys, html, urllib.parse\n" + function +
                         "\nfor a in sys.argv[1:]:\n"
                         "    print(f(bytes.fromhex(a)).hex())\n";
    char path[] = "/tmp/zr_text_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "w");
    fputs(script.c_str(), f);
    fclose(f);
    std::string cmd = std::string("/usr/bin/python3 ") + path;
    for (const std::string& s : inputs) cmd += " " + (s.empty() ? std::string("''") : Hex(s));
    std::vector<std::string> out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[65536];
        while (fgets(line, sizeof line, p)) {
            std::string l = line;
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            out.push_back(Unhex(l));
        }
        pclose(p);
    }
    unlink(path);
    return out;
}

// Texts that exercise the escapers: every printable ASCII character, controls, bytes above 127,
// runs of the characters that are replaced, and an empty text.
std::vector<std::string> EscaperInputs() {
    std::string printable;
    for (int c = 32; c < 127; c++) printable += char(c);
    return {"",
            printable,
            "a b~z",
            "<script>alert('x')</script>",
            "value=\"a&b\" onmouseover='go()'",
            "&amp; is already an entity",
            "tab\there, line\nend\r",
            "caf\xc3\xa9 \xe2\x82\xac \xff\x80",
            "100% of /path?q=1&r=2#frag",
            "~user/[x]{y}|z\\^`+()",
            std::string(300, '\'')};
}

}  // namespace

// ---- HTML ----

TEST(HTMLEscape, AgreesWithPythonsHtmlEscapeAndTheApostropheIsAnEntity) {
    std::vector<std::string> inputs = EscaperInputs();
    // Python writes the apostrophe as "&#x27;", the same character as "&#39;".
    std::vector<std::string> want = Python(
        "def f(b):\n"
        "    return html.escape(b.decode('latin-1'), quote=True).replace('&#x27;', '&#39;').encode('latin-1')\n",
        inputs);
    ASSERT_EQ(want.size(), inputs.size());
    std::vector<std::string> back;
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE(inputs[i]);
        std::vector<char> out(inputs[i].size() * 6 + 1);
        char* end = HTMLEscape(inputs[i].c_str(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data(), end), want[i]);
        EXPECT_EQ(*end, 0);
        back.push_back(std::string(out.data(), end));
    }
    // And Python reads the escaped text back as the original.
    std::vector<std::string> unescaped =
        Python("def f(b):\n    return html.unescape(b.decode('latin-1')).encode('latin-1')\n", back);
    ASSERT_EQ(unescaped.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) EXPECT_EQ(unescaped[i], inputs[i]);
}

TEST(HTMLEscape, StopsBeforeAReplacementThatDoesNotFitAndAtTheLength) {
    struct Case {
        const char* text;
        size_t length;  // 0: the whole text
        size_t outSize;
        const char* want;
        size_t consumed;
    } cases[] = {
        {"<\"&", 0, 64, "&lt;&quot;&amp;", 3},
        {"a'b", 0, 64, "a&#39;b", 3},
        {"ab<cd", 0, 6, "ab", 2},       // "&lt;" needs 4 bytes and the NUL: only 3 are left
        {"ab<cd", 0, 7, "ab&lt;", 3},    // exactly room for it
        {"ab<cd", 0, 8, "ab&lt;c", 4},
        {"abcdef", 0, 4, "abc", 3},
        {"abcdef", 2, 64, "ab", 2},      // the length stops it
        {"a\0b", 3, 64, "a", 1},         // so does a NUL inside the length
        {"", 0, 1, "", 0},
        {"x", 0, 1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.outSize));
        std::string out(c.outSize, '#');
        const char* inputEnd = nullptr;
        size_t length = c.length ? c.length : strlen(c.text);
        char* end = HTMLEscapeN(c.text, length, out.data(), out.size(), &inputEnd);
        EXPECT_STREQ(out.c_str(), c.want);
        EXPECT_EQ(size_t(end - out.data()), strlen(c.want));
        EXPECT_EQ(size_t(inputEnd - c.text), c.consumed);
    }
}

// ---- URLs ----

TEST(URLEscape, AgreesWithUrllibQuoteOverTheDefaultSet) {
    std::vector<std::string> inputs = EscaperInputs();
    inputs.push_back(std::string("nul\0inside", 10));
    // The reserved set the encoder escapes by default; every other printable character stays.
    std::vector<std::string> want = Python(
        "RESERVED = '<>\"#%{}|\\\\^~[]()\\'`+'\n"
        "SAFE = ''.join(chr(c) for c in range(33, 127) if chr(c) not in RESERVED) + '~'\n"
        "def f(b):\n"
        "    return urllib.parse.quote(b, safe=SAFE).encode('ascii')\n",
        inputs);
    ASSERT_EQ(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE(inputs[i]);
        std::vector<char> out(inputs[i].size() * 3 + 1);
        const char* inputEnd = nullptr;
        char* end = URLEscapeN(inputs[i].data(), inputs[i].size(), out.data(), out.size(), &inputEnd);
        EXPECT_EQ(std::string(out.data(), end), want[i]);
        EXPECT_EQ(inputEnd, inputs[i].data() + inputs[i].size());
    }
    // A full output stops before an escape that does not fit: 10 bytes hold 9 characters.
    char small[10];
    URLEscapeN("abcdefg h", 9, small, sizeof small);
    EXPECT_STREQ(small, "abcdefg");
}

// ---- backslashes ----

TEST(BackslashEscape, EscapesTheSetsAndBackslashesWithinTheRoom) {
    struct Case {
        const char* text;
        size_t length;  // 0: up to the NUL
        const char* set1;
        const char* set2;
        size_t outSize;
        const char* want;
        size_t wantLength;  // of the output (NUL bytes of the input count)
        size_t consumed;
    } cases[] = {
        {"a\"b", 0, "\"", nullptr, 64, "a\\\"b", 4, 3},
        {"nn", 0, "n", nullptr, 64, "\\x6e\\x6e", 8, 2},
        {"back\\slash", 0, nullptr, nullptr, 64, "back\\\\slash", 11, 10},
        {"tab\tline\ncr\r", 0, "\t\n\r", nullptr, 64, "tab\\tline\\ncr\\r", 15, 12},
        {"\a\b\v\f", 0, "\a\b\v\f", nullptr, 64, "\\a\\b\\v\\f", 8, 4},
        {"abfnrtv", 0, "abfnrtv", nullptr, 64, "\\x61\\x62\\x66\\x6e\\x72\\x74\\x76", 28, 7},
        {"it's", 0, "\"", "'", 64, "it\\'s", 5, 4},   // the second set counts too
        {"q\x01z", 0, "\x01", nullptr, 64, "q\\\x01z", 4, 3},  // another control: itself
        {"a\0b", 3, "x", nullptr, 64, "a\\0b", 4, 3},  // a NUL inside the length is in any set
        {"a\0b", 3, nullptr, nullptr, 64, "a\0b", 3, 3},  // without a set it is copied as it is
        // Room: a plain character needs 3 bytes, an escape 4, a hexadecimal escape 5.
        {"abc", 0, nullptr, nullptr, 4, "ab", 2, 2},
        {"a\"", 0, "\"", nullptr, 4, "a", 1, 1},
        {"a\"", 0, "\"", nullptr, 5, "a\\\"", 3, 2},
        {"an", 0, "n", nullptr, 5, "a", 1, 1},
        {"an", 0, "n", nullptr, 6, "a\\x6e", 5, 2},
        {"", 0, "\"", nullptr, 1, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.outSize));
        std::string out(c.outSize, '#');
        const char* inputEnd = nullptr;
        char* end = BackslashEscapeN(c.text, c.length, out.data(), out.size(), c.set1, c.set2, &inputEnd);
        EXPECT_EQ(std::string(out.data(), end), std::string(c.want, c.wantLength));
        EXPECT_EQ(*end, 0);
        EXPECT_EQ(size_t(inputEnd - c.text), c.consumed);
    }
    // The NUL-terminated form reads up to the NUL.
    char out[16];
    BackslashEscape("x\"y", out, sizeof out, "\"", nullptr);
    EXPECT_STREQ(out, "x\\\"y");
}

TEST(BackslashEscape, DoubleEscapingUsesTwoBackslashesAndFourForOne) {
    struct Case {
        const char* text;
        const char* set1;
        size_t outSize;
        const char* want;
        size_t consumed;
    } cases[] = {
        {"\\", nullptr, 64, "\\\\\\\\", 1},
        {"a\"b", "\"", 64, "a\\\\\"b", 3},
        {"n", "n", 64, "\\\\x6e", 1},
        {"\n", "\n", 64, "\\\\n", 1},
        // Room: 6 for the four backslashes and for a hexadecimal escape, 5 for another escape.
        {"\\", nullptr, 5, "", 0},
        {"\\", nullptr, 6, "\\\\\\\\", 1},
        {"n", "n", 5, "", 0},
        {"n", "n", 6, "\\\\x6e", 1},
        {"\"", "\"", 4, "", 0},
        {"\"", "\"", 5, "\\\\\"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.outSize));
        std::string out(c.outSize, '#');
        const char* inputEnd = nullptr;
        BackslashEscapeDoubleN(c.text, 0, out.data(), out.size(), c.set1, nullptr, &inputEnd);
        EXPECT_STREQ(out.c_str(), c.want);
        EXPECT_EQ(size_t(inputEnd - c.text), c.consumed);
    }
    char out[16];
    BackslashEscapeDouble("\\", out, sizeof out, nullptr, nullptr);
    EXPECT_STREQ(out, "\\\\\\\\");
}

TEST(StrChrUnescaped, SkipsOccurrencesAfterABackslash) {
    struct Case {
        const char* text;
        char ch;
        int at;  // -1: none
    } cases[] = {
        {",a", ',', 0}, {"a\\,b,c", ',', 4}, {"a\\,b", ',', -1}, {"", ',', -1}, {"abc", 'c', 2}, {"\\\\x", 'x', -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* p = StrChrUnescaped(c.text, c.ch);
        EXPECT_EQ(p ? int(p - c.text) : -1, c.at);
    }
    EXPECT_EQ(StrChrUnescaped(nullptr, 'a'), nullptr);
}

// ---- listed items ----

TEST(ListedItems, KindLettersAndEntityTags) {
    struct Case {
        const char* name;
        uint8_t type;
        uint16_t status;  // the flag word
        int32_t sysID;
        uint32_t msgID;
        uint32_t modified;
        uint64_t size;
        char kind;
        const char* etag;
    } cases[] = {
        {"a link", 37, 0, 0x31, 0, 0x12345678, 100, 'L', "00000031-12345678-00000064"},
        {"a folder with bit 0x1000", 1, 0x1000, 0x42, 0, 1, 0, 'A', "00000042-00000001-00000000"},
        {"a folder without it", 1, 0x0800, 0x42, 0, 1, 0, 'O', "00000042-00000001-00000000"},
        {"a message with bit 0x1000 (no container)", 3, 0x1000, 0, 0xABCDEF01, 7, 0x1FFFFFFFFull, 'O',
         "abcdef01-00000007-ffffffff"},
        {"no id", 3, 0, 0, 0, 7, 5, 'O', ""},
        {"no modification date", 3, 0, 9, 0, 0, 5, 'O', ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MLItem item;
        item.ObjType = c.type;
        MLItem::SetStatus(&item, c.status);
        if (c.sysID) MLItem::SetFieldLong(&item, 40, c.sysID);
        if (c.msgID) MLItem::SetMessageID64(&item, c.msgID, 0x00000001);
        item.typeBlock[2] = uint8_t(c.modified >> 24);
        item.typeBlock[3] = uint8_t(c.modified >> 16);
        item.typeBlock[4] = uint8_t(c.modified >> 8);
        item.typeBlock[5] = uint8_t(c.modified);
        item.size = c.size;
        EXPECT_EQ(GetMLItemKindChar(&item), c.kind);
        char etag[64] = "untouched";
        EXPECT_EQ(MakeItemETag(&item, etag, sizeof etag), etag);
        EXPECT_STREQ(etag, c.etag);
        // A short output keeps what fits.
        char shortTag[10] = "untouched";
        MakeItemETag(&item, shortTag, sizeof shortTag);
        EXPECT_EQ(std::string(shortTag), std::string(c.etag).substr(0, 9));
    }
    EXPECT_EQ(GetMLItemKindChar(nullptr), 'O');
    char etag[8] = "x";
    EXPECT_STREQ(MakeItemETag(nullptr, etag, sizeof etag), "");
}
