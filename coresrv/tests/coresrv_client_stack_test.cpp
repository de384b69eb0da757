// The gateway's own client stack (connection object, session API, TCP link) against coresrv.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "coresrv/core_server.h"
#include "mgp/mgp_conn.h"
#include "stack_util.h"
#include "zp/zp_codepage.h"

namespace {

// A core server on loopback over the store in dir; a fault script when given. Stop() ends it.
struct RunningServer {
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;

    void Start(const std::string& dir, const std::string& fixture, const char* fault = nullptr) {
        std::string err;
        ASSERT_TRUE(store.Open(dir + "/db", fixture, &err)) << err;
        cfg.log = [](const std::string&) {};
        if (fault) ASSERT_TRUE(CoreFault::Parse(fault, &cfg.fault));
        server = std::make_unique<CoreServer>(&store, cfg);
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        server->Start();
    }
    uint16_t Port() const { return server->Port(); }
    void Stop() { server->Stop(); }
};

}  // namespace

TEST(CoreClientStack, LoginAtEachVersionAndCipher) {
    // MGPENCROVRD 3 asks for CAST only (encryption kind 2), 1 for None only (kind 0); without it
    // Legacy is preferred (kind 3).
    struct { uint16_t version; const char* encrypt; const char* extra; uint32_t cipher; } cases[] = {
        {5909, "0", "", kMGPCryptNone},          {10000, "1", "", kMGPCryptLegacy},
        {10995, "1", "", kMGPCryptLegacy},       {13000, "1", "", kMGPCryptLegacy},
        {13000, "1", "MGPENCROVRD=3\n", kMGPCryptCAST}, {13000, "1", "MGPENCROVRD=1\n", kMGPCryptNone},
        {13000, "0", "", kMGPCryptLegacy},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " MGPENCRYPT " << c.encrypt << " " << c.extra);
        zrtest::TempDir scratch("coresrv");
        const std::string& dir = scratch.path();
        CoreStore store;
        std::string err;
        ASSERT_TRUE(store.Open(dir + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) << err;
        CoreConfig cfg;
        cfg.serverVersion = c.version;
        std::vector<std::string> log;
        std::mutex logLock;
        cfg.log = [&](const std::string& s) {
            std::lock_guard<std::mutex> g(logLock);
            log.push_back(s);
        };
        CoreServer server(&store, cfg);
        ASSERT_TRUE(server.Listen("127.0.0.1", 0, &err)) << err;
        server.Start();
        ConnLibStartup(10);
        auto* conn = new StackConn;
        conn->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string profile = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server.Port()) +
                              "\nMGP2=1\nMGPENCRYPT=" + c.encrypt + "\n" + c.extra;
        ASSERT_EQ(conn->LoadSettingsText("USERID = alice\rPASSWORD = Wonder1and\r", profile.c_str(), 8), 0);
        ASSERT_EQ(conn->ConnectEx(0, nullptr, nullptr, nullptr), 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (conn->fState != kConnLoggedIn && conn->fState != kConnFailed &&
               std::chrono::steady_clock::now() < until) {
            PollConnections(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(conn->fState, kConnLoggedIn);
        EXPECT_TRUE(conn->errors.empty()) << (conn->errors.empty() ? 0 : conn->errors[0]);
        EXPECT_EQ(conn->GetServerVersion(), c.version);
        if (conn->fSession && conn->fState == kConnLoggedIn) {
            EXPECT_EQ(conn->fSession->GetCipher(), c.cipher);
        }
        DestroyConnObject(conn, nullptr);
        DestroyConnections();
        server.Stop();
        if (HasFailure()) {
            for (auto& l : log) std::printf("%s\n", l.c_str());
        }
    }
}

namespace {

// Opens store object 4 and asks for all its data; keeps the subject (field 1001).
struct SubjectObject : CMGServObject {
    explicit SubjectObject(CMGConnObject* c) : CMGServObject(c) {}
    std::string subject;
    bool asked = false;
    int failures = 0;
    void HandleFieldData(int32_t fieldID, int32_t, uint8_t* data, int32_t length, int) override {
        if (fieldID == 1001 && length >= 0) subject.assign(reinterpret_cast<char*>(data) + 2, size_t(length));
    }
    void RequestFail(int cls, uint8_t* record) override {
        failures++;
        CMGServObject::RequestFail(cls, record);
    }
};

// The test's own reference to an object: the connection holds another one while the object is
// registered, and drops it when it is destroyed with fDropOnDestroy set.
struct SubjectRef {
    SubjectObject* p = nullptr;
    SubjectRef() = default;
    explicit SubjectRef(CMGConnObject* c) : p(new SubjectObject(c)) { p->AddRef(); }
    SubjectRef(SubjectRef&& o) noexcept : p(o.p) { o.p = nullptr; }
    SubjectRef& operator=(SubjectRef&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ~SubjectRef() {
        if (p) p->Release();
    }
    SubjectObject* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Destroys a connection object and drops the objects registered with it.
void Destroy(CMGConnObject* conn) {
    conn->fDropOnDestroy = true;
    DestroyConnObject(conn, nullptr);
}

}  // namespace

TEST(CoreClientStack, FiftyConnectionsLogInAndReadAnObject) {
    zrtest::TempDir scratch("coresrv");
    RunningServer server;
    ASSERT_NO_FATAL_FAILURE(server.Start(scratch.path(), ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt"));
    ConnLibStartup(10);
    const int kCount = 50;
    std::vector<StackConn*> conns;
    std::vector<SubjectRef> objects(kCount);
    for (int i = 0; i < kCount; i++) {
        auto* conn = new StackConn;
        conn->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string profile = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server.Port()) +
                              "\nMGP2=1\nMGPENCRYPT=1\n" + (i % 3 == 0 ? "MGPENCROVRD=3\n" : "");
        ASSERT_EQ(conn->LoadSettingsText("USERID = alice\rPASSWORD = Wonder1and\r", profile.c_str(), 8), 0);
        ASSERT_EQ(conn->ConnectEx(i % 2 ? 3 : 0, nullptr, nullptr, nullptr), 0);
        conns.push_back(conn);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int done = 0;
    while (done < kCount && std::chrono::steady_clock::now() < until) {
        PollConnections(3);
        done = 0;
        for (int i = 0; i < kCount; i++) {
            StackConn* c = conns[size_t(i)];
            if (c->fState != kConnLoggedIn) continue;
            if (!objects[size_t(i)]) {
                objects[size_t(i)] = SubjectRef(c);
                objects[size_t(i)]->SendOpen(0, 4, 0);
            } else if (objects[size_t(i)]->ObjID > 0 && !objects[size_t(i)]->asked) {
                objects[size_t(i)]->asked = true;
                objects[size_t(i)]->RequestAllData();
            }
            if (objects[size_t(i)]->subject == "Welcome to the demo") done++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(done, kCount);
    for (int i = 0; i < kCount; i++) {
        EXPECT_TRUE(conns[size_t(i)]->errors.empty()) << i << ": " << conns[size_t(i)]->errors[0];
        if (objects[size_t(i)]) {
            EXPECT_EQ(objects[size_t(i)]->failures, 0) << i;
        }
    }
    for (auto* c : conns) Destroy(c);
    DestroyConnections();
    server.Stop();
}

namespace {

// Logs alice in on a fresh connection object to the port; polls until logged in or failed.
StackConn* LogIn(uint16_t port) {
    auto* conn = new StackConn;
    conn->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
    std::string profile = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(port) + "\nMGP2=1\nMGPENCRYPT=1\n";
    conn->LoadSettingsText("USERID = alice\rPASSWORD = Wonder1and\r", profile.c_str(), 8);
    conn->ConnectEx(0, nullptr, nullptr, nullptr);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (conn->fState != kConnLoggedIn && conn->fState != kConnFailed && std::chrono::steady_clock::now() < until) {
        PollConnections(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return conn;
}

}  // namespace

TEST(CoreClientStack, UpdateSurvivesRestartAndFaultsReachTheClient) {
    zrtest::TempDir scratch("coresrv");
    const std::string& dir = scratch.path();
    const std::string demo = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";
    ConnLibStartup(10);
    {
        RunningServer rs;
        ASSERT_NO_FATAL_FAILURE(rs.Start(dir, demo));
        StackConn* conn = LogIn(rs.Port());
        ASSERT_EQ(conn->fState, kConnLoggedIn);
        SubjectRef o(conn);
        o->SendOpen(0, 4, 0);
        ASSERT_TRUE(PollUntil([&] { return o->ObjID > 0; }));
        o->ObjUpdate(1001, -1, "Changed by the gateway", 22, 0);
        o->RequestAllData();
        ASSERT_TRUE(PollUntil([&] { return o->subject == "Changed by the gateway"; })) << o->subject;
        EXPECT_TRUE(conn->errors.empty());
        Destroy(conn);
        DestroyConnections();
        rs.Stop();
    }
    {
        RunningServer rs;  // the restart: a new server on the same data
        ASSERT_NO_FATAL_FAILURE(rs.Start(dir, demo, "error:5:1030"));
        StackConn* conn = LogIn(rs.Port());
        ASSERT_EQ(conn->fState, kConnLoggedIn);
        SubjectRef o(conn);
        o->SendOpen(0, 4, 0);  // the scripted error answers the open
        EXPECT_TRUE(PollUntil([&] { return o->failures > 0; }, 2)) << "ObjID " << o->ObjID << " errors "
                                                                   << conn->errors.size() << " "
                                                                   << (conn->errors.empty() ? 0 : conn->errors[0]);
        EXPECT_EQ(o->subject, "");
        Destroy(conn);
        DestroyConnections();
        rs.Stop();
        EXPECT_EQ(rs.store.GetField(4, 1001, -1)->value, "Changed by the gateway");
    }
    {
        RunningServer rs;
        ASSERT_NO_FATAL_FAILURE(rs.Start(dir, "", "drop:5"));
        StackConn* conn = LogIn(rs.Port());
        ASSERT_EQ(conn->fState, kConnLoggedIn);
        SubjectRef o(conn);
        o->SendOpen(0, 4, 0);  // the connection drops instead of answering
        ASSERT_TRUE(PollUntil([&] { return !conn->errors.empty(); }));
        EXPECT_EQ(conn->errors[0], 1027);
        Destroy(conn);
        DestroyConnections();
        rs.Stop();
    }
}
