// The strike table, the temporary block list, reserved names and the black hole.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "defence_testkit.h"
#include "echo_service.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/conn_guard.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"

namespace {

using defence::Clock;
using defence::Settings;

ZPIPAddr Addr(const char* t) {
    ZPIPAddr a;
    IPAddrParse(a, t);
    return a;
}

class StrikeTest : public ::testing::Test {
  protected:
    void SetUp() override { defence::Install(); }
    void TearDown() override { defence::Remove(); }
};

TEST_F(StrikeTest, ThreeFailuresWithinAMinuteBlockForFiveMinutes) {
    EXPECT_EQ(RegisterStrikeText("192.0.2.7"), 2);
    Clock() += 20;
    EXPECT_EQ(RegisterStrikeText("192.0.2.7"), 1);
    EXPECT_FALSE(IsTempBlocked("192.0.2.7", 0, false, -1));
    Clock() += 20;
    EXPECT_EQ(RegisterStrikeText("192.0.2.7"), 0);
    int32_t kind = 0;
    EXPECT_EQ(GetTempBlockInfo("192.0.2.7", &kind), 300);
    EXPECT_EQ(kind, kBlockStrikes);
    EXPECT_TRUE(IsTempBlocked("192.0.2.7", kBlockStrikes, false, -1));
    EXPECT_FALSE(IsTempBlocked("192.0.2.7", kBlockAbuse, false, -1));
    EXPECT_FALSE(IsTempBlocked("192.0.2.8", 0, false, -1));
    // The block ends after 300 s (without the extend flag the end does not move).
    Clock() += 300;
    EXPECT_TRUE(IsTempBlocked("192.0.2.7", 0, false, -1));
    Clock() += 1;
    EXPECT_FALSE(IsTempBlocked("192.0.2.7", 0, false, -1));
    // The count started again after the block; a pause longer than the window restarts it too.
    EXPECT_EQ(RegisterStrikeText("192.0.2.7"), 2);
    Clock() += 61;
    EXPECT_EQ(RegisterStrikeText("192.0.2.7"), 2);
}

// Loopback clients are spared strikes and blocks while the program asks for it (its default), and
// treated like any other client when told to: every other address counts as before.
TEST_F(StrikeTest, LoopbackIsSparedUnlessBlockingItIsAskedFor) {
    struct Restore {
        ~Restore() { SetBlockLoopback(true); }
    } restore;
    SetBlockLoopback(false);
    for (const char* a : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(a);
        for (int i = 0; i < 4; i++) EXPECT_EQ(RegisterStrikeText(a), -1);
        EXPECT_EQ(AddTempBlock(a, kBlockSMTP, 86400), kDefErrBadAddress);
        EXPECT_FALSE(IsTempBlocked(a, 0, false, -1));
        EXPECT_EQ(TempBlockReason(Addr(a)), "");
    }
    for (int want : {2, 1, 0}) EXPECT_EQ(RegisterStrikeText("192.0.2.9"), want);
    EXPECT_TRUE(IsTempBlocked("192.0.2.9", kBlockStrikes, false, -1));
    SetBlockLoopback(true);
    for (int want : {2, 1, 0}) EXPECT_EQ(RegisterStrikeText("127.0.0.1"), want);
    EXPECT_TRUE(IsTempBlocked("127.0.0.1", kBlockStrikes, false, -1));
}

// What a refused client is told: the address, the time left and why.
TEST_F(StrikeTest, BlockReasonNamesTheTimeLeftAndTheCause) {
    defence::Listed().insert("192.0.2.8");
    ASSERT_EQ(AddTempBlock("192.0.2.7", kBlockStrikes, 300), 0);
    ASSERT_EQ(AddTempBlock("192.0.2.6", kBlockAbuse, 0), 0);  // without end
    ASSERT_EQ(AddTempBlock("2001:db8::6", kBlockLoginFailed, 60), 0);
    Clock() += 13;
    const struct {
        const char* addr;
        const char* want;
    } cases[] = {
        {"192.0.2.7", "the address 192.0.2.7 is blocked for 287 more seconds after failed logins"},
        {"192.0.2.6", "the address 192.0.2.6 is blocked by the abuse monitor"},
        {"192.0.2.8", "the address 192.0.2.8 is blocked by the server's blocked-address list"},
        {"2001:db8::6", "the address 2001:db8::6 is blocked for 47 more seconds while the server accepts no logins"},
        {"192.0.2.5", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TempBlockReason(Addr(c.addr)), c.want) << c.addr;
    Clock() += 288;
    EXPECT_EQ(TempBlockReason(Addr("192.0.2.7")), "");
}

TEST_F(StrikeTest, ClearStrikesMakesTheNextFailureTheFirst) {
    EXPECT_EQ(RegisterStrikeText("2001:db8::5", "demo"), 2);
    EXPECT_EQ(RegisterStrikeText("2001:db8::5", "demo"), 1);
    ClearStrikes("2001:db8::5", "DEMO");  // the account's name in any case
    EXPECT_EQ(RegisterStrikeText("2001:db8::5", "demo"), 2);
    ClearStrikes(static_cast<const char*>(nullptr), "demo");  // nothing happens
}

// A login clears the strikes its own account earned from the address, and none earned against
// other accounts or against no account: an account holder cannot keep the address unblocked
// while guessing at others' passwords. The limit is 3, within one window.
TEST_F(StrikeTest, ALoginTakesBackOnlyItsOwnAccountsStrikes) {
    struct Step {
        char op;           // 'f' a failure, 'c' a successful login (ClearStrikes)
        const char* user;  // the account named
        int32_t want;      // 'f': strikes left
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"guesses at alice with bob's logins between them",
         {{'f', "alice", 2}, {'f', "alice", 1}, {'c', "bob", 0}, {'f', "alice", 0}}},
        {"bob's own failures are taken back by bob's login, alice's stay",
         {{'f', "alice", 2}, {'f', "bob", 1}, {'c', "Bob", 0}, {'f', "bob", 1}, {'f', "alice", 0}}},
        {"alice's login takes back hers, the address starts again",
         {{'f', "alice", 2}, {'f', "ALICE", 1}, {'c', "alice", 0}, {'f', "alice", 2}, {'f', "carol", 1}}},
        {"strikes that named no account stay after any login",
         {{'f', nullptr, 2}, {'f', "", 1}, {'c', "bob", 0}, {'c', "alice", 0}, {'f', "dave", 0}}},
        {"a block starts the address's accounts afresh",
         {{'f', "alice", 2}, {'f', "alice", 1}, {'f', "bob", 0}, {'c', "alice", 0}, {'f', "bob", 2}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        char addr[32];
        snprintf(addr, sizeof addr, "198.51.100.%d", 20 + n++);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& st = c.steps[i];
            if (st.op == 'c') ClearStrikes(addr, st.user);
            else EXPECT_EQ(RegisterStrikeText(addr, st.user), st.want) << c.name << ", step " << i;
        }
    }
    // The window still ends all of an address's strikes at once.
    EXPECT_EQ(RegisterStrikeText("198.51.100.40", "alice"), 2);
    EXPECT_EQ(RegisterStrikeText("198.51.100.40", "alice"), 1);
    Clock() += 61;
    EXPECT_EQ(RegisterStrikeText("198.51.100.40", "bob"), 2);
    ClearStrikes("198.51.100.40", "alice");  // had none left in the window: nothing to take back
    EXPECT_EQ(RegisterStrikeText("198.51.100.40", "bob"), 1);
}

TEST_F(StrikeTest, LimitsAndTrustedAddresses) {
    struct Case {
        int32_t limit;
        bool trusted;
        std::vector<int32_t> results;  // of successive strikes
        bool blocked;
    };
    const Case cases[] = {
        {0, false, {-1, -1, -1}, false},
        {1, false, {0}, true},
        {1, true, {0}, true},  // the first strike blocks even a trusted address
        {3, true, {2, 1, 0, 0}, false},  // at its limit: 0, no block, the count stays
        {3, false, {2, 1, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " trusted " << c.trusted);
        defence::Install();
        Settings()[{80, 2470}] = c.limit;
        if (c.trusted) defence::Trusted().insert("198.51.100.9");
        for (int32_t want : c.results) EXPECT_EQ(RegisterStrikeText("198.51.100.9"), want);
        EXPECT_EQ(IsTempBlocked("198.51.100.9", 0, false, -1), c.blocked);
    }
}

TEST_F(StrikeTest, DisabledStrikeListStillTakesOtherBlocks) {
    Settings()[{80, 2470}] = 0;
    EXPECT_EQ(RegisterStrikeText("192.0.2.1"), -1);
    EXPECT_EQ(AddTempBlock("192.0.2.1", kBlockSMTP, 86400), 0);
    EXPECT_TRUE(IsTempBlocked("192.0.2.1", kBlockSMTP, false, -1));
    defence::ConsoleCapture cap;
    ReportBlockLists();
    std::string out = cap.Stop();
    EXPECT_NE(out.find("192.0.2.1, 5, 86400\n"), std::string::npos) << out;
    EXPECT_NE(out.find("--- Strike list is disabled --\n"), std::string::npos) << out;
}

TEST_F(StrikeTest, ReportListsBlocksAndStrikes) {
    AddTempBlock("192.0.2.3", kBlockAbuse, 0);  // without end
    RegisterStrikeText("192.0.2.4");
    Clock() += 5;
    defence::ConsoleCapture cap;
    ReportBlockLists();
    std::string out = cap.Stop();
    char line[80];
    std::snprintf(line, sizeof line, "192.0.2.3, 2, %lu\n", static_cast<unsigned long>(4294967295u - Clock()));
    std::string want = std::string("--- Temporary IP Block List --\nIP, Reason, Seconds remaining\n") + line +
                       "--- End of Temporary IP Block List --\n--- Strike List --\n"
                       "IP, Seconds since last strike, Number of strikes\n192.0.2.4, 5, 1\n"
                       "--- End of Strike List --\n\n";
    EXPECT_EQ(out, want);
}

TEST_F(StrikeTest, ListedAndUnspecifiedAddresses) {
    defence::Listed().insert("203.0.113.66");
    EXPECT_EQ(AddTempBlock("203.0.113.66", 1, 60), kDefErrListed);
    EXPECT_TRUE(IsTempBlocked("203.0.113.66", 0, false, 2));
    int32_t kind = 0;
    EXPECT_EQ(GetTempBlockInfo("203.0.113.66", &kind), -1);
    EXPECT_EQ(kind, kBlockListed);
    for (const char* bad : {"::", "0.0.0.0", "::ffff:0.0.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(AddTempBlock(bad, 1, 60), kDefErrBadAddress);
        EXPECT_FALSE(IsTempBlocked(bad, 0, false, -1));
        EXPECT_EQ(RegisterStrikeText(bad), kDefErrBadAddress);
    }
    EXPECT_EQ(AddTempBlock("", 1, 60), kDefErrBadAddress);
    EXPECT_EQ(AddTempBlock(static_cast<const char*>(nullptr), 1, 60), kDefErrBadAddress);
    EXPECT_EQ(RegisterStrikeText(""), kDefErrBadAddress);
    EXPECT_EQ(RemoveTempBlock(""), kDefErrBadAddress);
    EXPECT_EQ(GetTempBlockInfo("", &kind), kDefErrBadAddress);
    EXPECT_FALSE(IsTempBlocked(static_cast<const char*>(nullptr), 0, false, -1));
    EXPECT_EQ(RemoveTempBlock("192.0.2.200"), kDefErrNotFound);
}

TEST_F(StrikeTest, ExtendFlagKeepsAPersistentPeerBlocked) {
    ASSERT_EQ(AddTempBlock("192.0.2.9", kBlockStrikes, 100), 0);
    Clock() += 90;
    EXPECT_TRUE(IsTempBlocked("192.0.2.9", 0, true, -1));
    int32_t kind = 0;
    EXPECT_EQ(GetTempBlockInfo("192.0.2.9", &kind), 100);
    Clock() += 90;
    EXPECT_TRUE(IsTempBlocked("192.0.2.9", 0, false, -1));
    // Blocking again rewrites the entry: one entry, the new kind and duration.
    ASSERT_EQ(AddTempBlock("192.0.2.9", kBlockSMTP, 50), 0);
    EXPECT_EQ(GetTempBlockInfo("192.0.2.9", &kind), 50);
    EXPECT_EQ(kind, kBlockSMTP);
    TempBlockInfo info{};
    ASSERT_TRUE(GetTempBlockTableInfo(&info));
    EXPECT_EQ(info.count, 1);
}

// Random adds, removals, expiries and lookups against a plain map of what should be blocked.
TEST_F(StrikeTest, ListAgreesWithAModelThroughSortsAndExpiry) {
    std::mt19937 rng(7);
    std::map<std::string, uint32_t> model;  // address -> end
    for (int step = 0; step < 4000; step++) {
        char text[32];
        std::snprintf(text, sizeof text, "10.0.%u.%u", unsigned(rng() % 4), unsigned(rng() % 64));
        int op = int(rng() % 10);
        if (op < 5) {
            uint32_t d = 1 + rng() % 50;
            ASSERT_EQ(AddTempBlock(text, 1, d), 0);
            model[text] = Clock() + d;
        } else if (op < 6) {
            // An expired entry may still be in the list (removing it answers 0) or already gone.
            ZPErr r = RemoveTempBlock(text);
            if (model.count(text) && Clock() <= model[text])
                EXPECT_EQ(r, 0) << text;
            else
                EXPECT_TRUE(r == 0 || r == kDefErrNotFound) << r;
            model.erase(text);
        } else if (op < 7) {
            Clock() += rng() % 7;
            for (auto it = model.begin(); it != model.end();)
                it = Clock() > it->second ? model.erase(it) : std::next(it);
        } else if (op < 8) {
            CompactTempBlocks();
        } else {
            bool want = model.count(text) && Clock() <= model[text];
            ASSERT_EQ(IsTempBlocked(text, 0, false, -1), want) << text << " step " << step;
            if (!want) model.erase(text);
        }
    }
    // The walk visits every live entry exactly once.
    std::map<std::string, int> seen;
    WalkTempBlocks(
        [](const char* a, uint32_t, int32_t, void* u) {
            (*static_cast<std::map<std::string, int>*>(u))[a]++;
            return 1;
        },
        &seen);
    for (auto it = model.begin(); it != model.end();) it = Clock() > it->second ? model.erase(it) : std::next(it);
    EXPECT_EQ(seen.size(), model.size());
    for (auto& [a, n] : seen) {
        EXPECT_EQ(n, 1) << a;
        EXPECT_TRUE(model.count(a)) << a;
    }
    EXPECT_EQ(CountBlockedIPs(), int32_t(model.size()));
}

TEST_F(StrikeTest, WalkRemovesAndKindRemoval) {
    for (int i = 0; i < 30; i++) {
        char t[32];
        std::snprintf(t, sizeof t, "192.0.2.%d", i);
        ASSERT_EQ(AddTempBlock(t, i % 2 ? kBlockAbuse : kBlockSMTP, 0), 0);
    }
    RemoveTempBlocksOfKind(kBlockAbuse);
    RemoveTempBlocksOfKind(kBlockListed);  // nothing
    EXPECT_EQ(CountBlockedIPs(), 15);
    for (int i = 0; i < 30; i++) {
        char t[32];
        std::snprintf(t, sizeof t, "192.0.2.%d", i);
        EXPECT_EQ(IsTempBlocked(t, 0, false, -1), i % 2 == 0) << t;
    }
    ResetBlockLists();
    EXPECT_EQ(CountBlockedIPs(), 0);
}

TEST(ReservedNames, OnlyTheWholeNameIgnoringCase) {
    for (const char* n : {"admin", "ADMIN", "Webmaster", "administrator", "postmaster", "root", "system", "su", "www"})
        EXPECT_TRUE(IsReservedLocalPart(n)) << n;
    for (const char* n : {"admins", "rooted", "", "r00t", "sux"}) EXPECT_FALSE(IsReservedLocalPart(n)) << n;
    EXPECT_FALSE(IsReservedLocalPart(nullptr));
}

// ---- the listener's filter and the black hole on loopback --------------------------------------

class BlackHoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        defence::Install();
        TCPConnInit(nullptr);
        echo::Timeout() = 30;
    }
    void TearDown() override {
        TCPConnEnd();
        defence::Remove();
    }
};

void StopSvc() { ASSERT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 20000)); }

