// The HTTP session: the connection's run loop, the request-head reader and the built-in answers.
#include "http/http_session.h"
#include "http/http_methods.h"
#include "http/request_utils.h"
#include "svc/service.h"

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
#include "http/http_sites.h"
#include "http/percent_coding.h"
#include "http/request_body.h"
#include "svc/session_tls.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

// Serves one client connection from its first byte to its close. Run wraps the connection in a
// stream, and RunOn polls that stream, hands arriving data to HandleRequest and calls Reset
// between requests. curOp carries the state: opNone while a request line is awaited, the method's
// operation after ParseRequestLine, opDone once the response is complete. keepAlive and
// keepAliveLeft then decide between another request and the end, and error paths set keepAliveLeft
// to 0 to make the current answer the last. The server settings, the rule set and the connection
// count below are shared by the sessions.
HTTPServerSettings gSettings;
int32_t gActiveConnections = 0;
// Only the pointer is stored, so the rule set must outlive the sessions that use it. While it is
// null, RunCGI acts as if the program were not found.
HTTPRequestRules* gRules = nullptr;

constexpr int16_t kFormHTTP = 84;
constexpr int16_t kFormMain = 80;

bool LogOn(int level) { return HTTPModuleLogLevel() >= level; }

// Cuts the text to fit and always terminates it: a buffer of 8 takes 7 characters. The source
// needs no NUL, so string views can be passed, but size must be at least 1 because size - 1 would
// wrap at 0.
void CopyCut(char* dst, size_t size, const char* src, size_t length) {
    size_t n = std::min(length, size - 1);
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

// The stream over an accepted connection: the command stream with request lines of at most
// 1023 characters (a longer one arrives cut, with the partial mark) and CR LF line ends only.
class CHTTPCmdStream : public CHTTPStream {
  public:
    // The wrapper owns the command stream and deletes it, while the connection is only borrowed.
    // With a null connection Pause returns at once.
    CHTTPCmdStream(CCmdStrm* strm, CTCPConn* conn) : fStrm(strm), fConn(conn) {}
    ~CHTTPCmdStream() override { delete fStrm; }
    int Event() override { return fStrm->Event(0); }
    ZPErr RcvLine(char* buffer, size_t* length, int* partial) override {
        ZPErr r = fStrm->RcvLine(buffer, length, -1, partial);
        // The two expected conditions get the stream interface's own codes, and other results pass
        // unchanged. RunOn relies on kHTTPErrNoLine to tell "wait for more" from a real failure.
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
        // QuietMillis can only shorten the wait, as the smaller of the two values is used.
        if (fConn) fConn->WaitForEvent(std::min(millis, fStrm->QuietMillis(millis)));
    }
    CCmdStrm* CommandStream() override { return fStrm; }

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
    // RunCGI turns 1081 into the not-found reply, so a CGI path is answered like a missing page
    // here.
    ZPErr ExecCGI(CICHTTP&, const char*, const char*) override { return 1081; }
};
}  // namespace

HTTPRequestRules* HTTPEmptyRequestRules() {
    // One stateless instance serves every caller; it is not the caller's to delete.
    static EmptyRequestRules rules;
    return &rules;
}

void HTTPSetServerSettings(const HTTPServerSettings& settings) {
    gSettings = settings;
    // A lower limit is raised to the room of one full line with its CR LF, so that even a
    // configured 0 still lets a request line in.
    if (gSettings.maxHeadBytes < CICHTTP::kLineMax + 2) gSettings.maxHeadBytes = CICHTTP::kLineMax + 2;
}
const HTTPServerSettings& HTTPGetServerSettings() { return gSettings; }
int32_t HTTPActiveConnections() { return gActiveConnections; }

// ---- the session ----

CInetSvc* CICHTTPFactory() { return new (std::nothrow) CICHTTP; }

