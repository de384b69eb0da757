// The core-server half of an XMPP session. Logging in comes with the authentication exchange;
// until a login has been attempted the half has no core-server connection and no events.
#pragma once

#include "inetcli/inet_client.h"
#include "zp/zp_types.h"

class CICXMPP;

class XMPPServerSession : public CInetClient {
  public:
    explicit XMPPServerSession(CICXMPP* owner);
    ~XMPPServerSession() override;
    ZPErr Idle() override;
    // The core server's events turned into stanzas: 0 while the session may go on; 1010 once a
    // login was attempted and the session is not logged in.
    int CheckForAsyncRiveruz();

  private:
    CICXMPP* fOwner;
    bool fLoginAttempted = false;
};
