// Spare core-server connections against the core-server stand-in: a spare is made after a
// password login, carried by the connection rounds to the server's held challenge, taken by the
// next password login (which the server still checks), topped up, closed at its time, let go
// when the server closes it, replaced by a new connection when it died unnoticed, and closed on
// a configuration load, a shutdown and when spares are turned off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "inet_core_fixture.h"
#include "zp/zp_clock.h"

namespace {

std::vector<CICMGConnObject*> Spares() {
    std::vector<CICMGConnObject*> v;
    for (CICMGConnObject* c : InetClientPoolConnections())
        if (c->fSpare) v.push_back(c);
    return v;
}

// Runs the connection rounds (the gateway's main task does them) until done() holds; false when
// it still does not after a minute.
// The spares started so far, read from the client library's log. Far more than are ever kept
// means a storm of connects: the count then turns spares off, so that a login caught in one still
// returns and the test fails instead of hanging.
int gSpareStarts = 0;
constexpr int kSpareStorm = 100;
void CountSpareStarts(int, const char* format, ...) {
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (!strstr(line, "spare connection") || !strstr(line, " started")) return;
    if (++gSpareStarts == kSpareStorm) InetClientSetSpareConnections(0);
}

bool RoundsUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        PollConnections(3);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class SpareTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        InetClientSetSpareConnections(2);
    }
    void TearDown() override {
        InetClientSetSpareConnections(0);
        InetClientSetSpareSeconds(10);
        CoreFixture::TearDown();
    }
    // A first login (alice) and the spare it leaves behind, ready with its challenge held.
    CICMGConnObject* FirstLoginAndItsSpare(GatewaySession& s) {
        EXPECT_EQ(LoginAs(s, "alice", "Wonder1and"), 0);
        // The login's own task makes none; the next round makes one after a login that found none.
        EXPECT_EQ(InetClientSpareCount(), 0);
        EXPECT_TRUE(RoundsUntil([] { return InetClientSparesReady() == 1; }));
        EXPECT_EQ(InetClientSpareCount(), 1);
        std::vector<CICMGConnObject*> spares = Spares();
        return spares.size() == 1 ? spares[0] : nullptr;
    }
    bool ServerWaiting(int n) {
        return RoundsUntil([&] { return server->WaitingForLogin() == n; });
    }
    // The core server stops (closing every connection) and listens again on its port.
    void RestartServer() {
        const uint16_t port = server->Port();
        server->Stop();
        server.reset();
        server = std::make_unique<CoreServer>(&store, cfg);
        std::string err;
        ASSERT_TRUE(server->Listen("127.0.0.1", port, &err)) << err;
        server->Start();
    }
};

}  // namespace

TEST_F(SpareTest, TheNextLoginTakesTheHeldSpareAndTheSparesAreToppedUp) {
    GatewaySession first, second;
    CICMGConnObject* spare = FirstLoginAndItsSpare(first);
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(spare->fState, kConnAuthentication);
    EXPECT_TRUE(spare->fChallengeHeld);
    EXPECT_EQ(spare->fLogins, 0);
    EXPECT_TRUE(ServerWaiting(1));  // the server counts it as a connection without a login
    // The first login goes; the spare stays as it is.
    first.Logout(1, -1);
    ASSERT_TRUE(RoundsUntil([] { return InetClientPoolConnections().size() == 1; }));
    EXPECT_TRUE(spare->fChallengeHeld);

    ASSERT_EQ(LoginAs(second, "bob", "Builder42"), 0);
    EXPECT_EQ(second.Connection(), spare);
    EXPECT_FALSE(spare->fSpare);
    EXPECT_EQ(spare->fState, kConnLoggedIn);
    EXPECT_EQ(spare->fLogins, 1);
    EXPECT_EQ(second.GetUserCID(), 1002);
    // A login that took a spare tops them up to the number kept, in the rounds; one that took a
    // ready spare keeps no more than before.
    EXPECT_EQ(InetClientSpareCount(), 0);
    EXPECT_TRUE(RoundsUntil([] { return InetClientSparesReady() == 2; }));
    EXPECT_EQ(InetClientSpareCount(), 2);
    EXPECT_EQ(InetClientSparesKept(), 2);
    EXPECT_TRUE(ServerWaiting(2));
    // Spares are never found as somebody's pooled login.
    InetLoginInfo none;
    none.service = 16;
    none.user = "";
    for (CICMGConnObject* c : Spares()) EXPECT_FALSE(InetClientPoolMatch(&none, c));
}

