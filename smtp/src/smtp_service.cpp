// The SMTP service: the relay listener (25), the submission (587) and implicit-TLS (465) listeners
// behind switches of their own on the mail form, all served by plain listeners whose sessions
// negotiate TLS themselves; and the outbound queue with its delivery.
#include "smtp/smtp_service.h"

#include <new>

#include "mime/immime.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_con.h"
#include "smtp/smtp_deliver.h"
#include "zp/cfg_fields.h"
#include "zp/zp_console.h"

namespace {

const ServiceListener kListeners[] = {
    {.name = "SMTP", .record = kRecSMTP, .form = kCfgFormMail, .plainTag = InetTag('S', 'C', 'o', 'n'),
     .secureTag = 0, .plainPort = 25, .securePort = 0, .mode = 0, .tlsOff = 0, .switchForm = 0, .switchField = 0,
     .fields = {.mode = 0, .plainAddress = kCfgSMTPAddresses, .plainPort = kCfgSMTPPort, .secureAddress = 0, .securePort = 0,
                .certificate = 0, .tlsOff = {}}},
    {.name = "SMTP Submission", .record = kRecSubmission, .form = kCfgFormMail,
     .plainTag = InetTag('S', 'S', 'u', 'b'), .secureTag = 0, .plainPort = 587, .securePort = 0, .mode = 0,
     .tlsOff = 0, .switchForm = kCfgFormMail, .switchField = kCfgSubmissionOn,
     .fields = {.mode = 0, .plainAddress = kCfgSubmissionAddresses, .plainPort = kCfgSubmissionPort, .secureAddress = 0, .securePort = 0,
                .certificate = 0, .tlsOff = {}}},
    {.name = "SMTP Secure", .record = kRecSMTPSecure, .form = kCfgFormMail, .plainTag = InetTag('S', 'S', 'e', 'c'),
     .secureTag = 0, .plainPort = 465, .securePort = 0, .mode = 0, .tlsOff = 0, .switchForm = kCfgFormMail,
     .switchField = kCfgSMTPSOn,
     .fields = {.mode = 0, .plainAddress = kCfgSMTPSAddresses, .plainPort = kCfgSMTPSPort, .secureAddress = 0, .securePort = 0,
                .certificate = 0, .tlsOff = {}}},
};

// The encoder of each message the outbound side sends.
CInetMsg* NewSMTPEncoder() { return new (std::nothrow) CIMMIME(kOutAll); }

// The sessions' limits of the local settings file, handed over whether SMTP is on or not.
void Settings(const ServiceContext& c) {
    SMTPConSettings s;
    s.maxSessions = c.local->maxSMTPIn;
    s.pipelining = c.local->smtpPipelining;
    s.perAddressLimit = c.local->smtpPerIPLimit;
    SMTPConSetSettings(s);
    SMTPConRegisterCrashDiagnostics();
}

ZPErr Start(const ServiceContext& c) {
    SetSMTPDeliveryRun(DeliverQueuedMessage);
    // The inbound listeners open whether or not the outbound side could start.
    if (ZPErr e = SMTPClnSetup(NewSMTPEncoder, c.connectionFile))
        ZPConsolePrintf("Error initializing outbound SMTP module: %d\n", int(e));
    return 0;
}

// The overseer ends by itself once told; a forced stop kills its tasks.
bool Stop(bool force) { return SMTPClnStop(force) == 1; }

}  // namespace

const ServiceDescriptor& SMTPService() {
    static const ServiceDescriptor d{.name = "SMTP", .moduleName = "Outbound SMTP", .switchField = kCfgSMTPOn,
                                     .switchDefaultOf = nullptr, .record = kRecSMTP, .listeners = kListeners,
                                     .listenerCount = sizeof kListeners / sizeof kListeners[0],
                                     .factory = NewSMTPCon, .settings = Settings, .start = Start, .reload = nullptr,
                                     .stop = Stop, .stopNeedsCoreSessions = false};
    return d;
}
