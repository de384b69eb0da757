// Web sessions: login-in-progress keys and their age, the session record on a pooled connection
// with its key, the lookups by key (host, client id, address binding), tickets and their slots,
// the public connection, and the release of all of it with the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/auth/web_sessions.h"
#include "inetcli/inet_client.h"

namespace {

uint64_t gTicks = 1000000;
uint64_t Ticks() { return gTicks; }
uint32_t gSeconds = 3000000000u;
uint32_t Seconds() { return gSeconds; }

// A logged-in pooled connection that the test owns.
CICMGConnObject* NewConn() {
    auto* c = new CICMGConnObject(-1);
    c->fState = kConnLoggedIn;
    return c;
}

// The module's tables and clock as a test leaves them: empty, the real clock.
class WebSessionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HTTPClearWebSessions();
        HTTPSetWebSessionClock(Seconds);
        s.stream.reset(new CHTTPMemStream(""));
        snprintf(s.peerAddress, sizeof s.peerAddress, "192.0.2.7");
    }
    void TearDown() override {
        s.SetConnection(nullptr);
        for (CICMGConnObject* c : conns) delete c;
        HTTPSetWebSessionClock(nullptr);
        HTTPClearWebSessions();
    }
    CICMGConnObject* Conn() {
        conns.push_back(NewConn());
        return conns.back();
    }
    void Drop(CICMGConnObject* c) {
        if (s.Connection() == c) s.SetConnection(nullptr);
        conns.erase(std::find(conns.begin(), conns.end(), c));
        delete c;
    }
    // A login of user on a new connection; its key.
    uint64_t Login(const char* host, const char* user, const char* pass, const char* loginKey = "") {
        s.SetConnection(Conn());
        HTTPSessionData* d = s.MakeSessionData(host, user, pass, loginKey, "", "");
        EXPECT_NE(d, nullptr);
        return d ? d->primaryKey.key : 0;
    }
    CICHTTP s;
    std::vector<CICMGConnObject*> conns;
};

TEST(HTTPLoggingIn, KeysAgeOutAfterThreeHundredSeconds) {
    gTicks = 1000000;
    CLoggingIn table(Ticks);
    struct Case {
        uint64_t age;
        bool valid;
    } cases[] = {{0, true}, {60, true}, {17999, true}, {18000, false}, {90000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        gTicks = 1000000;
        char key[128];
        ASSERT_TRUE(table.Add(key, sizeof key));
        EXPECT_EQ(strlen(key), 19u);
        gTicks += c.age;
        EXPECT_EQ(table.Check(key), c.valid);
        EXPECT_EQ(table.Check(key), c.valid);  // a check does not use the key up, and an old one is gone
        size_t before = table.Count();
        table.Remove(key);
        EXPECT_EQ(table.Count(), c.valid ? before - 1 : before);
    }
    EXPECT_EQ(table.Count(), 0u);
}

TEST(HTTPLoggingIn, TextsThatWereNeverMadeOrDoNotParse) {
    gTicks = 5000;
    CLoggingIn table(Ticks);
    char key[128];
    ASSERT_TRUE(table.Add(key, sizeof key));
    uint64_t parsed = 0;
    ASSERT_TRUE(ParseLoginKey(key, &parsed));
    EXPECT_EQ(uint32_t(parsed), 5000u);  // the tick is the second number
    char other[32];
    snprintf(other, sizeof other, "[%08x-%08x]", unsigned(parsed >> 32) ^ 1u, 5000u);
    const char* refused[] = {other, "[1-2]", "", "[", "[12345678]", "[123456789-1]", "[+1-2]", "[0x1-2]",
                             "[1-2]x", " [1-2]", "[1 -2]", "[g-1]"};
    for (const char* t : refused) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(table.Check(t));
    }
    EXPECT_TRUE(table.Check(key));
    // A buffer that cannot hold a key gets none, and no key is made.
    char small[11];
    EXPECT_FALSE(table.Add(small, sizeof small));
    EXPECT_EQ(table.Count(), 1u);
    // Old keys go by the purge, at most once in five minutes, even when nobody checks them.
    gTicks += 18000;
    ASSERT_TRUE(table.Add(key, sizeof key));
    EXPECT_EQ(table.Count(), 1u);
}

