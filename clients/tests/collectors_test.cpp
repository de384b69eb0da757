// The collectors: sweep, user and feed requests, the session limit, the scheduler's states tick
// by tick, and whole collections through the service dispatcher with stand-in account sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clients/collector_services.h"
#include "clients/collectors.h"
#include "svc/local_settings.h"
#include "tcpconn_testkit.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_endian.h"

namespace {

// A configuration held in two maps keyed by form and field. A field without an entry returns false
// and leaves the caller's variable untouched, which is how the tests express "not configured".
class TestConfig : public ZPConfigSource {
  public:
    std::map<std::pair<int, int>, int16_t> shorts;
    std::map<std::pair<int, int>, std::string> strings;
    bool GetShort(CCfgLoader*, int16_t* value, int16_t form, int16_t field, int32_t) override {
        auto it = shorts.find({form, field});
        if (it == shorts.end()) return false;
        *value = it->second;
        return true;
    }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        auto it = strings.find({form, field});
        if (it == strings.end() || !buf) return false;
        // A size of 0 still reports the field as found but writes nothing; otherwise the text is
        // cut to the buffer and terminated.
        if (size) snprintf(buf, size, "%s", it->second.c_str());
        return true;
    }
};

// What the link probe installed by SetUp answers. It is a global because that probe is a lambda
// without captures.
bool gLinkUp = true;

// Host and port are the same for each record made here, so records differ by user name, client id
// and UID unless a test changes more.
ImportAccount Account(const char* user, uint32_t cid, const char* uid) {
    ImportAccount r;
    snprintf(r.userName, sizeof r.userName, "%s", user);
    r.CID = cid;
    snprintf(r.UID, sizeof r.UID, "%s", uid);
    snprintf(r.hostName, sizeof r.hostName, "pop.example");
    r.Port = 110;
    return r;
}

// Puts a collector back as the program starts it: stopped, nothing queued, no sweep.
void ResetCollector(CollectorControl& c) {
    // Also run by TearDown, so that queued requests, busy accounts or a session factory of one
    // test do not reach the next.
    ClearCollectorRequests(c.family);
    c.busy.clear();
    c.sweep = c.sweepAgain = c.batch = false;
    c.running = false;
    // Not running and stopped together mean at rest. Not running and not stopped is a stop still
    // under way, during which a start does not take effect.
    c.stopped = true;
    c.activeSessions = 0;
    c.sessionLimit = 1;
    c.sessionFactory = nullptr;
}

// The collectors, their account lists, the link probe and the configuration source outlive a test,
// so the fixture sets them up before and puts them back after.
class CollectorsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Kept for TearDown: cfg is a member of the fixture, and the program must not go on
        // pointing to it once the test object is gone.
        saved = ZPGetConfigSource();
        ZPSetConfigSource(&cfg);
        ClearImportLists();
        for (int f = 0; f < kCollectorCount; f++) ResetCollector(CollectorOf(f));
        gLinkUp = true;
        SetCollectorLinkReadyForTest([] { return gLinkUp; });
    }
    void TearDown() override {
        for (int f = 0; f < kCollectorCount; f++) ResetCollector(CollectorOf(f));
        ClearImportLists();
        SetCollectorLinkReadyForTest(nullptr);
        ZPSetConfigSource(saved);
    }
    // The UIDs the POP3 collector hands out, in order, until it has none.
    static std::string Drain() {
        // Taking a request here marks no account as busy, so one account can come out more than
        // once. The call consumes the queue first and then what is left of the sweep.
        std::string s;
        ImportAccount a;
        while (NextPOP3Request(&a)) s += std::string(s.empty() ? "" : ",") + a.UID;
        return s;
    }
    TestConfig cfg;
    ZPConfigSource* saved = nullptr;
};

// The sweep is one account in when client 2 asks, which shows both that the user's requests
// overtake it and that it resumes where it stood.
TEST_F(CollectorsTest, UserRequestsGoBeforeTheSweepInListOrder) {
    ImportAccountList& l = POP3ImportList();
    for (const ImportAccount& a : {Account("A", 1, "a1"), Account("B", 2, "b1"), Account("B", 2, "b2"),
                                   Account("C", 0, "c1"), Account("B", 2, "b3"), Account("D", 4, "d1")})
        ASSERT_EQ(l.Add(a), 0);
    // Client id 0 stands for a sweep over the whole list, other values for the accounts of that
    // client.
    RequestPOP3Import(0);
    EXPECT_TRUE(POP3Collector().sweep);
    ImportAccount a;
    ASSERT_TRUE(NextPOP3Request(&a));
    EXPECT_STREQ(a.UID, "a1");
    RequestPOP3Import(2);
    RequestPOP3Import(99);  // nobody: nothing queued
    RequestPOP3Import(0);   // during the sweep: remembered, not run now
    // The three are b1, b2 and b3: the request for 99 matched no record and the one for 0 goes to
    // sweepAgain instead of the queue.
    EXPECT_EQ(POP3Collector().queue.size(), 3u);
    EXPECT_TRUE(POP3RequestsPending());
    // First the three queued ones, then the sweep from its second record on. B's accounts come
    // twice, since a user's request does not take them out of the sweep, and c1 is reached by the
    // sweep although it has no client id.
    EXPECT_EQ(Drain(), "b1,b2,b3,b1,b2,c1,b3,d1");
    EXPECT_FALSE(POP3RequestsPending());
    // Handing out requests does not start the remembered sweep. That is left to the scheduler,
    // whose table below has a row for it.
    EXPECT_TRUE(POP3Collector().sweepAgain);
}

