// The gateway's own DNS client over UDP: the wire code (queries, the answer reader, the debug
// print), the request queue served by one query task, the forward name cache walked by outbound
// delivery, reverse lookups and the DNS block lists.
//
// Everything runs in tasks of the cooperative kernel; nothing here is called from other threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_ipaddr.h"
#include "zp/zp_task.h"

// ---- Wire format -------------------------------------------------------------------------------

constexpr size_t kDNSMessageMax = 512;  // UDP message limit; nothing longer is written or read
constexpr size_t kDNSHeaderSize = 12;
constexpr size_t kDNSNameMax = 255;     // dotted text, without the trailing dot

enum : uint16_t {
    kDNSTypeA = 1, kDNSTypeNS = 2, kDNSTypeCNAME = 5, kDNSTypeSOA = 6, kDNSTypePTR = 12,
    kDNSTypeMX = 15, kDNSTypeTXT = 16, kDNSTypeAAAA = 28,
};
constexpr uint16_t kDNSClassIN = 1;

enum : uint8_t {
    kDNSFlagQR = 0x80, kDNSFlagOpcode = 0x78, kDNSFlagAA = 0x04, kDNSFlagTC = 0x02, kDNSFlagRD = 0x01,
    kDNSFlagRA = 0x80, kDNSFlagZ = 0x70, kDNSFlagRCode = 0x0F,
};

enum : int32_t {
    kDNSRCodeNoError = 0, kDNSRCodeFormErr = 1, kDNSRCodeServFail = 2, kDNSRCodeNameErr = 3,
    kDNSRCodeNotImp = 4, kDNSRCodeRefused = 5,
};

// The 12-byte header as it lies in the message; the counts are big-endian (see DNSHeaderCount),
// the id is kept exactly as written or received.
struct DNSHeader {
    uint16_t id;
    uint8_t flags1;
    uint8_t flags2;
    uint8_t counts[8];
};
static_assert(sizeof(DNSHeader) == 12);

// One query and its answer, owned by the caller that made it.
struct DNSRequest {
    uint8_t message[kDNSMessageMax];  // the query as built; replaced by the answer
    uint64_t length;                  // bytes in use in message
    ZPSemaphore* semaphore;           // released once by the query task when the request is done
    int32_t result;                   // 0 answer; -1 failed or aborted; 10060 no answer; else a socket error
    uint32_t answerTime;              // ms from the last send to the answer
    DNSHeader* header;                // == message
};

// The current record of a reader. The owner name comes first.
struct DNSRecordView {
    char name[kDNSNameMax + 1];  // dotted, trailing dot removed
    uint16_t type;
    uint16_t rclass;
    uint32_t ttl;
    uint16_t rdlength;
    const uint8_t* rdata;        // inside the message
};

// A reader over one received message, made on the caller's stack; owns nothing.
class DNSMessageReader {
  public:
    DNSMessageReader() { Init(nullptr, 0); }
    DNSMessageReader(const uint8_t* message, size_t length) { Init(message, length); }
    void Init(const uint8_t* message, size_t length);

    // Record i (from 0) of a section, or null.
    const DNSRecordView* Answer(int i);
    const DNSRecordView* Authority(int i);
    const DNSRecordView* Additional(int i);
    // Reads the record at pos into the current record; the position after it, or null.
    const uint8_t* ReadRecord(const uint8_t* pos);
    // TC set, answers announced, and the answer section cannot be walked to its end.
    bool Truncated();

    uint16_t Count(int which) const;  // 0 qd, 1 an, 2 ns, 3 ar
    uint16_t QDCount() const { return Count(0); }
    uint16_t ANCount() const { return Count(1); }
    uint16_t NSCount() const { return Count(2); }
    uint16_t ARCount() const { return Count(3); }
    int32_t RCode() const { return fHeaderOK ? (fMessage[3] & kDNSFlagRCode) : -1; }
    bool QR() const { return fHeaderOK && (fMessage[2] & kDNSFlagQR); }
    bool AA() const { return fHeaderOK && (fMessage[2] & kDNSFlagAA); }
    bool TC() const { return fHeaderOK && (fMessage[2] & kDNSFlagTC); }
    bool RD() const { return fHeaderOK && (fMessage[2] & kDNSFlagRD); }
    bool RA() const { return fHeaderOK && (fMessage[3] & kDNSFlagRA); }
    const uint8_t* Message() const { return fMessage; }
    size_t Length() const { return fLength; }
    // First byte after the questions (the answer section), or null when a question is cut off.
    const uint8_t* AnswerStart();

