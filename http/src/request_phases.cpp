// The one loop that takes a request through the phases, in their fixed order.
#include "http/request_phases.h"

#include "http/http_session.h"

const HTTPPhaseEntry kHTTPPhases[9] = {
    {"read", HTTPReadPhase},        {"decode", HTTPDecodePhase}, {"site", HTTPSitePhase},
    {"rules", HTTPRulesPhase},      {"URL space", HTTPURLSpacePhase}, {"cache", HTTPCachePhase},
    {"login", HTTPLoginPhase},      {"operation", HTTPOperationPhase}, {"answer", HTTPAnswerPhase},
};

namespace {

constexpr size_t kDecodeAt = 1, kLoginAt = 6, kAnswerAt = 8;
constexpr size_t kPhaseCount = sizeof kHTTPPhases / sizeof kHTTPPhases[0];

ZPErr RunFrom(CICHTTP& s, HTTPRequestPass& pass, size_t at) {
    while (at < kPhaseCount) {
        switch (kHTTPPhases[at].run(s, pass)) {
            case HTTPPhaseNext::kNext: at++; break;
            case HTTPPhaseNext::kDecode: at = kDecodeAt; break;
            case HTTPPhaseNext::kLogin:
                pass.ownLogin = true;
                at = kLoginAt;
                break;
            case HTTPPhaseNext::kAnswer: at = at < kAnswerAt ? kAnswerAt : at + 1; break;
            case HTTPPhaseNext::kWait: return pass.readResult;
        }
    }
    return pass.readResult;
}

}  // namespace

ZPErr HTTPRunPhases(CICHTTP& s) {
    HTTPRequestPass pass;
    return RunFrom(s, pass, 0);
}

ZPErr CICHTTP::HandleRequest() {
    Note(curOp, headDepth, "Begin handle request");
    if (headDepth) return 0;
    headDepth++;
    ZPErr r = HTTPRunPhases(*this);
    if (headDepth > 0) headDepth--;
    Note(curOp, headDepth, "End handle request");
    return r;
}

ZPErr CICHTTP::DecodeRequest() {
    HTTPRequestPass pass;
    if (ZPErr r = TakeRequestBody()) return r;
    RunFrom(*this, pass, kDecodeAt);
    return pass.pending;
}
