// The listing of an opened container as cells: the value of each row by column, the order and
// grouping hash of two rows by one column, writing a text cell back, and the unread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "data/schema.h"

// Status of a missing row, column, cell or value.
constexpr int32_t kCellMissing = 7123;

// Kinds of a cell: the caller presets the kind it wants, the answer sets the kind it gives.
enum : int32_t {
    kCellNatural = 0,
    kCellText = 1,
    kCellInteger = 2,
    kCellDateTime = 3,
    kCellReal = 4,
    kCellBytes = 5,
};

// One cell value. Texts and bytes are either referenced (they live in the row's item and stay
// valid while the row is unchanged) or held by the cell itself.
struct tCellData {
    int32_t kind = kCellNatural;
    int32_t intValue = 0;  // kCellInteger; kCellDateTime holds the unsigned seconds here too
    double realValue = 0;
    const uint8_t* data = nullptr;  // kCellText, kCellBytes
    uint32_t length = 0;
    std::string own;  // the text when the cell holds it

    tCellData() = default;
    // A copy of a cell that holds its text points at its own copy of the text.
    tCellData(const tCellData& o) { *this = o; }
    tCellData& operator=(const tCellData& o) {
        if (this == &o) return *this;
        bool held = o.data && o.data == reinterpret_cast<const uint8_t*>(o.own.data());
        kind = o.kind;
        intValue = o.intValue;
        realValue = o.realValue;
        own = o.own;
        data = held ? reinterpret_cast<const uint8_t*>(own.data()) : o.data;
        length = o.length;
        return *this;
    }

    // A text: referenced (no copy) or copied into the cell. Into an integer or date cell a text
    // goes as its decimal value.
    void RefText(const uint8_t* text, size_t n);
    void SetText(const void* text, size_t n);
    void SetText(std::string_view s) { SetText(s.data(), s.size()); }
    // An integer or date: into a text cell as its decimal or date-and-time text.
    void SetInt(int32_t v);
    void SetDate(uint32_t seconds);
    // String index of string list listID: into a number cell id × 65536 + index, into a text
    // cell (and a natural one) the list's string (empty when the list lacks it).
    void SetListRef(int16_t listID, int16_t index);
    void SetBytes(const uint8_t* bytes, size_t n);
    std::string_view Text() const { return {reinterpret_cast<const char*>(data), length}; }
    uint32_t Date() const { return static_cast<uint32_t>(intValue); }
};

// The column facts a cell needs from the listing's schema.
struct CellColumnInfo {
    int32_t type = 0;          // schema data type code
    int32_t formID = 0;        // type 2: the string list that names the values
    uint32_t defaultValue = 0;
    std::string choices;       // type 64: "name=number;" entries
};
// The schema's column for a field id; false when the schema has none.
bool FindCellColumn(const CSchema* schema, int32_t fieldID, CellColumnInfo* out);

// Ordering options of the list data (set by the owner).
constexpr uint32_t kOrderDeletedFirst = 1;
constexpr uint32_t kOrderFoldersFirst = 2;
constexpr uint32_t kOrderUnreadFirst = 8;

class CMessageListData : public CRecordDataStore {
public:
    CMessageListData(int32_t extraBytes, CSchema* schema, uint32_t storageZone = 0, uint32_t displayZone = 0);
    ~CMessageListData() override;

    int32_t GetKind() const { return 0; }
    // Title of a column (string column + 2 of the column-title list) as a counted string of at
    // most max characters; false when the list has none.
    virtual bool GetColumnTitle(int32_t column, unsigned char* out, int32_t max) const;
    // The cell of the row and column in the kind preset in *cell: 0, or 7123.
    virtual int32_t GetCellData(int32_t row, int32_t column, tCellData* cell);
    // Writes a text cell into the row's item: 0, 7123 (bad row or column), 1002, or -1 when the
    // column cannot be written.
    virtual int32_t SetCellData(int32_t row, int32_t column, const tCellData* cell);
    // Order of two rows by the column (its top bit, the descending flag, is ignored); mode 0 sort
    // order, 1 same group, 2 order of groups.
    virtual int32_t CompareCells(int32_t rowA, int32_t rowB, int32_t column, int32_t mode);
    // Grouping hash of a cell; -1 for an empty row.
    virtual int64_t HashCell(int32_t row, int32_t column);
    // The listing's column for a field id (from the schema); false when there is none.
    virtual bool LookupColumn(int32_t fieldID, CellColumnInfo* out) const;
    // Room for count rows; the growth step is 16, or count / 8 above 128 rows.
    void Reserve(int32_t count);

    int32_t rowRoom;
    CSchema* schema;  // not owned
    uint32_t storageZone;
    uint32_t displayZone;
    bool deletedFirst = false;
    bool foldersFirst = false;
    bool unreadFirst = false;

protected:
    // The generic answer for columns without their own: the cell as text, compared and hashed
    // by its bytes.
    int32_t BaseCompareCells(int32_t rowA, int32_t rowB, int32_t column);
    int64_t BaseHashCell(int32_t row, int32_t column);
};

// Listings of calendars and voice-greeting folders: end times, durations, occurrence marks.
class CCalendarMLData : public CMessageListData {
public:
    CCalendarMLData(int32_t extraBytes, CSchema* schema, uint32_t storageZone, uint32_t displayZone, int32_t subtype);
    int32_t GetCellData(int32_t row, int32_t column, tCellData* cell) override;
    void SetListDate(uint32_t date) { listDate = date; }
    // Marks (state bit 0x40) the entries that occur at the time; 1 when any mark changed.
    int32_t UpdateOccurrenceFlags(uint32_t time);
    int32_t subtype;
    uint32_t listDate = 0;
};

// Listings of contact folders.
class CContactMLData : public CMessageListData {
public:
    CContactMLData(int32_t extraBytes, CSchema* schema, uint32_t storageZone, uint32_t displayZone);
    ~CContactMLData() override;
};

// The list data for an opened container of the type block (object type, then subtype); null
// when memory runs out.
CMessageListData* CreateMessageListData(const uint8_t* typeBlock, int32_t extraBytes, CSchema* schema,
                                        uint32_t storageZone, uint32_t displayZone);
// Unread rows of counted types, not deleted and not excluded from the count.
int32_t CountUnreadItems(CMessageListData* listData);
// True when the row holds an item equal to the given one.
bool RowEqualsItem(CMessageListData* listData, int32_t row, const MLItem* item);

// The subject without a leading reply or forward marker and its separator, as a counted string.
// Both counted strings hold 256 bytes.
void StripSubjectPrefix(const unsigned char* subject, unsigned char* out);
// Reloads the marker table from the string list (after a resource change in tests).
void ReloadSubjectPrefixes();
int32_t GetStatusRank(const MLItem* item);
int32_t GetTypeRank(const MLItem* item);
bool IsFolderSortType(uint16_t type);
// Order of two items by the column, flags of kOrder*. Columns it has no rule for answer 0 with
// *decided false: the list data then compares their cells.
int32_t CompareListItems(const MLItem* a, const MLItem* b, int32_t rowA, int32_t rowB, int32_t column, int32_t mode,
                         uint32_t flags, const CMessageListData* data, bool* decided = nullptr);
