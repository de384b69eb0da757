// LOGON, LOGOFF and the log-on step of template tags, on the connection pool of the core-server
// session and the installed credential readers and web-session services.
#include "http/tags/tag_logon.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "http/auth/web_sessions.h"
#include "http/get_request.h"
#include "http/http_session.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_run.h"
#include "tcpconn/net_defence.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_tasklist.h"
#include "tag_words.h"

namespace {

using tagwords::Begins;

constexpr int16_t kWebService = 14;
constexpr uint32_t kAuthHeaderModes = 0x00018003;
constexpr uint32_t kCookieModes = 0x00000800;
constexpr uint32_t kLoginPathModes = 0x00000400;
constexpr uint32_t kURLArgModes = 0x0012603C;
constexpr ZPErr kNoCredentials = 1010;

bool IsAuthRefusal(ZPErr r) {
    switch (r) {
        case 1003: case 1013: case 1030: case 1035: case 1049: case 1053: case 1111: return true;
        default: return false;
    }
}

void CopyCut(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

// The value of the first "mgisac" cookie of the request, when there is one.
bool SessionCookie(CICHTTP& s, std::string* value) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("cookie");
    const char* p = h ? h->GetValue() : nullptr;
    while (p && *p) {
        while (*p == ' ' || *p == '\t' || *p == ';') p++;
        const char* end = strchr(p, ';');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n > 7 && strncmp(p, "mgisac=", 7) == 0) {
            value->assign(p + 7, n - 7);
            return true;
        }
        p = end;
    }
    return false;
}

bool HasURLArg(CICHTTP& s, const char* name) { return s.pURLArgs && s.pURLArgs->Has(name); }

