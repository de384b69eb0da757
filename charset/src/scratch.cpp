// Scratch buffers, wide strings and the user's locale name.
#include "charset/charset.h"
#include "charset/engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

ScratchBuf* ScratchBufInit(ScratchBuf* buf, uint64_t size, uint64_t slack) {
    if (!buf) return buf;
    buf->data = nullptr;
    buf->capacity = 0;
    buf->slack = slack;
    if (size) ScratchBufReserve(buf, size);
    return buf;
}

void* ScratchBufReserve(ScratchBuf* buf, uint64_t size) {
    if (!buf) return nullptr;
    if (buf->data && buf->capacity >= size) return buf->data;
    free(buf->data);  // contents are not kept
    buf->data = nullptr;
    buf->capacity = 0;
    uint64_t want = size + buf->slack;
    if (want < size) return nullptr;
    buf->data = malloc(want ? want : 1);
    if (!buf->data) return nullptr;
    buf->capacity = want;
    return buf->data;
}

void ScratchBufFree(ScratchBuf* buf) {
    if (!buf) return;
    free(buf->data);
    buf->data = nullptr;
    buf->capacity = 0;
}

namespace {

// One shared scratch buffer per thread: callers on different threads never share a block.
struct SharedScratch {
    ScratchBuf buf;
    SharedScratch() { ScratchBufInit(&buf, 256, 20); }
    ~SharedScratch() { ScratchBufFree(&buf); }
};

}  // namespace

void* GetSharedScratchBuf(uint64_t size) {
    thread_local SharedScratch shared;
    if (size == 0) {
        ScratchBufFree(&shared.buf);
        return nullptr;
    }
    return ScratchBufReserve(&shared.buf, size);
}

void UTF16ToUTF8(const uint16_t* wide, char* out, uint32_t outSize) {
    if (!out || outSize == 0) return;
    memset(out, 0, outSize);
    if (!wide) return;
    uint16_t srcCP = kCPUTF16LE;
    uint64_t srcLen = kCSNulTerminated;
    // Host-order units: on this platform that is little-endian.
    uint64_t w = ConvertUnicodeForms(wide, &srcLen, &srcCP, out, outSize, kCPUTF8, kNormNone, kCSFlagComplete,
                                     kLineEndNone);
    // The whole text and its terminator must fit, else the result is the empty string.
    uint64_t units = 0;
    while (wide[units]) ++units;
    if (w == 0 || srcLen != units * 2 || out[w - 1] != 0) memset(out, 0, outSize);
}

uint32_t UTF8ToUTF16(const char* text, uint16_t* out, uint32_t outSize) {
    if (!out) return 0;
    memset(out, 0, outSize);
    return CharsetConvertString(text, kCPUTF8, reinterpret_cast<char*>(out), outSize, kCPUTF16LE, kLineEndTarget);
}

