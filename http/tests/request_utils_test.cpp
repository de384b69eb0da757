// The request's cookies, byte range and user agent as the decoder reads them, the list of named
// numbers and the byte-size text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/request_utils.h"
#include "charset/charset.h"

namespace {

// A session over an empty stream, so the parsers can be run on headers a test sets directly. The
// loops build a new one for each row, so no header or flag carries over.
struct UASession {
    UASession() { s.stream.reset(new CHTTPMemStream("")); }
    CICHTTP s;
};

std::string HeaderOf(CICHTTP& s, const char* name) {
    const HTTPHeaderPair* p = s.reqHeaders.Find(name);
    return p ? p->GetValue() : "<none>";
}

}  // namespace

TEST(HTTPCookies, SessionLanguageAndChallenge) {
    struct Case {
        // A null pointer leaves the header out, while "" sets an empty one; both must end with no
        // cookie values.
        const char* cookie;        // nullptr: no Cookie header
        const char* language;      // the request's Accept-Language, nullptr: none
        // The first mgisac wins over a later one, and an entry without "=", such as "flag", is
        // passed over without ending the scan.
        const char* wantAuth;
        // The header as ParseCookies leaves it. The language cookie goes in front, so "fr" and
        // "en-US,en;q=0.5" give "fr;en-US,en;q=0.5". With no header the cookie's value becomes the
        // header, and an empty cookie changes nothing.
        const char* wantLanguage;
        int wantChallenge;
    } cases[] = {
        {"mgisac=00AB00CD12345678; mgislang=fr", "en-US,en;q=0.5", "00AB00CD12345678", "fr;en-US,en;q=0.5", 0},
        {"mgislang=de", nullptr, "", "de", 0},
        {"mgislang=", "en", "", "en", 0},
        {"mgchallenge=[1-2]; mgisac=77", nullptr, "77", "<none>", 1},
        {"mgchallenge=00000000", nullptr, "", "<none>", 0},
        {"mgisac=first; mgisac=second", nullptr, "first", "<none>", 0},
        {"MGISAC=upper; other=1", nullptr, "", "<none>", 0},  // names are case-sensitive
        {"  a=1;   mgisac=spaced", nullptr, "spaced", "<none>", 0},
        {"flag; mgisac=after", nullptr, "after", "<none>", 0},
        {"mgisac=", nullptr, "", "<none>", 0},
        {"mgisac=a\rSet-Cookie: x; mgislang=b\nc", "en", "", "en", 0},  // control bytes: ignored
        {nullptr, "en", "", "en", 0},
        {"", nullptr, "", "<none>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie ? c.cookie : "(no header)");
        UASession t;
        if (c.cookie) t.s.reqHeaders.Set("cookie", c.cookie);
        if (c.language) t.s.reqHeaders.Set("accept-language", c.language);
        // Both headers have to be set before this call, because it merges the language cookie into
        // Accept-Language.
        t.s.ParseCookies();
        EXPECT_STREQ(t.s.authCookie, c.wantAuth);
        EXPECT_EQ(HeaderOf(t.s, "accept-language"), c.wantLanguage);
        EXPECT_EQ(t.s.challengeCookie, c.wantChallenge);
    }
}

TEST(HTTPCookies, ManyAndLongCookies) {
    UASession t;
    std::string header;
    // Puts 4590 characters of other cookies in front (10 of 45 and 90 of 46), so a limit on their
    // number or on the header's length would lose the one that counts.
    for (int i = 0; i < 100; i++) header += "c" + std::to_string(i) + "=" + std::string(40, 'v') + "; ";
    header += "mgisac=" + std::string(300, 'k');  // cut to the field
    t.s.reqHeaders.Set("cookie", header.c_str());
    t.s.ParseCookies();
    // A value that is too long is cut, not refused: 63 of the 300 characters remain.
    EXPECT_EQ(std::string(t.s.authCookie), std::string(63, 'k'));
    // The language cookie before a long header keeps the header within 2047 characters.
    UASession u;
    std::string lang(3000, 'x');
    u.s.reqHeaders.Set("accept-language", lang.c_str());
    u.s.reqHeaders.Set("cookie", "mgislang=it");
    u.s.ParseCookies();
    std::string got = HeaderOf(u.s, "accept-language");
    // "it;" takes 3 characters and leaves 2044 for the old header, so 956 of its 3000 are dropped
    // from the end and the cookie's language survives.
    EXPECT_EQ(got.size(), 2047u);
    EXPECT_EQ(got.substr(0, 4), "it;x");
}

TEST(HTTPRange, OneRangeOrNone) {
    struct Case {
        const char* value;  // nullptr: no Range header
        // Anything but a single well-formed range gives 0 here, and the body is then sent whole
        // instead of the request being refused.
        int wantActive;
        // A first of -1 marks a suffix, with its length in wantLast: "bytes=-500" is the last 500
        // bytes. A last of -1 means up to the end, as in "bytes=100-". An inactive range is always
        // 0 and -1.
        int64_t wantFirst, wantLast;
    } cases[] = {
        {"bytes=100-", 1, 100, -1},
        {"bytes=-500", 1, -1, 500},
        {"bytes=0-99", 1, 0, 99},
        {"BYTES=5-5", 1, 5, 5},
        {"bytes = 7-8", 1, 7, 8},
        {"bytes=-0", 1, -1, 0},
        {"bytes=0-99,200-299", 0, 0, -1},
        {"bytes=99-0", 0, 0, -1},
        {"bytes 0-99", 0, 0, -1},
        {"items=0-99", 0, 0, -1},
        {"bytes=100", 0, 0, -1},
        {"bytes=x-9", 0, 0, -1},
        {"bytes=1-9x", 0, 0, -1},
        {"bytes=-", 0, 0, -1},
        {"", 0, 0, -1},
        {nullptr, 0, 0, -1},
        // 64-bit positions, and numbers past 64 bits leave the whole body.
        {"bytes=4294967296-4294967396", 1, 4294967296LL, 4294967396LL},
        {"bytes=9223372036854775807-", 1, INT64_MAX, -1},
        {"bytes=9223372036854775808-", 0, 0, -1},
        {"bytes=0-99999999999999999999", 0, 0, -1},
        {"bytes=-99999999999999999999", 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(no header)");
        UASession t;
        // Left over on purpose, as after an earlier request. The parser has to clear it even when
        // there is no Range header to read.
        t.s.rangeSeen = 77;
        t.s.rangeActive = 1;  // from an earlier request: cleared
        if (c.value) t.s.reqHeaders.Set("range", c.value);
        t.s.ParseRangeHeader();
        EXPECT_EQ(t.s.rangeActive, c.wantActive);
        EXPECT_EQ(t.s.rangeFirst, c.wantFirst);
        EXPECT_EQ(t.s.rangeLast, c.wantLast);
        EXPECT_EQ(t.s.rangeSeen, 0);
    }
    // A thousand ranges are several: the whole body.
    std::string many = "bytes=";
    // Gives "0-5,10-15," and so on. Every part is well formed up to the trailing comma, and it is
    // still not taken as one range.
    for (int i = 0; i < 1000; i++) many += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5) + ",";
    UASession t;
    t.s.reqHeaders.Set("range", many.c_str());
    t.s.ParseRangeHeader();
    EXPECT_EQ(t.s.rangeActive, 0);
}

TEST(HTTPUserAgent, NameVersionAndPlatform) {
    struct Case {
        const char* agent;  // nullptr: no header
        // An MSIE token inside the comment wins over the products outside it. Otherwise the last
        // product is taken, so the Chrome agent reports Safari. The name keeps the letter case it
        // came in.
        const char* name;
        const char* version;
        // The first entry of the first parentheses after "compatible" and the MSIE token are
        // passed over. If nothing remains it is empty, while an empty or missing header gives
        // "Unknown".
        const char* platform;
        // In these rows 1 goes with Macintosh, 2 with Windows, 3 with X11 and 0 with the rest,
        // SunOS included.
        int32_t clientPlatform;
        // The version has to be compared as a number: as text "10.0" would sort before "6.0". The
        // letter case of the token does not matter.
        bool msie10;
    } cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "MSIE", "6.0", "Windows NT 5.1", 2, false},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
         "Safari/537.36",
         "Safari", "537.36", "Windows NT 10.0", 2, false},
        {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)", "MSIE", "10.0", "Windows NT 6.1", 2, true},
        {"Mozilla/5.0 (compatible; msie 11.0)", "msie", "11.0", "", 0, true},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", "Firefox", "120.0", "X11", 3, false},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
         "Safari/605.1.15",
         "Safari", "605.1.15", "Macintosh", 1, false},
        {"curl/8.5.0", "curl", "8.5.0", "", 0, false},
        {"  Python-urllib/3.11  ", "Python-urllib", "3.11", "", 0, false},
        {"Lynx 2.8 [en] (SunOS)", "Lynx 2.8 [en]", "", "SunOS", 0, false},
        {"Agent (comment) 4.5", "Agent", "4.5", "comment", 0, false},
        {"", "Unknown", "1.0", "Unknown", 0, false},
        {nullptr, "Unknown", "1.0", "Unknown", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent ? c.agent : "(no header)");
        UASession t;
        if (c.agent) t.s.reqHeaders.Set("user-agent", c.agent);
        // Left uninitialised, so the parser must terminate all three, also where the expected text
        // is empty.
        char name[64], version[64], platform[64];
        ParseUserAgent(t.s, name, sizeof name, version, sizeof version, platform, sizeof platform);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(version, c.version);
        EXPECT_STREQ(platform, c.platform);
        // This call and the next take the session and not the buffers above, so they work from the
        // header themselves.
        EXPECT_EQ(GetClientPlatform(t.s), c.clientPlatform);
        EXPECT_EQ(IsMSIE10OrLater(t.s), c.msie10);
    }
}

