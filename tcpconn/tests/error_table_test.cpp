// The protocol servers' error-table lookup and the handling of a refused login.
#include <gtest/gtest.h>

#include <string>

#include "defence_testkit.h"
#include "tcpconn/error_table.h"
#include "tcpconn/login_guard.h"
#include "tcpconn/net_defence.h"

namespace {

// Checks two parts of the login defence: the table lookup that turns an error code into a reply,
// and the counting of refused logins that can block an address. The lookup tests are plain calls
// on constant arrays, where a code without a row of its own must end at the kAnyError row. The
// login tests run between defence::Install and defence::Remove. They call CountRefusedLogin, then
// read the effect back through IsTempBlocked and GetTempBlockInfo, because the return value tells
// only the strikes left.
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
    // Code 1030 has its own row in kTable but none here, so the answer must come from the table
    // passed in.
    constexpr ErrorReply kOne[] = {{kAnyError, 1, "only"}};
    EXPECT_STREQ(FindErrorReply(kOne, 1030).text, "only");
}

class RefusedLoginTest : public ::testing::Test {
  protected:
    void SetUp() override { defence::Install(); }
    void TearDown() override { defence::Remove(); }
};

TEST_F(RefusedLoginTest, StrikesCountDownAndTheLastPutsTheAddressOut) {
    // The result is the number of strikes left, 2, 1, 0 over three refusals. With 2 left the
    // address must still be free.
    EXPECT_EQ(CountRefusedLogin(0, "alice", "192.0.2.20", false), 2);
    EXPECT_FALSE(IsTempBlocked("192.0.2.20", 0, false, -1));
    EXPECT_EQ(CountRefusedLogin(0, "alice", "192.0.2.20", false), 1);
    EXPECT_EQ(CountRefusedLogin(0, "alice", "192.0.2.20", false), 0);
    int32_t kind = 0;
    EXPECT_EQ(GetTempBlockInfo("192.0.2.20", &kind), 300);
    EXPECT_EQ(kind, kBlockStrikes);
}

TEST_F(RefusedLoginTest, ABlockingRefusalBlocksForAMinuteWhileStrikesAreLeft) {
    EXPECT_EQ(CountRefusedLogin(0, "bob", "192.0.2.21", true), 2);
    int32_t kind = 0;
    // The last argument asks for a block at once, so one refusal gives 60 and kBlockLoginFailed
    // although two strikes remain.
    EXPECT_EQ(GetTempBlockInfo("192.0.2.21", &kind), 60);
    EXPECT_EQ(kind, kBlockLoginFailed);
    // Another address is not touched.
    EXPECT_FALSE(IsTempBlocked("192.0.2.22", 0, false, -1));
}

TEST_F(RefusedLoginTest, TheStrikeThatPutsTheAddressOutKeepsItsLongBlock) {
    EXPECT_EQ(CountRefusedLogin(0, "bob", "192.0.2.23", false), 2);
    EXPECT_EQ(CountRefusedLogin(0, "bob", "192.0.2.23", false), 1);
    // This refusal uses up the last strike and also asks for the short block. The result must stay
    // 300 with kBlockStrikes; if the short block were written last, it would cut the time to 60.
    EXPECT_EQ(CountRefusedLogin(0, "bob", "192.0.2.23", true), 0);
    int32_t kind = 0;
    EXPECT_EQ(GetTempBlockInfo("192.0.2.23", &kind), 300);
    EXPECT_EQ(kind, kBlockStrikes);
}

TEST_F(RefusedLoginTest, WithTheStrikeListOffABlockingRefusalStillBlocks) {
    // With this setting at 0 no strikes are counted, and the result is -1 instead of a number
    // left.
    defence::Settings()[{80, 2470}] = 0;
    EXPECT_EQ(CountRefusedLogin(0, "carol", "192.0.2.24", true), -1);
    int32_t kind = 0;
    EXPECT_EQ(GetTempBlockInfo("192.0.2.24", &kind), 60);
    EXPECT_EQ(kind, kBlockLoginFailed);
    EXPECT_EQ(CountRefusedLogin(0, "carol", "192.0.2.25", false), -1);
    EXPECT_FALSE(IsTempBlocked("192.0.2.25", 0, false, -1));
}

} // namespace
