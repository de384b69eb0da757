// The one place where the MGP stack reaches the runtime's console and log output. The frame trace
// and the codec's complaints go to the console (which also writes the console log) until the
// runtime's ZPPrintf lands; switch ConsolePrintf to it then.
#pragma once

#include <cstdarg>

#include "zp/zp_console.h"
#include "zp/zp_types.h"

namespace mgp_rt {

inline void ConsoleVPrintf(const char* format, va_list args) ZP_PRINTF(1, 0);
inline void ConsoleVPrintf(const char* format, va_list args) { ZPConsoleWrite(format, args); }

inline void ConsolePrintf(const char* format, ...) ZP_PRINTF(1, 2);
inline void ConsolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ConsoleVPrintf(format, args);
    va_end(args);
}

}  // namespace mgp_rt
