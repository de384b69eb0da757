// CInetObject: construction, replies and the state they drive, the close, and the open requests
// with the request cache and path packing.
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "inet_internal.h"
#include "zp/zp_clock.h"
#include "zp/zp_resource.h"
#include "data/object_types.h"

using namespace inetcli;

uint64_t StreamThreshold = 102400;

namespace {
StreamDownloadFactory gStreamFactory = nullptr;
int gStreamHolds = 0;

const char* const kStateNames[] = {"Error",     "Not Open", "Opening",  "Closing",   "Duplicate",  "Unsolicited",
                                   "Filling",   "Aborting", "Paused",   "Ready",     "Sending",    "Moving",
                                   "Deleting",  "Reordering", "Copying", "Copy Reply", "Selecting"};

bool IsOpenClass(int cls) { return cls == 7 || cls == 60 || cls == 63 || cls == 64 || cls == 68 || cls == 69; }
}  // namespace

StreamDownloadFactory SetStreamDownloadFactory(StreamDownloadFactory factory) {
    StreamDownloadFactory old = gStreamFactory;
    gStreamFactory = factory;
    return old;
}

void HoldStreamDownloads(bool hold) { gStreamHolds += hold ? 1 : -1; }

namespace inetcli {
StreamDownloadFactory CurrentStreamFactory() { return gStreamHolds > 0 ? nullptr : gStreamFactory; }
uint32_t ServerClock(const CMGConnObject* conn) {
    const auto* c = conn && IsValidConnObject(conn) ? dynamic_cast<const CICMGConnObject*>(conn) : nullptr;
    return c ? c->GetServerClock() : ZPGetCachedDateTime();
}
}  // namespace inetcli

const char* ObjStateName(int32_t state) {
    if (state < 0 || state > kObjSelecting) return "?";
    return kStateNames[state];
}

bool IsBusyState(int32_t s) {
    switch (s) {
    case kObjOpening: case kObjFilling: case kObjAborting: case kObjSending: case kObjMoving: case kObjDeleting:
    case kObjReordering: case kObjCopying: case kObjCopyReply: case kObjSelecting:
        return true;
    default:
        return false;
    }
}

int GetEncoderStepDataKind(int step) {
    if (step == 1) return 3;
    if (step == 2 || step == 3) return 20;
    if ((step >= 4 && step <= 6) || (step >= 25 && step <= 27)) return 1;
    if (step >= 7 && step <= 9) return kDataBody;
    if (step >= 10 && step <= 12) return kDataStyle;
    if (step >= 13 && step <= 15) return kDataDocEdit;
    if (step >= 16 && step <= 18) return kDataAltBody;
    if (step >= 19 && step <= 21) return kDataResFork;
    if (step >= 22 && step <= 24) return kDataDataFork;
    return 0;
}

// ---- life ------------------------------------------------------------------------------------------

CInetObject::CInetObject(CMGConnObject* conn, int16_t parentObjID, InetLogProc log) : CMGServObject(conn) {
    InitFieldList(&Fields, 10);
    InitFieldList(&LateFields, 0);
    fRemoveOnServerClose = false;
    fNameConversion = true;
    fOwnItem.ObjID = parentObjID;
    LogProc = log;
}

CInetObject::~CInetObject() {
    ClearAttachments(this);
    DeleteExplorerRoot(this);
    Listeners.reset();  // every listener forgets the object and goes
    FreeFieldList(&Fields);
    FreeFieldList(&LateFields);
    for (ZPHandle* h : {&BodyHandle, &StyleHandle, &DocEditHandle, &DataForkHandle, &ResourceForkHandle, &AltBodyHandle})
        if (*h) ZPDisposeHandle(*h);
    State = {kObjError, kInetErrNoMemory, -1};
}

void CInetObject::Log(int level, const char* format, ...) {
    if (!LogProc) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    LogProc(level, "%s", text);
}

void CInetObject::OpenedBy(int16_t objID, int32_t index) {
    Log(5, "CInetObj2(%p)::OpenedBy: ObjID = %d; Index = %d", static_cast<void*>(this), objID, index);
    fOwnItem.ObjID = objID;
    fOwnItem.Index = index;
}

void CInetObject::ReportError(int32_t subcode, ZPErr code, const uint8_t* message) {
    static const uint8_t kEmpty[1] = {0};
    char text[512];
    FormatErrorTextP(true, code, subcode, message ? message : kEmpty, text);
    Log(1, "%s", text);
}

