// Writing fields of open objects: one column or field of a list item, one form field, or a whole
// field list as field data blocks. The session's local copy is brought up to date first, and an
// unchanged value is neither stored nor sent unless the caller forces the write.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inet_write_util.h"
#include "data/object_types.h"
#include "inetcli/inet_client.h"
#include "zp/zp_mem.h"
#include "data/item_fields.h"

using namespace inetwrite;

namespace inetwrite {

ZPErr RawUpdate(CMGServObject* o, uint16_t dataType, int16_t index, const void* bytes, int32_t length) {
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    ZPStore16(rec + 2, dataType);
    ZPStore16(rec + 4, uint16_t(index));
    length = std::clamp<int32_t>(length, 0, kMGPMaxBody - 6);
    if (length > 0) memcpy(rec + 6, bytes, size_t(length));
    return o->SendMsg(kMGPClassFieldUpdate, rec, false);
}

ZPErr RawBlockUpdate(CMGServObject* o, uint16_t dataType, int16_t index, const void* bytes, int32_t length) {
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    ZPStore16(rec + 2, dataType);
    ZPStore16(rec + 4, uint16_t(index));
    length = std::clamp<int32_t>(length, 0, kMGPMaxBody - 12);
    ZPStore16(rec + 10, uint16_t(length));
    if (length > 0) memcpy(rec + 12, bytes, size_t(length));
    return o->SendMsg(kMGPClassFieldUpdate, rec, false);
}

}  // namespace inetwrite

namespace {

// The stored text of an item field (length byte and characters, or the value bytes of a text
// field) compared with a candidate.
bool ItemTextEquals(const MLItem* item, uint16_t fieldID, const char* text, uint64_t n) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, fieldID, &kind, &length);
    if (!v) return false;
    if (fieldID == 8010 && length > 0 && v[0] == length - 1) return v[0] == n && memcmp(v + 1, text, n) == 0;
    return length == n && memcmp(v, text, n) == 0;
}

bool IsExclusion(const MLItem* item) {
    uint8_t flags[4];
    MLItem::GetRecurFlags(item, flags);
    return (flags[0] & 0x10) != 0;
}

// The text of a form value, null when it is not a text.
bool FormTextEquals(const FieldValue* v, const char* text, uint64_t n) {
    if (!v) return false;
    uint64_t len = 0;
    const uint8_t* d = ValueBytes(v, &len);
    return d && len == n && memcmp(d, text, n) == 0;
}

// Envelope options word: bits of the word at byte 36 of the 40-byte envelope record, where the
// reads of these fields find them (byte 38 holds the object's code page).
struct OptionBits {
    int16_t field;
    int shift;
    int width;
};
constexpr OptionBits kOptionBits[] = {{34, 2, 3}, {36, 5, 3}, {39, 1, 1}, {40, 0, 1}, {41, 15, 1}, {42, 12, 1}};
constexpr int kEnvOptions = 36;

bool HasEnvelope(const CInetObject* o) {
    for (uint8_t b : o->fObjHeader)
        if (b) return true;
    return false;
}

// The generic path of a list item's column: its bytes by their type, kept in the row and sent.
ZPErr WriteListFieldByType(CInetObject* o, MLItem* item, int16_t index, int16_t fieldID, int16_t type,
                           const void* value, uint64_t length, int32_t number, bool force) {
    switch (type) {
        case 0:
        case 130: {
            if (!value) return kBadValue;
            uint64_t n = TextLength(value, length, true);
            uint16_t kind = 0;
            uint32_t len = 0;
            const uint8_t* v = MLItem::FindField(item, uint16_t(fieldID), &kind, &len);
            if (!force && v && kind == uint16_t(type) && len == n && memcmp(v, value, n) == 0) return 0;
            MLItem::SetField(item, uint16_t(fieldID), value, size_t(n), uint16_t(type));
            o->ObjUpdate(uint16_t(fieldID), index, value, int32_t(n), uint16_t(type));
            return 0;
        }
        case 6:
        case 7:
        case 14: {
            uint16_t kind = 0;
            uint32_t len = 0;
            if (!force && MLItem::FindField(item, uint16_t(fieldID), &kind, &len) &&
                MLItem::GetFieldLong(item, uint16_t(fieldID)) == number)
                return 0;
            MLItem::SetFieldLong(item, uint16_t(fieldID), number);
            o->ObjUpdate(uint16_t(fieldID), index, &number, 4, 14);
            return 0;
        }
        case 110: o->ObjUpdate(uint16_t(fieldID), index, nullptr, 0, 110); return 0;
        case 117: o->ObjUpdate(uint16_t(fieldID), index, value, int32_t(length), 117); return 0;
        case 129:
            if (!value) return kBadValue;
            if (length < 1044) {
                MLItem::SetField(item, uint16_t(fieldID), value, size_t(length), 122);
                std::vector<uint8_t> raw(size_t(length) + 6, 0);
                ZPStore16(raw.data() + 2, uint16_t(length + 2));
                ZPPutBE16(raw.data() + 4, 129);
                memcpy(raw.data() + 6, value, size_t(length));
                return RawUpdate(o, uint16_t(fieldID), index, raw.data(), int32_t(raw.size()));
            }
            [[fallthrough]];
        default:
            if (!value) return kBadValue;
            MLItem::SetField(item, uint16_t(fieldID), value, size_t(length), 122);
            o->ObjUpdate(uint16_t(fieldID), index, value, int32_t(length), uint16_t(type));
            return 0;
    }
}