// Runs a shell command on a thread while the kernel task yields; its exit status.
int RunOutside(const std::string& cmd) {
    std::atomic<int> rc{-1000};
    std::thread t([&] { rc = std::system(cmd.c_str()); });
    tk::WaitFor([&] { return rc != -1000; }, 60000);
    t.join();
    return rc;
}

TEST_F(BlackHoleTest, StruckOutPeerIsRefusedAndAPythonClientSeesNoService) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        std::string py = std::string("python3 -c \"import socket,sys; s=socket.create_connection(('127.0.0.1',") +
                         std::to_string(port) + ")); s.settimeout(10); d=s.recv(100); sys.exit(0 if d.startswith(b'+OK') else 3)\"";
        EXPECT_EQ(RunOutside(py), 0) << "served before the strikes";
        for (int i = 0; i < 3; i++) RegisterStrikeText("127.0.0.1");
        ASSERT_TRUE(IsTempBlocked("127.0.0.1", kBlockStrikes, false, -1));
        // Refused: the connection closes without the greeting.
        std::string refused = std::string("python3 -c \"import socket,sys; s=socket.create_connection(('127.0.0.1',") +
                              std::to_string(port) + ")); s.settimeout(10); d=s.recv(100); sys.exit(0 if d==b'' else 3)\"";
        EXPECT_EQ(RunOutside(refused), 0);
        InetSvcStats st{};
        InetSvcGetStats(&st);
        EXPECT_GE(st.refused, 1u);
        StopSvc();
    });
}

