// Column schemas of listings and their default layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Column schema of a listing: the columns it can show, each keyed by the list field id it shows.
struct SchemaColumn {
    int16_t fieldID = 0;
    int16_t type = 0;         // 0 text, 1 icon number, 2 choice, 8 and 32 number, 16 date
    uint16_t width = 0;
    uint16_t layoutWord = 0;  // the column word of layout entries
    uint32_t attr = 0;        // 0x01 reverse sort, 0x02 right, 0x04 centre, 0x40 hide when empty
    std::string title;
};

enum : uint32_t { kColumnHideIfEmpty = 0x40 };

class CSchema {
public:
    CSchema(uint8_t kind, uint8_t subType) : kind(kind), subType(subType) {}
    virtual ~CSchema() = default;
    uint8_t kind;
    uint8_t subType;

    // The built-in columns of the object type and subtype (replacing the present ones).
    virtual void BuildColumns(uint16_t objType, uint8_t subType);
    void Reset();
    // Schema elements: property p of column n (a column made on first mention). Properties: 0 the
    // field id, 1 the data type, 2 the width, 3 the attribute bits, 4 the title, 5 the layout word.
    void SetColumnProperty(int32_t column, int32_t property, int32_t number);
    void SetColumnPropertyText(int32_t column, int32_t property, const void* text, size_t length);
    // Drops later duplicates of a field id and columns without one; sets primary and secondary.
    void FinishColumns();
    int32_t ColumnCount() const { return static_cast<int32_t>(columns.size()); }
    int32_t PrimaryColumn() const { return primary; }
    int32_t SecondaryColumn() const { return secondary; }
    // 0, or 7123 when there is no column n.
    int32_t GetColumn(int32_t n, SchemaColumn* out) const;
    int32_t FindColumn(int16_t fieldID) const;
    // Calls proc (attribute bits, field id, layout word, data) for each column; stops after a call
    // that answers non-zero and returns that answer.
    int32_t ForEachColumn(int32_t (*proc)(uint32_t attr, int16_t fieldID, uint16_t layoutWord, void* data),
                          void* data) const;
    bool AddColumn(const SchemaColumn& column);

    uint32_t flagWord = 0;
    bool isDefault = false;
    bool modified = false;
    std::vector<SchemaColumn> columns;
    int32_t primary = -1;
    int32_t secondary = -1;
};

// The schema for a list of the kind in the type block (its first byte); null for kinds without a
// listing.
CSchema* CreateListSchema(const uint8_t* typeBlock);

// The default layout of a listing of the type and subtype: a big-endian 16-bit count, then 4-byte
// entries of field id and column word. False (nothing written) for types without a listing.
bool DefaultLayout(uint16_t objType, uint8_t subType, std::vector<uint8_t>* out);
// The column data type and list field id that fields of a form of this type show by default.
void FormFieldKindToColumnType(uint16_t objType, uint8_t subType, int32_t* columnType, int32_t* listFieldID);
// Adds a column for each entry of the layout (count, entries) that the schema lacks; entries of
// field id 0 are dropped from the layout. *added tells whether a column came; *listFieldID is the
// field of the last column added. 0, or 7124 for a layout too short for its count's first entry.
int32_t AddFormFieldColumn(CSchema* schema, std::vector<uint8_t>* layout, int32_t* columnType,
                           int32_t* listFieldID, uint16_t objType, uint8_t subType, bool* added);
