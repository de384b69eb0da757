// Log core: the table of log modules with their levels and the three-step line protocol.
//
//   if (gLogModules[kLogHTTP].level >= 2) {
//       LogSetLevel(2);
//       LogPrefix(gLogModules[kLogHTTP].name, LogCurrentTask());
//       LogPrintf("request %s", url);
//   }
//
// The caller tests the module's level itself, so an unwanted line costs one comparison. The
// pending prefix and event level are per thread, and each finished line is written under one
// lock, so lines of several threads never mix.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>

#include "zp/zp_types.h"

struct LogModule {
    int32_t level;     // a line is written when level >= the line's level
    const char* name;
};

enum : int {
    kLogInetSvc = 0, kLogTaskList, kLogResolver, kLogInetCfg, kLogMGNmTrns, kLogIMRFCe, kLogIMRFCd,
    kLogIMMIMEIn, kLogInetCli, kLogPOP3, kLogIMAP4, kLogLDAP, kLogLDAPMsg, kLogHTTP, kLogHTTPScript,
    kLogGWSrvr, kLogSMTPCln, kLogSMTPMsg, kLogSMTPCon, kLogPOP3Cln, kLogPOP3Msg, kLogIMAP4Cln,
    kLogIMAP4Msg, kLogHTTPCln, kLogHTTPMsg, kLogRSSCln, kLogRSSMsg, kLogSSL, kLogFTP, kLogNotify,
    kLogXMPP, kLogMGPProxy,
    kLogModuleCount  // 32
};

extern LogModule gLogModules[kLogModuleCount];

// Longest log line (prefix and text) in characters.
constexpr int kLogLineMax = 2047;

// Task ids of LogPrefix: a ZPTaskTCB address, 0 for none or -1 for no task.
// (The kernel's ZPTaskID value; LogTaskID(ZPTaskCurrent().value) is the running task.)
typedef intptr_t LogTaskID;
constexpr LogTaskID kLogNoTask = -1;
// The running task, 0 off the kernel thread or when no task runs.
LogTaskID LogCurrentTask();
// The log's clock: local wall-clock seconds since 1904-01-01 of the Unix time t, clamped to
// 32 bits.
uint32_t LogLocalSecs1904(int64_t t);

// Sets the event level of the line being built: -1 -> 1 (error), 0 -> 2 (warning),
// 1 -> 3 (information), else 4. Returns its argument.
int LogSetLevel(int level);
// Client text made safe for a log line: control characters, DEL, backslash and the characters of
// `also` become \\xHH; past max bytes the text is cut and "..." marks the cut.
std::string LogEscapeText(std::string_view text, size_t max = 300, const char* also = "");
void LogPrefix(const char* moduleName, LogTaskID task);
// Builds the prefix LogPrefix would leave pending into buf (at most size - 1 characters), without
// touching the pending line; returns its length.
size_t LogBuildPrefix(char* buf, size_t size, const char* moduleName, LogTaskID task);
int LogPrintf(const char* format, ...) ZP_PRINTF(1, 2);
int LogVPrintf(const char* format, va_list args) ZP_PRINTF(1, 0);
int LogWriteLine(const char* extra, const char* format, va_list args) ZP_PRINTF(2, 0);

// Date and time text of a prefix for a time in seconds since 1904-01-01 (local time).
size_t LogFormatDate(uint32_t secs1904, char* buf, size_t size);
void LogSetDateFormat(const char* strftimeFormat);  // "LogDateFmt"; empty: locale short date and time

// One-call lines of a module with the running task as prefix; 0 when the module's level is below
// the line's level, else 1.
int LogIMMIMEIn(int level, const char* format, ...) ZP_PRINTF(2, 3);
int LogIMRFCe(int level, const char* format, ...) ZP_PRINTF(2, 3);
int LogInetCli(int level, const char* format, ...) ZP_PRINTF(2, 3);
int LogInetCfg(int level, const char* format, ...) ZP_PRINTF(2, 3);
int LogIMRFCd(int level, const char* format, ...) ZP_PRINTF(2, 3);

void LogHexDump(LogTaskID task, int level, const LogModule* module, const char* title, const void* data,
                size_t count);
void LogTextDump(LogTaskID task, int level, const LogModule* module, const char* title, const void* data,
                 size_t count);

// Sets the module levels from the "DBG_..." keys of section "Debug" of a local settings file
// (keys missing from the file leave 0). Returns false when the file cannot be read.
bool LogReadModuleLevels(const char* path);
// The key-value lookup used by LogReadModuleLevels: returns the value of key in section, or
// the default when it is absent.
typedef int (*LogSettingProc)(void* ctx, const char* section, const char* key, int dflt);
void LogApplyModuleLevels(LogSettingProc get, void* ctx);

// Event-log writer (syslog(3) here), filtered by the configured event-log level ("NTLogLevel").
// A text is appended to the pending event line of the thread; a null text ends the line and
// reports it when its event level is at most the configured level.
int WriteEventLog(int eventLevel, int eventId, const char* text);
int EventLogLineMax();
void SetEventLogLevel(int level);  // "NTLogLevel", 0 at start
// The writer reports nothing until an event source name (the syslog ident) is set.
void SetEventLogSource(const char* name);
int GetEventLogLevel();
// Test hook: receives each reported event line instead of syslog(3) when set.
typedef void (*EventLogSinkProc)(int eventLevel, int eventId, const char* line);
void SetEventLogSink(EventLogSinkProc sink);
