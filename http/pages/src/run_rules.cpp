// Running rules, on one entry of a container ("?RunRules=a,b") or on a folder ("Action=RunRule"):
// the core server may answer by opening an object for the session (the rules' result), to which
// the browser is then sent.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/pages/index_operations.h"
#include "index_ops.h"
#include "inetcli/inet_client.h"
#include "zp/zp_log.h"

namespace {
constexpr int32_t kEventOpenedForSession = 52;
constexpr int32_t kKeepSeconds = 1200;
constexpr uint32_t kDefaultRuleType = 10;

// The rules (first, second) run on entry index of the current object (container: its ObjID),
// and what the core server answered: 0 with *followed set when it opened an object for the
// session and the browser was sent to it (the request is then complete); 0 without it when
// nothing was opened; else the refusal. The container stays the current object.
ZPErr RunRulesAndFollow(CICHTTP& s, HTTPItemStore& store, int16_t container, int32_t index, uint32_t first,
                        uint32_t second, bool* followed) {
    *followed = false;
    ZPErr r = store.RunRules(s, index, first, second);
    if (!r) r = s.CoreWaitForObject();
    InetEvent e;
    if (!r) e = s.CoreEvent();
    if (!r && e.code == kEventOpenedForSession) {
        if (ZPErr taken = store.TakeOpenedObject(s)) return taken;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/__OBJID_%d", int(s.CoreCurrentObjID()));
        s.BuildRequestURL();
        s.statusCode = 302;
        s.HTTPSendHeaders(HTTPHead(302));
        s.FlushOutput();
        s.CoreCloseObject(kKeepSeconds);
        s.curStep = 0;
        s.curOp = opDone;
        *followed = true;
        return 0;
    }
    store.CancelOpenedObject(s, container);
    return r;
}

// A number argument of the request, taken off the arguments: its value, or fallback without it.
uint32_t TakeNumberArg(CICHTTP& s, const char* name, uint32_t fallback) {
    const char* v = s.pURLArgs ? s.pURLArgs->GetValue(name) : nullptr;
    const uint32_t n = v ? uint32_t(strtoul(v, nullptr, 10)) : fallback;
    if (s.pURLArgs) s.pURLArgs->Remove(name);
    return n;
}

}  // namespace

ZPErr RunRulesOnItem(IndexCall& c) {
    CICHTTP& s = c.s;
    if (ZPErr r = s.CoreSetOpenObject(c.objID)) return r;
    bool followed = false;
    ZPErr r = RunRulesAndFollow(s, c.store, c.objID, c.index, uint32_t(c.first), uint32_t(c.second), &followed);
    if (followed) {
        c.answered = true;
        c.skipClose = true;
    }
    return r;
}

void HTTPRunFolderRules(CICHTTP& s, HTTPItemStore& store) {
    const uint32_t type = TakeNumberArg(s, "Type", kDefaultRuleType);
    const uint32_t index = TakeNumberArg(s, "Index", 0);
    // Rules move and change items: the run is refused where the index operations are.
    int32_t page = kPageOperationFailed;
    ZPErr r = IndexRequestRefusal(s, &page);
    if (!r) r = s.CoreWaitForObject();
    bool followed = false;
    if (!r) r = RunRulesAndFollow(s, store, s.CoreCurrentObjID(), -1, type, index, &followed);
    if (followed) return;
    if (r == 1005) r = kStatusNotFound;  // the folder is gone
    // A refusal is told as one, not as rules that ran.
    if (r) HTTPLog(1, "Rule run on \"%s\" failed: %d", LogEscapeText(s.curHTTPPath).c_str(), int(r));
    AnswerIndexStatus(s, r, page);
}
