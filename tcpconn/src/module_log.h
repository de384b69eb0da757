// One log line of a network module: handed to the module's test and console sink when one is
// set, and written on the module's log when its level asks for it.
#pragma once

#include <cstdarg>

typedef void (*ModuleLogSink)(int level, const char* line);
void ModuleLogV(int module, ModuleLogSink sink, int level, const char* format, va_list args) __attribute__((format(printf, 4, 0)));
