// The login of a decoded request: the login step of the decoder (a user's own login or the public
// one through the connection pool, strikes and blocks for refused passwords) and the login
// completion that the state machine runs on the login's event (the session set up, the
// web-session record with its "mgisac" cookie, the URL brought into the login space). The
// credentials themselves are read by http_credentials.cpp.
#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "charset/digest.h"
#include "http/auth_modes.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/object_cache.h"
#include "http/request_timing.h"
#include "mime/immimein.h"
#include "mime/mime_util.h"
#include "tcpconn/net_defence.h"
#include "zp/zp_clock.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_numtext.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

constexpr int16_t kWebService = 14;   // the client kind of web logins
constexpr int32_t kBlockLogins = 6;   // the temporary block of refused logins

// The credentials that every request repeats: Basic, Digest and OAuth.
bool IsBrowserCredentialSource(int32_t source) { return source == 1 || source == 2 || source == 64; }

bool IsRefusal(ZPErr r) {
    switch (r) {
        case 1003: case 1013: case 1030: case 1035: case 1049: case 1053: case 1018: case 1111: return true;
        default: return false;
    }
}

// The connection ended under the request: nothing more is answered.
bool IsConnectionEnd(ZPErr r) { return r == kHTTPErrClosed || r == kHTTPErrTimeout || r == kHTTPErrStopping; }

int16_t Setting(int16_t form, int16_t field, int16_t def) {
    int16_t v = def;
    if (!GetCfgShort(nullptr, &v, form, field, 0)) v = def;
    return v;
}

void CopyField(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

}  // namespace


// ---- the login step ----