TEST_F(CollectorsTest, ARecordWithoutClientIdIsNeverTakenByAUserRequest) {
    ASSERT_EQ(POP3ImportList().Add(Account("Nobody", 0, "n1")), 0);
    RequestPOP3Import(0);
    // The request for 0 set a sweep, which would hand out n1. With it cleared by hand only user
    // requests could yield something, and there must be none.
    POP3Collector().sweep = false;
    EXPECT_TRUE(POP3Collector().queue.empty());
    EXPECT_FALSE(POP3RequestsPending());
    EXPECT_EQ(Drain(), "");
}

TEST_F(CollectorsTest, AQueuedRequestOfAnOwnerDeletedMeanwhileIsDropped) {
    ImportAccountList& l = POP3ImportList();
    for (const ImportAccount& a : {Account("A", 1, "a1"), Account("B", 2, "b1"), Account("B", 2, "b2")})
        ASSERT_EQ(l.Add(a), 0);
    RequestPOP3Import(2);
    RequestPOP3Import(1);
    // b1, b2 and a1, in the order of the requests.
    ASSERT_EQ(POP3Collector().queue.size(), 3u);
    // B goes from the directory before the sessions take the requests; A's account gets a new
    // password in the meantime.
    l.RemoveOwner(Account("B", 2, "key"));
    // The UID "key" matches no record in the list: the removal goes by the owner and takes out all
    // accounts of that owner.
    l.RemoveOwner(Account("A", 1, "key"));
    ImportAccount changed = Account("A", 1, "a1");
    snprintf(changed.password, sizeof changed.password, "new-pass");
    ASSERT_EQ(l.Add(changed), 0);
    ImportAccount a;
    // One call passes over the two dead requests for b1 and b2 and returns the first that still
    // has a record.
    ASSERT_TRUE(NextPOP3Request(&a));
    EXPECT_STREQ(a.UID, "a1");
    // The password comes from the record as it is in the list now, so a queued request does not
    // log in with the one that was valid when it was queued.
    EXPECT_STREQ(a.password, "new-pass");
    EXPECT_FALSE(NextPOP3Request(&a));
    EXPECT_TRUE(POP3Collector().queue.empty());
}

TEST_F(CollectorsTest, ASweepTakesTheDefaultHostForAccountsWithoutOne) {
    ImportAccount a = Account("A", 1, "a1");
    a.hostName[0] = 0;
    ASSERT_EQ(POP3ImportList().Add(a), 0);
    POP3ImportList().SetDefaultHost("mail.isp.example");
    RequestPOP3Import(0);
    ImportAccount out;
    ASSERT_TRUE(NextPOP3Request(&out));
    // The default was set after the record was added, so the empty host is filled in when the
    // request is handed out.
    EXPECT_STREQ(out.hostName, "mail.isp.example");
}

// One mailbox, one session: a request of an account whose session runs (a user's request, a
// sweep's turn) waits for that session's end and then goes first; other accounts go on meanwhile.
// Two sessions on one mailbox each fetched what the other had not yet marked as filed.
TEST_F(CollectorsTest, ARequestOfAnAccountBeingCollectedWaitsForThatSession) {
    ImportAccountList& l = POP3ImportList();
    for (const ImportAccount& a : {Account("A", 1, "a1"), Account("B", 2, "b1")}) ASSERT_EQ(l.Add(a), 0);
    RequestPOP3Import(1);
    ImportAccount a;
    ASSERT_TRUE(NextPOP3Request(&a));
    ASSERT_STREQ(a.UID, "a1");
    // Marks the account as busy and returns the key under which the matching end must release it.
    const std::string key = CollectorSessionBegins(kCollectorPOP3, a);
    ASSERT_FALSE(key.empty());
    RequestPOP3Import(1);
    RequestPOP3Import(0);
    EXPECT_EQ(Drain(), "b1");  // the user's request and the sweep's turn of a1 are put off
    // One came from the queue and one from the sweep; they are kept as two and not merged.
    EXPECT_EQ(POP3Collector().deferred.size(), 2u);
    // Put-off requests do not count as pending, otherwise sessions would be asked for that find
    // nothing they may take.
    EXPECT_FALSE(POP3RequestsPending());
    // The end moves what waited for this account back among the pending requests.
    CollectorSessionEnds(kCollectorPOP3, key);
    EXPECT_TRUE(POP3RequestsPending());
    EXPECT_TRUE(POP3Collector().deferred.empty());
    EXPECT_EQ(Drain(), "a1,a1");
    // A session's end that holds no account changes nothing.
    CollectorSessionEnds(kCollectorPOP3, key);
    EXPECT_FALSE(POP3RequestsPending());
}

