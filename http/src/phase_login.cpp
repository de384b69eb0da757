// The login phase: the operation runs on the user's login (CInetClient::AuthLogin drives the
// state machine until the request is answered). Without a core server to log in to, a request
// without a user goes to the operation phase (the OAuth end points' login always runs).
#include "http/http_session.h"
#include "http/request_phases.h"

HTTPPhaseNext HTTPLoginPhase(CICHTTP& s, HTTPRequestPass& pass) {
    if (!pass.ownLogin && !s.userID[0] && !s.CoreConfigured()) return HTTPPhaseNext::kNext;
    if (ZPErr r = s.LoginStep(pass.caller[3])) pass.pending = r;
    return HTTPPhaseNext::kAnswer;
}
