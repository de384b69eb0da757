// What the crash and traceback code reads of the running task and its stack, and the two output
// channels that must keep working while a crash is reported (no locks, no allocation).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_symbols.h"

namespace zpcrash {

// What a debugger would show; written to stderr only while a debugger is attached.
void DebuggerOutput(const char* text);
// The console (stdout). Signal-safe: a plain write(2).
void ConsoleWrite(const char* text);

// The running task, as the task kernel knows it.
uint64_t RunningTaskId();
const char* RunningTaskName();        // "<mainline>" with no task, "<thread>" off the kernel thread
void PrintTaskContext(bool longForm, ZPOutputFn out);

// Bounds of the stack the calling code runs on (thread stack or the running task's own stack).
bool CurrentStackBounds(uint64_t* lo, uint64_t* hi);

// The settings the traceback and the variable dump read, read now: a crash must not read files or
// allocate (the crashed thread may hold the heap's lock).
void ReadTracebackSettings();
void ReadVarDumpSettings();

} // namespace zpcrash