ZPErr CICHTTP::LoginStep(int32_t hasAuthHeader) {
    if (curOp == opDone) return 0;
    HTTPMarkRequestTime(*this, kMarkLoginStart);
    bool isPublic = !userID[0] && loginDigestKind != 11;
    bool ticketLogin = loginDigestKind == 11 && curOp != opLoginPage;
    if (ticketLogin) Note(curOp, curStep, "Logging in ticket user");
    else if (userID[0]) Note(curOp, curStep, ("Logging in user \"" + LogEscapeText(userID) + "\"").c_str());
    else Note(curOp, curStep, "Logging in public user");

    InetLoginInfo info;
    info.task = fTask;
    info.service = kWebService;
    info.isPublic = isPublic ? 1 : 0;
    info.charset = clientCodePage;
    // A first Digest login: the core server checks the browser's response against the challenge
    // that served as nonce, with the realm, the client nonce and "nc:cnonce:auth:H(A2)".
    std::string digestTail;
    if (!isPublic) {
        info.user = userID;
        info.password = password[0] ? password : nullptr;
        info.digest = digestResponse[0] ? digestResponse : nullptr;
        info.credential = ticketText.empty() ? nullptr : ticketText.c_str();
        info.previous = keyConnection;
        // A session found by its key: the key is the proof, the session's connection is taken.
        info.previousVerified = keyConnection ? 1 : 0;
        if (loginType == 2 && !keyConnection) {
            MD5 md5;
            CSHA1 sha1;
            CDigestor& h = digestSHA1 ? static_cast<CDigestor&>(sha1) : static_cast<CDigestor&>(md5);
            std::string a2 = std::string(methodName) + ":" + digestURI;
            h.Update(a2.data(), a2.size());
            char nc[9];
            snprintf(nc, sizeof nc, "%08x", unsigned(digestNC));
            digestTail = std::string(nc) + ":" + digestCNonce + ":auth:" + std::string(h.Final(), size_t(h.GetHexSize()));
            info.connectKind = loginDigestKind;
            info.challenge = loginKey;
            info.response = digestResponse;
            info.digest = nullptr;
            info.password = nullptr;
            info.loginTexts[0] = authRealm;
            info.loginTexts[1] = digestCNonce;
            info.loginTexts[2] = digestTail.c_str();
            const HTTPHeaderPair* host = reqHeaders.Find("host");
            if ((digestFlags & 1) && host) info.loginTexts[3] = host->GetValue();
        }
    } else {
        HTTPSessionKeys* keys = HTTPGetSessionKeys();
        info.previous = keys ? keys->PublicConnection() : nullptr;
    }
    snprintf(fLoginAddress, sizeof fLoginAddress, "%s", peerAddress);

    // A ticket is good for one login: when the pool already holds the login that this ticket
    // made, the request presents it a second time and is refused (without a strike: the
    // ticket, not a password, failed).
    if (ticketLogin) {
        // The ticket itself was presented (no session key found the login).
        if (!keyConnection && CoreConnectionExists(&info)) {
            // Spent or not, a ticket is a credential: the log does not carry it.
            HTTPLog(1, "Login with a ticket failed, ticket already used");
            RefusedLogin(1003, hasAuthHeader);
            return 1003;
        }
    }

    ZPErr result = 0;
    if (!CoreUsesConnection(&info)) {
        // An address that used up its strikes is turned away when it connects; on a connection
        // it opened before, it may not try further credentials either (kept-alive connections
        // would otherwise carry on guessing passwords through the block).
        if (!isPublic && !info.previousVerified && !IsTrustedIPAddr(peerAddress, -1) &&
            IsTempBlocked(peerAddress, 0, false, -1)) {
            HTTPLog(1, "Login to userID \"%s\" refused: the address %s is blocked", LogEscapeText(userID).c_str(),
                    LogEscapeText(peerAddress).c_str());
            isUserLogin = 0;
            keepAlive = 0;
            HTTPSendResponse(403, kMsgRequestFailed, nullptr, 1053, nullptr, true);
            return 1053;
        }
        int16_t strikes = Setting(80, 2900, 50);
        // Another login than the one the session holds: that one is let go.
        if (CoreLoggedIn()) CoreLogout(1, 0);
        isUserLogin = isPublic ? 0 : 1;
        if (!isPublic) {
            fDefaultIdleSeconds = 300;
            fContainerCloseDelay = 90;
            fItemCloseDelay = 5;
        } else {
            fDefaultIdleSeconds = 20;
            fContainerCloseDelay = 5;
            fItemCloseDelay = 5;
        }
        loginMicros = ZPMicroseconds();
        loginRuns++;
        result = CoreLogin(&info);
        if (!stream) {
            HTTPLog(0, "HTTP object damaged, aborting.");
            return result;
        }
        if (result && IsConnectionEnd(result)) return result;
        if (result && IsRefusal(result) && !isPublic) {
            if (result == 1035) result = 1003;
            bool clear = password[0] && !digestResponse[0] && loginDigestKind == 0 && loginType != 2;
            bool repeated = (result == 1003 || result == 1053) && clear &&
                            !refusedPasswords.NewClearFailure(userID, password);
            if (repeated) {
                HTTPLog(0, "Login to userID \"%s\" from %s failed again with the same password (not counted)",
                        LogEscapeText(userID).c_str(), LogEscapeText(peerAddress).c_str());
            } else if ((result == 1003 || result == 1053) && strikes != 0) {
                IncrementAuthAttempts(fTask.value, userID);
                int32_t left = RegisterStrikeText(peerAddress, userID);
                if (left == 0) {
                    SendEventRecord(nullptr, peerAddress, nullptr, "StrikeOut", nullptr);
                } else if (result == 1053) {
                    AddTempBlock(peerAddress, kBlockLogins, 60);
                    SendEventRecord(nullptr, peerAddress, nullptr, "StrikeOut", nullptr);
                }
            }
            if (!repeated)
                HTTPLog(0, "Login to userID \"%s\" from %s failed", LogEscapeText(userID).c_str(),
                        LogEscapeText(peerAddress).c_str());
            RefusedLogin(result, hasAuthHeader);
        } else if (result && !isPublic) {
            HTTPLog(1, "Login to userID \"%s\" failed with: %d", LogEscapeText(userID).c_str(), int(result));
            // The core server away is no fault of this server's: the client may try again later.
            HTTPSendResponse(InetCoreUnavailable(result) ? 503 : 500, kMsgRequestFailed, nullptr, result, nullptr, true);
        } else if (result) {
            if (HTTPPublicChannelState() == kHTTPStateOn) {
                HTTPLog(0, "Fatal HTTP Error: Unable to open public HTTP channel (reason=%d)", int(result));
                if (HTTPSessionKeys* keys = HTTPGetSessionKeys()) keys->ForgetPublicConnection();
            }
            HTTPSetPublicChannelState(kHTTPStateError);
            HTTPSendResponse(InetCoreUnavailable(result) ? 503 : 500, kMsgServerNotReady, nullptr, result, nullptr, true);
        }
        // A login that failed before the state machine ran leaves its event behind.
        if (result && !CoreLoggedIn()) {
            while (CoreEvent().code != kInetNoEvent) {
            }
        }
    }
    return result;
}