// Reads the configuration once per connection. Reset does not read these fields again, so a
// kept-alive connection goes on with the values it started with.
CICHTTP::CICHTTP() : CInetClient(HTTPLog, 0) {
    std::fill(std::begin(timingMarks), std::end(timingMarks), -1);
    requestStart = ZPMicroseconds();
    logLevel = HTTPModuleLogLevel();
    int16_t minutes = 1;
    // Only 1 to 60 minutes are accepted and anything else falls back to 1. A setting of 5 gives a
    // connTimeout of 300 seconds.
    if (!GetCfgShort(nullptr, &minutes, kFormHTTP, 2001, 0) || minutes < 1 || minutes > 60) minutes = 1;
    connTimeout = int32_t(minutes) * 60;
    int16_t port = 80;
    // The field is a signed 16-bit value, so port 40000 arrives as -25536 and the cast restores
    // it. That is why the test is for non-zero and not for positive.
    if (GetCfgShort(nullptr, &port, kFormHTTP, 2000, 0) && port) httpPort = uint16_t(port);
    httpPort = ServicePortOf(2000, httpPort);
    port = int16_t(443);
    if (GetCfgShort(nullptr, &port, kFormHTTP, 2014, 0) && port) httpsPort = uint16_t(port);
    httpsPort = ServicePortOf(2014, httpsPort);
    GetCfgString(nullptr, serverHostName, sizeof serverHostName, kFormMain, 1022, 0);
    int16_t v = 2005;
    // A value outside 2005 to 2008 is ignored and the member keeps its default.
    if (GetCfgShort(nullptr, &v, kFormHTTP, 2004, 0) && v >= 2005 && v <= 2008) accessLogFormat = v;
    // The member is written only when the field could be read, so a missing field leaves its
    // default in place.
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
    // A version holds the major number in the high byte and the minor in the low one: 256 is
    // HTTP/1.0 and 257 is HTTP/1.1.
    serverVersion = gSettings.version10 ? 256 : 257;
    resources.Activate(curLanguage);
    InitFieldList(&calendarFields, 0);
}

CICHTTP::~CICHTTP() {
    HTTPEndOperationStates(*this);
    if (hPostData) {
        HTTPLog(1, "~CICHTTP: hPostData was %08llx", static_cast<unsigned long long>(hPostData));
        ZPDisposeHandle(hPostData);
    }
    EndCompression();
    // The stream owns the object that pCmdStrm points at, so this deletes it and the raw pointer
    // is only cleared afterwards.
    stream.reset();
    pCmdStrm = nullptr;
    // The driver kept from a TLS upgrade goes only after the stream is gone.
    delete fPlainDriver;
    WipeCredentials();
    FreeFieldList(&calendarFields);
}

// Runs between requests and at the end of the session, so no credential of one request reaches the
// next. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
// read again.
void CICHTTP::WipeCredentials() {
    OPENSSL_cleanse(password, sizeof password);
    OPENSSL_cleanse(digestResponse, sizeof digestResponse);
    OPENSSL_cleanse(loginKey, sizeof loginKey);
    // The characters are overwritten before clear(), which resets the length but need not touch
    // the buffer.
    if (!ticketText.empty()) OPENSSL_cleanse(ticketText.data(), ticketText.size());
    ticketText.clear();
    digestSessionKey = 0;
    keyConnection = nullptr;
}

// There are 60 ticks to a second, so 1500000 microseconds give 90. The cap keeps a very long wait
// from wrapping to a negative count.
int32_t CICHTTP::TicksSinceRequest() const {
    int64_t us = ZPMicroseconds() - requestStart;
    return int32_t(std::min<int64_t>(us * 60 / 1000000, INT32_MAX));
}

// The text goes through "%s" so that a percent sign in it is not taken as a format. Without a task
// entry the call does nothing.
void CICHTTP::Note(int32_t a, int32_t b, const char* what) {
    if (fTask.value) UpdateTaskEntry(fTask.value, a, b, "%s", what);
}

uint32_t CICHTTP::GetServerClock() { return CInetClient::GetServerClock(); }

// Adds the service stop and the stream's state to the base class's idle step. The stop is reported
// only for a session with a real connection. Stream status 2 becomes closed and 3 timeout, and a
// missing stream counts as closed.
ZPErr CICHTTP::IdleConn(int32_t ms) {
    if (!IsServiceRunning() && connection) return kHTTPErrStopping;
    ZPErr r = CInetClient::IdleConn(ms);
    if (r) return r;
    int s = stream ? stream->Status() : 2;
    return s == 2 ? kHTTPErrClosed : s == 3 ? kHTTPErrTimeout : 0;
}

// Follows the same order of checks as IdleConn: service stop first, then the base class's result,
// then the stream's status.
ZPErr CICHTTP::IdleConnLimitIO(int32_t limit) {
    if (!IsServiceRunning() && connection) return kHTTPErrStopping;
    ZPErr r = CInetClient::IdleConnLimitIO(limit);
    if (r) return r;
    int s = stream ? stream->Status() : 2;
    return s == 2 ? kHTTPErrClosed : s == 3 ? kHTTPErrTimeout : 0;
}

