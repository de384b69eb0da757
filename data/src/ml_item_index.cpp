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

int32_t MLItem::BuildIndex(const MLItem* item) {
    if (item->indexCount >= 0) return 0;
    item->fieldIndex.clear();
    item->indexCount = 0;
    int32_t status = 0;
    const std::vector<uint8_t>& d = item->fieldData;
    size_t at = 0;
    FieldRecordView r;
    while (ParseFieldRecord(d.data(), d.size(), at, &r)) {
        try {
            if (item->fieldIndex.size() == item->fieldIndex.capacity()) {
                // Grows by a tenth, at least 8 entries at a time.
                size_t cap = item->fieldIndex.capacity();
                size_t grown = cap * 11 / 10;
                if (grown < cap + 8) grown = cap + 8;
                item->fieldIndex.reserve(grown);
            }
            item->fieldIndex.push_back({static_cast<int16_t>(r.id), static_cast<uint32_t>(at)});
        } catch (const std::bad_alloc&) {
            status = 1002;
            break;
        }
        at += r.head + r.storedLength;
    }
    std::stable_sort(item->fieldIndex.begin(), item->fieldIndex.end(),
                     [](const FieldIndexEntry& a, const FieldIndexEntry& b) {
                         return a.id != b.id ? a.id < b.id : a.offset < b.offset;
                     });
    item->indexCount = static_cast<int32_t>(item->fieldIndex.size());
    if (item->convertPending) {
        MLItem* self = const_cast<MLItem*>(item);
        self->convertPending = false;
        ConvertToNative(self);
        // The conversion rewrote the records; index them again (nothing is pending now).
        return BuildIndex(item);
    }
    return status;
}

void MLItem::DropIndex(MLItem* item) {
    item->fieldIndex.clear();
    item->fieldIndex.shrink_to_fit();
    item->indexCount = -1;
}

int32_t MLItem::FindFieldIndex(const MLItem* item, uint16_t fieldID) {
    BuildIndex(item);
    int16_t id = static_cast<int16_t>(fieldID);
    auto it = std::lower_bound(item->fieldIndex.begin(), item->fieldIndex.end(), id,
                               [](const FieldIndexEntry& e, int16_t v) { return e.id < v; });
    if (it == item->fieldIndex.end() || it->id != id) return -1;
    return static_cast<int32_t>(it - item->fieldIndex.begin());
}

const uint8_t* MLItem::GetFieldAt(const MLItem* item, int32_t position) {
    BuildIndex(item);
    if (position < 0 || position >= item->indexCount) return nullptr;
    return item->fieldData.data() + item->fieldIndex[static_cast<size_t>(position)].offset;
}

int32_t MLItem::FieldCount(const MLItem* item) {
    BuildIndex(item);
    return item->indexCount;
}

void MLItem::ForEachField(const MLItem* item, int (*callback)(const uint8_t*, void*), void* context) {
    BuildIndex(item);
    for (int32_t i = 0; i < item->indexCount; i++)
        if (!callback(item->fieldData.data() + item->fieldIndex[static_cast<size_t>(i)].offset, context)) return;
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
    std::vector<uint8_t>& d = item->fieldData;
    size_t newRecord = length + 6;
    if (item->fieldLimit) {
        // Room is checked against the size after the change.
        int32_t at = FindFieldIndex(item, fieldID);
        size_t old = 0;
        FieldRecordView r;
        if (at >= 0 && ParseFieldRecord(d.data(), d.size(), item->fieldIndex[size_t(at)].offset, &r))
            old = r.head + r.storedLength;
        if (d.size() - old + newRecord > item->fieldLimit) return false;
    }
    int32_t pos = FindFieldIndex(item, fieldID);
    uint8_t head[6];
    ZPPutBE16(head, fieldID);
    ZPPutBE16(head + 2, static_cast<uint16_t>(length + 2));
    ZPPutBE16(head + 4, kind);
    const uint8_t* v = static_cast<const uint8_t*>(value);
    try {
        FieldRecordView r;
        if (pos >= 0 && ParseFieldRecord(d.data(), d.size(), item->fieldIndex[size_t(pos)].offset, &r)) {
            size_t at = item->fieldIndex[size_t(pos)].offset;
            size_t oldSize = r.head + r.storedLength;
            // The replacement keeps the record's place, so values of a repeated id keep their order.
            std::vector<uint8_t> rec(head, head + 6);
            rec.insert(rec.end(), v, v + length);
            if (oldSize == rec.size()) {
                std::memcpy(d.data() + at, rec.data(), rec.size());
            } else {
                d.erase(d.begin() + long(at), d.begin() + long(at + oldSize));
                d.insert(d.begin() + long(at), rec.begin(), rec.end());
                DropIndex(item);
            }
        } else {
            d.reserve(d.size() + newRecord);
            d.insert(d.end(), head, head + 6);
            d.insert(d.end(), v, v + length);
            DropIndex(item);
        }
    } catch (const std::bad_alloc&) {
        DropIndex(item);
        return false;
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
    // Offsets move as records are rewritten; walk by position in data order instead.
    std::vector<uint32_t> order;
    for (const FieldIndexEntry& e : item->fieldIndex) order.push_back(e.offset);
    std::sort(order.begin(), order.end());
    size_t at = 0;
    std::vector<uint8_t>& d = item->fieldData;
    FieldRecordView r;
    while (ParseFieldRecord(d.data(), d.size(), at, &r)) {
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
        try {
            std::vector<uint8_t> rec(head, head + 6);
            rec.insert(rec.end(), value.begin(), value.end());
            d.erase(d.begin() + long(at), d.begin() + long(at + recordSize));
            d.insert(d.begin() + long(at), rec.begin(), rec.end());
            at += rec.size();
        } catch (const std::bad_alloc&) {
            DropIndex(item);
            return false;
        }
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
    size_t a = item->fieldData.size(), b = other->fieldData.size();
    if (a != b) return static_cast<int32_t>(int64_t(b) - int64_t(a));
    int c = std::memcmp(item->typeBlock, other->typeBlock, sizeof item->typeBlock);
    if (c) return c;
    return a ? std::memcmp(item->fieldData.data(), other->fieldData.data(), a) : 0;
}

int32_t MLItem::GetFolderIDs(const MLItem* item, uint64_t* out, int32_t max, int32_t start) {
    const std::vector<uint8_t>& d = item->fieldData;
    size_t at = 0;
    int32_t j = 0;
    FieldRecordView r;
    while (ParseFieldRecord(d.data(), d.size(), at, &r)) {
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
