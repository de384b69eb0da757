// PERMISSIONS on an object whose rights the test chooses: every right by its name, the whole word
// in decimal and hexadecimal, and the reading rights only for a request not logged in as a user or
// on a read-only site (each failing row is named).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "inetcli/inet_client.h"
#include "tag_items.h"

namespace tag_rights_test {

// A session whose current object grants the rights the test sets.
class RightsSession : public CICHTTP {
  public:
    uint32_t CoreObjectRights() override { return rights; }
    uint32_t rights = 0;
};

// The rights by name and bit, as the core server's rights word holds them.
struct Right {
    const char* name;
    uint32_t bit;
    bool reading;  // left to a request that is not logged in
};
const std::vector<Right> kAllRights = {
    {"EditACL", 0x1, false},      {"Moderator", 0x2, false},  {"Delete", 0x4, false},
    {"Create", 0x8, false},       {"Edit", 0x10, false},      {"Write", 0x20, false},
    {"EditWInfo", 0x40, false},   {"Approve", 0x80, false},   {"DeleteOwn", 0x100, false},
    {"Read", 0x200, true},        {"Search", 0x400, true},    {"Send", 0x800, false},
    {"Open", 0x1000, true},       {"CrtConf", 0x2000, false}, {"Download", 0x4000, true},
    {"ViewACL", 0x8000, true},    {"ViewHist", 0x10000, true}, {"Revert", 0x20000, false},
    {"Enable", 0x40000, false},   {"GetInfo", 0x80000, false}, {"OpenByName", 0x100000, false},
    {"ViewDates", 0x200000, true},
};

class TagRights : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        item = tagtest::Item("Folder", 2);
    }
    void TearDown() override {
        s.SetConnection(nullptr);
        delete conn;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    std::string Run(const std::string& tag, bool trusted) {
        s.sndData.clear();
        return tagtest::RunText(s, tag, &item, trusted);
    }
    void LogIn(bool in) {
        if (!conn) {
            conn = new CICMGConnObject(-1);
            conn->fState = kConnLoggedIn;
            s.SetConnection(conn);
        }
        s.isUserLogin = in ? 1 : 0;
        s.userLoggedIn = in ? 1 : 0;
    }
    RightsSession s;
    MLItem item;
    CICMGConnObject* conn = nullptr;
};

// Each right alone and with all the others: its name answers 1 exactly when its bit is set, in
// any letter case, trusted or not; logged in every right shows, otherwise the reading ones only.
TEST_F(TagRights, EveryRightByItsName) {
    for (bool in : {true, false}) {
        LogIn(in);
        for (const Right& r : kAllRights) {
            for (uint32_t others : {0u, 0xFFFFFFFFu}) {
                s.rights = others & ~r.bit;
                for (bool trusted : {true, false}) {
                    std::string row = std::string(r.name) + (others ? " among all" : " alone") +
                                      (in ? "" : " (not logged in)") + (trusted ? "" : " (untrusted)");
                    EXPECT_EQ(Run("<X-MG-PERMISSIONS " + std::string(r.name) + ">", trusted), "0") << "row: " << row;
                    s.rights = others | r.bit;
                    std::string want = in || r.reading ? "1" : "0";
                    EXPECT_EQ(Run("<X-MG-PERMISSIONS " + std::string(r.name) + ">", trusted), want) << "row: " << row;
                    std::string upper = r.name;
                    for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
                    EXPECT_EQ(Run("<X-MG-PERMISSIONS " + upper + ">", trusted), want) << "row: " << row << " upper";
                    s.rights = others & ~r.bit;
                }
            }
        }
    }
}

// The whole word: decimal without an argument, hexadecimal with HEX; an unknown word answers 0.
TEST_F(TagRights, TheWholeWord) {
    struct Case {
        uint32_t rights;
        bool in;
        bool readOnlySite;
        const char* plain;
        const char* hex;
    } cases[] = {
        {0x1200, true, false, "4608", "1200"},
        {0x14029, true, false, "81961", "14029"},
        {0x14029, false, false, "81920", "14000"},   // Download and ViewHist are left
        {0x14029, true, true, "81920", "14000"},
        {0xFFFFFFFF, false, false, "2217472", "21d600"},
        {0xFFFFFFFF, true, false, "4294967295", "ffffffff"},
        {0, true, false, "0", "0"},
    };
    for (const Case& c : cases) {
        LogIn(c.in);
        s.siteReadOnly = c.readOnlySite ? 1 : 0;
        s.rights = c.rights;
        std::string row = std::to_string(c.rights) + (c.in ? "" : " not logged in") + (c.readOnlySite ? " read-only site" : "");
        for (bool trusted : {true, false}) {
            EXPECT_EQ(Run("<X-MG-PERMISSIONS>", trusted), c.plain) << "row: " << row;
            EXPECT_EQ(Run("<X-MG-PERMISSIONS HEX>", trusted), c.hex) << "row: " << row;
            EXPECT_EQ(Run("<X-MG-PERMISSIONS hex>", trusted), c.hex) << "row: " << row;
            EXPECT_EQ(Run("<X-MG-PERMISSIONS Everything>", trusted), "0") << "row: " << row;
            EXPECT_EQ(Run("<X-MG-PERMISSIONS ReadX>", trusted), "0") << "row: " << row;
        }
    }
    s.siteReadOnly = 0;
}

}  // namespace tag_rights_test
