// The TCP front of the core-server stand-in: a listening session of the MGP session API on a
// loopback address; every accepted session (MGPAccept) runs a CoreSession on a thread of its own
// over the shared store.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresrv/core_crypto.h"
#include "coresrv/core_session.h"
#include "coresrv/core_store.h"
#include "mgp/mgp_api.h"

class CoreServer {
public:
    CoreServer(CoreStore* store, const CoreConfig& config);
    ~CoreServer();

    // Listens (port 0 picks a free port). Only loopback addresses are accepted.
    bool Listen(const std::string& address, uint16_t port, std::string* error);
    uint16_t Port() const { return fPort; }
    void Start();   // accept loop on its own thread
    void Run();     // accept loop on the calling thread, until Stop
    void Stop();
    int ActiveConnections() const { return fActive.load(); }

    static constexpr int kMaxConnections = 512;
    static constexpr int kIdleSeconds = 600;
    static constexpr int kSendTimeoutSeconds = 30;

private:
    void Serve(MGPHandle h, int number, std::atomic<bool>* done);
    void ReapFinished();
    struct Worker {
        std::thread thread;
        std::unique_ptr<std::atomic<bool>> done;
    };

    CoreStore* fStore;
    CoreConfig fConfig;
    CoreRSAKey fKey;
    MGPHandle fListener = nullptr;
    uint16_t fPort = 0;
    std::atomic<bool> fStop{false};
    std::atomic<int> fActive{0};
    std::atomic<int> fNumber{0};
    std::thread fAcceptThread;
    std::mutex fThreadsLock;
    std::vector<Worker> fThreads;
};
