// The IMAP account session of the IMAP collector: the IMAP dialogue (imap4_dialogue.h) over a
// connection of its own, each fetched message filed through the account sessions' common steps
// (collector_msg.h). The account's host text may name the folder after a "/" ("host/Archive");
// without one the session collects INBOX.
#pragma once

#include "clients/collector_msg.h"
#include "clients/imap4_dialogue.h"

class CIMAP4Msg final : public CCollectorMsg {
  public:
    // conn: the gateway link's connection; the account is copied.
    CIMAP4Msg(CMGConnObject* conn, CollectorDecoderFactory factory, const ImportAccount& account);

    void Run(ZPTaskID task) override;
};

// The host and the folder an IMAP account's host text names.
void SplitIMAPHost(const char* hostText, std::string* host, std::string* mailbox);

// The work service's factory: the next IMAP request becomes a session on the gateway link (null
// when there is none, no link or no memory).
CInetSvc* NewIMAP4Msg();
