// The one place where the digest code takes memory from the runtime.
#pragma once

#include <cstddef>

#include "zp/zp_mem.h"

namespace digest_rt {

inline void* NewPtr(size_t size) { return ZPNewPtr(size); }
inline void DisposePtr(void* p) { ZPDisposePtr(p); }

}  // namespace digest_rt
