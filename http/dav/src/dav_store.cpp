// The session's own core-server operations behind DAVStore.
#include "http/dav/dav_store.h"

#include <cstring>
#include <set>
#include <utility>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "mime/immimein.h"
#include "data/calendar.h"
#include "zp/zp_tz.h"

namespace {
// The name lookups of the methods pass over deleted entries (1) and earlier versions (4).
constexpr uint32_t kCurrentEntries = 0xfffd;
constexpr uint8_t kFolderType = 2;
DAVStore* gInstalled = nullptr;
}  // namespace

bool DAVStore::FindEntry(CICHTTP& s, const char* name, int32_t* index) {
    int16_t objID = -1;
    int32_t i = -1;
    *index = -1;
    if (!s.CoreFindByName(name, &objID, &i, kCurrentEntries, true) || objID != s.CoreCurrentObjID()) return false;
    // The lookup falls back on a deleted entry when no other has the name.
    MLItem* e = Entry(s, objID, i);
    if (!e || (MLItem::GetStatus(e) & 0x10) || (e->itemFlags & 0x80)) return false;
    *index = i;
    return true;
}

bool DAVStore::FindResource(CICHTTP& s, const char* name, int32_t* index) {
    int16_t objID = -1, attIdx = -1;
    int32_t i = -1;
    *index = -1;
    if (!s.ResolvePathObject(name, &objID, &i, &attIdx, nullptr, kCurrentEntries, true)) return false;
    if (objID != s.CoreCurrentObjID() || i < 0 || attIdx >= 0) return false;
    MLItem* e = Entry(s, objID, i);
    if (!e || (MLItem::GetStatus(e) & 0x10) || (e->itemFlags & 0x80)) return false;
    *index = i;
    return true;
}

MLItem* DAVStore::Entry(CICHTTP& s, int16_t objID, int32_t index) { return s.GetObjectListItem(objID, index); }

ZPErr DAVStore::SetListField(CICHTTP& s, int16_t objID, int32_t index, int16_t field, int16_t type, const void* value,
                             size_t length) {
    return s.CInetClient::SetListField(objID, int16_t(index), field, type, value, length, true);
}

ZPErr DAVStore::ConfirmSent(CICHTTP& s) { return s.ConfirmSent(); }

ZPErr DAVStore::ObjectError(CICHTTP& s, int16_t objID) {
    int32_t state = 0;
    return s.GetMGSerObjState(&state, objID);
}

int32_t DAVStore::UserCID(CICHTTP& s) { return s.GetUserCID(); }
uint32_t DAVStore::SiteID(CICHTTP&) { return ObjIDServerSiteID(); }
uint32_t DAVStore::Now(CICHTTP& s) { return s.GetServerClock(); }

bool DAVStore::ServerVersionAtLeast(CICHTTP&, int major, int minor) {
    bool (*f)(int, int) = MIMEInConfig().serverVersionAtLeast;
    return f ? f(major, minor) : true;
}

size_t DAVStore::ListingRowRoom(CICHTTP& s) {
    // A record's payload: the packet less its head.
    CICMGConnObject* conn = s.GetConnObject();
    int32_t packet = conn && conn->fSession ? conn->fSession->GetPacketSize() : 0;
    if (packet <= 10 || packet > 1044) packet = 1044;
    return size_t(packet - 10);
}

ZPErr DAVStore::NewUploadedFile(CICHTTP& s, const char* name, uint16_t flags) {
    ZPErr r = s.CInetClient::NewUploadedFile(name, nullptr, flags, 0);
    return r ? r : s.CoreWaitForObject();
}

ZPErr DAVStore::UploadFile(CICHTTP& s, const uint8_t* data, uint64_t length, int16_t fork, bool last) {
    static const uint8_t kNothing = 0;
    return s.CInetClient::UploadFile(data ? data : &kNothing, length, fork, last);
}

ZPErr DAVStore::CloseUpload(CICHTTP& s) { return s.CInetClient::UploadFile(nullptr, 0, 12, false); }

int32_t DAVStore::UploadChunkSize(CICHTTP& s) { return s.CInetClient::UploadChunkSize(); }
ZPErr DAVStore::RequestUpdates(CICHTTP& s, int16_t objID) { return s.RequestAsyncRiveruz(objID); }
ZPErr DAVStore::CancelUpdates(CICHTTP& s, int16_t objID) { return s.CancelAsyncUpdateRequest(objID); }
ZPErr DAVStore::WaitInput(CICHTTP& s, int32_t ms) { return s.IdleConn(ms); }
ZPErr DAVStore::DeleteObject(CICHTTP& s, int32_t index) {
    ZPErr r = s.CInetClient::DeleteObject(int16_t(index));
    // The delete of the open object itself is answered like any other: waited for.
    if (r == 0 && index == -1) r = s.CoreWaitForObject();
    return r;
}
ZPErr DAVStore::SessDeleteObject(CICHTTP& s, int32_t index) { return s.CInetClient::SessDeleteObject(int16_t(index)); }
ZPErr DAVStore::SessDeleteFiles(CICHTTP& s, const char* name) { return s.CInetClient::SessDeleteFiles(name); }
ZPErr DAVStore::CommitSessDeletes(CICHTTP& s) { return s.DeleteAllSessDeletedObjects(); }

ZPErr DAVStore::UndoSessDeletes(CICHTTP& s) {
    int32_t count = 0;
    return s.UnDeleteAllSessDeletedObjects(&count);
}

