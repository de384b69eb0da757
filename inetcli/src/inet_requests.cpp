// What a session asks of an object that is already open (listing refills, calendar ranges,
// deleted items, open attributes, selections, user lists, who-is queries), the object's listeners,
// and the keyed attachments front ends hang on objects.
#include <cstring>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"

namespace {

// The data-range request: [start, end) of (offset, kind) with two option words.
ZPErr SendDataRange(CInetObject* o, uint64_t start, uint16_t startKind, uint64_t end, uint16_t endKind, uint16_t a,
                    uint16_t b) {
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    ZPStore16(rec + 2, 1);
    memcpy(rec + 4, &start, 8);
    ZPStore16(rec + 12, startKind);
    memcpy(rec + 14, &end, 8);
    ZPStore16(rec + 22, endKind);
    ZPStore16(rec + 24, a);
    ZPStore16(rec + 26, b);
    o->State = {kObjFilling, 0, o->State.extra};
    return o->SendMsg(kMGPClassDataRange, rec, false);
}

}  // namespace

ZPErr CInetObject::DoObjRefillListing(const uint16_t* optionA, const uint16_t* optionB) {
    return SendDataRange(this, 0, 1, 0, 24, optionA ? *optionA : 0, optionB ? *optionB : 0);
}

ZPErr CInetObject::DoObjFillCalendar(uint32_t first, uint32_t last) {
    return SendDataRange(this, first, 0, last, 0, 0x2000, 0x40);
}

ZPErr CInetObject::DoObjGetDeletedItems() {
    DeletedItemsWanted = true;
    return SendDataRange(this, 0, 1, 0, 24, 0x4, 0x10);
}

ZPErr CInetObject::DoObjSetOpenAttrs(uint16_t attributes) {
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    const uint16_t words[] = {uint16_t(ObjID), 8104, 0, 0, 4, 122, attributes};
    for (size_t i = 0; i < 7; i++) ZPStore16(rec + 2 * i, words[i]);
    return SendMsg(kMGPClassFieldUpdate, rec, false);
}

ZPErr CInetObject::DoObjSelect(int16_t first, int16_t second, int16_t third) {
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(ObjID));
    ZPStore16(rec + 2, uint16_t(first));
    if (second != -1) {
        ZPStore16(rec + 4, 1);
        ZPStore16(rec + 6, uint16_t(second));
    }
    ZPStore16(rec + 8, uint16_t(third));
    State = {kObjSelecting, 0, State.extra};
    return SendMsg(kMGPClassSelect, rec, false);
}

ZPErr CInetObject::DoObjListUsers(int16_t first, int16_t second, const uint8_t* name) {
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    rec[2] = uint8_t(second);
    ZPStore16(rec + 4, uint16_t(first));
    if (name) {
        uint8_t n = std::min<uint8_t>(name[0], 41);
        rec[6] = n;
        memcpy(rec + 7, name + 1, n);
    }
    State = {kObjFilling, 0, State.extra};
    return SendMsg(kMGPClassListUsers, rec, false);
}

ZPErr CInetObject::DoObjOpenUserList(int16_t first, int16_t second, const uint8_t* name) {
    memset(&ReqData, 0, sizeof ReqData);
    uint8_t* r = ReqData.record;
    r[2] = uint8_t(second);
    ZPStore16(r + 4, uint16_t(first));
    if (name) {
        uint8_t n = std::min<uint8_t>(name[0], 41);
        r[6] = n;
        memcpy(r + 7, name + 1, n);
    }
    ReqData.cls = 41;
    ReqData.option |= 0x4;
    State = {kObjNotOpen, 0, -1};
    return SendRequest(0, 0, true);
}

ZPErr CInetObject::DoObjWhosQuery(int16_t objID, const uint8_t* name, int32_t kind, int16_t second, uint8_t third) {
    memset(&ReqData, 0, sizeof ReqData);
    uint8_t* r = ReqData.record;
    ZPStore16(r, uint16_t(objID));
    if (kind < 256) {
        r[7] = uint8_t(kind);
        if (name) {
            uint8_t n = std::min<uint8_t>(name[0], 200);
            r[10] = n;
            memcpy(r + 11, name + 1, n);
        }
    } else {
        // A name/value list: its byte count at 10, entries of {tag, length, value} from 11 (the kind a
        // 16-bit value, the name a text).
        r[7] = 64;
        uint8_t* p = r + 11;
        auto put = [&p](uint16_t tag, const void* value, uint8_t length) {
            ZPStore16(p, tag);
            p[2] = length;
            memcpy(p + 3, value, length);
            p += 3 + length;
        };
        uint16_t k = static_cast<uint16_t>(kind);
        put(1006, &k, 2);
        if (name) put(1000, name + 1, std::min<uint8_t>(name[0], 200));
        r[10] = uint8_t(p - (r + 11));
    }
    ZPStore16(r + 2, uint16_t(second));
    r[6] = third;
    ReqData.cls = 59;
    State = {kObjNotOpen, 0, -1};
    ZPErr sent = SendRequest(7, 62, true);
    return State.state == kObjDuplicate ? 0 : sent;
}

// ---- listeners -----------------------------------------------------------------------------------------

