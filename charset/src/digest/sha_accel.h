// SHA-1 and SHA-256 block functions on the processor's SHA instructions, when it has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace digest_accel {

// The SHA-256 round constants, shared by the portable and the hardware block functions.
extern const uint32_t kK256[64];

using Blocks32 = void (*)(uint32_t* state, const uint8_t* data, size_t blocks);

// The hardware block functions, or null when the processor lacks the instructions.
Blocks32 SHA1BlocksHW();
Blocks32 SHA256BlocksHW();

// The portable block functions (the reference the hardware ones are tested against).
void SHA1BlocksPortable(uint32_t* state, const uint8_t* data, size_t blocks);
void SHA256BlocksPortable(uint32_t* state, const uint8_t* data, size_t blocks);

}  // namespace digest_accel
