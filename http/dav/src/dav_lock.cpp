// LOCK: a new write lock on an existing item (exclusive or shared, of depth 0 or infinity), a new
// empty file locked for a name that names nothing yet, and a refresh of a lock whose token the
// If header names. The locks live in the items' lock text; the answer is the lock discovery.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "zp/zp_log.h"
#include "dav_handlers.h"
#include "dav_method.h"
#include "dav_upload.h"

namespace {

constexpr char kPropStart[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><a:prop xmlns:a=\"DAV:\"><a:lockdiscovery>";
constexpr char kPropEnd[] = "</a:lockdiscovery></a:prop>";

// The first value of a Timeout header as "Second-n": true with n (at least 1 second, and never
// so long that the end of the lock would pass the 32-bit clock); false for anything else.
bool TimeoutSeconds(CICHTTP& s, uint32_t now, bool* present, uint32_t* seconds) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("timeout");
    std::string v = h ? h->GetValue() : "";
    *present = !v.empty();
    v = v.substr(0, v.find(','));
    while (!v.empty() && isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
    while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    if (v.size() <= 7 || strncasecmp(v.c_str(), "Second-", 7) != 0 || v.size() > 7 + 10) return false;
    uint64_t n = 0;
    for (size_t i = 7; i < v.size(); i++) {
        if (!isdigit(static_cast<unsigned char>(v[i]))) return false;
        n = n * 10 + uint64_t(v[i] - '0');
    }
    if (n > 0xFFFFFFFFull) return false;
    n = std::max<uint64_t>(n, 1);
    *seconds = uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFull - now));
    return true;
}

// The lock a lockinfo body asks for.
DAVLockEntry NewEntry(CICHTTP& s, bool existing) {
    DAVStore& store = DAVSessionStore();
    DAVLockEntry e;
    e.created = store.Now(s);
    e.ownerUser = uint32_t(store.UserCID(s));
    DAVXMLDocument* body = DAVRequestDocument(s);
    DAVXMLElement* scope = body ? body->FindElement("lockscope", kDAVNamespace) : nullptr;
    DAVXMLElement* first = scope ? scope->FirstChildElement() : nullptr;
    e.scope = first && first->Is("shared", kDAVNamespace) ? kDAVLockShared : kDAVLockExclusive;
    if (DAVXMLElement* owner = body ? body->FindElement("owner", kDAVNamespace) : nullptr) {
        size_t length = 0;
        const char* text = owner->Write(nullptr, &length, true);
        e.ownerText.assign(text, length);
    }
    bool present = false;
    uint32_t seconds = 0;
    if (TimeoutSeconds(s, e.created, &present, &seconds)) {
        e.timeout = seconds;
        e.refreshed = e.created;
    }
    const HTTPHeaderPair* depth = s.reqHeaders.Find("depth");
    e.depth = existing && depth && strcmp(depth->GetValue(), "0") == 0 ? 0 : kDAVLockDepthInfinity;
    return e;
}

bool HasLockInfo(CICHTTP& s) {
    DAVXMLDocument* body = DAVRequestDocument(s);
    return body && body->FindElement("lockinfo", kDAVNamespace);
}

void AnswerLocked(CICHTTP& s, const std::string& root) {
    HTTPLog(3, "LOCK: conflicting lock at \"%s\"", LogEscapeText(root).c_str());
    DAVSendXMLAnswer(s, 423,
                     DAVErrorBody("<a:no-conflicting-lock><a:href>" + DAVEscapeXML(root.substr(0, 2047), false) +
                                  "</a:href></a:no-conflicting-lock>"));
}

void AnswerRefreshFailed(CICHTTP& s) {
    DAVSendXMLAnswer(s, 412, DAVErrorBody("<a:lock-token-matches-request-uri/>"));
}

