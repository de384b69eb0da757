// Field data blocks: builder and reader.
#include "inetcli/field_data.h"
#include "zp/zp_endian.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsShortNumber(int16_t type) { return type == 6 || type == 7 || type == 132 || type == 133; }
bool IsLongNumber(int16_t type) { return type == 14 || type == 113 || type == 114; }

bool Lock(FieldDataBlock* b) {
    if (b->data) return true;
    if (!b->handle) return false;
    b->data = static_cast<uint8_t*>(ZPLockHandle(b->handle, &b->lockState));
    return b->data != nullptr;
}

void Unlock(FieldDataBlock* b) {
    if (b->data) ZPUnlockHandle(b->handle, b->lockState);
    b->data = nullptr;
}

}  // namespace

void FieldDataBlockInit(FieldDataBlock* b) {
    memset(b, 0, sizeof *b);
}

void FieldDataBlockDispose(FieldDataBlock* b) {
    Unlock(b);
    if (b->handle) ZPDisposeHandle(b->handle);
    b->handle = 0;
    b->allocated = b->used = 0;
}

int AddFieldDataRecord(FieldDataBlock* b, int16_t fieldID, int32_t index, int16_t type, uint32_t n, const void* data) {
    // A block never passes 4 GiB; such a record cannot be written.
    uint64_t need = uint64_t(b->used) + n + 14;
    if (need > 0xFFFFFFFFull - 1024) return 0;
    if (uint64_t(b->allocated) - b->used < uint64_t(n) + 14) {
        // At least 1038 bytes beyond the record; a growing block takes half again, so that a
        // block of many small records is not copied once per kilobyte.
        uint64_t size = std::max<uint64_t>(uint64_t(b->used) + n + 1038, uint64_t(b->allocated) + b->allocated / 2);
        if (size > 0xFFFFFFFFull) size = uint64_t(b->used) + n + 1038;
        if (!b->handle) {
            b->handle = ZPNewHandle64(size);
            if (!b->handle) return 0;
        } else {
            Unlock(b);
            if (ZPSetHandleSize64(b->handle, size) != 0) return 0;
        }
        b->allocated = uint32_t(size);
    }
    if (!Lock(b)) return 0;
    uint8_t* p = b->data + b->used;
    if (index == 0 && fieldID != 0 && uint64_t(n) + 2 < 65536) {
        ZPPutBE16(p, uint16_t(fieldID));
        ZPPutBE16(p + 2, uint16_t(n + 2));
        p += 4;
        b->used += 4;
    } else {
        ZPPutBE16(p, 0);
        ZPPutBE16(p + 2, uint16_t(fieldID));
        ZPPutBE32(p + 4, uint32_t(index));
        ZPPutBE32(p + 8, n + 2);
        p += 12;
        b->used += 12;
    }
    ZPPutBE16(p, uint16_t(type));
    uint8_t* v = p + 2;
    if (n && data) memcpy(v, data, n);
    else if (n) memset(v, 0, n);
    if (IsShortNumber(type) && n == 2) {
        uint16_t x;
        memcpy(&x, v, 2);
        ZPPutBE16(v, x);
    } else if (IsLongNumber(type) && n == 4) {
        uint32_t x;
        memcpy(&x, v, 4);
        ZPPutBE32(v, x);
    }
    b->used += n + 2;
    return 1;
}

int AddFieldDataRecordFromHandle(FieldDataBlock* b, int16_t fieldID, int32_t index, int16_t type, ZPHandle h) {
    uint8_t state = 0;
    void* p = ZPLockHandle(h, &state);
    if (!p) return 0;
    uint64_t size = ZPGetHandleSize64(h);
    int r = size <= 0xFFFFFFF0ull ? AddFieldDataRecord(b, fieldID, index, type, uint32_t(size), p) : 0;
    ZPUnlockHandle(h, state);
    return r;
}

const uint8_t* ReadFieldDataRecord(FieldDataBlock* b, int16_t* fieldID, int32_t* index, int16_t* type,
                                   uint32_t* length) {
    if (b->readError || !b->handle) return nullptr;
    if (!Lock(b)) return nullptr;
    if (b->readPosition > b->used) {
        b->readError = 1;
        return nullptr;
    }
    uint32_t r = b->used - b->readPosition;
    const uint8_t* p = b->data + b->readPosition;
    int16_t id;
    int32_t idx;
    uint32_t recLen;
    uint32_t head;
    if (r >= 12 && ZPGetBE16(p) == 0) {
        id = int16_t(ZPGetBE16(p + 2));
        idx = int32_t(ZPGetBE32(p + 4));
        recLen = ZPGetBE32(p + 8);
        head = 12;
    } else {
        if (r < 4 || ZPGetBE16(p) == 0) return nullptr;  // the end, or a partial header
        id = int16_t(ZPGetBE16(p));
        idx = 0;
        recLen = ZPGetBE16(p + 2);
        head = 4;
    }
    if (recLen < 2 || recLen > r - head) {
        b->readError = 1;
        return nullptr;
    }
    b->readPosition += head;
    const uint8_t* body = b->data + b->readPosition;
    int16_t t = int16_t(ZPGetBE16(body));
    uint32_t n = recLen - 2;
    b->readPosition += recLen;
    if (fieldID) *fieldID = id;
    if (index) *index = idx;
    if (type) *type = t;
    if (length) *length = n;
    if (IsShortNumber(t) && n == 2) {
        uint16_t x = ZPGetBE16(body + 2);
        memcpy(b->number, &x, 2);
        return b->number;
    }
    if (IsLongNumber(t) && n == 4) {
        uint32_t x = ZPGetBE32(body + 2);
        memcpy(b->number, &x, 4);
        return b->number;
    }
    return body + 2;
}

ZPHandle ReadFieldDataRecordHandle(FieldDataBlock* b, int16_t* fieldID, int32_t* index, int16_t* type) {
    uint32_t n = 0;
    const uint8_t* v = ReadFieldDataRecord(b, fieldID, index, type, &n);
    if (!v) return 0;
    ZPHandle h = 0;
    if (ZPPtrToHandle(v, &h, n) != 0) return 0;
    return h;
}

const uint8_t* FieldDataBlockTrim(FieldDataBlock* b, uint32_t* size) {
    if (!b->handle) {
        if (size) *size = 0;
        return nullptr;
    }
    Unlock(b);
    if (ZPSetHandleSize64(b->handle, b->used) == 0) b->allocated = b->used;
    Lock(b);
    if (size) *size = b->used;
    return b->data;
}

ZPHandle GetFieldDataHandle(FieldDataBlock* b) {
    FieldDataBlockTrim(b, nullptr);
    return b->handle;
}

void FieldDataBlockAttach(FieldDataBlock* b, ZPHandle* h) {
    FieldDataBlockDispose(b);
    b->handle = *h;
    *h = 0;
    uint64_t size = b->handle ? ZPGetHandleSize64(b->handle) : 0;
    b->allocated = b->used = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(size);
    Lock(b);
    b->readPosition = 0;
    b->readError = 0;
}
