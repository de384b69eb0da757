// A request placed in the site structure: the Multiple Sites & Languages row that serves it (by
// its Host, the listener's address and port), the redirect when the host is served on another
// port or scheme, the language from the row's list and "Accept-Language", and the absolute URLs
// of the site built from the matched row, never from the client's Host text.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/http_sites.h"

namespace {

// The host name of a Host value as the site rows hold it: without the port, without a trailing
// dot, in lower case; empty when it is no plain name (or longer than 255 characters).
std::string HostKey(const char* value, uint16_t* port) {
    *port = 0;
    std::string v = value ? value : "";
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    size_t start = v.find_first_not_of(" \t");
    v = start == std::string::npos ? std::string() : v.substr(start);
    std::string host = v, portText;
    if (!v.empty() && v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string::npos) return "";
        host = v.substr(0, close + 1);
        if (close + 1 < v.size()) {
            if (v[close + 1] != ':') return "";
            portText = v.substr(close + 2);
        }
    } else {
        size_t colon = v.find(':');
        if (colon != std::string::npos) {
            host = v.substr(0, colon);
            portText = v.substr(colon + 1);
        }
    }
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return "";
        unsigned long p = strtoul(portText.c_str(), nullptr, 10);
        if (p == 0 || p > 65535) return "";
        *port = uint16_t(p);
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || host.size() > 255) return "";
    for (char& c : host) {
        unsigned char u = uint8_t(c);
        if (!(isalnum(u) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':')) return "";
        c = char(tolower(u));
    }
    return host;
}

bool IsDefaultPort(uint16_t port, bool secure) { return port == (secure ? 443 : 80); }

// A row's host name without the ":port" that a host of a site's address field keeps in its row
// (the port is the row's own): URLs add the port the client used.
std::string RowHostName(const char* name) {
    std::string v = name;
    size_t colon = v.rfind(':');
    bool bracketed = !v.empty() && v[0] == '[';
    if (colon == std::string::npos || colon + 1 == v.size() ||
        v.find_first_not_of("0123456789", colon + 1) != std::string::npos)
        return v;
    if (bracketed ? v[colon - 1] == ']' : v.find(':') == colon) v.resize(colon);
    return v;
}

// The first row served on the listener's own port.
const HTTPSLEntry* RowOfPort(const CHTTPSLEntryMap& map, uint16_t port) {
    for (size_t i = 0; i < map.Count(); i++)
        if (map.At(i).port == port) return &map.At(i);
    return nullptr;
}

}  // namespace

