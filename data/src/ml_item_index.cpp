// Message-list items: the field index, typed values, text conversion, comparison and statistics.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "charset/charset.h"
#include "data/ml_item.h"
#include "src/ml_item_records.h"
#include "zp/zp_endian.h"

bool ParseFieldRecord(const uint8_t* data, size_t size, size_t at, FieldRecordView* out) {
    if (at > size || size - at < 4) return false;
    const uint8_t* p = data + at;
    uint16_t first = ZPGetBE16(p);
    if (first != 0) {
        uint32_t len = ZPGetBE16(p + 2);
        if (len < 2 || len > size - at - 4) return false;
        *out = {first, 4, len, p + 6, len - 2, ZPGetBE16(p + 4)};
        return true;
    }
    // The long form: 0, the id, a 32-bit index word and a 32-bit length.
    if (size - at < 12) return false;
    uint32_t len = ZPGetBE32(p + 8);
    if (len < 2 || len > size - at - 12) return false;
    *out = {ZPGetBE16(p + 2), 12, len, p + 14, len - 2, ZPGetBE16(p + 12)};
    return true;
}

namespace {

bool EntryBefore(const MLItem::FieldIndexEntry& a, const MLItem::FieldIndexEntry& b) {
    return a.id != b.id ? a.id < b.id : a.offset < b.offset;
}

}  // namespace

int32_t MLItem::BuildIndex(const MLItem* item) {
    if (item->indexCount >= 0) return 0;
    item->indexCount = 0;
    int32_t status = 0;
    const uint8_t* d = GetFieldData(item);
    size_t size = GetFieldDataLength(item);
    size_t at = 0;
    FieldRecordView r;
    while (ParseFieldRecord(d, size, at, &r)) {
        if (item->indexCount == item->indexCapacity && !GrowIndex(item, 0)) {
            status = 1002;
            break;
        }
        item->fieldIndex[item->indexCount++] = {static_cast<int16_t>(r.id), static_cast<uint32_t>(at)};
        at += r.head + r.storedLength;
    }
    if (item->indexCount > 0) std::sort(item->fieldIndex, item->fieldIndex + item->indexCount, EntryBefore);
    if (item->convertPending) {
        MLItem* self = const_cast<MLItem*>(item);
        self->convertPending = false;
        ConvertToNative(self);
        // The conversion rewrote the records; index them again (nothing is pending now).
        return BuildIndex(item);
    }
    return status;
}

int32_t MLItem::FindFieldIndex(const MLItem* item, uint16_t fieldID) {
    BuildIndex(item);
    if (item->indexCount <= 0) return -1;
    int16_t id = static_cast<int16_t>(fieldID);
    const FieldIndexEntry* begin = item->fieldIndex;
    const FieldIndexEntry* end = begin + item->indexCount;
    const FieldIndexEntry* it =
        std::lower_bound(begin, end, id, [](const FieldIndexEntry& e, int16_t v) { return e.id < v; });
    if (it == end || it->id != id) return -1;
    return static_cast<int32_t>(it - begin);
}

const uint8_t* MLItem::GetFieldAt(const MLItem* item, int32_t position) {
    BuildIndex(item);
    if (position < 0 || position >= item->indexCount) return nullptr;
    return GetFieldData(item) + item->fieldIndex[position].offset;
}

int32_t MLItem::FieldCount(const MLItem* item) {
    BuildIndex(item);
    return item->indexCount;
}

void MLItem::ForEachField(const MLItem* item, int (*callback)(const uint8_t*, void*), void* context) {
    BuildIndex(item);
    for (int32_t i = 0; i < item->indexCount; i++)
        if (!callback(GetFieldData(item) + item->fieldIndex[i].offset, context)) return;
}

