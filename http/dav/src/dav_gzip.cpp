// Gzip helpers over zlib (window bits 31: the gzip wrapper). GunzipToString grows its buffer up
// to a bound so that a stored document is either read whole or reported too large, never cut.
#include "http/dav/dav_gzip.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "zp/zp_endian.h"

namespace {

constexpr int kGzipWindow = 31;

struct Inflater {
    z_stream z{};
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&z);
    }
};

}  // namespace

DAVInflate GunzipToString(const void* source, size_t sourceLength, size_t bound, std::string* out) {
    out->clear();
    if (!source || sourceLength > UINT32_MAX) return DAVInflate::kDamaged;
    Inflater f;
    if (inflateInit2(&f.z, kGzipWindow) != Z_OK) return DAVInflate::kDamaged;
    f.ready = true;
    f.z.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    f.z.avail_in = uInt(sourceLength);
    size_t room = bound < 4096 ? bound : 4096;
    for (;;) {
        size_t have = out->size();
        // One byte past the bound tells a content of exactly the bound from a larger one.
        size_t grow = room + 1;
        out->resize(have + grow);
        f.z.next_out = reinterpret_cast<Bytef*>(out->data() + have);
        f.z.avail_out = uInt(grow);
        int r = inflate(&f.z, Z_NO_FLUSH);
        out->resize(f.z.total_out);
        if (f.z.total_out > bound) {
            out->clear();
            return DAVInflate::kTooLarge;
        }
        if (r == Z_STREAM_END) return DAVInflate::kDone;
        if (r != Z_OK && r != Z_BUF_ERROR) break;
        // No progress and no input left: the stream ends early.
        if (r == Z_BUF_ERROR && f.z.avail_in == 0) break;
        room = bound - out->size() < room * 2 ? bound - out->size() : room * 2;
    }
    out->clear();
    return DAVInflate::kDamaged;
}

bool MakeCompressedRecord(const std::string& text, std::string* record) {
    std::string plain = text + '\0';
    size_t capacity = compressBound(uLong(plain.size())) + 64;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
    if (!buffer || !GzipCompressBuffer(plain.data(), plain.size(), buffer.get(), &capacity)) return false;
    record->resize(4);
    ZPPutBE32(reinterpret_cast<uint8_t*>(record->data()), uint32_t(capacity));
    record->append(buffer.get(), capacity);
    return true;
}

bool ReadCompressedRecord(const void* record, size_t length, size_t bound, std::string* text) {
    text->clear();
    if (!record || length < 4) return false;
    const uint8_t* p = static_cast<const uint8_t*>(record);
    uint32_t count = ZPGetBE32(p);
    if (count > length - 4) return false;
    if (GunzipToString(p + 4, count, bound, text) != DAVInflate::kDone) return false;
    // The stored text ends with its NUL.
    size_t end = text->find('\0');
    if (end != std::string::npos) text->resize(end);
    return true;
}
