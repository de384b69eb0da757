// The URL parser, the argument list and percent coding: fixed cases, and the same inputs
// compared with Python's urllib.parse in UTF-8 and in Latin-1 (the server's set is Windows-1252
// there, whose characters from 0xA0 up are Latin-1's).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "http/header_bag.h"
#include "http/percent_coding.h"
#include "http/url_parser.h"
#include "mime/immimein.h"
#include "charset_guard.h"
#include "url_oracle.h"

namespace {

using urlcharset::CharsetGuard;

// The buffer starts full of 0x7f and has four bytes beyond the size passed on, so a missing
// terminator shows up in the check of out[n] instead of passing on a lucky zero. The result is
// built from the returned count, which leaves the terminator out. A length of 0 means the whole
// text.
std::string Decode(const std::string& text, uint16_t cs, size_t length = 0, size_t size = 256) {
    std::vector<char> out(size + 4, '\x7f');
    size_t n = PercentDecodeN(text.c_str(), length, out.data(), size, cs);
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

// PercentEncode returns a pointer to the end of what it wrote, and the length comes from that
// rather than from a search for NUL. A null set stands for the default set of characters to
// escape.
std::string Encode(const std::string& text, const char* set, uint16_t cs, size_t size = 512) {
    std::vector<char> out(size);
    char* end = PercentEncode(text.c_str(), out.data(), size, set, cs);
    return std::string(out.data(), size_t(end - out.data()));
}

// After a refused URL the count is negative, so the loop does not run and the list is empty.
std::vector<std::string> Segments(const CURLParser& p) {
    std::vector<std::string> s;
    for (int32_t i = 0; i < p.SegmentCount(); i++) s.push_back(p.Segment(i));
    return s;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(HTTPPercentCoding, EncodeCases) {
    CharsetGuard g(65001);
    EXPECT_EQ(Encode("a b~z", nullptr, 65001), "a%20b~z");
    EXPECT_EQ(Encode("a/b", nullptr, 65001), "a/b");
    // The default set leaves a slash alone so that whole paths can be encoded; the path set
    // escapes it, which keeps a slash inside one segment from splitting it.
    EXPECT_EQ(Encode("a/b", kPercentEncodePathSet, 65001), "a%2Fb");
    EXPECT_EQ(Encode("<a href=\"x\">+{}|\\^[]()'`#%", nullptr, 65001),
              "%3Ca%20href=%22x%22%3E%2B%7B%7D%7C%5C%5E%5B%5D%28%29%27%60%23%25");
    // Control characters below the blank are escaped, 0x7f is left as it is, and a character
    // beyond ASCII is escaped byte by byte in its UTF-8 form.
    EXPECT_EQ(Encode("\r\n\t\x7f\xc3\xa9", nullptr, 65001), "%0D%0A%09\x7f%C3%A9");
    // The set lists the characters to escape: with "x" in it even a plain letter turns into its
    // code.
    EXPECT_EQ(Encode("x", "x", 65001), "%78");
    // Ten bytes of room hold nine characters; an escape that does not fit ends the text.
    EXPECT_EQ(Encode("abcdefghijk", nullptr, 65001, 10), "abcdefghi");
    // Seven letters and the three characters of "%20" would make ten, one more than the nine that
    // fit beside the terminator, so the text stops before the blank.
    EXPECT_EQ(Encode("abcdefg hij", nullptr, 65001, 10), "abcdefg");
    // Here six letters and the escape make exactly nine, so the escape is still written and only
    // "hij" is lost.
    EXPECT_EQ(Encode("abcdef hij", nullptr, 65001, 10), "abcdef%20");
    // A single-byte text is converted whole, not cut at its own length.
    EXPECT_EQ(Encode("\xe9\xe8\xe0", nullptr, 1252), "%C3%A9%C3%A8%C3%A0");
    const char* text = "ab cd";
    char out[5];
    const char* end = nullptr;
    // Four characters fit in the five bytes. "ab" takes two and "%20" would need three more, so
    // encoding stops there, and end points at the blank, the first input character not consumed,
    // from which a caller could go on.
    PercentEncodeN(text, 5, out, sizeof out, nullptr, 65001, &end);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(end, text + 2);
}

TEST(HTTPPercentCoding, DecodeCases) {
    CharsetGuard g(65001);
    struct Case {
        std::string in;
        // Number of input bytes to decode, 0 for all. An escape cut off by this limit stays
        // literal: "a%41" with 3 gives "a%4", with 4 it gives "aA".
        size_t length;
        std::string out;
    } cases[] = {
        {"%u00E9", 0, "\xc3\xa9"},
        {"%u20AC", 0, "\xe2\x82\xac"},
        {"%u0041%u007a", 0, "Az"},
        {"a%00b", 0, "a"},
        {"a%u0000b", 0, "a"},
        {"%4G", 0, "%4G"},
        {"100%", 0, "100%"},
        {"%", 0, "%"},
        {"%%41", 0, "%A"},
        {"a+b%2B", 0, "a b+"},
        {"%uE9x", 0, "\xe9x"},       // two digits only: "%" and the digits
        {"%uzz", 0, "%uzz"},
        {"a%41", 4, "aA"},
        {"a%41", 3, "a%4"},
        {"%u20AC", 5, "%u20A"},
        {"%E9", 0, "\xe9"},           // not UTF-8, the server's set is UTF-8: as it is
        {"%C0%AE%C0%AE", 0, "\xc0\xae\xc0\xae"},  // overlong forms are not UTF-8
    };
    for (const Case& c : cases) {
        // The length belongs in the trace because "a%41" and "%u20AC" occur in several rows that
        // differ in nothing else.
        SCOPED_TRACE(c.in + " " + std::to_string(c.length));
        EXPECT_EQ(Decode(c.in, 65001, c.length), c.out);
    }
    // Room for 9 bytes: a character is not cut in two.
    EXPECT_EQ(Decode("abcdefgh%C3%A9", 65001, 0, 10), "abcdefgh");
    // With no conversion wanted the bytes stay as decoded.
    EXPECT_EQ(Decode("%E9%FF", 0), "\xe9\xff");
}

// Decoded bytes that form valid UTF-8 are read as UTF-8, whatever the server's set is; other bytes
// are read in the server's set. Only then are they converted to the set asked for.
TEST(HTTPPercentCoding, DecodingChoosesTheSourceSet) {
    {
        CharsetGuard g(1252);
        EXPECT_EQ(Decode("%E9t%E9", 65001), "\xc3\xa9t\xc3\xa9");          // Latin-1 bytes, converted
        EXPECT_EQ(Decode("%C3%A9", 65001), "\xc3\xa9");                     // already UTF-8
        EXPECT_EQ(Decode("%C3%A9", 20000), "\xe9");                         // UTF-8 into the server's set
        // Since C0 AE is not valid UTF-8, each byte counts as a character of its own: C0 becomes
        // C3 80 and AE becomes C2 AE. It must never come out as the dot that a lax decoder would
        // make of it.
        EXPECT_EQ(Decode("%C0%AE", 65001), "\xc3\x80\xc2\xae");             // overlong: taken as Latin-1
    }
    {
        // The second argument gives the set for bytes that are not UTF-8. With the guard's first
        // argument alone, as in DecodeCases, the same "%E9" stays a bare E9.
        CharsetGuard g(65001, 1252);  // a UTF-8 server with a site default
        EXPECT_EQ(Decode("%E9", 65001), "\xc3\xa9");
    }
}

TEST(HTTPPercentCoding, AgreesWithUrllib) {
    const std::vector<std::string> texts = {
        "plain", "a b", "a+b", "100%", "x=1&y=2", "<script>", "~user/path", "semi;colon,comma",
        "caf\xc3\xa9", "\xe2\x82\xac 5", "tab\there", "quote\"'`", "[ipv6]:80", "#frag?q", "back\\slash",
        "\xf0\x9f\x98\x80", "$@!*=,;", "a/b/c",
    };
    // New rows here should avoid the bytes 0x80 to 0x9F, where Windows-1252 and Latin-1 differ and
    // the comparison would fail for no fault of the coder.
    const std::vector<std::string> latin = {"caf\xe9", "\xe0 la \xfc", "\xff\xfe", "ascii only"};
    const std::vector<std::string> escaped = {
        "a%20b", "a+b", "%7e%7E", "%C3%A9t%C3%A9", "%E2%82%AC", "x%2Fy", "%41%42%43", "no escapes", "%25%32%35",
        "%F0%9F%98%80", "%2b%2B+",
    };
    const std::vector<std::string> latinEscaped = {"%E9t%E9", "caf%E9", "%FF+%FE", "plain"};
    std::vector<std::string> requests;
    // All questions go to Python in one batch, and the answers are matched by position alone. The
    // loops below must therefore run in the order of these pushes, with two answers for each of
    // the 18 texts: the Latin-1 texts start at index 36, the escaped ones at 40 and the Latin-1
    // escapes at 51.
    for (const std::string& t : texts) {
        // Hex keeps blanks, tabs and quotes of the text from mixing with the blanks that separate
        // the fields of a request.
        requests.push_back("enc default utf8 " + urloracle::Hex(t));
        requests.push_back("enc path utf8 " + urloracle::Hex(t));
    }
    for (const std::string& t : latin) requests.push_back("enc path latin1 " + urloracle::Hex(t));
    for (const std::string& t : escaped) requests.push_back("dec utf8 " + urloracle::Hex(t));
    for (const std::string& t : latinEscaped) requests.push_back("dec latin1 " + urloracle::Hex(t));
    std::vector<std::string> want = urloracle::Ask(requests);
    size_t k = 0;
    {
        CharsetGuard g(65001);
        for (const std::string& t : texts) {
            SCOPED_TRACE(t);
            EXPECT_EQ(urloracle::Hex(Encode(t, nullptr, 65001)), want[k++]);
            // Code page 20000 follows the server's set, which the guard has made UTF-8 here, so
            // the answer is the one for UTF-8. In the next block the same number goes with
            // Windows-1252.
            EXPECT_EQ(urloracle::Hex(Encode(t, kPercentEncodePathSet, 20000)), want[k++]);
        }
    }
    {
        CharsetGuard g(1252);
        for (const std::string& t : latin) {
            SCOPED_TRACE(t);
            EXPECT_EQ(urloracle::Hex(Encode(t, kPercentEncodePathSet, 20000)), want[k++]);
        }
    }
    {
        CharsetGuard g(65001);
        for (const std::string& t : escaped) {
            SCOPED_TRACE(t);
            EXPECT_EQ(urloracle::Hex(Decode(t, 65001)), want[k++]);
        }
    }
    {
        CharsetGuard g(1252);
        for (const std::string& t : latinEscaped) {
            SCOPED_TRACE(t);
            EXPECT_EQ(urloracle::Hex(Decode(t, 65001)), want[k++]);
        }
    }
}

TEST(HTTPURLParser, Paths) {
    CharsetGuard g(65001);
    struct Case {
        const char* url;
        // The number of segments, or -2 when the decoded path holds "<script" in any case or an
        // escaped NUL. Empty segments are not counted, so "/a//b/" has two.
        int32_t count;
        Texts segments;
        // The trailing flag is more than a look at the last character: "/a//b/" and "/" expect
        // true, but "/x/send/" expects false.
        bool absolute, trailing;
        // The query starts after the first question mark and is kept undecoded: "/p?x=1?y" gives
        // "x=1?y", and "q=a+b" keeps its plus.
        const char* query;  // null: none
    } cases[] = {
        {"/a//b/", 2, {"a", "b"}, true, true, nullptr},
        {"a/b", 2, {"a", "b"}, false, false, nullptr},
        {"/x/send/", 2, {"x", "send"}, true, false, nullptr},
        {"/a%2Fb/z", 2, {"a/b", "z"}, true, false, nullptr},
        {"/p?x=1?y", 1, {"p"}, true, false, "x=1?y"},
        {"/", 0, {}, true, true, nullptr},
        {"", 0, {}, false, false, nullptr},
        {"/\"a/b\"/c", 2, {"\"a/b\"", "c"}, true, false, nullptr},
        // In a path "+" is itself (a query reads it as a blank).
        {"/caf%C3%A9/a+b/%", 3, {"caf\xc3\xa9", "a+b", "%"}, true, false, nullptr},
        {"/a%2Bb/+/c%20d+?q=a+b", 3, {"a+b", "+", "c d+"}, true, false, "q=a+b"},
        {"/bad/%3Cscript%3E", -2, {}, true, false, nullptr},
        {"/x/%3CSCRIPT", -2, {}, true, false, nullptr},
        {"/secret.txt%00.html", -2, {}, true, false, nullptr},   // an escaped NUL would cut the name
        {"/a/%u0000", -2, {}, true, false, nullptr},
        {"/%2e%2e/x", 2, {"..", "x"}, true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CURLParser p;
        EXPECT_EQ(p.IURLParser(c.url), c.count);
        // For a refused URL only the return value is compared; the other columns of such a row are
        // fillers.
        if (c.count < 0) continue;
        EXPECT_EQ(Segments(p), c.segments);
        EXPECT_EQ(p.Absolute(), c.absolute);
        EXPECT_EQ(p.TrailingSlash(), c.trailing);
        if (c.query) EXPECT_STREQ(p.Query(), c.query);
        else EXPECT_EQ(p.Query(), nullptr);
    }
    // A raw segment is cut to 255 characters; the query and the path to 1023.
    CURLParser p;
    std::string longSeg(300, 'x');
    // The URL is a temporary that is gone after this statement, so the reads below work only
    // because the parser keeps its own text. Overlong parts are shortened, not refused: the count
    // is still 2.
    ASSERT_EQ(p.IURLParser(("/" + longSeg + "/y?" + std::string(2000, 'q')).c_str()), 2);
    EXPECT_EQ(std::string(p.Segment(0)), std::string(255, 'x'));
    EXPECT_EQ(strlen(p.Query()), 1023u);
    // An index outside the list, on either side, gives an empty string and not null, so callers
    // can use the result without a check.
    EXPECT_STREQ(p.Segment(5), "");
    EXPECT_STREQ(p.Segment(-1), "");
    EXPECT_STREQ(p.LastSegment(), "y");
}

TEST(HTTPURLParser, SegmentsAgreeWithUrllib) {
    CharsetGuard g(65001);
    const std::vector<std::string> paths = {"/a/b/c", "/a%20b//c%2Fd/", "/caf%C3%A9/%E2%82%AC", "rel/a+b",
                                            "/x%41y/~u/", "///", "/+lead+/a%2B+b"};
    std::vector<std::string> requests;
    for (const std::string& p : paths) requests.push_back("segs " + urloracle::Hex(p));
    std::vector<std::string> want = urloracle::Ask(requests);
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(paths[i]);
        CURLParser p;
        // Zero is a valid answer here: "///" has no segments at all.
        ASSERT_GE(p.IURLParser(paths[i].c_str()), 0);
        EXPECT_EQ(Segments(p), urloracle::Items(want[i]));
    }
}

TEST(HTTPURLParser, RangesAndPaths) {
    CharsetGuard g(65001);
    // One parser is used for all the URLs below. Each parse must replace the segments of the one
    // before, or the counts would add up.
    CURLParser p;
    ASSERT_EQ(p.IURLParser("/a%2Fb/z"), 2);
    // Range joins the segments from first to last, both included, and encodes them again. The
    // slash inside "a/b" has to come back as %2F, otherwise the text would parse into three
    // segments.
    EXPECT_STREQ(p.Range(0, 1), "/a%2Fb/z");
    ASSERT_EQ(p.IURLParser("/a/b/z"), 3);
    // The range ends before the last segment of the path, so it closes with a slash. Reaching the
    // end, as with last = 99, which is cut to the real end, gives "/b/z" without one.
    EXPECT_STREQ(p.Range(1, 1), "/b/");
    EXPECT_STREQ(p.Range(1, 99), "/b/z");
    // A range that starts past the end leaves just the leading slash of an absolute path; for the
    // relative path below it gives an empty string.
    EXPECT_STREQ(p.Range(3, 4), "/");
    ASSERT_EQ(p.IURLParser("a/b/"), 2);
    EXPECT_STREQ(p.Range(0, 5), "a/b/");
    EXPECT_STREQ(p.Range(7, 9), "");
    ASSERT_EQ(p.IURLParser("/caf%C3%A9/a b:c?q=1&r"), 2);
    // The path is rebuilt from the decoded segments, so the raw blank and the colon come out
    // escaped, while the query is appended as it came.
    EXPECT_STREQ(p.PathAndQuery(), "/caf%C3%A9/a%20b%3Ac?q=1&r");
    // A path of many long segments stays within the buffer.
    std::string many;
    // Thirty segments of a slash and 30 letters make 930 characters, below the 1023 at which the
    // path is cut, so all thirty must be counted.
    for (int i = 0; i < 30; i++) many += "/" + std::string(30, 'a' + i % 26);
    ASSERT_EQ(p.IURLParser(many.c_str()), 30);
    EXPECT_LE(strlen(p.Range(0, 29)), CURLParser::kTextMax);
    // Segment edits.
    ASSERT_EQ(p.IURLParser("/a/b"), 2);
    // The edits take plain text, not escapes. From a, b the list becomes "x y", a, b; the
    // insertion at 4 is refused; appending and setting give "x y", A, b, c; removing index 2 takes
    // out b, and removing index 7 changes nothing.
    EXPECT_EQ(p.InsertSegment(0, "x y"), 0);
    EXPECT_EQ(p.InsertSegment(4, "z"), -1);
    EXPECT_EQ(p.AppendSegment("c"), 0);
    EXPECT_EQ(p.SetSegment(1, "A"), 0);
    EXPECT_EQ(p.SetSegment(9, "A"), -1);
    p.RemoveSegment(2);
    p.RemoveSegment(7);
    EXPECT_EQ(Segments(p), (Texts{"x y", "A", "c"}));
    EXPECT_STREQ(p.Range(0, 2), "/x%20y/A/c");
    CURLParser copy(p);
    EXPECT_EQ(Segments(copy), Segments(p));
}

TEST(HTTPURLParser, LoginSegments) {
    CharsetGuard g(65001);
    // Only the first segment counts. After "Login", in any case, may come an underscore with a
    // decimal client number and a key of 16 hex digits; 15 digits leave the login valid but
    // without a key. Other trailing text, as in "Login_42x", makes it an ordinary segment.
    struct Case {
        const char* url;
        bool login;
        uint32_t id;
        bool key;
    } cases[] = {
        {"/Login/x", true, 0, false},
        {"/login_42/x", true, 42, false},
        {"/Login_7_0123456789abcDEF/x", true, 7, true},
        {"/Login_7_0123456789abcDE/x", true, 7, false},
        {"/Login0123456789abcdef", true, 0, true},
        {"/Login_42x/y", false, 0, false},
        {"/LoginX", false, 0, false},
        {"/Login_/z", true, 0, false},
        {"/Log/z", false, 0, false},
        {"/x/Login", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CURLParser p;
        ASSERT_GE(p.IURLParser(c.url), 0);
        EXPECT_EQ(p.LoginPath(), c.login);
        // An id of 0 is also what a login without a number and an ordinary path give, so it says
        // nothing unless LoginPath is looked at too.
        EXPECT_EQ(p.LoginClientID(), c.id);
        EXPECT_EQ(p.LoginKeyPresent(), c.key);
    }
    CURLParser p;
    ASSERT_EQ(p.IURLParser("/Login_7_0123456789abcDEF/x"), 2);
    EXPECT_EQ(p.LoginKey(), "0123456789abcDEF");
    // The login state follows the edits: without its first segment the path is "/x" and no login,
    // and the inserted "Login_9" makes it one again with the new number.
    p.RemoveSegment(0);
    EXPECT_FALSE(p.LoginPath());
    EXPECT_EQ(p.InsertSegment(0, "Login_9"), 0);
    EXPECT_TRUE(p.LoginPath());
    EXPECT_EQ(p.LoginClientID(), 9u);
}

TEST(HTTPURLParser, ExternalPathsByLoginAndURLSpace) {
    CharsetGuard g(65001);
    // The result joins the chosen segments with bars. Without a user login "__WWW" goes in front,
    // unless the first segment is one of the special names; "Open-User" and "User-Home" without
    // underscores are special in version 1 only. A range that starts below 0 or past the end gives
    // an empty string.
    struct Case {
        const char* url;
        bool userLogin;
        int32_t version;
        int32_t first, last;
        const char* want;
    } cases[] = {
        {"/docs/x", false, 1, 0, 9, "|__WWW|docs|x"},
        {"/docs/x", false, 1, 1, 1, "|__WWW|x"},
        {"/docs/x", false, 1, 2, 2, ""},
        {"/docs/x", false, 1, -1, 1, ""},
        {"/docs/x", true, 1, 0, 1, "|docs|x"},
        {"/__Help/x", false, 0, 0, 1, "|__Help|x"},
        {"/__www/x", false, 0, 0, 1, "|__www|x"},
        {"/__Open-User/x", false, 2, 0, 1, "|__Open-User|x"},
        {"/__User-Home/x", false, 2, 0, 1, "|__User-Home|x"},
        {"/~joe/x", false, 2, 0, 1, "|~joe|x"},
        {"/Open-User/x", false, 1, 0, 1, "|Open-User|x"},
        {"/User-Home/x", false, 1, 0, 1, "|User-Home|x"},
        {"/Open-User/x", false, 2, 0, 1, "|__WWW|Open-User|x"},
        {"/Open-User/x", false, 0, 0, 1, "|__WWW|Open-User|x"},
        {"/User-Home/x", true, 2, 0, 1, "|User-Home|x"},
    };
    for (const Case& c : cases) {
        CURLParser p;
        ASSERT_GT(p.IURLParser(c.url), 0) << c.url;
        // Several rows share a URL, so the message adds login, version and range to tell which one
        // failed.
        EXPECT_STREQ(p.ExtPath(c.userLogin, c.version, c.first, c.last), c.want)
            << c.url << " login " << c.userLogin << " version " << c.version << " " << c.first << ".." << c.last;
    }
}

TEST(HTTPURLArgs, Parse) {
    CharsetGuard g(65001);
    CURLArgList args;
    // Three kinds of missing text are told apart: "b" has a null value, "e=" an empty one, and
    // "=v" an empty name that can still be looked up.
    EXPECT_EQ(args.Parse("a=1&b&z=%41&A=2&e=&=v", 65001), 6);
    // Names compare without regard to case and the first match wins, so "a" finds 1 and not the
    // later "A=2".
    EXPECT_STREQ(args.GetValue("a"), "1");
    EXPECT_EQ(args.GetValue("b"), nullptr);
    EXPECT_TRUE(args.Has("B"));
    EXPECT_STREQ(args.GetValue("Z"), "A");
    EXPECT_STREQ(args.GetValue("e"), "");
    EXPECT_STREQ(args.GetValue(""), "v");
    EXPECT_FALSE(args.Has("missing"));
    EXPECT_STREQ(args.Nth(3)->name, "A");
    EXPECT_EQ(args.Nth(6), nullptr);
    // "<script" drops its argument, the others stay.
    CURLArgList s;
    // The check runs on decoded text and covers names as well as values, so both of the first two
    // arguments go.
    EXPECT_EQ(s.Parse("x=%3Cscript%3E&%3CScript=1&y=2", 65001), 1);
    EXPECT_STREQ(s.GetValue("y"), "2");
    // After "Charset" nothing is converted.
    {
        CharsetGuard latin(1252);
        CURLArgList c;
        // The charset argument itself is counted and kept. Only what follows it stays raw, hence
        // E9 for n but C3 A9 for m.
        EXPECT_EQ(c.Parse("m=%E9&Charset=x&n=%E9", 65001), 3);
        EXPECT_STREQ(c.GetValue("m"), "\xc3\xa9");
        EXPECT_STREQ(c.GetValue("n"), "\xe9");
    }
    // Removal.
    EXPECT_TRUE(args.Remove("A"));  // the first "a" of any case
    // "a=1" is gone, and a search for "a" now finds the former second match, "A=2".
    EXPECT_FALSE(args.Has("a") && strcmp(args.GetValue("a"), "1") == 0);
    EXPECT_FALSE(args.Remove("nothing"));
    // This takes out "b" and leaves z, A, e and the unnamed argument; RemoveItem then drops the
    // last of these, which makes the count 3.
    EXPECT_TRUE(args.RemoveNth(0));
    EXPECT_FALSE(args.RemoveNth(40));
    URLArg* last = args.Nth(args.Count() - 1);
    // The pointer is passed by address so that the call can null it and no caller keeps a pointer
    // to a removed argument.
    EXPECT_TRUE(args.RemoveItem(&last));
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(args.Count(), 3);
    EXPECT_EQ(args.Add("new", nullptr), 0);
    EXPECT_EQ(args.Count(), 4);
    EXPECT_EQ(args.Nth(3)->value, nullptr);
    args.Clear();
    EXPECT_EQ(args.Count(), 0);
    EXPECT_EQ(args.Nth(0), nullptr);
}

TEST(HTTPURLArgs, TenThousandArguments) {
    CharsetGuard g(65001);
    std::string q;
    for (int i = 0; i < 10000; i++) q += "k" + std::to_string(i) + "=" + std::to_string(i * 7) + "&";
    CURLArgList args;
    // The query ends in "&", which must not add an empty argument to the ten thousand.
    ASSERT_EQ(args.Parse(q.c_str(), 65001), 10000);
    EXPECT_STREQ(args.GetValue("k9999"), "69993");
    EXPECT_STREQ(args.Nth(5000)->value, "35000");
}

TEST(HTTPURLArgs, AgreeWithUrllib) {
    const std::vector<std::string> queries = {"a=1&b=2", "x=a+b&y=%26%3D", "name=caf%C3%A9&e=", "k=%E2%82%AC&k=2",
                                              "s=%2B%2b+"};
    const std::vector<std::string> latinQueries = {"n=%E9t%E9&m=caf%E9", "x=%FC+%E0"};
    std::vector<std::string> requests;
    for (const std::string& q : queries) requests.push_back("args utf8 " + urloracle::Hex(q));
    for (const std::string& q : latinQueries) requests.push_back("args latin1 " + urloracle::Hex(q));
    std::vector<std::string> want = urloracle::Ask(requests);
    size_t k = 0;
    // Names and values are laid out in turn in one flat list, the form in which the answers come.
    // The lambda has to return nothing because ASSERT_GE leaves it with a plain return.
    auto check = [&](const std::string& q) {
        SCOPED_TRACE(q);
        CURLArgList args;
        ASSERT_GE(args.Parse(q.c_str(), 65001), 0);
        Texts got;
        for (int32_t i = 0; i < args.Count(); i++) {
            got.push_back(args.Nth(i)->name);
            got.push_back(args.Nth(i)->value ? args.Nth(i)->value : "");
        }
        EXPECT_EQ(got, urloracle::Items(want[k]));
        k++;
    };
    {
        CharsetGuard g(65001);
        for (const std::string& q : queries) check(q);
    }
    {
        CharsetGuard g(1252);
        for (const std::string& q : latinQueries) check(q);
    }
}

TEST(HTTPRequestHelpers, PathsAndContentTypes) {
    // Each name has its length in front and a NUL behind it; a length of 0 ends the list.
    const unsigned char list[] = {7, 'M', 'a', 'i', 'l', 'b', 'o', 'x', 0, 4, 'S', 'e', 'n', 't', 0, 0};
    char out[64];
    EXPECT_EQ(PStrListToPath(list, out, sizeof out), 13u);
    EXPECT_STREQ(out, "|Mailbox|Sent");
    // "|Mailbox" and its terminator need nine of the ten bytes. "|Sent" would bring that to
    // fourteen, so it is left out entirely.
    EXPECT_EQ(PStrListToPath(list, out, 10), 8u);  // only whole names that fit
    EXPECT_STREQ(out, "|Mailbox");
    CHTTPHeaderBag bag;
    EXPECT_FALSE(IsContentType("text/html", bag));
    bag.Set("content-type", "text/html; charset=utf-8");
    // Parameters after the semicolon do not take part in the comparison, and neither does case, on
    // either side.
    EXPECT_TRUE(IsContentType("text/html", bag));
    EXPECT_TRUE(IsContentType("TEXT/HTML", bag));
    EXPECT_FALSE(IsContentType("text/plain", bag));
    bag.Set("content-type", "Application/XML");
    EXPECT_TRUE(IsContentType("application/xml", bag));
    bag.Set("content-type", "multipart/form-data; boundary=x");
    EXPECT_TRUE(IsContentType("multipart/form-data", bag));
}
