// The "XMPP" log module (level key "DBG_ICXMPP").
#pragma once

#include "zp/zp_log.h"
#include "zp/zp_types.h"

bool XMPPLogOn(int level);
void XMPPLog(int level, const char* format, ...) ZP_PRINTF(2, 3);
