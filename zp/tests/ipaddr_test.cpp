#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "zp/zp_ipaddr.h"
#include "zp/zp_mailaddr.h"

namespace {

ZPIPAddr Parse(const char* t) {
    ZPIPAddr a;
    return IPAddrParse(a, t);
}

std::string Text(const ZPIPAddr& a, int form) {
    char buf[64];
    IPAddrToText(buf, sizeof buf, a, form);
    return buf;
}

std::string Hex(const ZPIPAddr& a) {
    unsigned char b[16];
    IPAddrToBytes(a, b, 16);
    std::string s;
    char h[3];
    for (unsigned char c : b) {
        snprintf(h, sizeof h, "%02x", c);
        s += h;
    }
    return s;
}

bool IsZero(const ZPIPAddr& a) {
    for (uint16_t g : a.group)
        if (g) return false;
    return true;
}

struct Row {
    std::string input, packed, dotted, compressed;
    bool valid;
};

std::vector<Row> LoadTable() {
    std::vector<Row> rows;
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/zp/tests/data/ipaddr_table.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (f.size() != 5) continue;
        rows.push_back({f[0], f[2], f[3], f[4], f[1] == "1"});
    }
    return rows;
}

// Every text of the table (generated from Python's ipaddress) parses to Python's address or is
// refused like Python refuses it, and writes back as Python writes it where the rules agree.
TEST(LogIPAddr, TableAgreesWithPython) {
    std::vector<Row> rows = LoadTable();
    ASSERT_GT(rows.size(), 60u);
    for (const Row& r : rows) {
        SCOPED_TRACE("input '" + r.input + "'");
        ZPIPAddr a = Parse(r.input.c_str());
        if (!r.valid) {
            EXPECT_TRUE(IsZero(a));
            continue;
        }
        EXPECT_EQ(Hex(a), r.packed);
        if (r.dotted != "-") {
            EXPECT_TRUE(IPAddrIsV4(a));
            EXPECT_EQ(Text(a, kZPIPTextDotted), r.dotted);
            EXPECT_EQ(Text(a, kZPIPTextMapped), "::ffff:" + r.dotted);
        } else {
            EXPECT_FALSE(IPAddrIsV4(a));
            EXPECT_EQ(Text(a, kZPIPTextDotted), Text(a, kZPIPTextGroups));
        }
        if (r.compressed != "-") EXPECT_EQ(Text(a, kZPIPTextGroups), r.compressed);
        // Round trips through every text form.
        for (int form : {kZPIPTextDotted, kZPIPTextMapped, kZPIPTextGroups}) {
            std::string t = Text(a, form);
            ZPIPAddr b = Parse(t.c_str());
            // The IPv4 forms write ::a.b.c.d and :: like the mapped addresses.
            if (form == kZPIPTextGroups || r.dotted == "-" || a.group[5] == 0xffff)
                EXPECT_TRUE(IPAddrEqual(a, b)) << "form " << form << " text " << t;
        }
    }
}

// Where our compression picks another run than Python's, Python must still read our text as the
// same address (run python3 once over all of them).
TEST(LogIPAddr, OurTextsParseInPython) {
    logtest::TempDir dir;
    std::string in = dir.file("texts.txt");
    std::ofstream out(in);
    int n = 0;
    for (const Row& r : LoadTable()) {
        if (!r.valid) continue;
        ZPIPAddr a = Parse(r.input.c_str());
        out << Text(a, kZPIPTextGroups) << ' ' << r.packed << '\n';
        n++;
    }
    out.close();
    std::string script = dir.file("check.py");
    logtest::WriteFile(script,
                       "import ipaddress,sys\n"
                       "bad=0\n"
                       "for line in open(sys.argv[1]):\n"
                       "    t,p=line.split()\n"
                       "    if ipaddress.IPv6Address(t).packed.hex()!=p: print('MISMATCH',t,p); bad+=1\n"
                       "print('checked',sum(1 for _ in open(sys.argv[1])),'bad',bad)\n");
    std::string cmd = "python3 " + script + " " + in + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::string result;
    while (fgets(buf, sizeof buf, p)) result += buf;
    int status = pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(result, "checked " + std::to_string(n) + " bad 0\n");
}

// Texts where this parser is deliberately stricter or looser than Python's.
TEST(LogIPAddr, OwnDialect) {
    // IPv4 after "::" only in the mapped form.
    EXPECT_TRUE(IsZero(Parse("::10.0.0.1")));
    EXPECT_TRUE(IsZero(Parse("ffff::1.2.3.4")));
    EXPECT_TRUE(IsZero(Parse("1:2:3:4:5:6:1.2.3.4")));
    // Leading white space is skipped; trailing is not.
    EXPECT_EQ(Text(Parse(" \t1.2.3.4"), 0), "1.2.3.4");
    EXPECT_TRUE(IsZero(Parse("1.2.3.4 ")));
    // Length limit.
    ZPIPAddr a;
    IPAddrFromText(a, "10.0.0.1xyz", 8);
    EXPECT_EQ(Text(a, 0), "10.0.0.1");
}

