// URLs of the outbound HTTP client: splitting a URL into the client's origin (scheme, user
// information, host, port) and the request's target, and the targets of redirects, which may be
// relative to the request they answer.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "clients/http_client.h"
#include "http_client_internal.h"
#include "zp/zp_string.h"

namespace {

bool StartsNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The user name or password of a URL, its %XX escapes decoded.
std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 && (lo = HexValue(s[i + 2])) >= 0) {
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool HostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The request target as it goes on the request line: no fragment, no control bytes (refused),
// blanks and bytes above 126 %-escaped. False when the target holds a control byte.
bool CleanTarget(std::string_view path, std::string* out) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t hash = path.find('#');
    if (hash != std::string_view::npos) path = path.substr(0, hash);
    out->clear();
    if (path.empty() || path[0] != '/') *out = "/";
    for (char c : path) {
        auto b = uint8_t(c);
        if (b < 0x20 || b == 0x7F) return false;
        if (b == ' ' || b > 0x7E) {
            *out += '%';
            *out += kHex[b >> 4];
            *out += kHex[b & 15];
        } else {
            *out += c;
        }
    }
    return true;
}

// What a URL names, before any of it is stored.
struct ParsedURL {
    int32_t scheme = -1;  // -1 none given, 0 http, 1 https
    bool hasAuthority = false;
    bool hasUser = false;
    std::string user, password, host;
    bool hasPort = false;
    uint16_t port = 0;
    std::string target;
};

bool ParseURLText(std::string_view u, ParsedURL* p) {
    if (StartsNoCase(u, "http://")) {
        p->scheme = 0;
        u.remove_prefix(7);
    } else if (StartsNoCase(u, "https://")) {
        p->scheme = 1;
        u.remove_prefix(8);
    }
    size_t end = u.find_first_of("/?#");
    std::string_view authority = u.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : u.substr(end);
    if (!authority.empty()) {
        p->hasAuthority = true;
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            size_t colon = info.find(':');
            p->hasUser = true;
            p->user = Unescape(info.substr(0, colon));
            p->password = colon == std::string_view::npos ? std::string() : Unescape(info.substr(colon + 1));
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority, port;
        if (!host.empty() && host[0] == '[') {
            size_t close = host.find(']');
            if (close == std::string_view::npos) return false;
            std::string_view inside = host.substr(1, close - 1);
            for (char c : inside)
                if (HexValue(c) < 0 && c != ':' && c != '.') return false;
            p->host.assign(inside);
            host.remove_prefix(close + 1);
            if (!host.empty() && host[0] != ':') return false;
            port = host.empty() ? std::string_view() : host.substr(1);
            p->hasPort = !host.empty();
        } else {
            size_t colon = host.find(':');
            if (colon != std::string_view::npos) {
                port = host.substr(colon + 1);
                p->hasPort = true;
                host = host.substr(0, colon);
            }
            for (char c : host)
                if (!HostCharacter(c)) return false;
            p->host.assign(host);
        }
        if (p->hasPort) {
            // An empty port is the scheme's own (RFC 3986); anything but digits is refused.
            uint32_t v = 0;
            for (char c : port) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + uint32_t(c - '0');
                if (v > 65535) return false;
            }
            if (port.empty()) p->hasPort = false;
            else if (v == 0) return false;
            p->port = uint16_t(v);
        }
    }
    return CleanTarget(rest, &p->target);
}

}  // namespace