TEST_F(SpareTest, AWrongPasswordOnASpareIsRefusedAsOnANewConnection) {
    // The refusal of a new connection, with spares off.
    InetClientSetSpareConnections(0);
    GatewaySession plain;
    const ZPErr refused = LoginAs(plain, "bob", "wrong");
    ASSERT_NE(refused, 0);
    EXPECT_EQ(plain.Connection(), nullptr);
    InetClientSetSpareConnections(2);

    GatewaySession first, second, third;
    CICMGConnObject* spare = FirstLoginAndItsSpare(first);
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(LoginAs(second, "bob", "wrong"), refused);
    EXPECT_EQ(second.Connection(), nullptr);
    const std::vector<CICMGConnObject*> left = Spares();
    EXPECT_TRUE(std::find(left.begin(), left.end(), spare) == left.end());
    InetLoginInfo wrong;
    wrong.service = 16;
    wrong.user = "bob";
    wrong.password = "wrong";
    EXPECT_EQ(InetClientPoolFind(&wrong), nullptr);
    // The right password still logs in (on the next spare).
    ASSERT_TRUE(RoundsUntil([] { return InetClientSparesReady() >= 1; }));
    EXPECT_EQ(LoginAs(third, "bob", "Builder42"), 0);
    EXPECT_EQ(third.GetUserCID(), 1002);
}

TEST_F(SpareTest, ASpareNoLoginTookClosesAtItsTime) {
    InetClientSetSpareSeconds(2);
    GatewaySession first;
    CICMGConnObject* spare = FirstLoginAndItsSpare(first);
    ASSERT_NE(spare, nullptr);
    EXPECT_TRUE(ServerWaiting(1));
    // The quiet round's sleep ends by the spare's time.
    EXPECT_LE(spare->MillisUntilDue(), 2100u);
    EXPECT_LE(ConnectionsNextDueMillis(), 2100u);
    EXPECT_TRUE(RoundsUntil([&] { return !IsValidConnObject(spare); }));
    EXPECT_EQ(InetClientSpareCount(), 0);
    EXPECT_TRUE(ServerWaiting(0));
    // No spare is made again without a login.
    PollConnections(3);
    EXPECT_EQ(InetClientSpareCount(), 0);
}