TEST(LogIPAddr, TextForms) {
    ZPIPAddr a = Parse("192.168.1.2");
    EXPECT_EQ(Text(a, 0), "192.168.1.2");
    EXPECT_EQ(Text(a, 1), "::ffff:192.168.1.2");
    EXPECT_EQ(Text(a, 2), "::ffff:c0a8:102");
    EXPECT_EQ(Text(Parse("1:0:0:2:0:0:0:3"), 0), "1::2:0:0:0:3");
    EXPECT_EQ(Text(Parse("0:0:1:0:0:0:0:1"), 0), "::1:0:0:0:0:1");
    EXPECT_EQ(Text(Parse("1:2:3:4:5:6:7:0"), 0), "1:2:3:4:5:6:7::");
    EXPECT_EQ(Text(Parse("1:0:2:3:4:5:6:7"), 0), "1::2:3:4:5:6:7");
    ZPIPAddr z;
    IPAddrClear(z);
    EXPECT_EQ(Text(z, 0), "0.0.0.0");
    EXPECT_EQ(Text(z, 2), "::");
    z.group[7] = 2;
    EXPECT_EQ(Text(z, 0), "0.0.0.2");
    // Cut to the buffer.
    char small[6];
    EXPECT_EQ(IPAddrToText(small, sizeof small, a, 0), 5u);
    EXPECT_STREQ(small, "192.1");
}

TEST(LogIPAddr, Classification) {
    ZPIPAddr one = Parse("::1");
    EXPECT_FALSE(IPAddrIsV4(one));
    EXPECT_TRUE(IPAddrIsLoopback(one));
    EXPECT_TRUE(IPAddrIsLoopback(Parse("127.9.8.7")));
    EXPECT_FALSE(IPAddrIsLoopback(Parse("128.0.0.1")));
    EXPECT_TRUE(IPAddrIsAny(Parse("::")));
    EXPECT_TRUE(IPAddrIsAny(Parse("0.0.0.0")));
    EXPECT_FALSE(IPAddrIsAny(Parse("0.0.0.1")));
    EXPECT_TRUE(IPAddrIsV4(Parse("::")));
    EXPECT_TRUE(IPAddrLess(Parse("1.2.3.4"), Parse("1.2.3.5")));
    EXPECT_TRUE(IPAddrGreater(Parse("2001::"), Parse("1.2.3.4")));
    EXPECT_FALSE(IPAddrLess(Parse("1.2.3.4"), Parse("1.2.3.4")));
}

TEST(LogIPAddr, BytesAndV4) {
    ZPIPAddr a = Parse("::ffff:1.2.3.4");
    EXPECT_EQ(IPAddrGetV4(a), 0x01020304u);
    const unsigned char four[4] = {1, 2, 3, 4};
    ZPIPAddr b;
    ASSERT_TRUE(IPAddrFromBytes(b, four, 4));
    EXPECT_TRUE(IPAddrEqual(a, b));
    unsigned char back[4] = {};
    ASSERT_TRUE(IPAddrToBytes(b, back, 4));
    EXPECT_EQ(memcmp(back, four, 4), 0);
    EXPECT_FALSE(IPAddrToBytes(Parse("2001:db8::1"), back, 4));
    EXPECT_FALSE(IPAddrToBytes(a, back, 8));
    ZPIPAddr keep = Parse("10.0.0.1");
    EXPECT_FALSE(IPAddrFromBytes(keep, four, 5));
    EXPECT_EQ(Text(keep, 0), "10.0.0.1");
    EXPECT_EQ(IPAddrGetV4(Parse("2001:db8::1")), 0u);
    ZPIPAddr c;
    IPAddrFromV4(c, 0xC0A80102);
    EXPECT_EQ(Text(c, 0), "192.168.1.2");
    EXPECT_EQ(IPAddrGetOctet(c, 0), 192);
    EXPECT_EQ(IPAddrGetOctet(c, 3), 2);
    EXPECT_EQ(IPAddrGetOctet(c, 4), 0);
    IPAddrSetOctet(c, 2, 77);
    IPAddrSetOctet(c, 9, 77);
    EXPECT_EQ(Text(c, 0), "192.168.77.2");
}

