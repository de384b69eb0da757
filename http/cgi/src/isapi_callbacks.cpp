// The callbacks of a server extension: server variables, writes to the client, reads of the
// body and the support requests (the response header above all). Each finds its call by the
// connection id; one made on another thread than the call's is handed to the call's task.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "http/cgi/cgi_env.h"
#include "http/header_bag.h"
#include "http/http_session.h"
#include "http/cgi/isapi_host.h"
#include "inetcli/field_value.h"
#include "tcpconn/dns.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_profile.h"

namespace {

bool CallbackLogOn(int level) { return HTTPModuleLogLevel() >= level; }

int Fail(int error) {
    errno = error;
    return FALSE;
}

// Runs work for the call: at once on the call's own thread, else on the call's task, which
// performs what is handed over while the request is pending; the caller waits for it.
template <class Work>
int OnCallTask(tISAPICall& call, Work work) {
    if (std::this_thread::get_id() == call.thread) return work();
    tISAPICall::HandOver h;
    h.work = work;
    std::unique_lock<std::mutex> g(call.lock);
    if (call.ended) return Fail(ERROR_INVALID_PARAMETER);
    call.queue.push_back(&h);
    if (call.wakeFd >= 0) {
        uint64_t one = 1;
        (void)!write(call.wakeFd, &one, sizeof one);
    }
    call.handed.wait(g, [&h] { return h.finished; });
    errno = h.error;
    return h.result;
}

// The one rule by which a text value reaches the extension's buffer.
int Deliver(const std::string& value, void* buffer, uint32_t* size) {
    char* out = static_cast<char*>(buffer);
    if (value.empty()) {
        if (*size) out[0] = 0;
        *size = 0;
        if (CallbackLogOn(1)) HTTPLog(1, "ISAPI:Ext:GSV: ERROR_NO_DATA");
        return Fail(ERROR_NO_DATA);
    }
    if (value.size() >= *size) {
        *size = uint32_t(std::min<size_t>(value.size() + 1, 0xFFFFFFFFu));
        if (CallbackLogOn(1)) HTTPLog(1, "ISAPI:Ext:GSV: ERROR_INSUFFICIENT_BUFFER");
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(out, value.data(), value.size());
    out[value.size()] = 0;
    *size = uint32_t(value.size() + 1);
    if (CallbackLogOn(1)) HTTPLog(1, "ISAPI:Ext:GSV: '%.255s'", LogEscapeText(value, 255).c_str());
    return TRUE;
}

tISAPIServerAddressHook gServerAddress = nullptr;

// MG_SERVER_IP (port false) or MG_SERVER_PORT (port true); empty without a valid link.
std::string ServerAddressPart(bool port) {
    std::string address;
    if (!gServerAddress || !gServerAddress(&address)) return {};
    std::string host, portText;
    ISAPISplitServerAddress(address, &host, &portText);
    return port ? portText : host;
}

std::string UpperText(std::string s) {
    for (char& c : s) c = char(toupper(uint8_t(c)));
    return s;
}

bool IsTLS(CICHTTP& s) { return s.connection && s.connection->IsTLSEstablished(); }

// A setting of the section "SyncServices" of "zaruvevu.cf" (program folder, else its "config").
std::string SyncSetting(const char* key) {
    std::string folder = ZPProgramFolder();
    for (const char* place : {"zaruvevu.cf", "config/zaruvevu.cf"}) {
        std::ifstream in(folder + place, std::ios::binary);
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        std::string bytes = text.str();
        if (bytes.size() > (1u << 20)) return {};
        ProfileText p;
        ProfileTextInit(&p);
        std::string value;
        if (ProfileTextOpenBytes(&p, bytes.data(), int32_t(bytes.size())) == 0) {
            char out[1024];
            if (ProfileTextGet(&p, "SyncServices", key, out, sizeof out - 1) == 0) value = out;
            ProfileTextClose(&p, false);
        }
        ProfileTextDispose(&p);
        return value;
    }
    return {};
}

std::string RemoteHost(CICHTTP& s) {
    std::string peer = s.connection ? s.connection->GetPeerIPText() : "";
    if (peer.empty()) peer = s.peerAddress;
    if (peer.empty()) return {};
    if (CallbackLogOn(6)) HTTPLog(6, "about to reverse lookup %s...", LogEscapeText(peer).c_str());
    HostNameEntry* names = nullptr;
    std::string name;
    if (DNSReverseLookup(peer.c_str(), &names) == 0 && names) {
        name = names->name;
        if (CallbackLogOn(6)) HTTPLog(6, "reverse lookup returned %s", LogEscapeText(name).c_str());
    }
    if (names) DNSReleaseHostNames(names);
    return name;
}

int GetVariable(tISAPICall& call, HCONN id, const char* name, void* buffer, uint32_t* size) {
    CICHTTP* s = call.session;
    auto is = [name](const char* n) { return strcasecmp(name, n) == 0; };
    auto needSession = [&]() { return s != nullptr; };
    // Rows answered without a session.
    if (is("APPL_MD_PATH") || is("APPL_PHYSICAL_PATH") || is("INSTANCE_META_PATH") || is("LOGON_USER") ||
        is("MG_MEMLEAKDUMPSTATS"))
        return Deliver({}, buffer, size);
    if (is("MG_SERVER_IP") || is("MG_SERVER_PORT"))
        return Deliver(ServerAddressPart(is("MG_SERVER_PORT")), buffer, size);
    if (is("INSTANCE_ID")) {
        char text[32];
        snprintf(text, sizeof text, "%08lx", (unsigned long)id);
        return Deliver(text, buffer, size);
    }
    if (is("SCRIPT_NAME") || is("SCRIPT_FILENAME")) return Deliver(call.scriptName, buffer, size);
    if (is("MG_SYNC_CONFIG_VAR")) {
        // The buffer holds the setting's name on entry.
        std::string key(static_cast<const char*>(buffer), strnlen(static_cast<const char*>(buffer), *size));
        if (key.empty()) return FALSE;
        if (key[0] == '#') {
            if (!s) return Fail(ERROR_INVALID_PARAMETER);
            int r = 0, f = 0, i = 0, t = 0;
            if (sscanf(key.c_str() + 1, "%d.%d.%d.%d", &r, &f, &i, &t) != 4) return FALSE;
            FieldValue v{};
            if (s->GetResFieldValue(uint32_t(r), f, i, &v, 0, 0) <= 0) {
                ClearFieldValue(&v);
                return FALSE;
            }
            std::string text;
            if (t == 0) {
                uint64_t n = 0;
                const uint8_t* d = GetFieldValueData(&v, &n);
                if (d) text.assign(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), size_t(n)));
            } else if (t == 7 || t == 14) {
                text = std::to_string(GetFieldValueNumber(&v, false));
            } else {
                ClearFieldValue(&v);
                return FALSE;
            }
            ClearFieldValue(&v);
            return Deliver(text, buffer, size);
        }
        return Deliver(SyncSetting(key.c_str()), buffer, size);
    }
    if (!needSession()) return Fail(ERROR_INVALID_PARAMETER);
    if (is("ALL_HTTP") || is("ALL_RAW")) {
        std::string text;
        for (size_t n = 0; n < s->reqHeaders.Count(); n++) {
            const HTTPHeaderPair* h = s->reqHeaders.Nth(n);
            if (!h) continue;
            std::string hn = h->GetName() ? h->GetName() : "";
            std::string hv = h->GetValue() ? h->GetValue() : "";
            if (is("ALL_HTTP")) {
                for (char& c : hn) c = c == '-' ? '_' : char(toupper(uint8_t(c)));
                text += "HTTP_" + hn + ":" + hv + "\r\n";
            } else {
                text += hn + ":" + hv + "\r\n";
            }
        }
        return Deliver(text, buffer, size);
    }
    if (is("AUTH_PASSWORD")) return Deliver(s->password, buffer, size);
    if (is("CERT_COOKIE")) return Deliver(IsTLS(*s) ? UpperText(s->TLSInfoText(0)) : std::string(), buffer, size);
    if (is("CERT_FLAGS")) {
        // A number, not a text.
        if (*size < 4) {
            *size = 4;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        uint32_t flags = IsTLS(*s) && !s->TLSInfoText(3).empty() ? 1 : 0;
        memcpy(buffer, &flags, 4);
        *size = 4;
        if (CallbackLogOn(1)) HTTPLog(1, "ISAPI:Ext:GSV: %d", int(flags));
        return TRUE;
    }
    if (is("CERT_ISSUER")) return Deliver(IsTLS(*s) ? s->TLSInfoText(4) : std::string(), buffer, size);
    if (is("CERT_KEYSIZE"))
        return Deliver(IsTLS(*s) ? std::to_string(s->connection->GetCipherBits()) : std::string(), buffer, size);
    if (is("CERT_SECRETKEYSIZE"))
        return Deliver(IsTLS(*s) ? std::to_string(s->connection->GetCipherAlgBits()) : std::string(), buffer, size);
    if (is("CERT_SERIALNUMBER") || is("CERT_SERVER_SUBJECT") || is("CERT_SUBJECT")) return Deliver({}, buffer, size);
    if (is("CERT_SERVER_ISSUER")) return Deliver(IsTLS(*s) ? s->TLSInfoText(12) : std::string(), buffer, size);
    if (is("LOCAL_ADDR")) return Deliver(s->connection ? s->connection->GetLocalIPText() : "", buffer, size);
    if (is("REMOTE_HOST")) return Deliver(RemoteHost(*s), buffer, size);
    if (is("URL")) {
        std::string path = s->curHTTPPath;
        return Deliver(path.substr(0, path.find('?')), buffer, size);
    }
    // The request's own values that a CGI program reads from its environment.
    if (is("QUERY_STRING")) return Deliver(call.queryString, buffer, size);
    if (is("REQUEST_METHOD")) return Deliver(call.method, buffer, size);
    if (is("CONTENT_LENGTH")) return Deliver(std::to_string(call.ecb.cbTotalBytes), buffer, size);
    if (is("CONTENT_TYPE")) return Deliver(call.contentType, buffer, size);
    if (is("PATH_INFO")) return Deliver(call.pathInfo, buffer, size);
    if (is("PATH_TRANSLATED")) return Deliver(call.pathTranslated, buffer, size);
    if (strncasecmp(name, "HTTP_", 5) == 0) {
        std::string header(name + 5, strnlen(name + 5, 79));
        for (char& c : header) c = c == '_' ? '-' : char(tolower(uint8_t(c)));
        const char* v = s->reqHeaders.GetValue(header.c_str());
        return Deliver(v ? v : "", buffer, size);
    }
    std::string value;
    if (s->GetEnvVariable(name, &value)) return Deliver(value, buffer, size);
    const char* env = getenv(name);
    return Deliver(env ? env : "", buffer, size);
}

std::string FileOf(const tISAPICall& call) {
    const std::string& p = call.ext ? call.ext->path : std::string();
    return p.substr(p.rfind('/') + 1);
}

int WriteBytes(tISAPICall& call, const void* buffer, uint32_t bytes, bool flush) {
    CICHTTP& s = *call.session;
    if (CallbackLogOn(7)) {
        const uint8_t* b = static_cast<const uint8_t*>(buffer);
        for (uint32_t at = 0; at < bytes; at += 32) {
            char hex[65], text[33];
            uint32_t n = std::min<uint32_t>(32, bytes - at);
            for (uint32_t i = 0; i < n; i++) {
                snprintf(hex + 2 * i, 3, "%02x", b[at + i]);
                text[i] = b[at + i] < 32 || b[at + i] > 126 ? '.' : char(b[at + i]);
            }
            hex[2 * n] = 0;
            text[n] = 0;
            HTTPLog(7, "ISAPI:Ext:WriteClient: %s %s", hex, text);
        }
    }
    // Bytes before any header: the extension writes the whole answer itself, and only the
    // connection's end can close it.
    if (!call.sentHeader && !s.headersSent) s.keepAliveLeft = 0;
    call.wroteBody = true;
    if (s.SndData(buffer, int64_t(bytes))) return FALSE;
    if (flush && s.SndData(nullptr, 0, 1)) return FALSE;
    return TRUE;
}

// HSE_REQ_SEND_RESPONSE_HEADER and its _EX form.
int SendHeader(tISAPICall& call, const char* status, const char* header, uint32_t length) {
    CICHTTP& s = *call.session;
    // A second head would land in the body of the first.
    if (call.sentHeader || s.headersSent) return Fail(ERROR_INVALID_PARAMETER);
    size_t n = header && length ? strnlen(header, length) : 0;
    if (!header || length == 0) {
        // No head to read: a text given is body text.
        if (header && *header) return WriteBytes(call, header, uint32_t(strlen(header)), true);
        return TRUE;
    }
    CHTTPHeaderBag bag;
    int64_t contentLength = -1;
    size_t body = ISAPIParseHeader(header, n, &bag, &contentLength);
    int32_t code = 200;
    std::string reason;
    ISAPIParseStatus(status, &code, &reason);
    const char* type = bag.Find("content-type") ? bag.GetValue("content-type") : nullptr;
    s.rangeActive = 0;
    call.sentHeader = true;
    if (s.HTTPSendHeaders(HTTPHead(code).Reason(reason.empty() ? nullptr : reason.c_str())
            .Type(type && *type ? type : "text/html").Length(contentLength).Extra(&bag)))
        return TRUE;
    if (body < n) {
        call.wroteBody = true;
        if (s.SndData(header + body, int64_t(n - body)) || s.SndData(nullptr, 0, 1)) return FALSE;
    } else {
        s.SndData(nullptr, 0, 1);
    }
    return TRUE;
}

std::string MapToPath(const std::string& url) {
    const std::string& f = HTTPGetServerSettings().cgiAppFolder;
    std::string folder = f.empty() ? std::string(ZPProgramFolder()) : f;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder + (url.empty() || url[0] != '/' ? "/" : "") + url;
}

int Support(tISAPICall& call, uint32_t request, void* buffer, uint32_t* size, uint32_t* dataType) {
    CICHTTP& s = *call.session;
    switch (request) {
        case HSE_REQ_SEND_URL_REDIRECT_RESP:
        case HSE_REQ_SEND_URL: {
            if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
            const char* url = static_cast<const char*>(buffer);
            snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%.1023s", url);
            s.curOp = opGet;
            return TRUE;
        }
        case HSE_REQ_SEND_RESPONSE_HEADER:
            return SendHeader(call, static_cast<const char*>(buffer), reinterpret_cast<const char*>(dataType),
                              size ? *size : 0);
        case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
            auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
            if (!info) return Fail(ERROR_INVALID_PARAMETER);
            return SendHeader(call, info->pszStatus, info->pszHeader, info->cchHeader);
        }
        case HSE_REQ_MAP_URL_TO_PATH: {
            if (!buffer || !size || *size == 0) return Fail(ERROR_INVALID_PARAMETER);
            char* text = static_cast<char*>(buffer);
            std::string url(text, strnlen(text, *size));
            bool map = url.empty() || strncasecmp(url.c_str(), "/cgi-bin/", 9) == 0;
            if (url.empty()) {
                url = s.curHTTPPath;
                url = url.substr(0, url.find('?'));
            }
            if (!map) return TRUE;
            std::string path = MapToPath(url);
            // Within the extension's buffer (else its size is what it needs).
            if (path.size() >= *size) {
                *size = uint32_t(path.size() + 1);
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            memcpy(text, path.c_str(), path.size() + 1);
            return TRUE;
        }
        case HSE_REQ_MAP_URL_TO_PATH_EX: {
            auto* info = reinterpret_cast<HSE_URL_MAPEX_INFO*>(dataType);
            if (!info || !buffer) return Fail(ERROR_INVALID_PARAMETER);
            std::string url = static_cast<const char*>(buffer);
            bool script = strncasecmp(url.c_str(), "/cgi-bin/", 9) == 0;
            std::string path = script ? MapToPath(url) : url;
            path = path.substr(0, script ? 258 : 259);
            memcpy(info->lpszPath, path.c_str(), path.size() + 1);
            info->dwFlags = script ? (HSE_URL_FLAGS_READ | HSE_URL_FLAGS_WRITE | HSE_URL_FLAGS_EXECUTE |
                                      HSE_URL_FLAGS_SCRIPT)
                                   : (HSE_URL_FLAGS_READ | HSE_URL_FLAGS_WRITE);
            info->cchMatchingPath = uint32_t(path.size());
            info->cchMatchingURL = uint32_t(url.size());
            return TRUE;
        }
        case HSE_APPEND_LOG_PARAMETER:
            if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
            HTTPLog(0, "ISAPI: %s", LogEscapeText(static_cast<const char*>(buffer)).c_str());
            return TRUE;
        case HSE_REQ_IS_KEEP_CONN:
            // Whether the connection stays open after this answer.
            if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
            *static_cast<int*>(buffer) = s.keepAlive && s.keepAliveLeft > 0 ? TRUE : FALSE;
            return TRUE;
        case HSE_REQ_GET_SSPI_INFO:
        case HSE_REQ_IO_COMPLETION:
        case HSE_REQ_TRANSMIT_FILE:
        case HSE_REQ_ASYNC_READ_CLIENT:
        case HSE_REQ_GET_IMPERSONATION_TOKEN:
        case HSE_REQ_GET_CERT_INFO_EX:
        case HSE_REQ_CLOSE_CONNECTION:
        case 1020:
            // Not offered.
            return Fail(ERROR_INVALID_PARAMETER);
        default: return TRUE;
    }
}

}  // namespace

