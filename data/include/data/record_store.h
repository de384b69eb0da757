// The rows of a listing, stored by the row's index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/ml_item.h"

class CRowCodec;

// Rows of MLItems by index. A row never stored reads as empty.
//
// A row is kept in a compact form: what sets it apart from the listing's first row, a few dozen
// bytes for a message row, in blocks the store shares between its rows. GetItem makes a row an
// item of its own (trimmed to its field data) for the callers that hold or change it in place; it
// stays one, at the same address, until the row is removed, the store cleared, or Settle takes it
// back into the compact form. PeekItem and CopyItem read a row without making it an item.
//
// A store may keep only some fields of its message rows (KeepMessageFields): what a reader of a
// large mailbox needs is a few ids, flags, sizes and dates, not every field of every message.
class CRecordDataStore {
public:
    explicit CRecordDataStore(int32_t rowRoom);
    virtual ~CRecordDataStore();
    CRecordDataStore(const CRecordDataStore&) = delete;
    CRecordDataStore& operator=(const CRecordDataStore&) = delete;

    virtual int32_t RowCount() const { return static_cast<int32_t>(fRows.size()); }
    virtual void Clear();
    // The row's item (null for an empty row or one out of range); see above for how long it lives.
    MLItem* GetItem(int32_t row);
    // The row as an item without making it one: the row's item when GetItem made it one, else the
    // row decoded into scratch. Null for an empty row. Valid until scratch is used again, the row
    // changes or the store does; scratch is not touched for a row that is an item.
    const MLItem* PeekItem(int32_t row, MLItem* scratch) const;
    // The same for the row's fixed part alone (its type, status, flags and numbers): scratch gets
    // no field data, nor the name of a row that keeps its name as its field 8010. For walks that
    // read nothing else, at a fraction of the cost. A row that is an item gives the item.
    const MLItem* PeekFixed(int32_t row, MLItem* scratch) const;
    // Stores a copy at the row (rows up to it are added empty); 1002 out of memory, 7123 bad row.
    // A row that is an item takes the copy in place.
    int32_t SetItem(int32_t row, const MLItem* item);
    // Copies the row's item; 7123 when the row is empty.
    int32_t CopyItem(int32_t row, MLItem* out) const;
    // Room for rows and the growth step; 6001 out of memory.
    int32_t Reserve(int32_t count, int32_t step);

    // Moves the rows from position on one further and stores a copy of the item at position;
    // 1002 out of memory, 7123 bad row.
    int32_t InsertItem(int32_t position, const MLItem* item);
    bool RowPresent(int32_t row) const { return row >= 0 && row < RowCount() && fRows[size_t(row)] != 0; }
    // The row becomes empty (later rows keep their places until Compact).
    void RemoveRow(int32_t row);
    // Moves the items down over empty rows and gives back the room.
    void Compact();

    // Takes every row GetItem made an item back into the compact form: every pointer GetItem gave
    // is void afterwards. For owners that know no caller holds one (between a session's commands).
    void Settle();
    // The message rows (object types 3, 4 and 12) stored from now on keep only these field records
    // (their name only with 8010); other rows keep all of theirs. KeepAllFields lifts it. Rows
    // already stored stay as they are.
    void KeepMessageFields(const uint16_t* ids, size_t count);
    void KeepAllFields();
    // Whether a row like item stored now keeps the field (for 8010, its name too).
    bool KeepsField(const MLItem* item, uint16_t fieldID) const;
    // The item as the store would keep it now: the item itself, or a copy in scratch of the fields
    // the store keeps. Null when out of memory.
    const MLItem* AsKept(const MLItem* item, MLItem* scratch) const;
    // Gives back the room left at the end of the blocks (once a listing has all its rows).
    void ShrinkToFit();
    // A row's name (as MLItemNameView reads it) reduced to a key: names that differ only in letter
    // case (std::tolower) have the same key.
    static uint32_t NameKey(std::string_view name);
    // False when the row cannot carry a name of that key: an empty row, or a compact row stored
    // under a name of another key. True otherwise (a row that is an item may have been renamed in
    // place): the caller compares the names. Lets a search by name skip decoding the other rows.
    bool RowMayBeNamed(int32_t row, uint32_t key) const;
    // Unread entries of the listing (see CountUnreadRows): counted from marks the compact rows
    // keep, so that only the rows that are items are looked at.
    int32_t UnreadRows() const;
    // Rows GetItem has made items of; the bytes the compact rows take, and the blocks that hold
    // them (with their room).
    int32_t ItemRows() const { return fItemRows; }
    size_t CompactBytes() const { return fLive; }
    size_t BlockBytes() const;

    int32_t recordSize;
    int32_t reserved = 0;
    int32_t growStep = 16;

private:
    // A row: 0 empty; odd: an item of its own, its number in fItems above the low bit; else a
    // compact row, its block number + 1 above its offset in the block (16 bits), above the low bit.
    using Slot = uint32_t;
    static bool IsItem(Slot s) { return (s & 1) != 0; }
    MLItem* ItemOf(Slot s) const { return fItems[s >> 1]; }
    // Keeps an item of its own in a slot; 0 out of memory (the item then is the caller's).
    Slot HoldItem(MLItem* item);
    // The compact row of a slot: its bytes and length.
    const uint8_t* RowBytes(Slot s, size_t* length) const;
    // The row whole or its fixed part alone, decoded into scratch unless it is an item.
    const MLItem* Peek(int32_t row, MLItem* scratch, bool fixedOnly) const;
    // Room for need bytes at the end of the blocks (a new block when the last is full) and the slot
    // that names it; null out of memory or out of block numbers.
    uint8_t* Room(size_t need, Slot* slot);
    // Writes item in compact form (0 when it cannot be; the caller then keeps an item).
    Slot Write(const MLItem* item);
    // Writes item in compact form, else keeps a trimmed copy of it; 0 out of memory.
    Slot Store(const MLItem* item);
    // The room of a row given back (its slot is about to change).
    void Release(Slot s);
    // Copies the live compact rows into fresh blocks when most of the blocks' bytes are dead.
    void Repack();
    // The name key of a row like item stored now (the name it keeps).
    uint32_t KeptNameKey(const MLItem* item) const;

    std::vector<Slot> fRows;
    // By row, beside fRows: the name key of a compact row, and whether it counts as unread.
    std::vector<uint32_t> fNameKeys;
    std::vector<bool> fUnread;
    // The marks of a compact row stored from item.
    void MarkRow(size_t row, const MLItem* item);
    std::unique_ptr<CRowCodec> fCodec;
    std::vector<std::unique_ptr<uint8_t[]>> fBlocks;
    std::vector<uint32_t> fBlockSize;
    uint32_t fFill = 0;  // bytes used of the last block
    size_t fLive = 0;    // bytes of the compact rows in use
    size_t fDead = 0;    // bytes of rows since replaced or removed
    std::vector<MLItem*> fItems;  // the rows that are items of their own (null: a free number)
    std::vector<uint32_t> fFreeItems;
    int32_t fItemRows = 0;
};

// Number of unread entries of a listing: unread (status 0x80), not deleted (0x10), without flag
// 0x80, and of a counted type (3, 4, 5, 6, 12, 22, or 17 with status 0x200).
int32_t CountUnreadRows(const CRecordDataStore* store);