ZPIPPattern Pat(const char* t, int* valid = nullptr) {
    ZPIPPattern p;
    return IPPatternParse(p, t, valid);
}

std::string PatText(const ZPIPPattern& p) {
    char buf[128];
    IPPatternToText(p, buf, sizeof buf);
    return buf;
}

struct MatchCase {
    const char* pattern;
    int kind;
    const char* address;
    bool match;
};

TEST(LogIPPattern, MatchTable) {
    const MatchCase cases[] = {
        {"10.1.*.1/9", kZPIPPatternOctets, "10.1.200.5", true},
        {"10.1.*.1/9", kZPIPPatternOctets, "10.1.200.10", false},
        {"10.1.*.1/9", kZPIPPatternOctets, "10.2.0.1", false},
        {"10.1.*.1/9", kZPIPPatternOctets, "10.1.0.1", true},
        {"10.1.*.1/9", kZPIPPatternOctets, "2001:db8::1", false},
        {"192.168.1.7", kZPIPPatternOctets, "192.168.1.7", true},
        {"192.168.1.7", kZPIPPatternOctets, "192.168.1.8", false},
        {"10.0.0.9 - 10.0.0.1", kZPIPPatternRangeV4, "10.0.0.5", true},
        {"10.0.0.9 - 10.0.0.1", kZPIPPatternRangeV4, "10.0.0.9", true},
        {"10.0.0.9 - 10.0.0.1", kZPIPPatternRangeV4, "10.0.0.1", true},
        {"10.0.0.9 - 10.0.0.1", kZPIPPatternRangeV4, "10.0.1.0", false},
        {"10.0.0.1-10.0.0.9", kZPIPPatternRangeV4, "10.0.0.3", true},
        {"10.0.0.1  -  10.0.0.9 ", kZPIPPatternRangeV4, "10.0.0.9", true},
        {"2001:db8::1 - 2001:db8::ff", kZPIPPatternRange, "2001:db8::80", true},
        {"2001:db8::1 - 2001:db8::ff", kZPIPPatternRange, "2001:db8::100", false},
        {"fe80::*", kZPIPPatternGroups, "fe80::1234", true},
        {"fe80::*", kZPIPPatternGroups, "fe80::1:1234", false},
        {"fe80::*", kZPIPPatternGroups, "fe81::1", false},
        {"2001:db8:*:*:*:*:*:*", kZPIPPatternGroups, "2001:db8:1:2:3:4:5:6", true},
        {"2001:db8:10/1f::1", kZPIPPatternGroups, "2001:db8:15::1", true},
        {"2001:db8:10/1f::1", kZPIPPatternGroups, "2001:db8:20::1", false},
        {"::ffff:10.0.*.1/5", kZPIPPatternGroups, "10.0.99.3", true},
        // Groups compare as whole 16-bit values: 10.0.*.1/5 spans 0x0001..0xff05 in group 7.
        {"::ffff:10.0.*.1/5", kZPIPPatternGroups, "10.0.99.6", true},
        {"::ffff:10.0.*.1/5", kZPIPPatternGroups, "10.0.255.6", false},
        {"::ffff:10.0.*.1/5", kZPIPPatternGroups, "10.1.0.1", false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.address);
        int valid = -5;
        ZPIPPattern p = Pat(c.pattern, &valid);
        EXPECT_EQ(valid, 1);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(IPPatternMatch(Parse(c.address), p), c.match);
    }
}

TEST(LogIPPattern, TextAndOrder) {
    ZPIPPattern p = Pat("10.1.*.1/9");
    EXPECT_EQ(PatText(p), "10.1.*.1 / 9");
    ZPIPPattern r = Pat("10.0.0.9 - 10.0.0.1");
    EXPECT_EQ(PatText(r), "10.0.0.1 - 10.0.0.9");
    EXPECT_EQ(PatText(Pat("1.2.3.0/255")), "1.2.3.*");
    EXPECT_EQ(PatText(Pat("1.2.3.5/200")), "1.2.3.5 / 200");
    EXPECT_EQ(PatText(Pat("nonsense")), "Invalid");
    char buf[4];
    EXPECT_EQ(IPPatternToText(p, nullptr, 10), 0u);
    EXPECT_EQ(IPPatternToText(p, buf, 0), 0u);
    EXPECT_EQ(IPPatternCompare(Pat("1.0.0.0 - 1.0.0.9"), Pat("1.0.0.9 - 2.0.0.0")), -3);
    EXPECT_EQ(IPPatternCompare(Pat("1.0.0.9 - 2.0.0.0"), Pat("1.0.0.0 - 1.0.0.9")), 3);
    EXPECT_EQ(IPPatternCompare(Pat("1.0.0.0 - 1.0.0.9"), Pat("1.0.0.0 - 1.0.0.9")), 0);
    EXPECT_EQ(IPPatternCompare(Pat("1.0.0.0 - 1.0.0.1"), Pat("2.0.0.0 - 2.0.0.1")), -4);
    EXPECT_EQ(IPPatternCompare(Pat("1.0.0.0 - 1.0.0.5"), Pat("1.0.0.3 - 1.0.0.9")), -2);
    EXPECT_EQ(IPPatternCompare(Pat("1.0.0.0 - 1.0.0.9"), Pat("1.0.0.3 - 1.0.0.5")), -1);
    EXPECT_EQ(IPPatternCompare(Pat("1.0.0.0 - 1.0.0.9"), Pat("1.0.0.0 - 1.0.0.5")), 1);
}

