// The BlackBerry push: PAP 2.0 push messages, a multipart/related body of the XML control
// message and the item's one-line text, to an enterprise server (BES, plain HTTP on port 8080)
// or the public push service (BIS, HTTPS with the push application's Basic credentials).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/http_client.h"
#include "clients/notify_push.h"
#include "data/object_types.h"
#include "push_http_internal.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#define PushLog ModuleLogOf<kLogNotify>

namespace {

constexpr const char kBISBoundary[] = "Hq1a7VTq12PcEb83VgLa";
constexpr const char kBESBoundary[] = "ylqvlptwyjrunhdz";
constexpr const char kPAPDTD[] = "http://www.openmobilealliance.org/tech/DTD/pap_2.0.dtd";
constexpr const char kBBAgent[] = "Rivorovovu Zirodozi Riravove Notification Agent 16.210";
constexpr const char kBBDeviceDomain[] = "rim.net";
constexpr int64_t kSecondsFrom1904To1970 = 2082844800;
constexpr uint16_t kBBOptionDeleted = 0x10;

uint32_t gPAPCounter = 0;


}  // namespace

std::string BlackBerryItemLine(const MLItem* item) {
    const bool deleted = item->status & kBBOptionDeleted;
    int32_t subtype = item->SubType;
    if (item->ObjType == kObjTypeDocument && MLItem::GetFieldLong(item, 8121) != 0)
        subtype = MLItem::GetFieldLong(item, 8121);
    const uint32_t low = MLItem::GetMessageID(item), high = MLItem::GetMessageIDHigh(item);
    char reference[64];
    if (item->ObjType == kObjTypeConference && item->SubType == kSubTypeSharedDocuments &&
        MLItem::GetFieldLong(item, 8098) != 0) {
        std::snprintf(reference, sizeof reference, "%d", int(MLItem::GetFieldLong(item, 8098)));
    } else if (item->ObjType == kObjTypeFirmLink) {
        std::snprintf(reference, sizeof reference, "FLV1-%08lX-%08lX", static_cast<unsigned long>(low),
                      static_cast<unsigned long>(high));
    } else {
        // A message without an id has nothing the device could fetch; a high half of zero is
        // an ordinary id of a small store.
        if (low == 0 && high == 0) return std::string();
        std::snprintf(reference, sizeof reference, "%08lX-%08lX", static_cast<unsigned long>(low),
                      static_cast<unsigned long>(high));
    }
    char line[160];
    std::snprintf(line, sizeof line, "%c:%d-%d-%s:%d", deleted ? 'D' : 'C', int(item->ObjType), int(subtype), reference,
                  int(MLItem::GetFieldLong(item, kPushFieldUnread)));
    return line;
}

std::string BuildPAPMessage(bool isBIS, const MLItem* item, const uint8_t* token, size_t tokenLength,
                            uint16_t devicePort, int64_t unixNow) {
    const std::string line = BlackBerryItemLine(item);
    if (line.empty()) return std::string();
    std::string pin(reinterpret_cast<const char*>(token), std::min<size_t>(tokenLength, 32));
    pin = pin.substr(0, pin.find('\0'));
    if (pin.empty()) return std::string();
    const char* boundary = isBIS ? kBISBoundary : kBESBoundary;
    const PushSettings& s = GetPushSettings();
    const int64_t t = unixNow + kSecondsFrom1904To1970;
    char pushId[32];
    std::snprintf(pushId, sizeof pushId, "%08lX%04lX", static_cast<unsigned long>(uint32_t(t)),
                  static_cast<unsigned long>(++gPAPCounter));
    std::string body = std::string("--") + boundary + "\r\nContent-Type: application/xml; charset=UTF-8\r\n\r\n";
    body += "<?xml version=\"1.0\"?>\r\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" \"";
    body += kPAPDTD;
    body += "\" [<?wap-pap-ver supported-versions=\"2.0\"?>]>\r\n<pap>\r\n<push-message push-id=\"";
    body += pushId;
    if (isBIS) {
        body += "\" deliver-before-timestamp=\"" + FormatISO8601UTC(unixNow + 43200) + "\" source-reference=\"" +
                XMLEscape(s.bisAppId) + "\">\r\n<address address-value=\"" + XMLEscape(pin) +
                "\"/>\r\n<quality-of-service delivery-method=\"unconfirmed\"/>\r\n";
    } else {
        body += "\">\r\n<address address-value=\"WAPPUSH=" + XMLEscape(pin) + "%3A" + std::to_string(devicePort) +
                "/TYPE=USER@" + kBBDeviceDomain + "\"/>\r\n";
    }
    body += "</push-message>\r\n</pap>\r\n";
    body += std::string("--") + boundary + "\r\nContent-Type: text/plain\r\n\r\n" + line + "\r\n--" + boundary + "--";
    // A text of the device's that held the boundary would end a part early.
    if (pin.find(boundary) != std::string::npos || s.bisAppId.find(boundary) != std::string::npos) return std::string();
    return body;
}

