// The request of one attempt: its header block (the client's own headers, the owner's, one
// Cookie line and the credentials, the last two only for the client's own origin), and the
// request line, head and body on the wire.
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "clients/http_client.h"
#include "http_client_internal.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_clock.h"

namespace {

constexpr const char* kUserAgent = "Rivorovovu Zirodozi Riravove Remote HTTP Client 16.210";

// The headers the client puts into a request's bag, by bit: taken out again before the next
// attempt builds its own.
struct AddedHeader {
    uint32_t bit;
    const char* name;
};
enum : uint32_t {
    kAddedHost = 1,
    kAddedUpgrade = 2,
    kAddedConnection = 4,
    kAddedUserAgent = 8,
    kAddedLockToken = 16,
    kAddedContentType = 32,
    kAddedDepth = 64,
    kAddedTransferEncoding = 128,
    kAddedContentLength = 256,
    kAddedCookie = 512,
};
constexpr AddedHeader kAdded[] = {
    {kAddedHost, "Host"},
    {kAddedUpgrade, "Upgrade"},
    {kAddedConnection, "Connection"},
    {kAddedUserAgent, "User-Agent"},
    {kAddedLockToken, "Lock-Token"},
    {kAddedContentType, "Content-Type"},
    {kAddedDepth, "Depth"},
    {kAddedTransferEncoding, "Transfer-Encoding"},
    {kAddedContentLength, "Content-Length"},
    {kAddedCookie, "cookie"},
};

// The longest cookie the Cookie line takes (its name and value with "=" and "; ").
constexpr size_t kCookieMax = 3072;

bool TokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("!#$%&'*+-.^_`|~", c);
}

bool IsToken(const char* s) {
    if (!s || !*s) return false;
    for (; *s; s++)
        if (!TokenCharacter(*s)) return false;
    return true;
}

// Headers of the owner that belong to the client's own origin only.
bool OriginBound(const char* name) {
    return strcasecmp(name, "authorization") == 0 || strcasecmp(name, "proxy-authorization") == 0 ||
           strcasecmp(name, "cookie") == 0;
}

const char* DepthText(uint8_t depth) {
    // The form operations give 65, 66 and 67 for depth 0, 1 and infinity.
    if (depth == 0 || depth == 65) return "0";
    if (depth == 1 || depth == 66) return "1";
    return "infinity";
}

}  // namespace

// ---- the header block -----------------------------------------------------------------------------

const char* CHTTPClient::HeaderBlock() const {
    if (!fHeaderBlock) return "";
    auto* p = static_cast<const char*>(ZPLockHandle(fHeaderBlock));
    ZPUnlockHandle(fHeaderBlock);  // the block does not move while nobody resizes it
    return p ? p : "";
}

bool CHTTPClient::AppendHeaderLine(const char* text, size_t length) {
    if (!text || length == 0) return true;
    uint64_t need = fHeaderUsed + length + 3;
    if (!fHeaderBlock) {
        fHeaderBlock = ZPNewHandle64(need);
        if (!fHeaderBlock) return false;
    } else if (ZPGetHandleSize64(fHeaderBlock) < need) {
        uint64_t grown = std::max<uint64_t>(need, ZPGetHandleSize64(fHeaderBlock) * 11 / 10);
        if (ZPSetHandleSize64(fHeaderBlock, grown)) return false;
    }
    auto* p = static_cast<char*>(ZPLockHandle(fHeaderBlock));
    if (!p) return false;
    std::memcpy(p + fHeaderUsed, text, length);
    std::memcpy(p + fHeaderUsed + length, "\r\n", 3);
    fHeaderUsed += length + 2;
    ZPUnlockHandle(fHeaderBlock);
    return true;
}

void CHTTPClient::ForgetAddedHeaders() {
    if (!fCurrent) return;
    for (const AddedHeader& h : kAdded)
        if (fAddedHeaders & h.bit) fCurrent->headers.Remove(h.name);
    fAddedHeaders = 0;
}

ZPErr CHTTPClient::SetBuiltHeader(const char* name, const char* value, uint32_t bit) {
    if (!fCurrent->headers.Set(name, value)) return kHTTPClnMemory;
    fAddedHeaders |= bit;
    return 0;
}

