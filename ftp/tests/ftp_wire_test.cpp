// The file-transfer wire grammar: name escapes, times, listing lines and facts, arguments, HELP,
// paths, the ASCII line-end filter and the passive port pool.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "ftp/ftp_wire.h"

namespace {

// ---- name escapes ---------------------------------------------------------------------------------

TEST(UnescapeFTPName, OneLeftToRightPass) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"a%2Fb", "a/b"},
        {"a%2fb", "a/b"},
        {"100%25", "100%"},
        {"%252F", "%2F"},  // what a replacement produced is not read again
        {"%25252F", "%252F"},
        {"%", "%"},        // cut short: stays
        {"%2", "%2"},
        {"a%", "a%"},
        {"%2X", "%2X"},
        {"%41", "%41"},    // only the three escapes are known
        {"%2F%2F", "//"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        UnescapeFTPName(&s);
        EXPECT_EQ(s, c.out) << "input " << c.in;
    }
}

TEST(EscapeFTPName, SlashAndPercentAndLimit) {
    std::string s = "a/b%c";
    ASSERT_TRUE(EscapeFTPName(&s, 100));
    EXPECT_EQ(s, "a%2Fb%25c");
    // Escaping and unescaping give the name back.
    std::string back = s;
    UnescapeFTPName(&back);
    EXPECT_EQ(back, "a/b%c");
    std::string tight = "ab/";  // 5 bytes escaped
    EXPECT_FALSE(EscapeFTPName(&tight, 4));
    EXPECT_EQ(tight, "ab/") << "a refused escape leaves the line untouched";
    EXPECT_TRUE(EscapeFTPName(&tight, 5));
}

// ---- times ------------------------------------------------------------------------------------------

int64_t UTC(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return int64_t(timegm(&tm));
}

