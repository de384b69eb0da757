// MKCOL: a new folder in the open folder, under the name the request gives.
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "zp/zp_log.h"
#include "dav_handlers.h"
#include "dav_method.h"

// Called once per event; until DAVStepReady returns true nothing here has an effect. An existing
// target is refused before any lock is looked at, and the folder is created only after both lock
// checks pass.
void DoMKCOL(CICHTTP& s, int32_t event, int32_t result, MLItem*) {
    if (!DAVStepReady(s, "MKCOL", event, result, kMsgOperationFailed)) return;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d || !s.pURLParser) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    int32_t index = -1;
    MLItem existing;
    if (DAVFindTarget(s, &index, &existing)) {
        HTTPLog(4, "MKCOL: Found existing item (ObjID: %d, Index: %d), request failed", int(existing.ObjID), int(index));
        return DAVFail(s, 405, kMsgOperationFailed, 1033);
    }
    // For a path of three segments the last argument is 2. Any nonzero result ends the request
    // with 500.
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    // A refusal by either check returns without an answer from here, and CheckLock is not run once
    // EvaluateIfHeader has refused.
    if (!EvaluateIfHeader(s, false, nullptr, nullptr) || !CheckLock(s, false, nullptr, nullptr, false, false)) return;
    // The folder gets the stored form of the name, which DAVFindTarget has also looked for.
    ZPErr r = DAVSessionStore().CreateFolder(s, d->safeName);
    if (r) {
        HTTPLog(2, "MKCOL failed, reason %d", int(r));
        if (r == 1030) return DAVFail(s, 403, kMsgForbidden, 1030);
        // Another client made the folder since the listing was read.
        if (r == 1033) return DAVFail(s, 405, kMsgOperationFailed, 1033);
        return DAVFail(s, 500, kMsgOperationFailed, r);
    }
    DAVAnswerEmpty(s, 201);
}
