// The compact form of listing rows: what sets each row apart from the listing's first row.
#include "src/row_codec.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "data/item_kinds.h"
#include "src/ml_item_records.h"
#include "zp/zp_endian.h"

namespace {

// Members of the fixed part, one bit each in the row's mask when they differ from the base.
enum : uint32_t {
    // The members in which a listing's rows usually differ come first, so that their mask is one byte.
    kRecords = 1u << 0,  // field records follow
    kIndex = 1u << 1,
    kUID = 1u << 2,
    kTypeBlock = 1u << 3,
    kName = 1u << 4,
    kSize = 1u << 5,
    kStatus = 1u << 6,
    kObjID = 1u << 7,
    kOpenObjID = 1u << 8,
    kFormID = 1u << 9,
    kUserClass = 1u << 10,
    kObjType = 1u << 11,
    kSubType = 1u << 12,
    kFlags = 1u << 13,
    kSizeLimit = 1u << 14,
    kCodePage = 1u << 15,
    kIcon = 1u << 16,
    kBools = 1u << 17,
    kFieldLimit = 1u << 18,
    kChangeStamp = 1u << 19,
    kSequence = 1u << 20,
    kUnreadCount = 1u << 21,
    kItemFlags = 1u << 22,
    kTail = 1u << 23,  // bytes after the last whole record (or data that hold no records)
};

// How a name is kept: as the row's own field 8010, or against the base's name.
enum : uint8_t { kNameIs8010 = 0, kNameDelta = 1 };

constexpr size_t kMaxShapes = 4096;

void PutVar(std::string* out, uint64_t v) {
    while (v >= 0x80) {
        out->push_back(char(uint8_t(v) | 0x80));
        v >>= 7;
    }
    out->push_back(char(uint8_t(v)));
}

uint64_t Zig(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
int64_t Unzig(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

// Reads the forms back, failing (and staying failed) at the end of the bytes.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;
    uint64_t Var() {
        // Most numbers of a row take one byte.
        if (p < end && !(*p & 0x80)) return *p++;
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) break;
            uint8_t b = *p++;
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    int64_t Signed() { return Unzig(Var()); }
    uint8_t Byte() {
        if (p >= end) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    const uint8_t* Bytes(size_t n) {
        if (size_t(end - p) < n) {
            ok = false;
            return nullptr;
        }
        const uint8_t* at = p;
        p += n;
        return at;
    }
};

// A value against the first value of its kind, in the shortest of three forms (bits 1-2 of the
// first number tell which; bit 0 is set when more than a prefix follows, the prefix is above them):
// - 0: the prefix and suffix they share and the bytes between (the suffix, the length between and
//   the bytes when bit 0 is set);
// - 1: their first bytes apart (a counted text's length), then as above over the rest;
// - 2: a number of 4 or 8 bytes as its difference from the first (big-endian, wrapping).
// A value equal to the first costs one byte.
void PutSpan(std::string* out, uint64_t tag, const uint8_t* v, size_t n, const uint8_t* base, size_t baseLength,
             bool ownFirst) {
    size_t prefix = 0, room = std::min(n, baseLength);
    while (prefix < room && v[prefix] == base[prefix]) prefix++;
    size_t suffix = 0;
    while (suffix < room - prefix && v[n - 1 - suffix] == base[baseLength - 1 - suffix]) suffix++;
    bool more = n != prefix || baseLength != prefix;
    PutVar(out, uint64_t(prefix) << 3 | tag << 1 | (more ? 1 : 0));
    if (ownFirst) out->push_back(char(v[-1]));
    if (!more) return;
    PutVar(out, suffix);
    PutVar(out, n - prefix - suffix);
    out->append(reinterpret_cast<const char*>(v + prefix), n - prefix - suffix);
}

uint64_t ReadBE(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

void PutDelta(std::string* out, const uint8_t* v, size_t n, const uint8_t* base, size_t baseLength) {
    const size_t start = out->size();
    PutSpan(out, 0, v, n, base, baseLength, false);
    if (n && baseLength && v[0] != base[0]) {
        std::string other;
        PutSpan(&other, 1, v + 1, n - 1, base + 1, baseLength - 1, true);
        if (other.size() < out->size() - start) out->replace(start, std::string::npos, other);
    }
    if (n == baseLength && (n == 4 || n == 8)) {
        std::string number;
        const uint64_t mask = n == 4 ? 0xFFFFFFFFu : ~uint64_t(0);
        const uint64_t d = (ReadBE(v, n) - ReadBE(base, n)) & mask;
        const int64_t signedDiff = n == 4 ? int64_t(int32_t(uint32_t(d))) : int64_t(d);
        PutVar(&number, 2 << 1);
        PutVar(&number, Zig(signedDiff));
        if (number.size() < out->size() - start) out->replace(start, std::string::npos, number);
    }
}

// Bytes built up without the bookkeeping of a string: decoding is the hot path of every look at
// a row.
struct Bytes {
    std::vector<uint8_t>* v;
    size_t n = 0;
    uint8_t* Room(size_t more) {
        if (v->size() - n < more) v->resize(std::max(v->size() * 2, n + more + 256));
        return v->data() + n;
    }
    void Append(const uint8_t* p, size_t k) {
        if (k) std::memcpy(Room(k), p, k);
        n += k;
    }
    void Push(uint8_t c) {
        *Room(1) = c;
        n++;
    }
};

// Appends the value the delta stands for to out; false when the delta is bad.
bool TakeDelta(Reader* r, const uint8_t* base, size_t baseLength, Bytes* out) {
    uint64_t a = r->Var();
    if (!r->ok) return false;
    const uint64_t form = (a >> 1) & 3;
    if (form == 2) {
        if (baseLength != 4 && baseLength != 8) return false;
        const int64_t d = r->Signed();
        if (!r->ok) return false;
        uint64_t v = ReadBE(base, baseLength) + uint64_t(d);
        uint8_t* p = out->Room(baseLength);
        for (size_t i = 0; i < baseLength; i++) p[i] = uint8_t(v >> (8 * (baseLength - 1 - i)));
        out->n += baseLength;
        return true;
    }
    if (form == 3) return false;
    if (form == 1) {
        if (baseLength == 0) return false;
        out->Push(r->Byte());
        base++;
        baseLength--;
    }
    size_t prefix = size_t(a >> 3);
    if (!r->ok || prefix > baseLength) return false;
    out->Append(base, prefix);
    if (!(a & 1)) return true;
    uint64_t suffix = r->Var(), mid = r->Var();
    if (!r->ok || suffix > baseLength - prefix) return false;
    const uint8_t* m = r->Bytes(size_t(mid));
    if (!m) return false;
    out->Append(m, size_t(mid));
    out->Append(base + baseLength - size_t(suffix), size_t(suffix));
    return true;
}

uint64_t ShapeKey(uint16_t id, uint16_t kind, bool longForm) {
    return uint64_t(id) | uint64_t(kind) << 16 | uint64_t(longForm) << 32;
}

}  // namespace

CRowCodec::CRowCodec() = default;
CRowCodec::~CRowCodec() = default;

void CRowCodec::Reset() {
    fHaveBase = false;
    fShapes.clear();
    fShapeIndex.clear();
}

void CRowCodec::KeepFields(const uint16_t* ids, size_t count) {
    fFiltering = true;
    fKept.assign(ids, ids + count);
    std::sort(fKept.begin(), fKept.end());
    fKept.erase(std::unique(fKept.begin(), fKept.end()), fKept.end());
}

void CRowCodec::KeepAll() {
    fFiltering = false;
    fKept.clear();
}

bool CRowCodec::Keeps(const MLItem* item, uint16_t fieldID) const {
    return !fFiltering || !IsMessageType(item->ObjType) || std::binary_search(fKept.begin(), fKept.end(), fieldID);
}

int32_t CRowCodec::ShapeOf(uint16_t id, uint16_t kind, bool longForm, const uint8_t* value, size_t length) {
    uint64_t key = ShapeKey(id, kind, longForm);
    auto it = std::lower_bound(fShapeIndex.begin(), fShapeIndex.end(), key,
                               [](const std::pair<uint64_t, int32_t>& e, uint64_t k) { return e.first < k; });
    if (it != fShapeIndex.end() && it->first == key) return it->second;
    if (fShapes.size() >= kMaxShapes) return -1;
    int32_t number = int32_t(fShapes.size());
    fShapes.push_back({id, kind, longForm, std::string(reinterpret_cast<const char*>(value), length)});
    fShapeIndex.insert(it, {key, number});
    return number;
}

const MLItem* CRowCodec::Filter(const MLItem* item, MLItem* out) const {
    if (!fFiltering || !IsMessageType(item->ObjType)) return item;
    static_cast<MLItemFixed&>(*out) = *item;
    if (!Keeps(item, 8010)) std::memset(out->name, 0, sizeof out->name);
    static thread_local std::string kept;
    kept.clear();
    const uint8_t* data = MLItem::GetFieldData(item);
    const size_t size = MLItem::GetFieldDataLength(item);
    FieldRecordView r;
    try {
        for (size_t at = 0; ParseFieldRecord(data, size, at, &r); at += r.head + r.storedLength)
            if (Keeps(item, r.id)) kept.append(reinterpret_cast<const char*>(data + at), r.head + r.storedLength);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return MLItemReplaceData(out, reinterpret_cast<const uint8_t*>(kept.data()), kept.size()) ? out : nullptr;
}

bool CRowCodec::Encode(const MLItem* item, std::string* out) {
    const size_t start = out->size();
    try {
        if (!fHaveBase) {
            fBase = *item;
            if (!Keeps(item, 8010)) std::memset(fBase.name, 0, sizeof fBase.name);
            fHaveBase = true;
        }
        const MLItemFixed& b = fBase;
        const MLItem& m = *item;
        const bool keepName = Keeps(item, 8010);
        uint8_t name[256] = {0};
        if (keepName) std::memcpy(name, m.name, size_t(m.name[0]) + 1);
        // The field records to keep and what follows the last whole one.
        const uint8_t* data = MLItem::GetFieldData(item);
        const size_t size = MLItem::GetFieldDataLength(item);
        size_t at = 0, records = 0;
        FieldRecordView r;
        // Whether the name is the value of the first record of 8010 (as a counted text).
        bool name8010 = false, seen8010 = false;
        while (ParseFieldRecord(data, size, at, &r)) {
            if (Keeps(item, r.id)) {
                records++;
                if (r.id == 8010 && !seen8010) {
                    seen8010 = true;
                    name8010 = keepName && r.valueLength == size_t(name[0]) + 1 &&
                               std::memcmp(r.value, name, r.valueLength) == 0;
                }
            }
            at += r.head + r.storedLength;
        }
        const bool filtered = fFiltering && IsMessageType(m.ObjType);
        const size_t tail = filtered ? 0 : size - at;
        uint32_t mask = 0;
        if (m.Index != b.Index) mask |= kIndex;
        if (m.ObjID != b.ObjID) mask |= kObjID;
        if (m.OpenObjID != b.OpenObjID) mask |= kOpenObjID;
        if (m.FormID != b.FormID) mask |= kFormID;
        if (m.userClass != b.userClass) mask |= kUserClass;
        if (m.status != b.status) mask |= kStatus;
        if (m.UID != b.UID) mask |= kUID;
        if (m.ObjType != b.ObjType) mask |= kObjType;
        if (m.SubType != b.SubType) mask |= kSubType;
        if (m.flags != b.flags) mask |= kFlags;
        if (m.sizeLimit != b.sizeLimit) mask |= kSizeLimit;
        if (m.codePage != b.codePage) mask |= kCodePage;
        if (m.icon != b.icon) mask |= kIcon;
        if (m.complete != b.complete || m.convertPending != b.convertPending) mask |= kBools;
        if (std::memcmp(name, b.name, size_t(name[0]) + 1) != 0) mask |= kName;
        if (std::memcmp(m.typeBlock, b.typeBlock, sizeof b.typeBlock) != 0) mask |= kTypeBlock;
        if (m.fieldLimit != b.fieldLimit) mask |= kFieldLimit;
        if (m.size != b.size) mask |= kSize;
        if (m.changeStamp != b.changeStamp) mask |= kChangeStamp;
        if (m.sequence != b.sequence) mask |= kSequence;
        if (m.unreadCount != b.unreadCount) mask |= kUnreadCount;
        if (m.itemFlags != b.itemFlags) mask |= kItemFlags;
        if (records) mask |= kRecords;
        if (tail) mask |= kTail;

        PutVar(out, mask);
        if (mask & kIndex) PutVar(out, Zig(int64_t(m.Index) - b.Index));
        if (mask & kObjID) PutVar(out, Zig(int64_t(m.ObjID) - b.ObjID));
        if (mask & kOpenObjID) PutVar(out, Zig(int64_t(m.OpenObjID) - b.OpenObjID));
        if (mask & kFormID) PutVar(out, m.FormID);
        if (mask & kUserClass) PutVar(out, m.userClass);
        if (mask & kStatus) PutVar(out, m.status);
        if (mask & kUID) PutVar(out, Zig(int64_t(m.UID) - int64_t(b.UID)));
        if (mask & kObjType) out->push_back(char(m.ObjType));
        if (mask & kSubType) out->push_back(char(m.SubType));
        if (mask & kFlags) PutVar(out, m.flags);
        if (mask & kSizeLimit) PutVar(out, Zig(m.sizeLimit));
        if (mask & kCodePage) PutVar(out, m.codePage);
        if (mask & kIcon) PutVar(out, m.icon);
        if (mask & kBools) out->push_back(char((m.complete ? 1 : 0) | (m.convertPending ? 2 : 0)));
        if (mask & kName) {
            if (name8010) {
                out->push_back(char(kNameIs8010));
            } else {
                out->push_back(char(kNameDelta));
                PutDelta(out, name, size_t(name[0]) + 1, b.name, size_t(b.name[0]) + 1);
            }
        }
        if (mask & kTypeBlock) {
            // The bytes that differ, named by a 16-bit mask.
            uint32_t bytes = 0;
            for (int i = 0; i < 16; i++)
                if (m.typeBlock[i] != b.typeBlock[i]) bytes |= 1u << i;
            PutVar(out, bytes);
            for (int i = 0; i < 16; i++)
                if (bytes & (1u << i)) out->push_back(char(m.typeBlock[i]));
        }
        if (mask & kFieldLimit) PutVar(out, m.fieldLimit);
        if (mask & kSize) PutVar(out, Zig(int64_t(m.size - b.size)));
        if (mask & kChangeStamp) PutVar(out, Zig(int64_t(m.changeStamp) - int64_t(b.changeStamp)));
        if (mask & kSequence) PutVar(out, Zig(int64_t(m.sequence) - int64_t(b.sequence)));
        if (mask & kUnreadCount) PutVar(out, Zig(int64_t(m.unreadCount) - b.unreadCount));
        if (mask & kItemFlags) PutVar(out, m.itemFlags);
        if (records) {
            PutVar(out, records);
            for (at = 0; ParseFieldRecord(data, size, at, &r); at += r.head + r.storedLength) {
                if (!Keeps(item, r.id)) continue;
                const bool longForm = r.head == 12;
                int32_t shape = ShapeOf(r.id, r.kind, longForm, r.value, r.valueLength);
                if (shape < 0) {
                    out->resize(start);
                    return false;
                }
                PutVar(out, uint64_t(shape));
                if (longForm) PutVar(out, ZPGetBE32(data + at + 4));
                const std::string& first = fShapes[size_t(shape)].first;
                PutDelta(out, r.value, r.valueLength, reinterpret_cast<const uint8_t*>(first.data()), first.size());
            }
        }
        if (tail) {
            PutVar(out, tail);
            out->append(reinterpret_cast<const char*>(data + (size - tail)), tail);
        }
    } catch (const std::bad_alloc&) {
        out->resize(start);
        return false;
    }
    return true;
}

namespace {

// Sets the item's name to a counted one, keeping the bytes after the count zero.
void PutCountedName(MLItem* m, const uint8_t* counted) {
    const size_t old = m->name[0], now = counted[0];
    std::memcpy(m->name, counted, now + 1);
    if (old > now) std::memset(m->name + now + 1, 0, old - now);
}

// The fixed part of a compact row into item (its field data left alone): the mask read, and how
// the name is kept (its bytes in name when against the base). False when the form is bad.
bool DecodeFixedPart(Reader* reader, const MLItemFixed& b, MLItem* item, uint32_t* maskOut, uint8_t* nameMode,
                     std::vector<uint8_t>* name) {
    Reader& in = *reader;
    MLItem& m = *item;
    // The fixed part from the base, its name apart: copied as far as it goes, so that a scratch
    // item rows are decoded into again and again does not copy a 256-byte block each time.
    {
        static_assert(offsetof(MLItemFixed, name) + sizeof b.name <= sizeof(MLItemFixed));
        constexpr size_t at = offsetof(MLItemFixed, name), after = at + sizeof b.name;
        std::memcpy(static_cast<void*>(static_cast<MLItemFixed*>(&m)), &b, at);
        std::memcpy(reinterpret_cast<uint8_t*>(static_cast<MLItemFixed*>(&m)) + after,
                    reinterpret_cast<const uint8_t*>(&b) + after, sizeof(MLItemFixed) - after);
        PutCountedName(&m, b.name);
    }
    const uint32_t mask = uint32_t(in.Var());
    *maskOut = mask;
    if (mask & kIndex) m.Index = int32_t(b.Index + in.Signed());
    if (mask & kObjID) m.ObjID = int16_t(b.ObjID + in.Signed());
    if (mask & kOpenObjID) m.OpenObjID = int16_t(b.OpenObjID + in.Signed());
    if (mask & kFormID) m.FormID = uint16_t(in.Var());
    if (mask & kUserClass) m.userClass = uint16_t(in.Var());
    if (mask & kStatus) m.status = uint32_t(in.Var());
    if (mask & kUID) m.UID = uint32_t(int64_t(b.UID) + in.Signed());
    if (mask & kObjType) m.ObjType = in.Byte();
    if (mask & kSubType) m.SubType = in.Byte();
    if (mask & kFlags) m.flags = uint16_t(in.Var());
    if (mask & kSizeLimit) m.sizeLimit = int16_t(in.Signed());
    if (mask & kCodePage) m.codePage = uint16_t(in.Var());
    if (mask & kIcon) m.icon = uint16_t(in.Var());
    if (mask & kBools) {
        uint8_t v = in.Byte();
        m.complete = (v & 1) != 0;
        m.convertPending = (v & 2) != 0;
    }
    *nameMode = kNameDelta;
    name->clear();
    if (in.ok && (mask & kName)) {
        *nameMode = in.Byte();
        if (in.ok && *nameMode == kNameDelta) {
            Bytes counted{name};
            if (!TakeDelta(&in, b.name, size_t(b.name[0]) + 1, &counted) || counted.n == 0 ||
                counted.n != size_t((*name)[0]) + 1)
                in.ok = false;
            name->resize(counted.n);
        } else if (*nameMode != kNameIs8010) {
            in.ok = false;
        }
    }
    if (in.ok && (mask & kTypeBlock)) {
        uint32_t bytes = uint32_t(in.Var()) & 0xFFFF;
        for (; bytes; bytes &= bytes - 1) m.typeBlock[__builtin_ctz(bytes)] = in.Byte();
    }
    if (mask & kFieldLimit) m.fieldLimit = size_t(in.Var());
    if (mask & kSize) m.size = b.size + uint64_t(in.Signed());
    if (mask & kChangeStamp) m.changeStamp = uint32_t(int64_t(b.changeStamp) + in.Signed());
    if (mask & kSequence) m.sequence = uint32_t(int64_t(b.sequence) + in.Signed());
    if (mask & kUnreadCount) m.unreadCount = int32_t(b.unreadCount + in.Signed());
    if (mask & kItemFlags) m.itemFlags = uint32_t(in.Var());
    if (in.ok && (mask & kName) && *nameMode == kNameDelta) PutCountedName(&m, name->data());
    return in.ok;
}

}  // namespace

bool CRowCodec::DecodeFixedOnly(const uint8_t* data, size_t size, MLItem* item) const {
    if (!fHaveBase) return false;
    Reader in{data, data + size};
    uint32_t mask = 0;
    uint8_t nameMode = 0;
    static thread_local std::vector<uint8_t> name;
    if (!DecodeFixedPart(&in, fBase, item, &mask, &nameMode, &name)) return false;
    // The name a row keeps as its field 8010 is not looked for.
    if ((mask & kName) && nameMode == kNameIs8010) PutCountedName(item, reinterpret_cast<const uint8_t*>("\0"));
    item->indexCount = -1;
    item->dataLength = 0;
    return true;
}

bool CRowCodec::Decode(const uint8_t* data, size_t size, MLItem* item) const {
    if (!fHaveBase) {
        MLItem::Clear(item);
        return false;
    }
    Reader in{data, data + size};
    MLItem& m = *item;
    uint32_t mask = 0;
    uint8_t nameMode = 0;
    static thread_local std::vector<uint8_t> nameRoom;
    if (!DecodeFixedPart(&in, fBase, item, &mask, &nameMode, &nameRoom)) in.ok = false;
    // The field data, rebuilt record by record, and their index (records of an id in their order).
    static thread_local std::vector<uint8_t> fieldRoom;
    static thread_local std::vector<MLItem::FieldIndexEntry> entries;
    Bytes fields{&fieldRoom};
    entries.clear();
    if (in.ok && (mask & kRecords)) {
        uint64_t count = in.Var();
        for (uint64_t i = 0; i < count && in.ok; i++) {
            uint64_t shape = in.Var();
            if (!in.ok || shape >= fShapes.size()) {
                in.ok = false;
                break;
            }
            const Shape& s = fShapes[size_t(shape)];
            uint32_t indexWord = s.longForm ? uint32_t(in.Var()) : 0;
            // The head goes first with its length filled in once the value is there.
            const size_t head = fields.n;
            const size_t headLength = s.longForm ? 14 : 6;
            fields.Room(headLength);
            fields.n += headLength;
            if (!TakeDelta(&in, reinterpret_cast<const uint8_t*>(s.first.data()), s.first.size(), &fields)) {
                in.ok = false;
                break;
            }
            const size_t n = fields.n - head - headLength;
            if (n > MLItem::kMaxFieldValue) {
                in.ok = false;
                break;
            }
            uint8_t* h = fieldRoom.data() + head;
            if (s.longForm) {
                ZPPutBE16(h, 0);
                ZPPutBE16(h + 2, s.id);
                ZPPutBE32(h + 4, indexWord);
                ZPPutBE32(h + 8, uint32_t(n + 2));
                ZPPutBE16(h + 12, s.kind);
            } else {
                ZPPutBE16(h, s.id);
                ZPPutBE16(h + 2, uint16_t(n + 2));
                ZPPutBE16(h + 4, s.kind);
            }
            entries.push_back({int16_t(s.id), uint32_t(head)});
        }
    }
    if (in.ok && (mask & kTail)) {
        uint64_t n = in.Var();
        if (const uint8_t* t = in.ok ? in.Bytes(size_t(n)) : nullptr) fields.Append(t, size_t(n));
    }
    if (!in.ok || in.p != in.end || !MLItemReplaceData(item, fieldRoom.data(), fields.n)) {
        MLItem::Clear(item);
        return false;
    }
    // The index as BuildIndex would make it (sorted by id, then offset), unless the texts are
    // still to convert, which the first build does.
    if (!m.convertPending && !entries.empty() &&
        (item->indexCapacity >= int32_t(entries.size()) || MLItem::GrowIndex(item, int32_t(entries.size())))) {
        std::sort(entries.begin(), entries.end(), [](const MLItem::FieldIndexEntry& a, const MLItem::FieldIndexEntry& b) {
            return a.id != b.id ? a.id < b.id : a.offset < b.offset;
        });
        std::copy(entries.begin(), entries.end(), item->fieldIndex);
        item->indexCount = int32_t(entries.size());
    }
    if (mask & kName) {
        if (nameMode == kNameIs8010) {
            // The first record of 8010, found without the index (whose build would convert the
            // texts of a row still to convert).
            const uint8_t* d = MLItem::GetFieldData(item);
            const size_t n = MLItem::GetFieldDataLength(item);
            const uint8_t* v = nullptr;
            uint32_t length = 0;
            FieldRecordView r;
            for (size_t at = 0; !v && ParseFieldRecord(d, n, at, &r); at += r.head + r.storedLength)
                if (r.id == 8010) {
                    v = r.value;
                    length = r.valueLength;
                }
            if (!v || length == 0 || length != uint32_t(v[0]) + 1) {
                MLItem::Clear(item);
                return false;
            }
            PutCountedName(&m, v);
        }
    }
    return true;
}
