// Gzip (RFC 1952) compression of memory blocks, as the DAV side stores data on the core server:
// the dead properties of an item and the compressed property record of a calendar item (a 4-byte
// big-endian count, then that many bytes of a gzip stream whose inflated text ends with a NUL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The one-call forms over buffers of a given size are GzipCompressBuffer and GunzipBuffer of the
// runtime (zp/gzip.h); stored documents are inflated into a buffer that grows up to a bound.
#include "zp/gzip.h"

// What became of an inflation into a growing buffer.
enum class DAVInflate { kDone, kDamaged, kTooLarge };
// The default bound of inflated stored documents.
constexpr size_t kDAVInflateBound = 1024 * 1024;
// Inflates the first gzip member of source into *out, growing it as needed up to bound bytes:
// kTooLarge (out emptied) when the content is larger, never a cut text.
DAVInflate GunzipToString(const void* source, size_t sourceLength, size_t bound, std::string* out);

// The compressed property record: count, gzip stream of text + NUL. False when zlib fails.
bool MakeCompressedRecord(const std::string& text, std::string* record);
// The text of a compressed property record (up to bound bytes). False when the record is short,
// its count runs past its bytes, its stream is damaged or its content past the bound.
bool ReadCompressedRecord(const void* record, size_t length, size_t bound, std::string* text);
