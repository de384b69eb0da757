// Stands in for the runtime's one-shot gzip until it is part of the tree, so that the calendar
// form data readers can be tested; built only when zp/gzip.h is missing.
#if !__has_include("zp/gzip.h")
#include <zlib.h>

#include <cstddef>
#include <cstring>

char* GunzipBuffer(const void* data, size_t length, char* out, size_t size) {
    if (!data || !out || size == 0) return nullptr;
    out[0] = 0;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return nullptr;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = uInt(length);
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = uInt(size - 1);
    const int r = inflate(&z, Z_FINISH);
    const size_t n = size - 1 - z.avail_out;
    inflateEnd(&z);
    if (r != Z_STREAM_END || z.avail_out == 0) {
        out[0] = 0;
        return nullptr;
    }
    out[n] = 0;
    return out;
}

void* GzipCompressBuffer(const void* data, size_t length, void* out, size_t* size) {
    if (!data || !out || !size) return nullptr;
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = uInt(length);
    z.next_out = static_cast<Bytef*>(out);
    z.avail_out = uInt(*size);
    const int r = deflate(&z, Z_FINISH);
    const size_t n = *size - z.avail_out;
    deflateEnd(&z);
    if (r != Z_STREAM_END || z.avail_out == 0) {
        *size = 0;
        return nullptr;
    }
    *size = n;
    return out;
}
#endif
