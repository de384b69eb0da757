// Message-list items: life cycle, loaders and field access.
#include "data/ml_item.h"

#include "data/item_name.h"
#include "src/ml_item_records.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "charset/charset.h"
#include "zp/zp_endian.h"
#include "data/item_fields.h"

int MLItem::InitFromObjInfo(MLItem* item, const tMGPItemHeader* h, int16_t container, int32_t index, uint8_t kind,
                            const uint8_t* itemData, uint16_t codePage, bool complete) {
    Clear(item);
    item->ObjID = container;
    item->Index = index;
    item->ObjType = kind;
    item->userClass = h->flags;
    item->status = h->value1;
    item->UID = h->value2;
    item->icon = uint16_t(9200 + (h->flags & 0xFF));
    item->codePage = codePage;
    std::memcpy(item->name, h->name, size_t(h->name[0]) + 1);
    if (itemData && h->dataLength && !SetFieldBytes(item, itemData, h->dataLength)) return 0;
    item->complete = complete;
    return 1;
}

// ---- item data, entries and fields ------------------------------------------------------------

namespace {

// Copies a counted string of at most max characters into slot (256 bytes), converting it to UTF-8
// when asked and the page differs.
void TakeName(uint8_t* slot, const uint8_t* pstr, int max, uint16_t codePage, bool convert) {
    int n = std::min<int>(pstr[0], max);
    slot[0] = static_cast<uint8_t>(n);
    memcpy(slot + 1, pstr + 1, static_cast<size_t>(n));
    if (convert && n && codePage != kCPUTF8) CharsetConvertPString(slot, 256, codePage, kCPUTF8);
}

// Walks the field records of data; calls f(id, record start, record length, value, value length,
// kind) for each complete record. A record that runs past the end ends the walk.
template <class F>
void WalkFields(const MLItem* item, F f) {
    const uint8_t* data = MLItem::GetFieldData(item);
    size_t at = 0, end = MLItem::GetFieldDataLength(item);
    while (at + 4 <= end) {
        const uint8_t* p = data + at;
        uint16_t id;
        size_t head;
        uint32_t len;
        if (ZPGetBE16(p) != 0) {
            id = ZPGetBE16(p);
            len = ZPGetBE16(p + 2);
            head = 4;
        } else {
            if (at + 12 > end) return;
            id = ZPGetBE16(p + 2);
            len = ZPGetBE32(p + 8);
            head = 12;
        }
        if (len > end - at - head) return;
        bool more = len >= 2 ? f(id, at, head + len, p + head + 2, len - 2, ZPGetBE16(p + head))
                             : f(id, at, head + len, p + head, 0u, static_cast<uint16_t>(0xFFFF));
        if (!more) return;
        at += head + len;
    }
}

int32_t PayloadOf(const uint8_t* record, int32_t payloadMax) {
    uint16_t word;
    memcpy(&word, record + 8, 2);
    return std::min<int32_t>(word & 0x7FFF, std::max(payloadMax, 0));
}

bool AppendBytes(MLItem* item, const uint8_t* p, size_t n) { return MLItem::AppendFieldBytes(item, p, n); }

}  // namespace

int MLItem::InitFromObjData(MLItem* item, const uint8_t* record, int32_t payloadMax, uint16_t codePage,
                            bool clearFirst, bool complete) {
    if (clearFirst) {
        size_t limit = item->fieldLimit;
        Clear(item);
        item->fieldLimit = limit;
    }
    memcpy(&item->ObjID, record, 2);
    int16_t index;
    memcpy(&index, record + 4, 2);
    item->Index = index;
    item->codePage = codePage;
    int32_t n = PayloadOf(record, payloadMax);
    const uint8_t* p = record + 10;
    if (n >= 22 && ZPGetBE16(p) == 2 && ZPGetBE16(p + 2) == 18) {
        memcpy(item->typeBlock, p + 6, 16);
        item->ObjType = item->typeBlock[0];
        item->SubType = item->typeBlock[1];
        p += 22;
        n -= 22;
    }
    item->dataLength = 0;
    DropIndex(item);
    if (n > 0 && !AppendBytes(item, p, static_cast<size_t>(n))) return 0;
    item->complete = complete;
    // The size: the type block's count word, in the unit that field 51 gives (kilobytes without it).
    uint8_t recur[4];
    GetRecurFlags(item, recur);
    uint16_t countWord, recurWord;
    memcpy(&countWord, item->typeBlock + 14, 2);
    memcpy(&recurWord, recur, 2);
    item->size = MLItemDecodeSize(countWord, (recurWord >> 8) & 7);
    return 1;
}