bool CICHTTP::MatchSiteAndLanguage() {
    is8BitLanguage = 0;
    siteReadOnly = 0;
    siteLoginMode = 0;
    sitePublishMode = 0;
    siteTLSMode = 0;
    siteTLSName[0] = 0;
    curServerAlias[0] = 0;
    curLanguage[0] = 0;
    requestHost[0] = 0;
    hostPort = 0;
    siteMatched = 0;
    const HTTPHeaderPair* al = reqHeaders.Find("accept-language");
    std::string accept = al && al->GetValue() ? std::string(al->GetValue()).substr(0, 128) : std::string();
    CHTTPSLEntryMap& domains = HTTPDomainMap();
    CHTTPSLEntryMap& sites = HTTPSiteMap();
    if (domains.Count() == 0 && sites.Count() == 0) {
        curSubPath[0] = 0;
        resources.Activate(curLanguage);
        resources.SetSiteLanguages(nullptr, nullptr, accept.c_str());
        return true;
    }
    const HTTPSLEntry* row = nullptr;
    bool redirect = false;
    bool defaultRow = false;
    const HTTPHeaderPair* hostHeader = reqHeaders.Find("host");
    std::string host;
    if (hostHeader) {
        host = HostKey(hostHeader->GetValue(), &hostPort);
        if (!host.empty()) {
            if ((row = domains.Find(host.c_str(), localAddress, localPort, 0))) {
            } else if ((row = domains.Find(host.c_str(), localAddress, 0, 0))) {
                redirect = true;
            } else if ((row = sites.Find(host.c_str(), localAddress, localPort, 0))) {
            } else if ((row = sites.Find(host.c_str(), localAddress, 0, 0))) {
                redirect = true;
            }
        }
    }
    if (!row && localAddress[0]) {
        const HTTPSLEntry* own = sites.Find(localAddress, localAddress, localPort, 0);
        if (own && own->port == localPort) {
            row = own;
            host = localAddress;
        }
    }
    // A row of the listener's own port, in either map, before the rows of other ports that a
    // plain listener's lookups fall back to: those are other sites' whenever this port has a site
    // of its own (one whose host names are all in its address field has no domain rows).
    if (!row && ((row = RowOfPort(domains, localPort)) || (row = RowOfPort(sites, localPort)))) {
        defaultRow = true;
        host = row->hostName;
    }
    if (!row && localAddress[0]) {
        if ((row = sites.Find(localAddress, localAddress, localPort, 0))) {
            host = localAddress;
        } else if ((row = sites.Find(localAddress, localAddress, 0, 0))) {
            redirect = true;
        }
    }
    if (!row) {
        defaultRow = true;
        if ((row = domains.Find(nullptr, localAddress, localPort, 0)) || (row = sites.Find(nullptr, localAddress, localPort, 0))) {
            host = row->hostName;
        } else if ((row = domains.Find(nullptr, localAddress, 0, 0)) || (row = sites.Find(nullptr, localAddress, 0, 0))) {
            redirect = true;
        } else {
            HTTPLog(0, "Fatal HTTP Error: Site/Domain map has no valid entries, you must restart IS.");
            statusCode = 500;
            HTTPSendResponse(500, kMsgServerNotReady, nullptr, 0, nullptr, true);
            return false;
        }
    }
    if (defaultRow && !redirect)
        HTTPLog(1, "Requested host not found, default for ip%s port %u is: \"%s\", \"%s\"", localAddress,
                unsigned(localPort), row->siteName, row->languages);
    if (redirect) {
        bool secure = row->kind == 1;
        HTTPLog(2, "Redirecting request to host \"%s\" on%s port %d", row->hostName, secure ? " secure" : "",
                int(row->port));
        siteLoginMode = 1;
        const char* query = pURLParser ? pURLParser->Query() : nullptr;
        std::string target = std::string(secure ? "https://" : "http://") + row->hostName;
        if (row->port != 80 && row->port != 443) target += ":" + std::to_string(row->port);
        target += curHTTPPath[0] ? curHTTPPath : "/";
        if (query && *query) target += std::string("?") + query;
        snprintf(fullHTTPPath, sizeof fullHTTPPath, "%s", target.c_str());
        statusCode = 301;
        HTTPSendHeaders(HTTPHead(301).Location(fullHTTPPath));
        SndData(nullptr, 0);
        curOp = opDone;
        return false;
    }
    // URLs name the port the client used: the Host header's when the row was found by it, else
    // the listener's.
    bool byHeader = !defaultRow && hostHeader && !host.empty() && host != localAddress;
    if (!byHeader) hostPort = localPort;
    // The row's own name when it has one: what absolute URLs are built from.
    snprintf(requestHost, sizeof requestHost, "%s", row->hostName[0] ? RowHostName(row->hostName).c_str() : host.c_str());
    snprintf(curServerAlias, sizeof curServerAlias, "%s", row->siteName);
    siteMatched = 1;
    siteLoginMode = row->accessMode;
    sitePublishMode = row->accessMode2;
    siteTLSMode = row->kind;
    snprintf(siteTLSName, sizeof siteTLSName, "%s", row->certificateName);
    if (SiteIsReadOnly(siteLoginMode)) siteReadOnly = 1;
    if (row->languages[0]) {
        auto tokens = [](const std::string& text) {
            std::vector<std::string> out;
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find_first_of(", ", at);
                if (end == std::string::npos) end = text.size();
                if (end > at) out.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            return out;
        };
        std::vector<std::string> offered = tokens(row->languages);
        bool found = false;
        for (std::string want : tokens(accept)) {
            want = want.substr(0, want.find(';'));
            for (const std::string& entry : offered) {
                bool eight = !entry.empty() && entry[0] == '!';
                std::string name = eight ? entry.substr(1) : entry;
                if (!want.empty() && strcasecmp(want.c_str(), name.c_str()) == 0) {
                    snprintf(curLanguage, sizeof curLanguage, "%s", name.c_str());
                    is8BitLanguage = eight ? 1 : 0;
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
        if (!found && !offered.empty()) {
            const std::string& first = offered.front();
            bool eight = first[0] == '!';
            snprintf(curLanguage, sizeof curLanguage, "%s", eight ? first.c_str() + 1 : first.c_str());
            is8BitLanguage = eight ? 1 : 0;
        }
    }
    resources.Activate(curLanguage);
    resources.SetSiteLanguages(curServerAlias, curLanguage, accept.c_str());
    HTTPLog(5, "Matched request to server \"%s\", language \"%s\"", curServerAlias, curLanguage);
    return true;
}

size_t CICHTTP::MakeSiteBaseURL(char* out, size_t size) {
    if (!out || size < 9) return 0;
    std::string host;
    uint16_t port = 0;
    if (requestHost[0]) {
        // The matched site's name, and the port the client reached it on.
        host = requestHost;
        port = hostPort;
    } else {
        // No site rows: the Host header when it is a plain name, else the server's own name.
        const HTTPHeaderPair* h = reqHeaders.Find("host");
        host = h ? HostKey(h->GetValue(), &port) : std::string();
        if (host.empty()) {
            host = serverHostName[0] ? serverHostName : "localhost";
            port = isSecure ? httpsPort : httpPort;
        }
    }
    std::string url = std::string(isSecure ? "https://" : "http://") + host;
    if (port && !IsDefaultPort(port, isSecure)) url += ":" + std::to_string(port);
    snprintf(out, size, "%s", url.c_str());
    return strlen(out);
}

void CICHTTP::BuildRequestURL(const char* base) {
    std::string sub;
    if (curServerAlias[0]) sub += std::string(curServerAlias) + "|";
    if (curLanguage[0]) sub += std::string(curLanguage) + "|";
    snprintf(curSubPath, sizeof curSubPath, "%s", sub.c_str());
    char url[sizeof fullHTTPPath];
    if (base) snprintf(url, sizeof url, "%s", base);
    else MakeSiteBaseURL(url, sizeof url);
    std::string full = url;
    if (isUserLogin && strncasecmp(curHTTPPath, "/Login", 6) != 0) full += MakeLoginPathPrefix(false);
    full += curHTTPPath[0] == '/' ? curHTTPPath : "/";
    snprintf(fullHTTPPath, sizeof fullHTTPPath, "%s", full.c_str());
}

std::string HTTPSiteSettingHost(const char* setting) {
    std::string host = setting ? setting : "";
    size_t scheme = host.find("://");
    if (scheme != std::string::npos) host.erase(0, scheme + 3);
    return host.substr(0, host.find_first_of(":/"));
}

size_t CICHTTP::GetSiteEntryURL(char* out, size_t size, int32_t* loginMode, int32_t* publishMode, uint16_t* port,
                                bool* secure) {
    if (out && size) out[0] = 0;
    std::string v = settings.contentSite;
    if (v.empty()) return 0;
    bool secureOnly = false;
    size_t scheme = v.find("://");
    if (scheme != std::string::npos) {
        secureOnly = strcasecmp(v.substr(0, scheme).c_str(), "https") == 0;
        v = v.substr(scheme + 3);
    }
    v = v.substr(0, v.find_first_of("/?#"));
    // The same reading of a host and port as a Host header's: letter case and a trailing dot do
    // not matter, and a port that is no number finds nothing.
    uint16_t wantPort = 0;
    std::string host = HostKey(v.c_str(), &wantPort);
    if (host.empty()) return 0;
    int filter = secureOnly ? 1 : 0;
    const HTTPSLEntry* row = HTTPDomainMap().Find(host.c_str(), "", wantPort, filter);
    if (!row) row = HTTPSiteMap().Find(host.c_str(), "", wantPort, filter);
    if (!row) return 0;
    bool rowSecure = row->kind == 1;
    std::string url = std::string(rowSecure ? "https://" : "http://") + row->hostName;
    if (!IsDefaultPort(row->port, rowSecure)) url += ":" + std::to_string(row->port);
    if (!out || size <= url.size()) return 0;
    memcpy(out, url.c_str(), url.size() + 1);
    if (loginMode) *loginMode = row->accessMode;
    if (publishMode) *publishMode = row->accessMode2;
    if (port) *port = row->port;
    if (secure) *secure = rowSecure;
    return url.size();
}
