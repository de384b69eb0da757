// The one place where the digest code takes memory from the runtime. Until the runtime's pointer
// blocks are linked in, the C heap stands in; switch both calls to ZPNewPtr/ZPDisposePtr then.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace digest_rt {

inline void* NewPtr(size_t size) { return std::malloc(size); }
inline void DisposePtr(void* p) { std::free(p); }

}  // namespace digest_rt
