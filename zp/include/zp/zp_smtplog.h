// SMTP protocol log: every line the SMTP server and the outbound client send and receive, to a
// local file started anew each day, week or month, or line by line to a syslog collector over UDP.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "zp/zp_ipaddr.h"
#include "zp/zp_log.h"
#include "zp/zp_types.h"

// Direction words of SMTPLog.
enum : int { kSMTPLogSend = 0, kSMTPLogReceive = 1, kSMTPLogID = 2 };

void SMTPLogConfigure();
void SMTPLogClose();
void SMTPLog(LogTaskID task, bool server, int direction, const char* text);

// Syslog sender (facility mail, tag "mgis").
int SyslogSend(int severity, const char* format, ...) ZP_PRINTF(2, 3);
void SyslogClose();
void SyslogInit(const char* tag, int flags, int facility);
void SyslogSetHost(const char* host);
int SyslogSocketSend(const void* bytes, size_t len);
int SyslogSocketClose();
// Collector port (514); tests point it at a loopback socket of their own.
void SyslogSetPort(uint16_t port);
// This machine's address as text (kept once worked out); the bind address when one is set.
const char* GetLocalIPText();
void SetLocalBindAddress(const char* text);

// The network layer (which this library cannot link) installs these so that the syslog sender
// uses its one UDP socket, its threaded host look-ups and its one local-address cache. Without
// them the sender keeps a socket of its own. Null removes them.
struct SyslogNetHooks {
    int (*open)(const ZPIPAddr& collector, uint16_t port);  // 0 or an error
    int (*send)(const void* bytes, size_t len);            // 0 or an error
    int (*close)();
    bool (*resolve)(const char* host, ZPIPAddr* out);       // false when nothing was found
    const char* (*localIPText)();
};
void SyslogSetNetHooks(const SyslogNetHooks* hooks);

enum : int { kSyslogFacilityUser = 1, kSyslogFacilityMail = 2, kSyslogFlagUDP = 8 };

// The clock of the SMTP log (wall-clock seconds); null restores time(). Tests fix it.
typedef time_t (*SMTPLogClockProc)();
void SMTPLogSetClock(SMTPLogClockProc clock);
