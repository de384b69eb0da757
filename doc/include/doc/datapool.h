// The data pool of a styled-text document: one byte area of records (a 32-bit length, then its
// bytes) that the record tables name by id, with the character-set conversion of its texts on the
// way in and out, and the handle helpers the document tables share.
#pragma once

#include <cstdint>
#include <vector>

#include "zp/zp_mem.h"

// The pool. Record ids are positions in the order of adding, from 0; nothing is ever removed.
struct tDataPool {
    ZPHandle data = 0;   // the record bytes (0 while the pool is empty)
    uint64_t size = 0;   // bytes in use; the handle may be larger
    int32_t count = 0;   // records
    ZPHandle index = 0;  // one 32-bit offset per record, in id order; rebuilt on load, never stored
};

// A locked view of a pool, valid between PoolLock and PoolUnlock. No record may be added while a
// view is held (the handles may move).
struct tPoolView {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    int32_t count = 0;
    const uint32_t* index = nullptr;
};

void PoolInit(tDataPool* pool);
void PoolDispose(tDataPool* pool);
// True and a filled view when both handles exist, hold size and 4 x count bytes and lock.
bool PoolLock(tPoolView* view, tDataPool* pool);
void PoolUnlock(tPoolView* view, tDataPool* pool);

// The record's length word (its bytes follow), or null for an id outside 0..count-1 or a record
// that does not lie wholly within the pool's size.
uint8_t* PoolFind(int32_t id, const tPoolView* view);
// The record's length, -1 when missing.
int32_t PoolRecordLength(int32_t id, const tPoolView* view);
int32_t PoolRecordLength(int32_t id, tDataPool* pool);

// Texts of a record are converted from one code page to the other when neither is 20000 and they
// differ, or they are the same Unicode page. A byte the converter cannot take is kept as it is.
bool PoolConverts(uint16_t from, uint16_t to);

// Adds a record (its id is the count before the call). A failure leaves the pool as it was.
bool PoolAdd(const void* bytes, uint32_t length, tDataPool* pool, uint16_t from = 20000, uint16_t to = 20000);
// PoolAdd of the handle's bytes; on success the handle is disposed and zeroed.
bool PoolAddHandle(ZPHandle* handle, tDataPool* pool, uint16_t from = 20000, uint16_t to = 20000);
// A new handle with the record's bytes (converted); a handle passed in is disposed first.
bool PoolGetHandle(int32_t id, ZPHandle* handle, tDataPool* pool, uint16_t from = 20000, uint16_t to = 20000);
// The record's bytes (converted) in a new ZPNewPtr block: their number, -1 on failure. An empty
// record gives 0 and no block.
int64_t PoolGetBlock(int32_t id, uint8_t** block, tDataPool* pool, uint16_t from = 20000, uint16_t to = 20000);
// As PoolGetBlock, the block always ending with a NUL (added when the last byte is not one); the
// length counts it. An empty record gives a block of one NUL.
int64_t PoolGetString(int32_t id, char** block, tDataPool* pool, uint16_t from = 20000, uint16_t to = 20000);
// Copies the record (converted) into buf, at most capacity bytes; the bytes produced, -1 when the
// record is missing, buf is null or the capacity negative.
int64_t PoolCopyOut(int32_t id, void* buf, int64_t capacity, tDataPool* pool, uint16_t from = 20000,
                    uint16_t to = 20000);
// Walks the length words (native order when nativeOrder, stored big-endian order otherwise) from
// offset 0 to size and stores the number of records in count: that number, -1 when the pool has
// no data, cannot be locked or a length word is negative.
int32_t PoolCountRecords(tDataPool* pool, int nativeOrder);
// Converts every length word between stored order and native order (toNative 1 also rebuilds
// the index). True when exactly count records end exactly at size.
bool PoolSwap(tDataPool* pool, int toNative);
// A copy of the pool (bytes, index, size and count): false when memory runs out.
bool PoolCopy(const tDataPool* from, tDataPool* to);

// True when record id holds the text followed by a NUL (or id < 0 and no text); and when it holds
// exactly these bytes (or id < 0 and no bytes).
bool PoolStringEquals(int32_t id, const char* text, tDataPool* pool);
bool PoolDataEquals(int32_t id, const void* bytes, uint32_t length, tDataPool* pool);

// The text of record id converted from one code page to the other: the same id when it kept its
// length (the bytes replaced), a new record's id when it did not (the old one stays, unnamed),
// the id unchanged when nothing converts or the id names no record. -2 when memory runs out.
int32_t ConvertPoolText(int32_t id, uint16_t from, uint16_t to, tDataPool* pool);

// Converts len bytes into h from outOff on (growing the handle as needed, a byte that does not
// convert copied as it is): the bytes produced, -1 when memory runs out. Every piece is converted
// into the room the converter asks for, so no text is ever stored cut. flags and norm are those
// of CharsetConvert (the pool's: the source is complete, canonical composition).
int64_t ConvertIntoHandle(const uint8_t* src, uint64_t len, uint16_t from, uint16_t to, ZPHandle h, uint64_t outOff,
                          uint8_t flags = 2, int32_t norm = 1);
// True when the text (UTF-8 or UTF-16) is one canonical composition leaves unchanged because
// every character in it is composed and combines with nothing; false when that is not certain.
bool IsComposedText(const uint8_t* text, uint64_t len, uint16_t cp);
// The same conversion appended to out; false when memory runs out.
bool ConvertAppend(const uint8_t* src, uint64_t len, uint16_t from, uint16_t to, std::vector<uint8_t>* out,
                   uint8_t flags = 2, int32_t norm = 1);

// Handle helpers of the document tables (true = success).
// Writes the bytes at offset (at most the handle's size), growing the handle to offset + length.
bool HandleWriteAt(ZPHandle h, uint64_t offset, const void* bytes, uint64_t length);
// Inserts the bytes at offset within the first used bytes, moving the rest up.
bool HandleInsertAt(ZPHandle h, uint64_t used, uint64_t offset, const void* bytes, uint64_t length);
// Removes length bytes at offset and shrinks the handle by length.
bool HandleDeleteAt(ZPHandle h, uint64_t offset, uint64_t length);
// Room for at least count elements: a handle holding fewer grows to the larger of count and
// 11/10 of the elements it holds.
bool HandleReserve(ZPHandle h, int64_t count, uint32_t elementSize);
// 0 when both handles exist, have the same size and equal bytes; 1 otherwise.
int HandlesEqual(ZPHandle a, ZPHandle b);