TEST_F(SpareTest, SparesCloseOnReloadShutdownAndWhenTurnedOff) {
    const std::string document = scratch.path() + "/zaruvevu.mg";
    struct Case {
        const char* what;
        std::function<void()> drop;
    } cases[] = {
        {"configuration load", [&] { ASSERT_EQ(InetClientInit(20, document.c_str(), 32, nullptr, true), 0); }},
        {"shutdown", [] { InetClientShutdownService(0); }},
        {"turned off", [] { InetClientSetSpareConnections(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InetClientSetSpareConnections(2);
        GatewaySession first;
        CICMGConnObject* spare = FirstLoginAndItsSpare(first);
        ASSERT_NE(spare, nullptr);
        ASSERT_TRUE(ServerWaiting(1));
        c.drop();
        EXPECT_EQ(InetClientSpareCount(), 0);
        EXPECT_TRUE(RoundsUntil([&] { return !IsValidConnObject(spare); }));
        EXPECT_TRUE(ServerWaiting(0));
        first.Logout(1, -1);
        ASSERT_TRUE(RoundsUntil([] { return InetClientPoolConnections().empty(); }));
    }
}

TEST_F(SpareTest, ASpareTheServerClosedIsLetGoAndTheNextLoginMakesANewOne) {
    GatewaySession first, second;
    CICMGConnObject* spare = FirstLoginAndItsSpare(first);
    ASSERT_NE(spare, nullptr);
    ASSERT_NO_FATAL_FAILURE(RestartServer());
    // The round that reads the end of its stream lets the spare go.
    EXPECT_TRUE(RoundsUntil([&] { return !IsValidConnObject(spare); }));
    EXPECT_EQ(InetClientSpareCount(), 0);
    ASSERT_EQ(LoginAs(second, "bob", "Builder42"), 0);
    EXPECT_EQ(second.GetUserCID(), 1002);
    EXPECT_TRUE(RoundsUntil([] { return InetClientSparesReady() == 1; }));
    EXPECT_EQ(InetClientSpareCount(), 1);
}

TEST_F(SpareTest, ALoginOnASpareThatDiedUnnoticedIsMadeOnANewConnection) {
    GatewaySession first, second;
    CICMGConnObject* spare = FirstLoginAndItsSpare(first);
    ASSERT_NE(spare, nullptr);
    ASSERT_NO_FATAL_FAILURE(RestartServer());
    // No round ran: the spare still looks ready when the login takes it.
    ASSERT_TRUE(IsValidConnObject(spare));
    ASSERT_TRUE(spare->fChallengeHeld);
    ASSERT_EQ(LoginAs(second, "bob", "Builder42"), 0);
    ASSERT_NE(second.Connection(), nullptr);
    EXPECT_NE(second.Connection(), spare);
    EXPECT_EQ(second.Connection()->fState, kConnLoggedIn);
    EXPECT_EQ(second.GetUserCID(), 1002);
    // The dead spare is let go (the rounds may meanwhile make new spares, even at its address):
    // every connection left but the sessions' is a spare.
    EXPECT_TRUE(RoundsUntil([&] {
        for (CICMGConnObject* c : InetClientPoolConnections())
            if (c != first.Connection() && c != second.Connection() && !c->fSpare) return false;
        return true;
    }));
    // And a wrong password on a dead spare is still refused, by the new connection's server.
    GatewaySession third;
    ASSERT_TRUE(RoundsUntil([] { return InetClientSparesReady() >= 1; }));
    ASSERT_NO_FATAL_FAILURE(RestartServer());
    EXPECT_EQ(LoginAs(third, "bob", "wrong"), 1035);
    EXPECT_EQ(third.Connection(), nullptr);
}

TEST_F(SpareTest, ALoginWhileTheServerIsAwayEndsAtOnceAndStartsNoStormOfSpares) {
    const std::string document = scratch.path() + "/zaruvevu.mg";
    ASSERT_EQ(InetClientInit(20, document.c_str(), 32, CountSpareStarts, true), 0);
    GatewaySession first;
    CICMGConnObject* spare = FirstLoginAndItsSpare(first);
    ASSERT_NE(spare, nullptr);
    // The server goes and stays away: its connections close, its port refuses.
    const uint16_t port = server->Port();
    server->Stop();
    server.reset();
    // No round ran: the dead spare still looks ready when the logins take it. Each hears at once
    // that the server cannot be reached (the spare's loss is not taken for a refused login), and
    // tops the spares up with a connect that is refused at once, not with one after another.
    ASSERT_TRUE(spare->fChallengeHeld);
    InetClientSetReplyTimeout(30);
    for (const char* user : {"bob", "carol"}) {
        SCOPED_TRACE(user);
        gSpareStarts = 0;
        GatewaySession s;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(LoginAs(s, user, "any"), kMGPErrUnreachable);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(s.Connection(), nullptr);
        EXPECT_LE(gSpareStarts, 2 * InetClientSpareConnections());
        EXPECT_GT(InetClientSpareConnections(), 0) << "a storm of " << kSpareStorm << " spares";
    }
    EXPECT_TRUE(RoundsUntil([] { return InetClientSpareCount() == 0; }));
    // Back on its port, the server takes logins again, and spares are made once more.
    server = std::make_unique<CoreServer>(&store, cfg);
    std::string err;
    ASSERT_TRUE(server->Listen("127.0.0.1", port, &err)) << err;
    server->Start();
    GatewaySession again;
    ASSERT_EQ(LoginAs(again, "bob", "Builder42"), 0);
    EXPECT_EQ(again.GetUserCID(), 1002);
    EXPECT_TRUE(RoundsUntil([] { return InetClientSparesReady() >= 1; }));
}

TEST_F(SpareTest, LoginsOtherThanByPasswordLeaveTheSparesAlone) {
    GatewaySession first, ticket;
    CICMGConnObject* spare = FirstLoginAndItsSpare(first);
    ASSERT_NE(spare, nullptr);
    std::string answer = ControlLine(control, "ticket demo");
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const std::string key = answer.substr(3);
    InetLoginInfo r;
    r.service = 16;
    r.credential = key.c_str();
    ASSERT_EQ(ticket.ConnectPooled(&r), 0);
    EXPECT_NE(ticket.Connection(), spare);
    EXPECT_TRUE(spare->fSpare);
    EXPECT_EQ(InetClientSpareCount(), 1);
}

TEST_F(SpareTest, TheSparesKeptGrowWhileLoginsOutrunThemAndShrinkAsTheyGoUntaken) {
    InetClientSetSpareConnections(1);
    GatewaySession first;
    ASSERT_NE(FirstLoginAndItsSpare(first), nullptr);
    first.Logout(1, -1);
    // A login as LDAP makes it: its connection goes with its unbind, so the next login takes a
    // spare again rather than finding this one.
    auto login = [] {
        GatewaySession s;
        const ZPErr rc = LoginAs(s, "bob", "Builder42");
        EXPECT_EQ(s.GetUserCID(), 1002);
        s.Logout(1, -1);
        return rc;
    };
    struct Step {
        int32_t readyTaken;   // logins that take a spare holding its challenge
        int32_t onItsWay;     // then logins that take one a round has only just started
        int32_t keptAfter;
    } steps[] = {{1, 1, 2}, {2, 2, 4}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.keptAfter);
        ASSERT_TRUE(RoundsUntil([&] { return InetClientSparesReady() == step.readyTaken; }));
        for (int32_t i = 0; i < step.readyTaken; i++) ASSERT_EQ(login(), 0);
        // Logins that find their spares ready keep no more than before.
        EXPECT_EQ(InetClientSparesKept(), step.readyTaken);
        EXPECT_EQ(InetClientSpareCount(), 0);
        PollConnections(3);  // the round starts the spares the logins asked for
        ASSERT_EQ(InetClientSpareCount(), step.onItsWay);
        ASSERT_EQ(InetClientSparesReady(), 0);
        if (step.keptAfter == 4) InetClientSetSpareSeconds(3);  // the last ones go untaken
        for (int32_t i = 0; i < step.onItsWay; i++) ASSERT_EQ(login(), 0);
        EXPECT_EQ(InetClientSparesKept(), step.keptAfter);
    }
    EXPECT_TRUE(RoundsUntil([] { return InetClientSparesReady() == 4; }));
    // Untaken, they close at their time; each that goes lowers the number kept, down to the
    // number set, and no new spare is made without a login.
    EXPECT_TRUE(RoundsUntil([] { return InetClientSpareCount() == 0; }));
    EXPECT_EQ(InetClientSparesKept(), 1);
    PollConnections(3);
    EXPECT_EQ(InetClientSpareCount(), 0);
    ASSERT_TRUE(RoundsUntil([] { return InetClientPoolConnections().empty(); }));
}