    DNSRecordView record;  // the current record

  private:
    const uint8_t* SectionStart(int which);
    const DNSRecordView* Record(int which, int i);

    const uint8_t* fMessage = nullptr;
    size_t fLength = 0;
    bool fHeaderOK = false;
    const uint8_t* fStart[4] = {};  // questions, answers, authority, additional
    bool fStartKnown[4] = {};
};

uint16_t DNSHeaderCount(const DNSHeader* h, int which);

// Writes a one-question query (RD set) and returns its id: 16 bits from the kernel's secure
// random source, never 0 and never one in use. 0 when the semaphore cannot be made.
uint16_t BuildQuery(DNSRequest* request, const char* name, uint16_t type);
// Labels from the dotted text, each at most 63 bytes; empty labels are left out; the whole name
// with its terminating zero never exceeds room. Bytes written (at least 1 when room > 0).
size_t EncodeName(uint8_t* dest, size_t room, const char* name);
// Expands the name at pos (following at most five compression pointers, never outside the
// message) into out (cut to size - 1 characters, each label followed by "."; null out only
// measures). The bytes the name occupies at pos.
size_t ExpandName(const DNSMessageReader* reader, const uint8_t* pos, char* out, size_t size);
void StripTrailingDot(char* name);
const char* DNSTypeName(uint32_t type);
const char* FormatDuration(uint32_t seconds);
// Debug print of a request's message and of one record (Resolver log level 6 and above).
void SendRequest(const DNSRequest* request);
void PrintRecord(const DNSRequest* request, const DNSRecordView* record);

// Reads the question of a message (the first one): name (dotted, no trailing dot), type, class.
bool DNSReadQuestion(DNSMessageReader* reader, char* name, size_t size, uint16_t* type, uint16_t* rclass);

// ---- Request queue and query task -----------------------------------------------------------

// Makes a request, builds the query and queues it; yields once unless noYield. Null when it
// cannot be made, built or queued.
DNSRequest* QueryUDP(const char* name, uint16_t type, bool noYield);
// Queues an A query whose name-error answer is final (block lists).
DNSRequest* QueryRBL(const char* name);
// Frees a request (its semaphore too) once the caller is done with it.
void DNSFreeRequest(DNSRequest* request);
// Withdraws every queue entry of a request.
void RemoveRequestEntries(DNSRequest* request);
int32_t DNSIdleCallback();
// Ends every queued request: result -1, waiters woken with a failed wait.
void AbortAllRequests();
size_t DNSQueueLength();

extern bool DNSResolverActive;
// Sets DNSResolverActive and wakes the query task, so that it sees the change at once (going
// inactive ends every waiting request).
void DNSSetResolverActive(bool active);
// Wakes the query task to look at its queue and at the dispatcher's state (its start and stop).
void DNSWakeQueueTask();
// The query task (null when none) and whether it sleeps with nothing queued, for tests and dumps.
ZPTaskID DNSQueueTaskID();
bool DNSQueueTaskIdle();

// Receives every line the resolver writes to its log module (tests, diagnostics); null ends it.
typedef void (*DNSLogSink)(int level, const char* line);
void DNSSetLogSink(DNSLogSink sink);
// True while DNSResolverActive is set and the service dispatcher runs.
bool DNSResolverIsActive();

// ---- Set-up --------------------------------------------------------------------------------------

// Where the resolver's settings come from: the configuration loader supplies a reader. Both
// answer false for a missing setting, so that the default stays.
class DNSConfigReader {
  public:
    virtual ~DNSConfigReader() = default;
    virtual bool GetString(int form, int field, int index, char* out, size_t size) = 0;
    virtual bool GetNumber(int form, int field, int index, int64_t* out) = 0;
};

// 1 when the query task runs; 0 when it cannot be created; 1002 when a block-list text cannot
// be stored.
int32_t DNSInitialize(DNSConfigReader* config, bool withBlockLists);
// Tests only: the port the name servers are asked on (53 normally).
void DNSSetServerPort(uint16_t port);
// Tests only: the name that stands for this machine's host name in the MX preference cut
// (null: the system's).
void DNSSetOwnHostName(const char* name);
// Tests only: when set, the resolver does not wait for the service dispatcher's run flag.
void DNSIgnoreDispatcher(bool ignore);
// Ends the query task and frees the caches (end of the module stop sequence).
void DNSFlushAll();
void DNSShutdown();
int32_t DNSServerCount();

