// The POP3 session of one accepted connection (plain, STLS or implicit TLS): the login through
// CInetClient and the transaction commands over the user's mailbox on the core server.
#pragma once

#include <cstdint>

#include "tcpconn/inet_svc.h"
#include "zp/zp_types.h"

class CIMRFCe;

// Makes the encoder that writes each message RETR and TOP send; null when it cannot.
typedef CIMRFCe* (*POP3EncoderFactory)();

// The encoder factory the configuration hands to the module: the one place that picks the encoder.
CIMRFCe* NewPOP3Encoder();

// Module start hook: stores the factory that later sessions copy (null leaves RETR and TOP
// answering "-ERR"). 0.
ZPErr POP3ModuleInit(POP3EncoderFactory factory);
// Module stop hook: asks the pooled POP3 logins to disconnect; true once no session is live.
bool POP3ModuleShutdown();
int32_t POP3LiveSessions();
// Whether a session ending without QUIT keeps the messages marked by DELE ("SET_POP3ConformDELEtoRFC",
// non-zero by default): 0 deletes them at any end of the session.
void POP3SetConformDELE(int32_t value);

// The factory of the POP3 listeners.
CInetSvc* NewPOP3Session();

// Registers the answer that the POP3 listeners (plain and TLS) give a connection that finds every
// session handler busy, before it is closed.
void POP3RegisterBusyAnswer();