// The table is bounded whoever asks: past its cap the oldest key goes, past an address's limit
// that address's oldest; the other addresses' keys stay valid.
TEST(HTTPLoggingIn, CapAndAddressLimitDropTheOldestKey) {
    gTicks = 40000;
    CLoggingIn table(Ticks);
    EXPECT_EQ(table.Cap(), 10000u);
    EXPECT_EQ(table.PerAddress(), 100u);
    table.SetLimits(6, 3);
    struct Made {
        std::string key;
        const char* address;
    };
    std::vector<Made> made;
    auto add = [&](const char* address) {
        char key[32];
        EXPECT_TRUE(table.Add(key, sizeof key, address));
        made.push_back({key, address});
    };
    // Five from one address: its first two go, the table holds its limit of three.
    for (int i = 0; i < 5; i++) add("192.0.2.1");
    EXPECT_EQ(table.Count(), 3u);
    EXPECT_EQ(table.CountFor("192.0.2.1"), 3u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(table.Check(made[i].key.c_str()), i >= 2) << i;
    // Other addresses fill the table to its cap; one more key pushes out the table's oldest,
    // which is the first address's third key, not a newer one of another address.
    add("192.0.2.2");
    add("192.0.2.2");
    add("");  // no address: counted against the cap only
    EXPECT_EQ(table.Count(), 6u);
    add("192.0.2.3");
    EXPECT_EQ(table.Count(), 6u);
    EXPECT_FALSE(table.Check(made[2].key.c_str()));
    for (size_t i = 3; i < made.size(); i++) EXPECT_TRUE(table.Check(made[i].key.c_str())) << i;
    EXPECT_EQ(table.CountFor("192.0.2.1"), 2u);
    // Removing and expiring keep the books: the address's count follows.
    table.Remove(made[3].key.c_str());
    EXPECT_EQ(table.CountFor("192.0.2.1"), 1u);
    gTicks += 18000;
    EXPECT_FALSE(table.Check(made[4].key.c_str()));
    EXPECT_EQ(table.CountFor("192.0.2.1"), 0u);
    // A lowered cap takes effect at the next key.
    table.SetLimits(2, 0);
    for (int i = 0; i < 3; i++) add(i ? "192.0.2.9" : "192.0.2.8");
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_FALSE(table.Check(made[made.size() - 3].key.c_str()));
    EXPECT_EQ(table.PerAddress(), 3u);
}

// Many requests for keys from one address never grow the table past the address's limit, and
// many addresses never past the cap.
TEST(HTTPLoggingIn, ManyRequestsStayWithinTheBounds) {
    gTicks = 90000;
    CLoggingIn table(Ticks);
    table.SetLimits(500, 50);
    char key[32];
    for (int i = 0; i < 20000; i++) {
        ASSERT_TRUE(table.Add(key, sizeof key, "198.51.100.1"));
        ASSERT_LE(table.Count(), 50u);
    }
    EXPECT_TRUE(table.Check(key));  // the newest is kept
    for (int i = 0; i < 20000; i++) {
        char address[32];
        snprintf(address, sizeof address, "10.0.%d.%d", i / 250, i % 250);
        ASSERT_TRUE(table.Add(key, sizeof key, address));
        ASSERT_LE(table.Count(), 500u);
    }
    EXPECT_EQ(table.Count(), 500u);
    EXPECT_TRUE(table.Check(key));
}

// Keys made within one tick differ in their random half only: 200,000 of them draw some 5 halves
// that keys of the table hold (each was refused before), and each such key is drawn again.
TEST(HTTPLoggingIn, AKeyWhoseRandomHalfIsTakenIsDrawnAgain) {
    gTicks = 90000;
    CLoggingIn table(Ticks);
    table.SetLimits(1 << 20, 1 << 20);
    char key[32];
    for (int i = 0; i < 200000; i++) ASSERT_TRUE(table.Add(key, sizeof key, nullptr)) << "key " << i;
    EXPECT_EQ(table.Count(), 200000u);
    EXPECT_TRUE(table.Check(key));
}

TEST(HTTPSessionKeyText, SixteenHexadecimalDigits) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t key;
    } cases[] = {
        {"00AB00CD12345678", true, 0x00AB00CD12345678ull},
        {"00ab00cd12345678", true, 0x00AB00CD12345678ull},
        {"FFFFFFFFFFFFFFFF", true, ~0ull},
        {"0000000000000000", false, 0},  // no key
        {"00000000", false, 0},
        {"00AB00CD1234567", false, 0},
        {"00AB00CD123456789", false, 0},
        {"00AB00CD1234567G", false, 0},
        {"+0AB00CD12345678", false, 0},
        {" 0AB00CD12345678", false, 0},
        {"00AB00CD 2345678", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t key = 7;
        EXPECT_EQ(ParseSessionKeyText(c.text, &key), c.ok);
        if (c.ok) {
            EXPECT_EQ(key, c.key);
        }
    }
    EXPECT_FALSE(ParseSessionKeyText(nullptr, nullptr));
}

