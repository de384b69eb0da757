// The XMPP service: its plain and TLS listeners (5222, 5223) on the chat form (46).
#include "xmpp/xmpp_service.h"

#include "xmpp/xmpp_session.h"
#include "zp/cfg_fields.h"

namespace {

// Describes the XMPP service to the dispatcher as one constant record: its listener row, session
// factory and start, settings and stop hooks. Settings reads the TLS choices of that row and hands
// them to the session module, where each new connection copies them for STARTTLS, so a changed
// setting reaches only sessions that begin afterwards.
const ServiceListener kListeners[] = {
    {.name = "XMPP", .record = kRecXMPP, .form = kCfgFormChat, .plainTag = InetTag('X', 'M', 'P', 'P'),
     .secureTag = InetTag('X', 'M', 'P', 'S'), .plainPort = 5222, .securePort = 5223, .mode = 0, .tlsOff = 1,
     .switchForm = 0, .switchField = 0,
     .fields = {.mode = kCfgXMPPTLSMode, .plainAddress = kCfgXMPPAddresses, .plainPort = kCfgXMPPPort,
                .secureAddress = kCfgXMPPSecureAddresses, .securePort = kCfgXMPPSecurePort,
                .certificate = kCfgXMPPCertificate,
                .tlsOff = {kCfgXMPPNoSSL2, kCfgXMPPNoSSL3, kCfgXMPPNoTLS10, kCfgXMPPNoTLS11, kCfgXMPPNoTLS12}}},
};

void Settings(const ServiceContext&) { SetXMPPListenerTLS(ReadServiceListenerTLS(kListeners[0])); }

ZPErr Start(const ServiceContext&) { return ZPErr(StartXMPP()); }

// True only when no session is running any more; the flag passed in makes no difference.
bool Stop(bool) { return StopXMPP(); }

}  // namespace

const ServiceDescriptor& XMPPService() {
    static const ServiceDescriptor d{.name = "XMPP", .moduleName = "XMPP", .switchField = kCfgXMPPOn,
                                     .switchDefaultOf = nullptr, .record = kRecXMPP, .listeners = kListeners,
                                     .listenerCount = 1, .factory = NewCICXMPP, .settings = Settings, .start = Start,
                                     .reload = nullptr, .stop = Stop, .stopNeedsCoreSessions = true};
    return d;
}
