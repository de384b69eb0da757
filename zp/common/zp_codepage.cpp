// The character-set services the runtime calls, as the character-set layer registered them.
#include "zp/zp_codepage.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<const ZPCharsetServices*> gServices{nullptr};
}  // namespace

void ZPSetCharsetServices(const ZPCharsetServices* services) { gServices.store(services, std::memory_order_release); }

bool ZPConvertText(const void* src, uint32_t len, uint16_t fromCP, void* dst, uint32_t* dstLen, uint16_t toCP) {
    if (const ZPCharsetServices* s = gServices.load(std::memory_order_acquire))
        return s->convert(src, len, fromCP, dst, dstLen, toCP);
    uint32_t n = len < *dstLen ? len : *dstLen;
    if (n) memmove(dst, src, n);
    *dstLen = n;
    return n > 0 || len == 0;
}

void ZPInitCharsets() {
    if (const ZPCharsetServices* s = gServices.load(std::memory_order_acquire)) s->init();
}

void ZPReleaseCharsets() {
    if (const ZPCharsetServices* s = gServices.load(std::memory_order_acquire)) s->release();
}

uint16_t ZPResourceCharset() {
    if (const ZPCharsetServices* s = gServices.load(std::memory_order_acquire)) return s->resourceCharset();
    return kCPWindowsLatin1;
}
