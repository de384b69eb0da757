// Arbitrary Authorization headers, cookies, URL arguments, Referers and login-form bodies against
// the credential sources, with a few live web sessions and a live login challenge, under modes the
// input chooses. What is checked beyond memory safety: a source that finds credentials leaves a
// user id of at most 63 bytes and a password of at most 27 (never cut: longer ones are refused),
// a refused Authorization header leaves no user id or password behind, and a session found by a
// key is a session that the test made, and a Digest request taken by its cookie is taken into
// the session that cookie names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/auth/http_credentials.h"
#include "http/http_session.h"
#include "http/auth/web_sessions.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "zp/zp_mem.h"

namespace {

std::vector<CICMGConnObject*> gConns;
CICHTTP* gMaker = nullptr;  // made once, kept for the process's life with the sessions it made

// Session 1 is a Digest login: no password, a digest kernel, its key "1111222233334444" (the
// opaque of its challenge) and client nonce "c1".
constexpr const char* kDigestKey = "1111222233334444";

void Sessions() {
    static bool made = [] {
        gMaker = new CICHTTP;
        CICHTTP* maker = gMaker;
        for (int i = 0; i < 3; i++) {
            auto* conn = new CICMGConnObject(-1);
            conn->fState = kConnLoggedIn;
            maker->SetConnection(conn);
            std::string user = "user" + std::to_string(i);
            char challenge[32];
            snprintf(challenge, sizeof challenge, "[0000000%d-00000001]", i);
            maker->loginType = 0;
            maker->digestSessionKey = 0;
            if (i == 1) {
                CInetObject* profile = conn->CreateSysProfileObject(nullptr);
                FieldValue v{};
                const char kernel[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                SetFieldValueData(&v, kernel, sizeof kernel, 122, 7023, -1);
                AddFieldValue(&profile->Fields, &v);
                ClearFieldValue(&v);
                maker->loginType = 2;
                maker->digestSessionKey = 0x1111222233334444ull;
                snprintf(maker->digestCNonce, sizeof maker->digestCNonce, "c1");
            }
            maker->MakeSessionData("demo.example", user.c_str(), i == 1 ? "" : "pass", challenge, "", "");
            gConns.push_back(conn);
        }
        maker->SetConnection(nullptr);
        return true;
    }();
    (void)made;
}

bool Ours(CICMGConnObject* c) {
    for (CICMGConnObject* x : gConns)
        if (x == c) return true;
    return false;
}

void Check(CICHTTP& s, ZPErr r) {
    if (strnlen(s.userID, sizeof s.userID) > 63 || strnlen(s.password, sizeof s.password) > 27) __builtin_trap();
    if (s.keyConnection && !Ours(s.keyConnection)) __builtin_trap();
    if (r == 0 && s.loginType == 8 && s.keyConnection != gConns[1] && strcmp(s.authCookie, kDigestKey) == 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sessions();
    if (size < 4) return 0;
    uint32_t modes = (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16) & 0x1FFFFF;
    uint8_t which = data[3];
    std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
    std::string cstr = text.substr(0, text.find('\0'));
    char live[64];
    HTTPLoggingIn().Add(live, sizeof live);

    CICHTTP s;
    s.stream.reset(new CHTTPMemStream(""));
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    snprintf(s.authRealm, sizeof s.authRealm, "Core");
    snprintf(s.methodName, sizeof s.methodName, "GET");
    s.reqHeaders.Set("host", "demo.example");
    s.settings.allowedAuthModes = modes;
    s.pURLParser = std::make_unique<CURLParser>("/Login/Inbox/");
    ZPErr r = 0;
    switch (which % 6) {
        case 0: {
            s.reqHeaders.Set("authorization", cstr.c_str());
            r = GetAuthHeaderCredentials(s);
            if (r && (s.userID[0] || s.password[0])) __builtin_trap();
            break;
        }
        case 1: {
            std::string header = "Digest " + cstr;
            // A live nonce where the input names "LIVE".
            size_t at = header.find("LIVE");
            if (at != std::string::npos) header.replace(at, 4, live);
            s.reqHeaders.Set("authorization", header.c_str());
            // With the Digest session's cookie when the input asks for it.
            if (which & 0x40) {
                s.reqHeaders.Set("cookie", (std::string("mgisac=") + kDigestKey).c_str());
                s.ParseCookies();
            }
            r = GetAuthHeaderCredentials(s);
            if (r && (s.userID[0] || s.password[0])) __builtin_trap();
            // A Digest request taken by a cookie is in the session that cookie names.
            if (r == 0 && s.loginType == 8 && (!(which & 0x40) || s.keyConnection != gConns[1])) __builtin_trap();
            break;
        }
        case 2:
            s.reqHeaders.Set("cookie", cstr.c_str());
            s.ParseCookies();
            r = GetAuthCookieCredentials(s);
            break;
        case 3:
            s.pURLArgs = std::make_unique<CURLArgList>();
            if (s.pURLArgs->Parse(cstr.c_str(), 65001) >= 0) r = GetAuthURLArgCredentials(s);
            break;
        case 4:
            s.reqHeaders.Set("referer", cstr.c_str());
            r = GetReferrerKeyHashCredentials(s);
            break;
        case 5: {
            ZPHandle body = ZPNewHandle64(text.size() + 1);
            if (!body) return 0;
            memcpy(ZPLockHandle(body), text.c_str(), text.size() + 1);
            ZPUnlockHandle(body);
            r = ProcessLoginForm(s, body);
            if (body) __builtin_trap();
            break;
        }
    }
    Check(s, r);
    HTTPLoggingIn().Remove(live);
    return 0;
}
