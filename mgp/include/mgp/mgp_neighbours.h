// Stand-ins for neighbouring subsystems (network services, container data) that the MGP stack calls.
// Kept small and separate: the real subsystems replace these declarations and mgp/src/neighbours/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgp/mgp_prims.h"

// Conversion hooks for every text that leaves or arrives in an MGP message (length-prefixed string);
// both leave the text unchanged.
void MGPTextHookOut(uint8_t* pstring);
void MGPTextHookIn(uint8_t* pstring);

// Sets 16 bytes to 0 (temporary key copies).
void ClearKey16(void* p);

// One item of a container listing: the fixed part and its field data (records of field id, kind,
// big-endian length and value).
struct MLItem {
    int32_t Index = 0;
    int16_t ObjID = -1;       // the container
    int16_t OpenObjID = 0;    // the object itself when it is open
    uint16_t FormID = 0;
    uint16_t userClass = 0;
    uint32_t status = 0;
    uint32_t UID = 0;
    uint8_t ObjType = 0;
    uint8_t SubType = 0;
    uint16_t flags = 0;
    int16_t sizeLimit = 0;
    uint16_t codePage = 10000;
    uint16_t icon = 0;
    bool complete = false;
    uint8_t name[256] = {0};  // field 8010, length-prefixed
    uint8_t typeBlock[16] = {0};  // ObjType, SubType and the rest, as item data brings it
    // Field data: field records as the server sends them ({s16 id, u16 length} or {0, u16 id,
    // u32 index, u32 length}, then u16 kind and the value, all big-endian).
    std::vector<uint8_t> fieldData;
    size_t fieldLimit = 0;  // most bytes of field data kept; 0: no limit
    uint64_t size = 0;          // bytes of the item (64-bit)
    uint32_t changeStamp = 0;   // server clock of the last change
    uint32_t sequence = 0;      // sequence number
    int32_t unreadCount = 0;    // unread entries of a container row
    // 0x10 item form, 0x20 classified, 0x80 deleted in this session, 0x100 kept on refresh.
    uint32_t itemFlags = 0;

    static void Init(MLItem* item);
    static void Clear(MLItem* item);
    // Sets the item from a named item header; 1 on success, 0 when the field data cannot be sized.
    static int InitFromObjInfo(MLItem* item, const tMGPItemHeader* header, int16_t container, int32_t index,
                               uint8_t kind, const uint8_t* itemData, uint16_t codePage, bool complete);
    // From an item-data record (host-order head, payload length in the low 15 bits of the word at
    // 8, at most payloadMax bytes read): ObjID and Index, the 16-byte type block when the payload
    // starts with field 2 of length 18, the rest as field data. 1 on success, 0 when the field data
    // cannot be sized.
    static int InitFromObjData(MLItem* item, const uint8_t* record, int32_t payloadMax, uint16_t codePage,
                               bool clearFirst, bool complete);
    // A directory entry: ObjID and Index from the head, icon 9200 plus the high byte of the word at
    // 8, status from the 32-bit value at 8, the name from the counted string at 11 (converted from
    // codePage to UTF-8 when convert is set).
    static int InitFromDirEntry(MLItem* item, const uint8_t* record, uint16_t codePage, bool clearFirst,
                                bool convert);
    // A user entry: byte, pad byte, 32-bit UID, counted names in the slots at 6, 35, 56 and 78 (the
    // first becomes the name; the others fields 8011-8013 as text).
    static int InitFromUserEntry(MLItem* item, const uint8_t* entry, int16_t container, int32_t index, uint8_t kind,
                                 uint16_t codePage, bool convert);
    // Appends the record's payload (at most payloadMax bytes) to the field data; bit 15 of the
    // count word with flag set marks the item complete. 0 when the data cannot be kept.
    static int AppendFieldData(MLItem* item, const uint8_t* record, int32_t payloadMax, bool flag);
    static int CopyFrom(MLItem* item, const MLItem* other);
    // Sets a field (a new record replaces an earlier one of the same id); 0 when out of room.
    static int SetFieldData(MLItem* item, uint16_t fieldID, uint16_t kind, const void* bytes, size_t length);
    static int SetFieldLong(MLItem* item, uint16_t fieldID, int32_t value);
    static void SetFieldDataLimit(MLItem* item, size_t size);
    // Sets the code page of the names, converting the name from the old page when convert is set.
    static void SetCharset(MLItem* item, uint16_t codePage, bool convert);
    // The value of a field (behind its kind), its kind and value length; null when absent.
    static const uint8_t* FindField(const MLItem* item, uint16_t fieldID, uint16_t* kind, uint32_t* length);

