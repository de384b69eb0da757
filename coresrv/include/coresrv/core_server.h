// The TCP front of the core-server stand-in: listens on a loopback address, one thread per
// connection, each running a CoreSession over the shared store.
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

class CoreServer {
public:
    CoreServer(CoreStore* store, const CoreConfig& config);
    ~CoreServer();

    // Binds and listens (port 0 picks a free port). Only loopback addresses are accepted.
    bool Listen(const std::string& address, uint16_t port, std::string* error);
    uint16_t Port() const { return fPort; }
    void Start();   // accept loop on its own thread
    void Run();     // accept loop on the calling thread, until Stop
    void Stop();
    int ActiveConnections() const { return fActive.load(); }

    static constexpr int kMaxConnections = 512;
    static constexpr int kIdleSeconds = 600;

private:
    void Serve(int fd, int number, std::atomic<bool>* done);
    void ReapFinished();
    struct Worker {
        std::thread thread;
        std::unique_ptr<std::atomic<bool>> done;
    };

    CoreStore* fStore;
    CoreConfig fConfig;
    CoreRSAKey fKey;
    int fListen = -1;
    uint16_t fPort = 0;
    std::atomic<bool> fStop{false};
    std::atomic<int> fActive{0};
    std::atomic<int> fNumber{0};
    std::thread fAcceptThread;
    std::mutex fThreadsLock;
    std::vector<Worker> fThreads;
    std::vector<int> fFds;
};
