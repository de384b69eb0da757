// The file and resource layer's calls into neighbouring parts of the runtime (diagnostics,
// console, settings, character sets, tasks), gathered in one place.
#pragma once

#include "zp/zp_types.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zpbridge {

// Diagnostic channel (runtime messages).
void DebugPrintf(const char* format, ...) ZP_PRINTF(1, 2);
// Library log hook (traces of the resource-fork reader), with its level.
void LogHook(int level, const char* format, ...) ZP_PRINTF(2, 3);
// Console text.
void ConsolePrintf(const char* format, ...) ZP_PRINTF(1, 2);
// The runtime's formatter into a buffer.
int FormatV(char* buffer, size_t size, const char* format, va_list args) ZP_PRINTF(3, 0);

// Converts len bytes from fromCP to toCP into dst (capacity *dstLen; bytes written on return),
// copying unchanged when nothing converts the pair. False when nothing could be written.
bool ConvertText(const void* src, uint32_t len, uint16_t fromCP, void* dst, uint32_t* dstLen, uint16_t toCP);
// The user's locale name such as "en-US".
void UserLocaleName(char* out, uint32_t max);
// Sets up the character-set translators once the resource chain is complete.
void InitCharsets();

// Settings of "ZaruVevu.INI".
int32_t ReadSettingInt(const char* section, const char* key, int32_t defaultValue);
void ReadSettingString(const char* section, const char* key, const char* defaultValue, char* out,
                       uint32_t max);

// Task kernel: true when the caller runs inside a task that may yield.
bool InTask();
void Yield();
// Ticks (1/60 s) since start, for unique names.
uint32_t Ticks();

}  // namespace zpbridge

namespace zpbridge {
// Code page of the program's resource texts (1252 until the character sets say otherwise).
uint16_t ResourceCharset();
}  // namespace zpbridge

namespace zpbridge {
// Running task's id (0 outside a task), event waits and wakes, the I/O limiter.
uint64_t CurrentTask();
uint32_t WaitAnyEvent();
void WakeTask(uint64_t task, uint32_t value);
void LimitIO(int32_t limit);
bool YieldIfSliceUsed(uint32_t micros);
}  // namespace zpbridge
