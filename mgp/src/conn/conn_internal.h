// Helpers shared by the connection's sources: limits and the connection trace (record access goes
// through zp_endian.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "zp/zp_types.h"
#include "zp/zp_endian.h"

namespace mgp_conn {

// No field record is taken beyond this size, whatever the object's own limit says.
constexpr uint32_t kMaxFieldRecord = 16u * 1024 * 1024;
// Largest field body that fits a class-9 record behind its 10-byte head.
constexpr int32_t kUpdateInline = 1046;

// Lines at or below the trace level go to the console (level 1 by default).
void Trace(int level, const char* format, ...) ZP_PRINTF(2, 3);
extern int gTraceLevel;

// The process-wide error report with a plain text.
void ReportText(ZPErr code, int32_t context, const char* text);

}  // namespace mgp_conn

bool MGPRandomBytes(void* buffer, size_t length);
