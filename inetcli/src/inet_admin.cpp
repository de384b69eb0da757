// Raw requests with the session's flow-control retry, chat lines and commands, administration
// requests (only for logins with the administrator privilege), access rights, the login ticket,
// the site publishing URL and running a search form.
#include <algorithm>
#include <cstring>
#include <vector>

#include "inet_write_util.h"
#include "inetcli/field_data.h"
#include "inetcli/inet_client.h"
#include "zp/zp_mem.h"
#include "zp/zp_wait.h"
#include "data/item_fields.h"
#include "data/object_types.h"

using namespace inetwrite;

namespace {

constexpr ZPErr kWouldBlock = 1012;
constexpr size_t kChatLineMax = 231;

}  // namespace

// While the link would block (1012) the session lets the connection work and tries again.
ZPErr CInetClient::SendMGP(CMGServObject* object, int cls, const uint8_t* data, int32_t length) {
    if (!IsConnValid()) {
        Log(1, "SendMGP(Object): Invalid conn obj");
        return kInetErrConnGone;
    }
    if (!object) {
        Log(1, "SendMGP(Object): Invalid serv obj");
        return kInetErrNoObject;
    }
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    memcpy(rec, data, size_t(std::clamp<int32_t>(length, 0, kMGPRecvRecord)));
    for (;;) {
        ZPErr r = object->SendMsg(cls, rec, false);
        if (r != kWouldBlock) return r;
        if (ZPErr e = IdleConn(0)) return e;
        if (!IsConnValid()) return kInetErrConnGone;
    }
}

