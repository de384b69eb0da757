// The HTTP session: the connection's run loop, the request-head reader and the built-in answers.
#include "http/http_session.h"
#include "http/request_utils.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "doc/htmlencode.h"
#include "http/dav_start.h"
#include "http/get_request.h"
#include "http/http_sites.h"
#include "http/oauth_session.h"
#include "http/people_ops.h"
#include "http/percent_coding.h"
#include "http/request_body.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

HTTPServerSettings gSettings;
int32_t gActiveConnections = 0;
HTTPRequestRules* gRules = nullptr;

constexpr int16_t kFormHTTP = 84;
constexpr int16_t kFormMain = 80;

bool LogOn(int level) { return gLogModules[kLogHTTP].level >= level; }

void CopyCut(char* dst, size_t size, const char* src, size_t length) {
    size_t n = std::min(length, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

struct MethodRow {
    const char* name;
    int32_t op;
};
constexpr MethodRow kMethods[] = {
    {"GET", opGet},           {"HEAD", opGet},        {"POST", opPost},        {"PUT", opPut},
    {"DELETE", opDelete},     {"MOVE", opMove},       {"OPTIONS", opOptions},  {"TRACE", opTrace},
    {"COPY", opCopy},         {"MKCOL", opMkcol},     {"PROPFIND", opPropfind}, {"PROPPATCH", opProppatch},
    {"LOCK", opLock},         {"UNLOCK", opUnlock},   {"ACL", opAcl},          {"REPORT", opReport},
};

// The stream over an accepted connection: the command stream with request lines of at most
// 1023 characters (a longer one arrives cut, with the partial mark) and CR LF line ends only.
class CHTTPCmdStream : public CHTTPStream {
  public:
    CHTTPCmdStream(CCmdStrm* strm, CTCPConn* conn) : fStrm(strm), fConn(conn) {}
    ~CHTTPCmdStream() override { delete fStrm; }
    int Event() override { return fStrm->Event(0); }
    ZPErr RcvLine(char* buffer, size_t* length, int* partial) override {
        ZPErr r = fStrm->RcvLine(buffer, length, -1, partial);
        if (r == kCmdStrmNoData) return kHTTPErrNoLine;
        if (r == kCmdStrmClosed) return kHTTPErrClosed;
        return r;
    }
    ZPErr Rcv(void* buffer, size_t* length) override {
        ZPErr r = fStrm->Rcv(buffer, length);
        if (r == kCmdStrmNoData) return kHTTPErrNoLine;
        if (r == kCmdStrmClosed) return kHTTPErrClosed;
        return r;
    }
    ZPErr Send(const void* data, size_t length) override { return fStrm->SendData(data, length); }
    void SetTimeout(uint32_t seconds) override { fStrm->SetTimeout(seconds); }
    void Close() override { fStrm->Close(); }
    int Status() override { return fStrm->Status(nullptr); }
    ZPErr SetSockOption(int32_t option) override { return fStrm->SetSockOption(option); }
    void Pause(uint32_t millis) override {
        if (fConn) fConn->WaitForEvent(std::min(millis, fStrm->QuietMillis(millis)));
    }

  private:
    CCmdStrm* fStrm;
    CTCPConn* fConn;
};

}  // namespace

void HTTPSetRequestRules(HTTPRequestRules* rules) { gRules = rules; }
HTTPRequestRules* HTTPGetRequestRules() { return gRules; }

namespace {
// The rule set of a configuration without rule documents: no alias, no URL handler, no header
// rule, no CGI program.
class EmptyRequestRules : public HTTPRequestRules {
  public:
    bool MatchAliases(CICHTTP&, const char*, char*, size_t, bool*) override { return false; }
    bool FindURLHandler(CICHTTP&, const char*, HTTPURLHandlerMatch*) override { return false; }
    void ApplyHeaderMatchRules(CICHTTP&, bool) override {}
    ZPErr ExecCGI(CICHTTP&, const char*, const char*) override { return 1081; }
};
}  // namespace

HTTPRequestRules* HTTPEmptyRequestRules() {
    static EmptyRequestRules rules;
    return &rules;
}

void HTTPSetServerSettings(const HTTPServerSettings& settings) {
    gSettings = settings;
    if (gSettings.maxHeadBytes < CICHTTP::kLineMax + 2) gSettings.maxHeadBytes = CICHTTP::kLineMax + 2;
}
const HTTPServerSettings& HTTPGetServerSettings() { return gSettings; }
int32_t HTTPActiveConnections() { return gActiveConnections; }
int32_t HTTPModuleLogLevel() { return gLogModules[kLogHTTP].level; }

void HTTPLog(int level, const char* format, ...) {
    if (!LogOn(level)) return;
    va_list ap;
    va_start(ap, format);
    LogPrefix(gLogModules[kLogHTTP].name, LogCurrentTask());
    LogWriteLine(nullptr, format, ap);
    va_end(ap);
}

// ---- the stream in memory ----

int CHTTPMemStream::Event() {
    if (fClosed) return 2;
    size_t visible = Visible();
    if (fPos < visible) {
        // Data, unless the reader has taken nothing since the last report and nothing new came
        // (a line still waiting for its end).
        if (fPos != fEventPos || visible != fEventVisible || !MoreToCome()) {
            fEventPos = fPos;
            fEventVisible = visible;
            return 1;
        }
        return 0;
    }
    return MoreToCome() ? 0 : 2;
}

void CHTTPMemStream::Pause(uint32_t) {
    if (fStep) fVisible = std::min(fInput.size(), std::max(fVisible, fPos) + fStep);
}

ZPErr CHTTPMemStream::Rcv(void* buffer, size_t* length) {
    if (!buffer || !length) return kCmdStrmBadArg;
    size_t want = *length;
    *length = 0;
    if (fClosed) return kHTTPErrClosed;
    size_t held = Visible() - std::min(Visible(), fPos);
    if (!held) return MoreToCome() ? kHTTPErrNoLine : kHTTPErrClosed;
    size_t n = std::min(want, held);
    memcpy(buffer, fInput.data() + fPos, n);
    fPos += n;
    *length = n;
    return 0;
}

ZPErr CHTTPMemStream::RcvLine(char* buffer, size_t* length, int* partial) {
    if (!buffer || !length || *length == 0) return kCmdStrmBadArg;
    size_t capacity = *length - 1;
    *length = 0;
    if (fClosed) return kHTTPErrClosed;
    size_t held = Visible() - std::min(Visible(), fPos);
    const auto* data = reinterpret_cast<const uint8_t*>(fInput.data() + fPos);
    size_t n = FindLineEnd(data, held, capacity, -1);
    if (n == 0) {
        if (held && !MoreToCome()) n = held;  // the last bytes before the end
        else return held || MoreToCome() ? kHTTPErrNoLine : kHTTPErrClosed;
    }
    memcpy(buffer, data, n);
    fPos += n;
    bool ended = n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n';
    if (ended) n -= 2;
    buffer[n] = 0;
    *length = n;
    if (partial) *partial = ended ? 0 : 1;
    return 0;
}

ZPErr CHTTPMemStream::Send(const void* data, size_t length) {
    if (fClosed) return kHTTPErrClosed;
    fOutput.append(static_cast<const char*>(data), length);
    return 0;
}

// ---- the session ----

CInetSvc* CICHTTPFactory() { return new (std::nothrow) CICHTTP; }

CICHTTP::CICHTTP() : CInetClient(HTTPLog, 0) {
    std::fill(std::begin(timingMarks), std::end(timingMarks), -1);
    requestStart = ZPMicroseconds();
    logLevel = HTTPModuleLogLevel();
    int16_t minutes = 1;
    if (!GetCfgShort(nullptr, &minutes, kFormHTTP, 2001, 0) || minutes < 1 || minutes > 60) minutes = 1;
    connTimeout = int32_t(minutes) * 60;
    int16_t port = 80;
    if (GetCfgShort(nullptr, &port, kFormHTTP, 2000, 0) && port) httpPort = uint16_t(port);
    port = int16_t(443);
    if (GetCfgShort(nullptr, &port, kFormHTTP, 2014, 0) && port) httpsPort = uint16_t(port);
    GetCfgString(nullptr, serverHostName, sizeof serverHostName, kFormMain, 1022, 0);
    int16_t v = 2005;
    if (GetCfgShort(nullptr, &v, kFormHTTP, 2004, 0) && v >= 2005 && v <= 2008) accessLogFormat = v;
    auto flag = [](int16_t field, int32_t* out) {
        int16_t x = 0;
        if (GetCfgShort(nullptr, &x, kFormHTTP, field, 0)) *out = x;
    };
    flag(2003, &accessLogDetail);
    flag(2019, &logLoggedIn);
    flag(2020, &logTemplates);
    flag(2011, &resolveRemoteHost);
    flag(2016, &bindKeysToAddress);
    flag(2013, &checkFileSharing);
    flag(2015, &directoryLogin);
    enableContentNegotiation = gSettings.contentNegotiation ? 0 : 1;
    serverVersion = gSettings.version10 ? 256 : 257;
    resources.Activate(curLanguage);
}

CICHTTP::~CICHTTP() {
    HTTPReleasePublicSearch(*this);
    HTTPEndGetRequest(*this);
    HTTPEndPeoplePage(*this);
    if (hPostData) {
        HTTPLog(1, "~CICHTTP: hPostData was %08llx", static_cast<unsigned long long>(hPostData));
        ZPDisposeHandle(hPostData);
    }
    EndCompression();
    stream.reset();
    pCmdStrm = nullptr;
    delete fPlainDriver;
    WipeCredentials();
}

void CICHTTP::WipeCredentials() {
    OPENSSL_cleanse(password, sizeof password);
    OPENSSL_cleanse(digestResponse, sizeof digestResponse);
    OPENSSL_cleanse(loginKey, sizeof loginKey);
    if (!ticketText.empty()) OPENSSL_cleanse(ticketText.data(), ticketText.size());
    ticketText.clear();
    digestSessionKey = 0;
    keyConnection = nullptr;
}

int32_t CICHTTP::TicksSinceRequest() const {
    int64_t us = ZPMicroseconds() - requestStart;
    return int32_t(std::min<int64_t>(us * 60 / 1000000, INT32_MAX));
}

void CICHTTP::Note(int32_t a, int32_t b, const char* what) {
    if (fTask.value) UpdateTaskEntry(fTask.value, a, b, "%s", what);
}

uint32_t CICHTTP::GetServerClock() { return CInetClient::GetServerClock(); }

ZPErr CICHTTP::IdleConn(int32_t ms) {
    if (!IsServiceRunning() && connection) return kHTTPErrStopping;
    ZPErr r = CInetClient::IdleConn(ms);
    if (r) return r;
    int s = stream ? stream->Status() : 2;
    return s == 2 ? kHTTPErrClosed : s == 3 ? kHTTPErrTimeout : 0;
}

ZPErr CICHTTP::IdleConnLimitIO(int32_t limit) {
    if (!IsServiceRunning() && connection) return kHTTPErrStopping;
    ZPErr r = CInetClient::IdleConnLimitIO(limit);
    if (r) return r;
    int s = stream ? stream->Status() : 2;
    return s == 2 ? kHTTPErrClosed : s == 3 ? kHTTPErrTimeout : 0;
}

void CICHTTP::Reset() {
    HTTPLog(4, "Reset (%ums)", unsigned((ZPMicroseconds() - requestStart) / 1000));
    // What the response left in the writer leaves now, an open chunked body is ended.
    if (!sndDiverted && stream && (sendPending || isChunked)) SndData(nullptr, isChunked ? -1 : 0, 1);
    EndCompression();
    sendPending = 0;
    sitePrefsKey.clear();  // the site preferences are looked up again: a reload may have changed them
    rangeActive = 0;
    rangeFirst = rangeLast = -1;
    rangeSeen = 0;
    // The core-server session: objects still open are closed, the login let go (kept pooled
    // for the user's next request, or dropped).
    bool loggedIn = CoreLoggedIn();
    CInetClient::ResetSession();
    if (loggedIn) {
        for (int n = 0; n < 64 && CoreCurrentObjID() != -1; n++) {
            CloseObject(closeDelay);
            closeDelay = -1;
        }
        if (loginType == 16) {
            if (settings.allowedAuthModes & 0x800) CoreLogout(0, 300);
            else CoreLogout(1, -1);
        } else {
            CoreLogout(0, (settings.enableWebDAVFeatures & 0x300) ? connTimeout : -1);
        }
    }
    // A public search of this request stops counting against the server's limit.
    HTTPReleasePublicSearch(*this);
    HTTPEndGetRequest(*this);
    HTTPEndPeoplePage(*this);
    pCacheItem = nullptr;
    // The per-request state and the settings that last one request.
    settings = HTTPRequestSettings{};
    std::fill(std::begin(timingMarks), std::end(timingMarks), -1);
    requestTicks = lastYieldTicks = 0;
    headDepth = 0;
    requestBusy = 0;
    lineBuf[0] = origRequest[0] = methodName[0] = curHTTPPath[0] = versionText[0] = 0;
    lastHeaderName[0] = lastHeaderValue[0] = 0;
    reqHeaders.Clear();
    curOp = opNone;
    curStep = 0;
    isHeadRequest = 0;
    closeDelay = -1;
    headBytes = 0;
    statusCode = 0;
    headersSent = 0;
    responseState = 0;
    headerBytes = 0;
    headFixedLength = -1;
    setCookieName[0] = setCookieValue[0] = 0;
    authCookie[0] = 0;
    challengeCookie = 0;
    loginFormMark = 0;
    statsSent = 0;
    preferMinimal = 0;
    appPlatformType = 0;
    uaForce10 = 0;
    digestNonce[0] = digestCNonce[0] = digestURI[0] = 0;
    digestNC = 0;
    digestSHA1 = 0;
    digestFlags = 0;
    vkeyState = 0;
    issuedVKey = 0;
    aliasHeaders.clear();
    origHTTPPath[0] = 0;
    indexName[0] = 0;
    currentETag.clear();
    cachedModTime = 0;
    formID = 0;
    pageDate.clear();
    templateSet[0] = 0;
    viewFlags = 0;
    closeIndex = -1;
    peekFlag = 0;
    fullHTTPPath[0] = 0;
    varTable.clear();
    resources.Activate(curLanguage);
    if (sndDiverted) HTTPLog(1, ":Reset sndDiverted still on");
    sndDiverted = 0;
    sndData.clear();
    isChunked = 0;
    bytesSent = 0;
    if (hPostData) ZPDisposeHandle(hPostData);
    bodyReceived = 0;
    davState.reset();
    // Nothing of the request before is negotiated with again.
    acceptList.Clear();
    acceptImageList.Clear();
    pURLArgs.reset();
    if (pURLParser) pURLParser->IURLParser("");
    isUserLogin = 0;
    userLoggedIn = 0;
    userID[0] = 0;
    ticketUserName[0] = 0;
    loginType = 0;
    loginDigestKind = 0;
    formLoginDone = 0;
    authRealm[0] = 0;
    clientIDInPath = 0;
    loginClientID = 0;
    dataLen = 0;
    readFailures = 0;
    WipeCredentials();
    if (stream) stream->SetTimeout(uint32_t(keepAliveTimeout));
    logLevel = HTTPModuleLogLevel();
}

ZPErr CICHTTP::RefuseHead(int status, const char* detail) {
    HTTPLog(1, "Request head refused with %d: %s", status, detail);
    // The head is not understood: the answer says the connection ends.
    keepAlive = 1;
    keepAliveLeft = 0;
    if (serverVersion == 0) serverVersion = gSettings.version10 ? 256 : 257;
    SendBuiltInPage(status, detail);
    return kHTTPErrBadHead;
}

ZPErr CICHTTP::ParseRequestLine() {
    if (!lineBuf[0]) return 0;
    Note(curOp, curStep, "Receiving request");
    requestStart = ZPMicroseconds();
    if (stream) stream->SetTimeout(uint32_t(connTimeout));
    CopyCut(origRequest, sizeof origRequest, lineBuf, strlen(lineBuf));
    if (LogOn(1)) HTTPLog(1, "New Request: \"%s\"", LogEscapeText(lineBuf).c_str());

    // Tokens separated by blanks.
    const char* tokens[4] = {};
    size_t lengths[4] = {};
    int count = 0;
    for (const char* p = lineBuf; *p && count < 4;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        tokens[count] = start;
        lengths[count] = size_t(p - start);
        count++;
    }
    if (count < 2) {
        Note(curOp, curStep, "Received invalid request");
        return -1;
    }
    CopyCut(methodName, sizeof methodName, tokens[0], lengths[0]);
    for (char* p = methodName; *p; p++) *p = char(toupper(uint8_t(*p)));
    CopyCut(curHTTPPath, sizeof curHTTPPath, tokens[1], lengths[1]);
    // An absolute URI keeps its path (and query) only.
    if (strncasecmp(curHTTPPath, "http://", 7) == 0 || strncasecmp(curHTTPPath, "https://", 8) == 0) {
        const char* slash = strlen(curHTTPPath) > 8 ? strchr(curHTTPPath + 8, '/') : nullptr;
        if (slash) memmove(curHTTPPath, slash, strlen(slash) + 1);
        else snprintf(curHTTPPath, sizeof curHTTPPath, "/");
    }
    versionText[0] = 0;
    clientVersion = 0;
    if (count >= 3) {
        CopyCut(versionText, sizeof versionText, tokens[2], lengths[2]);
        if (strncasecmp(versionText, "HTTP/", 5) == 0) {
            int major = 0, minor = 0;
            sscanf(versionText + 5, "%d.%d", &major, &minor);
            major = std::clamp(major, 0, 255);
            minor = std::clamp(minor, 0, 255);
            clientVersion = major * 256 + minor;
        }
    } else {
        clientVersion = 9;
    }
    serverVersion = gSettings.version10 ? 256 : 257;
    keepAlive = clientVersion > 256 ? 1 : 0;
    clientAskedClose = false;
    // The count of requests the connection still takes after this one.
    if (keepAliveLeft > 0) keepAliveLeft--;
    for (const MethodRow& m : kMethods)
        if (strcmp(methodName, m.name) == 0) {
            curOp = m.op;
            isHeadRequest = strcmp(methodName, "HEAD") == 0;
            Note(curOp, curStep, "Receiving headers");
            return 0;
        }
    char text[256];
    snprintf(text, sizeof text, "%.200s", lineBuf);
    bool calendar = strcmp(methodName, "MKCALENDAR") == 0;
    Note(curOp, curStep, calendar ? "Received unsupported request" : "Received bad request");
    keepAliveLeft = 0;
    SendBuiltInPage(calendar ? 403 : 400, text);
    return -1;
}

ZPErr CICHTTP::ParseHeaderLine() {
    const char* p = lineBuf;
    const char* nameEnd = p;
    while (*nameEnd && *nameEnd != ' ' && *nameEnd != '\t' && *nameEnd != ':') nameEnd++;
    const char* v = nameEnd;
    while (*v == ' ' || *v == '\t' || *v == ':') v++;
    const char* vEnd = v + strlen(v);
    while (vEnd > v && (vEnd[-1] == ' ' || vEnd[-1] == '\t')) vEnd--;
    if (nameEnd == p || vEnd == v) {
        lastHeaderName[0] = 0;  // nothing to continue
        return 0;
    }
    CopyCut(lastHeaderName, sizeof lastHeaderName, p, size_t(nameEnd - p));
    CopyCut(lastHeaderValue, sizeof lastHeaderValue, v, size_t(vEnd - v));
    if (LogOn(5))
        HTTPLog(5, "Header: \"%s\"; Value=\"%s\"", LogEscapeText(lastHeaderName).c_str(),
                LogEscapeText(lastHeaderValue).c_str());
    for (char* c = lastHeaderName; *c; c++) *c = char(tolower(uint8_t(*c)));
    if (strcmp(lastHeaderName, "proxy") == 0) {
        if (LogOn(1)) HTTPLog(1, "Discarding Proxy header: Value=\"%s\"", LogEscapeText(lastHeaderValue).c_str());
        lastHeaderName[0] = 0;  // its continuation lines go nowhere either
        return 0;
    }
    // Two Host headers name no one site: which of them a proxy in front and this server each
    // believe would differ (RFC 9112, 3.2).
    if (strcmp(lastHeaderName, "host") == 0 && reqHeaders.Find("host")) return RefuseHead(400, "More than one Host header");
    HTTPHeaderPair* pair = reqHeaders.FindOrAdd(lastHeaderName);
    if (!pair || !pair->Append(lastHeaderValue, true)) return kHTTPErrMemory;
    if (strcmp(lastHeaderName, "connection") == 0) {
        // A list of options: "close" among them ends the connection after this response.
        std::string_view list(lastHeaderValue);
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (item.size() == 5 && strncasecmp(item.data(), "close", 5) == 0) {
                keepAliveLeft = 0;
                clientAskedClose = true;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return 0;
}

ZPErr CICHTTP::HandleRequest() {
    Note(curOp, headDepth, "Begin handle request");
    if (headDepth) return 0;
    headDepth++;
    ZPErr r = 0;
    int lines = 0;
    bool complete = false;
    while (!complete && lines < kLinesPerPass) {
        size_t n = sizeof lineBuf;
        int partial = 0;
        r = stream ? stream->RcvLine(lineBuf, &n, &partial) : kHTTPErrClosed;
        if (r) break;
        if (LogOn(3)) HTTPLog(3, "Rcv: %s", LogEscapeText(std::string_view(lineBuf, n)).c_str());
        headBytes += uint32_t(n) + 2;
        if (partial && n <= kLineMax) {
            // The last bytes before the client's end: a head that will never be complete.
            r = kHTTPErrClosed;
            break;
        }
        if (partial || n > kLineMax) {
            // A line over the limit is refused whole: none of its pieces may pass for a line of
            // its own (a header hidden inside another's value).
            r = curOp == opNone ? RefuseHead(414, "Request line too long") : RefuseHead(431, "Header line too long");
            break;
        }
        if (memchr(lineBuf, 0, n) || memchr(lineBuf, '\r', n) || memchr(lineBuf, '\n', n)) {
            r = RefuseHead(400, "Control characters in the request head");
            break;
        }
        if (headBytes > gSettings.maxHeadBytes) {
            r = RefuseHead(431, "Request head too large");
            break;
        }
        if (curOp == opNone) {
            r = ParseRequestLine();  // an empty line before the request line is skipped
            if (r) break;
            continue;
        }
        if (n == 0) {
            complete = true;
            break;
        }
        lines++;
        if (lineBuf[0] == ' ' || lineBuf[0] == '\t') {
            // A folded line continues the last header, joined with one blank.
            const char* t = lineBuf;
            while (*t == ' ' || *t == '\t') t++;
            size_t tl = strlen(t);
            while (tl && (t[tl - 1] == ' ' || t[tl - 1] == '\t')) tl--;
            if (lastHeaderName[0] && tl) {
                HTTPHeaderPair* pair = reqHeaders.FindOrAdd(lastHeaderName);
                std::string piece(t, tl);
                bool ok = pair && (pair->GetValue()[0] ? pair->Append((" " + piece).c_str(), false)
                                                       : pair->SetValue(piece.c_str()));
                if (!ok) {
                    r = kHTTPErrMemory;
                    break;
                }
            }
            continue;
        }
        r = ParseHeaderLine();
        if (r) break;
    }
    if (complete && r == 0) {
        requestBusy = 1;
        DecodeRequest();
    }
    if (headDepth > 0) headDepth--;
    Note(curOp, headDepth, "End handle request");
    return r;
}

ZPErr CICHTTP::DecodeRequest() {
    if (logLevel >= 3) HTTPLog(3, "End of Headers");
    Note(curOp, curStep, "Decoding request");
    requestBusy = 1;

    // A body is read before any answer, so that the next request starts where it ends; only
    // the methods that take one keep it.
    if (reqHeaders.Find("content-length") || reqHeaders.Find("transfer-encoding")) {
        bool keep = curOp != opGet && curOp != opTrace && curOp != opOptions;
        ZPErr r = GetRequestBody(keep ? &hPostData : nullptr);
        if (r) return r;
    }

    // The passes: a URL handler's rewrite decodes the new path again, up to ten times.
    ZPErr pending = 0;
    int32_t rewrites = 0;
    int32_t flags[4] = {};  // the caller: cookie, key in the path, URL credentials, Authorization
    int32_t pass;
    while ((pass = DecodePass(&pending, &rewrites, flags)) == 1) {
    }
    if (pass != 0) return pass == 2 ? pending : pass;

    int32_t loginRequired = 0;
    DecodeRequestType(&loginRequired);
    if (curOp == opDone) return pending;
    if (curOp == opOAuth) {
        // The OAuth token end points answer here, or send the OAuth login on to the login step.
        ZPErr r = HTTPDecodeOAuthRequest(*this);
        if (r || curOp == opDone) return r ? r : pending;
        r = LoginStep(flags[3]);
        return r ? r : pending;
    }
    switch (curOp) {
        case opMove: case opOptions: case opTrace: case opCopy: case opMkcol:
        case opPropfind: case opProppatch: case opLock: case opUnlock: case opAcl: case opReport:
            settings.allowedAuthModes &= ~0x1403C0u;  // no login forms for these methods
            break;
        default: break;
    }
    CheckURLSpace(loginRequired, flags[0], flags[1], flags[2], flags[3]);
    if (curOp == opDone) return pending;

    switch (curOp) {
        case opGet:
            if (!isUserLogin && !userID[0] && !CoreConfigured()) {
                // No core server to log in to: the public request gets the built-in answers.
                RunFirstStep();
                return pending;
            }
            break;
        case opTrace: return SendTrace();
        case opCGI:
            if (pURLParser->LoginPath()) break;  // runs under the user's login
            return StartCGIRequest();
        case opPost: {
            Note(curOp, curStep, "Decoding POST request");
            // The media type of the body: XML and SOAP posts are actions, anything else goes to a
            // CGI program.
            char media[80] = {};
            if (const HTTPHeaderPair* ct = reqHeaders.Find("content-type")) {
                std::string v = ct->GetValue();
                v = v.substr(0, v.find(';'));
                while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
                size_t start = v.find_first_not_of(" \t");
                snprintf(media, sizeof media, "%s", start == std::string::npos ? "" : v.c_str() + start);
            }
            bool xml = strcasecmp(media, "application/soap+xml") == 0 || strcasecmp(media, "text/xml") == 0;
            bool empty = !hPostData || ZPGetHandleSize64(hPostData) <= 1;
            if (xml && !empty) {
                // The action template runs like any other operation, once logged in.
                curOp = strcasecmp(media, "application/soap+xml") == 0 ? opSOAPAction : opXMLAction;
                break;
            }
            if (pURLParser->LoginPath()) break;
            return StartCGIRequest();
        }
        case opLoginPage:
            SendLoginPage();
            return pending;
        default: break;
    }
    ZPErr cached = 0;
    if (CacheStep(&cached)) return cached;
    if (!userID[0] && !CoreConfigured()) {
        RunFirstStep();
        return pending;
    }
    // The login step: the operation runs on the login (CInetClient::AuthLogin drives the state
    // machine until the request is answered).
    ZPErr r = LoginStep(flags[3]);
    return r ? r : pending;
}

int32_t CICHTTP::DecodePass(ZPErr* pending, int32_t* rewrites, int32_t flags[4]) {
    // The path: "/cgi/send..." continues at "/send...", then parsed and written back normalised.
    if (strncasecmp(curHTTPPath, "/cgi/send", 9) == 0) memmove(curHTTPPath, curHTTPPath + 4, strlen(curHTTPPath + 4) + 1);
    if (!pURLParser) pURLParser = std::make_unique<CURLParser>();
    int32_t parsed = pURLParser->IURLParser(curHTTPPath);
    if (parsed == CURLParser::kParseNoMemory) {
        HTTPSendResponse(500, 750004, nullptr, kHTTPErrMemory, nullptr, true);
        return -1;
    }
    if (parsed == CURLParser::kParseRefused) {
        curHTTPPath[0] = 0;
        HTTPSendResponse(404, 751901, nullptr, 1081, nullptr, true);
        return -2;
    }
    const char* normal = pURLParser->Range(0, 999);
    snprintf(curHTTPPath, sizeof curHTTPPath, "%s", normal && *normal ? normal : "/");
    if (const char* query = pURLParser->Query()) {
        pURLArgs = std::make_unique<CURLArgList>();
        if (pURLArgs->Parse(query, 20000) < 0) {
            HTTPSendResponse(500, 750004, nullptr, 7000, nullptr, true);
            return 2;
        }
    }
    const HTTPHeaderPair* agent = reqHeaders.Find("user-agent");
    DetectUserAgentQuirks(*this, agent ? agent->GetValue() : "");
    if (*rewrites == 0) ParseCookies();  // once: the language cookie is put before the header
    if (!MatchSiteAndLanguage()) return 2;
    ParseRangeHeader();
    if (gRules) gRules->ApplyHeaderMatchRules(*this, true);

    // The TLS upgrade the site offers, and what the site's TLS mode requires.
    bool underTLS = isSecure || connTLSMode;
    if (SiteAllowsTLSUpgrade(siteTLSMode) && (!underTLS || strcasecmp(connTLSName, siteTLSName) != 0)) {
        const HTTPHeaderPair* upgrade = reqHeaders.Find("upgrade");
        bool asked = false;
        for (const char* p = upgrade ? upgrade->GetValue() : ""; *p && !asked;) {
            while (*p == ' ' || *p == '\t') p++;
            const char* end = strchr(p, ',');
            size_t n = end ? size_t(end - p) : strlen(p);
            size_t t = n;
            while (t && (p[t - 1] == ' ' || p[t - 1] == '\t')) t--;
            asked = t == 7 && strncasecmp(p, "TLS/1.0", 7) == 0;
            p += n;
            if (*p == ',') p++;
        }
        if (asked) {
            *pending = UpgradeToTLS();
            underTLS = isSecure || connTLSMode;
        }
    }
    if (siteTLSMode == 3 && !underTLS) {
        HTTPSendResponse(426, 751604, nullptr, 7105, nullptr, true);
        return 2;
    }
    if (siteMatched && siteTLSMode == 0 && underTLS) {
        HTTPSendResponse(500, 751605, nullptr, 0, nullptr, true);
        return 2;
    }
    if (!enableContentNegotiation) {
        const HTTPHeaderPair* accept = reqHeaders.Find("accept");
        if (accept) acceptList.Parse(accept->GetValue());
    }

    // What identifies the caller.
    uint32_t modes = settings.allowedAuthModes;
    const HTTPHeaderPair* authorization = reqHeaders.Find("authorization");
    int32_t& hasAuthHeader = flags[3];
    hasAuthHeader = authorization && (modes & 0x18003) && strcmp(authorization->GetValue(), "Basic Og==") != 0;
    int32_t& hasAuthCookie = flags[0];
    hasAuthCookie = 0;
    if (authCookie[0] && strcmp(authCookie, "00000000") != 0) {
        if (modes & 0x800) hasAuthCookie = 1;
        else authCookie[0] = 0;
    }
    if (const HTTPHeaderPair* prefer = reqHeaders.Find("prefer")) {
        bool sawReturn = false;
        std::string v = prefer->GetValue();
        for (size_t at = 0; at < v.size();) {
            size_t end = v.find_first_of(",= ", at);
            if (end == std::string::npos) end = v.size();
            std::string word = v.substr(at, std::min<size_t>(end - at, 64));
            if (!word.empty()) {
                if (sawReturn && strcasecmp(word.c_str(), "minimal") == 0) preferMinimal = 1;
                sawReturn = strcasecmp(word.c_str(), "return") == 0;
            }
            at = end + 1;
        }
    }
    flags[1] = pURLParser->LoginPath() && strcasecmp(pURLParser->Segment(0), "Login") != 0;
    int32_t& hasURLCredentials = flags[2];
    hasURLCredentials = 0;
    if (pURLArgs) {
        if (const char* platform = pURLArgs->GetValue("appplatformtype")) appPlatformType = int16_t(atoi(platform));
        hasURLCredentials = pURLArgs->Has("userid") || pURLArgs->Has("mgticket") || pURLArgs->Has("skey") ||
                            pURLArgs->Has("sticket");
    }


    // Aliases, then the CGI directories, then the URL handlers.
    std::string work = pURLParser->PathAndQuery();
    bool script = false, cgi = false;
    if (curOp == opGet || curOp == opPost) {
        std::unique_ptr<char[]> to(gRules ? new (std::nothrow) char[4096] : nullptr);
        if (to && (to[0] = 0, gRules->MatchAliases(*this, work.c_str(), to.get(), 4096, &script))) {
            // A plain alias leaves a POST where it was.
            if (curOp == opGet || script) {
                snprintf(origHTTPPath, sizeof origHTTPPath, "%s", curHTTPPath);
                if (char* q = strchr(origHTTPPath, '?')) *q = 0;
                snprintf(curHTTPPath, sizeof curHTTPPath, "%s", to.get());
                if (pURLParser->IURLParser(curHTTPPath) < 0) {
                    HTTPSendResponse(500, 750004, nullptr, 7000, nullptr, true);
                    return 2;
                }
                work = pURLParser->PathAndQuery();
            }
        } else {
            script = false;
            const char* first = pURLParser->Segment(pURLParser->LoginPath() ? 1 : 0);
            cgi = first && (strcasecmp(first, "cgi-bin") == 0 || strcasecmp(first, "cgi-win") == 0);
        }
    }
    if (cgi || script) {
        if (curOp == opGet) curOp = opCGI;
        return 0;
    }
    if (!gRules) return 0;
    HTTPURLHandlerMatch h;
    if (!gRules->FindURLHandler(*this, work.c_str(), &h)) return 0;
    auto lower = [](char* out, size_t size, const std::string& v) {
        snprintf(out, size, "%s", v.c_str());
        for (char* c = out; *c; c++) *c = char(tolower(uint8_t(*c)));
    };
    if (!h.templates.empty()) lower(settings.templatesFolder, sizeof settings.templatesFolder, h.templates);
    if (!h.contentType.empty()) snprintf(settings.contentType, sizeof settings.contentType, "%s", h.contentType.c_str());
    if (!h.index.empty()) lower(indexName, sizeof indexName, h.index);
    if (!h.plugin.empty()) {
        snprintf(settings.plugin, sizeof settings.plugin, "%s", h.plugin.c_str());
        gRules->ApplyHeaderMatchRules(*this, false);
    }
    aliasHeaders = h.headers;
    if (!h.hasRewrite) {
        if (h.responseCode < 400) return 0;
        switch (h.responseCode) {
            case 400: HTTPSendResponse(400, 751602, nullptr, 0, nullptr, true); break;
            case 401: HTTPSendResponse(401, 751701, nullptr, 1010, nullptr, true); break;
            case 403: HTTPSendResponse(403, 751801, nullptr, 1030, nullptr, true); break;
            case 404: HTTPSendResponse(404, 751902, nullptr, 1081, nullptr, true); break;
            default: HTTPSendResponse(h.responseCode, 500, nullptr, 0, nullptr, true); break;
        }
        return 2;
    }
    std::string to = h.rewritten.substr(0, 4095);
    bool absolute = strncasecmp(to.c_str(), "http://", 7) == 0 || strncasecmp(to.c_str(), "https://", 8) == 0;
    int32_t code = h.responseCode;
    if (absolute || code == 301 || code == 302 || code == 303 || code == 307) {
        // A redirect: to the absolute URL as it stands, else to the new path on this site.
        statusCode = absolute && !(code == 301 || code == 302 || code == 303 || code == 307) ? 302 : code;
        if (!absolute) {
            snprintf(curHTTPPath, sizeof curHTTPPath, "%s", to.c_str());
            BuildRequestURL();
        } else {
            snprintf(fullHTTPPath, sizeof fullHTTPPath, "%s", to.c_str());
        }
        HTTPSendHeaders(statusCode, nullptr, nullptr, 0, 0, fullHTTPPath, -1, nullptr, nullptr);
        SndData(nullptr, 0);
        responseState = 2;
        curOp = opDone;
        return 2;
    }
    CURLParser probe;
    if (probe.IURLParser(to.c_str()) < 0) return 0;  // a path that does not parse is not taken
    snprintf(curHTTPPath, sizeof curHTTPPath, "%s", to.c_str());
    if (settings.contentType[0]) reqHeaders.Set("content-type", settings.contentType);
    // Nine rewrites start a pass each; the tenth is kept as it is.
    return ++*rewrites < 10 ? 1 : 0;
}

ZPErr CICHTTP::RunCGI(const char* method, const char* workPath) {
    Note(curOp, curStep, "Executing CGI");
    std::string work = workPath ? workPath : "";
    // The program gets the query as the client sent it, which the URL parser keeps normalised.
    if (size_t q = work.find('?'); q != std::string::npos) {
        std::string_view target = origRequest;
        target.remove_prefix(std::min(target.size(), target.find(' ') + 1));
        target = target.substr(0, target.rfind(' '));
        if (size_t tq = target.find('?'); tq != std::string_view::npos) work = work.substr(0, q + 1).append(target.substr(tq + 1));
    }
    ZPErr r = 0;
    for (int redirects = 0;; redirects++) {
        r = gRules ? gRules->ExecCGI(*this, method, work.c_str()) : ZPErr(1081);
        if (r != 0 || curOp != opGet || !strstr(curHTTPPath, "/cgi-")) break;
        // The program named another program of this server: that one runs in its place, as a
        // GET without the body, ten times at most.
        if (redirects == kCGIRedirectsMax) {
            if (LogOn(1)) HTTPLog(1, "Error executing CGI \"%s\": more than %d local redirects",
                                  LogEscapeText(work).c_str(), kCGIRedirectsMax);
            curOp = opCGI;
            HTTPSendResponse(500, 750006, nullptr, 0, nullptr, true);
            curOp = opDone;
            return 0;
        }
        if (hPostData) ZPDisposeHandle(hPostData);
        method = "GET";
        snprintf(methodName, sizeof methodName, "GET");
        origHTTPPath[0] = 0;
        curOp = opCGI;
        if (pURLParser) pURLParser->IURLParser(curHTTPPath);
        work = curHTTPPath;
    }
    if (r == 0) {
        if (curOp != opGet) {
            if (!sndDiverted && isChunked) SndData(nullptr, -1, 1);
            SndData(nullptr, 0, 1);
            responseState = 2;
            curOp = opDone;
        }
        return 0;
    }
    if (LogOn(1)) HTTPLog(1, "Error executing CGI \"%s\": %d", LogEscapeText(workPath).c_str(), int(r));
    if (r == 1030) HTTPSendResponse(403, 751801, nullptr, 1030, nullptr, true);
    else if (r == 1081) HTTPSendResponse(404, 751902, nullptr, 1081, nullptr, true);
    else HTTPSendResponse(500, 750006, nullptr, r, nullptr, true);
    return strcmp(method, "GET") == 0 ? 0 : r;
}

ZPErr CICHTTP::UpgradeToTLS() {
    if (!connection || !stream) return kHTTPErrClosed;
    // What is written so far leaves in clear; what the client sent in clear after this head is
    // dropped, so that no byte of it is ever read as if it had come through TLS.
    SndData(nullptr, 0, 1);
    for (;;) {
        char buf[4096];
        size_t n = sizeof buf;
        if (stream->Rcv(buf, &n) || n == 0) break;
        HTTPLog(1, "UpgradeToTLS: %u bytes sent before the handshake dropped", unsigned(n));
    }
    // The protocols the site's secure listener switches off stay off here too.
    bool disable[5] = {};
    bool haveDisable = false;
    CHTTPListenerTable& listeners = HTTPListenerTable();
    for (size_t i = 0; i < listeners.Count(); i++) {
        const HTTPListenerEntry& l = listeners.At(i);
        if (l.certificateName[0] && strcasecmp(l.certificateName, siteTLSName) == 0) {
            for (int b = 0; b < 5; b++) disable[b] = (l.disableFlags >> b) & 1;
            haveDisable = true;
            break;
        }
    }
    static const char kAnswer[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nConnection: Upgrade\r\n\r\n";
    CSerTCP* plain = nullptr;
    ZPErr r = connection->AcceptTLS(siteTLSName, haveDisable ? disable : nullptr, kAnswer, &plain);
    if (plain) {
        delete fPlainDriver;
        fPlainDriver = plain;
    }
    if (r) {
        HTTPLog(1, "UpgradeToTLS: %d", int(r));
        return r;
    }
    bytesSent += sizeof kAnswer - 1;
    connTLSMode = siteTLSMode;
    snprintf(connTLSName, sizeof connTLSName, "%s", siteTLSName);
    if (logLevel >= 4) HTTPLog(4, "Connection upgraded to TLS/1.0");
    return 0;
}

ZPErr CICHTTP::GetRequestBody(ZPHandle* handle) {
    if (handle && *handle) ZPDisposeHandle(*handle);
    HTTPBodyFrame frame;
    const char* why = "";
    int refuse = HTTPBodyFrameOf(reqHeaders, &frame, &why);
    HTTPBodyOutcome outcome;
    ZPErr r = 0;
    if (refuse) {
        HTTPLog(1, "GetRequestBody: %s", why);
        outcome.answer = refuse;
        outcome.why = why;
        r = kHTTPErrBadBody;
    } else {
        if (frame.kind == HTTPBodyKind::none) {
            // No body: an empty one, the NUL only.
            if (handle) {
                *handle = ZPNewHandle64(1);
                if (!*handle) r = kHTTPErrMemory;
            }
        } else {
            Note(curOp, curStep, "Receiving request body");
            HTTPBodyContext c;
            c.limit = gSettings.maxBodyBytes;
            c.deadline = requestStart + int64_t(kRequestTicksMax / 60) * 1000000;
            c.maxTrailerBytes = gSettings.maxHeadBytes;
            c.logBody = curOp != opLogin;
            r = HTTPReadBody(*stream, frame, c, handle, &outcome);
        }
    }
    if (r == 0) {
        bodyReceived = 1;
        return 0;
    }
    if (handle && *handle) ZPDisposeHandle(*handle);
    keepAliveLeft = 0;
    if (r == kHTTPErrMemory) outcome.answer = 500;
    if (outcome.answer) {
        // The framing is unknown from here on: the answer is the connection's last.
        keepAlive = 1;
        SendBuiltInPage(outcome.answer, outcome.why);
    }
    return r;
}

ZPErr CICHTTP::SendTrace() {
    if (!settings.allowHTTPTrace) return SendBuiltInPage(403, "TRACE is not allowed");
    std::string echo;
    try {
        echo.append(origRequest).append("\r\n");
        for (size_t i = 0; i < reqHeaders.Count(); i++) {
            const HTTPHeaderPair* pair = reqHeaders.Nth(i);
            echo.append(pair->GetName()).append(": ").append(pair->GetValue()).append("\r\n");
        }
    } catch (const std::bad_alloc&) {
        return SendBuiltInPage(500, "Out of memory");
    }
    // The echo goes whole; a range would announce a slice of it.
    rangeActive = 0;
    ZPErr r = HTTPSendHeaders(statusCode ? statusCode : 200, nullptr, "message/http", int64_t(echo.size()), 0, nullptr,
                              -1, nullptr, nullptr);
    if (!r) r = SndData(echo.data(), int64_t(echo.size()));
    if (!r && isChunked) r = SndData(nullptr, -1, 1);
    if (!r) r = SndData(nullptr, 0, 1);
    responseState = 2;
    curOp = opDone;
    return r;
}

void CICHTTP::EndConnection() {
    Note(curOp, curStep, "End HTTP request");
    if (!stream) return;
    stream->Close();
    int64_t deadline = ZPMicroseconds() + int64_t(connTimeout) * 1000000;
    while (ZPMicroseconds() < deadline) {
        int e = stream->Event();
        if (e == 2 || e == 3) break;
        stream->Pause(10);
    }
}

ZPErr CICHTTP::RunOn(CHTTPStream* s) {
    stream.reset(s);
    gActiveConnections++;
    logLevel = HTTPModuleLogLevel();
    ZPErr last = 0;
    // The socket options of the local settings, in this order.
    struct {
        int32_t on;
        int32_t option;
        const char* name;
    } options[] = {{gSettings.soKeepAlive, kTCPOptKeepAlive, "SO_KEEPALIVE"},
                   {gSettings.soNoDelay, kTCPOptNoDelay, "SO_NODELAY"},
                   {gSettings.soLinger30, kTCPOptLinger30, "SO_LINGER30"}};
    bool ok = stream != nullptr;
    for (auto& o : options) {
        if (!ok || !o.on) continue;
        ZPErr e = stream->SetSockOption(o.option);
        if (e) {
            if (!(o.option == kTCPOptNoDelay && e == kTCPErrClosed)) HTTPLog(0, "Error setting %s: %d", o.name, int(e));
            ok = false;
        }
    }
    bool first = true;
    Note(curOp, curStep, "Begin HTTP request");
    while (ok) {
        int e = stream->Event();
        if (e == 2) break;
        Note(e, requestTicks, "HTTP::Run");
        if (e == 3) {
            HTTPLog(6, "Run: Timeout event (%ums)", unsigned((ZPMicroseconds() - requestStart) / 1000));
            break;
        }
        if (curOp == opDone) {
            // The previous response is complete: another request, or the end.
            if (!statsSent) {
                statsSent = 1;
                SendStatistics(peerAddress);
            }
            if (!keepAlive || keepAliveLeft <= 0) break;
            requestTicks = TicksSinceRequest();
            requestsServed++;
            HTTPLog(6, e == 1 ? "Run: Keep-Alive connection 2" : "Run: Keep-Alive connection");
            Reset();
        } else {
            // A kept-alive connection that waits for its next request ends with the service: the
            // stop would otherwise wait for the client's keep-alive time, which a rule may make
            // longer than the stop's own limit.
            if (curOp == opNone && headBytes == 0 && connection && !IsServiceRunning()) {
                HTTPLog(2, "Run: the service stops, the kept-alive connection ends");
                break;
            }
            requestTicks = TicksSinceRequest();
            if (requestTicks > kRequestTicksMax) {
                HTTPLog(0, e == 1 ? "Run: data rcvd timeout (%d)" : "Run: no event timeout (%d)", int(curOp));
                break;
            }
        }
        if (e != 1) {
            stream->Pause(20);
            continue;
        }
        if (first) {
            first = false;
            if (connection && (connection->Secure() || connection->IsTLSEstablished())) {
                isSecure = 1;
                httpsPort = connection->Port();
            }
        }
        last = HandleRequest();
        if (last == kHTTPErrNoLine) {
            last = 0;
            requestTicks = TicksSinceRequest();
            if (requestTicks - lastYieldTicks >= 15 && ZPTaskCurrent()) {
                lastYieldTicks = requestTicks;
                ZPTaskYield();
            }
            stream->Pause(20);
            continue;
        }
        if (last) break;
    }
    if (curOp == opDone) {
        requestsServed++;
        if (!statsSent) {
            statsSent = 1;
            SendStatistics(peerAddress);
        }
    }
    EndConnection();
    gActiveConnections--;
    HTTPLog(2, "Connection completed (%ums)", unsigned((ZPMicroseconds() - requestStart) / 1000));
    return last;
}

void CICHTTP::Run(ZPTaskID task) {
    fTask = task;
    if (ZPTaskCurrent()) ZPTaskSetObject(this);
    CCmdStrm* strm = new (std::nothrow) CCmdStrm();
    if (!strm || !connection || strm->Init(connection, uint32_t(keepAliveTimeout), 0, kLineMax + 2, kLineMax + 2) != 0) {
        delete strm;
        if (ZPTaskCurrent()) ZPTaskSetObject(nullptr);
        return;
    }
    // Until its first request line a connection waits as long as a kept-alive one waits for its
    // next request: a client that connects and sends nothing holds a handler for seconds, not for
    // the whole request time-out (which starts with the request line).
    pCmdStrm = strm;
    snprintf(peerAddress, sizeof peerAddress, "%s", connection->GetPeerIPText());
    snprintf(localAddress, sizeof localAddress, "%s", connection->GetLocalIPText());
    localPort = connection->Port();
    HTTPLog(4, "New connection from IP %s on port %u%s", peerAddress, unsigned(connection->Port()),
            connection->Secure() ? " (secure)" : "");
    auto* s = new (std::nothrow) CHTTPCmdStream(strm, connection);
    if (!s) {
        delete strm;
        pCmdStrm = nullptr;
    } else {
        RunOn(s);
    }
    stream.reset();
    pCmdStrm = nullptr;
    if (ZPTaskCurrent()) ZPTaskSetObject(nullptr);
}
