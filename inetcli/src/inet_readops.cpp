// What a protocol session reads of an open object: its data streams with the session's own read
// positions, its form-field values (with common values built from its item and header when the
// server sent none), its late fields, the places of its recipients, and the user's system profile.
#include <algorithm>
#include <cstring>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"

namespace {

// The slot of a readable data kind in the session's positions; -1 for other kinds.
int PositionSlot(uint16_t kind) {
    switch (kind) {
    case kDataBody: return 0;
    case kDataDataFork: return 1;
    case kDataResFork: return 2;
    case kDataStyle: return 3;
    case kDataDocEdit: return 4;
    case kDataAltBody: return 5;
    default: return -1;
    }
}

constexpr uint32_t kDataReadTicks = 60;

bool IsMessageKind(uint8_t type) { return type == 3 || type == 4 || type == 12; }

// A text of the item: a field record's value (a short text (kind 0) carries its own length byte,
// never trusted past the record) or, without one, the item's name.
void SetItemText(FieldValue* out, const uint8_t* value, uint16_t kind, uint32_t length, const uint8_t* name,
                 int16_t id) {
    if (!value) {
        SetFieldValuePString(out, name, id, 0);
    } else if (kind == 0 && length > 0) {
        SetFieldValueString(out, value + 1, std::min<uint32_t>(value[0], length - 1), id, 0);
    } else {
        SetFieldValueString(out, value, length, id, 0);
    }
}

}  // namespace

// ---- data ------------------------------------------------------------------------------------------

int32_t CInetClient::ReadObjectData(uint16_t kind, uint8_t* buffer, uint64_t* length, int32_t wait) {
    CInetObject* o = GetInetObject(-1);
    int slot = PositionSlot(kind);
    if (!o || slot < 0) return 1;
    if (!buffer || !length || *length == 0) return (!buffer && (!length || *length == 0)) ? 0 : 1;
    uint64_t position = uint64_t(fReadPositions[slot]);
    int32_t r = o->ReadData(kind, buffer, length, &position, wait, this);
    fReadPositions[slot] = int64_t(position);
    if (r == 0) {
        ZPTimeoutStart(&fDataReadTimer, kDataReadTicks, 1);
    } else if (r == 2 && ZPTimeoutExpired(&fDataReadTimer)) {
        if (FocusObject() != 0) return 1;
        ZPTimeoutStart(&fDataReadTimer, kDataReadTicks, 1);
    }
    return r;
}

int32_t CInetClient::ReadObjectDataEx(uint16_t kind, uint8_t* buffer, uint64_t* length, uint64_t position,
                                      int32_t wait) {
    CInetObject* o = GetInetObject(-1);
    int slot = PositionSlot(kind);
    if (!o || slot < 0) return 1;
    if (uint64_t(fReadPositions[slot]) != position) {
        ZPTimeoutStart(&fDataReadTimer, kDataReadTicks, 1);
        fReadPositions[slot] = int64_t(position);
    }
    int32_t r = o->ReadData(kind, buffer, length, &position, wait, this);
    fReadPositions[slot] = int64_t(position);
    if (r == 0) {
        ZPTimeoutStart(&fDataReadTimer, kDataReadTicks, 1);
    } else if (r == 2 && ZPTimeoutExpired(&fDataReadTimer)) {
        if (FocusObject() != 0) return 1;
        ZPTimeoutStart(&fDataReadTimer, kDataReadTicks, 1);
    }
    return r;
}

int32_t CInetClient::ReadObjectDataFresh(uint16_t kind, uint8_t* buffer, uint64_t* length, int32_t wait) {
    ZPTimeoutStart(&fDataReadTimer, kDataReadTicks, 1);
    return ReadObjectDataEx(kind, buffer, length, 0, wait);
}

uint64_t CInetClient::GetObjectDataRemaining(uint16_t kind) {
    CInetObject* o = GetInetObject(-1);
    int slot = PositionSlot(kind);
    if (!o || slot < 0) return 0;
    return o->GetDataRemaining(kind, uint64_t(fReadPositions[slot]));
}

uint64_t CInetClient::GetObjectDataPosition(uint16_t kind) {
    int slot = PositionSlot(kind);
    return slot < 0 ? 0 : uint64_t(fReadPositions[slot]);
}

uint64_t CInetClient::GetObjectDataRemainingFrom(uint16_t kind, uint64_t position) {
    CInetObject* o = GetInetObject(-1);
    return o ? o->GetDataRemaining(kind, position) : 0;
}

// ---- form fields -----------------------------------------------------------------------------------

