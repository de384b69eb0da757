// The listeners of the services: each side of a listener on each configured address, opened once
// and kept across configuration applications; the status records of the services.
#include <cstdio>
#include <cstring>

#include "svc/service.h"
#include "zp/cfg_fields.h"
#include "zp/zp_console.h"

namespace {

uint16_t gStatus[kServiceRecords];
ServiceConfig* gConfig = nullptr;
int32_t gPortBase = 0;

struct Tally {
    int successes = 0;
    int failures = 0;
};

bool ReadNumber(int16_t form, int16_t field, int32_t* out) { return field && gConfig && gConfig->Number(form, field, out); }

void ReadText(int16_t form, int16_t field, char* out, size_t size) {
    if (field && gConfig) gConfig->Text(form, field, out, size);
}

// The listeners' port fields in the order of their places after a port base (MGP proxy, SMTP,
// POP3 and its TLS side, IMAP4 and its TLS side, LDAP and its TLS side, FTP, SMTP submission,
// SMTP with implicit TLS, HTTP, HTTPS, XMPP and its TLS side).
constexpr int16_t kPortBaseFields[] = {
    kCfgProxyPort, kCfgSMTPPort, kCfgPOP3Port, kCfgPOP3SecurePort, kCfgIMAP4Port,
    kCfgIMAP4SecurePort, kCfgLDAPPort, kCfgLDAPSecurePort, kCfgFTPPort, kCfgSubmissionPort,
    kCfgSMTPSPort, kCfgHTTPPort, kCfgHTTPSecurePort, kCfgXMPPPort, kCfgXMPPSecurePort,
};

void ReadPort(int16_t form, int16_t field, uint16_t* port) {
    int32_t v = 0;
    if (ReadNumber(form, field, &v)) *port = uint16_t(v);
    *port = ServicePortOf(field, *port);
}

void ReportFailure(const char* service, const char* entry, bool star, bool secure, uint16_t port, ZPErr r) {
    if (!entry) ZPConsolePrintf("Error initializing %s listener (Default IP(s), Port %u): %d\n", service, unsigned(port), int(r));
    else if (star) ZPConsolePrintf("Error initializing %s%s listener (All IPs, Port %u): %d\n", secure ? "secure " : "", service,
                                   unsigned(port), int(r));
    else ZPConsolePrintf("Error initializing %s%s listener (IP %s, Port %u): %d\n", secure ? "secure " : "", service, entry,
                         unsigned(port), int(r));
}

// Calls open(entry, star) for each address of a ';' list (at most 40 characters each), or once with
// a null entry for an empty list (the default addresses).
template <typename F>
void ForEachAddress(const char* list, F&& open) {
    if (!list[0]) {
        open(nullptr, false);
        return;
    }
    const char* p = list;
    while (*p) {
        const char* end = strchr(p, ';');
        size_t n = end ? size_t(end - p) : strlen(p);
        char entry[41];
        if (n > 40) n = 40;
        memcpy(entry, p, n);
        entry[n] = 0;
        if (entry[0]) open(entry, strcmp(entry, "*") == 0);
        if (!end) break;
        p = end + 1;
    }
}

// Opens one side of a listener on each address of the list, counting what opened and what not.
void OpenOnEach(const char* list, const char* service, bool secure, ServiceListenerOpening* o, Tally* t) {
    ForEachAddress(list, [&](const char* entry, bool star) {
        o->bindAddress = entry ? (star ? "" : entry) : nullptr;
        ZPErr r = OpenServiceListener(*o);
        if (r == 0) t->successes++;
        else {
            t->failures++;
            ReportFailure(service, entry, star, secure, o->port, r);
        }
    });
}

}  // namespace

uint16_t* ServiceStatus(int record) { return record >= 0 && record < kServiceRecords ? &gStatus[record] : nullptr; }

void SetServiceConfig(ServiceConfig* config) { gConfig = config; }

