// The LDAP service: its plain and TLS listeners (389, 636) on the directory form; its stop logs
// the sessions' pooled logins out.
#include "ldap/ldap_service.h"

#include "ldap/ldap_handler.h"
#include "zp/cfg_fields.h"

namespace {

const ServiceListener kListeners[] = {
    {.name = "LDAP", .record = kRecLDAP, .form = kCfgFormLDAP, .plainTag = InetTag('L', 'D', 'A', 'P'),
     .secureTag = InetTag('L', 'D', 'P', 'S'), .plainPort = 389, .securePort = 636, .mode = 0, .tlsOff = 1,
     .switchForm = 0, .switchField = 0,
     .fields = {.mode = kCfgLDAPTLSMode, .plainAddress = kCfgLDAPAddresses, .plainPort = kCfgLDAPPort,
                .secureAddress = kCfgLDAPSecureAddresses, .securePort = kCfgLDAPSecurePort,
                .certificate = kCfgLDAPCertificate,
                .tlsOff = {kCfgLDAPNoSSL2, kCfgLDAPNoSSL3, kCfgLDAPNoTLS10, kCfgLDAPNoTLS11, kCfgLDAPNoTLS12}}},
};

ZPErr Start(const ServiceContext&) {
    LDAPStart();  // its result is not looked at: the listeners serve what they can
    return 0;
}

bool Stop(bool) { return LDAPShutdown(); }

}  // namespace

const ServiceDescriptor& LDAPService() {
    static const ServiceDescriptor d{.name = "LDAP", .moduleName = "LDAP", .switchField = kCfgLDAPOn,
                                     .switchDefaultOf = nullptr, .record = kRecLDAP, .listeners = kListeners,
                                     .listenerCount = 1, .factory = NewLDAPSession, .settings = nullptr,
                                     .start = Start, .reload = nullptr, .stop = Stop, .stopNeedsCoreSessions = true};
    return d;
}