TEST(FormatFTPTime, Forms) {
    int64_t now = UTC(2026, 12, 12, 12, 0, 0);
    struct Case {
        int64_t t;
        int form;
        const char* want;
    } cases[] = {
        {UTC(2026, 11, 3, 9, 5, 7), kFTPTimeUnix, "Nov 03 09:05"},
        {UTC(2025, 1, 2, 9, 5, 7), kFTPTimeUnix, "Jan 02 2025"},        // more than half a year back
        {now - 15768000, kFTPTimeUnix, "Jun 13 00:00"},                 // exactly 182.5 days: recent
        {now - 15768001, kFTPTimeUnix, "Jun 12 2026"},
        {UTC(2027, 3, 1, 0, 0, 0), kFTPTimeUnix, "Mar 01 00:00"},       // the future counts as recent
        {UTC(2026, 5, 6, 12, 30, 0), kFTPTimeMSDOS, "05-06-2026 12:30PM"},
        {UTC(2026, 5, 6, 0, 30, 0), kFTPTimeMSDOS, "05-06-2026 12:30AM"},
        {UTC(2026, 5, 6, 23, 59, 0), kFTPTimeMSDOS, "05-06-2026 11:59PM"},
        {UTC(2026, 5, 6, 7, 8, 9), kFTPTimeDigits, "20260506070809"},
        {UTC(1999, 12, 31, 23, 59, 59), kFTPTimeDigits, "19991231235959"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatFTPTime(c.t, c.form, now), c.want) << "time " << c.t;
}

TEST(FormatFTPTime, ShownInTheZoneGiven) {
    const ZPTZId plus9 = 0x0ACE0024;   // fixed offset, 36 quarter hours east
    const ZPTZId minus6 = 0x0ACE00E8;  // fixed offset, 24 quarter hours west
    const ZPTZId newYork = ZPTZFindByName("America/New_York");
    ASSERT_NE(newYork, kZPTZNone) << "the program's zone data has New York";
    int64_t now = UTC(2026, 12, 12, 12, 0, 0);
    struct Case {
        int64_t t;
        int form;
        ZPTZId zone;
        const char* want;
    } cases[] = {
        {UTC(2026, 11, 3, 9, 5, 7), kFTPTimeUnix, kZPTZNone, "Nov 03 09:05"},
        {UTC(2026, 11, 3, 9, 5, 7), kFTPTimeUnix, kZPTZUTC, "Nov 03 09:05"},
        {UTC(2026, 11, 3, 9, 5, 7), kFTPTimeUnix, plus9, "Nov 03 18:05"},
        {UTC(2026, 11, 3, 3, 5, 7), kFTPTimeUnix, minus6, "Nov 02 21:05"},          // the day before
        {UTC(2026, 12, 31, 20, 0, 0), kFTPTimeDigits, plus9, "20270101050000"},     // the next year
        {UTC(2025, 12, 31, 20, 0, 0), kFTPTimeUnix, plus9, "Jan 01 2026"},          // old: the zone's year
        {UTC(2026, 5, 6, 6, 30, 0), kFTPTimeMSDOS, minus6, "05-06-2026 12:30AM"},
        {UTC(2026, 1, 15, 12, 0, 0), kFTPTimeDigits, newYork, "20260115070000"},    // standard time
        {UTC(2026, 7, 15, 12, 0, 0), kFTPTimeDigits, newYork, "20260715080000"},    // daylight time
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatFTPTime(c.t, c.form, now, c.zone), c.want) << "time " << c.t << " zone " << c.zone;
    // Recent or old is decided on the instant, not on the zone's reading of it: 182.5 days back
    // exactly is recent in every zone.
    EXPECT_EQ(FormatFTPTime(now - 15768000, kFTPTimeUnix, now, plus9), "Jun 13 09:00");
    EXPECT_EQ(FormatFTPTime(now - 15768001, kFTPTimeUnix, now, minus6), "Jun 12 2026");
}

TEST(FTPListingZone, TheServersZoneElseTheHostsElseUTC) {
    const ZPTZId tokyo = 68157732, newYork = 15729388;  // ids of the program's zone list
    const ZPTZId unknown = 4;
    struct Case {
        ZPTZId server;
        const char* host;
        ZPTZId want;
    } cases[] = {
        {tokyo, "America/New_York", tokyo},
        {unknown, "Asia/Tokyo", tokyo},
        {kZPTZNone, "Asia/Tokyo", tokyo},
        {unknown, ":Asia/Tokyo", tokyo},                               // TZ's implementation-defined form
        {unknown, "/usr/share/zoneinfo/America/New_York", newYork},   // where /etc/localtime points
        {unknown, "America/New_York\n", newYork},                     // a line of /etc/timezone
        {unknown, "", kZPTZNone},
        {unknown, "Not/AZone", kZPTZNone},
        {kZPTZNone, "", kZPTZNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FTPListingZone(c.server, c.host), c.want) << "server " << c.server << " host \"" << c.host << "\"";
}

TEST(FTPListLine, DateInTheZoneGivenOtherFieldsUnchanged) {
    FTPListEntry e;
    e.name = "a.txt";
    e.type = kFTPObjFile;
    e.size = 1234;
    e.modified = UTC(2026, 11, 3, 9, 5, 7);
    int64_t now = UTC(2026, 12, 1, 0, 0, 0);
    EXPECT_EQ(FTPListLine(e, false, now, 0x0ACE0024), "-rw-r--r--  1 ftp  ftp     1234 Nov 03 18:05 a.txt");
    EXPECT_EQ(FTPListLine(e, true, now, 0x0ACE0024), "11-03-2026 06:05PM  1234                a.txt");
}

// ---- listing lines -------------------------------------------------------------------------------------

FTPListEntry Entry(const char* name, uint8_t type, uint64_t size = 0, uint16_t flags = 0) {
    FTPListEntry e;
    e.name = name;
    e.type = type;
    e.size = size;
    e.flags = flags;
    e.modified = UTC(2026, 11, 3, 9, 5, 7);
    e.unique = 4242;
    return e;
}

TEST(FTPListLine, UnixAndMSDOSForms) {
    int64_t now = UTC(2026, 12, 1, 0, 0, 0);
    struct Case {
        FTPListEntry e;
        bool msdos;
        const char* want;
    } cases[] = {
        {Entry("docs", kFTPObjFolder), false, "drwxr-xr-x  1 ftp  ftp        0 Nov 03 09:05 docs"},
        {Entry("secret", kFTPObjFolder, 0, 2), false, "drwx------  1 ftp  ftp        0 Nov 03 09:05 secret"},
        {Entry("a.txt", kFTPObjFile, 1234), false, "-rw-r--r--  1 ftp  ftp     1234 Nov 03 09:05 a.txt"},
        {Entry("p.txt", kFTPObjFile, 1, 2), false, "-rw-------  1 ftp  ftp        1 Nov 03 09:05 p.txt"},
        // Sizes past 4 GB stay whole.
        {Entry("big.iso", kFTPObjFile, 5000000000ull), false,
         "-rw-r--r--  1 ftp  ftp  5000000000 Nov 03 09:05 big.iso"},
        {Entry("a/b", kFTPObjFile, 7), false, "-rw-r--r--  1 ftp  ftp        7 Nov 03 09:05 a%2Fb"},
        {Entry("docs", kFTPObjFolder), true, "11-03-2026 09:05AM       <DIR>          docs"},
        {Entry("a.txt", kFTPObjFile, 1234), true, "11-03-2026 09:05AM  1234                a.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(FTPListLine(c.e, c.msdos, now), c.want) << c.e.name;
    EXPECT_EQ(FTPListLine(Entry("", kFTPObjFile), false, now), "") << "an item without a name is not listed";
    EXPECT_EQ(FTPListLine(Entry(std::string(150, '/').c_str(), kFTPObjFile), false, now), "")
        << "a line whose escaped form passes 300 bytes is refused";
}

TEST(FTPNameLine, EscapedAndBounded) {
    EXPECT_EQ(FTPNameLine(Entry("50%/x", kFTPObjFile)), "50%25%2Fx");
    EXPECT_EQ(FTPNameLine(Entry(std::string(86, '/').c_str(), kFTPObjFile)), "");
}

TEST(AppendMLSTFacts, FactsByTypeAndSelection) {
    struct Case {
        FTPListEntry e;
        int32_t facts;
        bool ok;
        const char* want;
    } cases[] = {
        {Entry("a.txt", kFTPObjFile, 12), kFactAll, true,
         "type=file;size=12;modify=20261103090507;unique=4242;perm=frwda;"},
        {Entry("a.txt", kFTPObjFile, 12, 4), kFactAll, true,
         "type=file;size=12;modify=20261103090507;unique=4242;perm=frwa;"},
        {Entry("d", kFTPObjFolder), kFactAll, true, "type=dir;modify=20261103090507;unique=4242;perm=cefld;"},
        {Entry("d", kFTPObjFolder, 0, 4), kFactType | kFactPerm, true, "type=dir;perm=cefl;"},
        {Entry("c", kFTPObjConference), kFactType, true, "OS.mgs=conference;"},
        {Entry("m", kFTPObjMessage), kFactOSMgs, true, "OS.mgs=message;"},
        {Entry("f", kFTPObjFormDoc), kFactType, true, "OS.mgs=form-document;"},
        {Entry("a.txt", kFTPObjFile, 5000000000ull), kFactSize, true, "size=5000000000;"},
        {Entry("a.txt", kFTPObjFile, 12), kFactModify, true, "modify=20261103090507;"},
        {Entry("desk", kFTPObjDesktop), kFactAll, false, ""},
        {Entry("odd", 99), kFactAll, false, ""},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        EXPECT_EQ(AppendMLSTFacts(c.e, c.facts, &out), c.ok) << c.e.name;
        EXPECT_EQ(out, std::string("x") + c.want) << c.e.name;
    }
    FTPListEntry noAppend = Entry("n", kFTPObjFile, 1);
    noAppend.noAppend = true;
    std::string out;
    ASSERT_TRUE(AppendMLSTFacts(noAppend, kFactPerm, &out));
    EXPECT_EQ(out, "perm=frwd;");
}

TEST(FTPMLSDLine, ItemsWithoutTypeFactAreLeftOut) {
    EXPECT_EQ(FTPMLSDLine(Entry("x/y", kFTPObjFile, 3), kFactType | kFactSize), "type=file;size=3; x%2Fy");
    EXPECT_EQ(FTPMLSDLine(Entry("desk", kFTPObjDesktop), kFactAll), "");
    EXPECT_EQ(FTPMLSDLine(Entry("", kFTPObjFile), kFactAll), "");
}

TEST(FTPCdirLine, NamesTheListedFolderByItsFullPath) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"/pub/docs", "type=cdir; /pub/docs"},
        {"/pub/docs/", "type=cdir; /pub/docs"},
        {"/", "type=cdir; /"},
        {"", "type=cdir; /"},
        {"~/", "type=cdir; /~"},
        {"~", "type=cdir; /~"},
        {"~/a%b/c/", "type=cdir; /~/a%25b/c"},
        {"~demo/x/", "type=cdir; /~demo/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(FTPCdirLine(c.path, kFactAll), c.want) << c.path;
}

TEST(FTPCdirLine, APathTooLongIsLeftOutNotCut) {
    // 11 bytes of "type=cdir; " and a 244-byte path: 255 in all, the longest line kept.
    std::string fits = "/" + std::string(243, 'x');
    EXPECT_EQ(FTPCdirLine(fits, kFactAll), "type=cdir; " + fits);
    EXPECT_EQ(FTPCdirLine(fits + "y", kFactAll), "");
    // Escapes count: 81 "%" are 243 bytes once escaped, 82 are too many.
    std::string escaped;
    for (int i = 0; i < 81; i++) escaped += "%25";
    EXPECT_EQ(FTPCdirLine("/" + std::string(81, '%'), kFactAll), "type=cdir; /" + escaped);
    EXPECT_EQ(FTPCdirLine("/" + std::string(82, '%'), kFactAll), "");
}

TEST(ParseMLSTFacts, NamesInAnyCase) {
    struct Case {
        const char* token;
        int32_t bits;
    } cases[] = {
        {"size;modify;", kFactSize | kFactModify},
        {"SIZE;Modify;", kFactSize | kFactModify},
        {"type;size;modify;perm;unique;OS.mgs;", kFactAll},
        {"size", kFactSize},
        {"bogus;", 0},
        {"xsize;", 0},  // a fact counts only as a whole name
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseMLSTFacts(c.token), c.bits) << c.token;
}

// ---- arguments -----------------------------------------------------------------------------------------

TEST(ParsePortArgument, NumbersAndRanges) {
    struct Case {
        const char* arg;
        bool ok;
        uint32_t addr;
        uint16_t port;
    } cases[] = {
        {"127,0,0,1,4,1", true, 0x7F000001, 1025},
        {"10,1,2,3,255,255", true, 0x0A010203, 65535},
        {"127,0,0,1,3,255", true, 0x7F000001, 1023},  // the port check is the session's
        {"127,0,0,1,4", false, 0, 0},
        {"127,0,0,1,4,1,9", false, 0, 0},
        {"127,0,0,256,4,1", false, 0, 0},
        {"127,0,0,1,4,x", false, 0, 0},
        {"", false, 0, 0},
        {"99999999999999999999,0,0,1,4,1", false, 0, 0},
    };
    for (const Case& c : cases) {
        uint8_t a[4] = {0, 0, 0, 0};
        uint16_t port = 0;
        ASSERT_EQ(ParsePortArgument(c.arg, a, &port), c.ok) << c.arg;
        if (!c.ok) continue;
        EXPECT_EQ(uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3], c.addr) << c.arg;
        EXPECT_EQ(port, c.port) << c.arg;
    }
}

TEST(ParseEprtArgument, DelimitersFamiliesAndFields) {
    struct Case {
        std::string arg;
        FTPEprtStatus status;
        int family;
        const char* address;
        uint32_t port;
    } cases[] = {
        {"|1|127.0.0.1|6446|", kEprtOK, 1, "127.0.0.1", 6446},
        {"|2|::1|5282|", kEprtOK, 2, "::1", 5282},
        {"!1!10.0.0.1!2000!", kEprtOK, 1, "10.0.0.1", 2000},
        {std::string("\x7f") + "1\x7f" "127.0.0.1\x7f" "2000\x7f", kEprtBadDelimiter, 0, "", 0},
        {" 1 127.0.0.1 2000 ", kEprtBadDelimiter, 0, "", 0},
        {"|3|127.0.0.1|2000|", kEprtBadFamily, 0, "", 0},
        {"|1|127.0.0.1|", kEprtMissingField, 0, "", 0},
        {"|1||2000|", kEprtMissingField, 0, "", 0},
        {"|1|127.0.0.1|70000|", kEprtBadPort, 0, "", 0},
        {"|1|127.0.0.1|20a|", kEprtBadPort, 0, "", 0},
    };
    for (const Case& c : cases) {
        int family = 0;
        std::string address;
        uint32_t port = 0;
        ASSERT_EQ(ParseEprtArgument(c.arg, &family, &address, &port), c.status) << c.arg;
        if (c.status != kEprtOK) continue;
        EXPECT_EQ(family, c.family);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
}

TEST(ParseRestArgument, DigitsOnlyAndSixtyFourBits) {
    struct Case {
        const char* arg;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"100", true, 100},
        {"4294967296", true, 4294967296ull},         // past 32 bits
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},          // past 64 bits: refused, not wrapped
        {"12a", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t v = 77;
        EXPECT_EQ(ParseRestArgument(c.arg, &v), c.ok) << c.arg;
        if (c.ok) EXPECT_EQ(v, c.value) << c.arg;
    }
}

TEST(TypeCommandReply, Types) {
    struct Case {
        const char* arg;
        bool before;
        const char* reply;
        bool after;
    } cases[] = {
        {"A", true, "200 Type set to A.", false},
        {"a", true, "200 Type set to A.", false},
        {"I", false, "200 Type set to I.", true},
        {"L 8", false, "200 Type set to L (byte size 8).", true},
        {"L", false, "200 Type set to L (byte size 8).", true},
        {"L 7", false, "504 Byte size must by 8", false},
        {"L x", false, "501 invalid TYPE parameters", false},
        {"E", false, "504 Unimplemented TYPE type.", false},
        {"", true, "501 Invalid number of parameters", true},
    };
    for (const Case& c : cases) {
        bool binary = c.before;
        EXPECT_EQ(TypeCommandReply(c.arg, &binary), c.reply) << c.arg;
        EXPECT_EQ(binary, c.after) << c.arg;
    }
}

TEST(AlloReply, QuotaTable) {
    struct Case {
        const char* arg;
        uint64_t quota, usage;
        const char* reply;
    } cases[] = {
        {"1", 10240, 2048, "200 allocation successful, remaining disk quota is 8191k"},
        {"1024", 10240, 2048, "200 allocation successful, remaining disk quota is 8191k"},
        {"1025", 10240, 2048, "200 allocation successful, remaining disk quota is 8190k"},
        {"20000000", 10240, 2048, "452 requested allocation exceeds disk quota by 11340k"},
        {"1", 0, 0, "202 current disk usage/quota unknown"},
        {"2048", 0, 100, "200 allocation successful, total disk usage is 102k"},
        {"", 10240, 2048, "200 current disk usage 2048k of 10240k allowed"},
        {"", 100, 200, "452 current disk usage 200k of 100k allowed"},
    };
    for (const Case& c : cases) EXPECT_EQ(AlloReply(c.arg, c.quota, c.usage), c.reply) << c.arg;
}

// ---- HELP ------------------------------------------------------------------------------------------------

TEST(FindHelpSyntax, EntriesByWord) {
    const char* cwd = FindHelpSyntax("cwd");
    ASSERT_NE(cwd, nullptr);
    EXPECT_STREQ(cwd, "CWD [<sp> directory-name]");
    const char* auth = FindHelpSyntax("AUTH");
    ASSERT_NE(auth, nullptr);
    EXPECT_NE(std::string(auth).find("\r\n"), std::string::npos) << "AUTH has a multi-line entry";
    EXPECT_STREQ(FindHelpSyntax("XMKD"), "XMKD <sp> path-name - same as MKD");
    EXPECT_EQ(FindHelpSyntax("ZZZZ"), nullptr);
    EXPECT_EQ(FindHelpSyntax("CW"), nullptr);
    EXPECT_EQ(FTPHelpLines().front().substr(0, 4), "214-");
    EXPECT_EQ(FTPHelpLines().back(), "214 Done.");
}

TEST(FTPFeatLines, TLSLinesOnlyWhenOffered) {
    auto has = [](const std::vector<std::string>& v, const char* s) {
        for (const auto& l : v)
            if (l == s) return true;
        return false;
    };
    EXPECT_TRUE(has(FTPFeatLines(true), " AUTH TLS"));
    EXPECT_TRUE(has(FTPFeatLines(true), " PBSZ"));
    EXPECT_FALSE(has(FTPFeatLines(false), " AUTH TLS"));
    EXPECT_TRUE(has(FTPFeatLines(false), " REST STREAM"));
    EXPECT_EQ(FTPFeatLines(false).back(), "211 End");
}

// ---- paths --------------------------------------------------------------------------------------------

TEST(FTPParentPath, UpOneLevelNeverPastTheRoot) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/", "/a/"}, {"/a/", "/"}, {"/", "/"}, {"~/", "~/"}, {"~/x/", "~/"}, {"~/x/y/", "~/x/"},
    };
    for (const Case& c : cases) EXPECT_EQ(FTPParentPath(c.in), c.out) << c.in;
}