namespace {

bool ReadReal(const MLItem* item, uint16_t fieldID, double* out) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(item, fieldID, &kind, &n);
    if (!v) return false;
    switch (kind) {
    case 6:
    case 7:
        if (n < 2) return false;
        *out = static_cast<int16_t>(ZPGetBE16(v));
        return true;
    case 14:
        if (n < 4) return false;
        *out = static_cast<int32_t>(ZPGetBE32(v));
        return true;
    case 119: {
        if (n < 4) return false;
        uint32_t bits = ZPGetBE32(v);
        float f;
        memcpy(&f, &bits, 4);
        *out = f;
        return true;
    }
    case 120: {
        if (n < 8) return false;
        uint64_t bits = uint64_t(ZPGetBE32(v)) << 32 | ZPGetBE32(v + 4);
        double d;
        memcpy(&d, &bits, 8);
        *out = d;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

float MLItem::GetFieldFloat(const MLItem* item, uint16_t fieldID) {
    double d = 0;
    return ReadReal(item, fieldID, &d) ? static_cast<float>(d) : 0.0f;
}

double MLItem::GetFieldDouble(const MLItem* item, uint16_t fieldID) {
    double d = 0;
    return ReadReal(item, fieldID, &d) ? d : 0.0;
}

int MLItem::SetFieldFloat(MLItem* item, uint16_t fieldID, float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    uint8_t b[4];
    ZPPutBE32(b, bits);
    return PutFieldRecord(item, fieldID, b, 4, 119) ? 1 : 0;
}

int MLItem::SetFieldDouble(MLItem* item, uint16_t fieldID, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    uint8_t b[8];
    ZPPutBE32(b, static_cast<uint32_t>(bits >> 32));
    ZPPutBE32(b + 4, static_cast<uint32_t>(bits));
    return PutFieldRecord(item, fieldID, b, 8, 120) ? 1 : 0;
}

bool MLItem::PutFieldRecord(MLItem* item, uint16_t fieldID, const void* value, size_t length, uint16_t kind) {
    if (length > kMaxFieldValue || fieldID == 0 || (length && !value)) return false;
    int32_t pos = FindFieldIndex(item, fieldID);
    size_t newSize = length + 6;
    uint8_t head[6];
    ZPPutBE16(head, fieldID);
    ZPPutBE16(head + 2, static_cast<uint16_t>(length + 2));
    ZPPutBE16(head + 4, kind);
    const uint8_t* v = static_cast<const uint8_t*>(value);
    FieldRecordView r;
    if (pos >= 0 && ParseFieldRecord(GetFieldData(item), GetFieldDataLength(item), item->fieldIndex[pos].offset, &r)) {
        // The first record of the id is replaced where it is, so values of a repeated id keep
        // their order; the records behind it move and their index entries with them.
        size_t at = item->fieldIndex[pos].offset;
        size_t oldSize = r.head + r.storedLength;
        size_t total = GetFieldDataLength(item) - oldSize + newSize;
        if (total > size_t(INT32_MAX) || !MLItemReserveData(item, total)) return false;
        uint8_t* d = const_cast<uint8_t*>(GetFieldData(item));
        size_t tail = GetFieldDataLength(item) - at - oldSize;
        if (oldSize != newSize && tail) std::memmove(d + at + newSize, d + at + oldSize, tail);
        std::memcpy(d + at, head, 6);
        if (length) std::memcpy(d + at + 6, v, length);
        item->dataLength = static_cast<int32_t>(total);
        if (oldSize != newSize) {
            for (int32_t i = 0; i < item->indexCount; i++)
                if (item->fieldIndex[i].offset >= at + oldSize)
                    item->fieldIndex[i].offset = static_cast<uint32_t>(item->fieldIndex[i].offset + newSize - oldSize);
        }
        return true;
    }
    // A new record goes to the end; its entry sorts behind every entry of its id. Index room is
    // made first, so a failure leaves the item as it was.
    size_t at = GetFieldDataLength(item);
    size_t total = at + newSize;
    if (total > size_t(INT32_MAX)) return false;
    if (item->indexCount >= 0 && item->indexCount == item->indexCapacity && !GrowIndex(item, 0)) return false;
    if (!MLItemReserveData(item, total)) return false;
    uint8_t* d = const_cast<uint8_t*>(GetFieldData(item));
    std::memcpy(d + at, head, 6);
    if (length) std::memcpy(d + at + 6, v, length);
    item->dataLength = static_cast<int32_t>(total);
    if (item->indexCount >= 0) {
        FieldIndexEntry e{static_cast<int16_t>(fieldID), static_cast<uint32_t>(at)};
        FieldIndexEntry* end = item->fieldIndex + item->indexCount;
        FieldIndexEntry* slot = std::upper_bound(item->fieldIndex, end, e, EntryBefore);
        std::move_backward(slot, end, end + 1);
        *slot = e;
        item->indexCount++;
    }
    return true;
}

namespace {
bool SetIDPair(MLItem* item, uint16_t fieldID, uint32_t low, uint32_t high) {
    uint8_t b[8];
    ZPPutBE32(b, high);
    ZPPutBE32(b + 4, low);
    return MLItem::PutFieldRecord(item, fieldID, b, 8, 122);
}
}  // namespace

bool MLItem::SetThreadID64(MLItem* item, uint32_t low, uint32_t high) { return SetIDPair(item, 38, low, high); }
bool MLItem::SetMessageID64(MLItem* item, uint32_t low, uint32_t high) { return SetIDPair(item, 39, low, high); }

namespace {

// The length of the longest run of whole characters of text (in code page cp) within max bytes.
size_t WholeCharsWithin(const uint8_t* text, size_t length, size_t max, uint16_t cp) {
    if (length <= max) return length;
    if (cp == kCPUTF8) {
        size_t cut = max;
        // Back off to the start of the character that crosses the limit.
        while (cut > 0 && (text[cut] & 0xC0) == 0x80) cut--;
        return cut;
    }
    const char* start = reinterpret_cast<const char*>(text);
    const char* p = start;
    for (;;) {
        const char* q = NextCharCP(start, p, cp);
        if (!q || q <= p || size_t(q - start) > max) break;
        p = q;
    }
    return size_t(p - start);
}

}  // namespace

bool MLItem::ConvertText(MLItem* item, uint16_t to) {
    if (item->codePage == to) return true;
    if (BuildIndex(item) != 0 && item->indexCount <= 0) return false;
    std::vector<uint8_t> buffer;
    // Offsets move as records are rewritten; walk the records in data order instead.
    size_t at = 0;
    FieldRecordView r;
    while (ParseFieldRecord(GetFieldData(item), GetFieldDataLength(item), at, &r)) {
        size_t recordSize = r.head + r.storedLength;
        bool text = r.kind == 0 || r.kind == 100 || r.kind == 130;
        if (!text || r.valueLength <= 1) {
            at += recordSize;
            continue;
        }
        const uint8_t* chars;
        size_t n;
        if (r.kind == 100) {
            chars = r.value;
            n = strnlen(reinterpret_cast<const char*>(r.value), r.valueLength);
        } else {
            chars = r.value + 1;
            n = std::min<size_t>(r.value[0], r.valueLength - 1);
        }
        try {
            buffer.assign(4 * std::max<size_t>(n, 1056) + 2, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        uint16_t from = item->codePage, dst = to;
        uint64_t room = buffer.size() - 2;
        uint64_t written = room;
        CharsetConvert(chars, n, &from, buffer.data() + 1, &written, &dst, kLineEndNone, 0, kNormDefault);
        std::vector<uint8_t> value;
        if (r.kind == 100) {
            value.assign(buffer.data() + 1, buffer.data() + 1 + written);
            value.push_back(0);
        } else {
            size_t keep = WholeCharsWithin(buffer.data() + 1, size_t(written), 255, to);
            buffer[0] = static_cast<uint8_t>(keep);
            value.assign(buffer.data(), buffer.data() + 1 + keep);
        }
        if (value.size() > kMaxFieldValue) return false;
        // Rewrite this record in place (same id, same kind, the new value).
        uint8_t head[6];
        ZPPutBE16(head, r.id);
        ZPPutBE16(head + 2, static_cast<uint16_t>(value.size() + 2));
        ZPPutBE16(head + 4, r.kind);
        std::vector<uint8_t> rec;
        try {
            rec.assign(head, head + 6);
            rec.insert(rec.end(), value.begin(), value.end());
        } catch (const std::bad_alloc&) {
            DropIndex(item);
            return false;
        }
        if (!MLItemSpliceData(item, at, recordSize, rec.data(), rec.size())) {
            DropIndex(item);
            return false;
        }
        at += rec.size();
    }
    // Rebuilt on the next lookup; the pending mark is clear by now, so no second conversion.
    DropIndex(item);
    return true;
}

bool MLItem::ConvertToNative(MLItem* item) {
    if (item->codePage == kCPUTF8) return true;
    return ConvertText(item, kCPUTF8);
}

int32_t MLItem::Compare(const MLItem* item, const MLItem* other) {
    size_t a = GetFieldDataLength(item), b = GetFieldDataLength(other);
    if (a != b) return static_cast<int32_t>(int64_t(b) - int64_t(a));
    int c = std::memcmp(item->typeBlock, other->typeBlock, sizeof item->typeBlock);
    if (c) return c;
    return a ? std::memcmp(GetFieldData(item), GetFieldData(other), a) : 0;
}

int32_t MLItem::GetFolderIDs(const MLItem* item, uint64_t* out, int32_t max, int32_t start) {
    size_t at = 0;
    int32_t j = 0;
    FieldRecordView r;
    while (ParseFieldRecord(GetFieldData(item), GetFieldDataLength(item), at, &r)) {
        if (r.id == 8131) {
            if (j >= start && j < start + max) {
                if (r.valueLength != 8) return j + 1;
                out[j - start] = uint64_t(ZPGetBE32(r.value)) << 32 | ZPGetBE32(r.value + 4);
            }
            j++;
        }
        at += r.head + r.storedLength;
    }
    return j;
}
