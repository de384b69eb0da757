// The built-in column catalogue: the definition of every list column a schema can make on its own.
#include <cstring>
#include <iterator>

#include "data/schema.h"
#include "data/data_hooks.h"
#include "data/object_types.h"

namespace {

// One row of the catalogue. FillColumn carries its eight values into a column record, either from
// kCatalogue or from a temporary row that StoreBuilt makes from its arguments.
struct CatalogueColumn {
    int16_t fieldID, type, resID, resIndex;
    uint16_t width;
    uint32_t attr;
    int16_t iconID, formID;
};

// Columns 5, 7 and 8 take their icon or title from the kind (below).
constexpr CatalogueColumn kCatalogue[] = {
    {-3, 1, 0, 0, 14, 0x00, 0, 0},        {0, 2, 210, 2, 80, 0x00, 0, 250},   {1, 8, 210, 3, 60, 0x03, 0, 0},
    {2, 16, 210, 4, 120, 0x01, 0, 0},     {3, 8, 210, 5, 40, 0x03, 0, 0},     {4, 0, 210, 6, 60, 0x00, 0, 0},
    {5, 1, 210, 7, 16, 0x04, 0, 0},       {6, 0, 210, 8, 40, 0x03, 0, 0},     {7, 0, 210, 9, 130, 0x00, 0, 0},
    {8, 0, 210, 10, 220, 0x00, 0, 0},     {9, 1, 210, 11, 12, 0x05, 7016, 0}, {10, 1, 210, 12, 12, 0x05, 7021, 0},
    {11, 0, 210, 13, 60, 0x03, 0, 0},     {12, 0, 210, 14, 60, 0x03, 0, 0},   {13, 8, 210, 15, 40, 0x03, 0, 0},
    {14, 0, 210, 16, 60, 0x00, 0, 0},     {15, 0, 210, 17, 200, 0x00, 0, 0},  {16, 16, 210, 18, 100, 0x03, 0, 0},
    {17, 8, 210, 19, 60, 0x03, 0, 0},     {18, 16, 0, 0, 60, 0x03, 0, 0},     {30, 1, 210, 32, 12, 0x05, 2039, 0},
    {8021, 0, 168, 2, 60, 0x00, 0, 0},    {8022, 0, 168, 3, 60, 0x00, 0, 0},  {8063, 0, 282, 3, 60, 0x00, 0, 0},
    {8065, 4, 282, 2, 64, 0x25, 0, 0},    {8082, 0, 282, 1, 60, 0x00, 0, 0},  {8092, 8, 0, 0, 60, 0x03, 0, 0},
};

// The subtype decides first, and the object type counts only when the subtype has no icon of its
// own. An external folder of subtype 7 therefore gets 23005, not 26093.
int16_t KindIcon(uint16_t objType, uint8_t subType) {
    switch (subType) {
    case 7: return 23005;
    case 16: return 23080;
    case 20: return 1054;
    case 24: case 25: return 2011;
    case 44: return 9625;
    default: break;
    }
    if (objType == kObjTypeDirList || objType == kObjTypeUserList || objType == kObjTypeBacklink) return 9201;
    if (objType == kObjTypeExternalFolder) return 26093;
    return 23032;
}

// Chooses the string list entry that titles column 8. Subtype 20 reads entry 2 of list 241;
// subtypes without a case get entry 10 of list 210, the same as the catalogue row.
void SubjectTitle(uint8_t subType, int16_t* resID, int16_t* resIndex) {
    switch (subType) {
    case 7: *resID = 241, *resIndex = 3; return;
    case 20: *resID = 241, *resIndex = 2; return;
    case 21: case 22: case 23: case 28: *resID = 241, *resIndex = 4; return;
    case 24: case 25: *resID = 210, *resIndex = 5; return;
    case 40: case 44: case 45: *resID = 241, *resIndex = 6; return;
    default: *resID = 210, *resIndex = 10; return;
    }
}

// The eight catalogue fields of a column record; the rest of the record is left as it is.
void FillColumn(SchemaFieldInfo* record, const CatalogueColumn& c) {
    record->fieldID = c.fieldID;
    record->type = c.type;
    record->resID = c.resID;
    record->resIndex = c.resIndex;
    record->width = c.width;
    record->attr = c.attr;
    record->iconID = c.iconID;
    record->formID = c.formID;
}

}  // namespace

