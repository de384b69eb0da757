// One item of a container listing: its fixed part and its field records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/item_header.h"

struct CalendarEntryInfo;

// The fixed part of a listing item: its identity, listing attributes and type block. These are
// plain values, copied bytewise by MLItem::CopyFrom and the flat image; the field storage (inline
// area, heap block, index) belongs to MLItem below.
struct MLItemFixed {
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
    bool convertPending = false;  // text records still to convert to UTF-8 at the next index build
    uint8_t name[256] = {0};      // field 8010, length-prefixed
    uint8_t typeBlock[16] = {0};  // ObjType, SubType and the rest, as item data brings it
    size_t fieldLimit = 0;        // most bytes of field data kept; 0: no limit
    uint64_t size = 0;            // bytes of the item (64-bit)
    uint32_t changeStamp = 0;     // server clock of the last change
    uint32_t sequence = 0;        // sequence number
    int32_t unreadCount = 0;      // unread entries of a container row
    // 0x10 item form, 0x20 classified, 0x80 deleted in this session, 0x100 kept on refresh.
    uint32_t itemFlags = 0;
};

// One item of a container listing: the fixed part and its field data (records of field id, kind,
// big-endian length and value). Field data live in the item's inline area while they fit its
// inline capacity; once they outgrow it they move to a heap block the item owns, and stay there
// until the item is cleared. Copies are deep (copy construction and assignment use CopyFrom).
struct MLItem : MLItemFixed {
    static constexpr int32_t kInlineCapacity = 1036;

    MLItem() noexcept;
    MLItem(const MLItem& other);
    MLItem(MLItem&& other) noexcept;
    MLItem& operator=(const MLItem& other);
    MLItem& operator=(MLItem&& other) noexcept;
    ~MLItem();

    // A copy whose inline area has only the room the item's field data take (to 8 bytes), the
    // rest of the inline area left out of the allocation: how a listing keeps its rows, most of
    // which carry far less than kInlineCapacity bytes of fields. Null when out of memory or when
    // the field data could not be copied. Such an item is freed by FreeTrimmed, never by delete;
    // every MLItem call works on it (data that outgrow the room move to a heap block).
    static MLItem* NewTrimmed(const MLItem* from);
    static void FreeTrimmed(MLItem* item);
    struct TrimmedDeleter {
        void operator()(MLItem* item) const { FreeTrimmed(item); }
    };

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

    // ---- field storage ----
    // The field data (the heap block or the inline area) and their length in bytes.
    static const uint8_t* GetFieldData(const MLItem* item) { return item->heapData ? item->heapData : item->inlineData; }
    static size_t GetFieldDataLength(const MLItem* item) { return size_t(item->dataLength); }
    static bool IsHeapData(const MLItem* item) { return item->heapData != nullptr; }
    // True when both items hold the same field data, byte for byte.
    static bool SameFieldData(const MLItem* a, const MLItem* b) {
        return a->dataLength == b->dataLength &&
               (a->dataLength == 0 || std::memcmp(GetFieldData(a), GetFieldData(b), size_t(a->dataLength)) == 0);
    }
    // Appends raw field records to the field data; false when they cannot be kept (item unchanged).
    static bool AppendFieldBytes(MLItem* item, const void* bytes, size_t length);
    // Replaces the field data by the given bytes; false when they cannot be kept (no field data).
    static bool SetFieldBytes(MLItem* item, const void* bytes, size_t length);
    // Moves the field data into a heap block of exactly size bytes; false when size is below the
    // data length or out of memory (the item unchanged).
    static bool GrowFieldData(MLItem* item, size_t size);
    // Sets the inline capacity (at most the room of the inline area: kInlineCapacity, or a trimmed
    // item's room); inline data longer than it are cut.
    static void SetInlineCapacity(MLItem* item, int32_t n);
    // Bytes an item takes: the fixed part alone when its data are in a heap block, else with them.
    static size_t GetStoredSize(const MLItem* item);
    // The flat image: the fixed part, the storage lengths, the field data, then the index entries.
    static size_t GetFlatSize(const MLItem* item);
    static bool Flatten(const MLItem* item, void* out, size_t size);
    // Takes an image over (keeping this item's inline capacity); false when it is short or bad.
    static bool Unflatten(MLItem* item, const void* image, size_t size);
    // Makes a bytewise copy of an item independent of its original: its own heap block, no index.
    // False when the block cannot be duplicated (the item then has no field data).
    static bool Detach(MLItem* item);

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
    // ---- field index, typed values, text conversion, comparison and statistics ----
    // The index: one entry per complete record, sorted by id (signed) and then by offset, so that
    // the first entry of an id is its first record. Built on the first lookup after a change.
    struct FieldIndexEntry {
        int16_t id;
        uint32_t offset;
    };
    // Grows the index array to n entries; n = 0 grows by a tenth, at least 8 entries. False when
    // out of memory (the array stays as it was).
    static bool GrowIndex(const MLItem* item, int32_t n);

