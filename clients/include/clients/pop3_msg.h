// The POP3 account session of the POP3 collector: the POP3 dialogue (pop3_dialogue.h) over a
// connection of its own, each retrieved message filed through the account sessions' common steps
// (collector_msg.h). A message is deleted on the POP3 server only once the core server has
// confirmed it, or when a mail rule refused it; a message that could not be completed, or that the
// core server closed without confirming it, stays there for a later run.
#pragma once

#include "clients/collector_msg.h"
#include "clients/pop3_dialogue.h"

class CPOP3Msg final : public CCollectorMsg {
  public:
    // conn: the gateway link's connection; the account is copied.
    CPOP3Msg(CMGConnObject* conn, CollectorDecoderFactory factory, const ImportAccount& account);

    void Run(ZPTaskID task) override;
};

// The work service's factory: the next POP3 request becomes a session on the gateway link (null
// when there is none, no link or no memory).
CInetSvc* NewPOP3Msg();
