#include "zp/zp_config.h"

#include <atomic>

namespace {
std::atomic<ZPConfigSource*> gSource{nullptr};
}  // namespace

void ZPSetConfigSource(ZPConfigSource* source) { gSource.store(source, std::memory_order_release); }

void GetCfgShort(void*, int16_t* value, int form, int field, int index) {
    ZPConfigSource* s = gSource.load(std::memory_order_acquire);
    if (s && value) s->GetShort(value, form, field, index);
}

void GetCfgString(void*, char* buf, size_t size, int form, int field, int index) {
    if (!buf || size == 0) return;
    ZPConfigSource* s = gSource.load(std::memory_order_acquire);
    if (s) s->GetString(buf, size, form, field, index);
}