void CICHTTP::RefusedLogin(ZPErr result, int32_t hasAuthHeader) {
    uint32_t modes = settings.allowedAuthModes;
    if (!hasAuthHeader && (modes & kAuthFormAll)) {
        // The login page, with the reason of the refusal.
        templateVars.SetVar("SRVR_ERR_MGPCODE", std::to_string(result).c_str());
        char reason[256] = {};
        GetResString(100, int32_t(result) - 1000, reason, sizeof reason, GetResCharset(), "");
        templateVars.SetVar("SRVR_ERR_MGPREASON", reason);
        statusCode = 200;
        OPENSSL_cleanse(password, sizeof password);
        userID[0] = 0;
        loginDigestKind = 0;
        isUserLogin = 0;
        curOp = opLoginPage;
        SendLoginPage();
        return;
    }
    isUserLogin = 0;
    if (modes & kAuthBrowserAll) HTTPSendResponse(401, kMsgLoginRequired, nullptr, result, nullptr, true);
    else HTTPSendResponse(403, kMsgRequestFailed, nullptr, 1053, nullptr, true);
}

void CICHTTP::SendLoginPage() {
    // The site's login form (template 138) where forms are allowed; else the browser's own
    // login where that is allowed, else a refusal.
    constexpr int32_t kLoginTemplate = 138;
    HTTPTemplates* templates = (settings.allowedAuthModes & kAuthFormAll) ? HTTPGetTemplates() : nullptr;
    const void* page = templates ? templates->LoadByID(*this, kLoginTemplate, HTTPTagTable::kFormMessage) : nullptr;
    if (!page) {
        if (logLevel >= 5) HTTPLog(5, "Login page requested, no login form to send");
        if (settings.allowedAuthModes & kAuthBrowserAll) HTTPSendResponse(401, kMsgNoPage, nullptr, 1010, nullptr, true);
        else HTTPSendResponse(403, kMsgRequestFailed, nullptr, 1053, nullptr, true);
        curOp = opDone;
        return;
    }
    Note(curOp, curStep, "Sending login form");
    if (!logTemplates) loginFormMark = 1;
    // The page to go to after the login, and the arguments it had.
    std::string resource = "/Login/";
    if (pURLParser) {
        CURLParser& u = *pURLParser;
        const char* first = u.Segment(0) ? u.Segment(0) : "";
        const char* last = u.LastSegment() ? u.LastSegment() : "";
        std::string path = u.SegmentCount() ? u.Range(0, u.SegmentCount() - 1) : std::string();
        if (!path.empty() && path[0] != '/') path = "/" + path;
        if (strcasecmp(last, "__Logout") == 0 || (settings.urlSpaceVersion == 1 && strcasecmp(last, "Logout") == 0)) {
            resource = "/Login/";
        } else if (origHTTPPath[0]) {
            resource = origHTTPPath;
        } else if (strncasecmp(first, "Login", 5) != 0 && strcasecmp(first, "__Directory") != 0 &&
                   strcasecmp(first, "__WhosOnline") != 0 && strcasecmp(first, "__ListSubscribers") != 0 &&
                   first[0] != '~' && u.SegmentCount()) {
            resource = "/__WWW" + path;
        } else if (!path.empty()) {
            resource = path;
        }
    }
    templateVars.SetVar("SRVR_ERR_RESOURCE", resource.c_str());
    templateVars.SetVar("SRVR_ERR_RESOURCE_ARGS", pURLParser && pURLParser->Query() ? pURLParser->Query() : "");
    if (!templateVars.FindVar("SRVR_ERR_MGPCODE")) templateVars.SetVar("SRVR_ERR_MGPCODE", "0");
    // A client that asks for HTML (a browser) gets the form as the page (200). Any other client,
    // where the browser's own login is allowed, gets it with the challenges of a 401: clients that
    // log in only when challenged (Digest, WebDAV, programs) still can, and a refusal stays one.
    if (!statusCode || statusCode == 200) {
        const HTTPHeaderPair* accept = reqHeaders.Find("accept");
        bool wantsPage = accept && accept->GetValue() && strcasestr(accept->GetValue(), "text/html");
        statusCode = !wantsPage && (settings.allowedAuthModes & kAuthBrowserAll) ? 401 : 200;
    }
    // A stale session cookie goes. A post that brought none leaves the browser's alone: it is
    // another site's form, which the browser sends without the cookie, and its answer would
    // otherwise end the session the browser holds.
    if ((settings.allowedAuthModes & kAuthSessionKeyCookie) && (authCookie[0] || strcmp(methodName, "POST") != 0)) {
        CopyField(setCookieName, sizeof setCookieName, "mgisac");
        snprintf(setCookieValue, sizeof setCookieValue, "00000000; path=/");
    }
    ZPErr r = templates->RunPage(*this, page, 0, nullptr);
    if (r && logLevel >= 2) HTTPLog(2, "Login page ended with %d", int(r));
    FlushOutput();
    templates->Release(*this, page);
    responseState = 2;
    curOp = opDone;
}

