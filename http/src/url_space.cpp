// Whether a request path lies in the public or the login space of its site: redirects into the
// login space or to the site's secure twin where the site's modes ask for it, refusals, and the
// credential readers for paths in the login space.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http/auth_modes.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "zp/zp_string.h"

namespace {

HTTPCredentialReaders* gReaders = nullptr;

bool SpaceIs(const char* segment, const char* name) { return segment && strcasecmp(segment, name) == 0; }

// The folders every site serves without a login.
bool IsResourceFolder(const char* s, bool legacy, bool withImages) {
    return SpaceIs(s, "icons") || SpaceIs(s, "pictures") || SpaceIs(s, "sounds") || SpaceIs(s, ".templates") || SpaceIs(s, "plugins") ||
           (withImages && (SpaceIs(s, "images") || SpaceIs(s, "__Color") || SpaceIs(s, "__Gradient"))) ||
           (legacy && SpaceIs(s, "java")) || SpaceIs(s, "cgi-bin") || SpaceIs(s, "cgi-win");
}

}  // namespace

void HTTPSetCredentialReaders(HTTPCredentialReaders* readers) { gReaders = readers; }
HTTPCredentialReaders* HTTPGetCredentialReaders() { return gReaders; }

bool CICHTTP::GetSiteSchemeURL(char* out, size_t size, int32_t* loginMode, int32_t* publishMode, uint16_t* port,
                               bool wantSecure, bool* secure) {
    char base[sizeof fullHTTPPath];
    if (wantSecure == (isSecure != 0)) {
        MakeSiteBaseURL(base, sizeof base);
        if (out && size) snprintf(out, size, "%s", base);
        if (loginMode) *loginMode = siteLoginMode;
        if (publishMode) *publishMode = sitePublishMode;
        if (port) *port = localPort;
        if (secure) *secure = isSecure != 0;
        return true;
    }
    if (loginMode) *loginMode = 1;
    if (publishMode) *publishMode = 1;
    if (port) *port = 0;
    if (secure) *secure = false;
    MakeSiteBaseURL(base, sizeof base);
    const char* slashes = strstr(base, "//");
    std::string host = slashes ? slashes + 2 : base;
    // The row's names carry no port.
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
    int filter = wantSecure ? 1 : -1;
    const HTTPSLEntry* row = HTTPDomainMap().Find(host.c_str(), localAddress, 0, filter);
    if (!row) row = HTTPSiteMap().Find(host.c_str(), localAddress, 0, filter);
    if (!row) return false;
    bool rowSecure = row->kind == 1;
    std::string url = std::string(rowSecure ? "https://" : "http://") + row->hostName;
    if (row->port != (rowSecure ? 443 : 80)) url += ":" + std::to_string(row->port);
    if (out && size) snprintf(out, size, "%s", url.c_str());
    if (loginMode) *loginMode = row->accessMode;
    if (publishMode) *publishMode = row->accessMode2;
    if (port) *port = row->port;
    if (secure) *secure = rowSecure;
    return true;
}

const char* CURLParser::ExtPath(const CICHTTP* session, int32_t first, int32_t last) {
    return ExtPath(session && session->isUserLogin, session ? session->settings.urlSpaceVersion : 0, first, last);
}

void CICHTTP::PathFromParser() {
    const char* path = pURLParser->Range(0, pURLParser->SegmentCount());
    snprintf(curHTTPPath, sizeof curHTTPPath, "%s", path && *path ? path : "/");
}

void CICHTTP::URLSpaceRedirect(const char* base) {
    PathFromParser();
    BuildRequestURL(base);
    statusCode = 301;
    HTTPSendHeaders(HTTPHead(301));
    SndData(nullptr, 0);
    curOp = opDone;
}

