// CImageWrite: the growable in-memory output of every image writer. Bytes are appended to a
// locked handle that grows geometrically; the writer takes the handle, cut to the bytes written.
#pragma once

#include "zp/zp_mem.h"

#include <cstdint>

class CImageWrite {
public:
    // outStatus (when given) is 0, or -1 when the handle could not be made or locked.
    explicit CImageWrite(int32_t* outStatus);
    ~CImageWrite();
    CImageWrite(const CImageWrite&) = delete;
    CImageWrite& operator=(const CImageWrite&) = delete;

    // Appends count bytes; false when the handle cannot grow (what was written stays intact).
    bool Write(const void* bytes, uint64_t count);
    // The handle holding exactly the bytes written, unlocked; the writer forgets it. 0 when there
    // is none (never made, or already taken).
    ZPHandle TakeHandle();

    // Refuses appends that would take the output past this many bytes (as if the handle could not
    // grow); the default is no limit.
    void SetLimit(uint64_t bytes) { iLimit = bytes; }

    uint64_t Written() const { return iWritten; }
    uint64_t Capacity() const { return iSize; }

private:
    ZPHandle hData = 0;
    uint64_t iSize = 0;
    uint64_t iWritten = 0;
    uint8_t* pData = nullptr;
    uint64_t iLimit = UINT64_MAX;
};