void ISAPISetServerAddressHook(tISAPIServerAddressHook hook) { gServerAddress = hook; }

void ISAPISplitServerAddress(const std::string& address, std::string* host, std::string* port) {
    host->clear();
    port->clear();
    size_t colon = address.rfind(':');
    // "[v6]" alone has colons but no port; a bare IPv6 text without brackets has no port either.
    bool bracketed = !address.empty() && address[0] == '[';
    size_t close = bracketed ? address.find(']') : std::string::npos;
    if (bracketed && close != std::string::npos) {
        *host = address.substr(1, close - 1);
        if (close + 1 < address.size() && address[close + 1] == ':') *port = address.substr(close + 2);
        return;
    }
    if (colon == std::string::npos || address.find(':') != colon) {
        *host = address;
        return;
    }
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
}

int ISAPIGetServerVariable(HCONN hConn, const char* name, void* buffer, uint32_t* size) {
    if (CallbackLogOn(1))
        HTTPLog(1, "ISAPI:Ext:GSV: hconn=%lu, var=%s, lpvBuffer=%p, lpdwSize=%p(%lu)", (unsigned long)hConn,
                LogEscapeText(name ? name : "").c_str(), buffer, (void*)size, size ? (unsigned long)*size : 0ul);
    if (!hConn || !name || !buffer || !size) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<tISAPICall> call = FindCallByConnID(hConn);
    if (!call) return Fail(ERROR_INVALID_PARAMETER);
    return OnCallTask(*call, [&] { return GetVariable(*call, hConn, name, buffer, size); });
}

