// One push agent as a command, for the bench: queues N notices at once for the agent of the
// app's certificate (Apple) or the Android agent (v1 API, its token bought once and then cached)
// and waits until it has pushed them all to the server, then prints
//   PUSHED sent=<n> dropped=<n> failed=<n> connections=<n> seconds=<run time> per_second=<rate>
// With --sign N it signs N service-account assertions instead and prints
//   SIGNED count=<n> seconds=<run time> per_second=<rate>
// Usage: push_send --server HOST:PORT --cert APP.pem --ca CA.pem [--count N] [--app BUNDLE_ID]
//                  [--subject TEXT] [--trace]
//        push_send --android BASE_URL --account KEY.json --ca CA.pem [--count N] [--sign N]
// APP.pem holds the app's certificate and key; CA.pem the authority of the server's certificate;
// KEY.json the service account's key file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "clients/notify_push.h"
#include "clients/push_http.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_clock.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"

namespace {

struct Options {
    std::string server, cert, ca, app = "com.kestrove.appstore.bench", subject = "Bench message", android, account;
    long count = 10000, sign = 0;
    bool trace = false;
} gOpt;

int gExit = 0;

bool ReadFile(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

void SetText(MLItem* m, uint16_t id, const std::string& text) {
    const std::string v = char(uint8_t(std::min<size_t>(text.size(), 255))) + text.substr(0, 255);
    MLItem::SetFieldData(m, id, 0, v.data(), v.size());
}

void Main(ZPTaskID) {
    if (InitInetSvc(2, 1) != 0) {
        std::fprintf(stderr, "the service dispatcher did not start\n");
        gExit = 1;
        return;
    }
    SetNotifyPushRunning(true);
    CNotifyPush* agent = nullptr;
    if (gOpt.sign > 0) {
        PushTokenSource source;
        const int64_t start = ZPMicroseconds();
        long n = 0;
        for (; n < gOpt.sign && !source.BuildTokenRequest().empty(); n++) {}
        const double seconds = double(ZPMicroseconds() - start) / 1e6;
        std::printf("SIGNED count=%ld seconds=%.3f per_second=%.0f\n", n, seconds, double(n) / seconds);
        if (n != gOpt.sign) gExit = 2;
    } else if (!gOpt.android.empty()) {
        // The Android agent is made by the first notice.
        MLItem m;
        MLItem::SetFieldData(&m, kPushFieldToken, 122, "bench-0", 7);
        SetText(&m, kPushFieldAppID, gOpt.app);
        SetText(&m, kPushFieldSubject, "Warm-up");
        MLItem::SetFieldLong(&m, kPushFieldOptions, 0x80);
        HandleNewNotify(&m);
        agent = FirstPushAgent();
        while (agent && agent->Count().sent + agent->Count().dropped + agent->Count().failed == 0) ZPTaskYieldMillis(5, true);
        if (!agent || agent->Count().sent != 1) {
            std::fprintf(stderr, "the first Android push did not go\n");
            gExit = 1;
        } else {
            agent->MutableCount() = CNotifyPush::Counters();
        }
    }
    if (gOpt.sign > 0 || gExit) {
        // done above
    } else if (gOpt.android.empty() && (LoadSSLCertificates(GetPushSettings().apnsHost.c_str()) != 0 || !(agent = FirstPushAgent()))) {
        std::fprintf(stderr, "no agent for %s\n", gOpt.app.c_str());
        gExit = 1;
    } else {
        const int64_t start = ZPMicroseconds();
        for (long i = 0; i < gOpt.count; i++) {
            MLItem m;
            std::string token(32, '\0');
            for (int b = 0; b < 32; b++) token[size_t(b)] = char((i >> (8 * (b % 4))) + b);
            MLItem::SetFieldData(&m, kPushFieldToken, 122, token.data(), token.size());
            SetText(&m, kPushFieldAppID, gOpt.app);
            SetText(&m, kPushFieldObjectName, "Bench Sender");
            SetText(&m, kPushFieldSubject, gOpt.subject + " " + std::to_string(i));
            MLItem::SetFieldLong(&m, kPushFieldUnread, int32_t(i + 1));
            if (!gOpt.android.empty()) {
                const std::string t = "bench-device-" + std::to_string(i);
                MLItem::SetFieldData(&m, kPushFieldToken, 122, t.data(), t.size());
                MLItem::SetFieldLong(&m, kPushFieldOptions, 0x80);
            }
            HandleNewNotify(&m);
        }
        auto done = [agent] {
            const CNotifyPush::Counters& c = agent->Count();
            return c.sent + c.dropped + c.failed >= uint64_t(gOpt.count);
        };
        while (!done()) ZPTaskYieldMillis(5, true);
        const double seconds = double(ZPMicroseconds() - start) / 1e6;
        const CNotifyPush::Counters& c = agent->Count();
        std::printf("PUSHED sent=%llu dropped=%llu failed=%llu connections=%llu seconds=%.3f per_second=%.0f\n",
                    static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.dropped),
                    static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.connections), seconds,
                    double(gOpt.count) / seconds);
        if (c.sent + c.dropped != uint64_t(gOpt.count)) gExit = 2;
    }
    ShutdownNotifyPush();
    while (!StopInetSvc()) ZPTaskYieldMillis(10, true);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--server") gOpt.server = next();
        else if (a == "--cert") gOpt.cert = next();
        else if (a == "--ca") gOpt.ca = next();
        else if (a == "--count") gOpt.count = std::atol(next().c_str());
        else if (a == "--app") gOpt.app = next();
        else if (a == "--subject") gOpt.subject = next();
        else if (a == "--trace") gOpt.trace = true;
        else if (a == "--android") gOpt.android = next();
        else if (a == "--account") gOpt.account = next();
        else if (a == "--sign") gOpt.sign = std::atol(next().c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 1;
        }
    }
    std::string cert, ca;
    const bool android = !gOpt.android.empty() || gOpt.sign > 0;
    if (android && gOpt.app == "com.kestrove.appstore.bench") gOpt.app = "com.kestrove.android.bench";
    if ((android ? gOpt.account.empty() : gOpt.server.empty() || !ReadFile(gOpt.cert, &cert)) || !ReadFile(gOpt.ca, &ca) ||
        gOpt.count <= 0) {
        std::fprintf(stderr, "usage: push_send --server HOST:PORT --cert APP.pem --ca CA.pem [--count N]\n"
                             "       push_send --android BASE_URL --account KEY.json --ca CA.pem [--count N] [--sign N]\n");
        return 1;
    }
    SetCfgCertItem("ca.push-send.pem", ca.data(), ca.size());
    if (!android) SetCfgCertItem(gOpt.app.c_str(), cert.data(), cert.size());
    InitCAStore();
    LocalSettings local;
    std::snprintf(local.apnsServer, sizeof local.apnsServer, "%s", gOpt.server.c_str());
    std::snprintf(local.androidFCMServer, sizeof local.androidFCMServer, "%s", gOpt.android.c_str());
    std::snprintf(local.androidServer, sizeof local.androidServer, "%s/fcm", gOpt.android.c_str());
    std::snprintf(local.androidServiceAccount, sizeof local.androidServiceAccount, "%s", gOpt.account.c_str());
    PushSettings s = PushSettingsFrom(local);
    s.queueLimit = size_t(gOpt.count);
    SetPushSettings(s);
    if (gOpt.trace) {
        ZPConsoleSetOutput(1);
        gLogModules[kLogNotify].level = 9;
    }
    std::signal(SIGPIPE, SIG_IGN);
    ZPSetMaxWorkers(2);
    ZPSetMaxDedicatedWorkers(0);
    TCPConnInit(nullptr);
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(0x40000, Main, nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    TCPConnEnd();
    return gExit;
}