TEST(FTPJoinPath, AbsoluteAndRelative) {
    EXPECT_EQ(FTPJoinPath("/pub/", "docs"), "/pub/docs/");
    EXPECT_EQ(FTPJoinPath("/pub/", "/x"), "/x/");
    EXPECT_EQ(FTPJoinPath("/pub/", "~/web/"), "~/web/");
}

TEST(FTPPathComponents, DotsEmptyPartsAndLength) {
    EXPECT_EQ(FTPPathComponents("/a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(FTPPathComponents("a//b/./c/"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(FTPPathComponents("a/../b"), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(FTPPathComponents("../../..").empty()) << "never above the root";
    EXPECT_EQ(FTPPathComponents("../../../etc"), (std::vector<std::string>{"etc"}));
    // A path of 2,000 bytes: at most 1,024 units (each component's bytes plus 2) are taken.
    std::string longPath;
    for (int i = 0; i < 200; i++) longPath += "/abcdefghi";
    std::vector<std::string> parts = FTPPathComponents(longPath);
    size_t units = 0;
    for (const auto& p : parts) units += p.size() + 2;
    EXPECT_LE(units, 1024u);
    EXPECT_EQ(parts.size(), 1024u / 11);
}

// ---- downloads in ASCII type ---------------------------------------------------------------------------

TEST(FTPAsciiFilter, EveryLineEndBecomesCRLFWholeAndByteByByte) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\rb\r", "a\r\nb\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\n\rb", "a\r\n\r\nb"},
        {"\r\r\n\n", "\r\n\r\n\r\n"},
        {"no end", "no end"},
        {std::string("\0\r\n\xff", 4), std::string("\0\r\n\xff", 4)},
    };
    for (const Case& c : cases) {
        FTPAsciiFilter whole;
        std::string out;
        whole.More(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), &out);
        EXPECT_EQ(out, c.out) << "whole: " << c.in;
        FTPAsciiFilter bytes;
        std::string out2;
        for (char ch : c.in) bytes.More(reinterpret_cast<const uint8_t*>(&ch), 1, &out2);
        EXPECT_EQ(out2, c.out) << "byte by byte: " << c.in;
    }
}

