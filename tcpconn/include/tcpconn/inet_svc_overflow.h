// Connections that arrive while every handler task is busy. Without an overflow procedure the
// listener closes such a connection at once. A service that registers one takes the connection
// over instead: it may hold it and offer it to the queue again once a handler is free, or answer
// the client in its own protocol that it is busy, so that the client is not simply cut off.
#pragma once

#include <cstdint>

#include "tcpconn/inet_svc.h"

// Called on the listener task with a connection (now the procedure's) that found no free handler,
// and the listener it came from (for InetSvcOfferHeld).
typedef void (*InetSvcOverflowProc)(CTCPConn* conn, const tInetListener* listener);

// Registers (or, with null, removes) the overflow procedure of the listeners of a service tag.
void SetInetSvcOverflow(uint32_t tag, InetSvcOverflowProc proc);

// Offers a held connection to the session queue again: true when a handler was free and the
// session is queued (the connection now belongs to it); false when none is free or the listener is
// gone (the connection stays the caller's). Called on a task of the kernel.
bool InetSvcOfferHeld(const tInetListener* listener, CTCPConn* conn);

// The service tag of a listener (0 for none).
uint32_t InetSvcListenerTag(const tInetListener* listener);
