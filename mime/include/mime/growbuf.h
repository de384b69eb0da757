// A growable byte buffer on one memory handle: text of unknown length is collected into it and
// handed on as the handle, or read as a NUL-terminated string while the buffer is locked.
//
// Growth modes: 0 keeps the handle exactly the size of the contents (for handing it on), 1 grows
// by a tenth (at least by what is appended), 2 grows in whole chunks (4096 bytes by default), at
// least a quarter of its size at a time.
// Every operation that returns a status returns the buffer's last error after the call; an error
// is sticky for appends until a lock, unlock or reset clears it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_mem.h"

enum : int16_t {
    kGrowBufClosed = 4801,    // the buffer is closed
    kGrowBufNoMemory = 4802,  // the handle could not be created
    kGrowBufNoLock = 4803,    // the handle could not be locked
    kGrowBufLocked = 4804,    // append attempted while the buffer is locked
};

struct tGrowBuf {
    ZPHandle handle = 0;
    char* data = nullptr;  // the locked contents while locked
    uint32_t mode = 0;
    int32_t chunk = 0;
    uint8_t locked = 0;
    uint8_t closed = 0;
    uint64_t used = 0;
    uint64_t capacity = 0;  // handle size in modes 1 and 2; 0 in mode 0
    int16_t lastError = 0;
};

tGrowBuf* GrowBufInit(tGrowBuf* buffer, uint32_t mode, int32_t chunk);
int16_t GrowBufAlloc(tGrowBuf* buffer, uint64_t size);
int16_t GrowBufAppend(tGrowBuf* buffer, const void* bytes, uint64_t length);
// Appends text converted from srcCP to dstCP through the caller's work buffer; text the converter
// cannot take is appended as it is.
int16_t GrowBufAppendConverted(tGrowBuf* buffer, const void* text, uint64_t length, uint16_t srcCP, uint16_t dstCP,
                               void* work, uint64_t workSize);
// The contents followed by a NUL byte, or null (no handle yet, closed, or out of memory).
char* GrowBufLock(tGrowBuf* buffer);
int16_t GrowBufUnlock(tGrowBuf* buffer);
void GrowBufReset(tGrowBuf* buffer);
void GrowBufFree(tGrowBuf* buffer);
// Empties the buffer and closes it for good (until another buffer is taken over into it).
void GrowBufClose(tGrowBuf* buffer);
// Takes over the source's handle and state; the source is left empty (its mode and chunk stay).
tGrowBuf* GrowBufTake(tGrowBuf* buffer, tGrowBuf* source);
// Hands the handle and its ownership to the caller; the buffer is left empty. 0 when closed.
ZPHandle GrowBufDetach(tGrowBuf* buffer);