    // Field accessors over the field data. Values are as the server sends them (big-endian).
    static const uint8_t* GetFieldValue(const MLItem* item, uint16_t fieldID, uint16_t* kind, uint32_t* length) {
        return FindField(item, fieldID, kind, length);
    }
    // The value bytes; an empty text when the field is absent.
    static const uint8_t* GetFieldPtr(const MLItem* item, uint16_t fieldID);
    // A 16-bit (kinds 6, 7) or 32-bit (kind 14) number; 0 when absent or of another kind.
    static int32_t GetFieldLong(const MLItem* item, uint16_t fieldID);
    // Copies at most *length bytes of the value; *length gets the bytes copied. False when absent.
    static bool GetFieldCopy(const MLItem* item, uint16_t fieldID, uint16_t* kind, void* buffer, uint32_t* length);
    static bool GetFieldByte2(const MLItem* item, uint16_t fieldID, uint16_t* kind);
    static uint32_t GetFieldLength(const MLItem* item, uint16_t fieldID);
    static int SetField(MLItem* item, uint16_t fieldID, const void* data, size_t length, uint16_t kind) {
        return SetFieldData(item, fieldID, kind, data, length);
    }
    // Deletes the field's records; false when there was none.
    static bool RemoveField(MLItem* item, uint16_t fieldID);
    // Halves of the 64-bit fields 39 (message) and 38 (thread); field 40 the item id.
    static uint32_t GetMessageID(const MLItem* item);
    static uint32_t GetMessageIDHigh(const MLItem* item);
    static uint32_t GetThreadID(const MLItem* item);
    static uint32_t GetThreadIDHigh(const MLItem* item);
    static uint32_t GetItemID(const MLItem* item);
    static int32_t GetMGPIndex(const MLItem* item) { return item->Index; }
    // The 4 bytes of field 51 as stored; zeros when absent.
    static void GetRecurFlags(const MLItem* item, uint8_t out[4]);
    // The status word of the list header (bytes 6-7 of the type block, big-endian as received).
    static uint16_t GetStatus(const MLItem* item) { return uint16_t(item->typeBlock[6] << 8 | item->typeBlock[7]); }
    static void SetStatus(MLItem* item, uint16_t status) {
        item->typeBlock[6] = uint8_t(status >> 8);
        item->typeBlock[7] = uint8_t(status);
    }
};

// Number of unread entries of a listing: unread (status 0x80), not deleted (0x10), without flag
// 0x80, and of a counted type (3, 4, 5, 6, 12, 22, or 17 with status 0x200).
class CRecordDataStore;
int32_t CountUnreadRows(CRecordDataStore* store);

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

// Rows of MLItems by index. A row never stored reads as empty. Rows are held by pointer, so that
// moving rows (inserting into a long listing) and empty rows cost a pointer each.
class CRecordDataStore {
public:
    explicit CRecordDataStore(int32_t rowRoom) : recordSize(148 + rowRoom) {}
    virtual ~CRecordDataStore() = default;
    virtual int32_t RowCount() const { return static_cast<int32_t>(rows.size()); }
    virtual void Clear();
    MLItem* GetItem(int32_t row);
    // Stores a copy at the row (rows up to it are added empty); 1002 out of memory, 7123 bad row.
    int32_t SetItem(int32_t row, const MLItem* item);
    // Copies the row's item; 7123 when the row is empty.
    int32_t CopyItem(int32_t row, MLItem* out) const;
    // Room for rows and the growth step; 6001 out of memory.
    int32_t Reserve(int32_t count, int32_t step);

    // Moves the rows from position on one further and stores a copy of the item at position;
    // 1002 out of memory, 7123 bad row.
    int32_t InsertItem(int32_t position, const MLItem* item);
    bool RowPresent(int32_t row) const { return row >= 0 && row < RowCount() && rows[size_t(row)] != nullptr; }
    // The row becomes empty (later rows keep their places until Compact).
    void RemoveRow(int32_t row);
    // Moves the items down over empty rows and gives back the room.
    void Compact();

    int32_t recordSize;
    int32_t reserved = 0;
    int32_t growStep = 16;
    std::vector<std::unique_ptr<MLItem>> rows;  // null: empty row
};

