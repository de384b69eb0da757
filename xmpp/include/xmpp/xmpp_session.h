// The XMPP listener's session: one CICXMPP per accepted connection (port 5222 plain, 5223 TLS
// from the first byte), run by a handler task of the service dispatcher. Its loop reads what the
// client sent, lets the client half handle one queued stanza and the core-server half its events,
// and sleeps on both connections while neither has anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "svc/login_guard.h"
#include "svc/service.h"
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
    // The client's address as text ("" before Run).
    const char* ClientAddress() const { return fClientAddress; }
    // A login's outcome (status 0: logged in), as every protocol's logins go: logged with the
    // client's address, a refused user's guess counted against the address (the strike table
    // blocks it at its limit, as for the other protocols), and a success clears the address's
    // strikes and ends the time limit before login.
    void LoginEnded(std::string_view user, int status);

  private:
    int Loop();
    void TearDown(bool graceful);

    std::unique_ptr<XMPPTCPTransport> fTransport;
    std::unique_ptr<XMPPClientSession> fClient;
    std::unique_ptr<XMPPServerSession> fServer;
    ZPTaskID fTask{};
    int fResult = 0;
    char fClientAddress[48] = {};
    CLoginTally fTally{"XMPP", ""};
    // From the start of the session until a login: a stream that has not logged in by then ends.
    CLoginClock fLoginClock;
    int16_t fStrikeSetting = 50;
};

// The listeners' factory: a session with no connection yet, null when memory is short.
CInetSvc* NewCICXMPP();
// The listener's TLS settings, handed over each time the configuration is applied: a session
// that starts TLS on the plain port takes the certificate and protocol switches of the TLS side.
void SetXMPPListenerTLS(const ServiceListenerTLS& tls);
// Module start hook (after the listeners are set up): 0.
int StartXMPP();
// Module stop hook: asks the pooled core-server connections of the XMPP service to disconnect;
// true once no session runs.
bool StopXMPP();
int32_t XMPPRunningSessions();