TEST(HTTPUserAgent, LongAgentsAndSmallBuffers) {
    UASession t;
    // Name, version and platform are all longer than their 64-byte buffers. The name and platform
    // checks expect 63 characters and a terminator.
    std::string agent = std::string(4096, 'A') + "/" + std::string(200, '9') + " (" + std::string(300, 'p') + ")";
    t.s.reqHeaders.Set("user-agent", agent.c_str());
    char name[64], version[64], platform[64];
    ParseUserAgent(t.s, name, sizeof name, version, sizeof version, platform, sizeof platform);
    EXPECT_EQ(std::string(name), std::string(63, 'A'));
    EXPECT_EQ(std::string(platform), std::string(63, 'p'));
    char tiny[4];
    // A null buffer with size 0 stands for a part the caller does not want. The 4-byte name buffer
    // holds three characters and the terminator.
    ParseUserAgent(t.s, tiny, sizeof tiny, nullptr, 0, nullptr, 0);
    EXPECT_STREQ(tiny, "AAA");
}

TEST(HTTPUserAgent, Quirks) {
    struct Case {
        const char* agent;
        // Both flags start at 1 in the loop, so a 0 shows that the call cleared them. Only the
        // MSIE 4.0b2 agent sets uaForce10 too; the Java, JDK and RealPlayer agents set forceHTTP10
        // alone.
        int wantForce, wantUAForce;
        // Starts at 50 and drops to 0 for "Mozilla/2" alone. The match is case-sensitive, so
        // "mozilla/2.0" keeps its 50.
        int32_t wantLeft;
    } cases[] = {
        {"Mozilla/2.02 (Win95; I)", 0, 0, 0},
        {"Mozilla/4.0 (compatible; MSIE 4.0b2; Windows 95)", 1, 1, 50},
        {"Java/1.0.2", 1, 0, 50},
        {"SomeTool JDK/1.0", 1, 0, 50},
        {"RealPlayer 4.0", 1, 0, 50},
        {"Mozilla/5.0 (X11)", 0, 0, 50},
        {"mozilla/2.0", 0, 0, 50},
        {"", 0, 0, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent);
        UASession t;
        t.s.forceHTTP10 = 1;  // an earlier request's rule: undone
        t.s.uaForce10 = 1;
        t.s.keepAliveLeft = 50;
        // The agent is passed as an argument; no User-Agent header is set in this session.
        DetectUserAgentQuirks(t.s, c.agent);
        EXPECT_EQ(t.s.forceHTTP10, c.wantForce);
        EXPECT_EQ(t.s.uaForce10, c.wantUAForce);
        EXPECT_EQ(t.s.keepAliveLeft, c.wantLeft);
    }
}