namespace {

// The credentials of a request in the login space, from the first source that applies; a request
// without usable ones is sent to the login page or answered (401, 403 or 404 by the site's modes).
void ReadLoginCredentials(CICHTTP& s, uint32_t modes, int32_t hasAuthCookie, int32_t hasKeyHash, int32_t hasURLCredentials,
                          int32_t hasAuthHeader) {
    ZPErr failed = kHTTPNoCredentials;
    if (hasAuthHeader && (modes & kAuthBrowserAll)) {
        failed = gReaders ? gReaders->AuthHeader(s) : kHTTPNoCredentials;
    } else if (hasURLCredentials && (modes & kAuthURLParamAll)) {
        failed = gReaders ? gReaders->URLArguments(s) : kHTTPNoCredentials;
    } else if (hasAuthCookie && (modes & kAuthSessionKeyCookie) &&
               ((failed = gReaders ? gReaders->AuthCookie(s) : kHTTPNoCredentials) == 0 || s.curOp != opLogin)) {
        // A live session's cookie. A cookie that finds none (its session ended, the gateway
        // restarted) is no answer to the login form, whose fields are read below.
    } else if (hasKeyHash && (modes & kAuthSessionKeyURLHash)) {
        failed = gReaders ? gReaders->LoginKeyHash(s) : kHTTPNoCredentials;
    } else if (gReaders && (modes & kAuthSessionKeyURLHash) && gReaders->Referrer(s) == 0) {
        return;  // redirected below the session's key
    } else if (gReaders && (modes & kAuthBrowserOAuth) && s.curOp != opLogin && strcmp(s.methodName, "POST") == 0 &&
               (failed = gReaders->OAuthForm(s)) != kHTTPNoCredentials) {
        // A form POST signed with OAuth in its body: that decides.
        if (s.curOp == opDone) return;
    } else if (s.curOp == opLogin) {
        // The login form's fields; a form that cannot be read is a bad request.
        failed = gReaders ? gReaders->LoginForm(s) : 0;
        if (failed == 1007) {
            s.HTTPSendResponse(400, kMsgRequestFailed, nullptr, 1007, nullptr, true);
            return;
        }
        if (failed) {
            s.curOp = opLoginPage;
            return;
        }
    }
    if (!failed || s.curOp == opLogin || s.curOp == opDone) return;
    if (modes & kAuthFormAll) {
        s.curOp = opLoginPage;
        return;
    }
    if (modes & kAuthBrowserAll) s.HTTPSendResponse(kReplyLoginRequired);
    else if (modes & (kAuthBrowserAll | kAuthURLParamAll | kAuthFormAll)) s.HTTPSendResponse(403, kMsgForbidden, nullptr, kHTTPNoCredentials, nullptr, true);
    else s.HTTPSendResponse(kReplyNotFound);
}

}  // namespace