bool CHTTPClient::ParseRequestURL(const char* text, size_t length, HTTPClientRequest* request, bool* originChanged) {
    if (!request) return false;
    ParsedURL p;
    if (!ParseURLText(std::string_view(text ? text : "", text ? length : 0), &p)) return false;
    const bool redirect = originChanged != nullptr;
    // The scheme: a queued URL must keep the client's; a redirect may change it.
    int32_t secure = fSecureType;
    if (p.scheme == 0) {
        if (!redirect && secure == 1) return false;
        if (secure == -1 || (redirect && secure == 1)) secure = 0;
    } else if (p.scheme == 1) {
        if (!redirect && secure != -1 && secure != 1) return false;
        secure = 1;
    }
    bool changed = redirect && ((fSecureType == 1) != (secure == 1));
    // User information: stored when the client has none, else it must be the same user. A
    // redirect's is never taken: credentials stay with the origin they were given for.
    bool storeUser = false;
    if (p.hasUser && !redirect) {
        if (!fUserName)
            storeUser = !p.user.empty();
        else if (strcasecmp(fUserName, p.user.c_str()) != 0)
            return false;
    }
    std::string host = fHost ? fHost : "";
    if (p.hasAuthority) {
        if (host.empty()) {
            if (p.host.size() < 2) return false;
            host = p.host;
        } else if (strcasecmp(host.c_str(), p.host.c_str()) != 0) {
            if (!redirect || p.host.size() < 2) return false;
            host = p.host;
            changed = true;
        }
    } else if (host.empty() && redirect) {
        return false;
    }
    uint16_t port = fPort;
    uint16_t wanted = p.hasPort ? p.port : (p.hasAuthority || !fPort) ? uint16_t(secure == 1 ? 443 : 80) : fPort;
    if (!fPort || changed) {
        port = wanted;
    } else if (wanted != fPort) {
        if (!redirect) return false;
        port = wanted;
        changed = true;
    }
    if (secure != 1 && fRequireTLS) secure = 3;
    if (!request->SetURLN(p.target.data(), p.target.size())) return false;
    // Now that nothing can fail: the origin and the credentials.
    if (storeUser && !SetCredentials(p.user.c_str(), p.password.c_str(), fBasicPolicy)) return false;
    if (!fHost || strcmp(fHost, host.c_str()) != 0) ZPSetString(&fHost, host.empty() ? nullptr : host.c_str());
    fPort = port;
    fSecureType = secure;
    if (!fHomeSet && fHost) {
        fHome = Origin{host, port, secure};
        fHomeSet = true;
    }
    if (originChanged) *originChanged = changed;
    return true;
}

bool CHTTPClient::SetRequestURL(HTTPClientRequest* request, const char* url) {
    return ParseRequestURL(url, url ? std::strlen(url) : 0, request, nullptr);
}

// ---- redirect targets -----------------------------------------------------------------------------

namespace {

// RFC 3986's removal of "." and ".." segments from an absolute path.
std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (StartsNoCase(in, "../")) in.remove_prefix(3);
        else if (StartsNoCase(in, "./")) in.remove_prefix(2);
        else if (StartsNoCase(in, "/./")) in.remove_prefix(2);
        else if (in == "/.") in = "/";
        else if (StartsNoCase(in, "/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

// The scheme of a reference ("ftp" of "ftp://x"), empty when it has none.
std::string_view SchemeOf(std::string_view ref) {
    for (size_t i = 0; i < ref.size(); i++) {
        char c = ref[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (c == ':') return i > 0 ? ref.substr(0, i) : std::string_view();
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) break;
    }
    return {};
}

}  // namespace

std::string HTTPClientAuthority(const char* host, uint16_t port, int32_t secureType) {
    std::string a = host ? host : "";
    if (a.find(':') != std::string::npos) a = "[" + a + "]";
    if (port && port != (secureType == 1 ? 443 : 80)) a += ":" + std::to_string(port);
    return a;
}

bool HTTPClientResolveLocation(std::string_view location, std::string_view base, const char* host, uint16_t port,
                               int32_t secureType, std::string* out) {
    std::string_view scheme = SchemeOf(location);
    if (!scheme.empty()) {
        bool web = (scheme.size() == 4 && strncasecmp(scheme.data(), "http", 4) == 0) ||
                   (scheme.size() == 5 && strncasecmp(scheme.data(), "https", 5) == 0);
        if (!web || location.substr(scheme.size(), 3) != "://") return false;
        out->assign(location);
        return true;
    }
    std::string origin = std::string(secureType == 1 ? "https://" : "http://");
    if (StartsNoCase(location, "//")) {
        out->assign(origin.substr(0, origin.size() - 2)).append(location);
        return true;
    }
    origin += HTTPClientAuthority(host, port, secureType);
    size_t query = base.find('?');
    std::string_view basePath = base.substr(0, query);
    if (basePath.empty()) basePath = "/";
    std::string path;
    if (location.empty() || location[0] == '#') {
        path.assign(base);
    } else if (location[0] == '?') {
        path.assign(basePath).append(location);
    } else {
        size_t hash = location.find('#');
        std::string_view ref = location.substr(0, hash);
        size_t q = ref.find('?');
        std::string_view refPath = ref.substr(0, q);
        std::string merged;
        if (!refPath.empty() && refPath[0] == '/') {
            merged.assign(refPath);
        } else {
            merged.assign(basePath.substr(0, basePath.rfind('/') + 1)).append(refPath);
        }
        path = RemoveDotSegments(merged);
        if (path.empty() || path[0] != '/') path.insert(0, "/");
        if (q != std::string_view::npos) path.append(ref.substr(q));
    }
    *out = origin + path;
    return true;
}