// ---- kinds of object types, container subtypes and list items ----------------------------------------
bool IsContainerType(uint16_t type);
bool IsMessageType(uint16_t type);
bool IsDocumentType(uint16_t type);
bool IsFileType(uint16_t type);
bool IsItemType(uint16_t type);
bool IsBinaryFileType(uint16_t type);
bool IsChatType(uint16_t type);
bool IsListType(uint16_t type, uint8_t subType);
bool IsContainerLikeType(uint16_t type);
bool IsCacheableType(uint16_t type);
bool IsMessageOrListType(uint16_t type);
bool IsCalendarContainer(uint16_t type, uint8_t subType);
bool IsVoiceGreetingsFolder(uint16_t type, uint8_t subType);
bool IsContentContainer(uint16_t type, uint8_t subType);

bool IsSpecialDocument(const MLItem* item);
bool IsStationery(const MLItem* item);
bool IsCountedItem(const MLItem* item);
bool IsContainerView(const MLItem* item, bool allow);
bool IsItemView(const MLItem* item, bool allow);
int GetItemViewKind(const MLItem* item, bool allow);

// ---- view filters -----------------------------------------------------------------------------------
// Which items of a listing a reader sees, in which order and which window of them.
struct ViewFilter {
    // Show flags.
    enum : uint16_t {
        kKinds = 0x0001,        // the kind masks decide
        kWindow = 0x0002,       // First..Last applies
        kDeleted = 0x0004,      // show deleted items
        kHidden = 0x0008,       // show hidden items
        kOldVersions = 0x0010,
        kLocalDeleted = 0x0020,
        kHideUnapproved = 0x0040,
        kRowMapView = 0x0080,   // the view is served by a row map
        kOwnerBit = 0x0100,     // the owner's: kept by Reset, never copied or compared
        kAscending = 0x0200,
        kCollapsed = 0x0400,
        kLinkKinds = 0x0800,
        kRowMapNumber = 0x1000,
        kViewKind2 = 0x2000,
        kTopLevelWindow = 0x4000,
        kUnreadOnly = 0x8000,
    };
    // Item check callback: op 0 shows (low byte, 0 = hidden), 1 frees *data, 2 compares with
    // *other (non-zero = equal), 3 copies *data into *other.
    typedef int32_t (*ItemCheck)(const MLItem* item, void** data, int32_t op, void** other);
    // Row-map function: the same operations 1 to 3 over its own data.
    typedef int32_t (*RowMapProc)(void** data, int32_t op, void** other);

    int32_t First = 0;
    int32_t Last = 0;
    int32_t Position = 0;      // running count of a plain walk
    int32_t SortColumn = 0x7FFFFFFF;  // a list field id; none
    int32_t GroupColumn = -1;
    uint16_t KindMask = 0;
    uint16_t KindMask2 = 0;
    uint16_t ShowFlags = 0;
    int32_t ViewKindParam = 0;  // the row-map number
    int32_t Mode = 0;           // state selector
    uint8_t* FilterData = nullptr;
    uint32_t FilterDataSize = 0;
    ItemCheck Check = nullptr;
    void* CheckData = nullptr;
    RowMapProc MapProc = nullptr;
    void* MapData = nullptr;

    ViewFilter() { Reset(); }
    ~ViewFilter() { Reset(); }
    ViewFilter(const ViewFilter& other) { CopyFrom(other); }
    ViewFilter& operator=(const ViewFilter& other) {
        if (this != &other) CopyFrom(other);
        return *this;
    }

    void Reset();
    void CopyFrom(const ViewFilter& source);
    static void CopyFrom(ViewFilter* destination, const ViewFilter* source) { destination->CopyFrom(*source); }
    bool Equals(const ViewFilter& other) const;
    bool Differs(const ViewFilter& other) const { return !Equals(other); }
    // False (and no data kept) when the copy cannot be made.
    bool SetData(const void* bytes, uint32_t size);
    // Installs the item check (null removes it); takes the data over and clears the caller's reference.
    void SetCustomFilter(ItemCheck check, void** data);
    void SetRowMapProc(RowMapProc proc, void** data);
    bool ShowsItem(const MLItem* item) const;
};

// ---- row maps ---------------------------------------------------------------------------------------
// The visible rows of a listing in display order: each display row names the listing row it shows,
// with a level (0 top level) and a state (0 plain, 1 collapsed header, 2 expanded header, 4 hidden).
struct RowMapRow {
    int32_t row;
    int8_t level;
    int8_t state;
};

class CRowMap {
public:
    CRowMap() = default;
    virtual ~CRowMap() = default;
    CRowMap(const CRowMap&) = delete;
    CRowMap& operator=(const CRowMap&) = delete;