// ---- the login completion ----

namespace {

// The request's path brought below the session's login prefix ("/Login", the client id and the
// key as the login asks), with statusCode 301 or 302 where the client is to be sent there.
void IntoLoginSpace(CICHTTP& s, uint32_t modes) {
    CURLParser& u = *s.pURLParser;
    std::string prefix = s.MakeLoginPathPrefix(false);
    std::string bare = prefix.substr(1);
    const char* first = u.Segment(0) ? u.Segment(0) : "";
    if (u.LoginPath()) {
        if (s.clientIDInPath && int32_t(u.LoginClientID()) != s.GetUserCID()) {
            u.SetSegment(0, bare.c_str());
            s.statusCode = 302;
        }
        first = u.Segment(0) ? u.Segment(0) : "";
        if (IsBrowserCredentialSource(s.loginType)) {
            // The browser repeats its credentials: "Login" alone serves. WebDAV clients and
            // requests with a body unread are not sent round for the letter case.
            const HTTPHeaderPair* ua = s.reqHeaders.Find("user-agent");
            const char* agent = ua ? ua->GetValue() : "";
            const HTTPHeaderPair* te = s.reqHeaders.Find("transfer-encoding");
            const HTTPHeaderPair* cl = s.reqHeaders.Find("content-length");
            bool body = !s.bodyReceived && ((te && strcasestr(te->GetValue(), "chunked")) ||
                                          (cl && atoll(cl->GetValue()) > 0));
            bool relaxed = s.digestFlags != 0 || strstr(agent, "Microsoft-WebDAV-MiniRedir") ||
                           strstr(agent, "Microsoft Office Existence Discovery") || body;
            if (relaxed ? strcasecmp(first, "Login") != 0 : strcmp(first, "Login") != 0) {
                u.SetSegment(0, "Login");
                s.statusCode = u.SegmentCount() == 1 ? 302 : 301;
            }
        } else if (s.loginType == 32 || strcasecmp(first, "Login") != 0) {
            if (strcmp(first, bare.c_str()) != 0) {
                u.SetSegment(0, bare.c_str());
                s.statusCode = 302;
            }
        } else if (!s.authCookie[0] || !(modes & kAuthSessionKeyCookie)) {
            if (strcmp(first, bare.c_str()) != 0) {
                u.SetSegment(0, bare.c_str());
                s.statusCode = 302;
            }
        }
        if (u.SegmentCount() == 1 && !u.TrailingSlash() && s.curOp != opContainerSearch) {
            u.SetTrailingSlash(1);
            // With the redirect setting off the folder is served as if the slash were there.
            if (!s.settings.noTrailingSlashRedirect) s.statusCode = (modes & kAuthFormAll) ? 302 : 301;
        }
    } else {
        bool known = !first[0] || strcasecmp(first, "__WWW") == 0 || strcasecmp(first, s.settings.templatesFolder) == 0 ||
                     strcasecmp(first, "Images") == 0 || strcasecmp(first, "__User-Home") == 0 ||
                     strcasecmp(first, "__Directory") == 0 || strcasecmp(first, "__WhosOnline") == 0 ||
                     first[0] == '~';
        if (!known && s.settings.urlSpaceVersion == 1)
            known = strcasecmp(first, "User-Home") == 0 || strcasecmp(first, "Directory") == 0 ||
                    strcasecmp(first, "Who'sOnline") == 0 || strcasecmp(first, "WhosOnline") == 0;
        if (first[0] && !known) u.InsertSegment(0, "__WWW");
        u.InsertSegment(0, bare.c_str());
        s.statusCode = 302;
    }
    const char* whole = u.Range(0, 9999);
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", whole && *whole ? whole : "/");
    s.BuildRequestURL(nullptr);
    if (s.statusCode != 301 && s.statusCode != 302 && s.pURLArgs) {
        std::string full = s.fullHTTPPath;
        for (int32_t i = 0; i < s.pURLArgs->Count(); i++) {
            const URLArg* a = s.pURLArgs->Nth(i);
            if (!a || !a->name) continue;
            full += i ? '&' : '?';
            full += a->name;
            if (a->value) full += std::string("=") + a->value;
        }
        CopyField(s.fullHTTPPath, sizeof s.fullHTTPPath, full.c_str());
    }
}

}  // namespace

