// The "XMPP" log module (level key "DBG_ICXMPP").
#pragma once

#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_types.h"

bool XMPPLogOn(int level);
#define XMPPLog ModuleLogOf<kLogXMPP>
