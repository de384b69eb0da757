// The abuse monitor's scores, suspects, blocks, console report and its bounded table.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "defence_testkit.h"
#include "tcpconn/abuse_monitor.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/net_defence.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "zp/zp_tasklist.h"

namespace {

using defence::Clock;

// Drives the abuse monitor through sessions in the task list and through direct failure counts,
// then checks its entries, suspects, temporary blocks and console text. The AbuseTest fixture
// installs the test kit's clock and settings, which the tests change to move time or set
// thresholds; a changed setting counts only after LoadAbuseSettings. Session adds a connection for
// an address, RunAbuseScoring or a failed login leads to a pass, and FindAbuseEntry and
// CountSuspects show what came of it. Each test uses addresses of its own.
ZPIPAddr Addr(const char* t) {
    ZPIPAddr a;
    IPAddrParse(a, t);
    return a;
}

class AbuseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        defence::Install();
        InstallAbuseHooks();
        // Sessions start on the task list's clock; the monitor's clock starts there.
        Clock() = LogLocalSecs1904(time(nullptr));
        // Defaults first, then the kit's settings over them, then an empty table, so that no score
        // or threshold of an earlier test is left.
        ResetAbuseSettings();
        LoadAbuseSettings();
        FlushAbuseMonitor();
    }
    void TearDown() override {
        // The sessions live in the task list, not in the monitor, so flushing the monitor would
        // leave them to be scored by a later test.
        for (uint64_t t : tids_) DeleteTaskEntry(t);
        FlushAbuseMonitor();
        ResetAbuseSettings();
        // Detaches the monitor, so that task list calls in later tests of the same program do not
        // reach it.
        TaskListSetAbuseHooks(nullptr, nullptr);
        defence::Remove();
    }
    void Session(const char* addr, const char* tag) {
        uint64_t tid = 0x7000 + tids_.size();
        // Noted before the entry is added, so TearDown also cleans up after a failed assertion.
        // The growing size gives each session of a test its own id: 0x7000, 0x7001 and so on.
        tids_.push_back(tid);
        // The tag is read by its first four characters, so it must have at least that many. A
        // failed ASSERT here leaves only this helper, not the calling test.
        ASSERT_EQ(AddTaskEntry(tid, InetTag(tag[0], tag[1], tag[2], tag[3])), 0);
        ResetTaskEntry(tid, Addr(addr), 110, 0, 0, "test session");
        TaskListEntry e{};
        ASSERT_GT(GetTaskEntry(tid, &e), 0);
        // Moved forward only; otherwise a session could start later than the monitor's present
        // time.
        if (e.startTime > Clock()) Clock() = e.startTime;  // the second may have turned
    }
    std::vector<uint64_t> tids_;
};

