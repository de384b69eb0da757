// Calls of the file and resource layer into neighbouring parts of the runtime. Each neighbour is
// used as soon as its header is part of the tree; until then a plain stand-in keeps the layer
// working on its own.
#include "file/zp_bridge.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if __has_include("zp/zp_debug.h")
#include "zp/zp_debug.h"
#define ZR_HAVE_DEBUG 1
#endif
#if __has_include("zp/zp_format.h")
#include "zp/zp_format.h"
#define ZR_HAVE_FORMAT 1
#endif
#if __has_include("zp/zp_mailaddr.h")
#include "zp/zp_mailaddr.h"
#define ZR_HAVE_LOGHOOK 1
#endif
#if __has_include("zp/zp_settings.h")
#include "zp/zp_settings.h"
#define ZR_HAVE_SETTINGS 1
#endif
#if __has_include("zp/zp_task.h")
#include "zp/zp_task.h"
#define ZR_HAVE_TASK 1
#endif
#if __has_include("zp/zp_clock.h")
#include "zp/zp_clock.h"
#define ZR_HAVE_CLOCK 1
#endif
#if __has_include("charset/charset.h")
#include "charset/charset.h"
#define ZR_HAVE_CHARSET 1
#endif

namespace zpbridge {

void DebugPrintf(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
#ifdef ZR_HAVE_DEBUG
    ZPDebugPrintf("%s", text);
#else
    fprintf(stderr, "%s", text);
#endif
}

void LogHook(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
#ifdef ZR_HAVE_LOGHOOK
    ZPLogHookV(level, format, args);
#else
    (void)level;
    (void)format;
#endif
    va_end(args);
}

void ConsolePrintf(const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
#ifdef ZR_HAVE_FORMAT
    ZPPrintf("%s", text);
#else
    fputs(text, stdout);
    fflush(stdout);
#endif
}

int FormatV(char* buffer, size_t size, const char* format, va_list args) {
#ifdef ZR_HAVE_FORMAT
    return ZPVSNPrintf(buffer, size, format, args);
#else
    return vsnprintf(buffer, size, format, args);
#endif
}

bool ConvertText(const void* src, uint32_t len, uint16_t fromCP, void* dst, uint32_t* dstLen, uint16_t toCP) {
#ifdef ZR_HAVE_CHARSET
    uint16_t scp = fromCP, dcp = toCP;
    uint64_t room = *dstLen;
    CharsetConvert(src, len, &scp, dst, &room, &dcp, kLineEndNone, 3, NormalizationForm(0));
    *dstLen = uint32_t(room);
    return room > 0 || len == 0;
#else
    // Without the translators the bytes pass unchanged, cut to the room.
    uint32_t n = len < *dstLen ? len : *dstLen;
    memcpy(dst, src, n);
    *dstLen = n;
    return true;
#endif
}

void UserLocaleName(char* out, uint32_t max) {
#ifdef ZR_HAVE_CHARSET
    GetUserLocaleName(out, max);
#else
    // From LC_ALL / LANG: "de_DE.UTF-8" gives "de-DE".
    const char* lang = getenv("LC_ALL");
    if (!lang || !*lang) lang = getenv("LANG");
    if (!lang || !*lang || !strcmp(lang, "C") || !strcmp(lang, "POSIX")) lang = "en_US";
    uint32_t n = 0;
    for (; lang[n] && lang[n] != '.' && lang[n] != '@' && n + 1 < max; n++) out[n] = lang[n] == '_' ? '-' : lang[n];
    if (max) out[n < max ? n : max - 1] = 0;
#endif
}

void InitCharsets() {
#ifdef ZR_HAVE_CHARSET
    ::InitCharsets();
#endif
}

int32_t ReadSettingInt(const char* section, const char* key, int32_t defaultValue) {
#ifdef ZR_HAVE_SETTINGS
    return ZPReadSettingInt(section, key, defaultValue);
#else
    (void)section;
    (void)key;
    return defaultValue;
#endif
}

void ReadSettingString(const char* section, const char* key, const char* defaultValue, char* out, uint32_t max) {
#ifdef ZR_HAVE_SETTINGS
    ZPReadSettingString(section, key, defaultValue, out, max);
#else
    (void)section;
    (void)key;
    if (!max) return;
    snprintf(out, max, "%s", defaultValue ? defaultValue : "");
#endif
}

bool InTask() {
#ifdef ZR_HAVE_TASK
    return bool(ZPTaskCurrent());
#else
    return false;
#endif
}

void Yield() {
#ifdef ZR_HAVE_TASK
    if (bool(ZPTaskCurrent())) ZPTaskYield();
#endif
}

uint32_t Ticks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t((uint64_t(ts.tv_sec) * 60) + uint64_t(ts.tv_nsec) / 16666667);
}

}  // namespace zpbridge

namespace zpbridge {
uint16_t ResourceCharset() {
#ifdef ZR_HAVE_CHARSET
    return GetResourceCharset();
#else
    return 1252;
#endif
}
}  // namespace zpbridge

namespace zpbridge {
uint64_t CurrentTask() {
#ifdef ZR_HAVE_TASK
    return ZPTaskCurrent().value;
#else
    return 0;
#endif
}
uint32_t WaitAnyEvent() {
#ifdef ZR_HAVE_TASK
    return ZPTaskWaitEvents(0xFFFFFFFFu);
#else
    return 0;
#endif
}
void WakeTask(uint64_t task, uint32_t value) {
#ifdef ZR_HAVE_TASK
    if (task) ZPTaskWake(ZPTaskID(task), value);
#else
    (void)task;
    (void)value;
#endif
}
void LimitIO(int32_t limit) {
#ifdef ZR_HAVE_TASK
    if (bool(ZPTaskCurrent())) ZPTaskLimitIO(limit);
#else
    (void)limit;
#endif
}
bool YieldIfSliceUsed(uint32_t micros) {
#ifdef ZR_HAVE_TASK
    return bool(ZPTaskCurrent()) && ZPTaskYieldIfSliceUsed(micros);
#else
    (void)micros;
    return false;
#endif
}
}  // namespace zpbridge
