// The protocol servers' error-table lookup and the handling of a refused login.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "defence_testkit.h"
#include "svc/error_table.h"
#include "svc/login_guard.h"
#include "tcpconn/net_defence.h"

namespace {

constexpr ErrorReply kTable[] = {
    {1030, 550, "denied"},
    {1003, 530, "refused"},
    {1035, 530, "refused"},
    {kAnyError, 451, "error %d"},
};

TEST(ErrorTable, NamedCodesFindTheirRowAndOthersTheLast) {
    struct Case {
        ZPErr code;
        int reply;
        const char* text;
    } const cases[] = {
        {1030, 550, "denied"},   {1003, 530, "refused"}, {1035, 530, "refused"},
        {1027, 451, "error %d"}, {-1, 451, "error %d"},  {7101, 451, "error %d"},
    };
    for (const Case& c : cases) {
        const ErrorReply& row = FindErrorReply(kTable, c.code);
        EXPECT_EQ(row.reply, c.reply) << "code " << c.code;
        EXPECT_STREQ(row.text, c.text) << "code " << c.code;
    }
}

TEST(ErrorTable, TheClosingRowAnswersEvenForItsOwnCodeValue) {
    // 0 is not a failure, but a table asked for it still answers with its closing row, and a table
    // of one row always answers with that row.
    EXPECT_STREQ(FindErrorReply(kTable, 0).text, "error %d");
    constexpr ErrorReply kOne[] = {{kAnyError, 1, "only"}};
    EXPECT_STREQ(FindErrorReply(kOne, 1030).text, "only");
}

class RefusedLoginTest : public ::testing::Test {
  protected:
    void SetUp() override { defence::Install(); }
    void TearDown() override { defence::Remove(); }
};

// Each case refuses logins from one address in turn (block: the core server accepts no logins
// now) and names the strikes left after each, then the block the address ends with.
TEST_F(RefusedLoginTest, StrikesAndBlocksOfRefusedLogins) {
    struct Case {
        const char* name;
        bool strikeListOff;
        std::vector<std::pair<bool, int32_t>> refusals; // block flag, strikes left
        int64_t blockSeconds;                           // 0: not blocked
        int32_t blockKind;
    } const cases[] = {
        {"strikes count down, the last puts the address out",
         false,
         {{false, 2}, {false, 1}, {false, 0}},
         300,
         kBlockStrikes},
        {"a refusal that blocks while strikes are left", false, {{true, 2}}, 60, kBlockLoginFailed},
        {"the strike that puts the address out keeps its long block",
         false,
         {{false, 2}, {false, 1}, {true, 0}},
         300,
         kBlockStrikes},
        {"an ordinary refusal with strikes left", false, {{false, 2}}, 0, 0},
        {"with the strike list off a blocking refusal still blocks",
         true,
         {{true, -1}},
         60,
         kBlockLoginFailed},
        {"with the strike list off an ordinary refusal does not", true, {{false, -1}, {false, -1}}, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        defence::Install(); // empty tables and default settings for every case
        if (c.strikeListOff) defence::Settings()[{80, 2470}] = 0;
        std::string address = "192.0.2." + std::to_string(20 + n++);
        for (const auto& [block, left] : c.refusals)
            EXPECT_EQ(CountRefusedLogin(0, "alice", address.c_str(), block), left) << c.name;
        int32_t kind = 0;
        EXPECT_EQ(GetTempBlockInfo(address.c_str(), &kind), c.blockSeconds) << c.name;
        if (c.blockSeconds) EXPECT_EQ(kind, c.blockKind) << c.name;
        // No other address is touched.
        EXPECT_FALSE(IsTempBlocked("192.0.2.99", 0, false, -1)) << c.name;
    }
}

} // namespace