const FieldValue* CInetClient::GetFormFieldValue(int16_t objID, int16_t fieldID, int32_t index, FieldValue* out) {
    if (!IsConnValid()) return nullptr;
    CInetObject* o = GetInetObject(objID);
    if (!o) return nullptr;
    if (fieldID != 8032) {
        if (const FieldValue* v = FindFieldValue(&o->Fields, fieldID, index)) return v;
    }
    if (index != 0 || !out) return nullptr;

    const MLItem& item = o->fOwnItem;
    const uint8_t* block = item.typeBlock;
    uint16_t flags = MLItem::GetStatus(&item);
    uint16_t hw = ZPLoad16(o->fObjHeader + 36);
    bool message = IsMessageKind(block[0]);
    bool unreadOrNew = !(flags & 0x0008) || (flags & 0x0020);
    auto shortValue = [&](int32_t v, int16_t id) {
        SetFieldValueShort(out, int16_t(v), id, 0);
        return out;
    };
    switch (fieldID) {
    case 1:
    case 8018:
        return shortValue(int16_t(ZPGetBE16(block + 12)), 8018);
    case 3: {
        uint32_t date = (message && unreadOrNew) ? ZPLoad32(o->fObjHeader) : ZPGetBE32(block + 2);
        SetFieldValueLong(out, int32_t(date), 3, 0);
        return out;
    }
    case 7: {
        // The item's name; an item made from list information carries it as its name field.
        uint16_t kind = 0;
        uint32_t n = 0;
        const uint8_t* v = item.name[0] ? nullptr : MLItem::FindField(&item, 8010, &kind, &n);
        SetItemText(out, v, kind, n, item.name, 7);
        return out;
    }
    case 14:
        if (!message) return nullptr;
        return shortValue(unreadOrNew ? 151 : 0, 14);
    case 34: return shortValue((hw >> 2) & 7, 34);
    case 36: return shortValue((hw >> 5) & 7, 36);
    case 39: return shortValue((hw >> 1) & 1, 39);
    case 40: return shortValue(hw & 1, 40);
    case 41: return shortValue((hw >> 15) & 1, 41);
    case 42: return shortValue((hw >> 12) & 1, 42);
    case 44:
        SetFieldValueLong(out, int32_t(MLItem::GetMessageID(&item)), 44, 0);
        return out;
    case 61: return shortValue((flags & 0x0002) ? 0 : 1, 61);
    case 8008:
        SetFieldValueLong(out, int32_t(item.FormID), 8008, 0);
        return out;
    case 8010: {
        uint16_t kind = 0;
        uint32_t n = 0;
        const uint8_t* v = MLItem::FindField(&item, 8010, &kind, &n);
        SetItemText(out, v, kind, n, item.name, 8010);
        return out;
    }
    case 8032: {
        SetFieldValueLong(out, 0, 8032, 0);
        const FieldValue* start = FindFieldValue(&o->Fields, 1001, 0);
        const FieldValue* duration = FindFieldValue(&o->Fields, 1002, 0);
        if (!start || !duration) return out;
        int32_t seconds = GetFieldValueNumber(duration, false);
        if (seconds == 0) {
            uint16_t form = GetCurrentFormID();
            if (form != 161 && form != 11212) return out;
        }
        const FieldValue* zoneField = FindFieldValue(&o->Fields, 8030, 0);
        ZPTZId zone = ZPTZId(zoneField ? GetFieldValueNumber(zoneField, false) : GetSysProfileNumber(7007));
        ZPSeconds begin = ZPSeconds(uint32_t(GetFieldValueNumber(start, false)));
        ZPSeconds end = ZPAdjustTime(begin, seconds, zone, true);
        SetFieldValueLong(out, int32_t(uint32_t(end)), 8032, 0);
        return out;
    }
    default:
        return nullptr;
    }
}

const FieldValue* CInetClient::FindLateField(int16_t objID, int16_t fieldID, int32_t index) {
    if (!IsConnValid()) return nullptr;
    CInetObject* o = GetInetObject(objID);
    return o ? FindFieldValue(&o->LateFields, fieldID, index) : nullptr;
}

int32_t CInetClient::GetRecipientPosition(int16_t objID, int16_t kind, int32_t index) {
    if (!IsConnValid()) return -1;
    CInetObject* o = GetInetObject(objID);
    if (!o) return -1;
    if (kind == 8 && index == 0) return 0;
    switch (kind) {
    case 4: case 29:
        return index + 1;
    case 5: case 30:
        return o->GetRecipientCount(4) + index + 1;
    case 34:
        return o->GetRecipientCount(4) + o->GetRecipientCount(5) + index + 1;
    case 14: case 19:
        return o->GetRecipientCount(4) + o->GetRecipientCount(5) + o->GetRecipientCount(34) + index;
    default:
        return -1;
    }
}

