// The locks held inside a collection: what a DELETE or MOVE of the collection would remove with it
// and what a depth-infinity LOCK of it would cover. Each member's locks are read from the lock
// text of its row in its container's listing, the containers below opened one after the other.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_start.h"
#include "http/http_session.h"
#include "http/text_helpers.h"
#include "zp/zp_log.h"
#include "dav_method.h"
#include "dav_upload.h"

namespace {

constexpr uint16_t kRowGone = 0x10;
// A link to a container elsewhere: what lies behind it is not a member (deleting the link leaves it).
constexpr uint16_t kLinkField = 8200;
// Folders deeper than this below the collection are not looked into.
constexpr int kMostLevels = 32;

struct Folder {
    MLItem row;
    std::string href;
};

// The members of the current container (whose href is href, ending in '/'), and of the
// containers below it.
ZPErr CollectMembers(CICHTTP& s, const std::string& href, int level, std::vector<std::unique_ptr<DAVLockList>>* out) {
    ZPErr r = 0;
    while (!r && !s.CoreObjectIdle()) r = s.CoreWaitForObject();
    std::vector<MLItem> rows;
    if (!r) r = s.CoreListRows(false, &rows);
    if (r) return r;
    std::vector<Folder> folders;
    for (const MLItem& row : rows) {
        if (MLItem::GetStatus(&row) & kRowGone) continue;
        const std::string memberHref = GetDAVItemHref(s, &row, href, false);
        std::unique_ptr<DAVLockList> locks = ComputeWebDAVLockData(s, &row);
        if (locks && locks->CountActive(0) > 0) {
            if (!locks->SetObject(DAVLockObjectIDOf(&row), memberHref.c_str())) return kDAVNoMemory;
            HTTPLog(8, "Member lock: \"%s\" holds %d lock(s)", LogEscapeText(memberHref).c_str(),
                    int(locks->CountActive(0)));
            out->push_back(std::move(locks));
        }
        if (DAVIsContainer(&row) && !MLItem::FindField(&row, kLinkField, nullptr, nullptr))
            folders.push_back({row, memberHref});
    }
    if (folders.empty()) return 0;
    if (level >= kMostLevels) {
        HTTPLog(3, "Member locks: folders deeper than %d levels below \"%s\" are not looked into", kMostLevels,
                LogEscapeText(href).c_str());
        return 0;
    }
    const int16_t self = s.CoreCurrentObjID();
    for (const Folder& f : folders) {
        r = s.CoreOpenEntry(f.row.ObjID, MLItem::GetMGPIndex(&f.row));
        if (!r) r = s.CoreWaitForObject();
        if (!r && s.CoreCurrentObjID() == self) r = kDAVNotFound;
        if (!r) r = CollectMembers(s, f.href, level + 1, out);
        if (s.CoreCurrentObjID() != self) {
            if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
            s.CoreSetOpenObject(self);
        }
        if (r) return r;
    }
    return 0;
}

}  // namespace

int32_t DAVCollectMemberLocks(CICHTTP& s, const MLItem& collection, int32_t index) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d) return kDAVNoMemory;
    d->memberLocks.clear();
    if (!DAVIsContainer(&collection)) return 0;
    std::string base = DAVLockTargetHref(s);
    if (base.empty() || base.back() != '/') base += '/';
    HTTPLog(8, "Member locks: looking into \"%s\"", LogEscapeText(base).c_str());
    const int16_t parent = s.CoreCurrentObjID();
    // Row -1: the collection is the open object itself.
    if (index == -1) return CollectMembers(s, base, 0, &d->memberLocks);
    ZPErr r = s.CoreOpenEntry(parent, index);
    if (!r) r = s.CoreWaitForObject();
    if (!r && s.CoreCurrentObjID() == parent) r = kDAVNotFound;
    if (!r) r = CollectMembers(s, base, 0, &d->memberLocks);
    if (s.CoreCurrentObjID() != parent) {
        if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
        s.CoreSetOpenObject(parent);
    }
    if (r) HTTPLog(2, "Member locks: the members of \"%s\" could not be read: %d", LogEscapeText(base).c_str(), int(r));
    return r;
}

std::vector<DAVLockList*> DAVMemberLocks(CICHTTP& s) {
    std::vector<DAVLockList*> out;
    if (HTTPDAVState* d = HTTPDAVStateOf(s))
        for (const std::unique_ptr<DAVLockList>& l : d->memberLocks) out.push_back(l.get());
    return out;
}
