// The decode phase: the request's path ("/cgi/send..." continues at "/send..."), parsed and
// written back normalised, its arguments, the user agent's quirks, and (on the first pass) the
// cookies.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "http/request_phases.h"
#include "http/http_session.h"
#include "http/request_timing.h"
#include "http/request_utils.h"

HTTPPhaseNext HTTPDecodePhase(CICHTTP& s, HTTPRequestPass& pass) {
    char* path = s.curHTTPPath;
    if (strncasecmp(path, "/cgi/send", 9) == 0) memmove(path, path + 4, strlen(path + 4) + 1);
    if (!s.pURLParser) s.pURLParser = std::make_unique<CURLParser>();
    int32_t parsed = s.pURLParser->IURLParser(path);
    if (parsed == CURLParser::kParseNoMemory) {
        s.HTTPSendResponse(500, kMsgNoResources, nullptr, kHTTPErrMemory, nullptr, true);
        return HTTPPhaseNext::kAnswer;
    }
    if (parsed == CURLParser::kParseRefused) {
        path[0] = 0;
        s.HTTPSendResponse(kReplyNoSite);
        return HTTPPhaseNext::kAnswer;
    }
    const char* normal = s.pURLParser->Range(0, 999);
    snprintf(path, sizeof s.curHTTPPath, "%s", normal && *normal ? normal : "/");
    if (const char* query = s.pURLParser->Query()) {
        s.pURLArgs = std::make_unique<CURLArgList>();
        if (s.pURLArgs->Parse(query, 20000) < 0) {
            s.HTTPSendResponse(kReplyNoFiles);
            return HTTPPhaseNext::kAnswer;
        }
    }
    const HTTPHeaderPair* agent = s.reqHeaders.Find("user-agent");
    DetectUserAgentQuirks(s, agent ? agent->GetValue() : "");
    if (pass.rewrites == 0) s.ParseCookies();  // once: the language cookie is put before the header
    HTTPMarkRequestTime(s, kMarkHeaderDone);
    return HTTPPhaseNext::kNext;
}