// ---- the system profile -------------------------------------------------------------------------------

namespace {

const FieldList* ProfileFields(CICMGConnObject* conn) {
    CInetObject* p = conn ? conn->GetSysProfileObject() : nullptr;
    return p ? &p->Fields : nullptr;
}

const uint8_t* ProfileString(CICMGConnObject* conn, int16_t fieldID) {
    const FieldValue* v = conn ? conn->GetSysProfileField(fieldID, 0) : nullptr;
    if (!v || v->type != 0) return nullptr;
    return v->data && v->dataLength ? v->data : v->inlineArea;
}

const uint8_t* ProfileData(CICMGConnObject* conn, int16_t fieldID, uint64_t* length) {
    const FieldValue* v = conn ? conn->GetSysProfileField(fieldID, 0) : nullptr;
    if (length) *length = 0;
    if (!v) return nullptr;
    // Raw bytes (kind 122, such as the session's 20-byte secret) are their block as it came.
    if (v->type == 122) return GetFieldValueHandle(v, length);
    return GetFieldValueData(v, length);
}

int32_t ProfileNumber(CICMGConnObject* conn, int16_t fieldID) {
    const FieldValue* v = conn ? conn->GetSysProfileField(fieldID, 0) : nullptr;
    if (!v) return 0;
    if (v->type == 6 || v->type == 7 || v->type == 14) return GetFieldValueNumber(v, false);
    return 0;
}

}  // namespace

const FieldList* CInetClient::GetSysProfileFields() { return IsConnValid() ? ProfileFields(fConn) : nullptr; }

const FieldValue* CInetClient::GetSysProfileField(int16_t fieldID, int32_t index) {
    return IsConnValid() ? fConn->GetSysProfileField(fieldID, index) : nullptr;
}

const uint8_t* CInetClient::GetSysProfileString(int16_t fieldID) {
    return IsConnValid() ? ProfileString(fConn, fieldID) : nullptr;
}

const uint8_t* CInetClient::GetSysProfileData(int16_t fieldID, uint64_t* length) {
    if (!IsConnValid()) {
        if (length) *length = 0;
        return nullptr;
    }
    return ProfileData(fConn, fieldID, length);
}

int32_t CInetClient::GetSysProfileNumber(int16_t fieldID) { return IsConnValid() ? ProfileNumber(fConn, fieldID) : 0; }

std::vector<CInetClient::ResourcePackage> CInetClient::GetSessResourcePackages() {
    std::vector<ResourcePackage> packages;
    if (!IsConnValid()) return packages;
    constexpr int32_t kMostPackages = 256;
    for (int32_t index = 0; index < kMostPackages; index++) {
        const FieldValue* v = GetSysProfileField(7041, index);
        if (!v) break;
        // The value is a byte string (kind 122): its whole bytes, not a text's.
        uint64_t length = 0;
        const uint8_t* data = GetFieldValueHandle(v, &length);
        if (!data || length < 68) continue;
        ResourcePackage p{};
        memcpy(p.name, data, 63);
        p.name[63] = 0;
        p.version = ZPGetBE32(data + 64);
        if (p.name[0]) packages.push_back(p);
    }
    return packages;
}

namespace {

CICMGConnObject* PooledConn(CICMGConnObject* conn) {
    for (CICMGConnObject* c : InetClientPoolConnections())
        if (c == conn) return conn;
    return nullptr;
}

}  // namespace

const FieldList* CInetClient::GetPooledSysProfileFields(CICMGConnObject* conn) {
    return ProfileFields(PooledConn(conn));
}

const FieldValue* CInetClient::GetPooledSysProfileField(CICMGConnObject* conn, int16_t fieldID, int32_t index) {
    CICMGConnObject* c = PooledConn(conn);
    return c ? c->GetSysProfileField(fieldID, index) : nullptr;
}

const uint8_t* CInetClient::GetPooledSysProfileString(CICMGConnObject* conn, int16_t fieldID) {
    return ProfileString(PooledConn(conn), fieldID);
}

const uint8_t* CInetClient::GetPooledSysProfileData(CICMGConnObject* conn, int16_t fieldID, uint64_t* length) {
    return ProfileData(PooledConn(conn), fieldID, length);
}

int32_t CInetClient::GetPooledSysProfileNumber(CICMGConnObject* conn, int16_t fieldID) {
    return ProfileNumber(PooledConn(conn), fieldID);
}
