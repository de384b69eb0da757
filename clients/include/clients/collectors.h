#pragma once
// The four collectors (POP3, HTTP, IMAP and feeds): the requests that the core server's schedule
// sends through the gateway link, each collector's start and stop, its session limit and its
// scheduler task, which asks the collector's work service for one account session at a time
// while requests are pending and the gateway link is up.
//
// A collector's sessions count themselves in its activeSessions (constructor up, destructor down),
// take their request with the collector's Next...Request and read its time-outs, per-login limits
// and decoder factory from its control record.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "clients/import_accounts.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_task.h"

class CIMRFCd;
class CISMemoryChunk;
struct LocalSettings;

// Makes the decoder of one collected message (null: the session makes a plain CIMRFCd).
typedef CIMRFCd* (*CollectorDecoderFactory)();

enum : int { kCollectorPOP3 = 0, kCollectorHTTP = 1, kCollectorIMAP = 2, kCollectorRSS = 3, kCollectorCount = 4 };

// The scheduler's states.
enum : int32_t { kClnWaitLink = 1, kClnIdle = 2, kClnCollecting = 3, kClnDisconnected = 4 };

// The feed request as the gateway link takes it from the core server: 686 bytes, texts with a
// length byte in front.
enum : size_t {
    kRSSImportRequestSize = 686,
    kRSSReqRcptCID = 64,
    kRSSReqFeedSysID = 68,
    kRSSReqLastRequest = 76,
    kRSSReqRcptName = 80,      // 150 bytes
    kRSSReqFeedUser = 230,     // 100 bytes
    kRSSReqFeedPassword = 330, // 100 bytes
    kRSSReqURL = 430,          // 256 bytes
};

// A queued feed request.
struct RSSFeedRequest {
    char FeedUser[65];
    char FeedPassword[65];
    char URL[256];
    char RcptName[256];
    uint32_t RcptCID;
    uint32_t LastRequest;
    uint32_t FeedSysID;
};

struct CollectorControl {
    int family = kCollectorPOP3;
    bool stopped = true;
    bool running = false;
    ZPSemaphore* work = nullptr;  // one unit: one session; gone while the collector stops
    ZPTaskID schedulerTask, workTask;
    int32_t activeSessions = 0;
    int32_t sessionLimit = 1;
    bool sweep = false;       // a sweep over the account list runs
    bool sweepAgain = false;  // a sweep was asked for during the running one
    bool batch = false;       // the gateway link's batch connection waits for this collector
    CollectorDecoderFactory decoderFactory = nullptr;
    InetSvcFactory sessionFactory = nullptr;  // the program installs it (SetCollectorSessionFactory)
    // Seconds: connect (connection, stream, greeting), each line, the session after its login.
    uint32_t connectTimeout = 180, lineTimeout = 180, sessionTimeout = 180;
    // Per login (POP3, IMAP; 0: no limit), per feed and collection (feeds; never 0), and the task
    // kernel's I/O limit.
    uint32_t messagesPerLogin = 0;
    uint64_t bytesPerLogin = 0;
    uint32_t ioLimit = 25;
    std::deque<void*> queue;  // ImportAccount or RSSFeedRequest blocks, oldest first
    // The accounts a session collects from now (CollectorAccountKey), and the requests of those
    // accounts that came meanwhile: a mailbox has one session at a time, and a request put off
    // goes back to the queue's front when that session ends.
    std::vector<std::string> busy;
    std::deque<void*> deferred;  // ImportAccount blocks
    ImportAccountList* accounts = nullptr;  // null for feeds
    class CCollectorCln* scheduler = nullptr;  // the scheduler object while its task runs
};

// The items of one feed filed in one collection when the settings name no other bound.
constexpr uint32_t kRSSItemsPerFeed = 300;

CollectorControl& POP3Collector();
CollectorControl& HTTPCollector();
CollectorControl& IMAPCollector();
CollectorControl& RSSCollector();
CollectorControl& CollectorOf(int family);

// The program hands each collector the factory of its sessions; a collector without one refuses
// to start (its sessions are not built yet).
void SetCollectorSessionFactory(int family, InetSvcFactory factory);

