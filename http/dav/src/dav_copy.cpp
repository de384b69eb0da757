// COPY: a file or folder (with its members, or at Depth 0 without them) duplicated into the
// destination's folder under the destination's name; a resource already there is replaced unless
// Overwrite is "F". The source is only read: its locks do not count, the destination's do.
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
#include "dav_upload.h"

namespace {

constexpr int32_t kEvRowAdded = 13;
// Copy options: the replace option (the name may be taken), with the members, without them.
constexpr int16_t kCopyReplace = 1, kCopyMembers = 8, kCopyContainerOnly = 32;

void Copy(CICHTTP& s, const MLItem& source, int32_t index) {
    DAVStore& store = DAVSessionStore();
    const int16_t sourceParent = s.CoreCurrentObjID();
    HTTPLog(6, "COPY: Found source item (ObjID: %d, Index: %d)", int(source.ObjID), int(index));
    HTTPLog(8, "COPY: Compute lock data for source item");
    std::unique_ptr<DAVLockList> own = ComputeWebDAVLockData(s, &source);
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    DAVDestination dest;
    if (!DAVParseDestination(s, s.reqHeaders.GetValue("destination"), &dest)) return;
    bool same = false;
    if (DAVDestinationInsideTarget(s, dest, &same)) {
        HTTPLog(2, "COPY: the destination is the source or lies inside it");
        return DAVFail(s, 403, kMsgForbidden, 1030);
    }
    if (int32_t r = DAVOpenDestination(s, &dest)) {
        if (r == 1030) return DAVFail(s, 403, kMsgForbidden, 1030);
        return DAVFail(s, 409, 0, r);
    }
    if (DAVDestinationLocks(s, &dest)) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    // A refusal has answered (what is open goes with the request).
    if (!EvaluateIfHeader(s, true, &source, own.get(), nullptr, dest.locks.get()) ||
        !CheckLock(s, true, own.get(), dest.locks.get(), false, true))
        return;
    bool overwrote = false;
    if (DAVFindDestinationEntry(s, &dest)) {
        if (!DAVOverwrite(s)) {
            DAVCloseDestination(s, &dest);
            return DAVFail(s, 412, 0, 0);
        }
        // Marked only: deleted once the copy has come.
        store.SessDeleteObject(s, dest.index);
        overwrote = true;
    }
    int16_t flags = kCopyReplace;
    if (DAVIsContainer(&source)) flags |= strcasecmp(s.reqHeaders.GetValue("depth"), "0") == 0 ? kCopyContainerOnly : kCopyMembers;
    store.RequestUpdates(s, dest.parent);
    ZPErr r = store.CopyObject(s, sourceParent, index, dest.parent, flags);
    int32_t copied = -1;
    const std::string sourceName = MLItemNameText(&source);
    if (!r)
        r = DAVAwaitRow(s, dest.parent, kEvRowAdded, sourceName.c_str(), nullptr, [](const MLItem*) { return true; },
                        &copied);
    // The copy takes the destination's name.
    if (!r && strcmp(sourceName.c_str(), dest.name.c_str()) != 0) {
        r = store.SetItemName(s, dest.name.c_str(), copied);
        if (!r) r = store.ConfirmSent(s);
    }
    store.CancelUpdates(s, dest.parent);
    DAVFinishAtDestination(s, &dest, "COPY", r, overwrote, 0);
}

}  // namespace

void DoCOPY(CICHTTP& s, int32_t event, int32_t result, MLItem*) {
    if (!DAVStepReady(s, "COPY", event, result, kMsgOpenFailed)) return;
    if (!s.pURLParser) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    int32_t index = -1;
    MLItem source;
    if (!DAVFindTarget(s, &index, &source)) return DAVFail(s, 404, kMsgNotFound, 1081);
    Copy(s, source, index);
}