CSchema* CInetObject::GetSchema() {
    if (!fSchema) {
        CMGServObject::GetSchema();
        if (fSchema) fSchema->noTitles = 1;
    }
    return fSchema;
}

int32_t CInetObject::ConvertFieldText(const uint8_t* src, int32_t srcLength, uint16_t, uint8_t* dst,
                                      int32_t* dstLength, uint16_t) {
    int32_t n = std::min(std::max(*dstLength, 0), std::max(srcLength, 0));
    if (n) memcpy(dst, src, static_cast<size_t>(n));
    *dstLength = n;
    return n;
}

uint64_t CInetObject::DataForkSize() const { return ZPLoad64(FileInfo + kFileInfoDataFork); }
uint64_t CInetObject::ResourceForkSize() const { return ZPLoad64(FileInfo + kFileInfoResourceFork); }

void CInetObject::DoObjClose(int32_t delay, int option) {
    if (State.state == kObjOpening) {
        Log(2, "DoObjClose - Close issued on opening object, ignored");
        return;
    }
    Log(5, "DoObjClose: Object=%p ObjID=%d, RefCount=%d(%d)", static_cast<void*>(this), ObjID, RefCount,
        fPendingReplies);
    if (State.state == kObjError) delay = 0;
    fCloseOption = static_cast<uint32_t>(option);
    // The caller's share goes when others still hold the object. The registry's reference, the
    // queued replies' and the passing holds of a call still running are no holders.
    int32_t kept = fPendingReplies + TransientHolds + 1;
    if (RefCount > kept) Release();
    bool alone = RefCount <= kept;
    if (option == 0) {
        if (alone) {
            // The close goes out under the object's number (QueueClose keeps it, then clears it):
            // cleared first, no close reached the server, which kept the object open and answered
            // the next open of the same entry with a number this side no longer knew.
            QueueClose();
        } else {
            Log(2, "DoObjClose - DO_AUTO_CLOSE: Object %p, refcount too high!", static_cast<void*>(this));
        }
        return;
    }
    if (option == 2) {
        if (RealClose()) return;
        Log(0, "DoObjClose: Object %p, SendObjCloseRequest failed, invalid refcount (%d/%d)", static_cast<void*>(this),
            RefCount, fPendingReplies);
    }
    if (!alone) {
        if (delay == 0) NoCacheOnClose = true;  // the last holder closes it at once
        return;
    }
    if (delay > 0 && !NoCacheOnClose && CanCache()) {
        CloseAfter(delay, CacheLevel);
    } else {
        CancelClose();
        QueueClose();
    }
}

// ---- replies ---------------------------------------------------------------------------------------

void CInetObject::ListingRowDeleted(int32_t row, bool mark, bool countDeleted) {
    CRecordDataStore* store = ListingStore();
    if (!store) return;
    MLItem* e = store->GetItem(row);
    if (e) {
        if (IsContainerType(e->ObjType)) {
            if (ContainerInfo.subContainers) ContainerInfo.subContainers--;
        } else if (ContainerInfo.items) {
            ContainerInfo.items--;
        }
    }
    if (countDeleted) ContainerInfo.deletedCount++;
    if (!e) return;
    // An entry that is gone is opened from no object kept open for it: the next open asks the
    // server (a file replaced by a new one was read from its old object until that closed).
    if (uint32_t unique = uint32_t(MLItem::GetFieldLong(e, 49))) InetClientObjectChanged(unique);
    if (mark) {
        MLItem::SetStatus(e, static_cast<uint16_t>(MLItem::GetStatus(e) | 0x10));
    } else {
        store->RemoveRow(row);
    }
}