TEST(HTTPLoggingIn, KeysDoNotRepeat) {
    CLoggingIn table(Ticks);
    gTicks = 77;
    std::set<std::string> seen;
    for (int i = 0; i < 2000; i++) {
        char key[32];
        ASSERT_TRUE(table.Add(key, sizeof key));
        seen.insert(key);
    }
    // All made in the same tick: only their random halves tell them apart.
    EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(WebSessionsTest, AKeyFindsItsSessionAndTakesItsCredentials) {
    uint64_t key = Login("demo.example", "demo", "demo-pass");
    ASSERT_NE(key, 0u);
    EXPECT_EQ(HTTPSessionKeyCount(), 1u);
    CICMGConnObject* conn = s.Connection();
    // Another request, on another session object, presents the key.
    CICHTTP other;
    snprintf(other.peerAddress, sizeof other.peerAddress, "192.0.2.7");
    char hex[64] = "junk";
    ASSERT_TRUE(other.FindSessionKey("Demo.Example", 0, uint32_t(key >> 32), uint32_t(key), true, hex, sizeof hex));
    EXPECT_STREQ(hex, "");  // the connection holds no secret of field 7023
    EXPECT_STREQ(other.userID, "demo");
    EXPECT_STREQ(other.password, "demo-pass");
    EXPECT_EQ(other.keyConnection, conn);
    struct Case {
        const char* name;
        const char* host;
        int32_t clientID;
        uint64_t key;
    } misses[] = {
        {"other host", "files.demo.example", 0, key},
        {"client id of another user", nullptr, 42, key},
        {"a key never made", nullptr, 0, key ^ 0x10000},
        {"zero", nullptr, 0, 0},
    };
    for (const Case& c : misses) {
        SCOPED_TRACE(c.name);
        CICHTTP probe;
        snprintf(probe.peerAddress, sizeof probe.peerAddress, "192.0.2.7");
        EXPECT_FALSE(probe.FindSessionKey(c.host, c.clientID, uint32_t(c.key >> 32), uint32_t(c.key), true, nullptr, 0));
        EXPECT_STREQ(probe.userID, "");
        EXPECT_EQ(probe.keyConnection, nullptr);
    }
    // The key goes with its connection.
    Drop(conn);
    EXPECT_EQ(HTTPSessionKeyCount(), 0u);
    EXPECT_FALSE(other.FindSessionKey(nullptr, 0, uint32_t(key >> 32), uint32_t(key), false, nullptr, 0));
}

// A login that the core server ended (or that failed) carries no session any more, even while
// its connection waits for the pool to let it go; its tickets neither.
TEST_F(WebSessionsTest, AKeyOfALoginTheCoreServerEndedFindsNothing) {
    uint64_t key = Login("demo.example", "demo", "demo-pass");
    ASSERT_NE(key, 0u);
    CICMGConnObject* conn = s.Connection();
    uint32_t high = 0, low = 0;
    ASSERT_TRUE(s.MakeSessionTicket("files.demo.example", &high, &low));
    uint64_t ticket = uint64_t(high) << 32 | low;
    for (int32_t state : {int32_t(kConnFailed), int32_t(kConnClosed)}) {
        SCOPED_TRACE(state);
        conn->fState = state;
        CICHTTP probe;
        EXPECT_FALSE(probe.FindSessionKey(nullptr, 0, uint32_t(key >> 32), uint32_t(key), true, nullptr, 0));
        EXPECT_STREQ(probe.userID, "");
        EXPECT_FALSE(probe.FindSessionTicket(nullptr, 0, ticket, false));
    }
    conn->fState = kConnLoggedIn;
    CICHTTP probe;
    EXPECT_TRUE(probe.FindSessionKey(nullptr, 0, uint32_t(key >> 32), uint32_t(key), true, nullptr, 0));
    EXPECT_TRUE(probe.FindSessionTicket(nullptr, 0, ticket, false));
}

TEST_F(WebSessionsTest, KeysBoundToTheAddressAreNotFoundFromAnother) {
    s.bindKeysToAddress = 1;
    uint64_t key = Login("demo.example", "demo", "demo-pass");
    for (const char* peer : {"192.0.2.7", "192.0.2.8"}) {
        SCOPED_TRACE(peer);
        CICHTTP other;
        other.bindKeysToAddress = 1;
        snprintf(other.peerAddress, sizeof other.peerAddress, "%s", peer);
        EXPECT_EQ(other.FindSessionKey(nullptr, 0, uint32_t(key >> 32), uint32_t(key), false, nullptr, 0),
                  strcmp(peer, "192.0.2.7") == 0);
    }
}

TEST_F(WebSessionsTest, SessionRecordsAreMadeOncePerLoginAndRefusedWithoutOne) {
    s.SetConnection(Conn());
    HTTPSessionData* first = s.MakeSessionData("demo.example", "demo", "demo-pass", "", "", "");
    ASSERT_NE(first, nullptr);
    // The same user, password and binding on the same connection: the same record and key.
    EXPECT_EQ(s.MakeSessionData("demo.example", "DEMO", "demo-pass", "", "", ""), first);
    EXPECT_EQ(HTTPSessionKeyCount(), 1u);
    // A different password is another session.
    HTTPSessionData* second = s.MakeSessionData("demo.example", "demo", "other", "", "", "");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_NE(second->primaryKey.key, 0u);
    struct Case {
        const char* name;
        const char *host, *user, *pass, *digest, *ticket;
    } refused[] = {
        {"null host", nullptr, "demo", "p", "", ""},
        {"null ticket", "h", "demo", "p", "", nullptr},
        {"empty host", "", "demo", "p", "", ""},
        {"no credential at all", "h", "", "", "", ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.MakeSessionData(c.host, c.user, c.pass, "", c.digest, c.ticket), nullptr);
    }
    // Not logged in: no record.
    s.Connection()->fState = kConnClosed;
    EXPECT_EQ(s.MakeSessionData("h", "demo", "p", "", "", ""), nullptr);
    s.Connection()->fState = kConnLoggedIn;
}

TEST_F(WebSessionsTest, TheLoginKeyOfALoginFindsItsConnectionUntilItGoes) {
    uint64_t login = 0;
    ASSERT_TRUE(ParseLoginKey("[0badcafe-00001234]", &login));
    Login("demo.example", "demo", "demo-pass", "[0badcafe-00001234]");
    CICMGConnObject* conn = s.Connection();
    EXPECT_EQ(HTTPFindLoginKeyConnection(login), conn);
    Drop(conn);
    EXPECT_EQ(HTTPFindLoginKeyConnection(login), nullptr);
}

TEST_F(WebSessionsTest, DigestKeysThatASessionHoldsAbortTheLogin) {
    uint64_t key = Login("demo.example", "demo", "demo-pass");
    s.SetConnection(Conn());
    s.loginType = 2;
    s.digestSessionKey = key;
    EXPECT_EQ(s.MakeSessionData("demo.example", "demo", "", "", "response", ""), nullptr);
    s.digestSessionKey = key + 1;
    HTTPSessionData* d = s.MakeSessionData("demo.example", "demo", "", "", "response", "");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->primaryKey.key, key + 1);
}

