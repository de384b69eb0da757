// The identifier elements of URL paths, as a table of elements and what each names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/obj_address.h"

namespace {

constexpr uint32_t kOwnSite = 0x000010F2;
uint32_t OwnSite() { return kOwnSite; }

class ObjAddress : public ::testing::Test {
  protected:
    void SetUp() override { SetObjIDServerSiteSource(OwnSite); }
    void TearDown() override { SetObjIDServerSiteSource(nullptr); }
};

struct Case {
    const char* element;
    bool ok;
    uint32_t msg, site, sys, thread, cid;
    int attIdx, kind;
    int endOffset;  // where the parse ends (-1: the element's end)
};

TEST_F(ObjAddress, GrammarTable) {
    const Case cases[] = {
        // Form references: kind letters, versions, and the 8-digit ids that only begin with F.
        {"F0001234A", true, 0x1234A, 0x80000001u, 0, 0, 0, -1, 0, -1},
        {"FOV2-0000000A", true, 10, 0x80000002u, 0, 0, 0, -1, 1, -1},
        {"FA0001234A", true, 0x1234A, 0x80000001u, 0, 0, 0, -1, 2, -1},
        {"FL00000005-00000007", true, 5, 0x80000001u, 0, 7, 0, -1, 4, -1},
        {"FL00000005-0007", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"FV12-", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"FV12000000000", false, 0, 0, 0, 0, 0, -1, 0, 0},  // a version without its '-'
        {"F00000000", false, 0, 0, 0, 0, 0, -1, 0, 0},     // a zero id
        {"FA123456", false, 0, 0, 0, 0, 0, -1, 0, 0},      // the hexadecimal form, without a SiteID
        {"FA123456-00000002", true, 0xFA123456u, 2, 0, 0, 0, -1, 0, -1},
        {"F1234567-00000002.4", true, 0xF1234567u, 2, 0, 0, 0, 4, 0, -1},
        {"F0001234A.3", true, 0x1234A, 0x80000001u, 0, 0, 0, -1, 0, 9},  // a form reference has no AttIdx
        // The hexadecimal form.
        {"S0000002A.3", true, 42, kOwnSite, 0, 0, 0, 3, 0, -1},
        {"S0000002A", true, 42, kOwnSite, 0, 0, 0, -1, 0, -1},
        {"0000002A", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"0000002A-000010F2", true, 42, 0x10F2, 0, 0, 0, -1, 0, -1},
        {"0000002a-000010f2-00000009.12", true, 42, 0x10F2, 9, 0, 0, 12, 0, -1},
        {"0000002A-000010F2-009", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"0000002A-000010F2/next", true, 42, 0x10F2, 0, 0, 0, -1, 0, 17},
        {"000000000000000000000000000042-000010F2", false, 0, 0, 0, 0, 0, -1, 0, 0},  // 30 digits
        {"00000000-00000000.0", true, 0, 0, 0, 0, 0, 0, 0, -1},  // an AttIdx alone is enough
        {"00000000-00000000", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"0000002A-000010F2.99999", false, 0, 0, 0, 0, 0, -1, 0, 0},  // an AttIdx past int16
        // Item ids.
        {"I0000001F", true, 0, 0, 31, 0, 0, -1, 0, -1},
        {"I0000001F.2", true, 0, 0, 31, 0, 0, 2, 0, -1},
        {"I00000000", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"I1F", false, 0, 0, 0, 0, 0, -1, 0, 0},
        // Client ids: case-sensitive, and a number that fits.
        {"CID42", true, 0, 0, 0, 0, 42, -1, 0, -1},
        {"CID42x", true, 0, 0, 0, 0, 42, -1, 0, 5},
        {"cid42", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"CID", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"CID999999999999999999999999999999", false, 0, 0, 0, 0, 0, -1, 0, 0},
        // Thread references.
        {"TS00000011", true, 0, kOwnSite, 0, 0x11, 0, -1, 0, -1},
        {"TM-000010F2_00000011", true, 0, 0x10F2, 0, 0x11, 0, -1, 7, -1},
        {"TD-S00000011-S00000005", true, 5, kOwnSite, 0, 0x11, 0, -1, 8, -1},
        {"T-00000003_00000011-00000004-00000005.1", true, 5, 4, 0, 0x11, 0, 1, 0, -1},
        {"TL-00000003_00000011-00000005", true, 5, 3, 0, 0x11, 0, -1, 6, -1},
        {"TS00000000", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"T00000003", false, 0, 0, 0, 0, 0, -1, 0, 0},
        // Hash references: a decimal SysID, or "$" and SiteID-MsgID of eight hexadecimal digits.
        {"#123", true, 0, 0, 123, 0, 0, -1, 0, -1},
        {"%23123", true, 0, 0, 123, 0, 0, -1, 0, -1},
        {"%23123.4", true, 0, 0, 123, 0, 0, 4, 0, -1},
        {"#$000010F2-0000002A", true, 0x2A, 0x10F2, 0, 0, 0, -1, 0, -1},
        {"%23$000010f2-0000002a.3", true, 0x2A, 0x10F2, 0, 0, 0, 3, 0, -1},
        {"#$000010F2-0000002A/x", true, 0x2A, 0x10F2, 0, 0, 0, -1, 0, 19},
        {"#$10F2-2A", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"#$000010F2-0000002A0", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"#$0000010F2-0000002A", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"#$000010F2", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"#$000010F2_0000002A", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"#", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"%2", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"#abc", false, 0, 0, 0, 0, 0, -1, 0, 0},
        // Names.
        {"index.html", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"..", false, 0, 0, 0, 0, 0, -1, 0, 0},
        {"%2e%2e", false, 0, 0, 0, 0, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        ObjIDPathIDs ids;
        ids.msgID = 0xDEAD;  // every output is set, also on failure
        const char* end = nullptr;
        bool ok = ParseObjIDPathElement(c.element, &ids, &end);
        SCOPED_TRACE(c.element);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(ids.msgID, c.msg);
        EXPECT_EQ(ids.siteID, c.site);
        EXPECT_EQ(ids.sysID, c.sys);
        EXPECT_EQ(ids.threadID, c.thread);
        EXPECT_EQ(ids.cid, c.cid);
        EXPECT_EQ(ids.attIdx, c.attIdx);
        EXPECT_EQ(ids.kind, c.kind);
        int endOffset = c.endOffset < 0 ? int(strlen(c.element)) : c.endOffset;
        EXPECT_EQ(end - c.element, endOffset);
    }
}

TEST_F(ObjAddress, FormReferences) {
    EXPECT_TRUE(IsFormRefPathElement("F0001234A"));
    EXPECT_TRUE(IsFormRefPathElement("FOV2-0000000A"));
    EXPECT_FALSE(IsFormRefPathElement("FA123456-00000002"));  // a message id that begins with F
    EXPECT_FALSE(IsFormRefPathElement("S0000002A"));
    EXPECT_FALSE(IsFormRefPathElement("I0000001F"));
    EXPECT_FALSE(IsFormRefPathElement("index.html"));
    EXPECT_FALSE(IsFormRefPathElement(nullptr));
    // A SiteID with its top bit set written in the hexadecimal form is one as well.
    EXPECT_TRUE(IsFormRefPathElement("0000002A-80000003"));
    EXPECT_FALSE(IsFormRefPathElement("0000002A-80000003.1"));
}

TEST_F(ObjAddress, OwnSiteFollowsTheSource) {
    ObjIDPathIDs ids;
    SetObjIDServerSiteSource(nullptr);
    // Without a known SiteID an "S" element names nothing but an entry.
    EXPECT_FALSE(ParseObjIDPathElement("S0000002A", &ids, nullptr));
    EXPECT_TRUE(ParseObjIDPathElement("S0000002A.0", &ids, nullptr));
    EXPECT_EQ(ids.siteID, 0u);
}

TEST_F(ObjAddress, HashReferenceAlone) {
    ObjIDPathIDs ids;
    const char* end = nullptr;
    const char* text = "#$0000000A-0000000B.7/rest";
    ASSERT_TRUE(ParseHashObjID(text, &ids, &end));
    EXPECT_EQ(ids.siteID, 0xAu);
    EXPECT_EQ(ids.msgID, 0xBu);
    EXPECT_EQ(ids.attIdx, 7);
    EXPECT_STREQ(end, "/rest");
    // "%23" stands for '#': the same reference, the same outputs.
    ObjIDPathIDs encoded;
    ASSERT_TRUE(ParseHashObjID("%23$0000000A-0000000B.7/rest", &encoded, &end));
    EXPECT_EQ(encoded.siteID, ids.siteID);
    EXPECT_EQ(encoded.msgID, ids.msgID);
    EXPECT_EQ(encoded.attIdx, ids.attIdx);
    EXPECT_STREQ(end, "/rest");
    ASSERT_TRUE(ParseHashObjID("%23" "4096", &ids, &end));
    EXPECT_EQ(ids.sysID, 4096u);
    EXPECT_EQ(ids.attIdx, -1);
    const char* refused[] = {"123", "#99999999999", "#$A-B", "#$0000000A-B", "$0000000A-0000000B", "%24123", "#-1",
                             "# 1", nullptr};
    for (const char* r : refused) {
        EXPECT_FALSE(ParseHashObjID(r, &ids, &end)) << (r ? r : "(null)");
        EXPECT_EQ(ids.sysID, 0u);
        EXPECT_EQ(ids.msgID, 0u);
        EXPECT_EQ(end, r);
    }
}

}  // namespace