void CInetObject::HandleReply(int cls, uint8_t* record) {
    int16_t result = int16_t(ZPLoad16(record));
    switch (cls) {
    case 9:
        if (int16_t(ZPLoad16(record + 6)) == 8084) {
            if (result != 0) {
                Log(6, "CInetObj2::HandleReply site url request failed: %d", result);
                FieldValue v{};
                ClearFieldValue(&v);
                SetFieldValueString(&v, "", 0, 8084, 0);
                AddFieldValue(&Fields, &v);
                ClearFieldValue(&v);
            }
            return;
        }
        break;
    case 11: {
        CRecordDataStore* store = ListingStore();
        if (store && result == 0) {
            int32_t i = int16_t(ZPLoad16(record + 4));
            if (IsContainerType(fObjType)) {
                ListingRowDeleted(i, true, true);
            } else {
                if (i >= 0 && i < store->RowCount()) {
                    if (MLItem* e = store->GetItem(i)) {
                        fOwnItem.size = fOwnItem.size >= e->size ? fOwnItem.size - e->size : 0;
                        fOwnItem.unreadCount -= e->unreadCount;
                    }
                    store->RemoveRow(i);
                    for (int32_t r = i + 1; r < store->RowCount(); r++)
                        if (MLItem* later = store->GetItem(r)) later->Index--;
                    store->Compact();
                }
                if (ItemInfo.listedEntries) ItemInfo.listedEntries--;
                if (ItemInfo.listedEntries < 1)
                    MLItem::SetStatus(&fOwnItem, static_cast<uint16_t>(MLItem::GetStatus(&fOwnItem) & ~0x2100));
            }
            fOwnItem.changeStamp = ServerClock(ConnValid() ? fConn : nullptr);
            ChangeCount++;
        }
        if (State.state == kObjDeleting) {
            State.state = kObjReady;
            if (result != 0) State.error = result;
        }
        return;
    }
    case 30:
        RequestMatch(30, record);
        return;
    case 41:
        CMGServObject::HandleReply(cls, record);
        if (result == 0) {
            uint32_t version = ConnValid() ? fConn->GetServerVersion() : 0;
            State.state = version >= 10165 ? kObjFilling : kObjReady;
            for (int i = 0; i < 4; i++)
                MLItem::SetFieldLong(&fOwnItem, static_cast<uint16_t>(100 + i), static_cast<int32_t>(ZPLoad32(record + (6 + 4 * i))));
        }
        return;
    case 62:
        if (State.state == kObjOpening) {
            int16_t other = int16_t(ZPLoad16(record + 4));
            State.state = kObjDuplicate;
            State.extra = other;
            Log(5, "CInetObj2(%p), Server did an Open Dup ObjID %d ", static_cast<void*>(this), other);
            auto* o = ConnValid() ? dynamic_cast<CInetObject*>(fConn->FindServObject(other)) : nullptr;
            if (o && o != this && o->CanCache() && ReqData.cls != 0) o->ReqData = ReqData;
        }
        return;
    default:
        break;
    }
    CMGServObject::HandleReply(cls, record);
}

// The reply to an open: the object takes what the reply holds and readies its fields and the
// list data its kind keeps, sized by what the reply announces.
ZPErr CInetObject::OpenReplyMatch(int cls, uint8_t* record) {
    // An open answered with 1084 ("in use") or 1094 takes what the reply holds and still
    // reports the code: the caller learns that the object is not its own to use.
    ZPErr error = CMGServObject::RequestMatch(cls, record);
    const uint8_t* info = record + ((cls == 63 || cls == 68) ? 8 : 0);
    if (cls == 7) {
        int16_t first = int16_t(ZPLoad16(ReqData.record));
        if (first == 7 || first == -7 || first == 9) ZPStore16(ReqData.record, uint16_t(ObjID));
    }
    Cacheable = fObjType != kObjTypeFile && fObjType != kObjTypeMGFile;
    if (State.state == kObjClosing) {
        AddRef();
        DoObjClose(0, 1);
        return error;
    }
    State.state = kObjFilling;
    MLItem::SetCharset(&fOwnItem, fObjCodePage, false);
    const uint16_t t = fObjType;
    const bool container = IsContainerType(t);
    const bool item = IsMessageType(t) || IsDocumentType(t);
    if ((container || item || t == 13 || t == 11 || t == 16) && !SizeOpenedObject(info)) return kInetErrNoMemory;
    if (t == 15) {
        fObjCodePage = ConnValid() ? fConn->ServerCodePage() : fObjCodePage;
        MLItem::SetCharset(&fOwnItem, fObjCodePage, false);
        fOwnItem.FormID = 101;
    }
    FieldsComplete = false;
    DataSeen = false;
    return error;
}

