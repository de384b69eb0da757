// Running the container's rules on one entry: the core server may answer by opening an object for
// the session (the rules' result), to which the browser is then sent.
#include <cstdio>

#include "http/http_session.h"
#include "http/http_wire.h"
#include "index_ops.h"
#include "inetcli/inet_client.h"

namespace {
constexpr int32_t kEventOpenedForSession = 52;
constexpr int32_t kKeepSeconds = 1200;
}  // namespace

ZPErr RunRulesOnItem(IndexCall& c) {
    CICHTTP& s = c.s;
    if (ZPErr r = s.CoreSetOpenObject(c.objID)) return r;
    ZPErr r = c.store.RunRules(s, c.index, uint32_t(c.first), uint32_t(c.second));
    if (!r) r = s.CoreWaitForObject();
    InetEvent e;
    if (!r) e = s.CoreEvent();
    if (!r && e.code == kEventOpenedForSession) {
        if (ZPErr taken = c.store.TakeOpenedObject(s)) return taken;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/__OBJID_%d", int(s.CoreCurrentObjID()));
        s.BuildRequestURL();
        s.statusCode = 302;
        s.HTTPSendHeaders(HTTPHead(302));
        s.FlushOutput();
        s.CoreCloseObject(kKeepSeconds);
        s.curStep = 0;
        s.curOp = opDone;
        c.answered = true;
        c.skipClose = true;
        return 0;
    }
    c.store.CancelOpenedObject(s, c.objID);
    return r;
}
