// UNLOCK: the lock named by the Lock-Token header removed from the item that holds it (the
// target, or a collection above it whose lock reaches it), by the user who took it or one who may
// administer the item; the lock text written back.
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "zp/zp_log.h"
#include "dav_handlers.h"
#include "dav_method.h"

namespace {

std::string LockTokenHeader(CICHTTP& s) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("lock-token");
    std::string v = h ? h->GetValue() : "";
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
}

void NotThisLock(CICHTTP& s) {
    DAVSendXMLAnswer(s, 409, DAVErrorBody("<a:lock-token-matches-request-uri/>"), nullptr, "application/xml");
}

void NotYours(CICHTTP& s) {
    HTTPLog(2, "UNLOCK: the lock belongs to another user");
    DAVFail(s, 403, kMsgForbidden, 1030);
}

void Unlock(CICHTTP& s, const MLItem& target, int32_t index) {
    HTTPLog(6, "UNLOCK: Found target item (ObjID: %d, Index: %d)", int(target.ObjID), int(index));
    HTTPLog(8, "UNLOCK: Compute lock data for target item");
    std::unique_ptr<DAVLockList> own = ComputeWebDAVLockData(s, &target);
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    if (!EvaluateIfHeader(s, true, &target, own.get())) return;
    const std::string token = LockTokenHeader(s);
    const uint32_t user = uint32_t(DAVSessionStore().UserCID(s));
    DAVLockEntry e;
    int32_t n = -1;
    if (own && own->FindByToken(token.c_str(), &n, &e)) {
        if (e.ownerUser != user && !DAVMayAdminister(s)) return NotYours(s);
        own->Remove(n);
        std::string text;
        if (!own->WriteText(&text)) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        if (ZPErr r = DAVStoreLockText(s, s.CoreCurrentObjID(), index, text))
            return DAVFail(s, 500, kMsgOperationFailed, r);
        return DAVAnswerEmpty(s, 204);
    }
    // A lock of a collection above the target that reaches it.
    DAVPathLockList* path = DAVRequestPathLocks(s);
    const int32_t start = path ? path->TargetElements() : 0;
    int32_t element = -1;
    bool found = path && path->FindByToken(nullptr, token.c_str(), &n, &e, &element, start);
    if (!found || e.depth == 0 || (e.depth == 1 && element != start)) {
        HTTPLog(5, "UNLOCK: lock not found (%d) or wrong depth (%d/%d)", found ? 1 : 0, int(e.depth), int(element));
        return NotThisLock(s);
    }
    const bool owner = e.ownerUser == user;
    path->RemoveAt(element, n);
    std::string text;
    if (!path->WriteTextAt(element, &text)) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    bool mayChange = s.CoreIsAdministrator();
    ZPErr r = DAVStoreElementText(s, path, element, text, owner || mayChange, &mayChange);
    if (r == 0 && !owner && !mayChange) return NotYours(s);
    if (r == kDAVNotFound) return NotThisLock(s);
    if (r) return DAVFail(s, 500, kMsgOperationFailed, r);
    DAVAnswerEmpty(s, 204);
}

}  // namespace

bool DAVUnlockOpenTarget(CICHTTP& s) {
    MLItem target;
    if (!DAVOpenedTarget(s, &target)) return false;
    // Only the user's own lock on the target itself: whether another user may administer the
    // item, and a lock of a collection above, are read in the parent.
    std::unique_ptr<DAVLockList> own = ComputeWebDAVLockData(s, &target);
    const std::string token = LockTokenHeader(s);
    DAVLockEntry e;
    int32_t n = -1;
    if (!own || own->Unreadable() || !own->FindByToken(token.c_str(), &n, &e) ||
        e.ownerUser != uint32_t(DAVSessionStore().UserCID(s)))
        return false;
    DAVStepOnOpenedTarget(s, [&] { Unlock(s, target, -1); });
    return true;
}

void DoUNLOCK(CICHTTP& s, int32_t event, int32_t result, MLItem*) {
    if (!DAVStepReady(s, "UNLOCK", event, result, kMsgOpenFailed)) return;
    if (!s.pURLParser) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    int32_t index = -1;
    MLItem target;
    if (!DAVFindTarget(s, &index, &target)) return DAVFail(s, 404, kMsgNotFound, 1081);
    Unlock(s, target, index);
}
