// Changing the store's tree: creating objects, deleting and undeleting them (also for this session
// only), renaming, moving, copying, linking and reordering entries, and uploading files in chunks.
#include <algorithm>
#include <cstring>
#include <string>

#include "data/item_name.h"
#include "data/object_types.h"
#include "inet_write_util.h"
#include "inetcli/inet_client.h"
#include "zp/zp_wait.h"

using namespace inetwrite;

namespace {

// An upload chunk's length word has 15 bits: a chunk never carries more than this, whatever the
// link's message size says.
constexpr int32_t kMaxUploadChunk = 0x7FFF;

void PutName(uint8_t* at, const char* name, size_t max) {
    size_t n = name ? std::min(strlen(name), max) : 0;
    at[0] = uint8_t(n);
    if (n) memcpy(at + 1, name, n);
}

// The ten values of a move, copy, link or reorder: an item (message, document, file) is named with
// Index -1 and the given Index as its part of kind 7; a container by its Index.
void FillMoveCopy(uint8_t* rec, CInetObject* src, int16_t srcIndex, CInetObject* dst, int16_t dstIndex,
                  int16_t option) {
    auto side = [](CInetObject* o, int16_t index, uint8_t* id, uint8_t* idx, uint8_t* part, uint8_t* kind) {
        ZPStore16(id, uint16_t(o->ObjID));
        if (IsItemType(o->fObjType)) {
            ZPStore16(idx, uint16_t(-1));
            ZPStore16(part, uint16_t(index));
            ZPStore16(kind, 7);
        } else {
            ZPStore16(idx, uint16_t(index));
        }
    };
    side(src, srcIndex, rec, rec + 2, rec + 20, rec + 14);
    side(dst, dstIndex, rec + 4, rec + 6, rec + 22, rec + 16);
    ZPStore16(rec + 8, 1);
    ZPStore16(rec + 18, uint16_t(option));
}

}  // namespace

// The size of one upload chunk on a link whose messages carry packet data bytes.
int32_t InetUploadChunkSize(int32_t packet) {
    int32_t chunk = packet - 8;
    chunk = std::min(chunk, kMaxUploadChunk);
    chunk = std::min(chunk, kMGPMaxBody - 8);  // and the record that carries it
    return std::max(chunk, 1);
}

