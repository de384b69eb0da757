// The diagnostic output channel of the runtime, and small diagnostic tools.
//
// Runtime messages go through ZPDebugPrintf. The program installs one output hook at
// start-up; without it, text goes to the console on the kernel thread and to the
// debugger output (standard error) on every other thread.
#pragma once

#include "zp/zp_types.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Called with (error code or 0, flags (0), format, arguments). Calls never overlap.
typedef void (*ZPDebugOutputHook)(int32_t code, int32_t flags, const char* format, va_list args);

// Installs the hook; null restores the default routing.
void ZPSetDebugOutputHook(ZPDebugOutputHook hook);
ZPDebugOutputHook ZPGetDebugOutputHook();

void ZPDebugVPrintfEx(int32_t code, int32_t flags, const char* format, va_list args) ZP_PRINTF(3, 0);
void ZPDebugPrintfEx(int32_t code, int32_t flags, const char* format, ...) ZP_PRINTF(3, 4);
// Code 0, flags 0; without a hook a newline follows on the console, so messages carry
// no trailing newline of their own.
void ZPDebugPrintf(const char* format, ...) ZP_PRINTF(1, 2);

// An output function takes one NUL-terminated text (tracebacks, dumps).
typedef void (*ZPOutputFunc)(const char* text);

enum : uint32_t {
    kZPDumpNoAlign = 1,   // do not align the start down to a multiple of 16
    kZPDumpNoChars = 2,   // leave out the character column
    kZPDumpToConsole = 4, // print each line with ZPPrintf
};

// Hex dump, 16 bytes a line: "    %08lX: " address, "%02X " per byte, character column.
// A line whose bytes cannot be read prints "* INVALID *" and ends the dump with false.
// Lines go to out, or to the diagnostic output when out is null.
bool ZPDumpMemory(const void* address, ptrdiff_t length, uint32_t flags, ZPOutputFunc out);
inline bool ZPDumpMemory(const void* address, ptrdiff_t length, ZPOutputFunc out) {
    return ZPDumpMemory(address, length, 0, out);
}
inline bool ZPDumpBytes(const void* data, ptrdiff_t length, uint32_t flags, ZPOutputFunc out) {
    return ZPDumpMemory(data, length, flags, out);
}
inline bool ZPDumpBytes(const void* data, ptrdiff_t length, ZPOutputFunc out) {
    return ZPDumpMemory(data, length, 0, out);
}

// Writes the system's text for an error code (an errno value here) on the diagnostic
// output: "Windows error %ld is \"%s\"" or "Windows error %ld is not recognized by the OS.".
void ZPDescribeWindowsError(long code, bool traceback);
// The system's text for an errno value, into buffer (cut to size - 1); false when the
// system has none.
bool ZPErrorText(long code, char* buffer, size_t size);

// Processor clock in MHz for kind 2 (or above 2 when known), 0 for kinds 0 and 1 or when
// unknown. Read once from /proc/cpuinfo; refresh reads again.
uint32_t ZPProcessorSpeed(int kind, bool refresh);