void CICHTTP::ResetSSIState() {
    ssiErrMode = 0;
    // The default is itself full of percent signs, so it must be passed as an argument and not as
    // the format.
    snprintf(timeFormat, sizeof timeFormat, "%s", "%a, %d %b %Y %H:%M:%S");
    snprintf(escapeChars, sizeof escapeChars, "%s", "'\"\\$%-\r\n\t");
    sizeInBytes = 1;
    includeLevel = 0;
    listIncludeLevel = 0;
    // Both object IDs use -1 for "none", as 0 is not reserved for that here.
    includeObjID = -1;
    includeOpenObjID = -1;
    savedRequestPath.clear();
    ssiMacroDepth = 0;
    ssiVarName[0] = 0;
    ssiVarPending = false;
    ssiLoopPasses.clear();
    ssiTotalPasses = 0;
}

// Makes the session ready for the next request on the same connection. The order matters: pending
// output is flushed while compression and the chunked state still stand, and the login is let go
// while the old request's settings can still be read, since they decide how that is done.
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
    // The login state is read before this call, so the cleanup below goes by what the request left
    // behind.
    CInetClient::ResetSession();
    if (loggedIn) {
        // At most 64 objects are closed, so the loop ends even if the current object ID never
        // reaches -1. Only the first close gets the requested closeDelay; the others get -1.
        for (int n = 0; n < 64 && CoreCurrentObjID() != -1; n++) {
            CloseObject(closeDelay);
            closeDelay = -1;
        }
        // Login type 16 goes by mode bit 0x800: with the bit the logout gets 300, without it -1.
        // Other types pass connTimeout if either bit of 0x300 is set, for example 60 with a
        // one-minute setting, and otherwise -1.
        if (loginType == 16) {
            if (settings.allowedAuthModes & 0x800) CoreLogout(0, 300);
            else CoreLogout(1, -1);
        } else {
            CoreLogout(0, (settings.enableWebDAVFeatures & 0x300) ? connTimeout : -1);
        }
    }
    // The operations' states of this request go (a public search stops counting against the
    // server's limit).
    HTTPEndOperationStates(*this);
    soapRequest.reset();
    pCacheItem = nullptr;
    ClearFieldList(&calendarFields);
    todaySorter.reset();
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
    outputCharset = 20000;
    directoryMatchCount = 0;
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
    calFieldsMode = 0;
    calViewArgument = 0;
    pageDate.clear();
    pageTime.clear();
    templateSet[0] = 0;
    viewFlags = 0;
    closeIndex = -1;
    peekFlag = 0;
    fullHTTPPath[0] = 0;
    templateVars.Clear();
    arrayVars.Clear();
    ResetSSIState();
    resources.Activate(curLanguage);
    // A diversion should have been ended by whoever began it. It is logged and then cut off, as
    // the next response would otherwise not go to the client.
    if (sndDiverted) HTTPLog(1, ":Reset sndDiverted still on");
    sndDiverted = 0;
    sndData.clear();
    isChunked = 0;
    bytesSent = 0;
    if (hPostData) ZPDisposeHandle(hPostData);
    bodyReceived = 0;
    // Nothing of the request before is negotiated with again.
    acceptList.Clear();
    acceptImageList.Clear();
    pURLArgs.reset();
    // The cast assigns only the list-view base part of the session. The members outside that part
    // are left alone.
    static_cast<HTTPListViewRecord&>(*this) = HTTPListViewRecord{};
    listCounts = HTTPListCounts{};
    // The parser object is kept for the next request and only emptied, unlike pURLArgs, which is
    // released.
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
    // From here the stream waits with the keep-alive time. ParseRequestLine puts connTimeout back
    // once a request line has come in.
    if (stream) stream->SetTimeout(uint32_t(keepAliveTimeout));
    logLevel = HTTPModuleLogLevel();
}

// Answers with an error page and still returns an error, so that the caller does not go on with
// the rest of the head. The keep-alive values must be set before the page is sent, because the
// page announces them.
ZPErr CICHTTP::RefuseHead(int status, const char* detail) {
    HTTPLog(1, "Request head refused with %d: %s", status, detail);
    // The head is not understood: the answer says the connection ends.
    keepAlive = 1;
    keepAliveLeft = 0;
    if (serverVersion == 0) serverVersion = gSettings.version10 ? 256 : 257;
    SendBuiltInPage(status, detail);
    return kHTTPErrBadHead;
}