TEST_F(AbuseTest, TwoPOP3SessionsMakeAnEntryButNoSuspect) {
    Session("192.0.2.10", "POP3");
    Session("192.0.2.10", "POP3");
    // Starts at -1 so that the 0 expected below proves the pass wrote it.
    int32_t n = -1;
    RunAbuseScoring(&n, true);
    EXPECT_EQ(n, 0);
    AbuseScoreEntry* e = FindAbuseEntry(Addr("192.0.2.10"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->current, 100u);
    // Exactly 100 still gives level 0 and no suspect, whereas the 124 of the next test gives level
    // 1.
    EXPECT_EQ(e->score, 100u);
    EXPECT_EQ(e->type, 1);
    EXPECT_EQ(e->level, 0);
    EXPECT_EQ(CountSuspects(0), 0);
}

TEST_F(AbuseTest, ThreeServicesAtOnceGiveTheMultiServiceBonus) {
    Session("192.0.2.11", "POP3");
    Session("192.0.2.11", "IMAP");
    Session("192.0.2.11", "HTTP");
    RunAbuseScoring(nullptr, true);
    AbuseScoreEntry* e = FindAbuseEntry(Addr("192.0.2.11"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->current, 124u);  // 100 -> 112 -> 124
    EXPECT_EQ(e->type, 1);
    EXPECT_EQ(e->level, 1);
    // The argument selects a type and 0 takes them all: this type 1 entry is counted for 0 and 1
    // but not for 5.
    EXPECT_EQ(CountSuspects(0), 1);
    EXPECT_EQ(CountSuspects(1), 1);
    EXPECT_EQ(CountSuspects(5), 0);
}

TEST_F(AbuseTest, TwoRootLoginsScore160AndTheReportShowsThem) {
    InstallAbuseHooks();
    Session("192.0.2.12", "POP3");
    uint64_t tid = tids_.back();
    IncrementAuthAttempts(tid, "root");
    EXPECT_EQ(AbuseLastPass(), 0u) << "80 points do not reach the warning threshold";
    // The other spelling must count as the same privileged name: 2 x 80 = 160, which sets off a
    // pass without a call to RunAbuseScoring.
    IncrementAuthAttempts(tid, "ROOT");
    ASSERT_NE(AbuseLastPass(), 0u) << "160 points run a pass at once";
    AbuseScoreEntry* e = FindAbuseEntry(Addr("192.0.2.12"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->failedPrivileged, 2u);
    EXPECT_EQ(e->failedLogins, 0u);
    EXPECT_EQ(e->current, 160u);
    EXPECT_EQ(e->score, 160u);
    EXPECT_EQ(e->type, 5);
    EXPECT_EQ(e->level, 1);
    ASSERT_EQ(CountSuspects(5), 1);
    EXPECT_EQ(GetSuspect(0, 5), e);
    // Gives the report its two relative times: 7 seconds since the pass, and 20 - 7 = 13 until the
    // next one.
    Clock() += 7;
    defence::ConsoleCapture cap;
    PrintAbuseMonitorLog();
    std::string out = cap.Stop();
    ZPDateTimeRec d{};
    // The pass time depends on when the test runs, so the expected date is worked out from
    // AbuseLastPass instead of being fixed.
    ZPSecondsToDate(ZPSeconds(AbuseLastPass()), &d);
    char when[64];
    std::snprintf(when, sizeof when, "%04d/%02d/%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
    std::string want = std::string("--Abuse Monitor Log--\n--Suspected Abuse List (Last updated 7 seconds ago at ") +
                       when +
                       ")--\n-There are 0 IPs with scores over the danger threshold (500)\n"
                       "-There are 1 IPs with scores in the warning range (100-499)\n"
                       "IP,Protocol,Score(Current/Max),Type,Total Abuse Time,Time Since Last Update,Primary Domain Name\n"
                       "192.0.2.12 POP3      160/     160 5        0    7 \n\n"
                       "-There are 0 IPs with scores in the observation range (50-99)\n"
                       "--End of Suspected Abuse List (Next scheduled update in 13 seconds)--\n\n";
    EXPECT_EQ(out, want);
    // A successful login of the account clears its failures.
    ClearAuthStatus(tid, "Root");
    // The entry found earlier is read again, so the login must lower its count in place and not
    // replace it.
    EXPECT_EQ(e->failedPrivileged, 0u);
}

// What a successful login takes back of an address's failed logins: the failures earned against
// its own account, whatever the case of the name, and nothing of the other accounts'.
TEST_F(AbuseTest, ALoginTakesBackOnlyTheFailuresOfItsOwnAccount) {
    struct Step {
        char op;  // 'f' a failed login, 'c' a successful one
        const char* user;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint32_t failed, privileged;
    };
    std::vector<Step> many;
    static const char* const kNames[] = {"u00", "u01", "u02", "u03", "u04", "u05", "u06", "u07",
                                         "u08", "u09", "u10", "u11", "u12", "u13", "u14", "u15"};
    // Ties the list to the constant: if the number of kept accounts changes, the build stops here
    // instead of the last case testing the wrong limit.
    static_assert(sizeof kNames / sizeof kNames[0] == kAbuseAccountsKept, "one name a kept account");
    for (const char* n : kNames) many.push_back({'f', n});
    many.push_back({'f', "alice"});  // past the kept accounts: in no account's part
    many.push_back({'c', "alice"});
    // Seventeen failures are counted in all. The login of alice takes back none, as no kept
    // account holds hers, and that of u03 takes back one, which leaves 16.
    many.push_back({'c', "u03"});
    // The two expected counts are separate totals. In the row with root, admin and alice, the
    // login as ROOT lowers the privileged count from 2 to 1 and leaves the one plain failure
    // alone.
    const Case cases[] = {
        {"guesses at alice between bob's logins stay",
         {{'f', "alice"}, {'f', "alice"}, {'c', "bob"}, {'f', "alice"}, {'c', "bob"}}, 3, 0},
        {"alice's own login takes hers back", {{'f', "alice"}, {'f', "alice"}, {'c', "alice"}}, 0, 0},
        {"the name in any case", {{'f', "Alice"}, {'f', "ALICE"}, {'c', "aLiCe"}}, 0, 0},
        {"a login takes back only what came before it",
         {{'f', "alice"}, {'c', "alice"}, {'c', "alice"}, {'f', "alice"}}, 1, 0},
        {"privileged names are accounts of their own",
         {{'f', "root"}, {'f', "admin"}, {'f', "alice"}, {'c', "ROOT"}}, 1, 1},
        {"bob's failures and alice's apart", {{'f', "bob"}, {'f', "alice"}, {'f', "bob"}, {'c', "bob"}}, 1, 0},
        {"a login naming no account takes nothing back", {{'f', "alice"}, {'c', nullptr}, {'c', ""}}, 1, 0},
        {"failures naming no account stay", {{'f', nullptr}, {'f', ""}, {'c', "alice"}}, 2, 0},
        {"past the kept accounts a failure stays", many, 16, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[32];
        // A new address for every case, so counts cannot carry over from one to the next.
        std::snprintf(text, sizeof text, "198.51.100.%d", ++n);
        const ZPIPAddr a = Addr(text);
        for (const Step& st : c.steps) {
            // Calls the monitor directly with no session behind the address; a null or empty name
            // is a valid step here.
            if (st.op == 'f')
                CountAuthFailure(a, st.user);
            else
                ClearAuthFailures(a, st.user);
        }
        AbuseScoreEntry* e = FindAbuseEntry(a);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->failedLogins, c.failed);
        EXPECT_EQ(e->failedPrivileged, c.privileged);
    }
}

// Through the task list, with a block threshold below three failed logins: alice's third wrong
// password blocks the address whatever bob's good logins between them; with alice's own login
// between them it does not.
TEST_F(AbuseTest, GuessesAtOneAccountBetweenAnothersLoginsAreBlocked) {
    defence::Settings()[{80, 2903}] = 100;
    LoadAbuseSettings();
    struct Case {
        const char* address;
        const char* between;  // who logs in after every second guess
        bool blocked;
    };
    const Case cases[] = {{"192.0.2.30", "bob", true}, {"192.0.2.31", "ALICE", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between);
        Session(c.address, "IMAP");
        const uint64_t guesser = tids_.back();
        // A second session from the same address, so the logins that clear failures come from a
        // connection other than the guessing one.
        Session(c.address, "IMAP");
        const uint64_t honest = tids_.back();
        for (int i = 0; i < 6 && !IsTempBlocked(c.address, kBlockAbuse, false, -1); i++) {
            IncrementAuthAttempts(guesser, "alice");
            // Runs after the second, fourth and sixth guess. With bob the count goes 1, 2, 3 and
            // the loop ends at the block; with ALICE it falls back to 0 after every second guess
            // and never reaches 3.
            if (i % 2 == 1) ClearAuthStatus(honest, c.between);
        }
        EXPECT_EQ(IsTempBlocked(c.address, kBlockAbuse, false, -1), c.blocked);
        if (c.blocked) {
            int32_t kind = 0;
            EXPECT_GT(GetTempBlockInfo(c.address, &kind), 0);
            EXPECT_EQ(kind, kBlockAbuse);
        }
    }
}

// Loopback clients are scored and blocked only when the settings ask for loopback blocks; the
// machine's other addresses never are.
TEST_F(AbuseTest, LoopbackIsScoredOnlyWhenLoopbackBlocksAreAskedFor) {
    defence::Settings()[{80, 2903}] = 100;
    LoadAbuseSettings();
    // The loopback switch is not among the settings the fixture resets, so the test puts the old
    // value back itself.
    const bool before = BlockLoopback();
    struct Case {
        const char* address;
        bool blockLoopback, blocked;
    };
    const Case cases[] = {{"127.0.0.9", false, false}, {"127.0.0.10", true, true}, {"::1", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        SetBlockLoopback(c.blockLoopback);
        Session(c.address, "POP3");
        // Three failures are enough for a block at this threshold, so where none follows, the
        // loopback rule is the cause.
        for (int i = 0; i < 3; i++) IncrementAuthAttempts(tids_.back(), "alice");
        EXPECT_EQ(IsTempBlocked(c.address, kBlockAbuse, false, -1), c.blocked);
        ZPIPAddr a = Addr(c.address);
        if (!c.blocked) {
            // Counted, but never scored.
            AbuseScoreEntry* e = FindAbuseEntry(a);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->failedLogins, 3u);
            EXPECT_EQ(e->score, 0u);
        }
        // Lifts the block as well as the score, so no loopback block outlives the case.
        ForgiveAbuseAddress(&a);
    }
    SetBlockLoopback(before);
}

TEST_F(AbuseTest, NotActivatedAndEmptyReports) {
    defence::Settings()[{47, 2904}] = 0;
    LoadAbuseSettings();
    RunAbuseScoring(nullptr, true);
    // Still 0 although a pass was asked for: with this setting at 0 the monitor does not run.
    EXPECT_EQ(AbuseLastPass(), 0u);
    {
        // The inner scope ends this capture before the second one below starts.
        defence::ConsoleCapture cap;
        PrintAbuseMonitorLog();
        EXPECT_EQ(cap.Stop(), "--Abuse Monitor Log--\n--The abuse monitor is not activated at this time.--\n\n");
    }
    // Removes the override, so that reset and load bring the monitor back with its default
    // settings.
    defence::Settings().clear();
    ResetAbuseSettings();
    LoadAbuseSettings();
    RunAbuseScoring(nullptr, true);
    defence::ConsoleCapture cap;
    PrintAbuseMonitorLog();
    std::string out = cap.Stop();
    // A search from the end limited to position 0 is a test for the beginning of the text; the
    // date after it varies from run to run.
    EXPECT_EQ(out.rfind("--Abuse Monitor Log--\n--There are no suspected abusers at this time (threshold score is 50)--\n"
                        "--Last updated 0 seconds ago at ", 0),
              0u)
        << out;
    EXPECT_NE(out.find("--Next scheduled update in 20 seconds--\n\n"), std::string::npos) << out;
}

TEST_F(AbuseTest, BlockThresholdAndBlockSuspectUseKindTwo) {
    Session("192.0.2.13", "POP3");
    Session("192.0.2.13", "IMAP");
    Session("192.0.2.13", "HTTP");
    RunAbuseScoring(nullptr, true);
    ASSERT_EQ(CountSuspects(0), 1);
    int32_t index = 0;
    BlockSuspect(index, 0);
    // The index is passed by reference and comes back as -1 once the suspect is blocked.
    EXPECT_EQ(index, -1);
    EXPECT_TRUE(IsTempBlocked("192.0.2.13", kBlockAbuse, false, -1));
    int32_t kind = 0;
    EXPECT_EQ(GetTempBlockInfo("192.0.2.13", &kind), 3600);
    // Blocking also takes the address out of the score table.
    EXPECT_EQ(FindAbuseEntry(Addr("192.0.2.13")), nullptr);
    // A blocked address is not scored again; forgiving it lifts the block.
    RunAbuseScoring(nullptr, true);
    EXPECT_EQ(FindAbuseEntry(Addr("192.0.2.13")), nullptr);
    ZPIPAddr a = Addr("192.0.2.13");
    ForgiveAbuseAddress(&a);
    EXPECT_FALSE(IsTempBlocked("192.0.2.13", 0, false, -1));
    // With a block threshold the pass blocks at once.
    defence::Settings()[{80, 2903}] = 110;
    LoadAbuseSettings();
    Clock() += 1;
    RunAbuseScoring(nullptr, true);
    EXPECT_TRUE(IsTempBlocked("192.0.2.13", kBlockAbuse, false, -1));
}

// Failed logins from ever new addresses (an IPv6 sweep) cannot grow the table past its limit;
// suspects stay while plain entries make room.
TEST_F(AbuseTest, ScoreTableIsBounded) {
    SetAbuseTableLimit(100);
    // The suspect is entered first and so is the oldest entry: a table that evicted by age alone
    // would lose it.
    Session("192.0.2.14", "POP3");
    Session("192.0.2.14", "IMAP");
    Session("192.0.2.14", "HTTP");
    RunAbuseScoring(nullptr, true);
    ASSERT_EQ(CountSuspects(0), 1);
    for (int i = 0; i < 10000; i++) {
        char t[64];
        // The high and low parts of i make every address different; the last one, 9999 = 0x270f,
        // gives the 27:f looked up below.
        std::snprintf(t, sizeof t, "2001:db8:%x:%x::1", i >> 8, i & 0xff);
        CountAuthFailure(Addr(t), "guest");
        // Checked after each insertion, so even a brief overshoot of the limit fails.
        ASSERT_LE(AbuseEntryCount(), 100);
    }
    // The table stays full at its limit, and the suspect is one of the 100.
    EXPECT_EQ(AbuseEntryCount(), 100);
    EXPECT_NE(FindAbuseEntry(Addr("192.0.2.14")), nullptr) << "the suspect was evicted";
    EXPECT_NE(FindAbuseEntry(Addr("2001:db8:27:f::1")), nullptr) << "the newest entry is kept";
    EXPECT_EQ(FindAbuseEntry(Addr("2001:db8:0:0::1")), nullptr) << "the oldest went first";
    EXPECT_EQ(CountSuspects(0), 1);
    // Unspecified addresses are never counted.
    CountAuthFailure(Addr("::"), "root");
    EXPECT_EQ(FindAbuseEntry(Addr("::")), nullptr);
}

}  // namespace