    // Builds the index when it is not built: 0, or 1002 when it could not grow (lookups then see
    // the records indexed so far). A record whose stored length is below 2 or runs past the data
    // ends the walk; bytes after the last complete record are ignored.
    static int32_t BuildIndex(const MLItem* item);
    static void DropIndex(MLItem* item);
    // Position in the index of the first record of the id; -1 when absent.
    static int32_t FindFieldIndex(const MLItem* item, uint16_t fieldID);
    // The record (its id) at an index position; null outside 0 .. count - 1.
    static const uint8_t* GetFieldAt(const MLItem* item, int32_t position);
    static int32_t FieldCount(const MLItem* item);
    // Calls callback(record, context) for each record in index order until it answers 0.
    static void ForEachField(const MLItem* item, int (*callback)(const uint8_t* record, void* context), void* context);
    // Kinds 6, 7 and 14 as integers, 119 and 120 as reals (read big-endian); 0 otherwise.
    static float GetFieldFloat(const MLItem* item, uint16_t fieldID);
    static double GetFieldDouble(const MLItem* item, uint16_t fieldID);
    static int SetFieldFloat(MLItem* item, uint16_t fieldID, float value);
    static int SetFieldDouble(MLItem* item, uint16_t fieldID, double value);
    // Stores the value bytes unchanged as a record of the kind: the first record of the id is
    // replaced in place (further records of the id stay), else the record is appended. A value over
    // 65533 bytes does not fit the 16-bit stored length and is refused (false, item unchanged).
    static bool PutFieldRecord(MLItem* item, uint16_t fieldID, const void* value, size_t length, uint16_t kind);
    static constexpr size_t kMaxFieldValue = 65533;
    // Both 8-byte id fields (38 thread, 39 message) as kind 122: high word first, each big-endian.
    static bool SetThreadID64(MLItem* item, uint32_t low, uint32_t high);
    static bool SetMessageID64(MLItem* item, uint32_t low, uint32_t high);
    // Converts every text record (kinds 0, 100 and 130 with more than one byte) from the item's
    // code page to `to`, in place and in order. A length-prefixed text that grows past 255 bytes is
    // cut at the last whole character within 255 bytes. Uses a buffer of its own call, so it may
    // run on any thread. False when a store failed (the records before it are converted).
    static bool ConvertText(MLItem* item, uint16_t to);
    static bool ConvertToNative(MLItem* item);
    // 0 when equal: the data lengths (other minus this), then the type blocks, then the field data.
    static int32_t Compare(const MLItem* item, const MLItem* other);
    // Folder ids of the field-8131 records numbered start .. start + max - 1 into out; answers the
    // records walked (it stops at the first of them whose value is not 8 bytes).
    static int32_t GetFolderIDs(const MLItem* item, uint64_t* out, int32_t max, int32_t start);