TEST_F(WebSessionsTest, TicketsLiveThirtySecondsAndTwoUses) {
    Login("demo.example", "demo", "demo-pass");
    HTTPSessionData* d = HTTPConnSessionData(s.Connection());
    ASSERT_NE(d, nullptr);
    uint32_t high = 1, low = 1;
    // A host the session holds a key for needs no ticket.
    ASSERT_TRUE(s.MakeSessionTicket("DEMO.example", &high, &low));
    EXPECT_EQ(high | low, 0u);
    gSeconds = 3000000000u;
    ASSERT_TRUE(s.MakeSessionTicket("files.demo.example", &high, &low));
    uint64_t t1 = uint64_t(high) << 32 | low;
    ASSERT_NE(t1, 0u);
    EXPECT_EQ(HTTPFindTicketConnection(t1), s.Connection());
    // Within its life the same ticket, its 30 seconds started again.
    gSeconds += 25;
    ASSERT_TRUE(s.MakeSessionTicket("files.demo.example", &high, &low));
    EXPECT_EQ(uint64_t(high) << 32 | low, t1);
    gSeconds += 30;
    ASSERT_TRUE(s.MakeSessionTicket("files.demo.example", &high, &low));
    EXPECT_EQ(uint64_t(high) << 32 | low, t1);
    // 31 seconds: a new ticket, in the slot the old one left.
    gSeconds += 31;
    ASSERT_TRUE(s.MakeSessionTicket("files.demo.example", &high, &low));
    uint64_t t2 = uint64_t(high) << 32 | low;
    EXPECT_NE(t2, t1);
    EXPECT_TRUE(d->extraTickets.empty());
    EXPECT_EQ(HTTPFindTicketConnection(t1), nullptr);  // the old ticket finds nothing any more
    // Cashed in twice: a new one.
    d->ticketSlot.uses = 2;
    ASSERT_TRUE(s.MakeSessionTicket("files.demo.example", &high, &low));
    EXPECT_NE(uint64_t(high) << 32 | low, t2);
    // Six names at once: the first block of five extra slots is full, a second one is added.
    std::set<uint64_t> tickets;
    for (int i = 0; i < 6; i++) {
        std::string name = "host" + std::to_string(i) + ".example";
        ASSERT_TRUE(s.MakeSessionTicket(name.c_str(), &high, &low));
        tickets.insert(uint64_t(high) << 32 | low);
    }
    EXPECT_EQ(tickets.size(), 6u);
    EXPECT_EQ(d->extraTickets.size(), 10u);
    EXPECT_EQ(HTTPSessionTicketCount(), 7u);
    Drop(s.Connection());
    EXPECT_EQ(HTTPSessionTicketCount(), 0u);
}

