// Stand-ins for neighbouring subsystems (network services, container data) that the MGP stack calls.
// Kept small and separate: the real subsystems replace these declarations and mgp/src/neighbours/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
};

// Column schema of a list. The stand-in keeps the list kind it was made for.
class CSchema {
public:
    CSchema(uint8_t kind, uint8_t subType) : kind(kind), subType(subType) {}
    virtual ~CSchema() = default;
    uint8_t kind;
    uint8_t subType;
};

// The schema for a list of the kind in the type block (its first byte); null for kinds without a
// listing.
CSchema* CreateListSchema(const uint8_t* typeBlock);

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

    int32_t recordSize;
    int32_t reserved = 0;
    int32_t growStep = 16;
    std::vector<std::unique_ptr<MLItem>> rows;  // null: empty row
};
