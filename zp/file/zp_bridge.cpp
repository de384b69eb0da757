// Calls of the file and resource layer into neighbouring parts of the runtime, gathered in one
// place so the layer's own files name only what they need.
#include "file/zp_bridge.h"

#include <cstdarg>
#include <cstdio>

#include "charset/charset.h"
#include "zp/zp_clock.h"
#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_mailaddr.h"
#include "zp/zp_settings.h"
#include "zp/zp_task.h"

namespace zpbridge {

void DebugPrintf(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ZPDebugPrintf("%s", text);
}

void LogHook(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZPLogHookV(level, format, args);
    va_end(args);
}

void ConsolePrintf(const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ZPPrintf("%s", text);
}

int FormatV(char* buffer, size_t size, const char* format, va_list args) {
    return ZPVSNPrintf(buffer, size, format, args);
}

bool ConvertText(const void* src, uint32_t len, uint16_t fromCP, void* dst, uint32_t* dstLen, uint16_t toCP) {
    uint16_t scp = fromCP, dcp = toCP;
    uint64_t room = *dstLen;
    CharsetConvert(src, len, &scp, dst, &room, &dcp, kLineEndNone, 3, NormalizationForm(0));
    *dstLen = uint32_t(room);
    return room > 0 || len == 0;
}

void UserLocaleName(char* out, uint32_t max) {
    GetUserLocaleName(out, max);
}

void InitCharsets() {
    ::InitCharsets();
}

int32_t ReadSettingInt(const char* section, const char* key, int32_t defaultValue) {
    return ZPReadSettingInt(section, key, defaultValue);
}

void ReadSettingString(const char* section, const char* key, const char* defaultValue, char* out, uint32_t max) {
    ZPReadSettingString(section, key, defaultValue, out, max);
}

bool InTask() {
    return bool(ZPTaskCurrent());
}

void Yield() {
    if (bool(ZPTaskCurrent())) ZPTaskYield();
}

uint32_t Ticks() { return uint32_t(ZPTickCount()); }

uint16_t ResourceCharset() {
    return GetResourceCharset();
}
uint64_t CurrentTask() {
    return ZPTaskCurrent().value;
}
uint32_t WaitAnyEvent() {
    return ZPTaskWaitEvents(0xFFFFFFFFu);
}
void WakeTask(uint64_t task, uint32_t value) {
    if (task) ZPTaskWake(ZPTaskID(task), value);
}
void LimitIO(int32_t limit) {
    if (bool(ZPTaskCurrent())) ZPTaskLimitIO(limit);
}
bool YieldIfSliceUsed(uint32_t micros) {
    return bool(ZPTaskCurrent()) && ZPTaskYieldIfSliceUsed(micros);
}
}  // namespace zpbridge
