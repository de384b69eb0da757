// One-shot gzip (RFC 1952) over zlib for small in-memory texts such as the calendar form data.
#pragma once

#include <cstddef>

// Inflates one gzip member from data into out, writing at most size - 1 bytes, and ends the
// output with a NUL byte. Returns out, or null when the data is not a whole, intact gzip member
// (cut, corrupt, checksum or length trailer wrong), when the output fills all size - 1 bytes of
// room, or when an argument is null or size is 0. On failure out holds an empty string when
// size is at least 1.
char* GunzipBuffer(const void* data, size_t length, char* out, size_t size);

// Deflates data into out as one gzip member (default level, memory level 9). *size is the room
// on entry and the compressed length on success. Returns out, or null when an argument is null,
// when the whole input does not fit with room to spare, or when zlib fails; *size is then left
// as it was.
void* GzipCompressBuffer(const void* data, size_t length, void* out, size_t* size);

// GzipCompressBuffer for many texts in a row: the deflate stream is set up on first use and reset
// between texts, which spares zlib's set-up (some 400 KB of state) per text.
class GzipCompressor {
public:
    GzipCompressor() = default;
    ~GzipCompressor();
    // A copy sets up a stream of its own (nothing of a stream outlives its text); a move takes
    // the stream over.
    GzipCompressor(const GzipCompressor&) {}
    GzipCompressor& operator=(const GzipCompressor&) { return *this; }
    GzipCompressor(GzipCompressor&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
    GzipCompressor& operator=(GzipCompressor&& other) noexcept;

    // As GzipCompressBuffer.
    void* Compress(const void* data, size_t length, void* out, size_t* size);

private:
    void Release();
    struct State;
    State* state_ = nullptr;
};
