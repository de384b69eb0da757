// The BlackBerry and Windows Phone pushes: their agents are chosen and made, and the BlackBerry
// app id is read, but their requests are not sent yet: each item is dropped with a line in the log.
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/notify_push.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#define PushLog ModuleLogOf<kLogNotify>

namespace {

ZPErr DropUnsent(CNotifyPush* agent, const char* kind) {
    agent->MutableCount().dropped++;
    PushLog(0, "%s push is not available in this version: notice for %s dropped", kind,
            LogEscapeText(agent->Host().value_or("?")).c_str());
    return 0;
}

}  // namespace

ZPErr PushToBlackBerry(CNotifyPush* agent, const MLItem*, const uint8_t*, size_t) { return DropUnsent(agent, "BlackBerry"); }
ZPErr PushToWinPhone(CNotifyPush* agent, const MLItem*, const uint8_t*, size_t) { return DropUnsent(agent, "Windows Phone"); }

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
