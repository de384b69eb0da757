// MOVE: a file or folder renamed in its folder or moved into the destination's folder under the
// destination's name; a resource there is replaced unless Overwrite is "F". A move by "new-uri"
// (a plain rename) skips the lock checks. A move that fails leaves both names as they were.
#include <strings.h>

#include <string>

#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "zp/zp_log.h"
#include "dav_destination.h"
#include "dav_handlers.h"
#include "dav_method.h"

namespace {

constexpr uint16_t kStatusLocked = 0x4;

// The destination header: Destination, else (a rename without lock checks) new-uri.
const char* DestinationText(CICHTTP& s, bool* webDAV) {
    const char* d = s.reqHeaders.GetValue("destination");
    *webDAV = d && *d;
    return *webDAV ? d : s.reqHeaders.GetValue("new-uri");
}

// The rename and the move itself; on a failure the source has its old name again.
ZPErr Relocate(CICHTTP& s, DAVDestination& dest, int16_t sourceParent, int32_t index, const std::string& oldName) {
    DAVStore& store = DAVSessionStore();
    store.CloseItem(s, sourceParent, index);
    if (dest.sameParent) {
        ZPErr r = store.SetItemName(s, dest.name.c_str(), index);
        return r ? r : store.ConfirmSent(s);
    }
    if (s.CoreCurrentObjID() != sourceParent) s.CoreSetOpenObject(sourceParent);
    const bool rename = strcasecmp(oldName.c_str(), dest.name.c_str()) != 0;
    ZPErr r = rename ? store.SetItemName(s, dest.name.c_str(), index) : 0;
    if (!r) r = store.MoveObject(s, sourceParent, index, dest.parent);
    if (r && rename) {
        store.SetItemName(s, oldName.c_str(), index);
        store.ConfirmSent(s);
    }
    DAVDestinationCurrent(s, &dest);
    return r;
}

void Move(CICHTTP& s, const MLItem& source, int32_t index) {
    DAVStore& store = DAVSessionStore();
    const int16_t sourceParent = s.CoreCurrentObjID();
    HTTPLog(6, "MOVE: Found source item (ObjID: %d, Index: %d)", int(source.ObjID), int(index));
    if (MLItem::GetStatus(&source) & kStatusLocked) return DAVFail(s, 403, kMsgForbidden, 1030);
    bool webDAV = false;
    const char* text = DestinationText(s, &webDAV);
    if (!text || !*text) return DAVFail(s, 400, kMsgBadRequest, 1007);
    DAVDestination dest;
    if (!DAVParseDestination(s, text, &dest)) return;
    bool same = false;
    if (DAVDestinationInsideTarget(s, dest, &same)) {
        HTTPLog(2, "MOVE: the destination is the source or lies inside it");
        return DAVFail(s, 403, kMsgForbidden, 1030);
    }
    // Without Overwrite a WebDAV move replaces (the header's default is "T"); a rename never does.
    const bool overwrite = webDAV && DAVOverwrite(s);
    std::unique_ptr<DAVLockList> own;
    if (webDAV) {
        HTTPLog(8, "MOVE: Compute lock data for source item");
        own = ComputeWebDAVLockData(s, &source);
        if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
            return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        // A collection moves with its members: their locks count too.
        if (int32_t r = DAVCollectMemberLocks(s, source, index))
            return DAVFail(s, r == 1030 ? 403 : 500, r == 1030 ? kMsgForbidden : kMsgOperationFailed, r);
    }
    if (int32_t r = DAVOpenDestination(s, &dest)) {
        if (r == 1030) return DAVFail(s, 403, kMsgForbidden, 1030);
        return DAVFail(s, 409, kMsgNoSite, r);
    }
    const bool found = DAVFindDestinationEntry(s, &dest) && !(dest.sameParent && dest.index == index);
    if (found && (MLItem::GetStatus(&dest.entry) & kStatusLocked)) return DAVFail(s, 403, kMsgForbidden, 1030);
    if (found && !overwrite) return DAVFail(s, 412, kMsgCreateFailed, 0);
    if (webDAV) {
        if (DAVDestinationLocks(s, &dest)) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        // A refusal has answered (what is open goes with the request).
        if (!EvaluateIfHeader(s, true, &source, own.get(), nullptr, dest.locks.get()) ||
            !CheckLock(s, true, own.get(), dest.locks.get(), true, false))
            return;
    }
    if (found && store.SessDeleteObject(s, dest.index) != 0) return DAVFail(s, 403, kMsgForbidden, 1030);
    const ZPErr r = Relocate(s, dest, sourceParent, index, MLItemNameText(&source));
    DAVFinishAtDestination(s, &dest, "MOVE", r, found, kMsgCreateFailed);
}

}  // namespace

void DoMOVE(CICHTTP& s, int32_t event, int32_t result, MLItem*) {
    if (!DAVStepReady(s, "MOVE", event, result, kMsgOpenFailed)) return;
    if (!s.pURLParser) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    int32_t index = -1;
    MLItem source;
    if (!DAVFindTarget(s, &index, &source)) return DAVFail(s, 404, kMsgNotFound, 1081);
    Move(s, source, index);
}
