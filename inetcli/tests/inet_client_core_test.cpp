// Sessions against the core-server stand-in: pooled logins, the system profile, logout with an idle
// deadline, typed-folder and desktop opens, shared opens, forced 1068 and class-62 answers and a
// silent server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "core_client.h"
#include "core_document.h"
#include "coresrv/core_server.h"
#include "inetcli/inet_client.h"
#include "stack_util.h"
#include "zp/zp_task.h"

namespace {

std::vector<std::string>* gLines = nullptr;

void TestLog(int level, const char* format, ...) {
    if (!gLines || level > 5) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    gLines->push_back(text);
}

// A protocol session whose own work ends the session after a number of passes.
struct Session : CInetClient {
    Session() : CInetClient(TestLog, 0) {}
    int idles = 0;
    int stopAfter = 1;
    int32_t keepSeconds = 0;
    int32_t cidSeen = 0;
    ZPErr Idle() override {
        idles++;
        cidSeen = GetUserCID();
        if (idles >= stopAfter) Logout(0, keepSeconds);
        return 0;
    }
};

InetLoginInfo User(const char* name, const char* password) {
    InetLoginInfo r;
    r.service = 16;
    r.user = name;
    r.password = password;
    return r;
}

class CoreSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedThreshold = StreamThreshold;
        gLines = &lines;
        std::string err;
        ASSERT_TRUE(store.Open(scratch.path() + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) << err;
        cfg.log = [this](const std::string& l) {
            std::lock_guard<std::mutex> g(serverLock);
            serverLines.push_back(l);
        };
        server = std::make_unique<CoreServer>(&store, cfg);
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        control = scratch.path() + "/ctl";
        ASSERT_TRUE(server->ListenControl(control, &err)) << err;
        server->Start();
        WriteDocument();
        ConnLibStartup(10);
        ASSERT_EQ(InetClientInit(20, (scratch.path() + "/zaruvevu.mg").c_str(), 32, TestLog, true), 0);
    }
    void TearDown() override {
        InetClientShutdownService(0);
        DestroyConnections();
        InetClientEnd();
        InetClientSetReplyTimeout(120);
        server->Stop();
        gLines = nullptr;
        InetClientSetStreamThreshold(0);
        StreamThreshold = savedThreshold;
    }
    void WriteDocument() { ASSERT_TRUE(WriteConnectionDocument(scratch.path(), server->Port())); }
    static int Logins() {
        int n = 0;
        for (CICMGConnObject* c : InetClientPoolConnections()) n += c->fLogins;
        return n;
    }

