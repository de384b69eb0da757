// PUT: the request body stored as a file of the open folder as it arrives, a new file or, where a
// file of that name is, its replacement (a new version in a folder that keeps versions). The old
// file's locks and dead properties go over to the new one; an upload that does not end whole
// stores nothing and leaves the old file as it was.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/item_name.h"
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
#include "http/http_wire.h"
#include "http/request_body.h"
#include "http/text_helpers.h"
#include "inetcli/inet_object.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "dav_handlers.h"
#include "dav_method.h"
#include "dav_upload.h"

namespace {

constexpr uint16_t kStatusLocked = 0x4;          // the item may not be changed
constexpr uint16_t kOlderVersionFlag = 0x800;    // field 51: a newer version replaced the item

// The body's pieces go up in whole chunks of the link's upload size (full frames), each as soon as
// it has come; what is left of a chunk waits for the next piece or the end.
class UploadTaker : public HTTPBodyTaker {
  public:
    explicit UploadTaker(CICHTTP& s) : fSession(s) {
        fChunk = size_t(std::max<int32_t>(DAVSessionStore().UploadChunkSize(s), 1));
        fHeld.reserve(fChunk + kHTTPBodyPieceMax);
    }
    ZPErr Take(const char* bytes, size_t length) override {
        fHeld.insert(fHeld.end(), bytes, bytes + length);
        fBytes += length;
        return Flush(false);
    }
    ZPErr Flush(bool all) {
        size_t n = all ? fHeld.size() : fHeld.size() - fHeld.size() % fChunk;
        if (n == 0) return 0;
        ZPErr r = DAVSessionStore().UploadFile(fSession, reinterpret_cast<const uint8_t*>(fHeld.data()), n, 12, false);
        fHeld.erase(fHeld.begin(), fHeld.begin() + ptrdiff_t(n));
        return r;
    }
    uint64_t Bytes() const { return fBytes; }

  private:
    CICHTTP& fSession;
    size_t fChunk = 1;
    std::vector<char> fHeld;
    uint64_t fBytes = 0;
};

// What a PUT carries over from the file it replaces.
struct Kept {
    bool exists = false;
    int32_t index = -1;
    MLItem item;
    std::unique_ptr<DAVLockList> locks;
    std::string deadProperties;  // the stored document as text; empty: none
    bool replace = false;        // the old file goes (a folder without versions)
};

// The dead properties of the old file as the stored document's text.
void KeepDeadProperties(CICHTTP& s, Kept* k) {
    std::unique_ptr<DAVXMLDocument> document;
    if (ReadDeadProperties(&s, &k->item, kDAVInflateBound, &document) != DAVDeadProperties::kRead || !document) return;
    ZPHandle h = document->DumpToHandle();
    if (!h) return;
    const char* p = static_cast<const char*>(ZPLockHandle(h));
    if (p) k->deadProperties.assign(p, size_t(ZPGetHandleSize64(h)));
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
    while (!k->deadProperties.empty() && k->deadProperties.back() == 0) k->deadProperties.pop_back();
}

// The existing file: refusals, locks, what goes over. False when answered.
bool TakeExisting(CICHTTP& s, HTTPDAVState* d, Kept* k) {
    DAVStore& store = DAVSessionStore();
    HTTPLog(6, "PUT: Found existing item \"%s\" (Index=%d)", LogEscapeText(d->lastSegment).c_str(), int(k->index));
    const tContainerInfo* info = s.CoreContainerInfo();
    k->replace = !store.ServerVersionAtLeast(s, 10, 0) || !info || !(info->flagWord & 0x8000);
    if (DAVIsContainer(&k->item)) {
        DAVFail(s, 405, kMsgUploadFailed, 1033, d->lastSegment);
        return false;
    }
    if (k->replace && (MLItem::GetStatus(&k->item) & kStatusLocked)) {
        DAVFail(s, 403, kMsgUploadFailed, 1030);
        return false;
    }
    HTTPLog(8, "PUT: compute lock data for existing item");
    k->locks = ComputeWebDAVLockData(s, &k->item);
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1)) {
        DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        return false;
    }
    if (!EvaluateIfHeader(s, true, &k->item, k->locks.get())) {
        HTTPLog(6, "PUT: WebDAV \"If\" precondition failed");
        return false;
    }
    if (!CheckLock(s, true, k->locks.get(), nullptr, false, false)) {
        HTTPLog(6, "PUT: Missing or invalid WebDAV lock token");
        return false;
    }
    KeepDeadProperties(s, k);
    if (k->replace) {
        HTTPLog(6, "PUT: Replacing old version");
        // Marked only: the deletion is made once the new file is whole.
        store.SessDeleteFiles(s, MLItemNameText(&k->item).c_str());
    } else {
        HTTPLog(6, "PUT: Overwriting old version");
    }
    return true;
}

