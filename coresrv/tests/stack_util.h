// Helpers of the tests that drive the server with the gateway's own client stack: a scratch folder,
// a connection object that keeps the errors it reports, polling until a condition holds, a held
// reference to a client-stack object, the bytes of a handle, and the server itself in the test's
// process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresrv/core_server.h"
#include "inetcli/inet_object.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_mem.h"
#include "zr_temp_dir.h"
#include "zp/zp_codepage.h"

struct StackConn : CMGConnObject {
    std::vector<ZPErr> errors;
    void ReportError(int32_t, ZPErr code, const uint8_t*) override { errors.push_back(code); }
    void HandleConnectError(ZPErr code) override { errors.push_back(code); }
};

// Polls the connections until done() holds or the seconds have passed; done() at the end. The
// default is a deadline for what must happen, generous for a loaded machine (with every core
// busy a login has taken longer than five seconds).
template <class F>
bool PollUntil(F done, int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
        PollConnections(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// In a namespace of their own: test files that include this header only for the helpers above
// share unity batches with files that have names of their own like these.
namespace stacktest {

// A reference to a client-stack object that the test holds while it looks at it.
struct Ref {
    CInetObject* p = nullptr;
    explicit Ref(CInetObject* o) : p(o) {
        if (p) p->AddRef();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p) p->Release();
    }
    CInetObject* operator->() const { return p; }
};

// The bytes a handle holds; empty when there is no handle.
inline std::string Bytes(ZPHandle h) {
    if (!h) return {};
    const uint64_t n = ZPGetHandleSize64(h);
    const char* p = static_cast<const char*>(ZPLockHandle(h));
    std::string s(p ? p : "", p ? size_t(n) : 0);
    ZPUnlockHandle(h);
    return s;
}

// The server in the test's process: a store in a scratch folder seeded from a fixture, listening
// on a loopback port and a control socket, its log lines kept for the test to look at. Test
// fixtures derive from it beside testing::Test.
struct InProcessCore {
    explicit InProcessCore(const char* scratchPrefix) : scratch(scratchPrefix) {}
    zrtest::TempDir scratch;
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    std::string control;
    std::mutex linesLock;
    std::vector<std::string> lines;

    // Opens the store (seeded from the fixture) and keeps the log lines; cfg may change before
    // StartCore.
    ::testing::AssertionResult OpenCore(const char* fixture) {
        std::string err;
        if (!store.Open(scratch.path() + "/db", fixture, &err)) return ::testing::AssertionFailure() << err;
        cfg.log = [this](const std::string& l) {
            std::lock_guard<std::mutex> g(linesLock);
            lines.push_back(l);
        };
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult StartCore() {
        std::string err;
        server = std::make_unique<CoreServer>(&store, cfg);
        if (!server->Listen("127.0.0.1", 0, &err)) return ::testing::AssertionFailure() << err;
        control = scratch.path() + "/control";
        if (!server->ListenControl(control, &err)) return ::testing::AssertionFailure() << err;
        server->Start();
        return ::testing::AssertionSuccess();
    }
    // Logs c in as user over the loopback link (MGP2, encrypted), as the gateway's stack does.
    void Connect(CMGConnObject* c, const std::string& user, const std::string& password) {
        c->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string settings = "USERID = " + user + "\rPASSWORD = " + password + "\r";
        std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                           "\nMGP2=1\nMGPENCRYPT=1\n";
        ASSERT_EQ(c->LoadSettingsText(settings.c_str(), prof.c_str(), 8), 0);
        ASSERT_EQ(c->ConnectEx(0, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(PollUntil([&] { return c->fState == kConnLoggedIn || c->fState == kConnFailed; }));
        ASSERT_EQ(c->fState, kConnLoggedIn);
    }
    bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> g(linesLock);
        for (auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    size_t LoggedTimes(const std::string& text) {
        std::lock_guard<std::mutex> g(linesLock);
        size_t n = 0;
        for (auto& l : lines)
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
};

// Polls until the object has its data (or an error); true when it is ready.
inline bool WaitReady(CInetObject* o) {
    return PollUntil([&] { return o->State.state == kObjReady || o->State.state == kObjError; }) &&
           o->State.state == kObjReady;
}

}  // namespace stacktest