int MLItem::InitFromDirEntry(MLItem* item, const uint8_t* record, uint16_t codePage, bool clearFirst, bool convert) {
    if (clearFirst) Clear(item);
    memcpy(&item->ObjID, record, 2);
    int16_t index;
    memcpy(&index, record + 4, 2);
    item->Index = index;
    uint16_t count;
    memcpy(&count, record + 8, 2);
    item->icon = static_cast<uint16_t>(9200 + (count >> 8));
    memcpy(&item->status, record + 8, 4);
    item->codePage = convert ? static_cast<uint16_t>(kCPUTF8) : codePage;
    TakeName(item->name, record + 11, 255, codePage, convert);
    return 1;
}

int MLItem::InitFromUserEntry(MLItem* item, const uint8_t* entry, int16_t container, int32_t index, uint8_t kind,
                              uint16_t codePage, bool convert) {
    Clear(item);
    item->ObjID = container;
    item->Index = index;
    item->ObjType = kind;
    memcpy(&item->UID, entry + 2, 4);
    item->codePage = convert ? static_cast<uint16_t>(kCPUTF8) : codePage;
    // Each name stays inside its slot.
    static const int kSlot[4] = {6, 35, 56, 78};
    static const int kMax[4] = {28, 20, 21, 255};
    TakeName(item->name, entry + kSlot[0], kMax[0], codePage, convert);
    for (int i = 1; i < 4; i++) {
        uint8_t text[256];
        TakeName(text, entry + kSlot[i], kMax[i], codePage, convert);
        if (text[0] && !SetFieldData(item, static_cast<uint16_t>(8010 + i), 100, text + 1, text[0])) return 0;
    }
    return 1;
}

int MLItem::AppendFieldData(MLItem* item, const uint8_t* record, int32_t payloadMax, bool flag) {
    int32_t n = PayloadOf(record, payloadMax);
    if (n > 0 && !AppendBytes(item, record + 10, static_cast<size_t>(n))) return 0;
    uint16_t word;
    memcpy(&word, record + 8, 2);
    if ((word & 0x8000) && flag) item->complete = true;
    return 1;
}

int MLItem::SetFieldData(MLItem* item, uint16_t fieldID, uint16_t kind, const void* bytes, size_t length) {
    if (fieldID == 0 || length > 0xFFFFFFF0u) return 0;
    RemoveField(item, fieldID);  // a new record replaces an earlier one of the same id
    uint8_t head[14];
    size_t headSize;
    uint32_t recLen = static_cast<uint32_t>(length + 2);
    if (recLen <= 0xFFFF && fieldID < 0x8000) {
        ZPPutBE16(head, fieldID);
        ZPPutBE16(head + 2, static_cast<uint16_t>(recLen));
        ZPPutBE16(head + 4, kind);
        headSize = 6;
    } else {
        ZPPutBE16(head, 0);
        ZPPutBE16(head + 2, fieldID);
        memset(head + 4, 0, 4);
        head[8] = static_cast<uint8_t>(recLen >> 24);
        head[9] = static_cast<uint8_t>(recLen >> 16);
        head[10] = static_cast<uint8_t>(recLen >> 8);
        head[11] = static_cast<uint8_t>(recLen);
        ZPPutBE16(head + 12, kind);
        headSize = 14;
    }
    int32_t before = item->dataLength;
    if (!AppendBytes(item, head, headSize)) return 0;
    if (length && !AppendBytes(item, static_cast<const uint8_t*>(bytes), length)) {
        item->dataLength = before;
        DropIndex(item);
        return 0;
    }
    return 1;
}

int MLItem::SetFieldLong(MLItem* item, uint16_t fieldID, int32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(uint32_t(value) >> 24), static_cast<uint8_t>(uint32_t(value) >> 16),
                    static_cast<uint8_t>(uint32_t(value) >> 8), static_cast<uint8_t>(value)};
    return SetFieldData(item, fieldID, 14, b, 4);
}

void MLItem::SetFieldDataLimit(MLItem* item, size_t size) { item->fieldLimit = size; }

void MLItem::SetCharset(MLItem* item, uint16_t codePage, bool convert) {
    if (convert && item->name[0] && item->codePage != codePage)
        CharsetConvertPString(item->name, 256, item->codePage, codePage);
    item->codePage = codePage;
}

