// The few things the crash and traceback code needs from the rest of the runtime, each in one
// place: console and debugger output, settings, the running task, the crash folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_symbols.h"

namespace zpcrash {

// The runtime's diagnostic channel: one line (no trailing newline needed).
void DebugLine(const char* text);
// What a debugger would show; written to stderr only while a debugger is attached.
void DebuggerOutput(const char* text);
// The console (stdout). Signal-safe: a plain write(2).
void ConsoleWrite(const char* text);
// An integer from section "MGSetup" of the settings file.
int SettingInt(const char* key, int defaultValue);

// The running task, as the task kernel knows it.
uint64_t RunningTaskId();
const char* RunningTaskName();        // "<mainline>" with no task, "<thread>" off the kernel thread
bool InTaskStart(uint64_t codeAddress); // inside the routine where every task's stack begins
void PrintTaskContext(bool longForm, ZPOutputFn out);

// Bounds of the stack the calling code runs on (thread stack or the running task's own stack).
bool CurrentStackBounds(uint64_t* lo, uint64_t* hi);

} // namespace zpcrash
