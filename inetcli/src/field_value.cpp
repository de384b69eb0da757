// Field values, the sorted field list and the kind predicates.
#include "inetcli/field_value.h"

#include <algorithm>
#include <cstring>

#include "zp/zp_mem.h"

// ---- values ----------------------------------------------------------------------------------------

void ClearFieldValue(FieldValue* v) {
    if (!v) return;
    if (v->data) ZPDisposePtr(v->data);
    v->data = nullptr;
    v->dataLength = 0;
    v->type = 0;
    v->fieldID = 0;
    v->index = 0;
    v->attr114 = 0;
    v->attr132 = 0;
    v->attr133 = -1;
    memset(v->inlineArea, 0, sizeof v->inlineArea);
}

void InitFieldValueAttributes(FieldValue* v) {
    v->attr133 = -1;
    v->attr132 = 1;
}

void MoveFieldValue(FieldValue* dest, FieldValue* source) {
    if (dest == source) return;
    ClearFieldValue(dest);
    *dest = *source;
    source->data = nullptr;
    source->dataLength = 0;
    ClearFieldValue(source);
}

FieldValue* CopyFieldValue(FieldValue* dest, const FieldValue* source) {
    if (dest == source) return dest;
    ClearFieldValue(dest);
    dest->type = source->type;
    dest->fieldID = source->fieldID;
    dest->index = source->index;
    dest->attr114 = source->attr114;
    dest->attr132 = source->attr132;
    dest->attr133 = source->attr133;
    memcpy(dest->inlineArea, source->inlineArea, sizeof dest->inlineArea);
    if (source->dataLength > 0 && source->data) {
        dest->data = static_cast<uint8_t*>(ZPNewPtr(source->dataLength));
        if (dest->data) {
            memcpy(dest->data, source->data, source->dataLength);
            dest->dataLength = source->dataLength;
        }
    }
    return dest;
}

int CompareFieldValueKey(const FieldValue* v, int16_t fieldID, int32_t index) {
    if (v->fieldID != fieldID) return v->fieldID > fieldID ? 1 : -1;
    if (v->index != index) return v->index > index ? 1 : -1;
    return 0;
}

