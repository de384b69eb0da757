// The request, browser and page-control tags.
#include "http/tags/tag_request.h"

#include <cstdio>
#include <string>

#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"

const char* RunAuthChallengeTag(CICHTTP& s) {
    char* out = TagResult(s);
    out[0] = 0;
    if (!HTTPLoggingIn().Add(out, kTagResultSize, s.peerAddress)) {
        out[0] = 0;
        ModuleLog(kLogHTTPScript, 1, "X-MG-GET-AUTH-CHALLENGE: no challenge could be made");
    }
    return out;
}

const char* RunLoginTag(CICHTTP& s) {
    if (!s.isUserLogin || !s.userLoggedIn) return tagwords::Printed(s, "/");
    std::string prefix = s.MakeLoginPathPrefix(false);
    return tagwords::Printed(s, "%s/", prefix.c_str());
}
