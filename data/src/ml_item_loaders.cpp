// Message-list items from the core server's list, history, user, directory and monitor records.
// Every loader is given the record's length; a record too short for its fixed fields is refused
// and a text is cut where its area or the record ends, so no byte past the record is read.
#include <algorithm>
#include <cstring>

#include "charset/charset.h"
#include "data/ml_item.h"
#include "zp/zp_endian.h"

namespace {

uint16_t HostU16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
uint32_t HostU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The length-prefixed text at `at`, at most maxChars characters and never past the record, into
// out (256 bytes), converted to UTF-8 when asked.
void TakeText(uint8_t* out, const uint8_t* record, size_t length, size_t at, size_t maxChars, uint16_t codePage,
              bool convert) {
    out[0] = 0;
    if (at >= length) return;
    size_t n = std::min<size_t>({record[at], maxChars, length - at - 1, 255});
    out[0] = static_cast<uint8_t>(n);
    memcpy(out + 1, record + at + 1, n);
    if (convert && n && codePage != kCPUTF8) CharsetConvertPString(out, 256, codePage, kCPUTF8);
}

// What every loader does first: a fresh item when asked, the code page, the identity, and no
// field data (the caller's copy of a stored row keeps nothing of its old fields).
void CommonStart(MLItem* item, bool init, uint16_t codePage, int16_t objID, int32_t index) {
    if (init) {
        size_t limit = item->fieldLimit;
        MLItem::Clear(item);
        item->fieldLimit = limit;
    }
    item->codePage = codePage;
    item->ObjID = objID;
    item->Index = index;
    item->dataLength = 0;
    MLItem::DropIndex(item);
    item->convertPending = false;
}

bool PutText(MLItem* item, uint16_t fieldID, const uint8_t* pstring) {
    return MLItem::PutFieldRecord(item, fieldID, pstring, size_t(pstring[0]) + 1, 0);
}

bool PutName(MLItem* item, const uint8_t* pstring) {
    memcpy(item->name, pstring, size_t(pstring[0]) + 1);
    return PutText(item, 8010, pstring);
}

void SetIcon(MLItem* item, int32_t icon) {
    item->icon = static_cast<uint16_t>(icon);
    uint16_t v = static_cast<uint16_t>(icon);
    memcpy(item->typeBlock + 12, &v, 2);
}

}  // namespace

uint64_t MLItemDecodeSize(uint16_t countWord, int unit) {
    int16_t s = static_cast<int16_t>(countWord);
    if (unit >= 1 && unit <= 7) {
        uint64_t scale = 1;
        for (int i = 0; i <= unit; i++) scale *= 1024;
        return static_cast<uint64_t>(int64_t(s) * int64_t(scale));
    }
    if (!(countWord & 0x8000)) return uint64_t(countWord) * 1024;
    return static_cast<uint64_t>(int64_t(s) * -1048576);
}

bool MLItem::InitFromListData(MLItem* item, const uint8_t* record, size_t length, uint16_t codePage, bool init,
                              bool convert) {
    if (!record || length < 72) return false;
    CommonStart(item, init, codePage, static_cast<int16_t>(HostU16(record)), HostU16(record + 4));
    memcpy(item->typeBlock, record + 8, 16);
    item->ObjType = item->typeBlock[0];
    item->SubType = item->typeBlock[1];
    uint8_t name[256];
    TakeText(name, record, 64, 24, 39, codePage, convert);
    if (!PutName(item, name) || !SetFieldLong(item, 8027, static_cast<int32_t>(HostU32(record + 64))) ||
        !SetFieldLong(item, 8028, static_cast<int32_t>(HostU32(record + 68))))
        return false;
    uint8_t recur[4];
    GetRecurFlags(item, recur);
    item->size = MLItemDecodeSize(HostU16(item->typeBlock + 14), (HostU16(recur) >> 8) & 7);
    return true;
}

bool MLItem::InitFromHistoryRecord(MLItem* item, const uint8_t* record, size_t length, uint16_t codePage,
                                   bool init, bool convert) {
    if (!record || length < 15) return false;
    CommonStart(item, init, codePage, static_cast<int16_t>(HostU16(record)), HostU16(record + 4));
    int8_t k = static_cast<int8_t>(record[8]);
    item->ObjType = item->typeBlock[0] = 13;
    item->SubType = item->typeBlock[1] = static_cast<uint8_t>(k);
    memcpy(item->typeBlock + 2, record + 10, 4);
    SetIcon(item, k > 19 ? 9480 + k : 9240 + k);
    uint8_t name[256];
    TakeText(name, record, length, 14, 255, codePage, convert);
    return PutName(item, name);
}

