// The character-set layer's access to its resources ('CHUC', 'CHST', 'ZPcs'): one small place.
#pragma once

#include <cstdint>
#include <vector>

namespace cs {

// The data of resource (type, id) of the resource chain; false when there is none.
bool GetResourceData(uint32_t type, int16_t id, std::vector<uint8_t>* out);
// The ids of every resource of the type, in lookup order, each once.
std::vector<int16_t> ResourceIds(uint32_t type);

constexpr uint32_t FourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

}  // namespace cs