CInetListenerQ::~CInetListenerQ() {
    std::vector<CInetListener*> gone;
    gone.swap(fListeners);
    for (CInetListener* l : gone) l->ObjectGone();
}

ZPErr CInetListenerQ::AddListener(CInetListener* listener) {
    for (CInetListener* l : fListeners)
        if (l == listener) return 1702;
    try {
        fListeners.push_back(listener);
    } catch (const std::bad_alloc&) {
        return kInetErrNoMemory2;
    }
    return 0;
}

ZPErr CInetListenerQ::RemoveListener(CInetListener* listener) {
    for (size_t i = 0; i < fListeners.size(); i++)
        if (fListeners[i] == listener) {
            fListeners.erase(fListeners.begin() + static_cast<ptrdiff_t>(i));
            return 0;
        }
    return kInetErrOpenFailed;
}

ZPErr CInetObject::AddListener(CInetListener* listener) {
    if (!Listeners) Listeners.reset(new (std::nothrow) CInetListenerQ);
    if (!Listeners) return kInetErrNoMemory2;
    return Listeners->AddListener(listener);
}

ZPErr CInetObject::RemoveListener(CInetListener* listener) {
    if (!Listeners) return kInetErrOpenFailed;
    return Listeners->RemoveListener(listener);
}

void CInetObject::TellListenersFill() {
    if (!Listeners) return;
    // A listener may leave while it is told: walk a copy.
    std::vector<CInetListener*> all = Listeners->Listeners();
    AddRef();
    for (CInetListener* l : all) l->Fill();
    Release();
}

void CInetObject::TellListenersRowChanged(int32_t row) {
    if (!Listeners) return;
    std::vector<CInetListener*> all = Listeners->Listeners();
    for (CInetListener* l : all) {
        int32_t node = l->FindNode(row);
        if (node >= 0 && !l->IsRowVisible(row)) l->RemoveNode(node);
        else l->OnRowChanged(row);
    }
}

ZPErr CInetObject::RebuildRowMap(CRowMap* map) {
    if (!map) return 0;
    AddRef();
    // A session map rebuilds under its semaphore with its own filter, not as a plain map.
    if (auto* session = dynamic_cast<CInetRowMap*>(map)) session->Rebuild();
    else map->Rebuild();
    Release();
    return 0;
}

// ---- keyed attachments -------------------------------------------------------------------------------

namespace {

void ReleaseRecord(InetAttachment* a) {
    a->keepProc = nullptr;
    if (a->freeProc) {
        AttachmentFree f = a->freeProc;
        a->freeProc = nullptr;
        f(a->userData);
    } else if (a->userData) {
        ZPDisposePtr(a->userData);
    }
    a->userData = nullptr;
    a->key = 0;
}

InetAttachment* FindRecord(CInetObject* o, uint32_t key) {
    if (!o) return nullptr;
    for (auto& a : o->Attachments)
        if (a.key == key) return &a;
    return nullptr;
}

}  // namespace

bool SetAttachment(CInetObject* object, uint32_t key, void* userData, AttachmentFree freeProc,
                   AttachmentKeep keepProc) {
    if (!object) return false;
    if (InetAttachment* a = FindRecord(object, key)) {
        ReleaseRecord(a);
        *a = {key, userData, freeProc, keepProc};
        return true;
    }
    try {
        object->Attachments.push_back({key, userData, freeProc, keepProc});
    } catch (const std::bad_alloc&) {
        InetAttachment lost{key, userData, freeProc, keepProc};
        ReleaseRecord(&lost);
        return false;
    }
    return true;
}

bool ReplaceAttachmentData(CInetObject* object, uint32_t key, void* userData) {
    InetAttachment* a = FindRecord(object, key);
    if (!a) return false;
    a->userData = userData;
    return true;
}

void* GetAttachment(CInetObject* object, uint32_t key) {
    InetAttachment* a = FindRecord(object, key);
    return a ? a->userData : nullptr;
}

void RemoveAttachment(CInetObject* object, uint32_t key) {
    if (!object) return;
    auto& v = object->Attachments;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].key == key) {
            InetAttachment a = v[i];
            v.erase(v.begin() + static_cast<ptrdiff_t>(i));
            ReleaseRecord(&a);
            return;
        }
}

void ClearAttachments(CInetObject* object) {
    if (!object) return;
    std::vector<InetAttachment> all;
    all.swap(object->Attachments);
    for (auto& a : all) ReleaseRecord(&a);
}

void PruneAttachments(CInetObject* object) {
    if (!object) return;
    std::vector<InetAttachment> kept, gone;
    for (auto& a : object->Attachments) {
        if (a.keepProc && !a.keepProc(a.userData)) gone.push_back(a);
        else kept.push_back(a);
    }
    object->Attachments.swap(kept);
    for (auto& a : gone) ReleaseRecord(&a);
}

void MoveAttachments(CInetObject* to, CInetObject* from) {
    if (!to || !from || to == from) return;
    for (auto& a : from->Attachments) to->Attachments.push_back(a);
    from->Attachments.clear();
}

bool HasAttachments(CInetObject* object) { return object && !object->Attachments.empty(); }