// The argument's value after its "NAME=" prefix, with one enclosing pair of double quotes removed
// when unquote is set.
std::string ArgValue(const char* arg, size_t prefix, bool unquote) {
    std::string v = arg + prefix;
    if (unquote && v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// A refused log-on of LOGON: a strike against the client's address, as for any other refused
// login of the web server; the attempt counted for the task and user.
void CountRefusal(CICHTTP& s) {
    if (s.fTask.value) IncrementAuthAttempts(s.fTask.value, s.userID);
    if (s.peerAddress[0] && !IsTrustedIPAddr(s.peerAddress, -1)) RegisterStrikeText(s.peerAddress, s.userID);
}

void SetErrorVariables(CICHTTP& s, ZPErr r) {
    s.templateVars.SetVar("SRVR_ERR_MGPCODE", std::to_string(r).c_str());
    char reason[2048] = {};
    TagLogonReason(s, r, reason, sizeof reason);
    s.templateVars.SetVar("SRVR_ERR_MGPREASON", reason);
}

void WipeLogonFields(CICHTTP& s) {
    OPENSSL_cleanse(s.digestResponse, sizeof s.digestResponse);
    OPENSSL_cleanse(s.loginKey, sizeof s.loginKey);
}

}  // namespace

void TagLogonReason(CICHTTP& s, int32_t code, char* out, size_t size) {
    if (!out || !size) return;
    out[0] = 0;
    if (code > 1000) s.GetResString(100, code - 1000, out, size, s.GetResCharset(), "");
}

ZPErr TagLogon(CICHTTP& s) {
    s.fContainerCloseDelay = 300;
    s.fItemCloseDelay = 5;
    InetLoginInfo info;
    info.task = s.fTask;
    info.service = kWebService;
    info.charset = s.clientCodePage;
    info.user = s.userID[0] ? s.userID : nullptr;
    info.password = s.password[0] ? s.password : nullptr;
    info.credential = s.ticketText.empty() ? nullptr : s.ticketText.c_str();
    if (s.keyConnection) {
        // A web session found by its key: the key is the proof.
        info.previous = s.keyConnection;
        info.previousVerified = 1;
    } else if (s.loginKey[0] && s.digestResponse[0]) {
        // A challenge this server handed out, and the answer made with the password.
        info.connectKind = 1;
        info.challenge = s.loginKey;
        info.response = s.digestResponse;
    } else {
        info.digest = s.digestResponse[0] ? s.digestResponse : nullptr;
    }
    snprintf(s.fLoginAddress, sizeof s.fLoginAddress, "%s", s.peerAddress);
    // A login the session holds for another request is let go (kept in the pool for its owner).
    if (s.Connection() && !s.CoreUsesConnection(&info)) s.CoreLogout(0, -1);
    s.isUserLogin = 1;
    ZPErr r = s.ConnectPooledAndWait(&info);
    if (r && s.logLevel >= 1)
        HTTPLog(1, "Logon: login of user \"%s\" failed with %d", LogEscapeText(s.userID).c_str(), int(r));
    if (r == 0) {
        if (s.logLevel >= 1) HTTPLog(1, "Logon: user logged in to Rivorovovu server");
        s.userLoggedIn = 1;
        s.SetupSession();
    }
    if (r) {
        s.isUserLogin = 0;
        if (s.Connection()) s.CoreLogout(1, -1);
    }
    return r;
}

ZPErr TagReadCredentials(CICHTTP& s, bool skeyArgs) {
    HTTPCredentialReaders* readers = HTTPGetCredentialReaders();
    std::string cookie;
    if (SessionCookie(s, &cookie)) CopyCut(s.authCookie, sizeof s.authCookie, cookie.c_str());
    uint32_t modes = s.settings.allowedAuthModes;
    const HTTPHeaderPair* auth = s.reqHeaders.Find("authorization");
    const char* authValue = auth ? auth->GetValue() : nullptr;
    if ((modes & kAuthHeaderModes) && authValue && strcmp(authValue, "Basic Og==") != 0)
        return readers ? readers->AuthHeader(s) : kNoCredentials;
    if ((modes & kCookieModes) && s.authCookie[0] && strcmp(s.authCookie, "00000000") != 0)
        return readers ? readers->AuthCookie(s) : kNoCredentials;
    if ((modes & kLoginPathModes) && s.pURLParser && s.pURLParser->LoginPath()) {
        const char* first = s.pURLParser->Segment(0);
        if (first && strcasecmp(first, "Login") != 0) return readers ? readers->LoginKeyHash(s) : kNoCredentials;
    }
    bool args = HasURLArg(s, "userid") || HasURLArg(s, "mgticket") ||
                (skeyArgs && (HasURLArg(s, "skey") || HasURLArg(s, "sticket")));
    if ((modes & kURLArgModes) && args) return readers ? readers->URLArguments(s) : kNoCredentials;
    return kNoCredentials;
}

namespace {

constexpr size_t kTicketMax = 1023;
constexpr size_t kUserIDMax = 63;

// The credentials argument of an action: a session key, or a ticket with its user id. False when
// a ticket's text is malformed or too long.
bool TakeActionCredentials(CICHTTP& s, const char* argument) {
    std::string text = std::string(argument).substr(0, kTagResultSize - 1);
    if (Begins(text.c_str(), "AUTH=")) {
        text = text.substr(5);
        if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0])
            text = text.substr(1, text.size() - 2);
    }
    if (Begins(text.c_str(), "ticket:")) {
        size_t user = text.find(",userid:");
        if (user == std::string::npos || user - 7 > kTicketMax) return false;
        s.ticketText = text.substr(7, user - 7);
        CopyCut(s.userID, kUserIDMax + 1, text.substr(user + 8, kUserIDMax).c_str());
    } else {
        CopyCut(s.authCookie, sizeof s.authCookie, text.c_str());
    }
    OPENSSL_cleanse(text.data(), text.size());
    return true;
}