    zrtest::TempDir scratch{"inetcli"};
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    std::string control;
    std::vector<std::string> lines;
    uint64_t savedThreshold = 0;
    std::mutex serverLock;
    std::vector<std::string> serverLines;  // the core server's log
    // The server's log lines that contain part.
    std::vector<std::string> ServerLogged(const std::string& part) {
        std::lock_guard<std::mutex> g(serverLock);
        std::vector<std::string> out;
        for (const auto& l : serverLines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
};

// A session that only serves requests.
struct QuietSession : CInetClient {
    QuietSession() : CInetClient(TestLog, 0) {}
    ZPErr Idle() override { return 0; }
};

// The threshold is a fixed 256 KB whatever the session count or the machine's memory, so that a
// large download streams; a set value holds across set-ups until 0 restores the default.
TEST_F(CoreSessionTest, StreamThresholdIsFixedUnlessSet) {
    InetClientSetStreamThreshold(0);
    for (int sessions : {1, 20, 40, 5000}) {
        ASSERT_EQ(InetClientInit(sessions, (scratch.path() + "/zaruvevu.mg").c_str(), 32, TestLog, true), 0);
        EXPECT_EQ(InetClientGetStreamThreshold(), 262144u) << sessions;
        EXPECT_EQ(StreamThreshold, 262144u) << sessions;
        EXPECT_EQ(InetClientSessionCount(), sessions / 2 * 2);
    }
    InetClientSetStreamThreshold(1000);
    ASSERT_EQ(InetClientInit(20, (scratch.path() + "/zaruvevu.mg").c_str(), 32, TestLog, true), 0);
    EXPECT_EQ(InetClientGetStreamThreshold(), 1000u);
    EXPECT_EQ(StreamThreshold, 1000u);
    InetClientSetStreamThreshold(0);
    EXPECT_EQ(InetClientGetStreamThreshold(), 262144u);
    ASSERT_EQ(InetClientInit(20, (scratch.path() + "/zaruvevu.mg").c_str(), 32, TestLog, true), 0);
    EXPECT_EQ(InetClientSessionCount(), 20);
    EXPECT_EQ(InetClientInit(20, (scratch.path() + "/nothing.mg").c_str(), 32, TestLog, true), 1202);
}

TEST_F(CoreSessionTest, AuthLoginRunsOnceTheSystemProfileIsReady) {
    Session s;
    InetLoginInfo r = User("alice", "Wonder1and");
    EXPECT_EQ(s.AuthLogin(&r), 0);
    EXPECT_EQ(s.idles, 1);
    EXPECT_EQ(s.cidSeen, 1001);  // field 7006 of alice's profile
    EXPECT_EQ(s.Connection(), nullptr);
    InetEvent e = s.GetEvent();
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.data[6], 1);  // a new connection was made
}

TEST_F(CoreSessionTest, RefusedLoginReturnsItsCodeWithoutRunningTheSession) {
    Session s;
    InetLoginInfo r = User("alice", "wrong");
    EXPECT_EQ(s.AuthLogin(&r), 1035);
    EXPECT_EQ(s.idles, 0);
    EXPECT_EQ(s.Connection(), nullptr);
    EXPECT_TRUE(InetClientPoolFind(&r) == nullptr);
}

// A server that cannot be reached (here a port where nothing listens, so the connect is refused)
// is reported as not found (1044), not as a lost connection (1027).
TEST_F(CoreSessionTest, UnreachableServerIsReportedAsNotFound) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    close(fd);  // bound but never listening: the port is free and refuses connects
    uint16_t port = ntohs(a.sin_port);
    const std::string down = scratch.path() + "/down";
    ASSERT_TRUE(WriteConnectionDocument(down, port));
    ASSERT_EQ(InetClientInit(20, (down + "/zaruvevu.mg").c_str(), 32, TestLog, true), 0);
    for (int attempt = 0; attempt < 2; attempt++) {
        Session s;
        InetLoginInfo r = User("alice", "Wonder1and");
        EXPECT_EQ(s.AuthLogin(&r), 1044) << attempt;
        EXPECT_EQ(s.idles, 0);
        EXPECT_EQ(s.Connection(), nullptr);
    }
    // The same client reaches a server that listens again as before.
    ASSERT_EQ(InetClientInit(20, (scratch.path() + "/zaruvevu.mg").c_str(), 32, TestLog, true), 0);
    Session s;
    InetLoginInfo r = User("alice", "Wonder1and");
    EXPECT_EQ(s.AuthLogin(&r), 0);
}

TEST_F(CoreSessionTest, ThousandSequentialSessionsMakeOneLogin) {
    for (int i = 0; i < 1000; i++) {
        Session s;
        InetLoginInfo r = User("alice", "Wonder1and");
        ASSERT_EQ(s.ConnectPooled(&r), 0) << i;
        ASSERT_EQ(s.GetUserCID(), 1001) << i;
        ASSERT_EQ(s.Logout(0, 600), 0) << i;
    }
    EXPECT_EQ(InetClientPoolConnections().size(), 1u);
    EXPECT_EQ(Logins(), 1);
}

TEST_F(CoreSessionTest, LogoutKeepsTheConnectionUntilItsDeadline) {
    Session s;
    InetLoginInfo r = User("alice", "Wonder1and");
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    CICMGConnObject* conn = s.Connection();
    ASSERT_EQ(s.Logout(0, 600), 0);
    EXPECT_EQ(s.Connection(), nullptr);
    ASSERT_TRUE(IsValidConnObject(conn));
    EXPECT_GE(conn->fIdleDeadline, conn->GetServerClock() + 599);
    EXPECT_EQ(conn->fState, kConnLoggedIn);
    EXPECT_TRUE(InetClientConnectionExists(&r));
    // The quiet round may sleep until the idle limit (or the keep-alive, if sooner), no longer.
    PollConnections(3);
    EXPECT_GT(conn->MillisUntilDue(), 0u);
    EXPECT_LE(conn->MillisUntilDue(), 601000u);
    conn->fIdleDeadline = conn->GetServerClock() + 5;
    EXPECT_GT(ConnectionsNextDueMillis(), 4000u);
    EXPECT_LE(ConnectionsNextDueMillis(), 6000u);
    // A deadline equal to the server clock keeps it; one second past it the next poll ends it.
    conn->fIdleDeadline = conn->GetServerClock();
    PollConnections(3);
    EXPECT_FALSE(conn->fDisposeRequested);
    EXPECT_LE(conn->MillisUntilDue(), 1000u);
    conn->fIdleDeadline = conn->GetServerClock() - 1;
    EXPECT_EQ(ConnectionsNextDueMillis(), 0u);
    PollConnections(3);
    PollConnections(3);
    EXPECT_FALSE(IsValidConnObject(conn));
    EXPECT_FALSE(InetClientConnectionExists(&r));
}