// An opened container, item, access list, list or folder of folders: its info from the reply
// and the list data for the rows it announces; false when the list data cannot be made.
bool CInetObject::SizeOpenedObject(const uint8_t* info) {
    const uint16_t t = fObjType;
    const uint8_t sub = fOwnItem.SubType;
    const bool container = IsContainerType(t);
    int32_t r = 160, n = 128, s = 128;
    if (container) {
        memcpy(&ContainerInfo, info + 8, sizeof ContainerInfo);
        if (t == 19 || sub == 7 || sub == 20 || sub == 21 || sub == 22 || sub == 23) r = 1036;
        if (t == 2 && sub == 42) DeletedItemsWanted = true;
        n = ContainerInfo.subContainers + ContainerInfo.items + ContainerInfo.deletedCount + 16;
        s = n <= 1024 ? 128 : n / 8;
    } else if (t == 11) {
        memcpy(&AclInfo, info + 8, sizeof AclInfo);
        if (AclInfo.formID == 0) AclInfo.formID = 103;
        ItemInfo.formID = AclInfo.formID;
        fOwnItem.FormID = AclInfo.formID;
        auto flag = [&](int16_t id, int32_t v) {
            FieldValue f{};
            ClearFieldValue(&f);
            SetFieldValueLong(&f, v, id, 0);
            AddFieldValue(&Fields, &f);
        };
        flag(1000, (AclInfo.flags & 0x80) ? 1 : 0);
        flag(1002, (AclInfo.flags & 0x40) ? 1 : 0);
        flag(1001, (AclInfo.flags & 0x2) ? 1 : 0);
        flag(1004, static_cast<int32_t>(AclInfo.value));
        r = 0;
        if (CMessageListData* ld = NeedListData(209)) {
            int32_t rows = AclInfo.count1 + AclInfo.count2 + 16 + ((fObjFlags & 0x1) ? 16 : 0);
            ld->CRecordDataStore::Reserve(rows, rows <= 256 ? 16 : rows / 8);
        }
    } else if (t == 16) {
        r = 142;
    } else if (t == 13) {
        r = 48;
        ContainerInfo.items = static_cast<uint16_t>(int16_t(ZPLoad16(info + 8)));
        n = ContainerInfo.items;
        s = 16;
    } else {
        memcpy(&ItemInfo, info + 8, sizeof ItemInfo);
        if (ItemInfo.formID == 0) ItemInfo.formID = (t == 5 || t == 22) ? 96 : t == 14 ? 129 : 141;
        fOwnItem.FormID = ItemInfo.formID;
        if (ItemInfo.formID == 8921) memset(&ReqData, 0, sizeof ReqData);
        if (CMessageListData* ld = NeedListData(209)) {
            int32_t rows = ItemInfo.attachments + 1 + ((IsMessageType(t) && (fObjFlags & 0x20)) ? 16 : 0);
            ld->CRecordDataStore::Reserve(rows, rows <= 256 ? 16 : rows / 8);
        }
        n = ItemInfo.listedEntries + ((fObjFlags & 0x20) ? 16 : 0);
        s = n <= 256 ? 16 : n / 8;
    }
    if (r > 0) {
        if (!fItemStore) {
            // The container's kind picks the list data: calendars and contact folders
            // answer some of their cells themselves.
            const uint8_t kind[2] = {static_cast<uint8_t>(t), sub};
            fItemStore = CreateMessageListData(kind, r, GetSchema(), 0, 0);
            if (fItemStore && container && MessageRowFields)
                fItemStore->KeepMessageFields(MessageRowFields->data(), MessageRowFields->size());
        }
        if (!fItemStore) return false;
        fItemStore->Reserve(n, s);
    }
    return true;
}