ZPErr PushToBlackBerry(CNotifyPush* agent, const MLItem* item, const uint8_t* token, size_t tokenLength) {
    std::string appId, cut;
    uint16_t devicePort = 0;
    bool isBIS = false;
    if (!token || tokenLength == 0 || !GetPushField(item, kPushFieldAppID, &appId, 255) ||
        !ParseBlackBerryAppID(appId.c_str(), &devicePort, &cut, 255, &isBIS))
        return DropPushItem(agent, "no device PIN or no usable app id", 0);
    const std::string host = agent->Host().value_or("");
    std::string pin(reinterpret_cast<const char*>(token), std::min<size_t>(tokenLength, 32));
    PushLog(8, "Pushing to %s: %s on port: %d device: %s on port: %d", isBIS ? "BIS" : "BES", LogEscapeText(host).c_str(),
            int(agent->Port()), LogEscapeText(pin).c_str(), int(devicePort));
    PushPost post;
    post.body = BuildPAPMessage(isBIS, item, token, tokenLength, devicePort, UnixTimeNow());
    if (post.body.empty()) return DropPushItem(agent, "no PAP message could be made of the item", 1005);
    CHTTPHeaderBag& bag = agent->Headers();
    if ((!bag.Find("Connection") && !bag.Set("Connection", "keep-alive")) ||
        (!bag.Find("User-Agent") && !bag.Set("User-Agent", kBBAgent)) ||
        !bag.Set("X-Rim-Push-Dest-Port", std::to_string(devicePort).c_str()) || !bag.Set("X-Wap-Application-Id", "/"))
        return 1002;
    const PushSettings& s = GetPushSettings();
    if (isBIS && !agent->HTTP().SetCredentials(s.bisAppId.c_str(), s.bisPassword.c_str(), 0)) return 1002;
    const std::string base = host.find("://") == std::string::npos ? "http://" + host : host;
    post.url = isBIS ? base + "/mss/PD_pushRequest" : base + ":" + std::to_string(agent->Port()) + "/pap";
    post.contentType = std::string("multipart/related; type=\"application/xml\"; boundary=") +
                       (isBIS ? kBISBoundary : kBESBoundary);
    post.secure = agent->TLS();
    PushAnswer answer;
    const ZPErr r = RunPushPost(agent->HTTP(), bag, post, &answer);
    if (!answer.queued) return DropPushItem(agent, "the request could not be queued", 0);
    if (r) {
        PushLog(4, "Error: (%d) Pushing to %s on port %d", int(r), LogEscapeText(host).c_str(), int(agent->Port()));
        return r;
    }
    switch (PushOutcomeOf(answer.status)) {
        case PushOutcome::done: agent->MutableCount().sent++; return 0;
        case PushOutcome::retry:
            PushLog(4, "Pushing to %s: deferred: status %d", isBIS ? "BIS" : "BES", int(answer.status));
            return kAPNSRetryLater;
        case PushOutcome::drop: return DropPushItem(agent, "refused", answer.status);
    }
    return 0;
}

bool ParseBlackBerryAppID(const char* appId, uint16_t* port, std::string* text, size_t max, bool* isBIS) {
    if (!appId) return false;
    static const char kPrefix[] = "com.kestrove.bb.";
    const char* colon = std::strchr(appId, ':');
    const bool usable = colon && colon[1];
    if ((port || text) && !usable) return false;
    if (port) *port = uint16_t(std::strtoul(colon + 1, nullptr, 10));
    const std::string cut(appId, colon ? size_t(colon - appId) : std::strlen(appId));
    if (text) *text = cut.substr(0, max);
    if (!isBIS) return true;
    // The server kind: the three characters after the first '.' that follows the prefix.
    const size_t prefix = sizeof kPrefix - 1;
    if (cut.size() < prefix + 3 || cut.compare(0, prefix, kPrefix) != 0) return false;
    const size_t dot = cut.find('.', prefix);
    if (dot == std::string::npos || cut.size() - dot - 1 < 3) return false;
    const std::string kind = cut.substr(dot + 1, 3);
    if (kind == "BES") *isBIS = false;
    else if (kind == "BIS") *isBIS = true;
    else return false;
    return true;
}