// ---- Forward name cache ------------------------------------------------------------------------

constexpr int kDNSMaxHosts = 13;
constexpr int kDNSMaxAddrs = 9;

struct DNSRelayHost {
    char* hostName;  // null for a made-up host
    uint16_t preference;
    int32_t addrCount;
    ZPIPAddr addr[kDNSMaxAddrs];
    uint32_t addrExpiry[kDNSMaxAddrs];  // 0 none of its own; 1 failed; else cached-clock seconds
};

struct DNSCacheRecord {
    DNSCacheRecord* newer;
    DNSCacheRecord* older;
    uint32_t holds;
    char* name;
    uint32_t expiry;
    uint32_t recordNumber;
    int32_t status;
    int32_t hostCount;
    DNSRelayHost hosts[kDNSMaxHosts];
};

void DNSFlushCache();
void DNSDumpCache();
void DNSReleaseRecord(int32_t handle);
size_t DNSCacheCount();
DNSCacheRecord* DNSCacheFindByName(const char* name);
void DNSDeleteRecord(DNSCacheRecord* record);

// ---- Forward resolution --------------------------------------------------------------------------

// The next relay address of a mail domain (all zero when none); temporary 1 when a missing
// address may come later. Start a walk with handle -1 and end it with DNSReleaseRecord.
ZPIPAddr DNSResolveName(const char* domain, const char** relayHost, int32_t* handle, int32_t* temporary);
void DNSMarkRelayFailed(int32_t handle, const ZPIPAddr& addr);
bool DNSNameIsLocal(const char* domain);

DNSCacheRecord* Lookup(const char* domain, int32_t* temporary);
int32_t LookupHost(const char* host, DNSCacheRecord* record, int hostIndex);
int32_t LookupAddress(const char* host, DNSCacheRecord* record, int hostIndex, int aaaa);
void DNSFreeRecord(DNSCacheRecord* record);

// ---- Reverse lookups ----------------------------------------------------------------------------

struct HostNameEntry {
    HostNameEntry* next;
    int32_t holds;  // first entry only
    char name[1];   // stored in the entry
};

int32_t DNSReverseLookup(const char* addressText, HostNameEntry** out);
void DNSReleaseHostNames(HostNameEntry* list);
struct AsyncReverseLookup;
int32_t DNSStartAsyncReverseLookup(const ZPIPAddr& addr, HostNameEntry** out, AsyncReverseLookup** handle);
int32_t DNSCheckAsyncReverseLookup(AsyncReverseLookup** handle, HostNameEntry** out);
void DNSCancelAsyncReverseLookup(AsyncReverseLookup** handle);
void ReverseCacheFlush();
size_t ReverseCacheCount();
// Query name of an address under IN-ADDR.ARPA (IPv4) or IP6.ARPA, or under a block-list zone.
void DNSReverseName(char* out, size_t size, const ZPIPAddr& addr, bool ip6Form, const char* zone);

// ---- Block lists ----------------------------------------------------------------------------------

constexpr int kRBLEntries = 10;

struct BlockListStatus {
    uint16_t state;  // 2025 off, 2026 ok, 2027 warning, 2028 error
    uint16_t longest;
    uint16_t average;
    uint64_t lookups;
    uint64_t hits;
    uint64_t errors;
};

struct BlockListCounters {
    uint32_t queries, failures, hits, average, longest;
};

extern BlockListStatus gRBLStatus[3];
extern BlockListStatus gSURBLStatus;
extern uint64_t gFilterHitCount;

int32_t DNSRBLLookup(const char* addressText, char* text, size_t size, const char** zone);
int32_t DNSSURBLLookup(const char* url, char* text, size_t size);
const char* SURBLHostFromURL(const char* url);
void RBLCacheFlush();
void SURBLCacheFlush();
size_t RBLCacheCount();
size_t SURBLCacheCount();
void UpdateRBLStatus();
uint16_t GetSURBLStatus();
void ResetBlockListStatistics(bool full);
const BlockListCounters* RBLCounters(int index);
const BlockListCounters* SURBLCounters();
void RBLSetEnabled(int index, bool on);
