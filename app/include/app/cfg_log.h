// The log callback of the configuration classes: a level and a printf format. Level 0 carries
// dump output and warnings, 1 errors, 2 recoverable errors, 3 to 6 growing detail.
#pragma once

#include "zp/zp_types.h"

typedef void (*tCfgLogProc)(int level, const char* format, ...) ZP_PRINTF(2, 3);

// The default callback: writes nothing.
void CfgNoLog(int level, const char* format, ...) ZP_PRINTF(2, 3);

// Status codes of the configuration tables.
enum : int {
    kCfgErrNoMemory = 1002,
    kCfgErrMissingArg = 1007,
    kCfgErrRefused = 1019,
    kCfgErrAlloc = 7000,
    kCfgErrBadKey = 7001,
};