ZPErr CHTTPClient::BuildRequestHeaders() {
    HTTPClientRequest* q = fCurrent;
    if (!q) return kHTTPClnNoRequest;
    fHeaderUsed = 0;
    if (fHeaderBlock) {
        if (auto* p = static_cast<char*>(ZPLockHandle(fHeaderBlock))) p[0] = 0;
        ZPUnlockHandle(fHeaderBlock);
    }
    ForgetAddedHeaders();
    ZPErr r = 0;
    if (fHost) r = SetBuiltHeader("Host", HTTPClientAuthority(fHost, fPort, fSecureType).c_str(), kAddedHost);
    if (!r && fSecureType == 2 && !(fConn && fConn->Secure())) {
        r = SetBuiltHeader("Upgrade", "TLS/1.0", kAddedUpgrade);
        if (!r) r = SetBuiltHeader("Connection", "Upgrade", kAddedConnection);
    }
    if (!r && !q->headers.Find("User-Agent")) r = SetBuiltHeader("User-Agent", kUserAgent, kAddedUserAgent);
    if (!r && q->lockToken) r = SetBuiltHeader("Lock-Token", q->lockToken, kAddedLockToken);
    if (!r && (q->method == kHTTPPost || q->method == kHTTPPut))
        r = SetBuiltHeader("Content-Type", q->data.contentType ? q->data.contentType : "", kAddedContentType);
    if (!r && (q->method == kHTTPPropfind || q->method == kHTTPReport))
        r = SetBuiltHeader("Depth", DepthText(q->data.depth), kAddedDepth);
    if (!r && HTTPMethodHasBody(q->method)) {
        if (HTTPRequestHasBodyProducer(q)) {
            r = SetBuiltHeader("Transfer-Encoding", "chunked", kAddedTransferEncoding);
        } else {
            std::string length = std::to_string(q->data.body ? ZPGetHandleSize64(q->data.body) : 0);
            r = SetBuiltHeader("Content-Length", length.c_str(), kAddedContentLength);
        }
    }
    if (r) return r;
    const bool home = AtHomeOrigin();
    std::string line;
    for (size_t i = 0; i < q->headers.Count(); i++) {
        const HTTPHeaderPair* p = q->headers.Nth(i);
        const char* name = p->GetName();
        // Cookies go on one line of their own below; credentials and cookies stay with their origin.
        if (strcasecmp(name, "cookie") == 0 || (!home && OriginBound(name))) continue;
        if (!IsToken(name)) {
            HTTPClnLog(2, "Request header \"%s\" left out: not a token", LogEscapeText(name, 64).c_str());
            continue;
        }
        line.assign(name).append(": ").append(p->GetValue());
        // A value cannot end the line or the head early.
        std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; }, ' ');
        if (!AppendHeaderLine(line.data(), line.size())) return kHTTPClnMemory;
    }
    if (home) r = AppendCookies();
    if (!r) r = AppendAuthorization();
    return r;
}

// One Cookie line: the owner's own Cookie header and the client's cookies that apply to the
// request, "; " between them.
ZPErr CHTTPClient::AppendCookies() {
    HTTPClientRequest* q = fCurrent;
    const HTTPHeaderPair* own = q->headers.Find("cookie");
    std::string list;
    const char* url = q->GetURL();
    for (int32_t i = 0, n = CountCookies(url); i < n; i++) {
        HTTPClientCookie* k = GetCookie(i, url);
        size_t nameLength = std::strlen(k->GetName()), valueLength = std::strlen(k->GetValue());
        if (nameLength == 0 || nameLength + valueLength + 2 > kCookieMax) continue;
        if (!list.empty()) list += "; ";
        list.append(k->GetName()).append("=").append(k->GetValue());
    }
    std::string value = own ? own->GetValue() : "";
    if (!value.empty() && !list.empty()) value += "; ";
    value += list;
    if (value.empty()) return 0;
    std::string line = "Cookie: " + value;
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; }, ' ');
    if (!AppendHeaderLine(line.data(), line.size())) return kHTTPClnMemory;
    // The bag records what was sent; an owner's own Cookie header stays as the owner gave it.
    return own || list.empty() ? 0 : SetBuiltHeader("cookie", list.c_str(), kAddedCookie);
}

// The header block in the trace, line by line, without the values of credentials and cookies.
void CHTTPClient::TraceHeaderBlock(const char* block, size_t length) {
    std::string_view rest(block, length);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "SendRequest(%d): ", fCurrent ? int(fCurrent->id) : -1);
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        bool secret = colon != std::string_view::npos &&
                      ((name.size() == 13 && strncasecmp(name.data(), "authorization", 13) == 0) ||
                       (name.size() == 6 && strncasecmp(name.data(), "cookie", 6) == 0));
        if (secret) {
            std::string shown = std::string(name) + ": (" + std::to_string(line.size() - colon - 1) + " bytes)";
            TraceText(prefix, shown.data(), shown.size());
        } else {
            TraceText(prefix, line.data(), line.size());
        }
    }
    Trace("%s\\r\\n\n", prefix);
}