// The key decides which sessions exclude each other. If it is too narrow, two sessions share a
// mailbox; if it is too wide, unrelated accounts wait for one another.
TEST_F(CollectorsTest, AnAccountsKeyIsItsOwnerLoginAndMailbox) {
    auto key = [](uint32_t cid, const char* user, const char* uid, const char* host) {
        ImportAccount a = Account(user, cid, uid);
        snprintf(a.hostName, sizeof a.hostName, "%s", host);
        return CollectorAccountKey(a);
    };
    // The port is left out of the key and the case of the host does not count, but the folder
    // after the slash does, since that is another mailbox.
    struct Case {
        const char* host;
        const char* other;
        bool same;
    } cases[] = {
        {"pop.example", "POP.Example", true},
        {"pop.example", "pop.example:995", true},  // the port may change while the mailbox stays
        {"127.0.0.1:2110", "127.0.0.1:31337", true},
        {"imap.example:143/Projects", "imap.example/Projects", true},
        {"imap.example/Projects", "imap.example/Other", false},
        {"imap.example/Projects", "imap.example", false},
        {"[::1]:1143", "[::1]", true},
        {"::1", "::2", false},  // a bare IPv6 address keeps its colons
        {"pop.example", "pop2.example", false},
    };
    // Owner and UID are equal on both sides, so the host text alone decides.
    for (const Case& c : cases)
        EXPECT_EQ(key(1, "A", "a1", c.host) == key(1, "A", "a1", c.other), c.same) << c.host << " / " << c.other;
    EXPECT_NE(key(1, "A", "a1", "pop.example"), key(2, "A", "a1", "pop.example"));
    EXPECT_NE(key(1, "A", "a1", "pop.example"), key(1, "A", "a2", "pop.example"));
    // Without a client id the owner is the user name, in any case.
    EXPECT_EQ(key(0, "Ann", "a1", "pop.example"), key(0, "ANN", "a1", "pop.example"));
    EXPECT_NE(key(0, "Ann", "a1", "pop.example"), key(0, "Bob", "a1", "pop.example"));
}

// A feed record as the gateway link hands it on.
std::vector<uint8_t> Feed(const char* url, const char* name, uint32_t cid, uint32_t last, uint32_t sys,
                          const char* user = "", const char* pass = "") {
    // Zero-filled at the full record size, so fields and text tails that are not written read as
    // zero.
    std::vector<uint8_t> r(kRSSImportRequestSize, 0);
    // Texts are stored as a length byte followed by the characters, without a terminator. 255
    // characters are therefore the longest this can write.
    auto text = [&](size_t at, const char* t) {
        r[at] = uint8_t(strlen(t));
        memcpy(&r[at + 1], t, strlen(t));
    };
    text(kRSSReqURL, url);
    text(kRSSReqRcptName, name);
    text(kRSSReqFeedUser, user);
    text(kRSSReqFeedPassword, pass);
    ZPStore32(&r[kRSSReqRcptCID], cid);
    ZPStore32(&r[kRSSReqLastRequest], last);
    ZPStore32(&r[kRSSReqFeedSysID], sys);
    return r;
}

