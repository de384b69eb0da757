// CGI programs: finding the program of a "/cgi-bin/" path, its environment and command line, and
// its run on pipes whose output becomes the response.
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/cgi/cgi_env.h"
#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/cgi/isapi_host.h"
#include "http/text_helpers.h"
#include "http/percent_coding.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include "zp/zp_child.h"
#include "zp/zp_config.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"

extern char** environ;

namespace {

bool CGILogOn(int level) { return HTTPModuleLogLevel() >= level; }

// %XX escapes of a URL path decoded (a '+' stays a '+'); false when one decodes to a NUL.
bool DecodePath(std::string_view in, std::string* out) {
    out->clear();
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = char(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            char c = char(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            if (c == 0) return false;
            *out += c;
            i += 2;
        } else {
            *out += in[i];
        }
    }
    return true;
}

bool HasDotDotSegment(std::string_view path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string_view seg = path.substr(pos, slash == path.npos ? path.npos : slash - pos);
        if (seg == "..") return true;
        if (slash == path.npos) break;
        pos = slash + 1;
    }
    return false;
}

// The interpreter of a script's "#!" line and its one optional argument; false without one.
bool ReadInterpreterLine(const std::string& file, std::vector<std::string>* words) {
    std::ifstream in(file, std::ios::binary);
    char line[256] = {};
    in.read(line, sizeof line - 1);
    std::string_view text(line, size_t(in.gcount()));
    if (text.substr(0, 2) != "#!") return false;
    size_t eol = text.find('\n');
    if (eol == text.npos) return false;  // a first line longer than the kernel would read
    std::string_view rest = text.substr(2, eol - 2);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    size_t start = rest.find_first_not_of(" \t");
    if (start == rest.npos) return false;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t");
    std::string interpreter(rest.substr(0, end));
    if (interpreter.empty() || interpreter[0] != '/') return false;
    words->push_back(interpreter);
    if (end != rest.npos) {
        std::string_view arg = rest.substr(end);
        size_t a = arg.find_first_not_of(" \t");
        size_t b = arg.find_last_not_of(" \t");
        if (a != arg.npos) words->emplace_back(arg.substr(a, b - a + 1));
    }
    return true;
}

std::string HTMLText(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The time now in the format of server-side includes (strftime), in UTC or the local zone.
std::string DateText(bool gmt, const char* format) {
    time_t now = time(nullptr);
    struct tm t;
    if (gmt)
        gmtime_r(&now, &t);
    else
        localtime_r(&now, &t);
    char buf[256];
    size_t n = strftime(buf, sizeof buf, format, &t);
    return std::string(buf, n);
}

}  // namespace

// The certificate variables of a TLS connection, each as "SSL_CLIENT_" and (but for the last two)
// "SSL_SERVER_" and the suffix.
const char* const kCGICertSuffixes[] = {
    "M_VERSION", "M_SERIAL", "V_START", "V_END",  "S_DN",     "S_DN_C",  "S_DN_ST",    "S_DN_L",   "S_DN_O",
    "S_DN_OU",   "S_DN_CN",  "S_DN_T",  "S_DN_I", "S_DN_G",   "S_DN_S",  "S_DN_D",     "S_DN_UID", "S_DN_Email",
    "I_DN",      "I_DN_C",   "I_DN_ST", "I_DN_L", "I_DN_O",   "I_DN_OU", "I_DN_CN",    "I_DN_T",   "I_DN_I",
    "I_DN_G",    "I_DN_S",   "I_DN_D",  "I_DN_UID", "I_DN_Email", "A_SIG", "A_KEY",  "CERT",     "VERIFY",
};

