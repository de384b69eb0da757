// Log lines of the outbound side: "SMTPCln" for the queue client and overseer, "SMTPMsg" for the
// delivery objects; each carries the task id it is given (0: the running task).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

inline void SMTPOutLogV(int module, int level, uint64_t task, const char* format, va_list ap)
    __attribute__((format(printf, 4, 0)));
inline void SMTPOutLogV(int module, int level, uint64_t task, const char* format, va_list ap) {
    ModuleLogForV(module, level, task ? LogTaskID(task) : LogCurrentTask(), format, ap);
}

inline void SMTPMsgLog(int level, uint64_t task, const char* format, ...) __attribute__((format(printf, 3, 4)));
inline void SMTPMsgLog(int level, uint64_t task, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    SMTPOutLogV(kLogSMTPMsg, level, task, format, ap);
    va_end(ap);
}

inline void SMTPClnLog(int level, LogTaskID task, const char* format, ...) __attribute__((format(printf, 3, 4)));
inline void SMTPClnLog(int level, LogTaskID task, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ModuleLogForV(kLogSMTPCln, level, task, format, ap);
    va_end(ap);
}

// Whether a line of that level of the "SMTPMsg" log is written (so that its arguments need making).
inline bool SMTPMsgLogOn(int level) { return gLogModules[kLogSMTPMsg].level >= level; }