// The rows share one queue and build on each other: the expected size is a running total, and a
// row that repeats the total of the row before was not queued.
TEST_F(CollectorsTest, FeedRequestsAreQueuedOnceAndCheckedForURLAndRecipient) {
    struct Row {
        std::vector<uint8_t> record;
        size_t queuedAfter;
        const char* what;
    } rows[] = {
        {Feed("http://news.example/rss", "Jane Doe", 1001, 5, 77, "u", "p"), 1, "first"},
        {Feed("http://news.example/rss", "Jane Doe", 1001, 5, 77, "u", "p"), 1, "the same again"},
        {Feed("http://news.example/rss", "Jane Doe", 1001, 6, 77, "u", "p"), 2, "another LastRequest"},
        {Feed("http://news.example/rss", "Jane Doe", 1001, 5, 77, "u", "q"), 3, "another password"},
        {Feed("", "Jane Doe", 1001, 5, 77), 3, "no URL"},
        {Feed("http://news.example/rss", "", 1001, 5, 77), 3, "no recipient"},
    };
    for (const Row& r : rows) {
        RequestRSSImport(r.record.data());
        EXPECT_EQ(RSSCollector().queue.size(), r.queuedAfter) << r.what;
    }
    RSSFeedRequest q;
    ASSERT_TRUE(NextRSSRequest(&q));
    EXPECT_STREQ(q.URL, "http://news.example/rss");
    EXPECT_STREQ(q.RcptName, "Jane Doe");
    EXPECT_STREQ(q.FeedUser, "u");
    EXPECT_STREQ(q.FeedPassword, "p");
    EXPECT_EQ(q.RcptCID, 1001u);
    EXPECT_EQ(q.LastRequest, 5u);
    EXPECT_EQ(q.FeedSysID, 77u);
    // Three were queued and one was taken, so two still wait.
    EXPECT_TRUE(RSSRequestsPending());
}

TEST_F(CollectorsTest, FeedTextsAreCutToTheirFields) {
    // The user name is longer than its field and keeps its first 64 characters. The URL has the
    // greatest length the length byte can state and must survive whole.
    std::string longUser(99, 'u'), longURL(255, 'x');
    RequestRSSImport(Feed(longURL.c_str(), "N", 1, 0, 0, longUser.c_str(), "").data());
    RSSFeedRequest q;
    ASSERT_TRUE(NextRSSRequest(&q));
    EXPECT_EQ(std::string(q.FeedUser), longUser.substr(0, 64));
    EXPECT_EQ(std::string(q.URL), longURL);
}

// The full-time rows fit a third of the sessions, rounded down but at least 1: 20 gives 6, 2 gives
// 1. The other connection type leaves one session free, 20 giving 19, except that 2 stays 2. An
// explicit 4 is taken as it stands, while 25 out of 20 sessions falls back to 6.
TEST_F(CollectorsTest, SessionLimitFollowsTheConfiguration) {
    struct Row {
        int16_t sessions;  // -1: not configured (20)
        int16_t connection;
        int16_t explicitCount;  // -1: not configured (0)
        int32_t limit;
    } rows[] = {
        {20, kCfgFullTime, 0, 6}, {20, 2302, 0, 19}, {2, kCfgFullTime, 0, 1}, {20, kCfgFullTime, 4, 4},
        {20, kCfgFullTime, 25, 6}, {2, 2302, 0, 2},  {1, kCfgFullTime, 0, 1}, {-1, kCfgFullTime, -1, 6},
        {20, 2302, 20, 19},
    };
    for (const Row& r : rows) {
        // Without this a row with -1 would read the value the row before it left.
        cfg.shorts.clear();
        if (r.sessions >= 0) cfg.shorts[{kCfgFormMain, kCfgSessionCount}] = r.sessions;
        cfg.shorts[{kCfgFormMain, kCfgConnectionType}] = r.connection;
        if (r.explicitCount >= 0) cfg.shorts[{kCfgFormMail, 1523}] = r.explicitCount;
        EXPECT_EQ(GetCollectorSessionLimit(), r.limit)
            << "sessions " << r.sessions << " connection " << r.connection << " explicit " << r.explicitCount;
    }
}