// The core server ends an idle pooled login: the polling rounds read the end of its stream, and
// the login is no longer found in the pool (a web session on it would live on otherwise).
// Another user's idle login is left as it was.
TEST_F(CoreSessionTest, APooledLoginTheServerDropsIsLetGo) {
    Session s, other;
    InetLoginInfo r = User("alice", "Wonder1and"), o = User("bob", "Builder42");
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    ASSERT_EQ(other.ConnectPooled(&o), 0);
    CICMGConnObject* conn = s.Connection();
    CICMGConnObject* kept = other.Connection();
    ASSERT_EQ(s.Logout(0, 600), 0);
    ASSERT_EQ(other.Logout(0, 600), 0);
    PollConnections(3);
    ASSERT_TRUE(InetClientConnectionExists(&r));
    ASSERT_EQ(ControlLine(control, "drop alice"), "ok 1");
    // Each round waits for the link's news (at most 100 ms), then polls, until the login is let go
    // (ten seconds at most). The round that reads the end of the stream lets it go: no round
    // ends with the end read and the login still held.
    const uint64_t until = ZPTickCount() + 600;
    int heldAfterTheEnd = 0;
    while (InetClientConnectionExists(&r) && ZPTickCount() < until) {
        if (IsValidConnObject(conn) && conn->fSession) conn->fSession->WaitInput(100000, nullptr, 0);
        PollConnections(3);
        if (IsValidConnObject(conn) && conn->fState == kConnLoggedIn && conn->fSession &&
            conn->fSession->InputEnded())
            heldAfterTheEnd++;
    }
    EXPECT_EQ(heldAfterTheEnd, 0);
    EXPECT_FALSE(InetClientConnectionExists(&r));
    EXPECT_TRUE(!IsValidConnObject(conn) || conn->fState != kConnLoggedIn);
    ASSERT_TRUE(IsValidConnObject(kept));
    EXPECT_EQ(kept->fState, kConnLoggedIn);
    EXPECT_TRUE(InetClientConnectionExists(&o));
    // Her password logs in again, on a new connection.
    Session again;
    ASSERT_EQ(again.ConnectPooled(&r), 0);
    EXPECT_NE(again.Connection(), nullptr);
    EXPECT_EQ(again.Connection()->fState, kConnLoggedIn);
    ASSERT_EQ(again.Logout(0, 600), 0);
}

// A ticket login names no user: its pooled connection is found again by the ticket alone (what
// tells a second use of the ticket), never by another ticket, and never by a password login.
TEST_F(CoreSessionTest, ATicketLoginIsFoundInThePoolByItsTicket) {
    std::string answer = ControlLine(control, "ticket demo");
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    std::string ticket = answer.substr(3);
    InetLoginInfo r;
    r.service = 16;
    r.credential = ticket.c_str();
    EXPECT_FALSE(InetClientConnectionExists(&r));
    Session s;
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    ASSERT_EQ(s.Logout(0, 600), 0);
    EXPECT_TRUE(InetClientConnectionExists(&r));
    std::string other = ticket;
    other[0] = other[0] == '0' ? '1' : '0';
    InetLoginInfo o = r;
    o.credential = other.c_str();
    EXPECT_FALSE(InetClientConnectionExists(&o));
    InetLoginInfo none;
    none.service = 16;
    EXPECT_FALSE(InetClientConnectionExists(&none));
    InetLoginInfo password = User("demo", "demo-pass");
    EXPECT_FALSE(InetClientConnectionExists(&password));
    // The same ticket again is served by the pooled login, not by a second login.
    Session again;
    ASSERT_EQ(again.ConnectPooled(&r), 0);
    EXPECT_EQ(Logins(), 1);
    ASSERT_EQ(again.Logout(0, 600), 0);
}

