// Resource access of the character-set layer, through the program's resource chain.
#include "cs_resource.h"

#include "zp/zp_mem.h"
#include "zp/zp_resource.h"

#include <cstring>

namespace cs {

bool GetResourceData(uint32_t type, int16_t id, std::vector<uint8_t>* out) {
    ZPHandle h = GetResource(type, id);
    if (!h) return false;
    uint8_t state = 0;
    const void* p = ZPLockHandle(h, &state);
    bool ok = p != nullptr;
    if (ok) {
        uint32_t size = ZPGetHandleSize(h);
        out->assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
        ZPUnlockHandle(h, state);
    }
    ReleaseResource(&h);
    return ok;
}

namespace {
int CollectId(ZPFourCC, const unsigned char*, uint16_t, int16_t id, void* user) {
    // An id found in several sources counts once: GetResource answers with the first source's.
    auto* ids = static_cast<std::vector<int16_t>*>(user);
    for (int16_t x : *ids)
        if (x == id) return 0;
    ids->push_back(id);
    return 0;
}
}  // namespace

std::vector<int16_t> ResourceIds(uint32_t type) {
    std::vector<int16_t> ids;
    EnumResources(type, CollectId, &ids);
    return ids;
}

}  // namespace cs
