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

namespace {

// A path list as text: each element's text in brackets, "!" where an element's length byte or
// zero byte is wrong.
std::string ExplorerList(const uint8_t* list, size_t size) {
    std::string out;
    size_t at = 0;
    while (at < size && list[at]) {
        size_t n = size_t(list[at]) - 1;
        if (at + n + 2 >= size || list[at + 1 + n] != 0) return out + "!";
        out += "[" + std::string(reinterpret_cast<const char*>(list + at + 1), n) + "]";
        at += n + 3;
    }
    return at < size ? out : out + "!";
}

}  // namespace

TEST(PageHelpers, ExplorerPathsNameTheServersIds) {
    struct Case {
        const char* path;
        const char* list;
    } cases[] = {
        {"", ""},
        {"///", ""},
        {"/Mail/Inbox", "[Mail][Inbox]"},
        {"//Mail//Inbox/", "[Mail][Inbox]"},
        {"I0000001F", "[#1F]"},
        {"I0000001G", "[I0000001G]"},                       // not hexadecimal
        {"S000000AB", "[&S:AB]"},
        {"S000000AB-0000000C", "[&S:AB:C]"},
        {"0000000A-0000000B", "[&B:A]"},                    // SiteID, then MsgID
        {"0000000A-0000000B-0000000C", "[&B:A:C]"},
        {"0000000A-0000000B-0000000", "[0000000A-0000000B-0000000]"},
        {"F12345678", "[&V:1:12345678:0]"},
        {"FO12345678", "[&V:1:12345678:1]"},
        {"FAV2-0000ABCD", "[&V:2:ABCD:2]"},
        {"FL0000ABCD", "[&V:1:ABCD:4]"},
        {"F1234567", "[F1234567]"},                         // 8 characters: a name
        {"F1234567Z", "[F1234567Z]"},                       // the id does not reach the end
        {"Desk/I00000001/S00000002", "[Desk][#1][&S:2]"},
    };
    for (const Case& c : cases) {
        uint8_t out[256];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(MakeExplorerPath(c.path, out, sizeof out), out);
        EXPECT_EQ(ExplorerList(out, sizeof out), c.list) << c.path;
    }
    // A small buffer holds the elements that fit whole and the list's end; nothing past its size.
    uint8_t small[12];
    memset(small, 0xEE, sizeof small);
    uint8_t guard = 0xEE;
    MakeExplorerPath("abc/defgh/ij", small, 11);
    EXPECT_EQ(ExplorerList(small, 11), "[abc]");
    EXPECT_EQ(small[11], guard);
    uint8_t one[1] = {0xEE};
    MakeExplorerPath("abc", one, 1);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(MakeExplorerPath("abc", nullptr, 10), nullptr);
    // A segment longer than its length byte can say ends the list.
    std::string longPath = "a/" + std::string(127, 'x') + "/b";
    uint8_t big[512];
    MakeExplorerPath(longPath.c_str(), big, sizeof big);
    EXPECT_EQ(ExplorerList(big, sizeof big), "[a]");
}

TEST(PageHelpers, FontSizesNumbersAndPictureTypes) {
    struct Font {
        int32_t size;
        const char* unit;
        int32_t points, pixels;
    } fonts[] = {
        {12, "px", 9, 16}, {14, "px", 11, 18}, {9, "px", 7, 12}, {0, nullptr, 10, 10}, {0, "px", 8, 13},
        {13, "", 13, 13},  {-4, "px", 8, 13}, {1, "px", 1, 1},
    };
    for (const Font& f : fonts) {
        EXPECT_EQ(ScaleFontSize(f.size, f.unit), f.points) << f.size;
        EXPECT_EQ(UnscaleFontSize(f.size, f.unit), f.pixels) << f.size;
    }
    struct Number {
        const char* text;
        int32_t value;
    } numbers[] = {{"42", 42}, {"7 days", 7}, {"007", 7}, {"-3", 0}, {" 5", 0}, {"x1", 0}, {"", 0}, {nullptr, 0},
                   {"2147483647", 2147483647}, {"2147483648", 0}, {"99999999999999999999", 0}};
    for (const Number& n : numbers) EXPECT_EQ(DigitTextToInt(n.text), n.value) << (n.text ? n.text : "(none)");
    auto code = [](const char* t) { return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]); };
    for (const char* t : {"BMP ", "BMP0", "BMPf", "BMPp", "DCX ", "GIFf", "JPEG", "PCX ", "PICT", "PNG ", "PNG0", "PNGf"})
        EXPECT_TRUE(IsImageResType(code(t))) << t;
    for (const char* t : {"TEXT", "BMP1", "GIF ", "png ", "snd ", "ICON"}) EXPECT_FALSE(IsImageResType(code(t))) << t;
}

TEST(PageHelpers, AppendingStopsAtTheBufferAndAtWholeCharacters) {
    struct Case {
        const char* start;
        const char* add;
        size_t count, total;
        uint16_t codePage;
        const char* text;
    } cases[] = {
        {"ab", "cdef", 4, 16, 1252, "abcdef"},
        {"ab", "cdef", 2, 16, 1252, "abcd"},
        {"ab", "cdef", 4, 5, 1252, "abcd"},               // 5 bytes hold four characters and the NUL
        {"abcd", "ef", 2, 5, 1252, "abcd"},                // full already
        {"ab", "cd", 0, 16, 1252, "ab"},
        {"ab", "cd", 2, 0, 1252, "ab"},
        {"a", "\xC3\xA9\xC3\xA9", 4, 4, 65001, "a\xC3\xA9"},  // the second é does not fit whole
        {"a", "\xC3\xA9", 1, 16, 65001, "a"},           // one byte of a two-byte character
    };
    for (const Case& c : cases) {
        char buffer[32];
        memset(buffer, 0x7E, sizeof buffer);
        snprintf(buffer, sizeof buffer, "%s", c.start);
        char* end = AppendCharsN(buffer, c.add, c.count, c.total, c.codePage);
        EXPECT_STREQ(buffer, c.text) << c.start << "+" << c.add;
        EXPECT_EQ(end, buffer + strlen(c.text)) << c.start << "+" << c.add;
        if (c.total) EXPECT_LE(strlen(buffer) + 1, std::max<size_t>(c.total, strlen(c.start) + 1));
    }
    EXPECT_EQ(AppendCharsN(nullptr, "x", 1, 4, 0), nullptr);
}
