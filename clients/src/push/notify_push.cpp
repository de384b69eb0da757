// The push agents: their list, settings, queue and the push of one item.
#include "clients/notify_push.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "clients/http_client.h"
#include "clients/push_http.h"
#include "data/item_name.h"
#include "http/header_bag.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_tasklist.h"

#define PushLog ModuleLogOf<kLogNotify>

namespace {

CNotifyPush* gFirst = nullptr;
PushSettings gSettings;
bool gRunning = false;

const char* OrUnknown(const std::optional<std::string>& s) { return s ? s->c_str() : "?"; }

bool SameText(const std::optional<std::string>& a, const char* b) { return a && b && strcasecmp(a->c_str(), b) == 0; }

// The longest start of text (at most max bytes) that ends at a whole UTF-8 character.
size_t CutAtCharacter(const char* text, size_t length, size_t max) {
    if (length <= max) return length;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    return n;
}

}  // namespace

void SetPushSettings(const PushSettings& settings) { gSettings = settings; }
const PushSettings& GetPushSettings() { return gSettings; }
bool NotifyPushRunning() { return gRunning; }
void SetNotifyPushRunning(bool on) { gRunning = on; }

PushSettings PushSettingsFrom(const LocalSettings& local) {
    PushSettings s;
    std::string v = local.apnsServer;
    s.apnsHost = v;
    s.apnsPort = 2197;
    // "host:port", "[v6]:port" or "[v6]"; a bare IPv6 address (several colons) is a host.
    size_t colon = std::string::npos;
    if (!v.empty() && v[0] == '[') {
        const size_t close = v.find(']');
        if (close != std::string::npos) {
            s.apnsHost = v.substr(1, close - 1);
            if (close + 1 < v.size() && v[close + 1] == ':') colon = close + 1;
        }
    } else if (v.find(':') != std::string::npos && v.find(':') == v.rfind(':')) {
        colon = v.find(':');
        s.apnsHost = v.substr(0, colon);
    }
    if (colon != std::string::npos) {
        const long port = std::strtol(v.c_str() + colon + 1, nullptr, 10);
        if (port > 0 && port < 65536) s.apnsPort = uint16_t(port);
    }
    s.bisServer = local.bisServer;
    s.androidServer = local.androidServer;
    s.androidFCMServer = local.androidFCMServer;
    s.googleAPIKey = local.googleAPIKey;
    s.androidServiceAccount = local.androidServiceAccount;
    s.bisAppId = local.bisAppId;
    s.bisPassword = local.bisPassword;
    s.disabled[kPushApple] = local.disableApplePNS != 0;
    s.disabled[kPushBlackBerry] = local.disableBlackBerryPNS != 0;
    s.disabled[kPushAndroid] = local.disableAndroidPNS != 0;
    s.disabled[kPushWinPhone] = local.disableWinPhonePNS != 0;
    return s;
}

int32_t PushKindOfName(const char* name) {
    if (!name) return 0;
    static const char* const prefixes[] = {"com.kestrove.appstore.", "com.kestrove.bb.", "com.kestrove.android.",
                                           "com.kestrove.winappstore"};
    for (int i = 0; i < 4; i++)
        if (std::strstr(name, prefixes[i])) return i + 1;
    return 0;
}

CNotifyPush* FirstPushAgent() { return gFirst; }

size_t PushAgentCount() {
    size_t n = 0;
    for (CNotifyPush* a = gFirst; a; a = a->Next()) n++;
    return n;
}

CNotifyPush::CNotifyPush() : fHTTP(std::make_unique<CHTTPClient>()), fHeaders(std::make_unique<CHTTPHeaderBag>()) {
    CNotifyPush** at = &gFirst;
    while (*at) at = &(*at)->fNext;
    *at = this;
    fWork = ZPTaskNewSemaphore(0);
}

CNotifyPush::~CNotifyPush() {
    ZPTaskDisposeSemaphore(&fWork);
    CloseConnection();
    fQueue.clear();
    for (CNotifyPush** at = &gFirst; *at; at = &(*at)->fNext) {
        if (*at == this) {
            *at = fNext;
            break;
        }
    }
}

ZPErr CNotifyPush::Setup(int32_t kind, const char* name, const char* host, uint16_t port, bool tls) {
    if (kind > 0 && kind < 5 && gSettings.disabled[kind]) return 0;
    if (name) fName = name;
    if (host) fHost = host;
    if (kind == kPushApple && !name) return 1002;
    fKind = kind;
    fTLS = tls;
    fPort = port;
    PushLog(1, "Created Push Agent for %s at: %s on port: %d", LogEscapeText(OrUnknown(fName)).c_str(),
            LogEscapeText(OrUnknown(fHost)).c_str(), int(port));
    return 0;
}

void CNotifyPush::SetTokenSource(std::unique_ptr<PushTokenSource> source) { fTokens = std::move(source); }

