// The operation phase: the first step of the request's operation, run without a login.
#include "http/http_session.h"
#include "http/request_phases.h"

HTTPPhaseNext HTTPOperationPhase(CICHTTP& s, HTTPRequestPass&) {
    s.RunFirstStep();
    return HTTPPhaseNext::kAnswer;
}