// An empty line returns 0 and leaves curOp at opNone, so blank lines ahead of a request are passed
// over. A line that cannot be parsed returns -1 with no page sent here, while an unknown method is
// answered before the -1.
ZPErr CICHTTP::ParseRequestLine() {
    if (!lineBuf[0]) return 0;
    Note(curOp, curStep, "Receiving request");
    // The clock restarts with the request line. The overall time limit, the body deadline and the
    // logged durations count from here, not from the accept.
    requestStart = ZPMicroseconds();
    if (stream) stream->SetTimeout(uint32_t(connTimeout));
    // The line is kept as the client sent it: RunCGI takes the raw query from it and SendTrace
    // echoes it.
    CopyCut(origRequest, sizeof origRequest, lineBuf, strlen(lineBuf));
    // A credential given in the URL stays out of the log.
    if (LogOn(1)) HTTPLog(1, "New Request: \"%s\"", LogEscapeText(HTTPRequestLineForLog(lineBuf)).c_str());

    HTTPRequestLine request;
    if (!HTTPParseRequestLine(lineBuf, &request)) {
        Note(curOp, curStep, "Received invalid request");
        return -1;
    }
    CopyCut(methodName, sizeof methodName, request.method.data(), request.method.size());
    // Folding the case lets "get" find the same row as "GET". The cast is needed because toupper
    // is undefined for negative characters.
    for (char* p = methodName; *p; p++) *p = char(toupper(uint8_t(*p)));
    CopyCut(curHTTPPath, sizeof curHTTPPath, request.target.data(), request.target.size());
    CopyCut(versionText, sizeof versionText, request.version.data(), request.version.size());
    clientVersion = request.clientVersion;
    serverVersion = gSettings.version10 ? 256 : 257;
    // Connections persist by default from HTTP/1.1 on: 257 gives 1, while 256 gives 0.
    keepAlive = clientVersion > 256 ? 1 : 0;
    clientAskedClose = false;
    // The count of requests the connection still takes after this one.
    if (keepAliveLeft > 0) keepAliveLeft--;
    if (const HTTPOpRow* row = HTTPFindMethod(methodName)) {
        curOp = row->op;
        isHeadRequest = (row->flags & kOpHeadOnly) != 0;
        Note(curOp, curStep, "Receiving headers");
        return 0;
    }
    char text[256];
    // The quoted request is held to 200 characters, which leaves room in the 256-byte buffer.
    snprintf(text, sizeof text, "%.200s", lineBuf);
    // MKCALENDAR is a known method that is refused with 403; other names without a row get 400.
    bool calendar = strcmp(methodName, "MKCALENDAR") == 0;
    Note(curOp, curStep, calendar ? "Received unsupported request" : "Received bad request");
    // A body may follow a method that is not understood. Ending the connection keeps its bytes
    // from being read as the next request.
    keepAliveLeft = 0;
    SendBuiltInPage(calendar ? 403 : 400, text);
    return -1;
}

// Stores one header line. A malformed line is skipped and is no error, so it returns 0.
// lastHeaderName stays set for a continuation line to be added to, and an empty name means that
// such a line has nothing to join.
ZPErr CICHTTP::ParseHeaderLine() {
    HTTPHeaderLine header;
    if (!HTTPParseHeaderLine(lineBuf, &header)) {
        lastHeaderName[0] = 0;  // nothing to continue
        return 0;
    }
    CopyCut(lastHeaderName, sizeof lastHeaderName, header.name.data(), header.name.size());
    CopyCut(lastHeaderValue, sizeof lastHeaderValue, header.value.data(), header.value.size());
    if (LogOn(5))
        HTTPLog(5, "Header: \"%s\"; Value=\"%s\"", LogEscapeText(lastHeaderName).c_str(),
                LogEscapeText(lastHeaderValue).c_str());
    // Lower case comes after the logging, so the log keeps the client's spelling while lookups
    // such as Find("host") work for any spelling.
    for (char* c = lastHeaderName; *c; c++) *c = char(tolower(uint8_t(*c)));
    // CGI passes request headers to programs as HTTP_ variables, so this one would become
    // HTTP_PROXY, which many HTTP client libraries take as the proxy for their own outgoing
    // requests.
    if (strcmp(lastHeaderName, "proxy") == 0) {
        if (LogOn(1)) HTTPLog(1, "Discarding Proxy header: Value=\"%s\"", LogEscapeText(lastHeaderValue).c_str());
        lastHeaderName[0] = 0;  // its continuation lines go nowhere either
        return 0;
    }
    // Two Host headers name no one site: which of them a proxy in front and this server each
    // believe would differ (RFC 9112, 3.2).
    if (strcmp(lastHeaderName, "host") == 0 && reqHeaders.Find("host")) return RefuseHead(400, "More than one Host header");
    HTTPHeaderPair* pair = reqHeaders.FindOrAdd(lastHeaderName);
    // Repeated headers of one name gather in a single pair. A null pair and a failed append are
    // both treated as lack of memory.
    if (!pair || !pair->Append(lastHeaderValue, true)) return kHTTPErrMemory;
    // A list of options: "close" among them ends the connection after this response.
    if (strcmp(lastHeaderName, "connection") == 0 && HTTPConnectionListsClose(lastHeaderValue)) {
        keepAliveLeft = 0;
        // Recorded apart from keepAliveLeft, which other paths also set to 0, so that a close the
        // client asked for can be told from one the server decided on.
        clientAskedClose = true;
    }
    return 0;
}





