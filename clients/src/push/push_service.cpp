// Push notifications as a service: its settings, its start on every application of the
// configuration (the agents of the certificate items), and its stop.
#include <cstdio>

#include "clients/notify_push.h"
#include "zp/cfg_fields.h"
#include "zp/zp_console.h"

namespace {

void SetStatus(uint16_t status) {
    if (uint16_t* w = ServiceStatus(kRecPush)) *w = status;
}

void Settings(const ServiceContext& c) {
    if (!c.local) return;
    PushSettings s = PushSettingsFrom(*c.local);
    // What tests set beyond the local settings file stays.
    s.queueLimit = GetPushSettings().queueLimit;
    s.h2 = GetPushSettings().h2;
    SetPushSettings(s);
}

// On every application: agents for new certificate items; the others stay as they are.
ZPErr Start(const ServiceContext&) {
    SetNotifyPushRunning(true);
    const ZPErr e = LoadSSLCertificates(GetPushSettings().apnsHost.c_str());
    if (e) {
        ZPConsolePrintf("Error initializing Notify Push: %d\n", int(e));
        SetStatus(kStatusError);
    } else {
        SetStatus(kStatusOK);
    }
    return 0;
}

bool Stop(bool force) {
    SetStatus(kStatusOff);
    return StopNotifyPush(force);
}

}  // namespace

const ServiceDescriptor& PushService() {
    // Its status record is kept by the service itself: a failed certificate load reports an error
    // while the service stays on, as the configuration asks.
    static const ServiceDescriptor d{.name = "Push notifications", .moduleName = "Push notifications",
                                     .switchField = kCfgPushOn, .switchDefaultOf = nullptr, .record = -1,
                                     .listeners = nullptr, .listenerCount = 0, .factory = nullptr,
                                     .settings = Settings, .start = Start, .reload = nullptr, .stop = Stop,
                                     .stopNeedsCoreSessions = false, .ownTasks = true};
    return d;
}
