/*
 * Unpacks and packs gzip data in memory, each in a single zlib call that must reach the end of the
 * stream, so partial output is never returned as a result. Unpacking produces NUL-terminated text.
 * Packing keeps its deflate state in a GzipCompressor, which creates it on first use and resets it
 * for later buffers; the one-shot function creates and frees such an object on each call.
 */
#include "zp/gzip.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

char* GunzipBuffer(const void* data, size_t length, char* out, size_t size) {
    if (out == nullptr || size == 0) return nullptr;
    out[0] = '\0';
    // zlib counts in 32-bit units; nothing this routine serves comes near that.
    if (data == nullptr || length == 0 || length > UINT_MAX || size - 1 > UINT_MAX) return nullptr;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return nullptr;  // gzip wrapper only
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = static_cast<uInt>(size - 1);
    int rc = inflate(&zs, Z_FINISH);
    // One byte is reserved for the NUL and one must stay unused: with size 10, avail_out starts at
    // 9 and the longest accepted text has 8 bytes.
    size_t produced = zs.total_out;
    bool full = zs.avail_out == 0;
    inflateEnd(&zs);
    // Output that fills every byte of room counts as too long: the text may have been cut.
    if (rc != Z_STREAM_END || full) {
        out[0] = '\0';
        return nullptr;
    }
    out[produced] = '\0';
    return out;
}

// zlib's internal state points back to its z_stream, so the struct must stay at one address;
// moving a compressor hands over only the pointer.
struct GzipCompressor::State {
    z_stream zs;
};

GzipCompressor::~GzipCompressor() { Release(); }

void GzipCompressor::Release() {
    if (state_) {
        deflateEnd(&state_->zs);
        delete state_;
        state_ = nullptr;
    }
}

GzipCompressor& GzipCompressor::operator=(GzipCompressor&& other) noexcept {
    // Without this test a self-move would free the state it is about to take.
    if (this != &other) {
        Release();
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

void* GzipCompressor::Compress(const void* data, size_t length, void* out, size_t* size) {
    if (size == nullptr) return nullptr;
    // *size is the room until the text is packed: a failure leaves it as the caller gave it.
    size_t room = *size;
    if (out == nullptr || (data == nullptr && length != 0) || room == 0 || length > UINT_MAX || room > UINT_MAX)
        return nullptr;
    if (state_ == nullptr) {
        State* s = new (std::nothrow) State;
        if (s == nullptr) return nullptr;
        std::memset(&s->zs, 0, sizeof s->zs);
        if (deflateInit2(&s->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            delete s;
            return nullptr;
        }
        // Stored only after initialization succeeds, so Release never ends a stream that was not
        // set up.
        state_ = s;
    } else if (deflateReset(&state_->zs) != Z_OK) {
        return nullptr;
    }
    z_stream& zs = state_->zs;
    static const Bytef kNone = 0;
    zs.next_in = length ? static_cast<Bytef*>(const_cast<void*>(data)) : const_cast<Bytef*>(&kNone);
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = static_cast<Bytef*>(out);
    zs.avail_out = static_cast<uInt>(room);
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = zs.total_out;
    bool roomLeft = zs.avail_out > 0;
    // At least one byte of room must remain: with room 100, 99 packed bytes pass and 100 fail. The
    // state is kept after a failure and reset by the next call.
    if (rc != Z_STREAM_END || zs.avail_in != 0 || !roomLeft) return nullptr;
    *size = produced;
    return out;
}

void* GzipCompressBuffer(const void* data, size_t length, void* out, size_t* size) {
    GzipCompressor one;
    return one.Compress(data, length, out, size);
}