// Key 0: a sweep over the whole account list; else the accounts of that client id.
void RequestPOP3Import(uint32_t key);
void RequestHTTPImport(uint32_t key);
void RequestIMAPImport(uint32_t key);
// One feed (the 686-byte record).
void RequestRSSImport(const uint8_t* request);

bool NextPOP3Request(ImportAccount* out);
bool NextHTTPRequest(ImportAccount* out);
bool NextIMAPRequest(ImportAccount* out);
bool NextRSSRequest(RSSFeedRequest* out);
bool POP3RequestsPending();
bool HTTPRequestsPending();
bool IMAPRequestsPending();
bool RSSRequestsPending();
// Frees the requests queued for a collector (program end).
void ClearCollectorRequests(int family);

// The mailbox an account request reaches: its owner, login and host (the port aside, which may
// change while the mailbox stays; an IMAP account's folder kept).
std::string CollectorAccountKey(const ImportAccount& account);
// A session of the account begins (the key it holds, empty when it could not be kept) and ends:
// while it runs, Next...Request puts the account's other requests off; its end puts them back at
// the front of the queue.
std::string CollectorSessionBegins(int family, const ImportAccount& account);
void CollectorSessionEnds(int family, const std::string& key);

// 0, or 1002 when the semaphore, the scheduler or the work service could not be made. A collector
// without sessions (SetCollectorSessionFactory) logs it and does not start. Called on every configuration pass while the collector is on: a
// running collector takes the new settings and keeps its tasks.
ZPErr StartPOP3Collector(CollectorDecoderFactory factory);
ZPErr StartHTTPCollector(CollectorDecoderFactory factory);
ZPErr StartIMAPCollector(CollectorDecoderFactory factory);
ZPErr StartRSSCollector(CollectorDecoderFactory factory);
// True once stopped; without force false while its tasks and sessions still run.
bool StopPOP3Collector(bool force);
bool StopHTTPCollector(bool force);
bool StopIMAPCollector(bool force);
bool StopRSSCollector(bool force);

// The per-login limits of the POP3 and IMAP sessions from the local settings (which the
// configuration's form values override).
void SetCollectorLimits(const LocalSettings& settings);

// The number of sessions one collector may run at once: the configured collector sessions when
// there are fewer of them than sessions, else a third of the sessions (full-time connection) or
// all but one (dial-up); at least 1.
int32_t GetCollectorSessionLimit();

// What the gateway link calls: the schedule fired (for one client id, or 0 for all), a feed is
// due, a batch connection begins, and whether every collector is done with it.
void RequestImports(uint32_t key);
bool RequestFeed(const uint8_t* record);
void CollectorsStartBatch();
bool CollectorsBatchDone();

// The scheduler of one collector: a task runs Run on it and deletes it when the loop ends.
class CCollectorCln {
  public:
    explicit CCollectorCln(int family) : control_(CollectorOf(family)) {}
    virtual ~CCollectorCln() = default;
    CCollectorCln(const CCollectorCln&) = delete;
    CCollectorCln& operator=(const CCollectorCln&) = delete;

    void Run(ZPTaskID task);
    // One tick of the loop; false when the loop ends (a state out of range).
    bool Tick();

    int family() const { return control_.family; }

    ZPTaskID taskID;
    int32_t state = kClnWaitLink;

  private:
    void LinkLost();
    void SetStatus(const char* text);
    CollectorControl& control_;
};

class CPOP3Cln : public CCollectorCln {
  public:
    CPOP3Cln() : CCollectorCln(kCollectorPOP3) {}
};
class CHTTPCln : public CCollectorCln {
  public:
    CHTTPCln() : CCollectorCln(kCollectorHTTP) {}
};
class CIMAP4Cln : public CCollectorCln {
  public:
    CIMAP4Cln() : CCollectorCln(kCollectorIMAP) {}
};
class CRSSCln : public CCollectorCln {
  public:
    CRSSCln() : CCollectorCln(kCollectorRSS) {}
};

// Whether the gateway link is ready: GWLinkLoggedIn, unless a test puts its own answer here.
void SetCollectorLinkReadyForTest(bool (*ready)());