bool CICHTTP::CompleteLogin(bool newConnection) {
    HTTPMarkRequestTime(*this, kMarkLoginEnd);
    uint32_t modes = settings.allowedAuthModes;
    // A cached item the request began to fill before the login is given up: what the login's
    // user sees is not cached for anonymous requests.
    if (pCacheItem) {
        HTTPLog(1, "Login Removing %04x from cache%s", unsigned(std::hash<std::string>{}(pCacheItem->name) & 0xFFFF),
                pCacheItem->IsFilling() ? " (fill)" : "");
        if (pCacheItem->IsFilling()) {
            pCacheItem->fillingTask = 0;
            HTTPObjectCache::FlushItem(pCacheItem);
        }
        pCacheItem = nullptr;
    }
    if (isUserLogin) {
        if (fTask.value) ClearAuthStatus(fTask.value, userID);
        ClearStrikes(peerAddress, userID);
    } else {
        if (HTTPPublicChannelState() != kHTTPStateOn) HTTPSetPublicChannelState(kHTTPStateOn);
        if (curOp != opLoginPage && fTask.value) SetAuthStatus(fTask.value, 1);
    }
    if (userID[0]) {
        HTTPLog(1, "User \"%s\" logged in to Rivorovovu server", LogEscapeText(userID).c_str());
        userLoggedIn = 1;
    } else if (loginDigestKind == 11) {
        const uint8_t* name = GetSysProfileString(7012);
        ticketUserName[0] = 0;
        if (name && name[0]) snprintf(ticketUserName, sizeof ticketUserName, "%.*s", int(name[0]), name + 1);
        // The ticket is a credential: the log names the user it belongs to, never the ticket.
        if (ticketUserName[0])
            HTTPLog(1, "User \"%s\" logged in to Rivorovovu server by ticket", LogEscapeText(ticketUserName).c_str());
        else HTTPLog(1, "Ticket user logged in to Rivorovovu server");
        userLoggedIn = 1;
    } else {
        HTTPLog(1, "HTTP user logged in to Rivorovovu server");
        HTTPSessionKeys* keys = HTTPGetSessionKeys();
        CICMGConnObject* pub = keys ? keys->PublicConnection() : nullptr;
        if (newConnection) {
            if (keys) keys->SetPublicConnection(*this);
        } else if (pub && pub != Connection() && !InetClientConnUnusable(pub) && !pub->fFlaggedForDisconnect) {
            HTTPLog(1, "Mismatched public connection? %p(%d)/%p", static_cast<void*>(pub), int(pub->fFlaggedForDisconnect),
                    static_cast<void*>(Connection()));
        }
    }
    SetupSession();
    ProcessPaneArguments(true);
    if (HTTPRequestRules* rules = HTTPGetRequestRules()) rules->ApplyHeaderMatchRules(*this, false);
    modes = settings.allowedAuthModes;

    if (curOp == opLoginPage) {
        SendLoginPage();
        return false;
    }
    if (!userLoggedIn) return true;

    // Administrators: over HTTPS only, or never, as the configuration says.
    if (IsAdminLogin()) {
        int16_t rule = Setting(84, 2018, 1);
        if (rule == 2 || (rule == 1 && !isSecure)) {
            HTTPLog(1, "Refused administrator login");
            isUserLogin = 0;
            HTTPSendResponse(403, rule == 1 ? kMsgSecureLoginOnly : kMsgLoginNotAllowed, nullptr, 0, nullptr, true);
            CoreLogout(1, -1);
            return false;
        }
    }
    // A login path that names another client than the user's.
    if (pURLParser && pURLParser->LoginClientID() && curOp != opLogout &&
        int32_t(pURLParser->LoginClientID()) != GetUserCID()) {
        HTTPLog(1, "Login error: multiple CIDs with matching auth credentials, aborting session");
        isUserLogin = 0;
        HTTPSendResponse(401, kMsgLoginRequired, nullptr, 0, nullptr, true);
        CoreLogout(1, -1);
        return false;
    }
    // The client login type the site's rules name is kept in the user's profile for the life
    // of the login.
    if (newConnection && settings.clientLoginType >= 0) {
        int16_t type = settings.clientLoginType;
        ZPErr r = CoreSetFormField(-3, 7027, -1, 7, &type, sizeof type);
        if (r) HTTPLog(2, "Unable to store the client login type %d: %d", int(type), int(r));
    }
    if (newConnection && pURLArgs) {
        const char* orig = pURLArgs->GetValue("origurl");
        if (orig && orig[0] == '/' && pURLParser) {
            pURLParser->IURLParser(orig);
            if (pURLParser->SegmentCount() > 1 || !pURLParser->LoginPath()) vkeyState = -1;
            statusCode = 302;
        }
    }
    HTTPSessionKeys* keys = HTTPGetSessionKeys();
    if (!keys || !keys->RecordLogin(*this, requestHost[0]      ? requestHost
                                           : serverHostName[0] ? serverHostName
                                                               : "localhost")) {
        HTTPLog(1, "Login to userID \"%s\" failed, out of memory", LogEscapeText(userID).c_str());
        HTTPSendResponse(500, kMsgRequestFailed, nullptr, 1002, nullptr, true);
        curOp = opDone;
        return false;
    }

    // The session cookie: given to a client that keeps cookies, renewed when its key changed.
    uint64_t key = 0;
    char keyText[24] = {};
    if (GetSessionKey(&key)) snprintf(keyText, sizeof keyText, "%08X%08X", unsigned(key >> 32), unsigned(key));
    std::string cookiePath = clientIDInPath ? MakeLoginPathPrefix(false) : std::string("/");
    if (reqHeaders.Find("cookie") && (modes & kAuthSessionKeyCookie)) {
        if (!IsBrowserCredentialSource(loginType)) loginType = 8;
        if (keyText[0] && strcmp(keyText, authCookie) != 0) {
            CopyField(authCookie, sizeof authCookie, keyText);
            CopyField(setCookieName, sizeof setCookieName, "mgisac");
            snprintf(setCookieValue, sizeof setCookieValue, "%s; path=%s", keyText, cookiePath.c_str());
        }
    } else if (loginType == 16) {
        if ((modes & kAuthSessionKeyCookie) && keyText[0]) {
            CopyField(setCookieName, sizeof setCookieName, "mgisac");
            snprintf(setCookieValue, sizeof setCookieValue, "%s; path=%s", keyText, cookiePath.c_str());
        }
        if (modes & kAuthSessionKeyURLHash) loginType = 4;
    }
    if (loginType == 4 && !(modes & kAuthSessionKeyURLHash)) {
        isUserLogin = 0;
        HTTPSendResponse(403, kMsgKeyInURLNotAllowed, nullptr, 0, nullptr, true);
        CoreLogout(1, -1);
        return false;
    }
    if (!IsBrowserCredentialSource(loginType)) settings.allowedAuthModes &= ~kAuthBrowserAll;

    // The URL of the session: below its login prefix (the OAuth login goes on to the client's
    // callback instead).
    if (pURLParser && curOp != opOAuth) IntoLoginSpace(*this, modes);

    if (statusCode == 301 || statusCode == 302) {
        HTTPSendHeaders(HTTPHead(statusCode));
        FlushOutput();
        responseState = 2;
        curOp = opDone;
        return false;
    }
    Note(curOp, curStep, "Logged in, processing request");
    return true;
}

