// Blocks of field records as the core server exchanges them: {id, length} (short header) or
// {0, id, index, length} (long header), then the value type and the value, all big-endian.
#pragma once

#include <cstdint>

#include "zp/zp_mem.h"

struct FieldDataBlock {
    ZPHandle handle;
    uint32_t allocated;
    uint32_t used;
    uint8_t lockState;
    uint8_t* data;        // the locked handle, or null
    uint32_t readError;   // set by a malformed record; every later read fails
    uint32_t readPosition;
    uint8_t number[4];    // a numeric value of the last record read, in host order
};

void FieldDataBlockInit(FieldDataBlock* block);
void FieldDataBlockDispose(FieldDataBlock* block);
// Appends one record; numbers (types 6, 7, 132, 133 with 2 bytes; 14, 113, 114 with 4) are given
// in host order. 1, or 0 when memory fails (the records written before stay).
int AddFieldDataRecord(FieldDataBlock* block, int16_t fieldID, int32_t index, int16_t type, uint32_t length,
                       const void* data);
int AddFieldDataRecordFromHandle(FieldDataBlock* block, int16_t fieldID, int32_t index, int16_t type, ZPHandle h);
// The next record's value (numbers in host order); null at the end of the block or, with
// readError set, for a malformed record. The pointer stays valid until the block changes.
const uint8_t* ReadFieldDataRecord(FieldDataBlock* block, int16_t* fieldID, int32_t* index, int16_t* type,
                                   uint32_t* length);
ZPHandle ReadFieldDataRecordHandle(FieldDataBlock* block, int16_t* fieldID, int32_t* index, int16_t* type);
const uint8_t* FieldDataBlockTrim(FieldDataBlock* block, uint32_t* size);
ZPHandle GetFieldDataHandle(FieldDataBlock* block);
// Takes the caller's handle (clearing the variable) and makes the block ready for reading.
void FieldDataBlockAttach(FieldDataBlock* block, ZPHandle* h);