// The generic path of a form field: its bytes by their type into the form value (or a scratch
// value that joins the form once sent), and sent.
ZPErr WriteFormFieldByType(CInetObject* o, int16_t fieldID, int32_t index, int16_t type, const void* value,
                           uint64_t length, int32_t number, bool force) {
    const char* text = static_cast<const char*>(value);
    FieldValue scratch{};
    ClearFieldValue(&scratch);
    FieldValue* held = FindFieldValue(&o->Fields, fieldID, index);
    FieldValue* t = held ? held : &scratch;
    ZPErr result = 0;
    bool sent = false;
    switch (type) {
        case 0:
        case 100: {
            if (!value) {
                result = kBadValue;
                break;
            }
            uint64_t n = TextLength(value, length, true);
            if (!force && held && FormTextEquals(held, text, n)) break;
            if (!SetFieldValueString(t, text, n, fieldID, index)) {
                result = kBadValue;
                break;
            }
            InitFieldValueAttributes(t);
            o->ObjUpdate(uint16_t(fieldID), int16_t(index), text, int32_t(n), 0);
            sent = true;
            break;
        }
        case 6:
        case 7:
        case 14:
        case 114:
            if (!force && held && held->dataLength <= 4 && GetFieldValueNumber(held, false) == number) break;
            SetFieldValueLong(t, number, fieldID, index);
            InitFieldValueAttributes(t);
            o->ObjUpdate(uint16_t(fieldID), int16_t(index), &number, 4, uint16_t(type));
            sent = true;
            break;
        case 110: o->ObjUpdate(uint16_t(fieldID), int16_t(index), nullptr, 0, 110); break;
        case 117:
            if (!value) {
                result = kBadValue;
                break;
            }
            o->ObjUpdate(uint16_t(fieldID), int16_t(index), value, int32_t(length), 117);
            if (held) InitFieldValueAttributes(held);
            break;
        default: {
            if (!value) {
                result = kBadValue;
                break;
            }
            if (!force && held) {
                uint64_t hl = 0;
                const uint8_t* hd = ValueBytes(held, &hl);
                if (hd && hl == length && memcmp(hd, value, size_t(length)) == 0) break;
            }
            if (!SetFieldValueTyped(t, value, length, type, fieldID, index)) {
                result = kBadValue;
                break;
            }
            InitFieldValueAttributes(t);
            o->ObjUpdate(uint16_t(fieldID), int16_t(index), value, int32_t(length), uint16_t(type));
            sent = true;
            break;
        }
    }
    if (result == 0 && sent && !held) MoveFieldValueIn(&o->Fields, &scratch);
    ClearFieldValue(&scratch);
    return result;
}

}  // namespace