// The display text of a group pattern reads back as the same pattern.
TEST(LogIPPattern, GroupPatternText) {
    for (const char* t : {"fe80::*", "2001:db8:10/1f::1", "*:*:*:*:*:*:*:*", "::ffff:10.0.*.1/5", "1:2:3:4:5:6:7:8"}) {
        SCOPED_TRACE(t);
        ZPIPPattern p = Pat(t);
        ASSERT_EQ(p.kind, kZPIPPatternGroups);
        std::string text = PatText(p);
        ZPIPPattern q = Pat(text.c_str());
        EXPECT_EQ(q.kind, kZPIPPatternGroups) << text;
        EXPECT_TRUE(IPAddrEqual(p.low, q.low) && IPAddrEqual(p.high, q.high)) << text;
    }
    EXPECT_EQ(PatText(Pat("fe80::*")), "fe80:0:0:0:0:0:0:*");
}

// Ranges with an end that is not an address are refused, never widened to 0.0.0.0.
TEST(LogIPPattern, BrokenRangesRefused) {
    for (const char* t : {"10.0.0.5 - bogus", "bogus - 10.0.0.5", "10.0.0.5 - ", " - 10.0.0.5", "0.0.0.0 - ::",
                          "10.0.0.1 - 10.0.0.300"}) {
        SCOPED_TRACE(t);
        int valid = -5;
        ZPIPPattern p = Pat(t, &valid);
        EXPECT_EQ(valid, 0);
        EXPECT_EQ(p.kind, kZPIPPatternInvalid);
        EXPECT_FALSE(IPPatternMatch(Parse("0.0.0.1"), p));
        EXPECT_FALSE(IPPatternMatch(Parse("10.0.0.3"), p));
    }
    // A range that starts at the any-address on purpose is still a range.
    ZPIPPattern p = Pat("0.0.0.0 - 10.0.0.5");
    EXPECT_EQ(p.kind, kZPIPPatternRangeV4);
}

TEST(LogIPPattern, InvalidPatterns) {
    for (const char* t : {"1.2.3.256", "1.2.300/5.4", "1.2.3/.4", "1::2::3", "fe80:/5::1", "fe80:5/::1", "*1:2::",
                          "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", ":1::", "::ffff:1.2.3", "2001:db8::1.2.3.4", ""}) {
        SCOPED_TRACE(t);
        int valid = -5;
        ZPIPPattern p = Pat(t, &valid);
        EXPECT_EQ(valid, 0);
        EXPECT_EQ(p.kind, kZPIPPatternInvalid);
    }
}

int gWarnings = 0;
std::string gLastWarning;
int CaptureHook(int level, const char* fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    gLastWarning = buf;
    gWarnings++;
    return 1;
}

// "a.b.c.d/n" reads as an octet range; it is accepted as such, with a warning.
TEST(LogIPPattern, CidrLookalikeWarns) {
    ZPLogHookProc old = ZPSetLogHook(CaptureHook);
    gWarnings = 0;
    ZPIPPattern p = Pat("10.0.0.0/24");
    EXPECT_EQ(p.kind, kZPIPPatternOctets);
    EXPECT_TRUE(IPPatternMatch(Parse("10.0.0.24"), p));
    EXPECT_FALSE(IPPatternMatch(Parse("10.0.0.25"), p));
    EXPECT_EQ(gWarnings, 1);
    EXPECT_NE(gLastWarning.find("10.0.0.0/24"), std::string::npos);
    EXPECT_NE(gLastWarning.find("CIDR"), std::string::npos);
    gWarnings = 0;
    Pat("10.*.0.1/24");
    Pat("10.0.0.1");
    EXPECT_EQ(gWarnings, 0);
    Pat("10.0.0.5 - nothing");
    EXPECT_EQ(gWarnings, 1);
    ZPSetLogHook(old);
}

}  // namespace
