// The connection check of the fetches made for users: see fetch_check.h.
#include "clients/fetch_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "clients/feed_template.h"
#include "clients/http_client.h"
#include "http/dav/client_records.h"
#include "zp/zp_log.h"

namespace {

// The address as text, and whether it is an IPv6 one (an IPv4 address inside IPv6 is not).
std::string AddressText(const struct sockaddr* a, bool* v6) {
    char text[64] = "?";
    *v6 = false;
    if (a->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) {
            // An IPv4-mapped address keeps its IPv4 part in the last four of its sixteen bytes. It
            // is written in dotted form and v6 stays false, so URLAtAddress puts no brackets
            // around it.
            inet_ntop(AF_INET, in6.s6_addr + 12, text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &in6, text, sizeof text);
            *v6 = true;
        }
    }
    return text;
}

}  // namespace

// Replaces only the host and keeps scheme, user, port and path: "feed:8080/a" at ::1 becomes
// "[::1]:8080/a". A null address leaves the host empty.
std::string URLAtAddress(const std::string& url, const struct sockaddr* address) {
    bool v6 = false;
    const std::string text = address ? AddressText(address, &v6) : std::string();
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    // Searching backwards from the end of the authority ignores an '@' in the path, and one found
    // before start is dropped by the next line.
    size_t host = url.rfind('@', end);
    host = host == std::string::npos || host < start ? start : host + 1;
    size_t hostEnd;
    if (host < end && url[host] == '[') {
        hostEnd = url.find(']', host);
        hostEnd = hostEnd == std::string::npos || hostEnd > end ? end : hostEnd + 1;
    } else {
        hostEnd = url.find(':', host);
        if (hostEnd == std::string::npos || hostEnd > end) hostEnd = end;
    }
    return url.substr(0, host) + (v6 ? "[" + text + "]" : text) + url.substr(hostEnd);
}

// Serves two kinds of call. With a host it stores the current URL and tests the block list; with a
// null host it judges the address against that stored URL, so the host call has to come first.
bool FetchTargetCheck::Check(void* context, const char* host, const struct sockaddr* address) {
    FetchTargetCheck& c = *static_cast<FetchTargetCheck*>(context);
    if (!host) return c.AddressAllowed(address);
    const HTTPClientRequest* q = c.client->CurrentRequest();
    c.url = q ? c.client->RequestURL(*q) : c.client->OriginText() + "/";
    if (c.blockList && IsFeedBlocked(c.url.c_str())) {
        c.refusals.push_back("Skipping feed " + LogEscapeText(c.url) + " found in block list");
        return false;
    }
    return true;
}

// A public address needs no rule. Otherwise LocalTargetRule sees the URL both as written and with
// the address as its host, and only kAllowed lets the connection through.
bool FetchTargetCheck::AddressAllowed(const struct sockaddr* address) {
    if (HTTPClientPublicAddress(address)) return true;
    const std::string at = URLAtAddress(url, address);
    const LocalTarget rule = LocalTargetRule(url.c_str(), at.c_str());
    if (rule == LocalTarget::kAllowed) return true;
    bool v6 = false;
    refusals.push_back(std::string(what) + " " + LogEscapeText(url) + " refused: its address " +
                       (address ? AddressText(address, &v6) : std::string("?")) +
                       " is on this machine, link-local or private, and " +
                       (rule == LocalTarget::kBlocked ? "a block line names it" : "no rule names it"));
    return false;
}

std::vector<std::string> FetchTargetCheck::TakeRefusals() {
    std::vector<std::string> out;
    // The swap empties the list, so refusals logged after the HEAD are not logged again after the
    // GET.
    out.swap(refusals);
    return out;
}