// Fills record with a column without storing it. A column the table already has is copied as it
// stands and created stays false; otherwise the record comes from the catalogue, adjusted to the
// kind. The record must be zeroed or valid on entry, because its old parts are released on both
// paths.
int32_t CSchema::CreateDefaultColumn(int16_t fieldID, uint16_t objType, uint8_t subType, SchemaFieldInfo* record,
                                     bool* created) {
    if (created) *created = false;
    if (!record) return 6001;
    if (GetColumnByID(fieldID, record) == 0) return 0;
    const CatalogueColumn* c = nullptr;
    for (const CatalogueColumn& k : kCatalogue)
        if (k.fieldID == fieldID) c = &k;
    if (!c) {
        // The record is left as it was when the id is in neither the table nor the catalogue.
        if (DataTraceHook) DataTraceHook(2, "Unknown Column '%ld' in CSchema::CreateDefaultColumn", long(fieldID));
        return 7123;
    }
    // Must come before the memset, which would otherwise wipe the pointers to parts still
    // allocated.
    FreeSchemaFieldInfo(record);
    memset(record, 0, sizeof *record);
    FillColumn(record, *c);
    if (fieldID == 5) record->iconID = KindIcon(objType, subType);
    if (fieldID == 7 && (subType == 24 || subType == 25)) record->resID = 241, record->resIndex = 5;
    if (fieldID == 8) SubjectTitle(subType, &record->resID, &record->resIndex);
    // Comes after the adjustments above, so that the title is read from the entry chosen for the
    // kind. With titles off, the resource numbers are kept and the title stays empty.
    if (!noTitles && record->resIndex) LoadTitle(record, record->resID, record->resIndex, codePage);
    // 18 and 8092 are answered for their type, never stored.
    if (created) *created = fieldID != 18 && fieldID != 8092;
    return 0;
}

// Creates the base columns in this order, keeping those already present. The 25 ids give 23
// columns in an empty table, because 18 and 8092 are not stored. Catalogue columns missing from
// the list, such as 8063, are made only when asked for. An error stops the loop and leaves the
// earlier columns in place.
int32_t CSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    static constexpr int16_t kBase[] = {0,  1,  2,  3,  4,  5,    6,    7,  8,    9,    10,   11, 12,
                                        13, 14, 15, 16, 17, 18, 8021, 8022, 30, 8082, 8065, 8092};
    for (int16_t id : kBase)
        if (int32_t r = CreateColumn(id, objType, subType, nullptr)) return r;
    // Set only after every column succeeded; setting an element later clears it again.
    isDefault = 1;
    return 0;
}

// Stores a column given by its values, using a scratch record that can serve for a run of calls.
// Fields outside the eight and elem9 keep what the scratch held, so the caller sets or clears
// them. The scratch still owns its parts afterwards.
int32_t CSchema::StoreBuilt(SchemaFieldInfo* scratch, int16_t fieldID, int16_t type, int16_t resID,
                            int16_t resIndex, uint16_t width, uint32_t attr, int16_t iconID, int16_t formID) {
    FillColumn(scratch, CatalogueColumn{fieldID, type, resID, resIndex, width, attr, iconID, formID});
    scratch->elem9 = 0;
    // One of the two branches has to run, or the title of the column built before would pass to
    // this one.
    if (!noTitles && resIndex) LoadTitle(scratch, resID, resIndex, codePage);
    else SetTitle(scratch, nullptr, 0);
    return StoreColumn(scratch);
}