// Runs a CGI program, follows its local redirects and sends the error page if it fails. A null
// workPath becomes an empty path.
ZPErr CICHTTP::RunCGI(const char* method, const char* workPath) {
    Note(curOp, curStep, "Executing CGI");
    std::string work = workPath ? workPath : "";
    // The program gets the query as the client sent it, which the URL parser keeps normalised.
    if (size_t q = work.find('?'); q != std::string::npos) {
        // For "GET /cgi-bin/a?x=%41 HTTP/1.1" the first cut removes "GET ", the second removes "
        // HTTP/1.1", and "x=%41" replaces the normalised query in work.
        std::string_view target = origRequest;
        // Without a space find returns npos, and npos + 1 wraps to 0, so nothing is removed.
        target.remove_prefix(std::min(target.size(), target.find(' ') + 1));
        target = target.substr(0, target.rfind(' '));
        if (size_t tq = target.find('?'); tq != std::string_view::npos) work = work.substr(0, q + 1).append(target.substr(tq + 1));
    }
    ZPErr r = 0;
    // The counter holds the redirects followed so far. It is 0 during the first run, so a limit of
    // ten allows eleven runs.
    for (int redirects = 0;; redirects++) {
        r = gRules ? gRules->ExecCGI(*this, method, work.c_str()) : ZPErr(1081);
        // Only a successful run that left curOp at opGet with a "/cgi-" path goes round again. An
        // error, a finished response or another local path leaves the loop.
        if (r != 0 || curOp != opGet || !strstr(curHTTPPath, "/cgi-")) break;
        // The program named another program of this server: that one runs in its place, as a
        // GET without the body, ten times at most.
        if (redirects == kCGIRedirectsMax) {
            if (LogOn(1)) HTTPLog(1, "Error executing CGI \"%s\": more than %d local redirects",
                                  LogEscapeText(work).c_str(), kCGIRedirectsMax);
            curOp = opCGI;
            HTTPSendResponse(500, kMsgOperationFailed, nullptr, 0, nullptr, true);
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
        // opGet at this point means the program named a local path that is no CGI program. curOp
        // stays as it is, and serving that path is left to the caller.
        if (curOp != opGet) {
            // Length -1 ends an open chunked body and the next call flushes what is still
            // buffered. opDone comes last, because RunOn takes it to mean that the response is
            // complete.
            if (!sndDiverted && isChunked) SndData(nullptr, -1, 1);
            SndData(nullptr, 0, 1);
            responseState = 2;
            curOp = opDone;
        }
        return 0;
    }
    if (LogOn(1)) HTTPLog(1, "Error executing CGI \"%s\": %d", LogEscapeText(workPath).c_str(), int(r));
    // 1030 and 1081 have replies of their own; any other code becomes a 500 that carries the code.
    if (r == 1030) HTTPSendResponse(kReplyForbidden);
    else if (r == 1081) HTTPSendResponse(kReplyNotFound);
    else HTTPSendResponse(500, kMsgOperationFailed, nullptr, r, nullptr, true);
    // A failed GET counts as handled, since its error reply has been sent. A local redirect sets
    // method to "GET", so a POST that fails after one returns 0 as well.
    return strcmp(method, "GET") == 0 ? 0 : r;
}

// Looks for a listener that uses the site's certificate name, ignoring case; the first match
// decides. When it returns false the array is untouched, and the caller then passes no switches at
// all.
bool CICHTTP::SiteTLSSwitches(bool disable[5]) const {
    // The protocols the site's secure listener switches off stay off here too.
    CHTTPListenerTable& listeners = HTTPListenerTable();
    for (size_t i = 0; i < listeners.Count(); i++) {
        const HTTPListenerEntry& l = listeners.At(i);
        if (l.certificateName[0] && strcasecmp(l.certificateName, siteTLSName) == 0) {
            // Bit b of the flags switches off protocol b: flags of 5 set disable[0] and
            // disable[2].
            for (int b = 0; b < 5; b++) disable[b] = (l.disableFlags >> b) & 1;
            return true;
        }
    }
    return false;
}

// Moves a running clear-text connection to TLS and returns 0 only once TLS has started. The
// session's TLS mode and name are changed after that point, so a failed upgrade leaves them as
// they were.
ZPErr CICHTTP::UpgradeToTLS() {
    if (!connection || !stream) return kHTTPErrClosed;
    // What is written so far leaves in clear; what the client sent in clear after this head is
    // dropped, so that no byte of it is ever read as if it had come through TLS.
    SndData(nullptr, 0, 1);
    static const char kAnswer[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nConnection: Upgrade\r\n\r\n";
    bool disable[5] = {};
    CSerTCP* plain = nullptr;
    SessionTLSStep step;
    step.certificate = siteTLSName;
    step.disable = SiteTLSSwitches(disable) ? disable : nullptr;
    // The length excludes the literal's closing NUL, which must not go out on the wire.
    step.answer = std::string_view(kAnswer, sizeof kAnswer - 1);
    step.plain = &plain;
    step.log = [](int level, const char* line) {
        if (LogOn(level)) HTTPLog(level, "UpgradeToTLS: %s", line);
    };
    const SessionTLSOutcome out = SessionStartTLS(connection, stream->CommandStream(), step);
    // The former driver is taken over whether or not the upgrade succeeded, so this stands ahead
    // of the result check. It is kept until the destructor or another upgrade deletes it.
    if (plain) {
        delete fPlainDriver;
        fPlainDriver = plain;
    }
    if (out.result != SessionTLSResult::kStarted) {
        HTTPLog(1, "UpgradeToTLS: %d", int(out.code));
        // A failure without a code of its own is reported as closed, because a plain 0 would look
        // like success to the caller.
        return out.code ? out.code : kHTTPErrClosed;
    }
    // The 101 answer did not pass through SndData, so its bytes are added to the count by hand.
    bytesSent += sizeof kAnswer - 1;
    connTLSMode = siteTLSMode;
    snprintf(connTLSName, sizeof connTLSName, "%s", siteTLSName);
    if (logLevel >= 4) HTTPLog(4, "Connection upgraded to TLS/1.0");
    return 0;
}

// Reads the whole body into a handle, disposing of any handle passed in first. On failure the
// handle is disposed of again, the connection takes no further request, and an error page goes out
// if the outcome names a status.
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
            // The deadline counts from the request line, so time spent on the head is taken from
            // the body's share. Ticks become seconds and then microseconds: 3600 ticks would be 60
            // seconds, or 60000000.
            c.deadline = requestStart + int64_t(kRequestTicksMax / 60) * 1000000;
            c.maxTrailerBytes = gSettings.maxHeadBytes;
            // A login request's body can hold a password and is kept out of the log.
            c.logBody = curOp != opLogin;
            r = HTTPReadBody(*stream, frame, c, handle, &outcome);
        }
    }
    if (r == 0) {
        // Also set when the request had no body, so the mark means that nothing of the body is
        // left to read.
        bodyReceived = 1;
        return 0;
    }
    if (handle && *handle) ZPDisposeHandle(*handle);
    keepAliveLeft = 0;
    // Lack of memory is answered with 500, whatever status the outcome held.
    if (r == kHTTPErrMemory) outcome.answer = 500;
    // Without a status nothing is sent, and only the error goes back to the caller.
    if (outcome.answer) {
        // The framing is unknown from here on: the answer is the connection's last.
        keepAlive = 1;
        SendBuiltInPage(outcome.answer, outcome.why);
    }
    return r;
}

