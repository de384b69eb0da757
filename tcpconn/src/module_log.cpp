#include "module_log.h"

#include <cstdio>

#include "zp/zp_log.h"

void ModuleLogV(int module, ModuleLogSink sink, int level, const char* format, va_list args) {
    bool write = gLogModules[module].level >= level;
    if (!write && !sink) return;
    if (sink) {
        char line[kLogLineMax + 1];
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        sink(level, line);
    }
    if (write) {
        LogPrefix(gLogModules[module].name, LogCurrentTask());
        LogWriteLine(nullptr, format, args);
    }
}