ZPErr CInetObject::RequestMatch(int cls, uint8_t* record) {
    ZPErr result = 0;
    // The request state this reply answers: the general step below makes most states Ready
    // before the reply's own handling looks at them (a copy would never reach "Copy Reply").
    const int32_t answered = State.state;
    if (cls != 8 && cls != 66) {
        result = int16_t(ZPLoad16(record));
        if (result == 1084 || result == 1094) result = 0;
        if (State.error != 0) {
            if (State.state == kObjClosing) QueueClose();
            State.state = kObjError;
            return State.error;
        }
        if (State.state != kObjMoving && State.state != kObjReordering && State.state != kObjSending &&
            State.state != kObjClosing)
            State.state = kObjReady;
    }
    ZPErr error = result;
    switch (cls) {
    case 7: case 60: case 63: case 64: case 68: case 69:
        error = OpenReplyMatch(cls, record);
        break;
    case 8:
        State.error = 0;
        State.state = kObjFilling;
        return 0;
    case 9: case 10: case 17:
        break;
    case 15:
        if (State.state == kObjReordering) {
            State.state = kObjReady;
            State.error = 0;
            return 0;
        }
        if (State.state == kObjMoving) State.state = kObjReady;
        [[fallthrough]];
    case 11:
        if (result == 0 && IsContainerType(fObjType) && ListingStore())
            ListingRowDeleted(int16_t(ZPLoad16(record + 4)), cls == 11 && DeletedItemsWanted, cls != 15);
        if (cls == 15 && ListingStore()) ListingStore()->Compact();
        if (State.state == kObjDeleting) State.state = kObjReady;
        break;
    case 16:
        // {code, source ObjID, the copy's item id: high word, low word}
        if (result == 0) CopiedItemID = uint32_t(ZPLoad16(record + 4)) << 16 | ZPLoad16(record + 6);
        if (answered == kObjCopying) {
            if (State.extra == ObjID) {
                State.state = kObjCopyReply;
            } else {
                auto* o = ConnValid() ? dynamic_cast<CInetObject*>(fConn->FindServObject(State.extra)) : nullptr;
                if (o && o->State.state == kObjReady) o->State.state = kObjCopyReply;
                State.state = kObjReady;
            }
            State.extra = -1;
        }
        break;
    case 21:
    case 27: {
        State.state = kObjFilling;
        fObjType = 6;
        fOwnItem.ObjType = 6;
        ObjID = int16_t(ZPLoad16(record + 2));
        uint64_t size;
        memcpy(&size, record + 6, 8);
        ZPStore64(FileInfo + (int16_t(ZPLoad16(record + 4)) == kDataDataFork ? kFileInfoDataFork
                                                                             : kFileInfoResourceFork),
                  size);
        break;
    }
    case 26:
        if (State.state == kObjSending) State.state = kObjReady;
        break;
    case 30:
    case 59: {
        State.state = kObjReady;
        int mode = int16_t(ZPLoad16(record + 8)) & 0xF;
        if (mode == 0) {
            DataSeen = true;
        } else if (mode == 1 || mode == 2) {
            if (mode == 1) ListFillMode = 0;
            if (!fListData) fListData = new (std::nothrow) CMessageListData(209, nullptr);
            if (fListData) fListData->CRecordDataStore::Reserve(mode == 1 ? 1 : 128, mode == 1 ? 2 : 128);
            if (mode == 1) DataSeen = true;
            else State.state = kObjFilling;
        }
        error = CMGServObject::RequestMatch(cls, record);
        if (error == 0 && State.state == kObjReady) EndOfFill();
        break;
    }
    case 34:
        if (State.state == kObjSelecting) State.state = kObjReady;
        break;
    case 41:
        error = CMGServObject::RequestMatch(cls, record);
        break;
    case 66:
        if (State.state == kObjAborting) State.state = kObjPaused;
        break;
    default:
        Log(1, "CInetObj2(%p): RequestMatch unhandled tRequest: %d", static_cast<void*>(this), cls);
        error = CMGServObject::RequestMatch(cls, record);
    }
    if (error != 0) {
        State.error = error;
        State.state = kObjError;
    }
    return error;
}

void CInetObject::RequestFail(int cls, uint8_t* record) {
    int16_t code = int16_t(ZPLoad16(record));
    if (IsOpenClass(cls) && State.state == kObjClosing) QueueClose();
    const char* what = nullptr;
    if (cls == 11 && State.state != kObjDeleting) what = "cObjDelete";
    else if (cls == 15 && State.state != kObjMoving && State.state != kObjReordering) what = "cObjMove";
    else if (cls == 16 && State.state != kObjCopying) what = "cObjCopy";
    else if (cls == 34 && State.state != kObjSelecting) what = "cSelect";
    if (what)
        Log(1, "CInetObj2(%p): RequestFail %s rc: %d ObjStatus.State: %d\n", static_cast<void*>(this), what, code,
            State.state);
    State.error = code;
    State.state = kObjError;
}

// ---- open requests -----------------------------------------------------------------------------------

void CInetObject::BeginRequest(uint32_t cls) {
    State.state = kObjNotOpen;
    State.error = 0;
    memset(&ReqData, 0, sizeof ReqData);
    ReqData.cls = cls;
}

int16_t CInetObject::FindCachedObject(const tReqData* request) {
    const tReqData& key = request ? *request : ReqData;
    if (request && !IsCloseDue() && memcmp(&ReqData, request, sizeof ReqData) == 0) return ObjID;
    if (!ConnValid()) return -1;
    for (CMGServObject* s = fConn->fRegistry; s;) {
        CMGServObject* next = s->fNext;
        auto* o = dynamic_cast<CInetObject*>(s);
        if (o && o != this && o->ObjTag == kInetObjectTag) {
            if (o->State.state == kObjError) {
                Log(5, "FoundCachedObjectInErrorState Object %p ObjID %d ObjType %d Error %d", static_cast<void*>(o),
                    o->ObjID, o->fObjType, o->State.error);
                if (o->RefCount <= 1) o->QueueClose();
            } else if (!o->IsCloseDue() && o->ObjID != -1 && o->CanCache() &&
                       memcmp(&o->ReqData, &key, sizeof key) == 0) {
                Log(5, "FoundLocalCacheObject Object %p ObjID %d ObjType %d", static_cast<void*>(o), o->ObjID,
                    o->fObjType);
                return o->ObjID;
            }
        }
        s = next;
    }
    return -1;
}