// The session resource packages of the login, as the seed lists them for demo; another user has
// none, and a session without a connection none either.
TEST_F(CoreSessionTest, TheLoginsResourcePackagesAreListed) {
    Session s;
    InetLoginInfo r = User("demo", "demo-pass");
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    std::vector<CInetClient::ResourcePackage> got = s.GetSessResourcePackages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got[0].name, "demo-skin");
    EXPECT_EQ(got[0].version, 258u);
    EXPECT_STREQ(got[1].name, "demo-strings");
    EXPECT_EQ(got[1].version, 3u);
    ASSERT_EQ(s.Logout(0, 0), 0);
    EXPECT_TRUE(s.GetSessResourcePackages().empty());
    Session alice;
    InetLoginInfo a = User("alice", "Wonder1and");
    ASSERT_EQ(alice.ConnectPooled(&a), 0);
    EXPECT_TRUE(alice.GetSessResourcePackages().empty());
    ASSERT_EQ(alice.Logout(0, 0), 0);
}

TEST_F(CoreSessionTest, LogoutVariants) {
    struct Case {
        const char* what;
        int disconnect;
        int32_t seconds;
        int32_t defaultIdle;
        bool pooled;
    } cases[] = {
        {"default idle 0 keeps it without a deadline", 0, -1, 0, true},
        {"negative default idle disconnects", 0, -1, -1, false},
        {"disconnect flag", 1, 600, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.fDefaultIdleSeconds = c.defaultIdle;
        InetLoginInfo r = User("bob", "Builder42");
        ASSERT_EQ(s.ConnectPooled(&r), 0);
        CICMGConnObject* conn = s.Connection();
        ASSERT_EQ(s.Logout(c.disconnect, c.seconds), 0);
        PollConnections(3);
        EXPECT_EQ(IsValidConnObject(conn), c.pooled);
        if (c.pooled) {
            EXPECT_EQ(conn->fIdleDeadline, 0u);
        }
        InetClientShutdownService(0);
        PollConnections(3);
    }
    Session never;
    EXPECT_EQ(never.Logout(0, 0), 1010);
}

TEST_F(CoreSessionTest, DifferentUsersAndCasesGetDifferentConnections) {
    Session a, b, c;
    InetLoginInfo ra = User("alice", "Wonder1and"), rb = User("bob", "Builder42"), rc = User("ALICE", "Wonder1and");
    ASSERT_EQ(a.ConnectPooled(&ra), 0);
    ASSERT_EQ(b.ConnectPooled(&rb), 0);
    EXPECT_NE(a.Connection(), b.Connection());
    c.ConnectPooled(&rc);  // whether the server takes the other case or not, it never shares alice's
    EXPECT_NE(c.Connection(), a.Connection());
    EXPECT_EQ(Logins(), c.Connection() ? 3 : 2);
}

TEST_F(CoreSessionTest, RecordWithoutEqualCredentialIsNeverShared) {
    Session a;
    InetLoginInfo ra = User("alice", "Wonder1and");
    ASSERT_EQ(a.ConnectPooled(&ra), 0);
    ASSERT_EQ(a.Logout(0, 600), 0);
    struct Case {
        const char* what;
        const char* password;
        const char* digest;
        const char* credential;
    } cases[] = {
        {"no credential at all", nullptr, nullptr, nullptr},
        {"empty password", "", nullptr, nullptr},
        {"wrong password", "Wonder1anD", nullptr, nullptr},
        {"a digest the connection never had", nullptr, "0123456789abcdef0123456789abcdef", nullptr},
        {"a credential the connection never had", nullptr, nullptr, "ticket"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        InetLoginInfo r = User("alice", c.password);
        r.digest = c.digest;
        r.credential = c.credential;
        EXPECT_EQ(InetClientPoolFind(&r), nullptr);
    }
    EXPECT_NE(InetClientPoolFind(&ra), nullptr);
}

TEST_F(CoreSessionTest, ChallengeResponseLoginsAreNeverShared) {
    Session a, b;
    InetLoginInfo r = User("alice", "Wonder1and");
    r.connectKind = 3;
    r.response = "replayed";
    ASSERT_EQ(a.ConnectPooled(&r), 0);
    ASSERT_EQ(a.Logout(0, 600), 0);
    InetLoginInfo replay = r;
    replay.password = nullptr;
    replay.digest = "replayed";
    EXPECT_EQ(InetClientPoolFind(&replay), nullptr);
    EXPECT_EQ(InetClientPoolFind(&r), nullptr);
    InetLoginInfo again = r;
    ASSERT_EQ(b.ConnectPooled(&again), 0);
    EXPECT_EQ(Logins(), 2);
}

TEST_F(CoreSessionTest, DesktopAndTypedFolderOpenAndListRows) {
    Session s;
    InetLoginInfo r;
    r.service = 14;
    r.isPublic = 1;  // the connection file's gateway account
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    ASSERT_EQ(s.OpenDesktop(), 0);
    CInetObject* desk = s.GetInetObject(-1);
    ASSERT_NE(desk, nullptr);
    EXPECT_EQ(desk->fObjType, 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_NE(desk->ListingStore(), nullptr);
    EXPECT_GT(desk->ListingStore()->RowCount(), 0);

    ASSERT_EQ(s.OpenTypedFolder(12), 0);
    CInetObject* folder = s.GetInetObject(-1);
    ASSERT_NE(folder, nullptr);
    EXPECT_NE(folder, desk);
    EXPECT_EQ(s.StackDepth(), 1);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_NE(folder->ListingStore(), nullptr);
    // The configuration folder of the demo seed: ten forms, nine documents, two files, three folders
    // (Filters, Certificates and the public file-transfer folder "FTP").
    std::map<int, int> byType;
    for (int32_t i = 0; i < folder->ListingStore()->RowCount(); i++) {
        if (MLItem* row = folder->ListingStore()->GetItem(i)) byType[row->ObjType]++;
    }
    EXPECT_EQ(byType, (std::map<int, int>{{2, 3}, {6, 2}, {17, 10}, {22, 9}}));
    // Closing the folder makes the desktop current again.
    EXPECT_EQ(s.CloseObject(0), 0);
    EXPECT_EQ(s.GetInetObject(-1), desk);
}

TEST_F(CoreSessionTest, SecondOpenOfTheSameObjectIsSharedWithoutARequest) {
    Session a, b;
    InetLoginInfo r;
    r.service = 14;
    r.isPublic = 1;
    ASSERT_EQ(a.ConnectPooled(&r), 0);
    ASSERT_EQ(b.ConnectPooled(&r), 0);
    ASSERT_EQ(a.Connection(), b.Connection());
    ASSERT_EQ(a.OpenTypedFolder(12), 0);
    CInetObject* first = a.GetInetObject(-1);
    ASSERT_NE(first, nullptr);
    auto opened = [&]() {
        std::vector<int16_t> ids;
        for (CMGServObject* o = a.Connection()->fRegistry; o; o = o->fNext)
            if (o->ObjID >= 10) ids.push_back(o->ObjID);
        return ids;
    };
    std::vector<int16_t> before = opened();
    int32_t refs = first->RefCount;
    ASSERT_EQ(b.OpenTypedFolder(12), 0);
    EXPECT_EQ(b.GetInetObject(-1), first);
    EXPECT_EQ(first->RefCount, refs + 1);
    // The request cache answered it: no object was opened on the server.
    PollConnections(3);
    EXPECT_EQ(opened(), before);
}

TEST_F(CoreSessionTest, ForcedAnswersTakeTheirRoads) {
    Session s;
    InetLoginInfo r = User("alice", "Wonder1and");
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    // 1068: the open is sent twice and, with no unsolicited object arriving, ends with 1068 and the
    // registration withdrawn.
    ASSERT_EQ(ControlLine(control, "fail 4 1068"), "ok");
    EXPECT_EQ(s.OpenObjectPriv(0, 4, false, false), 1068);
    EXPECT_EQ(s.Connection()->CountUnsolicitedObjects(&s), 0);
    EXPECT_EQ(s.Connection()->Unsolicited().FindOwnerEntry(&s, 7, -1), nullptr);
    // 62 naming an ObjID this connection never opened: closed at the server, asked once more,
    // then given up with 1081.
    ASSERT_EQ(ControlLine(control, "fail 5 62"), "ok");
    EXPECT_EQ(s.OpenObjectPriv(0, 5, false, false), 1081);
    bool logged = false;
    for (auto& l : lines) logged |= l.find("Received open dup for unknown objID") != std::string::npos;
    EXPECT_TRUE(logged);
    // An error code passes through.
    ASSERT_EQ(ControlLine(control, "fail 6 1030"), "ok");
    EXPECT_EQ(s.OpenObjectPriv(0, 6, false, false), 1030);
    // The session still works.
    ASSERT_EQ(ControlLine(control, "fail 4 0"), "ok");
    EXPECT_EQ(s.OpenObjectPriv(0, 4, false, false), 0);
    EXPECT_EQ(s.WaitForObject(-1), 0);
}

TEST_F(CoreSessionTest, SilentServerEndsTheOpenAtTheDeadline) {
    Session s;
    InetLoginInfo r = User("alice", "Wonder1and");
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    CICMGConnObject* conn = s.Connection();
    InetClientSetReplyTimeout(1);
    ASSERT_EQ(ControlLine(control, "silent on"), "ok");
    EXPECT_EQ(s.OpenObjectPriv(0, 4, false, false), 1027);
    EXPECT_TRUE(conn->fFlaggedForDisconnect);
    // The connection is no longer handed out; the session lets go of it.
    EXPECT_EQ(InetClientPoolFind(&r), nullptr);
    EXPECT_EQ(s.Logout(0, 600), 0);
    PollConnections(3);
    PollConnections(3);
    EXPECT_FALSE(IsValidConnObject(conn));
    ASSERT_EQ(ControlLine(control, "silent off"), "ok");
    Session again;
    EXPECT_EQ(again.ConnectPooled(&r), 0);
}

// The handler task that waits for a silent server yields to the other tasks all along, and
// gets its answer at the deadline.
struct KernelRun {
    std::string control;
    ZPErr login = -1, open = -1;
    bool handlerDone = false;
    int64_t otherPasses = 0, passesDuringWait = 0;
};
KernelRun* gRun = nullptr;

TEST_F(CoreSessionTest, HandlerTaskGoesOnAfterASilentServer) {
    KernelRun run;
    run.control = control;
    gRun = &run;
    InetClientSetReplyTimeout(1);
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(0x100000, [](ZPTaskID) {
                            auto s = std::make_unique<Session>();
                            InetLoginInfo r = User("alice", "Wonder1and");
                            gRun->login = s->ConnectPooled(&r);
                            if (gRun->login == 0 && ControlLine(gRun->control, "silent on") == "ok") {
                                int64_t before = gRun->otherPasses;
                                gRun->open = s->OpenObjectPriv(0, 4, false, false);
                                gRun->passesDuringWait = gRun->otherPasses - before;
                                ControlLine(gRun->control, "silent off");
                                s->Logout(1, 0);
                            }
                            gRun->handlerDone = true;
                        }, nullptr);
                        ZPTaskCreate(0x100000, [](ZPTaskID) {
                            while (!gRun->handlerDone) {
                                gRun->otherPasses++;
                                ZPTaskYieldMillis(1, false);
                            }
                        }, nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    gRun = nullptr;
    EXPECT_EQ(run.login, 0);
    EXPECT_EQ(run.open, 1027);
    EXPECT_TRUE(run.handlerDone);
    EXPECT_GT(run.passesDuringWait, 100);  // about a second of 1 ms passes
}

TEST_F(CoreSessionTest, PathOpensReachFoldersAndShareOpenOnes) {
    Session s;
    InetLoginInfo r;
    r.service = 14;
    r.isPublic = 1;
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    ASSERT_EQ(s.OpenTypedFolder(12), 0);
    int16_t folder = s.GetCurrentObjID();
    ASSERT_GE(folder, 10);
    // The server answers a path to an object already open on the connection with that object.
    ASSERT_EQ(s.OpenPathSpecial(2, "|/1:12", nullptr, nullptr), 0);
    EXPECT_EQ(s.GetCurrentObjID(), folder);
    ASSERT_EQ(s.OpenPathSpecial(2, "|/1:12|Filters", nullptr, nullptr), 0);
    int16_t filters = s.GetCurrentObjID();
    EXPECT_GE(filters, 10);
    EXPECT_NE(filters, folder);
    EXPECT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(s.GetInetObject(-1)->fObjType, 2);
    // A path that names nothing fails and leaves the previous object current.
    EXPECT_EQ(s.OpenPathSpecial(2, "|/1:12|No such folder", nullptr, nullptr), 1005);
    EXPECT_EQ(s.StackDepth(), 2);
}

}  // namespace

// A message box the server showed is answered through the session: the answer reaches the server
// at the box's number (the one shown last for -1, else the number given) and the box is gone.
TEST_F(CoreSessionTest, MessageBoxesAreAnsweredAtTheirNumbers) {
    QuietSession s;
    ASSERT_EQ(s.AnswerMessageBox(1, -1), 1027);  // no connection yet
    InetLoginInfo r = User("demo", "demo-pass");
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    struct Case {
        int16_t answer;
        bool explicitNumber;  // answer at a number given (the box's own plus 100), not -1
    };
    const Case cases[] = {{2, false}, {-7, false}, {32767, false}, {1, true}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("answer " + std::to_string(c.answer) + (c.explicitNumber ? " at a number" : " at -1"));
        const std::string shown = ControlLine(control, "msgbox demo 3 Quota|Nearly full");
        ASSERT_EQ(shown.substr(0, 3), "ok ");
        const int32_t id = std::stoi(shown.substr(3));
        int32_t seen = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!s.GetMessageBox(nullptr, nullptr, nullptr, &seen) && std::chrono::steady_clock::now() < until)
            ASSERT_EQ(s.IdleConn(5), 0);
        ASSERT_EQ(seen, id);
        const int32_t number = c.explicitNumber ? id + 100 : -1;
        ASSERT_EQ(s.AnswerMessageBox(c.answer, number), 0);
        EXPECT_FALSE(s.GetMessageBox(nullptr, nullptr, nullptr, nullptr));
        // A request answered after it: the answer was read before.
        char name[64];
        ASSERT_EQ(s.ResolveCID(1001, name, sizeof name, nullptr, 0, 0, 0), 0);
        const std::string line = "message box " + std::to_string(c.explicitNumber ? id + 100 : id) + " of demo answered " +
                                 std::to_string(c.answer);
        EXPECT_EQ(ServerLogged(line).size(), 1u) << line;
    }
}

// Dropping the views of an open folder frees every row map: the filters set on them are gone, the
// listing stays, and a view set again maps the rows it mapped before.
TEST_F(CoreSessionTest, ResetRowMapsDropsEveryViewOfTheObject) {
    QuietSession s;
    EXPECT_EQ(s.ResetRowMaps(-1), 1027);
    InetLoginInfo r = User("demo", "demo-pass");
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    EXPECT_EQ(s.ResetRowMaps(-1), 1015);  // nothing current
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* box = s.GetInetObject(-1);
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->ListingStore(), nullptr);
    const int32_t rows = box->ListingStore()->RowCount();
    ASSERT_GT(rows, 0);
    ViewFilter f;
    f.Reset();
    for (int32_t map : {0, 1, 2, 3}) ASSERT_EQ(s.SetObjectViewFilter(-1, &f, map), 0) << map;
    ASSERT_NE(box->RowMap, nullptr);
    const int32_t mapped = box->RowMap->RowCount();  // the rows the filter shows
    ASSERT_GT(mapped, 0);
    ViewFilter out;
    for (int32_t map : {0, 1, 2, 3}) ASSERT_EQ(s.GetObjectViewFilter(-1, &out, map), 0) << map;
    EXPECT_EQ(s.ResetRowMaps(int16_t(box->ObjID + 500)), 1005);  // not open: nothing dropped
    ASSERT_EQ(s.GetObjectViewFilter(-1, &out, 0), 0);
    struct Case {
        int16_t objID;
    };
    for (const Case c : {Case{-1}, Case{box->ObjID}}) {
        SCOPED_TRACE(c.objID);
        ASSERT_EQ(s.SetObjectViewFilter(-1, &f, 2), 0);
        ASSERT_EQ(s.ResetRowMaps(c.objID), 0);
        for (int32_t map : {0, 1, 2, 3}) EXPECT_EQ(s.GetObjectViewFilter(-1, &out, map), 1081) << map;
        EXPECT_EQ(box->RowMap, nullptr);
        EXPECT_EQ(box->RowMap2, nullptr);
        EXPECT_TRUE(box->RowMaps.empty());
        EXPECT_EQ(box->ListingStore()->RowCount(), rows);
        EXPECT_EQ(s.GetInetObject(-1), box);
        ASSERT_EQ(s.SetObjectViewFilter(-1, &f, 0), 0);
        ASSERT_NE(box->RowMap, nullptr);
        EXPECT_EQ(box->RowMap->RowCount(), mapped);
    }
}
