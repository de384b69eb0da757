// State shared by the resolver's source files.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "tcpconn/dns.h"
#include "zp/zp_log.h"

struct DNSSettings {
    ZPIPAddr server[3];      // all zero = slot not configured
    bool slotUsed[3];        // configured (even when the text was not an address)
    int32_t serverCount;
    uint32_t timeoutTenths;  // answer time-out
    int32_t retries;
    uint32_t hostLifetime;   // seconds, addresses from the system's host look-up
    int32_t cacheBound;
    int32_t otherBound;      // reverse, RBL and URI caches
    uint16_t port;
    bool ignoreDispatcher;
    bool taskStarted;
};
extern DNSSettings gDNS;

// A fresh query id: secure random, not 0, not in use; added to the ids in use.
uint16_t DNSNewQueryID();
void DNSRetireQueryID(uint16_t id);

bool DNSLogOn(int level);
void DNSLogV(int level, const char* fmt, va_list ap) ZP_PRINTF(2, 0);
void DNSLog(int level, const char* fmt, ...) ZP_PRINTF(2, 3);
// Printable form of a name taken off the wire (control bytes and non-ASCII as \xNN).
std::string DNSEscape(const char* text);

// The address an A (4 bytes) or AAAA (16 bytes) record carries, with its text (IPv4 dotted);
// false when the data length does not fit the type.
bool DNSRecordAddress(const DNSRecordView* rr, ZPIPAddr* out, char* text, size_t size);
// The character-strings of a TXT record as one text.
std::string DNSRecordText(const DNSRecordView* rr);

// Seconds on the cached date-time clock.
uint32_t DNSNow();
// A TTL between 1 and 3599 becomes 3600.
uint32_t DNSRaiseTTL(uint32_t ttl);

// Waits for a queued request; false when the wait failed or the resolver went inactive.
bool DNSWaitRequest(DNSRequest* request);
DNSRequest* DNSQueue(const char* name, uint16_t type, bool acceptNameError, bool noYield);

void DNSCacheTrim();
void DNSCacheExpire(int n);
void DNSCacheInsert(DNSCacheRecord* record);
void DNSBlockListsConfigure(DNSConfigReader* config, bool withBlockLists, int32_t* status);
void DNSBlockListsClear();
void DNSStopQueueTask();
bool DNSQueueTaskRunning();
void DNSStartQueueTask(bool* ok);