int32_t ParseDecimalText(const void* text, uint64_t length) {
    if (!text || length == 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(text);
    uint64_t i = 0;
    bool negative = p[0] == '-';
    if (negative) i = 1;
    uint32_t n = 0;
    for (; i < length && p[i] >= '0' && p[i] <= '9'; i++) n = n * 10u + uint32_t(p[i] - '0');
    if (negative) n = 0u - n;
    return static_cast<int32_t>(n);
}

const uint8_t* GetFieldValueData(const FieldValue* v, uint64_t* length) {
    const uint8_t* out = nullptr;
    uint64_t n = 0;
    switch (v->type) {
    case 0:
        if (v->data && v->dataLength > 0) {
            n = v->data[0];
            if (n > v->dataLength - 1) n = v->dataLength - 1;  // never past the block
            out = v->data + 1;
        } else {
            n = v->inlineArea[0];
            if (n > kFieldInlineText) n = kFieldInlineText;
            out = v->inlineArea + 1;
        }
        break;
    case 80:
    case 100:
    case 107:
        out = v->data;
        n = v->data ? v->dataLength : 0;
        break;
    default:
        break;
    }
    if (length) *length = n;
    return out;
}

int32_t GetFieldValueNumber(const FieldValue* v, bool parseText) {
    int16_t s;
    int32_t l;
    switch (v->type) {
    case 6:
    case 7:
        memcpy(&s, v->inlineArea, 2);
        return s;
    case 14:
    case 80:
        memcpy(&l, v->inlineArea, 4);
        return l;
    case 0:
    case 100:
    case 107: {
        if (!parseText) return 0;
        uint64_t n = 0;
        const uint8_t* p = GetFieldValueData(v, &n);
        return ParseDecimalText(p, n);
    }
    default:
        return 0;
    }
}

uint64_t GetFieldValueLength(const FieldValue* v) {
    switch (v->type) {
    case 0:
        return v->data && v->dataLength ? v->data[0] : v->inlineArea[0];
    case 80:
    case 100:
    case 107:
        return v->dataLength;
    default:
        return 0;
    }
}

uint64_t GetFieldValueSize(const FieldValue* v) {
    switch (v->type) {
    case 0:
        return v->data && v->dataLength ? v->data[0] : v->inlineArea[0];
    case 6:
    case 7:
        return 2;
    case 14:
        return 4;
    default:
        return v->dataLength;
    }
}

const uint8_t* GetFieldValueHandle(const FieldValue* v, uint64_t* length) {
    if (v->data && length) *length = v->dataLength;
    return v->data;
}

const uint8_t* GetFieldValueBytes(const FieldValue* v) { return v->data ? v->data : v->inlineArea; }

bool SetFieldValueString(FieldValue* v, const void* text, uint64_t length, int16_t fieldID, int32_t index) {
    ClearFieldValue(v);
    v->fieldID = fieldID;
    v->index = index;
    if (!text) length = 0;
    bool ok = true;
    if (length > kFieldInlineText) {
        v->data = static_cast<uint8_t*>(ZPNewPtr(length));
        if (v->data) {
            memcpy(v->data, text, length);
            v->dataLength = length;
            v->type = 100;
            return true;
        }
        ok = false;
    }
    uint64_t n = length < kFieldInlineText ? length : kFieldInlineText;
    v->inlineArea[0] = static_cast<uint8_t>(n);
    if (n) memcpy(v->inlineArea + 1, text, n);
    v->type = 0;
    return ok;
}

bool SetFieldValuePString(FieldValue* v, const uint8_t* pstring, int16_t fieldID, int32_t index) {
    static const uint8_t kEmpty[1] = {0};
    if (!pstring) pstring = kEmpty;
    return SetFieldValueString(v, pstring + 1, pstring[0], fieldID, index);
}

bool SetFieldValueCString(FieldValue* v, const char* text, int16_t fieldID, int32_t index) {
    return SetFieldValueString(v, text, text ? strlen(text) : 0, fieldID, index);
}

void SetFieldValueLong(FieldValue* v, int32_t number, int16_t fieldID, int32_t index) {
    ClearFieldValue(v);
    v->type = 14;
    v->fieldID = fieldID;
    v->index = index;
    memcpy(v->inlineArea, &number, 4);
}

void SetFieldValueShort(FieldValue* v, int16_t number, int16_t fieldID, int32_t index) {
    ClearFieldValue(v);
    v->type = 7;
    v->fieldID = fieldID;
    v->index = index;
    memcpy(v->inlineArea, &number, 2);
}

bool SetFieldValueData(FieldValue* v, const void* bytes, uint64_t length, int16_t type, int16_t fieldID,
                       int32_t index) {
    ClearFieldValue(v);
    v->type = type;
    v->fieldID = fieldID;
    v->index = index;
    if (length == 0) return true;
    v->data = static_cast<uint8_t*>(ZPNewPtr(length));
    if (!v->data) return false;
    if (bytes) memcpy(v->data, bytes, length);
    else memset(v->data, 0, length);
    v->dataLength = length;
    return true;
}

bool SetFieldValueTyped(FieldValue* v, const void* bytes, uint64_t length, int16_t type, int16_t fieldID,
                        int32_t index) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    switch (type) {
    case 0: {
        // A length-prefixed string; the length byte never reaches past the given bytes.
        if (!b || length == 0) return SetFieldValueString(v, nullptr, 0, fieldID, index);
        uint64_t n = b[0] < length ? b[0] : length - 1;
        return SetFieldValueString(v, b + 1, n, fieldID, index);
    }
    case 6:
    case 7: {
        int16_t s = 0;
        if (b && length >= 2) memcpy(&s, b, 2);
        SetFieldValueShort(v, s, fieldID, index);
        return true;
    }
    case 14: {
        int32_t l = 0;
        if (b && length >= 4) memcpy(&l, b, 4);
        SetFieldValueLong(v, l, fieldID, index);
        return true;
    }
    case 100:
        return SetFieldValueString(v, b, length, fieldID, index);
    default:
        return SetFieldValueData(v, b, length, type, fieldID, index);
    }
}

// ---- lists -----------------------------------------------------------------------------------------

