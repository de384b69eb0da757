// The registry of finished outbound HTTP clients over time: registration and its ids, locks that
// outlive a time to live, releases with and without a restart, purges, evictions at the maximum,
// and the registry a session's pooled connection keeps, reached through the installed hooks. The
// clock is the test's own, moved by the rows.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clients/http_client.h"
#include "clients/http_client_hooks.h"
#include "clients/http_client_registry.h"
#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "inetcli/inet_client.h"

namespace {

int64_t gNow = 0;
int64_t TestClock() { return gNow; }

class HTTPRegistry : public testing::Test {
  protected:
    void SetUp() override {
        gNow = 1000000000;
        HTTPClientRegistry::SetClock(TestClock);
    }
    void TearDown() override { HTTPClientRegistry::SetClock(nullptr); }
};

// One step of a row: an operation on named clients and what it answers.
struct Step {
    enum Op { reg, lock, release, releaseRestart, advance, purge, evict, count, remaining, has, remove } op;
    const char* client;  // a name; advance: unused
    int64_t arg;         // reg: ttl; advance: seconds; evict: n
    int64_t expect;      // reg: 1 an id, 0 refused, 2 the same id as before; others: the answer
};

TEST_F(HTTPRegistry, OperationsOverTime) {
    using S = Step;
    const struct Row {
        const char* name;
        int32_t maximum;
        std::vector<Step> steps;
    } rows[] = {
        {"registered twice: the same id, its time to live started again",
         0, {{S::reg, "a", 10, 1}, {S::advance, nullptr, 8, 0}, {S::reg, "a", 10, 2}, {S::count, nullptr, 0, 1},
             {S::remaining, "a", 0, 10}, {S::advance, nullptr, 9, 0}, {S::purge, nullptr, 0, 1}, {S::has, "a", 0, 1}}},
        {"an expired entry goes at the next purge", 0,
         {{S::reg, "a", 5, 1}, {S::reg, "b", 50, 1}, {S::advance, nullptr, 6, 0}, {S::remaining, "a", 0, 0},
          {S::purge, nullptr, 0, 1}, {S::has, "a", 0, 0}, {S::has, "b", 0, 1}, {S::remaining, "b", 0, 44}}},
        {"a locked entry outlives its time until it is released", 0,
         {{S::reg, "a", 5, 1}, {S::lock, "a", 0, 1}, {S::advance, nullptr, 10, 0}, {S::purge, nullptr, 0, 1},
          {S::has, "a", 0, 1}, {S::remove, "a", 0, 0}, {S::release, "a", 0, 1}, {S::has, "a", 0, 0}, {S::count, nullptr, 0, 0}}},
        {"a release with restart keeps an expired entry for another time to live", 0,
         {{S::reg, "a", 5, 1}, {S::lock, "a", 0, 1}, {S::advance, nullptr, 6, 0}, {S::releaseRestart, "a", 0, 1},
          {S::remaining, "a", 0, 5}, {S::purge, nullptr, 0, 1}, {S::has, "a", 0, 1}}},
        {"two locks need two releases", 0,
         {{S::reg, "a", 1, 1}, {S::lock, "a", 0, 1}, {S::lock, "a", 0, 1}, {S::advance, nullptr, 2, 0},
          {S::release, "a", 0, 1}, {S::has, "a", 0, 1}, {S::release, "a", 0, 1}, {S::has, "a", 0, 0}}},
        {"a time to live of 0 never expires", 0,
         {{S::reg, "a", 0, 1}, {S::advance, nullptr, 1000000, 0}, {S::purge, nullptr, 0, 1}, {S::remaining, "a", 0, UINT32_MAX}}},
        {"at the maximum the entry with the least time left makes room", 2,
         {{S::reg, "a", 100, 1}, {S::reg, "b", 20, 1}, {S::reg, "c", 50, 1}, {S::has, "b", 0, 0}, {S::has, "a", 0, 1},
          {S::count, nullptr, 0, 2}}},
        {"among equal times the one started first", 2,
         {{S::reg, "a", 30, 1}, {S::reg, "b", 30, 1}, {S::reg, "c", 30, 1}, {S::has, "a", 0, 0}, {S::has, "b", 0, 1}}},
        {"an expired entry makes room before a live one", 2,
         {{S::reg, "a", 100, 1}, {S::reg, "b", 5, 1}, {S::advance, nullptr, 6, 0}, {S::reg, "c", 10, 1}, {S::has, "a", 0, 1},
          {S::has, "b", 0, 0}}},
        {"all locked at the maximum: refused", 2,
         {{S::reg, "a", 10, 1}, {S::reg, "b", 10, 1}, {S::lock, "a", 0, 1}, {S::lock, "b", 0, 1}, {S::reg, "c", 10, 0},
          {S::count, nullptr, 0, 2}}},
        {"eviction of more than there are", 0,
         {{S::reg, "a", 10, 1}, {S::reg, "b", 10, 1}, {S::lock, "b", 0, 1}, {S::evict, nullptr, 2, 0}, {S::has, "a", 0, 0},
          {S::has, "b", 0, 1}}},
        {"ids never given and clients never registered", 0,
         {{S::lock, "ghost", 0, 0}, {S::release, "ghost", 0, 0}, {S::remaining, "ghost", 0, 0}, {S::remove, "ghost", 0, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        gNow = 1000000000;
        HTTPClientRegistry reg(row.maximum);
        std::map<std::string, CHTTPClient*> clients;  // as registered (the registry owns them)
        std::map<std::string, uint32_t> ids;
        int n = 0;
        for (const Step& s : row.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            std::string name = s.client ? s.client : "";
            uint32_t id = ids.count(name) ? ids[name] : 0x5EEDu;
            switch (s.op) {
                case S::reg: {
                    CHTTPClient* c = clients.count(name) ? clients[name] : new CHTTPClient;
                    CHTTPClient* given = c;
                    uint32_t got = reg.Register(given, int32_t(s.arg));
                    if (s.expect == 0) {
                        EXPECT_EQ(got, 0u);
                        EXPECT_EQ(given, c);  // the caller keeps it
                        if (!clients.count(name)) delete c;
                        break;
                    }
                    EXPECT_NE(got, 0u);
                    EXPECT_EQ(given, nullptr);
                    if (s.expect == 2) EXPECT_EQ(got, ids[name]);
                    clients[name] = c;
                    ids[name] = got;
                    break;
                }
                case S::lock: EXPECT_EQ(reg.Lock(id) != nullptr, s.expect == 1); break;
                case S::release:
                case S::releaseRestart: {
                    CHTTPClient* c = clients.count(name) ? clients[name] : reinterpret_cast<CHTTPClient*>(0x10);
                    EXPECT_EQ(reg.Release(c, s.op == S::releaseRestart), s.expect == 1);
                    break;
                }
                case S::advance: gNow += s.arg * 1000000; break;
                case S::purge: EXPECT_EQ(reg.Purge(), s.expect == 1); break;
                case S::evict: EXPECT_EQ(reg.EvictOldest(int32_t(s.arg)), s.expect == 1); break;
                case S::count: EXPECT_EQ(reg.GetCount(), s.expect); break;
                case S::remaining: EXPECT_EQ(int64_t(reg.GetRemainingSeconds(id)), s.expect); break;
                case S::has: {
                    bool found = false;
                    for (int32_t i = 0; const HTTPClientRegistryEntry* e = reg.EntryAt(i); i++) found |= e->id == id;
                    EXPECT_EQ(found, s.expect == 1);
                    break;
                }
                case S::remove: EXPECT_EQ(reg.Remove(id), s.expect == 1); break;
            }
        }
    }
}

TEST_F(HTTPRegistry, IdsAreNeverZeroNeverSharedAndTheArrayGrowsPastTen) {
    HTTPClientRegistry reg;
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; i++) {
        CHTTPClient* c = new CHTTPClient;
        uint32_t id = reg.Register(c, 60);
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(seen.insert(id).second);
        if (i == 10) EXPECT_GT(reg.GetCapacity(), 10);  // the eleventh grew the array
    }
    EXPECT_EQ(reg.GetCount(), 1000);
}

TEST_F(HTTPRegistry, ASessionAskedFor100000ClientsKeepsItsMaximum) {
    auto* conn = new CICMGConnObject(-1);
    struct Session : CInetClient {
        Session() : CInetClient(nullptr, 0) {}
        ZPErr Idle() override { return 0; }
    } session;
    session.SetConnection(conn);
    InstallHTTPClientHooks();
    EXPECT_EQ(SessionHTTPClientRegistry(&session, false), nullptr);
    uint32_t last = 0;
    for (int i = 0; i < 100000; i++) {
        CHTTPClient* c = new CHTTPClient;
        last = HTTPClientRegister(&session, &c, 300);
        ASSERT_NE(last, 0u);
        ASSERT_EQ(c, nullptr);
    }
    HTTPClientRegistry* reg = SessionHTTPClientRegistry(&session, false);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->GetCount(), kSessionHTTPClientMax);
    // The pages reach the last one through the hooks, and nothing by an id never given.
    CHTTPClient* c = HTTPClientLock(&session, last);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(HTTPClientRemainingSeconds(&session, last), 300u);
    EXPECT_EQ(HTTPClientLock(&session, last ^ 0x80000000u), nullptr);
    EXPECT_TRUE(HTTPClientRelease(&session, &c, false));
    EXPECT_EQ(c, nullptr);
    CHTTPClient* stranger = new CHTTPClient;
    EXPECT_FALSE(HTTPClientRelease(&session, &stranger, false));
    delete stranger;
    SetHTTPClientHooks(HTTPClientHooks());
    delete conn;  // the registry and its clients go with the connection
}

// A web login's session data and the registry of its outbound clients hang at the same pooled
// connection; each is read back as itself, and the session's key still finds its login.
TEST_F(HTTPRegistry, ASessionsDataAndItsClientsShareOneConnectionApart) {
    HTTPClearWebSessions();
    auto* conn = new CICMGConnObject(-1);
    conn->fState = kConnLoggedIn;
    CICHTTP web;
    web.stream.reset(new CHTTPMemStream(""));
    snprintf(web.peerAddress, sizeof web.peerAddress, "127.0.0.1");
    web.SetConnection(conn);
    HTTPSessionData* data = web.MakeSessionData("demo.example", "demo", "demo-pass", "", "", "");
    ASSERT_NE(data, nullptr);
    const uint64_t key = data->primaryKey.key;
    HTTPClientRegistry* reg = SessionHTTPClientRegistry(&web, true);
    ASSERT_NE(reg, nullptr);
    EXPECT_NE(static_cast<void*>(reg), static_cast<void*>(data));
    CHTTPClient* c = new CHTTPClient;
    uint32_t id = reg->Register(c, 300);
    ASSERT_NE(id, 0u);
    // Each of the two reads its own record, whichever was attached first.
    EXPECT_EQ(HTTPConnSessionData(conn), data);
    EXPECT_EQ(SessionHTTPClientRegistry(&web, false), reg);
    EXPECT_EQ(reg->GetCount(), 1);
    EXPECT_EQ(HTTPConnSessionData(conn)->primaryKey.key, key);
    EXPECT_STREQ(HTTPConnSessionData(conn)->userID, "demo");
    EXPECT_TRUE(web.FindSessionKey("demo.example", 0, uint32_t(key >> 32), uint32_t(key), false, nullptr, 0));
    // An id the registry never gave finds nothing, and the session data is untouched by the look.
    EXPECT_EQ(reg->Lock(1), nullptr);
    EXPECT_EQ(HTTPConnSessionData(conn)->primaryKey.key, key);
    web.SetConnection(nullptr);
    delete conn;  // both records go with the connection
    HTTPClearWebSessions();
}

}  // namespace
