// Put/take primitives, request field records, item headers and size fields.
#include "mgp/mgp_prims.h"
#include "zp/zp_endian.h"

#include <cmath>
#include <cstring>

#include "mgp/mgp_neighbours.h"

uint8_t* MGPPutShort(uint16_t value, uint8_t* pos) {
    std::memcpy(pos, &value, 2);
    return pos + 2;
}
uint8_t* MGPPutShort2(uint16_t value, uint8_t* pos) { return MGPPutShort(value, pos); }
const uint8_t* MGPGetShort(uint16_t* value, const uint8_t* pos) {
    std::memcpy(value, pos, 2);
    return pos + 2;
}
const uint8_t* MGPGetShort2(uint16_t* value, const uint8_t* pos) { return MGPGetShort(value, pos); }
uint8_t* MGPPutLong(uint32_t value, uint8_t* pos) {
    std::memcpy(pos, &value, 4);
    return pos + 4;
}
uint8_t* MGPPutLong2(uint32_t value, uint8_t* pos) { return MGPPutLong(value, pos); }
const uint8_t* MGPGetLong(uint32_t* value, const uint8_t* pos) {
    std::memcpy(value, pos, 4);
    return pos + 4;
}
const uint8_t* MGPGetLong2(uint32_t* value, const uint8_t* pos) { return MGPGetLong(value, pos); }
uint8_t* MGPPutBytes(const void* source, size_t n, uint8_t* pos) {
    if (n) std::memcpy(pos, source, n);
    return pos + n;
}
const uint8_t* MGPGetBytes(void* dest, size_t n, const uint8_t* pos) {
    if (n) std::memcpy(dest, pos, n);
    return pos + n;
}

uint8_t* MGPPackPString(const uint8_t* pstring, uint8_t* pos) {
    size_t n = size_t(pstring[0]) + 1;
    std::memmove(pos, pstring, n);
    MGPTextHookOut(pos);
    return pos + n;
}

const uint8_t* MGPCopyPString(uint8_t* slot, const uint8_t* pos) {
    size_t n = size_t(pos[0]) + 1;
    std::memmove(slot, pos, n);
    return pos + n;
}

const uint8_t* MGPUnpackPString(uint8_t* slot, const uint8_t* pos) {
    const uint8_t* next = MGPCopyPString(slot, pos);
    MGPTextHookIn(slot);
    return next;
}

const uint8_t* MGPUnpackPStringBounded(uint8_t* slot, size_t slotSize, const uint8_t* pos, const uint8_t* end) {
    if (pos >= end || slotSize == 0) return nullptr;
    size_t n = pos[0];
    if (size_t(end - pos) < n + 1) return nullptr;
    size_t keep = n < slotSize - 1 ? n : slotSize - 1;
    std::memmove(slot + 1, pos + 1, keep);
    slot[0] = uint8_t(keep);
    MGPTextHookIn(slot);
    return pos + 1 + n;
}

// ---------------------------------------------------------------------------------------------
// Field records

namespace {

// Writes the record head {id, length, type} when size bytes fit; false otherwise.
bool Head(uint8_t* request, int* offset, size_t size, uint16_t id, uint16_t length, uint16_t type) {
    if (*offset < 0 || size_t(*offset) + size > size_t(kOOQLimit)) return false;
    uint8_t* p = request + *offset;
    ZPPutBE16(p, id);
    ZPPutBE16(p + 2, length);
    ZPPutBE16(p + 4, type);
    return true;
}

}  // namespace

int PackOOQShort(uint8_t* request, int* offset, uint16_t id, uint16_t value) {
    if (!Head(request, offset, 8, id, 4, kOOQShort)) return -1;
    ZPPutBE16(request + *offset + 6, value);
    *offset += 8;
    return 0;
}

int PackOOQLong(uint8_t* request, int* offset, uint16_t id, uint32_t value) {
    if (!Head(request, offset, 10, id, 6, kOOQLong)) return -1;
    uint8_t* p = request + *offset + 6;
    ZPPutBE16(p, uint16_t(value >> 16));
    ZPPutBE16(p + 2, uint16_t(value));
    *offset += 10;
    return 0;
}

int PackOOQCountedString(uint8_t* request, int* offset, uint16_t id, const uint8_t* pstring) {
    size_t n = pstring[0];
    if (!Head(request, offset, 7 + n, id, uint16_t(n + 3), kOOQText)) return -1;
    MGPPackPString(pstring, request + *offset + 6);
    *offset += int(7 + n);
    return 0;
}

int PackOOQPString(uint8_t* request, int* offset, uint16_t id, const char* text) {
    size_t n = std::strlen(text);
    if (n > 255) return -1;
    uint8_t p[256];
    p[0] = uint8_t(n);
    std::memcpy(p + 1, text, n);
    return PackOOQCountedString(request, offset, id, p);
}