// The scheduler, one tick at a time.
TEST_F(CollectorsTest, SchedulerStates) {
    // A row gives the collector before one tick and after it. A lost link ends the batch but keeps
    // the sweep for later. When the work is done and sweepAgain is set, it becomes the new sweep
    // and the batch stays on, with the first session asked for by a later tick.
    struct Row {
        const char* what;
        int32_t state;
        bool link, batch;
        int accounts;   // in the POP3 list
        bool sweep;     // a sweep from the first account
        bool sweepAgain;
        int32_t active, limit;
        int32_t stateAfter;
        bool batchAfter, sweepAfter;
        int32_t units;  // sessions asked for
    } rows[] = {
        {"waits for the link", kClnWaitLink, false, true, 2, true, false, 0, 1, kClnWaitLink, true, true, 0},
        {"link ready", kClnWaitLink, true, false, 2, false, false, 0, 1, kClnIdle, false, false, 0},
        {"idle without a batch", kClnIdle, true, false, 2, true, false, 0, 1, kClnIdle, false, true, 0},
        {"batch, empty list", kClnIdle, true, true, 0, true, false, 0, 1, kClnIdle, false, false, 0},
        {"batch: collects in the same tick", kClnIdle, true, true, 2, true, false, 0, 1, kClnCollecting, true, true, 1},
        {"idle, link lost", kClnIdle, false, true, 2, true, false, 0, 1, kClnDisconnected, false, true, 0},
        {"at the limit", kClnCollecting, true, true, 2, true, false, 2, 2, kClnCollecting, true, true, 0},
        {"below the limit", kClnCollecting, true, true, 2, true, false, 1, 2, kClnCollecting, true, true, 1},
        {"nothing pending, a session runs", kClnCollecting, true, true, 2, false, false, 1, 2, kClnCollecting, true,
         false, 0},
        {"done", kClnCollecting, true, true, 2, false, false, 0, 2, kClnIdle, false, false, 0},
        {"done, a sweep was asked for meanwhile", kClnCollecting, true, true, 2, false, true, 0, 2, kClnCollecting,
         true, true, 0},
        {"collecting, link lost", kClnCollecting, false, true, 2, true, false, 1, 2, kClnDisconnected, false, true, 0},
        {"disconnected, a session runs", kClnDisconnected, true, false, 2, true, false, 1, 2, kClnDisconnected, false,
         true, 0},
        {"disconnected, sessions ended", kClnDisconnected, false, false, 2, true, true, 0, 2, kClnWaitLink, false,
         false, 0},
    };
    for (const Row& r : rows) {
        // Semaphores belong to the kernel, so each row gets a kernel run of its own and creates
        // and disposes its semaphore inside it.
        tk::RunInKernel([&] {
            CollectorControl& c = POP3Collector();
            ClearImportLists();
            for (int i = 0; i < r.accounts; i++)
                ASSERT_EQ(POP3ImportList().Add(Account("A", 1, ("a" + std::to_string(i)).c_str())), 0);
            // It starts at 0 and no task takes from it, so the count after the tick is the number
            // of sessions that tick asked for.
            c.work = ZPTaskNewSemaphore(0);
            ASSERT_NE(c.work, nullptr);
            gLinkUp = r.link;
            c.batch = r.batch;
            c.sweep = r.sweep;
            c.sweepAgain = r.sweepAgain;
            // Puts the list's position back to the first account, from where the sweep of the row
            // is to start.
            POP3ImportList().Rewind();
            c.activeSessions = r.active;
            c.sessionLimit = r.limit;
            // The scheduler object is built directly and not started as a task, so nothing but the
            // call below advances its state.
            CPOP3Cln cln;
            cln.state = r.state;
            // True means the scheduler goes on, and that holds for the disconnected states too.
            EXPECT_TRUE(cln.Tick()) << r.what;
            EXPECT_EQ(cln.state, r.stateAfter) << r.what;
            EXPECT_EQ(c.batch, r.batchAfter) << r.what;
            EXPECT_EQ(c.sweep, r.sweepAfter) << r.what;
            EXPECT_EQ(ZPTaskSemaphoreCount(c.work), r.units) << r.what;
            ZPTaskDisposeSemaphore(&c.work);
            // The number was set by hand with no sessions behind it, so it is put back by hand.
            c.activeSessions = 0;
        });
    }
}

TEST_F(CollectorsTest, AnIllegalStateEndsTheScheduler) {
    tk::RunInKernel([] {
        CollectorControl& c = POP3Collector();
        c.work = ZPTaskNewSemaphore(0);
        CPOP3Cln cln;
        // 7 is none of the states in the table. Tick must answer false instead of carrying on in a
        // state it does not know.
        cln.state = 7;
        EXPECT_FALSE(cln.Tick());
        ZPTaskDisposeSemaphore(&c.work);
    });
}

// ---- whole collections through the dispatcher -----------------------------------------------------

// A stand-in account session: takes its request as the POP3 sessions do, counts itself among
// the collector's sessions, notes the account and lets a test act in the middle of it.
std::vector<std::string> gCollected;
// The highest number of sessions alive at one time, to compare with the limit.
int32_t gMostAtOnce = 0;
// Called in the middle of a session when set. This is where a test changes the lists or asks for
// more while a collection is under way.
std::function<void(const ImportAccount&)> gDuring;
// How long a session stays alive after its hook; 0 ends it without a wait.
int gHoldMs = 0;

