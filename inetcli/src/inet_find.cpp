// Finding what a session has open: an entry by its identifiers or by its name in the current
// object and the connection's other open objects, the object opened from an entry, and closing the
// container below the current object.
#include <strings.h>

#include <cstring>
#include <string>

#include "data/item_name.h"
#include "inet_internal.h"
#include "inetcli/inet_client.h"

namespace {

// The connection's open objects (proxies with an ObjID), the current one left out.
template <class Visit>
bool ForOtherOpenObjects(CICMGConnObject* conn, CInetObject* current, Visit visit) {
    for (CMGServObject* s = conn->fRegistry; s; s = s->fNext) {
        auto* o = dynamic_cast<CInetObject*>(s);
        if (!o || o == current || o->ObjTag != kInetObjectTag || o->ObjID < 0) continue;
        if (visit(o)) return true;
    }
    return false;
}

bool NameInObject(CInetObject* o, const char* name, int16_t* objID, int32_t* index, uint32_t filter) {
    CRecordDataStore* store = o->ListingStore();
    // The latest deleted or hidden entry of the name, should no other have it.
    bool fallback = false;
    uint32_t fallbackSequence = 0;
    int32_t fallbackIndex = -1;
    MLItem scratch;
    for (int32_t r = 0; store && r < store->RowCount(); r++) {
        const MLItem* e = store->PeekItem(r, &scratch);
        if (!e || IsItemExcluded(e, filter)) continue;
        if (strcasecmp(MLItemNameText(e).c_str(), name) != 0) continue;
        uint8_t view[4];
        MLItem::GetRecurFlags(e, view);
        bool hidden = (view[0] | view[1] << 8) & 0x800;
        if (!(MLItem::GetStatus(e) & 0x10) && !hidden) {
            *objID = o->ObjID;
            *index = MLItem::GetMGPIndex(e);
            return true;
        }
        if (!fallback || e->sequence > fallbackSequence) {
            fallback = true;
            fallbackSequence = e->sequence;
            fallbackIndex = MLItem::GetMGPIndex(e);
        }
    }
    if (!fallback) return false;
    *objID = o->ObjID;
    *index = fallbackIndex;
    return true;
}

}  // namespace

bool CInetClient::FindObjectByIDsEx(int16_t* objID, int32_t* index, int kind, uint32_t filter, uint32_t siteID,
                                    uint32_t messageID, uint32_t itemID, uint32_t threadID, uint32_t clientID,
                                    bool currentOnly) {
    *objID = -1;
    *index = -1;
    if (!IsConnValid()) return false;
    if (!messageID && !itemID && !clientID && !(threadID && siteID)) return false;
    // A match by message id alone leaves its place without a "found" (the item id did not match
    // as well); the place found is the answer.
    auto in = [&](CInetObject* o) {
        int16_t id = -1;
        int32_t at = -1;
        bool found = FindItemByIDs(o, &id, &at, kind, filter, siteID, messageID, itemID, threadID, clientID);
        if (!found && id == -1) return false;
        *objID = id;
        *index = at;
        return true;
    };
    CInetObject* current = GetInetObject(-1);
    if (current && in(current)) return true;
    if (currentOnly) return false;
    return ForOtherOpenObjects(fConn, current, in);
}

bool CInetClient::FindObjectByName(const char* name, int16_t* objID, int32_t* index, uint32_t filter,
                                   bool currentOnly) {
    *objID = -1;
    *index = -1;
    if (!name || !*name || !IsConnValid()) return false;
    CInetObject* current = GetInetObject(-1);
    if (current && NameInObject(current, name, objID, index, filter)) return true;
    if (currentOnly) return false;
    return ForOtherOpenObjects(fConn, current,
                               [&](CInetObject* o) { return NameInObject(o, name, objID, index, filter); });
}

bool CInetClient::FindOpenObject(int16_t* objID, int16_t parent, int32_t index) {
    *objID = -1;
    if (!IsConnValid() || index < 0) return false;
    return ForOtherOpenObjects(fConn, nullptr, [&](CInetObject* o) {
        if (o->fOwnItem.ObjID != parent || o->fOwnItem.Index != index) return false;
        *objID = o->ObjID;
        return true;
    });
}

ZPErr CInetClient::CloseParentObject(int32_t delay) {
    if (!IsConnValid()) return kInetErrConnGone;
    if (!GetInetObject(-1) || fStack.empty()) return kInetErrNoCurrent;
    int16_t parent = fStack.back();
    fStack.pop_back();
    CInetObject* o = fConn->FindInetObject(parent);
    if (!o) return kInetErrNoObject;
    if (o->State.state == kObjOpening) o->State.state = kObjClosing;
    else o->DoObjClose(delay < 0 ? (IsContainerType(o->fObjType) ? fContainerCloseDelay : fItemCloseDelay) : delay, 1);
    return 0;
}
