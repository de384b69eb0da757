// The benchmarks' core server: a scratch copy of the demo seed served on a loopback port, and the
// gateway's client module set up to reach it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "coresrv/core_server.h"
#include "zr_temp_dir.h"

struct BenchCore {
    zrtest::TempDir scratch;
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    bool ok = false;  // the store opened and the server listens

    // The store in a scratch folder named after name, served with config (whose log goes nowhere
    // unless it names one).
    explicit BenchCore(const char* name, CoreConfig config = {}) : scratch(name), cfg(std::move(config)) {
        if (!cfg.log) cfg.log = [](const std::string&) {};
        std::string err;
        if (!store.Open(scratch.path() + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) return;
        server = std::make_unique<CoreServer>(&store, cfg);
        if (!server->Listen("127.0.0.1", 0, &err)) return;
        server->Start();
        ok = true;
    }
    ~BenchCore() {
        if (server) server->Stop();
    }
    BenchCore(const BenchCore&) = delete;
    BenchCore& operator=(const BenchCore&) = delete;

    const std::string& Dir() const { return scratch.path(); }
};