// The count follows the life of the object: up in the constructor, down in the destructor. A
// session therefore counts until it is deleted, not just until Run returns.
class StandInSession : public CInetSvc {
  public:
    explicit StandInSession(const ImportAccount& a) : account(a) {
        POP3Collector().activeSessions++;
        gMostAtOnce = std::max(gMostAtOnce, POP3Collector().activeSessions);
    }
    ~StandInSession() override { POP3Collector().activeSessions--; }
    void Run(ZPTaskID) override {
        // Noted before the hook runs, so the hook finds its own account already in the list; a
        // size of 1 there means the first session of the test.
        gCollected.push_back(account.UID);
        if (gDuring) gDuring(account);
        // Yields to the other tasks while the session stays counted, which gives a second session
        // the chance to overlap with this one.
        if (gHoldMs) ZPTaskYieldMillis(uint32_t(gHoldMs), false);
    }
    ImportAccount account;
};

// Makes a session for the next request, or none when there is no request left, for instance
// because its owner was removed after the session was asked for. The caller owns what is returned.
CInetSvc* NewStandIn() {
    ImportAccount a;
    if (!NextPOP3Request(&a)) return nullptr;
    return new StandInSession(a);
}

class CollectionTest : public CollectorsTest {
  protected:
    void SetUp() override {
        // The base comes first: it installs cfg and resets the collectors. The values set below
        // are then read when the collector starts.
        CollectorsTest::SetUp();
        gCollected.clear();
        gMostAtOnce = 0;
        gDuring = nullptr;
        gHoldMs = 0;
        cfg.shorts[{kCfgFormMain, kCfgSessionCount}] = 6;  // a limit of 2
        cfg.shorts[{kCfgFormMail, kCfgPOP3IdleMinutes}] = 0;
        cfg.strings[{kCfgFormMain, 2304}] = "mail.isp.example";
    }
    void TearDown() override {
        // Cleared before the base puts the collectors back, as a hook may refer to things of the
        // test that is ending.
        gDuring = nullptr;
        CollectorsTest::TearDown();
    }
    // Starts the dispatcher and the POP3 collector with the stand-in sessions.
    static void Start() {
        // The dispatcher comes first, then the factory, then the collector: a collector started
        // without a factory stays off, as a test further down shows.
        ASSERT_EQ(InitInetSvc(8, 1), 0);
        SetCollectorSessionFactory(kCollectorPOP3, NewStandIn);
        ASSERT_EQ(StartPOP3Collector(nullptr), 0);
        ASSERT_TRUE(POP3Collector().running);
    }
    // Runs a batch to its end: true when every collector cleared its flag.
    static bool RunBatch() {
        CollectorsStartBatch();
        // Waits until the batch is done and gives false if that does not happen within the bound,
        // so a hanging batch fails the test instead of blocking it.
        return tk::WaitFor([] { return CollectorsBatchDone(); }, 60000);
    }
    static void StopAll() {
        // A stop is asked for repeatedly: it answers false until the scheduler and the sessions
        // have ended. The dispatcher goes last, because it runs those sessions.
        EXPECT_TRUE(tk::WaitFor([] { return StopPOP3Collector(false); }, 60000));
        EXPECT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 60000));
    }
    // With two sessions at a time the order of collection is not fixed, so the results are
    // compared sorted.
    static std::string Sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        std::string s;
        for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
        return s;
    }
};

TEST_F(CollectionTest, ASweepCollectsEveryAccountOnceWithinTheLimit) {
    // Seven accounts spread over the client ids 1 to 3: u0, u3 and u6 belong to 1. That is more
    // than three times the limit of 2.
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(POP3ImportList().Add(Account("A", uint32_t(1 + i % 3), ("u" + std::to_string(i)).c_str())), 0);
    gHoldMs = 30;
    tk::RunInKernel([] {
        Start();
        EXPECT_EQ(POP3Collector().sessionLimit, 2);
        EXPECT_EQ(POP3Collector().lineTimeout, 60u);  // 0 minutes count as one
        EXPECT_STREQ(POP3ImportList().defaultHost, "mail.isp.example");
        // Waits until the scheduler has seen the link and sits idle, so that the batch begins from
        // a known state.
        ASSERT_TRUE(tk::WaitFor([] { return POP3Collector().scheduler && POP3Collector().scheduler->state == kClnIdle; }));
        RequestImports(0);
        EXPECT_TRUE(RunBatch());
        // A finished sweep clears its flag; left set, it would collect the list again in the next
        // batch.
        EXPECT_FALSE(POP3Collector().sweep);
        StopAll();
    });
    EXPECT_EQ(Sorted(gCollected), "u0,u1,u2,u3,u4,u5,u6");
    // The accounts outnumber the limit and each session is held for a while, so a collector that
    // ignored the limit would show a higher number here.
    EXPECT_LE(gMostAtOnce, 2);
    EXPECT_GE(gMostAtOnce, 1);
    EXPECT_TRUE(POP3Collector().stopped);
    EXPECT_EQ(POP3Collector().activeSessions, 0);
}

