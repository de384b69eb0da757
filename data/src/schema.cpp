// Column schemas: column records, the column table, schema elements from the core server and the
// finishing of titles and form definitions.
#include "data/schema.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "data/data_hooks.h"
#include "data/item_kinds.h"
#include "zp/zp_endian.h"
#include "zp/zp_propstream.h"
#include "zp/zp_resource.h"

// ---------------------------------------------------------------------------------------------
// Column records

int32_t CompareKindOfType(int16_t type) {
    // Types are matched as whole values, not as bit masks, so a type outside these cases, such as
    // 4, gives kCompareNone.
    switch (type) {
    case 0: case 2:
        return kCompareText;
    case 1: case 8: case 32: case 64:
        return kCompareNumber;
    case 16:
        return kCompareDate;
    default:
        return kCompareNone;
    }
}

// Releases the two parts a record owns, the choices handle and the long title, and clears both, so
// a second call on the same record does nothing. The record must have been zeroed or filled
// before, because whatever the two fields hold is released. The plain fields keep their values.
void FreeSchemaFieldInfo(SchemaFieldInfo* record) {
    if (!record) return;
    if (record->choices) ZPDisposeHandle(record->choices);
    record->choices = 0;
    if (record->longTitle) {
        delete[] record->longTitle;
        record->longTitle = nullptr;
    }
}

// Makes a deep copy: each record ends up owning its own choices and long title. The destination
// must be a valid record, zeroed at least, since its old parts are released first. Copying a
// record onto itself returns early, because that release would destroy the source.
SchemaFieldInfo* CopySchemaFieldInfo(SchemaFieldInfo* destination, const SchemaFieldInfo* source) {
    if (!destination || !source || destination == source) return destination;
    FreeSchemaFieldInfo(destination);
    // This also copies the source's two owned pointers. The lines below replace both, or two
    // records would release the same memory.
    memcpy(destination, source, sizeof *destination);
    destination->choices = source->choices ? ZPHandToHand(source->choices) : 0;
    destination->longTitle = nullptr;
    if (source->longTitle) {
        size_t n = strlen(source->longTitle);
        // When memory runs out the copy is left without a long title, and GetTitle falls back to
        // the inline one.
        if (char* copy = new (std::nothrow) char[n + 1]) {
            memcpy(copy, source->longTitle, n + 1);
            destination->longTitle = copy;
        }
    }
    // Forces a terminator, since GetTitle hands the inline array out as a C string.
    destination->title[sizeof destination->title - 1] = 0;
    return destination;
}

// The long title wins whenever there is one. The pointer belongs to the record and is good only
// until its title is set, loaded or freed.
const char* GetTitle(const SchemaFieldInfo* record) {
    if (!record) return "";
    return record->longTitle ? record->longTitle : record->title;
}

// The inline title is measured within its array, so a missing terminator cannot lead the count
// past it.
size_t GetTitleLength(const SchemaFieldInfo* record) {
    if (!record) return 0;
    if (record->longTitle) return strlen(record->longTitle);
    return strnlen(record->title, sizeof record->title);
}

// Keeps a title inline when it fits and on the heap when it doesn't, so that at most one of the
// two places holds text. The text must not point into the record's own title, which is released or
// emptied before the text is read. Null text sets an empty title.
void SetTitle(SchemaFieldInfo* record, const void* text, size_t length) {
    if (!record) return;
    if (record->longTitle) {
        delete[] record->longTitle;
        record->longTitle = nullptr;
    }
    record->title[0] = 0;
    if (!text) length = 0;
    // One byte is held back for the terminator, so a title of exactly kShort bytes still stays
    // inline.
    constexpr size_t kShort = sizeof record->title - 1;
    if (length > kShort) {
        if (char* copy = new (std::nothrow) char[length + 1]) {
            memcpy(copy, text, length);
            copy[length] = 0;
            record->longTitle = copy;
            return;
        }
    }
    // Reached by short titles, and by long ones whose allocation failed; those are cut to what
    // fits inline.
    size_t n = std::min(length, kShort);
    if (n) memcpy(record->title, text, n);
    record->title[n] = 0;
}