// The header may hold a list, so each comma-separated item is trimmed and compared without case:
// "foo, 100-Continue" is a match. A missing header reads as an empty value and gives false.
bool CICHTTP::ExpectsContinue() const {
    const HTTPHeaderPair* h = reqHeaders.Find("expect");
    const std::string v = h ? h->GetValue() : "";
    for (size_t at = 0; at <= v.size();) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        std::string item = v.substr(at, comma - at);
        // For an item of blanks only, find_first_not_of returns npos and the erase empties it. On
        // the next line npos + 1 is 0, which is a valid position in an empty string.
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (strcasecmp(item.c_str(), "100-continue") == 0) return true;
        at = comma + 1;
    }
    return false;
}

// The interim answer goes straight to the stream, past the response writer, so it does not mix
// with the buffering or chunking of the real response.
ZPErr CICHTTP::SendContinue() {
    if (!stream) return kHTTPErrClosed;
    // 257 splits into 1 and 1. A value below 256 has no major number and is sent with 1.
    const int major = serverVersion >= 256 ? serverVersion >> 8 : 1, minor = serverVersion & 0xFF;
    char line[64];
    const int n = snprintf(line, sizeof line, "HTTP/%d.%d 100 %s\r\n\r\n", major, minor, HTTPStatusText(100));
    return stream->Send(line, size_t(n));
}