// The action's path opened: through the path resolver when an element names an object by its
// identifiers (or place in the listing), else as a server path.
ZPErr OpenActionPath(CICHTTP& s) {
    // An element of identifiers that names an object the connection holds open (a message an
    // earlier action of the page made, kept open for its keep-open time) opens that object: a
    // message being written is in no listing until it is closed.
    CURLParser* u = s.pURLParser.get();
    if (const char* last = u->SegmentCount() ? u->LastSegment() : nullptr) {
        int16_t objID = -1, attIdx = -1;
        int32_t index = -1;
        if (s.ResolvePathObject(last, &objID, &index, &attIdx, nullptr, 0, false) && objID != -1 && index == -1 &&
            attIdx < 0) {
            ZPErr r = s.CoreOpenEntry(objID, -1);
            return r ? r : s.CoreWaitForObject();
        }
    }
    int32_t opened = 0;
    ZPErr r = HTTPOpenThroughResolver(s, &opened);
    if (r != -1) return r;
    const char* ext = u->ExtPath(&s, 0, u->SegmentCount() - 1);
    r = s.CoreOpenServerPath(2, ext);
    return r ? r : s.CoreWaitForObject();
}

}  // namespace

ZPErr TagActionLogonOpen(CICHTTP& s, const TemplateRecord& record, int32_t* cursor, char* path, size_t size,
                         bool report) {
    WipeLogonFields(s);
    s.userID[0] = 0;
    s.ticketText.clear();
    if (const char* credentials = GetTagArg(s, record, cursor, nullptr))
        if (!TakeActionCredentials(s, credentials)) return kNoCredentials;
    if (path && size) {
        const char* p = GetTagArg(s, record, cursor, nullptr);
        CopyCut(path, size, p);
    }
    ZPErr r = TagReadCredentials(s, false);
    if (r) return report ? r : kNoCredentials;
    CopyCut(s.fullHTTPPath, sizeof s.fullHTTPPath, path);
    if ((r = TagLogon(s)) != 0) return r;
    auto parser = std::make_unique<CURLParser>();
    int32_t parsed = parser->IURLParser(path ? path : "");
    if (parsed == CURLParser::kParseNoMemory) return 1002;
    if (parsed == CURLParser::kParseRefused) return 1081;
    s.pURLParser = std::move(parser);
    s.isUserLogin = 1;
    return OpenActionPath(s);
}

const char* RunLogonTag(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    WipeLogonFields(s);
    s.userID[0] = 0;
    std::string user, challenge, digest;
    while (const char* a = GetTagArg(s, record, cursor, nullptr)) {
        if (Begins(a, "USERID=")) {
            user = ArgValue(a, 7, true).substr(0, 8191);
        } else if (Begins(a, "CHALLENGE=")) {
            challenge = ArgValue(a, 10, false).substr(0, 127);
        } else if (Begins(a, "DIGEST=")) {
            digest = ArgValue(a, 7, false).substr(0, 128);
        } else {
            // Only the argument's name: its value may be a secret.
            const char* eq = strchr(a, '=');
            std::string name(a, eq ? size_t(eq - a) : strlen(a));
            ModuleLog(kLogHTTPScript, 2, "X-MG-LOGIN: unknown parameter '%s'", LogEscapeText(name, 64).c_str());
        }
    }
    char* out = TagResult(s);
    out[0] = 0;
    if (user.empty() || challenge.empty() || digest.empty()) {
        ModuleLog(kLogHTTPScript, 2, "X-MG-LOGON: missing required parameters");
        OPENSSL_cleanse(digest.data(), digest.size());
        return out;
    }
    CLoggingIn& table = HTTPLoggingIn();
    if (!table.Check(challenge.c_str())) {
        ModuleLog(kLogHTTPScript, 2, "X-MG-LOGON: invalid challenge");
        OPENSSL_cleanse(digest.data(), digest.size());
        return out;
    }
    // A challenge serves one LOGON, whatever its outcome.
    table.Remove(challenge.c_str());
    CopyCut(s.userID, sizeof s.userID, user.c_str());
    CopyCut(s.loginKey, sizeof s.loginKey, challenge.c_str());
    CopyCut(s.digestResponse, sizeof s.digestResponse, digest.c_str());
    OPENSSL_cleanse(digest.data(), digest.size());
    s.keyConnection = nullptr;
    s.loginType = kTagLogonLoginType;
    // An address that used up its strikes tries no further passwords.
    ZPErr r = 0;
    if (s.peerAddress[0] && !IsTrustedIPAddr(s.peerAddress, -1) && IsTempBlocked(s.peerAddress, 0, false, -1)) r = 1053;
    else r = TagLogon(s);
    if (r) {
        if (IsAuthRefusal(r)) {
            if (r == 1035) r = 1003;
            CountRefusal(s);
            if (s.logLevel >= 1)
                HTTPLog(1, "X-MG-LOGON: Login to userID \"%s\" failed", LogEscapeText(s.userID).c_str());
        }
        SetErrorVariables(s, r);
        WipeLogonFields(s);
        return out;
    }
    const char* host = s.requestHost[0] ? s.requestHost : s.serverHostName[0] ? s.serverHostName : "localhost";
    HTTPSessionData* data =
        s.MakeSessionData(host, s.userID, s.password, s.loginKey, s.digestResponse, s.ticketText.c_str());
    WipeLogonFields(s);
    uint64_t key = 0;
    if (data && s.GetSessionKey(&key)) {
        snprintf(s.authCookie, sizeof s.authCookie, "%016llX", static_cast<unsigned long long>(key));
        snprintf(out, kTagResultSize, "%s", s.authCookie);
    }
    return out;
}