TEST(HTTPEmbeddedAttList, NamedNumbers) {
    CEmbeddedAttList list;
    // All bits set means not found, so a number stored with that same value could not be told from
    // a missing name.
    EXPECT_EQ(list.Find("none"), 0xFFFFFFFFu);
    EXPECT_TRUE(list.Add("width", 640));
    EXPECT_TRUE(list.Add("height", 480));
    // A repeated name is accepted as an entry of its own, but Find stops at the first, so this 1
    // cannot be reached by name.
    EXPECT_TRUE(list.Add("width", 1));
    // The empty name is a name like any other: it is stored, found and counted.
    EXPECT_TRUE(list.Add("", 7));
    EXPECT_EQ(list.Find("width"), 640u);  // the first of the name
    EXPECT_EQ(list.Find("height"), 480u);
    EXPECT_EQ(list.Find("Width"), 0xFFFFFFFFu);
    EXPECT_EQ(list.Find(""), 7u);
    EXPECT_EQ(list.Count(), 4);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Find("width"), 0xFFFFFFFFu);
}

TEST(HTTPByteSize, GroupedAndScaled) {
    struct Case {
        // True writes the full number with commas. False scales by powers of 1000 and adds three
        // decimals only when there is a remainder: 2000 is "2Kb" and 1234 is "1.234Kb". Nothing is
        // rounded up to the next unit, so 999999 stays "999.999Kb".
        bool grouping;
        uint64_t count;
        const char* want;
    } cases[] = {
        {true, 1234567, "1,234,567"}, {true, 0, "0"},        {true, 999, "999"},         {true, 1000, "1,000"},
        {true, 18446744073709551615ull, "18,446,744,073,709,551,615"},
        {false, 999, "999"},          {false, 1000, "1Kb"},  {false, 2000, "2Kb"},       {false, 1500000, "1.500Mb"},
        {false, 1234, "1.234Kb"},     {false, 999999, "999.999Kb"}, {false, 2500000000ull, "2.500Gb"},
        {false, 1000000, "1Mb"},      {false, 0, "0"},
    };
    for (const Case& c : cases) {
        // The longest text, for the largest 64-bit number, has 20 digits and 6 commas and fits
        // easily.
        char out[64];
        EXPECT_STREQ(FormatByteSize(c.grouping, c.count, out, sizeof out), c.want) << c.count;
    }
    char small[5];
    // Four characters and the terminator fill the buffer. The cut leaves no mark, so a caller with
    // too little room gets what looks like a smaller number.
    EXPECT_STREQ(FormatByteSize(true, 1234567, small, sizeof small), "1,23");
}

