// PROPPATCH: the properties a client keeps on an existing file or folder, set and removed as the
// request's propertyupdate says, all or none, stored in the item's dead-property field (plain or
// gzip-compressed XML) and answered with every property's status.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_gzip.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_propertyupdate.h"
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

constexpr uint16_t kDeadPropertiesField = 8088;
// The largest compressed document stored: what an item's listing row carries with its other
// fields.
constexpr size_t kMaxPackedProperties = 1048;

// The errors of the apply, the store and the answer.
void AnswerError(CICHTTP& s, int32_t code) {
    switch (code) {
        case 1030: return DAVFail(s, 403, kMsgForbidden, code);
        case kDAVMissing: return DAVFail(s, 422, kMsgBadRequestLine, code);
        case kDAVNoMemory: return DAVFail(s, 500, kMsgNoResources, code);
        default: return DAVFail(s, 500, kMsgOperationFailed, code);
    }
}

// The item's document, or a new one when it has none; null when it was answered.
std::unique_ptr<DAVXMLDocument> StoredDocument(CICHTTP& s, const MLItem& target) {
    std::unique_ptr<DAVXMLDocument> stored;
    switch (ReadDeadProperties(&s, &target, kDAVInflateBound, &stored)) {
        case DAVDeadProperties::kRead: return stored;
        case DAVDeadProperties::kNone:
            stored.reset(new (std::nothrow) DAVXMLDocument(&s, kDAVNewDeadProperties, strlen(kDAVNewDeadProperties)));
            if (stored && stored->Root()) return stored;
            DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
            return nullptr;
        default:
            HTTPLog(1, "PROPPATCH: stored properties of \"%s\" cannot be read",
                    LogEscapeText(DAVItemName(&target)).c_str());
            DAVFail(s, 500, kMsgBadRequestBody, 0);
            return nullptr;
    }
}

// How the store went: kept, refused for its size (the set properties marked 507), or failed at
// the core server (every property marked as not kept).
enum class Stored { kKept, kTooLarge, kFailed };

// The document into the target's field and confirmed by the core server. 0, or the error that
// answers the whole request (no rights, no memory).
int32_t Store(CICHTTP& s, const MLItem& target, int32_t index, DAVXMLDocument& document, DAVXMLElement* update,
              Stored* how) {
    *how = Stored::kKept;
    std::string text;
    if (ZPHandle h = document.DumpToHandle()) {
        if (const char* p = static_cast<const char*>(ZPLockHandle(h))) text.assign(p, size_t(ZPGetHandleSize64(h)));
        ZPUnlockHandle(h);
        ZPDisposeHandle(h);
    }
    if (text.empty()) return kDAVNoMemory;
    std::string packed;
    uint16_t kind = 0;
    // What is stored must come back whole: within the reader's bounds and the listing row.
    if (!DAVPackDeadProperties(text, &packed, &kind) || (kind == 122 && packed.size() > kMaxPackedProperties) ||
        !DAVFieldFitsRow(s, &target, kDeadPropertiesField, kind, packed.size())) {
        HTTPLog(2, "PROPPATCH: properties of %zu bytes (%zu stored) would not fit the item: refused", text.size(),
                packed.size());
        *how = Stored::kTooLarge;
        return DAVMarkSetProperties(update, 507);
    }
    DAVStore& store = DAVSessionStore();
    const int16_t folder = s.CoreCurrentObjID();
    ZPErr r = store.SetListField(s, folder, index, kDeadPropertiesField, int16_t(kind), packed.data(), packed.size());
    if (r == 0) r = store.ConfirmSent(s);
    if (r == 0) r = store.ObjectError(s, folder);
    if (r == 0) return 0;
    HTTPLog(1, "PROPPATCH: the properties of \"%s\" could not be stored: %d", LogEscapeText(DAVItemName(&target)).c_str(),
            int(r));
    if (r == 1030 || r == kDAVNoMemory) return r;
    *how = Stored::kFailed;
    DAVMarkStoreFailed(update);
    return 0;
}

void Patch(CICHTTP& s, const MLItem& target, int32_t index) {
    std::unique_ptr<DAVXMLDocument> stored = StoredDocument(s, target);
    if (!stored) return;
    DAVXMLDocument* request = DAVRequestDocument(s);
    DAVXMLElement* update = request ? request->FindElement("propertyupdate", kDAVNamespace) : nullptr;
    if (!update) return DAVFail(s, 422, kMsgBadRequest, kDAVMissing);
    DAVPropPatchOutcome o = DAVApplyPropertyUpdate(update, stored.get(), &s);
    Stored how = Stored::kKept;
    if (!o.error && !o.failed) o.error = Store(s, target, index, *stored, update, &how);
    if (o.error) return AnswerError(s, o.error);
    const bool failed = o.failed || how == Stored::kTooLarge;
    if (!s.settings.proppatchMultiStatusResponse && !failed && how == Stored::kKept) return DAVAnswerEmpty(s, 200);
    const std::string href = (s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath;
    std::string body;
    if (int32_t r = DAVPropPatchMultistatus(request, update, href, failed, &body, &s)) return AnswerError(s, r);
    DAVSendXMLAnswer(s, 207, body);
}

// The target found (row -1: it is the open object itself): its locks and those of the path
// judged, then its properties changed.
void PatchFound(CICHTTP& s, MLItem& target, int32_t index) {
    HTTPLog(6, "PROPPATCH: Found target item (ObjID: %d, Index: %d)", int(target.ObjID), int(index));
    HTTPLog(8, "PROPPATCH: Compute lock data for target item");
    std::unique_ptr<DAVLockList> own = ComputeWebDAVLockData(s, &target);
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    if (!EvaluateIfHeader(s, true, &target, own.get()) || !CheckLock(s, true, own.get(), nullptr, false, false)) return;
    Patch(s, target, index);
}

}  // namespace

bool DAVPropPatchOpenTarget(CICHTTP& s) {
    MLItem target;
    if (!DAVOpenedTarget(s, &target)) return false;
    DAVStepOnOpenedTarget(s, [&] { PatchFound(s, target, -1); });
    return true;
}

void DoPROPPATCH(CICHTTP& s, int32_t event, int32_t result, MLItem*) {
    if (!DAVStepReady(s, "PROPPATCH", event, result, kMsgOpenFailed)) return;
    if (!s.pURLParser) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    int32_t index = -1;
    MLItem target;
    if (!DAVFindTarget(s, &index, &target)) {
        HTTPLog(4, "PROPPATCH: Unable to find \"%s\"", LogEscapeText(s.curHTTPPath).c_str());
        return DAVFail(s, 404, kMsgNotFound, kDAVNotFound);
    }
    PatchFound(s, target, index);
}
