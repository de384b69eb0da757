// The column layout a listing pane stores, kept in step with the pane's sort and grouping columns.
#include "data/layout_columns.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "data/schema.h"
#include "zp/zp_endian.h"

namespace {

constexpr int32_t kNoSortColumn = 0x7FFFFFFF;

// Whether the schema holds the column of a field id or can make it for the kind.
bool SchemaProvides(CSchema* schema, int32_t fieldID, uint16_t objType, uint8_t subType) {
    if (fieldID < 0 || fieldID > INT16_MAX) return false;
    if (schema->FindColumn(static_cast<int16_t>(fieldID)) >= 0) return true;
    return schema->CreateColumn(static_cast<int16_t>(fieldID), objType, subType, nullptr) == 0 &&
           schema->FindColumn(static_cast<int16_t>(fieldID)) >= 0;
}

bool LayoutShows(const std::vector<uint8_t>& layout, int32_t fieldID) {
    const size_t count = std::min<size_t>(ZPGetBE16(layout.data()), (layout.size() - 2) / 4);
    for (size_t i = 0; i < count; i++)
        if (static_cast<int16_t>(ZPGetBE16(layout.data() + 2 + 4 * i)) == fieldID) return true;
    return false;
}

}  // namespace

int32_t AddFormFieldColumn(CSchema* schema, std::vector<uint8_t>* layout, int32_t* sort, int32_t* group,
                           uint16_t objType, uint8_t subType) {
    if (!schema || !layout) return 7124;
    if (layout->empty() && !DefaultLayout(objType, subType, layout)) return 7124;
    int32_t columnType = 0, listFieldID = 0;
    FormFieldKindToColumnType(objType, subType, &columnType, &listFieldID);
    bool added = false;
    if (int32_t r = AddFormFieldColumn(schema, layout, &columnType, &listFieldID, objType, subType, &added)) return r;
    if (sort && *sort != -1 && *sort != kNoSortColumn &&
        !SchemaProvides(schema, *sort & kNoSortColumn, objType, subType))
        *sort = -1;
    if (group && *group != -1 && *group != kNoSortColumn) {
        if (!SchemaProvides(schema, *group, objType, subType)) {
            *group = -1;
        } else if (*group != 0 && !LayoutShows(*layout, *group)) {
            // (Field id 0 marks an empty entry of a layout: column 0 is grouped on without being shown.)
            const size_t count = std::min<size_t>(ZPGetBE16(layout->data()), (layout->size() - 2) / 4);
            if (count >= UINT16_MAX) return 0;
            SchemaFieldInfo column;
            memset(&column, 0, sizeof column);
            const uint16_t width = schema->GetColumnByID(static_cast<int16_t>(*group), &column) == 0 ? column.width : 0;
            FreeSchemaFieldInfo(&column);
            layout->resize(2 + 4 * count);
            uint8_t entry[4];
            ZPPutBE16(entry, static_cast<uint16_t>(*group));
            ZPPutBE16(entry + 2, width ? width : 1);
            layout->insert(layout->end(), entry, entry + 4);
            ZPPutBE16(layout->data(), static_cast<uint16_t>(count + 1));
        }
    }
    return 0;
}

