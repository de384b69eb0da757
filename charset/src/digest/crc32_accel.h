// CRC-32 on the processor's carry-less multiply, when it has one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc_accel {

// Advances the CRC-32 register (not inverted) over n bytes; n is at least 64 and a multiple of 16.
using CRC32Blocks = uint32_t (*)(uint32_t crc, const uint8_t* p, size_t n);

// The folding function, or null when the processor lacks PCLMULQDQ.
CRC32Blocks CRC32BlocksHW();

}  // namespace crc_accel
