// A pooled connection on the scripted peer and a session whose waits run a hook after the replies
// of each step are processed: the hook stands in for the server's fill of objects the test opens.
#pragma once

#include <functional>

#include "inetcli/inet_client.h"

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
