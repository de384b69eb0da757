// Which agent a notice goes to, and the agents of the configuration's certificate items.
#include <cstring>

#include "clients/notify_push.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#define PushLog ModuleLogOf<kLogNotify>

namespace {

struct LoadStatus {
    ZPErr error = 0;
    int count = 0, found = 0, created = 0, disabled = 0;
    const char* apnsHost = nullptr;
};

CNotifyPush* FindAgent(int32_t kind, const char* name, const char* host, uint16_t port, bool tls, uint32_t flags) {
    for (CNotifyPush* a = FirstPushAgent(); a; a = a->Next())
        if (a->Matches(kind, name, host, port, tls, flags)) return a;
    return nullptr;
}

int Exists(const char*, const char*, long, int32_t*, void*) { return 1; }

// A BlackBerry notice: the agent of its server, one made from a certificate that has no server
// yet, or a new one.
CNotifyPush* BlackBerryAgent(const MLItem* item, const char* appId) {
    const PushSettings& s = GetPushSettings();
    std::string token, cut, host;
    bool isBIS = false;
    if (!GetPushField(item, kPushFieldToken, &token, 255) || !ParseBlackBerryAppID(appId, nullptr, &cut, 255, &isBIS))
        return nullptr;
    uint16_t port = 8080;
    bool tls = false;
    uint32_t flags = kPushMatchKind | kPushMatchHost | kPushMatchPort;
    if (isBIS && !s.bisServer.empty()) {
        host = s.bisServer;
        port = 443;
        tls = true;
        flags |= kPushMatchTLS;
    } else if (!isBIS && !GetPushField(item, kPushFieldBESHost, &host, 255)) {
        return nullptr;
    }
    if (CNotifyPush* a = FindAgent(kPushBlackBerry, nullptr, host.c_str(), port, tls, flags)) return a;
    if (CNotifyPush* a = FindAgent(kPushBlackBerry, nullptr, nullptr, 0, tls, flags))
        if (a->ChangeAgent(host.c_str(), port)) return a;
    const bool certified = GetCfgCertificate(Exists, nullptr, cut.c_str());
    return NewPushAgent(kPushBlackBerry, certified ? cut.c_str() : nullptr, host.c_str(), port, tls);
}

// The agent a notice of this app id goes to; null: the notice is dropped.
CNotifyPush* AgentFor(const MLItem* item, const std::string& appId) {
    const PushSettings& s = GetPushSettings();
    const int32_t kind = PushKindOfName(appId.c_str());
    if (kind > 0 && s.disabled[kind]) {
        PushLog(9, "HandleNewNotify: kind %d disabled", int(kind));
        return nullptr;
    }
    switch (kind) {
        case kPushApple:
            // Only agents made from the app's certificate carry its notices.
            return FindAgent(kPushApple, appId.c_str(), nullptr, 0, true, kPushMatchKind | kPushMatchName | kPushMatchTLS);
        case kPushBlackBerry: return BlackBerryAgent(item, appId.c_str());
        case kPushAndroid:
            if (CNotifyPush* a = FindAgent(kPushAndroid, nullptr, nullptr, 0, false, kPushMatchKind)) return a;
            return NewPushAgent(kPushAndroid, "", s.androidServer.c_str(), 443, false);
        case kPushWinPhone: {
            CNotifyPush* a = FindAgent(kPushWinPhone, nullptr, nullptr, 0, false, kPushMatchKind);
            PushLog(9, "HandleNewNotify: win notify push handler %sfound", a ? "" : "not ");
            if (a) return a;
            a = NewPushAgent(kPushWinPhone, "", appId.c_str(), 80, false);
            PushLog(9, "HandleNewNotify: create new notify push handler %s", a ? "succeeded" : "failed");
            return a;
        }
        default: return nullptr;
    }
}

}  // namespace

void HandleNewNotify(const MLItem* item) {
    std::string appId, name, subject;
    if (!GetPushField(item, kPushFieldAppID, &appId, 255)) {
        PushLog(4, "HandleNewNotify: app id str for field %d not found", int(kPushFieldAppID));
        return;
    }
    PushLog(4, "HandleNewNotify: %s found", LogEscapeText(appId).c_str());
    if (ModuleLogOn(kLogNotify, 9)) {
        GetPushField(item, kPushFieldObjectName, &name, 255);
        GetPushField(item, kPushFieldSubject, &subject, 255);
        PushLog(9, "HandleNewNotify: ObjName '%s'", LogEscapeText(name).c_str());
        PushLog(9, "HandleNewNotify: Subject '%s'", LogEscapeText(subject).c_str());
        PushLog(9, "HandleNewNotify: unread %d, options %d", int(MLItem::GetFieldLong(item, kPushFieldUnread)),
                int(MLItem::GetFieldLong(item, kPushFieldOptions)));
    }
    if (!NotifyPushRunning()) {
        PushLog(4, "HandleNewNotify: push notifications are off: notice dropped");
        return;
    }
    CNotifyPush* agent = AgentFor(item, appId);
    if (!agent) {
        PushLog(4, "HandleNewNotify: no push agent for %s: notice dropped", LogEscapeText(appId).c_str());
        return;
    }
    agent->QueueItem(item);
}

int LoadPushCertificate(const char* name, const char* /*data*/, long length, int32_t* /*type*/, void* context) {
    auto* st = static_cast<LoadStatus*>(context);
    const PushSettings& s = GetPushSettings();
    const int32_t kind = PushKindOfName(name);
    if (kind == 0) return 1;
    st->count++;
    if (s.disabled[kind]) {
        // No agent for a kind switched off, on this refresh or any later one.
        st->disabled++;
        PushLog(1, "LoadSSLCertificates: %s is of a disabled kind", LogEscapeText(name).c_str());
        return 1;
    }
    const char* host = nullptr;
    uint16_t port = 0;
    switch (kind) {
        case kPushApple: host = st->apnsHost; port = s.apnsPort; break;
        case kPushAndroid: host = s.androidServer.c_str(); port = 443; break;
        case kPushWinPhone: host = s.winPhoneHost.c_str(); port = 80; break;
        default: break;  // BlackBerry: the first notice gives host and port
    }
    const bool tls = length != 0;
    // The certificate's agent is found by its name alone: one agent per certificate, whatever
    // else has changed since it was made.
    if (CNotifyPush* a = FindAgent(kind, name, nullptr, 0, false, kPushMatchKind | kPushMatchName)) {
        st->found++;
        const bool moved = kind != kPushBlackBerry && !a->Matches(kind, name, host, port, tls, kPushMatchHost | kPushMatchPort);
        if (moved) a->ChangeAgent(host, port);
        if (a->TLS() != tls) a->SetTLS(tls);
        return 1;
    }
    if (st->created + st->found >= kPushMaxCertificateAgents) {
        PushLog(0, "LoadSSLCertificates: too many certificates");
        return 0;
    }
    if (NewPushAgent(kind, name, host, port, tls)) {
        st->error = 0;
        st->created++;
    } else {
        st->error = 1002;
    }
    return 1;
}

ZPErr LoadSSLCertificates(const char* apnsHost) {
    LoadStatus st;
    st.apnsHost = apnsHost;
    ForEachCfgCertItem(LoadPushCertificate, &st);
    if (st.error) {
        ShutdownNotifyPush();
        return st.error;
    }
    if (st.count == 0) {
        PushLog(0, "LoadSSLCertificates: no certificates found");
        ShutdownNotifyPush();
        return 1002;
    }
    if (st.found + st.created + st.disabled != st.count)
        PushLog(0, "LoadSSLCertificates: not all certificate services loaded");
    return 0;
}