namespace {
std::string gCoreServerName;  // from the first login's profile
}  // namespace

const std::string& HTTPCoreServerName() { return gCoreServerName; }
void HTTPSetCoreServerName(const std::string& name) { gCoreServerName = name.substr(0, 255); }

void CICHTTP::SetupSession() {
    WaitForPrefsFill(5000);
    // The user's full name: first name, the middle name's initials each with a dot, last name.
    fullName[0] = 0;
    std::string name;
    auto text = [&](int16_t field) {
        const uint8_t* t = GetSysProfileString(field);
        return t && t[0] ? std::string(reinterpret_cast<const char*>(t + 1), t[0]) : std::string();
    };
    std::string first = text(7001), middle = text(7002), last = text(7003);
    if (!first.empty()) name = first + " ";
    bool initials = false;
    for (char c : middle) {
        name += c;
        name += '.';
        initials = true;
    }
    if (initials) name += ' ';
    name += last;
    snprintf(fullName, sizeof fullName, "%s", name.c_str());
    HTTPLog(5, "fullName is '%s'", LogEscapeText(fullName).c_str());
    // The core server's name, once for the module.
    if (gCoreServerName.empty()) gCoreServerName = text(7004).substr(0, 255);
    // The resource packages the core server gives this login, in its order.
    for (const CInetClient::ResourcePackage& p : CoreResourcePackages()) {
        ZPErr r = ActivateResource(p.name, p.version);
        if (r)
            HTTPLog(2, "Unable to activate session resource %s (Version %X), reason %d", LogEscapeText(p.name).c_str(),
                    unsigned(p.version), int(r));
    }
}