int PackOOQBytes(uint8_t* request, int* offset, uint16_t id, const void* data, size_t n) {
    if (n > size_t(kOOQLimit) || !Head(request, offset, 6 + n, id, uint16_t(n + 2), kOOQBytes)) return -1;
    if (n) std::memcpy(request + *offset + 6, data, n);
    *offset += int(6 + n);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Item headers

uint8_t* PackItemHeader(tMGPItemHeader* h, const uint8_t* name, const void* data, uint8_t* pos) {
    pos = MGPPutShort(h->flags, pos);
    uint16_t dataLength = h->dataLength;
    if (h->flags & kMGPItemLongForm) {
        h->value2 = __builtin_bswap32(h->value2);
        h->dataLength = __builtin_bswap16(h->dataLength);
        pos = MGPPutLong(h->value1, pos);
        pos = MGPPutLong(h->value2, pos);
        pos = MGPPutShort(h->dataLength, pos);
        pos = MGPPutShort(h->value3, pos);
    }
    pos = MGPPackPString(name ? name : h->name, pos);
    if ((h->flags & kMGPItemLongForm) && dataLength > 0 && data) pos = MGPPutBytes(data, dataLength, pos);
    return pos;
}

const uint8_t* UnpackItemHeaderData(tMGPItemHeader* h, const uint8_t* pos, const uint8_t* end, void* dest,
                                    size_t n) {
    h->flags = 0;
    h->value1 = h->value2 = 0;
    h->dataLength = h->value3 = 0;
    h->name[0] = 0;
    if (!pos || pos > end || end - pos < 2) return nullptr;
    pos = MGPGetShort(&h->flags, pos);
    uint16_t dataLength = 0;
    bool longForm = h->flags & kMGPItemLongForm;
    if (longForm) {
        if (end - pos < 12) return nullptr;
        uint32_t v2;
        uint16_t len;
        pos = MGPGetLong(&h->value1, pos);
        pos = MGPGetLong(&v2, pos);
        pos = MGPGetShort(&len, pos);
        pos = MGPGetShort(&h->value3, pos);
        h->value2 = __builtin_bswap32(v2);
        dataLength = __builtin_bswap16(len);
    }
    const uint8_t* next = MGPUnpackPStringBounded(h->name, sizeof h->name, pos, end);
    if (!next) return nullptr;
    if (longForm) {
        if (size_t(end - next) < dataLength) return nullptr;
        size_t copy = n < dataLength ? n : dataLength;
        if (dest && copy) std::memcpy(dest, next, copy);
        h->dataLength = uint16_t(dest ? copy : dataLength);
        next += dataLength;
    }
    return next;
}

const uint8_t* UnpackItemHeader(tMGPItemHeader* h, const uint8_t* pos, const uint8_t* end) {
    return UnpackItemHeaderData(h, pos, end, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Size fields

double ZPPowerInt(double x, int n) {
    bool invert = n < 0;
    unsigned long long e = invert ? 0ull - (unsigned long long)(long long)n : (unsigned long long)n;
    double result = 1.0, base = x;
    while (e) {
        if (e & 1) result *= base;
        base *= base;
        e >>= 1;
    }
    return invert ? 1.0 / result : result;
}

int64_t MGPSizeToBytes(int16_t s, int unit) {
    if (unit == 0) return s >= 0 ? int64_t(s) * 1024 : -int64_t(s) * 1048576;
    if (unit < 0 || unit > 5) return 0;
    double factor = ZPPowerInt(1024.0, unit + 1);
    // s * 1024^6 of a large s does not fit 64 bits; such sizes are clamped rather than wrapped.
    double bytes = double(s) * factor;
    if (bytes >= 9.2233720368547758e18) return INT64_MAX;
    if (bytes <= -9.2233720368547758e18) return INT64_MIN;
    return int64_t(s) * int64_t(factor);
}

int32_t MGPBytesToSize(uint64_t x, int* unit) {
    const uint64_t P60 = 1ull << 60, P50 = 1ull << 50, P40 = 1ull << 40, P30 = 1ull << 30, P20 = 1ull << 20;
    if (x >= 10 * P60) {
        *unit = 5;
        return int32_t(x / P60);
    }
    if (x >= 10 * P50) {
        *unit = 4;
        return int32_t(x / P50);
    }
    if (x >= 10 * P40) {
        *unit = 3;
        return int32_t(x / P40);
    }
    if (x >= 10 * P30) {
        *unit = 2;
        return int32_t(x / P30);
    }
    if (x >= (1ull << 31)) {
        *unit = 1;
        return int32_t(x / P20);
    }
    *unit = 0;
    if (x > 32767ull * 1024) return -int32_t((x + P20 - 1) / P20);
    return int32_t(x / 1024 + 1);
}

int32_t MGPAddToSize(int16_t s, int64_t delta, int* unit) {
    int64_t total = MGPSizeToBytes(s, *unit) + delta;
    if (total < 0) {
        *unit = 0;
        return 0;
    }
    return MGPBytesToSize(uint64_t(total), unit);
}
