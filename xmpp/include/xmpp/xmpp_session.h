// The XMPP listener's session: one CICXMPP per accepted connection (port 5222 plain, 5223 TLS
// from the first byte), run by a handler task of the service dispatcher. Its loop reads what the
// client sent, lets the client half handle one queued stanza and the core-server half its events,
// and sleeps on both connections while neither has anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tcpconn/inet_svc.h"
#include "zp/zp_task.h"
#include "zp/zp_types.h"

class XMPPClientSession;
class XMPPServerSession;
class XMPPTCPTransport;

class CICXMPP : public CInetSvc {
  public:
    CICXMPP();
    ~CICXMPP() override;
    void Run(ZPTaskID task) override;
    // Run's work: 0 after the session ended, 1002 when a half cannot be made.
    int RunSession(ZPTaskID task);
    // Hands one piece read from the client to the client half and tears the session down when the
    // piece closes the stream (or a stream error went out): the client half's result.
    int ProcessBuffer(const char* text, size_t length);

    XMPPClientSession* ClientSession() const { return fClient.get(); }

  private:
    int Loop();
    void TearDown(bool graceful);

    std::unique_ptr<XMPPTCPTransport> fTransport;
    std::unique_ptr<XMPPClientSession> fClient;
    std::unique_ptr<XMPPServerSession> fServer;
    ZPTaskID fTask{};
    int fResult = 0;
};

// The listeners' factory: a session with no connection yet, null when memory is short.
CInetSvc* NewCICXMPP();
// Module start hook (after the listeners are set up): 0.
int StartXMPP();
// Module stop hook: asks the pooled core-server connections of the XMPP service to disconnect;
// true once no session runs.
bool StopXMPP();
int32_t XMPPRunningSessions();