    virtual void Notify(int32_t) {}
    // Whether the map shows the listing row; the plain map shows every present row.
    virtual bool IncludeItem(int32_t row);
    // Compares two listing rows in the map's order: negative, 0 or positive.
    virtual int32_t CompareRows(int32_t a, int32_t b);

    // Maps the store (null: none) and empties the map.
    bool AttachStore(CRecordDataStore* store);
    CRecordDataStore* Store() const { return fStore; }
    // Rows of every present, included listing row, sorted.
    void Rebuild();
    // Puts the listing row at its sorted place; false for a row outside the store or already shown.
    bool InsertRow(int32_t row);
    // The display position of the listing row; -1 when it is not shown.
    int32_t FindRow(int32_t row) const;
    bool RemovePosition(int32_t position);
    // The listing row at a display row; -1 when none. The lookup is remembered.
    int32_t RowAt(int32_t display);
    bool RowInfoAt(int32_t display, RowMapRow* out, bool countHidden = false);
    int32_t RowCount() const { return static_cast<int32_t>(fRows.size()); }
    int32_t TopLevelCount() const;
    // Display row of a server index and server index of a display row; -1 when none.
    int32_t DisplayOfServerIndex(int32_t index) const;
    int32_t ServerIndexOfDisplay(int32_t display) const;
    int32_t LastDisplay() const { return fLastDisplay; }
    int32_t LastPosition() const { return fLastPosition; }
    // Sets the state (1 or 2) of the row of a server index whose state is neither 0 nor 4: 1, else 0.
    int32_t SetRowState(int32_t index, int32_t state);

    int32_t SortKey = 0x7FFFFFFF;  // a list field id, top bit descending; none: listing order

protected:
    CRecordDataStore* fStore = nullptr;
    std::vector<RowMapRow> fRows;
    int32_t fHiddenRows = 0;  // rows of state 4
    int32_t fLastDisplay = -1;
    int32_t fLastPosition = -1;
};

// The row map of a session's view of a listing: it holds its own filter, which decides the rows
// and their order.
class CInetRowMap : public CRowMap {
public:
    CInetRowMap() = default;
    bool IncludeItem(int32_t row) override;
    // Copies the filter in without rebuilding.
    void SetFilter(const ViewFilter* filter);
    // Installs a filter: the window is taken over at once; when nothing else differs the map stays,
    // else it is copied and the map rebuilt. True when the map was rebuilt.
    bool UpdateFilter(const ViewFilter* filter);
    void GetFilter(ViewFilter* out) const {
        if (out) out->CopyFrom(fFilter);
    }
    const ViewFilter& Filter() const { return fFilter; }

private:
    void TakeSortKey();
    ViewFilter fFilter;
};

// The listing's order of two rows on a list column: 27 (name and object type) by name without
// regard to case, then by type; other columns on the list field of that number. Empty rows first.
int32_t CompareListRows(const CRecordDataStore* store, int32_t a, int32_t b, int32_t column);
constexpr int32_t kColumnNameAndObjType = 27;

// Compares two items on a list field: numbers (kinds 6, 7, 14) numerically, other values by their
// bytes. An absent value sorts first.
int32_t CompareItemsOnField(const MLItem* a, const MLItem* b, int32_t fieldID);

// ---- calendars ------------------------------------------------------------------------------------
// Calendar entry forms: 161 events, 163 tasks, 11212.
bool IsCalendarFormID(int32_t formID);
// The date range a calendar view of form formID shows around base (seconds, local): month views
// six weeks from the week of the month's first day, week views from the first weekday (1 = Sunday),
// day views one day, 165 the rest of the day, 166 the rest of the week. False for other forms.
bool ComputeViewRange(uint32_t base, int32_t formID, int firstWeekday, uint32_t* start, uint32_t* end);

// The times, repeat pattern, state and identity of one calendar item, condensed from its fields.
struct CalendarEntryInfo {
    uint32_t start = 0;     // 1001
    uint32_t duration = 0;  // 1002, seconds
    uint8_t repeatType = 0;  // 1007: 0 none, 1 daily, 2 weekly, 3 monthly, 7 biweekly, 11/12 every n days/weeks, 15/16 minutes/hours
    uint8_t busy = 0;        // 1010
    uint32_t repeatEnd = 0;  // 1004; 0 open-ended
    uint32_t colour = 0;     // 1003
    uint8_t toDo = 0;        // 1011
    uint8_t foreign = 0;     // neither 1011 nor 1002
    uint8_t status = 0;      // 1012; 1 completed
    uint32_t completed = 0;  // 1018, or the item's date
    uint16_t options = 0;    // first two bytes of 37
    uint32_t zone = 0;       // 8030
    int32_t interval = 0;    // 1158
    int32_t repeatOption = 0;  // 1159
    uint32_t idHigh = 0, idLow = 0;  // MessageID, or ThreadID for exceptions and exclusions
    int16_t objID = -1;
    int16_t index = 0;
    int16_t hasExclusions = 0, isExclusion = 0, isException = 0;
};
// The item's calendar information (fields as above; the date of its list header stands in for a
// missing start of a foreign message or document).
void GetCalendarInfo(const MLItem* item, CalendarEntryInfo* out);

