// Sessions driven from tasks of the cooperative kernel, the way the connection objects use them:
// a host name looked up on a thread of its own, the wait callback yielding to other tasks.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "mgp/mgp_api.h"
#include "mgp/mgp_net.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"

namespace {

// Runs a listening server and a client as two tasks of one kernel run and echoes 100 numbered
// messages between them. The tasks share one record through gS without a lock, which works because
// they run by turns and hand over by yielding. A non-zero port releases the client, clientDone
// releases the server, and a recorded failure ends the loops on both sides. The outcome is checked
// only after the kernel has returned.
std::function<void()> gFirst;

ZPErr RunKernel(std::function<void()> first) {
    // The kernel takes a plain function, so its lambda can capture nothing; the body reaches it
    // through gFirst instead.
    gFirst = std::move(first);
    return ZPTaskRunKernel(0, nullptr, 0,
                           [](void*) -> ZPErr {
                               gFirst();
                               // The yield stands between a matching leave and enter, so the tasks
                               // just created can run and the critical state is restored before
                               // the return.
                               ZPTaskLeaveCritical(false);
                               ZPTaskYield();
                               ZPTaskEnterCritical(false);
                               return 0;
                           },
                           nullptr);
}

ZPErr YieldWait(void*) {
    ZPTaskYield();
    return 0;
}

struct Shared {
    uint16_t port = 0;
    bool serverDone = false, clientDone = false;
    int echoed = 0;
    std::string failure;
};
Shared* gS = nullptr;

void Fail(const std::string& why) {
    // Only the first reason is kept, since later failures often just follow from it.
    if (gS->failure.empty()) gS->failure = why;
}

void ServerTask(ZPTaskID) {
    MGPHandle listener = nullptr, server = nullptr;
    // Local port 0 lets the system pick a free one, so the number must be read back before the
    // client can connect.
    if (MGPOpen(&listener, kMGPConnTCP, "TCPLISTEN=1\nTCPLOCPORT=0\nBINDADDR=127.0.0.1\n", nullptr, nullptr, nullptr,
                nullptr, YieldWait, 1)) {
        Fail("listen");
        gS->serverDone = true;
        return;
    }
    gS->port = MGPListenPort(listener);
    // The pass limit turns a hang into an ordinary test failure: echoed then stays below 100.
    for (int i = 0; i < 2000000 && !gS->clientDone && gS->failure.empty(); i++) {
        MGPPoll(listener);
        if (!server) {
            // A zero result with server still null means no connection yet, and the next pass
            // tries again.
            if (MGPAccept(&server, listener, kMGPConnTCP, "", YieldWait, 0)) Fail("accept");
        } else {
            int cls = 0, rf = 0;
            tMGPMsg m;
            ZPErr e = MGPReceive(server, &cls, &m, &rf);
            if (e) Fail("server receive " + std::to_string(e));
            // The handshake is answered once here; any other non-zero class goes back unchanged
            // under its own class, and zero means nothing arrived.
            if (cls == 51) {
                MGPAnswerHandshake(server, &m, 0, 13000, true);
                MGPSetClientVersion(server, 13000);
                MGPSetReplyMark(server, true);
            } else if (cls) {
                if (MGPSend(server, cls, &m, true)) Fail("server send");
            }
        }
        ZPTaskYield();
    }
    if (server) MGPDispose(server);
    MGPDispose(listener);
    gS->serverDone = true;
}

void ClientTask(ZPTaskID) {
    while (!gS->port && gS->failure.empty()) ZPTaskYield();
    std::string p = "SERVER=localhost\nTCPREMPORT=" + std::to_string(gS->port) + "\n";
    MGPHandle client = nullptr;
    if (ZPErr e = MGPOpen(&client, kMGPConnTCP, p.c_str(), nullptr, nullptr, nullptr, nullptr, YieldWait, 0)) {
        Fail("open " + std::to_string(e));
        gS->clientDone = true;
        return;
    }
    bool up = false;
    // The open returns before the session is usable; polling carries the handshake forward until
    // the up flag shows.
    for (int i = 0; i < 2000000 && !up && gS->failure.empty(); i++) {
        ZPErr e = MGPPoll(client);
        if (e) Fail("client poll " + std::to_string(e));
        uint32_t flags = 0;
        MGPStatus(client, &flags, nullptr);
        up = flags & kMGPStatusUp;
        ZPTaskYield();
    }
    // More requests than the window holds: the sender waits in its callback while the server runs.
    tMGPMsg m;
    std::memset(&m, 0, sizeof m);
    for (int k = 0; up && k < 100 && gS->failure.empty(); k++) {
        m.b[0] = uint8_t(k);
        if (MGPSend(client, 24, &m, false)) Fail("client send");
    }
    for (int i = 0; up && i < 2000000 && gS->echoed < 100 && gS->failure.empty(); i++) {
        int cls = 0, rf = 0;
        tMGPMsg in;
        if (MGPReceive(client, &cls, &in, &rf)) Fail("client receive");
        if (cls == 24) {
            // echoed is both the count so far and the next number expected: after three answers
            // the fourth must carry 3, so a lost or swapped message fails.
            if (in.b[0] != uint8_t(gS->echoed)) Fail("order");
            gS->echoed++;
        }
        ZPTaskYield();
    }
    MGPDispose(client);
    gS->clientDone = true;
}

TEST(MGPKernel, SessionInTasksWithThreadedLookupAndYieldingWaits) {
    Shared s;
    gS = &s;
    bool workers = ZPInitWorkerThreads();
    RunKernel([] {
        ZPTaskCreate(65536 * 2, ServerTask, nullptr);
        ZPTaskCreate(65536 * 2, ClientTask, nullptr);
    });
    // Stopped only if they started, and only after the kernel run that may use them.
    if (workers) ZPStopWorkerThreads();
    gS = nullptr;
    EXPECT_EQ("", s.failure);
    EXPECT_EQ(100, s.echoed);
}

}  // namespace
