// Helpers of the tests that drive the server with the gateway's own client stack: a scratch folder,
// a connection object that keeps the errors it reports, polling until a condition holds, a held
// reference to a client-stack object and the bytes of a handle.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "inetcli/inet_object.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_mem.h"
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

}  // namespace stacktest
