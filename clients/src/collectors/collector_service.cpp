// The collectors' service descriptors.
#include "clients/collector_services.h"

#include "clients/collectors.h"
#include "mime/immimein.h"
#include "zp/cfg_fields.h"

namespace {

// The sessions the program installed (SetCollectorSessionFactory).
CInetSvc* NewSessionOf(int family) {
    InetSvcFactory f = CollectorOf(family).sessionFactory;
    return f ? f() : nullptr;
}
CInetSvc* NewPOP3Session() { return NewSessionOf(kCollectorPOP3); }
CInetSvc* NewIMAPSession() { return NewSessionOf(kCollectorIMAP); }
CInetSvc* NewHTTPSession() { return NewSessionOf(kCollectorHTTP); }
CInetSvc* NewRSSSession() { return NewSessionOf(kCollectorRSS); }

void LimitSettings(const ServiceContext& c) {
    if (c.local) SetCollectorLimits(*c.local);
}

// Each collected message goes through the MIME decoder. A collector whose sessions the program
// does not have yet logs that it does not start, and takes no request.
ZPErr POP3Start(const ServiceContext& c) {
    LimitSettings(c);
    return StartPOP3Collector(MIMEDecoderFactory);
}
ZPErr IMAPStart(const ServiceContext& c) {
    LimitSettings(c);
    return StartIMAPCollector(MIMEDecoderFactory);
}
ZPErr HTTPStart(const ServiceContext&) { return StartHTTPCollector(MIMEDecoderFactory); }
ZPErr RSSStart(const ServiceContext&) { return StartRSSCollector(MIMEDecoderFactory); }

// factory null: the program reports the service as a stand-in whose sessions come later.
ServiceDescriptor Collector(const char* name, int16_t switchField, const char* defaultOf, InetSvcFactory factory,
                            void (*settings)(const ServiceContext&), ZPErr (*start)(const ServiceContext&),
                            bool (*stop)(bool)) {
    return ServiceDescriptor{.name = name, .moduleName = name, .switchField = switchField,
                             .switchDefaultOf = defaultOf, .record = -1, .listeners = nullptr, .listenerCount = 0,
                             .factory = factory, .settings = settings, .start = start, .reload = nullptr,
                             .stop = stop, .stopNeedsCoreSessions = false};
}

}  // namespace

const ServiceDescriptor& POP3CollectorService() {
    static const ServiceDescriptor d = Collector("POP3 collector", kCfgPOP3CollectorOn, "POP3", NewPOP3Session,
                                                 LimitSettings, POP3Start, StopPOP3Collector);
    return d;
}
const ServiceDescriptor& IMAPCollectorService() {
    static const ServiceDescriptor d = Collector("IMAP collector", kCfgIMAPCollectorOn, "IMAP4", NewIMAPSession,
                                                 LimitSettings, IMAPStart, StopIMAPCollector);
    return d;
}
const ServiceDescriptor& HTTPCollectorService() {
    static const ServiceDescriptor d = Collector("HTTP collector", kCfgHTTPCollectorOn, nullptr, NewHTTPSession,
                                                 nullptr, HTTPStart, StopHTTPCollector);
    return d;
}
const ServiceDescriptor& RSSCollectorService() {
    static const ServiceDescriptor d =
        Collector("RSS collector", kCfgRSSCollectorOn, nullptr, NewRSSSession, nullptr, RSSStart, StopRSSCollector);
    return d;
}
