// Arbitrary cookie headers and key texts against the web-session lookups, with a few live
// sessions on pooled connections: the "mgisac" cookie's key, the key text itself, tickets and
// login-in-progress keys. What is checked: a key that no session made never finds one, and a
// found session is the one that holds the key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/auth/web_sessions.h"
#include "inetcli/inet_client.h"

namespace {

std::vector<uint64_t> gMade;

CICHTTP* Sessions() {
    static CICHTTP* keeper = [] {
        auto* s = new CICHTTP;
        for (int i = 0; i < 4; i++) {
            auto* conn = new CICMGConnObject(-1);
            conn->fState = kConnLoggedIn;
            s->SetConnection(conn);
            std::string user = "user" + std::to_string(i);
            if (HTTPSessionData* d = s->MakeSessionData("demo.example", user.c_str(), "pass", "", "", ""))
                gMade.push_back(d->primaryKey.key);
        }
        return s;
    }();
    return keeper;
}

bool Made(uint64_t key) {
    for (uint64_t k : gMade)
        if (k == key) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sessions();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string cstr = text.substr(0, text.find('\0'));
    CICHTTP probe;
    // As a cookie header: the session cookie's value, read as a key.
    probe.reqHeaders.Set("cookie", cstr.c_str());
    probe.ParseCookies();
    for (const char* candidate : {static_cast<const char*>(probe.authCookie), cstr.c_str()}) {
        uint64_t key = 0;
        if (!ParseSessionKeyText(candidate, &key)) continue;
        bool found = probe.FindSessionKey(nullptr, 0, uint32_t(key >> 32), uint32_t(key), true, nullptr, 0);
        if (found != Made(key)) __builtin_trap();
        if (found && (!probe.keyConnection || !HostForSessionKey(HTTPConnSessionData(probe.keyConnection), key)))
            __builtin_trap();
    }
    // Raw 8-byte keys and tickets.
    if (size >= 8) {
        uint64_t key = 0;
        memcpy(&key, data, 8);
        if (probe.FindSessionKey("demo.example", 0, uint32_t(key >> 32), uint32_t(key), false, nullptr, 0) != Made(key))
            __builtin_trap();
        if (HTTPFindTicketConnection(key)) __builtin_trap();  // no ticket was issued
    }
    // As a login-in-progress key: none was made, so none checks.
    if (HTTPLoggingIn().Check(cstr.c_str())) __builtin_trap();
    uint64_t login = 0;
    ParseLoginKey(cstr.c_str(), &login);
    return 0;
}