// One piece of a meeting as a calendar view lists it.
struct tMeeting {
    uint32_t start = 0;
    uint32_t duration = 0;
    uint32_t day = 0;
    uint32_t occurrenceStart = 0;
    uint32_t idHigh = 0, idLow = 0;
    int16_t objID = -1;
    int16_t index = 0;
    int16_t hasExclusions = 0, isExclusion = 0, isException = 0;
    int16_t priority = 0;
    int32_t busy = 0;
    uint32_t colour = 0;
    int32_t conflict = 0;  // 1 overlaps a later meeting, 3 an earlier one
    uint8_t continued = 0;
    uint8_t overdue = 0;
    uint8_t allDay = 0;
    uint8_t toDo = 0;
    uint8_t foreign = 0;
    int32_t columnStart = 0, columnSpan = 0;
};

// Lays out the meetings of one date range: every occurrence of every entry added that falls into
// [start, end), cut into pieces by day, exceptions and deleted occurrences applied, duplicates from
// several calendars dropped, sorted and with overlaps marked.
class CMeetingSorter {
public:
    // Flags: 0x01 future open tasks, 0x02 tasks due, 0x04 completed tasks, 0x08 open foreign items,
    // 0x10 completed foreign items, 0x20 all-day events, 0x40 timed events, 0x1000 today list.
    typedef uint32_t (*PieceLengthProc)(uint32_t rangeStart, uint32_t rangeEnd, int firstWeekday, uint32_t start,
                                        uint32_t remaining, void* context, int32_t weekRun, int firstWorkday);
    typedef void (*EntryProc)(const tMeeting* meeting, void* context);

    CMeetingSorter(uint32_t rangeStart, uint32_t rangeEnd, uint32_t now, int firstWeekday, uint32_t flags,
                   uint32_t storageZone, uint32_t displayZone, uint8_t containerSubtype, int32_t weekRun,
                   int firstWorkday);
    virtual ~CMeetingSorter() = default;

    int AddEntry(const CalendarEntryInfo& info);
    // Sorts; drops duplicates of one event keeping the copy of keyObjID (-1: none dropped); applies
    // exceptions and deleted occurrences; marks conflicts. Calls the entry callback for each meeting.
    void Finish(int16_t keyObjID);

    int32_t Count() const { return static_cast<int32_t>(meetings.size()); }
    const tMeeting& Meeting(int32_t n) const { return meetings[size_t(n)]; }

    std::vector<tMeeting> meetings;
    std::vector<tMeeting> exclusions;
    uint32_t rangeStart, rangeEnd, now, today;
    uint32_t storageZone, displayZone;
    uint8_t containerSubtype;
    uint32_t flags;
    int firstWeekday;
    int32_t weekRun;
    int firstWorkday;
    PieceLengthProc pieceLength = nullptr;
    void* pieceContext = nullptr;
    EntryProc entryProc = nullptr;
    void* entryContext = nullptr;
    // Most occurrences one entry may add (bounds open-ended minute repeats over long ranges).
    static constexpr int32_t kMaxOccurrences = 100000;

    static uint32_t DefaultPieceLength(uint32_t rangeStart, uint32_t rangeEnd, int firstWeekday, uint32_t start,
                                       uint32_t remaining, void* context, int32_t weekRun, int firstWorkday);
    static uint32_t RangeClipPieceLength(uint32_t rangeStart, uint32_t rangeEnd, int firstWeekday, uint32_t start,
                                         uint32_t remaining, void* context, int32_t weekRun, int firstWorkday);
    static int32_t CompareMeetings(const tMeeting& a, const tMeeting& b);

private:
    void AddOccurrence(tMeeting record, uint32_t start, uint32_t length);
    void AddRecord(const tMeeting& record);
    void RemoveDuplicates(int16_t key);
    void ApplyExclusions();
    void MarkConflicts();
};
