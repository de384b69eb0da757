// The growable buffer of the MIME decoders (see mime/growbuf.h).
#include "mime/growbuf.h"

#include <cstring>

#include "charset/charset.h"

namespace {

// The capacity an append of length bytes needs in modes 1 and 2; the current capacity when the
// contents still fit.
uint64_t GrownCapacity(const tGrowBuf* b, uint64_t length) {
    uint64_t need = b->used + length;
    if (b->capacity >= need) return b->capacity;
    if (b->mode == 1) {
        uint64_t tenth = b->capacity * 11 / 10;
        uint64_t plus = b->capacity + length;
        return tenth > plus ? tenth : plus;
    }
    // Whole chunks, and at least a quarter of what the buffer holds: a body collected line by
    // line is moved a few dozen times, not once per chunk.
    uint64_t chunk = b->chunk > 0 ? uint64_t(b->chunk) : 4096;
    uint64_t step = (b->capacity / 4 + chunk - 1) / chunk * chunk;
    uint64_t cap = b->capacity + (step > chunk ? step : chunk);
    if (cap < need) cap += (need - cap + chunk - 1) / chunk * chunk;
    return cap;
}

}  // namespace

tGrowBuf* GrowBufInit(tGrowBuf* b, uint32_t mode, int32_t chunk) {
    b->handle = 0;
    b->data = nullptr;
    b->mode = mode;
    b->chunk = (mode == 2 && chunk == -1) ? 4096 : chunk;
    b->locked = 0;
    b->closed = 0;
    b->used = 0;
    b->capacity = 0;
    b->lastError = 0;
    return b;
}

int16_t GrowBufAlloc(tGrowBuf* b, uint64_t size) {
    if (b->closed) return kGrowBufClosed;
    if (!b->handle) {
        uint64_t first = 0;
        if (b->mode == 1) {
            first = size;
        } else if (b->mode == 2 && size) {
            uint64_t chunk = b->chunk > 0 ? uint64_t(b->chunk) : 4096;
            first = (size + chunk - 1) / chunk * chunk;
        }
        b->handle = ZPNewHandle64(first);
        if (b->handle) b->capacity = b->mode == 0 ? 0 : first;
        else b->lastError = kGrowBufNoMemory;
    }
    return b->lastError;
}

int16_t GrowBufAppend(tGrowBuf* b, const void* bytes, uint64_t length) {
    if (b->locked) return kGrowBufLocked;
    if (b->closed) return kGrowBufClosed;
    if (!b->handle) b->lastError = GrowBufAlloc(b, length);
    if (b->lastError) return b->lastError;
    uint64_t newCapacity = b->capacity;
    if (b->mode == 0) {
        b->lastError = int16_t(ZPAppendToHandle(bytes, b->handle, length));
    } else {
        newCapacity = GrownCapacity(b, length);
        if (newCapacity != b->capacity) b->lastError = int16_t(ZPSetHandleSize64(b->handle, newCapacity));
        if (!b->lastError && length) {
            auto* p = static_cast<char*>(ZPLockHandle(b->handle));
            if (!p) {
                b->lastError = kGrowBufNoLock;
            } else {
                memcpy(p + b->used, bytes, length);
                ZPUnlockHandle(b->handle);
            }
        }
    }
    if (!b->lastError) {
        b->used += length;
        if (b->mode != 0) b->capacity = newCapacity;
    }
    return b->lastError;
}

int16_t GrowBufAppendConverted(tGrowBuf* b, const void* text, uint64_t length, uint16_t srcCP, uint16_t dstCP,
                               void* work, uint64_t workSize) {
    if (b->closed) return kGrowBufClosed;
    if (srcCP == dstCP) return b->lastError = GrowBufAppend(b, text, length);
    const auto* src = static_cast<const uint8_t*>(text);
    while (b->lastError == 0 && length > 0) {
        uint16_t from = srcCP, to = dstCP;
        uint64_t written = workSize;
        uint64_t took = CharsetConvert(src, length, &from, work, &written, &to, kLineEndCR, kCSFlagReadBOM | kCSFlagComplete, kNormDefault);
        if (took == 0) {
            GrowBufAppend(b, src, length);
            break;
        }
        if (took > length) took = length;
        GrowBufAppend(b, work, written);
        src += took;
        length -= took;
    }
    return b->lastError;
}

char* GrowBufLock(tGrowBuf* b) {
    if (b->closed) {
        b->lastError = kGrowBufClosed;
        return nullptr;
    }
    b->lastError = 0;
    if (b->locked) return b->data;
    if (!b->handle) return nullptr;
    uint64_t cap = b->capacity;
    if (b->mode == 0) {
        const char nul = 0;
        if ((b->lastError = int16_t(ZPAppendToHandle(&nul, b->handle, 1)))) return nullptr;
    } else if (b->used == b->capacity) {
        cap = GrownCapacity(b, 1);
        if ((b->lastError = int16_t(ZPSetHandleSize64(b->handle, cap)))) return nullptr;
        b->capacity = cap;
    }
    auto* p = static_cast<char*>(ZPLockHandle(b->handle));
    if (!p) {
        if (b->mode == 0) ZPSetHandleSize64(b->handle, b->used);
        b->lastError = kGrowBufNoLock;
        return nullptr;
    }
    b->data = p;
    b->locked = 1;
    if (b->mode != 0) p[b->used] = 0;
    return p;
}

int16_t GrowBufUnlock(tGrowBuf* b) {
    if (b->closed) return kGrowBufClosed;
    b->lastError = 0;
    if (b->locked) {
        ZPUnlockHandle(b->handle);
        b->data = nullptr;
        b->locked = 0;
        if (b->mode == 0) b->lastError = int16_t(ZPSetHandleSize64(b->handle, ZPGetHandleSize64(b->handle) - 1));
    }
    return b->lastError;
}

void GrowBufReset(tGrowBuf* b) {
    if (b->locked) {
        // Unlocking a closed buffer is refused; the handle is released all the same.
        ZPUnlockHandle(b->handle);
        b->locked = 0;
    }
    if (b->handle) ZPDisposeHandle(b->handle);
    b->data = nullptr;
    b->capacity = 0;
    b->used = 0;
    b->lastError = 0;
}

void GrowBufFree(tGrowBuf* b) { GrowBufReset(b); }

void GrowBufClose(tGrowBuf* b) {
    GrowBufReset(b);
    b->closed = 1;
}

tGrowBuf* GrowBufTake(tGrowBuf* b, tGrowBuf* source) {
    if (b == source) return b;
    if (b->locked) {
        ZPUnlockHandle(b->handle);
        b->locked = 0;
        b->data = nullptr;
    }
    if (b->handle) ZPDisposeHandle(b->handle);
    *b = *source;
    source->handle = 0;
    source->data = nullptr;
    source->locked = 0;
    source->closed = 0;
    source->used = 0;
    source->capacity = 0;
    source->lastError = 0;
    return b;
}

ZPHandle GrowBufDetach(tGrowBuf* b) {
    if (b->closed) return 0;
    if (b->locked) GrowBufUnlock(b);
    ZPHandle h = b->handle;
    b->handle = 0;
    b->used = 0;
    b->capacity = 0;
    return h;
}
