// Column schemas of listings and their default layouts.
#include "data/schema.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "charset/charset.h"
#include "zp/zp_endian.h"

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

