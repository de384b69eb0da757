// The name maps' and the name translation's log lines, in the name-translation module's log.
#pragma once

#include "zp/zp_types.h"
#include "zp/zp_modlog.h"
#include "zp/zp_log.h"

#define NameLog ModuleLogOf<kLogMGNmTrns>