ZPErr CICHTTP::ConnectPooledAndWait(InetLoginInfo* info) {
    ZPErr r = CoreConnectPooled(info);
    if (!stream) r = r ? r : 1002;
    while (r == 0) {
        const int status = stream->Status();
        if (status == 2) r = 7101;
        else if (status == 3) r = 7103;
        else r = CoreLoginIdle();
        InetEvent e;
        e.code = kInetNoEvent;
        if (r == 0) {
            e = CoreEvent();
            r = e.result;
        }
        if (e.code != kInetNoEvent) HTTPLog(4, "Pooled login: event %d, result %d", int(e.code), int(r));
        if (r || e.code == 1) break;
        if (e.code == 2) {
            r = 1010;
            break;
        }
    }
    if (r && Connection()) CoreLogout(1, -1);
    return r;
}

ZPErr CICHTTP::ActivateResource(const char* name, uint32_t version) {
    if (!name || !*name || !version) return 7001;
    std::string shown = LogEscapeText(name);
    if (resources.FindRegistryName(name) == version) {
        HTTPLog(7, "ActivateResource: Resource \"%s\" (Version %X) already active.", shown.c_str(), unsigned(version));
        return 0;
    }
    char cacheName[2048];
    snprintf(cacheName, sizeof cacheName, "|OverrideResources|%s#%08X", name, unsigned(version));
    ZPErr err = 0;
    HTTPObjCacheItem* item = HTTPObjectCache::Find(cacheName, &err, nullptr, fTask.value);
    if (!item) {
        if (!err) err = 1081;
        HTTPLog(1, "Error %d attempting to load cached override resource \"%s\" (Version %X)", int(err), shown.c_str(),
                unsigned(version));
        return err;
    }
    HTTPLog(5, "ActivateResource: Resource \"%s\" (Version %X) found in cache, activating...", shown.c_str(),
            unsigned(version));
    uint64_t size = 0;
    const uint8_t* data = HTTPObjectCache::Lock(item, &size);
    if (!data) {
        HTTPObjectCache::FlushItem(item);
        return 1002;
    }
    ZPErr r = resources.ActivateOverride(name, version, data, size);
    if (r == 7101 || r == 7103 || r == 1027) {
        HTTPLog(1, "Connection error while loading override resource \"%s\" (Ver %X) (%d)", shown.c_str(),
                unsigned(version), int(r));
    } else if (r) {
        item->flush = true;
        if (isUserLogin)
            HTTPLog(0, "Cached override resource \"%s\" (Ver %X) for user \"%s\", path \"/Login%s\" is corrupt (%d)",
                    shown.c_str(), unsigned(version), LogEscapeText(userID).c_str(), LogEscapeText(curHTTPPath).c_str(),
                    int(r));
        else
            HTTPLog(0, "Cached override resource \"%s\" (Ver %X) for public site path \"%s\" is corrupt (%d)",
                    shown.c_str(), unsigned(version), LogEscapeText(fullHTTPPath).c_str(), int(r));
    }
    HTTPObjectCache::UnLock(item);
    return r;
}