TEST_F(CollectionTest, ASweepAskedForDuringASweepRunsAfterIt) {
    for (const char* u : {"a", "b", "c"}) ASSERT_EQ(POP3ImportList().Add(Account("A", 1, u)), 0);
    // The core server's schedule fires again while the first account is collected.
    gDuring = [](const ImportAccount& a) {
        // The size check lets this fire once. Without it the second sweep would ask for a third
        // when it reaches "a", and the batch would not come to its end.
        if (std::string(a.UID) == "a" && gCollected.size() == 1) RequestImports(0);
    };
    tk::RunInKernel([] {
        Start();
        RequestImports(0);
        // One batch covers both sweeps, because the remembered one starts before the batch flag is
        // cleared.
        EXPECT_TRUE(RunBatch());
        StopAll();
    });
    EXPECT_EQ(Sorted(gCollected), "a,a,b,b,c,c");
}

TEST_F(CollectionTest, AnOwnerDeletedDuringTheSweepIsNotCollected) {
    for (const ImportAccount& a : {Account("A", 1, "a1"), Account("B", 2, "b1"), Account("B", 2, "b2"),
                                   Account("C", 3, "c1")})
        ASSERT_EQ(POP3ImportList().Add(a), 0);
    // B leaves the directory while A's account is collected.
    gDuring = [](const ImportAccount& a) {
        // Removes both of B's records while the sweep stands between a1 and b1, so the sweep has
        // to carry on in a list that shrank under it.
        if (std::string(a.UID) == "a1") POP3ImportList().RemoveOwner(Account("B", 2, "key"));
    };
    tk::RunInKernel([] {
        Start();
        // Start has set the limit to 2. With two sessions b1 could be taken while a1 is still
        // running, before the hook removes it.
        POP3Collector().sessionLimit = 1;
        RequestImports(0);
        EXPECT_TRUE(RunBatch());
        StopAll();
    });
    EXPECT_EQ(Sorted(gCollected), "a1,c1");
}

TEST_F(CollectionTest, AStopWaitsForTheRunningSessionsAndAStartForTheStop) {
    ASSERT_EQ(POP3ImportList().Add(Account("A", 1, "a1")), 0);
    // Static so that the lambdas can use it without a capture. It is set again on the next line
    // because a static keeps its value if the test is repeated.
    static bool release;
    release = false;
    gDuring = [](const ImportAccount&) {
        (void)tk::WaitFor([] { return release; }, 60000);
    };
    tk::RunInKernel([] {
        Start();
        RequestImports(0);
        CollectorsStartBatch();
        // From here on one session is known to be held in its hook, which makes the answers below
        // certain.
        ASSERT_TRUE(tk::WaitFor([] { return POP3Collector().activeSessions == 1; }, 60000));
        // The stop takes effect at once in that the collector no longer runs, but it is not
        // complete while the session lives.
        EXPECT_FALSE(StopPOP3Collector(false));
        EXPECT_FALSE(POP3Collector().running);
        EXPECT_FALSE(POP3Collector().stopped);
        // Switched on again while the stop is under way: it waits for a later pass.
        EXPECT_EQ(StartPOP3Collector(nullptr), 0);
        // The start returned 0, which means no error and not that the collector runs; the flag has
        // to be looked at.
        EXPECT_FALSE(POP3Collector().running);
        // There is no semaphore either, so the refused start has not set up anything new beside
        // the collector that is still ending.
        EXPECT_EQ(POP3Collector().work, nullptr);
        // It stays true from here on, so the session of the second batch passes its hook without
        // waiting.
        release = true;
        // Looks at the scheduler task and the session count instead of calling the stop again, so
        // that the start below is the first call to find the collector at rest.
        ASSERT_TRUE(tk::WaitFor([] { return !POP3Collector().schedulerTask && POP3Collector().activeSessions == 0; },
                                60000));
        // Once its tasks have ended, a start runs it again with tasks of its own.
        ASSERT_EQ(StartPOP3Collector(nullptr), 0);
        EXPECT_TRUE(POP3Collector().running);
        RequestImports(0);
        EXPECT_TRUE(RunBatch());
        EXPECT_TRUE(tk::WaitFor([] { return StopPOP3Collector(false); }, 60000));
        EXPECT_TRUE(StopPOP3Collector(false));  // already stopped
        EXPECT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 60000));
    });
    // Once from the batch that was running at the stop and once from the batch after the restart.
    EXPECT_EQ(Sorted(gCollected), "a1,a1");
    EXPECT_EQ(POP3Collector().activeSessions, 0);
}