ZPErr DAVStore::CreateFolder(CICHTTP& s, const char* name) {
    ZPErr r = s.CInetClient::CreateObject(kFolderType, name, 0, 0, 0, 0, nullptr, 0);
    // The new folder is open and current: the container becomes current again.
    if (r == 0) s.CoreCloseObject(0);
    return r;
}

ZPErr DAVStore::SetItemName(CICHTTP& s, const char* name, int32_t index) {
    return s.CInetClient::SetItemName(name, int16_t(index));
}

ZPErr DAVStore::CopyObject(CICHTTP& s, int16_t srcObjID, int32_t srcIndex, int16_t dstObjID, int16_t option) {
    return s.CInetClient::CopyObject(srcObjID, int16_t(srcIndex), dstObjID, -1, option, nullptr);
}

ZPErr DAVStore::MoveObject(CICHTTP& s, int16_t srcObjID, int32_t srcIndex, int16_t dstObjID) {
    return s.CInetClient::MoveObject(srcObjID, int16_t(srcIndex), dstObjID, -1);
}

ZPErr DAVStore::CloseItem(CICHTTP& s, int16_t parent, int32_t index) { return s.CloseItemRequest(parent, index); }

DAVStore& DAVSessionStore() {
    static DAVStore own;
    return gInstalled ? *gInstalled : own;
}

void DAVSetStore(DAVStore* store) { gInstalled = store; }

ZPErr DAVStore::CreateItem(CICHTTP& s, uint8_t type, const char* name, uint16_t form, uint16_t icon) {
    const uint16_t parent = uint16_t(s.CoreCurrentObjID());
    ZPErr r = s.CInetClient::CreateObject(type, name, form, icon, parent, 0xFFFF, nullptr, 0);
    return r ? r : s.CoreWaitForObject();
}

ZPErr DAVStore::OpenItem(CICHTTP& s, int16_t parent, int32_t index) {
    ZPErr r = s.CInetClient::OpenObject(parent, int16_t(index), false);
    return r ? r : s.CoreWaitForObject();
}

ZPErr DAVStore::SetFormField(CICHTTP& s, int16_t field, int16_t type, const void* value, size_t length, bool force) {
    return s.CInetClient::SetFormField(-1, field, 0, type, value, length, force);
}

ZPErr DAVStore::ClearFormData(CICHTTP& s) { return s.ClearCurrentObjectData(20, 0); }

ZPErr DAVStore::DeleteRecipients(CICHTTP& s, int16_t kind) {
    return kind < 0 ? s.DeleteAllAddressees() : s.DeleteAllRecipients(kind);
}

ZPErr DAVStore::AddRecipient(CICHTTP& s, int16_t kind, const char* text) {
    // Appended after the recipients already there.
    return s.UpdateRecipientName(kind, text, 32767);
}

ZPErr DAVStore::ClearBody(CICHTTP& s) { return s.ClearBodyText(); }

ZPErr DAVStore::AddBody(CICHTTP& s, const char* text, size_t length) { return s.AddBodyText(text, length, 0); }

ZPErr DAVStore::NewAttachment(CICHTTP& s, const char* name, const uint8_t fileInfo[58]) {
    ZPErr r = s.CInetClient::NewAttachment(name, fileInfo, 0, 0);
    return r ? r : s.CoreWaitForObject();
}

ZPErr DAVStore::SendListInfo(CICHTTP& s, const MLItem& item) {
    MLItem* own = s.GetObjectListItem(-1, -1);
    if (!own) return kInetErrNoCurrent;
    own->FormID = item.FormID;
    own->icon = item.icon;
    memcpy(own->typeBlock + 2, item.typeBlock + 2, 4);
    memcpy(own->typeBlock + 12, item.typeBlock + 12, 2);
    MLItem::SetMessageID64(own, MLItem::GetMessageID(&item), MLItem::GetMessageIDHigh(&item));
    return s.SendCurrentListInfo(-1);
}

ZPErr DAVStore::SendEnvInfo(CICHTTP& s) { return s.CInetClient::SendEnvInfo(-1); }

ZPErr DAVStore::IdleStep(CICHTTP& s) { return s.CoreLoginIdle(); }

uint32_t DAVStore::ServerVersion(CICHTTP& s) {
    CICMGConnObject* conn = s.GetConnObject();
    return conn ? conn->GetServerVersion() : 0;
}

ZPErr DAVStore::CalendarRange(CICHTTP& s, uint32_t start, uint32_t end, uint8_t depth, std::vector<RangeEntry>* out) {
    out->clear();
    // The range in the zone the entries' times are stored in.
    const ZPTZId zone = ZPTZId(s.GetSysProfileNumber(7008));
    auto local = [zone](uint32_t t, uint32_t open) -> uint32_t {
        if (t == open || !zone) return t;
        const ZPSeconds v = ZPConvertTime(ZPSeconds(t), kZPTZUTC, zone);
        return v < 0 ? 0 : v > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(v);
    };
    MeetingSorterRequest request{};
    request.rangeStart = local(start, 0);
    request.rangeEnd = local(end, 0xFFFFFFFFu);
    request.depthLimit = depth;
    request.displayMask = 127;
    if (ZPErr e = s.RunMeetingSorter(&request)) return e;
    const CMeetingSorter* sorter = s.Sorter();
    if (!sorter) return 0;
    std::set<std::pair<int16_t, int32_t>> seen;
    for (int32_t i = 0; i < sorter->Count(); i++) {
        const tMeeting& m = sorter->Meeting(i);
        if (!seen.insert({m.objID, int32_t(m.index)}).second) continue;
        RangeEntry e;
        e.objID = m.objID;
        e.index = m.index;
        e.task = m.toDo != 0;
        out->push_back(e);
    }
    return 0;
}
