// The URL-space phase: the operation the path's keywords name, the OAuth end points (which
// answer here or go straight to their login), the login space with its redirects and refusals,
// then the method's own start from its row (TRACE, CGI programs, posts, the login page, a public
// GET without a core server).
#include "http/auth_modes.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/request_phases.h"

namespace {

HTTPResourceAnswers gResourceAnswers;

}  // namespace

void HTTPSetResourceAnswers(const HTTPResourceAnswers& answers) { gResourceAnswers = answers; }
const HTTPResourceAnswers& HTTPGetResourceAnswers() { return gResourceAnswers; }

HTTPPhaseNext HTTPURLSpacePhase(CICHTTP& s, HTTPRequestPass& pass) {
    // Icons, pictures, sounds, generated images and the login challenge need no login.
    if (s.curOp == opGet && gResourceAnswers.beforeLogin) {
        const int32_t* c = pass.caller;
        if (gResourceAnswers.beforeLogin(s, !c[0] && !c[1] && !c[2] && !c[3])) return HTTPPhaseNext::kAnswer;
    }
    s.DecodeRequestType(&pass.loginRequired);
    if (s.curOp == opDone) return HTTPPhaseNext::kAnswer;
    if (s.curOp == opOAuth) {
        // The end points are the logins' room's, reached through its credential readers.
        ZPErr r = 0;
        HTTPCredentialReaders* readers = HTTPGetCredentialReaders();
        if (!readers || !readers->OAuthEndPoint(s, &r)) {
            s.HTTPSendResponse(404, kMsgNotFound, nullptr, 1081, nullptr, true);
            return HTTPPhaseNext::kAnswer;
        }
        if (r || s.curOp == opDone) {
            if (r) pass.pending = r;
            return HTTPPhaseNext::kAnswer;
        }
        return HTTPPhaseNext::kLogin;
    }
    // No login forms for the methods whose rows say so.
    if (HTTPOpFlags(s.curOp) & kOpNoLoginForms) s.settings.allowedAuthModes &= ~uint32_t(kAuthFormAll);
    const int32_t* c = pass.caller;
    s.CheckURLSpace(pass.loginRequired, c[0], c[1], c[2], c[3]);
    if (s.curOp == opDone) return HTTPPhaseNext::kAnswer;
    const HTTPOpRow* row = HTTPFindOp(s.curOp);
    if (row && row->start && row->start(s)) return HTTPPhaseNext::kAnswer;
    return HTTPPhaseNext::kNext;
}