void CICHTTP::CheckURLSpace(int32_t loginRequired, int32_t hasAuthCookie, int32_t hasKeyHash,
                            int32_t hasURLCredentials, int32_t hasAuthHeader) {
    uint32_t modes = settings.allowedAuthModes;
    if (logLevel >= 7)
        HTTPLog(7, "Check request URL space, allowedAuthModes=%04x, flags=%02x", unsigned(modes),
                unsigned((loginRequired ? 1 : 0) + (hasAuthCookie ? 1 : 0) + (hasKeyHash ? 2 : 0) +
                         (hasURLCredentials ? 4 : 0) + (hasAuthHeader ? 8 : 0)));
    if (!pURLParser) return;
    // The realm of the site's challenges: its host name, the same on every request, since a
    // Digest response is made over it.
    if (!authRealm[0])
        ZPStrNCopy(authRealm, requestHost[0] ? requestHost : serverHostName, sizeof authRealm - 1);
    CURLParser& u = *pURLParser;
    bool legacy = settings.urlSpaceVersion == 1;
    // The secure twin of a plain connection.
    int32_t twinLogin = 1, twinPublish = 1;
    char twin[sizeof fullHTTPPath] = {};
    if (!isSecure && !connTLSMode &&
        !GetSiteSchemeURL(twin, sizeof twin, &twinLogin, &twinPublish, nullptr, true, nullptr)) {
        twinLogin = twinPublish = 1;
        twin[0] = 0;
    }

    if (u.LoginPath()) {
        enum { none, toTwin, notFound, upgrade } outcome = none;
        const char* S = u.Segment(1);
        if (connTLSMode == 4 && !isSecure) {
            outcome = upgrade;
        } else if (S && strcmp(S, "~") == 0) {
            outcome = notFound;
        } else if ((S && S[0] == '~') || SpaceIs(S, "__User-Home") || (legacy && SpaceIs(S, "User-Home"))) {
            if (twinLogin != 1 && twinPublish != 1) outcome = toTwin;
            else if (siteLoginMode == 1 || sitePublishMode == 1) outcome = notFound;
        } else if (SpaceIs(S, "__WWW")) {
            const char* T = u.Segment(2);
            if (T && strcmp(T, "~") == 0) {
                outcome = notFound;
            } else if (T && T[0] == '~') {
                if (twinLogin != 1 && twinPublish != 1) {
                    u.RemoveSegment(1);
                    outcome = toTwin;
                } else if (siteLoginMode == 1 || sitePublishMode == 1) {
                    outcome = notFound;
                } else {
                    u.RemoveSegment(1);
                    URLSpaceRedirect(nullptr);
                    return;
                }
            } else if (SiteAllowsPrivateSiteLogin(twinLogin)) {
                outcome = toTwin;
            } else if (!SiteAllowsPrivateSiteLogin(siteLoginMode)) {
                outcome = notFound;
            }
        } else if (IsResourceFolder(S, legacy, false)) {
            if (twinLogin != 1) outcome = toTwin;
            else if (siteLoginMode == 1) outcome = notFound;
        } else if (SpaceIs(S, "__Logout") || (legacy && SpaceIs(S, "Logout"))) {
            outcome = none;
        } else if (SiteAllowsDesktopLogin(twinLogin)) {
            outcome = toTwin;
        } else if ((S && *S) || SiteAllowsDesktopLogin(siteLoginMode)) {
            if (!SiteAllowsDesktopLogin(siteLoginMode)) outcome = notFound;
        } else if (curOp != opLogin) {
            if (SiteAllowsPrivateSiteLogin(twinLogin)) {
                u.InsertSegment(1, "__WWW");
                outcome = toTwin;
            } else if (SiteAllowsPrivateSiteLogin(siteLoginMode)) {
                u.InsertSegment(1, "__WWW");
                URLSpaceRedirect(nullptr);
                return;
            } else {
                outcome = notFound;
            }
        }
        if (outcome == toTwin) {
            URLSpaceRedirect(twin);
            return;
        }
        if (outcome == upgrade) {
            HTTPSendResponse(kReplyTLSRequired);
            return;
        }
        if (outcome == notFound) {
            HTTPSendResponse(kReplyNoSite);
            return;
        }
        ReadLoginCredentials(*this, modes, hasAuthCookie, hasKeyHash, hasURLCredentials, hasAuthHeader);
        return;
    }

    // Outside the login space.
    enum { none, loginTwin, loginHere, notFound } outcome = none;
    const char* S = u.Segment(0);
    auto privateSpace = [&]() {
        if (SiteAllowsPrivateSiteLogin(twinLogin)) {
            u.InsertSegment(0, "__WWW");
            return loginTwin;
        }
        if (SiteAllowsPrivateSiteLogin(siteLoginMode)) {
            u.InsertSegment(0, "__WWW");
            return loginHere;
        }
        return notFound;
    };
    if (S && strcmp(S, "~") == 0) {
        outcome = notFound;
    } else if ((S && S[0] == '~') || SpaceIs(S, "__User-Home") || (legacy && SpaceIs(S, "User-Home"))) {
        if (sitePublishMode == 2) {
            if (twinLogin != 1 && twinPublish != 1) outcome = loginTwin;
            else if (siteLoginMode != 1) outcome = loginHere;
        } else if (sitePublishMode == 1) {
            outcome = notFound;
        }
    } else if (curOp == opOptions && u.SegmentCount() == 0 && (modes & kAuthBrowserAll)) {
        if (!SiteAllowsAnonymousAccess(siteLoginMode) && (!gReaders || gReaders->AuthHeader(*this) != 0) &&
            curOp != opDone) {
            HTTPSendResponse(kReplyLoginRequired);
            return;
        }
    } else if ((curOp == opDirectory || curOp == opWhosOnline) && loginRequired) {
        if (SiteAllowsDesktopLogin(twinLogin)) outcome = loginTwin;
        else if (SiteAllowsDesktopLogin(siteLoginMode)) outcome = loginHere;
        else outcome = notFound;
    } else if (loginRequired) {
        outcome = privateSpace();
    } else if (!SiteAllowsAnonymousAccess(siteLoginMode)) {
        if (!S || !*S) {
            if (SiteAllowsDesktopLogin(twinLogin)) outcome = loginTwin;
            else if (SiteAllowsDesktopLogin(siteLoginMode)) outcome = loginHere;
            else outcome = privateSpace();
        } else if (!IsResourceFolder(S, legacy, true)) {
            outcome = privateSpace();
        }
    }
    if (outcome == notFound) {
        HTTPSendResponse(kReplyNoSite);
        return;
    }
    if (outcome == none) return;
    u.InsertSegment(0, "Login");
    u.SetTrailingSlash((modes & kAuthFormAll) ? 0 : 1);
    URLSpaceRedirect(outcome == loginTwin ? twin : nullptr);
}

void HTTPMapWebPath(CICHTTP& s, bool put) {
    CURLParser& u = *s.pURLParser;
    const char* first = u.FirstSegment();
    if (u.LoginPath()) {
        u.RemoveSegment(0);
        u.SetAbsolute(1);
    } else if (first && first[0] == '~') {
        if (!put) s.isUserLogin = 3;
    } else if (put || s.isUserLogin) {
        u.InsertSegment(0, "__WWW");
        u.SetAbsolute(1);
        if (!put) s.isUserLogin = 2;
    }
    s.PathFromParser();
}
