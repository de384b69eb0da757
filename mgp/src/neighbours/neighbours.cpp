// Stand-ins for the network services' text hooks and the container layer's list items, record
// stores and schemas.
#include "neighbours.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "charset/charset.h"
#include "zp/zp_endian.h"

void MGPTextHookOut(uint8_t*) {}
void MGPTextHookIn(uint8_t*) {}

void ClearKey16(void* p) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    for (int i = 0; i < 16; ++i) b[i] = 0;
}

void MLItem::Init(MLItem* item) { *item = MLItem(); }

void MLItem::Clear(MLItem* item) {
    item->fieldData.clear();
    item->fieldData.shrink_to_fit();
    Init(item);
}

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
    if (itemData && h->dataLength) {
        try {
            item->fieldData.assign(itemData, itemData + h->dataLength);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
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
void WalkFields(const std::vector<uint8_t>& data, F f) {
    size_t at = 0, end = data.size();
    while (at + 4 <= end) {
        const uint8_t* p = data.data() + at;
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

bool AppendBytes(MLItem* item, const uint8_t* p, size_t n) {
    size_t keep = n;
    if (item->fieldLimit) {
        size_t room = item->fieldData.size() < item->fieldLimit ? item->fieldLimit - item->fieldData.size() : 0;
        if (keep > room) return false;
    }
    try {
        item->fieldData.insert(item->fieldData.end(), p, p + keep);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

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
    item->fieldData.clear();
    if (n > 0 && !AppendBytes(item, p, static_cast<size_t>(n))) return 0;
    item->complete = complete;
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

int MLItem::CopyFrom(MLItem* item, const MLItem* other) {
    if (item == other) return 1;
    try {
        *item = *other;
    } catch (const std::bad_alloc&) {
        return 0;
    }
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
    size_t before = item->fieldData.size();
    if (!AppendBytes(item, head, headSize)) return 0;
    if (length && !AppendBytes(item, static_cast<const uint8_t*>(bytes), length)) {
        item->fieldData.resize(before);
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
    const uint8_t* found = nullptr;
    WalkFields(item->fieldData, [&](uint16_t id, size_t, size_t, const uint8_t* value, uint32_t n, uint16_t k) {
        if (id != fieldID) return true;
        found = value;
        if (kind) *kind = k;
        if (length) *length = n;
        return false;
    });
    return found;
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
    WalkFields(item->fieldData, [&](uint16_t id, size_t at, size_t size, const uint8_t*, uint32_t, uint16_t) {
        if (id == fieldID) drop.push_back({at, size});
        return true;
    });
    for (auto it = drop.rbegin(); it != drop.rend(); ++it)
        item->fieldData.erase(item->fieldData.begin() + static_cast<long>(it->first),
                              item->fieldData.begin() + static_cast<long>(it->first + it->second));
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

void MLItem::GetRecurFlags(const MLItem* item, uint8_t out[4]) {
    memset(out, 0, 4);
    uint32_t n = 0;
    const uint8_t* v = FindField(item, 51, nullptr, &n);
    if (v) memcpy(out, v, std::min<uint32_t>(n, 4));
}

// ---- schemas and record stores ----------------------------------------------------------------

CSchema* CreateListSchema(const uint8_t* typeBlock) {
    if (!typeBlock) return nullptr;
    switch (typeBlock[0]) {
    case 5:  // TEXT
    case 6:  // FILE
        return nullptr;
    default:
        break;
    }
    CSchema* schema = new (std::nothrow) CSchema(typeBlock[0], typeBlock[1]);
    if (schema) {
        try {
            schema->BuildColumns(typeBlock[0], typeBlock[1]);
            schema->FinishColumns();
        } catch (const std::bad_alloc&) {
            delete schema;
            return nullptr;
        }
    }
    return schema;
}

namespace {

struct BuiltInColumn {
    int16_t fieldID, type;
    uint16_t width;
    uint32_t attr;
};

// Icon, Name, Date, Size of containers; Icon, Name, Size of the attachment lists of items; Name
// of the other lists. Column "Attach" (10) shows only when an entry has attachments.
constexpr BuiltInColumn kContainerColumns[] = {
    {5, 1, 20, 0x04}, {7, 0, 200, 0}, {2, 16, 120, 0x01}, {6, 8, 60, 0x02}, {10, 1, 20, 0x04 | kColumnHideIfEmpty}};
constexpr BuiltInColumn kItemColumns[] = {{5, 1, 20, 0x04}, {7, 0, 200, 0}, {6, 8, 60, 0x02}};
constexpr BuiltInColumn kOtherColumns[] = {{7, 0, 200, 0}};

bool IsContainerKind(uint16_t t) {
    switch (t) {
    case 0: case 1: case 2: case 10: case 19: case 24: case 25: case 26: case 27: case 28: case 30:
        return true;
    default:
        return false;
    }
}
bool IsItemKind(uint16_t t) {
    switch (t) {
    case 3: case 4: case 12: case 14: case 17: case 22:
        return true;
    default:
        return false;
    }
}

}  // namespace

void CSchema::BuildColumns(uint16_t objType, uint8_t) {
    columns.clear();
    auto take = [&](const BuiltInColumn* c, size_t n) {
        for (size_t i = 0; i < n; i++) {
            SchemaColumn col;
            col.fieldID = c[i].fieldID;
            col.type = c[i].type;
            col.width = c[i].width;
            col.layoutWord = c[i].width;
            col.attr = c[i].attr;
            columns.push_back(col);
        }
    };
    if (IsContainerKind(objType)) take(kContainerColumns, std::size(kContainerColumns));
    else if (IsItemKind(objType)) take(kItemColumns, std::size(kItemColumns));
    else take(kOtherColumns, std::size(kOtherColumns));
    isDefault = true;
    primary = secondary = -1;
}

void CSchema::Reset() {
    columns.clear();
    isDefault = false;
    modified = false;
    primary = secondary = -1;
}

namespace {
constexpr int32_t kMaxColumns = 99;
}

void CSchema::SetColumnProperty(int32_t column, int32_t property, int32_t number) {
    if (column < 0 || column >= kMaxColumns) return;
    if (static_cast<size_t>(column) >= columns.size()) columns.resize(static_cast<size_t>(column) + 1);
    SchemaColumn& c = columns[static_cast<size_t>(column)];
    switch (property) {
    case 0: c.fieldID = static_cast<int16_t>(number); break;
    case 1: c.type = static_cast<int16_t>(number); break;
    case 2: c.width = static_cast<uint16_t>(number); break;
    case 3: c.attr = static_cast<uint32_t>(number); break;
    case 5: c.layoutWord = static_cast<uint16_t>(number); break;
    default: break;
    }
    isDefault = false;
    modified = true;
}

void CSchema::SetColumnPropertyText(int32_t column, int32_t property, const void* text, size_t length) {
    if (column < 0 || column >= kMaxColumns) return;
    if (static_cast<size_t>(column) >= columns.size()) columns.resize(static_cast<size_t>(column) + 1);
    if (property == 4) columns[static_cast<size_t>(column)].title.assign(static_cast<const char*>(text), length);
    isDefault = false;
    modified = true;
}

void CSchema::FinishColumns() {
    std::vector<SchemaColumn> kept;
    for (const SchemaColumn& c : columns) {
        if (c.fieldID == 0 && c.type == 0 && c.title.empty()) continue;  // never described
        bool seen = false;
        for (const SchemaColumn& k : kept) seen = seen || k.fieldID == c.fieldID;
        if (!seen) kept.push_back(c);
    }
    columns.swap(kept);
    primary = FindColumn(7);
    secondary = FindColumn(2);
}

int32_t CSchema::GetColumn(int32_t n, SchemaColumn* out) const {
    if (n < 0 || n >= ColumnCount()) return 7123;
    if (out) *out = columns[static_cast<size_t>(n)];
    return 0;
}

int32_t CSchema::FindColumn(int16_t fieldID) const {
    for (size_t i = 0; i < columns.size(); i++)
        if (columns[i].fieldID == fieldID) return static_cast<int32_t>(i);
    return -1;
}

int32_t CSchema::ForEachColumn(int32_t (*proc)(uint32_t, int16_t, uint16_t, void*), void* data) const {
    for (const SchemaColumn& c : columns)
        if (int32_t r = proc(c.attr, c.fieldID, c.layoutWord, data)) return r;
    return 0;
}

bool CSchema::AddColumn(const SchemaColumn& column) {
    if (FindColumn(column.fieldID) >= 0 || ColumnCount() >= kMaxColumns) return false;
    try {
        columns.push_back(column);
    } catch (const std::bad_alloc&) {
        return false;
    }
    modified = true;
    return true;
}

bool DefaultLayout(uint16_t objType, uint8_t, std::vector<uint8_t>* out) {
    static const uint16_t kContainer[][2] = {{7, 200}, {2, 120}, {6, 60}};
    static const uint16_t kItem[][2] = {{7, 200}, {6, 60}};
    const uint16_t(*entries)[2];
    size_t n;
    if (IsContainerKind(objType)) entries = kContainer, n = std::size(kContainer);
    else if (IsItemKind(objType)) entries = kItem, n = std::size(kItem);
    else return false;
    out->assign(2 + 4 * n, 0);
    ZPPutBE16(out->data(), static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; i++) {
        ZPPutBE16(out->data() + 2 + 4 * i, entries[i][0]);
        ZPPutBE16(out->data() + 4 + 4 * i, entries[i][1]);
    }
    return true;
}

void FormFieldKindToColumnType(uint16_t objType, uint8_t, int32_t* columnType, int32_t* listFieldID) {
    // Form fields of listed items show as text, under the item's name unless the layout says more.
    *columnType = 0;
    *listFieldID = IsContainerKind(objType) || IsItemKind(objType) ? 7 : 0;
}

int32_t AddFormFieldColumn(CSchema* schema, std::vector<uint8_t>* layout, int32_t* columnType, int32_t* listFieldID,
                           uint16_t, uint8_t, bool* added) {
    *added = false;
    if (!schema || !layout || layout->size() < 2) return 7124;
    size_t count = ZPGetBE16(layout->data());
    size_t fits = (layout->size() - 2) / 4;
    if (count > fits) count = fits;
    std::vector<uint8_t> kept(2, 0);
    size_t keptCount = 0;
    for (size_t i = 0; i < count; i++) {
        const uint8_t* e = layout->data() + 2 + 4 * i;
        int16_t field = static_cast<int16_t>(ZPGetBE16(e));
        if (field == 0) continue;
        kept.insert(kept.end(), e, e + 4);
        keptCount++;
        SchemaColumn c;
        c.fieldID = field;
        c.type = static_cast<int16_t>(*columnType);
        c.layoutWord = ZPGetBE16(e + 2);
        c.width = c.layoutWord;
        if (schema->AddColumn(c)) {
            *added = true;
            *listFieldID = field;
        }
    }
    if (keptCount != count || count != ZPGetBE16(layout->data())) {
        ZPPutBE16(kept.data(), static_cast<uint16_t>(keptCount));
        layout->swap(kept);
    }
    return 0;
}

int32_t CountUnreadRows(CRecordDataStore* store) {
    if (!store) return 0;
    int32_t n = 0;
    for (int32_t r = 0; r < store->RowCount(); r++) {
        const MLItem* item = store->GetItem(r);
        if (!item) continue;
        uint16_t status = MLItem::GetStatus(item);
        if (!(status & 0x80) || (status & 0x10) || (item->flags & 0x80)) continue;
        switch (item->ObjType) {
        case 3: case 4: case 5: case 6: case 12: case 22:
            n++;
            break;
        case 17:
            if (status & 0x200) n++;
            break;
        default:
            break;
        }
    }
    return n;
}

void CRecordDataStore::RemoveRow(int32_t row) {
    if (row >= 0 && row < RowCount()) rows[static_cast<size_t>(row)].reset();
}

void CRecordDataStore::Compact() {
    rows.erase(std::remove(rows.begin(), rows.end(), nullptr), rows.end());
    rows.shrink_to_fit();
}

// The rows go; their room stays for the next listing and goes with the store.
void CRecordDataStore::Clear() { rows.clear(); }

MLItem* CRecordDataStore::GetItem(int32_t row) {
    if (row < 0 || row >= RowCount()) return nullptr;
    return rows[static_cast<size_t>(row)].get();
}

int32_t CRecordDataStore::SetItem(int32_t row, const MLItem* item) {
    if (row < 0 || !item) return 7123;
    try {
        if (row >= RowCount()) rows.resize(static_cast<size_t>(row) + 1);
        std::unique_ptr<MLItem>& slot = rows[static_cast<size_t>(row)];
        if (!slot) slot = std::make_unique<MLItem>(*item);
        else if (slot.get() != item) *slot = *item;
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

int32_t CRecordDataStore::InsertItem(int32_t position, const MLItem* item) {
    if (position < 0 || !item) return 7123;
    if (position >= RowCount()) return SetItem(position, item);
    try {
        rows.insert(rows.begin() + position, std::make_unique<MLItem>(*item));
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

int32_t CRecordDataStore::CopyItem(int32_t row, MLItem* out) const {
    if (row < 0 || row >= RowCount() || !rows[static_cast<size_t>(row)]) return 7123;
    try {
        *out = *rows[static_cast<size_t>(row)];
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

int32_t CRecordDataStore::Reserve(int32_t count, int32_t step) {
    reserved = count;
    growStep = step;
    try {
        rows.reserve(static_cast<size_t>(std::max(count, 0)));
    } catch (const std::bad_alloc&) {
        return 6001;
    }
    return 0;
}