ZPErr CInetClient::SendListInfo(int16_t objID, int32_t index) {
    if (!IsConnValid()) {
        Log(1, "SendListInfo: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    MLItem* item = GetObjectListItem(objID, index);
    if (!o || !item) return kInetErrNoCurrent;
    // The 16-byte list header, the name (23 characters) and the subject (29).
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    ZPStore16(rec + 2, 2);
    ZPStore16(rec + 4, uint16_t(index));
    memcpy(rec + 6, item->typeBlock, 16);
    rec[6] = item->ObjType;
    rec[7] = item->SubType;
    uint8_t n = std::min<uint8_t>(item->name[0], 23);
    rec[22] = n;
    memcpy(rec + 23, item->name + 1, n);
    uint16_t kind = 0;
    uint32_t len = 0;
    if (const uint8_t* s = MLItem::FindField(item, kFieldSubject, &kind, &len)) {
        uint32_t sl = len > 0 && s[0] == len - 1 ? s[0] : len;
        const uint8_t* sp = len > 0 && s[0] == len - 1 ? s + 1 : s;
        rec[46] = uint8_t(std::min<uint32_t>(sl, 29));
        memcpy(rec + 47, sp, rec[46]);
    }
    return o->SendMsg(kMGPClassFieldUpdate, rec, false);
}

ZPErr CInetClient::SetListField(int16_t objID, int16_t index, int16_t fieldID, int16_t type, const void* value,
                                uint64_t length, bool force) {
    if (!IsConnValid()) {
        Log(1, "SetListField: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    MLItem* item = index == -1 ? &o->fOwnItem : GetObjectListItem(objID, index);
    if (!item) return kInetErrOpenFailed;
    int32_t number = 0;
    const bool numeric = IsNumericType(type);
    if (numeric && !ReadNumber(value, length, &number)) return kBadArgument;

    auto listInfo = [&]() { return SendListInfo(objID, index); };
    switch (fieldID) {
        case 0:
        case 1:
        case 5: {
            if (!numeric) return kBadArgument;
            if (fieldID == 0) {
                if (!force && item->ObjType == uint8_t(number)) return 0;
                item->ObjType = item->typeBlock[0] = uint8_t(number);
            } else if (fieldID == 1) {
                if (!force && item->SubType == uint8_t(number)) return 0;
                item->SubType = item->typeBlock[1] = uint8_t(number);
            } else {
                if (!force && item->icon == uint16_t(number)) return 0;
                item->icon = uint16_t(number);
            }
            return listInfo();
        }
        case 3: {
            if (!value || length != 2) return kBadValue;
            uint16_t s;
            memcpy(&s, value, 2);
            if (!force && MLItem::GetStatus(item) == s) return 0;
            MLItem::SetStatus(item, s);
            return listInfo();
        }
        case 4: {
            if (!value || type != 122 || length != 4) return kBadValue;
            if (!force && memcmp(item->typeBlock + 8, value, 4) == 0) return 0;
            memcpy(item->typeBlock + 8, value, 4);
            return listInfo();
        }
        case 2: case 6: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 18: case 19: case 20:
        case 21: case 22: case 23: case 24: case 25: case 26: case 32:
            return kRefused;
        default: break;
    }
    if (fieldID == 8056) {
        if (!numeric) return kBadArgument;
        uint8_t flags[4];
        MLItem::GetRecurFlags(item, flags);
        uint16_t word = uint16_t(flags[0] << 8 | flags[1]);
        if (!force && (word >> 12) == (uint32_t(number) & 0xF)) return 0;
        word = uint16_t((word & 0x0FFF) | ((uint32_t(number) & 0xF) << 12));
        flags[0] = uint8_t(word >> 8);
        flags[1] = uint8_t(word);
        MLItem::SetField(item, 51, flags, 4, 122);
        o->ObjUpdate(8056, int16_t(item->Index), &number, 4, 14);
        return 0;
    }
    if (IsExclusion(item)) return kExclusion;
    switch (fieldID) {
        case 7:
        case 8: {
            if (!value) return kBadValue;
            uint64_t n = std::min<uint64_t>(TextLength(value, length, true), 255);
            const char* t = static_cast<const char*>(value);
            uint16_t id = fieldID == 7 ? 8010 : 9;
            if (!force && ItemTextEquals(item, id, t, n)) return 0;
            uint8_t p[256];
            p[0] = uint8_t(n);
            memcpy(p + 1, t, n);
            MLItem::SetField(item, id, p, n + 1, 0);
            if (fieldID == 7) {
                memcpy(item->name, p, n + 1);
                o->ObjUpdate(8010, index, t, int32_t(n), 0);
                return 0;
            }
            return RawUpdate(o, 9, index, p, int32_t(n + 1));
        }
        case 16: {
            if (!numeric) return kBadArgument;
            if (!force && MLItem::GetFieldLong(item, 46) == number) return 0;
            MLItem::SetFieldLong(item, 46, number);
            return RawUpdate(o, 46, index, &number, 4);
        }
        case 17: {
            if (!value || type != 122 || length != 2) return kBadValue;
            uint16_t kind = 0;
            uint32_t len = 0;
            const uint8_t* v = MLItem::FindField(item, kFieldOptions, &kind, &len);
            if (!force && v && len == 2 && memcmp(v, value, 2) == 0) return 0;
            MLItem::SetField(item, 37, value, 2, 122);
            return RawUpdate(o, 37, index, value, 2);
        }
        default: break;
    }
    if (fieldID == 8021 || fieldID == 8100 || fieldID == 8088 || fieldID == 8089) {
        CInetObject* cur = GetInetObject(-1);
        uint16_t rights = cur ? cur->ContainerInfo.rights : 0;
        // An item opened on its own carries no rights of its folder: the core server judges the
        // write of its dead properties or lock text.
        const bool ownItem = index == -1 && !IsContainerType(o->fObjType);
        if (fieldID == 8021 || fieldID == 8100) {
            if (!value) return kBadValue;
            if (!(rights & (0x800 | 0x20 | 0x10))) return kNoRights;
            type = 0;
        } else if (!ownItem && !(rights & 0x20)) {
            return kNoRights;
        } else if (type != 0) {
            if (!value) return kBadValue;
            MLItem::SetField(item, uint16_t(fieldID), value, size_t(length), uint16_t(type));
            o->ObjUpdate(uint16_t(fieldID), index, value, int32_t(length), uint16_t(type));
            return 0;
        }
    }
    return WriteListFieldByType(o, item, index, fieldID, type, value, length, number, force);
}

ZPErr CInetClient::SendEnvInfo(int16_t objID) {
    if (!IsConnValid()) {
        Log(1, "SendEnvInfo: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    return RawUpdate(o, 3, 0, o->fObjHeader, 40);
}

ZPErr CInetClient::ApproveItem(int16_t objID, int16_t index, int32_t approve) {
    if (!IsConnValid()) {
        Log(1, "ApproveItem: Invalid conn obj");
        return kInetErrConnGone;
    }
    MLItem* item = GetObjectListItem(-1, index);
    if (approve == -1) approve = item && (MLItem::GetStatus(item) & 0x02) ? 1 : 0;
    else if (approve != 0) approve = 1;
    if (item) {
        uint16_t s = MLItem::GetStatus(item);
        MLItem::SetStatus(item, uint16_t(approve ? (s & ~0x02) : (s | 0x02)));
    }
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    CInetObject* o = GetInetObject(objID);
    ZPStore16(rec, uint16_t(o ? o->ObjID : objID));
    ZPStore16(rec + 2, 16);
    ZPStore16(rec + 4, uint16_t(index));
    ZPStore16(rec + 6, uint16_t(approve ? 0 : 1));
    Connection()->Send(9, rec, false);
    return 0;
}

ZPErr CInetClient::SetFormField(int16_t objID, int16_t fieldID, int32_t index, int16_t type, const void* value,
                                uint64_t length, bool force) {
    if (!IsConnValid()) {
        Log(1, "SetFormField: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    int32_t number = 0;
    const bool numeric = IsNumericType(type) || type == 114;
    if (numeric && !ReadNumber(value, length, &number)) return kBadArgument;
    const char* text = static_cast<const char*>(value);

    // Name paths: an entry of the object's list data and a raw update of the target type.
    int target = 0;
    switch (fieldID) {
        case 5: target = 8; break;
        case 9: target = o->fObjType == kObjTypeACL ? 29 : 4; break;
        case 11: target = o->fObjType == kObjTypeACL ? 30 : 5; break;
        case 30: target = 14; break;
        case 32: target = 19; break;
        default:
            if (fieldID >= 45 && fieldID <= 54) target = fieldID + 12;
            break;
    }
    if (target) {
        if (!value) return kBadValue;
        uint64_t n = length == 0 ? 0 : std::min<uint64_t>(TextLength(value, length, false), 255);
        MLItem* entry = nullptr;
        if (CMessageListData* ld = o->fListData)
            for (int32_t r = 0; r < ld->RowCount() && !entry; r++)
                if (MLItem* e = ld->GetItem(r); e && e->ObjType == target && e->Index == index) entry = e;
        if (!force && entry && ItemTextEquals(entry, 8010, text, n)) return 0;
        uint8_t p[256];
        p[0] = uint8_t(n);
        memcpy(p + 1, text, n);
        if (entry) {
            MLItem::SetField(entry, 8010, p, n + 1, 0);
            memcpy(entry->name, p, n + 1);
        }
        return RawUpdate(o, uint16_t(target), int16_t(index), p, int32_t(n + 1));
    }
    if (fieldID == 7) {
        if (!value) return kBadValue;
        uint64_t n = length == 0 ? 0 : std::min<uint64_t>(TextLength(value, length, false), 255);
        if (!force && ItemTextEquals(&o->fOwnItem, 9, text, n)) return 0;
        uint8_t p[256];
        p[0] = uint8_t(n);
        memcpy(p + 1, text, n);
        MLItem::SetField(&o->fOwnItem, 9, p, n + 1, 0);
        return RawUpdate(o, 9, int16_t(index), p, int32_t(n + 1));
    }
    for (const OptionBits& b : kOptionBits) {
        if (b.field != fieldID) continue;
        if (!HasEnvelope(o)) return kRefused;
        if (!numeric) return kBadArgument;
        uint16_t word = ZPLoad16(o->fObjHeader + kEnvOptions);
        uint16_t mask = uint16_t(((1u << b.width) - 1) << b.shift);
        uint16_t next = uint16_t((word & ~mask) | ((uint32_t(number) << b.shift) & mask));
        if (!force && next == word) return 0;
        ZPStore16(o->fObjHeader + kEnvOptions, next);
        return SendEnvInfo(objID);
    }
    switch (fieldID) {
        case 37: return ApproveItem(o->ObjID, -1, 1);
        case 38: return ApproveItem(o->ObjID, -1, 0);
        case 61:
            if (!numeric) return kBadArgument;
            return ApproveItem(o->ObjID, -1, number);
        case 43: return kRefused;
        case 1:
        case 8018:
            if (numeric) o->fOwnItem.icon = uint16_t(number);
            fieldID = 8018;
            break;
        case 8010: {
            if (!value) return kBadValue;
            // The object's name has room for 63 characters; a length of 0 means as much as fits.
            uint64_t n = std::min<uint64_t>(strnlen(text, length == 0 || length > 63 ? 63 : length), 63);
            length = n;
            o->fOwnItem.name[0] = uint8_t(n);
            memcpy(o->fOwnItem.name + 1, text, n);
            break;
        }
        case 8054:
            if (o->fObjType == kObjTypeChat) {
                if (!value) return kBadValue;
                o->ObjUpdate(8054, int16_t(index), value, int32_t(type == 0 ? TextLength(value, length, true) : length),
                             uint16_t(type));
                return 0;
            }
            break;
        case 13915:
            if (IsContainerType(o->fObjType) && o->fOwnItem.SubType == kSubTypeMGXIMFolder && type == 122 && length == 8) {
                o->HandleFieldData(13915, index, static_cast<uint8_t*>(const_cast<void*>(value)), 8, 1);
                force = true;
            }
            break;
        default: break;
    }

    return WriteFormFieldByType(o, fieldID, index, type, value, length, number, force);
}

namespace {

// One record of a field data block: short header when the index is 0 and the value fits 15 bits.
void AppendRecord(std::vector<uint8_t>* out, const FieldValue* v) {
    std::vector<uint8_t> body;
    int16_t type = v->type;
    uint64_t len = 0;
    const uint8_t* d = ValueBytes(v, &len);
    auto be16 = [&](uint16_t x) {
        body.push_back(uint8_t(x >> 8));
        body.push_back(uint8_t(x));
    };
    if (type == 6 || type == 7) {
        be16(uint16_t(type));
        be16(uint16_t(GetFieldValueNumber(v, false)));
    } else if (type == 14) {
        int32_t n = GetFieldValueNumber(v, false);
        if (n >= -32768 && n <= 32767) {
            be16(7);
            be16(uint16_t(n));
        } else {
            be16(14);
            be16(uint16_t(uint32_t(n) >> 16));
            be16(uint16_t(n));
        }
    } else if (type == 0) {
        be16(0);
        const uint8_t* text = d;
        uint64_t n = std::min<uint64_t>(len, 255);
        body.push_back(uint8_t(n));
        if (n) body.insert(body.end(), text, text + n);
    } else {
        be16(uint16_t(type));
        if (d && len) body.insert(body.end(), d, d + len);
    }
    uint64_t recLen = body.size();  // type and value: the value length + 2
    if (v->index == 0 && recLen < 0x8000) {
        out->push_back(uint8_t(uint16_t(v->fieldID) >> 8));
        out->push_back(uint8_t(v->fieldID));
        out->push_back(uint8_t(recLen >> 8));
        out->push_back(uint8_t(recLen));
    } else {
        uint8_t h[12] = {0};
        ZPPutBE16(h + 2, uint16_t(v->fieldID));
        ZPPutBE32(h + 4, uint32_t(v->index));
        ZPPutBE32(h + 8, uint32_t(recLen));
        out->insert(out->end(), h, h + 12);
    }
    out->insert(out->end(), body.begin(), body.end());
}

bool SameValue(const FieldValue* a, const FieldValue* b) {
    if (a->type != b->type || a->dataLength != b->dataLength || (a->data == nullptr) != (b->data == nullptr))
        return false;
    if (a->data && memcmp(a->data, b->data, size_t(a->dataLength)) != 0) return false;
    return memcmp(a->inlineArea, b->inlineArea, sizeof a->inlineArea) == 0;
}

}  // namespace

ZPErr CInetClient::SetFieldDataBlock(int16_t objID, int16_t index, uint16_t dataType, const FieldList* values,
                                     bool force) {
    if (!IsConnValid()) {
        Log(1, "SetFieldDataBlock: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    if (!values) return kBadArgument;
    FieldList* list = nullptr;
    MLItem* item = nullptr;
    if (dataType == 20 && index == -1) list = &o->Fields;
    else if (dataType == 41 && index == -1) list = &o->LateFields;
    else if (dataType == 44) item = GetObjectListItem(objID, index);
    // A block is one raw update: the link's message less the update's own head.
    int32_t packet = Connection()->fSession ? Connection()->fSession->GetPacketSize() : 0;
    if (packet <= 0 || packet > kMGPMaxBody) packet = kMGPMaxBody;
    const size_t room = size_t(std::max<int32_t>(packet - 10, 16)) - 12 + 6;
    std::vector<uint8_t> block(6, 0);
    auto flush = [&]() -> ZPErr {
        if (block.size() <= 6) return 0;
        uint16_t count = uint16_t(block.size() - 4);
        memcpy(block.data() + 4, &count, 2);  // host order, unlike the records
        ZPErr r = RawBlockUpdate(o, dataType, index, block.data(), int32_t(block.size()));
        block.assign(6, 0);
        return r;
    };
    for (int32_t i = 0; i < values->count; i++) {
        const FieldValue* v = &values->items[i];
        if (!force) {
            if (list) {
                FieldValue* h = FindFieldValue(list, v->fieldID, v->index);
                if (h && SameValue(h, v)) continue;
            } else if (item) {
                uint64_t len = 0;
                const uint8_t* d = ValueBytes(v, &len);
                uint16_t kind = 0;
                uint32_t hl = 0;
                const uint8_t* hd = MLItem::FindField(item, uint16_t(v->fieldID), &kind, &hl);
                if (hd && kind == uint16_t(v->type) && hl == len && (len == 0 || memcmp(hd, d, size_t(len)) == 0))
                    continue;
            } else {
                continue;
            }
        }
        std::vector<uint8_t> rec;
        AppendRecord(&rec, v);
        if (rec.size() + 6 > room) return kTooLarge;
        if (list) {
            if (FieldValue* h = FindFieldValue(list, v->fieldID, v->index)) InitFieldValueAttributes(h);
            AddFieldValue(list, v);
        } else if (item) {
            uint64_t len = 0;
            const uint8_t* d = ValueBytes(v, &len);
            MLItem::SetField(item, uint16_t(v->fieldID), d, size_t(len), uint16_t(v->type));
        }
        if (block.size() + rec.size() > room)
            if (ZPErr r = flush()) return r;
        block.insert(block.end(), rec.begin(), rec.end());
    }
    return flush();
}
