// Helpers shared by the connection's sources: host-order record access, big-endian payload access
// and the connection trace.
#pragma once

#include <cstdint>
#include <cstring>

#include "zp/zp_types.h"

namespace mgp_conn {

// No field record is taken beyond this size, whatever the object's own limit says.
constexpr uint32_t kMaxFieldRecord = 16u * 1024 * 1024;
// Largest field body that fits a class-9 record behind its 10-byte head.
constexpr int32_t kUpdateInline = 1046;

inline int16_t Rd16(const uint8_t* r, int off) { int16_t x; memcpy(&x, r + off, 2); return x; }
inline void Wr16(uint8_t* r, int off, int16_t x) { memcpy(r + off, &x, 2); }
inline uint32_t Rd32(const uint8_t* r, int off) { uint32_t x; memcpy(&x, r + off, 4); return x; }
inline void Wr32(uint8_t* r, int off, uint32_t x) { memcpy(r + off, &x, 4); }
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void WrBe16(uint8_t* p, uint16_t x) { p[0] = static_cast<uint8_t>(x >> 8); p[1] = static_cast<uint8_t>(x); }
inline void WrBe32(uint8_t* p, uint32_t x) {
    p[0] = static_cast<uint8_t>(x >> 24); p[1] = static_cast<uint8_t>(x >> 16);
    p[2] = static_cast<uint8_t>(x >> 8); p[3] = static_cast<uint8_t>(x);
}

// Lines at or below the trace level go to the console (level 1 by default).
void Trace(int level, const char* format, ...) ZP_PRINTF(2, 3);
extern int gTraceLevel;

// The process-wide error report with a plain text.
void ReportText(ZPErr code, int32_t context, const char* text);

}  // namespace mgp_conn

bool MGPRandomBytes(void* buffer, size_t length);