bool CheckNew(CICHTTP& s) {
    HTTPLog(6, "PUT: no existing item found, create new object");
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1)) {
        DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        return false;
    }
    if (!EvaluateIfHeader(s, true, nullptr, nullptr)) {
        HTTPLog(6, "PUT: WebDAV \"If\" precondition failed");
        return false;
    }
    if (!CheckLock(s, true, nullptr, nullptr, false, false)) {
        HTTPLog(6, "PUT: Missing or invalid parent WebDAV lock token");
        return false;
    }
    return true;
}

// The old file's locks, dead properties and marks on the new file's row.
void CarryOver(CICHTTP& s, HTTPDAVState* d, Kept& k, const DAVNewFile& f) {
    DAVStore& store = DAVSessionStore();
    if (k.locks && !k.locks->Unreadable()) {
        k.locks->SetReplacementID(f.lockObject);
        std::string text;
        if (k.locks->WriteText(&text)) {
            if (DAVStoreLockText(s, f.folder, f.index, text) == 0 && !k.replace)
                DAVStoreLockText(s, f.folder, k.index, std::string());
        }
    }
    std::string packed;
    uint16_t kind = 0;
    if (!k.deadProperties.empty() && DAVPackDeadProperties(k.deadProperties, &packed, &kind))
        store.SetListField(s, f.folder, f.index, 8088, int16_t(kind), packed.data(), packed.size());
    if (strcasecmp(d->safeName, ".DS_Store") == 0) {
        const int16_t hidden = 15;
        store.SetListField(s, f.folder, f.index, 8056, 7, &hidden, sizeof hidden);
    }
    if (k.exists && !k.replace) {
        // The replaced version is passed over by the name lookups of this session from now on.
        if (MLItem* old = store.Entry(s, f.folder, k.index)) {
            uint8_t flags[4] = {};
            MLItem::GetRecurFlags(old, flags);
            flags[1] = uint8_t(flags[1] | (kOlderVersionFlag >> 8));
            MLItem::SetField(old, 51, flags, 4, 122);
        }
    }
    store.ConfirmSent(s);
}

// A failed upload: the new file goes, a replaced one stays; then the answer.
void Abandon(CICHTTP& s, Kept& k, DAVNewFile* f, int32_t status, int32_t message, ZPErr code) {
    DAVDropFile(s, f);
    if (k.replace) DAVSessionStore().UndoSessDeletes(s);
    if (status) DAVFail(s, status, message, code);
    else {
        // The client has gone: nothing to answer.
        if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
        s.curOp = opDone;
        s.curStep = 0;
    }
}

