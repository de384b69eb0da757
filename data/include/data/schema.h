// Column schemas of listings and their default layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zp/zp_mem.h"
#include "zp/zp_codepage.h"

// One column definition, keyed by the list field id it shows. A plain record with owned parts
// (choices, longTitle): copy it with CopySchemaFieldInfo, release it with FreeSchemaFieldInfo, and
// zero-fill a scratch record before use.
struct SchemaFieldInfo {
    int16_t fieldID;    // list field id; -3 is the group marker column
    int16_t type;       // data type code (0 text, 1 icon number, 2 choice, 4 image, 8 and 32 number,
                        // 16 date, 64 form-defined choice)
    int16_t resIndex;   // index (from 1) of the title in string list resID; 0 = none
    int16_t resID;      // string list of the title
    int16_t formID;     // type 2: string list naming the values; else the field's form definition
    int16_t iconID;     // default icon
    uint16_t width;     // display width
    int16_t elem12;
    int16_t elem14, elem15, elem16, elem17;
    uint32_t attr;      // kColumn* bits
    uint32_t elem9;
    uint32_t elem13;
    int16_t prop38;     // property 38 of the form definition
    ZPHandle choices;   // value names of a form-defined choice; 0 = none
    uint32_t defaultValue;
    char title[64];     // up to 63 bytes, NUL-terminated
    char* longTitle;    // a title of more than 63 bytes; when present it is the title
};

enum : uint32_t {
    kColumnRevSort = 0x01,
    kColumnRight = 0x02,
    kColumnCenter = 0x04,
    kColumnFull = 0x08,
    kColumnEditable = 0x10,
    kColumnImageForIcon = 0x20,
    kColumnHideIfEmpty = 0x40,
    kColumnMarked = 0x80,
};

enum : int16_t { kGroupMarkerField = -3 };

// Compare kinds of column types.
enum : int32_t { kCompareNone = 0, kCompareText = 1, kCompareNumber = 2, kCompareDate = 3 };
int32_t CompareKindOfType(int16_t type);

SchemaFieldInfo* CopySchemaFieldInfo(SchemaFieldInfo* destination, const SchemaFieldInfo* source);
void FreeSchemaFieldInfo(SchemaFieldInfo* record);
const char* GetTitle(const SchemaFieldInfo* record);
size_t GetTitleLength(const SchemaFieldInfo* record);
void SetTitle(SchemaFieldInfo* record, const void* text, size_t length);
// Title from string `index` of list `listID`, at most 63 bytes; empty when there is no such string.
void LoadTitle(SchemaFieldInfo* record, int16_t listID, int16_t index, uint16_t codePage);

// A simplified view of a column, kept for the callers that predate SchemaFieldInfo.
struct SchemaColumn {
    int16_t fieldID = 0;
    int16_t type = 0;
    uint16_t width = 0;
    uint16_t layoutWord = 0;  // the column word of layout entries (the width)
    uint32_t attr = 0;
    std::string title;
};

class CSchema {
public:
    CSchema();
    // The kind is remembered for callers that ask it back; the columns come from BuildColumns.
    CSchema(uint8_t kind, uint8_t subType);
    virtual ~CSchema();
    CSchema(const CSchema&) = delete;
    CSchema& operator=(const CSchema&) = delete;

    // Lays down the built-in columns of the kind (those present stay); 0 or the first failure.
    virtual int32_t BuildColumns(uint16_t objType, uint8_t subType);

    void Clear();
    void Reset() { Clear(); }

    // The definition of column fieldID: the schema's own when present (*created false), else the
    // built-in one (*created true). 7123 for ids without a definition.
    int32_t CreateDefaultColumn(int16_t fieldID, uint16_t objType, uint8_t subType, SchemaFieldInfo* record,
                                bool* created);
    // Makes sure the schema has the column and gives its definition (record may be null).
    int32_t CreateColumn(int16_t fieldID, uint16_t objType, uint8_t subType, SchemaFieldInfo* record);
    // Adds the record or replaces the entry with its field id; 6001 for no record or no memory.
    int32_t StoreColumn(const SchemaFieldInfo* record);
    // 6001 when there is no column of that id.
    int32_t GetColumnByID(int16_t fieldID, SchemaFieldInfo* record) const;
    // 7123 when there is no entry at the position.
    int32_t GetColumn(int32_t position, SchemaFieldInfo* record) const;
    // Calls proc for every entry until one answers 1; 6001 when there is no table.
    int32_t ForEachColumn(int (*proc)(SchemaFieldInfo* entry, void* context), void* context);

