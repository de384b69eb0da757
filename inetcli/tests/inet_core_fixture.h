// A core-server stand-in seeded with the demo organisation and what a test adds, listening on
// loopback, and the connection file that points the pooled sessions at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core_client.h"
#include "core_document.h"
#include "coresrv/core_server.h"
#include "inetcli/inet_client.h"
#include "stack_util.h"

// A session with no work of its own.
struct GatewaySession : CInetClient {
    GatewaySession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
};

class CoreFixture : public ::testing::Test {
protected:
    // Fixture lines added to the demo seed.
    virtual void Seed(std::string* text) {}

    void SetUp() override {
        std::string err;
        ASSERT_TRUE(store.Open(scratch.path() + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) << err;
        std::string extra;
        Seed(&extra);
        if (!extra.empty()) {
            ASSERT_TRUE(store.Seed(extra, &err)) << err;
        }
        cfg.log = [](const std::string& l) { if (getenv("ZR_CORE_LOG")) fprintf(stderr, "%s\n", l.c_str()); };
        server = std::make_unique<CoreServer>(&store, cfg);
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        control = scratch.path() + "/ctl";
        ASSERT_TRUE(server->ListenControl(control, &err)) << err;
        server->Start();
        ASSERT_TRUE(WriteConnectionDocument(scratch.path(), server->Port()));
        ConnLibStartup(10);
        ASSERT_EQ(InetClientInit(20, (scratch.path() + "/zaruvevu.mg").c_str(), 32, nullptr, true), 0);
    }
    void TearDown() override {
        InetClientShutdownService(0);
        DestroyConnections();
        InetClientEnd();
        InetClientSetReplyTimeout(120);
        server->Stop();
    }
    // Logs the session in on the gateway's pooled connection as a mail client does.
    static ZPErr LoginAs(GatewaySession& s, const char* user, const char* password) {
        InetLoginInfo r;
        r.service = 16;
        r.user = user;
        r.password = password;
        return s.ConnectPooled(&r);
    }
    // Logs demo in (as the service given) and opens its inbox: *box is the inbox, *rows its
    // listing. Call it under ASSERT_NO_FATAL_FAILURE.
    static void OpenDemoInbox(GatewaySession& s, CInetObject** box, CRecordDataStore** rows, int16_t service = 16) {
        *box = nullptr;
        *rows = nullptr;
        InetLoginInfo r;
        r.service = service;
        r.user = "demo";
        r.password = "demo-pass";
        ASSERT_EQ(s.ConnectPooled(&r), 0);
        ASSERT_EQ(s.OpenTypedFolder(1), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        *box = s.GetInetObject(-1);
        ASSERT_NE(*box, nullptr);
        *rows = (*box)->ListingStore();
        ASSERT_NE(*rows, nullptr);
    }
    // Logs the session in on the gateway's pooled connection and opens a path; the object, or
    // null when either fails.
    CInetObject* OpenPath(GatewaySession& s, const char* path) {
        InetLoginInfo r;
        r.service = 14;
        r.isPublic = 1;
        if (!s.IsConnValid() && s.ConnectPooled(&r) != 0) return nullptr;
        if (s.OpenPathSpecial(2, path, nullptr, nullptr) != 0) return nullptr;
        return s.GetInetObject(-1);
    }

    zrtest::TempDir scratch{"inetcli"};
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    std::string control;
};