TEST(HTTPConvertStrCharset, WholeCharactersAndTheTargetsTerminator) {
    // The conversions below need the character tables first. The static initialiser loads them
    // once, even if the test is repeated in the same process.
    static const bool tables = (InitCharsets(), true);
    (void)tables;
    struct Case {
        const char* name;
        std::string text;  // the source bytes
        // Windows code pages: 65001 is UTF-8, 1252 is Western European and 1200 is UTF-16
        // little-endian.
        uint16_t from, to;
        // Bytes, including the terminator. With 6, "Gr" and "ü" take 4, and "ß" would need 2 more
        // plus 1 for the terminator, 7 in all, so it is left out.
        uint32_t size;
        // A std::string because UTF-16 text contains zero bytes; its row gives the length 4
        // explicitly for the same reason.
        std::string expect;  // the bytes before the terminator
    } cases[] = {
        {"to Latin-1", "Gr\xC3\xBC\xC3\x9F" "e", 65001, 1252, 64, "Gr\xFC\xDF" "e"},
        {"from Latin-1", "Gr\xFC\xDF" "e", 1252, 65001, 64, "Gr\xC3\xBC\xC3\x9F" "e"},
        // Room for "G", "r" and "ü" in UTF-8 is 4 bytes; the 5th byte is the terminator's.
        {"cut before a character", "Gr\xFC\xDF" "e", 1252, 65001, 5, "Gr\xC3\xBC"},
        // Not half of "ß": the cut falls between characters, never inside one.
        {"cut inside a character", "Gr\xFC\xDF" "e", 1252, 65001, 6, "Gr\xC3\xBC"},
        {"to UTF-16", "ab", 65001, 1200, 64, std::string("a\0b\0", 4)},
        {"UTF-16 with room for its terminator only", "ab", 65001, 1200, 2, ""},
        {"no room for a terminator", "ab", 65001, 1200, 1, ""},
        {"empty", "", 65001, 1252, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[80];
        // The fill makes stray writes visible. The buffer is larger than the largest size in the
        // table, so out[c.size] can be checked in every row.
        memset(out, 'x', sizeof out);
        uint32_t n = ConvertStrCharset(c.text.c_str(), c.from, out, c.size, c.to);
        EXPECT_EQ(std::string(out, n), c.expect);
        // The terminator is as wide as the target's code unit: two bytes for UTF-16, which is why
        // a size of 1 has no room for it.
        uint32_t nul = CPNulSize(c.to);
        if (c.size < nul) {
            EXPECT_EQ(out[0], 'x');  // nothing written at all
            continue;
        }
        EXPECT_EQ(std::string(out + n, nul), std::string(nul, '\0'));
        EXPECT_EQ(out[c.size], 'x');  // nothing past the room given
        // The second form must return the same length for the same arguments.
        EXPECT_EQ(ConvertStrCharsetTo(c.text.c_str(), c.from, out, c.size, c.to), n);
    }
    // The counted form stops at its length, even inside a character of the source: the cut
    // character does not come out as its raw first byte.
    char out[16];
    // Two bytes are "a" and the first half of "ü". The literal is split before "b" because b is a
    // hex digit and would be read as part of the escape.
    uint32_t n = ConvertStrCharsetN("a\xC3\xBC" "b", 2, 65001, out, sizeof out, 1252);
    std::string got(out, n);
    EXPECT_EQ(got.substr(0, 1), "a");
    EXPECT_EQ(got.find('\xC3'), std::string::npos);
    EXPECT_EQ(out[n], '\0');
}

TEST(HTTPOptions, ACLForConferencesMailboxesAndCalendars) {
    struct Case {
        uint16_t type;
        // Decides only for type 19, where 21 and 28 count as calendars but 20 and 0 do not. A
        // folder of type 2 is refused even with subtype 21, and a conference of type 1 is accepted
        // with 0 or 21.
        uint8_t subType;
        bool acl;
        const char* what;
    } cases[] = {
        {1, 0, true, "a conference"},
        {1, 21, true, "a calendar conference"},
        {24, 0, true, "a mailbox"},
        {19, 21, true, "a calendar collection"},
        {19, 28, true, "a calendar collection of another calendar subtype"},
        {19, 0, false, "a collection that holds no calendar"},
        {19, 20, false, "a collection of a subtype next to the calendar ones"},
        {2, 21, false, "a folder with a calendar's subtype"},
        {22, 0, false, "a document"},
        {14, 0, false, "a chat document"},
        {3, 0, false, "a message"},
        {25, 0, false, "another container"},
        {0, 0, false, "no type"},
    };
    for (const Case& c : cases) EXPECT_EQ(SupportsACLMethod(c.type, c.subType), c.acl) << c.what;
}

// A request line as it is logged: the values of the arguments that carry a credential are hidden,
// whatever the letter case or percent-encoding of their names; the user id and other arguments
// stay as they came.
TEST(HTTPRequestLog, CredentialArgumentsAreHidden) {
    struct {
        const char* line;
        // One "*" replaces a value of any length, even an empty one. The value runs to the next
        // "&" or space, so in "ticket=a?b=c&d=e" the second "?" is hidden with it. Names must
        // match whole: "passwords" and "xpassword" stay readable.
        const char* logged;
    } rows[] = {
        {"GET /Login/?mgticket=542e1f17f4c6 HTTP/1.1", "GET /Login/?mgticket=* HTTP/1.1"},
        {"GET /Login/?userid=demo&password=demo-pass HTTP/1.1", "GET /Login/?userid=demo&password=* HTTP/1.1"},
        {"GET /?a=1&PassWord=x&b=2&skey=0123456789ABCDEF&c HTTP/1.1", "GET /?a=1&PassWord=*&b=2&skey=*&c HTTP/1.1"},
        {"GET /?mg%74icket=t1&%73ticket=t2&md5=d&sha256=e&savedpw=f HTTP/1.1",
         "GET /?mg%74icket=*&%73ticket=*&md5=*&sha256=*&savedpw=* HTTP/1.1"},
        {"GET /?challenge=[a-b]&md5challenge=c&ticket=t&sha1=s&sha512=u HTTP/1.1",
         "GET /?challenge=*&md5challenge=*&ticket=*&sha1=*&sha512=* HTTP/1.1"},
        {"GET /?password= HTTP/1.1", "GET /?password=* HTTP/1.1"},
        {"GET /?password HTTP/1.1", "GET /?password HTTP/1.1"},  // no value to hide
        {"GET /?passwords=x&xpassword=y HTTP/1.1", "GET /?passwords=x&xpassword=y HTTP/1.1"},
        {"GET /password=x/?q=1 HTTP/1.1", "GET /password=x/?q=1 HTTP/1.1"},  // the path is not the query
        {"GET /?ticket=a?b=c&d=e HTTP/1.1", "GET /?ticket=*&d=e HTTP/1.1"},
        {"GET /?password=x", "GET /?password=*"},  // a line without a version
        {"GET / HTTP/1.1", "GET / HTTP/1.1"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(HTTPRequestLineForLog(r.line), r.logged) << "row: " << r.line;
}
