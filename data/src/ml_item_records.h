// The layout of one field record inside an item's field data.
#pragma once

#include <cstddef>
#include <cstdint>

struct FieldRecordView {
    uint16_t id;
    uint32_t head;          // bytes before the stored length's count: 4, or 12 for the long form
    uint32_t storedLength;  // value length + 2 (the kind word)
    const uint8_t* value;
    uint32_t valueLength;
    uint16_t kind;
};

// Reads the record at `at` of data[0, size): false when fewer than its header's bytes remain, its
// stored length is below 2 or it runs past the end.
bool ParseFieldRecord(const uint8_t* data, size_t size, size_t at, FieldRecordView* out);

struct MLItem;
// Room for `total` bytes of field data: inline while they fit, else a heap block of exactly that
// size; false past the item's field-data limit or out of memory.
bool MLItemReserveData(MLItem* item, size_t total);
// Replaces removeCount bytes of the field data at `at` by insertCount bytes; false when out of
// room (the item unchanged). The index is left to the caller.
bool MLItemSpliceData(MLItem* item, size_t at, size_t removeCount, const uint8_t* insert, size_t insertCount);
// Sets the field data to the given bytes whatever the item's field-data limit (they were within it
// when the item was kept); the index is left unbuilt, its array kept for the next build. False
// when out of memory (the item then holds no field data).
bool MLItemReplaceData(MLItem* item, const uint8_t* bytes, size_t length);