// A conflict of a new lock with the locks that reach the item: its root, or "" when none.
std::string Conflict(CICHTTP& s, DAVLockList* own, DAVLockEntry* e, const std::string& root) {
    if (own) {
        if (own->Unreadable()) return root;
        if (own->CountActive(0) > 0 && e->scope == kDAVLockExclusive) return root;
        for (int32_t n = 0; const DAVLockEntry* a = own->GetActive(n, 0); n++) {
            if (a->scope == kDAVLockExclusive) return root;
            // A second shared lock of the same user in the same second gets a token of its own.
            if (a->created == e->created && a->ownerUser == e->ownerUser && a->timeout == e->timeout) {
                e->created++;
                if (e->refreshed) e->refreshed = e->created;
                n = -1;
            }
        }
    }
    DAVPathLockList* path = DAVRequestPathLocks(s);
    int32_t depth = 1;
    for (int32_t i = path ? path->TargetElements() : 0; path && i < path->GetCount(); i++) {
        const int32_t count = path->CountActiveAt(i, depth);
        bool exclusive = e->scope == kDAVLockExclusive && count > 0;
        for (int32_t n = 0; n < count && !exclusive; n++) {
            const DAVLockEntry* a = path->GetActiveAt(i, n, depth);
            exclusive = !a || a->scope == kDAVLockExclusive;
        }
        if (exclusive) return path->GetPathAt(i) ? path->GetPathAt(i) : root;
        if (depth < kDAVLockDepthInfinity) depth++;
    }
    return std::string();
}

// A conflict of a new lock of infinite depth with the locks held inside the collection it covers:
// the locked member's href, or "" when none.
std::string MemberConflict(CICHTTP& s, const DAVLockEntry& e) {
    for (DAVLockList* m : DAVMemberLocks(s)) {
        bool conflict = m->Unreadable() || (e.scope == kDAVLockExclusive && m->CountActive(0) > 0);
        for (int32_t n = 0; !conflict && m->GetActive(n, 0); n++) conflict = m->GetActive(n, 0)->scope == kDAVLockExclusive;
        if (conflict) return m->GetPath() ? m->GetPath() : DAVLockRootPath(s);
    }
    return std::string();
}

// The answer: the active locks of list (root: root), then, when along, those of the path that
// reach the item.
void AnswerLock(CICHTTP& s, int32_t status, const DAVLockList& list, const std::string& root, bool along,
                const std::string& token) {
    const uint32_t now = DAVSessionStore().Now(s);
    std::string body = kPropStart;
    for (int32_t n = 0; const DAVLockEntry* e = list.GetActive(n, 0); n++)
        WriteActiveLock(s, &body, *e, now, list.GetObjectID(), root);
    DAVPathLockList* path = along ? DAVRequestPathLocks(s) : nullptr;
    int32_t depth = 1;
    for (int32_t i = path ? path->TargetElements() : 0; path && i < path->GetCount(); i++) {
        for (int32_t n = 0; const DAVLockEntry* e = path->GetActiveAt(i, n, depth); n++)
            WriteActiveLock(s, &body, *e, now, path->GetObjectIDAt(i), path->GetPathAt(i) ? path->GetPathAt(i) : "");
        if (depth < kDAVLockDepthInfinity) depth++;
    }
    body += kPropEnd;
    DAVSendXMLAnswer(s, status, body, token.empty() ? nullptr : token.c_str());
}

// The text of a list into the entry at a row of the open folder: 0, or the status to refuse with
// (507 when the text would pass its bound, 500 when the core server did not take it); nothing is
// answered here.
int32_t StoreList(CICHTTP& s, const DAVLockList& list, int32_t index, const MLItem* entry, ZPErr* why) {
    std::string text;
    *why = 0;
    if (!list.WriteText(&text)) {
        HTTPLog(2, "LOCK: the lock data would pass %zu bytes: refused", kDAVLockTextBound);
        *why = kDAVNoMemory;
        return 507;
    }
    if (!DAVLockTextFits(s, entry, text)) {
        HTTPLog(2, "LOCK: lock data of %zu bytes would not fit the item's listing row: refused", text.size());
        *why = kDAVNoMemory;
        return 507;
    }
    *why = DAVStoreLockText(s, s.CoreCurrentObjID(), index, text);
    return *why ? 500 : 0;
}