    // ---- loaders of reply records; each is given the record's length and reads nothing past it ----
    // List data: ObjID at 0, Index at 4, the type block at 8, the name at 24 (at most 39
    // characters), file type at 64 and creator at 68 (fields 8027 and 8028). 72 bytes at least.
    static bool InitFromListData(MLItem* item, const uint8_t* record, size_t length, uint16_t codePage, bool init,
                                 bool convert);
    // History entry: ObjID, Index, entry kind at 8 (signed), date at 10, name at 14.
    static bool InitFromHistoryRecord(MLItem* item, const uint8_t* record, size_t length, uint16_t codePage,
                                      bool init, bool convert);
    // User entry: ObjID, Index, status word at 8 (its byte at 9 chooses the icon), name at 11.
    static bool InitFromUserRecord(MLItem* item, const uint8_t* record, size_t length, uint16_t codePage, bool init,
                                   bool convert);
    // Directory entry: user class at 0, UID at 2, texts at 6, 35, 56 and 78 (fields 1029, 1007,
    // 1011 and 1009).
    static bool InitFromDirectoryRecord(MLItem* item, const uint8_t* record, size_t length, int16_t objID,
                                        int32_t index, uint8_t objType, uint16_t codePage, bool convert);
    // A session of the system monitor (two layouts chosen by the entry kind at 15).
    static bool InitFromMonitorRecord(MLItem* item, const uint8_t* record, size_t length, uint16_t codePage,
                                      bool init, bool convert);
    // The item's calendar summary (data/calendar.h); returns its start.
    static uint32_t GetCalendarInfo(const MLItem* item, CalendarEntryInfo* out);
    // The 4 bytes of field 51 as stored; zeros when absent.
    static void GetRecurFlags(const MLItem* item, uint8_t out[4]);
    // The status word of the list header (bytes 6-7 of the type block, big-endian as received).
    static uint16_t GetStatus(const MLItem* item) { return uint16_t(item->typeBlock[6] << 8 | item->typeBlock[7]); }
    static void SetStatus(MLItem* item, uint16_t status) {
        item->typeBlock[6] = uint8_t(status >> 8);
        item->typeBlock[7] = uint8_t(status);
    }

    // ---- storage ----
    uint8_t* heapData = nullptr;              // the field data once they outgrew the inline area
    int32_t inlineCapacity = kInlineCapacity;  // bytes of the inline area in use
    int32_t dataLength = 0;
    int32_t dataCapacity = kInlineCapacity;
    mutable FieldIndexEntry* fieldIndex = nullptr;
    mutable int32_t indexCount = -1;  // -1: not built
    mutable int32_t indexCapacity = 0;
    int32_t inlineRoom = kInlineCapacity;  // bytes the inline area has (less in a trimmed item)
    uint8_t inlineData[kInlineCapacity];   // only inlineRoom bytes of it exist in a trimmed item

  private:
    struct TrimmedRoom {
        int32_t room;
    };
    explicit MLItem(TrimmedRoom room) noexcept;
};

// Counters of a listing, added to by MLItem::AddToStats for every row's item.
struct ListStats {
    uint32_t Counted, Conferences, Folders, Calendars, Communities, Watches, People, Messages, Documents, Texts,
        Uploaded, WithAttachments, UnreadAll, UnreadCounted, Typed, Sendable, Unsent, PlainContainers,
        SharedContainers, Hidden, HiddenCounted, TaskItems, TaskForms, NotOutgoing, Subtype67, Workflows,
        Considered;
};
// The item's flag word: bytes 6 and 7 of its type block, as the rest of the listing code reads it.
uint16_t MLItemFlagWord(const MLItem* item);
// Adds the item to the counters; counting says whether it counts for the listing's totals, tasks
// whether task entries (field 1011) are told apart.
void MLItemAddToStats(const MLItem* item, ListStats* stats, bool counting, bool tasks);
// A size in bytes from a count word and the unit exponent of field 51: units 1-7 scale the signed
// word by 1024 to the power unit + 1; unit 0 counts kilobytes, or megabytes when the word is negative.
uint64_t MLItemDecodeSize(uint16_t countWord, int unit);