const uint8_t* MLItem::FindField(const MLItem* item, uint16_t fieldID, uint16_t* kind, uint32_t* length) {
    int32_t pos = FindFieldIndex(item, fieldID);
    if (pos < 0) return nullptr;
    FieldRecordView r;
    if (!ParseFieldRecord(GetFieldData(item), GetFieldDataLength(item), item->fieldIndex[pos].offset, &r))
        return nullptr;
    if (kind) *kind = r.kind;
    if (length) *length = r.valueLength;
    return r.value;
}

const uint8_t* MLItem::GetFieldPtr(const MLItem* item, uint16_t fieldID) {
    static const uint8_t kEmpty[2] = {0, 0};
    const uint8_t* v = FindField(item, fieldID, nullptr, nullptr);
    return v ? v : kEmpty;
}

int32_t MLItem::GetFieldLong(const MLItem* item, uint16_t fieldID) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = FindField(item, fieldID, &kind, &n);
    if (!v) return 0;
    if ((kind == 6 || kind == 7) && n >= 2) return static_cast<int16_t>(ZPGetBE16(v));
    if (kind == 14 && n >= 4) return static_cast<int32_t>(ZPGetBE32(v));
    return 0;
}

bool MLItem::GetFieldCopy(const MLItem* item, uint16_t fieldID, uint16_t* kind, void* buffer, uint32_t* length) {
    uint32_t n = 0;
    const uint8_t* v = FindField(item, fieldID, kind, &n);
    if (!v) return false;
    uint32_t take = std::min(n, *length);
    if (take) memcpy(buffer, v, take);
    *length = take;
    return true;
}

bool MLItem::GetFieldByte2(const MLItem* item, uint16_t fieldID, uint16_t* kind) {
    return FindField(item, fieldID, kind, nullptr) != nullptr;
}

uint32_t MLItem::GetFieldLength(const MLItem* item, uint16_t fieldID) {
    uint32_t n = 0;
    return FindField(item, fieldID, nullptr, &n) ? n : 0;
}

bool MLItem::RemoveField(MLItem* item, uint16_t fieldID) {
    std::vector<std::pair<size_t, size_t>> drop;
    WalkFields(item, [&](uint16_t id, size_t at, size_t size, const uint8_t*, uint32_t, uint16_t) {
        if (id == fieldID) drop.push_back({at, size});
        return true;
    });
    if (!drop.empty()) DropIndex(item);
    for (auto it = drop.rbegin(); it != drop.rend(); ++it) MLItemSpliceData(item, it->first, it->second, nullptr, 0);
    return !drop.empty();
}

namespace {
// Half of an 8-byte field value: high the first four bytes, low the last four.
uint32_t Half64(const MLItem* item, uint16_t fieldID, bool high) {
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(item, fieldID, nullptr, &n);
    if (!v || n < 8) return 0;
    return ZPGetBE32(high ? v : v + 4);
}
}  // namespace

uint32_t MLItem::GetMessageID(const MLItem* item) { return Half64(item, 39, false); }
uint32_t MLItem::GetMessageIDHigh(const MLItem* item) { return Half64(item, 39, true); }
uint32_t MLItem::GetThreadID(const MLItem* item) { return Half64(item, 38, false); }
uint32_t MLItem::GetThreadIDHigh(const MLItem* item) { return Half64(item, 38, true); }
uint32_t MLItem::GetItemID(const MLItem* item) { return static_cast<uint32_t>(GetFieldLong(item, 40)); }

std::string_view MLItemNameView(const MLItem* item) {
    if (!item) return {};
    if (item->name[0]) return {reinterpret_cast<const char*>(item->name + 1), item->name[0]};
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::GetFieldValue(item, 8010, &kind, &length);
    if (!v || length == 0) return {};
    if (v[0] == length - 1) return {reinterpret_cast<const char*>(v + 1), length - 1};
    return {reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length)};
}

std::string MLItemNameText(const MLItem* item) { return std::string(MLItemNameView(item)); }

void MLItem::GetRecurFlags(const MLItem* item, uint8_t out[4]) {
    memset(out, 0, 4);
    uint32_t n = 0;
    const uint8_t* v = FindField(item, kFieldFlags, nullptr, &n);
    if (v) memcpy(out, v, std::min<uint32_t>(n, 4));
}

