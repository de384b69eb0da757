// The gateway's client module (the connection pool of inetcli) set up to reach a BenchCore
// through a connection document in its folder, and shut down after the bench.
#pragma once

#include "bench_core.h"
#include "core_document.h"
#include "inetcli/inet_client.h"

// A client session of the pool that does nothing when idle.
struct BenchSession : CInetClient {
    BenchSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
};

struct BenchClientStack {
    bool ok = false;
    explicit BenchClientStack(const BenchCore& core) {
        if (!core.ok || !WriteConnectionDocument(core.Dir(), core.server->Port())) return;
        ConnLibStartup(10);
        ok = InetClientInit(20, (core.Dir() + "/zaruvevu.mg").c_str(), 32, nullptr, true) == 0;
    }
    ~BenchClientStack() {
        InetClientShutdownService(0);
        DestroyConnections();
        InetClientEnd();
    }
    BenchClientStack(const BenchClientStack&) = delete;
    BenchClientStack& operator=(const BenchClientStack&) = delete;
};

// A core server of the demo seed and the client module reaching it: ok when both are up.
struct BenchCoreAndClients {
    BenchCore core;
    BenchClientStack clients{core};
    bool ok = clients.ok;
    explicit BenchCoreAndClients(const char* name) : core(name) {}
};
