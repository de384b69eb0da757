// The inbound SMTP session of one accepted connection on the relay ('SCon'), submission ('SSub')
// and implicit-TLS ('SSec') listeners: the refusals before the greeting, the command loop with
// its reply codes and invalid-command budget, EHLO and HELO with their client checks, STARTTLS
// and the simple commands.
#pragma once

#include <cstdint>

#include <cstddef>

#include "tcpconn/inet_svc.h"
#include "zp/zp_ipaddr.h"
#include "zp/zp_symbols.h"

// Settings of the program's local settings file, handed over at start: "SET_MaxSMTPin",
// "SET_SMTPSrvrPipelining" and "SET_SMTPPerIPLimit".
struct SMTPConSettings {
    int32_t maxSessions = 0;
    int32_t pipelining = 1;
    int32_t perAddressLimit = 0;
};
void SMTPConSetSettings(const SMTPConSettings& settings);
SMTPConSettings SMTPConGetSettings();

// What the sessions need of the Filters documents for a name or mail address (the configuration
// layer installs them; without them nothing is trusted or listed).
struct SMTPConHooks {
    bool (*isTrustedAddress)(const char* address) = nullptr;
    bool (*isSpamAddress)(const char* address, bool anyService) = nullptr;
};
void SetSMTPConHooks(const SMTPConHooks& hooks);

// The per-address session list: true when the address already holds as many sessions as the
// limit allows (false without a limit); Add answers whether the address was entered.
bool PerAddressSessionCheck(const char* address);
bool PerAddressSessionAdd(const char* address);
void PerAddressSessionRemove(const char* address);

// Open sessions by kind, and session objects.
struct SMTPConCounts {
    int32_t submission, implicitTLS, plain, objects;
    int64_t rblRefusals;  // clients refused for a block-list listing
};
SMTPConCounts SMTPConGetCounts();

// The factory of the three SMTP listeners.
CInetSvc* NewSMTPCon();

// The sessions' part of a crash report, for the relay and submission sessions ('SCon', 'SSub'):
// the decoder, the text received so far, and the Message-ID of the message in progress written to
// "messageid.restart" in the program folder, so that the next start stores that message without
// decoding its body. Registered once the SMTP module runs.
void SMTPConRegisterCrashDiagnostics();
// The crash report's dump of received message text: its address range, then the text in pieces
// of at most 500 characters, control characters other than line ends escaped.
void DumpMessageText(ZPOutputFn out, const char* text, size_t length);
