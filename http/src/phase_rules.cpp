// The rules phase: the header-match rules of the request, the site's TLS demands (the offered
// upgrade, 426 or 500), the "Accept" list, what identifies the caller, then the aliases, the CGI
// folders and the URL handlers of the path; a handler's rewrite sends the new path through the
// decode phase again (nine times at most).
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "http/http_session.h"
#include "http/request_phases.h"

namespace {

// The TLS upgrade the site offers, and what the site's TLS mode requires: true when the request
// was answered (426 without TLS where the site requires it, 500 with TLS where it has none).
bool SiteTLSStep(CICHTTP& s, ZPErr* pending) {
    bool underTLS = s.isSecure || s.connTLSMode;
    if (SiteAllowsTLSUpgrade(s.siteTLSMode) && (!underTLS || strcasecmp(s.connTLSName, s.siteTLSName) != 0)) {
        const HTTPHeaderPair* upgrade = s.reqHeaders.Find("upgrade");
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
            *pending = s.UpgradeToTLS();
            underTLS = s.isSecure || s.connTLSMode;
        }
    }
    if (s.siteTLSMode == 3 && !underTLS) {
        s.HTTPSendResponse(kReplyTLSRequired);
        return true;
    }
    if (s.siteMatched && s.siteTLSMode == 0 && underTLS) {
        s.HTTPSendResponse(kReplyTLSFailed);
        return true;
    }
    return false;
}

// What identifies the caller, into flags: [0] a live "mgisac" cookie the site takes, [1] a login
// key path ("/Login_..."), [2] credentials among the URL arguments, [3] an Authorization header
// of a mode the site takes; and the "Prefer: return=minimal" and "appplatformtype" of the request.
void IdentifyCaller(CICHTTP& s, int32_t flags[4]) {
    uint32_t modes = s.settings.allowedAuthModes;
    const HTTPHeaderPair* authorization = s.reqHeaders.Find("authorization");
    int32_t& hasAuthHeader = flags[3];
    hasAuthHeader = authorization && (modes & 0x18003) && strcmp(authorization->GetValue(), "Basic Og==") != 0;
    int32_t& hasAuthCookie = flags[0];
    hasAuthCookie = 0;
    if (s.authCookie[0] && strcmp(s.authCookie, "00000000") != 0) {
        if (modes & 0x800) hasAuthCookie = 1;
        else s.authCookie[0] = 0;
    }
    if (const HTTPHeaderPair* prefer = s.reqHeaders.Find("prefer")) {
        bool sawReturn = false;
        std::string v = prefer->GetValue();
        for (size_t at = 0; at < v.size();) {
            size_t end = v.find_first_of(",= ", at);
            if (end == std::string::npos) end = v.size();
            std::string word = v.substr(at, std::min<size_t>(end - at, 64));
            if (!word.empty()) {
                if (sawReturn && strcasecmp(word.c_str(), "minimal") == 0) s.preferMinimal = 1;
                sawReturn = strcasecmp(word.c_str(), "return") == 0;
            }
            at = end + 1;
        }
    }
    flags[1] = s.pURLParser->LoginPath() && strcasecmp(s.pURLParser->Segment(0), "Login") != 0;
    int32_t& hasURLCredentials = flags[2];
    hasURLCredentials = 0;
    if (s.pURLArgs) {
        if (const char* platform = s.pURLArgs->GetValue("appplatformtype")) s.appPlatformType = int16_t(atoi(platform));
        hasURLCredentials = s.pURLArgs->Has("userid") || s.pURLArgs->Has("mgticket") || s.pURLArgs->Has("skey") ||
                            s.pURLArgs->Has("sticket");
    }
}

// The answers of a URL handler's error statuses; any other status has the handler's own message.
constexpr HTTPReply kHandlerReplies[] = {kReplyBadRequestLine, kReplyLoginRequired, kReplyForbidden, kReplyNotFound};

// The URL handler that matched the work path: its settings and header lines taken, then its answer
// (an error status, a redirect) or its rewrite of the path. 2 when answered, 1 when the rewritten
// path takes another pass, 0 when the request goes on.
int32_t ApplyURLHandler(CICHTTP& s, const HTTPURLHandlerMatch& h, int32_t* rewrites) {
    auto lower = [](char* out, size_t size, const std::string& v) {
        snprintf(out, size, "%s", v.c_str());
        for (char* c = out; *c; c++) *c = char(tolower(uint8_t(*c)));
    };
    if (!h.templates.empty()) lower(s.settings.templatesFolder, sizeof s.settings.templatesFolder, h.templates);
    if (!h.contentType.empty()) snprintf(s.settings.contentType, sizeof s.settings.contentType, "%s", h.contentType.c_str());
    if (!h.index.empty()) lower(s.indexName, sizeof s.indexName, h.index);
    if (!h.plugin.empty()) {
        snprintf(s.settings.plugin, sizeof s.settings.plugin, "%s", h.plugin.c_str());
        if (HTTPRequestRules* rules = HTTPGetRequestRules()) rules->ApplyHeaderMatchRules(s, false);
    }
    s.aliasHeaders = h.headers;
    if (!h.hasRewrite) {
        if (h.responseCode < 400) return 0;
        const HTTPReply* reply = nullptr;
        for (const HTTPReply& r : kHandlerReplies)
            if (r.status == h.responseCode) reply = &r;
        if (reply) s.HTTPSendResponse(*reply);
        else s.HTTPSendResponse(HTTPReply{h.responseCode, kMsgHandlerStatus, 0});
        return 2;
    }
    std::string to = h.rewritten.substr(0, 4095);
    bool absolute = strncasecmp(to.c_str(), "http://", 7) == 0 || strncasecmp(to.c_str(), "https://", 8) == 0;
    int32_t code = h.responseCode;
    if (absolute || code == 301 || code == 302 || code == 303 || code == 307) {
        // A redirect: to the absolute URL as it stands, else to the new path on this site.
        s.statusCode = absolute && !(code == 301 || code == 302 || code == 303 || code == 307) ? 302 : code;
        if (!absolute) {
            snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", to.c_str());
            s.BuildRequestURL();
        } else {
            snprintf(s.fullHTTPPath, sizeof s.fullHTTPPath, "%s", to.c_str());
        }
        s.HTTPSendHeaders(HTTPHead(s.statusCode).Location(s.fullHTTPPath));
        s.SndData(nullptr, 0);
        s.responseState = 2;
        s.curOp = opDone;
        return 2;
    }
    CURLParser probe;
    if (probe.IURLParser(to.c_str()) < 0) return 0;  // a path that does not parse is not taken
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", to.c_str());
    if (s.settings.contentType[0]) s.reqHeaders.Set("content-type", s.settings.contentType);
    // Nine rewrites start a pass each; the tenth is kept as it is.
    return ++*rewrites < 10 ? 1 : 0;
}

}  // namespace

