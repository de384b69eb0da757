/*
 * Formats a line for the sink from a copy of the arguments, since ModuleLogV still has to walk the
 * originals afterwards.
 */
#include "module_log.h"

#include <cstdio>

#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

void ModuleLogToSink(int module, ModuleLogSink sink, int level, const char* format, va_list args) {
    if (sink) {
        char line[kLogLineMax + 1];
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        sink(level, line);
    }
    ModuleLogV(module, level, format, args);
}
