// Object paths: element lists, and their packing as open-query attributes, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inet_test_util.h"
#include "inetcli/inet_object.h"

namespace {

using inettest::Hex;

struct Packed {
    ZPErr rc;
    std::vector<uint8_t> bytes;
    int view;
};

Packed Pack(const char* path, uint32_t version = 13000, bool askView = true) {
    uint8_t elements[2048];
    PathToElementList(path, elements, sizeof elements);
    uint8_t area[1100];
    memset(area, 0xEE, sizeof area);
    int packed = 0, view = -1;
    ZPErr rc = PackOOQPath(area, &packed, elements, askView ? &view : nullptr, version);
    return {rc, std::vector<uint8_t>(area, area + packed), view};
}

TEST(PathToElementList, ElementsAndCut) {
    uint8_t b[64];
    int32_t n = PathToElementList("|Mail|#12", b, sizeof b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), Hex("04 4D61696C 00  03 233132 00  00"));
    n = PathToElementList("abc", b, sizeof b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), Hex("03 616263 00 00"));
    // A buffer of 6 bytes holds "ab" cut from "abcdef" and the final zero.
    memset(b, 0x77, sizeof b);
    n = PathToElementList("abcdef|x", b, 6);
    EXPECT_LE(n, 6);
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), Hex("03 616263 00 00"));
    EXPECT_EQ(b[6], 0x77);
    n = PathToElementList("", b, sizeof b);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(b[0], 0);
}

TEST(PackOOQPath, GoldenPackings) {
    struct Case {
        const char* path;
        uint32_t version;
        const char* bytes;
        int view;
    } cases[] = {
        // name Mail, item number 1234, index 5; the walk ends at the index
        {"|Mail|#1234.5|Next", 13000, "03EB 0007 0000 044D61696C  0028 0006 000E 000004D2  03F1 0004 0007 0005", 0},
        {"#$0000ABCD-00001234.7", 13000, "0027 000A 007A 0000ABCD00001234  03F1 0004 0007 0007", 0},
        // a zero half packs no identifier; without an index the walk goes on
        {"#$0000ABCD-00000000|X", 13000, "03EB 0004 0000 0158", 0},
        {"/12:3", 13000, "03E8 0004 0007 000C  03E9 0004 0007 0003", 0},
        {"/12|Y", 13000, "03EB 0004 0000 0159", 0},
        {"~#42", 10500, "03F0 0006 000E 0000002A", 0},
        {"~#42", 10499, "", 0},
        {"~#42;Home", 10500, "03F0 0006 000E 0000002A  03F0 0007 0000 04486F6D65", 0},
        {"~Home", 10500, "03F0 0007 0000 04486F6D65", 0},
        {"A|~x", 13000, "03EB 0004 0000 0141  03EB 0005 0000 027E78", 0},  // '~' later is a name
        {"@7", 13000, "03F1 0004 0007 0007", 0},
        {"^CAL:S3", 13000, "03EC 0006 000E 43414C00  03ED 0004 0007 FFFD  03EF 0004 0007 0003", 0},
        {"^ABCD:$tx", 13000, "03EC 0006 000E 41424344  03EE 0005 0000 027478", 0},
        {"^ABCD:9", 13000, "03EC 0006 000E 41424344  03ED 0004 0007 0009", 0},
        {"^ABCD", 13000, "03EC 0006 000E 41424344", 0},
        {"\\H|Z", 13000, "", 1},
        {"\\R", 13000, "", 5},
        {"#55.65535^G", 13000, "0028 0006 000E 00000037", 2},
        {"#77", 13000, "0028 0006 000E 0000004D  03F1 0004 0007 0000", 0},
        {"#7x1q", 13000, "03EB 0008 0000 05 2337783171", 0},
        {"#7x.1q", 13000, "0028 0006 000E 00000007  03F1 0004 0007 0000", 0},  // what follows is another part
        {"a|/|b", 13000, "03EB 0004 0000 0161", 0},  // a lone '/' ends the walk
    };
    for (auto& c : cases) {
        Packed p = Pack(c.path, c.version);
        EXPECT_EQ(p.rc, 0) << c.path;
        EXPECT_EQ(p.bytes, Hex(c.bytes)) << c.path;
        EXPECT_EQ(p.view, c.view) << c.path;
    }
}

TEST(PackOOQPath, ViewKindOnlyWhenAsked) {
    Packed p = Pack("\\H", 13000, false);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.bytes, Hex("03EB 0005 0000 025C48"));
}

TEST(PackOOQPath, Failures) {
    EXPECT_EQ(Pack("~#0").rc, kInetErrOpenFailed);
    EXPECT_EQ(Pack("~#0;x").rc, 0);
    // Five names of 250 characters: the fifth does not fit the 1052-byte area.
    std::string name(250, 'n'), path;
    for (int i = 0; i < 5; i++) path += "|" + name;
    Packed p = Pack(path.c_str());
    EXPECT_EQ(p.rc, kInetErrPackOverflow);
    EXPECT_LE(p.bytes.size(), 1052u);
    path.clear();
    for (int i = 0; i < 4; i++) path += "|" + name;
    EXPECT_EQ(Pack(path.c_str()).rc, 0);
}

TEST(ItemReference, DecimalAndHex) {
    struct Case {
        const char* text;
        bool hex;
        bool valid;
        uint32_t number, high;
        int32_t index;
        int view;
    } cases[] = {
        {"1234", false, true, 1234, 0, 0, 0},    {"1234.5", false, true, 1234, 0, 5, 0},
        {"1234.", false, true, 1234, 0, 0, 0},   {"1234.5^A", false, true, 1234, 0, 5, 3},
        {"1234.5.9", false, true, 1234, 0, 5, 0}, {"1234.5x", false, false, 0, 0, -1, 0},
        {"12;70000", false, true, 12, 0, 4464, 0},  // the index is 16-bit
        {"0000abcd-00001234", true, true, 0xABCD, 0x1234, -1, 0},
        {"0000ABCD-00001234.3", true, true, 0xABCD, 0x1234, 3, 0},
        {"0000ABCD-0000123", true, false, 0, 0, -1, 0},
        {"0000ABCD+00001234", true, false, 0, 0, -1, 0},
        {"0000ABCD-00001234x", true, false, 0, 0, -1, 0},
    };
    for (auto& c : cases) {
        tItemRef r;
        const char* end = c.text + strlen(c.text);
        if (c.hex) ParseHexItemReference(c.text, end, &r);
        else ParseItemReference(c.text, end, &r);
        EXPECT_EQ(r.valid, c.valid) << c.text;
        EXPECT_EQ(r.number, c.number) << c.text;
        EXPECT_EQ(r.high, c.high) << c.text;
        EXPECT_EQ(r.index, c.index) << c.text;
        EXPECT_EQ(r.viewKind, c.view) << c.text;
    }
}

}  // namespace