namespace {

// Aliases, then the CGI folders: true when the path is a CGI program's (a GET becomes opCGI),
// with *work the path (and query) the URL handlers see; false with the request answered in
// *answered.
// A calendar or contact client's PROPFIND or REPORT of an aliased path (the well-known addresses
// of RFC 6764 the seed's aliases name) is sent on to the alias's target by a redirect, which the
// client then reads itself; true when answered so.
bool RedirectDAVAlias(CICHTTP& s, HTTPRequestRules* rules, const std::string& work) {
    if ((s.curOp != opPropfind && s.curOp != opReport) || !rules) return false;
    std::unique_ptr<char[]> to(new (std::nothrow) char[4096]);
    bool script = false;
    if (!to || (to[0] = 0, !rules->MatchAliases(s, work.c_str(), to.get(), 4096, &script)) || script) return false;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", to.get());
    if (s.pURLParser->IURLParser(s.curHTTPPath) < 0) {
        s.HTTPSendResponse(kReplyNoFiles);
        return true;
    }
    s.BuildRequestURL();
    s.statusCode = 301;
    s.HTTPSendHeaders(HTTPHead(301).Length(0));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    s.curOp = opDone;
    s.curStep = 0;
    return true;
}

bool MatchAliasOrCGI(CICHTTP& s, HTTPRequestRules* rules, std::string* work, bool* answered) {
    *answered = false;
    bool script = false, cgi = false;
    if (RedirectDAVAlias(s, rules, *work)) {
        *answered = true;
        return false;
    }
    if (s.curOp != opGet && s.curOp != opPost) return false;
    std::unique_ptr<char[]> to(rules ? new (std::nothrow) char[4096] : nullptr);
    if (to && (to[0] = 0, rules->MatchAliases(s, work->c_str(), to.get(), 4096, &script))) {
        // A plain alias leaves a POST where it was.
        if (s.curOp == opGet || script) {
            snprintf(s.origHTTPPath, sizeof s.origHTTPPath, "%s", s.curHTTPPath);
            if (char* q = strchr(s.origHTTPPath, '?')) *q = 0;
            snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", to.get());
            if (s.pURLParser->IURLParser(s.curHTTPPath) < 0) {
                s.HTTPSendResponse(kReplyNoFiles);
                *answered = true;
                return false;
            }
            *work = s.pURLParser->PathAndQuery();
        }
    } else {
        script = false;
        const char* first = s.pURLParser->Segment(s.pURLParser->LoginPath() ? 1 : 0);
        cgi = first && (strcasecmp(first, "cgi-bin") == 0 || strcasecmp(first, "cgi-win") == 0);
    }
    if (!cgi && !script) return false;
    if (s.curOp == opGet) s.curOp = opCGI;
    return true;
}

}  // namespace

HTTPPhaseNext HTTPRulesPhase(CICHTTP& s, HTTPRequestPass& pass) {
    s.ProcessPaneArguments(false);
    HTTPRequestRules* rules = HTTPGetRequestRules();
    if (rules) rules->ApplyHeaderMatchRules(s, true);
    if (SiteTLSStep(s, &pass.pending)) return HTTPPhaseNext::kAnswer;
    if (!s.enableContentNegotiation) {
        const HTTPHeaderPair* accept = s.reqHeaders.Find("accept");
        if (accept) s.acceptList.Parse(accept->GetValue());
    }
    IdentifyCaller(s, pass.caller);

    std::string work = s.pURLParser->PathAndQuery();
    bool answered = false;
    if (MatchAliasOrCGI(s, rules, &work, &answered)) return HTTPPhaseNext::kNext;
    if (answered) return HTTPPhaseNext::kAnswer;
    if (!rules) return HTTPPhaseNext::kNext;
    HTTPURLHandlerMatch h;
    if (!rules->FindURLHandler(s, work.c_str(), &h)) return HTTPPhaseNext::kNext;
    switch (ApplyURLHandler(s, h, &pass.rewrites)) {
        case 1: return HTTPPhaseNext::kDecode;
        case 2: return HTTPPhaseNext::kAnswer;
        default: return HTTPPhaseNext::kNext;
    }
}
