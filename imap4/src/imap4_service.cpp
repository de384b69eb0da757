// The IMAP4 service: its plain and TLS listeners (143, 993) on the mail form.
#include "imap4/imap4_service.h"

#include "imap4/imap4_session.h"
#include "zp/cfg_fields.h"

namespace {

const ServiceListener kListeners[] = {
    {.name = "IMAP4", .record = kRecIMAP4, .form = kCfgFormMail, .plainTag = InetTag('I', 'M', 'A', 'P'),
     .secureTag = InetTag('I', 'M', 'P', 'S'), .plainPort = 143, .securePort = 993, .mode = 0, .tlsOff = 1,
     .switchForm = 0, .switchField = 0,
     .fields = {.mode = kCfgIMAP4TLSMode, .plainAddress = kCfgIMAP4Addresses, .plainPort = kCfgIMAP4Port,
                .secureAddress = kCfgIMAP4SecureAddresses, .securePort = kCfgIMAP4SecurePort,
                .certificate = kCfgIMAP4Certificate,
                .tlsOff = {kCfgIMAP4NoSSL2, kCfgIMAP4NoSSL3, kCfgIMAP4NoTLS10, kCfgIMAP4NoTLS11, kCfgIMAP4NoTLS12}}},
};

ZPErr Start(const ServiceContext&) {
    IMAP4RegisterBusyAnswer();
    return 0;
}

}  // namespace

const ServiceDescriptor& IMAP4Service() {
    static const ServiceDescriptor d{.name = "IMAP4", .moduleName = "IMAP4", .switchField = kCfgIMAP4On,
                                     .switchDefaultOf = nullptr, .record = kRecIMAP4, .listeners = kListeners,
                                     .listenerCount = 1, .factory = NewIMAP4Session, .settings = nullptr,
                                     .start = Start, .reload = nullptr, .stop = nullptr,
                                     .stopNeedsCoreSessions = false};
    return d;
}