TEST_F(WebSessionsTest, ThePublicConnectionGoesWithItsConnection) {
    CICMGConnObject* first = Conn();
    s.SetConnection(first);
    ASSERT_TRUE(s.SetPublicConnection());
    uint64_t key = 0;
    EXPECT_EQ(HTTPPublicConnection(&key), first);
    EXPECT_NE(key, 0u);
    CICMGConnObject* second = Conn();
    s.SetConnection(second);
    ASSERT_TRUE(s.SetPublicConnection());
    EXPECT_EQ(HTTPPublicConnection(), second);
    Drop(first);  // the old public connection goes: the new one stays
    EXPECT_EQ(HTTPPublicConnection(), second);
    Drop(second);
    EXPECT_EQ(HTTPPublicConnection(&key), nullptr);
    EXPECT_EQ(key, 0u);
}

// Random "mgisac" keys are found in no session, however many sessions the pool holds, and every
// session's own key is found with it (how little an unknown key costs is measured by
// http/auth/bench/session_key_bench.cpp, ten sessions against a thousand).
TEST_F(WebSessionsTest, UnknownKeysAreFoundInNoSessionWhateverThePoolHolds) {
    std::mt19937_64 rng(11);
    std::set<uint64_t> made;
    for (int i = 0; i < 1000; i++) made.insert(Login("demo.example", ("user" + std::to_string(i)).c_str(), "p"));
    EXPECT_EQ(HTTPSessionKeyCount(), 1000u);
    EXPECT_EQ(made.size(), 1000u);
    CICHTTP probe;
    snprintf(probe.peerAddress, sizeof probe.peerAddress, "%s", s.peerAddress);
    int found = 0;
    for (int i = 0; i < 100000; i++) {
        uint64_t k = rng();
        if (made.count(k)) continue;
        found += probe.FindSessionKey(nullptr, 0, uint32_t(k >> 32), uint32_t(k), false, nullptr, 0);
    }
    EXPECT_EQ(found, 0);
    for (uint64_t k : made) found += probe.FindSessionKey("demo.example", 0, uint32_t(k >> 32), uint32_t(k), false, nullptr, 0);
    EXPECT_EQ(found, 1000);
}

}  // namespace
