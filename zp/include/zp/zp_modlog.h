// The one log function of every module: a line of the module's log (an entry of gLogModules),
// written with the module's name and the running task as its prefix when the module's level is at
// least the line's level (as the log core's one-call module functions write theirs). The line
// reaches the event log by its event level, set from its own level as LogSetLevel does (-1 error,
// 0 warning, 1 information, 2 and more detail), when the configured event-log level ("NTLogLevel")
// takes that level; with the default event-log level 0 no module line goes there. A module's
// own log function is ModuleLogOf<its module>, which a session also hands to CInetClient:
//     #define POP3Log ModuleLogOf<kLogPOP3>        (in a header)
//     constexpr auto& SessionLog = ModuleLogOf<kLogFTP>;   (in a source file)
#pragma once

#include <cstdarg>

#include "zp/zp_log.h"
#include "zp/zp_types.h"

// 1 when the line was written, 0 when the module's level is below the line's.
int ModuleLogV(int module, int level, const char* format, va_list args) ZP_PRINTF(3, 0);
int ModuleLog(int module, int level, const char* format, ...) ZP_PRINTF(3, 4);
// The same line with the given task in its prefix instead of the running one (a line about a
// session written by the task that serves its core-server link, say; kLogNoTask for none).
int ModuleLogForV(int module, int level, LogTaskID task, const char* format, va_list args) ZP_PRINTF(4, 0);
int ModuleLogFor(int module, int level, LogTaskID task, const char* format, ...) ZP_PRINTF(4, 5);
// Whether a line of the level would be written.
bool ModuleLogOn(int module, int level);

template <int Module>
ZP_PRINTF(2, 3) void ModuleLogOf(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ModuleLogV(Module, level, format, ap);
    va_end(ap);
}