// A blocked client is told why in the service's words before the close, each attempt is logged,
// and the block ends when its time is up however often the client tried meanwhile.
TEST_F(BlackHoleTest, BlockedPeerIsToldWhyAndTheBlockEndsOnTime) {
    SetInetSvcRefusal(echo::kTag, [](const char* reason) { return "-ERR refused: " + std::string(reason) + "\r\n"; });
    static std::vector<std::string>* logged = nullptr;
    std::vector<std::string> lines;
    logged = &lines;
    InetSvcSetLogSink([](int, const char* line) { logged->push_back(line); });
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        ASSERT_EQ(AddTempBlock("127.0.0.1", kBlockStrikes, 300), 0);
        // What a client reads up to the server's close.
        auto session = [&]() {
            std::string got;
            int s = tk::ConnectTo("127.0.0.1", port);
            EXPECT_GE(s, 0);
            tk::WaitFor([&] {
                char buf[512];
                ssize_t n;
                while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
                return n == 0 || got.find("+OK echo ready") != std::string::npos;
            });
            close(s);
            return got;
        };
        const struct {
            uint32_t advance;
            const char* want;
        } steps[] = {
            {0, "-ERR refused: the address 127.0.0.1 is blocked for 300 more seconds after failed logins\r\n"},
            {200, "-ERR refused: the address 127.0.0.1 is blocked for 100 more seconds after failed logins\r\n"},
            {99, "-ERR refused: the address 127.0.0.1 is blocked for 1 more second after failed logins\r\n"},
            {2, "+OK echo ready\r\n"},  // not a second longer for the attempts
        };
        for (const auto& step : steps) {
            Clock() += step.advance;
            EXPECT_EQ(session(), step.want) << "after " << step.advance;
        }
        StopSvc();
    });
    InetSvcSetLogSink(nullptr);
    logged = nullptr;
    SetInetSvcRefusal(echo::kTag, nullptr);
    int refusals = 0;
    for (const std::string& l : lines)
        if (l.rfind("Connection from 127.0.0.1 for service 'ECHO' refused: the address 127.0.0.1 is blocked for ", 0) == 0)
            refusals++;
    EXPECT_EQ(refusals, 3);
}

