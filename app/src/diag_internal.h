// Inside the program layer: the log-line helper of the diagnostics, crash and stall code, and
// the seams its tests use.
#pragma once

#include "zp/zp_types.h"

// One log line of a module at a level, written only when the module's level reaches it.
void DiagLog(int module, int level, const char* format, ...) ZP_PRINTF(3, 4);

// Sets the process's nice value; 0 or the errno of the refusal. Tests replace it so that the
// test process keeps its own priority; null restores setpriority(2).
typedef int (*DiagNiceProc)(int nice);
void DiagSetNiceProc(DiagNiceProc proc);

// Back to the state at program start (levels saved as -1, no menu bar, no hooks, priority unset).
void DiagResetState();