// ---- sending --------------------------------------------------------------------------------------

ZPErr CHTTPClient::SendBytes(const void* data, size_t length) {
    if (!fStrm || !fStrm->Initialised()) return kHTTPClnClosed;
    // In pieces the stream's buffer takes whole, so that no send needs a thread of its own.
    size_t piece = fStrm->GetSndBufSize();
    auto* p = static_cast<const uint8_t*>(data);
    while (length) {
        size_t n = std::min(length, piece);
        ZPErr r = fStrm->SendData(p, n);
        if (r) return r;
        p += n;
        length -= n;
    }
    return 0;
}

ZPErr CHTTPClient::SendRequest() {
    HTTPClientRequest* q = fCurrent;
    if (!q) return kHTTPClnNoRequest;
    const char* method = HTTPMethodName(q->method);
    if (!method) return kHTTPClnNoMethod;
    std::string requestLine = std::string(method) + " " + q->GetURL() + " HTTP/1.1\r\n";
    Trace("\n-------------------\nSendRequest(%d): %.900s", int(q->id), requestLine.c_str());
    const char* block = HeaderBlock();
    if (ModuleLogOn(kLogHTTPCln, 9)) TraceHeaderBlock(block, size_t(fHeaderUsed));
    fStrm->HoldSends();
    ZPErr r = SendBytes(requestLine.data(), requestLine.size());
    if (!r && fHeaderUsed) r = SendBytes(block, size_t(fHeaderUsed));
    if (!r) r = SendBytes("\r\n", 2);
    ZPErr released = fStrm->ReleaseSends();
    if (!r) r = released;
    if (!r && HTTPMethodHasBody(q->method)) r = SendBody();
    if (r) FailStream();
    return r;
}

ZPErr CHTTPClient::SendBody() {
    HTTPClientRequest* q = fCurrent;
    if (HTTPRequestHasBodyProducer(q)) {
        // A producer that has nothing ready is asked again after a short pause, for at most the
        // client's timeout in all.
        ZPTimeout idle;
        ZPTimeoutInit(&idle);
        ZPTimeoutStartTicks(&idle, uint64_t(fTimeout ? fTimeout : 60) * 60);
        uint32_t pause = 1;
        for (bool more = true; more;) {
            const void* data = nullptr;
            size_t length = 0;
            more = q->data.producer(&data, &length, q->data.producerContext);
            if (!data || length == 0) {
                if (!more) break;
                if (ZPTimeoutExpired(&idle) || fCancelled) return kHTTPClnTimeout;
                WaitForSocket(pause, false);
                pause = std::min<uint32_t>(pause * 2, 50);
                continue;
            }
            pause = 1;
            ZPTimeoutStartTicks(&idle, uint64_t(fTimeout ? fTimeout : 60) * 60);
            char size[24];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", length);
            if (ModuleLogOn(kLogHTTPCln, 9)) {
                char prefix[48];
                std::snprintf(prefix, sizeof prefix, "SendRequest(%d): %zx: ", int(q->id), length);
                TraceText(prefix, static_cast<const char*>(data), length);
            }
            fStrm->HoldSends();
            ZPErr r = SendBytes(size, size_t(n));
            if (!r) r = SendBytes(data, length);
            if (!r) r = SendBytes("\r\n", 2);
            ZPErr released = fStrm->ReleaseSends();
            if (r || released) return r ? r : released;
        }
        return SendBytes("0\r\n\r\n", 5);
    }
    uint64_t size = q->data.body ? ZPGetHandleSize64(q->data.body) : 0;
    if (size == 0) return 0;
    auto* p = static_cast<const char*>(ZPLockHandle(q->data.body));
    if (!p) return kHTTPClnMemory;
    if (ModuleLogOn(kLogHTTPCln, 9)) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "SendRequest(%d): ", int(q->id));
        TraceText(prefix, p, size_t(std::min<uint64_t>(size, 1005)));
    }
    ZPErr r = SendBytes(p, size_t(size));
    ZPUnlockHandle(q->data.body);
    return r;
}
