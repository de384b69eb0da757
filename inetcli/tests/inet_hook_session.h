// A pooled connection on the scripted peer and a session whose waits run a hook after the replies
// of each step are processed: the hook stands in for the server's fill of objects the test opens.
#pragma once

#include <functional>

#include "inetcli/inet_client.h"
#include "mgp_conn_fake.h"

struct PeerICConn : CICMGConnObject {
    PeerICConn() : CICMGConnObject(-1) {}
};

struct HookSession : CInetClient {
    HookSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
    ZPErr IdleConn(int32_t ms) override {
        ZPErr r = CInetClient::IdleConn(ms);
        if (afterStep) afterStep();
        return r;
    }
    std::function<void()> afterStep;
};

// A pooled connection logged in on the scripted peer: one message per receive (replies queued
// ahead reach the requests in turn) and a reply limit of 5 s, restored afterwards.
class PeerSessionTest : public LoggedInTestOf<PeerICConn> {
protected:
    void SetUp() override {
        LoggedInTestOf<PeerICConn>::SetUp();
        c->fPoolTag = kPoolTag;
        c->fMessagesPerReceive = 1;
        InetClientSetReplyTimeout(5);
    }
    void TearDown() override {
        InetClientSetReplyTimeout(120);
        LoggedInTestOf<PeerICConn>::TearDown();
    }
};