    // Schema elements received from the core server (element = field id - 13200).
    int32_t ApplySchemaField(int32_t element, int32_t position, const uint8_t* value, size_t length);
    int32_t SetElementValue(int32_t element, int32_t position, int32_t value);
    int32_t SetElementData(int32_t element, int32_t position, const void* data, size_t length);
    // Drops earlier duplicates, resolves titles and form definitions, notes the marked columns.
    void FinishColumns();

    // 1 text, 2 number, 3 date, 0 not sortable or no such column.
    int32_t GetColumnCompareKind(int16_t fieldID);

    int32_t ColumnCount() const { return count; }
    // Position of the first column of the field id, -1 when none.
    int32_t FindColumn(int16_t fieldID) const;
    // The entry at a position, read in place; null when there is none. Valid until the columns change.
    const SchemaFieldInfo* ColumnAt(int32_t position) const {
        return position >= 0 && position < count ? &table[static_cast<size_t>(position)] : nullptr;
    }

    // Older column interface.
    int32_t PrimaryColumn() const { return FindColumn(7); }
    int32_t SecondaryColumn() const { return FindColumn(2); }
    // 0, or 7123 when there is no column n.
    int32_t GetColumn(int32_t n, SchemaColumn* out) const;
    // Calls proc (attribute bits, field id, width, data) for each column; stops after a call that
    // answers non-zero and returns that answer.
    int32_t ForEachColumn(int32_t (*proc)(uint32_t attr, int16_t fieldID, uint16_t layoutWord, void* data),
                          void* data) const;
    // Adds a column of a field id the schema lacks; false when present or out of memory.
    bool AddColumn(const SchemaColumn& column);

    // Largest column position a schema element may address.
    static constexpr int32_t kMaxPositions = 1024;

    uint16_t codePage = kCPUTF8;
    uint32_t noTitles = 0;
    int32_t isDefault = 0;
    uint32_t modified = 0;
    int32_t firstImageColumn = -1;
    int32_t firstMarkedColumn = -1;
    uint8_t kind = 0;
    uint8_t subType = 0;

protected:
    // Stores a column of the given values, loading its title unless noTitles is set.
    int32_t StoreBuilt(SchemaFieldInfo* scratch, int16_t fieldID, int16_t type, int16_t resID, int16_t resIndex,
                       uint16_t width, uint32_t attr = 0, int16_t iconID = 0, int16_t formID = 0);

private:
    SchemaFieldInfo* EntryAt(int32_t position, bool add);
    SchemaFieldInfo* EntryFor(int16_t fieldID, bool add);
    void ColumnsChanged() { cacheField = -1, cacheKind = 0; }
    void LoadFieldDefinition(SchemaFieldInfo* entry, bool withChoices);

    std::vector<SchemaFieldInfo> table;
    int32_t count = 0;
    int32_t cacheField = -1;
    int32_t cacheKind = 0;
};

// The schema of the kind given by a list item's type and subtype bytes, with no columns yet;
// null for kinds without a listing. The caller builds and owns it.
CSchema* CreateListSchema(const uint8_t* typeBlock);
bool HasListSchema(const uint8_t* typeBlock);

// Subclasses by container kind.
#define ZR_SCHEMA_CLASS(name)                                                  \
    class name : public CSchema {                                              \
    public:                                                                    \
        int32_t BuildColumns(uint16_t objType, uint8_t subType) override;      \
    };
ZR_SCHEMA_CLASS(CCalendarSchema)
ZR_SCHEMA_CLASS(CVoiceGreetingsSchema)
ZR_SCHEMA_CLASS(CAddressBookSchema)
ZR_SCHEMA_CLASS(CDirListSchema)
ZR_SCHEMA_CLASS(CUserListSchema)
ZR_SCHEMA_CLASS(CHistorySchema)
ZR_SCHEMA_CLASS(CSessMonSchema)
ZR_SCHEMA_CLASS(CDesktopSchema)
ZR_SCHEMA_CLASS(CMailboxAndMemoSchema)
ZR_SCHEMA_CLASS(CBookmarkSchema)
ZR_SCHEMA_CLASS(CBlogSchema)
ZR_SCHEMA_CLASS(CPodcastSchema)
ZR_SCHEMA_CLASS(CMyDocsSchema)
ZR_SCHEMA_CLASS(CUserApplicationsSchema)
ZR_SCHEMA_CLASS(CMusicSchema)
ZR_SCHEMA_CLASS(CMGXIMCollectionFolderSchema)
ZR_SCHEMA_CLASS(CDodevSchema)
ZR_SCHEMA_CLASS(CMGXIMSchema)
#undef ZR_SCHEMA_CLASS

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