ZPErr CInetObject::SendRequest(int replyClass1, int replyClass2, bool fixedRecord) {
    if (!(ReqData.option & 0x4)) {
        int16_t found = FindCachedObject(nullptr);
        if (found != -1) {
            Log(5, "CInetObj2(%p): Using ReqData Cached object: %d", static_cast<void*>(this), found);
            State.state = kObjDuplicate;
            State.extra = found;
            return fixedRecord ? found : 0;
        }
    }
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    memcpy(rec, ReqData.record, sizeof ReqData.record);
    ZPErr r = Send(static_cast<int>(ReqData.cls), rec, replyClass1, replyClass2);
    return fixedRecord ? r : 0;
}

ZPErr CInetObject::DoObjOpenItem(int16_t parentObjID, int16_t index) {
    BeginRequest(7);
    ZPStore16(ReqData.record, uint16_t(parentObjID));
    ZPStore16(ReqData.record + 2, uint16_t(index));
    fOwnItem.ObjID = parentObjID;
    fOwnItem.Index = index;
    return SendRequest(62, 0, true);
}

ZPErr CInetObject::DoObjOpenByRef(int16_t objID, int16_t index, const uint16_t* option, const uint16_t* extra) {
    BeginRequest(63);
    uint16_t opt = option ? *option : 0;
    if (opt & 0x1) {
        NoCacheOnClose = true;
        opt |= 0x4;
    }
    if (extra) opt |= 0x40;
    else opt &= static_cast<uint16_t>(~0x40);
    ZPStore16(ReqData.record, uint16_t(objID));
    ZPStore16(ReqData.record + 2, uint16_t(index));
    ZPStore16(ReqData.record + 6, uint16_t(static_cast<int16_t>(opt)));
    if (extra) ZPStore16(ReqData.record + 8, uint16_t(static_cast<int16_t>(*extra)));
    ReqData.option = opt;
    return SendRequest(7, (opt & 0x4) ? 0 : 62, true);
}

ZPErr CInetObject::DoObjOpenACL(int16_t objID, int16_t index, uint16_t options) {
    BeginRequest(55);
    ZPStore16(ReqData.record, uint16_t(objID));
    ZPStore16(ReqData.record + 2, uint16_t(index));
    ZPStore16(ReqData.record + 6, uint16_t(static_cast<int16_t>(options)));
    return SendRequest(7, 62, true);
}

ZPErr CInetObject::DoObjOpenRulesFolder(int16_t objID, int16_t index) {
    BeginRequest(63);
    ZPStore16(ReqData.record, uint16_t(objID));
    ZPStore16(ReqData.record + 2, uint16_t(index));
    ZPStore16(ReqData.record + 6, uint16_t(0x5000));
    return SendRequest(7, 62, true);
}

ZPErr CInetObject::DoObjOpenResume(int16_t a, int16_t b, uint32_t userNumber, const uint8_t* name, int16_t kind) {
    BeginRequest(52);
    if (name) {
        uint8_t n = std::min<uint8_t>(name[0], 41);
        ReqData.record[0] = n;
        memcpy(ReqData.record + 1, name + 1, n);
    }
    ZPStore16(ReqData.record + 42, uint16_t(a));
    ZPStore16(ReqData.record + 44, uint16_t(b));
    ZPStore16(ReqData.record + 48, uint16_t(kind));
    if (!name) memcpy(ReqData.record + 52, &userNumber, 4);
    return SendRequest(7, 62, true);
}

ZPErr CInetObject::DoObjOpenUserInfo(int16_t a, int16_t b, uint8_t kind, const uint8_t reference[36]) {
    BeginRequest(64);
    ReqData.record[0] = kind;
    ZPStore16(ReqData.record + 2, uint16_t(a));
    ZPStore16(ReqData.record + 4, uint16_t(b));
    if (reference) memcpy(ReqData.record + 8, reference, 36);
    return SendRequest(7, 62, true);
}

ZPErr CInetObject::DoObjOpenUserDesktop(int16_t a, const uint8_t* name) {
    BeginRequest(61);
    ZPStore16(ReqData.record + 2, uint16_t(a));
    if (name) {
        uint8_t n = std::min<uint8_t>(name[0], 31);
        ReqData.record[4] = n;
        memcpy(ReqData.record + 5, name + 1, n);
    }
    return SendRequest(7, 62, true);
}