void InitFieldList(FieldList* list, int32_t capacity) {
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
    list->cursor = 0;
    if (capacity > 0) {
        list->items = static_cast<FieldValue*>(ZPNewPtr(sizeof(FieldValue) * uint64_t(capacity)));
        if (list->items) {
            memset(list->items, 0, sizeof(FieldValue) * size_t(capacity));
            list->capacity = capacity;
        }
    }
}

void ClearFieldList(FieldList* list) {
    for (int32_t i = 0; i < list->count; i++) ClearFieldValue(&list->items[i]);
    list->count = 0;
    list->cursor = 0;
}

void FreeFieldList(FieldList* list) {
    ClearFieldList(list);
    if (list->items) ZPDisposePtr(list->items);
    list->items = nullptr;
    list->capacity = 0;
}

void CopyFieldList(FieldList* dest, const FieldList* source) {
    if (dest == source) return;
    FreeFieldList(dest);
    if (source->count <= 0 || !source->items) return;
    dest->items = static_cast<FieldValue*>(ZPNewPtr(sizeof(FieldValue) * uint64_t(source->count)));
    if (!dest->items) return;
    memset(dest->items, 0, sizeof(FieldValue) * size_t(source->count));
    for (int32_t i = 0; i < source->count; i++) CopyFieldValue(&dest->items[i], &source->items[i]);
    dest->count = dest->capacity = source->count;
    dest->cursor = dest->count;
}

void TakeFieldList(FieldList* dest, FieldList* source) {
    if (dest == source) return;
    FreeFieldList(dest);
    *dest = *source;
    source->items = nullptr;
    source->count = source->capacity = source->cursor = 0;
}

int32_t FindFieldPosition(const FieldList* list, int16_t id, int32_t index) {
    if (list->count <= 0 || !list->items || CompareFieldValueKey(&list->items[0], id, index) >= 0) return 0;
    int c = CompareFieldValueKey(&list->items[list->count - 1], id, index);
    if (c < 0) return list->count;
    if (c == 0) return list->count - 1;
    int32_t low = 0, high = list->count - 1, mid = (low + high) / 2;
    while (high - low > 1) {
        c = CompareFieldValueKey(&list->items[mid], id, index);
        if (c == 0) break;
        if (c > 0) high = mid;
        else low = mid;
        mid = (low + high) / 2;
    }
    if (CompareFieldValueKey(&list->items[high], id, index) == 0) return high;
    if (CompareFieldValueKey(&list->items[low], id, index) == 0) return low;
    return CompareFieldValueKey(&list->items[mid], id, index) < 0 ? mid + 1 : mid;
}

namespace {

// Opens an empty slot for the key at p (growing by 10 slots when full); false when the array
// cannot grow, the list then unchanged.
bool InsertSlot(FieldList* list, int32_t p) {
    if (!list->items) list->capacity = 0, list->count = 0;
    if (list->count == list->capacity) {
        // Ten slots at a time for the small lists of a form; half again beyond that, so that a
        // list of thousands of values does not copy itself a thousand times.
        int32_t room = list->capacity + std::max<int32_t>(10, list->capacity / 2);
        auto* grown = static_cast<FieldValue*>(ZPNewPtr(sizeof(FieldValue) * uint64_t(room)));
        if (!grown) return false;
        memset(grown, 0, sizeof(FieldValue) * size_t(room));
        if (list->items) {
            memcpy(grown, list->items, sizeof(FieldValue) * size_t(list->count));
            ZPDisposePtr(list->items);
        }
        list->items = grown;
        list->capacity = room;
    }
    memmove(&list->items[p + 1], &list->items[p], sizeof(FieldValue) * size_t(list->count - p));
    memset(&list->items[p], 0, sizeof(FieldValue));
    list->items[p].attr133 = -1;
    list->count++;
    return true;
}

// The slot of the value's key, made when absent; -1 when it cannot be made.
int32_t SlotFor(FieldList* list, int16_t id, int32_t index) {
    int32_t p = FindFieldPosition(list, id, index);
    if (p == list->count || CompareFieldValueKey(&list->items[p], id, index) != 0) {
        if (!InsertSlot(list, p)) return -1;
    }
    return p;
}

}  // namespace