bool MLItem::InitFromUserRecord(MLItem* item, const uint8_t* record, size_t length, uint16_t codePage, bool init,
                                bool convert) {
    if (!record || length < 12) return false;
    CommonStart(item, init, codePage, static_cast<int16_t>(HostU16(record)), HostU16(record + 4));
    memcpy(&item->status, record + 8, 4);
    SetIcon(item, 9200 + record[9]);
    uint8_t name[256];
    TakeText(name, record, length, 11, 255, codePage, convert);
    return PutName(item, name);
}

bool MLItem::InitFromDirectoryRecord(MLItem* item, const uint8_t* record, size_t length, int16_t objID,
                                     int32_t index, uint8_t objType, uint16_t codePage, bool convert) {
    if (!record || length < 79) return false;
    CommonStart(item, true, codePage, objID, index);
    item->userClass = record[0];
    item->UID = HostU32(record + 2);
    item->ObjType = item->typeBlock[0] = objType;
    // Each text stays inside its area: 6-34, 35-55, 56-77, and from 78 to the record's end.
    static const struct {
        size_t at, end;
        uint16_t field;
    } kTexts[] = {{6, 35, 1029}, {35, 56, 1007}, {56, 78, 1011}, {78, 0, 1009}};
    for (const auto& t : kTexts) {
        uint8_t text[256];
        size_t end = t.end ? t.end : length;
        TakeText(text, record, std::min(end, length), t.at, 255, codePage, convert);
        if (!PutText(item, t.field, text)) return false;
    }
    return true;
}

bool MLItem::InitFromMonitorRecord(MLItem* item, const uint8_t* record, size_t length, uint16_t codePage,
                                   bool init, bool convert) {
    if (!record || length < 16) return false;
    uint8_t entryKind = record[15];
    if (entryKind == 0 ? length < 117 : length < 192) return false;
    CommonStart(item, init, codePage, static_cast<int16_t>(HostU16(record)), HostU16(record + 4));
    item->ObjType = item->typeBlock[0] = 16;
    item->UID = static_cast<uint32_t>(int32_t(static_cast<int16_t>(HostU16(record + 10))));
    int32_t f1001 = record[14] == 6 ? -1 : record[14];
    if (!SetFieldLong(item, 1002, 9310 + record[8]) || !SetFieldLong(item, 1004, record[9]) ||
        !SetFieldLong(item, 1001, f1001))
        return false;
    if (entryKind != 0) {
        SetIcon(item, 0);
        uint8_t a[256], b[256];
        TakeText(a, record, 48, 16, 255, codePage, convert);
        TakeText(b, record, 112, 48, 255, codePage, convert);
        if (!PutText(item, 1005, a) || !PutText(item, 1006, b)) return false;
        for (int i = 0; i < 10; i++) {
            double v;
            memcpy(&v, record + 112 + 8 * i, 8);
            if (!SetFieldDouble(item, static_cast<uint16_t>(1007 + i), v)) return false;
        }
        return true;
    }
    uint16_t f = HostU16(record + 16);
    uint8_t name[256], f1000[256], subject[256], f1017[256], f26[256];
    TakeText(name, record, 42, 18, 255, codePage, convert);
    TakeText(f1000, record, 58, 42, 255, codePage, convert);
    TakeText(subject, record, 90, 58, 255, codePage, convert);
    TakeText(f1017, record, length, 116, 255, codePage, convert);
    // Field 26: n bytes from 91, inside the block and before the text at 116.
    size_t n = std::min<size_t>(record[90], 116 - 91);
    f26[0] = static_cast<uint8_t>(n);
    memcpy(f26 + 1, record + 91, n);
    int32_t icon = 0;
    if (f >= 2048) icon = 9400 + f / 2048;
    else if (f & 0x80) icon = 9330;
    else if (f & 0x10) icon = 9335;
    else if ((f & 0x40) || f1000[0]) icon = (f & 0x08) ? 9334 : 9331;
    SetIcon(item, icon);
    int32_t f1003 = (f & 0x20) ? 9332 : (f & 0x40) ? 9333 : 0;
    return PutName(item, name) && PutText(item, 9, subject) && PutText(item, 1000, f1000) &&
           PutText(item, 1017, f1017) && PutText(item, 26, f26) && SetFieldLong(item, 1003, f1003);
}