// ---- the passive port pool -----------------------------------------------------------------------------

TEST(FTPPassivePool, HandsOutEveryPortOfTheRangeOnceAndNoMore) {
    FTPPassivePool pool([](uint32_t n) { return n - 1; });
    std::vector<uint16_t> got;
    for (int i = 0; i < 3; i++) got.push_back(pool.Alloc(3000, 3002));
    for (uint16_t p : got) {
        EXPECT_GE(p, 3000);
        EXPECT_LE(p, 3002);
    }
    EXPECT_NE(got[0], got[1]);
    EXPECT_NE(got[1], got[2]);
    EXPECT_NE(got[0], got[2]);
    EXPECT_EQ(pool.Alloc(3000, 3002), 0) << "last - first + 1 ports, no more";
    pool.Release(got[1]);
    EXPECT_EQ(pool.Alloc(3000, 3002), got[1]);
}

TEST(FTPPassivePool, RangeEdges) {
    FTPPassivePool pool([](uint32_t) { return 0u; });
    EXPECT_EQ(pool.Alloc(3000, 3000), 3000);
    EXPECT_EQ(pool.Alloc(3000, 3000), 0);
    // Swapped ends and ends below 1024.
    EXPECT_EQ(pool.Alloc(4001, 4000), 4000);
    EXPECT_EQ(pool.Alloc(4001, 4000), 4001);
    EXPECT_EQ(pool.Alloc(10, 20), 1024);
    EXPECT_EQ(pool.Alloc(10, 20), 0);
    EXPECT_EQ(pool.InUse(), 4u);
}

TEST(FTPPassivePool, AThousandRequestsLeakNothing) {
    FTPPassivePool pool;  // the runtime's random draws
    std::vector<uint16_t> held;
    for (int i = 0; i < 1000; i++) {
        uint16_t p = pool.Alloc(5000, 5511);
        if (i < 512) {
            ASSERT_NE(p, 0) << "request " << i;
            ASSERT_GE(p, 5000);
            ASSERT_LE(p, 5511);
            held.push_back(p);
        } else {
            EXPECT_EQ(p, 0) << "request " << i;
        }
    }
    for (uint16_t p : held) pool.Release(p);
    EXPECT_EQ(pool.InUse(), 0u);
}

}  // namespace
