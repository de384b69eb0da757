// Shared between the dispatcher and the queued thread work.
#pragma once

#include "zp/zp_task.h"

bool InetSvcRunningFlag();
ZPTaskID InetSvcListenerTask();
// Ends the listener task's idle wait; callable from any thread.
void InetSvcKickListener();
