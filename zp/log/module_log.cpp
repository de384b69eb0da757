// The modules' log lines (zp_modlog.h); ModuleLogV is the log core's (log.cpp).
#include "zp/zp_modlog.h"

#include "zp/zp_log.h"

// The range test comes first, so an unknown module number answers false without touching the
// table.
bool ModuleLogOn(int module, int level) {
    return module >= 0 && module < kLogModuleCount && gLogModules[module].level >= level;
}

int ModuleLog(int module, int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // ModuleLogV does the range and level tests; written is 0 when the line was held back.
    int written = ModuleLogV(module, level, format, ap);
    va_end(ap);
    return written;
}

int ModuleLogFor(int module, int level, LogTaskID task, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // Takes the caller's task instead of looking up the current one.
    int written = ModuleLogForV(module, level, task, format, ap);
    va_end(ap);
    return written;
}
