// The cache phase: a request the object cache can answer is answered from it.
#include "http/http_session.h"
#include "http/request_phases.h"

HTTPPhaseNext HTTPCachePhase(CICHTTP& s, HTTPRequestPass& pass) {
    ZPErr cached = 0;
    if (!s.CacheStep(&cached)) return HTTPPhaseNext::kNext;
    if (cached) pass.pending = cached;
    return HTTPPhaseNext::kAnswer;
}
