// One log line of a network module handed to the module's test and console sink when one is set,
// then written as every module's line is (zp_modlog.h: the module's level decides the log file,
// the line's own level the event log).
#pragma once

#include <cstdarg>

typedef void (*ModuleLogSink)(int level, const char* line);
void ModuleLogToSink(int module, ModuleLogSink sink, int level, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));