ZPErr CInetObject::DoObjCreateUser(int16_t type, const uint8_t* name) {
    State.state = kObjNotOpen;
    State.error = 0;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    rec[0] = 21;  // USER
    if (name) {
        uint8_t n = std::min<uint8_t>(name[0], 23);
        rec[2] = n;
        memcpy(rec + 3, name + 1, n);
    }
    ZPStore16(rec + 28, uint16_t(type));
    return Send(13, rec, 7, 62);
}

ZPErr CInetObject::ReopenObject(const CInetObject* other) {
    uint16_t option = 0x4;
    return DoObjOpenByRef(other ? other->ObjID : -1, -1, &option, nullptr);
}

ZPErr CInetObject::DoObjOpenHistory(int16_t objID, int16_t index) {
    BeginRequest(57);
    ZPStore16(ReqData.record, uint16_t(objID));
    ZPStore16(ReqData.record + 2, uint16_t(index));
    return SendRequest(7, 62, true);
}

ZPErr CInetObject::DoObjOpenGetInfo(int16_t objID, int16_t index) {
    BeginRequest(19);
    ZPStore16(ReqData.record, uint16_t(objID));
    ZPStore16(ReqData.record + 2, uint16_t(index));
    return SendRequest(60, 62, true);
}

ZPErr CInetObject::PackedQueryFrame(int packed, int replyClass1, int replyClass2) {
    ZPStore16(ReqData.record, uint16_t(static_cast<int16_t>(packed)));
    ZPStore16(ReqData.record + 2, uint16_t(1));
    return SendRequest(replyClass1, replyClass2, false);
}

namespace {
// The option word travels low byte first.
int PackOption(uint8_t* area, int* packed, uint16_t option) {
    uint8_t b[2] = {static_cast<uint8_t>(option), static_cast<uint8_t>(option >> 8)};
    return PackOOQBytes(area, packed, 1010, b, 2);
}
}  // namespace

ZPErr CInetObject::OpenPathQuery(const char* caller, const int16_t* parent, int16_t index, const uint8_t* elements,
                                 const uint16_t* option, const uint8_t* optionBytes, const void* data,
                                 uint32_t dataLength) {
    BeginRequest(68);
    uint8_t* area = ReqData.record + 4;
    int packed = 0, view = 0;
    uint32_t version = ConnValid() ? fConn->GetServerVersion() : 0;
    ZPErr rc = 0;
    if (parent && (PackOOQShort(area, &packed, 1000, static_cast<uint16_t>(*parent)) != 0 ||
                   PackOOQShort(area, &packed, 1001, static_cast<uint16_t>(index)) != 0))
        rc = kInetErrPackOverflow;
    if (rc == 0) rc = PackOOQPath(area, &packed, elements, &view, version);
    uint16_t opt = option ? *option : 0;
    if (rc == 0) {
        if (view) opt = static_cast<uint16_t>((opt & ~0x7000) | (view << 12) | 0x4);
        if (opt & 0x1) {
            NoCacheOnClose = true;
            opt |= 0x4;
        }
        if (data && dataLength) opt |= 0x4;
        if (PackOption(area, &packed, opt) != 0) rc = kInetErrPackOverflow;
        else if (optionBytes && PackOOQBytes(area, &packed, 1011, optionBytes, 2) != 0) rc = kInetErrPackOverflow;
        else if (data && dataLength) {
            if (uint64_t(packed) + dataLength > uint64_t(kOOQLimit)) {
                rc = kInetErrPackOverflow;
            } else {
                memcpy(area + packed, data, dataLength);
                packed += static_cast<int>(dataLength);
                ReqData.dataMarker = 1;
            }
        }
    }
    if (rc == kInetErrPackOverflow) {
        Log(0, "CInetObj2(%p): %s: PackOOQ buffer overflow!", static_cast<void*>(this), caller);
        return rc;
    }
    if (rc) {
        Log(2, "CInetObj2(%p): %s: Error %d", static_cast<void*>(this), caller, rc);
        return rc;
    }
    ReqData.option = opt;
    if (optionBytes) memcpy(ReqData.optionBytes, optionBytes, 2);
    return PackedQueryFrame(packed, 62, 0);
}

ZPErr CInetObject::DoObjOpenPath(const uint8_t* elements, const uint16_t* option, const uint8_t* optionBytes,
                                 const void* data, uint32_t dataLength) {
    return OpenPathQuery("DoObjOpenPath", nullptr, 0, elements, option, optionBytes, data, dataLength);
}