TEST_F(BlackHoleTest, BlockedPeerOfASwitchedKindGetsTheGreetingAndTheTrickle) {
    Settings()[{80, 2480}] = 2;   // two connections
    Settings()[{80, 2481}] = 300;
    Settings()[{80, 2484}] = 1;   // kinds 1 and 5 go to the black hole
    ConfigureBlackHole();
    ASSERT_NE(GetBlackHole(), nullptr);
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        ASSERT_EQ(AddTempBlock("127.0.0.1", kBlockStrikes, 300), 0);
        int a = tk::ConnectTo("127.0.0.1", port);
        ASSERT_GE(a, 0);
        std::string got;
        ASSERT_TRUE(tk::WaitFor([&] {
            char buf[64];
            ssize_t n;
            while ((n = recv(a, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
            return got.size() >= 4;
        }));
        EXPECT_EQ(got, "200 ");
        EXPECT_EQ(GetBlackHole()->Count(), 1);
        // What the peer sends is read and dropped; each pass trickles one letter or digit.
        ASSERT_TRUE(tk::SendAll(a, std::string(50000, 'x')));
        for (int pass = 0; pass < 3; pass++) {
            Clock() += 30;
            GetBlackHole()->Service();
            ASSERT_TRUE(tk::WaitFor([&] {
                char buf[64];
                ssize_t n;
                while ((n = recv(a, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
                return got.size() >= size_t(5 + pass);
            }));
        }
        ASSERT_EQ(got.size(), 7u);
        for (size_t i = 4; i < got.size(); i++) EXPECT_TRUE(std::isalnum(uint8_t(got[i]))) << got;
        // A pass within 30 s of the last does nothing.
        GetBlackHole()->Service();
        // The report shows the peer with the seconds held and remaining.
        {
            defence::ConsoleCapture cap;
            ReportBlackHole();
            std::string out = cap.Stop();
            EXPECT_EQ(out.rfind("-- Blackholed connections list -- \nIP:Port, Seconds Held, Seconds Remaining\n127.0.0.1:", 0), 0u) << out;
            EXPECT_NE(out.find(", 90, 210\n-- End of Blackholed connections list -- \n\n"), std::string::npos) << out;
        }
        // Capacity 2: a third connection evicts the one held longest.
        int b = tk::ConnectTo("127.0.0.1", port);
        Clock() += 1;
        ASSERT_TRUE(tk::WaitFor([&] { return GetBlackHole()->Count() == 2; }));
        int c = tk::ConnectTo("127.0.0.1", port);
        ASSERT_TRUE(tk::WaitFor([&] {
            char buf[64];
            return recv(a, buf, sizeof buf, MSG_DONTWAIT) == 0 || errno == ECONNRESET;
        }));
        // The eviction yields while it closes the old connection; the new one is held after it.
        EXPECT_TRUE(tk::WaitFor([&] { return GetBlackHole()->Count() == 2; }));
        // A peer that closes is released by the next pass; after the hold time the rest go.
        close(b);
        Clock() += 30;
        GetBlackHole()->Service();
        EXPECT_TRUE(tk::WaitFor([&] { return GetBlackHole()->Count() == 1; }));
        Clock() += 301;
        GetBlackHole()->Service();
        EXPECT_EQ(GetBlackHole()->Count(), 0);
        close(a);
        close(c);
        StopSvc();
    });
}

// Each pass trickles one of the 62 letters and digits, and over many passes every one of them.
TEST_F(BlackHoleTest, TrickleDrawsFromExactlyTheLettersAndDigits) {
    tk::RunInKernel([&] {
        CTCPConn listener;
        ASSERT_EQ(listener.CreateListener(0, 0, "127.0.0.1"), 0);
        int s = tk::ConnectTo("127.0.0.1", listener.ListeningPort());
        CTCPConn* accepted = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (accepted = listener.Listen()) != nullptr; }));
        CBlackHole hole;
        ASSERT_EQ(hole.Hold(accepted, 0), 0);
        constexpr size_t kPasses = 3000;
        for (size_t pass = 0; pass < kPasses; pass++) {
            Clock() += 30;
            hole.Service();
        }
        std::string got;
        ASSERT_TRUE(tk::WaitFor([&] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
            return got.size() >= 4 + kPasses;
        }));
        ASSERT_EQ(got.size(), 4 + kPasses);
        EXPECT_EQ(got.substr(0, 4), "200 ");
        std::string seen;
        for (size_t i = 4; i < got.size(); i++) {
            if (seen.find(got[i]) == std::string::npos) seen += got[i];
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        hole.ReleaseAll();
        close(s);
    });
}

TEST_F(BlackHoleTest, HoldWithoutEndAndFlush) {
    tk::RunInKernel([&] {
        CTCPConn listener;
        ASSERT_EQ(listener.CreateListener(0, 0, "127.0.0.1"), 0);
        int s = tk::ConnectTo("127.0.0.1", listener.ListeningPort());
        CTCPConn* accepted = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (accepted = listener.Listen()) != nullptr; }));
        CBlackHole hole;  // no capacity set: 25 slots on first use
        ASSERT_EQ(hole.Hold(accepted, 0), 0);
        EXPECT_EQ(accepted, nullptr);
        EXPECT_EQ(hole.Capacity(), 25);
        uint32_t remaining = 0;
        hole.Walk(
            [](CTCPConn*, uint32_t, uint32_t r, void* u) {
                *static_cast<uint32_t*>(u) = r;
                return true;
            },
            &remaining);
        EXPECT_EQ(remaining, 4294967295u);
        Clock() += 100000;
        hole.Service();
        EXPECT_EQ(hole.Count(), 1);
        EXPECT_EQ(hole.ReleaseAddress("::"), 0);
        EXPECT_EQ(hole.ReleaseAddress("127.0.0.1"), 1);
        EXPECT_EQ(hole.Count(), 0);
        CTCPConn* none = nullptr;
        EXPECT_EQ(hole.Hold(none, 10), kDefErrBadAddress);
        close(s);
    });
    // Without a black hole the flush does nothing and the report says so.
    DestroyBlackHole();
    FlushBlackHole();
    defence::ConsoleCapture cap;
    ReportBlackHole();
    EXPECT_EQ(cap.Stop(), "-- Connection black hole is not activated --\n\n");
}

}  // namespace
