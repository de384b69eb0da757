// The path of a request through the server: one fixed list of phases, each a function of its own
// file, run in order over the request's record by one loop (CICHTTP::HandleRequest).
//
//   read       the head's lines, then the body (kept or dropped as the method's row says)
//   decode     the path parsed and normalised, its arguments, the user agent, the cookies
//   site       the site row and language of the Host, the byte range
//   rules      the header-match rules, the site's TLS demands, what identifies the caller, the
//              aliases, CGI folders and URL handlers (a handler's rewrite decodes again)
//   URL space  the operation of the path's keywords, the login space and its redirects, the
//              method's own start (TRACE, CGI, posts of actions, the login page)
//   cache      the answer from the object cache
//   login      the user's login, which runs the operation once logged in
//   operation  the operation's first step without a login (no core server to log in to)
//   answer     what the operation left in the send buffer leaves
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;

// What a phase says about the request.
enum class HTTPPhaseNext {
    kNext,     // on to the next phase
    kDecode,   // the path was rewritten: decode it again
    kLogin,    // straight on to the login (the OAuth end points' login)
    kAnswer,   // the request is answered or handed on: only the answer phase is left
    kWait,     // the head is not complete: the next bytes start the read phase again
};

// The state of one pass over the phases.
struct HTTPRequestPass {
    ZPErr readResult = 0;   // the read phase's status (what HandleRequest returns)
    ZPErr pending = 0;      // a failure that the answer does not show (a failed TLS upgrade)
    int32_t rewrites = 0;   // the URL handlers' rewrites so far
    // What identifies the caller: [0] a live "mgisac" cookie the site takes, [1] a login key
    // path ("/Login_..."), [2] credentials among the URL arguments, [3] an Authorization header of
    // a mode the site takes.
    int32_t caller[4] = {};
    int32_t loginRequired = 0;
    bool ownLogin = false;  // the operation logs in whatever the core server's configuration
};

using HTTPPhase = HTTPPhaseNext (*)(CICHTTP& session, HTTPRequestPass& pass);

HTTPPhaseNext HTTPReadPhase(CICHTTP& session, HTTPRequestPass& pass);
HTTPPhaseNext HTTPDecodePhase(CICHTTP& session, HTTPRequestPass& pass);
HTTPPhaseNext HTTPSitePhase(CICHTTP& session, HTTPRequestPass& pass);
HTTPPhaseNext HTTPRulesPhase(CICHTTP& session, HTTPRequestPass& pass);
HTTPPhaseNext HTTPURLSpacePhase(CICHTTP& session, HTTPRequestPass& pass);
HTTPPhaseNext HTTPCachePhase(CICHTTP& session, HTTPRequestPass& pass);
HTTPPhaseNext HTTPLoginPhase(CICHTTP& session, HTTPRequestPass& pass);
HTTPPhaseNext HTTPOperationPhase(CICHTTP& session, HTTPRequestPass& pass);
HTTPPhaseNext HTTPAnswerPhase(CICHTTP& session, HTTPRequestPass& pass);

// The phases in their order.
struct HTTPPhaseEntry {
    const char* name;
    HTTPPhase run;
};
extern const HTTPPhaseEntry kHTTPPhases[9];

// Runs the phases over the session's request from the first; the read phase's status.
ZPErr HTTPRunPhases(CICHTTP& session);