ZPErr CInetObject::DoObjOpenRelPath(int16_t parentObjID, int16_t index, const uint8_t* elements,
                                    const uint16_t* option, const uint8_t* optionBytes) {
    return OpenPathQuery("DoObjOpenRelPath", &parentObjID, index, elements, option, optionBytes, nullptr, 0);
}

ZPErr CInetObject::DoObjOpenSpecial(int16_t objID, int16_t index, int kind) {
    if (kind == 0) {
        DoObjOpenItem(objID, index);
        return 0;
    }
    BeginRequest(68);
    uint8_t* area = ReqData.record + 4;
    int packed = 0;
    uint16_t opt = 0x42, bytesWord = 0;
    switch (kind) {
    case 3: opt = 0x42; bytesWord = 0x40; break;
    case 4: opt = 0x62; bytesWord = 0x40; break;
    case 5: opt = 0x42; bytesWord = 0x20; break;
    case 6: opt = 0x62; bytesWord = 0x20; break;
    default: break;
    }
    uint8_t ob[2] = {static_cast<uint8_t>(bytesWord), static_cast<uint8_t>(bytesWord >> 8)};
    if (PackOOQShort(area, &packed, 1000, static_cast<uint16_t>(objID)) != 0 ||
        PackOOQShort(area, &packed, 1001, static_cast<uint16_t>(index)) != 0 || PackOption(area, &packed, opt) != 0 ||
        PackOOQBytes(area, &packed, 1011, ob, 2) != 0)
        return kInetErrPackOverflow;
    ReqData.option = opt;
    memcpy(ReqData.optionBytes, ob, 2);
    return PackedQueryFrame(packed, 62, 0);
}

ZPErr CInetObject::DoObjOpenCreatePicker(int16_t objID, int16_t index, const int16_t values[4]) {
    BeginRequest(68);
    uint8_t* area = ReqData.record + 4;
    int packed = 0;
    bool ok = PackOOQShort(area, &packed, 1000, static_cast<uint16_t>(objID)) == 0 &&
              PackOOQShort(area, &packed, 1001, static_cast<uint16_t>(index)) == 0;
    for (int i = 0; ok && i < 4; i++)
        ok = PackOOQShort(area, &packed, static_cast<uint16_t>(1037 + i), static_cast<uint16_t>(values[i])) == 0;
    if (!ok) {
        Log(0, "CInetObj2(%p): DoObjOpenCreatePicker: PackOOQ buffer overflow!", static_cast<void*>(this));
        return kInetErrPackOverflow;
    }
    ReqData.pickerMarker = 1;
    return PackedQueryFrame(packed, 62, 0);
}

ZPErr CInetObject::DoObjOpenMGXIMFolder(const uint32_t* clientIDs, int32_t count) {
    // State and error stay as they are.
    memset(&ReqData, 0, sizeof ReqData);
    ReqData.cls = 68;
    if (count < 0 || count > kOOQLimit / 4) {
        Log(0, "CInetObj2(%p): DoObjOpenMGXIMFolder: PackOOQ buffer overflow!", static_cast<void*>(this));
        return kInetErrPackOverflow;
    }
    uint8_t ids[kOOQLimit];
    for (int32_t i = 0; i < count; i++) ZPPutBE32(ids + 4 * i, clientIDs[i]);
    int packed = 0;
    if (PackOOQBytes(ReqData.record + 4, &packed, 1041, ids, static_cast<size_t>(count) * 4) != 0) {
        Log(0, "CInetObj2(%p): DoObjOpenMGXIMFolder: PackOOQ buffer overflow!", static_cast<void*>(this));
        return kInetErrPackOverflow;
    }
    return PackedQueryFrame(packed, 62, 0);
}

ZPErr CInetObject::DoObjOpenResource(const char* packageName) {
    memset(&ReqData, 0, sizeof ReqData);
    ReqData.cls = 68;
    uint8_t* area = ReqData.record + 4;
    int packed = 0;
    if (PackOOQShort(area, &packed, 1000, static_cast<uint16_t>(fOwnItem.ObjID)) != 0 ||
        PackOOQShort(area, &packed, 1001, 0xFFFF) != 0 || PackOption(area, &packed, 0x4000) != 0 ||
        PackOOQPString(area, &packed, 1003, packageName ? packageName : "") != 0) {
        Log(0, "CInetObj2(%p): DoObjOpenResource: PackOOQ buffer overflow!", static_cast<void*>(this));
        return kInetErrPackOverflow;
    }
    ReqData.option = 0x4000;
    return PackedQueryFrame(packed, 7, 62);
}
