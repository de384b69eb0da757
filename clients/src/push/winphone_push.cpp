// The Windows Phone push: a tile notice with the unread count and, for items with an object
// name, a toast notice, each a POST of XML to the device's channel URI.
#include <strings.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "clients/http_client.h"
#include "clients/notify_push.h"
#include "push_http_internal.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#define PushLog ModuleLogOf<kLogNotify>

namespace {

constexpr const char kWPAgent[] = "Rivorovovu Zirodozi Riravove Notification Agent 16.210";
constexpr const char kWPHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><wp:Notification xmlns:wp=\"WPNotification\">";

// The start of text of at most max bytes that ends at a whole UTF-8 character.
std::string CutText(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    return text.substr(0, n);
}

// Escaped, at most max bytes, cut neither inside an entity nor inside a character.
std::string EscapeCut(const std::string& text, size_t max) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC0) while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) len++;
        const std::string piece = XMLEscape(text.substr(i, len));
        if (out.size() + piece.size() > max) break;
        out += piece;
        i += len;
    }
    return out;
}


}  // namespace

std::string WinPhoneTile(uint32_t unread, const std::string& name, const std::string& subject, int64_t unixNow) {
    std::string out = kWPHead;
    out += "<wp:Tile><wp:Count>" + std::to_string(unread) + "</wp:Count>";
    if (!name.empty()) {
        const time_t t = time_t(unixNow);
        struct tm tm {};
        gmtime_r(&t, &tm);
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        out += "<wp:BackTitle>" + EscapeCut(name, 255) + "</wp:BackTitle><wp:BackContent>" + EscapeCut(subject, 255) +
               "\n" + clock + "</wp:BackContent>";
    }
    return out + "</wp:Tile></wp:Notification>";
}

std::string WinPhoneToast(const std::string& name, const std::string& subject) {
    return std::string(kWPHead) + "<wp:Toast><wp:Text1>" + EscapeCut(subject, 255) + "</wp:Text1><wp:Text2>" +
           EscapeCut(CutText(name, 128), 255) +
           "</wp:Text2><wp:Param>/Page2.xaml?NavigatedFrom=Toast Notification</wp:Param></wp:Toast></wp:Notification>";
}

ZPErr PushToWinPhone(CNotifyPush* agent, const MLItem* item, const uint8_t* token, size_t tokenLength) {
    std::string appId, name, subject;
    const std::string uri = token ? std::string(reinterpret_cast<const char*>(token), tokenLength) : std::string();
    if (uri.empty() || !GetPushField(item, kPushFieldAppID, &appId, 255))
        return DropPushItem(agent, "no channel URI or app id", 0);
    const bool https = strncasecmp(uri.c_str(), "https://", 8) == 0;
    if ((!https && strncasecmp(uri.c_str(), "http://", 7) != 0) || uri.find_first_of(" \r\n\t", 0) != std::string::npos ||
        uri.find('\0') != std::string::npos)
        return DropPushItem(agent, "the channel URI is no HTTP URL", 0);
    PushLog(8, "Pushing to WinPhone: %s on port: %d device: %s", LogEscapeText(agent->Host().value_or("?")).c_str(),
            https ? 443 : 80, LogEscapeText(uri).c_str());
    CHTTPClient& client = agent->HTTP();
    client.ResetTarget();
    CHTTPHeaderBag& bag = agent->Headers();
    if (!bag.Set("User-Agent", kWPAgent) || !bag.Set("Content-Type", "text/xml") ||
        !bag.Set("X-WindowsPhone-Target", "token") || !bag.Set("X-NotificationClass", "1"))
        return 1002;
    GetPushField(item, kPushFieldObjectName, &name, 255);
    GetPushField(item, kPushFieldSubject, &subject, 255);
    const uint32_t unread = uint32_t(MLItem::GetFieldLong(item, kPushFieldUnread));
    PushPost post;
    post.url = uri;
    post.contentType = "text/xml";
    post.secure = false;
    post.body = WinPhoneTile(unread, name, subject, UnixTimeNow());
    PushLog(8, "First request body: '%s'", LogEscapeText(post.body).c_str());
    PushAnswer answer;
    ZPErr r = RunPushPost(client, bag, post, &answer);
    if (!answer.queued) return DropPushItem(agent, "the request could not be queued", 0);
    if (r) {
        PushLog(4, "Error: (%d) Pushing to %s on port %d", int(r), LogEscapeText(uri).c_str(), https ? 443 : 80);
        return r;
    }
    switch (PushOutcomeOf(answer.status)) {
        case PushOutcome::done: break;
        case PushOutcome::retry:
            PushLog(4, "Pushing to WinPhone: deferred: status %d", int(answer.status));
            return kAPNSRetryLater;
        case PushOutcome::drop: return DropPushItem(agent, "tile refused", answer.status);
    }
    // The push is done with its tile; a toast follows, and its answer is only logged, since a
    // new attempt would send the tile again.
    agent->MutableCount().sent += name.empty() ? 1 : 0;
    if (name.empty()) return 0;
    if (!bag.Set("X-WindowsPhone-Target", "toast") || !bag.Set("X-NotificationClass", "2")) {
        agent->MutableCount().sent++;
        return 0;
    }
    post.body = WinPhoneToast(name, subject);
    PushLog(8, "Second request body: '%s'", LogEscapeText(post.body).c_str());
    r = RunPushPost(client, bag, post, &answer);
    if (r || PushOutcomeOf(answer.status) != PushOutcome::done)
        PushLog(4, "Pushing to WinPhone: toast failed: (%d) status %d", int(r), int(answer.status));
    agent->MutableCount().sent++;
    return 0;
}
