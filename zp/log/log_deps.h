// The few calls the log layer makes into other parts of the runtime (task kernel, threads,
// formatter, character sets, clock), each in one small function.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "zp/zp_log.h"

// Task kernel.
LogTaskID LogDepCurrentTask();               // 0 off the kernel thread or when none runs
int64_t LogDepTaskNumber(LogTaskID task);    // 0 when unknown
bool LogDepIsKernelThread();                 // true before the kernel has started
bool LogDepTaskState(LogTaskID task, int* state);  // false (state 7) for an unknown task
void LogDepYield();
void LogDepYieldMicros(uint32_t micros, bool wake);
void LogDepYieldMillis(uint32_t millis, bool wake);

// Formatter: at most size characters and a NUL; returns the stored length.
size_t LogDepVFormat(char* buf, size_t size, const char* format, va_list args);

// Console text to UTF-8 in place (capacity bytes including the NUL).
void LogDepToUTF8(char* text, size_t capacity);
// Frees the character-set translators at the end of the run.
void LogDepReleaseCharsets();

// Clock: wall-clock seconds, and local time as seconds since 1904-01-01.
time_t LogDepNow();
uint32_t LogDepSecs1904(time_t t);
bool LogDepLocalTime(time_t t, struct tm* out);
time_t LogDepFromSecs1904(uint32_t secs, struct tm* out);
