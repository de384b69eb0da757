// The POP3 collector's service descriptor.
#include "clients/collector_services.h"

#include "clients/collectors.h"
#include "mime/immimein.h"
#include "zp/cfg_fields.h"

namespace {

// The sessions the program installed (SetCollectorSessionFactory).
CInetSvc* NewPOP3Session() {
    InetSvcFactory f = POP3Collector().sessionFactory;
    return f ? f() : nullptr;
}

void POP3Settings(const ServiceContext& c) {
    if (c.local) SetCollectorLimits(*c.local);
}

// Each collected message goes through the MIME decoder.
ZPErr POP3Start(const ServiceContext& c) {
    POP3Settings(c);
    return StartPOP3Collector(MIMEDecoderFactory);
}

}  // namespace

const ServiceDescriptor& POP3CollectorService() {
    static const ServiceDescriptor d{.name = "POP3 collector", .moduleName = "POP3 collector",
                                     .switchField = kCfgPOP3CollectorOn, .switchDefaultOf = "POP3", .record = -1,
                                     .listeners = nullptr, .listenerCount = 0, .factory = NewPOP3Session,
                                     .settings = POP3Settings, .start = POP3Start, .reload = nullptr,
                                     .stop = StopPOP3Collector, .stopNeedsCoreSessions = false};
    return d;
}