namespace {

constexpr int16_t kCGIFormMain = 80;  // the gateway's main configuration form

// The reverse lookup of REMOTE_HOST, on a worker thread.
struct HostNameItem : ZPWorkItem {
    sockaddr_storage address;
    socklen_t length;
    char host[NI_MAXHOST];
    int result;
};

int64_t HostNameWorkItem(ZPWorkItem* item) {
    auto* h = static_cast<HostNameItem*>(item);
    h->result = getnameinfo(reinterpret_cast<const sockaddr*>(&h->address), h->length, h->host, sizeof h->host,
                            nullptr, 0, NI_NAMEREQD);
    return h->result;
}

// The host name of an address text; empty when it has none.
std::string HostNameOf(const std::string& addressText) {
    HostNameItem item;
    item.Init(1, 0);
    memset(&item.address, 0, sizeof item.address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&item.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&item.address);
    if (inet_pton(AF_INET, addressText.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        item.length = sizeof *v4;
    } else if (inet_pton(AF_INET6, addressText.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        item.length = sizeof *v6;
    } else {
        return {};
    }
    item.host[0] = 0;
    item.result = EAI_FAIL;
    item.Run(HostNameWorkItem, ZPTaskCurrent() != 0, true);
    return item.result == 0 ? std::string(item.host) : std::string();
}

// The variables of the connection's TLS session and of the TLS library: whether the name has a value
// (into value), or nothing for a name of another kind.
std::optional<bool> TLSVariable(CICHTTP& s, const char* name, bool tls, std::string* value) {
    auto is = [name](const char* n) { return strcmp(name, n) == 0; };
    if (is("SSLEAY_VERSION") || is("SSL_VERSION_LIBRARY") || is("SSL_SSLEAY_VERSION")) {
        // "OpenSSL 3.0.11 19 Sep 2023" as "OpenSSL/3.0.11".
        std::string v = CSerSSL::GetLibraryVersion();
        if (v.rfind("OpenSSL ", 0) == 0) {
            v[7] = '/';
            v = v.substr(0, v.find(' ', 8));
        }
        *value = v;
    } else if (is("HTTPS")) {
        if (!s.isSecure && !tls) return false;
        *value = "on";
    } else if (is("SSL_PROTOCOL") || is("SSL_PROTOCOL_VERSION")) {
        if (tls) *value = s.connection->GetTLSVersion();
    } else if (is("SSL_CIPHER") || is("HTTPS_CIPHER")) {
        if (tls) *value = s.connection->GetCipherName();
    } else if (is("SSL_CIPHER_EXPORT") || is("SSL_EXPORT")) {
        if (tls) *value = s.TLSInfoText(1);
        if (tls && value->empty()) *value = "false";
    } else if (is("SSL_CIPHER_USEKEYSIZE") || is("SSL_SECKEYSIZE") || is("HTTPS_SECRETKEYSIZE")) {
        if (tls) *value = std::to_string(s.connection->GetCipherBits());
    } else if (is("SSL_CIPHER_ALGKEYSIZE") || is("SSL_KEYSIZE") || is("HTTPS_KEYSIZE")) {
        if (tls) *value = std::to_string(s.connection->GetCipherAlgBits());
    } else if (is("SSL_CIPHER_LIST")) {
        if (tls) *value = s.TLSInfoText(19);
    } else if (is("SSL_SESSION_ID")) {
        if (tls) *value = s.TLSInfoText(0);
    } else if (is("SSL_CLIENT_VERIFY")) {
        if (tls) *value = s.TLSInfoText(2);
    } else if (strncmp(name, "SSL_CLIENT_", 11) == 0 || strncmp(name, "SSL_SERVER_", 11) == 0) {
        // The certificates' variables: the names compare with their case.
        CGICertVariable cert;
        if (!CGICertVariableOf(name, &cert)) return false;
        if (tls)
            *value = cert.dn ? CGIDistinguishedNamePart(s.TLSInfoText(cert.item), cert.part) : s.TLSInfoText(cert.item);
    } else {
        return std::nullopt;
    }
    return true;
}

// The variables of the configuration and of the HTTP client's settings, as TLSVariable.
std::optional<bool> SettingsVariable(CICHTTP& s, const char* name, std::string* value) {
    auto is = [name](const char* n) { return strcmp(name, n) == 0; };
    if (is("FTP_DOMAIN") || is("SMTP_DOMAIN") || is("LDAP_DOMAIN") || is("PRIMARY_DOMAIN")) {
        char text[256] = {};
        GetCfgString(nullptr, text, sizeof text, kCGIFormMain, is("FTP_DOMAIN") ? 1024 : is("SMTP_DOMAIN") ? 1020 : 1001,
                     0);
        *value = text;
    } else if (is("HTTP_DOMAIN")) {
        *value = s.serverHostName;
    } else if (is("HTTPCLIENT_ENABLED")) {
        *value = std::to_string(s.settings.httpClientEnable);
    } else if (is("HTTPCLIENT_AUTH_MODE")) {
        char text[8];
        snprintf(text, sizeof text, "%04X", unsigned(s.settings.httpClientAuthentication) & 0xFFFF);
        *value = text;
    } else if (is("HTTPCLIENT_ACCEPT_COOKIES")) {
        *value = std::to_string(s.settings.httpClientAcceptCookies);
    } else if (is("HTTPCLIENT_ENABLE_WEBDAV")) {
        *value = std::to_string(s.settings.httpClientWebDAV);
    } else if (is("HTTPCLIENT_TTL")) {
        uint32_t ttl = uint32_t(s.settings.httpClientTTL);
        *value = std::to_string(ttl ? ttl : s.isUserLogin ? 300u : 5u);
    } else if (is("SERVER_DOMAIN")) {
        *value = HTTPCoreServerName();
    } else {
        return std::nullopt;
    }
    return true;
}

}  // namespace

bool CICHTTP::GetEnvVariable(const char* name, std::string* value) {
    value->clear();
    // "$NAME" and "${NAME}" mean NAME.
    std::string bare;
    if (name[0] == '$') {
        name++;
        if (name[0] == '{') {
            bare.assign(name, strnlen(name, 1023));
            if (bare.size() >= 2 && bare.back() == '}') bare = bare.substr(1, bare.size() - 2);
            name = bare.c_str();
        }
    }
    // Names compare with their case, but for "Content-type".
    auto is = [name](const char* n) { return strcmp(name, n) == 0; };
    auto localPort = [this]() -> unsigned {
        if (connection) {
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            ZPSocket s = connection->Socket();
            if (s != ZPSocket(-1) && getsockname(int(s), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
                if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
                if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
            }
        }
        return isSecure ? httpsPort : httpPort;
    };
    auto pathOnly = [this]() {
        std::string p = curHTTPPath;
        return p.substr(0, p.find('?'));
    };
    bool tls = connection && connection->IsTLSEstablished();
    if (strcasecmp(name, "Content-type") == 0) {
        *value = reqHeaders.GetValue("content-type");
    } else if (is("GATEWAY_INTERFACE")) {
        *value = "CGI/1.1";
    } else if (is("SERVER_SOFTWARE")) {
        *value = "Rivorovovu/16.2";
    } else if (is("SERVER_ADDR")) {
        if (connection) *value = connection->GetLocalIPText();
    } else if (is("SERVER_PROTOCOL")) {
        // The server's own version, not the request's.
        *value = HTTPGetServerSettings().version10 ? "HTTP/1.0" : "HTTP/1.1";
    } else if (is("SERVER_NAME")) {
        if (requestHost[0]) {
            *value = requestHost;
        } else {
            std::string host = reqHeaders.GetValue("host");
            // The Host header without its port ("[::1]:80" keeps its brackets).
            size_t colon = host.rfind(':');
            if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
            *value = host.empty() ? serverHostName : host;
        }
    } else if (is("SERVER_PORT")) {
        *value = std::to_string(localPort());
    } else if (is("HTTP_PORT")) {
        *value = std::to_string(httpPort);
    } else if (is("HTTPS_PORT")) {
        *value = std::to_string(httpsPort);
    } else if (is("AUTH_TYPE")) {
        // Known only under a user's login: a digest made with a challenge, or a password.
        if (!isUserLogin) return false;
        *value = digestResponse[0] && loginKey[0] ? "Digest-MD5" : "Basic";
    } else if (is("REQUEST_METHOD")) {
        *value = methodName;
    } else if (is("QUERY_STRING") || is("QUERY_STRING_UNESCAPED")) {
        // The query of the path being served, else of the request line (an operation that took
        // its arguments from the query has left them out of the path).
        const char* q = strchr(curHTTPPath, '?');
        if (q) {
            *value = q + 1;
        } else {
            std::string_view line = origRequest;
            size_t start = line.find(' '), end = line.rfind(' ');
            std::string_view target = start == std::string_view::npos || end <= start
                                          ? std::string_view()
                                          : line.substr(start + 1, end - start - 1);
            size_t mark = target.find('?');
            if (mark != std::string_view::npos) *value = std::string(target.substr(mark + 1));
        }
    } else if (is("DATE_LOCAL")) {
        *value = DateText(false, timeFormat);
    } else if (is("DATE_GMT")) {
        *value = DateText(true, timeFormat);
    } else if (is("DOCUMENT_URI")) {
        *value = pathOnly();
    } else if (is("DOCUMENT_NAME")) {
        std::string p = pathOnly();
        *value = p.substr(p.rfind('/') + 1);
    } else if (is("REMOTE_ADDR") || is("REMOTE_HOST")) {
        *value = connection ? connection->GetPeerIPText() : peerAddress;
        if (value->empty()) *value = peerAddress;
        if (is("REMOTE_HOST") && resolveRemoteHost && !value->empty()) {
            if (logLevel >= 6) HTTPLog(6, "about to reverse lookup %s...", LogEscapeText(*value).c_str());
            std::string host = HostNameOf(*value);
            if (!host.empty()) *value = host;
            if (logLevel >= 6) HTTPLog(6, "remote host is %s", LogEscapeText(*value).c_str());
        }
        if (is("REMOTE_ADDR") && value->empty()) *value = "No remote IP address!";
    } else if (is("REMOTE_USER")) {
        if (loginType) *value = userID;
    } else if (std::optional<bool> known = TLSVariable(*this, name, tls, value)) {
        return *known;
    } else if (strcasecmp(name, "Content-length") == 0) {
        *value = reqHeaders.GetValue("content-length");
        if (value->empty()) *value = "0";
    } else if (is("COMSPEC") || strcasecmp(name, "SystemRoot") == 0 || is("WINDIR")) {
        const char* e = getenv(name[0] == 'S' || name[0] == 's' ? "SystemRoot" : name);
        if (e) *value = e;
    } else if (std::optional<bool> known = SettingsVariable(*this, name, value)) {
        return *known;
    } else if (is("IN_HOME_PAGE")) {
        *value = std::to_string(pageNesting > 0 ? 1 : 0);
    } else if (is("LAST_MODIFIED")) {
        if (pCacheItem && pCacheItem->modDate) {
            time_t t = time_t(pCacheItem->modDate);
            struct tm tmv;
            localtime_r(&t, &tmv);
            char text[256];
            *value = std::string(text, strftime(text, sizeof text, timeFormat, &tmv));
        }
    } else if (is("PATH_INFO")) {
        *value = pathOnly();
    } else if (strcasecmp(name, "HTTP_LOGIN_CHALLENGE") == 0) {
        // The login's challenge; a page that shows a login form gets a new one.
        if (!loginKey[0]) {
            HTTPSessionKeys* keys = HTTPGetSessionKeys();
            if (!keys || !keys->AddLoggingIn(loginKey, sizeof loginKey)) loginKey[0] = 0;
        }
        *value = loginKey;
    } else if (strncmp(name, "HTTP_", 5) == 0 && name[5]) {
        // A request header: the rest of the name in lower case, '_' as '-'.
        std::string header(name + 5, strnlen(name + 5, 64));
        for (char& c : header) c = c == '_' ? '-' : char(tolower(static_cast<unsigned char>(c)));
        const HTTPHeaderPair* pair = reqHeaders.Find(header.c_str());
        if (!pair) return false;
        *value = pair->GetValue();
    } else {
        return false;
    }
    return true;
}

std::string CICHTTP::TLSInfoText(int item) {
    if (!connection || !connection->IsTLSEstablished()) return {};
    // The cipher list is the longest item.
    std::vector<char> buf(item == 19 ? 65536 : 8192);
    if (!connection->GetTLSInfo(item, buf.data(), buf.size())) return {};
    return buf.data();
}

std::string CICHTTP::ServerCertText() {
    if (!connection || !connection->IsTLSEstablished()) return {};
    // The certificate item of the connection, or of the site its client named; only one whose
    // certificate is the one this connection presents (same subject and serial) is taken.
    std::string subject = TLSInfoText(11), serial = TLSInfoText(14);
    if (subject.empty()) return {};
    std::string host;
    GetEnvVariable("SERVER_NAME", &host);
    const char* names[2] = {connection->GetCertName(), GetSiteCertificateName(host.c_str())};
    for (const char* certName : names) {
        if (!certName || !*certName) continue;
        std::string text;
        GetCfgCertificate(
            [](const char*, const char* t, long length, int32_t*, void* user) {
                if (t && length > 0) static_cast<std::string*>(user)->assign(t, size_t(length));
                return 1;
            },
            &text, certName);
        std::string line = CGIServerCertLine(text);
        if (line.empty()) continue;
        // The certificate of the line: the same as the connection's?
        BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
        X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        bool same = false;
        if (x) {
            char name[1024];
            X509_NAME_oneline(X509_get_subject_name(x), name, sizeof name);
            BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
            char* dec = bn ? BN_bn2dec(bn) : nullptr;
            same = subject == name && dec && serial == dec;
            OPENSSL_free(dec);
            BN_free(bn);
            X509_free(x);
        }
        ERR_clear_error();
        if (same) return line;
    }
    return {};
}

std::vector<std::string> CICHTTP::BuildCGIEnvironment(const char* cgiapp, const char* cgipath, const char* query,
                                                      const std::string& scriptFile, uint64_t contentLength) {
    const HTTPServerSettings& cfg = HTTPGetServerSettings();
    CSortedEnvList list;
    // The gateway's own variables that its programs need (PATH, LANG, TZ by default); no other.
    std::vector<std::string> pass = HTTPSplitWords(cfg.cgiPassEnvironment, " \t,;");
    for (char** e = environ; e && *e; e++) {
        const char* eq = strchr(*e, '=');
        if (!eq || eq == *e) continue;
        std::string name(*e, size_t(eq - *e));
        for (const std::string& p : pass)
            if (strcasecmp(name.c_str(), p.c_str()) == 0) list.SetVar(name.c_str(), 0, eq + 1);
    }
    std::string v;
    auto fromTable = [&](const char* name) {
        if (GetEnvVariable(name, &v) && !v.empty())
            list.SetVar(name, 0, v.c_str());
        else
            list.SetVar(name, 0, nullptr);
    };
    list.SetVar("CONTENT_LENGTH", 0, std::to_string(contentLength).c_str());
    if (GetEnvVariable("Content-type", &v) && !v.empty()) list.SetVar("CONTENT_TYPE", 0, v.c_str());
    for (const char* name : {"GATEWAY_INTERFACE", "SERVER_SOFTWARE", "SERVER_ADDR", "SERVER_PROTOCOL", "SERVER_NAME",
                             "SERVER_PORT", "HTTP_PORT", "AUTH_TYPE", "REQUEST_METHOD"})
        fromTable(name);
    // REQUEST_URI: the request line's target, between its first blank and its last.
    {
        std::string_view line = origRequest;
        size_t blank = line.find(' ');
        if (blank != line.npos) line.remove_prefix(blank);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        size_t last = line.rfind(' ');
        if (last != line.npos) line = line.substr(0, last);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        list.SetVar("REQUEST_URI", 0, std::string(line).c_str());
    }
    // QUERY_STRING (as sent) is there even when empty, as CGI/1.1 asks.
    list.SetVar("QUERY_STRING", 0, query ? query : "");
    for (const char* name : {"DATE_LOCAL", "DATE_GMT", "DOCUMENT_NAME", "DOCUMENT_URI"}) fromTable(name);
    if (GetEnvVariable("DOCUMENT_URI", &v) && !v.empty()) list.SetVar("SCRIPT_URI", 0, v.c_str());
    list.SetVar("PATH_INFO", 0, cgipath);
    list.SetVar("SCRIPT_FILENAME", 0, scriptFile.c_str());
    std::string scriptName = cgiapp;
    if (origHTTPPath[0]) {
        // An alias rewrote the URL: the name the client used, without the path info.
        scriptName = origHTTPPath;
        if (*cgipath) {
            size_t at = scriptName.find(cgipath);
            if (at != std::string::npos) scriptName.resize(at);
        }
    }
    list.SetVar("SCRIPT_NAME", 0, scriptName.c_str());
    if (*cgipath) {
        std::string translated = scriptFile.substr(0, scriptFile.rfind('/')) + cgipath;
        list.SetVar("PATH_TRANSLATED", 0, translated.c_str());
    }
    for (const char* name : {"REMOTE_ADDR", "REMOTE_HOST", "REMOTE_USER"}) fromTable(name);
    if (loginType) list.SetVar("REMOTE_USERID", 0, userID);
    // No program sees the user's password: REMOTE_USERPASS is never set.
    for (size_t i = 0; i < reqHeaders.Count(); i++) {
        const HTTPHeaderPair* h = reqHeaders.Nth(i);
        std::string var;
        if (h && CGIHeaderVariable(h->GetName(), &var)) list.SetVar(var.c_str(), 0, h->GetValue());
    }
    fromTable("SSLEAY_VERSION");
    fromTable("SSL_VERSION_LIBRARY");
    if (GetEnvVariable("HTTPS", &v)) {
        list.SetVar("HTTPS", 0, v.c_str());
        if (strcasecmp(v.c_str(), "on") == 0) {
            fromTable("HTTPS_PORT");
            // The server's certificate as one line; empty when it has none that can be shown.
            list.SetVar("SSL_SERVER_CERT", 0, ServerCertText().c_str());
            for (const char* name : {"PROTOCOL", "SESSION_ID", "CIPHER", "CIPHER_EXPORT", "CIPHER_ALGKEYSIZE",
                                     "CIPHER_USEKEYSIZE"})
                fromTable(("SSL_" + std::string(name)).c_str());
            for (const char* side : {"CLIENT", "SERVER"}) {
                for (const char* name : kCGICertSuffixes) {
                    // The server's certificate is sent as a whole above, and it is not verified.
                    if (side[0] == 'S' && (strcmp(name, "CERT") == 0 || strcmp(name, "VERIFY") == 0)) continue;
                    fromTable(("SSL_" + std::string(side) + "_" + name).c_str());
                }
            }
        }
    }
    return list.Entries();
}

ZPErr CICHTTP::ExecCGI(const char* method, const char* url, bool embedded) {
    const char* at = url ? strstr(url, "/cgi-") : nullptr;
    if (!at) return 1081;
    std::string_view u(at);
    size_t q = u.find('?');
    // The query whole: a cut one would hand the program words that were never sent.
    std::string query(q == u.npos ? std::string_view() : u.substr(q + 1));
    std::string_view path = u.substr(0, q);
    bool bin = path.rfind("/cgi-bin/", 0) == 0, win = path.rfind("/cgi-win/", 0) == 0;
    if (!bin && !win) return path.find("/cgi-db/") != path.npos ? -1 : 1081;
    std::string sub;
    if (!DecodePath(path.substr(9), &sub) || HasDotDotSegment(sub)) {
        if (CGILogOn(5)) HTTPLog(5, "ExecCGI: refused \"%s\"", LogEscapeText(path).c_str());
        return 1081;
    }
    const HTTPServerSettings& cfg = HTTPGetServerSettings();
    std::string appFolder = cfg.cgiAppFolder.empty() ? std::string(ZPProgramFolder()) : cfg.cgiAppFolder;
    std::string program, pathInfo;
    if (CGIResolveProgram(appFolder + (bin ? "/cgi-bin" : "/cgi-win"), sub, &program, &pathInfo) != 0) {
        if (CGILogOn(5)) HTTPLog(5, "ExecCGI: no program for \"%s\"", LogEscapeText(path).c_str());
        return 1081;
    }
    std::string cgiapp = std::string(path.substr(0, 9)) + sub.substr(0, sub.size() - pathInfo.size());
    if (CGILogOn(5))
        HTTPLog(5, "ExecCGI: cgiapp=\"%s\", cgipath=\"%s\", query=\"%s\"", LogEscapeText(cgiapp).c_str(),
                LogEscapeText(pathInfo).c_str(), LogEscapeText(query).c_str());
    if (win) return ExecWinCGI(method, cgiapp.c_str(), pathInfo.c_str(), query.c_str(), program, embedded);
    return ExecCGIBin(method, cgiapp.c_str(), pathInfo.c_str(), query.c_str(), program, embedded);
}

namespace {

// A refusal of the CGI runner itself: a page with its status, or inside a page the text alone.
void SendCGIFailure(CICHTTP& s, int32_t status, const char* title, const std::string& text, bool embedded) {
    if (embedded) {
        s.SndLinef("%s", text.c_str());
        return;
    }
    std::string page = "<html><head><title>" + std::string(title) + "</title></head><body>" + HTMLText(text) +
                       "</body></html>\r\n";
    if (s.HTTPSendHeaders(HTTPHead(status).Type("text/html").Length(int64_t(page.size())))) return;
    s.SndData(page.data(), int64_t(page.size()));
}

}  // namespace

ZPErr CICHTTP::RunExtension(tISAPIExt* ext, const char* method, const char* cgiapp, const char* cgipath,
                            const char* query, const char* translated, bool embedded) {
    const uint64_t before = bytesSent + sendPending;
    const int32_t op = curOp;
    int32_t r = CallExt(ext, this, method, cgiapp, cgipath, query, translated);
    bool sent = headersSent || bytesSent + sendPending != before;
    // HSE_REQ_SEND_URL: the caller serves the path the extension named.
    if (curOp == opGet && op != opGet) return r;
    if (r == 1002) return r;
    if (r == 0 && !sent) {
        // Nothing at all: the answer of a program without output.
        ReturnCGIContent(cgiapp, nullptr, 0, embedded);
        return 0;
    }
    if (r != 0 && sent) {
        // Part of an answer went out: it cannot be followed by an error page.
        keepAliveLeft = 0;
        return 0;
    }
    return r;
}

namespace {

// The words that run a program file of the type ext: the handler command of the AddHandler
// document (an absolute path), else the settings' interpreter of the type, else for a file that is
// no program of its own the interpreter its first line names; none for a program of its own.
void CGIRunnerWords(CICHTTP& s, const std::string& ext, const std::string& program, std::vector<std::string>* argv) {
    const char* bare = ext.empty() ? nullptr : ext.c_str() + 1;
    std::map<std::string, std::string> runners = HTTPGetServerSettings().cgiInterpreters;
    HTTPRequestRules* rules = HTTPGetRequestRules();
    if (const char* command = bare && rules ? rules->HandlerCommand(s, bare) : nullptr) {
        if (command[0] == '/')
            runners[ext] = command;
        else if (CGILogOn(1))
            HTTPLog(1, "ExecCGIBin: handler command '%s' is no absolute path", LogEscapeText(command).c_str());
    }
    auto found = ext.empty() ? runners.end() : runners.find(ext);
    if (found != runners.end()) {
        *argv = HTTPSplitWords(found->second, " \t");
    } else if (access(program.c_str(), X_OK) != 0) {
        // Not a program of its own: the interpreter its first line names, if any.
        ReadInterpreterLine(program, argv);
    }
}

// The answer to a CGI program whose output was kept: its content, or the time-out or too-much
// page. 0 when answered, -1 when the program did not start.
ZPErr AnswerCGIOutput(CICHTTP& s, ZPChildEnd end, const std::string& out, bool tooMuch, size_t maxOutput,
                      const char* cgiapp, bool embedded) {
    switch (end) {
        case ZPChildEnd::kExited:
            if (CGILogOn(5)) HTTPLog(5, "ExecCGIBin: read %ld bytes", long(out.size()));
            s.ReturnCGIContent(cgiapp, out.data(), out.size(), embedded);
            return 0;
        case ZPChildEnd::kTimedOut:
            if (CGILogOn(1)) HTTPLog(1, "ExecCGIBin: killing hung CGI");
            SendCGIFailure(s, 504, "Timeout Error", std::string("Timeout waiting for gateway ") + cgiapp + " to exit",
                           embedded);
            return 0;
        case ZPChildEnd::kTooMuchOutput:
        case ZPChildEnd::kStopped:
            if (!tooMuch) return 0;
            if (CGILogOn(1)) HTTPLog(1, "ExecCGIBin: killed CGI writing more than %lu bytes", (unsigned long)maxOutput);
            SendCGIFailure(s, 502, "Gateway Error", std::string("Too much output from gateway ") + cgiapp, embedded);
            return 0;
        case ZPChildEnd::kNotStarted: break;
    }
    return -1;
}

}  // namespace

ZPErr CICHTTP::ExecCGIBin(const char* method, const char* cgiapp, const char* cgipath, const char* query,
                          const std::string& program, bool embedded) {
    Note(curOp, curStep, "Determining CGI executable");
    const HTTPServerSettings& cfg = HTTPGetServerSettings();
    std::string folder = program.substr(0, program.rfind('/'));
    std::string name = program.substr(program.rfind('/') + 1);
    if (CGILogOn(5)) HTTPLog(5, "ExecCGIBin: curDir=%s", LogEscapeText(folder).c_str());
    std::string ext;
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        ext = name.substr(dot);
        for (char& c : ext) c = char(tolower(uint8_t(c)));
    }
    if (ext == ".so") {
        // A server extension: loaded once, called in the gateway for each request.
        tISAPIExt* x = LoadExt(program.c_str());
        if (!x) {
            if (CGILogOn(1))
                HTTPLog(1, "ExecCGIBin: %s not found, or not an ISAPI extension", LogEscapeText(cgiapp).c_str());
            return -1;
        }
        return RunExtension(x, method, cgiapp, cgipath, query, nullptr, embedded);
    }
    // The AddHandler document's extension or command for files of this type.
    const char* bare = ext.empty() ? nullptr : ext.c_str() + 1;
    HTTPRequestRules* rules = HTTPGetRequestRules();
    if (tISAPIExt* x = bare && rules ? rules->HandlerExtension(*this, bare) : nullptr)
        return RunExtension(x, method, cgiapp, cgipath, query, program.c_str(), embedded);
    // A handler's command runs files of its type before the settings' interpreters do: its words
    // (no shell), the script the last argument.
    ZPChildSpec spec;
    spec.folder = folder;
    CGIRunnerWords(*this, ext, program, &spec.argv);
    if (spec.argv.empty() && access(program.c_str(), X_OK) != 0) {
        if (CGILogOn(5)) HTTPLog(5, "ExecCGIBin: returning canned response to client");
        SendCGIFailure(*this, 500, "Execution Error", std::string("Don't know how to run ") + cgiapp, embedded);
        return 0;
    }
    spec.program = spec.argv.empty() ? program : spec.argv[0];
    spec.argv.push_back(program);

    // The body goes to the program's input; without one a query of words is its arguments.
    std::string_view body;
    void* data = nullptr;
    uint64_t size = hPostData ? ZPGetHandleSize64(hPostData) : 0;
    bool post = strcmp(method, "POST") == 0;
    if (post && size > 1) {
        data = ZPLockHandle(hPostData);
        if (!data) return 7000;
        body = std::string_view(static_cast<const char*>(data), size_t(size - 1));
    }
    if (body.empty()) {
        std::vector<std::string> words;
        if (CGIQueryArguments(query, &words))
            for (std::string& w : words) spec.argv.push_back(std::move(w));
    }
    spec.env = BuildCGIEnvironment(cgiapp, cgipath, query, program, body.size());

    Note(curOp, curStep, "Creating CGI process");
    ZPChildProcess child;
    ZPErr e = child.Start(spec);
    if (e) {
        if (data) ZPUnlockHandle(hPostData);
        if (CGILogOn(5)) HTTPLog(5, "ExecCGIBin: CreateProcess failed %d", int(e));
        return -1;
    }
    if (CGILogOn(5) && !body.empty()) HTTPLog(5, "ExecCGIBin: writing %ld bytes", long(body.size()));
    Note(curOp, curStep, "Running CGI");
    // Output is kept for the header block, unless the program writes the whole response itself
    // (an "nph-" program, or output from "HTTP/"): that goes to the client as it arrives.
    bool raw = !embedded && strlen(cgiapp) >= 13 && strncasecmp(cgiapp + 9, "nph-", 4) == 0;
    bool decided = raw, tooMuch = false, sendFailed = false;
    int64_t rawBytes = 0;
    if (CGILogOn(5)) HTTPLog(5, "ExecCGIBin: bufferOutput=%d", raw ? 0 : 1);
    std::string out;
    const size_t maxOutput = size_t(cfg.cgiMaxOutput);
    auto sendRaw = [&](std::string_view bytes) {
        // The program frames its answer itself: only the connection's end can close it.
        keepAliveLeft = 0;
        // Out at once, so that nothing more than one read waits here.
        if (SndData(bytes.data(), int64_t(bytes.size()), 1) || SndData(nullptr, 0, 1)) {
            sendFailed = true;
            return false;
        }
        rawBytes += int64_t(bytes.size());
        return true;
    };
    auto take = [&](std::string_view bytes) {
        if (raw) return sendRaw(bytes);
        if (out.size() + bytes.size() > maxOutput) {
            tooMuch = true;
            return false;
        }
        out.append(bytes);
        // The first five bytes tell whether the program wrote its own status line.
        if (!decided && out.size() >= 5) {
            decided = true;
            if (!embedded && out.compare(0, 5, "HTTP/") == 0) {
                raw = true;
                std::string held;
                held.swap(out);
                return sendRaw(held);
            }
        }
        return true;
    };
    ZPChildLimits limits;
    limits.millis = 0;
    limits.silenceMillis = uint64_t(cfg.cgiSeconds) * 1000;
    ZPChildEnd end = child.Run(body, limits, take, [](std::string_view line) {
        if (CGILogOn(5)) HTTPLog(5, "ExecCGIBin: stderr: '%s'", LogEscapeText(line).c_str());
    });
    if (data) ZPUnlockHandle(hPostData);
    Note(curOp, curStep, "Cleaning up CGI");
    if (raw) {
        if (CGILogOn(5)) HTTPLog(5, "ExecCGIBin: sent %lld bytes as written", (long long)rawBytes);
        if (end == ZPChildEnd::kTimedOut) {
            // What went out stays out and the text follows it; before anything went out, the
            // answer is the time-out page.
            if (CGILogOn(1)) HTTPLog(1, "ExecCGIBin: killing hung CGI");
            std::string text = std::string("Timeout waiting for gateway ") + cgiapp + " to exit";
            if (rawBytes == 0)
                SendCGIFailure(*this, 504, "Timeout Error", text, embedded);
            else if (!sendFailed)
                SndLinef("%s", text.c_str());
        }
        if (end == ZPChildEnd::kNotStarted) return -1;
        if (rawBytes == 0 && end == ZPChildEnd::kExited) {
            // An nph program that wrote nothing: the empty-output answer.
            ReturnCGIContent(cgiapp, nullptr, 0, embedded);
        }
        return 0;
    }
    return AnswerCGIOutput(*this, end, out, tooMuch, maxOutput, cgiapp, embedded);
}

// ---- WinCGI: the request in a data file, the program's answer in an output file ----

namespace {

// The temporary files of one run ("cgi" and six random characters in the temporary folder,
// mode 0600), all removed when the run ends.
class CGITempFiles {
public:
    ~CGITempFiles() {
        for (const std::string& f : fNames) unlink(f.c_str());
    }
    // A new empty file: its name, or empty when none could be made.
    std::string Make() {
        const char* dir = getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir == '/' ? dir : "/tmp") + "/cgiXXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        int fd = mkstemp(buf.data());
        if (fd < 0) return {};
        close(fd);
        fNames.emplace_back(buf.data());
        return fNames.back();
    }
    static bool Write(const std::string& name, std::string_view bytes) {
        std::ofstream f(name, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        return bool(f);
    }

private:
    std::vector<std::string> fNames;
};

// A private-profile text built in the order written: a key goes into its section, which keeps
// the place where it first appeared.
class ProfileWriter {
public:
    void Set(const std::string& section, const std::string& key, const std::string& value) {
        // A key or value that would break its line, or a key that would read as a section, is left out.
        auto bad = [](const std::string& t) { return t.find_first_of("\r\n", 0) != std::string::npos; };
        if (key.empty() || key[0] == '[' || key.find('=') != std::string::npos || bad(key) || bad(value)) return;
        for (auto& s : fSections)
            if (s.first == section) {
                for (auto& kv : s.second)
                    if (strcasecmp(kv.first.c_str(), key.c_str()) == 0) {
                        kv.second = value;
                        return;
                    }
                s.second.emplace_back(key, value);
                return;
            }
        fSections.push_back({section, {{key, value}}});
    }
    std::string Text() const {
        std::string t;
        for (const auto& s : fSections) {
            t += "[" + s.first + "]\r\n";
            for (const auto& kv : s.second) t += kv.first + "=" + kv.second + "\r\n";
        }
        return t;
    }

private:
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> fSections;
};

}  // namespace

ZPErr CICHTTP::ExecWinCGI(const char* method, const char* cgiapp, const char* cgipath, const char* query,
                          const std::string& program, bool embedded) {
    Note(curOp, curStep, "Writing WINCGI inifile");
    const HTTPServerSettings& cfg = HTTPGetServerSettings();
    CGITempFiles temps;
    std::string dataFile = temps.Make(), outputFile = temps.Make(), contentFile = temps.Make();
    if (dataFile.empty() || outputFile.empty() || contentFile.empty()) return -1;

    uint64_t size = hPostData ? ZPGetHandleSize64(hPostData) : 0;
    std::string body;
    if (strcmp(method, "POST") == 0 && size > 1) {
        const void* data = ZPLockHandle(hPostData);
        if (!data) return 7000;
        body.assign(static_cast<const char*>(data), size_t(size - 1));
        ZPUnlockHandle(hPostData);
    }
    std::string v;
    ProfileWriter ini;
    ini.Set("CGI", "Request Protocol", versionText[0] ? versionText : "HTTP/1.0");
    ini.Set("CGI", "Request Method", method);
    ini.Set("CGI", "Executable Path", program);
    ini.Set("CGI", "Logical Path", cgipath);
    ini.Set("CGI", "Physical Path", *cgipath ? program.substr(0, program.rfind('/')) + cgipath : std::string());
    ini.Set("CGI", "Query String", query);
    ini.Set("CGI", "Content Length", std::to_string(body.size()));
    ini.Set("CGI", "Content File", contentFile);
    GetEnvVariable("SERVER_SOFTWARE", &v);
    ini.Set("CGI", "Server Software", v);
    GetEnvVariable("SERVER_ADDR", &v);
    ini.Set("CGI", "Server Name", v);
    GetEnvVariable("SERVER_PORT", &v);
    ini.Set("CGI", "Server Port", v);
    GetEnvVariable("REMOTE_ADDR", &v);
    ini.Set("CGI", "Remote Address", v);
    ini.Set("CGI", "CGI Version", "CGI/1.1 WIN");
    if (loginType) {
        ini.Set("CGI", "Authentication Method", "Basic");
        ini.Set("CGI", "Authenticated Username", userID);
    }
    for (size_t i = 0; i < reqHeaders.Count(); i++) {
        const HTTPHeaderPair* h = reqHeaders.Nth(i);
        if (!h) continue;
        std::string name = h->GetName();
        if (name == "accept") {
            for (const std::string& item : HTTPSplitWords(h->GetValue(), ",")) {
                std::string_view it(item);
                while (!it.empty() && (it.front() == ' ' || it.front() == '\t')) it.remove_prefix(1);
                it = it.substr(0, 255);
                size_t semi = it.find(';');
                std::string type(it.substr(0, semi));
                while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
                std::string params = "Yes";
                if (semi != it.npos) {
                    std::string_view p = it.substr(semi + 1);
                    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
                    params = std::string(p);
                }
                ini.Set("Accept", type, params);
            }
        } else if (name == "content-type") {
            ini.Set("CGI", "Content Type", h->GetValue());
        } else {
            ini.Set("Extra Headers", name, h->GetValue());
        }
    }
    ini.Set("System", "Output File", outputFile);
    ini.Set("System", "Content File", contentFile);
    if (!body.empty()) {
        Note(curOp, curStep, "Writing WINCGI POST data");
        if (!CGITempFiles::Write(contentFile, body)) return -1;
        // The body as form fields: short printable values literally, others in files of their own.
        std::string_view rest(body);
        while (!rest.empty()) {
            size_t end = rest.find('&');
            if (end == rest.npos) end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            rest = end == rest.npos ? std::string_view() : rest.substr(end + 1);
            size_t eq = pair.find('=');
            if (eq == pair.npos) continue;
            std::string name(pair.substr(0, eq));
            std::string_view raw = pair.substr(eq + 1);
            std::vector<char> decoded(16385);
            size_t n = raw.empty() ? 0 : PercentDecodeN(raw.data(), raw.size(), decoded.data(), decoded.size(), 0);
            std::string value(decoded.data(), n);
            bool literal = value.size() < 255;
            for (unsigned char c : value) literal = literal && c >= 0x20 && c <= 0x7F;
            if (literal) {
                ini.Set("Form Literal", name, value);
                continue;
            }
            std::string file = temps.Make();
            if (file.empty() || !CGITempFiles::Write(file, value)) return -1;
            ini.Set("Form External", name, file + " " + std::to_string(value.size()));
        }
    }
    if (!CGITempFiles::Write(dataFile, ini.Text())) return -1;

    ZPChildSpec spec;
    spec.program = program;
    spec.folder = program.substr(0, program.rfind('/'));
    spec.argv = {program, dataFile, contentFile, outputFile};
    std::vector<std::string> words;
    if (CGIQueryArguments(query, &words))
        for (std::string& w : words) spec.argv.push_back(std::move(w));
    for (char** e = environ; e && *e; e++) {
        const char* eq = strchr(*e, '=');
        if (!eq || eq == *e) continue;
        std::string name(*e, size_t(eq - *e));
        for (const std::string& p : HTTPSplitWords(cfg.cgiPassEnvironment, " \t,;"))
            if (strcasecmp(name.c_str(), p.c_str()) == 0) spec.env.emplace_back(*e);
    }
    Note(curOp, curStep, "Creating WINCGI process");
    ZPChildProcess child;
    if (ZPErr e = child.Start(spec)) {
        if (CGILogOn(5)) HTTPLog(5, "ExecCGIBin: CreateProcess failed %d", int(e));
        return -1;
    }
    ZPChildLimits limits;
    limits.millis = uint64_t(cfg.cgiSeconds) * 1000;
    // The answer is in the output file: what the program writes to its output is dropped.
    ZPChildEnd end = child.Run({}, limits, [](std::string_view) { return true; }, [](std::string_view line) {
        if (CGILogOn(5)) HTTPLog(5, "ExecWinCGI: stderr: '%s'", LogEscapeText(line).c_str());
    });
    if (end == ZPChildEnd::kTimedOut) {
        if (CGILogOn(1)) HTTPLog(1, "ExecWinCGI: killing hung CGI");
        SendCGIFailure(*this, 504, "Timeout Error", std::string("Timeout waiting for gateway ") + cgiapp + " to exit",
                       embedded);
        return 0;
    }
    if (end != ZPChildEnd::kExited) return -1;
    Note(curOp, curStep, "Reading WINCGI output");
    std::ifstream in(outputFile, std::ios::binary);
    if (!in) return -1;
    std::string out;
    char buf[16384];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, size_t(in.gcount()));
        if (out.size() > cfg.cgiMaxOutput) {
            SendCGIFailure(*this, 502, "Gateway Error", std::string("Too much output from gateway ") + cgiapp, embedded);
            return 0;
        }
    }
    Note(curOp, curStep, "Cleaning up WINCGI");
    ReturnCGIContent(cgiapp, out.data(), out.size(), embedded);
    return 0;
}