namespace {

// The login's times after LOGOFF: "Field1013" the server's clock, 1014 the login's duration, 1015
// the time it had left, 1016 its total connect time, from the login record noted before.
void SetLogoffFields(CICHTTP& s, const uint8_t* info, int32_t zone) {
    uint32_t clock = s.GetServerClock();
    if (zone == 0) zone = s.GetSysProfileNumber(7008);
    char date[128] = {};
    HTTPMakeDate(s, clock, date, sizeof date, uint32_t(zone), "%Y/%m/%d %H:%M:%S");
    s.templateVars.SetVar("Field1013", date);
    uint32_t duration = 0, remaining = 0, total = 0;
    if (info) {
        uint32_t used = ZPLoad32(info + 10);
        int32_t limit = int32_t(ZPLoad32(info + 14));
        duration = clock - ZPLoad32(info + 34);
        if (limit > 86400) remaining = 86400u - duration;
        else if (limit > 0) remaining = uint32_t(limit) - duration;
        total = used + duration;
    }
    s.templateVars.SetVar("Field1014", std::to_string(duration).c_str());
    s.templateVars.SetVar("Field1015", std::to_string(remaining).c_str());
    s.templateVars.SetVar("Field1016", std::to_string(total).c_str());
}

}  // namespace

const char* RunLogoffTag(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    OPENSSL_cleanse(s.digestResponse, sizeof s.digestResponse);
    if (const char* key = GetTagArg(s, record, cursor, nullptr)) CopyCut(s.authCookie, 64, key);
    ZPErr r = TagReadCredentials(s, true);
    if (r == 0) {
        uint8_t info[110] = {};
        const uint8_t* had = s.GetLoginInfo();
        if (had) memcpy(info, had, sizeof info);
        int32_t zone = s.GetSysProfileNumber(7007);
        // The request's own login is the one to end when the credentials found it.
        bool current = s.keyConnection && s.keyConnection == s.Connection() && s.IsLoggedIn();
        r = current ? 0 : TagLogon(s);
        if (r == 0) {
            r = s.Logout(1, -1);
            int32_t counter = 0;
            while (s.IsLoggedIn() && s.IdleBackoff(&counter, 5, 10, 50, 1) == 0) {
            }
            s.isUserLogin = 0;
            s.userLoggedIn = 0;
            s.authCookie[0] = 0;
            std::string cookie;
            if (SessionCookie(s, &cookie)) s.ExpireSessionCookie();
            SetLogoffFields(s, had ? info : nullptr, zone);
        }
    }
    return tagwords::Printed(s, "%d", int(r));
}
