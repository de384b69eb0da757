// DELETE: a file or a folder with all it holds removed from its folder; a calendar entry or a
// contact is also found by the resource name a client stored for it.
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "zp/zp_log.h"
#include "dav_handlers.h"
#include "dav_method.h"

namespace {

constexpr uint16_t kStatusLocked = 0x4;

std::string CountedText(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, field, &kind, &length);
    if (!v || length == 0) return std::string();
    if (kind == 0 && v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v + 1), length - 1);
    return std::string(reinterpret_cast<const char*>(v), length);
}

// A calendar entry or contact by its stored resource name, or by the href the listing gave it.
bool FindResource(CICHTTP& s, const char* name, int32_t* index, MLItem* copy) {
    std::vector<MLItem> rows;
    if (s.CoreListRows(false, &rows) != 0) return false;
    for (const MLItem& r : rows) {
        if (MLItem::GetStatus(&r) & 0x10) continue;
        const bool calendar = r.FormID == 161 || r.FormID == 163, contact = r.FormID == 105 || r.FormID == 106;
        if (!calendar && !contact) continue;
        const std::string stored = CountedText(&r, calendar ? 1165 : 1105);
        const std::string url = s.GetObjectURL(&r, true, false);
        const char* ext = calendar ? ".ics" : ".vcf";
        if ((!stored.empty() && stored == name) || (!url.empty() && (strcasecmp(url.c_str(), name) == 0 ||
                                                                   strcasecmp((url + ext).c_str(), name) == 0))) {
            *index = MLItem::GetMGPIndex(&r);
            *copy = r;
            return true;
        }
    }
    return false;
}

// The target found (index -1: it is the open object itself): its locks and those of the path
// judged, then it is deleted and the request answered.
void DeleteFound(CICHTTP& s, MLItem& target, int32_t index) {
    HTTPLog(6, "DELETE: Found target item (ObjID: %d, Index: %d)", int(target.ObjID), int(index));
    if (MLItem::GetStatus(&target) & kStatusLocked) return DAVFail(s, 403, kMsgDeleteFailed, 1030);
    HTTPLog(8, "DELETE: Compute lock data for target item");
    std::unique_ptr<DAVLockList> own = ComputeWebDAVLockData(s, &target);
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    // A collection goes with its members: their locks count too.
    if (int32_t r = DAVCollectMemberLocks(s, target, index)) return DAVFail(s, r == 1030 ? 403 : 500, kMsgDeleteFailed, r);
    if (!EvaluateIfHeader(s, true, &target, own.get()) || !CheckLock(s, true, own.get(), nullptr, true, false)) return;
    ZPErr r = DAVSessionStore().DeleteObject(s, index);
    if (r == 1030) return DAVFail(s, 403, kMsgDeleteFailed, 1030);
    if (r) return DAVFail(s, 500, kMsgDeleteFailed, r);
    DAVAnswerEmpty(s, 204);
}

}  // namespace

bool DAVDeleteOpenTarget(CICHTTP& s) {
    MLItem target;
    if (!DAVOpenedTarget(s, &target)) return false;
    DAVStepOnOpenedTarget(s, [&] { DeleteFound(s, target, -1); });
    return true;
}

void DoDELETE(CICHTTP& s, int32_t event, int32_t result, MLItem*) {
    if (!DAVStepReady(s, "DELETE", event, result, kMsgOpenFailed)) return;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d || !s.pURLParser) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    int32_t index = -1;
    MLItem target;
    if (!DAVFindTarget(s, &index, &target) && !FindResource(s, d->lastSegment, &index, &target))
        return DAVFail(s, 404, kMsgNotFound, 1081);
    DeleteFound(s, target, index);
}