// Takes the title from entry index of a string list, where entries count from 1. An index of zero
// or less, or a failed lookup, empties the inline title but keeps a long one, so GetTitle can
// still return text afterwards.
void LoadTitle(SchemaFieldInfo* record, int16_t listID, int16_t index, uint16_t codePage) {
    if (!record) return;
    record->title[0] = 0;
    if (index <= 0) return;
    char text[300];
    if (!GetListCStringCP(text, listID, index, sizeof record->title - 1, codePage)) return;
    size_t n = strnlen(text, sizeof record->title - 1);
    memcpy(record->title, text, n);
    record->title[n] = 0;
    // The long title goes only once a text was found; left in place, it would hide the inline one
    // just written.
    if (record->longTitle) {
        delete[] record->longTitle;
        record->longTitle = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// The column table

CSchema::CSchema() = default;

CSchema::CSchema(uint8_t kind, uint8_t subType) : kind(kind), subType(subType) {}

CSchema::~CSchema() { Clear(); }

void CSchema::Clear() {
    // The vector doesn't release what its records own, so this has to come before the table is
    // dropped.
    for (SchemaFieldInfo& e : table) FreeSchemaFieldInfo(&e);
    // Swapping with an empty vector gives the storage back too, which clear() need not do.
    std::vector<SchemaFieldInfo>().swap(table);
    count = 0;
    modified = 0;
    isDefault = 0;
    ColumnsChanged();
}

// Returns the entry at a position, growing the table up to it when add is set. With 3 entries,
// position 5 makes 6, and entries 3 and 4 are all zero, so they read as field 0. Growing can move
// the table, so entry pointers taken earlier must not be used afterwards. Null means a position
// out of range, an absent entry without add, or no memory.
SchemaFieldInfo* CSchema::EntryAt(int32_t position, bool add) {
    if (position < 0) return nullptr;
    if (position < count) return &table[static_cast<size_t>(position)];
    if (!add || position >= kMaxPositions) return nullptr;
    try {
        // The fill record has null owned pointers, so copying it into several entries shares
        // nothing.
        SchemaFieldInfo zero;
        memset(&zero, 0, sizeof zero);
        table.resize(static_cast<size_t>(position) + 1, zero);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    count = static_cast<int32_t>(table.size());
    ColumnsChanged();
    return &table[static_cast<size_t>(position)];
}

// Finds a column by field id or appends one at the end. A new entry is zero except for its id. The
// group marker is the one negative id accepted.
SchemaFieldInfo* CSchema::EntryFor(int16_t fieldID, bool add) {
    if (fieldID < 0 && fieldID != kGroupMarkerField) return nullptr;
    int32_t at = FindColumn(fieldID);
    if (at >= 0) return &table[static_cast<size_t>(at)];
    if (!add || count >= kMaxPositions) return nullptr;
    SchemaFieldInfo* e = EntryAt(count, true);
    if (e) e->fieldID = fieldID;
    return e;
}

// Returns the first match. SetElementValue can give two positions the same id, and until
// FinishColumns drops the earlier one, that is the one found here.
int32_t CSchema::FindColumn(int16_t fieldID) const {
    if (fieldID < 0 && fieldID != kGroupMarkerField) return -1;
    for (int32_t i = 0; i < count; i++)
        if (table[static_cast<size_t>(i)].fieldID == fieldID) return i;
    return -1;
}

// Stores a deep copy, replacing a column of the same id or appending a new one. The caller keeps
// its record and must still free it. An id that EntryFor refuses, or a full table, gives 6001.
int32_t CSchema::StoreColumn(const SchemaFieldInfo* record) {
    if (!record) return 6001;
    SchemaFieldInfo* e = EntryFor(record->fieldID, true);
    if (!e) return 6001;
    CopySchemaFieldInfo(e, record);
    modified = 1;
    ColumnsChanged();
    return 0;
}

// With a null record this is only a test for the column. A given record must be zeroed or valid,
// because CopySchemaFieldInfo releases its old parts.
int32_t CSchema::GetColumnByID(int16_t fieldID, SchemaFieldInfo* record) const {
    int32_t at = FindColumn(fieldID);
    if (at < 0) return 6001;
    if (record) CopySchemaFieldInfo(record, &table[static_cast<size_t>(at)]);
    return 0;
}

int32_t CSchema::GetColumn(int32_t position, SchemaFieldInfo* record) const {
    if (position < 0 || position >= count) return 7123;
    if (record) CopySchemaFieldInfo(record, &table[static_cast<size_t>(position)]);
    return 0;
}

// Hands out the table's own records, so proc can change them in place. Only a return of exactly 1
// ends the loop, and that still counts as success; an empty table gives 6001.
int32_t CSchema::ForEachColumn(int (*proc)(SchemaFieldInfo*, void*), void* context) {
    if (table.empty()) return 6001;
    for (int32_t i = 0; i < count; i++)
        if (proc && proc(&table[static_cast<size_t>(i)], context) == 1) break;
    return 0;
}

// Builds a column from the catalogue and stores it, unless the table already has it; then the
// record receives the stored column and nothing is added. Success doesn't prove that the column is
// in the table, since CreateDefaultColumn answers some ids without asking for them to be stored.
int32_t CSchema::CreateColumn(int16_t fieldID, uint16_t objType, uint8_t subType, SchemaFieldInfo* record) {
    SchemaFieldInfo scratch;
    memset(&scratch, 0, sizeof scratch);
    SchemaFieldInfo* r = record ? record : &scratch;
    bool created = false;
    int32_t result = CreateDefaultColumn(fieldID, objType, subType, r, &created);
    if (result == 0 && created) result = StoreColumn(r);
    // StoreColumn made its own copy, so the scratch parts can go. When the caller gave a record,
    // scratch is still zero and this does nothing.
    FreeSchemaFieldInfo(&scratch);
    return result;
}

// Remembers the last field answered, so repeated questions about one column skip the search. In
// cacheField, -1 stands for an empty cache, and a missing column is not remembered.
int32_t CSchema::GetColumnCompareKind(int16_t fieldID) {
    if (cacheField == fieldID && cacheField != -1) return cacheKind;
    int32_t at = FindColumn(fieldID);
    if (at < 0) return kCompareNone;
    cacheField = fieldID;
    cacheKind = CompareKindOfType(table[static_cast<size_t>(at)].type);
    return cacheKind;
}

// ---------------------------------------------------------------------------------------------
// Schema elements

namespace {

// Traces when a hook is set and returns 7123 either way, so callers can return its result
// directly. The format must take exactly one int.
int32_t Refuse(const char* format, int32_t element) {
    if (DataTraceHook) DataTraceHook(2, format, static_cast<int>(element));
    return 7123;
}

}  // namespace

// Sets one numeric element of the column at a position, adding entries up to that position when
// needed. Elements 2 and 18 hold data and go through SetElementData instead.
int32_t CSchema::SetElementValue(int32_t element, int32_t position, int32_t value) {
    // The element is checked first, so that a refused one leaves the table as it was.
    if (element == 2 || element == 18) return Refuse("Incorrect schema data type '%d'", element);
    if (element < 0 || element > 18) return Refuse("Unrecognized Schema Element '%d'", element);
    SchemaFieldInfo* e = EntryAt(position, true);
    // EntryAt gives null for two reasons: a position out of range is answered with 7123, running
    // out of memory with 6001.
    if (!e) return position < 0 || position >= kMaxPositions ? 7123 : 6001;
    modified = 1;
    isDefault = 0;
    ColumnsChanged();
    // Only the low 16 bits survive, so 65535 is stored as -1. Width is cut the same way but
    // unsigned: 70000 becomes 4464.
    const int16_t v16 = static_cast<int16_t>(value);
    switch (element) {
    case 0: e->fieldID = v16; break;
    case 1: e->type = v16; break;
    case 5: e->formID = v16; break;
    case 6: e->iconID = v16; break;
    case 7: e->width = static_cast<uint16_t>(value); break;
    case 8: e->attr = static_cast<uint32_t>(value) & 0xFFFF; break;
    case 9: e->elem9 = static_cast<uint32_t>(value); break;
    case 10: e->resID = v16; break;
    case 11: e->resIndex = v16; break;
    case 12: e->elem12 = v16; break;
    case 13: e->elem13 = static_cast<uint32_t>(value); break;
    case 14: e->elem14 = v16; break;
    case 15: e->elem15 = v16; break;
    case 16: e->elem16 = v16; break;
    case 17: e->elem17 = v16; break;
    default: break;  // 3 and 4 carry nothing
    }
    return 0;
}

// The counterpart of SetElementValue for elements that carry bytes. Elements 3 and 4 are accepted
// and create the entry, but their data is not kept.
int32_t CSchema::SetElementData(int32_t element, int32_t position, const void* data, size_t length) {
    if (element == 0 || element == 1 || (element >= 5 && element <= 17) || element == 99)
        return Refuse("Incorrect Schema Data Type '%d'", element);
    if (element != 2 && element != 3 && element != 4 && element != 18)
        return Refuse("Unrecognized Schema Element '%d'", element);
    SchemaFieldInfo* e = EntryAt(position, true);
    if (!e) return position < 0 || position >= kMaxPositions ? 7123 : 6001;
    modified = 1;
    isDefault = 0;
    ColumnsChanged();
    if (!data) length = 0;
    if (element == 2) {
        SetTitle(e, data, length);
    } else if (element == 18) {
        // The old handle is released and cleared first, so the new one can't leak it. If making
        // the new one fails, its error is returned with the entry already in place and the table
        // marked as modified.
        if (e->choices) ZPDisposeHandle(e->choices);
        e->choices = 0;
        return ZPPtrToHandle(data, &e->choices, length);
    }
    return 0;
}

// Turns one received value into a call of SetElementValue or SetElementData. The value must hold
// two bytes for its kind plus length bytes of data.
int32_t CSchema::ApplySchemaField(int32_t element, int32_t position, const uint8_t* value, size_t length) {
    if (element == 3 || element == 4) return 0;
    // 99 counts as numeric here, but SetElementValue then refuses it, as it lies above 18.
    const bool numeric = element == 0 || element == 1 || (element >= 5 && element <= 17) || element == 99;
    if (!numeric && element != 2 && element != 18) return Refuse("Unrecognized Schema Element '%d'", element);
    // The value: its 16-bit kind, then its data (length counts the data).
    uint16_t kind = 0xFFFF;
    const uint8_t* data = nullptr;
    if (value) {
        memcpy(&kind, value, 2);
        data = value + 2;
    }
    if (numeric) {
        int32_t number = 0;
        // Kinds 6 and 7 are read as signed 16-bit numbers, so FF FF becomes -1, and kind 14 as
        // 32-bit. Any other kind, or data too short for its kind, stores 0 rather than failing.
        if (data && (kind == 6 || kind == 7) && length >= 2) {
            int16_t n;
            memcpy(&n, data, 2);
            number = n;
        } else if (data && kind == 14 && length >= 4) {
            memcpy(&number, data, 4);
        }
        return SetElementValue(element, position, number);
    }
    // Data elements are stricter than numbers: a missing value or another kind is an error, and
    // the table stays untouched.
    if (!data || (kind != 0 && kind != 100)) return 7123;
    return SetElementData(element, position, data, length);
}

// ---------------------------------------------------------------------------------------------
// Finishing

namespace {

// What WalkDefinition keeps between properties. The bits of state are 1 for the field found, 2 for
// choices done, 4 for the default value done, 8 for the title done and 0x80 for prop38 done.
struct DefinitionWalk {
    SchemaFieldInfo* entry;
    uint32_t state;
    bool failed;
};

// A 16-bit value is widened without its sign, so -3 comes back as 65533; the caller's cast to
// int16_t restores it. Other types and short values give 0.
uint32_t PropertyNumber(const void* value, int32_t size, uint8_t type) {
    if (type == 2 && size >= 2) {
        int16_t v;
        memcpy(&v, value, 2);
        return static_cast<uint16_t>(v);
    }
    if (type == 3 && size >= 4) {
        int32_t v;
        memcpy(&v, value, 4);
        return static_cast<uint32_t>(v);
    }
    return 0;
}

// Called for one property at a time, and depends on their order. Id 1 opens a field, and the
// properties after it belong to that field. Once the wanted field was found, the next id 1 naming
// another field ends the walk. Of each kind of property only the first is taken, and a return of 1
// means there is nothing more to read.
int WalkDefinition(int32_t id, const void* value, int32_t size, uint8_t type, void* user) {
    DefinitionWalk* w = static_cast<DefinitionWalk*>(user);
    SchemaFieldInfo* e = w->entry;
    const bool found = (w->state & 1) != 0;
    if (id == 1) {
        uint32_t field = PropertyNumber(value, size, type);
        // PropertyNumber gives 0 for a type it can't read, which would match field 0, so the type
        // is tested as well.
        if (static_cast<int16_t>(field) == e->fieldID && (type == 2 || type == 3)) {
            w->state |= 1;
        } else if (found) {
            return 1;
        }
    } else if (found && id == 10 && !(w->state & 2)) {
        if (ZPPtrToHandle(value, &e->choices, static_cast<uint64_t>(std::max(size, 0))) != 0) {
            e->choices = 0;
            w->failed = true;
            return 1;
        }
        w->state |= 2;
    } else if (found && id == 9 && !(w->state & 8)) {
        // A title the entry already has wins over the definition's. The bit is set below in both
        // cases, so later titles are passed over.
        if (GetTitleLength(e) == 0 && size > 0) {
            size_t n = strnlen(static_cast<const char*>(value), static_cast<size_t>(size));
            SetTitle(e, value, n);
        }
        w->state |= 8;
    } else if (found && (id == 85 || id == 11) && !(w->state & 4)) {
        e->defaultValue = PropertyNumber(value, size, type);
        w->state |= 4;
    }
    // Taken whether or not the field was found yet. Whichever of the two ids comes first decides,
    // and 251 stores 0.
    if ((id == 38 || id == 251) && !(w->state & 0x80)) {
        int16_t v = 0;
        if (id == 38 && size >= 2) memcpy(&v, value, 2);
        e->prop38 = v;
        w->state |= 0x80;
    }
    // 0x8F is all five bits together: 1, 2, 4, 8 and 0x80.
    return (w->state & 0x8F) == 0x8F ? 1 : 0;
}

}  // namespace

// Completes an entry from the form resource named by its formID: default value, prop38, a missing
// title and, if asked for, the choices. Old choices are dropped even when no resource is found.
void CSchema::LoadFieldDefinition(SchemaFieldInfo* entry, bool withChoices) {
    if (entry->choices) ZPDisposeHandle(entry->choices);
    entry->choices = 0;
    ZPHandle h = 0;
    // The types are tried in this order, and the first resource with the id is used.
    for (const char* type : {"MGuf", "MGfs", "MGft"}) {
        h = GetResource(ZPMakeFourCC(type[0], type[1], type[2], type[3]), entry->formID);
        if (h) break;
    }
    if (!h) return;
    CPropertyStream stream;
    if (stream.LoadHandle(h) == 0) {
        if (codePage == 20000) stream.SetStreamCodePage(0);
        // Without choices the walk starts with bit 2 already set, so property 10 is skipped and
        // the walk can still end early.
        DefinitionWalk walk{entry, withChoices ? 0u : 2u, false};
        stream.ParseProps(WalkDefinition, &walk);
    }
    ReleaseResource(&h);
}

// Run this once the elements are set: it removes duplicate fields, fills in titles and
// definitions, then notes the first image column and the first marked column. Positions may shift,
// so those held from before no longer apply.
void CSchema::FinishColumns() {
    // Only the last entry of every field id stays.
    int32_t kept = 0;
    // Entries for fields 7, 8, 7 become 8, 7: the first is freed and the others move down.
    for (int32_t i = 0; i < count; i++) {
        bool later = false;
        for (int32_t j = i + 1; j < count && !later; j++) later = table[size_t(j)].fieldID == table[size_t(i)].fieldID;
        if (later) {
            FreeSchemaFieldInfo(&table[size_t(i)]);
            continue;
        }
        if (kept != i) table[size_t(kept)] = table[size_t(i)];  // moves the owned parts along
        kept++;
    }
    if (kept != count) {
        // The entries cut off here own nothing any more, since their parts were either freed or
        // moved down, so they must not be freed again.
        table.resize(static_cast<size_t>(kept));
        table.shrink_to_fit();
        count = kept;
    }
    ColumnsChanged();
    firstImageColumn = firstMarkedColumn = -1;
    for (int32_t i = 0; i < count; i++) {
        SchemaFieldInfo* e = &table[size_t(i)];
        if (!noTitles) {
            if (e->resIndex != 0) LoadTitle(e, e->resID, e->resIndex, codePage);
            // Type 64 needs its choices and loads them even with formID 0; other types read a
            // definition only when they name one.
            if (e->type == 64) LoadFieldDefinition(e, true);
            else if (e->formID != 0) LoadFieldDefinition(e, false);
            // Last resort, after the resource title and the definition both gave nothing. Field
            // 8021 takes entry 2 of list 168, and field 7 takes entry 9 of list 210. For ids
            // outside both ranges the index stays 0 and the title stays empty.
            if (e->resIndex == 0 && GetTitleLength(e) == 0) {
                if (e->fieldID >= 8020 && e->fieldID <= 8022) {
                    e->resID = 168, e->resIndex = static_cast<int16_t>(e->fieldID - 8019);
                } else if (e->fieldID >= 1 && e->fieldID <= 31) {
                    e->resID = 210, e->resIndex = static_cast<int16_t>(e->fieldID + 2);
                }
                LoadTitle(e, e->resID, e->resIndex, codePage);
            }
        }
        // Looked up even when titles are off, and after the duplicates are gone, so the positions
        // are final.
        if (firstImageColumn < 0 && (e->attr & kColumnImageForIcon)) firstImageColumn = i;
        if (firstMarkedColumn < 0 && (e->attr & kColumnMarked)) firstMarkedColumn = i;
    }
}

// ---------------------------------------------------------------------------------------------
// Older column interface

int32_t CSchema::GetColumn(int32_t n, SchemaColumn* out) const {
    if (n < 0 || n >= count) return 7123;
    if (out) {
        const SchemaFieldInfo& e = table[static_cast<size_t>(n)];
        out->fieldID = e.fieldID;
        out->type = e.type;
        out->width = e.width;
        // The table keeps a single width, which serves both width fields.
        out->layoutWord = e.width;
        out->attr = e.attr;
        out->title.assign(GetTitle(&e), GetTitleLength(&e));
    }
    return 0;
}

// Unlike the other overload, any nonzero result from proc ends the loop and is returned, and an
// empty table gives 0. The proc must not be null.
int32_t CSchema::ForEachColumn(int32_t (*proc)(uint32_t, int16_t, uint16_t, void*), void* data) const {
    for (int32_t i = 0; i < count; i++) {
        const SchemaFieldInfo& e = table[static_cast<size_t>(i)];
        if (int32_t r = proc(e.attr, e.fieldID, e.width, data)) return r;
    }
    return 0;
}

// Adds only new columns: where StoreColumn would overwrite, an existing field gives false and
// stays as it is.
bool CSchema::AddColumn(const SchemaColumn& column) {
    if (FindColumn(column.fieldID) >= 0 || (column.fieldID < 0 && column.fieldID != kGroupMarkerField)) return false;
    SchemaFieldInfo r;
    memset(&r, 0, sizeof r);
    r.fieldID = column.fieldID;
    r.type = column.type;
    // The layout word wins over the width unless it is 0.
    r.width = column.layoutWord ? column.layoutWord : column.width;
    r.attr = column.attr;
    SetTitle(&r, column.title.data(), column.title.size());
    bool ok = StoreColumn(&r) == 0;
    // The table has its own copy, so a long title held by the local record is released here.
    FreeSchemaFieldInfo(&r);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Default layouts of the session's field conversion

namespace {

// Messages and documents list under the item layout.
bool IsItemKind(uint16_t t) { return IsMessageType(t) || IsDocumentType(t); }

}  // namespace

// Writes a layout block: a big-endian count, then four bytes for each column, field id and width.
// The container block is 14 bytes, and its first entry is 00 07 00 C8 for field 7, width 200. For
// other kinds the result is false and out is left alone.
bool DefaultLayout(uint16_t objType, uint8_t, std::vector<uint8_t>* out) {
    static const uint16_t kContainer[][2] = {{7, 200}, {2, 120}, {6, 60}};
    static const uint16_t kItem[][2] = {{7, 200}, {6, 60}};
    const uint16_t(*entries)[2];
    size_t n;
    if (IsContainerType(objType)) entries = kContainer, n = std::size(kContainer);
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
    *listFieldID = IsContainerType(objType) || IsItemKind(objType) ? 7 : 0;
}

// Adds a column for each entry of a layout block and removes entries with field 0 from the block.
// All new columns get the type in columnType, and listFieldID ends up as the last field really
// added.
int32_t AddFormFieldColumn(CSchema* schema, std::vector<uint8_t>* layout, int32_t* columnType, int32_t* listFieldID,
                           uint16_t, uint8_t, bool* added) {
    *added = false;
    if (!schema || !layout || layout->size() < 2) return 7124;
    size_t count = ZPGetBE16(layout->data());
    size_t fits = (layout->size() - 2) / 4;
    // A count larger than the block is cut to the entries present: 10 bytes hold 2 entries,
    // whatever the count says.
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
        // Fails for a field the schema already has; its entry stays in the layout all the same.
        if (schema->AddColumn(c)) {
            *added = true;
            *listFieldID = field;
        }
    }
    // The block is replaced only if an entry was dropped or its count was too high; otherwise it
    // keeps its bytes, trailing ones included.
    if (keptCount != count || count != ZPGetBE16(layout->data())) {
        ZPPutBE16(kept.data(), static_cast<uint16_t>(keptCount));
        layout->swap(kept);
    }
    return 0;
}