ZPErr OpenServiceListener(const ServiceListenerOpening& o) {
    const bool secure = o.certificate && o.certificate[0];
    ZPErr r = RefreshListener(o.bindAddress, o.port, o.tag, secure ? o.certificate : nullptr);
    if (r == 0) return 0;
    // Another service's listener holds the address and port: this one does not open.
    if (r == kInetErrOtherService) return r;
    if (r == kInetErrOtherCert) {
        // The certificate changed (or the side, plain or TLS): the listener is replaced.
        RemoveListener(o.bindAddress, o.port);
    }
    if (secure) return AddSecureListener(o.factory, o.bindAddress, o.port, o.tag, o.sessions, o.certificate, o.tlsOff);
    return AddListener(o.factory, o.bindAddress, o.port, o.tag, o.sessions);
}

bool ServiceListenerSwitchedOn(const ServiceListener& l) {
    if (!l.switchField) return true;
    int32_t on = 0;
    return ReadNumber(l.switchForm, l.switchField, &on) && int16_t(on) != 0;
}

ServiceListenerTLS ReadServiceListenerTLS(const ServiceListener& l) {
    ServiceListenerTLS tls;
    ReadText(l.form, l.fields.certificate, tls.certificate, sizeof tls.certificate);
    tls.tlsOff = l.tlsOff;
    for (int bit = 0; bit < 5; bit++) {
        int32_t on = (tls.tlsOff >> bit) & 1;
        if (ReadNumber(l.form, l.fields.tlsOff[bit], &on)) on = int16_t(on);
        tls.tlsOff = uint16_t((tls.tlsOff & ~(1u << bit)) | (on ? 1u << bit : 0));
        tls.disable[bit] = on != 0;
    }
    return tls;
}

void SetServicePortBase(int32_t base) {
    // Beyond it the last place (base + 14) would pass the last port.
    gPortBase = base > 0 && base <= 65535 - 14 ? base : 0;
}

int32_t ServicePortBase() { return gPortBase; }

uint16_t ServicePortOf(int16_t field, uint16_t configured) {
    if (gPortBase <= 0 || field == 0) return configured;
    for (size_t i = 0; i < sizeof kPortBaseFields / sizeof kPortBaseFields[0]; i++)
        if (kPortBaseFields[i] == field) return uint16_t(gPortBase + int32_t(i));
    return configured;
}

void SetupServiceListener(const ServiceListener& l, InetSvcFactory factory, int32_t sessions) {
    Tally t;
    bool certFailed = false;
    int32_t mode = l.mode;
    ReadNumber(l.form, l.fields.mode, &mode);
    ServiceListenerOpening o{};
    o.factory = factory;
    o.sessions = sessions;
    if (mode == 0 || mode == 2) {
        char list[256] = {0};
        ReadText(l.form, l.fields.plainAddress, list, sizeof list);
        o.port = l.plainPort;
        ReadPort(l.form, l.fields.plainPort, &o.port);
        o.tag = l.plainTag;
        OpenOnEach(list, l.name, false, &o, &t);
    }
    if (mode == 1 || mode == 2) {
        const ServiceListenerTLS tls = ReadServiceListenerTLS(l);
        const char* cert = tls.certificate;
        if (!cert[0] || !gConfig || !gConfig->HasCertificate(cert)) {
            ZPConsolePrintf("%s: missing or invalid SSL Certificate \"%s\"\n", l.name, cert);
            certFailed = true;
        } else {
            o.tlsOff = tls.tlsOff;
            char list[256] = {0};
            ReadText(l.form, l.fields.secureAddress, list, sizeof list);
            o.port = l.securePort;
            ReadPort(l.form, l.fields.securePort, &o.port);
            o.tag = l.secureTag;
            o.certificate = cert;
            OpenOnEach(list, l.name, true, &o, &t);
        }
    }
    uint16_t result = kStatusOK;
    if (certFailed || t.successes == 0) result = kStatusError;
    else if (t.failures) result = kStatusBusy;
    if (uint16_t* status = ServiceStatus(l.record)) *status = result;
}
