#include "zp/zp_config.h"

#include <atomic>

namespace {
std::atomic<ZPConfigSource*> gSource{nullptr};
}  // namespace

void ZPSetConfigSource(ZPConfigSource* source) { gSource.store(source, std::memory_order_release); }

ZPConfigSource* ZPGetConfigSource() { return gSource.load(std::memory_order_acquire); }

bool GetCfgShort(CCfgLoader* loader, int16_t* value, int16_t form, int16_t fieldID, int32_t index) {
    ZPConfigSource* s = gSource.load(std::memory_order_acquire);
    return s && value && s->GetShort(loader, value, form, fieldID, index);
}

bool GetCfgString(CCfgLoader* loader, char* buf, size_t size, int16_t form, int16_t fieldID, int32_t index) {
    if (!buf) return false;
    ZPConfigSource* s = gSource.load(std::memory_order_acquire);
    return s && s->GetString(loader, buf, size, form, fieldID, index);
}