// Hands the body to the taker piece by piece in place of building a handle. Unlike GetRequestBody
// it sends no error page: status and reason are left in outcome for the caller to answer with.
// With a null outcome only the return code remains.
ZPErr CICHTTP::StreamRequestBody(HTTPBodyTaker& taker, HTTPBodyOutcome* outcome) {
    HTTPBodyOutcome scratch;
    HTTPBodyOutcome* o = outcome ? outcome : &scratch;
    *o = HTTPBodyOutcome{};
    HTTPBodyFrame frame;
    const char* why = "";
    ZPErr r = 0;
    if (int refuse = HTTPBodyFrameOf(reqHeaders, &frame, &why)) {
        HTTPLog(1, "GetRequestBody: %s", why);
        o->answer = refuse;
        o->why = why;
        r = kHTTPErrBadBody;
    } else if (frame.kind != HTTPBodyKind::none) {
        Note(curOp, curStep, "Receiving request body");
        HTTPBodyContext c;
        c.limit = gSettings.maxBodyBytes;
        c.deadline = requestStart + int64_t(kRequestTicksMax / 60) * 1000000;
        c.maxTrailerBytes = gSettings.maxHeadBytes;
        r = HTTPStreamBody(*stream, frame, c, taker, o);
    }
    if (r == 0) {
        bodyReceived = 1;
        return 0;
    }
    // Part of the body may still be unread, so the next bytes could not be trusted to begin a
    // request.
    keepAliveLeft = 0;
    return r;
}

// The echo is built from stored data: the request line as received, but header names in lower
// case, repeated headers in one line and the Proxy header absent.
ZPErr CICHTTP::SendTrace() {
    if (!settings.allowHTTPTrace) return SendBuiltInPage(403, "TRACE is not allowed");
    std::string echo;
    // String growth throws when memory runs out, so the exception is caught here and answered with
    // a 500.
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
    ZPErr r = HTTPSendHeaders(HTTPHead(statusCode ? statusCode : 200).Type("message/http")
            .Length(int64_t(echo.size())));
    if (!r) r = SndData(echo.data(), int64_t(echo.size()));
    if (!r && isChunked) r = SndData(nullptr, -1, 1);
    if (!r) r = SndData(nullptr, 0, 1);
    responseState = 2;
    curOp = opDone;
    return r;
}

// Closes the stream and then polls every 10 milliseconds until it reports closed (2) or timed out
// (3). The wait is bounded by connTimeout, so a client that never finishes cannot hold the handler
// longer than that.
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

bool CICHTTP::FirstRequestGivesWay() const {
    // A connection that has sent nothing yet keeps the request time-out only while it holds no
    // one up: once past the keep-alive time, it gives way when every handler is taken (others
    // queue or are turned away), so that a flood of silent connections does not hold the whole
    // service for the whole time.
    if (curOp != opNone || headBytes != 0 || requestsServed != 0 || !connection) return false;
    if (ZPMicroseconds() - requestStart < int64_t(keepAliveTimeout) * 1000000) return false;
    InetSvcStats stats{};
    // The statistics are fetched only after the cheap tests have passed, since RunOn asks on each
    // pass while a request is awaited.
    InetSvcGetStats(&stats);
    return stats.queued > 0 || stats.busy >= stats.handlers;
}