void RefuseStore(CICHTTP& s, int32_t status, ZPErr why) {
    DAVFail(s, status, status == 507 ? kMsgNoResources : kMsgOperationFailed, why);
}

void LockItem(CICHTTP& s, const MLItem& target, int32_t index) {
    HTTPLog(6, "LOCK: Found target item (ObjID: %d, Index: %d)", int(target.ObjID), int(index));
    HTTPLog(8, "LOCK: Compute lock data for target item");
    std::unique_ptr<DAVLockList> own = ComputeWebDAVLockData(s, &target);
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    const std::string root = DAVLockRootPath(s);
    DAVLockEntry e = NewEntry(s, true);
    std::string conflict = Conflict(s, own.get(), &e, root);
    if (conflict.empty() && e.depth == kDAVLockDepthInfinity) {
        if (int32_t r = DAVCollectMemberLocks(s, target, index))
            return DAVFail(s, r == 1030 ? 403 : 500, kMsgOperationFailed, r);
        conflict = MemberConflict(s, e);
    }
    if (!conflict.empty()) return AnswerLocked(s, conflict);
    const uint64_t object = DAVLockObjectIDOf(&target);
    if (!own) {
        own = NewDAVLockList(s);
        if (!own) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    }
    own->SetObject(object, root.c_str());
    const std::string token = MakeLockToken(DAVSessionStore().SiteID(s), object, e);
    if (!own->Add(&e)) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    ZPErr why = 0;
    if (int32_t status = StoreList(s, *own, index, &target, &why)) return RefuseStore(s, status, why);
    AnswerLock(s, 200, *own, root, true, token);
}

// A new empty file, locked.
void LockUnmapped(CICHTTP& s, HTTPDAVState* d) {
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    std::unique_ptr<DAVLockList> local = NewDAVLockList(s);
    if (!local) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    if (!EvaluateIfHeader(s, true, nullptr, local.get()) || !CheckLock(s, true, local.get(), nullptr, false, false))
        return;
    DAVNewFile f;
    ZPErr r = DAVBeginFile(s, d->safeName, &f);
    if (!r) r = DAVEndFile(s, &f);
    if (r) {
        DAVDropFile(s, &f);
        if (r == 1030) return DAVFail(s, 403, kMsgForbidden, 1030);
        return DAVFail(s, 500, kMsgUploadFailed, r);
    }
    const std::string root = DAVLockRootPath(s);
    DAVLockEntry e = NewEntry(s, false);
    local->SetObject(f.lockObject, root.c_str());
    const std::string token = MakeLockToken(DAVSessionStore().SiteID(s), f.lockObject, e);
    if (!local->Add(&e)) {
        DAVDropFile(s, &f);
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    }
    if (strcmp(d->safeName, ".DS_Store") == 0) {
        const int16_t hidden = 15;
        DAVSessionStore().SetListField(s, f.folder, f.index, 8056, 7, &hidden, sizeof hidden);
    }
    ZPErr why = 0;
    if (int32_t status = StoreList(s, *local, f.index, DAVSessionStore().Entry(s, f.folder, f.index), &why)) {
        // No lock is held: the file made for it goes as well.
        DAVDropFile(s, &f);
        return RefuseStore(s, status, why);
    }
    AnswerLock(s, 201, *local, root, false, token);
}

// The refreshed lock's times.
void Refresh(CICHTTP& s, DAVLockEntry* e) {
    const uint32_t now = DAVSessionStore().Now(s);
    bool present = false;
    uint32_t seconds = 0;
    if (TimeoutSeconds(s, now, &present, &seconds)) {
        e->timeout = seconds;
        e->refreshed = now;
    } else if (present) {
        e->timeout = e->refreshed = 0;
    } else {
        e->refreshed = now;
    }
}