bool CNotifyPush::Matches(int32_t kind, const char* name, const char* host, uint16_t port, bool tls,
                          uint32_t flags) const {
    if ((flags & kPushMatchKind) && fKind != kind) return false;
    if ((flags & kPushMatchName) && !SameText(fName, name)) return false;
    if ((flags & kPushMatchHost) && !(fHost ? SameText(fHost, host) : host == nullptr)) return false;
    if ((flags & kPushMatchPort) && fPort != port) return false;
    if ((flags & kPushMatchTLS) && fTLS != tls) return false;
    return true;
}

bool CNotifyPush::ChangeAgent(const char* host, uint16_t port) {
    if (host) fHost = host;
    else fHost.reset();
    fPort = port;
    fReconnect = true;
    PushLog(1, "Changing Push Agent for %s to: %s on port: %d", LogEscapeText(OrUnknown(fName)).c_str(),
            LogEscapeText(OrUnknown(fHost)).c_str(), int(port));
    return true;
}

void CNotifyPush::SetTLS(bool tls) {
    fTLS = tls;
    fReconnect = true;
}

void CNotifyPush::QueueItem(const MLItem* item) {
    if (fQueue.size() >= gSettings.queueLimit) {
        // A flood of notices is bounded: the newest ones go until the agent catches up.
        if (fCount.queueFull++ % 1000 == 0)
            PushLog(0, "Push queue of %s is full (%zu items): notice dropped (%llu so far)",
                    LogEscapeText(OrUnknown(fName)).c_str(), fQueue.size(),
                    static_cast<unsigned long long>(fCount.queueFull));
        return;
    }
    QueuedItem q;
    q.item.reset(MLItem::NewTrimmed(item));
    if (!q.item) return;
    PushLog(8, "Queueing new item \"%s\"", LogEscapeText(MLItemNameText(item)).c_str());
    fQueue.push_back(std::move(q));
    ZPTaskRelSemaphore(fWork, 1);
}

void CNotifyPush::Stop() {
    fStop = true;
    ZPTaskRelSemaphore(fWork, 1);
    if (fSleeping && fTask) ZPTaskWake(fTask, 1);
}

void CNotifyPush::Sleep(uint32_t millis) {
    fSleeping = true;
    ZPTaskYieldMillis(millis, true);
    fSleeping = false;
}

ZPErr CNotifyPush::PushKind(const MLItem* item) {
    std::string token;
    if (!GetPushField(item, kPushFieldToken, &token, 255)) return 0;
    const auto* t = reinterpret_cast<const uint8_t*>(token.data());
    switch (fKind) {
        case kPushApple: return PushToAPNS(this, item, t, token.size());
        case kPushBlackBerry: return PushToBlackBerry(this, item, t, token.size());
        case kPushAndroid: return PushToAndroid(this, item, t, token.size());
        case kPushWinPhone: return PushToWinPhone(this, item, t, token.size());
        default: PushLog(0, "PushKind: %d not supported", int(fKind)); return 0;
    }
}

ZPErr CNotifyPush::DoWork() {
    if (!IsServiceRunning() || fStop) return kAPNSClosed;
    if (fQueue.empty()) return 0;
    QueuedItem q = std::move(fQueue.front());
    fQueue.pop_front();
    const ZPErr r = PushKind(q.item.get());
    if (r == 0) return 0;
    q.attempts++;
    if (q.attempts < kPushMaxAttempts) {
        fCount.retried++;
        if (fKind == kPushBlackBerry) fBackoff = std::min<uint32_t>(q.attempts * 6, 60);
        // The server asked for a later attempt: waits of 1, 2, 4 ... 60 seconds.
        if (r == kAPNSRetryLater) fBackoff = std::min<uint32_t>(1u << std::min<uint32_t>(q.attempts - 1, 6), 60);
        fQueue.push_back(std::move(q));
        return r;
    }
    fCount.failed++;
    PushLog(0, "Push of \"%s\" dropped after %u attempts (last: %d)", LogEscapeText(MLItemNameText(q.item.get())).c_str(),
            unsigned(q.attempts), int(r));
    return r;
}

void CNotifyPush::Status(const char* format, ...) {
    if (!fTask) return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    UpdateTaskEntry(fTask.value, fKind, fPort, "%s", text);
}

bool GetPushField(const MLItem* item, uint16_t fieldID, std::string* out, size_t max) {
    out->clear();
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = item ? MLItem::FindField(item, fieldID, &kind, &n) : nullptr;
    if (!v || n == 0) return false;
    const char* text = reinterpret_cast<const char*>(v);
    if (fieldID == kPushFieldToken) {
        out->assign(text, std::min<size_t>(n, max));
        return true;
    }
    size_t len = 0;
    if (kind == 0 && v[0] <= n - 1) {
        text++;
        len = v[0];
    } else {
        while (len < n && text[len]) len++;
    }
    out->assign(text, CutAtCharacter(text, len, max));
    return !out->empty();
}
