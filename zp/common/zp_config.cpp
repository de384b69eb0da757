#include "zp/zp_config.h"

#include <atomic>

namespace {
std::atomic<ZPConfigSource*> gSource{nullptr};
}  // namespace

void ZPSetConfigSource(ZPConfigSource* source) { gSource.store(source, std::memory_order_release); }

ZPConfigSource* ZPGetConfigSource() { return gSource.load(std::memory_order_acquire); }

bool GetCfgShort(CCfgLoader* loader, int16_t* value, int form, int field, int index) {
    ZPConfigSource* s = gSource.load(std::memory_order_acquire);
    return s && value && s->GetShort(loader, value, form, field, index);
}

bool GetCfgString(CCfgLoader* loader, char* buf, size_t size, int form, int field, int index) {
    if (!buf) return false;
    ZPConfigSource* s = gSource.load(std::memory_order_acquire);
    return s && s->GetString(loader, buf, size, form, field, index);
}