bool AddFieldValue(FieldList* list, const FieldValue* value) {
    if (!value) return false;
    int32_t p = SlotFor(list, value->fieldID, value->index);
    if (p < 0) return false;
    CopyFieldValue(&list->items[p], value);
    return true;
}

bool MoveFieldValueIn(FieldList* list, FieldValue* value) {
    if (!AddFieldValue(list, value)) return false;
    ClearFieldValue(value);
    return true;
}

bool PlaceFieldValue(FieldList* list, FieldValue* value) {
    if (!value) return false;
    int32_t p = SlotFor(list, value->fieldID, value->index);
    if (p < 0) return false;
    MoveFieldValue(&list->items[p], value);
    return true;
}

int32_t IndexOfFieldValue(const FieldList* list, int16_t id, int32_t index) {
    int32_t p = FindFieldPosition(list, id, index);
    if (p >= list->count || !list->items || CompareFieldValueKey(&list->items[p], id, index) != 0) return -1;
    return p;
}

FieldValue* FindFieldValue(const FieldList* list, int16_t id, int32_t index) {
    int32_t p = IndexOfFieldValue(list, id, index);
    return p < 0 ? nullptr : &list->items[p];
}

FieldValue* GetFieldAt(const FieldList* list, int32_t position) {
    if (!list->items || position < 0 || position >= list->count) return nullptr;
    return &list->items[position];
}

int32_t GetFieldCount(const FieldList* list) { return list->count; }

int32_t CountFieldRange(const FieldList* list, int16_t id1, int32_t index1, int16_t id2, int32_t index2) {
    int32_t p1 = FindFieldPosition(list, id1, index1);
    if (p1 == list->count || !list->items) return 0;
    int32_t p2 = FindFieldPosition(list, id2, index2);
    if (p2 < list->count && CompareFieldValueKey(&list->items[p2], id2, index2) == 0) p2++;
    return p2 > p1 ? p2 - p1 : 0;
}

int32_t CountFieldIndexes(const FieldList* list, int16_t id) {
    return CountFieldRange(list, id, INT32_MIN, id, INT32_MAX);
}

int32_t CountFieldIdRange(const FieldList* list, int16_t a, int16_t b) {
    return CountFieldRange(list, a, INT32_MIN, b, INT32_MAX);
}

int32_t NextFieldIndex(const FieldList* list, int16_t id) {
    // The position after every row of the field (the last id has no successor to search for).
    int32_t p = id == INT16_MAX ? list->count : FindFieldPosition(list, int16_t(id + 1), INT32_MIN);
    if (p > 0 && list->items && list->items[p - 1].fieldID == id) return list->items[p - 1].index + 1;
    return 0;
}

FieldValue* NextFieldValue(FieldList* list) {
    if (!list->items || list->cursor < 0 || list->cursor >= list->count) return nullptr;
    return &list->items[list->cursor++];
}

FieldValue* FirstFieldValue(FieldList* list) {
    list->cursor = 0;
    return NextFieldValue(list);
}

FieldValue* PeekFirstFieldValue(const FieldList* list) { return GetFieldAt(list, 0); }

void RemoveFieldValue(FieldList* list, int16_t id, int32_t index, bool renumber) {
    int32_t p = FindFieldPosition(list, id, index);
    if (p >= list->count || !list->items || CompareFieldValueKey(&list->items[p], id, index) != 0) return;
    ClearFieldValue(&list->items[p]);
    memmove(&list->items[p], &list->items[p + 1], sizeof(FieldValue) * size_t(list->count - p - 1));
    list->count--;
    memset(&list->items[list->count], 0, sizeof(FieldValue));
    if (renumber)
        for (int32_t i = p; i < list->count && list->items[i].fieldID == id; i++) list->items[i].index--;
}

void RemoveFieldValue(FieldList* list, int16_t id, int32_t index) { RemoveFieldValue(list, id, index, false); }

void RemoveFirstFieldValue(FieldList* list) {
    if (list->count <= 0 || !list->items) return;
    RemoveFieldValue(list, list->items[0].fieldID, list->items[0].index, false);
}

bool IsSimpleSortFlags(uint16_t f) {
    if (f & (0x1 | 0x4 | 0x8 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000)) return false;
    return (f & (0x2 | 0x10 | 0x20 | 0x40 | 0x80)) != 0;
}
