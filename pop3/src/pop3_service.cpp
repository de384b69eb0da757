// The POP3 service: its plain and TLS listeners (110, 995) on the mail form; its sessions write
// messages with the module's encoder.
#include "pop3/pop3_service.h"

#include "pop3/pop3_session.h"
#include "zp/cfg_fields.h"

namespace {

// One row serves both ports. The descriptor's listenerCount is a literal 1, so it has to change
// together with the rows here.
const ServiceListener kListeners[] = {
    {.name = "POP3", .record = kRecPOP3, .form = kCfgFormMail, .plainTag = InetTag('P', 'O', 'P', '3'),
     .secureTag = InetTag('P', 'O', 'P', 'S'), .plainPort = 110, .securePort = 995, .mode = 0, .tlsOff = 1,
     .switchForm = 0, .switchField = 0,
     .fields = {.mode = kCfgPOP3TLSMode, .plainAddress = kCfgPOP3Addresses, .plainPort = kCfgPOP3Port,
                .secureAddress = kCfgPOP3SecureAddresses, .securePort = kCfgPOP3SecurePort,
                .certificate = kCfgPOP3Certificate,
                .tlsOff = {kCfgPOP3NoSSL2, kCfgPOP3NoSSL3, kCfgPOP3NoTLS10, kCfgPOP3NoTLS11, kCfgPOP3NoTLS12}}},
};

// Sessions copy the encoder factory when they are constructed: one made before this ran would
// answer RETR and TOP with an internal error.
ZPErr Start(const ServiceContext& c) {
    POP3ModuleInit(NewPOP3Encoder);
    // At 0, a session that ends without QUIT still deletes its marked messages; any other value
    // leaves them in the mailbox.
    POP3SetConformDELE(c.local->pop3ConformDele);
    POP3RegisterBusyAnswer();
    return 0;
}

// False while a session is still inside its Run.
bool Stop(bool) { return POP3ModuleShutdown(); }

}  // namespace

// Built on the first call; every caller shares the one object.
const ServiceDescriptor& POP3Service() {
    static const ServiceDescriptor d{.name = "POP3", .moduleName = "POP3", .switchField = kCfgPOP3On,
                                     .switchDefaultOf = nullptr, .record = kRecPOP3, .listeners = kListeners,
                                     .listenerCount = 1, .factory = NewPOP3Session, .settings = nullptr,
                                     .start = Start, .reload = nullptr, .stop = Stop, .stopNeedsCoreSessions = true};
    return d;
}