ZPErr CInetClient::CreateObject(uint8_t type, const char* name, uint16_t formID, uint16_t formWord2,
                                uint16_t containerWord, uint16_t positionWord, const uint16_t* threeWords,
                                uint8_t option) {
    if (!IsConnValid()) {
        Log(1, "CreateObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    int16_t pushed = -1;
    CInetObject* proxy = NewProxy(-1, true, &pushed);
    if (!proxy) return kInetErrNoMemory;
    Log(5, "CreateObject: Name=\"%s\"", name ? name : "");
    uint8_t p[64];
    PutName(p, name, 63);
    ZPErr r = 0;
    for (int pass = 0; pass < 2; pass++) {
        CInetObject* cur = GetInetObject(-1);
        if (!cur) break;
        if (pushed != -1) {
            alignas(8) uint8_t focus[kMGPRecvRecord] = {0};
            ZPStore16(focus, uint16_t(pushed));
            cur->SendMsg(kMGPClassFocus, focus, false);
        }
        cur->SendCreateObject(type, 0, formID, p, formWord2, threeWords, nullptr, containerWord, positionWord, option);
        // The new object's open reply may come in the open class as well as in the request's.
        if (tPendingEntry* e = fConn->LastPendingEntry(); e && e->object == cur && e->count > 0 && e->count < 3)
            e->classes[e->count++] = 7;
        r = WaitForOpen();
        if (r != -1 || !GetInetObject(-1)) break;
        if (pass == 1) {
            CloseObject(-1);
            r = kInetErrOpenFailed;
        }
    }
    if (r == 0) {
        r = ZPWaitUntil(
            [this] {
                CInetObject* o = GetInetObject(-1);
                return !o || !IsBusyState(o->State.state) || o->State.error;
            },
            [this](uint32_t pass) { return BackoffPass(pass); });
    }
    if (IsConnValid() && !GetInetObject(-1) && pushed != -1) PopObjID();
    return r;
}

ZPErr CInetClient::DeleteObject(int16_t index) {
    if (!IsConnValid()) {
        Log(1, "DeleteObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    Log(5, "DeleteObject: Parent ObjID=%u, Index=%d", unsigned(uint16_t(cur->ObjID)), index);
    if (ZPErr r = WaitForObject(-1)) return r;
    cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    cur->State = {kObjDeleting, 0, -1};
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(cur->ObjID));
    ZPStore16(rec + 2, uint16_t(index));
    uint16_t t = cur->fObjType;
    bool item = t == 3 || t == 4 || t == 12 || t == 14 || t == 17 || t == 22;
    ZPStore16(rec + 4, uint16_t(item && index != -1 ? 7 : 1));
    cur->CMGSendReply::Send(11, rec);
    if (index == -1) {
        // The entry itself goes: no later open is answered from this object or another one kept
        // of it (a GET right after the delete's answer read the deleted entry from one kept open
        // after an earlier read), whether or not a listing of its folder is open to hear of it.
        cur->ChangedAtServer = true;
        if (uint32_t unique = uint32_t(MLItem::GetFieldLong(&cur->fOwnItem, 49))) InetClientObjectChanged(unique);
        return 0;
    }
    ZPErr r = WaitForObject(-1);
    if (r)
        if (CInetObject* o = GetInetObject(-1)) o->State = {kObjReady, 0, -1};
    return r;
}

bool CInetClient::HasAdminRights() {
    return IsConnValid() && (ZPLoad16(Connection()->fLoginReply + 28) & 0x80) != 0;
}

ZPErr CInetClient::DeleteUser(int32_t clientID, const char* name) {
    if (!IsConnValid()) {
        Log(1, "DeleteUser: Invalid conn obj");
        return kInetErrConnGone;
    }
    if (!HasAdminRights()) return kNoAdmin;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    rec[0] = 21;
    ZPStore16(rec + 2, uint16_t(-1));
    ZPStore16(rec + 4, uint16_t(-1));
    ZPStore32(rec + 8, uint32_t(clientID));
    PutName(rec + 12, name, 31);
    return SendMGP(65, rec, 44);
}

ZPErr CInetClient::SessDeleteObject(int16_t index) {
    if (!IsConnValid()) {
        Log(1, "SessDeleteObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    CRecordDataStore* store = cur->ListingStore();
    MLItem* e = store ? store->GetItem(index) : nullptr;
    if (!e) return kInetErrOpenFailed;
    e->itemFlags |= 0x80;
    return 0;
}

ZPErr CInetClient::SessDeleteFiles(const char* name) {
    if (!IsConnValid()) {
        Log(1, "SessDeleteFiles: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    CRecordDataStore* store = cur->ListingStore();
    if (!store) return kInetErrOpenFailed;
    size_t n = name ? strlen(name) : 0;
    MLItem scratch;
    for (int32_t r = 0; r < store->RowCount(); r++) {
        const MLItem* e = store->PeekItem(r, &scratch);
        if (!e || !(e->ObjType == kObjTypeFile || IsDocumentType(e->ObjType)) ||
            (MLItem::GetStatus(e) & 0x10))
            continue;
        if (std::string_view own = MLItemNameView(e); own.size() == n && memcmp(own.data(), name, n) == 0)
            if (MLItem* mark = store->GetItem(r)) mark->itemFlags |= 0x80;
    }
    return 0;
}

ZPErr CInetClient::UnDeleteAllSessDeletedObjects(int32_t* count) {
    if (count) *count = 0;
    if (!IsConnValid()) {
        Log(1, "UnDeleteAllSessDeletedObjects: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    MLItem scratch;
    if (CRecordDataStore* store = cur->ListingStore())
        for (int32_t r = 0; r < store->RowCount(); r++)
            if (const MLItem* e = store->PeekFixed(r, &scratch); e && (e->itemFlags & 0x80))
                if (MLItem* mark = store->GetItem(r)) {
                    mark->itemFlags &= ~0x80u;
                    if (count) ++*count;
                }
    return 0;
}

ZPErr CInetClient::DeleteAllSessDeletedObjects() {
    if (!IsConnValid()) {
        Log(1, "DeleteAllSessDeletedObjects: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    CRecordDataStore* store = cur->ListingStore();
    if (!store) return 0;
    std::vector<int32_t> doomed;
    MLItem scratch;
    for (int32_t r = 0; r < store->RowCount(); r++)
        if (const MLItem* e = store->PeekFixed(r, &scratch); e && (e->itemFlags & 0x80) && !(MLItem::GetStatus(e) & 0x10))
            doomed.push_back(MLItem::GetMGPIndex(e));
    // Later entries first, so that the indexes of the ones still to go stay as they were.
    std::sort(doomed.rbegin(), doomed.rend());
    for (int32_t i : doomed) DeleteObject(int16_t(i));
    return 0;
}

ZPErr CInetClient::UndeleteObject(int16_t index) {
    if (!IsConnValid()) {
        Log(1, "UndeleteObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    CRecordDataStore* store = cur->ListingStore();
    MLItem* e = store ? store->GetItem(index) : nullptr;
    if (e && (e->itemFlags & 0x80)) {
        e->itemFlags &= ~0x80u;
        return 0;
    }
    uint16_t zero = 0;
    RawUpdate(cur, 48, index, &zero, 2);
    return 0;
}

ZPErr CInetClient::SetItemName(const char* name, int16_t index) {
    if (index == -1) return SetFormField(-1, 8010, 0, 0, name, 64, false);
    return SetListField(-1, index, 7, 0, name, 64, false);
}

ZPErr CInetClient::SetItemSubject(const char* text, int16_t index) {
    if (index == -1) return SetFormField(-1, 7, 0, 0, text, 82, false);
    return SetListField(-1, index, 8, 0, text, 42, false);
}

ZPErr CInetClient::CopyObject(int16_t srcObjID, int16_t srcIndex, int16_t dstObjID, int16_t dstIndex, int16_t option,
                              uint32_t* newItem) {
    if (newItem) *newItem = 0;
    if (!IsConnValid()) {
        Log(1, "CopyObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* src = GetInetObject(srcObjID);
    CInetObject* dst = GetInetObject(dstObjID);
    if (!src || !dst) return kInetErrNoObject;
    ObjState prepared{kObjCopying, 0, int16_t(dstIndex == 0 ? dst->ObjID : -1)};
    if (IsBusyState(src->State.state))
        if (ZPErr r = WaitForObject(src->ObjID)) return r;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    FillMoveCopy(rec, src, srcIndex, dst, dstIndex, option);
    src->State = prepared;
    src->CopiedItemID = 0;
    src->CMGSendReply::Send(16, rec);
    ZPErr r = WaitForObject(src->ObjID);
    if (r) src->State = {kObjReady, 0, prepared.extra};
    else if (newItem) *newItem = src->CopiedItemID;
    return r;
}

ZPErr CInetClient::MoveObject(int16_t srcObjID, int16_t srcIndex, int16_t dstObjID, int16_t dstIndex) {
    if (!IsConnValid()) {
        Log(1, "MoveObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* src = GetInetObject(srcObjID);
    CInetObject* dst = GetInetObject(dstObjID);
    if (!src || !dst) return kInetErrNoObject;
    if (IsBusyState(src->State.state))
        if (ZPErr r = WaitForObject(src->ObjID)) return r;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    FillMoveCopy(rec, src, srcIndex, dst, dstIndex, 1);
    src->State = {kObjMoving, 0, -1};
    src->CMGSendReply::Send(15, rec);
    ZPErr r = WaitForObject(src->ObjID);
    if (r) src->State = {kObjReady, 0, -1};
    return r;
}

ZPErr CInetClient::LinkObject(int16_t srcObjID, int16_t srcIndex, int16_t dstObjID, int16_t dstIndex) {
    if (!IsConnValid()) {
        Log(1, "LinkObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* src = GetInetObject(srcObjID);
    CInetObject* dst = GetInetObject(dstObjID);
    if (!src || !dst) return kInetErrNoObject;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    FillMoveCopy(rec, src, srcIndex, dst, dstIndex, 1);
    src->CMGSendReply::Send(17, rec);
    return 0;
}

ZPErr CInetClient::ReorderObject(int16_t index, int16_t position) {
    if (!IsConnValid()) {
        Log(1, "ReorderObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    if (IsBusyState(cur->State.state))
        if (ZPErr r = WaitForObject(-1)) return r;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(cur->ObjID));
    ZPStore16(rec + 2, uint16_t(index));
    ZPStore16(rec + 4, uint16_t(cur->ObjID));
    ZPStore16(rec + 6, uint16_t(position));
    ZPStore16(rec + 8, 1);
    ZPStore16(rec + 18, 2);
    cur->State = {kObjReordering, 0, -1};
    cur->CMGSendReply::Send(15, rec);
    ZPErr r = WaitForObject(-1);
    if (r) return r;
    cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    if (cur->State.state == kObjError || cur->State.error) return cur->State.error ? cur->State.error : kInetErrOpenFailed;
    // The container shows the old order until it is opened anew.
    return CloseObject(0);
}

ZPErr CInetClient::NewUploadedFile(const char* name, const uint8_t* fileInfo, uint16_t mode, uint16_t value) {
    if (!IsConnValid()) {
        Log(1, "NewUploadedFile: Invalid conn obj");
        return kInetErrConnGone;
    }
    Log(5, "NewUploadedFile: Name=\"%s\"", name ? name : "");
    CInetObject* container = GetInetObject(-1);
    if (!container) return kInetErrNoCurrent;
    int16_t containerID = container->ObjID;
    int16_t pushed = -1;
    CInetObject* proxy = NewProxy(-1, true, &pushed);
    if (!proxy) return kInetErrNoMemory;
    proxy->UploadTarget = true;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, mode);
    ZPStore16(rec + 2, uint16_t(containerID));
    ZPStore16(rec + 4, uint16_t(-1));
    if (mode == 1) {
        int16_t objID = -1;
        int32_t index = -1;
        uint8_t p[256];
        PutName(p, name, 255);
        bool found = FindItemByName(container, p, &objID, &index, 0, false, false);
        if (!found) found = fConn->FindOpenObjectByName(name ? name : "") != -1 &&
                            FindItemByName(container, p, &objID, &index, 0, false, false);
        if (!found) return kInetErrOpenFailed;
        ZPStore16(rec + 4, uint16_t(index));
    }
    if (fileInfo) {
        memcpy(rec + 6, fileInfo, 58);
        memcpy(proxy->FileInfo, fileInfo, 58);
    } else {
        uint32_t now = GetServerClock();
        ZPStore32(rec + 56, now);
        ZPStore32(rec + 60, now);
    }
    PutName(rec + 16, name, 23);
    ZPStore16(rec + 64, value);
    PutName(rec + 128, name, 255);
    if (name) {
        PutName(proxy->fOwnItem.name, name, 63);
        MLItem::SetField(&proxy->fOwnItem, 8010, proxy->fOwnItem.name, proxy->fOwnItem.name[0] + 1u, 0);
    }
    ZPErr r = 0;
    for (int pass = 0; pass < 2; pass++) {
        CInetObject* cur = GetInetObject(-1);
        if (!cur) break;
        cur->CMGSendReply::Send(21, rec);
        r = WaitForOpen();
        if (r != -1 || !GetInetObject(-1)) break;
        if (pass == 1) {
            CloseObject(-1);
            r = kInetErrOpenFailed;
        }
    }
    if (r == 0)
        if (CInetObject* o = GetInetObject(-1)) {
            o->UploadTarget = true;
            fReadPositions[0] = int64_t(o->DataForkSize());
            o->FillPos = o->DataForkSize();
        }
    if (IsConnValid() && !GetInetObject(-1) && pushed != -1) PopObjID();
    return r;
}

ZPErr CInetClient::NewUploadedFileTyped(const char* name, uint32_t fileType, uint32_t creator, uint16_t mode) {
    uint8_t info[58] = {0};
    ZPStore32(info, fileType);
    ZPStore32(info + 4, creator);
    uint32_t now = GetServerClock();
    ZPStore32(info + 50, now);
    ZPStore32(info + 54, now);
    return NewUploadedFile(name, info, mode, 0);
}

int32_t CInetClient::UploadChunkSize() {
    if (!IsConnValid()) return 0;
    int32_t packet = Connection()->fSession ? Connection()->fSession->GetPacketSize() : 0;
    if (packet <= 0) packet = kMGPMaxBody;
    return InetUploadChunkSize(packet);
}

ZPErr CInetClient::UploadFile(const uint8_t* data, uint64_t length, int16_t fork, bool end) {
    if (!IsConnValid() || !IsLoggedIn()) {
        Log(1, "UploadFile: Not logged in");
        return kInetErrNotLoggedIn;
    }
    const int32_t chunkSize = UploadChunkSize();
    const int32_t burst = std::max(Connection()->fMessagesPerReceive, 1);
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    Log(6, "UploadFile: ObjID=%d, nData=%lu, fork=%d, eop=%d", o->ObjID, static_cast<unsigned long>(length), fork,
        end ? 1 : 0);
    if (!data) {
        Log(5, "CInetClient::HandleObjCloseReply: ObjID=%d", o->ObjID);
        fCurrent = nullptr;
        o->DoObjClose(0, 0);
        PopObjID();
        return IdleConn(0);
    }
    // The chunks of a burst leave together: the link holds them until the burst ends or its
    // window is full, and the hold ends before every wait for the server.
    struct Hold {
        CInetClient* s;
        bool on = false;
        void Set(bool want) {
            if (want == on || !s->IsConnValid() || !s->Connection()->fSession) return;
            s->Connection()->fSession->HoldOutput(want);
            on = want;
        }
        ~Hold() { Set(false); }
    } hold{this};
    int32_t sent = 0;
    do {
        hold.Set(true);
        if (o->ObjID < 0) {
            // The object was handed over while the upload went on: the server would drop chunks
            // addressed to it, so the upload fails here instead of losing them unseen.
            Log(1, "UploadFile: the object of the upload was replaced; %lu bytes not sent",
                static_cast<unsigned long>(length));
            return kInetErrNoCurrent;
        }
        int32_t n = int32_t(std::min<uint64_t>(length, uint64_t(chunkSize)));
        bool last = uint64_t(n) == length;
        alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(o->ObjID));
        ZPStore16(rec + 2, uint16_t(fork));
        ZPStore16(rec + 6, uint16_t(n | (last && end ? 0x8000 : 0)));
        memcpy(rec + 8, data, size_t(n));
        if (ZPErr r = SendMGP(o, 10, rec, n + 8)) return r;
        o->fOwnItem.size += uint64_t(n);
        if (fork == 12) {
            o->FillPos += uint64_t(n);
            ZPStore64(o->FileInfo + kFileInfoDataFork, o->FillPos);
            MLItem::SetFieldLong(&o->fOwnItem, 12, int32_t(o->FillPos));
        } else if (fork == 13) {
            o->FillPos2 += uint64_t(n);
            ZPStore64(o->FileInfo + kFileInfoResourceFork, o->FillPos2);
            MLItem::SetFieldLong(&o->fOwnItem, 13, int32_t(o->FillPos2));
        }
        data += n;
        length -= uint64_t(n);
        if (length > 0 && ++sent % burst == 0) {
            hold.Set(false);
            if (ZPErr r = IdleConn(0)) return r;
        }
    } while (length > 0);
    return 0;
}

namespace {

ZPErr Count(CInetClient* s, uint32_t* count, uint64_t* bytes, bool (*keep)(const MLItem*)) {
    if (count) *count = 0;
    if (bytes) *bytes = 0;
    CInetObject* o = s->GetInetObject(-1);
    CRecordDataStore* store = o ? o->ListingStore() : nullptr;
    if (!store) return kInetErrNoCurrent;
    MLItem scratch;
    for (int32_t r = 0; r < store->RowCount(); r++) {
        const MLItem* e = store->PeekItem(r, &scratch);
        if (!e || !keep(e)) continue;
        if (count) ++*count;
        if (bytes) *bytes += e->size;
    }
    return 0;
}

}  // namespace

ZPErr CInetClient::CountListItems(uint32_t* count, uint64_t* bytes) {
    return Count(this, count, bytes, [](const MLItem* e) { return IsItemType(e->ObjType); });
}

ZPErr CInetClient::CountListContainers(uint32_t* count, uint64_t* bytes) {
    return Count(this, count, bytes, [](const MLItem* e) { return IsContainerType(e->ObjType); });
}

ZPErr CInetClient::CountListMessages(uint32_t* count, uint64_t* bytes) {
    return Count(this, count, bytes,
                 [](const MLItem* e) { return IsMessageType(e->ObjType) && !(MLItem::GetStatus(e) & 0x8); });
}
