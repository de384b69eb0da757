// The name maps' and the name translation's log lines, in the name-translation module's log.
#pragma once

#include "zp/zp_types.h"

void NameLog(int level, const char* format, ...) ZP_PRINTF(2, 3);
