// Mail address cleaning and the library log hook.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "zp/zp_types.h"

// Isolates the bare mailbox (local part "@" domain) of one RFC 822 address as a user or a remote
// server wrote it (display name, angle brackets, comments, source route, quoted local part,
// domain literal). The output is emptied first and holds what was copied even on failure; name
// (when not null and nameSize > 0) receives the display name unless out == address (cleaned in
// place). True when a valid mailbox was isolated and fits.
bool ZPCleanAddress(const char* address, char* out, size_t outSize, char* name, size_t nameSize);

// The library log hook: every diagnostic of the runtime's library routines goes through it.
// The default prints the line on the console when the library debug level (3 at start) is at
// least the message's level and returns 1; otherwise it returns 0. A null format prints nothing.
typedef int (*ZPLogHookProc)(int level, const char* format, va_list args);

int ZPLogHook(int level, const char* format, ...) ZP_PRINTF(2, 3);
int ZPLogHookV(int level, const char* format, va_list args);

// Replaces the hook (null restores the default); returns the previous one.
ZPLogHookProc ZPSetLogHook(ZPLogHookProc hook);
int ZPDefaultLogHook(int level, const char* format, va_list args);

void ZPSetLibraryDebugLevel(int level);
int ZPGetLibraryDebugLevel();
