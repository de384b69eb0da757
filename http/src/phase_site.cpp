// The site phase: the site row and language that serve the request's Host (a redirect to the
// host's own port or scheme, or no site at all, answers here), then the byte range it asks for.
#include "http/http_session.h"
#include "http/request_phases.h"

HTTPPhaseNext HTTPSitePhase(CICHTTP& s, HTTPRequestPass&) {
    if (!s.MatchSiteAndLanguage()) return HTTPPhaseNext::kAnswer;
    s.ParseRangeHeader();
    return HTTPPhaseNext::kNext;
}