void Store(CICHTTP& s, HTTPDAVState* d, Kept& k) {
    DAVStore& store = DAVSessionStore();
    DAVNewFile f;
    HTTPLog(6, "PUT: Creating file");
    if (ZPErr r = DAVBeginFile(s, d->safeName, &f)) {
        if (k.replace) store.UndoSessDeletes(s);
        DAVDropFile(s, &f);
        if (r == 1030) return DAVFail(s, 403, kMsgForbidden, 1030);
        return DAVFail(s, 500, kMsgUploadFailed, r, d->safeName);
    }
    HTTPLog(6, "PUT: File \"%s\" %s, ObjID=%d Parent index=%d", LogEscapeText(d->safeName).c_str(), "created",
            int(s.CoreCurrentObjID()), int(f.index));
    if (DAVExpectsContinue(s) && DAVSendContinue(s) != 0) return Abandon(s, k, &f, 0, 0, 0);
    UploadTaker taker(s);
    HTTPBodyOutcome outcome;
    ZPErr r = s.StreamRequestBody(taker, &outcome);
    if (r == 0) r = taker.Flush(true);
    if (r) {
        HTTPLog(2, "PUT: the body ended after %llu bytes: %d (%s)", static_cast<unsigned long long>(taker.Bytes()), int(r),
                outcome.why);
        // A body cut short by the client's end or silence stores nothing; the old file stays.
        int32_t status = outcome.answer ? outcome.answer : r == kHTTPErrTimeout ? 408 : r == kHTTPErrClosed ? 400 : 500;
        return Abandon(s, k, &f, status, status == 500 ? int32_t(kMsgUploadFailed) : int32_t(kMsgBadRequestBody), r);
    }
    HTTPLog(6, "curOp: PUT, upload size=%llu, eof=1", static_cast<unsigned long long>(taker.Bytes()));
    if ((r = DAVEndFile(s, &f)) != 0) return Abandon(s, k, &f, 500, kMsgUploadFailed, r);
    if (s.CoreCurrentObjID() != f.folder) s.CoreSetOpenObject(f.folder);
    CarryOver(s, d, k, f);
    if (k.replace && (r = store.CommitSessDeletes(s)) != 0) HTTPLog(1, "PUT: the replaced file was not deleted: %d", int(r));
    char base[300];
    s.MakeSiteBaseURL(base, sizeof base);
    const std::string location = std::string(base) + DAVLockRootPath(s);
    DAVAnswerWithETag(s, k.exists ? 204 : 201, store.Entry(s, f.folder, f.index), k.exists ? nullptr : location.c_str());
}

// The PUTs of one name in one folder run one after another: the names in their folders (by the
// folder's store identity) with a PUT under way in any connection's task. A second PUT of a new
// name waits for the first and then replaces what it stored, where both would have made a file
// of that name beside the other.
class NameTurn {
  public:
    NameTurn(CICHTTP& s, const char* name) {
        const MLItem* folder = s.CoreObjectItem();
        fKey = folder ? std::to_string(DAVLockObjectIDOf(folder)) : DAVParentPath(s);
        fKey += '/';
        for (const char* p = name; *p; p++) fKey += char(tolower(static_cast<unsigned char>(*p)));
        const int64_t until = ZPMicroseconds() + kLongestWait;
        while (Taken().count(fKey) && ZPMicroseconds() < until)
            if (DAVSessionStore().WaitInput(s, 20) != 0) break;
        fHeld = Taken().insert(fKey).second;
    }
    ~NameTurn() {
        if (fHeld) Taken().erase(fKey);
    }
    NameTurn(const NameTurn&) = delete;
    NameTurn& operator=(const NameTurn&) = delete;

  private:
    // A PUT that holds its name longer is not waited for (its client may trickle the body).
    static constexpr int64_t kLongestWait = 120 * 1000000LL;
    static std::set<std::string>& Taken() {
        static std::set<std::string> taken;
        return taken;
    }
    std::string fKey;
    bool fHeld = false;
};

}  // namespace

void DoPUT(CICHTTP& s, int32_t event, int32_t result, MLItem*) {
    if (!DAVStepReady(s, "PUT", event, result, kMsgOpenFailed)) return;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d || !s.pURLParser) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    if (!d->lastSegment[0]) {
        HTTPLog(1, "PUT: Request failed, filename gone missing?!?!");
        return DAVFail(s, 500, kMsgOperationFailed, 0);
    }
    NameTurn turn(s, d->lastSegment);
    if (s.curOp == opDone) return;
    Kept k;
    k.exists = DAVFindTarget(s, &k.index, &k.item);
    // The client's entity-tag conditions hold before anything changes: a PUT made against a
    // version that is no longer there (or "If-None-Match: *" on a name taken) replaces nothing.
    if (!s.CheckIfMatch(k.exists ? &k.item : nullptr)) {
        HTTPLog(6, "PUT: If-Match / If-None-Match precondition failed");
        return DAVAnswerEmpty(s, 412);
    }
    if (k.exists ? !TakeExisting(s, d, &k) : !CheckNew(s)) return;
    Store(s, d, k);
}