int ISAPIWriteClient(HCONN connID, const void* buffer, uint32_t* bytes, uint32_t flags) {
    if (CallbackLogOn(1))
        HTTPLog(1, "ISAPI:Ext:WriteClient: ConnID=%lu, lpvBuffer=%p, lpdwBytes=%p(%lu), dwSync=%lu", (unsigned long)connID,
                buffer, (void*)bytes, bytes ? (unsigned long)*bytes : 0ul, (unsigned long)flags);
    if (!connID || !buffer || !bytes) {
        if (CallbackLogOn(1)) HTTPLog(1, "ISAPI:Ext:WriteClient: returning false");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::shared_ptr<tISAPICall> call = FindCallByConnID(connID);
    if (!call) {
        HTTPLog(0, "ISAPI:Ext:WriteClient: ei==NULL: ConnID=%lu", (unsigned long)connID);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!call->session || (flags & HSE_IO_ASYNC)) return Fail(ERROR_INVALID_PARAMETER);
    {
        // After HSE_REQ_DONE_WITH_SESSION the response is over.
        std::lock_guard<std::mutex> g(call->lock);
        if (call->doneWithSession || call->ended) {
            HTTPLog(0, "ISAPI:Ext:WriteClient: %.40s(%lu): write after the request ended refused", FileOf(*call).c_str(),
                    (unsigned long)connID);
            return Fail(ERROR_INVALID_PARAMETER);
        }
    }
    bool own = std::this_thread::get_id() == call->thread;
    uint32_t n = *bytes;
    return OnCallTask(*call, [&] { return WriteBytes(*call, buffer, n, (flags & HSE_IO_SYNC) || !own); });
}

int ISAPIReadClient(HCONN connID, void* buffer, uint32_t* size) {
    if (CallbackLogOn(1))
        HTTPLog(1, "ISAPI:Ext:ReadClient: ConnID=%lu, lpvBuffer=%p, lpdwSize=%p(%lu)", (unsigned long)connID, buffer,
                (void*)size, size ? (unsigned long)*size : 0ul);
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    // The whole body is in the control block: there is never more to read.
    *size = 0;
    return TRUE;
}

int ISAPIServerSupportFunction(HCONN hConn, uint32_t request, void* buffer, uint32_t* size, uint32_t* dataType) {
    if (CallbackLogOn(1))
        HTTPLog(1, "ISAPI:Ext:SSF: hConn=%lu, dwHSERequest=%lu, lpvBuffer=%p, lpdwSize=%p(%lu), lpdwDataType=%p",
                (unsigned long)hConn, (unsigned long)request, buffer, (void*)size, size ? (unsigned long)*size : 0ul,
                (void*)dataType);
    std::shared_ptr<tISAPICall> call = hConn ? FindCallByConnID(hConn) : nullptr;
    if (!call || !call->session) return Fail(ERROR_INVALID_PARAMETER);
    if (request == HSE_REQ_DONE_WITH_SESSION) {
        // From any thread, at any time: remembered even before the wait for it began.
        std::lock_guard<std::mutex> g(call->lock);
        if (call->ended) return Fail(ERROR_INVALID_PARAMETER);
        call->doneWithSession = true;
        if (call->wakeFd >= 0) {
            uint64_t one = 1;
            (void)!write(call->wakeFd, &one, sizeof one);
        }
        return TRUE;
    }
    {
        std::lock_guard<std::mutex> g(call->lock);
        if (call->doneWithSession) return Fail(ERROR_INVALID_PARAMETER);
    }
    return OnCallTask(*call, [&] { return Support(*call, request, buffer, size, dataType); });
}

// ---- the extension's header text ----

size_t ISAPIParseHeader(const char* text, size_t length, CHTTPHeaderBag* bag, int64_t* contentLength) {
    *contentLength = -1;
    if (!text) return 0;
    size_t pos = 0;
    int cookies = 0;
    while (pos < length) {
        if (text[pos] == '\r') {
            pos++;
            if (pos < length && text[pos] == '\n') pos++;
            return pos;
        }
        if (text[pos] == '\n') return pos + 1;
        size_t end = pos;
        while (end < length && text[end] != '\r' && text[end] != '\n') end++;
        std::string_view line(text + pos, end - pos);
        pos = end;
        if (pos < length && text[pos] == '\r') pos++;
        if (pos < length && text[pos] == '\n') pos++;
        if (CallbackLogOn(7)) HTTPLog(7, "ServerSupportFunction: header='%s'", LogEscapeText(line).c_str());
        size_t a = line.find_first_not_of(" :");
        if (a == line.npos) continue;
        size_t b = line.find_first_of(" :", a);
        std::string name(line.substr(a, b == line.npos ? line.npos : b - a));
        std::string value;
        if (b != line.npos) {
            size_t v = line.find_first_not_of(" \t:", b);
            if (v != line.npos) value.assign(line.substr(v));
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        // A name that is no token, or a value with control bytes, could change the meaning of the
        // head where it is written out: the line is left out.
        bool good = !name.empty() && name.size() <= 255 && value.size() <= 4095;
        for (char c : name) good = good && HTTPIsTokenChar(uint8_t(c));
        for (char c : value) good = good && (uint8_t(c) >= 0x20 || c == '\t') && c != 0x7F;
        if (!good) continue;
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            char* e = nullptr;
            errno = 0;
            unsigned long long n = strtoull(value.c_str(), &e, 10);
            bool digits = !value.empty() && std::isdigit(uint8_t(value[0])) && e && !*e && errno == 0 &&
                          n <= (1ull << 53);
            *contentLength = digits ? int64_t(n) : -1;
            continue;
        }
        // The framing of the answer is the gateway's own.
        if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0 || strcasecmp(name.c_str(), "Connection") == 0) continue;
        if (strcasecmp(name.c_str(), "Set-Cookie") == 0) name = "Set-Cookie" + std::to_string(cookies++);
        bag->Set(name.c_str(), value.c_str());
    }
    return length;
}

void ISAPIParseStatus(const char* status, int32_t* code, std::string* reason) {
    reason->clear();
    if (!status) {
        *code = 200;
        *reason = "OK";
        return;
    }
    size_t n = strnlen(status, 1024);
    bool good = n >= 3 && status[0] >= '1' && status[0] <= '5' && std::isdigit(uint8_t(status[1])) &&
                std::isdigit(uint8_t(status[2])) && (n == 3 || status[3] == ' ');
    if (!good) {
        *code = 500;
        return;
    }
    *code = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    // The reason runs to the first control byte: it goes into the status line.
    for (size_t i = 4; i < n && (uint8_t(status[i]) >= 0x20 || status[i] == '\t') && status[i] != 0x7F && i < 260; i++)
        *reason += status[i];
}