// Takes ownership of the stream and runs the connection until it closes, times out or fails. Event
// 1 means data, 2 closed and 3 timeout; other values mean nothing has come yet. A null stream
// skips the loop. The result is the last request's error, or 0.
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
            // An option that cannot be set ends the connection unserved. Only SO_NODELAY on a
            // connection that is already closed goes unlogged, as the client has simply left.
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
                // The mark keeps the block after the loop from sending the statistics again when
                // the keep-alive test below leaves the loop. Reset clears it for the next request.
                statsSent = 1;
                SendStatistics(peerAddress);
            }
            if (!keepAlive || keepAliveLeft <= 0) break;
            requestTicks = TicksSinceRequest();
            requestsServed++;
            HTTPLog(6, e == 1 ? "Run: Keep-Alive connection 2" : "Run: Keep-Alive connection");
            // Control goes on below and does not wait for another event: if e is 1, the next
            // request's bytes are already here and are read in this pass.
            Reset();
        } else {
            // A kept-alive connection that waits for its next request ends with the service: the
            // stop would otherwise wait for the client's keep-alive time, which a rule may make
            // longer than the stop's own limit.
            if (curOp == opNone && headBytes == 0 && connection && !IsServiceRunning()) {
                HTTPLog(2, "Run: the service stops, the kept-alive connection ends");
                break;
            }
            if (FirstRequestGivesWay()) {
                HTTPLog(2, "Run: no request within the keep-alive time and no free handler, the connection ends");
                break;
            }
            requestTicks = TicksSinceRequest();
            // The limit covers the whole time since requestStart, so a client that sends a few
            // bytes now and then cannot stretch it.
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
            // Tested when the first data arrives, not at the start, since the TLS handshake may
            // still be running then. The port in use replaces the configured one.
            if (connection && (connection->Secure() || connection->IsTLSEstablished())) {
                isSecure = 1;
                httpsPort = connection->Port();
            }
        }
        last = HandleRequest();
        // The line is not complete yet, which is no error: last goes back to 0 so that it is not
        // returned as one if the loop ends next.
        if (last == kHTTPErrNoLine) {
            last = 0;
            requestTicks = TicksSinceRequest();
            // Yields at most once in 15 ticks, a quarter of a second, so that a slow sender does
            // not cause a yield on every pass.
            if (requestTicks - lastYieldTicks >= 15 && ZPTaskCurrent()) {
                lastYieldTicks = requestTicks;
                ZPTaskYield();
            }
            stream->Pause(20);
            continue;
        }
        if (last) break;
    }
    // A request that ends the loop was not counted inside it, because the count there is raised
    // only after the keep-alive test has passed.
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

// Entry point of the connection's task. It attaches the session to the task and detaches it again
// on every way out, so the task does not keep a pointer to a finished session.
void CICHTTP::Run(ZPTaskID task) {
    fTask = task;
    if (ZPTaskCurrent()) ZPTaskSetObject(this);
    CCmdStrm* strm = new (std::nothrow) CCmdStrm();
    // Until its first request line a connection has the request time-out, the TLS handshake
    // counted in: a client that shows its user the server's certificate first (and waits for an
    // answer) is not cut off. The keep-alive time applies only between requests (Reset).
    if (!strm || !connection || strm->Init(connection, uint32_t(connTimeout), 0, kLineMax + 2, kLineMax + 2) != 0) {
        // No wrapper exists yet, so strm is still owned here. Deleting a null pointer does
        // nothing, which covers the failed allocation too.
        delete strm;
        if (ZPTaskCurrent()) ZPTaskSetObject(nullptr);
        return;
    }
    // A second, non-owning pointer to the command stream. It is valid only while the wrapper lives
    // and is cleared below once that is gone.
    pCmdStrm = strm;
    snprintf(peerAddress, sizeof peerAddress, "%s", connection->GetPeerIPText());
    snprintf(localAddress, sizeof localAddress, "%s", connection->GetLocalIPText());
    localPort = connection->Port();
    HTTPLog(4, "New connection from IP %s on port %u%s", peerAddress, unsigned(connection->Port()),
            connection->Secure() ? " (secure)" : "");
    auto* s = new (std::nothrow) CHTTPCmdStream(strm, connection);
    // Without a wrapper the command stream has no other owner and is deleted here. Otherwise RunOn
    // takes the wrapper, and stream.reset() below deletes both.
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
