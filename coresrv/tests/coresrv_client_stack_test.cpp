// The gateway's own client stack (connection object, session API, TCP link) against coresrv.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "coresrv/core_server.h"
#include "mgp/mgp_conn.h"

namespace {

struct StackConn : CMGConnObject {
    std::vector<ZPErr> errors;
    void ReportError(int32_t, ZPErr code, const uint8_t*) override { errors.push_back(code); }
    void HandleConnectError(ZPErr code) override { errors.push_back(code); }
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
        char tmpl[] = "/tmp/coresrv-stack-XXXXXX";
        std::string dir = mkdtemp(tmpl);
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
        conn->SetClientInfo(3, 65001, 0x20 | 7, nullptr, nullptr);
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
        if (conn->fSession && conn->fState == kConnLoggedIn) EXPECT_EQ(conn->fSession->GetCipher(), c.cipher);
        DestroyConnObject(conn, nullptr);
        DestroyConnections();
        server.Stop();
        if (HasFailure()) {
            for (auto& l : log) std::printf("%s\n", l.c_str());
        }
        std::filesystem::remove_all(dir);
    }
}
