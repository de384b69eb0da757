// Helpers shared by the object proxy's sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "inetcli/inet_object.h"

namespace inetcli {

inline int16_t Rd16(const uint8_t* r, int off) { int16_t x; memcpy(&x, r + off, 2); return x; }
inline void Wr16(uint8_t* r, int off, int16_t x) { memcpy(r + off, &x, 2); }
inline uint32_t Rd32(const uint8_t* r, int off) { uint32_t x; memcpy(&x, r + off, 4); return x; }
inline uint64_t Get64(const uint8_t* p) { uint64_t x; memcpy(&x, p, 8); return x; }
inline void Put64(uint8_t* p, uint64_t x) { memcpy(p, &x, 8); }
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void PutBe16(uint8_t* p, uint16_t x) { p[0] = uint8_t(x >> 8); p[1] = uint8_t(x); }
inline void PutBe32(uint8_t* p, uint32_t x) { PutBe16(p, uint16_t(x >> 16)); PutBe16(p + 2, uint16_t(x)); }

StreamDownloadFactory CurrentStreamFactory();
// Seconds of the server's clock (the local clock here).
uint32_t ServerClock();

}  // namespace inetcli