TEST_F(CollectionTest, WithoutSessionsTheCollectorDoesNotStartAndTakesNoRequest) {
    ASSERT_EQ(POP3ImportList().Add(Account("A", 1, "a1")), 0);
    tk::RunInKernel([] {
        // No session factory is installed: the fixture has cleared it, and Start, which would
        // install one, is not used here.
        ASSERT_EQ(InitInetSvc(2, 1), 0);
        EXPECT_EQ(StartPOP3Collector(nullptr), 0);
        EXPECT_FALSE(POP3Collector().running);
        EXPECT_FALSE(bool(POP3Collector().schedulerTask));
        RequestImports(0);
        // The request is dropped and not kept, so no old sweep waits for a later start.
        EXPECT_FALSE(POP3Collector().sweep);
        CollectorsStartBatch();
        // A collector that does not run must not hold up the batch, or it would never be reported
        // as done.
        EXPECT_TRUE(CollectorsBatchDone());
        EXPECT_TRUE(StopPOP3Collector(false));
        EXPECT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 60000));
    });
}

TEST_F(CollectionTest, TheServicesStartWithTheirLimitsAndOnlyWithSessions) {
    LocalSettings local;
    local.pop3ClientMessages = 50;
    local.pop3ClientBytes = 8388608;
    local.pop3ClientIOLimit = 30;
    local.imap4ClientMessages = 7;
    // The context holds a pointer to local, so both live in the test body, outside the kernel run
    // that uses them.
    ServiceContext ctx{.sessions = 6, .connectionFile = "", .local = &local};
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 1), 0);
        SetCollectorSessionFactory(kCollectorPOP3, NewStandIn);
        const ServiceDescriptor* all[] = {&POP3CollectorService(), &IMAPCollectorService(), &HTTPCollectorService(),
                                          &RSSCollectorService()};
        // The three collectors without sessions answer 0 as well: having nothing to make is no
        // error for the program's start.
        for (const ServiceDescriptor* d : all) EXPECT_EQ(d->start(ctx), 0) << d->name;
        // Only the POP3 collector has sessions here.
        EXPECT_TRUE(POP3Collector().running);
        EXPECT_FALSE(IMAPCollector().running);
        EXPECT_FALSE(HTTPCollector().running);
        EXPECT_FALSE(RSSCollector().running);
        EXPECT_EQ(POP3Collector().messagesPerLogin, 50u);
        EXPECT_EQ(POP3Collector().bytesPerLogin, 8388608u);
        EXPECT_EQ(POP3Collector().ioLimit, 30u);
        // The limits are taken over even though this collector stays off.
        EXPECT_EQ(IMAPCollector().messagesPerLogin, 7u);
        EXPECT_NE(POP3Collector().decoderFactory, nullptr);
        // A feed for a collector that does not run is not taken.
        std::vector<uint8_t> feed = Feed("http://news.example/rss", "Jane", 1, 0, 0);
        EXPECT_FALSE(RequestFeed(feed.data()));
        EXPECT_TRUE(RSSCollector().queue.empty());
        // Stopping works for the three that never ran too, so the program can stop its services
        // without asking which of them came up.
        for (const ServiceDescriptor* d : all) EXPECT_TRUE(tk::WaitFor([d] { return d->stop(false); }, 60000)) << d->name;
        EXPECT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 60000));
    });
}

// Every collector is a service with sessions of its own: the program's sessions, once it has
// installed them, are what each descriptor makes; the RSS collector's too (it made none, and the
// console called it a stand-in while it collected feeds).
class MarkedSession : public CInetSvc {
  public:
    void Run(ZPTaskID) override {}
};
// A factory whose product can be recognised by its type, which the test below relies on.
CInetSvc* NewMarkedSession() { return new MarkedSession; }

TEST_F(CollectorsTest, EveryCollectorDescriptorMakesTheInstalledSessions) {
    const struct {
        const ServiceDescriptor* d;
        int family;
    } all[] = {{&POP3CollectorService(), kCollectorPOP3},
               {&IMAPCollectorService(), kCollectorIMAP},
               {&HTTPCollectorService(), kCollectorHTTP},
               {&RSSCollectorService(), kCollectorRSS}};
    for (const auto& c : all) {
        // The descriptor's own factory is there from the start, while the sessions it makes depend
        // on what has been installed for its family.
        ASSERT_NE(c.d->factory, nullptr) << c.d->name;
        // Before the program installs its sessions there are none to make.
        EXPECT_EQ(c.d->factory(), nullptr) << c.d->name;
        SetCollectorSessionFactory(c.family, NewMarkedSession);
        std::unique_ptr<CInetSvc> made(c.d->factory());
        // The cast gives null both for no session and for a session of another type, so this one
        // check covers both.
        EXPECT_NE(dynamic_cast<MarkedSession*>(made.get()), nullptr) << c.d->name;
    }
}

}  // namespace
