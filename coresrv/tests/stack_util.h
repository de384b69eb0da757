// Helpers of the tests that drive the server with the gateway's own client stack: a scratch folder,
// a connection object that keeps the errors it reports, and polling until a condition holds.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mgp/mgp_conn.h"
#include "zr_temp_dir.h"

struct StackConn : CMGConnObject {
    std::vector<ZPErr> errors;
    void ReportError(int32_t, ZPErr code, const uint8_t*) override { errors.push_back(code); }
    void HandleConnectError(ZPErr code) override { errors.push_back(code); }
};

// Polls the connections until done() holds or the seconds have passed; done() at the end.
template <class F>
bool PollUntil(F done, int seconds = 5) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
        PollConnections(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}