ZPErr CInetClient::SendMGP(int16_t objID, int cls, const uint8_t* data, int32_t length) {
    if (!IsConnValid()) {
        Log(1, "SendMGP(ObjID): Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    return SendMGP(static_cast<CMGServObject*>(o), cls, data, length);
}

ZPErr CInetClient::SendMGP(int cls, const uint8_t* data, int32_t length) {
    if (!IsConnValid()) {
        Log(1, "SendMGP(Connection): Invalid conn obj");
        return kInetErrConnGone;
    }
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    memcpy(rec, data, size_t(std::clamp<int32_t>(length, 0, kMGPRecvRecord)));
    for (;;) {
        ZPErr r = Connection()->Send(cls, rec, false);
        if (r != kWouldBlock) return r;
        if (ZPErr e = IdleConn(0)) return e;
        if (!IsConnValid()) return kInetErrConnGone;
    }
}

// ---- chat -----------------------------------------------------------------------------------------

ZPErr CInetClient::ChatMessage(const char* text, uint32_t length) {
    if (!IsConnValid()) {
        Log(1, "ChatMessage: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o || o->fObjType != kObjTypeChat) return kRefused;
    if (!text) return kBadArgument;
    size_t n = length ? length : strlen(text);
    n = std::min(n, kChatLineMax);  // a chat line has room for 231 bytes
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    rec[4] = uint8_t(n);
    memcpy(rec + 5, text, n);
    return SendMGP(o, 58, rec, int32_t(5 + n));
}

ZPErr CInetClient::ChatCommand(int16_t command, int32_t value) {
    if (!IsConnValid()) {
        Log(1, "ChatCommand: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o || o->fObjType != kObjTypeChat) return kWrongKind;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    ZPStore16(rec + 2, uint16_t(command));
    if (value) {
        if (command == 10 || command == 11 || command == 12) ZPStore16(rec + 4, uint16_t(value));
        else ZPStore32(rec + 4, uint32_t(value));
    }
    return SendMGP(o, 58, rec, 8);
}

ZPErr CInetClient::StyledChatMessage(const char* text, uint32_t length, ZPHandle style) {
    if (!IsConnValid()) {
        Log(1, "StyledChatMessage: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o || o->fObjType != kObjTypeChat) return kWrongKind;
    size_t n = text ? (length ? length : strlen(text)) : 0;
    FieldDataBlock block;
    FieldDataBlockInit(&block);
    bool ok = AddFieldDataRecordFromHandle(&block, 8046, 1, 111, style) &&
              AddFieldDataRecord(&block, 8047, 1, 107, uint32_t(n), text);
    uint32_t size = 0;
    const uint8_t* bytes = ok ? FieldDataBlockTrim(&block, &size) : nullptr;
    if (!bytes) {
        FieldDataBlockDispose(&block);
        return kBadValue;
    }
    int32_t limit = Connection()->fSession ? Connection()->fSession->GetPacketSize() : 0;
    if (limit <= 0 || limit > kMGPMaxBody) limit = kMGPMaxBody;
    const uint32_t chunkMax = uint32_t(std::max(limit - 36, 1));
    ZPErr result = 0;
    uint32_t at = 0;
    do {
        uint32_t chunk = std::min(size - at, chunkMax);
        bool last = at + chunk == size;
        alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(o->ObjID));
        ZPStore16(rec + 2, 41);
        ZPStore16(rec + 8, uint16_t(chunk | (last ? 0x8000 : 0)));
        memcpy(rec + 10, bytes + at, chunk);
        if ((result = SendMGP(o, 8, rec, int32_t(chunk + 10))) != 0) break;
        at += chunk;
    } while (at < size);
    FieldDataBlockDispose(&block);
    return result;
}

// ---- administration ---------------------------------------------------------------------------------

ZPErr CInetClient::AdminCommand(int16_t command) {
    if (!IsConnValid()) {
        Log(1, "AdminCommand: Invalid conn obj");
        return kInetErrConnGone;
    }
    if (!HasAdminRights()) return kNoAdmin;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(command));
    return SendMGP(53, rec, 2);
}

ZPErr CInetClient::LogoffUserAt(int16_t index, int16_t objID) {
    if (!IsConnValid()) {
        Log(1, "LogoffUser(ObjID/Index): Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    if (!HasAdminRights()) return kNoAdmin;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, 5);
    ZPStore16(rec + 2, uint16_t(o->ObjID));
    ZPStore16(rec + 4, uint16_t(index));
    return SendMGP(53, rec, 6);
}

ZPErr CInetClient::LogoffUser(const char* userID) {
    if (!IsConnValid()) {
        Log(1, "LogoffUser(UserID): Invalid conn obj");
        return kInetErrConnGone;
    }
    if (!userID) return kBadArgument;
    if (!HasAdminRights()) return kNoAdmin;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, 5);
    ZPStore16(rec + 2, uint16_t(-1));
    size_t n = std::min<size_t>(strlen(userID), 67);
    rec[6] = uint8_t(n);
    memcpy(rec + 7, userID, n);
    return SendMGP(53, rec, int32_t(7 + n));
}

ZPErr CInetClient::AuditUser(int32_t clientID) {
    if (!IsConnValid()) {
        Log(1, "AuditUser: Invalid conn obj");
        return kInetErrConnGone;
    }
    if (clientID == 0) return kBadArgument;
    if (!HasAdminRights()) return kNoAdmin;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore32(rec + 2, uint32_t(clientID));
    return SendMGP(53, rec, 6);
}

ZPErr CInetClient::Broadcast(const char* text) {
    if (!IsConnValid()) {
        Log(1, "Broadcast: Invalid conn obj");
        return kInetErrConnGone;
    }
    if (!text) return kBadArgument;
    if (!HasAdminRights()) return kNoAdmin;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    size_t n = std::min<size_t>(strlen(text), 100);
    rec[0] = uint8_t(n);
    memcpy(rec + 1, text, n);
    SendMGP(39, rec, int32_t(n + 1));
    return 0;
}

// ---- access rights ----------------------------------------------------------------------------------

ZPErr CInetClient::SetRights(int16_t index, uint32_t rights) {
    if (!IsConnValid()) {
        Log(1, "SetRights: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    if (o->fObjType != kObjTypeACL) return kWrongKind;
    MLItem* entry = nullptr;
    if (CMessageListData* ld = o->fListData)
        for (int32_t r = 0; r < ld->RowCount() && !entry; r++)
            if (MLItem* e = ld->GetItem(r); e && e->ObjType == 29 && e->Index == index) entry = e;
    if (!entry) return kNoACLEntry;
    uint16_t kind = 0;
    uint32_t len = 0;
    if (MLItem::FindField(entry, kFieldRights, &kind, &len) && uint32_t(MLItem::GetFieldLong(entry, kFieldRights)) == rights) return 0;
    MLItem::SetFieldLong(entry, 8029, int32_t(rights));
    // The rights travel as a big-endian 32-bit word.
    uint8_t word[4];
    ZPPutBE32(word, rights);
    RawUpdate(o, 29, index, word, 4);
    return 0;
}

// ---- server texts -----------------------------------------------------------------------------------

namespace {

// Copies a form value as a zero-terminated text; 1019 without value, 1020 when it does not fit.
ZPErr CopyText(const FieldValue* v, char* buffer, size_t size) {
    if (!v) return kNoValue;
    uint64_t len = 0;
    const uint8_t* t = ValueBytes(v, &len);
    if (len > size - 1) return kTooLarge;
    if (len) memcpy(buffer, t, size_t(len));
    buffer[len] = 0;
    return 0;
}

}  // namespace

ZPErr CInetClient::GetServerLoginTicket(char* buffer, size_t size) {
    if (!buffer || size == 0) return kNoValue;
    if (!IsConnValid()) {
        Log(1, "GetServerLoginTicket: Invalid conn obj");
        return kInetErrConnGone;
    }
    if (Connection()->GetServerVersion() <= 10516) return kRefused;
    CInetObject* profile = Connection()->GetSysProfileObject();
    if (!profile) return kInetErrNoCurrent;
    // The answer comes as a field of the profile, at the stream's default index (-1) or at 0; the
    // one of an earlier request goes first, so that a new ticket is awaited, not an old one taken.
    RemoveFieldValue(&profile->Fields, 8085, 0, false);
    RemoveFieldValue(&profile->Fields, 8085, -1, false);
    auto answer = [profile]() -> const FieldValue* {
        const FieldValue* v = FindFieldValue(&profile->Fields, 8085, -1);
        return v ? v : FindFieldValue(&profile->Fields, 8085, 0);
    };
    profile->ObjUpdate(8085, 0, nullptr, 0, 110);
    if (ZPErr r = WaitUntil("GetServerLoginTicket", [&answer](ZPErr*) { return answer() != nullptr; })) return r;
    ZPErr r = CopyText(answer(), buffer, size);
    // A ticket is good for one login: it is not left in the profile for the next reader.
    RemoveFieldValue(&profile->Fields, 8085, 0, false);
    RemoveFieldValue(&profile->Fields, 8085, -1, false);
    return r;
}

ZPErr CInetClient::GetSitePublishingURL(char* buffer, size_t size, int16_t objID) {
    if (buffer && size) buffer[0] = 0;
    if (!buffer || size == 0) return kNoValue;
    if (!IsConnValid()) {
        Log(1, "GetSitePublishingURL: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    if (Connection()->GetServerVersion() <= 10516) return kRefused;
    if (!FindFieldValue(&o->Fields, 8084, 0)) {
        Log(6, "Sending request for site publishing URL");
        o->AddRef();
        o->ObjUpdate(8084, 0, nullptr, 0, 110);
        ZPErr r = ZPWaitUntil([o] { return FindFieldValue(&o->Fields, 8084, 0) != nullptr; },
                              [this](uint32_t pass) { return BackoffPass(pass); });
        o->Release();
        if (r) return r;
    }
    ZPErr r = CopyText(FindFieldValue(&o->Fields, 8084, 0), buffer, size);
    if (r) buffer[0] = 0;
    return r;
}

ZPErr CInetClient::OpenSearchForm() {
    Log(5, "OpenSearchForm");
    return OpenObjectPriv(9, -1, true, false);
}

ZPErr CInetClient::GetOpenUnsolicitedObject() {
    if (!IsConnValid()) return kInetErrConnGone;
    CInetObject* o = fConn->TakeUnsolicitedObject(this);
    if (!o) return kInetErrOpenFailed;
    if (o->State.state == kObjError) {
        ZPErr e = o->State.error;
        o->QueueClose();
        o->Release();
        return e;
    }
    PushObjID();
    fCurrent = o;
    o->LogProc = fLog;
    return 0;
}

ZPErr CInetClient::DoSearch() {
    Log(5, "DoSearch");
    if (!IsConnValid()) {
        Log(1, "DoSearch: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* form = GetInetObject(-1);
    if (!form) return kInetErrNoCurrent;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(form->ObjID));
    ZPStore16(rec + 2, uint16_t(-1));
    ZPErr r = SendMGP(form, 26, rec, 14);
    // The hit list comes as an object opened for this session (event 52).
    if (r == 0) fConn->RegisterUnsolicited(this, 7, -1);
    fCurrent = nullptr;
    form->DoObjClose(0, 1);
    return r;
}
