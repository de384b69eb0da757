// The IMAP4 session of one accepted connection: the protocol of imap_protocol.h over the
// connection's command stream, logged in to the core server through CInetClient.
#pragma once

#include <cstdint>

#include "tcpconn/inet_svc.h"

// The factory of the IMAP4 listeners (plain and implicit-TLS).
CInetSvc* NewIMAP4Session();
// True when no IMAP4 session is live (asks the pooled logins of the service to disconnect).
bool IMAP4Shutdown();
int32_t IMAP4LiveSessions();

// Registers the answer that the IMAP4 listeners (plain and TLS) give a connection that finds every
// session handler busy, before it is closed.
void IMAP4RegisterBusyAnswer();