// A refresh of a lock of an ancestor (element of the path): stored on the ancestor's entry.
void RefreshAlongPath(CICHTTP& s, const std::string& token, int32_t status) {
    DAVPathLockList* path = DAVRequestPathLocks(s);
    int32_t element = -1, n = -1;
    DAVLockEntry e;
    const int32_t start = path ? path->TargetElements() : 0;
    if (!path || !path->ValidateToken(token.c_str(), 1, &element, &n, start) ||
        !path->FindByToken(nullptr, token.c_str(), &n, &e, &element, start))
        return AnswerRefreshFailed(s);
    Refresh(s, &e);
    DAVLockEntry answer;
    answer.CopyFrom(&e);
    path->ReplaceAt(element, n, &e);
    std::string text;
    if (!path->WriteTextAt(element, &text)) return DAVFail(s, 507, kMsgNoResources, kDAVNoMemory);
    if (ZPErr r = DAVStoreElementText(s, path, element, text)) {
        if (r == kDAVNotFound) return AnswerRefreshFailed(s);
        return DAVFail(s, 500, kMsgOperationFailed, r);
    }
    DAVLockList one(DAVSessionStore().SiteID(s), DAVLockClock, &s);
    one.SetObject(path->GetObjectIDAt(element), nullptr);
    one.Add(&answer);
    AnswerLock(s, status, one, path->GetPathAt(element) ? path->GetPathAt(element) : "", false, "");
}

void RefreshItem(CICHTTP& s, const MLItem& target, int32_t index) {
    std::unique_ptr<DAVLockList> own = ComputeWebDAVLockData(s, &target);
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    std::string token;
    if (!EvaluateIfHeader(s, true, &target, own.get(), &token) || token.empty()) return AnswerRefreshFailed(s);
    int32_t n = -1;
    if (!own || !own->ValidateToken(token.c_str(), 0, &n)) return RefreshAlongPath(s, token, 200);
    DAVLockEntry e;
    if (!own->FindByToken(token.c_str(), &n, &e)) return AnswerRefreshFailed(s);
    Refresh(s, &e);
    DAVLockEntry answer;
    answer.CopyFrom(&e);
    own->Replace(n, &e);
    ZPErr why = 0;
    if (int32_t status = StoreList(s, *own, index, &target, &why)) return RefuseStore(s, status, why);
    DAVLockList one(DAVSessionStore().SiteID(s), DAVLockClock, &s);
    one.SetObject(own->GetObjectID(), nullptr);
    one.Add(&answer);
    AnswerLock(s, 200, one, DAVLockRootPath(s), false, "");
}

void RefreshUnmapped(CICHTTP& s) {
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1))
        return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    std::unique_ptr<DAVLockList> local = NewDAVLockList(s);
    std::string token;
    if (!local || !EvaluateIfHeader(s, true, nullptr, local.get(), &token) || token.empty())
        return AnswerRefreshFailed(s);
    // Nothing is created: the answer is that of a refresh.
    RefreshAlongPath(s, token, 200);
}

}  // namespace

bool DAVLockOpenTarget(CICHTTP& s) {
    MLItem target;
    if (!DAVOpenedTarget(s, &target)) return false;
    DAVStepOnOpenedTarget(s, [&] {
        if (HasLockInfo(s)) LockItem(s, target, -1);
        else RefreshItem(s, target, -1);
    });
    return true;
}

void DoLOCK(CICHTTP& s, int32_t event, int32_t result, MLItem*) {
    if (!DAVStepReady(s, "LOCK", event, result, kMsgOpenFailed)) return;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d || !s.pURLParser) return DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
    int32_t index = -1;
    MLItem target;
    const bool exists = DAVFindTarget(s, &index, &target);
    const bool lockinfo = HasLockInfo(s);
    if (exists) return lockinfo ? LockItem(s, target, index) : RefreshItem(s, target, index);
    return lockinfo ? LockUnmapped(s, d) : RefreshUnmapped(s);
}
