// The answer phase: once the request is answered, what its answer left in the send buffer leaves
// (an open chunked body stays open until the request ends).
#include "http/http_session.h"
#include "http/request_phases.h"

HTTPPhaseNext HTTPAnswerPhase(CICHTTP& s, HTTPRequestPass&) {
    if (s.curOp == opDone && s.stream && !s.sndDiverted && s.sendPending) s.SndData(nullptr, 0, 1);
    return HTTPPhaseNext::kNext;
}
